// The system device enumerator, monikers, property bags and the simulated
// video input devices.
#include "internal.h"
#include "klanalog.h"
#include "kldevices.h"
#include "kldevicewatch.h"
#include "kldvdevice.h"
#include "klregistry.h"

#include <cstdlib>
#include <map>

namespace fg {

namespace {

// --- simulated devices ------------------------------------------------------------------

struct SimState {
  // Guards the other fields; whoever reads or changes them holds it. It is not recursive, so
  // nothing called under it may come back for the device list.
  std::mutex lock;
  bool decided = false; // whether the environment was read
  bool offered = false;
  std::vector<SimulatedDevice> devices;
};

// One state for the process, built at the first call, so it is ready even for code that runs
// during static initialization.
SimState& sim()
{
  static SimState s;
  return s;
}

// Under the lock: the environment setting decides once, unless a test did.
void decide(SimState& s)
{
  if (s.decided) return;
  s.decided = true;
  const char* env = std::getenv("TAV_SIMULATED_DEVICES");
  // Nothing but the exact text "1" turns the devices on; unset or any other value leaves them off.
  if (!env || std::string(env) != "1") return;
  s.offered = true;
  // Devices added before the first look stand in place of the default set, which is entered only
  // into an empty list.
  if (!s.devices.empty()) return;
  s.devices.push_back(SimulatedCamcorderDevice(std::make_shared<SimulatedCamcorder>()));
  for (SimulatedDevice& d : DefaultSimulatedQmx80()->devices()) s.devices.push_back(std::move(d));
}

struct BackendState {
  std::mutex lock;
  bool builtIn = false;
  // Keyed by name, so registering a name again replaces its entry, and the lists are asked in the
  // order of the names.
  std::map<std::string, DeviceBackend> backends;
};

BackendState& backendState()
{
  static BackendState s;
  return s;
}

// Enters the built-in back ends at the first call, then returns a copy of the table. The copy lets
// callers run a back end's list function without the lock, so that function may itself register or
// remove one.
std::map<std::string, DeviceBackend> backends()
{
  BackendState& b = backendState();
  {
    std::lock_guard<std::mutex> g(b.lock);
    if (b.builtIn) return b.backends;
    // Set before the lock is released, so that a call coming back here from the registration below
    // returns the table instead of registering again.
    b.builtIn = true;
  }
  // Outside the lock: a back end enters itself through RegisterDeviceBackend.
  registerBuiltinBackends();
  registerLinuxBackends();
  std::lock_guard<std::mutex> g(b.lock);
  return b.backends;
}

// The simulated devices of a category when offered, then those of the back
// ends.
std::vector<SimulatedDevice> offeredDevices(DeviceCategory category)
{
  std::vector<SimulatedDevice> list;
  {
    SimState& s = sim();
    std::lock_guard<std::mutex> g(s.lock);
    // Must come before offered is read, as the first call here may be the one that settles it.
    decide(s);
    if (s.offered)
      for (const SimulatedDevice& d : s.devices)
        if (d.category == category) list.push_back(d);
  }
  // No lock is held here. The simulated devices were copied out above and backends() returned its
  // own table, so a slow list function doesn't block others.
  for (auto& [name, backend] : backends())
    if (backend.list)
      for (SimulatedDevice& d : backend.list())
        if (d.category == category) list.push_back(std::move(d));
  return list;
}

// The device categories of the enumerator.
const std::pair<const Guid*, DeviceCategory> kDeviceCategories[] = {
    {&CLSID_VideoInputDeviceCategory, DeviceCategory::VideoInputDevice},
    {&CLSID_AudioInputDeviceCategory, DeviceCategory::AudioInputDevice},
    {&AM_KSCATEGORY_CROSSBAR, DeviceCategory::Crossbar},
};

// Delivers nothing, so it drops nothing either.
class CapturePin : public BaseOutputPin, public IAMDroppedFrames {
public:
  explicit CapturePin(Filter* f) : BaseOutputPin(f, "Capture") {}
  // Both bases declare the reference counting, so it is routed to the pin explicitly; a reference
  // taken through IAMDroppedFrames then counts on the same object.
  uint32_t AddRef() override { return Pin::AddRef(); }
  uint32_t Release() override { return Pin::Release(); }
  HRESULT GetNumDropped(long* n) override { return n ? (*n = 0, S_OK) : E_POINTER; }
  HRESULT GetNumNotDropped(long* n) override { return n ? (*n = 0, S_OK) : E_POINTER; }
  // The same 144000 bytes as in type() and DecideBufferSize(); the three have to change together.
  HRESULT GetAverageFrameSize(long* n) override { return n ? (*n = 144000, S_OK) : E_POINTER; }
  Guid Category() const override { return PIN_CATEGORY_CAPTURE; }
  std::vector<MediaType> EnumMediaTypes() override { return {type()}; }
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    // Major type and subtype decide; the format type and the sample size are not looked at.
    return mt.majortype == MEDIATYPE_Interleaved && mt.subtype == MEDIASUBTYPE_dvsd ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  static MediaType type()
  {
    MediaType mt;
    mt.majortype = MEDIATYPE_Interleaved;
    mt.subtype = MEDIASUBTYPE_dvsd;
    mt.formattype = FORMAT_None;
    mt.bFixedSizeSamples = true;
    mt.lSampleSize = 144000;
    return mt;
  }

protected:
  void DecideBufferSize(AllocatorProperties* props) override
  {
    props->cBuffers = 4;
    props->cbBuffer = 144000;
  }
};

// A simulated capture device: one DV capture pin; a live source cannot cue
// while it pauses.
class SimCapture : public Filter {
public:
  // Keeps its own copy of the device description, so the filter goes on working after the device
  // is taken off the list.
  explicit SimCapture(const SimulatedDevice& d) : m_device(d), m_pin(this) {}
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  HRESULT GetState(int timeoutMs, FilterState* st) override
  {
    const HRESULT hr = Filter::GetState(timeoutMs, st);
    // VFW_S_CANT_CUE is itself a success code. It takes the place of the base result just when
    // that succeeded and the device is live and paused, so a failure still reaches the caller.
    return succeeded(hr) && m_device.live && *st == FilterState::Paused ? VFW_S_CANT_CUE : hr;
  }

protected:
  SimulatedDevice m_device;
  CapturePin m_pin;
};

// Adds the external device interface to the plain capture filter. Its answers come from the
// ExtDevice functions at the end and the stored description, so two filters for one device answer
// alike.
class SimCaptureExt : public SimCapture, public IAMExtDevice {
public:
  using SimCapture::SimCapture;
  HRESULT GetCapability(long capability, long* value, double* dblValue) override
  {
    return ExtDeviceCapability(m_device, capability, value, dblValue);
  }
  HRESULT get_ExternalDeviceID(uint8_t id[8]) override { return ExtDeviceId(m_device, id); }
  HRESULT get_ExternalDeviceVersion(std::string* version) override { return ExtDeviceVersion(m_device, version); }
  HRESULT get_DevicePort(long* port) override
  {
    if (!port) return E_POINTER;
    *port = m_device.port;
    return S_OK;
  }
};

// The first match wins: a device's own bind function comes before the camcorder, and that before
// the plain simulated filters. Null means that binding failed, which callers turn into an error.
FilterPtr makeDeviceFilter(const SimulatedDevice& d)
{
  if (d.bind) {
    FilterPtr f;
    return succeeded(d.bind(&f)) ? f : nullptr;
  }
  if (d.camcorder) return makeCamcorderFilter(d);
  if (d.hasExtDevice) return std::make_shared<SimCaptureExt>(d);
  return std::make_shared<SimCapture>(d);
}

// --- property bags, monikers, enumerators ---------------------------------------------------

class PropertyBag : public IPropertyBag {
public:
  std::map<std::string, std::string> values;
  HRESULT Read(const std::string& name, std::string* value) override
  {
    if (!value) return E_POINTER;
    const auto it = values.find(name);
    // A name that isn't in the bag is an error, and the caller's string is left as it was.
    if (it == values.end()) return E_INVALIDARG;
    *value = it->second;
    return S_OK;
  }
};

// The common end of the bind methods: clears the result, then asks the object for the interface. A
// null object, as from a device that failed to bind, becomes E_FAIL.
HRESULT answer(const std::shared_ptr<Unknown>& obj, const Guid& iid, void** out)
{
  if (!out) return E_POINTER;
  *out = nullptr;
  return obj ? obj->QueryInterface(iid, out) : E_FAIL;
}

// A compressor of a category (or a registered filter): bound through the
// category functions by its display name.
class CompressorMoniker : public IMoniker {
public:
  explicit CompressorMoniker(Moniker m) : m_m(std::move(m)) {}
  HRESULT GetDisplayName(std::string* name) override
  {
    if (!name) return E_POINTER;
    *name = m_m.displayName;
    return S_OK;
  }
  HRESULT BindToObject(const Guid& iid, void** out) override
  {
    if (!out) return E_POINTER;
    *out = nullptr;
    FilterPtr f;
    // Looks the filter up by name at each bind, so the moniker holds no filter between calls.
    const HRESULT hr = BindMoniker(m_m.displayName, &f);
    return failed(hr) ? hr : answer(f, iid, out);
  }
  HRESULT BindToStorage(const Guid& iid, void** out) override
  {
    // A filter entered without a name has no friendly name to read.
    auto bag = std::make_shared<PropertyBag>();
    if (!m_m.friendlyName.empty()) bag->values["FriendlyName"] = m_m.friendlyName;
    return answer(bag, iid, out);
  }

private:
  Moniker m_m;
};

// A filter a module registered in the default category: made by its class id.
class RegisteredMoniker : public IMoniker {
public:
  explicit RegisteredMoniker(RegisteredFilter f) : m_f(std::move(f)) {}
  HRESULT GetDisplayName(std::string* name) override
  {
    if (!name) return E_POINTER;
    *name = "@registry:filter:" + m_f.instance;
    return S_OK;
  }
  // Through the class table first, as a class the process entered itself
  // stands before the registry's module.
  HRESULT BindToObject(const Guid& iid, void** out) override { return CreateInstance(m_f.clsid, iid, out); }
  HRESULT BindToStorage(const Guid& iid, void** out) override
  {
    auto bag = std::make_shared<PropertyBag>();
    if (!m_f.name.empty()) bag->values["FriendlyName"] = m_f.name;
    // Kept as text, as the bag holds nothing but strings.
    bag->values["CLSID"] = GuidText(m_f.clsid);
    return answer(bag, iid, out);
  }

private:
  RegisteredFilter m_f;
};

// Holds its own copy of the device, so it can still be bound after the list it came from has
// changed. The filter is not made before BindToObject() is called.
class DeviceMoniker : public IMoniker {
public:
  explicit DeviceMoniker(SimulatedDevice d) : m_d(std::move(d)) {}
  HRESULT GetDisplayName(std::string* name) override
  {
    if (!name) return E_POINTER;
    *name = m_d.displayName;
    return S_OK;
  }
  HRESULT BindToObject(const Guid& iid, void** out) override { return answer(makeDeviceFilter(m_d), iid, out); }
  HRESULT BindToStorage(const Guid& iid, void** out) override
  {
    if (!m_d.hasPropertyBag) {
      // This way out doesn't pass through answer(), so the result has to be cleared here.
      if (out) *out = nullptr;
      return E_FAIL;
    }
    auto bag = std::make_shared<PropertyBag>();
    // Optional values are entered when the device has them. For the others Read() reports an
    // error, which a caller can tell from an empty string.
    if (m_d.friendlyName) bag->values["FriendlyName"] = *m_d.friendlyName;
    if (m_d.devicePath) bag->values["DevicePath"] = *m_d.devicePath;
    if (m_d.description) bag->values["Description"] = *m_d.description;
    return answer(bag, iid, out);
  }

private:
  SimulatedDevice m_d;
};

// Walks a fixed list taken when the enumerator was made; devices that come or go later don't show
// until a new one is created.
class EnumMoniker : public IEnumMoniker {
public:
  std::vector<std::shared_ptr<IMoniker>> list;
  size_t pos = 0;
  // Hands out up to count monikers, each with a reference the caller must release. With three in
  // the list and a count of 2, the first call fills both and returns S_OK; the second fills one,
  // sets the other to null and returns S_FALSE.
  HRESULT Next(unsigned long count, IMoniker** out, unsigned long* fetched) override
  {
    if (!out) return E_POINTER;
    unsigned long n = 0;
    for (; n < count && pos < list.size(); ++n, ++pos) {
      out[n] = list[pos].get();
      out[n]->AddRef();
    }
    if (fetched) *fetched = n;
    // What was not filled holds nothing a caller could release by mistake.
    for (unsigned long i = n; i < count; ++i) out[i] = nullptr;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(unsigned long count) override
  {
    // Clamping to what is left keeps pos within the list, so this unsigned difference can't wrap.
    // With one left, a skip of 2 moves to the end and returns S_FALSE.
    const size_t left = list.size() - pos;
    pos += std::min<size_t>(count, left);
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override
  {
    pos = 0;
    return S_OK;
  }
};

// Collects a category from its source: devices from the simulated list and the back ends,
// compressors from EnumerateCategory(), registered filters from the registry. An unknown category
// gives an empty list. The sources are read at each call.
std::vector<std::shared_ptr<IMoniker>> monikersOf(const Guid& category)
{
  std::vector<std::shared_ptr<IMoniker>> list;
  for (const auto& [id, which] : kDeviceCategories)
    if (category == *id)
      for (SimulatedDevice& d : offeredDevices(which)) {
        // GCC 12 at -O2 and above takes the object make_shared builds here for
        // a larger class after inlining and reports an access past its end: a
        // false report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
        list.push_back(std::make_shared<DeviceMoniker>(std::move(d)));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
      }
  if (category == CLSID_VideoCompressorCategory || category == CLSID_AudioCompressorCategory) {
    const DeviceCategory c =
        category == CLSID_VideoCompressorCategory ? DeviceCategory::VideoCompressor : DeviceCategory::AudioCompressor;
    for (Moniker& m : EnumerateCategory(c)) list.push_back(std::make_shared<CompressorMoniker>(std::move(m)));
  } else if (category == CLSID_LegacyAmFilterCategory) {
    for (RegisteredFilter& f : ReadFilterRegistry().filters)
      if (f.category == category) list.push_back(std::make_shared<RegisteredMoniker>(std::move(f)));
  }
  return list;
}

class DevEnum : public ICreateDevEnum {
public:
  HRESULT CreateClassEnumerator(const Guid& category, IEnumMoniker** out, unsigned long) override
  {
    if (!out) return E_POINTER;
    *out = nullptr;
    auto e = std::make_shared<EnumMoniker>();
    e->list = monikersOf(category);
    // An empty category gives S_FALSE and a null enumerator. That is a success code, so callers
    // must compare with S_OK before they use the result.
    if (e->list.empty()) return S_FALSE;
    // The caller's reference, taken while e still owns the object; the raw pointer alone would not
    // keep it past the return.
    e->AddRef();
    *out = e.get();
    return S_OK;
  }
};

} // namespace

std::shared_ptr<Unknown> makeDeviceEnumerator() { return std::make_shared<DevEnum>(); }

// --- the layer's side of the categories -----------------------------------------------------

std::vector<Moniker> ListDevices(DeviceCategory category)
{
  std::vector<Moniker> list;
  // A device without a friendly name is listed with an empty one, not left out.
  for (const SimulatedDevice& d : offeredDevices(category))
    list.push_back({d.friendlyName.value_or(std::string()), d.displayName});
  return list;
}

// Lists the devices afresh and takes the first with this display name, in the order of
// kDeviceCategories. Needs a valid out. E_FAIL means that the device was found but gave no filter;
// VFW_E_NOT_FOUND means that no device has the name.
HRESULT BindDevice(const std::string& displayName, FilterPtr* out)
{
  for (const auto& [id, which] : kDeviceCategories)
    for (const SimulatedDevice& d : offeredDevices(which))
      if (!d.displayName.empty() && d.displayName == displayName) {
        *out = makeDeviceFilter(d);
        return *out ? S_OK : E_FAIL;
      }
  return VFW_E_NOT_FOUND;
}

HRESULT MkParseDisplayName(const std::string& displayName, IMoniker** out)
{
  if (!out) return E_POINTER;
  *out = nullptr;
  // An empty name would otherwise match the first device that has no display name.
  if (displayName.empty()) return MK_E_SYNTAX;
  std::shared_ptr<IMoniker> found;
  // A compressor's name names its category in its prefix; a device's name is
  // whatever its back end gave it.
  for (const Guid* category : {&CLSID_VideoCompressorCategory, &CLSID_AudioCompressorCategory,
                               &CLSID_VideoInputDeviceCategory, &CLSID_AudioInputDeviceCategory,
                               &AM_KSCATEGORY_CROSSBAR, &CLSID_LegacyAmFilterCategory}) {
    for (auto& m : monikersOf(*category)) {
      std::string name;
      // Compares the whole name with each moniker's own display name; nothing is parsed out of the
      // text. When several match, the category order above decides.
      if (succeeded(m->GetDisplayName(&name)) && name == displayName) {
        found = m;
        break;
      }
    }
    if (found) break;
  }
  if (!found) return MK_E_SYNTAX;
  // found and the list it came from go away on return, so the caller needs a reference of its own.
  found->AddRef();
  *out = found.get();
  return S_OK;
}

// A back end without a list function removes the entry of that name; otherwise the entry is added
// or replaced.
void RegisterDeviceBackend(const std::string& name, DeviceBackend backend)
{
  BackendState& b = backendState();
  std::lock_guard<std::mutex> g(b.lock);
  if (backend.list)
    b.backends[name] = std::move(backend);
  else
    b.backends.erase(name);
}

void OfferSimulatedDevices(bool on)
{
  SimState& s = sim();
  std::lock_guard<std::mutex> g(s.lock);
  // Marks the question as settled, so the environment is not read afterwards. The default devices
  // are not entered on this path: turning the offer on shows just what was added.
  s.decided = true;
  s.offered = on;
}

bool SimulatedDevicesOffered()
{
  SimState& s = sim();
  std::lock_guard<std::mutex> g(s.lock);
  // Even this query settles the setting for the process: changing the environment variable
  // afterwards has no effect.
  decide(s);
  return s.offered;
}

int AddSimulatedDevice(const SimulatedDevice& device)
{
  int at;
  {
    // The lock ends with this block, before the announcement. Whoever is told of the arrival may
    // list the devices at once, which takes the same mutex.
    SimState& s = sim();
    std::lock_guard<std::mutex> g(s.lock);
    s.devices.push_back(device);
    // The index in the simulated list, counted over all categories; it holds until the list is
    // cleared.
    at = int(s.devices.size()) - 1;
  }
  // Plugging a simulated device in is an arrival for the device watcher.
  AnnounceDeviceChange(DeviceChange::Arrival);
  return at;
}

void ClearSimulatedDevices()
{
  bool removed;
  {
    SimState& s = sim();
    std::lock_guard<std::mutex> g(s.lock);
    // Clearing an empty list is no change and is not announced. Whether devices are offered stays
    // as it was.
    removed = !s.devices.empty();
    s.devices.clear();
  }
  if (removed) AnnounceDeviceChange(DeviceChange::Removal);
}

HRESULT ExtDeviceCapability(const SimulatedDevice& device, long capability, long* value, double* dblValue)
{
  if (!value) return E_POINTER;
  // The second result is optional and is set to 0 for every capability, as the answers go through
  // value.
  if (dblValue) *dblValue = 0;
  switch (capability) {
  case ED_DEVCAP_HAS_AUDIO: *value = device.hasAudio; return S_OK;
  case ED_DEVCAP_HAS_VIDEO: *value = device.hasVideo; return S_OK;
  case ED_DEVCAP_DEVICE_TYPE: *value = device.deviceType; return S_OK;
  // An unknown capability still sets value, so a caller that overlooks the error reads 0.
  default: *value = 0; return E_NOTIMPL;
  }
}

HRESULT ExtDeviceId(const SimulatedDevice& device, uint8_t id[8])
{
  if (!id) return E_POINTER;
  // Most significant byte first: i = 0 shifts by 56 and i = 7 by 0, so 0x0102030405060708 gives
  // the bytes 1 to 8 in order.
  for (int i = 0; i < 8; ++i) id[i] = uint8_t(device.nodeUniqueId >> (56 - 8 * i));
  return S_OK;
}

HRESULT ExtDeviceVersion(const SimulatedDevice& device, std::string* version)
{
  if (!version) return E_POINTER;
  *version = device.version;
  return S_OK;
}

} // namespace fg
