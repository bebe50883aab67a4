// An index of names for the script engines: open addressing over one array
// of slots that keep each name's hash and text beside its value, so that a
// lookup in a table of many thousands of names touches one or two slots and
// reads a name's text only when the hashes agree. The table is kept at most
// half full, so that a name it lacks is told after a probe or two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace klscript {

template <class V> class NameTable {
public:
  static uint64_t hashOf(std::string_view name, const void* extra = nullptr)
  {
    uint64_t h = std::hash<std::string_view>()(name) ^ (uint64_t(reinterpret_cast<uintptr_t>(extra)) * 0x9E3779B97F4A7C15ull);
    return h ? h : 1; // 0 marks an empty slot
  }

  // The value stored for the name (and `extra`, a second part of the key);
  // null when there is none.
  V* find(std::string_view name, const void* extra = nullptr)
  {
    if (slots_.empty())
      return nullptr;
    const uint64_t h = hashOf(name, extra);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.hash)
        return nullptr;
      if (s.hash == h && s.extra == extra && s.name == name)
        return &s.value;
    }
  }

  // Stores the value for the name unless one is there; `replace` overwrites
  // it. The name's text must outlive the table's use of it.
  void put(std::string_view name, const void* extra, const V& value, bool replace)
  {
    if ((count_ + 1) * 2 > slots_.size())
      rehash(slots_.empty() ? 64 : slots_.size() * 2);
    const uint64_t h = hashOf(name, extra);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.hash) {
        s = Slot{h, name, extra, value};
        ++count_;
        return;
      }
      if (s.hash == h && s.extra == extra && s.name == name) {
        if (replace)
          s.value = value;
        return;
      }
    }
  }

  void clear()
  {
    slots_.clear();
    count_ = 0;
    mask_ = 0;
  }

private:
  struct Slot {
    uint64_t hash = 0;
    std::string_view name;
    const void* extra = nullptr;
    V value{};
  };

  void rehash(size_t size)
  {
    std::vector<Slot> old(size);
    old.swap(slots_);
    mask_ = size - 1;
    for (Slot& s : old)
      if (s.hash)
        for (size_t i = s.hash & mask_;; i = (i + 1) & mask_)
          if (!slots_[i].hash) {
            slots_[i] = s;
            break;
          }
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
  size_t mask_ = 0;
};

} // namespace klscript
