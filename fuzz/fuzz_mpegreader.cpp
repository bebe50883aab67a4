// The MPEG reader on arbitrary bytes, as kpx.io-mpstream uses it: the bytes
// as a file, probed for its counts from its time stamps (in a small window,
// so that the stamps of short inputs are read in parts), opened (over what
// the probe learnt, so that frames are found by the search between key
// pictures; or the whole file indexed), its first frames, frames through
// the file forward and back and the last one decoded, and sound read from
// the start and from a later position. Seeds with key pictures far apart
// (long-gop.mpg, long-closed-gop.mpg) send the search a long way back.
#include "klmpegreader.h"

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
    char dir[] = "/tmp/fuzz-mpegreader-XXXXXX";
    return std::string(mkdtemp(dir) ? dir : "/tmp") + "/input.mpg";
  }();
  return file;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  av_log_set_level(AV_LOG_QUIET);
  const std::string& file = scratch();
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);

  std::string name = file;
  {
    klmpeg::Reader p;
    klmpeg::prepare(&p);
    p.fileName = name.data();
    klmpeg::probe(&p, 4096);
    klmpeg::close(&p);
  }
  klmpeg::Reader r;
  klmpeg::prepare(&r);
  r.fileName = name.data();
  if (klmpeg::open(&r) == 0) {
    if (r.hasVideo) {
      for (int32_t k : {0, 1, 2, r.frameCount / 2, r.frameCount - 1, r.frameCount / 3, 2 * r.frameCount / 3,
                        r.frameCount - 2, 0})
        if (klmpeg::decodeFrame(&r, k) == 0 && r.rows) {
          // Every byte of the rows is there to be read.
          uint8_t sum = 0;
          for (int32_t y = 0; y < r.height; ++y) sum ^= r.rows[size_t(y) * r.pitch + size_t(r.width) * 3 - 1];
          const volatile uint8_t seen = sum;
          (void)seen;
        }
      // The straight 32-bit route, into a buffer of exactly the frame's size.
      if (r.width > 0 && r.height > 0 && int64_t(r.width) * r.height <= (int64_t(1) << 22)) {
        std::vector<uint8_t> pixels(size_t(r.width) * size_t(r.height) * 4);
        for (int32_t k : {0, r.frameCount - 1, 1}) klmpeg::decodeFrame32(&r, k, pixels.data());
      }
    }
    if (r.hasAudio) {
      std::vector<int16_t> pcm(size_t(1152) * 2);
      for (int64_t at : {int64_t(0), int64_t(r.sampleCount) / 2, int64_t(-100), int64_t(r.sampleCount) + 10}) {
        if (klmpeg::seekAudio(&r, at) == 0) klmpeg::readAudio(&r, pcm.data(), 1152);
      }
    }
  }
  klmpeg::close(&r);
  return 0;
}
