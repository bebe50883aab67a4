// kpx.io_dvchain: the type-1 DV AVI writer's layout checked field by field
// and by ffprobe, its failures, and the single-file and multi-file DV AVI
// exports of the two-second tone timeline, read back by ffprobe, ffmpeg and
// the DV imports.
#include "dvavifile.h"
#include "dvexport.h"

#include "dvchain.h"
#include "dvwrap.h"
#include "frx.h"

#include <csignal>
#include <map>
#include <fstream>
#include <regex>
#include <sys/resource.h>

using namespace iot;

namespace {

// These are the signs outputFormat looks the two exports up by. The frame-copy test tells them
// apart by pointer, so its loop must hold these very constants, not equal text.
constexpr const char* kSingle = "DV AVI Type 1 Export Module";
constexpr const char* kMulti = "DV AVI Type 1 Multi File Export Module";

// A path that cannot be opened gives an empty vector, the same as an empty file, so callers check
// the size or content before they index into it.
std::vector<uint8_t> slurp(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Reads a little-endian value; at + 3 must lie inside the buffer. The top byte is widened to
// unsigned first because a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}
std::string tag(const std::vector<uint8_t>& b, size_t at) { return std::string(b.begin() + long(at), b.begin() + long(at + 4)); }

// Writes n copies of the frame through the writer.
void writeFrames(const std::string& path, const dvavi::Frame& frame, int64_t n)
{
  kldvchain::DvAviType1Writer w(path);
  // The frame's size alone picks the system: 144000 bytes is PAL, any other size is taken as NTSC.
  w.init(frame.size() == 144000 ? kldvchain::AVI_PAL : kldvchain::AVI_NTSC, 48000);
  klio::DvFrameAudio a;
  std::memcpy(a.buffer(), frame.data(), frame.size());
  // The same buffer goes in n times, so the frames of the file are identical and only their
  // positions and index entries differ.
  for (int64_t k = 0; k < n; ++k) w.writeFrame(a);
  w.finish();
  w.close();
  // The file is committed after finish and close, and the callers read it from the path only then.
  // A failed ASSERT leaves this helper, not the test that called it.
  ASSERT_TRUE(w.release()->commit());
}

// Returns -1 both for a file that cannot be opened and for a layout that is not recognised, so
// neither can be mistaken for a file of zero frames.
int64_t importedFrames(const std::string& path)
{
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  kldvwrap::Layout l;
  const bool ok = kldvwrap::ReadLayout(f, &l);
  std::fclose(f);
  return ok ? l.frameCount : -1;
}

class DvChain : public HostTest {
protected:
  void SetUp() override
  {
    HostTest::SetUp();
    dir = folder("dvchain");
  }
  std::string dir;
};

// Gives the export tests a suite name of their own, while the timeline, the job and the file
// checks come from DvExport.
class DvChainExport : public DvExport {};

} // namespace

TEST_F(DvChain, WriterLayoutOfBothSystems)
{
  const struct {
    dvavi::System sys;
    int n;
    // Distance from one frame chunk to the next: the 8-byte chunk header and the data, raised to a
    // multiple of 512. For PAL 8 + 144000 = 144008 becomes 282 * 512 = 144384; for NTSC 120008
    // becomes 235 * 512 = 120320.
    uint32_t stride;
    // The 32 bytes of the stream format expected in the file, compared as a block because they
    // differ between the systems in several places.
    std::vector<uint8_t> strf;
  } cases[] = {
    {dvavi::Pal, 3, 144384, {0xD0, 0x30, 0xE0, 0xD1, 0x3F, 0xCF, 0xA0, 0xFF, 0xD0, 0x3F, 0xE0, 0xD1, 0x3F, 0xCF, 0xA0, 0xFF,
                             0xFF, 0xFF, 0x20, 0xFF, 0x3F, 0xC8, 0xFD, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},
    {dvavi::Ntsc, 2, 120320, {0xC0, 0x00, 0xC0, 0xC0, 0x3F, 0xCF, 0xA0, 0xFF, 0xC0, 0x01, 0xC0, 0xC0, 0x3F, 0xCF, 0xA0, 0xFF,
                              0xFF, 0xFF, 0x80, 0xFF, 0x3F, 0xC8, 0xFC, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stride);
    const auto frames = dvavi::framesOf(dvavi::makeDv(dir + "/src.dif", 1, c.sys));
    ASSERT_EQ(frames.size(), 1u);
    const std::string path = dir + "/w.avi";
    // A longer file at the path is emptied first.
    std::ofstream(path, std::ios::binary) << std::string(2000000, 'x');
    writeFrames(path, frames[0], c.n);
    const std::vector<uint8_t> b = slurp(path);
    // The first frame chunk starts at 65024, so three PAL frames make 65024 + 3 * 144384 = 498176
    // bytes. This has to hold before the fixed offsets below are read, hence the ASSERT.
    ASSERT_EQ(b.size(), 65024u + c.stride * c.n);
    EXPECT_EQ(tag(b, 0), "RIFF");
    // A RIFF size leaves out the 8 bytes of the tag and of the size field itself.
    EXPECT_EQ(le32(b, 4), b.size() - 8);
    EXPECT_EQ(tag(b, 164), "strf");
    EXPECT_TRUE(std::vector<uint8_t>(b.begin() + 172, b.begin() + 204) == c.strf);
    EXPECT_EQ(tag(b, 204), "indx");
    // The payload of "indx" starts at 204 + 8 = 212. Its count of entries is 4 bytes in, and the
    // entries follow from byte 24, 16 bytes each: an 8-byte offset, a size and a duration.
    EXPECT_EQ(le32(b, 212 + 4), 1u);                           // one standard index
    EXPECT_EQ(le32(b, 212 + 24 + 12), uint32_t(c.n));          // its duration
    // The standard index fills the 32256 bytes from here to the first frame at 65024. Less 8 bytes
    // of chunk header and 24 of index header, at 8 bytes an entry, that is room for 4028 frames.
    EXPECT_EQ(tag(b, 32768), "ix00");
    EXPECT_EQ(le32(b, 32776 + 4), uint32_t(c.n));
    for (int k = 0; k < c.n; ++k) {
      // Entries point at the frame's data, past its 8-byte chunk header, counted from the index's
      // base offset: for PAL, frame 2 is at 8 + 2 * 144384 = 288776. The size in the second half
      // of the entry is that of the data without the filler.
      EXPECT_EQ(le32(b, 32776 + 24 + 8 * k), 8 + c.stride * k) << k;
      EXPECT_EQ(le32(b, 32776 + 28 + 8 * k), frames[0].size());
    }
    // Every index and frame of "movi" starts on a 512-byte boundary, its
    // filler after it.
    int chunks = 0;
    // Steps from chunk to chunk by the stored sizes. A wrong size sends the walk to a place where
    // the tag, the alignment or the final count no longer fits.
    for (size_t at = 32768; at < b.size(); at += 8 + le32(b, at + 4), ++chunks)
      if (tag(b, at) != "JUNK") {
        EXPECT_EQ(at % 512, 0u) << tag(b, at);
      }
    // One index, then a frame and its filler for each frame: 7 chunks for three frames. The index
    // needs no filler, as it already ends on a 512-byte boundary.
    EXPECT_EQ(chunks, 1 + 2 * c.n);
    EXPECT_EQ(probeValue("-count_frames -select_streams v -show_entries stream=codec_name,nb_read_frames", path),
              "dvvideo," + std::to_string(c.n));
    EXPECT_EQ(importedFrames(path), c.n);
  }
}

TEST_F(DvChain, SlowFrame4028StartsASecondStandardIndex)
{
  const auto frames = dvavi::framesOf(dvavi::makeDv(dir + "/src.dif", 1));
  ASSERT_EQ(frames.size(), 1u);
  const std::string path = dir + "/long.avi";
  // One frame more than the 4028 a standard index has room for, so the last frame has to be
  // covered by a second index.
  writeFrames(path, frames[0], 4029);
  std::ifstream in(path, std::ios::binary);
  // Just the part ahead of the first frame is loaded, since the whole file is over 580 MB.
  std::vector<uint8_t> head(65024);
  in.read(reinterpret_cast<char*>(head.data()), long(head.size()));
  EXPECT_EQ(le32(head, 212 + 4), 2u);
  EXPECT_EQ(le32(head, 212 + 24 + 12), 4028u);
  // The second entry of "indx" lies 16 bytes after the first, at 24 + 16 = 40, and its duration is
  // the single frame left over.
  EXPECT_EQ(le32(head, 212 + 40 + 12), 1u);
  // Takes the low half of the 8-byte offset, which is enough because the position, 581643776, fits
  // in 32 bits.
  const uint64_t second = le32(head, 212 + 40);
  EXPECT_EQ(second, 65024u + 144384u * 4028);
  // The second index takes its full 32256 bytes although it lists one frame.
  EXPECT_EQ(fs::file_size(path), 65024u + 144384u * 4029 + 32256);
  EXPECT_EQ(importedFrames(path), 4029);
  fs::remove(path);
}

TEST_F(DvChain, AFailedWriteEndsTheExportWithTheWritersText)
{
  const std::string src = dvavi::makeDv(dir + "/src.dif", 1);
  KLProject* p = newTimeline(1);
  exportjob::Job job;
  job.track = e2e::track(p, 0);
  job.width = 720, job.height = 576, job.rate = 48000;
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default this signal ends the process when a write passes the limit. Ignored, it lets the
  // write fail with an error that the writer can report.
  auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  // Copying the old limits keeps the hard limit as it was, so the soft one can be raised again
  // afterwards.
  rlimit small = old;
  // The limit falls inside the second frame: the first ends at 65024 + 144384 = 209408, the second
  // would end at 353792.
  small.rlim_cur = 300000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string error = exportjob::Run(outputFormat(kSingle), dir + "/big", 0, 0.4, job);
  // The limit and the signal handling hold for the whole process, so both are put back before the
  // result is checked or anything else is written.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldSignal);
  EXPECT_TRUE(std::regex_match(error, std::regex("exception in .+, line [0-9]+: function returned -1"))) << error;
  EXPECT_LT(job.pictures, 10) << "the export stopped";
  // No descriptor of the process still refers to the file.
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    // With an error code the call does not throw for a descriptor whose link cannot be read; it
    // gives an empty path, which differs from the file's.
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(fd.path(), ec).string(), dir + "/big.avi");
  }
  EXPECT_EQ(exportjob::Run(outputFormat(kSingle), dir + "/missing/x", 0, 0.2, job), "Output file open error");
}

TEST_F(DvChain, FrameCountsOfPiecesAndTheSingleFile)
{
  // The megabytes times 1048576 are divided by the bare frame size, without chunk header or
  // filler, and rounded down: 1048576 / 144000 = 7.28 gives 7.
  EXPECT_EQ(kldvchain::FramesPerPiece(1, 144000), 7u);
  EXPECT_EQ(kldvchain::FramesPerPiece(100, 144000), 728u);
  EXPECT_EQ(kldvchain::FramesPerPiece(2000, 120000), 17476u);
  // The single file's cap comes out as that of a 2000 MB piece: 2097152000 / 144000 = 14563.55
  // gives 14563.
  EXPECT_EQ(kldvchain::SingleFileCap(144000), 14563);
  EXPECT_EQ(kldvchain::SingleFileCap(120000), 17476);
  // The extension is added unless the name already ends in it. A dot in a folder's name or another
  // ending such as ".v2" is left alone.
  EXPECT_EQ(kldvchain::IndexName("/a/clips.old/take"), "/a/clips.old/take.frx");
  EXPECT_EQ(kldvchain::IndexName("/a/take.frx"), "/a/take.frx");
  EXPECT_EQ(kldvchain::IndexName("/a/take.v2"), "/a/take.v2.frx");
}

TEST_F(DvChainExport, TheToneTimelineReadsBackInFfprobeFfmpegAndTheImports)
{
  const struct {
    int height;
    double fps;
    uint32_t rate;
    bool multi;
  } cases[] = {{576, 25, 44100, false}, {480, 29.97, 48000, false}, {576, 25, 32000, true}, {480, 29.97, 44100, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.height) + (c.multi ? " multi" : " single"));
    exportjob::Job job = toneTimeline(c.height, c.fps, c.rate);
    const int n = frameCount(c.fps);
    // The rounded value matters: over 59 frames it differs from 1001 / 30000 by about 4e-6
    // seconds, far more than the 1e-9 allowed below.
    const double frameTime = c.height == 576 ? 0.04 : 0.0333666; // the writer's dwScale / dwRate
    // An output folder with a "." in its name.
    const std::string outDir = folder("dvchain/out.v1"), out = outDir + "/take";
    if (c.multi) job.options = {{0, 1}}; // 1 MB: pieces of 7 frames at 625 lines, 8 at 525
    ASSERT_EQ(exportjob::Run(outputFormat(c.multi ? kMulti : kSingle), out, 0, kLength, job), "");
    if (!c.multi) {
      const std::string file = out + ".avi";
      EXPECT_EQ(fs::file_size(file), 65024u + (c.height == 576 ? 144384u : 120320u) * n);
      expectFile(file, job, 0, n);
      EXPECT_EQ(importedFrames(file), n);
      EXPECT_NEAR(importedDuration("DV AVI Type 1 Import Module", file), n * frameTime, 1e-9);
      continue;
    }
    // Full pieces and the rest, each a file of its own that plays alone, the
    // frames and the tone running on across every boundary.
    const int per = c.height == 576 ? 7 : 8;
    // The expected index is built up beside the checks: the magic, then a line with the bare file
    // name and the size in bytes for each piece, in playing order.
    std::string index = "FRXD\r\n";
    int pieces = 0;
    for (int first = 0; first < n; first += per, ++pieces) {
      const std::string name = "take" + std::to_string(pieces) + ".avi", file = outDir + "/" + name;
      const int count = std::min(per, n - first);
      expectFile(file, job, first, count);
      EXPECT_EQ(importedFrames(file), count);
      index += name + "; " + std::to_string(fs::file_size(file)) + "\r\n";
    }
    // Both systems come to eight: 50 frames are seven pieces of 7 and one of 1, 59 frames are
    // seven pieces of 8 and one of 3.
    EXPECT_EQ(pieces, 8);
    // No further file, such as an empty one, may follow the last piece.
    EXPECT_FALSE(fs::exists(out + std::to_string(pieces) + ".avi"));
    const std::vector<uint8_t> written = slurp(out + ".frx");
    EXPECT_EQ(std::string(written.begin(), written.end()), index);
    std::unique_ptr<kldvchain::FrxHandle> h(kldvchain::OpenFrx(out + ".frx"));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->frameCount, n);
    EXPECT_NEAR(importedDuration("DV AVI Multi File Import Module", out + ".frx"), n * frameTime, 1e-9);
  }
}

