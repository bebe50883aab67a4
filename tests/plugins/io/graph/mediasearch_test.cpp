// Jumps in long files: an hour made from a ten-second clip by ffmpeg's
// "-stream_loop" and "-c copy", in a transport stream, a program stream of
// open groups of pictures (neither holds an index) and MP4. A far jump
// decodes from the key picture before the time, as few pictures as in MP4,
// and shows ffmpeg's decode of the same picture.
//
// And the MPEG import's program and elementary streams, key pictures 1 to 600
// frames apart, with and without sound, open and closed groups: every frame,
// read in order, at random and by jumps, is ffmpeg's decode of it, bit for
// bit; the clip holds as many pictures as ffmpeg decodes, also from a stream
// cut short.
#include "framesums.h"
#include "graphfiles.h"
#include "klmediareader.h"

extern "C" {
#include <libavutil/md5.h>
}

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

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
    // From the key picture before the time: at most a group, and the few
    // the decoder holds to put pictures in order (the leading pictures of
    // an open group among them).
    EXPECT_LE(r.decoded() - decoded, k.group + 8) << "at " << t;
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
  EXPECT_LE(second.decoded(), k.group + 8);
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

// --- the MPEG import's program streams --------------------------------------------

struct Mpeg {
  const char* name;
  int gop;
  bool sound, closed;
  const char* as; // ffmpeg's output format
  int frames;
  const char* ext = "mpg";
};

void PrintTo(const Mpeg& k, std::ostream* os) { *os << k.name; }

