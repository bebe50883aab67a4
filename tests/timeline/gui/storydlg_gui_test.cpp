// The timeline window: its mode ring, keys, tabs, pending cuts, the
// background-render switch, project files and the editing history, with the
// host's modules loaded and the window answering the timeline lookups.
#include "filesizelimit.h"
#include "windowfixture.h"

#include "shell/klasker.h"
#include "shell/klfacade.h"
#include "shell/klicons.h"
#include "app/klmainwindow.h"
#include "core/klcfg.h"
#include "core/klhistory.h"
#include "core/kloutputpreset.h"
#include "core/klprojectfile.h"
#include "core/klshell.h"
#include "render/klbackground.h"
#include "tests/support/chunkcheck.h"
#include "timeline/kvgroups.h"
#include "timeline/kvstorydlg_gui.h"
#include "widgets/kltimescale_gui.h"
#include "widgets/klchoosers_gui.h"
#include "widgets/klparams_gui.h"
#include "widgets/kvhovertoolbutton_gui.h"
#include "player/kvvolumeindicator_gui.h"

#include <QLineEdit>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>

#include <csignal>

#include <fstream>
#include <iterator>

namespace {

// The name the replaced save dialog returns; left empty, it acts as a dialog closed without a
// name. It is a global because the dialog hook is a lambda without captures, and it outlives a
// test, so whoever sets it clears it again.
QString g_saveName;

} // namespace

class StoryDlg : public body::WindowTest {
protected:
  void SetUp() override
  {
    WindowTest::SetUp();
    keepStatusLines();
    KLAskerSet(&asker);
    openWindow();
    // A second create() has to hand back the window openWindow() made: there is one timeline
    // window at a time.
    ASSERT_EQ(KVStoryDlg::create(nullptr), window);
    // Only the save dialog is replaced. The other slot stays null, as these tests pass the path to
    // loadProject themselves.
    KLFileDialogs dialogs{nullptr, [](QWidget*, const QString&, const QString&, const QString&) { return g_saveName; }};
    KLFileDialogsSet(&dialogs);
  }
  void TearDown() override
  {
    // The window is deleted before the history, shell and asker it worked with are swapped out.
    // instance() must then be null, or the next test's create() would return a dead window.
    delete window;
    EXPECT_EQ(KVStoryDlg::instance(), nullptr);
    KLFileDialogsSet(nullptr);
    KLHistoryInstall(&savedHistory);
    KLAskerSet(nullptr);
    KLShellInstall(&savedShell);
    KLStartup().timelineHost = nullptr;
    WindowTest::TearDown();
  }

  // A named timeline of two video groups and a sound group.
  static KLProject* timeline(const char* name)
  {
    KLProject* p = KLProjectNew();
    std::snprintf(p->name, sizeof p->name, "%s", name);
    // Tracks are added under the lock, as are the other direct changes to a project's tracks and
    // clips in these tests. The project belongs to the window once it is passed to addTimeline.
    KLLocker lock;
    KVProjectAddVideoTrack(p);
    KVProjectAddVideoTrack(p);
    KVProjectAddAudioTrack(p);
    return p;
  }
  // A clip of the group fixture's lane class on the first lane of the project.
  static KLClip* clipOn(KLProject* p, double s, double e)
  {
    KLLocker lock;
    // The head of the track list is the first video group, and the clip goes on that group's lane
    // A.
    KLTrack* lane = KVGroupLaneA(p->tracks);
    return e2e::place(groups::classes().media, lane, s, e);
  }
  // Follows the window's own linked list rather than the tab widget. The pointers let a test tell
  // a reused tab from a newly made one.
  std::vector<KVStoryboard*> tabs() const
  {
    std::vector<KVStoryboard*> out;
    for (KVStoryboard* t = window->first; t; t = t->next) out.push_back(t);
    return out;
  }
  bool sendKey(int key, Qt::KeyboardModifiers mods = Qt::NoModifier)
  {
    QKeyEvent ev(QEvent::KeyPress, key, mods);
    // A key event starts out accepted. Clearing that first means a true result can only come from
    // a handler that took the key. sendEvent delivers at once, so the effects can be checked right
    // after the call.
    ev.setAccepted(false);
    QCoreApplication::sendEvent(window, &ev);
    return ev.isAccepted();
  }
  // A fresh folder for each run of a test.
  std::string dir()
  {
    // The folder is made on first use and kept for the rest of the test. The counter is static, so
    // a test repeated in the same process gets a new folder and finds no files of its earlier run.
    if (folder.empty()) {
      static int runs = 0;
      folder = tavTestHome() + "/projects/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
               std::to_string(++runs);
      QDir().mkpath(QString::fromStdString(folder));
    }
    return folder;
  }
  std::string folder;

  body::Answers asker;
};

