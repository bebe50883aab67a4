// The system device enumerator, monikers and their display names, property
// bags, the external-device interface and the simulated devices.
#include "klids.h"
#include "klregistry.h"
#include "layertest.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dlfcn.h>

using namespace lt;

namespace {

// Checks that devices and filters known to the process can be found, named and bound through the
// system device enumerator. Most tests follow one path: they configure devices or register
// filters, collect the monikers of a category with `monikersOf`, and bind those monikers to
// property bags, device interfaces or filters. Display names are also parsed back into new
// monikers and compared with the originals. Each moniker in a collected list carries a reference
// that the test gives back through `releaseAll`. Devices and registrations are shared by the
// process, so tests that register filters or classes also unregister them.
class Devices : public SimulatedDevicesTest {
};

// Every moniker of a category, counted; empty for an empty category.
std::vector<IMoniker*> monikersOf(const Guid& category, HRESULT* hr = nullptr)
{
  void* p = nullptr;
  EXPECT_EQ(CreateInstance(CLSID_SystemDeviceEnum, IID_ICreateDevEnum, &p), S_OK);
  auto* devEnum = static_cast<ICreateDevEnum*>(p);
  IEnumMoniker* e = nullptr;
  // The enumerator object is released before the list is walked, so the moniker enumerator it
  // hands out has to stay usable by itself.
  const HRESULT r = devEnum->CreateClassEnumerator(category, &e, 0);
  if (hr) *hr = r;
  devEnum->Release();
  std::vector<IMoniker*> list;
  // An empty category answers S_FALSE and leaves no enumerator, so there is nothing to walk or
  // release.
  if (!e) return list;
  IMoniker* m = nullptr;
  while (e->Next(1, &m, nullptr) == S_OK) list.push_back(m);
  // After the last moniker `m` would still point at an entry already in the list; the Next that
  // ends the loop must set it to null.
  EXPECT_EQ(m, nullptr);
  e->Release();
  return list;
}

std::string displayOf(IMoniker* m)
{
  std::string s;
  // A fatal ASSERT needs a function returning void, so a failure here is recorded and the caller
  // still gets a string, perhaps an empty one.
  EXPECT_EQ(m->GetDisplayName(&s), S_OK);
  return s;
}

// Gives back the reference held for each entry, then empties the list so that no released pointer
// stays in it and the variable can be filled again.
void releaseAll(std::vector<IMoniker*>& list)
{
  for (IMoniker* m : list) m->Release();
  list.clear();
}

// Path and description are derived from the friendly name, so a test can predict them: "one" gives
// "path of one" and "about one". The remaining fields keep their defaults until a test changes
// them.
SimulatedDevice device(const std::string& display, const std::string& friendly)
{
  SimulatedDevice d;
  d.displayName = display;
  d.friendlyName = friendly;
  d.devicePath = "path of " + friendly;
  d.description = "about " + friendly;
  return d;
}

} // namespace

