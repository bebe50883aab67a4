// The graph formats' readers over the media reader, on the files people have
// now, made by ffmpeg at test time: sizes, rates and lengths; pictures at key
// pictures, between them and at the end, read in order and by jumps, against
// ffmpeg's own decode of the same picture; the turned clip upright; the
// variable-rate clip by its stamps, its rate the one they show; a file cut
// short as long as what decodes; sound against ffmpeg's decode placed by its
// stamps, priming and pre-skip left out.
#include "graphfiles.h"
#include "readers.h"
#include "taskprio.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

namespace {

using gf::q;
using gf::run;

bool hasEncoder(const std::string& name)
{
  static const std::string list = run("ffmpeg -hide_banner -encoders 2>/dev/null");
  return list.find(" " + name + " ") != std::string::npos;
}

const char* kPattern = " -f lavfi -i testsrc2=size=160x120:rate=";
const char* kTone = " -f lavfi -i aevalsrc='0.4*sin(440*2*PI*t)|0.3*sin(660*2*PI*t)*cos(3*t)':s=48000";

// A file of a few seconds of the pattern and the tone.
std::string makeMedia(const std::string& name, const std::string& rate, const std::string& args, bool video = true,
                      bool audio = true, const std::string& length = "3")
{
  static std::map<std::string, std::string> made;
  if (auto it = made.find(name); it != made.end()) return it->second;
  const std::string path = gf::dir() + "/" + name;
  std::string in;
  if (video) in += kPattern + rate;
  if (audio) in += kTone;
  int status = -1;
  const std::string out = run("ffmpeg -v error -y" + in + " -t " + length + " " + args + " " + q(path) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << name << ": " << out;
  made[name] = path;
  return path;
}

std::vector<double> column(const std::string& text)
{
  std::vector<double> v;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == ',' || line.back() == '\r')) line.pop_back();
    if (!line.empty() && line != "N/A") v.push_back(std::stod(line));
  }
  return v;
}

double probeValue(const std::string& file, const std::string& select, const std::string& entry)
{
  const std::vector<double> v =
      column(run("ffprobe -v error -select_streams " + select + " -show_entries " + entry + " -of csv=p=0 " + q(file)));
  return v.empty() ? NAN : v.front();
}

// The stamps (seconds) of the pictures ffmpeg decodes, in order.
std::vector<double> pictureTimes(const std::string& file)
{
  return column(run("ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp_time -of csv=p=0 " +
                    q(file)));
}

// ffmpeg's decode of every picture, upright, blue, green, red, alpha, the
// top row first.
std::vector<uint8_t> ffmpegPictures(const std::string& file)
{
  const std::string out = run("ffmpeg -v error -i " + q(file) + " -map 0:v:0 -fps_mode passthrough -sws_flags " +
                              klmedia::kScaleFlagsText + " -pix_fmt bgra -f rawvideo -");
  return std::vector<uint8_t>(out.begin(), out.end());
}

// ffmpeg's decode of the sound as interleaved floats at the file's rate.
std::vector<float> ffmpegSound(const std::string& file, const std::string& args = "")
{
  const std::string out = run("ffmpeg -v error -i " + q(file) + " -map 0:a:0 " + args + " -f f32le -");
  std::vector<float> v(out.size() / 4);
  std::memcpy(v.data(), out.data(), v.size() * 4);
  return v;
}

// Mean absolute difference of two pictures of the same size, ours bottom row
// first, ffmpeg's top row first.
double difference(const uint8_t* ours, const uint8_t* theirs, int w, int h)
{
  double sum = 0;
  for (int y = 0; y < h; ++y) {
    const uint8_t* a = ours + size_t(h - 1 - y) * w * 4;
    const uint8_t* b = theirs + size_t(y) * w * 4;
    for (int x = 0; x < w * 4; ++x)
      if (x % 4 != 3) sum += std::abs(int(a[x]) - int(b[x]));
  }
  return sum / (double(w) * h * 3);
}

