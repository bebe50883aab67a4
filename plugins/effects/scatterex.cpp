// ScatterEx: the module's particle system. This file holds its declaration,
// the defaults of a new clip and the sprite drawers, which are plain raster
// routines that blend one particle into a 32-bit picture with 12-bit weights.
#include "effects.h"
#include "klparams.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "icons/scatterex.xpm"

namespace {

// Field indices, kept as the script hands them back (named like the fields).
struct ScatterExIds {
  // ScatterEx_Declare passes the address of each member into the script, which writes the index of
  // the new field there. The indices must be in place before ScatterEx_Init or
  // ScatterEx_RenderVideo uses them, and the struct has to outlive the script call, hence its file
  // scope.
  int Background, ParticleInput, Mask, FirstRandom, SizeRanges, SizeProgressArg, SizeMultiplierArg, SizeProgress,
    SizeMultiplier, AngleProgress, AngleDeviation, AngleProgressArg, AngleDeviationRule, OpacityProgress,
    OpacityMultiplier, OpacityProgressArg, OpacityMultiplierArg, RGBcolor, HLScolor, ColorMode, ColorArg,
    EmitterRate, Emitter, Lifetime, LifetimeCurve1, LifetimeCurve2, InsegFrom, InsegTo, IntimeMode, IntimeLimit,
    PNumberLimit, ParticlesMax, ParticleType, DistributionRule, StartVelocityRule, StartVelocityMin,
    StartVelocityMax, StartAngleRule, StartAngle1, StartAngle2, Acc1Mode, Acc1AngleArg, Acc1ValueArg, Acc1Angle,
    Acc1Value, Acc1Point, Acc2Mode, Acc2AngleArg, Acc2ValueArg, Acc2Angle, Acc2Value, Acc2Point, BeforehandStart;
} scatterIds;

// Filled by position in ScatterEx_Labels, so the members and that list must keep the same order.
// The script receives addresses of these texts, so they have to be text that stays in place, as
// string literals do.
struct ScatterExLabels {
  const char* description;
  const char* firstRandom;
  const char* sizeProgress;
  const char* sizeMultiplier;
  const char* angleProgress;
  const char* angleDeviation;
  const char* opacityProgress;
  const char* opacityMultiplier;
  const char* colorMode;
  const char* emitterRate;
  const char* emitter;
  const char* insegFrom;
  const char* acc1Angle;
  const char* acc1Value;
  const char* acc2Angle;
  const char* acc2Value;
  const char* beforehand;
  const char* groups[6];
  const char* sizeRanges[2];
  const char* args[4];
  const char* random;
  const char* velocityAngle;
  const char* colorModes[4];
  const char* colorArgs[3];
  const char* lifetimes[4];
  const char* types[11];
  const char* rules[5];
  const char* velocityRules[4];
  const char* angleRules[6];
  const char* accModes[3];
  const char* accArgs[2];
} scatterLabels;

void ScatterEx_Labels()
{
  scatterLabels = {
    "Scatters particles in area defined by geometry.",
    "First Random",
    "Size progress",
    "Size multiplier",
    "Angle progress",
    "Angle deviation",
    "Opacity progress",
    "Opacity multiplier",
    "Color mode",
    "Emitter rate",
    "Emitter",
    "Time segment from",
    "Acceleration angle",
    "Acceleration value",
    "Acceleration2 angle",
    "Acceleration2 value",
    "Beforehand start",
    {"Particle basic settings", "Lifetime", "Emitter settings", "Particle appearance", "Color controls",
     "Motion controls"},
    {"[0..project resolution]", "[0..original particle size]"},
    {"Clip time", "Particle time", "Mask alpha", "Mask lightness"},
    "Random",
    "Velocity angle",
    {"RGB curves", "HLS curves", "Birthtime Mask color", "Current Mask color"},
    {"Clip time", "Lifetime", "Random"},
    {"By input segment", "By clip segment", "Random", "Random Gaussian"},
    {"Spot", "Input", "Simple 4-rays star", "Animated 32-rays star", "Animated 12-rays star", "4-ray star with halo",
     "Sphere matt", "Sphere plastic", "Sphere bubble", "Stroke", "Sphere reflecting"},
    {"Uniform", "By Mask Alpha (gaussian)", "By Mask Alpha (uniform)", "Bottom of the hull", "Center of the hull"},
    {"Random", "By Mask alpha", "By Mask lightness", "Random Gaussian"},
    {"Random", "By Mask alpha", "By Mask lightness", "Random by Mask alpha", "By particle angle", "Random Gaussian"},
    {"Braking", "Absolute angle", "Centrifugal"},
    {"Particle time", "Clip time"},
  };
}

struct Item {
  const char* text;
  unsigned id;
};

// Adds one choice per item to a selector that is already declared. The id, not the place in the
// list, is what the render code compares against.
void addItems(KLInstance* inst, const char* field, std::initializer_list<Item> items)
{
  for (const Item& it : items)
    ScriptPrintf(inst, "DataFieldSelItemAdd( &eff.df, \"%s\", \"%s\", 0x%X );", field, it.text, it.id);
}

void addArgItems(KLInstance* inst, const char* field)
{
  const ScatterExLabels& l = scatterLabels;
  // These four ids are the cases 0 to 3 of the arg lambda in Render::draw; changing one here means
  // changing it there.
  addItems(inst, field, {{l.args[0], 0}, {l.args[1], 1}, {l.args[2], 2}, {l.args[3], 3}});
}

} // namespace

