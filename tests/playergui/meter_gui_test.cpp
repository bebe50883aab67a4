// The level meter as a person sees it: bars, colours, marks and labels read
// back from the grabbed widget.
#include "widgets/kvvolumeindicator_gui.h"
#include "tests/widgetsgui/shots.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

#include <vector>

namespace {

const QColor kBlack(0, 0, 0), kGrey(88, 88, 88), kGreen(0, 200, 0), kYellow(200, 200, 0), kRed(220, 80, 0);

struct Meter {
  KLManualClock clock;
  KVVolumeIndicator meter;
  explicit Meter(int bars) : meter(bars, nullptr)
  {
    meter.setClock(&clock);
    meter.show();
    QApplication::processEvents();
  }
  void levels(std::vector<float> v, int64_t at)
  {
    clock.now = at;
    meter.setLevels(v.data());
  }
  QImage shot(const QString& name)
  {
    saveShot(&meter, name);
    return meter.grab().toImage();
  }
};

QColor at(const QImage& img, int x, int y) { return img.pixelColor(x, y); }

// The colours along a bar's middle line, from x = 16 to the number column.
int lastLit(const QImage& img, int y)
{
  int last = -1;
  for (int x = 16; x < img.width() - 16; ++x) {
    const QColor c = img.pixelColor(x, y);
    if (c == kGreen || c == kYellow || c == kRed) last = x;
  }
  return last;
}

bool cellHasText(const QImage& img, const QRect& cell)
{
  for (int y = cell.top(); y <= cell.bottom(); ++y)
    for (int x = cell.left(); x <= cell.right(); ++x)
      if (img.pixelColor(x, y).lightness() > 140) return true;
  return false;
}

TEST(MeterWidget, OneBarIsHalfTheHeightCentred)
{
  Meter m(1);
  EXPECT_EQ(m.meter.objectName(), "KVVolumeIndicator");
  EXPECT_EQ(m.meter.windowTitle(), "Volume");
  EXPECT_EQ(m.meter.size(), QSize(168, 25));
  m.levels({0}, 10);
  QImage img = m.shot("meter_1bar_0dB.png");
  // 0 dB fills every segment, up to red; above and below the row is grey.
  EXPECT_EQ(at(img, 20, 12), kGreen);
  EXPECT_EQ(at(img, 146, 12), kRed);
  EXPECT_EQ(at(img, 20, 6), kGreen);
  EXPECT_EQ(at(img, 20, 17), kGreen);
  EXPECT_EQ(at(img, 20, 5), kGrey);
  EXPECT_EQ(at(img, 20, 18), kGrey);
  EXPECT_EQ(at(img, 43, 12), kGrey);  // the gap between two segments

  m.levels({-20}, 20);
  img = m.shot("meter_1bar_-20dB.png");
  EXPECT_EQ(lastLit(img, 12), 97);
  EXPECT_EQ(at(img, 97, 12), kGreen);
  EXPECT_EQ(at(img, 98, 12), kBlack);

  m.meter.reset();
  m.levels({-50}, 30);
  img = m.shot("meter_1bar_-50dB.png");
  EXPECT_EQ(lastLit(img, 12), -1);
  m.levels({-90}, 40);
  EXPECT_EQ(lastLit(m.meter.grab().toImage(), 12), -1);
}

TEST(MeterWidget, AFallIsMarkedForTwoSecondsWithItsValue)
{
  Meter m(2);
  m.levels({-10, -10}, 100);
  m.levels({-30, -10}, 200);
  QImage img = m.shot("meter_2bars_drop.png");
  const int y = 6;  // the middle of the upper bar
  // The bar now ends at -30 dB; the last two pixels of the -10 dB length
  // stay lit, and the cell shows -10.
  EXPECT_EQ(lastLit(img, y), 124);
  EXPECT_EQ(at(img, 70, y), kGreen);
  EXPECT_EQ(at(img, 71, y), kBlack);
  EXPECT_EQ(at(img, 122, y), kBlack);
  EXPECT_EQ(at(img, 123, y), kYellow);
  EXPECT_TRUE(cellHasText(img, KVMeterLevels::cellRect(0, 2, 168, 25)));
  EXPECT_FALSE(cellHasText(img, KVMeterLevels::cellRect(1, 2, 168, 25)));
  EXPECT_EQ(lastLit(img, 18), 124);  // the lower bar still at -10 dB

  // Still held at two seconds; gone with the first level after that.
  m.levels({-30, -10}, 2200);
  EXPECT_EQ(lastLit(m.meter.grab().toImage(), y), 124);
  m.levels({-30, -10}, 2201);
  img = m.shot("meter_2bars_after_hold.png");
  EXPECT_EQ(lastLit(img, y), 70);
}

TEST(MeterWidget, LabelsForOneTwoAndThreeBars)
{
  // Labels are told apart by where their ink is.
  auto inkRows = [](const QImage& img) {
    std::vector<int> rows;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < 16; ++x)
        if (img.pixelColor(x, y).lightness() < 100) {
          rows.push_back(y);
          break;
        }
    return rows;
  };
  for (int n = 1; n <= 3; ++n) {
    Meter m(n);
    m.meter.setChannels(n);
    std::vector<float> v{-6, -18, -35};
    v.resize(size_t(n));
    m.levels(v, 10);
    const QImage img = m.shot(QStringLiteral("meter_%1bars.png").arg(n));
    EXPECT_EQ(m.meter.height(), n == 1 ? 25 : 12 * n + 1);
    const std::vector<int> rows = inkRows(img);
    ASSERT_FALSE(rows.empty()) << n;
    for (int i = 0; i < n; ++i) {
      const QRect band = KVMeterLevels::labelRect(i, n, img.height());
      const bool inked = std::any_of(rows.begin(), rows.end(), [&](int y) { return band.contains(2, y); });
      EXPECT_TRUE(inked) << n << " bars, label " << i;
      const int middle = KVMeterLevels::barRow(i, n, 168, img.height()).center().y();
      EXPECT_EQ(lastLit(img, middle), 17 + KVMeterLevels::lengthOf(v[size_t(i)], 168)) << n << " bars, bar " << i;
    }
  }
}

} // namespace
