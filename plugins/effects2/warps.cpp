// Warps that move pixels without blending them: Deflate, Inflate, Glue,
// Ripple and Swirl. Every output pixel is a whole copy of one input pixel at
// a source position clamped to the frame.
#include "kltables.h"
#include "kveffects.h"

#include <climits>

namespace kve {

namespace {

// A source coordinate: a whole number as a double, clamped to 0 .. last.
inline int Clamped(double v, int last) { return TruncClamp(v, 0, last); }

// A number truncated to an int wide enough for any angle or shift here.
inline int Whole(double v) { return TruncClamp(v, INT_MIN / 2, INT_MAX / 2); }

// How the strength follows the clip: 1 backward, 2 a triangle peaking at the
// middle, anything else forward.
double Profile(int32_t mode, double t)
{
  // For t from 0 to 1 the result stays within 0 to 1. Mode 2 gives 0.5 at t = 0.25, 1 at t = 0.5
  // and 0.5 again at t = 0.75.
  switch (mode) {
  case 1: return 1 - t;
  case 2: return 2 * t <= 1 ? 2 * t : 2 - 2 * t;
  default: return t;
  }
}

// Widened before multiplying, so large coordinates cannot overflow an int.
inline double Squared(int x, int y) { return double(x) * x + double(y) * y; }

// Shared by Deflate and Inflate; the values are the modes that Profile switches on.
constexpr SelItem kProgressItems[] = {{"Forward", 0}, {"Backward", 1}, {"Cycle", 2}};

// --- Deflate and Inflate -------------------------------------------------------

struct BulgeIds {
  int32_t input = -1, intensity = -1, direction = -1;
};
// One set of ids per effect lets both run through the same init and render code.
BulgeIds gDeflate, gInflate;

// Builds the field table in a constructor, since the two effects differ only in their ids and help
// text. It stores pointers into ids, so ids must outlive the table; here both are globals.
struct BulgeFields {
  FieldDecl f[3];
  constexpr BulgeFields(BulgeIds& ids, const char* help)
      : f{InputAField(&ids.input),
          {FieldType::Alpha, &ids.intensity, "Intensity", "Intensity", kNoFlags, 0, 0, help},
          {FieldType::Selector, &ids.direction, "Direction", "Progress", kNoFlags, 0, 0,
           "Sets the order the effect will be applied to the clip.", kProgressItems}}
  {
  }
};
const BulgeFields kDeflateFields(gDeflate, "This option specifies the intensity of the deflating process.");
const BulgeFields kInflateFields(gInflate, "This option specifies the intensity of the inflating process.");

int InitBulge(KLInstance* inst, const BulgeIds& ids)
{
  SetFloat(inst, ids.intensity, 0.2);
  SetLong(inst, ids.direction, 2);
  // The result is dropped here. RenderBulge asks for the tables again, so this only moves the
  // first call into init.
  KLSqrtMantissas();
  return 1;
}
int Deflate_Init(KLInstance* inst) { return InitBulge(inst, gDeflate); }
int Inflate_Init(KLInstance* inst) { return InitBulge(inst, gInflate); }

// The picture pulled towards its centre (sign 1) or pushed out (sign -1),
// most at half the reach and not at all at the centre and the far corners.
int RenderBulge(KLInstance* inst, const BulgeIds& ids, double sign)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  CopyFrame(f);
  // The intensity is cut to whole percent: 0.2 gives d = 20, and so a strength s of 0.4 when the
  // profile is at its peak.
  const int d = Whole(100 * ReadFloat(inst, ids.intensity, f.t, 0, 1));
  const double s = sign * 0.02 * d * Profile(ReadSwitch(inst, ids.direction), f.t);
  // An empty frame must leave here, since its reach would be 0 and k divides by the square of it.
  if (!f.n) return 1;
  const KLSqrtTables& sq = KLSqrtMantissas();
  const int cx = f.w / 2, cy = f.h / 2;
  // The longer distance to a border on each axis makes reach the distance to the farthest corner,
  // so r does not go negative inside the frame.
  const int ox = std::max(cx, f.w - cx), oy = std::max(cy, f.h - cy);
  const double reach = KLTableSqrt(sq, Squared(ox, oy));
  const double k = s / (reach * reach);
  for (int i = 0; i < f.h; ++i)
    for (int j = 0; j < f.w; ++j) {
      const int x = j - cx, y = i - cy;
      const double r = reach - KLTableSqrt(sq, Squared(x, y));
      // This equals s * (1 - distance / reach)^2, which is s at the centre and fades to 0 at the
      // full reach. The pixel's offset is then multiplied by it, so the shift itself is largest a
      // third of the way out: with reach 300 and s = 0.4, an offset of 100 moves by about 17.8 and
      // one of 150 by 15.
      const double l = r * r * k;
      // A positive l reads from farther out, which draws the picture towards the centre; a
      // negative one reads from nearer in and enlarges it. Sources past a border repeat the edge
      // pixel.
      const int sx = Clamped(j + std::trunc(x * l + 0.5), f.w - 1);
      const int sy = Clamped(i + std::trunc(y * l + 0.5), f.h - 1);
      f.out[size_t(i) * f.w + j] = f.in[size_t(sy) * f.w + sx];
    }
  return 1;
}
int Deflate_Render(KLInstance* inst) { return RenderBulge(inst, gDeflate, 1); }
int Inflate_Render(KLInstance* inst) { return RenderBulge(inst, gInflate, -1); }

// --- Glue ----------------------------------------------------------------------

int32_t gGlueInput = -1, gGlueIntensity = -1, gGlueDirection = -1, gGlueProgress = -1;

// Glue_Render tests for 1 and 2 and treats any other value as horizontal.
constexpr SelItem kGlueDirections[] = {{"Horizontal", 0}, {"Vertical", 1}, {"Both", 2}};
constexpr SelItem kGlueProgress[] = {
    {"Original -> Effect", 0}, {"Effect -> Original", 1}, {"Original -> Effect -> Original", 2}};

const FieldDecl kGlueFields[] = {
    InputAField(&gGlueInput),
    {FieldType::Alpha, &gGlueIntensity, "Intensity", "Intensity", kNoFlags, 0, 0,
     "Specifies the intensity the picture will be distorted."},
    {FieldType::Selector, &gGlueDirection, "Direction", "Pull Direction", kNoFlags, 0, 0,
     "Specifies the direction the image will be smeared.", kGlueDirections},
    {FieldType::Selector, &gGlueProgress, "Progress", "Progress", kNoFlags, 0, 0,
     "Sets the order the effect will be applied to the clip.", kGlueProgress},
};

int Glue_Init(KLInstance* inst)
{
  SetFloat(inst, gGlueIntensity, 0.2);
  SetLong(inst, gGlueDirection, 0);
  SetLong(inst, gGlueProgress, 0);
  // As in InitBulge, the call is made for its effect alone; Glue_Render fetches the tables itself.
  KLDegrees();
  return 1;
}

// Rows and columns shifted along sine waves of whole degrees, about 2400 / 360
// periods across the frame.
int Glue_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  CopyFrame(f);
  // The wave height in pixels, whatever the frame size: an intensity of 0.2 at full profile gives
  // 20, and the most is 100.
  const double s = 100 * ReadFloat(inst, gGlueIntensity, f.t, 0, 1) * Profile(ReadSwitch(inst, gGlueProgress), f.t);
  const int32_t direction = ReadSwitch(inst, gGlueDirection);
  // Must stay ahead of the step computation, which divides by the width and height.
  if (!f.n) return 1;
  const KLDegreeTables& deg = KLDegrees();
  // Degrees per pixel, cut to whole numbers: 640 columns give 3 and 480 rows give 5. Above 2400
  // pixels the step is 0, and the shift is then the same along that axis.
  const int stepX = 2400 / f.w, stepY = 2400 / f.h;
  for (int i = 0; i < f.h; ++i) {
    uint32_t* out = f.out + size_t(i) * f.w;
    // The horizontal shift depends on the row alone, so it is worked out once per row; the
    // vertical one depends on the column and is found in the inner loop.
    const int dx = Whole(s * KLSinDeg(deg, int64_t(i) * stepY));
    for (int j = 0; j < f.w; ++j) {
      int sx = j, sy = i;
      if (direction == 1) {
        sy = Clamped(std::trunc(i + s * KLSinDeg(deg, int64_t(j) * stepX)), f.h - 1);
      } else if (direction == 2) {
        // With both directions on, the vertical wave uses the cosine, so it starts at full height
        // in column 0 while the horizontal one starts at zero in row 0.
        sy = Clamped(std::trunc(i + s * KLCosDeg(deg, int64_t(j) * stepX)), f.h - 1);
        sx = Clamped(double(j) + dx, f.w - 1);
      } else {
        sx = Clamped(double(j) + dx, f.w - 1);
      }
      out[j] = f.in[size_t(sy) * f.w + sx];
    }
  }
  return 1;
}

