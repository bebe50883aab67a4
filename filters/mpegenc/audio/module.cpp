// The module tonepress: its class-object function serves the MPEG audio
// encoder filter.
#include "audiopage_gui.h"
#include "mpegaudioencoder.h"

using namespace fg;

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const Guid* clsid, const Guid* iid,
                                                                             void** out)
{
  static const FactoryTemplate table[] = {
      {"Korvessa MPEG Audio Encoder", klmpenc::CLSID_MpegAudioEncoder,
       [] { return std::shared_ptr<Unknown>(std::make_shared<klmpenc::CMpegAudioEncoder>()); }},
      {"Korvessa MPEG Audio Encoder Property Page", klmpenc::CLSID_MpegAudioEncoderPage,
       [] { return std::shared_ptr<Unknown>(std::make_shared<klmpenc::CMpegAudioEncoderPage>()); }},
  };
  return ServeClassObject(table, std::size(table), clsid, iid, out);
}
