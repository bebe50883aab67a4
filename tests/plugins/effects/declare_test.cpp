// Declaration lines of the module under each host name, and the defaults its
// Init callbacks give a new clip.
#include "fakehost.h"
#include "scatterexlines.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Fills the fake host's name table so that code addresses in the declaration text can be matched
// against readable names such as Copy_Init, which is what the expected lists below contain. Code
// addresses are not fixed values, so they could not be written into an expected string. Both tests
// that look at callback lines call this before EffectsDeclare. A newly declared callback needs a
// row here as well as a line in its expected list.
void nameCallbacks(FakeHost& h)
{
  // A common pointer type lets one table hold the callbacks whatever their signatures are. Row
  // order has no meaning, since the rows are stored by address. The names do matter: each must
  // equal the word after the equals sign in an expected line, for example Copy_Init in
  // "eff.InitFunction = Copy_Init;".
  const std::pair<const void*, const char*> fns[] = {
    {reinterpret_cast<const void*>(&Copy_Init), "Copy_Init"},
    {reinterpret_cast<const void*>(&Copy_RenderVideo), "Copy_RenderVideo"},
    {reinterpret_cast<const void*>(&SolidColor_Init), "SolidColor_Init"},
    {reinterpret_cast<const void*>(&SolidColor_RenderVideo), "SolidColor_RenderVideo"},
    {reinterpret_cast<const void*>(&Blur_Init), "Blur_Init"},
    {reinterpret_cast<const void*>(&Blur_RenderVideo), "Blur_RenderVideo"},
    {reinterpret_cast<const void*>(&Gradient_Init), "Gradient_Init"},
    {reinterpret_cast<const void*>(&Gradient_RenderVideo), "Gradient_RenderVideo"},
    {reinterpret_cast<const void*>(&Mix_Init), "Mix_Init"},
    {reinterpret_cast<const void*>(&Mix_RenderVideo), "Mix_RenderVideo"},
    {reinterpret_cast<const void*>(&Bluescreen_Init), "Bluescreen_Init"},
    {reinterpret_cast<const void*>(&Bluescreen_RenderVideo), "Bluescreen_RenderVideo"},
    {reinterpret_cast<const void*>(&Bluescreen_RenderVideoRT), "Bluescreen_RenderVideoRT"},
    {reinterpret_cast<const void*>(&PasterTool_Init), "PasterTool_Init"},
    {reinterpret_cast<const void*>(&PasterTool_RenderVideo), "PasterTool_RenderVideo"},
    {reinterpret_cast<const void*>(&Overlay_Init), "Overlay_Init"},
    {reinterpret_cast<const void*>(&Overlay_RenderVideo), "Overlay_RenderVideo"},
    {reinterpret_cast<const void*>(&Overlay_RenderVideoRT), "Overlay_RenderVideoRT"},
    {reinterpret_cast<const void*>(&ColorKeyerTR5_Init), "ColorKeyerTR5_Init"},
    {reinterpret_cast<const void*>(&ColorKeyerTR5_RenderVideoRT), "ColorKeyerTR5_RenderVideoRT"},
    {reinterpret_cast<const void*>(&ColorKeyerKL1_Init), "ColorKeyerKL1_Init"},
    {reinterpret_cast<const void*>(&ColorKeyerKL1_RenderVideo), "ColorKeyerKL1_RenderVideo"},
    {reinterpret_cast<const void*>(&AlphaEx_Init), "AlphaEx_Init"},
    {reinterpret_cast<const void*>(&AlphaEx_RenderVideo), "AlphaEx_RenderVideo"},
    {reinterpret_cast<const void*>(&UniKeyer_Init), "UniKeyer_Init"},
    {reinterpret_cast<const void*>(&UniKeyer_RenderVideo), "UniKeyer_RenderVideo"},
    {reinterpret_cast<const void*>(&MediaSource_Init), "MediaSource_Init"},
    {reinterpret_cast<const void*>(&VideoSource_Init), "VideoSource_Init"},
    {reinterpret_cast<const void*>(&AudioSource_Init), "AudioSource_Init"},
    {reinterpret_cast<const void*>(&MediaSource_Probe), "MediaSource_Probe"},
    {reinterpret_cast<const void*>(&VideoSource_Probe), "VideoSource_Probe"},
    {reinterpret_cast<const void*>(&AudioSource_Probe), "AudioSource_Probe"},
    {reinterpret_cast<const void*>(&MediaSource_InitByMedia), "MediaSource_InitByMedia"},
    {reinterpret_cast<const void*>(&VideoSource_InitByMedia), "VideoSource_InitByMedia"},
    {reinterpret_cast<const void*>(&AudioSource_InitByMedia), "AudioSource_InitByMedia"},
    {reinterpret_cast<const void*>(&Source_Trim), "Source_Trim"},
    {reinterpret_cast<const void*>(&MediaSource_DialogOpen), "MediaSource_DialogOpen"},
    {reinterpret_cast<const void*>(&AudioSource_DialogOpen), "AudioSource_DialogOpen"},
    {reinterpret_cast<const void*>(&Source_DialogItemEdit), "Source_DialogItemEdit"},
    {reinterpret_cast<const void*>(&Source_DeleteUserData), "Source_DeleteUserData"},
    {reinterpret_cast<const void*>(&MediaSource_RenderVideo), "MediaSource_RenderVideo"},
    {reinterpret_cast<const void*>(&VideoSource_RenderVideoRT), "VideoSource_RenderVideoRT"},
    {reinterpret_cast<const void*>(&MediaSource_RenderAudio), "MediaSource_RenderAudio"},
    {reinterpret_cast<const void*>(&AudioSource_RenderAudio), "AudioSource_RenderAudio"},
    {reinterpret_cast<const void*>(&Clouds_Init), "Clouds_Init"},
    {reinterpret_cast<const void*>(&Clouds_RenderVideo), "Clouds_RenderVideo"},
    {reinterpret_cast<const void*>(&Recolor_Init), "Recolor_Init"},
    {reinterpret_cast<const void*>(&Recolor_RenderVideo), "Recolor_RenderVideo"},
    {reinterpret_cast<const void*>(&Spread_Init), "Spread_Init"},
    {reinterpret_cast<const void*>(&Spread_RenderVideo), "Spread_RenderVideo"},
    {reinterpret_cast<const void*>(&Deinterlace_Init), "Deinterlace_Init"},
    {reinterpret_cast<const void*>(&Deinterlace_RenderVideo), "Deinterlace_RenderVideo"},
    {reinterpret_cast<const void*>(&Deinterlace_RenderVideoRT), "Deinterlace_RenderVideoRT"},
    {reinterpret_cast<const void*>(&DeinterlaceBasic_Init), "DeinterlaceBasic_Init"},
    {reinterpret_cast<const void*>(&DeinterlaceBasic_RenderVideo), "DeinterlaceBasic_RenderVideo"},
    {reinterpret_cast<const void*>(&DeinterlaceBasic_RenderVideoRT), "DeinterlaceBasic_RenderVideoRT"},
    {reinterpret_cast<const void*>(&CropTR5_Init), "CropTR5_Init"},
    {reinterpret_cast<const void*>(&CropTR5_RenderVideoRT), "CropTR5_RenderVideoRT"},
    {reinterpret_cast<const void*>(&CropKL2_Init), "CropKL2_Init"},
    {reinterpret_cast<const void*>(&CropKL2_RenderVideo), "CropKL2_RenderVideo"},
    {reinterpret_cast<const void*>(&PerspectiveTR5_Init), "PerspectiveTR5_Init"},
    {reinterpret_cast<const void*>(&PerspectiveTR5_RenderVideoRT), "PerspectiveTR5_RenderVideoRT"},
    {reinterpret_cast<const void*>(&PerspectiveKL2_Init), "PerspectiveKL2_Init"},
    {reinterpret_cast<const void*>(&PerspectiveKL2_RenderVideo), "PerspectiveKL2_RenderVideo"},
    {reinterpret_cast<const void*>(&DropShadowKL2_Init), "DropShadowKL2_Init"},
    {reinterpret_cast<const void*>(&DropShadowKL2_RenderVideo), "DropShadowKL2_RenderVideo"},
    {reinterpret_cast<const void*>(&DropShadowTR_Init), "DropShadowTR_Init"},
    {reinterpret_cast<const void*>(&DropShadowTR_RenderVideoRT), "DropShadowTR_RenderVideoRT"},
    {reinterpret_cast<const void*>(&Aureole_Init), "Aureole_Init"},
    {reinterpret_cast<const void*>(&Aureole_RenderVideo), "Aureole_RenderVideo"},
    {reinterpret_cast<const void*>(&Bump_Init), "Bump_Init"},
    {reinterpret_cast<const void*>(&Bump_RenderVideo), "Bump_RenderVideo"},
    {reinterpret_cast<const void*>(&TimeWarp_Init), "TimeWarp_Init"},
    {reinterpret_cast<const void*>(&TimeWarp_RenderVideo), "TimeWarp_RenderVideo"},
    {reinterpret_cast<const void*>(&TimeWarp_DialogOpen), "TimeWarp_DialogOpen"},
    {reinterpret_cast<const void*>(&TimeWarp_DialogItemEdit), "TimeWarp_DialogItemEdit"},
    {reinterpret_cast<const void*>(&SineGen_Init), "SineGen_Init"},
    {reinterpret_cast<const void*>(&SineGen_RenderAudio), "SineGen_RenderAudio"},
    {reinterpret_cast<const void*>(&AudioSwitcher_Init), "AudioSwitcher_Init"},
    {reinterpret_cast<const void*>(&AudioSwitcher_RenderAudio), "AudioSwitcher_RenderAudio"},
    {reinterpret_cast<const void*>(&AudioSwitcher_DialogOpen), "AudioSwitcher_DialogOpen"},
    {reinterpret_cast<const void*>(&AudioSwitcher_DialogItemEdit), "AudioSwitcher_DialogItemEdit"},
    {reinterpret_cast<const void*>(&ChainMix_Init), "ChainMix_Init"},
    {reinterpret_cast<const void*>(&ChainMix_RenderVideo), "ChainMix_RenderVideo"},
    {reinterpret_cast<const void*>(&MotionBlur_Init), "MotionBlur_Init"},
    {reinterpret_cast<const void*>(&MotionBlur_RenderVideo), "MotionBlur_RenderVideo"},
    {reinterpret_cast<const void*>(&Shutter_Init), "Shutter_Init"},
    {reinterpret_cast<const void*>(&Shutter_RenderVideo), "Shutter_RenderVideo"},
    {reinterpret_cast<const void*>(&Switcher_Init), "Switcher_Init"},
    {reinterpret_cast<const void*>(&Crumble_Init), "Crumble_Init"},
    {reinterpret_cast<const void*>(&Crumble_RenderVideo), "Crumble_RenderVideo"},
    {reinterpret_cast<const void*>(&Switcher_RenderVideo), "Switcher_RenderVideo"},
    {reinterpret_cast<const void*>(&Switcher_OnDialogOpen), "Switcher_OnDialogOpen"},
    {reinterpret_cast<const void*>(&Switcher_OnDialogItemEdit), "Switcher_OnDialogItemEdit"},
    {reinterpret_cast<const void*>(&DrawGeometry_Init), "DrawGeometry_Init"},
    {reinterpret_cast<const void*>(&DrawGeometry_RenderVideo), "DrawGeometry_RenderVideo"},
    {reinterpret_cast<const void*>(&FillGeometry_Init), "FillGeometry_Init"},
    {reinterpret_cast<const void*>(&FillGeometry_RenderVideo), "FillGeometry_RenderVideo"},
    {reinterpret_cast<const void*>(&StarGenerator_Init), "StarGenerator_Init"},
    {reinterpret_cast<const void*>(&Wiper_Init), "Wiper_Init"},
    {reinterpret_cast<const void*>(&Wiper_RenderVideo), "Wiper_RenderVideo"},
    {reinterpret_cast<const void*>(&StarGenerator_RenderVideo), "StarGenerator_RenderVideo"},
    {reinterpret_cast<const void*>(&StarGenerator_OnDialogOpen), "StarGenerator_OnDialogOpen"},
    {reinterpret_cast<const void*>(&Mapper_Init), "Mapper_Init"},
    {reinterpret_cast<const void*>(&Mapper_RenderVideo), "Mapper_RenderVideo"},
    {reinterpret_cast<const void*>(&DottedShape_Init), "DottedShape_Init"},
    {reinterpret_cast<const void*>(&DottedShape_RenderVideo), "DottedShape_RenderVideo"},
    {reinterpret_cast<const void*>(&Lightning_Init), "Lightning_Init"},
    {reinterpret_cast<const void*>(&Lightning_RenderVideo), "Lightning_RenderVideo"},
    {reinterpret_cast<const void*>(&ScatterEx_Init), "ScatterEx_Init"},
    {reinterpret_cast<const void*>(&ScatterEx_RenderVideo), "ScatterEx_RenderVideo"},
  };
  // The address becomes an integer key, the numeric form that the module prints into its lines.
  // Assignment overwrites, so if two callbacks ever shared one address, the later row would supply
  // the name for both.
  for (auto [fn, name] : fns) h.names[uintptr_t(fn)] = name;
}

// Neighbouring string literals without a comma between them merge into one element, which is how
// long lines are wrapped here and in the lists below. This list has twelve literals but ten
// strings, because the description is written as three pieces. A comma dropped or added by mistake
// still compiles and shifts every later line, so check the commas first when a comparison fails.
const Lines kCopy = {
  "KLEffect eff;",
  "eff.Sign = \"Copy (KL2)\";",
  "eff.Name = \"Filters/Copy\";",
  "eff.Version = 10;",
  "eff.Description = (char *)S[This effect simply copies input image to the output. 'Copy' effect is usefull "
  "when you need to deliver an image from upper track to the lower one over the non-empty tracks. "
  "<br><br>Required inputs: Input image.];",
  "eff.Icon = KLPicFromXPM( XPM[100x75] );",
  "eff.InitFunction = Copy_Init;",
  "eff.RenderVideoFunction = Copy_RenderVideo;",
  "DataFieldAdd( &eff.df, \"Input\", \"Input\" );",
  "EffectAdd( eff );",
};

// Field ids count from zero in the order the fields are added: Geo is 0, Color 1 and Alpha 2. The
// defaults test relies on the same numbers, expecting a colour key on field 1 and a float key on
// field 2 for Solid Color. Inserting a field in front of another therefore changes both this list
// and the expected keys. The list has no host-dependent part and is used unchanged for all three
// expected sets.
const Lines kSolid = {
  "KLEffect eff;",
  "eff.Sign = \"SolidColor KL2 native\";",
  "eff.Name = \"Sources/Solid Color\";",
  "eff.Version = 10;",
  "eff.DescriptionW = (word *)T[Solid:This effect is one of the most frequently used. It generates image of "
  "specified color and alpha. <br><br>This effects has no inputs.];",
  "eff.Icon = KLPicFromXPM( XPM[100x75] );",
  "eff.DefaultIconMode = \"One\";",
  "eff.InitFunction = SolidColor_Init;",
  "eff.RenderVideoFunction = SolidColor_RenderVideo;",
  "DataFieldAdd( &eff.df, \"Geometry\", \"Geo\" );",
  "KLDataFieldAdd( &eff.df, \"RGBColor\", \"Color\", (word *)T[Solid:Color], KLdfHideCurve );",
  "KLDataFieldAdd( &eff.df, \"Alpha\", \"Alpha\", (word *)T[Solid:Alpha], KLdfHideCurve );",
  "EffectAdd( eff );",
};

// Builds the Blur block for one menu path. The path is the sole part that varies between hosts:
// "Filters/Standard/Blur" for Tavrin and "Filters/Blur" in the other two sets. Everything else,
// the signature included, stays equal, so a change to the effect is made once here and reaches all
// the sets.
Lines blur(const char* name)
{
  // The Name line starts from a std::string because two plain character pointers cannot be joined
  // with a plus sign. The other elements are ordinary literals that the vector converts by itself.
  return {
    "KLEffect eff;",
    "eff.Sign = \"Blur 1.0 (KL2)\";",
    std::string("eff.Name = \"") + name + "\";",
    "eff.Version = 10;",
    "eff.DescriptionW = (word *)T[Blur:This effect blurs given image with specified blurriness degree. "
    "<br><br>Required inputs: Input image.];",
    "eff.Icon = KLPicFromXPM( XPM[100x75] );",
    "eff.InitFunction = Blur_Init;",
    "eff.RenderVideoFunction = Blur_RenderVideo;",
    "DataFieldAdd( &eff.df, \"Input\", \"Input\" );",
    "KLDataFieldAdd( &eff.df, \"FloatA\", \"Blurriness\", (word *)T[Blur:Blurriness], 0.0, 1.0, KLdfMinLimit );",
    "EffectAdd( eff );",
  };
}

// The Type selector has id 8, since eight fields (ids 0 to 7, Angle to Geo) are added before it,
// and its four item lines address it by that number. The fields after it take 9 for Background, 10
// for Rotation, 11 for Scale and 12 for Dither; the defaults test expects keys on 10 and 11.
// Comparison is letter for letter, so "RGBcolor" here and "RGBColor" in the Solid Color list are
// different text and must stay as the module prints them.
const Lines kGradient = {
  "KLEffect eff;",
  "eff.Sign = \"Gradient KL2 native\";",
  "eff.Name = \"Sources/Gradient\";",
  "eff.Version = 2;",
  "eff.DescriptionW = (word *)T[Gradient:This effect generates 2-color gradient of specified colors. You can "
  "control gradient type (Linear, Radial, Circular), transition ratio, angle, offset etc. Optionally the process "
  "can be done over the input image.];",
  "eff.Icon = KLPicFromXPM( XPM[100x75] );",
  "eff.InitFunction = Gradient_Init;",
  "eff.RenderVideoFunction = Gradient_RenderVideo;",
  "KLDataFieldAdd( &eff.df, \"Angle\", \"Angle\", (word *)T[Gradient:Angle], KLdfHideCurve );",
  "KLDataFieldAdd( &eff.df, \"RGBcolor\", \"Color1\", (word *)T[Gradient:Color1], KLdfHideCurve );",
  "KLDataFieldAdd( &eff.df, \"Alpha\", \"Alpha1\", (word *)T[Gradient:Alpha1], KLdfBothLimits|KLdfHideCurve );",
  "KLDataFieldAdd( &eff.df, \"RGBcolor\", \"Color2\", (word *)T[Gradient:Color2], KLdfHideCurve );",
  "KLDataFieldAdd( &eff.df, \"Alpha\", \"Alpha2\", (word *)T[Gradient:Alpha2], KLdfBothLimits|KLdfHideCurve );",
  "KLDataFieldAdd( &eff.df, \"FloatA\", \"Transition\", (word *)T[Gradient:Transition], 0.0, 1.0, "
  "KLdfBothLimits, 0x0 );",
  "KLDataFieldAdd( &eff.df, \"FloatA\", \"Offset\", (word *)T[Gradient:Offset], 0.0, 1.0, "
  "KLdfBothLimits|KLdfHideCurve, 0xFF00FF );",
  "KLDataFieldAdd( &eff.df, \"Geometry\", \"Geo\", (word *)T[Gradient:Geo], 0x0 );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Selector\", \"Type\", (word *)T[Gradient:Type], 0x0 );",
  "DataFieldSelItemAddById( &eff.df, 8, (word *)T[Gradient:Linear], 0x0 );",
  "DataFieldSelItemAddById( &eff.df, 8, (word *)T[Gradient:Mirrored], 0x1 );",
  "DataFieldSelItemAddById( &eff.df, 8, (word *)T[Gradient:Radial], 0x2 );",
  "DataFieldSelItemAddById( &eff.df, 8, (word *)T[Gradient:Circular], 0x3 );",
  "KLDataFieldAdd( &eff.df, \"Input\", \"Background\", (word *)T[Gradient:Background], 0x0 );",
  "KLDataFieldAdd( &eff.df, \"FloatA\", \"Rotation\", (word *)T[Gradient:Rotation], 0.0, 1.0, KLdfHideCurve, "
  "0x7FFF7F );",
  "KLDataFieldAdd( &eff.df, \"FloatA\", \"Scale\", (word *)T[Gradient:Scale], 0.01, 1.0, "
  "KLdfMinLimit|KLdfHideCurve, 0x7F3F7F );",
  "KLDataFieldAdd( &eff.df, \"Bool\", \"Dither\", (word *)T[Gradient:Dither], 0x0 );",
  "EffectAdd( eff );",
};

