// Drop Shadow through the fake host: where the default offset and blur put
// the shadow on a full-size frame, the channels, inversion and the Kelmora
// options on small pictures, reads beyond the map, the routing of the two
// "Offset" fields and opacities above 1, and the depths the filter refuses.
#include "fakehost.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr double kPi = 3.141592653589793;

// Field numbers once both records are declared under "Kelmora".
enum { kTrInput, kTrShadowOpacity, kTrObjectOpacity, kTrOffset, kTrDirection, kTrBlur, kTrColor, kTrInvert };
enum {
  kBackground,
  kForeground,
  kShadow,
  kShadowOpacity,
  kForeOpacity,
  kOffset,
  kDirection,
  kBlur,
  kChannel,
  kSource,
  kInvert,
  kMaskWithBack,
  kUseShadowAlpha,
  kBlackShadow,
  kFullAlpha
};

using Px = std::array<uint8_t, 4>;

// A host whose field numbers are those of the Kelmora declaration, so that
// the composer reads the four options from the fields the test sets.
struct Host : FakeHost {
  Host() : FakeHost("Kelmora")
  {
    EffectsDeclare(&inst);
    lines.clear();
    inst.CallContext.Kind = KL_CALL_VIDEO_RENDER;
  }
};

// The real-time filter over one frame: the input as given, the output
// starting as a sentinel.
struct TRRun {
  int result;
  std::vector<uint8_t> out;
  TRRun(Host& h, const KLPicture* in)
  {
    h.inst.Width = in->Width;
    h.inst.Height = in->Height;
    out.assign(size_t(in->Width) * in->Height * 4, 0xA5);
    h.inst.InputA = in->Pixels32;
    h.inst.Output = out.data();
    result = DropShadowTR_RenderVideoRT(&h.inst);
  }
  Px at(int w, int x, int row) const
  {
    Px v;
    std::memcpy(v.data(), &out[(size_t(row) * w + x) * 4], 4);
    return v;
  }
};

// The filter's new-clip keys, held constant.
void trDefaults(Host& h)
{
  h.setFloat(kTrShadowOpacity, 0.5);
  h.setFloat(kTrObjectOpacity, 1.0);
  h.setFloat(kTrOffset, 0.1);
  h.setFloat(kTrDirection, 0.3);
  h.setFloat(kTrBlur, 0.0);
}

// A full PAL frame: transparent grey with an opaque white 10 x 10 square.
Pic palFrame()
{
  Pic in = makePic(720, 576, {200, 200, 200, 0});
  fillBgra(in.get(), 300, 300, 310, 310, {255, 255, 255, 255});
  return in;
}

} // namespace

TEST(DropShadow, DefaultOffsetOnAPalFrame)
{
  // 46.1 pixels at Direction 0.3: about 43.8 right and 14.2 down in the
  // image, that is 14.2 rows back in memory. The shadow's weight centre moves
  // by exactly the offset; the rest of the frame stays as it was.
  Host h;
  trDefaults(h);
  const Pic in = palFrame();
  const TRRun run(h, in.get());
  ASSERT_EQ(run.result, 1);
  const double offset = std::sqrt(720.0 * 720 + 576.0 * 576) * 0.1 * 0.5;
  EXPECT_NEAR(offset, 46.1, 0.01);
  double sum = 0, sx = 0, sy = 0;
  for (int r = 0; r < 576; ++r)
    for (int x = 0; x < 720; ++x) {
      const Px p = run.at(720, x, r);
      if (x >= 300 && x < 310 && r >= 300 && r < 310) {
        EXPECT_EQ(p, (Px{255, 255, 255, 0})) << "the object over its shadow; Full Alpha reads 0";
        continue;
      }
      // Shadow weight from the colour: black at w/4096 over grey 200.
      const double w = 200 - p[0];
      sum += w;
      sx += w * x;
      sy += w * r;
      if (w == 0) {
        ASSERT_EQ(p, (Px{200, 200, 200, 0})) << x << "," << r;
      }
    }
  ASSERT_GT(sum, 0);
  EXPECT_NEAR(sx / sum - 304.5, 43.85, 0.05);
  EXPECT_NEAR(sy / sum - 304.5, -14.25, 0.05);
  // Full strength (half opacity) where the whole square lands.
  EXPECT_EQ(run.at(720, 350, 290), (Px{100, 100, 100, 127}));
}

