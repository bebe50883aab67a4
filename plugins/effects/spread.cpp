// Spread: smears its input along one direction. Copies of the picture
// shifted along a segment centred on each pixel, sampled bilinearly one
// pixel apart, are combined by average or by maximum, optionally weighted
// per step by a curve along the segment.
#include "effects.h"
#include "klparams.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

constexpr double kPi = 3.141592653589793;

// Field ids, written while the effect is declared; they start at the
// positions the declaration gives them.
struct SpreadIds {
  int input = 0, length = 1, direction = 2, weight = 3, method = 4;
} spreadIds;

struct SpreadLabels {
  const char* description;
  const char* input;
  const char* length;
  const char* direction;
  const char* weight;
  const char* method;
  const char* methods[4];
} spreadLabels;

void Spread_Labels()
{
  spreadLabels = {"Blurs input image along specified direction.",
                  "Input",
                  "Length",
                  "Direction",
                  "Opacity Weight",
                  "Method",
                  {"Linear", "Additive", "Manual", "Manual Additive"}};
}

enum { kLinear, kAdditive, kManual, kManualAdditive };

// Sums of one output pixel. 64 bits, so that long smears cannot wrap.
struct Sum {
  uint64_t c[4];
  uint64_t weight;
};

// Whole and fractional part of a step's offset, rounding toward the nearer
// whole pixel when within 0.0001 of it.
void split(double v, int64_t& whole, double& frac)
{
  const double t = v >= 0 ? v + 0.0001 : v - 0.9999;
  whole = int64_t(std::clamp(t, -1e15, 1e15));
  frac = std::fabs(v - double(whole));
}

// Bilinear weights and the step weight of one copy.
struct Step {
  uint64_t a, b, c, d, w8;
};

// Adds one copy to a run of count output pixels: r0 and r1 are the source
// rows the run reads (null outside the input), sx the source column of the
// run's first pixel.
template <int Method>
void accumulate(Sum* q, const uint8_t* r0, const uint8_t* r1, int w, int64_t sx, int64_t count, const Step& st)
{
  static const uint8_t zero[4] = {0, 0, 0, 0};
  for (int64_t k = 0; k < count; ++k, ++q, ++sx) {
    const bool in0 = sx >= 0 && sx < w, in1 = sx + 1 >= 0 && sx + 1 < w;
    const uint8_t* p00 = r0 && in0 ? r0 + sx * 4 : zero;
    const uint8_t* p01 = r1 && in0 ? r1 + sx * 4 : zero;
    const uint8_t* p10 = r0 && in1 ? r0 + (sx + 1) * 4 : zero;
    const uint8_t* p11 = r1 && in1 ? r1 + (sx + 1) * 4 : zero;
    for (int ch = 0; ch < 4; ++ch) {
      const uint64_t sample = st.d * p00[ch] + st.a * p01[ch] + st.b * p10[ch] + st.c * p11[ch];
      if constexpr (Method == kLinear) q->c[ch] += sample;
      else if constexpr (Method == kAdditive) q->c[ch] = std::max(q->c[ch], sample);
      else if constexpr (Method == kManual) q->c[ch] += sample * st.w8 / 255;
      else q->c[ch] = std::max(q->c[ch], sample * st.w8 / 255);
    }
    if constexpr (Method == kLinear) q->weight += 4096;
    else if constexpr (Method == kManual) q->weight += st.w8 * 4096 / 255;
    else q->weight = 4096;
  }
}

} // namespace

