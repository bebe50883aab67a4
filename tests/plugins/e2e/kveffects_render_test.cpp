// The second effects module as the program loads it from bin/libraries, and
// its effects as filters over a clip on the track below, rendered by the
// engine.
#include "e2efixture.h"

#include <algorithm>
#include <cstring>

#if __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#endif

using namespace e2e;

namespace {

struct Row {
  const char* sign;
  const char* name;
};

// The module's built effects, in its order.
const Row kRows[] = {
    {"Aged Film (KL plug-in SDK effect)", "Filters/Special/Aged Film"},
    {"Brightness & Contrast (KL plug-in SDK effect)", "Filters/ColorAdjust/Brightness & Contrast"},
    {"Chaotic Fade (KL plug-in SDK effect)", "Filters/Fade/Chaotic Fade"},
    {"Colorize (KL plug-in SDK effect)", "Filters/ColorAdjust/Colorize"},
    {"Deflate (KL plug-in SDK effect)", "Filters/3D Warp/Deflate"},
    {"Dither (KL plug-in SDK effect)", "Filters/Fade/Dither"},
    {"Edge Detection (KL plug-in SDK effect)", "Filters/Standard/Edge Detection"},
    {"Emboss (KL plug-in SDK effect)", "Filters/Standard/Emboss"},
    {"Fade (KL plug-in SDK effect)", "Filters/Fade/Fade"},
    {"Fire (KV-Effect converted to SDK)", "Filters/Weather/Fire"},
    {"Fireworks (KV-Effect converted to SDK)", "Filters/Weather/Fireworks"},
    {"Flame (KL plug-in SDK effect)", "Sources/Flame"},
    {"Flip (KL plug-in SDK effect)", "Filters/Special/Flip"},
    {"Flying Object (KL plug-in SDK effect)", "Filters/Weather/Flying Object"},
    {"Frame (KL plug-in SDK effect)", "Filters/Special/Frame"},
    {"Glue (KL plug-in SDK effect)", "Filters/2D Warp/Glue"},
    {"Histogram (KL plug-in SDK effect)", "Filters/Standard/Histogram"},
    {"Incognito (KL plug-in SDK effect)", "Filters/Special/Incognito"},
    {"Inflate (KL plug-in SDK effect)", "Filters/3D Warp/Inflate"},
    {"It looks like lightning", "Filters/Weather/LightningBolt"},
    {"Maximize (KL plug-in SDK effect)", "Filters/Standard/Maximize"},
    {"Denoise (KL plug-in SDK effect)", "Filters/Standard/Denoise"},
    {"Minimize (KL plug-in SDK effect)", "Filters/Standard/Minimize"},
    {"NewsPrint (KL plug-in SDK effect)", "Filters/Paint/NewsPrint"},
    {"Noise (KL plug-in SDK effect)", "Sources/Noise"},
    {"Oil Paint (KL plug-in SDK effect)", "Filters/Paint/Oil Paint"},
    {"Plasma (KL plug-in SDK effect)", "Sources/Plasma"},
    {"Rain (KV-Effect converted to SDK)", "Filters/Weather/Rain"},
    {"Random Fade (KL plug-in SDK effect)", "Filters/Fade/Random Fade"},
    {"Rewind (KL plug-in SDK effect)", "Filters/Special/Rewind"},
    {"Ripple (KL plug-in SDK effect)", "Filters/2D Warp//Ripple"},
    {"Roman Mosaic (KL plug-in SDK effect)", "Filters/Paint/Roman Mosaic"},
    {"Rotate (KL plug-in SDK effect)", "Filters/Special/Rotate"},
    {"Rustle (KL plug-in SDK effect)", "Filters/Weather/Rustle"},
    {"Sharpen (KL plug-in SDK effect)", "Filters/Standard/Sharpen"},
    {"Snow (KL plug-in SDK effect)", "Filters/Weather/Snow"},
    {"Stars (KL plug-in SDK effect)", "Filters/Weather/Stars"},
    {"Swirl (KL plug-in SDK effect)", "Filters/2D Warp/Swirl"},
    {"Threshold (KL plug-in SDK effect)", "Filters/Color/Threshold"},
    {"Wind (KL plug-in SDK effect)", "Filters/Weather/Wind"},
    {"XOR Color (KL plug-in SDK effect)", "Filters/ColorAdjust/XOR Color"},
};

// The sources of the module: no input, a track of their own.
bool isSource(const char* sign)
{
  for (const char* s : {"Flame (KL plug-in SDK effect)", "Noise (KL plug-in SDK effect)", "Plasma (KL plug-in SDK effect)"})
    if (std::strcmp(s, sign) == 0) return true;
  return false;
}

// Rewind pulls its input itself: a picture render, not a real-time one.
bool pullsInput(const char* sign) { return std::strcmp(sign, "Rewind (KL plug-in SDK effect)") == 0; }

std::string modulePath() { return librariesDir() + "/kpx.kveffects.so"; }

class KvEffects : public EndToEnd {
protected:
  // A two-track timeline: a source on the bottom track over [0, 2] and the
  // effect over the same span on the track above, its input the bottom track.
  // A source of the module lies alone on a one-track timeline.
  KLClip* over(const char* sign, const char* source = "Gradient KL2 native")
  {
    if (isSource(sign)) {
      p = newTimeline(1);
      below = nullptr;
      top = track(p, 0);
      return place(effect(sign), top, 0, 2);
    }
    p = newTimeline(2);
    below = place(effect(source), track(p, 0), 0, 2);
    top = track(p, 1);
    KLClip* c = place(effect(sign), top, 0, 2);
    if (c) setInput(c, "InputA", track(p, 0));
    return c;
  }
  Frame in(double t, int w, int h) { return render(track(p, 0), t, w, h); }
  Frame out(double t, int w, int h, int depth = 32) { return render(top, t, w, h, depth); }

