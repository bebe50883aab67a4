// The plasma grid as Plasma and Frame build it, and the two effects over it.
#include "plasma.h"
#include "testmodule.h"

namespace {

const char* const kPlasma = "Plasma (KL plug-in SDK effect)";
const char* const kFrame = "Frame (KL plug-in SDK effect)";

const PlasmaGrid* RecordOf(const TestClip& c) { return reinterpret_cast<const PlasmaGrid*>(c.clip.user->value.load()); }

std::vector<uint16_t> PlasmaGridOf(int32_t seed, int w, int h)
{
  std::vector<uint16_t> g(size_t(w) * h);
  KLRandState r;
  PlasmaGrid_Seed(g.data(), seed, w, h, r);
  PlasmaGrid_Subdivide(g.data(), seed, 250, 0, 0, w - 1, h - 1, w, h, r);
  return g;
}

TEST(PlasmaGridSteps, ThreeByThreeWorkedByHand)
{
  KLRandState r;
  r.seed(42);
  auto height = [&] { return int(r.next() * 2.000030518509476); };
  // Corners in the order (0,0), (2,0), (0,2), (2,2).
  const int c00 = height(), c20 = height(), c02 = height(), c22 = height();
  // d = trunc((2 * 0.5 / 3 + 2 * 0.5 / 3) * 250) = 166, e = 90.
  auto mid = [&](int a, int b) { return (((a + b) * 90) / 2 + 166 * height()) >> 8 & 0xFFFF; };
  const int left = mid(c00, c02), right = mid(c20, c22), bottom = mid(c00, c20), top = mid(c02, c22);
  r.next(); // drawn and dropped before the centre
  const int centre = (left + right + bottom + top) / 4;
  const std::vector<uint16_t> want = {uint16_t(c00),  uint16_t(bottom), uint16_t(c20),
                                      uint16_t(left), uint16_t(centre), uint16_t(right),
                                      uint16_t(c02),  uint16_t(top),    uint16_t(c22)};
  EXPECT_EQ(PlasmaGridOf(42, 3, 3), want);

  // Two by two: the four corners of the seeding and nothing else.
  r.seed(42);
  const int a = height(), b = height(), c = height(), d = height();
  EXPECT_EQ(PlasmaGridOf(42, 2, 2), (std::vector<uint16_t>{uint16_t(a), uint16_t(b), uint16_t(c), uint16_t(d)}));
}

TEST(PlasmaGridSteps, FramesMoundIsMirroredThenSmoothedInside)
{
  const int w = 41, h = 30;
  std::vector<uint16_t> g(size_t(w) * h);
  KLRandState r;
  kve::PlasmaGrid_SeedFrame(g.data(), 1995, w, h, r);
  EXPECT_EQ(g[size_t(h >> 1) * w + (w >> 1)], 65535);
  EXPECT_EQ(std::count(g.begin(), g.end(), 0), long(g.size()) - 1);
  PlasmaGrid_Subdivide(g.data(), 1995, 150, 0, 0, w >> 1, h >> 1, w, h, r);
  kve::PlasmaGrid_Mirror(g.data(), w, h);
  auto at = [&](const std::vector<uint16_t>& v, int x, int y) { return v[size_t(y) * w + x]; };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (x > (w >> 1)) {
        EXPECT_EQ(at(g, x, y), at(g, w - 1 - x, y)) << x << "," << y;
      }
      if (y > (h >> 1)) {
        EXPECT_EQ(at(g, x, y), at(g, x, h - 1 - y)) << x << "," << y;
      }
    }

  // One pass: the 11 x 11 mean without the centre inside, the border kept.
  const std::vector<uint16_t> before = g;
  kve::PlasmaGrid_Smooth(g.data(), w, h, 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool inside = x >= 5 && x < w - 5 && y >= 5 && y < h - 5;
      int want = at(before, x, y);
      if (inside) {
        int sum = -want;
        for (int dy = -5; dy <= 5; ++dy)
          for (int dx = -5; dx <= 5; ++dx) sum += at(before, x + dx, y + dy);
        want = sum / 120;
      }
      ASSERT_EQ(at(g, x, y), want) << x << "," << y;
    }

  // The whole build is these steps with five passes.
  kve::PlasmaGrid_Smooth(g.data(), w, h, 4);
  uint16_t* built = kve::FrameGrid_Build(1995, w, h, r);
  ASSERT_TRUE(built);
  EXPECT_EQ(std::vector<uint16_t>(built, built + g.size()), g);
  {
    std::lock_guard<std::mutex> hold(klplasma::Lock());
    klplasma::Release(built);
  }
}

