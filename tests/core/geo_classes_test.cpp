// The built-in classes Vertex, Contour and Group: their forms, the functions
// that make and connect objects, vectors, bounds, point queries and outlines.
#include "geotest.h"

namespace {

// One outline piece as the callback hands it over: end points p0 and p1, the tangent v0 that
// leaves p0 and the tangent w1 that arrives at p1. Just x and y are kept; collect checks that z of
// both points is 0.
struct Seg {
  double p0[2], p1[2], v0[2], w1[2];
};

// The number of stored segments doubles as the number of calls so far, which is what stopAfter is
// compared with. At -1 it matches no count, so the walk runs to its end.
struct Collected {
  std::vector<Seg> segs;
  int stopAfter = -1; // answer 0 at this call
};

// Stores the segment before deciding on the answer, so the one that stops the walk is in the list
// too: with stopAfter = 2 the list ends up with two segments, not one.
int collect(void* user, const double* p0, const double* p1, const double* v0, const double* w1)
{
  auto* c = static_cast<Collected*>(user);
  c->segs.push_back({{p0[0], p0[1]}, {p1[0], p1[1]}, {v0[0], v0[1]}, {w1[0], w1[1]}});
  EXPECT_EQ(p0[2], 0);
  EXPECT_EQ(p1[2], 0);
  return int(c->segs.size()) == c->stopAfter ? 0 : 1;
}

// Goes through the class's function table, so the same helper serves contours and groups. The
// answer is 1 after a full walk and 0 when collect stopped it.
int outline(KLGeo* g, int closedOnly, Collected* c)
{
  return g->cls->GeoGetCurves(g, 0, closedOnly, collect, c);
}

// Keys a vertex vector at time 0; field 3 is "V", field 4 is "W". A failed ASSERT leaves just this
// helper, and the calling test runs on.
void setV(KLGeo* v, int field, double x, double y)
{
  const double val[3] = {x, y, 0};
  ASSERT_EQ(KLDataSetValue(&v->cls->form, v->values, field, 0, 0, val), 1);
}

} // namespace

TEST_F(GeoTest, ClassesAreRegisteredWithTheirForms)
{
  // The order of the fields is checked as well as their names, because the tests address fields by
  // index: 3 is "V", "Closed" or "Components" depending on the class, 4 is "W" or "Vertices".
  struct {
    KLGeoClass* cls;
    const char* name;
    const char* code;
    std::vector<std::pair<std::string, uint32_t>> fields;
  } cases[] = {
      {KLGeoVertexClass(), "Vertex", "Vv", {{"Position", 41}, {"Rotation", 42}, {"Scale", 43}, {"V", 44}, {"W", 44}}},
      {KLGeoContourClass(), "Contour", "C", {{"Position", 41}, {"Rotation", 42}, {"Scale", 43}, {"Closed", 36}, {"Vertices", 45}}},
      {KLGeoGroupClass(), "Group", "G", {{"Position", 41}, {"Rotation", 42}, {"Scale", 43}, {"Components", 45}}},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.cls, nullptr) << c.name;
    EXPECT_STREQ(c.cls->name, c.name);
    EXPECT_STREQ(c.cls->code, c.code);
    // Has to be an ASSERT: the loop below indexes the form by the expected count and would run
    // past a shorter form.
    ASSERT_EQ(c.cls->form.fieldCount, c.fields.size()) << c.name;
    for (size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(KLDataFieldName(&c.cls->form, int(i)), c.fields[i].first);
      EXPECT_EQ(KLDataFieldTypeAt(&c.cls->form, int(i)), c.fields[i].second);
      EXPECT_EQ(c.cls->form.fields[i].count, 1u);
    }
  }
  // Registered Vertex, Contour, Group: the list holds the newest first.
  std::vector<KLGeoClass*> order;
  // Classes other than these three are passed over, so whatever else is registered cannot disturb
  // the comparison of their order.
  for (KLGeoClass* c = KLGeoClassFirst(); c; c = c->next)
    if (c == KLGeoVertexClass() || c == KLGeoContourClass() || c == KLGeoGroupClass())
      order.push_back(c);
  EXPECT_EQ(order, (std::vector<KLGeoClass*>{KLGeoGroupClass(), KLGeoContourClass(), KLGeoVertexClass()}));
  // A newly registered class becomes the head of the list, so an unchanged head shows that the
  // second call added none.
  const KLGeoClass* head = KLGeoClassFirst();
  EXPECT_EQ(KLGeoClassesInit(), 1); // again: nothing registered twice
  EXPECT_EQ(KLGeoClassFirst(), head);
}

