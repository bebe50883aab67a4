// Bump through the fake host: the default light on a flat picture, a flat
// slope, a mask alone, the three displacements on small reliefs with their
// sample positions worked out by hand, and the same render at both depths.
#include "fakehost.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace {

enum {
  kInput,
  kMask,
  kMaskSource,
  kAmbient,
  kDiffuse,
  kSpecular,
  kShiness,
  kAsimuth,
  kDelta,
  kSlope,
  kDisplacementType,
  kDisplacement
};

void* const kIn = reinterpret_cast<void*>(0x1A);
void* const kMaskTrack = reinterpret_cast<void*>(0x3A);

using Px = std::array<uint8_t, 4>;

// The new clip's values, held constant.
void defaults(FakeHost& h)
{
  h.setFloat(kAmbient, 0.0);
  h.setFloat(kDiffuse, 0.8);
  h.setFloat(kSpecular, 0.6);
  h.setFloat(kShiness, 0.3);
  h.setFloat(kAsimuth, 0.2);
  h.setFloat(kDelta, 0.125);
  h.setFloat(kSlope, 0.6);
  h.setFloat(kDisplacement, 0.8);
}

// Light that hands every colour on unchanged (I = 1).
void plainLight(FakeHost& h)
{
  h.setFloat(kAmbient, 1.0);
  h.setFloat(kDiffuse, 0.0);
  h.setFloat(kSpecular, 0.0);
}

// Every pixel tells where it lies: blue ten times the column, green ten
// times the row.
Pic positions(int w, int hgt, uint8_t alpha = 255)
{
  Pic p = makePic(w, hgt);
  for (int r = 0; r < hgt; ++r)
    for (int c = 0; c < w; ++c) {
      const Px v = {uint8_t(10 * c), uint8_t(10 * r), 77, alpha};
      std::memcpy(px(p.get(), c, r), v.data(), 4);
    }
  return p;
}

// Blue and green of a row of a picture, as "b,g b,g ...".
std::string row(const KLPicture* p, int r)
{
  std::string s;
  for (int c = 0; c < p->Width; ++c)
    s += (c ? " " : "") + std::to_string(px(p, c, r)[0]) + "," + std::to_string(px(p, c, r)[1]);
  return s;
}

} // namespace

TEST(Bump, DefaultsBrightenAFlatPictureByATenth)
{
  // Inside a flat opaque picture the normal faces the viewer: dot = cos 45
  // degrees = 0.707, r = 0.707, I = 0.8 * 0.707 + 0.6 * 0.707^0.3 = 1.106.
  // With Slope 0 the edges are flat as well.
  for (double slope : {0.6, 0.0}) {
    SCOPED_TRACE(slope);
    FakeHost h("Kelmora");
    h.inst.Width = 8;
    h.inst.Height = 6;
    defaults(h);
    h.setFloat(kSlope, slope);
    h.inputs[kInput] = kIn;
    h.addRender(kIn, makePic(8, 6, {100, 200, 240, 255}, 3, 1).release());
    Result out(Bump_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    EXPECT_EQ(std::vector<int>({out->X, out->Y, out->Width, out->Height}), std::vector<int>({3, 1, 8, 6}));
    const int edge = slope == 0 ? 0 : 1;
    for (int r = edge; r < 6 - edge; ++r)
      for (int x = edge; x < 8 - edge; ++x) ASSERT_EQ(bgraAt(out.get(), x, r), (Px{110, 221, 255, 255})) << x << "," << r;
  }
}

TEST(Bump, MaskAloneLightsGreyByItsRelief)
{
  // No Input: a grey 200 frame lit by the relief of the mask, which is
  // rendered at 64 bits. At 32 bits without displacement the heights stay
  // in their own map and the alpha is 0.
  FakeHost h("Kelmora");
  h.inst.Width = 16;
  h.inst.Height = 6;
  defaults(h);
  h.setFloat(kSlope, 20);
  h.longs[kDisplacementType] = 0;
  Pic mask = makePic64(16, 6, {0, 0, 0, 0});
  for (int r = 2; r < 4; ++r)
    for (int c = 5; c < 10; ++c) px64(mask.get(), c, r)[3] = 65535;
  h.inputs[kMask] = kMaskTrack;
  h.addRender(kMaskTrack, mask.release());
  Result out(Bump_RenderVideo(&h.inst));
  ASSERT_TRUE(out);
  EXPECT_EQ(h.depthRequests, std::vector<int>{64});
  ASSERT_TRUE(out->Pixels32);
  EXPECT_EQ(std::vector<int>({out->Width, out->Height}), std::vector<int>({16, 6}));
  EXPECT_EQ(bgraAt(out.get(), 0, 0), (Px{221, 221, 221, 0})) << "flat ground";
  EXPECT_EQ(bgraAt(out.get(), 7, 2)[3], 0);
  int lit = 0, shaded = 0;
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 16; ++c) {
      const Px p = bgraAt(out.get(), c, r);
      EXPECT_EQ(p[3], 0);
      lit += p[0] > 221;
      shaded += p[0] < 221;
    }
  EXPECT_GT(lit, 0);
  EXPECT_GT(shaded, 0);
}

