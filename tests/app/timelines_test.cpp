// The engine's plain functions with a timeline window present: lookups over
// its timelines, the project writer and reader that the editing history and
// crash recovery use, track groups and the call-context answers.
#include "klasker.h"
#include "klfacade.h"
#include "klmainwindow.h"
#include "klstartup.h"
#include "timelinesfake.h"

#include "core/klhistory.h"
#include "core/kllog.h"
#include "core/kllog_gui.h"
#include "core/klshell.h"
#include "core/klproject.h"
#include "render/klrender.h"

#include "../support/testhome.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QWidget>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

class WithTimelines : public ::testing::Test {
protected:
  void SetUp() override
  {
    KLProgramSetup(); // core, logger and the shell's services
    KLHistory::initMessages();
    fresh();
  }
  void TearDown() override
  {
    KLStartup().timelineHost = nullptr;
    g_window = nullptr;
  }
  // A new timeline window in place of the old one (which is gone, as after
  // a crash: its history's files stay).
  Timelines& fresh()
  {
    window = std::make_unique<Timelines>();
    g_window = window.get();
    KLStartup().timelineHost = []() -> KLTimelineHost* { return g_window; };
    return *window;
  }
  std::unique_ptr<Timelines> window;
};

TEST_F(WithTimelines, LookupsWalkTheTimelinesAndSkipThoseWithoutProject)
{
  Timelines& w = *window;
  KLProject* a = w.add("A");
  w.projects.push_back(nullptr); // a timeline showing no project
  KLProject* b = w.add("B");
  KLProject* stranger = KLProjectNew();

  EXPECT_EQ(KVNextStoryboard(nullptr), Timelines::handle(0));
  EXPECT_EQ(KVNextStoryboard(Timelines::handle(1)), Timelines::handle(2));
  EXPECT_EQ(KVNextStoryboard(Timelines::handle(2)), nullptr);

  struct Case {
    KLProject* from;
    KLProject* next;
  };
  for (const Case& c : {Case{nullptr, a}, Case{a, b}, Case{b, nullptr}, Case{stranger, nullptr}})
    EXPECT_EQ(KVNextTimelineProject(c.from), c.next) << (c.from ? c.from->name : "null");

  EXPECT_EQ(KVStoryboardOfProject(b), Timelines::handle(2));
  EXPECT_EQ(KVStoryboardOfProject(stranger), nullptr);
  EXPECT_EQ(KVIsTimelineProject(a), 1);
  EXPECT_EQ(KVIsTimelineProject(stranger), 0);
  EXPECT_EQ(KVCurrentProject(), b);
  EXPECT_EQ(KVCurrentTimeStyle(), KLTimeFrames);
  EXPECT_EQ(KVCurrentFrameRate(), 30.0);
  EXPECT_EQ(KVTimelineHistory(), &w.historyObject);

  // Only the current timeline is refreshed, and only for its own project.
  KVRefreshProjectTimeline(a);
  KVProjectChanged(stranger);
  KVProjectChanged(b);
  EXPECT_EQ(w.refreshed, std::vector<int>{2});

  KLProjectFree(stranger);
}

TEST_F(WithTimelines, NewTimelineIsAddedAndMadeCurrent)
{
  KLProject* p = KVNewTimeline();
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->name, "Timeline 1");
  EXPECT_EQ(KVCurrentProject(), p);

  // Without the window the project is made but shown nowhere.
  KLStartup().timelineHost = nullptr;
  KLProject* alone = KVNewTimeline();
  ASSERT_NE(alone, nullptr);
  EXPECT_EQ(window->projects.size(), 1u);
  KLProjectFree(alone);
}

TEST_F(WithTimelines, ScriptsReachTheShellThroughTheCoresTable)
{
  // What the host API asks of the shell goes to the shell's own functions.
  KLProject* p = KLShell().newTimeline();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(KVCurrentProject(), p);
  EXPECT_EQ(KLShell().isTimelineProject(p), 1);
  EXPECT_EQ(KLShell().settings(), KLSettings());

  auto* widget = new QWidget;
  EXPECT_EQ(KLShell().widgetAlive(widget), 1);
  delete widget;
  EXPECT_EQ(KLShell().widgetAlive(widget), 0);

  static const char* const xpm[] = {"2 1 2 1", "a c #FF0000", "b c #0000FF", "ab"};
  KLPicture* icon = KLShell().pictureFromXpm(xpm);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->Width, 2);
  EXPECT_EQ(icon->Pixels32[2], 0xFF); // red of the first pixel
  // A text named again gives the picture made for it before.
  EXPECT_EQ(KLShell().pictureFromXpm(xpm), icon);
}