int ScatterEx_Declare(KLInstance* inst)
{
  // Returns 0 before anything is declared, so other hosts get no trace of the effect.
  if (!HostIs(inst, "Kelmora")) return 0;
  ScatterEx_Labels();
  const ScatterExLabels& l = scatterLabels;
  ScatterExIds& id = scatterIds;
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"ScatterEx KL2 native\";");
  ScriptPrintf(inst, "eff.Name = \"Particle System/ScatterEx\";");
  ScriptPrintf(inst, "eff.Version = 2;");
  ScriptPrintf(inst, "eff.Description = (char *)" KL_PTR ";", KL_ADDR(l.description));
  ScriptPrintf(inst, "eff.Icon = KLPicFromXPM( " KL_PTR " );", KL_ADDR(scatterex_xpm));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&ScatterEx_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&ScatterEx_RenderVideo));

  // Both patterns assign the result of KLDataFieldAdd through a pointer printed into the script.
  // The first argument is therefore the address of the int to fill, and the rest follow in the
  // order type, name and, in the second pattern, label.
  const char* const plain = "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"%s\", \"%s\"%s );";
  const char* const labelled = "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"%s\", \"%s\", \"%s\"%s );";
  auto field = [&](int* to, const char* type, const char* name, const char* tail = "") {
    ScriptPrintf(inst, plain, KL_ADDR(to), type, name, tail);
  };
  auto named = [&](int* to, const char* type, const char* name, const char* label, const char* tail = "") {
    ScriptPrintf(inst, labelled, KL_ADDR(to), type, name, label, tail);
  };
  const char* const hideMin = ", KLdfHideCurve|KLdfMinLimit";
  const char* const minHide = ", KLdfMinLimit|KLdfHideCurve";
  const char* const hideMinMax = ", KLdfHideCurve|KLdfMinLimit|KLdfMaxLimit";
  const char* const hide = ", KLdfHideCurve";

  field(&id.Background, "Input", "Background");
  field(&id.ParticleInput, "Input", "Particle Input");
  field(&id.Mask, "Input", "Mask");
  named(&id.FirstRandom, "Long", "FirstRandom", l.firstRandom, ", 0.0, 32767.0");
  field(&id.SizeRanges, "Selector", "SizeRanges");
  addItems(inst, "SizeRanges", {{l.sizeRanges[0], 0}, {l.sizeRanges[1], 1}});
  field(&id.SizeProgressArg, "Selector", "SizeProgressArg");
  addArgItems(inst, "SizeProgressArg");
  field(&id.SizeMultiplierArg, "Selector", "SizeMultiplierArg");
  addArgItems(inst, "SizeMultiplierArg");
  // Id 8 makes Render::draw use the particle's own random value, rndSize. It is added to this
  // selector alone, and ScatterEx_RenderVideo takes that draw just when 8 is chosen.
  addItems(inst, "SizeMultiplierArg", {{l.random, 8}});
  named(&id.SizeProgress, "FloatA", "SizeProgress", l.sizeProgress, hideMin);
  named(&id.SizeMultiplier, "FloatA", "SizeMultiplier", l.sizeMultiplier, hideMin);
  named(&id.AngleProgress, "Angle", "AngleProgress", l.angleProgress, hide);
  named(&id.AngleDeviation, "Angle", "AngleDeviation", l.angleDeviation, hide);
  field(&id.AngleProgressArg, "Selector", "AngleProgressArg");
  addArgItems(inst, "AngleProgressArg");
  // Id 7 stands for the direction of flight, which the motion loop keeps in st->va as a fraction
  // of a turn.
  addItems(inst, "AngleProgressArg", {{l.velocityAngle, 7}});
  field(&id.AngleDeviationRule, "Selector", "AngleDeviationRule");
  addArgItems(inst, "AngleDeviationRule");
  named(&id.OpacityProgress, "FloatA", "OpacityProgress", l.opacityProgress, hideMinMax);
  named(&id.OpacityMultiplier, "FloatA", "OpacityMultiplier", l.opacityMultiplier, hideMinMax);
  field(&id.OpacityProgressArg, "Selector", "OpacityProgressArg");
  addArgItems(inst, "OpacityProgressArg");
  field(&id.OpacityMultiplierArg, "Selector", "OpacityMultiplierArg");
  addArgItems(inst, "OpacityMultiplierArg");
  field(&id.RGBcolor, "RGBcolor", "RGBcolor", hide);
  field(&id.HLScolor, "HLScolor", "HLScolor");
  named(&id.ColorMode, "Selector", "ColorMode", l.colorMode);
  addItems(inst, "ColorMode", {{l.colorModes[0], 0}, {l.colorModes[1], 1}, {l.colorModes[2], 2}, {l.colorModes[3], 3}});
  field(&id.ColorArg, "Selector", "ColorArg");
  addItems(inst, "ColorArg", {{l.colorArgs[0], 0}, {l.colorArgs[1], 1}, {l.colorArgs[2], 2}});
  named(&id.EmitterRate, "FloatA", "EmitterRate", l.emitterRate, ", 0.0, 100.0, KLdfMinLimit");
  named(&id.Emitter, "Geometry", "Emitter", l.emitter);
  field(&id.Lifetime, "Selector", "Lifetime");
  // The ids do not follow the order shown: 1 takes the life from the input segment, 2 draws it
  // evenly between the two lifetime curves and 4 draws it through gaussian().
  addItems(inst, "Lifetime", {{l.lifetimes[0], 1}, {l.lifetimes[1], 3}, {l.lifetimes[2], 2}, {l.lifetimes[3], 4}});
  field(&id.LifetimeCurve1, "FloatA", "LifetimeCurve1", minHide);
  field(&id.LifetimeCurve2, "FloatA", "LifetimeCurve2", minHide);
  named(&id.InsegFrom, "Time", "InsegFrom", l.insegFrom, ", 0.0, 3600.0, 0x0, 0x0");
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Time\", \"InsegTo\", \"To\", 0.0, 3600.0, "
                     "KLdfHideName, 0x0 );",
               KL_ADDR(&id.InsegTo));
  field(&id.IntimeMode, "Selector", "IntimeMode");
  ScriptPrintf(inst, "DataFieldSelItemAdd( &eff.df, \"IntimeMode\", \"By input segment\", 0x%X );", 0u);
  ScriptPrintf(inst, "DataFieldSelItemAdd( &eff.df, \"IntimeMode\", \"Offset from current time\", 0x%X );", 1u);
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Bool\", \"IntimeLimit\", "
                     "\"Limit particle input by clip segment\" );",
               KL_ADDR(&id.IntimeLimit));
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Bool\", \"PNumberLimit\", "
                     "\"Limit particles number\" );",
               KL_ADDR(&id.PNumberLimit));
  field(&id.ParticlesMax, "FloatA", "ParticlesMax", minHide);
  field(&id.ParticleType, "Selector", "ParticleType");
  for (unsigned i = 0; i < 11; ++i) addItems(inst, "ParticleType", {{l.types[i], i}});
  field(&id.DistributionRule, "Selector", "DistributionRule");
  for (unsigned i = 0; i < 5; ++i) addItems(inst, "DistributionRule", {{l.rules[i], i}});
  field(&id.StartVelocityRule, "Selector", "StartVelocityRule");
  for (unsigned i = 0; i < 4; ++i) addItems(inst, "StartVelocityRule", {{l.velocityRules[i], i}});
  field(&id.StartVelocityMin, "FloatA", "StartVelocityMin", hide);
  field(&id.StartVelocityMax, "FloatA", "StartVelocityMax", hide);
  field(&id.StartAngleRule, "Selector", "StartAngleRule");
  // Id 1 is left out, so the ids run 0, 2, 3 and on; the switch on startAngleRule uses these
  // values, not the list positions.
  addItems(inst, "StartAngleRule",
           {{l.angleRules[0], 0}, {l.angleRules[1], 2}, {l.angleRules[2], 3}, {l.angleRules[3], 4},
            {l.angleRules[4], 5}, {l.angleRules[5], 6}});
  field(&id.StartAngle1, "Angle", "StartAngle1", hide);
  field(&id.StartAngle2, "Angle", "StartAngle2", hide);
  struct Acc {
    int *mode, *angleArg, *valueArg, *angle, *value, *point;
    const char *modeName, *angleArgName, *valueArgName, *angleName, *valueName, *pointName;
    const char *angleLabel, *valueLabel;
  } const accs[] = {
    {&id.Acc1Mode, &id.Acc1AngleArg, &id.Acc1ValueArg, &id.Acc1Angle, &id.Acc1Value, &id.Acc1Point, "Acc1Mode",
     "Acc1AngleArg", "Acc1ValueArg", "Acc1Angle", "Acc1Value", "Acc1Point", l.acc1Angle, l.acc1Value},
    {&id.Acc2Mode, &id.Acc2AngleArg, &id.Acc2ValueArg, &id.Acc2Angle, &id.Acc2Value, &id.Acc2Point, "Acc2Mode",
     "Acc2AngleArg", "Acc2ValueArg", "Acc2Angle", "Acc2Value", "Acc2Point", l.acc2Angle, l.acc2Value},
  };
  for (const Acc& a : accs) {
    field(a.mode, "Selector", a.modeName);
    addItems(inst, a.modeName, {{l.accModes[0], 0}, {l.accModes[1], 1}, {l.accModes[2], 2}});
    field(a.angleArg, "Selector", a.angleArgName);
    // Here particle time is 1 and clip time is 0, matching the arg lambda in Render::accelerate,
    // although the list shows particle time first.
    addItems(inst, a.angleArgName, {{l.accArgs[0], 1}, {l.accArgs[1], 0}});
    field(a.valueArg, "Selector", a.valueArgName);
    addItems(inst, a.valueArgName, {{l.accArgs[0], 1}, {l.accArgs[1], 0}});
    named(a.angle, "Angle", a.angleName, a.angleLabel, hide);
    named(a.value, "FloatA", a.valueName, a.valueLabel, hideMin);
    field(a.point, "Geometry", a.pointName);
  }
  named(&id.BeforehandStart, "Bool", "BeforehandStart", l.beforehand);

  // The members are pointers because the indices are filled in by the script lines above. They are
  // read at the moment each group line is printed, so the groups have to come after all the fields
  // they name.
  const struct {
    const char* name;
    bool hidden;
    std::initializer_list<const int*> members;
  } groups[] = {
    {"PBS", false, {&id.ParticleType, &id.ParticleInput, &id.InsegFrom, &id.InsegTo, &id.IntimeMode, &id.IntimeLimit}},
    {"LT", true, {&id.Lifetime, &id.LifetimeCurve1, &id.LifetimeCurve2}},
    {"ES", true,
     {&id.DistributionRule, &id.Emitter, &id.EmitterRate, &id.PNumberLimit, &id.ParticlesMax, &id.BeforehandStart}},
    {"PA", true,
     {&id.SizeRanges, &id.SizeProgressArg, &id.SizeProgress, &id.SizeMultiplierArg, &id.SizeMultiplier,
      &id.OpacityProgressArg, &id.OpacityProgress, &id.OpacityMultiplierArg, &id.OpacityMultiplier,
      &id.AngleProgressArg, &id.AngleProgress, &id.AngleDeviationRule, &id.AngleDeviation}},
    {"CC", true, {&id.ColorMode, &id.ColorArg, &id.RGBcolor}},
    {"MC", true,
     {&id.StartAngleRule, &id.StartAngle1, &id.StartAngle2, &id.StartVelocityRule, &id.StartVelocityMin,
      &id.StartVelocityMax, &id.Acc1Mode, &id.Acc1AngleArg, &id.Acc1Angle, &id.Acc1ValueArg, &id.Acc1Value,
      &id.Acc1Point, &id.Acc2Mode, &id.Acc2AngleArg, &id.Acc2Angle, &id.Acc2ValueArg, &id.Acc2Value,
      &id.Acc2Point}},
  };
  // g walks l.groups in step with the table above, so both need the same order and the same six
  // entries.
  int g = 0;
  for (const auto& grp : groups) {
    ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"VGroup\", \"%s\", \"%s\"%s );", grp.name, l.groups[g++],
                 grp.hidden ? ", KLdfHideContent" : "");
    for (const int* m : grp.members)
      ScriptPrintf(inst, "DataFieldGroupItemAdd( &eff.df, \"%s\", 0x%X );", grp.name, unsigned(*m));
  }
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

int ScatterEx_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const ScatterExIds& id = scatterIds;
  // Writes one key: t is the place on the curve and v the value there. For the curves read by age
  // or clip position, t runs 0 .. 1 instead of counting seconds.
  auto key = [&](int field, double t, double v) { s->KLParamSetFloat(inst, field, 0, t, v); };
  auto set = [&](int field, int32_t v) { s->KLParamSetLong(inst, field, 0, v); };
  set(id.AngleProgressArg, 1);
  const uint8_t yellow[4] = {191, 242, 255, 255}; // blue, green, red
  s->KLParamSetColor(inst, id.RGBcolor, 0, yellow, 0.0);
  s->KLParamSetColor(inst, id.HLScolor, 0, yellow, 0.0);
  set(id.ColorMode, 0);
  key(id.EmitterRate, 0.2, 1.0);
  // With lifetime rule 1 the life is InsegTo minus InsegFrom, so this key sets the end of the
  // segment that gives new particles their life.
  key(id.InsegTo, 0.0, 1.0);
  key(id.LifetimeCurve1, 0.3, 1.0);
  key(id.LifetimeCurve2, 0.35, 2.0);
  set(id.Lifetime, 1);
  key(id.OpacityProgress, 0.4, 1.0);
  set(id.OpacityProgressArg, 1);
  key(id.OpacityMultiplier, 0.4, 1.0);
  set(id.ParticleType, 0);
  key(id.ParticlesMax, 0.5, 1.0);
  set(id.SizeRanges, 1);
  // A particle grows from nothing to its peak at half its life and shrinks back, since
  // SizeProgressArg 1 reads this curve by age. The peak is a tenth of the picture width for the
  // default spot: 192 pixels of radius in a picture 1920 wide.
  key(id.SizeProgress, 0.0, 0.0);
  key(id.SizeProgress, 0.5, 0.1);
  key(id.SizeProgress, 1.0, 0.0);
  key(id.SizeMultiplier, 0.6, 1.0);
  set(id.SizeProgressArg, 1);
  set(id.FirstRandom, 1);
  set(id.StartVelocityRule, 0);
  // Both speeds are 0, so new particles stay where they are born until a speed or an acceleration
  // is set. The start angles already span a full turn.
  key(id.StartVelocityMin, 0.7, 0.0);
  key(id.StartVelocityMax, 0.75, 0.0);
  set(id.StartAngleRule, 0);
  key(id.StartAngle1, 0.8, 0.0);
  key(id.StartAngle2, 0.85, 1.0);
  set(id.Acc1Mode, 0);
  set(id.Acc1AngleArg, 0);
  key(id.Acc1Angle, 0.9, 0.5);
  set(id.Acc1ValueArg, 0);
  key(id.Acc1Value, 0.95, 0.0);
  set(id.Acc2Mode, 1);
  set(id.Acc2AngleArg, 0);
  key(id.Acc2Angle, 0.9, 0.75);
  set(id.Acc2ValueArg, 0);
  key(id.Acc2Value, 0.95, 0.0);
  return 1;
}

// ---------------------------------------------------------------------------
// Sprite drawers

