// Zoom Out: A is magnified about the frame's centre up to 16 times, then B
// takes over magnified 16 times and shrinks back to its own size; nearest
// samples, no blending.
#include "trcommon.h"
#include "transitions.h"

#include <algorithm>

using namespace kvt;

namespace {

int32_t gInputA = -1, gInputB = -1, gTransType = -1;

const FieldDecl kFields[] = {InputAField(&gInputA), InputBField(&gInputB), TransTypeField(&gTransType)};

} // namespace

int ZoomOut_Init(KLInstance* inst)
{
  SetLong(inst, gTransType, 0);
  return 1;
}

int ZoomOut_RenderVideoRT(KLInstance* inst)
{
  Frame fr;
  if (!BeginRender(inst, gTransType, &fr)) return 0;
  const int w = fr.w;
  const int h = fr.h;
  const int cx = int(w * 100 * 0.005);
  const int cy = int(h * 100 * 0.005);

  const double m = fr.p * 30 + 1;
  const uint32_t* src = m <= 16 ? fr.a : fr.b;
  const float d = float(m <= 16 ? 1 / m : 1 / (32 - m));
  const float ox = float(cx) * (1 - d);
  const float oy = float(cy) * (1 - d);

  for (int y = 0; y < h; ++y) {
    // The running column sum stays at most a rounding step from the frame's
    // last column; the clamps keep such a step inside the picture.
    const int sy = std::min(int(float(y) * d + oy), h - 1);
    const uint32_t* row = src + size_t(sy) * w;
    uint32_t* out = fr.out + size_t(y) * w;
    float g = ox;
    for (int x = 0; x < w; ++x, g += d) out[x] = row[std::min(int(g), w - 1)];
  }
  return 1;
}

int ZoomOut_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Zoom/Zoom Out", "Zoom Out (TR plug-in SDK effect)",
                                  "Va zooms out while Vb zooms in.", ZoomOut_Init, ZoomOut_RenderVideoRT, kFields});
}
