// Clouds Generator, Recolor, Spread and the two Deinterlace filters as clips
// of a timeline: their forms as the host built them, the filters working on
// the track below, and the Deinterlace filters giving the same bytes through
// the real-time callback (synchronous render) and the picture-returning one
// (video worker).
#include "renderfixture.h"

#include <QImage>

#include <cstdlib>
#include <cstring>

using namespace e2e;

namespace {

constexpr int kW = 48, kH = 24;

// An interlaced test picture: a grey frame with a white square that moved
// four pixels between the two fields (even memory rows show it at x 8 .. 19,
// odd rows at x 12 .. 23), in rows 6 .. 17.
int combedRT(KLInstance* inst)
{
  const bool deep = inst->Depth == 64;
  for (int y = 0; y < inst->Height; ++y)
    for (int x = 0; x < inst->Width; ++x) {
      const int left = y % 2 ? 12 : 8;
      const bool square = y >= 6 && y < 18 && x >= left && x < left + 12;
      const size_t i = (size_t(y) * inst->Width + x) * 4;
      const int v = square ? 230 : 60;
      for (int c = 0; c < 4; ++c) {
        const int b = c == 3 ? 255 : v;
        if (deep) static_cast<uint16_t*>(inst->Output)[i + c] = uint16_t(b * 257);
        else static_cast<uint8_t*>(inst->Output)[i + c] = uint8_t(b);
      }
    }
  return 1;
}

KLEffectClass* combedClass()
{
  static KLEffectClass* cls = [] {
    KLEffectClass* c = KLEffectClassNew("Combed test picture");
    c->Name = strdup("Filter tests/Combed");
    c->RenderVideoFunctionRT = combedRT;
    KLEffectRegister(c);
    return c;
  }();
  return cls;
}

class FiltersRender : public RenderingTest {
protected:
  // A two-track timeline: the given source below, the filter above on the
  // default input (the track below).
  KLClip* overSource(KLEffectClass* source, const char* filterSign, KLProject** timelineOut)
  {
    KLProject* p = newTimeline(2);
    *timelineOut = p;
    EXPECT_TRUE(place(source, track(p, 0), 0, 4));
    return place(effect(filterSign), track(p, 1), 0, 4);
  }
};

// Grey and alpha of a pixel whose three colour bytes are equal.
std::pair<int, int> grey(const Frame& f, int x, int y)
{
  EXPECT_TRUE(f.at(x, y, 0) == f.at(x, y, 1) && f.at(x, y, 1) == f.at(x, y, 2)) << x << "," << y;
  return {f.at(x, y, 0), f.at(x, y, 3)};
}

void savePng(const Frame& f, const char* name)
{
  const char* dir = std::getenv("TAV_E2E_PNG_DIR");
  const std::string path = std::string(dir ? dir : tavTestHome().c_str()) + "/" + name;
  QImage image(f.bytes.data(), f.w, f.h, f.w * 4, QImage::Format_ARGB32);
  EXPECT_TRUE(image.mirrored(false, true).save(QString::fromStdString(path), "PNG"));
}

} // namespace

