// The clip area: what a fixture timeline looks like (screenshots kept in the
// test home), the bands of the group layout, pixel probes of clips,
// transitions and the time cursor, the columns a cursor move repaints, and
// the time texts of tips and the status line.
#include "bodyfixture.h"

#include "timeline/kviconbuilder.h"
#include "timeline/kvmetrics.h"

#include "core/klcurve.h"
#include "core/kldatablock.h"

#include <QPaintEvent>

namespace {

using namespace body;

class Area : public BodyTest {
protected:
  void TearDown() override
  {
    area.reset();
    BodyTest::TearDown();
  }
  KVStoryTracks2& makeArea(KLProject* p, int w, int h, double t0, double t1)
  {
    area = std::make_unique<KVStoryTracks2>(nullptr, p);
    area->resize(w, h);
    area->SetTimeSegment(t0, t1);
    area->show();
    return *area;
  }
  QImage shot() { return area->grab().toImage().convertToFormat(QImage::Format_RGB32); }
  int clipTop(int group) { return areaRows(*area)[size_t(group)].first; }

  std::unique_ptr<KVStoryTracks2> area;
};

// Counts the paint events of a widget and keeps their rectangles.
struct PaintSpy : QObject {
  std::vector<QRect> rects;
  bool eventFilter(QObject*, QEvent* e) override
  {
    if (e->type() == QEvent::Paint)
      for (const QRect& r : static_cast<QPaintEvent*>(e)->region()) rects.push_back(r);
    return false;
  }
};

TEST_F(Area, FixtureTimelineScreenshots)
{
  groups::GroupFixture& g = build();
  KLProject* p = g.project();
  // Icons by the builder from a Solid Color clip (two icons) and a Gradient
  // clip (a strip) on the second video group.
  KLClip* red = e2e::place(e2e::effect("SolidColor KL2 native"), g.lane("V2", 'B'), 7, 12);
  KLClip* grad = e2e::gradient(g.lane("V2", 'A'), 13, 20, 0, 0.0, 0, 0, 255, 255, 255, 0);
  ASSERT_TRUE(red && grad);
  e2e::setColor(red, "Color", 255, 0, 0);
  {
    KLLocker lock;
    rec(red)->iconMode = KV_ICONS_TWO;
    KVClipIconCount(rec(red)->icons, red);
    rec(grad)->iconMode = KV_ICONS_STRIP;
    KVClipIconCount(rec(grad)->icons, grad);
    // Selected: the second clip wholly, the third only at its start edge.
    g["c2"]->selected = g["c2"]->marked = 1;
    g["c3"]->selected = 1;
    KLDataCurve(&g["s1"]->cls->df, g["s1"]->values, groups::kLevel, 0)->flags &= ~KL_CURVE_HIDDEN;
  }
  giveWaveform(g["s1"], 2);
  timelines.show(p);
  KVClipIconBuilderStart();
  const bool built = processUntil([&] {
    for (KLClip* c : {red, grad})
      for (uint32_t i = 0; i < rec(c)->icons->count; ++i)
        if (!rec(c)->icons->entries[i].picture) return false;
    return true;
  });
  KVClipIconBuilderStop();
  RenderShutdown();
  ASSERT_TRUE(built);

  KVStoryTracks2& a = makeArea(p, 1100, 400, 0, 22);
  a.openClipStrip(g["s1"]);
  a.SetTime(9.5);
  const int bottom = areaRows(a).back().second;
  ASSERT_LT(bottom, a.height());
  QImage on = shot();
  ASSERT_TRUE(on.save(shotPath("cliparea")));

  // The red icons fill the solid clip's ends, the plain fill lies between.
  const int v2 = clipTop(1);
  const QRgb leftIcon = on.pixel(a.timeToX(7) + 12, v2 + 10);
  EXPECT_EQ(qRed(leftIcon), 255);
  EXPECT_LT(qGreen(leftIcon), 30);
  EXPECT_EQ(on.pixel(a.timeToX(9.5) + 30, v2 + 10), rgb(KL_COLOR_CLIP));
  // The gradient's icons stand the right way up: the top line of the
  // picture (its last row in memory) at the top of the icon.
  const KLPicture* first = rec(grad)->icons->entries[0].picture;
  auto memoryRow = [&](int row) {
    const uint8_t* px = first->Pixels32 + size_t(row) * first->Width * 4 + first->Width / 2 * 4;
    return qRgb(px[2], px[1], px[0]);
  };
  const KVGroupBands b2 = [&] { KLLocker l; return KVGroupLayout(g.head("V2")); }();
  const int ix = a.timeToX(13) + 20;
  auto near = [](QRgb x, QRgb y) {
    return std::abs(qRed(x) - qRed(y)) < 40 && std::abs(qGreen(x) - qGreen(y)) < 40 &&
           std::abs(qBlue(x) - qBlue(y)) < 40;
  };
  EXPECT_TRUE(near(on.pixel(ix, v2 + 2), memoryRow(first->Height - 1)));
  EXPECT_TRUE(near(on.pixel(ix, v2 + b2.picture - 3), memoryRow(0)));
  EXPECT_FALSE(near(memoryRow(0), memoryRow(first->Height - 1)));
  // The strip sits under the sound clip, inside the strip band.
  KLsbClipParams* strip = rec(g["s1"])->strip;
  ASSERT_NE(strip, nullptr);
  EXPECT_TRUE(strip->isVisible());
  EXPECT_EQ(strip->x(), a.timeToX(0));
  EXPECT_EQ(strip->width(), a.timeToX(5) - a.timeToX(0));
  // The area below the last group.
  EXPECT_EQ(on.pixel(5, a.height() - 3), rgb(KL_COLOR_TIMELINE_BACKGROUND));

  a.SetClipBoundsMode(0);
  QImage off = shot();
  ASSERT_TRUE(off.save(shotPath("cliparea-nobounds")));
  // The handle frame of the first clip's left edge goes with the bounds.
  const int v1 = clipTop(0);
  const int x0 = a.timeToX(0);
  EXPECT_EQ(on.pixel(x0 + 3, v1 + 5), rgb(KL_COLOR_CLIP_BORDER));
  EXPECT_EQ(off.pixel(x0 + 3, v1 + 5), rgb(KL_COLOR_CLIP));
  // Bounds off takes the lone edge flag of the third clip away.
  EXPECT_EQ(g["c3"]->selected, 0);
  EXPECT_EQ(g["c2"]->selected, 1);
}

TEST_F(Area, GroupBands)
{
  groups::GroupFixture& g = build(kGroups);
  g.build("clip s2 A1 B 5 9\n");
  giveWaveform(g["s1"], 1);
  giveWaveform(g["s2"], 2);
  const int h12 = QFontMetrics(QFont("Helvetica", 12, QFont::Normal, false)).height();
  const int row = KVFilterRowHeight();
  const int trans = QFontMetrics(KLPrefsFont(KL_FONT_CLIP)).height() + 1;
  KLLocker lock;
  struct Case {
    const char* head;
    int picture, laneFilters, transition, transitionFilters;
  };
  const Case cases[] = {
      {"V1", h12 + 2, row, trans, row},
      {"V2", h12 + 2, 0, 0, 0},
      // One and two channels: two lines.
      {"A1", 2 * h12 + 2, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const KVGroupBands b = KVGroupLayout(g.head(c.head));
    EXPECT_EQ(b.picture, c.picture) << c.head;
    EXPECT_EQ(b.label, KVLabelRowHeight()) << c.head;
    EXPECT_EQ(b.laneFilters, c.laneFilters) << c.head;
    EXPECT_EQ(b.transition, c.transition) << c.head;
    EXPECT_EQ(b.transitionFilters, c.transitionFilters) << c.head;
    EXPECT_EQ(KVGroupHeight(g.head(c.head)), b.height()) << c.head;
  }
}

TEST_F(Area, StackedFromTheOldestGroupWithAWiderGapAboveSound)
{
  groups::GroupFixture& g = build();
  KVStoryTracks2& a = makeArea(g.project(), 600, 300, 0, 10);
  const auto rows = areaRows(a);
  ASSERT_EQ(rows.size(), 3u);
  KLLocker lock;
  EXPECT_EQ(rows[0].first, 2);
  EXPECT_EQ(rows[1].first, rows[0].second + 2);
  EXPECT_GT(KVGroupGap(g.head("A1")), 2);
  EXPECT_EQ(rows[2].first, rows[1].second + KVGroupGap(g.head("A1")));
  EXPECT_EQ(rows[2].second - rows[2].first, KVGroupHeight(g.head("A1")));
  EXPECT_EQ(a.paintAll(nullptr), rows[2].second);
}

TEST_F(Area, ClipAndTransitionDetailsByWidth)
{
  // At 1 s = 100 px: a clip of z px, a wide one, a narrow and a wide
  // transition.
  const int z = zone();
  const double narrow = (3 * z - 1) / 100.0;
  char text[512];
  std::snprintf(text, sizeof text,
                "video\nclip n V1 A 0 %f\nclip w V1 B 2 5\nclip w2 V1 A 4 8\ntrans tn V1 4 %f %f B A\n"
                "video\nclip x V2 A 0 3\nclip y V2 B 2 5\ntrans tw V2 2 3 2.5 A B\n",
                narrow, 4 + narrow, 4 + narrow / 2);
  groups::GroupFixture& g = build(text);
  KVStoryTracks2& a = makeArea(g.project(), 1000, 200, 0, 10);
  const int v1 = clipTop(0), v2 = clipTop(1);
  const KVGroupBands b1 = [&] { KLLocker l; return KVGroupLayout(g.head("V1")); }();
  const KVGroupBands b2 = [&] { KLLocker l; return KVGroupLayout(g.head("V2")); }();
  const int t1 = v1 + b1.picture + b1.label + b1.laneFilters; // transition rows
  const int t2 = v2 + b2.picture + b2.label + b2.laneFilters;
  // Pixels of the label colour inside a rectangle.
  auto inked = [](const QImage& img, int x0, int x1, int y0, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) n += img.pixel(x, y) == rgb(KL_COLOR_CLIP_TEXT);
    return n;
  };
  for (int bounds : {1, 0}) {
    a.SetClipBoundsMode(bounds);
    const QImage img = shot();
    SCOPED_TRACE(bounds ? "bounds on" : "bounds off");
    // Narrow clip: frame and fill only, no label.
    EXPECT_EQ(img.pixel(2, v1 + 5), rgb(KL_COLOR_CLIP));
    EXPECT_EQ(inked(img, 1, 3 * z - 2, v1 + 1, v1 + b1.picture + b1.label - 1), 0);
    // Wide clip: a handle frame with bounds only; its label always.
    const int xw = a.timeToX(2);
    EXPECT_EQ(img.pixel(xw + 3, v1 + 5), rgb(bounds ? KL_COLOR_CLIP_BORDER : KL_COLOR_CLIP));
    EXPECT_GT(inked(img, xw + z, a.timeToX(4) - z, v1 + b1.picture, v1 + b1.picture + b1.label), 0);
    // Narrow transition: no handle, no label.
    const int xn = a.timeToX(4);
    EXPECT_EQ(img.pixel(xn + 3, t1 + 4), rgb(KL_COLOR_CLIP));
    EXPECT_EQ(inked(img, xn + 1, xn + 3 * z - 2, t1 + 1, t1 + b1.transition - 1), 0);
    // Wide transition: handles with bounds, its label either way.
    const int xt = a.timeToX(2);
    EXPECT_EQ(img.pixel(xt + 3, t2 + 4), rgb(bounds ? KL_COLOR_CLIP_BORDER : KL_COLOR_CLIP));
    EXPECT_GT(inked(img, xt + z, a.timeToX(3) - z, t2 + 1, t2 + b2.transition - 1), 0);
  }
}

TEST_F(Area, TimeCursorColumns)
{
  groups::GroupFixture& g = build();
  KVStoryTracks2& a = makeArea(g.project(), 500, 200, 0, 10);
  struct Case {
    const char* name;
    double t0, t1, t;
    bool dotted;
  };
  // 500 px over 10 s: a frame is 2 px; over 1 s, 20 px; over 20 s, 1 px.
  const Case cases[] = {
      {"frame of 20 px", 0, 1, 0.5, true},
      {"frame of 2 px", 0, 10, 3.0, false},
      {"frame of 1 px", 0, 20, 7.0, false},
  };
  for (const Case& c : cases) {
    a.SetTimeSegment(c.t0, c.t1);
    a.SetTime(c.t);
    const QImage img = shot();
    const int x = a.timeToX(c.t);
    const int end = a.timeToX(std::trunc(25 * c.t + 1.00001) / 25);
    for (int y : {0, 50, 199}) EXPECT_EQ(img.pixel(x, y), rgb(KL_COLOR_TIME_CURSOR)) << c.name << " y " << y;
    int cursorPixels = 0;
    // The dotted line closes the cursor's width, end - x - 1.
    for (int y = 0; y < 200; ++y) cursorPixels += img.pixel(end - 2, y) == rgb(KL_COLOR_TIME_CURSOR);
    if (c.dotted) {
      EXPECT_GT(cursorPixels, 50) << c.name;
      EXPECT_LT(cursorPixels, 150) << c.name;
    } else if (end - 2 > x) {
      EXPECT_EQ(cursorPixels, 0) << c.name;
    }
  }
  // On the right edge but before the window's end: one pixel in.
  a.SetTimeSegment(0, 10.0004);
  a.SetTime(10);
  EXPECT_EQ(a.timeToX(10), 500);
  EXPECT_EQ(shot().pixel(499, 100), rgb(KL_COLOR_TIME_CURSOR));
}

TEST_F(Area, WithoutAProjectOnlyBackgroundAndCursor)
{
  KVStoryTracks2& a = makeArea(nullptr, 300, 120, 0, 10);
  a.SetTime(5);
  const QImage img = shot();
  const int x = a.timeToX(5);
  for (int y = 0; y < img.height(); y += 7)
    for (int px = 0; px < img.width(); ++px)
      EXPECT_EQ(img.pixel(px, y), rgb(px == x ? KL_COLOR_TIME_CURSOR : KL_COLOR_TIMELINE_BACKGROUND)) << px << "," << y;
}

TEST_F(Area, CursorMoveRepaintsOnlyOldAndNewColumns)
{
  groups::GroupFixture& g = build();
  KVStoryTracks2& a = makeArea(g.project(), 500, 200, 0, 1);
  a.SetTime(0.2);
  QApplication::processEvents();
  PaintSpy spy;
  a.installEventFilter(&spy);
  const QRect before = a.cursorRect();
  a.SetTime(0.6);
  const QRect after = a.cursorRect();
  QApplication::processEvents();
  ASSERT_FALSE(spy.rects.empty());
  QRegion painted;
  for (const QRect& r : spy.rects) painted += r;
  EXPECT_EQ(painted, QRegion(before) + QRegion(after));
  // Within the time tolerance nothing is painted.
  spy.rects.clear();
  a.SetTime(0.600004);
  QApplication::processEvents();
  EXPECT_TRUE(spy.rects.empty());
  a.removeEventFilter(&spy);
}

TEST_F(Area, MoveOutlineIsStateDrawnByPaints)
{
  // The edge-flagged clip of V2 outlined 2 s later in its own rows and, with
  // k = -1, in the rows of the older group V1 above it (each group shows the
  // group one newer than itself).
  groups::GroupFixture& g = build();
  g["c3"]->selected = 1;
  KVStoryTracks2& a = makeArea(g.project(), 600, 300, 0, 12);
  const auto rows = areaRows(a);
  auto outlined = [&](const QImage& img, int group) {
    const int x = a.timeToX(1 + 2), top = rows[size_t(group)].first;
    int n = 0;
    for (int y = top; y < top + 30; ++y) n += img.pixel(x, y) == rgb(KL_COLOR_TRACK_BORDER);
    return n;
  };
  const QImage before = shot();
  a.setMoveOutline(2.0, 0);
  const QImage own = shot();
  EXPECT_GT(outlined(own, 1), outlined(before, 1) + 3);
  EXPECT_EQ(outlined(own, 0), outlined(before, 0));
  a.setMoveOutline(2.0, -1);
  const QImage newer = shot();
  EXPECT_GT(outlined(newer, 0), outlined(before, 0) + 3);
  EXPECT_EQ(outlined(newer, 1), outlined(before, 1));
  a.clearMoveOutline();
  EXPECT_EQ(shot(), before);
}

TEST_F(Area, TimeTexts)
{
  KVStoryTracks2 a(nullptr, nullptr);
  struct Case {
    KLTimeStyle style;
    double fps, t;
    const char* text;
  };
  const Case cases[] = {
      {KLTimeFrames, 25, 75.5, "1887"},
      {KLTimeTimecode, 25, 75.5, "1:15:12"},
      {KLTimeSeconds, 25, 75.5, " 1:15.50"},
      {KLTimeTimecode, 25, 9.48, "09:12"},
      {KLTimeTimecode, 25, 3725.0, "1:02:05:00"},
      {KLTimeSeconds, 25, 9.5, "9.50"},
      {KLTimeSeconds, 25, 3725.25, "01: 2:5.25"},
      {KLTimeFrames, 30, 1.0, "30"},
  };
  for (const Case& c : cases) {
    a.SetTimestyle(c.style);
    a.fps = c.fps;
    EXPECT_EQ(a.formatAreaTime(c.t).toStdString(), c.text) << c.t;
  }
  a.SetTimestyle(KLTimeSeconds);
  EXPECT_EQ(a.rangeTipText(1.5, 4.0).toStdString(), "[1.50, 4.00[ = 2.50");
  EXPECT_EQ(a.moveTipText(1.5, 4.0, 0.5).toStdString(), "[1.50, 4.00[ = 2.50 (+0.50)");
  EXPECT_EQ(a.moveTipText(1.5, 4.0, -0.75).toStdString(), "[1.50, 4.00[ = 2.50 (-0.75)");
  a.showRangeTip(10, 1.5, 4.0);
  ASSERT_NE(a.tip(), nullptr);
  EXPECT_EQ(a.tip()->text().toStdString(), "[1.50, 4.00[ = 2.50");
  a.hideTip();
  EXPECT_EQ(a.tip(), nullptr);
}

TEST_F(Area, StatusLineTexts)
{
  groups::GroupFixture& g = build();
  char s[KL_TIME_TEXT], e[KL_TIME_TEXT], d[KL_TIME_TEXT];
  KLFormatTime(s, 3);
  KLFormatTime(e, 8);
  KLFormatTime(d, 5);
  const std::string range = std::string("[") + s + ", " + e + "[ = " + d;
  EXPECT_EQ(KVRangeInfoText(3, 8).toStdString(), range);
  EXPECT_EQ(KVClipInfoText(g["c2"]).toStdString(), KVClipTitle(g["c2"]).toStdString() + " : " + range);
}

} // namespace
