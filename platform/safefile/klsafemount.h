#pragma once
// Whether a writer's lock is seen by every machine that may open its file.
// A lock is granted by the kernel that is asked; only some file systems
// pass it on to the server and so to the other machines that mount the
// share. Elsewhere (FUSE file systems such as sshfs and bindfs, CIFS
// mounted "nobrl", NFS with local locks) another machine's claim is granted
// too while the writer is at work there, and a free lock proves nothing.

#include <string>
#include <vector>

// One mount as the kernel's mount table (/proc/<pid>/mountinfo) lists it.
struct KLMountEntry {
  unsigned long major = 0, minor = 0; // the device its files report
  std::string point;                  // where it is mounted
  std::string type;                   // "nfs4", "cifs", "fuse.sshfs", ...
  // The mount's own options and its file system's: "name" or "name=value".
  std::vector<std::string> options;
};

// The mounts of a table, one a line; a line that is not one is skipped.
// Escapes ("\040" for a space) are undone.
std::vector<KLMountEntry> KLMountTableRead(const std::string& text);

// Whether a file system of `type` (as fstatfs gives it) may keep its locks
// on this machine depending on how it is mounted: only then is the table
// worth reading.
bool KLMountOptionsMatter(unsigned long type);

// Whether a lock on a file of the device (major, minor) of this `type` is
// seen by every machine that mounts it, by the mounts the table lists for
// that device. A type whose mounts decide, with no mount listed, cannot be
// trusted.
bool KLLocksReachEveryMachine(unsigned long type, const std::vector<KLMountEntry>& mounts, unsigned long major,
                              unsigned long minor);
