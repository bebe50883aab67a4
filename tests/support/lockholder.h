#pragma once
// A writer of another program, as a folder shared with another machine or
// container shows it: a child process holds the writer's lock (an
// open-file-description lock) on a file from its start until the test tells
// it to end, and then, as the writer's commit does, renames the file onto
// its target (only while the file under that name is still the one it
// locked).
#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace tavtest {

class LockHolder {
public:
  // Holds the lock on `path`; `target` (when given) is where finish puts it.
  explicit LockHolder(const std::string& path, const std::string& target = std::string())
  {
    int ready[2], go[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(go, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    m_pid = ::fork();
    if (m_pid == 0) {
      // Only calls that are safe after a fork of a process with threads.
      ::close(ready[0]);
      ::close(go[1]);
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      struct flock lk {};
      lk.l_type = F_WRLCK;
      lk.l_whence = SEEK_SET;
      if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &lk) != 0) ::_exit(2);
      const char ok = 'k';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
      char what = 0;
      if (::read(go[0], &what, 1) != 1 || what != 'c') ::_exit(0);
      struct stat mine {}, there {};
      if (target.empty() || ::fstat(fd, &mine) != 0 || ::stat(path.c_str(), &there) != 0 ||
          mine.st_ino != there.st_ino || mine.st_dev != there.st_dev)
        ::_exit(3);
      ::_exit(::rename(path.c_str(), target.c_str()) == 0 ? 0 : 4);
    }
    ::close(ready[1]);
    ::close(go[0]);
    m_go = go[1];
    char ok = 0;
    m_holding = m_pid > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'k';
    ::close(ready[0]);
  }
  ~LockHolder()
  {
    if (m_pid > 0) finish(false);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool holding() const { return m_holding; }

  // Ends the child, after the rename onto the target with `commit`: true
  // when it did all it was asked.
  bool finish(bool commit = true)
  {
    if (m_pid <= 0) return false;
    const char what = commit ? 'c' : 'q';
    const bool told = ::write(m_go, &what, 1) == 1;
    ::close(m_go);
    int status = -1;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
    return told && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

private:
  pid_t m_pid = -1;
  int m_go = -1;
  bool m_holding = false;
};

} // namespace tavtest
