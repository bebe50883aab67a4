// What the module tells the host: the declaration lines, the fields with their
// texts, the translations, and the defaults Init sets.
#include "testmodule.h"

#include <regex>

namespace {

using Items = std::vector<std::pair<std::string, int32_t>>;

// One field as the module should declare it. Entries are filled by position, and the first four
// members are all strings, so swapping two of them still compiles and only shows up as failed
// comparisons in FieldsAndTextsOfEveryEffect. A short entry may stop early, as kInput does after
// its flags.
struct FieldSpec {
  std::string type, name, label, flags;
  // Limits for Long, FloatA and Angle fields. The other types leave both at 0, and the test
  // compares them there too, so a Bool or Selector that came back with a limit other than 0 would
  // fail.
  double min = 0, max = 0;
  std::string help = {}; // empty: no help line
  // Selector choices with their stored values, compared as a whole vector: the order the items are
  // sent in counts as much as the texts and numbers.
  Items items = {};
  // Stored names of the fields a Vgroup gathers, in the order they are added to it. Group entries
  // write an empty item list first, because members can only be reached by position through items.
  std::vector<std::string> members = {};
};

// One effect as the host should see it. Its description has no member here, so tests that need
// that text take it from the host or spell out the whole line.
struct EffectSpec {
  // The sign is the key used to look an effect up. The context goes with each translated text of
  // the effect and need not match the sign: Incognito is sent as "Incog" and Brightness & Contrast
  // as "Brightness Contrast".
  std::string name, sign, context;
  // In declaration order. A group comes after the fields it gathers, as in Fire, where Valid Range
  // follows FirstColor and SecondColor: its member lines refer to ids the host has already handed
  // out.
  std::vector<FieldSpec> fields;
};

// The input field shared by the filters; the sources Flame, Noise and Plasma go without it. Its
// label is sent as plain text and not through the translation, which is why the translation test
// skips the type "Input".
const FieldSpec kInput{"Input", "InputA", "Input A", "KLdfNone"};
// Flags are compared as text, so the order of the names around the bar matters: the same two flags
// the other way round would not match.
const std::string kLimits = "KLdfMinLimit|KLdfMaxLimit";

// A curve-less FloatA whose range is sent without the limit flags. FloatA fields that do carry
// KLdfMinLimit and KLdfMaxLimit, such as Maximize's Intensity, are written out in the table
// instead of going through this helper.
FieldSpec Float(std::string name, std::string label, double min, double max, std::string help)
{
  return {"FloatA", std::move(name), std::move(label), "KLdfHideCurve", min, max, std::move(help)};
}
// The twelve Threshold fields differ in name, label and help alone, so the type, the flags and the
// range 0 to 255 are fixed here.
FieldSpec Threshold(std::string name, std::string label, std::string help)
{
  return {"Long", std::move(name), std::move(label), kLimits, 0, 255, std::move(help)};
}
// Fields shared by Chaotic Fade, Dither, Fade and Random Fade. The stored name of the first switch
// differs between them (ChaoticFadeInOut, DitherInOut, FadeInOut), and it has to match the name in
// the Init test's expected calls.
std::vector<FieldSpec> FadeFields(const std::string& inOut, const std::string& label, const std::string& help,
                                  const std::string& colorHelp, bool channels)
{
  std::vector<FieldSpec> f = {kInput,
                              {"Bool", inOut, label, "KLdfNone", 0, 0, help},
                              {"RGBcolor", "Color", "Contrast Color", "KLdfNone", 0, 0, colorHelp},
                              {"Alpha", "Opacity", "Opacity", "KLdfHideCurve", 0, 0,
                               "Sets the transparency of the chosen color."}};
  // Chaotic Fade passes false and ends with four fields; the other three effects get seven. The
  // switches go last because the fields are compared index by index.
  if (channels) {
    f.push_back({"Bool", "Red", "Red", "KLdfNone", 0, 0, "Enables or disables the red channel."});
    f.push_back({"Bool", "Green", "Green", "KLdfNone", 0, 0, "Enables or disables the green channel."});
    f.push_back({"Bool", "Blue", "Blue", "KLdfNone", 0, 0, "Enables or disables the blue channel."});
  }
  return f;
}

// Alpha fields have no numeric range, so the limits stay 0. The flags are a parameter because some
// of these fields hide their curve (KLdfHideCurve) and others show it (KLdfNone).
FieldSpec Alpha(std::string name, std::string label, std::string flags, std::string help)
{
  return {"Alpha", std::move(name), std::move(label), std::move(flags), 0, 0, std::move(help)};
}
// Builds a selector with KLdfNone and no range. Edge Detection and Emboss write the same shape out
// by hand, so a change to what selectors send has to be made there as well.
FieldSpec Selector(std::string name, std::string label, std::string help, Items items)
{
  return {"Selector", std::move(name), std::move(label), "KLdfNone", 0, 0, std::move(help), std::move(items)};
}
// Deflate and Inflate differ only in the help of Intensity. The selector is stored as Direction
// but labelled Progress; its default, 2 in the Init test, is the Cycle item.
std::vector<FieldSpec> BulgeFields(const std::string& help)
{
  return {kInput, Alpha("Intensity", "Intensity", "KLdfNone", help),
          Selector("Direction", "Progress", "Sets the order the effect will be applied to the clip.",
                   {{"Forward", 0}, {"Backward", 1}, {"Cycle", 2}})};
}

// The whole module as a table, in the order the effects are declared. The tests use the position
// as well as the content: entry i is compared with the host's effect i, with Signs()[i] and with
// the effect number recorded for each translation. A new effect therefore belongs at its declared
// place, not at the end.
const std::vector<EffectSpec>& Expected()
{
  // This string and the two below are locals built on each call, while the table is filled on the
  // first call alone. That is fine because the entries hold copies, so nothing in the static table
  // refers to a local that has gone.
  const std::string dither = "Specifies whether the clip dithers in or out.";
  // Used by Snow's Intensity, Velocity and Volume, which hide the curve and enforce their limits.
  // The flag names must stay in this order to match the text the module sends.
  const std::string hideLimits = "KLdfHideCurve|KLdfMinLimit|KLdfMaxLimit";
  const std::string ditherColor = "Specifies a color for the dither effect.";
  // Built once, on the first call, so the returned reference stays good for the rest of the run.
  // Texts are matched exactly, down to the double slash in Ripple's path and the space after
  // "Effect > Original " in Swirl. The order is not alphabetical either: Denoise stands between
  // Maximize and Minimize, and sorting the table would break the comparisons by index.
  static const std::vector<EffectSpec> specs = {
      {"Filters/Special/Aged Film", "Aged Film (KL plug-in SDK effect)", "Aged Film",
       {kInput, Float("DustNum", "Amount of Particles", 0, 20,
                      "Defines the number of dust and fluff which appears in the image."),
        Float("DustSize", "Size of Particles", 0, 50,
              "Defines the size of the dust and fluff which appears in the image.")}},
      {"Filters/ColorAdjust/Brightness & Contrast", "Brightness & Contrast (KL plug-in SDK effect)",
       "Brightness Contrast",
       {kInput, Float("Brightness", "Brightness", -1, 1, "Sets the brightness of the image."),
        Float("Contrast", "Contrast", -1, 1, "Sets the contrast of the image."),
        Float("Gamma", "Gamma", -1, 1,
              "Gamma correction (depends on the brightness of midtone values produced by a device)."),
        Float("Red Gain", "Red Gain", 0.75, 1.25, "Sets the gain for the red channel."),
        Float("Red Offset", "Red Offset", -0.1, 0.1, "Sets the offset for the red channel."),
        Float("Green Gain", "Green Gain", 0.75, 1.25, "Sets the gain for the green channel."),
        Float("Green Offset", "Green Offset", -0.1, 0.1, "Sets the offset for the green channel."),
        Float("Blue Gain", "Blue Gain", 0.75, 1.25, "Sets the gain for the blue channel."),
        Float("Blue Offset", "Blue Offset", -0.1, 0.1, "Sets the offset for the blue channel.")}},
      {"Filters/Fade/Chaotic Fade", "Chaotic Fade (KL plug-in SDK effect)", "Chaotic Fade",
       FadeFields("ChaoticFadeInOut", "Dither In", dither, ditherColor, false)},
      {"Filters/ColorAdjust/Colorize", "Colorize (KL plug-in SDK effect)", "Colorize",
       {kInput, Float("Red", "Red", -255, 255, "Sets the spectre for the red channel."),
        Float("Green", "Green", -255, 255, "Sets the spectre for the green channel."),
        Float("Blue", "Blue", -255, 255, "Sets the spectre for the blue channel.")}},
      {"Filters/3D Warp/Deflate", "Deflate (KL plug-in SDK effect)", "Deflate",
       BulgeFields("This option specifies the intensity of the deflating process.")},
      {"Filters/Fade/Dither", "Dither (KL plug-in SDK effect)", "Dither",
       FadeFields("DitherInOut", "Dither In", dither, ditherColor, true)},
      {"Filters/Standard/Edge Detection", "Edge Detection (KL plug-in SDK effect)", "Edge Detection",
       {kInput,
        {"Alpha", "Intensity", "Intensity", "KLdfNone", 0, 0, "Specifies the strength of the effect."},
        {"Selector", "Direction", "Filter Type", "KLdfNone", 0, 0, "Sets a certain filter type for edge detection.",
         {{"Sobel", 0}, {"Laplace", 1}}}}},
      {"Filters/Standard/Emboss", "Emboss (KL plug-in SDK effect)", "Emboss",
       {kInput,
        {"Alpha", "Intensity", "Intensity", "KLdfNone", 0, 0, "Specifies the strength of the effect."},
        {"Selector", "Direction", "Direction", "KLdfNone", 0, 0,
         "Specifies the direction of the relief's dropping shadow.",
         {{"North", 0}, {"Northwest", 1}, {"West", 2}, {"Southwest", 3}, {"South", 4}, {"Southeast", 5},
          {"East", 6}, {"Northeast", 7}}}}},
      {"Filters/Fade/Fade", "Fade (KL plug-in SDK effect)", "Fade",
       FadeFields("FadeInOut", "Fade In", "Specifies whether the clip fades in or out.",
                  "Specifies a color for the fade effect.", true)},
      {"Filters/Weather/Fire", "Fire (KV-Effect converted to SDK)", "Fire",
       {kInput,
        {"FloatA", "Velocity", "Velocity", kLimits, 1, 9, "Sets the intensity of the fire's motion."},
        {"RGBcolor", "FirstColor", "First Color", "KLdfHideCurve"},
        {"RGBcolor", "SecondColor", "Second Color", "KLdfHideCurve"},
        {"Vgroup", "Valid Range", "Color of Fire", "KLdfHideContent", 0, 0, "Specifies two colors for the fire.", {},
         {"FirstColor", "SecondColor"}}}},
      {"Filters/Weather/Fireworks", "Fireworks (KV-Effect converted to SDK)", "Fireworks",
       {kInput,
        {"Long", "Number", "Number of Bangs (1..30)", kLimits, 1, 30, "Sets the amount of the fireworks' explosions."},
        {"Long", "Velocity", "Living Time of Bangs (1..9)", "KLdfNone", 1, 9,
         "Sets the duration of the fireworks' explosions."},
        {"Long", "Variation", "Variation (1..999)", "KLdfNone", 1, 999,
         "Specifies the appearance of the explosions."}}},
      {"Sources/Flame", "Flame (KL plug-in SDK effect)", "Flame",
       {Alpha("Opacity", "Opacity", "KLdfHideCurve", "Specifies the transparency of the flame."),
        {"Long", "Turbulence", "Turbulence (1..32)", kLimits, 1, 32,
         "Determines the flame's movement and animation speed."},
        {"FloatA", "Granularity", "Granularity", kLimits, 0, 32, "Determines the quality of the flame."},
        {"FloatA", "Slope", "Slope", kLimits, 0, 4, "Specifies the height of the flame."},
        {"FloatA", "Velocity", "Velocity", kLimits, 1, 100, "Sets the strength of the flame's motion."}}},
      {"Filters/Special/Flip", "Flip (KL plug-in SDK effect)", "Flip",
       {kInput, Selector("Direction", "Direction", "Specifies the direction the clip will be flipped.",
                         {{"Horizontal", 0}, {"Vertical", 1}, {"Both", 2}})}},
      {"Filters/Weather/Flying Object", "Flying Object (KL plug-in SDK effect)", "FlyingObject",
       {kInput,
        Alpha("X-PathSettings", "X-coordinate", "KLdfHideCurve",
              "Sets the starting point and the path of the flying object."),
        Alpha("Y-PathSettings", "Y-coordinate", "KLdfHideCurve",
              "Sets the starting point and the path of the flying object."),
        {"RGBcolor", "Color", "Additional Color", "KLdfNone", 0, 0,
         "Defines an additional color (apart from white) for the flying object."},
        {"Long", "Smooth", "Smooth (1..5)", kLimits, 1, 5, "Blurs the flying object and its tail."}}},
      {"Filters/Special/Frame", "Frame (KL plug-in SDK effect)", "Frame",
       {kInput, Alpha("Appearance", "Appearance", "KLdfNone", "Specifies the visible area of the clip."),
        {"RGBcolor", "Color1", "First Color", "KLdfNone", 0, 0, "Defines the first frame color."},
        {"RGBcolor", "Color2", "Second Color", "KLdfNone", 0, 0, "Defines the second frame color."},
        {"Long", "Variation", "Variation (1..5000)", kLimits, 1, 5000, "Specifies a particular frame type."}}},
      {"Filters/2D Warp/Glue", "Glue (KL plug-in SDK effect)", "Glue",
       {kInput, Alpha("Intensity", "Intensity", "KLdfNone", "Specifies the intensity the picture will be distorted."),
        Selector("Direction", "Pull Direction", "Specifies the direction the image will be smeared.",
                 {{"Horizontal", 0}, {"Vertical", 1}, {"Both", 2}}),
        Selector("Progress", "Progress", "Sets the order the effect will be applied to the clip.",
                 {{"Original -> Effect", 0}, {"Effect -> Original", 1}, {"Original -> Effect -> Original", 2}})}},
      {"Filters/Standard/Histogram", "Histogram (KL plug-in SDK effect)", "Histogram",
       {kInput,
        {"Long", "Lowest greyvalue", "Lowest Grey Value (0..128)", kLimits, 0, 128},
        {"Long", "Highest greyvalue", "Highest Grey Value (128..255)", kLimits, 128, 255},
        {"Vgroup", "Valid Range", "Valid Range", "KLdfHideContent", 0, 0, "Sets the value within the grey scale.", {},
         {"Lowest greyvalue", "Highest greyvalue"}}}},
      {"Filters/Special/Incognito", "Incognito (KL plug-in SDK effect)", "Incog",
       {kInput, Float("Intensity", "Intensity", 0, 100, "Adjusts the size of the individual pixel."),
        Float("Noise", "Noise", 0, 100, "Adds animated noise to the effect area."),
        Float("Focus X", "Focus X", -100, 100, "Defines the position of the effect on the x-axis."),
        Float("Focus Y", "Focus Y", -100, 100, "Defines the position of the effect on the y-axis."),
        Float("Size X", "Size X", 0, 100, "Defines the size of the effect on the x-axis."),
        Float("Size Y", "Size Y", 0, 100, "Defines the size of the effect on the y-axis."),
        {"Bool", "Oval", "Oval", "KLdfNone", 0, 0,
         "Specifies whether the defined area is shaped as an oval or a rectangle."}}},
      {"Filters/3D Warp/Inflate", "Inflate (KL plug-in SDK effect)", "Inflate",
       BulgeFields("This option specifies the intensity of the inflating process.")},
      {"Filters/Weather/LightningBolt", "It looks like lightning", "LightningBolt",
       {kInput, Alpha("Appearance", "Appearance of Lightning", "KLdfHideCurve", "Specifies the lightning's frequency."),
        {"RGBcolor", "Additional color", "Lightning Color", "KLdfNone", 0, 0, "Defines a lightning color."},
        {"Long", "Variations of lightning", "Variation (1..5000)", kLimits, 1, 5000,
         "Specifies a different appearance for the lightning."}}},
      {"Filters/Standard/Maximize", "Maximize (KL plug-in SDK effect)", "Maximize",
       {kInput, {"FloatA", "Intensity", "Intensity", kLimits, 1, 10, "Defines the strength of the effect."}}},
      {"Filters/Standard/Denoise", "Denoise (KL plug-in SDK effect)", "Denoise",
       {kInput, {"Long", "Intensity", "Intensity (1..11)", kLimits, 1, 11, "Defines the strength of the effect."}}},
      {"Filters/Standard/Minimize", "Minimize (KL plug-in SDK effect)", "Minimize",
       {kInput, {"FloatA", "Intensity", "Intensity", kLimits, 1, 10, "Defines the strength of the effect."}}},
      {"Filters/Paint/NewsPrint", "NewsPrint (KL plug-in SDK effect)", "Newsprint",
       {kInput, Float("Brightness", "Brightness", 0, 2, "Sets the effect's brightness for the image."),
        Float("Contrast", "Contrast", 0, 2, "Sets the effect's contrast for the picture."),
        {"Long", "Sampling", "Sampling Rate ( 0..100)", kLimits, 0, 100, "Sets the resolution of the effect."},
        Selector("DotType", "Dot Type", "Specifies the dots' appearance and distribution.",
                 {{"Uniform", 0}, {"Non-Uniform", 1}})}},
      {"Sources/Noise", "Noise (KL plug-in SDK effect)", "Noise",
       {Alpha("Opacity", "Opacity", "KLdfNone", "Specifies this source's opacity.")}},
      {"Filters/Paint/Oil Paint", "Oil Paint (KL plug-in SDK effect)", "Oilpaint",
       {kInput, {"FloatA", "Intensity", "Intensity", kLimits, 1, 20, "This option changes the effect's strength."}}},
      {"Sources/Plasma", "Plasma (KL plug-in SDK effect)", "Plasma",
       {{"FloatA", "VelocitySettings", "Velocity", kLimits, 1, 20, "Sets the animation speed of the plasma."},
        {"RGBcolor", "Color1", "First Color", "KLdfHideCurve", 0, 0, "Defines a first color for the plasma."},
        {"RGBcolor", "Color2", "Second Color", "KLdfHideCurve", 0, 0, "Defines a second color for the plasma."},
        {"RGBcolor", "Color3", "Third Color", "KLdfHideCurve", 0, 0, "Defines a third color for the plasma."},
        Alpha("Opacity", "Opacity", "KLdfNone", "Specifies the plasma's opacity."),
        {"Long", "Variations of transition", "Variation (1..5000)", kLimits, 1, 5000,
         "Specifies different plasma types."}}},
      {"Filters/Weather/Rain", "Rain (KV-Effect converted to SDK)", "Rain",
       {kInput, {"FloatA", "Intensity", "Intensity", kLimits, 1, 10, "Specifies the strength of the rain."},
        {"Angle", "Angle", "Drop Angle (135..225)", kLimits, 0.375, 0.625,
         "Defines the raindrops' angle, measured in degrees."},
        Alpha("Lambda", "Visibility", "KLdfNone", "Defines the contrast of the raindrops relative to the image.")}},
      {"Filters/Fade/Random Fade", "Random Fade (KL plug-in SDK effect)", "RandomFade",
       FadeFields("FadeInOut", "Dither In", dither, ditherColor, true)},
      {"Filters/Special/Rewind", "Rewind (KL plug-in SDK effect)", "Rewind", {kInput}},
      {"Filters/2D Warp//Ripple", "Ripple (KL plug-in SDK effect)", "Ripple",
       {kInput, Alpha("Intensity", "Intensity", "KLdfNone", "Defines the intensity of the waves."),
        Selector("Direction", "Flow Direction", "Specifies the direction the waves will flow.",
                 {{"Circle", 0}, {"Horizontal", 1}, {"Vertical", 2}}),
        Selector("Progress", "Progress", "Specifies the movement of the waves.", {{"Continuous", 0}, {"Natural", 1}}),
        {"Bool", "Flatstart", "Waves Starting Flat", "KLdfHideCurve", 0, 0,
         "Defines whether the waves starting flat or rough."},
        {"Bool", "Flatend", "Waves Ending Flat", "KLdfHideCurve", 0, 0,
         "Defines whether the waves ending flat or rough."}}},
      {"Filters/Paint/Roman Mosaic", "Roman Mosaic (KL plug-in SDK effect)", "RomanMosaic",
       {kInput, {"Long", "Sample", "Resolution (1..100)", kLimits, 1, 100, "Specifies the grid's resolution."},
        {"Long", "Space", "Space (1..10)", kLimits, 1, 10, "Defines the width of the pattern's lines."},
        {"Long", "Turbulence", "Turbulence (0..10)", kLimits, 0, 10,
         "Animates the mosaic and sets the movement speed."}}},
      {"Filters/Special/Rotate", "Rotate (KL plug-in SDK effect)", "Rotate",
       {kInput,
        Selector("Angle", "Angle", "Sets the preferred rotating angle (measured in degrees).",
                 {{"0", 0}, {"90", 1}, {"180", 2}, {"270", 3}}),
        {"Bool", "Clockwise", "Clockwise", "KLdfNone", 0, 0,
         "Specifies whether the image will be rotated clockwise or counterclockwise."}}},
      {"Filters/Weather/Rustle", "Rustle (KL plug-in SDK effect)", "Rustle",
       {kInput, Alpha("Intensity", "Intensity", "KLdfNone", "Specifies the range of distortion.")}},
      {"Filters/Standard/Sharpen", "Sharpen (KL plug-in SDK effect)", "Sharpen",
       {kInput,
        {"Long", "Intensity", "Intensity (1..5)", kLimits, 1, 5, "Specifies the intensity for sharpening the image."}}},
      {"Filters/Weather/Snow", "Snow (KL plug-in SDK effect)", "Snow",
       {kInput,
        {"RGBcolor", "Color", "Color", "KLdfHideCurve", 0, 0, "Specifies the color of the snowflakes."},
        {"FloatA", "Intensity", "Intensity", hideLimits, 0.5, 5, "Specifies the intensity of the snowflakes."},
        {"FloatA", "Velocity", "Velocity", hideLimits, 0.5, 9, "Defines the speed and movement of the snowflakes."},
        {"FloatA", "Volume", "Volume", hideLimits, 1, 30, "Specifies the snowflakes' size."},
        {"Angle", "Angle", "Angle of Fall (135..225)", kLimits, 0.375, 0.625,
         "Defines the snowflakes' angle when they fall to the ground, measured in degrees."}}},
      {"Filters/Weather/Stars", "Stars (KL plug-in SDK effect)", "Stars",
       {kInput,
        {"RGBcolor", "Color", "Color", "KLdfNone", 0, 0, "Defines a single color for the stars."},
        {"Long", "Intensity", "Intensity (1..9)", kLimits, 1, 9, "Specifies the intensity of the stars."},
        {"FloatA", "Velocity", "Velocity", kLimits, 1, 9, "Defines the speed and movement of the stars."},
        {"Long", "Shape", "Shape of Stars (1..9)", kLimits, 1, 9, "Specifies the stars' appearance."},
        {"Bool", "Motion", "Moving Stars", "KLdfHideCurve", 0, 0,
         "Specifies whether the stars will be animated or static."}}},
      {"Filters/2D Warp/Swirl", "Swirl (KL plug-in SDK effect)", "Swirl",
       {kInput, Alpha("Intensity", "Intensity", "KLdfNone", "This option sets the swirl's strength."),
        Alpha("Focus X", "Focus X", "KLdfHideCurve", "Defines the center of the swirl on the x-axis."),
        Alpha("Focus Y", "Focus Y", "KLdfHideCurve", "Defines the center of the swirl on the y-axis."),
        Selector("Direction", "Swirl Direction", "This option adjusts the direction in which the whirlpool will flow.",
                 {{"Left", 0}, {"Right", 1}}),
        Selector("Progress", "Progress", "Sets the order the effect will be applied to the clip.",
                 {{"Original > Effect", 0}, {"Effect > Original ", 1}, {"Original > Effect > Original", 2}})}},
      {"Filters/Color/Threshold", "Threshold (KL plug-in SDK effect)", "Threshold",
       {kInput,
        Threshold("LowRedStart", "Low Red Start (0..255)", "Sets the low threshold for the red channel (start)."),
        Threshold("LowRedEnd", "Low Red End (0..255)", "Sets the low threshold for the red channel (end)."),
        Threshold("HighRedStart", "High Red Start (0..255)", "Sets the high threshold for the red channel (start)."),
        Threshold("HighRedEnd", "High Red End (0..255)", "Sets the high threshold for the red channel (end)."),
        Threshold("LowGreenStart", "Low Green Start (0..255)",
                  "Sets the low threshold for the green channel (start)."),
        Threshold("LowGreenEnd", "Low Green End (0..255)", "Sets the low threshold for the green channel (end)."),
        Threshold("HighGreenStart", "High Green Start (0..255)",
                  "Sets the high threshold for the green channel (start)."),
        Threshold("HighGreenEnd", "High Green End (0..255)", "Sets the high threshold for the green channel (end)."),
        Threshold("LowBlueStart", "Low Blue Start (0..255)", "Sets the low threshold for the blue channel (start)."),
        Threshold("LowBlueEnd", "Low Blue End (0..255)", "Sets the low threshold for the blue channel (end)."),
        Threshold("HighBlueStart", "High Blue Start (0..255)",
                  "Sets the high threshold for the blue channel (start)."),
        Threshold("HighBlueEnd", "High Blue End (0..255)", "Sets the high threshold for the blue channel (end).")}},
      {"Filters/Weather/Wind", "Wind (KL plug-in SDK effect)", "Wind",
       {kInput, Alpha("Intensity", "Intensity", "KLdfNone", "Specifies the range of distortion.")}},
      {"Filters/ColorAdjust/XOR Color", "XOR Color (KL plug-in SDK effect)", "XORColor",
       {kInput, Float("RedChannel", "Red", 0, 255, "Changes the value for the red channel."),
        Float("GreenChannel", "Green", 0, 255, "Changes the value for the green channel."),
        Float("BlueChannel", "Blue", 0, 255, "Changes the value for the blue channel.")}},
  };
  return specs;
}

// Declares the module to a new host under three host names and checks each result against
// Expected(), Signs() and the shared Module(). The fields themselves are left to
// FieldsAndTextsOfEveryEffect; here the count, order, identity and callbacks matter.
TEST(Declaration, SendsTheBuiltEffectsInTheModuleOrder)
{
  for (const char* hostName : {KL_HOST_NAME, "Kelmora", ""}) {
    SCOPED_TRACE(hostName);
    // A new host for each name, so the effects and lines counted below come from this one
    // declaration and not from the round before.
    fake::Host host;
    host.hostName = hostName;
    // Declare returns how many effects it declared, so a return value that disagrees with the
    // table fails even before the host's own list is looked at.
    EXPECT_EQ(host.declare(kve::Declare), int(Expected().size()));
    // The message after << is evaluated only when the expectation fails, which means rejected is
    // not empty then; front() is not reached on an empty list.
    EXPECT_TRUE(host.rejected.empty()) << host.rejected.front();
    EXPECT_FALSE(host.foreignKey);
    // Must be an ASSERT: the loop below uses one index for the host's effects, Expected(), Signs()
    // and Module().effects, and would run past the end of a shorter list. It leaves the whole
    // test, so the remaining host names are not tried after a mismatch.
    ASSERT_EQ(host.effects.size(), Expected().size());
    for (size_t i = 0; i < host.effects.size(); ++i) {
      const fake::Effect& e = host.effects[i];
      EXPECT_EQ(e.name, Expected()[i].name);
      EXPECT_EQ(e.sign, Expected()[i].sign);
      // Ties the test library's list of signs to the same order as the table, since other tests
      // walk Signs() and look each one up.
      EXPECT_EQ(e.sign, Signs()[i]);
      EXPECT_EQ(e.version, 1u);
      EXPECT_TRUE(e.added);
      EXPECT_NE(e.init, nullptr);
      // Rewind alone pulls its input itself and hands back a picture.
      const bool pulls = e.sign == "Rewind (KL plug-in SDK effect)";
      // An effect has one kind of render or the other. For Rewind the plain render must be null
      // and the picture render present; for the rest it is the reverse, so an effect sending both
      // or neither fails one of these two lines.
      EXPECT_EQ(e.render != nullptr, !pulls);
      EXPECT_EQ(e.hasRenderPicture, pulls);
      // The effects that keep data per clip free it.
      const bool keeps = e.sign == "It looks like lightning" || e.sign == "Frame (KL plug-in SDK effect)" ||
                         e.sign == "Plasma (KL plug-in SDK effect)";
      // The flag and the pointer are checked apart, so an effect that is marked as having the
      // callback but hands over a null pointer passes here and fails on the next line.
      EXPECT_EQ(e.hasDeleteUserData, keeps);
      EXPECT_EQ(e.deleteUserData != nullptr, keeps);
      // Comparing lines between two hosts works because each effect's lines are kept in a readable
      // form, with &fn and &id in place of addresses. Raw lines hold real addresses and could
      // differ from one declaration to the next.
      EXPECT_EQ(e.lines, Module().effects[i].lines) << "the same lines under any host name";
    }
  }
}

// Checks the text in two forms. The effect's own lines have addresses, ids and string pointers
// replaced by &fn, &id, field names and the strings themselves; the host's raw lines are what the
// module really sent. The first shows the wording and order, the second how pointers and ids are
// printed.
TEST(Declaration, LinesByteForByte)
{
  // Histogram shows every line form but the selector's: Long fields without
  // help, a group with its help and then its members by their stored ids.
  const std::vector<std::string> histogram = {
      "KLEffect obj; obj.Name = \"Filters/Standard/Histogram\"; obj.Sign = \"Histogram (KL plug-in SDK effect)\"; "
      "obj.Version = 0x1;",
      "obj.DescriptionW = (word *)u\"Stretches the contrast of every color channel.\";",
      "obj.InitFunction = &fn;",
      "obj.RenderVideoFunctionRT = &fn;",
      "*((int *)&id) = KLDataFieldAdd( &obj.df, \"Input\", \"InputA\", \"Input A\", KLdfNone );",
      "*((int *)&id) = KLDataFieldAdd( &obj.df, \"Long\", \"Lowest greyvalue\", (word *)u\"Lowest Grey Value "
      "(0..128)\", 0.000000,128.000000, KLdfMinLimit|KLdfMaxLimit );",
      "*((int *)&id) = KLDataFieldAdd( &obj.df, \"Long\", \"Highest greyvalue\", (word *)u\"Highest Grey Value "
      "(128..255)\", 128.000000,255.000000, KLdfMinLimit|KLdfMaxLimit );",
      "*((int *)&id) = KLDataFieldAdd( &obj.df, \"Vgroup\", \"Valid Range\", (word *)u\"Valid Range\", "
      "KLdfHideContent );",
      "KLDataFieldHelpbyId( &obj.df, Valid Range, (word *)u\"Sets the value within the grey scale.\" );",
      "DataFieldGroupItemAddById( &obj.df, Valid Range, Lowest greyvalue );",
      "DataFieldGroupItemAddById( &obj.df, Valid Range, Highest greyvalue );",
      "EffectAdd( obj );",
  };
  // The vectors are compared whole, so a line too many, a line missing or two lines swapped fails
  // just as a changed character does.
  EXPECT_EQ(Fx("Histogram (KL plug-in SDK effect)").lines, histogram);

  // Adds the selector form: the field, then its help, then one line per item with the value in
  // hexadecimal. It also has the Scaling line, which Histogram does not send and which comes right
  // before EffectAdd.
  const std::vector<std::string> edge = {
      "KLEffect obj; obj.Name = \"Filters/Standard/Edge Detection\"; obj.Sign = \"Edge Detection (KL plug-in SDK "
      "effect)\"; obj.Version = 0x1;",
      "obj.DescriptionW = (word *)u\"Shows the edges of the image.\";",
      "obj.InitFunction = &fn;",
      "obj.RenderVideoFunctionRT = &fn;",
      "*((int *)&id) = KLDataFieldAdd( &obj.df, \"Input\", \"InputA\", \"Input A\", KLdfNone );",
      "*((int *)&id) = KLDataFieldAdd( &obj.df, \"Alpha\", \"Intensity\", (word *)u\"Intensity\", KLdfNone );",
      "KLDataFieldHelpbyId( &obj.df, Intensity, (word *)u\"Specifies the strength of the effect.\" );",
      "*((int *)&id) = KLDataFieldAdd( &obj.df, \"Selector\", \"Direction\", (word *)u\"Filter Type\", KLdfNone );",
      "KLDataFieldHelpbyId( &obj.df, Direction, (word *)u\"Sets a certain filter type for edge detection.\" );",
      "DataFieldSelItemAddById( &obj.df, Direction, (word *)u\"Sobel\", 0x0 );",
      "DataFieldSelItemAddById( &obj.df, Direction, (word *)u\"Laplace\", 0x1 );",
      "obj.Scaling = \"noscale\";",
      "EffectAdd( obj );",
  };
  EXPECT_EQ(Fx("Edge Detection (KL plug-in SDK effect)").lines, edge);

  // The raw lines of Histogram with every hexadecimal number masked: the ids
  // the host stored (1000 * the effect's place + field index here) go out in
  // decimal.
  const fake::Effect& h = Fx("Histogram (KL plug-in SDK effect)");
  // The ids are asked from the host instead of being written as numbers, so adding an effect ahead
  // of Histogram, which shifts its ids, does not break the expected lines.
  const std::string group = std::to_string(h.id("Valid Range")), low = std::to_string(h.id("Lowest greyvalue")),
                    high = std::to_string(h.id("Highest greyvalue"));
  // Eleven lines against the twelve of the readable form: the opening KLEffect line is left out
  // because it serves as the search key below. The ids sit here in decimal, so the mask does not
  // touch them, and an id sent in hexadecimal would turn into 0x# and fail. The Input label stays
  // a plain string while the other labels are pointers.
  const std::vector<std::string> raw = {
      "obj.DescriptionW = (word *)0x#;",
      "obj.InitFunction = 0x#;",
      "obj.RenderVideoFunctionRT = 0x#;",
      "*((int *)0x#) = KLDataFieldAdd( &obj.df, \"Input\", \"InputA\", \"Input A\", KLdfNone );",
      "*((int *)0x#) = KLDataFieldAdd( &obj.df, \"Long\", \"Lowest greyvalue\", (word *)0x#, 0.000000,128.000000, "
      "KLdfMinLimit|KLdfMaxLimit );",
      "*((int *)0x#) = KLDataFieldAdd( &obj.df, \"Long\", \"Highest greyvalue\", (word *)0x#, "
      "128.000000,255.000000, KLdfMinLimit|KLdfMaxLimit );",
      "*((int *)0x#) = KLDataFieldAdd( &obj.df, \"Vgroup\", \"Valid Range\", (word *)0x#, KLdfHideContent );",
      "KLDataFieldHelpbyId( &obj.df, " + group + ", (word *)0x# );",
      "DataFieldGroupItemAddById( &obj.df, " + group + ", " + low + " );",
      "DataFieldGroupItemAddById( &obj.df, " + group + ", " + high + " );",
      "EffectAdd( obj );",
  };
  const std::vector<std::string>& lines = Module().lines;
  // The opening line holds no address, so it reads the same in raw and readable form and can be
  // searched for exactly. If it is absent, find gives end() and head becomes lines.size().
  const size_t head = size_t(std::find(lines.begin(), lines.end(), histogram[0]) - lines.begin());
  // Covers both a failed search and a list that stops too soon. The last index read below is head
  // + 1 + 10, which equals head + raw.size() for the eleven lines, so this is exactly the bound
  // needed.
  ASSERT_LT(head + raw.size(), lines.size());
  // Matches capital hexadecimal digits only, which makes the mask a check of the number format
  // too: a lower-case digit would be left behind after the 0x# and the line would not match.
  static const std::regex hex("0x[0-9A-F]+");
  for (size_t i = 0; i < raw.size(); ++i) EXPECT_EQ(std::regex_replace(lines[head + 1 + i], hex, "0x#"), raw[i]);
}

// The writer's forms that only later effects of the module use: a picture
// render, DeleteUserData and an Angle field.
int32_t gInput = -1, gAngle = -1;
// A placeholder that is needed only for its address: the test declares the effect but does not
// initialise or render it.
int NoInit(KLInstance*) { return 1; }
// Returns a picture instead of a plain result code. With this kind of function the expected line
// is obj.RenderVideoFunction, where the plain renders send obj.RenderVideoFunctionRT.
KLPicture* NoPicture(KLInstance*) { return nullptr; }
void NoDelete(KLInstance*) {}
// The ids go to gInput and gAngle, whose addresses are printed into the lines for the host to
// write through. They are globals, so they are still there when the host stores the ids and when
// the help line reads back the id of Angle.
const klfx::FieldDecl kLaterFields[] = {
    kve::InputAField(&gInput),
    {klfx::FieldType::Angle, &gAngle, "Angle", "Angle", "KLdfHideCurve|KLdfMinLimit|KLdfMaxLimit", -1, 1,
     "Sets the angle."},
};
// Has the same shape as the module's own Declare, so the fake host can run it in the same way. It
// declares a single effect and passes on that call's result, which the test expects to be 1.
int DeclareLater(KLInstance* inst)
{
  // Designated initialisers have to follow the order in which the struct declares its members, so
  // a new entry must be put at its proper place. No scaling is named here, and no Scaling line is
  // expected in return.
  return klfx::DeclareEffect(inst, {.name = "Filters/Special/Later",
                                    .sign = "Later",
                                    .description = "Later.",
                                    .context = "Later",
                                    .descriptionContext = "Later",
                                    .init = NoInit,
                                    .render = NoPicture,
                                    .deleteUserData = NoDelete,
                                    .fields = kLaterFields});
}

TEST(Declaration, FormsOfTheLaterEffects)
{
  fake::Host host;
  EXPECT_EQ(host.declare(DeclareLater), 1);
  // Stops the test before effects[0] is read below, in case the effect was not accepted.
  ASSERT_EQ(host.effects.size(), 1u);
  EXPECT_TRUE(host.rejected.empty()) << host.rejected.front();
  // Fixes where the extra lines go: DeleteUserData straight after the render function and ahead of
  // the fields. The Angle line shows a negative limit, printed with six decimals like the others.
  const std::vector<std::string> want = {
      "KLEffect obj; obj.Name = \"Filters/Special/Later\"; obj.Sign = \"Later\"; obj.Version = 0x1;",
      "obj.DescriptionW = (word *)u\"Later.\";",
      "obj.InitFunction = &fn;",
      "obj.RenderVideoFunction = &fn;",
      "obj.DeleteUserData = &fn;",
      "*((int *)&id) = KLDataFieldAdd( &obj.df, \"Input\", \"InputA\", \"Input A\", KLdfNone );",
      "*((int *)&id) = KLDataFieldAdd( &obj.df, \"Angle\", \"Angle\", (word *)u\"Angle\", -1.000000,1.000000, "
      "KLdfHideCurve|KLdfMinLimit|KLdfMaxLimit );",
      "KLDataFieldHelpbyId( &obj.df, Angle, (word *)u\"Sets the angle.\" );",
      "EffectAdd( obj );",
  };
  EXPECT_EQ(host.effects[0].lines, want);
}

// Compares what the shared host made of the lines with the table, field by field. Both scoped
// traces matter for reading a failure, as names such as Intensity and Direction occur in many
// effects.
TEST(Declaration, FieldsAndTextsOfEveryEffect)
{
  for (const EffectSpec& spec : Expected()) {
    SCOPED_TRACE(spec.sign);
    const fake::Effect& e = Fx(spec.sign);
    // Guards the indexing of e.fields below. A wrong count ends the whole test, so effects later
    // in the table are not checked until it is put right.
    ASSERT_EQ(e.fields.size(), spec.fields.size());
    for (size_t i = 0; i < spec.fields.size(); ++i) {
      const FieldSpec& want = spec.fields[i];
      const fake::Field& got = e.fields[i];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(got.type, want.type);
      EXPECT_EQ(got.name, want.name);
      EXPECT_EQ(got.label, want.label);
      EXPECT_EQ(got.flags, want.flags);
      // Whether numbers are sent depends on the type, not on the flags: Fireworks' Velocity has
      // KLdfNone and still sends 1 and 9. Alpha, Bool, Selector, RGBcolor, Input and Vgroup send
      // none.
      EXPECT_EQ(got.ranged, want.type == "Long" || want.type == "FloatA" || want.type == "Angle");
      // Exact comparison of doubles holds because the limits need at most six decimals, which is
      // what the lines print: 0.375 goes out as 0.375000 and reads back the same. A limit with
      // more decimals would not survive the trip.
      EXPECT_EQ(got.min, want.min);
      EXPECT_EQ(got.max, want.max);
      // Checked apart from the text, so that a help line sent with an empty text is told from no
      // help line at all, as for Histogram's two Long fields.
      EXPECT_EQ(got.hasHelp, !want.help.empty());
      EXPECT_EQ(got.help, want.help);
      EXPECT_EQ(got.items, want.items);
      EXPECT_EQ(got.members, want.members);
    }
  }
}

// The first loop checks the timing of the translations, the second their content and order. Both
// read one recording, in which linesBefore is the number of lines the host had received when the
// text was asked for, and so the index of the line that came next.
TEST(Declaration, EachTranslationIsSentBeforeTheNextIsAskedFor)
{
  fake::Host host;
  host.declare(kve::Declare);
  const auto& tr = host.translations;
  ASSERT_FALSE(tr.empty());
  // The line sent right after a translation is the one that prints it (the
  // fake host reads the text as the line runs, so a text overwritten by a
  // later translation would show in the fields' texts too).
  for (size_t k = 0; k < tr.size(); ++k) {
    // The count is about to be used as an index. A text translated after the last line would have
    // no line to print it, and would read past the end.
    ASSERT_LT(tr[k].linesBefore, host.lines.size());
    // Translated texts go out as pointers, so the next line must hold one. For Histogram, the
    // description is translated after the KLEffect line, and the line that follows is
    // obj.DescriptionW = (word *)0x...
    EXPECT_NE(host.lines[tr[k].linesBefore].find("(word *)0x"), std::string::npos) << tr[k].text;
    if (k + 1 < tr.size()) {
      // Strictly greater, because two texts asked for in a row would have the same count: the
      // second could then replace the first before it was sent.
      EXPECT_GT(tr[k + 1].linesBefore, tr[k].linesBefore) << tr[k].text;
    }
  }

  // Per effect: the description, then every label, help and item text but
  // the Input's, in line order, all in the effect's one context word.
  size_t k = 0;
  for (size_t i = 0; i < Expected().size(); ++i) {
    const EffectSpec& spec = Expected()[i];
    SCOPED_TRACE(spec.sign);
    // The description comes from the host because the table has none. This entry therefore checks
    // that the text was translated first and in the right context, not how it is worded.
    std::vector<std::string> texts = {host.effects[i].description};
    for (const FieldSpec& f : spec.fields) {
      if (f.type == "Input") continue;
      texts.push_back(f.label);
      if (!f.help.empty()) texts.push_back(f.help);
      // Items come after the help, in the same order as their lines. Edge Detection gives seven
      // texts: the description, Intensity and its help, Filter Type and its help, Sobel, Laplace.
      // Group members add nothing, as their lines hold ids only.
      for (const auto& item : f.items) texts.push_back(item.first);
    }
    for (const std::string& text : texts) {
      // k runs on across the effects without a reset, so one missing text shifts the ones after
      // it; this stops the test before k can run off the recorded list.
      ASSERT_LT(k, tr.size());
      EXPECT_EQ(tr[k].effect, int(i));
      EXPECT_EQ(tr[k].text, text);
      EXPECT_EQ(tr[k].context, spec.context) << text;
      ++k;
    }
  }
  // Catches translations left over at the end, which the loop above would not notice because it
  // follows the table and not the recording.
  EXPECT_EQ(k, tr.size());
}

// Each expected string is one setter call: the kind, the field's name and the value. Float and
// Color calls also have the position of the key after the @, so a field set at several positions
// appears several times, while Long calls have none. Input and Vgroup fields get no default, which
// is why Rewind's list is empty.
TEST(Init, SetsTheDefaultsInOrder)
{
  // Used as it stands for Fade and Random Fade. The copy below only renames the first switch, for
  // Dither.
  const std::vector<std::string> fade = {"Long FadeInOut 1", "Color Color 0 0 0 @1", "Float Opacity 1 @1",
                                         "Long Red 1", "Long Green 1", "Long Blue 1"};
  std::vector<std::string> dither = fade;
  dither[0] = "Long DitherInOut 1";
  std::vector<std::string> threshold;
  // Gives twelve calls, all four limits of red first, then green, then blue, in the order the
  // fields are declared. The high limit runs from 255 to 0 and the low one stays at 0.
  for (const char* c : {"Red", "Green", "Blue"})
    for (const auto& [f, v] : std::vector<std::pair<std::string, int>>{
             {"LowStart", 0}, {"LowEnd", 0}, {"HighStart", 255}, {"HighEnd", 0}}) {
      // Puts the colour between the level and the end point. The cut is after 3 letters for Low
      // and 4 for High: "LowStart" with Red gives Low + Red + Start, "HighEnd" with Blue gives
      // High + Blue + End.
      std::string name = f.substr(0, f[0] == 'L' ? 3 : 4) + c + f.substr(f[0] == 'L' ? 3 : 4);
      threshold.push_back("Long " + name + " " + std::to_string(v));
    }
  // The order of effects is free here, that of the calls is not. Flying Object's key at 0.2 has X
  // = (cos(0.6 pi) + 1) / 2 = 0.345492 and Y = sin(0.1 pi) = 0.309017. Each lightning flash draws
  // r, sets 0 at r and 1 at r + 0.1: the first draw 6576 / 32767 = 0.20069 gives keys at 0.20069
  // and 0.30069. The second, 30221, gives 0.9223; its other key would fall at 1.0223, beyond the
  // clip, and is absent.
  const std::map<std::string, std::vector<std::string>> want = {
      {"Aged Film (KL plug-in SDK effect)", {"Float DustNum 10 @1", "Float DustSize 20 @1"}},
      {"Flip (KL plug-in SDK effect)", {"Long Direction 0"}},
      {"Incognito (KL plug-in SDK effect)",
       {"Float Intensity 95 @1", "Float Noise 0 @1", "Float Focus X 0 @1", "Float Focus Y 0 @1", "Float Size X 80 @1",
        "Float Size Y 80 @1", "Long Oval 0"}},
      {"NewsPrint (KL plug-in SDK effect)",
       {"Float Brightness 1 @1", "Float Contrast 1 @1", "Long Sampling 0", "Long DotType 1"}},
      {"Oil Paint (KL plug-in SDK effect)", {"Float Intensity 10 @1"}},
      {"Rewind (KL plug-in SDK effect)", {}},
      {"Roman Mosaic (KL plug-in SDK effect)", {"Long Sample 4", "Long Space 1", "Long Turbulence 0"}},
      {"Rotate (KL plug-in SDK effect)", {"Long Angle 1", "Long Clockwise 1"}},
      {"Brightness & Contrast (KL plug-in SDK effect)",
       {"Float Brightness 0 @1", "Float Contrast 0 @1", "Float Gamma 0 @1", "Float Red Gain 1 @1",
        "Float Red Offset 0 @1", "Float Green Gain 1 @1", "Float Green Offset 0 @1", "Float Blue Gain 1 @1",
        "Float Blue Offset 0 @1"}},
      {"Chaotic Fade (KL plug-in SDK effect)",
       {"Long ChaoticFadeInOut 1", "Color Color 0 0 0 @1", "Float Opacity 1 @1"}},
      {"Colorize (KL plug-in SDK effect)", {"Float Red 0 @1", "Float Green 0 @1", "Float Blue 64 @1"}},
      {"Deflate (KL plug-in SDK effect)", {"Float Intensity 0.2 @1", "Long Direction 2"}},
      {"Dither (KL plug-in SDK effect)", dither},
      {"Edge Detection (KL plug-in SDK effect)", {"Float Intensity 0.2 @1", "Long Direction 0"}},
      {"Emboss (KL plug-in SDK effect)", {"Float Intensity 0.1 @1", "Long Direction 5"}},
      {"Fade (KL plug-in SDK effect)", fade},
      {"Fire (KV-Effect converted to SDK)",
       {"Float Velocity 1 @1", "Color FirstColor 96 255 255 @1", "Color SecondColor 0 0 255 @1"}},
      {"Fireworks (KV-Effect converted to SDK)", {"Long Number 10", "Long Velocity 2", "Long Variation 50"}},
      {"Flame (KL plug-in SDK effect)",
       {"Float Opacity 0.5 @1", "Long Turbulence 8", "Float Granularity 4 @1", "Float Slope 2 @1",
        "Float Velocity 10 @1"}},
      {"Flying Object (KL plug-in SDK effect)",
       {"Float X-PathSettings 1 @0", "Float Y-PathSettings 0 @0", "Float X-PathSettings 0.345492 @0.2",
        "Float Y-PathSettings 0.309017 @0.2", "Float X-PathSettings 0.0954915 @0.4",
        "Float Y-PathSettings 0.587785 @0.4", "Float X-PathSettings 0.904508 @0.6",
        "Float Y-PathSettings 0.809017 @0.6", "Float X-PathSettings 0.654509 @0.8",
        // (cos 3 pi + 1) / 2 with pi as 3.1415926: a hair above 0.
        "Float Y-PathSettings 0.951057 @0.8", "Float X-PathSettings 6.43929e-15 @1", "Float Y-PathSettings 1 @1",
        "Color Color 255 0 0 @1", "Long Smooth 1"}},
      {"Frame (KL plug-in SDK effect)",
       {"Long Variation 1995", "Color Color1 100 20 200 @1", "Color Color2 255 200 100 @1", "Float Appearance 0 @0",
        "Float Appearance 0.23 @0.3", "Float Appearance 0.23 @0.7", "Float Appearance 0 @1"}},
      {"Glue (KL plug-in SDK effect)", {"Float Intensity 0.2 @1", "Long Direction 0", "Long Progress 0"}},
      {"Histogram (KL plug-in SDK effect)", {"Long Lowest greyvalue 32", "Long Highest greyvalue 224"}},
      {"Inflate (KL plug-in SDK effect)", {"Float Intensity 0.2 @1", "Long Direction 2"}},
      // Five random flashes from the generator seeded with 2002.
      {"It looks like lightning",
       {"Long Variations of lightning 2002", "Color Additional color 255 0 0 @1", "Float Appearance 0 @0.20069",
        "Float Appearance 1 @0.30069", "Float Appearance 0 @0.9223", "Float Appearance 0 @0.0809656",
        "Float Appearance 1 @0.180966", "Float Appearance 0 @0.251198", "Float Appearance 1 @0.351198",
        "Float Appearance 0 @0.45146", "Float Appearance 1 @0.55146"}},
      {"Maximize (KL plug-in SDK effect)", {"Float Intensity 3 @1"}},
      {"Denoise (KL plug-in SDK effect)", {"Long Intensity 3"}},
      {"Minimize (KL plug-in SDK effect)", {"Float Intensity 3 @1"}},
      {"Noise (KL plug-in SDK effect)", {"Float Opacity 1 @1"}},
      {"Plasma (KL plug-in SDK effect)",
       {"Long Variations of transition 2022", "Color Color1 0 128 128 @1", "Color Color2 0 255 255 @1",
        "Color Color3 255 0 255 @1", "Float VelocitySettings 3 @0.6666", "Float Opacity 1 @1"}},
      {"Rain (KV-Effect converted to SDK)", {"Float Intensity 5 @1", "Float Angle 0.5 @1", "Float Lambda 0.25 @1"}},
      {"Random Fade (KL plug-in SDK effect)", fade},
      {"Ripple (KL plug-in SDK effect)",
       {"Float Intensity 0.2 @1", "Long Direction 0", "Long Progress 0", "Long Flatstart 0", "Long Flatend 0"}},
      {"Sharpen (KL plug-in SDK effect)", {"Long Intensity 1"}},
      {"Snow (KL plug-in SDK effect)",
       {"Color Color 255 255 255 @1", "Float Intensity 2 @1", "Float Velocity 1 @1", "Float Volume 10 @1",
        "Float Angle 0.5 @1"}},
      {"Stars (KL plug-in SDK effect)",
       {"Color Color 0 0 255 @1", "Long Intensity 5", "Float Velocity 3 @1", "Long Shape 7", "Long Motion 1"}},
      {"Swirl (KL plug-in SDK effect)",
       {"Float Intensity 0.5 @1", "Float Focus X 0.5 @1", "Float Focus Y 0.5 @1", "Long Direction 0",
        "Long Progress 0"}},
      {"Rustle (KL plug-in SDK effect)", {"Float Intensity 0.1 @1"}},
      {"Threshold (KL plug-in SDK effect)", threshold},
      {"Wind (KL plug-in SDK effect)", {"Float Intensity 0.2 @1"}},
      {"XOR Color (KL plug-in SDK effect)",
       {"Float BlueChannel 0 @0", "Float GreenChannel 0 @0", "Float RedChannel 0 @0", "Float BlueChannel 255 @1",
        "Float GreenChannel 0 @1", "Float RedChannel 255 @1"}},
  };
  // With equal sizes and each sign found by at() below, the map can hold no entry for an effect
  // the module does not declare.
  ASSERT_EQ(want.size(), Signs().size());
  for (const std::string& sign : Signs()) {
    SCOPED_TRACE(sign);
    const fake::Effect& e = Fx(sign);
    // Starts at 0, so that an Init which is not run, or whose result is not stored, cannot pass
    // for the 1 expected below.
    int result = 0;
    const fake::Clip clip = Module().init(e, &result);
    EXPECT_EQ(result, 1);
    // The calls are recorded by id, and the effect is passed along to turn the ids into names.
    // Numbers are compared as printed, with about six significant digits, so a difference further
    // down does not show. A sign that is not in the map makes at() throw, which fails the test.
    EXPECT_EQ(clip.namedCalls(e), want.at(sign));
  }
}

} // namespace
