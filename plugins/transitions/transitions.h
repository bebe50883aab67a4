// The transitions of the module: one declaration routine each, and the
// routine that declares them all in the module's order.
#ifndef KVT_TRANSITIONS_H
#define KVT_TRANSITIONS_H

#include "klsdk.h"

#include <cstdint>

int BandPush_Declare(KLInstance* inst);
int BandSlide_Declare(KLInstance* inst);
int BandWipe_Declare(KLInstance* inst);
int Builder_Declare(KLInstance* inst);
int CenterZoom_Declare(KLInstance* inst);
int ChessWipe_Declare(KLInstance* inst);
int CornerZoom_Declare(KLInstance* inst);
int FlyingCarpet_Declare(KLInstance* inst);
int Push_Declare(KLInstance* inst);
int Rotation_Declare(KLInstance* inst);
int Slide_Declare(KLInstance* inst);
int SlidingBoxes_Declare(KLInstance* inst);
int SlidingDoors_Declare(KLInstance* inst);
int SlidingQuarters_Declare(KLInstance* inst);
int Swap_Declare(KLInstance* inst);
int Wipe_Declare(KLInstance* inst);
int ZoomOut_Declare(KLInstance* inst);

// The picture work of Sliding Quarters: output, first and second pixels of
// width x height, rows pitch bytes apart, at progress p.
void SlidingQuarters_Compose(uint32_t* out, const uint32_t* a, const uint32_t* b, int pitch, int width, int height,
                             double p);

// Sends every declaration of the module; the sum of the routines' results.
int TransitionsDeclare(KLInstance* inst);

#endif
