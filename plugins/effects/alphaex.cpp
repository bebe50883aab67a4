// AlphaEx: grows or shrinks the opaque area of its input's alpha by a signed
// radius with one of three kernel shapes (smooth, steep, halo), and can
// repaint the colours from the new alpha.
#include "effects.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// Field ids, written while the effect is declared; they start at the
// positions the declaration gives them.
struct AlphaExIds {
  int input = 0, value = 1, affectColor = 2, mode = 3;
} alphaExIds;

struct AlphaExLabels {
  const char* description;
  const char* value;
  const char* color;
  const char* colorItems[3];
  const char* mode;
  const char* modeItems[3];
} alphaExLabels;

void AlphaEx_Labels()
{
  alphaExLabels = {"Comments...", "Shrink/Expand value", "Color", {"Not affected", "R=G=B=A", "Combine"},
                   "Mode",        {"Smooth", "Steep", "Halo"}};
}

enum Kernel { kSmooth, kSteep, kHalo };

// Kernel entry for a distance u from the centre (already less 0.5), radius
// r of magnitude d; 4096 is full strength.
int kernelEntry(Kernel kind, double u, double r, double d)
{
  switch (kind) {
  case kSteep: {
    const double v = std::max(u, 0.0);
    if (v > d) return 0;
    if (d > v + 2) return 4096;
    return int((d - v) * 0.5 * 4096);
  }
  case kHalo: {
    const double v = std::max(u, 0.0);
    return v > d ? 0 : int((1 - std::pow(v / d, 0.25)) * 4096);
  }
  default: {
    if (u > d) return 0;
    // Below half a pixel the centre entry turns negative; held at -4096 it
    // still never wins, and the products stay in range.
    const double q = u / r, v = (1 - q * q * q * q) * 4096;
    return v > -4096 ? int(v) : -4096;
  }
  }
}

KLPicture* alphaMorph(Kernel kind, KLInstance* inst, const KLPicture* pic, double radius, double pixelAspect)
{
  const KLHostServices* s = inst->Services;
  if (!pic->Pixels32) {
    s->KLSetLocalError(inst, "Unsupported pixel depth");
    return nullptr;
  }
  KLPicture* out = s->KLPicCopy(const_cast<KLPicture*>(pic));
  if (!out) {
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  if (radius == 0 || !(radius == radius)) return out;

  const int w = pic->Width, h = pic->Height;
  const double d = std::min(std::fabs(radius), 1e6);
  const double pa = pixelAspect > 0 ? pixelAspect : 1;
  const double e = std::trunc(d + (kind == kSteep ? 1 : 1.999));
  // Offsets beyond the picture never land in it, so the kernel needs no more
  // room than the picture (its values still follow the full radius).
  const int count = int(std::clamp(e, 1.0, double(std::max(w, 1))));
  const int rows = int(std::clamp(std::trunc(e / pa), 1.0, double(std::max(h, 1))));
  auto* kernel = static_cast<int*>(std::malloc(size_t(count) * size_t(rows) * sizeof(int)));
  if (!kernel) {
    s->KLPicFree(out);
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  for (int m = 0; m < rows; ++m)
    for (int i = 0; i < count; ++i)
      kernel[m * count + i] = kernelEntry(kind, std::sqrt(double(m * m + i * i)) - 0.5, radius, d);

  const size_t n = size_t(w) * size_t(h);
  for (size_t i = 0; i < n; ++i) out->Pixels32[i * 4 + 3] = 0;
  const auto alphaAt = [pic](int x, int y) { return int(pic->Pixels32[(size_t(y) * pic->Width + x) * 4 + 3]); };

  for (int y = 0; y < h; ++y) {
    const int ylo = std::max(y - rows + 1, 0), yhi = std::min(y + rows - 1, h - 1);
    for (int x = 0; x < w; ++x) {
      const int xlo = std::max(x - count + 1, 0), xhi = std::min(x + count - 1, w - 1);
      const int own = alphaAt(x, y);
      int result;
      if (radius > 0) {
        int f = 0;
        for (int yy = ylo; yy <= yhi; ++yy) {
          const int* k = kernel + std::abs(yy - y) * count;
          for (int xx = xlo; xx <= xhi; ++xx) f = std::max(f, alphaAt(xx, yy) * k[std::abs(xx - x)]);
        }
        // Growing never takes opacity away, whatever the kernel's centre.
        result = std::max(own, f >> 12);
      } else {
        int f = 1044480;
        for (int yy = ylo; yy <= yhi; ++yy) {
          const int* k = kernel + std::abs(yy - y) * count;
          for (int xx = xlo; xx <= xhi; ++xx) f = std::min(f, 1044480 - k[std::abs(xx - x)] * (255 - alphaAt(xx, yy)));
        }
        result = std::min(f >> 12, own);
      }
      out->Pixels32[(size_t(y) * w + x) * 4 + 3] = uint8_t(result);
    }
    if (s->KLRenderAborted(inst)) {
      std::free(kernel);
      s->KLPicFree(out);
      return nullptr;
    }
  }
  std::free(kernel);
  return out;
}

} // namespace

KLPicture* AlphaMorphSmooth(KLInstance* inst, const KLPicture* pic, double radius, double pixelAspect)
{
  return alphaMorph(kSmooth, inst, pic, radius, pixelAspect);
}

KLPicture* AlphaMorphSteep(KLInstance* inst, const KLPicture* pic, double radius, double pixelAspect)
{
  return alphaMorph(kSteep, inst, pic, radius, pixelAspect);
}

KLPicture* AlphaMorphHalo(KLInstance* inst, const KLPicture* pic, double radius, double pixelAspect)
{
  return alphaMorph(kHalo, inst, pic, radius, pixelAspect);
}

int AlphaEx_Declare(KLInstance* inst)
{
  if (!HostIs(inst, "Kelmora")) return 0;
  AlphaEx_Labels();
  AlphaExIds& id = alphaExIds;
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"AlphaEx KL2 native\";");
  ScriptPrintf(inst, "eff.Name = \"Filters/AlphaEx\";");
  ScriptPrintf(inst, "eff.Version = 1;");
  ScriptPrintf(inst, "eff.Description = (char *)" KL_PTR ";", KL_ADDR(alphaExLabels.description));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&AlphaEx_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&AlphaEx_RenderVideo));
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Input\", \"Input\", \"%s\" );",
               KL_ADDR(&id.input), kTextBackground);
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"FloatA\", \"Value\", \"%s\", 0x0 );",
               KL_ADDR(&id.value), alphaExLabels.value);
  const struct {
    int* id;
    const char* name;
    const char* label;
    const char* const* items;
  } selectors[] = {
    {&id.affectColor, "AffectColor", alphaExLabels.color, alphaExLabels.colorItems},
    {&id.mode, "Mode", alphaExLabels.mode, alphaExLabels.modeItems},
  };
  for (const auto& sel : selectors) {
    ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Selector\", \"%s\", \"%s\" );",
                 KL_ADDR(sel.id), sel.name, sel.label);
    for (unsigned i = 0; i < 3; ++i)
      ScriptPrintf(inst, "DataFieldSelItemAdd( &eff.df, \"%s\", \"%s\", 0x%X );", sel.name, sel.items[i], i);
  }
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

