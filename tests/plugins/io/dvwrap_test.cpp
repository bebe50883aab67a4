// kpx.io_dvwrap: type-1 DV AVI files made from ffmpeg's DV, read through the
// module as the program loaded it and through its own functions; pictures
// and sound compared with ffmpeg's decode of the same file, the chunk walk's
// limits, the carry-over of sound between segments, the pass-through
// hand-over, clips rendered in a timeline, and two threads on one file.
#include "dvavifile.h"
#include "iofixture.h"

#include "dvwrap.h"
#include "kldvcodec.h"

#include "host/klsvc_picsound.h"

#include <thread>

using namespace iot;

namespace {

// The sign every module test here looks its format entry up by, so it has to match the module's
// declared text exactly.
constexpr const char* kSign = "DV AVI Type 1 Import Module";

// The defaults describe PAL; makeAvi replaces fps and height for NTSC. The raw DV frames are kept
// beside the path so that a test can compare what the module hands over with the bytes that went
// into the file.
struct File {
  std::string path;
  std::vector<dvavi::Frame> frames;
  double fps = 25;
  int height = 576;
};

// n frames of ffmpeg's DV as a type-1 AVI that ffprobe accepts.
File makeAvi(const std::string& dir, const std::string& name, int n, dvavi::System sys = dvavi::Pal,
             int rate = 48000, dvavi::Options o = {})
{
  File f;
  f.frames = dvavi::framesOf(dvavi::makeDv(dir + "/" + name + ".dif", n, sys, rate));
  // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which a function
  // returning a File cannot do.
  EXPECT_EQ(f.frames.size(), size_t(n));
  // NTSC runs at 30000/1001, about 29.97 frames a second, so any rate the caller put into the
  // options is overridden. The options came by value, so the caller's copy stays as it was.
  if (sys == dvavi::Ntsc) o.rate = 30000, o.scale = 1001, f.fps = 30000 / 1001.0, f.height = 480;
  f.path = dir + "/" + name + ".avi";
  EXPECT_TRUE(dvavi::write(f.path, f.frames, o));
  return f;
}

// An open handle of the module's own functions.
struct Open {
  Instance inst{KL_CALL_CLIP, 48000, 2};
  kldvwrap::Handle* h;
  Open(const std::string& path, bool audio)
  {
    // The Media ends with the constructor, so every later call on h has to work without it.
    Media m(path);
    h = static_cast<kldvwrap::Handle*>(audio ? kldvwrap::AudioOpen(inst, m.m) : kldvwrap::VideoOpen(inst, m.m));
  }
  // Deletes the handle directly, whichever function opened it; after a failed open h is null and
  // the delete does nothing.
  ~Open() { delete h; }
  // A segment's PCM as the module assembled it.
  std::string segment(double t0, double t1)
  {
    // The KLSound is only checked for null and freed. The bytes returned come from the handle's
    // own pcm, so the tests see the assembled 16-bit samples before anything later converts them.
    KLSound* s = kldvwrap::AudioGetSegment(inst, h, t0, t1);
    EXPECT_TRUE(s);
    if (s) klsvc::KLSoundFree(s);
    return std::string(h->pcm.begin(), h->pcm.end());
  }
};

class DvWrap : public HostTest {
protected:
  void SetUp() override
  {
    HostTest::SetUp();
    dir = folder("dvwrap");
  }
  std::string dir;
};

} // namespace

TEST_F(DvWrap, TheProgramLoadsTheModuleWithItsDeclaration)
{
  KLInputFormatEntry* e = inputFormat(kSign);
  ASSERT_TRUE(e);
  EXPECT_STREQ(e->name, "Input formats/DV AVI Type 1");
  EXPECT_EQ(e->flags, 0x203u);
  EXPECT_STREQ(e->fileExts, "avi");
  EXPECT_TRUE(e->Probe && e->VideoOpen && e->VideoClose && e->VideoGetFrame && e->VideoGetFrameBuf &&
              e->AudioOpen && e->AudioGetSegment && e->AudioClose);
  const auto logged = e2e::loggedWhileLoading(e2e::librariesDir() + "/kpx.io_dvwrap.so");
  EXPECT_NE(std::find(logged.begin(), logged.end(), "InputFormat loaded: 'Input formats/DV AVI Type 1'"),
            logged.end());
}