TEST_F(WithTimelines, ProjectWriterAndReaderCarryEveryTimeline)
{
  Timelines& w = *window;
  w.add("First");
  w.add("Second");
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(KVWriteProject(w.window(), f), 1);
  const long size = std::ftell(f);
  EXPECT_EQ(KVWriteProject(nullptr, f), 0);
  EXPECT_EQ(std::ftell(f), size);

  Timelines& other = fresh();
  other.add("Old");
  std::rewind(f);
  EXPECT_EQ(KVReadProject(other.window(), f), 1);
  EXPECT_EQ(other.names(), (std::vector<std::string>{"First", "Second"}));
  std::fclose(f);

  // A damaged file changes nothing.
  FILE* bad = std::tmpfile();
  const unsigned char junk[] = {0x00, 0xBF, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x02};
  std::fwrite(junk, 1, sizeof junk, bad);
  std::rewind(bad);
  KLProject* before = other.projects[0];
  EXPECT_EQ(KVReadProject(other.window(), bad), 0);
  EXPECT_EQ(other.names(), (std::vector<std::string>{"First", "Second"}));
  EXPECT_EQ(other.projects[0], before);
  std::fclose(bad);
}

TEST_F(WithTimelines, UndoRedoAndCrashRecoveryGoThroughTheTimelineWindow)
{
  Timelines& w = *window;
  KLProject* p = w.add("Timeline 1");
  ASSERT_EQ(w.historyObject.Init(), 1);
  std::snprintf(p->name, sizeof p->name, "Renamed");
  ASSERT_EQ(w.historyObject.record(u"Rename"), 1);

  ASSERT_EQ(w.historyObject.go(-1), 1);
  EXPECT_EQ(w.names(), std::vector<std::string>{"Timeline 1"});
  ASSERT_EQ(w.historyObject.go(1), 1);
  EXPECT_EQ(w.names(), std::vector<std::string>{"Renamed"});
  const int32_t step = w.historyObject.stepNumber();

  // The program goes away without cleaning up: the step files stay.
  w.crashed = true;
  Timelines& next = fresh();
  ASSERT_EQ(KLRecoverableList().size(), 1u);
  ASSERT_EQ(KLRecoverProjects(), 1);
  EXPECT_EQ(next.names(), std::vector<std::string>{"Renamed"});
  // The recovered history goes on from the restored step.
  EXPECT_EQ(next.historyObject.stepNumber(), step);
}

TEST_F(WithTimelines, EditMenuUndoesAndRedoesThroughTheWindowsHistory)
{
  Timelines& t = *window;
  KLProject* p = t.add("Timeline 1");
  t.historyInit();
  std::snprintf(p->name, sizeof p->name, "Renamed");
  t.historyAdd("Rename");
  KLStartup().createTimeline = [](QWidget*) { return g_window->widget(); };
  auto* w = new ApplicationWindow;

  struct State {
    const char* name;
    bool undo, redo;
    const char *undoText, *redoText;
  };
  auto check = [&](const State& s) {
    w->editMenuAboutToShow();
    EXPECT_EQ(t.names(), std::vector<std::string>{s.name});
    EXPECT_EQ(w->actUndo->isEnabled(), s.undo) << s.name;
    EXPECT_EQ(w->actRedo->isEnabled(), s.redo) << s.name;
    EXPECT_EQ(w->actUndo->text(), QString::fromUtf8(s.undoText));
    EXPECT_EQ(w->actRedo->text(), QString::fromUtf8(s.redoText));
  };
  check({"Renamed", true, false, "&Undo Rename", "&Redo "});
  w->undo();
  check({"Timeline 1", false, true, "&Undo New project", "&Redo Rename"});
  w->redo();
  check({"Renamed", true, false, "&Undo Rename", "&Redo "});

  delete w;
  if (KLLog && KLLog->splash) {
    delete KLLog->splash;
    KLLog->splash = nullptr;
  }
  KLStartup().createTimeline = nullptr;
}

