// Keyframe curves: evaluation against values worked out by hand, key setting
// with the tolerance and the loop key, and the curve chunk.
#include "klchunk.h"
#include "klcurve.h"

#include "chunkcheck.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

struct Curve {
  KLCurve c{};
  Curve(int comps = 1) { c.components = uint8_t(comps); }
  ~Curve() { KLCurveClear(&c); }
  KLKf* set(double t, double v0, double v1 = 0, double v2 = 0)
  {
    return KLKfSet(&c, t, c.components, v0, v1, v2);
  }
  double at(double t, int comp = 0) const
  {
    double out[3];
    KLCurveEval(&c, t, out);
    return out[comp];
  }
  std::vector<double> times() const
  {
    std::vector<double> v;
    for (KLKf* k = c.first; k; k = k->next) v.push_back(k->time);
    return v;
  }
};

void shape(KLKf* k, double tension, double continuity, double bias, double easeOut = 0,
           double easeIn = 0)
{
  k->tension = tension;
  k->continuity = continuity;
  k->bias = bias;
  k->easeOut = easeOut;
  k->easeIn = easeIn;
}

std::vector<uint8_t> bytesOf(const KLCurve& c)
{
  std::vector<uint8_t> out;
  EXPECT_TRUE(ChunkSizePassMatches([&](FILE* f) { return int64_t(KLCurveWrite(f, &c)); }, &out));
  return out;
}

void putF32(std::vector<uint8_t>& b, float v)
{
  uint32_t u;
  std::memcpy(&u, &v, 4);
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(u >> (8 * i)));
}

void putU32(std::vector<uint8_t>& b, uint32_t v)
{
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

void putHeader(std::vector<uint8_t>& b, uint16_t id, uint32_t size)
{
  b.push_back(uint8_t(id));
  b.push_back(uint8_t(id >> 8));
  putU32(b, size);
}

} // namespace

TEST(Curve, HermiteSegmentMatchesHandValues)
{
  // Keys (0, 0) and (1, 10); every case is worked out from the cubic
  // P0 + s (R0 + s (a2 + s a3)) with the tangents of the segment's keys.
  struct Case {
    const char* what;
    double c0, c1;         // continuity of both keys
    double easeOut, easeIn; // of the first and the second key
    double t, expected;
  } cases[] = {
      // D0 = D2 = 0: R0 = R1 = 5, a3 = -10, a2 = 15.
      {"catmull-rom halfway", 0, 0, 0, 0, 0.5, 5.0},
      {"catmull-rom quarter", 0, 0, 0, 0, 0.25, 0.25 * (5 + 0.25 * (15 - 2.5))},
      // Continuity 1: R0 = R1 = 10 = D1, a3 = a2 = 0: a straight line.
      {"continuity straight", 1, 1, 0, 0, 0.25, 2.5},
      {"continuity straight 0.8", 1, 1, 0, 0, 0.8, 8.0},
      // Ease out 1 on the first key: s = 2u^2 - u^3 = 0.375 at u = 0.5.
      {"ease out", 1, 1, 1, 0, 0.5, 10 * (2 * 0.25 - 0.125)},
      // Ease out and in: s = 3u^2 - 2u^3 = 0.104 at u = 0.2.
      {"ease both", 1, 1, 1, 1, 0.2, 10 * (3 * 0.04 - 2 * 0.008)},
  };
  for (const Case& c : cases) {
    Curve cv;
    shape(cv.set(0, 0), 0, c.c0, 0, c.easeOut, 0);
    shape(cv.set(1, 10), 0, c.c1, 0, 0, c.easeIn);
    EXPECT_NEAR(cv.at(c.t), c.expected, 1e-12) << c.what;
  }
}

