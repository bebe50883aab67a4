// Bump: the alpha or brightness of a picture read as a relief and lit from a
// directional light with ambient, diffuse and specular terms, after an
// optional displacement of the pixels by that relief (two redistributions
// and a refraction). Renders at the depth of the render, 32 or 64 bits.
#include "effects.h"
#include "klparams.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

#include "icons/bump.xpm"

constexpr double kPi = 3.141592653589793;

// Field numbers, in the order in which Bump_Declare adds the fields. Moving an entry in one place
// only would make the callbacks read the wrong parameter.
enum {
  kInput,
  kMask,
  kMaskSource,
  kAmbient,
  kDiffuse,
  kSpecular,
  kShiness,
  kAsimuth,
  kDelta,
  kSlope,
  kDisplacementType,
  kDisplacement
};

// The array positions are the selector values: mask source 1 is the intensity, and displacement
// types 1 to 3 pick the routines in Bump_Shade.
struct BumpLabels {
  const char* description;
  const char* maskSources[2];
  const char* displacementTypes[4];
} bumpLabels;

void Bump_Labels()
{
  bumpLabels = {"Bump",
                {"Alpha", "Intensity"},
                {"No displacement", "Displacement Normalized", "Lens Normalized", "Refraction"}};
}

// Pixels of either plane: 64-bit pictures carry 16-bit channels.
bool deep(const KLPicture* p) { return !p->Pixels32 && p->Pixels64; }

// Returns the channel in the picture's own range, 0 to 255 or 0 to 65535. Channels 0 to 2 are
// blue, green and red, and 3 is alpha. There is no bounds check, so callers clamp or loop within
// the picture.
int get(const KLPicture* p, int x, int row, int c)
{
  const size_t i = (size_t(row) * size_t(p->Width) + size_t(x)) * 4 + size_t(c);
  return deep(p) ? p->Pixels64[i] : p->Pixels32[i];
}

// The value has to be in range for the depth already: the cast wraps, so 256 would be stored as 0
// in an 8-bit picture.
void put(KLPicture* p, int x, int row, int c, int v)
{
  const size_t i = (size_t(row) * size_t(p->Width) + size_t(x)) * 4 + size_t(c);
  if (deep(p)) p->Pixels64[i] = uint16_t(v);
  else p->Pixels32[i] = uint8_t(v);
}

// A channel of pic in the scale of a picture of the other depth when asked.
int scaled(int v, bool fromDeep, bool toDeep)
{
  // 257 maps the ends of the ranges onto each other, as 255 * 257 = 65535. The way back rounds
  // down, so 65534 becomes 254.
  if (fromDeep == toDeep) return v;
  return toDeep ? v * 257 : v / 257;
}

// A channel of the mask on the 16-bit scale, by the mask source.
int maskHeight(const KLPicture* m, int x, int row, int source)
{
  const bool d = deep(m);
  const int v = source == 1 ? (get(m, x, row, 0) + get(m, x, row, 1) + get(m, x, row, 2)) / 3 : get(m, x, row, 3);
  return d ? v : v * 257;
}

// A sample position as a whole pixel and its fraction 0..1; positions far
// outside any picture are held where the edge repeats anyway.
void split(float v, int& whole, float& frac)
{
  // Only a value that is not a number differs from itself; it would have no defined conversion to
  // int.
  if (!(v == v)) v = 0;
  // The small offset lifts positions that rounding left just below a whole number: 6.9999995
  // becomes pixel 7, and its slightly negative fraction is then clamped to 0. The limits keep the
  // conversion to int in range.
  const double t = std::clamp(double(v) + 0.000001, -1.0e6, 1.0e6);
  whole = int(std::floor(t));
  frac = std::clamp(float(double(v) - whole), 0.0f, 1.0f);
}

