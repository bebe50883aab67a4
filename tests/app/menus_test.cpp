// Menus and file commands of the main window, driven without an event loop:
// the tools menu from a registry, the Windows menu's layout items, the
// project-file question, and the timeline commands over a stand-in timeline
// window.
#include "klasker.h"
#include "klmainwindow.h"
#include "klstartup.h"

#include "core/kllog.h"
#include "core/klproject.h"

#include "../support/inerttimelinehost.h"
#include "../support/testhome.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QWidget>

#include <memory>

namespace {

// Answers from a list and keeps the texts alone. With no answer left it returns -1, which is no
// button's index.
class ScriptedAsker : public KLAsker {
public:
  QList<int> answers;
  QStringList texts;
  int ask(Kind, QWidget*, const QString&, const QString& text, const QStringList&, int, int) override
  {
    texts << text;
    return answers.isEmpty() ? -1 : answers.takeFirst();
  }
};

// A timeline window that keeps its projects in a list.
class FakeTimelines : public InertTimelineHost {
public:
  QWidget window;
  QList<KLProject*> projects;
  QStringList history;
  bool saveAnswer = true;
  // The list owns the projects handed to addTimeline, so those still in it are freed here.
  ~FakeTimelines() override { removeAllTimelines(); }
  QWidget* widget() override { return &window; }
  bool ensureProjectIsSaved() override { return saveAnswer; }
  int timelineCount() override { return projects.size(); }
  // The newest project is the current one. deleteCurrentTimeline takes the same end of the list:
  // of "Timeline 1" and "Timeline 2" the second goes.
  KLProject* currentProject() override { return projects.isEmpty() ? nullptr : projects.last(); }
  QStringList timelineNames() override
  {
    QStringList n;
    for (KLProject* p : projects) n << QString::fromLocal8Bit(p->name);
    return n;
  }
  void addTimeline(KLProject* p) override { projects << p; }
  void removeAllTimelines() override
  {
    for (KLProject* p : projects) KLProjectFree(p);
    // The freed pointers have to leave the list, or the destructor would free them a second time.
    projects.clear();
  }
  // Needs at least one project in the list, since takeLast may not be called on an empty one.
  void deleteCurrentTimeline() override { KLProjectFree(projects.takeLast()); }
  bool loadAnswer = true;
  // Counts the calls of markSaved, so a test can tell whether a load was taken as saved.
  int marked = 0;
  bool loadProject(const QString&) override { return loadAnswer; }
  void markSaved() override { ++marked; }
  bool saveProject(const QString&) override { return true; }
  void historyInit() override {}
  void historyAdd(const QString& title) override { history << title; }
  void historyGo(int) override {}
  bool historyCanGo(int) override { return false; }
  QString historyTitle(int which) override { return which == 0 ? undoTitle : redoTitle; }
  QString undoTitle, redoTitle;
};

// The hooks set in withTimelines capture nothing and reach the current test's timelines through
// this pointer. The fixture's unique_ptr is the owner.
FakeTimelines* g_fake = nullptr;

struct Tool {
  int id;
  const char* name;
};
// Covers the shapes a name can take: two tools that share a group, one without a group, and one
// with three parts, which gets no entry in the menu.
const Tool kTools[] = {{99900, "Capture/DV"}, {99901, "Title"}, {99902, "Capture/Analog"}, {99903, "Capture/DV/Device"}};
int g_ranTool = 0;
int g_toolRuns = 0;

// Puts scripted answers and a small tool registry in place of the real ones. The main window is
// not built in SetUp, so a test can still change the hooks before it calls make().
class Menus : public ::testing::Test {
protected:
  void SetUp() override
  {
    KLProgramSetup();
    KLAskerSet(&asker);
    // Reports the tool at a position and returns false outside the table, which is how the end of
    // the list is told.
    KLStartup().toolAt = [](int i, int* id, QString* name) {
      if (i < 0 || i >= int(std::size(kTools))) return false;
      *id = kTools[i].id;
      *name = QString::fromLatin1(kTools[i].name);
      return true;
    };
    KLStartup().runTool = [](int id, double, int w, int h, double) {
      g_ranTool = id + w * 0 + h * 0;
      ++g_toolRuns;
    };
  }
  void TearDown() override
  {
    // The window goes first, while the asker, the hooks and the fake timelines it may still use
    // are in place. A test that built no window deletes a null pointer, which does nothing.
    delete window;
    if (KLLog && KLLog->splash) {
      delete KLLog->splash;
      // The log outlives the test, so its pointer is cleared along with the splash; otherwise the
      // next TearDown would delete it again.
      KLLog->splash = nullptr;
    }
    KLAskerSet(nullptr);
    // Sets every hook back to its default, so that none reaches into the next test.
    KLStartup() = {};
    g_fake = nullptr;
  }
  // The fixture keeps the window and deletes it in TearDown. Call it once in a test: a second call
  // would overwrite the pointer to the first window.
  ApplicationWindow* make()
  {
    window = new ApplicationWindow;
    return window;
  }
  // Each test that needs timelines calls this before make(), so both hooks are set by the time the
  // window is built.
  void withTimelines()
  {
    fake = std::make_unique<FakeTimelines>();
    g_fake = fake.get();
    KLStartup().createTimeline = [](QWidget*) { return g_fake->widget(); };
    KLStartup().timelineHost = []() -> KLTimelineHost* { return g_fake; };
  }

