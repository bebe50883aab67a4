// Overlay, BlendCompose and the Paster tool through the fake host. Expected
// values are worked out by hand from the blend formulas.
#include "fakehost.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

using Px = std::array<uint8_t, 4>; // blue, green, red, alpha

void* const kBg = reinterpret_cast<void*>(0xB6);
void* const kFg = reinterpret_cast<void*>(0xF6);
void* const kMask = reinterpret_cast<void*>(0x3A5);
enum { kOvBackground, kOvForeground, kOvOpacity, kOvSource, kOvMethod, kOvMode };
enum { kPaBackground, kPaForeground, kPaMask, kPaOpacity, kPaSource, kPaMethod, kPaMode };

Px pixel(const KLPicture* p, int x, int row)
{
  Px v;
  std::memcpy(v.data(), px(p, x, row), 4);
  return v;
}

// A row of one-pixel values.
Pic rowOf(const std::vector<Px>& values, int x = 0, int y = 0)
{
  Pic p = makePic(int(values.size()), 1, {0, 0, 0, 0}, x, y);
  for (size_t i = 0; i < values.size(); ++i) std::memcpy(px(p.get(), int(i), 0), values[i].data(), 4);
  return p;
}

Px grey(int v, int a) { return {uint8_t(v), uint8_t(v), uint8_t(v), uint8_t(a)}; }

// BlendCompose of one background and one foreground pixel.
Px composeOne(Px bg, Px fg, float opacity, int source, int method, int mode)
{
  FakeHost h;
  Pic b = rowOf({bg}), f = rowOf({fg}), out = makePic(1, 1);
  EXPECT_EQ(BlendCompose(b.get(), f.get(), f.get(), opacity, source, method, mode, &h.inst, out.get()), out.get());
  return pixel(out.get(), 0, 0);
}

} // namespace

TEST(BlendCompose, EveryModeOnGreyPairs)
{
  // (b, f) per pixel, foreground opaque at opacity 1: each channel is the
  // blended value itself and the alpha 255.
  const int pairs[][2] = {{100, 200}, {200, 50}, {0, 77}, {230, 255}, {255, 0}, {0, 0}};
  const struct {
    int mode;
    std::vector<int> want;
  } modes[] = {
    {kModeNormal, {200, 50, 77, 255, 0, 0}},
    {kModeMultiply, {78, 39, 0, 230, 0, 0}},
    {kModeScreen, {221, 210, 77, 255, 255, 0}},
    {kModeLighten, {200, 200, 77, 255, 255, 0}},
    {kModeDarken, {100, 50, 0, 230, 0, 0}},
    {kModeDifference, {100, 150, 77, 25, 255, 0}},
    {kModeTest6, {100, 200, 0, 230, 255, 0}}, // grey foreground: the background
    {kModeCombine, {178, 171, 23, 255, 255, 0}},
    {kModeHeavy, {21, 160, 0, 0, 255, 0}},
    {kModeSubScreen, {211, 188, 70, 254, 190, 0}},
    {kModeTest7, {166, 170, 77, 243, 255, 0}},
    {kModeOverlay, {167, 142, 0, 255, 255, 0}}, // 0 over b = 0; 264 clamped at b = 230
  };
  std::vector<Px> bgs, fgs;
  for (auto [b, f] : pairs) {
    bgs.push_back(grey(b, 9));
    fgs.push_back(grey(f, 255));
  }
  Pic bg = rowOf(bgs), fg = rowOf(fgs);
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    FakeHost h;
    Pic out = makePic(int(bgs.size()), 1);
    ASSERT_TRUE(BlendCompose(bg.get(), fg.get(), fg.get(), 1.0f, kSourceAlpha, kMethodNormal, m.mode, &h.inst,
                             out.get()));
    for (size_t i = 0; i < bgs.size(); ++i) EXPECT_EQ(pixel(out.get(), int(i), 0), grey(m.want[i], 255)) << i;
  }
}

TEST(BlendCompose, Test6WeighsByColourSpread)
{
  // Background spread 110 - 10 = 100, foreground 200 - 50 = 150: each
  // channel moves 150/250 of the way to the foreground.
  EXPECT_EQ(composeOne({10, 60, 110, 0}, {200, 100, 50, 255}, 1, kSourceAlpha, kMethodNormal, kModeTest6),
            (Px{124, 84, 74, 255}));
}

