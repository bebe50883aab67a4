// Star Generator through the fake host: the shape's points and inner radius,
// random and animated ray lengths, the three types and their colours, and
// placing by a geometry.
#include "fakehost.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Each value is the index under which the fake host's tables (longs, floats, colors, inputs, geos)
// hold that field, so the order matters: a name inserted in the middle shifts all later ones. The
// dialog test also spells two of them as plain numbers, 14 and 15.
enum {
  kBackground,
  kRays,
  kHalo,
  kColor,
  kOpacity,
  kLoops,
  kX,
  kY,
  kWidth,
  kHeight,
  kGeo,
  kPaste,
  kRandom,
  kAnimate,
  kPlaceByGeo,
  kSizeByGeo,
  kType
};

// Made-up handles: this file uses them just as keys that tie an input or geometry field to the
// render or bounds registered for it.
void* const kShape = reinterpret_cast<void*>(0x57A);
void* const kBg = reinterpret_cast<void*>(0xB6);

// The defaults Init gives, on an 80 x 80 frame: centre (40, 40), radii 20.
void setUp(FakeHost& h)
{
  h.inst.Width = 80;
  h.inst.Height = 80;
  h.longs[kRays] = 12;
  h.longs[kPaste] = 1;
  h.longs[kLoops] = 1;
  h.setFloat(kHalo, 0.3);
  h.colors[kColor] = {255, 220, 200};
  h.setFloat(kOpacity, 1.0);
  h.setFloat(kX, 0.5);
  h.setFloat(kY, 0.5);
  // A fraction of the frame, giving the radius and not the full width: 0.25 * 80 = 20 pixels.
  h.setFloat(kWidth, 0.25);
  h.setFloat(kHeight, 0.25);
}

std::vector<uint8_t> bytes(const KLPicture* p)
{
  return {p->Pixels32, p->Pixels32 + size_t(p->Width) * p->Height * 4};
}

// Takes frame coordinates and subtracts the picture's origin, so x = 50 in a picture with X = 20
// reads column 30. int() cuts the fraction off, which is why callers add 0.5 to reach the nearest
// pixel. There is no range check: the point must lie inside the picture.
int alphaAt(const KLPicture* p, double x, double y)
{
  return px(p, int(x) - p->X, int(y) - p->Y)[3];
}

// Runs of covered pixels on a circle of the given relative radius.
int tipsOnCircle(const KLPicture* p, double radius)
{
  // Counts the steps from uncovered to covered over 720 half-degree samples. Sample 0 has no
  // predecessor, so a run that starts there is added at the end, unless the last sample is covered
  // too: then that run wraps past angle 0 and was already counted where it began. A fully covered
  // circle gives 0.
  int runs = 0;
  bool prev = false, first = false;
  for (int i = 0; i < 720; ++i) {
    const double a = i * M_PI / 360;
    // Centre 40 and radius 20 are those of setUp; a test that moves or resizes the star can't use
    // this helper.
    const bool on = alphaAt(p, 40 + 20 * radius * std::cos(a) + 0.5, 40 + 20 * radius * std::sin(a) + 0.5) > 0;
    if (i == 0) first = on;
    else if (on && !prev) ++runs;
    prev = on;
  }
  return runs + (first && !prev);
}

} // namespace

TEST(StarGenerator, DefaultsDrawATwelvePointedStarInItsBox)
{
  FakeHost h("Kelmora");
  setUp(h);
  Result out(StarGenerator_RenderVideo(&h.inst));
  ASSERT_TRUE(out);
  // From 40 - 20 to 40 + 20 with both ends included, hence 41 and not 40.
  EXPECT_EQ(std::vector<int>({out->X, out->Y, out->Width, out->Height}), std::vector<int>({20, 20, 41, 41}));
  EXPECT_EQ(tipsOnCircle(out.get(), 0.8), 12);
  // Halfway along a tip (angle 0): s = 0.5, w = 2048 over black.
  const uint8_t* half = px(out.get(), 30, 20);
  EXPECT_EQ((std::array<int, 4>{half[0], half[1], half[2], half[3]}), (std::array<int, 4>{127, 110, 100, 127}));
  // Between two tips (15 degrees) the shape reaches 0.3 of the radius.
  const double gap = M_PI / 12;
  // The inner radius is 0.3 * 20 = 6 pixels, so 5.6 falls just inside the shape and 6.6 just
  // outside.
  EXPECT_GT(alphaAt(out.get(), 40 + 5.6 * std::cos(gap) + 0.5, 40 + 5.6 * std::sin(gap) + 0.5), 0);
  EXPECT_EQ(alphaAt(out.get(), 40 + 6.6 * std::cos(gap) + 0.5, 40 + 6.6 * std::sin(gap) + 0.5), 0);
}

