// Crop: the TR5 filter cuts whole-pixel margins off the frame in real time
// and fills them with a colour or scales what is left back to the frame; the
// KL2 effect crops to fractional margins, a geometry's box or both, shapes
// the alpha by the geometry's mask and the margins' exact pixel coverage, and
// can soften that edge with the tent blur.
//
// Rows run bottom-up: "Bottom" margins count from the first rows in memory.
#include "effects.h"
#include "klparams.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The unnamed namespace keeps this apart from the struct and variable of the same names in the
// colour keyer.
struct TR5Ids {
  int input = 0, left = 1, top = 2, right = 3, bottom = 4, bounds = 5, color = 6;
} tr5Ids;

// The jump from 8 to 11 leaves room for the two group fields, which are declared after the margins
// and take positions 9 and 10.
struct KL2Ids {
  int input = 0, geo = 1, manual = 2, byGeometry = 3, bounds = 4, left = 5, right = 6, bottom = 7, top = 8,
      blur = 11, resultAlpha = 12;
} kl2Ids;

struct CropLabels {
  const char* description;
  const char* left;
  const char* top;
  const char* right;
  const char* bottom;
  const char* bounds;
  const char* fillEdging;
  const char* scaleImage;
  const char* scaleProportional;
  const char* color;
  const char* kl2Description;
  const char* leftMargin;
  const char* rightMargin;
  const char* bottomMargin;
  const char* topMargin;
  const char* blurMargins;
} cropLabels;

void Crop_Labels()
{
  // The strings are matched to the members by position alone. All are of the same type, so a
  // swapped pair would compile and show the wrong labels.
  cropLabels = {
    "Crop. \nCut image edges statically.",
    "Left indent",
    "Space above",
    "Right indent",
    "Space below",
    "Bounds",
    "Fill edging",
    "Scale image",
    "Scale image proportional",
    "Color",
    "Crops image",
    "Left margin",
    "Right margin",
    "Bottom margin",
    "Top margin",
    "Blur margins",
  };
}

const char* const kUnsupportedDepth = "Unsupported pixel depth";
const char* const kUnsupportedSize = "Unsupported pixel size";

// Takes a column and row counted within the picture, not frame coordinates, and does not check
// them; callers subtract the picture's X and Y first.
uint8_t* at(const KLPicture* p, int x, int row) { return p->Pixels32 + (size_t(row) * size_t(p->Width) + size_t(x)) * 4; }

// A coordinate computed from parameters and geometry as an int: values far
// outside any picture (or not numbers) are held where no picture reaches, so
// the conversion stays defined.
int toInt(double v)
{
  // NaN is the one value not equal to itself.
  if (!(v == v)) return 0;
  // The limit leaves enough room in an int for adding a picture's 16-bit offset afterwards. The
  // conversion truncates towards zero, so callers add a fraction where they want another rounding.
  return int(std::clamp(v, -1.0e9, 1.0e9));
}

void fillPixels(uint8_t* p, size_t count, const uint8_t* colour)
{
  for (size_t i = 0; i < count; ++i) std::memcpy(p + i * 4, colour, 4);
}

} // namespace

// ---------------------------------------------------------------------------
// Shared pieces

void SetAlphaOpaque(KLPicture* pic)
{
  const size_t n = size_t(pic->Width) * size_t(pic->Height);
  for (size_t i = 0; i < n; ++i) pic->Pixels32[i * 4 + 3] = 255;
}

// Copies colours where the two pictures overlap in shared coordinates. There, mode 0 keeps the
// destination's alpha, 1 multiplies it by the source's and 2 replaces it with the source's.
// Colours outside the overlap are not touched.
void CropCopy(KLPicture* dest, const KLPicture* src, int mode)
{
  const int x0 = std::max<int>(dest->X, src->X), x1 = std::min(dest->X + dest->Width, src->X + src->Width);
  const int y0 = std::max<int>(dest->Y, src->Y), y1 = std::min(dest->Y + dest->Height, src->Y + src->Height);
  for (int r = 0; r < dest->Height; ++r) {
    const int y = dest->Y + r;
    if (y < y0 || y >= y1 || x0 >= x1) {
      if (mode != 0)
        for (int c = 0; c < dest->Width; ++c) at(dest, c, r)[3] = 0;
      continue;
    }
    for (int c = 0; c < dest->Width; ++c) {
      const int x = dest->X + c;
      uint8_t* d = at(dest, c, r);
      if (x < x0 || x >= x1) {
        d[3] = 0;
        continue;
      }
      const uint8_t* s = at(src, x - src->X, y - src->Y);
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
      // Both factors are on the 0-255 scale, so dividing by 255 keeps full opacity neutral: 200
      // with 128 gives 100, 200 with 255 stays 200.
      if (mode == 1) d[3] = uint8_t(s[3] * d[3] / 255);
      else if (mode == 2) d[3] = s[3];
    }
  }
}