// --- Ripple --------------------------------------------------------------------

int32_t gRippleInput = -1, gRippleIntensity = -1, gRippleDirection = -1, gRippleProgress = -1,
        gRippleFlatStart = -1, gRippleFlatEnd = -1;

constexpr SelItem kRippleDirections[] = {{"Circle", 0}, {"Horizontal", 1}, {"Vertical", 2}};
constexpr SelItem kRippleProgress[] = {{"Continuous", 0}, {"Natural", 1}};

const FieldDecl kRippleFields[] = {
    InputAField(&gRippleInput),
    {FieldType::Alpha, &gRippleIntensity, "Intensity", "Intensity", kNoFlags, 0, 0,
     "Defines the intensity of the waves."},
    {FieldType::Selector, &gRippleDirection, "Direction", "Flow Direction", kNoFlags, 0, 0,
     "Specifies the direction the waves will flow.", kRippleDirections},
    {FieldType::Selector, &gRippleProgress, "Progress", "Progress", kNoFlags, 0, 0,
     "Specifies the movement of the waves.", kRippleProgress},
    {FieldType::Bool, &gRippleFlatStart, "Flatstart", "Waves Starting Flat", kHideCurve, 0, 0,
     "Defines whether the waves starting flat or rough."},
    {FieldType::Bool, &gRippleFlatEnd, "Flatend", "Waves Ending Flat", kHideCurve, 0, 0,
     "Defines whether the waves ending flat or rough."},
};