TEST(StarGenerator, RandomLengthsHoldStillUnlessAnimated)
{
  // Gaps never depend on the phase; tips move with it.
  float a0[25], v0[25], a1[25], v1[25];
  // Seeding alike before both calls gives them the same random draws, which leaves the phase, 0.0
  // against 0.3, as the one difference.
  KLSrand(1);
  StarProfileRandom(a0, v0, 24, 0.0);
  KLSrand(1);
  StarProfileRandom(a1, v1, 24, 0.3);
  int moved = 0;
  for (int i = 0; i <= 24; ++i) {
    EXPECT_EQ(a0[i], a1[i]);
    // Odd entries are the gaps and even ones the tips, except entry 24, which closes the profile
    // and must hold still as well. That leaves 12 entries that may move.
    if (i % 2 || i == 24) EXPECT_EQ(v0[i], v1[i]) << i;
    else moved += v0[i] != v1[i];
    EXPECT_TRUE(v0[i] >= 0 && v0[i] <= 1) << i;
  }
  EXPECT_GT(moved, 6);

  for (int type : {0, 1, 2}) {
    SCOPED_TRACE(type);
    const auto frame = [type](bool animate, double t) {
      FakeHost h("Kelmora");
      setUp(h);
      h.longs[kType] = type;
      h.longs[kRandom] = 1;
      h.longs[kAnimate] = animate;
      h.longs[kLoops] = 3;
      h.inst.ClipTime = t;
      Result out(StarGenerator_RenderVideo(&h.inst));
      return out ? bytes(out.get()) : std::vector<uint8_t>();
    };
    const std::vector<uint8_t> still = frame(false, 0.2);
    // A failed render yields an empty vector, and two failures would compare equal below.
    ASSERT_FALSE(still.empty());
    EXPECT_EQ(frame(false, 0.7), still);
    EXPECT_EQ(frame(true, 0.0), still);
    EXPECT_NE(frame(true, 0.1), still);
  }
}

TEST(StarGenerator, ColoursOfTheTypesWithPasteOff)
{
  // Types 1 and 2: every touched pixel of the grey background takes the
  // pure colour; the others keep the grey. Type 0: the colour with alpha
  // k × colour alpha.
  for (int type : {0, 1, 2}) {
    SCOPED_TRACE(type);
    FakeHost h("Kelmora");
    setUp(h);
    h.longs[kType] = type;
    h.longs[kPaste] = 0;
    h.setFloat(kOpacity, 0.5);
    h.inputs[kBackground] = kBg;
    h.addRender(kBg, makePic(80, 80, {90, 90, 90, 255}).release());
    Result out(StarGenerator_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->Width, 80);
    int touched = 0;
    for (int y = 0; y < 80; ++y)
      for (int x = 0; x < 80; ++x) {
        const uint8_t* p = px(out.get(), x, y);
        // The star's box is 20 to 60 inclusive. Outside it type 0 keeps the background's colour
        // but sets its alpha to 0.
        if (type == 0 && (x < 20 || x > 60 || y < 20 || y > 60)) {
          ASSERT_EQ(p[3], 0);
          ASSERT_EQ(p[0], 90);
          continue;
        }
        if (p[3] > 0) {
          ++touched;
          ASSERT_EQ((std::array<int, 3>{p[0], p[1], p[2]}), (std::array<int, 3>{255, 220, 200})) << x << "," << y;
        } else if (type != 0) {
          ASSERT_EQ(p[0], 90) << x << "," << y;
        }
      }
    // Without this a render that drew no star at all would pass the loop for types 1 and 2.
    EXPECT_GT(touched, 20);
    if (type == 0) {
      // Ten pixels right of the centre is half the radius, so k = 0.5. Opacity 0.5 makes the
      // colour's alpha 127, and 0.5 * 127 = 63.5 is cut to 63.
      EXPECT_EQ(px(out.get(), 50, 40)[3], int(0.5 * 127)); // k = 0.5, colour alpha 127
    }
  }
}

TEST(StarGenerator, AspectAndHeight)
{
  const auto frame = [](int type, double aspect, double height) {
    FakeHost h("Kelmora");
    setUp(h);
    h.longs[kType] = type;
    h.inst.PixelAspect = aspect;
    h.setFloat(kHeight, height);
    h.inputs[kBackground] = kBg;
    h.addRender(kBg, makePic(80, 80).release());
    Result out(StarGenerator_RenderVideo(&h.inst));
    return out ? bytes(out.get()) : std::vector<uint8_t>();
  };
  // Type 0 ignores the pixel aspect and uses the height radius.
  EXPECT_EQ(frame(0, 2.0, 0.25), frame(0, 1.0, 0.25));
  // Height 0.4 means a radius of 32 pixels instead of 20.
  EXPECT_NE(frame(0, 1.0, 0.4), frame(0, 1.0, 0.25));
  // Types 1 and 2 ignore the height and divide y by the aspect.
  for (int type : {1, 2}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(frame(type, 1.0, 0.4), frame(type, 1.0, 0.25));
    EXPECT_NE(frame(type, 2.0, 0.25), frame(type, 1.0, 0.25));
  }
}

