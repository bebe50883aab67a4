// The preview while the timeline window replaces what it shows: a project
// loaded (also over a File > New), an undo or a redo, the current timeline deleted or its adding
// undone, the frame size changed in Project Settings, the program closed.
// Nothing of the old timeline may stay in use (the sanitizers report it), the
// preview shows the current timeline's own picture afterwards, plays it with
// its sound, and nothing keeps playing or running after an exit.
#include "guitest.h"

#include "busyload.h"

#include "shell/klasker.h"
#include "shell/klfacade.h"
#include "app/klmainwindow.h"
#include "app/klwiring.h"
#include "shell/klstartup.h"
#include "core/klhistory.h"
#include "core/kloutputpreset.h"
#include "player/nataudioreplay.h"
#include "app/trpreviewbinding_gui.h"
#include "player/trpreviewwindow_gui.h"
#include "render/klahead.h"
#include "render/klbackground.h"
#include "smallframes.h"
#include "testhome.h"
#include "slowbuild.h"
#include "threadsnamed.h"
#include "tests/timeline/gui/windowhistory.h"
#include "timeline/klprojectsettings_gui.h"
#include "timeline/kvclips.h"
#include "timeline/kvgroups.h"
#include "timeline/kvstory_gui.h"
#include "timeline/kvstorydlg_gui.h"
#include "timeline/kvtransitions.h"
#include "widgets/kvhovertoolbutton_gui.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <functional>
#include <optional>

namespace {

using namespace e2e;

enum class Act { Load, NewLoad, LoadNewLoad, Undo, Redo, DeleteCurrent, UndoAdd, FrameSize, Exit };

struct Case {
  const char* name;
  Act act;
  bool playing;  // the act comes while the preview plays, else while it shows a frame
  bool sound;    // the timeline window's sound button
};

const Case kCases[] = {
    {"LoadSilent", Act::Load, false, false},
    {"LoadWithSound", Act::Load, false, true},
    {"NewLoadSilent", Act::NewLoad, false, false},
    {"NewLoadWithSound", Act::NewLoad, false, true},
    {"LoadNewLoadSilent", Act::LoadNewLoad, false, false},
    {"LoadNewLoadWithSound", Act::LoadNewLoad, false, true},
    {"UndoSilent", Act::Undo, false, false},
    {"UndoWithSound", Act::Undo, false, true},
    {"RedoSilent", Act::Redo, false, false},
    {"RedoWithSound", Act::Redo, false, true},
    {"DeleteCurrentShown", Act::DeleteCurrent, false, true},
    {"DeleteCurrentPlaying", Act::DeleteCurrent, true, true},
    {"UndoAddTimelineShown", Act::UndoAdd, false, true},
    {"UndoAddTimelinePlaying", Act::UndoAdd, true, true},
    {"FrameSizePlaying", Act::FrameSize, true, true},
    {"ExitPlayingWithLoop", Act::Exit, true, true},
};

// Lets every question go: "Close without saving" and the like.
class PassingAsker : public KLAsker {
public:
  int ask(Kind, QWidget*, const QString&, const QString&, const QStringList&, int, int) override { return 1; }
};

class Replace : public TimelineGui, public ::testing::WithParamInterface<Case> {
protected:
  void SetUp() override
  {
    TimelineGui::SetUp();
    static const bool messages = (KLHistory::initMessages(), true);
    (void)messages;
    KLAskerSet(&asker);
    preview = new TRPreviewWindow(nullptr);
    preview->replay = &replay;
    dlg = KVStoryDlg::create(nullptr);
    savedHistory = InstallTimelineWindowHistory();
    TRPreviewBind(preview, dlg);
    QObject::connect(preview, &TRPreviewWindow::previewTimeChanged, [this](double) { ++drawn; });
    tl = dlg->addTimeline(timelineOf(0, 255, 0, 0), true);
    ASSERT_TRUE(tl && tl->settings);
    UseSmallFrames(tl, preview);
    ASSERT_EQ(preview->frameWidth, 96u);
    dlg->historyObject.Init();
    preview->resize(400, 380);
    preview->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(preview));
  }
  void TearDown() override
  {
    delete main;
    if (mainOpen) KLStartup() = saved;
    delete preview;
    delete dlg;
    KLStartup().timelineHost = nullptr;
    KLHistoryInstall(&savedHistory);
    KLAskerSet(nullptr);
    TimelineGui::TearDown();
  }