TEST_F(GeoTest, ConstructorsKeyTheTransformAndAppend)
{
  KLGeo* g = KLGeoGroupNew(p, "Group", 2.5);
  KLGeo* c = KLGeoContourNew(p, "Contour", 2.5);
  const double pos[3] = {4, 5, 6};
  KLGeo* v = KLGeoVertexNew(p, "Vertex", 2.5, pos);
  EXPECT_EQ(names(p), (std::vector<std::string>{"Group001", "Contour001", "Vertex001"}));
  EXPECT_EQ(g->project, p);

  // Flattens the single key to {time, x, y, z}, so that one comparison covers both the time given
  // to the constructor and the values.
  auto keyOf = [](const KLCurve* curve) {
    EXPECT_EQ(KLCurveKeyCount(curve), 1);
    return std::vector<double>{curve->first->time, curve->first->value[0], curve->first->value[1],
                               curve->first->value[2]};
  };
  for (KLGeo* o : {g, c}) {
    EXPECT_EQ(keyOf(o->position), (std::vector<double>{2.5, 0, 0, 0}));
    EXPECT_EQ(keyOf(o->rotation), (std::vector<double>{2.5, 0, 0, 0}));
    EXPECT_EQ(keyOf(o->scale), (std::vector<double>{2.5, 1, 1, 1}));
  }
  EXPECT_EQ(keyOf(v->position), (std::vector<double>{2.5, 4, 5, 6}));
  EXPECT_EQ(keyOf(v->scale), (std::vector<double>{2.5, 1, 1, 1}));
  // Unlike a group or contour, a new vertex gets no rotation key, just position and scale.
  EXPECT_EQ(KLCurveKeyCount(v->rotation), 0);
  // The transform curves are the first three fields of the values.
  EXPECT_EQ(v->position, KLDataCurve(&v->cls->form, v->values, 0, 0));
  EXPECT_EQ(v->scale, KLDataCurve(&v->cls->form, v->values, 2, 0));

  EXPECT_EQ(KLGeoGroupNew(nullptr, "Group", 0), nullptr);
}

TEST_F(GeoTest, MembersAreAddedOnceAndOnlyToTheirClass)
{
  KLGeo* g = KLGeoGroupNew(p, "Group", 0);
  KLGeo* c = KLGeoContourNew(p, "Contour", 0);
  KLGeo* v = vertex(0, 0);
  EXPECT_EQ(KLGeoGroupAdd(g, v), 1);
  // Adding a member again still answers 1, but makes no second entry: the list below holds v once.
  EXPECT_EQ(KLGeoGroupAdd(g, v), 1);
  EXPECT_EQ(KLGeoGroupAdd(g, c), 1);
  EXPECT_EQ(list(g, 3), (std::vector<KLGeo*>{v, c}));
  // The first argument must be of the function's own class. A contour given to the group function,
  // or a group to the contour functions, is refused with 0 and left as it was.
  EXPECT_EQ(KLGeoGroupAdd(c, v), 0);
  EXPECT_EQ(KLGeoContourAddVertex(g, v), 0);
  EXPECT_EQ(KLGeoContourAddVertex(c, v), 1);
  EXPECT_EQ(list(c, 4), (std::vector<KLGeo*>{v}));
  EXPECT_EQ(KLGeoContourClose(g), 0);
  EXPECT_EQ(KLGeoContourClose(c), 1);
  EXPECT_EQ(KLDataGetInt(&c->cls->form, c->values, 3, 0), 1);

  // The member walk goes in list order and stops at the first answer not 1.
  std::vector<void*> seen;
  // Answers 1 for the first member and 7 from the second on. The 7 must come back unchanged as the
  // result of the whole walk.
  auto walk = [](KLGeo*, void** member, void* user) {
    auto* s = static_cast<std::vector<void*>*>(user);
    s->push_back(*member);
    return s->size() == 1 ? 1 : 7;
  };
  EXPECT_EQ(g->cls->forEachMember(g, walk, &seen), 7);
  EXPECT_EQ(seen, (std::vector<void*>{v, c}));
  // The list already holds two entries, so a visit to any member would answer 7; the result 1
  // shows that walk was not called.
  EXPECT_EQ(KLGeoContourMembers(g, walk, &seen), 1); // another class: nothing walked
}