  KLProject* p = nullptr;
  KLClip* below = nullptr;
  KLTrack* top = nullptr;
};

TEST_F(KvEffects, LoadedFromTheLibrariesFolderInTheModulesOrder)
{
  const std::vector<std::string> log = logLines();
  EXPECT_NE(std::find(log.begin(), log.end(), "Library loaded: " + modulePath()), log.end());
  std::vector<std::string> names;
  for (const Row& r : kRows) names.push_back(r.name);
  EXPECT_EQ(effectsLoadedBy(modulePath()), names);
  // Every declaration line ran: nothing but the effects was logged.
  for (const std::string& l : loggedWhileLoading(modulePath())) EXPECT_EQ(l.rfind("Effect loaded: '", 0), 0u) << l;

  for (const Row& r : kRows) {
    const KLEffectClass* cls = effect(r.sign);
    ASSERT_TRUE(cls);
    EXPECT_STREQ(cls->Name, r.name);
    EXPECT_TRUE(cls->active);
    EXPECT_EQ(cls->Version, 1);
    EXPECT_EQ(cls->RenderVideoFunctionRT != nullptr, !pullsInput(r.sign));
    EXPECT_EQ(cls->RenderVideoFunction != nullptr, pullsInput(r.sign));
  }
  // The group of Histogram holds its two limits.
  KLProject* t = newTimeline(1);
  KLClip* c = place(effect("Histogram (KL plug-in SDK effect)"), track(t, 0), 0, 1);
  ASSERT_TRUE(c);
  EXPECT_EQ(KLDataFieldItemCount(&c->cls->df, field(c, "Valid Range")), 2);
}

TEST_F(KvEffects, EveryEffectRendersOverTheClipBelowAndRefusesDeepFrames)
{
  const int w = 40, h = 30;
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.sign);
    ASSERT_TRUE(over(r.sign));
    for (double t : {0.0, 0.7, 1.5}) {
      const Frame f = out(t, w, h);
      ASSERT_EQ(f.result, 1) << f.error;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) ASSERT_NE(f.px(x, y), 0xA5A5A5A5u) << "unwritten " << x << "," << y;
    }
    const Frame deep = out(0.7, 8, 6, 64);
    EXPECT_EQ(deep.result, 0);
    EXPECT_EQ(deep.error, pullsInput(r.sign) ? "Unsupported pixel depth" : "Unsupported pixel size");
    EXPECT_EQ(deep.bytes, std::vector<uint8_t>(deep.bytes.size(), 0xA5)) << "nothing written";
  }
}