  ScriptedAsker asker;
  ApplicationWindow* window = nullptr;
  std::unique_ptr<FakeTimelines> fake;
};

TEST_F(Menus, ToolsMenuGroupsTwoPartNamesAndCountsEveryTool)
{
  ApplicationWindow* w = make();
  QMenu* tools = w->toolsMenu();
  ASSERT_TRUE(tools->isEnabled());
  const QList<QAction*> items = tools->actions();
  // Four tools make two entries: the "Capture" group and "Title". The tool with three parts is
  // missing here and in the group's own menu, which holds two items.
  ASSERT_EQ(items.size(), 2);
  EXPECT_EQ(items[0]->text(), "Capture");
  ASSERT_NE(items[0]->menu(), nullptr);
  EXPECT_EQ(items[0]->data().toInt(), 0); // a submenu's id is its position
  EXPECT_EQ(items[1]->text(), "Title...");
  EXPECT_EQ(items[1]->data().toInt(), 99901);
  const QList<QAction*> sub = items[0]->menu()->actions();
  ASSERT_EQ(sub.size(), 2);
  EXPECT_EQ(sub[0]->text(), "DV...");
  EXPECT_EQ(sub[1]->text(), "Analog...");
  w->toolsMenuActivated(99902);
  EXPECT_EQ(g_ranTool, 99902);
  // Cleared so that the next check can tell an unknown id, which must run nothing, from the tool
  // that ran before.
  g_ranTool = 0;
  w->toolsMenuActivated(12345);
  EXPECT_EQ(g_ranTool, 0);
}

TEST_F(Menus, ChoosingAToolRunsItOnce)
{
  ApplicationWindow* w = make();
  const QList<QAction*> items = w->toolsMenu()->actions();
  ASSERT_EQ(items.size(), 2);
  ASSERT_NE(items[0]->menu(), nullptr);
  // One item from inside a submenu and one from the menu itself. value(1) gives null if the
  // submenu is too short, and the ASSERT below catches that.
  const struct {
    QAction* item;
    int id;
  } cases[] = {{items[0]->menu()->actions().value(1), 99902}, {items[1], 99901}};
  for (const auto& c : cases) {
    ASSERT_TRUE(c.item);
    g_ranTool = 0;
    g_toolRuns = 0;
    c.item->trigger();
    EXPECT_EQ(g_ranTool, c.id);
    // A QMenu also reports the chosen action of its submenus, so a handler on both menus would run
    // a grouped tool twice. The id alone would not show that, hence the count.
    EXPECT_EQ(g_toolRuns, 1) << c.id;
  }
}

TEST_F(Menus, NoToolsDisablesTheMenu)
{
  KLStartup().toolAt = nullptr;
  EXPECT_FALSE(make()->toolsMenu()->isEnabled());
}

TEST_F(Menus, WindowsMenuOffersLayoutCommandsByCount)
{
  ApplicationWindow* w = make();
  // Fills the menu the way opening it would and then collects the texts, so each call sees the
  // layouts as they are at that moment.
  auto texts = [&] {
    w->windowsMenuAboutToShow();
    QStringList t;
    for (QAction* a : w->windowsMenu()->actions()) t << a->text();
    return t;
  };
  w->layoutCount = 0;
  QStringList t = texts();
  EXPECT_TRUE(t.contains("&Save current layout..."));
  EXPECT_FALSE(t.contains("&Delete current layout"));
  EXPECT_TRUE(t.contains("&Timeline") && t.contains("&Log"));

  // With eight layouts there is no room for another: saving is no longer offered, and deleting is,
  // as one of them is current.
  for (int i = 0; i < 8; ++i) w->layoutNames << QString("Layout %1").arg(i);
  w->layoutCount = 8;
  w->currentLayout = 2;
  t = texts();
  EXPECT_FALSE(t.contains("&Save current layout..."));
  EXPECT_TRUE(t.contains("&Delete current layout"));
  // The layouts come first in the menu, so the action at index 2 belongs to layout 2, the current
  // one. That is why it is checked.
  QAction* third = w->windowsMenu()->actions()[2];
  EXPECT_EQ(third->data().toInt(), 4147);
  EXPECT_TRUE(third->isChecked());
  EXPECT_EQ(third->shortcut(), QKeySequence(Qt::Key_F4));
}

// The Windows menu's entries and their keys show and hide each window of the
// workspace together with its frame: a hidden window leaves no empty title
// bar and close button behind. Looked at as drawn, too: the workspace with
// every window hidden by its entry is the workspace with every frame hidden.
TEST_F(Menus, HidingAWindowHidesItsFrame)
{
  // Acts like a real window factory. addSubWindow wraps the label in a frame, but the label is
  // what is returned, so the main window holds the content and has to find the frame itself.
  auto inWorkspace = [](QWidget* parent) -> QWidget* {
    auto* w = new QLabel(QStringLiteral("window"));
    w->setMinimumSize(120, 80);
    if (auto* workspace = qobject_cast<QMdiArea*>(parent)) workspace->addSubWindow(w);
    return w;
  };
  KLStartup().createMediaPlayer = inWorkspace;
  KLStartup().createBrowser = inWorkspace;
  KLStartup().createEffects = inWorkspace;
  KLStartup().createPreview = inWorkspace;
  KLStartup().createTimeline = inWorkspace;
  ApplicationWindow* w = make();
  w->resize(900, 700);
  w->show();
  QMdiArea* workspace = w->workspace();
  ASSERT_NE(workspace, nullptr);
  const QList<QMdiSubWindow*> frames = workspace->subWindowList();
  ASSERT_EQ(frames.size(), 5);
  int x = 0;
  // Each frame is shifted by 60 pixels both ways, so none covers another completely and each one
  // left behind would show in the picture.
  for (QMdiSubWindow* f : frames) {
    f->setGeometry(x, x, 200, 150);
    x += 60;
  }
  QApplication::processEvents();
  for (QMdiSubWindow* f : frames) f->hide();
  QApplication::processEvents();
  // The reference picture: the workspace with its frames hidden directly, without the menu's
  // entries.
  const QImage empty = workspace->grab().toImage();
  for (QMdiSubWindow* f : frames) f->show();
  QApplication::processEvents();
  // Makes sure that the frames show up in a picture at all; without this the comparison at the end
  // could pass for no reason.
  ASSERT_NE(workspace->grab().toImage(), empty);

  struct Case {
    QAction* action;
    QWidget* window;
  };
  const Case cases[] = {{w->actMediaPlayer, w->mediaPlayer}, {w->actBrowser, w->browser},
                        {w->actEffects, w->effects},         {w->actPreview, w->preview},
                        {w->actTimeline, w->timeline}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action->text().toStdString());
    ASSERT_NE(c.window, nullptr);
    // The parent of a widget inside a QMdiArea is its QMdiSubWindow, that is, the frame with title
    // bar and close button.
    QWidget* frame = c.window->parentWidget();
    ASSERT_TRUE(qobject_cast<QMdiSubWindow*>(frame));
    ASSERT_TRUE(c.window->isVisible());
    c.action->trigger();
    EXPECT_FALSE(c.window->isVisible());
    EXPECT_FALSE(frame->isVisible()) << "the empty frame stayed";
    // Saves a picture to look at when the variable names a folder; without it the test does the
    // same checks and writes nothing.
    const QString shots = qEnvironmentVariable("TAV_SHOT_DIR");
    if (!shots.isEmpty() && c.window == w->mediaPlayer)
      workspace->grab().save(shots + QStringLiteral("/windows_one_hidden.png"));
    c.action->trigger();
    EXPECT_TRUE(c.window->isVisible());
    EXPECT_TRUE(frame->isVisible());
    // The third trigger hides the window again, so after the loop all five are hidden and the
    // workspace can be compared with the reference.
    c.action->trigger();
  }
  QApplication::processEvents();
  EXPECT_EQ(workspace->grab().toImage(), empty);
}

