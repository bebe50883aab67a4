// Clouds Generator: fractal noise by spectral synthesis. Random amplitudes
// shaped by a power law and random phases that drift with the clip time make
// a spectrum; its transform, normalised and optionally bent by a power
// curve, is stretched over the frame as a map between two colours.
#include "effects.h"
#include "klparams.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

#include "icons/clouds.xpm"

constexpr double kPi = 3.14159265358979323846;

// Field positions.
enum { kColorA, kOpacityA, kColorB, kOpacityB, kMeshSize, kSeed, kDimension, kPower, kPeriods };

struct CloudsLabels {
  const char* description;
  const char* colorA;
  const char* opacityA;
  const char* colorB;
  const char* opacityB;
  const char* meshSize;
  const char* seed;
  const char* dimension;
  const char* power;
  const char* periods;
} cloudsLabels;

void Clouds_Labels()
{
  cloudsLabels = {"This effect generates clouds. <br><br>Required inputs: None.",
                  "Color A",
                  "Opacity A",
                  "Color B",
                  "Opacity B",
                  "Mesh size",
                  "Random seed #",
                  "Dimension",
                  "Power",
                  "Number of periods"};
}

// The synthesis parameters of one render.
struct Synth {
  double randMax = 32767.0;
  double sqrt12 = std::sqrt(12.0);
  // Four draws add up to at most 4 * 32767, which this scales to 2 sqrt(12), about 6.93. Half that
  // sum gives sqrt(12), so a bias of 1 would centre the result on 0.
  double gaussScale = 2 * std::sqrt(12.0) / (4 * 32767.0);
  float bias = 1.0f; // 0 during the render: Gauss() then gives 0 .. 2 sqrt(12)
  int n = 2;

  // Adding four uniform draws approximates a bell curve. Each call uses up four values of the
  // random sequence, so adding, dropping or reordering calls changes the clouds that a stored seed
  // produces.
  double gauss() const
  {
    int sum = 0;
    for (int i = 0; i < 4; ++i) sum += KLRand() & 32767;
    return sum * gaussScale - bias * sqrt12;
  }
};

double phaseDraw() { return (KLRand() & 32767) / 32767.0; }

uint8_t opacityByte(double a)
{
  // Written as a negation so that a NaN also gives 0. Otherwise the share is truncated: 0.3 gives
  // 76.
  if (!(a > 0)) return 0;
  return a >= 1 ? 255 : uint8_t(int(a * 255));
}

// The spectrum of the render, Hermitian so that its transform is real.
void fillSpectrum(float* spectrum, const Synth& st, double h, double shift)
{
  const int n = st.n, half = n / 2;
  // Amplitude falls with the distance from the origin as r to the power -(h + 1), halved here
  // because the base is r squared. For h = 0.6 the exponent is -0.8, and the cell (2, 0) gets
  // 4^-0.8, about 0.33 of the amplitude at (1, 0).
  const double exponent = (h + 1) * -0.5;
  const auto set = [spectrum, n](int i, int j, double re, double im) {
    spectrum[2 * (size_t(i) * n + j)] = float(re);
    spectrum[2 * (size_t(i) * n + j) + 1] = float(im);
  };
  // This pass fills one quadrant with its borders and writes the conjugate of each cell at the
  // mirrored position, with index 0 mirroring to itself.
  for (int i = 0; i <= half; ++i)
    for (int j = 0; j <= half; ++j) {
      // The shift counts whole turns, so a whole number brings back the same phase. These waves
      // and those of the second pass turn in opposite directions, the latter at 0.33 of the speed,
      // which keeps the pattern from merely sliding along.
      const double phase = (phaseDraw() + shift) * 2 * kPi;
      double amplitude = 0;
      // The origin keeps amplitude 0, since 0 raised to a negative power would be infinite. No
      // gauss() draw is taken for it, which is part of the fixed draw order.
      if (i || j) {
        const double p = std::pow(double(i * i + j * j), exponent);
        amplitude = p * st.gauss();
      }
      const double re = amplitude * std::cos(phase), im = amplitude * std::sin(phase);
      set(i, j, re, im);
      set(i ? n - i : 0, j ? n - j : 0, re, -im);
    }
  // The cells at half the grid size on either axis or on both are their own mirrors, so a real
  // transform needs their imaginary parts to be 0. The mirrored write has just left -im there.
  spectrum[2 * (size_t(half) * n) + 1] = 0;
  spectrum[2 * size_t(half) + 1] = 0;
  spectrum[2 * (size_t(half) * n + half) + 1] = 0;
  // Fills the other pair of quadrants, without the borders that the first pass has written. For n
  // = 2 there are no such cells and the loop does not run.
  for (int i = 1; i < half; ++i)
    for (int j = 1; j < half; ++j) {
      const double phase = (phaseDraw() - 0.33 * shift) * 2 * kPi;
      const double g = st.gauss();
      const double amplitude = g * std::pow(double(i * i + j * j), exponent);
      const double re = amplitude * std::cos(phase), im = amplitude * std::sin(phase);
      set(i, n - j, re, im);
      set(n - i, j, re, -im);
    }
}

