// The two effects over a clip's plasma height field: Plasma turns a wheel of
// three colours across it, Frame lays a banded frame over the low ground of
// a mirrored, smoothed mound.
#include "plasma.h"

#include "kveffects.h"

#include <memory>
#include <new>

namespace kve {

// Builds the height field for the frame effect and colours pixels from such fields.
// FrameGrid_Build seeds a peak, subdivides one quarter, mirrors it and smooths the whole;
// FrameGridHold caches the result in the clip's user data and counts its readers under
// klplasma::Lock. Frame_Render compares each height with a threshold to choose between the input
// and frame colours, while Plasma_Render takes its heights from PlasmaGridHold and maps them to
// positions on a turning colour wheel. A hold must outlive the loop that reads its grid.
void PlasmaGrid_SeedFrame(uint16_t* grid, int32_t seed, int32_t w, int32_t h, KLRandState& rnd)
{
  // Seeded before the checks, so the generator ends in the same state even when the grid could not
  // be allocated.
  rnd.seed(unsigned(seed));
  if (!grid || w <= 0 || h <= 0) return;
  std::memset(grid, 0, size_t(w) * size_t(h) * sizeof(uint16_t));
  // The peak sits where the four quarters meet: row 288, column 360 in a 720 x 576 grid.
  grid[size_t(h >> 1) * w + size_t(w >> 1)] = 65535;
}

void PlasmaGrid_Mirror(uint16_t* grid, int32_t w, int32_t h)
{
  auto at = [&](int32_t x, int32_t y) -> uint16_t& { return grid[size_t(y) * size_t(w) + size_t(x)]; };
  // Only the lower rows are mirrored sideways here; the next loop copies whole rows upwards and so
  // must come second. With w = 8, columns 5, 6 and 7 take 2, 1 and 0, while 3 and 4 keep their own
  // values. The test y < h matters only for an empty grid.
  for (int32_t j = (w >> 1) + 1; j < w; ++j)
    for (int32_t y = 0; y <= h >> 1 && y < h; ++y) at(j, y) = at(w - 1 - j, y);
  for (int32_t y = (h >> 1) + 1; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) at(x, y) = at(x, h - 1 - y);
}

void PlasmaGrid_Smooth(uint16_t* grid, int32_t w, int32_t h, int passes)
{
  // A window is 11 cells wide, so a smaller grid has no cell with a full one and stays as it is.
  if (w <= 10 || h <= 10) return;
  // Box sums, exact in integers: across each row, then down the columns of
  // those sums.
  const size_t n = size_t(w) * size_t(h);
  // Memory failure is tolerated here: the caller then keeps a valid but unsmoothed grid.
  std::unique_ptr<int32_t[]> across(new (std::nothrow) int32_t[n]);
  std::unique_ptr<uint16_t[]> copy(new (std::nothrow) uint16_t[n]);
  if (!across || !copy) return;
  for (int pass = 0; pass < passes; ++pass) {
    // Each pass reads only this snapshot, so cells already smoothed do not leak into their
    // neighbours' means.
    std::memcpy(copy.get(), grid, n * sizeof(uint16_t));
    for (int32_t y = 0; y < h; ++y) {
      const uint16_t* row = copy.get() + size_t(y) * w;
      int32_t* sums = across.get() + size_t(y) * w;
      int32_t s = 0;
      // The sum for the first window; afterwards each move adds the cell that enters and drops the
      // one that leaves, so the cost does not depend on the window size.
      for (int32_t x = 0; x < 11; ++x) s += row[x];
      for (int32_t x = 5;; ++x) {
        sums[x] = s;
        // Stops at x = w - 6, the last centre with a full window, before row[x + 6] would read
        // past the row.
        if (x + 6 >= w) break;
        s += row[x + 6] - row[x - 5];
      }
    }
    for (int32_t x = 5; x < w - 5; ++x) {
      int32_t s = 0;
      for (int32_t y = 0; y < 11; ++y) s += across[size_t(y) * w + x];
      for (int32_t y = 5; y < h - 5; ++y) {
        const size_t i = size_t(y) * w + x;
        // The centre is taken out, leaving 120 cells, so the result cannot exceed 65535. The full
        // sum of 121 * 65535 also fits 32 bits. A lone 65535 among zeros becomes 0 itself and
        // gives 546 to each smoothable cell within five steps.
        grid[i] = uint16_t((s - copy[i]) / 120);
        if (y + 6 < h) s += across[size_t(y + 6) * w + x] - across[size_t(y - 5) * w + x];
      }
    }
  }
}

uint16_t* FrameGrid_Build(int32_t seed, int32_t w, int32_t h, KLRandState& rnd)
{
  uint16_t* grid = klplasma::Allocate(w, h);
  PlasmaGrid_SeedFrame(grid, seed, w, h, rnd);
  // Checked only after seeding, which accepts a null grid.
  if (!grid) return nullptr;
  // The 150 must match kFrameRoughness: FrameGridHold files the grid under that constant and
  // compares against it to decide whether a rebuild is needed.
  PlasmaGrid_Subdivide(grid, seed, 150, 0, 0, w >> 1, h >> 1, w, h, rnd);
  PlasmaGrid_Mirror(grid, w, h);
  PlasmaGrid_Smooth(grid, w, h, 5);
  return grid;
}

namespace {

constexpr int32_t kFrameRoughness = 150, kPlasmaRoughness = 250;

// Frame's hold on the clip's grid, as PlasmaGridHold holds Plasma's: the
// record is made when the clip has none, a grid that differs is rebuilt
// apart and swapped in under the module's lock, and the grid read stays
// valid until the hold ends. grid() is null when none could be had.
class FrameGridHold {
public:
  FrameGridHold(KLInstance* inst, int32_t seed, int32_t w, int32_t h)
  {
    KLHostServices* s = inst->Services;
    auto* record = reinterpret_cast<PlasmaGrid*>(s->KLUserDataGet(inst));
    // The first render of a clip makes the record. It is read back after being set, and if the
    // host then returns another pointer or none, the new record is deleted and the host's answer
    // is used.
    if (!record) {
      PlasmaGrid* made;
      PlasmaGrid_New(&made);
      if (!made) return;
      made->roughness = kFrameRoughness;
      made->seed = 1995;
      s->KLUserDataSet(inst, reinterpret_cast<intptr_t>(made));
      record = reinterpret_cast<PlasmaGrid*>(s->KLUserDataGet(inst));
      if (record != made) delete made;
      if (!record) return;
    }
    {
      // The inner block ends this lock before the slow build. It must, since the same mutex is
      // locked again below and std::mutex is not recursive.
      std::lock_guard<std::mutex> hold(klplasma::Lock());
      if (record->grid && record->width == w && record->height == h && record->roughness == kFrameRoughness &&
          record->seed == seed) {
        grid_ = record->grid;
        // Counted while the lock is still held, so no other render can swap the grid between the
        // check and the claim.
        ++klplasma::Holders(grid_);
        return;
      }
    }
    // Built without the lock, so two renders may build at the same time; each then installs and
    // holds its own grid.
    uint16_t* grid = FrameGrid_Build(seed, w, h, RandState());
    std::lock_guard<std::mutex> hold(klplasma::Lock());
    klplasma::Install(record, grid, seed, kFrameRoughness, w, h);
    if (grid) {
      grid_ = grid;
      ++klplasma::Holders(grid_);
    }
  }
  // A null grid_ means nothing was counted, so there is nothing to release.
  ~FrameGridHold()
  {
    if (!grid_) return;
    std::lock_guard<std::mutex> hold(klplasma::Lock());
    klplasma::Release(grid_);
  }
  // A copy would release the same count twice.
  FrameGridHold(const FrameGridHold&) = delete;
  FrameGridHold& operator=(const FrameGridHold&) = delete;