TEST_F(KvEffects, ParametersReachTheEffectsByTheirFields)
{
  const int w = 12, h = 9;
  struct Case {
    const char* sign;
    void (*set)(KLClip*);
    int red, green, blue; // of the solid colour below
    uint32_t want;        // every pixel, as 0xAARRGGBB
  };
  const Case cases[] = {
      // Defaults give the input.
      {"Brightness & Contrast (KL plug-in SDK effect)", [](KLClip*) {}, 64, 65, 192, 0xFF4041C0u},
      {"Brightness & Contrast (KL plug-in SDK effect)", [](KLClip* c) { setConst(c, "Contrast", 1.0); }, 64, 65, 192,
       0xFF0002FFu},
      {"Colorize (KL plug-in SDK effect)", [](KLClip* c) { setConst(c, "Red", -255.0); }, 200, 10, 20, 0xFF000A54u},
      {"Threshold (KL plug-in SDK effect)",
       [](KLClip* c) {
         setInt(c, "LowRedStart", 100);
         setInt(c, "LowRedEnd", 100);
       },
       99, 10, 20, 0xFF000A14u},
      {"Histogram (KL plug-in SDK effect)", [](KLClip*) {}, 100, 100, 100, 0xFF000000u},
      {"Fade (KL plug-in SDK effect)",
       [](KLClip* c) {
         setColor(c, "Color", 255, 0, 0);
         setConst(c, "Opacity", 0.5);
       },
       0, 0, 255, 0xBF7F007Fu}, // halfway: 127 both ways, alpha 127 + 64
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sign);
    KLClip* clip = over(c.sign, "SolidColor KL2 native");
    ASSERT_TRUE(clip && below);
    setColor(below, "Color", c.red, c.green, c.blue);
    setConst(below, "Alpha", 1.0);
    c.set(clip);
    const Frame f = out(1.0, w, h);
    ASSERT_EQ(f.result, 1) << f.error;
    EXPECT_EQ(f.px(0, 0), c.want);
    EXPECT_EQ(f.px(w - 1, h - 1), c.want);
  }
}

TEST_F(KvEffects, WarpsWeatherAndFireworksReadTheirFields)
{
  const int w = 48, h = 36;
  // Deflate forward starts from the input, backward from its strongest (the
  // clip spans 2 seconds).
  KLClip* c = over("Deflate (KL plug-in SDK effect)");
  ASSERT_TRUE(c);
  setConst(c, "Intensity", 1.0);
  setInt(c, "Direction", 0);
  EXPECT_TRUE(out(0.0, w, h) == in(0.0, w, h));
  EXPECT_FALSE(out(1.0, w, h) == in(1.0, w, h));
  setInt(c, "Direction", 1);
  EXPECT_FALSE(out(0.0, w, h) == in(0.0, w, h));

  // Rain of visibility 0 leaves the picture; the default shows.
  c = over("Rain (KV-Effect converted to SDK)");
  ASSERT_TRUE(c);
  EXPECT_FALSE(out(0.5, w, h) == in(0.5, w, h));
  setConst(c, "Lambda", 0.0);
  EXPECT_TRUE(out(0.5, w, h) == in(0.5, w, h));

  // The flying object has not started at the clip start.
  ASSERT_TRUE(over("Flying Object (KL plug-in SDK effect)"));
  EXPECT_TRUE(out(0.0, w, h) == in(0.0, w, h));
  EXPECT_FALSE(out(0.8, w, h) == in(0.8, w, h));

  // A living time of 0 from a project renders as 1.
  c = over("Fireworks (KV-Effect converted to SDK)");
  ASSERT_TRUE(c);
  setInt(c, "Velocity", 1);
  const Frame one = out(0.5, w, h);
  ASSERT_EQ(one.result, 1) << one.error;
  EXPECT_FALSE(one == in(0.5, w, h));
  setInt(c, "Velocity", 0);
  EXPECT_TRUE(out(0.5, w, h) == one);
}

