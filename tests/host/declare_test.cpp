// The declaration host API as scripts use it: building forms field by field,
// registering effects and formats, the run hooks and the error-text calls.
#include "declfixture.h"
#include "retire.h"

#include "core/kldataform.h"
#include "core/kleffect.h"
#include "core/klformats.h"
#include "core/klpicture.h"
#include "host/kltools.h"

#include <cmath>

namespace {

// The three stubs exist for their addresses: scripts receive them as numbers in hex, and the tests
// compare the pointers that end up in the registries.
int testInit(KLInstance*) { return 42; }
KLPicture* testRender(KLInstance*) { return nullptr; }
int testProbe(KLInstance*, KLMedia*) { return 7; }
// An array with static lifetime, so its address can be written into script text and still be valid
// when the script reads it.
const char kAbout[] = "About it";

// Tests built on this fixture run a piece of script text, then read the script's variables by name
// and look at what reached the registries, the status line and the log.
class Declare : public DeclareRun {
protected:
  void SetUp() override
  {
    DeclareRun::SetUp();
    // Registered classes and formats outlive the script run that made them. The signs registered
    // by these tests begin with "Decl ", so a new test here must keep that prefix to be covered by
    // this call.
    tavRetireRegistered("Decl ");
    // Other tests of this program bind run hooks of their own.
    DeclareRunHooks();
  }
  // Returns the form behind a script variable, or null when the variable does not exist or no call
  // has made its form yet. The pointer is only good until KLScriptEnvRelease frees the script's
  // values.
  KLDataForm* form(const char* name = "f")
  {
    KLScriptVariable* v = get(name);
    return v ? static_cast<KLDataForm*>(v->value.p) : nullptr;
  }
};

// --- field types and flags ------------------------------------------------------------

TEST(DeclareNames, FieldTypesByNameWithoutRegardToCase)
{
  // Code 0 means an unknown name. Case is ignored but the whole string has to match, so "floatA "
  // with its trailing blank and "Input1" both give 0. Some names share a code, such as float and
  // double with 15, or FloatA and alpha with 33.
  const struct {
    const char* name;
    uint32_t code;
  } cases[] = {
      {"byte", 1},      {"WORD", 2},     {"long", 3},      {"float", 15},     {"double", 15},
      {"String", 11},   {"geometry", 10}, {"time", 16},    {"RGBcolor", 32},  {"rgbcolor", 32},
      {"RGBColor", 32}, {"HLScolor", 53}, {"unicolor", 52}, {"FloatA", 33},   {"alpha", 33},
      {"Angle", 34},    {"Input", 30},   {"inputs", 31},   {"Selector", 35},  {"Popup", 49},
      {"HGroup", 46},   {"VGroup", 47},  {"Dataset", 48},  {"Bool", 36},      {"Media", 37},
      {"Text", 38},     {"Buffer", 14},  {"BUTTON", 40},   {"Label", 50},     {"RichText", 55},
      {"Colour", 0},    {"", 0},         {"floatA ", 0},   {"Input1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(KLDataFieldTypeByName(c.name), c.code) << c.name;
  EXPECT_EQ(KLDataFieldTypeByName(nullptr), 0u);
}

TEST(DeclareNames, FlagWords)
{
  // Words are taken left to right and their order matters. "both" sets the value to 3 and drops
  // what came before, so "mdvideo,both" is 3, while "both,mdvideo" is 3 | 4 = 7. Blanks are not
  // stripped: in "bottom, top" the second word is " top", which matches nothing, and only 1
  // remains. An empty word is skipped, so "top,,mdaudio" is 2 | 8 = 10.
  const struct {
    const char* words;
    uint32_t flags;
  } cases[] = {
      {"mdvideo,both", 3}, {"both,mdvideo", 7},   {"bottom, top", 1},  {"Bottom,TOP", 3},
      {"up,down", 3},      {"mdaudio", 8},        {"both", 3},         {"top,,mdaudio", 10},
      {"whatever", 0},     {"", 0},               {" top", 0},
      // Only the first 16 words count.
      {"x,x,x,x,x,x,x,x,x,x,x,x,x,x,x,x,top", 0}, {"x,x,x,x,x,x,x,x,x,x,x,x,x,x,x,top", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(KLDataFieldFlagWords(c.words), c.flags) << c.words;
  // A null pointer counts as no words at all.
  EXPECT_EQ(KLDataFieldFlagWords(nullptr), 0u);
}

TEST_F(Declare, FlagConstants)
{
  // The constants are read through script variables, which proves that the script language knows
  // them under these names and not just the host code.
  ASSERT_EQ(run("int a = KLdfNone; int b = KLdfMinLimit; int c = KLdfMaxLimit; int d = KLdfBothLimits;"
                "int e = KLdfMediaVideo; int f = KLdfMediaAudio; int g = KLdfHideContent; int h = KLdfHideCurve;"
                "int i = KLdfHideName; int j = KLdfFlatten; int k = KLdfHide;"),
            1)
      << msgs;
  // Entries g and h are both 0x10: KLdfHideContent and KLdfHideCurve are two names for one bit.
  const int32_t want[] = {0, 1, 2, 3, 4, 8, 0x10, 0x10, 0x20, 0x40, 0x80};
  const char* names[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"};
  for (int n = 0; n < 11; ++n) EXPECT_EQ(geti(names[n]), want[n]) << names[n];
}

// --- adding fields ----------------------------------------------------------------------

TEST_F(Declare, FirstFieldCreatesTheForm)
{
  // A form can be a member of a record or a variable of its own, and both start without a form
  // behind them. The return value is the index of the new field, so the second field of f gives 1.
  // KLDataFieldAdd and DataFieldAdd fill the same form.
  ASSERT_EQ(run("KLEffect eff; int r = KLDataFieldAdd( &eff.df, \"button\", \"Add\", \"Add Input\" );"
                "KLDataForm f; int s = KLDataFieldAdd( &f, \"long\", \"n\" ); int t = DataFieldAdd( &f, \"Bool\", \"b\" );"),
            1)
      << msgs;
  EXPECT_EQ(geti("r"), 0);
  EXPECT_EQ(geti("s"), 0);
  EXPECT_EQ(geti("t"), 1);
  ASSERT_TRUE(form());
  EXPECT_EQ(form()->fieldCount, 2u);
  EXPECT_TRUE(out.status.empty());
}

TEST_F(Declare, LimitsFlagsAndDisplayValues)
{
  // Each row is one way to call the function and the field it must give. Without limits the type
  // decides: long gets 0 to 1, colours 0 to 255, Angle plus and minus 1000000000. Colours and
  // Alpha also get flags 3, and hlscolor keeps that 3 even when the call brings its own limits 0
  // to 2.
  const struct {
    const char* call;
    double min, max;
    uint32_t flags;
    // The display values. When the call leaves them out, c1 is -1 but c2 and c3 are 0, so the
    // three defaults are not alike.
    int32_t c1, c2, c3;
  } cases[] = {
      {"DataFieldAdd( &f, \"long\", \"x\" )", 0, 1, 0, -1, 0, 0},
      {"DataFieldAdd( &f, \"RGBcolor\", \"x\" )", 0, 255, 3, -1, 0, 0},
      {"DataFieldAdd( &f, \"hlscolor\", \"x\", 0.0, 2.0 )", 0, 2, 3, -1, 0, 0},
      {"DataFieldAdd( &f, \"unicolor\", \"x\", 0x7 )", 0, 255, 3, 7, 0, 0},
      {"DataFieldAdd( &f, \"Alpha\", \"x\" )", 0, 1, 3, -1, 0, 0},
      {"DataFieldAdd( &f, \"FloatA\", \"x\" )", 0, 1, 0, -1, 0, 0},
      {"DataFieldAdd( &f, \"Angle\", \"x\" )", -1000000000.0, 1000000000.0, 0, -1, 0, 0},
      {"DataFieldAdd( &f, \"Angle\", \"x\", -5.0, 5.0 )", -5, 5, 0, -1, 0, 0},
      {"DataFieldAdd( &f, \"float\", \"x\", 1.0, 2.0, \"mdvideo,both\" )", 1, 2, 3, -1, 0, 0},
      {"DataFieldAdd( &f, \"float\", \"x\", 1.0, 2.0, \"both,mdvideo\" )", 1, 2, 7, -1, 0, 0},
      {"DataFieldAdd( &f, \"float\", \"x\", 1.0, 2.0, \"bottom, top\" )", 1, 2, 1, -1, 0, 0},
      {"DataFieldAdd( &f, \"long\", \"x\", 0.0, 10.0, \"top\", 0x5 )", 0, 10, 2, 5, 0, 0},
      {"DataFieldAdd( &f, \"long\", \"x\", 0.0, 10.0, \"mdaudio\", 0x1, 0x2, 0x3 )", 0, 10, 8, 1, 2, 3},
      {"KLDataFieldAdd( &f, \"long\", \"x\", KLdfHideCurve )", 0, 1, 0x10, -1, 0, 0},
      {"KLDataFieldAdd( &f, \"long\", \"x\", \"L\", -2.0, 2.0 )", -2, 2, 0, -1, 0, 0},
      {"KLDataFieldAdd( &f, \"long\", \"x\", \"L\", -2.0, 2.0, KLdfBothLimits )", -2, 2, 3, -1, 0, 0},
      {"KLDataFieldAdd( &f, \"long\", \"x\", \"L\", -2.0, 2.0, 0x0, 0x9 )", -2, 2, 0, 9, 0, 0},
      {"KLDataFieldAdd( &f, \"long\", \"x\", \"L\", -2.0, 2.0, 0x0, 0x9, 0x8, 0x7 )", -2, 2, 0, 9, 8, 7},
      {"KLDataFieldAdd( &f, \"Angle\", \"x\", \"L\", KLdfHide )", -1000000000.0, 1000000000.0, 0x80, -1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // Every row declares f anew in a fresh environment, so the field has to land at index 0.
    ASSERT_EQ(run(std::string("KLDataForm f; int r = ") + c.call + ";"), 1) << msgs;
    ASSERT_EQ(geti("r"), 0);
    const KLDataField* fd = KLDataFormField(form(), 0);
    ASSERT_TRUE(fd);
    EXPECT_EQ(fd->min, c.min);
    EXPECT_EQ(fd->max, c.max);
    EXPECT_EQ(fd->flags, c.flags);
    EXPECT_EQ(fd->c1, c.c1);
    EXPECT_EQ(fd->c2, c.c2);
    EXPECT_EQ(fd->c3, c.c3);
    // Drops this row's variables; otherwise the next row would not start from an empty
    // environment.
    KLScriptEnvRelease(key);
  }
  EXPECT_TRUE(out.status.empty());
}

TEST_F(Declare, Labels)
{
  static const char16_t wide[] = u"Wide";
  // Four sources of a label: a narrow string, whose byte 0xE9 must become the one character
  // U+00E9, a wide string given by address, no label at all, and a word array of the script. In
  // the array 72 and 105 are "Hi", and the element that is never assigned has to read as 0 to end
  // the text.
  ASSERT_EQ(run("KLDataForm f;"
                "KLDataFieldAdd( &f, \"long\", \"a\", \"Caf\xE9\" );"
                "KLDataFieldAdd( &f, \"long\", \"b\", (word *)" + hex(wide) + ", 0x0 );"
                "KLDataFieldAdd( &f, \"long\", \"c\" );"
                "word w[3]; w[0] = 72; w[1] = 105;"
                "KLDataFieldAdd( &f, \"long\", \"d\", w, 0.0, 1.0, 0x0 );"),
            1)
      << msgs;
  KLDataForm* f = form();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->fieldCount, 4u);
  const char16_t* a = KLDataFormField(f, 0)->label;
  ASSERT_TRUE(a);
  EXPECT_EQ(std::u16string(a), u"Caf\u00E9");
  EXPECT_EQ(narrow(KLDataFormField(f, 1)->label), "Wide");
  EXPECT_EQ(KLDataFormField(f, 2)->label, nullptr); // made from the name when asked
  // The stored label stays null for this field, so code that wants a text to show has to ask
  // KLDataFieldLabel instead of reading the member.
  EXPECT_EQ(narrow(KLDataFieldLabel(f, 2)), "c");
  EXPECT_EQ(narrow(KLDataFormField(f, 3)->label), "Hi");
}

TEST_F(Declare, FieldErrorsGoToTheStatusLine)
{
  // One bad argument per call: a null form pointer, an empty name, an unset type string, an
  // unknown type name and an unset name. The script carries on after each of them, and the run
  // itself still returns 1.
  ASSERT_EQ(run("KLDataForm f; string none; KLDataForm *nowhere;"
                "int a = DataFieldAdd( nowhere, \"long\", \"x\" );"
                "int b = DataFieldAdd( &f, \"long\", \"\" );"
                "int c = DataFieldAdd( &f, none, \"x\" );"
                "int d = DataFieldAdd( &f, \"Colour\", \"x\" );"
                "int e = DataFieldAdd( &f, \"long\", none );"),
            1)
      << msgs;
  for (const char* v : {"a", "b", "c", "d", "e"}) EXPECT_EQ(geti(v), -1) << v;
  // One line per failed call, in call order. An unset type has no name to quote, so its message is
  // the short form, while 'Colour' is quoted. An unset name and an empty one give the same text.
  const std::vector<std::string> want = {"Illegal DataForm pointer.", "Empty parameter name is illegal.",
                                         "Unknown parameter type.", "Unknown parameter type 'Colour'.",
                                         "Empty parameter name is illegal."};
  EXPECT_EQ(out.status, want);
  // The form was made by the first call that reached it, though no field
  // was added.
  ASSERT_TRUE(form());
  EXPECT_EQ(form()->fieldCount, 0u);
}

TEST_F(Declare, AForgedFormHandleIsRefused)
{
  // The result must not depend on trust: a trusted run may pass host addresses, but a form handle
  // is checked there as well.
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    // Both passes share one capture, so the lines of the first must go before the second is
    // compared.
    out.status.clear();
    // The forged handle is the address of a script int. It has to be refused before anything is
    // read or written through it, and x still being 5 afterwards shows that nothing was stored
    // there.
    ASSERT_EQ(run("int x = 5; int *px = &x; KLDataForm *forged = px;"
                  "int r = DataFieldAdd( forged, \"long\", \"n\" );"
                  "int h = KLDataFieldHelpbyId( forged, 0, \"help\" );",
                  trusted),
              1)
        << msgs;
    EXPECT_EQ(geti("r"), -1);
    // The help call fails with 0 and adds no status line, which is why just the one line from
    // DataFieldAdd is expected below.
    EXPECT_EQ(geti("h"), 0);
    EXPECT_EQ(geti("x"), 5);
    EXPECT_EQ(out.status, std::vector<std::string>{"Illegal DataForm pointer."});
    KLScriptEnvRelease(key);
  }
}

TEST_F(Declare, ItemsAndHelp)
{
  static const char16_t wide[] = u"Wide";
  const std::string w = "(word *)" + hex(wide);
  // The form has three fields: 0 is the Selector, 1 a plain long and 2 an HGroup. Index 3 is
  // therefore the first one out of range, and "mode" and "plain" test that fields are looked up by
  // name with regard to case.
  ASSERT_EQ(run("KLDataForm f; string none; word *nothing;"
                "DataFieldAdd( &f, \"Selector\", \"Mode\" );"
                "DataFieldAdd( &f, \"long\", \"Plain\" );"
                "DataFieldAdd( &f, \"HGroup\", \"Row\" );"
                "int a = DataFieldSelItemAdd( &f, \"Mode\", \"One\", 0x1 );"
                "int b = DataFieldSelItemAdd( &f, \"Mode\", none, 2 );"
                "int c = DataFieldSelItemAddById( &f, 0, \"Three\", 3 );"
                "int d = DataFieldSelItemAddById( &f, 0, " + w + ", 0x4 );"
                "int e = DataFieldSelItemAdd( &f, \"mode\", \"x\", 5 );"
                "int g = DataFieldSelItemAddById( &f, 3, \"x\", 5 );"
                "int h = DataFieldSelItemAddById( &f, -1, " + w + ", 5 );"
                "int i = DataFieldSelItemAdd( &f, \"Plain\", \"x\", 5 );"
                "int j = DataFieldGroupItemAdd( &f, \"Row\", 1 );"
                "int k = DataFieldGroupItemAddById( &f, 2, 0 );"
                "int l = DataFieldGroupItemAddById( &f, 9, 0 );"
                "int m = KLDataFieldHelp( &f, \"Plain\", \"Some help\" );"
                "int n = KLDataFieldHelp( &f, \"plain\", \"x\" );"
                "int o = KLDataFieldHelpbyId( &f, 0, " + w + " );"
                "int p = KLDataFieldHelpbyId( &f, 3, \"x\" );"
                "int q = DataFieldSelItemAddById( &f, 0, nothing, 6 );"),
            1)
      << msgs;
  // The item calls give 1 for success, 0 for an unknown name, a field that takes no items or a
  // null wide text, and -1 for an index out of range. Help by index differs: for index 3 it gives
  // 0, not -1.
  const struct {
    const char* var;
    int32_t value;
  } results[] = {{"a", 1}, {"b", 1},  {"c", 1}, {"d", 1}, {"e", 0}, {"g", -1}, {"h", -1}, {"i", 0},
                 {"j", 1}, {"k", 1},  {"l", -1}, {"m", 1}, {"n", 0}, {"o", 1},  {"p", 0}, {"q", 0}};
  for (const auto& r : results) EXPECT_EQ(geti(r.var), r.value) << r.var;

  KLDataForm* f = form();
  // Just a, b, c and d added an item; the refused calls must leave the list as it was.
  ASSERT_EQ(KLDataFieldItemCount(f, 0), 4);
  const char* text;
  const char16_t* wtext;
  int32_t value;
  uint16_t flags;
  const struct {
    const char* text;
    int32_t value;
  } items[] = {{"One", 1}, {"- ??? -", 2}, {"Three", 3}, {nullptr, 4}};
  for (int n = 0; n < 4; ++n) {
    ASSERT_TRUE(KLDataFieldItem(f, 0, n, &text, &value, &flags, &wtext));
    EXPECT_EQ(value, items[n].value);
    // An item added with wide text is compared through wtext, the others through their narrow
    // text.
    if (items[n].text) EXPECT_STREQ(text, items[n].text);
    else EXPECT_EQ(narrow(wtext), "Wide");
  }
  ASSERT_EQ(KLDataFieldItemCount(f, 2), 2);
  for (int n = 0; n < 2; ++n) {
    // Group items have no text from the caller and come back as "Group item". What they carry is
    // the value, in the order of the calls: 1, then 0.
    ASSERT_TRUE(KLDataFieldItem(f, 2, n, &text, &value, &flags, &wtext));
    EXPECT_STREQ(text, "Group item");
    EXPECT_EQ(value, n == 0 ? 1 : 0);
  }
  // Help set by name and help set by index are read back the same way, and the narrow text given
  // for field 1 comes out wide.
  EXPECT_EQ(narrow(KLDataFieldHelpText(f, 1)), "Some help");
  EXPECT_EQ(narrow(KLDataFieldHelpText(f, 0)), "Wide");
}

TEST_F(Declare, CopiesOfARecordOwnTheirForms)
{
  // Assigning a record copies its form and does not share it. The field "m" added to b after the
  // copy must not show up in a, so f has 1 field and g has 2.
  ASSERT_EQ(run("KLEffect a; DataFieldAdd( &a.df, \"long\", \"n\" ); KLEffect b; b = a;"
                "DataFieldAdd( &b.df, \"long\", \"m\" ); KLDataForm f = a.df; KLDataForm g = b.df;"),
            1)
      << msgs;
  ASSERT_TRUE(form("f") && form("g"));
  EXPECT_NE(form("f"), form("g"));
  EXPECT_EQ(form("f")->fieldCount, 1u);
  EXPECT_EQ(form("g")->fieldCount, 2u);
  EXPECT_TRUE(KLScriptFormKnown(form("f")));
  // The pointer is taken before the release, as the variable cannot be looked up afterwards. From
  // then on it serves as an address to ask about and must not be followed.
  KLDataForm* f = form("f");
  KLScriptEnvRelease(key);
  // Freed with the values that held them (the sanitizer sees any leak).
  EXPECT_FALSE(KLScriptFormKnown(f));
}

// --- registration -------------------------------------------------------------------------

TEST_F(Declare, EffectAddCopiesTheRecord)
{
  // The picture belongs to the test. The value 77 in its first pixel makes it possible to
  // recognise a copy.
  KLPicture* icon = KLPicCreate(3, 2, 32);
  icon->Pixels32[0] = 77;
  // Type and DefaultIconMode are given as words and become numbers in the class. Host objects come
  // in as addresses: the description text, the picture and the three functions. DescriptionW shows
  // a narrow literal being widened.
  const std::string script =
      "KLEffect eff;"
      "eff.Sign = \"Decl full\";"
      "eff.Name = \"Filters/Decl Full\";"
      "eff.Version = 4;"
      "eff.Type = \"transition\";"
      "eff.DefaultIconMode = \"one+saw\";"
      "eff.Description = (char *)" + hex(kAbout) + ";"
      "eff.DescriptionW = \"Wide about\";"
      "eff.Icon = " + hex(icon) + ";"
      "eff.InitFunction = " + hex((void*)&testInit) + ";"
      "eff.RenderVideoFunction = " + hex((void*)&testRender) + ";"
      "eff.Probe = " + hex((void*)&testProbe) + ";"
      "DataFieldAdd( &eff.df, \"Input\", \"Input\" );"
      "DataFieldAdd( &eff.df, \"FloatA\", \"Amount\" );"
      "int r = EffectAdd( eff );";
  ASSERT_EQ(run(script), 1) << msgs;
  EXPECT_EQ(geti("r"), 1);
  KLEffectClass* cls = KLEffectFind("Decl full", nullptr);
  ASSERT_TRUE(cls);
  EXPECT_STREQ(cls->Name, "Filters/Decl Full");
  EXPECT_EQ(cls->Version, 4);
  EXPECT_EQ(cls->Type, uint32_t(KL_EFFECT_TRANSITION));
  EXPECT_EQ(cls->DefaultIconMode, uint32_t(KL_ICON_ONE_SAW));
  EXPECT_STREQ(cls->Description, "About it");
  EXPECT_EQ(narrow(cls->DescriptionW), "Wide about");
  EXPECT_EQ(cls->InitFunction, &testInit);
  EXPECT_EQ(cls->RenderVideoFunction, &testRender);
  EXPECT_EQ(cls->Probe, &testProbe);
  // A handler the script never assigned has to be null in the class, not left over from somewhere.
  EXPECT_EQ(cls->RenderAudioFunction, nullptr);
  EXPECT_EQ(cls->declared, 1);
  EXPECT_EQ(cls->df.fieldCount, 2u);
  // A different pointer with the same size and pixel means the class made its own copy, so the
  // test can destroy its picture below while the class lives on.
  ASSERT_TRUE(cls->Icon);
  EXPECT_NE(cls->Icon, icon);
  EXPECT_EQ(cls->Icon->Width, 3);
  EXPECT_EQ(cls->Icon->Pixels32[0], 77);
  EXPECT_TRUE(out.logged("Effect loaded: 'Filters/Decl Full'"));
  KLPicDestroy(icon);

  // The class keeps its own copies when the module's record is gone.
  KLScriptEnvRelease(key);
  EXPECT_EQ(cls->df.fieldCount, 2u);
  EXPECT_STREQ(KLDataFieldName(&cls->df, 1), "Amount");
}

TEST_F(Declare, EffectAddConversions)
{
  // Words are matched without regard to case, and an unknown one, such as "Filters" or "One+",
  // silently becomes 0 and does not stop the registration. The version 0xFFFFFFFF ends up as 0,
  // the same as no version.
  const struct {
    const char* assignments;
    int32_t version;
    uint32_t type, iconMode;
    // The default lets rows that say nothing about scaling leave the last value out.
    bool noScale = false;
  } cases[] = {
      {"eff.Version = 0;", 0, 0, 0},
      {"eff.Version = 0xFFFFFFFF; eff.Type = \"Generator\";", 0, KL_EFFECT_GENERATOR, 0},
      {"eff.Version = 7; eff.Type = \"FILTER\"; eff.DefaultIconMode = \"Saw\";", 7, KL_EFFECT_FILTER, KL_ICON_SAW},
      {"eff.Type = \"Filters\"; eff.DefaultIconMode = \"ONE\";", 0, 0, KL_ICON_ONE},
      {"eff.DefaultIconMode = \"One+\";", 0, 0, 0},
      // An effect that cannot follow a preview's scale says so.
      {"eff.Scaling = \"NoScale\";", 0, 0, 0, true},
      {"eff.Scaling = \"scale\";", 0, 0, 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.assignments);
    // Classes stay registered after the release at the end of each pass, so every row needs its
    // own sign to be sure the class found is its own.
    const std::string sign = "Decl conv " + std::to_string(++n);
    ASSERT_EQ(run("KLEffect eff; eff.Sign = \"" + sign + "\";" + c.assignments + "int r = EffectAdd( eff );"), 1)
        << msgs;
    EXPECT_EQ(geti("r"), 1);
    KLEffectClass* cls = KLEffectFind(sign.c_str(), nullptr);
    ASSERT_TRUE(cls);
    EXPECT_EQ(cls->Version, c.version);
    EXPECT_EQ(cls->Type, c.type);
    EXPECT_EQ(cls->DefaultIconMode, c.iconMode);
    EXPECT_EQ(cls->noScale != 0, c.noScale);
    // No Name: a class without one, logged with an empty name.
    EXPECT_EQ(cls->Name, nullptr);
    // No Icon: the default effect icon.
    ASSERT_TRUE(cls->Icon);
    EXPECT_EQ(cls->Icon->Width, 16);
    EXPECT_EQ(cls->Icon->Height, 16);
    KLScriptEnvRelease(key);
  }
  EXPECT_TRUE(out.logged("Effect loaded: ''"));
}

TEST_F(Declare, EffectAddRefusals)
{
  // A record without a sign and a null pointer are refused with 0. A pointer to a filled record
  // works like the record itself.
  ASSERT_EQ(run("KLEffect eff; eff.Name = \"No sign\"; int a = EffectAdd( eff );"
                "KLEffect *none; int b = EffectAdd( none );"
                "KLEffect p; p.Sign = \"Decl pointer\"; p.Name = \"Through a pointer\"; int c = EffectAdd( &p );"),
            1)
      << msgs;
  EXPECT_EQ(geti("a"), 0);
  EXPECT_EQ(geti("b"), 0);
  EXPECT_EQ(geti("c"), 1);
  ASSERT_TRUE(KLEffectFind("Decl pointer", nullptr));
  EXPECT_STREQ(KLEffectFind("Decl pointer", nullptr)->Name, "Through a pointer");
  // The whole log is compared, so this also checks that the two refused calls wrote nothing.
  EXPECT_EQ(out.log(), std::vector<std::string>{"Effect loaded: 'Through a pointer'"});
}

TEST_F(Declare, ARecordDeclaredAgainStartsCleared)
{
  // Each name is declared twice in one run. The second record sets little more than its sign, so
  // any value that survived from the first would turn up in the second registration.
  const std::string script = "KLEffect eff; eff.Sign = \"Decl first\"; eff.Name = \"First\"; eff.Version = 5;"
                             "eff.InitFunction = " +
                             hex((void*)&testInit) +
                             "; DataFieldAdd( &eff.df, \"long\", \"n\" ); EffectAdd( eff );"
                             "KLEffect eff; eff.Sign = \"Decl second\"; EffectAdd( eff );"
                             "KLInputFormat fmt; fmt.Sign = \"Decl in 1\"; fmt.FileExts = \"a\"; fmt.Flags = 4;"
                             "InputFormatAdd( fmt );"
                             "KLInputFormat fmt; fmt.Sign = \"Decl in 2\"; InputFormatAdd( fmt );";
  ASSERT_EQ(run(script), 1) << msgs;
  KLEffectClass* second = KLEffectFind("Decl second", nullptr);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Name, nullptr);
  EXPECT_EQ(second->Version, 0);
  EXPECT_EQ(second->InitFunction, nullptr);
  EXPECT_EQ(second->df.fieldCount, 0u);
  KLInputFormatEntry* in2 = KLInputFormatFind("Decl in 2");
  ASSERT_TRUE(in2);
  EXPECT_EQ(in2->flags, 0u);
  EXPECT_EQ(in2->fileExts, nullptr);
  // With no flags set there is no built-in icon to choose, so the entry has none.
  EXPECT_EQ(in2->icon, nullptr);
}

TEST_F(Declare, InputFormatAdd)
{
  // Blanks, commas and semicolons all separate extensions, and empty pieces are dropped: "avi,
  // ;dv" gives just avi and dv. The flags decide on the icon: rows with bit 2 or bit 4 get a
  // built-in one, flags 1 gets none.
  const struct {
    const char* exts;
    std::vector<std::string> split;
    uint32_t flags;
    int icon; // 0 none, else built-in width 16
  } cases[] = {
      {"avi, ;dv", {"avi", "dv"}, 4, 1},
      {";avi", {"avi"}, 2, 1},
      {"mpg mpeg,,m2v", {"mpg", "mpeg", "m2v"}, 0x104, 1},
      {"", {}, 1, 0},
      {nullptr, {}, 0x22, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exts ? c.exts : "(none)");
    const std::string sign = "Decl input " + std::to_string(++n);
    std::string script = "KLInputFormat fmt; fmt.Sign = \"" + sign + "\"; fmt.Name = \"In " + std::to_string(n) +
                         "\"; fmt.Version = 3; fmt.Flags = " + std::to_string(c.flags) +
                         "; fmt.Probe = " + hex((void*)&testProbe) + ";";
    // An empty string and a member never assigned are different cases: the first is stored as an
    // empty text, the second leaves fileExts null.
    if (c.exts) script += std::string("fmt.FileExts = \"") + c.exts + "\";";
    ASSERT_EQ(run(script + "int r = InputFormatAdd( fmt );"), 1) << msgs;
    EXPECT_EQ(geti("r"), 1);
    KLInputFormatEntry* e = KLInputFormatFind(sign.c_str());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->version, 3u);
    EXPECT_EQ(e->flags, c.flags);
    EXPECT_EQ(e->Probe, &testProbe);
    if (c.exts) {
      EXPECT_STREQ(e->fileExts, c.exts);
      // The count includes the closing null entry, so "avi, ;dv" gives 3 and the empty string
      // gives 1. The text itself is kept unsplit in fileExts.
      EXPECT_EQ(e->extCount, int32_t(c.split.size() + 1));
      for (size_t k = 0; k < c.split.size(); ++k) EXPECT_STREQ(e->exts[k], c.split[k].c_str());
      EXPECT_EQ(e->exts[c.split.size()], nullptr);
    } else {
      EXPECT_EQ(e->fileExts, nullptr);
    }
    if (c.icon) {
      ASSERT_TRUE(e->icon);
      EXPECT_EQ(e->icon->Width, 16);
    } else {
      EXPECT_EQ(e->icon, nullptr);
    }
    EXPECT_TRUE(out.logged("InputFormat loaded: 'In " + std::to_string(n) + "'"));
    KLScriptEnvRelease(key);
  }
  // The two built-in icons differ.
  KLPicture* video = KLDeclareBuiltinIcon(1);
  KLPicture* sound = KLDeclareBuiltinIcon(2);
  ASSERT_TRUE(video && sound);
  // Compares all pixels of the two pictures, 16 by 16 at 4 bytes each. Both pictures belong to the
  // caller, hence the two destroy calls.
  EXPECT_NE(std::memcmp(video->Pixels32, sound->Pixels32, 16 * 16 * 4), 0);
  KLPicDestroy(video);
  KLPicDestroy(sound);
}

TEST_F(Declare, InputFormatRefusals)
{
  // One character over the limit for a single extension. The substr(1) further down cuts it to
  // 255, the longest that is accepted.
  const std::string longExt(256, 'x');
  ASSERT_EQ(run("KLInputFormat a; a.Name = \"No sign\"; int r1 = InputFormatAdd( a );"
                "KLInputFormat b; b.Sign = \"Decl long ext\"; b.FileExts = \"avi " +
                longExt +
                "\"; int r2 = InputFormatAdd( b );"
                "KLInputFormat c; c.Sign = \"Decl ext 255\"; c.FileExts = \"" +
                longExt.substr(1) + "\"; int r3 = InputFormatAdd( c );"),
            1)
      << msgs;
  EXPECT_EQ(geti("r1"), 0);
  EXPECT_EQ(geti("r2"), 0);
  EXPECT_EQ(geti("r3"), 1);
  // One extension that is too long refuses the whole format, even though "avi" before it is fine.
  EXPECT_EQ(KLInputFormatFind("Decl long ext"), nullptr);
  // A refused registration (an equal version is registered) logs nothing.
  ASSERT_EQ(run("KLInputFormat d; d.Sign = \"Decl ext 255\"; d.Name = \"Again\"; int r4 = InputFormatAdd( d );"), 1);
  EXPECT_EQ(geti("r4"), 0);
  EXPECT_FALSE(out.logged("InputFormat loaded: 'Again'"));
}

TEST_F(Declare, OutputFormatAdd)
{
  KLPicture* icon = KLPicCreate(2, 2, 32);
  // The longest extension an output format accepts; the script adds an "x" to it to get the
  // refused length of 64.
  const std::string ext63(63, 'e');
  ASSERT_EQ(run("KLOutputFormat o; o.Sign = \"Decl output\"; o.Name = \"Out\"; o.Version = 2;"
                "o.FileExt = \"" +
                ext63 + "\"; o.Icon = " + hex(icon) + "; o.InitFunction = " + hex((void*)&testInit) +
                ";"
                "DataFieldAdd( &o.df, \"long\", \"Quality\" ); int r = OutputFormatAdd( o );"
                "KLOutputFormat p; p.Sign = \"Decl output long\"; p.FileExt = \"" +
                ext63 +
                "x\"; int s = OutputFormatAdd( p );"
                "KLOutputFormat q; q.Sign = \"Decl output bare\"; int t = OutputFormatAdd( q );"),
            1)
      << msgs;
  EXPECT_EQ(geti("r"), 1);
  EXPECT_EQ(geti("s"), 0);
  EXPECT_EQ(geti("t"), 1);
  KLOutputFormatEntry* e = KLOutputFormatFind(nullptr, "Decl output");
  ASSERT_TRUE(e);
  EXPECT_STREQ(e->name, "Out");
  EXPECT_EQ(e->version, 2u);
  EXPECT_EQ(std::string(e->fileExt), ext63);
  EXPECT_EQ(e->InitFunction, &testInit);
  EXPECT_EQ(e->form.fieldCount, 1u);
  ASSERT_TRUE(e->icon);
  // The entry holds a copy of the picture, so the test still has to destroy its own.
  EXPECT_NE(e->icon, icon);
  EXPECT_EQ(KLOutputFormatFind(nullptr, "Decl output long"), nullptr);
  KLOutputFormatEntry* bare = KLOutputFormatFind(nullptr, "Decl output bare");
  ASSERT_TRUE(bare);
  // Unlike fileExts of an input format, an extension that was never set reads as an empty string
  // here, not as null. There is no default icon either.
  EXPECT_STREQ(bare->fileExt, "");
  EXPECT_EQ(bare->icon, nullptr);
  EXPECT_TRUE(out.logged("OutputFormat loaded: 'Out'"));
  KLPicDestroy(icon);
}

TEST_F(Declare, ToolAdd)
{
  KLPicture* icon = KLPicCreate(4, 4, 32);
  // The tools t and u share a name on purpose, v has no name and w has no sign. Only the missing
  // sign is a reason to refuse.
  ASSERT_EQ(run("KLTool t; t.Sign = \"Decl tool\"; t.Name = \"Capture/Decl\"; t.Version = 2; t.Icon = " +
                hex(icon) + "; t.RunFunction = " + hex((void*)&testInit) +
                "; DataFieldAdd( &t.df, \"Bool\", \"On\" ); int a = ToolAdd( t );"
                "KLTool u; u.Sign = \"Decl tool 2\"; u.Name = \"Capture/Decl\"; int b = ToolAdd( u );"
                "KLTool v; v.Sign = \"Decl tool 3\"; int c = ToolAdd( v );"
                "KLTool w; w.Name = \"No sign\"; int d = ToolAdd( w );"),
            1)
      << msgs;
  EXPECT_EQ(geti("a"), 1);
  EXPECT_EQ(geti("b"), 1);
  EXPECT_EQ(geti("c"), 1);
  EXPECT_EQ(geti("d"), 0);
  KLToolEntry* t = nullptr;
  // The tool is searched by its sign, because the name may have been changed on registration.
  for (KLToolEntry* e = KLToolFirst(); e; e = e->next)
    if (!std::strcmp(e->Sign, "Decl tool")) t = e;
  ASSERT_TRUE(t);
  EXPECT_STREQ(t->Name, "Capture/Decl");
  EXPECT_EQ(t->Version, 2u);
  EXPECT_EQ(t->RunFunction, &testInit);
  EXPECT_EQ(t->ShowUserDialog, nullptr);
  EXPECT_EQ(t->form.fieldCount, 1u);
  ASSERT_TRUE(t->Icon);
  EXPECT_NE(t->Icon, icon);
  KLPicDestroy(icon);
  // Logged with the name the registry settled on.
  const std::vector<std::string> want = {"Tool registered: 'Capture/Decl'", "Tool registered: 'Capture/Decl [2]'",
                                         "Tool registered: 'Decl tool 3'"};
  EXPECT_EQ(out.log(), want);
}

TEST_F(Declare, UntrustedRunsRegisterNoAddresses)
{
  // A record passed by value that holds nothing but text registers as usual. The same call is
  // refused once the record carries an address as its icon, or when the record is passed through a
  // pointer, which EffectAddRefusals shows to work in a trusted run.
  ASSERT_EQ(run("KLEffect e; e.Sign = \"Decl console\"; e.Name = \"Console\"; int a = EffectAdd( e );"
                "int x; int *px = &x; KLEffect g; g.Sign = \"Decl console 2\"; g.Icon = px; int b = EffectAdd( g );"
                "KLEffect h; h.Sign = \"Decl console 3\"; g.InitFunction = px; int c = EffectAdd( g );"
                "KLEffect *ph = &h; int d = EffectAdd( ph );",
                false),
            1)
      << msgs;
  EXPECT_EQ(geti("a"), 1);
  EXPECT_EQ(geti("b"), 0);
  EXPECT_EQ(geti("c"), 0);
  EXPECT_EQ(geti("d"), 0);
  EXPECT_TRUE(KLEffectFind("Decl console", nullptr));
  EXPECT_FALSE(KLEffectFind("Decl console 2", nullptr));
  EXPECT_FALSE(KLEffectFind("Decl console 3", nullptr));
}

// --- hooks, error texts, colours ----------------------------------------------------------

TEST_F(Declare, OnFinishLogsMessagesVerbatimExceptTheConsoles)
{
  // A run that fails leaves its messages; the '%' in them is no format.
  run("#include \"no%such%d.file\"");
  // Makes sure the failed run left the text with the percent signs; without it the comparison
  // below could pass on an unrelated message.
  ASSERT_NE(msgs.find("no%such%d.file"), std::string::npos) << msgs;
  EXPECT_EQ(out.log(), std::vector<std::string>{msgs});

  // A capture of its own, so that the line logged by the first run cannot be mistaken for output
  // of the second.
  HostOutput console;
  // For a console call the messages are still handed back in msgs, but they must not be written to
  // the log as well.
  context.Kind = KL_CALL_CONSOLE;
  run("#include \"no%such%d.file\"");
  EXPECT_FALSE(msgs.empty());
  EXPECT_TRUE(console.log().empty());
}

TEST_F(Declare, LocalErrorAndPrintf)
{
  // KLLocalError replaces the text: after the second call nothing of "first 1" is left.
  ASSERT_EQ(run("int a = KLLocalError( \"first %d\", 1 ); int b = KLLocalError( \"err %s %d\", \"x\", 5 );"), 1)
      << msgs;
  EXPECT_EQ(geti("a"), 1);
  EXPECT_EQ(geti("b"), 1);
  ASSERT_TRUE(context.ErrorText);
  EXPECT_STREQ(context.ErrorText, "err x 5");
  // printf appends to the text that is there, and that text carries over from one run to the next
  // in the call context.
  ASSERT_EQ(run("int c = printf( \"; more %d\", 2 );"), 1) << msgs;
  EXPECT_EQ(geti("c"), 1);
  EXPECT_STREQ(context.ErrorText, "err x 5; more 2");
  // The text is the caller's to free. Setting the pointer to null lets the next printf start a new
  // text, where otherwise it would append to freed memory.
  std::free(context.ErrorText);
  context.ErrorText = nullptr;
  ASSERT_EQ(run("int d = printf( \"alone\" );"), 1) << msgs;
  EXPECT_STREQ(context.ErrorText, "alone");

  // Without a call context there is nowhere to put a text.
  KLScriptFrame f{};
  // The calls have to be harmless to the script, which still runs to its end and returns 1.
  EXPECT_EQ(KLScriptExecute(&f, "KLLocalError( \"x\" ); printf( \"y\" );"), 1);
  KLScriptFreeMem(f.MessageText);
}

TEST_F(Declare, Color32)
{
  // Components are cut to a byte: 511 is 0x1FF, which leaves 0xFF for red. With three arguments
  // alpha is 0.
  ASSERT_EQ(run("KLColor32 c; c = KLColor32( 511, 2, 3 ); int r = c.red; int g = c.green; int b = c.blue;"
                "int a = c.alpha;"),
            1)
      << msgs;
  // The mask accepts red whether the script reads the byte as 255 or as -1.
  EXPECT_EQ(geti("r") & 0xFF, 0xFF);
  EXPECT_EQ(geti("g"), 2);
  EXPECT_EQ(geti("b"), 3);
  EXPECT_EQ(geti("a"), 0);
}

} // namespace
