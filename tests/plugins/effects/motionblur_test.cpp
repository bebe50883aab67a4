// Chain Mix and Motion Blur against the fake host, with an input whose
// picture depends on the time asked for.
#include "fakehost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

// An address that is compared and never read, so any distinct value serves.
void* const kInput = reinterpret_cast<void*>(0x4321);

// The input: a 2 x 1 picture whose colour the test chooses by time. Its
// pictures are the host's; the module hands them back with KLRenderPicFree.
struct TimedInput {
  std::function<std::array<uint8_t, 4>(double)> colour = [](double) { return std::array<uint8_t, 4>{0, 0, 0, 255}; };
  // Owns each picture lent out until the test ends, so the pointers the module holds stay valid
  // even after it has handed them back.
  std::vector<Pic> lent;
  std::vector<double> times;
  int freed = 0;
  int failAt = -1;      // this call (0-based) gives no picture
  int32_t keep = 0;     // the request's keep value
  int hostError = 0;    // what KLGetLocalError answers
  // The service lambdas capture nothing and find their input through this pointer. The newest
  // TimedInput takes it over and its destructor clears it, so an older one that is still alive
  // must not be rendered from again.
  static TimedInput* current;

  explicit TimedInput(FakeHost& h)
  {
    current = this;
    h.services.KLRenderPic = [](KLInstance*, void* track, double t) -> KLPicture* {
      TimedInput& in = *current;
      // The time is recorded before the failure test, so a failed call counts too. A retry
      // therefore has the next index and failAt strikes only once.
      const int call = int(in.times.size());
      in.times.push_back(t);
      if (track != kInput || call == in.failAt) return nullptr;
      in.lent.push_back(makePic(2, 1, in.colour(t)));
      return in.lent.back().get();
    };
    h.services.KLRenderPicFree = [](KLInstance*, KLPicture* p) {
      bool ours = false;
      // A picture may be handed back only if this input lent it; one the module made itself would
      // fail here.
      for (const Pic& l : current->lent) ours |= l.get() == p;
      EXPECT_TRUE(ours);
      ++current->freed;
    };
    h.services.KLRequestKeepGet = [](KLInstance*) { return current->keep; };
    h.services.KLRequestKeepSet = [](KLInstance*, int32_t v) {
      current->keep = v;
      return 1;
    };
    h.services.KLGetLocalError = [](KLInstance*, char*, int) { return current->hostError; };
  }
  ~TimedInput() { current = nullptr; }
};
TimedInput* TimedInput::current = nullptr;

// Bytes run blue, green, red, alpha, so red is index 2 in the checks below.
std::array<uint8_t, 4> red(int r, int a = 255) { return {0, 0, uint8_t(r), uint8_t(a)}; }

// ---------------------------------------------------------------------------
// Chain Mix

enum { CM_INPUT, CM_FROM, CM_OFFSET, CM_INTERVAL, CM_STOP, CM_MIX, CM_NONLINEAR };

} // namespace