TEST_F(FiltersRender, FormsAsDeclared)
{
  using Fields = std::vector<std::string>;
  const struct {
    const char* sign;
    Fields fields; // name, and "/n" for n items or members
  } cases[] = {
    {"Clouds generator (KL2)",
     {"ColorA", "OpacityA", "ColorB", "OpacityB", "MeshSize", "Seed", "Dimension", "Power", "Periods"}},
    {"Recolor KL2 native",
     {"Input", "R", "G", "B", "A", "Brightness", "Contrast", "Saturation", "Hue", "Power", "Spectre",
      "EnableEqualize", "EnableSpectre", "EnableSaturation", "EnableBrightness", "EnableContrast", "EnableTint",
      "Equalize group/4", "Tint/2", "EquaHG/2", "SpecHG/2", "BrigHG/2", "ContHG/2", "SatuHG/2", "TintHG/2"}},
    {"Spread KL2 native", {"Input", "Length", "Direction", "Weight", "Method/4"}},
    {"Deinterlace 1.0 (KL2)", {"InputA", "Threshold", "Edgedetect", "Blending"}},
    {"Deinterlace Basic 1.0 (KL2)", {"InputA", "Method/2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sign);
    EXPECT_EQ(fieldsOf(c.sign), c.fields);
  }
}

TEST_F(FiltersRender, CloudsRunBetweenItsColours)
{
  KLProject* p = newTimeline(1);
  ASSERT_TRUE(place(effect("Clouds generator (KL2)"), track(p, 0), 0, 4));
  const Frame f = render(track(p, 0), 1.0, 96, 64);
  ASSERT_EQ(f.result, 1) << f.error;
  savePng(f, "clouds.png");
  // The new clip's colours: transparent blue to opaque white, green, red and
  // alpha rising together.
  int lo = 255, hi = 0;
  for (int y = 0; y < f.h; ++y)
    for (int x = 0; x < f.w; ++x) {
      ASSERT_EQ(f.at(x, y, 1), f.at(x, y, 3));
      ASSERT_EQ(f.at(x, y, 2), f.at(x, y, 3));
      ASSERT_GE(f.at(x, y, 0), 220);
      lo = std::min(lo, f.at(x, y, 3));
      hi = std::max(hi, f.at(x, y, 3));
    }
  EXPECT_LE(lo, 8);
  EXPECT_GE(hi, 247);
  // The same frame again, and from the video worker's thread.
  EXPECT_TRUE(render(track(p, 0), 1.0, 96, 64) == f);
  expectWorkerFrame(track(p, 0), f);
  // Clouds drift with the clip time.
  EXPECT_FALSE(render(track(p, 0), 3.0, 96, 64) == f);
}

TEST_F(FiltersRender, RecolorTintsTheClipBelow)
{
  KLProject* p = newTimeline(2);
  KLClip* solid = place(effect("SolidColor KL2 native"), track(p, 0), 0, 4);
  ASSERT_TRUE(solid);
  setColor(solid, "Color", 128, 128, 128);
  setConst(solid, "Alpha", 1.0);
  KLClip* recolor = place(effect("Recolor KL2 native"), track(p, 1), 0, 4);
  ASSERT_TRUE(recolor);
  // The new clip: tint on, Hue 0.2, Power 0.5. Grey 128 moves halfway to its
  // share (384 of 458) of the yellowish green (203, 255, 0).
  const Frame f = render(track(p, 1), 1.0, 8, 4);
  ASSERT_EQ(f.result, 1) << f.error;
  EXPECT_EQ(f.px(0, 0), 0xFF000000u | 149u << 16 | 170u << 8 | 64u);
  EXPECT_EQ(f.px(7, 3), f.px(0, 0));

  // Tint off and Contrast 1 on: every channel to 0 or 255.
  setInt(recolor, "EnableTint", 0);
  setInt(recolor, "EnableContrast", 1);
  setConst(recolor, "Contrast", 1.0);
  setColor(solid, "Color", 127, 200, 0);
  const Frame c = render(track(p, 1), 1.0, 8, 4);
  ASSERT_EQ(c.result, 1) << c.error;
  EXPECT_EQ(c.px(3, 2), 0xFF00FF00u);
}

TEST_F(FiltersRender, SpreadMovesAndSmearsTheClipBelow)
{
  KLProject* p = nullptr;
  KLClip* spread = overSource(effect("Gradient KL2 native"), "Spread KL2 native", &p);
  ASSERT_TRUE(spread);
  const Frame in = render(track(p, 0), 1.0, kW, kH);
  ASSERT_EQ(in.result, 1) << in.error;

  // Length 0: one copy, read one pixel right and one row up.
  setConst(spread, "Length", 0.0);
  const Frame f = render(track(p, 1), 1.0, kW, kH);
  ASSERT_EQ(f.result, 1) << f.error;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      ASSERT_EQ(f.px(x, y), x + 1 < kW && y + 1 < kH ? in.px(x + 1, y + 1) : 0u) << x << "," << y;

  // The new clip's length (a tenth of the frame width) smears: the result
  // differs and the worker's frame is the same.
  setConst(spread, "Length", 0.1);
  const Frame smeared = render(track(p, 1), 1.0, kW, kH);
  ASSERT_EQ(smeared.result, 1) << smeared.error;
  EXPECT_FALSE(smeared == f);
  expectWorkerFrame(track(p, 1), smeared);
}

TEST_F(FiltersRender, DeinterlaceTreatsOnlyTheCombedEdges)
{
  struct Case {
    bool blending;
  };
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.blending ? "blending" : "field lines");
    KLProject* p = nullptr;
    KLClip* d = overSource(combedClass(), "Deinterlace 1.0 (KL2)", &p);
    ASSERT_TRUE(d);
    setInt(d, "Blending", c.blending);
    const Frame in = render(track(p, 0), 1.0, kW, kH);
    const Frame f = render(track(p, 1), 1.0, kW, kH);
    ASSERT_EQ(f.result, 1) << f.error;
    savePng(f, c.blending ? "deinterlace-blend.png" : "deinterlace.png");
    for (int y = 8; y < 16; ++y) {
      // Flat areas and the square's middle are kept.
      EXPECT_EQ(grey(f, 2, y), std::make_pair(60, 255)) << y;
      EXPECT_EQ(grey(f, 15, y), std::make_pair(230, 255)) << y;
      // Where the fields disagree (x 8 .. 11, 20 .. 23) the rows comb.
      for (int x : {9, 21}) {
        const int p0 = in.at(x, y - 1, 0), v = in.at(x, y, 0), n = in.at(x, y + 1, 0);
        std::pair<int, int> want{v, 255};
        if (c.blending) want = {(p0 + 2 * v + n) >> 2, 0};
        else if (y % 2) want = {(p0 + n) >> 1, 0};
        EXPECT_EQ(grey(f, x, y), want) << x << "," << y;
      }
    }
    expectWorkerFrame(track(p, 1), f);
  }
}