KLPicture* SpreadPicture(const KLPicture* pic, double length, double angle, int64_t steps, int method,
                         KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  if (!pic->Pixels32) {
    s->KLSetLocalError(inst, "Unsupported pixel depth");
    return nullptr;
  }
  KLPicture* out = s->KLPicNew(pic->Width, pic->Height);
  if (!out) {
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  out->X = pic->X;
  out->Y = pic->Y;
  const int w = pic->Width, h = pic->Height;
  auto* acc = static_cast<Sum*>(std::calloc(std::max<size_t>(size_t(w) * size_t(h), 1), sizeof(Sum)));
  if (!acc) {
    s->KLPicFree(out);
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  const auto cancel = [&]() -> KLPicture* {
    std::free(acc);
    s->KLPicFree(out);
    return nullptr;
  };

  const double dx0 = -0.5 * length * std::cos(angle), dy0 = -0.5 * length * std::sin(angle);
  // A copy shifted a picture's size or more away adds nothing. A smear far
  // longer than the picture is mostly such copies, so only the run of steps
  // whose shift stays near the picture is visited (with a step to spare on
  // either side for rounding).
  int64_t first = 0, last = steps - 1;
  if (steps > 1) {
    const auto within = [&](double start, int size) {
      const double d = -2 * start / double(steps - 1), bound = size + 2.0;
      if (std::fabs(d) < 1e-300) {
        if (std::fabs(start) > bound) last = -1;
        return;
      }
      const double a = (-bound - start) / d, b = (bound - start) / d;
      first = std::max(first, klfx::TruncClamp64(std::floor(std::min(a, b)) - 1, 0, steps - 1));
      last = std::min(last, klfx::TruncClamp64(std::ceil(std::max(a, b)) + 1, 0, steps - 1));
    };
    within(dx0, w);
    within(dy0, h);
  }
  for (int64_t i = first; i <= last; ++i) {
    double x = 0, y = 0;
    if (steps > 1) {
      x = dx0 + double(i) * (-dx0 - dx0) / double(steps - 1);
      y = dy0 + double(i) * (-dy0 - dy0) / double(steps - 1);
    }
    uint64_t w8 = 255;
    if (method == kManual || method == kManualAdditive) {
      const double u = steps > 1 ? double(i) / double(steps - 1) : 0;
      const double wv = klfx::Held(s->KLParamGetFloat(inst, spreadIds.weight, 0, u), 0.0, 1.0);
      w8 = uint64_t(wv * 255 + 0.01);
    }
    int64_t ix, iy;
    double fx, fy;
    split(x, ix, fx);
    split(y, iy, fy);
    Step step;
    step.a = uint64_t(fx * (1 - fy) * 4096);
    step.b = uint64_t((1 - fx) * fy * 4096);
    step.c = uint64_t((1 - fx) * (1 - fy) * 4096);
    step.d = 4096 - step.a - step.b - step.c;
    step.w8 = w8;

    // The output pixels whose 2 x 2 source block touches the input.
    const int64_t x0 = std::max<int64_t>(0, ix - 1), x1 = std::min<int64_t>(w - 1, ix + w - 1);
    const int64_t y0 = std::max<int64_t>(0, iy - 1), y1 = std::min<int64_t>(h - 1, iy + h - 1);
    if (x0 > x1 || y0 > y1) {
      if (s->KLRenderAborted(inst)) return cancel();
      continue;
    }
    const auto rowAt = [pic, w, h](int64_t r) -> const uint8_t* {
      return r >= 0 && r < h ? pic->Pixels32 + size_t(r) * size_t(w) * 4 : nullptr;
    };
    for (int64_t Y = y0; Y <= y1; ++Y) {
      Sum* q = acc + size_t(Y) * size_t(w) + size_t(x0);
      const uint8_t* r0 = rowAt(Y - iy);
      const uint8_t* r1 = rowAt(Y - iy + 1);
      switch (method) {
      case kLinear: accumulate<kLinear>(q, r0, r1, w, x0 - ix, x1 - x0 + 1, step); break;
      case kAdditive: accumulate<kAdditive>(q, r0, r1, w, x0 - ix, x1 - x0 + 1, step); break;
      case kManual: accumulate<kManual>(q, r0, r1, w, x0 - ix, x1 - x0 + 1, step); break;
      case kManualAdditive: accumulate<kManualAdditive>(q, r0, r1, w, x0 - ix, x1 - x0 + 1, step); break;
      default: break;
      }
      if (s->KLRenderAborted(inst)) return cancel();
    }
  }

  for (int y = 0; y < h; ++y) {
    const Sum* q = acc + size_t(y) * size_t(w);
    uint8_t* o = out->Pixels32 + size_t(y) * size_t(w) * 4;
    for (int x = 0; x < w; ++x, ++q, o += 4)
      for (int ch = 0; ch < 4; ++ch) o[ch] = q->weight ? uint8_t(q->c[ch] / q->weight) : 0;
    if (s->KLRenderAborted(inst)) return cancel();
  }
  std::free(acc);
  return out;
}

int Spread_Declare(KLInstance* inst)
{
  Spread_Labels();
  const SpreadLabels& l = spreadLabels;
  SpreadIds& id = spreadIds;
  const auto tr = [inst](const char* text) { return KL_ADDR(inst->Services->KLTranslate(inst, "Spread", text)); };
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"Spread KL2 native\";");
  if (HostIs(inst, "Tavrin")) ScriptPrintf(inst, "eff.Name = \"Filters/Special/Spread\";");
  else ScriptPrintf(inst, "eff.Name = \"Filters/Spread\";");
  ScriptPrintf(inst, "eff.Version = 1;");
  ScriptPrintf(inst, "eff.DescriptionW = (word *)" KL_PTR ";", tr(l.description));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&Spread_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&Spread_RenderVideo));
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Input\", \"Input\", (word *)" KL_PTR ", 0x0 );",
               KL_ADDR(&id.input), tr(l.input));
  ScriptPrintf(inst,
               "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"FloatA\", \"Length\", (word *)" KL_PTR
               ", KLdfMinLimit|KLdfHideCurve );",
               KL_ADDR(&id.length), tr(l.length));
  ScriptPrintf(inst,
               "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Angle\", \"Direction\", (word *)" KL_PTR
               ", KLdfHideCurve );",
               KL_ADDR(&id.direction), tr(l.direction));
  ScriptPrintf(inst,
               "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"FloatA\", \"Weight\", (word *)" KL_PTR
               ", 0.0, 1.0, KLdfMinLimit|KLdfMaxLimit|KLdfHideCurve );",
               KL_ADDR(&id.weight), tr(l.weight));
  ScriptPrintf(inst,
               "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Selector\", \"Method\", (word *)" KL_PTR ", 0x0 );",
               KL_ADDR(&id.method), tr(l.method));
  for (int i = 0; i < 4; ++i)
    ScriptPrintf(inst, "DataFieldSelItemAddById( &eff.df, %d, (word *)" KL_PTR ", 0x%X );", id.method,
                 tr(l.methods[i]), unsigned(i));
  // Samples one pixel apart along the smear: a scaled preview renders it at
  // full size.
  ScriptPrintf(inst, "eff.Scaling = \"noscale\";");
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

