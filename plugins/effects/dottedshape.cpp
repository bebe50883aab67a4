// Dotted Shape: copies of a small picture (or white spots) placed along the
// outline of a geometry, per segment, as a count over the whole outline, or
// one every given distance; each turned along the curve or by a fixed angle,
// scaled by an animated size and laid over the background. Items whose
// pattern is rendered at the same time offset share one rendering.
#include "effects.h"
#include "klparams.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// Field numbers shared by every instance. They stay 0 until the script sent by DottedShape_Declare
// runs, because the host writes each one through the address embedded in its field line.
struct DottedShapeIds {
  int input, pattern, geo, opacity, size, offset, placing, orientation, timeDelta, loops, steps, dnum, from, to,
    distance, angle;
} dottedShapeIds;

// The order of the selector texts is fixed: a text's index is the value stored for the field, and
// placeItems tests those numbers.
struct DottedShapeLabels {
  const char* distance;
  const char* placing[3];
  const char* orientation[3];
} dottedShapeLabels;

void DottedShape_Labels()
{
  dottedShapeLabels = {"Distance", {"By segments", "By number", "By distance"}, {"By tangent", "Static", "Random"}};
}

// Matches the upper limit declared for Steps, and is applied again on reading because a stored
// value may lie outside it.
constexpr int kMaxSteps = 1000;

// One copy of the pattern. position is its fraction of the way along the outline, where the Size
// curve is read; timeOffset is added to the render time of the pattern; angle goes straight to cos
// and sin, so it is in radians.
struct DottedShapeItem {
  float x, y, timeOffset, position, angle;
};

// Working data of one render. items and curves.segments are heap blocks that
// DottedShape_RenderVideo releases with free; next is the index of the first item not yet drawn;
// width is the background's width, the unit of the Distance setting.
struct DottedShapeState {
  KLPicture* output;
  double time;
  CurveList curves;
  int itemCount;
  int next;
  DottedShapeItem* items;
  int width;
};

int32_t longIn(KLInstance* inst, int field, int32_t lo, int32_t hi) { return klfx::ReadLong(inst, field, lo, hi); }

// The direction of the start of segment i: its start handle, else the
// previous segment's end handle reversed, else the chord to its first step.
float startAngle(const CurveSegment* segs, int i, double firstX, double firstY)
{
  const CurveSegment& seg = segs[i];
  // Lengths are compared squared, so a handle shorter than 0.001 counts as missing and the next
  // source is tried; with none left the angle is 0.
  double dx = seg.hx0, dy = seg.hy0;
  if (dx * dx + dy * dy < 0.000001 && i > 0) dx = -segs[i - 1].hx1, dy = -segs[i - 1].hy1;
  if (dx * dx + dy * dy < 0.000001) dx = firstX - seg.x0, dy = firstY - seg.y0;
  if (dx * dx + dy * dy < 0.000001) return 0;
  return DirectionAngle(dx, dy);
}

