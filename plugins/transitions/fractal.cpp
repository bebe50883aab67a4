// Fractal: a dissolve along a fractal landscape. A 129 x 129 height field is
// grown by midpoint displacement from the clip's own grid of random numbers
// (made by Init, kept as the clip's user value) and a threshold sweeping
// through the heights blends A into B.
#include "trcommon.h"
#include "transitions.h"

#include <new>

using namespace kvt;

namespace {

// File-wide ids, so Init and the render of every Fractal clip go through the same values; what
// differs from clip to clip is the grid behind GridOf.
int32_t gInputA = -1, gInputB = -1, gTransType = -1, gRoughness = -1, gSpectrum = -1, gZeroLine = -1, gSeed = -1;

// The number ranges here are repeated in the reads of Init and the render, so a changed limit has
// to be changed in both places.
const FieldDecl kFields[] = {
    InputAField(&gInputA),
    InputBField(&gInputB),
    TransTypeField(&gTransType),
    {FieldType::FloatA, &gRoughness, "Roughness", "Roughness", kLimitFlags, 1, 255,
     "Specifies the granularity of the whole fractal."},
    {FieldType::FloatA, &gSpectrum, "Spectrum", "Spectrum", kLimitFlags, 1, 1024,
     "Defines the strength of the gradients at the fractal's borders."},
    {FieldType::FloatA, &gZeroLine, "Zero Line", "Zero Line", kLimitFlags, -255, 255,
     "Specifies the visibility of the clips connected by the transition."},
    {FieldType::Long, &gSeed, "Random Seed", "Variation (1..30000)", kLimitFlags, 1, 30000,
     "Defines different types of fractals."},
};

constexpr int kSide = 129;
// The side must be 2^kLevels + 1 (128 + 1): the squares then halve from 128 down to 2, and the
// last level fills the remaining single cells.
constexpr int kLevels = 7;
constexpr size_t kCells = size_t(kSide) * kSide;

int32_t* GridOf(KLInstance* inst) { return reinterpret_cast<int32_t*>(inst->Services->KLUserDataGet(inst)); }

// rand() mapped onto -1 .. 1.
double Signed() { return Rand() * 6.103701895199438e-05 - 1; }

} // namespace

// Fills the n x n heights row by row, where n must be 2^levels + 1. With a grid, each cell takes
// its random part from the same cell of rnd and spec goes unread; with rnd null the parts are
// drawn from Rand() scaled by spec, so the order of the loops decides the landscape.
void Fractal_Displace(int32_t* heights, int n, int levels, int rough, int spec, const int32_t* rnd)
{
  const int g = n - 1;
  // Roughness 255 keeps the displacement at full strength on all levels; 100 gives 0.392 on the
  // first level and 0.154 on the second, hence smoother detail.
  double scale = rough / 255.0;
  auto term = [&](int c) {
    if (rnd) return int32_t(scale * rnd[c]);
    const int32_t t = int32_t(Signed() * spec);
    return int32_t(t * scale);
  };
  // The four corners take their random value unscaled, as no neighbours exist yet to average. For
  // n = 129 they are cells 0, 128, 16640 and 16512.
  for (int c : {0, g, (n + 1) * g, n * g}) heights[c] = rnd ? rnd[c] : int32_t(Signed() * spec);
  for (int i = 0; i < levels; ++i) {
    const int m = 1 << (levels - i), h = m / 2;
    for (int x = 0; x < g; x += m)
      for (int y = 0; y < g; y += m) {
        // First the centre of each m x m square: the mean of its corners, set by earlier levels,
        // plus the random part.
        const int c = (y + h) * n + (x + h);
        const int32_t sum = heights[y * n + x] + heights[y * n + x + m] + heights[(y + m) * n + x] +
                            heights[(y + m) * n + x + m];
        heights[c] = term(c) + sum / 4;
      }
    // Then the midpoints of the squares' sides, which lean on the centres just written, so the two
    // passes cannot be merged. The start (v + h) % m skips cells already set: with m = 128, column
    // 0 begins at row 64 and column 64 at row 0.
    for (int v = 0; v <= g; v += h)
      for (int w = (v + h) % m; w <= g; w += m) {
        const int c = w * n + v;
        int32_t sum = 0, count = 0;
        // A midpoint on the border has three neighbours instead of four, so the divisor is
        // counted.
        if (v - h >= 0) sum += heights[w * n + v - h], ++count;
        if (w - h >= 0) sum += heights[(w - h) * n + v], ++count;
        if (v + h <= g) sum += heights[w * n + v + h], ++count;
        if (w + h <= g) sum += heights[(w + h) * n + v], ++count;
        heights[c] = term(c) + sum / count;
      }
    scale = scale * rough / 255;
  }
}