TEST_F(Menus, UndoAndRedoShowStepTitlesAsTheyAreWritten)
{
  withTimelines();
  ApplicationWindow* w = make();
  // Effect names become step titles; an '&' in them is a character, not the
  // mark of a shortcut letter.
  const struct {
    QString title, shown;
  } cases[] = {
      {"'Level' of 'Brightness & Contrast' changed", "'Level' of 'Brightness & Contrast' changed"},
      {"A && B&", "A && B&"},
      {"Move clips", "Move clips"},
  };
  for (const auto& c : cases) {
    fake->undoTitle = c.title;
    fake->redoTitle = c.title;
    // The titles are read when the menu is about to show, so this call stands for opening it. To
    // be drawn as "A && B&" a title has to be put into the action as "A &&&& B&&", each '&'
    // doubled.
    w->editMenuAboutToShow();
    // What the menu draws: one '&' marks the shortcut letter, "&&" is an '&'.
    EXPECT_EQ(w->actUndo->iconText(), "Undo " + c.shown) << c.title.toStdString();
    EXPECT_EQ(w->actRedo->iconText(), "Redo " + c.shown) << c.title.toStdString();
    // The '&' of the command's own word must stay single, as it marks the shortcut letter.
    EXPECT_EQ(w->actUndo->text().left(2), "&U");
  }
}