// Builds the items in outline order and sets itemCount; the caller owns the array. Points, angles
// and positions come first, since the time offsets are derived from the positions. Null means no
// segments, an unusable distance, an unknown placing or a failed allocation.
DottedShapeItem* placeItems(KLInstance* inst, DottedShapeState* st)
{
  const KLHostServices* s = inst->Services;
  const DottedShapeIds& id = dottedShapeIds;
  const double t = st->time;
  const int placing = s->KLParamGetLong(inst, id.placing, 0);
  const int timeDelta = s->KLParamGetLong(inst, id.timeDelta, 0);
  const int steps = longIn(inst, id.steps, 1, kMaxSteps);
  const int loops = longIn(inst, id.loops, 1, 1000);
  const int dnum = longIn(inst, id.dnum, 1, 10000);
  const int orientation = s->KLParamGetLong(inst, id.orientation, 0);
  const double fixedAngle = s->KLParamGetFloat(inst, id.angle, 0, t);
  const CurveSegment* segs = st->curves.segments;
  const int nseg = st->curves.count;
  if (nseg <= 0) return nullptr;
  const double total = BezierTotalLength(segs, nseg);

  int64_t count = 0;
  double step = 0;
  if (placing == 0) {
    // Each segment gives its start point plus Steps inner points: Steps 3 on two segments makes 8
    // items. A segment's end is left to the start of the next one.
    count = int64_t(steps + 1) * nseg;
  } else if (placing == 1) {
    count = dnum;
    step = total / dnum;
  } else if (placing == 2) {
    const double distance = s->KLParamGetFloat(inst, id.distance, 0, t);
    // Distance is a fraction of the picture width: 0.1 at a width of 720 is a step of 72. The test
    // below is written negated so that a NaN is refused along with zero and negative steps.
    step = distance * st->width;
    if (!(step > 0)) return nullptr;
    // The 0.01 absorbs rounding, so a quotient of 2.9999 still counts as 3 whole steps.
    const double n = std::trunc(total / step + 0.01);
    // More items than a frame can show would only exhaust memory.
    if (!(n >= 0 && n < 1.0e6)) return nullptr;
    // A remainder earns one more item: length 250 with step 100 gives n = 2 and items at 0, 100
    // and 200. Length 300 gives n = 3 and the same three places, with none at the very end.
    count = int64_t(n) + (n * step < total ? 1 : 0);
  } else {
    return nullptr;
  }
  if (count <= 0) count = 0;
  const double p = loops * t;
  // The fraction of the current loop: 3 loops at time 0.5 give p = 1.5 and f = 0.5. The small
  // addend makes a product just under a whole number count as the start of a loop, not the end of
  // the previous one. Offset is read at f, so its curve replays in each loop.
  const double f = p < 0 ? 0 : p - std::trunc(p + 0.000001);
  const double offset = s->KLParamGetFloat(inst, id.offset, 0, f);
  // One spare element keeps the size above zero: an outline of no length can give count 0, and
  // calloc could then return null, which would read as a failure.
  auto* items = static_cast<DottedShapeItem*>(std::calloc(size_t(count) + 1, sizeof(DottedShapeItem)));
  if (!items) return nullptr;

  const auto orient = [&](float curveAngle) -> float {
    if (orientation == 0) return float(curveAngle + fixedAngle);
    if (orientation == 1) return float(fixedAngle);
    return curveAngle;
  };
  if (placing == 0) {
    int k = 0;
    for (int i = 0; i < nseg; ++i) {
      const CurveSegment& seg = segs[i];
      const int base = (steps + 1) * i;
      double fx, fy;
      // The start point takes its direction from startAngle, because the derivative of a Bezier
      // curve vanishes where its handle has no length. The first inner point serves as the last
      // resort for that direction.
      BezierPoint(seg, 1.0 / (steps + 1), fx, fy);
      items[k++] = {seg.x0, seg.y0, 0, float(double(base) / count), orient(startAngle(segs, i, fx, fy))};
      for (int j = 1; j <= steps; ++j) {
        // Inner points are evenly spaced in the curve parameter, not in length: Steps 3 gives
        // 0.25, 0.5 and 0.75.
        const double u = double(j) / (steps + 1);
        double x, y, dx, dy;
        BezierPoint(seg, u, x, y);
        BezierDerivative(seg, u, dx, dy);
        items[k++] = {float(x), float(y), 0, float(double(base + j) / count), orient(DirectionAngle(dx, dy))};
      }
    }
  } else {
    // Offset counts in steps, so running it from 0 to 1 moves each item to where its successor
    // began. The whole row shifts by less than the outline when there are several items.
    double pos = offset * step;
    for (int64_t k = 0; k < count; ++k) {
      CurvePoint pt;
      BezierPointAtLength(segs, nseg, pos, &pt);
      // An outline of no length would divide by zero. A shifted item past the end wraps round for
      // the Size curve and time offset: 105 on a length of 100 becomes 0.05.
      double position = total > 0 ? pos / total : 0;
      if (position < 0) position += 1;
      else if (position > 1) position -= 1;
      items[k] = {pt.x, pt.y, 0, float(position), orient(pt.angle)};
      pos += step;
    }
  }
  // Other values leave the offsets at 0 from the item construction, so the whole outline forms one
  // run with one pattern rendering.
  if (timeDelta == 0) {
    const double from = s->KLParamGetFloat(inst, id.from, 0, t), to = s->KLParamGetFloat(inst, id.to, 0, t);
    for (int64_t k = 0; k < count; ++k) {
      // Loops repeats the From to To range along the outline: with 2 loops, position 0.75 gives q
      // = 1.5 and fr = 0.5, halfway between the two. The rounding allowance can leave fr slightly
      // negative, hence the floor at 0.
      const double q = double(loops) * items[k].position;
      double fr = q - std::trunc(q + 0.0001);
      if (fr < 0) fr = 0;
      // Items are drawn in runs of equal time offsets: a NaN offset would
      // never equal itself and its run never end.
      items[k].timeOffset = float(klfx::Finite(float(from + (to - from) * fr)));
    }
  }
  st->itemCount = int(count);
  return items;
}

