// An audio import graph on arbitrary bytes, as the graph module opens a file:
// the bytes as a file, the graph built and run, sound spans read from the
// start, on from there, from the middle and past the end. Every request ends
// on its own: at the end of the stream, or after a bounded number of empty
// answers.
#include "readers.h"
#include "graphinput.h"

#include <algorithm>
#include <cmath>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string file = graphinput::Write("fuzz-graphaudio", data, size);
  if (file.empty()) return 0;

  CAudioReader r;
  if (r.Open(file) == 1) {
    const double half = r.m_duration / 2;
    for (auto [t0, t1] : {std::pair{0.0, 0.05}, {0.05, 0.1}, {half, half + 0.05}, {r.m_duration, r.m_duration + 1}}) {
      if (r.IsDiscontinuous(t0, t1)) r.Seek(t0);
      const int n = int((t1 - t0) * r.m_rate + 0.5);
      std::vector<uint8_t> pcm(size_t(std::max(n, 0)) * size_t(r.m_blockSize));
      r.Read(pcm.data(), n);
    }
  }
  return 0;
}