namespace {

constexpr double kPi = 3.14159265358979323846;

// Takes picture coordinates, which start at pic->X and pic->Y, and does no bounds check: x and y
// must already be clipped, as RoundBox does.
inline uint8_t* pixel(KLPicture* pic, int x, int y)
{
  return pic->Pixels32 + (size_t(y - pic->Y) * size_t(pic->Width) + size_t(x - pic->X)) * 4;
}

// Mixes colour over the pixel with weight k out of 4096 and moves the alpha toward 255 by the same
// weight. At k = 2048 a channel goes from 0 to 127 for a colour of 255. Holding k at 4096 keeps
// the other weight from turning negative.
inline void blend(uint8_t* p, int k, const uint8_t* colour)
{
  if (k <= 0) return;
  k = std::min(k, 4096);
  for (int c = 0; c < 3; ++c) p[c] = uint8_t((colour[c] * k + p[c] * (4096 - k)) >> 12);
  p[3] = uint8_t((255 * k + p[3] * (4096 - k)) >> 12);
}

// The box of a round sprite: columns [x0, x1), rows [y0, y1), clipped.
struct RoundBox {
  int x0, x1, y0, y1;
  RoundBox(const KLPicture* pic, float x, float y, float r, float a)
  {
    // Clipped before the conversion: a size a project stored may reach
    // past any integer.
    const int left = pic->X, right = pic->X + pic->Width, bottom = pic->Y, top = pic->Y + pic->Height;
    // The upper ends get 0.999 before truncation, so a partly covered last column is included.
    // With x = 10 and r = 3.5 the box is columns 6 to 13. A sprite wholly beside the picture has
    // both ends clamped to one border, which leaves an empty box and loops that do nothing.
    x0 = klfx::TruncClamp(x - r, left, right);
    x1 = klfx::TruncClamp(x + r + 0.999f, left, right);
    y0 = klfx::TruncClamp(y - r * a, bottom, top);
    y1 = klfx::TruncClamp(y + r * a + 0.999f, bottom, top);
  }
};

// Tells whether there is anything to draw. A NaN radius fails r > 0, and an infinite one is turned
// away by isfinite. The drawers answer 1 when this is false, as an empty sprite is no failure.
bool drawable(const KLPicture* pic, float r, float a)
{
  return pic && pic->Pixels32 && pic->Width > 0 && pic->Height > 0 && r > 0 && a > 0 && std::isfinite(r);
}

// Spokes around the centre, tips at even indices and valleys at odd ones. Entries 0 to m are used,
// where entry m closes the circle one full turn after entry 0, so 128 spokes need 129 places.
struct Star {
  int m;
  double angle[129];
  double length[129];
};

void buildStar(Star& st, float angle, int rays, float phase)
{
  st.m = std::clamp(2 * rays, 2, 128);
  const int m = st.m;
  const double P = 4 * kPi / m;
  // A star looks the same after a turn of one ray spacing P, so whole multiples are removed: with
  // 4 rays P is 90 degrees and an angle of 100 becomes 10. The small addend stops an angle a
  // rounding error short of a multiple from keeping nearly a full P.
  const double a0 = angle - P * std::trunc(angle / P + 0.000001);
  for (int i = 0; i <= m; ++i) {
    st.angle[i] = a0 + i * 2 * kPi / m;
    // A negative phase asks for a fixed star and draws no random numbers. Otherwise each spoke
    // takes one number, in index order, so a caller that seeds the generator the same way gets the
    // same spokes and just the phase moves them.
    if (phase < 0) {
      st.length[i] = i % 2 ? 0.1 : 1.0;
    } else if (i % 2) {
      st.length[i] = KLRand() * 0.45 / 32767;
    } else {
      // The sum runs from 0.5 to 2 and is folded twice into 0.5 .. 1, so a tip swings back instead
      // of jumping. A raw 1.8 first becomes 0.2 and then 0.8.
      double v = 1 - KLRand() * 0.5 / 32767 + 0.5 * (std::sin(phase * 2 * kPi + i * 2 * kPi / m) + 1);
      if (v > 1) v = 2 - v;
      if (v < 0.5) v = 1 - v;
      st.length[i] = v;
    }
  }
}

// The value of a star pixel; halo selects the tapering rays with the ring.
double starValue(const Star& st, double dx, double S, double r, bool halo)
{
  // The distance from the centre as a fraction of the radius; the corners of the box lie beyond 1
  // and stay empty.
  const double rho = std::sqrt(dx * dx + S * S) / r;
  if (rho > 1) return 0;
  double beta;
  // Finds the pixel's direction in 0 .. 2 pi. A dx of 0 is handled apart, because S / dx has no
  // value there.
  if (dx == 0) {
    beta = S < 0 ? 1.5 * kPi : kPi / 2;
  } else {
    const double t = std::atan(std::fabs(S / dx));
    beta = dx > 0 ? (S >= 0 ? t : 2 * kPi - t) : (S >= 0 ? kPi - t : kPi + t);
  }
  const int m = st.m;
  double L1, phi1, L2, phi2;
  // The spokes start at angle[0], not at 0, so a direction can fall before the first or past the
  // last. It is then compared with the spokes of the neighbouring turn, their angles moved by 2
  // pi, which keeps the distances below right across the seam.
  if (beta < st.angle[0]) {
    L1 = st.length[m - 1], phi1 = st.angle[m - 1] - 2 * kPi;
    L2 = st.length[m], phi2 = st.angle[m] - 2 * kPi;
  } else if (beta > st.angle[m]) {
    L1 = st.length[m], phi1 = st.angle[m];
    L2 = st.length[1], phi2 = st.angle[1] + 2 * kPi;
  } else {
    int i = 0;
    while (i < m - 1 && st.angle[i + 1] < beta) ++i;
    L1 = st.length[i], phi1 = st.angle[i];
    L2 = st.length[i + 1], phi2 = st.angle[i + 1];
  }
  double value = 0;
  for (const auto& [L, phi] : {std::pair{L1, phi1}, std::pair{L2, phi2}}) {
    // The distance in pixels from the pixel to the line of the spoke. The larger of the two
    // neighbours' values wins, so rays do not add up near the centre.
    const double p = rho * r * std::sin(std::fabs(beta - phi));
    double v = 0;
    if (!halo) {
      // A plain ray fades with the distance from the centre and reaches 2 pixels to each side.
      // Halfway along a ray of length 1 and 1 pixel off its line, the value is 0.5 * 0.5 = 0.25.
      if (p < 2) v = (rho > L ? 0 : 1 - rho / L) * (1 - p * 0.5);
    } else {
      // Halo rays fall off with the square and narrow from 4 pixels to each side at the centre to
      // 2 at the tip.
      const double pv = rho > L ? 0 : (1 - rho / L) * (1 - rho / L);
      const double lim = 2 * (1 + pv);
      if (p < lim) v = pv * (1 - p / lim);
    }
    value = std::max(value, v);
  }
  // The ring rises from 0 at the centre to 0.25 at a quarter of the radius and is gone at half of
  // it. The fourth power keeps it thin.
  if (halo && rho < 0.5) {
    const double g = rho < 0.25 ? 4 * rho : 1 - 4 * (rho - 0.25);
    value = std::max(value, 0.25 * g * g * g * g);
  }
  return value;
}

int drawStar(KLPicture* pic, float x, float y, float r, float opacity, float angle, float a, int rays,
             const uint8_t* colour, float phase, bool halo)
{
  if (!drawable(pic, r, a)) return 1;
  Star st;
  buildStar(st, angle, rays, phase);
  const RoundBox b(pic, x, y, r, a);
  for (int Y = b.y0; Y < b.y1; ++Y)
    for (int X = b.x0; X < b.x1; ++X) {
      // Dividing the row offset by a undoes the pixel aspect, so starValue works on a round shape
      // while RoundBox has stretched the rows.
      const double v = starValue(st, X - x, (Y - y) / a, r, halo);
      blend(pixel(pic, X, Y), int(v * opacity * 4096), colour);
    }
  return 1;
}

// Front-point shading shared by the spheres.
struct Shade {
  // cov is the coverage at the rim, D the cosine between surface normal and light, Rz the part of
  // the mirrored light that points at the viewer, and Nz the normal's depth. Outside the sphere
  // inside is false and the others stay 0.
  double cov, D, Rz, Nz;
  bool inside;
};

Shade shade(double dx, double S, double r, const double* L)
{
  Shade sh{};
  const double d2 = dx * dx + S * S;
  const double edge = r - std::sqrt(d2);
  if (edge <= 0) return sh;
  sh.inside = true;
  // Softens the last 1.5 pixels of the rim: 0.75 pixels inside the edge the coverage is a half.
  sh.cov = edge < 1.5 ? edge * 2 / 3 : 1;
  // The viewer is on the negative z side, so the front of the sphere has a negative z, as does a
  // light from the front. With elevation 0 the light is (0, 0, -1), and at the centre D = 1 and Rz
  // = -1 + 2 = 1, the full highlight.
  const double z = -std::sqrt(std::max(r * r - d2, 0.0));
  const double n = std::sqrt(d2 + z * z);
  const double N[3] = {dx / n, S / n, z / n};
  sh.D = N[0] * L[0] + N[1] * L[1] + N[2] * L[2];
  sh.Nz = N[2];
  sh.Rz = L[2] - 2 * sh.D * N[2];
  return sh;
}

void light(double* L, float angle, float elevation)
{
  L[0] = std::cos(angle) * std::sin(elevation);
  L[1] = std::sin(angle) * std::sin(elevation);
  L[2] = -std::cos(elevation);
}

} // namespace

int ScatterEx_DrawSpot(KLPicture* pic, float x, float y, float r, float opacity, float a, const uint8_t* colour)
{
  if (!drawable(pic, r, a)) return 1;
  const RoundBox b(pic, x, y, r, a);
  for (int Y = b.y0; Y < b.y1; ++Y)
    for (int X = b.x0; X < b.x1; ++X) {
      const double S = (Y - y) / a;
      // The weight falls with the square of the distance: halfway out it is a quarter of the
      // opacity, or 1024 of 4096. Holding d at 1 makes the box corners 0; without it the square
      // would grow again past the rim.
      const double d = std::min(std::sqrt((X - x) * (X - x) + S * S) / r, 1.0);
      blend(pixel(pic, X, Y), int((1 - d) * (1 - d) * opacity * 4096), colour);
    }
  return 1;
}

int ScatterEx_DrawRays(KLPicture* pic, float x, float y, float r, float opacity, float angle, float a, int rays,
                       const uint8_t* colour, float phase)
{
  return drawStar(pic, x, y, r, opacity, angle, a, rays, colour, phase, false);
}

int ScatterEx_DrawRaysHalo(KLPicture* pic, float x, float y, float r, float opacity, float angle, float a, int rays,
                           const uint8_t* colour, float phase)
{
  return drawStar(pic, x, y, r, opacity, angle, a, rays, colour, phase, true);
}

int ScatterEx_DrawSphere(KLPicture* pic, float x, float y, float r, float opacity, float angle, float elevation,
                         float ambient, float diffuse, float specular, float power, float a, const uint8_t* colour)
{
  if (!drawable(pic, r, a)) return 1;
  double L[3];
  light(L, angle, elevation);
  const RoundBox b(pic, x, y, r, a);
  for (int Y = b.y0; Y < b.y1; ++Y)
    for (int X = b.x0; X < b.x1; ++X) {
      const Shade sh = shade(X - x, (Y - y) / a, r, L);
      if (!sh.inside) continue;
      // Rz is held at 0 first, because a negative base with a fractional power gives NaN.
      const double spec = specular * std::pow(std::max(sh.Rz, 0.0), double(power));
      const double I = std::min(ambient + diffuse * std::max(sh.D, 0.0) + spec, 1.0);
      uint8_t c2[3];
      for (int c = 0; c < 3; ++c) {
        const int c1 = int(colour[c] * I);
        // The highlight moves the lit colour toward white: a channel of 200 with spec 0.5 becomes
        // 227. TruncClamp is needed since specular can push spec above 1.
        c2[c] = uint8_t(klfx::TruncClamp((255 - c1) * spec + c1, 0, 255));
      }
      blend(pixel(pic, X, Y), int(sh.cov * opacity * 4096), c2);
    }
  return 1;
}

