// Center Zoom and Corner Zoom: one picture shown scaled in a rectangle that
// grows ("Zoom In", B over A) or shrinks ("Zoom Out", A over B), framed by an
// optional pen. Center Zoom keeps the rectangle centred, Corner Zoom anchors it
// in a corner.
#include "trcommon.h"
#include "transitions.h"

#include <algorithm>

using namespace kvt;

namespace {

constexpr SelItem kZoomTypeItems[] = {{"Zoom In", 0}, {"Zoom Out", 1}};
constexpr SelItem kCornerItems[] = {{"Top Left", 0}, {"Top Right", 1}, {"Bottom Left", 2}, {"Bottom Right", 3}};

struct ZoomIds {
  int32_t InputA = -1;
  int32_t InputB = -1;
  int32_t TransType = -1;
  int32_t ZoomType = -1;
  int32_t Color = -1;
  int32_t BorderWidth = -1;
  int32_t Corner = -1;
};

ZoomIds gCenter, gCorner;

constexpr FieldDecl ZoomTypeField(int32_t* id)
{
  return {FieldType::Selector, id, "ZoomType", "Zoom", kNoFlags, 0, 0, "Specifies whether Vb is zoomed in or out.",
          kZoomTypeItems};
}
constexpr FieldDecl PenColorField(int32_t* id, const char* name)
{
  return {FieldType::RGBcolor, id, name, "Pen Color", kNoFlags, 0, 0, "Defines the color of the pen."};
}
constexpr FieldDecl PenWidthField(int32_t* id)
{
  return {FieldType::Long, id, "BorderWidth", "Pen Thickness (0..10)", kLimitFlags, kBorderWidthRange.min,
          kBorderWidthRange.max, "Specifies the thickness of the pen."};
}

const FieldDecl kCenterFields[] = {
    InputAField(&gCenter.InputA), InputBField(&gCenter.InputB), TransTypeField(&gCenter.TransType),
    ZoomTypeField(&gCenter.ZoomType), PenColorField(&gCenter.Color, "Color"), PenWidthField(&gCenter.BorderWidth),
};

// Corner Zoom's pen colour field is named after the transition, not "Color".
const FieldDecl kCornerFields[] = {
    InputAField(&gCorner.InputA),
    InputBField(&gCorner.InputB),
    TransTypeField(&gCorner.TransType),
    ZoomTypeField(&gCorner.ZoomType),
    PenColorField(&gCorner.Color, "Corner Zoom"),
    PenWidthField(&gCorner.BorderWidth),
    {FieldType::Selector, &gCorner.Corner, "Corner", "Corner", kNoFlags, 0, 0,
     "Specifies the transition's starting point .", kCornerItems},
};

// What both zooms read after the common frame.
struct Zoom {
  const uint32_t* inner; // the scaled picture
  const uint32_t* outer; // the picture around it
  uint32_t pen;
  int border;
  bool zoomIn;
};

Zoom ReadZoom(KLInstance* inst, const ZoomIds& ids, const Frame& f)
{
  Zoom z;
  z.zoomIn = ReadSelector(inst, ids.ZoomType) == 0;
  z.pen = ReadPenColor(inst, ids.Color, f.p);
  z.border = ReadLong(inst, ids.BorderWidth, kBorderWidthRange);
  z.inner = z.zoomIn ? f.b : f.a;
  z.outer = z.zoomIn ? f.a : f.b;
  return z;
}

float InverseScale(double f) { return f == 0 ? 0.0f : float(1.0 / f); }

// Row y of the frame: outer picture, pen in [penX0, x0) and [x1, penX1), the
// inner picture scaled into [x0, x1) with its row picked by dy. An empty
// rectangle row (x0 == x1 and no pen) is plain background.
struct RowWriter {
  const Frame& f;
  const Zoom& z;
  float s;

  // A rectangle anchored at the top or the right edge can be one pixel longer
  // than f times the side; its last pixel then scales to just past the
  // picture and takes the picture's last one.
  int SourceIndex(int offset, int limit) const { return std::min(int(float(offset) * s), limit - 1); }

  void Background(uint32_t* out, int y, int from, int to) const
  {
    CopyPixels(out + from, z.outer + size_t(y) * f.w + from, to - from);
  }

  void Row(int y, int penX0, int x0, int x1, int penX1, int dy) const
  {
    uint32_t* out = f.out + size_t(y) * f.w;
    Background(out, y, 0, penX0);
    FillPixels(out + penX0, z.pen, x0 - penX0);
    if (x1 > x0) {
      const uint32_t* src = z.inner + size_t(SourceIndex(dy, f.h)) * f.w;
      for (int x = x0; x < x1; ++x) out[x] = src[SourceIndex(x - x0, f.w)];
    }
    FillPixels(out + x1, z.pen, penX1 - x1);
    Background(out, y, penX1, f.w);
  }