TEST_F(DvWrap, ProbeAgreesWithFfprobe)
{
  // Each case writes probe.avi anew. The set covers both systems at 48000 and the two other sample
  // rates in PAL.
  const struct {
    dvavi::System sys;
    int frames, rate, height;
  } cases[] = {{dvavi::Pal, 5, 48000, 576}, {dvavi::Ntsc, 4, 48000, 480}, {dvavi::Pal, 3, 44100, 576},
               {dvavi::Pal, 2, 32000, 576}};
  KLInputFormatEntry* e = inputFormat(kSign);
  ASSERT_TRUE(e);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height);
    const File f = makeAvi(dir, "probe", c.frames, c.sys, c.rate);
    // The file first passes ffprobe: one DV stream read as video and sound.
    EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + q(f.path)),
              "dvvideo\npcm_s16le\n");
    EXPECT_EQ(run("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 " +
                  q(f.path)),
              std::to_string(c.frames) + "\n");
    const double duration = std::stod(run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + q(f.path)));
    // For example, 5 PAL frames last 0.2 s and 4 NTSC frames 4 * 1001 / 30000 = 0.133467 s.
    // ffprobe prints six decimals, hence the tolerance.
    EXPECT_NEAR(duration, c.frames / f.fps, 1e-5);
    EXPECT_EQ(std::stoi(run("ffprobe -v error -select_streams a -show_entries stream=sample_rate -of csv=p=0 " +
                            q(f.path))),
              c.rate);

    Media m(f.path);
    Instance inst;
    // The attributes below are read from the same media object that Probe was given, so a failed
    // Probe ends the test here.
    ASSERT_EQ(e->Probe(inst, m.m), 1);
    int32_t v = 0;
    double d = 0;
    // The value comes back through the pointer that fits its type: the last one for an int32, the
    // one before it for a double. Stream 0 holds the picture attributes, stream 1 those of the
    // sound.
    KLMediaAttr(m.m, 0, 0, "width", nullptr, nullptr, &v);
    EXPECT_EQ(v, 720);
    KLMediaAttr(m.m, 0, 0, "height", nullptr, nullptr, &v);
    EXPECT_EQ(v, c.height);
    // The timebase is expected as frames per second, 25 or 29.97, not as the length of a frame.
    KLMediaAttr(m.m, 0, 0, "timebase", nullptr, &d, nullptr);
    EXPECT_NEAR(d, f.fps, 1e-9);
    KLMediaAttr(m.m, 0, 0, "end", nullptr, &d, nullptr);
    EXPECT_NEAR(d, duration, 1e-5);
    KLMediaAttr(m.m, 1, 0, "rate", nullptr, nullptr, &v);
    EXPECT_EQ(v, c.rate);
    KLMediaAttr(m.m, 1, 0, "t2", nullptr, &d, nullptr);
    EXPECT_NEAR(d, duration, 1e-5);

    Open o(f.path, false);
    ASSERT_TRUE(o.h);
    // A DV frame of this kind is a run of 12000-byte sequences: 12 of them for 576 lines, 10 for
    // 480.
    EXPECT_EQ(o.h->layout.frameSize, c.height == 576 ? 144000 : 120000);
  }
}

