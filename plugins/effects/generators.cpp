// Solid Color and Gradient: the two generators of the module. Solid Color
// fills the frame (or a geometry's box) with one colour; Gradient draws a
// two-colour profile, linear, mirrored, radial or circular, on its own,
// inside a geometry or over an input.
#include "effects.h"
#include "klparams.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

#include "icons/gradient.xpm"
#include "icons/solidcolor.xpm"

constexpr double kPi = 3.14159265358979323846;

// Field positions.
enum { kSolidGeo, kSolidColor, kSolidAlpha };
// Numbered from 0 in the order in which Gradient_Declare adds the fields; Init and RenderVideo
// address the parameters by these positions, so both lists have to change together.
enum {
  kGradAngle,
  kGradColor1,
  kGradAlpha1,
  kGradColor2,
  kGradAlpha2,
  kGradTransition,
  kGradOffset,
  kGradGeo,
  kGradType,
  kGradBackground,
  kGradRotation,
  kGradScale,
  kGradDither
};

struct SolidLabels {
  const char* description;
  const char* color;
  const char* alpha;
} solidLabels;

void SolidColor_Labels()
{
  solidLabels = {"This effect is one of the most frequently used. It generates image of specified color and "
                 "alpha. <br><br>This effects has no inputs.",
                 "Color", "Alpha"};
}

struct GradientLabels {
  const char* description;
  const char* angle;
  const char* color1;
  const char* alpha1;
  const char* color2;
  const char* alpha2;
  const char* transition;
  const char* offset;
  const char* geo;
  const char* type;
  // Indexed by the Type value that profilePosition switches on.
  const char* types[4];
  const char* rotation;
  const char* scale;
  const char* dither;
} gradientLabels;

// Runs at the start of Gradient_Declare, which reads the struct through a reference. The
// initialiser goes by position, so its strings must follow the order of the members.
void Gradient_Labels()
{
  gradientLabels = {
    "This effect generates 2-color gradient of specified colors. You can control gradient type (Linear, "
    "Radial, Circular), transition ratio, angle, offset etc. Optionally the process can be done over the "
    "input image.",
    "Angle",
    "Color1",
    "Alpha1",
    "Color2",
    "Alpha2",
    "Transition",
    "Offset",
    "Geo",
    "Type",
    {"Linear", "Mirrored", "Radial", "Circular"},
    "Rotation",
    "Scale",
    "Dither",
  };
}

// A double brought into the range where conversion to int is defined.
double tame(double v)
{
  // std::clamp hands NaN back unchanged, so it is replaced first.
  if (!(v == v)) return 0;
  return std::clamp(v, -1e9, 1e9);
}

// Saturates instead of wrapping: 40000 becomes 32767, where a plain cast would give -25536 and put
// the picture on the other side of the frame.
int16_t origin16(int v) { return int16_t(std::clamp(v, -32768, 32767)); }

// The geometry's box at the render time, as whole pixels: origin the
// truncated corner, size reaching the pixel that holds the far corner.
struct Rect {
  int x, y, w, h;
};

Rect boxRect(const double* box)
{
  const double x0 = tame(box[0]), y0 = tame(box[1]), x1 = tame(box[2]), y1 = tame(box[3]);
  Rect r;
  r.x = int(x0);
  r.y = int(y0);
  // The 0.001 keeps a box that ends exactly on a pixel edge from gaining a column: 10.2 to 20
  // gives int(19.999) - 10 + 1 = 10, while 10.2 to 20.5 gives 11. An empty box still gets one
  // pixel. As tame holds both corners within 1e9 of zero, the difference fits an int.
  r.w = std::max(1, int(x1 - 0.001) - r.x + 1);
  r.h = std::max(1, int(y1 - 0.001) - r.y + 1);
  return r;
}

void geoBox(KLInstance* inst, void* geo, double* box)
{
  // Zeroed first, so that a call that writes nothing leaves an empty box at the origin, which
  // boxRect turns into one pixel.
  box[0] = box[1] = box[2] = box[3] = 0;
  inst->Services->KLGeoBounds(inst, geo, box, inst->Time);
}

uint8_t alphaByte(double a)
{
  const double v = tame(a * 255);
  return uint8_t(klfx::TruncClamp(v, 0, 255));
}

