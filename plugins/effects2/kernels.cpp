// Filters over a pixel's closest neighbours: Edge Detection, Emboss and
// Sharpen.
#include "kveffects.h"

#include <new>

namespace kve {

namespace {

// The interior run of Edge Detection and Sharpen: indices w + 1 ..
// w * (h - 1) - 2 walked as one line, so the left neighbour of a row's first
// pixel is the last pixel of the row below. Everything outside is the rim.
struct Interior {
  size_t first, last; // inclusive; empty when first > last
  Interior(int w, int h)
  {
    first = size_t(w) + 1;
    last = h >= 2 && size_t(w) * size_t(h - 1) >= 2 ? size_t(w) * size_t(h - 1) - 2 : 0;
  }
};

// --- Edge Detection ------------------------------------------------------------

int32_t gEdgeInput = -1, gEdgeIntensity = -1, gEdgeDirection = -1;

constexpr SelItem kEdgeItems[] = {{"Sobel", 0}, {"Laplace", 1}};

const FieldDecl kEdgeFields[] = {
    InputAField(&gEdgeInput),
    {FieldType::Alpha, &gEdgeIntensity, "Intensity", "Intensity", kNoFlags, 0, 0,
     "Specifies the strength of the effect."},
    {FieldType::Selector, &gEdgeDirection, "Direction", "Filter Type", kNoFlags, 0, 0,
     "Sets a certain filter type for edge detection.", kEdgeItems},
};

int EdgeDetection_Init(KLInstance* inst)
{
  SetFloat(inst, gEdgeIntensity, 0.2);
  SetLong(inst, gEdgeDirection, 0);
  return 1;
}

int EdgeDetection_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  const int s = TruncClamp(ReadFloat(inst, gEdgeIntensity, f.t, 0, 1) * 10, 0, 10);
  const int32_t direction = ReadSwitch(inst, gEdgeDirection);
  CopyFrame(f);
  if (direction != 0 && direction != 1) return 1;

  const Interior run(f.w, f.h);
  const uint8_t* in = Bytes(f.in);
  uint8_t* out = Bytes(f.out);
  const ptrdiff_t row = ptrdiff_t(f.w) * 4;
  for (size_t i = run.first; i <= run.last; ++i) {
    const uint8_t* p = in + 4 * i;
    uint8_t* q = out + 4 * i;
    for (int c = 0; c < 3; ++c) {
      const int L = p[c - 4], R = p[c + 4], B = p[c - row], T = p[c + row];
      int v;
      if (direction == 0) {
        const int BL = p[c - row - 4], BR = p[c - row + 4], TL = p[c + row - 4], TR = p[c + row + 4];
        const int gx = 2 * L + TL + BL - 2 * R - TR - BR;
        const int gy = 2 * B + BL + BR - 2 * T - TL - TR;
        v = std::max(std::abs(gx >> 2), std::abs(gy >> 2)) << s;
      } else {
        v = (L + R + B + T - 4 * p[c]) * (1 << s);
      }
      q[c] = uint8_t(Clamp255(v));
    }
    q[3] = 255;
  }
  return 1;
}

// --- Emboss --------------------------------------------------------------------

int32_t gEmbInput = -1, gEmbIntensity = -1, gEmbDirection = -1;

constexpr SelItem kEmbossItems[] = {{"North", 0}, {"Northwest", 1}, {"West", 2}, {"Southwest", 3},
                                    {"South", 4}, {"Southeast", 5}, {"East", 6}, {"Northeast", 7}};

const FieldDecl kEmbossFields[] = {
    InputAField(&gEmbInput),
    {FieldType::Alpha, &gEmbIntensity, "Intensity", "Intensity", kNoFlags, 0, 0,
     "Specifies the strength of the effect."},
    {FieldType::Selector, &gEmbDirection, "Direction", "Direction", kNoFlags, 0, 0,
     "Specifies the direction of the relief's dropping shadow.", kEmbossItems},
};

int Emboss_Init(KLInstance* inst)
{
  SetFloat(inst, gEmbIntensity, 0.1);
  SetLong(inst, gEmbDirection, 5);
  return 1;
}

// Where the +1 tap of each direction lies, in units of d (right and up
// positive); the -1 tap is opposite.
constexpr int kEmbossTap[8][2] = {{0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}, {1, 0}, {1, 1}};

int Emboss_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  const int p = TruncClamp(ReadFloat(inst, gEmbIntensity, f.t, 0, 1) * 100, 0, 100);
  const int n = p < 25 ? 3 : p < 50 ? 5 : p < 75 ? 7 : 9;
  const int d = n / 2;
  const int32_t direction = ReadSwitch(inst, gEmbDirection);
  // A direction outside the list has no taps apart: flat grey.
  const bool known = direction >= 0 && direction < 8;
  const int dx = known ? kEmbossTap[direction][0] * d : 0, dy = known ? kEmbossTap[direction][1] * d : 0;

