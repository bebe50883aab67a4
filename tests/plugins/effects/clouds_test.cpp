// Clouds Generator through the fake host: the transform against a direct
// Fourier sum, a 2 x 2 grid worked out from the generator's draws, the
// parameters that must not change the picture, and odd frame sizes.
#include "fakehost.h"

#include "core/klpicture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <thread>

namespace {

enum { kColorA, kOpacityA, kColorB, kOpacityB, kMeshSize, kSeed, kDimension, kPower, kPeriods };

// The values a new clip gets, with a mesh size of the test's choice.
void defaults(FakeHost& h, int mesh = 6)
{
  h.colors[kColorA] = {220, 0, 0};
  h.colors[kColorB] = {255, 255, 255};
  h.setFloat(kOpacityA, 0.0);
  h.setFloat(kOpacityB, 1.0);
  h.setFloat(kDimension, 0.8);
  h.setFloat(kPower, 0.4);
  h.setFloat(kPeriods, 1.0);
  h.longs[kMeshSize] = mesh;
  h.longs[kSeed] = 12345;
}

std::vector<uint8_t> bytes(const KLPicture* p)
{
  return {p->Pixels32, p->Pixels32 + size_t(p->Width) * p->Height * 4};
}

Result render(FakeHost& h, int w, int hgt, double t = 0.5)
{
  h.inst.Width = w;
  h.inst.Height = hgt;
  h.inst.ClipTime = t;
  return Result(Clouds_RenderVideo(&h.inst));
}

} // namespace

TEST(Clouds, TransformMatchesTheDirectSum)
{
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> value(-1, 1);
  for (int n : {2, 4, 8, 16}) {
    SCOPED_TRACE(n);
    std::vector<float> data(size_t(2 * n * n));
    for (float& v : data) v = value(gen);
    const std::vector<float> in = data;
    CloudsTransform(data.data(), n);
    double worst = 0;
    for (int u = 0; u < n; ++u)
      for (int v = 0; v < n; ++v) {
        std::complex<double> sum = 0;
        for (int p = 0; p < n; ++p)
          for (int q = 0; q < n; ++q) {
            const size_t i = 2 * (size_t(p) * n + q);
            sum += std::complex<double>(in[i], in[i + 1]) * std::polar(1.0, -2 * M_PI * (u * p + v * q) / n);
          }
        const size_t o = 2 * (size_t(u) * n + v);
        worst = std::max({worst, std::fabs(sum.real() - data[o]), std::fabs(sum.imag() - data[o + 1])});
      }
    EXPECT_LT(worst, 1e-4 * n);
  }
}