struct Kind {
  const char* name;
  const char* encoder; // "" when ffmpeg always has it
  std::string rate;    // of the pattern; the file's too unless vfr
  std::string args;
  bool video = true, audio = true;
  int width = 160, height = 120;
  bool vfr = false;
  const char* alias = nullptr; // the same bytes under another name
};

std::vector<Kind> kinds()
{
  const std::string h264 = " -c:v libx264 -preset veryfast -bf 2 -pix_fmt yuv420p";
  std::vector<Kind> k;
  k.push_back({"h264-2997.mp4", "libx264", "30000/1001", h264 + " -g 24 -c:a aac"});
  k.push_back({"h264-5994.mp4", "libx264", "60000/1001", h264 + " -g 50 -c:a aac"});
  k.push_back({"rotated.mp4", "libx264", "30000/1001", h264 + " -g 24 -c:a aac", true, true,
               120, 160});
  k.push_back({"vfr.mp4", "libx264", "60",
               h264 + " -g 30 -vf \"select='not(eq(mod(n\\,5)\\,1))*not(eq(mod(n\\,7)\\,3))'\" -fps_mode vfr -c:a aac",
               true, true, 160, 120, true});
  k.push_back({"open-gop.mp4", "libx264", "25",
               " -c:v libx264 -preset veryfast -bf 3 -x264-params keyint=40:min-keyint=40:open-gop=1 -c:a aac"});
  k.push_back({"bt709-full.mp4", "libx264", "25",
               h264 + " -g 20 -color_range pc -colorspace bt709 -color_primaries bt709 -color_trc bt709 -c:a aac"});
  k.push_back({"hevc10.mov", "libx265", "25",
               " -c:v libx265 -preset ultrafast -pix_fmt yuv420p10le -x265-params log-level=error:keyint=20 -tag:v "
               "hvc1 -c:a aac"});
  k.push_back({"vp9.webm", "libvpx-vp9", "30000/1001",
               " -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 24 -c:a libopus"});
  if (hasEncoder("libsvtav1"))
    k.push_back({"av1.mkv", "libsvtav1", "25", " -c:v libsvtav1 -preset 12 -g 24 -c:a libopus"});
  else
    k.push_back({"av1.mkv", "libaom-av1", "25", " -c:v libaom-av1 -cpu-used 8 -g 24 -c:a libopus"});
  // Cut out of the first without decoding: an edit list whose first picture
  // lies inside a group of pictures.
  k.push_back({"edit-list.mp4", "libx264", "30000/1001", ""});
  k.push_back({"h264.mts", "libx264", "30000/1001", h264 + " -g 24 -c:a aac -f mpegts"});
  k.push_back({"prores.mov", "prores_ks", "25", " -c:v prores_ks -profile:v 2 -c:a pcm_s16le"});
  k.push_back({"anim.gif", "gif", "10", " -c:v gif", true, false});
  k.push_back({"tone.m4a", "aac", "", " -c:a aac", false, true});
  k.push_back({"tone.flac", "flac", "", " -c:a flac", false, true});
  k.push_back({"tone.ogg", "libvorbis", "", " -c:a libvorbis", false, true});
  k.push_back({"tone.opus", "libopus", "", " -c:a libopus", false, true});
  // MP4 inside a file named as AVI: the content decides.
  k.push_back({"h264-2997.mp4", "libx264", "30000/1001", h264 + " -g 24 -c:a aac", true, true, 160, 120, false,
               "mp4-inside.avi"});
  return k;
}

void PrintTo(const Kind& k, std::ostream* os) { *os << (k.alias ? k.alias : k.name); }

