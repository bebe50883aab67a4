// LightningBolt's flash and cached bolts, Rustle and Wind's displacements.
#include "testmodule.h"

#include <atomic>
#include <thread>

#if __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

const char* const kBolt = "It looks like lightning";
const char* const kRustle = "Rustle (KL plug-in SDK effect)";
const char* const kWind = "Wind (KL plug-in SDK effect)";

// The flash alone: every channel a fifth of the way to white at Appearance 0.5.
std::vector<uint32_t> Flashed(const std::vector<uint32_t>& in)
{
  std::vector<uint32_t> out = in;
  for (uint32_t& p : out) {
    uint32_t q = 0;
    for (int c = 0; c < 4; ++c) q |= uint32_t(int(Ch(p, c) + 0.2 * (255 - Ch(p, c)))) << (8 * c);
    p = q;
  }
  return out;
}

// Counts the masks drawn: each is one zeroed allocation of the module.
std::atomic<int> gMasks{0};
void* Counting(size_t count, size_t size)
{
  ++gMasks;
  return std::calloc(count, size);
}
void* Scarce(size_t, size_t) { return nullptr; }

struct Allocator {
  explicit Allocator(void* (*fn)(size_t, size_t)) { kve::WorkCalloc = fn; }
  ~Allocator() { kve::WorkCalloc = std::calloc; }
};

TEST(LightningBolt, AppearanceDecidesFlashAndBolt)
{
  const int w = 64, h = 48;
  const auto in = Noise(w, h, 3);
  TestClip bolt(kBolt);
  for (double a : {0.0, 1.0}) EXPECT_EQ(bolt.num("Appearance", a).out(in, w, h), in) << a;

  // Too few rows for a bolt: the flash alone.
  const auto low = Noise(w, 9, 4);
  EXPECT_EQ(TestClip(kBolt).num("Appearance", 0.5).out(low, w, 9), Flashed(low));

  // On black the core of the bolt turns white only at full strength.
  const auto black = Uniform(w, h, Px(0, 0, 0, 255));
  auto whites = [&](double a) {
    const auto out = bolt.num("Appearance", a).out(black, w, h);
    return std::count(out.begin(), out.end(), Px(255, 255, 255, 255));
  };
  EXPECT_GT(whites(0.5), 0);
  EXPECT_EQ(whites(0.25), 0);
  EXPECT_EQ(whites(0.75), 0);
  // Away from the bolts the picture shows the flash: the bottom row lies
  // below their first halves' reach of h / 4 plus the brush.
  const auto out = bolt.num("Appearance", 0.5).out(black, w, h);
  const uint32_t flash = Px(51, 51, 51, 255);
  EXPECT_EQ(std::count(out.begin(), out.begin() + w, flash), w);
}

TEST(LightningBolt, TheMaskIsDrawnOnceForEachVariationAndSize)
{
  const Allocator counting(Counting);
  TestClip bolt = TestClip(kBolt).num("Appearance", 0.5);
  const auto big = Noise(64, 48, 1), small = Noise(40, 30, 2);
  gMasks = 0;
  const auto first = bolt.out(big, 64, 48);
  EXPECT_EQ(gMasks, 1);
  EXPECT_EQ(bolt.out(big, 64, 48), first) << "the same bolts again";
  EXPECT_EQ(gMasks, 1);
  bolt.lng("Variations of lightning", 7);
  const auto other = bolt.out(big, 64, 48);
  EXPECT_EQ(gMasks, 2);
  EXPECT_NE(other, first);
  bolt.out(small, 40, 30);
  EXPECT_EQ(gMasks, 3);
  bolt.lng("Variations of lightning", 2002);
  EXPECT_EQ(bolt.out(big, 64, 48), first);
  EXPECT_EQ(gMasks, 4);
  EXPECT_EQ(bolt.clip.user->sets, 1) << "one record for the clip";

  // A variation outside 1 .. 5000 from a project draws the nearest.
  bolt.lng("Variations of lightning", 9999);
  const auto most = bolt.out(big, 64, 48);
  EXPECT_EQ(bolt.lng("Variations of lightning", 5000).out(big, 64, 48), most);
}

TEST(LightningBolt, WithoutAMaskOnlyTheFlashShows)
{
  const int w = 64, h = 48;
  const auto in = Noise(w, h, 5);
  TestClip bolt = TestClip(kBolt).num("Appearance", 0.5);
  {
    const Allocator none(Scarce);
    const fake::RenderResult r = bolt.render(in, w, h, 0.5);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.out, Flashed(in));
  }
  // The next render with memory draws the bolts after all.
  EXPECT_NE(bolt.out(in, w, h), Flashed(in));
}

