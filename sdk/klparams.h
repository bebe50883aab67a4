/*
 * Field values as a module may use them.
 *
 * A project file or a script can store any number in any field: a Long far
 * outside its declared range, a FloatA that is NaN (the host's limits let a
 * NaN through) or 1e9 where no limit is flagged. A value that sizes a loop,
 * indexes a table or becomes an integer is therefore held to the range the
 * field declares when it is read, and a float is converted to an integer
 * only once it is known finite and in range.
 */
#ifndef KLPARAMS_H
#define KLPARAMS_H

#include "klsdk.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace klfx {

// v held to lo .. hi; a NaN takes lo.
inline double Held(double v, double lo, double hi) { return v >= lo ? (v <= hi ? v : hi) : lo; }

// A finite v, else the fallback (NaN and both infinities).
inline double Finite(double v, double fallback = 0) { return std::isfinite(v) ? v : fallback; }

// v truncated toward zero into lo .. hi; values beyond (and NaN, taken as
// lo) give the nearer bound instead of an undefined conversion.
inline int TruncClamp(double v, int lo, int hi)
{
  if (!(v > lo)) return lo;
  if (v >= hi) return hi;
  return int(v);
}

// The same into a 64-bit range.
inline int64_t TruncClamp64(double v, int64_t lo, int64_t hi)
{
  if (!(v > double(lo))) return lo;
  if (v >= double(hi)) return hi;
  return int64_t(v);
}

// A Long field held to its declared range.
inline int32_t ReadLong(KLInstance* inst, int32_t id, int32_t lo, int32_t hi)
{
  return std::clamp(inst->Services->KLParamGetLong(inst, id, 0), lo, hi);
}

// A number field at time t held to its declared range (NaN takes lo).
inline double ReadFloat(KLInstance* inst, int32_t id, double t, double lo, double hi)
{
  return Held(inst->Services->KLParamGetFloat(inst, id, 0, t), lo, hi);
}

// The preview scale a render composes at: what parameters counted in pixels
// of the timeline's frame are multiplied by. 1 for a record that carries
// none.
inline double PreviewScaleOf(const KLInstance* inst)
{
  const double s = inst->PreviewScale;
  return s > 0 && s < 1 ? s : 1.0;
}

} // namespace klfx

#endif /* KLPARAMS_H */
