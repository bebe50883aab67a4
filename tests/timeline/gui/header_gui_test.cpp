// The track header column driven with QTest: rows level with the clip
// area's blocks, selection by Ctrl, Shift and plain presses, switching a
// whole group off as the render engine's range hooks see it, tool tips,
// the preferred width and the popup request.
#include "bodyfixture.h"

#include "timeline/kvstorynames_gui.h"

#include <QHelpEvent>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>

#include <set>

namespace {

using namespace body;

// Range reports as the render engine's hooks get them, passed on.
struct RangeSeen {
  KLTrack* track;
  double t0, t1;
};
std::vector<RangeSeen> g_ranges;
// The hooks in place before a test, null where there was none. They are globals because the
// recording lambdas capture nothing; each lambda calls its saved hook on, and TearDown puts both
// back.
KLRangeHook g_video = nullptr, g_audio = nullptr;

class Header : public BodyTest {
protected:
  void SetUp() override
  {
    // The base sets up first, so the hooks saved below are the ones in place once it is done.
    BodyTest::SetUp();
    g_ranges.clear();
    g_video = KLHookVideoRange;
    g_audio = KLHookAudioRange;
    KLHookVideoRange = [](KLTrack* t, double a, double b) {
      g_ranges.push_back({t, a, b});
      if (g_video) g_video(t, a, b);
    };
    // Audio reports land in the same list as video ones, so an entry does not tell which hook it
    // came through.
    KLHookAudioRange = [](KLTrack* t, double a, double b) {
      g_ranges.push_back({t, a, b});
      if (g_audio) g_audio(t, a, b);
    };
  }
  void TearDown() override
  {
    // The widgets were built on the test's project, so they go before the base's teardown.
    names.reset();
    area.reset();
    KLHookVideoRange = g_video;
    KLHookAudioRange = g_audio;
    BodyTest::TearDown();
  }
  // Builds the header column under test and a clip area on the same project. The area is not
  // shown; its block positions are the yardstick for the rows. The width of 120 is what the switch
  // positions in the tests count from.
  KVStoryNames2& make(KLProject* p)
  {
    names = std::make_unique<KVStoryNames2>(nullptr, p);
    names->resize(120, 300);
    names->show();
    area = std::make_unique<KVStoryTracks2>(nullptr, p);
    area->resize(400, 300);
    return *names;
  }
  // A point inside the name box of the n-th group from the top.
  QPoint nameOf(int group) { return QPoint(10, areaRows(*area)[size_t(group)].first + 3); }
  void press(const QPoint& at, Qt::KeyboardModifiers mods = Qt::NoModifier)
  {
    QTest::mousePress(names.get(), Qt::LeftButton, mods, at);
    QTest::mouseRelease(names.get(), Qt::LeftButton, mods, at);
  }
  // One digit per head in the order V1, V2, A1, which is also groups 0, 1 and 2 from the top:
  // "101" means V1 and A1 are selected.
  std::string selection()
  {
    std::string s;
    KLLocker lock;
    for (const char* h : {"V1", "V2", "A1"}) s += fixture->head(h)->selected ? '1' : '0';
    return s;
  }
  void select(const char* pattern)
  {
    KLLocker lock;
    // Clears the lanes and filter tracks too, so a span selected by an earlier press cannot leak
    // into the next case.
    for (KLTrack* t = fixture->project()->tracks; t; t = t->next) t->selected = 0;
    const char* heads[] = {"V1", "V2", "A1"};
    for (int i = 0; i < 3; ++i) fixture->head(heads[i])->selected = pattern[i] == '1';
  }

