// Builder: B is laid over A like a brick wall, course by course, in every tile
// of a grid.
#include "trcommon.h"
#include "transitions.h"

#include <algorithm>
#include <cmath>

using namespace kvt;

namespace {

int32_t gInputA = -1, gInputB = -1, gTransType = -1, gDirection = -1, gDivideX = -1, gDivideY = -1;

constexpr SelItem kDirectionItems[] = {{"Build Vb Up", 0}, {"Build Va Down", 1}};

const FieldDecl kFields[] = {
    InputAField(&gInputA),
    InputBField(&gInputB),
    TransTypeField(&gTransType),
    {FieldType::Selector, &gDirection, "Direction", "Direction", kNoFlags, 0, 0,
     "Specifies whether Vb is built up or Va built down.", kDirectionItems},
    DivideXField(&gDivideX),
    DivideYField(&gDivideY),
};

// One tile [x0, x1) x [y0, y1). The wall is laid from the tile's bottom for
// "Build Vb Up" and from its top for "Build Va Down"; odd courses run from the
// left, even courses from the right.
void BuildTile(const Frame& f, int x0, int x1, int y0, int y1, bool fromTop)
{
  const int tw = x1 - x0;
  const int th = y1 - y0;
  const int course = int(std::ceil(th * 0.1));
  const int courses = (th + course - 1) / course;
  const int64_t length = int64_t(courses) * tw;
  const int64_t laid = int64_t(double(length) * f.p);

  int fullRows = th; // rows counted from the start edge that show B
  int partialEnd = th;
  int partialFrom = x0, partialTo = x0; // columns of B in the partial course
  if (laid < length) {
    const int k = int(laid / tw) + 1;
    const int q = int(laid - int64_t(k - 1) * tw);
    fullRows = (k - 1) * course;
    partialEnd = std::min(k * course, th);
    if (k % 2 == 1) {
      partialTo = x0 + q;
    } else {
      partialFrom = x1 - q;
      partialTo = x1;
    }
  }

  for (int d = 0; d < th; ++d) {
    const int y = fromTop ? y1 - 1 - d : y0 + d;
    const size_t row = size_t(y) * f.w;
    uint32_t* out = f.out + row;
    const uint32_t* a = f.a + row;
    const uint32_t* b = f.b + row;
    if (d < fullRows) {
      CopyPixels(out + x0, b + x0, tw);
    } else if (d < partialEnd) {
      CopyPixels(out + x0, a + x0, partialFrom - x0);
      CopyPixels(out + partialFrom, b + partialFrom, partialTo - partialFrom);
      CopyPixels(out + partialTo, a + partialTo, x1 - partialTo);
    } else {
      CopyPixels(out + x0, a + x0, tw);
    }
  }
}

} // namespace

int Builder_Init(KLInstance* inst)
{
  SetLong(inst, gTransType, 0);
  SetLong(inst, gDirection, 0);
  SetLong(inst, gDivideX, 1);
  SetLong(inst, gDivideY, 1);
  return 1;
}

int Builder_RenderVideoRT(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, gTransType, &f)) return 0;
  const int nx = ReadLong(inst, gDivideX, kDivideRange);
  const int ny = ReadLong(inst, gDivideY, kDivideRange);
  const bool down = ReadSelector(inst, gDirection) == 1;

  // Ceiling tile sizes; the grid starts at the left edge and, building up, at
  // the top of the picture, so the narrow leftovers lie right and at the
  // bottom (at the top when building down).
  const int tileW = (f.w + nx - 1) / nx;
  const int tileH = (f.h + ny - 1) / ny;
  for (int row = 0; row * tileH < f.h; ++row) {
    int y0, y1;
    if (down) {
      y0 = row * tileH;
      y1 = std::min(y0 + tileH, f.h);
    } else {
      y1 = f.h - row * tileH;
      y0 = std::max(y1 - tileH, 0);
    }
    for (int x0 = 0; x0 < f.w; x0 += tileW) BuildTile(f, x0, std::min(x0 + tileW, f.w), y0, y1, down);
  }
  return 1;
}

int Builder_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Special/Builder", "Builder (TR plug-in SDK effect)",
                                  "Vb builds up like a wall.", Builder_Init, Builder_RenderVideoRT, kFields});
}