  // A timeline of a Solid Color clip over [0, 5) in the colour given, a
  // Gradient over [5, 10) with a Blur, and a Band Push between them; the
  // timeline window owns it.
  KLProject* timelineOf(int channel, int r, int g, int b)
  {
    KLProject* p;
    {
      KLLocker lock;
      p = newTimeline(0);
      KLTrack* head = KVProjectAddVideoTrack(p);
      EXPECT_TRUE(head);
      KLClip* solid = KVClipNewOnTrack(effect("SolidColor KL2 native"), KVGroupLaneA(head), 0, 5);
      KLClip* incoming = KVClipNewOnTrack(effect("Gradient KL2 native"), KVGroupLaneB(head), 5, 10);
      EXPECT_TRUE(solid && incoming);
      setColor(solid, "Color", r, g, b);
      setConst(solid, "Alpha", 1.0);
      setColor(incoming, "Color1", 0, 0, 255);
      setColor(incoming, "Color2", 0, 255, 0);
      setConst(incoming, "Alpha1", 1.0);
      setConst(incoming, "Alpha2", 1.0);
      EXPECT_TRUE(KVClipAddFilter(incoming, "Blur"));
      EXPECT_TRUE(KVAddTransition(p, 1, "Band Push", 4, 6));
      std::snprintf(p->name, sizeof p->name, "Timeline %d", channel);
    }
    projects.erase(std::remove(projects.begin(), projects.end(), p), projects.end());
    return p;
  }

