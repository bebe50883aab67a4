// Crop and Perspective as clips of a timeline: their forms as the host built
// them, the real-time effects over the tracks below through the synchronous
// renderer and the video worker, and the Kelmora effects through the worker,
// which hands their pictures on as they made them.
#include "renderfixture.h"

using namespace e2e;

namespace {

class CropPerspectiveRender : public RenderingTest {};

constexpr int kW = 40, kH = 24;

KLClip* solid(KLTrack* t, int red, int green, int blue)
{
  KLClip* c = place(effect("SolidColor KL2 native"), t, 0, 4);
  if (c) setColor(c, "Color", red, green, blue);
  return c;
}

// A linear gradient between two opaque colours.
KLClip* gradient(KLTrack* t, std::array<int, 3> c1, std::array<int, 3> c2)
{
  KLClip* c = place(effect("Gradient KL2 native"), t, 0, 4);
  if (!c) return nullptr;
  setColor(c, "Color1", c1[0], c1[1], c1[2]);
  setColor(c, "Color2", c2[0], c2[1], c2[2]);
  setConst(c, "Alpha1", 1.0);
  setConst(c, "Alpha2", 1.0);
  return c;
}

} // namespace

TEST_F(CropPerspectiveRender, FormsAsDeclared)
{
  kelmoraModule();
  using Fields = std::vector<std::string>;
  const Fields perspective = {"X",  "Y",  "Z",     "Position/3", "RX",      "RY",          "RZ",
                              "Rotation/3", "SX", "SY", "Scale/2", "PX", "PY", "Pivot/2",
                              "FOV", "Opacity", "Filtering/3", "Composing/6"};
  Fields tr5 = {"Input", "Background"}, kl2 = {"Background", "Input"};
  tr5.insert(tr5.end(), perspective.begin(), perspective.end());
  kl2.insert(kl2.end(), perspective.begin(), perspective.end());
  const struct {
    const char* sign;
    Fields fields;
  } cases[] = {
    {"Crop TR5 native", {"Input", "Left", "Top", "Right", "Bottom", "Bounds/3", "Color"}},
    {"Crop KL2 native",
     {"Input", "Geo", "Manual", "By geometry", "Bounds/2", "Left", "Right", "Bottom", "Top", "ManualGroup/6",
      "GeometryGroup/2", "Blur", "Result Alpha/2"}},
    {"Perspective TR5 adapted", tr5},
    {"Perspective KL2 native", kl2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sign);
    EXPECT_EQ(fieldsOf(c.sign), c.fields);
  }
}

