// Matroska and WebM files without cues: two minutes cut at 60 % of their
// bytes (an interrupted copy, the cues lost with the end) and a live
// recording that never had any. The clip is as long as ffmpeg decodes; the
// open reads the file's start and tail, not the file; a jump reads a bounded
// stretch of it and shows ffmpeg's decode of the picture. And the whole
// file with its cues, whose sound jumps by them.
#include "graphfiles.h"
#include "klmediareader.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace {

using gf::q;
using gf::run;

struct Unindexed {
  const char* name;
  const char* size;   // of the pattern
  const char* args;   // ffmpeg's, for two minutes of the pattern and a tone
  bool cut;           // cut at 60 % of its bytes
  bool bounded;       // large enough that reading it whole shows
  bool cues = false;  // it has them, whole
};

void PrintTo(const Unindexed& k, std::ostream* os) { *os << k.name; }

constexpr int kGroup = 50;

std::string makeUnindexed(const Unindexed& k)
{
  const std::string path = gf::dir() + "/" + k.name;
  const std::string whole = k.cut ? gf::dir() + "/whole-" + k.name : path;
  int status = -1;
  std::string out = run(std::string("ffmpeg -v error -y -f lavfi -i testsrc2=size=") + k.size +
                            ":rate=25 -f lavfi -i sine=f=440:r=48000 -t 120 -g " +
                            std::to_string(kGroup) + " " + k.args + " " + q(whole) + " 2>&1",
                        &status);
  EXPECT_EQ(status, 0) << out;
  if (k.cut) {
    const auto size = std::filesystem::file_size(whole);
    out = run("head -c " + std::to_string(size * 6 / 10) + " " + q(whole) + " > " + q(path) + " && rm " + q(whole),
              &status);
    EXPECT_EQ(status, 0) << out;
  }
  return path;
}

// The stamps (seconds) of the pictures ffmpeg decodes, in order.
std::vector<double> pictureTimes(const std::string& file)
{
  std::vector<double> v;
  std::istringstream in(
      run("ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp_time -of csv=p=0 " + q(file)));
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.find("N/A") == std::string::npos) v.push_back(std::stod(line));
  return v;
}

// ffmpeg's decode of its n-th picture, top row first.
std::vector<uint8_t> ffmpegPicture(const std::string& file, size_t n)
{
  const std::string out = run("ffmpeg -v error -i " + q(file) + " -map 0:v:0 -vf select='eq(n\\," + std::to_string(n) +
                              ")' -frames:v 1 -fps_mode passthrough -sws_flags " + klmedia::kScaleFlagsText +
                              " -pix_fmt bgra -f rawvideo -");
  return std::vector<uint8_t>(out.begin(), out.end());
}

class MatroskaWithoutCues : public ::testing::TestWithParam<Unindexed> {};

TEST_P(MatroskaWithoutCues, IsAsLongAsWhatDecodesAndReadsOnlyWhatItNeeds)
{
  const Unindexed& k = GetParam();
  const std::string file = makeUnindexed(k);
  const double size = double(std::filesystem::file_size(file));
  const std::vector<double> stamps = pictureTimes(file);
  ASSERT_GT(stamps.size(), 60u * 25);

  klmedia::VideoReader r;
  std::string error;
  ASSERT_TRUE(r.open(file, &error)) << error;
  const double start = stamps.front();
  EXPECT_NEAR(r.facts().videoEnd, stamps.back() - start + 1.0 / 25, 0.041) << "the pictures that decode";
  EXPECT_NEAR(r.facts().duration, r.facts().videoEnd, 0.1);
  if (k.bounded) {
    ASSERT_GT(size, 24e6);
    EXPECT_EQ(r.facts().unindexed, !k.cues) << "its jumps search by position without cues";
    // The start, and the tail's few megabytes (from the cluster they start in).
    EXPECT_LT(double(r.bytesRead()), 12e6) << "the open reads the file whole";
  }

  // Far forward, far back, near the end, a short step on: each from the key
  // picture before it, found by position.
  const size_t n = stamps.size();
  const int w = r.facts().width, h = r.facts().height;
  std::vector<uint8_t> ours(size_t(w) * h * 4);
  for (size_t i : {n * 7 / 10 + 3, n / 10 + 17, n - 1, n / 2, n / 2 + 20}) {
    const double t = stamps[i] - start;
    SCOPED_TRACE(t);
    const int64_t decoded = r.decoded(), bytes = r.bytesRead();
    ASSERT_TRUE(r.seek(t, &error)) << error;
    EXPECT_LE(r.decoded() - decoded, kGroup + 8);
    if (k.bounded) {
      EXPECT_LT(double(r.bytesRead() - bytes), size / 3) << "the jump reads through the file";
    }
    EXPECT_NEAR(r.heldTime(), t, 1e-6);
    ASSERT_TRUE(r.convert({ours.data(), ptrdiff_t(w) * 4, w, h}));
    const std::vector<uint8_t> theirs = ffmpegPicture(file, i);
    ASSERT_EQ(theirs.size(), ours.size());
    double sum = 0;
    for (size_t b = 0; b < ours.size(); ++b)
      if (b % 4 != 3) sum += std::abs(int(ours[b]) - int(theirs[b]));
    EXPECT_LT(sum / (double(w) * h * 3), 1.5) << "another picture shows";
  }
  // Past what decodes: refused.
  EXPECT_FALSE(r.seek(r.facts().duration + 1, &error));

  // The cues list key pictures alone: a jump in the sound goes by them.
  if (k.cues) {
    klmedia::AudioReader a;
    ASSERT_TRUE(a.open(file, &error)) << error;
    std::vector<float> span(4800 * 2);
    ASSERT_TRUE(a.read(0, 4800, 48000, 2, span.data(), &error)) << error;
    const int64_t bytes = a.bytesRead();
    ASSERT_TRUE(a.read(int64_t(0.8 * r.facts().duration * 48000), 4800, 48000, 2, span.data(), &error)) << error;
    EXPECT_LT(double(a.bytesRead() - bytes), size / 10) << "the sound's jump reads through the file";
    EXPECT_GT(*std::max_element(span.begin(), span.end()), 0.05f) << "the tone";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, MatroskaWithoutCues,
    ::testing::Values(
        Unindexed{"cut.mkv", "480x360", "-c:v libx264 -preset ultrafast -qp 4 -bf 2 -pix_fmt yuv420p -c:a libopus", true, true},
        Unindexed{"cut.webm", "160x120", "-c:v libvpx -deadline realtime -cpu-used 16 -c:a libopus", true, false},
        Unindexed{"live.mkv", "480x360", "-c:v libx264 -preset ultrafast -qp 4 -bf 2 -pix_fmt yuv420p -c:a libopus -live 1",
                  false, true},
        Unindexed{"whole.mkv", "480x360", "-c:v libx264 -preset ultrafast -qp 4 -bf 2 -pix_fmt yuv420p -c:a libopus",
                  false, true, true}),
    [](const auto& info) {
      std::string s = info.param.name;
      for (char& c : s)
        if (c == '.') c = '_';
      return s;
    });

} // namespace