int Fractal_Init(KLInstance* inst)
{
  SetLong(inst, gTransType, 0);
  SetFloat(inst, gRoughness, 1.0, 100.0);
  SetFloat(inst, gSpectrum, 1.0, 1024.0);
  // The two keys carry the zero line from -128 to 128, which the render multiplies by 10 to shift
  // the heights by -1280 up to 1280.
  SetFloat(inst, gZeroLine, 0.0, -128.0);
  SetFloat(inst, gZeroLine, 1.0, 128.0);
  SetLong(inst, gSeed, 2002);

  // The lower limit of 1 keeps the modulo below from dividing by 0. A Spectrum of 1024 gives grid
  // values from -512 to 511.
  const int32_t s = int32_t(ReadFloat(inst, gSpectrum, inst->ClipTime, 1, 1024));
  int32_t* old = GridOf(inst);
  // Without a grid the clip renders from its Random Seed alone.
  int32_t* grid = new (std::nothrow) int32_t[kCells];
  if (grid)
    for (size_t i = 0; i < kCells; ++i) grid[i] = Rand() % s - s / 2;
  // The old grid goes once the new value is stored; a grid the host does not
  // keep would be lost, and the clip goes without.
  if (inst->Services->KLUserDataSet(inst, reinterpret_cast<intptr_t>(grid))) delete[] old;
  else delete[] grid;
  return 1;
}

void Fractal_DeleteUserData(KLInstance* inst, void* userData)
{
  delete[] (userData ? static_cast<int32_t*>(userData) : GridOf(inst));
}

int Fractal_RenderVideoRT(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, gTransType, &f)) return 0;
  const int rough = int(ReadFloat(inst, gRoughness, f.p, 1, 255));
  const int spec = int(ReadFloat(inst, gSpectrum, f.p, 1, 1024));
  const int zl = int(ReadFloat(inst, gZeroLine, f.p, -255, 255));
  // Seeding anew for each frame makes a clip without a grid grow the same landscape every time;
  // otherwise the pattern would change from frame to frame.
  Srand(unsigned(ReadLong(inst, gSeed, {1, 30000})));
  const int32_t* rnd = GridOf(inst);

  int32_t* heights = new (std::nothrow) int32_t[kCells]();
  if (!heights) {
    inst->Services->KLSetLocalError(inst, "Memory allocation error");
    return 0;
  }
  Fractal_Displace(heights, kSide, kLevels, rough, spec, rnd);

  for (int i = 0; i < f.h; ++i) {
    // Nearest-cell scaling that stays within 0 .. 128: row 540 of 1080 reads height row 64.
    const int32_t* row = heights + size_t(unsigned(i) * kSide / unsigned(f.h)) * kSide;
    const size_t at = size_t(i) * f.w;
    for (int j = 0; j < f.w; ++j) {
      // The shifted height is B's share: a height of 100 with a zero line of -5 gives 50 of 255,
      // and anything at or below 0 leaves A.
      const int64_t level = std::clamp<int64_t>(int64_t(row[unsigned(j) * kSide / unsigned(f.w)]) + zl * 10, 0, 255);
      // Times 257 stretches 0 .. 255 to 0 .. 65535, so the two weights add up to 65535.
      const uint32_t e = uint32_t(level * 257), ne = 65535 - e;
      const uint32_t a = f.a[at + j], b = f.b[at + j];
      uint32_t px = 0;
      // The added 32895 makes up for dividing by 65536 instead of 65535: a byte of 255 at full
      // weight stays 255, where plain truncation would give 254.
      for (int shift = 0; shift < 24; shift += 8)
        px |= ((a >> shift & 0xFF) * ne + (b >> shift & 0xFF) * e + 32895) >> 16 << shift;
      // B counts as opaque here whatever its own alpha, so the result's alpha moves from A's
      // toward 255.
      px |= ((a >> 24) * ne + 255 * e + 32895) >> 16 << 24;
      f.out[at + j] = px;
    }
  }
  delete[] heights;
  return 1;
}

int Fractal_Declare(KLInstance* inst)
{
  TransitionDecl decl{"Transitions/Dissolve/Fractal", "Fractal (KL plug-in SDK effect)", "Fractal landscape.",
                      Fractal_Init, Fractal_RenderVideoRT, kFields};
  // Init allocates the grid with new[], so the matching delete[] is handed over along with the
  // declaration.
  decl.deleteUserData = Fractal_DeleteUserData;
  return DeclareTransition(inst, decl);
}
