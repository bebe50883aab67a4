// Draw Geometry: strokes the outline curves of a geometry with a colour,
// opacity, thickness and edge sharpness, over the input or transparent
// black. Begin and end cut the stroke to a part of the outline, so that
// animating them draws the outline progressively; "multiple" strokes each
// component of a group on its own.
#include "effects.h"
#include "klparams.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

#include "icons/drawgeometry.xpm"

// Field numbers in the order of the DataFieldAdd lines in DrawGeometry_Declare. A field added or
// moved there needs the same change here, or parameters are read from the wrong field.
enum { kGeo, kColor, kOpacity, kThickness, kSharpness, kInput, kBegin, kEnd, kMultiple };

struct DrawGeometryLabels {
  const char* description;
} drawGeometryLabels;

void DrawGeometry_Labels()
{
  drawGeometryLabels = {
    "This effect draws given geomerty along its curves with the specified color, line thickness and sharpness. "
    "Optionally the process can be done over the input image. If no such background image specified, the drawing "
    "performed over the black image. Also there are parameters to control start and finish drawing positions on the "
    "curve.<br><br>Required inputs: Geometry."};
}

constexpr int kDistanceSteps = 16;

// The segment and the parameter on it at arc length s, the parameter taken in
// proportion to the length within the segment.
double paramAtLength(const CurveSegment* segs, int n, double s, int& index)
{
  // Needs n above 0. With segments 10 and 30 long, s = 20 gives index 1 and (20 - 10) / 30 = 0.33.
  double acc = 0;
  for (int i = 0; i < n; ++i) {
    const double len = BezierArcLength(segs[i], 0, 1, true);
    // The strict test puts a position on a joint at the start of the next segment and passes over
    // segments of no length.
    if (acc + len > s) {
      index = i;
      return len > 0 ? (s - acc) / len : 0;
    }
    acc += len;
  }
  // Reached when s is the whole length, as for end = 1.
  index = n - 1;
  return 1.0;
}

// Bounding box {xmin, ymin, xmax, ymax} of a tangent-form segment.
void cubicBounds(double* box, const CurveSegment& c)
{
  box[0] = std::min(c.x0, c.x3), box[2] = std::max(c.x0, c.x3);
  box[1] = std::min(c.y0, c.y3), box[3] = std::max(c.y0, c.y3);
  // Extremes on one axis lie at an end or where the derivative a t^2 + b t + t0 is zero. The
  // second tangent points back from P3, which gives t1 its sign. With p0 = p3 = 0 and t0 = t1 = 3,
  // a is 0 and b is -6, so the root 0.5 widens the box to 0.75.
  const auto widen = [&](double t0, double t1, double p0, double p3) {
    const double e = 2 * (p0 - p3) + t0 - t1, cc = 3 * (p3 - p0) - 2 * t0 + t1;
    const double a = 3 * e, b = 2 * cc;
    double roots[2];
    int count = 0;
    if (std::fabs(a) < 0.000001) {
      if (std::fabs(b) >= 0.000001) roots[count++] = -t0 / b;
    } else {
      const float disc = float(b * b - 4 * a * t0);
      if (disc < 0) return;
      const double r = std::sqrt(double(disc));
      roots[count++] = (-b + r) / (2 * a);
      roots[count++] = (-b - r) / (2 * a);
    }
    for (int i = 0; i < count; ++i) {
      // The negated test also drops a NaN root.
      if (!(roots[i] >= 0 && roots[i] <= 1)) continue;
      double x, y;
      BezierPoint(c, roots[i], x, y, true);
      box[0] = std::min(box[0], x), box[2] = std::max(box[2], x);
      box[1] = std::min(box[1], y), box[3] = std::max(box[3], y);
    }
  };
  widen(c.hx0, c.hx1, c.x0, c.x3);
  widen(c.hy0, c.hy1, c.y0, c.y3);
}