// Multiplies the existing alpha by the share of each pixel inside the rectangle, given as left,
// bottom, right, top in the picture's coordinates. It can only lower alpha, so the picture needs
// its mask or full opacity beforehand.
void MarginAlpha(KLPicture* pic, const double* rect)
{
  // Length of the pixel from a to a + 1 that lies between lo and hi. A range that misses the pixel
  // or is inverted gives 0, not a negative share.
  const auto overlap = [](double a, double lo, double hi) {
    const double l = std::max(a, lo), h = std::min(a + 1, hi);
    return h > l ? h - l : 0.0;
  };
  for (int r = 0; r < pic->Height; ++r) {
    const double cy = overlap(pic->Y + r, rect[1], rect[3]);
    for (int c = 0; c < pic->Width; ++c) {
      uint8_t* p = at(pic, c, r);
      if (p[3] == 0) continue;
      const double cx = overlap(pic->X + c, rect[0], rect[2]);
      // With the left edge at 10.25, column 10 is covered by 0.75 and an alpha of 255 becomes 191;
      // a corner pixel takes the product of both shares.
      p[3] = uint8_t(p[3] * cx * cy);
    }
  }
}

// ---------------------------------------------------------------------------
// Declaration

int Crop_Declare(KLInstance* inst)
{
  Crop_Labels();
  const auto tr = [inst](const char* text) { return KL_ADDR(inst->Services->KLTranslate(inst, "Crop", text)); };
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"Crop TR5 native\";");
  ScriptPrintf(inst, "eff.Name = \"Filters/Standard/Crop\";");
  ScriptPrintf(inst, "eff.Version = 1;");
  ScriptPrintf(inst, "eff.DescriptionW = (word *)" KL_PTR ";", tr(cropLabels.description));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&CropTR5_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunctionRT = " KL_PTR ";", KL_ADDR(&CropTR5_RenderVideoRT));
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Input\", \"Input\" );", KL_ADDR(&tr5Ids.input));
  const struct {
    int* id;
    const char* name;
    const char* label;
  } margins[] = {{&tr5Ids.left, "Left", cropLabels.left},
                 {&tr5Ids.top, "Top", cropLabels.top},
                 {&tr5Ids.right, "Right", cropLabels.right},
                 {&tr5Ids.bottom, "Bottom", cropLabels.bottom}};
  // The limits here match those the renderer applies when it reads the margins; change both
  // together.
  for (const auto& m : margins)
    ScriptPrintf(inst,
                 "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Long\", \"%s\", (word *)" KL_PTR
                 ", 0.0, 2048.0, KLdfBothLimits );",
                 KL_ADDR(m.id), m.name, tr(m.label));
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Selector\", \"Bounds\", (word *)" KL_PTR ", 0x0 );",
               KL_ADDR(&tr5Ids.bounds), tr(cropLabels.bounds));
  const char* const boundsItems[] = {cropLabels.fillEdging, cropLabels.scaleImage, cropLabels.scaleProportional};
  // The selector's id is read when this call is made, so its starting value of 5 has to be right
  // in case the script has not yet written the real one. The item values 0 to 2 select the
  // branches in the renderer.
  for (unsigned i = 0; i < 3; ++i)
    ScriptPrintf(inst, "DataFieldSelItemAddById( &eff.df, %d, (word *)" KL_PTR ", 0x%X );", tr5Ids.bounds,
                 tr(boundsItems[i]), i);
  ScriptPrintf(inst,
               "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"RGBcolor\", \"Color\", (word *)" KL_PTR
               ", KLdfHideCurve );",
               KL_ADDR(&tr5Ids.color), tr(cropLabels.color));
  ScriptPrintf(inst, "EffectAdd( eff );");
  if (!HostIs(inst, "Kelmora")) return 1;

  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"Crop KL2 native\";");
  ScriptPrintf(inst, "eff.Name = \"Compositing/Crop\";");
  ScriptPrintf(inst, "eff.Version = 3;");
  ScriptPrintf(inst, "eff.Description = (char *)" KL_PTR ";", KL_ADDR(cropLabels.kl2Description));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&CropKL2_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&CropKL2_RenderVideo));
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Input\", \"Input\" );", KL_ADDR(&kl2Ids.input));
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Geometry\", \"Geo\" );", KL_ADDR(&kl2Ids.geo));
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Bool\", \"Manual\" );", KL_ADDR(&kl2Ids.manual));
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Bool\", \"By geometry\" );",
               KL_ADDR(&kl2Ids.byGeometry));
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Selector\", \"Bounds\" );", KL_ADDR(&kl2Ids.bounds));
  ScriptPrintf(inst, "DataFieldSelItemAddById( &eff.df, %d, \"%s\", 0x%X );", kl2Ids.bounds, "By project resolution", 0u);
  ScriptPrintf(inst, "DataFieldSelItemAddById( &eff.df, %d, \"%s\", 0x%X );", kl2Ids.bounds, "By picture resolution", 1u);
  const struct {
    int* id;
    const char* name;
    const char* label;
  } fractions[] = {{&kl2Ids.left, "Left", cropLabels.leftMargin},
                   {&kl2Ids.right, "Right", cropLabels.rightMargin},
                   {&kl2Ids.bottom, "Bottom", cropLabels.bottomMargin},
                   {&kl2Ids.top, "Top", cropLabels.topMargin}};
  for (const auto& f : fractions)
    ScriptPrintf(inst,
                 "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"FloatA\", \"%s\", \"%s\", "
                 "KLdfMinLimit|KLdfMaxLimit|KLdfHideCurve );",
                 KL_ADDR(f.id), f.name, f.label);
  // This group and the next one take a field position each, which is why the blur field starts out
  // at 11.
  ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"VGroup\", \"ManualGroup\", \"Manual\", 0x0 );");
  // The groups refer to fields by id, so those fields have to be declared before this point.
  for (int id : {kl2Ids.manual, kl2Ids.bounds, kl2Ids.left, kl2Ids.bottom, kl2Ids.right, kl2Ids.top})
    ScriptPrintf(inst, "DataFieldGroupItemAdd( &eff.df, \"ManualGroup\", 0x%X );", unsigned(id));
  ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"VGroup\", \"GeometryGroup\", \"Geometry\", 0x0 );");
  for (int id : {kl2Ids.byGeometry, kl2Ids.geo})
    ScriptPrintf(inst, "DataFieldGroupItemAdd( &eff.df, \"GeometryGroup\", 0x%X );", unsigned(id));
  ScriptPrintf(inst,
               "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"FloatA\", \"Blur\", \"%s\", "
               "KLdfMinLimit|KLdfMaxLimit|KLdfHideCurve );",
               KL_ADDR(&kl2Ids.blur), cropLabels.blurMargins);
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Selector\", \"Result Alpha\" );",
               KL_ADDR(&kl2Ids.resultAlpha));
  // The item values go straight to CropCopy as its mode: 0 keeps the alpha built from mask and
  // margins, 1 multiplies it by the source's.
  ScriptPrintf(inst, "DataFieldSelItemAddById( &eff.df, %d, \"%s\", 0x%X );", kl2Ids.resultAlpha, "By geometry", 0u);
  ScriptPrintf(inst, "DataFieldSelItemAddById( &eff.df, %d, \"%s\", 0x%X );", kl2Ids.resultAlpha, "By source", 1u);
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