TEST_F(StoryDlg, ModeButtonsAreARing)
{
  window->addTimeline(timeline("Timeline 1"));
  KVStoryboard* tl = window->current;
  ASSERT_NE(tl, nullptr);
  EXPECT_TRUE(window->modeFillButton->isChecked());
  // Each step starts from the mode the one before it left. Clicking the checked button moves on
  // round the ring, fill to insert to overwrite and back to fill, while keys 1, 2 and 3 go
  // straight to a mode. Key 2 pressed in overwrite mode changes nothing.
  struct Step {
    std::function<void()> act;
    int mode;
    KVHoverToolButton* on;
  } steps[] = {
      {[&] { QTest::mouseClick(window->modeFillButton, Qt::LeftButton); }, KV_MODE_INSERT, window->modeInsertButton},
      {[&] { QTest::mouseClick(window->modeInsertButton, Qt::LeftButton); }, KV_MODE_OVERWRITE,
       window->modeOverwriteButton},
      {[&] { sendKey(Qt::Key_2); }, KV_MODE_OVERWRITE, window->modeOverwriteButton},
      {[&] { QTest::mouseClick(window->modeOverwriteButton, Qt::LeftButton); }, KV_MODE_FILL, window->modeFillButton},
      {[&] { sendKey(Qt::Key_1); }, KV_MODE_INSERT, window->modeInsertButton},
      {[&] { sendKey(Qt::Key_3); }, KV_MODE_FILL, window->modeFillButton},
  };
  int i = 0;
  for (const Step& s : steps) {
    s.act();
    EXPECT_EQ(tl->mode, s.mode) << i;
    // The checked states add up as 0 or 1 each, so a sum of 1 means exactly one button is down.
    const int on = window->modeInsertButton->isChecked() + window->modeOverwriteButton->isChecked() +
                   window->modeFillButton->isChecked();
    EXPECT_EQ(on, 1) << i;
    EXPECT_TRUE(s.on->isChecked()) << i;
    ++i;
  }
}