// A tangent-form segment as the polyline P0, B(1 / (n + 1)) .. B(n / (n + 1)),
// P3 (only P0, P3 when it has no tangents), walked once per piece rather
// than once per pixel.
struct Polyline {
  // Room for 99 inner points and the two ends, so n must not pass 99. count runs in doubles, two
  // per point.
  double pts[2 * (99 + 2)];
  int count = 0;
  Polyline(const CurveSegment& c, int n)
  {
    pts[count++] = c.x0, pts[count++] = c.y0;
    // Without tangents the cubic runs straight from P0 to P3, only at uneven speed, so two points
    // describe it exactly.
    if (c.hx0 != 0 || c.hy0 != 0 || c.hx1 != 0 || c.hy1 != 0)
      for (int i = 1; i <= n; ++i) {
        BezierPoint(c, double(i) / (n + 1), pts[count], pts[count + 1], true);
        count += 2;
      }
    pts[count++] = c.x3, pts[count++] = c.y3;
  }
  // Distance from (x, y); a piece of one point is no stroke at all.
  double distance(double x, double y) const
  {
    double best = -1;
    for (int i = 0; i + 3 < count; i += 2) {
      const double ax = pts[i], ay = pts[i + 1], ex = pts[i + 2] - ax, ey = pts[i + 3] - ay;
      const double l2 = ex * ex + ey * ey;
      if (!(l2 > 0)) continue;
      // Clamping keeps the nearest point on the piece, which rounds the stroke's ends. From (0, 0)
      // to (10, 0), the point (13, 4) has t = 1 and distance 5.
      const double t = std::clamp(((x - ax) * ex + (y - ay) * ey) / l2, 0.0, 1.0);
      const double dx = ax + t * ex - x, dy = ay + t * ey - y, d2 = dx * dx + dy * dy;
      if (best < 0 || d2 < best) best = d2;
      if (best == 0) return 0;
    }
    // HUGE_VAL fails the caller's d < w test, so a stroke without length marks no pixel.
    return best < 0 ? HUGE_VAL : std::sqrt(best);
  }
};

// The part of seg between the parameters a and b, in tangent form.
CurveSegment cut(const CurveSegment& seg, double a, double b)
{
  double x0, y0, x3, y3, dx0, dy0, dx3, dy3;
  BezierPoint(seg, a, x0, y0, true);
  BezierPoint(seg, b, x3, y3, true);
  BezierDerivative(seg, a, dx0, dy0, true);
  BezierDerivative(seg, b, dx3, dy3, true);
  // The tangents shrink with the parameter range: a cut from 0.25 to 0.75 halves them. The one at
  // the end changes sign because the form stores it pointing back into the curve.
  const double k = b - a;
  return {float(y0), float(y3), float(x0), float(x3), float(k * dx0), float(-k * dx3), float(k * dy0), float(-k * dy3)};
}

// A pixel bound held within the picture (and NaN to its start).
int bound(double v, int lo, int hi)
{
  // Converting a NaN or an out-of-range double to int is undefined, hence the test and the clamp
  // before the cast.
  if (!(v == v)) return lo;
  return int(std::clamp(v, double(lo), double(hi)));
}

