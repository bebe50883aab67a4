// The compositing effects and keyers as clips of a timeline: their forms as
// the host built them from the declaration lines, their inputs taken from
// the tracks below, and the same picture whether the synchronous renderer
// calls the real-time callback or the video worker the picture-returning one.
#include "renderfixture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

using namespace e2e;

namespace {

class CompositingRender : public RenderingTest {};

constexpr int kW = 40, kH = 24;

KLClip* solid(KLTrack* t, int red, int green, int blue, double alpha = 1.0)
{
  KLClip* c = place(effect("SolidColor KL2 native"), t, 0, 4);
  if (c) {
    setColor(c, "Color", red, green, blue);
    setConst(c, "Alpha", alpha);
  }
  return c;
}

// A gradient between two colours; alpha from Alpha1 to Alpha2.
KLClip* gradient(KLTrack* t, int type, std::array<int, 3> c1, std::array<int, 3> c2, double a1, double a2)
{
  KLClip* c = place(effect("Gradient KL2 native"), t, 0, 4);
  if (!c) return nullptr;
  setInt(c, "Type", type);
  setColor(c, "Color1", c1[0], c1[1], c1[2]);
  setColor(c, "Color2", c2[0], c2[1], c2[2]);
  setConst(c, "Alpha1", a1);
  setConst(c, "Alpha2", a2);
  return c;
}

// An effect on track 2 of a three-track timeline, its two inputs on tracks
// 0 and 1.
KLClip* onTop(KLProject* p, const char* sign, const char* input0, const char* input1)
{
  KLClip* c = place(effect(sign), track(p, 2), 0, 4);
  if (!c) return nullptr;
  setInput(c, input0, track(p, 0));
  setInput(c, input1, track(p, 1));
  return c;
}

// Every pixel of f against a model of the effect over its two input frames.
void expectModel(const Frame& f, const Frame& in0, const Frame& in1,
                 const std::function<std::array<int, 4>(const Frame&, const Frame&, int, int)>& model)
{
  int wrong = 0;
  for (int y = 0; y < f.h; ++y)
    for (int x = 0; x < f.w; ++x) {
      const std::array<int, 4> want = model(in0, in1, x, y);
      for (int c = 0; c < 4; ++c)
        if (f.at(x, y, c) != want[size_t(c)] && wrong++ < 5)
          ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": " << f.at(x, y, c) << " != "
                        << want[size_t(c)];
    }
  EXPECT_EQ(wrong, 0);
}

} // namespace