TEST(BlendCompose, OpacityComesFromSourceMethodAndOpacity)
{
  const Px b100 = grey(100, 255), f200 = grey(200, 255);
  const struct {
    const char* name;
    Px bg, fg;
    float opacity;
    int source, method;
    Px want;
  } cases[] = {
    {"opaque foreground at 1", b100, f200, 1, kSourceAlpha, kMethodNormal, grey(200, 255)},
    {"opacity 0: background, alpha 0", b100, f200, 0, kSourceAlpha, kMethodNormal, grey(100, 0)},
    // o = 127: C = 2039, D = 2057.
    {"half opacity", b100, f200, 0.5f, kSourceAlpha, kMethodNormal, grey(149, 127)},
    {"Opaque ignores the foreground's alpha", b100, grey(200, 0), 1, kSourceOpaque, kMethodNormal, grey(200, 255)},
    // E = 2048 replaces C: (100 * 2057 + 200 * 2048) >> 12.
    {"Opaque at half", b100, grey(200, 0), 0.5f, kSourceOpaque, kMethodNormal, grey(150, 127)},
    {"Inverted: an opaque foreground vanishes", b100, f200, 1, kSourceAlpha, kMethodInverted, grey(100, 0)},
    {"Inverted: a clear foreground covers", b100, grey(200, 0), 1, kSourceAlpha, kMethodInverted, grey(200, 255)},
    // o = 50: 250 * 3293 + 250 * 4096 is over 255 * 4096.
    {"Premultiplied sum clamped", grey(250, 0), grey(250, 50), 1, kSourceAlpha, kMethodPremultiplied,
     grey(255, 50)},
    {"the same sum without premultiplying", grey(250, 0), grey(250, 50), 1, kSourceAlpha, kMethodNormal,
     grey(250, 50)},
    // Premultiplied with alpha 0 still adds the opacity's share of the colour.
    {"Premultiplied over nothing", grey(100, 0), grey(30, 0), 1, kSourceAlpha, kMethodPremultiplied,
     grey(130, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(composeOne(c.bg, c.fg, c.opacity, c.source, c.method, kModeNormal), c.want);
  }
}

TEST(BlendCompose, MatteChannelsAndCombiningMethods)
{
  // Foreground blue 30, green 60, red 90, alpha 120 over black; the output
  // alpha is the effective opacity. The combining methods read green and
  // blue the other way round, and blue for a negative source.
  const Px fg = {30, 60, 90, 120}, bg = grey(0, 0);
  const struct {
    int source, method, alpha;
  } cases[] = {
    {kSourceRed, kMethodNormal, 90},       {kSourceGreen, kMethodNormal, 60},
    {kSourceBlue, kMethodNormal, 30},      {kSourceAlpha, kMethodNormal, 120},
    {kSourceIntensity, kMethodNormal, 60}, {kSourceOpaque, kMethodNormal, 255},
    {7, kMethodNormal, 120},               {-1, kMethodNormal, 0},
    {kSourceGreen, kMethodMax, 60},        {kSourceGreen, kMethodMin, 30},
    {kSourceGreen, kMethodProduct, 7},     {kSourceBlue, kMethodMin, 30},
    {-1, kMethodMax, 30},                  {-1, kMethodProduct, 0},
    {kSourceAlpha, 9, 56}, // any method above 4 multiplies: 120 * 120 / 255
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "source " << c.source << " method " << c.method);
    EXPECT_EQ(composeOne(bg, fg, 1, c.source, c.method, kModeNormal)[3], c.alpha);
  }
}

TEST(BlendCompose, PlacesPicturesByTheirOrigins)
{
  // Background 4 x 3 at (-1, 2); foreground 3 x 3 at (1, 3) covers its
  // columns 2-3 of rows 1-2; a separate matte 1 x 3 at (2, 2) covers column
  // 3 of rows 0-2. The output is wider than the background: it is written
  // with the background's row length and nothing beyond.
  Pic bg = makePic(4, 3, {0, 0, 0, 0}, -1, 2);
  for (int r = 0; r < 3; ++r)
    for (int x = 0; x < 4; ++x) *px(bg.get(), x, r) = uint8_t(10 * r + x);
  Pic fg = makePic(3, 3, {200, 200, 200, 255}, 1, 3);
  Pic matte = makePic(1, 3, {0, 0, 0, 255}, 2, 2);
  Pic out = makePic(6, 3, {7, 7, 7, 7});
  FakeHost h;
  ASSERT_EQ(BlendCompose(bg.get(), fg.get(), matte.get(), 1, kSourceAlpha, kMethodNormal, kModeNormal, &h.inst,
                         out.get()),
            out.get());
  const uint8_t* o = out->Pixels32;
  for (int r = 0; r < 3; ++r)
    for (int x = 0; x < 4; ++x) {
      SCOPED_TRACE(testing::Message() << x << "," << r);
      const uint8_t* p = o + (r * 4 + x) * 4;
      const bool covered = x == 3 && r >= 1; // foreground and matte both
      EXPECT_EQ(p[0], covered ? 200 : 10 * r + x);
      // The matte's alpha shows where the matte lies even outside the
      // foreground; under the foreground but off the matte it is 0.
      EXPECT_EQ(p[3], x == 3 ? 255 : 0);
    }
  EXPECT_EQ(o[12 * 4], 7) << "beyond the background's pixels";

  // The foreground as its own matte: uncovered background keeps its colour
  // with alpha 0, whatever its own alpha was.
  Pic bg2 = makePic(3, 2, {50, 50, 50, 255});
  Pic fg2 = makePic(1, 1, {200, 200, 200, 255}, 1, 1);
  Pic out2 = makePic(3, 2);
  ASSERT_TRUE(BlendCompose(bg2.get(), fg2.get(), fg2.get(), 1, kSourceAlpha, kMethodNormal, kModeNormal, &h.inst,
                           out2.get()));
  for (int r = 0; r < 2; ++r)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(pixel(out2.get(), x, r), x == 1 && r == 1 ? grey(200, 255) : grey(50, 0));
  EXPECT_TRUE(h.faults.empty());
}

TEST(BlendCompose, Refusals)
{
  Pic bg = makePic(3, 3, {1, 2, 3, 4}), fg = makePic(3, 3, {5, 6, 7, 255});
  {
    FakeHost h; // cancelled after the first row
    Pic out = makePic(3, 3);
    h.abortAfter = 0;
    EXPECT_EQ(BlendCompose(bg.get(), fg.get(), fg.get(), 1, 3, 0, 0, &h.inst, out.get()), nullptr);
    EXPECT_EQ(h.abortCalls, 1);
  }
  {
    FakeHost h; // an output too small for the background is not written past
    Pic out = makePic(3, 2, {9, 9, 9, 9});
    EXPECT_EQ(BlendCompose(bg.get(), fg.get(), fg.get(), 1, 3, 0, 0, &h.inst, out.get()), nullptr);
    EXPECT_EQ(h.error, "Unsupported pixel size");
    EXPECT_EQ(pixel(out.get(), 0, 0), (Px{9, 9, 9, 9}));
  }
  {
    FakeHost h;
    Pic deep = makePic64(3, 3, {1, 1, 1, 1}), out = makePic(3, 3);
    EXPECT_EQ(BlendCompose(bg.get(), deep.get(), deep.get(), 1, 3, 0, 0, &h.inst, out.get()), nullptr);
    EXPECT_EQ(h.error, "Unsupported pixel depth");
  }
}

// --- Overlay -------------------------------------------------------------------

namespace {

// An overlay clip: a foreground row over a background row, Normal mode at
// opacity 0.75 from the alpha.
void overlayHost(FakeHost& h, Pic bg, Pic fg)
{
  h.inst.Width = bg->Width;
  h.inst.Height = bg->Height;
  h.inst.Time = 3.0;
  h.inst.ClipTime = 0.25;
  h.inputs[kOvBackground] = kBg;
  h.inputs[kOvForeground] = kFg;
  h.addRender(kBg, bg.release());
  h.addRender(kFg, fg.release());
  h.setFloat(kOvOpacity, 0.75);
  h.longs[kOvSource] = kSourceAlpha;
  h.longs[kOvMode] = kModeScreen;
}

} // namespace

TEST(Overlay, BothCallbacksLayTheForegroundOnTheBackground)
{
  const std::vector<Px> bgs = {grey(10, 255), {200, 100, 0, 0}, grey(255, 0), grey(90, 90)};
  const std::vector<Px> fgs = {grey(240, 255), {0, 50, 250, 128}, grey(0, 255), {70, 80, 90, 0}};
  FakeHost h;
  overlayHost(h, rowOf(bgs), rowOf(fgs));
  Result out(Overlay_RenderVideo(&h.inst));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Width, 4);
  EXPECT_EQ(h.renderTimes, (std::vector<double>{3.0, 3.0}));
  EXPECT_EQ(h.floatQueries, (std::vector<std::pair<int, double>>{{kOvOpacity, 0.25}}));
  // Pixel 0: o = 191, C = 3067, D = 1029; Screen gives 10 + 240 * 245 / 255
  // = 240; (10 * 1029 + 240 * 3067) >> 12 = 182.
  EXPECT_EQ(pixel(out.get(), 0, 0), grey(182, 191));

  // The real-time callback over the same pixels in the engine's buffers:
  // the first holds "Background", the second "Foreground".
  Pic bg = rowOf(bgs), fg = rowOf(fgs);
  std::vector<uint8_t> frame(16, 0xA5);
  h.inst.InputA = bg->Pixels32;
  h.inst.InputB = fg->Pixels32;
  h.inst.Output = frame.data();
  EXPECT_EQ(Overlay_RenderVideoRT(&h.inst), 1);
  EXPECT_EQ(std::memcmp(frame.data(), out->Pixels32, 16), 0);

  h.inst.Depth = 64; // no text of its own
  EXPECT_EQ(Overlay_RenderVideoRT(&h.inst), 0);
  EXPECT_FALSE(h.error.has_value());
  EXPECT_TRUE(h.faults.empty());
}

