/*
 * Keeps keyed curves as doubly linked lists of heap-allocated keys and turns a time into up to
 * three values. Setting a value changes a key close to the time or links a new one in time order;
 * evaluation finds the two keys around the time, eases the position between them and runs a cubic
 * through their values. Both treat a key with the loop flag as a repeat of the first key and fold
 * later times back by whole periods. Keys point back to their curve, so these links must be
 * renewed when a curve moves. Reading appends keys in file order, without sorting.
 */
#include "klcurve.h"

#include "klchunk.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

KLKf* newKey(KLCurve* curve, double t)
{
  // Zeroed memory gives a new key neutral shape values, no flags and no neighbours; linking is
  // left to the caller.
  auto* k = static_cast<KLKf*>(std::calloc(1, sizeof(KLKf)));
  if (!k) return nullptr;
  k->time = t;
  k->owner = curve;
  k->components = curve->components;
  return k;
}

void setValues(KLKf* k, double v0, double v1, double v2)
{
  k->value[0] = v0;
  k->value[1] = v1;
  k->value[2] = v2;
}

void linkBefore(KLCurve* curve, KLKf* k, KLKf* at)
{
  k->next = at;
  k->prev = at->prev;
  if (at->prev)
    at->prev->next = k;
  else
    curve->first = k;
  at->prev = k;
}

void linkAfter(KLKf* k, KLKf* at)
{
  k->prev = at;
  k->next = at->next;
  if (at->next) at->next->prev = k;
  at->next = k;
}

void linkAtEnd(KLCurve* curve, KLKf* k)
{
  if (!curve->first) {
    curve->first = k;
    return;
  }
  KLKf* last = curve->first;
  while (last->next) last = last->next;
  linkAfter(k, last);
}

// Links a new key in time order.
void linkSorted(KLCurve* curve, KLKf* k)
{
  KLKf* first = curve->first;
  if (!first || k->time < first->time) {
    k->next = first;
    k->prev = nullptr;
    if (first) first->prev = k;
    curve->first = k;
    return;
  }
  KLKf* at = first;
  while (true) {
    // A key of equal time ends up behind the new one.
    if (!(at->time < k->time)) {
      linkBefore(curve, k, at);
      return;
    }
    if (!at->next) {
      linkAfter(k, at);
      return;
    }
    at = at->next;
  }
}

// The key of the loop end: from the second key on, the first with the loop
// flag, else the last key.
const KLKf* loopEnd(const KLKf* first)
{
  // Needs a second key: the first key's successor is used unchecked.
  const KLKf* e = first->next;
  while (!(e->flags & KL_KF_LOOP) && e->next) e = e->next;
  return e;
}

void copyValues(const KLKf* k, double out[3])
{
  out[0] = k->value[0];
  out[1] = k->value[1];
  out[2] = k->value[2];
}

int readKeyNew(FILE* f, KLKf* k)
{
  double* fields[] = {&k->time, &k->tension, &k->continuity, &k->bias, &k->easeOut,
                      &k->easeIn, &k->value[0], &k->value[1], &k->value[2]};
  for (double* d : fields)
    if (!KLReadF64(f, d)) return 0;
  return KLReadU32(f, &k->flags);
}

int readFloat(FILE* f, double* d)
{
  uint32_t bits;
  if (!KLReadU32(f, &bits)) return 0;
  float v;
  std::memcpy(&v, &bits, sizeof v);
  *d = v;
  return 1;
}

int readKeyOld(FILE* f, KLKf* k, KLCurve* curve)
{
  double* fields[] = {&k->time, &k->tension, &k->continuity, &k->bias, &k->easeOut,
                      &k->easeIn, &k->value[0], &k->value[1], &k->value[2]};
  for (double* d : fields)
    if (!readFloat(f, d)) return 0;
  uint8_t comps, flags;
  if (!KLReadU8(f, &comps) || !KLReadU8(f, &flags)) return 0;
  curve->components = comps;
  k->components = comps;
  k->flags = flags;
  return 1;
}

} // namespace

// Returns the key that took the values, or null when memory runs out. A write on a loop key goes
// to the first key, because evaluation shows the first key's values there.
KLKf* KLKfSet(KLCurve* curve, double t, int /*components*/, double v0, double v1, double v2)
{
  const double e = KL_KEY_TOLERANCE;
  KLKf* loop = nullptr;
  for (KLKf* k = curve->first; k; k = k->next) {
    if (k->time < t - e) {
      if (!loop && (k->flags & KL_KF_LOOP)) loop = k;
      continue;
    }
    if (std::fabs(k->time - t) <= e) {
      KLKf* target = (k->flags & KL_KF_LOOP) ? curve->first : k;
      setValues(target, v0, v1, v2);
      return target;
    }
    break;
  }
  if (loop) {
    double h = curve->first->time;
    double period = loop->time - h;
    // A loop key lying on the first key leaves no period to divide by.
    if (period < e) {
      setValues(loop, v0, v1, v2);
      return loop;
    }
    // With the first key at 0 and the loop key at 10, t = 23 drops two periods and becomes 3, so
    // the edit lands inside the cycle.
    t -= std::trunc((t - h) / period) * period;
    for (KLKf* k = curve->first; k; k = k->next) {
      if (k->time < t - e) continue;
      if (std::fabs(k->time - t) <= e) {
        setValues(k, v0, v1, v2);
        return k;
      }
      break;
    }
  }
  KLKf* k = newKey(curve, t);
  if (!k) return nullptr;
  setValues(k, v0, v1, v2);
  linkSorted(curve, k);
  return k;
}

