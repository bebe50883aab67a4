/*
 * The plasma height field: a grid of 16-bit heights grown by midpoint
 * displacement from four random corners, kept as a clip's user value by the
 * effects that burn, fade or shade along it.
 *
 * Each module compiles its own copy (everything here is inline and the
 * modules hide their symbols), so each has its own lock and draws from its
 * own random generator, which the caller passes in.
 *
 * Two renders of one clip (preview and export) may run at once. A rebuilt
 * grid is built apart, outside any lock, and swapped into the clip's record
 * under the module's short lock; a render holds the grid it reads, so a grid
 * replaced meanwhile is freed only when its last reader lets go.
 */
#ifndef KLPLASMAGRID_H
#define KLPLASMAGRID_H

#include "klrand.h"
#include "klsdk.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

struct PlasmaGrid {
  uint16_t* grid;    // width x height heights, row y at y x width; null when not built
  int32_t roughness; // displacement strength of the current grid
  int32_t seed;      // generator seed of the current grid
  int32_t width;
  int32_t height;
};

namespace klplasma {

inline std::mutex& Lock()
{
  static std::mutex lock;
  return lock;
}

// A grid's heights follow a count of its holders (the record and every render
// reading it) in one block.
inline constexpr size_t kHeader = 16;

inline int32_t& Holders(uint16_t* grid) { return *reinterpret_cast<int32_t*>(reinterpret_cast<char*>(grid) - kHeader); }

inline uint16_t* Allocate(int32_t width, int32_t height)
{
  if (width <= 0 || height <= 0) return nullptr;
  const size_t count = size_t(width) * size_t(height);
  if (count > (SIZE_MAX - kHeader) / sizeof(uint16_t)) return nullptr;
  char* block = static_cast<char*>(std::malloc(kHeader + count * sizeof(uint16_t)));
  if (!block) return nullptr;
  uint16_t* grid = reinterpret_cast<uint16_t*>(block + kHeader);
  Holders(grid) = 1;
  return grid;
}

// Under the lock.
inline void Release(uint16_t* grid)
{
  if (grid && --Holders(grid) == 0) std::free(reinterpret_cast<char*>(grid) - kHeader);
}

inline int32_t RandomHeight(KLRandState& rnd) { return int32_t(rnd.next() * (65535.0 / 32767)); }

} // namespace klplasma

// A record with no grid and the default roughness 128 and seed 2002; null
// when it cannot be allocated.
inline void PlasmaGrid_New(PlasmaGrid** record)
{
  PlasmaGrid* r = new (std::nothrow) PlasmaGrid;
  if (r) *r = {nullptr, 128, 2002, 0, 0};
  *record = r;
}

// Seeds the generator, zeroes the grid and sets its four corners.
inline void PlasmaGrid_Seed(uint16_t* grid, int32_t seed, int32_t width, int32_t height, KLRandState& rnd)
{
  rnd.seed(unsigned(seed));
  if (!grid) return;
  std::memset(grid, 0, size_t(width) * size_t(height) * sizeof(uint16_t));
  const size_t w = size_t(width), top = size_t(height - 1) * w;
  grid[0] = uint16_t(klplasma::RandomHeight(rnd));
  grid[w - 1] = uint16_t(klplasma::RandomHeight(rnd));
  grid[top] = uint16_t(klplasma::RandomHeight(rnd));
  grid[top + w - 1] = uint16_t(klplasma::RandomHeight(rnd));
}

// Fills the rectangle (x0, y0) .. (x1, y1) by midpoint displacement. Heights
// already set are kept, so neighbouring rectangles share their edges.
inline void PlasmaGrid_Subdivide(uint16_t* grid, int32_t seed, int32_t R, int32_t x0, int32_t y0, int32_t x1,
                                 int32_t y1, int32_t W, int32_t H, KLRandState& rnd)
{
  if (!grid) return;
  auto at = [&](int32_t x, int32_t y) -> uint16_t& { return grid[size_t(y) * size_t(W) + size_t(x)]; };
  while (x1 - x0 > 1 || y1 - y0 > 1) {
    const int32_t xm = (x0 + x1) / 2, ym = (y0 + y1) / 2;
    const int64_t d = int64_t(((y1 - y0) * 0.5 / H + (x1 - x0) * 0.5 / W) * R);
    const int64_t e = 256 - d;
    auto edge = [&](int32_t x, int32_t y, int32_t ax, int32_t ay, int32_t bx, int32_t by) {
      if (at(x, y) != 0) return;
      const int64_t r = klplasma::RandomHeight(rnd);
      const int64_t mean = (int64_t(at(ax, ay)) + at(bx, by)) * e / 2;
      const int64_t sum = mean + r * d;
      const int64_t q = sum >= 0 ? sum / 256 : -((-sum + 255) / 256);
      at(x, y) = uint16_t(q & 0xFFFF);
    };
    edge(x0, ym, x0, y0, x0, y1);
    edge(x1, ym, x1, y0, x1, y1);
    edge(xm, y0, x0, y0, x1, y0);
    edge(xm, y1, x0, y1, x1, y1);
    if (at(xm, ym) == 0) {
      rnd.next();
      at(xm, ym) = uint16_t((at(x1, ym) + at(xm, y0) + at(x0, ym) + at(xm, y1)) / 4);
    }
    PlasmaGrid_Subdivide(grid, seed, R, x0, ym, xm, y1, W, H, rnd);
    PlasmaGrid_Subdivide(grid, seed, R, xm, ym, x1, y1, W, H, rnd);
    PlasmaGrid_Subdivide(grid, seed, R, x0, y0, xm, ym, W, H, rnd);
    x0 = xm;
    y1 = ym;
  }
}

