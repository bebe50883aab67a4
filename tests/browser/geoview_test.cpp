// Geometry class views, the tangent handle class, the preview picture and
// pivot centring, checked against positions and pixels worked out by hand.
#include "browser/klgeoview.h"
#include "tests/core/geotest.h"

#include <QColor>
#include <QImage>

#include <cstring>
#include <vector>

namespace {

// The value has to equal the preview's fill exactly: coloured() counts each pixel that differs
// from it, so a fill one step off would count the whole picture as drawn.
const QColor kBackground(64, 64, 72);
const QColor kCyan(0, 200, 200);

class GeoView : public GeoTest {
protected:
  void SetUp() override
  {
    // The base fixture is set up first. geoOperationsInit() then runs again for each test in the
    // process, so it must return 1 on repeated calls too.
    GeoTest::SetUp();
    ASSERT_EQ(geoOperationsInit(), 1);
  }

  // Gives the index of the field with exactly this name, or -1. setRef() passes the result on
  // unchecked, so a misspelt name shows up as its failed assertion.
  static int field(const KLGeoClass* cls, const char* name)
  {
    for (uint32_t i = 0; i < cls->form.fieldCount; ++i)
      if (std::strcmp(cls->form.fields[i].name, name) == 0) return int(i);
    return -1;
  }
  // ASSERT_EQ needs a void function and leaves just this helper when it fails; the calling test
  // goes on without the reference.
  static void setRef(KLGeo* g, const char* name, KLGeo* target)
  {
    ASSERT_EQ(KLDataSetGeo(&g->cls->form, g->values, field(g->cls, name), 0, target), 1);
  }
  static void tangents(KLGeo* v, double vx, double vy, double wx, double wy)
  {
    const double V[3] = {vx, vy, 0}, W[3] = {wx, wy, 0};
    KLGeoVertexSetVectors(v, 0, V, W);
  }
  static QColor at(const QImage& image, int x, int y) { return image.pixelColor(x, y); }
  // Adds 1 for each pixel that is not background. An image without rows also gives 0, so a test
  // expecting 0 has to check the size first.
  static int coloured(const QImage& image)
  {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) n += image.pixelColor(x, y) != kBackground;
    return n;
  }
};

TEST_F(GeoView, ClassesGetViewsAndTheVectorClassIsRegistered)
{
  // Taken after SetUp() has already extended the form, so handles appended a second time would
  // show here as 9 fields instead of 7.
  const uint32_t vertexFields = KLGeoVertexClass()->form.fieldCount;
  ASSERT_EQ(geoOperationsInit(), 1) << "a second call changes nothing";
  EXPECT_EQ(KLGeoVertexClass()->form.fieldCount, vertexFields);

  for (KLGeoClass* cls : {KLGeoContourClass(), KLGeoVertexClass(), KLGeoGroupClass(), KLGeoVectorClass()}) {
    const KLGeoClassView* view = KLGeoViewOf(cls);
    ASSERT_NE(view, nullptr) << cls->name;
    EXPECT_EQ(view->icon.size(), QSize(16, 16)) << cls->name;
    EXPECT_NE(view->bounds, nullptr) << cls->name;
    EXPECT_EQ(view->draw != nullptr, cls == KLGeoContourClass()) << cls->name;
  }

  // The Vertex form keeps its fields and gains the two handles after them.
  const KLDataForm& form = KLGeoVertexClass()->form;
  // An assertion, since the loop below reads fields 0 to 6 and would run past a shorter form.
  ASSERT_EQ(form.fieldCount, 7u);
  const char* names[] = {"Position", "Rotation", "Scale", "V", "W", "VectorV", "VectorW"};
  for (int i = 0; i < 7; ++i) EXPECT_STREQ(form.fields[i].name, names[i]);
  EXPECT_EQ(form.fields[5].type, uint32_t(KLDF_GEOMETRY));
  EXPECT_EQ(form.fields[6].type, uint32_t(KLDF_GEOMETRY));

  KLGeoClass* vector = KLGeoVectorClass();
  EXPECT_STREQ(vector->name, "Vector");
  EXPECT_STREQ(vector->code, "Vect");
  EXPECT_EQ(KLGeoViewOf(vector)->classFlags, 1u);
  EXPECT_EQ(vector->form.fieldCount, 0u);
  bool listed = false;
  for (KLGeoClass* c = KLGeoClassFirst(); c; c = c->next) listed |= c == vector;
  EXPECT_TRUE(listed);
}