TEST(LightningBolt, OneClipAtTwoSizesOnSeveralThreads)
{
  const auto big = Noise(64, 48, 6), small = Noise(48, 36, 7);
  const TestClip bolt = TestClip(kBolt).num("Appearance", 0.5);
  std::vector<uint32_t> wantBig, wantSmall;
  {
    const TestClip alone = TestClip(kBolt).num("Appearance", 0.5);
    wantBig = alone.out(big, 64, 48);
    wantSmall = alone.out(small, 48, 36);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&, k] {
      for (int i = 0; i < 6; ++i) {
        const bool isBig = (i + k) % 2 == 0;
        const fake::RenderResult r =
            isBig ? bolt.render(big, 64, 48, 0.5) : bolt.render(small, 48, 36, 0.5);
        if (r.result != 1 || r.out != (isBig ? wantBig : wantSmall)) ++wrong;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

// Two first renders of one clip can both make its record, and the host keeps
// the one stored last. The other stays listed, for a render may still be
// using it; a later render that draws a new mask into the kept record must
// not cut the list behind it.
TEST(LightningBolt, ARecordTheHostDidNotKeepStaysListed)
{
  const auto in = Noise(32, 24, 3);
  TestClip bolt = TestClip(kBolt).num("Appearance", 0.5);
  const auto want = bolt.out(in, 32, 24);
  // (Kept inverted, so that the leak check does not take it for a pointer.)
  const intptr_t first = ~bolt.clip.user->value.load();
  ASSERT_NE(first, ~intptr_t(0));
  // As a render that lost the race to store its record leaves the clip.
  bolt.clip.user->value = 0;
  EXPECT_EQ(bolt.out(in, 32, 24), want);
  EXPECT_NE(bolt.clip.user->value.load(), ~first);
#if __has_include(<sanitizer/lsan_interface.h>) && defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the first record is still listed";
#endif
}

TEST(RustleAndWind, NoReachLeavesThePicture)
{
  const int w = 33, h = 21;
  const auto in = Noise(w, h, 9);
  EXPECT_EQ(TestClip(kRustle).num("Intensity", 0).out(in, w, h), in);
  EXPECT_EQ(TestClip(kWind).num("Intensity", 0).out(in, w, h), in);
  EXPECT_EQ(TestClip(kWind).num("Intensity", 0.015).out(in, w, h), in) << "runs of one pixel";
}

TEST(RustleAndWind, PixelsComeFromTheirReach)
{
  const int w = 40, h = 30, d = 3;
  std::vector<uint32_t> in(size_t(w) * h);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint32_t(i);
  const auto rustled = TestClip(kRustle).num("Intensity", 0.03).out(in, w, h);
  int moved = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint32_t from = rustled[size_t(y) * w + x];
      const int sx = int(from % w), sy = int(from / w);
      bool ok = false;
      for (int a = -1; a <= 1; ++a)
        for (int b = -1; b <= 1; ++b)
          ok = ok || (sx == std::clamp(x + a * d, 0, w - 1) && sy == std::clamp(y + b * d, 0, h - 1));
      EXPECT_TRUE(ok) << x << "," << y << " from " << sx << "," << sy;
      moved += from != in[size_t(y) * w + x];
    }
  EXPECT_GT(moved, w * h / 2);

  const auto blown = TestClip(kWind).num("Intensity", 0.04).out(in, w, h); // d = 4
  int longest = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w;) {
      const uint32_t p = blown[size_t(y) * w + x];
      ASSERT_EQ(p, in[size_t(y) * w + x]) << "a run starts with its own pixel";
      int n = 1;
      while (x + n < w && blown[size_t(y) * w + x + n] == p) ++n;
      if (x + n < w) {
        EXPECT_EQ(n % 2, 0) << x << "," << y;
      }
      EXPECT_LE(n, 8);
      longest = std::max(longest, n);
      x += n;
    }
  EXPECT_EQ(longest, 8);
}

TEST(RustleAndWind, OneBufferAsInputAndOutput)
{
  const int w = 30, h = 20;
  const auto in = Noise(w, h, 11);
  for (const char* sign : {kRustle, kWind}) {
    SCOPED_TRACE(sign);
    const TestClip c = TestClip(sign).num("Intensity", 0.05);
    kve::Srand(77);
    const auto apart = c.out(in, w, h);
    kve::Srand(77);
    auto frame = in;
    EXPECT_EQ(fake::renderInPlace(Module(), c.e, c.clip, frame, w, h, 0.5), 1);
    EXPECT_EQ(frame, apart);
  }
}

} // namespace
