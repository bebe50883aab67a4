// An index of names for the script engines: open addressing over an array
// of small tags (a part of each name's hash) beside the entries, so that a
// lookup in a table of many thousands of names reads an entry and its
// name's text only when the tags agree. The table is kept at most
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
    return std::hash<std::string_view>()(name) ^ (uint64_t(reinterpret_cast<uintptr_t>(extra)) * 0x9E3779B97F4A7C15ull);
  }

  // The value stored for the name (and `extra`, a second part of the key);
  // null when there is none.
  V* find(std::string_view name, const void* extra = nullptr)
  {
    if (tags_.empty())
      return nullptr;
    const uint64_t h = hashOf(name, extra);
    const uint32_t tag = tagOf(h);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      if (!tags_[i])
        return nullptr;
      if (tags_[i] == tag) {
        Entry& e = entries_[i];
        if (e.extra == extra && e.name == name)
          return &e.value;
      }
    }
  }

  // Stores the value for the name unless one is there; `replace` overwrites
  // it. The name's text must outlive the table's use of it.
  void put(std::string_view name, const void* extra, const V& value, bool replace)
  {
    if ((count_ + 1) * 2 > tags_.size())
      rehash(tags_.empty() ? 64 : tags_.size() * 2);
    const uint64_t h = hashOf(name, extra);
    const uint32_t tag = tagOf(h);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      if (!tags_[i]) {
        tags_[i] = tag;
        entries_[i] = Entry{name, extra, value, h};
        ++count_;
        return;
      }
      if (tags_[i] == tag) {
        Entry& e = entries_[i];
        if (e.extra == extra && e.name == name) {
          if (replace)
            e.value = value;
          return;
        }
      }
    }
  }

  void clear()
  {
    tags_.clear();
    entries_.clear();
    count_ = 0;
    mask_ = 0;
  }

private:
  struct Entry {
    std::string_view name;
    const void* extra = nullptr;
    V value{};
    uint64_t hash = 0;
  };

  // A slot's tag: the upper half of its name's hash (the lower half picks the
  // slot), never 0, which marks an empty slot.
  static uint32_t tagOf(uint64_t h) { return uint32_t(h >> 32) | 1u; }

  void rehash(size_t size)
  {
    std::vector<uint32_t> oldTags(size);
    std::vector<Entry> oldEntries(size);
    oldTags.swap(tags_);
    oldEntries.swap(entries_);
    mask_ = size - 1;
    for (size_t k = 0; k < oldTags.size(); ++k)
      if (oldTags[k]) {
        const uint64_t h = oldEntries[k].hash;
        for (size_t i = h & mask_;; i = (i + 1) & mask_)
          if (!tags_[i]) {
            tags_[i] = oldTags[k];
            entries_[i] = oldEntries[k];
            break;
          }
      }
  }

  // Tags and entries side by side: a name the table lacks is told from the
  // tags alone, which stay in the caches when the entries do not.
  std::vector<uint32_t> tags_;
  std::vector<Entry> entries_;
  size_t count_ = 0;
  size_t mask_ = 0;
};

} // namespace klscript
