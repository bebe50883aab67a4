// Window layouts of the main window over five plain tool windows: the two
// first-start layouts, switching, saving under a new name, deleting, the
// rebuild of the settings at exit and a restart from the written file.
#include "klasker.h"
#include "kllayouts.h"
#include "klmainwindow.h"
#include "klstartup.h"

#include "core/klcfg.h"
#include "core/klcore.h"
#include "core/kllog.h"

#include "../support/testhome.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QScreen>
#include <QTest>

#include <cmath>
#include <cstring>

namespace {

// Answers 0 at once and keeps the text, so no message box waits for a user and a test can compare
// what was said, in order.
class ScriptedAsker : public KLAsker {
public:
  QStringList texts;
  int ask(Kind, QWidget*, const QString&, const QString& text, const QStringList&, int, int) override
  {
    texts << text;
    return 0;
  }
};

// Names for the coming questions, taken from the front. An empty list stands for a cancelled
// question.
QStringList g_answers;
// Lets a test tell a save refused before the question from one that was asked and cancelled.
int g_questions = 0;

bool scriptedName(QWidget*, const QString& caption, QString* name)
{
  ++g_questions;
  EXPECT_EQ(caption, "Entitle current windows Layout");
  // Saving asks again after a refused name, so running out of answers has to cancel, or the
  // question would come back without end.
  if (g_answers.isEmpty()) return false;
  *name = g_answers.takeFirst();
  return true;
}

// A tool window: a sub-window of the workspace, or top-level when detached.
QWidget* toolWindow(QWidget* parent, const char* name)
{
  // Inside a workspace the widget starts without a parent, because addSubWindow wraps it in a
  // QMdiSubWindow, which becomes its parent.
  auto* area = qobject_cast<QMdiArea*>(parent);
  auto* w = new QWidget(area ? nullptr : parent);
  w->setObjectName(QLatin1String(name));
  if (area) area->addSubWindow(w);
  return w;
}

QRect screen0() { return QGuiApplication::screens().first()->geometry(); }

// The frame a layout places for a window at the given fractions.
QRect expected(double x, double y, double w, double h)
{
  // The products are cut, not rounded, and the tests compare exact pixels: 0.3765 of a height of
  // 1080 is 406.62 and gives 406.
  const QRect s = screen0();
  return QRect(int(s.width() * x), int(s.height() * y), int(s.width() * w), int(s.height() * h));
}

// A docked tool window fills its sub-window, so its own geometry says nothing about its place in
// the workspace. Places are set and read on the sub-window, or on the widget itself when it is
// detached.
QWidget* frame(QWidget* w)
{
  QWidget* p = w->parentWidget();
  return qobject_cast<QMdiSubWindow*>(p) ? p : w;
}

class Layouts : public ::testing::Test {
protected:
  void SetUp() override
  {
    KLProgramSetup();
    // Both tables are shared by the whole program. They are copied before the lines below
    // overwrite them, and TearDown puts the copies back.
    savedSteps = KLStartup();
    savedCommands = KLCommands();
    home = QString::fromStdString(tavTestHome());
    // With the file gone and the settings in memory cleared, the next start is a first start,
    // unless a test stores something before it.
    QFile::remove(home + "/.tavapp");
    if (!KLSettings()) KLSetSettings(KLCfgNew());
    KLCfgClear(KLSettings());
    KLAskerSet(&asker);
    g_answers.clear();
    g_questions = 0;
    KLLayoutSetNameQuestion(scriptedName);
    KLStartupSteps& s = KLStartup();
    // s refers to the shared table, so this empties every step; only those set below take part in
    // a start.
    s = {};
    s.createTimeline = [](QWidget* p) { return toolWindow(p, "timeline"); };
    s.createPreview = [](QWidget* p) { return toolWindow(p, "preview"); };
    s.createEffects = [](QWidget* p) { return toolWindow(p, "effects"); };
    s.createBrowser = [](QWidget* p) { return toolWindow(p, "browser"); };
    s.createMediaPlayer = [](QWidget* p) { return toolWindow(p, "mplayer"); };
    s.layoutsLoad = KLLayoutsLoad;
    s.layoutsSave = KLLayoutsSave;
    KLCommands().layoutSelect = KLLayoutSwitch;
    KLCommands().layoutSaveCurrent = KLLayoutSaveCurrent;
    KLCommands().layoutDeleteCurrent = KLLayoutDeleteCurrent;
  }
  void TearDown() override
  {
    // The window goes first, while the steps, the asker and the settings it may use are still in
    // place.
    dropWindow();
    if (KLLog && KLLog->splash) {
      delete KLLog->splash;
      KLLog->splash = nullptr;
    }
    KLLayoutSetNameQuestion(nullptr);
    KLAskerSet(nullptr);
    KLStartup() = savedSteps;
    KLCommands() = savedCommands;
    if (KLSettings()) KLCfgClear(KLSettings());
  }
  // Detached tool windows are not the main window's children.
  void dropWindow()
  {
    // The pointers are read from the main window, so this has to come before its deletion. Docked
    // tools are skipped here, as they are deleted along with it.
    if (window)
      for (QWidget* tool : {window->timeline, window->preview, window->effects, window->browser, window->mediaPlayer})
        if (tool && tool->isWindow()) delete tool;
    delete window;
    window = nullptr;
  }
  // Starts the main window; its first show loads the layouts.
  ApplicationWindow* start()
  {
    dropWindow();
    window = new ApplicationWindow;
    QCoreApplication::processEvents();
    return window;
  }
  // What exit does, then a new program over the written file.
  ApplicationWindow* restart()
  {
    // The exit writes the settings file. Clearing the tree afterwards makes the new window depend
    // on that file; values left in memory would otherwise hide a failed save.
    window->applicationExit();
    dropWindow();
    KLCfgClear(KLSettings());
    return start();
  }
  QStringList menuTexts()
  {
    // The menu is brought up to date through events, so pending ones are run before its entries
    // are read.
    QCoreApplication::processEvents();
    QStringList t;
    for (QAction* a : window->windowsMenu()->actions()) t << a->text();
    return t;
  }
  // Finds a layout's entry by the command number in its data, 4145 plus the position, since texts
  // can change and other entries share the menu. Gives null when there is none, so callers check
  // before use.
  QAction* menuItem(int position)
  {
    QCoreApplication::processEvents();
    for (QAction* a : window->windowsMenu()->actions())
      if (a->data().toInt() == 4145 + position) return a;
    return nullptr;
  }
  // Sends the entry's command number straight to the window, without going through the menu or a
  // key.
  void select(int position) { window->windowsMenuActivated(4145 + position); }