// Builds the Mix block for one menu path: "Transitions/Dissolve/Mix" under Tavrin,
// "Compositing/Mix" elsewhere. The two inputs take ids 0 and 1, Transition takes 2 and the hidden
// Clipping selector takes 3, which is why its one item line names field 3. Mix's Init is expected
// to key field 2 from 0.0 to 1.0, so a new clip runs through the whole transition.
Lines mix(const char* name)
{
  return {
    "KLEffect eff;",
    "eff.Sign = \"Mix KL2 native\";",
    std::string("eff.Name = \"") + name + "\";",
    "eff.Version = 1;",
    "eff.DescriptionW = (word *)T[Mix:Mixes two inputs];",
    "eff.Icon = KLPicFromXPM( XPM[100x75] );",
    "eff.InitFunction = Mix_Init;",
    "eff.RenderVideoFunction = Mix_RenderVideo;",
    "DataFieldAdd( &eff.df, \"Input\", \"Input A\" );",
    "DataFieldAdd( &eff.df, \"Input\", \"Input B\" );",
    "KLDataFieldAdd( &eff.df, \"FloatA\", \"Transition\", (word *)T[Mix:Transition], 0.0, 1.0, KLdfBothLimits, "
    "0x0 );",
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"Selector\", \"Clipping\", (word *)T[Mix:Clipping], KLdfHide );",
    "DataFieldSelItemAddById( &eff.df, 3, (word *)T[Mix:Union], 0x0 );",
    "EffectAdd( eff );",
  };
}

// Selector items by field id, with translated texts, values from 0.
Lines itemsById(int field, const char* context, std::initializer_list<const char*> names)
{
  // The result holds one line per name in the order given, and an empty list of names gives an
  // empty block, which join accepts like any other. The order of the names matters twice: it sets
  // the order of the lines and the value of each item.
  Lines out;
  // The counter is unsigned because the %X conversion below takes an unsigned int. Printing in
  // hexadecimal shows from the eleventh item on: the twelve blending modes end with 0xA for Test7
  // and 0xB for Overlay.
  unsigned v = 0;
  for (const char* n : names) {
    // A fixed buffer is enough for the short item texts used here. snprintf never writes past it,
    // but a line longer than 255 characters would be cut silently and then fail the comparison, so
    // longer texts need a bigger buffer.
    char line[256];
    // Field 3 with context "Mix" and the name Union would give "DataFieldSelItemAddById( &eff.df,
    // 3, (word *)T[Mix:Union], 0x0 );". The variable is always written as eff, so this helper does
    // not suit the effects that declare themselves through a variable called obj.
    std::snprintf(line, sizeof line, "DataFieldSelItemAddById( &eff.df, %d, (word *)T[%s:%s], 0x%X );", field, context,
                  n, v++);
    out.push_back(line);
  }
  return out;
}

// Selector items by field name, with plain texts, values from 0.
Lines itemsByName(const char* field, std::initializer_list<const char*> names)
{
  // This form addresses the selector by its name, so the result does not depend on how many fields
  // come before it. The name must match the one in the selector's own declaration line exactly,
  // spaces included, as in "Opacity Source".
  Lines out;
  unsigned v = 0;
  for (const char* n : names) {
    char line[256];
    // Values are printed as hexadecimal with a 0x prefix. Lists whose items carry plain decimal
    // values, such as those of Motion Blur and Shutter, cannot be built with this helper and are
    // written out in full.
    std::snprintf(line, sizeof line, "DataFieldSelItemAdd( &eff.df, \"%s\", \"%s\", 0x%X );", field, n, v++);
    out.push_back(line);
  }
  return out;
}

// Groups take an id like any other field, and this list shows the effect. Input is 0, Input mode
// 1, InFrom 2 and InTo 3; the "Input segment" group is 4, so Curve becomes 5 and Tile Mode 9, the
// numbers used by their item lines. The two group items 0x2 and 0x3 are InFrom and InTo.
const Lines kTimeWarp = {
  "KLEffect eff;",
  "eff.Sign = \"TimeWarp KL2 native\";",
  "eff.Name = \"Time/Time Warp\";",
  "eff.Version = 2;",
  "eff.Description = (char *)S[...comments...];",
  "eff.InitFunction = TimeWarp_Init;",
  "eff.RenderVideoFunction = TimeWarp_RenderVideo;",
  "eff.OnDialogOpen = TimeWarp_DialogOpen;",
  "eff.OnDialogItemEdit = TimeWarp_DialogItemEdit;",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Input\", \"Input\" );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Selector\", \"Input mode\" );",
  "DataFieldSelItemAddById( &eff.df, 1, \"By clip segment\", 0x0 );",
  "DataFieldSelItemAddById( &eff.df, 1, \"By input segment\", 0x1 );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Double\", \"InFrom\", \"From\" );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Double\", \"InTo\", \"To\" );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"HGroup\", \"Input segment\", 0x0 );",
  "DataFieldGroupItemAdd( &eff.df, \"Input segment\", 0x2 );",
  "DataFieldGroupItemAdd( &eff.df, \"Input segment\", 0x3 );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Selector\", \"Curve\" );",
  "DataFieldSelItemAddById( &eff.df, 5, \"Time\", 0x0 );",
  "DataFieldSelItemAddById( &eff.df, 5, \"Velocity\", 0x1 );",
  "DataFieldSelItemAddById( &eff.df, 5, \"Relative Velocity\", 0x2 );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"Time\", \"Time\", 0.0, 1.0, 0x0 );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"Velocity\", \"Velocity\", 0.0, 1.0, KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"VelocityNormalized\", \"Relative Velocity\", 0.0, 1.0, "
  "KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Selector\", \"Tile Mode\" );",
  "DataFieldSelItemAddById( &eff.df, 9, \"Repeats number\", 0x0 );",
  "DataFieldSelItemAddById( &eff.df, 9, \"Repeats by length\", 0x1 );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Double\", \"Tile\", \"Tile\", 0.0, 7200.0, KLdfMinLimit );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Double\", \"Length\", \"Length\", 0.0, 7200.0, KLdfMinLimit );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"Offset\", \"Offset\", 0.0, 1.0, KLdfHideCurve );",
  "EffectAdd( eff );",
};

// Here too the button group uses up an id: Inputs is 0, the Add and Delete buttons are 1 and 2,
// and the group that holds them is 3. The group lines name their members by those ids, so adding a
// field ahead of the buttons means renumbering 0x1 and 0x2. The effect registers an audio renderer
// in place of a video one, and its dialog callbacks are expected right after it.
const Lines kAudioSwitcher = {
  "KLEffect eff;",
  "eff.Sign = \"AudioSwitcher (KL2)\";",
  "eff.Name = \"Compositing/Audio Switcher\";",
  "eff.Version = 3;",
  "eff.Icon = KLPicFromXPM( XPM[100x75] );",
  "eff.InitFunction = AudioSwitcher_Init;",
  "eff.RenderAudioFunction = AudioSwitcher_RenderAudio;",
  "eff.OnDialogOpen = AudioSwitcher_DialogOpen;",
  "eff.OnDialogItemEdit = AudioSwitcher_DialogItemEdit;",
  "DataFieldAdd( &eff.df, \"Inputs\", \"Inputs\" );",
  "KLDataFieldAdd( &eff.df, \"Button\", \"Add\", \"Add Input\" );",
  "KLDataFieldAdd( &eff.df, \"Button\", \"Delete\", \"Delete Input\" );",
  "DataFieldAdd( &eff.df, \"HGroup\", \"in_button_group\", KLdfHideName );",
  "DataFieldGroupItemAdd( &eff.df, \"in_button_group\", 0x1 );",
  "DataFieldGroupItemAdd( &eff.df, \"in_button_group\", 0x2 );",
  "DataFieldAdd( &eff.df, \"Dataset\", \"Input levels\" );",
  "KLDataFieldAdd( &eff.df, \"Alpha\", \"Master\", \"Master\" );",
  "EffectAdd( eff );",
};

// The flags are expected as the literal text of a C expression, cast and plus sign included. The
// comparison is on text and not on value, so writing KLdfBothLimits here, as other lists do, would
// fail even if it stood for the same bits.
const Lines kSineGen = {
  "KLEffect eff;",
  "eff.Sign = \"AudioSineGen (KL2)\";",
  "eff.Name = \"Sources/Sine Audio Generator\";",
  "eff.Version = 3;",
  "eff.Icon = KLPicFromXPM( XPM[100x75] );",
  "eff.InitFunction = SineGen_Init;",
  "eff.RenderAudioFunction = SineGen_RenderAudio;",
  "KLDataFieldAdd( &eff.df, \"FloatA\", \"Frequency\", \"Frequency\", 100.0, 50000.0, "
  "(unsigned)(KLdfMinLimit+KLdfMaxLimit), 0xAAAA00 );",
  "EffectAdd( eff );",
};

// The selector's items are addressed by name although the line before them stores its id, so both
// styles occur together and must be kept as they stand. The ranges differ between neighbours: the
// input interval starts at 0.01, whereas the stop and mix intervals may be 0.0.
const Lines kChainMix = {
  "KLEffect eff;",
  "eff.Sign = \"ChainedMix KL1 native\";",
  "eff.Name = \"Compositing/Chain Mix\";",
  "eff.Version = 1;",
  "eff.Description = (char *)S[Mixes frames with further frames from the same input by specified step. Drops "
  "frames in between.];",
  "eff.InitFunction = ChainMix_Init;",
  "eff.RenderVideoFunction = ChainMix_RenderVideo;",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Input\", \"Background\" );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Selector\", \"InputStartOffsetFrom\", \"Start from\" );",
  "DataFieldSelItemAdd( &eff.df, \"InputStartOffsetFrom\", \"Absolute time\", 0x0 );",
  "DataFieldSelItemAdd( &eff.df, \"InputStartOffsetFrom\", \"Clip beginning\", 0x1 );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"time\", \"InputStartOffset\", \"Start processing from\", 0.0, 14400.0 );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"time\", \"InputInterval\", \"Input Interval\", 0.01, 3600.0 );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"time\", \"StopInterval\", \"Output Stop Interval\", 0.0, 3600.0 );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"time\", \"MixInterval\", \"Output Mix Interval\", 0.0, 3600.0 );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Bool\", \"Nonlinear\", \"&Nonlinear mixer\" );",
  "EffectAdd( eff );",
};

// Item values appear as plain 0, 1, 2 and 3 without a 0x prefix, so itemsByName would produce the
// wrong text for this list. Limits are given to DataFieldAdd as quoted words such as "both",
// whereas the KLDataFieldAdd lines elsewhere use flag names.
const Lines kMotionBlur = {
  "KLEffect eff;",
  "eff.Sign = \"MotionBlur KL2 native\";",
  "eff.Name = \"Filters/Motion Blur\";",
  "eff.Version = 2;",
  "eff.Description = (char *)S[No comments];",
  "eff.Icon = KLPicFromXPM( XPM[100x75] );",
  "eff.InitFunction = MotionBlur_Init;",
  "eff.RenderVideoFunction = MotionBlur_RenderVideo;",
  "DataFieldAdd( &eff.df, \"Input\", \"Input\" );",
  "DataFieldAdd( &eff.df, \"FloatA\", \"From\", 0.0, 1.0, \"both\", 0x0080FF );",
  "DataFieldAdd( &eff.df, \"FloatA\", \"To\", 0.0, 1.0, \"both\", 0x00C8FF );",
  "DataFieldAdd( &eff.df, \"Selector\", \"Opacity by\" );",
  "DataFieldSelItemAdd( &eff.df, \"Opacity by\", \"Auto\", 0 );",
  "DataFieldSelItemAdd( &eff.df, \"Opacity by\", \"Manual\", 1 );",
  "DataFieldAdd( &eff.df, \"FloatA\", \"Opacity Ratio\", 0.0, 1.0, \"both\" );",
  "DataFieldAdd( &eff.df, \"Selector\", \"Steps by\" );",
  "DataFieldSelItemAdd( &eff.df, \"Steps by\", \"By Frames\", 0 );",
  "DataFieldSelItemAdd( &eff.df, \"Steps by\", \"By Fields\", 1 );",
  "DataFieldSelItemAdd( &eff.df, \"Steps by\", \"By Steps Value\", 2 );",
  "DataFieldSelItemAdd( &eff.df, \"Steps by\", \"Constant Value\", 3 );",
  "DataFieldAdd( &eff.df, \"Float\", \"Constant\", 1.0, 1000.0 );",
  "DataFieldAdd( &eff.df, \"Bool\", \"Premultiply\" );",
  "EffectAdd( eff );",
};

// Declared ahead of its definition at the end of this namespace because constants such as kPaster
// call it in their initialisers. Those initialisers run before main, in the order in which the
// constants are defined in this source, so whatever a block uses must be defined above it.
Lines join(std::initializer_list<Lines> blocks);

// Choices for the source of the opacity, shared by Paster, which adds them by name, and Overlay,
// which adds them by id. The position is the stored value: Alpha is 3, and the defaults test
// expects both effects to set their Opacity Source field to 3. The array behind a list initialised
// this way lives as long as the list itself, so using it later from a function is valid.
const std::initializer_list<const char*> kSources = {"R", "G", "B", "Alpha", "Intensity", "Opaque"};
// Twelve blending modes shared by Paster and Overlay, with values 0x0 to 0xB taken from their
// positions. Reordering them changes the value expected for each mode. Mapper's Operation selector
// has the same names and values but spells them out in its own list, so a change here does not
// carry over to it.
const std::initializer_list<const char*> kModes = {"Normal",     "Multiply", "Screen",    "Lighten",
                                                   "Darken",     "Difference", "Test6",   "Combine",
                                                   "Heavy",      "SubScreen",  "Test7",   "Overlay"};

Lines bluescreen(const char* name)
{
  // Makes the line for a field whose name is also its translation key; hidden("Shrink") gives both
  // "Shrink" and T[Bluescreen:Shrink]. Delta1 is written out separately because it has different
  // flags, with no KLdfHideCurve, and a different colour.
  const auto hidden = [](const char* f) {
    return std::string("KLDataFieldAdd( &eff.df, \"FloatA\", \"") + f + "\", (word *)T[Bluescreen:" + f +
           "], 0.0, 1.0, KLdfBothLimits|KLdfHideCurve, 0xFF00FF );";
  };
  // Every braced group becomes one block of lines and join puts them end to end, so the item lines
  // from itemsById land between the selector and EffectAdd. A single line still needs its own
  // braces to count as a block.
  return join({
    {
      "KLEffect eff;",
      "eff.Sign = \"Bluescreen KL2 native\";",
      std::string("eff.Name = \"") + name + "\";",
      "eff.Version = 1;",
      "eff.DescriptionW = (word *)T[Bluescreen:Replaces blue or green color in the image with background image.];",
      "eff.Icon = KLPicFromXPM( XPM[100x75] );",
      "eff.Type = \"Filter\";",
      "eff.InitFunction = Bluescreen_Init;",
      "eff.RenderVideoFunction = Bluescreen_RenderVideo;",
      "eff.RenderVideoFunctionRT = Bluescreen_RenderVideoRT;",
      "DataFieldAdd( &eff.df, \"Input\", \"Background\" );",
      "DataFieldAdd( &eff.df, \"Input\", \"Input\" );",
      "KLDataFieldAdd( &eff.df, \"FloatA\", \"Delta1\", (word *)T[Bluescreen:Delta1], 0.0, 1.0, KLdfBothLimits, "
      "0xFFFF00 );",
      hidden("Delta2"),
      hidden("Shrink"),
      hidden("Noiseclean"),
      hidden("Opacity"),
      "*(int *)ID = KLDataFieldAdd( &eff.df, \"Selector\", \"Keymode\", (word *)T[Bluescreen:Keymode], 0x0 );",
    },
    itemsById(7, "Bluescreen", {"Bluescreen", "Greenscreen"}),
    {"EffectAdd( eff );"},
  });
}

// The ids follow the order of the lines: color is 1, opacity 2, thickness 3, sharpness 4, begin 6
// and end 7. The defaults test expects begin at 0.0 and end at 1.0, so a new clip draws the curve
// over its full length. The background input is 5 and gets no expected value there.
const Lines kDrawGeometry = {
  "KLEffect eff;",
  "eff.Sign = \"DrawGeometry KL2 native\";",
  "eff.Name = \"Geometry Shading/Draw Geometry\";",
  "eff.Version = 1;",
  "eff.Description = (char *)S[This effect draws given geomerty along its curves with the specified color, line "
  "thickness and sharpness. Optionally the process can be done over the input image. If no such background image "
  "specified, the drawing performed over the black image. Also there are parameters to control start and finish "
  "drawing positions on the curve.<br><br>Required inputs: Geometry.];",
  "eff.Icon = KLPicFromXPM( XPM[100x75] );",
  "eff.InitFunction = DrawGeometry_Init;",
  "eff.RenderVideoFunction = DrawGeometry_RenderVideo;",
  "DataFieldAdd( &eff.df, \"Geometry\", \"geo\" );",
  "DataFieldAdd( &eff.df, \"RGBcolor\", \"color\" );",
  "DataFieldAdd( &eff.df, \"Alpha\", \"opacity\" );",
  "DataFieldAdd( &eff.df, \"FloatA\", \"thickness\", 0.0, 1.0, \"bottom\", 0xFFFF00 );",
  "DataFieldAdd( &eff.df, \"FloatA\", \"sharpness\", 0.0, 1.0, \"both\", 0x00FFFF );",
  "DataFieldAdd( &eff.df, \"Input\", \"input\" );",
  "DataFieldAdd( &eff.df, \"FloatA\", \"begin\", 0.0, 1.0, \"both\", 0xCF00CF );",
  "DataFieldAdd( &eff.df, \"FloatA\", \"end\", 0.0, 1.0, \"both\", 0x00CF00 );",
  "DataFieldAdd( &eff.df, \"Bool\", \"multiple\" );",
  "EffectAdd( eff );",
};

