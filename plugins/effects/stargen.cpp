// Star Generator: one star of n rays, as a filled shape (type 0), as thin
// rays (type 1) or rays with a ring glow (type 2), placed and sized by
// parameters or by a geometry's box. Random ray lengths come from the
// module's generator seeded afresh each frame, so they hold still unless the
// sine term animates them.
#include "effects.h"
#include "klparams.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "icons/stargen.xpm"

namespace {

// Each number is the place, counted from 0, of the matching DataFieldAdd line in
// StarGenerator_Declare: Background is the first, Type the seventeenth and so 16. No id is passed
// there, so a field added or moved in that list needs the same change here, or the other functions
// read and set the wrong parameter.
enum Field {
  kBackground = 0,
  kRays = 1,
  kHalo = 2,
  kColor = 3,
  kOpacity = 4,
  kLoops = 5,
  kX = 6,
  kY = 7,
  kWidth = 8,
  kHeight = 9,
  kGeo = 10,
  kPaste = 11,
  kRandom = 12,
  kAnimate = 13,
  kPlaceByGeo = 14,
  kSizeByGeo = 15,
  kType = 16,
};

constexpr double kPi = 3.141592653589793;
constexpr double k2Pi = 2 * kPi;
// A profile of m intervals needs m + 1 points, since both ends of the circle are stored.
// RenderVideo holds the rays to 100, which makes 200 intervals and 201 points.
constexpr int kMaxPoints = 361;

// A value as an int by truncation, NaN and far values held to a safe range.
int truncInt(double v)
{
  // Only NaN differs from itself, and it has to be caught before the conversion, which is
  // undefined for it. The bound of 1e9 also keeps the difference of two results within 32 bits,
  // which the size calculation in RenderVideo counts on.
  if (!(v == v)) return 0;
  return int(std::clamp(v, -1.0e9, 1.0e9));
}

// The column and row count from the picture's own corner, so callers holding frame coordinates
// subtract X and Y first.
uint8_t* pixelAt(const KLPicture* p, int c, int r) { return p->Pixels32 + (size_t(r) * size_t(p->Width) + size_t(c)) * 4; }

// The direction of (dx, dy) in [0, 2π), from +x towards +y.
double angleOf(double dx, double dy)
{
  if (dx == 0) return kPi / 2;
  double a = std::atan2(dy, dx);
  if (a < 0) a += k2Pi;
  return a;
}

// The first profile interval whose far end lies at or beyond the angle.
int intervalOf(const float* angles, int m, double a)
{
  for (int i = 0; i < m; ++i)
    if (a <= angles[i + 1]) return i;
  // Reached for an angle beyond the last point; the last interval keeps the index i + 1 used by
  // the caller inside the profile.
  return m - 1;
}

// w is a weight from 0 (pixel kept) to 4096 (colour alone), and callers must hold it in that range
// for the result to fit a byte. Pixel 100 and colour 200 at w 2048 give 614400 >> 12 = 150.
uint8_t blend12(int pixel, int colour, int w) { return uint8_t((pixel * (4096 - w) + colour * w) >> 12); }

} // namespace

// Even points are ray tips and odd points the gaps between them. m has to be even, so that point
// m, which has the same direction as point 0, is a tip too.
void StarProfileRegular(float* angles, float* values, int m)
{
  for (int i = 0; i <= m; ++i) {
    angles[i] = float(i * k2Pi / m);
    values[i] = i % 2 == 0 ? 1.0f : 0.0f;
  }
}

// One number is drawn per point in a fixed order, so a caller that seeds the generator first gets
// the same lengths for the same m. Draws from 0 to 32767 put gaps between 0 and 0.45 and tips
// between 1 and 0.5; the second loop then moves the tips by a sine of their angle and the phase.
void StarProfileRandom(float* angles, float* values, int m, double phase)
{
  for (int i = 0; i <= m; ++i) {
    angles[i] = float(i * k2Pi / m);
    const int r = KLRand();
    values[i] = i % 2 ? float(r * 0.45 / 32767) : float(1 - r * 0.5 / 32767);
  }
  for (int i = 0; i < m; ++i) {
    double v = values[i];
    if (i % 2) {
      if (v > 0.45) v = 0.9 - v;
      if (v < 0) v = -v;
    } else {
      // The sine adds between 0 and 0.9, and the two folds reflect the tip back into 0.5 to 1
      // without a jump: 0.8 with a sine of 1 becomes 1.7, then 0.3, then 0.7. A phase advanced by
      // a whole number gives the same lengths again.
      v += 0.45 * (std::sin(i * k2Pi / m + phase * k2Pi) + 1);
      if (v > 1) v = 2 - v;
      if (v < 0.5) v = 1 - v;
    }
    values[i] = float(v);
  }
}

