// The MPEG saver of kpx.io-mpstream: its set-up checks and texts, the sound
// segments and the end of the loop, through layers that record or fail in
// place of the real ones; and the files it writes for each MPEG type, with
// and without sound, read back by ffprobe, ffmpeg and our MPEG import:
// continuation files, DVD navigation packs after the fix-up, Layer II modes
// and CRC, and frames of an MPEG clip handed over without a render.
#include "dvexport.h"
#include "exportjob.h"
#include "iofixture.h"
#include "../../platform/keptstream.h"

#include "klmpegaudioenc.h"
#include "klmpegvideoenc.h"
#include "klmpegmux.h"
#include "klmpegsettings.h"
#include "klmppacket.h"
#include "mpexport.h"
#include "mpsaver.h"

#include "core/kldatablock.h"
#include "core/kloutputpreset.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

using namespace iot;

namespace {

namespace ms = klmpegset;
namespace mp = klmpstream;
using Block = std::vector<uint8_t>;

// The two signs also serve as identities: one test compares them by pointer, so a caller has to
// pass these constants themselves and not an equal string built elsewhere.
const char* const kVideoSign = "MPEG Video Saver (KL2)";
const char* const kVideoAudioSign = "MPEG Video+Audio Saver (KL2)";

// Looks a form field up by name, so the tests need not know its index. An unknown name is recorded
// as a test failure and gives -1, which the caller passes on as it is, so the failure text is the
// thing to look for.
int field(const KLOutputFormatEntry* f, const char* name)
{
  for (uint32_t i = 0; i < f->form.fieldCount; ++i)
    if (std::strcmp(KLDataFieldName(&f->form, int(i)), name) == 0) return int(i);
  ADD_FAILURE() << "no field " << name;
  return -1;
}

// The formats as this test program's own copy of the module declares them,
// after the program's: their saver is the copy whose layers the tests swap.
KLOutputFormatEntry* ownFormat(const char* sign)
{
  // The initialiser of a function-local static runs once per process, so the formats are declared
  // on the first call and later calls only search the list.
  static const bool declared = [] {
    KLInstance inst;
    KLInstanceInit(&inst);
    inst.Context->Kind = KL_CALL_DECLARE;
    mp::DeclareOutputs(&inst);
    KLInstanceRelease(&inst);
    return true;
  }();
  (void)declared;
  // Both modules declare the same signs, so a match by sign is not enough. The search resumes
  // behind each match until an entry points at this program's own SaveVideoAudio or SaveVideo;
  // that function address is what tells the two copies apart.
  for (KLOutputFormatEntry* e = KLOutputFormatFind(nullptr, sign); e; e = KLOutputFormatFind(e->next, sign))
    if (e->VASaver == &mp::SaveVideoAudio || e->VideoSaver == &mp::SaveVideo) return e;
  ADD_FAILURE() << "no own format " << sign;
  return nullptr;
}

// What the test export job does, with the options and the settings block
// of the format set as the test asks.
struct Settings {
  std::vector<std::pair<const char*, int32_t>> options; // by field name
  Block block;                                          // "State"; empty keeps InitFunction's
};

// Runs one export and returns the error text the call leaves, so an empty string stands for
// success. Options go into the preset first, then the settings block, and the saver is called
// last, when the preset is complete.
std::string runExport(KLOutputFormatEntry* format, const std::string& stem, double start, double end,
                      exportjob::Job& job, const Settings& set, KLSoundSource sound = exportjob::AudioGetSegment)
{
  exportjob::Call call(format, "mpeg test", stem, start, end, job, false);
  for (const auto& [name, value] : set.options) {
    KLScriptValue v{};
    // The four bytes of the integer go to offset 8 of the value, and the rest stays zero from the
    // initialiser.
    std::memcpy(v.b + 8, &value, sizeof value);
    KLOutputPresetSetOption(call.preset, field(format, name), &v);
  }
  if (!set.block.empty())
    KLDataSetBuffer(&format->form, call.preset->options, 0, 0, set.block.data(), int32_t(set.block.size()));
  // A format with a VASaver pulls frames and sound; otherwise the video saver runs, which takes no
  // sound source, so the sound argument has no effect there.
  if (format->VASaver) format->VASaver(&call.inst, call.media, exportjob::VideoGetFrame, sound, &job);
  else format->VideoSaver(&call.inst, call.media, exportjob::VideoGetFrame, &job);
  return call.error();
}

// Gives a settings block of full size filled in for the type and mode. Tests change single words
// in it before handing it to runExport, so the words they leave alone hold the module's defaults.
Block defaults(int32_t type, int32_t mode)
{
  Block b(ms::kBlockSize);
  EXPECT_EQ(ms::Defaults(b.data(), type, mode), 0);
  return b;
}

// --- layers that record what the run asks of them --------------------------------------------

struct Calls {
  // One entry per set-up or finish step, in the order the saver takes them. Frames and sound are
  // counted apart from it, so the log's length does not depend on the length of the export.
  std::vector<std::string> log;
  std::vector<size_t> soundBytes;
  int smartChecks = 0, handedOver = 0, rendered = 0;
};

// Each wraps a real layer, or stands alone (and fails) when given none.
struct RecVideo : mp::VideoLayer {
  // The record is held by reference and belongs to Recording, so it has to outlive the layers the
  // saver creates from it.
  Calls& c;
  std::unique_ptr<mp::VideoLayer> real;
  RecVideo(Calls& calls, std::unique_ptr<mp::VideoLayer> r) : c(calls), real(std::move(r)) {}
  int output(mp::Bitstream* out, uint32_t options) override
  {
    c.log.push_back("video output");
    return real ? real->output(out, options) : 0;
  }
  int encode(int64_t source, int rendered, const uint8_t* rows, ptrdiff_t pitch, int w, int h, uint32_t fourcc) override
  {
    // The conditional picks which counter is incremented: a non-zero flag means a rendered
    // picture, zero a frame handed over from its source clip. The count goes up before the real
    // layer runs, so a frame it refuses is counted too.
    ++(rendered ? c.rendered : c.handedOver);
    return real ? real->encode(source, rendered, rows, pitch, w, h, fourcc) : 0;
  }
  int smartCheck(const void* reader) override
  {
    ++c.smartChecks;
    return real ? real->smartCheck(reader) : 0;
  }
  void finish(int aborted) override
  {
    // The flag becomes the last character of the entry, 0 for a complete run and 1 for an aborted
    // one; the tests compare the whole entry or just that character.
    c.log.push_back("video finish " + std::to_string(aborted));
    if (real) real->finish(aborted);
  }
};

struct RecAudio : mp::AudioLayer {
  Calls& c;
  std::unique_ptr<mp::AudioLayer> real;
  // A value other than zero is returned from output() in place of the real layer's answer, and the
  // real layer is not called at all. This fails the output step after the layer itself was
  // created.
  int outputResult = 0;
  RecAudio(Calls& calls, std::unique_ptr<mp::AudioLayer> r) : c(calls), real(std::move(r)) {}
  int output(mp::Bitstream* out) override
  {
    c.log.push_back("audio output");
    return outputResult ? outputResult : real ? real->output(out) : 0;
  }
  int encode(const void* pcm, size_t bytes) override
  {
    // Notes the size before encoding, so the list has one entry per segment handed over, in order,
    // and can be compared index by index with the spans the job recorded.
    c.soundBytes.push_back(bytes);
    return real ? real->encode(pcm, bytes) : 0;
  }
  void finish(int aborted) override
  {
    c.log.push_back("audio finish " + std::to_string(aborted));
    if (real) real->finish(aborted);
  }
};

struct RecMux : mp::MuxLayer {
  Calls& c;
  std::unique_ptr<mp::MuxLayer> real;
  // Works as outputResult does in the audio wrapper: non-zero makes init() fail while the creation
  // of the multiplexer still succeeds.
  int initResult = 0;
  RecMux(Calls& calls, std::unique_ptr<mp::MuxLayer> r) : c(calls), real(std::move(r)) {}
  int init(mp::Bitstream* file, mp::Bitstream* audio, mp::Bitstream* video) override
  {
    c.log.push_back("mux init");
    return initResult ? initResult : real ? real->init(file, audio, video) : 0;
  }
  void finish(int aborted) override
  {
    c.log.push_back("mux finish " + std::to_string(aborted));
    if (real) real->finish(aborted);
  }
};

// Swaps the saver's layers for recording wrappers of the real ones while it
// lives; `fail` names the step that fails instead.
class Recording {
public:
  // With wrapReal false the layers answer success without encoding anything, which is enough to
  // follow the control flow. An empty failing name matches no step, so nothing is made to fail.
  explicit Recording(std::string failing = "", bool wrapReal = true) : fail(std::move(failing))
  {
    // The real factories are copied before the table is changed and are captured by value below.
    // Reading them through Layers() later would reach the replaced ones and recurse.
    const mp::SaverLayers real = mp::RealLayers();
    mp::SaverLayers& l = mp::Layers();
    l.video = [this, real, wrapReal](mp::Report* r, const uint8_t* block) -> std::unique_ptr<mp::VideoLayer> {
      if (fail == "video") return nullptr;
      auto inner = wrapReal ? real.video(r, block) : nullptr;
      // A real layer that could not be made has to stay a null result. Wrapped, it would look like
      // a stand-alone layer, which reports success for each call.
      if (wrapReal && !inner) return nullptr;
      return std::make_unique<RecVideo>(calls, std::move(inner));
    };
    l.audio = [this, real, wrapReal](mp::Report* r, const uint8_t* record, int ch, int rate,
                                      bool pcm) -> std::unique_ptr<mp::AudioLayer> {
      // The kind is logged before the failure check, so the log shows which encoder was asked for
      // even when its creation is made to fail.
      calls.log.push_back(pcm ? "pcm audio" : "mpeg audio");
      // Keeps the 36 bytes the saver passed, so a test can see what the encoder was told rather
      // than what the settings block held.
      std::memcpy(audioRecord, record, sizeof audioRecord);
      if (fail == "audio") return nullptr;
      auto inner = wrapReal ? real.audio(r, record, ch, rate, pcm) : nullptr;
      if (wrapReal && !inner) return nullptr;
      auto a = std::make_unique<RecAudio>(calls, std::move(inner));
      // Creation succeeds here and only the later output() call fails, so that the saver reaches
      // its own check of that step.
      if (fail == "audio output") a->outputResult = -1;
      return a;
    };
    l.mux = [this, real, wrapReal](mp::Report* r, const uint8_t* record) -> std::unique_ptr<mp::MuxLayer> {
      if (fail == "mux") return nullptr;
      auto inner = wrapReal ? real.mux(r, record) : nullptr;
      if (wrapReal && !inner) return nullptr;
      auto m = std::make_unique<RecMux>(calls, std::move(inner));
      if (fail == "mux init") m->initResult = -1;
      return m;
    };
    // The fifos are real even when the layers are not. The saver asks for 2097152 bytes for video
    // first and then 0x100000, 1048576, for audio, so "fifo" stops at the first request while
    // "audio fifo" lets the video one through and refuses the second.
    l.fifo = [this, real](size_t capacity, size_t reserve) -> std::unique_ptr<mp::Fifo> {
      calls.log.push_back("fifo " + std::to_string(capacity));
      if (fail == "fifo" || (fail == "audio fifo" && capacity == 0x100000)) return nullptr;
      return real.fifo(capacity, reserve);
    };
  }
  // Puts the real layers back even when an ASSERT leaves the test early, since that is an ordinary
  // return. Otherwise the table would keep closures that point at a destroyed object.
  ~Recording() { mp::Layers() = mp::RealLayers(); }
  // The closures in the layer table hold this object's address, so a copy would leave them
  // recording into the first one.
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  Calls calls;
  uint8_t audioRecord[36] = {};

private:
  std::string fail;
};

// --- the timeline ------------------------------------------------------------------------------

class MpegSaver : public DvExport {
protected:
  // The base fixture is set up first, as the folder call relies on it; the test's files then go
  // below that folder.
  void SetUp() override
  {
    DvExport::SetUp();
    dir = folder("mpsaver");
  }