// Answers 1 to go on and 7 to stop, the latter just when the first object seen has a name starting
// with "s". An unusual number shows that forEachMember hands back the visitor's own answer and not
// a fixed one.
int visit(KLGeo*, void** member, void* user)
{
  auto* seen = static_cast<std::vector<KLGeo*>*>(user);
  seen->push_back(static_cast<KLGeo*>(*member));
  return seen->size() == 1 && seen->front()->name[0] == 's' ? 7 : 1;
}

TEST_F(GeoView, VertexChildrenAreItsHandlesVFirstAndAVisitorCanStop)
{
  KLGeo* v = vertex(0, 0);
  KLGeo* a = KLGeoNew(KLGeoVectorClass(), "a", p);
  KLGeo* b = KLGeoNew(KLGeoVectorClass(), "b", p);
  KLGeo* s = KLGeoNew(KLGeoVectorClass(), "s", p);
  for (KLGeo* g : {a, b, s}) KLGeoAppend(g, p);
  std::vector<KLGeo*> seen;
  EXPECT_EQ(v->cls->forEachMember(v, visit, &seen), 1) << "no handles set";
  EXPECT_TRUE(seen.empty());

  // W is set while V is still empty, so the walk has to skip the empty handle. Setting V
  // afterwards must still give V first: the order is that of the fields, not of the calls.
  setRef(v, "VectorW", a);
  EXPECT_EQ(v->cls->forEachMember(v, visit, &seen), 1);
  EXPECT_EQ(seen, std::vector<KLGeo*>{a});

  seen.clear();
  setRef(v, "VectorV", b);
  EXPECT_EQ(v->cls->forEachMember(v, visit, &seen), 1);
  EXPECT_EQ(seen, (std::vector<KLGeo*>{b, a}));

  seen.clear();
  // This replaces b, while a stays in VectorW. The walk would reach a next, so its absence from
  // seen proves the stop.
  setRef(v, "VectorV", s);
  EXPECT_EQ(v->cls->forEachMember(v, visit, &seen), 7) << "the visitor's answer ends the walk";
  EXPECT_EQ(seen, std::vector<KLGeo*>{s});
}

TEST_F(GeoView, BoundsOfVerticesAndHandleTips)
{
  KLGeo* g = group(10, 20, 90);
  KLGeo* v = vertex(2, 3);
  KLGeoSetParent(g, v, 0);
  tangents(v, 1, 0, 0, -2);
  KLGeo* hv = KLGeoNew(KLGeoVectorClass(), "hv", p);
  KLGeo* hw = KLGeoNew(KLGeoVectorClass(), "hw", p);
  // Both handles are prepared alike, with the vertex as parent; what makes one the V tip and the
  // other the W tip is the field that setRef() puts it in.
  for (KLGeo* h : {hv, hw}) {
    KLGeoAppend(h, p);
    h->parent = v;
  }
  setRef(v, "VectorV", hv);
  setRef(v, "VectorW", hw);

  // A tip is the vertex plus its tangent: (2, 3) + (1, 0) = (3, 3) for V and (2, 3) + (0, -2) =
  // (2, 1) for W. The group's offset and turn do not appear in these numbers.
  struct Case {
    KLGeo* object;
    double x, y;
  } cases[] = {{v, 2, 3}, {hv, 3, 3}, {hw, 2, 1}};
  for (const Case& c : cases) {
    double box[4];
    EXPECT_EQ(KLGeoViewOf(c.object->cls)->bounds(c.object, 0, box), 1);
    EXPECT_NEAR(box[0], c.x, 1e-6) << c.object->name;
    EXPECT_NEAR(box[1], c.y, 1e-6) << c.object->name;
    // Minimum and maximum must be the very same value, as the box of a single point has no extent.
    EXPECT_EQ(box[0], box[2]);
    EXPECT_EQ(box[1], box[3]);
  }
}

TEST_F(GeoView, PreviewOfNoGeometryIsPlain)
{
  // The cast gives both list elements one type; with a bare nullptr the loop's list could not be
  // deduced.
  for (KLProject* project : {p, static_cast<KLProject*>(nullptr)}) {
    const QImage image = KLGeoPreviewImage(project, 0, 40, 30);
    ASSERT_EQ(image.size(), QSize(40, 30));
    EXPECT_EQ(coloured(image), 0);
  }
  // Hidden geometry counts as none.
  contour({{0, 0}, {5, 5}}, false)->display[0] = 1;
  EXPECT_EQ(coloured(KLGeoPreviewImage(p, 0, 40, 30)), 0);
}

