// Blur and Copy: the module's single-input filters. Blur runs the tent blur
// with a radius that follows the frame width; Copy hands its input on
// unchanged, so a picture from a track above reaches a lower track across
// tracks that are not empty.
#include "effects.h"

namespace {

#include "icons/blur.xpm"
#include "icons/copy.xpm"

enum { kInput, kBlurriness };

struct BlurLabels {
  const char* description;
  const char* blurriness;
} blurLabels;

void Blur_Labels()
{
  blurLabels = {"This effect blurs given image with specified blurriness degree. <br><br>Required inputs: "
                "Input image.",
                "Blurriness"};
}

struct CopyLabels {
  const char* description;
} copyLabels;

void Copy_Labels()
{
  copyLabels = {"This effect simply copies input image to the output. 'Copy' effect is usefull when you need to "
                "deliver an image from upper track to the lower one over the non-empty tracks. <br><br>Required "
                "inputs: Input image."};
}

// The rendered picture of the Input field, or null: with no input assigned
// the call's error says so; a render that fails leaves the host's text.
KLPicture* renderInput(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  void* input = s->KLParamGetInput(inst, kInput, 0);
  if (!input) {
    s->KLSetLocalError(inst, "Input not assigned");
    return nullptr;
  }
  return s->KLRenderPic(inst, input, inst->Time);
}

// New clips work on the track below.
int initInput(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  s->KLParamSetInput(inst, kInput, 0, intptr_t(s->KLPreviousTrack()));
  return 1;
}

} // namespace

// ---------------------------------------------------------------------------
// Copy

int Copy_Declare(KLInstance* inst)
{
  if (!HostIs(inst, "Kelmora")) return 0;
  Copy_Labels();
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"Copy (KL2)\";");
  ScriptPrintf(inst, "eff.Name = \"Filters/Copy\";");
  ScriptPrintf(inst, "eff.Version = 10;");
  ScriptPrintf(inst, "eff.Description = (char *)" KL_PTR ";", KL_ADDR(copyLabels.description));
  ScriptPrintf(inst, "eff.Icon = KLPicFromXPM( " KL_PTR " );", KL_ADDR(copy_xpm));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&Copy_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&Copy_RenderVideo));
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Input\", \"Input\" );");
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

int Copy_Init(KLInstance* inst) { return initInput(inst); }

KLPicture* Copy_RenderVideo(KLInstance* inst)
{
  KLPicture* pic = renderInput(inst);
  if (!pic) return nullptr;
  KLPicture* copy = inst->Services->KLPicCopy(pic);
  if (!copy) inst->Services->KLSetLocalError(inst, kTextMemory);
  return copy;
}

// ---------------------------------------------------------------------------
// Blur

int Blur_Declare(KLInstance* inst)
{
  Blur_Labels();
  const auto tr = [inst](const char* text) { return KL_ADDR(inst->Services->KLTranslate(inst, "Blur", text)); };
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"Blur 1.0 (KL2)\";");
  if (HostIs(inst, "Tavrin")) ScriptPrintf(inst, "eff.Name = \"Filters/Standard/Blur\";");
  else ScriptPrintf(inst, "eff.Name = \"Filters/Blur\";");
  ScriptPrintf(inst, "eff.Version = 10;");
  ScriptPrintf(inst, "eff.DescriptionW = (word *)" KL_PTR ";", tr(blurLabels.description));
  ScriptPrintf(inst, "eff.Icon = KLPicFromXPM( " KL_PTR " );", KL_ADDR(blur_xpm));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&Blur_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&Blur_RenderVideo));
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Input\", \"Input\" );");
  ScriptPrintf(inst,
               "KLDataFieldAdd( &eff.df, \"FloatA\", \"Blurriness\", (word *)" KL_PTR ", 0.0, 1.0, KLdfMinLimit );",
               tr(blurLabels.blurriness));
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

int Blur_Init(KLInstance* inst)
{
  inst->Services->KLParamSetFloat(inst, kBlurriness, 0, 0.5, 0.1);
  return initInput(inst);
}

KLPicture* Blur_RenderVideo(KLInstance* inst)
{
  KLPicture* pic = renderInput(inst);
  if (!pic) return nullptr;
  // 5/36 of the frame width at full blurriness.
  const double radius =
    inst->Width * inst->Services->KLParamGetFloat(inst, kBlurriness, 0, inst->ClipTime) * 0.1388888888888889;
  return BlurFiller(inst, pic, radius);
}