// Writes the blue, green and red of target's pixel (x, row) from the
// bilinear sample of source at (sx, sy) in target's pixel coordinates; rows
// and columns beyond the source repeat its edge.
void sampleInto(KLPicture* target, const KLPicture* source, int x, int row, float sx, float sy)
{
  int cx, cy;
  float fx, fy;
  split(sx, cx, fx);
  split(sy, cy, fy);
  // Goes from target's coordinates through the frame to the source's. Holding the position to
  // -1..Width keeps both neighbours on the edge pixel when it lies outside. The source needs at
  // least one row and column, or the clamps below would have their limits reversed.
  const int col = std::clamp(target->X + cx - source->X, -1, int(source->Width));
  const int r = std::clamp(target->Y - source->Y + cy, -1, int(source->Height));
  const int c0 = std::clamp(col, 0, source->Width - 1), c1 = std::clamp(col + 1, 0, source->Width - 1);
  const int r0 = std::clamp(r, 0, source->Height - 1), r1 = std::clamp(r + 1, 0, source->Height - 1);
  const bool fromDeep = deep(source), toDeep = deep(target);
  const int top = toDeep ? 65535 : 255;
  // Alpha is left out on purpose: during a displacement target's alpha holds the relief, which the
  // shading reads afterwards.
  for (int ch = 0; ch < 3; ++ch) {
    float v = (1 - fx) * (1 - fy) * float(get(source, c0, r0, ch)) + fx * (1 - fy) * float(get(source, c1, r0, ch)) +
              (1 - fx) * fy * float(get(source, c0, r1, ch)) + fx * fy * float(get(source, c1, r1, ch));
    // Converted while still a float, so the fraction is dropped only once, in the final clamp.
    if (fromDeep != toDeep) v = toDeep ? v * 257 : v / 257;
    put(target, x, row, ch, klfx::TruncClamp(v, 0, top));
  }
}

// The relief of a displacement: target's alpha on the 8-bit scale, whatever
// the depth, so that the 8-bit formulas move a 64-bit picture as far as a
// 32-bit one.
struct Relief {
  const KLPicture* pic;
  int operator()(int x, int y) const
  {
    const int a = get(pic, x, y, 3);
    return deep(pic) ? a / 257 : a;
  }
};

// The source to read from: itself, or a copy when it is also the target
// (its colours change while the target is written).
const KLPicture* readable(KLPicture* target, const KLPicture* source, KLPicture** copy, KLInstance* inst)
{
  *copy = nullptr;
  // The caller frees *copy when it is set. A null result means that the copy failed.
  if (source != target) return source;
  *copy = inst->Services->KLPicCopy(target);
  return *copy;
}

// Both redistributions: every pixel moves by the running sums of weights
// along its row and its column. weightV and weightH give a pixel's share
// in the column total and the row total; runV and runH its share in the
// running sums.
template <class WV, class RV, class WH, class RH>
int redistribute(KLPicture* target, const KLPicture* source, KLInstance* inst, WV weightV, RV runV, WH weightH,
                 RH runH)
{
  // Reading positions come from cumulative sums: a pixel reads at the share of the total weight
  // reached so far, times the width or height. A heavy pixel therefore advances the position
  // farther through the source than a light one. Returns 1, or 0 when memory runs out.
  const KLHostServices* s = inst->Services;
  const int W = target->Width, Hh = target->Height;
  const size_t cells = size_t(W + 1) * size_t(Hh + 1);
  // S holds the running column sums for each pixel and C the column totals. They are gathered
  // beforehand because the pixels are written row by row.
  auto* S = static_cast<int64_t*>(std::malloc(cells * sizeof(int64_t)));
  auto* C = static_cast<int64_t*>(std::malloc(size_t(W + 1) * sizeof(int64_t)));
  KLPicture* copy = nullptr;
  // The copy is attempted only when both tables exist, so the failure branch has just the tables
  // to free.
  const KLPicture* src = S && C ? readable(target, source, &copy, inst) : nullptr;
  if (!src) {
    std::free(S);
    std::free(C);
    s->KLSetLocalError(inst, kTextMemory);
    return 0;
  }
  for (int x = 0; x < W; ++x) {
    int64_t total = 0, run = 0;
    for (int y = 0; y < Hh; ++y) {
      total += weightV(x, y);
      run += runV(x, y);
      S[size_t(y) * size_t(W + 1) + size_t(x)] = run;
    }
    C[x] = total;
  }
  for (int y = 0; y < Hh; ++y) {
    int64_t R = 0;
    for (int x = 0; x < W; ++x) R += weightH(x, y);
    int64_t Q = 0;
    for (int x = 0; x < W; ++x) {
      // The sum includes the pixel itself. With row weights 100, 100, 300, 100 and a width of 4,
      // the total is 600 and the third pixel reads at 4 / 600 * 500 = 3.33.
      Q += runH(x, y);
      // A single column or row has nowhere to move to.
      const float sx = W > 1 && R != 0 ? float(double(W) / double(R) * double(Q)) : float(x);
      const float sy =
        Hh > 1 && C[x] != 0 ? float(double(Hh) / double(C[x]) * double(S[size_t(y) * size_t(W + 1) + size_t(x)]))
                            : float(y);
      sampleInto(target, src, x, y, sx, sy);
    }
  }
  if (copy) s->KLPicFree(copy);
  std::free(S);
  std::free(C);
  return 1;
}

