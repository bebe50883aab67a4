/*
 * Gives the transitions their shared start and arithmetic. A declaration is turned into the common
 * writer's record, with its contexts and scaling flag filled in. At render time BeginRender comes
 * first, since it settles the order of the pictures and bounds the progress that the parameter
 * readers and the geometry then use. The flap and polygon helpers work in integers and keep no
 * state; the random generator alone lasts between calls, separately for each thread.
 */
#include "trcommon.h"

#include "klparams.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kvt {

namespace {

// Transitions whose patterns are laid out in whole pixels (bands, blocks,
// dissolve grids, borders) or whose edges a smaller frame would not place as
// the full one does: a scaled preview renders them at full size.
bool CannotScale(const char* sign)
{
  // These texts must match the signs the transitions declare; a sign changed in only one place
  // loses its entry.
  static const char* const kSigns[] = {
      "Band Push (TR plug-in SDK effect)",     "Band Slide (TR plug-in SDK effect)",
      "Band Wipe (TR plug-in SDK effect)",     "Builder (TR plug-in SDK effect)",
      "Chaotic Dissolve (TR plug-in SDK effect)", "Chess Wipe (TR plug-in SDK effect)",
      "Dither Dissolve (TR plug-in SDK effect)",  "Doors (TR plug-in SDK effect)",
      "Vertical Doors (TR plug-in SDK effect)",   "Iris Star (TR plug-in SDK effect)",
      "Mosaic (TR plug-in SDK effect)",           "Pin Wheel (TR plug-in SDK effect)",
      "Random Dissolve (TR plug-in SDK effect)",  "Rotation (TR plug-in SDK effect)",
      "Shredder (TR plug-in SDK effect)",         "It looks like smouldering paper",
      "Spin Away (TR plug-in SDK effect)",        "Spiral (TR plug-in SDK effect)",
      "Venetian Blinds (TR plug-in SDK effect)",  "Sphere (KL plug-in SDK effect)",
      "Roll (KL plug-in SDK effect)",
  };
  return klfx::SignListed(sign, kSigns);
}

} // namespace

int DeclareTransition(KLInstance* inst, const TransitionDecl& decl)
{
  const char* slash = std::strrchr(decl.name, '/');
  // Without an explicit context, "Transitions/Special/Spiral" gives "Spiral", and a name without a
  // slash is used whole. The string is a local copy that has to live until DeclareEffect returns,
  // because the record holds pointers into it.
  const std::string context = decl.context ? decl.context : slash ? slash + 1 : decl.name;
  klfx::EffectDecl effect{.name = decl.name,
                          .sign = decl.sign,
                          .description = decl.description,
                          .context = context.c_str(),
                          .descriptionContext = decl.descriptionContext ? decl.descriptionContext : context.c_str(),
                          .init = decl.init,
                          .renderRT = decl.render,
                          // Only the address goes into the declaration line.
                          .deleteUserData = reinterpret_cast<klfx::KLDeleteCallback>(
                              reinterpret_cast<void (*)()>(decl.deleteUserData)),
                          .fields = decl.fields,
                          .noScale = CannotScale(decl.sign)};
  return klfx::DeclareEffect(inst, effect);
}

int32_t Isqrt(int32_t v)
{
  if (v < 1) return 0;
  int shift = 0;
  for (int32_t q = v >> 2; q > 0; q >>= 2) ++shift;
  int32_t g = v < 4 ? 1 : v >> shift;
  for (int k = 0; k < 10; ++k) {
    // The square needs 64 bits: for the largest v the first guess is 65535, whose square exceeds
    // 32 bits.
    int64_t t = int64_t(v) - int64_t(g) * g;
    t = t < 0 ? t - g : t + g;
    const int64_t delta = (t >> 1) / g;
    // Some values never settle: 6 swings between 3 and 2, and the tenth step lands on 3. Another
    // step limit would change such results.
    if (delta == 0) break;
    g = int32_t(g + delta);
  }
  return g;
}

