// A scratch folder for the targets that hand their input to a reader as a
// file: in memory (/dev/shm) where the machine has it. On a disk, writing
// and truncating a file every run costs milliseconds (much more while the
// disk is busy), which leaves such a target a few runs a second.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace scratch {

// Kept past the static destructors, which run before the exit handler.
inline std::vector<std::string>& made()
{
  static auto* dirs = new std::vector<std::string>;
  return *dirs;
}

inline void removeAll()
{
  std::error_code ec;
  for (const std::string& d : made()) std::filesystem::remove_all(d, ec);
}

// A new folder "<memory or /tmp>/<tag>-XXXXXX", removed with what it holds
// when the process ends; empty when none could be made.
inline std::string MakeDir(const char* tag)
{
  for (const char* base : {"/dev/shm", "/tmp"}) {
    if (access(base, W_OK) != 0) continue;
    std::string dir = std::string(base) + "/" + tag + "-XXXXXX";
    if (!mkdtemp(dir.data())) continue;
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(removeAll); });
    made().push_back(dir);
    return dir;
  }
  return {};
}

} // namespace scratch