// The list head moves only if this key is its owner's first, so a key that was never linked can be
// freed too.
void KLKfFree(KLKf* key)
{
  if (!key) return;
  if (key->prev)
    key->prev->next = key->next;
  else if (key->owner && key->owner->first == key)
    key->owner->first = key->next;
  if (key->next) key->next->prev = key->prev;
  std::free(key);
}

void KLCurveClear(KLCurve* curve)
{
  KLKf* k = curve->first;
  while (k) {
    KLKf* next = k->next;
    std::free(k);
    k = next;
  }
  curve->first = nullptr;
  curve->flags = 0;
  curve->components = 1;
}

// Overwrites dst without freeing anything, so dst must hold no keys. If an allocation fails, the
// keys copied so far are freed and dst is left empty.
int KLCurveCopy(KLCurve* dst, const KLCurve* src)
{
  dst->first = nullptr;
  dst->flags = src->flags;
  dst->components = src->components;
  KLKf* last = nullptr;
  for (const KLKf* k = src->first; k; k = k->next) {
    auto* c = static_cast<KLKf*>(std::malloc(sizeof(KLKf)));
    if (!c) {
      KLCurveClear(dst);
      return 0;
    }
    *c = *k;
    c->owner = dst;
    c->next = nullptr;
    c->prev = last;
    if (last)
      last->next = c;
    else
      dst->first = c;
    last = c;
  }
  return 1;
}

void KLCurveSetOwner(KLCurve* curve)
{
  for (KLKf* k = curve->first; k; k = k->next) k->owner = curve;
}

// On a tie the key earlier in the list wins; an empty curve gives null.
KLKf* KLCurveNearestKey(const KLCurve* curve, double t)
{
  KLKf* best = nullptr;
  double bestDist = 0;
  for (KLKf* k = curve->first; k; k = k->next) {
    double d = std::fabs(k->time - t);
    if (!best || d < bestDist) {
      best = k;
      bestDist = d;
    }
  }
  return best;
}

// A count outside 1 to 3 reads as 1, which keeps loops over the components inside the value array.
int KLCurveComponents(const KLCurve* curve)
{
  int n = curve->components;
  return (n < 1 || n > 3) ? 1 : n;
}

int KLCurveKeyCount(const KLCurve* curve)
{
  int n = 0;
  for (const KLKf* k = curve->first; k; k = k->next) ++n;
  return n;
}

void KLCurveEval(const KLCurve* curve, double t, double out[3])
{
  out[0] = out[1] = out[2] = 0.0;
  const KLKf* h = curve->first;
  if (!h) return;
  if (!h->next || t == h->time || (h->flags & KL_KF_LOOP)) {
    copyValues(h, out);
    return;
  }
  const KLKf* e = loopEnd(h);
  const bool looped = (e->flags & KL_KF_LOOP) != 0;
  if (looped) {
    double period = e->time - h->time;
    // Keys out of order (a damaged file) leave no period to fold into.
    if (!(period > 0)) {
      copyValues(h, out);
      return;
    }
    // Past a loop end at 10, with the first key at 0, t = 23 gives r = 2.3 and folds to 3.
    double r = (t - h->time) / period;
    double frac = r - std::trunc(r);
    if (t > e->time)
      t = h->time + frac * period;
    else if (t < h->time)
      t = h->time + (1.0 - frac) * period;
  } else if (t <= h->time) {
    copyValues(h, out);
    return;
  }

  const KLKf* k1 = h;
  while (k1 != e && k1->time < t) k1 = k1->next;
  // True on a key's exact time or past the last key; otherwise t lies strictly between two keys.
  if (t >= k1->time) {
    copyValues((looped && k1 == e) ? h : k1, out);
    return;
  }
  const KLKf* k0 = k1->prev;
  if (!k0) { // t below the first key after folding: only with damaged key order
    copyValues(h, out);
    return;
  }

  // A loop key stands for the first key: its values and shape, its successor.
  const bool wrap = looped && k1 == e;
  const KLKf* shape1 = wrap ? h : k1;
  const KLKf* succ = wrap ? h->next : k1->next;
  // In a loop the key before the first is the one before the loop key, so the slope carries across
  // the seam.
  const KLKf* pred = k0->prev ? k0->prev : (looped ? e->prev : nullptr);

  double t0 = k0->time, t1 = k1->time;
  double u = (t - t0) / (t1 - t0);

  double eo = k0->easeOut, ei = shape1->easeIn;
  // s still runs from 0 to 1, with slope 1 - eo at the start and 1 - ei at the end. Both 0 leave s
  // = u; both 1 give 3u² - 2u³.
  double w = -eo - ei;
  double s = u * ((1.0 - eo) + u * ((eo - w) + w * u));

  double T0 = k0->tension, C0 = k0->continuity, B0 = k0->bias;
  double T1 = shape1->tension, C1 = shape1->continuity, B1 = shape1->bias;

  int comps = KLCurveComponents(curve);
  for (int c = 0; c < comps; ++c) {
    double p0 = k0->value[c];
    double p1 = shape1->value[c];
    double d1 = p1 - p0;
    double d0 = pred ? p0 - pred->value[c] : 0.0;
    double d2 = succ ? succ->value[c] - p1 : 0.0;
    // With tension, continuity and bias 0, each slope is the mean of the differences on both
    // sides. A missing neighbour counts as a difference of 0, and tension -1 flattens the slope.
    double r0 = 0.5 * (1 + T0) * ((1 + C0 * B0) * (d0 + d1) - (C0 + B0) * (d0 - d1));
    double r1 = 0.5 * (1 + T1) * ((1 - C1 * B1) * (d1 + d2) + (C1 - B1) * (d1 - d2));
    // The cubic leaves p0 with slope r0 and reaches p1 with slope r1. For d1 = 10 and r0 = r1 = 5,
    // a3 is -10 and a2 is 15, and 5 + 15 - 10 gives 10 at s = 1.
    double a3 = r0 + r1 - 2 * d1;
    double a2 = ((r1 - r0) - 3 * a3) / 2;
    out[c] = p0 + s * (r0 + s * (a2 + s * a3));
  }
}