// The six shadow fields have ids 6 to 11, and the Shadow group lists them as 0x6 to 0xB. The group
// line comes after them and takes 12, so it does not disturb their numbers. Method has id 2 and is
// expected to start as 1, which is Combine. The help lines name their field by text, unlike the
// help lines of the video and audio sources, which use ids.
const Lines kFillGeometry = {
  "KLEffect eff;",
  "eff.Sign = \"FillGeometry KL2 native\";",
  "eff.Name = \"Geometry Shading/Fill Geometry\";",
  "eff.Version = 1;",
  "eff.Description = (char *)S[This effect is one of the most frequently used. It shades given geomerty, pastes it "
  "over the input image and (optionally) drops a shadow from it. There are parameters to control color and edge "
  "fuzziness of shaded geometry and its shadow.<br><br>Required inputs: Geometry, Background image.];",
  "eff.Icon = KLPicFromXPM( XPM[100x75] );",
  "eff.InitFunction = FillGeometry_Init;",
  "eff.RenderVideoFunction = FillGeometry_RenderVideo;",
  "DataFieldAdd( &eff.df, \"Input\", \"Background\" );",
  "DataFieldAdd( &eff.df, \"Geometry\", \"Geometry\" );",
  "DataFieldAdd( &eff.df, \"Selector\", \"Method\" );",
  "DataFieldSelItemAdd( &eff.df, \"Method\", \"Union\", 0x0 );",
  "DataFieldSelItemAdd( &eff.df, \"Method\", \"Combine\", 0x1 );",
  "DataFieldAdd( &eff.df, \"RGBcolor\", \"Color\", KLdfHideCurve );",
  "DataFieldAdd( &eff.df, \"Alpha\", \"Opacity\" );",
  "DataFieldAdd( &eff.df, \"FloatA\", \"Fuzziness\", 0.0, 1.0, \"bottom\", 0xFFFF00 );",
  "KLDataFieldAdd( &eff.df, \"RGBcolor\", \"ShadowColor\", \"Color\", KLdfHideCurve );",
  "KLDataFieldAdd( &eff.df, \"Alpha\", \"ShadowOpacity\", \"Opacity\", KLdfHideCurve );",
  "KLDataFieldAdd( &eff.df, \"FloatA\", \"ShadowFuzziness\", \"Fuzziness\", 0.0, 1.0, KLdfMinLimit|KLdfHideCurve, "
  "0xAAAA00 );",
  "KLDataFieldAdd( &eff.df, \"Angle\", \"ShadowAngle\", \"Angle\", -1000000.0, 1000000.0, "
  "KLdfBothLimits|KLdfHideCurve );",
  "KLDataFieldAdd( &eff.df, \"FloatA\", \"ShadowOffset\", \"Offset\", 0.0, 1.0, KLdfMinLimit|KLdfHideCurve, 0xAA44AA );",
  "KLDataFieldAdd( &eff.df, \"Bool\", \"ShadowAlpha\", \"Add shadow alpha to output\" );",
  "DataFieldAdd( &eff.df, \"VGroup\", \"Shadow\", KLdfHideContent );",
  "DataFieldGroupItemAdd( &eff.df, \"Shadow\", 0x6 );",
  "DataFieldGroupItemAdd( &eff.df, \"Shadow\", 0x7 );",
  "DataFieldGroupItemAdd( &eff.df, \"Shadow\", 0x8 );",
  "DataFieldGroupItemAdd( &eff.df, \"Shadow\", 0x9 );",
  "DataFieldGroupItemAdd( &eff.df, \"Shadow\", 0xA );",
  "DataFieldGroupItemAdd( &eff.df, \"Shadow\", 0xB );",
  "KLDataFieldHelp( &eff.df, \"Method\", \"<b>Filling method.</b><br>Defines how the geometry is shaded. <i>Union</i> "
  "means that set operation union is applied for all closed contours in the geometry. <i>Combine</i> means "
  "operation intersection for for all closed contours.\" );",
  "KLDataFieldHelp( &eff.df, \"ShadowAlpha\", \"<b>Shadow Alpha</b><br>Effect puts alpha-channel of the generated "
  "shadow to the output image if this option is checked. Sometimes this is usefull.\" );",
  "EffectAdd( eff );",
};

// For new clips the defaults test expects Rays (id 1) set to 12, Loops (5) to 1 and the Paste flag
// (11) switched on. X and Y, ids 6 and 7, start at 0.5, and Width and Height, ids 8 and 9, at
// 0.25. All of these numbers depend on the order of the field lines here, so a new field is
// easiest to add after the last one.
const Lines kStarGen = {
  "KLEffect eff;",
  "eff.Sign = \"StarGen KL2 native\";",
  "eff.Name = \"Geometry Shading/Star Generator\";",
  "eff.Version = 3;",
  "eff.Description = (char *)S[Generates stars];",
  "eff.Icon = KLPicFromXPM( XPM[100x75] );",
  "eff.InitFunction = StarGenerator_Init;",
  "eff.RenderVideoFunction = StarGenerator_RenderVideo;",
  "eff.OnDialogOpen = StarGenerator_OnDialogOpen;",
  "DataFieldAdd( &eff.df, \"Input\", \"Background\" );",
  "DataFieldAdd( &eff.df, \"long\", \"Rays\", 1.0, 100.0 );",
  "DataFieldAdd( &eff.df, \"FloatA\", \"Halo\" );",
  "DataFieldAdd( &eff.df, \"RGBcolor\", \"Color\" );",
  "DataFieldAdd( &eff.df, \"FloatA\", \"Opacity\" );",
  "DataFieldAdd( &eff.df, \"long\", \"Loops\", 1.0, 100.0 );",
  "DataFieldAdd( &eff.df, \"FloatA\", \"X\", 0.0, 1.0, \"none\", 0x007FFF );",
  "DataFieldAdd( &eff.df, \"FloatA\", \"Y\", 0.0, 1.0, \"none\", 0x007FF0 );",
  "DataFieldAdd( &eff.df, \"FloatA\", \"Width\", 0.0, 1.0, \"bottom\", 0xFF7F00 );",
  "DataFieldAdd( &eff.df, \"FloatA\", \"Height\", 0.0, 1.0, \"bottom\", 0xF07F00 );",
  "DataFieldAdd( &eff.df, \"Geometry\", \"Geo\" );",
  "DataFieldAdd( &eff.df, \"Bool\", \"Paste\" );",
  "DataFieldAdd( &eff.df, \"Bool\", \"Random\" );",
  "DataFieldAdd( &eff.df, \"Bool\", \"Animate\" );",
  "DataFieldAdd( &eff.df, \"Bool\", \"Place by Geo\" );",
  "DataFieldAdd( &eff.df, \"Bool\", \"Size by Geo\" );",
  "DataFieldAdd( &eff.df, \"Selector\", \"Type\" );",
  "DataFieldSelItemAdd( &eff.df, \"Type\", \"Type 0\", 0x0 );",
  "DataFieldSelItemAdd( &eff.df, \"Type\", \"Type 1\", 0x1 );",
  "DataFieldSelItemAdd( &eff.df, \"Type\", \"Type 2\", 0x2 );",
  "EffectAdd( eff );",
};

// Placing is field 6 and Orientation field 7, which their item lines repeat. The TimeDelta
// selector is expected with no item lines at all, yet it occupies id 8 and pushes Loops, Steps and
// DNum to 9, 10 and 11. Those three are the fields expected to be set to 1, 3 and 16 in a new
// clip, and Distance, id 14, gets a key of 0.1.
const Lines kDottedShape = {
  "KLEffect eff;",
  "eff.Sign = \"Dotted Shape KL2 native\";",
  "eff.Name = \"Geometry Shading/Dotted Shape\";",
  "eff.Version = 1;",
  "eff.InitFunction = DottedShape_Init;",
  "eff.RenderVideoFunction = DottedShape_RenderVideo;",
  "*(int *)ID = DataFieldAdd( &eff.df, \"Input\", \"Input\" );",
  "*(int *)ID = DataFieldAdd( &eff.df, \"Input\", \"Dot pattern\" );",
  "*(int *)ID = DataFieldAdd( &eff.df, \"Geometry\", \"Geo\" );",
  "*(int *)ID = DataFieldAdd( &eff.df, \"Alpha\", \"Opacity\" );",
  "*(int *)ID = DataFieldAdd( &eff.df, \"FloatA\", \"Size\", 0.0, 1.0, \"bottom\", 0xFF7F00 );",
  "*(int *)ID = DataFieldAdd( &eff.df, \"FloatA\", \"Offset\", 0.0, 1.0, \"none\", 0x000000 );",
  "*(int *)ID = DataFieldAdd( &eff.df, \"Selector\", \"Placing\" );",
  "DataFieldSelItemAddById( &eff.df, 6, \"By segments\", 0x0 );",
  "DataFieldSelItemAddById( &eff.df, 6, \"By number\", 0x1 );",
  "DataFieldSelItemAddById( &eff.df, 6, \"By distance\", 0x2 );",
  "*(int *)ID = DataFieldAdd( &eff.df, \"Selector\", \"Orientation\" );",
  "DataFieldSelItemAddById( &eff.df, 7, \"By tangent\", 0x0 );",
  "DataFieldSelItemAddById( &eff.df, 7, \"Static\", 0x1 );",
  "DataFieldSelItemAddById( &eff.df, 7, \"Random\", 0x2 );",
  "*(int *)ID = DataFieldAdd( &eff.df, \"Selector\", \"TimeDelta\" );",
  "*(int *)ID = DataFieldAdd( &eff.df, \"long\", \"Loops\", 1.0, 1000.0 );",
  "*(int *)ID = DataFieldAdd( &eff.df, \"long\", \"Steps\", 1.0, 1000.0 );",
  "*(int *)ID = DataFieldAdd( &eff.df, \"long\", \"DNum\", 1.0, 10000.0 );",
  "*(int *)ID = DataFieldAdd( &eff.df, \"time\", \"From\" );",
  "*(int *)ID = DataFieldAdd( &eff.df, \"time\", \"To\" );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"Distance\", \"Distance\", 0.001, 1.0, "
  "KLdfMinLimit|KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"angle\", \"Angle\", KLdfHideCurve );",
  "EffectAdd( eff );",
};

// FirstRandom, id 8, has the range 1 to 32767 and is expected to start at its lowest value, 1.
// MoveEnds, id 9, starts switched on. The four FloatA fields pass flags straight after the label,
// with no numeric limits in between, which differs from the FloatA lines of effects such as Blur.
const Lines kLightning = {
  "KLEffect eff;",
  "eff.Sign = \"Lightning KL2 native\";",
  "eff.Name = \"Geometry Shading/Lightning\";",
  "eff.Version = 1;",
  "eff.Description = (char *)S[Generates simple non-forked lightning.];",
  "eff.InitFunction = Lightning_Init;",
  "eff.RenderVideoFunction = Lightning_RenderVideo;",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Input\", \"Input\", \"Background\" );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Geometry\", \"Geo\", \"Geometry\" );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"RGBColor\", \"Color\", \"Color\", KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Alpha\", \"Opacity\", \"Opacity\", KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"Frequency\", \"Frequency\", "
  "KLdfMinLimit|KLdfMaxLimit|KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"Amplitude\", \"Amplitude\", "
  "KLdfMinLimit|KLdfMaxLimit|KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"Thickness\", \"Thickness\", "
  "KLdfMinLimit|KLdfMaxLimit|KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"Amplitude2\", \"Amplitude2\", "
  "KLdfMinLimit|KLdfMaxLimit|KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"long\", \"FirstRandom\", \"Start random value\", 1.0, 32767.0 );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Bool\", \"MoveEnds\", \"Displace contour ends\" );",
  "EffectAdd( eff );",
};

// Selectors are added by name here, so the item blocks need no ids. The Opacity Method list has
// six entries, of which Overlay offers the first three. Opacity Source is the fifth field and so
// has id 4, the number on which the defaults test expects the value 3, Alpha.
const Lines kPaster = join({
  {
    "KLEffect eff;",
    "eff.Sign = \"Paster KL2 native\";",
    "eff.Name = \"Compositing/Paster tool\";",
    "eff.Version = 1;",
    "eff.Description = (char *)S[Lays foreground image on the background by specified method.];",
    "eff.Icon = KLPicFromXPM( XPM[100x75] );",
    "eff.InitFunction = PasterTool_Init;",
    "eff.RenderVideoFunction = PasterTool_RenderVideo;",
    "DataFieldAdd( &eff.df, \"Input\", \"Background\" );",
    "DataFieldAdd( &eff.df, \"Input\", \"Foreground\" );",
    "DataFieldAdd( &eff.df, \"Input\", \"Mask\" );",
    "DataFieldAdd( &eff.df, \"Alpha\", \"Opacity\" );",
    "DataFieldAdd( &eff.df, \"Selector\", \"Opacity Source\" );",
  },
  itemsByName("Opacity Source", kSources),
  {"DataFieldAdd( &eff.df, \"Selector\", \"Opacity Method\" );"},
  itemsByName("Opacity Method", {"Normal", "Premultiplied", "Inverted", "Max(A,eA)", "Min(A,eA)", "A*eA"}),
  {"DataFieldAdd( &eff.df, \"Selector\", \"Blending Mode\" );"},
  itemsByName("Blending Mode", kModes),
  {"EffectAdd( eff );"},
});

// Builds the Overlay block for one menu path. It is close to Paster but has no Mask input, so its
// ids are one lower: Opacity is 2, and the three selectors are 3, 4 and 5, which are the numbers
// passed to itemsById. Its texts go through translation under the context "Overlay", and it
// declares both a plain and an RT render callback.
Lines overlay(const char* name)
{
  return join({
    {
      "KLEffect eff;",
      "eff.Sign = \"Overlay for TR4\";",
      std::string("eff.Name = \"") + name + "\";",
      "eff.Version = 1;",
      "eff.DescriptionW = (word *)T[Overlay:Lays foreground image on the background by specified method.];",
      "eff.Icon = KLPicFromXPM( XPM[100x75] );",
      "eff.Type = \"Filter\";",
      "eff.InitFunction = Overlay_Init;",
      "eff.RenderVideoFunction = Overlay_RenderVideo;",
      "eff.RenderVideoFunctionRT = Overlay_RenderVideoRT;",
      "*(int *)ID = DataFieldAdd( &eff.df, \"Input\", \"Background\" );",
      "*(int *)ID = DataFieldAdd( &eff.df, \"Input\", \"Foreground\" );",
      "*(int *)ID = KLDataFieldAdd( &eff.df, \"Alpha\", \"Opacity\", (word *)T[Overlay:Opacity], "
      "KLdfBothLimits|KLdfHideCurve );",
      "*(int *)ID = KLDataFieldAdd( &eff.df, \"Selector\", \"Opacity Source\", (word *)T[Overlay:Opacity Source], "
      "0x0 );",
    },
    itemsById(3, "Overlay", kSources),
    {"*(int *)ID = KLDataFieldAdd( &eff.df, \"Selector\", \"Opacity Method\", (word *)T[Overlay:Opacity Method], "
     "0x0 );"},
    itemsById(4, "Overlay", {"Normal", "Premultiplied", "Inverted"}),
    {"*(int *)ID = KLDataFieldAdd( &eff.df, \"Selector\", \"Blending Mode\", (word *)T[Overlay:Blending Mode], "
     "0x0 );"},
    itemsById(5, "Overlay", kModes),
    {"EffectAdd( eff );"},
  });
}

// Input comes first and Background second, the reverse of the KL1 keyer below. D1, D2 and Opacity
// are ids 3, 4 and 5. The defaults test expects their keys in the order 3, 5, 4, since it compares
// the sequence in which Init sets them and not the order of declaration. The effect declares an RT
// render callback and no plain one.
const Lines kColorKeyerTR5 = {
  "KLEffect eff;",
  "eff.Sign = \"Color Keyer TR5 native\";",
  "eff.Name = \"Filters/Standard/Color Keyer\";",
  "eff.Version = 1;",
  "eff.DescriptionW = (word *)T[ColorKeyer:Replaces areas of specified color in the foreground image with "
  "background];",
  "eff.InitFunction = ColorKeyerTR5_Init;",
  "eff.RenderVideoFunctionRT = ColorKeyerTR5_RenderVideoRT;",
  "eff.Type = \"Filter\";",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Input\", \"Input\", (word *)T[ColorKeyer:Input], 0x0 );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Input\", \"Background\", (word *)T[ColorKeyer:Background], 0x0 );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"RGBColor\", \"Color\", (word *)T[ColorKeyer:Color], KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"D1\", (word *)T[ColorKeyer:Threshold1], "
  "KLdfMinLimit|KLdfMaxLimit|KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"D2\", (word *)T[ColorKeyer:Threshold2], "
  "KLdfMinLimit|KLdfMaxLimit|KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Alpha\", \"Opacity\", (word *)T[ColorKeyer:Opacity], KLdfHideCurve );",
  "EffectAdd( eff );",
};

// The opacity fields are interleaved with the thresholds, so D2 is id 5 here but 4 in the TR5
// keyer; expected keys cannot be copied from one to the other. New clips are expected with D1 at
// 0.2 and A1 at 0.0, then D2 at 0.4 and A2 at 1.0, which makes the labelled lower threshold
// smaller than the upper one.
const Lines kColorKeyerKL1 = {
  "KLEffect eff;",
  "eff.Sign = \"Color Keyer KL1 native\";",
  "eff.Name = \"Compositing/Color Keyer\";",
  "eff.Version = 1;",
  "eff.Description = (char *)S[Replaces areas of keyed color in the foreground image with background];",
  "eff.InitFunction = ColorKeyerKL1_Init;",
  "eff.RenderVideoFunction = ColorKeyerKL1_RenderVideo;",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Input\", \"Background\" );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Input\", \"Keyed input\" );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"RGBColor\", \"Color\", \"Key color\", KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"D1\", \"Lower threshold\", "
  "KLdfMinLimit|KLdfMaxLimit|KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Alpha\", \"A1\", \"Non-Keyed area opacity\", KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"D2\", \"Upper threshold\", "
  "KLdfMinLimit|KLdfMaxLimit|KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Alpha\", \"A2\", \"Keyed area opacity\", KLdfHideCurve );",
  "EffectAdd( eff );",
};

