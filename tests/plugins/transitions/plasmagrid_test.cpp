// The plasma height field and Smouldering Paper, which burns along it: the
// same heights for the same seed, roughness and size on any thread, corners
// interpolated without roughness, no height wrapped, the record rebuilt for a
// new frame size, and one clip rendered on two threads while its roughness
// changes every frame.
#include "klplasmagrid.h"
#include "testmodule.h"
#include "trcommon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

const char* const kPaper = "It looks like smouldering paper";

std::vector<uint16_t> Heights(int32_t seed, int32_t roughness, int w, int h)
{
  std::vector<uint16_t> grid(size_t(w) * h);
  PlasmaGrid_Seed(grid.data(), seed, w, h, kvt::RandState());
  PlasmaGrid_Subdivide(grid.data(), seed, roughness, 0, 0, w - 1, h - 1, w, h, kvt::RandState());
  return grid;
}

const PlasmaGrid* RecordOf(const fake::Clip& clip)
{
  return reinterpret_cast<const PlasmaGrid*>(clip.user->value.load());
}

TEST(PlasmaGrid, ANewRecordHasItsDefaults)
{
  PlasmaGrid* r = nullptr;
  PlasmaGrid_New(&r);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->grid, nullptr);
  EXPECT_EQ(r->roughness, 128);
  EXPECT_EQ(r->seed, 2002);
  EXPECT_EQ(r->width, 0);
  EXPECT_EQ(r->height, 0);
  ASSERT_TRUE(PlasmaGrid_Rebuild(&r, 7, 100, 33, 17, kvt::RandState()));
  EXPECT_EQ(std::vector<uint16_t>(r->grid, r->grid + 33 * 17), Heights(7, 100, 33, 17));
  EXPECT_EQ(r->roughness, 100);
  EXPECT_EQ(r->seed, 7);
  EXPECT_EQ(r->width, 33);
  EXPECT_EQ(r->height, 17);
  KLHostServices services{};
  KLInstance inst;
  fake::prepare(inst, &services, KL_CALL_CLIP_DELETE);
  PlasmaGrid_DeleteUserData(&inst, r); // the leak checker watches
}

TEST(PlasmaGrid, SameSeedRoughnessAndSizeGiveTheSameHeightsOnAnyThread)
{
  const std::vector<uint16_t> want = Heights(2002, 128, 97, 61);
  EXPECT_EQ(Heights(2002, 128, 97, 61), want);
  EXPECT_NE(Heights(2003, 128, 97, 61), want);
  EXPECT_NE(Heights(2002, 127, 97, 61), want);

  // Other threads draw from their own generators meanwhile, some by
  // rendering the transitions that draw unseeded.
  std::atomic<bool> stop{false};
  std::vector<std::thread> noise;
  for (int t = 0; t < 3; ++t)
    noise.emplace_back([&] {
      const fake::Effect& e = Transition("Shredder (TR plug-in SDK effect)");
      const fake::Clip clip = MakeClip(e);
      const Frames frames(32, 24);
      while (!stop) {
        for (int i = 0; i < 100; ++i) kvt::Rand();
        fake::RenderJob job{&e, &clip, 32, 24, 0.4, 32, frames.a.data(), frames.b.data()};
        fake::render(Module(), job);
      }
    });
  std::vector<std::vector<uint16_t>> got(4);
  std::vector<std::thread> builders;
  for (int t = 0; t < 4; ++t)
    builders.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) got[size_t(t)] = Heights(2002, 128, 97, 61);
    });
  for (std::thread& b : builders) b.join();
  stop = true;
  for (std::thread& n : noise) n.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

TEST(PlasmaGrid, RoughnessZeroInterpolatesTheCorners)
{
  // 3 x 3: the edge midpoints are the means of their ends, the centre the
  // mean of the four midpoints.
  const std::vector<uint16_t> g = Heights(5, 0, 3, 3);
  auto h = [&](int x, int y) { return int(g[size_t(y) * 3 + x]); };
  EXPECT_EQ(h(0, 1), (h(0, 0) + h(0, 2)) / 2);
  EXPECT_EQ(h(2, 1), (h(2, 0) + h(2, 2)) / 2);
  EXPECT_EQ(h(1, 0), (h(0, 0) + h(2, 0)) / 2);
  EXPECT_EQ(h(1, 2), (h(0, 2) + h(2, 2)) / 2);
  EXPECT_EQ(h(1, 1), (h(0, 1) + h(2, 1) + h(1, 0) + h(1, 2)) / 4);

  // Larger: every height lies between the lowest and highest corner, and
  // the bottom edge runs straight between its corners.
  for (int32_t seed : {1, 2002, 4999}) {
    const int w = 65, hh = 33;
    const std::vector<uint16_t> big = Heights(seed, 0, w, hh);
    const uint16_t corners[4] = {big[0], big[w - 1], big[size_t(hh - 1) * w], big[size_t(hh) * w - 1]};
    const auto [lo, hi] = std::minmax_element(corners, corners + 4);
    for (uint16_t v : big) ASSERT_TRUE(v >= *lo && v <= *hi) << v;
    for (int x = 0; x < w; ++x) {
      const double line = big[0] + (double(big[w - 1]) - big[0]) * x / (w - 1);
      EXPECT_NEAR(big[size_t(x)], line, 8) << x;
    }
  }
}