TEST(Overlay, Failures)
{
  {
    FakeHost h; // a foreground that does not render: null without a text
    overlayHost(h, makePic(2, 1), makePic(2, 1));
    h.inputs.erase(kOvForeground);
    EXPECT_EQ(Overlay_RenderVideo(&h.inst), nullptr);
    EXPECT_FALSE(h.error.has_value());
  }
  {
    FakeHost h;
    overlayHost(h, makePic(2, 1), makePic(2, 1));
    h.picNewBudget = 0;
    EXPECT_EQ(Overlay_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.error, "Memory allocation error");
  }
  {
    FakeHost h; // cancelled: the output goes back to the host
    overlayHost(h, makePic(2, 2), makePic(2, 2));
    h.abortAfter = 0;
    EXPECT_EQ(Overlay_RenderVideo(&h.inst), nullptr);
    EXPECT_TRUE(h.alive.empty());
    EXPECT_TRUE(h.faults.empty());
  }
  {
    FakeHost h; // 64-bit inputs are refused, nothing is left behind
    overlayHost(h, makePic64(2, 1, {1, 1, 1, 1}), makePic64(2, 1, {2, 2, 2, 2}));
    h.inst.Depth = 64;
    EXPECT_EQ(Overlay_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.error, "Unsupported pixel depth");
    EXPECT_TRUE(h.alive.empty());
  }
}

