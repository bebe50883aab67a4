// Crop through the fake host: the TR5 filter's margins, fill and scale modes
// in real time, and the KL2 effect's rectangle, coverage alpha, geometry mask
// and blur, against values worked out by hand.
#include "fakehost.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum { kTrInput, kTrLeft, kTrTop, kTrRight, kTrBottom, kTrBounds, kTrColor };
enum { kKlInput, kKlGeo, kKlManual, kKlByGeometry, kKlBounds, kKlLeft, kKlRight, kKlBottom, kKlTop, kKlBlur = 11,
       kKlResultAlpha };

void* const kIn = reinterpret_cast<void*>(0x1A);
void* const kGeo = reinterpret_cast<void*>(0x6E0);

using Px = std::array<uint8_t, 4>;

// Every pixel tells where it lies: blue the column, green the row.
Px patternAt(int x, int row) { return {uint8_t(x * 10 + 1), uint8_t(row * 20 + 2), 50, 200}; }

Pic pattern(int w, int h, int x = 0, int y = 0)
{
  Pic p = makePic(w, h, {0, 0, 0, 0}, x, y);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) std::memcpy(px(p.get(), c, r), patternAt(c, r).data(), 4);
  return p;
}

Px bgraAt(const std::vector<uint8_t>& frame, int w, int x, int row)
{
  Px v;
  std::memcpy(v.data(), &frame[(size_t(row) * w + x) * 4], 4);
  return v;
}

struct Margins {
  int left, top, right, bottom;
};

// One real-time call over a 6 x 4 frame of the pattern; the output starts as
// a sentinel so that unwritten bytes show.
struct TR5Run {
  FakeHost h;
  Pic input = pattern(6, 4);
  std::vector<uint8_t> out = std::vector<uint8_t>(6 * 4 * 4, 0xA5);
  int result = -1;

  TR5Run(Margins m, int bounds, int depth = 32)
  {
    h.inst.Width = 6;
    h.inst.Height = 4;
    h.inst.Depth = depth;
    h.longs = {{kTrLeft, m.left}, {kTrTop, m.top}, {kTrRight, m.right}, {kTrBottom, m.bottom}, {kTrBounds, bounds}};
    h.colors[kTrColor] = {10, 20, 30};
    if (depth == 64) out.assign(out.size() * 2, 0xA5);
    h.inst.InputA = input->Pixels32;
    h.inst.Output = out.data();
    result = CropTR5_RenderVideoRT(&h.inst);
  }
};

const Px kEdge = {10, 20, 30, 0}; // the colour, always with alpha 0

} // namespace

TEST(CropTR5, ZeroMarginsGiveTheInput)
{
  for (int bounds : {0, 1, 2}) {
    SCOPED_TRACE(bounds);
    TR5Run run({0, 0, 0, 0}, bounds);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(0, std::memcmp(run.out.data(), run.input->Pixels32, run.out.size()));
    EXPECT_TRUE(run.h.scaleCalls.empty());
  }
}

