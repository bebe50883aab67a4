// The built-in geometry classes: a Vertex is a point with two tangent
// vectors, a Contour an open or closed chain of vertices joined by cubic
// Bezier segments, a Group a collection of other objects.
#include "klgeo.h"

#include "klcore.h"
#include "klproject.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// These three stay null until the matching class init below has built its class completely. The
// class checks in this file compare against them.
KLGeoClass* g_vertex;
KLGeoClass* g_contour;
KLGeoClass* g_group;

// Field indices of the built-in forms.
enum { kPosition = 0, kRotation = 1, kScale = 2 };
// Own fields start at 3 because newClass adds Position, Rotation and Scale first. These numbers
// must follow the order of the KLDataFormAddField calls in the class inits; a field added in
// between would shift them.
enum { kVertexV = 3, kVertexW = 4 };
enum { kContourClosed = 3, kContourVertices = 4 };
enum { kGroupComponents = 3 };

// Weights of the end points and tangents of a segment at b = 1/11 ... 10/11.
struct SampleWeights {
  // w0 and w1 weigh the end points and add up to 1; w2 weighs the tangent leaving the start. w3 is
  // stored negative and sampleAt subtracts it, so the tangent at the end counts positively.
  double w0, w1, w2, w3;
};
// Filled by KLGeoContourClassInit; row k belongs to b = (k + 1) / 11.
SampleWeights g_samples[10];

// Groups may be nested; a group that (through damaged data) contains itself
// is cut off at this depth.
constexpr int kMaxNesting = 256;
// One counter per thread, shared by the group's point query, bounds and outline, so that walks in
// different threads do not add to each other's depth.
thread_local int t_nesting = 0;

// Counts one level for as long as it lives. The destructor takes the level back on every return
// path, including the early ones, so the counter is balanced after each walk.
struct Nesting {
  Nesting() { ++t_nesting; }
  ~Nesting() { --t_nesting; }
  // The current level is already counted: 256 nested groups are walked, the 257th is cut off.
  bool tooDeep() const { return t_nesting > kMaxNesting; }
};

// Keeps direct pointers to the three transform curves in the object, so its values must exist by
// now and the pointers have to be fetched again if the values are ever replaced.
int pointAtTransform(KLGeo* g)
{
  const KLDataForm* form = &g->cls->form;
  g->position = KLDataCurve(form, g->values, kPosition, 0);
  g->rotation = KLDataCurve(form, g->values, kRotation, 0);
  g->scale = KLDataCurve(form, g->values, kScale, 0);
  return 1;
}

bool addTransformFields(KLGeoClass* c)
{
  return KLDataFormAddField(&c->form, KLDF_POSITION, "Position", 1) >= 0 &&
         KLDataFormAddField(&c->form, KLDF_ROTATION, "Rotation", 1) >= 0 &&
         KLDataFormAddField(&c->form, KLDF_SCALE, "Scale", 1) >= 0;
}

KLGeoClass* newClass(const char* name, const char* code)
{
  KLGeoClass* c = KLGeoClassNew(name, nullptr);
  if (!c) return nullptr;
  c->code = strdup(code);
  if (!c->code || !addTransformFields(c)) return nullptr;
  return c;
}

// Makes an object of the class named uniquely from the base, appended to the
// project's list, with keys at t (a null rotation leaves that curve empty).
KLGeo* makeObject(KLGeoClass* cls, KLProject* project, const char* base, double t,
                  const double pos[3], const double* rot)
{
  if (!cls || !project) return nullptr;
  if (!base) base = "";
  // Leaves 16 bytes beyond the base for what makes the name unique and the terminator.
  std::vector<char> name(std::strlen(base) + 16);
  KLGeoUniqueName(base, name.data(), name.size(), project, 0);
  KLGeo* g = KLGeoNew(cls, name.data(), project);
  if (!g) return nullptr;
  // Any missing curve or failed key counts as failure for the whole object; the && chain also
  // keeps KLKfSet from being given a null curve.
  const bool keyed = g->values && g->position && g->scale && g->rotation &&
                     KLKfSet(g->position, t, 3, pos[0], pos[1], pos[2]) &&
                     (!rot || KLKfSet(g->rotation, t, 3, rot[0], rot[1], rot[2])) &&
                     KLKfSet(g->scale, t, 3, 1, 1, 1);
  if (!keyed) {
    KLGeoFree(g);
    return nullptr;
  }
  // Appended only once all keys are set, so the failure path above frees an object that this
  // function has not yet linked into the list.
  KLGeoAppend(g, project);
  return g;
}