TEST_F(CropPerspectiveRender, CropTR5OverTheTrackBelow)
{
  // Each setting on a timeline of its own (the engine keeps what its worker
  // rendered): a gradient, and the crop above it taking the track below.
  struct Setting {
    int left, top, right, bottom, bounds;
  };
  Frame below;
  KLTrack* lower = nullptr;
  const auto timelineWith = [&](Setting s) -> KLTrack* {
    KLProject* p = newTimeline(2);
    EXPECT_TRUE(gradient(track(p, 0), {250, 10, 10}, {10, 10, 250}));
    KLClip* crop = place(effect("Crop TR5 native"), track(p, 1), 0, 4);
    if (!crop) return nullptr;
    setInt(crop, "Left", s.left);
    setInt(crop, "Top", s.top);
    setInt(crop, "Right", s.right);
    setInt(crop, "Bottom", s.bottom);
    setInt(crop, "Bounds", s.bounds);
    setColor(crop, "Color", 0, 255, 0);
    lower = track(p, 0);
    below = render(lower, 1.0, kW, kH);
    EXPECT_EQ(below.result, 1) << below.error;
    return track(p, 1);
  };

  // Fill edging: Bottom counts from the first rows the engine writes.
  KLTrack* t = timelineWith({3, 2, 5, 4, 0});
  ASSERT_TRUE(t);
  const Frame f = render(t, 1.0, kW, kH);
  ASSERT_EQ(f.result, 1) << f.error;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const bool edge = y < 4 || y >= kH - 2 || x < 3 || x >= kW - 5;
      ASSERT_EQ(f.px(x, y), edge ? 0x0000FF00u : below.px(x, y)) << x << "," << y;
    }
  expectWorkerFrame(t, f);
  const Frame deep = render(t, 1.0, kW, kH, 64);
  ASSERT_EQ(deep.result, 1) << deep.error;
  EXPECT_EQ(deep.bytes, render(lower, 1.0, kW, kH, 64).bytes);

  // The gradient runs from bottom to top. Proportional: the 40 x 12 middle
  // fits the frame at its own size, centred, with the colour (alpha 0) below
  // and above.
  t = timelineWith({0, 6, 0, 6, 2});
  ASSERT_TRUE(t);
  const Frame fit = render(t, 1.0, kW, kH);
  ASSERT_EQ(fit.result, 1) << fit.error;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      ASSERT_EQ(fit.px(x, y), y < 6 || y >= 18 ? 0x0000FF00u : below.px(x, y)) << x << "," << y;
  expectWorkerFrame(t, fit);

  // Stretched, the middle spans the frame at twice its height.
  t = timelineWith({0, 6, 0, 6, 1});
  ASSERT_TRUE(t);
  const Frame stretched = render(t, 1.0, kW, kH);
  ASSERT_EQ(stretched.result, 1) << stretched.error;
  expectWorkerFrame(t, stretched);
  screenshot(stretched, "crop-stretched.png");
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      for (int c = 0; c < 3; ++c)
        ASSERT_NEAR(stretched.at(x, y, c), below.at(x, 6 + y / 2, c), 8) << x << "," << y << " " << c;
      ASSERT_EQ(stretched.at(x, y, 3), 255);
    }
  const Frame deepScaled = render(t, 1.0, kW, kH, 64);
  EXPECT_EQ(deepScaled.result, 0);
  EXPECT_EQ(deepScaled.error, "Unsupported pixel size");
  EXPECT_EQ(deepScaled.bytes, std::vector<uint8_t>(deepScaled.bytes.size(), 0xA5));
}

TEST_F(CropPerspectiveRender, CropKL2ByMarginsAndGeometry)
{
  kelmoraModule();
  // A 30 x 20 frame: the new clip's keys cut 1.5 columns left and right and
  // one row at the bottom and top; the half-covered columns get alpha 127.
  const auto rowOf = [](int n, int edge) {
    std::vector<uint32_t> r(size_t(n), 0xFFC86432u);
    r.front() = r.back() = uint32_t(edge) << 24 | 0xC86432u;
    return r;
  };
  const auto picture = [&](int w, int h, int edge) {
    std::vector<uint32_t> px;
    for (int y = 0; y < h; ++y) {
      const auto r = rowOf(w, edge);
      px.insert(px.end(), r.begin(), r.end());
    }
    return px;
  };
  {
    KLProject* p = newTimeline(2);
    ASSERT_TRUE(solid(track(p, 0), 200, 100, 50));
    ASSERT_TRUE(place(effect("Crop KL2 native"), track(p, 1), 0, 4));
    const auto d = request(track(p, 1), 1.0, 30, 20);
    ASSERT_TRUE(d->done && d->error.empty()) << d->error;
    EXPECT_EQ(std::vector<int>({d->x, d->y, d->w, d->h}), std::vector<int>({1, 1, 28, 18}));
    EXPECT_EQ(d->px, picture(28, 18, 127));
  }
  // A square of the timeline over x 0.25 .. 0.75 and y 0.1 .. 0.5 of the
  // width (7.5 .. 22.5 x 3 .. 15 pixels), within the margins: its box, with
  // the mask's half-covered columns.
  {
    KLProject* p = newTimeline(2);
    ASSERT_TRUE(solid(track(p, 0), 200, 100, 50));
    KLClip* crop = place(effect("Crop KL2 native"), track(p, 1), 0, 4);
    ASSERT_TRUE(crop);
    setInt(crop, "By geometry", 1);
    {
      KLLocker lock;
      KLGeo* square = polygon(p, {{0.25, 0.1}, {0.75, 0.1}, {0.75, 0.5}, {0.25, 0.5}});
      EXPECT_EQ(KLDataSetGeo(&crop->cls->df, crop->values, field(crop, "Geo"), 0, square), 1);
    }
    const auto d = request(track(p, 1), 1.0, 30, 20);
    ASSERT_TRUE(d->done && d->error.empty()) << d->error;
    EXPECT_EQ(std::vector<int>({d->x, d->y, d->w, d->h}), std::vector<int>({7, 3, 16, 12}));
    // The filler finds no crossing on the row line the top edge lies on: its
    // two top corners get (255 * 127) / 510 = 63.
    std::vector<uint32_t> want = picture(16, 12, 127);
    want[11 * 16] = want[11 * 16 + 15] = 63u << 24 | 0xC86432u;
    EXPECT_EQ(d->px, want);
  }
}

