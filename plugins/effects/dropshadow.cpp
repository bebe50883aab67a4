// Drop Shadow: an opacity map taken from one channel of a picture, optionally
// inverted and blurred, shifted by an offset in a direction, painted in the
// shadow colour over the base, and the foreground laid over the result. The
// real-time filter works on its one input; the Kelmora effect has three
// inputs (Background, Foreground, Shadow) and a black or coloured shadow.
//
// Rows run bottom-up: a positive vertical shift moves the shadow down.
#include "effects.h"
#include "klparams.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr double kPi = 3.141592653589793;

// Field numbers as the host hands them out; -1 until the declaration line of
// the field has run. The composer reads the Kelmora record's options through
// these also for the real-time filter, whose own fields never reach them.
struct KL2Ids {
  // The composer reads a blackShadow or useShadowAlpha of -1 as off and a fullAlpha of -1 as on.
  int background = -1, foreground = -1, shadow = -1, shadowOpacity = -1, foreOpacity = -1, offset = -1,
      direction = -1, blur = -1, channel = -1, source = -1, invert = -1, maskWithBack = -1, useShadowAlpha = -1,
      blackShadow = -1, fullAlpha = -1;
} kl2Ids;

struct TRIds {
  // Kept apart from kl2Ids because a Kelmora host gets both records declared, each with numbers of
  // its own.
  int input = -1, shadowOpacity = -1, objectOpacity = -1, offset = -1, direction = -1, blur = -1, color = -1,
      invert = -1;
} trIds;

struct ShadowLabels {
  const char* description;
  const char* trDescription;
  const char* input;
  const char* shadowOpacity;
  const char* foreOpacity;
  const char* offset;
  const char* direction;
  const char* blur;
  const char* channel;
  const char* channels[6];
  const char* source;
  const char* sources[3];
  const char* invert;
  const char* maskWithBack;
  const char* useShadowAlpha;
  const char* blackShadow;
  const char* fullAlpha;
  const char* color;
  const char* trInvert;
} shadowLabels;

void DropShadow_Labels()
{
  // Filled by position, so the order must follow the struct. The order within channels and sources
  // also fixes the selector values that channelValue and DropShadowCompose test.
  shadowLabels = {
    "Drops shadow from input.",
    "Drops shadow by alpha-channel...",
    "Input",
    "Shadow opacity",
    "Foreground opacity",
    "Shadow offset",
    "Offset direction",
    "Shadow blur",
    "Use as shadow opacity",
    {"Alpha", "Intensity", "R", "G", "B", "Opaque"},
    "Get shadow opacity from",
    {"Foreground", "Shadow", "Background"},
    "&Invert shadow opacity",
    "&Mask shadow with back",
    "Use shadow &alpha",
    "&Black shadow",
    "&Full alpha in result",
    "Shadow color",
    "Invert shadow",
  };
}

const char* const kUnsupportedDepth = "Unsupported pixel depth";
const char* const kUnsupportedSize = "Unsupported pixel size";

// 1/255 as the weights have always used it, in single precision.
constexpr float kInv255 = 0.003921569f;

// x and row count from the picture's own corner, not in scene coordinates, and callers must keep
// them in range.
uint8_t* at(const KLPicture* p, int x, int row)
{
  return p->Pixels32 + (size_t(row) * size_t(p->Width) + size_t(x)) * 4;
}

// The byte of a pixel that a channel selector value names.
int channelValue(const uint8_t* p, int channel)
{
  // Bytes lie blue, green, red, alpha. Intensity is the truncated mean, so 10, 20, 31 give 20. A
  // value outside 0 to 4 counts as opaque.
  switch (channel) {
  case 0: return p[3];
  case 1: return (p[0] + p[1] + p[2]) / 3;
  case 2: return p[2];
  case 3: return p[1];
  case 4: return p[0];
  default: return 255;
  }
}

