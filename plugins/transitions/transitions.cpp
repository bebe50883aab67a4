/*
 * Holds a fixed table of declaration routines and, when called, runs it once from front to back
 * for the given instance. A transition's place in the table therefore decides when its lines go
 * out, and a routine that the header declares but the table omits is not run from here.
 */
#include "transitions.h"

namespace {

// The module's declarations in the order it sends them. Center Zoom goes out
// twice with the same Sign and Version; the host keeps the first active.
constexpr int (*kDeclarations[])(KLInstance*) = {
    BandPush_Declare,
    BandSlide_Declare,
    BandWipe_Declare,
    BrightnessPlasma_Declare,
    Builder_Declare,
    CenterZoom_Declare,
    CenterZoom_Declare,
    ChaoticDissolve_Declare,
    ChessWipe_Declare,
    Clock_Declare,
    CornerZoom_Declare,
    CrossSplit_Declare,
    CrossStretch_Declare,
    CubeStretch_Declare,
    DitherDissolve_Declare,
    Doors_Declare,
    VerticalDoors_Declare,
    TraditionalFade_Declare,
    FlashOver_Declare,
    FlyingCarpet_Declare,
    Fractal_Declare,
    HilbertMosaic_Declare,
    Inset_Declare,
    IrisCross_Declare,
    IrisDiamond_Declare,
    IrisRound_Declare,
    IrisSquared_Declare,
    IrisStar_Declare,
    Mosaic_Declare,
    OrigamiUnfold_Declare,
    Peel_Declare,
    PinWheel_Declare,
    Push_Declare,
    RandomDissolve_Declare,
    Roll_Declare,
    Rotation_Declare,
    Shredder_Declare,
    Slide_Declare,
    SlidingBoxes_Declare,
    SlidingDoors_Declare,
    SlidingQuarters_Declare,
    SmoulderingPaper_Declare,
    Sphere_Declare,
    SpinAway_Declare,
    Spiral_Declare,
    Swap_Declare,
    SwingingDoor_Declare,
    VerticalSwingingDoor_Declare,
    VenetianBlinds_Declare,
    WindscreenWiper_Declare,
    Wipe_Declare,
    ZoomOut_Declare,
};

} // namespace

int TransitionsDeclare(KLInstance* inst)
{
  int sum = 0;
  // No result stops the loop: a routine that returns 0 adds nothing and the later ones still run.
  // Center Zoom's two entries both count towards the sum.
  for (auto declare : kDeclarations) sum += declare(inst);
  return sum;
}