TEST_F(CompositingRender, FormsAsDeclared)
{
  kelmoraModule();
  using Fields = std::vector<std::string>;
  const struct {
    const char* sign;
    Fields fields; // name, and "/n" for n items
  } cases[] = {
    {"Overlay for TR4",
     {"Background", "Foreground", "Opacity", "Opacity Source/6", "Opacity Method/3", "Blending Mode/12"}},
    {"Paster KL2 native",
     {"Background", "Foreground", "Mask", "Opacity", "Opacity Source/6", "Opacity Method/6", "Blending Mode/12"}},
    {"Bluescreen KL2 native",
     {"Background", "Input", "Delta1", "Delta2", "Shrink", "Noiseclean", "Opacity", "Keymode/2"}},
    {"Color Keyer TR5 native", {"Input", "Background", "Color", "D1", "D2", "Opacity"}},
    {"Color Keyer KL1 native", {"Background", "Keyed input", "Color", "D1", "A1", "D2", "A2"}},
    {"AlphaEx KL2 native", {"Input", "Value", "AffectColor/3", "Mode/3"}},
    {"UniKeyer KL1 native",
     {"Background", "Foreground", "Hue Enable", "Hue", "Hue group/2", "Lightness Enable", "Lightness",
      "Lightness group/2", "Difference Enable", "Color", "Difference", "Difference group/3", "Combine/3", "Shrink"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sign);
    EXPECT_EQ(fieldsOf(c.sign), c.fields);
  }
}

TEST_F(CompositingRender, OverlayLaysTheForegroundOnTheBackground)
{
  // Background opaque teal; foreground a linear gradient from yellow to
  // blue whose alpha rises from 0 to 1.
  KLProject* p = newTimeline(3);
  ASSERT_TRUE(solid(track(p, 0), 20, 200, 100));
  ASSERT_TRUE(gradient(track(p, 1), 0, {255, 255, 0}, {0, 0, 255}, 0.0, 1.0));
  KLClip* overlay = onTop(p, "Overlay for TR4", "Background", "Foreground");
  ASSERT_TRUE(overlay);
  const Frame bg = render(track(p, 0), 1.0, kW, kH);
  const Frame fg = render(track(p, 1), 1.0, kW, kH);

  // The new clip's defaults: opacity 1 from the foreground's alpha, Normal.
  const Frame f = render(track(p, 2), 1.0, kW, kH);
  ASSERT_EQ(f.result, 1) << f.error;
  expectModel(f, bg, fg, [](const Frame& b, const Frame& fr, int x, int y) {
    const int o = fr.at(x, y, 3), cw = o * 4096 / 255;
    std::array<int, 4> v{};
    for (int c = 0; c < 3; ++c)
      v[size_t(c)] = o >= 255 ? fr.at(x, y, c) : (b.at(x, y, c) * (4096 - cw) + fr.at(x, y, c) * cw) >> 12;
    v[3] = o;
    return v;
  });
  expectWorkerFrame(track(p, 2), f);

  // Other settings, each on a timeline of its own (the engine keeps what
  // its worker rendered): both callbacks still agree.
  const struct {
    int mode, method, source;
    double opacity;
  } settings[] = {{2, 0, 3, 0.6}, {11, 2, 4, 1.0}, {6, 1, 5, 0.8}};
  for (const auto& s : settings) {
    SCOPED_TRACE(s.mode);
    KLProject* q = newTimeline(3);
    ASSERT_TRUE(solid(track(q, 0), 20, 200, 100));
    ASSERT_TRUE(gradient(track(q, 1), 0, {255, 255, 0}, {0, 0, 255}, 0.0, 1.0));
    KLClip* o = onTop(q, "Overlay for TR4", "Background", "Foreground");
    ASSERT_TRUE(o);
    setInt(o, "Blending Mode", s.mode);
    setInt(o, "Opacity Method", s.method);
    setInt(o, "Opacity Source", s.source);
    setConst(o, "Opacity", s.opacity);
    const Frame g = render(track(q, 2), 1.0, kW, kH);
    ASSERT_EQ(g.result, 1) << g.error;
    EXPECT_FALSE(g == f);
    expectWorkerFrame(track(q, 2), g);
  }

  // A 64-bit frame: the real-time callback writes nothing.
  const Frame deep = render(track(p, 2), 1.0, kW, kH, 64);
  EXPECT_EQ(deep.result, 0);
  EXPECT_EQ(deep.bytes, std::vector<uint8_t>(deep.bytes.size(), 0xA5));
}

TEST_F(CompositingRender, BluescreenKeysTheInputOverTheBackground)
{
  // Input: a linear gradient from pure blue to grey; background opaque red.
  KLProject* p = newTimeline(3);
  ASSERT_TRUE(solid(track(p, 0), 220, 30, 10));
  ASSERT_TRUE(gradient(track(p, 1), 0, {0, 0, 255}, {128, 128, 128}, 1.0, 1.0));
  KLClip* key = onTop(p, "Bluescreen KL2 native", "Background", "Input");
  ASSERT_TRUE(key);
  setConst(key, "Noiseclean", 0.0);
  const Frame bg = render(track(p, 0), 1.0, kW, kH);
  const Frame in = render(track(p, 1), 1.0, kW, kH);
  const Frame f = render(track(p, 2), 1.0, kW, kH);
  ASSERT_EQ(f.result, 1) << f.error;
  // Delta1 0.25, Delta2 0, Opacity 1, no shrink.
  expectModel(f, bg, in, [](const Frame& b, const Frame& k, int x, int y) {
    const int blue = k.at(x, y, 0), m = std::max(k.at(x, y, 1), k.at(x, y, 2));
    const float d1 = 0.25f * 255;
    const float fv = blue >= m + d1 ? 0.0f : blue <= m ? 1.0f : 1 - float(blue - m) / d1;
    const int a = (int(fv * 4096) * 255) >> 12;
    const int w = std::min(int((long double)a * 16.062746f), 4096);
    std::array<int, 4> v{};
    v[0] = (b.at(x, y, 0) * (4096 - w) + std::min(blue, m) * w) >> 12;
    for (int c = 1; c < 3; ++c) v[size_t(c)] = (b.at(x, y, c) * (4096 - w) + k.at(x, y, c) * w) >> 12;
    v[3] = a;
    return v;
  });
  EXPECT_EQ(f.at(0, 0, 3) == 0 || f.at(kW - 1, kH - 1, 3) == 0, true) << "a pure blue end is keyed out";
  expectWorkerFrame(track(p, 2), f);

  // Noise clean, shrink, opacity and green keying, each on a timeline of
  // its own: both callbacks agree.
  const struct {
    double noise, shrink, opacity;
    int keymode;
  } settings[] = {{0.5, 0.0, 1.0, 0}, {0.3, 0.08, 0.7, 0}, {0.0, 0.05, 1.0, 1}};
  for (const auto& s : settings) {
    SCOPED_TRACE(testing::Message() << s.noise << " " << s.shrink);
    KLProject* q = newTimeline(3);
    ASSERT_TRUE(solid(track(q, 0), 220, 30, 10));
    ASSERT_TRUE(gradient(track(q, 1), 0, {0, 0, 255}, {128, 128, 128}, 1.0, 1.0));
    KLClip* k = onTop(q, "Bluescreen KL2 native", "Background", "Input");
    ASSERT_TRUE(k);
    setConst(k, "Noiseclean", s.noise);
    setConst(k, "Shrink", s.shrink);
    setConst(k, "Opacity", s.opacity);
    setInt(k, "Keymode", s.keymode);
    const Frame g = render(track(q, 2), 1.0, kW, kH);
    ASSERT_EQ(g.result, 1) << g.error;
    EXPECT_FALSE(g == f);
    expectWorkerFrame(track(q, 2), g);
  }

  const Frame deep = render(track(p, 2), 1.0, kW, kH, 64);
  EXPECT_EQ(deep.result, 0);
  EXPECT_EQ(deep.error, "Unsupported pixel size");
  EXPECT_EQ(deep.bytes, std::vector<uint8_t>(deep.bytes.size(), 0xA5));
}

TEST_F(CompositingRender, ColorKeyerTR5)
{
  // Input: a gradient from the key colour to white; background opaque grey.
  KLProject* p = newTimeline(3);
  ASSERT_TRUE(solid(track(p, 0), 90, 90, 90));
  ASSERT_TRUE(gradient(track(p, 1), 0, {0, 200, 255}, {255, 255, 255}, 1.0, 1.0));
  KLClip* key = onTop(p, "Color Keyer TR5 native", "Background", "Input");
  ASSERT_TRUE(key);
  const Frame in = render(track(p, 1), 1.0, kW, kH);
  const Frame bg = render(track(p, 0), 1.0, kW, kH);
  const Frame f = render(track(p, 2), 1.0, kW, kH);
  ASSERT_EQ(f.result, 1) << f.error;
  // The new clip's key (0, 200, 255), thresholds 51 and 102, opacity 255.
  expectModel(f, in, bg, [](const Frame& k, const Frame& b, int x, int y) {
    const int d = (std::abs(k.at(x, y, 2) - 0) + std::abs(k.at(x, y, 1) - 200) + std::abs(k.at(x, y, 0) - 255)) / 3;
    const int e = std::clamp((d - 51) * 255 / 51, 0, 255);
    std::array<int, 4> v{b.at(x, y, 0), b.at(x, y, 1), b.at(x, y, 2), 0};
    if (e >= 255) return std::array<int, 4>{k.at(x, y, 0), k.at(x, y, 1), k.at(x, y, 2), 255};
    if (e > 0) {
      const int c = e * 4096 / 255;
      for (int i = 0; i < 3; ++i) v[size_t(i)] = (v[size_t(i)] * (4096 - c) + k.at(x, y, i) * c) >> 12;
      v[3] = e;
    }
    return v;
  });
  int keyed = 0;
  for (int x = 0; x < kW; ++x) keyed += f.at(x, 0, 3) == 0;
  EXPECT_GT(keyed, 0);

  const Frame deep = render(track(p, 2), 1.0, kW, kH, 64);
  EXPECT_EQ(deep.result, 0);
  EXPECT_EQ(deep.error, "Color Keyer: Unsupported color depth");
}

TEST_F(CompositingRender, KelmoraEffects)
{
  kelmoraModule();
  // Paster: a blue foreground through a half-transparent white mask, "A*eA"
  // of the mask's alpha and the foreground's.
  {
    KLProject* p = newTimeline(4);
    ASSERT_TRUE(solid(track(p, 0), 200, 0, 0));
    ASSERT_TRUE(solid(track(p, 1), 0, 0, 255));
    ASSERT_TRUE(solid(track(p, 2), 255, 255, 255, 0.5));
    KLClip* paster = place(effect("Paster KL2 native"), track(p, 3), 0, 4);
    ASSERT_TRUE(paster);
    setInput(paster, "Background", track(p, 0));
    setInput(paster, "Foreground", track(p, 1));
    setInput(paster, "Mask", track(p, 2));
    setInt(paster, "Opacity Method", 5);
    const Frame f = render(track(p, 3), 1.0, kW, kH);
    ASSERT_EQ(f.result, 1) << f.error;
    // Mask alpha 127: C = 2039; blue (0 * 2057 + 255 * 2039) >> 12, red
    // (200 * 2057) >> 12.
    EXPECT_EQ(f.px(3, 5), 0x7F000000u | uint32_t((200 * 2057) >> 12) << 16 | uint32_t((255 * 2039) >> 12));
    expectWorkerFrame(track(p, 3), f);
  }
  // Color Keyer KL1: keyed input pure blue (the new clip's key) over red: the
  // background shows with alpha 0; without a background, transparent black.
  {
    KLProject* p = newTimeline(3);
    ASSERT_TRUE(solid(track(p, 0), 200, 0, 0));
    ASSERT_TRUE(solid(track(p, 1), 0, 0, 255));
    KLClip* key = onTop(p, "Color Keyer KL1 native", "Background", "Keyed input");
    ASSERT_TRUE(key);
    Frame f = render(track(p, 2), 1.0, kW, kH);
    ASSERT_EQ(f.result, 1) << f.error;
    EXPECT_EQ(f.px(7, 7), 0x00C80000u);
    setColor(key, "Color", 0, 255, 0); // far from the key: A2 covers
    f = render(track(p, 2), 1.0, kW, kH);
    EXPECT_EQ(f.px(7, 7), 0xFF0000FFu);
    setInput(key, "Background", nullptr);
    f = render(track(p, 2), 1.0, kW, kH);
    EXPECT_EQ(f.px(7, 7), 0xFF0000FFu);
  }
  // AlphaEx grows a gradient's alpha and paints it grey (the new clip's
  // "R=G=B=A"); its input is the track below.
  {
    KLProject* p = newTimeline(2);
    ASSERT_TRUE(gradient(track(p, 0), 2, {255, 0, 0}, {0, 255, 0}, 0.0, 1.0));
    ASSERT_TRUE(place(effect("AlphaEx KL2 native"), track(p, 1), 0, 4));
    const Frame in = render(track(p, 0), 1.0, kW, kH);
    const Frame f = render(track(p, 1), 1.0, kW, kH);
    ASSERT_EQ(f.result, 1) << f.error;
    bool grown = false;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        ASSERT_GE(f.at(x, y, 3), in.at(x, y, 3));
        grown |= f.at(x, y, 3) > in.at(x, y, 3);
        ASSERT_EQ(f.at(x, y, 0), f.at(x, y, 3));
        ASSERT_EQ(f.at(x, y, 2), f.at(x, y, 3));
      }
    EXPECT_TRUE(grown);
  }
  // Keyer: a lightness key over a black background; the curve of Lightness
  // held at 0.5 keys everything to 128.
  {
    KLProject* p = newTimeline(3);
    ASSERT_TRUE(solid(track(p, 0), 0, 0, 0));
    ASSERT_TRUE(solid(track(p, 1), 255, 255, 255));
    KLClip* key = onTop(p, "UniKeyer KL1 native", "Background", "Foreground");
    ASSERT_TRUE(key);
    setInt(key, "Lightness Enable", 1);
    setConst(key, "Lightness", 0.5);
    const Frame f = render(track(p, 2), 1.0, kW, kH);
    ASSERT_EQ(f.result, 1) << f.error;
    const uint32_t c = (255 * (128 * 4096 / 255)) >> 12;
    EXPECT_EQ(f.px(4, 4), 0x80000000u | c << 16 | c << 8 | c);
  }
}