TEST(Plasma, TheWheelTurnsOnceEveryThreeOverVelocity)
{
  const int w = 48, h = 36;
  TestClip p = TestClip(kPlasma).num("VelocitySettings", 6);
  const std::vector<uint32_t> none;
  const auto a = p.out(none, w, h, 0.125);
  EXPECT_EQ(p.out(none, w, h, 0.625), a);
  EXPECT_NE(p.out(none, w, h, 0.375), a);

  // Every pixel carries the opacity as alpha.
  const auto half = p.num("Opacity", 0.5).out(none, w, h, 0.3);
  for (uint32_t px : half) ASSERT_EQ(Ch(px, 3), 127);
  const auto clear = p.num("Opacity", 0).out(none, w, h, 0.3);
  for (size_t i = 0; i < clear.size(); ++i) ASSERT_EQ(clear[i], half[i] & 0x00FFFFFFu);
}

TEST(Plasma, EqualValuesReuseTheGrid)
{
  TestClip p(kPlasma);
  const std::vector<uint32_t> none;
  EXPECT_EQ(RecordOf(p), nullptr) << "nothing before the first render";
  const auto first = p.out(none, 40, 30, 0.2);
  const PlasmaGrid* record = RecordOf(p);
  ASSERT_TRUE(record);
  const uint16_t* grid = record->grid;
  EXPECT_EQ(p.out(none, 40, 30, 0.2), first);
  EXPECT_EQ(record->grid, grid);
  EXPECT_EQ(record->seed, 2022);
  EXPECT_EQ(std::vector<uint16_t>(grid, grid + 40 * 30), PlasmaGridOf(2022, 40, 30));

  p.lng("Variations of transition", 5);
  EXPECT_NE(p.out(none, 40, 30, 0.2), first);
  EXPECT_EQ(record->seed, 5);
  p.out(none, 20, 10, 0.2);
  EXPECT_EQ(record->width, 20);
  EXPECT_EQ(RecordOf(p), record) << "the record stays, its grid changes";
  EXPECT_EQ(p.clip.user->sets, 1);
}

TEST(Frame, AppearanceSetsTheHeightBelowWhichTheFrameShows)
{
  const int w = 64, h = 48;
  // Input alpha 0 tells the input from the frame, whose alpha is 255.
  std::vector<uint32_t> in = Noise(w, h, 4);
  for (uint32_t& p : in) p &= 0x00FFFFFFu;
  TestClip f(kFrame);
  EXPECT_EQ(f.num("Appearance", 0).out(in, w, h), in);

  const auto full = f.num("Appearance", 1).out(in, w, h);
  const PlasmaGrid* record = RecordOf(f);
  ASSERT_TRUE(record && record->grid);
  EXPECT_EQ(record->roughness, 150);
  EXPECT_EQ(record->seed, 1995);
  // (Smoothing leaves no cell at the peak height here: all is frame.)
  for (size_t i = 0; i < full.size(); ++i) ASSERT_EQ(full[i] == in[i], record->grid[i] == 65535) << i;
  // Too small to smooth, the peak keeps its height and shows the input.
  const auto tiny = f.out(in, 10, 10);
  ASSERT_EQ(record->width, 10);
  int shown = 0;
  for (size_t i = 0; i < tiny.size(); ++i) {
    ASSERT_EQ(tiny[i] == in[i], record->grid[i] == 65535) << i;
    shown += tiny[i] == in[i];
  }
  EXPECT_GE(shown, 1);

  // The default keys: no frame at either end, growing in, then withdrawing.
  TestClip d(kFrame);
  auto framed = [&](double t) {
    const auto out = d.out(in, w, h, t);
    int n = 0;
    for (size_t i = 0; i < out.size(); ++i) n += out[i] != in[i];
    return n;
  };
  const int n0 = framed(0), n1 = framed(0.15), n2 = framed(0.5), n3 = framed(0.85), n4 = framed(1.0);
  EXPECT_EQ(n0, 0);
  EXPECT_GT(n1, 0);
  EXPECT_GT(n2, n1);
  EXPECT_LT(n3, n2);
  EXPECT_GT(n3, 0);
  EXPECT_EQ(n4, 0);
  // The border is framed first.
  EXPECT_NE(d.out(in, w, h, 0.5)[0], in[0]);
}

} // namespace
