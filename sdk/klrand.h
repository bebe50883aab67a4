/*
 * The old C library's random numbers, for modules whose effects depend on
 * its exact sequence: the linear congruential generator with values
 * 0 .. 32767, seeded with 1 until a seed is set.
 *
 * Each module keeps its own states (one per thread, a thread_local of its
 * own), so that a draw in one module never advances another's sequence.
 */
#ifndef KLRAND_H
#define KLRAND_H

#include <cstdint>

struct KLRandState {
  uint32_t state = 1;

  void seed(unsigned s) { state = s; }
  int next()
  {
    state = state * 214013u + 2531011u;
    return int((state >> 16) & 0x7FFF);
  }
};

#endif /* KLRAND_H */