TEST(Clouds, TwoByTwoGridFromTheGeneratorsDraws)
{
  // Mesh size 1: a 2 x 2 grid. Its spectrum, drawn in the generator's order
  // (phase, then four draws for the amplitude; none at (0, 0)), is real once
  // the Nyquist terms lose their imaginary parts, so the transform is the
  // sums with signs (-1)^(up + vq). A 2 x 2 frame shows the grid itself.
  for (double power : {0.5, 0.4}) {
    SCOPED_TRACE(power);
    const double dimension = 0.6, periods = 2.0, t = 0.25;
    KLSrand(777);
    const double h = 3.0 - 2.9999 * dimension, shift = periods * t;
    const auto draw = [] { return (KLRand() & 32767) / 32767.0; };
    const auto gauss = [] {
      int sum = 0;
      for (int i = 0; i < 4; ++i) sum += KLRand() & 32767;
      return sum * 2 * std::sqrt(12.0) / (4 * 32767);
    };
    double x[2][2] = {};
    for (int i = 0; i <= 1; ++i)
      for (int j = 0; j <= 1; ++j) {
        const double phase = (draw() + shift) * 2 * M_PI;
        const double a = i || j ? std::pow(double(i * i + j * j), (h + 1) * -0.5) * gauss() : 0;
        x[i][j] = float(a * std::cos(phase));
      }
    double v[2][2], lo = 1e50, hi = -1e50;
    for (int p = 0; p < 2; ++p)
      for (int q = 0; q < 2; ++q) {
        double s = 0;
        for (int u = 0; u < 2; ++u)
          for (int w = 0; w < 2; ++w) s += x[u][w] * ((u * p + w * q) % 2 ? -1 : 1);
        if (power != 0.5 && s > 0) s = std::pow(s, 2 * power);
        v[p][q] = s;
        lo = std::min(lo, s);
        hi = std::max(hi, s);
      }

    FakeHost fh;
    fh.colors[kColorA] = {0, 0, 0};
    fh.colors[kColorB] = {255, 255, 255};
    fh.setFloat(kOpacityA, 1.0);
    fh.setFloat(kOpacityB, 1.0);
    fh.setFloat(kDimension, dimension);
    fh.setFloat(kPower, power);
    fh.setFloat(kPeriods, periods);
    fh.longs[kMeshSize] = 1;
    fh.longs[kSeed] = 777;
    Result out = render(fh, 2, 2, t);
    ASSERT_TRUE(out);
    for (int row = 0; row < 2; ++row)
      for (int col = 0; col < 2; ++col) {
        const double n = (v[row][col] - (hi + lo) / 2) / ((hi - lo) / 2);
        const int g = int((n + 1) * 255 * 0.5);
        const int want = (255 * int(g * 16.062745098039215)) >> 12;
        EXPECT_NEAR(px(out.get(), col, row)[1], want, 1) << col << "," << row;
        EXPECT_EQ(px(out.get(), col, row)[3], 255);
      }
    // Normalised, the grid reaches both colours.
    std::vector<int> greens;
    for (int i = 0; i < 4; ++i) greens.push_back(out->Pixels32[i * 4 + 1]);
    EXPECT_EQ(*std::min_element(greens.begin(), greens.end()), 0);
    EXPECT_EQ(*std::max_element(greens.begin(), greens.end()), 255);

    // The grid spans a larger frame corner to corner and fills all of it.
    const std::vector<uint8_t> corners = bytes(out.get());
    Result wide = render(fh, 17, 9, t);
    ASSERT_TRUE(wide);
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 17; ++x) ASSERT_EQ(px(wide.get(), x, y)[3], 255) << x << "," << y;
    EXPECT_EQ(0, std::memcmp(px(wide.get(), 0, 0), corners.data(), 4));
    EXPECT_EQ(0, std::memcmp(px(wide.get(), 16, 0), corners.data() + 4, 4));
    EXPECT_EQ(0, std::memcmp(px(wide.get(), 0, 8), corners.data() + 8, 4));
    EXPECT_EQ(0, std::memcmp(px(wide.get(), 16, 8), corners.data() + 12, 4));
  }
}

TEST(Clouds, DefaultsRunFromTransparentBlueToOpaqueWhite)
{
  FakeHost h;
  defaults(h);
  Result out = render(h, 64, 64);
  ASSERT_TRUE(out);
  int darkest = 0, brightest = 0;
  for (int i = 0; i < 64 * 64; ++i) {
    const uint8_t* p = out->Pixels32 + i * 4;
    // Every pixel lies between the two colours: green, red and alpha move
    // together from 0 up, blue from 220 up.
    ASSERT_EQ(p[1], p[2]);
    ASSERT_EQ(p[1], p[3]);
    ASSERT_GE(p[0], 220);
    if (p[3] < out->Pixels32[darkest * 4 + 3]) darkest = i;
    if (p[3] > out->Pixels32[brightest * 4 + 3]) brightest = i;
  }
  const uint8_t* d = out->Pixels32 + darkest * 4;
  const uint8_t* b = out->Pixels32 + brightest * 4;
  EXPECT_LE(d[3], 1);
  EXPECT_LE(d[0], 221);
  EXPECT_GE(b[3], 254);
  EXPECT_GE(b[0], 254);
  EXPECT_TRUE(h.faults.empty());
}

