// The share output formats of kpx.io_share through the test export job: a
// timeline of ffmpeg's moving test picture over a tone, exported in each
// preset and read back by ffprobe (codec, profile, size, exact rate, pixel
// format, colour tags, field order, pixel aspect, the MP4 index at the front) and decoded
// whole by ffmpeg; a Stop after a few frames; a file that cannot be written;
// the quality settings reaching the encoder.
#include "../dvexport.h"

#include "klio.h"
#include "share.h"

#include "tests/support/filesizelimit.h"

#include "core/kldatablock.h"
#include "core/kloutputpreset.h"

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <sstream>

using namespace iot;

namespace {

struct Preset {
  klavw::Kind kind;
  const char* ext;
  const char* codec;
  const char* profile;
  const char* pixFmt;
  const char* audio;
  bool resampled; // Opus: always 48 kHz
};

const Preset kPresets[] = {
    {klavw::Kind::Mp4H264, "mp4", "h264", "High", "yuv420p", "aac", false},
    {klavw::Kind::WebmVp9, "webm", "vp9", "Profile 0", "yuv420p", "opus", true},
    {klavw::Kind::WebmAv1, "webm", "av1", "Main", "yuv420p", "opus", true},
    {klavw::Kind::MovProRes, "mov", "prores", "Standard", "yuv422p10le", "pcm_s16le", false},
};

int field(const KLOutputFormatEntry* f, const char* name)
{
  for (uint32_t i = 0; i < f->form.fieldCount; ++i)
    if (std::strcmp(KLDataFieldName(&f->form, int(i)), name) == 0) return int(i);
  ADD_FAILURE() << "no field " << name;
  return -1;
}

// The top-level boxes of an MP4 or MOV file, in order.
std::vector<std::string> topBoxes(const std::string& file)
{
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> boxes;
  for (int i = 0; i < 64; ++i) {
    uint8_t h[16];
    if (!in.read(reinterpret_cast<char*>(h), 8)) break;
    uint64_t size = uint64_t(h[0]) << 24 | uint64_t(h[1]) << 16 | uint64_t(h[2]) << 8 | h[3];
    boxes.emplace_back(reinterpret_cast<char*>(h + 4), 4);
    uint64_t header = 8;
    if (size == 1) {
      if (!in.read(reinterpret_cast<char*>(h + 8), 8)) break;
      size = 0;
      for (int k = 8; k < 16; ++k) size = size << 8 | h[k];
      header = 16;
    }
    if (size == 0 || size < header) break;
    in.seekg(std::streamoff(size - header), std::ios::cur);
  }
  return boxes;
}

std::string fileText(const std::string& file)
{
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

double number(const std::string& s) { return s.empty() ? 0 : std::stod(s); }

class ShareExport : public DvExport {
protected:
  void SetUp() override
  {
    DvExport::SetUp();
    dir = folder("share");
  }

  // The program's own format of the preset; null (and a skip) where this
  // libavcodec lacks its encoders.
  static KLOutputFormatEntry* format(klavw::Kind kind)
  {
    if (!klavw::FindEncoders(kind).ok()) return nullptr;
    return outputFormat(klshare::Sign(kind));
  }

  // Exports [start, end) of the job with the options set by name.
  static std::string runExport(KLOutputFormatEntry* f, const std::string& stem, double start, double end,
                               exportjob::Job& job, const std::vector<std::pair<const char*, int32_t>>& options = {},
                               bool sound = true)
  {
    exportjob::Call call(f, "share test", stem, start, end, job, sound);
    for (const auto& [name, value] : options) {
      KLScriptValue v{};
      std::memcpy(v.b + 8, &value, sizeof value);
      KLOutputPresetSetOption(call.preset, field(f, name), &v);
    }
    call.inst.PixelAspect = job.pixelAspect;
    if (sound) f->VASaver(&call.inst, call.media, exportjob::VideoGetFrame, exportjob::AudioGetSegment, &job);
    else f->VideoSaver(&call.inst, call.media, exportjob::VideoGetFrame, &job);
    return call.error();
  }

  // Where a stream's first packet starts and its last ends, in seconds:
  // WebM keeps no stream durations of its own, and starts every stream a
  // little late where Opus begins before 0 (its pre-skip).
  struct Span {
    double start = 1e9, end = 0;
    double length() const { return end - start; }
  };
  static Span streamSpan(const std::string& file, const char* stream)
  {
    const std::string out = run("ffprobe -v error -select_streams " + std::string(stream) +
                                " -show_entries packet=pts_time,duration_time -of csv=p=0 " + q(file));
    Span s;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
      const size_t comma = l.find(',');
      if (comma == std::string::npos) continue;
      const std::string pts = l.substr(0, comma), dur = l.substr(comma + 1, l.find(',', comma + 1) - comma - 1);
      if (pts.empty() || pts == "N/A") continue;
      s.start = std::min(s.start, std::stod(pts));
      s.end = std::max(s.end, std::stod(pts) + (dur.empty() || dur == "N/A" ? 0 : std::stod(dur)));
    }
    EXPECT_GT(s.end, 0) << stream << " packets of " << file << ":\n" << out;
    return s;
  }

  // Pictures and sound run equally long, within a frame.
  static void expectTogether(const std::string& file, double fps)
  {
    const Span v = streamSpan(file, "v"), a = streamSpan(file, "a");
    EXPECT_NEAR(a.end, v.end, 1 / fps) << "sound and pictures end together";
  }

  static int frames(const std::string& file)
  {
    return int(number(probeValue("-count_frames -select_streams v -show_entries stream=nb_read_frames", file)));
  }

  std::string dir;
};

} // namespace

