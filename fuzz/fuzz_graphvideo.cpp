// A video import graph on arbitrary bytes, as the graph module opens a file:
// the bytes as a file, the graph built and run, a few frames read on, one
// skipped, one sought backwards and one past the end. Every request ends on
// its own: at the end of the stream, or after a bounded number of empty
// answers.
#include "readers.h"
#include "graphinput.h"

#include <cmath>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string file = graphinput::Write("fuzz-graphvideo", data, size);
  if (file.empty()) return 0;

  CVideoReader r;
  if (r.Open(file) == 1) {
    const double d = 1 / r.m_frameRate;
    std::vector<uint8_t> frame(size_t(std::abs(r.m_stride)) * size_t(r.m_height));
    for (double t : {0.0, d, 3 * d, d, r.m_duration + 1})
      if (r.Seek(t) == 1) r.Read(frame.data(), 1);
  }
  return 0;
}