TEST(Curve, TensionContinuityAndBiasShapeTheLeavingTangent)
{
  // Keys 0:0, 1:10, 2:10; segment 1..2 has D0 = 10, D1 = D2 = 0, so R1 = 0 and
  // R0 = 0.5 (1 + T) ((1 + CB) 10 - (C + B) 10); with a3 = R0, a2 = -2 R0 the
  // value at 1.5 is 10 + 0.125 R0.
  struct Case {
    double t, c, b, expected;
  } cases[] = {
      {0, 0, 0, 10.625},  {1, 0, 0, 11.25}, {-1, 0, 0, 10.0}, {0, 1, 0, 10.0},
      {0, -1, 0, 11.25},  {0, 0, 1, 10.0},  {0, 0, -1, 11.25},
  };
  for (const Case& c : cases) {
    Curve cv;
    cv.set(0, 0);
    shape(cv.set(1, 10), c.t, c.c, c.b);
    cv.set(2, 10);
    EXPECT_NEAR(cv.at(1.5), c.expected, 1e-12) << c.t << " " << c.c << " " << c.b;
  }
}

TEST(Curve, OutsideTheKeysHoldsTheEndValues)
{
  Curve cv(3);
  cv.set(1, 1, 2, 3);
  cv.set(2, 4, 5, 6);
  double out[3];
  KLCurveEval(&cv.c, -5, out);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[2], 3);
  KLCurveEval(&cv.c, 7, out);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[1], 5);
  EXPECT_EQ(out[2], 6);

  Curve empty;
  KLCurveEval(&empty.c, 1, out);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 0);
}

TEST(Curve, OnlyTheCurvesComponentsAreInterpolated)
{
  Curve cv(1);
  cv.set(0, 0, 7, 7);
  cv.set(1, 10, 9, 9);
  double out[3];
  KLCurveEval(&cv.c, 0.5, out);
  EXPECT_NEAR(out[0], 5, 1e-12);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 0);
}

TEST(Curve, LoopKeyRepeatsTheFirstPeriod)
{
  Curve cv;
  cv.set(0, 0);
  cv.set(1, 10);
  KLKf* loop = cv.set(2, 99);
  loop->flags = KL_KF_LOOP;
  EXPECT_NEAR(cv.at(2.5), cv.at(0.5), 1e-12);
  EXPECT_NEAR(cv.at(6.25), cv.at(0.25), 1e-12);
  EXPECT_EQ(cv.at(2), 0); // the loop key stands for the first key
  EXPECT_EQ(cv.at(4), 0);
  // Before the first key the phase lands at or after the loop key.
  EXPECT_EQ(cv.at(-0.5), 0);
  // The segment into the loop key ends at the first key's value (0), not 99.
  EXPECT_LT(cv.at(1.99), 1.0);
}

TEST(Curve, FirstKeyWithLoopFlagMakesTheCurveConstant)
{
  Curve cv;
  KLKf* first = cv.set(0, 3);
  cv.set(1, 10);
  first->flags = KL_KF_LOOP;
  EXPECT_EQ(cv.at(0.5), 3);
  EXPECT_EQ(cv.at(5), 3);
  // Every later time folds onto the first key, which takes the values.
  EXPECT_EQ(cv.set(7, 4), first);
  EXPECT_EQ(cv.at(1), 4);
}

TEST(Curve, KeySetUsesTheTolerance)
{
  Curve cv;
  cv.set(2.0, 1);
  KLKf* same = cv.set(2.000004, 5);
  EXPECT_EQ(same, cv.c.first);
  EXPECT_EQ(cv.times(), std::vector<double>{2.0});
  EXPECT_EQ(cv.c.first->value[0], 5);
  cv.set(2.00002, 6);
  EXPECT_EQ(cv.times(), (std::vector<double>{2.0, 2.00002}));
}

TEST(Curve, KeySetKeepsOrderAndShape)
{
  Curve cv;
  for (double t : {3.0, 1.0, 2.0, 0.5, 4.0}) cv.set(t, t);
  EXPECT_EQ(cv.times(), (std::vector<double>{0.5, 1, 2, 3, 4}));
  KLKf* k = KLCurveNearestKey(&cv.c, 2.0);
  shape(k, 0.1, 0.2, 0.3, 0.4, 0.5);
  cv.set(2.0, 9);
  EXPECT_EQ(k->tension, 0.1);
  EXPECT_EQ(k->easeIn, 0.5);
  // Links hold both ways.
  for (KLKf* p = cv.c.first; p; p = p->next) {
    if (p->next) {
      EXPECT_EQ(p->next->prev, p);
    }
    EXPECT_EQ(p->owner, &cv.c);
  }
}