// --- Paster tool ---------------------------------------------------------------

namespace {

void pasterHost(FakeHost& h, Pic bg, Pic fg, float opacity)
{
  h.inst.Time = 1.5;
  h.inst.ClipTime = 0.5;
  h.inputs[kPaBackground] = kBg;
  h.inputs[kPaForeground] = kFg;
  h.addRender(kBg, bg.release());
  h.addRender(kFg, fg.release());
  h.setFloat(kPaOpacity, opacity);
  h.longs[kPaSource] = kSourceAlpha;
}

} // namespace

TEST(Paster, DiffersFromBlendComposeOnlyWhereNothingShows)
{
  // Premultiplied: where the foreground is clear BlendCompose still adds
  // the opacity's share of the colour; the Paster keeps the background.
  const std::vector<Px> bgs = {grey(100, 255), grey(100, 255), grey(40, 0), grey(40, 0)};
  const std::vector<Px> fgs = {grey(30, 0), grey(200, 128), grey(30, 0), grey(60, 255)};
  FakeHost h;
  pasterHost(h, rowOf(bgs, 5, 6), rowOf(fgs, 5, 6), 1.0f);
  h.longs[kPaMethod] = kMethodPremultiplied;
  h.longs[kPaMode] = kModeLighten;
  Result out(PasterTool_RenderVideo(&h.inst));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->X, 5);
  EXPECT_EQ(out->Y, 6);
  Pic bg = rowOf(bgs, 5, 6), fg = rowOf(fgs, 5, 6), blend = makePic(4, 1);
  ASSERT_TRUE(BlendCompose(bg.get(), fg.get(), fg.get(), 1, kSourceAlpha, kMethodPremultiplied, kModeLighten,
                           &h.inst, blend.get()));
  for (int x = 0; x < 4; ++x) {
    SCOPED_TRACE(x);
    if (fgs[size_t(x)][3] == 0) {
      EXPECT_EQ(pixel(out.get(), x, 0), grey(bgs[size_t(x)][0], 0));
      EXPECT_NE(pixel(blend.get(), x, 0), pixel(out.get(), x, 0));
    } else {
      EXPECT_EQ(pixel(out.get(), x, 0), pixel(blend.get(), x, 0));
    }
  }
}

