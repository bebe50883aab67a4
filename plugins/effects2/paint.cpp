// Filters that give the frame a painted or printed look: NewsPrint, Oil Paint
// and Roman Mosaic.
#include "kveffects.h"

#include <new>
#include <vector>

namespace kve {

namespace {

// Repaints a frame in three ways: as black dots on white that grow with local darkness, as patches
// of the locally commonest brightness, and as a picture crossed by shaded joints. Each Init sets
// the parameter defaults; each render first calls BeginRender, which fills a Frame with size, time
// and both buffers, and returns 0 if that fails. Lum, a weighted mean of three colour bytes,
// drives the first two effects. Those two build lists that can run out of memory, so they are
// entered through Guarded, while the mosaic paints straight over a copy of the input.
inline int Lum(const uint8_t* p) { return (5 * p[1] + 2 * p[2] + p[0]) >> 3; }

constexpr uint32_t kBlack = 0xFF000000u;
constexpr uint32_t kWhite = 0xFFFFFFFFu;

// --- NewsPrint -----------------------------------------------------------------

int32_t gNpInput = -1, gNpBrightness = -1, gNpContrast = -1, gNpSampling = -1, gNpDotType = -1;

constexpr SelItem kNpItems[] = {{"Uniform", 0}, {"Non-Uniform", 1}};

const FieldDecl kNewsPrintFields[] = {
    InputAField(&gNpInput),
    {FieldType::FloatA, &gNpBrightness, "Brightness", "Brightness", kHideCurve, 0, 2,
     "Sets the effect's brightness for the image."},
    {FieldType::FloatA, &gNpContrast, "Contrast", "Contrast", kHideCurve, 0, 2,
     "Sets the effect's contrast for the picture."},
    {FieldType::Long, &gNpSampling, "Sampling", "Sampling Rate ( 0..100)", kLimitFlags, 0, 100,
     "Sets the resolution of the effect."},
    {FieldType::Selector, &gNpDotType, "DotType", "Dot Type", kNoFlags, 0, 0,
     "Specifies the dots' appearance and distribution.", kNpItems},
};

int NewsPrint_Init(KLInstance* inst)
{
  SetFloat(inst, gNpBrightness, 1);
  SetFloat(inst, gNpContrast, 1);
  SetLong(inst, gNpSampling, 0);
  SetLong(inst, gNpDotType, 1);
  return 1;
}

// One row of a disc, clipped to the frame.
void HLine(const Frame& f, int y, int x0, int x1)
{
  // A span wholly beside the frame ends up with x0 > x1 and the loop does not run, so Disc may
  // pass centres and radii that reach far outside.
  if (y < 0 || y >= f.h) return;
  x0 = std::max(x0, 0);
  x1 = std::min(x1, f.w - 1);
  uint32_t* row = f.out + size_t(y) * f.w;
  for (int x = x0; x <= x1; ++x) row[x] = kBlack;
}

void Disc(const Frame& f, int cx, int cy, int radius)
{
  // The midpoint circle method: d tells whether the next step along x must also bring y in by one.
  // Radius 1 starts with d = 1, fills one pixel above, one below and three across, then stops: a
  // plus of five pixels.
  int x = 0, y = radius, d = 3 - 2 * radius;
  // Only one eighth of the circle is walked; mirroring each (x, y) into four full-width rows fills
  // the rest. Rows may be painted twice, which is harmless with a single colour.
  while (y >= x) {
    HLine(f, cy + y, cx - x, cx + x);
    HLine(f, cy - y, cx - x, cx + x);
    HLine(f, cy + x, cx - y, cx + y);
    HLine(f, cy - x, cx - y, cx + y);
    if (d < 0) {
      d += 4 * x + 6;
    } else {
      d += 4 * (x - y) + 10;
      --y;
    }
    ++x;
  }
}

int NewsPrint_Draw(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  const float brightness = float(ReadFloat(inst, gNpBrightness, f.t));
  const float contrast = float(ReadFloat(inst, gNpContrast, f.t));
  const int sampling = ReadLong(inst, gNpSampling, 0, 100);
  const int32_t dotType = ReadSwitch(inst, gNpDotType);
  // The input is read to the end before the first dot: the host may hand one
  // buffer for both.
  const int half = f.w / 2;
  // A higher Sampling gives fewer, larger cells. With width 720, 0 gives 360 cells a side, 50
  // gives 180, and 100 gives 0, raised to 1 because g divides below.
  int g = half - (half * sampling) / 100;
  if (g == 0) g = 1;
  const float cw = float(f.w) / float(g), ch = float(f.h) / float(g);
  struct Dot {
    int cx, cy, L;
  };
  std::vector<Dot> dots;
  for (int i = 0; i < g; ++i) {
    // The last row and column end exactly at the frame's edge, so float rounding can neither drop
    // pixels nor read past the buffer.
    const int r0 = int(float(i) * ch), r1 = i == g - 1 ? f.h : int(float(i + 1) * ch);
    // Only cells with i + j even get a dot, a checkerboard: with g = 4, even rows use columns 0
    // and 2, odd rows 1 and 3.
    for (int j = i % 2; j < g; j += 2) {
      const int c0 = int(float(j) * cw), c1 = j == g - 1 ? f.w : int(float(j + 1) * cw);
      int64_t sum[3] = {0, 0, 0};
      for (int y = r0; y < r1; ++y) {
        const uint8_t* p = Bytes(f.in + size_t(y) * f.w);
        for (int x = c0; x < c1; ++x)
          for (int c = 0; c < 3; ++c) sum[c] += p[4 * x + c];
      }
      // The extra 1 keeps an empty cell, possible when the frame has fewer rows than g, from
      // dividing by zero. It also lowers small means: a white 2 x 2 cell gives 1020 / 5 = 204.
      const int64_t count = int64_t(r1 - r0) * (c1 - c0) + 1;
      const uint8_t avg[3] = {uint8_t(sum[0] / count), uint8_t(sum[1] / count), uint8_t(sum[2] / count)};
      dots.push_back({(c0 + c1) >> 1, (r0 + r1) >> 1, Lum(avg)});
    }
  }
  std::fill(f.out, f.out + f.n, kWhite);
  // A disc wider than the frame paints what a radius of the frame's size
  // would; the bound keeps a wild parameter from spinning.
  const int maxRadius = 2 * (f.w + f.h) + 2;
  if (dotType == 0) {
    for (const Dot& d : dots) {
      // The constant is 1 / 255, so a black cell gets a radius of about cw * contrast and a bright
      // one shrinks to nothing. With cw 4, both settings at 1 and L 127 the radius is 128 * 4 /
      // 255, cut to 2.
      const int radius = TruncClamp((255.0f - float(d.L) * brightness) * (cw * contrast * 0.003921569f), 0, maxRadius);
      if (radius > 0) Disc(f, d.cx, d.cy, radius);
    }
    return 1;
  }
  // Kept per thread so that renders on different threads do not overwrite each other's table;
  // refilled on every call because it depends on cw and the frame size.
  static thread_local int C[3600], S[3600];
  for (int e = 0; e < 3600; ++e) {
    // A spiral: the radius grows evenly from 0 towards cw over the 3600 entries while the angle
    // advances by 1 / 57 radian, about ten turns in all.
    const float r = cw * float(e) * 0.00027777778f, a = float(e) * 0.01754386f;
    C[e] = TruncClamp(r * std::cos(a), -f.w - f.h - 2, f.w + f.h + 2);
    S[e] = TruncClamp(r * std::sin(a), -f.w - f.h - 2, f.w + f.h + 2);
  }
  for (const Dot& d : dots) {
    // The darker the cell, the further its spiral is followed. With cw 4 and both settings at 1, L
    // 101 gives 53 * 2.8, so 148 points, and L 128 or more gives none. The cap of 360 keeps the
    // index 10 * k within the table, at most 3590.
    const int n = TruncClamp((255.0f - 2.0f * float(d.L) * brightness) * (cw * contrast * 0.7f), 0, 360);
    for (int k = 0; k < n; ++k) {
      const int x = d.cx + C[10 * k], y = d.cy + S[10 * k];
      if (x >= 0 && x < f.w && y >= 0 && y < f.h) f.out[size_t(y) * f.w + x] = kBlack;
    }
  }
  return 1;
}

// The work lists of a render may be large: no memory is an error, not a
// throw into the host.
int Guarded(KLInstance* inst, int (*draw)(KLInstance*))
{
  try {
    // Both guarded functions finish growing their vectors before they write the first output
    // pixel, so a memory failure is reported before anything is painted. Other exceptions are not
    // caught here.
    return draw(inst);
  } catch (const std::bad_alloc&) {
    SetOutOfMemory(inst);
    return 0;
  }
}

int NewsPrint_Render(KLInstance* inst) { return Guarded(inst, NewsPrint_Draw); }

// --- Oil Paint -----------------------------------------------------------------

int32_t gOilInput = -1, gOilIntensity = -1;

const FieldDecl kOilFields[] = {
    InputAField(&gOilInput),
    {FieldType::FloatA, &gOilIntensity, "Intensity", "Intensity", kLimitFlags, 1, 20,
     "This option changes the effect's strength."},
};

int OilPaint_Init(KLInstance* inst)
{
  SetFloat(inst, gOilIntensity, 10);
  return 1;
}

int OilPaint_Draw(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  // Halves the intensity, rounding up: 1 gives radius 1, the default 10 gives 5 and 20 gives 10.
  // The work per pixel grows with the disc, from 5 samples through 81 to 317.
  const int r = (TruncClamp(ReadFloat(inst, gOilIntensity, f.t), 1, 20) + 1) >> 1;
  struct Offset {
    int dx, dy;
  };
  std::vector<Offset> disc;
  // The order of the offsets matters, since the vote below settles ties in favour of the
  // brightness that reaches the count first.
  for (int dy = r; dy >= -r; --dy)
    for (int dx = r; dx >= -r; --dx)
      if (dx * dx + dy * dy <= r * r) disc.push_back({dx, dy});
  // Every output pixel reads its neighbours' inputs: work from a copy when
  // the host hands one buffer for both.
  std::vector<uint32_t> copy;
  const uint32_t* in = f.in;
  if (f.in == f.out) {
    copy.assign(f.in, f.in + f.n);
    in = copy.data();
  }
  // One counter per brightness. Lum's weights 5, 2 and 1 add up to 8 before the shift by 3, so its
  // result stays within 0..255.
  int counts[256];
  for (int y = 0; y < f.h; ++y)
    for (int x = 0; x < f.w; ++x) {
      std::memset(counts, 0, sizeof counts);
      int best = 0;
      uint32_t result = 0;
      for (const Offset& o : disc) {
        const int sx = x + o.dx, sy = y + o.dy;
        // Neighbours outside the frame vote as 0, in the black counter. At a corner with radius 5
        // they are 55 of the 81 votes, so that counter wins there.
        const uint32_t sample = sx >= 0 && sx < f.w && sy >= 0 && sy < f.h ? in[size_t(sy) * f.w + sx] : 0;
        const int c = ++counts[Lum(reinterpret_cast<const uint8_t*>(&sample))];
        // The result is a real sample, the one that last raised the highest count, and not an
        // average; colours of equal brightness share a counter.
        if (c > best) {
          best = c;
          result = sample;
        }
      }
      f.out[size_t(y) * f.w + x] = result;
    }
  return 1;
}

int OilPaint_Render(KLInstance* inst) { return Guarded(inst, OilPaint_Draw); }

// --- Roman Mosaic --------------------------------------------------------------

int32_t gRmInput = -1, gRmSample = -1, gRmSpace = -1, gRmTurbulence = -1;

const FieldDecl kRomanFields[] = {
    InputAField(&gRmInput),
    {FieldType::Long, &gRmSample, "Sample", "Resolution (1..100)", kLimitFlags, 1, 100,
     "Specifies the grid's resolution."},
    {FieldType::Long, &gRmSpace, "Space", "Space (1..10)", kLimitFlags, 1, 10, "Defines the width of the pattern's lines."},
    {FieldType::Long, &gRmTurbulence, "Turbulence", "Turbulence (0..10)", kLimitFlags, 0, 10,
     "Animates the mosaic and sets the movement speed."},
};

int RomanMosaic_Init(KLInstance* inst)
{
  SetLong(inst, gRmSample, 4);
  SetLong(inst, gRmSpace, 1);
  SetLong(inst, gRmTurbulence, 0);
  return 1;
}

// edge() recognises joints by the exact kGrout value, so the three shades must stay different.
constexpr uint32_t kGrout = 0xFFC0C0C0u, kLight = 0xFFF0F0F0u, kDark = 0xFF808080u;

// One line's wave: the amplitude drawn once, the frequency walked per step.
struct Wave {
  int t;
  int A;
  float f = 5;
  // At turbulence 10 the amplitude is 2 to 11 pixels, at 1 it is 2, and at 0 the line stays
  // straight.
  explicit Wave(int turbulence) : t(turbulence), A(turbulence >= 1 ? Rand() % turbulence + 2 : 0) {}
  // The offset from the base at step i of a line n steps long.
  int next(int i, int n)
  {
    // Moves the frequency by -0.04, 0 or 0.04 and takes one random number per step even when
    // turbulence is 0.
    f = std::clamp(f + float(Rand() % 3 - 1) * 0.04f, -6.0f, 6.0f);
    if (t < 1) return 0;
    // f is the number of full waves along the line: at its starting value of 5, step i = n / 20 is
    // a quarter wave, where the offset peaks near A.
    return int(float(A) * std::sin(float(i) * f * 6.28f / float(n)));
  }
};

int RomanMosaic_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  const int n = ReadLong(inst, gRmSample, 1, 100);
  const int c = ReadLong(inst, gRmSpace, 1, 10);
  const int t = ReadLong(inst, gRmTurbulence, 0, 10);
  CopyFrame(f);
  auto at = [&](int x, int y) -> uint32_t* {
    return x >= 0 && x < f.w && y >= 0 && y < f.h ? f.out + size_t(y) * f.w + x : nullptr;
  };
  auto set = [&](int x, int y, uint32_t v) {
    if (uint32_t* p = at(x, y)) *p = v;
  };
  // Used for the horizontal lines' shading so that it does not cut through joints already laid;
  // the vertical pass must therefore run first.
  auto edge = [&](int x, int y, uint32_t v) {
    if (uint32_t* p = at(x, y); p && *p != kGrout) *p = v;
  };
  // Whole-pixel spacing: width 720 with n = 7 gives 102, so the last line stands at 714 and a
  // narrow strip remains beyond it.
  const int ev = f.w / n;
  for (int k = 0; k <= n; ++k) {
    const int b = k * ev;
    Wave wave(t);
    for (int y = 0; y < f.h; ++y) {
      const int m = b - wave.next(y, f.h);
      for (int x = m; x < m + c; ++x) set(x, y, kGrout);
      set(m + c, y, kLight);
      set(m + c + 1, y, kLight);
      set(m - 1, y, kDark);
      set(m - 2, y, kDark);
    }
  }
  const int eh = f.h / n;
  for (int k = 0; k <= n; ++k) {
    const int b = k * eh;
    Wave wave(t);
    for (int x = 0; x < f.w; ++x) {
      const int o = b - wave.next(x, f.w);
      // Row o belongs to the dark edge, so the grout takes c - 1 rows. With Space 1 there is none,
      // and the joint is two dark rows beside two light ones.
      for (int y = o + 1; y < o + c; ++y) set(x, y, kGrout);
      edge(x, o + c, kLight);
      edge(x, o + c + 1, kLight);
      edge(x, o, kDark);
      edge(x, o - 1, kDark);
    }
  }
  return 1;
}

} // namespace

int NewsPrint_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/Paint/NewsPrint", "NewsPrint (KL plug-in SDK effect)",
                   "Gives the image the look of a newspaper print.", "Newsprint", NewsPrint_Init, NewsPrint_Render,
                   kNewsPrintFields);
}

int OilPaint_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/Paint/Oil Paint", "Oil Paint (KL plug-in SDK effect)",
                   "Gives the image the look of an oil painting.", "Oilpaint", OilPaint_Init, OilPaint_Render,
                   kOilFields);
}

// Registered without Guarded, as this render builds no vector of its own.
int RomanMosaic_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/Paint/Roman Mosaic", "Roman Mosaic (KL plug-in SDK effect)",
                   "Lays a grid of mosaic joints over the image.", "RomanMosaic", RomanMosaic_Init,
                   RomanMosaic_Render, kRomanFields);
}

} // namespace kve
