// The effects module's effects as clips of a timeline, rendered by the
// engine: parameters written into the clips' data blocks reach the effects
// by their field positions, inputs come from the tracks below, and the
// pictures the effects return become the frame.
#include "e2efixture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

using namespace e2e;

namespace {

constexpr double kPi = 3.14159265358979323846;

struct GradientParams;
KLClip* gradientClip(KLProject* p, int trackIndex, const GradientParams& g);

class EffectsRender : public EndToEnd {
protected:
  // A radial gradient on the bottom track of a two-track timeline: an input
  // with detail in both directions.
  KLProject* overGradient();
};

// --- Solid Color ---------------------------------------------------------------

TEST_F(EffectsRender, SolidColorFillsTheFrameWithItsColourAndAlpha)
{
  struct Case {
    const char* name;
    bool set;              // parameters written, else the clip's defaults
    int red, green, blue;
    double alpha;
    int wantAlpha;         // alpha byte
  };
  const Case cases[] = {
      {"defaults: blue, opaque", false, 0, 0, 255, 1.0, 255},
      {"magenta at half alpha", true, 255, 0, 255, 0.5, 127},
      {"black, transparent", true, 0, 0, 0, 0.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KLProject* p = newTimeline(1);
    KLClip* clip = place(effect("SolidColor KL2 native"), track(p, 0), 0, 2);
    ASSERT_TRUE(clip);
    if (c.set) {
      setColor(clip, "Color", c.red, c.green, c.blue);
      setConst(clip, "Alpha", c.alpha);
    }
    for (int depth : {32, 64}) {
      SCOPED_TRACE(depth);
      const Frame f = render(track(p, 0), 1.0, 6, 4, depth);
      ASSERT_EQ(f.result, 1) << f.error;
      // A 64-bit frame carries each byte widened to 16 bits.
      const int scale = depth == 64 ? 257 : 1;
      for (int y = 0; y < f.h; ++y)
        for (int x = 0; x < f.w; ++x) {
          ASSERT_EQ(f.at(x, y, 0), c.blue * scale);
          ASSERT_EQ(f.at(x, y, 1), c.green * scale);
          ASSERT_EQ(f.at(x, y, 2), c.red * scale);
          ASSERT_EQ(f.at(x, y, 3), c.wantAlpha * scale);
        }
    }
  }
}

// --- Gradient ------------------------------------------------------------------

struct GradientParams {
  int type;
  double angle, offset, rotation, scale;
  int c1[3], c2[3]; // red, green, blue
  double alpha1, alpha2;
};

// One pixel of a Gradient without input or geometry, worked out from the
// effect's description: the reference circle of the frame, moved by the
// offset, the profile position of the type, the Transition curve's value at
// that position (sampled into a table of `entries` steps), and colour and
// alpha blended by it. Channels in pixel order; 8 or 16 bits each.
struct GradientModel {
  GradientParams g;
  int w, h, depth;
  double pa;
  std::vector<double> table;
  double radius, cx, cy, cg, sg;

  GradientModel(const GradientParams& params, int width, int height, int d, double aspect, const KLClip* clip)
      : g(params), w(width), h(height), depth(d), pa(aspect)
  {
    radius = 0.5 * std::sqrt((h / pa) * (h / pa) + double(w) * w);
    cx = w / 2.0;
    cy = h / 2.0;
    const float angle = float(g.angle), offset = float(g.offset);
    cx += offset * radius * std::cos(4 * kPi * angle);
    cy += offset * radius * std::sin(4 * kPi * angle) * pa;
    if (g.type >= 2) radius *= offset + 1;
    const double dir = kPi / 2 - 2 * kPi * angle;
    cg = std::cos(dir);
    sg = std::sin(dir);
    const int entries = depth <= 32 ? 1024 : 8192;
    const int transition = KLClipParamIndex(clip, "Transition");
    for (int i = 0; i < entries; ++i) {
      const float p = float(i) / float(entries - 1) * float(g.scale) + float(g.rotation);
      const int k = p > 1 ? int(p + 0.00001f) : int(p - 0.99999f);
      const double phase = p - k;
      double v[3];
      KLDataGetValue(&clip->cls->df, clip->values, transition, 0, phase, v);
      table.push_back(v[0]);
    }
  }

  double position(double dx, double dy) const
  {
    const double linear = (dx * cg / radius + dy * sg / radius + 1) * 0.5;
    switch (g.type) {
    case 1: return 1 - std::fabs(0.5 - linear) * 2;
    case 2: return 1 - std::sqrt(dx * dx + (dy / pa) * (dy / pa)) / radius;
    case 3: {
      const double ey = dy / pa, u = ey * sg + dx * cg, v = ey * cg - dx * sg;
      const double r2 = u * u + v * v;
      const double a = std::acos(r2 > 0 ? std::clamp(u / std::sqrt(r2), -1.0, 1.0) : 0.0);
      return (v < 0 ? 2 * kPi - a : a) / (2 * kPi);
    }
    default: return linear;
    }
  }

  // Blue, green, red, alpha of pixel (x, y).
  std::array<int, 4> pixel(int x, int y) const
  {
    const int last = int(table.size()) - 1;
    const int index = std::clamp(int(std::floor(position(x - cx, y - cy) * last + 0.4)), 0, last);
    const double f = table[size_t(index)];
    std::array<int, 4> out{};
    for (int k = 0; k < 3; ++k) {
      const double cf = g.c1[2 - k] + f * (g.c2[2 - k] - g.c1[2 - k]);
      out[size_t(k)] = depth == 64 ? int(cf * 257) : int(cf);
    }
    const double a = g.alpha1 + f * (g.alpha2 - g.alpha1);
    if (depth == 64) out[3] = std::min(int(a * 65535 + 0.5), 65535);
    else out[3] = (std::min(int((a * 255 + 0.5) * 16.062745098039215), 4096) * 255) >> 12;
    return out;
  }
};

KLClip* gradientClip(KLProject* p, int trackIndex, const GradientParams& g)
{
  KLClip* clip = place(effect("Gradient KL2 native"), track(p, trackIndex), 0, 2);
  if (!clip) return nullptr;
  setInt(clip, "Type", g.type);
  setConst(clip, "Angle", g.angle);
  setConst(clip, "Offset", g.offset);
  setConst(clip, "Rotation", g.rotation);
  setConst(clip, "Scale", g.scale);
  setColor(clip, "Color1", g.c1[0], g.c1[1], g.c1[2]);
  setColor(clip, "Color2", g.c2[0], g.c2[1], g.c2[2]);
  setConst(clip, "Alpha1", g.alpha1);
  setConst(clip, "Alpha2", g.alpha2);
  return clip;
}

TEST_F(EffectsRender, GradientTypesFollowTheirProfiles)
{
  // Red to blue, opacity rising with the profile; the Transition curve keeps
  // the keys the clip was made with (0 at the start, 1 at the end).
  const GradientParams base{0, 0.1, 0.2, 0.0, 1.0, {255, 0, 0}, {0, 0, 255}, 0.25, 1.0};
  const char* const typeNames[] = {"Linear", "Mirrored", "Radial", "Circular"};
  const int w = 24, h = 16;
  const double pa = 1.5;
  for (int type = 0; type < 4; ++type) {
    for (int depth : {32, 64}) {
      SCOPED_TRACE(std::string(typeNames[type]) + " at depth " + std::to_string(depth));
      KLProject* p = newTimeline(1);
      GradientParams g = base;
      g.type = type;
      KLClip* clip = gradientClip(p, 0, g);
      ASSERT_TRUE(clip);
      const Frame f = render(track(p, 0), 1.0, w, h, depth, pa);
      ASSERT_EQ(f.result, 1) << f.error;
      const GradientModel model(g, w, h, depth, pa, clip);
      // Single-precision steps inside the effect may move a value by one.
      const int slack = depth == 64 ? 257 : 1;
      int worst = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const std::array<int, 4> want = model.pixel(x, y);
          for (int c = 0; c < 4; ++c) worst = std::max(worst, std::abs(f.at(x, y, c) - want[size_t(c)]));
        }
      EXPECT_LE(worst, slack);
    }
  }
}

TEST_F(EffectsRender, GradientHandWorkedPixels)
{
  // No offset, square pixels: the frame's centre is the reference circle's
  // centre and its corners lie on the circle.
  const int w = 20, h = 10;
  struct Case {
    const char* name;
    int type;
    int x, y;
    bool second; // Color2 and Alpha2, else Color1 and Alpha1
  };
  const Case cases[] = {
      {"radial centre", 2, 10, 5, true},
      {"radial corner", 2, 0, 0, false},
      // Angle 0 runs the profile upwards; circular starts on the ray to the
      // top (position 0) and comes round to it at 1.
      {"circular start", 3, 10, 9, false},
      {"mirrored middle row", 1, 3, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KLProject* p = newTimeline(1);
    const GradientParams g{c.type, 0.0, 0.0, 0.0, 1.0, {255, 255, 0}, {0, 0, 255}, 0.0, 1.0};
    ASSERT_TRUE(gradientClip(p, 0, g));
    const Frame f = render(track(p, 0), 1.0, w, h);
    ASSERT_EQ(f.result, 1) << f.error;
    const uint32_t want = c.second ? 0xFF0000FFu : 0x00FFFF00u;
    EXPECT_EQ(f.px(c.x, c.y), want) << std::hex << f.px(c.x, c.y);
  }
}

// --- Blur and Copy -------------------------------------------------------------

KLProject* EffectsRender::overGradient()
{
  KLProject* p = newTimeline(2);
  const GradientParams g{2, 0.0, 0.3, 0.0, 1.0, {255, 255, 0}, {0, 64, 255}, 1.0, 1.0};
  gradientClip(p, 0, g);
  return p;
}

// The tent blur on 8-bit BGRA with weights for distances 0, 1, ...; each
// pass divides by the weights it used, so edges keep their level.
std::vector<uint8_t> tentBlur(const Frame& in, const std::vector<int>& weights)
{
  const int w = in.w, h = in.h, n = int(weights.size()) - 1;
  std::vector<uint8_t> out(in.bytes.size());
  std::vector<int> row(size_t(w) * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) {
        int sum = 0, ws = 0;
        for (int yy = std::max(0, y - n); yy <= std::min(h - 1, y + n); ++yy) {
          sum += weights[size_t(std::abs(yy - y))] * in.at(x, yy, c);
          ws += weights[size_t(std::abs(yy - y))];
        }
        row[size_t(x) * 4 + c] = sum / ws;
      }
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) {
        int sum = 0, ws = 0;
        for (int xx = std::max(0, x - n); xx <= std::min(w - 1, x + n); ++xx) {
          sum += weights[size_t(std::abs(xx - x))] * row[size_t(xx) * 4 + c];
          ws += weights[size_t(std::abs(xx - x))];
        }
        out[(size_t(y) * w + x) * 4 + c] = uint8_t(sum / ws);
      }
  }
  return out;
}