KLGeoListNode* listOf(KLGeo* g, int field)
{
  return g && g->values ? KLDataGetGeoList(&g->cls->form, g->values, field, 0) : nullptr;
}

// An object of another class or a null function counts as a finished walk, 1. Any other answer
// than 1 from fn ends the walk and is passed on.
int walkList(KLGeo* g, KLGeoClass* cls, int field, KLGeoMemberFunc fn, void* user)
{
  if (!g || g->cls != cls || !fn) return 1;
  for (KLGeoListNode* n = listOf(g, field); n; n = n->next) {
    // The callback gets the address of the reference and so can replace or clear it. It also sees
    // nodes whose reference is null, and it must not free the node, whose next is read afterwards.
    int r = fn(g, &n->geo, user);
    if (r != 1) return r;
  }
  return 1;
}

// --- contour segments ----------------------------------------------------------

struct Segment {
  // End points, the tangent leaving p0 and the tangent at p1. Both tangents are offsets from their
  // end point: the inner Bezier control points are p0 + v0 and p1 + w1.
  double p0[3], p1[3], v0[3], w1[3];
};

// Calls fn(segment) for each segment of the contour at t, in order, until it
// answers false; false then.
template <class F> bool forEachSegment(KLGeo* c, double t, F fn)
{
  // Empty references are dropped first, so the vertices on either side of one become neighbours
  // and are joined by a segment.
  std::vector<KLGeo*> vs;
  for (KLGeoListNode* n = listOf(c, kContourVertices); n; n = n->next)
    if (n->geo) vs.push_back(static_cast<KLGeo*>(n->geo));
  const size_t n = vs.size();
  // A null contour gives an empty list too and leaves here, before c is dereferenced.
  if (!n) return true;
  const bool closed = KLDataGetInt(&c->cls->form, c->values, kContourClosed, 0) != 0;
  // Three vertices give the segments 0-1, 1-2 and, when closed, 2-0, where the modulo below wraps
  // around. A single vertex gives no segment when open and one from itself to itself when closed.
  const size_t count = closed ? n : n - 1;
  for (size_t k = 0; k < count; ++k) {
    KLGeo* a = vs[k];
    KLGeo* b = vs[(k + 1) % n];
    // Zeroed because KLGeoVertexVectors leaves its outputs untouched for an object that is not a
    // Vertex; such a member then has zero tangents.
    Segment s{};
    KLGeoEval(a, t, &s.p0[0], &s.p0[1], &s.p0[2]);
    KLGeoEval(b, t, &s.p1[0], &s.p1[1], &s.p1[2]);
    KLGeoVertexVectors(a, t, s.v0, nullptr);
    KLGeoVertexVectors(b, t, nullptr, s.w1);
    if (!fn(s)) return false;
  }
  return true;
}

// Only x and y are computed. For row 0, b = 1/11, the end points weigh 1300/1331 and 31/1331, so
// the sample lies close to p0 unless the tangents pull it away.
void sampleAt(const Segment& s, int row, double out[2])
{
  const SampleWeights& w = g_samples[row];
  for (int i = 0; i < 2; ++i)
    out[i] = w.w0 * s.p0[i] + w.w1 * s.p1[i] + w.w2 * s.v0[i] - w.w3 * s.w1[i];
}

// A list may hold nodes without an object, so a non-empty list alone does not mean there is a
// vertex.
bool hasVertices(KLGeo* c)
{
  for (KLGeoListNode* n = listOf(c, kContourVertices); n; n = n->next)
    if (n->geo) return true;
  return false;
}

// The box is min x, min y, max x, max y. Started inverted, at plus and minus KL_GEO_FAR, it takes
// on the first point given.
void extend(double box[4], double x, double y)
{
  if (x < box[0]) box[0] = x;
  if (y < box[1]) box[1] = y;
  if (x > box[2]) box[2] = x;
  if (y > box[3]) box[3] = y;
}

} // namespace

// --- registration --------------------------------------------------------------

int KLGeoVertexClassInit()
{
  KLGeoClass* c = newClass("Vertex", "Vv");
  if (!c || KLDataFormAddField(&c->form, KLDF_VECTOR, "V", 1) < 0 ||
      KLDataFormAddField(&c->form, KLDF_VECTOR, "W", 1) < 0)
    return 0;
  c->init = KLGeoVertexInit;
  c->pointQuery = KLGeoVertexPointQuery;
  // Set last, so a failure above leaves it null and KLGeoClassesInit still sees the class as not
  // made.
  g_vertex = c;
  return 1;
}