  void PenRow(int y, int penX0, int penX1) const
  {
    uint32_t* out = f.out + size_t(y) * f.w;
    Background(out, y, 0, penX0);
    FillPixels(out + penX0, z.pen, penX1 - penX0);
    Background(out, y, penX1, f.w);
  }
};

int CenterInit(KLInstance* inst, const ZoomIds& ids)
{
  SetLong(inst, ids.TransType, 0);
  SetLong(inst, ids.ZoomType, 0);
  SetColor(inst, ids.Color, 0, 0, 0);
  SetLong(inst, ids.BorderWidth, 0);
  return 1;
}

} // namespace

int CenterZoom_Init(KLInstance* inst) { return CenterInit(inst, gCenter); }

int CenterZoom_RenderVideoRT(KLInstance* inst)
{
  Frame fr;
  if (!BeginRender(inst, gCenter.TransType, &fr)) return 0;
  const Zoom z = ReadZoom(inst, gCenter, fr);
  const int w = fr.w;
  const int h = fr.h;
  const int b = z.border;

  // The scale is taken from the progress as a 32-bit float.
  const float p = float(fr.p);
  const float f = z.zoomIn ? p : 1.0f - p;
  const int y0 = int(float(h) * (1.0f - f) * 0.5);
  const int y1 = std::min(y0 + int(float(h) * f), h);
  const int x0 = int(float(w) * (1.0f - f) * 0.5);
  const int x1 = std::min(x0 + int(float(w) * f), w);
  const int penX0 = std::max(x0 - b, 0);
  const int penX1 = std::min(x1 + b, w);

  const RowWriter rows{fr, z, InverseScale(f)};
  for (int y = 0; y < h; ++y) {
    if (y >= y0 && y < y1)
      rows.Row(y, penX0, x0, x1, penX1, y - y0);
    else if (y >= y0 - b && y < y1 + b)
      rows.PenRow(y, penX0, penX1);
    else
      rows.PenRow(y, 0, 0);
  }
  return 1;
}

int CornerZoom_Init(KLInstance* inst)
{
  SetLong(inst, gCorner.TransType, 0);
  SetLong(inst, gCorner.ZoomType, 0);
  SetLong(inst, gCorner.Corner, 0);
  SetColor(inst, gCorner.Color, 0, 0, 0);
  SetLong(inst, gCorner.BorderWidth, 0);
  return 1;
}

int CornerZoom_RenderVideoRT(KLInstance* inst)
{
  Frame fr;
  if (!BeginRender(inst, gCorner.TransType, &fr)) return 0;
  const Zoom z = ReadZoom(inst, gCorner, fr);
  const int corner = ReadSelector(inst, gCorner.Corner);
  const int w = fr.w;
  const int h = fr.h;
  const int pen = z.border > 0 ? z.border + 1 : 0;

  const double f = z.zoomIn ? fr.p : 1.0 - fr.p;
  // The rectangle [x0, x1) x [y0, y1) and the pen around it on the sides that
  // face into the frame, [penX0, penX1) x [penY0, penY1).
  const bool right = corner == 1 || corner == 3;
  const bool bottom = corner == 2 || corner == 3;
  int x0, x1, y0, y1, penX0, penX1, penY0, penY1;
  if (right) {
    x0 = int((1 - f) * w);
    x1 = w;
    penX0 = std::max(x0 - pen, 0);
    penX1 = w;
  } else {
    x0 = 0;
    x1 = int(w * f);
    penX0 = 0;
    penX1 = std::min(x1 + pen, w);
  }
  if (bottom) {
    y0 = 0;
    y1 = int(h * f);
    penY0 = 0;
    penY1 = std::min(y1 + pen, h);
  } else {
    y0 = int((1 - f) * h);
    y1 = h;
    penY0 = std::max(y0 - pen, 0);
    penY1 = h;
  }

  const RowWriter rows{fr, z, InverseScale(f)};
  for (int y = 0; y < h; ++y) {
    if (y < penY0 || y >= penY1)
      rows.PenRow(y, 0, 0);
    else if (y < y0 || y >= y1)
      rows.PenRow(y, penX0, penX1);
    else
      rows.Row(y, penX0, x0, x1, penX1, y - y0);
  }
  return 1;
}

int CenterZoom_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Zoom/Center Zoom", "Center Zoom (TR plug-in SDK effect)",
                                  "Zooms Vb out of the center of Va.", CenterZoom_Init, CenterZoom_RenderVideoRT,
                                  kCenterFields});
}

// The description is translated under "Clock", the other texts under the
// transition's own name.
int CornerZoom_Declare(KLInstance* inst)
{
  return DeclareTransition(inst, {"Transitions/Zoom/Corner Zoom", "Corner Zoom(TR plug-in SDK effect)",
                                  "Vb zooms out of a corner of Va.", CornerZoom_Init, CornerZoom_RenderVideoRT,
                                  kCornerFields, "Clock"});
}