int ScatterEx_DrawBubble(KLPicture* pic, float x, float y, float r, float opacity, float angle, float elevation,
                         float ambient, float diffuse, float specular, float power, float a, const uint8_t* colour)
{
  if (!drawable(pic, r, a)) return 1;
  double L[3];
  light(L, angle, elevation);
  // The light's length in the picture plane. It is 0 for a light straight from the front, which
  // has no direction around the rim; q then stays 1.
  const double lxy = std::sqrt(L[0] * L[0] + L[1] * L[1]);
  const RoundBox b(pic, x, y, r, a);
  for (int Y = b.y0; Y < b.y1; ++Y)
    for (int X = b.x0; X < b.x1; ++X) {
      const double dx = X - x, S = (Y - y) / a;
      const Shade sh = shade(dx, S, r, L);
      if (!sh.inside) continue;
      const double d = std::sqrt(dx * dx + S * S);
      double q = 1;
      if (d != 0 && lxy > 0) {
        const double c = std::clamp((S * L[1] + dx * L[0]) / (lxy * d), -1.0, 1.0);
        // q is 0 on the line through the centre along the light and 1 at right angles to it.
        q = 1 - 2 * std::fabs(std::acos(c) / kPi - 0.5);
      }
      // The rim glow reaches 0.5 at the edge. Its exponent goes from 4 along the light to 16
      // across it, and the cap of 1 - q removes it fully at right angles, so two bright arcs
      // remain, on the light's side and opposite.
      double rim = 0.5 * std::pow(d / r, 12 * q * q + 4);
      if (d != 0) rim = std::min(rim, 1 - q);
      const double s1 = std::pow(std::max(L[2] - 2 * sh.D * sh.Nz, 0.0), double(power));
      // The same point on the far wall, with z positive. Its highlight shines through at 80
      // percent, which gives the bubble its second reflection; the stronger of the two is used.
      const double zb = std::sqrt(std::max(double(r) * r - d * d, 0.0));
      const double nb = std::sqrt(d * d + zb * zb);
      const double Nb[3] = {dx / nb, S / nb, zb / nb};
      const double Db = Nb[0] * L[0] + Nb[1] * L[1] + Nb[2] * L[2];
      const double s2 = 0.8 * std::pow(std::max(L[2] - 2 * Db * Nb[2], 0.0), double(power));
      const double spec = std::max(s1, s2);
      const double I = std::min(ambient + diffuse * std::max(sh.D, 0.0) + specular * spec, 1.0);
      // The lighting serves as opacity here, so dim parts of the bubble let the picture show
      // through, while c2 carries just the colour and highlight.
      const double alpha = std::max(I, rim) * sh.cov;
      uint8_t c2[3];
      for (int c = 0; c < 3; ++c) c2[c] = uint8_t(klfx::TruncClamp((255 - colour[c]) * spec + colour[c], 0, 255));
      blend(pixel(pic, X, Y), int(alpha * opacity * 4096), c2);
    }
  return 1;
}

int ScatterEx_DrawPicture(KLPicture* pic, const KLPicture* source, float x, float y, float size, float opacity,
                          float angle, float /*a*/)
{
  if (!pic || !pic->Pixels32 || !source || !source->Pixels32 || source->Width <= 0 || source->Height <= 0) return 1;
  // size is the full drawn width, unlike the other drawers, which take a radius. The height
  // follows the source's proportions, and a source without width or height has already been turned
  // away above.
  const double hw = size * 0.5, hh = hw * source->Height / source->Width;
  if (!(hw > 0) || !std::isfinite(hw)) return 1;
  // Held where sums of them stay integers; any of them that far lies past
  // every picture.
  constexpr int kFar = 1 << 29;
  const int cx = klfx::TruncClamp(x + 0.5f, -kFar, kFar), cy = klfx::TruncClamp(y + 0.5f, -kFar, kFar);
  const double c = std::cos(angle), s = std::sin(angle);
  int minX = 0, maxX = 0, minY = 0, maxY = 0;
  bool first = true;
  // Turns the four corners of the sprite and keeps their extremes, which gives the smallest
  // upright box around it. The loops below then visit just that box, with both ends included.
  for (double px : {-hw, hw})
    for (double py : {-hh, hh}) {
      const int X = klfx::TruncClamp(px * c - py * s, -kFar, kFar), Y = klfx::TruncClamp(px * s + py * c, -kFar, kFar);
      minX = first ? X : std::min(minX, X), maxX = first ? X : std::max(maxX, X);
      minY = first ? Y : std::min(minY, Y), maxY = first ? Y : std::max(maxY, Y);
      first = false;
    }
  const int x0 = std::max(minX + cx, 0), x1 = std::min(maxX + cx, pic->Width - 1);
  const int y0 = std::max(minY + cy, 0), y1 = std::min(maxY + cy, pic->Height - 1);
  const int SW = source->Width, SH = source->Height;
  const double sw = SW / 2, sh = SH / 2;
  const int k0 = int(opacity * 4096);
  // Rounds down with a little tolerance: 2.9999995 counts as 3 and -0.3 as -1. A plain int() would
  // send -0.3 to 0 and lose the blend at the left and top edges.
  auto index = [](double u) { return u >= 0 ? int(u + 0.000001) : int(u - 0.999); };
  for (int Y = y0; Y <= y1; ++Y)
    for (int X = x0; X <= x1; ++X) {
      const double dx = X - cx, dy = Y - cy;
      // Turns the pixel back by the angle and scales it to source pixels, so each output pixel
      // looks up its own place and no holes appear when the sprite is enlarged.
      const double u = sw + (dx * c + dy * s) * sw / hw, v = sh + (dy * c - dx * s) * sh / hh;
      const int iu = index(u), iv = index(v);
      // Index -1 is allowed, because its right or lower neighbour is still a real pixel that fades
      // the border.
      if (iu < -1 || iu >= SW || iv < -1 || iv >= SH) continue;
      const double fu = u - iu, fv = v - iv;
      const double w[4] = {(1 - fu) * (1 - fv), fu * (1 - fv), (1 - fu) * fv, fu * fv};
      const int cols[4] = {iu, iu + 1, iu, iu + 1}, rows[4] = {iv, iv, iv + 1, iv + 1};
      double sum[4] = {0, 0, 0, 0}, inside = 0;
      for (int q = 0; q < 4; ++q) {
        // A neighbour past the border repeats the nearest source pixel for the colour, while
        // inside counts the weight of real pixels alone. The edge therefore fades through the
        // coverage and does not darken.
        const int sc = std::clamp(cols[q], 0, SW - 1), sr = std::clamp(rows[q], 0, SH - 1);
        if (sc == cols[q] && sr == rows[q]) inside += w[q];
        const uint8_t* sp = source->Pixels32 + (size_t(sr) * SW + sc) * 4;
        for (int ch = 0; ch < 4; ++ch) sum[ch] += w[q] * sp[ch];
      }
      const int cov = inside >= 1 ? 255 : int(255 * inside);
      const uint8_t sample[4] = {uint8_t(sum[0]), uint8_t(sum[1]), uint8_t(sum[2]), uint8_t(sum[3])};
      // Source alpha and coverage each run to 255, so dividing by 255 * 255 = 65025 brings the
      // weight back to 4096 at most for an opacity of 1. The 64-bit product leaves room before the
      // division.
      const int k = int(int64_t(sample[3]) * cov * k0 / 65025);
      blend(pic->Pixels32 + (size_t(Y) * pic->Width + X) * 4, k, sample);
    }
  return 1;
}

