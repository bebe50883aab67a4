// The perspective rasteriser against pictures worked out by hand, and the two
// Perspective effects through the fake host.
#include "fakehost.h"

#include "core/klpicture.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Px = std::array<uint8_t, 4>;

// Every pixel different, alphas across the whole range.
Pic pattern(int w, int h, int seed = 0)
{
  Pic p = makePic(w, h);
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) {
      const Px v = {uint8_t(x * 13 + seed), uint8_t(r * 29 + 3), uint8_t((x + r) * 7 + 5),
                    uint8_t((x * 37 + r * 61 + seed) % 256)};
      std::memcpy(px(p.get(), x, r), v.data(), 4);
    }
  return p;
}

Pic sentinel(int w, int h) { return makePic(w, h, {0xA5, 0xA5, 0xA5, 0xA5}); }

// The block a new clip's keys give: centred, half a diagonal deep, 45
// degrees, unit scale, the pivot in the middle, full opacity.
PerspectiveParams defaults(int ow, int oh, int iw, int ih)
{
  PerspectiveParams p{};
  p.posX = float(0.5 * (iw + ow) - ow / 2);
  p.posY = float(0.5 * (ih + oh) - oh / 2);
  p.posZ = float(0.5 * std::sqrt(double(ow) * ow + double(oh) * oh));
  p.scaleX = p.scaleY = 2;
  p.pivotX = float(0.5 * iw);
  p.pivotY = float(0.5 * ih);
  p.fov = float(45 * M_PI / 180);
  p.opacity = 4096;
  return p;
}

int rasterize(FakeHost& h, KLPicture* out, const KLPicture* src, PerspectiveParams p)
{
  return Perspective_Rasterize(&h.inst, out, src, &p);
}

} // namespace

