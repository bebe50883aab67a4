// The built-in preview controller over the counting formats: which format
// opens, what the picture area shows, and playback heard on a device that
// keeps every byte.
#include "fakeformat.h"

#include "core/klpicture.h"
#include "player/klpreviewctrl_gui.h"
#include "player/nataudioreplay.h"
#include "tests/support/greedydevice.h"
#include "host/klsvc_picsound.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QTimer>
#include <QWidget>

#include <cmath>
#include <cstring>

namespace {

struct Note {
  int state;
  double time;
};

std::vector<Note> g_notes;
void record(quintptr, int state, double time, int) { g_notes.push_back({state, time}); }

struct Controller : ::testing::Test {
  QWidget host;
  KLMedia media{};
  quintptr handle = 0;
  QByteArray heard;
  NatAudioReplay replay{[this] { return std::make_unique<GreedyDevice>(KLSteadyClock(), &heard); }, KLSteadyClock()};

  void SetUp() override
  {
    fakeFormatsReady();
    g_notes.clear();
    host.resize(200, 150);
    KLPreviewSetReplay(&replay);
  }
  void TearDown() override
  {
    if (handle) cmd(KL_PREVIEW_CLOSE);
    KLPreviewSetReplay(nullptr);
    EXPECT_EQ(fakeA().openHandles(), 0);
    EXPECT_EQ(fakeB().openHandles(), 0);
  }
  int open(const KLMedia& m)
  {
    media = m;
    quintptr cell = reinterpret_cast<quintptr>(&host);
    KLMedia* ptr = &media;
    const int r = KLDefaultPreviewCtrl(nullptr, 0, KL_PREVIEW_OPEN, &cell, &ptr, nullptr);
    handle = r ? cell : 0;
    if (r) {
      KLPreviewNotifyFunc fn = record;
      quintptr user = 0;
      cmd(KL_PREVIEW_SETNOTIFY, &fn, &user);
    }
    return r;
  }
  int cmd(int c, void* a = nullptr, void* b = nullptr, void* d = nullptr)
  {
    const int r = KLDefaultPreviewCtrl(nullptr, handle, c, a, b, d);
    if (c == KL_PREVIEW_CLOSE) handle = 0;
    return r;
  }
  KLPreviewState* state() { return reinterpret_cast<KLPreviewState*>(handle); }
  KLImageArea* area() { return state()->imageArea; }
  int show(double t) { return cmd(KL_PREVIEW_SHOWFRAME, nullptr, nullptr, &t); }
  void rect(int x, int y, int w, int h)
  {
    int xy[2] = {x, y}, wh[2] = {w, h};
    cmd(KL_PREVIEW_SETRECT, xy, wh);
  }
  void loop(int on) { cmd(KL_PREVIEW_SETLOOP, &on); }
};

// The PCM the formats' samples give from frame `first` on, n frames.
QByteArray expectedPcm(int64_t first, int64_t n, int channels)
{
  QByteArray out;
  for (int64_t i = 0; i < n; ++i)
    for (int c = 0; c < channels; ++c) {
      const int16_t v = int16_t(std::trunc(double(fakeSample(first + i + c)) * 32767 + 0.001));
      out.append(char(uint16_t(v) & 0xFF));
      out.append(char(uint16_t(v) >> 8));
    }
  return out;
}

TEST_F(Controller, OpenPicksTheFormatThatOpensAndClosesFailedCandidates)
{
  // The remembered format opens.
  ASSERT_EQ(open(fakeMedia(FakeConfig())), 1);
  EXPECT_EQ(state()->format, fakeA().entry);
  EXPECT_EQ(fakeA().videoOpens, 1);
  EXPECT_EQ(fakeA().audioOpens, 1);
  EXPECT_EQ(fakeA().probes, 0);
  cmd(KL_PREVIEW_CLOSE);
  EXPECT_EQ(fakeA().openHandles(), 0);

  // The remembered format opens the picture but not the sound: its picture
  // handle is closed again and a format that probes takes over.
  fakeFormatsReady();
  fakeA().cfg.failAudioOpen = true;
  fakeB().cfg.probe = true;
  ASSERT_EQ(open(fakeMedia(FakeConfig())), 1);
  EXPECT_EQ(state()->format, fakeB().entry);
  EXPECT_EQ(fakeA().videoOpens, 1);
  EXPECT_EQ(fakeA().videoCloses, 1);
  EXPECT_EQ(fakeB().videoOpens, 1);
  EXPECT_EQ(fakeB().audioOpens, 1);
  EXPECT_EQ(KLCurrentPreview(), state());
  cmd(KL_PREVIEW_CLOSE);
  EXPECT_EQ(KLCurrentPreview(), nullptr);

  // No format opens: 0, nothing left open, nothing current.
  fakeFormatsReady();
  fakeA().cfg.failVideoOpen = true;
  EXPECT_EQ(open(fakeMedia(FakeConfig())), 0);
  EXPECT_EQ(fakeA().openHandles(), 0);
  EXPECT_EQ(KLCurrentPreview(), nullptr);

  // A host that is not a live widget is refused.
  fakeFormatsReady();
  KLMedia m = fakeMedia(FakeConfig());
  KLMedia* ptr = &m;
  quintptr bogus = 0x1000;
  EXPECT_EQ(KLDefaultPreviewCtrl(nullptr, 0, KL_PREVIEW_OPEN, &bogus, &ptr, nullptr), 0);
  EXPECT_EQ(fakeA().videoOpens, 0);
}

TEST_F(Controller, DescriptorWithoutStreamsOpensWithoutHandles)
{
  FakeConfig none;
  none.video = none.audio = false;
  ASSERT_EQ(open(fakeMedia(none)), 1);
  EXPECT_EQ(state()->videoHandle, 0u);
  EXPECT_EQ(state()->audioHandle, 0u);
  EXPECT_EQ(fakeA().videoOpens + fakeA().audioOpens, 0);
  EXPECT_EQ(show(0), 0);
  EXPECT_EQ(area()->text(), QStringLiteral("Failed to get frame"));
  media.t1 = 0.5;
  EXPECT_EQ(cmd(KL_PREVIEW_PLAY), 1);
  ASSERT_EQ(g_notes.size(), 2u);
  EXPECT_EQ(g_notes[0].state, 3);
  EXPECT_EQ(g_notes[1].state, 5);
  EXPECT_DOUBLE_EQ(g_notes[0].time, 0.5);
  EXPECT_DOUBLE_EQ(g_notes[1].time, 0.5);
}

TEST_F(Controller, PictureAreaTextsAndSoundOnlyMedia)
{
  ASSERT_EQ(open(fakeMedia(FakeConfig())), 1);
  EXPECT_EQ(area()->text(), QStringLiteral("No Image"));
  EXPECT_FALSE(area()->isHidden());
  cmd(KL_PREVIEW_CLOSE);

  FakeConfig sound;
  sound.video = false;
  ASSERT_EQ(open(fakeMedia(sound)), 1);
  EXPECT_TRUE(area()->isHidden());
  EXPECT_EQ(show(0.2), 0);
  EXPECT_EQ(area()->text(), QStringLiteral("Failed to get frame"));
  EXPECT_FALSE(area()->hasImage());
}

// The area at the picture's own size shows the picture exactly, its first
// memory row at the bottom; a later failure keeps it on screen.
TEST_F(Controller, AreaShowsTheFramePixelForPixel)
{
  ASSERT_EQ(open(fakeMedia(FakeConfig())), 1);
  host.show();
  rect(0, 0, 64, 48);
  ASSERT_EQ(show(0.4), 1);  // frame 10
  auto check = [&] {
    const QImage shot = area()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shot.size(), QSize(64, 48));
    int wrong = 0;
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x)
        if (shot.pixel(x, 47 - y) != fakePixel(10, x, y)) ++wrong;
    EXPECT_EQ(wrong, 0);
  };
  check();
  fakeA().cfg.failFrame = true;
  EXPECT_EQ(show(0.8), 0);
  EXPECT_EQ(area()->text(), QStringLiteral("Failed to get frame"));
  check();
}