TEST_F(GeoView, PreviewOfGeometryWithoutExtentShowsItInTheMiddle)
{
  // All of it one point: no extent to fit, and no division by it.
  contour({{3, 4}, {3, 4}}, false);
  // An odd size has a true middle pixel, 20 of 0 to 40. Zero coloured pixels are accepted as well,
  // because a line without length may paint nothing.
  const QImage image = KLGeoPreviewImage(p, 1, 41, 41);
  EXPECT_LE(coloured(image), 1);
  for (int y = 0; y < 41; ++y)
    for (int x = 0; x < 41; ++x)
      if (at(image, x, y) != kBackground) {
        EXPECT_NEAR(x, 20, 1) << y;
        EXPECT_NEAR(y, 20, 1) << x;
      }
}

TEST_F(GeoView, PreviewFitsTheWiderExtentAndCentresTheOther)
{
  // A horizontal line 10 wide: 62/10 pixels per unit, the line lies on the
  // middle row 1 + (33 - 3) / 2 = 16 and runs from x = 1.95 to 61.05, which
  // covers pixels 1 to 61.
  contour({{0, 0}, {10, 0}}, false);
  // Hidden objects neither show nor widen the box.
  for (KLGeo* g = contour({{100, 100}, {200, 300}}, true); g; g = g->next) g->display[0] = 1;
  const QImage image = KLGeoPreviewImage(p, 1, 64, 33);
  for (int x = 1; x <= 61; ++x) EXPECT_EQ(at(image, x, 16), kCyan) << x;
  EXPECT_EQ(at(image, 0, 16), kBackground);
  EXPECT_EQ(at(image, 62, 16), kBackground);
  // Columns 1 to 61 on one row make 61 pixels, so the total also rules out a second row, a cross
  // and traces of the hidden contour.
  EXPECT_EQ(coloured(image), 61) << "nothing but the line";
}

TEST_F(GeoView, PreviewDrawsStraightLinesBezierCurvesAndClosesOnlyClosedContours)
{
  // Both ends on one row; tangents pull the middle of the segment upwards.
  KLGeo* c = contour({{0, 0}, {10, 0}, {10, 10}}, false);
  const QImage open = KLGeoPreviewImage(p, 1, 64, 64);
  KLGeoContourClose(c);
  const QImage closed = KLGeoPreviewImage(p, 1, 64, 64);
  // The closing segment runs along the diagonal from (10, 10) to (0, 0),
  // pixels (1.95, 61.05) to (61.05, 1.95).
  auto diagonal = [](const QImage& image) {
    // Column plus row is 63 along the line, which puts column k in pixel row 62 - k. Columns 10 to
    // 53 give 44 samples and keep clear of the corners, where the other two sides would be
    // counted.
    int n = 0;
    for (int k = 10; k < 54; ++k) n += at(image, k, 62 - k) == kCyan;
    return n;
  };
  EXPECT_EQ(diagonal(open), 0);
  EXPECT_GT(diagonal(closed), 40);

  // The curve needs a project of its own, or the old contour would widen the box and be drawn too.
  // Nothing below may use c, and p is replaced at once because the later calls read it.
  KLProjectFree(p);
  p = KLProjectNew();
  KLGeo* curve = contour({{0, 0}, {10, 0}}, false);
  KLGeo* a = static_cast<KLGeo*>(KLDataGetGeoList(&curve->cls->form, curve->values, 4, 0)->geo);
  KLGeo* b = static_cast<KLGeo*>(KLDataGetGeoList(&curve->cls->form, curve->values, 4, 0)->next->geo);
  // V bends the segment that leaves a vertex and W the one that arrives. The control points are
  // thus (0, 8) and (10, 8), and the curve's middle is at 3/4 of 8 = 6.
  tangents(a, 0, 8, 0, 0);
  tangents(b, 0, 0, 0, 8);
  const QImage bent = KLGeoPreviewImage(p, 1, 64, 64);
  // Box: y from 0 to about 6 (the curve's top, 3/4 of the tangents), 61/10.3
  // pixels per unit: the ends lie near row 46, the middle some 35 rows up.
  int endRow = -1, middleRow = -1;
  // Rows are scanned from the top and the first cyan one is kept; -1 remains if a column has none.
  for (int y = 0; y < 64; ++y) {
    if (at(bent, 1, y) == kCyan && endRow < 0) endRow = y;
    if (at(bent, 32, y) == kCyan && middleRow < 0) middleRow = y;
  }
  // m is the margin, 10 / 62 = 0.161, so the picture spans 64 m = 10.32 units at 61 / 10.32 = 5.91
  // pixels each. Centred on y = 3, its upper edge is at (6 + 10.32) / 2 = 8.16, which puts the
  // ends at row 1 + 8.16 * 5.91 = 49.2.
  const double m = 10 / 62.0, top = (6 + m * 64) / 2, scale = 61 / (m * 64);
  EXPECT_NEAR(endRow, 1 + top * scale, 1.5);
  EXPECT_NEAR(endRow - middleRow, 6 * scale, 1.5) << "the curve's top is 6 units up";
  EXPECT_EQ(at(bent, 32, endRow), kBackground) << "no straight line";
}

