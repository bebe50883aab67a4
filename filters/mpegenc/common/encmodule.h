#pragma once
// What both encoder modules export besides their class-object function:
// the count of their live objects (whether the module can be unloaded) and
// their registration in the filter registry, in the default filter category
// and in a compressor category under their friendly name.
#include "klregistry.h"

#include <atomic>
#include <new>

namespace klmpenc {

// The objects of this module that are alive (each module has its own).
std::atomic<long>& ModuleObjects();

// A maker of T objects that the module counts while they live; null (the
// class object answers E_OUTOFMEMORY) when T cannot be allocated.
template <class T> fg::ClassMaker CountedMaker()
{
  return []() -> std::shared_ptr<fg::Unknown> {
    struct Counted final : T {
      Counted() { ++ModuleObjects(); }
      ~Counted() override { --ModuleObjects(); }
    };
    try {
      return std::make_shared<Counted>();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  };
}

// S_OK when no object of the module lives, else S_FALSE.
fg::HRESULT ModuleCanUnloadNow();

// The module's registration: the class table as servers of the module that
// holds `address`, the filter of `filter` (an entry of the table) in the
// default category, and once more in `category` under its name. The
// unregistration removes the same. The first failure is returned.
fg::HRESULT ModuleRegisterServer(const fg::FactoryTemplate* table, size_t count, const void* address,
                                 const fg::FactoryTemplate& filter, const fg::Guid& category, bool reg);

} // namespace klmpenc
