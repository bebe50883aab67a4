// Time texts, timecode fields and the style menus' items.
#include "widgets/kltimetext.h"

#include <gtest/gtest.h>

namespace {

// Pins down the time texts, the timecode split and the style menus' items with tables worked out
// by hand. The functions under test get what they need as arguments, so the tests share no state
// and can run in any order. The item tests go both ways, from menu id to style and back, and
// include values outside the known range.
TEST(FormatTime, AllStylesAt25Fps)
{
  // Frame texts are time * 25 with one decimal when there is a fraction: 0.5016 s is 12.54 frames,
  // shown as 12.5, and 0.4816 s is 12.04, shown as 12.0.
  struct Case {
    double t;
    int style;
    const char* text;
  } const cases[] = {
      {2.0, KLTimeFrames, "50"},
      {0.5, KLTimeFrames, "12.5"},
      {-0.5, KLTimeFrames, "-12"},  // a negative fraction falls to the whole frame
      {0.5016, KLTimeFrames, "12.5"},
      {0.4816, KLTimeFrames, "12.0"},
      {0, KLTimeTimecode, " 00:00:00:00"},
      {3661.5, KLTimeTimecode, " 01:01:01:12"},
      {-2.04, KLTimeTimecode, "-00:00:02:01"},
      {90000, KLTimeTimecode, " 01:00:00:00"},  // wraps at 24 hours
      {0.48, KLTimeTimecode, " 00:00:00:12"},
      {3661.5, 7, " 01:01:01:12"},               // any other style is timecode
      // A hair below a whole second is that second's first frame, not frame 25.
      {4.999999, KLTimeTimecode, " 00:00:05:00"},
      {5, KLTimeSeconds, "5.00s"},
      {65.5, KLTimeSeconds, "1m 5.50s"},
      {3605, KLTimeSeconds, "1h 0m 5.00s"},
      {0.004, KLTimeSeconds, "0.00s"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatTime(c.t, 25.0, KLTimeStyle(c.style)), c.text) << c.t << " " << c.style;
}

TEST(SplitTimecode, DropsTheSign)
{
  // At 29.97, 59.99 s is frame 29, as 0.99 * 29.97 = 29.67 is cut, not rounded up to 30.
  struct Case {
    double t, fps;
    int h, m, s, f;
  } const cases[] = {
      {-3661.5, 25, 1, 1, 1, 12},
      {3725.48, 25, 1, 2, 5, 12},
      {90000, 25, 1, 0, 0, 0},
      {59.99, 29.97, 0, 0, 59, 29},
      {4.999999, 25, 0, 0, 5, 0},
  };
  for (const Case& c : cases) {
    // No expected field is negative, so an output left unwritten shows up as -1.
    int h = -1, m = -1, s = -1, f = -1;
    splitTimecode(c.t, c.fps, &h, &m, &s, &f);
    EXPECT_EQ(h, c.h) << c.t;
    EXPECT_EQ(m, c.m) << c.t;
    EXPECT_EQ(s, c.s) << c.t;
    EXPECT_EQ(f, c.f) << c.t;
  }
}

TEST(StyleItems, TimeStyleIdsAreNotTheStyles)
{
  EXPECT_EQ(timeStyleOfItem(0), KLTimeFrames);
  EXPECT_EQ(timeStyleOfItem(1), KLTimeSeconds);
  EXPECT_EQ(timeStyleOfItem(2), KLTimeTimecode);
  EXPECT_EQ(timeStyleOfItem(9), KLTimeTimecode);
  EXPECT_EQ(timeStyleItem(KLTimeFrames), 0);
  EXPECT_EQ(timeStyleItem(KLTimeSeconds), 1);
  EXPECT_EQ(timeStyleItem(KLTimeTimecode), 2);
  EXPECT_EQ(timeStyleItem(KLTimeStyle(7)), 2);

  auto ids = [](const std::vector<KLStyleItem>& items) {
    std::vector<int> out;
    for (const KLStyleItem& i : items) out.push_back(i.id);
    return out;
  };
  // Bit n of the mask admits the item with id n: 5 is binary 101 and yields ids 0 and 2.
  EXPECT_EQ(ids(timeStyleItems(7)), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(ids(timeStyleItems(4)), (std::vector<int>{2}));
  EXPECT_EQ(ids(timeStyleItems(5)), (std::vector<int>{0, 2}));
}

TEST(StyleItems, FieldStyleMasksAndTexts)
{
  // The two directions fall back differently: an unknown id becomes KLFieldNone, while the unknown
  // style 9 becomes item 5.
  EXPECT_EQ(fieldStyleOfItem(3), KLFieldDeinterlaceUpper);
  EXPECT_EQ(fieldStyleOfItem(9), KLFieldNone);
  EXPECT_EQ(fieldStyleOfItem(-1), KLFieldNone);
  EXPECT_EQ(fieldStyleItem(4), 4);
  EXPECT_EQ(fieldStyleItem(9), 5);

  const auto timeline = fieldStyleItems(7);
  ASSERT_EQ(timeline.size(), 3u);
  EXPECT_STREQ(timeline[0].text, "No Fields (progressive frame)");
  EXPECT_STREQ(timeline[1].text, "Upper field first");
  EXPECT_STREQ(timeline[2].text, "Lower field first");

  // Mask bits beyond the six items are ignored. The wording depends on the mask too: item 1 reads
  // "Upper field" here but "Upper field first" under mask 7.
  const auto player = fieldStyleItems(0xFFFF);
  ASSERT_EQ(player.size(), 6u);
  EXPECT_STREQ(player[1].text, "Upper field");
  EXPECT_STREQ(player[2].text, "Lower field");
  EXPECT_STREQ(player[5].text, "Deinterlace (use both fields)");
  EXPECT_EQ(player[5].id, 5);
}

} // namespace
