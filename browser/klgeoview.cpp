/*
 * Gives the contour, vertex, group and vector classes their views, draws preview pictures through
 * them and moves an object's pivot to the middle of its box. geoOperationsInit makes the views and
 * hangs them on the classes; until it has run, previews have no draw function to call and stay
 * blank. A preview goes through the objects twice, first to unite their boxes into a scale, then
 * to draw the contours with it. The pivot code likewise reads the positions it needs before it
 * writes the first one.
 */
#include "klgeoview.h"

#include "core/klcore.h"
#include "core/klproject.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace {

// clang-format off
const char* const kContourIcon[] = {
  "16 16 2 1", ". c None", "# c #00c8c8",
  "................", "................", "....######......", "...#......##....",
  "..#.........#...", "..#..........#..", "...#..........#.", "....##........#.",
  "......#.......#.", ".....#.......#..", "....#.......#...", "...#......##....",
  "..#....####.....", "..#####.........", "................", "................"};
// The first string promises 16 by 16 pixels, three colours and one character per pixel, so three
// colour lines must follow before the 16 rows.
const char* const kVertexIcon[] = {
  "16 16 3 1", ". c None", "# c #f0f0f0", "o c #00c8c8",
  "................", "................", "................", "................",
  "................", ".....######.....", ".....#oooo#.....", ".....#oooo#.....",
  ".....#oooo#.....", ".....#oooo#.....", ".....######.....", "................",
  "................", "................", "................", "................"};
const char* const kGroupIcon[] = {
  "16 16 3 1", ". c None", "# c #f0f0f0", "o c #00c8c8",
  "................", ".#########......", ".#.......#......", ".#.ooooo.#......",
  ".#.o...o.#......", ".#.ooooo.#......", ".#.......######.", ".#########....#.",
  "......#.ooooo.#.", "......#.o...o.#.", "......#.o...o.#.", "......#.ooooo.#.",
  "......#.......#.", "......#########.", "................", "................"};
const char* const kVectorIcon[] = {
  "16 16 3 1", ". c None", "# c #f0f0f0", "o c #f04040",
  "................", "................", "...........ooo..", "...........ooo..",
  "..........#ooo..", ".........#......", "........#.......", ".......#........",
  "......#.........", ".....#..........", "....#...........", "..###...........",
  "..###...........", "..###...........", "................", "................"};
// clang-format on

KLGeoClass* g_vector;
// The views are made once and kept. A pointer already set tells geoOperationsInit that this step
// is done, so a repeated call reuses the view.
KLGeoClassView* g_contourView;
KLGeoClassView* g_vertexView;
KLGeoClassView* g_groupView;
KLGeoClassView* g_vectorView;

// Matches the exact name and gives the first such field, or -1; fields without a name are passed
// over.
int fieldIndex(const KLGeoClass* cls, const char* name)
{
  for (uint32_t i = 0; i < cls->form.fieldCount; ++i)
    if (cls->form.fields[i].name && std::strcmp(cls->form.fields[i].name, name) == 0) return int(i);
  return -1;
}

KLGeo* geoField(KLGeo* g, const char* name)
{
  if (!g || !g->cls || !g->values) return nullptr;
  const int i = fieldIndex(g->cls, name);
  return i < 0 ? nullptr : static_cast<KLGeo*>(KLDataGetGeo(&g->cls->form, g->values, i, 0));
}

// Boxes hold minimum x, minimum y, maximum x, maximum y; for a point the two ends are equal.
void pointBox(double box[4], double x, double y)
{
  box[0] = box[2] = x;
  box[1] = box[3] = y;
}

int boundsAt(KLGeo* object, double t, double box[4]) { return KLGeoBoundsAt(object, t, box); }

int vertexBounds(KLGeo* object, double t, double box[4])
{
  double x, y;
  KLGeoEval(object, t, &x, &y, nullptr);
  pointBox(box, x, y);
  return 1;
}

// The handle's tip: its vertex's position plus the tangent it stands for.
int vectorBounds(KLGeo* object, double t, double box[4])
{
  double x, y;
  KLGeo* vertex = object->parent;
  if (vertex && vertex->cls == KLGeoVertexClass()) {
    double V[3] = {0, 0, 0}, W[3] = {0, 0, 0};
    KLGeoEval(vertex, t, &x, &y, nullptr);
    KLGeoVertexVectors(vertex, t, V, W);
    // Which tangent applies depends on the vertex field that refers to this handle: V for VectorV,
    // otherwise W. A vertex at (10, 20) with tangent (3, -4) puts the tip at (13, 16).
    const double* d = geoField(vertex, "VectorV") == object ? V : W;
    x += d[0];
    y += d[1];
  } else {
    KLGeoEval(object, t, &x, &y, nullptr);
  }
  pointBox(box, x, y);
  return 1;
}

