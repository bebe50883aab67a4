// Lightning: a jagged line along the outline of a geometry. The outline is
// cut into pieces about the amplitude long whose ends are pushed sideways;
// each piece is bent further by midpoint displacement and drawn as a thick
// anti-aliased line into the alpha, then the colour is laid on by that alpha.
// The generator is seeded from the start value and the clip time, so a frame
// always looks the same; the shape changes Frequency x 50 times a second.
#include "effects.h"
#include "klparams.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

struct LightningIds {
  int input, geo, color, opacity, frequency, amplitude, thickness, amplitude2, firstRandom, moveEnds;
} lightningIds;

struct LightningLabels {
  const char* description;
  const char* geometry;
  const char* color;
  const char* opacity;
  const char* frequency;
  const char* amplitude;
  const char* thickness;
  const char* amplitude2;
  const char* firstRandom;
  const char* moveEnds;
} lightningLabels;

void Lightning_Labels()
{
  lightningLabels = {"Generates simple non-forked lightning.",
                     "Geometry",
                     "Color",
                     "Opacity",
                     "Frequency",
                     "Amplitude",
                     "Thickness",
                     "Amplitude2",
                     "Start random value",
                     "Displace contour ends"};
}

constexpr float kRandStep = 3.0518509447574615e-05f; // a little below 1 / 32767
constexpr float kByteStep = 0.003921568859368563f;   // a little above 1 / 255
// In pixels. drawPiece goes on bending a piece while its chord is longer than this.
constexpr double kMinPiece = 5.0;
// Bounds that keep damaged or huge outlines from running without end: the
// pieces of one outline, the points of one search, the splits of one piece.
constexpr int kMaxPieces = 20000;
constexpr int kSearchRounds = 64;
// Limits the recursion into first halves, while kBendRounds limits the loop over second halves.
constexpr int kBendDepth = 24;
constexpr int kBendRounds = 64;

struct Canvas {
  KLPicture* pic;
  float aspect;
  float phase;
  float amplitude2;
  float w;
};

// Finds the point at arc length s. It walks the segments, with acc the length before segment i and
// c the length including it, then narrows the curve parameter inside that segment by interpolating
// between two bounds. A length at or beyond the end gives the exact last point, and s = 0 the
// exact first.
void pointAtLength(const CurveSegment* segs, int n, double s, double& x, double& y)
{
  if (s == 0) {
    x = segs[0].x0, y = segs[0].y0;
    return;
  }
  double acc = 0, c = 0;
  int i = 0;
  for (; i < n; ++i) {
    c = acc + BezierArcLength(segs[i], 0, 1);
    if (s < c) break;
    acc = c;
  }
  if (i == n) {
    x = segs[n - 1].x3, y = segs[n - 1].y3;
    return;
  }
  double ulo = 0, lenlo = acc, uhi = 1, lenhi = c, u = 0;
  for (int round = 0; round < kSearchRounds; ++round) {
    // Stops on a segment without length, and on NaN, before the division below.
    if (!(lenhi > lenlo)) break;
    // With bounds at lengths 100 and 200 and s = 150 the first try is u = 0.5. If that measures
    // 130, the next is 0.5 + 0.5 * 20 / 70, about 0.643.
    u = ulo + (uhi - ulo) * (s - lenlo) / (lenhi - lenlo);
    const double g = lenlo + BezierArcLength(segs[i], ulo, u);
    if (std::fabs(g - s) < 0.5 || std::fabs(g - lenlo) < 0.25) break;
    if (g < s) ulo = u, lenlo = g;
    else uhi = u, lenhi = g;
  }
  BezierPoint(segs[i], u, x, y);
}