KLPicture* memoryError(KLInstance* inst)
{
  inst->Services->KLSetLocalError(inst, kTextMemory);
  return nullptr;
}

size_t pixelCount(const KLPicture* p) { return size_t(p->Width) * size_t(p->Height); }

// Prepares the alpha as a paint mask: opaque lets Gradient_RenderVideo paint the whole picture,
// clear is the blank state that maskGeometry fills into. Writes whichever pixel buffers the
// picture has, 65535 being full for 16-bit channels.
void setAlpha(KLPicture* p, bool opaque)
{
  const size_t n = pixelCount(p);
  if (p->Pixels64)
    for (size_t i = 0; i < n; ++i) p->Pixels64[i * 4 + 3] = opaque ? 65535 : 0;
  if (p->Pixels32)
    for (size_t i = 0; i < n; ++i) p->Pixels32[i * 4 + 3] = opaque ? 255 : 0;
}

// Puts the geometry's coverage into the picture's alpha as a mask. The
// filler works on 32-bit pictures; a 64-bit picture gets its mask through a
// 32-bit one of the same place. Colours of a 32-bit picture are left to the
// caller (the fill paints them white). On failure the filler's text, when it
// has one, becomes the call's error.
bool maskGeometry(KLInstance* inst, KLPicture* pic, void* geo)
{
  const KLHostServices* s = inst->Services;
  char error[kGeoErrorSize];
  KLPicture* target = pic;
  if (pic->Pixels64 || !pic->Pixels32) {
    target = s->KLPicNew(pic->Width, pic->Height);
    if (!target) {
      s->KLSetLocalError(inst, kTextMemory);
      return false;
    }
    target->X = pic->X;
    target->Y = pic->Y;
  } else {
    setAlpha(pic, false);
  }
  const int done = GeoFillPicture(inst, error, target, geo, inst->Time, 0xFFFFFFFFu);
  if (done && target != pic && pic->Pixels64) {
    const size_t n = pixelCount(pic);
    // 257 spreads a byte over 16 bits exactly: 255 becomes 65535 and 128 becomes 32896. The 64-bit
    // colours are not touched.
    for (size_t i = 0; i < n; ++i) pic->Pixels64[i * 4 + 3] = uint16_t(target->Pixels32[i * 4 + 3] * 257);
  }
  // The temporary is freed on success and failure alike; pic stays with the caller, who frees it
  // when false comes back.
  if (target != pic) s->KLPicFree(target);
  if (!done && error[0]) s->KLSetLocalError(inst, error);
  return done != 0;
}

// Position 0..1 of a frame point in the gradient's profile.
double profilePosition(int type, double dx, double dy, double radius, double cg, double sg, double pa)
{
  // dx and dy are measured from the gradient's centre. Results may leave 0..1, or be NaN at radius
  // 0; profileIndex deals with both.
  switch (type) {
  // Mirrored: the linear position folded at the middle, so 0.5 gives 1, 0.25 and 0.75 give 0.5,
  // and both ends give 0.
  case 1: {
    const double s = (dx * cg / radius + dy * sg / radius + 1) * 0.5;
    return 1 - std::fabs(0.5 - s) * 2;
  }
  // Radial: 1 at the centre, falling to 0 at the radius and below 0 beyond it. Dividing dy by the
  // pixel aspect makes the distance comparable to one in columns.
  case 2: return 1 - std::sqrt(dx * dx + (dy / pa) * (dy / pa)) / radius;
  // Circular: the point's angle from the gradient direction as a share of a full turn. acos covers
  // half a turn, and the sign of v picks the other half: u = 0 gives 0.25 for positive v and 0.75
  // for negative.
  case 3: {
    const double ey = dy / pa;
    const double u = ey * sg + dx * cg, v = ey * cg - dx * sg;
    const double r2 = u * u + v * v;
    // The centre itself has no angle, so q = 0 avoids dividing by zero and yields 0.25. The clamp
    // stops rounding from pushing the cosine past 1, where acos gives NaN.
    const double q = r2 > 0 ? std::clamp(u / std::sqrt(r2), -1.0, 1.0) : 0;
    const double a = std::acos(q);
    return (v < 0 ? 2 * kPi - a : a) / (2 * kPi);
  }
  // Linear, also for type values without a case: the projection on the direction, -1..1 in units
  // of the radius, moved to 0..1.
  default: return (dx * cg / radius + dy * sg / radius + 1) * 0.5;
  }
}

