// The media reader on arbitrary bytes: the bytes as a file, opened for
// pictures and for sound, pictures sought at the start, on, back, between and
// past the end and converted (upright, and scaled), sound read from the
// start, on, after a jump and at another rate and channel count.
#include "klmediareader.h"
#include "scratch.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const std::string file = [] {
    av_log_set_level(AV_LOG_QUIET);
    const std::string dir = scratch::MakeDir("fuzz-mediareader");
    return (dir.empty() ? std::string("/tmp") : dir) + "/input";
  }();
  if (size > (4 << 20)) return 0;
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);

  std::string error;
  klmedia::VideoReader video;
  if (video.open(file, &error)) {
    const klmedia::Facts& facts = video.facts();
    // Pictures a test machine can hold.
    const bool small = int64_t(facts.width) * facts.height <= (1 << 22);
    std::vector<uint8_t> pixels(small ? size_t(facts.width) * size_t(facts.height) * 4 : 0);
    std::vector<uint8_t> scaled(32 * 24 * 4);
    const double d = 1 / facts.frameRate;
    for (double t : {0.0, d, 2 * d, 0.0, facts.duration / 2, facts.duration - d / 2, facts.duration + 1, 5 * d}) {
      if (!video.seek(t, &error)) continue;
      if (small)
        video.convert({pixels.data() + (size_t(facts.height) - 1) * size_t(facts.width) * 4,
                       -ptrdiff_t(facts.width) * 4, facts.width, facts.height});
      video.convert({scaled.data(), 32 * 4, 32, 24});
    }
  }
  klmedia::AudioReader audio;
  if (audio.open(file, &error)) {
    const double end = audio.facts().duration;
    std::vector<float> out;
    for (auto [t, rate, channels] : {std::tuple{0.0, 48000, 2}, {0.02, 48000, 2}, {end / 2, 48000, 2},
                                     {end, 48000, 2}, {0.1, 44100, 6}, {0.0, 8000, 1}}) {
      const int64_t n = rate / 25;
      out.assign(size_t(n) * size_t(channels), 0.0f);
      audio.read(int64_t(t * rate), n, rate, channels, out.data(), &error);
    }
  }
  return 0;
}