TEST_F(StoryDlg, KeyTable)
{
  KLProject* p = timeline("Keys");
  clipOn(p, 1.0, 3.0); // edit points 1 and 3; extent [0, 4] at 25 fps
  window->addTimeline(p);
  KVStoryboard* tl = window->current;
  tl->setCurrentTime(2.0);
  // One frame at 25 fps. A plain arrow moves by one frame and Shift by ten, 0.4 s.
  const double f = 0.04;
  // The rows run in order on one timeline, and each depends on the cursor and view left by the one
  // before. From 3.8, for instance, Shift+Right would reach 4.2 but stops at 3.96, the last frame
  // of the extent, and Ctrl+Left then goes to the edit point at 3. A row cannot be moved or
  // dropped without recomputing those after it. The zoom rows halve or double the visible width, 4
  // to 2 to 1 and back.
  struct Case {
    int key;
    Qt::KeyboardModifiers mods;
    bool accepted;
    double time;  // the cursor afterwards; < -1: not looked at
    double width; // the view's width afterwards; 0: not looked at
  } cases[] = {
      {Qt::Key_Left, Qt::NoModifier, true, 2.0 - f, 0},
      {Qt::Key_Right, Qt::NoModifier, true, 2.0, 0},
      {Qt::Key_Right, Qt::ShiftModifier, true, 2.4, 0},
      {Qt::Key_Left, Qt::ShiftModifier, true, 2.0, 0},
      {Qt::Key_Left, Qt::ControlModifier | Qt::ShiftModifier, true, 1.0, 0}, // StepLeft
      {Qt::Key_Right, Qt::ControlModifier, true, 3.0, 0},                    // StepRight
      {Qt::Key_Right, Qt::ShiftModifier, true, 3.4, 0},
      {Qt::Key_Right, Qt::ShiftModifier, true, 3.8, 0},
      {Qt::Key_Right, Qt::ShiftModifier, true, 4.0 - f, 0}, // clamped to the extent
      {Qt::Key_Right, Qt::NoModifier, true, 4.0 - f, 0},
      {Qt::Key_Left, Qt::ControlModifier, true, 3.0, 0},
      {Qt::Key_Z, Qt::NoModifier, true, -2, 2.0},
      {Qt::Key_Plus, Qt::NoModifier, true, -2, 1.0},
      {Qt::Key_X, Qt::NoModifier, true, -2, 2.0},
      {Qt::Key_Minus, Qt::NoModifier, true, -2, 4.0},
      {Qt::Key_Minus, Qt::NoModifier, true, -2, 4.0}, // already the whole extent
      {Qt::Key_Space, Qt::NoModifier, true, -2, 0},
      {Qt::Key_P, Qt::NoModifier, true, -2, 0},
      {Qt::Key_Escape, Qt::NoModifier, true, -2, 0},
      {Qt::Key_Backspace, Qt::NoModifier, true, -2, 0},
      {Qt::Key_Delete, Qt::NoModifier, true, -2, 0},
      {Qt::Key_Comma, Qt::NoModifier, true, -2, 0},
      {Qt::Key_Period, Qt::NoModifier, true, -2, 0},
      {Qt::Key_E, Qt::NoModifier, true, -2, 0},
      {Qt::Key_I, Qt::NoModifier, false, -2, 0}, // the preview's keys travel on
      {Qt::Key_Home, Qt::NoModifier, false, -2, 0},
      {Qt::Key_Q, Qt::NoModifier, false, -2, 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(sendKey(c.key, c.mods), c.accepted) << i;
    if (c.time > -1) {
      EXPECT_NEAR(tl->currentTime(), c.time, 1e-9) << i;
    }
    if (c.width > 0) {
      EXPECT_NEAR(tl->geometry.visibleWidth(), c.width, 1e-9) << i;
    }
    ++i;
  }
  // Ctrl+E opens the export dialog through the shell's command.
  static KLProject* exported = nullptr;
  // The hook is a plain function pointer, so the lambda cannot capture, and what it saw goes
  // through a static. The command table is shared between tests, so the hook is taken out again.
  KLCommands().runExport = [](KLProject* t) { exported = t; };
  EXPECT_TRUE(sendKey(Qt::Key_E, Qt::ControlModifier));
  KLCommands().runExport = nullptr;
  EXPECT_EQ(exported, p);
}

TEST_F(StoryDlg, TabsAddRemoveAndRename)
{
  // Each added timeline becomes the current one, so the last added is in front.
  for (const char* n : {"One", "Two", "Three"}) window->addTimeline(timeline(n));
  std::vector<KVStoryboard*> t = tabs();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(window->current, t[2]);
  EXPECT_EQ(window->tabs->currentWidget(), t[2]);
  EXPECT_EQ(window->windowTitle(), "Three");

  // The last one, current, goes: the one before it becomes current.
  window->removeTimeline(t[2]);
  // The vector still holds the removed tab's pointer, so only t[0] and t[1] may be used from here
  // on.
  EXPECT_EQ(window->current, t[1]);
  EXPECT_EQ(window->tabs->currentWidget(), t[1]);
  EXPECT_EQ(window->tabs->count(), 2);
  EXPECT_EQ(window->windowTitle(), "Two");

  // Renaming through the string chooser: tab and caption follow, no step.
  ASSERT_EQ(window->historyObject.Init(), 1);
  // Read after Init, which sets up the first step; a rename that recorded a step would change the
  // number.
  const int32_t step = window->historyObject.stepNumber();
  for (bool accept : {false, true}) {
    // renameTimeline() does not return until its dialog closes, so the reply has to be queued
    // beforehand. The first round rejects the new name and the second accepts it.
    QTimer::singleShot(0, [accept] {
      auto* dlg = qobject_cast<KLChooseStringDlg*>(QApplication::activeModalWidget());
      ASSERT_NE(dlg, nullptr);
      dlg->edit->setText("Renamed");
      if (accept)
        dlg->accept();
      else
        dlg->reject();
    });
    window->renameTimeline();
  }
  EXPECT_STREQ(t[1]->project()->name, "Renamed");
  EXPECT_EQ(window->tabs->tabText(1), "Renamed");
  EXPECT_EQ(window->windowTitle(), "Renamed");
  EXPECT_EQ(window->historyObject.stepNumber(), step);
  EXPECT_EQ(window->timelineNames(), QStringList({"One", "Renamed"}));

  // The tab bar's place follows the preference.
  EXPECT_EQ(window->tabs->tabPosition(), QTabWidget::North);
  KLPreferences().tabPosition = 1;
  window->lookUpdate();
  EXPECT_EQ(window->tabs->tabPosition(), QTabWidget::South);
  // The preferences are global, so the tab position is put back for the tests that follow.
  KLPreferences().tabPosition = 0;
}

TEST_F(StoryDlg, PendingCutsWaitForPlaybackToStop)
{
  KLProject* p = timeline("Cuts");
  KLClip* c = clipOn(p, 0.0, 4.0);
  c->selected = c->marked = 1;
  window->addTimeline(p);
  KVStoryboard* tl = window->current;
  // The third time is half a microsecond after the second and counts as the same cut. Two cuts
  // remain and split the clip into 0 to 1, 1 to 2 and 2 to 4, the three pieces expected below.
  for (double t : {1.0, 2.0, 2.0000005}) {
    tl->setCurrentTimeFalse(t);
    tl->geometry.currentTime = t;
    tl->addPendingCut();
  }
  // Both lanes are counted, so the total does not depend on which of them a piece ends up on.
  auto clips = [&] {
    KLLocker lock;
    int n = 0;
    for (KLClip* k = KVGroupLaneA(p->tracks)->clips; k; k = k->next) ++n;
    for (KLClip* k = KVGroupLaneB(p->tracks)->clips; k; k = k->next) ++n;
    return n;
  };
  EXPECT_EQ(clips(), 1);
  window->PlaybackStopped();
  EXPECT_EQ(clips(), 3);
  EXPECT_EQ(tl->pendingCuts, nullptr);
  // The first stop used up the list of cuts, so a second one must not cut again.
  window->PlaybackStopped();
  EXPECT_EQ(clips(), 3);
}

TEST_F(StoryDlg, BackgroundRenderSwitch)
{
  // Two timelines with a filtered clip at 0.5 s: a frame there is kept.
  for (int i = 0; i < 2; ++i) window->addTimeline(groups::GroupFixture(body::kGroups).project());
  std::vector<KVStoryboard*> t = tabs();
  // A frame file of each timeline in the temporary folder.
  std::vector<std::string> files;
  for (KVStoryboard* s : t) {
    s->backgroundRender->setFrameSize(8, 6, 1.0);
    KLPicture* pic = KLPicCreate(8, 6, 32);
    // The frame is stored by time but its file is looked up by frame number: at 25 fps, 0.5 s is
    // 12.5 frames, which falls in frame 12.
    ASSERT_EQ(s->backgroundRender->store(pic, 0.5, false), 1);
    KLPicDestroy(pic);
    files.push_back(s->backgroundRender->framePath(12));
    ASSERT_TRUE(QFile::exists(QString::fromStdString(files.back()))) << files.back();
  }
  // A plain click switches the current timeline's render only.
  QTest::mouseClick(window->brenderButton, Qt::LeftButton);
  // The timeline added last, t[1], is the current one. Switching its render off also deletes its
  // stored frames, while those of t[0] stay on disk.
  EXPECT_FALSE(t[1]->backgroundRenderOn());
  EXPECT_TRUE(t[0]->backgroundRenderOn());
  EXPECT_FALSE(QFile::exists(QString::fromStdString(files[1])));
  EXPECT_TRUE(QFile::exists(QString::fromStdString(files[0])));
  // With Shift every timeline takes the button's state, whatever it had.
  QTest::mouseClick(window->brenderButton, Qt::LeftButton, Qt::ShiftModifier);
  // The button was up for t[1], so the click puts it down and both timelines are on, although t[0]
  // was on already. The next Shift click turns both off.
  EXPECT_TRUE(t[0]->backgroundRenderOn());
  EXPECT_TRUE(t[1]->backgroundRenderOn());
  QTest::mouseClick(window->brenderButton, Qt::LeftButton, Qt::ShiftModifier);
  EXPECT_FALSE(t[0]->backgroundRenderOn());
  EXPECT_FALSE(QFile::exists(QString::fromStdString(files[0])));

  // The switch goes into the view chunk and comes back with it; a chunk
  // read back and written again gives the same bytes.
  FILE* f = std::tmpfile();
  ASSERT_EQ(window->writeProject(f), 1);
  // The temporary file holds nothing but this chunk, so the position after writing is the chunk's
  // length.
  const long size = ftell(f);
  // Turns the render on again after the write, so the off state found after reading must have come
  // from the chunk.
  QTest::mouseClick(window->brenderButton, Qt::LeftButton, Qt::ShiftModifier);
  EXPECT_TRUE(t[0]->backgroundRenderOn());
  rewind(f);
  ASSERT_EQ(window->readProject(f), 1);
  EXPECT_FALSE(t[0]->backgroundRenderOn());
  EXPECT_FALSE(window->brenderButton->isChecked());
  FILE* g = std::tmpfile();
  ASSERT_EQ(window->writeProject(g), 1);
  // The lengths have to agree first, as both buffers below are sized from the first chunk.
  ASSERT_EQ(ftell(g), size);
  std::vector<char> a(static_cast<size_t>(size)), b(static_cast<size_t>(size));
  rewind(f);
  rewind(g);
  ASSERT_EQ(fread(a.data(), 1, a.size(), f), a.size());
  ASSERT_EQ(fread(b.data(), 1, b.size(), g), b.size());
  EXPECT_EQ(a, b);
  fclose(f);
  fclose(g);
}

TEST_F(StoryDlg, ViewChunkCarriesTheTimelineSettings)
{
  KLProject* p = timeline("Settings");
  clipOn(p, 0.0, 10.0);
  window->addTimeline(p);
  KVStoryboard* tl = window->current;
  tl->setPlaySegment(1.0, 3.0);
  tl->geometry.setVisibleRange(2.0, 6.0);
  tl->setTimebase(30, 30);
  tl->setCurrentTime(4.5);
  tl->settings->Width = 352;
  tl->settings->Height = 288;
  tl->settings->Timebase = 30;
  FILE* f = std::tmpfile();
  ASSERT_EQ(window->writeProject(f), 1);
  // Width, rate and cursor are moved away from what was written. A read that restored nothing
  // would then fail the checks below.
  tl->settings->Width = 720;
  tl->setTimebase(25, 25);
  tl->setCurrentTime(0.0);
  rewind(f);
  ASSERT_EQ(window->readProject(f), 1);
  fclose(f);
  EXPECT_EQ(window->current, tl); // the tab is reused
  EXPECT_EQ(tl->settings->Width, 352u);
  // The settings read back are applied to the project as well, so the two agree on size and rate.
  EXPECT_EQ(tl->project()->width, 352u);
  EXPECT_DOUBLE_EQ(tl->frameRate(), 30.0);
  EXPECT_DOUBLE_EQ(tl->project()->frameRate, 30.0);
  double a, b;
  ASSERT_TRUE(window->timeSegment(tl, &a, &b));
  EXPECT_DOUBLE_EQ(a, 1.0);
  EXPECT_DOUBLE_EQ(b, 3.0);
  EXPECT_NEAR(tl->currentTime(), 4.5, 1e-6);
}

TEST_F(StoryDlg, ProjectFilesLoadIntoReusedTabs)
{
  ASSERT_EQ(window->historyObject.Init(), 1);
  KLProject* a = timeline("A");
  KLProject* b = timeline("B");
  {
    ASSERT_NE(clipOn(b, 0.0, 2.0), nullptr);
    KLLocker lock;
    KLClip* super = e2e::place(KLSuperclipClass(), KVGroupLaneA(b->tracks), 5.0, 7.0);
    ASSERT_NE(super, nullptr);
    // The superclip in B points to A by link and does not own it: A has a tab of its own and is
    // flagged as shared. Both have to be in the file for the link to be found again.
    super->linked = 1;
    super->nested = a;
    a->flags |= KL_PROJECT_SHARED;
  }
  window->addTimeline(a);
  window->addTimeline(b);
  // The window's last export settings travel in the project file too. They are freed and set to
  // null before the load, so the 640 found afterwards was read from the file.
  window->exportPreset = KLOutputPresetNew("export");
  window->exportPreset->Width = 640;
  const std::string path = dir() + "/two.trpf";
  ASSERT_TRUE(window->saveProject(QString::fromStdString(path)));
  EXPECT_EQ(statusLines().back(), "Project saved.");
  EXPECT_EQ(window->projectPath().toStdString(), path);

  // Three tabs now; the file's two fill the first two, the third goes.
  window->addTimeline(timeline("C"));
  const std::vector<KVStoryboard*> before = tabs();
  ASSERT_EQ(before.size(), 3u);
  KLOutputPresetFree(window->exportPreset);
  window->exportPreset = nullptr;
  ASSERT_TRUE(window->loadProject(QString::fromStdString(path)));
  EXPECT_EQ(statusLines().back(), "Project loaded.");
  const std::vector<KVStoryboard*> after = tabs();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
  EXPECT_EQ(window->tabs->count(), 2);
  EXPECT_EQ(window->tabs->tabText(1), "B");
  ASSERT_NE(window->exportPreset, nullptr);
  EXPECT_EQ(window->exportPreset->Width, 640u);
  // The link found its timeline among those read.
  KLProject* ra = after[0]->project();
  bool linked = false;
  for (KLTrack* t = after[1]->project()->tracks; t; t = t->next)
    for (KLClip* c = t->clips; c; c = c->next) linked |= c->linked && c->nested == ra;
  EXPECT_TRUE(linked);
  EXPECT_TRUE(ra->flags & KL_PROJECT_SHARED);
  // The load is an undo step after the saved one.
  EXPECT_FALSE(window->isProjectSaved());
  ASSERT_TRUE(window->saveProject(QString::fromStdString(path)));
  EXPECT_TRUE(window->isProjectSaved());

  // A damaged file fails and leaves the timelines as they were.
  std::vector<uint8_t> bytes = bytesOf(path);
  const std::vector<KLProject*> shown{after[0]->project(), after[1]->project()};
  const std::string damaged = dir() + "/damaged.trpf";
  {
    // After 40 good bytes comes a chunk with id 0xBF00 and a size of 2. Sizes include the 6-byte
    // header, so no chunk can be that short, and the load must give up there.
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + 40);
    cut.insert(cut.end(), {0x00, 0xBF, 0x02, 0x00, 0x00, 0x00, 0x01, 0x02});
    std::ofstream(damaged, std::ios::binary).write(reinterpret_cast<const char*>(cut.data()), long(cut.size()));
  }
  EXPECT_FALSE(window->loadProject(QString::fromStdString(damaged)));
  EXPECT_EQ(tabs().size(), 2u);
  EXPECT_EQ(tabs()[0]->project(), shown[0]);
  EXPECT_EQ(tabs()[1]->project(), shown[1]);
  bool sawError = false;
  // rfind with position 0 looks for the prefix only, as the reason after the colon is of no
  // interest here.
  for (const std::string& s : statusLines()) sawError |= s.rfind("Error loading project: ", 0) == 0;
  EXPECT_TRUE(sawError);
  EXPECT_EQ(statusLines().back(), "Project load error.");
  // The project shown is still the one saved under its path.
  EXPECT_EQ(window->projectPath().toStdString(), path);

  // A file that ends inside a chunk header loads.
  const std::string tail = dir() + "/tail.trpf";
  // Three bytes are less than the 6-byte header of a chunk, so they are taken as the end of the
  // file and not as damage.
  bytes.insert(bytes.end(), {0x41, 0xCF, 0x10});
  std::ofstream(tail, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
  EXPECT_TRUE(window->loadProject(QString::fromStdString(tail)));
  EXPECT_EQ(tabs().size(), 2u);
}

TEST_F(StoryDlg, DamagedFilesAreRefusedInABoxAndChangeNothing)
{
  ASSERT_EQ(window->historyObject.Init(), 1);
  window->addTimeline(timeline("A"));
  window->addTimeline(timeline("B"));
  const std::string path = dir() + "/good.trpf";
  ASSERT_TRUE(window->saveProject(QString::fromStdString(path)));
  const std::vector<uint8_t> good = bytesOf(path);
  ASSERT_GT(good.size(), 64u);
  const std::vector<KVStoryboard*> before = tabs();
  const std::vector<KLProject*> projects{before[0]->project(), before[1]->project()};
  // The step number is noted because a refused load must not leave an undo step behind.
  const int32_t step = window->historyObject.stepNumber();

  // Flips the top bit of one byte in a copy of the good file. In a chunk the id takes bytes 0 and
  // 1 and the size bytes 2 to 5, low byte first, so flipping byte 5 changes the first chunk's size
  // by 2^31, far beyond the end of the file.
  auto flipped = [&](size_t at) {
    std::vector<uint8_t> b = good;
    b[at] ^= 0x80;
    return b;
  };
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"a few bytes", {good.begin(), good.begin() + 3}},
      {"truncated", {good.begin(), good.end() - 10}},
      {"flipped size byte", flipped(5)},
  };
  for (const auto& c : cases) {
    const std::string file = dir() + "/damaged.trpf";
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(c.bytes.data()), long(c.bytes.size()));
    // Both logs are cleared for each case, so a message from the case before cannot satisfy the
    // checks.
    asker.texts.clear();
    statusLines().clear();
    EXPECT_FALSE(window->loadProject(QString::fromStdString(file))) << c.what;
    // Told in a box the user closes, not only on the status line.
    ASSERT_EQ(asker.texts.size(), 1) << c.what;
    EXPECT_EQ(asker.texts[0], QString::fromStdString("Error loading project '" + file + "':\nIllegal format"))
        << c.what;
    EXPECT_NE(std::find(statusLines().begin(), statusLines().end(), "Error loading project: Illegal format"),
              statusLines().end())
        << c.what;
    // The window is as it was: its timelines, path, saved state and history.
    EXPECT_EQ(tabs(), before) << c.what;
    ASSERT_EQ(tabs().size(), 2u) << c.what;
    EXPECT_EQ(tabs()[0]->project(), projects[0]) << c.what;
    EXPECT_EQ(tabs()[1]->project(), projects[1]) << c.what;
    EXPECT_EQ(window->projectPath().toStdString(), path) << c.what;
    EXPECT_TRUE(window->isProjectSaved()) << c.what;
    EXPECT_EQ(window->historyObject.stepNumber(), step) << c.what;
  }
}