TEST(PlasmaGrid, NoHeightWrapsAtFullRoughness)
{
  // Heights that left 0 .. 65535 would come back through the other end,
  // beside neighbours near the end they left.
  for (int32_t seed : {1, 77, 2002, 5000}) {
    const int w = 200, h = 150;
    const std::vector<uint16_t> g = Heights(seed, 255, w, h);
    int jumps = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x + 1 < w; ++x) jumps += std::abs(int(g[size_t(y) * w + x]) - g[size_t(y) * w + x + 1]) > 49152;
    EXPECT_EQ(jumps, 0) << seed;
    const auto [lo, hi] = std::minmax_element(g.begin(), g.end());
    EXPECT_LT(*hi - *lo, 65536);
    EXPECT_GT(*hi - *lo, 8192) << "a relief to look at";
  }
}

TEST(SmoulderingPaper, BurnsAlongTheHeightsWithAGlowingBand)
{
  const fake::Effect& e = Transition(kPaper);
  fake::Clip clip = MakeClip(e);
  clip.setColor(e.id("Color1"), 50, 100, 200);
  const int w = 64, h = 48;
  const Frames frames(w, h);
  for (double p : {0.0, 0.3, 0.5, 1.0}) {
    SCOPED_TRACE(::testing::Message() << "p " << p);
    const fake::RenderResult r = Render(e, clip, frames, p);
    ASSERT_EQ(r.result, 1);
    const PlasmaGrid* record = RecordOf(clip);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->width, w);
    ASSERT_EQ(record->seed, 2002);
    EXPECT_EQ(std::vector<uint16_t>(record->grid, record->grid + w * h), Heights(2002, 128, w, h));
    const int level = int(p * 65535);
    int glow = 0;
    for (size_t i = 0; i < r.out.size(); ++i) {
      const int height = record->grid[i];
      if (height > level + 1000) {
        ASSERT_EQ(r.out[i], frames.a[i]);
      } else if (height < level - 1000) {
        ASSERT_EQ(r.out[i], frames.b[i]);
      } else {
        // From Color2 (black) at the burnt side to Color1 at the paper's.
        const float t = float(height - level + 1000) * 0.0005f;
        const uint32_t want = 0xFF000000u | uint32_t(int(200 * t)) << 16 |
                              uint32_t(int(100 * t)) << 8 | uint32_t(int(50 * t));
        ASSERT_EQ(r.out[i], want) << "height " << height;
        ++glow;
      }
    }
    if (p == 0.5) {
      EXPECT_GT(glow, 0);
    }
  }
}

TEST(SmoulderingPaper, ANewFrameSizeOrVariationRebuildsTheGrid)
{
  const fake::Effect& e = Transition(kPaper);
  fake::Clip clip = MakeClip(e);
  const Frames big(64, 48), small(32, 24);
  Render(e, clip, big, 0.4);
  const fake::RenderResult r = Render(e, clip, small, 0.4);
  EXPECT_EQ(RecordOf(clip)->width, 32);
  EXPECT_EQ(RecordOf(clip)->height, 24);
  EXPECT_EQ(r.out, Render(e, MakeClip(e), small, 0.4).out);
  Set(clip, e, "Variations of Transition", 9);
  EXPECT_NE(Render(e, clip, small, 0.4).out, r.out);
  EXPECT_EQ(RecordOf(clip)->seed, 9);
}

// Preview and export render one clip at once while the roughness changes
// every frame, so nearly every render rebuilds the grid; each frame still
// equals the one a clip of its own gives. (Also run under ThreadSanitizer.)
TEST(SmoulderingPaper, TwoThreadsRenderOneClipWhileItsRoughnessChanges)
{
  const fake::Effect& e = Transition(kPaper);
  auto animated = [&] {
    fake::Clip clip = MakeClip(e);
    const int32_t id = e.id("RandomSettings");
    clip.floats.erase(id);
    clip.setFloat(id, 0.0, 0.0);
    clip.setFloat(id, 1.0, 255.0);
    return clip;
  };
  const int frames = 60;
  const Frames pictures(48, 36);
  std::vector<std::vector<uint32_t>> want(frames);
  for (int i = 0; i < frames; ++i) want[size_t(i)] = Render(e, animated(), pictures, double(i) / frames).out;

  // The clip's record exists from its first render on.
  const fake::Clip shared = animated();
  Render(e, shared, pictures, 0.5);
  std::vector<std::vector<std::vector<uint32_t>>> got(2, std::vector<std::vector<uint32_t>>(frames));
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < frames; ++k) {
        const int i = t == 0 ? k : frames - 1 - k;
        got[size_t(t)][size_t(i)] = Render(e, shared, pictures, double(i) / frames).out;
      }
    });
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 2; ++t)
    for (int i = 0; i < frames; ++i)
      EXPECT_EQ(got[size_t(t)][size_t(i)], want[size_t(i)]) << "thread " << t << " frame " << i;
}

} // namespace
