// Time Warp, Chain Mix, Motion Blur, the Sine Audio Generator and the Audio
// Switcher of the module loaded under "Kelmora", as clips of a timeline
// rendered by the render engine: synchronously and by its workers.
#include "renderfixture.h"

#include "host/klwidgetfacade.h"

#include <condition_variable>
#include <map>
#include <mutex>

using namespace e2e;

namespace {

constexpr int kW = 8, kH = 4;

// The red of the input at t: track 0 holds one solid colour per second,
// red 20 in the first, 40 in the second, and so on.
uint32_t redAt(int second) { return 0xFF000000u | uint32_t(20 * (second + 1)) << 16; }

class TimeRender : public RenderingTest {
protected:
  // A timeline whose track 0 holds the input; the effect goes on track 1.
  KLProject* scene()
  {
    kelmoraModule();
    KLProject* p = newTimeline(2);
    for (int k = 0; k < 6; ++k) {
      KLClip* c = place(effect("SolidColor KL2 native"), track(p, 0), k, k + 1);
      if (c) setColor(c, "Color", 20 * (k + 1), 0, 0);
    }
    return p;
  }
  KLClip* over(KLProject* p, const char* sign, const char* input)
  {
    KLClip* c = place(effect(sign), track(p, 1), 0, 6);
    if (c) setInput(c, input, track(p, 0));
    return c;
  }
};

// A frame both ways: a synchronous render and the video worker's.
void expectFrame(KLTrack* t, double time, uint32_t want)
{
  const Frame f = render(t, time, kW, kH);
  ASSERT_EQ(f.result, 1) << f.error;
  EXPECT_EQ(f.px(0, 0), want);
  EXPECT_EQ(f.px(kW - 1, kH - 1), want);
  const auto d = request(t, time, kW, kH);
  ASSERT_EQ(d->px.size(), size_t(kW * kH)) << d->error;
  EXPECT_EQ(d->px[0], want);
  EXPECT_EQ(d->px.back(), want);
}

} // namespace

TEST_F(TimeRender, TimeWarpMapsTheClipOntoItsInput)
{
  // Each case on a timeline of its own: the engine keeps the frames it made.
  const struct {
    const char* name;
    double tile, velocity;
    int32_t curve;
    double t;
    int second;
  } cases[] = {
    {"the defaults show the input unchanged", 1, 1, 0, 2.5, 2},
    {"Tile 2: 2.5 s of 6 shows 5.0 s", 2, 1, 0, 2.5, 5},
    {"Velocity 0.5 plays at half speed", 1, 0.5, 1, 4.5, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KLProject* p = scene();
    KLClip* warp = over(p, "TimeWarp KL2 native", "Input");
    ASSERT_TRUE(warp);
    setConst(warp, "Tile", c.tile);
    setConst(warp, "Velocity", c.velocity);
    setInt(warp, "Curve", c.curve);
    expectFrame(track(p, 1), c.t, redAt(c.second));
  }
}

TEST_F(TimeRender, TimeWarpDialogShowsTheFieldsOfItsModes)
{
  ShownControls window;
  KLProject* p = scene();
  KLClip* warp = over(p, "TimeWarp KL2 native", "Input");
  ASSERT_TRUE(warp);
  KLInstance inst;
  KLInstanceReset(&inst);
  inst.Context->Kind = KL_CALL_PARAM_WINDOW;
  inst.Context->Clip = warp;
  inst.Context->ParamWindow = window.window();
  EXPECT_EQ(warp->cls->OnDialogOpen(&inst), 1);
  const int segment = field(warp, "Input segment"), tile = field(warp, "Tile"), length = field(warp, "Length");
  const int time = field(warp, "Time"), velocity = field(warp, "Velocity"), relative = field(warp, "VelocityNormalized");
  EXPECT_EQ(window.shown, (std::map<int, int>{{segment, 0}, {tile, 1}, {length, 0}, {time, 1}, {velocity, 0},
                                              {relative, 0}}));
  setInt(warp, "Input mode", 1);
  setInt(warp, "Curve", 2);
  setInt(warp, "Tile Mode", 1);
  for (const char* name : {"Input mode", "Curve", "Tile Mode"})
    EXPECT_EQ(warp->cls->OnDialogItemEdit(&inst, field(warp, name), 0), 0);
  EXPECT_EQ(window.shown, (std::map<int, int>{{segment, 1}, {tile, 0}, {length, 1}, {time, 0}, {velocity, 0},
                                              {relative, 1}}));
  KLInstanceRelease(&inst);
}

TEST_F(TimeRender, ChainMixHoldsAndFades)
{
  KLProject* p = scene();
  ASSERT_TRUE(over(p, "ChainedMix KL1 native", "Background"));
  expectFrame(track(p, 1), 0.25, redAt(0)); // held: the sample at 0 s
  expectFrame(track(p, 1), 2.25, redAt(2)); // the next period's sample at 2 s
  // Half way between the samples at 0 s (red 20) and 2 s (red 60).
  expectFrame(track(p, 1), 1.0, 0xFF000000u | 40u << 16);
}

TEST_F(TimeRender, MotionBlurMixesTheFramesOfItsSegment)
{
  KLProject* p = scene();
  KLClip* blur = over(p, "MotionBlur KL2 native", "Input");
  ASSERT_TRUE(blur);
  // From 0 to half the clip: the 75 frames up to 2.96 s, a third of them of
  // each of the first three seconds (red 20, 40, 60). The worker's frame is
  // made in several calls whenever an input frame is not ready yet.
  setConst(blur, "From", 0.0);
  setConst(blur, "To", 0.5);
  expectFrame(track(p, 1), 0.0, 0xFF000000u | 40u << 16);
  const Frame deep = render(track(p, 1), 0.0, kW, kH, 64);
  EXPECT_EQ(deep.result, 0);
  EXPECT_EQ(deep.error, "Unsupported pixel depth");
}

namespace {

// What the sound worker delivered for one request.
struct Heard {
  std::mutex mutex;
  std::condition_variable cond;
  bool done = false;
  std::vector<float> samples;
  std::string error;
  static int callback(void* user, KLSound* s, char* error)
  {
    auto* h = static_cast<Heard*>(user);
    std::lock_guard<std::mutex> lock(h->mutex);
    if (s) h->samples.assign(s->Samples, s->Samples + size_t(s->Frames) * s->Channels);
    if (error) h->error = error;
    h->done = true;
    h->cond.notify_all();
    return 1;
  }
  bool wait()
  {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, std::chrono::seconds(60), [this] { return done; });
  }
};

// 0.1 s of stereo sound at 1000 samples per second from 2.0 s, both ways.
std::vector<std::vector<float>> hear(KLTrack* t)
{
  std::vector<float> out(200, 0.0f); // the render mixes into it
  KLInstance ctx;
  KLInstanceInit(&ctx);
  EXPECT_EQ(RenderAudio(&ctx, t, 2.0, 2.1, 1000, 2, out.data()), 1)
    << (ctx.Context->ErrorText ? ctx.Context->ErrorText : "");
  KLInstanceRelease(&ctx);
  Heard h;
  EXPECT_NE(KLRenderSoundRequest(t, 2.0, 2.1, 1000, 2, Heard::callback, &h), 0);
  EXPECT_TRUE(h.wait());
  EXPECT_EQ(h.error, "");
  return {out, h.samples};
}

// The pulse of a 100 Hz generator heard from the start of a buffer: 10
// samples a period, high (level) in samples 1 to 4, low in 6 to 9.
void expectPulse(const std::vector<float>& s, float level)
{
  ASSERT_EQ(s.size(), 200u);
  for (int i = 0; i < 10; ++i) {
    if (i == 5) continue; // the half period may land either side
    const float want = i >= 1 && i <= 4 ? level : 0.0f;
    EXPECT_FLOAT_EQ(s[2 * i], want) << i;
    EXPECT_FLOAT_EQ(s[2 * i + 1], want) << i;
  }
}

} // namespace

