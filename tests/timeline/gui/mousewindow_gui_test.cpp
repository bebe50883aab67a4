// Mouse editing in the timeline window: a drag through the window's clip
// area records one "Move clips" step, and going back through the history
// gives back the project file as it was, byte for byte.
#include "windowfixture.h"

#include "shell/klfacade.h"
#include "core/klhistory.h"
#include "timeline/kvgroups.h"
#include "timeline/kvstory_gui.h"
#include "timeline/kvstorybody_gui.h"
#include "timeline/kvstorydlg_gui.h"
#include "widgets/klparams_gui.h"

#include <QTest>

#include <fstream>
#include <iterator>

namespace {

class MouseWindow : public body::WindowTest {
protected:
  void SetUp() override
  {
    WindowTest::SetUp();
    openWindow();
  }
  void TearDown() override
  {
    delete KVParamDlg::instance();
    delete window;
    KLHistoryInstall(&savedHistory);
    KLStartup().timelineHost = nullptr;
    WindowTest::TearDown();
  }
  std::string file(const char* name)
  {
    static int runs = 0;
    const std::string dir = tavTestHome() + "/mousewindow" + std::to_string(++runs);
    QDir().mkpath(QString::fromStdString(dir));
    return dir + "/" + name;
  }

};

TEST_F(MouseWindow, EachReleaseIsOneMoveStepAndUndoGivesTheFileBack)
{
  groups::GroupFixture& g = build("video\nvideo\nclip c1 V1 A 0 2\nclip c2 V1 B 5 6\n");
  projects.clear(); // the window owns it now
  std::snprintf(g.project()->name, sizeof g.project()->name, "Timeline 1");
  window->addTimeline(g.project());
  window->show();
  ASSERT_EQ(window->historyObject.Init(), 1);
  KVStoryTracks2* area = window->current->area;
  ASSERT_TRUE(area);
  QApplication::processEvents();
  const std::string before = file("before.tav");
  ASSERT_EQ(window->saveProjectFile(QString::fromStdString(before)), 1);
  const int steps = window->historyObject.stepNumber();

  // A body drag moves the clip a second right; an edge drag trims it.
  const int y = body::BodyTest::areaRows(*area)[0].first + 5;
  const QPoint from(area->timeToX(1), y);
  QTest::mousePress(area, Qt::LeftButton, {}, from);
  QTest::mouseMove(area, from + QPoint(0, 6));
  QTest::mouseMove(area, QPoint(area->timeToX(2), y + 6));
  QTest::mouseRelease(area, Qt::LeftButton, {}, QPoint(area->timeToX(2), y + 6));
  KLClip* c1 = g["c1"];
  EXPECT_NEAR(c1->start, 1, 0.041) << "a second, in whole frames of the view's pixels";
  EXPECT_NEAR(c1->end - c1->start, 2, 1e-9);
  EXPECT_EQ(window->historyObject.stepNumber(), steps + 1);
  EXPECT_EQ(std::u16string(window->historyObject.stepTitle(0)), u"Move clips");

  const double start = c1->start, oldEnd = c1->end;
  const QPoint end(area->timeToX(c1->end) - 2, y);
  // The whole clip is still selected: a click on an empty track first, so
  // that the press on the edge selects that edge alone.
  QTest::mouseClick(area, Qt::LeftButton, {}, QPoint(area->timeToX(8), y));
  QTest::mousePress(area, Qt::LeftButton, {}, end);
  QTest::mouseMove(area, end + QPoint(0, 6));
  QTest::mouseMove(area, end + QPoint(area->durationToWidth(1), 6));
  QTest::mouseRelease(area, Qt::LeftButton, {}, end + QPoint(area->durationToWidth(1), 6));
  EXPECT_EQ(c1->start, start) << "only the end moves";
  EXPECT_NEAR(c1->end, oldEnd + 1, 0.041);
  EXPECT_EQ(window->historyObject.stepNumber(), steps + 2);
  EXPECT_GROUPS_SOUND(g.project());

  // Back twice: the file is the one saved before the drags.
  for (int i = 0; i < 2; ++i) {
    QKeyEvent undo(QEvent::KeyPress, Qt::Key_Z, Qt::ControlModifier);
    QCoreApplication::sendEvent(window, &undo);
  }
  const std::string after = file("after.tav");
  ASSERT_EQ(window->saveProjectFile(QString::fromStdString(after)), 1);
  EXPECT_EQ(bytesOf(after), bytesOf(before));
}

TEST_F(MouseWindow, ADoubleClickOpensTheEffectsWindowWithTheClipsBlock)
{
  groups::GroupFixture& g = build("video\nclip c1 V1 A 0 2\n");
  projects.clear();
  window->addTimeline(g.project());
  window->show();
  KVStoryTracks2* area = window->current->area;
  QApplication::processEvents();
  const QPoint body(area->timeToX(1), body::BodyTest::areaRows(*area)[0].first + 5);
  QTest::mouseDClick(area, Qt::LeftButton, {}, body);
  KVParamDlg* dlg = KVParamDlg::instance();
  ASSERT_TRUE(dlg);
  EXPECT_TRUE(dlg->isVisible());
  // The clip of the window's timeline: the tab holds the project it was given.
  KLClip* c1 = window->current->project()->tracks ? KVGroupLaneA(window->current->project()->tracks)->clips : nullptr;
  ASSERT_TRUE(c1);
  EXPECT_TRUE(dlg->params->blockOf(c1));
}

TEST_F(MouseWindow, CommaAndPeriodShiftTheSelectionByOneFrame)
{
  groups::GroupFixture& g = build("video\nclip c1 V1 A 2 4\n");
  projects.clear();
  window->addTimeline(g.project());
  window->show();
  ASSERT_EQ(window->historyObject.Init(), 1);
  KVStoryTracks2* area = window->current->area;
  QApplication::processEvents();
  QTest::mouseClick(area, Qt::LeftButton, {}, QPoint(area->timeToX(3), body::BodyTest::areaRows(*area)[0].first + 5));
  KLClip* c1 = window->current->project()->tracks ? KVGroupLaneA(window->current->project()->tracks)->clips : nullptr;
  ASSERT_TRUE(c1);
  const double frame = 1.0 / window->current->frameRate();
  const struct {
    Qt::Key key;
    double start;
  } cases[] = {{Qt::Key_Period, 2 + frame}, {Qt::Key_Period, 2 + 2 * frame}, {Qt::Key_Comma, 2 + frame}};
  for (const auto& c : cases) {
    QKeyEvent key(QEvent::KeyPress, c.key, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &key);
    EXPECT_NEAR(c1->start, c.start, 1e-6) << (c.key == Qt::Key_Comma ? "comma" : "period");
    EXPECT_NEAR(c1->end - c1->start, 2, 1e-6);
  }
  EXPECT_GROUPS_SOUND(window->current->project());
}

} // namespace
