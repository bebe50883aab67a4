// Time-style and field-style buttons, the hover tool button and the time
// display.
#include "widgets/kltimestyle_gui.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QMenu>
#include <QSignalSpy>

namespace {

// Checks that the style buttons keep four things in step: the checked menu item, the icon, the
// stored style and the signal. The tests trigger menu actions directly, without opening the menu,
// and find them by the id kept in each action's data. A choice from the menu is reported through
// the signal, while a style set by a setter changes the display silently. The hover button and the
// time field are checked on their own, through sent events and measured widths.
QImage iconImage(const QIcon& icon) { return icon.pixmap(16, 16).toImage(); }

// Returns a list rather than one id, so that no checked item, or two at once, shows up as a
// failure.
std::vector<int> checkedItems(QMenu* menu)
{
  std::vector<int> out;
  for (QAction* a : menu->actions())
    if (a->isChecked()) out.push_back(a->data().toInt());
  return out;
}

// Gives null for an id that the button's mask left out; callers that trigger the result must ask
// for an item that exists.
QAction* item(QMenu* menu, int id)
{
  for (QAction* a : menu->actions())
    if (a->data().toInt() == id) return a;
  return nullptr;
}

TEST(TimeStyleButton, MenuMapsItemsToStyles)
{
  // The mask has one bit per item id: 7 sets bits 0 to 2 and gives all three items, while 4 in the
  // next test leaves just item 2.
  KLTimeStyleButton b(nullptr, 7);
  EXPECT_EQ(b.objectName(), "KLTimestyleButton");
  QStringList texts;
  for (QAction* a : b.popup()->actions()) texts << a->text();
  EXPECT_EQ(texts, (QStringList{"Frames", "Seconds", "Timecode"}));
  EXPECT_EQ(checkedItems(b.popup()), std::vector<int>{0});
  EXPECT_EQ(b.toolTip(), "Set view time style: Frames, Seconds or SMPTE timecode");

  QSignalSpy spy(&b, &KLTimeStyleButton::timestyleChanged);
  item(b.popup(), 1)->trigger();  // Seconds
  ASSERT_EQ(spy.size(), 1);
  EXPECT_EQ(spy[0].at(0).value<KLTimeStyle>(), KLTimeSeconds);
  EXPECT_EQ(checkedItems(b.popup()), std::vector<int>{1});
  EXPECT_EQ(iconImage(b.icon()), iconImage(timeStyleIcon(1)));
  item(b.popup(), 1)->trigger();  // again: reported again
  EXPECT_EQ(spy.size(), 2);
  item(b.popup(), 2)->trigger();
  EXPECT_EQ(spy.last().at(0).value<KLTimeStyle>(), KLTimeTimecode);

  // A style shown from elsewhere is not reported.
  b.setTimestyle(KLTimeFrames);
  EXPECT_EQ(spy.size(), 3);
  EXPECT_EQ(checkedItems(b.popup()), std::vector<int>{0});
  // A value outside the known styles falls back to the last item, Timecode.
  b.setTimestyle(KLTimeStyle(7));
  EXPECT_EQ(checkedItems(b.popup()), std::vector<int>{2});
}

TEST(TimeStyleButton, TimecodeOnlyMaskStillStartsInFrames)
{
  KLTimeStyleButton b(nullptr, 4);
  ASSERT_EQ(b.popup()->actions().size(), 1);
  EXPECT_EQ(b.popup()->actions()[0]->text(), "Timecode");
  EXPECT_TRUE(checkedItems(b.popup()).empty());  // the frames item does not exist
  EXPECT_EQ(iconImage(b.icon()), iconImage(timeStyleIcon(0)));
  // Without this the icon check above would also pass if the button showed the timecode icon.
  EXPECT_NE(iconImage(timeStyleIcon(0)), iconImage(timeStyleIcon(2)));
  b.setTimestyle(KLTimeTimecode);
  EXPECT_EQ(checkedItems(b.popup()), std::vector<int>{2});
}

TEST(FieldStyleButton, MasksChecksAndOddStyles)
{
  KLFieldStyleButton settings(nullptr, 7);
  EXPECT_EQ(settings.objectName(), "KLFieldstyleButton");
  QStringList texts;
  for (QAction* a : settings.popup()->actions()) texts << a->text();
  EXPECT_EQ(texts, (QStringList{"No Fields (progressive frame)", "Upper field first", "Lower field first"}));
  EXPECT_EQ(settings.fieldstyle(), 0);

  // Bits beyond the six items are ignored. The wider mask also changes the wording: item 1 loses
  // its "first".
  KLFieldStyleButton player(nullptr, 0xFFFF);
  ASSERT_EQ(player.popup()->actions().size(), 6);
  EXPECT_EQ(player.popup()->actions()[1]->text(), "Upper field");
  QSignalSpy spy(&player, &KLFieldStyleButton::fieldstyleChanged);
  item(player.popup(), 4)->trigger();
  ASSERT_EQ(spy.size(), 1);
  EXPECT_EQ(spy[0].at(0).value<KLFieldStyle>(), KLFieldDeinterlaceLower);
  EXPECT_EQ(player.fieldstyle(), 4);
  EXPECT_EQ(checkedItems(player.popup()), std::vector<int>{4});

  // An odd id arriving as a menu choice is reported and stored as no fields; the setter below
  // keeps the 9 and only shows it as item 5.
  player.tb_fieldstyle(9);
  EXPECT_EQ(spy.last().at(0).value<KLFieldStyle>(), KLFieldNone);
  EXPECT_EQ(player.fieldstyle(), 0);
  player.setFieldstyle(9);
  EXPECT_EQ(checkedItems(player.popup()), std::vector<int>{5});
  EXPECT_EQ(iconImage(player.icon()), iconImage(fieldStyleIcon(5)));
  EXPECT_EQ(player.fieldstyle(), 9);
  EXPECT_EQ(spy.size(), 2);
}

TEST(HoverToolButton, LightensUnderTheMouse)
{
  KVHoverToolButton b(nullptr, "modeFill");
  EXPECT_EQ(b.objectName(), "modeFill");
  EXPECT_EQ(b.focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(b.minimumHeight(), 20);
  EXPECT_TRUE(b.autoRaise());
  EXPECT_EQ(b.hover, b.normal.lighter(120));
  // Enter and leave events are sent by hand, so the result does not depend on where the real
  // pointer is.
  QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
  QApplication::sendEvent(&b, &enter);
  EXPECT_EQ(b.palette().color(QPalette::Button), b.hover);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&b, &leave);
  EXPECT_EQ(b.palette().color(QPalette::Button), b.normal);
}

TEST(TimeLineEdit, StartsAtZeroAndKeepsItsWidth)
{
  KLTimeLineEdit e(nullptr);
  EXPECT_EQ(e.text(), "0");
  EXPECT_EQ(e.frameRate, 25.0);
  const int w = QFontMetrics(e.font()).horizontalAdvance(QStringLiteral("__+00:00:00:00__"));
  EXPECT_EQ(e.width(), w);
  e.setText(QStringLiteral("a much longer text than any timecode could be"));
  e.show();
  QApplication::processEvents();
  EXPECT_EQ(e.width(), w);
}

} // namespace
