// The MPEG reader reading ahead: once frames are asked for in order it
// decodes the next ones on a thread of its own. Whatever the caller asks
// after that (the next frame, a jump, a step back, the same frame again, the
// other conversion, sound through the same reader, a close, a file that ends
// early), every answer is the one a reader that does not read ahead gives,
// byte for byte.
#include "command.h"
#include "klmpegreader.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Two seconds of ffmpeg's moving test pattern (a key picture every twelve,
// two B pictures between) and a tone, as an MPEG-2 program stream.
const std::string& source()
{
  static const std::string path = [] {
    const std::string p = tavTestHome() + "/readahead.mpg";
    int status = -1;
    command::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 -f lavfi -i "
                 "sine=frequency=440:sample_rate=44100 -t 2 -c:v mpeg2video -g 12 -bf 2 -c:a mp2 -ac 2 -f mpeg " +
                     command::quoted(p),
                 &status);
    EXPECT_EQ(status, 0);
    return p;
  }();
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