TEST(DropShadow, BlurOfATenthIsTenPixels)
{
  // Offset 0: the blurred shadow shows around the object. A radius of 10
  // gives the weight 0 at distance 10, so the shadow reaches 9 pixels out.
  Host h;
  trDefaults(h);
  h.setFloat(kTrShadowOpacity, 1.0);
  h.setFloat(kTrOffset, 0.0);
  h.setFloat(kTrBlur, 0.1);
  const Pic in = palFrame();
  const TRRun run(h, in.get());
  ASSERT_EQ(run.result, 1);
  for (int x = 280; x < 330; ++x) {
    const bool object = x >= 300 && x < 310, shaded = x >= 291 && x < 319;
    const Px p = run.at(720, x, 304);
    if (object) EXPECT_EQ(p[0], 255) << x;
    else if (shaded) EXPECT_LT(p[0], 200) << x;
    else EXPECT_EQ(p, (Px{200, 200, 200, 0})) << x;
  }
  // The same vertically.
  EXPECT_LT(run.at(720, 304, 291)[0], 200);
  EXPECT_EQ(run.at(720, 304, 290)[0], 200);
  EXPECT_LT(run.at(720, 304, 318)[0], 200);
  EXPECT_EQ(run.at(720, 304, 319)[0], 200);
}

