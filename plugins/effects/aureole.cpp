// Aureole: a coloured glow around the areas of a picture whose alpha is not
// 0, laid over the background. The shaping alpha comes from the Cover input
// or the background itself; "Linear" stamps a falloff cone from every alpha
// pixel, "Expander" spreads the alpha by a soft union; "Invert" grows the
// glow inwards from the transparent areas.
#include "effects.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

#include "icons/aureole.xpm"

// Field numbers in the order of the DataFieldAdd calls in Aureole_Declare; a field inserted in one
// place must be inserted at the same position in the other.
enum { kBackground, kCover, kColor, kOpacity, kCoverOpacity, kRadius, kType, kInvert };

struct AureoleLabels {
  const char* description;
  const char* types[2];
} aureoleLabels;

void Aureole_Labels() { aureoleLabels = {"Make aureole around areas where alpha!=0", {"Linear", "Expander"}}; }

// Takes a column and row of the picture itself, not of the frame, and does not check them. Bytes 0
// to 2 of the pixel are the colour, byte 3 the alpha.
uint8_t* at(const KLPicture* p, int x, int row)
{
  return p->Pixels32 + (size_t(row) * size_t(p->Width) + size_t(x)) * 4;
}

// The alpha of pic at the position (x, y) of the frame, or -1 outside it.
int alphaAt(const KLPicture* pic, int x, int y)
{
  const int c = x - pic->X, r = y - pic->Y;
  if (c < 0 || r < 0 || c >= pic->Width || r >= pic->Height) return -1;
  return at(pic, c, r)[3];
}

// A parameter share as a byte, 0..255.
uint8_t byteOf(double v) { return v > 0 ? uint8_t(std::min(v, 1.0) * 255.0) : 0; }

// A radius as a whole reach, held to the extent that can matter.
int reach(float r, int limit)
{
  // The negated test also sends NaN to 0. Adding 0.9 rounds up all but small fractions: 2.3
  // becomes 3, 2.05 stays 2. The limit is applied before the conversion, so a huge radius cannot
  // overflow the int.
  if (!(r > 0)) return 0;
  return int(std::min(r + 0.9f, float(limit)));
}