  const uint16_t* grid() const { return grid_; }

private:
  uint16_t* grid_ = nullptr;
};

// Cuts towards zero: 0 to 255 at f = 0.5 gives 127. The clamp catches an f slightly outside 0..1.
inline uint8_t Lerp(uint8_t a, uint8_t b, double f) { return uint8_t(Clamp255(int(a + f * (b - a)))); }

// --- Plasma --------------------------------------------------------------------

int32_t gPlVelocity = -1, gPlColor1 = -1, gPlColor2 = -1, gPlColor3 = -1, gPlOpacity = -1, gPlVariation = -1;

const FieldDecl kPlasmaFields[] = {
    {FieldType::FloatA, &gPlVelocity, "VelocitySettings", "Velocity", kLimitFlags, 1, 20,
     "Sets the animation speed of the plasma."},
    {FieldType::RGBcolor, &gPlColor1, "Color1", "First Color", kHideCurve, 0, 0,
     "Defines a first color for the plasma."},
    {FieldType::RGBcolor, &gPlColor2, "Color2", "Second Color", kHideCurve, 0, 0,
     "Defines a second color for the plasma."},
    {FieldType::RGBcolor, &gPlColor3, "Color3", "Third Color", kHideCurve, 0, 0,
     "Defines a third color for the plasma."},
    {FieldType::Alpha, &gPlOpacity, "Opacity", "Opacity", kNoFlags, 0, 0, "Specifies the plasma's opacity."},
    {FieldType::Long, &gPlVariation, "Variations of transition", "Variation (1..5000)", kLimitFlags, 1, 5000,
     "Specifies different plasma types."},
};

int Plasma_Init(KLInstance* inst)
{
  SetLong(inst, gPlVariation, 2022);
  SetColor(inst, gPlColor1, 0, 128, 128);
  SetColor(inst, gPlColor2, 0, 255, 255);
  SetColor(inst, gPlColor3, 255, 0, 255);
  SetFloat(inst, gPlVelocity, 3.0, 0.6666);
  SetFloat(inst, gPlOpacity, 1.0);
  return 1;
}

// A phase of the colour wheel in 0 .. 3.
double Phase(double p)
{
  // Small phases are brought down by subtraction, 7.5 to 1.5. The limit of 64 steps hands large
  // ones to fmod, since taking 3 from a huge double may not change it. Negative values and NaN end
  // as 0.
  for (int n = 0; p >= 3 && n < 64; ++n) p -= 3;
  if (p >= 3) p = std::fmod(p, 3.0);
  return p >= 0 ? p : 0;
}

int Plasma_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  const double v = ReadFloat(inst, gPlVelocity, f.t);
  const int32_t variation = ReadLong(inst, gPlVariation, 1, 5000);
  uint8_t c[3][4];
  ReadColor(inst, gPlColor1, f.t, c[0]);
  ReadColor(inst, gPlColor2, f.t, c[1]);
  ReadColor(inst, gPlColor3, f.t, c[2]);
  const int alpha = TruncClamp(ReadFloat(inst, gPlOpacity, f.t, 0, 1) * 255, 0, 255);
  // An empty frame leaves before a grid is requested for it.
  if (!f.n) return 1;
  const PlasmaGridHold hold(inst, variation, kPlasmaRoughness, f.w, f.h, RandState());
  const uint16_t* grid = hold.grid();
  // Three points one unit apart on a wheel of length 3; time turns them together, and color n sits
  // at point n.
  const double p1 = Phase(f.t * v), p2 = Phase(p1 + 1), p3 = Phase(p1 + 2);
  // Within the cyclic interval from a to b: how far along, else -1.
  auto along = [](double g, double a, double b) {
    // The second form handles an interval that runs over the 3 to 0 seam. From 2.5 to 0.5, g = 2.8
    // gives 0.3, and g = 0.2 gives 0.2 + 1 - 0.5 = 0.7, its distance past 2.5.
    if (a <= b) return g >= a && g < b ? g - a : -1.0;
    if (g >= a) return g - a;
    if (g < b) return g + 1 - b;
    return -1.0;
  };
  for (size_t i = 0; i < f.n; ++i) {
    // The factor is 3 / 65535, which spreads the full height range over one turn of the wheel.
    // Without a grid every height is 0 and the frame becomes one flat colour.
    const double g = (grid ? grid[i] : 0) * 4.5777065690089265e-05;
    int from = 2;
    double k = along(g, p1, p2);
    if (k >= 0) {
      from = 0;
    } else if ((k = along(g, p2, p3)) >= 0) {
      from = 1;
    } else {
      k = along(g, p3, p1);
      if (k < 0) k = 0;
    }
    const uint8_t* a = c[from];
    // The third colour blends back into the first, so the wheel has no visible seam.
    const uint8_t* b = c[(from + 1) % 3];
    f.out[i] = Pixel(Lerp(a[0], b[0], k), Lerp(a[1], b[1], k), Lerp(a[2], b[2], k), alpha);
  }
  return 1;
}

// --- Frame ---------------------------------------------------------------------

int32_t gFrInput = -1, gFrAppearance = -1, gFrColor1 = -1, gFrColor2 = -1, gFrVariation = -1;

const FieldDecl kFrameFields[] = {
    InputAField(&gFrInput),
    {FieldType::Alpha, &gFrAppearance, "Appearance", "Appearance", kNoFlags, 0, 0,
     "Specifies the visible area of the clip."},
    {FieldType::RGBcolor, &gFrColor1, "Color1", "First Color", kNoFlags, 0, 0, "Defines the first frame color."},
    {FieldType::RGBcolor, &gFrColor2, "Color2", "Second Color", kNoFlags, 0, 0, "Defines the second frame color."},
    {FieldType::Long, &gFrVariation, "Variation", "Variation (1..5000)", kLimitFlags, 1, 5000,
     "Specifies a particular frame type."},
};

// The frame grows in over the first 30 % of the clip and withdraws over the
// last.
int Frame_Init(KLInstance* inst)
{
  SetLong(inst, gFrVariation, 1995);
  SetColor(inst, gFrColor1, 100, 20, 200);
  SetColor(inst, gFrColor2, 255, 200, 100);
  SetFloat(inst, gFrAppearance, 0.0, 0.0);
  SetFloat(inst, gFrAppearance, 0.23, 0.3);
  SetFloat(inst, gFrAppearance, 0.23, 0.7);
  SetFloat(inst, gFrAppearance, 0.0, 1.0);
  return 1;
}

int Frame_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  const int32_t variation = ReadLong(inst, gFrVariation, 1, 5000);
  // The default peak of 0.23 gives 15073. At 0 every height passes the test below and the input is
  // shown unchanged.
  const int threshold = TruncClamp(ReadFloat(inst, gFrAppearance, f.t, 0, 1) * 65535, -1, 65536);
  uint8_t c1[4], c2[4];
  ReadColor(inst, gFrColor1, f.t, c1);
  ReadColor(inst, gFrColor2, f.t, c2);
  if (!f.n) return 1;
  const FrameGridHold hold(inst, variation, f.w, f.h);
  const uint16_t* grid = hold.grid();
  for (size_t i = 0; i < f.n; ++i) {
    const int v = grid ? grid[i] : 0;
    if (v >= threshold) {
      f.out[i] = f.in[i];
      continue;
    }
    // Bands of gradient and flat colour along the height contours.
    const int b = v % 256;
    // Each 256 heights form one band: the lower half runs from the first colour towards the
    // second, the upper half is flat first colour. Height 320 has b = 64 and is an even mix.
    const double k = b < 128 ? b / 128.0 : 0.0;
    int px[3] = {Lerp(c1[0], c2[0], k), Lerp(c1[1], c2[1], k), Lerp(c1[2], c2[2], k)};
    if (v > threshold - 2000) {
      // A shadow deepening towards the inner edge.
      const double s = (v - threshold + 2000) * 0.0005, s2 = s * s;
      for (int& p : px) p = Clamp255(int(p - p * s2));
    }
    f.out[i] = Pixel(px[0], px[1], px[2], 255);
  }
  return 1;
}