TEST_F(ShareExport, EachPresetWritesWhatFfprobeReadsBackAndDecodesWhole)
{
  const double fps = 30000 / 1001.0;
  for (const Preset& p : kPresets) {
    SCOPED_TRACE(p.codec);
    KLOutputFormatEntry* f = format(p.kind);
    if (!f) {
      ASSERT_NE(p.kind, klavw::Kind::Mp4H264) << "no H.264 encoder";
      continue;
    }
    EXPECT_STREQ(f->fileExt, p.ext);
    exportjob::Job job = timeline(320, 240, 29.97, 2);
    const int n = int(std::trunc(2 * 29.97 + 0.0001));
    const std::string stem = dir + "/" + p.codec, file = stem + "." + p.ext;
    ASSERT_EQ(runExport(f, stem, 0, 2, job), "");
    EXPECT_EQ(job.pictures, n);
    EXPECT_EQ(probeValue("-select_streams v -show_entries stream=codec_name,profile,width,height,pix_fmt", file),
              std::string(p.codec) + "," + p.profile + ",320,240," + p.pixFmt);
    // The rate stays the exact fraction, not 29.97 rounded.
    EXPECT_EQ(probeValue("-select_streams v -show_entries stream=r_frame_rate,avg_frame_rate", file),
              "30000/1001,30000/1001");
    EXPECT_EQ(probeValue("-select_streams v -show_entries "
                         "stream=color_range,color_space,color_transfer,color_primaries",
                         file),
              "tv,bt709,bt709,bt709");
    // Square pixels are said, not left for a player to guess.
    EXPECT_EQ(probeValue("-select_streams v -show_entries stream=sample_aspect_ratio", file), "1:1");
    EXPECT_EQ(frames(file), n);
    EXPECT_NEAR(streamSpan(file, "v").length(), n / fps, 0.002);
    EXPECT_EQ(probeValue("-select_streams a -show_entries stream=codec_name,sample_rate,channels", file),
              std::string(p.audio) + "," + (p.resampled ? "48000" : "44100") + ",2");
    expectTogether(file, fps);
    EXPECT_EQ(run("ffmpeg -v error -i " + q(file) + " -f null - 2>&1"), "");
    if (p.kind == klavw::Kind::Mp4H264) {
      // The index before the pictures: a browser plays the file as it loads.
      const std::vector<std::string> boxes = topBoxes(file);
      const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
      const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
      ASSERT_NE(moov, boxes.end());
      ASSERT_NE(mdat, boxes.end());
      EXPECT_LT(moov, mdat);
    }
    // Nothing of the writer's is left beside the file.
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST_F(ShareExport, FieldOrderAndPixelAspectReachTheFile)
{
  const struct {
    klavw::Kind kind;
    int fields;
    const char* order;
  } cases[] = {
      {klavw::Kind::Mp4H264, 1, "tt"},
      {klavw::Kind::Mp4H264, 0, "progressive"},
      {klavw::Kind::MovProRes, 2, "bb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.kind)) + " fields " + std::to_string(c.fields));
    KLOutputFormatEntry* f = format(c.kind);
    if (!f) continue;
    exportjob::Job job = timeline(720, 576, 25, 1);
    job.fields = c.fields;
    job.pixelAspect = 16.0 / 15.0;
    const std::string stem = dir + "/fields" + std::to_string(c.fields);
    ASSERT_EQ(runExport(f, stem, 0, 1, job), "");
    const std::string file = stem + "." + f->fileExt;
    EXPECT_EQ(probeValue("-select_streams v -show_entries stream=field_order,sample_aspect_ratio,r_frame_rate", file),
              "16:15," + std::string(c.order) + ",25/1");
    EXPECT_EQ(frames(file), 25);
    EXPECT_EQ(run("ffmpeg -v error -i " + q(file) + " -f null - 2>&1"), "");
  }
}

// Stop pressed after ten frames of a long range: the file ends there, its
// pictures and sound together, and it is kept.
TEST_F(ShareExport, AStopEndsEachPresetsFileWhereItStopped)
{
  for (const Preset& p : kPresets) {
    SCOPED_TRACE(p.codec);
    KLOutputFormatEntry* f = format(p.kind);
    if (!f) continue;
    exportjob::Job job = timeline(320, 240, 25, 8, 48000);
    job.stopAfter = 10;
    const std::string stem = dir + "/stopped_" + p.codec, file = stem + "." + p.ext;
    ASSERT_EQ(runExport(f, stem, 0, 8, job), "");
    EXPECT_EQ(job.frameTimes.size(), 11u) << "the pull after the Stop is the last";
    EXPECT_EQ(frames(file), 10);
    expectTogether(file, 25);
    EXPECT_EQ(run("ffmpeg -v error -i " + q(file) + " -f null - 2>&1"), "");
  }
}

TEST_F(ShareExport, AVideoOnlyExportHasNoSound)
{
  KLOutputFormatEntry* f = format(klavw::Kind::Mp4H264);
  ASSERT_TRUE(f);
  exportjob::Job job = timeline(320, 240, 25, 1);
  const std::string stem = dir + "/video";
  ASSERT_EQ(runExport(f, stem, 0, 1, job, {}, false), "");
  EXPECT_EQ(probeValue("-show_entries stream=codec_type", stem + ".mp4"), "video");
  EXPECT_EQ(frames(stem + ".mp4"), 25);
}

// A write that fails part way (a full disk) or a folder that takes no new
// file: the export fails with its text, and the name keeps what it held.
TEST_F(ShareExport, AFailedWriteLeavesNoNewFileUnderTheName)
{
  KLOutputFormatEntry* f = format(klavw::Kind::Mp4H264);
  ASSERT_TRUE(f);
  {
    // The encoder holds a few dozen pictures back before its first packet.
    exportjob::Job job = timeline(640, 480, 25, 6);
    const std::string stem = dir + "/full";
    std::string error;
    {
      FileSizeLimit limit(48 * 1024);
      ASSERT_TRUE(limit.ok());
      error = runExport(f, stem, 0, 6, job, {{"Quality", 0}});
    }
    EXPECT_EQ(error, klio::kWriteError);
    EXPECT_LT(job.pictures, 150) << "the export stopped at the failure";
    EXPECT_FALSE(fs::exists(stem + ".mp4"));
    for (const auto& e : fs::directory_iterator(dir)) ADD_FAILURE() << "left: " << e.path();
  }
  {
    // An older file of the name stays as it was.
    exportjob::Job job = timeline(640, 480, 25, 2);
    const std::string stem = dir + "/older";
    std::ofstream(stem + ".mp4") << "older";
    {
      FileSizeLimit limit(96 * 1024);
      EXPECT_EQ(runExport(f, stem, 0, 2, job, {{"Quality", 0}}), klio::kWriteError);
    }
    EXPECT_EQ(fileText(stem + ".mp4"), "older");
  }
  {
    // A frame that cannot be made ends the export at once, failed.
    exportjob::Job job = timeline(320, 240, 25, 2);
    job.failAt = 0.5;
    const std::string stem = dir + "/unmade";
    EXPECT_EQ(runExport(f, stem, 0, 2, job), "Frame getting error");
    EXPECT_EQ(job.pictures, 13) << "the frames before 0.5 s";
    EXPECT_FALSE(fs::exists(stem + ".mp4"));
  }
  {
    // What the encoder cannot take is said before a picture is pulled.
    exportjob::Job job = timeline(320, 240, 25, 1);
    job.width = 321;
    const std::string stem = dir + "/odd";
    EXPECT_EQ(runExport(f, stem, 0, 1, job), "MP4 \xE2\x80\x93 H.264 + AAC needs an even picture width and height");
    EXPECT_EQ(job.frameTimes.size(), 0u);
    EXPECT_FALSE(fs::exists(stem + ".mp4"));
  }
  if (geteuid() != 0) {
    const std::string locked = folder("share_readonly");
    ::chmod(locked.c_str(), 0555);
    exportjob::Job job = timeline(320, 240, 25, 1);
    EXPECT_EQ(runExport(f, locked + "/out", 0, 1, job), "Output file open error");
    EXPECT_EQ(job.pictures, 0);
    EXPECT_FALSE(fs::exists(locked + "/out.mp4"));
    ::chmod(locked.c_str(), 0755);
  }
}

// The quality choice reaches the encoder: x264 writes its settings into
// the stream, constant quality as its rate factor, a bit rate as its
// average.
TEST_F(ShareExport, QualityOrBitRateAndSpeedReachTheEncoder)
{
  KLOutputFormatEntry* f = format(klavw::Kind::Mp4H264);
  ASSERT_TRUE(f);
  const struct {
    std::vector<std::pair<const char*, int32_t>> options;
    std::vector<std::string> says;
  } cases[] = {
      {{}, {"rc=crf", "crf=23.0", "subme=7"}},
      {{{"Quality", 0}, {"Speed", 0}}, {"rc=crf", "crf=16.0", "subme=2"}},
      {{{"RateMode", 1}, {"BitRate", 700}, {"Speed", 3}}, {"rc=abr", "bitrate=700", "subme=8"}},
  };
  int k = 0;
  for (const auto& c : cases) {
    exportjob::Job job = timeline(320, 240, 25, 1);
    const std::string stem = dir + "/rc" + std::to_string(k++);
    ASSERT_EQ(runExport(f, stem, 0, 1, job, c.options), "");
    const std::string text = fileText(stem + ".mp4");
    for (const std::string& s : c.says) EXPECT_NE(text.find(" " + s + " "), std::string::npos) << s;
  }
}

// The sound keeps the project's rate (Opus: 48 kHz, resampled) and its
// channels, and holds the tone: its level is the tone's, not silence.
TEST_F(ShareExport, SoundKeepsTheProjectsRateAndChannels)
{
  const struct {
    klavw::Kind kind;
    uint32_t rate, channels;
    const char* says;
  } cases[] = {
      {klavw::Kind::Mp4H264, 48000, 1, "aac,48000,1"},
      {klavw::Kind::WebmVp9, 44100, 1, "opus,48000,1"},
      {klavw::Kind::MovProRes, 32000, 2, "pcm_s16le,32000,2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    KLOutputFormatEntry* f = format(c.kind);
    if (!f) continue;
    exportjob::Job job = timeline(160, 120, 25, 2, c.rate);
    job.channels = c.channels;
    const std::string stem = dir + "/sound" + std::to_string(c.rate), file = stem + "." + f->fileExt;
    ASSERT_EQ(runExport(f, stem, 0, 2, job), "");
    EXPECT_EQ(probeValue("-select_streams a -show_entries stream=codec_name,sample_rate,channels", file), c.says);
    expectTogether(file, 25);
    // The tone has an amplitude of one half: its RMS is 0.5 / sqrt(2).
    const std::string pcm = run("ffmpeg -v error -i " + q(file) + " -map 0:a:0 -ac 1 -f s16le -");
    ASSERT_GT(pcm.size(), 2000u);
    double sum = 0;
    const size_t n = pcm.size() / 2;
    for (size_t i = 0; i < n; ++i) {
      int16_t v;
      std::memcpy(&v, pcm.data() + 2 * i, 2);
      sum += double(v) * v;
    }
    EXPECT_NEAR(std::sqrt(sum / double(n)) / 32767, 0.5 / std::sqrt(2.0), 0.04);
  }
}