TEST_F(GeoTest, VertexVectorsTurnIntoWorldSpaceAndBack)
{
  // Traced for V = (1, 0): the parent's scale (2, 3) makes it (2, 0), and the turn by 90 degrees
  // makes that (0, 2). Setting (0, 2) again must undo both steps and store (1, 0).
  KLGeo* parent = group(0, 0, 90, 2, 3);
  KLGeo* v = vertex(0, 0);
  v->parent = parent;
  setV(v, 3, 1, 0);
  // W starts with nines so that the zero expected below must have been written by the call.
  double V[3], W[3] = {9, 9, 9};
  KLGeoVertexVectors(v, 0, V, W);
  EXPECT_NEAR(V[0], 0, 1e-7);
  EXPECT_NEAR(V[1], 2, 1e-12);
  EXPECT_EQ(V[2], 0);
  EXPECT_EQ(W[0], 0); // "W" has no key: zero

  KLGeoVertexSetVectors(v, 0, V, nullptr);
  double local[3];
  KLDataGetValue(&v->cls->form, v->values, 3, 0, 0, local);
  EXPECT_NEAR(local[0], 1, 1e-12);
  EXPECT_NEAR(local[1], 0, 1e-12);

  // A vertex squeezed to nothing keeps its vector.
  key(parent->scale, 0, 0, 3);
  // The scale key was changed directly, so the transform cached for time 0 has to be dropped by
  // hand; otherwise the old scale of 2 could still be used.
  parent->cacheTime = KL_GEO_NO_TIME;
  const double big[3] = {5, 5, 0};
  KLGeoVertexSetVectors(v, 0, big, nullptr);
  KLDataGetValue(&v->cls->form, v->values, 3, 0, 0, local);
  // An x scale of 0 cannot be divided out, so the 5 is not stored and the 1 from before remains.
  EXPECT_NEAR(local[0], 1, 1e-12);
}

