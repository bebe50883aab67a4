#pragma once
// A busy machine for tests and benchmarks: one plain busy process at normal
// priority per processor, as any CPU-heavy program beside the editor makes
// it. The processes run while the object lives; each also ends by itself
// once the process that started it is gone, so a crashed test leaves none.
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

extern char** environ;

class BusyLoad {
public:
  // `count` busy processes; 0: as many as the machine has processors.
  explicit BusyLoad(unsigned count = 0)
  {
    if (count == 0) count = processors();
    const std::string loop = "while kill -0 " + std::to_string(getpid()) + " 2>/dev/null; do :; done";
    for (unsigned i = 0; i < count; ++i) {
      char sh[] = "/bin/sh", c[] = "-c";
      std::string text = loop;
      char* argv[] = {sh, c, text.data(), nullptr};
      pid_t pid = 0;
      if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) == 0) pids_.push_back(pid);
    }
  }
  ~BusyLoad()
  {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;

  // The processors this process may run on: fewer than the machine has
  // where it is confined to some (a container, taskset).
  static unsigned processors()
  {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return unsigned(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
  }

  // How many busy processes were started.
  size_t size() const { return pids_.size(); }

private:
  std::vector<pid_t> pids_;
};