int projectCount()
{
  int n = 0;
  for (KLProject* p = KLProjectFirst(); p; p = p->next) ++n;
  return n;
}

TEST_F(WithTimelines, ImportShowsTheProjectAndReportsOnTheStatusLine)
{
  Timelines& t = *window;
  t.add("Timeline 1");
  t.historyInit();
  KLStartup().createTimeline = [](QWidget*) { return g_window->widget(); };
  const KLFileDialogs dialogs = {[](QWidget*, const QString&) { return QStringLiteral("/old/a.tvpf"); }, nullptr};
  KLFileDialogsSet(&dialogs);
  static bool give;
  KLCommands().importOldProject = [](const char*) -> KLProject* {
    if (!give) return nullptr;
    KLProject* p = KLProjectNew();
    std::snprintf(p->name, sizeof p->name, "Imported");
    KLProjectSetError(p, "Unknown effect 'Ripple'");
    return p;
  };
  auto* w = new ApplicationWindow;
  auto lines = [w] {
    return QStringList{w->findChild<QLabel*>("promptup")->text(), w->findChild<QLabel*>("promptdown")->text()};
  };

  give = true;
  w->Import();
  EXPECT_EQ(t.names(), (std::vector<std::string>{"Timeline 1", "Imported"}));
  EXPECT_EQ(t.historyTitle(0), "Import /old/a.tvpf");
  EXPECT_EQ(lines(), (QStringList{"Importing file: '/old/a.tvpf'...", "File importing error: Unknown effect 'Ripple'"}));

  give = false;
  w->Import();
  EXPECT_EQ(lines().last(), "Importing failed");
  EXPECT_EQ(t.projects.size(), 2u);

  // Without a timeline window nothing shows the project, and it goes.
  give = true;
  const int before = projectCount();
  KLStartup().timelineHost = nullptr;
  w->Import();
  EXPECT_EQ(projectCount(), before);

  delete w;
  if (KLLog && KLLog->splash) {
    delete KLLog->splash;
    KLLog->splash = nullptr;
  }
  KLCommands().importOldProject = nullptr;
  KLStartup().createTimeline = nullptr;
  KLFileDialogsSet(nullptr);
}

// A preview window as the facade knows it: by its slots.
class FakePreview : public QWidget {
  Q_OBJECT
public:
  QStringList calls;
public slots:
  void lookUpdate() { calls << "lookUpdate"; }
  void Correction(double a, double b) { calls << QStringLiteral("Correction %1 %2").arg(a).arg(b); }
  void CorrectionAudio(double a, double b) { calls << QStringLiteral("CorrectionAudio %1 %2").arg(a).arg(b); }
};

TEST_F(WithTimelines, RefreshesReachThePreviewBySlot)
{
  Timelines& t = *window;
  KLProject* shown = t.add("Shown");
  KLProject* other = KLProjectNew();
  KLStartup().createTimeline = [](QWidget*) { return g_window->widget(); };
  auto* w = new ApplicationWindow;
  FakePreview preview;
  QWidget effects; // a window without the slot is passed over
  w->preview = &preview;
  w->effects = &effects;

  KLRefreshAllWindows();
  KVPreviewCorrection(other, 1.0, 2.0); // not the current timeline's project
  KVPreviewCorrection(shown, 1.5, 4.0);
  EXPECT_EQ(preview.calls, (QStringList{"lookUpdate", "Correction 1.5 4", "CorrectionAudio 1.5 4"}));

  delete w;
  if (KLLog && KLLog->splash) {
    delete KLLog->splash;
    KLLog->splash = nullptr;
  }
  KLStartup().createTimeline = nullptr;
  KLProjectFree(other);
}

TEST_F(WithTimelines, RestoreWithoutTheWindowReadsNothing)
{
  KLStartup().timelineHost = nullptr;
  FILE* f = std::tmpfile();
  EXPECT_EQ(KVRestoreProject(f, "/tmp/aaa00001.sav"), 0);
  EXPECT_EQ(KVTimelineHistory(), nullptr);
  std::fclose(f);
}

