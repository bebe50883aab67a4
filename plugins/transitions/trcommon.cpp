#include "trcommon.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace kvt {

int DeclareTransition(KLInstance* inst, const TransitionDecl& decl)
{
  const char* slash = std::strrchr(decl.name, '/');
  const std::string context = slash ? slash + 1 : decl.name;
  klfx::EffectDecl effect{.name = decl.name,
                          .sign = decl.sign,
                          .description = decl.description,
                          .context = context.c_str(),
                          .descriptionContext = decl.descriptionContext ? decl.descriptionContext : context.c_str(),
                          .init = decl.init,
                          .renderRT = decl.render,
                          .fields = decl.fields};
  return klfx::DeclareEffect(inst, effect);
}

void SetLong(KLInstance* inst, int32_t id, int32_t value) { inst->Services->KLParamSetLong(inst, id, 0, value); }

void SetColor(KLInstance* inst, int32_t id, uint8_t blue, uint8_t green, uint8_t red)
{
  const uint8_t colour[4] = {blue, green, red, 255};
  inst->Services->KLParamSetColor(inst, id, 0, colour, 1.0);
}

bool BeginRender(KLInstance* inst, int32_t transTypeId, Frame* frame)
{
  if (inst->Depth != 32) {
    inst->Services->KLSetLocalError(inst, "Unsupported pixel size");
    return false;
  }
  if (inst->Services->KLParamGetLong(inst, transTypeId, 0) != 0) std::swap(inst->InputA, inst->InputB);

  frame->a = static_cast<const uint32_t*>(inst->InputA);
  frame->b = static_cast<const uint32_t*>(inst->InputB);
  frame->out = static_cast<uint32_t*>(inst->Output);
  frame->w = std::max(inst->Width, 0);
  frame->h = std::max(inst->Height, 0);
  // Every geometry indexes its sources by the progress; a time a hair outside
  // the clip must not reach past the pictures.
  const double p = inst->ClipTime;
  frame->p = p > 0 ? std::min(p, 1.0) : 0.0;
  return true;
}

int32_t ReadLong(KLInstance* inst, int32_t id, LongRange range)
{
  return std::clamp(inst->Services->KLParamGetLong(inst, id, 0), range.min, range.max);
}

int32_t ReadSelector(KLInstance* inst, int32_t id) { return inst->Services->KLParamGetLong(inst, id, 0); }

uint32_t ReadPenColor(KLInstance* inst, int32_t id, double p)
{
  uint8_t colour[4] = {0, 0, 0, 0};
  inst->Services->KLParamGetColor(inst, id, 0, colour, p);
  colour[3] = 255;
  uint32_t pixel;
  std::memcpy(&pixel, colour, sizeof pixel);
  return pixel;
}

const DegreeTables& Degrees()
{
  static const DegreeTables tables = [] {
    // The module's degree factor, not pi / 180.
    const double degree = 0.0174533;
    DegreeTables t;
    for (int i = 0; i < 360; ++i) {
      t.sin[i] = float(std::sin(i * degree));
      t.cos[i] = float(std::cos(i * degree));
    }
    for (int i = 0; i < 180; ++i) {
      const double tangent = std::tan(i * degree);
      t.tan[i] = float(tangent);
      t.cot[i] = float(1.0 / tangent);
    }
    t.tan[0] = 0;
    t.cot[0] = 1e9f;
    t.tan[90] = 1e9f;
    t.cot[90] = 0;
    return t;
  }();
  return tables;
}

int PolygonCrossings(const Point* pts, int n, int v, int* cs)
{
  int count = 0;
  for (int i = 0, j = n - 1; i < n; j = i++) {
    const Point a = pts[i], b = pts[j];
    if ((a.y <= v && v < b.y) || (b.y <= v && v < a.y))
      cs[count++] = a.x + int(int64_t(b.x - a.x) * (v - a.y) / (b.y - a.y));
  }
  return count;
}

bool InsidePolygon(const Point* pts, int n, int u, int v)
{
  bool inside = false;
  for (int i = 0, j = n - 1; i < n; j = i++) {
    const Point a = pts[i], b = pts[j];
    if (((a.y <= v && v < b.y) || (b.y <= v && v < a.y)) &&
        u < a.x + int(int64_t(b.x - a.x) * (v - a.y) / (b.y - a.y)))
      inside = !inside;
  }
  return inside;
}

namespace {

uint64_t Bits(double d)
{
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// The top 20 mantissa bits of sqrt(1 + i / 8192) for even exponents, then of
// sqrt(2 (1 + i / 8192)) for odd ones.
const uint32_t* SqrtMantissas()
{
  static const std::vector<uint32_t> table = [] {
    std::vector<uint32_t> t(2 * 8192);
    for (int i = 0; i < 8192; ++i) {
      const double m = 1 + i / 8192.0;
      t[size_t(i)] = uint32_t(Bits(std::sqrt(m)) >> 32) & 0xFFFFF;
      t[size_t(i) + 8192] = uint32_t(Bits(std::sqrt(2 * m)) >> 32) & 0xFFFFF;
    }
    return t;
  }();
  return table.data();
}

} // namespace

double TableSqrt(double s)
{
  if (!(s > 0)) return 0;
  const uint64_t bits = Bits(s);
  const int e2 = int(bits >> 52 & 0x7FF) - 1023;
  const uint32_t m = uint32_t(bits >> 32) & 0xFFFFF;
  const uint32_t index = (m >> 7) + (e2 & 1 ? 8192 : 0);
  const uint64_t root = uint64_t(uint32_t((e2 >> 1) + 1023)) << 52 | uint64_t(SqrtMantissas()[index]) << 32 |
                        (bits & 0xFFFFFFFFu);
  double r;
  std::memcpy(&r, &root, sizeof r);
  return r;
}

} // namespace kvt