// The exports encode and write on threads of their own: the files are those
// the export writes with every step on its own thread, whole or cancelled,
// one file or pieces.
TEST_F(DvChainExport, FilesWrittenOnThreadsAreThoseOfOneThread)
{
  // stopAfter -1 lets the export run to its end. 9 cancels it two frames into the second piece, as
  // a 1 MB piece holds 7 frames at this size.
  const struct {
    bool multi;
    int stopAfter;
  } cases[] = {{false, -1}, {true, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.multi ? "multi" : "single") + " stop after " + std::to_string(c.stopAfter));
    std::map<std::string, std::vector<uint8_t>> files[2];
    for (int threaded = 0; threaded < 2; ++threaded) {
      if (threaded) unsetenv("TAV_EXPORT_THREADS");
      else setenv("TAV_EXPORT_THREADS", "0", 1);
      exportjob::Job job = toneTimeline(576, 25, 48000);
      job.stopAfter = c.stopAfter;
      if (c.multi) job.options = {{0, 1}};
      const std::string outDir = folder("dvchain/threads"), out = outDir + "/take";
      EXPECT_EQ(exportjob::Run(outputFormat(c.multi ? kMulti : kSingle), out, 0, kLength, job), "");
      if (!c.multi) {
        EXPECT_EQ(importedFrames(out + ".avi"), c.stopAfter < 0 ? frameCount(25) : c.stopAfter);
      }
      // The contents are kept in memory because the second pass writes to the same paths.
      for (const auto& e : fs::directory_iterator(outDir)) files[threaded][e.path().filename()] = slurp(e.path());
    }
    unsetenv("TAV_EXPORT_THREADS");
    // Two passes that wrote nothing would compare equal, so there must be files before the
    // comparison means anything.
    ASSERT_FALSE(files[0].empty());
    EXPECT_EQ(files[0].size(), files[1].size());
    // Indexing files[1] by a name it lacks adds an empty entry, which then compares unequal to the
    // written file. The counts are compared first because this lookup can change the size.
    for (const auto& [name, bytes] : files[0]) EXPECT_TRUE(bytes == files[1][name]) << name;
  }
}