TEST_F(TimeRender, SineGeneratorAndAudioSwitcher)
{
  kelmoraModule();
  KLProject* p = newTimeline(3);
  ASSERT_TRUE(place(effect("AudioSineGen (KL2)"), track(p, 0), 0, 4));
  ASSERT_TRUE(place(effect("AudioSineGen (KL2)"), track(p, 1), 0, 4));
  for (const auto& s : hear(track(p, 0))) expectPulse(s, 0.75f);

  // The switcher's dialog gives it its first input and level row; a second
  // input comes with the Add button. Both levels start at 0.5.
  KLClip* sw = place(effect("AudioSwitcher (KL2)"), track(p, 2), 0, 4);
  ASSERT_TRUE(sw);
  KLInstance inst;
  KLInstanceReset(&inst);
  inst.Context->Kind = KL_CALL_PARAM_WINDOW;
  inst.Context->Clip = sw;
  EXPECT_EQ(sw->cls->OnDialogOpen(&inst), 1);
  EXPECT_EQ(sw->cls->OnDialogItemEdit(&inst, field(sw, "Add"), 0), 0);
  KLInstanceRelease(&inst);
  const int inputs = field(sw, "Inputs");
  for (int k = 0; k < 2; ++k) EXPECT_EQ(KLDataSetInput(&sw->cls->df, sw->values, inputs, k, track(p, k)), 1);
  setConst(sw, "Master", 0.5);
  // Two pulses at 0.75 under levels 0.5 sum to 0.75; Master halves it. The
  // engine lines the inputs' buffers up with its own sample grid, so the
  // pulse's phase is the engine's: high in about half the samples.
  for (const auto& s : hear(track(p, 2))) {
    ASSERT_EQ(s.size(), 200u);
    int high = 0;
    for (float v : s) {
      EXPECT_TRUE(v == 0.0f || v == 0.375f) << v;
      high += v == 0.375f;
    }
    EXPECT_GE(high, 80);
    EXPECT_LE(high, 100);
  }
}
