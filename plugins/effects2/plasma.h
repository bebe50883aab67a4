// The plasma grid steps of Frame's mound, beside the shared grid of
// klplasmagrid.h.
#ifndef KVE_PLASMA_H
#define KVE_PLASMA_H

#include "klplasmagrid.h"

namespace kve {

// Frame's seeding: the generator seeded, the grid zeroed and only the peak
// (w >> 1, h >> 1) set, to 65535; the other corners of the quarter stay 0.
void PlasmaGrid_SeedFrame(uint16_t* grid, int32_t seed, int32_t w, int32_t h, KLRandState& rnd);
// The lower left quarter copied into the other three, mirrored.
void PlasmaGrid_Mirror(uint16_t* grid, int32_t w, int32_t h);
// Passes of the 11 x 11 mean without its centre; a five-cell border is kept.
void PlasmaGrid_Smooth(uint16_t* grid, int32_t w, int32_t h, int passes);
// Frame's whole grid: seeding, subdivision of the lower left quarter with
// roughness 150, mirror and five smoothing passes; null when it cannot be
// allocated.
uint16_t* FrameGrid_Build(int32_t seed, int32_t w, int32_t h, KLRandState& rnd);

} // namespace kve

#endif
