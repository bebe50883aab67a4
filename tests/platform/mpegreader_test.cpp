// The MPEG reader reading ahead, and over a long file.
//
// Reading ahead: once frames are asked for in order it
// decodes the next ones on a thread of its own. Whatever the caller asks
// after that (the next frame, a jump, a step back, the same frame again, the
// other conversion, sound through the same reader, a close, a file that ends
// early), every answer is the one a reader that does not read ahead gives,
// byte for byte.
#include "command.h"
#include "keeptimes.h"
#include "klmpegreader.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// A file ffmpeg makes under the test home from the arguments before the
// output's name.
std::string made(const std::string& name, const std::string& args)
{
  const std::string p = tavTestHome() + "/" + name;
  int status = -1;
  command::run("ffmpeg -v error -y " + args + " " + command::quoted(p), &status);
  EXPECT_EQ(status, 0);
  return p;
}

// Two seconds of ffmpeg's moving test pattern (a key picture every twelve,
// two B pictures between) and a tone, as an MPEG-2 program stream.
const std::string& source()
{
  static const std::string path =
      made("readahead.mpg", "-f lavfi -i testsrc2=size=176x144:rate=25 -f lavfi -i "
                            "sine=frequency=440:sample_rate=44100 -t 2 -c:v mpeg2video -g 12 -bf 2 -c:a mp2 -ac 2 "
                            "-f mpeg");
  return path;
}

struct Step {
  enum Op { Rows, Pixels, Sound, Close, Cut } op;
  int32_t at = 0; // the frame; the first sample, or -1 for where the last read ended
  int32_t n = 0;  // sample frames read
};

// The answers to the steps, each its result and the bytes it gave, from a
// reader over a copy of the file.
std::vector<std::vector<uint8_t>> answers(const std::vector<Step>& steps, bool ahead, const std::string& copy)
{
  std::filesystem::copy_file(source(), copy, std::filesystem::copy_options::overwrite_existing);
  // Read whenever the reader would start reading ahead.
  setenv("TAV_READ_AHEAD", ahead ? "1" : "0", 1);
  std::string name = copy;
  klmpeg::Reader r;
  auto open = [&] {
    klmpeg::prepare(&r);
    r.fileName = name.data();
    return klmpeg::open(&r);
  };
  std::vector<std::vector<uint8_t>> out;
  out.push_back({uint8_t(open())});
  for (const Step& s : steps) {
    std::vector<uint8_t> got;
    switch (s.op) {
    case Step::Rows:
      got.push_back(uint8_t(klmpeg::decodeFrame(&r, s.at)));
      if (got[0] == 0) got.insert(got.end(), r.rows, r.rows + size_t(r.pitch) * r.height);
      break;
    case Step::Pixels: {
      std::vector<uint8_t> px(size_t(r.width) * r.height * 4, 0xA5);
      got.push_back(uint8_t(klmpeg::decodeFrame32(&r, s.at, px.data())));
      got.insert(got.end(), px.begin(), px.end());
      break;
    }
    case Step::Sound: {
      if (s.at >= 0) got.push_back(uint8_t(klmpeg::seekAudio(&r, s.at)));
      std::vector<uint8_t> pcm(size_t(s.n) * r.bytesPerFrame);
      got.push_back(uint8_t(klmpeg::readAudio(&r, pcm.data(), s.n) == s.n));
      got.insert(got.end(), pcm.begin(), pcm.end());
      break;
    }
    case Step::Close:
      klmpeg::close(&r);
      got.push_back(uint8_t(open()));
      break;
    case Step::Cut:
      // The file loses its second half under the open reader.
      std::filesystem::resize_file(copy, std::filesystem::file_size(copy) / 2);
      break;
    }
    out.push_back(std::move(got));
  }
  klmpeg::close(&r);
  unsetenv("TAV_READ_AHEAD");
  return out;
}