TEST_F(DvWrap, EveryFrameIsFfmpegsDecodeAndTheLastTimeFails)
{
  KLInputFormatEntry* e = inputFormat(kSign);
  ASSERT_TRUE(e);
  for (const auto sys : {dvavi::Pal, dvavi::Ntsc}) {
    dvavi::Options split;
    // Five frames then fall into groups of 2, 2 and 1, so the loop has to move to the next index
    // at frames 2 and 4.
    split.framesPerIndex = 2; // three standard indexes
    const File f = makeAvi(dir, "frames", 5, sys, 48000, split);
    SCOPED_TRACE(f.height);
    const std::vector<uint8_t> want = ffmpegFrames(f.path);
    const size_t size = size_t(720) * f.height * 4;
    ASSERT_EQ(want.size(), 5 * size);
    Media m(f.path);
    Instance inst;
    void* h = e->VideoOpen(inst, m.m);
    ASSERT_TRUE(h);
    std::vector<uint32_t> buf(720 * size_t(f.height));
    for (int k = 0; k < 5; ++k) {
      const std::vector<uint8_t> frame(want.begin() + long(k * size), want.begin() + long((k + 1) * size));
      // The exact start of a frame must already give that frame, even where k / fps is not exact
      // in binary. The buffer call below asks for the middle of the same frame: in PAL 0.04 s and
      // 0.06 s both mean frame 1.
      KLPicture* pic = e->VideoGetFrame(inst, h, k / f.fps);
      ASSERT_TRUE(pic) << k;
      EXPECT_TRUE(topFirst(pic) == frame) << "frame " << k;
      klsvc::KLPicFree(pic);
      ASSERT_EQ(e->VideoGetFrameBuf(inst, h, (k + 0.5) / f.fps, buf.data(), 720, f.height, 720), 1);
      // A view that borrows buf so that topFirst can read it; it owns nothing and must not be
      // passed to KLPicFree.
      KLPicture view{};
      view.Width = 720, view.Height = int16_t(f.height);
      view.Pixels32 = reinterpret_cast<uint8_t*>(buf.data());
      EXPECT_TRUE(topFirst(&view) == frame) << "frame " << k << " into a buffer";
    }
    // The frames are 0 to 4, so 5 / fps, 0.2 s in PAL, is the first time with no picture. It must
    // fail with a text, not repeat the last frame.
    EXPECT_FALSE(e->VideoGetFrame(inst, h, 5 / f.fps));
    EXPECT_EQ(inst.error(), "Frame load error");
    e->VideoClose(inst, h);
  }
}

TEST_F(DvWrap, SoundInFrameAndShorterSegmentsIsFfmpegsSound)
{
  for (int rate : {48000, 44100, 32000}) {
    SCOPED_TRACE(rate);
    const File f = makeAvi(dir, "sound", 6, dvavi::Pal, rate);
    const std::string want = ffmpegSound(f.path);
    ASSERT_FALSE(want.empty());
    // The first step matches the length of a PAL frame. The second is shorter and out of step with
    // the frames: at 48000 it asks for 1584 samples while a frame brings 1920, so samples left
    // over from one frame must open the next segment.
    for (double step : {1 / 25.0, 0.033}) {
      Open o(f.path, true);
      ASSERT_TRUE(o.h);
      EXPECT_EQ(o.h->audioRate, rate);
      std::string got;
      // The segments join without gaps until they cover ffmpeg's sound. The last one may run past
      // it, so the comparison cuts the result to the wanted length.
      for (int k = 0; got.size() < want.size(); ++k) got += o.segment(k * step, (k + 1) * step);
      EXPECT_TRUE(got.substr(0, want.size()) == want) << "segments of " << step << " s";
      // Past the last frame: silence, not an earlier segment's sound.
      const std::string after = o.segment(10, 10.04);
      EXPECT_EQ(after, std::string(after.size(), '\0'));
    }
  }
}

TEST_F(DvWrap, CarryOverOpensTheNextSegment)
{
  const File f = makeAvi(dir, "carry", 3);
  const std::string want = ffmpegSound(f.path);
  // At 48000 a PAL frame holds 1920 stereo samples of 4 bytes, 7680 bytes; the offsets below count
  // on that.
  ASSERT_GE(want.size(), 3u * 7680);
  Open o(f.path, true);
  ASSERT_TRUE(o.h);
  // 480 samples of frame 0; the other 1440 are carried over.
  EXPECT_EQ(o.segment(0, 0.01), want.substr(0, 1920));
  // The carry is counted in bytes, not samples: 1920 - 480 = 1440 samples, 5760 bytes.
  EXPECT_EQ(o.h->carry, 1440 * 4);
  // Inside the carried samples: nothing decoded, whatever the time says.
  o.h->audio.buffer()[4323] = 0; // a frame read now would give no sound
  // The file ends at 0.12 s, so a segment at 0.5 s can only get its 480 samples from the carry:
  // bytes 1920 to 3839 of frame 0.
  EXPECT_EQ(o.segment(0.5, 0.51), want.substr(1920, 1920));
  // The last segment below wants 0.03 s, 1440 samples: these 960 first, then 480 from the start of
  // frame 1.
  EXPECT_EQ(o.h->carry, 960 * 4);
  // The rest of frame 0 opens a longer segment, frame 1 follows.
  EXPECT_EQ(o.segment(0.02, 0.05), want.substr(3840, 1440 * 4));
}

