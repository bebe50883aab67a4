// Jumps in long files: an hour made from a ten-second clip by ffmpeg's
// "-stream_loop" and "-c copy", in a transport stream, a program stream of
// open groups of pictures (neither holds an index) and MP4. A far jump
// decodes from the key picture before the time, as few pictures as in MP4,
// and shows ffmpeg's decode of the same picture.
#include "graphfiles.h"
#include "klmediareader.h"

#include <cmath>
#include <cstring>

namespace {

using gf::q;
using gf::run;

struct Long {
  const char* name;
  const char* codec; // of the ten-second clip
  const char* format;
  int group;         // pictures from one key picture to the next
};

void PrintTo(const Long& k, std::ostream* os) { *os << k.name; }

std::string makeLong(const Long& k)
{
  const std::string clip = gf::dir() + "/clip-" + k.name + ".mkv";
  const std::string path = gf::dir() + "/" + k.name;
  if (std::filesystem::exists(path)) return path;
  int status = -1;
  std::string out = run("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -t 10 " + std::string(k.codec) +
                            " -g " + std::to_string(k.group) + " -bf 2 " + q(clip) + " 2>&1",
                        &status);
  EXPECT_EQ(status, 0) << out;
  out = run("ffmpeg -v error -y -stream_loop 359 -i " + q(clip) + " -c copy -f " + k.format + " " + q(path) + " 2>&1",
            &status);
  EXPECT_EQ(status, 0) << out;
  return path;
}

// ffmpeg's decode of the picture stamped at seconds (the file's clock). Its
// own jump in a transport stream lands on pictures that are not key pictures
// (and decodes them wrong): ffmpeg reads instead from a byte a few megabytes
// before, keeping the stamps, which these streams allow.
std::vector<uint8_t> ffmpegPictureAt(const std::string& file, const Long& k, double seconds, double duration)
{
  char at[32];
  std::snprintf(at, sizeof at, "%.4f", seconds - 0.002);
  const std::string pick = std::string(" -vf select='gte(t\\,") + at + ")' -frames:v 1 -fps_mode passthrough -sws_flags " +
                           klmedia::kScaleFlagsText + " -pix_fmt bgra -f rawvideo -";
  std::string out;
  if (std::string(k.format) == "mp4") { // its index leads ffmpeg's jump
    char ss[32];
    std::snprintf(ss, sizeof ss, "%.4f", seconds - 2);
    out = run(std::string("ffmpeg -v error -copyts -ss ") + ss + " -i " + q(file) + pick);
  } else {
    const double size = double(std::filesystem::file_size(file));
    const int64_t from = std::max<int64_t>(0, int64_t(size * seconds / duration) - (3 << 20)) / 188 * 188;
    out = run("tail -c +" + std::to_string(from + 1) + " " + q(file) + " | ffmpeg -v error -copyts -f " + k.format +
              " -i -" + pick);
  }
  return std::vector<uint8_t>(out.begin(), out.end());
}

class LongFiles : public ::testing::TestWithParam<Long> {};

TEST_P(LongFiles, AFarJumpDecodesOneGroupOfPicturesAndShowsFfmpegsPicture)
{
  const Long& k = GetParam();
  const std::string file = makeLong(k);
  klmedia::VideoReader r;
  std::string error;
  ASSERT_TRUE(r.open(file, &error)) << error;
  ASSERT_GT(r.facts().duration, 3500);
  const int w = r.facts().width, h = r.facts().height;
  std::vector<uint8_t> ours(size_t(w) * h * 4);
  // Far forward, far back, short steps either way (within a group), the
  // start and the end.
  for (double t : {1800.0, 3590.52, 1799.48, 60.2, 2999.96, 3000.2, 0.4, 1200.3, 3599.9}) {
    const int64_t decoded = r.decoded();
    ASSERT_TRUE(r.seek(t, &error)) << t << ": " << error;
    // From the key picture before the time: at most a group, the pictures
    // that show before a key picture of an open group and the one after.
    EXPECT_LE(r.decoded() - decoded, k.group + 4) << "at " << t;
    const double held = r.heldTime();
    EXPECT_LE(held, t + 1e-6);
    EXPECT_GT(held, t - 0.2) << "at " << t;
    ASSERT_TRUE(r.convert({ours.data(), ptrdiff_t(w) * 4, w, h})); // top row first, as ffmpeg's
    const double start = double(r.facts().videoStart) * r.facts().videoTbNum / r.facts().videoTbDen;
    const std::vector<uint8_t> theirs = ffmpegPictureAt(file, k, start + held, r.facts().duration);
    ASSERT_EQ(theirs.size(), ours.size()) << "at " << t;
    double sum = 0;
    for (size_t i = 0; i < ours.size(); ++i)
      if (i % 4 != 3) sum += std::abs(int(ours[i]) - int(theirs[i]));
    EXPECT_LT(sum / (double(w) * h * 3), 1.5) << "at " << t << " another picture shows";
  }
  // What the jumps learnt serves a second reader of the file: it decodes
  // no more.
  klmedia::VideoReader second;
  ASSERT_TRUE(second.open(file, &error)) << error;
  EXPECT_GT(second.knownKeys(), 2u);
  ASSERT_TRUE(second.seek(2999.96, &error)) << error;
  EXPECT_LE(second.decoded(), k.group + 4);
}

INSTANTIATE_TEST_SUITE_P(Containers, LongFiles,
                         ::testing::Values(Long{"long.ts", "-c:v libx264 -preset veryfast -pix_fmt yuv420p", "mpegts",
                                                50},
                                           Long{"long.mpg", "-c:v mpeg2video -q:v 4", "mpeg", 15},
                                           Long{"long.mp4", "-c:v libx264 -preset veryfast -pix_fmt yuv420p", "mp4",
                                                50}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n)
                             if (c == '.') c = '_';
                           return n;
                         });

} // namespace
