// The encoder modules' registration: the registration program writing the
// filter registry, the compressor categories, the filter mapper and class
// ids reading it, the modules' object count, and both encoders found by name
// writing an AVI that ffprobe and ffmpeg read back.
#include "command.h"
#include "testhome.h"
#include "tonepress.h"

#include "kldevices.h"
#include "klexportgraph.h"
#include "klpropertypage.h"
#include "klregistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

using namespace enctest;
namespace fs = std::filesystem;

namespace {

// These names are more than labels: they are the instance names in the compressor categories, part
// of the moniker's display name, and what the last test searches for.
constexpr const char* kVideoName = "Korvessa MPEG Video Encoder";
constexpr const char* kAudioName = "Korvessa MPEG Audio Encoder";

// The test's own registry file, empty at the start, the layer's default
// again at the end.
class Registration : public ::testing::Test {
protected:
  // The path is set for this process here and handed to the registration program by regfilter(),
  // so both work on the same file. The folder is removed first, so nothing is registered when a
  // test starts.
  void SetUp() override
  {
    dir = tavTestHome() + "/registration" + tavRunTag();
    fs::remove_all(dir);
    fs::create_directories(dir);
    registry = dir + "/filters.reg";
    SetFilterRegistryFile(registry);
  }
  void TearDown() override { SetFilterRegistryFile(std::string()); }

  // The registration program's exit status.
  int regfilter(const std::string& args)
  {
    // Stays -1 if no status is delivered, and -1 is also returned for a program that did not exit
    // by itself, so a crash cannot pass for one of the program's exit codes.
    int status = -1;
    command::run(command::quoted(hostDir() + "/tavregfilter") + " --registry " + command::quoted(registry) + " " +
                     args,
                 &status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static std::string module(const char* name) { return command::quoted(hostDir() + "/filters/" + name + ".so"); }
  // The order counts: the registry lists classes and filters as they were registered, and the
  // tests expect the video encoder's first.
  void registerBoth()
  {
    ASSERT_EQ(regfilter(module("pictpress")), 0);
    ASSERT_EQ(regfilter(module("tonepress")), 0);
  }

  std::string dir, registry;
};

// The friendly names in the order of the category, which lets a test see both presence and place.
std::vector<std::string> names(DeviceCategory c)
{
  std::vector<std::string> v;
  for (const Moniker& m : EnumerateCategory(c)) v.push_back(m.friendlyName);
  return v;
}

// Asks by merit and input type; the output types are left as GUID_NULL. Entries of lower merit
// than minMerit do not come back.
std::vector<std::string> mapped(uint32_t minMerit, const Guid& major, const Guid& sub)
{
  std::vector<std::string> v;
  for (const FilterEntry& e : FilterMapper().EnumMatchingFilters(false, minMerit, major, sub, GUID_NULL, GUID_NULL))
    v.push_back(e.friendlyName);
  return v;
}

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Follows one registration through its readers: the categories, the registry file, creation by
// class id and the filter mapper, and then checks that removal empties them again.
TEST_F(Registration, TheProgramRegistersBothModulesAndRemovesThemAgain)
{
  // Shows that the name found later comes from the registration and not from something already on
  // the system.
  EXPECT_FALSE(has(names(DeviceCategory::VideoCompressor), kVideoName));
  registerBoth();

  // Listed first in their categories, each bound from its moniker.
  for (auto [category, name, settings] :
       {std::tuple{DeviceCategory::VideoCompressor, kVideoName, IID_IMpegVideoEncoderSettings},
        std::tuple{DeviceCategory::AudioCompressor, kAudioName, IID_IMpegAudioEncoderSettings}}) {
    const std::vector<Moniker> list = EnumerateCategory(category);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].friendlyName, name);
    FilterPtr f;
    ASSERT_EQ(BindMoniker(list[0].displayName, &f), S_OK) << name;
    ASSERT_TRUE(f);
    // The encoder itself: it answers its settings interface.
    void* s = nullptr;
    // A successful query adds a reference. It is given back through f, since s is only an untyped
    // pointer to the same object.
    EXPECT_EQ(f->QueryInterface(settings, &s), S_OK);
    if (s) f->Release();
  }

