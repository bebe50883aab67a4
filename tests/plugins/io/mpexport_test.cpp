// The MPEG output formats of kpx.io-mpstream as the program loaded them: their
// declaration lines and forms, the defaults of InitFunction, the dialog
// callbacks in a parameter-window call through the host's control services
// (a recording widget facade stands in for the window), CheckoutSettings, and
// the settings block kept by a preset through a project file.
#include "iofixture.h"

#include "klmpegsettings.h"

#include "core/kloutputpreset.h"
#include "core/klprojectfile.h"
#include "host/klwidgetfacade.h"

#include <map>
#include <regex>
#include <utility>

using namespace iot;

namespace {

namespace ms = klmpegset;
using Block = std::vector<uint8_t>;
using Items = std::vector<std::pair<std::string, int32_t>>;

// The Sign is what the tests look a format up by and what a preset stores as its format's name.
const char* const kVideoSign = "MPEG Video Saver (KL2)";
const char* const kVideoAudioSign = "MPEG Video+Audio Saver (KL2)";

// --- declaration lines ----------------------------------------------------------------

std::vector<std::string> g_lines;
// The table is static because the instance keeps a pointer to it after the hook has returned. It
// is a copy of the host's table with one entry replaced, and g_host keeps the original to forward
// to.
KLHostServices g_table;
KLHostServices* g_host = nullptr;

// The line is passed on after it is recorded, so the declaration really takes effect and the
// module gets the host's own result.
int recordLine(KLInstance* inst, void* key, const char* text)
{
  g_lines.push_back(text);
  return g_host->KLExecScriptIn(inst, key, text);
}
// The host's services have to be installed first, as they are what gets copied. Changing the copy
// leaves the host's table as it was for the other modules.
int recordingHook(KLInstance* inst)
{
  InstallHostServices(inst);
  g_host = inst->Services;
  g_table = *g_host;
  g_table.KLExecScriptIn = recordLine;
  inst->Services = &g_table;
  return 1;
}

// A second copy of the module, declared while recording; its formats come
// after the program's own of the same Sign and version and stay inactive.
const std::vector<std::string>& declarationLines()
{
  // A static local runs the lambda on the first call only. Loading again would append a second set
  // of lines to g_lines.
  static const std::vector<std::string> lines = [] {
    // A copy left by an earlier run is overwritten, because copy_file would otherwise throw on the
    // existing file.
    const fs::path copy = fs::path(tavTestHome()) / "mpdecl" / "kpx.io-mpstream.so";
    fs::create_directories(copy.parent_path());
    fs::copy_file(e2e::librariesDir() + "/kpx.io-mpstream.so", copy, fs::copy_options::overwrite_existing);
    // The hook is replaced just for this one load and put back afterwards, so modules loaded later
    // are not recorded.
    const KLInstanceHookFunc saved = KLInstanceHook;
    KLInstanceHook = recordingHook;
    EXPECT_EQ(LoadPlugin(copy.c_str()), 1);
    KLInstanceHook = saved;
    return g_lines;
  }();
  return lines;
}

// Nine or more hex digits are asked for so that small values in the lines, such as 0x1 or 0x4, are
// not taken for addresses. A line without an address gives an empty string, so two such lines
// compare as equal.
std::string addressIn(const std::string& line)
{
  std::smatch m;
  return std::regex_search(line, m, std::regex("0x[0-9A-F]{9,}")) ? m.str() : std::string();
}

// --- the options of a preset ------------------------------------------------------------

int field(const KLOutputFormatEntry* f, const char* name)
{
  // The index in the form is the id that the data calls and callbacks take. An unknown name fails
  // the test but doesn't stop it, and the caller goes on with -1.
  for (uint32_t i = 0; i < f->form.fieldCount; ++i)
    if (std::strcmp(KLDataFieldName(&f->form, int(i)), name) == 0) return int(i);
  ADD_FAILURE() << "no field " << name;
  return -1;
}

Block stateOf(const KLOutputFormatEntry* f, const KLOutputPreset* p)
{
  // 4096 bytes leave room for the overlong 2000-byte block that one of the tests stores. An option
  // that can't be read gives an empty block.
  Block b(4096);
  int32_t size = int32_t(b.size());
  if (!KLDataGetBuffer(&f->form, p->options, 0, 0, b.data(), &size)) return {};
  b.resize(size_t(size));
  return b;
}

// With fields 0 the field words written are the ones the defaults already hold, so the result is
// the plain defaults.
Block defaults(int32_t type, int32_t mode, int32_t fields = 0)
{
  Block b(ms::kBlockSize);
  EXPECT_EQ(ms::Defaults(b.data(), type, mode), 0);
  ms::WriteFieldMode(b.data(), fields);
  return b;
}

// --- a recording parameter window ----------------------------------------------------------

struct Control {
  bool enabled = true, visible = true;
  int refreshes = 0, rebuilds = 0;
  Items items;
};
// A control's entry is made when it is first asked for, so one that no callback touched reads as
// enabled, visible, without items and with zero counts.
struct Window {
  int fields = 0;
  std::map<int, Control> controls;
};

void installRecorder()
{
  KLWidgetFacade f{};
  f.findControl = [](void* w, int field, int element) -> void* {
    // A field outside the form or an element other than 0 has no control. The address handed out
    // stays good while further controls are added, because a map doesn't move its entries.
    auto* window = static_cast<Window*>(w);
    if (field < 0 || field >= window->fields || element != 0) return nullptr;
    return &window->controls[field];
  };
  f.controlRefresh = [](void* c) { ++static_cast<Control*>(c)->refreshes; };
  f.controlRebuild = [](void* c) {
    // A rebuild empties the list and the items added after it fill it again, so items shows what
    // the last rebuild offered.
    ++static_cast<Control*>(c)->rebuilds;
    static_cast<Control*>(c)->items.clear();
  };
  f.controlAddItem = [](void* c, const char* text, int32_t value) {
    static_cast<Control*>(c)->items.emplace_back(text, value);
    return int(static_cast<Control*>(c)->items.size());
  };
  f.controlEnable = [](void* c, int on) { static_cast<Control*>(c)->enabled = on; };
  f.controlShow = [](void* c, int on) { static_cast<Control*>(c)->visible = on; };
  KLWidgetFacadeInstall(&f);
}

// The callbacks run against a preset, an instance and a recording window held here. A test sets
// options, calls a callback directly and then reads the options, the block, the instance or the
// recorded controls.
class MpegExport : public HostTest {
protected:
  void SetUp() override
  {
    HostTest::SetUp();
    installRecorder();
    use(kVideoAudioSign);
  }
  void TearDown() override
  {
    // The instance goes before the preset its context points to. The recorder is taken out before
    // the base class tears down the host.
    KLInstanceRelease(&inst);
    KLOutputPresetFree(preset);
    KLWidgetFacadeInstall(nullptr);
    HostTest::TearDown();
  }
  // A fresh preset of the format, filled by its InitFunction, and a
  // parameter-window call on it.
  void use(const char* sign)
  {
    // A test may call this again to switch formats or start afresh, so what the last call made is
    // released first. On the first call the instance is still zeroed and the preset null.
    KLInstanceRelease(&inst);
    KLOutputPresetFree(preset);
    fmt = outputFormat(sign);
    // An assertion that fails in here leaves only this function; the test that called it goes on.
    ASSERT_TRUE(fmt);
    preset = KLOutputPresetNew("mpeg-test");
    ASSERT_EQ(KLOutputPresetSetFormat(preset, fmt), 1);
    // Field ids depend on the format, so controls recorded for the last one are dropped. The
    // member is assigned in place, which keeps the address in the context the same.
    window = Window{};
    window.fields = int(fmt->form.fieldCount);
    KLInstanceReset(&inst);
    inst.Context->Kind = KL_CALL_PARAM_WINDOW;
    inst.Context->OutputFormat = fmt;
    inst.Context->ExportSettings = preset;
    inst.Context->ParamWindow = &window;
  }
  int32_t opt(const char* name) { return KLDataGetInt(&fmt->form, preset->options, field(fmt, name), 0); }
  void setOpt(const char* name, int32_t v) { KLDataSetInt(&fmt->form, preset->options, field(fmt, name), 0, v); }
  Block state() { return stateOf(fmt, preset); }
  // The bytes are stored without a check, which lets tests plant damaged blocks or ones of the
  // wrong length.
  void setState(const Block& b)
  {
    ASSERT_EQ(KLDataSetBuffer(&fmt->form, preset->options, 0, 0, b.data(), int32_t(b.size())), 1);
  }
  // Options without a "State": nothing to read.
  void dropState()
  {
    // This replaces all the options and not just the block, so a test has to set again the ones it
    // needs afterwards.
    KLDataBlockFree(&fmt->form, preset->options);
    preset->options = KLDataBlockNew(&fmt->form);
  }
  Control& control(const char* name) { return window.controls[field(fmt, name)]; }
  // Setting an option doesn't run the callback. A test sets the value first and then reports the
  // edit here, as the dialog does after a user's change.
  int edit(const char* name) { return fmt->OnDialogItemEdit(&inst, field(fmt, name), 0); }

