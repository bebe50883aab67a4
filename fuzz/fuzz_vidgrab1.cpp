// Reading the analog capture tool's device settings file
// ("kpx.vidgrab1.ini") from arbitrary text: whatever the reader takes from
// it, written out and read again, must come back value for value.
#include "kvcapturesettings.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  using namespace kv;
  const KVDeviceSettingsRead read =
      parseDeviceSettings(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)));
  const KVDeviceSettings values{read.videoDevice.value_or(0), read.audioDevice.value_or(0)};
  const KVDeviceSettingsRead again = parseDeviceSettings(deviceSettingsText(values));
  if (again.videoDevice != values.videoDevice || again.audioDevice != values.audioDevice) std::abort();
  return 0;
}
