// Geometry services: the model's geometry classes seen in frame pixels, and
// masks drawn with the polygon filler.
#include "klsvc_geo.h"

#include "klsvc_context.h"

#include "core/klcore.h"
#include "core/klfiller.h"
#include "core/klgeo.h"

#include <cstdlib>
#include <cstring>

namespace klsvc {

namespace {

KLGeo* objectOf(KLInstance* inst, void* geo)
{
  return inst && inst->Context ? static_cast<KLGeo*>(geo) : nullptr;
}

// Frame pixels per geometry unit. A frame without a size or aspect has no
// scale rather than an infinite one.
double xScale(const KLInstance* inst) { return inst->Width; }
double yScale(const KLInstance* inst)
{
  return inst->FrameAspect != 0 ? inst->Height / inst->FrameAspect : 0.0;
}

struct Scaled {
  KLGeoCurveFunc function;
  void* user;
  double xs, ys;
};

int scaledSegment(void* user, const double* p0, const double* p1, const double* v0,
                  const double* w1)
{
  const auto* s = static_cast<const Scaled*>(user);
  const double* in[4] = {p0, p1, v0, w1};
  double out[4][3];
  for (int i = 0; i < 4; ++i) {
    out[i][0] = in[i][0] * s->xs;
    out[i][1] = in[i][1] * s->ys;
    out[i][2] = 0;
  }
  return s->function(s->user, out[0], out[1], out[2], out[3]);
}

struct Colour {
  uint8_t b, g, r, a;
  uint32_t word() const { return uint32_t(a) << 24 | uint32_t(r) << 16 | uint32_t(g) << 8 | b; }
};

// Fills the object with the colour; the fill's own error text goes to the
// context only when asked.
int fillObject(KLInstance* inst, KLPicture* target, void* geo, double time, uint32_t colour,
               double offsetX, double offsetY, bool report)
{
  char error[64];
  const int r = KLGeoFill(inst, error, sizeof error, target, geo, time, colour, offsetX, offsetY);
  if (!r && report && error[0]) KLSetLocalError(inst, error);
  return r;
}

// Every pixel takes its red byte as coverage: the alpha becomes the coverage
// and the colour is scaled by the colour's alpha times the coverage.
void colourByCoverage(KLPicture* target, Colour c)
{
  const size_t n = size_t(target->Width) * size_t(target->Height);
  uint8_t* px = target->Pixels32;
  for (size_t i = 0; i < n; ++i, px += 4) {
    const uint32_t cover = px[2];
    const uint32_t d = uint32_t(c.a) * cover * 4096 / 65025;
    px[3] = uint8_t(cover);
    px[0] = uint8_t((c.b * d) >> 12);
    px[1] = uint8_t((c.g * d) >> 12);
    px[2] = uint8_t((c.r * d) >> 12);
  }
}

int maskWhole(KLInstance* inst, KLPicture* target, void* geo, double time, Colour c, double blur,
              double offsetX, double offsetY)
{
  if (!fillObject(inst, target, geo, time, c.word(), offsetX, offsetY, true)) return 0;
  if (blur <= 0) return 1;
  // A blur that fails (cancelled, out of memory) leaves no coverage to colour.
  if (!FillerBlurAlpha(inst, target, blur)) return 0;
  colourByCoverage(target, c);
  return 1;
}

int maskComponents(KLInstance* inst, KLPicture* target, KLGeo* geo, double time, Colour c,
                   double blur, double offsetX, double offsetY)
{
  KLGeo** parts = nullptr;
  int n;
  {
    KLLocker lock;
    n = KLGeoCollectChildren(geo, nullptr, 0);
    if (n >= 2) {
      parts = static_cast<KLGeo**>(std::malloc(size_t(n) * sizeof(KLGeo*)));
      if (!parts) {
        KLSetLocalError(inst, "Memory allocation error");
        return 0;
      }
      n = KLGeoCollectChildren(geo, parts, n);
    }
  }
  if (n < 2) {
    KLSetLocalError(inst, "Unknown Mask method");
    return 0;
  }
  std::memset(target->Pixels32, 0, size_t(target->Width) * size_t(target->Height) * 4);
  bool filled = true;
  for (int i = 0; i < n && filled; ++i)
    filled = fillObject(inst, target, parts[i], time, 0xFFFFFFFFu, offsetX, offsetY, false);
  std::free(parts);
  if (!filled) return maskWhole(inst, target, geo, time, c, blur, offsetX, offsetY);

  // Each fill replaces the alpha; red has gathered the coverage of them all.
  const size_t pixels = size_t(target->Width) * size_t(target->Height);
  for (uint8_t* px = target->Pixels32; px < target->Pixels32 + pixels * 4; px += 4) px[3] = px[2];
  if (blur > 0 && !FillerBlurAlpha(inst, target, blur)) return 0;
  colourByCoverage(target, c);
  return 1;
}

} // namespace

int KLGeoBounds(KLInstance* inst, void* geo, double* box, double time)
{
  if (!inst || !inst->Context || !box) return 0;
  box[0] = 0;
  box[1] = 0;
  box[2] = inst->Width;
  box[3] = inst->Height;
  KLGeo* g = objectOf(inst, geo);
  if (!g) return 0;
  {
    KLLocker lock;
    if (!g->cls || !g->cls->bounds) return 0;
    g->cls->bounds(g, time, box);
  }
  const double xs = xScale(inst), ys = yScale(inst);
  box[0] *= xs;
  box[2] *= xs;
  box[1] *= ys;
  box[3] *= ys;
  return 0;
}

int GeoGetCurves(KLInstance* inst, void* geo, double time, int32_t closedOnly, void* user,
                 KLGeoCurveFunc function)
{
  KLGeo* g = objectOf(inst, geo);
  if (!g || !function) return 0;
  Scaled s{function, user, xScale(inst), yScale(inst)};
  KLLocker lock;
  if (!g->cls || !g->cls->GeoGetCurves) return 0;
  return g->cls->GeoGetCurves(g, time, closedOnly, scaledSegment, &s);
}

int KLGeoChildren(KLInstance* inst, void* geo, void** children, int size)
{
  KLGeo* g = objectOf(inst, geo);
  if (!g) return 0;
  KLLocker lock;
  return KLGeoCollectChildren(g, reinterpret_cast<KLGeo**>(children), size > 0 ? size : 0);
}

double KLGeoPointQuery(KLInstance* inst, void* geo, double time, double x, double y)
{
  KLGeo* g = objectOf(inst, geo);
  // A frame without a size has no pixel space to ask about.
  if (!g || inst->Width == 0 || inst->Height == 0) return KL_GEO_FAR;
  const double w = inst->Width;
  KLLocker lock;
  if (!g->cls || !g->cls->pointQuery) return KL_GEO_FAR;
  return g->cls->pointQuery(g, time, x / w, y * inst->FrameAspect / inst->Height) * w;
}

int KLGeoRenderMask(KLInstance* inst, KLPicture* target, void* geo, double time, int method,
                    const uint8_t* colour, double blur, double offsetX, double offsetY)
{
  if (!inst || !inst->Context) return 0;
  if (method != 0 && method != 1) {
    KLSetLocalError(inst, "Unknown Mask method");
    return 0;
  }
  if (!geo || !target || !target->Pixels32 || target->Width <= 0 || target->Height <= 0) {
    KLSetLocalError(inst, "Illegal parameter(s)");
    return 0;
  }
  const Colour c = colour ? Colour{colour[0], colour[1], colour[2], colour[3]}
                          : Colour{255, 255, 255, 255};
  if (method == 0)
    return maskComponents(inst, target, static_cast<KLGeo*>(geo), time, c, blur, offsetX,
                          offsetY);
  return maskWhole(inst, target, geo, time, c, blur, offsetX, offsetY);
}

} // namespace klsvc