int Ripple_Init(KLInstance* inst)
{
  SetFloat(inst, gRippleIntensity, 0.2);
  SetLong(inst, gRippleDirection, 0);
  SetLong(inst, gRippleProgress, 0);
  SetLong(inst, gRippleFlatStart, 0);
  SetLong(inst, gRippleFlatEnd, 0);
  // Ripple needs both sets: square roots for the distance from the centre and degrees for the
  // wave.
  KLSqrtMantissas();
  KLDegrees();
  return 1;
}

// Waves travelling out from the centre (or the middle column or row); both
// coordinates move by the same amount, so the picture shifts diagonally.
int Ripple_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  CopyFrame(f);
  const double t = f.t;
  // The wave height grows with the width of the frame: an intensity of 0.2 at 640 pixels gives 32
  // pixels.
  const double amplitude = 100 * ReadFloat(inst, gRippleIntensity, t, 0, 1) * f.w * 0.0025;
  const int32_t direction = ReadSwitch(inst, gRippleDirection);
  const bool natural = ReadSwitch(inst, gRippleProgress) == 1;
  const bool flatStart = ReadSwitch(inst, gRippleFlatStart) != 0;
  const bool flatEnd = ReadSwitch(inst, gRippleFlatEnd) != 0;
  if (!f.n) return 1;
  const KLSqrtTables& sq = KLSqrtMantissas();
  const KLDegreeTables& deg = KLDegrees();
  // Together with the factor 60 at the sine, this puts ten waves along the longer side: at 640
  // pixels k is 0.09375, and one wave is 64 pixels long.
  const double k = 60.0 / std::max(f.w, f.h);
  const int cx = f.w >> 1, cy = f.h >> 1;
  const double endFactor = t == 0 ? 0 : 1 - t;
  // The largest distance the waves cover, measured the same way as d in the loop: columns, rows or
  // a radius.
  double reach;
  if (direction == 1) reach = cx;
  else if (direction == 2) reach = cy;
  else reach = KLTableSqrt(sq, Squared(cx, cy));
  // In natural mode the waves fill a moving ring. With a reach of 400 it spans 0 to 200 at t =
  // 0.25 and 200 to 600 at t = 0.75; at t = 0 it is empty. Continuous mode covers the full reach
  // throughout.
  const double lo = natural ? std::max(0.0, 2 * t * reach - reach) : 0;
  const double hi = natural ? 2 * t * reach : reach;
  // The first term falls as t grows, so a given phase is found farther out and the waves travel
  // outward. The second makes the phase count from the ring's inner edge.
  const double phase0 = (reach - 2 * t * reach) * 0.0625 - k * lo;

  for (int i = 0; i < f.h; ++i) {
    const int y = i - cy;
    for (int j = 0; j < f.w; ++j) {
      const int x = j - cx;
      double d;
      if (direction == 1) d = std::abs(x);
      else if (direction == 2) d = std::abs(y);
      else d = KLTableSqrt(sq, Squared(x, y));
      // Skipped pixels keep what CopyFrame wrote, so that copy is needed here.
      if (!(lo <= d && d < hi)) continue;
      const double phase = k * d + phase0;
      // In the second half of the clip the phase is below 0 near the inner edge, so this widens
      // the still area beyond lo.
      if (natural && phase < 0) continue;
      double s = KLSinDeg(deg, Whole(60 * phase));
      // Both flags may be on: the waves then grow with t and shrink with 1 - t, and are highest in
      // the middle of the clip.
      if (flatStart) s *= t;
      if (flatEnd) s *= endFactor;
      const double shift = std::trunc(s * amplitude);
      const int sx = Clamped(j + shift, f.w - 1), sy = Clamped(i + shift, f.h - 1);
      f.out[size_t(i) * f.w + j] = f.in[size_t(sy) * f.w + sx];
    }
  }
  return 1;
}