int KLGeoContourClassInit()
{
  for (int k = 0; k < 10; ++k) {
    const double b = (k + 1) / 11.0;
    // The Bezier polynomial regrouped by end point and tangent: the end point weights gather two
    // control points each, since p0 counts in both p0 and p0 + v0.
    g_samples[k] = {2 * b * b * b - 3 * b * b + 1, 3 * b * b - 2 * b * b * b,
                    3 * b * (1 - b) * (1 - b), -3 * b * b * (1 - b)};
  }
  KLGeoClass* c = newClass("Contour", "C");
  if (!c || KLDataFormAddField(&c->form, KLDF_BOOL, "Closed", 1) < 0 ||
      KLDataFormAddField(&c->form, KLDF_GEOLIST, "Vertices", 1) < 0)
    return 0;
  c->init = KLGeoContourInit;
  c->forEachMember = KLGeoContourMembers;
  c->pointQuery = KLGeoContourPointQuery;
  c->bounds = KLGeoContourBounds;
  c->GeoGetCurves = KLGeoContourOutline;
  g_contour = c;
  return 1;
}

int KLGeoGroupClassInit()
{
  KLGeoClass* c = newClass("Group", "G");
  if (!c || KLDataFormAddField(&c->form, KLDF_GEOLIST, "Components", 1) < 0) return 0;
  c->init = KLGeoGroupInit;
  c->forEachMember = KLGeoGroupMembers;
  c->pointQuery = KLGeoGroupPointQuery;
  c->bounds = KLGeoGroupBounds;
  c->GeoGetCurves = KLGeoGroupOutline;
  g_group = c;
  return 1;
}

// Makes only the classes that are still null, so repeated calls are harmless, and goes on after a
// failure so that the others are still tried.
int KLGeoClassesInit()
{
  int ok = 1;
  if (!g_vertex && !KLGeoVertexClassInit()) ok = 0;
  if (!g_contour && !KLGeoContourClassInit()) ok = 0;
  if (!g_group && !KLGeoGroupClassInit()) ok = 0;
  return ok;
}

KLGeoClass* KLGeoVertexClass() { return g_vertex; }
KLGeoClass* KLGeoContourClass() { return g_contour; }
KLGeoClass* KLGeoGroupClass() { return g_group; }

int KLGeoVertexInit(KLGeo* object) { return pointAtTransform(object); }
int KLGeoContourInit(KLGeo* object) { return pointAtTransform(object); }
int KLGeoGroupInit(KLGeo* object) { return pointAtTransform(object); }

// --- making and connecting objects ---------------------------------------------

KLGeo* KLGeoGroupNew(KLProject* project, const char* base, double t)
{
  const double zero[3] = {0, 0, 0};
  return makeObject(g_group, project, base, t, zero, zero);
}

KLGeo* KLGeoContourNew(KLProject* project, const char* base, double t)
{
  KLLocker lock;
  const double zero[3] = {0, 0, 0};
  return makeObject(g_contour, project, base, t, zero, zero);
}

KLGeo* KLGeoVertexNew(KLProject* project, const char* base, double t, const double position[3])
{
  // makeObject reads the position without a check of its own.
  if (!position) return nullptr;
  return makeObject(g_vertex, project, base, t, position, nullptr);
}

int KLGeoGroupAdd(KLGeo* group, KLGeo* object)
{
  if (!group || group->cls != g_group || !group->values) return 0;
  return KLGeoListAdd(&group->cls->form, group->values, kGroupComponents, 0, object) ? 1 : 0;
}

int KLGeoContourAddVertex(KLGeo* contour, KLGeo* vertex)
{
  if (!contour || contour->cls != g_contour || !contour->values) return 0;
  return KLGeoListAdd(&contour->cls->form, contour->values, kContourVertices, 0, vertex) ? 1 : 0;
}

int KLGeoContourClose(KLGeo* contour)
{
  if (!contour || contour->cls != g_contour || !contour->values) return 0;
  KLLocker lock;
  return KLDataSetInt(&contour->cls->form, contour->values, kContourClosed, 0, 1);
}