  // The registry holds every class of both tables, and the filters only in
  // the default and their compressor category, merit "do not use", with
  // their pins and types.
  const FilterRegistry reg = ReadFilterRegistry();
  std::vector<std::string> classes;
  for (const RegisteredClass& c : reg.classes) {
    classes.push_back(c.name);
    EXPECT_EQ(c.threading, "Both");
    // The class name decides which module is expected: those with Video in them belong to
    // pictpress, the rest to tonepress.
    EXPECT_TRUE(c.module.ends_with(c.name.find("Video") != std::string::npos ? "/pictpress.so" : "/tonepress.so"))
        << c.module;
  }
  // The whole list in order, so an additional, missing or reordered class fails.
  EXPECT_EQ(classes, (std::vector<std::string>{kVideoName, "Korvessa MPEG Video Encoder Base Property Page",
                                               "Korvessa MPEG Video Encoder Advanced Property Page", kAudioName,
                                               "Korvessa MPEG Audio Encoder Property Page"}));
  struct Want {
    Guid category;
    const char* instance;
    Guid clsid;
    size_t inTypes, outTypes;
  };
  // Each filter appears twice. In the default category the instance is the class id as text, in
  // the compressor category it is the friendly name.
  const Want wants[] = {
      {CLSID_LegacyAmFilterCategory, "{2BE4D160-6F2E-4B3A-B0BD-E880917238DC}", CLSID_MpegVideoEncoder, 6, 2},
      {CLSID_VideoCompressorCategory, kVideoName, CLSID_MpegVideoEncoder, 6, 2},
      {CLSID_LegacyAmFilterCategory, "{2BE4D170-6F2E-4B3A-B0BD-E880917238DC}", CLSID_MpegAudioEncoder, 1, 2},
      {CLSID_AudioCompressorCategory, kAudioName, CLSID_MpegAudioEncoder, 1, 2},
  };
  // Must hold before the loop, which indexes both lists with the same number.
  ASSERT_EQ(reg.filters.size(), std::size(wants));
  for (size_t i = 0; i < std::size(wants); ++i) {
    const RegisteredFilter& f = reg.filters[i];
    SCOPED_TRACE(f.instance);
    EXPECT_TRUE(f.category == wants[i].category);
    EXPECT_EQ(f.instance, wants[i].instance);
    EXPECT_TRUE(f.clsid == wants[i].clsid);
    EXPECT_EQ(f.data.merit, MERIT_DO_NOT_USE);
    // ASSERT, because both pins are indexed below: the input comes first, then the output.
    ASSERT_EQ(f.data.pins.size(), 2u);
    EXPECT_FALSE(f.data.pins[0].output);
    EXPECT_EQ(f.data.pins[0].connectsToPin, "Output");
    EXPECT_EQ(f.data.pins[0].types.size(), wants[i].inTypes);
    EXPECT_TRUE(f.data.pins[1].output);
    EXPECT_EQ(f.data.pins[1].name, "Output");
    EXPECT_EQ(f.data.pins[1].types.size(), wants[i].outTypes);
  }

  // The pages are classes without a filter, creatable by their ids.
  void* p = nullptr;
  for (const Guid& page : {CLSID_MpegVideoEncoderBasePage, CLSID_MpegVideoEncoderAdvancedPage,
                           CLSID_MpegAudioEncoderPage}) {
    // One pointer serves for all three pages, so each is released before the next is created. The
    // cast must name the interface that was asked for, because the pointer comes back untyped.
    ASSERT_EQ(CreateInstance(page, IID_IPropertyPage, &p), S_OK) << GuidText(page);
    static_cast<IPropertyPage*>(p)->Release();
  }

