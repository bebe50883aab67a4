// Deinterlace and Deinterlace Basic: remove the combing of interlaced video.
// Deinterlace measures combing pixel by pixel, corrected for real horizontal
// edges, and replaces only the combed pixels, by a vertical blend or by the
// lines of one field; Deinterlace Basic drops one field and stretches the
// other to the full height.
#include "effects.h"
#include "klparams.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

#include "icons/deinterlace.xpm"
#include "icons/deinterlace2.xpm"

const char* const kNoInput = "No input";
const char* const kNoMemory = "No memory";
const char* const kUnsupportedSize = "Unsupported pixel size";

// Field ids, written while the effects are declared.
struct DeinterlaceIds {
  int input = 0, threshold = 1, edge = 2, blending = 3;
} deinterlaceIds;

struct BasicIds {
  int input = 0, method = 1;
} basicIds;

// The settings of one render, held to their declared ranges: a script or an
// old project may hold any value.
struct CombSettings {
  int threshold, edge;
  bool blending;
};

CombSettings combSettings(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const DeinterlaceIds& id = deinterlaceIds;
  return {klfx::ReadLong(inst, id.threshold, 0, 100), klfx::ReadLong(inst, id.edge, 0, 180),
          s->KLParamGetLong(inst, id.blending, 0) != 0};
}

// Columns are measured in blocks this wide, so that rows are walked in
// memory order and the rolling comb values stay on the stack.
constexpr int kBlock = 512;

// Comb measure of memory row v between rows p and n over a block of columns.
// Each byte is measured first (alpha too, then weighted 0), so that the
// loop runs over plain bytes.
inline __attribute__((always_inline)) void combRowBody(int* __restrict out, const uint8_t* __restrict p,
                                                        const uint8_t* __restrict v, const uint8_t* __restrict n,
                                                        int count, int d)
{
  int t[4 * kBlock];
  for (int i = 0; i < 4 * count; ++i) {
    const int pn = p[i] - n[i];
    t[i] = (n[i] - v[i]) * (p[i] - v[i]) - ((d * pn * pn) >> 12);
  }
  for (int x = 0; x < count; ++x) out[x] = t[4 * x] + 6 * t[4 * x + 1] + 3 * t[4 * x + 2];
}

// SSE2 has no 32-bit multiply; processors with AVX2 multiply eight bytes'
// measures at once. Chosen at run time rather than by an indirect function,
// which would run before the sanitizers' start-up.
__attribute__((target("avx2"))) void combRowAvx2(int* out, const uint8_t* p, const uint8_t* v, const uint8_t* n,
                                                 int count, int d)
{
  combRowBody(out, p, v, n, count, d);
}

void combRowPlain(int* out, const uint8_t* p, const uint8_t* v, const uint8_t* n, int count, int d)
{
  combRowBody(out, p, v, n, count, d);
}

using CombRowFunc = void (*)(int*, const uint8_t*, const uint8_t*, const uint8_t*, int, int);

CombRowFunc combRowFunc()
{
  static const CombRowFunc f = __builtin_cpu_supports("avx2") ? combRowAvx2 : combRowPlain;
  return f;
}

// The picture a normal render works on: the Input field rendered at the
// render time, or null with the call's error set (a failed render leaves the
// host's text).
KLPicture* renderInput(KLInstance* inst, int field)
{
  const KLHostServices* s = inst->Services;
  void* input = s->KLParamGetInput(inst, field, 0);
  if (!input) {
    s->KLSetLocalError(inst, kNoInput);
    return nullptr;
  }
  KLPicture* pic = s->KLRenderPic(inst, input, inst->Time);
  if (pic && !pic->Pixels32) {
    s->KLSetLocalError(inst, "Unsupported pixel depth");
    return nullptr;
  }
  return pic;
}

KLPicture* newLike(KLInstance* inst, const KLPicture* pic)
{
  KLPicture* out = inst->Services->KLPicNew(pic->Width, pic->Height);
  if (!out) {
    inst->Services->KLSetLocalError(inst, kNoMemory);
    return nullptr;
  }
  out->X = pic->X;
  out->Y = pic->Y;
  return out;
}

// Real-time renders work on the host's 32-bit buffers only.
bool realTimeReady(KLInstance* inst)
{
  if (inst->Depth != 32) {
    inst->Services->KLSetLocalError(inst, kUnsupportedSize);
    return false;
  }
  if (!inst->InputA || !inst->Output) {
    inst->Services->KLSetLocalError(inst, kNoInput);
    return false;
  }
  return true;
}

int initInput(KLInstance* inst, int field)
{
  const KLHostServices* s = inst->Services;
  s->KLParamSetInput(inst, field, 0, intptr_t(s->KLPreviousTrack()));
  return 1;
}

