// kpx.io-mpstream: files made by ffmpeg (program streams, an elementary
// stream, audio-only files) read through the module as the program loaded it,
// compared with what ffprobe reports and with ffmpeg's own decode byte for
// byte and sample for sample; times to frames, the error texts, the
// pass-through hand-over, clips in a timeline, two threads on one file, a DV
// export of a clip, and a long stream's probe.
#include "exportjob.h"
#include "iofixture.h"

#include "klmediadecoder.h"
#include "mpstream.h"

#include "render/klrender.h"
#include "host/klsvc_picsound.h"


#include <cstdlib>
#include <iterator>
#include <map>
#include <thread>

using namespace iot;

namespace {

constexpr int W = 176, H = 144;

// Three seconds of ffmpeg's moving test pattern and a tone that differs
// between the channels, muxed with the arguments given.
std::string makeMpeg(const std::string& dir, const std::string& name, const std::string& args, bool video = true,
                     bool audio = true, int channels = 2, int rate = 44100)
{
  const std::string path = dir + "/" + name;
  std::string in;
  if (video) in += " -f lavfi -i testsrc2=size=176x144:rate=25,hue=H=2*PI*t";
  if (audio) {
    std::string expr = "0.4*sin(440*2*PI*t)";
    if (channels == 2) expr += "|0.3*sin(660*2*PI*t)*cos(3*t)";
    in += " -f lavfi -i aevalsrc='" + expr + "':s=" + std::to_string(rate);
  }
  int status = -1;
  // One encoder thread: which pictures ffmpeg stamps must not depend on the
  // machine's processors (the last picture of an MPEG-2 stream with B
  // pictures went unstamped on two, and was stamped on eight).
  run("ffmpeg -v error -y" + in + " -t 3 -threads 1 " + args + " " + q(path), &status);
  EXPECT_EQ(status, 0) << name;
  return path;
}

// ffprobe's view of the first video and audio stream, frames counted.
std::map<std::string, std::string> ffprobe(const std::string& file)
{
  std::map<std::string, std::string> m;
  for (const char* kind : {"v", "a"}) {
    const std::string out =
        run(std::string("ffprobe -v error -count_frames -select_streams ") + kind +
            ":0 -show_entries stream=width,height,r_frame_rate,duration,nb_read_frames,sample_rate,channels -of "
            "default=nw=1 " +
            q(file));
    size_t at = 0;
    for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = out.substr(at, nl - at);
      const size_t eq = line.find('=');
      if (eq != std::string::npos) m[std::string(kind) + "." + line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return m;
}

// Every frame ffmpeg decodes, blue, green, red, top row first, converted with
// the reader's scaler flags.
std::vector<uint8_t> ffmpegBGR(const std::string& file)
{
  return ffmpegDecode(file, klmedia::kScaleFlagsText, "-pix_fmt bgr24");
}

// ffmpeg's decode of the first sound stream as 16-bit interleaved samples.
std::vector<int16_t> ffmpegPCM(const std::string& file)
{
  const std::vector<uint8_t> bytes = ffmpegPcm(file);
  std::vector<int16_t> v(bytes.size() / 2);
  std::memcpy(v.data(), bytes.data(), v.size() * 2);
  return v;
}

// Frame k of ffmpeg's decode as a picture's BGRA rows, bottom row first.
std::vector<uint8_t> expectedPicture(const std::vector<uint8_t>& all, int k, int w = W, int h = H)
{
  std::vector<uint8_t> v(size_t(w) * h * 4);
  const uint8_t* f = all.data() + size_t(k) * w * h * 3;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* s = f + (size_t(h - 1 - y) * w + x) * 3;
      uint8_t* d = v.data() + (size_t(y) * w + x) * 4;
      d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255;
    }
  return v;
}

std::vector<uint8_t> bytes(const KLPicture* pic)
{
  return std::vector<uint8_t>(pic->Pixels32, pic->Pixels32 + size_t(pic->Width) * pic->Height * 4);
}

// A sound's samples, interleaved.
std::vector<float> pcmOf(const KLSound* s)
{
  return std::vector<float>(s->Samples, s->Samples + size_t(s->Frames) * s->Channels);
}

// Samples first to first + n of ffmpeg's decode as the host holds 16-bit
// samples: each x becomes x / 32767.
std::vector<float> slice(const std::vector<int16_t>& pcm, int64_t first, int64_t n, int channels)
{
  std::vector<float> v(size_t(n) * channels, 0);
  for (int64_t i = 0; i < n * channels; ++i) {
    const int64_t at = first * channels + i;
    if (at >= 0 && at < int64_t(pcm.size())) v[size_t(i)] = float(pcm[size_t(at)]) * (1.0f / 32767.0f);
  }
  return v;
}

KLInputFormatEntry* mpeg() { return inputFormat("MPEG Video Loader (KL2)"); }

struct Probed {
  int ok = 0;
  std::string error;
  int streamtype[2] = {}, width = 0, height = 0, depth = 0, rate = 0, channels = 0, bps = 0;
  double timebase = 0, end0 = 0, t2 = 0; // the media's times: the last stream written sets its end
};

Probed probe(const std::string& file)
{
  Probed p;
  KLInputFormatEntry* e = mpeg();
  if (!e) return p;
  Media m(file);
  Instance inst;
  p.ok = e->Probe(inst, m.m);
  p.error = inst.error();
  for (int s = 0; s < 2; ++s) KLMediaAttr(m.m, s, 0, "streamtype", nullptr, nullptr, &p.streamtype[s]);
  KLMediaAttr(m.m, 0, 0, "width", nullptr, nullptr, &p.width);
  KLMediaAttr(m.m, 0, 0, "height", nullptr, nullptr, &p.height);
  KLMediaAttr(m.m, 0, 0, "depth", nullptr, nullptr, &p.depth);
  KLMediaAttr(m.m, 0, 0, "timebase", nullptr, &p.timebase, nullptr);
  KLMediaAttr(m.m, 0, 0, "end", nullptr, &p.end0, nullptr);
  KLMediaAttr(m.m, 0, 0, "t2", nullptr, &p.t2, nullptr);
  const int a = p.streamtype[0] == 2 ? 0 : 1;
  KLMediaAttr(m.m, a, 0, "rate", nullptr, nullptr, &p.rate);
  KLMediaAttr(m.m, a, 0, "channels", nullptr, nullptr, &p.channels);
  KLMediaAttr(m.m, a, 0, "bps", nullptr, nullptr, &p.bps);
  return p;
}

// A video or audio open of a file through the registered callbacks.
struct Opened {
  KLInputFormatEntry* e = mpeg();
  Media m;
  Instance inst;
  void* h = nullptr;
  explicit Opened(const std::string& file, int rate = 44100, int channels = 2)
      : m(file), inst(KL_CALL_CLIP, rate, channels)
  {
    if (e) h = e->VideoOpen(inst, m.m);
  }
  ~Opened()
  {
    if (e) e->VideoClose(inst, h);
  }
  std::vector<uint8_t> frame(double t)
  {
    KLPicture* pic = e->VideoGetFrame(inst, h, t);
    EXPECT_TRUE(pic) << inst.error();
    if (!pic) return {};
    std::vector<uint8_t> v = bytes(pic);
    klsvc::KLPicFree(pic);
    return v;
  }
  // The same frame through the caller's-buffer call, as picture bytes.
  std::vector<uint8_t> frameBuf(double t, int width, int height)
  {
    std::vector<uint8_t> v(size_t(width) * height * 4, 0xA5);
    EXPECT_EQ(e->VideoGetFrameBuf(inst, h, t, reinterpret_cast<uint32_t*>(v.data()), width, height, 0), height)
        << inst.error();
    return v;
  }
  std::vector<float> sound(double t0, double t1)
  {
    KLSound* s = e->AudioGetSegment(inst, h, t0, t1);
    EXPECT_TRUE(s) << inst.error();
    if (!s) return {};
    std::vector<float> v = pcmOf(s);
    klsvc::KLSoundFree(s);
    return v;
  }
};

class Mpstream : public HostTest {
protected:
  void SetUp() override
  {
    HostTest::SetUp();
    dir = folder("mpstream");
  }
  std::string dir;
};

} // namespace

TEST(MpstreamTimes, FrameFromTimeRoundsUpWithinATenThousandthAndStaysInTheFile)
{
  struct Case {
    double t, rate;
    int32_t count, frame;
  };
  const Case cases[] = {
    {-1.0, 25, 75, 0},        {0, 25, 75, 0},           {0.99995 / 25, 25, 75, 1}, {0.9998 / 25, 25, 75, 0},
    {2.0, 25, 75, 50},        {3.0, 25, 75, 74},        {1e300, 25, 75, 74},       {std::nan(""), 25, 75, 0},
    {49 / 29.97, 29.97, 90, 49}, {10.0, 29.97, 90, 89},
  };
  for (const Case& c : cases) EXPECT_EQ(klmpstream::FrameAt(c.t, c.rate, c.count), c.frame) << c.t;
}

TEST_F(Mpstream, FilesMadeByFfmpegProbeAsFfprobeSeesThemAndDecodeAsFfmpegDoes)
{
  struct Case {
    const char* name;
    const char* args;
    bool video, audio;
    int channels, rate;
    // ffprobe's stream duration, worked out from the time stamps, is the
    // pictures' duration: false where the picture shown last has no stamp.
    bool stampedToTheEnd = true;
  };
  const Case cases[] = {
    {"mpeg1.mpg", "-c:v mpeg1video -g 12 -bf 2 -b:v 800k -c:a mp2 -b:a 192k -f mpeg", true, true, 2, 44100},
    {"dvd.mpg", "-c:v mpeg2video -g 15 -bf 2 -b:v 2M -c:a ac3 -f dvd", true, true, 2, 48000},
    {"lpcm.mpg", "-c:v mpeg2video -g 15 -bf 2 -c:a pcm_s16be -f dvd", true, true, 2, 48000},
    {"elementary.mpv", "-c:v mpeg2video -g 12 -bf 2 -f mpeg2video", true, false, 0, 0},
    {"sound.mpg", "-c:a mp2 -b:a 192k -f mpeg", false, true, 2, 44100},
    {"mono.mpg", "-c:a mp2 -b:a 96k -f mpeg", false, true, 1, 32000},
    {"vcd.dat", "-c:v mpeg1video -g 15 -bf 2 -c:a mp2 -f vcd", true, true, 2, 44100, false},
    // ffmpeg's own disc targets (352x288 and 720x576 pictures) and an MPEG-2
    // program stream with Layer II sound at 29.97 frames a second: their
    // sound runs up to an audio frame past the last picture. The last
    // picture of the latter (a key picture sent last) carries no stamp.
    {"target-vcd.mpg", "-target vcd", true, true, 2, 44100},
    {"target-dvd.mpg", "-target pal-dvd", true, true, 2, 48000},
    {"mpeg2-mp2.mpg", "-c:v mpeg2video -r 30000/1001 -g 15 -bf 2 -c:a mp2 -b:a 224k -f mpeg", true, true, 2, 48000,
     false},
    // Rows of a width that is no multiple of 16 pixels, padded to 4 bytes;
    // without sound the last picture's stamp goes unwritten.
    {"odd-size.mpg", "-s 170x98 -c:v mpeg2video -g 12 -bf 2 -f mpeg", true, false, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = makeMpeg(dir, c.name, c.args, c.video, c.audio, c.channels, c.rate);
    std::map<std::string, std::string> ff = ffprobe(file);
    const Probed p = probe(file);
    ASSERT_EQ(p.ok, 1) << p.error;
    std::vector<int16_t> pcm;
    if (c.audio) pcm = ffmpegPCM(file);
    if (c.video) {
      EXPECT_EQ(p.streamtype[0], 1);
      EXPECT_EQ(p.streamtype[1], c.audio ? 2 : 0);
      EXPECT_EQ(std::to_string(p.width), ff["v.width"]);
      EXPECT_EQ(std::to_string(p.height), ff["v.height"]);
      EXPECT_EQ(p.depth, 24);
      EXPECT_DOUBLE_EQ(p.timebase, ratio(ff["v.r_frame_rate"]));
      // The pictures' count and duration are "t2"; with sound the media's
      // "end" is the sound's own end, written after the pictures'.
      const int frames = std::stoi(ff["v.nb_read_frames"]);
      EXPECT_DOUBLE_EQ(p.t2, frames / p.timebase);
      if (c.stampedToTheEnd && ff["v.duration"] != "N/A") {
        EXPECT_NEAR(p.t2, std::stod(ff["v.duration"]), 1e-6);
      }
      if (!c.audio) {
        EXPECT_DOUBLE_EQ(p.end0, p.t2);
      }

      const int w = p.width, h = p.height;
      const std::vector<uint8_t> all = ffmpegBGR(file);
      ASSERT_EQ(all.size(), size_t(frames) * w * h * 3);
      Opened o(file);
      ASSERT_TRUE(o.h) << o.inst.error();
      for (int k : {0, 50, 10, 49, 51, frames - 1}) {
        // The caller's-buffer call first, then the picture of the same frame
        // from what that call decoded.
        const std::vector<uint8_t> expected = expectedPicture(all, k, w, h);
        EXPECT_TRUE(o.frameBuf((k + 0.5) / p.timebase, w, h) == expected) << "frame " << k;
        EXPECT_TRUE(o.frame((k + 0.5) / p.timebase) == expected) << "frame " << k;
      }
      // Before the start the first frame, past the end the last; a time a
      // hair below a frame's start already shows that frame.
      EXPECT_TRUE(o.frame(-1) == expectedPicture(all, 0, w, h));
      EXPECT_TRUE(o.frame(1e6) == expectedPicture(all, frames - 1, w, h));
      EXPECT_TRUE(o.frame(0.99995 / p.timebase) == expectedPicture(all, 1, w, h));
      EXPECT_TRUE(o.frame(0.9998 / p.timebase) == expectedPicture(all, 0, w, h));
    } else {
      EXPECT_EQ(p.streamtype[0], 2);
      EXPECT_EQ(p.streamtype[1], 0);
    }
    if (!c.audio) continue;
    EXPECT_EQ(std::to_string(p.rate), ff["a.sample_rate"]);
    EXPECT_EQ(std::to_string(p.channels), ff["a.channels"]);
    EXPECT_EQ(p.bps, 2);
    if (!c.video) {
      EXPECT_EQ(p.t2, 0); // the sound has no times of its own but its end
    }
    const int64_t samples = int64_t(pcm.size()) / c.channels;
    EXPECT_DOUBLE_EQ(p.end0, double(samples) / c.rate);

    // Sound at the file's own rate and channels. Both decodes start at the
    // first sample, so there is no decoder delay between them.
    Opened o(file, c.rate, c.channels);
    ASSERT_TRUE(o.h) << o.inst.error();
    for (double t0 : {0.0, 1.0, 2.5, 0.5}) {
      const int64_t first = int64_t(t0 * c.rate + 0.0001), n = c.rate / 5;
      EXPECT_TRUE(o.sound(t0, t0 + 0.2) == slice(pcm, first, n, c.channels)) << "at " << t0;
    }
    std::vector<float> run;
    for (int k = 0; k < 25; ++k) {
      const std::vector<float> s = o.sound(k / 25.0, (k + 1) / 25.0);
      run.insert(run.end(), s.begin(), s.end());
    }
    EXPECT_TRUE(run == slice(pcm, 0, c.rate, c.channels));
  }
}

TEST_F(Mpstream, FailuresGiveTheirTexts)
{
  EXPECT_EQ(probe(dir + "/missing.mpg").error, "MPEG file open error");
  std::ofstream(dir + "/text.mpg") << std::string(4000, 'x');
  EXPECT_EQ(probe(dir + "/text.mpg").error, "MPEG file open error");
  // A program stream whose only stream is no MPEG picture or sound: open,
  // but neither stream.
  const std::string other = makeMpeg(dir, "mpeg4.mpg", "-c:v mpeg4 -f mpeg", true, false);
  EXPECT_EQ(probe(other).error, "MPEG file has no data");
  Media none("");
  Instance inst;
  EXPECT_EQ(klmpstream::Probe(inst, none.m), 0);
  EXPECT_EQ(inst.error(), "File name not specified");
  EXPECT_FALSE(klmpstream::Open(inst, none.m));
  EXPECT_EQ(inst.error(), "File name not specified");
  Media missing(dir + "/missing.mpg");
  EXPECT_FALSE(klmpstream::Open(inst, missing.m));
  EXPECT_EQ(inst.error(), "MPEG file open error");

  const std::string file = makeMpeg(dir, "short.mpg", "-c:v mpeg1video -c:a mp2 -f mpeg");
  Opened o(file);
  ASSERT_TRUE(o.h);
  EXPECT_FALSE(o.e->AudioGetSegment(o.inst, o.h, 1.0, 1.0));
  EXPECT_EQ(o.inst.error(), "Invalid segment requested");
  EXPECT_FALSE(o.e->AudioGetSegment(o.inst, o.h, 1.0, 0.5));
  EXPECT_EQ(o.inst.error(), "Invalid segment requested");
  EXPECT_EQ(klsvc::KLSoundLiveCount(), 0);

  // The host has no picture to give.
  KLHostServices noPictures = *KLHostServiceTable();
  noPictures.KLPicNew = [](int, int) -> KLPicture* { return nullptr; };
  o.inst->Services = &noPictures;
  EXPECT_FALSE(klmpstream::VideoGetFrame(o.inst, o.h, 0));
  EXPECT_EQ(o.inst.error(), "Memory allocation error");

  // An audio-only file has no frames to decode.
  const std::string sound = makeMpeg(dir, "sound.mpg", "-c:a mp2 -f mpeg", false);
  Opened a(sound);
  ASSERT_TRUE(a.h);
  EXPECT_FALSE(a.e->VideoGetFrame(a.inst, a.h, 0));
  EXPECT_EQ(a.inst.error(), "MPEG file read/decode error");
  // A video elementary stream has no sound to position.
  const std::string es = makeMpeg(dir, "video.mpv", "-c:v mpeg2video -f mpeg2video", true, false);
  Opened v(es);
  ASSERT_TRUE(v.h);
  EXPECT_FALSE(v.e->AudioGetSegment(v.inst, v.h, 0, 0.5));
  EXPECT_EQ(v.inst.error(), "MPEG file seek error");
}

TEST_F(Mpstream, FrameBufferAndPassThroughGiveThePictureOfVideoGetFrame)
{
  const std::string file = makeMpeg(dir, "pass.mpg", "-c:v mpeg2video -g 12 -bf 2 -c:a mp2 -f mpeg");
  Opened o(file);
  ASSERT_TRUE(o.h);
  const std::vector<uint8_t> picture = o.frame(0.9);

  std::vector<uint32_t> buf(size_t(W) * H, 0xDEADBEEF);
  EXPECT_EQ(o.e->VideoGetFrameBuf(o.inst, o.h, 0.9, buf.data(), W, H, 0), H);
  EXPECT_TRUE(std::memcmp(buf.data(), picture.data(), picture.size()) == 0);
  // Another size writes nothing.
  std::vector<uint32_t> small(size_t(W) * H, 0xDEADBEEF);
  EXPECT_EQ(o.e->VideoGetFrameBuf(o.inst, o.h, 0.9, small.data(), W - 16, H, 0), 0);
  EXPECT_EQ(o.e->VideoGetFrameBuf(o.inst, o.h, 0.9, small.data(), W, H + 2, 0), 0);
  EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](uint32_t p) { return p == 0xDEADBEEF; }));

  // The MPEG saver asks for its own size: the rows are handed through.
  KLPassThrough& b = o.inst->PassThrough;
  std::memcpy(b.Tag, "DVAV", 4);
  b.Width = W, b.Height = H;
  KLPicture* pic = o.e->VideoGetFrame(o.inst, o.h, 0.9);
  EXPECT_TRUE(pic);
  klsvc::KLPicFree(pic);
  EXPECT_FALSE(b.Frame);
  std::memcpy(b.Tag, "MPEG", 4);
  b.Width = W + 16;
  pic = o.e->VideoGetFrame(o.inst, o.h, 0.9);
  EXPECT_TRUE(pic);
  klsvc::KLPicFree(pic);
  EXPECT_FALSE(b.Frame);
  b.Width = W;
  EXPECT_FALSE(o.e->VideoGetFrame(o.inst, o.h, 0.9));
  ASSERT_TRUE(b.Frame);
  const auto* reader = static_cast<const klmpstream::Context*>(b.Reader);
  EXPECT_EQ(b.Frame, reader->rows.data());
  EXPECT_EQ(b.Pitch, reader->pitch);
  EXPECT_GE(b.Pitch, W * 3);
  std::vector<uint8_t> handed(picture.size());
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const uint8_t* s = static_cast<const uint8_t*>(b.Frame) + size_t(y) * b.Pitch + x * 3;
      uint8_t* d = handed.data() + (size_t(y) * W + x) * 4;
      d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255;
    }
  EXPECT_TRUE(handed == picture);
  b.Frame = nullptr;
  EXPECT_EQ(o.e->VideoGetFrameBuf(o.inst, o.h, 0.9, buf.data(), W, H, 0), 0);
  EXPECT_TRUE(b.Frame);
}