// One radix-2 transform of n complex values lying stride values apart.
void transform1(float* data, int n, size_t stride)
{
  // The data are interleaved real and imaginary floats; a stride of 1 walks along a row, a stride
  // of n down a column.
  const auto re = [data, stride](int k) -> float& { return data[2 * stride * size_t(k)]; };
  const auto im = [data, stride](int k) -> float& { return data[2 * stride * size_t(k) + 1]; };
  // Puts the values into bit-reversed order, which the in-place passes below need; n must be a
  // power of two. For n = 8, index 1 swaps with 4 and 3 with 6. Testing j > i swaps each pair
  // once, not back again.
  for (int i = 0, j = 0; i < n; ++i) {
    if (j > i) {
      std::swap(re(i), re(j));
      std::swap(im(i), im(j));
    }
    int m = n >> 1;
    // Adds one to j with its bits read in reverse: leading ones are cleared and the next bit is
    // set. After the last index m reaches 0, which ends the loop.
    while (m >= 1 && j >= m) {
      j -= m;
      m >>= 1;
    }
    j += m;
  }
  // Each pass joins pairs of finished transforms of length len into transforms of twice that
  // length.
  for (int len = 1; len < n; len <<= 1) {
    // Twiddle factors by recurrence: w advances by exp(-i pi / len).
    const double theta = -kPi / len;
    // cos(theta) - 1 is computed as -2 sin^2(theta / 2), because subtracting nearly equal numbers
    // would lose digits at small angles. The recurrence runs in double to keep its error from
    // building up in the float data.
    const double s = std::sin(0.5 * theta);
    const double wpr = -2.0 * s * s, wpi = std::sin(theta);
    double wr = 1.0, wi = 0.0;
    for (int m = 0; m < len; ++m) {
      for (int i = m; i < n; i += 2 * len) {
        const int j = i + len;
        const float tr = float(wr * re(j) - wi * im(j));
        const float ti = float(wr * im(j) + wi * re(j));
        // The far element is written first because it needs the old value of the near one.
        re(j) = re(i) - tr;
        im(j) = im(i) - ti;
        re(i) += tr;
        im(i) += ti;
      }
      // The line for wi needs wr from before the step, hence the saved copy.
      const double t = wr;
      wr = t * wpr - wi * wpi + wr;
      wi = wi * wpr + t * wpi + wi;
    }
  }
}

// Bilinear reach into the grid for one output column or row: the cell and
// the weight of its successor. A frame one pixel across uses the first cell.
struct Reach {
  int i0, i1;
  double f;
};

Reach reach(int pos, int extent, int n)
{
  // Avoids dividing by extent - 1 = 0.
  if (extent <= 1) return {0, 0, 0};
  // The first and last pixels land exactly on the first and last cells. With 101 pixels over 64
  // cells, pixel 50 gives 31.5: cells 31 and 32 with weight 0.5. At the far end both indices are
  // 63.
  const double e = (n - 1) * (double(pos) / (extent - 1));
  const int i0 = klfx::TruncClamp(std::floor(e), 0, n - 1);
  return {i0, std::min(i0 + 1, n - 1), e - i0};
}

} // namespace

