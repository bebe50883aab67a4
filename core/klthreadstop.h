#pragma once
// A thread whose work nobody waits for (a bin's icon builder) may be inside
// a read that takes minutes, a long file opened whole, when the program
// ends. Its owner names a flag for it and raises the flag when the thread
// must end at once; a reader asks between blocks whether its thread was told
// so, and gives up the read.
//
// The flag is the calling thread's, in the binary that holds this code; a
// module has its own copy, so a module's reader asks the program through
// the host's services instead.
#include <atomic>

inline thread_local const std::atomic<bool>* g_klThreadStop = nullptr;

// The flag that tells the calling thread to stop (null: none).
inline void KLThreadStopFlag(const std::atomic<bool>* flag) { g_klThreadStop = flag; }

// Whether the calling thread was told to stop at once.
inline bool KLThreadStopAsked()
{
  const std::atomic<bool>* flag = g_klThreadStop;
  return flag && flag->load(std::memory_order_relaxed);
}
