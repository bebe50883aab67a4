// The preview bound to the timeline window: a timeline of a Solid Color and
// a Gradient clip joined by a Band Push, a Blur over the gradient, shown
// through the timeline's frame cache.
#include "guitest.h"

#include "busyload.h"
#include "stallprobe.h"

#include "app/trpreviewbinding_gui.h"
#include "boundwindows.h"
#include "smallframes.h"
#include "testhome.h"
#include "shell/kldndobject.h"
#include "player/kltrimbar_gui.h"
#include "player/trpreviewwindow_gui.h"
#include "widgets/klnumber_gui.h"
#include "widgets/kltimebars_gui.h"
#include "render/klbackground.h"
#include "timeline/kvclips.h"
#include "timeline/kvgroups.h"
#include "timeline/kvstory_gui.h"
#include "timeline/kvstorydlg_gui.h"
#include "timeline/klprojectsettings_gui.h"
#include "timeline/kvtransitions.h"
#include "core/klcfg.h"
#include "core/klpicture.h"
#include "core/kloutputpreset.h"
#include "shell/klprefs.h"
#include "widgets/kvhovertoolbutton_gui.h"

#include <QElapsedTimer>
#include <QImage>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstring>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

namespace {

using namespace e2e;

class Bound : public TimelineGui {
protected:
  void SetUp() override
  {
    TimelineGui::SetUp();
    forgetDefaultFrame();
    KLProject* p;
    {
      KLLocker lock;
      p = newTimeline(0);
      head = KVProjectAddVideoTrack(p);
      ASSERT_TRUE(head);
      KLClip* red = KVClipNewOnTrack(effect("SolidColor KL2 native"), KVGroupLaneA(head), 0, 5);
      KLClip* incoming = KVClipNewOnTrack(effect("Gradient KL2 native"), KVGroupLaneB(head), 5, 10);
      ASSERT_TRUE(red && incoming);
      setColor(red, "Color", 255, 0, 0);
      setConst(red, "Alpha", 1.0);
      setColor(incoming, "Color1", 0, 0, 255);
      setColor(incoming, "Color2", 0, 255, 0);
      setConst(incoming, "Alpha1", 1.0);
      setConst(incoming, "Alpha2", 1.0);
      KLClip* blur = KVClipAddFilter(incoming, "Blur");
      ASSERT_TRUE(blur);
      ASSERT_TRUE(KVAddTransition(p, 1, "Band Push", 4, 6));
    }
    projects.erase(std::remove(projects.begin(), projects.end(), p), projects.end());
    tl = BindWindows(p, &preview, &dlg);
    ASSERT_TRUE(tl);
    preview->resize(400, 380);
    preview->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(preview));
  }
  void TearDown() override
  {
    UnbindWindows(preview, dlg);
    forgetDefaultFrame();
    TimelineGui::TearDown();
  }
  // The settings dialog keeps what it applied as the default of new
  // timelines; each test starts from the program's own default.
  static void forgetDefaultFrame()
  {
    if (KLCfgNode** prefs = KLPrefsSettings()) KLCfgDelete(prefs, "DefaultTimelineParams", nullptr);
  }
  // A key pressed in the timeline window; whether it was taken.
  bool press(int key)
  {
    QKeyEvent e(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(dlg, &e);
    return e.isAccepted();
  }
  // In and out points set with the timeline window's keys reach the
  // preview, and Home goes to the start.
  void markKeys()
  {
    tl->setCurrentTime(2.0);
    EXPECT_TRUE(press(Qt::Key_I));
    tl->setCurrentTime(6.0);
    EXPECT_TRUE(press(Qt::Key_O));
    EXPECT_NEAR(preview->trimBar->seekBar->inPoint, 2.0, 1e-6);
    // The out point takes the frame under the cursor in.
    EXPECT_NEAR(preview->trimBar->seekBar->outPoint, 6.0 + 1.0 / tl->frameRate(), 1e-6);
    EXPECT_TRUE(press(Qt::Key_Home));
    EXPECT_NEAR(tl->currentTime(), preview->trimBar->seekBar->start, 1e-6);
  }
  KLTrack* head = nullptr;
  TRPreviewWindow* preview = nullptr;
  KVStoryDlg* dlg = nullptr;
  KVStoryboard* tl = nullptr;
};

TEST_F(Bound, FrameRenderedIntoTheCacheAndShownFromIt)
{
  ASSERT_EQ(preview->frameCache, tl->backgroundRender);
  ASSERT_EQ(preview->renderTrack, tl->project()->tracks);
  tl->setCurrentTime(2.0);
  EXPECT_DOUBLE_EQ(preview->currentTime, 2.0);
  ASSERT_NE(preview->workArea->image, nullptr);
  EXPECT_EQ(preview->workArea->image, tl->backgroundRender->currentImage());
  const int renders = preview->renderCount;
  const Frame want = render(tl->project()->tracks, 2.0, int(preview->frameWidth), int(preview->frameHeight));
  ASSERT_EQ(want.result, 1) << want.error;
  const QImage shot = preview->workArea->grab().toImage();
  const int* r = preview->workArea->pictureRect;
  EXPECT_EQ(shot.pixel(r[0] + r[2] / 2, r[1] + r[3] / 2) | 0xFF000000u,
            want.px(int(preview->frameWidth) / 2, int(preview->frameHeight) / 2) | 0xFF000000u);
  preview->SetTime(2.0);
  EXPECT_EQ(preview->renderCount, renders) << "the same time again comes from the cache";
}

// The background render has its frames rendered by the render engine's
// worker: they are the pictures the preview renders itself, the Band Push
// and the Blur included.
TEST_F(Bound, PreRenderedFramesAreThoseThePreviewRenders)
{
  UseSmallFrames(tl, preview);
  ASSERT_EQ(preview->frameWidth, 96u);
  dlg->show();
  tl->setCurrentTime(4.8);
  ASSERT_TRUE(press(Qt::Key_I));
  tl->setCurrentTime(5.12);
  ASSERT_TRUE(press(Qt::Key_O));
  KLBackgroundRender* bg = tl->backgroundRender;
  const int first = 120, end = 129;  // 4.8 s to 5.16 s at 25 frames a second
  ASSERT_TRUE(QTest::qWaitFor([&] {
    const auto st = bg->state();
    for (int i = first; i < end; ++i)
      if (i >= int(st.states.size()) || st.states[size_t(i)] != 1) return false;
    return true;
  }, tavGuardMs(30000)));
  const int w = int(preview->frameWidth), h = int(preview->frameHeight);
  KLPicture* pic = KLPicCreate(w, h, 32);
  for (int i = first; i < end; ++i) {
    const double t = i / 25.0;
    ASSERT_TRUE(bg->readFrame(t, pic)) << i;
    const Frame want = render(tl->project()->tracks, t, w, h, 32, preview->pixelAspect);
    ASSERT_EQ(want.result, 1) << want.error;
    ASSERT_EQ(want.bytes.size(), size_t(w) * h * 4);
    EXPECT_EQ(std::memcmp(want.bytes.data(), pic->Pixels32, want.bytes.size()), 0) << "frame " << i;
  }
  KLPicDestroy(pic);
}

TEST_F(Bound, ProjectFilesCarryThePreviewState)
{
  const QString path = QString::fromStdString(tavTestHome() + "/bound-state.tvp");
  preview->safeFrameMode = 2;
  preview->workArea->displayFlags ^= 1;
  const uint32_t flags = preview->workArea->displayFlags;
  ASSERT_EQ(dlg->saveProjectFile(path), 1);
  preview->safeFrameMode = 0;
  preview->workArea->displayFlags ^= 1;
  ASSERT_EQ(dlg->loadProjectFile(path), 1);
  EXPECT_EQ(preview->safeFrameMode, 2);
  EXPECT_EQ(preview->workArea->displayFlags, flags);
}

TEST_F(Bound, MediaDroppedOnThePreviewGoesToTheTimelinesCursor)
{
  tl->setCurrentTime(7.0);
  KLDNDData record{};
  record.kind = KL_DND_EFFECT;
  record.effectClass = effect("SolidColor KL2 native");
  preview->timeline->placeOnCursor(record);
  bool placed = false;
  {
    KLLocker lock;
    for (KLTrack* t = tl->project()->tracks; t; t = t->next)
      for (KLClip* c = t->clips; c; c = c->next)
        if (c->start <= 7.0 + 1e-9 && c->end > 7.0 && c->cls == effect("SolidColor KL2 native")) placed = true;
  }
  EXPECT_TRUE(placed);
}

TEST_F(Bound, TheTimelineWindowsPlayKeysReachThePreview)
{
  dlg->show();
  press(Qt::Key_Space);
  EXPECT_TRUE(preview->playButton->isChecked());
  QCoreApplication::processEvents();
  EXPECT_TRUE(preview->isPlaying());
  press(Qt::Key_Escape);
  EXPECT_FALSE(preview->isPlaying());
  EXPECT_FALSE(preview->playButton->isChecked());
  press(Qt::Key_P);
  EXPECT_TRUE(preview->playIOButton->isChecked());
  press(Qt::Key_Escape);
  EXPECT_FALSE(preview->playIOButton->isChecked());
  EXPECT_FALSE(preview->isPlaying());
  preview->hide();
  press(Qt::Key_Space);
  EXPECT_FALSE(preview->playButton->isChecked()) << "a hidden preview does not play";
}

TEST_F(Bound, TheTimelineWindowPassesTheMarkKeysToThePreview)
{
  dlg->show();
  markKeys();
}

TEST_F(Bound, PlaybackSoundFollowsTheTimelineWindow)
{
  ASSERT_TRUE(preview->timeline);
  ASSERT_EQ(preview->soundTrack, tl->project()->tracks);
  EXPECT_EQ(preview->timeline->volumeMeter(), dlg->volumeMeter);
  for (bool on : {true, false}) {
    dlg->soundButton->setChecked(on);
    EXPECT_EQ(preview->timeline->soundOn(), on);
  }
  int rate = 0, channels = 0, bits = 0;
  preview->timeline->soundFormat(&rate, &channels, &bits);
  ASSERT_TRUE(tl->settings);
  EXPECT_EQ(rate, int(tl->settings->Rate));
  EXPECT_EQ(channels, int(tl->settings->Channels));
  EXPECT_EQ(bits, int(tl->settings->Bits));
}

TEST_F(Bound, CaptionFollowsTheCurrentTimeline)
{
  std::snprintf(tl->project()->name, sizeof tl->project()->name, "%s", "Main");
  KLProject* other;
  {
    KLLocker lock;
    other = newTimeline(0);
    ASSERT_TRUE(KVProjectAddVideoTrack(other));
    std::snprintf(other->name, sizeof other->name, "%s", "Second");
  }
  projects.erase(std::remove(projects.begin(), projects.end(), other), projects.end());
  KVStoryboard* second = dlg->addTimeline(other, false);
  ASSERT_TRUE(second && second->settings);
  // The frame settings of the first: only the name changes.
  second->settings->Width = 640;
  second->settings->Height = 480;
  second->settings->Aspect = tl->settings->Aspect;
  second->settings->imageAspect = tl->settings->imageAspect;
  EXPECT_EQ(preview->windowTitle().toStdString(), "Preview:  Main  [640x480, 25.00fps]");
  dlg->tabs->setCurrentWidget(second);
  EXPECT_EQ(preview->windowTitle().toStdString(), "Preview:  Second  [640x480, 25.00fps]");
  dlg->tabs->setCurrentWidget(tl);
  EXPECT_EQ(preview->windowTitle().toStdString(), "Preview:  Main  [640x480, 25.00fps]");
  {
    // "720 x 480, DV" at 29.97 frames a second.
    KLProjectSettings settings(tl, true);
    settings.page->customselected(6);
    settings.okButton->click();
  }
  EXPECT_EQ(preview->windowTitle().toStdString(), "Preview:  Main  [720x480, 29.97fps]");
}

// --- on a busy machine ------------------------------------------------------

// The probe the loaded tests judge by: a wait of the GUI thread counts
// whole, however busy the machine (only a turn spent waiting for a processor
// is left out).
TEST(StallProbeItself, AWaitOfTheGuiThreadCountsOnABusyMachine)
{
  BusyLoad load;
  StallProbe probe;
  probe.start();
  QTimer::singleShot(20, [] { std::this_thread::sleep_for(std::chrono::milliseconds(400)); });
  spinUntil([] { return false; }, 600);
  probe.stop();
  EXPECT_GE(probe.longestMs(), 390);
}

// The background render pre-renders the Band Push and the Blur at a low
// priority; beside a busy process per processor it barely runs, and the
// preview must not wait for it.
class LoadedBound : public Bound {};

TEST_F(LoadedBound, TheMarkKeysTakeLittleLongerOnABusyMachine)
{
  dlg->show();
  QElapsedTimer clock;
  clock.start();
  markKeys();
  const qint64 quiet = clock.elapsed();
  // The same steps from frames the cache no longer has, while the
  // background render is at work on the range they set.
  tl->backgroundRender->invalidateAll();
  BusyLoad load;
  clock.restart();
  markKeys();
  const qint64 loaded = clock.elapsed();
  RecordProperty("quietMs", int(quiet));
  RecordProperty("loadedMs", int(loaded));
  EXPECT_LE(loaded, 4 * quiet + StallProbe::boundMs()) << "quiet " << quiet << " ms, loaded " << loaded << " ms";
}

TEST_F(LoadedBound, ThePreviewAnswersWhileABlurIsPreRendered)
{
  dlg->show();
  // A range of the Blurred gradient, every frame of it to be pre-rendered.
  tl->setCurrentTime(5.0);
  ASSERT_TRUE(press(Qt::Key_I));
  tl->setCurrentTime(9.0);
  ASSERT_TRUE(press(Qt::Key_O));
  BusyLoad load;
  StallProbe probe;
  probe.start();
  // Times and frame steps in the Solid Color clip: frames the preview
  // renders at once, each looked up in the cache first and handed to it.
  for (int step = 0; step < 24; ++step) {
    tl->setCurrentTime(0.5 + 0.12 * step);
    press(step % 3 == 2 ? Qt::Key_Left : Qt::Key_Right);
    spinUntil([] { return false; }, 20);
  }
  probe.stop();
  RecordProperty("longestStallMs", int(probe.longestMs()));
  EXPECT_GT(probe.ticks(), 24);
  EXPECT_LE(probe.longestMs(), StallProbe::boundMs());
  EXPECT_NEAR(preview->currentTime, tl->currentTime(), 1e-6);
}

} // namespace
