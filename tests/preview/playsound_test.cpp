// Playback sound in the preview window, heard on a device that keeps every
// block it is given: the bytes equal the range rendered as PCM, in one block
// or in half-second blocks; sound off opens nothing; the meter's values.
#include "player/kvvolumeindicator_gui.h"
#include "player/nataudioreplay.h"
#include "player/trpreviewwindow_gui.h"
#include "playtimeline.h"
#include "render/klbackground.h"
#include "render/klrender.h"
#include "host/klinstance.h"
#include "host/klsvc_picsound.h"
#include "../render/render_fixture.h"

#include "core/klshell.h"
#include "shell/klprefs.h"

#include <QTest>
#include <QTimer>
#include <QWindow>
#include <QToolButton>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace rtest;
using ptest::Timeline;

namespace {

// A sine of 441 Hz whose amplitude is field 0 / 1000, on every channel.
KLSound* sineAudio(KLInstance* inst)
{
  KLSound* s = klsvc::KLSoundNew(inst->SoundStart, inst->SoundEnd, inst->SampleRate, inst->Channels);
  if (!s) return nullptr;
  const float a = float(param(inst, 0)) / 1000.0f;
  const int64_t first = std::llround(inst->SoundStart * inst->SampleRate);
  for (uint32_t f = 0; f < s->Frames; ++f)
    for (uint32_t c = 0; c < s->Channels; ++c)
      s->Samples[f * s->Channels + c] =
          a * float(std::sin(2 * M_PI * 441.0 * double(first + f) / double(inst->SampleRate)));
  return s;
}

KLEffectClass* sineClass()
{
  static KLEffectClass* cls = [] {
    KLEffectClass* k = makeClass("Sine", {{KLDF_LONG, "Level"}});
    k->RenderAudioFunction = sineAudio;
    return k;
  }();
  return cls;
}

struct Heard {
  std::vector<QByteArray> blocks;
  std::vector<KLSoundFormat> opens;
};

// Takes every block the moment it is written, one entry per write.
class KeepingDevice : public KLNullSoundDevice {
public:
  explicit KeepingDevice(Heard* heard) : KLNullSoundDevice(KLSteadyClock()), m_heard(heard) {}
  bool start(const KLSoundFormat& f, KLSoundQueue* q, QString* e) override
  {
    m_queue = q;
    m_heard->opens.push_back(f);
    return KLNullSoundDevice::start(f, q, e);
  }
  void service() override
  {
    const int64_t n = m_queue->pendingBytes();
    if (n <= 0) return;
    QByteArray block(qsizetype(n), 0);
    m_queue->read(block.data(), n, 0);
    m_heard->blocks.push_back(block);
  }

private:
  Heard* m_heard;
  KLSoundQueue* m_queue = nullptr;
};


class PlaySound : public RenderTest {
protected:
  void SetUp() override
  {
    RenderTest::SetUp();
    KLPrefsLoad();
    p = project(2);
    setInt(place(classes().solid, track(p, 0), 0, 4), 0, int32_t(0xFF204080));
    setInt(place(sineClass(), track(p, 1), 0, 4), 0, 501);
    cache = std::make_unique<KLBackgroundRender>();
    cache->setEnabled(false);
    win = std::make_unique<TRPreviewWindow>(nullptr);
    win->replay = &replay;
    tl.win = win.get();
    win->setTimeline(&tl);
    win->setFrameSettings(32, 24, 1.0, 0.75, 25.0);
    win->setFrameCache(cache.get());
    win->setRenderTrack(track(p, 0));
    win->setSoundTrack(track(p, 1));
    win->lengthChanged(0, 4);
    win->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(win.get()));
  }
  void TearDown() override
  {
    win.reset();
    cache.reset();
    RenderTest::TearDown();
  }
  void playSegment(double a, double b)
  {
    tl.setPlaySegment(a, b);
    win->playIOButton->click();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  }
  // [t0, t1] rendered by RenderAudio and converted as the timeline's PCM.
  QByteArray pcmOf(double t0, double t1, int channels)
  {
    KLSound* s = klsvc::KLSoundNew(t0, t1, uint32_t(tl.rate), uint32_t(channels));
    KLInstance inst;
    KLInstanceInit(&inst);
    EXPECT_TRUE(RenderAudio(&inst, track(p, 1), t0, t1, tl.rate, channels, s->Samples));
    QByteArray out(klsvc::KLSoundToPCM(s, nullptr, uint32_t(tl.rate), uint32_t(channels), tl.bits), 0);
    klsvc::KLSoundToPCM(s, out.data(), uint32_t(tl.rate), uint32_t(channels), tl.bits);
    klsvc::KLSoundFree(s);
    return out;
  }