// ---------------------------------------------------------------------------
// Crop TR5

int CropTR5_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  s->KLParamSetInput(inst, tr5Ids.input, 0, intptr_t(s->KLPreviousTrack()));
  const uint8_t clear[4] = {0, 0, 0, 0};
  s->KLParamSetColor(inst, tr5Ids.color, 0, clear, 0.0);
  return 1;
}

int CropTR5_RenderVideoRT(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  // The margins' declared limits hold whatever a project stored.
  int left = klfx::ReadLong(inst, tr5Ids.left, 0, 2048), top = klfx::ReadLong(inst, tr5Ids.top, 0, 2048);
  int right = klfx::ReadLong(inst, tr5Ids.right, 0, 2048), bottom = klfx::ReadLong(inst, tr5Ids.bottom, 0, 2048);
  const int bounds = s->KLParamGetLong(inst, tr5Ids.bounds, 0);
  // Margins count pixels of the timeline's frame.
  const double scale = klfx::PreviewScaleOf(inst);
  // Converts margins to pixels of the frame being rendered: at half scale a margin of 101 becomes
  // 50.5 and rounds to 51.
  left = int(std::lround(left * scale)), top = int(std::lround(top * scale));
  right = int(std::lround(right * scale)), bottom = int(std::lround(bottom * scale));
  if (inst->Depth != 32 && inst->Depth != 64) {
    s->KLSetLocalError(inst, kUnsupportedDepth);
    return 0;
  }
  if (!inst->InputA || !inst->Output) {
    s->KLSetLocalError(inst, "Input not assigned");
    return 0;
  }
  uint8_t colour[4] = {0, 0, 0, 0};
  s->KLParamGetColor(inst, tr5Ids.color, 0, colour, inst->ClipTime);
  // Filled margins are transparent whatever alpha the colour parameter delivers.
  colour[3] = 0;

  const int W = inst->Width, H = inst->Height;
  const size_t pixels = size_t(W) * size_t(H);
  auto* out = static_cast<uint8_t*>(inst->Output);
  if (bounds == 0) {
    if (inst->Depth == 64) {
      std::memcpy(out, inst->InputA, pixels * 8);
      return 1;
    }
    // The whole frame is copied first and the margins are painted over it, so the inner pixels
    // need no handling of their own.
    std::memcpy(out, inst->InputA, pixels * 4);
    // Margins beyond the frame are held to it: a margin larger than the
    // frame colours all of it.
    const int b = std::clamp(bottom, 0, H);
    // The top margin covers the last rows in memory. Limiting its start to b or more stops
    // overlapping margins from giving a negative count: for H = 100, bottom 70 and top 50, it
    // starts at 70 and fills 30 rows.
    const int sidesEnd = std::clamp(H - std::max(top, 0), b, H);
    const int l = std::clamp(left, 0, W);
    // The same rule for the sides: the right margin starts no earlier than the left one ends, so
    // both counts stay at 0 or above.
    const int rStart = std::clamp(W - std::max(right, 0), l, W);
    fillPixels(out, size_t(b) * size_t(W), colour);
    for (int r = b; r < sidesEnd; ++r) {
      uint8_t* row = out + size_t(r) * size_t(W) * 4;
      fillPixels(row, size_t(l), colour);
      fillPixels(row + size_t(rStart) * 4, size_t(W - rStart), colour);
    }
    fillPixels(out + size_t(sidesEnd) * size_t(W) * 4, size_t(H - sidesEnd) * size_t(W), colour);
    return 1;
  }

  if (inst->Depth != 32) {
    s->KLSetLocalError(inst, kUnsupportedSize);
    return 0;
  }
  // Without margins there is nothing to scale, so the frame is copied unchanged and not resampled.
  if (int64_t(left) + right + top + bottom <= 0) {
    std::memcpy(out, inst->InputA, pixels * 4);
    return 1;
  }
  // Computed in 64 bits and tested before a picture is made: margins that use up the frame leave
  // nothing to scale, and the output becomes plain colour.
  const int64_t cw = int64_t(W) - right - left, ch = int64_t(H) - bottom - top;
  if (cw <= 0 || ch <= 0) {
    fillPixels(out, pixels, colour);
    return 1;
  }
  // A header on the stack around the host's input buffer, placed at 0, 0. It owns no pixels and
  // must not go to KLPicFree.
  KLPicture in{};
  in.Width = int16_t(W);
  in.Height = int16_t(H);
  in.Pixels32 = static_cast<uint8_t*>(inst->InputA);
  KLPicture* q = s->KLPicNew(int(cw), int(ch));
  if (!q) {
    s->KLSetLocalError(inst, kTextMemory);
    return 0;
  }
  // Placing q at the left and bottom margins makes its coordinates line up with the frame, so
  // CropCopy picks the part that is kept.
  q->X = int16_t(left);
  q->Y = int16_t(bottom);
  // Mode 2 takes the source's alpha, as the new picture has no alpha of its own worth keeping.
  CropCopy(q, &in, 2);
  if (bounds == 1) {
    KLPicture* scaled = s->KLPicScale(q, W, H);
    // Freed before the result is checked, since neither outcome needs it any more.
    s->KLPicFree(q);
    // The copy below moves W * H pixels, so a picture of another size would be read past its end.
    if (!scaled || !scaled->Pixels32 || scaled->Width != W || scaled->Height != H) {
      if (scaled) s->KLPicFree(scaled);
      s->KLSetLocalError(inst, kTextMemory);
      return 0;
    }
    std::memcpy(out, scaled->Pixels32, pixels * 4);
    s->KLPicFree(scaled);
    return 1;
  }
  // A header around the output buffer, so the scaled image is written there directly with no copy
  // afterwards.
  KLPicture target{};
  target.Width = int16_t(W);
  target.Height = int16_t(H);
  target.Pixels32 = out;
  // Packed with blue in the lowest byte; the top byte, alpha, stays 0.
  const uint32_t fill = uint32_t(colour[0]) | uint32_t(colour[1]) << 8 | uint32_t(colour[2]) << 16;
  s->KLPicScaleInto(&target, q, W, H, 1, fill);
  s->KLPicFree(q);
  return 1;
}

