// Playback in the preview window: frames rendered on the render thread reach
// the GUI thread at the timeline's frame times and in order; the loop, the
// stop keys and corrections from other threads end it as a user expects.
#include "player/kltrimbar_gui.h"
#include "player/trpreviewwindow_gui.h"
#include "playtimeline.h"
#include "render/klahead.h"
#include "render/klbackground.h"
#include "../render/render_fixture.h"

#include "shell/klprefs.h"
#include "widgets/klnumber_gui.h"
#include "widgets/kltimebars_gui.h"

#include <QComboBox>
#include <QTest>
#include <QElapsedTimer>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <memory>
#include <thread>
#include <vector>

using namespace rtest;
using ptest::Timeline;

namespace {

// Generator: the lower half of the picture (the first rows in memory) red
// with alpha 0, the upper half blue with alpha 0x80.
int halvesRT(KLInstance* inst)
{
  auto* out = static_cast<uint32_t*>(inst->Output);
  for (int y = 0; y < inst->Height; y++)
    std::fill(out + size_t(y) * size_t(inst->Width), out + size_t(y + 1) * size_t(inst->Width),
              y < inst->Height / 2 ? 0x00FF0000u : 0x800000FFu);
  return 1;
}

// The halves, noting the size and scale of the last render (render thread).
std::atomic<int> g_seenWidth{0}, g_seenHeight{0};
std::atomic<double> g_seenScale{0};
int scaledHalvesRT(KLInstance* inst)
{
  g_seenWidth = inst->Width;
  g_seenHeight = inst->Height;
  g_seenScale = inst->PreviewScale;
  return halvesRT(inst);
}


class Playback : public RenderTest {
protected:
  void SetUp() override
  {
    RenderTest::SetUp();
    KLPrefsLoad();
    p = project(1);
    setInt(place(classes().solid, track(p, 0), 0, 4), 0, int32_t(0xFF204080));
    cache = std::make_unique<KLBackgroundRender>();
    cache->setEnabled(false);
    win = std::make_unique<TRPreviewWindow>(nullptr);
    tl.win = win.get();
    win->setTimeline(&tl);
    win->setFrameSettings(32, 24, 1.0, 0.75, 25.0);
    win->setFrameCache(cache.get());
    win->setRenderTrack(track(p, 0));
    win->lengthChanged(0, 4);
    tl.setPlaySegment(1, 1.4);
    win->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(win.get()));
    QObject::connect(win.get(), &TRPreviewWindow::previewTimeChanged, [this](double t) { times.push_back(t); });
    QObject::connect(win.get(), &TRPreviewWindow::playbackStopped, [this] { stops++; });
  }
  void TearDown() override
  {
    win.reset();
    cache.reset();
    RenderTest::TearDown();
  }
  // Runs stop() once ready() holds (checked every 10 ms while playing), or
  // after 30 s: a loaded machine may show the first frames late, so the
  // stop waits for what the case needs instead of a fixed time.
  void stopWhen(std::function<bool()> ready, std::function<void()> stop)
  {
    auto* poll = new QTimer(win.get());
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    QObject::connect(poll, &QTimer::timeout, win.get(), [=] {
      if (!ready() && started->elapsed() < 30000) return;
      poll->stop();
      poll->deleteLater();
      stop();
    });
    poll->start(10);
  }
  // How often the frames drawn went back in time: the loop's restarts.
  int restarts() const
  {
    int n = 0;
    for (size_t i = 1; i < times.size(); i++) n += times[i] < times[i - 1];
    return n;
  }
  // A generator class of the tests, made once per name by its caller.
  static KLEffectClass* generator(const char* name, int (*render)(KLInstance*))
  {
    KLEffectClass* k = makeClass(name, {});
    k->RenderVideoFunctionRT = render;
    return k;
  }
  // The timeline's one clip replaced by one of the class.
  bool playOnly(KLEffectClass* cls)
  {
    KLLocker lock;
    KLClip* c = track(p, 0)->clips;
    if (!c) return false;
    KLClipFree(c);
    return place(cls, track(p, 0), 0, 4) != nullptr;
  }
  // Plays the In-Out segment; returns once playback has ended.
  void playSegment()
  {
    win->playIOButton->click();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  }

  KLProject* p = nullptr;
  Timeline tl;
  std::unique_ptr<KLBackgroundRender> cache;
  std::unique_ptr<TRPreviewWindow> win;
  std::vector<double> times;
  int stops = 0;
};

