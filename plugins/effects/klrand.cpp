// The module's random numbers: the old C library's generator (klrand.h),
// with one state per thread so that effects that seed it at the start of a
// render give the same picture on every render thread.
#include "effects.h"
#include "klrand.h"

namespace {
thread_local KLRandState state;
}

void KLSrand(unsigned seed) { state.seed(seed); }

int KLRand() { return state.next(); }
