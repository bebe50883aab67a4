// Object count and registration of an encoder module.
#include "encmodule.h"

namespace klmpenc {

using namespace fg;

// Keeps the count that decides whether the module may be unloaded, and registers or unregisters
// its classes and filter. Registration handles the class table first and the filter registry entry
// second.
std::atomic<long>& ModuleObjects()
{
  static std::atomic<long> n{0};
  return n;
}

HRESULT ModuleCanUnloadNow() { return ModuleObjects().load() == 0 ? S_OK : S_FALSE; }

HRESULT ModuleRegisterServer(const FactoryTemplate* table, size_t count, const void* address,
                             const FactoryTemplate& filter, const Guid& category, bool reg)
{
  const std::string path = ModulePathOf(address);
  if (path.empty()) return E_FAIL;
  HRESULT hr = RegisterClassTable(table, count, path, reg);
  // A failure in the class table ends the work before the filter registry is touched.
  if (failed(hr)) return hr;
  void* p = nullptr;
  hr = CreateInstance(CLSID_FilterMapper2, IID_IFilterMapper2, &p);
  if (failed(hr)) return hr;
  auto* mapper = static_cast<IFilterMapper2*>(p);
  // One string serves as both display name and instance name.
  const std::string name = filter.name;
  if (reg)
    hr = filter.setup ? mapper->RegisterFilter(filter.clsid, name, nullptr, &category, &name, *filter.setup)
                      : E_INVALIDARG;
  else
    hr = mapper->UnregisterFilter(&category, &name, filter.clsid);
  // Released whether or not the mapper call succeeded.
  mapper->Release();
  return hr;
}

} // namespace klmpenc