// Opacities have no upper limit in their fields; above 1 the weights would
// leave 0..4096 and the bytes wrap.
float opacity01(double v) { return v > 0 ? float(std::min(v, 1.0)) : 0.0f; }

// A float as an int by truncation, held to a range no picture exceeds.
int truncInt(float v)
{
  if (!(v == v)) return 0;
  return int(std::clamp(v, -1.0e6f, 1.0e6f));
}

// Takes scene coordinates, with the far edges excluded: X = 10 and Width = 5 cover 10 to 14.
bool inside(const KLPicture* p, int x, int y)
{
  return x >= p->X && x < p->X + p->Width && y >= p->Y && y < p->Y + p->Height;
}

} // namespace

// ---------------------------------------------------------------------------
// Declaration

int DropShadow_Declare(KLInstance* inst)
{
  // The labels come first because both records print them. A Kelmora host gets the effect and the
  // filter, other hosts the filter alone.
  DropShadow_Labels();
  const ShadowLabels& l = shadowLabels;
  if (HostIs(inst, "Kelmora")) {
    KL2Ids& id = kl2Ids;
    ScriptPrintf(inst, "KLEffect eff;");
    ScriptPrintf(inst, "eff.Sign = \"DropShadow KL2 native\";");
    ScriptPrintf(inst, "eff.Name = \"Complex Filters/Drop Shadow\";");
    ScriptPrintf(inst, "eff.Version = 2;");
    ScriptPrintf(inst, "eff.Description = (char *)" KL_PTR ";", KL_ADDR(l.description));
    ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&DropShadowKL2_Init));
    ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&DropShadowKL2_RenderVideo));
    const struct {
      int* id;
      const char* name;
    } inputs[] = {{&id.background, "Background"}, {&id.foreground, "Foreground"}, {&id.shadow, "Shadow"}};
    // The script stores each field number through the printed address, so the ids need static
    // storage and hold their numbers only once these lines have run.
    for (const auto& in : inputs)
      ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Input\", \"%s\" );", KL_ADDR(in.id),
                   in.name);
    // tail follows the label directly, so it is empty or brings its own comma; the filter's helper
    // below writes the comma itself and needs a tail each time.
    const auto field = [inst](int* fid, const char* type, const char* name, const char* label, const char* tail) {
      ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"%s\", \"%s\", \"%s\"%s );", KL_ADDR(fid),
                   type, name, label, tail);
    };
    field(&id.shadowOpacity, "FloatA", "Shadow Opacity", l.shadowOpacity, "");
    field(&id.foreOpacity, "FloatA", "Fore Opacity", l.foreOpacity, ", KLdfHideCurve");
    field(&id.offset, "FloatA", "Offset", l.offset, ", 0.0, 1.0, KLdfHideCurve");
    field(&id.direction, "Angle", "Direction", l.direction, ", 0.0, 1.0, KLdfHideCurve");
    // Blur shares the field name "Offset" with the distance; only the stored number tells them
    // apart here.
    field(&id.blur, "FloatA", "Offset", l.blur, ", KLdfHideCurve");
    field(&id.channel, "Selector", "Shadow Channel", l.channel, "");
    // The item value is the index into channels, which channelValue switches on.
    for (unsigned i = 0; i < 6; ++i)
      ScriptPrintf(inst, "DataFieldSelItemAdd( &eff.df, \"Shadow Channel\", \"%s\", 0x%X );", l.channels[i], i);
    field(&id.source, "Selector", "Shadow Source", l.source, "");
    for (unsigned i = 0; i < 3; ++i)
      ScriptPrintf(inst, "DataFieldSelItemAdd( &eff.df, \"Shadow Source\", \"%s\", 0x%X );", l.sources[i], i);
    field(&id.invert, "Bool", "Invert shadow", l.invert, "");
    field(&id.maskWithBack, "Bool", "Mask With Back", l.maskWithBack, "");
    field(&id.useShadowAlpha, "Bool", "Use Shadow Alpha", l.useShadowAlpha, "");
    field(&id.blackShadow, "Bool", "Black Shadow", l.blackShadow, "");
    field(&id.fullAlpha, "Bool", "Full Alpha", l.fullAlpha, "");
    ScriptPrintf(inst, "EffectAdd( eff );");
  }

  TRIds& id = trIds;
  const auto tr = [inst](const char* text) { return KL_ADDR(inst->Services->KLTranslate(inst, "Shadow", text)); };
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"DropShadow TR filter\";");
  ScriptPrintf(inst, "eff.Name = \"Filters/Standard/Drop Shadow\";");
  ScriptPrintf(inst, "eff.Version = 1;");
  ScriptPrintf(inst, "eff.DescriptionW = (word *)" KL_PTR ";", tr(l.trDescription));
  ScriptPrintf(inst, "eff.Type = \"Filter\";");
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&DropShadowTR_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunctionRT = " KL_PTR ";", KL_ADDR(&DropShadowTR_RenderVideoRT));
  const auto field = [&](int* fid, const char* type, const char* name, const char* label, const char* tail) {
    ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"%s\", \"%s\", (word *)" KL_PTR ", %s );",
                 KL_ADDR(fid), type, name, tr(label), tail);
  };
  field(&id.input, "Input", "Input", l.input, "0x0");
  field(&id.shadowOpacity, "FloatA", "Shadow Opacity", l.shadowOpacity, "0x0");
  // Written outside the helper because the label goes in as plain quoted text, untranslated. The
  // field is hidden, yet it is keyed and read like the others.
  ScriptPrintf(inst,
               "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"FloatA\", \"Object Opacity\", \"%s\", KLdfHide );",
               KL_ADDR(&id.objectOpacity), l.foreOpacity);
  field(&id.offset, "FloatA", "Offset", l.offset, "0.0, 1.0, KLdfHideCurve");
  field(&id.direction, "Angle", "Direction", l.direction, "0.0, 1.0, KLdfHideCurve");
  field(&id.blur, "FloatA", "Offset", l.blur, "KLdfHideCurve");
  field(&id.color, "RGBcolor", "Color", l.color, "KLdfHideCurve");
  field(&id.invert, "Bool", "Invert shadow", l.trInvert, "0x0");
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

