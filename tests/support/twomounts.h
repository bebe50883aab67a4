#pragma once
// One folder as two machines see a share whose locks stay on each machine:
// two FUSE mounts (bindfs) of it. A lock taken through one mount is not
// seen through the other, as another machine's lock is not seen on a FUSE
// share, on CIFS mounted "nobrl" or on NFS with local locks.
#include "command.h"

#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavtest {

class TwoMounts {
public:
  // `folder`/share, seen as `folder`/one and `folder`/two.
  explicit TwoMounts(const std::string& folder)
      : m_shared(folder + "/share"), m_one(folder + "/one"), m_two(folder + "/two")
  {
    std::error_code ignored;
    for (const std::string& d : {m_shared, m_one, m_two}) std::filesystem::create_directories(d, ignored);
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      m_why = "/dev/fuse cannot be opened here";
      return;
    }
    int status = -1;
    command::run("command -v bindfs", &status);
    if (status != 0) {
      m_why = "bindfs is not installed (scripts/setup installs it)";
      return;
    }
    for (const std::string& at : {m_one, m_two}) {
      const std::string out = command::run("bindfs " + command::quoted(m_shared) + " " + command::quoted(at) + " 2>&1",
                                           &status);
      if (status != 0) {
        m_why = "bindfs could not mount the folder: " + out;
        return;
      }
      m_mounted.push_back(at);
    }
    struct statfs fs {};
    m_ready = ::statfs(m_two.c_str(), &fs) == 0 && (unsigned long)fs.f_type == 0x65735546ul;
    if (!m_ready) m_why = "the second mount is no FUSE file system";
  }
  ~TwoMounts()
  {
    for (const std::string& at : m_mounted)
      command::run("{ fusermount -u " + command::quoted(at) + " || fusermount3 -u " + command::quoted(at) +
                   " || umount -l " + command::quoted(at) + "; } 2>/dev/null");
  }
  TwoMounts(const TwoMounts&) = delete;
  TwoMounts& operator=(const TwoMounts&) = delete;

  bool ready() const { return m_ready; }
  const std::string& why() const { return m_why; }
  const std::string& shared() const { return m_shared; } // the folder itself
  const std::string& one() const { return m_one; }       // as one machine sees it
  const std::string& two() const { return m_two; }       // as the other sees it

private:
  std::string m_shared, m_one, m_two, m_why;
  std::vector<std::string> m_mounted;
  bool m_ready = false;
};

} // namespace tavtest