// The vertex's children are its two handles, V first.
int vertexMembers(KLGeo* object, KLGeoMemberFunc function, void* user)
{
  if (!object || !object->values || !function) return 1;
  for (const char* name : {"VectorV", "VectorW"}) {
    const int i = fieldIndex(object->cls, name);
    if (i < 0) continue;
    // The callback gets the address of the reference itself, not just the object it points to.
    auto** ref = static_cast<void**>(KLDataElement(&object->cls->form, object->values, i, 0));
    if (!ref || !*ref) continue;
    const int r = function(object, ref, user);
    // A result of 1 means go on; another value ends the walk and is handed to the caller.
    if (r != 1) return r;
  }
  return 1;
}

QColor penColour(KLGeo* c, double t, int* width)
{
  *width = 1;
  const bool keyed = KLGeoHasKeyAt(c, t) != 0;
  // Tested first, so display[1] gives grey whether or not the contour is selected or has a key at
  // t. The double width is kept for a selected contour with a key.
  if (c->display[1]) return QColor(128, 128, 128);
  if (c->display[2]) {
    if (keyed) {
      *width = 2;
      return QColor(255, 64, 64);
    }
    return QColor(240, 0, 0);
  }
  return keyed ? QColor(240, 240, 240) : QColor(0, 200, 200);
}

bool finite(const QPointF& p) { return std::isfinite(p.x()) && std::isfinite(p.y()); }

void drawContour(KLGeo* c, double t, KLGeoDrawContext* dc)
{
  const int listField = fieldIndex(c->cls, "Vertices");
  if (!c->values || listField < 0) return;
  std::vector<KLGeo*> vs;
  // Copied into a vector because the segments below need access by index, with a wrap from the
  // last vertex to the first.
  for (KLGeoListNode* n = KLDataGetGeoList(&c->cls->form, c->values, listField, 0); n; n = n->next)
    if (n->geo) vs.push_back(static_cast<KLGeo*>(n->geo));
  if (vs.empty()) return;

  auto pixel = [dc](double x, double y) {
    // World to pixels. The preview sets top above bottom, which makes yScale negative and turns
    // the upward world axis into downward rows.
    return QPointF((x - dc->left) * dc->xScale + dc->xOffset, (y - dc->top) * dc->yScale + dc->yOffset);
  };
  int width = 1;
  const QColor colour = penColour(c, t, &width);
  QPainter* p = dc->painter;
  p->setPen(QPen(colour, width));
  p->setBrush(Qt::NoBrush);

  if (c->display[2] && !c->display[1]) {
    double x = c->x, y = c->y;
    // The position stored in the object is good only for the time it was computed for; at another
    // time it is worked out anew.
    if (c->cacheTime != t) KLGeoWorldTransform(c, t, &x, &y, nullptr);
    const QPointF o = pixel(x, y);
    if (finite(o)) {
      p->drawLine(o + QPointF(-3, 0), o + QPointF(4, 0));
      p->drawLine(o + QPointF(0, -3), o + QPointF(0, 4));
    }
  }

  const int closedField = fieldIndex(c->cls, "Closed");
  const bool closed = closedField >= 0 && KLDataGetInt(&c->cls->form, c->values, closedField, 0) != 0;
  const size_t n = vs.size();
  // Four vertices give four segments when closed and three when open. The list is not empty here,
  // so n - 1 cannot wrap around.
  const size_t count = closed ? n : n - 1;
  for (size_t k = 0; k < count; ++k) {
    KLGeo* a = vs[k];
    KLGeo* b = vs[(k + 1) % n];
    double ax, ay, bx, by;
    double V[3] = {0, 0, 0}, W[3] = {0, 0, 0};
    KLGeoEval(a, t, &ax, &ay, nullptr);
    KLGeoEval(b, t, &bx, &by, nullptr);
    KLGeoVertexVectors(a, t, V, nullptr);
    KLGeoVertexVectors(b, t, nullptr, W);
    const QPointF p0 = pixel(ax, ay), p3 = pixel(bx, by);
    // Tangents are offsets from their vertex, so they are scaled but not shifted by the origin.
    // The curve leaves a along its V and reaches b along its W.
    const QPointF p1 = p0 + QPointF(V[0] * dc->xScale, V[1] * dc->yScale);
    const QPointF p2 = p3 + QPointF(W[0] * dc->xScale, W[1] * dc->yScale);
    // Drops only the segment with an infinite or not-a-number point; the rest of the contour is
    // still drawn.
    if (!finite(p0) || !finite(p1) || !finite(p2) || !finite(p3)) continue;
    if (V[0] != 0 || V[1] != 0 || W[0] != 0 || W[1] != 0) {
      QPainterPath path(p0);
      path.cubicTo(p1, p2, p3);
      p->drawPath(path);
    } else {
      p->drawLine(p0, p3);
    }
  }
}