TEST(CropTR5, FillEdgingColoursTheMargins)
{
  // Row 0 in memory is the bottom line of the image: Bottom colours the first
  // rows, Top the last.
  const struct {
    const char* name;
    Margins m;
  } cases[] = {
    {"bottom", {0, 0, 0, 2}},        {"top", {0, 1, 0, 0}},
    {"all four", {1, 1, 2, 1}},      {"left beyond the frame", {9, 0, 0, 0}},
    {"top beyond the frame", {0, 5000, 0, 0}}, {"bottom and top overlap", {0, 3, 0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TR5Run run(c.m, 0);
    ASSERT_EQ(run.result, 1);
    for (int r = 0; r < 4; ++r)
      for (int x = 0; x < 6; ++x) {
        const bool edge = r < c.m.bottom || r >= 4 - c.m.top || x < c.m.left || x >= 6 - c.m.right;
        EXPECT_EQ(bgraAt(run.out, 6, x, r), edge ? kEdge : patternAt(x, r)) << x << "," << r;
      }
  }
}

TEST(CropTR5, ScaleModesWithNothingLeftGiveTheColour)
{
  const Margins cases[] = {{3, 0, 3, 0}, {4, 0, 5, 0}, {0, 2, 0, 2}, {0, 1, 0, 7}};
  for (int bounds : {1, 2})
    for (const Margins& m : cases) {
      SCOPED_TRACE(std::to_string(bounds) + ": " + std::to_string(m.left) + " " + std::to_string(m.top));
      TR5Run run(m, bounds);
      ASSERT_EQ(run.result, 1);
      for (int i = 0; i < 24; ++i) ASSERT_EQ(bgraAt(run.out, 6, i % 6, i / 6), kEdge) << i;
      EXPECT_TRUE(run.h.scaleCalls.empty());
    }
}

TEST(CropTR5, ScaleModesScaleTheRectangleLeft)
{
  // Left 1, Right 2, Bottom 1, Top 1: the 3 x 2 rectangle from column 1, row
  // 1, with its alpha, goes to the scaler; stretched to the frame, or fitted
  // keeping proportions with the colour (alpha 0) around it.
  std::vector<uint8_t> rect;
  for (int r = 1; r < 3; ++r)
    for (int x = 1; x < 4; ++x) {
      const Px p = patternAt(x, r);
      rect.insert(rect.end(), p.begin(), p.end());
    }
  for (int bounds : {1, 2}) {
    SCOPED_TRACE(bounds);
    TR5Run run({1, 1, 2, 1}, bounds);
    ASSERT_EQ(run.result, 1);
    ASSERT_EQ(run.h.scaleCalls.size(), 1u);
    const auto& call = run.h.scaleCalls[0];
    EXPECT_EQ(call.mode, bounds == 1 ? -1 : 1);
    EXPECT_EQ(call.w, 6);
    EXPECT_EQ(call.h, 4);
    EXPECT_EQ(std::vector<int>({call.x, call.y, call.sw, call.sh}), std::vector<int>({1, 1, 3, 2}));
    EXPECT_EQ(call.pixels, rect);
    if (bounds == 2) {
      EXPECT_EQ(call.fill, 0x001E140Au);
    }
    // Stretch: each output pixel from (x / 2, row / 2) of the rectangle. Fit:
    // a 6 x 4 frame takes the 3 x 2 rectangle at twice its size, filling it.
    for (int r = 0; r < 4; ++r)
      for (int x = 0; x < 6; ++x) EXPECT_EQ(bgraAt(run.out, 6, x, r), patternAt(1 + x / 2, 1 + r / 2)) << x << "," << r;
    EXPECT_TRUE(run.h.alive.empty());
  }
}

TEST(CropTR5, DeepFramesAndFailures)
{
  {
    SCOPED_TRACE("fill edging at depth 64 copies the input");
    FakeHost h;
    h.inst.Width = 3;
    h.inst.Height = 2;
    h.inst.Depth = 64;
    h.longs = {{kTrLeft, 1}};
    Pic in = makePic64(3, 2, {1000, 2000, 3000, 65535});
    std::vector<uint16_t> out(3 * 2 * 4, 7);
    h.inst.InputA = in->Pixels64;
    h.inst.Output = out.data();
    EXPECT_EQ(CropTR5_RenderVideoRT(&h.inst), 1);
    EXPECT_EQ(0, std::memcmp(out.data(), in->Pixels64, out.size() * 2));
  }
  for (int bounds : {1, 2}) {
    SCOPED_TRACE("scale mode at depth 64 writes nothing");
    TR5Run run({1, 0, 0, 0}, bounds, 64);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.h.error, "Unsupported pixel size");
    EXPECT_EQ(run.out, std::vector<uint8_t>(run.out.size(), 0xA5));
  }
  {
    SCOPED_TRACE("no picture for the rectangle");
    FakeHost h;
    h.picNewBudget = 0;
    Pic in = pattern(4, 2);
    std::vector<uint8_t> out(4 * 2 * 4);
    h.longs = {{kTrLeft, 1}, {kTrBounds, 1}};
    h.inst.InputA = in->Pixels32;
    h.inst.Output = out.data();
    EXPECT_EQ(CropTR5_RenderVideoRT(&h.inst), 0);
    EXPECT_EQ(h.error, "Memory allocation error");
    EXPECT_TRUE(h.alive.empty());
  }
}

// ---------------------------------------------------------------------------
// KL2

namespace {

// A KL2 render of the input over a frame of w x h.
struct KL2Run {
  FakeHost h;
  explicit KL2Run(int w, int h_, Pic input)
  {
    h.inst.Width = w;
    h.inst.Height = h_;
    h.inputs[kKlInput] = kIn;
    h.addRender(kIn, input.release());
    h.longs[kKlManual] = 1;
    // The new clip's keys.
    h.setFloat(kKlLeft, 0.05);
    h.setFloat(kKlRight, 0.95);
    h.setFloat(kKlBottom, 0.05);
    h.setFloat(kKlTop, 0.95);
  }
  Result render() { return Result(CropKL2_RenderVideo(&h.inst)); }
};

} // namespace

TEST(CropKL2, WithoutManualOrGeometryCopiesTheInput)
{
  KL2Run run(8, 4, pattern(5, 3, 2, 1));
  run.h.longs[kKlManual] = 0;
  run.h.longs[kKlByGeometry] = 1; // but no geometry
  Result r = run.render();
  ASSERT_TRUE(r);
  EXPECT_EQ(std::vector<int>({r->X, r->Y, r->Width, r->Height}), std::vector<int>({2, 1, 5, 3}));
  EXPECT_EQ(0, std::memcmp(r->Pixels32, pattern(5, 3)->Pixels32, 5 * 3 * 4));
  EXPECT_TRUE(run.h.maskCalls.empty());
}

TEST(CropKL2, MarginsGiveARectangleWithCoverageAlpha)
{
  // A 30 x 20 frame: the default keys cut 1.5 pixels left and right and one
  // row at the bottom and top. The half-covered columns get half their alpha.
  // "By source" multiplies by the input's alpha 200.
  const std::string middle = "127" + [] {
    std::string s;
    for (int i = 0; i < 26; ++i) s += " 255";
    return s;
  }() + " 127\n";
  const std::string middleBySource = "99" + [] {
    std::string s;
    for (int i = 0; i < 26; ++i) s += " 200";
    return s;
  }() + " 99\n";
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    KL2Run run(30, 20, pattern(30, 20));
    run.h.longs[kKlResultAlpha] = mode;
    Result r = run.render();
    ASSERT_TRUE(r);
    EXPECT_EQ(std::vector<int>({r->X, r->Y, r->Width, r->Height}), std::vector<int>({1, 1, 28, 18}));
    std::string want;
    for (int i = 0; i < 18; ++i) want += mode ? middleBySource : middle;
    EXPECT_EQ(alphaRows(r.get()), want);
    const Px p = bgraAt(r.get(), 5, 7), q = patternAt(6, 8);
    EXPECT_EQ(std::vector<int>(p.begin(), p.begin() + 3), std::vector<int>(q.begin(), q.begin() + 3));
  }
}

