// Drop Shadow, Aureole and Bump as clips of a timeline, rendered by the
// render engine over an opaque red rectangle on a transparent frame that the
// tracks below make (a solid colour cut by the real-time Crop).
#include "renderfixture.h"

#include <cmath>
#include <dlfcn.h>
#include <filesystem>

using namespace e2e;

namespace {

class ComplexRender : public RenderingTest {
protected:
  // Tracks 0-2 of a new timeline: grey below, then red (blue 50, green 100,
  // red 200) cut to columns 10..19 and rows 8..15 of a 40 x 24 frame. The
  // effect goes on the track above.
  KLProject* scene(int tracks)
  {
    KLProject* p = newTimeline(tracks);
    EXPECT_TRUE(solid(track(p, 0), 100, 100, 100));
    EXPECT_TRUE(solid(track(p, 1), 200, 100, 50));
    KLClip* crop = place(effect("Crop TR5 native"), track(p, 2), 0, 4);
    EXPECT_TRUE(crop);
    if (crop) {
      setInt(crop, "Left", 10);
      setInt(crop, "Right", 20);
      setInt(crop, "Bottom", 8);
      setInt(crop, "Top", 8);
    }
    return p;
  }

  static KLClip* solid(KLTrack* t, int red, int green, int blue)
  {
    KLClip* c = place(effect("SolidColor KL2 native"), t, 0, 4);
    if (c) setColor(c, "Color", red, green, blue);
    return c;
  }
};

constexpr int kW = 40, kH = 24;

bool inRect(int x, int y) { return x >= 10 && x < 20 && y >= 8 && y < 16; }

// The class of the Sign declared by the module loaded from path (active or
// not).
KLEffectClass* classIn(const char* sign, const std::string& path)
{
  namespace fs = std::filesystem;
  for (KLEffectClass* c = KLEffectFirst(); c; c = c->next) {
    Dl_info info{};
    std::error_code ec;
    if (c->Sign && std::string(c->Sign) == sign && c->InitFunction &&
        dladdr(reinterpret_cast<const void*>(c->InitFunction), &info) && info.dli_fname &&
        fs::equivalent(info.dli_fname, path, ec))
      return c;
  }
  ADD_FAILURE() << sign << " in " << path;
  return nullptr;
}

// The shadow moves 4 pixels right: Direction 0.25 and an offset of 4 of the
// frame's half diagonal.
void shiftRight4(KLClip* c)
{
  setConst(c, "Direction", 0.25);
  setConst(c, "Offset", 8 / std::sqrt(double(kW) * kW + double(kH) * kH));
}

} // namespace

TEST_F(ComplexRender, DropShadowFilterUnderBothHostNames)
{
  // The program's filter reads Full Alpha as on (the Kelmora record was never
  // declared there); the copy loaded under "Kelmora" reads it from a field
  // its filter does not have: off, so the object keeps the shadow's alpha.
  const std::string kelmora = kelmoraModule();
  const struct {
    const char* host;
    KLEffectClass* cls;
    bool fullAlpha;
  } cases[] = {
    {"Tavrin", KLEffectFind("DropShadow TR filter", nullptr), true},
    {"Kelmora", classIn("DropShadow TR filter", kelmora), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    ASSERT_TRUE(c.cls);
    KLProject* p = scene(4);
    KLClip* shadow = place(c.cls, track(p, 3), 0, 4);
    ASSERT_TRUE(shadow);
    setInput(shadow, "Input", track(p, 2));
    setConst(shadow, "Shadow Opacity", 1.0);
    setColor(shadow, "Color", 0, 0, 40);
    shiftRight4(shadow);
    const Frame f = render(track(p, 3), 1.0, kW, kH);
    ASSERT_EQ(f.result, 1) << f.error;
    screenshot(f, (std::string("dropshadow-") + c.host + ".png").c_str());
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        uint32_t want = 0; // transparent black, as the crop left it
        if (inRect(x, y)) want = (c.fullAlpha || inRect(x - 4, y) ? 0xFF000000u : 0) | 0xC86432u;
        else if (inRect(x - 4, y)) want = 0xFF000028u; // the shadow colour (blue 40), opaque
        ASSERT_EQ(f.px(x, y), want) << x << "," << y;
      }
    const Frame deep = render(track(p, 3), 1.0, kW, kH, 64);
    EXPECT_EQ(deep.result, 0);
    EXPECT_EQ(deep.error, "Unsupported pixel size");
  }
}

