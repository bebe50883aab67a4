// The module's own random numbers (klrand.h): a state per thread, apart from
// every other module's, so that renders on one thread draw one sequence.
#include "klrand.h"
#include "kveffects.h"

namespace kve {

namespace {
thread_local KLRandState state;
}

void Srand(unsigned seed) { state.seed(seed); }

int Rand() { return state.next(); }

KLRandState& RandState() { return state; }

} // namespace kve
