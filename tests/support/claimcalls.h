#pragma once
// The calls a claim of the one safe writer asks the system, as a test puts
// its own in their place: kept, and put back when the scope ends.
#include "klsafefile_seam.h"

#include <cerrno>

namespace tavtest {

struct ClaimCallsKept {
  const KLSafeSystemCalls was = KLSafeSystem();
  ~ClaimCallsKept() { KLSafeSystem() = was; }
};

// A lock refused as a file system that keeps no locks refuses it.
inline int noLocks(int, struct flock*)
{
  errno = ENOLCK;
  return -1;
}

} // namespace tavtest
