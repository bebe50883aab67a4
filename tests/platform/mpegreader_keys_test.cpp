// The MPEG reader over streams whose key pictures lie close together and far
// apart (1 to 600 frames), with and without sound, with open and closed
// groups of pictures, as program and as elementary streams, all made by
// ffmpeg here: every frame decodes, read in order, at random, and by one
// reader jumping through the file, and is the picture ffmpeg's own decode of
// the file gives, converted with the same flags (a checksum of each).
//
// And a stream cut short counts only the frames it holds.
#include "command.h"
#include "framesums.h"
#include "klmpegreader.h"
#include "testhome.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/md5.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The checksum of a frame's rows as ffmpeg writes the picture: top row
// first, three bytes a pixel, no padding.
std::string checksum(const klmpeg::Reader& r)
{
  std::vector<uint8_t> top;
  top.reserve(size_t(r.width) * r.height * 3);
  for (int32_t y = r.height - 1; y >= 0; --y) {
    const uint8_t* row = r.rows + size_t(y) * size_t(r.pitch);
    top.insert(top.end(), row, row + size_t(r.width) * 3);
  }
  uint8_t sum[16];
  av_md5_sum(sum, top.data(), int(top.size()));
  char text[33];
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", sum[i]);
  return text;
}

// ffmpeg's decode of the file's video, every picture it gives in order, as
// checksums of its blue, green, red rows.
std::vector<std::string> ffmpegFrames(const std::string& file)
{
  int status = -1;
  const std::string out = command::run("ffmpeg -v error -i " + command::quoted(file) +
                                           " -map 0:v -fps_mode passthrough -sws_flags " + klmpeg::kScaleFlagsText +
                                           " -pix_fmt bgr24 -f framemd5 -",
                                       &status);
  EXPECT_EQ(status, 0);
  return frameSums(out);
}

struct Kind {
  const char* name;
  int gop;       // frames from one key picture to the next
  bool sound;    // Layer II sound beside the pictures
  bool closed;   // closed groups of pictures
  const char* as; // ffmpeg's output format
  const char* ext;
  int frames = 0; // 0: three and a half groups, and 800 at least
  int count() const { return frames > 0 ? frames : std::max(3 * gop + gop / 2, 800); }
};

// Small pictures, enough frames for a few groups of the widest spacing, and
// long enough (half a megabyte and more) that the reader learns the program
// streams from their stamps rather than reading them whole.
std::string make(const Kind& k, int frames)
{
  const std::string file = tavTestHome() + "/keys-" + k.name + "." + k.ext;
  const bool mpeg1 = std::string(k.as) == "mpeg1video";
  std::string args = "-f lavfi -i testsrc2=size=176x144:rate=25";
  if (k.sound) args += " -f lavfi -i sine=frequency=440:sample_rate=44100";
  args += " -frames:v " + std::to_string(frames) + " -c:v " + (mpeg1 ? "mpeg1video" : "mpeg2video") +
          " -g " + std::to_string(k.gop) + (k.gop > 1 ? " -bf 2" : "");
  if (k.closed) args += " -flags +cgop -sc_threshold 1000000000";
  if (k.sound) args += " -c:a mp2 -ac 2 -shortest";
  int status = -1;
  command::run("ffmpeg -v error -y " + args + " -f " + k.as + " " + command::quoted(file), &status);
  EXPECT_EQ(status, 0) << k.name;
  return file;
}

struct Opened {
  std::string name;
  klmpeg::Reader r;
  int result = -1;
  explicit Opened(const std::string& file) : name(file)
  {
    klmpeg::prepare(&r);
    r.fileName = name.data();
    result = klmpeg::open(&r);
  }
  ~Opened() { klmpeg::close(&r); }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
};