// w is the stroke's half width in pixels and sharp the fully covered share of it, which must stay
// below 1; begin and end are shares of the outline's length. Returns 0 on failure and leaves
// freeing out to the caller.
int stroke(KLInstance* inst, KLPicture* out, void* geo, double time, const uint8_t* colour, double w, double sharp,
           double begin, double end)
{
  const KLHostServices* s = inst->Services;
  if (!geo) {
    s->KLSetLocalError(inst, "No geometry assigned");
    return 0;
  }
  CurveList list;
  if (!CollectCurves(inst, geo, time, true, &list)) return 0;
  const int n = list.count;
  const int W = out->Width, H = out->Height;
  auto* cover = static_cast<double*>(std::calloc(size_t(W) * size_t(H) + 1, sizeof(double)));
  if (!cover) {
    std::free(list.segments);
    s->KLSetLocalError(inst, kTextMemory);
    return 0;
  }
  if (n > 0) {
    const double total = BezierTotalLength(list.segments, n, true);
    int iB = 0, iE = 0;
    const double uB = paramAtLength(list.segments, n, total * begin, iB);
    const double uE = paramAtLength(list.segments, n, total * end, iE);
    // Only the first and last segments are cut. With lengths 10 and 30, begin 0.125 and end 0.625
    // give s = 5 and 25: segment 0 from 0.5 and segment 1 up to 0.5.
    for (int i = iB; i <= iE; ++i) {
      const CurveSegment& seg = list.segments[i];
      CurveSegment piece;
      // uB is 1 when begin sits at the end of the outline. The piece gets no tangents, and with
      // end there too its points coincide and nothing is drawn.
      if (i == iB && i == iE && uB >= 1) {
        double x0, y0, x3, y3;
        BezierPoint(seg, 1, x0, y0, true);
        BezierPoint(seg, uE, x3, y3, true);
        piece = {float(y0), float(y3), float(x0), float(x3), 0, 0, 0, 0};
      } else {
        piece = cut(seg, i == iB ? uB : 0, i == iE ? uE : 1);
      }
      double box[4];
      cubicBounds(box, piece);
      // Scene coordinates minus the picture's origin give buffer columns and rows. The box grows
      // by w, as no pixel farther off can be covered.
      const int x0 = bound(std::floor(box[0] - w) - out->X, 0, W), x1 = bound(std::ceil(box[2] + w) - out->X, 0, W);
      const int y0 = bound(std::floor(box[1] - w) - out->Y, 0, H), y1 = bound(std::ceil(box[3] + w) - out->Y, 0, H);
      const Polyline poly(piece, kDistanceSteps);
      for (int row = y0; row < y1; ++row)
        for (int col = x0; col < x1; ++col) {
          const double d = poly.distance(out->X + col + 0.5, out->Y + row + 0.5);
          // A w of 0 ends here too, before the division.
          if (!(d < w)) continue;
          const double r = d / w;
          // Full cover up to sharp, then a smooth fall to 0 at the rim: sharp 0.5 and r 0.75 give
          // rr 0.5 and c 0.5.
          const double rr = r <= sharp ? 0 : (r - sharp) / (1 - sharp);
          const double c = 1 - rr * rr * (3 - 2 * rr);
          double& cell = cover[size_t(row) * size_t(W) + size_t(col)];
          // Taking the maximum keeps joints and crossings from being blended twice.
          if (c > cell) cell = c;
        }
    }
  }
  std::free(list.segments);
  const size_t pixels = size_t(W) * size_t(H);
  for (size_t i = 0; i < pixels; ++i) {
    const double c = cover[i];
    uint8_t* p = out->Pixels32 + i * 4;
    // Weight in 1/4096: opacity byte 128 and c 0.5 give 1028, about a quarter.
    const int k = int((colour[3] * 4096.0) * c * (1.0 / 255));
    for (int ch = 0; ch < 3; ++ch) p[ch] = uint8_t((colour[ch] * k + p[ch] * (4096 - k)) >> 12);
    // Alpha takes the coverage without the opacity; the maximum keeps what earlier strokes on the
    // same picture left.
    p[3] = std::max(p[3], uint8_t(c * 255));
  }
  std::free(cover);
  return 1;
}

} // namespace

int DrawGeometry_Declare(KLInstance* inst)
{
  if (!HostIs(inst, "Kelmora")) return 0;
  DrawGeometry_Labels();
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"DrawGeometry KL2 native\";");
  ScriptPrintf(inst, "eff.Name = \"Geometry Shading/Draw Geometry\";");
  ScriptPrintf(inst, "eff.Version = 1;");
  ScriptPrintf(inst, "eff.Description = (char *)" KL_PTR ";", KL_ADDR(drawGeometryLabels.description));
  ScriptPrintf(inst, "eff.Icon = KLPicFromXPM( " KL_PTR " );", KL_ADDR(drawgeometry_xpm));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&DrawGeometry_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&DrawGeometry_RenderVideo));
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Geometry\", \"geo\" );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"RGBcolor\", \"color\" );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Alpha\", \"opacity\" );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"FloatA\", \"thickness\", 0.0, 1.0, \"bottom\", 0xFFFF00 );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"FloatA\", \"sharpness\", 0.0, 1.0, \"both\", 0x00FFFF );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Input\", \"input\" );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"FloatA\", \"begin\", 0.0, 1.0, \"both\", 0xCF00CF );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"FloatA\", \"end\", 0.0, 1.0, \"both\", 0x00CF00 );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Bool\", \"multiple\" );");
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

