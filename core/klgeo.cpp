/*
 * Creates, names, links, places, retimes and deletes the animated geometry objects of a project.
 * An object caches its world transform for one time; evaluating it first brings its parent chain
 * to that time, so code that changes a curve or a parent has to drop the cache. Parenting and
 * detaching rewrite keys so that an object stays where it is at the given time. Deletion deals
 * with dependants first, then with references held by clips and other objects, and frees the
 * object last. The value form of an object's class drives the walks over curves and references.
 */
#include "klgeo.h"

#include "klcore.h"
#include "klproject.h"

#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

KLGeoClass* g_classes; // newest first

// Parent chains longer than this are taken as a loop (only damaged files can
// make one) and cut there.
constexpr int kMaxDepth = 256;

// Degrees to radians, with the constant saved transforms were made with.
constexpr double kDegToRad = 0.0174532925;

// Needed after a change to a curve or parent; otherwise evalStep, asked for the same time, takes
// the old values as current.
void invalidate(KLGeo* g) { g->cacheTime = KL_GEO_NO_TIME; }

double curveValue(const KLCurve* c, double t, int i)
{
  double v[3] = {0, 0, 0};
  if (c) KLCurveEval(c, t, v);
  return v[i];
}

// One object's cache at t from its curves and its parent's cache, which is
// already at t.
void computeOne(KLGeo* o, double t, const KLGeo* q)
{
  // A missing curve counts as zeros, scale included: such an object gets sx = sy = 0, and its
  // children's positions all fall on its own.
  double p[3] = {0, 0, 0}, r[3] = {0, 0, 0}, s[3] = {0, 0, 0};
  if (o->position) KLCurveEval(o->position, t, p);
  if (o->rotation) KLCurveEval(o->rotation, t, r);
  if (o->scale) KLCurveEval(o->scale, t, s);
  const uint32_t f = o->flags;
  double a = r[0] * kDegToRad;
  double ix = 1, iy = 1, iz = 1, wx = 1, wy = 0;
  if (!q) {
    o->x = p[0];
    o->y = p[1];
    o->rot1 = r[1];
    o->rot2 = r[2];
  } else {
    if (!(f & KL_GEO_KEEP_SX)) ix = q->sx;
    if (!(f & KL_GEO_KEEP_SY)) iy = q->sy;
    if (!(f & KL_GEO_KEEP_SZ)) iz = q->sz;
    // The parent's scale acts first, then its rotation, then its position: under a parent at (10,
    // 0), turned by 90 degrees and scaled by (2, 1), local (3, 0) lands at (10, 6).
    const double cq = q->matrix[0], sq = q->matrix[1];
    o->x = cq * p[0] * q->sx - sq * p[1] * q->sy + q->x;
    o->y = sq * p[0] * q->sx + cq * p[1] * q->sy + q->y;
    const double ca = std::cos(a), sa = std::sin(a);
    // These weights mix the parent's two scales by the object's own angle, so they must be taken
    // before the parent's angle is added to `a`. Under a parent scaled by (2, 1) the factor for sx
    // is 2 at 0 degrees, 1.5 at 45 and 1 at 90.
    wx = ca * ca;
    wy = sa * sa;
    o->rot2 = (f & KL_GEO_KEEP_ROT2) ? r[2] : r[2] + q->rot2;
    o->rot1 = (f & KL_GEO_KEEP_ROT1) ? r[1] : r[1] + q->rot1;
    if (!(f & KL_GEO_KEEP_ANGLE)) a += q->angle;
  }
  o->z = 0;
  o->sx = (f & KL_GEO_KEEP_SX) ? s[0] : (wx * ix + wy * iy) * s[0];
  o->sy = (f & KL_GEO_KEEP_SY) ? s[1] : (wy * ix + wx * iy) * s[1];
  o->sz = iz;
  o->angle = a;
  o->matrix[0] = std::cos(a);
  o->matrix[1] = std::sin(a);
  o->matrix[2] = -o->matrix[1];
  o->matrix[3] = o->matrix[0];
  o->cacheTime = t;
}