// A chunk of the project file: id, size with the header, then the body.
static std::vector<uint8_t> chunk(uint16_t id, std::vector<uint8_t> body)
{
  // The size counts the 6 header bytes and, like the id, is written low byte first. Id 0xCF39 with
  // a 32-byte body has size 38 and starts 39 CF 26 00 00 00.
  const uint32_t size = uint32_t(body.size() + 6);
  std::vector<uint8_t> out{uint8_t(id), uint8_t(id >> 8), uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16),
                           uint8_t(size >> 24)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST_F(StoryDlg, AProjectThatLoadedWithErrorsIsNeverSaved)
{
  ASSERT_EQ(window->historyObject.Init(), 1);
  window->addTimeline(timeline("Before"));
  // Marked as saved before the load, so the unsaved state seen afterwards is the load's doing.
  window->markSaved();
  // A project chunk whose clip has its times before its class: shown, with
  // an error.
  std::vector<uint8_t> body = chunk(0xCF23, {'B', 'a', 'd', 0});
  // The chunks are nested from the inside out, each adding its 6-byte header: 38 bytes for the
  // times, then 44 for the clip, 50 and 56 for the ones around it.
  const std::vector<uint8_t> tracks = chunk(0xBF01, chunk(0xBF02, chunk(0xCF06, chunk(0xCF39, std::vector<uint8_t>(32)))));
  body.insert(body.end(), tracks.begin(), tracks.end());
  const std::vector<uint8_t> file = chunk(0xBF00, body);
  const std::string path = dir() + "/errors.trpf";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), long(file.size()));

  // The load reports failure, yet unlike a damaged file this one replaces the timelines: "Bad" is
  // shown instead of "Before".
  EXPECT_FALSE(window->loadProject(QString::fromStdString(path)));
  EXPECT_EQ(window->timelineNames(), QStringList{"Bad"});
  EXPECT_FALSE(window->isProjectSaved());
  // Later edits, and undoing them, never make it count as saved: leaving it
  // asks first.
  window->historyAdd("Edit");
  EXPECT_FALSE(window->isProjectSaved());
  // Undo returns to the step the load left. Were that step noted as the saved one, the project
  // would count as saved here.
  window->historyGo(-1);
  EXPECT_FALSE(window->isProjectSaved());
  asker.texts.clear();
  // Answer 2 is Cancel, so ensureProjectIsSaved() returns false and the caller must not go on.
  asker.answers = {2};
  EXPECT_FALSE(window->ensureProjectIsSaved());
  ASSERT_EQ(asker.texts.size(), 1);
  EXPECT_EQ(asker.texts[0], "Current Project has not been saved.");
}