  std::unique_ptr<KVStoryNames2> names;
  std::unique_ptr<KVStoryTracks2> area;
};

TEST_F(Header, RowsLevelWithTheClipAreaBlocks)
{
  groups::GroupFixture& g = build();
  KVStoryNames2& n = make(g.project());
  for (int offset : {0, -17}) {
    n.setOffset(offset);
    area->SetVPos(offset);
    const auto rows = areaRows(*area);
    ASSERT_EQ(rows.size(), 3u);
    // The content starts at the scroll offset, so the first row's gap is measured from there, also
    // when it is negative.
    int prevBottom = offset;
    for (const auto& [top, bottom] : rows) {
      const QRect r = n.rowRect(QPoint(5, top));
      EXPECT_EQ(r.top(), top);
      // The area's bottom is exclusive and QRect's is inclusive: a block from 20 to 50 is a row
      // whose bottom() is 49.
      EXPECT_EQ(r.bottom(), bottom - 1);
      // The separator above the row is no row.
      EXPECT_FALSE(n.rowRect(QPoint(5, top - 1)).isValid());
      EXPECT_GE(top - prevBottom, 2);
      prevBottom = bottom;
    }
    // The first sound group over the video groups sits lower.
    EXPECT_GT(rows[2].first - rows[1].second, rows[1].first - rows[0].second);
    EXPECT_FALSE(n.rowRect(QPoint(5, rows[2].second + 1)).isValid());
  }
  // Back to the unscrolled position, so that the first row is in view for the pixel check.
  n.setOffset(0);
  area->SetVPos(0);
  const QImage shot = n.grab().toImage();
  ASSERT_TRUE(shot.save(shotPath("header")));
  // The switch of a group that is on shows the black square.
  const int top = areaRows(*area)[0].first, h = areaRows(*area)[0].second - top;
  // The switch is a 16 pixel square centred in the row's height, its left edge at 120 - 19 = 101.
  // The probe is 7 pixels in both ways: x 108 and, for a row 40 high, y top + 12 + 7.
  EXPECT_EQ(shot.pixel(120 - 19 + 7, top + (h - 16) / 2 + 7), qRgb(0, 0, 0));
}

TEST_F(Header, SelectionByPress)
{
  groups::GroupFixture& g = build();
  KVStoryNames2& n = make(g.project());
  struct Case {
    const char* name;
    const char* before;
    const char* anchor;
    int group;
    Qt::KeyboardModifiers mods;
    const char* after;
  };
  const Case cases[] = {
      {"plain press selects only the head", "011", nullptr, 0, Qt::NoModifier, "100"},
      {"plain press on a selected head keeps the others", "110", nullptr, 1, Qt::NoModifier, "110"},
      {"ctrl toggles", "100", nullptr, 2, Qt::ControlModifier, "101"},
      {"ctrl+shift acts as ctrl", "101", "V1", 0, Qt::ControlModifier | Qt::ShiftModifier, "001"},
      {"shift spans from the anchor with its state", "100", "V1", 2, Qt::ShiftModifier, "111"},
      {"shift from an unselected anchor clears the span", "011", "V1", 2, Qt::ShiftModifier, "000"},
      {"shift on the anchor keeps only the anchor's state", "111", "V2", 1, Qt::ShiftModifier, "010"},
      {"shift with no anchor changes nothing", "101", nullptr, 1, Qt::ShiftModifier, "101"},
  };
  for (const Case& c : cases) {
    select(c.before);
    // Set for each case, as the press before it has moved the anchor.
    n.anchor = c.anchor ? g.head(c.anchor) : nullptr;
    press(nameOf(c.group), c.mods);
    EXPECT_EQ(selection(), c.after) << c.name;
    // Every press on a name leaves the anchor on the pressed head, even a shift press that changed
    // no selection.
    EXPECT_EQ(n.anchor, g.head(c.group == 0 ? "V1" : c.group == 1 ? "V2" : "A1")) << c.name;
  }
  // The lanes between the two heads of a shift span are selected too.
  select("100");
  n.anchor = g.head("V1");
  press(nameOf(1), Qt::ShiftModifier);
  KLLocker lock;
  // V2's lanes stand between the two heads in the track list; V1's lie beyond its head, outside
  // the span.
  EXPECT_EQ(g.lane("V2", 'A')->selected, 1);
  EXPECT_EQ(g.lane("V1", 'A')->selected, 0);
}

// At width 120 the border is exact: x 100 still selects and x 101 switches, though the name box
// ends at 99 and the switch's box already starts at 100.
TEST_F(Header, PressOnTheSwitchFrameColumnSelects)
{
  groups::GroupFixture& g = build();
  KVStoryNames2& n = make(g.project());
  const int y = nameOf(0).y();
  press(QPoint(n.width() - 20, y));
  EXPECT_EQ(selection(), "100");
  EXPECT_EQ(g.head("V1")->off, 0);
  press(QPoint(n.width() - 19, y));
  EXPECT_EQ(g.head("V1")->off, 1);
  EXPECT_EQ(n.rowRect(QPoint(n.width() - 20, y)).right(), n.width() - 21);
  EXPECT_EQ(n.rowRect(QPoint(n.width() - 19, y)).left(), n.width() - 20);
}

TEST_F(Header, SwitchTurnsTheWholeGroupOffAndReportsEachTrack)
{
  groups::GroupFixture& g = build();
  KVStoryNames2& n = make(g.project());
  QSignalSpy changed(&n, &KVStoryNames2::ProjectChanged);
  QSignalSpy ended(&n, &KVStoryNames2::EndOperationSignal);
  // V1 is the oldest group: lanes, the lane filter track, the head and the
  // filter track over the head.
  std::set<KLTrack*> group;
  {
    KLLocker lock;
    // The list runs from the newest group to the oldest and this lane is V2's last track, so
    // whatever follows it belongs to V1.
    KLTrack* v2a = g.lane("V2", 'A');
    for (KLTrack* t = g.project()->tracks; t; t = t->next) {
      bool older = false;
      for (KLTrack* u = v2a->next; u; u = u->next) older |= u == t;
      if (older) group.insert(t);
    }
  }
  ASSERT_EQ(group.size(), 5u);
  // Drops reports made while the project was built, leaving those of the press.
  g_ranges.clear();
  press(QPoint(n.width() - 10, nameOf(0).y()));
  std::set<KLTrack*> reported;
  for (const RangeSeen& r : g_ranges) {
    EXPECT_EQ(r.t0, 0.0);
    EXPECT_EQ(r.t1, 356400.0);
    reported.insert(r.track);
  }
  // Compared as sets: a track may report more than once, but none may be missing and none from
  // another group may appear.
  EXPECT_EQ(reported, group);
  KLLocker lock;
  for (KLTrack* t = g.project()->tracks; t; t = t->next) EXPECT_EQ(t->off, group.count(t) ? 1 : 0) << t->name;
  // One signal for the whole group, not one per track.
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(ended.count(), 1);
  EXPECT_EQ(n.anchor, nullptr);
}

TEST_F(Header, ToolTipsOverBoxesOnly)
{
  groups::GroupFixture& g = build();
  KVStoryNames2& n = make(g.project());
  const auto rows = areaRows(*area);
  struct Case {
    QPoint at;
    const char* tip;
  };
  // A shown tip fades out on a timer: the cases without one come first.
  const Case cases[] = {
      {QPoint(10, rows[2].first - 1), ""},   // separator
      {QPoint(10, rows[2].second + 5), ""},  // below the last group
      {QPoint(10, rows[0].first + 2), "Track name"},
      {QPoint(n.width() - 5, rows[1].first + 2), "Enable/disable track"},
  };
  for (const Case& c : cases) {
    QHelpEvent e(QEvent::ToolTip, c.at, n.mapToGlobal(c.at));
    // Sent directly, so the tip is decided at once without waiting for the hover delay.
    QApplication::sendEvent(&n, &e);
    EXPECT_EQ(QToolTip::isVisible() ? QToolTip::text().toStdString() : std::string(), c.tip) << c.at.y();
  }
  // The tip is shared by the application and would otherwise outlast this test.
  QToolTip::hideText();
}

TEST_F(Header, PreferredWidth)
{
  KLProject* empty = newTimeline(0);
  KVStoryNames2& n = make(empty);
  EXPECT_EQ(n.preferredWidth(), 52);
  KVStoryNames2 none(nullptr, nullptr);
  EXPECT_EQ(none.preferredWidth(), 32);

  groups::GroupFixture& g = build();
  n.setProject(g.project());
  const QFontMetrics fm(n.font());
  int widest = 0;
  {
    KLLocker lock;
    // Measured before the rename, to show below that the new name is the widest.
    for (KLTrack* t = g.project()->tracks; t; t = t->next) widest = std::max(widest, fm.horizontalAdvance(t->name));
    KLTrackRename(g.lane("V1", 'B'), "a rather long lane name");
  }
  // The widest name plus 28, but at least 52: a name 100 pixels wide gives 128, one of 20 stays at
  // 52.
  EXPECT_EQ(n.preferredWidth(), std::max(52, fm.horizontalAdvance("a rather long lane name") + 28));
  EXPECT_GT(fm.horizontalAdvance("a rather long lane name"), widest);
}

TEST_F(Header, RightPressAsksForThePopupMenu)
{
  groups::GroupFixture& g = build();
  KVStoryNames2& n = make(g.project());
  QSignalSpy popup(&n, &KVStoryNames2::AskTimelinePopupMenu);
  // The first row starts at least 2 pixels down, so y 1 is on no row: the menu is asked for there
  // as well as over a name.
  QTest::mousePress(&n, Qt::RightButton, Qt::NoModifier, QPoint(5, 1));
  QTest::mousePress(&n, Qt::RightButton, Qt::NoModifier, nameOf(1));
  EXPECT_EQ(popup.count(), 2);
  EXPECT_EQ(selection(), "000");
}

} // namespace
