// The output volume's free space and file system.
#include "klvolume.h"

#include <mutex>
#include <sys/statfs.h>
#include <sys/statvfs.h>

namespace fg {

namespace {
std::mutex g_lock;
VolumeQuery g_query;

// The magic numbers statfs reports for FAT (the msdos and vfat drivers share it).
constexpr long kMsdosMagic = 0x4d44;
} // namespace

VolumeInfo QueryVolume(const std::string& folder)
{
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_query) return g_query(folder);
  }
  VolumeInfo info;
  const std::string path = folder.empty() ? std::string(".") : folder;
  struct statvfs v {};
  if (statvfs(path.c_str(), &v) == 0) info.freeBytes = int64_t(v.f_bavail) * int64_t(v.f_frsize);
  struct statfs s {};
  if (statfs(path.c_str(), &s) == 0) info.fat = long(s.f_type) == kMsdosMagic;
  return info;
}

VolumeQuery SetVolumeQuery(VolumeQuery query)
{
  std::lock_guard<std::mutex> g(g_lock);
  VolumeQuery old = std::move(g_query);
  g_query = std::move(query);
  return old;
}

} // namespace fg
