// A video import graph on arbitrary bytes, as the graph module opens a file:
// the bytes as a file, the graph built and run, a few frames read on, one
// skipped, one sought backwards and one past the end. Every request ends on
// its own: at the end of the stream, or after a bounded number of empty
// answers.
#include "readers.h"

#include <QtGlobal>

extern "C" {
#include <libavutil/log.h>
}

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string& scratch()
{
  static const std::string file = [] {
    char dir[] = "/tmp/fuzz-graphvideo-XXXXXX";
    return std::string(mkdtemp(dir) ? dir : "/tmp") + "/input";
  }();
  return file;
}

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  av_log_set_level(AV_LOG_QUIET);
  qInstallMessageHandler(quiet);
  const std::string& file = scratch();
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);

  CVideoReader r;
  if (r.Open(file) == 1) {
    const double d = 1 / r.m_frameRate;
    std::vector<uint8_t> frame(size_t(std::abs(r.m_stride)) * size_t(r.m_height));
    for (double t : {0.0, d, 3 * d, d, r.m_duration + 1})
      if (r.Seek(t) == 1) r.Read(frame.data(), 1);
  }
  return 0;
}