// Builds the relief, displaces the colours if asked, then lights them. Returns a new picture that
// the caller owns, or null with an error set. At least one of in and mask has to be given;
// Bump_RenderVideo checks this.
KLPicture* Bump_Shade(KLInstance* inst, const KLPicture* in, const KLPicture* mask, float ambient, float diffuse,
                      float specular, float shininess, double azimuth, double delta, float factor, int maskSource,
                      int displacementType, float displacement)
{
  const KLHostServices* s = inst->Services;
  // The constant is 1 / 1280, so the factor applies as it stands at a width of 1280 and is halved
  // at 640. Neighbouring pixels lie farther apart in a smaller render and differ more, which this
  // evens out.
  const double H = inst->Width * double(factor) * 0.00078125;
  const bool toDeep = inst->Depth > 32;
  KLPicture* out;
  if (in) {
    out = toDeep ? s->KLPicNew64(in->Width, in->Height) : s->KLPicNew(in->Width, in->Height);
    if (out) {
      out->X = in->X;
      out->Y = in->Y;
    }
  } else {
    // Without an input the relief is lit on plain grey: 0xC8C8 is 200 * 257, the same grey at 16
    // bits.
    out = toDeep ? s->KLPicNew64(inst->Width, inst->Height) : s->KLPicNew(inst->Width, inst->Height);
    if (out)
      for (int r = 0; r < out->Height; ++r)
        for (int c = 0; c < out->Width; ++c)
          for (int ch = 0; ch < 3; ++ch) put(out, c, r, ch, toDeep ? 0xC8C8 : 200);
  }
  if (!out) {
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  const int W = out->Width, Hh = out->Height;
  const int top = toDeep ? 65535 : 255;
  const bool displace = displacementType >= 1 && displacementType <= 3;

  // Used only for an 8-bit output with a mask, to keep the mask's 16-bit precision for the slopes.
  // Otherwise the relief lives in out's alpha.
  uint16_t* heights = nullptr;
  // With no mask the input supplies its own relief, so in is not null here.
  if (!mask) {
    const bool fromDeep = deep(in);
    for (int r = 0; r < Hh; ++r)
      for (int c = 0; c < W; ++c) {
        const int v = maskSource == 1 ? (get(in, c, r, 0) + get(in, c, r, 1) + get(in, c, r, 2)) / 3 : get(in, c, r, 3);
        put(out, c, r, 3, scaled(v, fromDeep, toDeep));
      }
  } else {
    if (!toDeep) {
      // Zeroed, because pixels that the mask does not cover are not written and count as height 0.
      // At least one element is requested, so that a null can only mean a failure.
      heights = static_cast<uint16_t*>(std::calloc(std::max<size_t>(size_t(W) * size_t(Hh), 1), sizeof(uint16_t)));
      if (!heights) {
        s->KLPicFree(out);
        s->KLSetLocalError(inst, kTextMemory);
        return nullptr;
      }
    }
    // The overlap of both pictures in frame coordinates. With out at 0, 100 wide, and the mask at
    // 80, 50 wide, columns 80 to 99 take mask columns 0 to 19. Without overlap the loops do not
    // run.
    const int x0 = std::max<int>(out->X, mask->X), x1 = std::min(out->X + W, mask->X + mask->Width);
    const int y0 = std::max<int>(out->Y, mask->Y), y1 = std::min(out->Y + Hh, mask->Y + mask->Height);
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        const int v = maskHeight(mask, x - mask->X, y - mask->Y, maskSource);
        if (heights) heights[size_t(y - out->Y) * size_t(W) + size_t(x - out->X)] = uint16_t(v);
        else put(out, x - out->X, y - out->Y, 3, v);
      }
    // The displacement routines read the relief from out's alpha, so it needs an 8-bit version
    // there: 51400 / 257 = 200.
    if (heights && displace)
      for (int r = 0; r < Hh; ++r)
        for (int c = 0; c < W; ++c) put(out, c, r, 3, heights[size_t(r) * size_t(W) + size_t(c)] / 257);
  }

  const KLPicture* colours = in ? in : out;
  if (displace) {
    static int (*const routines[])(KLPicture*, const KLPicture*, float, KLInstance*) = {
      Bump_DisplaceNormalized, Bump_DisplaceLens, Bump_DisplaceRefraction};
    // The strength is passed inverted: a displacement of 0.8 arrives as k = 0.2, and the routines
    // move pixels farther as k falls.
    if (routines[displacementType - 1](out, in ? in : out, 1 - displacement, inst) != 1) {
      std::free(heights);
      s->KLPicFree(out);
      s->KLSetLocalError(inst, kTextMemory);
      return nullptr;
    }
    // The moved colours are now in out, at the output's depth. Shading the input again would
    // discard the displacement.
    colours = out;
  }

  // A unit vector for the light. A delta of 0 gives (0, 0, 1), straight onto the picture, and the
  // azimuth then has no effect.
  const double L0 = -std::cos(azimuth) * std::sin(delta), L1 = -std::sin(azimuth) * std::sin(delta);
  const double L2 = std::cos(delta);
  const double unit = heights ? 65535.0 : top;
  // Height as 0 to 1 from either store. Reading out's alpha while out is being shaded works
  // because the loop below writes channels 0 to 2 only.
  const auto h = [&](int x, int y) -> double {
    if (heights) return heights[size_t(y) * size_t(W) + size_t(x)] / unit;
    return get(out, x, y, 3) / unit;
  };
  const bool fromDeep = deep(colours);
  for (int y = 0; y < Hh; ++y) {
    for (int x = 0; x < W; ++x) {
      // Beyond the border the height counts as 0, so a relief that is raised at the edge is lit
      // there as a slope.
      double gx = (x > 0 ? h(x - 1, y) : 0) - (x + 1 < W ? h(x + 1, y) : 0);
      double gy = (y > 0 ? h(x, y - 1) : 0) - (y + 1 < Hh ? h(x, y + 1) : 0);
      gx *= H;
      gy *= H;
      // The surface normal is (gx, gy, 1) scaled to length 1, which makes n its third component.
      // The added 1 keeps the root above zero on flat ground.
      const double n = 1 / std::sqrt(gx * gx + gy * gy + 1);
      const double dot = n * (gx * L0 + gy * L1 + L2);
      double I = ambient;
      // A surface turned away from the light gets the ambient term alone.
      if (dot > 0) {
        // Third component of the light reflected about the normal, which is its match with a
        // viewer looking straight on. The absolute value keeps the base of the power from being
        // negative, where a fractional exponent has no real result.
        const double r = std::fabs(2 * dot * n - L2);
        I = std::pow(r, double(shininess)) * specular + diffuse * dot + ambient;
      }
      // Written as a negated test so that a result that is not a number turns into 0 as well.
      if (!(I > 0)) I = 0;
      for (int ch = 0; ch < 3; ++ch) {
        // When colours is out itself, each pixel is read before it is overwritten and no
        // neighbour's colour is used, so shading in place works. An intensity of 1.4 takes 200 to
        // 280, which is held at 255 in an 8-bit picture.
        const double v = scaled(get(colours, x, y, ch), fromDeep, toDeep) * I;
        put(out, x, y, ch, int(std::min(v, double(top))));
      }
    }
    // Asked once per row. An abort frees everything and returns null like a failure, but with no
    // message.
    if (s->KLRenderAborted(inst)) {
      std::free(heights);
      s->KLPicFree(out);
      s->KLSetLocalError(inst, nullptr);
      return nullptr;
    }
  }
  std::free(heights);
  return out;
}

} // namespace