// ---------------------------------------------------------------------------
// Callbacks

namespace {

// The keys both records give a new clip.
void initKeys(KLInstance* inst, int shadowOpacity, int foreOpacity, int offset, int direction, int blur)
{
  // Field numbers come in as arguments because each record has its own set; they must be assigned
  // by then, so the declaration runs first.
  const KLHostServices* s = inst->Services;
  s->KLParamSetFloat(inst, shadowOpacity, 0, 0.0, 0.5);
  s->KLParamSetFloat(inst, foreOpacity, 0, 0.25, 1.0);
  s->KLParamSetFloat(inst, offset, 0, 0.5, 0.1);
  s->KLParamSetFloat(inst, direction, 0, 0.75, 0.3);
  s->KLParamSetFloat(inst, blur, 0, 1.0, 0.0);
}

} // namespace

int DropShadowKL2_Init(KLInstance* inst)
{
  const KL2Ids& id = kl2Ids;
  initKeys(inst, id.shadowOpacity, id.foreOpacity, id.offset, id.direction, id.blur);
  inst->Services->KLParamSetLong(inst, id.blackShadow, 0, 1);
  return 1;
}

int DropShadowTR_Init(KLInstance* inst)
{
  const TRIds& id = trIds;
  initKeys(inst, id.shadowOpacity, id.objectOpacity, id.offset, id.direction, id.blur);
  return 1;
}