TEST(Clouds, SettingsThatKeepThePicture)
{
  // Periods 0: no drift, the same clouds all along the clip.
  FakeHost h;
  defaults(h, 4);
  h.setFloat(kPeriods, 0.0);
  Result early = render(h, 20, 12, 0.1), late = render(h, 20, 12, 0.9);
  ASSERT_TRUE(early && late);
  EXPECT_EQ(bytes(early.get()), bytes(late.get()));
  h.setFloat(kPeriods, 1.0);
  Result moving = render(h, 20, 12, 0.9);
  EXPECT_NE(bytes(moving.get()), bytes(late.get()));

  // The same frame twice; mesh sizes outside 1..9 render as their limits.
  Result again = render(h, 20, 12, 0.9);
  EXPECT_EQ(bytes(again.get()), bytes(moving.get()));
  const struct {
    int given, limit;
  } meshes[] = {{0, 1}, {-7, 1}, {10, 9}, {1 << 30, 9}};
  for (const auto& m : meshes) {
    SCOPED_TRACE(m.given);
    h.longs[kMeshSize] = m.limit;
    Result want = render(h, 9, 7);
    h.longs[kMeshSize] = m.given;
    Result got = render(h, 9, 7);
    ASSERT_TRUE(got);
    EXPECT_EQ(bytes(got.get()), bytes(want.get()));
  }
}

TEST(Clouds, FramesOnePixelAcross)
{
  // A frame one pixel wide takes the grid's first column, which a frame two
  // pixels wide shows in its first column; likewise for rows.
  FakeHost h;
  defaults(h, 3);
  const struct {
    int w, h, refW, refH;
  } cases[] = {{1, 9, 2, 9}, {9, 1, 9, 2}, {1, 1, 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    Result ref = render(h, c.refW, c.refH);
    Result got = render(h, c.w, c.h);
    ASSERT_TRUE(got && ref);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) EXPECT_EQ(0, std::memcmp(px(got.get(), x, y), px(ref.get(), x, y), 4));
  }
  EXPECT_TRUE(h.faults.empty());
}

TEST(Clouds, CancelledOrShortOfMemory)
{
  FakeHost h;
  defaults(h, 2);
  h.abortAfter = 2;
  EXPECT_FALSE(render(h, 8, 8));
  EXPECT_TRUE(h.alive.empty());
  EXPECT_FALSE(h.error);

  FakeHost m;
  defaults(m, 2);
  m.picNewBudget = 0;
  EXPECT_FALSE(render(m, 8, 8));
  EXPECT_EQ(m.error, "Memory allocation error");
}

namespace {

// Parameters any thread may read: the renders below run at once.
double sharedFloat(KLInstance*, int fn, int, double)
{
  const double v[] = {0, 0.0, 0, 1.0, 0, 0, 0.8, 0.4, 1.0};
  return fn >= 0 && fn < 9 ? v[fn] : 0;
}
int32_t sharedLong(KLInstance*, int fn, int) { return fn == kMeshSize ? 5 : fn == kSeed ? 4242 : 0; }
int sharedColor(KLInstance*, int fn, int, uint8_t* c, double)
{
  const uint8_t v = fn == kColorA ? 30 : 240;
  c[0] = c[1] = c[2] = v;
  return 1;
}
KLPicture* sharedPicNew(int w, int h) { return KLPicCreate(w, h, 32); }
int notAborted(KLInstance*) { return 0; }

} // namespace

TEST(Clouds, SameFrameOnEveryThread)
{
  KLHostServices services{};
  services.KLParamGetFloat = sharedFloat;
  services.KLParamGetLong = sharedLong;
  services.KLParamGetColor = sharedColor;
  services.KLPicNew = sharedPicNew;
  services.KLRenderAborted = notAborted;
  const auto renderOnce = [&services] {
    KLInstance inst{};
    inst.Services = &services;
    inst.Width = 40;
    inst.Height = 30;
    inst.ClipTime = 0.3;
    KLPicture* p = Clouds_RenderVideo(&inst);
    std::vector<uint8_t> out = p ? bytes(p) : std::vector<uint8_t>{};
    KLPicDestroy(p);
    return out;
  };
  const std::vector<uint8_t> first = renderOnce();
  ASSERT_FALSE(first.empty());
  std::vector<std::vector<uint8_t>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results)
    threads.emplace_back([&r, &renderOnce] {
      KLRand(); // a thread's sequence advanced before the render
      r = renderOnce();
    });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, first);
}