// Selection sort by time offset, so that equal offsets become neighbours for the drawing loop. Its
// swaps can reorder items of equal offset, and so which one lies on top; if all offsets are equal
// nothing moves and outline order is kept.
void sortItems(DottedShapeState* st)
{
  DottedShapeItem* items = st->items;
  for (int i = 0; i < st->itemCount; ++i) {
    int best = i;
    for (int j = i + 1; j < st->itemCount; ++j)
      if (items[j].timeOffset < items[best].timeOffset) best = j;
    std::swap(items[i], items[best]);
  }
}

// Fills the default pattern: white, with alpha falling smoothly from the centre to 0 at the
// radius. Halfway out, t = 0.5 gives a weight of 0.5 and an alpha of 127.
void makeSpot(KLPicture* pic)
{
  const double cx = pic->Width * 0.5, cy = pic->Height * 0.5, r = std::min(cx, cy);
  for (int i = 0; i < pic->Height; ++i)
    for (int j = 0; j < pic->Width; ++j) {
      // Without the limit of 1, t would turn negative in the corners and its square would make
      // them visible again.
      const double d = std::min(std::sqrt((cx - j) * (cx - j) + (cy - i) * (cy - i)) / r, 1.0);
      const double t = 1 - d;
      uint8_t* p = pic->Pixels32 + (size_t(i) * size_t(pic->Width) + size_t(j)) * 4;
      p[0] = p[1] = p[2] = 255;
      p[3] = uint8_t(std::min(int(t * t * (3 - 2 * t) * 255), 255));
    }
}

// Converting a NaN or an out-of-range double to int is undefined, so a NaN becomes 0 and huge
// values stop at 1e8 either way.
int clampInt(double v) { return v == v ? int(std::clamp(v, -1.0e8, 1.0e8)) : 0; }