// Each pixel's distance from the centre, as a fraction of the radii, is divided by the outline's
// radius in that direction. The quotient is 0 at the centre and 1 on the outline, and the strength
// falls in a straight line between them. A result of 0 means the render was aborted and the
// picture is only partly drawn; it still belongs to the caller.
int StarDrawShape(KLInstance* inst, KLPicture* pic, double cx, double cy, double rx, double ry, double halo, int rays,
                  int animate, int random, int paste, const uint8_t* colour, double t, int loops)
{
  const KLHostServices* s = inst->Services;
  KLSrand(1);
  const int m = 2 * rays;
  if (!animate) t = 0;
  float angles[kMaxPoints], values[kMaxPoints];
  if (random) StarProfileRandom(angles, values, m, loops * t);
  else StarProfileRegular(angles, values, m);
  // The halo lifts the gaps and leaves full tips alone: at 0.3 a gap of 0 becomes 0.3 and a tip of
  // 1 stays 1. At 1 the outline is a plain ellipse.
  for (int i = 0; i <= m; ++i) values[i] = float(halo + (1 - halo) * values[i]);

  const size_t n = size_t(pic->Width) * size_t(pic->Height);
  // Alpha becomes the star's mask. The loop below writes only pixels inside the outline, so
  // without this the background's alpha would remain around the star.
  for (size_t i = 0; i < n; ++i) pic->Pixels32[i * 4 + 3] = 0;

  const int left = pic->X, top = pic->Y, right = pic->X + pic->Width - 1, bottom = pic->Y + pic->Height - 1;
  // Clipping to the picture keeps pixelAt inside the buffer. Adding 0.999 before truncation takes
  // a fractional far edge on to the next pixel, 20.4 to 21.
  const int x0 = std::max(left, truncInt(cx - rx)), x1 = std::min(right, truncInt(cx + rx + 0.999));
  const int y0 = std::max(top, truncInt(cy - ry)), y1 = std::min(bottom, truncInt(cy + ry + 0.999));
  const int ca = colour[3];
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      const double dx = (x - cx) / rx, dy = (y - cy) / ry;
      const double d = std::sqrt(dx * dx + dy * dy);
      // Written as a negation so that NaN is skipped as well; a radius of 0 gives 0 / 0 on the
      // centre line.
      if (!(d < 1)) continue;
      double sv = 0;
      if (d > 0) {
        const double a = angleOf(dx, dy);
        const int i = intervalOf(angles, m, a);
        // An odd interval starts at a gap and an even one ends at it. f runs from 0 at the gap to
        // 1 at the tip, and its fourth power holds the outline near the gap for most of the way,
        // which makes the rays pointed. Halfway between a gap of 0.3 and a tip of 1, R is 0.3 +
        // 0.7 * 0.0625 = 0.34375.
        const int gap = i % 2 ? i : i + 1, tip = i % 2 ? i + 1 : i;
        const double span = angles[i + 1] - angles[i];
        const double f = span > 0 ? std::fabs(a - angles[gap]) / span : 1.0;
        const double f2 = f * f;
        const double R = values[gap] + (values[tip] - values[gap]) * f2 * f2;
        sv = d / R;
        if (!(sv < 1) || sv < 0) continue;
      }
      const double k = 1 - sv;
      uint8_t* p = pixelAt(pic, x - pic->X, y - pic->Y);
      if (paste) {
        // The factor is 4096 / 255 rounded up, so full strength at alpha 255 reaches 4096 and the
        // minimum trims the excess. Half strength gives w 2048 and a stored alpha of 127.
        const int w = std::min(truncInt(k * ca * 16.062746), 4096);
        if (w <= 0) continue;
        for (int c = 0; c < 3; ++c) p[c] = blend12(p[c], colour[c], w);
        p[3] = uint8_t((w * 255) >> 12);
      } else {
        for (int c = 0; c < 3; ++c) p[c] = colour[c];
        p[3] = uint8_t(truncInt(k * ca));
      }
    }
    if (s->KLRenderAborted(inst)) {
      s->KLSetLocalError(inst, nullptr);
      return 0;
    }
  }
  return 1;
}