namespace klplasma {

// Builds a grid apart from any record; null when it cannot be allocated.
inline uint16_t* Build(int32_t seed, int32_t roughness, int32_t width, int32_t height, KLRandState& rnd)
{
  uint16_t* grid = Allocate(width, height);
  if (grid) {
    PlasmaGrid_Seed(grid, seed, width, height, rnd);
    PlasmaGrid_Subdivide(grid, seed, roughness, 0, 0, width - 1, height - 1, width, height, rnd);
  }
  return grid;
}

// Under the lock: the grid replaces the record's, whose hold is released.
inline void Install(PlasmaGrid* r, uint16_t* grid, int32_t seed, int32_t roughness, int32_t width, int32_t height)
{
  Release(r->grid);
  r->grid = grid;
  r->roughness = roughness;
  r->seed = seed;
  r->width = width;
  r->height = height;
}

} // namespace klplasma

// Builds a grid for the seed, roughness and size apart from the record and
// swaps it in under the lock, releasing the old one; on an allocation failure
// the record keeps no grid (the next use retries). The record's values are
// stored in either case. False when the grid could not be had.
inline bool PlasmaGrid_Rebuild(PlasmaGrid** record, int32_t seed, int32_t roughness, int32_t width, int32_t height,
                               KLRandState& rnd)
{
  uint16_t* grid = klplasma::Build(seed, roughness, width, height, rnd);
  std::lock_guard<std::mutex> hold(klplasma::Lock());
  klplasma::Install(*record, grid, seed, roughness, width, height);
  return grid != nullptr;
}

// The host's DeleteUserData of a clip that keeps a plasma grid: the value the
// host passes, or else the clip's user value.
inline void PlasmaGrid_DeleteUserData(KLInstance* inst, void* userData)
{
  PlasmaGrid* r = static_cast<PlasmaGrid*>(userData);
  if (!r) r = reinterpret_cast<PlasmaGrid*>(inst->Services->KLUserDataGet(inst));
  if (!r) return;
  {
    std::lock_guard<std::mutex> hold(klplasma::Lock());
    klplasma::Release(r->grid);
    r->grid = nullptr;
  }
  delete r;
}

// A render's hold on the clip's grid for one seed, roughness and frame size:
// the record is made when the clip has none, the grid rebuilt when it differs,
// and the heights stay valid until the hold ends. grid is null when the
// record or the grid could not be allocated.
class PlasmaGridHold {
public:
  PlasmaGridHold(KLInstance* inst, int32_t seed, int32_t roughness, int32_t width, int32_t height, KLRandState& rnd)
  {
    // The host's user value is read and stored outside the module's lock: a
    // render on the host's own thread holds the host's lock while it waits
    // for ours. Of two records made at once, the one stored last is kept.
    KLHostServices* s = inst->Services;
    PlasmaGrid* record = reinterpret_cast<PlasmaGrid*>(s->KLUserDataGet(inst));
    if (!record) {
      PlasmaGrid* made;
      PlasmaGrid_New(&made);
      if (!made) return;
      s->KLUserDataSet(inst, reinterpret_cast<intptr_t>(made));
      record = reinterpret_cast<PlasmaGrid*>(s->KLUserDataGet(inst));
      if (record != made) delete made;
      if (!record) return;
    }
    {
      std::lock_guard<std::mutex> hold(klplasma::Lock());
      if (Take(record, seed, roughness, width, height)) return;
    }
    // The render goes on with the grid it built, even when another render
    // has swapped in one of its own meanwhile.
    uint16_t* grid = klplasma::Build(seed, roughness, width, height, rnd);
    std::lock_guard<std::mutex> hold(klplasma::Lock());
    klplasma::Install(record, grid, seed, roughness, width, height);
    if (grid) {
      grid_ = grid;
      ++klplasma::Holders(grid_);
    }
  }
  ~PlasmaGridHold()
  {
    if (!grid_) return;
    std::lock_guard<std::mutex> hold(klplasma::Lock());
    klplasma::Release(grid_);
  }
  PlasmaGridHold(const PlasmaGridHold&) = delete;
  PlasmaGridHold& operator=(const PlasmaGridHold&) = delete;

  const uint16_t* grid() const { return grid_; }

private:
  // Under the lock.
  bool Take(PlasmaGrid* r, int32_t seed, int32_t roughness, int32_t width, int32_t height)
  {
    if (!r->grid || r->width != width || r->height != height || r->roughness != roughness || r->seed != seed)
      return false;
    grid_ = r->grid;
    ++klplasma::Holders(grid_);
    return true;
  }

  uint16_t* grid_ = nullptr;
};

#endif /* KLPLASMAGRID_H */
