// The transitions of the module: one declaration routine each, and the
// routine that declares them all in the module's order.
#ifndef KVT_TRANSITIONS_H
#define KVT_TRANSITIONS_H

#include "klsdk.h"

int BandPush_Declare(KLInstance* inst);
int BandSlide_Declare(KLInstance* inst);
int BandWipe_Declare(KLInstance* inst);
int Builder_Declare(KLInstance* inst);
int CenterZoom_Declare(KLInstance* inst);
int ChessWipe_Declare(KLInstance* inst);
int CornerZoom_Declare(KLInstance* inst);

// Sends every declaration of the module; the sum of the routines' results.
int TransitionsDeclare(KLInstance* inst);

#endif