namespace {

// Types 1 and 2 share everything but the ray profile and the ring.
int drawRays(KLPicture* pic, double cx, double cy, double r, double opacity, double rotation, double aspect, int rays,
             const uint8_t* colour, double phase, bool glow, double halo)
{
  const int m = std::min(2 * rays, kMaxPoints - 1);
  // Two intervals make up one ray, so a turn by a whole ray spacing is dropped. With 12 rays the
  // spacing is 30 degrees, and 100 degrees becomes 10.
  rotation = std::fmod(rotation, 2 * k2Pi / m);
  double angles[kMaxPoints], lengths[kMaxPoints];
  for (int i = 0; i <= m; ++i) {
    angles[i] = i * k2Pi / m + rotation;
    // A negative phase selects the regular star and draws no random numbers. Otherwise the
    // generator is used as the caller left it, so it has to be seeded before the call.
    if (phase < 0) {
      lengths[i] = i % 2 ? 0.1 : 1.0;
      continue;
    }
    const int rv = KLRand();
    if (i % 2) {
      lengths[i] = rv * (glow ? 0.45 : 0.4) / 32767;
    } else {
      double v = 1 - rv * 0.5 / 32767 + (std::sin(phase * k2Pi + i * k2Pi / m) + 1) * 0.5;
      if (v > 1) v = 2 - v;
      if (v < 0.5) v = 1 - v;
      lengths[i] = v;
    }
  }
  // The factor keeps the ring inside the radius: at a halo of 1 the divisor 1 - haloR below is
  // 0.05 and not 0.
  const double haloR = halo * 0.95;
  for (int row = 0; row < pic->Height; ++row)
    for (int col = 0; col < pic->Width; ++col) {
      const double dx = pic->X + col - cx, dy = (pic->Y + row - cy) / aspect;
      const double d = std::sqrt(dx * dx + dy * dy) / r;
      double value = 0;
      if (d <= 1) {
        const double a = angleOf(dx, dy);
        int i = 0;
        while (i < m - 1 && !(a <= angles[i + 1])) ++i;
        // Both rays that bound the interval are tried and the stronger one wins, so neighbours do
        // not add up near the centre. p is the distance in pixels from the ray's line.
        for (int j = i; j <= i + 1; ++j) {
          const double L = lengths[j];
          const double p = d * r * std::sin(std::fabs(a - angles[j]));
          double v = 0;
          if (glow) {
            // The glow's half width lim shrinks from 4 pixels at the centre to 2 at the ray's end.
            // Testing d >= L first also avoids dividing by a length of 0.
            const double q = d >= L ? 0 : 1 - d / L;
            const double P = q * q, lim = 2 * (1 + P);
            if (p < lim) v = P * (1 - p / lim);
          } else if (p < 2) {
            v = (d >= L ? 0 : 1 - d / L) * (1 - p * 0.5);
          }
          value = std::max(value, v);
        }
        if (glow) {
          double g = -1;
          // g climbs from 0 at the centre to 1 at haloR and drops to 0 at the radius; the fourth
          // power narrows this to a ring with a peak of 0.25. With a halo of 0 this branch is not
          // taken, so nothing is divided by 0.
          if (d < haloR) g = d / haloR;
          else if (d < 1) g = 1 - (d - haloR) / (1 - haloR);
          if (g >= 0) value = std::max(value, 0.25 * g * g * g * g);
        }
      }
      const int k = std::clamp(truncInt(value * opacity * 4096), 0, 4096);
      uint8_t* px = pixelAt(pic, col, row);
      for (int c = 0; c < 3; ++c) px[c] = blend12(px[c], colour[c], k);
      // Alpha is replaced for every pixel, also outside the rays. Weights up to 16 round to 0, as
      // 16 * 255 is still below 4096.
      px[3] = uint8_t((k * 255) >> 12);
    }
  return 1;
}

} // namespace

int StarDrawRays(KLPicture* pic, double cx, double cy, double r, double opacity, double rotation, double aspect,
                 int rays, const uint8_t* colour, double phase)
{
  return drawRays(pic, cx, cy, r, opacity, rotation, aspect, rays, colour, phase, false, 0);
}

int StarDrawRaysGlow(KLPicture* pic, double cx, double cy, double r, double opacity, double rotation, double aspect,
                     int rays, const uint8_t* colour, double phase, double halo)
{
  return drawRays(pic, cx, cy, r, opacity, rotation, aspect, rays, colour, phase, true, halo);
}