// Both effects here register this one deleter for the PlasmaGrid record in their clip's user data.
klfx::KLDeleteCallback SharedDeleter()
{
  return reinterpret_cast<klfx::KLDeleteCallback>(reinterpret_cast<void (*)()>(PlasmaGrid_DeleteUserData));
}

} // namespace

int Plasma_Declare(KLInstance* inst)
{
  // Designated initialisers have to follow the member order of the struct, so a new entry cannot
  // go just anywhere.
  return klfx::DeclareEffect(inst, {.name = "Sources/Plasma",
                                    .sign = "Plasma (KL plug-in SDK effect)",
                                    .description = "It looks like plasma.",
                                    .context = "Plasma",
                                    .descriptionContext = "Plasma",
                                    .init = Plasma_Init,
                                    .renderRT = Plasma_Render,
                                    .deleteUserData = SharedDeleter(),
                                    .fields = kPlasmaFields});
}

int Frame_Declare(KLInstance* inst)
{
  return klfx::DeclareEffect(inst, {.name = "Filters/Special/Frame",
                                    .sign = "Frame (KL plug-in SDK effect)",
                                    .description = "Sets a special frame that surrounds the image.",
                                    .context = "Frame",
                                    .descriptionContext = "Frame",
                                    .init = Frame_Init,
                                    .renderRT = Frame_Render,
                                    .deleteUserData = SharedDeleter(),
                                    .fields = kFrameFields});
}

} // namespace kve