// ---------------------------------------------------------------------------
// Displacements

int Bump_DisplaceNormalized(KLPicture* target, const KLPicture* source, float k, KLInstance* inst)
{
  // Moves pixels by the slope of the relief in target's alpha. The slopes of that alpha stay valid
  // while the colours are written, since sampleInto leaves alpha alone.
  const int W = target->Width, Hh = target->Height;
  const Relief h{target};
  // The slope at which the displacement saturates: k = 0.2 gives 55, and a smaller k makes gentler
  // slopes count in full. The lower bound of 1 protects the division in clampG.
  const int D = std::max(std::min(int(std::clamp(k * 250 + 5 + 0.0001f, -1.0e6f, 1.0e6f)), 255), 1);
  // Stretches slopes within the limit to -255..255 and cuts off the rest: with D = 55, a slope of
  // 20 becomes 92 and one of 60 becomes 255.
  const auto clampG = [D](int g) { return g > D ? 255 : g < -D ? -255 : g * 255 / D; };
  // Height above minus height below, in -255..255. The first and last rows have one neighbour and
  // use a plain difference. Inside, three columns are averaged, and the 6 is three columns times a
  // distance of two rows; the side columns use their own column only.
  const auto vertical = [&](int x, int y) -> int {
    if (Hh < 2) return 0;
    if (y == 0) return h(x, 0) - h(x, 1);
    if (y == Hh - 1) return h(x, y - 1) - h(x, y);
    if (x > 0 && x < W - 1)
      return (h(x + 1, y - 1) + h(x, y - 1) + h(x - 1, y - 1) - h(x + 1, y + 1) - h(x, y + 1) - h(x - 1, y + 1)) / 6;
    return (h(x, y - 1) - h(x, y + 1)) / 2;
  };
  // The same scheme turned by 90 degrees: left minus right, averaged over three rows where they
  // exist.
  const auto horizontal = [&](int x, int y) -> int {
    if (W < 2) return 0;
    if (x == 0) return h(0, y) - h(1, y);
    if (x == W - 1) return h(x - 1, y) - h(x, y);
    if (y > 0 && y < Hh - 1)
      return (h(x - 1, y + 1) + h(x - 1, y) + h(x - 1, y - 1) - h(x + 1, y + 1) - h(x + 1, y) - h(x + 1, y - 1)) / 6;
    return (h(x - 1, y) - h(x + 1, y)) / 2;
  };
  // Adding 255 makes the weights 0 to 510, so the running sums never step back. Totals use the
  // plain slope and running sums the stretched one; both must get the same offset to stay
  // comparable.
  return redistribute(
    target, source, inst, [&](int x, int y) { return vertical(x, y) + 255; },
    [&](int x, int y) { return clampG(vertical(x, y)) + 255; }, [&](int x, int y) { return horizontal(x, y) + 255; },
    [&](int x, int y) { return clampG(horizontal(x, y)) + 255; });
}

