// The key/curve editor's rules on real curves of the core, without a display.
#include "widgets/klpolyedit.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A curve that frees its keys.
struct Curve {
  KLCurve c{};
  explicit Curve(std::vector<std::pair<double, double>> keys, int components = 1)
  {
    c.components = uint8_t(components);
    for (auto [t, v] : keys) KLKfSet(&c, t, components, v, v, v);
  }
  ~Curve() { KLCurveClear(&c); }
  KLKf* key(int i) const
  {
    KLKf* k = c.first;
    while (k && i--) k = k->next;
    return k;
  }
  int count() const { return KLCurveKeyCount(&c); }
};

// An editor whose signals are recorded.
struct Editor {
  PolyEdit edit;
  std::vector<KLCurve*> changed;
  int itemsChanged = 0;
  std::vector<QString> ends;
  Editor()
  {
    edit.itemChanged = [this](KLCurve* c) { changed.push_back(c); };
    edit.itemsChanged = [this] { ++itemsChanged; };
    edit.endOfEditing = [this](const QString& s) { ends.push_back(s); };
  }
  PolyCurveEntry* add(Curve& c, const char* name = "Level", const char* kind = "")
  {
    return edit.addParameterCurves(&c.c, QString::fromLatin1(name), "RelTime", kind, nullptr, nullptr);
  }
};

PolyView view104x54()
{
  PolyView v;
  v.w = 104;  // 100 pixels between the margins
  v.h = 54;   // 50 pixels between the margins
  return v;
}

TEST(PolyView, MapsAndTheirGuards)
{
  PolyView v = view104x54();
  EXPECT_EQ(v.X(0), 2);
  EXPECT_EQ(v.X(1), 102);
  EXPECT_EQ(v.X(0.505), 52);  // truncated
  EXPECT_EQ(v.Y(0), 52);
  EXPECT_EQ(v.Y(1), 2);
  EXPECT_DOUBLE_EQ(v.T(52), 0.5);
  EXPECT_DOUBLE_EQ(v.V(27), 0.5);
  v.lo = 0.5;
  v.hi = 0.75;
  EXPECT_EQ(v.Y(0.625), 27);

  // A zero time span, a zero value range and an area no larger than its
  // margins map to the margin and back to the start.
  PolyView noTime = view104x54(), noValues = view104x54(), noArea = view104x54();
  noTime.t1 = noTime.t0;
  noValues.hi = noValues.lo;
  noArea.w = 4;
  for (const PolyView& bad : {noTime, noValues, noArea}) {
    EXPECT_FALSE(bad.usable());
    EXPECT_EQ(bad.X(0.7), 2);
    EXPECT_EQ(bad.Y(0.7), bad.h - 2);
    EXPECT_DOUBLE_EQ(bad.T(50), bad.t0);
    EXPECT_DOUBLE_EQ(bad.V(20), bad.lo);
  }
}

TEST(PolyArea, HitKeyWithinThreeAndAHalfPixelsAndCurveWithinThree)
{
  Editor ed;
  Curve c({{0.5, 0.5}});
  ed.add(c);
  PolyArea a(&ed.edit);
  a.view = view104x54();
  // 3.5 pixels are 0.035 in time and 0.07 in value.
  EXPECT_EQ(a.hitKeyAt(0.534, 0.569), c.key(0));
  EXPECT_EQ(a.hitKeyAt(0.466, 0.431), c.key(0));
  EXPECT_EQ(a.hitKeyAt(0.536, 0.5), nullptr);
  EXPECT_EQ(a.hitKeyAt(0.5, 0.571), nullptr);

  // The one-key curve is flat at y 27.
  int comp = -1;
  EXPECT_NE(a.curveAt(10, 29, &comp), nullptr);
  EXPECT_EQ(comp, 0);
  EXPECT_EQ(a.curveAt(10, 30, &comp), nullptr);
  EXPECT_EQ(a.curveAt(10, 24, &comp), nullptr);

  // Hidden entries are not hit; an unusable area hits nothing.
  ed.edit.setCurveVisible(&c.c, 0);
  EXPECT_EQ(a.hitKeyAt(0.5, 0.5), nullptr);
  EXPECT_EQ(c.c.flags & KL_CURVE_HIDDEN, KL_CURVE_HIDDEN);
  ed.edit.setCurveVisible(&c.c, -1);
  EXPECT_EQ(c.c.flags & KL_CURVE_HIDDEN, 0u);
  a.view.h = 3;
  EXPECT_EQ(a.hitKeyAt(0.5, 0.5), nullptr);
  EXPECT_EQ(a.curveAt(10, 1, &comp), nullptr);
  EXPECT_FALSE(a.insertKeyAt(10, -1));
}

