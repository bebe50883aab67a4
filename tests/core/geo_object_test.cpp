// Geometry objects: names, transforms with parents, re-parenting and
// detaching, keys and retiming, deletion with everything that refers to the
// deleted object.
#include "geotest.h"

#include <QString>
#include <QtGlobal>

#include <array>
#include <cstring>

namespace {

// A registered effect class whose clips hold a "geometry" field and a
// geometry list.
KLEffectClass* refClass()
{
  static KLEffectClass* cls = [] {
    KLEffectClass* c = makeClass("geo-refs", 'v', "Test/geo-refs");
    KLDataFormAddField(&c->df, KLDF_GEOMETRY, "geometry", 1);
    KLDataFormAddField(&c->df, KLDF_GEOLIST, "shapes", 1);
    KLEffectRegister(c);
    return c;
  }();
  return cls;
}

// A class whose objects hold a list and count the reports of removed
// references.
int g_refsChanged = 0;
KLGeoClass* listClass()
{
  static KLGeoClass* cls = [] {
    KLGeoClass* c = KLGeoClassNew("Test list", nullptr);
    KLDataFormAddField(&c->form, KLDF_GEOLIST, "Items", 1);
    KLDataFormAddField(&c->form, KLDF_GEOMETRY, "geometry", 2);
    c->onReferencesChanged = [](KLGeo*) { ++g_refsChanged; };
    return c;
  }();
  return cls;
}

std::vector<double> keyTimes(const KLCurve* c)
{
  std::vector<double> out;
  for (const KLKf* k = c->first; k; k = k->next) out.push_back(k->time);
  return out;
}

} // namespace

TEST_F(GeoTest, UniqueNamesCountUpAndGoPast999)
{
  for (int i = 0; i < 3; ++i) KLGeoGroupNew(p, "Group", 0);
  EXPECT_EQ(names(p), (std::vector<std::string>{"Group001", "Group002", "Group003"}));

  // A name already taken is passed over.
  KLGeoAppend(KLGeoNew(KLGeoGroupClass(), "Group004", p), p);
  EXPECT_STREQ(KLGeoGroupNew(p, "Group", 0)->name, "Group005");

  for (int i = 6; i <= 999; ++i) KLGeoGroupNew(p, "Group", 0);
  EXPECT_STREQ(KLGeoFindByName(p, "Group999")->name, "Group999");
  EXPECT_STREQ(KLGeoGroupNew(p, "Group", 0)->name, "Group1000");

  // Other bases count on their own; the first number given lifts the start.
  char buf[64];
  EXPECT_EQ(KLGeoUniqueName("Contour", buf, sizeof buf, p, 0), 1);
  EXPECT_STREQ(buf, "Contour001");
  EXPECT_EQ(KLGeoUniqueName("Contour", buf, sizeof buf, p, 40), 1);
  EXPECT_STREQ(buf, "Contour040");
}

TEST_F(GeoTest, UniqueNamesRunOutAt20000)
{
  KLGeoAppend(KLGeoNew(KLGeoGroupClass(), "Full19999", p), p);
  char buf[64];
  EXPECT_EQ(KLGeoUniqueName("Full", buf, sizeof buf, p, 19999), 0);
  EXPECT_STREQ(buf, "Full_20000");

  // A short buffer gets a cut name, nothing past its end.
  char small[6];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(KLGeoUniqueName("Group", small, 5, p, 0), 1);
  EXPECT_STREQ(small, "Grou");
  EXPECT_EQ(small[5], 'x');
}

TEST_F(GeoTest, UniqueNamesSurviveMoreBasesThanTheCacheHolds)
{
  // Eleven bases push the first out of the cache; its numbers still never
  // repeat a name in use.
  KLGeoGroupNew(p, "A", 0);
  KLGeoGroupNew(p, "A", 0);
  for (int i = 0; i < 11; ++i) KLGeoGroupNew(p, ("B" + std::to_string(i)).c_str(), 0);
  EXPECT_STREQ(KLGeoGroupNew(p, "A", 0)->name, "A003");
  EXPECT_STREQ(KLGeoGroupNew(p, "B0", 0)->name, "B0002");
  EXPECT_STREQ(KLGeoGroupNew(p, "B8", 0)->name, "B8002"); // dropped from the cache
}