TEST(Paster, ExternalMaskMethods)
{
  // Mask alpha 128 (eA), foreground alpha 255 (A).
  const struct {
    int method, alpha;
  } cases[] = {{kMethodNormal, 128}, {kMethodMax, 255}, {kMethodMin, 128}, {kMethodProduct, 128}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    FakeHost h;
    pasterHost(h, makePic(2, 1, {0, 0, 0, 0}), makePic(2, 1, {255, 255, 255, 255}), 1.0f);
    h.inputs[kPaMask] = kMask;
    h.addRender(kMask, makePic(2, 1, {0, 0, 0, 128}).release());
    h.longs[kPaMethod] = c.method;
    Result out(PasterTool_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    EXPECT_EQ(pixel(out.get(), 1, 0)[3], c.alpha);
    EXPECT_EQ(h.renderCalls[kMask], 1);
  }
}

TEST(Paster, ResultHasTheBackgroundsPlace)
{
  // A foreground larger than the background is cut to it; opacity 0 leaves
  // every colour the background's and every alpha 0.
  for (float opacity : {1.0f, 0.0f}) {
    SCOPED_TRACE(opacity);
    FakeHost h;
    pasterHost(h, makePic(2, 2, {10, 20, 30, 255}, 3, -1), makePic(8, 8, {90, 90, 90, 255}, -2, -4), opacity);
    Result out(PasterTool_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->X, 3);
    EXPECT_EQ(out->Y, -1);
    EXPECT_EQ(out->Width, 2);
    EXPECT_EQ(out->Height, 2);
    for (int r = 0; r < 2; ++r)
      for (int x = 0; x < 2; ++x)
        EXPECT_EQ(pixel(out.get(), x, r), opacity > 0 ? grey(90, 255) : (Px{10, 20, 30, 0}));
  }
}

TEST(Paster, Failures)
{
  {
    FakeHost h; // an assigned mask that renders nothing: no result
    pasterHost(h, makePic(2, 1), makePic(2, 1), 1.0f);
    h.inputs[kPaMask] = kMask;
    EXPECT_EQ(PasterTool_RenderVideo(&h.inst), nullptr);
    EXPECT_TRUE(h.alive.empty());
  }
  {
    FakeHost h; // cancelled: the output is freed
    pasterHost(h, makePic(2, 2), makePic(2, 2), 1.0f);
    h.abortAfter = 0;
    EXPECT_EQ(PasterTool_RenderVideo(&h.inst), nullptr);
    EXPECT_TRUE(h.alive.empty());
    EXPECT_TRUE(h.faults.empty());
  }
  {
    FakeHost h;
    pasterHost(h, makePic(2, 2), makePic(2, 2), 1.0f);
    h.picNewBudget = 0;
    EXPECT_EQ(PasterTool_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.error, "Memory allocation error");
  }
}

namespace {

// Restores the default form when a test ends.
struct FormGuard {
  ~FormGuard() { BlendComposeForm(kComposeVector); }
};

} // namespace

TEST(BlendCompose, EveryFormGivesThePlainFormsBytes)
{
  // 259 pixels a row: two steps of the one-pass form and a tail for its
  // vector loops. The foreground's and matte's alphas run through every
  // value; colours cover 0, 255 and everything between.
  constexpr int kW = 259, kH = 1;
  Pic bg = makePic(kW, kH), fg = makePic(kW, kH), matte = makePic(kW, kH);
  uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    const int v = int(seed >> 16) & 511;
    return uint8_t(v < 40 ? 0 : v > 470 ? 255 : v & 255);
  };
  for (KLPicture* p : {bg.get(), fg.get(), matte.get()})
    for (int i = 0; i < kW * kH * 4; ++i) p->Pixels32[i] = next();
  for (int i = 0; i < kW; ++i) {
    fg->Pixels32[i * 4 + 3] = uint8_t(i);
    matte->Pixels32[i * 4 + 3] = uint8_t(255 - i);
  }
  FormGuard guard;
  const float opacities[] = {0.0f, 0.3f, 0.999f, 1.7f, std::nanf("")};
  // Modes, sources and methods past the lists behave as one in them (-1 as
  // a source, a mode outside the twelve); one of each stands for the rest.
  for (int mode = -1; mode <= 11; ++mode)
    for (int source = -1; source <= 5; ++source)
      for (int method = 0; method <= 5; ++method)
        for (float opacity : opacities)
          for (bool paster : {false, true}) {
              // The Paster tool with its own mask, Overlay with the foreground as matte.
              const KLPicture* m = paster ? matte.get() : fg.get();
              const auto run = [&](int form) {
                BlendComposeForm(form);
                FakeHost h;
                std::vector<uint8_t> bytes(size_t(kW) * kH * 4);
                if (paster) {
                  KLPicture* out = PasterCompose(bg.get(), fg.get(), m, opacity, source, method, mode, &h.inst);
                  if (out) std::memcpy(bytes.data(), out->Pixels32, bytes.size());
                  if (out) h.inst.Services->KLPicFree(out);
                } else {
                  Pic out = makePic(kW, kH);
                  BlendCompose(bg.get(), fg.get(), m, opacity, source, method, mode, &h.inst, out.get());
                  std::memcpy(bytes.data(), out->Pixels32, bytes.size());
                }
                return bytes;
              };
              const auto plain = run(kComposePlain);
              ASSERT_EQ(run(kComposeOnePass), plain) << mode << " " << source << " " << method << " " << opacity
                                                     << " " << paster;
              ASSERT_EQ(run(kComposeVector256), plain) << mode << " " << source << " " << method << " " << opacity
                                                       << " " << paster;
              ASSERT_EQ(run(kComposeVector), plain) << mode << " " << source << " " << method << " " << opacity
                                                    << " " << paster;
            }
}

TEST(BlendCompose, OutputMayBeTheBackground)
{
  FormGuard guard;
  Pic fg = makePic(5, 3, {200, 10, 90, 128});
  std::vector<uint8_t> want;
  for (int form : {kComposePlain, kComposeVector256, kComposeVector}) {
    BlendComposeForm(form);
    FakeHost h;
    Pic bg = makePic(5, 3, {20, 40, 60, 255});
    ASSERT_EQ(BlendCompose(bg.get(), fg.get(), fg.get(), 0.8f, kSourceAlpha, kMethodNormal, kModeScreen, &h.inst,
                           bg.get()),
              bg.get());
    const std::vector<uint8_t> got(bg->Pixels32, bg->Pixels32 + 5 * 3 * 4);
    if (want.empty()) want = got;
    else EXPECT_EQ(got, want);
  }
  // Screen of 20 under 200: 20 + 200 * 235 / 255 = 204; alpha 128 * 0.8 = 102.
  EXPECT_EQ(want[0], 20 + (204 - 20) * (102 * 4096 / 255) / 4096);
  EXPECT_EQ(want[3], 102);
}