int Bump_DisplaceLens(KLPicture* target, const KLPicture* source, float k, KLInstance* inst)
{
  // Falls from 255 at k = 0 to 1 at k = 1, and k = 0.2 gives 204. It sets how strongly alpha
  // counts against the constant part of the weight.
  const int E = std::min(int(std::clamp((1 - k) * 254 + 1 + 0.5f, 0.0f, 1.0e6f)), 255);
  const int unit = deep(target) ? 65535 : 255;
  // With E = 204 the weights run from 128 at alpha 0 to 332 at full alpha. The constant part keeps
  // the totals above zero. Alpha is scaled by its own depth, so 16-bit heights keep their finer
  // steps up to the division.
  const auto l = [&](int x, int y) { return E * get(target, x, y, 3) / unit + 128; };
  return redistribute(target, source, inst, l, l, l, l);
}

// Shifts each pixel along the smoothed slope of the relief, independently of the row and column
// sums that the other two displacements use.
int Bump_DisplaceRefraction(KLPicture* target, const KLPicture* source, float k, KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const int W = target->Width, Hh = target->Height;
  const size_t n = std::max<size_t>(size_t(W) * size_t(Hh), 1);
  auto* gx = static_cast<int16_t*>(std::malloc(n * sizeof(int16_t)));
  auto* gy = static_cast<int16_t*>(std::malloc(n * sizeof(int16_t)));
  KLPicture* copy = nullptr;
  const KLPicture* src = gx && gy ? readable(target, source, &copy, inst) : nullptr;
  if (!src) {
    std::free(gx);
    std::free(gy);
    s->KLSetLocalError(inst, kTextMemory);
    return 0;
  }
  // The shift in pixels for a full slope of 255, from 0 at k = 1 to 255 at k = 0.
  const int c = klfx::TruncClamp(std::clamp((1 - k) * 255 + 0.5f, -1.0f, 1000.0f), 0, 255);
  const Relief h{target};
  const auto at = [W](int x, int y) { return size_t(y) * size_t(W) + size_t(x); };
  // Slopes are left minus right and above minus below, halved inside because the neighbours are
  // two pixels apart. A picture one pixel wide or high has slope 0 in that direction.
  for (int y = 0; y < Hh; ++y)
    for (int x = 0; x < W; ++x) {
      int g = 0;
      if (W > 1) g = x == 0 ? h(0, y) - h(1, y) : x == W - 1 ? h(x - 1, y) - h(x, y) : (h(x - 1, y) - h(x + 1, y)) / 2;
      gx[at(x, y)] = int16_t(g);
      g = 0;
      if (Hh > 1)
        g = y == 0 ? h(x, 0) - h(x, 1) : y == Hh - 1 ? h(x, y - 1) - h(x, y) : (h(x, y - 1) - h(x, y + 1)) / 2;
      gy[at(x, y)] = int16_t(g);
    }
  // A 5 x 5 mean that evens out the slopes; the outer two rows and columns keep their raw values.
  // It runs in place, so each sum takes in results already smoothed above and to the left. A
  // separate buffer or another scan order would change the picture.
  if (W >= 3 && Hh >= 5)
    for (int y = 2; y <= Hh - 3; ++y)
      for (int x = 2; x <= W - 3; ++x)
        for (int16_t* t : {gx, gy}) {
          int sum = 0;
          for (int j = -2; j <= 2; ++j)
            for (int i = -2; i <= 2; ++i) sum += t[at(x + i, y + j)];
          t[at(x, y)] = int16_t(sum / 25);
        }
  // A slope of 51 with c = 204 reads 40.8 pixels farther on. Positions outside the source repeat
  // its edge.
  for (int y = 0; y < Hh; ++y)
    for (int x = 0; x < W; ++x)
      sampleInto(target, src, x, y, float(x) + float(c) * float(gx[at(x, y)]) / 255.0f,
                 float(y) + float(c) * float(gy[at(x, y)]) / 255.0f);
  if (copy) s->KLPicFree(copy);
  std::free(gx);
  std::free(gy);
  return 1;
}