KLPicture* DropShadowKL2_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const KL2Ids& id = kl2Ids;
  if (inst->Depth != 32) {
    s->KLSetLocalError(inst, kUnsupportedDepth);
    return nullptr;
  }
  const float t = float(inst->ClipTime);
  const float shadowOpacity = opacity01(s->KLParamGetFloat(inst, id.shadowOpacity, 0, t));
  const float foreOpacity = opacity01(s->KLParamGetFloat(inst, id.foreOpacity, 0, t));
  const float offset = float(s->KLParamGetFloat(inst, id.offset, 0, t));
  const float direction = float(s->KLParamGetFloat(inst, id.direction, 0, t));
  const float blur = float(s->KLParamGetFloat(inst, id.blur, 0, t));
  void* fgHandle = s->KLParamGetInput(inst, id.foreground, 0);
  void* shadowHandle = s->KLParamGetInput(inst, id.shadow, 0);
  void* bgHandle = s->KLParamGetInput(inst, id.background, 0);
  KLPicture* fg = fgHandle ? s->KLRenderPic(inst, fgHandle, inst->Time) : nullptr;
  KLPicture* shadow = shadowHandle ? s->KLRenderPic(inst, shadowHandle, inst->Time) : nullptr;
  KLPicture* bg = s->KLRenderPic(inst, bgHandle, inst->Time);
  // Foreground and Shadow may stay unassigned, but an assigned input that fails to render ends the
  // call. The background is required.
  if (!bg || (fgHandle && !fg) || (shadowHandle && !shadow)) return nullptr;
  if (!bg->Pixels32 || (fg && !fg->Pixels32) || (shadow && !shadow->Pixels32)) {
    s->KLSetLocalError(inst, kUnsupportedDepth);
    return nullptr;
  }
  const int channel = s->KLParamGetLong(inst, id.channel, 0);
  const int source = s->KLParamGetLong(inst, id.source, 0);
  const bool invert = s->KLParamGetLong(inst, id.invert, 0) != 0;
  const float p = float(inst->PixelAspect);
  const float W = float(inst->Width), H = float(inst->Height);
  // Half the frame's diagonal times offset, with the height scaled by the pixel aspect. 800 by 600
  // with square pixels and offset 0.1 gives 1000 * 0.1 * 0.5 = 50 pixels.
  const float distance = std::sqrt((p * H) * (p * H) + W * W) * offset * 0.5f;
  // One unit of direction is a full turn. The extra half turn is there because the composer shifts
  // the point it reads, which moves the shadow the opposite way.
  const float angle = float((direction * 2 + 1) * kPi);
  // Colour 0 is black, and the null output makes the composer work on a copy of the background.
  // Blur 0.1 at a width of 720 gives a radius of 10.
  return DropShadowCompose(bg, fg, shadow, shadowOpacity, foreOpacity, distance, angle, channel, source,
                           float(W * blur * 5 / 36), invert, inst, nullptr, 0);
}