// Turns the local tangents into world ones: scaled first, then rotated; z passes unchanged. With
// sx = 2 and a quarter turn (c = 0, s = 1) the local (1, 0) becomes (0, 2). Either output may be
// null, and for anything but a Vertex with values neither is written.
void KLGeoVertexVectors(KLGeo* vertex, double t, double V[3], double W[3])
{
  if (!vertex || vertex->cls != g_vertex || !vertex->values) return;
  // Called for its effect on the object: the matrix and scales read next have to be those of time
  // t.
  KLGeoEval(vertex, t, nullptr, nullptr, nullptr);
  const double c = vertex->matrix[0], s = vertex->matrix[1];
  const double sx = vertex->sx, sy = vertex->sy;
  auto turn = [&](int field, double* out) {
    if (!out) return;
    double v[3] = {0, 0, 0};
    KLDataGetValue(&vertex->cls->form, vertex->values, field, 0, t, v);
    out[0] = sx * v[0] * c - sy * v[1] * s;
    out[1] = sx * v[0] * s + sy * v[1] * c;
    out[2] = v[2];
  };
  turn(kVertexV, V);
  turn(kVertexW, W);
}

void KLGeoVertexSetVectors(KLGeo* vertex, double t, const double V[3], const double W[3])
{
  if (!vertex || vertex->cls != g_vertex || !vertex->values) return;
  KLGeoEval(vertex, t, nullptr, nullptr, nullptr);
  const double c = vertex->matrix[0], s = vertex->matrix[1];
  const double sx = vertex->sx, sy = vertex->sy;
  // A vertex squeezed to nothing on an axis has no local vector for a world one.
  if (sx == 0 || sy == 0) return;
  auto store = [&](int field, const double* in) {
    if (!in) return;
    // The inverse of turn in KLGeoVertexVectors: rotated back first, then divided by the scale.
    // With sx = 2 and a quarter turn the world (0, 2) gives back (1, 0). The two must be changed
    // together.
    const double v[3] = {(in[0] * c + in[1] * s) / sx, (in[1] * c - in[0] * s) / sy, in[2]};
    KLDataSetValue(&vertex->cls->form, vertex->values, field, 0, t, v);
  };
  store(kVertexV, V);
  store(kVertexW, W);
}

// --- class operations ------------------------------------------------------------

int KLGeoGroupMembers(KLGeo* object, KLGeoMemberFunc function, void* user)
{
  return walkList(object, g_group, kGroupComponents, function, user);
}

int KLGeoContourMembers(KLGeo* object, KLGeoMemberFunc function, void* user)
{
  return walkList(object, g_contour, kContourVertices, function, user);
}

double KLGeoVertexPointQuery(KLGeo* object, double t, double x, double y)
{
  double wx, wy;
  KLGeoEval(object, t, &wx, &wy, nullptr);
  const double dx = wx - x, dy = wy - y;
  return std::sqrt(dx * dx + dy * dy);
}

double KLGeoGroupPointQuery(KLGeo* object, double t, double x, double y)
{
  double best = KL_GEO_FAR;
  Nesting nesting;
  // An empty group and one below the depth limit both answer KL_GEO_FAR, which never wins in the
  // enclosing group's comparison.
  if (nesting.tooDeep()) return best;
  for (KLGeoListNode* n = listOf(object, kGroupComponents); n; n = n->next) {
    auto* g = static_cast<KLGeo*>(n->geo);
    if (!g || !g->cls || !g->cls->pointQuery) continue;
    const double r = g->cls->pointQuery(g, t, x, y);
    if (std::fabs(r) < best) best = r;
  }
  return best;
}

double KLGeoContourPointQuery(KLGeo* object, double t, double x, double y)
{
  if (!hasVertices(object)) return KL_GEO_FAR;
  const double aspect = object->project ? object->project->aspect : 1.0;
  // Holds the squared distance until the root at the end, which spares a root for each piece.
  double best = KL_GEO_FAR;
  auto piece = [&](const double* a, const double* b) {
    const double bx = b[0] - a[0], by = b[1] - a[1];
    const double len2 = bx * bx + by * by;
    // A piece without length has no direction, and u would be 0 / 0.
    if (len2 == 0) return;
    // How far along the piece the foot of the perpendicular falls, 0 at a and 1 at b; outside that
    // range the nearer end counts. From (0, 0) to (4, 0), x = 1 gives u = 4 / 16 = 0.25 and the
    // foot (1, 0).
    const double u = ((x - a[0]) * bx + (y - a[1]) * by) / len2;
    double px = b[0], py = b[1];
    if (u <= 0) {
      px = a[0];
      py = a[1];
    } else if (u < 1) {
      px = a[0] + u * bx;
      py = a[1] + u * by;
    }
    const double dx = (x - px) * aspect, dy = y - py;
    const double d = dx * dx + dy * dy;
    if (d < best) best = d;
  };
  forEachSegment(object, t, [&](const Segment& s) {
    // Without tangents the curve runs along the straight line between its ends, so one piece
    // replaces eleven.
    if (s.v0[0] == 0 && s.v0[1] == 0 && s.w1[0] == 0 && s.w1[1] == 0) {
      piece(s.p0, s.p1);
    } else {
      double prev[2] = {s.p0[0], s.p0[1]};
      for (int k = 0; k < 10 && best != 0; ++k) {
        double cur[2];
        sampleAt(s, k, cur);
        piece(prev, cur);
        prev[0] = cur[0];
        prev[1] = cur[1];
      }
      // The ten samples lie strictly inside the segment; this eleventh piece closes the gap to its
      // end.
      piece(prev, s.p1);
    }
    // Nothing can be nearer than 0, so an exact hit ends the walk over the segments.
    return best != 0;
  });
  return std::sqrt(best);
}

