// Insert-mode and overwrite-mode drags in the timeline window: while the
// pointer moves only the dotted outline follows it and the project file
// stays as it was; the release applies the move as one "Move clips" step,
// which the window's undo takes back byte for byte.
#include "windowfixture.h"

#include "shell/klasker.h"
#include "shell/klfacade.h"
#include "shell/klstartup.h"
#include "core/klhistory.h"
#include "timeline/kvinsert.h"
#include "timeline/kvstory_gui.h"
#include "timeline/kvstorydlg_gui.h"

#include <QTest>

#include <fstream>
#include <iterator>

namespace {

// V1 holds c1 over [0, 4] and c2 over [6, 8], m over [10, 12]; V2 c3 over
// [1, 6].
constexpr const char* kRow = R"(
video
video
clip c1 V1 A 0 4
clip c2 V1 B 6 8
clip m V1 A 10 12
clip c3 V2 A 1 6
)";

class NoAsker : public KLAsker {
public:
  int ask(Kind, QWidget*, const QString&, const QString&, const QStringList&, int, int) override { return -1; }
};

class Modes : public body::WindowTest {
protected:
  void SetUp() override
  {
    WindowTest::SetUp();
    KLAskerSet(&asker);
    openWindow();
  }
  void TearDown() override
  {
    delete window;
    KLHistoryInstall(&savedHistory);
    KLAskerSet(nullptr);
    KLStartup().timelineHost = nullptr;
    KVInsertCopyClip = KLClipCopy;
    WindowTest::TearDown();
  }

  // The window shows the timeline in the mode.
  KVStoryTracks2& open(int mode)
  {
    groups::GroupFixture& fx = build(kRow);
    projects.clear(); // the window owns it now
    std::snprintf(fx.project()->name, sizeof fx.project()->name, "Timeline 1");
    window->addTimeline(fx.project());
    window->show();
    EXPECT_EQ(window->historyObject.Init(), 1);
    window->current->SetMode(mode);
    KVStoryTracks2& area = *window->current->area;
    QApplication::processEvents();
    return area;
  }
  std::vector<uint8_t> file()
  {
    static int n = 0;
    const std::string path = tavTestHome() + "/modes" + std::to_string(++n) + ".trpf";
    EXPECT_EQ(window->saveProjectFile(QString::fromStdString(path)), 1);
    return bytesOf(path);
  }
  QPoint at(KVStoryTracks2& area, int group, double t)
  {
    return QPoint(area.timeToX(t), areaRows(area)[size_t(group)].first + 5);
  }
  void moveTo(KVStoryTracks2& area, QPoint p)
  {
    QMouseEvent e(QEvent::MouseMove, QPointF(p), area.mapToGlobal(QPointF(p)), Qt::NoButton, Qt::LeftButton,
                  Qt::NoModifier);
    QApplication::sendEvent(&area, &e);
  }
  // Presses on m, drags it to time t and checks the outline and the file
  // on the way; the release is the caller's.
  void dragM(KVStoryTracks2& area, double t, const char* shot)
  {
    const std::vector<uint8_t> before = file();
    QTest::mousePress(&area, Qt::LeftButton, {}, at(area, 0, 11));
    moveTo(area, at(area, 0, 11) + QPoint(0, 6)); // past the threshold, the delta measured from 11 s
    moveTo(area, at(area, 0, t));
    QApplication::processEvents();
    EXPECT_TRUE(area.moveOutlineShown());
    const QImage image = area.grab().toImage();
    ASSERT_TRUE(image.save(body::shotPath(shot)));
    EXPECT_EQ(file(), before);
  }
  std::u16string lastTitle() const
  {
    const char16_t* t = window->historyObject.stepTitle(0);
    return t ? t : u"";
  }

  NoAsker asker;
};