int DropShadowTR_RenderVideoRT(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const TRIds& id = trIds;
  const double t = inst->ClipTime;
  const float shadowOpacity = opacity01(s->KLParamGetFloat(inst, id.shadowOpacity, 0, t));
  const float objectOpacity = opacity01(s->KLParamGetFloat(inst, id.objectOpacity, 0, t));
  const double offset = s->KLParamGetFloat(inst, id.offset, 0, t);
  const double direction = s->KLParamGetFloat(inst, id.direction, 0, t);
  const double blur = s->KLParamGetFloat(inst, id.blur, 0, t);
  const double p = inst->PixelAspect;
  const int W = inst->Width, H = inst->Height;
  const double d = std::sqrt(p * p * H * H + double(W) * W);
  if (inst->Depth == 64) {
    s->KLSetLocalError(inst, kUnsupportedSize);
    return 0;
  }
  if (inst->Depth != 32) return 0;
  if (!inst->InputA || !inst->Output) {
    s->KLSetLocalError(inst, "Input not assigned");
    return 0;
  }
  // Stack headers round the host's buffers: the pixels stay the host's, and the zeroed X and Y put
  // both pictures on the same origin.
  KLPicture out{}, in{};
  out.Width = in.Width = int16_t(W);
  out.Height = in.Height = int16_t(H);
  out.Pixels32 = static_cast<uint8_t*>(inst->Output);
  in.Pixels32 = static_cast<uint8_t*>(inst->InputA);
  const bool invert = s->KLParamGetLong(inst, id.invert, 0) != 0;
  uint8_t c[4] = {0, 0, 0, 0};
  s->KLParamGetColor(inst, id.color, 0, c, t);
  const uint32_t colour = uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16;
  // With an output given, the composer makes no copy of the base and blends into what is there, so
  // the input has to be in place first.
  std::memcpy(out.Pixels32, in.Pixels32, size_t(W) * size_t(H) * 4);
  // The input serves as base and foreground, and source and channel 0 take the shadow from its
  // alpha. The result is only tested for null, since &out is a local.
  return DropShadowCompose(&in, &in, nullptr, shadowOpacity, objectOpacity, float(d * offset * 0.5),
                           float(direction * 2 * kPi + kPi), 0, 0, float(W * blur * 5 / 36), invert, inst, &out,
                           colour)
           ? 1
           : 0;
}

// ---------------------------------------------------------------------------
// Composition

