#pragma once
#include <csignal>
#include <sys/resource.h>

// Writes to regular files fail with EFBIG past `bytes` while it lives, as on a
// full disk, and for the superuser too.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes)
  {
    getrlimit(RLIMIT_FSIZE, &m_old);
    m_signal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = m_old;
    limit.rlim_cur = bytes;
    m_ok = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit()
  {
    setrlimit(RLIMIT_FSIZE, &m_old);
    std::signal(SIGXFSZ, m_signal);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // Whether the limit is in force.
  bool ok() const { return m_ok; }

private:
  rlimit m_old{};
  void (*m_signal)(int) = nullptr;
  bool m_ok = false;
};