// Index into the profile table; positions that are not numbers (a radius of
// 0) fall on its first entry.
int profileIndex(double s, int entries)
{
  // Close to rounding to the nearest entry, with 0.4 in place of a half: with 1024 entries, 0.5
  // gives 511.9 and entry 511, and 1 gives 1023.4 and the last entry.
  const double f = s * (entries - 1) + 0.4;
  if (!(f >= 0)) return 0;
  if (f >= entries - 1) return entries - 1;
  return int(f);
}

} // namespace

// ---------------------------------------------------------------------------
// Solid Color

int SolidColor_Declare(KLInstance* inst)
{
  SolidColor_Labels();
  const auto tr = [inst](const char* text) { return KL_ADDR(inst->Services->KLTranslate(inst, "Solid", text)); };
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"SolidColor KL2 native\";");
  ScriptPrintf(inst, "eff.Name = \"Sources/Solid Color\";");
  ScriptPrintf(inst, "eff.Version = 10;");
  ScriptPrintf(inst, "eff.DescriptionW = (word *)" KL_PTR ";", tr(solidLabels.description));
  ScriptPrintf(inst, "eff.Icon = KLPicFromXPM( " KL_PTR " );", KL_ADDR(solidcolor_xpm));
  ScriptPrintf(inst, "eff.DefaultIconMode = \"One\";");
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&SolidColor_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&SolidColor_RenderVideo));
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Geometry\", \"Geo\" );");
  ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"RGBColor\", \"Color\", (word *)" KL_PTR ", KLdfHideCurve );",
               tr(solidLabels.color));
  ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"Alpha\", \"Alpha\", (word *)" KL_PTR ", KLdfHideCurve );",
               tr(solidLabels.alpha));
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

int SolidColor_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const uint8_t blue[3] = {255, 0, 0};
  s->KLParamSetColor(inst, kSolidColor, 0, blue, 0.5);
  s->KLParamSetFloat(inst, kSolidAlpha, 0, 0.25, 1.0);
  return 1;
}

KLPicture* SolidColor_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const double t = inst->ClipTime;
  // The whole frame, or with a geometry its bounding box: the fill covers the box, not the
  // outline.
  Rect r{0, 0, inst->Width, inst->Height};
  if (void* geo = s->KLParamGetGeo(inst, kSolidGeo, 0)) {
    double box[4];
    geoBox(inst, geo, box);
    r = boxRect(box);
  }
  KLPicture* pic = s->KLPicNew(r.w, r.h);
  if (!pic) return memoryError(inst);
  pic->X = origin16(r.x);
  pic->Y = origin16(r.y);

  uint8_t c[4] = {0, 0, 0, 0};
  s->KLParamGetColor(inst, kSolidColor, 0, c, t);
  // Written after the colour call so that byte 3 holds the alpha whatever that call stored there.
  // The colour bytes are not multiplied by it.
  c[3] = alphaByte(s->KLParamGetFloat(inst, kSolidAlpha, 0, t));
  const size_t n = pixelCount(pic);
  for (size_t i = 0; i < n; ++i) std::memcpy(pic->Pixels32 + i * 4, c, 4);
  return pic;
}

// ---------------------------------------------------------------------------
// Gradient

