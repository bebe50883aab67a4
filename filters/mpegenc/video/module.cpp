// The module pictpress: its class-object function serves the MPEG video
// encoder filter and its two property pages; it counts its objects and registers itself in the filter
// registry, among the video compressors under its friendly name.
#include "encmodule.h"
#include "mpegvideoencoder.h"
#include "videopages_gui.h"

#include <cstdio>

using namespace fg;

namespace {

constexpr const char* kMaker = "Korvessa";

// Fills the maker's name into a pattern that must hold exactly one %s. The result is cut at 127
// characters.
std::string named(const char* pattern)
{
  char s[128];
  std::snprintf(s, sizeof s, pattern, kMaker);
  return s;
}

// These strings must stay above kTable, which stores their c_str() pointers. Objects in one source
// file are initialised in the order they are written, so the table would otherwise read strings
// not yet constructed.
const std::string kFilterName = named("%s MPEG Video Encoder");
const std::string kBasePageName = named("%s MPEG Video Encoder Base Property Page");
const std::string kAdvancedPageName = named("%s MPEG Video Encoder Advanced Property Page");

// The merit keeps the graph builder from choosing this filter by itself, so an application has to
// ask for it. CheckInputType decides at connection and also takes IYUV, which has no entry of its
// own here.
const RegFilter2 kSetup = {
    MERIT_DO_NOT_USE,
    {
        {"Input Video", false, false, false, false, "Output",
         {{MEDIATYPE_Video, MEDIASUBTYPE_RGB24},
          {MEDIATYPE_Video, MEDIASUBTYPE_RGB32},
          {MEDIATYPE_Video, fourccGuid(fourcc("YUY2"))},
          {MEDIATYPE_Video, fourccGuid(fourcc("YV12"))},
          {MEDIATYPE_Video, MEDIASUBTYPE_UYVY},
          {MEDIATYPE_Video, Guid{}}}},
        {"Output", true, false, false, false, "Input",
         {{MEDIATYPE_Stream, MEDIASUBTYPE_MPEG1Video}, {MEDIATYPE_Stream, klmpenc::MEDIASUBTYPE_MPEG2_VIDEO}}},
    }};

// The filter must stay the first entry, because both registration functions pass kTable[0] as the
// filter to register. The property pages carry no filter setup.
const FactoryTemplate kTable[] = {
    {kFilterName.c_str(), klmpenc::CLSID_MpegVideoEncoder, klmpenc::CountedMaker<klmpenc::CMpegVideoEncoder>(),
     &kSetup},
    {kBasePageName.c_str(), klmpenc::CLSID_MpegVideoEncoderBasePage,
     klmpenc::CountedMaker<klmpenc::CMpegVideoEncoderBasePage>()},
    {kAdvancedPageName.c_str(), klmpenc::CLSID_MpegVideoEncoderAdvancedPage,
     klmpenc::CountedMaker<klmpenc::CMpegVideoEncoderAdvancedPage>()},
};

} // namespace

// C linkage keeps the names unmangled, so a loader can find them by name. The attribute exports
// them even when the module is built with hidden visibility.
#define KL_EXPORT extern "C" __attribute__((visibility("default")))

KL_EXPORT HRESULT DllGetClassObject(const Guid* clsid, const Guid* iid, void** out)
{
  return ServeClassObject(kTable, std::size(kTable), clsid, iid, out);
}

KL_EXPORT HRESULT DllCanUnloadNow() { return klmpenc::ModuleCanUnloadNow(); }

KL_EXPORT HRESULT DllRegisterServer()
{
  return klmpenc::ModuleRegisterServer(kTable, std::size(kTable), reinterpret_cast<const void*>(&DllGetClassObject),
                                       kTable[0], CLSID_VideoCompressorCategory, true);
}

// Takes the same table and category as DllRegisterServer, and only the last argument differs. A
// change to one call belongs in the other too.
KL_EXPORT HRESULT DllUnregisterServer()
{
  return klmpenc::ModuleRegisterServer(kTable, std::size(kTable), reinterpret_cast<const void*>(&DllGetClassObject),
                                       kTable[0], CLSID_VideoCompressorCategory, false);
}
