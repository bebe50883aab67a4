#pragma once
// Hand-overs between threads that pass through synchronisation the race
// checker cannot see. The system Qt is not built with ThreadSanitizer, so a
// QThread's wait() and an event queued to another thread's loop order nothing
// for it, although both do order the two threads. The side that lets go calls
// KLHandOver(key) after its last write (a worker at the very end of run(), a
// poster right before it posts); the side that takes over calls
// KLTakeOver(key) before its first read (an owner right after wait(), a
// receiver before it looks at the event). The key is any address both sides
// know: the thread object, the event. Outside the ThreadSanitizer build both
// are empty.

#if defined(__SANITIZE_THREAD__)
#define KL_HANDOVER_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KL_HANDOVER_CHECKED 1
#endif
#endif

#ifdef KL_HANDOVER_CHECKED
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
inline void KLHandOver(const void* key) { __tsan_release(const_cast<void*>(key)); }
inline void KLTakeOver(const void* key) { __tsan_acquire(const_cast<void*>(key)); }
#else
inline void KLHandOver(const void*) {}
inline void KLTakeOver(const void*) {}
#endif