namespace {

struct Vec {
  double x, y, z;
};

double dot(const Vec& a, const Vec& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// The reflected eye ray of the sphere point (dx, S) seen from the picture
// position (x + dx, y + S).
Vec reflected(double dx, double S, double r, double x, double y, int W, int H, double a)
{
  // The point must lie inside the sphere. The normal is built as in shade(), toward negative z,
  // and the eye ray depends on the place in the picture, so a sphere mirrors something else when
  // it moves. The result is 2 (E.N) N - E, the ray E mirrored about N.
  const double z = -std::sqrt(std::max(r * r - dx * dx - S * S, 0.0));
  const double n = std::sqrt(dx * dx + S * S + z * z);
  const Vec N = {dx / n, S / n, z / n};
  const double ex = -2 * (x + dx - W / 2) / W, ey = 2 * (y + S - H / 2) / (W * a);
  const double el = std::sqrt(ex * ex + ey * ey + 1);
  const Vec E = {ex / el, ey / el, -1 / el};
  const double en = 2 * dot(E, N);
  return {en * N.x - E.x, en * N.y - E.y, en * N.z - E.z};
}

// The angle between two directions seen in one coordinate plane. If either has no length in that
// plane there is no angle to measure, and the answer is 0. The clamp keeps rounding from pushing
// acos outside its domain.
double projectedAngle(double a1, double a2, double b1, double b2)
{
  const double l = std::sqrt((a1 * a1 + a2 * a2) * (b1 * b1 + b2 * b2));
  if (l <= 0) return 0;
  return std::acos(std::clamp((a1 * b1 + a2 * b2) / l, -1.0, 1.0));
}

} // namespace

int ScatterEx_DrawMirrorSphere(KLPicture* pic, float x, float y, float r, float opacity, float angle, float elevation,
                               float ambient, float diffuse, float specular, float power, float a,
                               const uint8_t* colour)
{
  if (!drawable(pic, r, a)) return 1;
  double L[3];
  light(L, angle, elevation);
  const RoundBox b(pic, x, y, r, a);
  // An empty box still asks for one pixel, since calloc may answer null for zero bytes and that
  // would look like a failure.
  const int bw = std::max(b.x1 - b.x0, 1), bh = std::max(b.y1 - b.y0, 1);
  // The sphere is worked out in a buffer of its own because it reads the picture it will cover.
  // Blending at once would let later pixels mirror parts of the sphere already drawn. A return of
  // 0 means there was no memory for it.
  uint8_t* buffer = static_cast<uint8_t*>(std::calloc(size_t(bw) * size_t(bh), 4));
  if (!buffer) return 0;
  const int W = pic->Width, H = pic->Height;
  uint8_t* out = buffer;
  for (int Y = b.y0; Y < b.y1; ++Y)
    for (int X = b.x0; X < b.x1; ++X, out += 4) {
      const double dx = X - x, S = (Y - y) / a;
      const Shade sh = shade(dx, S, r, L);
      if (!sh.inside) continue; // alpha 0
      const double spec = specular * std::pow(std::max(sh.Rz, 0.0), double(power));
      const double I = std::min(ambient + diffuse * std::max(sh.D, 0.0) + spec, 1.0);
      const Vec R = reflected(dx, S, r, x, y, W, H, a);
      const double rho = std::sqrt(R.x * R.x + R.z * R.z), rl = std::sqrt(dot(R, R));
      // The picture is treated as a panorama around the sphere: u is the turn around the vertical
      // axis and v the tilt. At the middle of a centred sphere the ray is (0, 0, -1), theta is pi,
      // and u = v = 0.5, the picture's own middle.
      double theta = rho == 0 ? kPi : std::acos(std::clamp(R.z / rho, -1.0, 1.0));
      if (R.x > 0) theta = 2 * kPi - theta;
      const double u = theta / (2 * kPi);
      const double v = rl > 0 ? std::acos(std::clamp(-R.y / rl, -1.0, 1.0)) / kPi : 0.5;
      double du = 0, dv = 0;
      const double nx = dx + 1, ns = S + 1;
      // The reflection one pixel further in both directions tells how much of the picture this
      // pixel covers. That point can lie outside the sphere, where there is no normal, so the
      // footprint then stays at its minimum.
      if (r - std::sqrt(nx * nx + ns * ns) > 0 && rl > 0) {
        const Vec R2 = reflected(nx, ns, r, x, y, W, H, a);
        const double rl2 = std::sqrt(dot(R2, R2));
        const Vec n1 = {R.x / rl, R.y / rl, R.z / rl}, n2 = {R2.x / rl2, R2.y / rl2, R2.z / rl2};
        // The tilt is measured in whichever of the two vertical planes the rays project longer
        // into, as a short projection gives an unsteady angle.
        if ((n1.y * n1.y + n1.z * n1.z) * (n2.y * n2.y + n2.z * n2.z) >=
            (n1.x * n1.x + n1.y * n1.y) * (n2.x * n2.x + n2.y * n2.y))
          dv = projectedAngle(n1.y, n1.z, n2.y, n2.z) / kPi;
        else
          dv = projectedAngle(n1.x, n1.y, n2.x, n2.y) / kPi;
        du = projectedAngle(n1.x, n1.z, n2.x, n2.z) / (2 * kPi);
      }
      dv = std::max(dv, 1.0 / H), du = std::max(du, 1.0 / W);
      // The rows and columns to average, cut at the picture's borders and with the end excluded.
      // With W = 100, u = 0.5 and du = 0.01 the columns are 49 and 50. Averaging the whole
      // footprint keeps strongly shrunk reflections from flickering.
      const int r0 = std::max(int(H * (v - dv / 2) + 0.001), 0), r1 = std::min(int(H * (v + dv / 2) + 1.001), H);
      const int c0 = std::max(int(W * (u - du / 2) + 0.001), 0), c1 = std::min(int(W * (u + du / 2) + 1.001), W);
      int64_t sum[3] = {0, 0, 0}, count = 0;
      for (int row = r0; row < r1; ++row)
        for (int col = c0; col < c1; ++col, ++count) {
          const uint8_t* p = pic->Pixels32 + (size_t(row) * W + col) * 4;
          for (int ch = 0; ch < 3; ++ch) sum[ch] += p[ch];
        }
      for (int ch = 0; ch < 3; ++ch) {
        const int average = count ? int(sum[ch] / count) : 0;
        // The brighter of the mirrored picture and the lit particle colour, so the sphere keeps
        // its own colour where the reflection is dark.
        const int c1v = int(std::max(double(average), colour[ch] * I * diffuse));
        out[ch] = uint8_t(klfx::TruncClamp((255 - c1v) * spec + c1v, 0, 255));
      }
      out[3] = uint8_t(klfx::TruncClamp(sh.cov * opacity * 255, 0, 255));
    }
  out = buffer;
  for (int Y = b.y0; Y < b.y1; ++Y)
    for (int X = b.x0; X < b.x1; ++X, out += 4) blend(pixel(pic, X, Y), out[3] * 4096 / 255, out);
  std::free(buffer);
  return 1;
}

// ---------------------------------------------------------------------------
// Simulation

namespace {

// What a render needs to go on after a pause. It is allocated with calloc and released with free,
// so it must stay free of constructors, and a new member starts as zero. It owns its four pictures
// and the death table; freeState releases them.
struct ScatterExState {
  KLPicture* out;
  KLPicture* maskNow;
  KLPicture* inputPic;
  KLPicture* birthMask;
  float inputTime, birthMaskTime;
  // resume is 0 for no pause, 1 when the mask at birth was not ready and 2 when the particle input
  // was not. live counts the particles that are alive at the current step.
  int resume, fps, live;
  float U, Q, life;
  // j numbers particles through the whole clip and does not restart at each step, w is the step
  // and steps the first one not to run. j and w also feed the seeds, so they identify a particle
  // in each frame.
  int j, w, steps;
  float acc, curX, curY, birthX, birthY, va;
  uint8_t birthSample[4];
  float dt;
  double box[4];
  int width, height;
  float aspect;
  int n;
  // death[k] is how many counted particles end at step k; it has n + 1 entries.
  int* death;
  float lead;
  // The particle's draws for its appearance, taken before any picture is
  // asked for so that a resumed particle gets the same values.
  float rndSize, rndColor;
  float vx, vy;
  double origin; // the time of step 0
};

// The host keeps a 32-bit value per request; it holds a key into this table.
std::mutex keepLock;
std::map<int32_t, ScatterExState*> keepTable;
// Keys start at 1, because a keep value of 0 means that the request has no state.
int32_t keepNext = 1;

int32_t keepPut(ScatterExState* st)
{
  // Two renders may register at once, so the search for a free key and its use happen under one
  // lock. A key still in the table is passed over, since reusing it would hand one render the
  // state of another.
  std::lock_guard<std::mutex> g(keepLock);
  while (keepNext <= 0 || keepTable.count(keepNext)) keepNext = keepNext <= 0 ? 1 : keepNext + 1;
  keepTable[keepNext] = st;
  return keepNext++;
}

ScatterExState* keepFind(int32_t key)
{
  std::lock_guard<std::mutex> g(keepLock);
  // An unknown key gives null and is not treated as an address, so a foreign keep value cannot
  // lead to a wild pointer.
  auto it = keepTable.find(key);
  return it == keepTable.end() ? nullptr : it->second;
}

void keepDrop(int32_t key)
{
  std::lock_guard<std::mutex> g(keepLock);
  // Removes the entry alone; the state itself is released by freeState.
  keepTable.erase(key);
}

// Keeps the low 32 bits as a signed number. The products are formed in 64 bits first, because an
// overflow in plain int would be undefined; 2147483648 comes out as -2147483648.
int32_t wrap(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }

// Turns a particle's number, its step and FirstRandom into a seed. For j = 2, w = 3 and fr = 1
// this is (7674 + 1) % 32574 + 1 = 7676. The same particle gets the same seed in every frame,
// which is what holds its path steady from frame to frame.
int32_t seedA(int j, int w, int fr) { return wrap(int64_t(wrap(int64_t(1279) * j * w)) + fr) % 32574 + 1; }
int32_t seedB(int j, int w, int fr)
{
  const int32_t v = wrap(int64_t(wrap(int64_t(19) * j)) + wrap(int64_t(1279) * w) + fr);
  // The magnitude is taken in unsigned arithmetic, since the lowest int has no positive
  // counterpart. The seed therefore lies in 1 .. 32574.
  return int32_t((v < 0 ? 0u - uint32_t(v) : uint32_t(v)) % 32574u) + 1;
}
int32_t seedL(int j, int w, int fr) { return wrap(int64_t(19) * w + fr + wrap(int64_t(1231) * j)) % 32574 + 1; }
int32_t seedS(int j, int w, int fr) { return wrap(int64_t(wrap(int64_t(j) * w)) + fr) % 32574 + 1; }

// Seeds a second time with the first number drawn, so that neighbouring seeds do not start
// neighbouring sequences.
void reseed(int32_t x)
{
  KLSrand(unsigned(x));
  KLSrand(unsigned(KLRand()));
}

double rnd() { return KLRand() / 32767.0; }

// Bends an even draw toward the middle: 0.125 gives 0.25, 0.75 gives 0.625, and the ends 0 and 1
// stay. Both halves meet at 0.5.
double gaussian(double r) { return r < 0.5 ? 0.5 * std::sqrt(2 * r) : 0.5 + 0.5 * (2 * r - 1) * (2 * r - 1); }

void samplePixel(const KLPicture* pic, float x, float y, uint8_t* to)
{
  // Without a usable picture the sample is all zero, so rules that read the mask see no alpha and
  // no light. Positions outside the picture take the nearest border pixel.
  if (!pic || !pic->Pixels32 || pic->Width <= 0 || pic->Height <= 0) {
    std::memset(to, 0, 4);
    return;
  }
  const int col = klfx::TruncClamp(x, 0, pic->Width - 1), row = klfx::TruncClamp(y, 0, pic->Height - 1);
  std::memcpy(to, pic->Pixels32 + (size_t(row) * pic->Width + col) * 4, 4);
}

// The settings that are plain handles and numbers. They are read again on each call, also on a
// resumed one, so they need no place in ScatterExState.
struct Params {
  void *emitter, *particleInput, *mask, *acc2Point;
  int pnumberLimit, lifetime, fr, startAngleRule, startVelocityRule, colorMode, distributionRule;
  double insegFrom, insegTo;
  int accAngleArg[2], accValueArg[2], accMode[2];
  int particleType, intimeMode, sizeProgressArg, sizeMultiplierArg, intimeLimit, sizeRanges, angleProgressArg,
    angleDeviationRule, opacityProgressArg, opacityMultiplierArg, colorArg, beforehand;
};

} // namespace

// Picks a pixel with a chance in proportion to its alpha and returns the alpha sum of the box. The
// corners are inclusive and the box must hold at least one pixel. It visits every pixel of the
// box; a return of 0 means there was no alpha and the position carries no meaning.
int ScatterEx_PickByAlpha(const KLPicture* mask, int x0, int y0, int x1, int y1, int* x, int* y, int r)
{
  if (x0 == x1 && y0 == y1) {
    *x = x0, *y = y0;
    return mask->Pixels32[(size_t(y0) * mask->Width + x0) * 4 + 3];
  }
  int ax0 = x0, ax1 = x1, ay0 = y0, ay1 = y1, bx0 = x0, bx1 = x1, by0 = y0, by1 = y1;
  if (x1 - x0 > y1 - y0) {
    // Splits the longer side into two parts without overlap: columns 0 to 4 become 0 to 2 and 3 to
    // 4. Both parts keep at least one pixel, so the recursion ends at single pixels.
    const int m = (x0 + x1) / 2;
    ax1 = m, bx0 = m + 1;
  } else {
    const int m = (y0 + y1) / 2;
    ay1 = m, by0 = m + 1;
  }
  // Drawn before the recursive calls and shared by both halves; only one half's pick survives.
  // Moving this draw would change the sequence and with it the birth places.
  const int r2 = KLRand();
  int xa = 0, ya = 0, xb = 0, yb = 0;
  const int gA = ScatterEx_PickByAlpha(mask, ax0, ay0, ax1, ay1, &xa, &ya, r2);
  const int gB = ScatterEx_PickByAlpha(mask, bx0, by0, bx1, by1, &xb, &yb, r2);
  // r decides between the halves by weight: with sums 64 and 192 the first wins below 64 * 32767 /
  // 256 = 8191, a quarter of the range. A half without alpha cannot win against one that has some.
  // Above a sum of 32767 the product could overflow an int, so it moves to double.
  bool first;
  if (gA == 0 && gB == 0)
    first = r < 16383;
  else if (gA == 0 || gB == 0)
    first = gB == 0;
  else if (gA + gB <= 32767)
    first = r < gA * 32767 / (gA + gB);
  else
    first = r < double(gA) * 32767.0 / (double(gA) + gB);
  *x = first ? xa : xb, *y = first ? ya : yb;
  return gA + gB;
}

namespace {

// Ends a render: clears the host's keep value, drops the key and releases what the state owns. st
// is invalid afterwards. Pass freeOut as false when the picture goes to the host, and key 0 for a
// state that was not yet registered.
void freeState(KLInstance* inst, ScatterExState* st, int32_t key, bool freeOut)
{
  const KLHostServices* s = inst->Services;
  s->KLRequestKeepSet(inst, 0);
  if (key) keepDrop(key);
  if (freeOut && st->out) s->KLPicFree(st->out);
  if (st->maskNow) s->KLPicFree(st->maskNow);
  if (st->inputPic) s->KLRenderPicFree(inst, st->inputPic);
  if (st->birthMask) s->KLRenderPicFree(inst, st->birthMask);
  std::free(st->death);
  std::free(st);
}

// One call's view of the render. It is filled by position in ScatterEx_RenderVideo, so the members
// up to p must keep their order; st is set later, once the state is found or made.
struct Render {
  KLInstance* inst;
  const KLHostServices* s;
  ScatterExState* st;
  Params P;
  double now, start, end, p;
  const ScatterExIds& id = scatterIds;