// An interlaced frame: even rows 0xFF102030, odd rows 0xFFE0D0C0. Each field
// style rebuilds it from the field the table names.
TEST_F(Controller, FieldStylesRebuildTheFrame)
{
  struct Case {
    int style;
    uint32_t even, odd;  // expected rows away from the picture's edges
  };
  const uint32_t A = 0xFF102030u, B = 0xFFE0D0C0u;
  const Case cases[] = {
      {0, A, B}, {1, B, B}, {2, A, A}, {3, B, B}, {4, A, A},
  };
  // Shown through a format whose frames are the interlaced picture.
  KLInputFormatEntry* e = fakeA().entry;
  auto* old = e->VideoGetFrame;
  e->VideoGetFrame = [](KLInstance*, void*, double) -> KLPicture* {
    KLPicture* p = KLPicCreate(16, 8, 32);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 16; ++x)
        reinterpret_cast<uint32_t*>(p->Pixels32)[y * 16 + x] = (y % 2 ? 0xFFE0D0C0u : 0xFF102030u);
    return p;
  };
  FakeConfig cfg;
  cfg.width = 16;
  cfg.height = 8;
  cfg.audio = false;
  ASSERT_EQ(open(fakeMedia(cfg)), 1);
  host.show();
  rect(0, 0, 16, 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style);
    media.stream[0].fields = c.style;
    ASSERT_EQ(show(0), 1);
    const QImage shot = area()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    for (int y = 2; y < 6; ++y)  // memory row y is screen row 7 - y
      EXPECT_EQ(shot.pixel(8, 7 - y), (y % 2 ? c.odd : c.even)) << "row " << y;
  }
  // Style 5 blends the combed rows: the picture is no longer two colours.
  media.stream[0].fields = 5;
  ASSERT_EQ(show(0), 1);
  const QImage shot = area()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QRgb mid = shot.pixel(8, 4);
  EXPECT_NE(mid, A);
  EXPECT_NE(mid, B);
  e->VideoGetFrame = old;
}

