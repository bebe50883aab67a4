// Display names parsed back into monikers: any text either fails cleanly or
// gives a moniker whose display name is that text and parses again. The
// simulated devices and a registered filter give names of every kind, many
// of them, long ones and ones that nest the prefixes.
#include "kldevices.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace fg;

namespace {

void setUp()
{
  OfferSimulatedDevices(true);
  for (int i = 0; i < 300; ++i) {
    SimulatedDevice d;
    d.displayName = "@device:sim:" + std::to_string(i);
    d.friendlyName = "Camera " + std::to_string(i);
    AddSimulatedDevice(d);
  }
  SimulatedDevice nested;
  std::string prefix;
  for (int i = 0; i < 200; ++i) prefix += "@registered:video:";
  nested.displayName = prefix + "@avcodec:mjpeg";
  AddSimulatedDevice(nested);
  SimulatedDevice longName;
  longName.displayName = "@device:sim:" + std::string(60000, 'x');
  AddSimulatedDevice(longName);
  AddSimulatedDevice(SimulatedDevice{}); // no display name at all
  RegisterCategoryFilter(DeviceCategory::VideoCompressor, "Encoder:with:colons", [] { return FilterPtr(); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const bool ready = (setUp(), true);
  (void)ready;
  if (size > (1 << 17)) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  IMoniker* m = reinterpret_cast<IMoniker*>(&m); // must be emptied on failure
  const HRESULT hr = MkParseDisplayName(text, &m);
  if (hr != S_OK) {
    if (hr != MK_E_SYNTAX || m) std::abort();
    return 0;
  }
  std::string back;
  if (!m || m->GetDisplayName(&back) != S_OK || back != text) std::abort();
  IMoniker* again = nullptr;
  if (MkParseDisplayName(back, &again) != S_OK || !again) std::abort();
  again->Release();
  m->Release();
  return 0;
}