TEST(PolyEdit, ClampMove)
{
  struct Case {
    const char* what;
    int selected;      // index of the selected key
    const char* kind;  // entry kind
    double dt, dv;
    double wantDt, wantDv;
  };
  // Keys at 0.2/0.3, 0.5/0.5 and 0.8/0.9.
  const Case cases[] = {
      {"reaches the unselected neighbour's time", 0, "", 0.5, 0, 0.3, 0},
      {"not before 0", 0, "", -0.5, 0, -0.2, 0},
      {"not after 1", 2, "", 0.5, 0, 0.2, 0},
      {"not above the high limit", 2, "", 0, 0.5, 0, 0.1},
      {"not below the low limit", 0, "", 0, -0.5, 0, -0.3},
      {"angle entries are not limited", 2, "Angle", 0, 0.5, 0, 0.5},
      {"both at once", 1, "", 0.9, -0.9, 0.3, -0.5},
  };
  for (const Case& k : cases) {
    Editor ed;
    Curve c({{0.2, 0.3}, {0.5, 0.5}, {0.8, 0.9}});
    ed.add(c, "Level", k.kind);
    c.key(k.selected)->flags |= polySelectBit(0);
    double dt = k.dt, dv = k.dv;
    ed.edit.clampMove(&dt, &dv);
    EXPECT_NEAR(dt, k.wantDt, 1e-12) << k.what;
    EXPECT_NEAR(dv, k.wantDv, 1e-12) << k.what;
  }
}

TEST(PolyEdit, SelectedNeighboursMoveTogetherAndLocksKeepTimeOrValue)
{
  Editor ed;
  Curve c({{0.2, 0.3}, {0.5, 0.5}, {0.8, 0.6}});
  ed.add(c);
  c.key(0)->flags |= polySelectBit(0);
  c.key(1)->flags |= polySelectBit(0);
  double dt = 0.4, dv = 0;
  ed.edit.clampMove(&dt, &dv);
  EXPECT_NEAR(dt, 0.3, 1e-12);  // the second key reaches 0.8

  // Through the area's drag: H lock keeps the times, V lock the values.
  PolyArea a(&ed.edit);
  a.view = view104x54();
  a.toggleHLock();
  a.pressLeft(a.view.X(0.5), a.view.Y(0.5), PolyArea::Control);
  ASSERT_EQ(a.mode, 1);
  a.move(a.view.X(0.6), a.view.Y(0.6), 0);
  EXPECT_DOUBLE_EQ(c.key(1)->time, 0.5);
  EXPECT_NEAR(c.key(1)->value[0], 0.6, 0.02);
  a.toggleVLock();
  EXPECT_FALSE(a.hLock);
  const double before = c.key(1)->value[0];
  a.move(a.view.X(0.7), a.view.Y(0.1), 0);
  EXPECT_DOUBLE_EQ(c.key(1)->value[0], before);
  EXPECT_GT(c.key(1)->time, 0.6);
}