  const uint8_t* in = Bytes(f.in);
  uint8_t* out = Bytes(f.out);
  for (int y = 0; y < f.h; ++y) {
    // The window is centred one pixel right of and above the pixel itself.
    const int yPlus = std::clamp(y + 1 + dy, 0, f.h - 1), yMinus = std::clamp(y + 1 - dy, 0, f.h - 1);
    for (int x = 0; x < f.w; ++x) {
      const int xPlus = std::clamp(x + 1 + dx, 0, f.w - 1), xMinus = std::clamp(x + 1 - dx, 0, f.w - 1);
      const uint8_t* a = in + 4 * (size_t(yPlus) * f.w + xPlus);
      const uint8_t* b = in + 4 * (size_t(yMinus) * f.w + xMinus);
      uint8_t* q = out + 4 * (size_t(y) * f.w + x);
      for (int c = 0; c < 3; ++c) q[c] = uint8_t(Clamp255(128 + a[c] - b[c]));
      q[3] = 255;
    }
  }
  return 1;
}

// --- Sharpen -------------------------------------------------------------------

int32_t gShInput = -1, gShIntensity = -1;

const FieldDecl kSharpenFields[] = {
    InputAField(&gShInput),
    {FieldType::Long, &gShIntensity, "Intensity", "Intensity (1..5)", kLimitFlags, 1, 5,
     "Specifies the intensity for sharpening the image."},
};

int Sharpen_Init(KLInstance* inst)
{
  SetLong(inst, gShIntensity, 1);
  return 1;
}

// One pass of the five-point kernel over the interior run.
void SharpenPass(const uint8_t* from, uint8_t* to, int w, const Interior& run)
{
  const ptrdiff_t row = ptrdiff_t(w) * 4;
  for (size_t i = run.first; i <= run.last; ++i) {
    const uint8_t* p = from + 4 * i;
    uint8_t* q = to + 4 * i;
    for (int c = 0; c < 3; ++c) q[c] = uint8_t(Clamp255(5 * p[c] - p[c - 4] - p[c + 4] - p[c - row] - p[c + row]));
    q[3] = 255;
  }
}

int Sharpen_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  const int passes = ReadLong(inst, gShIntensity, 1, 5);
  uint32_t* temp = new (std::nothrow) uint32_t[f.n ? f.n : 1];
  if (!temp) {
    SetOutOfMemory(inst);
    return 0;
  }
  const Interior run(f.w, f.h);
  // The rim of both frames stays the input's; each pass reads the previous.
  if (f.n) std::memcpy(temp, f.in, f.n * 4);
  SharpenPass(Bytes(f.in), Bytes(temp), f.w, run);
  if (f.n) std::memcpy(f.out, temp, f.n * 4);
  for (int pass = 1; pass < passes; ++pass) {
    SharpenPass(Bytes(temp), Bytes(f.out), f.w, run);
    std::memcpy(temp, f.out, f.n * 4);
  }
  delete[] temp;
  return 1;
}

} // namespace

int EdgeDetection_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/Standard/Edge Detection", "Edge Detection (KL plug-in SDK effect)",
                   "Shows the edges of the image.", "Edge Detection", EdgeDetection_Init, EdgeDetection_Render,
                   kEdgeFields);
}

int Emboss_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/Standard/Emboss", "Emboss (KL plug-in SDK effect)", "Embosses the image.", "Emboss",
                   Emboss_Init, Emboss_Render, kEmbossFields);
}

int Sharpen_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/Standard/Sharpen", "Sharpen (KL plug-in SDK effect)", "Sharpens the image.",
                   "Sharpen", Sharpen_Init, Sharpen_Render, kSharpenFields);
}

} // namespace kve