// Brings the caches of o's ancestors and of o to t; true when o's had to be
// recomputed (its children's caches are stale then).
bool evalStep(KLGeo* o, double t, int depth)
{
  // At the depth limit the object is computed as if it had no parent, which ends the recursion.
  KLGeo* q = depth < kMaxDepth ? o->parent : nullptr;
  // A recomputed parent makes even a cache already at t stale, so the ancestors have to be visited
  // before the time test.
  if (q && evalStep(q, t, depth + 1)) invalidate(o);
  if (o->cacheTime == t) return false;
  computeOne(o, t, q);
  return true;
}

void worldAt(KLGeo* o, double t, double* x, double* y)
{
  evalStep(o, t, 0);
  *x = o->x;
  *y = o->y;
}

// Local position whose world position at t is (x, y); false when the parent
// squeezes an axis to nothing, so that no position maps there.
bool toParentSpace(KLGeo* o, double t, double x, double y, double* lx, double* ly)
{
  KLGeo* q = o->parent;
  if (!q) {
    *lx = x;
    *ly = y;
    return true;
  }
  evalStep(q, t, 1);
  if (q->sx == 0 || q->sy == 0) return false;
  // Undoes the steps of computeOne in reverse: shift back, turn back, divide by the scale. Under a
  // parent at (10, 0), turned by 90 degrees and scaled by (2, 1), world (10, 6) gives dx = 0, dy =
  // 6 and so local (3, 0).
  const double dx = x - q->x, dy = y - q->y;
  const double c = q->matrix[0], s = q->matrix[1];
  *lx = (c * dx + s * dy) / q->sx;
  *ly = (c * dy - s * dx) / q->sy;
  return true;
}

bool keyedType(uint32_t type)
{
  switch (type) {
  case KLDF_SLIDER: case KLDF_RGBCOLOR: case KLDF_ANGLE: case KLDF_POSITION:
  case KLDF_ROTATION: case KLDF_SCALE: case KLDF_VECTOR: case KLDF_FLOATA:
    return true;
  default:
    return false;
  }
}

// Calls fn(curve) for every keyed curve of the object's values.
template <class F> void forEachCurve(const KLGeo* o, F fn)
{
  if (!o->cls || !o->values) return;
  const KLDataForm* form = &o->cls->form;
  for (uint32_t i = 0; i < form->fieldCount; ++i) {
    const KLDataField* f = &form->fields[i];
    if (!keyedType(f->type)) continue;
    for (uint32_t k = 0; k < f->count; ++k)
      if (KLCurve* c = KLDataCurve(form, o->values, int(i), int(k))) fn(c);
  }
}

// Calls fn(reference) for the references the first element of every
// "geometry" field and every geometry list of the values hold.
template <class F> void forEachFirstRef(const KLDataForm* form, const KLDataBlock* block, F fn)
{
  if (!form || !block) return;
  // Only element 0 of a field is read, though a list is followed to its end. KLDF_GEOREF fields
  // are not visited, unlike in removeRefs.
  for (uint32_t i = 0; i < form->fieldCount; ++i) {
    const uint32_t type = form->fields[i].type;
    if (type == KLDF_GEOMETRY) {
      if (void* g = KLDataGetGeo(form, block, int(i), 0)) fn(static_cast<KLGeo*>(g));
    } else if (type == KLDF_GEOLIST) {
      for (KLGeoListNode* n = KLDataGetGeoList(form, block, int(i), 0); n; n = n->next)
        if (n->geo) fn(static_cast<KLGeo*>(n->geo));
    }
  }
}

// Drops the references to `target` from the values: single references become
// null, each list loses its first node holding it. Returns how many went.
int removeRefs(const KLDataForm* form, KLDataBlock* block, const KLGeo* target)
{
  if (!form || !block) return 0;
  int removed = 0;
  for (uint32_t i = 0; i < form->fieldCount; ++i) {
    const KLDataField* f = &form->fields[i];
    for (uint32_t k = 0; k < f->count; ++k) {
      if (f->type == KLDF_GEOMETRY || f->type == KLDF_GEOREF) {
        if (KLDataGetGeo(form, block, int(i), int(k)) == target) {
          KLDataSetGeo(form, block, int(i), int(k), nullptr);
          ++removed;
        }
      } else if (f->type == KLDF_GEOLIST) {
        auto** p = static_cast<KLGeoListNode**>(KLDataElement(form, block, int(i), int(k)));
        // Going by the link lets head and inner nodes be removed alike. Stopping after one node is
        // enough for lists filled through the field-based KLGeoListAdd, which enters an object
        // once.
        for (; p && *p; p = &(*p)->next)
          if ((*p)->geo == target) {
            KLGeoListNode* dead = *p;
            *p = dead->next;
            std::free(dead);
            ++removed;
            break;
          }
      }
    }
  }
  return removed;
}