// Works in two passes over the output. The first uses its alpha bytes to collect the strongest
// cone value at each pixel; the second takes the background's colours and tints them by that
// alpha, so it must not start before all stamps are down.
KLPicture* Aureole_Linear(KLInstance* inst, const KLPicture* bg, const KLPicture* mask, float rx, float ry,
                          const uint8_t* colour, int coverOpacity, bool invert)
{
  const KLHostServices* s = inst->Services;
  if (!mask) mask = bg;
  const int w = bg->Width, h = bg->Height;
  KLPicture* out = s->KLPicNew(w, h);
  if (!out) {
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  out->X = bg->X;
  out->Y = bg->Y;
  // Stamps never reach farther than across the output.
  const int nx = reach(rx, w), ny = reach(ry, h);
  const size_t tw = size_t(nx) + 1;
  // Holds one quadrant of the cone, since the falloff is the same on both sides of each axis; the
  // stamping loop looks it up by absolute offsets.
  auto* table = static_cast<uint8_t*>(std::malloc(tw * (size_t(ny) + 1)));
  if (!table) {
    s->KLPicFree(out);
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  const auto cancel = [&]() -> KLPicture* {
    std::free(table);
    s->KLPicFree(out);
    s->KLSetLocalError(inst, nullptr);
    return nullptr;
  };
  for (int j = 0; j <= ny; ++j) {
    const double dy = ry > 0 ? j / double(ry) : j;
    for (int i = 0; i <= nx; ++i) {
      const double dx = rx > 0 ? i / double(rx) : i;
      // Falls evenly from 255 at the centre to 0 at the radius. With both radii 10, the offset (3,
      // 4) is at distance 0.5 and gets 127. A zero radius has only offset 0, so the centre stays
      // 255.
      const double v = (1 - std::sqrt(dx * dx + dy * dy)) * 255;
      table[size_t(j) * tw + size_t(i)] = uint8_t(std::clamp(v, 0.0, 255.0));
    }
    if (s->KLRenderAborted(inst)) return cancel();
  }

  const int opacity = colour[3];
  for (int mr = 0; mr < mask->Height; ++mr) {
    const int yo = mask->Y + mr - out->Y;
    for (int mc = 0; mc < mask->Width; ++mc) {
      const int a = at(mask, mc, mr)[3];
      if (a == 0) continue;
      const int xo = mask->X + mc - out->X;
      // Cuts the stamp to the output. A mask pixel 3 rows above it has yo = -3, so dy starts at 3
      // and the first row written is 0; if ny is below 3, the range is empty.
      int y0 = std::max(-ny, -yo), y1 = std::min(ny, h - 1 - yo);
      int x0 = std::max(-nx, -xo), x1 = std::min(nx, w - 1 - xo);
      // A neighbour at least as strong stamps everything on its side.
      if (mr > 0 && at(mask, mc, mr - 1)[3] >= a) y0 = std::max(y0, 0);
      // Equal neighbours count as well, so a pixel inside an area of even alpha has all four sides
      // cut and stamps just itself. The full cones come from the edges, which keeps large solid
      // areas cheap.
      if (mr + 1 < mask->Height && at(mask, mc, mr + 1)[3] >= a) y1 = std::min(y1, 0);
      if (mc > 0 && at(mask, mc - 1, mr)[3] >= a) x0 = std::max(x0, 0);
      if (mc + 1 < mask->Width && at(mask, mc + 1, mr)[3] >= a) x1 = std::min(x1, 0);
      for (int dy = y0; dy <= y1; ++dy) {
        const uint8_t* trow = table + size_t(std::abs(dy)) * tw;
        uint8_t* orow = at(out, 0, yo + dy);
        for (int dx = x0; dx <= x1; ++dx) {
          // 65025 is 255 * 255, which brings the product of three bytes back to one: a cone value
          // of 127 under full alpha with opacity 128 gives 63.
          const int v = trow[std::abs(dx)] * a * opacity / 65025;
          uint8_t& oa = orow[size_t(xo + dx) * 4 + 3];
          // Overlapping stamps keep the strongest value instead of adding up, so the order of the
          // mask pixels does not matter.
          if (v > oa) oa = uint8_t(v);
        }
      }
    }
    if (s->KLRenderAborted(inst)) return cancel();
  }

  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      const uint8_t* b = at(bg, c, r);
      uint8_t* o = at(out, c, r);
      o[0] = b[0];
      o[1] = b[1];
      o[2] = b[2];
      int ma = alphaAt(mask, out->X + c, out->Y + r);
      int A = o[3];
      if (invert) {
        // For the inverted glow the stamps grew from the inverted mask, so their complement is
        // what is left inside the shape. Outside the mask nothing is left. Setting ma to 0 keeps
        // the cover opacity out of this case.
        A = ma < 0 ? 0 : 255 - A;
        ma = 0;
      }
      if (ma < 0) ma = 0;
      // Slides from the glow's own strength to the cover opacity as the mask gets opaque: with A =
      // 200 and a cover opacity of 100, ma = 51 gives 180 and ma = 255 gives 100.
      const int v = A + (coverOpacity - A) * ma / 255;
      const int wt = v * 4096 / 255;
      if (wt > 0)
        for (int ch = 0; ch < 3; ++ch) o[ch] = uint8_t((o[ch] * (4096 - wt) + colour[ch] * wt) >> 12);
      // Stores A rather than v, so the cover opacity affects the colour mix but not the resulting
      // alpha.
      o[3] = uint8_t(A);
    }
    if (s->KLRenderAborted(inst)) return cancel();
  }
  std::free(table);
  return out;
}