TEST_F(Mpstream, AProgramStreamClipRendersItsFramesAndSound)
{
  const std::string file = makeMpeg(dir, "clip.mpg", "-c:v mpeg1video -g 12 -bf 2 -c:a mp2 -b:a 192k -f mpeg");
  const std::vector<uint8_t> all = ffmpegBGR(file);
  const std::vector<int16_t> pcm = ffmpegPCM(file);
  KLProject* p = newTimeline(2);
  // The first source class that takes the file makes the clip: under this
  // host the sound source. The picture goes to a video source clip of the
  // same file, made the same way.
  KLClip* sound = placed(file, e2e::track(p, 1), 0, 3);
  ASSERT_TRUE(sound);
  EXPECT_STREQ(sound->cls->Sign, "TR5 AudioSource [qox]");
  KLClip* video = nullptr;
  {
    Media m(file);
    ASSERT_EQ(KLInputFormatFindByMedia(nullptr, m.m), mpeg());
    KLLocker lock;
    KLEffectClass* cls = KLEffectFind("TR5 VideoSource [qox]", nullptr);
    ASSERT_TRUE(cls && cls->InitByMedia);
    video = KLClipNew(cls, nullptr, 0.0, 1.0);
    ASSERT_TRUE(video);
    KLInstance init;
    KLInstanceReset(&init);
    init.Context->Kind = KL_CALL_CLIP;
    init.Context->Clip = video;
    init.ClipStart = video->start;
    init.ClipEnd = video->end;
    EXPECT_EQ(cls->InitByMedia(&init, m.m), 1);
    KLInstanceRelease(&init);
    EXPECT_EQ(KLTrackPlaceClip(video, e2e::track(p, 0), 0, 3), 1);
  }
  for (int k : {0, 37, 74}) {
    const e2e::Frame f = e2e::render(e2e::track(p, 0), (k + 0.5) / 25, W, H);
    ASSERT_EQ(f.result, 1) << f.error;
    EXPECT_TRUE(f.bytes == expectedPicture(all, k)) << "frame " << k;
  }
  // The clip's sound at the file's rate and channels.
  std::vector<float> out(2 * 8820, 0.0f);
  KLInstance ctx;
  KLInstanceInit(&ctx);
  ASSERT_EQ(RenderAudio(&ctx, e2e::track(p, 1), 1.0, 1.2, 44100, 2, out.data()), 1)
      << (ctx.Context->ErrorText ? ctx.Context->ErrorText : "");
  KLInstanceRelease(&ctx);
  EXPECT_TRUE(out == slice(pcm, 44100, 8820, 2));
}