void freeObject(KLGeo* g)
{
  if (g->values) KLDataBlockFree(&g->cls->form, g->values);
  std::free(g->name);
  std::free(g);
}

} // namespace

// --- classes -----------------------------------------------------------------

KLGeoClass* KLGeoClassNew(const char* name, void* user)
{
  KLLocker lock;
  auto* c = static_cast<KLGeoClass*>(std::calloc(1, sizeof(KLGeoClass)));
  if (!c) return nullptr;
  if (name && !(c->name = strdup(name))) {
    std::free(c);
    return nullptr;
  }
  c->user = user;
  c->next = g_classes;
  if (g_classes) g_classes->prev = c;
  g_classes = c;
  return c;
}

KLGeoClass* KLGeoClassFirst() { return g_classes; }

// --- objects -----------------------------------------------------------------

KLGeo* KLGeoNew(KLGeoClass* cls, const char* name, KLProject* project)
{
  if (!cls) return nullptr;
  auto* g = static_cast<KLGeo*>(std::calloc(1, sizeof(KLGeo)));
  if (!g) return nullptr;
  g->cls = cls;
  g->project = project;
  // The zeroed cacheTime would otherwise pass for a valid cache at time 0.
  invalidate(g);
  if (name && !(g->name = strdup(name))) {
    std::free(g);
    return nullptr;
  }
  if (cls->form.memSize) {
    // Without memory for the values the object stays, evaluating to zeros.
    g->values = KLDataBlockNew(&cls->form);
    if (g->values && cls->init && !cls->init(g)) {
      freeObject(g);
      return nullptr;
    }
  }
  return g;
}

void KLGeoAppend(KLGeo* object, KLProject* project)
{
  // The object must not be in a list already, since its `next` is overwritten. Adding at the tail
  // keeps the project's list in the order of appending.
  if (!object || !project) return;
  object->project = project;
  object->next = nullptr;
  KLGeo** p = &project->geometry;
  KLGeo* last = nullptr;
  while (*p) {
    last = *p;
    p = &(*p)->next;
  }
  object->prev = last;
  *p = object;
}

void KLGeoUnlink(KLGeo* object)
{
  if (!object) return;
  if (object->prev) object->prev->next = object->next;
  else if (object->project && object->project->geometry == object)
    object->project->geometry = object->next;
  if (object->next) object->next->prev = object->prev;
  object->next = object->prev = nullptr;
}

void KLGeoFree(KLGeo* object)
{
  if (!object) return;
  KLGeoUnlink(object);
  freeObject(object);
}

KLGeo* KLGeoFindByName(const KLProject* project, const char* name)
{
  if (!project || !name) return nullptr;
  for (KLGeo* g = project->geometry; g; g = g->next)
    if (g->name && std::strcmp(g->name, name) == 0) return g;
  return nullptr;
}

KLGeo* KLGeoFindByNumber(KLGeo* first, uint32_t number)
{
  for (KLGeo* g = first; g; g = g->next)
    if (g->number == number) return g;
  return nullptr;
}

int KLGeoUniqueName(const char* base, char* buffer, size_t size, KLProject* project, int32_t first)
{
  if (!base) base = "";
  if (!buffer || !size) return 0;
  if (!project) {
    std::snprintf(buffer, size, "%s%.3d", base, first > 1 ? first : 1);
    return 1;
  }
  KLGeoNameCache* cache = project->geoNames;
  constexpr int slots = int(sizeof project->geoNames / sizeof project->geoNames[0]);
  // A slot that was never used has next 0; a used one at least 1.
  int i = 0;
  while (i < slots && cache[i].next && std::strcmp(cache[i].base, base) != 0) ++i;
  if (i == slots || !cache[i].next) {
    if (i == slots) i = slots - 1;
    std::snprintf(cache[i].base, sizeof cache[i].base, "%s", base);
    cache[i].next = 1;
  }
  // With "Box" stored at 4 and `first` 1, the first try is Box004; if that is free, 5 is stored.
  // While the slot lasts, lower numbers are not tried again, even if their objects are gone.
  for (int32_t n = std::max(cache[i].next, first); n < 20000; ++n) {
    std::snprintf(buffer, size, n < 1000 ? "%s%.3d" : "%s%d", base, n);
    if (KLGeoFindByName(project, buffer)) continue;
    cache[i].next = n + 1;
    // Bases with higher counts move forward one slot at a time, away from the last slot, which is
    // the one given up when a new base finds no room.
    if (i > 0 && cache[i].next > cache[i - 1].next) std::swap(cache[i], cache[i - 1]);
    return 1;
  }
  std::snprintf(buffer, size, "%s_%d", base, 20000);
  return 0;
}

