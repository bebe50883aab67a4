// The second effects module kpx.kveffects: what its files share. The host
// reaches the module only through KLDeclare (entry.cpp) and the callback
// addresses that the declaration lines hand it.
#ifndef KVE_KVEFFECTS_H
#define KVE_KVEFFECTS_H

#include "kleffectdecl.h"
#include "klparams.h"
#include "klrand.h"
#include "klsdk.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

namespace kve {

using klfx::FieldDecl;
using klfx::FieldType;
using klfx::kLimitFlags;
using klfx::kNoFlags;
using klfx::SelItem;
inline constexpr const char* kHideCurve = "KLdfHideCurve";
inline constexpr const char* kHideContent = "KLdfHideContent";

// Every declare routine in table order; the number of effects declared.
int Declare(KLInstance* inst);

int AgedFilm_Declare(KLInstance* inst);
int BrightnessContrast_Declare(KLInstance* inst);
int ChaoticFade_Declare(KLInstance* inst);
int Colorize_Declare(KLInstance* inst);
int Deflate_Declare(KLInstance* inst);
int Dither_Declare(KLInstance* inst);
int EdgeDetection_Declare(KLInstance* inst);
int Emboss_Declare(KLInstance* inst);
int Fade_Declare(KLInstance* inst);
int Fire_Declare(KLInstance* inst);
int Fireworks_Declare(KLInstance* inst);
int Flame_Declare(KLInstance* inst);
int Flip_Declare(KLInstance* inst);
int FlyingObject_Declare(KLInstance* inst);
int Frame_Declare(KLInstance* inst);
int Glue_Declare(KLInstance* inst);
int Histogram_Declare(KLInstance* inst);
int Incognito_Declare(KLInstance* inst);
int Inflate_Declare(KLInstance* inst);
int LightningBolt_Declare(KLInstance* inst);
int Maximize_Declare(KLInstance* inst);
int Denoise_Declare(KLInstance* inst);
int Minimize_Declare(KLInstance* inst);
int NewsPrint_Declare(KLInstance* inst);
int Noise_Declare(KLInstance* inst);
int OilPaint_Declare(KLInstance* inst);
int Plasma_Declare(KLInstance* inst);
int Rain_Declare(KLInstance* inst);
int RandomFade_Declare(KLInstance* inst);
int Rewind_Declare(KLInstance* inst);
int Ripple_Declare(KLInstance* inst);
int RomanMosaic_Declare(KLInstance* inst);
int Rotate_Declare(KLInstance* inst);
int Rustle_Declare(KLInstance* inst);
int Sharpen_Declare(KLInstance* inst);
int Snow_Declare(KLInstance* inst);
int Stars_Declare(KLInstance* inst);
int Swirl_Declare(KLInstance* inst);
int Threshold_Declare(KLInstance* inst);
int Wind_Declare(KLInstance* inst);
int XORColor_Declare(KLInstance* inst);

// ---------------------------------------------------------------------------
// Pixel kernels

// n "BGRA" pixels through one table per colour channel, alpha kept; in and
// out may be one buffer. Uses the processor's vector instructions where it
// has them; MapChannelsVector(false) keeps to the plain per-pixel form, and
// Brightness & Contrast then fills its tables every frame instead of keeping
// them while its fields hold still (for checks and benchmarks); it returns
// the setting before.
//
// The vector form cuts a large frame (kBandPixels or more, kvbands.h) into
// bands and hands all but the first to the module's workers. Each pixel is
// mapped on its own, so any cut gives the same bytes. MapChannelsBands(k)
// asks for k bands whatever the size, 1 for none (for checks and
// benchmarks), 0 for the cut by size; it returns the setting before.
void MapChannels(const uint32_t* in, uint32_t* out, size_t n, const uint8_t* blue, const uint8_t* green,
                 const uint8_t* red);
bool MapChannelsVector(bool on);
size_t MapChannelsBands(size_t bands);

// ---------------------------------------------------------------------------
// Declaration

// Effects whose work is laid out in whole pixels (noise, dither and mosaic
// grids, particles, kernels a few pixels wide): a scaled preview renders
// them at full size (declare.cpp).
bool CannotScale(const char* sign);

// An effect with an InitFunction and a real-time render; labels, help texts
// and the description are translated in the one context word of the effect.
inline int DeclareRT(KLInstance* inst, const char* name, const char* sign, const char* description,
                     const char* context, klfx::KLCallback init, klfx::KLCallback render,
                     std::span<const FieldDecl> fields)
{
  return klfx::DeclareEffect(inst, {.name = name,
                                    .sign = sign,
                                    .description = description,
                                    .context = context,
                                    .descriptionContext = context,
                                    .init = init,
                                    .renderRT = render,
                                    .fields = fields,
                                    .noScale = CannotScale(sign)});
}

constexpr FieldDecl InputAField(int32_t* id) { return {FieldType::Input, id, "InputA", "Input A", kNoFlags}; }

// ---------------------------------------------------------------------------
// Init: defaults, one service call each

inline void SetFloat(KLInstance* inst, int32_t id, double value, double time = 1.0)
{
  inst->Services->KLParamSetFloat(inst, id, 0, time, value);
}
inline void SetLong(KLInstance* inst, int32_t id, int32_t value) { inst->Services->KLParamSetLong(inst, id, 0, value); }
inline void SetColor(KLInstance* inst, int32_t id, uint8_t blue, uint8_t green, uint8_t red)
{
  const uint8_t colour[4] = {blue, green, red, 255};
  inst->Services->KLParamSetColor(inst, id, 0, colour, 1.0);
}

// ---------------------------------------------------------------------------
// Render

// The buffers of one real-time render: rows bottom-up, w pixels each.
struct Frame {
  const uint32_t* in;
  uint32_t* out;
  int w;
  int h;
  size_t n; // w * h
  double t; // clip-relative time the parameters are read at
};

// The start of every render: refuses depths other than 32 (error text set,
// nothing written) and fills the frame. False means the render returns 0.
inline bool BeginRender(KLInstance* inst, Frame* f)
{
  if (inst->Depth != 32) {
    inst->Services->KLSetLocalError(inst, "Unsupported pixel size");
    return false;
  }
  f->in = static_cast<const uint32_t*>(inst->InputA);
  f->out = static_cast<uint32_t*>(inst->Output);
  f->w = std::max(inst->Width, 0);
  f->h = std::max(inst->Height, 0);
  f->n = size_t(f->w) * size_t(f->h);
  f->t = inst->ClipTime;
  return true;
}

inline double ReadFloat(KLInstance* inst, int32_t id, double t)
{
  return inst->Services->KLParamGetFloat(inst, id, 0, t);
}
// A Long field clamped to its declared range, a number field held to its
// limits: a script or an old project may hold any number.
using klfx::ReadLong;
inline double ReadFloat(KLInstance* inst, int32_t id, double t, double min, double max)
{
  return klfx::ReadFloat(inst, id, t, min, max);
}
inline int32_t ReadSwitch(KLInstance* inst, int32_t id) { return inst->Services->KLParamGetLong(inst, id, 0); }
// An RGBcolor field as blue, green, red bytes.
inline void ReadColor(KLInstance* inst, int32_t id, double t, uint8_t bgr[3])
{
  uint8_t colour[4] = {0, 0, 0, 0};
  inst->Services->KLParamGetColor(inst, id, 0, colour, t);
  std::memcpy(bgr, colour, 3);
}

// A number truncated towards zero into lo .. hi, NaN taken as lo.
using klfx::TruncClamp;

// The clip-relative time within the clip: a time a hair outside must not
// index past a table or overshoot a blend.
inline double ClipTime01(double t) { return t > 0 ? std::min(t, 1.0) : 0.0; }

inline int Clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

inline uint8_t* Bytes(uint32_t* p) { return reinterpret_cast<uint8_t*>(p); }
inline const uint8_t* Bytes(const uint32_t* p) { return reinterpret_cast<const uint8_t*>(p); }

inline uint32_t Pixel(int blue, int green, int red, int alpha)
{
  return uint32_t(blue) | uint32_t(green) << 8 | uint32_t(red) << 16 | uint32_t(alpha) << 24;
}

inline void CopyFrame(const Frame& f)
{
  if (f.n && f.out != f.in) std::memmove(f.out, f.in, f.n * sizeof(uint32_t));
}

inline void SetOutOfMemory(KLInstance* inst) { inst->Services->KLSetLocalError(inst, "Memory allocation error"); }

// ---------------------------------------------------------------------------
// Random numbers: the old C library's generator, one state per thread of
// this module.

void Srand(unsigned seed);
int Rand();
// The calling thread's state itself, for the shared plasma grid.
KLRandState& RandState();

// Zeroed memory for the work arrays of a render (std::calloc); tests swap it
// to see a render cope when none can be had.
extern void* (*WorkCalloc)(size_t count, size_t size);

} // namespace kve

#endif
