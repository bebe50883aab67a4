// Shutter: a transition between two inputs through a moving mask, a straight
// edge or a growing circle with a soft rim. The mask is drawn first into the
// output's alpha bytes and then turns into the cross-fade; a missing first
// input reads as black and a missing second one as white.
#include "effects.h"

#include <algorithm>
#include <cmath>

namespace {

#include "icons/shutter.xpm"

constexpr double kPi = 3.141592653589793;

// These values are the field positions passed to the KLParam calls, so they must follow the order
// in which Shutter_Declare adds the fields. The two inputs must stay adjacent, since the render
// loop reads kInput1 + k.
enum {
  kInput1,
  kInput2,
  kGeo,
  kProgress,
  kSoftness,
  kDirection,
  kOffset,
  kType,
  kOutputAlpha,
  kProjectSize,
  kCircumcircle,
  kSmoothMode
};

const char* const kDescription =
  "This effect does the transition between two specified input images. If no input images assigned, it does "
  "transition from black to white. You can specify transition type (Linear or Radial) and control the progress "
  "ratio, angle, offset, softness etc. Optionally the result can be stretched to the hull of input geometry.";

// The alpha byte of a point of the soft rim, f running 0 (outer) to 1 (inner).
uint8_t shaped(double f, int mode)
{
  // The curves all keep 0 at 0 and 1 at 1. Mode 1 is flat at both ends, mode 2 only at the inner
  // end, mode 3 only at the outer end. For f = 0.25 the bytes are 39, 75 and 27, against 63 for
  // the straight ramp.
  switch (mode) {
  case 1: f = f * f * (3 - 2 * f); break;
  case 2: f = f * (1 + f - f * f); break;
  case 3: f = f * f * (2 - f); break;
  default: break;
  }
  const double v = 255.0 * f;
  // The range is tested before the conversion to int; a NaN fails v > 0 and gives 0.
  return uint8_t(v > 0 ? (v < 255 ? int(v) : 255) : 0);
}

// There is no range check here, so Shutter_Compose asks covers() about the same point first.
uint8_t* pixel(const KLPicture* p, int x, int y)
{
  return p->Pixels32 + (size_t(y - p->Y) * size_t(p->Width) + size_t(x - p->X)) * 4;
}

bool covers(const KLPicture* p, int x, int y)
{
  return p && x >= p->X && x < p->X + p->Width && y >= p->Y && y < p->Y + p->Height;
}

} // namespace

int Shutter_Declare(KLInstance* inst)
{
  // A refused host gets the same return value as a full declaration, but no effect is added.
  if (!HostIs(inst, "Kelmora")) return 1;
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"Shutter KL2 native\";");
  ScriptPrintf(inst, "eff.Name = \"Compositing/Shutter\";");
  ScriptPrintf(inst, "eff.Version = 3;");
  ScriptPrintf(inst, "eff.Description = (char *)" KL_PTR ";", KL_ADDR(kDescription));
  ScriptPrintf(inst, "eff.Icon = KLPicFromXPM( " KL_PTR " );", KL_ADDR(shutter_xpm));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&Shutter_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&Shutter_RenderVideo));
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Input\", \"Input1\" );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Input\", \"Input2\" );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Geometry\", \"Geo\" );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"FloatA\", \"Progress\" );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"FloatA\", \"Softness\" );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Angle\", \"Direction\" );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"FloatA\", \"Offset\" );");
  // Items are numbered from 0 in list order, and the render code compares those numbers: Type 1 is
  // radial, OutputAlpha 1 takes alpha from the sources, and SmoothMode goes to shaped().
  // Reordering a list changes what a stored choice means.
  const auto selector = [inst](const char* field, std::initializer_list<const char*> items) {
    ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Selector\", \"%s\" );", field);
    unsigned v = 0;
    for (const char* item : items) ScriptPrintf(inst, "DataFieldSelItemAdd( &eff.df, \"%s\", \"%s\", %X );", field, item, v++);
  };
  selector("Type", {"Linear", "Radial"});
  selector("OutputAlpha", {"By shutter", "By sources"});
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Bool\", \"ProjectSize\" );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Bool\", \"Circumcircle\" );");
  selector("SmoothMode", {"Linear", "Normal", "Outside", "Inside"});
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