TEST(CropKL2, ByPictureResolution)
{
  // Fractions of the picture (10 x 8 at 4, 2): columns 6.5 .. 11.5 and rows
  // 4 .. 8; the result starts at the truncated start and ends at the
  // truncated end.
  KL2Run run(40, 30, pattern(10, 8, 4, 2));
  run.h.longs[kKlBounds] = 1;
  run.h.setFloat(kKlLeft, 0.25);
  run.h.setFloat(kKlRight, 0.75);
  run.h.setFloat(kKlBottom, 0.25);
  run.h.setFloat(kKlTop, 0.75);
  Result r = run.render();
  ASSERT_TRUE(r);
  EXPECT_EQ(std::vector<int>({r->X, r->Y, r->Width, r->Height}), std::vector<int>({6, 4, 5, 4}));
  EXPECT_EQ(alphaRows(r.get()), "127 255 255 255 255\n127 255 255 255 255\n127 255 255 255 255\n"
                                "127 255 255 255 255\n");
  EXPECT_EQ(bgraAt(r.get(), 0, 0)[0], patternAt(2, 2)[0]);
}

TEST(CropKL2, GeometryMaskAndBox)
{
  // A triangle with the box 4 .. 16 x 2 .. 10 of a 20 x 12 frame.
  const std::vector<std::array<double, 2>> triangle = {{4, 2}, {16, 2}, {4, 10}};
  const auto mask = [&](int x, int y, int w, int h) {
    FakeHost f;
    f.shapes[kGeo] = polygon(triangle);
    Pic m = makePic(w, h, {0, 0, 0, 255}, x, y);
    char error[kGeoErrorSize];
    EXPECT_EQ(GeoFillPicture(&f.inst, error, m.get(), kGeo, 0, 0xFFFFFFFFu), 1);
    return alphaRows(m.get());
  };
  const struct {
    const char* name;
    bool manual;
    double left;
    std::array<int, 4> rect;
  } cases[] = {
    {"geometry alone", false, 0.05, {4, 2, 12, 8}},
    {"intersected with the margins", true, 0.5, {10, 2, 6, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The margins cover every pixel of the intersection wholly: the alpha is
    // the mask's.
    const std::string want = mask(c.rect[0], c.rect[1], c.rect[2], c.rect[3]);
    KL2Run run(20, 12, pattern(20, 12));
    run.h.longs[kKlManual] = c.manual;
    run.h.longs[kKlByGeometry] = 1;
    run.h.geos[kKlGeo] = kGeo;
    run.h.shapes[kGeo] = polygon(triangle);
    run.h.bounds[kGeo] = {4, 2, 16, 10};
    run.h.setFloat(kKlLeft, c.left);
    Result r = run.render();
    ASSERT_TRUE(r);
    EXPECT_EQ(std::vector<int>({r->X, r->Y, r->Width, r->Height}),
              std::vector<int>(c.rect.begin(), c.rect.end()));
    ASSERT_EQ(run.h.maskCalls.size(), 1u);
    const auto& call = run.h.maskCalls[0];
    EXPECT_EQ(call.method, 1);
    EXPECT_EQ(call.colour, (Px{255, 255, 255, 255}));
    EXPECT_EQ(std::vector<double>({call.blur, call.offsetX, call.offsetY}), std::vector<double>(3, 0.0));
    EXPECT_EQ(alphaRows(r.get()), want);
  }

  KL2Run run(20, 12, pattern(20, 12));
  run.h.longs[kKlByGeometry] = 1;
  run.h.geos[kKlGeo] = kGeo;
  run.h.bounds[kGeo] = {4, 2, 16, 10};
  run.h.maskResult = 0;
  EXPECT_FALSE(run.render());
  EXPECT_EQ(run.h.error, "Mask failed");
  EXPECT_TRUE(run.h.alive.empty());
}

TEST(CropKL2, BlurGrowsTheResultBySoftEdges)
{
  // A 36 x 20 frame: Blur 0.4 is a radius of 36 * 0.4 * 5/36 = 2 pixels. The
  // default rectangle 1 .. 35 x 1 .. 19 grows by 2 on every side. Column 1
  // is covered from 1.8 on (0.05 * 36 lies a hair above 1.8, so the alpha is
  // trunc(255 * 0.1999...) = 50); the tent (256, 128, 0) spreads that edge,
  // and nothing outside the input shows.
  for (double blur : {0.0, 0.4}) {
    SCOPED_TRACE(blur);
    KL2Run run(36, 20, makePic(36, 20, {90, 90, 90, 255}));
    run.h.setFloat(kKlBlur, blur);
    Result r = run.render();
    ASSERT_TRUE(r);
    const int grow = blur > 0 ? 2 : 0;
    EXPECT_EQ(std::vector<int>({r->X, r->Y, r->Width, r->Height}),
              std::vector<int>({1 - grow, 1 - grow, 34 + 2 * grow, 18 + 2 * grow}));
    const int row = 10 - r->Y;
    std::vector<int> edge;
    for (int x = 0; x < 6; ++x) edge.push_back(bgraAt(r.get(), x, row)[3]);
    EXPECT_EQ(edge, blur > 0 ? std::vector<int>({0, 12, 88, 203, 255, 255})
                             : std::vector<int>({50, 255, 255, 255, 255, 255}));
  }
}

TEST(CropKL2, Failures)
{
  {
    KL2Run run(8, 4, pattern(8, 4));
    run.h.inst.Depth = 64;
    EXPECT_FALSE(run.render());
    EXPECT_EQ(run.h.error, "Unsupported pixel depth");
  }
  {
    KL2Run run(8, 4, pattern(8, 4));
    run.h.inputs.clear();
    EXPECT_FALSE(run.render());
    EXPECT_EQ(run.h.error, "Input not assigned");
  }
  for (int budget : {0, 1}) {
    SCOPED_TRACE(budget); // the result, then the blurred picture
    KL2Run run(36, 20, pattern(36, 20));
    run.h.setFloat(kKlBlur, 0.4);
    run.h.picNewBudget = budget;
    EXPECT_FALSE(run.render());
    EXPECT_EQ(run.h.error, "Memory allocation error");
    EXPECT_TRUE(run.h.alive.empty());
    EXPECT_TRUE(run.h.faults.empty());
  }
}
