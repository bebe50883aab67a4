// Geometry services: geometry coordinates are fractions of the frame width
// in both directions; plug-ins draw in the pixels of their frame.
#include "klsvc_geo.h"

#include "core/klcore.h"
#include "core/klgeo.h"

namespace klsvc {

namespace {

// Factors from geometry fractions to frame pixels. They can differ because both fractions are of
// the frame width while pixels need not be square.
struct Scale {
  double x, y;
};

// Height / FrameAspect: the frame width times the pixel aspect.
Scale scaleOf(const KLInstance* inst)
{
  // A frame of 1920 by 1080 with FrameAspect 0.5625 gives 1080 / 0.5625 = 1920, the same factor as
  // x. A zero aspect gives the factor 0 and avoids the division.
  const double y = inst->FrameAspect != 0 ? inst->Height / inst->FrameAspect : 0;
  return {double(inst->Width), y};
}

struct Outline {
  KLGeoCurveFunc function;
  void* user;
  Scale scale;
};

int scaledSegment(void* user, const double* p0, const double* p1, const double* v0, const double* w1)
{
  const auto* o = static_cast<const Outline*>(user);
  const double* in[4] = {p0, p1, v0, w1};
  double out[4][3];
  // All four triples are scaled alike into a local copy, so the object's own data is not written;
  // the third coordinate becomes 0.
  for (int i = 0; i < 4; ++i) {
    out[i][0] = in[i][0] * o->scale.x;
    out[i][1] = in[i][1] * o->scale.y;
    out[i][2] = 0;
  }
  return o->function(o->user, out[0], out[1], out[2], out[3]);
}

} // namespace

int KLGeoBounds(KLInstance* inst, void* geo, double* box, double time)
{
  auto* object = static_cast<KLGeo*>(geo);
  if (!inst || !object || !box) return 0;
  // The frame box is in pixels already, so a class without a bounds operation returns before the
  // scaling below.
  box[0] = box[1] = 0;
  box[2] = inst->Width;
  box[3] = inst->Height;
  KLLocker lock;
  if (!object->cls || !object->cls->bounds) return 0;
  KLGeoBoundsAt(object, time, box);
  const Scale s = scaleOf(inst);
  box[0] *= s.x;
  box[2] *= s.x;
  box[1] *= s.y;
  box[3] *= s.y;
  return 0;
}

int GeoGetCurves(KLInstance* inst, void* geo, double time, int32_t closedOnly, void* user,
                 KLGeoCurveFunc function)
{
  auto* object = static_cast<KLGeo*>(geo);
  if (!inst || !object || !function) return 0;
  KLLocker lock;
  if (!object->cls || !object->cls->GeoGetCurves) return 0;
  // The record lives on this stack frame; scaledSegment gets it back as its user pointer and finds
  // the caller's function there.
  Outline o{function, user, scaleOf(inst)};
  return object->cls->GeoGetCurves(object, time, closedOnly, scaledSegment, &o);
}

} // namespace klsvc