TEST_F(CropPerspectiveRender, PerspectiveOverTheTracksBelow)
{
  kelmoraModule();
  struct Setting {
    const char* name;
    double rz, ry, z, opacity;
    int filtering, composing;
  };
  const Setting settings[] = {
    {"defaults", 0, 0, 0.5, 1, 0, 0},
    {"turned, 2x2 smoothing", 0.08, 0.1, 1.2, 0.8, 1, 1},
    {"turned, maximal smoothing", -0.05, 0.2, 0.9, 1, 2, 0},
  };
  for (const Setting& s : settings) {
    SCOPED_TRACE(s.name);
    // Background opaque teal below, the moved picture a gradient above it.
    KLProject* p = newTimeline(4);
    ASSERT_TRUE(solid(track(p, 0), 20, 160, 150));
    ASSERT_TRUE(gradient(track(p, 1), {250, 220, 0}, {120, 0, 200}));
    const auto setUp = [&](KLClip* c) {
      ASSERT_TRUE(c);
      setInput(c, "Background", track(p, 0));
      setInput(c, "Input", track(p, 1));
      setConst(c, "RZ", s.rz);
      setConst(c, "RY", s.ry);
      setConst(c, "Z", s.z);
      setConst(c, "Opacity", s.opacity);
      setInt(c, "Filtering", s.filtering);
      setInt(c, "Composing", s.composing);
    };
    setUp(place(effect("Perspective TR5 adapted"), track(p, 2), 0, 4));
    setUp(place(effect("Perspective KL2 native"), track(p, 3), 0, 4));

    const Frame f = render(track(p, 2), 1.0, kW, kH);
    ASSERT_EQ(f.result, 1) << f.error;
    if (s.rz == 0) {
      EXPECT_EQ(f.bytes, render(track(p, 1), 1.0, kW, kH).bytes);
    } else {
      const Frame bg = render(track(p, 0), 1.0, kW, kH);
      EXPECT_EQ(f.at(0, 0, 3), 0) << "the corner shows the background";
      for (int c = 0; c < 3; ++c) EXPECT_EQ(f.at(0, 0, c), bg.at(0, 0, c));
    }
    expectWorkerFrame(track(p, 2), f);
    // The Kelmora effect draws the same into a copy of its background.
    const auto d = request(track(p, 3), 1.0, kW, kH);
    ASSERT_TRUE(d->done && d->error.empty()) << d->error;
    std::vector<uint32_t> want(size_t(kW) * kH);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) want[size_t(y) * kW + x] = f.px(x, y);
    EXPECT_EQ(d->px, want);
    screenshot(want, kW, kH, (std::string("perspective-") + std::to_string(s.filtering) + ".png").c_str());
  }
  // The rasteriser draws 32-bit pictures only.
  KLProject* p = newTimeline(1);
  KLClip* c = place(effect("Perspective TR5 adapted"), track(p, 0), 0, 4);
  ASSERT_TRUE(c);
  const Frame deep = render(track(p, 0), 1.0, kW, kH, 64);
  EXPECT_EQ(deep.result, 0);
  EXPECT_EQ(deep.error, "Unsupported pixel size");
}