TEST(Bump, DisplacementsOnASmallRelief)
{
  // Sources tell their positions (blue 10 x column, green 10 x row); the
  // targets carry the relief in their alpha.
  FakeHost h("Kelmora");
  const auto relief = [](int w, int hgt, std::initializer_list<uint8_t> columns) {
    Pic t = makePic(w, hgt, {1, 1, 1, 0});
    for (int r = 0; r < hgt; ++r) {
      int c = 0;
      for (uint8_t a : columns) px(t.get(), c++, r)[3] = a;
    }
    return t;
  };
  {
    // Normalized, k = 1 (D = 255), heights 0 0 255 255 in every row of 4 x 3.
    // Row gradients 0 -127 -127 0, weights 255 128 128 255 of 766: the
    // columns map to 4 / 766 x (255, 383, 511, 766) = 1.33, 2, 2.67, 4.
    // Columns are flat: the rows map to y + 1.
    Pic t = relief(4, 3, {0, 0, 255, 255});
    const Pic src = positions(4, 3);
    ASSERT_EQ(Bump_DisplaceNormalized(t.get(), src.get(), 1.0f, &h.inst), 1);
    EXPECT_EQ(row(t.get(), 0), "13,10 20,10 26,10 30,10");
    EXPECT_EQ(row(t.get(), 1), "13,20 20,20 26,20 30,20");
    EXPECT_EQ(row(t.get(), 2), "13,20 20,20 26,20 30,20");
    EXPECT_EQ(alphaRows(t.get()), "0 0 255 255\n0 0 255 255\n0 0 255 255\n");
  }
  {
    // Lens, k = 0 (E = 255): weights h + 128 = 128 128 383 383 of 1022, the
    // columns at 0.50, 1.00, 2.50, 4.
    Pic t = relief(4, 3, {0, 0, 255, 255});
    const Pic src = positions(4, 3);
    ASSERT_EQ(Bump_DisplaceLens(t.get(), src.get(), 0.0f, &h.inst), 1);
    EXPECT_EQ(row(t.get(), 0), "5,10 10,10 25,10 30,10");
    EXPECT_EQ(row(t.get(), 2), "5,20 10,20 25,20 30,20");
  }
  {
    // Refraction, k = 0.5 (c = 128), heights 0 0 0 3 3 3: gradients -1 at
    // columns 2 and 3, which move by 128 / 255 = 0.502 to 1.498 and 2.498.
    Pic t = relief(6, 1, {0, 0, 0, 3, 3, 3});
    const Pic src = positions(6, 1);
    ASSERT_EQ(Bump_DisplaceRefraction(t.get(), src.get(), 0.5f, &h.inst), 1);
    EXPECT_EQ(row(t.get(), 0), "0,0 10,0 14,0 24,0 40,0 50,0");
  }
  EXPECT_TRUE(h.alive.empty());
}

TEST(Bump, LensWithoutDisplacementStaysAlmostInPlace)
{
  // Displacement 0 (E = 1) on a flat opaque picture: every pixel weighs
  // 129, the running sums put each one pixel on, the edges repeat.
  FakeHost h("Kelmora");
  h.inst.Width = 6;
  h.inst.Height = 4;
  defaults(h);
  plainLight(h);
  h.setFloat(kDisplacement, 0.0);
  h.longs[kDisplacementType] = 2;
  h.inputs[kInput] = kIn;
  h.addRender(kIn, positions(6, 4).release());
  Result out(Bump_RenderVideo(&h.inst));
  ASSERT_TRUE(out);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 6; ++c)
      EXPECT_EQ(bgraAt(out.get(), c, r), (Px{uint8_t(10 * std::min(c + 1, 5)), uint8_t(10 * std::min(r + 1, 3)), 77, 255}))
        << c << "," << r;
}