// ---------------------------------------------------------------------------
// Crop KL2

int CropKL2_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  s->KLParamSetInput(inst, kl2Ids.input, 0, intptr_t(s->KLPreviousTrack()));
  // These are edge positions, not widths, and both vertical ones count from the bottom. In a frame
  // 1920 wide, 0.05 and 0.95 keep columns 96 to 1823.
  s->KLParamSetFloat(inst, kl2Ids.left, 0, 0.0, 0.05);
  s->KLParamSetFloat(inst, kl2Ids.right, 0, 1.0, 0.95);
  s->KLParamSetFloat(inst, kl2Ids.top, 0, 0.75, 0.95);
  s->KLParamSetFloat(inst, kl2Ids.bottom, 0, 0.25, 0.05);
  s->KLParamSetLong(inst, kl2Ids.manual, 0, 1);
  return 1;
}

KLPicture* CropKL2_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  if (inst->Depth != 32) {
    s->KLSetLocalError(inst, kUnsupportedDepth);
    return nullptr;
  }
  void* input = s->KLParamGetInput(inst, kl2Ids.input, 0);
  if (!input) {
    s->KLSetLocalError(inst, "Input not assigned");
    return nullptr;
  }
  KLPicture* P = s->KLRenderPic(inst, input, inst->Time);
  if (!P) return nullptr;
  if (!P->Pixels32) {
    s->KLSetLocalError(inst, kUnsupportedDepth);
    return nullptr;
  }
  const bool manual = s->KLParamGetLong(inst, kl2Ids.manual, 0) != 0;
  const bool byGeometry = s->KLParamGetLong(inst, kl2Ids.byGeometry, 0) != 0;
  const int bounds = s->KLParamGetLong(inst, kl2Ids.bounds, 0);
  void* geo = s->KLParamGetGeo(inst, kl2Ids.geo, 0);
  // Cropping by geometry with no geometry assigned counts as switched off.
  const bool useGeo = byGeometry && geo;
  if (!manual && !useGeo) {
    // With nothing to crop by, the result is a copy of its own, as the rendered input is not
    // handed on.
    KLPicture* copy = s->KLPicCopy(P);
    if (!copy) s->KLSetLocalError(inst, kTextMemory);
    return copy;
  }
  const double t = inst->ClipTime;
  const double blur = s->KLParamGetFloat(inst, kl2Ids.blur, 0, t);
  const double left = s->KLParamGetFloat(inst, kl2Ids.left, 0, t), right = s->KLParamGetFloat(inst, kl2Ids.right, 0, t);
  const double bottom = s->KLParamGetFloat(inst, kl2Ids.bottom, 0, t), top = s->KLParamGetFloat(inst, kl2Ids.top, 0, t);
  const int W = inst->Width, H = inst->Height;
  const int px = P->X, py = P->Y, pw = P->Width, ph = P->Height;

  // Two versions of the rectangle: whole pixels for the size of the result, and exact edges in
  // margins for the coverage of the border pixels.
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  double margins[4] = {0, 0, 0, 0};
  if (manual) {
    // Here the fractions refer to the input picture and are shifted by its position; in the other
    // branch they refer to the frame, and the rectangle is cut to the picture.
    if (bounds == 1) {
      x0 = toInt(left * pw + 0.0001) + px;
      y0 = toInt(bottom * ph + 0.0001) + py;
      x1 = toInt(right * pw + 0.0001) + px;
      y1 = toInt(top * ph + 0.0001) + py;
      margins[0] = left * pw + px;
      margins[1] = bottom * ph + py;
      margins[2] = right * pw + px;
      margins[3] = top * ph + py;
    } else {
      x0 = std::max(toInt(left * W + 0.0001), px);
      y0 = std::max(toInt(bottom * H + 0.0001), py);
      // Rounds up so that a partly covered last pixel stays in. For W = 1920, 0.9501 gives 1824.19
      // and x1 = 1825; MarginAlpha then leaves column 1824 about a fifth of its alpha.
      x1 = std::min(toInt(right * W + 0.9999), px + pw);
      y1 = std::min(toInt(top * H + 0.9999), py + ph);
      margins[0] = W * left;
      margins[1] = H * bottom;
      margins[2] = W * right;
      margins[3] = H * top;
    }
  }
  if (useGeo) {
    double box[4] = {0, 0, 0, 0};
    s->KLGeoBounds(inst, geo, box, inst->Time);
    const int gx0 = toInt(box[0] + 0.0001), gy0 = toInt(box[1] + 0.0001);
    const int gx1 = toInt(box[2] + 0.9999), gy1 = toInt(box[3] + 0.9999);
    // With both kinds of crop on, the result is the overlap of the two rectangles; otherwise the
    // geometry's box is used alone.
    if (manual) {
      x0 = std::max(x0, gx0);
      y0 = std::max(y0, gy0);
      x1 = std::min(x1, gx1);
      y1 = std::min(y1, gy1);
    } else {
      x0 = gx0;
      y0 = gy0;
      x1 = gx1;
      y1 = gy1;
    }
  }

  // The blur spreads the edge by its radius: the result grows by as much on
  // every side (rounded outwards).
  const double b = W * blur * 0.1388888888888889;
  // toInt truncates towards zero, which is upwards for negative numbers, so 1 is taken off there.
  // For v = 0 and b = 2.5 it gives -2 - 1 = -3; with no blur, whole numbers pass unchanged.
  const auto down = [b](int v) { return toInt(v - b + 0.0001) - (v < b ? 1 : 0); };
  const auto up = [b](int v) { return toInt(v + b + 0.0001) - (v + b < 0 ? 1 : 0); };
  x0 = down(x0);
  y0 = down(y0);
  x1 = up(x1);
  y1 = up(y1);
  // Margins that cross or a geometry outside the picture can give an empty or inverted rectangle;
  // at least one pixel keeps the allocation valid.
  const int64_t width = std::max<int64_t>(int64_t(x1) - x0, 1), height = std::max<int64_t>(int64_t(y1) - y0, 1);
  // A picture holds its place and size in 16 bits.
  KLPicture* R = width <= INT16_MAX && height <= INT16_MAX && x0 >= INT16_MIN && x0 <= INT16_MAX &&
                     y0 >= INT16_MIN && y0 <= INT16_MAX
                   ? s->KLPicNew(int(width), int(height))
                   : nullptr;
  // A rectangle that does not fit and a failed allocation both end here with the same message.
  if (!R) {
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  R->X = int16_t(x0);
  R->Y = int16_t(y0);
  // MarginAlpha only multiplies, so alpha has to start at full for a manual crop. The geometry's
  // mask, if used, comes before the margins, so that they cut into it.
  SetAlphaOpaque(R);
  if (useGeo) {
    const uint8_t white[4] = {255, 255, 255, 255};
    // From here on R is owned by this function, so each failure has to free it.
    if (!s->KLGeoRenderMask(inst, R, geo, inst->Time, 1, white, 0, 0, 0)) {
      s->KLPicFree(R);
      return nullptr;
    }
  }
  if (manual) MarginAlpha(R, margins);
  // The blur runs before any colour is copied in, so it softens the alpha edge and leaves the
  // image sharp.
  if (b > 0) {
    KLPicture* blurred = BlurFiller(inst, R, b);
    // BlurFiller returns a separate picture, so the unblurred one is freed whether or not the blur
    // succeeded.
    s->KLPicFree(R);
    if (!blurred) {
      s->KLSetLocalError(inst, kTextMemory);
      return nullptr;
    }
    R = blurred;
  }
  // Colours come last, taken from the input where it overlaps the result; the selector decides
  // whether the source's alpha counts as well.
  CropCopy(R, P, s->KLParamGetLong(inst, kl2Ids.resultAlpha, 0));
  return R;
}