  KLOutputFormatEntry* fmt = nullptr;
  KLOutputPreset* preset = nullptr;
  Window window;
  KLInstance inst{};
};

} // namespace

TEST_F(MpegExport, DeclarationLinesAsTheHostReceivesThem)
{
  // The raw lines keep their addresses for the comparisons further down. The copies have them
  // replaced by @, as addresses change from run to run.
  const std::vector<std::string>& raw = declarationLines();
  std::vector<std::string> lines;
  for (const std::string& l : raw) lines.push_back(std::regex_replace(l, std::regex("0x[0-9A-F]{9,}"), "@"));
  auto format = [](const char* name, const char* sign, const char* pal, const char* ntsc, bool audio) {
    // The order of these lines counts, because fields are numbered as they are added: State is 0,
    // Type 1, Mode 2 and so on. The lines that add items name their selector by that number, so 1
    // means Type, 7 the Resolution group and 8 Fields. A field put in earlier would shift all the
    // numbers after it.
    std::vector<std::string> v = {
        std::string("KLOutputFormat obj; obj.Name = \"") + name + "\"; obj.Sign = \"" + sign +
            "\"; obj.Version = 0x1; obj.FileExt = \"mpg\";",
        "obj.InitFunction = @;",
        "obj.OnDialogOpen = @;",
        "obj.OnDialogItemEdit = @;",
        std::string("obj.") + (audio ? "VASaver" : "VideoSaver") + " = @;",
        "obj.CheckoutSettings = @;",
        "DataFieldAdd( &obj.df, \"Buffer\", \"State\" );",
        "*((int *)@) = KLDataFieldAdd( &obj.df, \"Selector\", \"Type\", \"MPEG Type\", KLdfNone );",
        "DataFieldSelItemAddById( &obj.df, 1, \"MPEG-1\", 0x0 );",
        "DataFieldSelItemAddById( &obj.df, 1, \"VCD\", 0x1 );",
        "DataFieldSelItemAddById( &obj.df, 1, \"SVCD\", 0x3 );",
        "DataFieldSelItemAddById( &obj.df, 1, \"MPEG-2\", 0x2 );",
        "DataFieldSelItemAddById( &obj.df, 1, \"DVD\", 0x4 );",
        "*((int *)@) = KLDataFieldAdd( &obj.df, \"Selector\", \"Mode\", \"Video mode\", KLdfNone );",
        std::string("DataFieldSelItemAddById( &obj.df, 2, \"") + pal + "\", 0x1 );",
        std::string("DataFieldSelItemAddById( &obj.df, 2, \"") + ntsc + "\", 0x0 );",
        "*((int *)@) = KLDataFieldAdd( &obj.df, \"Long\", \"Width\", \"Width\", 16.000000,3200.000000, "
        "KLdfHideName|KLdfMinLimit|KLdfMaxLimit );",
        "*((int *)@) = DataFieldAdd( &obj.df, \"Label\", \" x \" );",
        "*((int *)@) = KLDataFieldAdd( &obj.df, \"Long\", \"Height\", \"Height\", 16.000000,3200.000000, "
        "KLdfHideName|KLdfMinLimit|KLdfMaxLimit );",
        "*((int *)@) = KLDataFieldAdd( &obj.df, \"Selector\", \"ResFixed\", \"ResFixed\", KLdfHideName );",
        "*((int *)@) = KLDataFieldAdd( &obj.df, \"Hgroup\", \"Resolution\", \"Frame size\", KLdfNone );",
        "DataFieldGroupItemAddById( &obj.df, 7, 3 );",
        "DataFieldGroupItemAddById( &obj.df, 7, 4 );",
        "DataFieldGroupItemAddById( &obj.df, 7, 5 );",
        "DataFieldGroupItemAddById( &obj.df, 7, 6 );",
        "*((int *)@) = KLDataFieldAdd( &obj.df, \"Selector\", \"Fields\", \"Fields\", KLdfNone );",
        "DataFieldSelItemAddById( &obj.df, 8, \"No fields\", 0x0 );",
        "DataFieldSelItemAddById( &obj.df, 8, \"Upper first\", 0x1 );",
        "DataFieldSelItemAddById( &obj.df, 8, \"Lower first\", 0x2 );",
        "*(int *)@ = DataFieldAdd( &obj.df, \"Button\", \"Advanced settings...\" );",
    };
    // The extra field comes last, so the fields before it have the same ids in both formats. The
    // shared callbacks depend on this, as they read one set of id variables.
    if (audio)
      v.push_back("*((int *)@) = KLDataFieldAdd( &obj.df, \"Selector\", \"AuFrequency\", \"Audio sampling rate\", "
                  "KLdfNone );");
    v.push_back("OutputFormatAdd( obj );");
    return v;
  };
  std::vector<std::string> expected = format("Output formats/MPEG Video", kVideoSign, "PAL", "NTSC", false);
  const size_t videoLines = expected.size();
  for (const std::string& l :
       format("Output formats/MPEG", kVideoAudioSign, "PAL (25.0 fps)", "NTSC (29.97 fps)", true))
    expected.push_back(l);
  // The input format's lines come first.
  ASSERT_GE(lines.size(), expected.size());
  // rfind with position 0 looks only at the start of the line, which makes this a test for the
  // prefix.
  ASSERT_EQ(lines[0].rfind("KLInputFormat obj;", 0), 0u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - long(expected.size()), lines.end()), expected);

  // Both formats write their ids into the same variables and share the
  // dialog-open and checkout callbacks and the saver's routine; the
  // item-edit routines differ by their dialog mode, the saver by its call.
  const size_t v0 = lines.size() - expected.size(), a0 = v0 + videoLines;
  for (size_t i = 1; i < videoLines - 1; ++i)
    if (i != 1 && i != 3 && i != 4) {
      EXPECT_EQ(addressIn(raw[v0 + i]), addressIn(raw[a0 + i])) << lines[v0 + i];
    }
  EXPECT_NE(addressIn(raw[v0 + 3]), addressIn(raw[a0 + 3]));

  // What the program registered from them.
  KLOutputFormatEntry* video = outputFormat(kVideoSign);
  KLOutputFormatEntry* both = outputFormat(kVideoAudioSign);
  ASSERT_TRUE(video && both);
  EXPECT_STREQ(video->name, "Output formats/MPEG Video");
  EXPECT_STREQ(both->name, "Output formats/MPEG");
  EXPECT_STREQ(both->fileExt, "mpg");
  // Each format fills one saver slot and leaves the other null.
  EXPECT_NE(video->VideoSaver, nullptr);
  EXPECT_NE(both->VASaver, nullptr);
  EXPECT_EQ(video->VASaver, nullptr);
  EXPECT_EQ(both->VideoSaver, nullptr);
  EXPECT_EQ(video->OnDialogOpen, both->OnDialogOpen);
  EXPECT_EQ(video->CheckoutSettings, both->CheckoutSettings);
  struct F {
    const char* name;
    uint32_t type, flags;
  };
  // The place in this table is the field's id. 0x20 is the flag for a hidden name, as ResFixed
  // shows, and 0x23 adds the lower and upper limits to it.
  const F fields[] = {
      {"State", KLDF_BUFFER, 0},         {"Type", KLDF_SELECTOR, 0},       {"Mode", KLDF_SELECTOR, 0},
      {"Width", KLDF_LONG, 0x23},        {" x ", KLDF_LABEL, 0},           {"Height", KLDF_LONG, 0x23},
      {"ResFixed", KLDF_SELECTOR, 0x20}, {"Resolution", KLDF_HGROUP, 0},   {"Fields", KLDF_SELECTOR, 0},
      {"Advanced settings...", KLDF_BUTTON, 0}, {"AuFrequency", KLDF_SELECTOR, 0},
  };
  ASSERT_EQ(video->form.fieldCount, 10u);
  ASSERT_EQ(both->form.fieldCount, 11u);
  for (int i = 0; i < 11; ++i) {
    const KLDataField* f = KLDataFormField(&both->form, i);
    EXPECT_STREQ(f->name, fields[i].name);
    EXPECT_EQ(f->type, fields[i].type) << fields[i].name;
    EXPECT_EQ(f->flags, fields[i].flags) << fields[i].name;
    // The video format has no AuFrequency, so its form ends at id 9.
    if (i < 10) {
      EXPECT_STREQ(KLDataFieldName(&video->form, i), fields[i].name);
    }
  }
  double lo = 0, hi = 0;
  KLDataFieldLimits(&both->form, 5, &lo, &hi);
  EXPECT_EQ(lo, 16.0);
  EXPECT_EQ(hi, 3200.0);
  // A null text becomes an empty string, since building a std::string from null is undefined.
  auto items = [](const KLDataForm* form, int i) {
    Items v;
    for (int n = 0; n < KLDataFieldItemCount(form, i); ++n) {
      const char* text = nullptr;
      int32_t value = 0;
      KLDataFieldItem(form, i, n, &text, &value, nullptr, nullptr);
      v.emplace_back(text ? text : "", value);
    }
    return v;
  };
  // The choices are not in the order of their values: SVCD is 3 but comes before MPEG-2, which is
  // 2. Code that takes the position for the value would mix up these two.
  EXPECT_EQ(items(&both->form, 1), (Items{{"MPEG-1", 0}, {"VCD", 1}, {"SVCD", 3}, {"MPEG-2", 2}, {"DVD", 4}}));
  EXPECT_EQ(items(&video->form, 2), (Items{{"PAL", 1}, {"NTSC", 0}}));
  EXPECT_EQ(items(&both->form, 2), (Items{{"PAL (25.0 fps)", 1}, {"NTSC (29.97 fps)", 0}}));
  EXPECT_EQ(items(&both->form, 7),
            (Items{{"Group item", 3}, {"Group item", 4}, {"Group item", 5}, {"Group item", 6}}));
  // These two selectors are declared without items. The dialog callbacks fill them when the type
  // and mode are known.
  EXPECT_TRUE(items(&both->form, 6).empty());
  EXPECT_TRUE(items(&both->form, 10).empty());

  const auto logged = e2e::loggedWhileLoading(e2e::librariesDir() + "/kpx.io-mpstream.so");
  EXPECT_EQ(logged, (std::vector<std::string>{"InputFormat loaded: 'Input formats/MPEG'",
                                              "OutputFormat loaded: 'Output formats/MPEG Video'",
                                              "OutputFormat loaded: 'Output formats/MPEG'"}));
}