// The sideways factor for a step D of length d: two draws, mixed by the phase.
bool displacement(double d, float amp, float phase, double& a)
{
  // A step too short to have a direction draws no random numbers and leaves a unset, so callers
  // may use a after true and not otherwise.
  if (!(d > 0.001)) return false;
  const int r1 = KLRand(), r2 = KLRand();
  // The caller multiplies a by a perpendicular vector of length d, which cancels the division, so
  // the push is at most about amp / 2 pixels. With amp 40 and d 80, the highest draw gives 0.25, a
  // push of 20. Both draws are taken whatever the phase, so the sequence stays the same while the
  // shape glides from the first to the second.
  const double a1 = (r1 * kRandStep - 0.5) * amp / d, a2 = (r2 * kRandStep - 0.5) * amp / d;
  a = a1 + phase * (a2 - a1);
  return true;
}

// A frame coordinate held where an int can take it; outside any picture
// anyway once it is that far.
int clampInt(double v) { return int(std::clamp(v, -1.0e8, 1.0e8)); }

// Writes coverage into the alpha by each pixel's distance to the line and leaves the colours
// alone. The larger value wins, so the overlapping ends of neighbouring pieces do not add up to a
// brighter joint.
void drawStraight(Canvas& c, float x0, float y0, float x1, float y1)
{
  KLPicture* pic = c.pic;
  const float w = c.w;
  const int ax = clampInt(x0), bx = clampInt(x1), ay = clampInt(y0), by = clampInt(y1);
  const int xmin = std::min(ax, bx), xmax = std::max(ax, bx), ymin = std::min(ay, by), ymax = std::max(ay, by);
  const int kv = clampInt(w / c.aspect + 0.99f);
  const int cx0 = std::max(clampInt(xmin - w), int(pic->X)), cx1 = std::min(clampInt(xmax + w), pic->X + pic->Width);
  const int cy0 = std::max(ymin - kv, int(pic->Y)), cy1 = std::min(ymax + kv, pic->Y + pic->Height);
  const float dx = x1 - x0, dy = y1 - y0, l2 = dx * dx + dy * dy;
  if (!(l2 > 0)) return;
  const float w2 = w * w;
  for (int Y = cy0; Y < cy1; ++Y) {
    uint8_t* row = pic->Pixels32 + size_t(Y - pic->Y) * size_t(pic->Width) * 4;
    for (int X = cx0; X < cx1; ++X) {
      // The pixel projected onto the line, 0 at the start and 1 at the end. Holding it to the end
      // points gives the line round caps.
      const float t = ((X - x0) * dx + (Y - y0) * dy) / l2;
      float qx = x0, qy = y0;
      if (t >= 1) qx = x1, qy = y1;
      else if (t > 0) qx = x0 + t * dx, qy = y0 + t * dy;
      const float ex = (qx - X) * c.aspect, ey = qy - Y, d2 = ex * ex + ey * ey;
      int cov = 0;
      // Full coverage up to a squared distance of 0.5, then a fall to 0 at w. With w = 3 and d2 =
      // 4 that is (9 - 4) * 255 / 8.5 = 150. The second case needs 0.5 < d2 < w2, so its divisor
      // is positive.
      if (d2 <= 0.5f) cov = 255;
      else if (d2 < w2) cov = int((w2 - d2) * 255 / (w2 - 0.5f));
      uint8_t& a = row[size_t(X - pic->X) * 4 + 3];
      if (cov > a) a = uint8_t(cov);
    }
  }
}

