// Chain Mix: a stepped sequence of one input. A frame is sampled at every
// input interval, held for the stop interval and then cross-faded towards
// the next sample over the mix interval; the frames between are dropped.
#include "effects.h"

#include <cmath>

namespace {

// Starting positions of the fields. ChainMix_Declare gives the script the address of each int and
// the script writes the id from KLDataFieldAdd through it, so these must stay plain ints with
// static lifetime.
struct ChainMixIds {
  int input = 0, offsetFrom = 1, offset = 2, inputInterval = 3, stopInterval = 4, mixInterval = 5, nonlinear = 6;
} cmIds;

struct ChainMixLabels {
  const char* description;
  const char* offsetFrom;
  const char* offsetFromItems[2];
  const char* offset;
  const char* inputInterval;
  const char* stopInterval;
  const char* mixInterval;
  const char* nonlinear;
  const char* noInput;
} cmLabels;

void ChainMix_Labels()
{
  cmLabels = {"Mixes frames with further frames from the same input by specified step. Drops frames in between.",
              "Start from",
              {"Absolute time", "Clip beginning"},
              "Start processing from",
              "Input Interval",
              "Output Stop Interval",
              "Output Mix Interval",
              "&Nonlinear mixer",
              "Input is not assigned"};
}

} // namespace

int ChainMix_Declare(KLInstance* inst)
{
  // On another host nothing is declared, the labels stay unset and the 0 reports no effects.
  if (!HostIs(inst, "Kelmora")) return 0;
  ChainMix_Labels();
  const ChainMixLabels& l = cmLabels;
  ChainMixIds& id = cmIds;
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"ChainedMix KL1 native\";");
  ScriptPrintf(inst, "eff.Name = \"Compositing/Chain Mix\";");
  ScriptPrintf(inst, "eff.Version = 1;");
  // The description travels as an address, so its text must stay in memory. The labels below are
  // pasted between quotes into the script, where a quote or backslash in a label would break the
  // statement.
  ScriptPrintf(inst, "eff.Description = (char *)" KL_PTR ";", KL_ADDR(l.description));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&ChainMix_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&ChainMix_RenderVideo));
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Input\", \"Background\" );", KL_ADDR(&id.input));
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Selector\", \"InputStartOffsetFrom\", \"%s\" );",
               KL_ADDR(&id.offsetFrom), l.offsetFrom);
  // The loop index becomes the stored selector value; the renderer tests for 1, "Clip beginning",
  // so the item order matters.
  for (unsigned i = 0; i < 2; ++i)
    ScriptPrintf(inst, "DataFieldSelItemAdd( &eff.df, \"InputStartOffsetFrom\", \"%s\", 0x%X );",
                 l.offsetFromItems[i], i);
  ScriptPrintf(inst,
               "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"time\", \"InputStartOffset\", \"%s\", 0.0, 14400.0 );",
               KL_ADDR(&id.offset), l.offset);
  ScriptPrintf(inst,
               "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"time\", \"InputInterval\", \"%s\", 0.01, 3600.0 );",
               KL_ADDR(&id.inputInterval), l.inputInterval);
  ScriptPrintf(inst,
               "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"time\", \"StopInterval\", \"%s\", 0.0, 3600.0 );",
               KL_ADDR(&id.stopInterval), l.stopInterval);
  ScriptPrintf(inst,
               "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"time\", \"MixInterval\", \"%s\", 0.0, 3600.0 );",
               KL_ADDR(&id.mixInterval), l.mixInterval);
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Bool\", \"Nonlinear\", \"%s\" );",
               KL_ADDR(&id.nonlinear), l.nonlinear);
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

int ChainMix_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const ChainMixIds& id = cmIds;
  s->KLParamSetLong(inst, id.offsetFrom, 0, 1);
  // With these defaults a period lasts 0.5 + 1.5 = 2 seconds, equal to the input interval, so the
  // output keeps pace with the input on average.
  s->KLParamSetFloat(inst, id.inputInterval, 0, 0.0, 2.0);
  s->KLParamSetFloat(inst, id.stopInterval, 0, 0.0, 0.5);
  s->KLParamSetFloat(inst, id.mixInterval, 0, 0.0, 1.5);
  s->KLParamSetInput(inst, id.input, 0, intptr_t(s->KLPreviousTrack()));
  return 1;
}

KLPicture* ChainMix_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const ChainMixIds& id = cmIds;
  void* input = s->KLParamGetInput(inst, id.input, 0);
  if (!input) {
    s->KLSetLocalError(inst, cmLabels.noInput);
    return nullptr;
  }
  const double p = inst->ClipTime, t = inst->Time, start = inst->ClipStart, fps = inst->FrameRate;
  const double I = s->KLParamGetFloat(inst, id.inputInterval, 0, p);
  const double S = s->KLParamGetFloat(inst, id.stopInterval, 0, p);
  const double M = s->KLParamGetFloat(inst, id.mixInterval, 0, p);
  double O = s->KLParamGetFloat(inst, id.offset, 0, p);
  if (s->KLParamGetLong(inst, id.offsetFrom, 0) == 1) O += start;

  // A period of 0 has no second sample: the first one stays.
  const double P = M + S;
  // The small addend lifts a quotient such as 2.9999999, a rounding error below a period border,
  // to 3. With the defaults, 5 seconds into the clip gives n = 2, samples at 4 and 6 seconds plus
  // the offset, and a phase of 1.
  const double n = P > 0 ? std::trunc((t - start) / P + 0.000001) : 0;
  double tA = n * I + O;
  // Snaps the sample time down to half frames: at 25 fps, 4.013 becomes 200 / 50 = 4.0.
  if (fps > 0) tA = std::trunc(tA * 2 * fps + 0.000001) / (2 * fps);
  KLPicture* a = s->KLRenderPic(inst, input, tA);
  const double phase = (t - start) - n * P;
  // If S and M are both 0, the phase is the whole elapsed time and fails the first test; M <= 0 is
  // then what holds the first sample.
  if (phase < S || M <= 0) {
    if (!a) return nullptr;
    KLPicture* copy = s->KLPicCopy(a);
    if (!copy) s->KLSetLocalError(inst, kTextMemory);
    return copy;
  }
  // The second sample is rendered only while mixing, so a held frame costs one render of the
  // input. It is also the first sample of the next period, which lets the sequence continue across
  // the border.
  KLPicture* b = s->KLRenderPic(inst, input, (n + 1) * I + O);
  if (!a || !b) return nullptr;
  // For S = 0.5 and M = 1.5 the weight starts at 0.5 / 2 = 0.25 and reaches 1 at the end of the
  // period.
  double w = (phase - S + 0.5) / (M + 0.5);
  // An S-curve that leaves 0, 0.5 and 1 in place and flattens both ends: 0.25 becomes about 0.156.
  if (s->KLParamGetLong(inst, id.nonlinear, 0)) w = w * w * (3 - 2 * w);
  return MixPictures(a, b, float(w), inst);
}