int Gradient_Declare(KLInstance* inst)
{
  Gradient_Labels();
  const GradientLabels& l = gradientLabels;
  const auto tr = [inst](const char* text) {
    return KL_ADDR(inst->Services->KLTranslate(inst, "Gradient", text));
  };
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"Gradient KL2 native\";");
  ScriptPrintf(inst, "eff.Name = \"Sources/Gradient\";");
  ScriptPrintf(inst, "eff.Version = 2;");
  ScriptPrintf(inst, "eff.DescriptionW = (word *)" KL_PTR ";", tr(l.description));
  ScriptPrintf(inst, "eff.Icon = KLPicFromXPM( " KL_PTR " );", KL_ADDR(gradient_xpm));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&Gradient_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&Gradient_RenderVideo));
  ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"Angle\", \"Angle\", (word *)" KL_PTR ", KLdfHideCurve );",
               tr(l.angle));
  ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"RGBcolor\", \"Color1\", (word *)" KL_PTR ", KLdfHideCurve );",
               tr(l.color1));
  ScriptPrintf(inst,
               "KLDataFieldAdd( &eff.df, \"Alpha\", \"Alpha1\", (word *)" KL_PTR
               ", KLdfBothLimits|KLdfHideCurve );",
               tr(l.alpha1));
  ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"RGBcolor\", \"Color2\", (word *)" KL_PTR ", KLdfHideCurve );",
               tr(l.color2));
  ScriptPrintf(inst,
               "KLDataFieldAdd( &eff.df, \"Alpha\", \"Alpha2\", (word *)" KL_PTR
               ", KLdfBothLimits|KLdfHideCurve );",
               tr(l.alpha2));
  ScriptPrintf(inst,
               "KLDataFieldAdd( &eff.df, \"FloatA\", \"Transition\", (word *)" KL_PTR
               ", 0.0, 1.0, KLdfBothLimits, 0x0 );",
               tr(l.transition));
  ScriptPrintf(inst,
               "KLDataFieldAdd( &eff.df, \"FloatA\", \"Offset\", (word *)" KL_PTR
               ", 0.0, 1.0, KLdfBothLimits|KLdfHideCurve, 0xFF00FF );",
               tr(l.offset));
  ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"Geometry\", \"Geo\", (word *)" KL_PTR ", 0x0 );", tr(l.geo));
  // The script writes the new field's index back through the address of this local, so the
  // statement has to run before ScriptPrintf returns: the loop below formats typeField into its
  // own statements.
  int typeField = -1;
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Selector\", \"Type\", (word *)" KL_PTR ", 0x0 );",
               KL_ADDR(&typeField), tr(l.type));
  for (int i = 0; i < 4; ++i)
    ScriptPrintf(inst, "DataFieldSelItemAddById( &eff.df, %d, (word *)" KL_PTR ", 0x%X );", typeField,
                 tr(l.types[i]), unsigned(i));
  ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"Input\", \"Background\", (word *)" KL_PTR ", 0x0 );",
               tr(kTextBackground));
  ScriptPrintf(inst,
               "KLDataFieldAdd( &eff.df, \"FloatA\", \"Rotation\", (word *)" KL_PTR
               ", 0.0, 1.0, KLdfHideCurve, 0x7FFF7F );",
               tr(l.rotation));
  ScriptPrintf(inst,
               "KLDataFieldAdd( &eff.df, \"FloatA\", \"Scale\", (word *)" KL_PTR
               ", 0.01, 1.0, KLdfMinLimit|KLdfHideCurve, 0x7F3F7F );",
               tr(l.scale));
  ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"Bool\", \"Dither\", (word *)" KL_PTR ", 0x0 );", tr(l.dither));
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

int Gradient_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const uint8_t yellow[3] = {0, 255, 255}, blue[3] = {255, 0, 0};
  s->KLParamSetColor(inst, kGradColor1, 0, yellow, 0.25);
  s->KLParamSetFloat(inst, kGradAlpha1, 0, 0.3, 0.0);
  s->KLParamSetColor(inst, kGradColor2, 0, blue, 0.75);
  s->KLParamSetFloat(inst, kGradAlpha2, 0, 0.8, 1.0);
  // Two points, 0 at 0 and 1 at 1, span the one period of the curve that RenderVideo samples.
  s->KLParamSetFloat(inst, kGradTransition, 0, 0.0, 0.0);
  s->KLParamSetFloat(inst, kGradTransition, 0, 1.0, 1.0);
  s->KLParamSetFloat(inst, kGradRotation, 0, 0.9, 0.0);
  s->KLParamSetFloat(inst, kGradScale, 0, 1.0, 1.0);
  return 1;
}