  // Plays [a, b] of the current timeline (Play IN-OUT). While it plays,
  // `during` runs once, after the first frame was drawn, and Loop goes off
  // unless `keepLooping` says otherwise; returns when the playback loop has
  // returned. A playback still running after 20 s is stopped, and counts as
  // a fault.
  void play(double a, double b, bool loop, const std::function<void()>& during = {}, bool keepLooping = false)
  {
    preview->timeline->setPlaySegment(a, b);
    preview->loopButton->setChecked(loop);
    drawn = 0;
    bool done = !during, started = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      started = started || preview->isPlaying();
      if (done || !preview->isPlaying() || drawn == 0) return;
      done = true;
      during();
      if (!keepLooping) preview->loopButton->setChecked(false);
    });
    poll.start(5);
    bool hung = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
      hung = true;
      preview->loopButton->setChecked(false);
      preview->stopPlayback();
    });
    guard.start(20000);
    preview->playIOButton->setChecked(true);
    preview->tb_playio();
    // The test's own loop runs only when the playback loop has returned.
    EXPECT_TRUE(QTest::qWaitFor([&] { return started && done && !preview->isPlaying(); }, 30000));
    EXPECT_TRUE(started);
    EXPECT_TRUE(done) << "the act came while playing";
    EXPECT_FALSE(hung) << "playback still ran 20 s later";
  }

  // The program's main window over these two windows, with the wiring's
  // steps to stop playback and preview on exit.
  void openMain()
  {
    saved = KLStartup();
    KLInstallSubsystemSteps();
    const KLStartupSteps wired = KLStartup();
    KLStartup() = saved;
    KLStartup().stopPlayback = wired.stopPlayback;
    KLStartup().stopPreview = wired.stopPreview;
    KLStartup().timelineHost = wired.timelineHost;
    // New timelines get their empty tracks as in the program.
    KLStartup().addVideoTrack = wired.addVideoTrack;
    KLStartup().addAudioTrack = wired.addAudioTrack;
    static QWidget* s_preview;
    static QWidget* s_timeline;
    s_preview = preview;
    s_timeline = dlg;
    KLStartup().createPreview = [](QWidget*) { return s_preview; };
    KLStartup().createTimeline = [](QWidget*) { return s_timeline; };
    main = new ApplicationWindow;
    ASSERT_TRUE(QTest::qWaitFor([&] { return main->startupFinished(); }, tavGuardMs(30000)));
    dlg->tabs->setCurrentWidget(tl);
  }

  // The preview shows, unmoved, the picture of the current timeline at the
  // time it was left at.
  void expectShowsAtItsTime(double time)
  {
    KVStoryboard* t = dlg->current;
    ASSERT_TRUE(t && t->project());
    EXPECT_DOUBLE_EQ(t->currentTime(), time);
    EXPECT_DOUBLE_EQ(preview->currentTime, time);
    ASSERT_NE(preview->workArea->image, nullptr) << "a blank frame";
    const int w = int(preview->frameWidth), h = int(preview->frameHeight);
    const Frame want = render(t->project()->tracks, time, w, h);
    ASSERT_EQ(want.result, 1) << want.error;
    const QImage shot = preview->workArea->grab().toImage();
    const int* r = preview->workArea->pictureRect;
    EXPECT_EQ(shot.pixel(r[0] + r[2] / 2, r[1] + r[3] / 2) | 0xFF000000u, want.px(w / 2, h / 2) | 0xFF000000u);
  }

  // The preview shows timeline t: its tracks, its cache, and at time 2.0 the
  // picture the engine renders of its tracks.
  void expectShows(KVStoryboard* t)
  {
    ASSERT_TRUE(t && t->project());
    EXPECT_EQ(preview->renderTrack, t->project()->tracks);
    EXPECT_EQ(preview->soundTrack, t->project()->tracks);
    EXPECT_EQ(preview->frameCache, t->backgroundRender);
    t->setCurrentTime(2.0);
    ASSERT_NE(preview->workArea->image, nullptr) << "a blank frame";
    const int w = int(preview->frameWidth), h = int(preview->frameHeight);
    const Frame want = render(t->project()->tracks, 2.0, w, h);
    ASSERT_EQ(want.result, 1) << want.error;
    const QImage shot = preview->workArea->grab().toImage();
    const int* r = preview->workArea->pictureRect;
    EXPECT_EQ(shot.pixel(r[0] + r[2] / 2, r[1] + r[3] / 2) | 0xFF000000u, want.px(w / 2, h / 2) | 0xFF000000u);
  }

  // One case of the table: the act, then the current timeline shown and
  // played.
  void replaceCase()
  {
    const Case& c = GetParam();
    dlg->soundButton->setChecked(c.sound);
    std::function<void()> act;
    switch (c.act) {
    case Act::Load: {
      const QString path = QString::fromStdString(tavTestHome() + "/replace.tvp");
      ASSERT_EQ(dlg->saveProjectFile(path), 1);
      act = [this, path] { EXPECT_EQ(dlg->loadProjectFile(path), 1); };
      break;
    }
    case Act::NewLoad:
    case Act::LoadNewLoad: {
      // A project left at 2.2 s, in the Solid Color clip, on a frame the new
      // project never showed.
      openMain();
      mainOpen = true;
      {
        // The project has the frames of a new one: the cache of the timeline
        // File > New made keeps its frame size.
        KVStoryboard* fresh = dlg->first != tl ? dlg->first : dlg->first->next;
        ASSERT_TRUE(fresh && fresh->settings);
        KLOutputPresetCopy(fresh->settings, tl->settings);
        const KLOutputPreset* s = tl->settings;
        {
          KLLocker lock;
          tl->project()->width = s->Width;
          tl->project()->height = s->Height;
          tl->project()->aspect = s->Aspect;
        }
        preview->setFrameSettings(s->Width, s->Height, s->Aspect, s->imageAspect, s->Timebase);
        tl->backgroundRender->setFrameSize(int32_t(s->Width), int32_t(s->Height), s->Aspect);
      }
      tl->setCurrentTime(2.2);
      const double left = tl->currentTime();
      const QString path = QString::fromStdString(tavTestHome() + "/replace.tvp");
      ASSERT_EQ(dlg->saveProjectFile(path), 1);
      if (c.act == Act::LoadNewLoad) {
        ASSERT_EQ(dlg->loadProjectFile(path), 1);
        expectShowsAtItsTime(left);
      }
      main->newProject();
      ASSERT_EQ(dlg->timelineCount(), 1);
      ASSERT_NE(dlg->current, tl);
      ASSERT_EQ(dlg->loadProjectFile(path), 1);
      expectShowsAtItsTime(left);
      act = [] {};
      break;
    }
    case Act::Undo:
    case Act::Redo:
      {
        KLLocker lock;
        KLClip* solid = nullptr;
        for (KLTrack* t = tl->project()->tracks; t; t = t->next)
          for (KLClip* k = t->clips; k; k = k->next)
            if (k->cls == effect("SolidColor KL2 native")) solid = k;
        ASSERT_TRUE(solid);
        setColor(solid, "Color", 0, 0, 255);
      }
      dlg->historyObject.record(u"Color");
      act = [this, redo = c.act == Act::Redo] {
        EXPECT_EQ(dlg->historyObject.go(-1), 1);
        if (redo) {
          EXPECT_EQ(dlg->historyObject.go(1), 1);
        }
      };
      break;
    case Act::DeleteCurrent:
      ASSERT_TRUE(dlg->addTimeline(timelineOf(1, 0, 255, 0), true));
      act = [this] { dlg->deleteCurrentTimeline(); };
      break;
    case Act::UndoAdd:
      ASSERT_TRUE(dlg->addTimeline(timelineOf(1, 0, 255, 0), true));
      dlg->historyObject.record(u"Add timeline \"Timeline 1\"");
      act = [this] { EXPECT_EQ(dlg->historyObject.go(-1), 1); };
      break;
    case Act::FrameSize:
      act = [this] {
        // "352 x 288, VCD/MPEG-1", larger than the frames being played.
        KLProjectSettings settings(tl, true);
        settings.page->customselected(12);
        settings.okButton->click();
      };
      break;
    case Act::Exit: {
      openMain();
      QPointer<ApplicationWindow> alive(main);
      // The render threads of earlier previews end on their own, after
      // their windows have gone; this one's are its workers.
      const int own = preview->ahead->workers();
      EXPECT_TRUE(QTest::qWaitFor([own] { return tavThreadsNamed("tavpreview") <= own; }, 60000));
      ASSERT_EQ(tavThreadsNamed("tavpreview"), own);
      play(3.0, 3.4, true, [this] { main->close(); }, true);
      EXPECT_TRUE(QTest::qWaitFor([&] { return alive.isNull(); }, 10000)) << "the main window closed";
      main = nullptr;
      EXPECT_FALSE(preview->isPlaying());
      EXPECT_FALSE(replay.isOpen()) << "the sound stopped";
      EXPECT_EQ(tavThreadsNamed("tavpreview"), 0) << "the preview's render threads ended";
      KLStartup() = saved;
      return;
    }
    }
    if (c.playing) {
      play(3.0, 3.4, true, act);
    } else {
      act();
    }
    ASSERT_TRUE(dlg->current);
    expectShows(dlg->current);
    // Playing the replaced timeline's sound and frames once more.
    play(3.0, 3.4, false);
    EXPECT_GT(drawn, 0);
    EXPECT_FALSE(replay.isOpen());
    expectShows(dlg->current);
  }

  PassingAsker asker;
  NatAudioReplay replay{[] { return std::make_unique<KLNullSoundDevice>(KLSteadyClock()); }, KLSteadyClock()};
  TRPreviewWindow* preview = nullptr;
  KVStoryDlg* dlg = nullptr;
  KVStoryboard* tl = nullptr;
  ApplicationWindow* main = nullptr;
  KLHistoryServices savedHistory{};
  KLStartupSteps saved{};
  bool mainOpen = false;
  int drawn = 0;
};