TEST_F(MpegExport, InitFunctionGivesAVcdInPalWithItsBlock)
{
  for (const char* sign : {kVideoSign, kVideoAudioSign}) {
    use(sign);
    EXPECT_EQ(opt("Type"), 1) << sign;
    EXPECT_EQ(opt("Mode"), 1) << sign;
    EXPECT_EQ(opt("Width"), 352) << sign;
    EXPECT_EQ(opt("Height"), 288) << sign;
    EXPECT_EQ(opt("ResFixed"), 0) << sign;
    EXPECT_EQ(opt("Fields"), 0) << sign;
    EXPECT_EQ(state(), defaults(ms::kVcd, ms::kPal)) << sign;
  }
  // The loop ended on the format with sound, which is the one that has this option.
  EXPECT_EQ(opt("AuFrequency"), 44100);
  EXPECT_EQ(state().size(), 1037u);
}

TEST_F(MpegExport, TheTypeDecidesSizesRatesAndFields)
{
  // The first group of values is set before the edit; the lists and the values marked After are
  // what the edit has to leave behind.
  struct Case {
    const char* what;
    int32_t type, mode, resFixed, frequency, fields;
    Items sizes;
    int32_t resFixedAfter;
    Items rates;
    int32_t frequencyAfter;
    bool fieldsEnabled;
    int32_t fieldsAfter;
  };
  const Items all = {{"44100 Hz", 44100}, {"32000 Hz", 32000}, {"48000 Hz", 48000}};
  // A size code that the new type doesn't offer is replaced. In the first row code 2, 480 x 576,
  // is not among 1, 5 and 7, so 7 is taken; in the second row 5 is offered and stays. The sampling
  // rate follows the same idea: DVD turns 44100 into 48000, while MPEG-2 offers all three and
  // keeps what was set. Where fields are not allowed the option goes back to 0.
  const Case cases[] = {
      {"DVD NTSC from an SVCD size", 4, 0, 2, 44100, 1, {{"352 x 240", 1}, {"704 x 480", 5}, {"720 x 480", 7}}, 7,
       {{"48000 Hz", 48000}}, 48000, true, 1},
      {"DVD NTSC keeps an offered size", 4, 0, 5, 44100, 2, {{"352 x 240", 1}, {"704 x 480", 5}, {"720 x 480", 7}},
       5, {{"48000 Hz", 48000}}, 48000, true, 2},
      {"DVD PAL", 4, 1, 7, 32000, 0, {{"352 x 288", 0}, {"704 x 576", 4}, {"720 x 576", 6}}, 6,
       {{"48000 Hz", 48000}}, 48000, true, 0},
      {"VCD PAL", 1, 1, 6, 48000, 2, {{"352 x 288", 0}}, 0, {{"44100 Hz", 44100}}, 44100, false, 0},
      {"VCD NTSC", 1, 0, 0, 44100, 1, {{"352 x 240", 1}}, 1, {{"44100 Hz", 44100}}, 44100, false, 0},
      {"SVCD PAL", 3, 1, 0, 48000, 1, {{"480 x 576", 2}}, 2, {{"44100 Hz", 44100}}, 44100, true, 1},
      {"SVCD NTSC", 3, 0, 2, 32000, 2, {{"480 x 480", 3}}, 3, {{"44100 Hz", 44100}}, 44100, true, 2},
      {"MPEG-1", 0, 1, 3, 32000, 1, {}, 3, all, 32000, false, 0},
      {"MPEG-2", 2, 0, 3, 48000, 2, {}, 3, all, 48000, true, 2},
  };
  for (const Case& c : cases) {
    // A fresh preset and window for each row start the refresh and rebuild counts at zero.
    use(kVideoAudioSign);
    setOpt("Type", c.type);
    setOpt("Mode", c.mode);
    setOpt("ResFixed", c.resFixed);
    setOpt("AuFrequency", c.frequency);
    setOpt("Fields", c.fields);
    // The control starts in the opposite state, so the check passes only if the callback really
    // set it.
    control("Fields").enabled = !c.fieldsEnabled;
    EXPECT_EQ(edit("Type"), 1) << c.what;
    const bool fixed = c.type == 1 || c.type == 3 || c.type == 4;
    // MPEG-1 and MPEG-2 take a free width and height. For them the list of sizes is neither
    // rebuilt nor refreshed, just hidden.
    EXPECT_EQ(control("ResFixed").items, fixed ? c.sizes : Items{}) << c.what;
    EXPECT_EQ(control("ResFixed").rebuilds, fixed ? 1 : 0) << c.what;
    EXPECT_EQ(control("ResFixed").refreshes, fixed ? 1 : 0) << c.what;
    EXPECT_EQ(opt("ResFixed"), c.resFixedAfter) << c.what;
    EXPECT_EQ(control("AuFrequency").items, c.rates) << c.what;
    EXPECT_EQ(control("AuFrequency").refreshes, 1) << c.what;
    EXPECT_EQ(opt("AuFrequency"), c.frequencyAfter) << c.what;
    EXPECT_EQ(control("Fields").enabled, c.fieldsEnabled) << c.what;
    EXPECT_EQ(control("Fields").refreshes, 1) << c.what;
    EXPECT_EQ(opt("Fields"), c.fieldsAfter) << c.what;
    for (const char* f : {"Width", " x ", "Height"}) EXPECT_EQ(control(f).visible, !fixed) << c.what << f;
    EXPECT_EQ(control("ResFixed").visible, fixed) << c.what;
    // The block is the type's defaults with the fields as they now stand.
    EXPECT_EQ(state(), defaults(c.type, c.mode, c.fieldsAfter)) << c.what;

    // Opening the dialog on these options prepares the same controls.
    window = Window{};
    // A new window has a field count of 0 and would refuse every control, so the count is set
    // again before the callback runs.
    window.fields = int(fmt->form.fieldCount);
    EXPECT_EQ(fmt->OnDialogOpen(&inst), 1);
    EXPECT_EQ(control("ResFixed").items, fixed ? c.sizes : Items{}) << c.what;
    EXPECT_EQ(control("AuFrequency").items, c.rates) << c.what;
    EXPECT_EQ(control("Fields").enabled, c.fieldsEnabled) << c.what;
    EXPECT_EQ(control("Height").visible, !fixed) << c.what;
    EXPECT_EQ(control("ResFixed").visible, fixed) << c.what;
  }
}