// Bends the piece at a displaced midpoint, recurses into the first half and carries on with the
// second half in the loop, so straight bits are drawn in order from start to end. The number of
// random draws depends on the lengths met, which is why drawPath reseeds after the call.
void drawPiece(Canvas& c, float x0, float y0, float x1, float y1, int depth)
{
  if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return;
  for (int round = 0; depth < kBendDepth && round < kBendRounds; ++round) {
    const float ddx = x1 - x0, ddy = y1 - y0;
    if (!(std::sqrt(ddx * ddx + ddy * ddy) > float(kMinPiece))) break;
    float mx = (x0 + x1) * 0.5f, my = (y0 + y1) * 0.5f;
    const float v = (KLRand() * kRandStep - 0.5f) * c.amplitude2;
    // The line for my needs the midpoint as it was before mx moved. For a chord of 40 along x and
    // v = 0.25, my moves by 0.25 * -20 = -5 and mx stays.
    const float mx0 = mx;
    mx = mx + v * (my - y0);
    my = my + v * (x0 - mx0);
    const float j = KLRand() * kRandStep * (c.phase + 1) * 7;
    // The fraction of j less 0.5 shifts the midpoint by up to half a pixel along the diagonal. As
    // j grows with the phase, the line also flickers between two changes of shape.
    const float jitter = (j - std::trunc(j)) - 0.5f;
    mx += jitter;
    my += jitter;
    drawPiece(c, x0, y0, mx, my, depth + 1);
    x0 = mx, y0 = my;
  }
  drawStraight(c, x0, y0, x1, y1);
}

int drawPath(KLInstance* inst, KLPicture* pic, int n, const CurveSegment* segs, float amp, float w,
             const uint8_t* colour, double opacity, float phase, float amplitude2, bool moveEnds)
{
  const KLHostServices* s = inst->Services;
  const size_t pixels = size_t(pic->Width) * size_t(pic->Height);
  for (size_t i = 0; i < pixels; ++i) pic->Pixels32[i * 4 + 3] = 0;
  Canvas c{pic, float(inst->PixelAspect), phase, amplitude2, w};
  if (!(c.aspect > 0)) c.aspect = 1;

  const double total = BezierTotalLength(segs, n);
  // The length divided by amp + 1, rounded: 1000 with amp 49 gives 20 pieces. The added 1 keeps
  // the divisor above 0 at zero amplitude, and a length of 0 or NaN ends up as one piece.
  const double pieces = std::trunc(total / (amp + 1.0) + 0.5);
  const int m = pieces >= 1 ? int(std::min(pieces, double(kMaxPieces))) : 1;
  double px = segs[0].x0, py = segs[0].y0, a;
  if (moveEnds) {
    double nx, ny;
    pointAtLength(segs, n, total / m, nx, ny);
    const double dx = nx - px, dy = ny - py;
    if (displacement(std::sqrt(dx * dx + dy * dy), amp, phase, a)) px += a * -dy, py += a * dx;
  }
  const double sx = px, sy = py;
  for (int i = 1; i <= m; ++i) {
    const double prevx = px, prevy = py;
    pointAtLength(segs, n, i * total / m, px, py);
    // A closed outline ends where it began, so its last point takes the displaced start; a
    // displacement of its own would leave a gap there.
    if (i == m && std::fabs(px - segs[0].x0) < 0.01 && std::fabs(py - segs[0].y0) < 0.01) {
      px = sx, py = sy;
    } else if (i < m || moveEnds) {
      const double dx = px - prevx, dy = py - prevy;
      if (displacement(std::sqrt(dx * dx + dy * dy), amp, phase, a)) px += a * dy, py += a * -dx;
    }
    // Drawn before the piece and set again after it, so the next contour point does not depend on
    // how many draws the bending took. Without this a slightly longer piece would change the rest
    // of the outline.
    const int seed = KLRand();
    drawPiece(c, float(prevx), float(prevy), float(px), float(py), 0);
    KLSrand(unsigned(seed));
    if (s->KLRenderAborted(inst)) return 0;
  }

  const float weight = float(opacity);
  for (int row = 0; row < pic->Height; ++row) {
    uint8_t* p = pic->Pixels32 + size_t(row) * size_t(pic->Width) * 4;
    for (int x = 0; x < pic->Width; ++x, p += 4) {
      // Coverage times opacity as a weight of 0 to 4096. kByteStep lies a little above 1 / 255 so
      // that 255 at opacity 1 reaches 4096 after truncation. The alpha itself keeps the coverage,
      // not scaled by opacity.
      const int k = klfx::TruncClamp(float(p[3]) * 4096.0f * weight * kByteStep, 0, 4096);
      for (int ch = 0; ch < 3; ++ch) p[ch] = uint8_t((p[ch] * (4096 - k) + colour[ch] * k) >> 12);
    }
    if (s->KLRenderAborted(inst)) return 0;
  }
  return 1;
}

} // namespace