KLGeoListNode* KLGeoListAdd(const KLDataForm* form, KLDataBlock* block, int field, int element,
                            KLGeo* object)
{
  if (KLDataFieldTypeAt(form, field) != KLDF_GEOLIST) return nullptr;
  auto** head = static_cast<KLGeoListNode**>(KLDataElement(form, block, field, element));
  if (!head) return nullptr;
  KLGeoListNode* last = nullptr;
  for (KLGeoListNode* n = *head; n; n = n->next) {
    if (n->geo == object) return n;
    last = n;
  }
  if (!KLGeoListAdd(last ? &last->next : head, object)) return nullptr;
  return last ? last->next : *head;
}

int KLGeoCollectChildren(const KLGeo* object, KLGeo** array, int capacity)
{
  if (!object || !object->cls || !object->values) return 0;
  const KLDataForm* form = &object->cls->form;
  int n = 0;
  auto take = [&](void* g) {
    if (!g) return;
    // Counting goes on past the capacity, so a call with a null array tells the size needed. An
    // object referenced twice counts twice.
    if (array && n < capacity) array[n] = static_cast<KLGeo*>(g);
    ++n;
  };
  for (uint32_t i = 0; i < form->fieldCount; ++i) {
    const KLDataField* f = &form->fields[i];
    for (uint32_t k = 0; k < f->count; ++k) {
      if (f->type == KLDF_GEOMETRY)
        take(KLDataGetGeo(form, object->values, int(i), int(k)));
      else if (f->type == KLDF_GEOLIST)
        for (KLGeoListNode* l = KLDataGetGeoList(form, object->values, int(i), int(k)); l;
             l = l->next)
          take(l->geo);
    }
  }
  return n;
}

// --- transforms --------------------------------------------------------------

void KLGeoEvalAll(KLProject* project, double t)
{
  if (!project) return;
  // Dropping all caches first makes the list order irrelevant: a child listed before its parent
  // brings the parent to t, and the parent's own turn then finds nothing to do.
  for (KLGeo* g = project->geometry; g; g = g->next) invalidate(g);
  for (KLGeo* g = project->geometry; g; g = g->next) evalStep(g, t, 0);
}

void KLGeoEval(KLGeo* object, double t, double* x, double* y, double* z)
{
  double wx = 0, wy = 0;
  if (object) worldAt(object, t, &wx, &wy);
  if (x) *x = wx;
  if (y) *y = wy;
  if (z) *z = 0;
}

int KLGeoWorldTransform(KLGeo* object, double t, double* x, double* y, double* z)
{
  KLLocker lock;
  KLGeoEval(object, t, x, y, z);
  return 1;
}

int KLGeoParentSpace(KLGeo* object, double t, double x, double y)
{
  // Turns the world point (x, y) into a local position key at t. The curve stays untouched when
  // the parent's scale is 0 on an axis.
  if (!object || !object->position) return 0;
  double lx, ly;
  if (!toParentSpace(object, t, x, y, &lx, &ly)) return 0;
  if (!KLKfSet(object->position, t, 3, lx, ly, 0)) return 0;
  invalidate(object);
  return 1;
}