std::vector<Step> inOrder(Step::Op op, int32_t from, int32_t to)
{
  std::vector<Step> v;
  for (int32_t k = from; k <= to; ++k) v.push_back({op, k, 0});
  return v;
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(MpegReadAhead, AnswersAreThoseOfAReaderThatDoesNotReadAhead)
{
  using S = Step;
  const struct {
    const char* what;
    std::vector<Step> steps;
    bool fails; // some frames are not read, with or without
  } cases[] = {
      {"every frame in order, to the last", inOrder(S::Rows, 0, 49), false},
      {"jumps past what was read ahead, steps back, the same frame again, the other conversion",
       inOrder(S::Pixels, 0, 5) + std::vector<Step>{{S::Pixels, 30}, {S::Pixels, 31}, {S::Pixels, 32}, {S::Pixels, 10},
                                                    {S::Pixels, 11}, {S::Pixels, 11}, {S::Rows, 11}, {S::Rows, 12},
                                                    {S::Pixels, 13}, {S::Pixels, 15}, {S::Pixels, 16}, {S::Pixels, 14},
                                                    {S::Rows, 40}, {S::Rows, 39}, {S::Rows, 40}, {S::Rows, 41}},
       false},
      {"sound through the same reader between frames",
       inOrder(S::Pixels, 0, 3) + std::vector<Step>{{S::Sound, 0, 1764}} + inOrder(S::Pixels, 4, 8) +
           std::vector<Step>{{S::Sound, -1, 1764}, {S::Pixels, 9}, {S::Sound, 30000, 500}, {S::Pixels, 10},
                             {S::Pixels, 11}, {S::Pixels, 12}, {S::Sound, 100, 300}},
       false},
      {"closed while reading ahead, then read again",
       inOrder(S::Rows, 0, 2) + std::vector<Step>{{S::Close}} + inOrder(S::Rows, 3, 6) + std::vector<Step>{{S::Close}},
       false},
      {"the file cut short while reading ahead", inOrder(S::Pixels, 0, 2) + std::vector<Step>{{S::Cut}} +
                                                     inOrder(S::Pixels, 3, 49) + std::vector<Step>{{S::Pixels, 1}},
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string copy = tavTestHome() + "/readahead-" + std::to_string(n++) + ".mpg";
    const auto without = answers(c.steps, false, copy);
    const auto with = answers(c.steps, true, copy);
    ASSERT_EQ(with.size(), without.size());
    ASSERT_EQ(without[0], std::vector<uint8_t>{0}); // opened
    bool failed = false;
    for (size_t i = 0; i < with.size(); ++i) {
      EXPECT_TRUE(with[i] == without[i]) << "answer " << i;
      const Step::Op op = i > 0 ? c.steps[i - 1].op : Step::Close;
      failed |= (op == Step::Rows || op == Step::Pixels) && with[i][0] != 0;
    }
    EXPECT_EQ(failed, c.fails);
  }
}

} // namespace

// A long program stream (three minutes of small pictures, a key picture a
// second, Layer II sound) read as the readers read it and through an index
// of the whole file; what each read from the file, counted by the reader.
namespace {

constexpr int kGop = 25; // frames from one key picture to the next

const std::string& longSource()
{
  static const std::string path =
      made("long.mpg", "-f lavfi -i testsrc2=size=176x144:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                       "-t 180 -c:v mpeg2video -g 25 -bf 2 -b:v 800k -c:a mp2 -b:a 64k -f mpeg");
  return path;
}

// Another long program stream, as ffmpeg makes one without being told more:
// no B pictures, a key picture every twelve, and mono Layer II sound at its
// default bit rate, nearly half of the stream.
const std::string& plainLongSource()
{
  static const std::string path =
      made("plainlong.mpg", "-f lavfi -i testsrc2=size=352x288:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                            "-t 180 -c:v mpeg2video -b:v 400k -g 12 -c:a mp2 -f vob");
  return path;
}

// The same pictures as a video elementary stream, which has no stamps to go by.
const std::string& longElementary()
{
  static const std::string path =
      made("long.m2v", "-i " + command::quoted(longSource()) + " -c:v copy -an -f mpeg2video");
  return path;
}

struct Opened {
  std::string name;
  klmpeg::Reader r;
  int result = -1;
  explicit Opened(const std::string& file, klmpeg::Indexing how = klmpeg::Indexing::AsNeeded,
                  bool (*stop)(void*) = nullptr, void* data = nullptr)
      : name(file)
  {
    klmpeg::prepare(&r);
    r.fileName = name.data();
    r.stop = stop;
    r.stopData = data;
    result = klmpeg::open(&r, how);
  }
  ~Opened() { klmpeg::close(&r); }
  std::vector<uint8_t> frame(int32_t k)
  {
    if (klmpeg::decodeFrame(&r, k) != 0) return {};
    return std::vector<uint8_t>(r.rows, r.rows + size_t(r.pitch) * r.height);
  }
  std::vector<uint8_t> sound(int64_t at, int32_t n)
  {
    std::vector<uint8_t> pcm(size_t(n) * r.bytesPerFrame);
    if (klmpeg::seekAudio(&r, at) != 0 || klmpeg::readAudio(&r, pcm.data(), n) != n) return {};
    return pcm;
  }
};

// A copy of a long file under a name of its own: a file no reader of this
// program has learnt yet.
std::string freshCopy(const std::string& tag, const std::string& from = longSource())
{
  const std::string copy = tavTestHome() + "/long-" + tag + std::filesystem::path(from).extension().string();
  std::filesystem::copy_file(from, copy, std::filesystem::copy_options::overwrite_existing);
  return copy;
}

TEST(MpegLongFile, OpenReadsAPartAndAJumpReadsAboutOneGroupOfPictures)
{
  const std::string file = freshCopy("jumps");
  const int64_t size = int64_t(std::filesystem::file_size(file));
  Opened a(file);
  ASSERT_EQ(a.result, 0);
  ASSERT_EQ(a.r.frameCount, 4500);
  EXPECT_LT(klmpeg::bytesRead(&a.r), size / 4) << "open read the file whole";
  // A jump decodes from the key picture before the frame and reads what
  // finding it takes: a few groups at most, wherever in the file it lands.
  const double group = double(size) / a.r.frameCount * kGop;
  std::mt19937 rng(11);
  int64_t total = 0;
  constexpr int kJumps = 24;
  for (int i = 0; i < kJumps; ++i) {
    const int32_t k = int32_t(rng() % uint32_t(a.r.frameCount));
    const int64_t before = klmpeg::bytesRead(&a.r);
    ASSERT_EQ(klmpeg::decodeFrame(&a.r, k), 0) << k;
    const int64_t read = klmpeg::bytesRead(&a.r) - before;
    EXPECT_LE(read, 4 * group + (128 << 10)) << "frame " << k;
    total += read;
  }
  EXPECT_LE(total / kJumps, 3 * group);
  // Sound far into the file, each place behind the last, reads from about
  // two seconds before it.
  const double second = double(size) / 180;
  std::vector<uint8_t> pcm(4410 * size_t(a.r.bytesPerFrame));
  std::vector<int64_t> places;
  for (int i = 0; i < 8; ++i) places.push_back(40 * 44100 + int64_t(rng() % uint32_t(a.r.sampleCount - 50 * 44100)));
  std::sort(places.rbegin(), places.rend());
  for (int64_t s : places) {
    const int64_t before = klmpeg::bytesRead(&a.r);
    ASSERT_EQ(klmpeg::seekAudio(&a.r, s), 0);
    ASSERT_EQ(klmpeg::readAudio(&a.r, pcm.data(), 4410), 4410);
    EXPECT_LE(klmpeg::bytesRead(&a.r) - before, 4 * second + (128 << 10)) << "sample " << s;
  }
}

TEST(MpegLongFile, FramesAndSoundAreThoseOfTheWholeIndex)
{
  for (const std::string& file : {longSource(), longElementary(), plainLongSource()}) {
    SCOPED_TRACE(file);
    Opened whole(file, klmpeg::Indexing::Whole), part(file);
    ASSERT_EQ(whole.result, 0);
    ASSERT_EQ(part.result, 0);
    EXPECT_EQ(part.r.frameCount, whole.r.frameCount);
    EXPECT_EQ(part.r.sampleCount, whole.r.sampleCount);
    EXPECT_EQ(part.r.hasAudio, whole.r.hasAudio);
    const int32_t last = whole.r.frameCount - 1;
    // Jumps forward and back, short and long, runs in order, the ends.
    std::vector<int32_t> frames = {0, 1, 2, last, last - 1, 2000, 2001, 2002, 2003, 1990, 24, 25, 26, 4000, 3976};
    std::mt19937 rng(5);
    for (int i = 0; i < 12; ++i) {
      const int32_t k = int32_t(rng() % uint32_t(whole.r.frameCount));
      for (int32_t j = k; j < std::min(k + 4, last + 1); ++j) frames.push_back(j);
    }
    for (int32_t k : frames) {
      const std::vector<uint8_t> want = whole.frame(k);
      ASSERT_FALSE(want.empty()) << k;
      EXPECT_TRUE(part.frame(k) == want) << "frame " << k;
    }
    if (whole.r.hasAudio) {
      const int64_t rate = whole.r.sampleRate;
      // Back and forth, near and far, between the pictures.
      std::vector<int64_t> at = {0,           10 * rate, int64_t(whole.r.sampleCount) - 1000, 10 * rate + 4410,
                                 68 * rate,   131072,    int64_t(whole.r.sampleCount) - rate};
      for (int i = 0; i < 4; ++i) at.push_back(int64_t(rng() % uint32_t(whole.r.sampleCount)));
      // Within half a minute of the start the sound is decoded from there;
      // further on the long file's sound jumps, and is a decode from the
      // start's but for one in the last place here and there.
      for (int64_t s : at) {
        const std::vector<uint8_t> want = whole.sound(s, 4410), got = part.sound(s, 4410);
        ASSERT_EQ(got.size(), want.size()) << "sample " << s;
        if (s + 4410 <= 30 * rate || file == longElementary()) {
          EXPECT_TRUE(got == want) << "sample " << s;
        } else {
          int most = 0;
          for (size_t i = 0; i + 1 < got.size(); i += 2)
            most = std::max(most, std::abs(int16_t(got[i] | got[i + 1] << 8) - int16_t(want[i] | want[i + 1] << 8)));
          EXPECT_LE(most, 1) << "sample " << s;
        }
        const int32_t k = int32_t(s * 25 / rate);
        EXPECT_TRUE(part.frame(k) == whole.frame(k)) << "frame at sample " << s;
      }
    }
  }
}

TEST(MpegLongFile, ReadersOfOneFileShareWhatTheFirstLearnt)
{
  const std::string file = freshCopy("shared");
  int64_t first = 0;
  {
    Opened a(file);
    ASSERT_EQ(a.result, 0);
    first = klmpeg::bytesRead(&a.r);
  }
  // Readers opened at once on other threads, after the first closed: each
  // reads what finding the streams takes, no more.
  std::vector<std::unique_ptr<Opened>> others(4);
  std::vector<std::thread> threads;
  for (auto& o : others) threads.emplace_back([&o, &file] { o = std::make_unique<Opened>(file); });
  for (auto& t : threads) t.join();
  int64_t finding = INT64_MAX;
  for (auto& o : others) {
    ASSERT_EQ(o->result, 0);
    EXPECT_EQ(o->r.frameCount, 4500);
    finding = std::min(finding, klmpeg::bytesRead(&o->r));
  }
  for (auto& o : others) EXPECT_EQ(klmpeg::bytesRead(&o->r), finding);
  EXPECT_LT(finding, first / 2);
  // Rewritten in place keeping its size and times (a copy that keeps times,
  // or touch -r after a rewrite): its second half is gone, and it is learnt
  // again.
  const auto size = std::filesystem::file_size(file);
  replaceKeepingSizeAndTimes(
      file,
      [size](const std::string& target) {
        std::fstream f(target, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(size / 2));
        const std::vector<char> zeros(size - size / 2);
        f.write(zeros.data(), std::streamsize(zeros.size()));
        ASSERT_TRUE(f.good());
      },
      false);
  {
    Opened rewritten(file);
    ASSERT_EQ(rewritten.result, 0);
    EXPECT_LT(rewritten.r.frameCount, 2400);
  }
  // The file changed: it is learnt again.
  std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
  Opened cut(file);
  ASSERT_EQ(cut.result, 0);
  EXPECT_LT(cut.r.frameCount, 2400);
  EXPECT_GT(klmpeg::bytesRead(&cut.r), finding);
}

// A frame asked for while the file was cut short fails; the frames asked for
// after it, the file whole again, are those of the whole index: the reads of
// the failed search left nothing the next request goes on from.
TEST(MpegLongFile, AFailedSearchLeavesNothingBehind)
{
  const struct {
    const char* tag;
    const std::string& from;
  } cases[] = {{"cut-b", longSource()}, {"cut-plain", plainLongSource()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const std::string file = freshCopy(c.tag, c.from);
    const uintmax_t size = std::filesystem::file_size(file);
    std::vector<char> tail(size - size / 2);
    {
      std::ifstream in(file, std::ios::binary);
      in.seekg(std::streamoff(size / 2));
      ASSERT_TRUE(in.read(tail.data(), std::streamsize(tail.size())));
    }
    Opened whole(file, klmpeg::Indexing::Whole), part(file);
    ASSERT_EQ(part.result, 0);
    ASSERT_FALSE(part.frame(100).empty());
    std::filesystem::resize_file(file, size / 2);
    EXPECT_TRUE(part.frame(4000).empty()) << "a frame past the cut";
    {
      std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
      out.seekp(std::streamoff(size / 2));
      ASSERT_TRUE(out.write(tail.data(), std::streamsize(tail.size())));
    }
    for (int32_t k : {101, 102, 103, 104, 4000}) EXPECT_TRUE(part.frame(k) == whole.frame(k)) << "frame " << k;
  }
}

TEST(MpegLongFile, AReaderToldToStopEndsItsOpenAndKeepsNothing)
{
  struct Stop {
    int at;    // the call that answers true
    int calls = 0;
    static bool ask(void* data)
    {
      auto* s = static_cast<Stop*>(data);
      return ++s->calls >= s->at;
    }
  };
  const struct {
    std::string file;
    int at;
  } cases[] = {
      {freshCopy("stop-finding"), 1},  // while the streams are found
      {freshCopy("stop-counting"), 60}, // while the stamps are read for the counts
      {freshCopy("stop-indexing", longElementary()), 120}, // while the whole file is indexed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Stop stop{c.at};
    Opened stopped(c.file, klmpeg::Indexing::AsNeeded, Stop::ask, &stop);
    EXPECT_NE(stopped.result, 0);
    // Asked no more once it answered: the reading ended at that block.
    EXPECT_EQ(stop.calls, c.at);
    // The next reader learns the file afresh, unstopped.
    Opened next(c.file);
    ASSERT_EQ(next.result, 0);
    EXPECT_EQ(next.r.frameCount, 4500);
  }
}

} // namespace