TEST_F(DvChain, Type1AndMultiFileClipsAreCopiedFrameForFrame)
{
  const auto frames = dvavi::framesOf(dvavi::makeDv(dir + "/src.dif", 5));
  const std::string src = dir + "/src.avi";
  ASSERT_TRUE(dvavi::write(src, frames));
  // The size given for the piece is not its real one, so this clip also shows that the import does
  // not depend on it.
  std::ofstream(dir + "/src.frx", std::ios::binary) << "FRXD\r\nsrc.avi; 1\r\n";
  const auto md5 = [](const std::string& f) {
    const std::string s = run("ffmpeg -v error -i " + q(f) + " -map 0:v -f framemd5 -");
    // Cuts off the header lines of ffmpeg's listing and keeps the lines from the first frame of
    // stream 0 on, so only frame data is compared.
    return s.substr(s.find("\n0,"));
  };
  for (const char* clipFile : {"/src.avi", "/src.frx"}) {
    KLProject* p = newTimeline(1);
    KLClip* v = e2e::place(e2e::effect("TR5 VideoSource [qox]"), e2e::track(p, 0), 0, 5 / 25.0);
    ASSERT_TRUE(v);
    ASSERT_EQ(initByMedia(v, dir + clipFile), 1) << clipFile;
    for (const char* sign : {kSingle, kMulti}) {
      SCOPED_TRACE(std::string(clipFile) + " to " + sign);
      exportjob::Job job;
      job.track = e2e::track(p, 0);
      job.width = 720, job.height = 576, job.rate = 48000;
      ASSERT_EQ(exportjob::Run(outputFormat(sign), dir + "/copy", 0, 5 / 25.0, job), "");
      EXPECT_EQ(job.pictures, 0) << "every frame was handed over";
      EXPECT_EQ(md5(dir + (sign == kSingle ? "/copy.avi" : "/copy0.avi")), md5(src));
    }
  }
}

