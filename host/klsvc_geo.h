#pragma once
// Host services on geometry objects: bounds, outline curves, components,
// point queries and masks, in the pixel space of the call's frame. Each
// function has exactly the type of its KLHostServices slot.
//
// Geometry coordinates run from 0 to 1 across the frame's width and from 0
// to its frame aspect down its height; the services scale x by the width and
// y by height / frame aspect. Without a call record or an object they answer
// the neutral result. They take the model lock around each class operation
// and run in render threads as well as in the GUI thread.

#include <cstdint>

#include "sdk/klsdk.h"

namespace klsvc {

// box: x0, y0, x1, y1. The whole frame when the class has no bounds. Returns 0.
int KLGeoBounds(KLInstance* inst, void* geo, double* box, double time);
// Hands the outline, scaled, to the callback; the outline walk's result, 0
// when the class has none.
int GeoGetCurves(KLInstance* inst, void* geo, double time, int32_t closedOnly, void* user,
                 KLGeoCurveFunc function);
int KLGeoChildren(KLInstance* inst, void* geo, void** children, int size);
// 1.5e308 when unavailable.
double KLGeoPointQuery(KLInstance* inst, void* geo, double time, double x, double y);
// method 0: each component filled white and the coverage coloured; method 1:
// the object filled with the colour (blue, green, red, alpha bytes; null is
// opaque white). A blur above 0 blurs the coverage first. 1, or 0 with a text
// in the call context.
int KLGeoRenderMask(KLInstance* inst, KLPicture* target, void* geo, double time, int method,
                    const uint8_t* colour, double blur, double offsetX, double offsetY);

} // namespace klsvc