TEST(PolyEdit, MoveSelectedWritesWhatTheBitsSay)
{
  struct Case {
    int what;
    double time, v0, v1, tension, continuity, bias;
  };
  // Key at 0.5 with values 0.5, component 1 not selected; dt 0.1, dv 0.2,
  // shape 0.3/0.4/0.5.
  const Case cases[] = {
      {1, 0.6, 0.5, 0.5, 0, 0, 0},   {2, 0.5, 0.7, 0.5, 0, 0, 0},   {4, 0.5, 0.5, 0.5, 0.3, 0, 0},
      {8, 0.5, 0.5, 0.5, 0, 0.4, 0}, {16, 0.5, 0.5, 0.5, 0, 0, 0.5}, {31, 0.6, 0.7, 0.5, 0.3, 0.4, 0.5},
  };
  for (const Case& k : cases) {
    Editor ed;
    Curve c({{0.5, 0.5}, {0.9, 0.5}}, 2);
    ed.add(c);
    c.key(0)->flags |= polySelectBit(0);
    ed.edit.moveSelected(0.1, 0.2, 0.3, 0.4, 0.5, k.what);
    const KLKf* key = c.key(0);
    EXPECT_DOUBLE_EQ(key->time, k.time) << k.what;
    EXPECT_DOUBLE_EQ(key->value[0], k.v0) << k.what;
    EXPECT_DOUBLE_EQ(key->value[1], k.v1) << k.what;
    EXPECT_DOUBLE_EQ(key->tension, k.tension) << k.what;
    EXPECT_DOUBLE_EQ(key->continuity, k.continuity) << k.what;
    EXPECT_DOUBLE_EQ(key->bias, k.bias) << k.what;
    EXPECT_DOUBLE_EQ(c.key(1)->time, 0.9);  // unselected keys stay
    EXPECT_EQ(ed.changed, std::vector<KLCurve*>{&c.c});
    EXPECT_EQ(ed.itemsChanged, 1);
  }
}

TEST(PolyEdit, SelectInRectOverHalfOpenRanges)
{
  Editor ed;
  Curve c({{0.2, 0.2}, {0.5, 0.5}, {0.35, 0.5}});
  ed.add(c);
  // Time in [0.2, 0.5[, value in [0.2, 0.5[: only the first key.
  EXPECT_EQ(ed.edit.selectInRect(0.5, 0.5, 0.2, 0.2), 1);
  EXPECT_EQ(c.key(0)->flags & POLY_SELECTED, polySelectBit(0));
  EXPECT_EQ(c.key(1)->flags & POLY_SELECTED, 0u);
  EXPECT_EQ(c.key(2)->flags & POLY_SELECTED, 0u);
  EXPECT_EQ(ed.edit.countKeys(2, true), 1);
  ed.edit.clearSelection();
  EXPECT_EQ(ed.edit.countKeys(2, false), 0);
}

TEST(PolyEdit, DeleteNeverRemovesACurvesLastKey)
{
  for (int keys : {1, 2, 3}) {
    Editor ed;
    Curve c({{0.1, 0.1}, {0.5, 0.5}, {0.9, 0.9}});
    while (c.count() > keys) KLKfFree(c.key(0));
    ed.add(c);
    for (KLKf* k = c.c.first; k; k = k->next) k->flags |= polySelectBit(0);
    ed.edit.deleteSelKeys();
    EXPECT_EQ(c.count(), 1) << keys;
    if (keys == 1) {
      EXPECT_TRUE(ed.ends.empty());
      EXPECT_EQ(ed.itemsChanged, 0);
    } else {
      EXPECT_EQ(ed.ends, std::vector<QString>{"Edit parameter(s)"});
      EXPECT_EQ(ed.changed, std::vector<KLCurve*>{&c.c});
      EXPECT_EQ(ed.itemsChanged, 1);
    }
  }
}

int g_calls = 0;
int refuse(void*, double*)
{
  ++g_calls;
  return 0;
}
int setTriple(void* owner, double* v)
{
  ++g_calls;
  EXPECT_EQ(owner, &g_calls);
  EXPECT_DOUBLE_EQ(v[0], 0.4);  // the first selected key's values
  v[0] = 0.25;
  v[1] = 0.5;
  v[2] = 0.75;
  return 1;
}