TEST_F(EffectsRender, BlurRadiusFollowsTheFrameWidth)
{
  // radius = width x Blurriness x 5/36: the clip's default Blurriness 0.1 on
  // a 108-pixel frame gives 1.5 (weights 256, 85, 0); 0 gives an exact copy.
  struct Case {
    const char* name;
    bool setBlurriness;
    double blurriness;
    std::vector<int> weights;
  };
  const Case cases[] = {
      {"default 0.1", false, 0.1, {256, 85}},
      {"none", true, 0.0, {256}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KLProject* p = overGradient();
    KLClip* blur = place(effect("Blur 1.0 (KL2)"), track(p, 1), 0, 2);
    ASSERT_TRUE(blur);
    if (c.setBlurriness) setConst(blur, "Blurriness", c.blurriness);
    const Frame input = render(track(p, 0), 1.0, 108, 6);
    ASSERT_EQ(input.result, 1) << input.error;
    const Frame f = render(track(p, 1), 1.0, 108, 6);
    ASSERT_EQ(f.result, 1) << f.error;
    EXPECT_EQ(f.bytes, tentBlur(input, c.weights));
    if (c.weights.size() > 1) {
      EXPECT_NE(f.bytes, input.bytes) << "the input has detail to blur";
    }
  }

  // The blur works on 8-bit pictures; a 64-bit frame is refused and written
  // nowhere.
  KLProject* p = overGradient();
  ASSERT_TRUE(place(effect("Blur 1.0 (KL2)"), track(p, 1), 0, 2));
  const Frame deep = render(track(p, 1), 1.0, 108, 6, 64);
  EXPECT_EQ(deep.result, 0);
  EXPECT_EQ(deep.error, "Unsupported pixel depth");
  EXPECT_EQ(deep.bytes, std::vector<uint8_t>(deep.bytes.size(), 0xA5));
}

TEST_F(EffectsRender, CopyEqualsItsInput)
{
  kelmoraModule();
  for (int depth : {32, 64}) {
    SCOPED_TRACE(depth);
    KLProject* p = overGradient();
    ASSERT_TRUE(place(effect("Copy (KL2)"), track(p, 1), 0, 2));
    const Frame input = render(track(p, 0), 1.0, 16, 10, depth);
    const Frame f = render(track(p, 1), 1.0, 16, 10, depth);
    ASSERT_EQ(f.result, 1) << f.error;
    EXPECT_TRUE(f == input);
  }
}

// --- Mix -----------------------------------------------------------------------

TEST_F(EffectsRender, MixWeighsItsInputsByTransition)
{
  // Input A opaque black (bottom track), input B opaque white.
  KLProject* p = newTimeline(3);
  KLClip* black = place(effect("SolidColor KL2 native"), track(p, 0), 0, 2);
  KLClip* white = place(effect("SolidColor KL2 native"), track(p, 1), 0, 2);
  ASSERT_TRUE(black && white);
  setColor(black, "Color", 0, 0, 0);
  setColor(white, "Color", 255, 255, 255);
  KLClip* mix = place(effect("Mix KL2 native"), track(p, 2), 0, 2);
  ASSERT_TRUE(mix);
  setInput(mix, "Input A", track(p, 0));
  setInput(mix, "Input B", track(p, 1));
  const int w = 7, h = 3;
  const Frame a = render(track(p, 0), 1.0, w, h);
  const Frame b = render(track(p, 1), 1.0, w, h);

  // The clip's own keys run Transition from 0 to 1 over its length: halfway
  // the weights are 2048 each, and what each pixel's truncation leaves over
  // carries to the next one, so a row alternates 127 and 128.
  const Frame half = render(track(p, 2), 1.0, w, h);
  ASSERT_EQ(half.result, 1) << half.error;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint32_t grey = x % 2 ? 128 : 127;
      ASSERT_EQ(half.px(x, y), 0xFF000000u | grey << 16 | grey << 8 | grey) << x << "," << y;
    }

  struct Case {
    double transition;
    const Frame* want;
  };
  for (const Case& c : {Case{0.0, &a}, Case{1.0, &b}}) {
    SCOPED_TRACE(c.transition);
    setConst(mix, "Transition", c.transition);
    const Frame f = render(track(p, 2), 1.0, w, h);
    ASSERT_EQ(f.result, 1) << f.error;
    EXPECT_TRUE(f == *c.want);
  }
  // At 1 input A is not needed: it may be missing altogether.
  setInput(mix, "Input A", nullptr);
  EXPECT_TRUE(render(track(p, 2), 1.0, w, h) == b);
}

} // namespace