TEST_F(Menus, NewTimelinesCountOnUntilNewProjectResets)
{
  withTimelines();
  ApplicationWindow* w = make();
  w->newTimeline();
  w->newTimeline();
  ASSERT_EQ(fake->timelineNames(), (QStringList{"Timeline 1", "Timeline 2"}));
  // Removes "Timeline 2", the last in the list. The number is not used again: the next timeline is
  // "Timeline 3", although just one is left at that point.
  w->deleteTimeline();
  w->newTimeline();
  EXPECT_EQ(fake->timelineNames(), (QStringList{"Timeline 1", "Timeline 3"}));
  EXPECT_EQ(fake->history.last(), "Add timeline \"Timeline 3\"");
  w->newProject();
  // A new project drops the old timelines and starts with one of its own, counted from 1 again.
  EXPECT_EQ(fake->timelineNames(), (QStringList{"Timeline 1"}));
  EXPECT_EQ(w->windowTitle(), "[Untitled] - Tavrin 5.0");
  EXPECT_EQ(fake->history.last(), "New project");
}

TEST_F(Menus, LastTimelineIsNotDeleted)
{
  withTimelines();
  ApplicationWindow* w = make();
  w->newTimeline();
  w->deleteTimeline();
  EXPECT_EQ(fake->timelineCount(), 1);
  ASSERT_EQ(asker.texts.size(), 1);
  EXPECT_EQ(asker.texts[0], "Cannot delete last timeline.\nAt least one timeline should exist.");
}

TEST_F(Menus, CancelledSaveQuestionKeepsTheProjectAndTheProgram)
{
  withTimelines();
  ApplicationWindow* w = make();
  w->newTimeline();
  // Stands for a user who cancels when asked to save.
  fake->saveAnswer = false;
  w->newProject();
  EXPECT_EQ(fake->timelineNames(), (QStringList{"Timeline 1"}));
  // The one entry comes from newTimeline; the refused new project must not add another.
  EXPECT_EQ(fake->history.size(), 1);
  EXPECT_FALSE(w->askToExit());
  w->applicationExit();
  // Leaving asks the same question, so the refusal also has to keep the program from being marked
  // as exiting.
  EXPECT_FALSE(w->exiting());
}