// ---------------------------------------------------------------------------
// Declaration and callbacks

int Bump_Declare(KLInstance* inst)
{
  // Under another host the effect is not offered, and the function leaves before anything is
  // declared.
  if (!HostIs(inst, "Kelmora")) return 0;
  Bump_Labels();
  // A reference to the static labels, not a copy: the address of the description goes into the
  // script and has to outlive this call.
  const BumpLabels& l = bumpLabels;
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"Bump KL2 native\";");
  ScriptPrintf(inst, "eff.Name = \"Complex Filters/Bump\";");
  ScriptPrintf(inst, "eff.Version = 4;");
  ScriptPrintf(inst, "eff.Description = (char *)" KL_PTR ";", KL_ADDR(l.description));
  ScriptPrintf(inst, "eff.Icon = KLPicFromXPM( " KL_PTR " );", KL_ADDR(bump_xpm));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&Bump_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&Bump_RenderVideo));
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Input\", \"Input\" );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Input\", \"Mask\" );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Selector\", \"Mask source\" );");
  // The index is the stored value that maskHeight and Bump_Shade compare with 1.
  for (unsigned i = 0; i < 2; ++i)
    ScriptPrintf(inst, "DataFieldSelItemAdd( &eff.df, \"Mask source\", \"%s\", 0x%X );", l.maskSources[i], i);
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"FloatA\", \"Ambient\", 0.0, 1.0, \"both\", 0x008F00 );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"FloatA\", \"Diffuse\", 0.0, 1.0, \"both\", 0x00CF00 );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"FloatA\", \"Specular\", 0.0, 1.0, \"both\", 0x00FF00 );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"FloatA\", \"Shiness\", 0.01, 100.0, \"bottom\", 0xFFFFFF );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Angle\", \"Asimuth\", 0xFFFF00 );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Angle\", \"Delta\", 0.0, 90.0, \"none\", 0xBF1F00 );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"FloatA\", \"Slope\", -20.0, 20.0, \"none\", 0xDF7F00 );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Selector\", \"Displacement type\" );");
  // Value 0 means no displacement. Values 1 to 3 have to keep the order of the routines table in
  // Bump_Shade.
  for (unsigned i = 0; i < 4; ++i)
    ScriptPrintf(inst, "DataFieldSelItemAdd( &eff.df, \"Displacement type\", \"%s\", 0x%X );",
                 l.displacementTypes[i], i);
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"FloatA\", \"Displacement\", 0.0, 1.0, \"both\", 0xFFFF00 );");
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