TEST_F(Mpstream, AVideoAndAnAudioHandleOfOneFileRunInTwoThreads)
{
  const std::string file = makeMpeg(dir, "threads.mpg", "-c:v mpeg1video -g 12 -bf 2 -c:a mp2 -f mpeg");
  const std::vector<uint8_t> all = ffmpegBGR(file);
  const std::vector<int16_t> pcm = ffmpegPCM(file);
  Opened video(file), audio(file);
  ASSERT_TRUE(video.h && audio.h);
  bool framesOk = true, soundOk = true;
  std::thread a([&] {
    for (int k = 0; k < 75; k += 3) soundOk &= audio.sound(k / 25.0, (k + 3) / 25.0) == slice(pcm, k * 1764, 5292, 2);
  });
  for (int k = 74; k >= 0; k -= 7) framesOk &= video.frame((k + 0.5) / 25) == expectedPicture(all, k);
  a.join();
  EXPECT_TRUE(framesOk);
  EXPECT_TRUE(soundOk);
}

// Whatever the read-ahead setting (which the other readers an export reads
// through follow), a DV AVI export of an MPEG clip, whole or cancelled,
// writes the same bytes.
TEST_F(Mpstream, AnExportReadingAheadWritesTheFileOfOneReadingOnRequest)
{
  const std::string file = makeMpeg(dir, "export.mpg", "-c:v mpeg2video -g 12 -bf 2 -c:a mp2 -f mpeg");
  const auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  for (int stopAfter : {-1, 20}) {
    SCOPED_TRACE(stopAfter);
    std::vector<uint8_t> written[2];
    for (int ahead = 0; ahead < 2; ++ahead) {
      // Read whenever a reader would start reading ahead.
      setenv("TAV_READ_AHEAD", ahead ? "1" : "0", 1);
      KLProject* p = newTimeline(2);
      ASSERT_TRUE(placed(file, e2e::track(p, 1), 0, 3));
      KLClip* video = nullptr;
      {
        KLLocker lock;
        video = KLClipNew(KLEffectFind("TR5 VideoSource [qox]", nullptr), nullptr, 0.0, 1.0);
      }
      ASSERT_TRUE(video);
      ASSERT_EQ(initByMedia(video, file), 1);
      {
        KLLocker lock;
        ASSERT_EQ(KLTrackPlaceClip(video, e2e::track(p, 0), 0, 3), 1);
      }
      exportjob::Job job;
      job.track = e2e::track(p, 0);
      job.width = 720, job.height = 576, job.fps = 25, job.rate = 48000;
      job.stopAfter = stopAfter;
      const std::string out = dir + "/export" + std::to_string(ahead);
      EXPECT_EQ(exportjob::Run(outputFormat("DV AVI Type 1 Export Module"), out, 0, 3, job), "");
      written[ahead] = slurp(out + ".avi");
      EXPECT_EQ(job.pictures, stopAfter < 0 ? 75 : stopAfter);
    }
    unsetenv("TAV_READ_AHEAD");
    EXPECT_GT(written[0].size(), 144000u * (stopAfter < 0 ? 75 : stopAfter));
    EXPECT_TRUE(written[0] == written[1]);
  }
}