TEST_F(Menus, OnlyALoadThatSucceededCountsAsSaved)
{
  // A project that loaded with errors (or was refused) is not what the file
  // holds: Exit, New and Open must still ask about it.
  withTimelines();
  ApplicationWindow* w = make();
  // The open dialog returns a fixed path without showing anything. The save function is null
  // because this test does not save.
  KLFileDialogs dialogs{[](QWidget*, const QString&) { return QStringLiteral("/work/p.trpf"); }, nullptr};
  KLFileDialogsSet(&dialogs);
  const struct {
    bool loaded;
    int marked;
  } cases[] = {{true, 1}, {false, 0}};
  for (const auto& c : cases) {
    fake->loadAnswer = c.loaded;
    fake->marked = 0;
    w->load();
    EXPECT_EQ(fake->marked, c.marked) << "File > Open, load " << c.loaded;
    // Set back between the two ways of loading, so that each one is counted alone.
    fake->marked = 0;
    w->recentselected(0);
    EXPECT_EQ(fake->marked, c.marked) << "recent file, load " << c.loaded;
  }
  // The dialogs are a local variable of this test, so the pointer to them has to be taken back
  // before it ends.
  KLFileDialogsSet(nullptr);
}

// Counts the keys a widget is sent.
class KeyLog : public QObject {
public:
  QList<int> keys;
  bool eventFilter(QObject*, QEvent* e) override
  {
    if (e->type() == QEvent::KeyPress) keys << static_cast<QKeyEvent*>(e)->key();
    // False lets the event go on to the widget, so that logging a key does not change what happens
    // to it.
    return false;
  }
};

TEST_F(Menus, EditingKeysGoToTheTimelineWindow)
{
  withTimelines();
  ApplicationWindow* w = make();
  KeyLog log;
  // The filter sits on the timeline window while the keys are sent to the main window, so the log
  // holds just what was handed on.
  fake->window.installEventFilter(&log);
  struct Case {
    int key;
    bool handed;
  };
  const Case cases[] = {{Qt::Key_K, true},     {Qt::Key_Backspace, true}, {Qt::Key_Delete, true},
                        {Qt::Key_Left, true},  {Qt::Key_Right, true},     {Qt::Key_A, false},
                        {Qt::Key_Up, false}};
  QList<int> expected;
  for (const Case& c : cases) {
    QKeyEvent press(QEvent::KeyPress, c.key, Qt::NoModifier);
    // sendEvent delivers at once, so the log is complete after the loop without an event loop
    // running.
    QApplication::sendEvent(w, &press);
    if (c.handed) expected << c.key;
  }
  // Comparing the whole lists checks the order as well, and that no key arrives twice.
  EXPECT_EQ(log.keys, expected);
}

TEST_F(Menus, StatusBarHasTwoSmallLinesAndAHiddenTimeDisplay)
{
  ApplicationWindow* w = make();
  for (const char* name : {"promptup", "promptdown"}) {
    auto* label = w->findChild<QLabel*>(QLatin1String(name));
    ASSERT_NE(label, nullptr) << name;
    EXPECT_EQ(label->font().family().toLower(), "verdana");
    EXPECT_EQ(label->font().pointSize(), 8);
    // One line of text in the label's own font and one pixel more, so the expected height follows
    // the font that is really used.
    EXPECT_EQ(label->height(), QFontMetrics(label->font()).height() + 1);
  }
  auto* time = w->findChild<QLineEdit*>("timedisplay");
  ASSERT_NE(time, nullptr);
  EXPECT_TRUE(time->isReadOnly());
  // The main window is not shown in this test, so isVisible would be false for each of its
  // children. isHidden tells whether the display itself was hidden.
  EXPECT_TRUE(time->isHidden());
}

// The project-file question over a scripted save dialog.
QStringList g_answers;
// Plays the save dialog. An empty name means that it was cancelled, and so does running out of
// answers.
QString scriptedSave(QWidget*, const QString&, const QString&, const QString&)
{
  return g_answers.isEmpty() ? QString() : g_answers.takeFirst();
}

