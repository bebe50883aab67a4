#pragma once
// A counted reference to one interface of the filter-graph layer: the
// reference taken when it is set is given back when it is cleared or goes
// out of scope.
#include "klfilterbase.h"

#include <utility>

namespace kv {

template <class T> class KVRef {
public:
  KVRef() = default;
  // Takes over a reference the caller already counted.
  static KVRef adopt(T* p)
  {
    KVRef r;
    r.m_p = p;
    return r;
  }
  // Counts a reference of its own.
  static KVRef share(T* p)
  {
    if (p) p->AddRef();
    return adopt(p);
  }
  KVRef(const KVRef& o) : m_p(o.m_p)
  {
    if (m_p) m_p->AddRef();
  }
  KVRef(KVRef&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
  KVRef& operator=(KVRef o) noexcept
  {
    std::swap(m_p, o.m_p);
    return *this;
  }
  ~KVRef() { reset(); }

  void reset()
  {
    if (T* p = std::exchange(m_p, nullptr)) p->Release();
  }
  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  // For the layer's out arguments: clears, then hands out the slot.
  T** put()
  {
    reset();
    return &m_p;
  }
  // Hands the reference over to a raw field.
  T* detach() { return std::exchange(m_p, nullptr); }

private:
  T* m_p = nullptr;
};

// The interface iid of an object, counted; empty when it lacks it.
template <class T> KVRef<T> kvQuery(fg::Unknown* object, const fg::Guid& iid)
{
  void* p = nullptr;
  if (!object || fg::failed(object->QueryInterface(iid, &p)) || !p) return {};
  return KVRef<T>::adopt(static_cast<T*>(p));
}

} // namespace kv