// Turns the first track's picture a quarter clockwise: its track header's
// display matrix, as a phone writes it.
void turnQuarter(const std::string& path)
{
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t at = bytes.find("tkhd");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(bytes[at + 4], 0) << "a version 0 track header";
  const uint32_t matrix[9] = {0, 0x10000, 0, 0xFFFF0000u, 0, 0, 0, 0, 0x40000000};
  f.seekp(std::streamoff(at + 4 + 4 + 4 * 5 + 8 + 8));
  for (uint32_t v : matrix) {
    const char be[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    f.write(be, 4);
  }
}

std::string fileOf(const Kind& k)
{
  if (std::string(k.name) == "edit-list.mp4") {
    static const std::string cut = [&] {
      const std::string whole = fileOf(kinds().front());
      const std::string path = gf::dir() + "/edit-list.mp4";
      int status = -1;
      run("ffmpeg -v error -y -ss 0.9 -i " + q(whole) + " -t 1.5 -c copy " + q(path), &status);
      EXPECT_EQ(status, 0);
      return path;
    }();
    return cut;
  }
  std::string path = makeMedia(k.name, k.rate, k.args, k.video, k.audio);
  static bool turned = false;
  if (std::string(k.name) == "rotated.mp4" && !turned) {
    turnQuarter(path);
    turned = true;
  }
  if (k.alias) {
    const std::string alias = gf::dir() + "/" + k.alias;
    std::filesystem::copy_file(path, alias, std::filesystem::copy_options::overwrite_existing);
    path = alias;
  }
  return path;
}

class MediaFiles : public ::testing::TestWithParam<Kind> {};

// Pictures: facts, then every picture in order, then jumps in a shuffled
// order to key pictures, between them, and to the end.
TEST_P(MediaFiles, PicturesAreFfmpegsDecodeOfTheSameTime)
{
  const Kind& k = GetParam();
  if (!k.video) GTEST_SKIP() << "sound only";
  if (*k.encoder && !hasEncoder(k.encoder)) GTEST_SKIP() << "ffmpeg has no " << k.encoder;
  const std::string file = fileOf(k);
  CVideoReader r;
  ASSERT_EQ(r.Open(file), 1) << r.m_error;
  EXPECT_EQ(r.m_width, k.width);
  EXPECT_EQ(r.m_height, k.height);
  const std::vector<double> stamps = pictureTimes(file);
  ASSERT_GT(stamps.size(), 10u);
  const double start = probeValue(file, "v:0", "stream=start_time");
  const int n = int(stamps.size());
  EXPECT_EQ(r.m_variableRate, k.vfr);
  if (!k.vfr) {
    EXPECT_NEAR(r.m_frameRate, gf::ratio(k.rate), 1e-9);
    EXPECT_EQ(r.m_frameCount, n);
  }
  // The pictures last to the end of the last one.
  if (k.vfr) {
    EXPECT_NEAR(r.m_duration, probeValue(file, "v:0", "stream=duration"), 1e-3);
  } else {
    EXPECT_NEAR(r.m_duration, stamps.back() - start + 1 / r.m_frameRate, 0.0025);
  }

  const std::vector<uint8_t> want = ffmpegPictures(file);
  const size_t size = size_t(k.width) * k.height * 4;
  ASSERT_EQ(want.size(), size * size_t(n));
  auto check = [&](int frame, double t, const char* how) {
    ASSERT_EQ(r.Seek(t), 1) << how << " frame " << frame << " at " << t << ": " << r.m_error;
    const uint8_t* p = nullptr;
    ASSERT_EQ(r.GetNext(&p, 1), 1);
    const double d = difference(p, want.data() + size * size_t(frame), k.width, k.height);
    EXPECT_LT(d, 1.5) << how << " frame " << frame << " at " << t << " shows another picture";
  };
  auto timeOf = [&](int frame) { return stamps[size_t(frame)] - start; };
  // In order, each at its own stamp.
  for (int f = 0; f < n; ++f) check(f, timeOf(f), "in order");
  // By jumps: key pictures, the picture after one, pictures between, the
  // last; each at its stamp and just before the next.
  const std::vector<double> keys = column(run(
      "ffprobe -v error -select_streams v:0 -show_entries frame=key_frame -of csv=p=0 " + q(file)));
  std::vector<int> frames;
  for (int f = 1; f < n; ++f)
    if (f < int(keys.size()) && keys[size_t(f)] == 1) frames.insert(frames.end(), {f, f - 1, std::min(f + 1, n - 1)});
  for (int f : {n / 3, n / 2 + 1, n - 1, n - 2, 0, 3}) frames.push_back(f);
  std::mt19937 random(7);
  std::shuffle(frames.begin(), frames.end(), random);
  // A stamp stands for any time within half a tick of the file's clock.
  const std::string tb = run("ffprobe -v error -select_streams v:0 -show_entries stream=time_base -of csv=p=0 " + q(file));
  const double halfTick = gf::ratio(tb.substr(0, tb.find('\n'))) / 2;
  for (int f : frames) {
    check(f, timeOf(f), "jump");
    const double next = f + 1 < n ? timeOf(f + 1) : r.m_duration;
    check(f, next - 0.0015 - halfTick, "jump, just before the next");
  }
  // The last picture shows to the clip's end; past it there is none.
  check(n - 1, r.m_clipEnd - 0.001, "at the clip's end");
  EXPECT_EQ(r.Seek(r.m_clipEnd + 1), 0);
  EXPECT_FALSE(r.m_error.empty());
}

// Sound: read on span by span, and after jumps, against ffmpeg's decode
// placed by the stamps.
TEST_P(MediaFiles, SoundIsFfmpegsDecodePlacedByItsStamps)
{
  const Kind& k = GetParam();
  if (!k.audio) GTEST_SKIP() << "pictures only";
  if (*k.encoder && !hasEncoder(k.encoder)) GTEST_SKIP() << "ffmpeg has no " << k.encoder;
  const std::string file = fileOf(k);
  CAudioReader r;
  ASSERT_EQ(r.Open(file), 1) << r.m_error;
  EXPECT_EQ(r.m_rate, 48000);
  EXPECT_EQ(r.m_channels, 2);
  const std::vector<float> want = ffmpegSound(file);
  // Clip time 0: the first picture, or the first sample that is sound.
  const double firstSound = probeValue(file, "a:0", "frame=best_effort_timestamp_time -read_intervals %+2");
  const double origin = k.video ? probeValue(file, "v:0", "stream=start_time") : firstSound;
  const int64_t shift = std::llround((origin - firstSound) * 48000); // ffmpeg's sample at our 0
  EXPECT_NEAR(r.m_duration, double(want.size() / 2) / 48000 - double(shift) / 48000, 0.03);
  auto expected = [&](int64_t n, int c) {
    const int64_t i = n + shift;
    return i >= 0 && size_t(i) * 2 + 1 < want.size() ? want[size_t(i) * 2 + size_t(c)] : 0.0f;
  };
  const int span = 48000 / 25;
  std::vector<float> got(size_t(span) * 2);
  double worst = 0;
  const int64_t total = int64_t(r.m_duration * 48000);
  for (int64_t n = 0; n + span <= total; n += span) {
    ASSERT_EQ(r.Read(got.data(), n, span, 48000, 2), 1) << r.m_error;
    for (int i = 0; i < span; ++i)
      for (int c = 0; c < 2; ++c) worst = std::max(worst, double(std::fabs(got[size_t(i) * 2 + c] - expected(n + i, c))));
  }
  EXPECT_LT(worst, 1e-5) << "read on from the start";
  // Jumps, backwards and forwards: the same sound as read on, but for the
  // decoder's settling where its sound overlaps from one frame to the next.
  for (double t : {1.37, 0.52, 2.1, 0.0}) {
    const int64_t n0 = int64_t(t * 48000);
    ASSERT_EQ(r.Read(got.data(), n0, span, 48000, 2), 1) << r.m_error;
    double err = 0;
    for (int i = 0; i < span; ++i)
      for (int c = 0; c < 2; ++c) err += std::pow(got[size_t(i) * 2 + c] - expected(n0 + i, c), 2);
    EXPECT_LT(std::sqrt(err / (span * 2)), 2e-3) << "jump to " << t;
  }
}

// Sound at another rate and channel count than the file's: resampled, and
// still placed by its stamps.
TEST(MediaReader, SoundIsResampledToWhatIsAskedFor)
{
  const std::string file = makeMedia("tone.flac", "", " -c:a flac", false, true);
  CAudioReader r;
  ASSERT_EQ(r.Open(file), 1) << r.m_error;
  const std::vector<float> want = ffmpegSound(file, "-ar 32000 -ac 1");
  const int n = 32000 * 2;
  ASSERT_GE(want.size(), size_t(n));
  std::vector<float> got(static_cast<size_t>(n));
  for (int at = 0; at < n; at += 1280) ASSERT_EQ(r.Read(got.data() + at, at, 1280, 32000, 1), 1) << r.m_error;
  double err = 0, level = 0;
  for (int i = 100; i < n; ++i) {
    err += std::pow(got[size_t(i)] - want[size_t(i)], 2);
    level += std::pow(want[size_t(i)], 2);
  }
  EXPECT_LT(std::sqrt(err / level), 0.02) << "the same sound as ffmpeg's resampling";
}

// Damaged and unreadable files: a reason in words, never a crash; what a
// file cut short still holds is read, and it ends where its pictures end.
TEST(MediaReader, DamagedFilesGiveAReason)
{
  const std::string junk = gf::dir() + "/junk.mp4";
  std::ofstream(junk) << "not a media file, whatever its name says";
  CVideoReader none;
  EXPECT_EQ(none.Open(junk), 0);
  EXPECT_EQ(none.m_error, "Invalid data found when processing input");

  // A transport stream cut at half its bytes.
  const std::vector<Kind> all = kinds();
  const Kind& ts = *std::find_if(all.begin(), all.end(), [](const Kind& k) { return std::string(k.name) == "h264.mts"; });
  const std::string whole = fileOf(ts);
  std::ifstream in(whole, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string cut = gf::dir() + "/cut.mts";
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  const std::vector<double> stamps = pictureTimes(cut);
  ASSERT_GT(stamps.size(), 10u);
  CVideoReader r;
  ASSERT_EQ(r.Open(cut), 1) << r.m_error;
  const double start = probeValue(cut, "v:0", "stream=start_time");
  EXPECT_NEAR(r.m_duration, stamps.back() - start + 1 / r.m_frameRate, 0.002) << "the pictures it holds";
  const std::vector<uint8_t> want = ffmpegPictures(cut);
  const size_t size = 160 * 120 * 4;
  ASSERT_EQ(want.size(), size * stamps.size());
  // A picture it holds whole is ffmpeg's; its cut last picture is made as
  // well as the bytes allow, to the end.
  const size_t middle = stamps.size() / 2;
  ASSERT_EQ(r.Seek(stamps[middle] - start), 1) << r.m_error;
  const uint8_t* p = nullptr;
  ASSERT_EQ(r.GetNext(&p, 1), 1);
  EXPECT_LT(difference(p, want.data() + size * middle, 160, 120), 1.5);
  for (double t : {stamps.back() - start, r.m_duration - 0.001}) {
    ASSERT_EQ(r.Seek(t), 1) << r.m_error;
    EXPECT_NEAR(r.m_reader.heldTime(), stamps.back() - start, 1e-6);
  }

  // An MP4 whose pictures' bytes were wiped: its index still opens it, and
  // a picture that cannot be made says why.
  const std::string mp4 = fileOf(all.front());
  std::ifstream in2(mp4, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in2)), std::istreambuf_iterator<char>());
  const size_t mdat = data.find("mdat");
  const size_t moov = data.find("moov");
  ASSERT_NE(mdat, std::string::npos);
  ASSERT_GT(moov, mdat);
  std::fill(data.begin() + ptrdiff_t(mdat) + 4, data.begin() + ptrdiff_t(moov) - 8, '\0');
  const std::string wiped = gf::dir() + "/wiped.mp4";
  std::ofstream(wiped, std::ios::binary) << data;
  CVideoReader w;
  ASSERT_EQ(w.Open(wiped), 1) << w.m_error;
  for (double t : {0.0, 1.5, 2.9}) {
    if (w.Seek(t) != 1) {
      EXPECT_FALSE(w.m_error.empty()) << t;
    }
  }
  CAudioReader a;
  if (a.Open(wiped) == 1) {
    std::vector<float> out(4800 * 2);
    EXPECT_TRUE(a.Read(out.data(), 0, 4800, 48000, 2) == 1 || !a.m_error.empty());
  }
}

