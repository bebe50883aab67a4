// kpx.io_dvraw: raw DV made by ffmpeg read through the module, files of
// chosen bytes for recognition and timing, a frame beyond 2 GB, and exports
// of the two-second tone timeline read back by ffprobe, ffmpeg and the import.
#include "dvavifile.h"
#include "dvexport.h"

#include "dvraw.h"

#include "host/klsvc_picsound.h"

#include <fstream>

using namespace iot;

namespace {

constexpr const char* kSign = "DV DIF Import Module";
constexpr const char* kOutSign = "DV DIF Export Module";

// Opening for both reading and writing keeps the rest of the content, but it does not create a
// file: the path must already exist.
void writeAt(const std::string& path, uint64_t at, const std::vector<uint8_t>& bytes)
{
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(std::streamoff(at));
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Makes a file of the given length that starts with the bytes and is zero after them. The length
// is set before the bytes are written, so a large file needs no large buffer; bytes longer than
// the length would make the file grow.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes, uint64_t length)
{
  { std::ofstream(path, std::ios::binary | std::ios::trunc); }
  fs::resize_file(path, length);
  writeAt(path, 0, bytes);
}

// Opens the module's handle directly, without the format entry, and owns it until the end of the
// scope. h is null when the module refuses the file, so tests check it before use.
struct Open {
  Instance inst{KL_CALL_CLIP, 48000, 2};
  kldvraw::Handle* h;
  Open(const std::string& path, bool audio)
  {
    // The Media lasts only as long as the constructor, so the handle is used after the object it
    // was opened from is gone.
    Media m(path);
    h = static_cast<kldvraw::Handle*>(audio ? kldvraw::AudioOpen(inst, m.m) : kldvraw::VideoOpen(inst, m.m));
  }
  ~Open() { delete h; }
};

class DvRaw : public HostTest {
protected:
  void SetUp() override
  {
    HostTest::SetUp();
    dir = folder("dvraw");
  }
  std::string dir;
};

// Repeats the folder set-up of DvRaw because this fixture derives from DvExport for the tone
// timeline; the exports go to dir, the source pictures stay in the base's own folder.
class DvRawExport : public DvExport {
protected:
  void SetUp() override
  {
    DvExport::SetUp();
    dir = folder("dvraw");
  }
  std::string dir;
};

} // namespace

TEST_F(DvRaw, TheProgramLoadsBothFormats)
{
  KLInputFormatEntry* e = inputFormat(kSign);
  ASSERT_TRUE(e);
  EXPECT_STREQ(e->name, "Input formats/DV DIF");
  // No flag may be set on the entry.
  EXPECT_EQ(e->flags, 0u);
  EXPECT_STREQ(e->fileExts, "dif");
  EXPECT_TRUE(e->Probe && e->VideoOpen && e->VideoClose && e->VideoGetFrame && e->VideoGetFrameBuf &&
              e->AudioOpen && e->AudioGetSegment && e->AudioClose);
  KLOutputFormatEntry* o = outputFormat(kOutSign);
  ASSERT_TRUE(o);
  EXPECT_STREQ(o->name, "Output formats/DV DIF");
  EXPECT_STREQ(o->fileExt, "dif");
  EXPECT_TRUE(o->VASaver);
}

TEST_F(DvRaw, RecognitionAndTiming)
{
  const auto pal = dvavi::framesOf(dvavi::makeDv(dir + "/pal.dif", 1));
  const auto ntsc = dvavi::framesOf(dvavi::makeDv(dir + "/ntsc.dif", 1, dvavi::Ntsc));
  ASSERT_EQ(pal.size(), 1u);
  ASSERT_EQ(ntsc.size(), 1u);
  // The first two are eight bytes, the shortest that is recognised, and carry their mark in bytes
  // 4 to 7. shortFile begins like a header block but is one byte too short.
  std::vector<uint8_t> marked(8, 0), hmarked(8, 0xFF), notHeader = pal[0], shortFile = {0x1F, 0, 0, 0xBF, 0, 0, 0};
  std::memcpy(marked.data() + 4, "xxxx", 4);
  std::memcpy(hmarked.data() + 4, "hxxx", 4);
  notHeader[2] = 1; // block number
  std::vector<uint8_t> section = pal[0];
  section[0] = 0x3F; // another section type
  // Frames are whole ones by file length: 1000000 / 144000 = 6.94 gives 6, lasting 6 / 25 = 0.24
  // s. A file can be recognised and still hold none, as the eight bytes of "xxxx" do.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t length;
    int probe;
    int64_t frames;
    double duration;
    int height;
  } cases[] = {
    {"pal", pal[0], 1000000, 1, 6, 0.24, 576},            // the partial seventh frame is ignored
    {"ntsc", ntsc[0], 900 * 120000ull, 1, 900, 30.0, 480}, // 30 frames a second exactly
    {"xxxx", marked, 8, 1, 0, 0, 480},
    {"hxxx", hmarked, 300000, 1, 2, 2 / 25.0, 576}, // the DSF flag of byte 3 still counts
    {"block", notHeader, 144000, 0, 0, 0, 0},
    {"section", section, 144000, 0, 0, 0, 0},
    {"short", shortFile, 7, 0, 0, 0, 0},
  };
  KLInputFormatEntry* e = inputFormat(kSign);
  ASSERT_TRUE(e);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name + ".dif";
    // Beyond the chosen bytes the file is zero, so recognition rests on its start and the frame
    // count on its length.
    writeFile(path, c.bytes, c.length);
    Media m(path);
    Instance inst;
    ASSERT_EQ(e->Probe(inst, m.m), c.probe);
    EXPECT_EQ(inst.error(), "");
    // A refused file has no attributes to read and is not opened.
    if (!c.probe) continue;
    int32_t v = 0;
    double d = -1;
    KLMediaAttr(m.m, 0, 0, "height", nullptr, nullptr, &v);
    EXPECT_EQ(v, c.height);
    KLMediaAttr(m.m, 0, 0, "end", nullptr, &d, nullptr);
    EXPECT_NEAR(d, c.duration, 1e-9);
    // Stream 1 is the sound, which must end together with the picture.
    KLMediaAttr(m.m, 1, 0, "t2", nullptr, &d, nullptr);
    EXPECT_NEAR(d, c.duration, 1e-9);
    // Opening succeeds even where the frame count is 0.
    Open o(path, false);
    ASSERT_TRUE(o.h);
    EXPECT_EQ(o.h->layout.frameCount, c.frames);
  }
}