  double curve(int field, double t) const { return s->KLParamGetFloat(inst, field, 0, t); }

  // The frame's place in the clip as 0 .. 1, and 0 for a clip without length.
  double clipArg() const { return end - start > 0 ? (now - start) / (end - start) : 0; }

  // One acceleration (which 0 or 1) at the particle's position at tau.
  void accelerate(int which, double U, double life, double tau, double& vx, double& vy, double x, double y)
  {
    // Both arguments use the frame's time and not tau, so one angle and one strength hold along
    // the whole path traced for a frame. tau matters just for the position of a moving centre.
    auto arg = [&](int sel) { return sel == 0 ? clipArg() : sel == 1 ? (now - U) / life : 0.0; };
    const int angleField = which ? id.Acc2Angle : id.Acc1Angle, valueField = which ? id.Acc2Value : id.Acc1Value;
    // The curve gives the angle in turns, and A is that angle measured from the positive y axis.
    // The strength is scaled by 100, so a curve value of 1 stands for 100 pixels per second
    // squared.
    const double A = 0.25 - curve(angleField, arg(P.accAngleArg[which]));
    double m = curve(valueField, arg(P.accValueArg[which])) * 100;
    const double speed = std::sqrt(vx * vx + vy * vy);
    double ax = 0, ay = 0;
    switch (P.accMode[which]) {
    case 0:
      if (speed > 0) {
        if (which) m = std::min(m, speed);
        // The push is the direction of flight turned by phi. A curve angle of 0 makes phi half a
        // turn, straight against the motion, and 0.5 makes it 0, along the motion. A particle at
        // rest has no direction and gets no push.
        const double phi = (A + 0.25) * 2 * kPi;
        ax = (std::cos(phi) * vx - std::sin(phi) * vy) * m / speed;
        ay = (std::cos(phi) * vy + std::sin(phi) * vx) * m / speed;
      }
      break;
    case 1: {
      // The direction is fixed in the picture: a curve angle of 0 pushes toward larger y, 0.25
      // toward larger x.
      const double phi = A * 2 * kPi;
      ax = std::cos(phi) * m, ay = std::sin(phi) * m;
      break;
    }
    case 2: {
      void* geo = which ? P.acc2Point : s->KLParamGetGeo(inst, id.Acc1Point, 0);
      // The middle of the picture is the centre when no point is set.
      double cx = st->out->X + st->width / 2, cy = st->out->Y + st->height / 2;
      if (geo) {
        float gx = 0, gy = 0;
        // The script works out the point at time tau and writes it through the two printed
        // addresses. They belong to locals, so the script has to have run by the time this call
        // returns.
        ScriptPrintfEval(inst, "v = KLGeoPosition( " KL_PTR ", %f ); *(float *)" KL_PTR " = v.x; *(float *)" KL_PTR
                               " = v.y;",
                         KL_ADDR(geo), tau, KL_ADDR(&gx), KL_ADDR(&gy));
        cx = gx, cy = gy;
      }
      const double dx = x - cx, dy = y - cy, d2 = dx * dx + dy * dy;
      if (d2 > 0) {
        const double phi = (A - 0.25) * 2 * kPi;
        // Dividing by the squared distance leaves a push of m * 100 / distance: the full m at 100
        // pixels and half of it at 200. At a curve angle of 0 it points away from the centre. The
        // d2 test keeps a particle right on the centre from dividing by zero.
        ax = (std::cos(phi) * dx - std::sin(phi) * dy) * m * 100 / d2;
        ay = (std::cos(phi) * dy + std::sin(phi) * dx) * m * 100 / d2;
      }
      break;
    }
    default:
      break;
    }
    vx += ax * st->dt, vy += ay * st->dt;
  }

  static double velocityAngle(double vx, double vy)
  {
    // The direction as a fraction of a turn, 0 toward larger y and growing toward larger x: (1, 0)
    // gives 0.25 and (-1, 0) gives 0.75. acos covers half a turn, so a negative vx is mirrored
    // into the other half. At rest the answer is 0.
    const double speed = std::sqrt(vx * vx + vy * vy);
    if (!(speed > 0)) return 0;
    double va = std::acos(std::clamp(vy / speed, -1.0, 1.0)) / (2 * kPi);
    return vx < 0 ? 1 - va : va;
  }

  bool needsBirthMask() const
  {
    return P.startAngleRule == 2 || P.startAngleRule == 3 || P.startVelocityRule == 1 || P.startVelocityRule == 2 ||
           P.colorMode == 2 || P.distributionRule == 1 || P.distributionRule == 2;
  }

  // Picks the birth position by the distribution rule; false skips the particle.
  bool birthPosition(int j, int w, double U, double& x, double& y)
  {
    const double* b = st->box;
    switch (P.distributionRule) {
    case 1: {
      // Seeding here makes the place depend on the particle and FirstRandom alone. The later draws
      // for angle, speed, size and colour go on from the same sequence, so the number of draws
      // made in this method affects them too.
      reseed(seedB(j, w, P.fr));
      const KLPicture* m = st->birthMask;
      if (!m || !m->Pixels32 || m->Width <= 0 || m->Height <= 0) return false;
      int px = 0, py = 0;
      if (ScatterEx_PickByAlpha(m, 0, 0, m->Width - 1, m->Height - 1, &px, &py, KLRand()) == 0) return false;
      x = px, y = py;
      return true;
    }
    case 2: {
      reseed(seedB(j, w, P.fr));
      const KLPicture* m = st->birthMask;
      if (!m || !m->Pixels32 || m->Width <= 0 || m->Height <= 0) return false;
      // The part of the emitter's box that lies on the mask. If the two do not meet, the range is
      // empty or reversed, and alphaAt answers 0 for tries outside the mask.
      const int xa = int(std::max(b[0], double(m->X))), ya = int(std::max(b[1], double(m->Y)));
      const int xb = int(std::min(b[2], double(m->X + m->Width))), yb = int(std::min(b[3], double(m->Y + m->Height)));
      // A box beside the mask leaves no pixel of it to draw from: those tries
      // find no alpha.
      auto alphaAt = [&](int tx, int ty) -> int {
        const int col = tx - m->X, row = ty - m->Y;
        if (col < 0 || col >= m->Width || row < 0 || row >= m->Height) return 0;
        return m->Pixels32[(size_t(row) * m->Width + col) * 4 + 3];
      };
      // A draw of 32767 lands one past the last column or row of the range:
      // it takes the last one.
      auto draw = [](int from, int to) {
        const int v = from + int(int64_t(KLRand()) * (to - from) / 32767);
        return to > from && v >= to ? to - 1 : v;
      };
      int tx = 0, ty = 0;
      // Up to 200 tries for a point with alpha inside the emitter; after that the last try is
      // accepted if it has alpha, even outside the emitter's outline, and otherwise the particle
      // is skipped.
      for (int t = 0; t < 200; ++t) {
        tx = draw(xa, xb);
        ty = draw(ya, yb);
        if (alphaAt(tx, ty) > 0 && (!P.emitter || GeoPointInside(inst, P.emitter, tx, ty, U) == 1)) {
          x = tx, y = ty;
          return true;
        }
      }
      if (alphaAt(tx, ty) == 0) return false;
      x = tx, y = ty;
      return true;
    }
    case 3:
      reseed(seedA(j, w, P.fr));
      // A random place along the lower edge of the box, as box holds the left, lower, right and
      // upper limits in that order.
      x = b[0] + rnd() * (b[2] - b[0]);
      y = b[1];
      return true;
    case 4: {
      reseed(seedA(j, w, P.fr));
      const double cx = (b[0] + b[2]) * 0.5, cy = (b[1] + b[3]) * 0.5;
      const double a = KLRand() * 2 * kPi / 32767;
      // The distance from the centre is a whole number of pixels; 10 itself comes up just for a
      // draw of exactly 32767.
      const int r = int(int64_t(KLRand()) * 10 / 32767);
      x = cx + r * std::cos(a), y = cy + r * std::sin(a);
      return true;
    }
    default:
      reseed(seedA(j, w, P.fr));
      // Tries points in the box until one is inside the emitter; without an emitter the first is
      // taken. The limit of 200 keeps a very thin outline from holding up the frame, at the price
      // of a skipped particle.
      for (int t = 0; t < 200; ++t) {
        x = b[0] + rnd() * (b[2] - b[0]);
        y = b[1] + rnd() * (b[3] - b[1]);
        if (!P.emitter || GeoPointInside(inst, P.emitter, x, y, U) == 1) return true;
      }
      return false;
    }
  }

