// The host's own search for the input format of a file, over the modules the
// program loads: files of today's kinds made by ffmpeg are found whatever
// their extension says, and what the search writes into the descriptor (the
// streams, duration, picture size, frame rate, sound rate and channels) is
// what ffmpeg made.
#include "iofixture.h"

#include "core/klpicture.h"

#include <cmath>
#include <map>

using namespace iot;

namespace {

struct Kind {
  const char* name; // the file's name, its extension as a user would meet it
  const char* args; // ffmpeg's output options
  const char* rate; // the pictures' frame rate, null for sound alone
  int sampleRate;   // 0 for pictures alone
};

// One second of the moving test pattern and a tone in each, 160 x 90.
const Kind kKinds[] = {
    {"h264-aac.mp4", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac", "30000/1001", 48000},
    {"h264-5994.mp4", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac", "60000/1001", 48000},
    {"hevc10.mov", "-c:v libx265 -preset ultrafast -x265-params log-level=none -pix_fmt yuv420p10le -tag:v hvc1 -c:a aac",
     "30", 48000},
    {"prores.mov", "-c:v prores_ks -profile:v 2 -c:a pcm_s16le", "25", 48000},
    {"h264-vorbis.mkv", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a libvorbis", "50", 44100},
    {"av1-opus.mkv", "-c:v libsvtav1 -preset 12 -c:a libopus", "24000/1001", 48000},
    {"vp9-opus.webm", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -c:a libopus", "30", 48000},
    {"h264.mts", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -f mpegts", "25", 48000},
    {"h264.m2ts", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a ac3 -f mpegts", "30000/1001", 48000},
    {"h264.flv", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac", "25", 44100},
    {"theora.ogv", "-c:v libtheora -c:a libvorbis", "25", 44100},
    // An MP4 given another container's name is read by what it holds.
    {"mp4-inside.avi", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -f mp4", "25", 48000},
    {"tone.m4a", "-c:a aac", nullptr, 44100},
    {"tone.flac", "-c:a flac", nullptr, 48000},
    {"tone.opus", "-c:a libopus", nullptr, 48000},
    {"tone.ogg", "-c:a libvorbis", nullptr, 44100},
    {"tone.mp3", "-c:a libmp3lame", nullptr, 44100},
    {"tone24.wav", "-c:a pcm_s24le", nullptr, 48000},
    {"tonefloat.wav", "-c:a pcm_f32le", nullptr, 44100},
};

double rateOf(const char* text)
{
  int num = 0, den = 1;
  if (std::sscanf(text, "%d/%d", &num, &den) < 1 || den <= 0) return 0;
  return double(num) / den;
}

std::string makeKind(const std::string& dir, const Kind& k)
{
  std::string in;
  if (k.rate) in += std::string(" -f lavfi -i testsrc2=size=160x90:rate=") + k.rate;
  if (k.sampleRate)
    in += " -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(k.sampleRate) + " -ac 2";
  const std::string path = dir + "/" + k.name;
  int status = -1;
  const std::string out = run("ffmpeg -v error -y" + in + " -t 1 " + k.args + " " + q(path) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << k.name << ": " << out;
  return path;
}

class MediaSearch : public HostTest {
protected:
  static void SetUpTestSuite()
  {
    dir = folder("mediasearch");
  }
  static std::string dir;
};
std::string MediaSearch::dir;

} // namespace

TEST_F(MediaSearch, EachKindIsFoundAndDescribedAsMade)
{
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const std::string path = makeKind(dir, k);
    Media m(path);
    KLInputFormatEntry* found = KLInputFormatFindByMedia(nullptr, m.m);
    ASSERT_TRUE(found) << "no input format took it";
    EXPECT_EQ(m.m->entry, found);
    const int v = KLMediaFindStream(m.m, KL_STREAM_VIDEO);
    const int a = KLMediaFindStream(m.m, KL_STREAM_AUDIO);
    EXPECT_EQ(v >= 0, k.rate != nullptr);
    EXPECT_EQ(a >= 0, k.sampleRate != 0);
    double duration = 0;
    KLMediaAttr(m.m, 0, 0, "end", nullptr, &duration, nullptr);
    if (k.rate) {
      ASSERT_GE(v, 0);
      int32_t width = 0, height = 0;
      double timebase = 0;
      KLMediaAttr(m.m, v, 0, "width", nullptr, nullptr, &width);
      KLMediaAttr(m.m, v, 0, "height", nullptr, nullptr, &height);
      KLMediaAttr(m.m, v, 0, "timebase", nullptr, &timebase, nullptr);
      EXPECT_EQ(width, 160);
      EXPECT_EQ(height, 90);
      const double rate = rateOf(k.rate);
      EXPECT_NEAR(timebase, rate, rate * 1e-4);
      // Whole frames of the second the file holds.
      EXPECT_NEAR(duration, std::ceil(rate - 1e-9) / rate, 1.0 / rate + 1e-3);
      // And the file opens: a picture of its size from its middle.
      char msg[256] = "";
      KLPicture* pic = KLMediaGetFrame(m.m, msg, sizeof msg, 0.5, 160, 90, 1.0);
      EXPECT_TRUE(pic) << msg;
      if (pic) {
        EXPECT_EQ(pic->Width, 160);
        EXPECT_EQ(pic->Height, 90);
        KLPicDestroy(pic);
      }
    } else {
      // Sound alone: a second, give or take an encoder's frame.
      EXPECT_NEAR(duration, 1.0, 0.05);
    }
    if (k.sampleRate) {
      ASSERT_GE(a, 0);
      int32_t rate = 0, channels = 0;
      KLMediaAttr(m.m, a, 0, "rate", nullptr, nullptr, &rate);
      KLMediaAttr(m.m, a, 0, "channels", nullptr, nullptr, &channels);
      EXPECT_EQ(rate, k.sampleRate);
      EXPECT_EQ(channels, 2);
    }
  }
}

// Bytes no format reads, under a media file's name or none: nothing takes
// them, and the descriptor names no format and no stream.
TEST_F(MediaSearch, AFileNoFormatReadsIsFoundByNone)
{
  for (const char* name : {"noise.mp4", "noise.avi", "noise.wav", "noise"}) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/" + name;
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 20000; ++i) out.put(char((i * 7919 + i / 13) & 0xFF));
    out.close();
    Media m(path);
    EXPECT_EQ(KLInputFormatFindByMedia(nullptr, m.m), nullptr);
    EXPECT_EQ(m.m->flags, 0u);
    EXPECT_EQ(m.m->entry, nullptr);
  }
}