TEST_F(DvRaw, FfmpegsRawDvReadsAsFfmpegDecodesIt)
{
  KLInputFormatEntry* e = inputFormat(kSign);
  ASSERT_TRUE(e);
  const struct {
    dvavi::System sys;
    int rate, height;
  } cases[] = {{dvavi::Pal, 48000, 576}, {dvavi::Ntsc, 48000, 480}, {dvavi::Pal, 32000, 576}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const std::string path = dvavi::makeDv(dir + "/tone.dif", 5, c.sys, c.rate);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(probeValue("-select_streams v -show_entries stream=width,height", path),
              "720," + std::to_string(c.height));
    // The count is taken from ffprobe, which reads the stream through, so the module is measured
    // against ffmpeg's view of the file and not against the number asked of makeDv.
    const int frames = std::stoi(probeValue("-count_frames -select_streams v -show_entries stream=nb_read_frames", path));
    EXPECT_EQ(std::stoi(probeValue("-select_streams a -show_entries stream=sample_rate", path)), c.rate);

    Media m(path);
    Instance inst;
    ASSERT_EQ(e->Probe(inst, m.m), 1);
    int32_t v = 0;
    KLMediaAttr(m.m, 1, 0, "rate", nullptr, nullptr, &v);
    EXPECT_EQ(v, c.rate);
    // The module times 525-line frames at exactly 30 a second, so k / 30 is the time of frame k
    // here although the material is nominally 29.97.
    const double fps = c.height == 576 ? 25 : 30;
    void* h = e->VideoOpen(inst, m.m);
    ASSERT_TRUE(h);
    EXPECT_EQ(static_cast<kldvraw::Handle*>(h)->layout.frameCount, frames);
    const std::vector<uint8_t> want = ffmpegFrames(path);
    const size_t size = size_t(720) * c.height * 4;
    ASSERT_EQ(want.size(), size_t(frames) * size);
    for (int k = 0; k < frames; ++k) {
      KLPicture* pic = e->VideoGetFrame(inst, h, k / fps);
      ASSERT_TRUE(pic) << k;
      // The pictures must equal ffmpeg's decode byte for byte; no tolerance is allowed.
      EXPECT_TRUE(topFirst(pic) == std::vector<uint8_t>(want.begin() + long(k * size), want.begin() + long((k + 1) * size)))
          << "frame " << k;
      klsvc::KLPicFree(pic);
    }
    // At the duration there is no frame, and no message.
    EXPECT_FALSE(e->VideoGetFrame(inst, h, frames / fps));
    EXPECT_EQ(inst.error(), "");
    e->VideoClose(inst, h);

    const std::string sound = ffmpegSound(path);
    ASSERT_FALSE(sound.empty());
    Open o(path, true);
    ASSERT_TRUE(o.h);
    std::string got;
    // Spans of 0.033 s do not divide the file evenly: five PAL frames last 0.2 s, six spans reach
    // 0.198 s and a seventh is needed. The limit of 100 ends the loop if the spans stop yielding
    // bytes.
    for (int k = 0; got.size() < sound.size() && k < 100; ++k) {
      KLSound* s = kldvraw::AudioGetSegment(o.inst, o.h, k * 0.033, (k + 1) * 0.033);
      ASSERT_TRUE(s);
      klsvc::KLSoundFree(s);
      got.append(o.h->pcm.begin(), o.h->pcm.end());
    }
    // The last span can run past the end of ffmpeg's sound, so what lies beyond it is cut off
    // before comparing.
    EXPECT_TRUE(got.substr(0, sound.size()) == sound);
  }
}

