// Mouse editing on the clip area: the hit test, selection with Ctrl, the
// drag threshold, fill-mode drags within and across groups, trims by an edge
// handle, the keyboard shift and the double click that opens a clip's
// parameters. Every change ends with a check of the whole project.
#include "bodyfixture.h"

#include "timeline/kvmoves.h"
#include "timeline/kvstorybody_gui.h"
#include "widgets/klparams_gui.h"

#include <QSignalSpy>
#include <QTest>

namespace {

using namespace body;

// V1 holds c1 over [0, 4] and c2 over [6, 8]; V2 c3 over [1, 6]; A1 s1 over
// [0, 5]. 40 pixels a second.
constexpr const char* kPlain = R"(
video
video
audio
clip c1 V1 A 0 4
clip c2 V1 B 6 8
clip c3 V2 A 1 6
clip s1 A1 A 0 5
)";

class Mouse : public BodyTest {
protected:
  void TearDown() override
  {
    area.reset();
    if (KVParamDlg* d = KVParamDlg::instance()) delete d;
    BodyTest::TearDown();
  }
  KVStoryTracks2& makeArea(KLProject* p)
  {
    area = std::make_unique<KVStoryTracks2>(nullptr, p);
    area->resize(800, 400);
    area->SetTimeSegment(0, 20);
    area->show();
    return *area;
  }
  // The middle of a group's clip row at time t.
  QPoint at(int group, double t, int dy = 0)
  {
    return QPoint(area->timeToX(t), areaRows(*area)[size_t(group)].first + 5 + dy);
  }
  void press(QPoint p, Qt::KeyboardModifiers mods = {}) { QTest::mousePress(area.get(), Qt::LeftButton, mods, p); }
  void moveTo(QPoint p)
  {
    QMouseEvent e(QEvent::MouseMove, QPointF(p), area->mapToGlobal(QPointF(p)), Qt::NoButton, Qt::LeftButton,
                  Qt::NoModifier);
    QApplication::sendEvent(area.get(), &e);
  }
  void release(QPoint p) { QTest::mouseRelease(area.get(), Qt::LeftButton, {}, p); }
  static std::string flags(const KLClip* c) { return std::to_string(c->selected) + std::to_string(c->marked); }

  std::unique_ptr<KVStoryTracks2> area;
};

TEST_F(Mouse, HitTestFindsGroupsClipsAndEdges)
{
  groups::GroupFixture& g = build(kPlain);
  makeArea(g.project());
  const int z = zone();
  struct Case {
    const char* what;
    QPoint p;
    const char* clip;
    int part;
  };
  const Case cases[] = {
      {"body", at(0, 2), "c1", 3},
      {"start edge", QPoint(area->timeToX(0) + z, at(0, 2).y()), "c1", 1},
      {"end edge", QPoint(area->timeToX(4) - z, at(0, 2).y()), "c1", 2},
      {"empty track", at(0, 5), nullptr, 5},
      {"second group", at(1, 3), "c3", 3},
  };
  for (const Case& c : cases) {
    const KVHit h = area->hitTest(c.p.x(), c.p.y());
    EXPECT_EQ(h.part, c.part) << c.what;
    EXPECT_EQ(h.clip, c.clip ? g[c.clip] : nullptr) << c.what;
  }
  EXPECT_EQ(area->hitTest(5, 0).head, nullptr) << "the top margin belongs to no group";
  // Without bounds mode the edges are body.
  area->SetClipBoundsMode(0);
  EXPECT_EQ(area->hitTest(area->timeToX(0) + z, at(0, 2).y()).part, 3);
}

TEST_F(Mouse, HitTestReachesFilterRowsAndTransitions)
{
  groups::GroupFixture& g = build(); // V1: c1 with filter f1, t1 with filter ft
  makeArea(g.project());
  KVGroupBands b;
  {
    KLLocker lock;
    b = KVGroupLayout(g.head("V1"));
  }
  const int top = areaRows(*area)[0].first;
  const int laneFilters = top + b.picture + b.label + b.strip;
  const int transitions = laneFilters + b.laneFilters;
  struct Case {
    const char* what;
    double t;
    int y;
    const char* clip;
  };
  const Case cases[] = {
      {"the lane clip", 1, top + 2, "c1"},
      {"its filter row", 1, laneFilters + 1, "f1"},
      {"the transition row", 3.5, transitions + 1, "t1"},
      {"the transition's filter row", 3.5, transitions + b.transition + 1, "ft"},
      {"no transition there", 6, transitions + 1, nullptr},
  };
  for (const Case& c : cases) {
    const KVHit h = area->hitTest(area->timeToX(c.t), c.y);
    EXPECT_EQ(h.head, g.head("V1")) << c.what;
    EXPECT_EQ(h.clip, c.clip ? g[c.clip] : nullptr) << c.what;
  }
}

TEST_F(Mouse, PressesSelectEdgesAndCtrlToggles)
{
  groups::GroupFixture& g = build(kPlain);
  makeArea(g.project());
  KLClip* c1 = g["c1"];
  KLClip* c3 = g["c3"];
  const QPoint startEdge(area->timeToX(0) + 2, at(0, 2).y());
  press(at(1, 3));
  EXPECT_EQ(flags(c3), "11");
  EXPECT_EQ(area->mouseState, 3);
  press(startEdge);
  EXPECT_EQ(flags(c1), "10") << "a press on an edge selects that edge alone";
  EXPECT_EQ(flags(c3), "00");
  press(at(1, 3), Qt::ControlModifier);
  EXPECT_EQ(flags(c3), "11") << "Ctrl adds";
  EXPECT_EQ(flags(c1), "10");
  press(at(1, 3), Qt::ControlModifier);
  EXPECT_EQ(flags(c3), "00") << "Ctrl takes a selected body away";
  EXPECT_EQ(area->mouseState, 0);
  press(startEdge, Qt::ControlModifier);
  EXPECT_EQ(flags(c1), "00") << "and a selected edge";
  // Bounds mode off: every press takes both edges.
  area->SetClipBoundsMode(0);
  press(startEdge);
  EXPECT_EQ(flags(c1), "11");
  // A press on an empty track deselects everything.
  press(at(0, 5));
  EXPECT_EQ(flags(c1), "00");
  // A linked partner comes with its clip.
  KVClipRecord(c3)->linkNumber = g["s1"]->number;
  press(at(1, 3));
  EXPECT_EQ(flags(g["s1"]), "11");
}

