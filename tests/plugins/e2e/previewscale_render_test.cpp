// Renders at a preview scale: a frame composed at 1/2 or 1/4 of the
// timeline's size looks like the full frame shrunk, for the effects and
// transitions of the program's modules, and an effect declared unable to
// scale is rendered at full size and shrunk by the host.
#include "renderfixture.h"

#include "core/kldataform.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>
#include <cstdio>
#include <cstring>

using namespace e2e;

namespace {

constexpr int kW = 384, kH = 288;

bool hasField(const KLEffectClass* cls, const char* name)
{
  for (uint32_t i = 0; i < cls->df.fieldCount; ++i)
    if (const char* n = KLDataFieldName(&cls->df, int(i)); n && std::strcmp(n, name) == 0) return true;
  return false;
}

// The full frame shrunk by an area average over d x d blocks, channel by
// channel: independent of the scalers under test.
Frame shrink(const Frame& full, int d)
{
  Frame out;
  out.w = full.w / d;
  out.h = full.h / d;
  out.bytes.assign(size_t(out.w) * out.h * 4, 0);
  for (int y = 0; y < out.h; ++y)
    for (int x = 0; x < out.w; ++x)
      for (int c = 0; c < 4; ++c) {
        int sum = 0;
        for (int j = 0; j < d; ++j)
          for (int i = 0; i < d; ++i) sum += full.at(x * d + i, y * d + j, c);
        out.bytes[(size_t(y) * out.w + x) * 4 + c] = uint8_t((sum + d * d / 2) / (d * d));
      }
  return out;
}

// Peak signal to noise over blue, green and red, in dB (99 for equal frames).
double psnr(const Frame& a, const Frame& b)
{
  if (a.w != b.w || a.h != b.h) return 0;
  double se = 0;
  for (int y = 0; y < a.h; ++y)
    for (int x = 0; x < a.w; ++x)
      for (int c = 0; c < 3; ++c) {
        const double e = a.at(x, y, c) - b.at(x, y, c);
        se += e * e;
      }
  const double mse = se / (double(a.w) * a.h * 3);
  return mse <= 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

class PreviewScaleRender : public TransitionBetween {
protected:
  // The clip of the class on the top track: a transition between the two
  // gradients, a filter over the lower one.
  KLClip* clipOf(const char* sign)
  {
    KLEffectClass* cls = effect(sign);
    if (!cls) return nullptr;
    if (cls->Type == KL_EFFECT_TRANSITION || hasField(cls, "InputB")) return between(sign);
    p = newTimeline(3);
    gradient(track(p, 0), 0, 6, 2, 0.0, 255, 255, 0, 0, 0, 255);
    gradient(track(p, 1), 0, 6, 0, 0.25, 255, 0, 0, 0, 255, 64);
    KLClip* c = place(cls, track(p, 2), 2, 4);
    for (const char* in : {"Input", "InputA"})
      if (c && hasField(cls, in)) setInput(c, in, track(p, 0));
    return c;
  }
  // PSNR of the frame at t rendered at 1/d against the full frame shrunk.
  double scaledAgainstFull(double t, int d)
  {
    const Frame full = out(t, kW, kH);
    const Frame part = render(track(p, 2), t, kW / d, kH / d, 32, 1.0, 1.0 / d);
    EXPECT_EQ(full.result, 1) << full.error;
    EXPECT_EQ(part.result, 1) << part.error;
    // Both frames side by side for a look, when TAV_SCREENSHOTS names a folder.
    if (std::getenv("TAV_SCREENSHOTS")) {
      const KLClip* top = KLTrackClipAt(track(p, 2), t);
      std::string name = top && top->cls ? top->cls->Sign : "clip";
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      screenshot(shrink(full, d), (name + "_full" + std::to_string(d) + ".png").c_str());
      screenshot(part, (name + "_" + std::to_string(d) + ".png").c_str());
    }
    return psnr(part, shrink(full, d));
  }
};

TEST_F(PreviewScaleRender, ScaledFramesLookLikeTheFullFrameShrunk)
{
  struct Case {
    const char* sign;
    bool quarter; // the 1/4 row holds too
    void (*setup)(KLClip*) = nullptr;
  };
  const Case cases[] = {
      {"Blur 1.0 (KL2)", true, [](KLClip* c) { setConst(c, "Blurriness", 0.3); }},
      // Margins in pixels, multiples of 4 so that a quarter frame has them whole.
      {"Crop TR5 native", true,
       [](KLClip* c) {
         setInt(c, "Left", 40);
         setInt(c, "Top", 24);
         setInt(c, "Right", 64);
         setInt(c, "Bottom", 16);
       }},
      {"Recolor KL2 native", true},
      {"Clouds generator (KL2)", true},
      {"Color Keyer TR5 native", true},
      {"Brightness & Contrast (KL plug-in SDK effect)", true},
      {"Swirl (KL plug-in SDK effect)", true},
      {"Rotate (KL plug-in SDK effect)", true},
      {"Wipe (TR plug-in SDK effect)", true},
      {"Push (TR plug-in SDK effect)", true},
      {"Clock (TR plug-in SDK effect)", true},
      {"Zoom Out (TR plug-in SDK effect)", true},
      {"Inset (TR plug-in SDK effect)", true},
      {"Traditional Fade (TR plug-in SDK effect)", true},
      {"Iris Squared (TR plug-in SDK effect)", true},
      {"Peel (KL plug-in SDK transition)", true},
      {"Cross Stretch (TR plug-in SDK effect)", true},
      {"Iris Diamond (TR plug-in SDK effect)", false},
      {"Swinging Door (TR plug-in SDK effect)", false},
      // Declared unable to scale: rendered at full size and shrunk.
      {"Spiral (TR plug-in SDK effect)", true},
      {"Chess Wipe (TR plug-in SDK effect)", true},
      {"Spread KL2 native", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sign);
    KLClip* clip = clipOf(c.sign);
    ASSERT_TRUE(clip);
    if (c.setup) c.setup(clip);
    EXPECT_GE(scaledAgainstFull(2.5, 2), 35.0);
    if (c.quarter) {
      EXPECT_GE(scaledAgainstFull(2.5, 4), 35.0);
    }
  }
}

// A filter that draws stripes a fixed number of pixels wide over its input
// and notes the scale each of its calls and its input's saw: it shows a
// scale only when its class does not say it cannot scale.
struct Probe {
  static inline double filterScale = 0, inputScale = 0;
  static inline int filterWidth = 0;
  static int input(KLInstance* inst)
  {
    inputScale = inst->PreviewScale;
    auto* px = static_cast<uint32_t*>(inst->Output);
    for (int y = 0; y < inst->Height; ++y)
      for (int x = 0; x < inst->Width; ++x) px[size_t(y) * inst->Width + x] = 0xFF406080u;
    return 1;
  }
  static int stripes(KLInstance* inst)
  {
    filterScale = inst->PreviewScale;
    filterWidth = inst->Width;
    auto* out = static_cast<uint32_t*>(inst->Output);
    const auto* in = static_cast<const uint32_t*>(inst->InputA);
    for (int y = 0; y < inst->Height; ++y)
      for (int x = 0; x < inst->Width; ++x) {
        const size_t i = size_t(y) * inst->Width + x;
        out[i] = (x / 8) % 2 ? 0xFFF0F0F0u : in[i];
      }
    return 1;
  }
};

KLEffectClass* probeClass(const char* sign, int (*render)(KLInstance*), bool input, bool noScale)
{
  if (KLEffectClass* c = KLEffectFind(sign, nullptr)) return c;
  KLEffectClass* c = KLEffectClassNew(sign);
  c->Name = strdup(sign);
  c->RenderVideoFunctionRT = render;
  c->noScale = noScale;
  if (input) {
    EXPECT_GE(KLDataFormAddField(&c->df, KLDF_INPUT, "Input", 1), 0);
  }
  KLEffectRegister(c);
  return c;
}

TEST_F(PreviewScaleRender, AnEffectThatCannotScaleRendersAtFullSizeAndIsShrunk)
{
  KLEffectClass* below = probeClass("Preview scale probe input", Probe::input, false, false);
  const struct {
    const char* sign;
    bool noScale;
    double seen;
    int width;
  } cases[] = {{"Preview scale probe, scaling", false, 0.5, kW / 2},
               {"Preview scale probe, full size", true, 1.0, kW}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sign);
    p = newTimeline(3);
    ASSERT_TRUE(place(below, track(p, 0), 0, 6));
    KLClip* clip = place(probeClass(c.sign, Probe::stripes, true, c.noScale), track(p, 2), 2, 4);
    ASSERT_TRUE(clip);
    setInput(clip, "Input", track(p, 0));
    Probe::filterScale = Probe::inputScale = 0;
    const double q = scaledAgainstFull(2.5, 2);
    EXPECT_EQ(Probe::filterScale, c.seen);
    EXPECT_EQ(Probe::inputScale, c.seen);
    EXPECT_EQ(Probe::filterWidth, c.width);
    // Stripes counted in pixels look right only when drawn at full size.
    if (c.noScale) {
      EXPECT_GE(q, 35.0);
    } else {
      EXPECT_LT(q, 35.0);
    }
  }
}

} // namespace