TEST_F(StoryDlg, SavingThatFailsKeepsTheOldFile)
{
  window->addTimeline(timeline("A"));
  // A folder nobody may create files in.
  EXPECT_FALSE(window->saveProject(QStringLiteral("/proc/self/p.trpf")));
  EXPECT_EQ(statusLines().back(), "Project saving failed.");

  const std::string path = dir() + "/p.trpf";
  ASSERT_TRUE(window->saveProject(QString::fromStdString(path)));
  const std::vector<uint8_t> old = bytesOf(path);
  window->addTimeline(timeline("B"));
  // Writes past a few bytes fail (as on a full disk), even for the superuser.
  bool ok;
  {
    // The limit lasts only for this block, and the result is carried out in ok, so the checks
    // afterwards read and report without it.
    FileSizeLimit limit(64);
    ASSERT_TRUE(limit.ok());
    ok = window->saveProject(QString::fromStdString(path));
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(statusLines().back(), "Project saving failed.");
  // The old content must be there byte for byte: a save may not touch the existing file until the
  // new one has been written in full.
  EXPECT_EQ(bytesOf(path), old);
  EXPECT_EQ(window->projectPath().toStdString(), path);
}

TEST_F(StoryDlg, LongPaths)
{
  window->addTimeline(timeline("A"));
  // Over 256 bytes loads and saves; over what the path field holds is refused.
  std::string deep = dir();
  while (deep.size() < 300) deep += "/folder_of_a_long_name";
  // The length is built from many short folders because a single name may hold no more than 255
  // bytes on common file systems. Each addition is 22 bytes, so the folder ends up 300 to 321
  // bytes long and the file path 7 more, between the two bounds asserted below.
  QDir().mkpath(QString::fromStdString(deep));
  const std::string longPath = deep + "/p.trpf";
  ASSERT_GT(longPath.size(), 256u);
  ASSERT_LT(longPath.size(), 384u);
  ASSERT_TRUE(window->saveProject(QString::fromStdString(longPath)));
  ASSERT_TRUE(window->loadProject(QString::fromStdString(longPath)));
  EXPECT_EQ(window->projectPath().toStdString(), longPath);

  std::string tooDeep = deep;
  while (tooDeep.size() < 400) tooDeep += "/more_of_it";
  QDir().mkpath(QString::fromStdString(tooDeep));
  const std::string tooLong = tooDeep + "/p.trpf";
  KLProject* shown = window->current->project();
  // The folder exists, so the length of the path is the only reason to refuse. No file may appear,
  // not even under a shortened name.
  EXPECT_FALSE(window->saveProject(QString::fromStdString(tooLong)));
  EXPECT_FALSE(QFile::exists(QString::fromStdString(tooLong)));
  EXPECT_EQ(statusLines().back(), "Project saving failed.");
  // The copy puts a good project under the long path, so the load is refused for the length and
  // not for a missing or damaged file.
  QFile::copy(QString::fromStdString(longPath), QString::fromStdString(tooLong));
  EXPECT_FALSE(window->loadProject(QString::fromStdString(tooLong)));
  EXPECT_EQ(window->current->project(), shown);
  EXPECT_EQ(window->projectPath().toStdString(), longPath);
}

TEST_F(StoryDlg, EnsureSavedAsksWithThreeAnswers)
{
  window->addTimeline(timeline("A"));
  ASSERT_EQ(window->historyObject.Init(), 1);
  window->markSaved();
  EXPECT_TRUE(window->ensureProjectIsSaved());
  EXPECT_TRUE(asker.texts.isEmpty());
  window->historyAdd("Edit");
  // The first three rows leave the project unsaved, so the next one is asked the same question
  // again. Closing without saving returns true but does not mark the project as saved. The row
  // that saves has to be last.
  struct Case {
    int answer;
    QString saveName;
    bool result;
    bool saved;
  } cases[] = {
      {2, {}, false, false},                                      // Cancel
      {1, {}, true, false},                                       // Close without saving
      {0, {}, false, false},                                      // Save, no name given
      {0, QString::fromStdString(dir() + "/asked.trpf"), true, true}, // Save under the name asked for
  };
  for (const Case& c : cases) {
    asker.answers = {c.answer};
    g_saveName = c.saveName;
    EXPECT_EQ(window->ensureProjectIsSaved(), c.result) << c.answer;
    EXPECT_EQ(window->isProjectSaved(), c.saved) << c.answer;
  }
  // With no name on offer, the save further down can succeed only by using the path the project
  // already has. The question also changes to the one about modifications, since the project has
  // now been saved once.
  g_saveName.clear();
  EXPECT_EQ(asker.texts.first(), "Current Project has not been saved.");
  window->historyAdd("Edit again");
  asker.answers = {0};
  EXPECT_TRUE(window->ensureProjectIsSaved());
  EXPECT_EQ(asker.texts.last(), "Current Project has been modified since last saving.");
  EXPECT_TRUE(window->isProjectSaved());
}

TEST_F(StoryDlg, UndoRedoAndRecoveryThroughTheHistory)
{
  window->addTimeline(timeline("Timeline 1"));
  ASSERT_EQ(window->historyObject.Init(), 1);
  // File > New timeline, as the main window records it.
  window->addTimeline(timeline("Timeline 2"));
  window->historyAdd("Add timeline \"Timeline 2\"");
  KVStoryboard* firstTab = window->first;
  EXPECT_EQ(window->timelineCount(), 2);
  // Ctrl+Z goes back one step and Shift+Z forward; Z alone zooms, as in the key table.
  EXPECT_TRUE(sendKey(Qt::Key_Z, Qt::ControlModifier)); // back
  EXPECT_EQ(window->timelineCount(), 1);
  // Going back keeps the first tab and puts the older project into it, so the pointer stays valid.
  EXPECT_EQ(window->first, firstTab);
  EXPECT_TRUE(sendKey(Qt::Key_Z, Qt::ShiftModifier)); // forward
  ASSERT_EQ(window->timelineCount(), 2);
  EXPECT_EQ(window->timelineNames(), QStringList({"Timeline 1", "Timeline 2"}));

  // A snapshot left behind is restored into the window.
  const std::string snapshot = window->historyObject.stepPath(window->historyObject.stepNumber());
  // The removal is not recorded in the history, so the snapshot of the current step still holds
  // both timelines. Its path has to be taken before this change, and the restore must bring the
  // removed timeline back.
  window->removeTimeline(window->first);
  EXPECT_EQ(window->timelineCount(), 1);
  FILE* f = std::fopen(snapshot.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(KVRestoreProject(f, snapshot.c_str()), 1);
  std::fclose(f);
  EXPECT_EQ(window->timelineNames(), QStringList({"Timeline 1", "Timeline 2"}));
}

TEST_F(StoryDlg, WindowWithClipsLooksRight)
{
  groups::GroupFixture& fx = build();
  projects.clear(); // the window owns it now
  KLProject* p = fx.project();
  std::snprintf(p->name, sizeof p->name, "Timeline 1");
  window->addTimeline(p);
  window->show();
  window->current->setCurrentTime(3.52);
  // Lets the pending layout and paint events run, so the picture shows the finished window and the
  // new cursor place.
  QApplication::processEvents();
  const QImage shot = window->grab().toImage();
  ASSERT_TRUE(shot.save(body::shotPath("timeline_window")));
  EXPECT_EQ(window->tabs->tabText(0), "Timeline 1");
  EXPECT_DOUBLE_EQ(window->current->ruler->currentTime, 3.52);
}

TEST_F(StoryDlg, ATimelineWithoutProjectStartsWithTwoSecondsOfClouds)
{
  KVStoryboard* tl = window->addTimeline(nullptr, true);
  KLProject* p = tl->project();
  ASSERT_NE(p, nullptr);
  KLLocker lock;
  KLTrack* head = KVStoryTrackGroupHead(p->tracks);
  // The new timeline needs a mixing group at its head with the generator clip alone on lane A,
  // running from 0 to 2 s.
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->kind, KL_TRACK_MIXING);
  const KLClip* c = KVGroupLaneA(head)->clips;
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->cls->Name, KLEffectFindByName("Clouds Generator")->Name);
  EXPECT_DOUBLE_EQ(c->start, 0.0);
  EXPECT_DOUBLE_EQ(c->end, 2.0);
  EXPECT_EQ(c->next, nullptr);
}