int AlphaEx_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  s->KLParamSetLong(inst, alphaExIds.affectColor, 0, 1);
  s->KLParamSetFloat(inst, alphaExIds.value, 0, 0.0, 0.1);
  s->KLParamSetInput(inst, alphaExIds.input, 0, intptr_t(s->KLPreviousTrack()));
  return 1;
}

KLPicture* AlphaEx_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  void* input = s->KLParamGetInput(inst, alphaExIds.input, 0);
  if (!input) {
    s->KLSetLocalError(inst, "Input is not assigned");
    return nullptr;
  }
  const KLPicture* in = s->KLRenderPic(inst, input, inst->Time);
  if (!in) return nullptr;
  const double v = s->KLParamGetFloat(inst, alphaExIds.value, 0, inst->ClipTime);
  const int mode = s->KLParamGetLong(inst, alphaExIds.mode, 0);
  // A share of the frame width: 0.1 on a 720-pixel frame is 0.89 pixels.
  const double radius = inst->Width > 0 ? v * 6400 / inst->Width : 0;
  const auto morph = mode == 1 ? AlphaMorphSteep : mode == 2 ? AlphaMorphHalo : AlphaMorphSmooth;
  KLPicture* out = morph(inst, in, radius, inst->PixelAspect);
  if (!out) return nullptr;

  const int affect = s->KLParamGetLong(inst, alphaExIds.affectColor, 0);
  const size_t n = size_t(out->Width) * size_t(out->Height);
  if (affect == 1) {
    for (size_t i = 0; i < n; ++i) {
      uint8_t* p = out->Pixels32 + i * 4;
      p[0] = p[1] = p[2] = p[3];
    }
  } else if (affect == 2) {
    // Towards white as far as the new alpha reaches, back to the input's
    // colours as far as the input was opaque.
    for (size_t i = 0; i < n; ++i) {
      uint8_t* p = out->Pixels32 + i * 4;
      const uint8_t* q = in->Pixels32 + i * 4;
      for (int c = 0; c < 3; ++c) {
        const int x = q[c], t = x + (255 - x) * p[3] / 255;
        p[c] = uint8_t(t + (x - t) * q[3] / 255);
      }
    }
  }
  return out;
}