int DrawGeometry_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const uint8_t yellow[3] = {0, 255, 255};
  s->KLParamSetColor(inst, kColor, 0, yellow, 0.1);
  s->KLParamSetFloat(inst, kOpacity, 0, 0.2, 1.0);
  s->KLParamSetFloat(inst, kThickness, 0, 0.3, 0.25);
  s->KLParamSetFloat(inst, kSharpness, 0, 0.4, 0.0);
  s->KLParamSetFloat(inst, kBegin, 0, 0.5, 0.0);
  s->KLParamSetFloat(inst, kEnd, 0, 1.0, 1.0);
  return 1;
}

// The picture returned belongs to the caller; each failure after its creation frees it first.
KLPicture* DrawGeometry_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  if (inst->Depth != 32) {
    s->KLSetLocalError(inst, "Unsupported pixel depth");
    return nullptr;
  }
  void* geo = s->KLParamGetGeo(inst, kGeo, 0);
  if (!geo) {
    s->KLSetLocalError(inst, "No geometry assigned");
    return nullptr;
  }
  KLPicture* out;
  if (void* input = s->KLParamGetInput(inst, kInput, 0)) {
    KLPicture* in = s->KLRenderPic(inst, input, inst->Time);
    if (!in) return nullptr;
    if (!in->Pixels32) {
      s->KLSetLocalError(inst, "Unsupported pixel depth");
      return nullptr;
    }
    out = s->KLPicCopy(in);
  } else {
    out = s->KLPicNew(inst->Width, inst->Height);
  }
  if (!out) {
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  // Parameters are read at clip time, while the geometry and the input are taken at inst->Time.
  const double t = inst->ClipTime;
  uint8_t colour[4] = {0, 0, 0, 0};
  s->KLParamGetColor(inst, kColor, 0, colour, t);
  double alpha = std::trunc(klfx::Held(s->KLParamGetFloat(inst, kOpacity, 0, t), 0.0, 1.0) * 255);
  // Held to their declared limits, which the host applies to all but a NaN.
  const double w = klfx::Held(s->KLParamGetFloat(inst, kThickness, 0, t), 0, HUGE_VAL) * out->Width * 0.1;
  // A half width of 2 or less fades instead of sharpening: w = 1 halves the opacity. Above that
  // the soft rim stays at least 2 pixels wide: full sharpness at w = 16 gives 14 / 16 = 0.875.
  // This keeps sharp below 1 for stroke.
  double sharp = 0;
  if (w <= 2.0) alpha = std::trunc(alpha * std::max(w, 0.0) * 0.5);
  else sharp = klfx::Held(s->KLParamGetFloat(inst, kSharpness, 0, t), 0.0, 1.0) * ((w - 2) / w);
  colour[3] = uint8_t(alpha);
  const double begin = klfx::ReadFloat(inst, kBegin, t, 0, 1), end = klfx::ReadFloat(inst, kEnd, t, 0, 1);
  const size_t pixels = size_t(out->Width) * size_t(out->Height);
  // stroke only raises alpha, so it has to start at 0; the input's colours stay.
  for (size_t i = 0; i < pixels; ++i) out->Pixels32[i * 4 + 3] = 0;

  if (s->KLParamGetLong(inst, kMultiple, 0)) {
    // This call asks for the count alone. A geometry without several children is stroked whole
    // below.
    const int n = s->KLGeoChildren(inst, geo, nullptr, 0);
    if (n > 1) {
      std::vector<void*> children;
      // Caught here so that the exception does not reach the host and the picture is freed.
      try {
        children.resize(size_t(n));
      } catch (...) {
        s->KLPicFree(out);
        s->KLSetLocalError(inst, kTextMemory);
        return nullptr;
      }
      if (s->KLGeoChildren(inst, geo, children.data(), n) != n) {
        s->KLPicFree(out);
        return nullptr;
      }
      // Each child has its own length, so begin and end cut all of them at the same share; in the
      // single stroke below they run along the group's outlines in sequence.
      for (void* child : children)
        if (!stroke(inst, out, child, inst->Time, colour, w, sharp, begin, end)) {
          s->KLPicFree(out);
          return nullptr;
        }
      return out;
    }
  }
  if (!stroke(inst, out, geo, inst->Time, colour, w, sharp, begin, end)) {
    s->KLPicFree(out);
    return nullptr;
  }
  return out;
}