int Shutter_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  s->KLParamSetFloat(inst, kProgress, 0, 0.0, 0.0);
  s->KLParamSetFloat(inst, kProgress, 0, 1.0, 1.0);
  s->KLParamSetFloat(inst, kSoftness, 0, 0.25, 0.0);
  // Direction counts in turns, so 0.5 is half a turn: dx becomes 1 in Shutter_Linear and the
  // second input enters from the left.
  s->KLParamSetFloat(inst, kDirection, 0, 0.5, 0.0);
  s->KLParamSetFloat(inst, kOffset, 0, 0.75, 0.0);
  s->KLParamSetLong(inst, kOutputAlpha, 0, 1);
  return 1;
}

// Projects each pixel on the travel direction, measured from the box centre, and compares the
// result p with the two edges of the rim: 255 up to t0, 0 from t1 on, a ramp between. Only alpha
// bytes are written; Shutter_Compose fills in the colours.
int Shutter_Linear(KLInstance* inst, KLPicture* out, double angle, double progress, double softness, int circumcircle,
                   const double* box, double, int smoothMode)
{
  const double dx = -std::cos(angle), dy = -std::sin(angle);
  const double cx = (box[0] + box[2]) / 2, cy = (box[1] + box[3]) / 2;
  const double hw = (box[2] - box[0]) / 2, hh = (box[3] - box[1]) / 2;
  double pmin, pmax;
  // The half diagonal gives the same travel at every angle, while the corner projections fit the
  // box exactly. For a 640 x 480 box and a horizontal direction the ranges are -400 to 400 and
  // -320 to 320.
  if (circumcircle) {
    pmax = std::sqrt(hw * hw + hh * hh);
    pmin = -pmax;
  } else {
    pmin = pmax = hw * dx + hh * dy;
    for (double sx : {-1.0, 1.0})
      for (double sy : {-1.0, 1.0}) {
        const double p = sx * hw * dx + sy * hh * dy;
        pmin = std::min(pmin, p);
        pmax = std::max(pmax, p);
      }
  }
  const double len = pmax - pmin;
  // At least one pixel of rim keeps t0 and t1 apart, so the division in the ramp cannot be by
  // zero.
  const double soft = std::max(len * softness, 1.0);
  // The travel includes the rim, so progress 0 leaves the whole box at 0 and progress 1 brings it
  // all to 255. With pmin = -320, len = 640, soft = 160 and progress 0.5, t1 is 80 and t0 is -80;
  // a pixel at p = 40 gets f = 0.25.
  const double t1 = pmin + (len + soft) * progress;
  const double t0 = t1 - soft;
  for (int r = 0; r < out->Height; ++r) {
    const int y = out->Y + r;
    uint8_t* a = out->Pixels32 + size_t(r) * out->Width * 4 + 3;
    for (int i = 0; i < out->Width; ++i, a += 4) {
      const double p = (out->X + i - cx) * dx + (y - cy) * dy;
      if (p <= t0) *a = 255;
      else if (p >= t1) *a = 0;
      else *a = shaped((p - t1) / (t0 - t1), smoothMode);
    }
    if (inst->Services->KLRenderAborted(inst)) return 0;
  }
  return 1;
}

