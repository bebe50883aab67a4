// The graph formats' audio reader on arbitrary bytes, as the graph module
// opens a file: the bytes as a file, opened through the media reader, sound
// spans read from the start, on from there, from the middle, past the end and
// at another rate and channel count.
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
    std::vector<float> out;
    for (auto [t0, rate, channels] : {std::tuple{0.0, 48000, 2}, {0.05, 48000, 2}, {half, 48000, 2},
                                      {r.m_duration, 48000, 2}, {0.1, 44100, 6}, {0.0, 8000, 1}}) {
      const int64_t n = rate / 20;
      out.assign(size_t(n) * size_t(channels), 0.0f);
      r.Read(out.data(), int64_t(t0 * rate), n, rate, channels);
    }
  }
  return 0;
}