int Lightning_Declare(KLInstance* inst)
{
  if (!HostIs(inst, "Kelmora")) return 0;
  Lightning_Labels();
  const LightningLabels& l = lightningLabels;
  LightningIds& id = lightningIds;
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"Lightning KL2 native\";");
  ScriptPrintf(inst, "eff.Name = \"Geometry Shading/Lightning\";");
  ScriptPrintf(inst, "eff.Version = 1;");
  ScriptPrintf(inst, "eff.Description = (char *)" KL_PTR ";", KL_ADDR(l.description));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&Lightning_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&Lightning_RenderVideo));
  // One format for the ten fields; the last %s takes the tail, which brings its own leading comma
  // or is empty.
  const char* const field = "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"%s\", \"%s\", \"%s\"%s );";
  const char* const limited = ", KLdfMinLimit|KLdfMaxLimit|KLdfHideCurve";
  const struct {
    int* id;
    const char* type;
    const char* name;
    const char* label;
    const char* tail;
  } fields[] = {
    {&id.input, "Input", "Input", kTextBackground, ""},
    {&id.geo, "Geometry", "Geo", l.geometry, ""},
    {&id.color, "RGBColor", "Color", l.color, ", KLdfHideCurve"},
    {&id.opacity, "Alpha", "Opacity", l.opacity, ", KLdfHideCurve"},
    {&id.frequency, "FloatA", "Frequency", l.frequency, limited},
    {&id.amplitude, "FloatA", "Amplitude", l.amplitude, limited},
    {&id.thickness, "FloatA", "Thickness", l.thickness, limited},
    {&id.amplitude2, "FloatA", "Amplitude2", l.amplitude2, limited},
    {&id.firstRandom, "long", "FirstRandom", l.firstRandom, ", 1.0, 32767.0"},
    {&id.moveEnds, "Bool", "MoveEnds", l.moveEnds, ""},
  };
  for (const auto& f : fields) ScriptPrintf(inst, field, KL_ADDR(f.id), f.type, f.name, f.label, f.tail);
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

int Lightning_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const LightningIds& id = lightningIds;
  s->KLParamSetFloat(inst, id.frequency, 0, 0.0, 0.4);
  s->KLParamSetFloat(inst, id.amplitude, 0, 0.1, 0.1);
  s->KLParamSetFloat(inst, id.thickness, 0, 0.5, 0.1);
  const uint8_t white[4] = {255, 255, 255, 255};
  s->KLParamSetColor(inst, id.color, 0, white, 0.25);
  s->KLParamSetFloat(inst, id.opacity, 0, 0.25, 1.0);
  s->KLParamSetLong(inst, id.firstRandom, 0, 1);
  s->KLParamSetLong(inst, id.moveEnds, 0, 1);
  s->KLParamSetFloat(inst, id.amplitude2, 0, 0.8, 0.5);
  return 1;
}