TEST_F(KvEffects, FadeAndXorFollowTheClipTime)
{
  const int w = 16, h = 12;
  ASSERT_TRUE(over("Fade (KL plug-in SDK effect)"));
  const Frame start = out(0.0, w, h);
  ASSERT_EQ(start.result, 1) << start.error;
  EXPECT_EQ(start.px(3, 4), 0xFF000000u) << "black at the clip start";

  ASSERT_TRUE(over("XOR Color (KL plug-in SDK effect)"));
  const Frame x = out(0.0, w, h);
  ASSERT_EQ(x.result, 1) << x.error;
  EXPECT_TRUE(x == in(0.0, w, h)) << "unchanged at the clip start";
}

TEST_F(KvEffects, LightningFrameAndSourcesFollowTheirFields)
{
  const int w = 48, h = 36;
  // The clip spans 2 seconds: time 1.0 is its middle.
  KLClip* c = over("It looks like lightning");
  ASSERT_TRUE(c);
  setConst(c, "Appearance", 0.0);
  EXPECT_TRUE(out(1.0, w, h) == in(1.0, w, h));
  setConst(c, "Appearance", 0.5);
  EXPECT_FALSE(out(1.0, w, h) == in(1.0, w, h));

  // Frame's default keys: nothing at the start, a frame in the middle.
  c = over("Frame (KL plug-in SDK effect)");
  ASSERT_TRUE(c);
  EXPECT_TRUE(out(0.0, w, h) == in(0.0, w, h));
  const Frame framed = out(1.0, w, h);
  EXPECT_FALSE(framed == in(1.0, w, h));
  EXPECT_EQ(framed.px(w / 2, h / 2), in(1.0, w, h).px(w / 2, h / 2)) << "the middle shows the clip";

  // (The gradient below runs up the picture: the rustle shows, a wind would not.)
  ASSERT_TRUE(over("Rustle (KL plug-in SDK effect)"));
  EXPECT_FALSE(out(1.0, w, h) == in(1.0, w, h));

  // Plasma's opacity is every pixel's alpha; Noise's grey never reaches white.
  c = over("Plasma (KL plug-in SDK effect)");
  ASSERT_TRUE(c);
  setConst(c, "Opacity", 0.5);
  const Frame plasma = out(1.0, w, h);
  ASSERT_EQ(plasma.result, 1) << plasma.error;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_EQ(plasma.at(x, y, 3), 127);
  ASSERT_TRUE(over("Noise (KL plug-in SDK effect)"));
  const Frame noise = out(1.0, w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_LT(noise.at(x, y, 2), 255);
}

TEST_F(KvEffects, PaintAndSpecialFiltersReadTheirFields)
{
  const int w = 40, h = 30;
  // NewsPrint: only black and white.
  KLClip* c = over("NewsPrint (KL plug-in SDK effect)");
  ASSERT_TRUE(c);
  setInt(c, "DotType", 0);
  const Frame news = out(1.0, w, h);
  ASSERT_EQ(news.result, 1) << news.error;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_TRUE(news.px(x, y) == 0xFF000000u || news.px(x, y) == 0xFFFFFFFFu);

  // Flip twice over is the input; Flip "Both" is Rotate "180".
  c = over("Flip (KL plug-in SDK effect)");
  ASSERT_TRUE(c);
  setInt(c, "Direction", 2);
  const Frame both = out(1.0, w, h), source = in(1.0, w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_EQ(both.px(x, y), source.px(w - 1 - x, h - 1 - y));
  c = over("Rotate (KL plug-in SDK effect)");
  ASSERT_TRUE(c);
  setInt(c, "Angle", 2);
  EXPECT_TRUE(out(1.0, w, h) == both);
  // A quarter turn of a frame wider than high: transparent black left of the
  // square.
  setInt(c, "Angle", 1);
  const Frame turned = out(1.0, w, h);
  EXPECT_EQ(turned.px(0, 0), 0u);
  EXPECT_EQ(turned.px(w - h - 1, h - 1), 0u);

  // Incognito with an empty area and Roman Mosaic's grout.
  c = over("Incognito (KL plug-in SDK effect)");
  ASSERT_TRUE(c);
  setConst(c, "Size X", 0.0);
  EXPECT_TRUE(out(1.0, w, h) == in(1.0, w, h));
  ASSERT_TRUE(over("Roman Mosaic (KL plug-in SDK effect)"));
  EXPECT_EQ(out(1.0, w, h).px(0, 15), 0xFFC0C0C0u);

  // Aged Film turns a white input sepia: red 224, green 192, blue 144.
  c = over("Aged Film (KL plug-in SDK effect)", "SolidColor KL2 native");
  ASSERT_TRUE(c && below);
  setColor(below, "Color", 255, 255, 255);
  setConst(below, "Alpha", 1.0);
  setConst(c, "DustNum", 0.0);
  const Frame aged = out(1.0, w, h);
  ASSERT_EQ(aged.result, 1) << aged.error;
  EXPECT_EQ(aged.px(5, 0), 0xFFE0C090u);
  EXPECT_EQ(aged.px(17, h - 1), 0xFFE0C090u);
}

TEST_F(KvEffects, RewindPlaysTheClipBelowBackwards)
{
  // Six one-second solid clips below, red 20 .. 120; Rewind over [0, 6]
  // shows at t what the track holds at 6 - t - 0.0001.
  p = newTimeline(2);
  for (int k = 0; k < 6; ++k) {
    KLClip* s = place(effect("SolidColor KL2 native"), track(p, 0), k, k + 1);
    ASSERT_TRUE(s);
    setColor(s, "Color", 20 * (k + 1), 0, 0);
    setConst(s, "Alpha", 1.0);
  }
  top = track(p, 1);
  KLClip* c = place(effect("Rewind (KL plug-in SDK effect)"), top, 0, 6);
  ASSERT_TRUE(c);
  const int w = 8, h = 4;
  // Unassigned, it renders nothing and says why.
  const Frame none = out(0.5, w, h);
  EXPECT_EQ(none.result, 0);
  EXPECT_EQ(none.error, "Input A is not assigned");
  setInput(c, "InputA", track(p, 0));
  struct Case {
    double t;
    int red;
  };
  for (Case k : {Case{0.0, 120}, Case{0.5, 120}, Case{2.5, 80}, Case{5.5, 20}}) {
    SCOPED_TRACE(k.t);
    const uint32_t want = 0xFF000000u | uint32_t(k.red) << 16;
    const Frame f = out(k.t, w, h);
    ASSERT_EQ(f.result, 1) << f.error;
    EXPECT_EQ(f.px(0, 0), want);
    EXPECT_EQ(f.px(w - 1, h - 1), want);
    const auto d = request(top, k.t, w, h);
    ASSERT_EQ(d->px.size(), size_t(w * h)) << d->error;
    EXPECT_EQ(d->px[0], want);
    EXPECT_EQ(d->px.back(), want);
  }
  RenderShutdown();
}

// The bolts, the plasma grid and Frame's grid (made by the first render) go
// with their clips: deleting the clips leaves nothing for the leak checker.
TEST_F(KvEffects, DeletedClipsFreeTheirData)
{
  for (const char* sign : {"It looks like lightning", "Plasma (KL plug-in SDK effect)", "Frame (KL plug-in SDK effect)"}) {
    SCOPED_TRACE(sign);
    KLClip* c = over(sign);
    ASSERT_TRUE(c);
    if (std::strcmp(sign, "It looks like lightning") == 0) setConst(c, "Appearance", 0.5);
    const Frame f = out(1.0, 64, 48);
    ASSERT_EQ(f.result, 1) << f.error;
    KLLocker lock;
    EXPECT_NE(c->userData, nullptr);
    KLClipFree(c);
  }
#if __has_include(<sanitizer/lsan_interface.h>) && defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

} // namespace
