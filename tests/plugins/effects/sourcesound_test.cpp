// The media sources' sound against the fake host. The test format's samples
// carry their own media time, so a rendered buffer shows which media time
// plays at each absolute time (0 where it is silent).
#include "sourcehost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const SourceFields& F = sourceFields;
constexpr uint32_t kRate = 100;

struct Sound {
  KLSound* s = nullptr;
  std::string error;
  // The sample of channel c at absolute time t.
  float at(double t, int c = 0) const
  {
    const int64_t i = int64_t(std::llround((t - s->T0) * kRate));
    return s->Samples[i * s->Channels + c];
  }
};

Sound renderSound(SourceHost& h, double t0, double t1, bool levels = false, uint32_t channels = 2)
{
  h.inst.CallContext.Kind = KL_CALL_SOUND_RENDER;
  h.inst.SoundStart = t0;
  h.inst.SoundEnd = t1;
  h.inst.SampleRate = kRate;
  h.inst.Channels = channels;
  h.error.reset();
  Sound r;
  r.s = levels ? AudioSource_RenderAudio(&h.inst) : MediaSource_RenderAudio(&h.inst);
  if (h.error) r.error = *h.error;
  return r;
}

void drop(SourceHost& h)
{
  Source_DeleteUserData(&h.inst, reinterpret_cast<void*>(h.userValue()));
}

using Pieces = std::vector<std::pair<double, double>>;
using Puts = std::vector<std::pair<double, uint32_t>>;

class SourceSound : public ::testing::Test {
protected:
  void TearDown() override { EXPECT_EQ(MediaFileCount(), 0) << "a test left files open"; }
};

} // namespace