TEST_F(GeoTest, ParentRotationAndScaleCarryToTheChild)
{
  KLGeo* root = group(10, 20, 90, 2, 3);
  KLGeo* child = group(1, 0);
  child->parent = root;

  double x, y, z;
  KLGeoEval(root, 0, &x, &y, &z);
  EXPECT_DOUBLE_EQ(x, 10);
  EXPECT_DOUBLE_EQ(y, 20);
  EXPECT_EQ(z, 0);
  EXPECT_DOUBLE_EQ(root->angle, kRightAngle);
  EXPECT_DOUBLE_EQ(root->sx, 2);
  EXPECT_DOUBLE_EQ(root->sy, 3);

  // The parent's x scale 2 applied, then turned by 90 degrees.
  KLGeoEval(child, 0, &x, &y, nullptr);
  EXPECT_NEAR(x, 10, 1e-7);
  EXPECT_NEAR(y, 22, 1e-7);
  EXPECT_DOUBLE_EQ(child->angle, kRightAngle);
  EXPECT_NEAR(child->sx, 2, 1e-12);
  EXPECT_NEAR(child->sy, 3, 1e-12);

  // Turned itself by 90 degrees, the child swaps the inherited scales.
  key(child->rotation, 0, 90, 0);
  child->cacheTime = KL_GEO_NO_TIME;
  KLGeoEval(child, 0, nullptr, nullptr, nullptr);
  EXPECT_NEAR(child->sx, 3, 1e-12);
  EXPECT_NEAR(child->sy, 2, 1e-12);
  EXPECT_DOUBLE_EQ(child->angle, 2 * kRightAngle);

  // Flags stop the inheritance of the angle and of one scale.
  child->flags |= KL_GEO_KEEP_ANGLE | KL_GEO_KEEP_SX;
  child->cacheTime = KL_GEO_NO_TIME;
  KLGeoEval(child, 0, nullptr, nullptr, nullptr);
  EXPECT_DOUBLE_EQ(child->angle, kRightAngle);
  EXPECT_DOUBLE_EQ(child->sx, 1);
  // The x scale is not inherited, so the turned child's y takes it as 1.
  EXPECT_NEAR(child->sy, 1, 1e-12);
}

TEST_F(GeoTest, ChangingTheParentReachesTheCachedChild)
{
  KLGeo* root = group(0, 0);
  KLGeo* child = group(1, 0);
  child->parent = root;
  EXPECT_NEAR(world(child, 0).x, 1, 1e-12);
  key(root->position, 0, 5, 5);
  root->cacheTime = KL_GEO_NO_TIME;
  EXPECT_NEAR(world(child, 0).x, 6, 1e-12);
  EXPECT_NEAR(world(child, 0).y, 5, 1e-12);
}

TEST_F(GeoTest, ParentSpaceUndoesTheParentTransform)
{
  KLGeo* parent = group(10, 20, 90, 2, 2);
  KLGeo* child = group(0, 0);
  child->parent = parent;
  EXPECT_EQ(KLGeoParentSpace(child, 0, 10, 24), 1);
  double v[3];
  KLCurveEval(child->position, 0, v);
  EXPECT_NEAR(v[0], 2, 1e-7);
  EXPECT_NEAR(v[1], 0, 1e-7);
  EXPECT_EQ(v[2], 0);
  EXPECT_NEAR(world(child, 0).x, 10, 1e-7);
  EXPECT_NEAR(world(child, 0).y, 24, 1e-7);
}

TEST_F(GeoTest, ZeroParentScaleChangesNoKey)
{
  KLGeo* parent = group(10, 20, 30, 0, 2);
  KLGeo* child = group(3, 4);
  child->parent = parent;
  EXPECT_EQ(KLGeoParentSpace(child, 0, 50, 50), 0);
  double v[3];
  KLCurveEval(child->position, 0, v);
  EXPECT_EQ(v[0], 3);
  EXPECT_EQ(v[1], 4);

  // Linking under a squeezed parent keeps the keys and spreads no NaN.
  KLGeo* other = group(7, 8);
  KLGeoSetParent(parent, other, 0);
  KLCurveEval(other->position, 0, v);
  EXPECT_EQ(v[0], 7);
  EXPECT_EQ(v[1], 8);
  EXPECT_TRUE(std::isfinite(world(other, 0).x) && std::isfinite(world(other, 0).y));
}

