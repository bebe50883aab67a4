// The module's random numbers: the classic linear congruential generator of
// the old C library (values 0 .. 32767), with one state per thread so that
// effects that seed it at the start of a render give the same picture on
// every render thread.
#include "effects.h"

namespace {
thread_local uint32_t state = 1;
}

void KLSrand(unsigned seed) { state = seed; }

int KLRand()
{
  state = state * 214013u + 2531011u;
  return int((state >> 16) & 0x7FFF);
}