  KLProject* p = nullptr;
  Timeline tl;
  Heard heard;
  NatAudioReplay replay{[this] { return std::make_unique<KeepingDevice>(&heard); }, KLSteadyClock()};
  std::unique_ptr<KLBackgroundRender> cache;
  std::unique_ptr<TRPreviewWindow> win;
};

TEST_F(PlaySound, DeviceHearsTheRangeInOneBlockOrHalfSecondBlocks)
{
  struct Case {
    int rate, channels, bits;
    double a, b;
    std::vector<double> cuts;  // block starts after a
  } cases[] = {
      {44100, 2, 16, 1.0, 1.4, {}},
      // 768000 bytes a second: just under and just over 500000 bytes.
      {192000, 2, 16, 1.0, 1.64, {}},
      {192000, 2, 16, 1.0, 1.66, {1.5}},
      {192000, 2, 16, 1.0, 2.2, {1.5, 2.0}},
      // An odd rate: half a second holds 95999 or 96000 frames by the start.
      {191999, 2, 16, 1.0, 2.2, {1.5, 2.0}},
      // More than two channels play as two; a rate whose blocks do not fall
      // on whole frames.
      {11025, 6, 16, 1.03, 1.37, {}},
      {11025, 1, 8, 1.0, 1.3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.channels << " ch " << c.a << ".." << c.b);
    heard = Heard();
    tl.rate = c.rate;
    tl.channels = c.channels;
    tl.bits = c.bits;
    playSegment(c.a, c.b);
    ASSERT_FALSE(win->isPlaying());
    const int played = std::min(c.channels, 2);
    ASSERT_EQ(heard.opens.size(), 1u);
    EXPECT_EQ(heard.opens[0].channels, played);
    EXPECT_EQ(heard.opens[0].rate, c.rate);
    EXPECT_EQ(heard.opens[0].bits, c.bits);
    std::vector<double> edges{c.a};
    edges.insert(edges.end(), c.cuts.begin(), c.cuts.end());
    edges.push_back(c.b);
    ASSERT_EQ(heard.blocks.size(), edges.size() - 1);
    for (size_t i = 0; i + 1 < edges.size(); i++)
      EXPECT_TRUE(heard.blocks[i] == pcmOf(edges[i], edges[i + 1], played)) << "block " << i;
    EXPECT_FALSE(replay.isOpen());
  }
}

TEST_F(PlaySound, LoopQueuesTheFirstBlockAgainAtOnce)
{
  tl.rate = 192000;
  struct Case {
    double a, b;
    size_t firstPass;  // blocks of one pass
  } cases[] = {{1.0, 1.2, 1}, {1.0, 1.8, 2}};
  for (const Case& c : cases) {
    heard = Heard();
    win->loopButton->setChecked(true);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (heard.blocks.size() > c.firstPass) QTest::keyClick(win.get(), Qt::Key_Escape);
    });
    poll.start(5);
    playSegment(c.a, c.b);
    poll.stop();
    win->loopButton->setChecked(false);
    ASSERT_GT(heard.blocks.size(), c.firstPass);
    EXPECT_TRUE(heard.blocks[c.firstPass] == heard.blocks[0]);
  }
}