TEST_F(StoryDlg, AProjectWithErrorsIsShownWithAWarning)
{
  window->addTimeline(timeline("Before"));
  // A clip whose times come before its class.
  std::vector<uint8_t> name = chunk(0xEF04, {'B', 'a', 'd', 0});
  std::vector<uint8_t> body = chunk(0xCF23, name);
  // The same clip as in the test of saving after errors, its times ahead of its class, but read
  // here by readProject() directly. The name is wrapped in a chunk of its own this time, where the
  // other test has the bare bytes.
  const std::vector<uint8_t> tracks = chunk(0xBF01, chunk(0xBF02, chunk(0xCF06, chunk(0xCF39, std::vector<uint8_t>(32)))));
  body.insert(body.end(), tracks.begin(), tracks.end());
  const std::vector<uint8_t> file = chunk(0xBF00, body);
  int r = -1;
  WithChunkFile(file, [&](FILE* f) { r = window->readProject(f); });
  // 0 tells the caller about the errors although the timeline was put into the window; the text
  // about them stays with the project.
  EXPECT_EQ(r, 0);
  ASSERT_EQ(window->timelineCount(), 1);
  EXPECT_NE(window->currentProject()->errorText[0], 0);
  ASSERT_FALSE(asker.texts.isEmpty());
  EXPECT_TRUE(asker.texts.last().startsWith("Project is incorrect\n")) << asker.texts.last().toStdString();
}

