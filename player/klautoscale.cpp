#include "klautoscale.h"

#include <algorithm>
#include <bit>
#include <cmath>

void KLAutoScale::reset(int divisor)
{
  divisor_ = divisor == 2 || divisor == 4 ? divisor : 1;
  recent_ = 0;
  room_ = 0;
  retries_ = 0;
  rose_ = false;
}

int KLAutoScale::frame(bool late, double share, double frameSeconds)
{
  const int window = std::clamp(rules_.window, 1, 32);
  const uint32_t mask = window == 32 ? ~0u : (1u << window) - 1;
  recent_ = ((recent_ << 1) | (late ? 1u : 0u)) & mask;
  const bool room = !late && std::isfinite(share) && share <= rules_.roomShare;
  room_ = room && std::isfinite(frameSeconds) && frameSeconds > 0 ? room_ + frameSeconds : 0;

  if (std::popcount(recent_) >= rules_.lateToLower && divisor_ < 4) {
    // A rise that did not hold makes the next one wait longer.
    if (rose_) retries_ = std::min(retries_ + 1, 16);
    divisor_ *= 2;
    rose_ = false;
    recent_ = 0;
    room_ = 0;
    return divisor_;
  }
  const double wait = std::min(rules_.roomSeconds * std::ldexp(1.0, retries_), rules_.longestWait);
  // Frame times summed drift below the whole seconds they make.
  if (divisor_ > 1 && room_ >= wait - 1e-6) {
    divisor_ /= 2;
    rose_ = true;
    recent_ = 0;
    room_ = 0;
  }
  return divisor_;
}
