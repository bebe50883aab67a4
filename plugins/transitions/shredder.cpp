// Random Dissolve and Shredder: B shows through in randomly chosen pixels of
// 4 x 4 blocks, or advances from one edge behind a torn front. Both draw from
// the module's generator without seeding it, so the pattern moves every frame.
#include "trcommon.h"
#include "transitions.h"

using namespace kvt;

namespace {

int32_t gRandomInputA = -1, gRandomInputB = -1, gRandomTransType = -1;
int32_t gShredInputA = -1, gShredInputB = -1, gShredTransType = -1, gDirection = -1;

const FieldDecl kRandomFields[] = {
    InputAField(&gRandomInputA),
    InputBField(&gRandomInputB),
    TransTypeField(&gRandomTransType),
};

constexpr SelItem kDirectionItems[] = {
    {"Left > Right", 0}, {"Right > Left", 1}, {"Top > Bottom", 2}, {"Bottom > Top", 3}};

const FieldDecl kShredFields[] = {
    InputAField(&gShredInputA),
    InputBField(&gShredInputB),
    TransTypeField(&gShredTransType),
    {FieldType::Selector, &gDirection, "Direction", "Direction", kNoFlags, 0, 0,
     "Specifies the direction from where the shredder starts.", kDirectionItems},
};

// Three orders of the 16 cells of a block; cell v is column v % 4, row v / 4.
constexpr uint8_t kCellOrders[3][16] = {
    {4, 15, 1, 7, 14, 5, 3, 13, 11, 12, 2, 9, 0, 6, 8, 10},
    {11, 8, 15, 1, 9, 4, 13, 7, 2, 12, 5, 14, 3, 10, 6, 0},
    {6, 12, 11, 0, 14, 4, 3, 8, 1, 15, 2, 9, 7, 13, 10, 5},
};

// Where the front of one row (column) of the given length lies: k is the
// row's distance from the last row, which is cut straight at s.
int Front(int s, int length, int k)
{
  if (s >= length) return length; // the end: B in full
  const int c = s - int(int64_t(Rand()) * k % (length - s));
  return std::clamp(c, 0, length);
}

} // namespace

int RandomDissolve_Init(KLInstance* inst)
{
  SetLong(inst, gRandomTransType, 0);
  return 1;
}

int RandomDissolve_RenderVideoRT(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, gRandomTransType, &f)) return 0;
  const int n = int(f.p * 16);
  const bool early = f.p <= 0.5;
  const uint32_t* reveal = early ? f.b : f.a;
  const int count = early ? n : 16 - n;
  CopyPixels(f.out, early ? f.a : f.b, f.w * f.h);
  for (int by = 0; by < f.h; by += 4)
    for (int bx = 0; bx < f.w; bx += 4)
      for (int i = 0; i < count; ++i) {
        const int v = kCellOrders[Rand() % 3][i];
        const int x = bx + v % 4, y = by + v / 4;
        if (x < f.w && y < f.h) f.out[size_t(y) * f.w + x] = reveal[size_t(y) * f.w + x];
      }
  return 1;
}

int Shredder_Init(KLInstance* inst)
{
  SetLong(inst, gShredTransType, 0);
  SetLong(inst, gDirection, 0);
  return 1;
}

int Shredder_RenderVideoRT(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, gShredTransType, &f)) return 0;
  int d = ReadSelector(inst, gDirection);
  if (d < 1 || d > 3) d = 0;
  const int w = f.w, h = f.h;
  if (d <= 1) {
    const int sx = int(w * f.p);
    for (int y = 0; y < h; ++y) {
      const int c = Front(sx, w, h - 1 - y);
      const size_t at = size_t(y) * w;
      if (d == 0) {
        CopyPixels(f.out + at, f.b + at, c);
        CopyPixels(f.out + at + c, f.a + at + c, w - c);
      } else {
        CopyPixels(f.out + at, f.a + at, w - c);
        CopyPixels(f.out + at + w - c, f.b + at + w - c, c);
      }
    }
  } else {
    const int sy = int(h * f.p);
    for (int x = 0; x < w; ++x) {
      const int c = Front(sy, h, w - 1 - x);
      // Rows below the front take B from the bottom (3) or A up to it (2).
      const int split = d == 3 ? c : h - c;
      const uint32_t* below = d == 3 ? f.b : f.a;
      const uint32_t* above = d == 3 ? f.a : f.b;
      for (int y = 0; y < h; ++y) {
        const size_t i = size_t(y) * w + x;
        f.out[i] = y < split ? below[i] : above[i];
      }
    }
  }
  return 1;
}

int RandomDissolve_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Dissolve/Random Dissolve", "Random Dissolve (TR plug-in SDK effect)",
                                  "Va dithers randomly to Vb.", RandomDissolve_Init, RandomDissolve_RenderVideoRT,
                                  kRandomFields});
}

int Shredder_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Special/Shredder", "Shredder (TR plug-in SDK effect)",
                                  "Va is shredded making Vb visible.", Shredder_Init, Shredder_RenderVideoRT,
                                  kShredFields});
}
