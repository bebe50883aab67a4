// Time Warp: shows its input at another time. A source segment of the
// input's time line is mapped onto the clip through a time curve (optionally
// repeated), a velocity curve integrated from the clip's start, or a relative
// velocity curve spread so that the whole clip covers the whole segment.
#include "effects.h"
#include "klparams.h"

#include <algorithm>
#include <cmath>

namespace {

// Field ids, written by both declarations with the same values.
struct TimeWarpIds {
  // The starting values equal the order in which TimeWarp_Declare adds the fields. Its script also
  // writes the returned ids into these members through their addresses, so the object has to stay
  // in one place and its members have to remain plain ints.
  int input = 0, inputMode = 1, inFrom = 2, inTo = 3, segment = 4, curve = 5, time = 6, velocity = 7,
      velocityNormalized = 8, tileMode = 9, tile = 10, length = 11, offset = 12;
} twIds;

// The pointers are null until TimeWarp_Labels has run. The curve names serve twice, as the items
// of the Curve selector and as the titles of the three curve fields.
struct TimeWarpLabels {
  const char* curves[3];
  const char* noInput;
  const char* description;
} twLabels;

void TimeWarp_Labels()
{
  twLabels = {{"Time", "Velocity", "Relative Velocity"}, "Input is not assigned", "...comments..."};
}

// The fractional position of m within its repeat; m just below a whole
// number counts as that number, so the curve is read just before 0 there.
double repeatPosition(double m) { return m - std::trunc(m + 0.000001); }

// Source time T for the render of inst on the segment [a, b].
double sourceTime(KLInstance* inst, double a, double b)
{
  const KLHostServices* s = inst->Services;
  const TimeWarpIds& id = twIds;
  // t, s0 and e0 are times on the time line, while p is the position within the clip that the
  // parameters are read at.
  const double t = inst->Time, p = inst->ClipTime, s0 = inst->ClipStart, e0 = inst->ClipEnd;
  const double span = e0 - s0;
  const int curve = s->KLParamGetLong(inst, id.curve, 0);
  if (curve == 0) {
    const int tileMode = s->KLParamGetLong(inst, id.tileMode, 0);
    double pos = p;
    // Mode 0 fits n repeats into the clip: 3 repeats at p 0.5 without offset give 1.5, so the
    // curve is read at 0.5. A count of 0 or less holds the curve at its start.
    if (tileMode == 0) {
      const double n = s->KLParamGetFloat(inst, id.tile, 0, p);
      const double o = s->KLParamGetFloat(inst, id.offset, 0, p);
      pos = n > 0 ? repeatPosition(n * p + o) : 0;
    } else if (tileMode == 1) {
      const double l = s->KLParamGetFloat(inst, id.length, 0, p);
      const double o = s->KLParamGetFloat(inst, id.offset, 0, p);
      // Here one repeat lasts l in time units, so the number of repeats follows from the clip's
      // length. A span of 10 with l 4 at p 0.5 gives 1.25, and the curve is read at 0.25.
      pos = l > 0 ? repeatPosition(o + p * span / l) : 0;
    }
    // The curve value is a fraction of the segment, and its bounds of 0 and 1 keep the result
    // between a and b: 0.25 on a segment from 10 to 20 gives 12.5. A segment with b before a runs
    // backwards.
    const double v = klfx::Held(s->KLParamGetFloat(inst, id.time, 0, pos), 0.0, 1.0);
    return a + (b - a) * v;
  }
  // The integrating modes step through the clip; a frame rate that gives no
  // forward step (or a step too small to count) leaves the segment start.
  if (curve == 1) {
    // Adds up velocity times step in half-frame steps from the clip's start to t, so a velocity of
    // 1 plays at normal speed and b plays no part. Nothing is kept between calls, so each render
    // repeats the whole sum and later frames take longer.
    const double h = 1.0 / (2.0 * inst->FrameRate);
    double T = a;
    // If s0 + h equals s0, the step is lost in rounding, tau would not advance and the loop would
    // not end. The span is also the divisor in the loop.
    if (!(h > 0) || !(span > 0) || s0 + h == s0) return T;
    for (double tau = s0; tau < t; tau += h) T += s->KLParamGetFloat(inst, id.velocity, 0, (tau - s0) / span) * h;
    return T;
  }
  if (curve == 2) {
    const double h = 0.25 / inst->FrameRate;
    if (!(h > 0) || !(span > 0) || s0 + h == s0) return a;
    // The whole clip is summed for each render, because the total sets the scale: only the ratio
    // of the weights before t to all of them counts, so the step size cancels out. Weights 1, 1, 2
    // and 4 with t after the second give 2 / 8 of the segment. At the clip's start this is a, and
    // from its end on it is b.
    double all = 0, before = 0;
    for (double tau = s0; tau < e0; tau += h) {
      const double w = s->KLParamGetFloat(inst, id.velocityNormalized, 0, (tau - s0) / span);
      all += w;
      if (tau < t) before += w;
    }
    // A velocity that adds up to 0 has no ratio to give, so the segment's start is shown.
    return all == 0 ? a : a + (b - a) * before / all;
  }
  return a;
}

void showInputMode(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  s->KLControlShow(inst, twIds.segment, 0, s->KLParamGetLong(inst, twIds.inputMode, 0) == 1);
}

void showTileMode(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  // Repeats number and repeat length are alternatives, so exactly one of the two controls is
  // visible. Any mode other than 0 shows the length.
  const bool byNumber = s->KLParamGetLong(inst, twIds.tileMode, 0) == 0;
  s->KLControlShow(inst, twIds.tile, 0, byNumber);
  s->KLControlShow(inst, twIds.length, 0, !byNumber);
}

void showCurve(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const int curve = s->KLParamGetLong(inst, twIds.curve, 0);
  // An unknown curve leaves the three controls as they are instead of hiding them all.
  if (curve < 0 || curve > 2) return;
  s->KLControlShow(inst, twIds.time, 0, curve == 0);
  s->KLControlShow(inst, twIds.velocity, 0, curve == 1);
  s->KLControlShow(inst, twIds.velocityNormalized, 0, curve == 2);
}

} // namespace