KLGeoClassView* newView(int (*bounds)(KLGeo*, double, double[4]), const char* const* icon)
{
  auto* v = new (std::nothrow) KLGeoClassView{nullptr, bounds, QImage(icon), 0};
  return v;
}

bool addHandleFields(KLGeoClass* vertex)
{
  // Adds only the fields that are not there, so running the set-up again does not add them twice.
  for (const char* name : {"VectorV", "VectorW"})
    if (fieldIndex(vertex, name) < 0 && KLDataFormAddField(&vertex->form, KLDF_GEOMETRY, name, 1) < 0)
      return false;
  return true;
}

} // namespace

KLGeoClassView* KLGeoViewOf(const KLGeoClass* cls)
{
  if (!cls) return nullptr;
  // The user pointer is read as a view only for these four classes; for other classes nothing here
  // says what it holds. The null test above also keeps a null class from matching g_vector before
  // set-up.
  if (cls == KLGeoContourClass() || cls == KLGeoVertexClass() || cls == KLGeoGroupClass() ||
      cls == g_vector)
    return static_cast<KLGeoClassView*>(cls->user);
  return nullptr;
}

KLGeoClass* KLGeoVectorClass() { return g_vector; }

// Returns 1 when everything is in place and 0 at the first failure. What was made by then stays,
// and a later call carries on from there.
int geoOperationsInit()
{
  KLLocker lock;
  if (!g_contourView) {
    if (!(g_contourView = newView(boundsAt, kContourIcon))) return 0;
    g_contourView->draw = drawContour;
  }
  if (!g_vertexView && !(g_vertexView = newView(vertexBounds, kVertexIcon))) return 0;
  if (!g_groupView && !(g_groupView = newView(boundsAt, kGroupIcon))) return 0;
  if (!g_vectorView) {
    if (!(g_vectorView = newView(vectorBounds, kVectorIcon))) return 0;
    g_vectorView->classFlags = 1;
  }
  if (KLGeoClass* c = KLGeoContourClass()) c->user = g_contourView;
  if (KLGeoClass* c = KLGeoGroupClass()) c->user = g_groupView;
  if (KLGeoClass* c = KLGeoVertexClass()) {
    c->user = g_vertexView;
    // The handle fields come before the member function, which looks them up by name.
    if (!addHandleFields(c)) return 0;
    c->forEachMember = vertexMembers;
  }
  if (!g_vector) {
    KLGeoClass* c = KLGeoClassNew("Vector", g_vectorView);
    if (!c) return 0;
    if (!(c->code = strdup("Vect"))) return 0;
    g_vector = c;
  }
  return 1;
}