  void draw(int j, int w, double U, double life)
  {
    // Both the mask colour and the arguments below belong to the frame's time and the particle's
    // current place, in contrast to birthSample.
    uint8_t current[4];
    samplePixel(st->maskNow, st->curX, st->curY, current);
    const double age = (now - U) / life;
    // Turns a selector id into the point at which a curve is read. Ids a field does not offer are
    // passed as -1 by the callers below and give other, which is 0 for size and angle and 1 for
    // opacity.
    auto arg = [&](int sel, double other) -> double {
      switch (sel) {
      case 0: return p;
      case 1: return age;
      case 2: return current[3] / 255.0;
      case 3: return (current[0] + current[1] + current[2]) / 765.0;
      case 7: return st->va;
      case 8: return st->rndSize;
      default: return other;
      }
    };
    // The unit of the size curves: the input picture's width when asked for and a picture is
    // drawn, and otherwise the width of the output.
    const double R = P.sizeRanges == 1 && P.particleType == 1 && st->inputPic ? st->inputPic->Width : st->width;
    const double sp = curve(id.SizeProgress, arg(P.sizeProgressArg == 7 ? -1 : P.sizeProgressArg, 0));
    const double sm = curve(id.SizeMultiplier, arg(P.sizeMultiplierArg == 7 ? -1 : P.sizeMultiplierArg, 0));
    const float size = float(sm * sp * R);
    const double angleProgress = curve(id.AngleProgress, arg(P.angleProgressArg == 8 ? -1 : P.angleProgressArg, 0));
    const int devSel = P.angleDeviationRule >= 7 ? -1 : P.angleDeviationRule;
    // The curves count turns, while the drawers want radians; the minus sign reverses the sense of
    // rotation.
    const float angle = float(-2 * kPi * (angleProgress + curve(id.AngleDeviation, arg(devSel, 0))));
    const int opSel = P.opacityProgressArg >= 7 ? -1 : P.opacityProgressArg;
    const int omSel = P.opacityMultiplierArg >= 7 ? -1 : P.opacityMultiplierArg;
    const double op = curve(id.OpacityProgress, arg(opSel, 1));
    const double om = curve(id.OpacityMultiplier, arg(omSel, 1));
    const float opacity = float(std::clamp(om * op, 0.0, 1.0));
    uint8_t colour[4] = {255, 255, 255, 255};
    if (P.colorMode == 0 || P.colorMode == 1) {
      const double t = P.colorArg == 0 ? p : P.colorArg == 1 ? age : P.colorArg == 2 ? st->rndColor : 0;
      s->KLParamGetColor(inst, P.colorMode == 0 ? id.RGBcolor : id.HLScolor, 0, colour, t);
    } else if (P.colorMode == 2) {
      std::memcpy(colour, st->birthSample, 4);
    } else if (P.colorMode == 3) {
      std::memcpy(colour, current, 4);
    }
    KLPicture* out = st->out;
    const float x = st->curX, y = st->curY, a = st->aspect;
    const float q = float(kPi / 4);
    switch (P.particleType) {
    case 1: ScatterEx_DrawPicture(out, st->inputPic, x, y, size, opacity, angle, a); break;
    case 2: ScatterEx_DrawRays(out, x, y, size, opacity, angle, a, 4, colour, -1); break;
    case 3:
    case 4:
      // The star's spokes are drawn inside the drawer, so the generator is seeded from the
      // particle right before it. The phase passes through one cycle in 4 seconds of age, so the
      // tips pulse while the star keeps its pattern.
      KLSrand(unsigned(seedS(j, w, P.fr)));
      ScatterEx_DrawRays(out, x, y, size, opacity, angle, a, P.particleType == 3 ? 32 : 12, colour,
                         float((now - U) * 0.25));
      break;
    case 5: ScatterEx_DrawRaysHalo(out, x, y, size, opacity, angle, a, 4, colour, -1); break;
    case 6: ScatterEx_DrawSphere(out, x, y, size, opacity, angle, q, 0.1f, 0.9f, 0, 16, a, colour); break;
    case 7: ScatterEx_DrawSphere(out, x, y, size, opacity, angle, q, 0.2f, 0.8f, 1, 16, a, colour); break;
    case 8: ScatterEx_DrawBubble(out, x, y, size, opacity, angle, q, 0.1f, 0.2f, 1, 16, a, colour); break;
    // A stroke is a star with two rays, turned a quarter so that it lies across the particle's
    // angle.
    case 9: ScatterEx_DrawRays(out, x, y, size, opacity, float(angle + kPi / 2), a, 2, colour, -1); break;
    case 10: ScatterEx_DrawMirrorSphere(out, x, y, size, opacity, angle, q, 0, 0.5f, 1, 16, a, colour); break;
    default: ScatterEx_DrawSpot(out, x, y, size, opacity, a, colour); break;
    }
  }
};

} // namespace

// Null has three meanings for the host: an error, a cancellation, or a picture that is not ready.
// In the last case the state stays in the table and the next call for the request goes on from it.
// The birth time, path and random values of a particle must therefore come out the same with or
// without a pause.
KLPicture* ScatterEx_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const ScatterExIds& id = scatterIds;
  if (inst->Depth != 32) {
    s->KLSetLocalError(inst, "Unsupported pixel depth");
    return nullptr;
  }
  Render rd{inst, s, nullptr, {}, inst->Time, inst->ClipStart, inst->ClipEnd, inst->ClipTime};
  const double now = rd.now, start = rd.start, end = rd.end;
  Params& P = rd.P;
  P.mask = s->KLParamGetInput(inst, id.Mask, 0);
  int32_t key = s->KLRequestKeepGet(inst);
  ScatterExState* st = key ? keepFind(key) : nullptr;
  if (key && !st) {
    // A keep value that is not ours: start afresh.
    s->KLRequestKeepSet(inst, 0);
    key = 0;
  }
  if (st) {
    P.beforehand = s->KLParamGetLong(inst, id.BeforehandStart, 0);
  } else {
    void* bgHandle = s->KLParamGetInput(inst, id.Background, 0);
    KLPicture* bg = nullptr;
    KLPicture* maskPic = nullptr;
    if (bgHandle && !(bg = s->KLRenderPic(inst, bgHandle, now))) return nullptr;
    if (P.mask && !(maskPic = s->KLRenderPic(inst, P.mask, now))) {
      if (bg) s->KLRenderPicFree(inst, bg);
      return nullptr;
    }
    // Returns the two rendered pictures that this call still holds. The pointers are set to null
    // as soon as one is released or handed to the state, which keeps an exit further down from
    // releasing it twice.
    auto giveBack = [&] {
      if (bg) s->KLRenderPicFree(inst, bg);
      if (maskPic) s->KLRenderPicFree(inst, maskPic);
    };
    if ((bg && !bg->Pixels32) || (maskPic && !maskPic->Pixels32)) {
      giveBack();
      s->KLSetLocalError(inst, "Unsupported pixel depth");
      return nullptr;
    }
    st = static_cast<ScatterExState*>(std::calloc(1, sizeof(ScatterExState)));
    if (!st) {
      giveBack();
      s->KLSetLocalError(inst, kTextMemory);
      return nullptr;
    }
    st->width = inst->Width, st->height = inst->Height;
    // The background is copied because particles are drawn into it; the rendered original goes
    // straight back.
    st->out = bg ? s->KLPicCopy(bg) : s->KLPicNew(inst->Width, inst->Height);
    if (bg) s->KLRenderPicFree(inst, bg);
    bg = nullptr;
    if (st->out && maskPic) {
      st->maskNow = s->KLPicCopy(maskPic);
      // The mask at the frame's time also serves as the first cached birth mask. From here on the
      // state owns it, while maskNow is a copy that stays when birthMask is replaced.
      st->birthMask = maskPic;
      st->birthMaskTime = float(now);
      maskPic = nullptr;
    }
    st->fps = std::max(int(inst->FrameRate), 1);
    const int lifetime = s->KLParamGetLong(inst, id.Lifetime, 0);
    if (lifetime == 1)
      st->lead = float(rd.curve(id.InsegTo, 0) - rd.curve(id.InsegFrom, 0));
    else if (lifetime == 2)
      st->lead = float(std::max(rd.curve(id.LifetimeCurve1, 0), rd.curve(id.LifetimeCurve2, 0)));
    else
      st->lead = 1.0f;
    P.beforehand = s->KLParamGetLong(inst, id.BeforehandStart, 0);
    // The death table counts in the steps of the loop below, which start a
    // lead before the clip with BeforehandStart: counted from the clip's
    // start, particles of the lead would leave the count a lead too early or,
    // dying before the clip, never.
    st->origin = start - (P.beforehand ? st->lead : 0);
    // The number of half-frame steps from the origin to the clip's end: 100 for 2 seconds at 25
    // frames without a lead. The table gets one entry more, so it is not empty even for a clip
    // without length.
    st->n = std::max(int((end - st->origin) * st->fps * 2), 0);
    st->death = static_cast<int*>(std::calloc(size_t(st->n) + 1, sizeof(int)));
    // Any of the three may be missing here. The state is not in the table yet, so it is released
    // with key 0.
    if (!st->out || (P.mask && !st->maskNow) || !st->death) {
      giveBack();
      freeState(inst, st, 0, true);
      s->KLSetLocalError(inst, kTextMemory);
      return nullptr;
    }
    // Registered just after everything is allocated, so a later call cannot find a half-built
    // state.
    key = keepPut(st);
    s->KLRequestKeepSet(inst, key);
    const size_t pixels = size_t(st->out->Width) * size_t(st->out->Height);
    // Clears the alpha and keeps the background's colours, so the result's alpha tells where
    // particles were drawn.
    for (size_t i = 0; i < pixels; ++i) st->out->Pixels32[i * 4 + 3] = 0;
    st->aspect = float(inst->PixelAspect > 0 ? inst->PixelAspect : 1.0);
    st->resume = 0;
    // The half-frame steps from the origin up to the frame's time. The loop below replays the
    // emission from the start for each frame, which is why one frame does not depend on another.
    st->steps = int((now - start + (P.beforehand ? st->lead : 0)) * st->fps * 2);
    st->acc = 0, st->j = 0, st->w = 0;
    // A quarter of a frame, used both as the motion step and as the margin at the end of a life.
    st->dt = 0.25f / st->fps;
  }
  rd.st = st;