void sendHeader(KLInstance* inst, const char* name, const char* sign, const char* context, const char* const* icon,
                int (*init)(KLInstance*), KLPicture* (*render)(KLInstance*), int (*renderRT)(KLInstance*))
{
  ScriptPrintf(inst, "KLEffect obj; obj.Name = \"%s\"; obj.Sign = \"%s\"; obj.Version = 0x%X;", name, sign, 1u);
  ScriptPrintf(inst, "obj.DescriptionW = (word *)" KL_PTR ";",
               KL_ADDR(inst->Services->KLTranslate(inst, context, "This effect deinterlaces input image.")));
  ScriptPrintf(inst, "obj.Icon = KLPicFromXPM( " KL_PTR " );", KL_ADDR(icon));
  ScriptPrintf(inst, "obj.InitFunction = " KL_PTR ";", KL_ADDR(init));
  ScriptPrintf(inst, "obj.RenderVideoFunction = " KL_PTR ";", KL_ADDR(render));
  ScriptPrintf(inst, "obj.RenderVideoFunctionRT = " KL_PTR ";", KL_ADDR(renderRT));
}

void sendInput(KLInstance* inst, int* id)
{
  ScriptPrintf(inst, "*((int *)" KL_PTR ") = KLDataFieldAdd( &obj.df, \"Input\", \"%s\", \"%s\", %s );", KL_ADDR(id),
               "InputA", "Input A", "KLdfNone");
}

} // namespace

int CombDeinterlace(uint8_t* out, const uint8_t* in, int width, int height, int threshold, int edge, bool blending)
{
  if (width <= 0 || height <= 0) return 1;
  const size_t rowBytes = size_t(width) * 4;
  // A single row has no neighbour to measure against.
  if (height < 2) {
    std::memcpy(out, in, rowBytes * size_t(height));
    return 1;
  }
  const int e = std::clamp(edge, 0, 180);
  const int d = e * e;
  // Smoothed measures stay within 32 bits (E <= 180, bytes): so does T once
  // held below the largest int.
  const int t = int(std::min<int64_t>(4 * int64_t(threshold) * threshold, INT32_MAX));
  const auto row = [in, rowBytes, height](int y) {
    if (y < 0) y = 1;
    else if (y >= height) y = height - 2;
    return in + size_t(y) * rowBytes;
  };

  const CombRowFunc combRow = combRowFunc();
  for (int x0 = 0; x0 < width; x0 += kBlock) {
    const int count = std::min(kBlock, width - x0);
    const size_t at = size_t(x0) * 4;
    int ca[kBlock], cb[kBlock], cc[kBlock];
    int *before = ca, *here = cb, *after = cc; // C(y - 1), C(y), C(y + 1)
    std::fill_n(before, count, 0);
    combRow(here, row(-1) + at, row(0) + at, row(1) + at, count, d);
    for (int y = 0; y < height; ++y) {
      if (y + 1 < height) combRow(after, row(y) + at, row(y + 1) + at, row(y + 2) + at, count, d);
      else std::fill_n(after, count, 0);
      const uint8_t* p = row(y - 1) + at;
      const uint8_t* v = row(y) + at;
      const uint8_t* n = row(y + 1) + at;
      uint8_t* o = out + size_t(y) * rowBytes + at;
      // Kept pixels, and without blending every even row, are the input's.
      std::memcpy(o, v, size_t(count) * 4);
      if (blending || y % 2) {
        for (int x = 0; x < count; ++x) {
          if (before[x] + 2 * here[x] + after[x] <= t) continue;
          const size_t i = size_t(x) * 4;
          if (blending)
            for (int c = 0; c < 3; ++c) o[i + c] = uint8_t((p[i + c] + 2 * v[i + c] + n[i + c]) >> 2);
          else
            for (int c = 0; c < 3; ++c) o[i + c] = uint8_t((p[i + c] + n[i + c]) >> 1);
          o[i + 3] = 0;
        }
      }
      int* spare = before;
      before = here;
      here = after;
      after = spare;
    }
  }
  return 1;
}

int FieldScale(KLInstance* inst, uint32_t* out, const uint32_t* in, int width, int height, int method)
{
  if (width <= 0 || height <= 0) return 1;
  // A single row is no field pair.
  if (height < 2) {
    std::memcpy(out, in, size_t(width) * 4 * size_t(height));
    return 1;
  }
  const uint32_t* field = method == 0 ? in + width : in;
  inst->Services->KLPixelsScale(field, 2 * width, width, height / 2, out, width, width, height, 2);
  return 1;
}

// ---------------------------------------------------------------------------
// Deinterlace

