// The slow-motion engine against frames the tests make: which frames it
// fetches, the mix weights, fields, retries, the vector mode, and the SIMD
// forms held to the scalar ones.
#include "slowmotion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

constexpr double kRate = 25.0;

using Bytes = std::vector<uint8_t>;

class Frames : public SlowMotion {
public:
  std::map<int, Bytes> frames;
  std::vector<int> fetched;
  const uint8_t* GetFrame(void*, int n) override
  {
    fetched.push_back(n);
    auto it = frames.find(n);
    return it == frames.end() ? nullptr : it->second.data();
  }
  int seq = 0;
  void init(int w, int h, bool fields = false, bool order = false)
  {
    ASSERT_EQ(Init(&seq, w, h, kRate, 100, fields, order, 0), 0);
    width = w;
    height = h;
  }
  Bytes at(double frame, int mode = Mix)
  {
    const uint8_t* p = FrameAt(frame / kRate, mode);
    if (!p) return {};
    return Bytes(p, p + size_t(width) * height * 4);
  }
  int width = 0, height = 0;
};

Bytes pattern(int w, int h, int seed)
{
  Bytes b(size_t(w) * h * 4);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t((i * 7 + seed * 31) & 0xFF);
  return b;
}

Bytes mixed(const Bytes& a, const Bytes& b, int w)
{
  Bytes out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = uint8_t((a[i] * (32768 - w) + b[i] * w) >> 15);
  return out;
}

Bytes row(const Bytes& frame, int w, int y) { return Bytes(frame.begin() + y * w * 4, frame.begin() + (y + 1) * w * 4); }

} // namespace

TEST(SlowMotion, TimesOnAndBetweenFrames)
{
  Frames e;
  e.init(4, 2);
  for (int n = 0; n < 10; ++n) e.frames[n] = pattern(4, 2, n);
  // On a frame: that frame itself, not a copy.
  EXPECT_EQ(e.FrameAt(2 / kRate, SlowMotion::Mix), e.frames[2].data());
  const struct {
    double frame;
    int n, w;
  } cases[] = {{2.5, 2, 16384}, {4.25, 4, 8192}, {6.75, 6, 24576}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    e.fetched.clear();
    EXPECT_EQ(e.at(c.frame), mixed(e.frames[c.n], e.frames[c.n + 1], c.w));
    EXPECT_EQ(e.fetched, (std::vector<int>{c.n, c.n + 1}));
  }
  // Halfway by hand: (10 + 200) / 2 per byte.
  e.frames[7] = Bytes(32, 10);
  e.frames[8] = Bytes(32, 200);
  EXPECT_EQ(e.at(7.5), Bytes(32, 105));
}

TEST(SlowMotion, FieldsTakeOneFieldOfEachFrame)
{
  // Halfway with fields: one field of the later frame (per the order) and
  // the other field of the earlier frame, unmixed.
  for (bool order : {false, true}) {
    SCOPED_TRACE(order);
    Frames e;
    e.init(4, 6, true, order);
    e.frames[2] = pattern(4, 6, 2);
    e.frames[3] = pattern(4, 6, 3);
    const Bytes out = e.at(2.5);
    ASSERT_EQ(out.size(), 96u);
    for (int y = 0; y < 6; ++y) {
      const bool fromLater = (y % 2 == 0) != order;
      EXPECT_EQ(row(out, 4, y), row(e.frames[fromLater ? 3 : 2], 4, y)) << "row " << y;
    }
    // A quarter of the way: the earlier frame's odd (order: even) rows, the
    // others mixed at twice the weight.
    const Bytes q = e.at(2.25);
    const Bytes mix = mixed(e.frames[2], e.frames[3], 16384);
    for (int y = 0; y < 6; ++y) {
      const bool copied = (y % 2 == 1) != order;
      EXPECT_EQ(row(q, 4, y), row(copied ? e.frames[2] : mix, 4, y)) << "row " << y;
    }
  }
}