TEST(Curve, KeySetOnALoopedCurveFoldsIntoTheFirstPeriod)
{
  Curve cv;
  cv.set(0, 0);
  cv.set(1, 10);
  cv.set(2, 0)->flags = KL_KF_LOOP;
  // Within the tolerance of the loop key: the first key gets the values.
  EXPECT_EQ(cv.set(2.000001, 7), cv.c.first);
  EXPECT_EQ(cv.c.first->value[0], 7);
  // 4.5 folds to 0.5: a new key there.
  KLKf* k = cv.set(4.5, 3);
  EXPECT_DOUBLE_EQ(k->time, 0.5);
  EXPECT_EQ(cv.times(), (std::vector<double>{0, 0.5, 1, 2}));
  // 5.0 folds to 1.0: the existing key.
  EXPECT_EQ(cv.set(5.0, 11)->time, 1.0);
  EXPECT_EQ(KLCurveKeyCount(&cv.c), 4);
}

TEST(Curve, NearestKeyPrefersTheEarlierOfTwo)
{
  Curve cv;
  EXPECT_EQ(KLCurveNearestKey(&cv.c, 1), nullptr);
  cv.set(1, 0);
  cv.set(3, 0);
  EXPECT_EQ(KLCurveNearestKey(&cv.c, 2)->time, 1);
  EXPECT_EQ(KLCurveNearestKey(&cv.c, 2.1)->time, 3);
}

TEST(Curve, FreeCopyClearAndComponents)
{
  Curve cv(3);
  cv.c.flags = 0x81;
  cv.set(0, 1, 2, 3);
  KLKf* mid = cv.set(1, 4, 5, 6);
  cv.set(2, 7, 8, 9)->flags = KL_KF_LOOP;

  KLCurve copy{};
  ASSERT_EQ(KLCurveCopy(&copy, &cv.c), 1);
  EXPECT_EQ(copy.flags, 0x81u);
  EXPECT_EQ(copy.components, 3);
  ASSERT_EQ(KLCurveKeyCount(&copy), 3);
  EXPECT_NE(copy.first, cv.c.first);
  EXPECT_EQ(copy.first->next->next->flags, KL_KF_LOOP);
  for (KLKf* k = copy.first; k; k = k->next) EXPECT_EQ(k->owner, &copy);

  KLKfFree(mid);
  EXPECT_EQ(cv.times(), (std::vector<double>{0, 2}));
  KLKfFree(cv.c.first);
  EXPECT_EQ(cv.times(), std::vector<double>{2});
  EXPECT_EQ(cv.c.first->prev, nullptr);

  KLCurveClear(&copy);
  EXPECT_EQ(copy.first, nullptr);
  EXPECT_EQ(copy.flags, 0u);
  EXPECT_EQ(copy.components, 1);

  for (int stored : {0, 7}) {
    KLCurve c{};
    c.components = uint8_t(stored);
    EXPECT_EQ(KLCurveComponents(&c), 1) << stored;
  }
}

TEST(Curve, NormalizeTimes)
{
  Curve cv;
  cv.set(2, 0);
  cv.set(4, 0);
  KLCurveNormalizeTimes(&cv.c, 2, 6);
  EXPECT_EQ(cv.times(), (std::vector<double>{0, 0.5}));
  // An empty span leaves the keys alone rather than dividing by zero.
  EXPECT_EQ(KLCurveNormalizeTimes(&cv.c, 3, 3), 1);
  EXPECT_EQ(cv.times(), (std::vector<double>{0, 0.5}));
}

