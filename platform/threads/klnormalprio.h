#pragma once
// Threads that start on first use take the priority of the thread that
// starts them, and on Linux a thread cannot take back a priority it gave up
// without privileges. The render engine's workers and the bin's icon builder
// run at the lowest priority (SCHED_BATCH, nice 19): a read-ahead thread, a
// codec's slice threads or a helper pool that one of them happened to start
// first would stay there for good, and the GUI's own renders and the
// playback, which wait on those threads too, would then crawl on a busy
// machine.
//
// KLAtNormalPriority(fn) runs fn where the threads it starts take the
// program's normal priority (that of the thread it started on): on the
// calling thread when that runs at the normal priority, else on a launcher
// thread the program starts with, before any worker exists, while the caller
// waits. fn must be short and must never wait for anything its caller may
// hold: it starts threads or opens a codec, nothing more. An exception it
// throws reaches the caller. Where no launcher runs (it could not be started,
// or the program is ending) fn runs on the calling thread.
//
// Each binary that links this library (the program, a module) has its own
// launcher, started as the binary is loaded; modules are loaded on the GUI
// thread.
#include <functional>

void KLAtNormalPriority(const std::function<void()>& fn);

// Whether the calling thread runs at the program's normal priority or
// above, so that threads it starts do too.
bool KLAtNormalPriorityHere();

// KLRunAtNormalPriority(fn) runs fn at the program's normal priority: in
// place when the calling thread runs there, else on a companion thread of
// the caller's own (started at the normal priority on its first use, ended
// with the caller) while the caller waits. For the short steps a
// low-priority thread takes under a lock that threads of normal priority,
// the GUI among them, wait for: the kernel lends a lock's holder none of its
// waiters' priority, so a thread at nice 19 preempted while it held the lock
// (a wake-up it sends is enough) keeps them all waiting as long as a busy
// machine withholds its next time slice, a second and more. Unlike
// KLAtNormalPriority, fn may wait for a lock, but never for one its caller
// holds, nor for its caller. An exception it throws reaches the caller.
void KLRunAtNormalPriority(const std::function<void()>& fn);