std::string makeMpeg(const Mpeg& k)
{
  const std::string file = gf::dir() + "/keys-" + k.name + "." + k.ext;
  const bool mpeg1 = std::string(k.as) == "mpeg1video";
  std::string args = "-f lavfi -i testsrc2=size=176x144:rate=25";
  if (k.sound) args += " -f lavfi -i sine=frequency=440:sample_rate=44100";
  args += " -frames:v " + std::to_string(k.frames) + " -c:v " + (mpeg1 ? "mpeg1video" : "mpeg2video") + " -g " +
          std::to_string(k.gop) + (k.gop > 1 ? " -bf 2" : "");
  if (k.closed) args += " -flags +cgop -sc_threshold 1000000000";
  if (k.sound) args += " -c:a mp2 -ac 2 -shortest";
  int status = -1;
  const std::string out = run("ffmpeg -v error -y " + args + " -f " + k.as + " " + q(file) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  return file;
}

// Checksums of ffmpeg's decode of every picture, blue, green, red, alpha,
// the top row first.
std::vector<std::string> ffmpegSums(const std::string& file)
{
  return frameSums(run("ffmpeg -v error -i " + q(file) + " -map 0:v -fps_mode passthrough -sws_flags " +
                       klmedia::kScaleFlagsText + " -pix_fmt bgra -f framemd5 -"));
}

class MpegImport : public ::testing::TestWithParam<Mpeg> {};

TEST_P(MpegImport, EveryFrameIsFfmpegsInOrderAtRandomAndByJumps)
{
  const Mpeg& k = GetParam();
  const std::string file = makeMpeg(k);
  const std::vector<std::string> want = ffmpegSums(file);
  ASSERT_EQ(int(want.size()), k.frames);
  std::string error;
  auto sumAt = [&](klmedia::VideoReader& r, int f) {
    const int w = r.facts().width, h = r.facts().height;
    std::vector<uint8_t> px(size_t(w) * h * 4);
    if (!r.seek(f / r.facts().frameRate, &error) || !r.convert({px.data(), ptrdiff_t(w) * 4, w, h}))
      return "frame " + std::to_string(f) + " fails: " + error;
    uint8_t sum[16];
    av_md5_sum(sum, px.data(), int(px.size()));
    char text[33];
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", sum[i]);
    return std::string(text);
  };
  {
    klmedia::VideoReader r;
    ASSERT_TRUE(r.open(file, &error)) << error;
    for (int f = 0; f < k.frames; ++f) ASSERT_EQ(sumAt(r, f), want[size_t(f)]) << "in order, frame " << f;
  }
  // At random, a reader each: the frames furthest from the key picture
  // before them among them.
  std::vector<int> picks;
  for (int key = 0; key < k.frames; key += k.gop)
    picks.insert(picks.end(), {std::min(key + k.gop - 1, k.frames - 1), std::min(key + 2 * k.gop / 3, k.frames - 1)});
  std::mt19937 rng(uint32_t(k.gop) * 7 + k.sound);
  for (int i = 0; i < 12; ++i) picks.push_back(int(rng() % uint32_t(k.frames)));
  std::shuffle(picks.begin(), picks.end(), rng);
  if (picks.size() > 24) picks.resize(24);
  for (int f : picks) {
    klmedia::VideoReader r;
    ASSERT_TRUE(r.open(file, &error)) << error;
    EXPECT_EQ(sumAt(r, f), want[size_t(f)]) << "at random, frame " << f;
    EXPECT_LE(r.decoded(), k.gop + 8) << "at random, frame " << f;
  }
  // One reader jumping through the file, a few frames in order after each.
  klmedia::VideoReader r;
  ASSERT_TRUE(r.open(file, &error)) << error;
  std::vector<int> jumps = {k.frames - 1, 0, k.frames / 2, k.frames / 2 - 1, k.frames - 2, 1};
  for (int i = 0; i < 10; ++i) jumps.push_back(int(rng() % uint32_t(k.frames)));
  for (int at : jumps)
    for (int f = at; f < std::min(at + 3, k.frames); ++f) EXPECT_EQ(sumAt(r, f), want[size_t(f)]) << "jumping, frame " << f;
}

INSTANTIATE_TEST_SUITE_P(KeyPictures, MpegImport,
                         ::testing::Values(Mpeg{"g1_sound", 1, true, false, "vob", 800},
                                           Mpeg{"g12", 12, false, false, "vob", 800},
                                           Mpeg{"g100_sound", 100, true, false, "vob", 800},
                                           Mpeg{"g100_closed", 100, false, true, "vob", 800},
                                           Mpeg{"g150_sound_closed", 150, true, true, "mpeg", 800},
                                           Mpeg{"g300_sound", 300, true, false, "vob", 3000},
                                           Mpeg{"g600_sound", 600, true, false, "mpeg", 2100},
                                           Mpeg{"g600_closed", 600, false, true, "vob", 2100},
                                           Mpeg{"g12_m2v", 12, false, false, "mpeg2video", 800, "m2v"},
                                           Mpeg{"g150", 150, false, false, "vob", 1500},
                                           Mpeg{"g300_mpv", 300, false, false, "mpeg1video", 1000, "mpv"},
                                           Mpeg{"g600_m2v", 600, false, false, "mpeg2video", 2100, "m2v"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream cut inside the header of a picture, and one cut at half: the clip
// holds the pictures ffmpeg decodes from it, every one of them is ffmpeg's,
// and a time past the last is refused.
TEST(MpegImportCut, AStreamCutShortHoldsThePicturesItDecodes)
{
  const std::string whole = makeMpeg({"g12_cut", 12, true, false, "vob", 1500});
  std::vector<char> bytes;
  {
    std::ifstream in(whole, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(bytes.size(), 1u << 20);
  // The first picture header past the middle: the cut leaves its first
  // bytes and none of its slices.
  size_t header = bytes.size() / 2;
  while (header + 8 < bytes.size() &&
         !(bytes[header] == 0 && bytes[header + 1] == 0 && bytes[header + 2] == 1 && bytes[header + 3] == 0))
    ++header;
  ASSERT_LT(header + 8, bytes.size());
  const struct {
    const char* what;
    size_t size;
  } cuts[] = {{"inside a picture's header", header + 6}, {"at half", bytes.size() / 2}};
  int n = 0;
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.what);
    const std::string file = gf::dir() + "/keys-cut-" + std::to_string(n++) + ".mpg";
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      ASSERT_TRUE(out.write(bytes.data(), std::streamsize(c.size)));
    }
    const std::vector<std::string> want = ffmpegSums(file);
    klmedia::VideoReader r;
    std::string error;
    ASSERT_TRUE(r.open(file, &error)) << error;
    const klmedia::Facts& f = r.facts();
    EXPECT_EQ(std::lround(f.videoEnd * f.frameRate), long(want.size()));
    const int w = f.width, h = f.height;
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (size_t k = 0; k < want.size(); ++k) {
      ASSERT_TRUE(r.seek(double(k) / f.frameRate, &error)) << "frame " << k << ": " << error;
      ASSERT_TRUE(r.convert({px.data(), ptrdiff_t(w) * 4, w, h}));
      uint8_t sum[16];
      av_md5_sum(sum, px.data(), int(px.size()));
      char text[33];
      for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", sum[i]);
      ASSERT_EQ(text, want[k]) << "frame " << k;
    }
    EXPECT_FALSE(r.seek((double(want.size()) + 0.5) / f.frameRate, &error)) << "a time past the last picture";
  }
}

} // namespace