TEST_F(GeoView, PenFollowsDimmedSelectedAndKeyedState)
{
  // Keys at time 0: keyed there, not at time 1.
  KLGeo* c = contour({{0, 0}, {10, 0}}, false);
  // Dimmed overrides both other states, in colour, width and cross. Otherwise selected and keyed
  // each change the colour, and the wide pen needs both together.
  struct Case {
    uint8_t dimmed, selected;
    double t;
    QColor pen;
    bool wide, cross;
  } cases[] = {
      {0, 0, 1, kCyan, false, false},
      {0, 0, 0, QColor(240, 240, 240), false, false},
      {0, 1, 1, QColor(240, 0, 0), false, true},
      {0, 1, 0, QColor(255, 64, 64), true, true},
      {1, 0, 0, QColor(128, 128, 128), false, false},
      {1, 1, 0, QColor(128, 128, 128), false, false},
  };
  for (const Case& k : cases) {
    c->display[1] = k.dimmed;
    c->display[2] = k.selected;
    const QImage image = KLGeoPreviewImage(p, k.t, 64, 33);
    const int d = k.dimmed, s = k.selected;
    EXPECT_EQ(at(image, 32, 16), k.pen) << d << s << k.t;
    // A pen two pixels wide may cover the row above or the row below, so either counts. Column 32
    // is far from the cross at the left end.
    const bool twoRows = at(image, 32, 15) == k.pen || at(image, 32, 17) == k.pen;
    EXPECT_EQ(twoRows, k.wide) << d << s << k.t;
    // The cross stands over the contour's own position, the line's left end.
    EXPECT_EQ(at(image, 1, 14) == k.pen, k.cross) << d << s << k.t;
  }
}

TEST_F(GeoView, CentringThePivotKeepsAnimatedChildrenInPlace)
{
  KLGeo* g = group(5, 5, 30, 2, 1);
  key(g->position, 2, 8, 1);
  key(g->rotation, 1, 60, 0);
  std::vector<KLGeo*> children;
  const double points[3][2] = {{1, 1}, {4, 0}, {3, 5}};
  for (auto [x, y] : points) {
    KLGeo* v = vertex(x, y);
    KLGeoSetParent(g, v, 0);
    KLGeoGroupAdd(g, v);
    children.push_back(v);
  }
  key(children[0]->position, 3, 2, -1);
  key(children[2]->position, 1.5, 0, 2);

  // Positions are recorded at each child's own key times, where they have to survive. The shift a
  // child needs in the group's space turns with the group, 30 degrees at time 0 and 60 at time 1,
  // so one fixed correction for a child's keys would fail.
  std::vector<std::vector<World>> before;
  for (KLGeo* v : children) {
    before.emplace_back();
    for (const KLKf* k = v->position->first; k; k = k->next) before.back().push_back(world(v, k->time));
  }
  const World pivot0 = world(g, 0), pivot2 = world(g, 2);
  double box[4];
  // The box must be taken before centring, since its middle at time 0 is where the pivot is
  // expected to land.
  KLGeoBoundsAt(g, 0, box);

  KLGeoCentrePivot(g, 0);

  const World centre = world(g, 0);
  EXPECT_NEAR(centre.x, (box[0] + box[2]) / 2, 1e-9);
  EXPECT_NEAR(centre.y, (box[1] + box[3]) / 2, 1e-9);
  const double dx = centre.x - pivot0.x, dy = centre.y - pivot0.y;
  EXPECT_NEAR(world(g, 2).x, pivot2.x + dx, 1e-9) << "every key of the group moves by the same";
  EXPECT_NEAR(world(g, 2).y, pivot2.y + dy, 1e-9);
  for (size_t i = 0; i < children.size(); ++i) {
    size_t n = 0;
    for (const KLKf* k = children[i]->position->first; k; k = k->next, ++n) {
      // Guards the index into the recorded positions in case a child has more keys than before.
      ASSERT_LT(n, before[i].size());
      const World w = world(children[i], k->time);
      EXPECT_NEAR(w.x, before[i][n].x, 1e-9) << i << " at " << k->time;
      EXPECT_NEAR(w.y, before[i][n].y, 1e-9) << i << " at " << k->time;
    }
  }
}

} // namespace
