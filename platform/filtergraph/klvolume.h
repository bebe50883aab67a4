#pragma once
// What the capture code asks of the volume that holds an output file: the
// bytes free for the caller and whether it is a FAT file system, whose files
// stop at 4 GB. Read with statvfs and statfs; a test answers in their place.
#include <cstdint>
#include <functional>
#include <string>

namespace fg {

struct VolumeInfo {
  int64_t freeBytes = -1; // f_bavail × f_frsize; -1 when it cannot be read
  bool fat = false;       // msdos or vfat
};

// The volume holding `folder`.
VolumeInfo QueryVolume(const std::string& folder);

using VolumeQuery = std::function<VolumeInfo(const std::string& folder)>;
// Answers QueryVolume in place of the file system (null: the file system
// again); returns the query it replaces.
VolumeQuery SetVolumeQuery(VolumeQuery query);

} // namespace fg