TEST_F(GeoTest, ContourSegmentsFollowTheVerticesAndTheClosedFlag)
{
  KLGeo* c = contour({{0, 0}, {10, 0}}, false);
  std::vector<KLGeo*> vs = list(c, 4);
  setV(vs[0], 3, 1, 2); // outgoing tangent of the first vertex
  setV(vs[1], 4, 3, 4); // incoming tangent of the second

  Collected open;
  // Two vertices of an open contour give one segment, which takes "V" of its start vertex and "W"
  // of its end vertex.
  EXPECT_EQ(outline(c, 0, &open), 1);
  ASSERT_EQ(open.segs.size(), 1u);
  EXPECT_EQ(open.segs[0].p0[0], 0);
  EXPECT_EQ(open.segs[0].p1[0], 10);
  EXPECT_EQ(open.segs[0].v0[0], 1);
  EXPECT_EQ(open.segs[0].v0[1], 2);
  EXPECT_EQ(open.segs[0].w1[0], 3);
  EXPECT_EQ(open.segs[0].w1[1], 4);

  Collected closedOnly;
  // An open contour is skipped when closed ones alone are asked for. That counts as a finished
  // walk, so the answer is 1, not 0.
  EXPECT_EQ(outline(c, 1, &closedOnly), 1);
  EXPECT_TRUE(closedOnly.segs.empty());

  KLGeoContourClose(c);
  Collected closed;
  EXPECT_EQ(outline(c, 1, &closed), 1);
  ASSERT_EQ(closed.segs.size(), 2u);
  // Closing adds the piece from the last vertex at x = 10 back to the first at x = 0, so a closed
  // contour has as many segments as vertices.
  EXPECT_EQ(closed.segs[1].p0[0], 10);
  EXPECT_EQ(closed.segs[1].p1[0], 0);

  Collected stopped;
  stopped.stopAfter = 1;
  EXPECT_EQ(outline(c, 1, &stopped), 0);
  EXPECT_EQ(stopped.segs.size(), 1u);

  // A closed contour of one vertex runs from it to itself.
  Collected single;
  outline(contour({{5, 5}}, true), 1, &single);
  ASSERT_EQ(single.segs.size(), 1u);
  EXPECT_EQ(single.segs[0].p0[0], single.segs[0].p1[0]);

  // A group hands on its components' outlines, stopping where they stop.
  KLGeo* g = KLGeoGroupNew(p, "Group", 0);
  KLGeoGroupAdd(g, c);
  KLGeoGroupAdd(g, vs[0]); // no outline of its own
  KLGeoGroupAdd(g, contour({{0, 0}, {1, 1}, {2, 0}}, true));
  Collected all;
  EXPECT_EQ(outline(g, 1, &all), 1);
  // Two segments from c, none from the vertex and three from the closed triangle.
  EXPECT_EQ(all.segs.size(), 5u);
  Collected cut;
  // The second call is the last segment of c, so the group itself must notice the 0 and not go on
  // to the triangle.
  cut.stopAfter = 2;
  EXPECT_EQ(outline(g, 1, &cut), 0);
  EXPECT_EQ(cut.segs.size(), 2u);
}

// The exact curve with a tangent of 3 peaks at b = 1/3 with 3 x 4/9 = 1.3333, while the highest
// sample gives 1764/1331 = 1.3253. The tolerance tells them apart, so a switch to exact bounds
// would fail here.
TEST_F(GeoTest, ContourBoundsTakeTheSamples)
{
  // Tangent weights 3b(1 - b)^2 and 3b^2(1 - b) peak at b = 4/11 and 7/11
  // among the ten samples: 9 x 4/11 x (7/11)^2 = 1764/1331.
  struct {
    int field;
    double expectedMaxY;
  } cases[] = {{3, 1764.0 / 1331}, {4, 1764.0 / 1331}};
  for (const auto& cs : cases) {
    KLGeo* c = contour({{0, 0}, {10, 0}}, false);
    std::vector<KLGeo*> vs = list(c, 4);
    if (cs.field == 3) setV(vs[0], 3, 0, 3);
    else setV(vs[1], 4, 0, 3);
    // Order of the box: least x, least y, greatest x, greatest y.
    double box[4];
    EXPECT_EQ(KLGeoBoundsAt(c, 0, box), 1);
    EXPECT_EQ(box[0], 0);
    EXPECT_EQ(box[1], 0);
    EXPECT_EQ(box[2], 10);
    EXPECT_NEAR(box[3], cs.expectedMaxY, 1e-12);
  }

  KLGeo* empty = KLGeoContourNew(p, "Contour", 0);
  double box[4];
  // Asked through the class, because KLGeoBoundsAt can put the object's position in place of an
  // empty box, as the next test shows for a group. The raw box is inside out, so uniting it with a
  // point gives that point.
  EXPECT_EQ(empty->cls->bounds(empty, 0, box), 0);
  EXPECT_EQ(box[0], KL_GEO_FAR);
  EXPECT_EQ(box[2], -KL_GEO_FAR);
}

