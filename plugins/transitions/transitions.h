// The transitions of the module: one declaration routine each, and the
// routine that declares them all in the module's order.
#ifndef KVT_TRANSITIONS_H
#define KVT_TRANSITIONS_H

#include "klsdk.h"

#include <cstdint>

int BandPush_Declare(KLInstance* inst);
int BandSlide_Declare(KLInstance* inst);
int BandWipe_Declare(KLInstance* inst);
int BrightnessPlasma_Declare(KLInstance* inst);
int Builder_Declare(KLInstance* inst);
int CenterZoom_Declare(KLInstance* inst);
int ChaoticDissolve_Declare(KLInstance* inst);
int ChessWipe_Declare(KLInstance* inst);
int Clock_Declare(KLInstance* inst);
int CornerZoom_Declare(KLInstance* inst);
int CrossSplit_Declare(KLInstance* inst);
int CrossStretch_Declare(KLInstance* inst);
int CubeStretch_Declare(KLInstance* inst);
int DitherDissolve_Declare(KLInstance* inst);
int Doors_Declare(KLInstance* inst);
int VerticalDoors_Declare(KLInstance* inst);
int FlashOver_Declare(KLInstance* inst);
int FlyingCarpet_Declare(KLInstance* inst);
int Fractal_Declare(KLInstance* inst);
int HilbertMosaic_Declare(KLInstance* inst);
int Inset_Declare(KLInstance* inst);
int IrisCross_Declare(KLInstance* inst);
int IrisDiamond_Declare(KLInstance* inst);
int IrisRound_Declare(KLInstance* inst);
int IrisSquared_Declare(KLInstance* inst);
int IrisStar_Declare(KLInstance* inst);
int Mosaic_Declare(KLInstance* inst);
int OrigamiUnfold_Declare(KLInstance* inst);
int Peel_Declare(KLInstance* inst);
int PinWheel_Declare(KLInstance* inst);
int Push_Declare(KLInstance* inst);
int RandomDissolve_Declare(KLInstance* inst);
int Roll_Declare(KLInstance* inst);
int Rotation_Declare(KLInstance* inst);
int Shredder_Declare(KLInstance* inst);
int Slide_Declare(KLInstance* inst);
int SlidingBoxes_Declare(KLInstance* inst);
int SlidingDoors_Declare(KLInstance* inst);
int SlidingQuarters_Declare(KLInstance* inst);
int SmoulderingPaper_Declare(KLInstance* inst);
int Sphere_Declare(KLInstance* inst);
int SpinAway_Declare(KLInstance* inst);
int Spiral_Declare(KLInstance* inst);
int Swap_Declare(KLInstance* inst);
int SwingingDoor_Declare(KLInstance* inst);
int VerticalSwingingDoor_Declare(KLInstance* inst);
int TraditionalFade_Declare(KLInstance* inst);
int VenetianBlinds_Declare(KLInstance* inst);
int WindscreenWiper_Declare(KLInstance* inst);
int Wipe_Declare(KLInstance* inst);
int ZoomOut_Declare(KLInstance* inst);

// The picture work of Sliding Quarters: output, first and second pixels of
// width x height, rows pitch bytes apart, at progress p.
void SlidingQuarters_Compose(uint32_t* out, const uint32_t* a, const uint32_t* b, int pitch, int width, int height,
                             double p);

// The path of Spiral on a width x height frame with the given line width:
// total is its length, rings the number of rings from the edge inward.
struct SpiralPath {
  SpiralPath(int width, int height, int lineWidth);
  int w, h, l;
  int64_t total;
  int rings;
  // Length of ring g, 1 being the outermost.
  int64_t length(int g) const;
  // The ring at drawn length v and the distance along it (a negative one
  // counted as 0); false when v lies beyond every ring.
  bool locate(int64_t v, int* ring, int64_t* distance) const;
};

// Whether Flash Over shows B at step t of 0 .. 10000 in the given Variation.
bool FlashOver_ShowsB(int variation, int t);

// The height field of Fractal: midpoint displacement over an n x n grid in the
// given levels, from the clip's random grid or, without one, from the module's
// generator.
void Fractal_Displace(int32_t* heights, int n, int levels, int rough, int spec, const int32_t* rnd);

// Sends every declaration of the module; the sum of the routines' results.
int TransitionsDeclare(KLInstance* inst);

#endif