  // Automatic graph building never picks them; a client asking for any
  // merit finds them.
  EXPECT_FALSE(has(mapped(MERIT_DO_NOT_USE + 1, MEDIATYPE_Video, MEDIASUBTYPE_RGB32), kVideoName));
  EXPECT_TRUE(has(mapped(MERIT_DO_NOT_USE, MEDIATYPE_Video, MEDIASUBTYPE_RGB32), kVideoName));
  EXPECT_TRUE(has(mapped(0, MEDIATYPE_Audio, MEDIASUBTYPE_PCM), kAudioName));
  EXPECT_FALSE(has(mapped(0, MEDIATYPE_Audio, MEDIASUBTYPE_PCM), kVideoName));

  // Registering again changes nothing; removing takes everything away.
  registerBoth();
  // Still four entries: the second registration replaced the first instead of adding to it.
  EXPECT_EQ(ReadFilterRegistry().filters.size(), std::size(wants));
  EXPECT_EQ(regfilter("-u " + module("pictpress")), 0);
  EXPECT_EQ(regfilter("-u " + module("tonepress")), 0);
  EXPECT_FALSE(has(names(DeviceCategory::VideoCompressor), kVideoName));
  EXPECT_FALSE(has(names(DeviceCategory::AudioCompressor), kAudioName));
  EXPECT_FALSE(has(mapped(0, MEDIATYPE_Video, MEDIASUBTYPE_RGB32), kVideoName));
  // With the class gone from the registry there is no module to load for the id.
  EXPECT_EQ(CreateInstance(CLSID_MpegVideoEncoder, IID_IBaseFilter, &p), REGDB_E_CLASSNOTREG);
  EXPECT_TRUE(ReadFilterRegistry().classes.empty());
}

// The friendly names of a category as the system device enumerator lists
// them, each moniker bound to an object answering IID_IBaseFilter.
std::vector<std::string> enumerated(const Guid& category)
{
  std::vector<std::string> v;
  void* p = nullptr;
  // A missing enumerator gives an empty list, just like an empty category.
  if (failed(CreateInstance(CLSID_SystemDeviceEnum, IID_ICreateDevEnum, &p))) return v;
  auto* devEnum = static_cast<ICreateDevEnum*>(p);
  IEnumMoniker* e = nullptr;
  // Compared with S_OK and not with succeeded(), because an empty category answers S_FALSE, which
  // is a success code but comes without an enumerator.
  if (devEnum->CreateClassEnumerator(category, &e, 0) == S_OK) {
    IMoniker* m = nullptr;
    while (e->Next(1, &m, nullptr) == S_OK) {
      void* bag = nullptr;
      std::string name;
      // The name is read from the moniker's property bag, and stays empty if the bag cannot be
      // had.
      if (succeeded(m->BindToStorage(IID_IPropertyBag, &bag))) {
        static_cast<IPropertyBag*>(bag)->Read("FriendlyName", &name);
        static_cast<IPropertyBag*>(bag)->Release();
      }
      void* f = nullptr;
      // Binding is tried just for this program's own encoders. Other compressors of the system are
      // listed but not created, so the test does not depend on them.
      if (name.rfind("Korvessa", 0) == 0) {
        EXPECT_EQ(m->BindToObject(IID_IBaseFilter, &f), S_OK) << name;
        if (f) static_cast<Filter*>(f)->Release();
      }
      v.push_back(name);
      // Next hands over a reference with each moniker, to be released before the pointer is used
      // again.
      m->Release();
    }
    e->Release();
  }
  devEnum->Release();
  return v;
}

// The default category holds nothing but what the test registered, so its list is compared whole.
// The compressor categories may hold other entries too, so there the test looks at the first place
// or searches for the name.
TEST_F(Registration, TheDeviceEnumeratorListsTheRegisteredCategories)
{
  EXPECT_TRUE(enumerated(CLSID_LegacyAmFilterCategory).empty());
  registerBoth();
  EXPECT_EQ(enumerated(CLSID_LegacyAmFilterCategory), (std::vector<std::string>{kVideoName, kAudioName}));
  const std::vector<std::string> video = enumerated(CLSID_VideoCompressorCategory);
  ASSERT_FALSE(video.empty());
  EXPECT_EQ(video[0], kVideoName);
  EXPECT_TRUE(has(enumerated(CLSID_AudioCompressorCategory), kAudioName));
  EXPECT_FALSE(has(enumerated(CLSID_AudioCompressorCategory), kVideoName));
}

// The exit status tells the causes apart: 3 for a call without a module, 1 for a module that
// cannot be loaded or lacks the registration functions, 2 for a registry that cannot be written.
TEST_F(Registration, TheProgramReportsWhatWentWrong)
{
  EXPECT_EQ(regfilter(""), 3);
  EXPECT_EQ(regfilter(command::quoted(dir + "/missing.so")), 1);
  // A library without the registration functions.
  EXPECT_EQ(regfilter(command::quoted(hostDir() + "/libklfiltergraph.so")), 1);
  // The registry cannot be written: its folder is a file.
  std::ofstream(dir + "/file") << "x";
  // The program is started directly because regfilter() would pass the fixture's registry. The
  // module itself is good, so the registry path is the one thing left to fail.
  int status = -1;
  command::run(command::quoted(hostDir() + "/tavregfilter") + " --registry " + command::quoted(dir + "/file/reg") +
                   " " + module("pictpress"),
               &status);
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

// Registers properly, then rewrites the module path in the registry's text. The rest of the file
// stays valid, so a failure to create the class comes from the path alone.
TEST_F(Registration, TheRegistryLoadsOnlyModulesOfTheFilterFolder)
{
  registerBoth();
  std::string text;
  {
    // The inner block closes the file before the loop overwrites it.
    std::ifstream in(registry);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The registry holds the resolved path, so the search text must be resolved too. Without a
  // match, replace() below would throw.
  const std::string real = fs::canonical(hostDir() + "/filters/pictpress.so").string();
  ASSERT_NE(text.find(real), std::string::npos);
  // A copy of the module elsewhere, or a path climbing out of the folder,
  // is never loaded, though the file names it.
  fs::copy_file(hostDir() + "/filters/pictpress.so", dir + "/pictpress.so");
  // Three ways of being outside: another folder, a path that begins with the right folder but
  // leaves it through .., and a bare name without a folder.
  for (const std::string& elsewhere :
       {dir + "/pictpress.so", hostDir() + "/filters/../filters2/pictpress.so", std::string("pictpress.so")}) {
    // Starts from the original text each round, since the real path is gone from a changed copy.
    std::string t = text;
    t.replace(t.find(real), real.size(), elsewhere);
    // The temporary stream is closed at the end of the statement, so the lookup below reads the
    // finished file.
    std::ofstream(registry) << t;
    void* p = nullptr;
    EXPECT_EQ(CreateInstance(CLSID_MpegVideoEncoder, IID_IBaseFilter, &p), REGDB_E_CLASSNOTREG) << elsewhere;
    FilterPtr f;
    // The same entry reached by its display name must not load the module either.
    EXPECT_NE(BindMoniker("@registry:video:Korvessa MPEG Video Encoder", &f), S_OK);
  }
}

// Formatting and parsing are tested on text in memory; the refused names at the end go through the
// calls that write the test's registry.
TEST_F(Registration, TheFileKeepsWhatItCanReadAndRefusesNamesItCannotStore)
{
  const Guid a = CLSID_MpegVideoEncoder, b = CLSID_MpegAudioEncoder;
  FilterRegistry reg;
  reg.classes.push_back({a, "A name", "/x/a.so", "Both"});
  // The two pins hold opposite values in each of the four flags, and the second type has no
  // subtype, so a flag or empty id lost on the way would show.
  RegFilterPin in{"In", false, false, true, false, "Out", {{MEDIATYPE_Video, MEDIASUBTYPE_RGB32}, {MEDIATYPE_Video, {}}}};
  RegFilterPin out{"Out", true, true, false, true, "", {}};
  reg.filters.push_back({CLSID_VideoCompressorCategory, "Inst", a, "A name", {0x123456, {in, out}}});
  const std::string text = FormatFilterRegistry(reg);
  const FilterRegistry back = ParseFilterRegistry(text);
  // Writing the parsed registry again must give the same text. A field that was never written
  // would go unnoticed here, which is why some are checked one by one below.
  EXPECT_EQ(FormatFilterRegistry(back), text);
  ASSERT_EQ(back.filters.size(), 1u);
  EXPECT_EQ(back.filters[0].data.merit, 0x123456u);
  EXPECT_TRUE(back.filters[0].data.pins[0].zero);
  EXPECT_TRUE(back.filters[0].data.pins[1].many);

  struct Case {
    const char* what;
    std::string text;
    size_t classes, filters, pins, types;
  };
  // The first line marks the file as a registry. Without it nothing is read, even if a good class
  // line follows.
  const std::string header = "Tavrin filter registry 1\n";
  // The fields are separated by tabs and one line holds one entry, which is why names with tabs or
  // line breaks have to be refused.
  const std::string cls = "class\t" + GuidText(b) + "\tB\t/x/b.so\tBoth\n";
  const std::string flt = "filter\t" + GuidText(CLSID_LegacyAmFilterCategory) + "\tI\t" + GuidText(b) + "\tB\t200000\n";
  const std::string pin = "pin\tIn\tin\t000\tOut\n";
  const std::string type = "type\t" + GuidText(MEDIATYPE_Audio) + "\t" + GuidText(MEDIASUBTYPE_PCM) + "\n";
  // A pin line belongs to the filter before it and a type line to the pin before it. A bad line is
  // skipped together with what hangs on it: a bad merit drops the filter and so its pin and type,
  // bad pin flags drop the pin and its type but keep the filter. Unknown or empty lines do not
  // break the chain, and a bad class leaves the filter after it in place.
  const Case cases[] = {
      {"empty", "", 0, 0, 0, 0},
      {"another file", "[Settings]\n" + cls, 0, 0, 0, 0},
      {"whole", header + cls + flt + pin + type, 1, 1, 1, 1},
      {"line breaks of another system", header + "class\t" + GuidText(b) + "\tB\t/x/b.so\tBoth\r\n", 1, 0, 0, 0},
      {"bad id", header + "class\t{nonsense}\tB\t/x/b.so\tBoth\n" + flt, 0, 1, 0, 0},
      {"field missing", header + "class\t" + GuidText(b) + "\tB\t/x/b.so\n", 0, 0, 0, 0},
      {"bad merit", header + "filter\t" + GuidText(b) + "\tI\t" + GuidText(b) + "\tB\t2x\n" + pin + type, 0, 0, 0, 0},
      {"pin before any filter", header + pin + type + flt, 0, 1, 0, 0},
      {"bad pin flags", header + flt + "pin\tIn\tin\t0a0\tOut\n" + type, 0, 1, 0, 0},
      {"unknown lines between", header + flt + "note\tx\n" + pin + "\n" + type, 0, 1, 1, 1},
      {"cut short", header + flt + "pin\tIn\ti", 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FilterRegistry r = ParseFilterRegistry(c.text);
    EXPECT_EQ(r.classes.size(), c.classes);
    EXPECT_EQ(r.filters.size(), c.filters);
    // Summed over all filters, so a pin or type attached to the wrong owner is still counted.
    size_t pins = 0, types = 0;
    for (const RegisteredFilter& f : r.filters)
      for (const RegFilterPin& p : f.data.pins) ++pins, types += p.types.size();
    EXPECT_EQ(pins, c.pins);
    EXPECT_EQ(types, c.types);
  }

  // Names that would break the file's lines are refused, and the file stays.
  EXPECT_EQ(RegisterServerClass({a, "tab\there", "/x/a.so", "Both"}), E_INVALIDARG);
  EXPECT_EQ(RegisterServerClass({a, "line\nbreak", "/x/a.so", "Both"}), E_INVALIDARG);
  void* p = nullptr;
  ASSERT_EQ(CreateInstance(CLSID_FilterMapper2, IID_IFilterMapper2, &p), S_OK);
  auto* mapper = static_cast<IFilterMapper2*>(p);
  const std::string bad = "bad\rname";
  // The class and friendly name are fine here; the carriage return is in the instance name, which
  // must be checked as well.
  EXPECT_EQ(mapper->RegisterFilter(a, "A", nullptr, nullptr, &bad, RegFilter2{}), E_INVALIDARG);
  // The refused call has left nothing behind that could be removed.
  EXPECT_EQ(mapper->UnregisterFilter(nullptr, nullptr, a), VFW_E_NOT_FOUND);
  mapper->Release();
  // Passes if the file was never made or if it holds no classes.
  EXPECT_FALSE(fs::exists(registry) && !ReadFilterRegistry().classes.empty());
}

// The second round creates a property page instead of a filter, so pages must count as living
// objects too.
TEST_F(Registration, AModuleCanBeUnloadedOnlyWhileNoObjectOfItLives)
{
  for (const auto& [name, clsid] : {std::pair{"pictpress", CLSID_MpegVideoEncoder},
                                    std::pair{"tonepress", CLSID_MpegAudioEncoderPage}}) {
    SCOPED_TRACE(name);
    // Two loads of one module share the same code and data. The object is made through the first
    // handle and the count is asked through the second.
    ModuleHandle first = LoadFilterModule(name), second = LoadFilterModule(name);
    ASSERT_TRUE(first && second);
    auto canUnload = reinterpret_cast<HRESULT (*)()>(dlsym(second, "DllCanUnloadNow"));
    ASSERT_TRUE(canUnload);
    for (const char* entry : {"DllGetClassObject", "DllRegisterServer", "DllUnregisterServer"})
      EXPECT_TRUE(dlsym(second, entry)) << entry;
    EXPECT_EQ(canUnload(), S_OK);
    void* p = nullptr;
    // The module's entry is called directly, without the registry, which is empty in this test.
    ASSERT_EQ(FilterModuleEntry(first)(&clsid, &IID_IUnknown, &p), S_OK);
    EXPECT_EQ(canUnload(), S_FALSE);
    // The last reference goes before the module is freed below; afterwards the code of Release
    // might no longer be in memory.
    static_cast<Unknown*>(p)->Release();
    EXPECT_EQ(canUnload(), S_OK);
    FreeFilterModule(second);
    FreeFilterModule(first);
  }
}

// --- both encoders into an AVI -------------------------------------------------------

// A vertical gradient, red at the top to blue at the bottom, as 32-bit
// pixels top row first.
void gradient(uint8_t* rows, int pitch, int w, int h)
{
  for (int y = 0; y < h; ++y) {
    // Runs from 0 in the top row to 255 in the bottom one; row 288 of 576 gives 288 * 255 / 575 =
    // 127. The maximum with 1 avoids a division by zero for a picture of one row.
    const int t = (y * 255) / std::max(1, h - 1);
    for (int x = 0; x < w; ++x) {
      // Rows are pitch bytes apart, which may be more than w * 4.
      uint8_t* px = rows + y * pitch + x * 4; // B, G, R, X
      px[0] = uint8_t(t), px[1] = 0, px[2] = uint8_t(255 - t), px[3] = 255;
    }
  }
}

// Compares a decoded picture with the formula of gradient() instead of a stored copy, so the two
// must be changed together. With flipped set, the comparison is with the gradient upside down.
double psnr(const std::string& rgb24, int w, int h, bool flipped)
{
  double err = 0;
  for (int y = 0; y < h; ++y) {
    const int t = ((flipped ? h - 1 - y : y) * 255) / std::max(1, h - 1);
    for (int x = 0; x < w; ++x) {
      // The decoded rows are packed without padding, three bytes to a pixel in the order R, G, B,
      // the reverse of what gradient() writes.
      const auto* px = reinterpret_cast<const uint8_t*>(rgb24.data()) + (size_t(y) * w + x) * 3;
      const double d[3] = {px[0] - (255.0 - t), px[1] - 0.0, px[2] - double(t)};
      err += d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    }
  }
  const double mse = err / (3.0 * w * h);
  // In decibels: a mean squared error of 65.025 gives 30. Without any error the division would be
  // by zero, so 99 stands for a perfect match.
  return mse <= 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Returns the chosen values as one line separated by commas. Counting frames makes ffprobe decode
// the stream, so the frame count is that of pictures really decoded. The line break and any comma
// at the end are cut so that callers can compare the text exactly.
std::string probe(const std::string& file, const std::string& select, const std::string& entries)
{
  std::string s = command::run("ffprobe -v error -count_frames -count_packets " + select + " -show_entries " +
                               entries + " -of csv=p=0 " + command::quoted(file));
  while (!s.empty() && (s.back() == '\n' || s.back() == ',')) s.pop_back();
  return s;
}

// The whole path: register, find by name, encode and mux, then let ffprobe and ffmpeg judge the
// file. The encoders keep the settings they choose from their input, so the size alone leads to
// MPEG-2 for 720 x 576 and MPEG-1 for 352 x 288.
TEST_F(Registration, BothEncodersFoundByNameWriteAnAviOfOnePacketPerFrame)
{
  registerBoth();
  // Gives a null pointer if the name is not listed, which the ASSERT after both calls catches.
  auto bind = [](DeviceCategory c, const char* name) {
    FilterPtr f;
    for (const Moniker& m : EnumerateCategory(c))
      if (m.friendlyName == name) BindMoniker(m.displayName, &f);
    return f;
  };
  struct Case {
    int w, h, rate;
    const char* vcodec;
  };
  for (const Case c : {Case{720, 576, 48000, "mpeg2video"}, Case{352, 288, 44100, "mpeg1video"}}) {
    SCOPED_TRACE(c.vcodec);
    const std::string file = dir + "/" + c.vcodec + ".avi";
    // Two seconds at 25 frames a second.
    constexpr int kFrames = 50;
    {
      // The inner block destroys the graph and its filters before the outside programs open the
      // file.
      FilterGraph graph;
      auto video = std::make_shared<StagingSource>(c.w, c.h, 400000);
      auto sound = std::make_shared<PcmSource>(c.rate, 2, 16);
      FilterPtr venc = bind(DeviceCategory::VideoCompressor, kVideoName);
      FilterPtr aenc = bind(DeviceCategory::AudioCompressor, kAudioName);
      ASSERT_TRUE(venc && aenc);
      FilterPtr mux;
      CaptureGraphBuilder builder;
      // The builder needs the graph first, because SetOutputFileName puts the muxer into it.
      builder.SetFiltergraph(&graph);
      ASSERT_EQ(builder.SetOutputFileName(MEDIASUBTYPE_Avi, file, &mux), S_OK);
      // Sources and encoders must be in the graph before RenderStream can connect them.
      for (const auto& [f, name] : {std::pair{FilterPtr(video), "video"}, std::pair{FilterPtr(sound), "sound"},
                                    std::pair{venc, "venc"}, std::pair{aenc, "aenc"}})
        graph.AddFilter(f, name);
      ASSERT_EQ(builder.RenderStream(video.get(), venc.get(), mux.get()), S_OK);
      ASSERT_EQ(builder.RenderStream(sound.get(), aenc.get(), mux.get()), S_OK);
      ASSERT_EQ(graph.Run(), S_OK);
      // The sound of one picture: 1920 samples a channel at 48000, 1764 at 44100. Both rates
      // divide evenly by 25, so sound and picture stay in step.
      const int perFrame = c.rate / 25;
      std::vector<int16_t> pcm(size_t(perFrame) * 2);
      for (int i = 0; i < kFrames; ++i) {
        uint8_t* rows = nullptr;
        int pitch = 0;
        ASSERT_EQ(video->Lock(&rows, &pitch), S_OK);
        gradient(rows, pitch, c.w, c.h);
        video->Unlock();
        // Times are in units of 100 ns; each picture ends where the next one starts, without gaps.
        ASSERT_EQ(video->Update(i * 400000LL, (i + 1) * 400000LL), S_OK);
        for (int k = 0; k < perFrame; ++k) {
          // Counted from the start of the recording and not of the block, so the waves run on
          // smoothly from one block to the next.
          const double t = double(i * perFrame + k) / c.rate;
          pcm[size_t(k) * 2] = int16_t(8000 * std::sin(2 * M_PI * 440 * t));
          pcm[size_t(k) * 2 + 1] = int16_t(8000 * std::sin(2 * M_PI * 1000 * t));
        }
        // The size is in bytes, two to a sample: 7680 for a block at 48000. Picture and sound are
        // sent in turn, so neither stream gets more than one frame ahead of the other.
        ASSERT_EQ(sound->Update(reinterpret_cast<const uint8_t*>(pcm.data()), long(pcm.size() * 2)), S_OK);
      }
      // Both streams are ended before Stop, so that the muxer has seen the end of each input.
      video->SendEndOfStream();
      sound->SendEndOfStream();
      graph.Stop();
      EXPECT_EQ(AviMuxState(mux.get()), 2);
    }
    EXPECT_EQ(probe(file, "-select_streams v", "stream=codec_name,width,height,r_frame_rate,nb_read_frames"),
              std::string(c.vcodec) + "," + std::to_string(c.w) + "," + std::to_string(c.h) + ",25/1," +
                  std::to_string(kFrames));
    // As many packets as frames means that each picture has a chunk of its own in the AVI.
    EXPECT_EQ(probe(file, "-select_streams v", "stream=nb_read_packets"), std::to_string(kFrames));
    EXPECT_EQ(probe(file, "-select_streams a", "stream=codec_name,sample_rate,channels"),
              "mp2," + std::to_string(c.rate) + ",2");
    // Decodes the whole file and throws the result away. The error output is joined to the normal
    // one, so an empty text means ffmpeg had nothing to complain about.
    EXPECT_EQ(command::run("ffmpeg -v error -i " + command::quoted(file) + " -f null - 2>&1"), "");
    const std::string decoded = command::run("ffmpeg -v error -i " + command::quoted(file) +
                                             " -map 0:a:0 -f s16le -ac 2 -");
    // Four bytes for each moment: two channels of 16 bits.
    const double soundLength = double(decoded.size()) / (4.0 * c.rate);
    // Two seconds are expected. One video frame and one MP2 frame of 1152 samples may be missing
    // or added, together 0.064 seconds at 48000.
    EXPECT_NEAR(soundLength, kFrames / 25.0, 1.0 / 25 + 1152.0 / c.rate);
    // The middle frame looks like the picture sent, the right way up.
    const std::string frame = command::run("ffmpeg -v error -i " + command::quoted(file) +
                                           " -map 0:v:0 -vf " +
                                           command::quoted("select=eq(n\\," + std::to_string(kFrames / 2) + ")") +
                                           " -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
    // psnr() reads exactly this many bytes, 1244160 for 720 x 576, so a shorter result must end
    // the test here.
    ASSERT_EQ(frame.size(), size_t(c.w) * c.h * 3);
    EXPECT_GE(psnr(frame, c.w, c.h, false), 30.0);
    // The gradient looks similar either way up to the eye of a size check, so the flipped
    // comparison has to come out badly: a perfect picture against its mirror image gives only
    // about 6.5.
    EXPECT_LT(psnr(frame, c.w, c.h, true), 20.0);
  }
}

} // namespace