TEST(Bump, BothDepthsRenderAlike)
{
  // A round relief with a colour ramp, every displacement type: the 64-bit
  // render is the 32-bit one on the 16-bit scale.
  const int w = 14, hgt = 10;
  Pic in32 = makePic(w, hgt);
  Pic in64 = makePic64(w, hgt, {0, 0, 0, 0});
  for (int r = 0; r < hgt; ++r)
    for (int c = 0; c < w; ++c) {
      const int d2 = (c - 7) * (c - 7) + (r - 5) * (r - 5);
      const Px v = {uint8_t(15 * c), uint8_t(20 * r), 180, uint8_t(std::max(0, 255 - 12 * d2))};
      std::memcpy(px(in32.get(), c, r), v.data(), 4);
      for (int ch = 0; ch < 4; ++ch) px64(in64.get(), c, r)[ch] = uint16_t(v[ch] * 257);
    }
  std::vector<uint8_t> plain;
  for (int type = 0; type < 4; ++type) {
    SCOPED_TRACE(type);
    std::vector<uint8_t> b32;
    std::vector<uint16_t> b64;
    for (int depth : {32, 64}) {
      FakeHost h("Kelmora");
      h.inst.Width = 160;
      h.inst.Height = 100;
      h.inst.Depth = depth;
      defaults(h);
      h.setFloat(kDisplacement, 0.5);
      h.longs[kDisplacementType] = type;
      Pic copy = depth == 32 ? makePic(w, hgt) : makePic64(w, hgt, {0, 0, 0, 0});
      if (depth == 32) std::memcpy(copy->Pixels32, in32->Pixels32, size_t(w) * hgt * 4);
      else std::memcpy(copy->Pixels64, in64->Pixels64, size_t(w) * hgt * 8);
      h.inputs[kInput] = kIn;
      h.addRender(kIn, copy.release());
      Result out(Bump_RenderVideo(&h.inst));
      ASSERT_TRUE(out);
      if (depth == 32) {
        ASSERT_TRUE(out->Pixels32);
        b32.assign(out->Pixels32, out->Pixels32 + w * hgt * 4);
      } else {
        ASSERT_TRUE(out->Pixels64);
        b64.assign(out->Pixels64, out->Pixels64 + w * hgt * 4);
      }
    }
    for (size_t i = 0; i < b32.size(); ++i) {
      if (i % 4 == 3) ASSERT_EQ(b64[i], b32[i] * 257) << i;
      else ASSERT_NEAR(b32[i], b64[i] / 257.0, 2.5) << i; // a truncation each for sample and light
    }
    if (type == 0) plain = b32;
    else EXPECT_NE(b32, plain) << "the relief moved the pixels";
  }
}

TEST(Bump, FailuresAndCancellation)
{
  {
    FakeHost h("Kelmora");
    EXPECT_EQ(Bump_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.error, "Inputs are not assigned");
  }
  {
    // A mask that does not render ends the call without a text of its own.
    FakeHost h("Kelmora");
    h.inputs = {{kInput, kIn}, {kMask, kMaskTrack}};
    h.addRender(kIn, makePic(4, 2).release());
    EXPECT_EQ(Bump_RenderVideo(&h.inst), nullptr);
    EXPECT_FALSE(h.error);
  }
  {
    FakeHost h("Kelmora");
    defaults(h);
    h.abortAfter = 1;
    h.error = "earlier";
    h.longs[kDisplacementType] = 1;
    h.inputs[kInput] = kIn;
    h.addRender(kIn, makePic(4, 2, {9, 9, 9, 255}).release());
    EXPECT_EQ(Bump_RenderVideo(&h.inst), nullptr);
    EXPECT_TRUE(h.errorCleared);
    EXPECT_TRUE(h.alive.empty());
    EXPECT_TRUE(h.faults.empty());
  }
}