// A render worker of the lowest priority that opens a clip still decodes at
// the program's normal priority: the decoder's threads are helper threads.
TEST(MediaReader, DecoderThreadsRunAtTheProgramsNormalPriority)
{
  const std::string file = fileOf(kinds().front());
  CVideoReader r;
  const TavStarted started = tavStartedAtLowPriority([&] {
    ASSERT_EQ(r.Open(file), 1) << r.m_error;
    ASSERT_EQ(r.Seek(1.0), 1) << r.m_error;
  });
  EXPECT_EQ(started.callerPriority.policy, SCHED_BATCH);
  EXPECT_FALSE(started.threads.empty());
  for (const TavTaskPriority& p : started.threads) {
    EXPECT_NE(p.policy, SCHED_BATCH);
    EXPECT_LT(p.nice, 19);
  }
}

// Files whose pictures' rate varies, as screen recorders and phones in low
// light write them: stamps set by hand, the same pictures in MP4 and in
// Matroska (whose clock of milliseconds rounds them).
struct VariableKind {
  const char* name;
  // Seconds of picture N of the 60 a second pattern.
  const char* stamps;
  int pictures;
  double rate; // the rate the stamps show
};

std::vector<VariableKind> variableKinds()
{
  // Parts at 60, 15, 5 and 30 a second with gaps of 0.1, 2 and 0.5 s between.
  const char* parts = "if(lt(N,60),N/60,if(lt(N,90),1.1+(N-60)/15,if(lt(N,100),5.1+(N-90)/5,7.6+(N-100)/30)))";
  // 25 a second with one gap of 0.2 s in the middle: the start and the end
  // alone look constant.
  const char* gap = "if(lt(N,40),N/25,1.8+(N-40)/25)";
  return {{"parts.mp4", parts, 140, 60}, {"parts.mkv", parts, 140, 60}, {"gap.mp4", gap, 90, 25},
          {"gap.mkv", gap, 90, 25}};
}

