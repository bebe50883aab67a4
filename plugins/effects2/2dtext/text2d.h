// kpx.2dtext, the 2D text effect: rich text drawn by the host's text service
// over the picture of an input track.
#ifndef K2D_TEXT2D_H
#define K2D_TEXT2D_H

#include "klsdk.h"

namespace k2d {

// Sends the effect's declaration; returns 1.
int Declare(KLInstance* inst);

// The icon handed to the host (an XPM text array).
const char* const* Icon();

} // namespace k2d

#endif