TEST_F(GeoTest, LinkingAndRelinkingKeepTheWorldPosition)
{
  KLGeo* a = group(10, 20, 90, 2, 3);
  KLGeo* b = group(-4, 6, 30, 0.5, 1.5);
  key(b->position, 3, 2, 9);
  KLGeo* child = group(1, 2);
  key(child->position, 2, 5, -3);

  const World before = world(child, 1);
  EXPECT_EQ(KLGeoSetParent(a, child, 1), 0);
  EXPECT_EQ(child->parent, a);
  EXPECT_NEAR(world(child, 1).x, before.x, 1e-9);
  EXPECT_NEAR(world(child, 1).y, before.y, 1e-9);
  EXPECT_EQ(keyTimes(child->position), (std::vector<double>{0, 2}));

  // Moving to another parent detaches first and keeps the point again.
  const World under = world(child, 1.5);
  KLGeoSetParent(b, child, 1.5);
  EXPECT_EQ(child->parent, b);
  EXPECT_NEAR(world(child, 1.5).x, under.x, 1e-9);
  EXPECT_NEAR(world(child, 1.5).y, under.y, 1e-9);

  // Under a parent that turns between the keys the point is kept at key times.
  KLGeo* turning = group(3, 3, 10, 2, 1);
  key(turning->rotation, 4, 80, 0);
  key(turning->scale, 4, 1, 3, 1);
  const World atKey = world(child, 2);
  KLGeoSetParent(turning, child, 2);
  EXPECT_NEAR(world(child, 2).x, atKey.x, 1e-9);
  EXPECT_NEAR(world(child, 2).y, atKey.y, 1e-9);
  KLGeoSetParent(b, child, 2);

  // A parent inside the child's own chain is refused.
  KLGeo* grandchild = group(0, 0);
  KLGeoSetParent(child, grandchild, 0);
  KLGeoSetParent(grandchild, b, 0);
  EXPECT_EQ(b->parent, nullptr);
  KLGeoSetParent(b, b, 0);
  EXPECT_EQ(b->parent, nullptr);
}

TEST_F(GeoTest, DetachingFoldsTheParentsIntoTheKeys)
{
  KLGeo* top = group(3, 4, 20, 2, 1);
  KLGeo* parent = group(10, 20, 90, 2, 3);
  parent->parent = top;
  KLGeo* child = group(1, 0, 10, 1, 1);
  key(child->position, 2, 2, 1);
  child->parent = parent;

  const World before = world(child, 0);
  KLGeoDetachAt(child, 0);
  EXPECT_EQ(child->parent, nullptr);
  EXPECT_NEAR(world(child, 0).x, before.x, 1e-9);
  EXPECT_NEAR(world(child, 0).y, before.y, 1e-9);
  // Scales multiply (2 x 2, 3 x 1), angles add (90 + 20) over the ancestors.
  double s[3], r[3];
  KLCurveEval(child->scale, 0, s);
  KLCurveEval(child->rotation, 0, r);
  EXPECT_DOUBLE_EQ(s[0], 4);
  EXPECT_DOUBLE_EQ(s[1], 3);
  EXPECT_DOUBLE_EQ(r[0], 120);
  // Every position key moved by the same offset.
  double k2[3];
  KLCurveEval(child->position, 2, k2);
  EXPECT_NEAR(k2[0] - before.x, 2 - 1, 1e-9);
  EXPECT_NEAR(k2[1] - before.y, 1 - 0, 1e-9);
}

TEST_F(GeoTest, KeysAreFoundWithinTheTolerance)
{
  KLGeo* g = group(0, 0);
  key(g->position, 2.0, 1, 1);
  struct {
    double t;
    int expected;
  } cases[] = {{2.0, 1}, {2.000004, 1}, {1.999996, 1}, {2.00002, 0}, {1.5, 0}, {0, 1}};
  for (const auto& c : cases) EXPECT_EQ(KLGeoHasKeyAt(g, c.t), c.expected) << c.t;

  g->owner = group(0, 0);
  EXPECT_EQ(KLGeoHasKeyAt(g, 2.0), 0); // owned objects report no keys
}

