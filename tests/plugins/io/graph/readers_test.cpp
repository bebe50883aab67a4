// The readers over the import graphs: frames for times (read on, skip, seek),
// sound spans, the ends of streams; checked against ffprobe and against
// ffmpeg's own decode byte for byte.
#include "graphfiles.h"
#include "readers.h"

#include <chrono>
#include <cmath>
#include <fstream>

using namespace fg;

namespace {

using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point t)
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

int seeks(CVideoReader& r) { return r.m_pGraph->m_pGraph->seekCount(); }

// The frame for time t as the frame callbacks ask for it: Seek, then GetNext.
const uint8_t* frameAt(CVideoReader& r, double t, int* result = nullptr)
{
  const uint8_t* p = nullptr;
  int res = r.Seek(t) == 1 ? r.GetNext(&p, 1) : 0;
  if (result) *result = res;
  return res == 1 ? p : nullptr;
}

// A sound span as the sound callback asks for it.
std::vector<uint8_t> span(CAudioReader& r, double t0, double t1, int* result = nullptr)
{
  if (r.IsDiscontinuous(t0, t1)) r.Seek(t0);
  const int n = int((t1 - t0) * r.m_rate + 0.5);
  std::vector<uint8_t> buf(size_t(n) * r.m_blockSize);
  const int got = r.Read(buf.data(), n);
  if (result) *result = got;
  buf.resize(got > 0 ? size_t(got) * r.m_blockSize : 0);
  return buf;
}

} // namespace

TEST(VideoReader, EveryFrameEqualsFfmpegsDecode)
{
  for (const std::string& file : {gf::aviMjpeg(), gf::dvType2(), gf::dvType1(), gf::mpegPs()}) {
    SCOPED_TRACE(file);
    CVideoReader r;
    ASSERT_EQ(r.Open(file), 1);
    auto p = gf::probe(file, "v");
    EXPECT_EQ(r.m_width, std::stoi(p["width"]));
    EXPECT_EQ(r.m_height, std::stoi(p["height"]));
    EXPECT_DOUBLE_EQ(r.m_frameRate, gf::ratio(p["r_frame_rate"]));
    EXPECT_EQ(r.m_frameCount, std::stoi(p["nb_read_frames"]));
    if (p["duration"] != "N/A") {
      EXPECT_NEAR(r.m_duration, std::stod(p["duration"]), 1e-3);
    }
    EXPECT_EQ(r.m_fourcc, fourcc("UYVY"));
    EXPECT_EQ(r.m_stride, r.m_width * 2);

    const std::vector<uint8_t> want = gf::ffmpegFrames(file, "uyvy422", kScaleFlagsText);
    const size_t size = size_t(r.m_width) * r.m_height * 2;
    ASSERT_EQ(want.size(), size * size_t(r.m_frameCount));
    std::vector<uint8_t> got(size);
    for (int k = 0; k < r.m_frameCount; ++k) {
      ASSERT_EQ(r.Seek(k / r.m_frameRate), 1);
      ASSERT_EQ(r.Read(got.data(), 1), 1) << "frame " << k;
      ASSERT_EQ(std::memcmp(got.data(), want.data() + size * size_t(k), size), 0) << "frame " << k;
    }
    // Read on to the end: one seek, at the first frame.
    EXPECT_EQ(seeks(r), 1);
  }
}

// Every picture a key picture (MJPEG), and groups of pictures that decode
// from the last key picture (MPEG-1).
TEST(VideoReader, ReadsOnSkipsOrSeeksByTheDistance)
{
  for (const std::string& file : {gf::aviMjpeg(), gf::mpegPs()}) {
    SCOPED_TRACE(file);
    const std::vector<uint8_t> all = gf::ffmpegFrames(file, "uyvy422", kScaleFlagsText);
    CVideoReader r;
    ASSERT_EQ(r.Open(file), 1);
    const size_t size = size_t(r.m_width) * r.m_height * 2;
    const double d = 1 / r.m_frameRate;
    struct Step {
      int frame;
      int seeksAdded;
      const char* what;
    } steps[] = {
        {5, 1, "first request"},
        {5, 0, "the frame just delivered"},
        {6, 0, "one frame further"},
        {8, 0, "two frames further: one sample dropped"},
        {9, 0, "one further after a skip"},
        {7, 1, "backwards"},
        {10, 1, "three frames further"},
        {0, 1, "time 0"},
        {0, 0, "time 0 again"},
        {1, 0, "on from 0"},
        {30, 1, "far into a later group"},
        {17, 1, "back into the middle of an earlier group"},
    };
    const uint8_t* last = nullptr;
    for (const Step& s : steps) {
      SCOPED_TRACE(s.what);
      const int before = seeks(r);
      const uint8_t* p = frameAt(r, s.frame * d + d / 3);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(seeks(r) - before, s.seeksAdded);
      EXPECT_EQ(std::memcmp(p, all.data() + size * size_t(s.frame), size), 0) << "frame " << s.frame;
      if (s.seeksAdded == 0 && &s != steps && s.frame == (&s - 1)->frame) {
        EXPECT_EQ(p, last) << "the held sample again";
      }
      last = p;
    }
  }
}