TEST_P(Replace, NothingOfTheOldTimelineStays) { replaceCase(); }

// The same table beside a busy process per processor: the render workers
// run at a low priority, and nothing the preview or the timeline window
// waits for may wait with them.
class LoadedReplace : public Replace {
protected:
  void SetUp() override
  {
    Replace::SetUp();
    load.emplace();
  }
  void TearDown() override
  {
    load.reset();
    Replace::TearDown();
  }
  std::optional<BusyLoad> load;
};

TEST_P(LoadedReplace, NothingOfTheOldTimelineStays) { replaceCase(); }

INSTANTIATE_TEST_SUITE_P(Preview, Replace, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });
INSTANTIATE_TEST_SUITE_P(Loaded, LoadedReplace, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

} // namespace

#include "shell/klprefs.h"
#include "timeline/kviconbuilder.h"
#include "timeline/kvrecords.h"

namespace {

// Icons of the current timeline's clips of that class: built, and asked for.
std::pair<int, int> iconsOf(KVStoryDlg* dlg, const KLEffectClass* cls)
{
  int built = 0, count = 0;
  KLLocker lock;
  for (KLTrack* t = dlg->current->project()->tracks; t; t = t->next)
    for (KLClip* k = t->clips; k; k = k->next)
      if (KVClipRecord(k) && KVClipRecord(k)->icons && (!cls || k->cls == cls))
        for (uint32_t i = 0; i < KVClipRecord(k)->icons->count; ++i) {
          ++count;
          built += KVClipRecord(k)->icons->entries[i].picture != nullptr;
        }
  return {built, count};
}

// An undo keeps the icons of the clips it did not change: only those of the
// changed clip and of what renders over it wait for the builder again. The
// builder stops at the end with the timelines still there: no request of
// its own may call it once it is gone.
class ReplaceIcons : public Replace {};

TEST_F(ReplaceIcons, UndoKeepsTheIconsOfUnchangedTracks)
{
  KLPrefsDefaults();
  dlg->lookUpdate();
  KVClipIconBuilderStart();
  dlg->resize(900, 360);
  dlg->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg));
  {
    KLLocker lock;
    for (KLTrack* t = dlg->current->project()->tracks; t; t = t->next)
      for (KLClip* k = t->clips; k; k = k->next)
        if (KVClipRecord(k) && KVClipRecord(k)->icons) {
          KVClipRecord(k)->iconMode = KV_ICONS_TWO;
          KVClipIconCount(KVClipRecord(k)->icons, k);
        }
    KVClipIconBuilderWake();
  }
  dlg->historyObject.record(u"Icons");
  const KLEffectClass* solid = effect("SolidColor KL2 native");
  const KLEffectClass* gradient = effect("Gradient KL2 native");
  {
    // The Gradient, on lane B, renders over nothing of lane A's.
    KLLocker lock;
    for (KLTrack* t = tl->project()->tracks; t; t = t->next)
      for (KLClip* k = t->clips; k; k = k->next)
        if (k->cls == gradient) setColor(k, "Color1", 255, 255, 0);
  }
  dlg->historyObject.record(u"Color");
  dlg->current->ProjectRefresh();
  ASSERT_TRUE(QTest::qWaitFor([&] {
    const auto [built, count] = iconsOf(dlg, nullptr);
    return count > 0 && built == count;
  }, tavGuardMs(30000)));
  // Without a builder at work, what the clips show after the undo is what
  // the undo kept.
  KVClipIconBuilderStop();
  ASSERT_EQ(dlg->historyObject.go(-1), 1);
  EXPECT_EQ(iconsOf(dlg, solid), std::make_pair(2, 2)) << "lane A's icons kept";
  EXPECT_EQ(iconsOf(dlg, gradient).first, 0) << "the undone clip's icons made anew";
  // The builder makes the rest.
  KVClipIconBuilderStart();
  {
    KLLocker lock;
    KVClipIconBuilderWake();
  }
  ASSERT_TRUE(QTest::qWaitFor([&] {
    const auto [built, count] = iconsOf(dlg, nullptr);
    return built == count;
  }, tavGuardMs(30000)));
  dlg->repaint();
  KVClipIconBuilderStop();
}

} // namespace