int Spread_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  s->KLParamSetFloat(inst, spreadIds.length, 0, 0.0, 0.1);
  s->KLParamSetFloat(inst, spreadIds.weight, 0, 0.5, 1.0);
  s->KLParamSetInput(inst, spreadIds.input, 0, intptr_t(s->KLPreviousTrack()));
  return 1;
}

KLPicture* Spread_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  void* input = s->KLParamGetInput(inst, spreadIds.input, 0);
  if (!input) {
    s->KLSetLocalError(inst, "Input is not assigned");
    return nullptr;
  }
  KLPicture* pic = s->KLRenderPic(inst, input, inst->Time);
  if (!pic) return nullptr;
  const double t = inst->ClipTime;
  const double lengthShare = s->KLParamGetFloat(inst, spreadIds.length, 0, t);
  const double direction = klfx::Finite(s->KLParamGetFloat(inst, spreadIds.direction, 0, t));
  const int method = s->KLParamGetLong(inst, spreadIds.method, 0);
  // A length no frame could show is held where the step count stays whole.
  double length = inst->Width * lengthShare;
  if (!(length == length)) length = 0;
  length = std::clamp(length, -1e12, 1e12);
  const int64_t steps = int64_t(length) + 1;
  const double angle = (0.5 - 2 * direction) * kPi;
  return SpreadPicture(pic, length, angle, steps, method, inst);
}
