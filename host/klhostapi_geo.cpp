// Geometry objects as scripts build them: groups, contours and vertices with
// their tangents, links between them, and where an object is.
#include "klhostapi_p.h"

#include "core/klcore.h"
#include "core/klgeo.h"
#include "core/klproject.h"
#include "script/klscriptint.h"

#include <cstring>

using namespace klhostapi;

namespace {

// The live project a geometry call works in: the project of the call.
KLProject* workProject(KLScriptFrame* frame)
{
  // What the context names is only an address until the live check passes; otherwise callers get
  // null and create nothing.
  KLProject* p = KLHostContextProject(frame ? frame->HostContext : nullptr);
  return KLHostProjectAlive(p) ? p : nullptr;
}

// Callers take the model lock before calling this and keep it while they use the result, since the
// answer holds only as long as nothing can free the object. The live check takes the same lock
// again on the same thread, so the lock must allow nesting. The class is not looked at here;
// callers that need a certain one compare cls themselves.
KLGeo* liveGeo(void* slot)
{
  auto* g = static_cast<KLGeo*>(arg(slot)->p);
  return KLHostGeoAlive(g) ? g : nullptr;
}

// Both live, different and of the same project.
bool pair(KLGeo* par, KLGeo* son) { return par && son && par != son && par->project == son->project; }

// Makes the vertex, gives it its tangents, adds it to the contour and then makes the contour its
// parent. Membership and parent are separate steps: KLGeoAttach asks just for the first and
// KLGeoLink just for the second.
KLGeo* vertexAdd(KLScriptFrame* frame, void* con, void* name, double t, const double pos[3],
                 const double V[3], const double W[3])
{
  KLLocker lock;
  KLGeo* contour = liveGeo(con);
  KLProject* project = workProject(frame);
  // A vertex of another project than its contour's would leave the contour
  // referring across projects.
  if (!contour || contour->cls != KLGeoContourClass() || !project || contour->project != project)
    return nullptr;
  const char* base = arg(name)->s ? arg(name)->s : "v";
  KLGeo* vertex = KLGeoVertexNew(project, base, t, pos);
  if (!vertex) return nullptr;
  KLGeoVertexSetVectors(vertex, t, V, W);
  // A refused vertex is freed at once, because the script gets null and would have no handle to
  // it.
  if (!KLGeoContourAddVertex(contour, vertex)) {
    KLGeoFree(vertex);
    return nullptr;
  }
  KLGeoSetParent(contour, vertex, t);
  return vertex;
}

} // namespace

// Compares addresses along the lists and never reads through the argument, so a freed or made-up
// address can be asked about.
bool KLHostGeoAlive(const KLGeo* object)
{
  if (!object) return false;
  KLLocker lock;
  for (const KLProject* p = KLProjectFirst(); p; p = p->next)
    for (const KLGeo* g = p->geometry; g; g = g->next)
      if (g == object) return true;
  return false;
}

namespace klhostapi {

int32_t KLGeoGroupCreate(KLScriptFrame* frame, KLScriptResult* r, void* name)
{
  KLLocker lock;
  KLProject* project = workProject(frame);
  return setPtr(r, project ? KLGeoGroupNew(project, arg(name)->s, 0.0) : nullptr);
}

int32_t KLGeoContourCreate(KLScriptFrame* frame, KLScriptResult* r, void* name)
{
  KLLocker lock;
  KLProject* project = workProject(frame);
  return setPtr(r, project ? KLGeoContourNew(project, arg(name)->s, 0.0) : nullptr);
}

// The parent's class picks the call: a group or a contour takes the child, any other class answers
// 0. The child's class is not tested here.
int32_t KLGeoAttach(KLScriptFrame*, KLScriptResult* r, void* par, void* son)
{
  KLLocker lock;
  KLGeo* parent = liveGeo(par);
  KLGeo* child = liveGeo(son);
  if (!pair(parent, child)) return setInt(r, 0);
  if (parent->cls == KLGeoGroupClass()) return setInt(r, KLGeoGroupAdd(parent, child));
  if (parent->cls == KLGeoContourClass()) return setInt(r, KLGeoContourAddVertex(parent, child));
  return setInt(r, 0);
}

// Unlike KLGeoAttach, this does not test the parent's class, and it sets the relation at time 0.
int32_t KLGeoLink(KLScriptFrame*, KLScriptResult* r, void* par, void* son)
{
  KLLocker lock;
  KLGeo* parent = liveGeo(par);
  KLGeo* child = liveGeo(son);
  if (!pair(parent, child)) return setInt(r, 0);
  return setInt(r, KLGeoSetParent(parent, child, 0.0));
}

int32_t KLGeoContourVertexAdd(KLScriptFrame* frame, KLScriptResult* r, void* con, void* name, void* time,
                              void* x, void* y, void* vx, void* vy, void* wx, void* wy)
{
  const double pos[3] = {arg(x)->f, arg(y)->f, 0.0};
  const double V[3] = {arg(vx)->f, arg(vy)->f, 0.0};
  const double W[3] = {arg(wx)->f, arg(wy)->f, 0.0};
  return setPtr(r, vertexAdd(frame, con, name, arg(time)->f, pos, V, W));
}

int32_t KLGeoContourVertexAdd5(KLScriptFrame* frame, KLScriptResult* r, void* con, void* name, void* time,
                               void* x, void* y)
{
  const double pos[3] = {arg(x)->f, arg(y)->f, 0.0};
  const double zero[3] = {0.0, 0.0, 0.0};
  return setPtr(r, vertexAdd(frame, con, name, arg(time)->f, pos, zero, zero));
}

int32_t KLGeoVertexVectorsSet(KLScriptFrame*, KLScriptResult* r, void* ver, void* time, void* vx,
                              void* vy, void* wx, void* wy)
{
  KLLocker lock;
  KLGeo* vertex = liveGeo(ver);
  if (!vertex || vertex->cls != KLGeoVertexClass()) return setInt(r, 0);
  const double V[3] = {arg(vx)->f, arg(vy)->f, 0.0};
  const double W[3] = {arg(wx)->f, arg(wy)->f, 0.0};
  KLGeoVertexSetVectors(vertex, arg(time)->f, V, W);
  return setInt(r, 1);
}

// A dead handle still returns 1, with the position 0, 0, 0.
int32_t KLGeoPosition(KLScriptFrame* frame, KLScriptResult* r, void* geo, void* t)
{
  float v[3] = {0.0f, 0.0f, 0.0f};
  KLLocker lock;
  if (KLGeo* g = liveGeo(geo)) {
    double x = 0, y = 0, z = 0;
    KLGeoWorldTransform(g, arg(t)->f, &x, &y, &z);
    if (const KLCallContext* ctx = frame ? frame->HostContext : nullptr) {
      // Pixels of the call's frame, as the geometry services give them.
      const double width = KLHostContextFrameWidth(ctx);
      const float aspect = float(KLHostContextPixelAspect(ctx));
      // Both axes scale by the width: with a width of 720 and an aspect of 1.5, x 0.5 becomes 360
      // and y 0.25 becomes 270. z stays 0, and an unknown width of 0 puts x and y at 0 too.
      v[0] = float(x * width);
      v[1] = float(y * width * aspect);
    } else {
      v[0] = float(x), v[1] = float(y), v[2] = float(z);
    }
  }
  std::memcpy(out(r)->b, v, sizeof v);
  return 1;
}

} // namespace klhostapi