// Each case is a small file built in memory, whole or with one thing changed. VideoOpen and Probe
// must agree on whether it can be read, and an opened file must still give its first picture.
TEST_F(DvWrap, ChunkWalkLimitsAndDamagedIndexes)
{
  const std::vector<dvavi::Frame> frames = dvavi::framesOf(dvavi::makeDv(dir + "/w.dif", 2));
  ASSERT_EQ(frames.size(), 2u);
  auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string p = dir + "/" + name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p;
  };
  auto with = [&](auto change) {
    dvavi::Options o;
    change(o);
    return dvavi::build(frames, o);
  };
  // The super index is chunk 6 behind any JUNK: 93 of them keep it the 99th.
  std::vector<uint8_t> zeroRate = dvavi::build(frames);
  // Adding 4 to the literal leaves its closing zero byte out of the search.
  const size_t strh = std::search(zeroRate.begin(), zeroRate.end(), "strh", "strh" + 4) - zeroRate.begin();
  // 8 bytes skip the chunk's name and size; dwRate lies 24 bytes into the stream header. It is
  // little-endian, so clearing its lowest byte turns 25 into 0.
  zeroRate[strh + 8 + 24] = 0; // dwRate 25 -> 0
  std::vector<uint8_t> bigFrame = dvavi::build(frames);
  const size_t ix = std::search(bigFrame.begin(), bigFrame.end(), "ix00", "ix00" + 4) - bigFrame.begin();
  // Past the chunk's name and size (8) and the index header (24), this skips the entry of frame 0
  // (8), the offset of frame 1 (4) and two bytes of its size. 144000 is 0x23280, so the third byte
  // goes from 2 to 3 and the size reads 0x33280, 209536 bytes.
  bigFrame[ix + 8 + 24 + 8 + 4 + 2] = 0x03; // frame 1 announces 144000 + 0x30000 bytes
  std::vector<uint8_t> notAvi = dvavi::build(frames);
  // Byte 8 starts the RIFF form type, after the name and the size, so the file stays a RIFF file
  // of another kind.
  notAvi[8] = 'W';
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    bool opens;
  } cases[] = {
    {"plain", dvavi::build(frames), true},
    {"stray indx first", with([](dvavi::Options& o) { o.strayIndexFirst = true; }), true},
    {"99 chunks", with([](dvavi::Options& o) { o.junkBefore = 93; }), true},
    {"100 chunks", with([](dvavi::Options& o) { o.junkBefore = 94; }), false},
    {"dwRate 0", zeroRate, false},
    {"not AVI", notAvi, false},
    {"cut in the header", std::vector<uint8_t>(zeroRate.begin(), zeroRate.begin() + 100), false},
    {"frame larger than the buffer", bigFrame, true},
  };
  KLInputFormatEntry* e = inputFormat(kSign);
  ASSERT_TRUE(e);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses one file name, which works because the handle of the case before has been
    // closed by then.
    const std::string p = write("walk.avi", c.bytes);
    Media m(p);
    Instance inst;
    void* h = e->VideoOpen(inst, m.m);
    EXPECT_EQ(h != nullptr, c.opens);
    EXPECT_EQ(e->Probe(inst, m.m), c.opens ? 1 : 0);
    if (!h) continue;
    KLPicture* first = e->VideoGetFrame(inst, h, 0);
    EXPECT_TRUE(first);
    if (first) klsvc::KLPicFree(first);
    KLPicture* second = e->VideoGetFrame(inst, h, 0.04);
    // In the oversized case only the entry of frame 1 is changed, so frame 0 still reads and the
    // failure stays with the one frame.
    EXPECT_EQ(second != nullptr, std::string(c.name) != "frame larger than the buffer");
    if (second) klsvc::KLPicFree(second);
    else EXPECT_EQ(inst.error(), "Frame load error");
    e->VideoClose(inst, h);
  }
}

TEST_F(DvWrap, ProbeFailsWithoutSoundInTheFirstFrame)
{
  std::vector<dvavi::Frame> frames = dvavi::framesOf(dvavi::makeDv(dir + "/s.dif", 2));
  ASSERT_EQ(frames.size(), 2u);
  // The last two offsets are the first two plus 72000, half of a PAL frame, so both halves are
  // changed alike. Frame 1 keeps its sound, which must not be enough for Probe.
  for (int at : {4323, 5603, 76323, 77603}) frames[0][size_t(at)] = 0xFF;
  const std::string p = dir + "/mute.avi";
  ASSERT_TRUE(dvavi::write(p, frames));
  Media m(p);
  Instance inst;
  KLInputFormatEntry* e = inputFormat(kSign);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Probe(inst, m.m), 0);
  // The pictures stay readable.
  void* h = e->VideoOpen(inst, m.m);
  ASSERT_TRUE(h);
  KLPicture* pic = e->VideoGetFrame(inst, h, 0);
  EXPECT_TRUE(pic);
  if (pic) klsvc::KLPicFree(pic);
  e->VideoClose(inst, h);
}