int StarGenerator_Declare(KLInstance* inst)
{
  if (!HostIs(inst, "Kelmora")) return 0;
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"StarGen KL2 native\";");
  ScriptPrintf(inst, "eff.Name = \"Geometry Shading/Star Generator\";");
  ScriptPrintf(inst, "eff.Version = 3;");
  ScriptPrintf(inst, "eff.Description = (char *)" KL_PTR ";", KL_ADDR("Generates stars"));
  ScriptPrintf(inst, "eff.Icon = KLPicFromXPM( " KL_PTR " );", KL_ADDR(stargen_xpm));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&StarGenerator_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&StarGenerator_RenderVideo));
  ScriptPrintf(inst, "eff.OnDialogOpen = " KL_PTR ";", KL_ADDR(&StarGenerator_OnDialogOpen));
  const char* const lines[] = {
    "DataFieldAdd( &eff.df, \"Input\", \"Background\" );",
    "DataFieldAdd( &eff.df, \"long\", \"Rays\", 1.0, 100.0 );",
    "DataFieldAdd( &eff.df, \"FloatA\", \"Halo\" );",
    "DataFieldAdd( &eff.df, \"RGBcolor\", \"Color\" );",
    "DataFieldAdd( &eff.df, \"FloatA\", \"Opacity\" );",
    "DataFieldAdd( &eff.df, \"long\", \"Loops\", 1.0, 100.0 );",
    "DataFieldAdd( &eff.df, \"FloatA\", \"X\", 0.0, 1.0, \"none\", 0x007FFF );",
    "DataFieldAdd( &eff.df, \"FloatA\", \"Y\", 0.0, 1.0, \"none\", 0x007FF0 );",
    "DataFieldAdd( &eff.df, \"FloatA\", \"Width\", 0.0, 1.0, \"bottom\", 0xFF7F00 );",
    "DataFieldAdd( &eff.df, \"FloatA\", \"Height\", 0.0, 1.0, \"bottom\", 0xF07F00 );",
    "DataFieldAdd( &eff.df, \"Geometry\", \"Geo\" );",
    "DataFieldAdd( &eff.df, \"Bool\", \"Paste\" );",
    "DataFieldAdd( &eff.df, \"Bool\", \"Random\" );",
    "DataFieldAdd( &eff.df, \"Bool\", \"Animate\" );",
    "DataFieldAdd( &eff.df, \"Bool\", \"Place by Geo\" );",
    "DataFieldAdd( &eff.df, \"Bool\", \"Size by Geo\" );",
    "DataFieldAdd( &eff.df, \"Selector\", \"Type\" );",
  };
  // Going through "%s" keeps the script text from being read as a format string.
  for (const char* l : lines) ScriptPrintf(inst, "%s", l);
  const char* const types[] = {"Type 0", "Type 1", "Type 2"};
  for (unsigned i = 0; i < 3; ++i)
    ScriptPrintf(inst, "DataFieldSelItemAdd( &eff.df, \"Type\", \"%s\", 0x%X );", types[i], i);
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

int StarGenerator_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  s->KLParamSetLong(inst, kRays, 0, 12);
  s->KLParamSetLong(inst, kPaste, 0, 1);
  s->KLParamSetLong(inst, kLoops, 0, 1);
  s->KLParamSetFloat(inst, kHalo, 0, 0.0, 0.3);
  const uint8_t colour[3] = {255, 220, 200};
  s->KLParamSetColor(inst, kColor, 0, colour, 0.25);
  s->KLParamSetFloat(inst, kOpacity, 0, 0.5, 1.0);
  s->KLParamSetFloat(inst, kX, 0, 0.75, 0.5);
  s->KLParamSetFloat(inst, kY, 0, 0.75, 0.5);
  s->KLParamSetFloat(inst, kWidth, 0, 1.0, 0.25);
  s->KLParamSetFloat(inst, kHeight, 0, 1.0, 0.25);
  return 1;
}

int StarGenerator_OnDialogOpen(KLInstance* inst)
{
  // Placing and sizing by a geometry only work where geometries exist.
  if (!HostIs(inst, "Kelmora")) {
    inst->Services->KLControlShow(inst, kPlaceByGeo, 0, 0);
    inst->Services->KLControlShow(inst, kSizeByGeo, 0, 0);
  }
  return 1;
}