int Shutter_Radial(KLInstance* inst, KLPicture* out, double angle, double offset, double progress, double softness,
                   double pixelAspect, const double* box, int smoothMode)
{
  const double c = std::cos(angle), s = std::sin(angle);
  const double w = box[2] - box[0], h = box[3] - box[1];
  const double diag = std::sqrt(w * w + h * h);
  // The offset is a fraction of the box diagonal, applied along the angle; 0 leaves the circle
  // centred on the box.
  const double o = offset * diag;
  const double soft = std::max(diag * softness, 1.0);
  // A pixel aspect of 0 (or not a number) would make every distance endless.
  const double k = pixelAspect > 0 ? 1.0 / pixelAspect : 1.0;
  const double cx = (box[0] + box[2]) / 2 + c * o, cy = (box[1] + box[3]) / 2 + k * s * o;
  // The farthest corner sets the full radius, so the circle covers the box at progress 1 even when
  // its centre lies off to one side.
  double rmax = 0;
  for (double x : {box[0], box[2]})
    for (double y : {box[1], box[3]}) rmax = std::max(rmax, std::hypot(x - cx, (y - cy) * k));
  const double r1 = (rmax + soft) * progress, r0 = r1 - soft;
  // The squares keep their sign because r0 is negative while the circle is still smaller than its
  // rim. With r1 = 60 and r0 = -140, a plain square of 19600 would turn the whole disc to 255;
  // with -19600 the centre gets f = 0.3. Comparing squares also saves the root outside the rim.
  const double r1sq = r1 < 0 ? -r1 * r1 : r1 * r1, r0sq = r0 < 0 ? -r0 * r0 : r0 * r0;
  for (int r = 0; r < out->Height; ++r) {
    const double ry = (out->Y + r - cy) * k;
    uint8_t* a = out->Pixels32 + size_t(r) * out->Width * 4 + 3;
    for (int i = 0; i < out->Width; ++i, a += 4) {
      const double rx = out->X + i - cx;
      const double d2 = rx * rx + ry * ry;
      // The outer test comes first, so at progress 0, where r1 is 0, even the centre pixel gets 0.
      if (d2 >= r1sq) *a = 0;
      else if (d2 <= r0sq) *a = 255;
      else *a = shaped((std::sqrt(d2) - r1) / (r0 - r1), smoothMode);
    }
    if (inst->Services->KLRenderAborted(inst)) return 0;
  }
  return 1;
}

int Shutter_Compose(KLInstance* inst, KLPicture* out, const KLPicture* a, const KLPicture* b, int alphaMode)
{
  const bool bySources = alphaMode == 1;
  for (int r = 0; r < out->Height; ++r) {
    const int y = out->Y + r;
    uint8_t* o = out->Pixels32 + size_t(r) * out->Width * 4;
    for (int i = 0; i < out->Width; ++i, o += 4) {
      const int x = out->X + i;
      // The mask has to be read before o[3] is overwritten with the final alpha.
      const int m = o[3];
      // The weight runs from 0 to exactly 4096, so a mask of 255 passes the second input through
      // unchanged; 128 gives 2056.
      const int w = m * 4096 / 255;
      // With no inputs the mask itself is the grey level, and alpha keeps the mask in both alpha
      // modes.
      if (!a && !b) {
        o[0] = o[1] = o[2] = uint8_t(m);
      } else if (!a) {
        if (covers(b, x, y)) {
          const uint8_t* q = pixel(b, x, y);
          for (int c = 0; c < 3; ++c) o[c] = uint8_t((q[c] * w) >> 12);
          if (bySources) o[3] = uint8_t((q[3] * w) >> 12);
        } else if (bySources) o[3] = 0;
      } else if (!b) {
        if (covers(a, x, y)) {
          const uint8_t* q = pixel(a, x, y);
          // The 255 * w term is the white of the missing second input: a byte of 100 at w = 2056
          // becomes 177. Alpha has no such term and fades out with the first input.
          for (int c = 0; c < 3; ++c) o[c] = uint8_t((q[c] * (4096 - w) + 255 * w) >> 12);
          if (bySources) o[3] = uint8_t((q[3] * (4096 - w)) >> 12);
        } else if (bySources) o[3] = 0;
      } else {
        // Points outside a picture count as black. Their alpha is 0 for the first input but 1 for
        // the second, so a point outside both ends at 1 under a full mask.
        static const uint8_t kNoA[4] = {0, 0, 0, 0}, kNoB[4] = {0, 0, 0, 1};
        const uint8_t* pa = covers(a, x, y) ? pixel(a, x, y) : kNoA;
        const uint8_t* pb = covers(b, x, y) ? pixel(b, x, y) : kNoB;
        for (int c = 0; c < 3; ++c) o[c] = uint8_t((pa[c] * (4096 - w) + pb[c] * w) >> 12);
        if (bySources) o[3] = uint8_t((pa[3] * (4096 - w) + pb[3] * w) >> 12);
      }
    }
    if (inst->Services->KLRenderAborted(inst)) return 0;
  }
  return 1;
}