TEST_F(DvRaw, AFrameBeyondTwoGigabytesIsRead)
{
  const auto frames = dvavi::framesOf(dvavi::makeDv(dir + "/two.dif", 2));
  ASSERT_EQ(frames.size(), 2u);
  const std::string path = dir + "/sparse.dif";
  // 14914 * 144000 = 2147616000, while 2^31 is 2147483648; the frame before starts at 2147472000,
  // still below it.
  const uint64_t n = 14914; // its first byte lies past 2^31
  // Only two frames are really written. The stretch between them is made by setting the length and
  // reads as zeros.
  writeFile(path, frames[0], (n + 1) * 144000);
  // The last frame differs from the first, so an offset that wrapped round or fell short would
  // give another picture than the one expected.
  writeAt(path, n * 144000, frames[1]);
  Open o(path, false);
  ASSERT_TRUE(o.h);
  EXPECT_EQ(o.h->layout.frameCount, int64_t(n + 1));
  KLPicture* pic = kldvraw::VideoGetFrame(o.inst, o.h, n / 25.0);
  ASSERT_TRUE(pic);
  const std::vector<uint8_t> want = ffmpegFrames(dir + "/two.dif");
  const size_t size = size_t(720) * 576 * 4;
  // The source file has two frames, and the second one's pixels start one picture size into
  // ffmpeg's output.
  EXPECT_TRUE(topFirst(pic) == std::vector<uint8_t>(want.begin() + long(size), want.begin() + long(2 * size)));
  klsvc::KLPicFree(pic);
  fs::remove(path);
}