TEST(VideoReader, EndsWithoutWaiting)
{
  const std::string file = gf::aviMjpeg();
  CVideoReader r;
  ASSERT_EQ(r.Open(file), 1);
  const double d = 1 / r.m_frameRate;
  ASSERT_NE(frameAt(r, (r.m_frameCount - 2) * d), nullptr);
  ASSERT_NE(frameAt(r, (r.m_frameCount - 1) * d), nullptr);
  for (double t : {r.m_frameCount * d, (r.m_frameCount + 1) * d, r.m_duration + 5}) {
    const auto start = Clock::now();
    int result = 0;
    EXPECT_EQ(frameAt(r, t, &result), nullptr);
    EXPECT_EQ(result, -2) << t;
    EXPECT_LT(msSince(start), 1000) << t;
  }

  // A file whose stream ends before the length it states: the first half
  // of a Flash video file, whose header keeps the whole length.
  const std::string cut = gf::dir() + "/short.flv";
  {
    std::ifstream in(gf::make("clip.flv", "-c:v flv1", true, false), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes.resize(bytes.size() / 2);
    std::ofstream(cut, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  }
  CVideoReader s;
  ASSERT_EQ(s.Open(cut), 1);
  // The length it states is more than the frames it holds.
  ASSERT_GT(s.m_frameCount, std::stoi(gf::probe(cut, "v").at("nb_read_frames")));
  int k = 0, result = 1;
  auto start = Clock::now();
  for (; k < s.m_frameCount && result == 1; ++k) {
    start = Clock::now();
    frameAt(s, k * d, &result);
  }
  EXPECT_EQ(result, -2);
  EXPECT_LT(k, s.m_frameCount);
  EXPECT_LT(msSince(start), 1000);
}

TEST(AudioReader, ConsecutiveSpansEqualFfmpegsDecode)
{
  struct Case {
    std::string file;
    bool exactLength; // the stated length is the length ffmpeg decodes
  } cases[] = {{gf::wave(), true}, {gf::aviMjpeg(), true}, {gf::aiff(), true},
               {gf::au(), true},   {gf::dvType2(), true},  {gf::dvType1(), false},
               {gf::mp3(), false}, {gf::mpegPs(), false},  {gf::asf(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    CAudioReader r;
    ASSERT_EQ(r.Open(c.file), 1);
    auto p = gf::probe(c.file, "a");
    EXPECT_EQ(r.m_rate, std::stoi(p["sample_rate"]));
    EXPECT_EQ(r.m_channels, std::stoi(p["channels"]));
    EXPECT_EQ(r.m_bitsPerSample, 16);
    const std::vector<uint8_t> want = gf::ffmpegPcm(c.file);
    if (c.exactLength) {
      EXPECT_EQ(size_t(r.m_totalFrames), want.size() / size_t(r.m_blockSize));
    }
    std::vector<uint8_t> got;
    for (double t = 0; t < r.m_duration; t += 0.04) {
      const std::vector<uint8_t> s = span(r, t, std::min(t + 0.04, r.m_duration));
      got.insert(got.end(), s.begin(), s.end());
    }
    ASSERT_GT(got.size(), want.size() * 9 / 10);
    const size_t n = std::min(got.size(), want.size());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), n), 0);
  }
}

TEST(AudioReader, SeeksAndTheLastSpan)
{
  for (const std::string& file : {gf::aviMjpeg(), gf::wave(), gf::dvType1()}) {
    SCOPED_TRACE(file);
    const std::vector<uint8_t> want = gf::ffmpegPcm(file);
    CAudioReader r;
    ASSERT_EQ(r.Open(file), 1);
    const size_t block = size_t(r.m_blockSize);
    // Into the middle of a sample: the first byte belongs to the seek time.
    for (int frame : {r.m_totalFrames / 2 + 37, 1001, r.m_totalFrames * 3 / 4 + 7}) {
      const double t = double(frame) / r.m_rate;
      int res = 0;
      const std::vector<uint8_t> s = span(r, t, t + 0.05, &res);
      ASSERT_GT(res, 0);
      ASSERT_LE(frame * block + s.size(), want.size());
      EXPECT_EQ(std::memcmp(s.data(), want.data() + frame * block, s.size()), 0) << frame;
      // Reading on from there continues the same stream.
      const std::vector<uint8_t> more = span(r, t + 0.05, t + 0.1);
      ASSERT_FALSE(more.empty());
      const size_t at = frame * block + s.size();
      EXPECT_EQ(std::memcmp(more.data(), want.data() + at, std::min(more.size(), want.size() - at)), 0);
    }
    // The last span is cut at the total frame count; after it nothing comes.
    const double t = double(r.m_totalFrames - 100) / r.m_rate;
    int res = 0;
    span(r, t, t + 0.5, &res);
    EXPECT_EQ(res, 100);
    span(r, t + 0.5, t + 0.6, &res);
    EXPECT_EQ(res, -2);
  }
}

TEST(AudioReader, SeekCounting)
{
  CAudioReader r;
  ASSERT_EQ(r.Open(gf::wave()), 1);
  auto count = [&] { return r.m_pGraph->m_pGraph->seekCount(); };
  const int start = count();
  span(r, 0.5, 0.54);
  EXPECT_EQ(count(), start + 1);
  span(r, 0.54, 0.58);
  span(r, 0.58, 0.62);
  EXPECT_EQ(count(), start + 1) << "spans that follow on read on";
  span(r, 0.3, 0.34);
  EXPECT_EQ(count(), start + 2);
}