TEST_F(Mouse, DragThresholdAndFillMoves)
{
  groups::GroupFixture& g = build(kPlain);
  makeArea(g.project());
  KLProject* p = g.project();
  QSignalSpy ended(area.get(), &KVStoryTracks2::EndOperationSignal);
  const QPoint from = at(0, 2);
  press(from);
  moveTo(from + QPoint(4, 4));
  EXPECT_EQ(area->mouseState, 3) << "4 pixels either way is still a click";
  moveTo(from + QPoint(0, 5));
  EXPECT_EQ(area->mouseState, 9) << "5 down starts a drag";
  // One second right, within V1 (same row): 40 px.
  moveTo(at(0, 3));
  EXPECT_EQ(g.picture("V1"), "A[c1 1-5] B[c2 6-8] T[]");
  ASSERT_TRUE(area->tip() && area->tip()->isVisible()) << "the range tip shows while dragging";
  EXPECT_EQ(area->tip()->text(), area->rangeTipText(1, 5));
  const QString shot = shotPath("fill-drag");
  area->grab().save(shot);
  area->tip()->grab().save(shotPath("fill-drag-tip"));
  // Onto c2: refused there, so the clip goes to the nearest free place.
  moveTo(at(0, 6.5));
  EXPECT_EQ(g.picture("V1"), "A[c1 2-6] B[c2 6-8] T[]");
  // Into V2 over a free stretch (after c3), and back: 4.5 s from the
  // reference is 112.5 frames, so 4.48 s.
  moveTo(at(1, 8.5));
  EXPECT_EQ(g.picture("V1"), "A[c2 6-8] B[] T[]");
  EXPECT_EQ(g.picture("V2"), "A[c3 1-6] B[c1 6.48-10.48] T[]");
  moveTo(at(0, 8.5));
  EXPECT_EQ(g.picture("V2"), "A[c3 1-6] B[] T[]");
  EXPECT_EQ(g.picture("V1"), "A[c2 6-8] B[c1 8-12] T[]") << "the nearest free place in V1";
  release(at(0, 8.5));
  EXPECT_EQ(area->mouseState, 0);
  EXPECT_FALSE(area->tip());
  EXPECT_GT(ended.count(), 0);
  EXPECT_GROUPS_SOUND(p);
}

TEST_F(Mouse, EdgeDragsTrimAndKeysShiftOrTrim)
{
  groups::GroupFixture& g = build(kPlain);
  makeArea(g.project());
  KLClip* c1 = g["c1"];
  const QPoint end(area->timeToX(4) - 2, at(0, 2).y());
  press(end);
  moveTo(end + QPoint(0, 6));
  EXPECT_EQ(area->mouseState, 10);
  moveTo(end + QPoint(40, 6)); // one second later
  EXPECT_EQ(g.picture("V1"), "A[c1 0-5] B[c2 6-8] T[]");
  moveTo(end + QPoint(200, 6)); // stopped by c2
  EXPECT_EQ(g.picture("V1"), "A[c1 0-6] B[c2 6-8] T[]");
  release(end + QPoint(200, 6));
  EXPECT_GROUPS_SOUND(g.project());

  // Keys: a selected edge trims by a frame, a whole clip shifts.
  area->ShiftSelectedClips(-1.0 / 25);
  EXPECT_EQ(g.picture("V1"), "A[c1 0-5.96] B[c2 6-8] T[]");
  c1->selected = 1;
  area->ShiftSelectedClips(1.0 / 25);
  EXPECT_EQ(g.picture("V1"), "A[c1 0.04-6] B[c2 6-8] T[]");
  area->ShiftSelectedClips(1.0 / 25);
  EXPECT_EQ(g.picture("V1"), "A[c1 0.04-6] B[c2 6-8] T[]") << "no room after it";
  EXPECT_GROUPS_SOUND(g.project());
}

TEST_F(Mouse, TheBodyForwardsTheKeyboardShift)
{
  groups::GroupFixture& g = build(kPlain);
  KVStoryPart2 body(nullptr, g.project());
  KLClip* c3 = g["c3"];
  c3->selected = c3->marked = 1;
  body.ShiftSelectedClips(-1.0 / 25);
  EXPECT_EQ(g.picture("V2"), "A[c3 0.96-5.96] B[] T[]");
  c3->selected = 0; // the end edge alone: a trim
  body.ShiftSelectedClips(1.0 / 25);
  EXPECT_EQ(g.picture("V2"), "A[c3 0.96-6] B[] T[]");
}

TEST_F(Mouse, DoubleClickOpensTheClipsBlock)
{
  groups::GroupFixture& g = build(kPlain);
  makeArea(g.project());
  QTest::mouseDClick(area.get(), Qt::LeftButton, {}, at(1, 3));
  KVParamDlg* dlg = KVParamDlg::instance();
  ASSERT_TRUE(dlg);
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_TRUE(dlg->params->blockOf(g["c3"]));
}

} // namespace