TEST_F(MpegExport, EditsRebuildOrKeepTheAdvancedSettings)
{
  // Advanced settings of an MPEG-2 PAL block with upper field first.
  auto advanced = [] {
    // The values differ from the defaults of MPEG-2 in PAL, which are a rate of 6668288, a GOP of
    // 12 and audio mode 0. A block that was kept can therefore be told from one that was rebuilt.
    Block b = defaults(ms::kMpeg2, ms::kPal, 1);
    ms::Advanced a = ms::Advanced::From(b.data());
    a.bitRate = 4000000;
    a.gopLength = 9;
    a.audioMode = 1;
    a.Store(b.data());
    return b;
  };
  struct Case {
    const char* field;
    int32_t type, mode, fields; // the options when the edit arrives
    bool rebuilt;
  };
  // In the first two rows the options name another mode or type than the PAL MPEG-2 block was made
  // for, so it is replaced with the defaults and the advanced edits are lost. In the rows for
  // Height and ResFixed the options agree with the block, which stays as it is.
  const Case cases[] = {
      {"Mode", 2, 0, 1, true},   {"Type", 4, 1, 1, true},    {"Width", 2, 1, 2, true},
      {"Height", 2, 1, 1, false}, {"ResFixed", 2, 1, 1, false}, {"Fields", 2, 1, 2, false},
  };
  for (const Case& c : cases) {
    setOpt("Type", c.type);
    setOpt("Mode", c.mode);
    setOpt("Fields", c.fields);
    setState(advanced());
    EXPECT_EQ(edit(c.field), 1) << c.field;
    Block expected = c.rebuilt ? defaults(c.type, c.mode, c.fields) : advanced();
    // An edit of Fields keeps the advanced values and changes the field words alone.
    if (std::string(c.field) == "Fields") ms::WriteFieldMode(expected.data(), c.fields);
    EXPECT_EQ(state(), expected) << c.field;
  }
  // The field mode lands at its offsets.
  setOpt("Fields", 1);
  // The last row left type MPEG-2 and mode PAL in the options, and the following steps go on from
  // there.
  edit("Fields");
  const Block b = state();
  EXPECT_EQ(ms::GetInt(b.data(), 440), 1);
  // 44 is not in this list because the upper-first mode doesn't write it. Likewise 112 is missing
  // from the lists for no fields below.
  for (int at : {112, 504, 508, 444, 448, 452}) EXPECT_EQ(ms::GetInt(b.data(), at), 0) << at;
  setOpt("Fields", 0);
  edit("Fields");
  const Block p = state();
  for (int at : {44, 440, 504}) EXPECT_EQ(ms::GetInt(p.data(), at), 0) << at;
  for (int at : {508, 444, 448, 452}) EXPECT_EQ(ms::GetInt(p.data(), at), 1) << at;

  // A stored block that is damaged reads as the defaults before the fields
  // are written into it; one that cannot be read is left alone.
  Block damaged = advanced();
  ms::SetInt(damaged.data(), 877, 7);
  setState(damaged);
  setOpt("Fields", 2);
  edit("Fields");
  // The whole block was replaced, not just the bad word, so the rate of 4000000 and the GOP of 9
  // are gone as well.
  EXPECT_EQ(state(), defaults(ms::kMpeg2, ms::kPal, 2));
  setState(Block(2000, 0));
  edit("Fields");
  EXPECT_EQ(state(), defaults(ms::kMpeg2, ms::kPal, 2)) << "a block too long is damaged";
  dropState();
  setOpt("Type", ms::kMpeg2);
  setOpt("Mode", ms::kPal);
  setOpt("Fields", 1);
  edit("Fields");
  // The edit doesn't create a block where there was none.
  EXPECT_EQ(state(), Block{});
}

