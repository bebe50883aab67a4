// The key/curve editor driven with mouse events on real curves, with pixel
// checks of what it draws.
#include "widgets/klpolydia_gui.h"

#include "pointer.h"
#include "shots.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

namespace {

// Tests the curve editor by clicking and dragging at computed pixels, then reading back keys,
// signals, the visible range and drawn colours. Curve owns a KLCurve and clears its keys at the
// end of the scope, while Editor shows a Polydia of fixed size so that times and values map to
// known pixels. Selection is stored as flags on the keys, so tests set it on the curve and the
// editor works from it, and the other way round.
struct Curve {
  KLCurve c{};
  explicit Curve(std::vector<std::pair<double, double>> keys, int components = 1)
  {
    c.components = uint8_t(components);
    for (auto [t, v] : keys) KLKfSet(&c, t, components, v, v, v);
  }
  ~Curve() { KLCurveClear(&c); }
  // Returns the i-th key in list order, or null past the end. The list is kept by time, so an
  // inserted key can shift the numbers: one added at 0.05 before a key at 0.25 becomes key(0).
  KLKf* key(int i) const
  {
    KLKf* k = c.first;
    while (k && i--) k = k->next;
    return k;
  }
  // True as soon as one bit of the mask is set; the key must exist, as there is no null check.
  bool selected(int i) const { return key(i)->flags & POLY_SELECTED; }
};

// An editor whose curve area is 204 x 104: X(t) = 2 + 200 t, Y(v) = 102 - 100 v.
struct Editor : ::testing::Test {
  Polydia ed{nullptr};
  PolyCurves* area = nullptr;
  void SetUp() override
  {
    // Without the status line the curve area fills the window but for a one-pixel border, 206 x
    // 106 giving 204 x 104. The assertion below guards this, since the pixel positions in the
    // tests depend on it.
    ed.setStatusLine(0);
    ed.resize(206, 106);
    ed.show();
    area = ed.curves;
    ASSERT_EQ(area->geometry(), QRect(1, 1, 204, 104));
  }
  PolyCurveEntry* add(Curve& c, const char* name = "Level")
  {
    return ed.addParameterCurves(&c.c, name, "RelTime", "", nullptr, nullptr);
  }
  // The small addend keeps a result just under a whole number from being cut to the pixel above.
  // For example, (0.25, 0.25) gives (52, 77).
  static QPoint at(double t, double v) { return {int(2 + 200 * t), int(102 - 100 * v + 1e-9)}; }
  void click(QPoint p, Qt::KeyboardModifiers mods = {})
  {
    QTest::mousePress(area, Qt::LeftButton, mods, p);
    QTest::mouseRelease(area, Qt::LeftButton, mods, p);
  }
  QImage picture() { return area->grab().toImage(); }
};

TEST_F(Editor, ClicksOnKeysSelect)
{
  Curve c({{0.25, 0.25}, {0.75, 0.75}});
  add(c);
  c.key(0)->flags |= polySelectBit(0);
  c.key(1)->flags |= polySelectBit(0);
  // A selected key keeps the whole selection, so that both move.
  click(at(0.25, 0.25));
  EXPECT_TRUE(c.selected(0) && c.selected(1));
  // An unselected key without Control is selected alone, with Control added.
  c.key(1)->flags &= ~POLY_SELECTED;
  click(at(0.75, 0.75));
  EXPECT_FALSE(c.selected(0));
  EXPECT_TRUE(c.selected(1));
  click(at(0.25, 0.25), Qt::ControlModifier);
  EXPECT_TRUE(c.selected(0) && c.selected(1));
}

TEST_F(Editor, RubberBandWithAndWithoutControl)
{
  Curve c({{0.25, 0.25}, {0.75, 0.75}});
  add(c);
  for (Qt::KeyboardModifiers mods : {Qt::KeyboardModifiers(), Qt::KeyboardModifiers(Qt::ControlModifier)}) {
    ed.edit.clearSelection();
    c.key(1)->flags |= polySelectBit(0);
    // The band from (10, 10) to (120, 90) covers the first key at (52, 77) but not the second at
    // (152, 27). The second was selected beforehand, so its state afterwards shows whether the old
    // selection was kept.
    QTest::mousePress(area, Qt::LeftButton, mods, QPoint(10, 10));
    EXPECT_EQ(area->area.mode, 2);
    QTest::mouseMove(area, QPoint(120, 90));
    if (!mods) saveShot(area, "polydia-band.png");
    QTest::mouseRelease(area, Qt::LeftButton, mods, QPoint(120, 90));
    EXPECT_EQ(area->area.mode, 0);
    EXPECT_TRUE(c.selected(0));
    EXPECT_EQ(c.selected(1), bool(mods)) << "Control keeps the earlier selection";
  }
}

TEST_F(Editor, ShiftInsertsAKeyAndAltAsksForATime)
{
  Curve c({{0.25, 0.25}, {0.75, 0.75}});
  add(c);
  QSignalSpy changed(&ed, &Polydia::ItemChanged);
  // Pixel (12, 77) is time (12 - 2) / 200 = 0.05 and value 0.25. The new key comes first in the
  // list and is the only one selected.
  click(QPoint(12, 77), Qt::ShiftModifier);  // on the flat start of the curve
  ASSERT_EQ(KLCurveKeyCount(&c.c), 3);
  EXPECT_DOUBLE_EQ(c.key(0)->time, 0.05);
  EXPECT_DOUBLE_EQ(c.key(0)->value[0], 0.25);
  EXPECT_TRUE(c.selected(0));
  EXPECT_FALSE(c.selected(1));
  EXPECT_GE(changed.size(), 1);

  QSignalSpy times(&ed, &Polydia::TimeSignal);
  // Time (152 - 2) / 200 = 0.75. The click only sends the time and starts no rubber band, so the
  // mode stays 0.
  click(QPoint(152, 90), Qt::AltModifier);  // empty space
  ASSERT_EQ(times.size(), 1);
  EXPECT_DOUBLE_EQ(times[0][0].toDouble(), 0.75);
  EXPECT_EQ(area->area.mode, 0);
}

TEST_F(Editor, ContextMenuItemsAndTheirEnabling)
{
  Curve a({{0.25, 0.25}, {0.75, 0.75}});
  add(a);
  // Lists the entries without separators and marks disabled ones with a trailing "-".
  auto items = [&](QMenu* m) {
    QStringList out;
    for (QAction* x : m->actions())
      if (!x->isSeparator()) out << x->text() + (x->isEnabled() ? "" : "-");
    return out;
  };
  std::unique_ptr<QMenu> menu(area->makeMenu(QPoint(50, 50)));
  EXPECT_EQ(items(menu.get()), (QStringList{"&Add Key", "&Delete-", "&Edit...-", "&Corner-", "&Smooth-",
                                            "S&mooth-Corner-", "C&orner-Smooth-", "&H lock", "&V lock", "&Grid-"}));
  a.key(0)->flags |= polySelectBit(0);
  menu.reset(area->makeMenu(QPoint(50, 50)));
  EXPECT_EQ(items(menu.get()), (QStringList{"&Add Key", "&Delete", "&Edit...", "&Corner", "&Smooth",
                                            "S&mooth-Corner", "C&orner-Smooth", "&H lock", "&V lock", "&Grid-"}));
  // "&Add Key" inserts on the front curve at the menu's time.
  menu->actions().first()->trigger();
  EXPECT_EQ(KLCurveKeyCount(&a.c), 3);
  // The menu was opened at x = 50, and (50 - 2) / 200 = 0.24, just before the key at 0.25.
  EXPECT_DOUBLE_EQ(a.key(0)->time, 0.24);

  // All keys selected: nothing to delete. Two entries: no "&Add Key", and
  // keys selected in both leave nothing to edit.
  Curve b({{0.5, 0.5}});
  add(b, "Other");
  for (KLKf* k = a.c.first; k; k = k->next) k->flags |= polySelectBit(0);
  b.key(0)->flags |= polySelectBit(0);
  area->ArgLock();
  menu.reset(area->makeMenu(QPoint(50, 50)));
  EXPECT_EQ(items(menu.get()), (QStringList{"&Delete-", "&Edit...-", "&Corner", "&Smooth", "S&mooth-Corner",
                                            "C&orner-Smooth", "&H lock", "&V lock", "&Grid-"}));
  EXPECT_TRUE(menu->actions()[8]->isChecked());  // "&H lock", after two separators
  EXPECT_FALSE(menu->actions()[9]->isChecked());
}

TEST_F(Editor, ValueScaleDoubleClickResetsTheRange)
{
  Curve c({{0.25, 0.25}, {0.75, 1.5}});
  add(c);
  ed.ComponentSwitch(0);
  EXPECT_EQ(ed.scale, nullptr);
  // A call with 3 switches the value scale on and the next one switches it off; 0 leaves it as it
  // was.
  ed.ComponentSwitch(3);
  ASSERT_NE(ed.scale, nullptr);
  const int b = ed.scale->width();
  EXPECT_EQ(b, QFontMetrics(ed.scale->font()).horizontalAdvance("-0000"));
  // The scale takes its width b from the curve area, so both together still fill 204 pixels.
  EXPECT_EQ(area->geometry(), QRect(b + 1, 1, 204 - b, 104));
  EXPECT_EQ(ed.scale->geometry(), QRect(1, 1, b, 104));
  ed.MoveVScale(0.2, 0.4);
  EXPECT_DOUBLE_EQ(area->area.view.lo, 0.2);
  EXPECT_DOUBLE_EQ(ed.scale->maximum, 0.4);
  // The double click returns to the range of the keys: 1.5 is the highest value, while the lower
  // end is 0 although the lowest key is at 0.25.
  QTest::mouseDClick(ed.scale, Qt::LeftButton, {}, QPoint(5, 50));
  EXPECT_DOUBLE_EQ(area->area.view.lo, 0);
  EXPECT_DOUBLE_EQ(area->area.view.hi, 1.5);
  EXPECT_DOUBLE_EQ(ed.scale->maximum, 1.5);
  // A drag down the scale shows higher values.
  QTest::mousePress(ed.scale, Qt::LeftButton, {}, QPoint(5, 50));
  QTest::mouseMove(ed.scale, QPoint(5, 60));
  QTest::mouseRelease(ed.scale, Qt::LeftButton, {}, QPoint(5, 60));
  // The drag covers 10 of the 100 pixels that span the range of 1.5, so the view moves by 0.15.
  EXPECT_NEAR(area->area.view.lo, 0.15, 1e-12);
  ed.ComponentSwitch(3);
  EXPECT_EQ(ed.scale, nullptr);
  EXPECT_EQ(area->geometry(), QRect(1, 1, 204, 104));
}

TEST_F(Editor, TheViewFollowsAKeyDraggedAboveIt)
{
  // Must exist before the drag, as the editor moves the pointer itself during it.
  FakePointer pointer;
  Curve c({{0.5, 0.9}});
  add(c);
  // The limits leave room for the key to rise above the visible range of 0 to 1.
  ed.edit.setCurveLimits(&c.c, 0, 2);
  QSignalSpy ends(&ed, &Polydia::EndOfEditing);
  QTest::mousePress(area, Qt::LeftButton, {}, at(0.5, 0.9));
  // y = -8 stands for (102 + 8) / 100 = 1.1. The range grows to that value, which puts the key at
  // the top, y = 2, and the pointer is moved there once to stay on it.
  QTest::mouseMove(area, QPoint(102, -8));
  EXPECT_DOUBLE_EQ(c.key(0)->value[0], 1.1);
  EXPECT_DOUBLE_EQ(area->area.view.lo, 0);  // the lowest key value: the range grows
  EXPECT_DOUBLE_EQ(area->area.view.hi, 1.1);
  EXPECT_EQ(pointer.moves, 1);
  EXPECT_EQ(FakePointer::at, area->mapToGlobal(QPoint(102, 2)));
  // Released where the pointer was put, so the release does not drag the key again.
  QTest::mouseRelease(area, Qt::LeftButton, {}, QPoint(102, 2));
  ASSERT_EQ(ends.size(), 1);
  EXPECT_EQ(ends[0][0].toString(), "Level");
}

TEST_F(Editor, StraightSegmentsTimeCursorAndSelectedKeys)
{
  Curve c({{0.1, 0.1}, {0.9, 0.9}});
  add(c);
  // Continuity 1 at both ends makes the segment a straight line, from (22, 92) to (182, 12).
  c.key(0)->continuity = c.key(1)->continuity = 1.0;
  c.key(1)->flags |= polySelectBit(0);
  ed.setTime(0.5);
  const QImage img = picture();
  const QColor line(96, 96, 96);
  // x = 102 is also where the time cursor stands, so this checks that the curve is drawn over it.
  for (int x : {40, 70, 102, 130, 160}) EXPECT_EQ(img.pixelColor(x, 102 - (x - 2) / 2), line) << x;
  EXPECT_EQ(img.pixelColor(102, 5), QColor(0, 255, 0));
  EXPECT_EQ(img.pixelColor(102, 100), QColor(0, 255, 0));
  EXPECT_EQ(img.pixelColor(182, 12), QColor(Qt::white));
  EXPECT_EQ(img.pixelColor(180, 12), QColor(Qt::black));
  EXPECT_EQ(img.pixelColor(22, 92), line);  // the unselected key's square
  EXPECT_EQ(img.pixelColor(10, 92), line);  // flat before the first key
  saveShot(area, "polydia-straight.png");

  // Smooth keys: the segment bends off the straight line.
  ed.SmoothKeys();
  ed.edit.clearSelection();
  c.key(0)->flags |= polySelectBit(0);
  ed.SmoothKeys();
  const QImage smooth = picture();
  int off = 0;
  // Counts the columns where the old straight line no longer has the curve's colour; over 10 shows
  // a clear bend.
  for (int x = 30; x < 175; ++x) off += smooth.pixelColor(x, 102 - (x - 2) / 2) != line;
  EXPECT_GT(off, 10);
}

TEST_F(Editor, StatusLineAndLabelBits)
{
  EXPECT_EQ(ed.statusLine, nullptr);
  EXPECT_EQ(ed.setStatusLine(1), 1);
  ASSERT_NE(ed.statusLine, nullptr);
  EXPECT_TRUE(ed.statusLine->text().isEmpty());
  EXPECT_EQ(ed.statusLine->objectName(), "PolydiaStarusLine");
  EXPECT_TRUE(ed.statusLine->isReadOnly());
  EXPECT_EQ(area->y(), ed.statusLine->height() + 1);
  // -1 toggles, and the result is the new state. Other nonzero values mean on, as the 5 further
  // down shows.
  EXPECT_EQ(ed.setStatusLine(-1), 0);
  EXPECT_EQ(ed.flags & 1, 0u);
  Polydia fresh(nullptr);
  ASSERT_NE(fresh.statusLine, nullptr);
  EXPECT_EQ(fresh.statusLine->text(), "Click key to move, shift+click curve to insert key...");
  EXPECT_EQ(ed.showValueLabels(1), 1);
  EXPECT_EQ(ed.showValueLabels(-1), 0);
  EXPECT_EQ(ed.showTimeLabels(5), 1);
  EXPECT_EQ(ed.flags, 0x40u);
}

TEST_F(Editor, ThreeColourCurves)
{
  ed.setStatusLine(1);
  ed.showValueScale(1);
  ed.showValueLabels(1);
  ed.showTimeLabels(1);
  ed.resize(360, 200);
  Curve rgb({{0.0, 0.2}, {0.3, 0.8}, {0.7, 0.4}, {1.0, 0.6}}, 3);
  // Spreads the components so that their keys lie apart: at time 0.3 they are 0.8, 0.2 and 0.65.
  for (KLKf* k = rgb.c.first; k; k = k->next) {
    k->value[1] = 1.0 - k->value[0];
    k->value[2] = 0.5 + (k->value[0] - 0.5) / 2;
  }
  // Selects only the second component of the key at 0.7, whose value is 1 - 0.4 = 0.6; that spot
  // is expected white below.
  rgb.key(2)->flags |= polySelectBit(1);
  PolyCurveEntry* e = ed.addParameterCurves(&rgb.c, "Colour", "RelTime", "RGBColor", nullptr, nullptr);
  EXPECT_EQ(e->scaleKind, 2);
  ed.edit.setCurveColors(&rgb.c, QColor(255, 0, 0), QColor(0, 160, 0), QColor(0, 0, 255));
  ed.setScale(e->scaleKind, 0, 1);
  ed.setTime(0.5);
  const QImage img = ed.grab().toImage();
  EXPECT_TRUE(saveShot(&ed, "polydia-colour.png"));
  // Each component's first key in its colour.
  const QPoint origin = area->geometry().topLeft();
  const PolyView& v = area->area.view;
  EXPECT_EQ(img.pixelColor(origin + QPoint(v.X(0.3), v.Y(0.8))), QColor(255, 0, 0));
  EXPECT_EQ(img.pixelColor(origin + QPoint(v.X(0.3), v.Y(0.2))), QColor(0, 160, 0));
  EXPECT_EQ(img.pixelColor(origin + QPoint(v.X(0.7), v.Y(0.6))), QColor(Qt::white));
}

}  // namespace
