// The writer layer alone: exact frame rates, what it refuses before a
// byte is written, a file that cannot be written whole, and a file written
// on the caller's thread against one written on its own thread.
#include "klavwriter.h"

#include "tests/support/command.h"
#include "tests/support/filesizelimit.h"
#include "tests/support/taskprio.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string dirFor(const std::string& name)
{
  const fs::path p = fs::path(tavTestHome()) / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p.string();
}

// A moving pattern of BGRA rows, top row first, and a tone.
std::vector<uint8_t> pattern(int w, int h, int k)
{
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = px.data() + (size_t(y) * w + x) * 4;
      p[0] = uint8_t(x * 255 / w);
      p[1] = uint8_t(y * 255 / h);
      p[2] = uint8_t((x + y + k * 8) & 255);
      p[3] = 255;
    }
  return px;
}

std::vector<int16_t> tone(size_t frames, int channels, size_t first, int rate)
{
  std::vector<int16_t> v(frames * size_t(channels));
  for (size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      v[i * channels + c] = int16_t(8000 * std::sin(2 * M_PI * 440.0 * double(first + i) / rate));
  return v;
}

struct Written {
  bool opened = false, whole = false, writeFailed = false;
  std::string error;
};

Written write(const klavw::Settings& s, const std::string& path, int frames)
{
  Written w;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0) << path;
  std::unique_ptr<klavw::Writer> out = klavw::Writer::Open(s, fd, &w.error);
  w.opened = out != nullptr;
  if (out) {
    const int perFrame = s.sampleRate * s.rateDen / s.rateNum;
    for (int k = 0; k < frames && !out->failed(); ++k) {
      const std::vector<uint8_t> px = pattern(s.width, s.height, k);
      out->picture(px.data(), ptrdiff_t(s.width) * 4);
      if (s.sampleRate) {
        const std::vector<int16_t> pcm = tone(size_t(perFrame), s.channels, size_t(k) * perFrame, s.sampleRate);
        out->sound(pcm.data(), size_t(perFrame));
      }
    }
    w.whole = out->finish();
    w.writeFailed = out->writeFailed();
    if (!w.whole) w.error = out->error();
  }
  ::close(fd);
  return w;
}