int KLGeoSetParent(KLGeo* parent, KLGeo* child, double t)
{
  if (!child) return 0;
  KLLocker lock;
  // A parent below the child in its own chain would make the chain a loop.
  int depth = 0;
  for (KLGeo* a = parent; a && depth < kMaxDepth; a = a->parent, ++depth)
    if (a == child) return 0;
  if (child->parent) KLGeoDetachAt(child, t);
  double w0x, w0y, w1x, w1y;
  if (parent) KLGeoWorldTransform(parent, t, nullptr, nullptr, nullptr);
  KLGeoWorldTransform(child, t, &w0x, &w0y, nullptr);
  child->parent = parent;
  invalidate(child);
  KLGeoWorldTransform(child, t, &w1x, &w1y, nullptr);
  // For a child at (5, 0) put under an unturned, unscaled parent at (10, 0), w1x is 15 and dx is
  // -10, so a key of 5 becomes -5, which is world 5 again. Rotation and scale keys are not
  // rewritten, so the new parent's turn and scale now act on the object as well.
  const double dx = w0x - w1x, dy = w0y - w1y;
  if (child->position)
    for (KLKf* k = child->position->first; k; k = k->next) {
      double wx, wy, lx, ly;
      // The previous pass changed the curve, so a cached transform can no longer be relied on.
      invalidate(child);
      worldAt(child, k->time, &wx, &wy);
      if (!toParentSpace(child, k->time, wx + dx, wy + dy, &lx, &ly)) continue;
      k->value[0] = lx;
      k->value[1] = ly;
      k->value[2] = 0;
    }
  invalidate(child);
  return 0;
}

void KLGeoDetachAt(KLGeo* object, double t)
{
  if (!object || !object->parent) return;
  double w0x, w0y, w1x, w1y;
  worldAt(object, t, &w0x, &w0y);
  double px = 1, py = 1, sum = 0;
  int depth = 0;
  // Collects what the whole chain contributes at t: two parents with scales 2 and 3 and angles 30
  // and 15 give a factor of 6 and a sum of 45.
  for (KLGeo* q = object->parent; q && depth < kMaxDepth; q = q->parent, ++depth) {
    px *= curveValue(q->scale, t, 0);
    py *= curveValue(q->scale, t, 1);
    sum += curveValue(q->rotation, t, 0);
  }
  object->parent = nullptr;
  invalidate(object);
  worldAt(object, t, &w1x, &w1y);
  // Without a parent, local and world positions agree, so one shift serves all keys. If the object
  // stands at 16 at time t and its local value there is 3, dx is 13 and a key of 5 becomes 18. The
  // parents' own movement is not carried into the keys.
  const double dx = w0x - w1x, dy = w0y - w1y;
  if (object->position)
    for (KLKf* k = object->position->first; k; k = k->next) {
      double wx, wy;
      invalidate(object);
      worldAt(object, k->time, &wx, &wy);
      k->value[0] = wx + dx;
      k->value[1] = wy + dy;
      k->value[2] = 0;
    }
  if (object->scale)
    for (KLKf* k = object->scale->first; k; k = k->next) {
      k->value[0] *= px;
      k->value[1] *= py;
    }
  if (object->rotation)
    for (KLKf* k = object->rotation->first; k; k = k->next) k->value[0] += sum;
  invalidate(object);
  evalStep(object, t, 0);
}

int KLGeoHasKeyAt(const KLGeo* object, double t)
{
  if (!object || object->owner) return 0;
  int found = 0;
  forEachCurve(object, [&](KLCurve* c) {
    for (const KLKf* k = c->first; k && !found; k = k->next)
      if (std::fabs(k->time - t) < KL_KEY_TOLERANCE) found = 1;
  });
  return found;
}

int KLGeoBoundsAt(KLGeo* object, double t, double box[4])
{
  // Starts as an inverted box, minimum above maximum, so that a union with it changes nothing; a
  // null object gets it back as it is.
  box[0] = box[1] = KL_GEO_FAR;
  box[2] = box[3] = -KL_GEO_FAR;
  if (!object) return 1;
  KLLocker lock;
  if (object->cls && object->cls->bounds) {
    object->cls->bounds(object, t, box);
  } else {
    double x, y;
    worldAt(object, t, &x, &y);
    box[0] = box[2] = x;
    box[1] = box[3] = y;
  }
  return 1;
}

// --- maintenance -------------------------------------------------------------