TEST_F(StoryDlg, TheEffectsWindowMovesTheCursor)
{
  KVParamDlg* effects = KVParamDlg::create(nullptr);
  ASSERT_NE(effects, nullptr);
  KVStoryboard* tl = window->addTimeline(timeline("Effects"), true);
  // The signal is emitted by hand in place of a user moving the cursor there. The timeline was
  // added after the Effects window was created, and it must still follow.
  emit effects->currentTimeChanged(1.2);
  EXPECT_NEAR(tl->currentTime(), 1.2, 1e-9);
  delete effects;
  tl->setCurrentTime(2.0); // no Effects window any more: nothing to tell
  EXPECT_NEAR(tl->currentTime(), 2.0, 1e-9);
}

TEST_F(StoryDlg, NewTimelinesTakeTheDefaultSettings)
{
  KLCfgNode** tree = KLCfgNew();
  // The preferences' own tree is remembered and put back once the timeline exists, so these
  // defaults do not reach other tests.
  KLCfgNode** before = KLPrefsSettings();
  KLPrefsSetSettings(tree);
  KLOutputPreset* defaults = KLOutputPresetNew("defaults");
  defaults->Width = 352;
  defaults->Height = 240;
  defaults->Timebase = 29.97;
  defaults->Channels = 6;
  // The struct holds pointers into the preset, so writing the format takes the values straight
  // from it, and the preset has to live until then.
  const KLPresetFormatFields fields{&defaults->Width,  &defaults->Height, &defaults->Aspect, &defaults->imageAspect,
                                    &defaults->Timebase, &defaults->Digits, &defaults->Step,   &defaults->Bits,
                                    &defaults->Channels, &defaults->Rate};
  ASSERT_NE(KLOutputPresetWriteFormat(fields, "DefaultTimelineParams"), 0);
  KVStoryboard* tl = window->addTimeline(timeline("Defaults"), true);
  KLPrefsSetSettings(before);
  // The tree is emptied and the preset freed before the checks, so the timeline has to have taken
  // its own copy of the values.
  KLCfgClear(tree);
  KLOutputPresetFree(defaults);
  EXPECT_EQ(tl->settings->Width, 352u);
  EXPECT_EQ(tl->settings->Height, 240u);
  EXPECT_DOUBLE_EQ(tl->settings->Timebase, 29.97);
  EXPECT_EQ(window->frameRate(tl), 29.97);
  EXPECT_EQ(window->volumeMeter->bars(), 6); // the meter shows the timeline's channels
}
