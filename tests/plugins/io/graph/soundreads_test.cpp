// The media reader's sound where files are less tidy, on files ffmpeg makes
// at test time: a jump in the sound's stamps (recordings joined with `cat`,
// a clock set forward by hours) read in bounded memory with the sound right
// on either side; MP3 and other sound files from their first sample, against
// ffmpeg's decode; and a file written over in place under the same size and
// modification time, learnt afresh.
#include "graphfiles.h"
#include "klmediareader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// The address checker's allocator interface (its header comes with clang only).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t), void (*)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void*);
}
#define TAV_COUNTS_ALLOCATIONS 1
#endif

namespace {

using gf::q;
using gf::run;

// The bytes the process holds, and the most it held since the last mark:
// counted by the address checker's allocation hooks, which see every
// allocation, libav's included.
#if TAV_COUNTS_ALLOCATIONS
std::atomic<long long> g_live{0}, g_peak{0};

void onMalloc(const volatile void*, size_t size)
{
  const long long now = g_live += (long long)size;
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

void onFree(const volatile void* p) { g_live -= (long long)__sanitizer_get_allocated_size(p); }

bool countAllocations()
{
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
  return installed;
}
#endif

// The most bytes `work` held at once beyond what was held before it; -1
// where allocations are not counted.
template <class Work> long long peakOf(Work work)
{
#if TAV_COUNTS_ALLOCATIONS
  if (countAllocations()) {
    const long long before = g_live.load();
    g_peak = before;
    work();
    return g_peak.load() - before;
  }
#endif
  work();
  return -1;
}

// The level of one frequency in a channel of interleaved sound (the
// amplitude of a sine of it).
double level(const std::vector<float>& s, int channels, int rate, double hz, size_t from, size_t count)
{
  double re = 0, im = 0;
  for (size_t i = 0; i < count; ++i) {
    const double a = 2 * M_PI * hz * double(i) / rate;
    re += s[(from + i) * size_t(channels)] * std::cos(a);
    im += s[(from + i) * size_t(channels)] * std::sin(a);
  }
  return 2 * std::hypot(re, im) / double(count);
}

// A recording of pictures and a tone, its stamps moved on by offset seconds.
std::string recording(const std::string& name, int hz, int offset, bool video)
{
  const std::string path = gf::dir() + "/" + name;
  int status = -1;
  const std::string out =
      run("ffmpeg -v error -y " + std::string(video ? "-f lavfi -i testsrc2=size=160x120:rate=25 " : "") +
              "-f lavfi -i aevalsrc='0.1*sin(" + std::to_string(hz) + "*2*PI*t)|0.1*sin(" + std::to_string(hz) +
              "*2*PI*t)':s=48000 -t 3 " + (video ? "-c:v mpeg2video " : "") + "-c:a aac -output_ts_offset " + std::to_string(offset) +
              " -f mpegts " + q(path) + " 2>&1",
          &status);
  EXPECT_EQ(status, 0) << out;
  return path;
}

TEST(SoundGaps, AReadAcrossAJumpInTheStampsHoldsNoMoreThanItsSpan)
{
  const double tone = 0.1;
  const struct {
    const char* name;
    int hours;
    bool video;
  } cases[] = {{"two recordings joined", 2, true}, {"sound stamps ten hours on", 10, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stem = std::string(c.video ? "joined" : "jump") + std::to_string(c.hours);
    const std::string a = recording(stem + "-a.ts", 440, 0, c.video);
    const std::string b = recording(stem + "-b.ts", 660, c.hours * 3600, c.video);
    const std::string joined = gf::dir() + "/" + stem + ".ts";
    ASSERT_EQ(std::system(("cat " + q(a) + " " + q(b) + " > " + q(joined)).c_str()), 0);

    klmedia::AudioReader r;
    std::string error;
    ASSERT_TRUE(r.open(joined, &error)) << error;
    const int rate = 48000, channels = 2;
    const int64_t later = int64_t(c.hours) * 3600 * rate; // the second part, where the first starts
    // The tone over a span's first and last fifth of a second: the first
    // part's, the second's, or silence (0).
    const struct {
      const char* what;
      int64_t n0, count;
      int head, tail;
    } reads[] = {
        {"the first part", rate, rate / 5, 440, 440},
        {"across the first part's end", rate * 2 + rate / 2, rate, 440, 0},
        {"within the gap", later / 2, rate / 5, 0, 0},
        {"into the second part", later - rate / 2, rate, 0, 660},
        {"the second part", later + rate, rate / 5, 660, 660},
        {"back to the first part", rate + rate / 5, rate / 5, 440, 440},
        {"across the first part's end again", rate * 2 + rate / 2, rate, 440, 0},
    };
    for (const auto& s : reads) {
      SCOPED_TRACE(s.what);
      std::vector<float> out(size_t(s.count) * channels);
      bool ok = false;
      const long long held = peakOf([&] { ok = r.read(s.n0, s.count, rate, channels, out.data(), &error); });
      ASSERT_TRUE(ok) << error;
      if (held >= 0) { EXPECT_LT(held, 32ll << 20) << "bytes held for one read of " << s.count << " samples"; }
      const size_t fifth = size_t(rate / 5);
      for (const bool head : {true, false}) {
        const size_t at = head ? 0 : size_t(s.count) - fifth;
        const int hz = head ? s.head : s.tail;
        SCOPED_TRACE(head ? "its head" : "its tail");
        if (hz) {
          EXPECT_NEAR(level(out, channels, rate, hz, at, fifth), tone, 0.01);
          EXPECT_LT(level(out, channels, rate, hz == 440 ? 660 : 440, at, fifth), 0.005) << "the other part's tone";
        } else {
          const auto from = out.begin() + ptrdiff_t(at) * channels, to = from + ptrdiff_t(fifth) * channels;
          EXPECT_EQ(*std::max_element(from, to), 0.0f);
          EXPECT_EQ(*std::min_element(from, to), 0.0f);
        }
      }
    }
  }
}

// The first 50 ms of a sound file, read after a later span, equal ffmpeg's
// decode of them: nothing before the first packet is lost or put in front.
TEST(SoundStart, SoundFilesStartAtTheirFirstSample)
{
  const std::string cover = gf::dir() + "/cover.png";
  int status = -1;
  run("ffmpeg -v error -y -f lavfi -i color=c=red:s=64x64 -frames:v 1 " + q(cover), &status);
  ASSERT_EQ(status, 0);
  const std::string tone = " -t 2 -f lavfi -i aevalsrc='0.4*sin(440*2*PI*t)|0.3*sin(660*2*PI*t)*cos(3*t)':s=44100 ";
  const struct {
    const char* name;
    std::string args;
  } cases[] = {
      {"tone.mp3", tone + "-c:a libmp3lame -b:a 128k"},
      {"cover.mp3", tone + "-i " + q(cover) + " -map 0:a -map 1:v -c:a libmp3lame -b:a 128k -c:v png -frames:v 1 "
                           "-disposition:v attached_pic -id3v2_version 3"},
      {"noxing.mp3", tone + "-c:a libmp3lame -b:a 96k -write_xing 0"},
      {"tone.wav", tone + "-c:a pcm_s16le"},
      {"tone.ogg", tone + "-c:a libvorbis"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = gf::dir() + "/start-" + c.name;
    const std::string made = run("ffmpeg -v error -y" + c.args + " " + q(path) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << made;
    const std::string raw = run("ffmpeg -v error -i " + q(path) + " -map 0:a:0 -f f32le -");
    std::vector<float> want(raw.size() / 4);
    std::memcpy(want.data(), raw.data(), want.size() * 4);
    const int rate = 44100, channels = 2, count = rate / 20;
    ASSERT_GE(want.size(), size_t(count) * channels);

    klmedia::AudioReader r;
    std::string error;
    ASSERT_TRUE(r.open(path, &error)) << error;
    std::vector<float> got(size_t(count) * channels);
    ASSERT_TRUE(r.read(rate, count, rate, channels, got.data(), &error)) << error;
    ASSERT_TRUE(r.read(0, count, rate, channels, got.data(), &error)) << error;
    double worst = 0;
    size_t at = 0;
    for (size_t i = 0; i < got.size(); ++i)
      if (std::fabs(got[i] - want[i]) > worst) worst = std::fabs(got[i] - want[i]), at = i / channels;
    EXPECT_LT(worst, 1e-4) << "worst at sample " << at;
  }
}

// A WAV file of the tone, `seconds` long, padded by a chunk no reader reads
// to `bytes` in all (0: no padding).
std::string wave(double seconds, size_t bytes)
{
  const int rate = 48000;
  const size_t samples = size_t(seconds * rate), data = samples * 4;
  bytes = std::max<size_t>(bytes, 44 + data);
  auto le = [](std::string& s, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) s += char(v >> (8 * i));
  };
  std::string w = "RIFF";
  le(w, uint32_t(bytes - 8), 4);
  w += "WAVEfmt ";
  le(w, 16, 4), le(w, 1, 2), le(w, 2, 2), le(w, rate, 4), le(w, rate * 4, 4), le(w, 4, 2), le(w, 16, 2);
  const size_t pad = bytes - w.size() - 8 - data;
  if (pad >= 8) {
    w += "JUNK";
    le(w, uint32_t(pad - 8), 4);
    w.append(pad - 8, '\0');
  }
  w += "data";
  le(w, uint32_t(data), 4);
  for (size_t i = 0; i < samples; ++i) {
    const auto v = uint16_t(int16_t(std::lround(8000 * std::sin(2 * M_PI * 440 * double(i) / rate))));
    le(w, v, 2), le(w, v, 2);
  }
  return w;
}

TEST(SharedFile, BytesWrittenOverInPlaceUnderTheSameSizeAndTimeAreLearntAfresh)
{
  const std::string longer = wave(2, 0);
  const std::string path = gf::dir() + "/rewritten.wav";
  std::ofstream(path, std::ios::binary) << longer;
  klmedia::AudioReader first;
  std::string error;
  ASSERT_TRUE(first.open(path, &error)) << error;
  EXPECT_NEAR(first.facts().duration, 2.0, 0.01);
  struct stat was {};
  ASSERT_EQ(stat(path.c_str(), &was), 0);

  // A second of sound in as many bytes, written over the same inode, its
  // modification time set back: only the change time tells.
  const std::string shorter = wave(1, longer.size());
  ASSERT_EQ(shorter.size(), longer.size());
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, shorter.data(), shorter.size(), 0), ssize_t(shorter.size()));
  close(fd);
  const timespec times[2] = {was.st_atim, was.st_mtim};
  struct stat now {};
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  do { // the change time is coarser than the clock: set the time again until it moved on
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ASSERT_EQ(stat(path.c_str(), &now), 0);
    if (now.st_ctim.tv_sec != was.st_ctim.tv_sec || now.st_ctim.tv_nsec != was.st_ctim.tv_nsec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < until);
  ASSERT_EQ(now.st_ino, was.st_ino);
  ASSERT_EQ(now.st_size, was.st_size);
  ASSERT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
  ASSERT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);

  klmedia::AudioReader second;
  ASSERT_TRUE(second.open(path, &error)) << error;
  EXPECT_NEAR(second.facts().duration, 1.0, 0.01) << "the file as it is now";
  std::vector<float> out(48000 / 5 * 2);
  ASSERT_TRUE(second.read(48000 / 2, 48000 / 5, 48000, 2, out.data(), &error)) << error;
  EXPECT_NEAR(level(out, 2, 48000, 440, 0, 48000 / 5), 8000.0 / 32768, 0.01);
}

} // namespace