// AffectColor is field 2 and is expected to start as 1, the position of "R=G=B=A" in its item
// list. Moving an item in that list would change what the expected 1 stands for without any test
// line failing there.
const Lines kAlphaEx = join({
  {
    "KLEffect eff;",
    "eff.Sign = \"AlphaEx KL2 native\";",
    "eff.Name = \"Filters/AlphaEx\";",
    "eff.Version = 1;",
    "eff.Description = (char *)S[Comments...];",
    "eff.InitFunction = AlphaEx_Init;",
    "eff.RenderVideoFunction = AlphaEx_RenderVideo;",
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"Input\", \"Input\", \"Background\" );",
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"Value\", \"Shrink/Expand value\", 0x0 );",
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"Selector\", \"AffectColor\", \"Color\" );",
  },
  itemsByName("AffectColor", {"Not affected", "R=G=B=A", "Combine"}),
  {"*(int *)ID = KLDataFieldAdd( &eff.df, \"Selector\", \"Mode\", \"Mode\" );"},
  itemsByName("Mode", {"Smooth", "Steep", "Halo"}),
  {"EffectAdd( eff );"},
});

// Wiper has four area selectors with the same six choices, so they are generated from one list to
// stay equal. The positions are the values: 1 is Color A, 2 is Color B and 3 is Mix A/B. The
// defaults test expects 1, 2 and 3 for Interior A, Interior B and Intersection in that order, so
// each area starts with its matching fill.
Lines wiperFills(const char* field)
{
  return itemsByName(field, {"Background", "Color A", "Color B", "Mix A/B", "Gradient A to B", "Gradient B to A"});
}

// Three of the fill selectors are added without the leading "*(int *)ID =", yet they still take
// ids: FillExterior is 6, then come 7, 8 and 9, and the fields after them go on from 10. BackColor
// is therefore 11 and BackAlpha 12, the ids on which the defaults test expects keys.
const Lines kWiper = join({
  {
    "KLEffect eff;",
    "eff.Sign = \"Wiper KL1 native\";",
    "eff.Name = \"Geometry Shading/Wiper\";",
    "eff.Version = 1;",
    "eff.Description = (char *)S[Generates gradient area using two geometries.];",
    "eff.InitFunction = Wiper_Init;",
    "eff.RenderVideoFunction = Wiper_RenderVideo;",
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"Geometry\", \"GeoA\", \"Shape A\" );",
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"RGBcolor\", \"ColorA\", \"Color A\" );",
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"Alpha\", \"AlphaA\", \"AlphaA\" );",
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"Geometry\", \"GeoB\", \"Shape B\" );",
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"RGBcolor\", \"ColorB\", \"Color B\" );",
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"Alpha\", \"AlphaB\", \"AlphaB\" );",
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"Selector\", \"FillExterior\", \"Exterior\" );",
  },
  wiperFills("FillExterior"),
  {"KLDataFieldAdd( &eff.df, \"Selector\", \"FillInteriorA\", \"Interior A\" );"},
  wiperFills("FillInteriorA"),
  {"KLDataFieldAdd( &eff.df, \"Selector\", \"FillInteriorB\", \"Interior B\" );"},
  wiperFills("FillInteriorB"),
  {"KLDataFieldAdd( &eff.df, \"Selector\", \"FillIntersection\", \"Intersection\" );"},
  wiperFills("FillIntersection"),
  {
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"Geometry\", \"HullGeo\", \"Output Box\" );",
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"RGBcolor\", \"BackColor\", \"Background\" );",
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"Alpha\", \"BackAlpha\", \"Back Alpha\" );",
    "EffectAdd( eff );",
  },
});

// Each of the three groups directly follows its members and takes an id too. Hue's switch and
// curve are 2 and 3 with the group at 4; Lightness has 5 and 6 with the group at 7; Difference has
// 8, 9 and 10 with the group at 11. Combine is then 12 and Shrink 13. The group item lines list
// those ids in hexadecimal, so 10 appears as 0xA.
const Lines kKeyer = join({
  {
    "KLEffect eff;",
    "eff.Sign = \"UniKeyer KL1 native\";",
    "eff.Name = \"Compositing/Keyer\";",
    "eff.Version = 1;",
    "eff.Description = (char *)S[No comments];",
    "eff.InitFunction = UniKeyer_Init;",
    "eff.RenderVideoFunction = UniKeyer_RenderVideo;",
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"Input\", \"Background\" );",
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"Input\", \"Foreground\" );",
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"Bool\", \"Hue Enable\", \"Enable\" );",
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"Hue\", \"Hue/Opacity\", "
    "KLdfMinLimit|KLdfMaxLimit|KLdfHideCurve );",
    "KLDataFieldAdd( &eff.df, \"VGroup\", \"Hue group\", 0x0 );",
    "DataFieldGroupItemAdd( &eff.df, \"Hue group\", 0x2 );",
    "DataFieldGroupItemAdd( &eff.df, \"Hue group\", 0x3 );",
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"Bool\", \"Lightness Enable\", \"Enable\" );",
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"Lightness\", \"Lightness/Opacity\", "
    "KLdfMinLimit|KLdfMaxLimit|KLdfHideCurve );",
    "KLDataFieldAdd( &eff.df, \"VGroup\", \"Lightness group\", 0x0 );",
    "DataFieldGroupItemAdd( &eff.df, \"Lightness group\", 0x5 );",
    "DataFieldGroupItemAdd( &eff.df, \"Lightness group\", 0x6 );",
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"Bool\", \"Difference Enable\", \"Enable\" );",
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"RGBColor\", \"Color\", \"Color\", KLdfHideCurve );",
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"Difference\", \"Difference/Opacity\", "
    "KLdfMinLimit|KLdfMaxLimit|KLdfHideCurve );",
    "KLDataFieldAdd( &eff.df, \"VGroup\", \"Difference group\", 0x0 );",
    "DataFieldGroupItemAdd( &eff.df, \"Difference group\", 0x8 );",
    "DataFieldGroupItemAdd( &eff.df, \"Difference group\", 0x9 );",
    "DataFieldGroupItemAdd( &eff.df, \"Difference group\", 0xA );",
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"Selector\", \"Combine\", \"Combination\" );",
  },
  itemsByName("Combine", {"Use minimal opacity", "Use maximal opacity", "Use average opacity"}),
  {"*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"Shrink\", \"Alpha Shrink\", "
   "KLdfMinLimit|KLdfMaxLimit|KLdfHideCurve );",
   "EffectAdd( eff );"},
});

// The variable is called obj here, and name, signature and version share the first line, so the
// helpers that write eff do not apply. Fields run from Media at 0 to Resolution at 5. The first
// six fields of the separate video and audio sources keep this order, and their items use numbers
// that agree with this list, for example 0 and 2 for Alignment.
const Lines kMediaSource = {
  "KLEffect obj; obj.Name = \"Sources/Media Source\"; obj.Sign = \"Media Source KL2 native\"; obj.Version = 0xA;",
  "obj.Description = S[This effect is one of the most frequently used. It imports specified media into your "
  "project. ];",
  "obj.Icon = KLPicFromXPM( XPM[100x75] );",
  "obj.DefaultIconMode = \"One+Saw\";",
  "obj.InitFunction = MediaSource_Init;",
  "obj.RenderVideoFunction = MediaSource_RenderVideo;",
  "obj.RenderAudioFunction = MediaSource_RenderAudio;",
  "obj.Probe = MediaSource_Probe;",
  "obj.InitByMedia = MediaSource_InitByMedia;",
  "obj.OnDialogOpen = MediaSource_DialogOpen;",
  "obj.OnDialogItemEdit = Source_DialogItemEdit;",
  "obj.DeleteUserData = Source_DeleteUserData;",
  "*(int *)ID = KLDataFieldAdd( &obj.df, \"Media\", \"Media\", \"Media file\", KLdfMediaVideo|KLdfMediaAudio );",
  "*(int *)ID = KLDataFieldAdd( &obj.df, \"Selector\", \"Type\", \"Type\", KLdfNone );",
  "DataFieldSelItemAddById( &obj.df, 1, \"Video\", 0x0 );",
  "DataFieldSelItemAddById( &obj.df, 1, \"Audio\", 0x1 );",
  "DataFieldSelItemAddById( &obj.df, 1, \"Video+Audio\", 0x2 );",
  "*(int *)ID = KLDataFieldAdd( &obj.df, \"Selector\", \"Alignment\", \"Alignment\", KLdfNone );",
  "DataFieldSelItemAddById( &obj.df, 2, \"Left\", 0x0 );",
  "DataFieldSelItemAddById( &obj.df, 2, \"Right\", 0x1 );",
  "DataFieldSelItemAddById( &obj.df, 2, \"Fit\", 0x2 );",
  "*(int *)ID = KLDataFieldAdd( &obj.df, \"Bool\", \"Loop\", \"Loop\", KLdfNone );",
  "*(int *)ID = KLDataFieldAdd( &obj.df, \"Selector\", \"Interpolation\", \"Video frames interpolation\", "
  "KLdfNone );",
  "DataFieldSelItemAddById( &obj.df, 4, \"None (nearest frame)\", 0x0 );",
  "DataFieldSelItemAddById( &obj.df, 4, \"Mixing neighbour frames\", 0x1 );",
  "*(int *)ID = KLDataFieldAdd( &obj.df, \"Selector\", \"Resolution\", \"Resolution\", KLdfNone );",
  "DataFieldSelItemAddById( &obj.df, 5, \"Resize to current resolution\", 0x0 );",
  "DataFieldSelItemAddById( &obj.df, 5, \"Resize proportionally to fit\", 0x1 );",
  "EffectAdd( obj );",
};

// Video Source and Audio Source: the same fields, flags and help by kind.
Lines tavrinSource(bool video)
{
  // Kept as a std::string so that the conditional expressions below can mix it with a literal and
  // still give a std::string that joins with a plus sign.
  const std::string hide = "KLdfHide";
  // Wraps a text as a translated string in the context shared by both sources; t("Resolution")
  // gives "(word *)T[TRSource:Resolution]". Labels expected as plain quoted text, such as those of
  // Type and Loop, do not go through it.
  auto t = [](const std::string& text) { return "(word *)T[TRSource:" + text + "]"; };
  // The opening lines, up to the icon, have the same layout for both kinds and differ in text
  // alone. The parentheses around the conditional inside t matter for reading: the whole chosen
  // description becomes the translation text, and the semicolon is added outside it.
  Lines l = {
    video ? "KLEffect obj; obj.Name = \"Sources/Video Source\"; obj.Sign = \"TR5 VideoSource [qox]\"; obj.Version = 0x1;"
          : "KLEffect obj; obj.Name = \"Sources/Audio Source\"; obj.Sign = \"TR5 AudioSource [qox]\"; obj.Version = 0x1;",
    "obj.DescriptionW = " +
      t(video ? "Imports specified video file into your project. You optionally can turn on interpolation for the "
                "file or change rescale mode to meet the requirements of the current project. "
              : "Imports specified audio file into your project. You optionally can set volume levels for separate "
                "channels (if file is stereo) or master volume. ") +
      ";",
    "obj.Icon = KLPicFromXPM( XPM[100x75] );",
  };
  // The kinds differ in how they render and in one dialog hook. Video registers an RT video
  // renderer; audio registers a plain audio renderer and also a DialogOpen callback. The order
  // inside each branch is the expected order of the lines, and the probe and media initialisation
  // lines come after the renderer in both.
  if (video)
    l.insert(l.end(), {"obj.InitFunction = VideoSource_Init;", "obj.RenderVideoFunctionRT = VideoSource_RenderVideoRT;",
                       "obj.Probe = VideoSource_Probe;", "obj.InitByMedia = VideoSource_InitByMedia;"});
  else
    l.insert(l.end(), {"obj.InitFunction = AudioSource_Init;", "obj.RenderAudioFunction = AudioSource_RenderAudio;",
                       "obj.Probe = AudioSource_Probe;", "obj.InitByMedia = AudioSource_InitByMedia;",
                       "obj.OnDialogOpen = AudioSource_DialogOpen;"});
  // These three callbacks are shared by video and audio, so they are appended once after the
  // branch. In the audio case they follow the DialogOpen line, and in the video case they follow
  // InitByMedia directly.
  l.insert(l.end(), {"obj.OnDialogItemEdit = Source_DialogItemEdit;", "obj.Trim = Source_Trim;",
                     "obj.DeleteUserData = Source_DeleteUserData;"});
  // Appends a help line that names the field by number. The number is not checked against the
  // field declared just before, so keep the two in step: 0 is Media, 2 Alignment, 4 Interpolation,
  // 5 Resolution, and 6 to 8 are the audio volumes.
  auto help = [&](int id, const std::string& text) {
    l.push_back("KLDataFieldHelpbyId( &obj.df, " + std::to_string(id) + ", " + t(text) + " );");
  };
  // The value is written as decimal digits behind 0x, which is correct for 0 to 9. The calls below
  // pass 0 to 3; a value of 10 or more would need a real hexadecimal conversion.
  auto item = [&](int id, const std::string& text, int v) {
    l.push_back("DataFieldSelItemAddById( &obj.df, " + std::to_string(id) + ", " + t(text) + ", 0x" +
                std::to_string(v) + " );");
  };
  // Media is field 0 for both kinds, and the flag limits the line to video or to audio, whereas
  // Media Source combines the two flags. The field must stay first, because the help line that
  // follows and the numbering of everything after it depend on it.
  l.push_back("*(int *)ID = KLDataFieldAdd( &obj.df, \"Media\", \"Media\", " + t("Media file") + ", " +
              (video ? "KLdfMediaVideo" : "KLdfMediaAudio") + " );");
  // The help texts contain real line breaks, which belong to the expected string. They differ
  // beyond the word for the medium: the video text also mentions the fields mode.
  help(0, video ? "Defines the media file on the disk from which the video comes from.\nYou can also set I/O points "
                  "and fields mode for the file, or replace the file with another one."
                : "Defines the media file on the disk from which the audio comes from.\nYou can also set I/O points "
                  "for the file, or replace the file with another one.");
  // Type is hidden but still declared with its three items, so it keeps id 1 and the later fields
  // keep the numbers they have in Media Source. The text is the same for video and audio and is
  // not translated.
  l.insert(l.end(), {"*(int *)ID = KLDataFieldAdd( &obj.df, \"Selector\", \"Type\", \"Type\", KLdfHide );",
                     "DataFieldSelItemAddById( &obj.df, 1, \"Video\", 0x0 );",
                     "DataFieldSelItemAddById( &obj.df, 1, \"Audio\", 0x1 );",
                     "DataFieldSelItemAddById( &obj.df, 1, \"Video+Audio\", 0x2 );"});
  // Alignment, id 2, is visible for video and hidden for audio. Hiding it in place of leaving it
  // out keeps Loop, Interpolation and Resolution at 3, 4 and 5 in both kinds.
  l.push_back("*(int *)ID = KLDataFieldAdd( &obj.df, \"Selector\", \"Alignment\", " + t("Length control") + ", " +
              (video ? "KLdfNone" : hide) + " );");
  if (video)
    help(2, "Defines how the media clip's length will be treated on the timeline.\nI/O points Trimming fixes the "
            "length of the clip, while Fitting gives you ability\nto resize media clip and thus change its internal "
            "framerate (SlowMo).");
  // The two items carry 0 and 2, leaving out 1. In the Media Source list those values are Left and
  // Fit, with Right at 1, so the values skip a number on purpose of agreeing in meaning, and
  // itemsById, which counts up without gaps, could not make these lines.
  item(2, "Trimming (I/O points)", 0);
  item(2, "Fitting (freely resizable)", 2);
  l.push_back("*(int *)ID = KLDataFieldAdd( &obj.df, \"Bool\", \"Loop\", \"Loop\", KLdfHide );");
  // Field 4 is a visible selector for video and a hidden Bool for audio. Both branches add exactly
  // one field under the same name, so Resolution is field 5 in either case.
  if (video) {
    l.push_back("*(int *)ID = KLDataFieldAdd( &obj.df, \"Selector\", \"Interpolation\", " + t("Interpolation") +
                ", KLdfNone );");
    help(4, "Defines how video frames are interpolated when timeline needs aliquant frame number.");
    item(4, "None (nearest frame)", 0);
    item(4, "Mixing neighbour frames", 1);
    // This item has the value 3, so there is a gap after 1. Media Source offers just the first two
    // choices of this selector.
    item(4, "SlowMotion Vector method", 3);
  } else {
    l.push_back(
      "*(int *)ID = KLDataFieldAdd( &obj.df, \"Bool\", \"Interpolation\", \"Interpolation\", KLdfHide );");
  }
  l.push_back("*(int *)ID = KLDataFieldAdd( &obj.df, \"Selector\", \"Resolution\", " + t("Resolution") + ", " +
              (video ? "KLdfNone" : hide) + " );");
  // Only the visible video field gets a help line, but the two item lines that follow are added
  // for both kinds, hidden or not.
  if (video) help(5, "Defines how video frame will be resized to fit project's resolution.");
  item(5, "Resize to current resolution", 0);
  item(5, "Resize proportionally to fit", 1);
  // The three volume fields belong to the audio source alone. They come after the six common
  // fields, so they do not affect the ids the two kinds share.
  if (!video) {
    const struct {
      const char *name, *label, *help;
    } levels[] = {{"MasterVolume", "Master volume", "Defines master volume (all channels volume)."},
                  {"LeftVolume", "Left volume", "Defines left channel volume."},
                  {"RightVolume", "Right volume", "Defines right channel volume."}};
    // Media to Resolution use ids 0 to 5, so the first volume is field 6. The loop adds one field
    // line and one help line per row and raises the id once, giving 6 for master, 7 for left and 8
    // for right.
    int id = 6;
    for (const auto& v : levels) {
      l.push_back("*(int *)ID = KLDataFieldAdd( &obj.df, \"Alpha\", \"" + std::string(v.name) + "\", " + t(v.label) +
                  ", KLdfHideCurve );");
      help(id++, v.help);
    }
  }
  l.push_back("EffectAdd( obj );");
  return l;
}