TEST(DropShadow, ChannelsInversionAndOptions)
{
  // Background 8 x 6 opaque grey; foreground a red 2 x 2 square at (3, 2) in
  // a transparent 8 x 6 picture. Offset 0, shadow opacity 0.5, black.
  // Outside the shadow the alpha is the shadow's: 0.
  struct Case {
    const char* name;
    int channel;
    bool invert, fullAlpha, noForeground;
    Px inside, outside;
  };
  const Px grey = {100, 100, 100, 255}, red = {0, 0, 250, 255};
  const Case cases[] = {
    // The shadow lies under the object and the object hides it.
    {"offset 0", 0, false, true, false, red, {100, 100, 100, 0}},
    // Invert: shade everything but the object's place.
    {"invert", 0, true, true, false, red, {50, 50, 50, 127}},
    // "Opaque": a solid map, and the foreground laid on at full opacity
    // also where it is transparent.
    {"opaque", 5, false, true, false, red, {9, 9, 9, 255}},
    // Intensity: 83 for the red square, 9 for the transparent grey around
    // it, as the map and as the foreground's weight (1333 and 144 of 4096).
    {"intensity", 1, false, true, false, {55, 55, 137, 110}, {94, 94, 94, 12}},
    // Full Alpha off: the shadow's alpha alone, also under the object.
    {"full alpha off", 0, false, false, false, {0, 0, 250, 127}, {100, 100, 100, 0}},
    // No foreground (the background is the square picture): black with the
    // background's alpha, the background casting the shadow and then laid
    // over it.
    {"no foreground", 0, false, true, true, red, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    h.longs[kFullAlpha] = c.fullAlpha;
    const Pic bg = makePic(8, 6, grey);
    const Pic fg = makePic(8, 6, {9, 9, 9, 0});
    fillBgra(fg.get(), 3, 2, 5, 4, red);
    Result out(DropShadowCompose(c.noForeground ? fg.get() : bg.get(), c.noForeground ? nullptr : fg.get(), nullptr,
                                 0.5f, 1.0f, 0, 0, c.channel, 0, 0, c.invert, &h.inst, nullptr, 0));
    ASSERT_TRUE(out);
    EXPECT_EQ(bgraAt(out.get(), 3, 2), c.inside);
    EXPECT_EQ(bgraAt(out.get(), 0, 0), c.outside);
    EXPECT_TRUE(h.faults.empty());
  }
}

TEST(DropShadow, ShadowInputColoursOnlyItsOwnArea)
{
  // Black Shadow and Use Shadow Alpha off, Mask With Back on; the map is the
  // background's alpha (128 everywhere, source 2). Inside the 4 x 6 shadow
  // picture the shadow takes its colour and is masked by the background;
  // outside it is black and not masked.
  Host h;
  h.longs[kMaskWithBack] = 1;
  h.longs[kFullAlpha] = 1;
  const Pic bg = makePic(8, 6, {100, 100, 100, 128});
  const Pic fg = makePic(1, 1, {0, 0, 0, 0}, 7, 5);
  const Pic shadow = makePic(4, 6, {0, 0, 200, 0});
  Result out(DropShadowCompose(bg.get(), fg.get(), shadow.get(), 1.0f, 1.0f, 0, 0, 0, 2, 0, false, &h.inst, nullptr,
                               0));
  ASSERT_TRUE(out);
  // k = 255 * 4096 * 128 / 255 * 128 / 255 = 262656 (the map is 128, then
  // masked by 128): w = 1030.
  // Inside: red (200 * 1030 + 100 * 3066) >> 12 = 125, others 74; alpha 64.
  // Outside: w = 4096 * 128 / 255 = 2056: (100 * 2040) >> 12 = 49; alpha 127.
  for (int r = 0; r < 6; ++r) {
    EXPECT_EQ(bgraAt(out.get(), 1, r), (Px{74, 74, 125, 64})) << r;
    EXPECT_EQ(bgraAt(out.get(), 6, r), (Px{49, 49, 49, 127})) << r;
  }
  // Use Shadow Alpha on: the shadow's alpha 0 clears it inside.
  h.longs[kUseShadowAlpha] = 1;
  Result cleared(DropShadowCompose(bg.get(), fg.get(), shadow.get(), 1.0f, 1.0f, 0, 0, 0, 2, 0, false, &h.inst,
                                   nullptr, 0));
  ASSERT_TRUE(cleared);
  EXPECT_EQ(bgraAt(cleared.get(), 1, 0), (Px{100, 100, 100, 0}));
  EXPECT_EQ(bgraAt(cleared.get(), 6, 0), (Px{49, 49, 49, 127}));
  // Black Shadow on: black everywhere, and nothing outside the shadow
  // picture when its alpha is used.
  h.longs[kBlackShadow] = 1;
  Result black(DropShadowCompose(bg.get(), fg.get(), shadow.get(), 1.0f, 1.0f, 0, 0, 0, 2, 0, false, &h.inst,
                                 nullptr, 0x123456));
  ASSERT_TRUE(black);
  EXPECT_EQ(bgraAt(black.get(), 1, 0), (Px{100, 100, 100, 0}));
  EXPECT_EQ(bgraAt(black.get(), 6, 0), (Px{100, 100, 100, 0}));
}

TEST(DropShadow, ReadsBeyondTheMapRepeatItsEdge)
{
  // A one-row map (0, 128, 255) at x 2..4 of an 8 x 3 frame. Every output
  // row reads that row; columns left of it read 0, columns right of it 255,
  // also with a fractional shift whose neighbours lie beyond the map.
  for (float angle : {0.0f, float(kPi / 2), float(kPi * 1.3)}) {
    SCOPED_TRACE(angle);
    Host h;
    const Pic bg = makePic(8, 3, {100, 100, 100, 255});
    const Pic fg = makePic(3, 1, {0, 0, 0, 0}, 2, 1);
    px(fg.get(), 1, 0)[3] = 128;
    px(fg.get(), 2, 0)[3] = 255;
    Result out(DropShadowCompose(bg.get(), fg.get(), nullptr, 1.0f, 0.0f, angle == 0 ? 0 : 1.5f, angle, 0, 0, 0,
                                 false, &h.inst, nullptr, 0));
    ASSERT_TRUE(out);
    for (int r = 0; r < 3; ++r) {
      EXPECT_EQ(bgraAt(out.get(), 0, r), (Px{100, 100, 100, 0})) << r;
      EXPECT_EQ(bgraAt(out.get(), 7, r), (Px{0, 0, 0, 255})) << r;
      EXPECT_EQ(std::memcmp(px(out.get(), 0, r), px(out.get(), 0, 0), 8 * 4), 0) << r;
    }
  }
}

TEST(DropShadow, ShiftsPastEveryPictureAndNaNs)
{
  // A project may store any offset or direction. A shift past the map on
  // both axes reads its repeated corner everywhere, however far; a NaN
  // offset or direction shifts nothing.
  const double nan = std::nan("");
  Host h;
  const auto frame = [&h](double offset, double angle) {
    const Pic bg = makePic(8, 3, {100, 100, 100, 255});
    Pic fg = makePic(8, 3, {0, 0, 0, 0});
    px(fg.get(), 2, 1)[3] = 128;
    px(fg.get(), 7, 2)[3] = 255;
    Result out(DropShadowCompose(bg.get(), fg.get(), nullptr, 1.0f, 0.0f, float(offset), float(angle), 0, 0, 0, false,
                                 &h.inst, nullptr, 0));
    return out ? std::vector<uint8_t>(out->Pixels32, out->Pixels32 + 8 * 3 * 4) : std::vector<uint8_t>();
  };
  const auto corner = frame(1e3, 1);
  ASSERT_FALSE(corner.empty());
  EXPECT_EQ(corner[3], 255) << "the corner the shift reaches is opaque";
  EXPECT_EQ(frame(1e7, 1), corner);
  EXPECT_EQ(frame(1e30, 1), corner);
  const auto still = frame(0, 0);
  EXPECT_NE(still, corner);
  EXPECT_EQ(frame(nan, 1), still);
  EXPECT_EQ(frame(2, nan), still);
}

TEST(DropShadow, KelmoraFieldsAndOpacitiesAboveOne)
{
  // The effect hands the composer the offset of the first "Offset" field
  // and the blur of the second, with both opacities held to 1.
  Host h;
  h.inst.Width = 16;
  h.inst.Height = 8;
  h.inst.PixelAspect = 1.2;
  h.inst.ClipTime = 0.25;
  void* const kBg = reinterpret_cast<void*>(0xB6);
  void* const kFg = reinterpret_cast<void*>(0xF6);
  Pic bg = makePic(16, 8, {40, 80, 120, 255});
  Pic fg = makePic(16, 8, {0, 0, 0, 0});
  fillBgra(fg.get(), 5, 3, 9, 6, {250, 200, 150, 255});
  const Pic bgCopy = makePic(16, 8, {40, 80, 120, 255});
  h.inputs = {{kBackground, kBg}, {kForeground, kFg}};
  h.addRender(kBg, bg.release());
  h.addRender(kFg, fg.release());
  h.setFloat(kShadowOpacity, 1.5);
  h.setFloat(kForeOpacity, 1.5);
  h.setFloat(kOffset, 0.3);
  h.setFloat(kDirection, 0.1);
  h.setFloat(kBlur, 0.25);
  h.longs = {{kFullAlpha, 1}, {kChannel, 0}};
  Result out(DropShadowKL2_RenderVideo(&h.inst));
  ASSERT_TRUE(out);

  const Pic fgCopy = makePic(16, 8, {0, 0, 0, 0});
  fillBgra(fgCopy.get(), 5, 3, 9, 6, {250, 200, 150, 255});
  const float p = 1.2f;
  const float offset = std::sqrt((p * 8) * (p * 8) + 16.0f * 16.0f) * 0.3f * 0.5f;
  Result want(DropShadowCompose(bgCopy.get(), fgCopy.get(), nullptr, 1.0f, 1.0f, offset, float(1.2 * kPi), 0, 0,
                                16 * 0.25f * 5 / 36, false, &h.inst, nullptr, 0));
  ASSERT_TRUE(want);
  EXPECT_EQ(alphaRows(out.get()), alphaRows(want.get()));
  EXPECT_EQ(std::memcmp(out->Pixels32, want->Pixels32, 16 * 8 * 4), 0);
  EXPECT_NE(alphaRows(out.get()), alphaRows(bgCopy.get())) << "a shadow was cast";
  // Parameters are read at the clip time.
  for (auto [field, time] : h.floatQueries) EXPECT_EQ(time, 0.25) << field;
}

TEST(DropShadow, FilterOpacityAboveOneActsAsOne)
{
  Pic in = makePic(12, 8, {30, 60, 90, 0});
  fillBgra(in.get(), 4, 2, 8, 6, {200, 220, 240, 255});
  std::vector<uint8_t> frames[2];
  int i = 0;
  for (double opacity : {1.5, 1.0}) {
    Host h;
    trDefaults(h);
    h.setFloat(kTrShadowOpacity, opacity);
    h.setFloat(kTrObjectOpacity, opacity);
    h.colors[kTrColor] = {255, 0, 0};
    const TRRun run(h, in.get());
    ASSERT_EQ(run.result, 1);
    frames[i++] = run.out;
  }
  EXPECT_EQ(frames[0], frames[1]);
}

TEST(DropShadow, RefusedDepthsWriteNothing)
{
  {
    Host h;
    trDefaults(h);
    h.inst.Depth = 64;
    Pic in = makePic(4, 2, {1, 2, 3, 4});
    const TRRun run(h, in.get());
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(h.error, "Unsupported pixel size");
    EXPECT_EQ(run.out, std::vector<uint8_t>(run.out.size(), 0xA5));
  }
  {
    Host h;
    h.inst.Depth = 64;
    void* const kBg = reinterpret_cast<void*>(0xB6);
    h.inputs = {{kBackground, kBg}};
    h.addRender(kBg, makePic64(4, 2, {1, 2, 3, 4}).release());
    EXPECT_EQ(DropShadowKL2_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.error, "Unsupported pixel depth");
    EXPECT_TRUE(h.alive.empty());
  }
}

TEST(DropShadow, MapBlurIsTheTentBlurOfOneChannel)
{
  // Every channel of a picture that repeats the map blurs as the map does.
  Host h;
  const int w = 23, hgt = 17;
  std::vector<uint8_t> map(size_t(w) * hgt);
  Pic pic = makePic(w, hgt);
  for (int i = 0; i < w * hgt; ++i) {
    map[size_t(i)] = uint8_t((i * 37 + (i / w) * 91) % 256);
    std::memset(pic->Pixels32 + i * 4, map[size_t(i)], 4);
  }
  for (float radius : {0.5f, 1.5f, 3.7f, 150.0f}) {
    SCOPED_TRACE(radius);
    uint8_t* blurred = ShadowMapBlur(map.data(), w, hgt, radius, &h.inst);
    ASSERT_TRUE(blurred);
    Result ref(BlurFiller(&h.inst, pic.get(), radius));
    ASSERT_TRUE(ref);
    for (int i = 0; i < w * hgt; ++i) ASSERT_EQ(blurred[i], ref->Pixels32[i * 4]) << i;
    std::free(blurred);
  }
}

TEST(DropShadow, CancelledRenderEndsWithoutText)
{
  for (float blur : {0.0f, 2.0f}) {
    SCOPED_TRACE(blur);
    Host h;
    h.abortAfter = 1;
    h.error = "earlier";
    const Pic bg = makePic(8, 6, {100, 100, 100, 255});
    EXPECT_EQ(DropShadowCompose(bg.get(), nullptr, nullptr, 0.5f, 1.0f, 2, 1, 0, 0, blur, false, &h.inst, nullptr, 0),
              nullptr);
    EXPECT_TRUE(h.errorCleared);
    EXPECT_TRUE(h.alive.empty());
    EXPECT_TRUE(h.faults.empty());
  }
}
