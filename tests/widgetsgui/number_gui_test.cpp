// The number entry and the information label, driven with mouse and keys.
#include "widgets/klnumber_gui.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

namespace {

// The entry needs a window around it for focus and mouse events. Each test builds its own number
// in it through make().
struct Entry : ::testing::Test {
  QWidget window;
  void SetUp() override { window.resize(300, 80); }
  // The limits are passed by address, but they are parameters of this function, so the pointers
  // are good only during the constructor call.
  KLNumber* make(double value, double lo, double hi, int decimals)
  {
    auto* n = new KLNumber(&window, value, &lo, &hi, decimals, 8);
    n->move(10, 10);
    window.show();
    return n;
  }
};

// While typing, value and text may differ: "150" gives the value 100 at once, but the text stays
// as typed until Return rewrites it as 100.00.
TEST_F(Entry, TypedValueIsClampedAtOnceAndRewrittenOnReturn)
{
  KLNumber* n = make(5, 0, 100, 2);
  EXPECT_EQ(n->lineEdit->text(), "5.00");
  QSignalSpy spy(n, &KLNumber::valueChanged);
  n->lineEdit->selectAll();
  QTest::keyClicks(n->lineEdit, "150");
  EXPECT_EQ(n->value, 100);
  ASSERT_GE(spy.size(), 1);
  EXPECT_EQ(spy.last().at(0).toDouble(), 100);
  EXPECT_EQ(n->lineEdit->text(), "150");
  // The value is at its upper limit, so there is nothing left to step up to.
  EXPECT_FALSE(n->upButton->isEnabled());
  QTest::keyClick(n->lineEdit, Qt::Key_Return);
  EXPECT_EQ(n->lineEdit->text(), "100.00");
}

// The null arguments leave the limits as they were, which the last step proves: 7 is still cut to
// the old maximum of 1.
TEST_F(Entry, SetValueWithTooManyDecimalsReportsTheShownValue)
{
  KLNumber* n = make(0, 0, 1, 2);
  QSignalSpy spy(n, &KLNumber::valueChanged);
  const double half = 0.5;
  n->setValue(&half, nullptr, nullptr, nullptr);
  EXPECT_EQ(n->lineEdit->text(), "0.50");
  EXPECT_EQ(spy.size(), 0);  // the text gives back the value exactly
  const double fine = 0.123456789;
  n->setValue(&fine, nullptr, nullptr, nullptr);
  // The digits are cut, not rounded, as rounding would end in 79. The shown text no longer equals
  // the value passed in, so the value becomes what the text says and the change is signalled.
  EXPECT_EQ(n->lineEdit->text(), "0.12345678");
  ASSERT_EQ(spy.size(), 1);
  EXPECT_DOUBLE_EQ(spy[0].at(0).toDouble(), 0.12345678);
  EXPECT_DOUBLE_EQ(n->value, 0.12345678);
  // Outside the limits: stored, then replaced by the clamped value.
  const double big = 7;
  n->setValue(&big, nullptr, nullptr, nullptr);
  EXPECT_EQ(n->value, 1);
  // Only the value is clamped; the text still shows what was set.
  EXPECT_EQ(n->lineEdit->text(), "7.00");
}

// Zero decimals selects the integer validator. The clicks go 3, 4, 3, 2, with no decimal point in
// the text.
TEST_F(Entry, IntegerModeStepsByOne)
{
  KLNumber* n = make(3, 0, 5, 0);
  ASSERT_NE(n->integerValidator, nullptr);
  QTest::mouseClick(n->upButton, Qt::LeftButton);
  EXPECT_EQ(n->value, 4);
  EXPECT_EQ(n->lineEdit->text(), "4");
  QTest::mouseClick(n->downButton, Qt::LeftButton);
  QTest::mouseClick(n->downButton, Qt::LeftButton);
  EXPECT_EQ(n->lineEdit->text(), "2");
  EXPECT_FALSE(n->lineEdit->text().contains('.'));
}

// One press, held down. From 0.95 to 1 there are five steps of 0.01, hence at least five signals.
TEST_F(Entry, HoldingAStepButtonRepeatsUntilTheLimit)
{
  KLNumber* n = make(0.95, 0, 1, 2);
  EXPECT_TRUE(n->upButton->isEnabled());
  QSignalSpy spy(n, &KLNumber::valueChanged);
  QTest::mousePress(n->upButton, Qt::LeftButton);
  // qWait runs the event loop, so the repeat can fire. The loop gives up after about two seconds
  // if the limit is not reached.
  for (int i = 0; i < 40 && n->upButton->isEnabled(); ++i) QTest::qWait(50);
  QTest::mouseRelease(n->upButton, Qt::LeftButton);
  EXPECT_FALSE(n->upButton->isEnabled());
  EXPECT_DOUBLE_EQ(n->value, 1);
  EXPECT_EQ(n->lineEdit->text(), "1.00");
  EXPECT_GE(spy.size(), 5);
  EXPECT_TRUE(n->downButton->isEnabled());
}

TEST_F(Entry, FocusInIsReported)
{
  KLNumber* n = make(1, 0, 10, 2);
  QLineEdit other(&window);
  other.move(10, 50);
  other.show();
  QApplication::setActiveWindow(&window);
  // Another field takes the focus first, so that giving it to the entry is a real change and sends
  // an event.
  other.setFocus();
  QSignalSpy spy(n, &KLNumber::focusIn);
  n->lineEdit->setFocus();
  QApplication::processEvents();
  EXPECT_EQ(spy.size(), 1);
}

// The popup is centred over the given point with its bottom edge on it, then pushed back inside
// the desktop.
TEST(Popup, StaysOnTheDesktopAndFitsItsText)
{
  PopupInfo popup(nullptr);
  const QFontMetrics fm(popup.font());
  popup.SetString(QString());
  EXPECT_EQ(popup.size(), QSize(8, fm.height() + 3));
  popup.SetString(QStringLiteral("[25, 50[ = 25"));
  EXPECT_EQ(popup.width(), fm.horizontalAdvance(QStringLiteral("[25, 50[ = 25")) + 8);

  popup.resize(80, 20);
  popup.moveTo(5, 300);
  // With a width of 80, x would be 5 - 40 = -35 and is raised to 0; y is 300 - 20 = 280.
  EXPECT_EQ(popup.pos(), QPoint(0, 280));
  popup.moveTo(200, 300);
  EXPECT_EQ(popup.pos(), QPoint(160, 280));
  const int desktop = QGuiApplication::primaryScreen()->geometry().width();
  popup.moveTo(desktop - 3, 40);
  // Centring would run past the right edge, so x is held at the desktop width minus 80.
  EXPECT_EQ(popup.pos(), QPoint(desktop - 80, 20));
}

} // namespace