TEST(PerspectiveRasterize, DefaultsPlaceThePictureAndTruncate)
{
  // An input of the frame's size lands pixel for pixel, alpha included. An
  // odd size puts the centre half a pixel off (the position takes half the
  // frame by integer division): each pixel samples a quarter pixel back and
  // shows the previous column (row); the first one is not covered and keeps
  // its colour. X = 0 puts the centre on the left edge.
  const struct {
    const char* name;
    int w, h;
    float x; // the X field; 0.5 by default
    int dx, dy;
  } cases[] = {
    {"even", 8, 6, 0.5f, 0, 0},     {"even, wide", 20, 10, 0.5f, 0, 0}, {"odd width", 7, 6, 0.5f, -1, 0},
    {"odd height", 8, 5, 0.5f, 0, -1}, {"X = 0", 8, 6, 0.0f, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    Pic src = pattern(c.w, c.h), out = sentinel(c.w, c.h);
    PerspectiveParams p = defaults(c.w, c.h, c.w, c.h);
    p.posX = float(c.x * (c.w + c.w) - c.w / 2);
    ASSERT_EQ(rasterize(h, out.get(), src.get(), p), 1);
    for (int r = 0; r < c.h; ++r)
      for (int x = 0; x < c.w; ++x) {
        const int sx = x + c.dx, sr = r + c.dy;
        const bool inside = sx >= 0 && sx < c.w && sr >= 0 && sr < c.h;
        const Px want = inside ? bgraAt(src.get(), sx, sr) : Px{0xA5, 0xA5, 0xA5, 0};
        ASSERT_EQ(bgraAt(out.get(), x, r), want) << x << "," << r;
      }
  }
}

TEST(PerspectiveRasterize, CameraEdgeCases)
{
  const int w = 8, hgt = 6;
  Pic src = pattern(w, hgt);
  {
    SCOPED_TRACE("a field of view of 0 is one degree");
    FakeHost h;
    Pic zero = sentinel(w, hgt), one = sentinel(w, hgt), wide = sentinel(w, hgt);
    PerspectiveParams p = defaults(w, hgt, w, hgt);
    p.fov = 0;
    EXPECT_EQ(Perspective_Rasterize(&h.inst, zero.get(), src.get(), &p), 1);
    EXPECT_EQ(p.fov, float(M_PI / 180));
    EXPECT_EQ(rasterize(h, one.get(), src.get(), p), 1);
    EXPECT_EQ(rasterize(h, wide.get(), src.get(), defaults(w, hgt, w, hgt)), 1);
    EXPECT_EQ(0, std::memcmp(zero->Pixels32, one->Pixels32, w * hgt * 4));
    EXPECT_NE(0, std::memcmp(zero->Pixels32, wide->Pixels32, w * hgt * 4));
  }
  {
    SCOPED_TRACE("a plane behind the eye");
    FakeHost h;
    Pic out = pattern(w, hgt, 99);
    PerspectiveParams p = defaults(w, hgt, w, hgt);
    p.posZ = -30; // the eye sits 5 pixels in front of the screen
    for (int filtering : {0, 1, 2}) {
      p.filtering = filtering;
      EXPECT_EQ(rasterize(h, out.get(), src.get(), p), 1);
    }
    Pic want = pattern(w, hgt, 99);
    for (int i = 0; i < w * hgt; ++i) want->Pixels32[i * 4 + 3] = 0;
    EXPECT_EQ(0, std::memcmp(out->Pixels32, want->Pixels32, w * hgt * 4));
  }
}

TEST(PerspectiveRasterize, SmoothingAtTheLeftEdge)
{
  // Columns of one colour each (blue 100, 120, ...), opaque, moved half a
  // pixel right: output column i samples u = i - 0.5. At column 0 the 2x2
  // block reaches column -1, which takes column 0's value; half the weight
  // lies inside, so the coverage is trunc(255 * 0.5) = 127 and Opaque blends
  // at 4096 * 127 / 255 = 2039 over the background 40.
  FakeHost h;
  Pic src = makePic(8, 6);
  for (int r = 0; r < 6; ++r)
    for (int x = 0; x < 8; ++x) std::memcpy(px(src.get(), x, r), Px{uint8_t(100 + 20 * x), 0, 0, 255}.data(), 4);
  Pic out = makePic(8, 6, {40, 40, 40, 77});
  PerspectiveParams p = defaults(8, 6, 8, 6);
  p.posX += 1; // one world pixel: half a source pixel
  p.filtering = 1;
  ASSERT_EQ(rasterize(h, out.get(), src.get(), p), 1);
  for (int r = 0; r < 6; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(bgraAt(out.get(), 0, r), (Px{(100 * 2039 + 40 * 2057) >> 12, (40 * 2057) >> 12, (40 * 2057) >> 12, 127}));
    EXPECT_EQ(bgraAt(out.get(), 1, r), (Px{110, 0, 0, 255}));
    EXPECT_EQ(bgraAt(out.get(), 7, r), (Px{230, 0, 0, 255}));
  }
}

TEST(PerspectiveRasterize, MaximalSmoothingAlphaAtTheEdges)
{
  // Unit placement of an opaque-coloured source (colour 240, alpha 200) over
  // a background of 40. Inside, the footprint covers 2 x 2 whole pixels:
  // k = 1020 / 4 = 255. On the last column one source column remains
  // (k = 510 / 4 = 127), in the corner one pixel (k = 255 / 4 = 63). Alpha
  // keeps the averaged alpha and weakens only the blend; Opaque scales both.
  const struct {
    int x, row, composing;
    Px want;
  } cases[] = {
    {3, 2, 0, {240, 240, 240, 200}}, {3, 2, 1, {196, 196, 196, 200}},
    {7, 2, 0, {139, 139, 139, 99}},  {7, 2, 1, {118, 118, 118, 200}},
    {3, 5, 0, {139, 139, 139, 99}},  {7, 5, 0, {89, 89, 89, 49}},
    {7, 5, 1, {78, 78, 78, 200}},
  };
  for (int composing : {0, 1}) {
    FakeHost h;
    Pic src = makePic(8, 6, {240, 240, 240, 200}), out = makePic(8, 6, {40, 40, 40, 0});
    PerspectiveParams p = defaults(8, 6, 8, 6);
    p.filtering = 2;
    p.composing = composing;
    ASSERT_EQ(rasterize(h, out.get(), src.get(), p), 1);
    for (const auto& c : cases)
      if (c.composing == composing) {
        EXPECT_EQ(bgraAt(out.get(), c.x, c.row), c.want) << c.x << "," << c.row;
      }
  }
}

TEST(PerspectiveRasterize, ComposingOutsideTheListIsAlpha)
{
  Pic src = pattern(12, 8);
  for (int filtering : {0, 1, 2, 7}) {
    SCOPED_TRACE(filtering);
    FakeHost h;
    PerspectiveParams p = defaults(12, 8, 12, 8);
    p.angleZ = 0.3f;
    p.angleY = 0.2f;
    p.posZ *= 1.3f;
    p.filtering = filtering;
    p.opacity = 3000;
    std::vector<std::vector<uint8_t>> outs;
    for (int composing : {1, 6, -1, 0}) {
      p.composing = composing;
      Pic out = pattern(12, 8, 50);
      ASSERT_EQ(rasterize(h, out.get(), src.get(), p), 1);
      outs.emplace_back(out->Pixels32, out->Pixels32 + 12 * 8 * 4);
    }
    EXPECT_EQ(outs[1], outs[0]);
    EXPECT_EQ(outs[2], outs[0]);
    EXPECT_NE(outs[3], outs[0]);
  }
}

TEST(PerspectiveRasterize, RowCastsGiveTheOnePixelFormsBytes)
{
  // Turned, tilted, shrunk, enlarged and pushed behind the camera; an
  // output placed off the origin; every filtering and composing mode; the
  // row form's nearest sampling at each vector level (23 columns: whole
  // steps and a tail of each width).
  const struct {
    const char* name;
    float rx, ry, rz, scale, z, fov;
    int outX, outY;
  } cases[] = {
    {"flat", 0, 0, 0, 2, 0.5f, 45, 0, 0},
    {"turned about every axis", 0.3f, 0.5f, 0.25f, 2, 0.7f, 45, 0, 0},
    {"shrunk far away", 0.1f, -0.4f, 0, 0.6f, 3, 30, 5, -3},
    {"enlarged close up", -0.2f, 0.15f, 1.1f, 7, 0.1f, 80, -4, 2},
    {"edge on", 0, float(M_PI / 2), 0, 2, 0.5f, 45, 0, 0},
    {"behind the camera", 0, float(M_PI), 0.2f, 2, -2, 45, 0, 0},
  };
  Pic src = pattern(13, 11, 3);
  for (const auto& c : cases)
    for (int filtering = 0; filtering < 3; ++filtering)
      for (int composing : {0, 1, 2, 3, 4, 5}) {
        SCOPED_TRACE(testing::Message() << c.name << ", filtering " << filtering << ", composing " << composing);
        PerspectiveParams p = defaults(23, 17, 13, 11);
        p.angleX = c.rx, p.angleY = c.ry, p.angleZ = c.rz;
        p.scaleX = c.scale, p.scaleY = c.scale * 1.3f;
        p.posZ *= c.z / 0.5f;
        p.fov = float(c.fov * M_PI / 180);
        p.filtering = filtering;
        p.composing = composing;
        p.opacity = 3000;
        std::vector<uint8_t> got[4]; // the one-pixel form, then the row form at levels 0, 1, 2
        for (int form = 0; form < 4; ++form) {
          FakeHost h;
          Pic out = pattern(23, 17, 9);
          out->X = int16_t(c.outX);
          out->Y = int16_t(c.outY);
          const bool was = PerspectiveRowCasts(form > 0);
          const int level = PerspectiveVectorLevel(std::max(form - 1, 0));
          EXPECT_EQ(rasterize(h, out.get(), src.get(), p), 1);
          PerspectiveRowCasts(was);
          PerspectiveVectorLevel(level);
          got[form].assign(out->Pixels32, out->Pixels32 + 23 * 17 * 4);
        }
        for (int form = 1; form < 4; ++form) ASSERT_EQ(got[form], got[0]) << "form " << form;
      }
}

TEST(PerspectiveRasterize, CancelledAfterTheFirstRow)
{
  FakeHost h;
  h.abortAfter = 0;
  Pic src = pattern(8, 6), out = sentinel(8, 6);
  EXPECT_EQ(rasterize(h, out.get(), src.get(), defaults(8, 6, 8, 6)), 0);
  EXPECT_EQ(h.abortCalls, 1);
  EXPECT_EQ(0, std::memcmp(out->Pixels32, src->Pixels32, 8 * 4));
  EXPECT_EQ(std::vector<uint8_t>(out->Pixels32 + 8 * 4, out->Pixels32 + 8 * 6 * 4),
            std::vector<uint8_t>(8 * 5 * 4, 0xA5));
}

// ---------------------------------------------------------------------------
// The effects

namespace {

enum { kX = 2, kY, kZ, kRX = 6, kRY, kRZ, kSX = 10, kSY, kPX = 13, kPY, kFov = 16, kOpacity, kFiltering, kComposing };
enum { kTrInput, kTrBackground };
enum { kKlBackground, kKlInput };

void* const kIn = reinterpret_cast<void*>(0x11);
void* const kBg = reinterpret_cast<void*>(0xB6);

struct Setting {
  const char* name;
  std::vector<std::pair<int, double>> floats; // over the new clip's keys
  int filtering, composing;
};

void keys(FakeHost& h, const Setting& s)
{
  const std::pair<int, double> base[] = {{kX, 0.5},  {kY, 0.5},  {kZ, 0.5},   {kRX, 0},  {kRY, 0},
                                         {kRZ, 0},   {kSX, 1},   {kSY, 1},    {kFov, 45}, {kPX, 0.5},
                                         {kPY, 0.5}, {kOpacity, 1}};
  for (auto [f, v] : base) h.setFloat(f, v);
  for (auto [f, v] : s.floats) h.setFloat(f, v);
  h.longs[kFiltering] = s.filtering;
  h.longs[kComposing] = s.composing;
}

} // namespace

TEST(PerspectiveEffects, BothDrawTheSamePicture)
{
  const int w = 16, hgt = 12;
  const Setting settings[] = {
    {"defaults", {}, 0, 0},
    {"turned and smoothed", {{kRZ, 0.1}, {kRY, 0.05}, {kZ, 0.7}, {kOpacity, 0.6}}, 1, 2},
    {"tilted, area average", {{kRX, 0.08}, {kSX, 0.7}, {kX, 0.4}, {kPY, 0.3}}, 2, 4},
    {"small angle, R", {{kFov, 20}, {kZ, 4}, {kY, 0.6}}, 1, 3},
  };
  for (const Setting& s : settings) {
    SCOPED_TRACE(s.name);
    Pic input = pattern(w, hgt), background = pattern(w, hgt, 77);
    std::vector<uint8_t> rt(size_t(w) * hgt * 4, 0xA5);
    {
      FakeHost h;
      h.inst.Width = w;
      h.inst.Height = hgt;
      keys(h, s);
      h.inst.InputA = input->Pixels32;
      h.inst.InputB = background->Pixels32;
      h.inst.Output = rt.data();
      ASSERT_EQ(PerspectiveTR5_RenderVideoRT(&h.inst), 1);
    }
    FakeHost h;
    h.inst.Width = w;
    h.inst.Height = hgt;
    keys(h, s);
    h.inputs = {{kKlInput, kIn}, {kKlBackground, kBg}};
    h.addRender(kIn, KLPicCopy(input.get()));
    h.addRender(kBg, KLPicCopy(background.get()));
    Result r(PerspectiveKL2_RenderVideo(&h.inst));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Width, w);
    ASSERT_EQ(r->Height, hgt);
    EXPECT_EQ(std::vector<uint8_t>(r->Pixels32, r->Pixels32 + rt.size()), rt);
    EXPECT_TRUE(h.faults.empty());
    if (s.floats.empty()) {
      EXPECT_EQ(0, std::memcmp(rt.data(), input->Pixels32, rt.size()));
    } else {
      // Somewhere the picture does not reach: the background shows through
      // with alpha 0.
      int uncovered = 0;
      for (size_t i = 0; i < rt.size(); i += 4)
        if (rt[i + 3] == 0 && std::memcmp(&rt[i], background->Pixels32 + i, 3) == 0) ++uncovered;
      EXPECT_GT(uncovered, 0);
    }
  }
}