KLPicture* Shutter_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  if (inst->Depth != 32) {
    s->KLSetLocalError(inst, "Unsupported pixel depth");
    return nullptr;
  }
  KLPicture* pics[2] = {nullptr, nullptr};
  for (int k = 0; k < 2; ++k) {
    void* handle = s->KLParamGetInput(inst, kInput1 + k, 0);
    // An unconnected input stays null and is replaced by black or white, whereas a connected one
    // that fails to render ends the whole call.
    if (!handle) continue;
    pics[k] = s->KLRenderPic(inst, handle, inst->Time);
    if (!pics[k]) return nullptr;
    if (!pics[k]->Pixels32) {
      s->KLSetLocalError(inst, "Unsupported pixel depth");
      return nullptr;
    }
  }
  KLPicture* a = pics[0];
  KLPicture* b = pics[1];

  // box is the extent the mask travels over, in fractions of a pixel if need be; ox, oy, ow and oh
  // are the whole-pixel rectangle of the output. The two can differ below.
  double box[4] = {0, 0, double(inst->Width), double(inst->Height)};
  int ox = 0, oy = 0, ow = inst->Width, oh = inst->Height;
  void* geo = s->KLParamGetGeo(inst, kGeo, 0);
  if (geo) {
    s->KLGeoBounds(inst, geo, box, inst->Time);
    ox = int(box[0]);
    oy = int(box[1]);
    // The 0.001 keeps a right edge on a whole number from claiming one more column: 10 to 20 gives
    // 10 columns, 10 to 20.5 gives 11.
    ow = int(box[2] - 0.001) - ox + 1;
    oh = int(box[3] - 0.001) - oy + 1;
  } else if (a || b) {
    int x0 = a ? a->X : b->X, y0 = a ? a->Y : b->Y;
    int x1 = a ? a->X + a->Width : b->X + b->Width, y1 = a ? a->Y + a->Height : b->Y + b->Height;
    // With two inputs the rectangle grows to hold both, so either may leave points of the output
    // uncovered.
    if (a && b) {
      x0 = std::min(x0, int(b->X));
      y0 = std::min(y0, int(b->Y));
      x1 = std::max(x1, b->X + b->Width);
      y1 = std::max(y1, b->Y + b->Height);
    }
    ox = x0;
    oy = y0;
    ow = x1 - x0;
    oh = y1 - y0;
    box[0] = x0;
    box[1] = y0;
    box[2] = x1;
    box[3] = y1;
  }
  // This enlarges the picture to the project. With a geometry the box is left alone, so the mask
  // still moves over the geometry only.
  if ((geo || a || b) && s->KLParamGetLong(inst, kProjectSize, 0)) {
    ox = oy = 0;
    ow = inst->Width;
    oh = inst->Height;
    if (!geo) {
      box[0] = box[1] = 0;
      box[2] = inst->Width;
      box[3] = inst->Height;
    }
  }

  // A geometry box turned inside out (or far outside the picture range)
  // gives no picture to draw into.
  KLPicture* out = ow > 0 && oh > 0 && ow <= 32767 && oh <= 32767 ? s->KLPicNew(ow, oh) : nullptr;
  if (!out) {
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  // The position puts the output in the same coordinates as the inputs, which covers() and the
  // mask routines rely on.
  out->X = int16_t(ox);
  out->Y = int16_t(oy);

  const double t = inst->ClipTime;
  const double progress = s->KLParamGetFloat(inst, kProgress, 0, t);
  const double angle = s->KLParamGetFloat(inst, kDirection, 0, t) * 2 * kPi;
  const double softness = s->KLParamGetFloat(inst, kSoftness, 0, t);
  const double offset = s->KLParamGetFloat(inst, kOffset, 0, t);
  const int type = s->KLParamGetLong(inst, kType, 0);
  const int smooth = s->KLParamGetLong(inst, kSmoothMode, 0);
  int done;
  if (type == 0) {
    done = Shutter_Linear(inst, out, angle, progress, softness, s->KLParamGetLong(inst, kCircumcircle, 0), box,
                          inst->PixelAspect, smooth);
  } else if (type == 1) {
    done = Shutter_Radial(inst, out, angle, offset, progress, softness, inst->PixelAspect, box, smooth);
  } else {
    s->KLSetLocalError(inst, "Illegal parameter value");
    s->KLPicFree(out);
    return nullptr;
  }
  // Until it is returned the output belongs to this function, so a stopped mask has to free it.
  if (done != 1) {
    s->KLPicFree(out);
    return nullptr;
  }
  Shutter_Compose(inst, out, a, b, s->KLParamGetLong(inst, kOutputAlpha, 0));
  return out;
}