// The colours are fields 0 and 2 and their opacities 1 and 3. MeshSize, id 4, may run from 1 to 9
// and is expected to start at 6; Seed, id 5, may run from 0 to 65535 and is expected to start at
// 12345. These two are expected as whole-number settings in the defaults test, and the remaining
// numeric fields as float keys.
const Lines kClouds = {
  "KLEffect eff;",
  "eff.Sign = \"Clouds generator (KL2)\";",
  "eff.Name = \"Sources/Clouds Generator\";",
  "eff.Version = 10;",
  "eff.DescriptionW = (word *)T[Clouds:This effect generates clouds. <br><br>Required inputs: None.];",
  "eff.Icon = KLPicFromXPM( XPM[100x75] );",
  "eff.InitFunction = Clouds_Init;",
  "eff.RenderVideoFunction = Clouds_RenderVideo;",
  "KLDataFieldAdd( &eff.df, \"RGBcolor\", \"ColorA\", (word *)T[Clouds:Color A], KLdfHideCurve );",
  "KLDataFieldAdd( &eff.df, \"Alpha\", \"OpacityA\", (word *)T[Clouds:Opacity A], KLdfHideCurve );",
  "KLDataFieldAdd( &eff.df, \"RGBcolor\", \"ColorB\", (word *)T[Clouds:Color B], KLdfHideCurve );",
  "KLDataFieldAdd( &eff.df, \"Alpha\", \"OpacityB\", (word *)T[Clouds:Opacity B], KLdfHideCurve );",
  "KLDataFieldAdd( &eff.df, \"Long\", \"MeshSize\", (word *)T[Clouds:Mesh size], 1.0, 9.0, KLdfBothLimits );",
  "KLDataFieldAdd( &eff.df, \"Long\", \"Seed\", (word *)T[Clouds:Random seed #], 0.0, 65535.0, KLdfBothLimits );",
  "KLDataFieldAdd( &eff.df, \"Alpha\", \"Dimension\", (word *)T[Clouds:Dimension], 0x0 );",
  "KLDataFieldAdd( &eff.df, \"Alpha\", \"Power\", (word *)T[Clouds:Power], 0x0 );",
  "KLDataFieldAdd( &eff.df, \"Double\", \"Periods\", (word *)T[Clouds:Number of periods], 0.0, 10000.0, "
  "KLdfMinLimit );",
  "EffectAdd( eff );",
};

// Builds the Recolor block for one menu path. The numeric fields take ids 1 to 10, the six
// switches 11 to 16, and the two vertical groups 17 and 18. Horizontal groups then pair each
// control or vertical group with its switch, using those ids in hexadecimal. Any field added ahead
// of the switches shifts the group members and the expected default keys together.
Lines recolor(const char* name)
{
  // Builds a numeric field whose name is also its translation key and whose limits are 0.0 and
  // 1.0. Flags and colour are passed as text, since the line must repeat their spelling and not
  // just their value.
  const auto number = [](const char* f, const char* flags, const char* colour) {
    return std::string("KLDataFieldAdd( &eff.df, \"FloatA\", \"") + f + "\", (word *)T[Recolor:" + f +
           "], 0.0, 1.0, " + flags + ", " + colour + " );";
  };
  // All six switches show the same translated label, "On", and are told apart by field name. The
  // horizontal groups built further down put each one beside the control it belongs to.
  const auto toggle = [](const char* f) {
    return std::string("KLDataFieldAdd( &eff.df, \"Bool\", \"") + f + "\", (word *)T[Recolor:On], 0x0 );";
  };
  // The member id is taken as ready hexadecimal text, so the caller must work it out from the
  // field order. For example, Hue and Power are fields 8 and 9, the two members of the Tint group.
  const auto member = [](const char* g, const char* id) {
    return std::string("DataFieldGroupItemAdd( &eff.df, \"") + g + "\", " + id + " );";
  };
  // Two sets of flags are in use: this one for R, G, B, A and Spectre, and the next one for the
  // single-value fields. The five fields that use this set are the ones whose defaults are
  // expected as two-point curves. Brightness is the exception in the second set: its line carries
  // the same flag names inside an unsigned cast, so it is passed as its own text.
  const char* curve = "KLdfMinLimit|KLdfMaxLimit|KLdfHideContent";
  const char* value = "KLdfMinLimit|KLdfMaxLimit|KLdfHideCurve";
  Lines out = {
    "KLEffect eff;",
    "eff.Sign = \"Recolor KL2 native\";",
    std::string("eff.Name = \"") + name + "\";",
    "eff.Version = 2;",
    "eff.DescriptionW = (word *)T[Recolor:Color correction tool...];",
    "eff.Icon = KLPicFromXPM( XPM[100x75] );",
    "eff.InitFunction = Recolor_Init;",
    "eff.RenderVideoFunction = Recolor_RenderVideo;",
    "DataFieldAdd( &eff.df, \"Input\", \"Input\" );",
    number("R", curve, "0xFF0000"),
    number("G", curve, "0x00FF00"),
    number("B", curve, "0x0000FF"),
    number("A", curve, "0xFFFFFF"),
    number("Brightness", "(unsigned)(KLdfMinLimit|KLdfMaxLimit|KLdfHideCurve)", "0xFFFFFF"),
    number("Contrast", value, "0x000000"),
    number("Saturation", value, "0xFFFF00"),
    number("Hue", value, "0x00FFFF"),
    number("Power", value, "0xFF00FF"),
    number("Spectre", curve, "0xFFFFFF"),
    toggle("EnableEqualize"),
    toggle("EnableSpectre"),
    toggle("EnableSaturation"),
    toggle("EnableBrightness"),
    toggle("EnableContrast"),
    toggle("EnableTint"),
    "KLDataFieldAdd( &eff.df, \"VGroup\", \"Equalize group\", (word *)T[Recolor:Equalize group], KLdfHideContent );",
    member("Equalize group", "0x1"),
    member("Equalize group", "0x2"),
    member("Equalize group", "0x3"),
    member("Equalize group", "0x4"),
    "KLDataFieldAdd( &eff.df, \"VGroup\", \"Tint\", (word *)T[Recolor:Tint], 0x0 );",
    member("Tint", "0x8"),
    member("Tint", "0x9"),
  };
  // Each row lists a horizontal group and its two member ids. EquaHG joins 0x11, the Equalize
  // group, with 0xB, its switch; SpecHG joins 0xA, Spectre, with 0xC; TintHG joins 0x12, the Tint
  // group, with 0x10. The vertical groups must therefore be declared first, so that 17 and 18 are
  // already taken by them.
  const struct {
    const char* name;
    const char* a;
    const char* b;
  } rows[] = {{"EquaHG", "0x11", "0xB"}, {"SpecHG", "0xA", "0xC"},  {"BrigHG", "0x5", "0xE"},
              {"ContHG", "0x6", "0xF"},  {"SatuHG", "0x7", "0xD"}, {"TintHG", "0x12", "0x10"}};
  // Each row yields three lines, so the six rows add eighteen lines before EffectAdd. The groups
  // are declared with DataFieldAdd wrapped in the KL form and a flag that hides their name, which
  // is why no label argument appears.
  for (const auto& r : rows) {
    out.push_back(std::string("KLDataFieldAdd( &eff.df, \"HGroup\", \"") + r.name + "\", KLdfHideName );");
    out.push_back(member(r.name, r.a));
    out.push_back(member(r.name, r.b));
  }
  out.push_back("EffectAdd( eff );");
  return out;
}

// Builds the Spread block for one menu path. Length is field 1, Weight field 3 and Method field 4,
// the id given to itemsById. The Scaling line follows the fields and comes just before EffectAdd,
// so it shares the last block with that line.
Lines spread(const char* name)
{
  return join({
    {
      "KLEffect eff;",
      "eff.Sign = \"Spread KL2 native\";",
      std::string("eff.Name = \"") + name + "\";",
      "eff.Version = 1;",
      "eff.DescriptionW = (word *)T[Spread:Blurs input image along specified direction.];",
      "eff.InitFunction = Spread_Init;",
      "eff.RenderVideoFunction = Spread_RenderVideo;",
      "*(int *)ID = KLDataFieldAdd( &eff.df, \"Input\", \"Input\", (word *)T[Spread:Input], 0x0 );",
      "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"Length\", (word *)T[Spread:Length], "
      "KLdfMinLimit|KLdfHideCurve );",
      "*(int *)ID = KLDataFieldAdd( &eff.df, \"Angle\", \"Direction\", (word *)T[Spread:Direction], KLdfHideCurve );",
      "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"Weight\", (word *)T[Spread:Opacity Weight], 0.0, 1.0, "
      "KLdfMinLimit|KLdfMaxLimit|KLdfHideCurve );",
      "*(int *)ID = KLDataFieldAdd( &eff.df, \"Selector\", \"Method\", (word *)T[Spread:Method], 0x0 );",
    },
    itemsById(4, "Spread", {"Linear", "Additive", "Manual", "Manual Additive"}),
    {"eff.Scaling = \"noscale\";", "EffectAdd( eff );"},
  });
}

// Builds the Deinterlace block for one menu path. The limits are expected in a six-decimal form
// with no space after the comma between them, unlike the short numbers in other lists, and the
// square brackets inside the translated labels are part of the text. Threshold, Edgedetect and
// Blending are fields 1 to 3, expected to start at 10, 20 and 0.
Lines deinterlace(const char* name)
{
  return {
    std::string("KLEffect obj; obj.Name = \"") + name + "\"; obj.Sign = \"Deinterlace 1.0 (KL2)\"; obj.Version = 0x1;",
    "obj.DescriptionW = (word *)T[Deinterlace:This effect deinterlaces input image.];",
    "obj.Icon = KLPicFromXPM( XPM[100x75] );",
    "obj.InitFunction = Deinterlace_Init;",
    "obj.RenderVideoFunction = Deinterlace_RenderVideo;",
    "obj.RenderVideoFunctionRT = Deinterlace_RenderVideoRT;",
    "*(int *)ID = KLDataFieldAdd( &obj.df, \"Input\", \"InputA\", \"Input A\", KLdfNone );",
    "*(int *)ID = KLDataFieldAdd( &obj.df, \"Long\", \"Threshold\", (word *)T[Deinterlace:Threshold [0..50]], "
    "0.000000,100.000000, KLdfHideCurve );",
    "*(int *)ID = KLDataFieldAdd( &obj.df, \"Long\", \"Edgedetect\", (word *)T[Deinterlace:Edge detection "
    "[0..180]], 0.000000,180.000000, KLdfHideCurve );",
    "*(int *)ID = KLDataFieldAdd( &obj.df, \"Bool\", \"Blending\", (word *)T[Deinterlace:Blending], KLdfNone );",
    "obj.Scaling = \"noscale\";",
    "EffectAdd( obj );",
  };
}

// Builds the block of the simpler deinterlacer, which has its own translation context,
// Deinterlace2. Its one setting is the Method selector, field 1, where 0 keeps the upper field and
// 1 the lower; the defaults test expects 0. The path is joined into the first line together with
// signature and version, so that string is pieced together from three parts.
Lines deinterlaceBasic(const char* name)
{
  return {
    std::string("KLEffect obj; obj.Name = \"") + name +
      "\"; obj.Sign = \"Deinterlace Basic 1.0 (KL2)\"; obj.Version = 0x1;",
    "obj.DescriptionW = (word *)T[Deinterlace2:This effect deinterlaces input image.];",
    "obj.Icon = KLPicFromXPM( XPM[100x75] );",
    "obj.InitFunction = DeinterlaceBasic_Init;",
    "obj.RenderVideoFunction = DeinterlaceBasic_RenderVideo;",
    "obj.RenderVideoFunctionRT = DeinterlaceBasic_RenderVideoRT;",
    "*(int *)ID = KLDataFieldAdd( &obj.df, \"Input\", \"InputA\", \"Input A\", KLdfNone );",
    "*(int *)ID = KLDataFieldAdd( &obj.df, \"Selector\", \"Method\", (word *)T[Deinterlace2:Method], KLdfNone );",
    "DataFieldSelItemAddById( &obj.df, 1, (word *)T[Deinterlace2:Use upper field, dicard lower one], 0x0 );",
    "DataFieldSelItemAddById( &obj.df, 1, (word *)T[Deinterlace2:Use lower field, dicard upper one], 0x1 );",
    "obj.Scaling = \"noscale\";",
    "EffectAdd( obj );",
  };
}

// The four margins are fields 1 to 4 in the order left, top, right, bottom, so Bounds is 5 and
// Color is 6. The defaults test expects a black colour key on 6, the previous track on input 0,
// and no settings for the margins or Bounds.
const Lines kCropTR5 = join({
  {
    "KLEffect eff;",
    "eff.Sign = \"Crop TR5 native\";",
    "eff.Name = \"Filters/Standard/Crop\";",
    "eff.Version = 1;",
    "eff.DescriptionW = (word *)T[Crop:Crop. \nCut image edges statically.];",
    "eff.InitFunction = CropTR5_Init;",
    "eff.RenderVideoFunctionRT = CropTR5_RenderVideoRT;",
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"Input\", \"Input\" );",
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"Long\", \"Left\", (word *)T[Crop:Left indent], 0.0, 2048.0, "
    "KLdfBothLimits );",
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"Long\", \"Top\", (word *)T[Crop:Space above], 0.0, 2048.0, "
    "KLdfBothLimits );",
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"Long\", \"Right\", (word *)T[Crop:Right indent], 0.0, 2048.0, "
    "KLdfBothLimits );",
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"Long\", \"Bottom\", (word *)T[Crop:Space below], 0.0, 2048.0, "
    "KLdfBothLimits );",
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"Selector\", \"Bounds\", (word *)T[Crop:Bounds], 0x0 );",
  },
  itemsById(5, "Crop", {"Fill edging", "Scale image", "Scale image proportional"}),
  {
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"RGBcolor\", \"Color\", (word *)T[Crop:Color], KLdfHideCurve );",
    "EffectAdd( eff );",
  },
});

// The margin order here is left, right, bottom, top, with ids 5 to 8, and differs from the TR5
// version. The manual group lists top (0x8) last but places 0x7 before 0x6, so its member order is
// not the id order. The two groups take 9 and 10, which makes Blur 11 and Result Alpha 12. New
// clips are expected with Manual on, left and bottom at 0.05, and right and top at 0.95.
const Lines kCropKL2 = {
  "KLEffect eff;",
  "eff.Sign = \"Crop KL2 native\";",
  "eff.Name = \"Compositing/Crop\";",
  "eff.Version = 3;",
  "eff.Description = (char *)S[Crops image];",
  "eff.InitFunction = CropKL2_Init;",
  "eff.RenderVideoFunction = CropKL2_RenderVideo;",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Input\", \"Input\" );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Geometry\", \"Geo\" );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Bool\", \"Manual\" );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Bool\", \"By geometry\" );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Selector\", \"Bounds\" );",
  "DataFieldSelItemAddById( &eff.df, 4, \"By project resolution\", 0x0 );",
  "DataFieldSelItemAddById( &eff.df, 4, \"By picture resolution\", 0x1 );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"Left\", \"Left margin\", "
  "KLdfMinLimit|KLdfMaxLimit|KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"Right\", \"Right margin\", "
  "KLdfMinLimit|KLdfMaxLimit|KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"Bottom\", \"Bottom margin\", "
  "KLdfMinLimit|KLdfMaxLimit|KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"Top\", \"Top margin\", "
  "KLdfMinLimit|KLdfMaxLimit|KLdfHideCurve );",
  "KLDataFieldAdd( &eff.df, \"VGroup\", \"ManualGroup\", \"Manual\", 0x0 );",
  "DataFieldGroupItemAdd( &eff.df, \"ManualGroup\", 0x2 );",
  "DataFieldGroupItemAdd( &eff.df, \"ManualGroup\", 0x4 );",
  "DataFieldGroupItemAdd( &eff.df, \"ManualGroup\", 0x5 );",
  "DataFieldGroupItemAdd( &eff.df, \"ManualGroup\", 0x7 );",
  "DataFieldGroupItemAdd( &eff.df, \"ManualGroup\", 0x6 );",
  "DataFieldGroupItemAdd( &eff.df, \"ManualGroup\", 0x8 );",
  "KLDataFieldAdd( &eff.df, \"VGroup\", \"GeometryGroup\", \"Geometry\", 0x0 );",
  "DataFieldGroupItemAdd( &eff.df, \"GeometryGroup\", 0x3 );",
  "DataFieldGroupItemAdd( &eff.df, \"GeometryGroup\", 0x1 );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"Blur\", \"Blur margins\", "
  "KLdfMinLimit|KLdfMaxLimit|KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Selector\", \"Result Alpha\" );",
  "DataFieldSelItemAddById( &eff.df, 12, \"By geometry\", 0x0 );",
  "DataFieldSelItemAddById( &eff.df, 12, \"By source\", 0x1 );",
  "EffectAdd( eff );",
};

// Three inputs come first, so the numeric fields begin at id 3 and end at 7. The defaults test
// expects one key on each of them, and one whole-number setting: field 13, Black Shadow, switched
// on. Shadow Channel and Shadow Source take 8 and 9 but add their items by name, so their numbers
// do not appear in the text.
const Lines kDropShadowKL2 = {
  "KLEffect eff;",
  "eff.Sign = \"DropShadow KL2 native\";",
  "eff.Name = \"Complex Filters/Drop Shadow\";",
  "eff.Version = 2;",
  "eff.Description = (char *)S[Drops shadow from input.];",
  "eff.InitFunction = DropShadowKL2_Init;",
  "eff.RenderVideoFunction = DropShadowKL2_RenderVideo;",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Input\", \"Background\" );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Input\", \"Foreground\" );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Input\", \"Shadow\" );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"Shadow Opacity\", \"Shadow opacity\" );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"Fore Opacity\", \"Foreground opacity\", KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"Offset\", \"Shadow offset\", 0.0, 1.0, KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Angle\", \"Direction\", \"Offset direction\", 0.0, 1.0, "
  "KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"Offset\", \"Shadow blur\", KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Selector\", \"Shadow Channel\", \"Use as shadow opacity\" );",
  "DataFieldSelItemAdd( &eff.df, \"Shadow Channel\", \"Alpha\", 0x0 );",
  "DataFieldSelItemAdd( &eff.df, \"Shadow Channel\", \"Intensity\", 0x1 );",
  "DataFieldSelItemAdd( &eff.df, \"Shadow Channel\", \"R\", 0x2 );",
  "DataFieldSelItemAdd( &eff.df, \"Shadow Channel\", \"G\", 0x3 );",
  "DataFieldSelItemAdd( &eff.df, \"Shadow Channel\", \"B\", 0x4 );",
  "DataFieldSelItemAdd( &eff.df, \"Shadow Channel\", \"Opaque\", 0x5 );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Selector\", \"Shadow Source\", \"Get shadow opacity from\" );",
  "DataFieldSelItemAdd( &eff.df, \"Shadow Source\", \"Foreground\", 0x0 );",
  "DataFieldSelItemAdd( &eff.df, \"Shadow Source\", \"Shadow\", 0x1 );",
  "DataFieldSelItemAdd( &eff.df, \"Shadow Source\", \"Background\", 0x2 );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Bool\", \"Invert shadow\", \"&Invert shadow opacity\" );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Bool\", \"Mask With Back\", \"&Mask shadow with back\" );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Bool\", \"Use Shadow Alpha\", \"Use shadow &alpha\" );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Bool\", \"Black Shadow\", \"&Black shadow\" );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Bool\", \"Full Alpha\", \"&Full alpha in result\" );",
  "EffectAdd( eff );",
};