TEST_F(DvChain, MultiFileClipOfTwoPieces)
{
  const auto a = dvavi::framesOf(dvavi::makeDv(dir + "/a.dif", 100));
  const auto b = dvavi::framesOf(dvavi::makeDv(dir + "/b.dif", 50));
  ASSERT_EQ(a.size(), 100u);
  ASSERT_EQ(b.size(), 50u);
  ASSERT_TRUE(dvavi::write(dir + "/a.avi", a));
  ASSERT_TRUE(dvavi::write(dir + "/b.avi", b));
  const std::string sound = ffmpegSound(dir + "/a.dif") + ffmpegSound(dir + "/b.dif");
  // A PAL frame holds 48000 / 25 = 1920 samples, each 4 bytes in 16-bit stereo.
  ASSERT_EQ(sound.size(), 150u * 1920 * 4);
  // Both texts must give the same 150 frames: in the second the missing file is passed over, and
  // an empty line and an entry without a size do no harm.
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
    {"example", "FRXD\r\na.avi; 123\r\nb.avi; 456\r\n"},
    {"lower case, LF, a missing piece", "frxd\na.avi; 1\ngone.avi; 2\n\nb.avi;\n"},
  };
  KLInputFormatEntry* e = inputFormat("DV AVI Multi File Import Module");
  ASSERT_TRUE(e);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string index = dir + "/take.frx";
    std::ofstream(index, std::ios::binary) << c.text;
    Media m(index);
    Instance inst{KL_CALL_CLIP, 48000, 2};
    ASSERT_EQ(e->Probe(inst, m.m), 1);
    double d = 0;
    KLMediaAttr(m.m, 0, 0, "end", nullptr, &d, nullptr);
    EXPECT_NEAR(d, 6.0, 1e-9);
    void* h = e->VideoOpen(inst, m.m);
    ASSERT_TRUE(h);
    EXPECT_EQ(static_cast<kldvchain::FrxHandle*>(h)->frameCount, 150);
    // Tag and size announce that the caller takes raw DV of this format. VideoGetFrame then
    // returns no picture and points PassThrough.Frame at the frame's bytes.
    std::memcpy(inst->PassThrough.Tag, "DVAV", 4);
    inst->PassThrough.Width = 720;
    inst->PassThrough.Height = 576;
    // The nearest frame is taken: 3.97 s is position 99.25 and gives frame 99, 3.99 s is 99.75 and
    // gives frame 100, the first of b.avi. Times past the end, as 5.99 s rounded up or 7 s, stay
    // on the last frame.
    const struct {
      double t;
      const dvavi::Frame& frame;
    } times[] = {{3.97, a[99]}, {3.99, b[0]}, {4.0, b[0]}, {0, a[0]}, {5.99, b[49]}, {7, b[49]}};
    for (const auto& x : times) {
      // Cleared before each call, or the pointer of the previous frame could pass for an answer.
      inst->PassThrough.Frame = nullptr;
      EXPECT_FALSE(e->VideoGetFrame(inst, h, x.t));
      ASSERT_TRUE(inst->PassThrough.Frame) << x.t;
      EXPECT_EQ(std::memcmp(inst->PassThrough.Frame, x.frame.data(), 144000), 0) << x.t;
    }
    e->VideoClose(inst, h);
    // Sound from frame 95 runs on across the boundary into b.avi.
    void* ah = e->AudioOpen(inst, m.m);
    ASSERT_TRUE(ah);
    std::string got;
    // 3.8 s is frame 95. Ten spans of 0.033 s are 0.33 s or 8.25 frames, so the five frames left
    // in a.avi are passed and b.avi is reached.
    for (int k = 0; k < 10; ++k) {
      KLSound* s = e->AudioGetSegment(inst, ah, 3.8 + k * 0.033, 3.8 + (k + 1) * 0.033);
      ASSERT_TRUE(s);
      inst->Services->KLSoundFree(s);
      // The handle's own PCM bytes are compared rather than the returned sound, so no conversion
      // comes between them and ffmpeg's samples.
      const auto& pcm = static_cast<kldvchain::FrxHandle*>(ah)->pcm;
      got.append(pcm.begin(), pcm.end());
    }
    EXPECT_TRUE(got == sound.substr(95 * 1920 * 4, got.size()));
    e->AudioClose(inst, ah);
  }
  // Without a readable piece, or with a wrong magic, there is no clip.
  for (const char* text : {"FRXD\r\ngone.avi; 1\r\n", "FRXA\r\na.avi; 1\r\n", "FRX"}) {
    std::ofstream(dir + "/bad.frx", std::ios::binary) << text;
    Media m(dir + "/bad.frx");
    Instance inst;
    EXPECT_EQ(e->Probe(inst, m.m), 0) << text;
    // A refused file leaves no error text behind.
    EXPECT_EQ(inst.error(), "");
  }
}

