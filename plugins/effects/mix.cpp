// Mix: the cross-fade of two inputs by an animated weight, and MixPictures,
// the blend that other compositing effects reuse.
#include "effects.h"

#include <algorithm>
#include <cstring>

namespace {

#include "icons/mix.xpm"

// Declares a two-input effect to the host through script lines, seeds its weight curve, and
// renders each frame from one input or a blend of both. Declaring fills the shared label table
// first, since the script lines take their texts from it. Rendering copies a single input at the
// ends of the weight range and otherwise passes both to the blend, which builds a new picture. The
// enumerators address fields by position, so they must keep the order in which the fields are
// declared.
enum { kInputA, kInputB, kTransition, kClipping };

struct MixLabels {
  const char* description;
  const char* transition;
  const char* clipping;
  const char* unionItem;
} mixLabels;

void Mix_Labels() { mixLabels = {"Mixes two inputs", "Transition", "Clipping", "Union"}; }

// A null picture passes through without setting an error; only a failed copy reports one.
KLPicture* copyOf(KLInstance* inst, KLPicture* pic)
{
  if (!pic) return nullptr;
  KLPicture* copy = inst->Services->KLPicCopy(pic);
  if (!copy) inst->Services->KLSetLocalError(inst, kTextMemory);
  return copy;
}

} // namespace

int Mix_Declare(KLInstance* inst)
{
  Mix_Labels();
  const auto tr = [inst](const char* text) { return KL_ADDR(inst->Services->KLTranslate(inst, "Mix", text)); };
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"Mix KL2 native\";");
  if (HostIs(inst, "Tavrin")) ScriptPrintf(inst, "eff.Name = \"Transitions/Dissolve/Mix\";");
  else ScriptPrintf(inst, "eff.Name = \"Compositing/Mix\";");
  ScriptPrintf(inst, "eff.Version = 1;");
  ScriptPrintf(inst, "eff.DescriptionW = (word *)" KL_PTR ";", tr(mixLabels.description));
  ScriptPrintf(inst, "eff.Icon = KLPicFromXPM( " KL_PTR " );", KL_ADDR(mix_xpm));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&Mix_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&Mix_RenderVideo));
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Input\", \"Input A\" );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Input\", \"Input B\" );");
  ScriptPrintf(inst,
               "KLDataFieldAdd( &eff.df, \"FloatA\", \"Transition\", (word *)" KL_PTR
               ", 0.0, 1.0, KLdfBothLimits, 0x0 );",
               tr(mixLabels.transition));
  // The script stores the new field's id through this variable's address, and the next script line
  // needs that id to attach the selector item.
  int clipping = -1;
  ScriptPrintf(inst,
               "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Selector\", \"Clipping\", (word *)" KL_PTR
               ", KLdfHide );",
               KL_ADDR(&clipping), tr(mixLabels.clipping));
  ScriptPrintf(inst, "DataFieldSelItemAddById( &eff.df, %d, (word *)" KL_PTR ", 0x%X );", clipping,
               tr(mixLabels.unionItem), 0u);
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

int Mix_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  // Two keys, 0 at time 0 and 1 at time 1, take the weight from input A to input B over the clip.
  s->KLParamSetFloat(inst, kTransition, 0, 0.0, 0.0);
  s->KLParamSetFloat(inst, kTransition, 0, 1.0, 1.0);
  return 1;
}

KLPicture* Mix_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const double v = s->KLParamGetFloat(inst, kTransition, 0, inst->ClipTime);
  const float w = float(v);
  KLPicture* a = nullptr;
  // A is rendered only below 1 and B only above 0, so the ends cost one input. A weight that is
  // not a number skips A and ends in the null return below.
  if (v < 1.0) a = s->KLRenderPic(inst, s->KLParamGetInput(inst, kInputA, 0), inst->Time);
  if (v <= 0.0) return copyOf(inst, a);
  KLPicture* b = s->KLRenderPic(inst, s->KLParamGetInput(inst, kInputB, 0), inst->Time);
  if (v >= 1.0) return copyOf(inst, b);
  if (!a || !b) return nullptr;
  return MixPictures(a, b, w, inst);
}

KLPicture* MixPictures(const KLPicture* a, const KLPicture* b, float weight, KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  if (!a->Pixels32 || !b->Pixels32) {
    s->KLSetLocalError(inst, "Unsupported pixel depth");
    return nullptr;
  }
  // The output spans the union of both rectangles: A at X 0 and B at X 50, each 100 wide, give 150
  // columns from X 0.
  const int x0 = std::min(a->X, b->X), y0 = std::min(a->Y, b->Y);
  const int x1 = std::max(a->X + a->Width, b->X + b->Width);
  const int y1 = std::max(a->Y + a->Height, b->Y + b->Height);
  KLPicture* out = s->KLPicNew(x1 - x0, y1 - y0);
  if (!out) {
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  out->X = int16_t(x0);
  out->Y = int16_t(y0);
  const int w = out->Width;
  const size_t aRow = size_t(a->Width) * 4;
  // A is laid into the output first, and the blend then works in place. Pixels outside A are read
  // too, so they count as whatever KLPicNew left there.
  for (int r = 0; r < a->Height; ++r)
    std::memcpy(out->Pixels32 + (size_t(r + a->Y - y0) * w + size_t(a->X - x0)) * 4, a->Pixels32 + r * aRow, aRow);

  // The weight is a share; one outside 0..1 (or not a number) is held to it.
  const float scaled = weight * 4096.0f;
  const int m = scaled > 0 ? (scaled < 4096 ? int(scaled) : 4096) : 0;
  // Both shares add up to exactly 4096: weight 0.25 gives 1024 for B and 3072 for A.
  const int keep = 4096 - m;
  // Each row carries what truncation leaves over (and any excess above 255)
  // on to the next pixel, so flat areas keep their exact average.
  for (int r = 0; r < out->Height; ++r) {
    const int y = r + y0;
    const bool rowInB = y >= b->Y && y < b->Y + b->Height;
    const uint8_t* brow = rowInB ? b->Pixels32 + size_t(y - b->Y) * b->Width * 4 : nullptr;
    uint8_t* p = out->Pixels32 + size_t(r) * w * 4;
    // Each channel has its own remainder, cleared per row so that none leaks from one row's end
    // into the next.
    int acc[4] = {0, 0, 0, 0};
    for (int i = 0; i < w; ++i, p += 4) {
      const int x = i + x0;
      const uint8_t* q = rowInB && x >= b->X && x < b->X + b->Width ? brow + size_t(x - b->X) * 4 : nullptr;
      for (int c = 0; c < 4; ++c) {
        // Outside B only A's share counts: 200 at weight 0.25 becomes 150. With A 10, B 11 and
        // weight 0.5 the sum is 43008, giving 10 and carrying 2048; the next pixel then gives 11.
        acc[c] += p[c] * keep + (q ? q[c] * m : 0);
        const int v = std::clamp(acc[c], 0, 1044480) >> 12;
        p[c] = uint8_t(v);
        acc[c] -= v * 4096;
      }
    }
    if (s->KLRenderAborted(inst)) {
      // The caller receives only null, so the unfinished picture has to be freed here.
      s->KLPicFree(out);
      return nullptr;
    }
  }
  return out;
}