// Run in a fresh process each: whether devices are offered is decided once.
TEST(SimulatedDevices, OfferedOnlyWhenTheEnvironmentSaysSo)
{
  // In this style the child starts the test program anew instead of continuing as a fork, so a
  // decision already made in the parent is not carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* env; // null: unset
    bool offered;
  } cases[] = {{nullptr, false}, {"yes", false}, {"1", true}};
  // The child walks this loop too, but passes over the bodies of the earlier cases, so its one
  // decision is made under its own case's environment.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "unset");
    if (c.env)
      setenv("TAV_SIMULATED_DEVICES", c.env, 1);
    else
      unsetenv("TAV_SIMULATED_DEVICES");
    // The child's verdict comes back as its exit code: 0 when the enumerator's result, the list
    // and the direct category queries all agree with the case.
    EXPECT_EXIT(
        {
          HRESULT hr = E_FAIL;
          std::vector<IMoniker*> list = monikersOf(CLSID_VideoInputDeviceCategory, &hr);
          // The camcorder and the analog board's video, its crossbar and its two sound devices.
          const bool ok = c.offered ? hr == S_OK && list.size() == 2 && SimulatedDevicesOffered() &&
                                          EnumerateCategory(DeviceCategory::VideoInputDevice).size() == 2 &&
                                          EnumerateCategory(DeviceCategory::Crossbar).size() == 1 &&
                                          EnumerateCategory(DeviceCategory::AudioInputDevice).size() == 2
                                    : hr == S_FALSE && list.empty() && !SimulatedDevicesOffered() &&
                                          EnumerateCategory(DeviceCategory::VideoInputDevice).empty() &&
                                          EnumerateCategory(DeviceCategory::AudioInputDevice).empty();
          releaseAll(list);
          std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
  // The last case left the variable at "1"; later tests in this process must not inherit it.
  unsetenv("TAV_SIMULATED_DEVICES");
}

TEST_F(Devices, DevicesAreListedWithBagsAndExternalDeviceInterfaces)
{
  SimulatedDevice dv = device("@device:sim:dv", "Sony DCR-TRV900");
  // The bytes all differ, so any mix-up in their order shows in the comparison below.
  dv.nodeUniqueId = 0x0800460123456789ull;
  dv.version = "AV/C 3.0";
  dv.port = DEV_PORT_1394;
  dv.deviceType = ED_DEVTYPE_VCR;
  dv.hasAudio = OATRUE;
  // Differs from the audio flag on purpose, so that an answer taken from the wrong one is noticed.
  dv.hasVideo = OAFALSE;
  SimulatedDevice noBag = device("@device:sim:nobag", "unused");
  noBag.hasPropertyBag = false;
  SimulatedDevice noExt = device("@device:sim:noext", "QMX 80 board");
  noExt.hasExtDevice = false;
  // Takes the text away altogether, which makes reading it an error.
  noExt.description.reset();
  SimulatedDevice unnamed = device("", "Tarsus");
  // The order matters: the monikers come back in the order of adding, and the checks below use the
  // indexes 0 to 3.
  for (const SimulatedDevice& d : {dv, noBag, noExt, unnamed}) AddSimulatedDevice(d);

  std::vector<IMoniker*> list = monikersOf(CLSID_VideoInputDeviceCategory);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(displayOf(list[0]), "@device:sim:dv");
  EXPECT_EQ(displayOf(list[3]), "");

  // Bags: what the device has; a missing text is an error that leaves the value.
  void* p = nullptr;
  ASSERT_EQ(list[0]->BindToStorage(IID_IPropertyBag, &p), S_OK);
  auto* bag = static_cast<IPropertyBag*>(p);
  std::string v;
  EXPECT_EQ(bag->Read("FriendlyName", &v), S_OK);
  EXPECT_EQ(v, "Sony DCR-TRV900");
  EXPECT_EQ(bag->Read("DevicePath", &v), S_OK);
  EXPECT_EQ(v, "path of Sony DCR-TRV900");
  EXPECT_EQ(bag->Read("Description", &v), S_OK);
  EXPECT_EQ(v, "about Sony DCR-TRV900");
  bag->Release();
  EXPECT_NE(list[1]->BindToStorage(IID_IPropertyBag, &p), S_OK);
  // `p` still held the bag released above, so null here proves that a failed bind clears the
  // caller's pointer.
  EXPECT_EQ(p, nullptr);
  ASSERT_EQ(list[2]->BindToStorage(IID_IPropertyBag, &p), S_OK);
  bag = static_cast<IPropertyBag*>(p);
  v = "kept";
  EXPECT_EQ(bag->Read("Description", &v), E_INVALIDARG);
  EXPECT_EQ(v, "kept");
  bag->Release();

  // The external-device interface: id most significant byte first.
  ASSERT_EQ(list[0]->BindToObject(IID_IAMExtDevice, &p), S_OK);
  auto* ext = static_cast<IAMExtDevice*>(p);
  uint8_t id[8];
  ASSERT_EQ(ext->get_ExternalDeviceID(id), S_OK);
  // The top byte of 0x0800460123456789 is 0x08 and comes first; a plain copy from a little-endian
  // host's memory would start with 0x89.
  const uint8_t want[8] = {0x08, 0x00, 0x46, 0x01, 0x23, 0x45, 0x67, 0x89};
  EXPECT_EQ(0, memcmp(id, want, 8));
  EXPECT_EQ(ext->get_ExternalDeviceVersion(&v), S_OK);
  EXPECT_EQ(v, "AV/C 3.0");
  long value = 0;
  EXPECT_EQ(ext->get_DevicePort(&value), S_OK);
  EXPECT_EQ(value, DEV_PORT_1394);
  EXPECT_EQ(ext->GetCapability(ED_DEVCAP_DEVICE_TYPE, &value, nullptr), S_OK);
  EXPECT_EQ(value, ED_DEVTYPE_VCR);
  EXPECT_EQ(ext->GetCapability(ED_DEVCAP_HAS_AUDIO, &value, nullptr), S_OK);
  EXPECT_EQ(value, OATRUE);
  // `value` still holds OATRUE from the audio query, so OAFALSE can only come from this call.
  EXPECT_EQ(ext->GetCapability(ED_DEVCAP_HAS_VIDEO, &value, nullptr), S_OK);
  EXPECT_EQ(value, OAFALSE);
  ext->Release();
  EXPECT_EQ(list[2]->BindToObject(IID_IAMExtDevice, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);

  // The device's filter: a live DV capture pin that cannot cue in pause.
  ASSERT_EQ(list[2]->BindToObject(IID_IBaseFilter, &p), S_OK);
  auto* f = static_cast<Filter*>(p);
  Pin* pin = nullptr;
  ASSERT_EQ(f->FindPin("Capture", &pin), S_OK);
  EXPECT_EQ(pin->Category(), PIN_CATEGORY_CAPTURE);
  EXPECT_EQ(pin->EnumMediaTypes().at(0).majortype, MEDIATYPE_Interleaved);
  pin->Release();
  f->Pause();
  FilterState st;
  // A success code, not a failure: the pause took effect, but a live source delivers no data until
  // the graph runs.
  EXPECT_EQ(f->GetState(0, &st), VFW_S_CANT_CUE);
  f->Stop();
  EXPECT_EQ(f->GetState(0, &st), S_OK);
  f->Release();
  releaseAll(list);

  // Turned off, the same devices are not there.
  OfferSimulatedDevices(false);
  HRESULT hr;
  list = monikersOf(CLSID_VideoInputDeviceCategory, &hr);
  EXPECT_EQ(hr, S_FALSE);
  EXPECT_TRUE(list.empty());
}

TEST_F(Devices, CompressorCategoriesKeepTheirListsThroughTheEnumerator)
{
  const std::string reg = RegisterCategoryFilter(DeviceCategory::VideoCompressor, "Encoder of a test",
                                                 [] { return std::make_shared<StateFilter>(); });
  // A refused registration answers with an empty display name.
  EXPECT_EQ(RegisterCategoryFilter(DeviceCategory::VideoInputDevice, "not a device", nullptr), "");
  for (auto [category, id] : {std::pair{DeviceCategory::VideoCompressor, &CLSID_VideoCompressorCategory},
                              std::pair{DeviceCategory::AudioCompressor, &CLSID_AudioCompressorCategory}}) {
    // The direct listing serves as the reference: the enumerator must give the same entries in the
    // same order.
    const std::vector<Moniker> want = EnumerateCategory(category);
    std::vector<IMoniker*> list = monikersOf(*id);
    ASSERT_EQ(list.size(), want.size());
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(displayOf(list[i]), want[i].displayName);
      void* p = nullptr;
      ASSERT_EQ(list[i]->BindToStorage(IID_IPropertyBag, &p), S_OK);
      std::string name;
      static_cast<IPropertyBag*>(p)->Read("FriendlyName", &name);
      static_cast<IPropertyBag*>(p)->Release();
      EXPECT_EQ(name, want[i].friendlyName);
    }
    // The first binds to a filter, as BindMoniker binds its display name.
    void* p = nullptr;
    ASSERT_EQ(list[0]->BindToObject(IID_IBaseFilter, &p), S_OK);
    static_cast<Filter*>(p)->Release();
    releaseAll(list);
  }
  // The filter registered by this test stands ahead of the category's other entries.
  EXPECT_EQ(EnumerateCategory(DeviceCategory::VideoCompressor).at(0).displayName, reg);
  UnregisterCategoryFilter(DeviceCategory::VideoCompressor, "Encoder of a test");
}

TEST_F(Devices, DisplayNamesParseBackIntoTheSameMoniker)
{
  AddSimulatedDevice(device("@device:sim:first", "A"));
  AddSimulatedDevice(device("", "nameless"));
  // Very long, and ending like the name of an encoder: the parser has to match the whole text and
  // not be led by its tail.
  AddSimulatedDevice(device(std::string(4000, 'x') + ":@avcodec:mjpeg", "long"));
  RegisterCategoryFilter(DeviceCategory::AudioCompressor, "Sound:with:colons",
                         [] { return std::make_shared<StateFilter>(); });
  std::vector<std::string> names;
  for (const Guid* c : {&CLSID_VideoInputDeviceCategory, &CLSID_VideoCompressorCategory, &CLSID_AudioCompressorCategory}) {
    std::vector<IMoniker*> list = monikersOf(*c);
    for (IMoniker* m : list) names.push_back(displayOf(m));
    releaseAll(list);
  }
  // Four of the names come from this test, so more than five means that at least two other entries
  // are parsed as well.
  ASSERT_GT(names.size(), 5u);
  for (const std::string& name : names) {
    // The nameless device is listed but cannot be found by name; the empty string is among the
    // refused names below.
    if (name.empty()) continue;
    SCOPED_TRACE(name.substr(0, 60));
    IMoniker* m = nullptr;
    ASSERT_EQ(MkParseDisplayName(name, &m), S_OK);
    EXPECT_EQ(displayOf(m), name);
    m->Release();
  }
  // Near misses: an empty text, a prefix without a name, an unknown encoder, a registered name cut
  // at its colon, and a device name one letter short or one space long.
  for (const char* bad : {"", "@avcodec:", "@avcodec:no-such-encoder", "@registered:audio:Sound", "@device:sim:firs",
                          "@device:sim:first "}) {
    SCOPED_TRACE(bad);
    // A non-null start value, compared but never dereferenced, shows that the parser itself writes
    // the null.
    IMoniker* m = reinterpret_cast<IMoniker*>(&names);
    EXPECT_EQ(MkParseDisplayName(bad, &m), MK_E_SYNTAX);
    EXPECT_EQ(m, nullptr);
  }
  UnregisterCategoryFilter(DeviceCategory::AudioCompressor, "Sound:with:colons");
}

TEST_F(Devices, DefaultCategoryFiltersParseBackAndBindThroughTheClassTable)
{
  // A filter the process entered in its class table and registered in the
  // default category under a name, and one registered without a name.
  const Guid named = ownId(0xf1), nameless = ownId(0xf2);
  // Set before the mapper is used, so that the registrations below go to a file of this run's own.
  SetFilterRegistryFile(tavTestHome() + "/default-category" + tavRunTag() + ".reg");
  // The mapper call below passes no factory; binding needs this entry to create the object.
  for (const Guid* c : {&named, &nameless}) RegisterClass(*c, [] { return std::make_shared<StateFilter>(); });
  void* p = nullptr;
  ASSERT_EQ(CreateInstance(CLSID_FilterMapper2, IID_IFilterMapper2, &p), S_OK);
  auto* mapper = static_cast<IFilterMapper2*>(p);
  const std::string first = "first", second = "second";
  ASSERT_EQ(mapper->RegisterFilter(named, "Filter of a test", nullptr, nullptr, &first, RegFilter2{}), S_OK);
  ASSERT_EQ(mapper->RegisterFilter(nameless, "", nullptr, nullptr, &second, RegFilter2{}), S_OK);
  mapper->Release();

  std::vector<IMoniker*> list = monikersOf(CLSID_LegacyAmFilterCategory);
  ASSERT_EQ(list.size(), 2u);
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    IMoniker* parsed = nullptr;
    ASSERT_EQ(MkParseDisplayName(displayOf(list[i]), &parsed), S_OK);
    ASSERT_EQ(parsed->BindToObject(IID_IBaseFilter, &p), S_OK);
    // The pointer must go from void back to Filter before the dynamic cast, which then shows that
    // the factory from the class table made the object.
    EXPECT_TRUE(dynamic_cast<StateFilter*>(static_cast<Filter*>(p)));
    static_cast<Filter*>(p)->Release();
    ASSERT_EQ(parsed->BindToStorage(IID_IPropertyBag, &p), S_OK);
    std::string name;
    // Index 0 is the filter registered with a name. The other has no friendly name to read, so the
    // call fails and `name` stays empty.
    EXPECT_EQ(static_cast<IPropertyBag*>(p)->Read("FriendlyName", &name), i == 0 ? S_OK : E_INVALIDARG);
    EXPECT_EQ(name, i == 0 ? "Filter of a test" : "");
    static_cast<IPropertyBag*>(p)->Release();
    parsed->Release();
  }
  releaseAll(list);
  for (const Guid* c : {&named, &nameless}) UnregisterClass(*c);
  SetFilterRegistryFile(std::string());
}

TEST_F(Devices, AFilterFileSeesTheDevicesItsLoaderConfigured)
{
  AddSimulatedDevice(device("@device:sim:one", "one"));
  AddSimulatedDevice(device("@device:sim:two", "two"));
  ModuleHandle m = LoadFilterModule("kvtestfilter");
  ASSERT_NE(m, nullptr);
  auto count = reinterpret_cast<int (*)()>(dlsym(m, "kvtestDeviceCount"));
  ASSERT_NE(count, nullptr);
  // The count is taken inside the loaded module, so 2 means that it sees the loader's device list
  // and not an empty one of its own.
  EXPECT_EQ(count(), 2);
  OfferSimulatedDevices(false);
  // The same function asked again must follow the switch, so the module cannot keep its first
  // answer.
  EXPECT_EQ(count(), 0);
  // Comes last because `count` points into the module's code and is invalid once that is unloaded.
  FreeFilterModule(m);
}