TEST_F(DvWrap, PassThroughHandsOverTheFramesBytes)
{
  const File f = makeAvi(dir, "pass", 3);
  KLInputFormatEntry* e = inputFormat(kSign);
  ASSERT_TRUE(e);
  Media m(f.path);
  Instance inst;
  void* h = e->VideoOpen(inst, m.m);
  ASSERT_TRUE(h);
  // The request is set on the instance after the handle is open, so the module has to look at it
  // on each call rather than at opening.
  std::memcpy(inst->PassThrough.Tag, "DVAV", 4);
  inst->PassThrough.Width = 720;
  inst->PassThrough.Height = 576;
  // Null is no failure here: the answer is the pointer left in PassThrough.Frame, to the undecoded
  // DV bytes.
  EXPECT_FALSE(e->VideoGetFrame(inst, h, 1 / 25.0));
  ASSERT_TRUE(inst->PassThrough.Frame);
  EXPECT_EQ(std::memcmp(inst->PassThrough.Frame, f.frames[1].data(), 144000), 0);
  std::vector<uint32_t> buf(720 * 576, 0x12345678);
  // Cleared so that the pointer left by the call before cannot pass for this call's answer.
  inst->PassThrough.Frame = nullptr;
  EXPECT_EQ(e->VideoGetFrameBuf(inst, h, 2 / 25.0, buf.data(), 720, 576, 720), 0);
  EXPECT_EQ(std::memcmp(inst->PassThrough.Frame, f.frames[2].data(), 144000), 0);
  // Another kind: decoded, and a buffer of another size is left alone.
  std::memcpy(inst->PassThrough.Tag, "DVDI", 4);
  // 704 pixels wide where the file has 720. The fill pattern shows whether a single pixel was
  // written.
  std::vector<uint32_t> small(704 * 576, 0x12345678);
  EXPECT_EQ(e->VideoGetFrameBuf(inst, h, 0, small.data(), 704, 576, 704), 0);
  EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](uint32_t v) { return v == 0x12345678; }));
  e->VideoClose(inst, h);
}

TEST_F(DvWrap, ClipsRenderTheFilesFramesAndSound)
{
  const File f = makeAvi(dir, "clip", 4);
  const std::vector<uint8_t> want = ffmpegFrames(f.path);
  const std::string sound = ffmpegSound(f.path);
  KLProject* p = newTimeline(2);
  // The file made into a clip: its sound.
  KLClip* a = placed(f.path, e2e::track(p, 0), 0, 4 / 25.0);
  ASSERT_TRUE(a);
  std::vector<float> out(2 * 1920, 0.0f);
  KLInstance ctx;
  KLInstanceInit(&ctx);
  // The span from 0.04 to 0.08 s is that of frame 1: 1920 samples for each of two channels, 3840
  // floats.
  ASSERT_EQ(RenderAudio(&ctx, e2e::track(p, 0), 0.04, 0.08, 48000, 2, out.data()), 1)
      << (ctx.Context->ErrorText ? ctx.Context->ErrorText : "");
  KLInstanceRelease(&ctx);
  for (int i = 0; i < 2 * 1920; ++i) {
    // i counts single values of both channels, 2 bytes each, from byte 7680 where frame 1 begins.
    // The casts to uint8_t keep a signed char from spreading its sign over the high byte: 0x34
    // 0x12 gives 0x1234, which is 4660 / 32768 = 0.1422.
    const int16_t s = int16_t(uint8_t(sound[7680 + 2 * i]) | uint8_t(sound[7680 + 2 * i + 1]) << 8);
    ASSERT_NEAR(out[i], s / 32768.0f, 1e-4) << i;
  }
  // A video clip of the same file: its pictures.
  KLClip* v = e2e::place(e2e::effect("TR5 VideoSource [qox]"), e2e::track(p, 1), 0, 4 / 25.0);
  ASSERT_TRUE(v);
  EXPECT_EQ(initByMedia(v, f.path), 1);
  const size_t size = size_t(720) * 576 * 4;
  for (int k = 0; k < 4; ++k) {
    // The middle of the frame, so that rounding of the time cannot pick a neighbour.
    const e2e::Frame r = e2e::render(e2e::track(p, 1), (k + 0.5) / 25, 720, 576);
    ASSERT_EQ(r.result, 1) << r.error;
    KLPicture view{};
    view.Width = 720, view.Height = 576;
    view.Pixels32 = const_cast<uint8_t*>(r.bytes.data());
    const std::vector<uint8_t> got = topFirst(&view);
    const std::vector<uint8_t> frame(want.begin() + long(k * size), want.begin() + long((k + 1) * size));
    if (k == 1) QImage(got.data(), 720, 576, QImage::Format_ARGB32).save(QString::fromStdString(dir + "/clip1.png"));
    // Finds the first differing byte for the message; a failed comparison of whole vectors would
    // not say where.
    const auto diff = std::mismatch(got.begin(), got.end(), frame.begin());
    EXPECT_TRUE(diff.first == got.end()) << "frame " << k << " differs at byte " << (diff.first - got.begin());
  }
}