TEST(PolyEdit, EditGoesThroughTheOwnersCallback)
{
  for (PolyEditCallback cb : {PolyEditCallback(nullptr), &refuse, &setTriple}) {
    g_calls = 0;
    Editor ed;
    Curve c({{0.1, 0.1}, {0.5, 0.4}, {0.9, 0.9}}, 3);
    ed.edit.addParameterCurves(&c.c, "Colour", "RelTime", "RGBColor", cb, &g_calls);
    c.key(1)->flags |= polySelectBit(0);
    c.key(2)->flags |= polySelectBit(2);
    ed.edit.editSelKeys();
    if (cb == &setTriple) {
      EXPECT_EQ(g_calls, 1);
      for (int i : {1, 2}) {
        EXPECT_DOUBLE_EQ(c.key(i)->value[0], 0.25);
        EXPECT_DOUBLE_EQ(c.key(i)->value[2], 0.75);
      }
      EXPECT_DOUBLE_EQ(c.key(0)->value[0], 0.1);
      EXPECT_EQ(ed.ends, std::vector<QString>{"Edit parameter(s)"});
      EXPECT_EQ(ed.itemsChanged, 1);
    } else {
      EXPECT_EQ(g_calls, cb ? 1 : 0);
      EXPECT_DOUBLE_EQ(c.key(1)->value[0], 0.4);
      EXPECT_DOUBLE_EQ(c.key(2)->value[0], 0.9);
      EXPECT_TRUE(ed.ends.empty());
      EXPECT_EQ(ed.itemsChanged, 0);
    }
  }
}

TEST(PolyEdit, KeyShapes)
{
  const double want[4][3] = {{0, 1, 0}, {0, 0, 0}, {0, 0, -1}, {0, 0, 1}};
  for (int shape = 0; shape < 4; ++shape) {
    Editor ed;
    Curve c({{0.1, 0.1}, {0.5, 0.4}});
    ed.add(c);
    c.key(1)->tension = 0.7;
    c.key(1)->flags |= polySelectBit(0);
    ed.edit.setKeyShape(shape);
    EXPECT_DOUBLE_EQ(c.key(1)->tension, want[shape][0]);
    EXPECT_DOUBLE_EQ(c.key(1)->continuity, want[shape][1]);
    EXPECT_DOUBLE_EQ(c.key(1)->bias, want[shape][2]);
    EXPECT_DOUBLE_EQ(c.key(0)->continuity, 0);
    EXPECT_EQ(ed.ends, std::vector<QString>{"Edit parameter(s)"});
  }
  Editor none;
  Curve c({{0.1, 0.1}});
  none.add(c);
  none.edit.setKeyShape(0);
  EXPECT_TRUE(none.ends.empty());
}

TEST(PolyArea, InsertKeyAtHonoursTheLimitsAndUpdatesAKeyWithinTheTolerance)
{
  Editor ed;
  Curve c({{0, 0.9}, {1, 0.9}});
  PolyCurveEntry* e = ed.add(c);
  ed.edit.setCurveRanges(&c.c, 0, 4, 0, 200);
  ed.edit.setCurveLimits(&c.c, 0, 100);  // the high limit is 0.5
  EXPECT_DOUBLE_EQ(e->highLimit, 0.5);
  c.key(0)->flags |= polySelectBit(0);
  PolyArea a(&ed.edit);
  a.view = view104x54();
  ASSERT_TRUE(a.insertKeyAt(52, -1));
  ASSERT_EQ(c.count(), 3);
  EXPECT_DOUBLE_EQ(c.key(1)->time, 0.5);
  EXPECT_DOUBLE_EQ(c.key(1)->value[0], 0.5);
  EXPECT_EQ(a.hitKey, c.key(1));
  EXPECT_EQ(ed.edit.countKeys(2, true), 1);  // the selection was cleared
  EXPECT_EQ(c.key(1)->flags & POLY_SELECTED, polySelectBit(0));

  // Within 0.00001 of a key: that key is updated.
  a.view.t1 = 1.0 + 0.000001;
  ASSERT_TRUE(a.insertKeyAt(52, -1));
  EXPECT_EQ(c.count(), 3);
}