// A describing call (a chooser's) stops reading once the host no longer
// wants its answer, as its abort service tells; other calls read on.
TEST_F(Mpstream, ADescribingCallTheHostNoLongerWantsStopsReading)
{
  const std::string file = makeMpeg(dir, "unwanted.mpg", "-c:v mpeg2video -g 12 -bf 2 -c:a mp2 -f mpeg");
  const struct {
    int kind;
    int aborted;
    bool read;
  } cases[] = {
      {KL_CALL_INPUT_FORMAT, 1, false},
      {KL_CALL_INPUT_FORMAT, 0, true},
      {KL_CALL_CLIP, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << ", aborted " << c.aborted);
    Media m(file);
    Instance inst(c.kind);
    KLHostServices* const host = inst->Services;
    KLHostServices services = *host;
    static int aborted;
    aborted = c.aborted;
    services.KLRenderAborted = [](KLInstance*) { return aborted; };
    inst->Services = &services;
    EXPECT_EQ(mpeg()->Probe(inst, m.m), c.read ? 1 : 0);
    void* h = mpeg()->VideoOpen(inst, m.m);
    EXPECT_EQ(h != nullptr, c.read);
    if (!c.read) {
      EXPECT_EQ(inst.error(), "MPEG file open error");
    }
    mpeg()->VideoClose(inst, h);
    inst->Services = host;
  }
}