KLPicture* StarGenerator_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  if (inst->Depth != 32) {
    s->KLSetLocalError(inst, "Unsupported pixel depth");
    return nullptr;
  }
  const double t = inst->ClipTime;
  const double W = inst->Width, H = inst->Height;
  KLPicture* bg = nullptr;
  if (void* input = s->KLParamGetInput(inst, kBackground, 0)) {
    bg = s->KLRenderPic(inst, input, inst->Time);
    if (!bg) return nullptr;
    if (!bg->Pixels32) {
      s->KLSetLocalError(inst, "Unsupported pixel depth");
      return nullptr;
    }
  }
  void* geo = s->KLParamGetGeo(inst, kGeo, 0);
  double box[4] = {0, 0, 0, 0};
  if (geo) s->KLGeoBounds(inst, geo, box, inst->Time);
  const bool placeByGeo = s->KLParamGetLong(inst, kPlaceByGeo, 0) != 0;
  const bool sizeByGeo = s->KLParamGetLong(inst, kSizeByGeo, 0) != 0;
  if ((placeByGeo || sizeByGeo) && !geo) {
    s->KLSetLocalError(inst, "No geometry assigned");
    return nullptr;
  }
  double cx, cy, rx, ry;
  if (placeByGeo) {
    cx = (box[0] + box[2]) / 2;
    cy = (box[1] + box[3]) / 2;
  } else {
    cx = s->KLParamGetFloat(inst, kX, 0, t) * W;
    cy = s->KLParamGetFloat(inst, kY, 0, t) * H;
  }
  if (sizeByGeo) {
    rx = (box[2] - box[0]) / 2;
    ry = (box[3] - box[1]) / 2;
  } else {
    // These are radii, not full extents: a Width of 0.25 in a frame 1920 wide reaches 480 pixels
    // to each side of the centre.
    rx = s->KLParamGetFloat(inst, kWidth, 0, t) * W;
    ry = s->KLParamGetFloat(inst, kHeight, 0, t) * H;
  }

  KLPicture* out = nullptr;
  if (bg) {
    // The star is drawn on a copy, so the input's rendered picture stays as it was.
    out = s->KLPicCopy(bg);
  } else {
    // Without a background the picture covers just the star's box. A centre of 100 and radius of
    // 20.5 give columns 79 to 121, so w is 43. A size that does not fit leaves out null and ends
    // in the same error as a failed allocation.
    const int x0 = truncInt(cx - rx), y0 = truncInt(cy - ry);
    const long w = long(truncInt(cx + rx + 0.999)) - x0 + 1, h = long(truncInt(cy + ry + 0.999)) - y0 + 1;
    // A picture's size and origin are 16-bit; a star beyond that cannot be held.
    const bool fits = w > 0 && h > 0 && w <= 32767 && h <= 32767 && x0 >= -32768 && y0 >= -32768 &&
                      x0 <= 32767 && y0 <= 32767;
    if (fits) out = s->KLPicNew(int(w), int(h));
    if (out) {
      out->X = int16_t(x0);
      out->Y = int16_t(y0);
    }
  }
  if (!out) {
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }

  uint8_t colour[4] = {0, 0, 0, 0};
  s->KLParamGetColor(inst, kColor, 0, colour, t);
  colour[3] = uint8_t(std::clamp(truncInt(s->KLParamGetFloat(inst, kOpacity, 0, t) * 255), 0, 255));
  const double halo = s->KLParamGetFloat(inst, kHalo, 0, t);
  // The shape's profile holds at most 361 points and has no cap of its own.
  const int rays = klfx::ReadLong(inst, kRays, 1, 100);
  const int loops = klfx::ReadLong(inst, kLoops, 1, 100);
  const int type = s->KLParamGetLong(inst, kType, 0);
  const bool random = s->KLParamGetLong(inst, kRandom, 0) != 0;
  const bool animate = s->KLParamGetLong(inst, kAnimate, 0) != 0;
  const bool paste = s->KLParamGetLong(inst, kPaste, 0) != 0;

  if (type == 1 || type == 2) {
    // -1 tells the ray functions to use regular lengths. Random rays without animation get phase
    // 0, which is not negative and so still draws lengths.
    double phase = -1;
    if (random) {
      KLSrand(1);
      phase = loops * (animate ? t : 0);
    }
    const double opacity = colour[3] / 255.0;
    if (type == 1) StarDrawRays(out, cx, cy, rx, opacity, 0, inst->PixelAspect, rays, colour, phase);
    else StarDrawRaysGlow(out, cx, cy, rx, opacity, 0, inst->PixelAspect, rays, colour, phase, halo);
    // The ray functions always blend. Without paste the blended colour is overwritten with the
    // plain one wherever alpha is above 0, so only alpha carries the falloff.
    if (!paste) {
      const size_t n = size_t(out->Width) * size_t(out->Height);
      for (size_t i = 0; i < n; ++i) {
        uint8_t* p = out->Pixels32 + i * 4;
        if (p[3] > 0)
          for (int c = 0; c < 3; ++c) p[c] = colour[c];
      }
    }
    return out;
  }
  // Any type other than 1 and 2 ends here. After an abort the picture is freed here, because it is
  // not handed to the host.
  if (!StarDrawShape(inst, out, cx, cy, rx, ry, halo, rays, animate, random, paste, colour, t, loops)) {
    s->KLPicFree(out);
    return nullptr;
  }
  return out;
}
