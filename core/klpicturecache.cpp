// The process-wide cache of made pictures.
#include "klpicturecache.h"

#include "klcore.h"
#include "klmedia.h"
#include "klpicture.h"
#include "klsafefile.h"

#include <QCryptographicHash>

#include <sys/stat.h>

#include <cstdio>
#include <list>
#include <mutex>
#include <unordered_map>

namespace {

// Keeps copies of pictures under string keys in one process-wide cache, and builds the file
// identities that can go into such keys. A list holds the pictures in order of use and a map finds
// them by key; one mutex guards both, along with the byte total and the counters. Storing and
// finding both copy, so a caller never shares a picture with the cache. Entries that leave are
// moved to a local list under the lock and destroyed after it is released.
struct Entry {
  std::string key;
  KLPicture* picture;
  size_t bytes;
};

struct Cache {
  std::mutex lock;
  std::list<Entry> entries; // most recently used first
  // List iterators stay valid when entries are spliced, so a move to the front needs no change
  // here. An entry leaving the list must leave the map too.
  std::unordered_map<std::string, std::list<Entry>::iterator> byKey;
  size_t bytes = 0;
  size_t bound = KL_PICTURE_CACHE_BYTES;
  uint64_t hits = 0, misses = 0;

  // Lock held; the pictures that went, to be freed after it is released.
  void trim(std::list<Entry>* gone)
  {
    // Works from the least recently used end. An entry larger than the whole bound is dropped as
    // well, even one just stored.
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

std::string identityOf(const char* expanded)
{
  struct stat st;
  if (::stat(expanded, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string id(expanded);
  // A path cannot contain a null byte, so it marks where the path ends and the numbers begin. The
  // colon after each number keeps 1, 23 apart from 12, 3.
  id += '\0';
  const KLSafeFileId file = KLSafeFileId::of(st);
  for (unsigned long long v : {file.dev, file.ino, file.size, file.modified, file.changed}) {
    id += std::to_string(v);
    id += ':';
  }
  id += '\0';
  return id;
}

// The members from the first up to `last`. A sequence folds into a digest,
// as the key of every picture of it carries its identity.
std::string sequenceIdentity(const KLMedia* media, int32_t last)
{
  if (last < media->sqfrom) return {};
  // The member number is set on a local copy, so the caller's media keeps its current frame.
  KLMedia member = *media;
  char path[KL_PATH_MAX];
  auto memberIdentity = [&](int32_t n) {
    member.sqcurrent = n;
    path[0] = 0;
    if (!KLMediaAttr(&member, 0, 0, "fullfname", path, nullptr, nullptr) || !path[0]) return std::string();
    return identityOf(path);
  };
  // A single member needs no digest, and KLMediaFirstFrameIdentity always takes this way for a
  // sequence.
  if (last == media->sqfrom) return memberIdentity(last);
  QCryptographicHash digest(QCryptographicHash::Sha256);
  // The 64-bit counter lets the loop end even when last is the largest int32_t.
  for (int64_t n = media->sqfrom; n <= last; ++n) {
    const std::string id = memberIdentity(int32_t(n));
    if (id.empty()) return {};
    digest.addData(QByteArrayView(id.data(), qsizetype(id.size())));
  }
  return "sequence " + std::to_string(media->sqfrom) + ',' + std::to_string(last) + ':' +
         digest.result().toHex().toStdString() + '\0';
}

} // namespace

std::string KLMediaFileIdentity(const char* path)
{
  if (!path || !*path) return {};
  char expanded[KL_PATH_MAX];
  if (!KLPathExpand(path, expanded)) return {};
  return identityOf(expanded);
}

std::string KLMediaIdentity(const KLMedia* media)
{
  if (!media) return {};
  if (media->digits <= 0) return KLMediaFileIdentity(media->path);
  // The difference is one less than the number of members: 1 to 1000 gives 999 and passes, 1 to
  // 1001 gives 1000 and is refused. Widening first avoids overflow.
  if (int64_t(media->sqto) - media->sqfrom >= KL_PICTURE_SEQUENCE_MEMBERS) return {};
  return sequenceIdentity(media, media->sqto);
}

std::string KLMediaFirstFrameIdentity(const KLMedia* media)
{
  if (!media) return {};
  return media->digits > 0 ? sequenceIdentity(media, media->sqfrom) : KLMediaFileIdentity(media->path);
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
  // Copied while the lock is held, as another thread could otherwise evict and destroy the picture
  // meanwhile.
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
  // The copy is made before the lock is taken, so other threads do not wait for it.
  KLPicture* copy = KLPicCopy(picture);
  if (!copy) return;
  const size_t bytes = KLPicMemSize(copy) + key.size();
  std::list<Entry> gone;
  {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.lock);
    if (const auto it = c.byKey.find(key); it != c.byKey.end()) {
      // The old entry's bytes come off before it is spliced away, so that replacing a key does not
      // count it twice.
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
    // Clearing also restarts the hit and miss counts; the bound stays as set.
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
  // Nine significant digits, with a semicolon to part neighbouring numbers: 0.5 gives "0.5;".
  // Values that differ only beyond the ninth digit share a key.
  char text[40];
  std::snprintf(text, sizeof text, "%.9g;", v);
  key->append(text);
}
