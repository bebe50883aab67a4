// Declaration lines of the module under each host name, and the defaults its
// Init callbacks give a new clip.
#include "fakehost.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

void nameCallbacks(FakeHost& h)
{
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
  };
  for (auto [fn, name] : fns) h.names[uintptr_t(fn)] = name;
}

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

Lines blur(const char* name)
{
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

Lines join(std::initializer_list<Lines> blocks)
{
  Lines out;
  for (const Lines& b : blocks) out.insert(out.end(), b.begin(), b.end());
  return out;
}

} // namespace

TEST(Declare, LinesUnderEachHostName)
{
  const Lines tavrin = join({kSolid, blur("Filters/Standard/Blur"), kGradient, mix("Transitions/Dissolve/Mix")});
  const Lines kelmora = join({kCopy, kSolid, blur("Filters/Blur"), kGradient, mix("Compositing/Mix")});
  const Lines other = join({kSolid, blur("Filters/Blur"), kGradient, mix("Compositing/Mix")});
  const struct {
    const char* host;
    const Lines& expected;
    int effects;
  } cases[] = {
    {"Tavrin", tavrin, 4}, {"tAVRIN", tavrin, 4},   {"Kelmora", kelmora, 5},
    {"KELMORA", kelmora, 5}, {"Tavrin5", other, 4}, {nullptr, other, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host ? c.host : "(no host name)");
    FakeHost h(c.host);
    h.inst.CallContext.Kind = KL_CALL_DECLARE;
    nameCallbacks(h);
    EXPECT_EQ(EffectsDeclare(&h.inst), 1);
    EXPECT_EQ(h.lines, c.expected);
    EXPECT_TRUE(h.faults.empty()) << h.faults.front();
    EXPECT_TRUE(h.evalLines.empty());
    ASSERT_EQ(int(h.iconColours.size()), c.effects);
    EXPECT_EQ(h.iconColours.back(), 20); // Mix's icon
  }
}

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
    callbacks += l.find("Function = ") != std::string::npos;
  }
  EXPECT_EQ(callbacks, 10);
  bool wide = false;
  for (const std::string& l : h.rawLines)
    if (l.rfind("eff.InitFunction = 0x", 0) == 0) wide |= l.size() > std::string("eff.InitFunction = 0x12345678;").size();
  EXPECT_TRUE(wide) << "module code lies above 4 GB on x86-64";
}

TEST(Declare, InitGivesNewClipsTheirDefaults)
{
  using Key = FakeHost::FloatKey;
  using Colour = FakeHost::ColorKey;
  const intptr_t prev = FakeHost::kPreviousTrack;
  const struct {
    const char* name;
    int (*init)(KLInstance*);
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
    h.inst.CallContext.Kind = KL_CALL_CLIP;
    EXPECT_EQ(c.init(&h.inst), 1);
    EXPECT_EQ(h.floatKeys, c.floats);
    EXPECT_EQ(h.colorKeys, c.colours);
    EXPECT_EQ(h.inputSets, c.inputs);
  }
}