TEST_F(GeoTest, GroupBoundsUniteTheComponents)
{
  KLGeo* g = group(7, 8);
  double box[4];
  KLGeoBoundsAt(g, 0, box);
  EXPECT_EQ((std::vector<double>(box, box + 4)), (std::vector<double>{7, 8, 7, 8}));

  KLGeoGroupAdd(g, contour({{0, 0}, {10, 5}}, false));
  KLGeoGroupAdd(g, vertex(-3, 2));
  KLGeoBoundsAt(g, 0, box);
  // The group's own position (7, 8) no longer counts once it has components: the greatest y is 5,
  // from the contour.
  EXPECT_EQ((std::vector<double>(box, box + 4)), (std::vector<double>{-3, 0, 10, 5}));

  // A group inside itself ends at the nesting limit, not in the stack.
  KLGeoGroupAdd(g, g);
  KLGeoBoundsAt(g, 0, box);
  EXPECT_EQ((std::vector<double>(box, box + 4)), (std::vector<double>{-3, 0, 10, 5}));
  Collected c;
  // Reaching the nesting limit is not reported as a stop: the outline still answers 1, and the
  // query below still finds the vertex at (-3, 2).
  EXPECT_EQ(outline(g, 0, &c), 1);
  EXPECT_EQ(KLGeoGroupPointQuery(g, 0, -3, 2), 0);
}

TEST_F(GeoTest, PointQueries)
{
  // Two different answers for nothing near: KL_GEO_FAR when there are no members at all, its
  // square root when a contour has vertices but no piece with any length.
  const double far = KL_GEO_FAR, root = std::sqrt(KL_GEO_FAR);
  KLGeo* straight = contour({{0, 0}, {10, 0}}, false);
  KLGeo* curved = contour({{0, 0}, {10, 0}}, false);
  setV(list(curved, 4)[0], 3, 0, 3);
  // Past the end of the straight piece the distance is to its end point: from (13, 4) to (10, 0)
  // it is the root of 9 + 16, which is 5.
  struct {
    const char* what;
    KLGeo* g;
    double x, y;
    double expected;
  } cases[] = {
      {"vertex", vertex(3, 4), 0, 0, 5},
      {"empty group", KLGeoGroupNew(p, "Group", 0), 0, 0, far},
      {"contour without vertices", KLGeoContourNew(p, "Contour", 0), 0, 0, far},
      {"open contour of one vertex", contour({{1, 1}}, false), 1, 1, root},
      {"all at one point", contour({{2, 2}, {2, 2}, {2, 2}}, true), 2, 2, root},
      {"beside a straight piece", straight, 5, 3, 3},
      {"past its end", straight, 13, 4, 5},
      {"on it", straight, 4, 0, 0},
      // The sample at b = 4/11 is the highest point of the polyline.
      {"above a curve", curved, 10 * (3 * 16.0 / 121 - 2 * 64.0 / 1331), 3, 3 - 1764.0 / 1331},
  };
  // The tolerance has a relative part for the huge expected values and a fixed part for the case
  // that expects 0.
  for (const auto& c : cases)
    EXPECT_NEAR(c.g->cls->pointQuery(c.g, 0, c.x, c.y), c.expected, c.expected * 1e-12 + 1e-12)
        << c.what;
  EXPECT_NEAR(root, 1.2247e154, 0.0001e154);

  // Contours stretch x distances by the pixel aspect; vertices do not.
  p->aspect = 2;
  // The point lies 3 past the end at x = 10, and the aspect of 2 makes that 6.
  EXPECT_NEAR(straight->cls->pointQuery(straight, 0, 13, 0), 6, 1e-12);
  KLGeo* v = vertex(3, 0);
  EXPECT_NEAR(v->cls->pointQuery(v, 0, 0, 0), 3, 1e-12);

  // A group answers its nearest component.
  KLGeo* g = KLGeoGroupNew(p, "Group", 0);
  KLGeoGroupAdd(g, v);
  KLGeoGroupAdd(g, straight);
  // The vertex at (3, 0) is about 2.24 away and the contour 1, so the contour answers. At (3, 2)
  // both are 2 away.
  EXPECT_NEAR(g->cls->pointQuery(g, 0, 5, 1), 1, 1e-12);
  EXPECT_NEAR(g->cls->pointQuery(g, 0, 3, 2), 2, 1e-12);
}