void KLGeoDeleteRight(KLGeo* object, int recursive)
{
  if (!object || (object->flags & KL_GEO_DELETING)) return;
  object->flags |= KL_GEO_DELETING;
  KLProject* p = object->project;
  if (!p) {
    qDebug("%s", "FATAL ERROR!!! KLGeoDeleteRight: gg->prj==NULL!!!");
    return;
  }

  // Dependants first. One already on its way out (a loop of owners or parents
  // through this object) only loses its link, so that the walk ends.
  for (bool again = true; again;) {
    again = false;
    for (KLGeo* g = p->geometry; g; g = g->next) {
      if (g == object || (g->parent != object && g->owner != object)) continue;
      if ((g->flags & KL_GEO_DELETING) || g->project != p) {
        if (g->parent == object) g->parent = nullptr;
        if (g->owner == object) g->owner = nullptr;
        continue;
      }
      // Without `recursive`, a child that is merely parented survives, detached so that it stays
      // where it is at time 0; owned objects go with their owner.
      if (g->parent == object && g->owner != object && !recursive)
        KLGeoDetachAt(g, 0);
      else
        KLGeoDeleteRight(g, recursive);
      again = true;
      break;
    }
  }

  for (KLTrack* t = p->tracks; t; t = t->next)
    for (KLClip* c = t->clips; c; c = c->next)
      if (c->cls && c->values) removeRefs(&c->cls->df, c->values, object);

  // The callback still finds the object's values and its place in the project, while dependants
  // and clip references are already dealt with.
  if (object->cls && object->cls->onDelete) object->cls->onDelete(object);
  object->parent = nullptr;
  object->owner = nullptr;

  // A callback may change the object list, so the walk begins again after it. References already
  // removed count 0 the next time, which lets the loop end.
  for (bool again = true; again;) {
    again = false;
    for (KLGeo* g = p->geometry; g; g = g->next) {
      if (g == object || !g->cls) continue;
      if (removeRefs(&g->cls->form, g->values, object) && g->cls->onReferencesChanged) {
        g->cls->onReferencesChanged(g);
        again = true;
        break;
      }
    }
  }
  KLGeoFree(object);
}

void KLGeoMarkUnused(KLProject* project)
{
  if (!project) return;
  // Marks are set on the whole list before any is cleared, as a reference may point either way in
  // it. References from clips do not clear a mark.
  for (KLGeo* g = project->geometry; g; g = g->next) g->flags |= KL_GEO_UNUSED;
  for (KLGeo* g = project->geometry; g; g = g->next)
    if (g->cls)
      forEachFirstRef(&g->cls->form, g->values, [](KLGeo* r) { r->flags &= ~KL_GEO_UNUSED; });
}

void KLGeoClearMarks(KLProject* project)
{
  if (!project) return;
  for (KLGeo* g = project->geometry; g; g = g->next) g->retimeMark = 0;
}

int KLGeoRetime(KLGeo* object, double a, double b, double c, double d)
{
  if (!object || !object->cls) return 0;
  forEachCurve(object, [&](KLCurve* curve) {
    for (KLKf* k = curve->first; k; k = k->next) {
      const double kt = k->time;
      // With a = 2, b = 4, c = 10 and d = 14, key times 1, 3 and 5 become 9, 12 and 15. When a
      // equals b, no key reaches the division.
      if (kt < a) k->time = kt + (c - a);
      else if (kt < b) k->time = c + (d - c) * (kt - a) / (b - a);
      else k->time = kt + (d - b);
    }
  });
  invalidate(object);
  return int(object->cls->form.fieldCount);
}

void KLGeoRetimeForClip(KLClip* clip, double a, double b, double c, double d)
{
  if (!clip || !clip->track || !clip->track->project || !clip->cls) return;
  KLProject* p = clip->track->project;
  KLGeoClearMarks(p);
  // An object is taken only if it belongs to this clip, so geometry the clip merely refers to is
  // not a starting point for the marks.
  forEachFirstRef(&clip->cls->df, clip->values, [clip](KLGeo* g) {
    if (g->clip == clip) g->retimeMark = 1;
  });
  // Passes repeat until nothing changes, since a child may be listed before its parent. A mark is
  // set once, so even a loop of parents ends.
  for (bool changed = true; changed;) {
    changed = false;
    for (KLGeo* g = p->geometry; g; g = g->next)
      if (!g->retimeMark && g->parent && g->parent->retimeMark) {
        g->retimeMark = 1;
        changed = true;
      }
  }
  for (KLGeo* g = p->geometry; g; g = g->next)
    if (g->retimeMark) KLGeoRetime(g, a, b, c, d);
}