int KLGeoGroupBounds(KLGeo* object, double t, double box[4])
{
  box[0] = box[1] = KL_GEO_FAR;
  box[2] = box[3] = -KL_GEO_FAR;
  Nesting nesting;
  // The box is still inverted here, so merging it as it stands would widen nothing.
  if (nesting.tooDeep()) return 1;
  bool any = false;
  for (KLGeoListNode* n = listOf(object, kGroupComponents); n; n = n->next) {
    if (!n->geo) continue;
    any = true;
    double b[4];
    KLGeoBoundsAt(static_cast<KLGeo*>(n->geo), t, b);
    if (b[0] < box[0]) box[0] = b[0];
    if (b[1] < box[1]) box[1] = b[1];
    if (b[2] > box[2]) box[2] = b[2];
    if (b[3] > box[3]) box[3] = b[3];
  }
  // Without members the box shrinks to the group's own position instead of staying inverted.
  if (!any) {
    double x, y;
    KLGeoEval(object, t, &x, &y, nullptr);
    box[0] = box[2] = x;
    box[1] = box[3] = y;
  }
  return 1;
}

int KLGeoContourBounds(KLGeo* object, double t, double box[4])
{
  box[0] = box[1] = KL_GEO_FAR;
  box[2] = box[3] = -KL_GEO_FAR;
  KLGeoListNode* first = listOf(object, kContourVertices);
  while (first && !first->geo) first = first->next;
  // Answers 0 with the box left inverted, unlike an empty group, which falls back on its position.
  if (!first) return 0;
  double x, y;
  KLGeoEval(static_cast<KLGeo*>(first->geo), t, &x, &y, nullptr);
  // An open contour with one vertex has no segments, so its only point has to be added here.
  extend(box, x, y);
  forEachSegment(object, t, [&](const Segment& s) {
    extend(box, s.p0[0], s.p0[1]);
    extend(box, s.p1[0], s.p1[1]);
    // Tangents can carry the curve outside the box of its end points, so the same ten samples as
    // in the point query are added.
    for (int k = 0; k < 10; ++k) {
      double p[2];
      sampleAt(s, k, p);
      extend(box, p[0], p[1]);
    }
    return true;
  });
  return 1;
}

int KLGeoGroupOutline(KLGeo* object, double t, int closedOnly, KLGeoCurveFunc function,
                      void* user)
{
  Nesting nesting;
  if (nesting.tooDeep()) return 1;
  for (KLGeoListNode* n = listOf(object, kGroupComponents); n; n = n->next) {
    auto* g = static_cast<KLGeo*>(n->geo);
    if (!g || !g->cls || !g->cls->GeoGetCurves) continue;
    const int r = g->cls->GeoGetCurves(g, t, closedOnly, function, user);
    // Any answer but 1 stops the whole walk, through all enclosing groups.
    if (r != 1) return r;
  }
  return 1;
}

int KLGeoContourOutline(KLGeo* object, double t, int closedOnly, KLGeoCurveFunc function,
                        void* user)
{
  if (!object || !object->values || !hasVertices(object)) return 1;
  // Under closedOnly an open contour is passed over with 1 rather than 0, so that a group goes on
  // to its next member.
  if (closedOnly && !KLDataGetInt(&object->cls->form, object->values, kContourClosed, 0)) return 1;
  // Tested after the cases with nothing to report, so a null function is a failure only for a
  // contour that would have been outlined.
  if (!function) return 0;
  // The callback's own answer is not passed on: anything but 1 ends the outline and becomes 0.
  return forEachSegment(object, t, [&](const Segment& s) {
           return function(user, s.p0, s.p1, s.v0, s.w1) == 1;
         })
             ? 1
             : 0;
}