KLPicture* Lightning_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const LightningIds& id = lightningIds;
  if (inst->Depth != 32) {
    s->KLSetLocalError(inst, "Unsupported pixel depth");
    return nullptr;
  }
  void* geo = s->KLParamGetGeo(inst, id.geo, 0);
  if (!geo) {
    s->KLSetLocalError(inst, "No geometry assigned");
    return nullptr;
  }
  const double T = inst->Time, t = inst->ClipTime;
  KLPicture* out;
  if (void* input = s->KLParamGetInput(inst, id.input, 0)) {
    KLPicture* in = s->KLRenderPic(inst, input, T);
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
  uint8_t colour[4] = {0, 0, 0, 0};
  s->KLParamGetColor(inst, id.color, 0, colour, t);
  const double opacity = s->KLParamGetFloat(inst, id.opacity, 0, t);
  // The host holds these to their declared limits, all but a NaN, which
  // takes the minimum here.
  const double amplitude = klfx::ReadFloat(inst, id.amplitude, t, 0, HUGE_VAL);
  const float amplitude2 = float(klfx::ReadFloat(inst, id.amplitude2, t, 0, HUGE_VAL));
  const double frequency = klfx::ReadFloat(inst, id.frequency, t, 0, HUGE_VAL);
  const double thickness = klfx::ReadFloat(inst, id.thickness, t, 0, HUGE_VAL);

  // Two passes over the geometry with one callback: the first, with no array, finds the capacity,
  // and the second fills the array allocated from it.
  CurveList list{nullptr, 0, 0};
  if (s->GeoGetCurves(inst, geo, T, 0, &list, Lightning_CurveCallback) != 1) {
    s->KLSetLocalError(inst, "GeoGetCurves returns error");
    s->KLPicFree(out);
    return nullptr;
  }
  // At least one element, since calloc of 0 may return null and would then be taken for a lack of
  // memory.
  list.segments = static_cast<CurveSegment*>(std::calloc(size_t(std::max(list.capacity, 1)), sizeof(CurveSegment)));
  if (!list.segments) {
    s->KLSetLocalError(inst, kTextMemory);
    s->KLPicFree(out);
    return nullptr;
  }
  if (s->GeoGetCurves(inst, geo, T, 0, &list, Lightning_CurveCallback) != 1) {
    std::free(list.segments);
    s->KLSetLocalError(inst, "GeoGetCurves returns error");
    s->KLPicFree(out);
    return nullptr;
  }
  if (list.count == 0) {
    // Nothing to follow: the picture with every alpha 0.
    std::free(list.segments);
    const size_t pixels = size_t(out->Width) * size_t(out->Height);
    for (size_t i = 0; i < pixels; ++i) out->Pixels32[i * 4 + 3] = 0;
    return out;
  }

  // Amplitude and thickness scale with a quarter of the frame diagonal. At 1920 x 1080 R is about
  // 551, so an amplitude of 0.1 gives 55 pixels and a thickness of 0.1 gives w = 3.75. The + 1
  // keeps the thinnest line visible.
  const int64_t sum = int64_t(inst->Width) * inst->Width + int64_t(inst->Height) * inst->Height;
  const double R = std::sqrt(double(sum)) * 0.25;
  const float amp = float(R * amplitude);
  const float w = float(R * thickness * 0.05 + 1);
  const int32_t firstRandom = s->KLParamGetLong(inst, id.firstRandom, 0);
  const bool moveEnds = s->KLParamGetLong(inst, id.moveEnds, 0) != 0;
  const double K = (T - inst->ClipStart) * frequency * 50;
  // L is the number of the current shape and K - L the way to the next: 1.03 seconds at frequency
  // 0.4 give K = 20.6, L = 20 and phase 0.6. The 0.0001 lets a K of 19.99999 count as 20, at the
  // price of a phase slightly below 0.
  const double L = std::trunc(std::clamp(K + 0.0001, -1.0e9, 1.0e9));
  // Has to run before drawPath, which takes its random numbers from this sequence. Start value 1
  // and L = 20 give seed 61, and the next shape 64.
  KLSrand(unsigned(int64_t(firstRandom) + 3 * int64_t(L)));
  const float phase = float(K - L);
  const int result = drawPath(inst, out, list.count, list.segments, amp, w, colour, opacity, phase, amplitude2, moveEnds);
  std::free(list.segments);
  if (result == 1) return out;
  s->KLPicFree(out);
  return nullptr;
}