TEST_F(GeoTest, RetimingMovesKeysBeforeInsideAndAfterTheSpan)
{
  KLGeo* v = vertex(0, 0);
  for (double t : {1.0, 2.0, 3.0, 4.0}) key(v->position, t, t, 0);
  const double w[3] = {1, 0, 0};
  KLDataSetValue(&v->cls->form, v->values, 3, 0, 3.5, w); // "V"

  EXPECT_EQ(KLGeoRetime(v, 2, 4, 3, 7), 5);
  // Before: + (c - a); inside: c + (d - c)(k - a)/(b - a); after: + (d - b).
  EXPECT_EQ(keyTimes(v->position), (std::vector<double>{1, 2, 3, 5, 7}));
  EXPECT_EQ(keyTimes(KLDataCurve(&v->cls->form, v->values, 3, 0)), (std::vector<double>{6}));

  // An empty span divides by nothing.
  KLGeo* g = group(0, 0);
  key(g->position, 1, 0, 0);
  key(g->position, 2, 0, 0);
  EXPECT_EQ(KLGeoRetime(g, 1, 1, 5, 5), 4);
  EXPECT_EQ(keyTimes(g->position), (std::vector<double>{4, 5, 6}));
}

TEST_F(GeoTest, MovingAClipRetimesTheObjectsItOwns)
{
  KLTrack* track = KLProjectAddTrack(p);
  KLClip* clip = place(refClass(), track, 0, 4);
  ASSERT_NE(clip, nullptr);
  KLGeo* owned = group(0, 0);
  key(owned->position, 1, 1, 1);
  owned->clip = clip;
  KLGeo* child = group(0, 0);
  key(child->position, 2, 1, 1);
  child->parent = owned;
  KLGeo* elsewhere = group(0, 0); // listed, but owned by no clip
  KLGeo* loose = group(0, 0);     // not referred to
  KLDataSetGeo(&clip->cls->df, clip->values, 0, 0, owned);
  KLGeoListAdd(&clip->cls->df, clip->values, 1, 0, elsewhere);

  ASSERT_NE(KLClipMoveTo(clip, track, 10, 18, 0), nullptr);
  EXPECT_EQ(keyTimes(owned->position), (std::vector<double>{10, 12}));
  EXPECT_EQ(keyTimes(child->position), (std::vector<double>{10, 14}));
  EXPECT_EQ(keyTimes(elsewhere->position), (std::vector<double>{0}));
  EXPECT_EQ(keyTimes(loose->position), (std::vector<double>{0}));
}

TEST_F(GeoTest, DeletingRemovesEveryReferenceAndWhatDependsOnIt)
{
  KLTrack* track = KLProjectAddTrack(p);
  KLClip* clip = place(refClass(), track, 0, 4);
  KLGeo* holder = group(0, 0);
  KLGeo* a = group(10, 20, 90, 2, 2);
  KLGeo* b = vertex(1, 1);
  KLGeoGroupAdd(holder, a);
  KLGeoGroupAdd(holder, b);
  KLGeo* lister = KLGeoNew(listClass(), "lister", p);
  KLGeoAppend(lister, p);
  KLGeoListAdd(&lister->cls->form, lister->values, 0, 0, a);
  KLDataSetGeo(&lister->cls->form, lister->values, 1, 1, a);
  KLDataSetGeo(&clip->cls->df, clip->values, 0, 0, a);
  KLGeoListAdd(&clip->cls->df, clip->values, 1, 0, a);
  KLGeoListAdd(&clip->cls->df, clip->values, 1, 0, b);

  KLGeo* ownedByA = group(0, 0);
  ownedByA->owner = a;
  KLGeo* childOfA = group(1, 0);
  childOfA->parent = a;
  const World childWorld = world(childOfA, 0);

  g_refsChanged = 0;
  KLGeoDeleteRight(a, 0);
  EXPECT_EQ(KLGeoFindByName(p, "Group002"), nullptr);
  EXPECT_EQ(list(holder, 3), std::vector<KLGeo*>{b});
  EXPECT_TRUE(list(lister, 0).empty());
  EXPECT_EQ(KLDataGetGeo(&lister->cls->form, lister->values, 1, 1), nullptr);
  EXPECT_EQ(g_refsChanged, 1);
  EXPECT_EQ(KLDataGetGeo(&clip->cls->df, clip->values, 0, 0), nullptr);
  EXPECT_EQ(std::vector<KLGeo*>({b}),
            [&] {
              std::vector<KLGeo*> out;
              for (auto* n = KLDataGetGeoList(&clip->cls->df, clip->values, 1, 0); n; n = n->next)
                out.push_back(static_cast<KLGeo*>(n->geo));
              return out;
            }());
  // The owned object went with it; the child stayed where it was seen.
  for (KLGeo* g = p->geometry; g; g = g->next) EXPECT_NE(g, ownedByA);
  EXPECT_EQ(childOfA->parent, nullptr);
  EXPECT_NEAR(world(childOfA, 0).x, childWorld.x, 1e-9);
  EXPECT_NEAR(world(childOfA, 0).y, childWorld.y, 1e-9);

  // Recursive deletion takes the children too, also through owner loops.
  KLGeo* top = group(0, 0);
  KLGeo* kid = group(0, 0);
  KLGeo* grandkid = group(0, 0);
  kid->parent = top;
  grandkid->parent = kid;
  top->owner = grandkid;
  const size_t before = names(p).size();
  KLGeoDeleteRight(top, 1);
  EXPECT_EQ(names(p).size(), before - 3);
}