// Has one input where the KL2 version has three, so its five numeric fields are 1 to 5 where the
// other has 3 to 7. The expected default keys are the same apart from this shift of two. The
// foreground opacity is hidden but still declared and still keyed, which keeps the numbering in
// parallel.
const Lines kDropShadowTR = {
  "KLEffect eff;",
  "eff.Sign = \"DropShadow TR filter\";",
  "eff.Name = \"Filters/Standard/Drop Shadow\";",
  "eff.Version = 1;",
  "eff.DescriptionW = (word *)T[Shadow:Drops shadow by alpha-channel...];",
  "eff.Type = \"Filter\";",
  "eff.InitFunction = DropShadowTR_Init;",
  "eff.RenderVideoFunctionRT = DropShadowTR_RenderVideoRT;",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Input\", \"Input\", (word *)T[Shadow:Input], 0x0 );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"Shadow Opacity\", (word *)T[Shadow:Shadow opacity], 0x0 );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"Object Opacity\", \"Foreground opacity\", KLdfHide );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"Offset\", (word *)T[Shadow:Shadow offset], 0.0, 1.0, "
  "KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Angle\", \"Direction\", (word *)T[Shadow:Offset direction], 0.0, 1.0, "
  "KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"Offset\", (word *)T[Shadow:Shadow blur], KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"RGBcolor\", \"Color\", (word *)T[Shadow:Shadow color], KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Bool\", \"Invert shadow\", (word *)T[Shadow:Invert shadow], 0x0 );",
  "EffectAdd( eff );",
};

// Both opacities follow the colour: Opacity is field 3 and Cover opacity field 4, each expected to
// start at 1.0, and Radius, field 5, at 0.1. The last argument of the two Alpha lines is a bare
// number straight after the name, without the limits that the Radius line has.
const Lines kAureole = {
  "KLEffect eff;",
  "eff.Sign = \"Aureole KL2 native\";",
  "eff.Name = \"Complex Filters/Aureole\";",
  "eff.Version = 1;",
  "eff.Description = (char *)S[Make aureole around areas where alpha!=0];",
  "eff.Icon = KLPicFromXPM( XPM[100x75] );",
  "eff.InitFunction = Aureole_Init;",
  "eff.RenderVideoFunction = Aureole_RenderVideo;",
  "DataFieldAdd( &eff.df, \"Input\", \"Background\" );",
  "DataFieldAdd( &eff.df, \"Input\", \"Cover\" );",
  "DataFieldAdd( &eff.df, \"RGBcolor\", \"Color\" );",
  "DataFieldAdd( &eff.df, \"Alpha\", \"Opacity\", 0xFFFFFF );",
  "DataFieldAdd( &eff.df, \"Alpha\", \"Cover opacity\", 0x0 );",
  "DataFieldAdd( &eff.df, \"FloatA\", \"Radius\", 0.0, 1.0, \"bottom\", 0xFFFF00 );",
  "DataFieldAdd( &eff.df, \"Selector\", \"Type\" );",
  "DataFieldSelItemAdd( &eff.df, \"Type\", \"Linear\", 0x0 );",
  "DataFieldSelItemAdd( &eff.df, \"Type\", \"Expander\", 0x1 );",
  "DataFieldAdd( &eff.df, \"Bool\", \"Invert\" );",
  "EffectAdd( eff );",
};

// Map Mode lists Bilin with the value 1 before Morph with 0, so line order and item value disagree
// there, and itemsByName could not produce the pair. Opacity By is field 7 and is expected to
// start as 3, which is Alpha in this list; the sources are numbered R, G, B, Alpha, as in
// kSources.
const Lines kMapper = {
  "KLEffect eff;",
  "eff.Sign = \"Mapper KL2 native\";",
  "eff.Name = \"Compositing/Mapper\";",
  "eff.Version = 1;",
  "eff.Description = (char *)S[Fills quadrangular shape with image];",
  "eff.Icon = KLPicFromXPM( XPM[100x75] );",
  "eff.InitFunction = Mapper_Init;",
  "eff.RenderVideoFunction = Mapper_RenderVideo;",
  "DataFieldAdd( &eff.df, \"Input\", \"Background\" );",
  "DataFieldAdd( &eff.df, \"Input\", \"Input\" );",
  "DataFieldAdd( &eff.df, \"Input\", \"Mask\" );",
  "DataFieldAdd( &eff.df, \"Geometry\", \"Geo\" );",
  "DataFieldAdd( &eff.df, \"Alpha\", \"Opacity\", 0xFFFFFF );",
  "DataFieldAdd( &eff.df, \"FloatA\", \"Blur Image\", 0.0, 1.0, \"both\", 0xFFFF00 );",
  "DataFieldAdd( &eff.df, \"Selector\", \"Map Mode\" );",
  "DataFieldSelItemAdd( &eff.df, \"Map Mode\", \"Bilin\", 0x1 );",
  "DataFieldSelItemAdd( &eff.df, \"Map Mode\", \"Morph\", 0x0 );",
  "DataFieldAdd( &eff.df, \"Selector\", \"Opacity By\" );",
  "DataFieldSelItemAdd( &eff.df, \"Opacity By\", \"R\", 0x0 );",
  "DataFieldSelItemAdd( &eff.df, \"Opacity By\", \"G\", 0x1 );",
  "DataFieldSelItemAdd( &eff.df, \"Opacity By\", \"B\", 0x2 );",
  "DataFieldSelItemAdd( &eff.df, \"Opacity By\", \"Alpha\", 0x3 );",
  "DataFieldSelItemAdd( &eff.df, \"Opacity By\", \"Intensity\", 0x4 );",
  "DataFieldAdd( &eff.df, \"Selector\", \"Opacity Mode\" );",
  "DataFieldSelItemAdd( &eff.df, \"Opacity Mode\", \"Normal\", 0x0 );",
  "DataFieldSelItemAdd( &eff.df, \"Opacity Mode\", \"Premultiplied\", 0x1 );",
  "DataFieldSelItemAdd( &eff.df, \"Opacity Mode\", \"Inverted\", 0x2 );",
  "DataFieldSelItemAdd( &eff.df, \"Opacity Mode\", \"Max(A,eA)\", 0x3 );",
  "DataFieldSelItemAdd( &eff.df, \"Opacity Mode\", \"Min(A,eA)\", 0x4 );",
  "DataFieldSelItemAdd( &eff.df, \"Opacity Mode\", \"A*eA\", 0x5 );",
  "DataFieldSelItemAdd( &eff.df, \"Opacity Mode\", \"Opaque\", 0x6 );",
  "DataFieldAdd( &eff.df, \"Selector\", \"Operation\" );",
  "DataFieldSelItemAdd( &eff.df, \"Operation\", \"Normal\", 0x0 );",
  "DataFieldSelItemAdd( &eff.df, \"Operation\", \"Multiply\", 0x1 );",
  "DataFieldSelItemAdd( &eff.df, \"Operation\", \"Screen\", 0x2 );",
  "DataFieldSelItemAdd( &eff.df, \"Operation\", \"Lighten\", 0x3 );",
  "DataFieldSelItemAdd( &eff.df, \"Operation\", \"Darken\", 0x4 );",
  "DataFieldSelItemAdd( &eff.df, \"Operation\", \"Difference\", 0x5 );",
  "DataFieldSelItemAdd( &eff.df, \"Operation\", \"Test6\", 0x6 );",
  "DataFieldSelItemAdd( &eff.df, \"Operation\", \"Combine\", 0x7 );",
  "DataFieldSelItemAdd( &eff.df, \"Operation\", \"Heavy\", 0x8 );",
  "DataFieldSelItemAdd( &eff.df, \"Operation\", \"SubScreen\", 0x9 );",
  "DataFieldSelItemAdd( &eff.df, \"Operation\", \"Test7\", 0xA );",
  "DataFieldSelItemAdd( &eff.df, \"Operation\", \"Overlay\", 0xB );",
  "DataFieldAdd( &eff.df, \"Selector\", \"Rotate\" );",
  "DataFieldSelItemAdd( &eff.df, \"Rotate\", \"0\", 0x0 );",
  "DataFieldSelItemAdd( &eff.df, \"Rotate\", \"90\", 0x1 );",
  "DataFieldSelItemAdd( &eff.df, \"Rotate\", \"180\", 0x2 );",
  "DataFieldSelItemAdd( &eff.df, \"Rotate\", \"270\", 0x3 );",
  "DataFieldAdd( &eff.df, \"Bool\", \"H Mirror\" );",
  "DataFieldAdd( &eff.df, \"Bool\", \"V Mirror\" );",
  "DataFieldAdd( &eff.df, \"Bool\", \"Opacity to Alpha\" );",
  "DataFieldAdd( &eff.df, \"Bool\", \"Map Mask\" );",
  "EffectAdd( eff );",
};

// Item values are plain decimal digits without 0x, as in the Motion Blur list, so the lines are
// written out and not generated. This effect belongs to the Kelmora set alone.
const Lines kShutter = {
  "KLEffect eff;",
  "eff.Sign = \"Shutter KL2 native\";",
  "eff.Name = \"Compositing/Shutter\";",
  "eff.Version = 3;",
  "eff.Description = (char *)S[This effect does the transition between two specified input images. If no input images "
  "assigned, it does transition from black to white. You can specify transition type (Linear or Radial) and control "
  "the progress ratio, angle, offset, softness etc. Optionally the result can be stretched to the hull of input "
  "geometry.];",
  "eff.Icon = KLPicFromXPM( XPM[100x75] );",
  "eff.InitFunction = Shutter_Init;",
  "eff.RenderVideoFunction = Shutter_RenderVideo;",
  "DataFieldAdd( &eff.df, \"Input\", \"Input1\" );",
  "DataFieldAdd( &eff.df, \"Input\", \"Input2\" );",
  "DataFieldAdd( &eff.df, \"Geometry\", \"Geo\" );",
  "DataFieldAdd( &eff.df, \"FloatA\", \"Progress\" );",
  "DataFieldAdd( &eff.df, \"FloatA\", \"Softness\" );",
  "DataFieldAdd( &eff.df, \"Angle\", \"Direction\" );",
  "DataFieldAdd( &eff.df, \"FloatA\", \"Offset\" );",
  "DataFieldAdd( &eff.df, \"Selector\", \"Type\" );",
  "DataFieldSelItemAdd( &eff.df, \"Type\", \"Linear\", 0 );",
  "DataFieldSelItemAdd( &eff.df, \"Type\", \"Radial\", 1 );",
  "DataFieldAdd( &eff.df, \"Selector\", \"OutputAlpha\" );",
  "DataFieldSelItemAdd( &eff.df, \"OutputAlpha\", \"By shutter\", 0 );",
  "DataFieldSelItemAdd( &eff.df, \"OutputAlpha\", \"By sources\", 1 );",
  "DataFieldAdd( &eff.df, \"Bool\", \"ProjectSize\" );",
  "DataFieldAdd( &eff.df, \"Bool\", \"Circumcircle\" );",
  "DataFieldAdd( &eff.df, \"Selector\", \"SmoothMode\" );",
  "DataFieldSelItemAdd( &eff.df, \"SmoothMode\", \"Linear\", 0 );",
  "DataFieldSelItemAdd( &eff.df, \"SmoothMode\", \"Normal\", 1 );",
  "DataFieldSelItemAdd( &eff.df, \"SmoothMode\", \"Outside\", 2 );",
  "DataFieldSelItemAdd( &eff.df, \"SmoothMode\", \"Inside\", 3 );",
  "EffectAdd( eff );",
};

// The Switcher: the input list and its buttons, then per output channel a
// row of popups (formula, channel and input twice) between its labels.
Lines switcher()
{
  // The fixed start fills ids 0 to 8: the input list, a button, a blank label, a second button,
  // their group, and the labels for R, G, B and A at 5 to 8. The ids in the group tables further
  // down are counted on from here, so one more field in this part would shift nearly all of them.
  Lines l = {
    "KLEffect eff;",
    "eff.Sign = \"Multiswitcher KL2 native\";",
    "eff.Name = \"Compositing/Switcher\";",
    "eff.Version = 3;",
    "eff.Icon = KLPicFromXPM( XPM[100x75] );",
    "eff.InitFunction = Switcher_Init;",
    "eff.RenderVideoFunction = Switcher_RenderVideo;",
    "eff.OnDialogOpen = Switcher_OnDialogOpen;",
    "eff.OnDialogItemEdit = Switcher_OnDialogItemEdit;",
    "DataFieldAdd( &eff.df, \"Inputs\", \"Inputs\" );",
    "DataFieldAdd( &eff.df, \"Button\", \"Add\" );",
    "DataFieldAdd( &eff.df, \"Label\", \" \" );",
    "DataFieldAdd( &eff.df, \"Button\", \"Delete\" );",
    "KLDataFieldAdd( &eff.df, \"HGroup\", \"ingroup\", KLdfHideName );",
    "DataFieldGroupItemAdd( &eff.df, \"ingroup\", 0x1 );",
    "DataFieldGroupItemAdd( &eff.df, \"ingroup\", 0x2 );",
    "DataFieldGroupItemAdd( &eff.df, \"ingroup\", 0x3 );",
    "DataFieldAdd( &eff.df, \"Label\", \"R \" );",
    "DataFieldAdd( &eff.df, \"Label\", \"G \" );",
    "DataFieldAdd( &eff.df, \"Label\", \"B \" );",
    "DataFieldAdd( &eff.df, \"Label\", \"A \" );",
  };
  const std::string rgba[4] = {"R", "G", "B", "A"};
  // Adds one popup per output channel, named by kind and channel, such as OpR or Ch1A, each
  // followed by its own items. Since all four channels of one kind are added before the next kind
  // starts, every kind takes four consecutive ids in the order R, G, B, A. An empty item list
  // gives the four popups with no item lines.
  const auto popups = [&](const std::string& kind, std::vector<std::string> items) {
    for (const std::string& c : rgba) {
      l.push_back("KLDataFieldAdd( &eff.df, \"Popup\", \"" + kind + c + "\", KLdfHideName|KLdfFlatten );");
      // Item values are hexadecimal text. Positions 0 to 9 are written as digits and any later one
      // as A, which is right for the eleven formulas, where "= 1" is item 10, but would repeat A
      // for a twelfth item.
      for (size_t i = 0; i < items.size(); ++i)
        l.push_back("DataFieldSelItemAdd( &eff.df, \"" + kind + c + "\", \"" + items[i] + "\", 0x" +
                    (i < 10 ? std::to_string(i) : std::string("A")) + " );");
    }
  };
  // The calls fix the ids: formulas take 9 to 12, the first channel popups 13 to 16, the first
  // inputs 17 to 20, the second channels 21 to 24 and the second inputs 25 to 28. Changing their
  // order changes the numbers in the member table below.
  popups("Op", {"= ", "= MinAll (", "= MaxAll (", "= MixAll (", "= Min (", "= Max (", "= Mix (", "= Xor (",
                "= Sub (", "= 0", "= 1"});
  popups("Ch1", {"R", "G", "B", "A", "L"});
  // The input popups are declared with no choices of their own, in contrast to the channel popups,
  // which always list R, G, B, A and L.
  popups("In1", {});
  popups("Ch2", {"R", "G", "B", "A", "L"});
  popups("In2", {});
  // Separator labels come after all popups: the commas are fields 29 to 32 and the closing
  // brackets 33 to 36, again one for each channel. They are declared late but shown in the middle
  // and at the end of a row, because the groups set the order.
  for (int c = 0; c < 4; ++c) l.push_back("DataFieldAdd( &eff.df, \"Label\", \" , \" );");
  for (int c = 0; c < 4; ++c) l.push_back("DataFieldAdd( &eff.df, \"Label\", \" ) \" );");
  // Each row holds the hexadecimal ids of one channel in display order. For R that is label 5,
  // formula 9, first channel D, first input 11, comma 1D, second channel 15, second input 19 and
  // bracket 21, so the row reads like "R = Min ( channel input , channel input )". The next
  // channel's ids are one higher in every column: D, E, F and 10 in the third.
  const char* members[4][8] = {{"5", "9", "D", "11", "1D", "15", "19", "21"},
                               {"6", "A", "E", "12", "1E", "16", "1A", "22"},
                               {"7", "B", "F", "13", "1F", "17", "1B", "23"},
                               {"8", "C", "10", "14", "20", "18", "1C", "24"}};
  // The groups are added after all their members, one per channel, named groupR to groupA. Each
  // gives one header line and eight member lines, 36 lines in total.
  for (int c = 0; c < 4; ++c) {
    l.push_back("KLDataFieldAdd( &eff.df, \"HGroup\", \"group" + rgba[c] + "\", KLdfHideName );");
    for (const char* m : members[c])
      l.push_back("DataFieldGroupItemAdd( &eff.df, \"group" + rgba[c] + "\", 0x" + m + " );");
  }
  l.push_back("EffectAdd( eff );");
  return l;
}