// Builds a picture whose alpha is a mask of where to paint, samples the Transition curve into a
// table, then replaces colours and alpha pixel by pixel. The returned picture is new and belongs
// to the caller; a failure or an abort returns null after freeing what was made here.
KLPicture* Gradient_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const double t = inst->ClipTime, pa = inst->PixelAspect;
  void* input = s->KLParamGetInput(inst, kGradBackground, 0);
  void* geo = s->KLParamGetGeo(inst, kGradGeo, 0);
  const bool background = input != nullptr;

  // 1. The picture to paint and the gradient's reference circle.
  KLPicture* pic = nullptr;
  double radius, cx, cy;
  if (background) {
    KLPicture* in = s->KLRenderPic(inst, input, inst->Time);
    if (!in) return nullptr;
    if (!in->Pixels32 && !in->Pixels64) {
      s->KLSetLocalError(inst, "Unsupported pixel depth");
      return nullptr;
    }
    pic = s->KLPicCopy(in);
    if (!pic) return memoryError(inst);
    // Drops the input's own alpha: without a geometry the whole picture is painted.
    setAlpha(pic, true);
    if (!geo) {
      const double w = pic->Width, h = pic->Height;
      // Half the diagonal, with the height brought to column units by the pixel aspect, so the
      // circle reaches the corners: 1920 by 1080 at aspect 1 gives about 1101.
      radius = 0.5 * std::sqrt((h / pa) * (h / pa) + w * w);
      cx = w / 2 + pic->X;
      cy = h / 2 + pic->Y;
    } else {
      double box[4];
      geoBox(inst, geo, box);
      if (!maskGeometry(inst, pic, geo)) {
        s->KLPicFree(pic);
        return nullptr;
      }
      // The input keeps its colours; the geometry's coverage is its alpha.
      if (pic->Pixels32) {
        const size_t n = pixelCount(pic);
        for (size_t i = 0; i < n; ++i) std::memcpy(pic->Pixels32 + i * 4, in->Pixels32 + i * 4, 3);
      }
      radius = 0.5 * std::sqrt((box[2] - box[0]) * (box[2] - box[0]) + (box[3] - box[1]) * (box[3] - box[1]));
      cx = (box[0] + box[2]) / 2;
      cy = (box[1] + box[3]) / 2;
    }
  } else if (geo) {
    double box[4];
    geoBox(inst, geo, box);
    const Rect r = boxRect(box);
    pic = s->KLPicNew(r.w, r.h);
    if (!pic) return memoryError(inst);
    pic->X = origin16(r.x);
    pic->Y = origin16(r.y);
    if (!maskGeometry(inst, pic, geo)) {
      s->KLPicFree(pic);
      return nullptr;
    }
    const size_t n = pixelCount(pic);
    // The mask fill left white in the colours. Pixels with zero coverage are skipped by the paint
    // loop, so without this they would stay white.
    for (size_t i = 0; i < n; ++i) std::memset(pic->Pixels32 + i * 4, 0, 3);
    radius = 0.5 * std::sqrt((box[2] - box[0]) * (box[2] - box[0]) + (box[3] - box[1]) * (box[3] - box[1]));
    cx = (box[0] + box[2]) / 2;
    cy = (box[1] + box[3]) / 2;
  } else {
    if (inst->Depth == 32) pic = s->KLPicNew(inst->Width, inst->Height);
    else if (inst->Depth == 64) pic = s->KLPicNew64(inst->Width, inst->Height);
    if (!pic) return memoryError(inst);
    setAlpha(pic, true);
    const double w = inst->Width, h = inst->Height;
    radius = 0.5 * std::sqrt((h / pa) * (h / pa) + w * w);
    cx = w / 2;
    cy = h / 2;
  }

  // 2. Parameters at the clip time.
  uint8_t c1[4] = {0, 0, 0, 0}, c2[4] = {0, 0, 0, 0};
  s->KLParamGetColor(inst, kGradColor1, 0, c1, t);
  s->KLParamGetColor(inst, kGradColor2, 0, c2, t);
  const float alpha1 = float(s->KLParamGetFloat(inst, kGradAlpha1, 0, t));
  const float alpha2 = float(s->KLParamGetFloat(inst, kGradAlpha2, 0, t));
  const float angle = float(s->KLParamGetFloat(inst, kGradAngle, 0, t));
  const float offset = float(s->KLParamGetFloat(inst, kGradOffset, 0, t));
  const int type = s->KLParamGetLong(inst, kGradType, 0);
  const float rotation = float(s->KLParamGetFloat(inst, kGradRotation, 0, t));
  const float scale = float(s->KLParamGetFloat(inst, kGradScale, 0, t));
  const bool dither = s->KLParamGetLong(inst, kGradDither, 0) != 0;

  // 3. The offset moves the centre; radial and circular grow with it so the
  // corners stay reached.
  const double c = 4 * kPi * angle;
  cx += offset * radius * std::cos(c);
  cy += offset * radius * std::sin(c) * pa;
  // With a radius of 1000 and an offset of 0.2 the centre moves by 200 and the radius becomes
  // 1200.
  if (type == 2 || type == 3) radius *= offset + 1;

  // 4. Direction.
  const double g = kPi / 2 - 2 * kPi * angle;
  const double cg = std::cos(g), sg = std::sin(g);

  // 5. Profile: the Transition curve, repeating with period 1, shifted by
  // Rotation and stretched by Scale.
  const int entries = inst->Depth <= 32 ? 1024 : 8192;
  auto* table = static_cast<float*>(std::malloc(sizeof(float) * size_t(entries)));
  if (!table) {
    s->KLPicFree(pic);
    return memoryError(inst);
  }
  for (int i = 0; i < entries; ++i) {
    const float p = float(i) / float(entries - 1) * scale + rotation;
    double phase;
    // Takes the whole periods off: 1.25 and -0.75 both become 0.25. Exactly 1 stays 1, so at scale
    // 1 and rotation 0 the last entry reads the end of the curve and not its start. The small
    // constants absorb float error around whole numbers.
    if (std::fabs(p) < 1e9f) phase = p - (p > 1 ? int(p + 0.00001f) : int(p - 0.99999f));
    else phase = std::isfinite(p) ? p - std::floor(double(p)) : 0;
    table[i] = float(s->KLParamGetFloat(inst, kGradTransition, 0, phase));
  }

  // 6. Paint every pixel that the mask leaves visible.
  const int channels[3] = {0, 1, 2}; // blue, green, red, as in the pixel
  for (int row = 0; row < pic->Height; ++row) {
    const double dy = row + pic->Y - cy;
    for (int col = 0; col < pic->Width; ++col) {
      const size_t at = (size_t(row) * size_t(pic->Width) + size_t(col)) * 4;
      // Coverage is read before the pixel is written, because the result's alpha replaces it
      // below.
      const int x = pic->Pixels64 ? pic->Pixels64[at + 3] : pic->Pixels32[at + 3];
      if (x == 0) continue;
      const double dx = col + pic->X - cx;
      const float f = table[profileIndex(profilePosition(type, dx, dy, radius, cg, sg, pa), entries)];
      const double a = alpha1 + f * (alpha2 - alpha1);
      if (pic->Pixels64) {
        uint16_t* q = pic->Pixels64 + at;
        int wi[3];
        for (int k : channels) {
          const float cf = c1[k] + f * float(c2[k] - c1[k]);
          wi[k] = klfx::TruncClamp(tame(cf * 257.0), 0, 65535);
        }
        if (background) {
          // The factor is 4096 / 65535: full coverage at alpha 1 gives the weight 4096, so the
          // gradient's colour replaces the input's entirely. The largest product, 65535 * 4096,
          // still fits an int.
          const int y = klfx::TruncClamp(tame((a * x + 0.5) * 0.06250095368886854), 0, 4096);
          for (int k : channels) q[k] = uint16_t((q[k] * (4096 - y) + wi[k] * y) >> 12);
          q[3] = uint16_t((y * 65535) >> 12);
        } else {
          for (int k : channels) q[k] = uint16_t(wi[k]);
          q[3] = uint16_t(klfx::TruncClamp(tame(a * x + 0.5), 0, 65535));
        }
      } else {
        uint8_t* p = pic->Pixels32 + at;
        int ci[3];
        for (int k : channels) {
          const float cf = c1[k] + f * float(c2[k] - c1[k]);
          ci[k] = klfx::TruncClamp(tame(dither ? cf + 0.001f : cf), 0, 255);
        }
        // The same weight for bytes, with 4096 / 255: coverage 128 at alpha 1 gives 2064, and 2064
        // * 255 >> 12 returns 128 as the alpha.
        const int y = klfx::TruncClamp(tame((a * x + 0.5) * 16.062745098039215), 0, 4096);
        for (int k : channels) p[k] = uint8_t(background ? (p[k] * (4096 - y) + ci[k] * y) >> 12 : ci[k]);
        p[3] = uint8_t((y * 255) >> 12);
      }
    }
    // Asked once per row; on an abort both the table and the unfinished picture are released here.
    if (s->KLRenderAborted(inst)) {
      std::free(table);
      s->KLPicFree(pic);
      return nullptr;
    }
  }
  std::free(table);
  return pic;
}
