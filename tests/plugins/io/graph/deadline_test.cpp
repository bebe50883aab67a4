// The media reader's deadline: libavformat's opens, probes and reads give up
// once their caller's deadline has passed, wherever in the file they are,
// and what a cut read learnt never becomes the file's facts for a later
// reader.
#include "graphfiles.h"
#include "klmediareader.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>

namespace {

// Passes once libavformat has asked it `asks` times: the same point of the
// reading on every run, whatever the machine's speed.
klmedia::Deadline afterAsks(int asks)
{
  auto left = std::make_shared<std::atomic<int>>(asks);
  return {[left] { return left->fetch_sub(1) <= 0; }};
}

TEST(MediaDeadline, ACutProbeAtAnyPointLeavesTheFileAsALaterProbeFindsIt)
{
  const std::string file = gf::make("deadline.mkv", "-c:v libx264 -g 10 -c:a aac -t 2");
  klmedia::Facts whole;
  std::string error;
  ASSERT_TRUE(klmedia::probeFile(file, &whole, &error)) << error;
  int cut = 0;
  for (int asks = 0; asks < 4000; asks += asks < 40 ? 1 : 97) {
    SCOPED_TRACE(asks);
    // A copy no reader has learnt yet: the cut probe is the first to learn it.
    const std::string copy = gf::dir() + "/deadline_" + std::to_string(asks) + ".mkv";
    std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
    klmedia::Facts f;
    if (!klmedia::probeFile(copy, &f, &error, afterAsks(asks))) {
      EXPECT_EQ(error, klmedia::kGaveUpText);
      ++cut;
    }
    ASSERT_TRUE(klmedia::probeFile(copy, &f, &error)) << error;
    EXPECT_EQ(f.duration, whole.duration);
    EXPECT_EQ(f.videoEnd, whole.videoEnd);
    EXPECT_EQ(f.audioEnd, whole.audioEnd);
    EXPECT_EQ(f.soundFrameSamples, whole.soundFrameSamples);
    std::filesystem::remove(copy);
  }
  EXPECT_GT(cut, 1);
}

TEST(MediaDeadline, AFileThatOnlyStartsLikeAnAviIsGivenUpAtTheDeadline)
{
  const std::string file = gf::dir() + "/zeros.avi";
  const int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  const char head[] = {'R', 'I', 'F', 'F', '\xf0', '\xff', '\xff', '\xff', 'A', 'V', 'I', ' ',
                       'L', 'I', 'S', 'T', '\x04', 0, 0, 0, 'h', 'd', 'r', 'l'};
  ASSERT_EQ(::write(fd, head, sizeof head), ssize_t(sizeof head));
  ASSERT_EQ(::ftruncate(fd, off_t(4) << 30), 0); // sparse: no disk
  ::close(fd);
  klmedia::Facts f;
  std::string error;
  // Scanning four gigabytes of nothing asks the deadline long before its end.
  EXPECT_FALSE(klmedia::probeFile(file, &f, &error, afterAsks(2000)));
  EXPECT_EQ(error, klmedia::kGaveUpText);
  klmedia::VideoReader reader;
  EXPECT_FALSE(reader.open(file, &error, afterAsks(2000)));
  EXPECT_EQ(error, klmedia::kGaveUpText);
  ::unlink(file.c_str());
}

TEST(MediaDeadline, AReadCutByItsDeadlineFailsAndTheReaderRefusesWhatFollows)
{
  const std::string file = gf::make("deadline_read.mkv", "-c:v libx264 -g 10 -an -t 2", true, false);
  klmedia::VideoReader reader;
  std::string error;
  // A deadline for the open alone: the reads after it are not held to it.
  ASSERT_TRUE(reader.open(file, &error, afterAsks(1000000))) << error;
  ASSERT_TRUE(reader.seek(1.0, &error)) << error;
  reader.setDeadline(afterAsks(0));
  EXPECT_FALSE(reader.seek(0.2, &error));
  reader.setDeadline({});
  EXPECT_FALSE(reader.seek(1.5, &error));
  klmedia::VideoReader again;
  ASSERT_TRUE(again.open(file, &error)) << error;
  EXPECT_TRUE(again.seek(1.5, &error)) << error;
}

// A span of sound the same: cut short, it is an error, not the sound's end
// and silence after it.
TEST(MediaDeadline, ASoundReadCutByItsDeadlineFailsAndTheReaderRefusesWhatFollows)
{
  const std::string file = gf::make("deadline_sound.mkv", "-c:a flac", false, true);
  std::vector<float> span(4800 * 2);
  std::string error;
  for (const double at : {1.9, 1.0}) { // a jump away, or reading on from where the last span ended
    SCOPED_TRACE(at);
    klmedia::AudioReader reader;
    ASSERT_TRUE(reader.open(file, &error, afterAsks(1000000))) << error;
    ASSERT_TRUE(reader.read(0, 4800, 48000, 2, span.data(), &error)) << error;
    reader.setDeadline(afterAsks(0));
    EXPECT_FALSE(reader.read(int64_t(at * 48000), 4800, 48000, 2, span.data(), &error));
    reader.setDeadline({});
    EXPECT_FALSE(reader.read(48000, 4800, 48000, 2, span.data(), &error));
    klmedia::AudioReader again;
    ASSERT_TRUE(again.open(file, &error)) << error;
    EXPECT_TRUE(again.read(48000, 4800, 48000, 2, span.data(), &error)) << error;
  }
}

} // namespace
