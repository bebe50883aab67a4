// Wipe: a straight edge sweeps across every tile from one side, uncovering B
// behind it, an optional pen marking the edge.
#include "trcommon.h"
#include "transitions.h"

#include <algorithm>

using namespace kvt;

namespace {

int32_t gInputA = -1, gInputB = -1, gTransType = -1, gDirection = -1, gDivideX = -1, gDivideY = -1, gColor = -1,
        gBorderWidth = -1;

constexpr SelItem kDirectionItems[] = {
    {"Left > Right", 0}, {"Right > Left", 1}, {"Top > Bottom", 2}, {"Bottom > Top", 3}};

const FieldDecl kFields[] = {
    InputAField(&gInputA),
    InputBField(&gInputB),
    TransTypeField(&gTransType),
    {FieldType::Selector, &gDirection, "Direction", "Direction", kNoFlags, 0, 0,
     "Specifies the position where Vb starts to move in.", kDirectionItems},
    DivideXField(&gDivideX),
    DivideYField(&gDivideY),
    ColorField(&gColor),
    BorderWidthField(&gBorderWidth),
};

// Columns [x0, x1) of rows [y0, y1) split at the edges: [x0, b1) from one
// picture, [b1, b2) pen, [b2, x1) from the other; each copied in place.
void SplitColumns(const Frame& f, int x0, int x1, int y0, int y1, const uint32_t* first, int b1, int b2,
                  const uint32_t* last, uint32_t pen)
{
  for (int y = y0; y < y1; ++y) {
    const size_t row = size_t(y) * f.w;
    CopyPixels(f.out + row + x0, first + row + x0, b1 - x0);
    FillPixels(f.out + row + b1, pen, b2 - b1);
    CopyPixels(f.out + row + b2, last + row + b2, x1 - b2);
  }
}

// The same along rows: [y0, b1) from first, [b1, b2) pen, [b2, y1) from last.
void SplitRows(const Frame& f, int x0, int x1, int y0, int y1, const uint32_t* first, int b1, int b2,
               const uint32_t* last, uint32_t pen)
{
  for (int y = y0; y < y1; ++y) {
    const size_t row = size_t(y) * f.w + x0;
    if (y >= b1 && y < b2)
      FillPixels(f.out + row, pen, x1 - x0);
    else
      CopyPixels(f.out + row, (y < b1 ? first : last) + row, x1 - x0);
  }
}

} // namespace

int Wipe_Init(KLInstance* inst)
{
  SetLong(inst, gTransType, 0);
  SetLong(inst, gDirection, 0);
  SetLong(inst, gDivideX, 1);
  SetLong(inst, gDivideY, 1);
  SetColor(inst, gColor, 0, 0, 0);
  SetLong(inst, gBorderWidth, 0);
  return 1;
}

int Wipe_RenderVideoRT(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, gTransType, &f)) return 0;
  int nx = ReadLong(inst, gDivideX, kDivideRange);
  int ny = ReadLong(inst, gDivideY, kDivideRange);
  const uint32_t pen = ReadPenColor(inst, gColor, f.p);
  const int bw = ReadLong(inst, gBorderWidth, kBorderWidthRange);
  int direction = ReadSelector(inst, gDirection);
  if (direction < 0 || direction > 3) direction = 0;
  // Horizontal wipes run over strips of whole columns, vertical ones over
  // strips of whole rows.
  if (direction <= 1)
    ny = 1;
  else
    nx = 1;

  ForEachTile(f, nx, ny, [&](int x0, int x1, int y0, int y1) {
    switch (direction) {
    case 1: {
      const int e = x1 - int((x1 - x0) * f.p);
      SplitColumns(f, x0, x1, y0, y1, f.a, std::max(e - bw, x0), e, f.b, pen);
      break;
    }
    case 2: { // from the top: the last rows in memory
      const int e = y1 - int((y1 - y0) * f.p);
      SplitRows(f, x0, x1, y0, y1, f.a, std::max(e - bw, y0), e, f.b, pen);
      break;
    }
    case 3: {
      const int e = y0 + int((y1 - y0) * f.p);
      SplitRows(f, x0, x1, y0, y1, f.b, e, std::min(e + bw, y1), f.a, pen);
      break;
    }
    default: {
      const int e = x0 + int((x1 - x0) * f.p);
      SplitColumns(f, x0, x1, y0, y1, f.b, e, std::min(e + bw, x1), f.a, pen);
      break;
    }
    }
  });
  return 1;
}

int Wipe_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Wipe/Wipe", "Wipe (TR plug-in SDK effect)",
                                  "Va is wiped out while Vb becomes visible.", Wipe_Init, Wipe_RenderVideoRT, kFields});
}
