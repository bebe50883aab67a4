/*
 * Builds, as plain text, the ordered list of script lines that declare one effect: its header
 * assignments, its fields with their selector items, the groups and the final registration. Two
 * small formatters make the field and item lines, and one function appends them to a single
 * vector. Order carries meaning, because a field's number is simply its position among the field
 * lines, and the group table at the end refers to fields by that number. Inserting, removing or
 * moving a field line therefore shifts the later numbers and the table must follow.
 */
#pragma once
// The declaration lines ScatterEx sends under "Kelmora", as the fake host
// resolves them (field ids as ID, texts as S[...], callbacks by name).
#include <cstdio>
#include <string>
#include <vector>

namespace scatterex_lines {

// The tail goes straight after the name's closing quote, so a non-empty one must bring its own
// leading comma and its own quotes, as ", \"First Random\", 0.0, 32767.0" does. With the default
// empty tail the call closes right after the name.
inline std::string fieldLine(const std::string& type, const std::string& name, const std::string& tail = "")
{
  return "*(int *)ID = KLDataFieldAdd( &eff.df, \"" + type + "\", \"" + name + "\"" + tail + " );";
}

// The "0x" is literal text and the digits are upper case, so id 0 gives "0x0" and id 10 gives
// "0xA". The %#X form would print a bare "0" for zero.
inline std::string sel(const std::string& field, const std::string& text, int id)
{
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%X", id);
  return "DataFieldSelItemAdd( &eff.df, \"" + field + "\", \"" + text + "\", " + hex + " );";
}

inline std::vector<std::string> ScatterExDeclarationLines()
{
  // hideMin and minHide hold the same two flags in opposite order. They are equal as flags but not
  // as text, so swapping one for the other changes the line produced.
  const std::string hideMin = ", KLdfHideCurve|KLdfMinLimit", minHide = ", KLdfMinLimit|KLdfHideCurve",
                    hide = ", KLdfHideCurve";
  const std::vector<std::string> args = {"Clip time", "Particle time", "Mask alpha", "Mask lightness"};
  // The field lines here take numbers 0 to 4, Background to SizeRanges. Header lines and selector
  // items take no number.
  std::vector<std::string> l = {
    "KLEffect eff;",
    "eff.Sign = \"ScatterEx KL2 native\";",
    "eff.Name = \"Particle System/ScatterEx\";",
    "eff.Version = 2;",
    "eff.Description = (char *)S[Scatters particles in area defined by geometry.];",
    "eff.Icon = KLPicFromXPM( XPM[100x75] );",
    "eff.InitFunction = ScatterEx_Init;",
    "eff.RenderVideoFunction = ScatterEx_RenderVideo;",
    fieldLine("Input", "Background"),
    fieldLine("Input", "Particle Input"),
    fieldLine("Input", "Mask"),
    fieldLine("Long", "FirstRandom", ", \"First Random\", 0.0, 32767.0"),
    fieldLine("Selector", "SizeRanges"),
    sel("SizeRanges", "[0..project resolution]", 0),
    sel("SizeRanges", "[0..original particle size]", 1),
  };
  // Sends the four shared argument names with their position as id, "Clip time" 0 to "Mask
  // lightness" 3. It has to run right after the field line it serves, to keep each item behind its
  // selector.
  auto argItems = [&](const std::string& f) {
    for (int i = 0; i < 4; ++i) l.push_back(sel(f, args[i], i));
  };
  auto add = [&](std::vector<std::string> more) { l.insert(l.end(), more.begin(), more.end()); };
  l.push_back(fieldLine("Selector", "SizeProgressArg"));
  argItems("SizeProgressArg");
  l.push_back(fieldLine("Selector", "SizeMultiplierArg"));
  argItems("SizeMultiplierArg");
  // "Random" has id 8 here, not the next free 4, so it is written out after the shared four.
  add({sel("SizeMultiplierArg", "Random", 8), fieldLine("FloatA", "SizeProgress", ", \"Size progress\"" + hideMin),
       fieldLine("FloatA", "SizeMultiplier", ", \"Size multiplier\"" + hideMin),
       fieldLine("Angle", "AngleProgress", ", \"Angle progress\"" + hide),
       fieldLine("Angle", "AngleDeviation", ", \"Angle deviation\"" + hide), fieldLine("Selector", "AngleProgressArg")});
  argItems("AngleProgressArg");
  add({sel("AngleProgressArg", "Velocity angle", 7), fieldLine("Selector", "AngleDeviationRule")});
  argItems("AngleDeviationRule");
  // The third flag joins hideMin's flag expression with "|" and no comma, which keeps all three in
  // one argument.
  const std::string mm = hideMin + "|KLdfMaxLimit";
  add({fieldLine("FloatA", "OpacityProgress", ", \"Opacity progress\"" + mm),
       fieldLine("FloatA", "OpacityMultiplier", ", \"Opacity multiplier\"" + mm),
       fieldLine("Selector", "OpacityProgressArg")});
  argItems("OpacityProgressArg");
  l.push_back(fieldLine("Selector", "OpacityMultiplierArg"));
  argItems("OpacityMultiplierArg");
  // ColorArg has its own items, since its id 2 is "Random" where the shared list has "Mask alpha".
  // The Lifetime items go out as 1, 3, 2, 4: sending order and id are independent, so sorting them
  // would change the result.
  add({fieldLine("RGBcolor", "RGBcolor", hide), fieldLine("HLScolor", "HLScolor"),
       fieldLine("Selector", "ColorMode", ", \"Color mode\""), sel("ColorMode", "RGB curves", 0),
       sel("ColorMode", "HLS curves", 1), sel("ColorMode", "Birthtime Mask color", 2),
       sel("ColorMode", "Current Mask color", 3), fieldLine("Selector", "ColorArg"), sel("ColorArg", "Clip time", 0),
       sel("ColorArg", "Lifetime", 1), sel("ColorArg", "Random", 2),
       fieldLine("FloatA", "EmitterRate", ", \"Emitter rate\", 0.0, 100.0, KLdfMinLimit"),
       fieldLine("Geometry", "Emitter", ", \"Emitter\""), fieldLine("Selector", "Lifetime"),
       sel("Lifetime", "By input segment", 1), sel("Lifetime", "By clip segment", 3), sel("Lifetime", "Random", 2),
       sel("Lifetime", "Random Gaussian", 4), fieldLine("FloatA", "LifetimeCurve1", minHide),
       fieldLine("FloatA", "LifetimeCurve2", minHide),
       fieldLine("Time", "InsegFrom", ", \"Time segment from\", 0.0, 3600.0, 0x0, 0x0"),
       fieldLine("Time", "InsegTo", ", \"To\", 0.0, 3600.0, KLdfHideName, 0x0"), fieldLine("Selector", "IntimeMode"),
       sel("IntimeMode", "By input segment", 0), sel("IntimeMode", "Offset from current time", 1),
       fieldLine("Bool", "IntimeLimit", ", \"Limit particle input by clip segment\""),
       fieldLine("Bool", "PNumberLimit", ", \"Limit particles number\""),
       fieldLine("FloatA", "ParticlesMax", minHide), fieldLine("Selector", "ParticleType")});
  const char* types[] = {"Spot", "Input", "Simple 4-rays star", "Animated 32-rays star", "Animated 12-rays star",
                         "4-ray star with halo", "Sphere matt", "Sphere plastic", "Sphere bubble", "Stroke",
                         "Sphere reflecting"};
  // The bound is written by hand and must equal the number of names above. The last one, "Sphere
  // reflecting", gets id 10, sent as 0xA.
  for (int i = 0; i < 11; ++i) l.push_back(sel("ParticleType", types[i], i));
  l.push_back(fieldLine("Selector", "DistributionRule"));
  const char* rules[] = {"Uniform", "By Mask Alpha (gaussian)", "By Mask Alpha (uniform)", "Bottom of the hull",
                         "Center of the hull"};
  for (int i = 0; i < 5; ++i) l.push_back(sel("DistributionRule", rules[i], i));
  l.push_back(fieldLine("Selector", "StartVelocityRule"));
  const char* vrules[] = {"Random", "By Mask alpha", "By Mask lightness", "Random Gaussian"};
  for (int i = 0; i < 4; ++i) l.push_back(sel("StartVelocityRule", vrules[i], i));
  // The StartAngleRule ids skip 1, so these items cannot come from a counting loop like the ones
  // above.
  add({fieldLine("FloatA", "StartVelocityMin", hide), fieldLine("FloatA", "StartVelocityMax", hide),
       fieldLine("Selector", "StartAngleRule"), sel("StartAngleRule", "Random", 0),
       sel("StartAngleRule", "By Mask alpha", 2), sel("StartAngleRule", "By Mask lightness", 3),
       sel("StartAngleRule", "Random by Mask alpha", 4), sel("StartAngleRule", "By particle angle", 5),
       sel("StartAngleRule", "Random Gaussian", 6), fieldLine("Angle", "StartAngle1", hide),
       fieldLine("Angle", "StartAngle2", hide)});
  // Each pass declares the same six fields, numbers 40 to 45 for Acc1 and 46 to 51 for Acc2. Only
  // the second label carries a digit: "Acceleration angle", then "Acceleration2 angle". The time
  // items go out with id 1 before id 0, the reverse of the shared list.
  for (std::string n : {"1", "2"}) {
    const std::string acc = "Acc" + n, label = n == "1" ? "Acceleration" : "Acceleration2";
    add({fieldLine("Selector", acc + "Mode"), sel(acc + "Mode", "Braking", 0), sel(acc + "Mode", "Absolute angle", 1),
         sel(acc + "Mode", "Centrifugal", 2), fieldLine("Selector", acc + "AngleArg"),
         sel(acc + "AngleArg", "Particle time", 1), sel(acc + "AngleArg", "Clip time", 0),
         fieldLine("Selector", acc + "ValueArg"), sel(acc + "ValueArg", "Particle time", 1),
         sel(acc + "ValueArg", "Clip time", 0), fieldLine("Angle", acc + "Angle", ", \"" + label + " angle\"" + hide),
         fieldLine("FloatA", acc + "Value", ", \"" + label + " value\"" + hideMin), fieldLine("Geometry", acc + "Point")});
  }
  // This is field 52, the last one, yet the "ES" group lists it beside fields 21, 22, 30, 31 and
  // 33.
  l.push_back(fieldLine("Bool", "BeforehandStart", ", \"Beforehand start\""));
  // Field indices in declaration order (0-based), as the group lines carry them.
  const struct {
    std::string name, label;
    bool hidden;
    // Members are sent in the order written, which is not always ascending: "PA" has 7 before 6.
    // Fields 0, 2, 3 and 18 (Background, Mask, FirstRandom, HLScolor) belong to no group.
    std::vector<int> members;
  } groups[] = {
    {"PBS", "Particle basic settings", false, {32, 1, 26, 27, 28, 29}},
    {"LT", "Lifetime", true, {23, 24, 25}},
    {"ES", "Emitter settings", true, {33, 22, 21, 30, 31, 52}},
    {"PA", "Particle appearance", true, {4, 5, 7, 6, 8, 15, 13, 16, 14, 11, 9, 12, 10}},
    {"CC", "Color controls", true, {19, 20, 17}},
    {"MC", "Motion controls", true, {37, 38, 39, 34, 35, 36, 40, 41, 43, 42, 44, 45, 46, 47, 49, 48, 50, 51}},
  };
  // Group lines assign no ID and follow the last field, so they leave the numbering alone.
  for (const auto& g : groups) {
    l.push_back("KLDataFieldAdd( &eff.df, \"VGroup\", \"" + g.name + "\", \"" + g.label + "\"" +
                (g.hidden ? ", KLdfHideContent" : "") + " );");
    // Numbers go out in hex like the item ids: member 32, ParticleType, becomes 0x20.
    for (int m : g.members) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%X", m);
      l.push_back("DataFieldGroupItemAdd( &eff.df, \"" + g.name + "\", " + hex + " );");
    }
  }
  l.push_back("EffectAdd( eff );");
  return l;
}


} // namespace scatterex_lines

using scatterex_lines::ScatterExDeclarationLines;