TEST_F(FiltersRender, DeinterlaceBasicKeepsOneField)
{
  // Method 0 keeps the odd memory rows (square at x 12 .. 23), Method 1 the
  // even ones (x 8 .. 19); the host's scaler stretches them to full height.
  for (int method : {0, 1}) {
    SCOPED_TRACE(method);
    for (int h : {kH, kH + 1}) {
      KLProject* p = nullptr;
      KLClip* d = overSource(combedClass(), "Deinterlace Basic 1.0 (KL2)", &p);
      ASSERT_TRUE(d);
      setInt(d, "Method", method);
      const Frame f = render(track(p, 1), 1.0, kW, h);
      ASSERT_EQ(f.result, 1) << f.error;
      for (int y = 9; y < 15; ++y) {
        EXPECT_EQ(grey(f, 10, y).first, method == 0 ? 60 : 230) << y;
        EXPECT_EQ(grey(f, 21, y).first, method == 0 ? 230 : 60) << y;
        EXPECT_EQ(grey(f, 15, y).first, 230) << y;
      }
      expectWorkerFrame(track(p, 1), f);
    }
  }
}

TEST_F(FiltersRender, DeinterlaceRefusesDeepFrames)
{
  for (const char* sign : {"Deinterlace 1.0 (KL2)", "Deinterlace Basic 1.0 (KL2)"}) {
    SCOPED_TRACE(sign);
    KLProject* p = nullptr;
    ASSERT_TRUE(overSource(combedClass(), sign, &p));
    const Frame deep = render(track(p, 1), 1.0, kW, kH, 64);
    EXPECT_EQ(deep.result, 0);
    EXPECT_EQ(deep.error, "Unsupported pixel size");
  }
}