TEST(CurveChunk, RoundTripOfThreeKeys)
{
  Curve cv(2);
  cv.c.flags = 0x10001;
  shape(cv.set(0.25, 1.5, -2.5), 0.1, 0.2, 0.3, 0.4, 0.5);
  cv.set(1.0, 3, 4);
  KLKf* last = cv.set(1.75, 5, 6, 7);
  last->flags = KL_KF_LOOP | 0x40;

  EXPECT_EQ(KLCurveWrite(nullptr, &cv.c), 239u);
  std::vector<uint8_t> bytes = bytesOf(cv.c);
  ASSERT_EQ(bytes.size(), 239u);
  EXPECT_EQ(bytes[0], 0x3A);
  EXPECT_EQ(bytes[1], 0xCF);
  EXPECT_EQ(bytes[10], 2); // components

  WithChunkFile(bytes, [&](FILE* f) {
    KLCurve back{};
    ASSERT_EQ(KLCurveRead(f, &back), 1);
    EXPECT_EQ(ftell(f), 239);
    EXPECT_EQ(back.flags, cv.c.flags);
    EXPECT_EQ(back.components, 2);
    const KLKf* a = cv.c.first;
    const KLKf* b = back.first;
    for (; a && b; a = a->next, b = b->next) {
      EXPECT_EQ(a->time, b->time);
      EXPECT_EQ(std::memcmp(a->value, b->value, sizeof a->value), 0);
      EXPECT_EQ(a->tension, b->tension);
      EXPECT_EQ(a->continuity, b->continuity);
      EXPECT_EQ(a->bias, b->bias);
      EXPECT_EQ(a->easeOut, b->easeOut);
      EXPECT_EQ(a->easeIn, b->easeIn);
      EXPECT_EQ(a->flags, b->flags);
      EXPECT_EQ(b->owner, &back);
    }
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    KLCurveClear(&back);
  });
}

TEST(CurveChunk, OldChunkTakesComponentsFromTheLastKey)
{
  std::vector<uint8_t> b;
  putHeader(b, KL_CHUNK_CURVE_OLD, 6 + 2 * 38);
  for (int k = 0; k < 2; ++k) {
    putF32(b, float(k)); // time
    for (int s = 0; s < 5; ++s) putF32(b, 0.5f);
    putF32(b, 10.0f * float(k));
    putF32(b, 1.0f);
    putF32(b, 2.0f);
    b.push_back(uint8_t(k == 0 ? 1 : 3)); // components
    b.push_back(uint8_t(k == 0 ? 0 : 1)); // key flags
  }
  WithChunkFile(b, [](FILE* f) {
    KLCurve c{};
    ASSERT_EQ(KLCurveRead(f, &c), 1);
    ASSERT_EQ(KLCurveKeyCount(&c), 2);
    EXPECT_EQ(c.components, 3);
    EXPECT_EQ(c.flags, 0u);
    EXPECT_EQ(c.first->next->time, 1.0);
    EXPECT_EQ(c.first->next->value[0], 10.0);
    EXPECT_EQ(c.first->easeIn, 0.5);
    EXPECT_EQ(c.first->next->flags, KL_KF_LOOP);
    KLCurveClear(&c);
  });
}

TEST(CurveChunk, ShortAndDamagedChunks)
{
  struct Case {
    const char* what;
    uint16_t id;
    uint32_t size;
    size_t payload; // bytes that follow the header
    int result;
    int keys;
  } cases[] = {
      {"no keys", KL_CHUNK_CURVE, 11, 5, 1, 0},
      {"less than a key", KL_CHUNK_CURVE, 11 + 75, 5 + 75, 1, 0},
      {"other id", 0xCF3B, 11, 5, 0, 0},
      {"size beyond the file", KL_CHUNK_CURVE, 11 + 76 * 1000, 5 + 76, 0, 0},
      {"too short for its fields", KL_CHUNK_CURVE, 8, 2, 0, 0},
      {"size below a header", KL_CHUNK_CURVE, 3, 5, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b;
    putHeader(b, c.id, c.size);
    b.resize(b.size() + c.payload, 0);
    b[10 < b.size() ? 10 : 0] = 1;
    WithChunkFile(b, [&](FILE* f) {
      KLCurve cv{};
      EXPECT_EQ(KLCurveRead(f, &cv), c.result) << c.what;
      EXPECT_EQ(KLCurveKeyCount(&cv), c.keys) << c.what;
      KLCurveClear(&cv);
    });
  }
}
