/*
 * Tavrin's one rule of time.
 *
 * Times are seconds as doubles. A time becomes a frame or sample index in one
 * place only: the product with the rate, plus a small epsilon that absorbs the
 * error of a time that was itself made from an index, truncated toward minus
 * infinity once. Two conversions of the same instant therefore never disagree
 * by a frame, and a sound buffer's samples all sit on one absolute grid of the
 * rate, whatever span a block covers.
 *
 * Header only, C and C++, so the host, the model and every module share it.
 */
#ifndef KLTIME_H
#define KLTIME_H

#include <math.h>
#include <stdint.h>

/* Added to time x rate before the truncation, in units of the rate. */
#define KL_TIME_EPSILON 0.0001

/* floor(x + epsilon) as a double, for callers that range-check before they
 * narrow. Non-finite input comes back unchanged. */
static inline double KLTimeFloor(double x) { return floor(x + KL_TIME_EPSILON); }

/* floor(x + epsilon), held within +-2^62 (NaN gives 0). */
static inline int64_t KLTimeIndexOf(double x) {
  const double f = floor(x + KL_TIME_EPSILON);
  if (!(f == f)) return 0;
  if (f >= 4611686018427387904.0) return INT64_C(4611686018427387904);
  if (f <= -4611686018427387904.0) return -INT64_C(4611686018427387904);
  return (int64_t)f;
}

/* The frame (or sample) of the rate's grid that holds time t. */
static inline int64_t KLFrameIndex(double t, double rate) { return KLTimeIndexOf(t * rate); }

/* The sample of the absolute grid at time t; the same rule as frames, named
 * for the places that count sound. */
static inline int64_t KLSampleIndex(double t, double rate) { return KLTimeIndexOf(t * rate); }

/* Samples of the absolute grid in [t0, t1): a span's length never depends on
 * where the span starts, and consecutive spans tile without gap or overlap. */
static inline int64_t KLSampleCount(double t0, double t1, double rate) {
  return KLSampleIndex(t1, rate) - KLSampleIndex(t0, rate);
}

/* The source frame a clip shows at timeline time t: the clip starts at
 * `start` on the timeline and at `in` seconds into its source. The sum is
 * formed first and truncated once, so a trimmed head never shifts a picture. */
static inline int64_t KLSourceFrame(double in, double t, double start, double rate) {
  return KLTimeIndexOf((in + (t - start)) * rate);
}

/* The time at which frame (or sample) n of the grid begins. */
static inline double KLFrameTime(int64_t n, double rate) { return rate > 0 ? (double)n / rate : 0.0; }

#endif