TEST_F(MpegExport, CheckoutSettingsGivesTheExportItsSizeRateSoundAndFields)
{
  struct Case {
    const char* what;
    int32_t type, mode, width, height, resFixed, fields, frequency, audioMode;
    double instanceRate;
    int expectedWidth, expectedHeight;
    double expectedRate;
    uint32_t channels;
  };
  const double ntsc = 30000.0 / 1001.0;
  // In NTSC a frame rate close to the nominal one is kept as the export has it: 29.97 and 29.9749
  // stay, while 29.96 becomes 30000/1001. In PAL 29.97 becomes 25. The fixed types ignore the 100
  // x 100 in Width and Height, and MPEG-2 ignores the size code 7. Audio mode 3 gives one channel
  // and mode 0 gives two.
  const Case cases[] = {
      {"DVD NTSC from 25 fps", 4, 0, 100, 100, 7, 1, 48000, 0, 25.0, 720, 480, ntsc, 2},
      {"NTSC keeps 29.97", 4, 0, 100, 100, 5, 2, 48000, 0, 29.97, 704, 480, 29.97, 2},
      {"NTSC replaces 29.96", 1, 0, 100, 100, 1, 0, 44100, 3, 29.96, 352, 240, ntsc, 1},
      {"NTSC keeps 29.9749", 3, 0, 100, 100, 3, 0, 44100, 0, 29.9749, 480, 480, 29.9749, 2},
      {"MPEG-2 PAL takes Width and Height", 2, 1, 640, 360, 7, 2, 32000, 3, 29.97, 640, 360, 25.0, 1},
  };
  for (const Case& c : cases) {
    setOpt("Type", c.type);
    setOpt("Mode", c.mode);
    setOpt("Width", c.width);
    setOpt("Height", c.height);
    setOpt("ResFixed", c.resFixed);
    setOpt("Fields", c.fields);
    setOpt("AuFrequency", c.frequency);
    Block b = defaults(c.type, c.mode, c.fields);
    ms::SetInt(b.data(), 877, c.audioMode);
    setState(b);
    // A width of 1 is no row's result, so at least one value has to change and the first call must
    // give 1 even where the rest already agree.
    inst.Width = 1;
    inst.FrameRate = c.instanceRate;
    EXPECT_EQ(fmt->CheckoutSettings(&inst), 1) << c.what;
    EXPECT_EQ(inst.Width, c.expectedWidth) << c.what;
    EXPECT_EQ(inst.Height, c.expectedHeight) << c.what;
    EXPECT_EQ(inst.FrameRate, c.expectedRate) << c.what;
    EXPECT_EQ(inst.SampleRate, uint32_t(c.frequency)) << c.what;
    EXPECT_EQ(inst.Channels, c.channels) << c.what;
    EXPECT_EQ(inst.Fields, c.fields) << c.what;
    // Nothing left to change.
    EXPECT_EQ(fmt->CheckoutSettings(&inst), 0) << c.what;
  }
  // Each value alone counts as a change.
  for (auto change : std::vector<void (*)(KLInstance*)>{
           [](KLInstance* i) { i->Height = 1; }, [](KLInstance* i) { i->FrameRate = 24; },
           [](KLInstance* i) { i->SampleRate = 1; }, [](KLInstance* i) { i->Channels = 6; },
           [](KLInstance* i) { i->Fields = 1; }}) {
    // The call below puts the changed value right again, so each change starts from an instance
    // that otherwise agrees with the options.
    change(&inst);
    EXPECT_EQ(fmt->CheckoutSettings(&inst), 1);
  }
  // A size code past the table (a damaged preset) leaves the size alone.
  setOpt("Type", ms::kDvd);
  setOpt("Mode", ms::kPal);
  // The known codes run from 0 to 7, so 8 is the first one past them. The size set below has to
  // survive the call.
  setOpt("ResFixed", 8);
  setState(defaults(ms::kDvd, ms::kPal, 2));
  inst.Width = 500;
  inst.Height = 400;
  fmt->CheckoutSettings(&inst);
  EXPECT_EQ(inst.Width, 500);
  EXPECT_EQ(inst.Height, 400);
  EXPECT_EQ(inst.FrameRate, 25.0);

  // "MPEG Video" has no sampling rate and leaves the export's alone.
  use(kVideoSign);
  // The new preset holds a VCD in PAL, whose size and rate are applied, but 32000 is not a VCD's
  // rate and stays because this format has no such option.
  inst.SampleRate = 32000;
  fmt->CheckoutSettings(&inst);
  EXPECT_EQ(inst.SampleRate, 32000u);
  EXPECT_EQ(inst.Width, 352);
  EXPECT_EQ(inst.FrameRate, 25.0);

  // A block that cannot be read changes nothing.
  dropState();
  // These values fit no type, so any write by the callback would show. The 0 it returns also tells
  // the caller that nothing changed.
  inst.Width = 9;
  inst.FrameRate = 12;
  EXPECT_EQ(fmt->CheckoutSettings(&inst), 0);
  EXPECT_EQ(inst.Width, 9);
  EXPECT_EQ(inst.FrameRate, 12);
}

