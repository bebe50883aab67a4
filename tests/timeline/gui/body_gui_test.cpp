// The timeline body: the three children laid out side by side, the scroll
// range from the clip area's layout, header and clip area scrolled row for
// row, no empty band after groups go, an unchanged time window that paints
// nothing, and the relays of requests from the children.
#include "bodyfixture.h"

#include "timeline/kvstorybody_gui.h"
#include "timeline/kvstorynames_gui.h"

#include <QScrollBar>
#include <QSignalSpy>

namespace {

using namespace body;

// Owns the view under test. Each test gets its project from build(), hands it to make(), and then
// drives the returned widget directly.
class Body : public BodyTest {
protected:
  // The widget is destroyed first, so the base teardown runs with no view left.
  void TearDown() override
  {
    view.reset();
    BodyTest::TearDown();
  }
  // Calling this again replaces the view and destroys the previous one, so a reference from an
  // earlier call must not be used afterwards.
  KVStoryPart2& make(KLProject* p, int w, int h)
  {
    view = std::make_unique<KVStoryPart2>(nullptr, p);
    view->setHeaderWidth(view->header->preferredWidth());
    view->resize(w, h);
    view->SetTimeSegment(0, 12);
    view->show();
    // Delivers the pending show, layout and paint events, so that callers see settled geometry.
    QApplication::processEvents();
    return *view;
  }
  // Frees the newest group (head, lanes and their filter tracks).
  static void dropNewestGroup(KLProject* p)
  {
    KLLocker lock;
    // Tracks are listed newest first, so whatever precedes the first head lies over it and is
    // freed before it. The last loop then frees lanes and filter tracks until the next older head
    // comes first. The project must hold a group.
    KLTrack* head = p->tracks;
    while (head && head->kind != KL_TRACK_MIXING) head = head->next;
    while (p->tracks != head) KLTrackFree(p->tracks);
    KLTrackFree(head);
    while (p->tracks && p->tracks->kind != KL_TRACK_MIXING) KLTrackFree(p->tracks);
  }
  std::unique_ptr<KVStoryPart2> view;
};

TEST_F(Body, ChildrenSideBySide)
{
  groups::GroupFixture& g = build();
  KVStoryPart2& b = make(g.project(), 700, 400);
  const int hw = b.header->preferredWidth();
  EXPECT_EQ(b.header->geometry(), QRect(0, 0, hw, 400));
  // The 4 pixels are the gap after the header. The width is what remains, so the area's right
  // edge, hw + 4 + (700 - hw - scrollWidth - 4), is exactly where the scroll bar begins.
  EXPECT_EQ(b.clipArea->geometry(), QRect(hw + 4, 0, 700 - hw - b.scrollWidth - 4, 400));
  EXPECT_EQ(b.vScroll->geometry(), QRect(700 - b.scrollWidth, 0, b.scrollWidth, 400));
  EXPECT_EQ(b.contentHeight(), areaRows(*b.clipArea).back().second);
  b.SetTime(4.2);
  const QImage shot = b.grab().toImage();
  ASSERT_TRUE(shot.save(shotPath("body")));
  KVStoryPart2 none(nullptr, nullptr);
  EXPECT_EQ(none.contentHeight(), 0);
}

TEST_F(Body, ScrollRangeAndRowsTogether)
{
  groups::GroupFixture& g = build();
  // Taller than the content: nothing to scroll.
  KVStoryPart2& tall = make(g.project(), 600, 500);
  const int total = tall.contentHeight();
  ASSERT_LT(total, 500);
  EXPECT_EQ(tall.vScroll->minimum(), 0);
  EXPECT_EQ(tall.vScroll->maximum(), 0);
  EXPECT_EQ(tall.vOffset, 0);

  // The view is 60 pixels shorter than its content, so the scroll range is 60. This call also
  // destroys the view that `tall` refers to.
  KVStoryPart2& b = make(g.project(), 600, total - 60);
  EXPECT_EQ(b.vScroll->maximum(), 60);
  EXPECT_EQ(b.vScroll->pageStep(), total - 60);
  b.vScroll->setValue(25);
  // Offsets are the negated scroll value: a bar at 25 draws the rows 25 pixels higher.
  EXPECT_EQ(b.vOffset, -25);
  EXPECT_EQ(b.clipArea->vOffset, -25);
  EXPECT_EQ(b.header->vOffset, -25);
  for (const auto& [top, bottom] : areaRows(*b.clipArea)) {
    // A row that begins above the visible edge has no top inside the header to probe.
    if (top < 0) continue;
    EXPECT_EQ(b.header->rowRect(QPoint(3, top)).top(), top);
  }
  // Past the end the position stops at the last group.
  b.SetVPos(500);
  EXPECT_EQ(b.vOffset, -60);
}

TEST_F(Body, DeletingGroupsAtTheBottomLeavesNoEmptyBand)
{
  groups::GroupFixture& g = build();
  // A temporary view measures the content first, because the height of the real one is derived
  // from it.
  const int total = [&] {
    KVStoryPart2 probe(nullptr, g.project());
    return probe.contentHeight();
  }();
  KVStoryPart2& b = make(g.project(), 600, total - 70);
  // Scrolled to the very end, so losing a group would leave the old offset beyond the new content.
  b.vScroll->setValue(b.vScroll->maximum());
  ASSERT_EQ(b.vOffset, -70);
  dropNewestGroup(g.project());
  b.ProjectChangeV();
  const int left = b.contentHeight();
  ASSERT_LT(left, total);
  // The last group's bottom is the view's bottom, or nothing is scrolled.
  EXPECT_EQ(b.vOffset, -std::max(0, left - b.height()));
  EXPECT_EQ(b.clipArea->vOffset, b.vOffset);
  EXPECT_EQ(b.header->vOffset, b.vOffset);
  EXPECT_EQ(b.vScroll->value(), -b.vOffset);
  // If the group took 30 pixels, the content is 40 taller than the view and the offset becomes
  // -40; if it took 100, everything fits and both are 0.
  EXPECT_EQ(b.vScroll->maximum(), std::max(0, left - b.height()));
  EXPECT_GE(areaRows(*b.clipArea).back().second, std::min(b.height(), left));
}

TEST_F(Body, UnchangedTimeWindowPaintsNothing)
{
  groups::GroupFixture& g = build();
  KVStoryPart2& b = make(g.project(), 600, 300);
  // Drains outstanding paints, so that the count taken next is a stable baseline.
  QApplication::processEvents();
  const int painted = b.clipArea->paintCount();
  b.SetTimeSegment(0.000004, 12.000006);
  QApplication::processEvents();
  EXPECT_EQ(b.clipArea->paintCount(), painted);
  // Exactly 0.0, not 0.000004: the tiny shift is not stored either.
  EXPECT_EQ(b.clipArea->visStart, 0.0);
  b.SetTimeSegment(1, 12);
  QApplication::processEvents();
  EXPECT_GT(b.clipArea->paintCount(), painted);
  EXPECT_EQ(b.clipArea->visStart, 1.0);
}

TEST_F(Body, RelaysAndForwards)
{
  groups::GroupFixture& g = build();
  KVStoryPart2& b = make(g.project(), 600, 300);
  QSignalSpy changed(&b, &KVStoryPart2::ProjectChanged);
  QSignalSpy ended(&b, &KVStoryPart2::EndOperationSignal);
  QSignalSpy selectAll(&b, &KVStoryPart2::AskToSelectAllClips);
  QSignalSpy scrollTime(&b, &KVStoryPart2::AskToScrollTime);
  QSignalSpy setTime(&b, &KVStoryPart2::AskToSetTime);
  QSignalSpy trackAdd(&b, &KVStoryPart2::OnTrackAddSignal);
  // Signals are emitted straight from the children, while the spies listen on the body, so each
  // count shows what was passed on.
  emit b.clipArea->ProjectChanged();
  emit b.header->ProjectChanged();
  emit b.clipArea->EndOperationSignal();
  emit b.header->EndOperationSignal();
  emit b.clipArea->AskToSelectAllClips(-1);
  emit b.clipArea->AskToScrollTime(2.5);
  emit b.clipArea->AskToSetTime(7.25);
  emit b.clipArea->OnTrackAddSignal();
  // One from the clip area and one from the header.
  EXPECT_EQ(changed.count(), 2);
  EXPECT_EQ(ended.count(), 2);
  ASSERT_EQ(selectAll.count(), 1);
  EXPECT_EQ(selectAll.at(0).at(0).toInt(), -1);
  ASSERT_EQ(scrollTime.count(), 1);
  EXPECT_EQ(scrollTime.at(0).at(0).toDouble(), 2.5);
  ASSERT_EQ(setTime.count(), 1);
  EXPECT_EQ(setTime.at(0).at(0).toDouble(), 7.25);
  EXPECT_EQ(trackAdd.count(), 1);
  // View state reaches the clip area.
  b.SetTime(3.5);
  b.SetClipDropMode(2);
  b.SetTimestyle(KLTimeSeconds);
  b.SetTimesnap(30);
  EXPECT_EQ(b.clipArea->curTime, 3.5);
  EXPECT_EQ(b.clipArea->dropMode, 2);
  EXPECT_EQ(b.clipArea->timeStyle, KLTimeSeconds);
  EXPECT_EQ(b.clipArea->fps, 30.0);
  // The two relayed above plus one from SetTimesnap; the other setters before it add none.
  EXPECT_EQ(changed.count(), 3); // a new frame rate changes the project's look
  b.SetClipBoundsMode(0);
  EXPECT_EQ(b.clipArea->boundsMode, 0);
}

} // namespace