// --- Swirl ---------------------------------------------------------------------

int32_t gSwirlInput = -1, gSwirlIntensity = -1, gSwirlFocusX = -1, gSwirlFocusY = -1, gSwirlDirection = -1,
        gSwirlProgress = -1;

constexpr SelItem kSwirlDirections[] = {{"Left", 0}, {"Right", 1}};
constexpr SelItem kSwirlProgress[] = {
    {"Original > Effect", 0}, {"Effect > Original ", 1}, {"Original > Effect > Original", 2}};

const FieldDecl kSwirlFields[] = {
    InputAField(&gSwirlInput),
    {FieldType::Alpha, &gSwirlIntensity, "Intensity", "Intensity", kNoFlags, 0, 0,
     "This option sets the swirl's strength."},
    {FieldType::Alpha, &gSwirlFocusX, "Focus X", "Focus X", kHideCurve, 0, 0,
     "Defines the center of the swirl on the x-axis."},
    {FieldType::Alpha, &gSwirlFocusY, "Focus Y", "Focus Y", kHideCurve, 0, 0,
     "Defines the center of the swirl on the y-axis."},
    {FieldType::Selector, &gSwirlDirection, "Direction", "Swirl Direction", kNoFlags, 0, 0,
     "This option adjusts the direction in which the whirlpool will flow.", kSwirlDirections},
    {FieldType::Selector, &gSwirlProgress, "Progress", "Progress", kNoFlags, 0, 0,
     "Sets the order the effect will be applied to the clip.", kSwirlProgress},
};

int Swirl_Init(KLInstance* inst)
{
  SetFloat(inst, gSwirlIntensity, 0.5);
  SetFloat(inst, gSwirlFocusX, 0.5);
  SetFloat(inst, gSwirlFocusY, 0.5);
  SetLong(inst, gSwirlDirection, 0);
  SetLong(inst, gSwirlProgress, 0);
  KLSqrtMantissas();
  KLDegrees();
  return 1;
}