TEST_F(Modes, DragsApplyOnReleaseAndUndoGivesTheFileBack)
{
  struct Case {
    int mode;
    double to;   // where the pointer takes m's middle
    double c2at; // where c2 starts afterwards
    const char* shot;
  };
  const Case cases[] = {
      {KV_MODE_OVERWRITE, 7, -1, "overwrite_drag"}, // m over [6, 8]: c2 goes
      {KV_MODE_INSERT, 7, 8, "insert_drag"},        // m at c2's start: c2 moves right
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shot);
    KVStoryTracks2& area = open(c.mode);
    const std::vector<uint8_t> before = file();
    const int32_t step = window->historyObject.stepNumber();
    dragM(area, c.to, c.shot);
    QTest::mouseRelease(&area, Qt::LeftButton, {}, at(area, 0, c.to));
    EXPECT_FALSE(area.moveOutlineShown());
    EXPECT_NE(file(), before);
    EXPECT_EQ(window->historyObject.stepNumber(), step + 1);
    EXPECT_EQ(lastTitle(), u"Move clips");
    {
      KLLocker lock;
      KLProject* p = window->current->project();
      EXPECT_GROUPS_SOUND(p);
      KLClip* moved = KLTrackClipAt(KVGroupLaneA(p->tracks->next->next->next), 7);
      if (!moved) moved = KLTrackClipAt(KVGroupLaneB(p->tracks->next->next->next), 7);
      ASSERT_TRUE(moved);
      EXPECT_NEAR(moved->start, 6, 1e-9);
      EXPECT_NEAR(moved->end, 8, 1e-9);
    }
    QKeyEvent undo(QEvent::KeyPress, Qt::Key_Z, Qt::ControlModifier);
    QCoreApplication::sendEvent(window, &undo);
    EXPECT_EQ(file(), before);
    window->removeTimeline(window->first);
  }
}

// A copy that fails in the middle of an insert-mode release: the file stays
// byte for byte and no step is recorded.
TEST_F(Modes, AFailedInsertReleaseChangesNothing)
{
  static int copies;
  copies = 2;
  KVInsertCopyClip = [](const KLClip* c, int hooks) { return --copies == 0 ? nullptr : KLClipCopy(c, hooks); };
  KVStoryTracks2& area = open(KV_MODE_INSERT);
  const std::vector<uint8_t> before = file();
  const int32_t step = window->historyObject.stepNumber();
  dragM(area, 7, "insert_drag_failed");
  QTest::mouseRelease(&area, Qt::LeftButton, {}, at(area, 0, 7));
  EXPECT_FALSE(area.moveOutlineShown());
  EXPECT_EQ(file(), before);
  EXPECT_EQ(window->historyObject.stepNumber(), step);
}

// A keyboard shift applies at once in either mode, as one step.
TEST_F(Modes, KeyboardShiftsApplyAtOnce)
{
  struct Case {
    int mode;
    const char* lanes; // V1's lane clips by start afterwards
  };
  const Case cases[] = {
      {KV_MODE_OVERWRITE, "0 6"},  // m over c2, which goes
      {KV_MODE_INSERT, "0 6 8"},   // m in at c2's start, c2 pushed on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    KVStoryTracks2& area = open(c.mode);
    const int32_t step = window->historyObject.stepNumber();
    KLProject* p = window->current->project();
    KLTrack* head = p->tracks->next->next->next;
    {
      KLLocker lock;
      KLClip* m = KLTrackClipAt(KVGroupLaneA(head), 11);
      ASSERT_TRUE(m);
      m->selected = m->marked = 1;
    }
    area.ShiftSelectedClips(-4);
    EXPECT_EQ(window->historyObject.stepNumber(), step + 1);
    std::vector<double> starts;
    {
      KLLocker lock;
      for (KLClip* x = KVGroupNextClip(head, nullptr); x; x = KVGroupNextClip(head, x)) starts.push_back(x->start);
      EXPECT_GROUPS_SOUND(p);
    }
    std::string got;
    for (double t : starts) got += (got.empty() ? "" : " ") + groups::fmt(t);
    EXPECT_EQ(got, c.lanes);
    window->removeTimeline(window->first);
  }
}

} // namespace
