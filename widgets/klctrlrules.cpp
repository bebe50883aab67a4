// The value controls' rules without a display.
#include "klctrlrules.h"

#include "core/klcore.h"
#include "core/kldatablock.h"

#include <algorithm>
#include <cmath>

namespace {

// The dial works with these values of pi and its multiples, so that a hand
// lands on the same pixels as it always has.
constexpr double kPi = 3.1415926465;
constexpr double kTwoPi = 6.283185293;
// This is 180 / kPi, so kHalfPi comes out as 90 degrees. The constants here have to change
// together.
constexpr double kDegrees = 57.295779642384645;
constexpr double kHalfPi = 1.57079632325;
constexpr double kThreeHalfPi = 4.71238896975;

// Without digits the value is cut toward zero, not rounded: 59.9 gives 59.
QString degreesText(double x, int digits)
{
  if (digits == 0) return QString::asprintf("%d\u00b0", int(x));
  return QString::asprintf("%.*f\u00b0", digits, x);
}

} // namespace

// Zero digits cuts 2.96 to 2, while one digit rounds it to 3.0.
QString sliderValueText(double value, int digits)
{
  if (digits == 0) return QString::asprintf("%d", int(value));
  return QString::asprintf("%.*f", digits, value);
}

// Whole turns are cut toward zero and the rest is shown with its own sign. For -1.25 turns, x is
// -450 and n is -1, giving "-1x - 90°"; 0.5 turns has no whole turn and gives just "180°".
QString angleValueText(double turns, int digits)
{
  const double x = turns * 360.0;
  const int n = int(x / 360.0);
  if (n == 0) return degreesText(x, digits);
  return QStringLiteral("%1x %2 %3")
      .arg(n)
      .arg(x < 0 ? QStringLiteral("-") : QStringLiteral("+"))
      .arg(degreesText(std::fabs(x - n * 360.0), digits));
}

QString angleSampleText(int digits)
{
  return QStringLiteral("%1x + %2").arg(2777777).arg(degreesText(280.0, digits));
}

// With length 100 and range 0 to 10, the value 10 gives 99 and is held at 98. There is no lower
// limit, and the two range ends must differ.
int SliderTrack::markerOffset(double value) const
{
  const int L = length();
  const int p = int((value - rangeLow) / (rangeHigh - rangeLow) * (L - 1));
  return std::min(p, L - 2);
}

// Outside the track a plain click moves one step, while a drag or the right button jumps to that
// end. Inside, only the left button sets a value: with start 20, length 100 and range 0 to 10, x =
// 70 gives 5. The last pixel gives 9.9, so the top value is reached only beyond the track.
double SliderTrack::valueAt(double value, int x, bool leftDown, bool rightDown, bool drag) const
{
  if (!usable()) return value;
  const double s = step > 0 ? step : 1.0;
  const int L = length();
  if (x < start()) {
    if (drag || rightDown) return rangeLow;
    return std::max(value - s, rangeLow);
  }
  if (x < start() + L) {
    if (!leftDown) return value;
    return rangeLow + double(x - start()) / L * (rangeHigh - rangeLow);
  }
  if (drag || rightDown) return rangeHigh;
  return std::min(value + s, rangeHigh);
}

// Degrees run clockwise from 0 at the top, hence the swapped atan2 arguments and the negated dy.
// Up-left gives -45, which becomes 315. The exact centre counts as 270.
double dialMouseDegrees(int dx, int dy)
{
  double m;
  if (dx == 0) m = dy > 0 ? kPi : dy < 0 ? 0 : kThreeHalfPi;
  else if (dy == 0) m = dx > 0 ? kHalfPi : kThreeHalfPi;
  else m = std::atan2(double(dx), double(-dy));
  m *= kDegrees;
  if (m < 0) m += 360.0;
  return m;
}

// Goes the shorter way round, so crossing the top carries into the turn count: from 1.75 turns
// (270 degrees) to m = 0, delta is +90 and the result 2.0. Minimum must not exceed maximum.
double dialTurn(double turns, double m, double minimum, double maximum)
{
  double d = turns * 360.0 - double(int64_t(turns)) * 360.0;
  if (d < 0) d += 360.0;
  double delta;
  if (d >= m) delta = d - m >= 180.0 ? 360.0 - (d - m) : m - d;
  else delta = m - d >= 180.0 ? (m - d) - 360.0 : m - d;
  return std::clamp(turns + delta / 360.0, minimum, maximum);
}

// For 1.25 turns around (50, 50) with radius 40 the result is (90, 49): the shortened pi leaves
// the cosine just above zero, and int cuts 49.99 down.
QPoint dialPoint(double turns, int cx, int cy, int r)
{
  const double a = kTwoPi * (turns - double(int64_t(turns)));
  return {int(cx + r * std::sin(a)), int(cy - r * std::cos(a))};
}

// A label at y 1000, 20 high, with h 84 on a 1080 desktop needs 1185, so the dialog goes above, at
// 852. At y 100 it goes below, at 152.
QPoint valueDialogPos(int controlX, const QRect& label, int h, int desktopHeight)
{
  const int b = label.y() + label.height();
  const int y = b + h + 81 > desktopHeight ? label.y() - h - 64 : b + 32;
  return {controlX + 32, y};
}

// An unchanged or null curve returns before the lock is taken.
void setCurveHidden(KLCurve* curve, bool hidden)
{
  if (!curve || bool(curve->flags & KL_CURVE_HIDDEN) == hidden) return;
  KLLocker lock;
  if (hidden) curve->flags |= KL_CURVE_HIDDEN;
  else curve->flags &= ~KL_CURVE_HIDDEN;
}

// Replaces the whole flag word. The negative test must precede the unsigned comparison.
void setFieldFlags(KLDataForm* form, int field, uint32_t flags)
{
  if (!form || field < 0 || uint32_t(field) >= form->fieldCount || form->fields[field].flags == flags) return;
  KLLocker lock;
  form->fields[field].flags = flags;
}

// The lock covers both the key count and the write that depends on it. A missing curve takes the
// same path as one with two or more keys.
int writeValueAtTime(const KLDataForm* form, KLDataBlock* block, int field, int sub, double t, const double values[3])
{
  KLLocker lock;
  const KLCurve* curve = KLDataCurve(form, block, field, sub);
  if (curve && KLCurveKeyCount(curve) < 2)
    return KLDataSetNearestKey(form, block, field, sub, t, values);
  return KLDataSetValue(form, block, field, sub, t, values);
}

// Form items are matched by value, added ones by id, and only the first match counts. A form item
// equal to the field does not end the search: with field 3, form item 3 and an added item of id 3
// and value 9, both indexes are set and 9 is stored.
SelectorPick selectorPick(const std::vector<SelectorItem>& formItems, const std::vector<SelectorItem>& added,
                          int32_t fieldValue, int id)
{
  SelectorPick pick;
  for (size_t i = 0; i < formItems.size(); ++i) {
    if (formItems[i].value != id) continue;
    pick.formItem = int(i);
    if (formItems[i].value != fieldValue) {
      pick.store = true;
      pick.value = formItems[i].value;
      return pick;
    }
    break;
  }
  for (size_t j = 0; j < added.size(); ++j) {
    if (added[j].id != id) continue;
    if (added[j].value != fieldValue) {
      pick.added = int(j);
      pick.store = true;
      pick.value = added[j].value;
    }
    break;
  }
  return pick;
}