TEST_F(DvWrap, VideoAndAudioHandlesOfOneFileRunInTwoThreads)
{
  const File f = makeAvi(dir, "threads", 4);
  KLInputFormatEntry* e = inputFormat(kSign);
  ASSERT_TRUE(e);
  Media m(f.path);
  // Each thread has an instance and a handle of its own; the two handles share only the media they
  // were opened from.
  Instance vi, ai{KL_CALL_CLIP, 48000, 2};
  void* vh = e->VideoOpen(vi, m.m);
  void* ah = e->AudioOpen(ai, m.m);
  ASSERT_TRUE(vh && ah);
  int pictures = 0, sounds = 0;
  // Each counter is written by one thread and read after the joins, so neither needs a lock. k % 4
  // goes through the file twice, which adds a jump back to the start.
  std::thread video([&] {
    for (int k = 0; k < 8; ++k)
      if (KLPicture* pic = e->VideoGetFrame(vi, vh, (k % 4) / 25.0)) ++pictures, klsvc::KLPicFree(pic);
  });
  std::thread audio([&] {
    for (int k = 0; k < 8; ++k)
      if (KLSound* s = e->AudioGetSegment(ai, ah, (k % 4) * 0.033, (k % 4 + 1) * 0.033)) ++sounds, klsvc::KLSoundFree(s);
  });
  // Both threads must be done before the handles they use are closed.
  video.join();
  audio.join();
  EXPECT_EQ(pictures, 8);
  EXPECT_EQ(sounds, 8);
  e->VideoClose(vi, vh);
  e->AudioClose(ai, ah);
}