  P.emitter = s->KLParamGetGeo(inst, id.Emitter, 0);
  P.pnumberLimit = s->KLParamGetLong(inst, id.PNumberLimit, 0);
  P.lifetime = s->KLParamGetLong(inst, id.Lifetime, 0);
  P.fr = s->KLParamGetLong(inst, id.FirstRandom, 0);
  P.startAngleRule = s->KLParamGetLong(inst, id.StartAngleRule, 0);
  P.startVelocityRule = s->KLParamGetLong(inst, id.StartVelocityRule, 0);
  P.colorMode = s->KLParamGetLong(inst, id.ColorMode, 0);
  P.distributionRule = s->KLParamGetLong(inst, id.DistributionRule, 0);
  P.particleInput = s->KLParamGetInput(inst, id.ParticleInput, 0);
  P.insegFrom = rd.curve(id.InsegFrom, 0);
  P.insegTo = rd.curve(id.InsegTo, 0);
  P.accAngleArg[0] = s->KLParamGetLong(inst, id.Acc1AngleArg, 0);
  P.accValueArg[0] = s->KLParamGetLong(inst, id.Acc1ValueArg, 0);
  P.accAngleArg[1] = s->KLParamGetLong(inst, id.Acc2AngleArg, 0);
  P.accValueArg[1] = s->KLParamGetLong(inst, id.Acc2ValueArg, 0);
  P.accMode[0] = s->KLParamGetLong(inst, id.Acc1Mode, 0);
  P.accMode[1] = s->KLParamGetLong(inst, id.Acc2Mode, 0);
  P.acc2Point = s->KLParamGetGeo(inst, id.Acc2Point, 0);
  P.particleType = s->KLParamGetLong(inst, id.ParticleType, 0);
  P.intimeMode = s->KLParamGetLong(inst, id.IntimeMode, 0);
  P.sizeProgressArg = s->KLParamGetLong(inst, id.SizeProgressArg, 0);
  P.sizeMultiplierArg = s->KLParamGetLong(inst, id.SizeMultiplierArg, 0);
  P.intimeLimit = s->KLParamGetLong(inst, id.IntimeLimit, 0);
  P.sizeRanges = s->KLParamGetLong(inst, id.SizeRanges, 0);
  P.angleProgressArg = s->KLParamGetLong(inst, id.AngleProgressArg, 0);
  P.angleDeviationRule = s->KLParamGetLong(inst, id.AngleDeviationRule, 0);
  P.opacityProgressArg = s->KLParamGetLong(inst, id.OpacityProgressArg, 0);
  P.opacityMultiplierArg = s->KLParamGetLong(inst, id.OpacityMultiplierArg, 0);
  P.colorArg = s->KLParamGetLong(inst, id.ColorArg, 0);

  const int fps = st->fps;
  const int resumeAt = st->resume;
  st->resume = 0;
  // Suspends the render (the picture is not ready) or gives up (an error or a
  // cancellation); either way the call answers null.
  auto suspend = [&](int point, int j, int w, double U, double Q, double life) -> KLPicture* {
    // A local error tells a failed render from one that is merely not ready. On an error the whole
    // state goes; otherwise j, w, U, Q and life are saved and the state stays registered for the
    // next call.
    if (s->KLGetLocalError(inst, nullptr, 0)) {
      freeState(inst, st, key, true);
      return nullptr;
    }
    st->j = j, st->w = w, st->U = float(U), st->Q = float(Q), st->life = float(life);
    st->resume = point;
    return nullptr;
  };

  bool firstStep = true;
  for (int w = st->w; w < st->steps; ++w, firstStep = false) {
    // On the step where the render paused, the emission count and the deaths were already applied.
    // Running them again would emit extra particles and lower live twice.
    const bool resuming = firstStep && resumeAt != 0;
    double U, Q;
    if (resuming) {
      U = st->U, Q = st->Q;
    } else {
      // Kept at the precision of the saved state, so that a resumed particle
      // is the same as one drawn without a pause.
      U = float(double(w) / (2 * fps) + start - (P.beforehand ? st->lead : 0));
      Q = float(end - start > 0 ? (U - start) / (end - start) : 0);
      // The emitter can move, so its bounds are taken at the time of birth. Without an emitter, or
      // without bounds for it, particles are born over the whole picture.
      if (!P.emitter || !s->KLGeoBounds(inst, P.emitter, st->box, U)) {
        st->box[0] = st->out->X, st->box[1] = st->out->Y;
        st->box[2] = st->out->X + st->width, st->box[3] = st->out->Y + st->height;
      }
      // The rate is held to its declared range: a project may store any
      // number, and a million a second never finishes a frame.
      st->acc = float(st->acc + klfx::Held(rd.curve(id.EmitterRate, Q), 0, 100) * 0.5 / fps);
      if (P.pnumberLimit && w <= st->n) st->live -= st->death[w];
    }
    // acc collects fractions of a particle: a rate of 1 at 25 frames adds 0.02 per half-frame
    // step, so a new one appears about once a second. At a rate of 100 it is 2 per step. j goes on
    // from the last number used.
    for (int j = st->j; j < int(st->acc); ++j) {
      const bool resumed = resuming && j == st->j;
      double life;
      if (resumed) {
        // The saved life is used, and the count below is not touched again, since this particle
        // was already added to live before the pause.
        life = st->life;
      } else {
        if (P.lifetime == 1) {
          life = P.insegTo - P.insegFrom;
        } else if (P.lifetime == 2 || P.lifetime == 4) {
          KLSrand(unsigned(seedL(j, w, P.fr)));
          const double r = rnd();
          const double lc1 = rd.curve(id.LifetimeCurve1, Q), lc2 = rd.curve(id.LifetimeCurve2, Q);
          life = lc1 + (lc2 - lc1) * (P.lifetime == 2 ? r : gaussian(r));
        } else {
          life = 1.0;
        }
        // Cut to the precision of st->life, for the same reason as U above.
        life = float(life);
        if (P.pnumberLimit) {
          // The curve is scaled by 100, so a value of 1 allows 100 particles at a time. A particle
          // turned away here is not tried again, but its number stays used, so the seeds of later
          // ones do not shift.
          if (st->live >= klfx::TruncClamp(rd.curve(id.ParticlesMax, Q) * 100, 0, INT_MAX)) continue;
          ++st->live;
          // The step at which the particle ends: with origin 0, U = 1, a life of 0.5 and 25 frames
          // it is 75. A death past the table lies after the clip's end and need not be counted.
          const int k = int((life + U - st->origin) * fps * 2 + 0.5);
          if (k >= 0 && k < st->n) ++st->death[k];
        }
        // This has to follow the counting above, because particles that are dead by now still took
        // up a place under the limit earlier. Those past their end are left out before the costly
        // work on mask and motion. Written as a negation, the test also drops a NaN life.
        if (!(now + st->dt < U + life)) continue;
      }
      // After a pause at point 2 the position, direction and random values are already in the
      // state, so birth and motion are not run again.
      if (!(resumed && resumeAt == 2)) {
        // D4: the Mask at the particle's birth.
        if (rd.needsBirthMask()) {
          const float tm = float(std::max(U, 0.0));
          // Particles of one step share U and so share one rendered mask. The time is compared as
          // float because that is how it is stored.
          if (!st->birthMask || st->birthMaskTime != tm) {
            if (st->birthMask) s->KLRenderPicFree(inst, st->birthMask);
            st->birthMaskTime = tm;
            st->birthMask = s->KLRenderPic(inst, P.mask, tm);
            // birthMask is null now, so the resumed call enters this block again and asks for the
            // same picture once more.
            if (!st->birthMask) return suspend(1, j, w, U, Q, life);
          }
        }
        double x = 0, y = 0;
        if (!rd.birthPosition(j, w, U, x, y)) continue;
        samplePixel(st->birthMask, float(x), float(y), st->birthSample);
        const uint8_t* bs = st->birthSample;
        double b;
        switch (P.startAngleRule) {
        // The draws from here on run in a fixed order: angle, speed, size, colour. They continue
        // the sequence that birthPosition seeded, so a draw added in between would change the look
        // of the particles after it.
        case 0: b = rnd(); break;
        case 2: b = bs[3] / 255.0; break;
        case 3: b = (bs[0] + bs[1] + bs[2]) / 765.0; break;
        case 4: {
          const double g = bs[3] / 255.0;
          // The mask's alpha sets the spread around the middle of the two angles: full alpha
          // allows the whole range, half alpha the middle half, and none gives exactly the middle.
          b = g > 0 ? (rnd() - 0.5) * g + 0.5 : 0.5;
          break;
        }
        case 6: b = gaussian(rnd()); break;
        default: b = 0; break;
        }
        const double sa1 = rd.curve(id.StartAngle1, Q), sa2 = rd.curve(id.StartAngle2, Q);
        const double theta = 2 * kPi * (sa1 + (sa2 - sa1) * b);
        double bv;
        switch (P.startVelocityRule) {
        case 0: bv = rnd(); break;
        case 1: bv = bs[3] / 255.0; break;
        case 2: bv = (bs[0] + bs[1] + bs[2]) / 765.0; break;
        case 3: bv = gaussian(rnd()); break;
        default: bv = 0; break;
        }
        const double vmin = rd.curve(id.StartVelocityMin, Q), vmax = rd.curve(id.StartVelocityMax, Q);
        // Speeds are scaled by 100 as the accelerations are: a curve value of 1 means 100 pixels
        // per second.
        const double speed = (vmin + (vmax - vmin) * bv) * 100;
        double vx = speed * std::cos(theta), vy = speed * std::sin(theta);
        double va = Render::velocityAngle(vx, vy);
        st->rndSize = P.sizeMultiplierArg == 8 ? float(rnd()) : 0.0f;
        st->rndColor = P.colorArg == 2 && P.colorMode <= 1 ? float(rnd()) : 0.0f;
        st->birthX = float(x), st->birthY = float(y);
        // E: motion from birth to the frame's time.
        for (double tau = U; tau < now; tau += st->dt) {
          x += vx * st->dt, y += vy * st->dt;
          rd.accelerate(0, U, life, tau, vx, vy, x, y);
          rd.accelerate(1, U, life, tau, vx, vy, x, y);
          // A particle that comes to rest keeps its last direction, so a sprite that follows the
          // velocity angle does not snap back to 0.
          if (vx * vx + vy * vy > 0) va = Render::velocityAngle(vx, vy);
        }
        st->curX = float(x), st->curY = float(y), st->va = float(va);
      }
      if (P.particleType == 1) {
        // G: the Particle Input picture at the particle's own time.
        const double age = (now - U) / life;
        double ti;
        if (P.intimeMode == 1) {
          // Centres the life on the frame's time: with a life of 2 and an age of 0.25 the input is
          // shown half a second before now. The limit then holds it inside the clip; past the end
          // it takes the last half-frame, 3.98 for an end of 4 at 25 frames.
          ti = now + (age - 0.5) * life;
          if (P.intimeLimit) {
            if (ti < start) ti = start;
            if (ti >= end) ti = (int(fps * end * 2 + 0.1) - 1) / (2.0 * fps);
          }
        } else {
          // Plays the input segment once over the particle's life, whatever the length of either.
          ti = P.insegFrom + (P.insegTo - P.insegFrom) * age;
        }
        // One picture is cached, so particles in a row with the same input time share a render;
        // another time gives the old one back first.
        if (!st->inputPic || st->inputTime != float(ti)) {
          if (st->inputPic) s->KLRenderPicFree(inst, st->inputPic);
          st->inputTime = float(ti);
          st->inputPic = s->KLRenderPic(inst, P.particleInput, ti);
          if (!st->inputPic) return suspend(2, j, w, U, Q, life);
        }
      }
      rd.draw(j, w, U, life);
      // Asked after each particle, as one of them can already take long. A cancelled render gives
      // up the picture and the state.
      if (s->KLRenderAborted(inst)) {
        freeState(inst, st, key, true);
        return nullptr;
      }
    }
    // The next step starts behind the last particle handled here. The max keeps the number from
    // going back, which would emit particles a second time.
    st->j = std::max(st->j, int(st->acc));
  }
  // Read before freeState, which releases the state holding the pointer. With freeOut false the
  // picture survives and passes to the host.
  KLPicture* out = st->out;
  freeState(inst, st, key, false);
  return out;
}
