// Time Warp, Chain Mix and Motion Blur against the fake host: the input
// times each asks for and the pictures they make of them.
#include "fakehost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// A made-up handle that serves only as a key. The same value has to go into the input field and
// into addRender for the render to find the picture.
void* const kInput = reinterpret_cast<void*>(0x1234);

// Time Warp's fields, by their declaration order.
enum { TW_INPUT, TW_MODE, TW_FROM, TW_TO, TW_SEGMENT, TW_CURVE, TW_TIME, TW_VELOCITY, TW_RELATIVE, TW_TILEMODE,
       TW_TILE, TW_LENGTH, TW_OFFSET };

// A Time Warp clip from 10 s to 20 s at 25 frames per second with the
// defaults a new clip gets, its input rendering a 2 x 2 picture.
struct WarpHost : FakeHost {
  // The raw pointer is kept so that warp can compare pixels later. It stays valid only as long as
  // the host holds the picture.
  KLPicture* input = makePic(2, 2, {1, 2, 3, 255}).release(); // the host's from now on
  WarpHost() : FakeHost("Kelmora")
  {
    // Declaring writes the field ids that the callbacks use, so it comes before any render or
    // dialog call.
    EffectsDeclare(&inst);
    inst.ClipStart = 10;
    inst.ClipEnd = 20;
    inputs[TW_INPUT] = kInput;
    addRender(kInput, input);
    // The identity curve makes the source position equal to the repeat position, which lets the
    // expected times be worked out by hand.
    floats[TW_TIME] = [](double x) { return x; };
    setFloat(TW_TILE, 1);
    setFloat(TW_LENGTH, 1);
    setFloat(TW_VELOCITY, 1);
    setFloat(TW_RELATIVE, 1);
  }
  // Renders at clip-relative time p; the source time asked for.
  double warp(double p)
  {
    inst.ClipTime = p;
    // Both clocks have to describe the same moment: p = 0.3 gives 10 + 0.3 * 10 = 13 s.
    inst.Time = inst.ClipStart + p * (inst.ClipEnd - inst.ClipStart);
    // Dropping earlier requests makes the last one belong to this render.
    renderTimes.clear();
    Result r(TimeWarp_RenderVideo(&inst));
    EXPECT_TRUE(r) << error.value_or("");
    if (r) {
      EXPECT_EQ(std::memcmp(px(r.get(), 1, 1), px(input, 1, 1), 4), 0);
    }
    // NAN is near no number, so a render that asked for no input fails the caller's EXPECT_NEAR.
    return renderTimes.empty() ? NAN : renderTimes.back();
  }
};

} // namespace

