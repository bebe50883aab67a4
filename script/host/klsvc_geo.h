#pragma once
// Host services on geometry objects: the box and the outline of an object at
// a time, in the pixels of the call's frame. Each function has exactly the
// type of its KLHostServices slot.

#include <cstdint>

#include "plugins/sdk/klsdk.h"

namespace klsvc {

// The box (x0, y0, x1, y1): the whole frame, or the object's bounds when its
// class has a bounds operation, x scaled by the frame width and y by the
// frame height over the frame aspect. Always 0.
int KLGeoBounds(KLInstance* inst, void* geo, double* box, double time);
// The object's outline at the time, each segment scaled as the box and
// handed to the function; the outline operation's result, 0 when the class
// has none.
int GeoGetCurves(KLInstance* inst, void* geo, double time, int32_t closedOnly, void* user,
                 KLGeoCurveFunc function);

} // namespace klsvc