TEST_F(ComplexRender, DropShadowKelmoraOverItsBackground)
{
  // Background the grey track, Foreground the red rectangle; a new clip's
  // black shadow at half opacity, Full Alpha off.
  kelmoraModule();
  KLProject* p = scene(4);
  KLClip* shadow = place(effect("DropShadow KL2 native"), track(p, 3), 0, 4);
  ASSERT_TRUE(shadow);
  setInput(shadow, "Background", track(p, 0));
  setInput(shadow, "Foreground", track(p, 2));
  shiftRight4(shadow);
  const Frame f = render(track(p, 3), 1.0, kW, kH);
  ASSERT_EQ(f.result, 1) << f.error;
  screenshot(f, "dropshadow-kl2.png");
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const uint32_t alpha = inRect(x - 4, y) ? 127u << 24 : 0;
      uint32_t want = alpha | (inRect(x - 4, y) ? 0x323232u : 0x646464u);
      if (inRect(x, y)) want = alpha | 0xC86432u;
      ASSERT_EQ(f.px(x, y), want) << x << "," << y;
    }
  const Frame deep = render(track(p, 3), 1.0, kW, kH, 64);
  EXPECT_EQ(deep.result, 0);
  EXPECT_EQ(deep.error, "Unsupported pixel depth");
}

TEST_F(ComplexRender, AureoleAroundTheRectangle)
{
  // A new clip: Radius 0.1 of 40 pixels, so the glow fades over 4 pixels,
  // in (200, 220, 255) over transparent black.
  kelmoraModule();
  KLProject* p = scene(4);
  KLClip* aureole = place(effect("Aureole KL2 native"), track(p, 3), 0, 4);
  ASSERT_TRUE(aureole);
  setInput(aureole, "Background", track(p, 2));
  const Frame f = render(track(p, 3), 1.0, kW, kH);
  ASSERT_EQ(f.result, 1) << f.error;
  screenshot(f, "aureole.png");
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const int dx = x < 10 ? 10 - x : x > 19 ? x - 19 : 0, dy = y < 8 ? 8 - y : y > 15 ? y - 15 : 0;
      const int a = int(std::max(0.0, (1 - std::hypot(dx / 4.0, dy / 4.0)) * 255));
      ASSERT_EQ(f.at(x, y, 3), a) << x << "," << y;
      const int w = a * 4096 / 255;
      ASSERT_EQ(f.at(x, y, 2), (200 * w) >> 12) << x << "," << y;
    }
  const Frame deep = render(track(p, 3), 1.0, kW, kH, 64);
  EXPECT_EQ(deep.result, 0);
  EXPECT_EQ(deep.error, "Unsupported pixel depth");
}

TEST_F(ComplexRender, BumpAtBothDepths)
{
  // A new clip lights the track below: inside the flat rectangle the colours
  // brighten by 1.106; at 64 bits the same on the 16-bit scale.
  kelmoraModule();
  KLProject* p = scene(4);
  ASSERT_TRUE(place(effect("Bump KL2 native"), track(p, 3), 0, 4));
  const Frame f = render(track(p, 3), 1.0, kW, kH);
  ASSERT_EQ(f.result, 1) << f.error;
  screenshot(f, "bump.png");
  for (int y = 9; y < 15; ++y)
    for (int x = 11; x < 19; ++x) ASSERT_EQ(f.px(x, y), 0xFFDD6E37u) << x << "," << y;
  EXPECT_EQ(f.px(2, 2), 0u);
  const Frame deep = render(track(p, 3), 1.0, kW, kH, 64);
  ASSERT_EQ(deep.result, 1) << deep.error;
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(deep.at(14, 12, c) / 257.0, f.at(14, 12, c), 1.0) << c;
  EXPECT_EQ(deep.at(14, 12, 3), 65535);
}