TEST(PerspectiveEffects, WithoutBackgroundOntoTransparentBlack)
{
  // X = 0: the right half of the frame stays untouched.
  FakeHost h;
  h.inst.Width = 8;
  h.inst.Height = 6;
  keys(h, {"X = 0", {{kX, 0.0}}, 0, 0});
  h.inputs = {{kKlInput, kIn}};
  h.addRender(kIn, KLPicCopy(pattern(8, 6).get()));
  Result r(PerspectiveKL2_RenderVideo(&h.inst));
  ASSERT_TRUE(r);
  for (int row = 0; row < 6; ++row)
    for (int x = 4; x < 8; ++x) EXPECT_EQ(bgraAt(r.get(), x, row), (Px{0, 0, 0, 0})) << x << "," << row;
}

TEST(PerspectiveEffects, Failures)
{
  const auto kl2 = [](const std::function<void(FakeHost&)>& setUp, const char* error) {
    FakeHost h;
    keys(h, {"", {}, 0, 0});
    h.inputs = {{kKlInput, kIn}, {kKlBackground, kBg}};
    h.addRender(kIn, KLPicCopy(pattern(4, 2).get()));
    h.addRender(kBg, KLPicCopy(pattern(4, 2).get()));
    setUp(h);
    EXPECT_EQ(PerspectiveKL2_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.error.value_or("(none)"), error);
    EXPECT_TRUE(h.alive.empty());
    EXPECT_TRUE(h.faults.empty());
  };
  kl2([](FakeHost& h) { h.inputs.erase(kKlInput); }, "Image input not assigned");
  kl2([](FakeHost& h) { h.picNewBudget = 0; }, "Memory allocation error");
  kl2([](FakeHost& h) { h.inst.Depth = 64; }, "Unsupported pixel depth");
  kl2([](FakeHost& h) { h.inputs[kKlInput] = reinterpret_cast<void*>(0xDEAD); }, "(none)"); // input render fails
  kl2([](FakeHost& h) { h.abortAfter = 0; }, "(none)");                                      // cancelled

  FakeHost h;
  h.inst.Depth = 64;
  std::vector<uint16_t> in(4 * 2 * 4, 1000), out(4 * 2 * 4, 7);
  h.inst.InputA = h.inst.InputB = in.data();
  h.inst.Output = out.data();
  EXPECT_EQ(PerspectiveTR5_RenderVideoRT(&h.inst), 0);
  EXPECT_EQ(h.error, "Unsupported pixel size");
  EXPECT_EQ(out, std::vector<uint16_t>(out.size(), 7));
}