TEST_F(DvRaw, SettingsAreCheckedInOrderAndWriteNothing)
{
  KLOutputFormatEntry* format = outputFormat(kOutSign);
  ASSERT_TRUE(format);
  KLProject* p = newTimeline(1);
  // Each row puts right the setting the row before was refused for and leaves the later ones
  // wrong, so the message shows which check comes first: size, then rate, then channels, then
  // sample size.
  const struct {
    int w, h;
    uint32_t rate, channels, bps;
    const char* error;
  } cases[] = {
    {640, 480, 22050, 1, 1, "Video resolution not supported !"},
    {720, 576, 22050, 1, 1, "Audio frequency not supported !"},
    {720, 480, 44100, 1, 1, "Number of audio channels not supported !"},
    {720, 576, 32000, 2, 1, "Audio bitrate not supported !"},
  };
  for (const auto& c : cases) {
    exportjob::Job job;
    job.track = e2e::track(p, 0);
    job.width = c.w, job.height = c.h, job.rate = c.rate, job.channels = c.channels, job.bps = c.bps;
    EXPECT_EQ(exportjob::Run(format, dir + "/bad", 0, 0.2, job), c.error);
    // A refusal has to come before the output is created and, as the empty frameTimes shows,
    // before a frame is asked for.
    EXPECT_FALSE(fs::exists(dir + "/bad.dif"));
    EXPECT_TRUE(job.frameTimes.empty());
  }
  exportjob::Job job;
  job.track = e2e::track(p, 0);
  job.width = 720, job.height = 576, job.rate = 48000;
  // With valid settings the export gets as far as opening the file, which fails because the folder
  // does not exist.
  EXPECT_EQ(exportjob::Run(format, dir + "/missing/x", 0, 0.2, job), "Output file open error");
}