int TimeWarp_Declare(KLInstance* inst)
{
  if (!HostIs(inst, "Kelmora")) return 0;
  // Has to come before the script lines, which take the description and the curve names from
  // twLabels.
  TimeWarp_Labels();
  const TimeWarpLabels& l = twLabels;
  TimeWarpIds& id = twIds;
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"TimeWarp KL2 native\";");
  ScriptPrintf(inst, "eff.Name = \"Time/Time Warp\";");
  ScriptPrintf(inst, "eff.Version = 2;");
  ScriptPrintf(inst, "eff.Description = (char *)" KL_PTR ";", KL_ADDR(l.description));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&TimeWarp_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&TimeWarp_RenderVideo));
  ScriptPrintf(inst, "eff.OnDialogOpen = " KL_PTR ";", KL_ADDR(&TimeWarp_DialogOpen));
  ScriptPrintf(inst, "eff.OnDialogItemEdit = " KL_PTR ";", KL_ADDR(&TimeWarp_DialogItemEdit));
  // Item values count from 0 in the order given, and the functions above compare the selectors
  // with these numbers. The field is named by id, so the call has to follow the line that adds the
  // field.
  const auto items = [inst](int field, std::initializer_list<const char*> texts) {
    unsigned v = 0;
    for (const char* text : texts)
      ScriptPrintf(inst, "DataFieldSelItemAddById( &eff.df, %d, \"%s\", 0x%X );", field, text, v++);
  };
  // The script itself stores the new field's id, through the address printed into it. The other
  // fields below are added in the same way.
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Input\", \"Input\" );", KL_ADDR(&id.input));
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Selector\", \"Input mode\" );",
               KL_ADDR(&id.inputMode));
  items(id.inputMode, {"By clip segment", "By input segment"});
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Double\", \"InFrom\", \"From\" );",
               KL_ADDR(&id.inFrom));
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Double\", \"InTo\", \"To\" );",
               KL_ADDR(&id.inTo));
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"HGroup\", \"Input segment\", 0x0 );",
               KL_ADDR(&id.segment));
  ScriptPrintf(inst, "DataFieldGroupItemAdd( &eff.df, \"Input segment\", 0x%X );", unsigned(id.inFrom));
  ScriptPrintf(inst, "DataFieldGroupItemAdd( &eff.df, \"Input segment\", 0x%X );", unsigned(id.inTo));
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Selector\", \"Curve\" );", KL_ADDR(&id.curve));
  items(id.curve, {l.curves[0], l.curves[1], l.curves[2]});
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"FloatA\", \"Time\", \"%s\", 0.0, 1.0, 0x0 );",
               KL_ADDR(&id.time), l.curves[0]);
  ScriptPrintf(inst,
               "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"FloatA\", \"Velocity\", \"%s\", 0.0, 1.0, "
               "KLdfHideCurve );",
               KL_ADDR(&id.velocity), l.curves[1]);
  ScriptPrintf(inst,
               "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"FloatA\", \"VelocityNormalized\", \"%s\", 0.0, 1.0, "
               "KLdfHideCurve );",
               KL_ADDR(&id.velocityNormalized), l.curves[2]);
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Selector\", \"Tile Mode\" );",
               KL_ADDR(&id.tileMode));
  items(id.tileMode, {"Repeats number", "Repeats by length"});
  ScriptPrintf(inst,
               "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Double\", \"Tile\", \"Tile\", 0.0, 7200.0, "
               "KLdfMinLimit );",
               KL_ADDR(&id.tile));
  ScriptPrintf(inst,
               "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Double\", \"Length\", \"Length\", 0.0, 7200.0, "
               "KLdfMinLimit );",
               KL_ADDR(&id.length));
  ScriptPrintf(inst,
               "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"FloatA\", \"Offset\", \"Offset\", 0.0, 1.0, "
               "KLdfHideCurve );",
               KL_ADDR(&id.offset));
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