void PrintTo(const VariableKind& k, std::ostream* os) { *os << k.name; }

std::string variableFile(const VariableKind& k)
{
  const std::string path = gf::dir() + "/vfr-" + k.name;
  if (std::filesystem::exists(path)) return path;
  int status = -1;
  const std::string out = run("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=60 -frames:v " +
                                  std::to_string(k.pictures) + " -vf \"settb=1/600,setpts='round((" + k.stamps +
                                  ")/TB)'\" -fps_mode passthrough -enc_time_base 1/600 -c:v libx264 -preset veryfast -g 30 -bf 2 "
                                  "-pix_fmt yuv420p " + q(path) + " 2>&1",
                              &status);
  EXPECT_EQ(status, 0) << out;
  return path;
}

class VariableRate : public ::testing::TestWithParam<VariableKind> {};

// Every picture at its own stamp is ffmpeg's decode of it; the clip's rate is
// the one the stamps show, and on a grid of that rate (the frames a timeline
// asks for) each picture is shown, at the times its stamps cover.
TEST_P(VariableRate, EveryPictureShowsForAsLongAsItsStampsSay)
{
  const VariableKind& k = GetParam();
  if (!hasEncoder("libx264")) GTEST_SKIP() << "ffmpeg has no libx264";
  const std::string file = variableFile(k);
  const std::vector<double> stamps = pictureTimes(file);
  ASSERT_EQ(stamps.size(), size_t(k.pictures));
  const double start = stamps.front();
  CVideoReader r;
  ASSERT_EQ(r.Open(file), 1) << r.m_error;
  EXPECT_NEAR(r.m_frameRate, k.rate, 1e-9);
  EXPECT_TRUE(r.m_variableRate);
  // The last picture lasts as its neighbours do, not a gap's length.
  const double last = stamps.back() - start;
  EXPECT_GT(r.m_duration, last);
  EXPECT_LT(r.m_duration, last + 2.5 / k.rate);
  EXPECT_EQ(r.m_frameCount, int(std::lround(r.m_duration * k.rate)));

  const std::vector<uint8_t> want = ffmpegPictures(file);
  const size_t size = 160 * 120 * 4;
  ASSERT_EQ(want.size(), size * stamps.size());
  const std::string tb = run("ffprobe -v error -select_streams v:0 -show_entries stream=time_base -of csv=p=0 " + q(file));
  const double halfTick = gf::ratio(tb.substr(0, tb.find('\n'))) / 2;
  auto shows = [&](double t, size_t picture, const std::string& how) {
    ASSERT_EQ(r.Seek(t), 1) << how << " at " << t << ": " << r.m_error;
    const uint8_t* p = nullptr;
    ASSERT_EQ(r.GetNext(&p, 1), 1) << r.m_error;
    EXPECT_LT(difference(p, want.data() + size * picture, 160, 120), 1.5)
        << how << ": picture " << picture << " not shown at " << t;
  };
  for (size_t i = 0; i < stamps.size(); ++i) shows(stamps[i] - start, i, "at its stamp");
  // Backwards, each just before the next picture's stamp: after a gap too.
  for (size_t i = stamps.size() - 1; i-- > 0;) shows(stamps[i + 1] - start - 2 * halfTick - 1e-4, i, "before the next");

  std::vector<int> seen(stamps.size(), 0);
  for (int f = 0; f < r.m_frameCount; ++f) {
    const double t = f / r.m_frameRate;
    const size_t covering = size_t(std::upper_bound(stamps.begin(), stamps.end(), start + t + halfTick + 1e-6) -
                                   stamps.begin() - 1);
    shows(t, covering, "grid frame " + std::to_string(f));
    ++seen[covering];
  }
  for (size_t i = 0; i < seen.size(); ++i) {
    const double lasts = (i + 1 < stamps.size() ? stamps[i + 1] : start + r.m_duration) - stamps[i];
    EXPECT_NEAR(seen[i], lasts * k.rate, 1.0) << "picture " << i << " shown on as many frames as it lasts";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, VariableRate, ::testing::ValuesIn(variableKinds()),
                         [](const ::testing::TestParamInfo<VariableKind>& info) {
                           std::string s = info.param.name;
                           std::replace(s.begin(), s.end(), '.', '_');
                           return s;
                         });

// An MP4 with its index at the front cut at half its bytes, as an interrupted
// copy leaves it: the clip is as long as what decodes, not what the index
// claims; a time past that is refused with the file and the time named, and
// costs no jump; a jump near the cut decodes one group of pictures, not the
// file from its start.
TEST(MediaReader, AFileCutShortEndsWhereItsPacketsDo)
{
  if (!hasEncoder("libx264")) GTEST_SKIP() << "ffmpeg has no libx264";
  const std::string whole = gf::dir() + "/whole-faststart.mp4";
  int status = -1;
  run("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 " + std::string(kTone) +
          " -t 16 -c:v libx264 -preset veryfast -g 50 -bf 2 -pix_fmt yuv420p -c:a aac -movflags +faststart " + q(whole),
      &status);
  ASSERT_EQ(status, 0);
  std::ifstream in(whole, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_LT(bytes.find("moov"), bytes.find("mdat")) << "the index at the front";
  const std::string cut = gf::dir() + "/cut-faststart.mp4";
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  EXPECT_NEAR(probeValue(cut, "v:0", "stream=duration"), 16, 0.1) << "the index claims the whole";

  const std::vector<double> stamps = pictureTimes(cut);
  ASSERT_GT(stamps.size(), 50u);
  ASSERT_LT(stamps.size(), 16u * 25 - 50);
  const std::vector<float> sound = ffmpegSound(cut);
  const double soundEnd = double(sound.size() / 2) / 48000;
  CVideoReader v;
  ASSERT_EQ(v.Open(cut), 1) << v.m_error;
  CAudioReader a;
  ASSERT_EQ(a.Open(cut), 1) << a.m_error;
  const double start = stamps.front();
  const double decoded = stamps.back() - start + 1.0 / 25;
  EXPECT_NEAR(v.m_duration, decoded, 0.041) << "the pictures that decode";
  EXPECT_NEAR(a.m_duration, soundEnd, 0.05) << "the sound that decodes";
  EXPECT_NEAR(v.m_clipEnd, std::max(v.m_duration, a.m_duration), 1e-9);
  EXPECT_EQ(v.m_frameCount, int(stamps.size()));

  // The last picture is ffmpeg's last, reached by one jump and at most a
  // group of pictures decoded.
  const std::vector<uint8_t> want = ffmpegPictures(cut);
  const size_t size = 160 * 120 * 4;
  ASSERT_EQ(want.size(), size * stamps.size());
  ASSERT_EQ(v.Seek(stamps.back() - start), 1) << v.m_error;
  const uint8_t* p = nullptr;
  ASSERT_EQ(v.GetNext(&p, 1), 1);
  EXPECT_LT(difference(p, want.data() + size * (stamps.size() - 1), 160, 120), 1.5);
  EXPECT_LE(v.m_reader.decoded(), 50 + 8);
  EXPECT_EQ(v.m_reader.seeks(), 1);

  // Past the cut: refused, no jump taken, nothing decoded.
  const int64_t seeks = v.m_reader.seeks(), pictures = v.m_reader.decoded();
  for (double t : {v.m_clipEnd + 0.1, 12.0, 15.9}) {
    EXPECT_EQ(v.Seek(t), 0) << t;
    EXPECT_NE(v.m_error.find("\"" + cut + "\""), std::string::npos) << v.m_error;
    EXPECT_NE(v.m_error.find("past the clip's end"), std::string::npos) << v.m_error;
    char at[32];
    std::snprintf(at, sizeof at, " at %.3f s", t);
    EXPECT_NE(v.m_error.find(at), std::string::npos) << v.m_error;
  }
  EXPECT_EQ(v.m_reader.seeks(), seeks);
  EXPECT_EQ(v.m_reader.decoded(), pictures);
  // Back before the cut, a picture within: one jump, one group at most.
  const size_t middle = stamps.size() - 30;
  ASSERT_EQ(v.Seek(stamps[middle] - start), 1) << v.m_error;
  ASSERT_EQ(v.GetNext(&p, 1), 1);
  EXPECT_LT(difference(p, want.data() + size * middle, 160, 120), 1.5);
  EXPECT_LE(v.m_reader.decoded() - pictures, 50 + 8);
}

std::string kindName(const ::testing::TestParamInfo<Kind>& info)
{
  std::string s = info.param.alias ? info.param.alias : info.param.name;
  for (char& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return s;
}

INSTANTIATE_TEST_SUITE_P(Kinds, MediaFiles, ::testing::ValuesIn(kinds()), kindName);

} // namespace