TEST(MpegKeyPictures, EveryFrameIsFfmpegsInOrderAtRandomAndByJumps)
{
  const Kind kinds[] = {
      {"g1-sound", 1, true, false, "vob", "mpg"},
      {"g12", 12, false, false, "vob", "mpg"},
      {"g12-m2v", 12, false, false, "mpeg2video", "m2v"},
      {"g100-sound", 100, true, false, "vob", "mpg"},
      {"g100-closed", 100, false, true, "vob", "mpg"},
      {"g150", 150, false, false, "vob", "mpg", 1500},
      {"g150-sound-closed", 150, true, true, "mpeg", "mpg"},
      {"g300-sound", 300, true, false, "vob", "mpg", 3000},
      {"g300-mpv", 300, false, false, "mpeg1video", "mpv"},
      {"g600-sound", 600, true, false, "mpeg", "mpg"},
      {"g600-closed", 600, false, true, "vob", "mpg"},
      {"g600-m2v", 600, false, false, "mpeg2video", "m2v"},
  };
  // Each kind on its own: a failure ends its checks, not the next kind's.
  auto check = [](const Kind& k, const std::string& file) {
    const int frames = k.count();
    const std::vector<std::string> want = ffmpegFrames(file);
    ASSERT_EQ(int(want.size()), frames);

    // In order, every frame.
    {
      Opened a(file);
      ASSERT_EQ(a.result, 0);
      ASSERT_EQ(a.r.frameCount, frames);
      for (int32_t f = 0; f < frames; ++f) {
        ASSERT_EQ(klmpeg::decodeFrame(&a.r, f), 0) << "in order, frame " << f;
        ASSERT_EQ(checksum(a.r), want[size_t(f)]) << "in order, frame " << f;
      }
    }

    // At random: a reader each, and the frames furthest from the key
    // picture before them among them (the last of each group, and two
    // thirds into it).
    std::vector<int32_t> picks;
    for (int32_t key = 0; key < frames; key += k.gop) {
      picks.push_back(std::min(key + k.gop - 1, frames - 1));
      picks.push_back(std::min(key + 2 * k.gop / 3, frames - 1));
    }
    std::mt19937 rng(uint32_t(k.gop) * 7 + k.sound);
    for (int i = 0; i < 12; ++i) picks.push_back(int32_t(rng() % uint32_t(frames)));
    std::shuffle(picks.begin(), picks.end(), rng);
    if (picks.size() > 48) picks.resize(48);
    for (int32_t f : picks) {
      Opened a(file);
      ASSERT_EQ(a.result, 0);
      if (klmpeg::decodeFrame(&a.r, f) != 0) {
        ADD_FAILURE() << "at random, frame " << f << " fails";
        continue;
      }
      EXPECT_EQ(checksum(a.r), want[size_t(f)]) << "at random, frame " << f;
    }

    // One reader jumping through the file: forward and back, far and near,
    // a few frames in order after each jump.
    {
      Opened a(file);
      ASSERT_EQ(a.result, 0);
      std::vector<int32_t> jumps = {frames - 1, 0, frames / 2, frames / 2 - 1, frames - 2, 1};
      for (int i = 0; i < 10; ++i) jumps.push_back(int32_t(rng() % uint32_t(frames)));
      for (int32_t at : jumps)
        for (int32_t f = at; f < std::min(at + 3, frames); ++f) {
          if (klmpeg::decodeFrame(&a.r, f) != 0) {
            ADD_FAILURE() << "jumping, frame " << f << " fails";
            continue;
          }
          EXPECT_EQ(checksum(a.r), want[size_t(f)]) << "jumping, frame " << f;
        }
    }
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const std::string file = make(k, k.count());
    check(k, file);
    std::filesystem::remove(file);
  }
}

// A stream cut inside the header of a picture, and one cut at half: the
// reader counts the pictures ffmpeg decodes from it, and every one of them
// decodes.
TEST(MpegKeyPictures, AStreamCutShortCountsTheFramesItHolds)
{
  const Kind k{"g12-cut", 12, true, false, "vob", "mpg"};
  const std::string whole = make(k, 1500);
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
    const std::string file = tavTestHome() + "/keys-cut-" + std::to_string(n++) + ".mpg";
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      ASSERT_TRUE(out.write(bytes.data(), std::streamsize(c.size)));
    }
    const std::vector<std::string> want = ffmpegFrames(file);
    Opened a(file);
    ASSERT_EQ(a.result, 0);
    EXPECT_EQ(a.r.frameCount, int32_t(want.size()));
    for (int32_t f = 0; f < a.r.frameCount; ++f) ASSERT_EQ(klmpeg::decodeFrame(&a.r, f), 0) << "frame " << f;
  }
}

} // namespace