TEST_F(Mpstream, TheProgramLoadsTheModuleAndAProbeFindsItByExtension)
{
  KLInputFormatEntry* in = mpeg();
  ASSERT_TRUE(in);
  EXPECT_STREQ(in->name, "Input formats/MPEG");
  EXPECT_EQ(in->flags, 1u);
  EXPECT_STREQ(in->fileExts, "mpg,mpeg,mpv,dat");
  const auto logged = e2e::loggedWhileLoading(e2e::librariesDir() + "/kpx.io-mpstream.so");
  EXPECT_NE(std::find(logged.begin(), logged.end(), "InputFormat loaded: 'Input formats/MPEG'"), logged.end());
  // The host's media probe picks the module by extension, whatever the case.
  const std::string made = makeMpeg(dir, "by-ext.mpg", "-c:v mpeg1video -c:a mp2 -f mpeg");
  for (const char* ext : {"mpg", "MPEG", "mpv", "dat"}) {
    const std::string file = dir + "/probe." + ext;
    fs::copy_file(made, file, fs::copy_options::overwrite_existing);
    Media m(file);
    EXPECT_EQ(KLInputFormatFindByMedia(nullptr, m.m), in) << ext;
    EXPECT_EQ(m.m->streams, 2) << ext;
  }
}

TEST(Tavapp, LoadsTheMpegModuleWithItsLogLine)
{
  const QStringList lines = startupLog(TAVAPP_PATH, "tavapp-mpeg-home");
  const QString module = QString(TAVAPP_LIBRARIES) + "/kpx.io-mpstream.so";
  const qsizetype from = lines.indexOf("Loading library '" + module + "'...");
  ASSERT_GE(from, 0) << lines.join('\n').toStdString();
  EXPECT_EQ(lines.value(from + 1), "InputFormat loaded: 'Input formats/MPEG'");
}

