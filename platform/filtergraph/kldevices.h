#pragma once
// Devices: the system device enumerator over the categories (video input
// devices beside the two compressor categories), monikers whose display names
// parse back, property bags, the external-device interface, and the
// simulated devices the layer offers only when told.
#include "klcom.h"

#include <functional>
#include <optional>

namespace fg {

extern const Guid IID_ICreateDevEnum, IID_IEnumMoniker, IID_IMoniker, IID_IPropertyBag, IID_IAMExtDevice;

// Named text properties of a device: "FriendlyName", "DevicePath", "Description".
class IPropertyBag : public virtual Unknown {
public:
  // E_INVALIDARG for a property the bag lacks (value untouched).
  virtual HRESULT Read(const std::string& name, std::string* value) = 0;
};

class IMoniker : public virtual Unknown {
public:
  virtual HRESULT GetDisplayName(std::string* name) = 0;
  // The object the moniker names (a filter), queried for iid.
  virtual HRESULT BindToObject(const Guid& iid, void** out) = 0;
  // Its storage: IID_IPropertyBag.
  virtual HRESULT BindToStorage(const Guid& iid, void** out) = 0;
};

class IEnumMoniker : public virtual Unknown {
public:
  // Up to count monikers; S_FALSE when fewer were left.
  virtual HRESULT Next(unsigned long count, IMoniker** out, unsigned long* fetched) = 0;
  virtual HRESULT Skip(unsigned long count) = 0;
  virtual HRESULT Reset() = 0;
};

class ICreateDevEnum : public virtual Unknown {
public:
  // S_FALSE and null for a category without members.
  virtual HRESULT CreateClassEnumerator(const Guid& category, IEnumMoniker** out, unsigned long flags) = 0;
};

// The display name parsed back into the moniker it came from: compressors
// ("@avcodec:…", "@registered:…"), filters of the default category
// ("@registry:filter:…") and devices of the offered back ends.
// MK_E_SYNTAX for an empty or unknown name.
HRESULT MkParseDisplayName(const std::string& displayName, IMoniker** out);

// --- external devices ----------------------------------------------------------------

constexpr long OATRUE = -1, OAFALSE = 0;
constexpr long ED_BASE = 0x1000;
constexpr long ED_DEVCAP_HAS_AUDIO = ED_BASE + 3, ED_DEVCAP_HAS_VIDEO = ED_BASE + 4,
               ED_DEVCAP_DEVICE_TYPE = ED_BASE + 7;
constexpr long ED_DEVTYPE_VCR = ED_BASE + 8;
constexpr long DEV_PORT_SIM = 1, DEV_PORT_1394 = 8, DEV_PORT_USB = 9;

class IAMExtDevice : public virtual Unknown {
public:
  virtual HRESULT GetCapability(long capability, long* value, double* dblValue) = 0;
  // Eight bytes, most significant first.
  virtual HRESULT get_ExternalDeviceID(uint8_t id[8]) = 0;
  virtual HRESULT get_ExternalDeviceVersion(std::string* version) = 0;
  virtual HRESULT get_DevicePort(long* port) = 0;
};

// --- simulated devices -----------------------------------------------------------------

class SimulatedCamcorder;

// A video input device as a test (or the environment setting) describes it.
struct SimulatedDevice {
  DeviceCategory category = DeviceCategory::VideoInputDevice;
  std::string displayName; // may be empty
  bool hasPropertyBag = true;
  std::optional<std::string> friendlyName, devicePath, description;
  bool hasExtDevice = true;
  uint64_t nodeUniqueId = 0;
  std::string version;
  long port = DEV_PORT_1394;
  long deviceType = ED_DEVTYPE_VCR;
  long hasAudio = OATRUE, hasVideo = OATRUE;
  // A live source: it cannot cue while paused.
  bool live = true;
  // A DV camcorder with a tape behind the device's pins (kldvdevice.h);
  // without one the device has only a capture pin that delivers nothing.
  std::shared_ptr<SimulatedCamcorder> camcorder;
  // A device of a back end other than the simulation: what makes its filter.
  std::function<HRESULT(FilterPtr*)> bind;
};

// Whether the simulated devices are offered. Off unless a test turns it on,
// or the environment setting TAV_SIMULATED_DEVICES is "1" when the layer is
// first asked (which offers one simulated DV camcorder with a tape).
void OfferSimulatedDevices(bool on);
bool SimulatedDevicesOffered();
// Appends a device to its category; returns its position.
int AddSimulatedDevice(const SimulatedDevice& device);
void ClearSimulatedDevices();

} // namespace fg