// Starts from a copy of the background, lets Aureole_SpreadAlpha write the spread shape into its
// cleared alpha, then turns that alpha into the weight for the colour. Unlike in Aureole_Linear,
// the final alpha comes from this weight and so includes the cover opacity.
KLPicture* Aureole_Expander(KLInstance* inst, const KLPicture* bg, const KLPicture* mask, float rx,
                            const uint8_t* colour, int coverOpacity, int type, bool invert)
{
  const KLHostServices* s = inst->Services;
  KLPicture* out = s->KLPicCopy(const_cast<KLPicture*>(bg));
  if (!out) {
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  const size_t n = size_t(out->Width) * size_t(out->Height);
  for (size_t i = 0; i < n; ++i) out->Pixels32[i * 4 + 3] = 0;
  const KLPicture* shape = mask ? mask : bg;
  if (type == 1 && Aureole_SpreadAlpha(out, shape, rx, inst) != 1) {
    s->KLPicFree(out);
    return nullptr;
  }
  for (int r = 0; r < out->Height; ++r)
    for (int c = 0; c < out->Width; ++c) {
      uint8_t* o = at(out, c, r);
      const int S = o[3];
      const int ma = alphaAt(shape, out->X + c, out->Y + r);
      int wt;
      if (ma >= 0) {
        wt = (S + (coverOpacity - S) * ma / 255) * 4096 / 255;
        if (invert) wt = 4096 - wt;
      } else {
        wt = invert ? 0 : S * 4096 / 255;
      }
      for (int ch = 0; ch < 3; ++ch) o[ch] = uint8_t((colour[ch] * wt + o[ch] * (4096 - wt)) >> 12);
      o[3] = uint8_t((wt * 255) >> 12);
    }
  return out;
}

} // namespace

// Spreads the alpha in two passes per row: down the columns of the source into a row buffer, then
// along that buffer into the target. Source and target must be different pixels, as later rows
// still read source rows above them. Returns 1, or 0 without memory or when aborted.
int Aureole_SpreadAlpha(KLPicture* target, const KLPicture* source, float r, KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  int n = 0;
  if (r > 0) {
    // The reach is the radius rounded up, 2.5 to 3, and held at 100, the last index of the weight
    // table.
    n = r >= 100 ? 100 : int(r);
    if (r > float(n) && n < 100) ++n;
  }
  int weight[101];
  if (n == 0) weight[0] = 256;
  else
    for (int k = 0; k <= n; ++k) {
      const double f = 1 - k / double(r);
      // Squared falloff on a scale of 256: radius 4 at distance 2 gives 64. The test against r is
      // needed because the square of a negative f would be positive again, as at distance 3 for
      // radius 2.5.
      weight[k] = k <= r ? int(f * f * 256) : 0;
    }
  const int w = target->Width, h = target->Height;
  // Asks for at least one element, since malloc may return null for size 0 and that would pass for
  // lack of memory.
  auto* buffer = static_cast<uint32_t*>(std::malloc(std::max<size_t>(size_t(w), 1) * sizeof(uint32_t)));
  if (!buffer) {
    s->KLSetLocalError(inst, kTextMemory);
    return 0;
  }
  const int dx = target->X - source->X, dy = target->Y - source->Y;
  for (int y = 0; y < h; ++y) {
    const int ylo = std::max(y - n, 0), yhi = std::min(y + n, h - 1);
    for (int x = 0; x < w; ++x) {
      uint32_t acc = 0;
      const int sc = x + dx;
      if (sc >= 0 && sc < source->Width)
        for (int row = ylo; row <= yhi; ++row) {
          const int sr = row + dy;
          if (sr < 0 || sr >= source->Height) continue;
          const uint32_t p = uint32_t(at(source, sc, sr)[3] * weight[std::abs(row - y)] / 255);
          // Soft union: each contribution takes its share of what is still missing to 65280 (255 *
          // 256). Two of p = 128 add 32640 and then 16320, which ends as 191. As p is at most 256,
          // acc cannot pass 65280 and the unsigned difference cannot wrap.
          acc += (p * (65280 - acc)) >> 8;
        }
      buffer[x] = acc >> 8;
    }
    for (int x = 0; x < w; ++x) {
      uint32_t acc = 0;
      const int xlo = std::max(x - n, 0), xhi = std::min(x + n, w - 1);
      for (int c = xlo; c <= xhi; ++c) {
        const uint32_t p = buffer[c] * uint32_t(weight[std::abs(c - x)]) / 255;
        acc += (p * (65280 - acc)) >> 8;
      }
      at(target, x, y)[3] = uint8_t(acc >> 8);
    }
    if (s->KLRenderAborted(inst)) {
      std::free(buffer);
      return 0;
    }
  }
  std::free(buffer);
  return 1;
}

