// The outside filter files "tressel" (a multi-file reader) and "baleen" (the
// scene-split writer) as the tests need them. A test turns a file on with
// kvStandinEnable; until then it makes nothing, as if it were not there, so
// that no other program finds it. Its calls are in kvStandinLog().
#include "standins.h"

using namespace fg;

namespace {
bool g_enabled = false;
standin::Log g_log;
} // namespace

extern "C" __attribute__((visibility("default"))) void kvStandinEnable(int on) { g_enabled = on != 0; }
extern "C" __attribute__((visibility("default"))) standin::Log* kvStandinLog() { return &g_log; }

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const Guid* clsid, const Guid* iid,
                                                                             void** out)
{
  if (!clsid || !iid || !out) return E_POINTER;
  *out = nullptr;
#ifdef KV_STANDIN_READER
  const Guid mine = kvoutside::CLSID_Tressel;
  ClassMaker make = [] { return std::make_shared<standin::Reader>(&g_log); };
#else
  const Guid mine = kvoutside::CLSID_Baleen;
  ClassMaker make = [] {
    return std::make_shared<standin::Writer>(&g_log, kvoutside::IID_SceneSplitSettings, true);
  };
#endif
  if (!g_enabled || !(*clsid == mine)) return CLASS_E_CLASSNOTAVAILABLE;
  return AnswerClassObject(make, *iid, out);
}