TEST(SlowMotion, MissingFramesAreRetried)
{
  Frames e;
  e.init(4, 2);
  e.frames[2] = pattern(4, 2, 2);
  // The later frame missing: n + 2 ... n + 8 are tried, and the weight is
  // taken over the longer distance.
  e.frames[10] = pattern(4, 2, 10);
  EXPECT_EQ(e.at(2.5), mixed(e.frames[2], e.frames[10], 2048));
  EXPECT_EQ(e.fetched, (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // One fetch more would be needed: the earlier frame alone, copied.
  e.frames.erase(10);
  e.frames[11] = pattern(4, 2, 11);
  e.fetched.clear();
  const uint8_t* p = e.FrameAt(2.5 / kRate, SlowMotion::Mix);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(p, e.frames[2].data());
  EXPECT_EQ(Bytes(p, p + 32), e.frames[2]);
  EXPECT_EQ(e.fetched.size(), 9u);
  // The earlier side counts down to 0 and stays there.
  Frames early;
  early.init(4, 2);
  early.frames[3] = pattern(4, 2, 3);
  early.fetched.clear();
  EXPECT_EQ(early.at(1.5), early.frames[3]);
  EXPECT_EQ(early.fetched, (std::vector<int>{1, 0, 0, 0, 0, 0, 0, 0, 2, 3}));
  // Nothing at all: null.
  Frames none;
  none.init(4, 2);
  EXPECT_EQ(none.FrameAt(1.5 / kRate, SlowMotion::Vector), nullptr);
  EXPECT_EQ(none.fetched.size(), 16u);
}

TEST(SlowMotion, FailedInitialisationGivesNull)
{
  Frames e;
  e.frames[0] = pattern(4, 2, 0);
  e.frames[1] = pattern(4, 2, 1);
  EXPECT_EQ(e.FrameAt(0.5 / kRate, SlowMotion::Mix), nullptr); // never initialised
  EXPECT_EQ(e.Init(nullptr, 4, 2, kRate, 2, false, false, 0), -1);
  EXPECT_EQ(e.FrameAt(0.5 / kRate, SlowMotion::Mix), nullptr);
  EXPECT_EQ(e.Init(&e.seq, 0, 2, kRate, 2, false, false, 0), -1);
  EXPECT_EQ(e.FrameAt(0.5 / kRate, SlowMotion::Mix), nullptr);
  EXPECT_TRUE(e.fetched.empty());
}

namespace {

// A 64 x 64 frame of fixed noise with, in the second frame, a 16 x 16 block
// of its own noise moved from (16, 16) to (24, 20).
struct Scene {
  int w = 64, h = 64;
  Bytes earlier, later, block;
  Scene(int width = 64, int height = 64) : w(width), h(height)
  {
    std::mt19937 rng(7);
    earlier.resize(size_t(w) * h * 4);
    for (auto& b : earlier) b = uint8_t(rng());
    block.resize(16 * 16 * 4);
    for (auto& b : block) b = uint8_t(rng());
    later = earlier;
    paste(earlier, 16, 16);
    paste(later, 24, 20);
  }
  void paste(Bytes& f, int x, int y) const
  {
    for (int r = 0; r < 16; ++r) std::memcpy(&f[((y + r) * w + x) * 4], &block[r * 64], 64);
  }
  bool holds(const Bytes& f, int x, int y) const
  {
    for (int r = 0; r < 16; ++r)
      if (std::memcmp(&f[((y + r) * w + x) * 4], &block[r * 64], 64) != 0) return false;
    return true;
  }
};

} // namespace

TEST(SlowMotion, VectorModeMovesABlockHalfway)
{
  const Scene s;
  for (bool simd : {false, true}) {
    SCOPED_TRACE(simd);
    Frames e;
    e.init(s.w, s.h);
    e.SetSimd(simd);
    e.frames[4] = s.earlier;
    e.frames[5] = s.later;
    const Bytes vec = e.at(4.5, SlowMotion::Vector);
    EXPECT_TRUE(s.holds(vec, 20, 18));
    const Bytes mix = e.at(4.5, SlowMotion::Mix);
    EXPECT_FALSE(s.holds(mix, 20, 18));
    // A quarter of the way: a quarter of the vector (8, 4).
    EXPECT_TRUE(s.holds(e.at(4.25, SlowMotion::Vector), 18, 17));
  }
}

TEST(SlowMotion, AGoodEnoughMatchEndsTheSearch)
{
  // The later frame holds the block twice: nearly (cost 12) at the vector
  // (16, 0) and exactly at (0, 20), on a ring further out. The search stops
  // at the first cost below 64, so the near copy moves halfway: to (24, 16).
  Scene s;
  Bytes near = s.block;
  for (int i = 0; i < 12; ++i) near[size_t(i) * 5] ^= 1;
  s.later = s.earlier;
  for (int r = 0; r < 16; ++r) {
    std::memcpy(&s.later[((16 + r) * s.w + 16) * 4], &s.earlier[((48 + r) * s.w + 48) * 4], 64); // background there
    std::memcpy(&s.later[((16 + r) * s.w + 32) * 4], &near[r * 64], 64);
  }
  s.paste(s.later, 16, 36);
  Frames e;
  e.init(s.w, s.h);
  e.frames[0] = s.earlier;
  e.frames[1] = s.later;
  const Bytes out = e.at(0.5, SlowMotion::Vector);
  for (int r = 0; r < 16; ++r)
    EXPECT_EQ(std::memcmp(&out[((16 + r) * s.w + 24) * 4], &near[r * 64], 64), 0) << "row " << r;
}

TEST(SlowMotion, SmallFramesAreOnlyMixed)
{
  // No wider than a block, or no higher than one: the vector mode mixes.
  const struct {
    int w, h;
    bool fields;
  } cases[] = {{16, 64, false}, {64, 16, false}, {64, 16, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << (c.fields ? " fields" : ""));
    std::mt19937 rng(3);
    Frames e;
    e.init(c.w, c.h, c.fields);
    Bytes a(size_t(c.w) * c.h * 4), b(a.size());
    for (auto& v : a) v = uint8_t(rng());
    // The second frame is the first moved by two pixels: a match exists.
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x)
        std::memcpy(&b[(y * c.w + x) * 4], &a[(y * c.w + (x + 2) % c.w) * 4], 4);
    e.frames[0] = a;
    e.frames[1] = b;
    EXPECT_EQ(e.at(0.25, SlowMotion::Vector), e.at(0.25, SlowMotion::Mix));
  }
}

TEST(SlowMotion, SimdFormsMatchTheScalarForms)
{
  std::mt19937 rng(11);
  // Row lengths that are and are not multiples of 16 bytes.
  for (int w : {5, 37, 72}) {
    Frames scalar, simd;
    scalar.init(w, 20);
    simd.init(w, 20);
    scalar.SetSimd(false);
    Bytes a(size_t(w) * 20 * 4), b(a.size());
    for (auto& v : a) v = uint8_t(rng());
    for (auto& v : b) v = uint8_t(rng());
    scalar.frames = simd.frames = {{0, a}, {1, b}};
    for (double t : {0.01, 0.3, 0.5, 0.99})
      for (int mode : {0, 1}) EXPECT_EQ(scalar.at(t, mode), simd.at(t, mode)) << w << " " << t << " " << mode;
  }
  // Block costs, with and without the early stop.
  Bytes a(64 * 16 * 2), b(a.size());
  for (auto& v : a) v = uint8_t(rng());
  for (auto& v : b) v = uint8_t(rng());
  for (uint32_t best : {0xFFFFFFFFu, 100000u, 0u})
    for (int rows : {8, 16})
      EXPECT_EQ(SlowMotion::BlockCost(a.data(), b.data(), 128, 16, rows, best, false),
                SlowMotion::BlockCost(a.data(), b.data(), 128, 16, rows, best, true));
  // By hand: every byte differs by 3, so a block costs 9 per byte.
  Bytes c(64 * 16, 10), d(64 * 16, 13);
  EXPECT_EQ(SlowMotion::BlockCost(c.data(), d.data(), 64, 16, 16, 0xFFFFFFFFu, true), 9u * 64 * 16);
  // Stopped after the first row against a best of 100: 576 * 16 / 1.
  EXPECT_EQ(SlowMotion::BlockCost(c.data(), d.data(), 64, 16, 16, 100, false), 576u * 16);
}
