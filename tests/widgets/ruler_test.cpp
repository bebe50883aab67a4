// The time ruler's ticks, labels, mark and picked times, worked out by hand.
#include "widgets/kltimeruler.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

KLRulerView view(double s, double e, int style, int w, int h = 20)
{
  KLRulerView v;
  v.start = s;
  v.end = e;
  v.style = style;
  v.width = w;
  v.height = h;
  v.charWidth = 7;
  v.lineHeight = 14;
  return v;
}

std::vector<QString> texts(const KLRulerPicture& p, int fromX = -1000000)
{
  std::vector<QString> out;
  for (const KLRulerLabel& l : p.labels)
    if (l.x >= fromX) out.push_back(l.text);
  return out;
}

TEST(Ruler, FramesOverFourSecondsInFourHundredPixels)
{
  // digits 3, label width 28, 4 pixels a frame, 100 a second: a tick every
  // 5 frames, one every second, a label every second.
  const KLRulerPicture p = rulerPicture(view(0, 4, KLTimeFrames, 400));
  EXPECT_TRUE(p.outline);
  std::vector<KLRulerTick> want;
  for (int k = 0; k < 20; ++k) want.push_back({20 * k, 18, 20});
  for (int k = 0; k < 4; ++k) want.push_back({100 * k, 16, 20});
  EXPECT_EQ(p.ticks, want);
  const std::vector<KLRulerLabel> labels = {{0, "0"}, {100, "25"}, {200, "50"}, {300, "75"}};
  EXPECT_EQ(p.labels, labels);
}

TEST(Ruler, FrameLabelsStayOnTheirGridWhenTheRangeStartsBetween)
{
  // 10 pixels a second, label width 28: a label every 5 seconds, at multiples
  // of 5 s whatever the start.
  const KLRulerPicture p = rulerPicture(view(3.3, 33.3, KLTimeFrames, 300));
  EXPECT_EQ(texts(p), (std::vector<QString>{"0", "125", "250", "375", "500", "625", "750"}));
  EXPECT_EQ(p.labels[1].x, 17);  // 5 s is 1.7 s after the start
}

TEST(Ruler, SecondsLabels)
{
  // Half-second steps: whole seconds without decimals, minutes past 60 s.
  const KLRulerPicture late = rulerPicture(view(58.5, 62, KLTimeSeconds, 400));
  EXPECT_EQ(texts(late), (std::vector<QString>{"58", "58.50", "59", "59.50", "60", "1:00.50", "1:01", "1:01.50",
                                                "1:02"}));
  EXPECT_EQ(late.labels[2].x, 57 + 2);
  const KLRulerPicture early = rulerPicture(view(0, 4, KLTimeSeconds, 400));
  EXPECT_EQ(texts(early)[3], "1.50");
  // Each label has a tick down from the bottom edge, half a line high.
  EXPECT_EQ(early.ticks[3], (KLRulerTick{150, 20, 14}));
}

TEST(Ruler, TimecodeLabelsFiveFramesApart)
{
  // 40 pixels a frame against a label width of 84: a label every 5 frames.
  const KLRulerPicture p = rulerPicture(view(12, 13.5, KLTimeTimecode, 1500));
  const std::vector<QString> got = texts(p, 0);
  ASSERT_GE(got.size(), 6u);
  EXPECT_EQ(std::vector<QString>(got.begin(), got.begin() + 6),
            (std::vector<QString>{"00:00:12:00", "00:00:12:05", "00:00:12:10", "00:00:12:15", "00:00:12:20",
                                  "00:00:13:00"}));
  EXPECT_EQ(p.labels.front().text, "00:00:11:00");  // the second before starts the drawing
}

TEST(Ruler, TimecodeOffsetAndHourWrap)
{
  KLRulerView v = view(0, 4, KLTimeTimecode, 400);
  v.offset = 3600;
  EXPECT_EQ(rulerPicture(v).labels.front(), (KLRulerLabel{2, "01:00:00:00"}));
  v.offset = 100 * 3600.0;
  EXPECT_EQ(rulerPicture(v).labels.front().text, "00:00:00:00");
  v.offset = 99 * 3600.0 + 3599;
  EXPECT_EQ(texts(rulerPicture(v)), (std::vector<QString>{"99:59:59:00", "00:00:00:00", "00:00:01:00",
                                                            "00:00:02:00"}));
}

TEST(Ruler, MarkAndPick)
{
  const KLRulerView v = view(0, 4, KLTimeFrames, 400);
  int x = 0, w = 0;
  ASSERT_TRUE(rulerMark(v, 1.0, 25, &x, &w));
  EXPECT_EQ(x, 100);
  EXPECT_EQ(w, 3);
  ASSERT_TRUE(rulerMark(v, 1.0, 1000, &x, &w));  // narrower than a pixel: one pixel
  EXPECT_EQ(w, 1);

  EXPECT_DOUBLE_EQ(rulerPick(v, 200, 25), 2.0);
  KLRulerView shifted = v;
  shifted.start = 0.039;
  shifted.end = 4.039;
  EXPECT_DOUBLE_EQ(rulerPick(shifted, 200, 25), 2.0);  // 2.039 s snaps down
  EXPECT_DOUBLE_EQ(rulerPick(v, 500, 25), 5.0);        // not limited to the range
}

TEST(Ruler, DegenerateViewsDrawNothing)
{
  const KLRulerView cases[] = {
      view(2, 2, KLTimeFrames, 400), view(3, 2, KLTimeSeconds, 400), view(0, 4, KLTimeTimecode, 0),
      view(0, 4, 3, 400),  // an unknown style draws only the mark
  };
  for (const KLRulerView& v : cases) {
    const KLRulerPicture p = rulerPicture(v);
    EXPECT_TRUE(p.ticks.empty() && p.labels.empty() && !p.outline) << v.style;
  }
  KLRulerView noRate = view(0, 4, KLTimeFrames, 400);
  noRate.frameRate = 0;
  EXPECT_TRUE(rulerPicture(noRate).ticks.empty());
  int x = 0, w = 0;
  EXPECT_FALSE(rulerMark(cases[0], 2, 25, &x, &w));
  EXPECT_TRUE(rulerMark(cases[3], 2, 25, &x, &w));
}

TEST(Ruler, HugeTimesEndInBoundedWork)
{
  // Frame steps vanish in the rounding of a time this large; drawing still
  // ends after a bounded number of labels.
  const KLRulerPicture p = rulerPicture(view(1e17, 1e17 + 1000, KLTimeTimecode, 800000));
  EXPECT_LE(p.labels.size(), 100000u);
}

} // namespace