TEST_F(Controller, PlaybackWritesTheSegmentsAsPcmAndReportsSparingly)
{
  FakeConfig cfg;
  cfg.video = false;
  cfg.end = 1.2;
  ASSERT_EQ(open(fakeMedia(cfg)), 1);
  QElapsedTimer clock;
  clock.start();
  EXPECT_EQ(cmd(KL_PREVIEW_PLAY), 1);
  EXPECT_GE(clock.elapsed(), 1100);

  // Blocks of 0.5 s from 0: [0, .5) [.5, 1) [1, 1.2).
  const auto seen = fakeA().segmentsSeen();
  ASSERT_EQ(seen.size(), 3u);
  QByteArray expected;
  for (const auto& s : seen) {
    const int64_t first = int64_t(std::trunc(s.first * 11025 + 0.0001));
    const int64_t n = int64_t(std::trunc((s.second - s.first) * 11025 + 0.0001));
    expected += expectedPcm(first, n, 1);
  }
  EXPECT_DOUBLE_EQ(seen[0].first, 0.0);
  EXPECT_DOUBLE_EQ(seen[2].second, 1.2);
  EXPECT_EQ(heard.size(), expected.size());
  EXPECT_TRUE(heard == expected);

  // First 3 at the start, last 5; in between at least 0.2 s apart.
  ASSERT_GE(g_notes.size(), 2u);
  EXPECT_EQ(g_notes.front().state, 3);
  EXPECT_DOUBLE_EQ(g_notes.front().time, 0.0);
  EXPECT_EQ(g_notes.back().state, 5);
  EXPECT_LE(g_notes.size(), 2u + 6u);
  for (size_t i = 2; i + 1 < g_notes.size(); ++i) EXPECT_GT(g_notes[i].time - g_notes[i - 1].time, 0.19);
  EXPECT_EQ(state()->playState, 5);
}

// Sound is read on the GUI thread: a read that stalls is cut at its
// deadline and stops the playback, rather than holding the window.
TEST_F(Controller, ASoundReadThatStallsStopsThePlayback)
{
  FakeConfig cfg;
  cfg.video = false;
  cfg.end = 1.2;
  ASSERT_EQ(open(fakeMedia(cfg)), 1);
  fakeA().cfg.stallSound = true;
  EXPECT_EQ(cmd(KL_PREVIEW_PLAY), 1);
  EXPECT_EQ(fakeA().soundsCut, 1) << "the stalled read was left to run";
  EXPECT_EQ(fakeA().segmentsSeen().size(), 1u);
  EXPECT_TRUE(heard.isEmpty());
  EXPECT_EQ(state()->playState, 5);
}