// Maps a to 0 and b to 1: with a = 10 and b = 30, time 20 becomes 0.5. Equal bounds leave the
// times alone, as there is no span to divide by.
int KLCurveNormalizeTimes(KLCurve* curve, double a, double b)
{
  if (a == b) return 1;
  for (KLKf* k = curve->first; k; k = k->next) k->time = (k->time - a) / (b - a);
  return 1;
}

// Without a file it returns the chunk's size in bytes, otherwise 1 or 0 for success. The field
// order must match readKeyNew.
uint32_t KLCurveWrite(FILE* f, const KLCurve* curve)
{
  uint32_t size = 11 + KL_CURVE_KEY_SIZE * uint32_t(KLCurveKeyCount(curve));
  if (!f) return size;
  if (!KLChunkWriteHeader(f, KL_CHUNK_CURVE, size) || !KLWriteU32(f, curve->flags) ||
      !KLWriteU8(f, curve->components))
    return 0;
  for (const KLKf* k = curve->first; k; k = k->next) {
    const double fields[] = {k->time,   k->tension,  k->continuity, k->bias,    k->easeOut,
                             k->easeIn, k->value[0], k->value[1],   k->value[2]};
    for (double d : fields)
      if (!KLWriteF64(f, d)) return 0;
    if (!KLWriteU32(f, k->flags)) return 0;
  }
  return 1;
}

// Returns 1, 0 for bad or short data, or -1 when memory runs out. Keys read before a failure stay
// in the curve for the caller to clear.
int KLCurveRead(FILE* f, KLCurve* curve)
{
  long start = ftell(f);
  KLChunkHeader h;
  if (start < 0 || !KLChunkReadHeader(f, &h)) return 0;
  if (h.id != KL_CHUNK_CURVE && h.id != KL_CHUNK_CURVE_OLD) return 0;
  if (h.size < KL_CHUNK_HEADER_SIZE) return 0;
  int64_t remaining = int64_t(h.size) - KL_CHUNK_HEADER_SIZE;
  int64_t inFile = KLFileRemaining(f);
  if (inFile >= 0 && remaining > inFile) return 0;

  uint32_t keySize = KL_CURVE_KEY_SIZE;
  if (h.id == KL_CHUNK_CURVE) {
    if (remaining < 5) return 0;
    if (!KLReadU32(f, &curve->flags) || !KLReadU8(f, &curve->components)) return 0;
    remaining -= 5;
  } else {
    // Nine 32-bit floats and two single bytes, as readKeyOld takes them.
    keySize = 38;
  }
  while (remaining >= keySize) {
    KLKf* k = newKey(curve, 0.0);
    if (!k) return -1;
    // Linked before it is filled, so a failed read leaves the key owned by the curve.
    linkAtEnd(curve, k);
    int ok = h.id == KL_CHUNK_CURVE ? readKeyNew(f, k) : readKeyOld(f, k, curve);
    if (!ok) return 0;
    remaining -= keySize;
  }
  // Skips a tail too short for a key, so the next read starts at the chunk's end.
  if (remaining > 0 && fseek(f, start + long(h.size), SEEK_SET) != 0) return 0;
  return 1;
}
