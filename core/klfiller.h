#pragma once
// Polygon filler: turns the closed outlines of a geometry object into an
// anti-aliased even-odd coverage and composites a colour through it into a
// 32-bit picture, and blurs such a mask. Written like plug-in code: it reaches
// the outline provider, the cancel test and the error text only through the
// service table of the instance it is given.
//
// Pixel (i, k) of a picture with origin (x0, y0) is the unit square from
// (x0 + i, y0 + k) to (x0 + i + 1, y0 + k + 1); row k is the k-th row of the
// 32-bit plane in memory order.

#include "sdk/klsdk.h"

#include <cstdint>

// Fills the outline of `geo` at time t, shifted by the offset, with the colour
// 0xAARRGGBB. 1 when composited; 0 on failure with a text in `error` (at most
// errorSize bytes, always ended by a zero byte) or set through KLSetLocalError.
int KLGeoFill(KLInstance* inst, char* error, int errorSize, KLPicture* picture, void* geo,
              double t, uint32_t colour, double offsetX, double offsetY);

// Blurs the alpha bytes of the picture into its red bytes; 1, or 0 when
// cancelled or out of memory.
int FillerBlurAlpha(KLInstance* inst, KLPicture* picture, double radius);