TEST_F(Controller, ShortAndEmptyRanges)
{
  FakeConfig cfg;
  cfg.video = false;
  ASSERT_EQ(open(fakeMedia(cfg)), 1);
  // 0.3 s plays as one block of its own length.
  media.t0 = 1.0;
  media.t2 = 1.3;
  EXPECT_EQ(cmd(KL_PREVIEW_PLAYINOUT), 1);
  const auto seen = fakeA().segmentsSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_DOUBLE_EQ(seen[0].first, 1.0);
  EXPECT_NEAR(seen[0].second, 1.3, 1e-9);
  EXPECT_EQ(heard.size(), expectedPcm(11025, 3307, 1).size());

  // An empty segment does not play: 3 then 5 at the current position.
  g_notes.clear();
  media.t0 = media.t2 = 0.8;
  media.t1 = 0.4;
  EXPECT_EQ(cmd(KL_PREVIEW_PLAYINOUT), 1);
  ASSERT_EQ(g_notes.size(), 2u);
  EXPECT_EQ(g_notes[0].state, 3);
  EXPECT_EQ(g_notes[1].state, 5);
  EXPECT_DOUBLE_EQ(g_notes[1].time, 0.4);
}

TEST_F(Controller, PlayWhilePlayingStopsAndLoopRestartsAtTheMediaStart)
{
  FakeConfig cfg;
  cfg.end = 1.0;
  ASSERT_EQ(open(fakeMedia(cfg)), 1);
  host.show();
  rect(0, 0, 64, 48);
  int second = -1;
  QTimer::singleShot(300, [&] { second = cmd(KL_PREVIEW_PLAY); });
  QElapsedTimer clock;
  clock.start();
  EXPECT_EQ(cmd(KL_PREVIEW_PLAY), 1);
  EXPECT_LT(clock.elapsed(), 900);
  EXPECT_EQ(second, 0);
  EXPECT_GT(fakeA().frames, 0);  // the frame thread fetched pictures
  EXPECT_TRUE(area()->hasImage());

  // From 0.6 with loop on: after 0.4 s the next pass starts at 0, not 0.6.
  fakeA().clearLog();
  media.t1 = 0.6;
  loop(1);
  QTimer::singleShot(900, [&] { cmd(KL_PREVIEW_STOP); });
  EXPECT_EQ(cmd(KL_PREVIEW_PLAY), 1);
  const auto seen = fakeA().segmentsSeen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_DOUBLE_EQ(seen[0].first, 0.6);
  bool restarted = false;
  for (size_t i = 1; i < seen.size(); ++i) restarted |= seen[i].first == 0.0;
  EXPECT_TRUE(restarted);
  {
    std::lock_guard<std::mutex> g(fakeA().lock);
    bool early = false;
    for (double t : fakeA().frameTimes) early |= t < 0.5;
    EXPECT_TRUE(early);
  }
}

// Frames written into the host's buffer; closing while playing ends it.
TEST_F(Controller, CloseDuringPlaybackWithHostBuffer)
{
  fakeOfferFrameBuf(true);
  FakeConfig cfg;
  cfg.end = 3.0;
  ASSERT_EQ(open(fakeMedia(cfg)), 1);
  host.show();
  rect(0, 0, 64, 48);
  QTimer::singleShot(400, [&] { cmd(KL_PREVIEW_CLOSE); });
  QElapsedTimer clock;
  clock.start();
  KLDefaultPreviewCtrl(nullptr, handle, KL_PREVIEW_PLAY, nullptr, nullptr, nullptr);
  EXPECT_LT(clock.elapsed(), 2000);
  EXPECT_GT(fakeA().frames, 0);
  EXPECT_EQ(KLCurrentPreview(), nullptr);
  fakeOfferFrameBuf(false);
}

} // namespace
