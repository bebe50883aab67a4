// The process-wide cache of made pictures.
#include "klpicturecache.h"

#include "klcore.h"
#include "klpicture.h"

#include <sys/stat.h>

#include <cstdio>
#include <list>
#include <mutex>
#include <unordered_map>

namespace {

struct Entry {
  std::string key;
  KLPicture* picture;
  size_t bytes;
};

struct Cache {
  std::mutex lock;
  std::list<Entry> entries; // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> byKey;
  size_t bytes = 0;
  size_t bound = KL_PICTURE_CACHE_BYTES;
  uint64_t hits = 0, misses = 0;

  // Lock held; the pictures that went, to be freed after it is released.
  void trim(std::list<Entry>* gone)
  {
    while (bytes > bound && !entries.empty()) {
      byKey.erase(entries.back().key);
      bytes -= entries.back().bytes;
      gone->splice(gone->end(), entries, std::prev(entries.end()));
    }
  }
};

// Never destroyed: threads that outlive the program's static objects may
// still look up a picture.
Cache& cache()
{
  static Cache* c = new Cache;
  return *c;
}

void freeAll(std::list<Entry>& gone)
{
  for (Entry& e : gone) KLPicDestroy(e.picture);
}

} // namespace

std::string KLMediaFileIdentity(const char* path)
{
  if (!path || !*path) return {};
  char expanded[KL_PATH_MAX];
  KLPathExpand(path, expanded);
  struct stat st;
  if (::stat(expanded, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string id(expanded);
  id += '\0';
  id += std::to_string(int64_t(st.st_size));
  id += '@';
  id += std::to_string(int64_t(st.st_mtim.tv_sec));
  id += '.';
  id += std::to_string(int64_t(st.st_mtim.tv_nsec));
  id += '\0';
  return id;
}

KLPicture* KLPictureCacheFind(const std::string& key)
{
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.lock);
  const auto it = c.byKey.find(key);
  if (it == c.byKey.end()) {
    ++c.misses;
    return nullptr;
  }
  ++c.hits;
  c.entries.splice(c.entries.begin(), c.entries, it->second);
  return KLPicCopy(it->second->picture);
}

bool KLPictureCacheHas(const std::string& key)
{
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.lock);
  return c.byKey.count(key) != 0;
}

void KLPictureCacheStore(const std::string& key, const KLPicture* picture)
{
  if (key.empty() || !picture) return;
  KLPicture* copy = KLPicCopy(picture);
  if (!copy) return;
  const size_t bytes = KLPicMemSize(copy) + key.size();
  std::list<Entry> gone;
  {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.lock);
    if (const auto it = c.byKey.find(key); it != c.byKey.end()) {
      c.bytes -= it->second->bytes;
      gone.splice(gone.end(), c.entries, it->second);
      c.byKey.erase(it);
    }
    c.entries.push_front({key, copy, bytes});
    c.byKey.emplace(key, c.entries.begin());
    c.bytes += bytes;
    c.trim(&gone);
  }
  freeAll(gone);
}

void KLPictureCacheClear()
{
  std::list<Entry> gone;
  {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.lock);
    gone.swap(c.entries);
    c.byKey.clear();
    c.bytes = 0;
    c.hits = c.misses = 0;
  }
  freeAll(gone);
}

void KLPictureCacheSetBound(size_t bytes)
{
  std::list<Entry> gone;
  {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.lock);
    c.bound = bytes;
    c.trim(&gone);
  }
  freeAll(gone);
}

KLPictureCacheCounts KLPictureCacheCount()
{
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.lock);
  KLPictureCacheCounts n;
  n.hits = c.hits;
  n.misses = c.misses;
  n.pictures = c.entries.size();
  n.bytes = c.bytes;
  return n;
}

void KLPictureKeyNumber(std::string* key, double v)
{
  char text[40];
  std::snprintf(text, sizeof text, "%.9g;", v);
  key->append(text);
}