TEST_F(SourceSound, Placement)
{
  TestFormat& fmt = testFormat("src sound", kWithSound);
  const struct {
    const char* name;
    double F, G;           // the media's in and out points
    double start, end;     // the clip
    int alignment, loop;
    double t0, t1;         // the request
    Pieces segments;       // what the format was asked for
    Puts puts;             // where the pieces went, and their frames
    std::vector<std::pair<double, float>> samples; // absolute time, media time (0: silent)
  } cases[] = {
    {"left, inside", 2, 32, 10, 20, 0, 0, 14, 18, {{6, 10}}, {{14, 400}}, {{14, 6.0f}, {17.99, 9.99f}}},
    {"left, loop", 0, 10, 0, 40, 0, 1, 0, 35, {{0, 10}, {0, 10}, {0, 5}},
     {{0, 1000}, {10, 1000}, {20, 1000}, {30, 500}}, {{0, 0.0f}, {10.5, 0.5f}, {25.5, 5.5f}, {34.99, 4.99f}}},
    {"left, running out", 0, 30, 0, 40, 0, 0, 28, 32, {{28, 30}}, {{28, 200}}, {{29.5, 29.5f}, {30.5, 0.0f}}},
    {"left, after the media", 0, 30, 0, 40, 0, 0, 31, 35, {}, {}, {{31, 0.0f}, {34.99, 0.0f}}},
    {"right", 1, 7, 5, 25, 1, 0, 5, 25, {{1, 7}}, {{19, 600}}, {{18.99, 0.0f}, {19, 1.0f}, {24.99, 6.99f}}},
    {"right, before the media", 1, 7, 5, 25, 1, 0, 5, 15, {}, {}, {{5, 0.0f}, {14.99, 0.0f}}},
    {"right, loop", 0, 6, 0, 20, 1, 1, 0, 20, {{0, 6}, {0, 6}, {4, 6}},
     {{14, 600}, {8, 600}, {2, 600}, {0, 200}}, {{0.5, 4.5f}, {2.5, 0.5f}, {13.99, 5.99f}, {19.99, 5.99f}}},
    {"empty media", 3, 3, 0, 20, 0, 1, 0, 20, {}, {}, {{0, 0.0f}, {10, 0.0f}}},
    {"out point before in point", 5, 3, 0, 20, 1, 1, 0, 20, {}, {}, {{0, 0.0f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourceHost h;
    h.media[F.media] = testMedia("/m/sound.tst", "src sound", false, true, c.F, c.G);
    h.longs[F.type] = 1;
    h.longs[F.alignment] = c.alignment;
    h.longs[F.loop] = c.loop;
    h.clip(&h, c.start, c.end);
    fmt.clearSeen();
    const Sound r = renderSound(h, c.t0, c.t1);
    ASSERT_NE(r.s, nullptr) << r.error;
    EXPECT_EQ(r.s->Frames, uint32_t(std::llround((c.t1 - c.t0) * kRate)));
    EXPECT_EQ(fmt.segments, c.segments);
    EXPECT_EQ(h.puts, c.puts);
    for (auto [t, media] : c.samples)
      for (int ch = 0; ch < 2; ++ch) EXPECT_NEAR(r.at(t, ch), media, 1e-4) << "at " << t;
    freeSound(r.s);
    EXPECT_EQ(fmt.audioOpens, 1);
    drop(h);
    EXPECT_EQ(fmt.audioCloses, 1);
  }
}

TEST_F(SourceSound, Failures)
{
  TestFormat& fmt = testFormat("src sound", kWithSound);
  TestFormat& noSegment = testFormat("src no segment", 0);
  struct Case {
    const char* name;
    KLMedia* media;
    int alignment;
    TestFormat* format;
    const char* error;
  };
  const Case cases[] = {
    {"no audio", testMedia("/m/v.tst", "src sound", true, false, 0, 10), 0, nullptr,
     "Media does not contain audio data"},
    {"fit", testMedia("/m/s.tst", "src sound", false, true, 0, 10), 2, nullptr,
     "Alignment \"Fit\" does not make sense for audio"},
    {"unknown format", testMedia("/m/s.what", "src unknown", false, true, 0, 10), 0, nullptr, "Unknown format"},
    {"no name", testMedia(nullptr, "src unknown", false, true, 0, 10), 0, nullptr, "Media file name not specified"},
    {"no segments", testMedia("/m/n.tst", "src no segment", false, true, 0, 10), 0, &noSegment,
     "Bad format casting [Open, GetFrame, Close]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceHost h;
    h.media[F.media] = c.media;
    h.longs[F.type] = 1;
    h.longs[F.alignment] = c.alignment;
    h.clip(&h, 0, 20);
    if (c.format) c.format->clearSeen();
    const Sound r = renderSound(h, 0, 10);
    EXPECT_EQ(r.s, nullptr);
    EXPECT_EQ(r.error, c.error);
    if (c.format) {
      EXPECT_EQ(c.format->audioCloses, c.format->audioOpens);
    }
    EXPECT_EQ(h.userValue(), 0);
  }
  // A piece that fails after others were placed: the whole render fails and
  // the file opened for it is closed again.
  SourceHost h;
  h.media[F.media] = testMedia("/m/fails.tst", "src sound", false, true, 0, 10);
  h.longs[F.type] = 1;
  h.longs[F.loop] = 1;
  h.clip(&h, 0, 40);
  fmt.clearSeen();
  fmt.failSegmentsAfter = 1;
  const Sound r = renderSound(h, 0, 35);
  fmt.failSegmentsAfter = -1;
  EXPECT_EQ(r.s, nullptr);
  EXPECT_EQ(r.error, "No memory to allocate sound buffer");
  EXPECT_EQ(fmt.audioOpens, 1);
  EXPECT_EQ(fmt.audioCloses, 1);
  EXPECT_TRUE(h.sounds.empty());
}

TEST_F(SourceSound, TypeVideoPassesTheSoundBelow)
{
  testFormat("src sound", kWithSound);
  SourceHost h;
  h.media[F.media] = testMedia("/m/below.tst", "src sound", true, true, 0, 10);
  h.longs[F.type] = 0;
  h.clip(&h, 0, 20);
  KLSound* below = testSound(2, 4, kRate, 2);
  below->Samples[0] = 0.75f;
  h.below = below;
  Sound r = renderSound(h, 2, 4);
  EXPECT_EQ(r.s, below);
  EXPECT_EQ(r.s->Samples[0], 0.75f);
  freeSound(r.s);
  // Nothing below: silence of the requested span.
  r = renderSound(h, 2, 4);
  ASSERT_NE(r.s, nullptr);
  EXPECT_EQ(r.s->Frames, 200u);
  EXPECT_EQ(r.s->Samples[0], 0.0f);
  freeSound(r.s);
  EXPECT_EQ(MediaFileCount(), 0);
}

TEST_F(SourceSound, Levels)
{
  testFormat("src sound", kWithSound);
  // Master 1.0 for the first half of the clip, then 0.5; left 1.0, right 0.25.
  SourceHost h;
  h.media[F.media] = testMedia("/m/levels.tst", "src sound", false, true, 0, 60);
  h.longs[F.type] = 1;
  h.floats[F.master] = [](double c) { return c < 0.5 ? 1.0 : 0.5; };
  h.setFloat(F.left, 1.0);
  h.setFloat(F.right, 0.25);
  h.clip(&h, 0, 30);
  Sound r = renderSound(h, 0, 30, true);
  ASSERT_NE(r.s, nullptr) << r.error;
  // The change at frame 1500 takes effect at frame 2000.
  for (auto [t, master] : {std::pair{14.99, 1.0f}, {15.0, 1.0f}, {19.99, 1.0f}, {20.0, 0.5f}, {29.99, 0.5f}}) {
    EXPECT_NEAR(r.at(t, 0), float(t) * master, 1e-4) << t;
    EXPECT_NEAR(r.at(t, 1), float(t) * 0.25f * master, 1e-4) << t;
  }
  const auto queries = [&](int field) {
    int n = 0;
    for (auto [f, t] : h.floatQueries) n += f == field;
    return n;
  };
  EXPECT_EQ(queries(F.master), 4); // at the start and every 1000 frames
  EXPECT_EQ(queries(F.left), 4);
  freeSound(r.s);
  // Mono: the left and right levels play no part.
  h.floatQueries.clear();
  h.setFloat(F.left, 0.0);
  h.setFloat(F.right, 0.0);
  r = renderSound(h, 0, 30, true, 1);
  ASSERT_NE(r.s, nullptr) << r.error;
  EXPECT_NEAR(r.at(10), 10.0f, 1e-4);
  EXPECT_NEAR(r.at(25), 12.5f, 1e-4);
  EXPECT_EQ(queries(F.left), 1);
  freeSound(r.s);
  drop(h);
}

// The sound of a clip rendered while another render of the file is held
// inside its decode at the lowest priority: it reads through a reader of its
// own, kept with the file, instead of waiting.
TEST_F(SourceSound, ARenderNeverWaitsForTheDecodeOfAnother)
{
  TestFormat& fmt = testFormat("src sound held", kWithSound);
  fmt.clearSeen();
  SourceHost h;
  h.media[F.media] = testMedia("/m/heldsound.tst", "src sound held", false, true, 0, 10);
  h.longs[F.type] = 1;
  int icon = 0, gui = 0;
  h.clip(&icon, 0, 10);
  Sound opened = renderSound(h, 1, 2);
  ASSERT_NE(opened.s, nullptr) << opened.error;
  freeSound(opened.s);

  KLInstance builderInst = h.inst;
  Sound held, first, second;
  whileADecodeIsHeld(
      fmt, [&] { held.s = MediaSource_RenderAudio(&builderInst); },
      [&] {
        h.clip(&gui, 0, 10);
        first = renderSound(h, 3, 4);
        second = renderSound(h, 5, 6);
      });
  for (const Sound* s : {&held, &first, &second}) {
    ASSERT_NE(s->s, nullptr) << s->error;
    EXPECT_NEAR(s->at(s->s->T0), s->s->T0, 1e-4);
    freeSound(s->s);
  }
  EXPECT_EQ(fmt.audioOpens, 2) << "one reader of its own for both of the GUI's renders";
  drop(h);
  h.clip(&icon, 0, 10);
  drop(h);
  EXPECT_EQ(fmt.audioCloses, 2);
}

TEST_F(SourceSound, SoundAndPictureShareTheFile)
{
  TestFormat& fmt = testFormat("src both", kWithFrame | kWithSound);
  SourceHost h;
  h.media[F.media] = testMedia("/m/both.tst", "src both", true, true, 0, 10);
  h.longs[F.type] = 2;
  h.clip(&h, 0, 10);
  h.inst.Width = 8;
  h.inst.Height = 4;
  fmt.clearSeen();
  for (int round = 0; round < 3; ++round) {
    h.inst.CallContext.Kind = KL_CALL_VIDEO_RENDER;
    h.inst.ClipTime = 0.5;
    Result pic(MediaSource_RenderVideo(&h.inst));
    ASSERT_TRUE(pic);
    Sound s = renderSound(h, 1, 2);
    ASSERT_NE(s.s, nullptr) << s.error;
    freeSound(s.s);
  }
  // The first sound render gives up the record that had no sound; after the
  // second picture, one record holds both and nothing opens again.
  EXPECT_EQ(fmt.opens, 2);
  EXPECT_EQ(fmt.audioOpens, 1);
  EXPECT_EQ(MediaFileCount(), 1);
  MediaFileRecord* rec = MediaFileFind("/m/both.tst");
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(rec->video && rec->audio);
  drop(h);
  EXPECT_EQ(fmt.closes, 2);
  EXPECT_EQ(fmt.audioCloses, 1);
}
