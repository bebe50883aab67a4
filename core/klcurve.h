#pragma once
// Keyframe curves: every animated value (slider numbers, angles, colours,
// geometry transforms) is a time-ordered list of keys with up to three
// component values each, evaluated by a Kochanek-Bartels cubic between the two
// keys around a time, with eased time parameter and an optional loop key.

#include <cstdint>
#include <cstdio>

struct KLCurve;

// One key. The script sees it only as the handle "unsigned KLKf".
struct KLKf {
  double time;
  double value[3];
  double tension;
  double continuity;
  double bias;
  double easeOut; // slows the start of the segment leaving this key
  double easeIn;  // slows the end of the segment arriving at this key
  KLKf* next;
  KLKf* prev;
  KLCurve* owner;
  uint8_t components; // the owner's count when the key was made
  uint32_t flags;     // KL_KF_LOOP
};

// Embedded by value in data block elements and geometry objects; all-zero is
// a valid empty curve.
struct KLCurve {
  KLKf* first;
  uint32_t flags;      // KL_CURVE_HIDDEN; other bits are kept as they are
  uint8_t components;  // 1..3; 0 or above 3 counts as 1
};

enum : uint32_t {
  KL_KF_LOOP = 1,      // the stretch from the first key to this one repeats
  KL_CURVE_HIDDEN = 1, // not counted among a block's visible curves
};

enum : uint16_t { KL_CHUNK_CURVE = 0xCF3A, KL_CHUNK_CURVE_OLD = 0xBF09 };

// Keys closer than this are the same key.
constexpr double KL_KEY_TOLERANCE = 0.00001;
// Bytes of one key record in a curve chunk.
constexpr uint32_t KL_CURVE_KEY_SIZE = 76;

// Sets the values at t (updating a key within the tolerance, folding t into
// the first period of a looped curve); a new key has zero shape and flags.
// The component count argument is ignored. Null when memory runs out.
KLKf* KLKfSet(KLCurve* curve, double t, int components, double v0, double v1, double v2);
// Unlinks the key from its curve and frees it.
void KLKfFree(KLKf* key);

void KLCurveClear(KLCurve* curve);
// dst (taken as empty) becomes a deep copy of src; 0 and a cleared dst when
// memory runs out.
int KLCurveCopy(KLCurve* dst, const KLCurve* src);
// Points every key's owner at this record (after the record was moved).
void KLCurveSetOwner(KLCurve* curve);
KLKf* KLCurveNearestKey(const KLCurve* curve, double t);
void KLCurveEval(const KLCurve* curve, double t, double out[3]);
int KLCurveComponents(const KLCurve* curve);
int KLCurveKeyCount(const KLCurve* curve);
// Key times k become (k - a) / (b - a); an empty span leaves them alone.
int KLCurveNormalizeTimes(KLCurve* curve, double a, double b);

// Chunk 0xCF3A. Without a file: the chunk size; with one: 1, or 0 on a short
// write.
uint32_t KLCurveWrite(FILE* f, const KLCurve* curve);
// Reads 0xCF3A or the older 0xBF09 into an empty curve: 1, 0 on a read error,
// a damaged chunk or another id, -1 when memory runs out. Keys read before a
// failure stay in the curve. The file is left at the end of the chunk.
int KLCurveRead(FILE* f, KLCurve* curve);