int Aureole_Declare(KLInstance* inst)
{
  if (!HostIs(inst, "Kelmora")) return 0;
  Aureole_Labels();
  const AureoleLabels& l = aureoleLabels;
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"Aureole KL2 native\";");
  ScriptPrintf(inst, "eff.Name = \"Complex Filters/Aureole\";");
  ScriptPrintf(inst, "eff.Version = 1;");
  ScriptPrintf(inst, "eff.Description = (char *)" KL_PTR ";", KL_ADDR(l.description));
  ScriptPrintf(inst, "eff.Icon = KLPicFromXPM( " KL_PTR " );", KL_ADDR(aureole_xpm));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&Aureole_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&Aureole_RenderVideo));
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Input\", \"Background\" );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Input\", \"Cover\" );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"RGBcolor\", \"Color\" );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Alpha\", \"Opacity\", 0xFFFFFF );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Alpha\", \"Cover opacity\", 0x0 );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"FloatA\", \"Radius\", 0.0, 1.0, \"bottom\", 0xFFFF00 );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Selector\", \"Type\" );");
  for (unsigned i = 0; i < 2; ++i)
    ScriptPrintf(inst, "DataFieldSelItemAdd( &eff.df, \"Type\", \"%s\", 0x%X );", l.types[i], i);
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Bool\", \"Invert\" );");
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

int Aureole_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const uint8_t colour[3] = {255, 220, 200};
  s->KLParamSetColor(inst, kColor, 0, colour, 0.5);
  s->KLParamSetFloat(inst, kOpacity, 0, 0.0, 1.0);
  s->KLParamSetFloat(inst, kCoverOpacity, 0, 0.25, 1.0);
  // The radius is a share of the frame width: 0.1 makes 72 pixels on a frame 720 wide.
  s->KLParamSetFloat(inst, kRadius, 0, 0.25, 0.1);
  return 1;
}

KLPicture* Aureole_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  if (inst->Depth != 32) {
    s->KLSetLocalError(inst, "Unsupported pixel depth");
    return nullptr;
  }
  void* bgHandle = s->KLParamGetInput(inst, kBackground, 0);
  KLPicture* bg = bgHandle ? s->KLRenderPic(inst, bgHandle, inst->Time) : nullptr;
  void* coverHandle = s->KLParamGetInput(inst, kCover, 0);
  KLPicture* cover = nullptr;
  // An unassigned cover is allowed and leaves the shaping to the background's alpha, but an
  // assigned one that gives no picture ends the call.
  if (coverHandle) {
    cover = s->KLRenderPic(inst, coverHandle, inst->Time);
    if (!cover) return nullptr;
  }
  if (!bg) return nullptr;
  if (!bg->Pixels32 || (cover && !cover->Pixels32)) {
    s->KLSetLocalError(inst, "Unsupported pixel depth");
    return nullptr;
  }
  const double t = inst->ClipTime;
  uint8_t colour[4] = {0, 0, 0, 0};
  s->KLParamGetColor(inst, kColor, 0, colour, t);
  const uint8_t opacity = byteOf(s->KLParamGetFloat(inst, kOpacity, 0, t));
  const uint8_t coverOpacity = byteOf(s->KLParamGetFloat(inst, kCoverOpacity, 0, t));
  const float rx = float(s->KLParamGetFloat(inst, kRadius, 0, t) * inst->Width);
  const float ry = float(rx * inst->PixelAspect);
  const int type = s->KLParamGetLong(inst, kType, 0);
  const bool invert = s->KLParamGetLong(inst, kInvert, 0) != 0;

  KLPicture* inverted = nullptr;
  const KLPicture* mask = cover;
  if (invert) {
    // The inversion is done on a copy, so the rendered input keeps its alpha; the background is
    // still needed for its colours. The copy is freed below whether or not the glow succeeds.
    inverted = s->KLPicCopy(cover ? cover : bg);
    if (!inverted) {
      s->KLSetLocalError(inst, kTextMemory);
      return nullptr;
    }
    const size_t n = size_t(inverted->Width) * size_t(inverted->Height);
    for (size_t i = 0; i < n; ++i) inverted->Pixels32[i * 4 + 3] = uint8_t(255 - inverted->Pixels32[i * 4 + 3]);
    mask = inverted;
  }
  KLPicture* out;
  if (type != 0) {
    out = Aureole_Expander(inst, bg, mask, rx, colour, coverOpacity, type, invert);
  } else {
    // Aureole_Linear reads the opacity from the fourth byte of the colour.
    colour[3] = opacity;
    out = Aureole_Linear(inst, bg, mask, rx, ry, colour, coverOpacity, invert);
  }
  if (inverted) s->KLPicFree(inverted);
  return out;
}
