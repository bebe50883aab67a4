// Reading the analog capture tool's setup settings file
// ("kpx.vidgrab2.ini") from arbitrary text: whatever the reader takes from
// it, written out and read again, must come back value for value.
#include "kvcapturesettings.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  using namespace kv;
  const KVSetupSettingsRead r =
      parseSetupSettings(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)));
  const KVSetupSettings v{r.videoInput.value_or(0), r.videoStandard.value_or(0), r.framerate.value_or(0),
                          r.colorspace.value_or(0), r.framesize.value_or(0),     r.audioInput.value_or(0),
                          r.audioFormat.value_or(0)};
  const KVSetupSettingsRead a = parseSetupSettings(setupSettingsText(v));
  if (a.videoInput != v.videoInput || a.videoStandard != v.videoStandard || a.framerate != v.framerate ||
      a.colorspace != v.colorspace || a.framesize != v.framesize || a.audioInput != v.audioInput ||
      a.audioFormat != v.audioFormat)
    std::abort();
  return 0;
}