// Frames asked for in order are read and decoded ahead on a thread of the
// handle's own: whatever order the calls come in (in order, the same frame
// twice, jumps, steps back, past the end), into a new picture or a buffer
// with a wider pitch, each call gives what plain reading gives; a handle
// closed while a frame is under way closes cleanly.
TEST_F(DvWrap, ReadAheadGivesThePicturesOfPlainReading)
{
  dvavi::Options split;
  // Twelve frames fall into groups of 5, 5 and 2, so reading ahead also crosses from one index to
  // the next.
  split.framesPerIndex = 5;
  const File f = makeAvi(dir, "ahead", 12, dvavi::Pal, 48000, split);
  const std::vector<uint8_t> want = ffmpegFrames(f.path);
  const size_t size = size_t(720) * 576 * 4;
  ASSERT_EQ(want.size(), 12 * size);
  struct Call {
    int frame;
    int pitch; // 0: a new picture
  };
  // Frame 12 is one past the end, and the call after it returns to frame 11, so a failed read must
  // not spoil the next one.
  const Call calls[] = {{0, 0},  {1, 0},   {2, 720}, {3, 736}, {3, 0},  {4, 720}, {4, 0},   {5, 0},
                        {9, 0},  {10, 720}, {11, 0}, {12, 0},  {11, 0}, {2, 0},   {1, 720}, {0, 0},
                        {1, 0},  {2, 0},   {7, 736}, {8, 0},   {9, 720}, {10, 0}};
  // What each call gave: the picture top row first, or the text of its failure.
  auto read = [&](bool ahead) {
    // Set before the handle is opened, so that the choice holds for all of its calls.
    setenv("TAV_READ_AHEAD", ahead ? "1" : "0", 1);
    std::vector<std::vector<uint8_t>> got;
    Open o(f.path, false);
    EXPECT_TRUE(o.h);
    if (!o.h) return got;
    for (const Call& c : calls) {
      // A quarter into the frame: frame 3 is asked for at 0.13 s.
      const double t = (c.frame + 0.25) / f.fps;
      // Clears the text of the call before, so that an error found below belongs to this call.
      o.inst->Services->KLSetLocalError(o.inst, nullptr);
      std::vector<uint8_t> picture;
      if (c.pitch == 0) {
        if (KLPicture* pic = kldvwrap::VideoGetFrame(o.inst, o.h, t)) {
          picture = topFirst(pic);
          klsvc::KLPicFree(pic);
        }
      } else {
        std::vector<uint32_t> buf(size_t(c.pitch) * 576, 0x12345678);
        // The buffer holds the bottom row first, so the rows are taken from 575 down to 0. With a
        // pitch of 736 the 16 pixels after each row are skipped.
        if (kldvwrap::VideoGetFrameBuf(o.inst, o.h, t, buf.data(), 720, 576, c.pitch) == 1)
          for (int row = 575; row >= 0; --row) {
            const auto* p = reinterpret_cast<const uint8_t*>(buf.data() + size_t(row) * c.pitch);
            picture.insert(picture.end(), p, p + 720 * 4);
          }
      }
      // A failed call is recorded as its error text, so plain and ahead reading are compared in
      // their failures too.
      if (picture.empty()) {
        const std::string text = o.inst.error();
        picture.assign(text.begin(), text.end());
      }
      got.push_back(std::move(picture));
      // The first call alone must not start reading ahead; the address test singles it out, which
      // works because c refers to the array's own element. Frames 11 and 12 are left out, as no
      // frame follows them.
      if (ahead && c.frame < 11) {
        EXPECT_EQ(o.h->ahead != nullptr, &c != calls) << "read ahead from the second frame in order on";
      }
    }
    return got;
  };
  const auto plain = read(false);
  const auto ahead = read(true);
  ASSERT_EQ(plain.size(), std::size(calls));
  ASSERT_EQ(ahead.size(), std::size(calls));
  for (size_t k = 0; k < std::size(calls); ++k) {
    SCOPED_TRACE("call " + std::to_string(k) + ", frame " + std::to_string(calls[k].frame));
    EXPECT_TRUE(ahead[k] == plain[k]);
    // Agreement between the two ways of reading is not enough, as both could be wrong alike, so
    // each picture is also held against ffmpeg's.
    if (calls[k].frame < 12)
      EXPECT_TRUE(std::equal(ahead[k].begin(), ahead[k].end(), want.begin() + long(calls[k].frame * size),
                             want.begin() + long((calls[k].frame + 1) * size)));
    else
      EXPECT_EQ(std::string(ahead[k].begin(), ahead[k].end()), "Frame load error");
  }
  // Closed while the frame after the last one asked for is under way.
  for (int n = 2; n < 6; ++n) {
    // TAV_READ_AHEAD is still 1 from the second read. At least two frames are asked for, since
    // reading ahead starts with the second; o is then destroyed at the end of each round.
    Open o(f.path, false);
    ASSERT_TRUE(o.h);
    for (int k = 0; k < n; ++k)
      if (KLPicture* pic = kldvwrap::VideoGetFrame(o.inst, o.h, k / f.fps)) klsvc::KLPicFree(pic);
    EXPECT_TRUE(o.h->ahead);
  }
  // The environment belongs to the whole process, so later tests must find the default again.
  unsetenv("TAV_READ_AHEAD");
}

TEST(Tavapp, LoadsTheDvAviModule)
{
  const QStringList lines = startupLog(TAVAPP_PATH, "tavapp-dv-home");
  const QString module = QString(TAVAPP_LIBRARIES) + "/kpx.io_dvwrap.so";
  const qsizetype from = lines.indexOf("Loading library '" + module + "'...");
  ASSERT_GE(from, 0) << lines.join('\n').toStdString();
  // The entry must be logged directly after the loading line. value() gives an empty string past
  // the end of the list, so a log that stops there fails the comparison and does not crash.
  EXPECT_EQ(lines.value(from + 1), "InputFormat loaded: 'Input formats/DV AVI Type 1'");
}