TEST(TimeWarp, SourceTimeByCurveAndRepeat)
{
  const struct {
    const char* name;
    std::map<int, int32_t> longs;
    std::map<int, double> values;
    // With Tile 2, p = 0.75 gives m = 1.5, whose fraction 0.5 lies at 15 s. With Length 2.5, 3 s
    // into the clip give 3 / 2.5 = 1.2, and 0.2 lies at 12 s. Tolerance 0 marks results that must
    // be exact; 0.021 is just over half of a 0.04 s frame.
    double p, expected, tolerance;
  } cases[] = {
    {"defaults show the input unchanged", {}, {}, 0.3, 13.0, 1e-9},
    {"at the clip's end the repeat starts again", {}, {}, 1.0, 10.0, 1e-9},
    {"Tile 2 plays twice as fast", {}, {{TW_TILE, 2}}, 0.3, 16.0, 1e-9},
    {"Tile 2 the second time over", {}, {{TW_TILE, 2}}, 0.75, 15.0, 1e-9},
    {"m exactly whole starts again", {}, {{TW_TILE, 2}}, 0.5, 10.0, 1e-9},
    {"Offset shifts the phase", {}, {{TW_OFFSET, 0.25}}, 0.5, 17.5, 1e-9},
    {"Tile 0 stays at the start", {}, {{TW_TILE, 0}}, 0.6, 10.0, 0},
    {"Tile below 0 stays at the start", {}, {{TW_TILE, -3}}, 0.6, 10.0, 0},
    {"repeats by length", {{TW_TILEMODE, 1}}, {{TW_LENGTH, 2.5}}, 0.3, 12.0, 1e-9},
    {"Length 0 stays at the start", {{TW_TILEMODE, 1}}, {{TW_LENGTH, 0}}, 0.6, 10.0, 0},
    {"Length below 0 stays at the start", {{TW_TILEMODE, 1}}, {{TW_LENGTH, -1}}, 0.6, 10.0, 0},
    {"no repeat mode reads the curve at p", {{TW_TILEMODE, 7}}, {{TW_TILE, 0}}, 0.6, 16.0, 1e-9},
    {"input segment", {{TW_MODE, 1}}, {{TW_FROM, 100}, {TW_TO, 104}}, 0.25, 101.0, 1e-9},
    {"Velocity 1.0 at the clip's start", {{TW_CURVE, 1}}, {}, 0.0, 10.0, 0},
    {"Velocity 1.0 advances a frame per frame", {{TW_CURVE, 1}}, {}, 0.04, 10.4, 0.021},
    {"Velocity 0.5 plays at half speed", {{TW_CURVE, 1}}, {{TW_VELOCITY, 0.5}}, 0.04, 10.2, 0.011},
    {"Velocity ignores B", {{TW_CURVE, 1}, {TW_MODE, 1}}, {{TW_VELOCITY, 0.5}, {TW_FROM, 3}, {TW_TO, 900}}, 0.04, 3.2, 0.011},
    {"Relative Velocity constant is linear", {{TW_CURVE, 2}}, {}, 0.25, 12.5, 0.011},
    {"Relative Velocity at the clip's start", {{TW_CURVE, 2}}, {}, 0.0, 10.0, 0},
    {"Relative Velocity all 0 shows A", {{TW_CURVE, 2}, {TW_MODE, 1}}, {{TW_RELATIVE, 0}, {TW_FROM, 3}}, 0.7, 3.0, 0},
    {"unknown curve shows A", {{TW_CURVE, 9}}, {}, 0.7, 10.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WarpHost h;
    // Only the fields a case names are replaced. The others keep the defaults from WarpHost, which
    // is built anew for each case.
    for (auto [f, v] : c.longs) h.longs[f] = v;
    for (auto [f, v] : c.values) h.setFloat(f, v);
    EXPECT_NEAR(h.warp(c.p), c.expected, c.tolerance);
    EXPECT_TRUE(h.faults.empty());
  }
}

TEST(TimeWarp, JustBelowAWholeRepeatReadsTheCurveBeforeZero)
{
  WarpHost h;
  h.setFloat(TW_TILE, 2);
  h.floatQueries.clear();
  // m = 2 p lies within 0.000001 below 1: the position is m - 1, just below 0.
  h.warp(0.5 - 2.5e-7);
  // Starts at 1 so that the first check fails if the Time curve is never read. Otherwise the loop
  // leaves the last position asked for, here about -0.0000005.
  double read = 1;
  for (auto [f, t] : h.floatQueries)
    if (f == TW_TIME) read = t;
  EXPECT_LT(read, 0);
  EXPECT_GT(read, -1e-6);
}

TEST(TimeWarp, Failures)
{
  {
    WarpHost h;
    h.inputs.clear();
    EXPECT_EQ(TimeWarp_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.error, "Input is not assigned");
  }
  {
    WarpHost h;
    // Unlike the case above, an input is assigned but yields no picture. The render returns null
    // and sets no error text of its own.
    h.inputs[TW_INPUT] = reinterpret_cast<void*>(0x999); // renders nothing
    EXPECT_EQ(TimeWarp_RenderVideo(&h.inst), nullptr);
    EXPECT_FALSE(h.error);
  }
  {
    WarpHost h;
    // The input can still render, so the failure has to come from the picture the effect creates
    // itself.
    h.picNewBudget = 0;
    EXPECT_EQ(TimeWarp_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.error, "Memory allocation error");
  }
}

TEST(TimeWarp, BothDeclarationsWriteTheSameFieldIds)
{
  FakeHost h("Kelmora");
  EffectsDeclare(&h.inst);
  std::vector<std::vector<std::string>> warps;
  for (size_t i = 0; i < h.lines.size(); ++i)
    if (h.lines[i] == "eff.Sign = \"TimeWarp KL2 native\";") {
      std::vector<std::string> block;
      // A block runs from the Sign line up to the closing EffectAdd line, which is left out. The
      // size test ends the loop if that line never comes.
      for (size_t j = i; j < h.lines.size() && h.lines[j] != "EffectAdd( eff );"; ++j) block.push_back(h.lines[j]);
      warps.push_back(block);
    }
  ASSERT_EQ(warps.size(), 2u);
  EXPECT_EQ(warps[0], warps[1]); // the item and group lines carry the ids
  // Callbacks see the ids the second declaration wrote: a render keyed on
  // field 6 (Time) still finds the curve there.
  WarpHost w;
  // WarpHost's constructor declares the effects again, so this render uses freshly written ids.
  // Tile 2 at p = 0.3 gives position 0.6, which is 16 s.
  w.setFloat(TW_TILE, 2);
  EXPECT_NEAR(w.warp(0.3), 16.0, 1e-9);
}

TEST(TimeWarp, InitDefaults)
{
  FakeHost h("Kelmora");
  EffectsDeclare(&h.inst);
  EXPECT_EQ(TimeWarp_Init(&h.inst), 1);
  // The two Time keys run from 0 to 1 and form the straight line that shows the input unchanged.
  // The vectors are compared in order, so the sequence of Init's calls counts too.
  const std::vector<FakeHost::FloatKey> keys = {{TW_TO, 0.0, 1.0},       {TW_TIME, 0.0, 0.0}, {TW_TIME, 1.0, 1.0},
                                                {TW_VELOCITY, 0.5, 1.0}, {TW_RELATIVE, 0.75, 1.0},
                                                {TW_TILE, 0.0, 1.0},     {TW_LENGTH, 0.0, 1.0}};
  EXPECT_EQ(h.floatKeys, keys);
  const std::vector<FakeHost::KeyShape> shapes = {{TW_TIME, 0.0, 0.0, -1.0, 0.0}, {TW_TIME, 1.0, 0.0, -1.0, 0.0}};
  EXPECT_EQ(h.keyShapes, shapes);
  EXPECT_TRUE(h.inputSets.empty());
  EXPECT_TRUE(h.longSets.empty());
}

namespace {
// Stands at namespace scope because the KLControlShow callback captures nothing. It has to be
// cleared before each call under test.
std::vector<std::pair<int, int>> shown;
}

TEST(TimeWarp, DialogShowsTheControlsOfTheChosenModes)
{
  using Shown = std::vector<std::pair<int, int>>;
  const struct {
    const char* name;
    int32_t mode, curve, tileMode;
    // The calls expected on opening, in order: entry 0 depends on Mode, entries 1 and 2 on
    // TileMode, and the rest on Curve. An unknown curve has no entries after the third.
    Shown open;
  } cases[] = {
    {"defaults", 0, 0, 0, {{TW_SEGMENT, 0}, {TW_TILE, 1}, {TW_LENGTH, 0}, {TW_TIME, 1}, {TW_VELOCITY, 0}, {TW_RELATIVE, 0}}},
    {"input segment, velocity, by length",
     1,
     1,
     1,
     {{TW_SEGMENT, 1}, {TW_TILE, 0}, {TW_LENGTH, 1}, {TW_TIME, 0}, {TW_VELOCITY, 1}, {TW_RELATIVE, 0}}},
    {"relative velocity", 2, 2, 5, {{TW_SEGMENT, 0}, {TW_TILE, 0}, {TW_LENGTH, 1}, {TW_TIME, 0}, {TW_VELOCITY, 0}, {TW_RELATIVE, 1}}},
    {"unknown curve leaves the curves", 0, 3, 0, {{TW_SEGMENT, 0}, {TW_TILE, 1}, {TW_LENGTH, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WarpHost h;
    h.services.KLControlShow = [](KLInstance*, int fn, int, int on) { shown.push_back({fn, on}); };
    h.longs = {{TW_MODE, c.mode}, {TW_CURVE, c.curve}, {TW_TILEMODE, c.tileMode}};
    shown.clear();
    EXPECT_EQ(TimeWarp_DialogOpen(&h.inst), 1);
    EXPECT_EQ(shown, c.open);
    // Editing one mode repeats only its own part of the opening calls. The slices follow the order
    // of fields below, so Curve comes before TileMode although its calls come last on opening. For
    // the unknown curve the second slice is empty.
    const Shown edits[] = {{c.open[0]}, Shown(c.open.begin() + 3, c.open.end()), Shown(c.open.begin() + 1, c.open.begin() + 3)};
    const int fields[] = {TW_MODE, TW_CURVE, TW_TILEMODE};
    for (int i = 0; i < 3; ++i) {
      shown.clear();
      EXPECT_EQ(TimeWarp_DialogItemEdit(&h.inst, fields[i], 0), 0);
      EXPECT_EQ(shown, edits[i]);
    }
    // None of these fields decides which controls are visible, so editing them must make no call.
    for (int f : {TW_INPUT, TW_TIME, TW_TILE, TW_OFFSET}) {
      shown.clear();
      EXPECT_EQ(TimeWarp_DialogItemEdit(&h.inst, f, 0), 0);
      EXPECT_TRUE(shown.empty());
    }
  }
}