int TimeWarp_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const TimeWarpIds& id = twIds;
  // From and To only matter in input mode 1; with To at 1 and no other change the segment ends at
  // time 1.
  s->KLParamSetFloat(inst, id.inTo, 0, 0.0, 1.0);
  // Two keys, 0 at the start and 1 at the end, make the curve lead from the segment's start to its
  // end. Each KLParamSetKeyTCB call follows the call that sets the key it shapes.
  s->KLParamSetFloat(inst, id.time, 0, 0.0, 0.0);
  s->KLParamSetKeyTCB(inst, id.time, 0, 0.0, 0.0, -1.0, 0.0);
  s->KLParamSetFloat(inst, id.time, 0, 1.0, 1.0);
  s->KLParamSetKeyTCB(inst, id.time, 0, 1.0, 0.0, -1.0, 0.0);
  s->KLParamSetFloat(inst, id.velocity, 0, 0.5, 1.0);
  s->KLParamSetFloat(inst, id.velocityNormalized, 0, 0.75, 1.0);
  // One repeat is set because a count of 0 would hold the time curve at its start; the same goes
  // for the length below.
  s->KLParamSetFloat(inst, id.tile, 0, 0.0, 1.0);
  s->KLParamSetFloat(inst, id.length, 0, 0.0, 1.0);
  return 1;
}

KLPicture* TimeWarp_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const TimeWarpIds& id = twIds;
  void* input = s->KLParamGetInput(inst, id.input, 0);
  if (!input) {
    s->KLSetLocalError(inst, twLabels.noInput);
    return nullptr;
  }
  const double p = inst->ClipTime;
  // By default the source segment is the clip's own time range, so the time curve picks moments
  // from within the clip.
  double a = inst->ClipStart, b = inst->ClipEnd;
  if (s->KLParamGetLong(inst, id.inputMode, 0) == 1) {
    // Both ends are read at the clip position and may therefore change from frame to frame.
    a = s->KLParamGetFloat(inst, id.inFrom, 0, p);
    b = s->KLParamGetFloat(inst, id.inTo, 0, p);
  }
  KLPicture* pic = s->KLRenderPic(inst, input, sourceTime(inst, a, b));
  if (!pic) return nullptr;
  // The host gets a copy and not the picture that KLRenderPic returned. If the copy fails, the
  // error is set and the null pointer itself is returned.
  KLPicture* copy = s->KLPicCopy(pic);
  if (!copy) s->KLSetLocalError(inst, kTextMemory);
  return copy;
}

int TimeWarp_DialogOpen(KLInstance* inst)
{
  showInputMode(inst);
  showTileMode(inst);
  showCurve(inst);
  return 1;
}

int TimeWarp_DialogItemEdit(KLInstance* inst, int field, int)
{
  // Each selector affects only its own controls, so an edit updates just that group; edits of
  // other fields change nothing in the window.
  if (field == twIds.inputMode) showInputMode(inst);
  else if (field == twIds.curve) showCurve(inst);
  else if (field == twIds.tileMode) showTileMode(inst);
  return 0;
}