int Deinterlace_Declare(KLInstance* inst)
{
  DeinterlaceIds& id = deinterlaceIds;
  const char* name = HostIs(inst, "Tavrin") ? "Filters/Standard/Deinterlace" : "Filters/Deinterlace";
  sendHeader(inst, name, "Deinterlace 1.0 (KL2)", "Deinterlace", deinterlace_xpm, Deinterlace_Init,
             Deinterlace_RenderVideo, Deinterlace_RenderVideoRT);
  const auto tr = [inst](const char* text) {
    return KL_ADDR(inst->Services->KLTranslate(inst, "Deinterlace", text));
  };
  sendInput(inst, &id.input);
  const struct {
    int* id;
    const char* name;
    const char* label;
    double max;
  } longs[] = {
    {&id.threshold, "Threshold", "Threshold [0..50]", 100.0},
    {&id.edge, "Edgedetect", "Edge detection [0..180]", 180.0},
  };
  for (const auto& f : longs)
    ScriptPrintf(inst,
                 "*((int *)" KL_PTR ") = KLDataFieldAdd( &obj.df, \"Long\", \"%s\", (word *)" KL_PTR ", %f,%f, %s );",
                 KL_ADDR(f.id), f.name, tr(f.label), 0.0, f.max, "KLdfHideCurve");
  ScriptPrintf(inst, "*((int *)" KL_PTR ") = KLDataFieldAdd( &obj.df, \"Bool\", \"%s\", (word *)" KL_PTR ", %s );",
               KL_ADDR(&id.blending), "Blending", tr("Blending"), "KLdfNone");
  // Fields are rows of the full frame: a scaled preview renders it at full
  // size.
  ScriptPrintf(inst, "obj.Scaling = \"noscale\";");
  ScriptPrintf(inst, "EffectAdd( obj );");
  return 1;
}

int Deinterlace_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const DeinterlaceIds& id = deinterlaceIds;
  initInput(inst, id.input);
  s->KLParamSetLong(inst, id.threshold, 0, 10);
  s->KLParamSetLong(inst, id.edge, 0, 20);
  s->KLParamSetLong(inst, id.blending, 0, 0);
  return 1;
}

KLPicture* Deinterlace_RenderVideo(KLInstance* inst)
{
  KLPicture* pic = renderInput(inst, deinterlaceIds.input);
  if (!pic) return nullptr;
  KLPicture* out = newLike(inst, pic);
  if (!out) return nullptr;
  const CombSettings c = combSettings(inst);
  CombDeinterlace(out->Pixels32, pic->Pixels32, pic->Width, pic->Height, c.threshold, c.edge, c.blending);
  return out;
}

int Deinterlace_RenderVideoRT(KLInstance* inst)
{
  if (!realTimeReady(inst)) return 0;
  const CombSettings c = combSettings(inst);
  return CombDeinterlace(static_cast<uint8_t*>(inst->Output), static_cast<const uint8_t*>(inst->InputA),
                         inst->Width, inst->Height, c.threshold, c.edge, c.blending);
}

// ---------------------------------------------------------------------------
// Deinterlace Basic

int DeinterlaceBasic_Declare(KLInstance* inst)
{
  BasicIds& id = basicIds;
  const char* name = HostIs(inst, "Tavrin") ? "Filters/Standard/Deinterlace Basic" : "Filters/Deinterlace Basic";
  sendHeader(inst, name, "Deinterlace Basic 1.0 (KL2)", "Deinterlace2", deinterlace2_xpm, DeinterlaceBasic_Init,
             DeinterlaceBasic_RenderVideo, DeinterlaceBasic_RenderVideoRT);
  const auto tr = [inst](const char* text) {
    return KL_ADDR(inst->Services->KLTranslate(inst, "Deinterlace2", text));
  };
  sendInput(inst, &id.input);
  ScriptPrintf(inst,
               "*((int *)" KL_PTR ") = KLDataFieldAdd( &obj.df, \"Selector\", \"%s\", (word *)" KL_PTR ", %s );",
               KL_ADDR(&id.method), "Method", tr("Method"), "KLdfNone");
  const char* const items[] = {"Use upper field, dicard lower one", "Use lower field, dicard upper one"};
  for (int i = 0; i < 2; ++i)
    ScriptPrintf(inst, "DataFieldSelItemAddById( &obj.df, %d, (word *)" KL_PTR ", 0x%X );", id.method,
                 tr(items[i]), unsigned(i));
  // Fields are rows of the full frame: a scaled preview renders it at full
  // size.
  ScriptPrintf(inst, "obj.Scaling = \"noscale\";");
  ScriptPrintf(inst, "EffectAdd( obj );");
  return 1;
}

int DeinterlaceBasic_Init(KLInstance* inst)
{
  initInput(inst, basicIds.input);
  inst->Services->KLParamSetLong(inst, basicIds.method, 0, 0);
  return 1;
}

KLPicture* DeinterlaceBasic_RenderVideo(KLInstance* inst)
{
  KLPicture* pic = renderInput(inst, basicIds.input);
  if (!pic) return nullptr;
  KLPicture* out = newLike(inst, pic);
  if (!out) return nullptr;
  const int method = inst->Services->KLParamGetLong(inst, basicIds.method, 0);
  FieldScale(inst, reinterpret_cast<uint32_t*>(out->Pixels32), reinterpret_cast<const uint32_t*>(pic->Pixels32),
             out->Width, out->Height, method);
  return out;
}

int DeinterlaceBasic_RenderVideoRT(KLInstance* inst)
{
  if (!realTimeReady(inst)) return 0;
  const int method = inst->Services->KLParamGetLong(inst, basicIds.method, 0);
  return FieldScale(inst, static_cast<uint32_t*>(inst->Output), static_cast<const uint32_t*>(inst->InputA),
                    inst->Width, inst->Height, method);
}
