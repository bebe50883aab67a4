#pragma once
// The filter registry: one file beside the filter modules in
// <hostdir>/filters/ that holds the classes the modules serve (class id,
// name, module path, threading model) and the filters registered into
// categories (merit, pins and media types) under an instance name.
//
// The modules write it through their registration functions, which the
// registration program "tavregfilter" calls; the category functions, the
// device enumerator and the filter mapper read it. Registration is per
// machine, so the file lives with the modules; tests point the layer at a
// file of their own.
#include "klfilterkit.h"

#include <string>
#include <vector>

namespace fg {

// The default filter category, where every filter of a module is registered.
extern const Guid CLSID_LegacyAmFilterCategory;
// The filter mapper's class and interface.
extern const Guid CLSID_FilterMapper2, IID_IFilterMapper2;

// --- the registration record ---------------------------------------------------------

struct RegPinType {
  Guid major, minor;
};
struct RegFilterPin {
  std::string name;
  bool output = false;
  bool rendered = false, zero = false, many = false;
  std::string connectsToPin;
  std::vector<RegPinType> types;
};
// A filter's registration data (the version-1 record): merit and pins.
struct RegFilter2 {
  uint32_t merit = MERIT_DO_NOT_USE;
  std::vector<RegFilterPin> pins;
};

struct RegisteredClass {
  Guid clsid;
  std::string name, module, threading;
};
struct RegisteredFilter {
  Guid category;
  std::string instance; // the name the filter has in its category
  Guid clsid;
  std::string name;
  RegFilter2 data;
};
struct FilterRegistry {
  std::vector<RegisteredClass> classes;
  std::vector<RegisteredFilter> filters;
};

// The file's text. Parsing skips lines it does not understand, so a damaged
// file loses only its damaged entries; names holding tabs or line breaks are
// refused when written.
FilterRegistry ParseFilterRegistry(const std::string& text);
std::string FormatFilterRegistry(const FilterRegistry& reg);

// The file the layer reads and writes: <hostdir>/filters/filters.reg, or
// the absolute path in $TAV_FILTER_REGISTRY, unless a test points it
// elsewhere (an empty path goes back to the others).
std::string FilterRegistryFile();
void SetFilterRegistryFile(const std::string& path);
// What the file holds now (empty when it is missing).
FilterRegistry ReadFilterRegistry();
// What the filter mapper chooses from: the file's filters, then the layer's
// own converters (made by class id, CreateInstance).
std::vector<RegisteredFilter> MapperFilters();

// A class served by a module: entered, or replaced, and removed again.
// Errors: E_INVALIDARG for a name that cannot be stored, E_FAIL when the
// file cannot be written.
HRESULT RegisterServerClass(const RegisteredClass& c);
HRESULT UnregisterServerClass(const Guid& clsid);

// The filter mapper.
class IFilterMapper2 : public virtual Unknown {
public:
  // Registers the filter in the category (null: the default category) under
  // the instance name (null: its class id as text). A moniker is never
  // returned; `moniker` must be null.
  virtual HRESULT RegisterFilter(const Guid& clsid, const std::string& name, void** moniker, const Guid* category,
                                 const std::string* instance, const RegFilter2& data) = 0;
  // Removes the instance (null: the class id as text) from the category
  // (null: the default category); VFW_E_NOT_FOUND when it is not there.
  virtual HRESULT UnregisterFilter(const Guid* category, const std::string* instance, const Guid& clsid) = 0;
};

// An object of a registered class, made through its module's class-object
// function: REGDB_E_CLASSNOTREG when the class is not registered, or its
// module is not a file in <hostdir>/filters/. The module stays loaded.
HRESULT CreateRegisteredObject(const Guid& clsid, const Guid& iid, void** out);

// --- what a module's registration functions do ------------------------------------------

// The file of the module that holds `address` (an absolute path).
std::string ModulePathOf(const void* address);
// Registers (or removes) every class of the table as a server of the module
// (threading model "Both") and, for each class with registration data, its
// filter in the default category under its name. The first failure is
// returned.
HRESULT RegisterClassTable(const FactoryTemplate* table, size_t count, const std::string& modulePath, bool reg);

} // namespace fg