// Walks the output pixels under the turned pattern and looks each one up in the pattern, so
// enlarging leaves no holes. x and y are the centre in frame coordinates; out->X and out->Y are
// subtracted only to index the rows.
void drawPatternQuad(KLPicture* out, const KLPicture* pat, double x, double y, double angle, double size,
                     double opacity)
{
  const int W = pat->Width, H = pat->Height;
  if (W <= 0 || H <= 0 || !pat->Pixels32) return;
  // The corners below are whole widths and heights from the centre, so the half makes size 1 the
  // pattern's own size; 0.2 draws a pattern 100 wide as 20 wide.
  const double c = std::cos(angle), s = std::sin(angle), k = size * 0.5;
  const double local[4][2] = {{-double(W), -double(H)}, {-double(W), double(H)}, {double(W), double(H)},
                              {double(W), -double(H)}};
  float quad[8];
  double ymin = 1e300, ymax = -1e300;
  for (int i = 0; i < 4; ++i) {
    const double dx = local[i][0] * k, dy = local[i][1] * k;
    quad[i * 2] = float(x + dx * c - dy * s);
    quad[i * 2 + 1] = float(y + dx * s + dy * c);
    ymin = std::min(ymin, double(quad[i * 2 + 1])), ymax = std::max(ymax, double(quad[i * 2 + 1]));
  }
  const int top = out->Y, bottom = out->Y + out->Height, left = out->X, right = out->X + out->Width;
  // r1 is exclusive and rows are tested at their centres: ymax 10.6 gives 11 and keeps row 10,
  // centred at 10.5, while 10.2 drops it.
  const int r0 = std::max(clampInt(ymin + 0.0001), top), r1 = std::min(clampInt(ymax + 0.51), bottom);
  for (int i = r0; i < r1; ++i) {
    const float yc = float(i + 0.5);
    float xmin, xmax;
    if (!QuadRowSpan(quad, yc, &xmin, &xmax)) continue;
    uint8_t* row = out->Pixels32 + size_t(i - out->Y) * size_t(out->Width) * 4;
    for (int j = std::max(clampInt(xmin), left); j < xmax && j < right; ++j) {
      float u, v, dmin;
      QuadLocate(quad, float(j + 0.5), yc, &u, &v, &dmin);
      // Pixels with dmin below 1 are blended in proportion, which softens the edge.
      const double coverage = std::min(double(dmin), 1.0);
      const double sx = std::clamp(double(u) * (W - 1), 0.0, double(W - 1));
      const double sy = std::clamp(double(v) * (H - 1), 0.0, double(H - 1));
      // At the last column or row the neighbour is the pixel itself, so the bilinear sample never
      // reads past the pattern.
      const int ix = int(sx), iy = int(sy), ix1 = std::min(ix + 1, W - 1), iy1 = std::min(iy + 1, H - 1);
      const double fx = sx - ix, fy = sy - iy;
      const uint8_t* p00 = pat->Pixels32 + (size_t(iy) * W + ix) * 4;
      const uint8_t* p01 = pat->Pixels32 + (size_t(iy) * W + ix1) * 4;
      const uint8_t* p10 = pat->Pixels32 + (size_t(iy1) * W + ix) * 4;
      const uint8_t* p11 = pat->Pixels32 + (size_t(iy1) * W + ix1) * 4;
      int sample[4];
      for (int ch = 0; ch < 4; ++ch)
        sample[ch] = int((p00[ch] * (1 - fx) + p01[ch] * fx) * (1 - fy) + (p10[ch] * (1 - fx) + p11[ch] * fx) * fy);
      const int A = sample[3];
      // Blend weight in 4096ths: alpha 255, full coverage and opacity 0.5 give about 2048. A
      // sample of 200 over 100 then yields 150. The cap 0xFF000 below is 255 times 4096.
      const int kk = int((A * 4096.0) * coverage * opacity * (1.0 / 255));
      uint8_t* o = row + size_t(j - out->X) * 4;
      for (int ch = 0; ch < 3; ++ch) o[ch] = uint8_t(std::min(sample[ch] * kk + o[ch] * (4096 - kk), 0xFF000) >> 12);
      o[3] = uint8_t(std::max(int(o[3]), A));
    }
  }
}

} // namespace