  // Reads a file whole. One that cannot be opened gives an empty vector and no error, so callers
  // check the size before they index into it.
  static std::vector<uint8_t> bytes(const std::string& file)
  {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  // Frames our MPEG import finds in a file: the pictures' out point, since
  // with sound the media's "end" is where the sound ends.
  static int importedFrames(const std::string& file)
  {
    // A missing loader or a probe that does not answer 1 gives -1, which matches no expected frame
    // count and so fails the caller's comparison.
    KLInputFormatEntry* e = inputFormat("MPEG Video Loader (KL2)");
    if (!e) return -1;
    Media m(file);
    Instance inst;
    if (e->Probe(inst, m.m) != 1) return -1;
    double t2 = 0, rate = 0;
    KLMediaAttr(m.m, 0, 0, "t2", nullptr, &t2, nullptr);
    KLMediaAttr(m.m, 0, 0, "timebase", nullptr, &rate, nullptr);
    // Seconds times rate can land a little beside the whole number, for instance 99.9999 for 4 s
    // at 25 fps, so the product is rounded and not cut.
    return int(std::lround(t2 * rate));
  }

  std::string dir;
};

// Reads a big-endian word, the byte order of MPEG headers. The bytes are widened to unsigned
// before the shift, because a first byte of 0x80 or more would not fit a signed int; 00 00 01 BA
// reads as 0x000001BA.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

} // namespace

// The limits of 23 and 30.5 fps are themselves accepted, and the values a thousandth outside them
// are refused with the rate in the text. The sound rate has a check of its own, tried at a frame
// rate that passes.
TEST_F(MpegSaver, FrameRatesAndSoundRatesAreCheckedBeforeAnyFileExists)
{
  KLOutputFormatEntry* format = ownFormat(kVideoAudioSign);
  ASSERT_TRUE(format);
  const struct {
    double fps;
    uint32_t rate;
    const char* error;
  } cases[] = {
      {23.0, 44100, ""},
      {30.5, 44100, ""},
      {22.999, 44100, "Invalid frame rate for MPEG: 22.999 fps\n"},
      {30.501, 44100, "Invalid frame rate for MPEG: 30.501 fps\n"},
      {25, 22050, "Audio rate not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    exportjob::Job job = timeline(352, 288, c.fps, 0.2, c.rate);
    const std::string stem = dir + "/rate";
    // The cases share one name, so the file of an accepted case has to go before a refused one is
    // checked for leaving none.
    fs::remove(stem + ".mpg");
    EXPECT_EQ(runExport(format, stem, 0, 2 / c.fps, job, {}), c.error);
    // An empty expected text means the export succeeds, and exactly then the file must exist.
    EXPECT_EQ(fs::exists(stem + ".mpg"), !*c.error);
  }
}

// Makes one set-up step fail per case and checks the text, that no file stays behind, that no
// frame was pulled and that what had been created was finished as aborted.
TEST_F(MpegSaver, EachFailingStepGivesItsText)
{
  const struct {
    const char* sign;
    const char* fail;
    int32_t type;
    const char* error;
    bool file; // whether a file is left under the output name
  } cases[] = {
      {kVideoAudioSign, "audio", ms::kVcd, "Can't allocate MPEG Audio encoder", false},
      {kVideoAudioSign, "audio", ms::kDvd, "Can't allocate PCM Audio encoder", false},
      {kVideoAudioSign, "fifo", ms::kVcd, "MPEG fifo init failure", false},
      {kVideoAudioSign, "audio fifo", ms::kVcd, "MPEG fifo init failure", false},
      {kVideoAudioSign, "audio output", ms::kVcd, "xxxOutAudioInit() failed", false},
      {kVideoAudioSign, "mux", ms::kVcd, "Memory allocation failure", false},
      // The file was made, but a failed export leaves none under its name.
      {kVideoAudioSign, "mux init", ms::kVcd, "mpegOutMuxInit() failed", false},
      {kVideoAudioSign, "folder", ms::kVcd, "Output file open error", false},
      {kVideoSign, "folder", ms::kVcd, "Output file open error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fail) + " " + c.sign);
    KLOutputFormatEntry* format = ownFormat(c.sign);
    ASSERT_TRUE(format);
    // Stand-alone layers leave the named step as the one that fails. The name "folder" matches no
    // layer, so in that case the failure comes from the output path alone.
    Recording rec(c.fail, false);
    exportjob::Job job = timeline(352, 288, 25, 0.2);
    // The folder case writes into a directory that does not exist, which makes opening the output
    // file fail.
    const std::string stem = std::string(c.fail) == "folder" ? dir + "/missing/out" : dir + "/fail";
    fs::remove(stem + ".mpg");
    Settings set;
    set.options = {{"Type", c.type}};
    EXPECT_EQ(runExport(format, stem, 0, 0.2, job, set), c.error);
    EXPECT_EQ(fs::exists(stem + ".mpg"), c.file);
    EXPECT_EQ(job.pictures, 0) << "no frame is pulled";
    // What was created is finished with the aborted flag.
    for (const std::string& l : rec.calls.log)
      if (l.find("finish") != std::string::npos) {
        // The entries end in the finish flag, so the last character tells whether the step was
        // told of the abort.
        EXPECT_EQ(l.back(), '1') << l;
      }
  }

  // A layer's own text is the one the export shows, cut to its 256 bytes.
  KLOutputFormatEntry* format = ownFormat(kVideoAudioSign);
  // No Recording is alive from here on, so the real encoder refuses the settings and its own text
  // has to reach the export's error.
  exportjob::Job job = timeline(352, 288, 25, 0.2);
  Block block = defaults(ms::kMpeg1, ms::kPal);
  ms::SetInt(block.data(), ms::kAudioBitRateIndex, 1); // 32 kbit/s: too low for two channels
  Settings set;
  set.options = {{"Type", ms::kMpeg1}};
  set.block = block;
  EXPECT_EQ(runExport(format, dir + "/layer", 0, 0.2, job, set), "MPEG audio: 32 kbit/s not allowed with two channels");
  mp::Report r;
  // Of the 400 characters 255 stay, which with the closing zero fill the 256 bytes.
  r.error("%s", std::string(400, 'x').c_str());
  EXPECT_EQ(std::strlen(r.text()), 255u);
  // The first failure's text stays: what fails after it follows from it.
  r.error("later");
  EXPECT_EQ(r.text()[0], 'x');
}

TEST_F(MpegSaver, SoundGoesInSegmentsOfFifteenFrames)
{
  KLOutputFormatEntry* format = ownFormat(kVideoAudioSign);
  ASSERT_TRUE(format);
  const double D = 1 / 25.0;
  using Spans = std::vector<std::pair<double, double>>;
  // A single frame left over joins the segment before it. With 31 frames the second span runs over
  // 16 frames, from 15 to 31, and there is no third; with 32 frames two are left after 30 and get
  // a span of their own.
  const struct {
    int frames;
    Spans spans;
  } cases[] = {
      {1, {{0, D}}}, // a file's sound ends with its pictures, one frame's too
      {2, {{0, 2 * D}}},
      {31, {{0, 15 * D}, {15 * D, 31 * D}}},
      {32, {{0, 15 * D}, {15 * D, 30 * D}, {30 * D, 32 * D}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    Recording rec;
    exportjob::Job job = timeline(352, 288, 25, c.frames * D);
    ASSERT_EQ(runExport(format, dir + "/segments", 0, c.frames * D, job, {}), "");
    // Has to be an ASSERT, since the loop below indexes both lists with the same counter.
    ASSERT_EQ(job.soundSpans.size(), c.spans.size());
    for (size_t k = 0; k < c.spans.size(); ++k) {
      EXPECT_NEAR(job.soundSpans[k].first, c.spans[k].first, 1e-9) << k;
      EXPECT_NEAR(job.soundSpans[k].second, c.spans[k].second, 1e-9) << k;
      // 16-bit stereo PCM of the span at 44100 Hz.
      const double samples = std::trunc((c.spans[k].second - c.spans[k].first) * 44100 + 0.0001);
      // Two channels of two bytes make four bytes per sample pair: 15 frames at 25 fps are 0.6 s,
      // 26460 samples and 105840 bytes. The 0.0001 keeps a product just below a whole number from
      // losing a sample when it is cut.
      EXPECT_EQ(rec.calls.soundBytes.at(k), size_t(samples) * 4) << k;
    }
    EXPECT_EQ(job.pictures, c.frames);
    // The order is part of what is checked: both encoders have their outputs before the
    // multiplexer starts on the two fifos, and at the end video and audio finish before the
    // multiplexer does.
    const std::vector<std::string> order = {"fifo 2097152", "video output", "mpeg audio",   "fifo 1048576",
                                            "audio output", "mux init",     "video finish 0", "audio finish 0",
                                            "mux finish 0"};
    EXPECT_EQ(rec.calls.log, order);
  }
}

TEST_F(MpegSaver, TheRunIsCompleteWhenItSentTheFramesItCounted)
{
  KLOutputFormatEntry* format = ownFormat(kVideoAudioSign);
  ASSERT_TRUE(format);
  // 99.9995 frames long: 99 are counted and sent, and the run is complete.
  for (double frames : {99.9995, 100.0}) {
    SCOPED_TRACE(frames);
    // Only the count and the flags matter here, so the layers stand alone and a hundred frames
    // cost no encoding.
    Recording rec("", false);
    // The timeline is longer than the exported range, so the frame count comes from the range
    // asked for and not from the end of the material.
    exportjob::Job job = timeline(352, 288, 25, 4.1);
    ASSERT_EQ(runExport(format, dir + "/count", 0, frames / 25, job, {}), "");
    // The small addition does not lift 99.9995 over the next whole number: 99.9996 is cut to 99,
    // while 100.0 stays 100.
    EXPECT_EQ(rec.calls.rendered, int(std::trunc(frames + 0.0001)));
    for (const char* l : {"video finish 0", "audio finish 0", "mux finish 0"})
      EXPECT_NE(std::find(rec.calls.log.begin(), rec.calls.log.end(), l), rec.calls.log.end()) << l;
  }
}

// Three ways to end the loop early: a cancelled pull, a pull that sets an error and a sound
// segment without samples. In each the layers are finished with flag 1; only the cancelled run
// leaves no error text.
TEST_F(MpegSaver, AStoppedOrFailingPullEndsTheLoopAbortedAndKeepsTheFile)
{
  KLOutputFormatEntry* format = ownFormat(kVideoAudioSign);
  ASSERT_TRUE(format);
  {
    // Cancelled after four pictures: the fifth pull ends the loop.
    Recording rec;
    exportjob::Job job = timeline(352, 288, 25, 1);
    job.stopAfter = 4;
    const std::string stem = dir + "/stopped";
    EXPECT_EQ(runExport(format, stem, 0, 1, job, {}), "");
    // The job notes the time of the fifth pull as well, though no picture comes of it, so this
    // list is one longer than the number of encoded frames.
    EXPECT_EQ(job.frameTimes.size(), 5u);
    EXPECT_EQ(rec.calls.rendered, 4);
    for (const char* l : {"video finish 1", "audio finish 1", "mux finish 1"})
      EXPECT_NE(std::find(rec.calls.log.begin(), rec.calls.log.end(), l), rec.calls.log.end()) << l;
    const std::string file = stem + ".mpg";
    // What was encoded before the stop must still be a readable stream with exactly those four
    // frames, which is why the real layers are wrapped here.
    EXPECT_EQ(probeValue("-count_frames -select_streams v -show_entries stream=nb_read_frames", file), "4");
    EXPECT_EQ(run("ffmpeg -v error -i " + q(file) + " -f null - 2>&1"), "");
  }
  {
    // A pull that leaves an error text: the frame it came with is the last.
    Recording rec;
    exportjob::Job job = timeline(352, 288, 25, 1);
    // The frame source captures nothing, so its counter has to be static. It keeps its value
    // between calls and is therefore set back to zero before use.
    static int pulls;
    pulls = 0;
    KLFrameSource failing = [](KLInstance* inst, void* user, double t) -> KLPicture* {
      KLPicture* pic = exportjob::VideoGetFrame(inst, user, t);
      // The error is set together with a valid picture, which is still returned. The saver has to
      // encode that third picture and only then stop, hence three pulls and three rendered frames.
      if (++pulls == 3) inst->Services->KLSetLocalError(inst, "Render failed here");
      return pic;
    };
    // runExport ties the frame source to the job's own, so the instance, preset and media are
    // built by hand here to pass a different one.
    KLInstance inst;
    KLInstanceInit(&inst);
    inst.Context->Kind = KL_CALL_EXPORT;
    KLOutputPreset* preset = KLOutputPresetNew("pull");
    KLOutputPresetSetFormat(preset, format);
    inst.Context->OutputFormat = format;
    inst.Context->ExportSettings = preset;
    inst.FrameRate = 25, inst.Width = 352, inst.Height = 288, inst.SampleRate = 44100, inst.Channels = 2;
    KLMedia* media = KLMediaCreate(KL_STREAM_VIDEO | KL_STREAM_AUDIO);
    char path[KL_PATH_MAX];
    std::snprintf(path, sizeof path, "%s", (dir + "/pull").c_str());
    KLMediaAttr(media, 0, 1, "fpath/fname", path, nullptr, nullptr);
    double start = 0, end = 1, fps = 25;
    int32_t w = 352, h = 288;
    KLMediaAttr(media, 0, 1, "start", nullptr, &start, nullptr);
    KLMediaAttr(media, 0, 1, "end", nullptr, &end, nullptr);
    KLMediaAttr(media, 0, 1, "width", nullptr, nullptr, &w);
    KLMediaAttr(media, 0, 1, "height", nullptr, nullptr, &h);
    KLMediaAttr(media, 0, 1, "timebase", nullptr, &fps, nullptr);
    format->VASaver(&inst, media, failing, exportjob::AudioGetSegment, &job);
    // The text lives in the instance's context, so it is read before the instance is released
    // below.
    EXPECT_STREQ(inst.Context->ErrorText, "Render failed here");
    EXPECT_EQ(pulls, 3);
    EXPECT_EQ(rec.calls.rendered, 3);
    EXPECT_NE(std::find(rec.calls.log.begin(), rec.calls.log.end(), "mux finish 1"), rec.calls.log.end());
    KLInstanceRelease(&inst);
    std::free(media);
    KLOutputPresetFree(preset);
  }
  {
    // A sound segment that gives no PCM ends the loop at its last frame.
    Recording rec;
    exportjob::Job job = timeline(352, 288, 25, 1);
    // Returns a sound object that runs from t0 to t0, so the saver gets a result that is not null
    // but holds no samples.
    KLSoundSource empty = [](KLInstance* inst, void* user, double t0, double) -> KLSound* {
      static_cast<exportjob::Job*>(user)->soundSpans.push_back({t0, t0});
      return inst->Services->KLSoundNew(t0, t0, inst->SampleRate, inst->Channels);
    };
    EXPECT_EQ(runExport(format, dir + "/nopcm", 0, 1, job, {}, empty), "Sound conversion failed.");
    // The first sound segment is asked for once its 15 frames are encoded, so these are in the
    // stream when the conversion fails; no second segment is asked for.
    EXPECT_EQ(rec.calls.rendered, 15);
    EXPECT_EQ(job.soundSpans.size(), 1u);
    EXPECT_NE(std::find(rec.calls.log.begin(), rec.calls.log.end(), "audio finish 1"), rec.calls.log.end());
  }
}

TEST_F(MpegSaver, EveryTypeWithAndWithoutSoundReadsBackInFfprobeFfmpegAndTheImport)
{
  // Fields 0, 1 and 2 ask for progressive, top field first and bottom field first, which ffprobe
  // shows as "progressive", "tt" and "bb" for MPEG-2. For the two MPEG-1 types it gives "unknown".
  const struct {
    int32_t type, mode;
    int width, height;
    int fields;
    uint32_t rate;
    const char* codec;
    const char* audio;
    const char* fieldOrder;
  } cases[] = {
      {ms::kMpeg1, ms::kPal, 320, 240, 0, 32000, "mpeg1video", "mp2", "unknown"},
      {ms::kVcd, ms::kPal, 352, 288, 0, 44100, "mpeg1video", "mp2", "unknown"},
      {ms::kSvcd, ms::kPal, 480, 576, 1, 44100, "mpeg2video", "mp2", "tt"},
      {ms::kMpeg2, ms::kPal, 640, 480, 2, 48000, "mpeg2video", "mp2", "bb"},
      {ms::kDvd, ms::kNtsc, 720, 480, 0, 48000, "mpeg2video", "pcm_dvd", "progressive"},
  };
  for (const auto& c : cases) {
    for (const char* sign : {kVideoAudioSign, kVideoSign}) {
      // Compares pointers, which holds because the loop above runs over the two constants
      // themselves.
      const bool sound = sign == kVideoAudioSign;
      SCOPED_TRACE(std::to_string(c.type) + (sound ? " with sound" : " video only"));
      // The program's own module.
      KLOutputFormatEntry* format = outputFormat(sign);
      ASSERT_TRUE(format);
      const double fps = c.mode == ms::kPal ? 25 : 30000 / 1001.0;
      // The count is cut, not rounded: 4 s at 30000/1001 fps are 119.88 frames, so 119 are
      // written, while PAL gives 100.
      const int n = int(std::trunc(4 * fps + 0.0001));
      exportjob::Job job = timeline(c.width, c.height, fps, 4, c.rate);
      job.fields = c.fields;
      Settings set;
      set.options = {{"Type", c.type}, {"Mode", c.mode}, {"Fields", c.fields}};
      set.block = defaults(c.type, c.mode);
      // The field mode is stored in the block as well as in the Fields option, so both places
      // agree on the order of the fields.
      ms::WriteFieldMode(set.block.data(), c.fields);
      const std::string stem = dir + "/type" + std::to_string(c.type), file = stem + ".mpg";
      ASSERT_EQ(runExport(format, stem, 0, 4, job, set), "");
      // With fields on, two pictures are rendered per frame and woven together, so 100 frames take
      // 200 pictures.
      EXPECT_EQ(job.pictures, n * (c.fields ? 2 : 1));
      EXPECT_EQ(probeValue("-select_streams v -show_entries stream=codec_name,width,height,r_frame_rate", file),
                std::string(c.codec) + "," + std::to_string(c.width) + "," + std::to_string(c.height) + "," +
                    (c.mode == ms::kPal ? "25/1" : "30000/1001"));
      EXPECT_EQ(probeValue("-select_streams v -show_entries stream=field_order", file), c.fieldOrder);
      EXPECT_EQ(probeValue("-count_frames -select_streams v -show_entries stream=nb_read_frames", file),
                std::to_string(n));
      // At this log level ffmpeg prints errors only, so empty output means the whole file decoded
      // without one.
      EXPECT_EQ(run("ffmpeg -v error -i " + q(file) + " -f null - 2>&1"), "");
      EXPECT_EQ(importedFrames(file), n);
      if (!sound) {
        EXPECT_EQ(probeValue("-select_streams a -show_entries stream=codec_name", file), "");
        continue;
      }
      const int channels = 2;
      EXPECT_EQ(probeValue("-select_streams a -show_entries stream=codec_name,sample_rate,channels", file),
                std::string(c.audio) + "," + std::to_string(c.rate) + "," + std::to_string(channels));
      // The leading zero keeps std::stod from throwing when ffprobe gives nothing or "N/A": the
      // value is then 0 and the comparison below fails with a clear number. A real value such as
      // "4.0" is read as "04.0", which is the same.
      const double v = std::stod("0" + probeValue("-select_streams v -show_entries stream=duration", file));
      const double a = std::stod("0" + probeValue("-select_streams a -show_entries stream=duration", file));
      EXPECT_NEAR(v, n / fps, 1e-3);
      // Sound is coded in blocks that do not line up with the pictures, so the two lengths may
      // differ by up to one frame.
      EXPECT_NEAR(a, v, 1 / fps) << "sound and video end together";
    }
  }
}

// The run encodes on a thread of its own: its files are those of the run
// that encodes on the export's thread, with and without sound, fields
// woven, and cancelled part way.
TEST_F(MpegSaver, FilesEncodedOnAThreadAreThoseOfOneThread)
{
  const struct {
    const char* sign;
    int32_t type;
    int width, height, fields, stopAfter;
  } cases[] = {
      {kVideoAudioSign, ms::kDvd, 720, 576, 0, -1},
      {kVideoSign, ms::kMpeg2, 640, 480, 2, -1},
      {kVideoAudioSign, ms::kDvd, 720, 576, 0, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.sign + " stop after " + std::to_string(c.stopAfter));
    KLOutputFormatEntry* format = ownFormat(c.sign);
    ASSERT_TRUE(format);
    std::vector<uint8_t> files[2];
    for (int threaded = 0; threaded < 2; ++threaded) {
      // The first pass sets the variable to 0 to encode on the export's thread and the second
      // removes it to get the threaded run.
      if (threaded) unsetenv("TAV_EXPORT_THREADS");
      else setenv("TAV_EXPORT_THREADS", "0", 1);
      exportjob::Job job = timeline(c.width, c.height, 25, 2, 48000);
      job.fields = c.fields;
      job.stopAfter = c.stopAfter;
      Settings set;
      set.options = {{"Type", c.type}, {"Mode", ms::kPal}, {"Fields", c.fields}};
      set.block = defaults(c.type, ms::kPal);
      ms::WriteFieldMode(set.block.data(), c.fields);
      const std::string stem = dir + "/threads";
      // Both passes write to the same name. Without the removal, a second run that wrote nothing
      // would compare the first file with itself.
      fs::remove(stem + ".mpg");
      EXPECT_EQ(runExport(format, stem, 0, 2, job, set), "");
      files[threaded] = bytes(stem + ".mpg");
    }
    unsetenv("TAV_EXPORT_THREADS");
    // Two empty or cut-off files would be equal as well, so a minimum size is asked for first.
    EXPECT_GT(files[0].size(), 100000u);
    EXPECT_TRUE(files[0] == files[1]);
  }
}

TEST_F(MpegSaver, LayerTwoModesAndCrcReachTheFrameHeaders)
{
  KLOutputFormatEntry* format = ownFormat(kVideoAudioSign);
  ASSERT_TRUE(format);
  const struct {
    int32_t mode;
    bool crc;
    int headerMode; // bits 7-6 of the fourth header byte
    int channels;
  } cases[] = {{1, false, 1, 2}, {2, true, 2, 2}, {0, true, 0, 2}, {3, false, 3, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    exportjob::Job job = timeline(352, 288, 25, 1, 48000);
    job.channels = uint32_t(c.channels);
    Recording rec;
    Block block = defaults(ms::kMpeg1, ms::kPal);
    ms::SetInt(block.data(), ms::kAudioMode, c.mode);
    ms::SetInt(block.data(), ms::kAudioCrc, c.crc);
    // In MPEG-1 Layer II index 8 is 128 kbit/s and index 11 is 224 kbit/s, the rates used below to
    // step from frame to frame. Mono gets the lower one, since Layer II does not allow it the
    // highest rates.
    ms::SetInt(block.data(), ms::kAudioBitRateIndex, c.channels == 1 ? 8 : 11);
    Settings set;
    set.options = {{"Type", ms::kMpeg1}, {"AuFrequency", 48000}};
    set.block = block;
    const std::string stem = dir + "/mode", file = stem + ".mpg";
    ASSERT_EQ(runExport(format, stem, 0, 1, job, set), "");
    // The encoder gets the record saying Layer II, its other words as stored.
    EXPECT_EQ(ms::GetInt(rec.audioRecord, 4), 2);
    EXPECT_EQ(ms::GetInt(rec.audioRecord, 0), c.mode);
    const std::string mp2 = dir + "/mode.mp2";
    // The sound is copied and not encoded again, so the frame headers read below are those the
    // saver wrote, freed from the packets around them.
    run("ffmpeg -v error -y -i " + q(file) + " -c:a copy -f mp2 " + q(mp2));
    const std::vector<uint8_t> d = bytes(mp2);
    ASSERT_GE(d.size(), 4u);
    int frames = 0;
    for (size_t at = 0; at + 4 <= d.size();) {
      ASSERT_EQ(d[at], 0xFF) << at;
      // The second byte holds the rest of the sync word, the MPEG-1 bit and the two layer bits;
      // its lowest bit is masked off here because it is the protection bit, checked on the next
      // line, where 0 means a CRC follows.
      ASSERT_EQ(d[at + 1] & 0xFE, 0xFC) << "MPEG-1 Layer II";
      EXPECT_EQ(d[at + 1] & 1, c.crc ? 0 : 1) << "protection bit";
      // Joint stereo is chosen frame by frame: where the two channels hold
      // the same tone, a frame is coded as plain stereo.
      if (c.headerMode == 1) {
        EXPECT_LE(d[at + 3] >> 6, 1);
      } else {
        EXPECT_EQ(d[at + 3] >> 6, c.headerMode);
      }
      // A Layer II frame is 144 times the bit rate over the sample rate long, plus the padding
      // bit: 144 * 224000 / 48000 is 672 bytes, and 384 for mono. A wrong length misses the next
      // sync word, and the ASSERT above ends the test.
      const int kbps = c.channels == 1 ? 128 : 224;
      at += size_t(144 * kbps * 1000 / 48000 + ((d[at + 2] >> 1) & 1));
      ++frames;
    }
    // A second of sound at 48 kHz is about 41 frames of 1152 samples; the lower limit leaves room
    // at the ends.
    EXPECT_GT(frames, 35);
    EXPECT_EQ(run("ffmpeg -v error -i " + q(mp2) + " -f null - 2>&1"), "");
    EXPECT_EQ(probeValue("-select_streams a -show_entries stream=channels", file), std::to_string(c.channels));
  }
}

TEST_F(MpegSaver, SmallSplitSizeGivesContinuationFilesThatJoinWithoutAGap)
{
  KLOutputFormatEntry* format = ownFormat(kVideoAudioSign);
  ASSERT_TRUE(format);
  exportjob::Job job = timeline(720, 576, 25, 4, 48000);
  Block block = defaults(ms::kMpeg2, ms::kPal);
  // The split size counts in units of 1 MiB, as the size check on the pieces shows.
  ms::SetInt(block.data(), ms::kMuxSplitSize, 1);
  Settings set;
  set.options = {{"Type", ms::kMpeg2}, {"AuFrequency", 48000}};
  set.block = block;
  ASSERT_EQ(runExport(format, dir + "/out", 0, 4, job, set), "");
  std::vector<std::string> pieces = {dir + "/out.mpg"};
  // Continuation files carry a number counted from 001 and the first file has none. The name built
  // here holds for one-digit numbers, which is enough for the pieces of four seconds.
  for (int k = 1; fs::exists(dir + "/out00" + std::to_string(k) + ".mpg"); ++k)
    pieces.push_back(dir + "/out00" + std::to_string(k) + ".mpg");
  ASSERT_GE(pieces.size(), 3u);
  EXPECT_FALSE(fs::exists(dir + "/out000.mpg"));
  std::vector<uint8_t> all;
  for (const std::string& p : pieces) {
    SCOPED_TRACE(p);
    const std::vector<uint8_t> d = bytes(p);
    // Each piece holds whole packs up to the split size and starts with one.
    EXPECT_LE(d.size(), size_t(1) << 20);
    ASSERT_GE(d.size(), 4u);
    // 0x000001BA is the start code of a pack. A piece that began inside a pack could not be played
    // by itself.
    EXPECT_EQ(be32(d.data()), 0x000001BAu);
    EXPECT_EQ(probeValue("-show_entries format=format_name", p), "mpeg");
    all.insert(all.end(), d.begin(), d.end());
  }
  // The split must neither drop nor repeat bytes, so the pieces put end to end have to decode as
  // one stream with the 100 frames of 4 s at 25 fps.
  const std::string joined = dir + "/joined.mpg";
  std::ofstream(joined, std::ios::binary).write(reinterpret_cast<const char*>(all.data()), std::streamsize(all.size()));
  EXPECT_EQ(run("ffmpeg -v error -i " + q(joined) + " -f null - 2>&1"), "");
  EXPECT_EQ(probeValue("-count_frames -select_streams v -show_entries stream=nb_read_frames", joined), "100");
}

TEST_F(MpegSaver, DvdNavigationPacksAgreeWithTheWrittenPieces)
{
  KLOutputFormatEntry* format = ownFormat(kVideoAudioSign);
  ASSERT_TRUE(format);
  exportjob::Job job = timeline(720, 576, 25, 4, 48000);
  Block block = defaults(ms::kDvd, ms::kPal);
  ms::SetInt(block.data(), ms::kMuxSplitSize, 2);
  // At 9 Mbit/s four seconds come to about 4.5 MB, so a split size of 2 is enough to get at least
  // two pieces.
  ms::SetDouble(block.data(), ms::kBitRate, 9000000);
  Settings set;
  set.options = {{"Type", ms::kDvd}, {"ResFixed", 6}, {"AuFrequency", 48000}};
  set.block = block;
  ASSERT_EQ(runExport(format, dir + "/dvd", 0, 4, job, set), "");
  std::vector<std::string> pieces = {dir + "/dvd.mpg"};
  for (int k = 1; fs::exists(dir + "/dvd00" + std::to_string(k) + ".mpg"); ++k)
    pieces.push_back(dir + "/dvd00" + std::to_string(k) + ".mpg");
  ASSERT_GE(pieces.size(), 2u);

  // The video's last frame ends where the last VOBU says the VOB ends.
  int navs = 0;
  uint32_t lastEnd = 0;
  for (const std::string& p : pieces) {
    SCOPED_TRACE(p);
    const std::vector<uint8_t> d = bytes(p);
    std::vector<size_t> sectors;
    // A DVD stream is made of 2048-byte sectors with one pack in each, so only sector starts need
    // to be tested for a navigation pack.
    for (size_t s = 0; (s + 1) * 2048 <= d.size(); ++s)
      if (klmpmux::IsNavPack(d.data() + s * 2048, 2048)) sectors.push_back(s);
    ASSERT_FALSE(sectors.empty());
    EXPECT_EQ(sectors[0], 0u) << "a piece starts with a VOBU";
    navs += int(sectors.size());
    const size_t n = sectors.size();
    std::vector<uint32_t> start(n), end(n);
    // The last VOBU's end time is also the end of the VOB, and the navigation packs of the piece
    // must all repeat it. That is known only once the piece is complete.
    const uint32_t vobEnd = be32(d.data() + sectors[n - 1] * 2048 + 61);
    for (size_t i = 0; i < n; ++i)
      start[i] = be32(d.data() + sectors[i] * 2048 + 57), end[i] = be32(d.data() + sectors[i] * 2048 + 61);
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* nav = d.data() + sectors[i] * 2048;
      EXPECT_LT(start[i], end[i]) << i;
      if (i) {
        EXPECT_EQ(start[i], end[i - 1]) << "VOBUs follow each other";
      }
      // Sector numbers count from the start of the piece, not of the whole export, so the first
      // VOBU of each piece has sector 0.
      EXPECT_EQ(be32(nav + 45), sectors[i]) << "its own sector";
      // The last VOBU has no successor, so the piece's size in sectors, rounded up, takes that
      // place. The end address is the VOBU's last sector relative to its own: with VOBUs at
      // sectors 0 and 300 the first one's is 299.
      const size_t next = i + 1 < n ? sectors[i + 1] : (d.size() + 2047) / 2048;
      EXPECT_EQ(be32(nav + 1039), next - sectors[i] - 1) << "end address";
      EXPECT_EQ(be32(nav + 1079), vobEnd) << "the VOB's video end";
      // The search table has 42 entries of four bytes: 0 to 20 look forward and 21 to 41 look
      // back.
      auto entry = [&](int k) { return be32(nav + 1265 + 4 * k); };
      const uint32_t step = i + 1 < n ? uint32_t(sectors[i + 1] - sectors[i]) : 0;
      const uint32_t back = i ? uint32_t(sectors[i] - sectors[i - 1]) : 0;
      // A link is the distance in sectors with the top bit set. Without a target the distance bits
      // are all ones, 0x3FFFFFFF, and the outermost entries 0 and 41 have the top bit set as well,
      // which gives 0xBFFFFFFF.
      EXPECT_EQ(entry(0), i + 1 < n ? (step | 0x80000000u) : 0xBFFFFFFFu);
      EXPECT_EQ(entry(20), i + 1 < n ? (step | 0x80000000u) : 0x3FFFFFFFu);
      EXPECT_EQ(entry(21), i ? (back | 0x80000000u) : 0x3FFFFFFFu);
      EXPECT_EQ(entry(41), i ? (back | 0x80000000u) : 0xBFFFFFFFu);
      // The 0.5 s forward search: the first VOBU j whose start lies at
      // least 0.5 s after this one's, less one.
      size_t j = i + 1;
      while (j <= n && (j == n ? end[n - 1] : start[j]) - start[i] < 45000) ++j;
      // Half a second is 45000 ticks of the 90 kHz clock. A VOBU of 12 frames lasts 43200, so the
      // next one starts too early and the one after it, at 86400, is the first that qualifies;
      // less one, the entry points at the next VOBU. The end of the last VOBU counts as one more
      // start, and beyond it there is no target.
      const uint32_t half = j <= n ? (uint32_t(sectors[j - 1] - sectors[i]) | 0x80000000u) : 0x3FFFFFFFu;
      EXPECT_EQ(entry(19), half) << i;
    }
    lastEnd = end[n - 1];
  }
  // 100 frames in GOPs of 12 give eight full ones and a rest, so seven is a lower limit and not
  // the exact number.
  EXPECT_GE(navs, 7) << "one VOBU per GOP of 12 frames";
  // The stream's own times: the last frame shown ends at the last VOBU's end.
  // A frame whose packet carries no time stamp (the muxer stamps only the
  // first of two frames that start in one packet) is listed as N/A; frames
  // are shown 3600 ticks apart.
  const std::string pts = probeValue("-select_streams v -show_entries frame=pts", pieces.back());
  // Counts the frames listed after the last time stamp, so that the time of the last frame can be
  // worked out from both.
  int64_t lastPts = -1, after = 0;
  std::istringstream lines(pts);
  for (std::string line; std::getline(lines, line);) {
    while (!line.empty() && line.back() == ',') line.pop_back();
    if (line.empty()) continue;
    if (line == "N/A") {
      ++after;
    } else {
      // A frame with a stamp starts the count again, as only the frames behind the last stamp are
      // missing a time.
      lastPts = std::stoll(line);
      after = 0;
    }
  }
  ASSERT_GE(lastPts, 0) << pts;
  // Each frame without a stamp adds 3600 ticks, 90000 / 25: two of them after the last stamp move
  // the time on by 7200. One more frame length then gives the end of the last frame.
  lastPts += 3600 * after;
  EXPECT_EQ(int64_t(lastEnd), lastPts + 3600);
}

// The clip has the size, rate and format of the export, so its frames go to the encoder straight
// from the source: 2 s at 25 fps are 50 frames handed over and no picture asked of the timeline.
TEST_F(MpegSaver, AnUnchangedMpegClipIsHandedOverWithoutARender)
{
  KLOutputFormatEntry* format = ownFormat(kVideoAudioSign);
  ASSERT_TRUE(format);
  const std::string src = dir + "/clip.mpg";
  // Starts at a value that is not success, so a command that never ran does not pass for a good
  // one.
  int status = -1;
  run("ffmpeg -v error -y -f lavfi -i testsrc2=size=352x288:rate=25 -f lavfi -i sine=f=440:r=44100 -t 2 "
      "-target pal-vcd -an " + q(src), &status);
  ASSERT_EQ(status, 0);
  KLProject* p = newTimeline(1);
  ASSERT_TRUE(placed(src, e2e::track(p, 0), 0, 2));
  exportjob::Job job;
  job.track = e2e::track(p, 0);
  job.width = 352, job.height = 288, job.fps = 25, job.rate = 44100;
  Recording rec;
  ASSERT_EQ(runExport(format, dir + "/copy", 0, 2, job, {}), "");
  EXPECT_EQ(job.pictures, 0) << "no picture rendered";
  EXPECT_EQ(rec.calls.handedOver, 50);
  // The check whether frames can be taken from the clip is made once for the clip, not once per
  // frame.
  EXPECT_EQ(rec.calls.smartChecks, 1);
  const std::string file = dir + "/copy.mpg";
  EXPECT_EQ(probeValue("-count_frames -select_streams v -show_entries stream=nb_read_frames", file), "50");
  EXPECT_EQ(run("ffmpeg -v error -i " + q(file) + " -f null - 2>&1"), "");
  // Frame for frame the clip's pictures, encoded once more: the pattern's
  // noise squares keep the figure low; a frame off by one drops it below 12.
  EXPECT_GT(psnr(src, file), 17);
}

TEST(MpegMux, NavigationPacksAndVideoTimesAreFoundInPacks)
{
  // A navigation pack as the DVD muxer lays it out.
  std::vector<uint8_t> nav(2048, 0);
  const uint8_t head[] = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8};
  std::copy(std::begin(head), std::end(head), nav.begin());
  const uint8_t sys[] = {0, 0, 1, 0xBB, 0, 18};
  std::copy(std::begin(sys), std::end(sys), nav.begin() + 14);
  const uint8_t pci[] = {0, 0, 1, 0xBF, 0x03, 0xD4, 0};
  // The lengths lead from one part to the next: the system header at 14 takes 6 + 18 bytes and
  // ends at 38; the packet there takes 6 + 0x03D4, 980, and ends at 1024; the last takes 6 +
  // 0x03FA, 1018, and ends at 2048, the end of the sector.
  std::copy(std::begin(pci), std::end(pci), nav.begin() + 38);
  const uint8_t dsi[] = {0, 0, 1, 0xBF, 0x03, 0xFA, 1};
  std::copy(std::begin(dsi), std::end(dsi), nav.begin() + 1024);
  EXPECT_TRUE(klmpmux::IsNavPack(nav.data(), nav.size()));
  EXPECT_FALSE(klmpmux::IsNavPack(nav.data(), 2047));
  // Flips one bit in each part that identifies the pack: the pack start code (3), the system
  // header length (19), the length of the first private packet (43) and the substream number of
  // the second (1030).
  for (size_t at : {3u, 19u, 43u, 1030u}) {
    std::vector<uint8_t> bad = nav;
    bad[at] ^= 1;
    EXPECT_FALSE(klmpmux::IsNavPack(bad.data(), bad.size())) << at;
  }
  // There is no video packet in a navigation pack, so the search ends with -1 rather than a time.
  EXPECT_EQ(klmpmux::FirstVideoPts(nav.data(), nav.size()), -1);

  // A video PES packet with a PTS of 0x1ABCDEF01 after a padding packet.
  std::vector<uint8_t> pack(nav.begin(), nav.begin() + 14);
  const uint8_t pad[] = {0, 0, 1, 0xBE, 0, 2, 0xFF, 0xFF};
  pack.insert(pack.end(), std::begin(pad), std::end(pad));
  // A PTS has 33 bits. This value has the highest one set, so a reader that keeps only 32 bits
  // gives a wrong result.
  const int64_t pts = 0x1ABCDEF01;
  // The length of 10 covers three flag bytes, five bytes of PTS and two of data. The PTS is split
  // into 3, 15 and 15 bits with a marker bit set after each group, which is why the first, third
  // and fifth bytes have a 1 added.
  const uint8_t pes[] = {0, 0, 1, 0xE0, 0, 10, 0x80, 0x80, 5,
                         uint8_t(0x21 | (pts >> 29 & 0x0E)), uint8_t(pts >> 22), uint8_t(pts >> 14 | 1),
                         uint8_t(pts >> 7), uint8_t(pts << 1 | 1), 0, 0};
  pack.insert(pack.end(), std::begin(pes), std::end(pes));
  EXPECT_EQ(klmpmux::FirstVideoPts(pack.data(), pack.size()), pts);
  // Without its last four bytes the 16-byte packet keeps 12: the nine header bytes and three of
  // the five that hold the time. The reader must answer -1 and not read past the end.
  EXPECT_EQ(klmpmux::FirstVideoPts(pack.data(), pack.size() - 4), -1) << "cut inside the header";

  // Packs come out whole whatever pieces the stream arrives in.
  klmpmux::PackCutter cut(2048);
  std::vector<size_t> sizes;
  // Three whole packs and 100 bytes more, so that the cutter also has a rest to keep.
  std::vector<uint8_t> stream(3 * 2048 + 100);
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = uint8_t(i * 7);
  // The stream is fed in steps of 1, 4, 13, 40 and so on, up to 1999 bytes, so pack borders fall
  // at changing places inside the pieces. The callback collects the packs for the comparison at
  // the end.
  std::vector<uint8_t> again;
  for (size_t at = 0, step = 1; at < stream.size(); at += step, step = step * 3 % 1999 + 1)
    cut.add(stream.data() + at, std::min(step, stream.size() - at), [&](const uint8_t* p, size_t n) {
      sizes.push_back(n);
      again.insert(again.end(), p, p + n);
    });
  EXPECT_EQ(sizes, std::vector<size_t>(3, 2048));
  // The rest is not delivered as a pack but stays in tail(). Packs and tail together must give the
  // stream back without a byte lost or doubled.
  again.insert(again.end(), cut.tail().begin(), cut.tail().end());
  EXPECT_EQ(again, stream);
}

TEST(MpegAudioLayer, JointStereoFramesWhereTheChannelsDifferAndTheTextsOfWhatItRefuses)
{
  uint8_t record[36] = {};
  ms::SetInt(record, klmpaenc::kMode, 1);
  ms::SetInt(record, klmpaenc::kLayer, 2);
  ms::SetInt(record, klmpaenc::kBitRateIndex, 8);
  // The encoder writes the whole second before anything is read, on this one thread, so the fifo
  // has to hold it all: at 128 kbit/s that is about 16000 bytes, far below its 1 MiB.
  auto fifo = mp::Fifo::create(0x100000, 4097);
  ASSERT_TRUE(fifo);
  mp::Report report;
  auto enc = klmpaenc::Encoder::create(&report, record, 2, 48000);
  ASSERT_TRUE(enc) << report.text();
  ASSERT_EQ(enc->setOutput(fifo->writeSide()), 0);
  std::vector<int16_t> pcm(2 * 48000);
  for (size_t i = 0; i < pcm.size() / 2; ++i) {
    pcm[2 * i] = int16_t(12000 * std::sin(2 * M_PI * 440 * double(i) / 48000));
    // The right channel has another tone, switched on and off every 2400 samples, 50 ms, so the
    // channels differ clearly and the encoder has frames where joint stereo pays.
    pcm[2 * i + 1] = int16_t(12000 * std::sin(2 * M_PI * 3000 * double(i) / 48000) * (i % 4800 < 2400));
  }
  ASSERT_EQ(enc->encode(pcm.data(), pcm.size() * 2), 0);
  enc->finish(0);
  mp::PacketHeader h;
  std::vector<uint8_t> data;
  // The first packet describes the format and is flagged so; it is taken out here so that the loop
  // below sees sound frames only.
  ASSERT_TRUE(mp::ReadPacket(fifo->readSide(), &h, &data));
  EXPECT_TRUE(h.flags & mp::kPacketFormat);
  std::map<int, int> modes;
  // The lowest possible value stands for "no frame yet", so the first frame is not compared with a
  // predecessor.
  int64_t pts = INT64_MIN;
  while (mp::ReadPacket(fifo->readSide(), &h, &data)) {
    ASSERT_GE(data.size(), 4u);
    ++modes[data[3] >> 6];
    if (pts != INT64_MIN) {
      // 1152 samples at 48 kHz last 24 ms, which is 2160 ticks.
      EXPECT_EQ(h.pts - pts, 1152 * 90000 / 48000) << "frames follow each other at 90 kHz";
    }
    pts = h.pts;
  }
  EXPECT_GT(modes[1], 0) << "joint stereo frames";
  EXPECT_EQ(modes[2] + modes[3], 0);
  // 48000 samples hold 41 full frames of 1152, 41.67 to be exact, and none of them may be missing.
  EXPECT_GE(modes[0] + modes[1], 41);

  // What the layer refuses, each with its own text.
  const struct {
    int32_t mode, layer, index;
    int rate;
    const char* text;
  } refused[] = {
      {0, 1, 8, 48000, "MPEG audio: Layer 1 not supported"},
      {4, 2, 8, 48000, "MPEG audio: mode 4 not supported"},
      {0, 2, 15, 48000, "MPEG audio: bit-rate index 15 not supported"},
      {0, 2, 8, 22050, "MPEG audio: 22050 Hz not supported"},
      {3, 2, 14, 48000, "MPEG audio: 384 kbit/s not allowed with one channel"},
      {0, 2, 5, 48000, "MPEG audio: 80 kbit/s not allowed with two channels"},
  };
  for (const auto& r : refused) {
    ms::SetInt(record, klmpaenc::kMode, r.mode);
    ms::SetInt(record, klmpaenc::kLayer, r.layer);
    ms::SetInt(record, klmpaenc::kBitRateIndex, r.index);
    // A report keeps its first text, so without clearing it the later cases would all show the
    // text of the first.
    report.clear();
    // The channel argument stays 2 throughout, so the refusal that speaks of one channel follows
    // from mode 3 in the record.
    EXPECT_FALSE(klmpaenc::Encoder::create(&report, record, 2, r.rate));
    EXPECT_STREQ(report.text(), r.text);
  }
}

namespace {

// A file whose writes fail once `room` bytes were taken.
struct ShortFile : mp::Bitstream {
  size_t room, taken = 0;
  explicit ShortFile(size_t r) : room(r) {}
  size_t space() override { return 65536; }
  // Offers no buffer to write into directly, so the writers have to go through transfer(), where
  // the limit is enforced.
  uint8_t* request(size_t) override { return nullptr; }
  size_t commit(size_t) override { return 0; }
  size_t transfer(void*, size_t n) override
  {
    // A write is taken whole or not at all, and a refused one does not count, so taken never goes
    // above room.
    if (taken + n > room) return 0;
    taken += n;
    return n;
  }
  size_t largestRequest() override { return 65536; }
  int control(uint32_t, void*, uint32_t) override { return 0; }
  bool writable() const override { return true; }
};

} // namespace

TEST(MpegLayers, AFileThatFillsUpFailsTheEncoderWithTheWritersText)
{
  Block block = defaults(ms::kMpeg2, ms::kPal);
  ms::SetInt(block.data(), ms::kWidth, 320);
  ms::SetInt(block.data(), ms::kHeight, 240);
  std::vector<uint8_t> rows(320 * 240 * 4);
  // Scrambles the index into noise, which hardly compresses, so the 100000 bytes fill up after few
  // frames.
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(i * 2654435761u >> 24);
  // With the multiplexer the failure happens behind the fifo and has to find its way back to the
  // encoder; without it the encoder writes to the file and sees the failure itself.
  for (bool muxed : {true, false}) {
    SCOPED_TRACE(muxed);
    mp::Report report;
    ShortFile file(100000);
    auto video = klmpvenc::Encoder::create(&report, block.data());
    ASSERT_TRUE(video) << report.text();
    auto fifo = mp::Fifo::create(0x200000, 4097);
    auto mux = klmpmux::Mux::create(&report, block.data() + ms::kMuxRecord);
    ASSERT_TRUE(fifo && mux);
    if (muxed) {
      ASSERT_EQ(video->setOutput(fifo->writeSide(), klmpvenc::kFramedPackets), 0);
      ASSERT_EQ(mux->init(&file, nullptr, fifo->readSide()), 0) << report.text();
    } else {
      ASSERT_EQ(video->setOutput(&file, 0), 0);
    }
    int sent = 0;
    // The limit of 200 frames only keeps the test from running on if the failure never reaches
    // encode().
    while (sent < 200 && video->encode(-1, 1, rows.data(), 320 * 4, 320, 240, klmpvenc::kBGR4) == 0) {
      ++sent;
      rows[size_t(sent) * 977 % rows.size()] ^= 0xFF;
    }
    EXPECT_LT(sent, 200) << "the encoder stops taking frames";
    // The report keeps the first text, so in the multiplexed run the text names the file and not
    // the encoder's failure that follows from it.
    EXPECT_STREQ(report.text(), muxed ? "MPEG multiplexer: the output file could not be written"
                                      : "MPEG video: the stream could not be written");
    video->finish(1);
    mux->finish(1);
    EXPECT_LE(file.taken, file.room);
  }
}

using keptstream::Collect;

// Frames turned into planes on several threads at once and encoded in order
// give encode()'s stream, whatever the input (32 or 24 bits, bottom-up,
// another size scaled); a frame that cannot be turned fails with encode()'s
// text and the frames after it are still taken.
TEST(MpegLayers, FramesTurnedOnOtherThreadsEncodeAsEncodeDoes)
{
  Block block = defaults(ms::kMpeg2, ms::kPal);
  ms::SetInt(block.data(), ms::kWidth, 320);
  ms::SetInt(block.data(), ms::kHeight, 240);
  struct Frame {
    std::vector<uint8_t> rows;
    int width, height;
    uint32_t fourcc;
    bool bottomUp;
    // Rows stored bottom-up are passed by the address of the last row together with a negative
    // pitch, so that walking by the pitch goes through the picture from its top.
    const uint8_t* top() const { return bottomUp ? rows.data() + size_t(pitch()) * (height - 1) : rows.data(); }
    ptrdiff_t pitch() const { return ptrdiff_t(width) * (fourcc == klmpvenc::kBGR4 ? 4 : 3); }
  };
  std::vector<Frame> frames;
  for (int k = 0; k < 24; ++k) {
    // The three remainders mix the cases: frame 4 has another size and must be scaled, frame 5 is
    // 24-bit and bottom-up, frame 14 is 24-bit and of the other size.
    Frame f{{}, k % 5 == 4 ? 352 : 320, k % 5 == 4 ? 288 : 240, k % 3 == 2 ? klmpvenc::kBGR3 : klmpvenc::kBGR4,
            k % 2 == 1};
    f.rows.resize(size_t(f.pitch()) * f.height);
    // The frame number shifts the noise, so each frame differs from the others and a mix-up in
    // their order changes the stream.
    for (size_t i = 0; i < f.rows.size(); ++i) f.rows[i] = uint8_t((i + size_t(k) * 7) * 2654435761u >> 24);
    frames.push_back(std::move(f));
  }
  auto encoder = [&](mp::Report& report, Collect& out) {
    auto e = klmpvenc::Encoder::create(&report, block.data());
    EXPECT_TRUE(e) << report.text();
    if (e) {
      EXPECT_EQ(e->setOutput(&out, 0), 0);
    }
    return e;
  };
  mp::Report r1, r2;
  Collect one, turned;
  auto plain = encoder(r1, one);
  auto ahead = encoder(r2, turned);
  ASSERT_TRUE(plain && ahead);
  for (const Frame& f : frames)
    EXPECT_EQ(plain->encode(-1, 1, f.top(), f.bottomUp ? -f.pitch() : f.pitch(), f.width, f.height, f.fourcc), 0);
  plain->finish(0);
  // Three frames at a time, each on a thread of its own.
  klmpvenc::Planes planes[3];
  for (size_t k = 0; k < frames.size(); k += 3) {
    // The threads share one encoder, and each has its own Planes, so convert() may run several
    // times at once while nothing is being encoded.
    std::vector<std::thread> threads;
    for (size_t i = 0; i < 3 && k + i < frames.size(); ++i)
      threads.emplace_back([&, i] {
        const Frame& f = frames[k + i];
        ahead->convert(planes[i], f.top(), f.bottomUp ? -f.pitch() : f.pitch(), f.width, f.height, f.fourcc);
      });
    // The planes are complete only after the join. Encoding then goes by index and not by which
    // thread was done first, because the stream depends on the order of the frames.
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < threads.size(); ++i) EXPECT_EQ(ahead->encodeConverted(planes[i]), 0) << k + i;
  }
  ahead->finish(0);
  EXPECT_GT(one.bytes.size(), 10000u);
  EXPECT_TRUE(one.bytes == turned.bytes);

  // Frame 0 is 320 x 240, 32-bit and stored from the top, so its rows also serve as the good frame
  // after each refusal.
  const uint8_t* rows = frames[0].rows.data();
  // One thing is wrong per case: the pixel format, the missing rows, a pitch one byte shorter than
  // a row's 1280, and a width of zero.
  const struct {
    const uint8_t* rows;
    ptrdiff_t pitch;
    int width, height;
    uint32_t fourcc;
    const char* text;
  } refused[] = {
      {rows, 320 * 4, 320, 240, klmpvenc::kYUY2, "MPEG video: pixel format 0x32595559 not supported"},
      {nullptr, 320 * 4, 320, 240, klmpvenc::kBGR4, "MPEG video: a frame of 320 x 240 pixels cannot be encoded"},
      {rows, 320 * 4 - 1, 320, 240, klmpvenc::kBGR4, "MPEG video: a frame of 320 x 240 pixels cannot be encoded"},
      {rows, 320 * 4, 0, 240, klmpvenc::kBGR4, "MPEG video: a frame of 0 x 240 pixels cannot be encoded"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    for (bool split : {false, true}) {
      mp::Report report;
      Collect out;
      auto e = encoder(report, out);
      ASSERT_TRUE(e);
      klmpvenc::Planes p;
      // With the split calls the refusal is expected from encodeConverted(), which has to carry
      // the outcome of convert() with the planes, because that call may have run on another
      // thread.
      if (split) {
        e->convert(p, c.rows, c.pitch, c.width, c.height, c.fourcc);
        EXPECT_EQ(e->encodeConverted(p), -1);
      } else {
        EXPECT_EQ(e->encode(-1, 1, c.rows, c.pitch, c.width, c.height, c.fourcc), -1);
      }
      EXPECT_STREQ(report.text(), c.text);
      // The same Planes object that held the refused frame is used again, so a good conversion
      // must replace the state of the failed one.
      e->convert(p, rows, 320 * 4, 320, 240, klmpvenc::kBGR4);
      EXPECT_EQ(e->encodeConverted(p), 0) << "the next frame is taken";
    }
  }
  // Planes never turned hold no frame.
  mp::Report report;
  Collect out;
  auto e = encoder(report, out);
  // Planes that convert() never filled have a size of 0 x 0 and are refused with the same text as
  // a frame of bad size.
  klmpvenc::Planes fresh;
  EXPECT_EQ(e->encodeConverted(fresh), -1);
  EXPECT_STREQ(report.text(), "MPEG video: a frame of 0 x 0 pixels cannot be encoded");
}