TEST(ChainMix, SampleTimesAndFades)
{
  // A period lasts Stop plus Mix, and each period moves the sample on by Interval. With Mix 0 the
  // period is 0.5 s, so 10.7 falls in the second one and samples 10 + 2 = 12. At 10.5 the weight
  // is 0.25: 100 + 0.25 * 20 = 105. Fades cut off the fraction: at 10.6 the weight 0.3 becomes
  // 1228 of 4096, and (10 * 2868 + 30 * 1228) >> 12 = 15. Half a frame is 0.02 s, so a held 1.03
  // goes down to 1.02.
  const struct {
    const char* name;
    std::map<int, double> values;
    std::map<int, int32_t> longs;
    double start, t;
    std::vector<double> times;
    int red; // of the result: the input's red is ten times the time asked for
  } cases[] = {
    {"defaults hold the first sample", {}, {}, 10, 10.2, {10}, 100},
    {"defaults fade from w 0.25", {}, {}, 10, 10.5, {10, 12}, 105},
    {"defaults fade near the end", {}, {}, 10, 11.9, {10, 12}, 118},
    {"the next period holds the next sample", {}, {}, 10, 12.0, {12}, 120},
    {"M 0 holds every sample", {{CM_MIX, 0}}, {}, 10, 10.7, {12}, 120},
    {"held time rounded down to half a frame", {{CM_OFFSET, 1.03}}, {{CM_FROM, 0}}, 10, 10, {1.02}, 10},
    {"the fade's second time is not rounded", {{CM_OFFSET, 1.03}}, {{CM_FROM, 0}}, 10, 10.6, {1.02, 3.03}, 15},
    {"Absolute time from 10 s", {{CM_OFFSET, 10}}, {{CM_FROM, 0}}, 50, 50.1, {10}, 100},
    {"Nonlinear", {}, {{CM_NONLINEAR, 1}}, 10, 10.5, {10, 12}, 103},
    {"S = M = 0 holds the first sample", {{CM_STOP, 0}, {CM_MIX, 0}}, {}, 10, 13, {10}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h("Kelmora");
    EffectsDeclare(&h.inst);
    TimedInput in(h);
    in.colour = [](double t) { return red(int(std::lround(t * 10)) % 256); };
    h.inputs[CM_INPUT] = kInput;
    h.setFloat(CM_INTERVAL, 2.0);
    h.setFloat(CM_STOP, 0.5);
    h.setFloat(CM_MIX, 1.5);
    h.longs[CM_FROM] = 1;
    // The case's own values come after the defaults, so that they replace them.
    for (auto [f, v] : c.values) h.setFloat(f, v);
    for (auto [f, v] : c.longs) h.longs[f] = v;
    h.inst.ClipStart = c.start;
    h.inst.ClipEnd = c.start + 20;
    h.inst.Time = c.t;
    h.inst.ClipTime = (c.t - c.start) / 20;
    Result r(ChainMix_RenderVideo(&h.inst));
    ASSERT_TRUE(r) << h.error.value_or("");
    // Has to stop the test on a mismatch, because the loop below indexes both lists by the
    // expected length.
    ASSERT_EQ(in.times.size(), c.times.size());
    for (size_t i = 0; i < c.times.size(); ++i) EXPECT_NEAR(in.times[i], c.times[i], 1e-9);
    EXPECT_EQ(px(r.get(), 0, 0)[2], c.red);
    EXPECT_EQ(in.freed, 0); // the samples stay the engine's
    EXPECT_TRUE(h.faults.empty());
  }
}

TEST(ChainMix, FailuresAndDefaults)
{
  {
    FakeHost h("Kelmora");
    EffectsDeclare(&h.inst); // the texts
    EXPECT_EQ(ChainMix_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.error, "Input is not assigned");
  }
  // With Stop unset and Mix 1, the time 0.5 lies inside a fade that needs two samples. Losing
  // either the first or the second gives no result, and no error text is added.
  for (bool fade : {false, true}) {
    FakeHost h("Kelmora");
    TimedInput in(h);
    h.inputs[CM_INPUT] = kInput;
    h.setFloat(CM_INTERVAL, 2);
    h.setFloat(CM_MIX, 1);
    in.failAt = fade ? 1 : 0; // the sample that fails
    h.inst.Time = 0.5;
    EXPECT_EQ(ChainMix_RenderVideo(&h.inst), nullptr);
    EXPECT_FALSE(h.error);
  }
  {
    // A held sample is returned as a new picture, not as the host's own, so even without a fade an
    // allocation can fail.
    FakeHost h("Kelmora");
    TimedInput in(h);
    h.inputs[CM_INPUT] = kInput;
    h.setFloat(CM_STOP, 1);
    h.picNewBudget = 0;
    EXPECT_EQ(ChainMix_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.error, "Memory allocation error");
  }
  FakeHost h("Kelmora");
  EffectsDeclare(&h.inst);
  EXPECT_EQ(ChainMix_Init(&h.inst), 1);
  // The defaults of a new clip, as field, position and value; SampleTimesAndFades sets the same
  // ones by hand. The comparison also fixes the order of the calls.
  const std::vector<FakeHost::FloatKey> keys = {{CM_INTERVAL, 0, 2.0}, {CM_STOP, 0, 0.5}, {CM_MIX, 0, 1.5}};
  EXPECT_EQ(h.floatKeys, keys);
  EXPECT_EQ(h.longSets, (std::vector<std::pair<int, int32_t>>{{CM_FROM, 1}}));
  EXPECT_EQ(h.inputSets, (std::vector<std::pair<int, intptr_t>>{{CM_INPUT, FakeHost::kPreviousTrack}}));
}

// ---------------------------------------------------------------------------
// Motion Blur

namespace {

enum { MB_INPUT, MB_FROM, MB_TO, MB_OPACITYBY, MB_RATIO, MB_STEPSBY, MB_CONSTANT, MB_PREMULTIPLY };

// A Motion Blur clip 10 s long at 25 frames per second, rendered at its
// start with the defaults of a new clip; a 2 x 1 output.
struct BlurHost : FakeHost {
  // Built after the FakeHost base and before the constructor body, so the timed services are in
  // place by the time EffectsDeclare runs.
  TimedInput in{*this};
  BlurHost() : FakeHost("Kelmora")
  {
    EffectsDeclare(&inst); // the texts
    inst.Width = 2;
    inst.Height = 1;
    inst.ClipStart = 0;
    inst.ClipEnd = 10;
    inst.ClipTime = 0;
    inst.Time = 0;
    inputs[MB_INPUT] = kInput;
    setFloat(MB_FROM, 0.0);
    // From and To are shares of the clip: 0.1 of 10 s is about one second, or 25 frames of 0.04 s.
    setFloat(MB_TO, 0.1);
    setFloat(MB_RATIO, 1.0);
    setFloat(MB_CONSTANT, 15);
    longs[MB_PREMULTIPLY] = 1;
  }
  std::array<int, 4> pixel(const KLPicture* p) const
  {
    const uint8_t* q = px(p, 0, 0);
    return {q[0], q[1], q[2], q[3]};
  }
};

} // namespace

TEST(MotionBlur, StepsOfTheSegment)
{
  // The 25 default steps run from 0 to 0.96 s. The collapsed case asks for 4.98 s, which is 0.5 of
  // 9.96 s, the start of the clip's last frame.
  std::vector<double> frames;
  for (int k = 0; k < 25; ++k) frames.push_back(k * 0.04);
  const struct {
    const char* name;
    std::map<int, double> values;
    std::map<int, int32_t> longs;
    std::vector<double> times;
  } cases[] = {
    {"defaults mix 25 frames", {}, {}, frames},
    {"From above To collapses to From", {{MB_FROM, 0.5}, {MB_TO, 0.2}}, {}, {4.98}},
    // Past "By Frames" the clip's last step lies half a frame before its end: 9.98 s.
    {"Constant 1 takes the middle", {{MB_CONSTANT, 1}}, {{MB_STEPSBY, 3}}, {0.499}},
    {"Constant 3", {{MB_CONSTANT, 3}}, {{MB_STEPSBY, 3}}, {0, 0.499, 0.998}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlurHost h;
    for (auto [f, v] : c.values) h.setFloat(f, v);
    for (auto [f, v] : c.longs) h.longs[f] = v;
    h.in.colour = [](double) { return std::array<uint8_t, 4>{30, 60, 90, 255}; };
    Result r(MotionBlur_RenderVideo(&h.inst));
    ASSERT_TRUE(r) << h.error.value_or("");
    ASSERT_EQ(h.in.times.size(), c.times.size());
    for (size_t i = 0; i < c.times.size(); ++i) EXPECT_NEAR(h.in.times[i], c.times[i], 1e-5);
    EXPECT_EQ(h.pixel(r.get()), (std::array<int, 4>{30, 60, 90, 255}));
    // Unlike Chain Mix, Motion Blur hands back every picture it was lent, and a finished job
    // leaves the keep value at 0.
    EXPECT_EQ(h.in.freed, int(c.times.size()));
    EXPECT_EQ(h.in.keep, 0);
    EXPECT_TRUE(h.faults.empty());
  }
}

TEST(MotionBlur, Mixing)
{
  // Two steps (Constant 2, at 0 and 0.996 s) of different colour and alpha.
  const auto twoFrames = [](double t) { return t < 0.5 ? red(100, 255) : red(200, 128); };
  // The colour is captured by value because the returned function outlives this call.
  const auto one = [](std::array<uint8_t, 4> c) { return [c](double) { return c; }; };
  // Colours are weighed by alpha: (100 * 255 + 200 * 128) / 383 = 133. In Auto at ratio 0.5 the
  // alphas count as 127 and 64, whose mean is 95; Manual keeps the larger, 255. With Premultiply
  // off the colour is divided by its alpha, 100 * 255 / 128 = 199, while 200 * 255 / 50 = 1020 is
  // held at 255. An alpha sum of zero must give zeros and no division.
  const struct {
    const char* name;
    std::function<std::array<uint8_t, 4>(double)> colour;
    double constant, ratio;
    int32_t manual, premultiply;
    std::array<int, 4> expected;
  } cases[] = {
    {"Auto weighs by the ratio and keeps the mean alpha", twoFrames, 2, 0.5, 0, 1, {0, 0, 133, 95}},
    {"Manual takes weight 1 and the largest alpha", twoFrames, 2, 0.5, 1, 1, {0, 0, 133, 255}},
    {"Premultiply off divides by the alpha", one(red(100, 128)), 1, 1, 0, 0, {0, 0, 199, 128}},
    {"a colour above 255 after the division is held", one(red(200, 50)), 1, 1, 0, 0, {0, 0, 255, 50}},
    {"300 full-weight steps keep the colour", one({5, 10, 250, 255}), 300, 1, 1, 0, {5, 10, 250, 255}},
    {"transparent input gives transparent black", one({5, 10, 250, 0}), 3, 1, 0, 1, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlurHost h;
    h.in.colour = c.colour;
    // With this setting Constant is the number of steps; the default setting goes by frames and
    // does not use it.
    h.longs[MB_STEPSBY] = 3;
    h.setFloat(MB_CONSTANT, c.constant);
    h.setFloat(MB_RATIO, c.ratio);
    h.longs[MB_OPACITYBY] = c.manual;
    h.longs[MB_PREMULTIPLY] = c.premultiply;
    Result r(MotionBlur_RenderVideo(&h.inst));
    ASSERT_TRUE(r) << h.error.value_or("");
    EXPECT_EQ(int(h.in.times.size()), int(c.constant));
    EXPECT_EQ(h.pixel(r.get()), c.expected);
  }
}

TEST(MotionBlur, MergedRunsGiveTheStepByStepBytes)
{
  // Runs of repeated pictures between changes of colour and alpha, a still
  // (one run), and pictures that change at every step.
  const std::function<std::array<uint8_t, 4>(double)> inputs[] = {
    [](double t) { return std::array<uint8_t, 4>{uint8_t(17 + int(t * 7) * 33), 250, uint8_t(int(t * 5) * 60),
                                                 uint8_t(40 + int(t * 3) * 70)}; },
    [](double) { return std::array<uint8_t, 4>{201, 3, 99, 77}; },
    [](double t) { return std::array<uint8_t, 4>{uint8_t(t * 255), 128, 255, uint8_t(255 - t * 200)}; },
  };
  // At Constant 200 the steps lie 0.998 / 199, about 0.005 s, apart, so the first input repeats
  // its first picture 29 times before blue changes at 1/7 s. One or two steps leave hardly any run
  // to merge.
  const struct {
    double constant, ratio;
    int32_t manual, premultiply;
  } cases[] = {{1, 1, 0, 1}, {2, 0.5, 0, 0}, {7, 0.3, 1, 1}, {200, 0.7, 0, 1}, {200, 1, 0, 0}, {150, 0.4, 1, 0}};
  BlurHost h; // one host for every render: declaring the module is slow under the sanitizers
  for (size_t k = 0; k < std::size(inputs); ++k)
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "input " << k << " constant " << c.constant << " manual " << c.manual
                                      << " premultiply " << c.premultiply);
      std::array<int, 4> got[2];
      for (bool merge : {false, true}) {
        // Input and settings are all set again for each render, since the shared host still holds
        // those of the one before.
        h.in.colour = inputs[k];
        h.longs[MB_STEPSBY] = 3;
        h.setFloat(MB_CONSTANT, c.constant);
        h.setFloat(MB_RATIO, c.ratio);
        h.longs[MB_OPACITYBY] = c.manual;
        h.longs[MB_PREMULTIPLY] = c.premultiply;
        // The call returns the previous setting. It is put back right after the render and before
        // the ASSERT, which could leave the test and carry the switch over into later ones.
        const bool was = MotionBlurMergeRuns(merge);
        Result r(MotionBlur_RenderVideo(&h.inst));
        MotionBlurMergeRuns(was);
        ASSERT_TRUE(r) << h.error.value_or("");
        got[merge] = h.pixel(r.get());
      }
      EXPECT_EQ(got[1], got[0]);
    }
}

TEST(MotionBlur, ResumesWhereTheInputWasNotReady)
{
  const auto ramp = [](double t) { return red(int(t * 200) % 256, 64 + int(t * 100)); };
  // The reference is rendered to its end before the second host exists, because that host's input
  // takes over TimedInput::current.
  BlurHost whole;
  whole.in.colour = ramp;
  std::array<int, 4> expected;
  {
    Result r(MotionBlur_RenderVideo(&whole.inst));
    ASSERT_TRUE(r);
    expected = whole.pixel(r.get());
  }
  const size_t steps = whole.in.times.size();

  for (int failAt : {0, 7}) {
    SCOPED_TRACE(failAt);
    BlurHost h;
    h.in.colour = ramp;
    h.in.failAt = failAt;
    // With no host error set, a missing picture means "not ready yet": the call returns null
    // without a text, and the nonzero keep value holds the job for the next call.
    EXPECT_EQ(MotionBlur_RenderVideo(&h.inst), nullptr);
    EXPECT_NE(h.in.keep, 0);
    EXPECT_FALSE(h.error);
    Result r(MotionBlur_RenderVideo(&h.inst));
    ASSERT_TRUE(r);
    EXPECT_EQ(h.in.keep, 0);
    EXPECT_EQ(h.pixel(r.get()), expected);
    // Every step once, the one that was not ready twice.
    EXPECT_EQ(h.in.times.size(), steps + 1);
    EXPECT_EQ(h.in.freed, int(steps));
    EXPECT_TRUE(h.faults.empty());
  }
}

TEST(MotionBlur, Failures)
{
  {
    BlurHost h; // a cancelled (or failed) input render ends the job
    h.in.failAt = 3;
    // The same missing picture as in the resume test; the host error alone turns it from a pause
    // into an end, so the job is dropped and its three pictures are handed back.
    h.in.hostError = 1;
    EXPECT_EQ(MotionBlur_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.in.keep, 0);
    EXPECT_TRUE(h.alive.empty()); // the output picture went too
    EXPECT_EQ(h.in.freed, 3);
    // The next call starts afresh.
    h.in.hostError = 0;
    h.in.failAt = -1;
    Result r(MotionBlur_RenderVideo(&h.inst));
    EXPECT_TRUE(r);
  }
  {
    BlurHost h;
    h.inputs.clear();
    EXPECT_EQ(MotionBlur_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.error, "No input assigned");
  }
  {
    BlurHost h;
    h.inst.Depth = 64;
    EXPECT_EQ(MotionBlur_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.error, "Unsupported pixel depth");
    // A refused render must leave no job behind, or a later call would try to resume it.
    EXPECT_EQ(h.in.keep, 0);
  }
  {
    BlurHost h;
    h.picNewBudget = 0;
    EXPECT_EQ(MotionBlur_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.error, "Memory allocation error");
    EXPECT_EQ(h.in.keep, 0);
  }
}

TEST(MotionBlur, InitDefaults)
{
  FakeHost h("Kelmora");
  EXPECT_EQ(MotionBlur_Init(&h.inst), 1);
  // From runs from 0 to 0.9 and To from 0.1 to 1 over the clip, so the segment keeps a length of
  // one tenth while it slides from start to end. BlurHost uses the values at the start.
  const std::vector<FakeHost::FloatKey> keys = {{MB_FROM, 0.0, 0.0}, {MB_FROM, 1.0, 0.9},  {MB_TO, 0.0, 0.1},
                                                {MB_TO, 1.0, 1.0},   {MB_RATIO, 0.2, 1.0}, {MB_CONSTANT, 0.0, 15.0}};
  EXPECT_EQ(h.floatKeys, keys);
  EXPECT_EQ(h.longSets, (std::vector<std::pair<int, int32_t>>{{MB_PREMULTIPLY, 1}}));
  EXPECT_EQ(h.inputSets, (std::vector<std::pair<int, intptr_t>>{{MB_INPUT, FakeHost::kPreviousTrack}}));
}