// Transforms in place, rows and then columns, over 2 * n * n floats with n a power of two. No 1 /
// n^2 factor is applied; the renderer stretches the result to its own range anyway.
void CloudsTransform(float* data, int n)
{
  for (int r = 0; r < n; ++r) transform1(data + 2 * size_t(r) * n, n, 1);
  for (int c = 0; c < n; ++c) transform1(data + 2 * size_t(c), n, size_t(n));
}

int Clouds_Declare(KLInstance* inst)
{
  Clouds_Labels();
  const CloudsLabels& l = cloudsLabels;
  const auto tr = [inst](const char* text) { return KL_ADDR(inst->Services->KLTranslate(inst, "Clouds", text)); };
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"Clouds generator (KL2)\";");
  ScriptPrintf(inst, "eff.Name = \"Sources/Clouds Generator\";");
  ScriptPrintf(inst, "eff.Version = 10;");
  ScriptPrintf(inst, "eff.DescriptionW = (word *)" KL_PTR ";", tr(l.description));
  ScriptPrintf(inst, "eff.Icon = KLPicFromXPM( " KL_PTR " );", KL_ADDR(clouds_xpm));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&Clouds_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&Clouds_RenderVideo));
  // The returned ids are not stored: the enum of field positions addresses the parameters, so the
  // order of this table must match it.
  const struct {
    const char* type;
    const char* name;
    const char* label;
    const char* tail; // limits and flags
  } fields[] = {
    {"RGBcolor", "ColorA", l.colorA, "KLdfHideCurve"},
    {"Alpha", "OpacityA", l.opacityA, "KLdfHideCurve"},
    {"RGBcolor", "ColorB", l.colorB, "KLdfHideCurve"},
    {"Alpha", "OpacityB", l.opacityB, "KLdfHideCurve"},
    {"Long", "MeshSize", l.meshSize, "1.0, 9.0, KLdfBothLimits"},
    {"Long", "Seed", l.seed, "0.0, 65535.0, KLdfBothLimits"},
    {"Alpha", "Dimension", l.dimension, "0x0"},
    {"Alpha", "Power", l.power, "0x0"},
    {"Double", "Periods", l.periods, "0.0, 10000.0, KLdfMinLimit"},
  };
  for (const auto& f : fields)
    ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"%s\", \"%s\", (word *)" KL_PTR ", %s );", f.type, f.name,
                 tr(f.label), f.tail);
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

int Clouds_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  // Colour bytes run blue, green, red.
  const uint8_t blue[3] = {220, 0, 0}, white[3] = {255, 255, 255};
  s->KLParamSetColor(inst, kColorA, 0, blue, 0.2);
  s->KLParamSetColor(inst, kColorB, 0, white, 0.3);
  s->KLParamSetFloat(inst, kOpacityA, 0, 0.25, 0.0);
  s->KLParamSetFloat(inst, kOpacityB, 0, 0.35, 1.0);
  s->KLParamSetFloat(inst, kDimension, 0, 0.4, 0.8);
  s->KLParamSetFloat(inst, kPower, 0, 0.5, 0.4);
  s->KLParamSetFloat(inst, kPeriods, 0, 0.5, 1.0);
  s->KLParamSetLong(inst, kMeshSize, 0, 6);
  s->KLParamSetLong(inst, kSeed, 0, 12345);
  return 1;
}

