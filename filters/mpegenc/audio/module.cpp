// The module tonepress: its class-object function serves the MPEG audio
// encoder filter and its property page; it counts its objects and registers
// itself in the filter registry, among the audio compressors under its
// friendly name.
#include "audiopage_gui.h"
#include "encmodule.h"
#include "mpegaudioencoder.h"

#include <cstdio>

using namespace fg;

namespace {

// Sets up the names, the pin descriptions and the class table through which the two classes are
// created and registered. Order matters: the names are built first because the table keeps
// pointers into their text, and the exported functions at the end all work from the table or from
// the object count that its makers keep.
constexpr const char* kMaker = "Korvessa";

std::string named(const char* pattern)
{
  char s[128];
  // A longer result would be cut to 127 characters and still be terminated.
  std::snprintf(s, sizeof s, pattern, kMaker);
  return s;
}

const std::string kFilterName = named("%s MPEG Audio Encoder");
const std::string kPageName = named("%s MPEG Audio Encoder Property Page");

// MERIT_DO_NOT_USE keeps automatic graph building from picking the filter; it has to be added
// explicitly.
const RegFilter2 kSetup = {
    MERIT_DO_NOT_USE,
    {
        {"Input Audio", false, false, false, false, "Output", {{MEDIATYPE_Audio, MEDIASUBTYPE_PCM}}},
        {"Output", true, false, false, false, "Input",
         {{MEDIATYPE_Stream, MEDIASUBTYPE_MPEG1Audio}, {MEDIATYPE_Stream, klmpenc::MEDIASUBTYPE_MPEG2_AUDIO}}},
    }};

// The filter must stay the first entry, since both registration functions pass kTable[0] as the
// filter.
const FactoryTemplate kTable[] = {
    {kFilterName.c_str(), klmpenc::CLSID_MpegAudioEncoder, klmpenc::CountedMaker<klmpenc::CMpegAudioEncoder>(),
     &kSetup},
    {kPageName.c_str(), klmpenc::CLSID_MpegAudioEncoderPage, klmpenc::CountedMaker<klmpenc::CMpegAudioEncoderPage>()},
};

} // namespace

#define KL_EXPORT extern "C" __attribute__((visibility("default")))

KL_EXPORT HRESULT DllGetClassObject(const Guid* clsid, const Guid* iid, void** out)
{
  return ServeClassObject(kTable, std::size(kTable), clsid, iid, out);
}

KL_EXPORT HRESULT DllCanUnloadNow() { return klmpenc::ModuleCanUnloadNow(); }

KL_EXPORT HRESULT DllRegisterServer()
{
  // The function's address only serves to find the path of the module that holds it.
  return klmpenc::ModuleRegisterServer(kTable, std::size(kTable), reinterpret_cast<const void*>(&DllGetClassObject),
                                       kTable[0], CLSID_AudioCompressorCategory, true);
}

KL_EXPORT HRESULT DllUnregisterServer()
{
  return klmpenc::ModuleRegisterServer(kTable, std::size(kTable), reinterpret_cast<const void*>(&DllGetClassObject),
                                       kTable[0], CLSID_AudioCompressorCategory, false);
}