// Has no fixture, so the asker and the dialogs are set here and taken back at the end; both are
// local variables.
TEST(ProjectFileName, ExtensionsBackupsAndCancel)
{
  ScriptedAsker asker;
  KLAskerSet(&asker);
  const KLFileDialogs dialogs = {nullptr, scriptedSave};
  KLFileDialogsSet(&dialogs);
  const QString dir = QString::fromStdString(tavTestHome()) + "/names";
  // An earlier run leaves its files: each run starts from an empty folder.
  QDir(dir).removeRecursively();
  QDir().mkpath(dir);

  // The extension is added when the last part of the path has none: the dot in the folder "v1.2"
  // does not count, while "clip.old" keeps its own. An empty answer stays empty.
  struct Case {
    QString answer;
    QString expected;
  } cases[] = {
      {dir + "/clip", dir + "/clip.trpf"},
      {dir + "/clip.old", dir + "/clip.old"},
      {dir + "/v1.2/clip", dir + "/v1.2/clip.trpf"},
      {"", ""},
  };
  for (const Case& c : cases) {
    g_answers = {c.answer};
    EXPECT_EQ(KLAskProjectFileName(nullptr, {}, true), c.expected) << c.answer.toStdString();
  }
  // None of these files exists yet, so there was nothing to ask about.
  EXPECT_TRUE(asker.texts.isEmpty());

  // An existing file: Overwrite copies it to the ".bak" name first; the file
  // itself stays until the save replaces it, so a save that fails loses
  // nothing.
  auto contents = [](const QString& path) {
    QFile in(path);
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray("(none)");
  };
  QFile f(dir + "/clip.trpf");
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("old project");
  f.close();
  // The answer has no extension, yet the question about "clip.trpf" comes: the name is completed
  // before the file is looked for.
  g_answers = {dir + "/clip"};
  asker.answers = {0};
  EXPECT_EQ(KLAskProjectFileName(nullptr, {}, true), dir + "/clip.trpf");
  EXPECT_EQ(contents(dir + "/clip.trpf"), "old project");
  EXPECT_EQ(contents(dir + "/clip.bak"), "old project");

  // A name ending in ".bak" is its own backup name: it keeps its data.
  QFile own(dir + "/x.bak");
  ASSERT_TRUE(own.open(QIODevice::WriteOnly));
  own.write("kept project");
  own.close();
  // Copying to the backup name would here mean copying the file onto itself, so its contents are
  // compared afterwards.
  g_answers = {dir + "/x.bak"};
  asker.answers = {0};
  EXPECT_EQ(KLAskProjectFileName(nullptr, {}, true), dir + "/x.bak");
  EXPECT_EQ(contents(dir + "/x.bak"), "kept project");
  EXPECT_EQ(asker.texts.size(), 2) << "only the two overwrite questions";

  // Cancel asks again; an empty second answer gives up.
  QFile again(dir + "/clip.trpf");
  // Opening for writing empties the file. It still exists, so the question comes again, and its
  // empty contents mark the backup made further down.
  ASSERT_TRUE(again.open(QIODevice::WriteOnly));
  again.close();
  // The first name leads to the overwrite question, which is answered with 1, Cancel. The dialog
  // then comes back and takes the empty second answer, so one question is asked in all.
  g_answers = {dir + "/clip.trpf", ""};
  asker.answers = {1};
  asker.texts.clear();
  EXPECT_EQ(KLAskProjectFileName(nullptr, {}, true), "");
  EXPECT_EQ(asker.texts.size(), 1);
  EXPECT_TRUE(QFile::exists(dir + "/clip.trpf"));

  // Without asking, the existing file is backed up at once.
  g_answers = {dir + "/clip.trpf"};
  asker.texts.clear();
  EXPECT_EQ(KLAskProjectFileName(nullptr, {}, false), dir + "/clip.trpf");
  EXPECT_TRUE(asker.texts.isEmpty());
  // The backup held "old project" until now. That it is empty shows that the emptied file was
  // copied over it.
  EXPECT_EQ(contents(dir + "/clip.bak"), "");

  KLFileDialogsSet(nullptr);
  KLAskerSet(nullptr);
}

} // namespace