TEST_F(MpegExport, TheBlockTravelsThroughAProjectFileByteForByte)
{
  // An MPEG preset with advanced settings of its own, a second one with a
  // block without our tag and a third with audio mode 7.
  setOpt("Type", ms::kSvcd);
  setOpt("Mode", ms::kNtsc);
  Block edited = defaults(ms::kSvcd, ms::kNtsc, 2);
  ms::Advanced a = ms::Advanced::From(edited.data());
  a.bitRate = 2222222;
  a.audioMode = 3;
  a.crc = true;
  a.Store(edited.data());
  setState(edited);
  // Each damaged copy differs from the edited block in one place: the first lacks the tag, the
  // second has an audio mode out of range. All else in them is valid, including the rate of
  // 2222222.
  Block untagged = edited;
  std::fill_n(untagged.begin() + 1029, 4, 0);
  Block mode7 = edited;
  ms::SetInt(mode7.data(), 877, 7);

  // The record callbacks are plain function pointers and can't capture, so the lists they use are
  // static. They are cleared because a repeated run of the test would find the old pointers in
  // them.
  static std::vector<KLOutputPreset*> written, read;
  written.clear();
  read.clear();
  written.push_back(preset);
  for (const Block* b : {&untagged, &mode7}) {
    KLOutputPreset* p = KLOutputPresetNew("damaged");
    // The copy brings over the options, the type and mode among them, and only the block is then
    // replaced.
    ASSERT_EQ(KLOutputPresetCopy(preset, p), 1);
    ASSERT_EQ(KLDataSetBuffer(&fmt->form, p->options, 0, 0, b->data(), int32_t(b->size())), 1);
    written.push_back(p);
  }
  KLViewRecords records{};
  records.writeFileTail = [](FILE* f) -> int64_t {
    // The saver calls this in two ways. Without a file it returns the number of bytes the presets
    // will take; with one it writes them and returns 1, or 0 when a write fails. Both passes go
    // over the same list, so the size announced matches what is written.
    int64_t n = 0;
    for (KLOutputPreset* p : written) {
      const uint32_t size = KLOutputPresetWrite(nullptr, p);
      if (f && !KLOutputPresetWrite(f, p)) return 0;
      n += size;
    }
    return f ? 1 : n;
  };
  records.readChunk = [](FILE* f, uint16_t id) {
    // Chunks with other ids are passed over. The presets made here belong to the test, which frees
    // them at its end.
    if (id == KL_CHUNK_OUTPUT_PRESET)
      if (KLOutputPreset* p = KLOutputPresetRead(f, nullptr)) read.push_back(p);
  };
  KLViewRecordsInstall(&records);
  const std::string path = folder("mpexport") + "/presets.tvp";
  KLProject* timeline = newTimeline(1);
  ASSERT_EQ(KLProjectFileSave(path.c_str(), &timeline, 1), 1);
  std::vector<KLProject*> timelines;
  std::string error;
  EXPECT_EQ(KLProjectFileLoad(path.c_str(), &timelines, &error), 1) << error;
  // The callbacks use this test's lists, so they are taken out as soon as the file is loaded.
  KLViewRecordsInstall(nullptr);
  for (KLProject* p : timelines) projects.push_back(p);
  // The loop starts at 1 because the first entry is the fixture's own preset, which TearDown
  // frees.
  for (size_t i = 1; i < written.size(); ++i) KLOutputPresetFree(written[i]);

  // The file holds each block as it is, and each reads back the same.
  std::ifstream in(path, std::ios::binary);
  // The file and the blocks contain zero bytes. Strings built from iterators keep them, so the
  // search covers the full length instead of ending at the first zero.
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  const Block expected[] = {edited, untagged, mode7};
  // Asserted because the lines below index all three entries.
  ASSERT_EQ(read.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(file.find(std::string(expected[i].begin(), expected[i].end())), std::string::npos) << i;
    EXPECT_STREQ(read[size_t(i)]->Format, kVideoAudioSign);
    EXPECT_EQ(stateOf(fmt, read[size_t(i)]), expected[i]) << i;
  }
  // The edited block is used as it is; the damaged ones read as the
  // defaults of their type and mode: a second channel comes back and the
  // fields go into the defaults.
  Block out(ms::kBlockSize);
  EXPECT_EQ(ms::ReadStored(expected[0].data(), expected[0].size(), ms::kSvcd, ms::kNtsc, out.data()), ms::Read::Stored);
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(ms::ReadStored(expected[i].data(), expected[i].size(), ms::kSvcd, ms::kNtsc, out.data()),
              ms::Read::Defaults)
        << i;
    EXPECT_EQ(out, defaults(ms::kSvcd, ms::kNtsc)) << i;
  }
  for (int i = 0; i < 3; ++i) {
    // The callbacks find their options through the context, so pointing it at a loaded preset
    // makes them work on that one.
    inst.Context->ExportSettings = read[size_t(i)];
    // The count starts at 0 so that the callback has to set it. The edited block's audio mode 3
    // gives one channel; the damaged blocks fall back to the default mode 0 and give two.
    inst.Channels = 0;
    fmt->CheckoutSettings(&inst);
    EXPECT_EQ(inst.Channels, i == 0 ? 1u : 2u) << i;
    // setOpt would write to the fixture's preset, so the option is set directly in the loaded one
    // before the edit is reported.
    KLDataSetInt(&fmt->form, read[size_t(i)]->options, field(fmt, "Fields"), 0, 1);
    edit("Fields");
    // The edit keeps the good block and changes its field words from 2 to 1. The damaged ones are
    // replaced by the defaults first, which drops their rate and CRC setting too.
    Block fields = i == 0 ? edited : defaults(ms::kSvcd, ms::kNtsc);
    ms::WriteFieldMode(fields.data(), 1);
    EXPECT_EQ(stateOf(fmt, read[size_t(i)]), fields) << i;
  }
  // The context goes back to the fixture's preset before the loaded ones are freed, so TearDown
  // doesn't release an instance that points to freed memory.
  inst.Context->ExportSettings = preset;
  for (KLOutputPreset* p : read) KLOutputPresetFree(p);
}