  ScriptedAsker asker;
  ApplicationWindow* window = nullptr;
  QString home;
  KLStartupSteps savedSteps;
  KLCommandSteps savedCommands;
};

TEST_F(Layouts, FirstStartMakesTheTwoDefaultsAndAppliesEditing)
{
  ApplicationWindow* w = start();
  EXPECT_EQ(w->layoutNames, (QStringList{"Media working Layout", "Editing Layout"}));
  EXPECT_EQ(w->layoutCount, 2);
  EXPECT_EQ(w->currentLayout, 1);
  // Nothing is stored before the first switch or the exit.
  EXPECT_EQ(KLCfgFind(KLSettings(), "WindowLayouts/Layout0", nullptr), nullptr);

  struct {
    QWidget* window;
    QRect place;
  } const cases[] = {
      {w->timeline, expected(0.4484, 0.4946, 0.5445, 0.4627)}, {w->preview, expected(0.6828, 0.067, 0.3, 0.3765)},
      {w->effects, expected(0.0, 0.4946, 0.4437, 0.4585)},     {w->browser, expected(0.0, 0.0521, 0.3601, 0.4095)},
      {w->mediaPlayer, expected(0.3656, 0.0521, 0.3039, 0.4095)},
  };
  for (const auto& c : cases) {
    // frame() would quietly fall back to the widget itself if it were not docked, so the
    // sub-window is required first.
    ASSERT_TRUE(qobject_cast<QMdiSubWindow*>(c.window->parentWidget())) << c.window->objectName().toStdString();
    EXPECT_EQ(frame(c.window)->geometry(), c.place) << c.window->objectName().toStdString();
    EXPECT_FALSE(c.window->isHidden()) << c.window->objectName().toStdString();
  }

  QAction* media = menuItem(0);
  QAction* editing = menuItem(1);
  ASSERT_TRUE(media && editing);
  EXPECT_EQ(media->text(), "Media working Layout");
  // The keys run on from F2 by position, so position 1 has F3 and position 7 has F9.
  EXPECT_EQ(media->shortcut(), QKeySequence(Qt::Key_F2));
  EXPECT_FALSE(media->isChecked());
  EXPECT_EQ(editing->text(), "Editing Layout");
  EXPECT_EQ(editing->shortcut(), QKeySequence(Qt::Key_F3));
  EXPECT_TRUE(editing->isChecked());
}

TEST_F(Layouts, SwitchingHidesWindowsAndComingBackRestoresTheLeftArrangement)
{
  ApplicationWindow* w = start();
  // Moving one window and hiding another makes Editing differ from its defaults; coming back can
  // then only pass if the arrangement was stored on leaving.
  frame(w->timeline)->setGeometry(10, 20, 300, 200);
  w->effects->hide();

  QCoreApplication::processEvents(); // the menu takes the layouts' keys
  // Qt delivers a window's shortcuts only while that window is active, so the key press would
  // otherwise go unheard.
  QApplication::setActiveWindow(w);
  QTest::keyClick(w, Qt::Key_F2);
  EXPECT_EQ(w->currentLayout, 0);
  EXPECT_TRUE(w->timeline->isHidden());
  EXPECT_TRUE(w->preview->isHidden());
  EXPECT_TRUE(w->effects->isHidden());
  EXPECT_FALSE(w->browser->isHidden());
  EXPECT_EQ(frame(w->browser)->geometry(), expected(0.3296, 0.0521, 0.6632, 0.901));
  EXPECT_TRUE(menuItem(0)->isChecked());
  select(0); // already current: nothing happens
  EXPECT_EQ(w->currentLayout, 0);

  select(1);
  EXPECT_FALSE(w->timeline->isHidden());
  EXPECT_FALSE(w->preview->isHidden());
  EXPECT_TRUE(w->effects->isHidden()); // hidden when the layout was left
  EXPECT_EQ(frame(w->timeline)->geometry(), QRect(10, 20, 300, 200));
  // The left layout was written as 40 bytes per window, with its name.
  char name[64] = {};
  EXPECT_GT(KLCfgGet(KLSettings(), "WindowLayouts/Layout1", "Name", KL_CFG_TEXT, name, sizeof name), 0);
  EXPECT_STREQ(name, "Editing Layout");
  // The value is five doubles: x, y, width and height as fractions of the screen, then the visible
  // mark at byte 32. The mark is 1.0 for a shown window and -1.0 for a hidden one.
  uint8_t value[40];
  EXPECT_EQ(KLCfgGet(KLSettings(), "WindowLayouts/Layout1", "storySize", KL_CFG_BYTES, value, sizeof value), 40);
  double visible;
  std::memcpy(&visible, value + 32, 8);
  EXPECT_EQ(visible, 1.0);
  EXPECT_EQ(KLCfgGet(KLSettings(), "WindowLayouts/Layout1", "effectsSize", KL_CFG_BYTES, value, sizeof value), 40);
  std::memcpy(&visible, value + 32, 8);
  EXPECT_EQ(visible, -1.0);
}

TEST_F(Layouts, SavingRefusesEmptyAndTakenNamesAndStopsAtEight)
{
  ApplicationWindow* w = start();
  const QString longName(300, QLatin1Char('n'));
  // One call of saveLayout uses up all three: blanks count as empty, the second matches "Editing
  // Layout" without regard to case, and the third is stored without its leading blanks. The new
  // layout is added at the end and becomes the current one.
  g_answers = {"   ", "editing LAYOUT", "  Mine"};
  w->saveLayout();
  EXPECT_EQ(asker.texts, (QStringList{"Name must not be empty.\nPlease specify a valid non-empty name.",
                                      "Name already exists.\nPlease specify a unique name."}));
  EXPECT_EQ(w->layoutNames.value(2), "Mine");
  EXPECT_EQ(w->currentLayout, 2);

  g_answers = {};
  w->saveLayout(); // cancelled
  EXPECT_EQ(w->layoutCount, 3);

  // Three layouts exist already, so these five fill the list to its limit of eight.
  g_answers = {"d", "e", "f", "g", longName};
  for (int i = 0; i < 5; ++i) w->saveLayout();
  EXPECT_EQ(w->layoutCount, 8);
  EXPECT_EQ(w->layoutNames.value(7), longName); // kept whole
  EXPECT_FALSE(menuTexts().contains("&Save current layout..."));
  // At the limit the save is refused before the name is asked for: the count of questions stays as
  // it is and "ninth" is never taken.
  const int asked = g_questions;
  g_answers = {"ninth"};
  w->saveLayout();
  EXPECT_EQ(g_questions, asked);
  EXPECT_EQ(w->layoutCount, 8);

  // The eighth layout is current after being saved, so another one is selected first; otherwise F9
  // would have nothing to change.
  select(0);
  QAction* eighth = menuItem(7);
  ASSERT_TRUE(eighth);
  EXPECT_EQ(eighth->shortcut(), QKeySequence(Qt::Key_F9));
  QApplication::setActiveWindow(w);
  QTest::keyClick(w, Qt::Key_F9);
  EXPECT_EQ(w->currentLayout, 7);
  EXPECT_EQ(restart()->layoutNames.value(7), longName);
}

TEST_F(Layouts, DeletingTheSecondOfThreeSurvivesARestart)
{
  ApplicationWindow* w = start();
  g_answers = {"Third"};
  w->saveLayout();
  frame(w->timeline)->setGeometry(40, 30, 320, 240);
  // Leaving Third, at position 2, stores the place just set. Deleting Editing at position 1 then
  // moves Third down to 1 and applies it, so the current number stays 1 while the layout behind it
  // is another.
  select(1);
  w->deleteLayout();
  EXPECT_EQ(w->layoutNames, (QStringList{"Media working Layout", "Third"}));
  EXPECT_EQ(w->currentLayout, 1);
  EXPECT_EQ(frame(w->timeline)->geometry(), QRect(40, 30, 320, 240));

  w = restart();
  // The settings file holds the layouts.
  QFile file(home + "/.tavapp");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray text = file.readAll();
  EXPECT_TRUE(text.contains("Third")) << text.constData();
  EXPECT_TRUE(text.contains("CurrentLayout")) << text.constData();

  EXPECT_EQ(w->layoutNames, (QStringList{"Media working Layout", "Third"}));
  EXPECT_EQ(w->layoutCount, 2);
  EXPECT_EQ(w->currentLayout, 1);
  EXPECT_EQ(frame(w->timeline)->geometry(), QRect(40, 30, 320, 240));

  // Deleting the last one falls back to the one before it.
  w->deleteLayout();
  EXPECT_EQ(w->currentLayout, 0);
  w->deleteLayout();
  EXPECT_EQ(w->layoutCount, 0);
  EXPECT_EQ(w->currentLayout, -1);
  EXPECT_FALSE(menuTexts().contains("&Delete current layout"));
}

TEST_F(Layouts, LayoutsMovedDownByADeletionKeepTheirOwnPlaces)
{
  ApplicationWindow* w = start();
  frame(w->timeline)->setGeometry(50, 60, 310, 210);
  // Editing and Third get different places on purpose: a section read under its old number after
  // the deletion would show up as the wrong rectangle.
  select(0); // Editing's place stored in its section
  select(1);
  g_answers = {"Third"};
  w->saveLayout();
  frame(w->timeline)->setGeometry(70, 80, 330, 230); // Third's place
  // Leaving Third stores its place under its old position 2, from where the deletion has to carry
  // it down to 1.
  select(0);
  w->deleteLayout(); // Editing and Third move down to 0 and 1
  ASSERT_EQ(w->layoutNames, (QStringList{"Editing Layout", "Third"}));
  EXPECT_EQ(frame(w->timeline)->geometry(), QRect(50, 60, 310, 210));
  select(1);
  EXPECT_EQ(frame(w->timeline)->geometry(), QRect(70, 80, 330, 230));
}

TEST_F(Layouts, AWindowMostlyOffTheScreensGoesTo64)
{
  ApplicationWindow* w = start();
  const QRect u = screen0();
  struct {
    QPoint at;
    QPoint placed;
  } const cases[] = {
      {QPoint(u.right() - 100, 40), QPoint(64, 64)},        // most of its width outside
      {QPoint(40, u.bottom() - 5), QPoint(64, 64)},         // most of its height outside
      {QPoint(u.right() - 300 + 100, 40), QPoint(u.right() - 200, 40)}, // 100 of 300 outside: stays
  };
  for (const auto& c : cases) {
    frame(w->timeline)->setGeometry(QRect(c.at, QSize(300, 200)));
    // The place is stored on leaving and judged on coming back, so it takes both switches to see a
    // window moved to 64, 64.
    select(0);
    select(1);
    // Fractions of the screen do not give back every pixel.
    const QRect got = frame(w->timeline)->geometry();
    // The sum of both differences may reach 2, as each coordinate can lose a pixel when a stored
    // fraction is turned back into whole pixels.
    EXPECT_LE((got.topLeft() - c.placed).manhattanLength(), 2) << c.at.x() << "," << c.at.y();
    EXPECT_LE(std::abs(got.width() - 300) + std::abs(got.height() - 200), 2);
  }
}

TEST_F(Layouts, DamagedStoredLayoutsKeepTheirDefaultsAndAWrongCurrentSelectsNone)
{
  KLCfgNode** tree = KLSettings();
  const double place[5] = {0.1, 0.2, 0.3, 0.4, 1.0};
  uint8_t value[40];
  for (int i = 0; i < 5; ++i) std::memcpy(value + 8 * i, &place[i], 8);
  for (const char* key : {"pwSize", "effectsSize", "clipboardSize", "mplayerSize"})
    KLCfgSet(tree, "WindowLayouts/Layout0", key, KL_CFG_BYTES, value, 40);
  // Only 16 of the 40 bytes are stored, so the timeline's value is damaged while the other four of
  // this layout are whole.
  KLCfgSet(tree, "WindowLayouts/Layout0", "storySize", KL_CFG_BYTES, value, 16);
  // Layout1 lacks a key: loading ends before it.
  for (const char* key : {"storySize", "pwSize", "effectsSize", "clipboardSize"})
    KLCfgSet(tree, "WindowLayouts/Layout1", key, KL_CFG_BYTES, value, 40);
  // Only one layout gets loaded, so 5 points at none and the start ends with -1 as the current
  // layout.
  const int32_t current = 5;
  KLCfgSet(tree, "WindowLayouts", "CurrentLayout", KL_CFG_INT, &current, sizeof current);
  // Written to the file and then cleared from memory, so the start below has to read the damaged
  // layouts from the file.
  ASSERT_EQ(KLSaveUserConfig(), 1);
  KLCfgClear(tree);

  ApplicationWindow* w = start();
  // No name was stored with the layout, so the name of its section stands in.
  EXPECT_EQ(w->layoutNames, QStringList{"Layout0"});
  EXPECT_EQ(w->currentLayout, -1);
  w->deleteLayout(); // none current: nothing happens
  EXPECT_EQ(w->layoutCount, 1);

  select(0);
  EXPECT_EQ(frame(w->timeline)->geometry(), expected(0.25, 0.25, 0.75, 0.75)); // a new entry's place
  // A damaged value costs only its own window the stored place; the preview's is whole and is used
  // as it stands.
  EXPECT_EQ(frame(w->preview)->geometry(), expected(0.1, 0.2, 0.3, 0.4));
}

TEST_F(Layouts, StoredPlacesThatAreNoNumbersOrFarOffEveryDesktopAreDamaged)
{
  const double nan = std::nan(""), inf = HUGE_VAL;
  struct {
    const char* key;
    double place[5];
  } const stored[] = {
      {"storySize", {nan, 0.1, 0.5, 0.5, 1.0}},        {"pwSize", {0.1, 0.1, inf, 0.5, 1.0}},
      {"effectsSize", {1e300, -1e300, 0.5, 0.5, 1.0}}, {"clipboardSize", {0.2, 0.2, 1e10, 0.5, 1.0}},
      {"mplayerSize", {0.1, 0.2, 0.3, 0.4, nan}},
  };
  // Each value has the right length and fails by its content: not a number, infinite, or finite
  // but far too large. The last has a usable place, yet a visible mark that is not a number spoils
  // the whole value.
  for (const auto& c : stored) {
    uint8_t value[40];
    std::memcpy(value, c.place, sizeof value);
    KLCfgSet(KLSettings(), "WindowLayouts/Layout0", c.key, KL_CFG_BYTES, value, sizeof value);
  }
  const int32_t current = 0;
  KLCfgSet(KLSettings(), "WindowLayouts", "CurrentLayout", KL_CFG_INT, &current, sizeof current);

  ApplicationWindow* w = start();
  ASSERT_EQ(w->layoutCount, 1);
  EXPECT_EQ(w->currentLayout, 0);
  // Each window keeps a new entry's place, shown.
  for (QWidget* tool : {w->timeline, w->preview, w->effects, w->browser, w->mediaPlayer}) {
    EXPECT_EQ(frame(tool)->geometry(), expected(0.25, 0.25, 0.75, 0.75)) << tool->objectName().toStdString();
    EXPECT_FALSE(tool->isHidden()) << tool->objectName().toStdString();
  }

  // Places held in memory never leave the pixels an int and a rectangle hold.
  const QRect screen(0, 0, 1920, 1080);
  // The first entry is plain: 0.5 of 1920 is 960, 0.25 of 1080 is 270. In the second, the sizes
  // are held to 64 screens either way, and the unusable position becomes 64, 64. The third lies 64
  // screens to the left, so only its position is replaced and the size of 960 by 540 stays.
  struct {
    KLLayoutEntry e;
    QRect placed;
  } const cases[] = {
      {{0.5, 0.5, 0.25, 0.25, 1}, QRect(960, 540, 480, 270)},
      {{1e300, nan, 1e300, -1e300, 1}, QRect(64, 64, 1920 * 64, -1080 * 64)},
      {{-64, 0, 0.5, 0.5, 1}, QRect(64, 64, 960, 540)},
  };
  for (const auto& c : cases) EXPECT_EQ(KLLayoutPlace(c.e, screen, screen), c.placed) << c.e.x;
}

TEST_F(Layouts, ADetachedWindowIsMeasuredItself)
{
  const int32_t on = 1;
  // Set before the start, because that is when the tool windows are created, docked or detached.
  KLCfgSet(KLSettings(), "WindowLayouts", "DetachedEffects", KL_CFG_INT, &on, sizeof on);
  ApplicationWindow* w = start();
  ASSERT_TRUE(w->effects->isWindow());
  // Only the size is compared, since a window manager may choose another position for a top-level
  // window.
  EXPECT_EQ(w->effects->geometry().size(), expected(0.0, 0.4946, 0.4437, 0.4585).size());
  w->effects->setGeometry(100, 120, 400, 300);
  // setGeometry places the inside of a window, while pos() includes its frame. Reading pos() here
  // and again after the switch compares like with like, whatever the frame's thickness.
  const QPoint framePos = w->effects->pos(); // the window manager's frame, if any, included
  select(0);
  EXPECT_TRUE(w->effects->isHidden());
  select(1);
  EXPECT_LE((w->effects->pos() - framePos).manhattanLength(), 2);
  EXPECT_LE(std::abs(w->effects->width() - 400) + std::abs(w->effects->height() - 300), 2);
}

} // namespace
