#pragma once
// Pictures laid against memory the process may not touch, for code that
// hands them to a C library whose reads and writes past a picture's end the
// sanitizers do not see.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <csignal>
#include <cstddef>
#include <cstdint>

namespace fenced {

// Room for a picture with a page the process may not touch on either side.
// A picture placed in it lies flush against the page after it or the page
// before it.
class Block {
public:
  explicit Block(size_t capacity)
  {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t inner = std::max<size_t>(1, (capacity + page - 1) / page) * page;
    m_size = inner + 2 * page;
    void* p = mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    m_base = static_cast<uint8_t*>(p);
    if (mprotect(m_base, page, PROT_NONE) != 0 || mprotect(m_base + page + inner, page, PROT_NONE) != 0) return;
    m_start = m_base + page;
    m_end = m_start + inner;
  }
  ~Block()
  {
    if (m_base) munmap(m_base, m_size);
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  // Where a picture of that many bytes starts; null when the pages could
  // not be had or the picture is larger than the room.
  uint8_t* place(size_t bytes, bool againstEnd) const
  {
    if (!m_start || bytes > size_t(m_end - m_start)) return nullptr;
    return againstEnd ? m_end - bytes : m_start;
  }

private:
  uint8_t* m_base = nullptr;
  uint8_t* m_start = nullptr;
  uint8_t* m_end = nullptr;
  size_t m_size = 0;
};

inline sigjmp_buf& faultJump()
{
  static sigjmp_buf jump;
  return jump;
}

inline void onFault(int) { siglongjmp(faultJump(), 1); }

// Runs `work` (which returns bool); a touch of a fenced page ends it, and
// `*touched` says so, in place of ending the program.
template <class Work> bool run(Work work, bool* touched)
{
  struct sigaction fault = {}, oldSegv = {}, oldBus = {};
  fault.sa_handler = onFault;
  sigemptyset(&fault.sa_mask);
  sigaction(SIGSEGV, &fault, &oldSegv);
  sigaction(SIGBUS, &fault, &oldBus);
  volatile bool ok = false;
  *touched = true;
  if (sigsetjmp(faultJump(), 1) == 0) {
    ok = work();
    *touched = false;
  }
  sigaction(SIGSEGV, &oldSegv, nullptr);
  sigaction(SIGBUS, &oldBus, nullptr);
  return ok;
}

} // namespace fenced
