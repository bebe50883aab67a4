// Number texts of the number entry.
#include "klnumbertext.h"

#include <QLocale>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Truncation toward zero that saturates instead of overflowing: a value too
// large for 64 bits can only come from outside the entry's limits.
int64_t trunc64(double v)
{
  if (v != v) return 0;
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return int64_t(v);
}

// 10^n stays inside 64 bits up to n = 18; more decimals cannot be shown
// exactly anyway.
constexpr int kMostDecimals = 18;

} // namespace

std::string formatNumber(double x, int d, int m)
{
  char buf[64];
  if (d == 0) {
    const int64_t n = x >= 0 ? trunc64(x + 1e-8) : trunc64(x - 1e-8);
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(n));
    return buf;
  }
  if (m > kMostDecimals) m = kMostDecimals;
  // The search truncates in doubles, which is exact at every magnitude: once
  // b passes 2^53 it has no fraction left and the search ends, so x x 10^n
  // below always fits 64 bits for a finite x.
  //
  // A double carries about 16 digits, and each step by 10 rounds once more:
  // where those roundings exceed the fixed tolerances, the tolerances grow
  // with b, so that 456789.789 shows as 456789.789 and not as 456789.78899999.
  auto slack = [](double v, double fixed) { return std::max(fixed, std::fabs(v) * 4 * DBL_EPSILON); };
  int n = 0;
  double b = x;
  bool exact = false;
  while (n < m) {
    // b lies within the tolerance of a whole number (from either side).
    const double rest = b - std::nearbyint(b);
    const double tol = slack(b, 1e-8);
    if (rest > -tol && rest < tol) {
      exact = true;
      break;
    }
    b *= 10;
    ++n;
  }
  if (n > 0) {
    const int64_t p = trunc64(std::pow(10.0, n) + 1e-7);
    // A value found exact at n decimals is the whole number the search
    // found near b; any other is cut to the n decimals.
    const int64_t q = exact ? trunc64(std::nearbyint(b))
                            : (x >= 0 ? trunc64(x * double(p) + 1e-7) : trunc64(x * double(p) - 1e-7));
    x = double(q) / double(p);
  }
  const int k = d > n ? d : n;
  const int len = std::snprintf(nullptr, 0, "%.*f", k, x);
  if (len <= 0) return {};
  std::string out(size_t(len) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*f", k, x);
  out.resize(size_t(len));
  return out;
}

size_t formatNumber(char* out, size_t size, double value, int decimals, int maximumDecimals)
{
  const std::string text = formatNumber(value, decimals, maximumDecimals);
  if (size > 0) {
    const size_t n = text.size() < size ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = 0;
  }
  return text.size();
}

QLocale numberLocale()
{
  QLocale c = QLocale::c();
  c.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
  return c;
}

bool readNumber(const QString& text, double* value)
{
  bool ok = false;
  const double v = numberLocale().toDouble(text.trimmed(), &ok);
  if (!ok || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

double readNumber(const QString& text)
{
  double v = 0;
  return readNumber(text, &v) ? v : 0.0;
}

QString KLNumberValue::text() const
{
  return QString::fromStdString(formatNumber(value, decimals, maximumDecimals));
}

bool KLNumberValue::take(const QString& text)
{
  double v = readNumber(text);
  if (v < minimum)
    v = minimum;
  else if (v > maximum)
    v = maximum;
  if (v == value) return false;
  value = v;
  return true;
}

double KLNumberValue::step() const { return decimals == 0 ? 1.0 : std::pow(10.0, -decimals); }

bool KLNumberValue::stepUp()
{
  if (!canStepUp()) return false;
  value += step();
  return true;
}

bool KLNumberValue::stepDown()
{
  if (!canStepDown()) return false;
  value -= step();
  return true;
}