TEST(PolyArea, SetValueRange)
{
  Editor ed;
  Curve c({{0.2, 0.3}, {0.8, 1.5}});
  ed.add(c, "Level");
  ed.edit.setCurveRanges(&c.c, 0, 1, 0, 200);
  PolyArea a(&ed.edit);
  a.view = view104x54();
  std::vector<std::pair<double, double>> told;
  a.scaleRange = [&](int, double lo, double hi) { told.push_back({lo, hi}); };

  EXPECT_TRUE(a.setValueRange(50, 100));
  EXPECT_DOUBLE_EQ(a.view.lo, 0.25);
  EXPECT_DOUBLE_EQ(a.view.hi, 0.5);
  EXPECT_FALSE(a.setValueRange(50.0000001, 100));  // within 1e-6
  EXPECT_TRUE(a.setValueRange(60, 60));             // at least 1e-6 wide
  EXPECT_NEAR(a.view.hi - a.view.lo, 1e-6, 1e-12);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_DOUBLE_EQ(told[0].first, 50);
  EXPECT_DOUBLE_EQ(told[0].second, 100);

  // b < a: the extent of all keys, at least 0 to 1.
  EXPECT_TRUE(a.setValueRange(1, -1));
  EXPECT_DOUBLE_EQ(a.view.lo, 0);
  EXPECT_DOUBLE_EQ(a.view.hi, 1.5);
  EXPECT_FALSE(a.setValueRange(1, -1));

  // An entry whose maximum equals its minimum divides nothing.
  ed.edit.setCurveRanges(&c.c, 0, 1, 5, 5);
  EXPECT_FALSE(a.setValueRange(5, 6));
  EXPECT_DOUBLE_EQ(a.view.hi, 1.5);
}

std::vector<QString> texts(const PolyLabels& l)
{
  std::vector<QString> out;
  for (const PolyLabel& x : l.labels) out.push_back(x.text);
  return out;
}

TEST(PolyLabels, NumberAndAngleSteps)
{
  // 0..1 over 96 pixels, line height 12 (labels 16 apart at least): steps of
  // 0.25; the area labels 0.00 at the bottom row, the scale starts above it.
  const PolyLabels area = polyNumberLabels(0, 1, 100, 12, 10, false);
  EXPECT_EQ(texts(area), (std::vector<QString>{"0.00", "0.25", "0.50", "0.75", "1.00"}));
  EXPECT_EQ(area.labels[0].y, 98 + 5);
  EXPECT_EQ(area.labels[2].y, 50 + 5);
  const PolyLabels scale = polyNumberLabels(0, 1, 100, 12, 10, true);
  EXPECT_EQ(texts(scale), (std::vector<QString>{"0.25", "0.50", "0.75", "1.00"}));
  // Ticks every 0.1 (10 hundredths, 9.6 pixels): long at 0 and 0.5.
  ASSERT_EQ(scale.ticks.size(), 11u);
  EXPECT_EQ(scale.ticks[0], (PolyTick{98, 5, 2}));
  EXPECT_EQ(scale.ticks[1], (PolyTick{88, 4, 1}));
  EXPECT_EQ(area.ticks[5], (PolyTick{50, 3, 1}));
  EXPECT_EQ(area.ticks[1], (PolyTick{88, 2, 1}));

  // Whole numbers from a range of 10 on; below zero the first label lies at
  // or below the minimum.
  EXPECT_EQ(texts(polyNumberLabels(-100, 100, 100, 12, 10, false)),
            (std::vector<QString>{"-100", "-50", "0", "50", "100"}));

  // Angles: 0..360 degrees over 96 pixels, labels every 90.
  const PolyLabels angles = polyAngleLabels(0, 360, 100, 12, 10);
  EXPECT_EQ(texts(angles), (std::vector<QString>{"0", "90", "180", "270", "360"}));
  EXPECT_EQ(angles.ticks.front(), (PolyTick{98, 5, 2}));
  EXPECT_EQ(angles.ticks[3], (PolyTick{74, 4, 1}));
  // The first angle label is the step's multiple toward zero from the minimum.
  EXPECT_EQ(texts(polyAngleLabels(-180, 0, 100, 12, 10)), (std::vector<QString>{"-90", "0"}));

  // Nothing for an empty range or an area no larger than its margins; a
  // range far from zero whose steps vanish still ends.
  EXPECT_TRUE(polyNumberLabels(1, 1, 100, 12, 10, false).labels.empty());
  EXPECT_TRUE(polyNumberLabels(0, 1, 4, 12, 10, true).ticks.empty());
  EXPECT_TRUE(polyAngleLabels(0, 360, 3, 12, 10).labels.empty());
  EXPECT_LE(polyNumberLabels(1e300, 1e300 * 1.0000001, 100, 12, 10, true).ticks.size(), 4096u);
}

