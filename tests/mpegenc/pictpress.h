#pragma once
// The MPEG video encoder filter made through its module's class-object
// function, and counted interface pointers of it.
#include "enctest.h"
#include "klpictpress.h"

namespace enctest {

using namespace klmpenc;

// Null when the module does not load.
inline FilterPtr makePictpress()
{
  static ModuleHandle module = LoadFilterModule("pictpress");
  FilterFileEntry entry = FilterModuleEntry(module);
  if (!entry) return nullptr;
  void* p = nullptr;
  if (failed(entry(&CLSID_MpegVideoEncoder, &IID_IClassFactory, &p))) return nullptr;
  auto* factory = static_cast<IClassFactory*>(p);
  void* f = nullptr;
  const HRESULT hr = factory->CreateInstance(nullptr, IID_IBaseFilter, &f);
  factory->Release();
  if (failed(hr)) return nullptr;
  auto* filter = static_cast<Filter*>(f);
  FilterPtr shared = SharedOf(filter);
  filter->Release();
  return shared;
}

// A counted interface of an object, released when it goes.
template <class T> class Ref {
public:
  Ref(Unknown* object, const Guid& iid)
  {
    void* p = nullptr;
    if (object && succeeded(object->QueryInterface(iid, &p))) m_p = static_cast<T*>(p);
  }
  ~Ref()
  {
    if (m_p) m_p->Release();
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  T* get() const { return m_p; }

private:
  T* m_p = nullptr;
};

inline int32_t intAt(const uint8_t* record, int offset)
{
  int32_t v;
  std::memcpy(&v, record + offset, 4);
  return v;
}

} // namespace enctest