// A probe counts a long program stream from its start and its end, reading
// only parts of it, and its counts are those of ffmpeg's decode: the
// pictures ffprobe counts, the samples ffmpeg decodes. Files of forty
// seconds of small pictures; with sound of every kind the MPEG muxers write
// (Layer II at 44.1 kHz, whose frames do not fall on whole ticks; AC-3;
// LPCM, whose stamps fall between its frames), and a file cut short. An
// open after the probe reads the frames and the sound of ffmpeg's decode.
TEST_F(Mpstream, AProbeCountsALongStreamFromPartsAsFfmpegDecodesIt)
{
  struct Case {
    const char* name;
    const char* args; // with "cut": made from the first case's file
    bool video, audio;
  };
  const Case cases[] = {
      {"mpeg1.mpg", "-c:v mpeg1video -g 12 -bf 2 -b:v 1M -c:a mp2 -b:a 128k -f mpeg", true, true},
      {"dvd.mpg", "-c:v mpeg2video -g 15 -bf 2 -b:v 1M -c:a ac3 -ar 48000 -f dvd", true, true},
      {"film.mpg", "-r 24000/1001 -c:v mpeg2video -g 12 -bf 2 -b:v 1M -c:a mp2 -ar 48000 -f mpeg", true, true},
      {"no-b.mpg", "-c:v mpeg2video -g 12 -bf 0 -b:v 1M -c:a mp2 -f mpeg", true, true},
      {"vcd.dat", "-c:v mpeg1video -g 15 -bf 2 -b:v 1M -c:a mp2 -b:a 128k -f vcd", true, true},
      {"pictures.mpg", "-c:v mpeg2video -g 12 -bf 2 -b:v 1M -f mpeg", true, false},
      {"sound.mpg", "-c:a mp2 -b:a 384k -f mpeg", false, true},
      {"lpcm.mpg", "-c:v mpeg2video -g 15 -bf 2 -b:v 1M -c:a pcm_s16be -ar 48000 -f dvd", true, true},
      {"cut.mpg", "cut", true, true},
  };
  // The bytes this process has read from files so far.
  const auto readSoFar = [] {
    std::ifstream io("/proc/self/io");
    std::string key;
    int64_t value = 0;
    while (io >> key >> value)
      if (key == "rchar:") return value;
    return int64_t(0);
  };
  std::string first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir + "/" + c.name;
    if (std::string(c.args) == "cut") {
      fs::copy_file(first, file, fs::copy_options::overwrite_existing);
      fs::resize_file(file, fs::file_size(file) * 2 / 3 + 1001);
    } else {
      std::string in;
      if (c.video) in += " -f lavfi -i testsrc2=size=160x120:rate=25";
      if (c.audio) in += " -f lavfi -i sine=sample_rate=44100";
      int status = -1;
      run("ffmpeg -v error -y" + in + " -t 40 " + c.args + " " + q(file), &status);
      ASSERT_EQ(status, 0);
    }
    if (first.empty()) first = file;
    const int64_t size = int64_t(fs::file_size(file));

    const int64_t before = readSoFar();
    const Probed p = probe(file);
    const int64_t read = readSoFar() - before;
    ASSERT_EQ(p.ok, 1) << p.error;
    // (A DVD's LPCM is counted whole: its stamps do not follow its samples.)
    if (std::string(c.name) != "lpcm.mpg") {
      EXPECT_LT(read, size / 2) << "read in parts";
    }
    std::map<std::string, std::string> ff = ffprobe(file);
    const int a = c.video ? 1 : 0;
    EXPECT_EQ(p.streamtype[0], c.video ? 1 : 2);
    EXPECT_EQ(p.streamtype[a], c.audio ? 2 : 0);
    std::vector<uint8_t> all;
    if (c.video) {
      const int frames = std::stoi(ff["v.nb_read_frames"]);
      EXPECT_DOUBLE_EQ(p.t2 * p.timebase, double(frames));
      all = ffmpegBGR(file);
      ASSERT_EQ(all.size(), size_t(frames) * 160 * 120 * 3);
      Opened o(file);
      ASSERT_TRUE(o.h) << o.inst.error();
      for (int k : {frames - 1, 0, 1, 500, 501, 502, 503, 260, 999, 998, frames - 3}) {
        if (k < 0 || k >= frames) continue;
        EXPECT_TRUE(o.frame((k + 0.5) / p.timebase) == expectedPicture(all, k, 160, 120)) << "frame " << k;
      }
    }
    if (c.audio) {
      const std::vector<int16_t> pcm = ffmpegPCM(file);
      const int channels = std::stoi(ff["a.channels"]), rate = std::stoi(ff["a.sample_rate"]);
      Media m(file);
      Instance inst;
      ASSERT_EQ(mpeg()->Probe(inst, m.m), 1);
      double end = 0;
      KLMediaAttr(m.m, a, 0, "end", nullptr, &end, nullptr);
      EXPECT_EQ(std::llround(end * rate), int64_t(pcm.size()) / channels);
      Opened o(file, rate, channels);
      ASSERT_TRUE(o.h) << o.inst.error();
      // Within half a minute of the start the sound is decoded from there;
      // further on MPEG audio and AC-3 jump, and are a decode from the
      // start's but for one or two in the last place here and there (their
      // decoders carry rounding and dither through the whole stream).
      for (double t0 : {0.0, 20.0, 35.5, 10.0}) {
        const int64_t first = int64_t(t0 * rate + 0.0001), n = rate / 10;
        const std::vector<float> got = o.sound(t0, t0 + 0.1), want = slice(pcm, first, n, channels);
        ASSERT_EQ(got.size(), want.size()) << "at " << t0;
        float most = 0;
        for (size_t i = 0; i < got.size(); ++i) most = std::max(most, std::fabs(got[i] - want[i]));
        EXPECT_LE(most, t0 < 30 ? 0.0f : 2.01f / 32767) << "at " << t0;
      }
    }
  }
}