TEST_F(Playback, FramesArriveAtFrameTimesInOrder)
{
  // A whole second: a loaded machine drops the frames it is late for, and
  // the order needs several.
  tl.setPlaySegment(1, 2.0);
  playSegment();
  EXPECT_FALSE(win->isPlaying());
  ASSERT_GE(times.size(), 3u);
  for (size_t i = 0; i < times.size(); i++) {
    const double frames = (times[i] - 1.0) * 25;
    EXPECT_NEAR(frames, std::round(frames), 1e-6) << times[i];
    EXPECT_GE(times[i], 1.0);
    EXPECT_LT(times[i], 2.0);
    if (i) {
      EXPECT_GT(times[i], times[i - 1]);
    }
  }
  // The cursor stays where the last frame was drawn.
  EXPECT_NEAR(win->trimBar->seekBar->currentTime, times.back(), 1e-9);
  EXPECT_NEAR(tl.time, times.back(), 1e-9);
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(win->playIOButton->isChecked());
  // The picture shown during playback came from the render thread's frames.
  EXPECT_EQ(win->workArea->grab().toImage().pixel(win->workArea->width() / 2, win->workArea->height() / 2),
            QRgb(0xFF204080));
}

TEST_F(Playback, StopsByEscapeFocusLossAndTimeChange)
{
  struct Case {
    const char* what;
    std::function<void()> stop;
  } cases[] = {
      {"Escape", [&] { QTest::keyClick(win.get(), Qt::Key_Escape); }},
      {"focus loss", [&] {
         QFocusEvent e(QEvent::FocusOut);
         QCoreApplication::sendEvent(win.get(), &e);
       }},
      {"time change", [&] { tl.setCurrentTime(0.5); }},
  };
  win->loopButton->setChecked(true);
  for (const Case& c : cases) {
    times.clear();
    stops = 0;
    stopWhen([&] { return !times.empty(); }, c.stop);
    playSegment();
    EXPECT_FALSE(win->isPlaying()) << c.what;
    EXPECT_EQ(stops, 1) << c.what;
    ASSERT_FALSE(times.empty()) << c.what;
    if (std::string(c.what) != "time change") {
      EXPECT_NEAR(win->trimBar->seekBar->currentTime, times.back(), 1e-9) << c.what;
    }
  }
}

TEST_F(Playback, LoopRestartsThePictureAtTheStart)
{
  win->loopButton->setChecked(true);
  stopWhen([&] { return restarts() >= 1; }, [&] { QTest::keyClick(win.get(), Qt::Key_Escape); });
  playSegment();
  EXPECT_GE(restarts(), 1);
}

TEST_F(Playback, ALoopPlaysItsLaterPassesFromMemory)
{
  // Ten frames, looped: each is rendered once, then played from the frames
  // kept (the render engine's memory setting holds them all at this size).
  win->loopButton->setChecked(true);
  stopWhen([&] { return restarts() >= 2; }, [&] { QTest::keyClick(win.get(), Qt::Key_Escape); });
  playSegment();
  ASSERT_GE(restarts(), 2);
  EXPECT_EQ(win->ahead->count(), 10);
  EXPECT_LE(win->ahead->renders(), 10);
  EXPECT_GT(win->ahead->keptHits(), 0);
}

TEST_F(Playback, CorrectionFromARenderThreadStopsPlaybackOnTheGuiThread)
{
  win->loopButton->setChecked(true);
  std::thread worker;
  QTimer::singleShot(200, win.get(), [&] {
    worker = std::thread([&] {
      KLLocker lock;
      win->Correction(1.1, 1.2);
    });
  });
  playSegment();
  worker.join();
  EXPECT_FALSE(win->isPlaying());
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(win->pendingCount, 1);
}

TEST_F(Playback, FramesAreDrawnUprightAndOpaqueOrAsTheAlphaView)
{
  static KLEffectClass* halves = generator("Halves", halvesRT);
  ASSERT_TRUE(playOnly(halves));
  struct Case {
    bool alphaView;
    QRgb top, bottom;
  } cases[] = {{false, 0xFF0000FF, 0xFFFF0000}, {true, 0xFF808080, 0xFF000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alphaView ? "alpha view" : "picture");
    if (c.alphaView) win->workArea->displayFlags |= TR_SHOW_ALPHA;
    else win->workArea->displayFlags &= ~uint32_t(TR_SHOW_ALPHA);
    // What the work area shows while the frames play.
    std::vector<std::pair<QRgb, QRgb>> seen;
    auto look = QObject::connect(win.get(), &TRPreviewWindow::previewTimeChanged, [&] {
      const QImage shot = win->workArea->grab().toImage();
      const int* r = win->workArea->pictureRect;
      seen.emplace_back(shot.pixel(r[0] + r[2] / 2, r[1] + r[3] / 4), shot.pixel(r[0] + r[2] / 2, r[1] + r[3] * 3 / 4));
    });
    playSegment();
    QObject::disconnect(look);
    ASSERT_FALSE(seen.empty());
    for (const auto& [top, bottom] : seen) {
      EXPECT_EQ(top, c.top);
      EXPECT_EQ(bottom, c.bottom);
    }
  }
  win->workArea->displayFlags &= ~uint32_t(TR_SHOW_ALPHA);
}

