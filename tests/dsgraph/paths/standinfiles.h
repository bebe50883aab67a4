#pragma once
// The stand-ins of the outside MPEG filter files ("spindle", "gantry"),
// loaded and switched on for one test.
#include "heronstandins/heronstandins.h"
#include "pathsfixture.h"
#include "standins.h"

#include <dlfcn.h>

namespace dvt {

// One outside filter file stand-in, turned on with flags for one test.
class HeronStandIn {
public:
  HeronStandIn(const char* name, int flags)
  {
    m_handle = dlopen((hostDir() + "/filters/" + name + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) return;
    m_set = reinterpret_cast<void (*)(int)>(dlsym(m_handle, "kvHeronStandinSet"));
    auto logOf = reinterpret_cast<standin::Log* (*)()>(dlsym(m_handle, "kvHeronStandinLog"));
    m_log = logOf ? logOf() : nullptr;
    if (m_log) m_log->lines.clear();
    if (m_set) m_set(flags);
  }
  ~HeronStandIn()
  {
    if (m_set) m_set(0);
    if (m_handle) dlclose(m_handle);
  }
  bool ok() const { return m_set && m_log; }
  std::vector<std::string> calls() const { return m_log ? m_log->lines : std::vector<std::string>{}; }

private:
  void* m_handle = nullptr;
  void (*m_set)(int) = nullptr;
  standin::Log* m_log = nullptr;
};

} // namespace dvt