// Crumble stores every field's index; its groups list the stored ones.
const Lines kCrumble = {
  "KLEffect eff;",
  "eff.Sign = \"Crumble KL2 native\";",
  "eff.Name = \"Compositing/Crumble\";",
  "eff.Version = 1;",
  "eff.Description = (char *)S[Crumble is...];",
  "eff.InitFunction = Crumble_Init;",
  "eff.RenderVideoFunction = Crumble_RenderVideo;",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Input\", \"Background\" );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Input\", \"Foreground\" );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Input\", \"Mask\" );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"double\", \"ActiveSegment\", \"Crumble segment\", 0.0, 1.0 );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"long\", \"Steps\", \"Steps\", 0.0, 255.0 );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Selector\", \"StartVelocityType\", \"Start Velocity Type\" );",
  "DataFieldSelItemAdd( &eff.df, \"StartVelocityType\", \"Absolute\", 0x0 );",
  "DataFieldSelItemAdd( &eff.df, \"StartVelocityType\", \"Radial\", 0x1 );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Angle\", \"StartVelocityAngle\", \"Start Velocity Angle\", KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"StartVelocityValue\", \"Start Velocity Value\", KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"StartVelocityRandomness\", \"Start Velocity Randomness\", "
  "KLdfHideCurve );",
  "KLDataFieldAdd( &eff.df, \"VGroup\", \"SV\", \"Start Velocity\" );",
  "DataFieldGroupItemAdd( &eff.df, \"SV\", 0x5 );",
  "DataFieldGroupItemAdd( &eff.df, \"SV\", 0x6 );",
  "DataFieldGroupItemAdd( &eff.df, \"SV\", 0x7 );",
  "DataFieldGroupItemAdd( &eff.df, \"SV\", 0x8 );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Selector\", \"AccelerationType\", \"Acceleration Type\" );",
  "DataFieldSelItemAdd( &eff.df, \"AccelerationType\", \"Absolute\", 0x0 );",
  "DataFieldSelItemAdd( &eff.df, \"AccelerationType\", \"Radial\", 0x1 );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Angle\", \"StartVelocityAngle\", \"Acceleration Angle\", KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"StartVelocityValue\", \"Acceleration Value\", KLdfHideCurve );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"Resistance\", \"Resistance\", KLdfHideCurve );",
  "KLDataFieldAdd( &eff.df, \"VGroup\", \"Acceleration\", \"Acceleration\" );",
  "DataFieldGroupItemAdd( &eff.df, \"Acceleration\", 0xA );",
  "DataFieldGroupItemAdd( &eff.df, \"Acceleration\", 0xB );",
  "DataFieldGroupItemAdd( &eff.df, \"Acceleration\", 0xC );",
  "DataFieldGroupItemAdd( &eff.df, \"Acceleration\", 0xD );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Selector\", \"EmitterType\", \"Emitter Type\" );",
  "DataFieldSelItemAdd( &eff.df, \"EmitterType\", \"Uniform (Exhaustible)\", 0x0 );",
  "DataFieldSelItemAdd( &eff.df, \"EmitterType\", \"Inexhaustible\", 0x1 );",
  "DataFieldSelItemAdd( &eff.df, \"EmitterType\", \"Left to right\", 0x2 );",
  "DataFieldSelItemAdd( &eff.df, \"EmitterType\", \"Right to left\", 0x3 );",
  "DataFieldSelItemAdd( &eff.df, \"EmitterType\", \"Bottom to top\", 0x4 );",
  "DataFieldSelItemAdd( &eff.df, \"EmitterType\", \"Top to bottom\", 0x5 );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Selector\", \"OpacityType\", \"Opacity Type\" );",
  "DataFieldSelItemAdd( &eff.df, \"OpacityType\", \"Constant alpha\", 0x0 );",
  "DataFieldSelItemAdd( &eff.df, \"OpacityType\", \"Velocity relative\", 0x1 );",
  "DataFieldSelItemAdd( &eff.df, \"OpacityType\", \"Fade in on start\", 0x2 );",
  "*(int *)ID = KLDataFieldAdd( &eff.df, \"Geometry\", \"Emitter\", \"Center\" );",
  "EffectAdd( eff );",
};

// Fields 3 to 9 run from Ambient to Slope, Displacement type is 10 and Displacement 11. The
// defaults test expects keys on 3 to 9 and on 11 but no setting for the selector at 10. The
// spelling of the field names is part of the compared text and must stay equal to what the module
// prints.
const Lines kBump = {
  "KLEffect eff;",
  "eff.Sign = \"Bump KL2 native\";",
  "eff.Name = \"Complex Filters/Bump\";",
  "eff.Version = 4;",
  "eff.Description = (char *)S[Bump];",
  "eff.Icon = KLPicFromXPM( XPM[100x75] );",
  "eff.InitFunction = Bump_Init;",
  "eff.RenderVideoFunction = Bump_RenderVideo;",
  "DataFieldAdd( &eff.df, \"Input\", \"Input\" );",
  "DataFieldAdd( &eff.df, \"Input\", \"Mask\" );",
  "DataFieldAdd( &eff.df, \"Selector\", \"Mask source\" );",
  "DataFieldSelItemAdd( &eff.df, \"Mask source\", \"Alpha\", 0x0 );",
  "DataFieldSelItemAdd( &eff.df, \"Mask source\", \"Intensity\", 0x1 );",
  "DataFieldAdd( &eff.df, \"FloatA\", \"Ambient\", 0.0, 1.0, \"both\", 0x008F00 );",
  "DataFieldAdd( &eff.df, \"FloatA\", \"Diffuse\", 0.0, 1.0, \"both\", 0x00CF00 );",
  "DataFieldAdd( &eff.df, \"FloatA\", \"Specular\", 0.0, 1.0, \"both\", 0x00FF00 );",
  "DataFieldAdd( &eff.df, \"FloatA\", \"Shiness\", 0.01, 100.0, \"bottom\", 0xFFFFFF );",
  "DataFieldAdd( &eff.df, \"Angle\", \"Asimuth\", 0xFFFF00 );",
  "DataFieldAdd( &eff.df, \"Angle\", \"Delta\", 0.0, 90.0, \"none\", 0xBF1F00 );",
  "DataFieldAdd( &eff.df, \"FloatA\", \"Slope\", -20.0, 20.0, \"none\", 0xDF7F00 );",
  "DataFieldAdd( &eff.df, \"Selector\", \"Displacement type\" );",
  "DataFieldSelItemAdd( &eff.df, \"Displacement type\", \"No displacement\", 0x0 );",
  "DataFieldSelItemAdd( &eff.df, \"Displacement type\", \"Displacement Normalized\", 0x1 );",
  "DataFieldSelItemAdd( &eff.df, \"Displacement type\", \"Lens Normalized\", 0x2 );",
  "DataFieldSelItemAdd( &eff.df, \"Displacement type\", \"Refraction\", 0x3 );",
  "DataFieldAdd( &eff.df, \"FloatA\", \"Displacement\", 0.0, 1.0, \"both\", 0xFFFF00 );",
  "EffectAdd( eff );",
};

// Both Perspective effects: the numeric fields, their groups and the two
// selectors after the two inputs; the real-time one translates its labels.
Lines perspective(bool realTime)
{
  // The real-time effect expects a translated text and the other a quoted plain one. label("X")
  // gives (word *)T[Perspective:X] in the first case and "X" with its quotes in the second.
  const auto label = [realTime](const std::string& text) {
    return realTime ? "(word *)T[Perspective:" + text + "]" : "\"" + text + "\"";
  };
  // The flags are the final argument, placed directly after the label, so this form serves curve
  // fields, groups and the real-time selectors alike. A field with numeric limits does not fit it,
  // which is why the FOV line is written by hand further down.
  const auto field = [&](const char* type, const std::string& name, const std::string& text, const char* flags) {
    return "*(int *)ID = KLDataFieldAdd( &eff.df, \"" + std::string(type) + "\", \"" + name + "\", " + label(text) +
           ", " + flags + " );";
  };
  // Applies to the Position, Rotation and Scale groups. Pivot does not use it: that group is
  // expected with KLdfHideContent in both effects.
  const char* groupFlags = realTime ? "KLdfHideContent" : "0x0";
  // Both the group and its member are given by id and in decimal, whereas the other lists name the
  // group and write the member in hexadecimal. The ids must be worked out by hand from the order
  // of the fields.
  const auto member = [](int group, int m) {
    return "DataFieldGroupItemAddById( &eff.df, " + std::to_string(group) + ", " + std::to_string(m) + " );";
  };
  Lines l;
  // The two heads list their inputs in opposite order: Input then Background for the real-time
  // effect, Background then Input for the other. Both have exactly two inputs, so the common
  // fields start at id 2 in either case and one body serves both.
  if (realTime)
    l = {
      "KLEffect eff;",
      "eff.Sign = \"Perspective TR5 adapted\";",
      "eff.Name = \"Filters/Special/Perspective\";",
      "eff.Version = 1;",
      "eff.DescriptionW = (word *)T[Perspective:3D picture motion...];",
      "eff.Type = \"Filter\";",
      "eff.InitFunction = PerspectiveTR5_Init;",
      "eff.RenderVideoFunctionRT = PerspectiveTR5_RenderVideoRT;",
      "*(int *)ID = KLDataFieldAdd( &eff.df, \"Input\", \"Input\", (word *)T[Perspective:Input], 0x0 );",
      "*(int *)ID = KLDataFieldAdd( &eff.df, \"Input\", \"Background\", (word *)T[Perspective:Background], 0x0 );",
    };
  else
    l = {
      "KLEffect eff;",
      "eff.Sign = \"Perspective KL2 native\";",
      "eff.Name = \"Compositing/Perspective\";",
      "eff.Version = 2;",
      "eff.Description = (char *)S[3D picture motion...];",
      "eff.InitFunction = PerspectiveKL2_Init;",
      "eff.RenderVideoFunction = PerspectiveKL2_RenderVideo;",
      "*(int *)ID = KLDataFieldAdd( &eff.df, \"Input\", \"Background\", \"Background\" );",
      "*(int *)ID = KLDataFieldAdd( &eff.df, \"Input\", \"Input\", \"Image\" );",
    };
  // X, Y and Z are 2 to 4 with their group at 5; RX, RY and RZ are 6 to 8 with the group at 9; SX
  // and SY are 10 and 11 with the group at 12; PX and PY are 13 and 14 with the group at 15. FOV
  // is then 16 and Opacity 17. Since each group counts as a field, the member calls name the
  // group's own id first, as in member(5, 2).
  const Lines body = {
    field("FloatA", "X", "X", "KLdfHideCurve"),
    field("FloatA", "Y", "Y", "KLdfHideCurve"),
    field("FloatA", "Z", "Z", "KLdfHideCurve"),
    field("VGroup", "Position", "Position", groupFlags),
    member(5, 2), member(5, 3), member(5, 4),
    field("Angle", "RX", "RX", "KLdfHideCurve"),
    field("Angle", "RY", "RY", "KLdfHideCurve"),
    field("Angle", "RZ", "RZ", "KLdfHideCurve"),
    field("VGroup", "Rotation", "Rotation", groupFlags),
    member(9, 6), member(9, 7), member(9, 8),
    field("FloatA", "SX", "SX", "KLdfHideCurve"),
    field("FloatA", "SY", "SY", "KLdfHideCurve"),
    field("VGroup", "Scale", "Scale", groupFlags),
    member(12, 10), member(12, 11),
    field("FloatA", "PX", "PX", "KLdfHideCurve"),
    field("FloatA", "PY", "PY", "KLdfHideCurve"),
    field("VGroup", "Pivot", "Pivot", "KLdfHideContent"),
    member(15, 13), member(15, 14),
    "*(int *)ID = KLDataFieldAdd( &eff.df, \"FloatA\", \"FOV\", " + label(realTime ? "FOV" : "FoV") +
      ", 1.0, 88.0, KLdfHideCurve|KLdfMinLimit|KLdfMaxLimit );",
    field("Alpha", "Opacity", "Opacity", "KLdfHideCurve|KLdfMinLimit|KLdfMaxLimit"),
  };
  l.insert(l.end(), body.begin(), body.end());
  // Adds a selector and its items in the style of the chosen effect. The real-time form can reuse
  // itemsById; the other needs ids together with plain quoted texts, which neither item helper
  // produces, so it builds the lines here. Values are written as decimal digits after 0x, which is
  // enough for the three and six items passed in.
  const auto selector = [&](int id, const char* name, std::initializer_list<const char*> items) {
    if (realTime) {
      l.push_back(field("Selector", name, name, "0x0"));
      const Lines i = itemsById(id, "Perspective", items);
      l.insert(l.end(), i.begin(), i.end());
    } else {
      l.push_back("*(int *)ID = KLDataFieldAdd( &eff.df, \"Selector\", \"" + std::string(name) + "\", \"" + name +
                  "\" );");
      unsigned v = 0;
      for (const char* item : items)
        l.push_back("DataFieldSelItemAddById( &eff.df, " + std::to_string(id) + ", \"" + item + "\", 0x" +
                    std::to_string(v++) + " );");
    }
  };
  // Opacity is field 17, so the two selectors are 18 and 19. The id is passed in and not derived,
  // so it has to be updated if the common body gains or loses a field.
  selector(18, "Filtering", {"No image filtering", "2x2 smoothing (fast)", "Maximal smoothing (slow)"});
  selector(19, "Composing", {"Opaque", "Alpha", "Intensity", "R", "G", "B"});
  l.push_back("EffectAdd( eff );");
  return l;
}

// Puts the blocks end to end in the order given. The elements of an initializer list are constant,
// so the strings are copied; an empty block adds nothing. It is used inside a single effect, to
// place generated items between written lines, and again in the test to string whole effects
// together into the output expected for one host.
Lines join(std::initializer_list<Lines> blocks)
{
  Lines out;
  for (const Lines& b : blocks) out.insert(out.end(), b.begin(), b.end());
  return out;
}

} // namespace

// Runs the declaration once per host name and compares the complete text, so a missing, additional
// or reordered line fails as well as a changed one. Three expected sets are chosen by name.
// "Tavrin" and "tAVRIN" must give the same set, as must the two spellings of Kelmora, so letter
// case may not matter. "Tavrin5" must get the common set, so a name that merely starts with Tavrin
// is not a match, and a host without a name gets the common set too.
TEST(Declare, LinesUnderEachHostName)
{
  // Seventeen effects. Compared with the common set it adds the video and audio sources after Blur
  // and places several effects under other menu paths, such as "Filters/Standard/Overlay". The
  // order is the one in which the module must declare them.
  const Lines tavrin =
    join({kSolid, blur("Filters/Standard/Blur"), tavrinSource(true), tavrinSource(false), kGradient,
          bluescreen("Filters/Standard/Bluescreen"), mix("Transitions/Dissolve/Mix"), kClouds,
          recolor("Filters/Color/Recolor"), kDropShadowTR, kCropTR5, perspective(true), overlay("Filters/Standard/Overlay"), kColorKeyerTR5,
          spread("Filters/Special/Spread"), deinterlace("Filters/Standard/Deinterlace"),
          deinterlaceBasic("Filters/Standard/Deinterlace Basic")});
  // The longest set, with 43 blocks, Time Warp standing in it at two places. Order and count are
  // both compared, so an entry may not be moved or merged without a matching change in the module.
  // Both Perspective effects appear here, and the block for ScatterEx comes from its own header.
  const Lines kelmora = join({kCopy, kSolid, blur("Filters/Blur"), kShutter, kMediaSource, kGradient, kDrawGeometry, kFillGeometry,
                              bluescreen("Compositing/Bluescreen"), kPaster, kAureole, mix("Compositing/Mix"), kStarGen, kMapper, switcher(), kMotionBlur, kBump, kClouds,
                              recolor("Filters/Recolor"), kAudioSwitcher, ScatterExDeclarationLines(), kSineGen, kDropShadowKL2, kDropShadowTR, kCropTR5, kCropKL2, kTimeWarp, perspective(true), perspective(false), kDottedShape, overlay("Filters/Overlay"), kCrumble, kColorKeyerTR5, kColorKeyerKL1,
                              kLightning, kAlphaEx, spread("Filters/Spread"), kTimeWarp, kWiper, kKeyer, kChainMix, deinterlace("Filters/Deinterlace"),
                              deinterlaceBasic("Filters/Deinterlace Basic")});
  // The fifteen effects that every host gets, in the same relative order as the Tavrin set with
  // its two sources taken out. Effects built by a function have the short menu paths here, equal
  // to the Kelmora ones; constants such as kCropTR5 keep one path under all hosts.
  const Lines other = join({kSolid, blur("Filters/Blur"), kGradient, bluescreen("Compositing/Bluescreen"),
                            mix("Compositing/Mix"), kClouds, recolor("Filters/Recolor"), kDropShadowTR, kCropTR5, perspective(true),
                            overlay("Filters/Overlay"), kColorKeyerTR5, spread("Filters/Spread"), deinterlace("Filters/Deinterlace"),
                            deinterlaceBasic("Filters/Deinterlace Basic")});
  const struct {
    const char* host;
    // A reference, so the large lists are not copied for each case. The three lists are locals of
    // this test defined before the table, and so they outlive it.
    const Lines& expected;
    // One per declared icon line. In the Tavrin set these belong to Solid Color, Blur, the two
    // sources, Gradient, Bluescreen, Mix, Clouds, Recolor, Overlay and the two deinterlacers,
    // which makes 12. The common set lacks the two sources and has 10.
    int icons;
    // Colour counts of the last icons, in declaration order. For Tavrin the seven numbers are
    // Bluescreen 47, Mix 20, Clouds 16, Recolor 256, Overlay 43 and 18 for each deinterlacer.
    // Icons in front of these are counted but their colours are not compared: five of 12 for
    // Tavrin, six of 25 for Kelmora and three of 10 in the common set.
    std::vector<int> lastColours; // Mix's 20 colours among the compositing icons; Recolor's 256;
                                  // Aureole's 45, Star Generator's 256, Mapper's 145, Switcher's 44, Motion Blur's 83, Bump's 112,
                                  // Audio Switcher's 179, ScatterEx's 3, Sine's 184, Draw Geometry's 176, Fill Geometry's 64
  } cases[] = {
    {"Tavrin", tavrin, 12, {47, 20, 16, 256, 43, 18, 18}},
    {"tAVRIN", tavrin, 12, {47, 20, 16, 256, 43, 18, 18}},
    {"Kelmora", kelmora, 25, {176, 64, 47, 43, 45, 20, 256, 145, 44, 83, 112, 16, 256, 179, 3, 184, 43, 18, 18}},
    {"KELMORA", kelmora, 25, {176, 64, 47, 43, 45, 20, 256, 145, 44, 83, 112, 16, 256, 179, 3, 184, 43, 18, 18}},
    {"Tavrin5", other, 10, {47, 20, 16, 256, 43, 18, 18}},
    {nullptr, other, 10, {47, 20, 16, 256, 43, 18, 18}},
  };
  for (const auto& c : cases) {
    // The last case has a null host name, so the trace needs a text of its own in place of the
    // pointer.
    SCOPED_TRACE(c.host ? c.host : "(no host name)");
    // A new host for every case starts with empty records, so lines or icons from one case cannot
    // reach the next comparison.
    FakeHost h(c.host);
    h.inst.CallContext.Kind = KL_CALL_DECLARE;
    // Has to come ahead of the declaration, as the expected lines contain callback names and not
    // addresses.
    nameCallbacks(h);
    EXPECT_EQ(EffectsDeclare(&h.inst), 1);
    EXPECT_EQ(h.lines, c.expected);
    // The text after the shift operator is evaluated only if the check fails, which is when the
    // list has an element. That is why front() is not reached on an empty list.
    EXPECT_TRUE(h.faults.empty()) << h.faults.front();
    EXPECT_TRUE(h.evalLines.empty());
    // An ASSERT and not an EXPECT, because the next statement steps back from the end by the
    // number of expected colours, up to 19, and would leave the vector if fewer icons had arrived.
    // A failure here ends the whole test, so the remaining host names are then not tried.
    ASSERT_EQ(int(h.iconColours.size()), c.icons);
    // Copies the tail of the recorded colour counts, as long as the expected list. The size is
    // cast to a signed type because that is the type of iterator distances.
    const std::vector<int> last(h.iconColours.end() - std::ptrdiff_t(c.lastColours.size()), h.iconColours.end());
    EXPECT_EQ(last, c.lastColours);
  }
}

