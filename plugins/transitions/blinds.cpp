// Venetian Blinds: A closes like the slats of venetian blinds; in every blind
// B opens from the top, squeezed into the opened rows, below a pen band, and
// a box filter may soften the boundaries.
#include "trcommon.h"
#include "transitions.h"

#include <algorithm>

using namespace kvt;

namespace {

int32_t gInputA = -1, gInputB = -1, gTransType = -1, gBlinds = -1, gColor = -1, gBorderWidth = -1, gSmoothing = -1;

const FieldDecl kFields[] = {
    InputAField(&gInputA),
    InputBField(&gInputB),
    TransTypeField(&gTransType),
    {FieldType::Long, &gBlinds, "NumberOfBlinds", "Number of Blinds (1..20)", kLimitFlags, kNumberOfBlindsRange.min,
     kNumberOfBlindsRange.max, "Defines the number of blinds."},
    ColorField(&gColor),
    BorderWidthField(&gBorderWidth),
    SmoothingFactorField(&gSmoothing, "This filter allows you to add a kind of blur effect to the transition."),
};

// The V x V box around (x, y) of the output as it stands, coordinates clamped
// to the frame; alpha 255.
uint32_t Box(const uint32_t* out, int w, int h, int x, int y, int half)
{
  uint32_t sum[3] = {0, 0, 0};
  for (int dy = -half; dy <= half; ++dy) {
    const uint32_t* row = out + size_t(std::clamp(y + dy, 0, h - 1)) * w;
    for (int dx = -half; dx <= half; ++dx) {
      const uint32_t px = row[std::clamp(x + dx, 0, w - 1)];
      for (int k = 0; k < 3; ++k) sum[k] += px >> (8 * k) & 0xFF;
    }
  }
  const uint32_t n = uint32_t((2 * half + 1) * (2 * half + 1));
  return 0xFF000000u | (sum[2] / n) << 16 | (sum[1] / n) << 8 | sum[0] / n;
}

} // namespace

int VenetianBlinds_Init(KLInstance* inst)
{
  SetLong(inst, gTransType, 0);
  SetLong(inst, gBlinds, 8);
  SetColor(inst, gColor, 0, 0, 0);
  SetLong(inst, gBorderWidth, 0);
  SetLong(inst, gSmoothing, 0);
  return 1;
}

int VenetianBlinds_RenderVideoRT(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, gTransType, &f)) return 0;
  const int n = ReadLong(inst, gBlinds, kNumberOfBlindsRange);
  const int bw = ReadLong(inst, gBorderWidth, kBorderWidthRange);
  const uint32_t pen = ReadPenColor(inst, gColor, f.p);
  const int smoothing = ReadSelector(inst, gSmoothing);
  const int V = smoothing >= 1 && smoothing <= 3 ? 1 + 4 * smoothing : 0;
  const int hv = V >> 1;
  const int W = f.w, H = f.h;
  if (W <= 0 || H <= 0) return 1;

  const double D = double(H) / n;
  const int s = int(f.p * D);
  const double R = f.p > 0 ? 1.0 / f.p : 0.0;
  auto row = [&](uint32_t* pic, int y) { return pic + size_t(y) * W; };
  auto edges = [&](int m, int* g, int* t) {
    *t = m == n - 1 ? H : int(D * (m + 1));
    *g = int(D * m);
  };

  for (int m = n - 1; m >= 0; --m) {
    int g, t;
    edges(m, &g, &t);
    const int fb = t - s, q = std::max(fb - bw, g);
    for (int y = g; y < q; ++y) CopyPixels(row(f.out, y), f.a + size_t(y) * W, W);
    for (int y = q; y < fb; ++y) FillPixels(row(f.out, y), pen, W);
    for (int i = 0; i < s; ++i) {
      // At the very end the top blind's last opened row would read the row
      // above the picture; it takes the top row instead.
      const int from = std::clamp(int(g + i * R) + 1, 0, H - 1);
      CopyPixels(row(f.out, fb + i), f.b + size_t(from) * W, W);
    }
  }
  // Every blind is drawn before any boundary is softened, so the box never
  // reads rows of a blind not drawn yet.
  if (V > 0) {
    for (int m = n - 1; m >= 0; --m) {
      int g, t;
      edges(m, &g, &t);
      const int fb = t - s;
      for (int y = fb - hv; y < fb + hv; ++y) {
        if (y < 0 || y >= H) continue;
        for (int x = W - 1; x >= 0; --x) row(f.out, y)[x] = Box(f.out, W, H, x, y, hv);
      }
    }
  }
  return 1;
}

int VenetianBlinds_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/3D/Venetian Blinds", "Venetian Blinds (TR plug-in SDK effect)",
                                  "Va closes like venetian blinds.", VenetianBlinds_Init, VenetianBlinds_RenderVideoRT,
                                  kFields});
}