TEST_F(PlaySound, SoundOffOpensNoReplay)
{
  tl.sound = false;
  playSegment(1.0, 1.2);
  EXPECT_TRUE(heard.opens.empty());
  EXPECT_TRUE(heard.blocks.empty());
  // Without a sound track there is nothing to hear either.
  tl.sound = true;
  win->setSoundTrack(nullptr);
  playSegment(1.0, 1.2);
  EXPECT_TRUE(heard.opens.empty());
}

TEST_F(PlaySound, MeterFollowsTheSoundAndIsResetAtTheEnd)
{
  KVVolumeIndicator meter(6, nullptr);
  meter.resize(200, 40);
  meter.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&meter));
  tl.meter = &meter;
  tl.channels = 6;
  int bars = 0;
  std::vector<float> seen;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (!win->isPlaying()) return;
    bars = meter.bars();
    seen.push_back(meter.meter().bar[0].level);
  });
  poll.start(10);
  playSegment(1.0, 1.4);
  poll.stop();
  tl.meter = nullptr;
  EXPECT_EQ(bars, 2);
  ASSERT_FALSE(seen.empty());
  EXPECT_NEAR(seen.back(), -6.0, 0.05);
  EXPECT_EQ(meter.meter().bar[0].level, KVMeterLevels::kFloor);
}

TEST_F(PlaySound, TimeMovedWithAltHeldPlaysTheScrubSound)
{
  struct Case {
    int rate, channels, bits;
    double fps, t;
    int frames;  // the AudioPosPreviewFrames preference
  } cases[] = {
      // 367.5 frames of sound a picture frame: from 1 + 1/30 s the renderer
      // fills 368 of them. First, while the buffers are still new.
      {11025, 2, 16, 30.0, 1.0 + 1.0 / 30.0, 1},
      {44100, 2, 16, 25.0, 1.0, 1},
      // More than two channels play as two.
      {22050, 6, 8, 25.0, 2.0, 3},
  };
  QWindow* handle = win->windowHandle();
  ASSERT_TRUE(handle);
  QTest::keyPress(handle, Qt::Key_Alt, Qt::AltModifier);
  const int savedFrames = KLPreferences().scrubFrames;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz from " << c.t);
    heard = Heard();
    tl.rate = c.rate;
    tl.channels = c.channels;
    tl.bits = c.bits;
    KLPreferences().scrubFrames = c.frames;
    win->setFrameSettings(32, 24, 1.0, 0.75, c.fps);
    tl.setCurrentTime(c.t);
    const int played = std::min(c.channels, 2);
    ASSERT_EQ(heard.opens.size(), 1u);
    EXPECT_EQ(heard.opens[0].channels, played);
    EXPECT_EQ(heard.opens[0].rate, c.rate);
    ASSERT_EQ(heard.blocks.size(), 1u);
    EXPECT_TRUE(heard.blocks[0] == pcmOf(c.t, c.t + c.frames / c.fps, played));
    EXPECT_FALSE(replay.isOpen());
    EXPECT_DOUBLE_EQ(win->currentTime, c.t);
  }
  // The buffers grow only: a shorter sound after a longer one is heard as
  // itself.
  heard = Heard();
  KLPreferences().scrubFrames = 1;
  tl.setCurrentTime(1.5);
  ASSERT_EQ(heard.blocks.size(), 1u);
  EXPECT_TRUE(heard.blocks[0] == pcmOf(1.5, 1.54, 2));
  // A buffer that cannot be had: nothing is heard, and the next move tries
  // again.
  TRPlaybackBufferHook = [](const char* which) { return std::strncmp(which, "scrub", 5) != 0; };
  heard = Heard();
  KLPreferences().scrubFrames = 8;
  tl.setCurrentTime(1.0);
  EXPECT_TRUE(heard.opens.empty());
  TRPlaybackBufferHook = nullptr;
  tl.setCurrentTime(1.0);
  EXPECT_EQ(heard.blocks.size(), 1u);
  QTest::keyRelease(handle, Qt::Key_Alt, Qt::NoModifier);
  heard = Heard();
  tl.setCurrentTime(1.2);
  EXPECT_TRUE(heard.opens.empty()) << "without Alt the move is silent";
  KLPreferences().scrubFrames = savedFrames;
}