TEST(PolyScale, ShiftAndZoom)
{
  double lo = 0, hi = 0;
  // Dragging down 10 of 100 pixels shows values 0.1 higher.
  ASSERT_TRUE(polyScaleDrag(0, 1, 104, 5, 50, 5, 60, &lo, &hi));
  EXPECT_DOUBLE_EQ(lo, 0.1);
  EXPECT_DOUBLE_EQ(hi, 1.1);
  // Dragging right 10 pixels at the middle row zooms in around 0.5 by 0.9.
  ASSERT_TRUE(polyScaleDrag(0, 1, 104, 10, 52, 20, 52, &lo, &hi));
  EXPECT_DOUBLE_EQ(lo, 0.05);
  EXPECT_DOUBLE_EQ(hi, 0.95);
  EXPECT_FALSE(polyScaleDrag(0, 1, 104, 10, 52, 10, 52, &lo, &hi));
  EXPECT_FALSE(polyScaleDrag(0, 1, 4, 10, 52, 10, 60, &lo, &hi));
}

TEST(PolyEdit, EndOfEditingTexts)
{
  Editor ed;
  Curve a({{0.2, 0.3}}), b({{0.4, 0.6}});
  ed.add(a, "Opacity");
  ed.add(b, "Size");
  EXPECT_TRUE(ed.edit.dragText().isNull());
  a.key(0)->flags |= polySelectBit(0);
  EXPECT_EQ(ed.edit.dragText(), "Opacity");
  b.key(0)->flags |= polySelectBit(0);
  EXPECT_EQ(ed.edit.dragText(), "Parameters");

  // A drag across both entries ends with "Parameters", then nothing more.
  PolyArea area(&ed.edit);
  area.view = view104x54();
  std::vector<QString> ends;
  area.endOfEditing = [&](const QString& s) { ends.push_back(s); };
  area.pressLeft(area.view.X(0.2), area.view.Y(0.3), 0);
  area.move(area.view.X(0.25), area.view.Y(0.3), 0);
  area.release(0);
  area.release(0);
  EXPECT_EQ(ends, std::vector<QString>{"Parameters"});
  EXPECT_EQ(PolyEdit::commandText(), "Edit parameter(s)");
}

TEST(PolyEdit, EntriesKindsAndFrontOrder)
{
  Editor ed;
  Curve a({{0.2, 0.3}}), b({{0.4, 0.6}}), hidden({{0.5, 0.5}});
  hidden.c.flags |= KL_CURVE_HIDDEN;
  PolyCurveEntry* ea = ed.add(a, "A", "Angle");
  PolyCurveEntry* eb = ed.add(b, "B", "RGBColor");
  PolyCurveEntry* eh = ed.add(hidden, "H");
  EXPECT_EQ(ea->scaleKind, 4);
  EXPECT_EQ(ea->flags, 1u);
  EXPECT_EQ(eb->scaleKind, 2);
  EXPECT_EQ(eb->flags, 7u);
  EXPECT_EQ(eh->flags, 6u);
  EXPECT_EQ(ed.add(a, "again"), ea);  // one entry per curve
  EXPECT_EQ(ed.edit.head, eh);
  EXPECT_EQ(ed.edit.firstVisibleEntry(), eb);
  EXPECT_EQ(ed.edit.countKeys(0, true), 2);
  EXPECT_EQ(ed.edit.countKeys(1, false), 3);
  ed.edit.bringToFront(ea);
  EXPECT_EQ(ed.edit.head, ea);
  EXPECT_EQ(ea->next, eh);
  EXPECT_EQ(ed.edit.tail(), eb);
  Curve other({{0.1, 0.1}});
  EXPECT_EQ(ed.edit.replaceCurve(&b.c, &other.c), eb);
  EXPECT_EQ(ed.edit.findEntry(&other.c), eb);
}

}  // namespace