TEST_F(GeoTest, DeletingAnObjectWithoutProjectOnlyReportsIt)
{
  static std::string seen;
  seen.clear();
  QtMessageHandler old = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext&, const QString& text) { seen += text.toStdString(); });
  KLGeo* stray = KLGeoNew(KLGeoGroupClass(), "stray", nullptr);
  KLGeoDeleteRight(stray, 0);
  qInstallMessageHandler(old);
  EXPECT_EQ(seen, "FATAL ERROR!!! KLGeoDeleteRight: gg->prj==NULL!!!");
  KLGeoFree(stray);
}

TEST_F(GeoTest, UnusedMarksAndChildren)
{
  KLGeo* g = group(0, 0);
  KLGeo* a = vertex(0, 0);
  KLGeo* b = vertex(1, 0);
  KLGeo* loose = vertex(2, 0);
  KLGeoGroupAdd(g, a);
  KLGeoGroupAdd(g, b);
  KLGeoListAdd(&g->cls->form, g->values, 3, 0, nullptr);
  KLGeoMarkUnused(p);
  EXPECT_TRUE(g->flags & KL_GEO_UNUSED);
  EXPECT_FALSE(a->flags & KL_GEO_UNUSED);
  EXPECT_FALSE(b->flags & KL_GEO_UNUSED);
  EXPECT_TRUE(loose->flags & KL_GEO_UNUSED);

  KLGeo* out[1] = {};
  EXPECT_EQ(KLGeoCollectChildren(g, nullptr, 0), 2); // the empty node is skipped
  EXPECT_EQ(KLGeoCollectChildren(g, out, 1), 2);
  EXPECT_EQ(out[0], a);
}

TEST_F(GeoTest, ListAddKeepsOneNodePerObject)
{
  KLGeo* g = group(0, 0);
  KLGeo* a = vertex(0, 0);
  KLGeoListNode* first = KLGeoListAdd(&g->cls->form, g->values, 3, 0, a);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(KLGeoListAdd(&g->cls->form, g->values, 3, 0, a), first);
  EXPECT_EQ(list(g, 3).size(), 1u);
  EXPECT_EQ(KLGeoListAdd(&g->cls->form, g->values, 0, 0, a), nullptr); // not a list field
}

TEST_F(GeoTest, BoundsOfAClassWithoutBoundsIsItsPosition)
{
  KLGeo* parent = group(10, 20, 90, 2, 2);
  KLGeo* v = vertex(1, 0);
  v->parent = parent;
  double box[4];
  EXPECT_EQ(KLGeoBoundsAt(v, 0, box), 1);
  EXPECT_NEAR(box[0], 10, 1e-7);
  EXPECT_NEAR(box[1], 22, 1e-7);
  EXPECT_EQ(box[0], box[2]);
  EXPECT_EQ(box[1], box[3]);
}

TEST_F(GeoTest, FreeingTheProjectFreesItsGeometry)
{
  KLProject* q = KLProjectNew();
  KLGeo* g = KLGeoGroupNew(q, "Group", 0);
  KLGeoGroupAdd(g, KLGeoVertexNew(q, "Vertex", 0, std::array<double, 3>{1, 2, 0}.data()));
  KLProjectFree(q); // the leak checker sees anything left behind
}