// Returns 0 without sending anything when the host name does not match. EffectAdd comes last, once
// the object holds its fields.
int DottedShape_Declare(KLInstance* inst)
{
  if (!HostIs(inst, "Kelmora")) return 0;
  // Must precede the calls that send selector texts, which read this table.
  DottedShape_Labels();
  DottedShapeIds& id = dottedShapeIds;
  const DottedShapeLabels& l = dottedShapeLabels;
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"Dotted Shape KL2 native\";");
  ScriptPrintf(inst, "eff.Name = \"Geometry Shading/Dotted Shape\";");
  ScriptPrintf(inst, "eff.Version = 1;");
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&DottedShape_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&DottedShape_RenderVideo));
  const auto field = [inst](int* id, const char* rest) {
    ScriptPrintf(inst, "*(int *)" KL_PTR " = DataFieldAdd( &eff.df, %s );", KL_ADDR(id), rest);
  };
  // Takes the field number by value, so the script line that adds the field must have run before
  // this is called.
  const auto items = [inst](int id, const char* const* texts) {
    for (unsigned i = 0; i < 3; ++i)
      ScriptPrintf(inst, "DataFieldSelItemAddById( &eff.df, %d, \"%s\", 0x%X );", id, texts[i], i);
  };
  field(&id.input, "\"Input\", \"Input\"");
  field(&id.pattern, "\"Input\", \"Dot pattern\"");
  field(&id.geo, "\"Geometry\", \"Geo\"");
  field(&id.opacity, "\"Alpha\", \"Opacity\"");
  field(&id.size, "\"FloatA\", \"Size\", 0.0, 1.0, \"bottom\", 0xFF7F00");
  field(&id.offset, "\"FloatA\", \"Offset\", 0.0, 1.0, \"none\", 0x000000");
  field(&id.placing, "\"Selector\", \"Placing\"");
  items(id.placing, l.placing);
  field(&id.orientation, "\"Selector\", \"Orientation\"");
  items(id.orientation, l.orientation);
  field(&id.timeDelta, "\"Selector\", \"TimeDelta\"");
  field(&id.loops, "\"long\", \"Loops\", 1.0, 1000.0");
  field(&id.steps, "\"long\", \"Steps\", 1.0, 1000.0");
  field(&id.dnum, "\"long\", \"DNum\", 1.0, 10000.0");
  field(&id.from, "\"time\", \"From\"");
  field(&id.to, "\"time\", \"To\"");
  ScriptPrintf(inst,
               "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"FloatA\", \"Distance\", \"%s\", 0.001, 1.0, "
               "KLdfMinLimit|KLdfHideCurve );",
               KL_ADDR(&id.distance), l.distance);
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"angle\", \"Angle\", KLdfHideCurve );",
               KL_ADDR(&id.angle));
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

int DottedShape_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const DottedShapeIds& id = dottedShapeIds;
  s->KLParamSetFloat(inst, id.opacity, 0, 0.25, 1.0);
  s->KLParamSetFloat(inst, id.size, 0, 0.5, 0.2);
  s->KLParamSetFloat(inst, id.offset, 0, 0.75, 0.0);
  s->KLParamSetLong(inst, id.loops, 0, 1);
  // Three inner points, so four items per segment.
  s->KLParamSetLong(inst, id.steps, 0, 3);
  s->KLParamSetLong(inst, id.dnum, 0, 16);
  s->KLParamSetFloat(inst, id.distance, 0, 0.9, 0.1);
  return 1;
}