QImage KLGeoPreviewImage(KLProject* project, double t, int w, int h)
{
  if (w <= 0 || h <= 0) return QImage();
  QImage image(w, h, QImage::Format_RGB32);
  if (image.isNull()) return image;
  image.fill(QColor(64, 64, 72));
  // The divisors w - 2 and h - 2 below would be zero or negative for smaller pictures, so these
  // get the background only.
  if (!project || w < 3 || h < 3) return image;

  KLLocker lock;
  // The limits start the wrong way round; if no visible object narrows them, minimum stays above
  // maximum and the plain background is returned.
  double minX = 1.5e308, minY = 1.5e308, maxX = -1.5e308, maxY = -1.5e308;
  for (KLGeo* g = project->geometry; g; g = g->next) {
    if (g->display[0]) continue;
    double box[4];
    const KLGeoClassView* view = KLGeoViewOf(g->cls);
    if (view && view->bounds) view->bounds(g, t, box);
    else KLGeoBoundsAt(g, t, box);
    minX = std::min(minX, box[0]);
    minY = std::min(minY, box[1]);
    maxX = std::max(maxX, box[2]);
    maxY = std::max(maxY, box[3]);
  }
  if (minX > maxX || minY > maxY) return image;

  // World units per pixel, taken from the tighter axis so that both fit. A 100 by 50 box in a 102
  // by 102 picture gives max(1, 0.5) = 1; with the box starting at 0, left becomes -1 and right
  // 101.
  double m = std::max((maxX - minX) / (w - 2), (maxY - minY) / (h - 2));
  // Geometry that is one point (up to rounding of its outline's samples) has
  // no extent to fit: a scale that rounding cannot swallow centres it.
  const double magnitude = std::max({std::fabs(minX), std::fabs(maxX), std::fabs(minY), std::fabs(maxY)});
  // A single point at (500, 0) gets m = 500, one at the origin gets 1. The negated test also
  // catches a not-a-number m.
  if (!(m > magnitude * 1e-12)) m = std::max(magnitude, 1.0);
  KLGeoDrawContext dc{};
  dc.left = (minX + maxX - m * w) / 2;
  dc.right = (minX + maxX + m * w) / 2;
  dc.top = (minY + maxY + m * h) / 2;
  dc.bottom = (minY + maxY - m * h) / 2;
  dc.xOffset = dc.yOffset = 1;
  dc.width = w - 2;
  dc.height = h - 2;
  dc.xScale = (w - 3) / (dc.right - dc.left);
  dc.yScale = (h - 3) / (dc.bottom - dc.top);
  // Extents too large for a double end here with the plain background instead of reaching the
  // painter.
  if (!std::isfinite(dc.xScale) || !std::isfinite(dc.yScale)) return image;

  QPainter painter(&image);
  dc.painter = &painter;
  KLGeoEvalAll(project, t);
  for (KLGeo* g = project->geometry; g; g = g->next) {
    // Only contours are drawn; visible vertices, groups and handles still counted towards the
    // frame above.
    if (g->display[0] || g->cls != KLGeoContourClass()) continue;
    const KLGeoClassView* view = KLGeoViewOf(g->cls);
    if (view && view->draw) view->draw(g, t, &dc);
  }
  return image;
}

QPixmap makeGeoPreviewPixmap(KLProject* project, double t, int w, int h)
{
  return QPixmap::fromImage(KLGeoPreviewImage(project, t, w, h));
}

namespace {

// Times of every key of the object's transform curves, in order.
std::set<double> keyTimes(const KLGeo* g)
{
  // A set merges equal times, so a moment keyed on position, rotation and scale comes up once.
  // Missing curves add nothing.
  std::set<double> out;
  for (const KLCurve* c : {g->position, g->rotation, g->scale})
    for (const KLKf* k = c ? c->first : nullptr; k; k = k->next) out.insert(k->time);
  return out;
}

// A world position to be restored or reached at one key time.
struct Placed {
  KLGeo* object;
  double time, x, y;
};

} // namespace

void KLGeoCentrePivot(KLGeo* g, double t)
{
  if (!g || !g->project) return;
  KLLocker lock;
  double box[4];
  KLGeoBoundsAt(g, t, box);
  if (box[0] > box[2] || box[1] > box[3]) return;
  double px, py;
  KLGeoEval(g, t, &px, &py, nullptr);
  // One offset, found at t, serves for all the object's keys. With a box from (0, 0) to (10, 4)
  // and the pivot at (2, 1) it is (3, 1), so a key at (7, 1) goes to (10, 2).
  const double dx = (box[0] + box[2]) / 2 - px, dy = (box[1] + box[3]) / 2 - py;

  // Where everything is before anything moves: the object moves by d at its
  // keys, its children go back to where they were at theirs.
  std::vector<Placed> moves, stays;
  for (double k : keyTimes(g)) {
    double x, y;
    KLGeoEval(g, k, &x, &y, nullptr);
    moves.push_back({g, k, x + dx, y + dy});
  }
  for (KLGeo* c = g->project->geometry; c; c = c->next) {
    // Only direct children are recorded, and only at their own key times; a child without keys
    // gets no entry.
    if (c->parent != g) continue;
    for (double k : keyTimes(c)) {
      double x, y;
      KLGeoEval(c, k, &x, &y, nullptr);
      stays.push_back({c, k, x, y});
    }
  }
  for (const Placed& m : moves) KLGeoParentSpace(m.object, m.time, m.x, m.y);
  // The parent has moved, so positions the children cached earlier no longer hold and must not be
  // reused below.
  for (KLGeo* c = g->project->geometry; c; c = c->next)
    if (c->parent == g) c->cacheTime = KL_GEO_NO_TIME;
  // Has to follow the moves: the recorded world positions must be set against the parent's new
  // place, not its old one.
  for (const Placed& s : stays) KLGeoParentSpace(s.object, s.time, s.x, s.y);
}
