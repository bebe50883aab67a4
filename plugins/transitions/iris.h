// What the five irises share: their fields, defaults and the start of their
// renders. Each opens (or closes) a shape about the centre of every tile of
// the grid that stops short of the right and top edges.
#ifndef KVT_IRIS_H
#define KVT_IRIS_H

#include "trcommon.h"

#include <array>

namespace kvt {

struct IrisIds {
  int32_t inputA = -1, inputB = -1, transType = -1, direction = -1, divideX = -1, divideY = -1, color = -1,
          borderWidth = -1, extra = -1; // Anti-Aliasing of Iris Round, SmoothingFactor of Iris Star
};

inline constexpr SelItem kIrisItems[] = {{"Open Va", 0}, {"Close Vb", 1}};

constexpr FieldDecl IrisDirectionField(int32_t* id)
{
  return {FieldType::Selector, id, "Direction", "Direction", kNoFlags, 0, 0,
          "Specifies whether the iris is opened or closed.", kIrisItems};
}

// The fields every iris declares, in order; Iris Round and Iris Star add one.
inline std::array<FieldDecl, 8> IrisFields(IrisIds& ids)
{
  return {InputAField(&ids.inputA),          InputBField(&ids.inputB),   TransTypeField(&ids.transType),
          IrisDirectionField(&ids.direction), DivideXField(&ids.divideX), DivideYField(&ids.divideY),
          ColorField(&ids.color),             BorderWidthField(&ids.borderWidth)};
}
inline std::array<FieldDecl, 9> IrisFields(IrisIds& ids, const FieldDecl& extra)
{
  const std::array<FieldDecl, 8> f = IrisFields(ids);
  return {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], extra};
}

// The defaults of every iris; the extra field, when declared, starts at 0.
void IrisInit(KLInstance* inst, const IrisIds& ids);

// One iris render after the common start: the picture inside the shape and
// the one outside it, the grid, the pen and its thickness as read.
struct Iris {
  Frame f;
  bool close;
  const uint32_t* in;
  const uint32_t* out;
  ShortGrid g;
  int cx, cy; // tile centre
  uint32_t pen;
  int b;
};

// False when the render must return 0; an empty grid leaves nothing to draw.
bool BeginIris(KLInstance* inst, const IrisIds& ids, Iris* iris);

} // namespace kvt

#endif