// Prepares the background, collects the curves, places and sorts the items, then draws them run by
// run. The returned picture passes to the caller; the item array, curve segments and default spot
// are released on success and failure alike.
KLPicture* DottedShape_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const DottedShapeIds& id = dottedShapeIds;
  if (inst->Depth != 32) {
    s->KLSetLocalError(inst, "Unsupported pixel depth");
    return nullptr;
  }
  // Checked before the background is rendered, so a missing geometry costs no rendering.
  void* geo = s->KLParamGetGeo(inst, id.geo, 0);
  if (!geo) {
    s->KLSetLocalError(inst, "No geometry assigned");
    return nullptr;
  }
  KLPicture* out;
  int width;
  if (void* input = s->KLParamGetInput(inst, id.input, 0)) {
    KLPicture* in = s->KLRenderPic(inst, input, inst->Time);
    if (!in) return nullptr;
    if (!in->Pixels32) {
      s->KLSetLocalError(inst, "Unsupported pixel depth");
      return nullptr;
    }
    // Items are drawn in place, so they go onto a copy and leave the rendered input unchanged.
    out = s->KLPicCopy(in);
    if (out) {
      const size_t pixels = size_t(out->Width) * size_t(out->Height);
      // Alpha starts at 0 while the colours stay, so that the result's alpha comes from the drawn
      // items alone.
      for (size_t i = 0; i < pixels; ++i) out->Pixels32[i * 4 + 3] = 0;
    }
    width = out ? out->Width : 0;
  } else {
    out = s->KLPicNew(inst->Width, inst->Height);
    width = inst->Width;
  }
  if (!out) {
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  // Settings are read at ClipTime, whereas the geometry and the pattern are taken at inst->Time.
  DottedShapeState st{out, inst->ClipTime, {nullptr, 0, 0}, 0, 0, nullptr, width};
  KLPicture* spot = nullptr;
  // Usable at any stage from here on, since free accepts the null pointers of steps not reached. A
  // null text sets no error of its own. A rendered pattern is not covered and must be released
  // before the call.
  const auto fail = [&](const char* text) -> KLPicture* {
    if (spot) s->KLPicFree(spot);
    std::free(st.items);
    std::free(st.curves.segments);
    s->KLPicFree(out);
    if (text) s->KLSetLocalError(inst, text);
    return nullptr;
  };
  if (!CollectCurves(inst, geo, inst->Time, false, &st.curves)) return fail(nullptr);
  st.items = placeItems(inst, &st);
  if (!st.items) return fail(kTextMemory);
  sortItems(&st);
  void* patternInput = s->KLParamGetInput(inst, id.pattern, 0);
  if (!patternInput) {
    // A tenth of the width, 72 at 720; the minimum of 3 keeps the radius above zero on tiny
    // pictures.
    const int size = std::max(width / 10, 3);
    spot = s->KLPicNew(size, size);
    if (!spot) return fail(kTextMemory);
    makeSpot(spot);
  }
  // An Alpha field: the host holds it to 0 .. 1, all but a NaN.
  const double opacity = klfx::ReadFloat(inst, id.opacity, st.time, 0, 1);
  // One pass per distinct time offset: the pattern is rendered once and drawn for the whole run.
  // The inner loop advances st.next, which ends the outer one.
  while (st.next < st.itemCount) {
    const float T = st.items[st.next].timeOffset;
    KLPicture* pattern = spot;
    if (patternInput) {
      pattern = s->KLRenderPic(inst, patternInput, inst->Time + T);
      if (!pattern) return fail(nullptr);
    }
    bool cancelled = false;
    for (; st.next < st.itemCount && st.items[st.next].timeOffset == T; ++st.next) {
      const DottedShapeItem& item = st.items[st.next];
      // Read at the item's place on the outline, not at the current time, so the Size curve
      // describes the sizes from start to end. The negated test also turns a NaN into 0.
      double size = s->KLParamGetFloat(inst, id.size, 0, item.position);
      if (!(size > 0)) size = 0;
      drawPatternQuad(out, pattern, item.x, item.y, item.angle, size, opacity);
      if (s->KLRenderAborted(inst)) {
        cancelled = true;
        break;
      }
    }
    // Comes before the cancel check so that an aborted run releases its pattern too. The spot is
    // kept for later runs, and the host's table may lack this function.
    if (patternInput && s->KLRenderPicFree) s->KLRenderPicFree(inst, pattern);
    if (cancelled) return fail(nullptr);
  }
  if (spot) s->KLPicFree(spot);
  std::free(st.items);
  std::free(st.curves.segments);
  return out;
}