TEST(StarGenerator, RaysAreClampedToTheirRange)
{
  const auto frame = [](int type, int rays) {
    FakeHost h("Kelmora");
    setUp(h);
    h.longs[kType] = type;
    h.longs[kRays] = rays;
    h.longs[kRandom] = 1;
    Result out(StarGenerator_RenderVideo(&h.inst));
    return out ? bytes(out.get()) : std::vector<uint8_t>();
  };
  for (int type : {0, 1, 2}) {
    SCOPED_TRACE(type);
    // The range is 1 to 100 for all three types.
    EXPECT_EQ(frame(type, 500), frame(type, 100));
    EXPECT_EQ(frame(type, -3), frame(type, 1));
  }
}

TEST(StarGenerator, PlaceAndSizeByGeometry)
{
  {
    FakeHost h("Kelmora");
    setUp(h);
    h.geos[kGeo] = kShape;
    // Left, top, right, bottom: the centre is ((10 + 30) / 2, (4 + 14) / 2), and the radii are
    // half the sides, replacing the position and size from setUp.
    h.bounds[kShape] = {10, 4, 30, 14};
    h.longs[kPlaceByGeo] = 1;
    h.longs[kSizeByGeo] = 1;
    Result out(StarGenerator_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    // Centre (20, 9), radii (10, 5).
    EXPECT_EQ(std::vector<int>({out->X, out->Y, out->Width, out->Height}), std::vector<int>({10, 4, 21, 11}));
    EXPECT_GT(alphaAt(out.get(), 20, 9), 0);
  }
  // Either switch alone already requires a geometry.
  for (int field : {kPlaceByGeo, kSizeByGeo}) {
    SCOPED_TRACE(field);
    FakeHost h("Kelmora");
    setUp(h);
    h.longs[field] = 1;
    EXPECT_FALSE(Result(StarGenerator_RenderVideo(&h.inst)));
    EXPECT_EQ(h.error, "No geometry assigned");
  }
}

TEST(StarGenerator, FailuresAndCancel)
{
  {
    FakeHost h("Kelmora");
    setUp(h);
    h.inst.Depth = 64;
    EXPECT_FALSE(Result(StarGenerator_RenderVideo(&h.inst)));
    EXPECT_EQ(h.error, "Unsupported pixel depth");
  }
  {
    FakeHost h("Kelmora");
    setUp(h);
    h.inputs[kBackground] = kBg; // renders nothing
    EXPECT_FALSE(Result(StarGenerator_RenderVideo(&h.inst)));
    // A background that fails to render ends the call without a message of the effect's own.
    EXPECT_FALSE(h.error);
  }
  for (double width : {0.25, 1.0e6}) {
    // No picture, or a star too large for one.
    FakeHost h("Kelmora");
    setUp(h);
    h.setFloat(kWidth, width);
    // Only the normal width gets a budget of 0. The huge one, a radius of 80 million pixels, has
    // to fail through its size.
    h.picNewBudget = width > 1 ? -1 : 0;
    EXPECT_FALSE(Result(StarGenerator_RenderVideo(&h.inst)));
    EXPECT_EQ(h.error, "Memory allocation error");
  }
  {
    FakeHost h("Kelmora");
    setUp(h);
    h.abortAfter = 2;
    EXPECT_FALSE(Result(StarGenerator_RenderVideo(&h.inst)));
    EXPECT_TRUE(h.errorCleared);
    // Pictures made before the cancel must have been released.
    EXPECT_TRUE(h.alive.empty());
  }
}

TEST(StarGenerator, DialogHidesGeometryPlacementOutsideKelmora)
{
  // Static so that the lambda below can reach it without a capture; it therefore outlives each
  // host and is cleared per round.
  static std::vector<std::pair<int, int>> shown;
  for (const char* host : {"Kelmora", "kelmora", "Tavrin", "Other"}) {
    SCOPED_TRACE(host);
    shown.clear();
    FakeHost h(host);
    h.services.KLControlShow = [](KLInstance*, int fn, int, int on) { shown.push_back({fn, on}); };
    EXPECT_EQ(StarGenerator_OnDialogOpen(&h.inst), 1);
    const bool kelmora = std::string(host) == "Kelmora" || std::string(host) == "kelmora";
    using Calls = std::vector<std::pair<int, int>>;
    // 14 and 15 are kPlaceByGeo and kSizeByGeo, each switched off once and in this order. The
    // host's name is matched regardless of the case of its first letter.
    const Calls want = kelmora ? Calls() : Calls({{14, 0}, {15, 0}});
    EXPECT_EQ(shown, want);
  }
}