TEST_F(DvRawExport, TheToneTimelineReadsBackInFfprobeFfmpegAndTheImport)
{
  KLOutputFormatEntry* format = outputFormat(kOutSign);
  ASSERT_TRUE(format);
  // The pixel format follows from the system and the option: 625 lines are 4:2:0, but 4:1:1 with
  // the option set, and 525 lines are 4:1:1.
  const struct {
    int height;
    double fps;
    uint32_t rate;
    int dvcpro;
    const char* pixfmt;
  } cases[] = {{576, 25, 48000, 0, "yuv420p"}, {480, 29.97, 32000, 0, "yuv411p"}, {576, 25, 44100, 1, "yuv411p"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    exportjob::Job job = toneTimeline(c.height, c.fps, c.rate);
    job.options = {{0, c.dvcpro}};
    const int n = frameCount(c.fps);
    const std::string out = dir + "/out", file = out + ".dif";
    // 10000000 bytes is more than either export writes, 50 * 144000 = 7200000 or 59 * 120000 =
    // 7080000, so leftover bytes would show in the size.
    writeFile(file, {}, 10000000);
    ASSERT_EQ(exportjob::Run(format, out, 0, kLength, job), "");
    // An earlier, longer file is emptied first.
    EXPECT_EQ(fs::file_size(file), size_t(n) * (c.height == 576 ? 144000 : 120000));
    EXPECT_EQ(probeValue("-select_streams v -show_entries stream=pix_fmt", file), c.pixfmt);
    std::ifstream in(file, std::ios::binary);
    char head[8] = {};
    in.read(head, sizeof head);
    // The low three bits of byte 4 must equal the option's value.
    EXPECT_EQ(head[4] & 7, c.dvcpro) << "the header block's application id";
    expectFile(file, job, 0, n);
    // Our own import reads as many frames, at 25 or 30 a second.
    EXPECT_NEAR(importedDuration(kSign, file), n / (c.height == 576 ? 25.0 : 30.0), 1e-9);
    Open o(file, false);
    ASSERT_TRUE(o.h);
    EXPECT_EQ(o.h->layout.frameCount, n);
  }
}

TEST_F(DvRaw, ARawDvClipIsCopiedFrameForFrameAndItsSoundKept)
{
  const std::string src = dvavi::makeDv(dir + "/clip.dif", 6);
  ASSERT_FALSE(src.empty());
  KLProject* p = newTimeline(2);
  // Track 0: the file as a sound clip; track 1: a video clip of it.
  ASSERT_TRUE(placed(src, e2e::track(p, 0), 0, 6 / 25.0));
  KLClip* v = e2e::place(e2e::effect("TR5 VideoSource [qox]"), e2e::track(p, 1), 0, 6 / 25.0);
  ASSERT_TRUE(v);
  // The clip is tied to the file through its media, which lets the export take over the DV frames
  // as they are.
  ASSERT_EQ(initByMedia(v, src), 1);
  KLOutputFormatEntry* format = outputFormat(kOutSign);
  ASSERT_TRUE(format);
  exportjob::Job job;
  job.track = e2e::track(p, 1);
  job.width = 720, job.height = 576, job.rate = 48000;
  ASSERT_EQ(exportjob::Run(format, dir + "/copy", 0, 6 / 25.0, job), "");
  EXPECT_EQ(job.pictures, 0) << "every frame was handed over, none rendered";
  const auto md5 = [](const std::string& f) {
    const std::string s = run("ffmpeg -v error -i " + q(f) + " -map 0:v -f framemd5 -");
    // Keeps the listing from the first frame line of stream 0 on; the header lines before it are
    // not part of the comparison.
    return s.substr(s.find("\n0,"));
  };
  EXPECT_EQ(md5(dir + "/copy.dif"), md5(src));

  // The sound track exported: ffmpeg decodes the samples the saver put in,
  // the track's sound frame by frame as 16-bit stereo.
  job = {};
  // The job is reset first, so the count and the frame times of the video export do not carry
  // over.
  job.track = e2e::track(p, 0);
  job.width = 720, job.height = 576, job.rate = 48000;
  ASSERT_EQ(exportjob::Run(format, dir + "/sound", 0, 6 / 25.0, job), "");
  std::string want;
  // A separate instance asks the job for the same spans the export covers, one per frame, at the
  // export's rate and channels.
  KLInstance inst;
  KLInstanceInit(&inst);
  inst.SampleRate = 48000;
  inst.Channels = 2;
  for (int k = 0; k < 6; ++k) {
    KLSound* s = exportjob::AudioGetSegment(&inst, &job, k / 25.0, (k + 1) / 25.0);
    ASSERT_TRUE(s);
    // The first call, without a buffer, gives the number of bytes needed; the second fills the
    // string of that size. The sound is freed after both.
    std::string pcm(size_t(inst.Services->KLSoundToPCM(s, nullptr, 48000, 2, 16)), '\0');
    inst.Services->KLSoundToPCM(s, pcm.data(), 48000, 2, 16);
    inst.Services->KLSoundFree(s);
    want += pcm;
  }
  KLInstanceRelease(&inst);
  // Six frames of 1920 samples at 4 bytes, 46080 bytes, so no sample is lost or doubled where the
  // spans meet.
  ASSERT_EQ(want.size(), 6u * 1920 * 4);
  const std::string got = ffmpegSound(dir + "/sound.dif");
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  // Silence on both sides would also compare equal, so at least one byte must be non-zero.
  EXPECT_NE(want.find_first_not_of('\0'), std::string::npos) << "the tone reached the export";
}

TEST(Tavapp, LoadsTheRawDvModule)
{
  const QStringList lines = startupLog(TAVAPP_PATH, "tavapp-dvraw-home");
  const QString module = QString(TAVAPP_LIBRARIES) + "/kpx.io_dvraw.so";
  // The formats a module registers are logged right after its own loading line, so they are looked
  // up relative to it and their order counts.
  const qsizetype from = lines.indexOf("Loading library '" + module + "'...");
  ASSERT_GE(from, 0) << lines.join('\n').toStdString();
  EXPECT_EQ(lines.value(from + 1), "InputFormat loaded: 'Input formats/DV DIF'");
  EXPECT_EQ(lines.value(from + 2), "OutputFormat loaded: 'Output formats/DV DIF'");
}