std::vector<char> bytes(const std::string& file)
{
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace

TEST(AvWriter, RatesOfTheThousandAndOneFamilyStayExact)
{
  const struct {
    double fps;
    int num, den;
  } cases[] = {
      {29.97, 30000, 1001}, {30000 / 1001.0, 30000, 1001}, {23.976, 24000, 1001}, {59.94, 60000, 1001},
      {47.952, 48000, 1001}, {25, 25, 1},  {30, 30, 1},   {24, 24, 1},    {12.5, 25, 2},   {50, 50, 1},
      {5, 5, 1},
  };
  for (const auto& c : cases) {
    int num = 0, den = 0;
    klavw::ExactRate(c.fps, &num, &den);
    EXPECT_EQ(num, c.num) << c.fps;
    EXPECT_EQ(den, c.den) << c.fps;
  }
}

TEST(AvWriter, WhatCannotBeWrittenIsRefusedBeforeAnyByteWithItsReason)
{
  const std::string dir = dirFor("avwriter_refused");
  const struct {
    klavw::Kind kind;
    int width, height, rateNum, channels;
    const char* says;
  } cases[] = {
      {klavw::Kind::Mp4H264, 321, 240, 25, 2, "needs an even picture width and height"},
      {klavw::Kind::WebmVp9, 320, 241, 25, 2, "needs an even picture width and height"},
      {klavw::Kind::Mp4H264, 0, 240, 25, 2, "Invalid picture size or frame rate"},
      {klavw::Kind::Mp4H264, 320, 240, 0, 2, "Invalid picture size or frame rate"},
      {klavw::Kind::Mp4H264, 320, 240, 25, 9, "Too many sound channels"},
  };
  for (const auto& c : cases) {
    klavw::Settings s;
    s.kind = c.kind;
    s.width = c.width, s.height = c.height, s.rateNum = c.rateNum, s.rateDen = 1;
    s.sampleRate = 48000, s.channels = c.channels;
    const std::string path = dir + "/refused";
    const Written w = write(s, path, 1);
    EXPECT_FALSE(w.opened);
    EXPECT_NE(w.error.find(c.says), std::string::npos) << w.error;
    EXPECT_EQ(fs::file_size(path), 0u) << c.says;
  }
}

// A file that reaches the size limit, as on a full disk: the writer says
// that the write failed, with the system's reason, and stops.
TEST(AvWriter, AFileThatCannotGrowFailsAsAWriteError)
{
  const std::string dir = dirFor("avwriter_full");
  for (klavw::Kind kind : {klavw::Kind::Mp4H264, klavw::Kind::MovProRes}) {
    klavw::Settings s;
    s.kind = kind;
    s.width = 320, s.height = 240, s.rateNum = 25, s.rateDen = 1;
    s.sampleRate = 48000, s.channels = 2;
    s.quality = 0;
    Written w;
    {
      FileSizeLimit limit(64 * 1024);
      ASSERT_TRUE(limit.ok());
      w = write(s, dir + "/full", 50);
    }
    EXPECT_TRUE(w.opened);
    EXPECT_FALSE(w.whole);
    EXPECT_TRUE(w.writeFailed);
    EXPECT_NE(w.error.find("File write error"), std::string::npos) << w.error;
  }
}

// The encoding thread changes when the work is done, never what is
// written: the same pictures and sound give the same bytes either way.
TEST(AvWriter, AFileWrittenOnItsOwnThreadIsTheFileOfOneThread)
{
  const std::string dir = dirFor("avwriter_threads");
  {
    klavw::Settings s;
    s.kind = klavw::Kind::MovProRes;
    s.width = 160, s.height = 120, s.rateNum = 30000, s.rateDen = 1001;
    s.sampleRate = 48000, s.channels = 2;
    std::vector<char> files[2];
    for (int threaded = 0; threaded < 2; ++threaded) {
      s.threaded = threaded == 1;
      const std::string path = dir + "/t" + std::to_string(threaded);
      const Written w = write(s, path, 12);
      ASSERT_TRUE(w.whole) << w.error;
      files[threaded] = bytes(path);
    }
    EXPECT_FALSE(files[0].empty());
    EXPECT_EQ(files[0], files[1]);
  }
}

// An export run from a thread of the lowest priority still encodes at the
// program's normal priority: the writer's thread and the encoder's own.
TEST(AvWriter, ItsThreadsRunAtTheProgramsNormalPriority)
{
  const std::string dir = dirFor("avwriter_prio");
  const int fd = ::open((dir + "/prio.mp4").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::unique_ptr<klavw::Writer> w;
  klavw::Settings s;
  s.width = 320, s.height = 240, s.sampleRate = 48000, s.channels = 2;
  const TavStarted started = tavStartedAtLowPriority(
      [&] {
        std::string error;
        w = klavw::Writer::Open(s, fd, &error);
        ASSERT_TRUE(w) << error;
        const std::vector<uint8_t> px = pattern(s.width, s.height, 0);
        w->picture(px.data(), ptrdiff_t(s.width) * 4);
      },
      [&] {
        if (w) {
          EXPECT_TRUE(w->finish());
        }
      });
  EXPECT_EQ(started.callerPriority.policy, SCHED_BATCH);
  EXPECT_FALSE(started.threads.empty());
  // Not the caller's: what the program's launcher gives (the main thread's
  // own may have been changed by an earlier test of this program).
  for (const TavTaskPriority& p : started.threads) {
    EXPECT_NE(p.policy, SCHED_BATCH);
    EXPECT_LT(p.nice, 19);
  }
  w.reset();
  ::close(fd);
}