KLPicture* Clouds_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const double t = inst->ClipTime;
  KLPicture* pic = s->KLPicNew(inst->Width, inst->Height);
  if (!pic) {
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }

  uint8_t a[4] = {0, 0, 0, 0}, b[4] = {0, 0, 0, 0};
  s->KLParamGetColor(inst, kColorA, 0, a, t);
  // The alpha byte is set after the colour is read, so the fourth byte comes from the opacity
  // whatever the colour call leaves there.
  a[3] = opacityByte(s->KLParamGetFloat(inst, kOpacityA, 0, t));
  s->KLParamGetColor(inst, kColorB, 0, b, t);
  b[3] = opacityByte(s->KLParamGetFloat(inst, kOpacityB, 0, t));
  const double dimension = s->KLParamGetFloat(inst, kDimension, 0, t);
  const double power = s->KLParamGetFloat(inst, kPower, 0, t);
  const double periods = s->KLParamGetFloat(inst, kPeriods, 0, t);
  const int32_t seed = s->KLParamGetLong(inst, kSeed, 0);
  // Holds the grid between 2 x 2 and 512 x 512 cells; the default of 6 gives 64 x 64.
  const int mesh = std::clamp(s->KLParamGetLong(inst, kMeshSize, 0), 1, 9);

  Synth st;
  st.n = 1 << mesh;
  // Reseeding for each frame repeats the same draws, so with steady parameters only the phase
  // shift differs between frames and the clouds move instead of flickering.
  KLSrand(unsigned(seed));
  st.bias = 0;
  // Dimension 0 gives h = 3, smooth clouds with little fine detail; 1 gives 0.0001, far rougher
  // ones. The default of 0.8 gives about 0.6.
  const double h = 3.0 - 2.9999 * dimension;
  const double e = 2 * power;
  const int n = st.n;
  const size_t cells = size_t(n) * size_t(n);

  auto* spectrum = static_cast<float*>(std::calloc(cells * 2, sizeof(float)));
  auto* grid = static_cast<uint8_t*>(std::malloc(cells));
  // The one way out for a failed allocation and for an abort. Freeing a null pointer does nothing,
  // so it does not matter which allocation failed.
  const auto fail = [&]() -> KLPicture* {
    std::free(spectrum);
    std::free(grid);
    s->KLPicFree(pic);
    return nullptr;
  };
  if (!spectrum || !grid) return fail();

  fillSpectrum(spectrum, st, h, periods * t);
  CloudsTransform(spectrum, n);

  // Real parts, bent by the power curve, into -1 .. 1. Values that overflowed
  // (extreme Dimension or Power) take the middle.
  double lo = 1e50, hi = -1e50;
  for (size_t i = 0; i < cells; ++i) {
    double v = spectrum[2 * i];
    // Only positive values are bent, as a negative base with a fractional exponent gives NaN. At
    // Power 0.5 the exponent is 1 and the step is skipped.
    if (e != 1.0 && v > 0) v = std::pow(v, e);
    spectrum[2 * i] = float(v);
    // Tested after narrowing to float: a value finite as a double can still overflow there, and
    // one infinity would spoil the range for all cells.
    if (std::isfinite(spectrum[2 * i])) {
      lo = std::min(lo, double(spectrum[2 * i]));
      hi = std::max(hi, double(spectrum[2 * i]));
    }
  }
  const double mid = (hi + lo) / 2, span = (hi - lo) / 2;
  for (size_t i = 0; i < cells; ++i) {
    double v = (spectrum[2 * i] - mid) / span;
    // The negated test also catches NaN, including 0 / 0 from a completely flat field, and turns
    // it into 0, which is stored as 127.
    if (!(v >= -1)) v = v > 1 ? 1 : v < -1 ? -1 : 0;
    if (v > 1) v = 1;
    grid[i] = uint8_t(int((v + 1) * 255 * 0.5));
  }

  const int w = pic->Width, ph = pic->Height;
  const auto g = [grid, n](int row, int col) { return double(grid[size_t(row) * n + col]); };
  for (int y = 0; y < ph; ++y) {
    const Reach ry = reach(y, ph, n);
    uint8_t* p = pic->Pixels32 + size_t(y) * w * 4;
    for (int x = 0; x < w; ++x, p += 4) {
      const Reach rx = reach(x, w, n);
      const double fx = rx.f, fy = ry.f;
      const double value = fx * ((1 - fy) * g(ry.i0, rx.i1) + fy * g(ry.i1, rx.i1)) +
                           (1 - fx) * ((1 - fy) * g(ry.i0, rx.i0) + fy * g(ry.i1, rx.i0));
      // The factor is 4096 / 255, turning the grid value into a weight out of 4096 to suit the
      // shift by 12. A value of 51 gives 819, a fifth of the way from colour A to colour B;
      // opacity is mixed like the colour channels.
      const int m = value < 0 ? 0 : int(value * 16.062745098039215);
      for (int c = 0; c < 4; ++c) p[c] = uint8_t((a[c] * (4096 - m) + b[c] * m) >> 12);
    }
    // An abort is looked for once per row; the partly drawn picture is then dropped, not returned.
    if (s->KLRenderAborted(inst)) return fail();
  }
  std::free(spectrum);
  std::free(grid);
  return pic;
}