TEST(TrackGroupHead, FindsTheHeadAboveAtMostOneLane)
{
  KLProgramSetup();
  // Bottom to top (each new track goes on top): lane, head, three lanes, a
  // filter, head, and a lane with no head above it.
  KLProject* p = KLProjectNew();
  const uint8_t kinds[] = {KL_TRACK_ORDINARY, KL_TRACK_MIXING, KL_TRACK_ORDINARY, KL_TRACK_ORDINARY,
                           KL_TRACK_ORDINARY, KL_TRACK_FILTER,  KL_TRACK_MIXING,   KL_TRACK_ORDINARY};
  std::vector<KLTrack*> t; // bottom first
  for (uint8_t k : kinds) {
    t.push_back(KLProjectAddTrack(p));
    t.back()->kind = k;
  }
  ASSERT_EQ(p->tracks, t[7]);
  struct Case {
    int track;
    int head; // -1: none
  };
  const Case cases[] = {
      {7, -1}, // no head above
      {6, 6},  // a head is its own
      {5, 6},  // filter right below the head
      {4, 6},  // the filter between is passed without counting
      {3, 6},  // one lane between
      {2, -1}, // two lanes between
      {1, 1},
      {0, 1},  // lane right below the lower head
  };
  for (const Case& c : cases) {
    KLTrack* expected = c.head < 0 ? nullptr : t[size_t(c.head)];
    EXPECT_EQ(KVTrackGroupHead(t[size_t(c.track)]), expected) << "track " << c.track;
  }
  EXPECT_EQ(KVTrackGroupHead(nullptr), nullptr);
  KLProjectFree(p);
}

TEST(ContextQueries, AnswerFromTheRequestTheClipOrTheContextProject)
{
  KLProgramSetup();
  KLProject* p = KLProjectNew();
  p->width = 720;
  p->aspect = 1.0925;
  KLTrack* track = KLProjectAddTrack(p);

  KLClip onTrack{};
  onTrack.track = track;
  KLClip loose{};
  KLRenderRequest request{};
  request.track = track;
  request.width = 360;
  request.pixelAspect = 2.0;
  KLRenderRequest detached{};
  detached.width = 360;
  detached.pixelAspect = 2.0;

  struct Case {
    const char* what;
    int kind;
    void* request;
    void* clip;
    void* project;
    KLProject* answer;
    int32_t width;
    double aspect;
  };
  const Case cases[] = {
      {"video render", KL_CALL_VIDEO_RENDER, &request, nullptr, nullptr, p, 360, 2.0},
      {"video render, request without track", KL_CALL_VIDEO_RENDER, &detached, nullptr, p, nullptr, 0, 1.0},
      {"video render, no request", KL_CALL_VIDEO_RENDER, nullptr, nullptr, p, nullptr, 0, 1.0},
      // A sound render is the render engine's to answer; the context's own
      // fields are not looked at.
      {"sound render without request", KL_CALL_SOUND_RENDER, nullptr, &onTrack, p, nullptr, 0, 1.0},
      {"clip on a track", KL_CALL_CLIP, nullptr, &onTrack, nullptr, p, 720, 1.0925},
      {"clip on no track", KL_CALL_CLIP, nullptr, &loose, p, nullptr, 0, 1.0},
      {"clip call without clip", KL_CALL_CLIP, nullptr, nullptr, p, nullptr, 0, 1.0},
      {"export", KL_CALL_EXPORT, nullptr, &onTrack, p, p, 720, 1.0925},
      {"tool without project", KL_CALL_TOOL, nullptr, nullptr, nullptr, nullptr, 0, 1.0},
  };
  for (const Case& c : cases) {
    KLCallContext ctx{};
    ctx.Kind = c.kind;
    ctx.Request = c.request;
    ctx.Clip = c.clip;
    ctx.Project = c.project;
    EXPECT_EQ(KLContextProject(&ctx), c.answer) << c.what;
    EXPECT_EQ(KLContextFrameWidth(&ctx), c.width) << c.what;
    EXPECT_EQ(KLContextPixelAspect(&ctx), c.aspect) << c.what;
  }
  EXPECT_EQ(KLContextProject(nullptr), nullptr);
  EXPECT_EQ(KLContextFrameWidth(nullptr), 0);
  EXPECT_EQ(KLContextPixelAspect(nullptr), 1.0);
  KLProjectFree(p);
}

} // namespace

#include "timelines_test.moc"