uint8_t* ShadowMapBlur(const uint8_t* map, int width, int height, float radius, KLInstance* inst)
{
  // Blurs down the columns first and then along the row, each pass weighted by distance. The
  // result is a new block that the caller frees; null means no memory or an abort, and map is left
  // alone in either case.
  const KLHostServices* s = inst->Services;
  // Indexed by distance, so the reach n must not pass 100.
  int weight[101];
  const int n = BlurWeights(radius, weight);
  auto* row = static_cast<int*>(std::malloc(std::max<size_t>(size_t(width), 1) * sizeof(int)));
  auto* out = row ? static_cast<uint8_t*>(std::malloc(std::max<size_t>(size_t(width) * size_t(height), 1))) : nullptr;
  if (!out) {
    std::free(row);
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  for (int y = 0; y < height; ++y) {
    // The window is cut at the border and the sum divided by the weights really used, so edges do
    // not darken: at y = 0 with n = 2 only rows 0 to 2 count.
    const int ylo = std::max(0, y - n), yhi = std::min(height - 1, y + n);
    for (int x = 0; x < width; ++x) {
      int sum = 0, wsum = 0;
      for (int yy = ylo; yy <= yhi; ++yy) {
        const int k = weight[std::abs(yy - y)];
        sum += k * map[size_t(yy) * size_t(width) + size_t(x)];
        wsum += k;
      }
      // One finished row is enough as a buffer because the vertical pass reads from map, which the
      // output never overwrites.
      row[x] = sum / wsum;
    }
    uint8_t* q = out + size_t(y) * size_t(width);
    for (int x = 0; x < width; ++x) {
      const int xlo = std::max(0, x - n), xhi = std::min(width - 1, x + n);
      int sum = 0, wsum = 0;
      for (int xx = xlo; xx <= xhi; ++xx) {
        const int k = weight[std::abs(xx - x)];
        sum += k * row[xx];
        wsum += k;
      }
      q[x] = uint8_t(sum / wsum);
    }
    if (s->KLRenderAborted(inst)) {
      std::free(row);
      std::free(out);
      return nullptr;
    }
  }
  std::free(row);
  return out;
}

KLPicture* DropShadowCompose(const KLPicture* base, const KLPicture* foreground, const KLPicture* shadow,
                             float shadowOpacity, float foregroundOpacity, float offset, float angle, int channel,
                             int source, float blur, bool invert, KLInstance* inst, KLPicture* output,
                             uint32_t colour)
{
  // Returns output, or, when that is null, a copy of base that the caller then owns; null on
  // failure. A given output must already hold the base's pixels. angle is in radians, offset and
  // blur in pixels.
  const KLHostServices* s = inst->Services;
  const KL2Ids& id = kl2Ids;
  const bool made = output == nullptr;
  KLPicture* out = made ? s->KLPicCopy(const_cast<KLPicture*>(base)) : output;
  if (!out) {
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  const auto release = [&]() {
    if (made) s->KLPicFree(out);
  };
  const bool blackShadow = id.blackShadow >= 0 && s->KLParamGetLong(inst, id.blackShadow, 0) != 0;
  const bool useShadowAlpha = id.useShadowAlpha >= 0 && s->KLParamGetLong(inst, id.useShadowAlpha, 0) != 0;
  const bool maskWithBack = s->KLParamGetLong(inst, id.maskWithBack, 0) != 0;
  const bool fullAlpha = id.fullAlpha < 0 || s->KLParamGetLong(inst, id.fullAlpha, 0) != 0;
  const uint8_t cb = uint8_t(colour), cg = uint8_t(colour >> 8), cr = uint8_t(colour >> 16);

  const int ow = out->Width, oh = out->Height;
  // Without a foreground, the base is laid over a plain field of the shadow colour and also stands
  // in as the map's source. Alpha is kept, because the mask below still reads it.
  if (!foreground) {
    for (size_t i = 0; i < size_t(ow) * size_t(oh); ++i) {
      uint8_t* q = out->Pixels32 + i * 4;
      q[0] = cb;
      q[1] = cg;
      q[2] = cr;
    }
    foreground = base;
  }
  // Source 1 without a shadow picture falls back to the foreground, as does any value other than 1
  // and 2.
  const KLPicture* D = source == 1 ? (shadow ? shadow : foreground) : source == 2 ? base : foreground;

  const int DW = D->Width, DH = D->Height;
  auto* map = static_cast<uint8_t*>(std::malloc(std::max<size_t>(size_t(DW) * size_t(DH), 1)));
  if (!map) {
    s->KLSetLocalError(inst, kTextMemory);
    release();
    return nullptr;
  }
  for (int r = 0; r < DH; ++r)
    for (int c = 0; c < DW; ++c) {
      const int v = channelValue(at(D, c, r), channel);
      map[size_t(r) * size_t(DW) + size_t(c)] = uint8_t(invert ? 255 - v : v);
    }
  if (blur > 0) {
    uint8_t* blurred = ShadowMapBlur(map, DW, DH, blur, inst);
    std::free(map);
    if (!blurred) {
      release();
      s->KLSetLocalError(inst, nullptr);
      return nullptr;
    }
    map = blurred;
  }

  // A project may store any offset or direction. Past a million pixels every
  // read lands beyond the map, which repeats its edge, so the shift is held
  // there; a NaN shifts nothing.
  const float theta = float(kPi / 2 - angle);
  const float dx = float(klfx::Held(klfx::Finite(std::cos(theta) * offset), -1e6, 1e6));
  const float dy = float(klfx::Held(klfx::Finite(std::sin(theta) * offset), -1e6, 1e6));
  // The nudge makes a shift that rounding left just short of a whole pixel count as whole: 4.99995
  // becomes 5, not 4.
  const int ix = truncInt(dx >= 0 ? dx + 0.0001f : dx - 0.0001f);
  const int iy = truncInt(dy >= 0 ? dy + 0.0001f : dy - 0.0001f);
  const float fx = std::fabs(dx - float(ix)), fy = std::fabs(dy - float(iy));
  // Weights in 1/4096 for the row neighbour, the column neighbour and the diagonal one; C takes
  // the remainder, so the four add up to exactly 4096. fx 0.25 and fy 0.5 give M 1536, N 512, Q
  // 512 and C 1536.
  const int M = int((1 - fx) * fy * 4096), N = int((1 - fy) * fx * 4096), Q = int(fx * fy * 4096);
  const int C = 4096 - M - N - Q;
  // The neighbours lie on the side the fraction points to.
  const int64_t stepRow = dy < 0 ? -1 : 1, stepCol = dx < 0 ? -1 : 1;
  // Reads beyond the map repeat its edge.
  const auto mapAt = [&](int64_t u, int64_t v) -> int {
    u = std::clamp<int64_t>(u, 0, DH - 1);
    v = std::clamp<int64_t>(v, 0, DW - 1);
    return map[size_t(u) * size_t(DW) + size_t(v)];
  };

  for (int r = 0; r < oh; ++r) {
    const int y = r + out->Y;
    // Goes through scene coordinates, so that output and map may have different origins and sizes.
    const int64_t u = int64_t(y) + iy - D->Y;
    for (int c = 0; c < ow; ++c) {
      const int x = c + out->X;
      const int64_t v = int64_t(x) + ix - D->X;
      const int s0 = mapAt(u, v);
      const int sV = mapAt(u + stepRow, v), sH = mapAt(u, v + stepCol), sD = mapAt(u + stepRow, v + stepCol);
      // With weights of 4096 in all, k runs from 0 to 255 * 4096 = 1044480.
      int64_t k = int64_t(C) * s0 + int64_t(M) * sV + int64_t(N) * sH + int64_t(Q) * sD;

      uint8_t* o = at(out, c, r);
      // Read now because o[3] is overwritten below; it is the base's alpha for the mask.
      const int OA = o[3];
      uint8_t sc[3] = {cb, cg, cr};
      const bool inShadow = shadow && inside(shadow, x, y);
      // The shadow picture's colour and alpha are read at the output pixel itself; only the map is
      // shifted.
      const uint8_t* sp = inShadow ? at(shadow, x - shadow->X, y - shadow->Y) : nullptr;
      if (!shadow || blackShadow) {
        if (maskWithBack) k = k * OA / 255;
        // Beyond the shadow picture its alpha counts as 0.
        if (shadow && useShadowAlpha) k = inShadow ? k * sp[3] / 255 : 0;
      } else if (inShadow) {
        sc[0] = sp[0];
        sc[1] = sp[1];
        sc[2] = sp[2];
        if (maskWithBack) k = k * OA / 255;
        if (useShadowAlpha) k = k * sp[3] / 255;
      }
      k = std::clamp<int64_t>(k, 0, 1044480);
      // kInv255 lies slightly above 1/255, so the full value can come out past 4096, and the
      // minimum holds it. Full k at opacity 0.5 gives 2048.
      const int w = std::min(int(float(k) * shadowOpacity * kInv255), 4096);
      for (int ch = 0; ch < 3; ++ch) o[ch] = uint8_t((sc[ch] * w + o[ch] * (4096 - w)) >> 12);
      // Alpha is replaced, not blended: it becomes the shadow's own weight, 2048 giving 127.
      o[3] = uint8_t((w * 255) >> 12);

      if (inside(foreground, x, y)) {
        const uint8_t* f = at(foreground, x - foreground->X, y - foreground->Y);
        // The selected channel is the foreground's opacity as well, here without the inversion.
        const int g = channelValue(f, channel);
        const int wf = std::min(int(float(g) * 4096 * foregroundOpacity * kInv255), 4096);
        for (int ch = 0; ch < 3; ++ch) o[ch] = uint8_t((f[ch] * wf + o[ch] * (4096 - wf)) >> 12);
        // Adds the foreground's cover to the shadow's: 127 under wf 2048 gives 191. With the
        // option off, alpha keeps the shadow's weight alone.
        if (fullAlpha) o[3] = uint8_t((o[3] * (4096 - wf) + wf * 255) >> 12);
      }
    }
    // An abort is noticed once per row; a picture handed in then stays partly painted.
    if (s->KLRenderAborted(inst)) {
      release();
      s->KLSetLocalError(inst, nullptr);
      std::free(map);
      return nullptr;
    }
  }
  std::free(map);
  return out;
}
