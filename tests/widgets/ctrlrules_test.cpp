// The value controls' rules without a display: value texts, the slider's and
// the dial's mouse mappings, dialog placement, writing at a time and the
// Selector's choice.
#include "widgets/klctrlrules.h"

#include "core/kldatablock.h"
#include "core/kldataform.h"

#include <gtest/gtest.h>

namespace {

TEST(CtrlRules, ValueTexts)
{
  EXPECT_EQ(sliderValueText(0.5, 2), "0.50");
  EXPECT_EQ(sliderValueText(-3.79, 0), "-3");
  EXPECT_EQ(sliderValueText(1.0 / 3, 3), "0.333");
  EXPECT_EQ(angleValueText(-400.0 / 360, 2), "-1x - 40.00\u00b0");
  EXPECT_EQ(angleValueText(-400.0 / 360, 0), "-1x - 40\u00b0");
  EXPECT_EQ(angleValueText(90.0 / 360, 2), "90.00\u00b0");
  EXPECT_EQ(angleValueText(-90.0 / 360, 2), "-90.00\u00b0");
  EXPECT_EQ(angleValueText(1120.0 / 360, 1), "3x + 40.0\u00b0");
  EXPECT_EQ(angleValueText(1.0, 2), "1x + 0.00\u00b0");
  EXPECT_EQ(angleSampleText(2), "2777777x + 280.00\u00b0");
}

TEST(CtrlRules, SliderMapsTheMouseToAValue)
{
  SliderTrack t;
  t.lowWidth = 20;
  t.highWidth = 20;
  t.areaWidth = 163;  // track from 36, 100 pixels long
  ASSERT_EQ(t.start(), 36);
  ASSERT_EQ(t.length(), 100);
  struct Case {
    double value, low;
    int x;
    bool left, right, drag;
    double want;
  };
  const Case cases[] = {
      {0.5, 0, 5, true, false, false, 0.49},     // a click left of the track steps down
      {0.5, 0.495, 5, true, false, false, 0.495},  // and stops at the range low
      {0.5, 0, 5, false, true, false, 0},         // the right button jumps there
      {0.5, 0, 5, true, false, true, 0},          // as does a drag
      {0.5, 0, 36 + 25, true, false, false, 0.25},
      {0.5, 0, 36 + 25, false, true, false, 0.5},  // only the left button sets on the track
      {0.5, 0, 36, true, false, true, 0},
      {0.5, 0, 36 + 100, true, false, false, 0.51},  // right of the track steps up
      {0.995, 0, 150, true, false, false, 1.0},
      {0.5, 0, 150, false, true, false, 1.0},
  };
  for (const Case& c : cases) {
    t.rangeLow = c.low;
    EXPECT_DOUBLE_EQ(t.valueAt(c.value, c.x, c.left, c.right, c.drag), c.want) << c.value << " at " << c.x;
  }
  t.rangeLow = 0;
  t.step = 0;  // no step: whole units
  EXPECT_DOUBLE_EQ(t.valueAt(0.5, 5, true, false, false), 0);

  // The marker stays within L - 2 pixels; below the range it goes left of
  // the track.
  EXPECT_EQ(t.markerOffset(0.5), 49);
  EXPECT_EQ(t.markerOffset(1.0), 98);
  EXPECT_EQ(t.markerOffset(7.0), 98);
  EXPECT_EQ(t.markerOffset(-0.5), -49);

  // An empty range or a track no longer than 1 pixel: nothing to click on.
  SliderTrack empty = t;
  empty.rangeHigh = empty.rangeLow;
  EXPECT_FALSE(empty.usable());
  EXPECT_EQ(empty.valueAt(0.5, 5, true, false, false), 0.5);
  EXPECT_EQ(empty.valueAt(0.5, 60, true, false, true), 0.5);
  SliderTrack narrow = t;
  narrow.areaWidth = 64;  // L = 1
  EXPECT_FALSE(narrow.usable());
  EXPECT_EQ(narrow.valueAt(0.5, 200, true, false, false), 0.5);
}

TEST(CtrlRules, DialTakesTheShortestTurn)
{
  EXPECT_DOUBLE_EQ(dialMouseDegrees(0, 0), 270.0);  // the centre
  EXPECT_DOUBLE_EQ(dialMouseDegrees(0, -5), 0);
  EXPECT_NEAR(dialMouseDegrees(5, 0), 90.0, 1e-6);
  EXPECT_NEAR(dialMouseDegrees(0, 5), 180.0, 1e-6);
  EXPECT_NEAR(dialMouseDegrees(-5, 0), 270.0, 1e-6);
  EXPECT_NEAR(dialMouseDegrees(5, -5), 45.0, 1e-6);
  EXPECT_NEAR(dialMouseDegrees(-5, -5), 315.0, 1e-6);

  // Past 12 o'clock the value carries on into the next turn.
  EXPECT_NEAR(dialTurn(350.0 / 360, 10, -10, 10) * 360, 370.0, 1e-9);
  EXPECT_DOUBLE_EQ(dialTurn(350.0 / 360, 10, 0, 1), 1.0);
  EXPECT_NEAR(dialTurn(10.0 / 360, 350, -10, 10) * 360, -10.0, 1e-9);
  EXPECT_NEAR(dialTurn(-30.0 / 360, 300, -10, 10) * 360, -60.0, 1e-9);
  EXPECT_NEAR(dialTurn(2.0 + 90.0 / 360, 180, -10, 10) * 360, 720.0 + 180.0, 1e-9);

  EXPECT_EQ(dialPoint(0, 20, 16, 15), QPoint(20, 1));
  // The dial's pi is a hair short, so 3 o'clock lands a pixel above the
  // centre row once truncated.
  EXPECT_EQ(dialPoint(0.25, 20, 16, 15), QPoint(35, 15));
  EXPECT_EQ(dialPoint(1.5, 20, 16, 15), QPoint(20, 31));
}

TEST(CtrlRules, ValueDialogGoesBelowTheLabelOrAboveNearTheBottom)
{
  const QRect label(100, 200, 50, 20);
  EXPECT_EQ(valueDialogPos(40, label, 108, 1000), QPoint(72, 252));
  EXPECT_EQ(valueDialogPos(40, label, 108, 409), QPoint(72, 252));
  EXPECT_EQ(valueDialogPos(40, label, 108, 408), QPoint(72, 200 - 108 - 64));
}

TEST(CtrlRules, AValueAtATimeGoesToTheNearestKeyUntilTheCurveHasTwo)
{
  KLDataForm* form = KLDataFormNew();
  KLDataFormAddField(form, KLDF_SLIDER, "Level", 1);
  KLDataFormAddField(form, KLDF_FLOAT, "Plain", 1);
  KLDataBlock* block = KLDataBlockNew(form);
  KLCurve* curve = KLDataCurve(form, block, 0, 0);
  const int before = KLCurveKeyCount(curve);
  ASSERT_LT(before, 2);
  const double a[3] = {0.3, 0, 0};
  ASSERT_EQ(writeValueAtTime(form, block, 0, 0, 0.7, a), 1);
  EXPECT_EQ(KLCurveKeyCount(curve), 1);
  double out[3];
  ASSERT_TRUE(KLDataGetValue(form, block, 0, 0, 0.1, out));
  EXPECT_DOUBLE_EQ(out[0], 0.3);  // one key: the same value everywhere

  const double b[3] = {0.9, 0, 0};
  ASSERT_EQ(KLDataSetValue(form, block, 0, 0, 1.0, b), 1);
  const int two = KLCurveKeyCount(curve);
  ASSERT_EQ(two, 2);
  const double c[3] = {0.1, 0, 0};
  ASSERT_EQ(writeValueAtTime(form, block, 0, 0, 0.5, c), 1);
  EXPECT_EQ(KLCurveKeyCount(curve), 3);  // a key of its own at the time
  ASSERT_TRUE(KLDataGetValue(form, block, 0, 0, 0.5, out));
  EXPECT_DOUBLE_EQ(out[0], 0.1);

  // A plain value has no curve and is simply set.
  ASSERT_EQ(writeValueAtTime(form, block, 1, 0, 0.5, b), 1);
  ASSERT_TRUE(KLDataGetValue(form, block, 1, 0, 0, out));
  EXPECT_DOUBLE_EQ(out[0], 0.9);
  KLDataBlockFree(form, block);
  KLDataFormFree(form);
}

TEST(CtrlRules, SelectorWalksFormItemsThenAddedItems)
{
  const std::vector<SelectorItem> form{{0, 0}, {1, 1}, {5, 5}};
  const std::vector<SelectorItem> added{{-2, 7}, {-3, 1}};
  struct Case {
    int32_t field;
    int id;
    int formItem, addedItem;
    bool store;
    int32_t value;
  };
  const Case cases[] = {
      {1, 0, 0, -1, true, 0},     // Off chosen while On is stored
      {1, 1, 1, -1, false, 0},    // the chosen one again: nothing
      {0, 5, 2, -1, true, 5},
      {0, -2, -1, 0, true, 7},    // an added item
      {7, -2, -1, -1, false, 0},  // already its value
      {0, -3, -1, 1, true, 1},
      {0, 9, -1, -1, false, 0},   // no item of that id
  };
  for (const Case& c : cases) {
    const SelectorPick p = selectorPick(form, added, c.field, c.id);
    EXPECT_EQ(p.formItem, c.formItem) << c.id;
    EXPECT_EQ(p.added, c.addedItem) << c.id;
    EXPECT_EQ(p.store, c.store) << c.id;
    if (c.store) {
      EXPECT_EQ(p.value, c.value) << c.id;
    }
  }
}

}  // namespace
