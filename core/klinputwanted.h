#pragma once
// Whether the answer of the calling thread's reading through input formats
// is still wanted. A thread that reads media for someone who may go away (a
// chooser's describing and icon threads) asks so for the span of its reading;
// a format that reads long (a program stream it indexes whole) asks through
// the host's abort service as it reads, and stops once nobody wants the
// answer, instead of reading a two-hour file to its end for nobody.

#include <functional>

// Sets the question on the calling thread while it lives; scopes nest, the
// innermost answering. `wanted` is asked on that thread, between blocks of a
// read, so it must be quick and wait for nothing.
class KLInputWanted {
public:
  explicit KLInputWanted(std::function<bool()> wanted);
  ~KLInputWanted();
  KLInputWanted(const KLInputWanted&) = delete;
  KLInputWanted& operator=(const KLInputWanted&) = delete;

private:
  std::function<bool()> m_wanted;
  KLInputWanted* m_outer;
  friend bool KLInputStillWanted();
};

// The answer of the calling thread's question; true when none is set. False
// also once the thread was told to stop at once (klthreadstop.h), so a
// reader asks one question for both.
bool KLInputStillWanted();