TEST_F(DvChain, FrxIndexParsing)
{
  const std::string longName(5000, 'n');
  // A name runs up to the semicolon, and what follows it may be absent. Lines without a semicolon
  // are skipped, the magic is matched in either case, and a name may follow it without a line
  // break. The magic alone is a valid index with no pieces.
  const struct {
    std::string text;
    bool ok;
    std::vector<std::string> names;
  } cases[] = {
    {"FRXD\r\na.avi; 12\r\nb c.avi; 34\r\n", true, {"a.avi", "b c.avi"}},
    {"FrXd\n\n\rx.avi;\r\n", true, {"x.avi"}},
    {"FRXD\r\nno separator\r\ny.avi; 1", true, {"y.avi"}},
    {"FRXD" + longName + ";\n", true, {longName}},
    {"FRXD", true, {}},
    {"FRX", false, {}},
    {"RIFF\r\na.avi; 1\r\n", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    EXPECT_EQ(kldvchain::ParseFrx(c.text, &names), c.ok) << c.text.substr(0, 40);
    EXPECT_EQ(names, c.names) << c.text.substr(0, 40);
  }
}

TEST(Tavapp, LoadsTheDvChainModule)
{
  const QStringList lines = startupLog(TAVAPP_PATH, "tavapp-dvchain-home");
  const QString module = QString(TAVAPP_LIBRARIES) + "/kpx.io_dvchain.so";
  const qsizetype from = lines.indexOf("Loading library '" + module + "'...");
  // The lines after this one are looked up relative to it, so without it the test stops and prints
  // the whole log. A log that ends early gives empty strings there, which fail the comparisons.
  ASSERT_GE(from, 0) << lines.join('\n').toStdString();
  EXPECT_EQ(lines.value(from + 1), "InputFormat loaded: 'Input formats/DV AVI Multi File'");
  EXPECT_EQ(lines.value(from + 2), "OutputFormat loaded: 'Output formats/DV AVI Type 1 (max. 2 GB)'");
  EXPECT_EQ(lines.value(from + 3), "OutputFormat loaded: 'Output formats/DV AVI Type 1 Multi File'");
}