Turn TurnFlap(int full, int shown, int aspectNum, int aspectDen, int penWidth)
{
  Turn t;
  shown = std::max(shown, 1);
  // Frames too large for a 32-bit square are held at the largest root.
  const int64_t s = int64_t(full) * full - int64_t(shown) * shown;
  // The depth is a quarter of the third side of a right triangle: full 100 and shown 60 give a
  // root of 80 and a depth of 20.
  t.depth = Isqrt(int32_t(std::min<int64_t>(s, INT32_MAX))) >> 2;
  if (aspectNum < aspectDen) t.depth = int((int64_t(t.depth) * ((aspectNum * 4096) / aspectDen)) >> 12);
  t.slope = int((int64_t(t.depth) * 4096) / shown);
  t.zoom = int((int64_t(full) * 4096) / shown);
  // Rounds half the zoom so that the window opens at 1.25 flat pixels per projected one (5120) and
  // widens to 2 at 3.25. Full 100 over shown 60 gives zoom 6826 and window 1.
  t.window = int((int64_t(t.zoom) + 3072) >> 13);
  // Adds three quarters of the slope per pen pixel: slope 1365 with a width of 5 gives 5 + 1 = 6.
  t.pen = penWidth > 0 ? penWidth + int((int64_t(t.slope) * penWidth * 3) >> 14) : 0;
  return t;
}

void SetLong(KLInstance* inst, int32_t id, int32_t value) { inst->Services->KLParamSetLong(inst, id, 0, value); }

void SetColor(KLInstance* inst, int32_t id, uint8_t blue, uint8_t green, uint8_t red)
{
  const uint8_t colour[4] = {blue, green, red, 255};
  inst->Services->KLParamSetColor(inst, id, 0, colour, 1.0);
}

bool BeginRender(KLInstance* inst, int32_t transTypeId, Frame* frame)
{
  if (inst->Depth != 32) {
    inst->Services->KLSetLocalError(inst, "Unsupported pixel size");
    return false;
  }
  // The exchange is made in the instance itself, so a second call in the same render would undo
  // it. Any nonzero value exchanges.
  if (inst->Services->KLParamGetLong(inst, transTypeId, 0) != 0) std::swap(inst->InputA, inst->InputB);

  frame->a = static_cast<const uint32_t*>(inst->InputA);
  frame->b = static_cast<const uint32_t*>(inst->InputB);
  frame->out = static_cast<uint32_t*>(inst->Output);
  frame->w = std::max(inst->Width, 0);
  frame->h = std::max(inst->Height, 0);
  // Every geometry indexes its sources by the progress; a time a hair outside
  // the clip must not reach past the pictures.
  const double p = inst->ClipTime;
  // Written so that a NaN fails the comparison and becomes 0.
  frame->p = p > 0 ? std::min(p, 1.0) : 0.0;
  return true;
}

int32_t ReadLong(KLInstance* inst, int32_t id, LongRange range) { return klfx::ReadLong(inst, id, range.min, range.max); }

int32_t ReadSelector(KLInstance* inst, int32_t id) { return inst->Services->KLParamGetLong(inst, id, 0); }

double ReadFloat(KLInstance* inst, int32_t id, double p, double min, double max)
{
  return klfx::ReadFloat(inst, id, p, min, max); // a NaN takes the minimum
}

KLRandState& RandState()
{
  // The state carries on from one render to the next on its thread, so repeatable numbers need a
  // seed first.
  thread_local KLRandState state;
  return state;
}

uint32_t ReadPenColor(KLInstance* inst, int32_t id, double p)
{
  uint8_t colour[4] = {0, 0, 0, 0};
  inst->Services->KLParamGetColor(inst, id, 0, colour, p);
  // Overwrites whatever alpha was read, so the pen is opaque. The bytes stay in the blue, green,
  // red, alpha order that SetColor writes.
  colour[3] = 255;
  uint32_t pixel;
  std::memcpy(&pixel, colour, sizeof pixel);
  return pixel;
}

int PolygonCrossings(const Point* pts, int n, int v, int* cs)
{
  int count = 0;
  for (int i = 0, j = n - 1; i < n; j = i++) {
    const Point a = pts[i], b = pts[j];
    // The half-open spans count a vertex shared by a rising pair of edges once, and they exclude
    // equal y values, which keeps the division below from dividing by zero.
    if ((a.y <= v && v < b.y) || (b.y <= v && v < a.y))
      cs[count++] = a.x + int(int64_t(b.x - a.x) * (v - a.y) / (b.y - a.y));
  }
  return count;
}

bool InsidePolygon(const Point* pts, int n, int u, int v)
{
  bool inside = false;
  for (int i = 0, j = n - 1; i < n; j = i++) {
    const Point a = pts[i], b = pts[j];
    // Must stay the same formula as in PolygonCrossings, or pixel and row tests would disagree. An
    // edge from (0, 0) to (10, 4) crosses row 1 at column 2, so u = 1 toggles and u = 2 does not.
    if (((a.y <= v && v < b.y) || (b.y <= v && v < a.y)) &&
        u < a.x + int(int64_t(b.x - a.x) * (v - a.y) / (b.y - a.y)))
      inside = !inside;
  }
  return inside;
}

} // namespace kvt