// The picture turned about the focus by whole degrees, 1440 * Intensity at
// the focus, falling with the square of the distance to nothing at the
// farthest corner.
int Swirl_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  CopyFrame(f);
  const double t = f.t;
  // Time is cut to five decimals for the profile only; the animated fields are read at the uncut
  // t.
  const double steps = std::trunc(100000 * t) / 100000;
  // This comes to 4 * intensity * profile, and the factor 360 below turns it into degrees: an
  // intensity of 0.5 gives s = 2, or 720 degrees at the focus.
  const double s =
      0.04 * 100 * ReadFloat(inst, gSwirlIntensity, t, 0, 1) * Profile(ReadSwitch(inst, gSwirlProgress), steps);
  const double focusX = ReadFloat(inst, gSwirlFocusX, t, 0, 1), focusY = ReadFloat(inst, gSwirlFocusY, t, 0, 1);
  const bool right = ReadSwitch(inst, gSwirlDirection) == 1;
  if (!f.n) return 1;
  const KLSqrtTables& sq = KLSqrtMantissas();
  const KLDegreeTables& deg = KLDegrees();
  const int cx = Whole(f.w * focusX), cy = Whole(f.h * focusY);
  // Measured from the focus rather than the middle, so the turn fades out at the corner farthest
  // from wherever the focus lies.
  const int ox = std::max(cx, f.w - cx), oy = std::max(cy, f.h - cy);
  const double reach = KLTableSqrt(sq, Squared(ox, oy));
  const double k = s / (reach * reach);
  for (int i = 0; i < f.h; ++i)
    for (int j = 0; j < f.w; ++j) {
      const double x = double(j) - cx, y = double(i) - cy;
      const double r = reach - KLTableSqrt(sq, x * x + y * y);
      // Halfway to the reach r has halved and its square is a quarter, so with s = 2 the angle
      // there is 180 degrees instead of 720.
      const int theta = Whole(360 * k * r * r);
      const double c = KLCosDeg(deg, theta), sn = KLSinDeg(deg, theta);
      // The formulas turn the offset to read from, not the pixel to write, so the picture appears
      // to turn the opposite way. At 90 degrees, offset (10,0) reads from (0,-10) for right and
      // from (0,10) for left.
      const double u = right ? x * c + y * sn : x * c - y * sn;
      const double v = right ? y * c - x * sn : y * c + x * sn;
      // A turned offset can point outside the frame, where the clamp repeats the border pixels.
      const int sx = Clamped(cx + std::trunc(u + 0.5), f.w - 1);
      const int sy = Clamped(cy + std::trunc(v + 0.5), f.h - 1);
      f.out[size_t(i) * f.w + j] = f.in[size_t(sy) * f.w + sx];
    }
  return 1;
}

} // namespace

int Deflate_Declare(KLInstance* inst)
{
  // The array inside the wrapper is passed, not the wrapper, so DeclareRT receives a plain field
  // table as it does for the other effects.
  return DeclareRT(inst, "Filters/3D Warp/Deflate", "Deflate (KL plug-in SDK effect)", "Deflates the image.",
                   "Deflate", Deflate_Init, Deflate_Render, kDeflateFields.f);
}

int Inflate_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/3D Warp/Inflate", "Inflate (KL plug-in SDK effect)", "Inflates the image.",
                   "Inflate", Inflate_Init, Inflate_Render, kInflateFields.f);
}

int Glue_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/2D Warp/Glue", "Glue (KL plug-in SDK effect)",
                   "The image is pulled apart like glue.", "Glue", Glue_Init, Glue_Render, kGlueFields);
}

int Ripple_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/2D Warp//Ripple", "Ripple (KL plug-in SDK effect)", "The image ripples like water.",
                   "Ripple", Ripple_Init, Ripple_Render, kRippleFields);
}

int Swirl_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/2D Warp/Swirl", "Swirl (KL plug-in SDK effect)", "The image swirls around.", "Swirl",
                   Swirl_Init, Swirl_Render, kSwirlFields);
}

} // namespace kve