std::vector<std::string> g_status;

TEST_F(PlaySound, RefusedFormatEndsPlaybackWithAMessage)
{
  g_status.clear();
  const KLShellServices saved = KLShell();
  KLShellServices shell = saved;
  shell.statusMessage = [](const char* text) { g_status.push_back(text); };
  KLShellInstall(&shell);
  tl.bits = 24;
  playSegment(1.0, 1.4);
  KLShellInstall(&saved);
  EXPECT_FALSE(win->isPlaying());
  EXPECT_TRUE(heard.blocks.empty());
  ASSERT_EQ(g_status.size(), 1u);
  EXPECT_EQ(g_status[0], "Playback error: The sound output could not be opened");
}

const char* g_refused = nullptr;

TEST_F(PlaySound, BufferThatCannotBeHadEndsPlayback)
{
  const KLShellServices saved = KLShell();
  KLShellServices shell = saved;
  shell.statusMessage = [](const char* text) { g_status.push_back(text); };
  KLShellInstall(&shell);
  TRPlaybackBufferHook = [](const char* which) { return std::strcmp(which, g_refused) != 0; };
  tl.rate = 192000;
  for (const char* which : {"sound", "first", "levels", "pcm"}) {
    SCOPED_TRACE(which);
    g_refused = which;
    g_status.clear();
    heard = Heard();
    const int sounds = klsvc::KLSoundLiveCount();
    playSegment(1.0, 2.2);
    EXPECT_FALSE(win->isPlaying());
    EXPECT_FALSE(replay.isOpen());
    EXPECT_TRUE(heard.blocks.empty());
    EXPECT_EQ(klsvc::KLSoundLiveCount(), sounds);
    ASSERT_EQ(g_status.size(), 1u);
    EXPECT_EQ(g_status[0], "Playback error: No memory");
  }
  TRPlaybackBufferHook = nullptr;
  KLShellInstall(&saved);
}

TEST_F(PlaySound, LevelsOfASineAndOfSilence)
{
  // Slots of [1, 1.3): 8 started slots of two channels; the block covers
  // the first 0.2 s, sine up to 1.2 and silence after the clip ends.
  {
    KLLocker lock;
    KLClip* c = track(p, 1)->clips;
    ASSERT_TRUE(c);
    KLClipFree(c);
    place(sineClass(), track(p, 1), 0, 1.12);
    setInt(track(p, 1)->clips, 0, 501);
  }
  const double a = 1.0;
  std::vector<float> levels(8 * 2, -50.0f);
  KLSound* s = klsvc::KLSoundNew(a, a + 0.2, 44100, 2);
  KLInstance inst;
  KLInstanceInit(&inst);
  ASSERT_TRUE(RenderAudio(&inst, track(p, 1), a, a + 0.2, 44100, 2, s->Samples));
  TRBlockLevels(levels.data(), levels.size(), s, s->Frames, a);
  for (int slot = 0; slot < 3; slot++)
    for (int ch = 0; ch < 2; ch++) EXPECT_NEAR(levels[size_t(slot * 2 + ch)], -6.0, 0.05) << slot;
  for (int slot = 3; slot < 5; slot++)
    for (int ch = 0; ch < 2; ch++) EXPECT_EQ(levels[size_t(slot * 2 + ch)], -FLT_MAX) << slot;
  for (size_t i = 10; i < levels.size(); i++) EXPECT_EQ(levels[i], -50.0f) << i;
  // A later block fills its own slots, and the range's last started slot
  // (a part of one) stays inside the array.
  s->T0 = a + 0.28;
  s->T1 = a + 0.48;
  TRBlockLevels(levels.data(), levels.size(), s, s->Frames, a);
  EXPECT_NEAR(levels[14], -6.0, 0.05);
  klsvc::KLSoundFree(s);
}

}  // namespace
