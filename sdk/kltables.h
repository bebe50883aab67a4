/*
 * Lookup tables that effect and transition modules share: whole-degree
 * sine, cosine, tangent and cotangent, and the table square root.
 *
 * Their content depends on nothing, so each is built once per module, on
 * its first use, and only read afterwards: renders on several threads read
 * them while a new clip's InitFunction runs.
 */
#ifndef KLTABLES_H
#define KLTABLES_H

#include <cmath>
#include <cstdint>
#include <cstring>

// Sine and cosine for 0 .. 359 degrees, tangent and cotangent for 0 .. 179
// with 1e9 at the poles, all with the modules' degree factor 0.0174533.
struct KLDegreeTables {
  float sin[360];
  float cos[360];
  float tan[180];
  float cot[180];
};

inline const KLDegreeTables& KLDegrees()
{
  static const KLDegreeTables tables = [] {
    // The modules' degree factor, not pi / 180.
    const double degree = 0.0174533;
    KLDegreeTables t;
    for (int i = 0; i < 360; ++i) {
      t.sin[i] = float(std::sin(i * degree));
      t.cos[i] = float(std::cos(i * degree));
    }
    for (int i = 0; i < 180; ++i) {
      const double tangent = std::tan(i * degree);
      t.tan[i] = float(tangent);
      t.cot[i] = float(1.0 / tangent);
    }
    t.tan[0] = 0;
    t.cot[0] = 1e9f;
    t.tan[90] = 1e9f;
    t.cot[90] = 0;
    return t;
  }();
  return tables;
}

// Sine and cosine of any whole number of degrees from the tables: reduced
// modulo 360, and a negative angle through its opposite.
inline float KLSinDeg(const KLDegreeTables& t, int64_t a)
{
  return a >= 0 ? t.sin[a % 360] : -t.sin[(-a) % 360];
}
inline float KLCosDeg(const KLDegreeTables& t, int64_t a) { return t.cos[(a >= 0 ? a : -a) % 360]; }

// The upper 20 mantissa bits of sqrt(1 + i / 8192) (even) and of
// sqrt(2 * (1 + i / 8192)) (odd); both lie in [1, 2).
struct KLSqrtTables {
  uint32_t even[8192];
  uint32_t odd[8192];
};

inline const KLSqrtTables& KLSqrtMantissas()
{
  static const KLSqrtTables tables = [] {
    KLSqrtTables t;
    auto upper = [](double v) {
      uint64_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      return uint32_t(bits >> 32) & 0xFFFFFu;
    };
    for (int i = 0; i < 8192; ++i) {
      t.even[i] = upper(std::sqrt(1 + i / 8192.0));
      t.odd[i] = upper(std::sqrt(2 * (1 + i / 8192.0)));
    }
    return t;
  }();
  return tables;
}

/*
 * The square root of v >= 0 from the upper 13 mantissa bits and the parity
 * of the exponent: relative error below 2^-13. The lower 32 bits of v are
 * carried into the result unchanged (they are zero for every whole number
 * below 2^21).
 */
inline double KLTableSqrt(const KLSqrtTables& t, double v)
{
  if (v == 0) return 0;
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const uint32_t high = uint32_t(bits >> 32);
  const int e = int((high >> 20) & 0x7FF) - 1023;
  const uint32_t index = (high & 0xFFFFF) >> 7;
  const uint32_t mantissa = (e & 1) ? t.odd[index] : t.even[index];
  const uint32_t exponent = uint32_t((e >> 1) + 1023); // floor(e / 2), biased
  const uint64_t result = uint64_t(exponent << 20 | mantissa) << 32 | (bits & 0xFFFFFFFFu);
  double r;
  std::memcpy(&r, &result, sizeof r);
  return r;
}
inline double KLTableSqrt(double v) { return KLTableSqrt(KLSqrtMantissas(), v); }

#endif /* KLTABLES_H */