// Connects the input to the previous track and sets the curves. The mask and both selectors are
// left alone.
int Bump_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  s->KLParamSetInput(inst, kInput, 0, intptr_t(s->KLPreviousTrack()));
  s->KLParamSetFloat(inst, kAmbient, 0, 0.0, 0.0);
  s->KLParamSetFloat(inst, kDiffuse, 0, 0.1, 0.8);
  s->KLParamSetFloat(inst, kSpecular, 0, 0.2, 0.6);
  s->KLParamSetFloat(inst, kShiness, 0, 0.5, 0.3);
  s->KLParamSetFloat(inst, kAsimuth, 0, 0.7, 0.2);
  s->KLParamSetFloat(inst, kDelta, 0, 0.8, 0.125);
  s->KLParamSetFloat(inst, kSlope, 0, 1.0, 0.6);
  s->KLParamSetFloat(inst, kDisplacement, 0, 0.9, 0.8);
  return 1;
}

// Either input may be missing, but not both: a mask alone is lit on grey, and an input alone
// supplies its own relief. An input that is assigned but fails to render ends the call, so it is
// not mistaken for a missing one.
KLPicture* Bump_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  void* input = s->KLParamGetInput(inst, kInput, 0);
  void* maskHandle = s->KLParamGetInput(inst, kMask, 0);
  if (!input && !maskHandle) {
    s->KLSetLocalError(inst, "Inputs are not assigned");
    return nullptr;
  }
  KLPicture* in = input ? s->KLRenderPic(inst, input, inst->Time) : nullptr;
  KLPicture* mask = nullptr;
  if (maskHandle) {
    // Asked for at 64 bits whatever the output's depth, because the shading works on small height
    // differences, which 8-bit steps would turn into visible terraces.
    mask = s->KLRenderPicDepth(inst, maskHandle, inst->Time, 64);
    if (!mask) return nullptr;
  }
  if (input && !in) return nullptr;
  // A picture with neither pixel plane could not be read by get.
  if ((in && !in->Pixels32 && !in->Pixels64) || (mask && !mask->Pixels32 && !mask->Pixels64)) {
    s->KLSetLocalError(inst, "Unsupported pixel depth");
    return nullptr;
  }
  const float t = float(inst->ClipTime);
  const auto f = [&](int field) { return float(s->KLParamGetFloat(inst, field, 0, t)); };
  const float ambient = f(kAmbient), diffuse = f(kDiffuse), specular = f(kSpecular), shininess = f(kShiness);
  const float asimuth = f(kAsimuth), delta = f(kDelta), slope = f(kSlope), displacement = f(kDisplacement);
  const int type = s->KLParamGetLong(inst, kDisplacementType, 0);
  const int maskSource = s->KLParamGetLong(inst, kMaskSource, 0);
  // Both angles are stored as parts of a full turn: a delta of 0.125 becomes 45 degrees. The
  // azimuth is counted from a quarter turn and in the opposite direction, so 0.25 becomes 0.
  return Bump_Shade(inst, in, mask, ambient, diffuse, specular, shininess, kPi / 2 - 2 * kPi * asimuth,
                    2 * kPi * delta, 2 * slope, maskSource, type, displacement);
}