TEST_F(Playback, FramesTheCacheHoldsArePlayedFromIt)
{
  // The cache keeps frames of two layers only: a filter over the colour that
  // leaves it as it is. Every other frame of the segment is stored green, so
  // that a playback that drops frames on a loaded machine still shows some.
  KLProject* layered = project(2);
  setInt(place(classes().solid, track(layered, 0), 0, 4), 0, int32_t(0xFF204080));
  KLClip* top = place(classes().add, track(layered, 1), 0, 4);
  setInt(top, 0, 0);
  setInput(top, 0, KLPrevTrackMarker());
  win->setRenderTrack(track(layered, 1));
  cache->setEnabled(true);
  cache->pause();
  cache->setFrameSize(32, 24, 1.0);
  cache->setFrameRate(25.0);
  cache->setTrack(track(layered, 1));
  cache->setRange(1, 1.4);
  KLPicture* green = KLPicCreate(32, 24, 32);
  ASSERT_TRUE(green);
  auto* pixels = reinterpret_cast<uint32_t*>(green->Pixels32);
  std::fill(pixels, pixels + 32 * 24, 0xFF00FF00u);
  const double stored[] = {1.0, 1.08, 1.16, 1.24, 1.32};
  for (double t : stored) ASSERT_EQ(cache->store(green, t, false), 1);
  KLPicDestroy(green);

  std::vector<std::pair<double, QRgb>> seen;
  auto look = QObject::connect(win.get(), &TRPreviewWindow::previewTimeChanged, [&](double t) {
    const QImage shot = win->workArea->grab().toImage();
    const int* r = win->workArea->pictureRect;
    seen.emplace_back(t, shot.pixel(r[0] + r[2] / 2, r[1] + r[3] / 2));
  });
  playSegment();
  QObject::disconnect(look);
  cache->resume();
  ASSERT_FALSE(seen.empty());
  int greens = 0;
  for (const auto& [t, colour] : seen) {
    const bool fromCache =
        std::any_of(std::begin(stored), std::end(stored), [t](double s) { return std::fabs(t - s) < 1e-6; });
    EXPECT_EQ(colour, fromCache ? QRgb(0xFF00FF00) : QRgb(0xFF204080)) << t;
    greens += fromCache;
  }
  EXPECT_GE(win->cacheHits.load(), greens);
  EXPECT_GT(greens, 0);
}

TEST_F(Playback, PlaysAtThePreviewScaleShownAtTheFullFramesSize)
{
  static KLEffectClass* halves = generator("Scaled halves", scaledHalvesRT);
  ASSERT_TRUE(playOnly(halves));
  QComboBox* box = win->findChild<QComboBox*>(QStringLiteral("cb_previewscale"));
  ASSERT_TRUE(box);
  std::vector<int> fullRect;
  struct Case {
    const char* item;
    int width, height;
    double scale;
  } cases[] = {{"Full", 32, 24, 1.0}, {"1/2", 16, 12, 0.5}, {"1/4", 8, 6, 0.25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    const int i = box->findText(QString::fromLatin1(c.item));
    ASSERT_GE(i, 0);
    emit box->activated(i);
    g_seenWidth = g_seenHeight = 0;
    std::vector<std::pair<QRgb, QRgb>> seen;
    std::vector<int> rect;
    auto look = QObject::connect(win.get(), &TRPreviewWindow::previewTimeChanged, [&] {
      const QImage shot = win->workArea->grab().toImage();
      const int* r = win->workArea->pictureRect;
      rect.assign(r, r + 4);
      seen.emplace_back(shot.pixel(r[0] + r[2] / 2, r[1] + r[3] / 4), shot.pixel(r[0] + r[2] / 2, r[1] + r[3] * 3 / 4));
    });
    playSegment();
    QObject::disconnect(look);
    EXPECT_EQ(g_seenWidth, c.width);
    EXPECT_EQ(g_seenHeight, c.height);
    EXPECT_EQ(g_seenScale, c.scale);
    ASSERT_FALSE(seen.empty());
    for (const auto& [top, bottom] : seen) {
      EXPECT_EQ(top, QRgb(0xFF0000FF));
      EXPECT_EQ(bottom, QRgb(0xFFFF0000));
    }
    // The smaller frame fills the place of the full one.
    if (fullRect.empty()) fullRect = rect;
    EXPECT_EQ(rect, fullRect);
  }
  // Frames stopped on are the full-size ones the cache keeps.
  emit box->activated(box->findText(QStringLiteral("Full")));
}

} // namespace

