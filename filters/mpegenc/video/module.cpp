// The module pictpress: its class-object function serves the MPEG video
// encoder filter.
#include "mpegvideoencoder.h"

using namespace fg;

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const Guid* clsid, const Guid* iid,
                                                                             void** out)
{
  static const FactoryTemplate table[] = {
      {"Korvessa MPEG Video Encoder", klmpenc::CLSID_MpegVideoEncoder,
       [] { return std::shared_ptr<Unknown>(std::make_shared<klmpenc::CMpegVideoEncoder>()); }},
  };
  return ServeClassObject(table, std::size(table), clsid, iid, out);
}