// Kelmora is used because it has the largest set of callbacks. The test checks the same output in
// two ways: the translated lines must contain no unresolved address, and the raw lines must show
// that the addresses were long enough for a cut to be noticed.
TEST(Declare, AddressesArePrintedInFull)
{
  // Every address in a line is a full 64-bit hexadecimal number: the
  // callbacks named above resolve only when no digit was cut.
  FakeHost h("Kelmora");
  nameCallbacks(h);
  EffectsDeclare(&h.inst);
  int callbacks = 0;
  for (const std::string& l : h.lines) {
    EXPECT_EQ(l.find("<fn>"), std::string::npos) << l;
    // Adds one for each line with this text. "RenderVideoFunctionRT = " does not contain it, since
    // RT stands before the equals sign, and neither do the dialog, probe and trim lines, so only
    // the Init, video and audio render callbacks are counted.
    callbacks += l.find("Function = ") != std::string::npos;
  }
  // The 43 declared blocks have two such lines each as a rule, which makes 86. Media Source has a
  // third for audio, and the TR versions of Drop Shadow, Crop, Perspective and Color Keyer have
  // just their Init line, so 86 + 1 - 4 gives 83. The number changes whenever an effect is added
  // to or removed from this host's set.
  EXPECT_EQ(callbacks, 83);
  // Becomes true once a raw Init line is longer than one with eight hexadecimal digits, that is,
  // longer than 30 characters. rfind with position 0 tests whether the line begins with the text,
  // so blocks that use the variable obj are passed over.
  bool wide = false;
  for (const std::string& l : h.rawLines)
    if (l.rfind("eff.InitFunction = 0x", 0) == 0) wide |= l.size() > std::string("eff.InitFunction = 0x12345678;").size();
  // Without at least one address of nine or more digits, output cut to 32 bits would look the same
  // as full output and the checks above would show nothing. The test therefore requires the module
  // to be loaded above 4 GB, and fails if a build or system places it lower.
  EXPECT_TRUE(wide) << "module code lies above 4 GB on x86-64";
}

// Calls five Init callbacks directly, each on a new host, and compares what they set. Values are
// recorded by kind in separate lists, so the order within one kind is checked but not the order
// between, say, a float key and a colour key. Unlike the two later tests that go through
// EffectsDeclare, this one calls Init without declaring on that host first.
TEST(Declare, InitGivesNewClipsTheirDefaults)
{
  using Key = FakeHost::FloatKey;
  using Colour = FakeHost::ColorKey;
  // The value expected for an input that starts out connected to the previous track. Blur and Copy
  // set it on their field 0; for Mix, Gradient and Solid Color no input setting is expected at
  // all.
  const intptr_t prev = FakeHost::kPreviousTrack;
  const struct {
    const char* name;
    int (*init)(KLInstance*);
    // A float key is field id, position and value. The pair {5, 0.0, 0.0} and {5, 1.0, 1.0} makes
    // Gradient's Transition rise from 0 to 1, and {2, 0.3, 0.0} puts one key on Alpha1. The ids
    // are those of the declaration lists above, counted from zero, so a change of field order has
    // to be repeated here.
    std::vector<Key> floats;
    std::vector<Colour> colours;
    std::vector<std::pair<int, intptr_t>> inputs;
  } cases[] = {
    {"Solid Color", SolidColor_Init, {{2, 0.25, 1.0}}, {{1, {255, 0, 0}, 0.5}}, {}},
    {"Gradient",
     Gradient_Init,
     {{2, 0.3, 0.0}, {4, 0.8, 1.0}, {5, 0.0, 0.0}, {5, 1.0, 1.0}, {10, 0.9, 0.0}, {11, 1.0, 1.0}},
     {{1, {0, 255, 255}, 0.25}, {3, {255, 0, 0}, 0.75}},
     {}},
    {"Blur", Blur_Init, {{1, 0.5, 0.1}}, {}, {{0, prev}}},
    {"Copy", Copy_Init, {}, {}, {{0, prev}}},
    {"Mix", Mix_Init, {{2, 0.0, 0.0}, {2, 1.0, 1.0}}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    // Switches the call context to a clip call, since Init works on a new clip and not on the list
    // of effects.
    h.inst.CallContext.Kind = KL_CALL_CLIP;
    EXPECT_EQ(c.init(&h.inst), 1);
    EXPECT_EQ(h.floatKeys, c.floats);
    // Whole vectors are compared, so an additional key, a missing one or a different order fails
    // in the same way as a wrong number. An empty expected list is a check as well: nothing of
    // that kind may be set.
    EXPECT_EQ(h.colorKeys, c.colours);
    EXPECT_EQ(h.inputSets, c.inputs);
  }
}

// Both Perspective effects key the same fields (their inputs come first).
const std::vector<FakeHost::FloatKey> kPerspectiveKeys = {
  {2, 0.0, 0.5},  {3, 0.0, 0.5},  {4, 0.0, 0.5},  {6, 0.1, 0.0},  {7, 0.1, 0.0},  {8, 0.1, 0.0},
  {10, 0.2, 1.0}, {11, 0.2, 1.0}, {16, 0.3, 45.0}, {13, 0.4, 0.5}, {14, 0.4, 0.5}, {17, 0.5, 1.0},
};


// The same pattern as the test above for the compositing effects, with whole-number settings
// compared in addition. Both Perspective effects share one list of keys, which works because their
// common fields have the same ids behind two inputs each; a change to just one of them would
// require splitting that list.
TEST(Declare, CompositingInitDefaults)
{
  using Key = FakeHost::FloatKey;
  using Colour = FakeHost::ColorKey;
  using Set = std::pair<int, int32_t>;
  const struct {
    const char* name;
    int (*init)(KLInstance*);
    std::vector<Key> floats;
    std::vector<Colour> colours;
    // A whole-number setting is field id and value, used for selectors and switches. For a
    // selector the value is the item's value: {3, 3} on Overlay picks Alpha as opacity source, {2,
    // 1} on AlphaEx picks "R=G=B=A", and {2, 1} on Crop KL2 turns the Manual switch on.
    std::vector<Set> longs;
    std::vector<std::pair<int, intptr_t>> inputs;
  } cases[] = {
    {"Overlay", Overlay_Init, {{2, 0.5, 1.0}}, {}, {{3, 3}}, {}},
    {"Paster", PasterTool_Init, {{3, 0.5, 1.0}}, {}, {{4, 3}}, {}},
    {"Mapper", Mapper_Init, {{4, 0.5, 1.0}, {5, 0.0, 0.0}}, {}, {{7, 3}}, {}},
    {"Bluescreen",
     Bluescreen_Init,
     {{2, 0.0, 0.25}, {3, 0.25, 0.0}, {4, 0.5, 0.0}, {5, 0.75, 0.1}, {6, 1.0, 1.0}},
     {},
     {},
     {}},
    {"Color Keyer TR5",
     ColorKeyerTR5_Init,
     {{3, 0.0, 0.2}, {5, 0.25, 1.0}, {4, 0.75, 0.4}},
     {{2, {255, 200, 0}, 0.5}},
     {},
     {}},
    {"Color Keyer KL1",
     ColorKeyerKL1_Init,
     {{3, 0.0, 0.2}, {4, 0.25, 0.0}, {5, 0.75, 0.4}, {6, 1.0, 1.0}},
     {{2, {255, 0, 0}, 0.5}},
     {},
     {}},
    {"AlphaEx", AlphaEx_Init, {{1, 0.0, 0.1}}, {}, {{2, 1}}, {{0, FakeHost::kPreviousTrack}}},
    {"Crop TR5", CropTR5_Init, {}, {{6, {0, 0, 0}, 0.0}}, {}, {{0, FakeHost::kPreviousTrack}}},
    {"Crop KL2",
     CropKL2_Init,
     {{5, 0.0, 0.05}, {6, 1.0, 0.95}, {8, 0.75, 0.95}, {7, 0.25, 0.05}},
     {},
     {{2, 1}},
     {{0, FakeHost::kPreviousTrack}}},
    {"Perspective TR5", PerspectiveTR5_Init, kPerspectiveKeys, {}, {}, {}},
    {"Perspective KL2", PerspectiveKL2_Init, kPerspectiveKeys, {}, {}, {}},
    {"Keyer",
     UniKeyer_Init,
     {{3, 0.0, 1.0}, {6, 0.7, 1.0}, {10, 0.0, 0.0}, {10, 1.0, 1.0}, {13, 0.75, 0.0}},
     {{9, {255, 0, 0}, 0.5}},
     {},
     {}},
  };
  for (const auto& c : cases) {
    // Names the effect in any failure message, since all cases share the same comparison lines.
    SCOPED_TRACE(c.name);
    FakeHost h;
    h.inst.CallContext.Kind = KL_CALL_CLIP;
    EXPECT_EQ(c.init(&h.inst), 1);
    EXPECT_EQ(h.floatKeys, c.floats);
    EXPECT_EQ(h.colorKeys, c.colours);
    EXPECT_EQ(h.longSets, c.longs);
    EXPECT_EQ(h.inputSets, c.inputs);
  }
}

// Covers effects whose Init is run after a declaration on the same host, and additionally compares
// the shape of each key. Recolor is the one case with expected shapes; for the others the list
// must be empty.
TEST(Declare, GeneratorAndFilterInitDefaults)
{
  using Key = FakeHost::FloatKey;
  using Shape = FakeHost::KeyShape;
  const intptr_t prev = FakeHost::kPreviousTrack;
  // Recolor's curves start as identity lines with corner keys at both ends.
  std::vector<Key> recolorKeys;
  // Filled in step with the keys below, one shape for each curve key. The five constant keys added
  // afterwards get none, so Recolor ends with 15 keys but 10 shapes.
  std::vector<Shape> recolorShapes;
  // Fields 1 to 4 are R, G, B and A, and 10 is Spectre. The remaining numeric fields, 5 to 9, hold
  // single values and are added after this loop, because Init is expected to set all curves first.
  for (int f : {1, 2, 3, 4, 10})
    for (double t : {0.0, 1.0}) {
      // The value equals the position, 0.0 at 0.0 and 1.0 at 1.0, so every input level maps to
      // itself and a new clip's colours are not bent by the curves.
      recolorKeys.push_back({f, t, t});
      recolorShapes.push_back({f, t, 0.0, -1.0, 0.0});
    }
  // Brightness to Power in id order, one key each. All start at 0.5 except Hue, field 8, at 0.2.
  // They are appended so that the complete list is in the order in which the keys must arrive.
  for (const Key& k : std::initializer_list<Key>{{5, 0.1, 0.5}, {6, 0.25, 0.5}, {7, 0.5, 0.5}, {8, 0.75, 0.2},
                                                 {9, 0.8, 0.5}})
    recolorKeys.push_back(k);
  const struct {
    const char* name;
    int (*init)(KLInstance*);
    std::vector<Key> floats;
    std::vector<FakeHost::ColorKey> colours;
    std::vector<std::pair<int, int32_t>> longs;
    std::vector<std::pair<int, intptr_t>> inputs;
    // Key shapes are recorded apart from the keys, so a key can have the right position and value
    // and still fail here. The last member of each row is this list, empty unless Init gives its
    // keys a shape.
    std::vector<Shape> shapes;
  } cases[] = {
    {"Clouds",
     Clouds_Init,
     {{1, 0.25, 0.0}, {3, 0.35, 1.0}, {6, 0.4, 0.8}, {7, 0.5, 0.4}, {8, 0.5, 1.0}},
     {{0, {220, 0, 0}, 0.2}, {2, {255, 255, 255}, 0.3}},
     {{4, 6}, {5, 12345}},
     {},
     {}},
    {"Recolor", Recolor_Init, recolorKeys, {}, {{16, 1}}, {{0, prev}}, recolorShapes},
    {"Spread", Spread_Init, {{1, 0.0, 0.1}, {3, 0.5, 1.0}}, {}, {}, {{0, prev}}, {}},
    {"Deinterlace", Deinterlace_Init, {}, {}, {{1, 10}, {2, 20}, {3, 0}}, {{0, prev}}, {}},
    {"Deinterlace Basic", DeinterlaceBasic_Init, {}, {}, {{1, 0}}, {{0, prev}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    // Has to run before the Init call and on this same host. The default host is enough, since
    // Clouds, Recolor, Spread and both deinterlacers belong to all three sets. The lines it
    // produces are not looked at, so the callbacks need no names.
    EffectsDeclare(&h.inst); // the field ids
    // Set after the declaration and before Init, so that Init sees a clip call. Reversing these
    // steps would run the declaration under the clip context.
    h.inst.CallContext.Kind = KL_CALL_CLIP;
    EXPECT_EQ(c.init(&h.inst), 1);
    EXPECT_EQ(h.floatKeys, c.floats);
    EXPECT_EQ(h.colorKeys, c.colours);
    EXPECT_EQ(h.longSets, c.longs);
    EXPECT_EQ(h.inputSets, c.inputs);
    EXPECT_EQ(h.keyShapes, c.shapes);
  }
}

// Init defaults for the effects found mainly in the Kelmora set. Key positions are not always in
// ascending order: Fill Geometry's keys arrive for fields 4, 7, 5, 8, 10, 9, and Lightning's for
// 4, 5, 6, 3, 7. The lists follow the order of the calls and must not be sorted.
TEST(Declare, ComplexFilterInitDefaults)
{
  using Key = FakeHost::FloatKey;
  // The ids tie each row to its declaration list. For Wiper the colours on 1, 4 and 11 are Color
  // A, Color B and Background, the keys on 2, 5 and 12 are their opacities, and 7, 8 and 9 are the
  // fills of interior A, interior B and the intersection.
  const struct {
    const char* name;
    int (*init)(KLInstance*);
    std::vector<Key> floats;
    std::vector<FakeHost::ColorKey> colours;
    std::vector<std::pair<int, int32_t>> longs;
    std::vector<std::pair<int, intptr_t>> inputs;
  } cases[] = {
    {"Drop Shadow KL2",
     DropShadowKL2_Init,
     {{3, 0.0, 0.5}, {4, 0.25, 1.0}, {5, 0.5, 0.1}, {6, 0.75, 0.3}, {7, 1.0, 0.0}},
     {},
     {{13, 1}},
     {}},
    {"Drop Shadow TR",
     DropShadowTR_Init,
     {{1, 0.0, 0.5}, {2, 0.25, 1.0}, {3, 0.5, 0.1}, {4, 0.75, 0.3}, {5, 1.0, 0.0}},
     {},
     {},
     {}},
    {"Aureole", Aureole_Init, {{3, 0.0, 1.0}, {4, 0.25, 1.0}, {5, 0.25, 0.1}}, {{2, {255, 220, 200}, 0.5}}, {}, {}},
    {"Bump",
     Bump_Init,
     {{3, 0.0, 0.0}, {4, 0.1, 0.8}, {5, 0.2, 0.6}, {6, 0.5, 0.3}, {7, 0.7, 0.2}, {8, 0.8, 0.125}, {9, 1.0, 0.6},
      {11, 0.9, 0.8}},
     {},
     {},
     {{0, FakeHost::kPreviousTrack}}},
    {"Draw Geometry",
     DrawGeometry_Init,
     {{2, 0.2, 1.0}, {3, 0.3, 0.25}, {4, 0.4, 0.0}, {6, 0.5, 0.0}, {7, 1.0, 1.0}},
     {{1, {0, 255, 255}, 0.1}},
     {},
     {}},
    {"Fill Geometry",
     FillGeometry_Init,
     {{4, 0.1, 1.0}, {7, 0.3, 0.0}, {5, 0.1, 0.0}, {8, 0.3, 0.0}, {10, 0.3, 0.1}, {9, 0.3, 0.125}},
     {{3, {128, 0, 0}, 0.1}, {6, {0, 0, 0}, 0.3}},
     {{2, 1}},
     {}},
    {"Wiper",
     Wiper_Init,
     {{2, 0.0, 1.0}, {5, 0.0, 1.0}, {12, 0.0, 1.0}},
     {{1, {0, 0, 0}, 0.25}, {4, {255, 255, 255}, 0.3}, {11, {255, 0, 0}, 0.35}},
     {{7, 1}, {8, 2}, {9, 3}},
     {}},
    {"Star Generator",
     StarGenerator_Init,
     {{2, 0.0, 0.3}, {4, 0.5, 1.0}, {6, 0.75, 0.5}, {7, 0.75, 0.5}, {8, 1.0, 0.25}, {9, 1.0, 0.25}},
     {{3, {255, 220, 200}, 0.25}},
     {{1, 12}, {11, 1}, {5, 1}},
     {}},
    {"Dotted Shape",
     DottedShape_Init,
     {{3, 0.25, 1.0}, {4, 0.5, 0.2}, {5, 0.75, 0.0}, {14, 0.9, 0.1}},
     {},
     {{9, 1}, {10, 3}, {11, 16}},
     {}},
    {"Lightning",
     Lightning_Init,
     {{4, 0.0, 0.4}, {5, 0.1, 0.1}, {6, 0.5, 0.1}, {3, 0.25, 1.0}, {7, 0.8, 0.5}},
     {{2, {255, 255, 255}, 0.25}},
     {{8, 1}, {9, 1}},
     {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The host name matters here: apart from Drop Shadow TR, the effects in this table are
    // declared for Kelmora alone. Under another name the following declaration would not include
    // them.
    FakeHost h("Kelmora");
    EffectsDeclare(&h.inst); // the field ids
    h.inst.CallContext.Kind = KL_CALL_CLIP;
    // Init must report 1. This is an EXPECT, so if it returns something else the comparisons below
    // still run and show which values were set before that.
    EXPECT_EQ(c.init(&h.inst), 1);
    EXPECT_EQ(h.floatKeys, c.floats);
    EXPECT_EQ(h.colorKeys, c.colours);
    // Wiper's three fills, Star Generator's 12 rays and the switches that start turned on are
    // checked here. The vector compares in call order, which for Star Generator is field 1, then
    // 11, then 5.
    EXPECT_EQ(h.longSets, c.longs);
    EXPECT_EQ(h.inputSets, c.inputs);
  }
}
