// Every export format's saver over a long range, through the loaded modules:
// a Stop a few frames in ends the saver within two frames' pulls and leaves
// a file whose pictures and sound end together (read back by ffprobe and
// ffmpeg); a frame that cannot be made ends the export at once, failed,
// saying when. And the MPEG saver writes the picture shape the export has.
#include "dvexport.h"
#include "exportjob.h"
#include "iofixture.h"

#include "graphformats.h"
#include "klmpegsettings.h"

#include "core/kldatablock.h"
#include "core/kloutputpreset.h"

#include <cstring>

using namespace iot;

namespace {

namespace ms = klmpegset;

constexpr double kLong = 600; // 15,000 frames at 25 a second
constexpr int kStopAfter = 50;

struct Format {
  const char* sign;
  const char* ext; // of the file to read back; "" for the pieces of a multi-file export
  int width, height;
  uint32_t rate;
  bool pictures, sound;
  double soundSlack; // what the sound coder adds at its end (a whole coded frame)
};

const Format kFormats[] = {
    {"DV AVI Type 1 Export Module", "avi", 720, 576, 48000, true, true, 0},
    {"DV AVI Type 1 Multi File Export Module", "", 720, 576, 48000, true, true, 0},
    {"DV DIF Export Module", "dif", 720, 576, 48000, true, true, 0},
    {"MPEG Video+Audio Saver (KL2)", "mpg", 352, 288, 44100, true, true, 1152.0 / 44100},
    {"MPEG Video Saver (KL2)", "mpg", 352, 288, 44100, true, false, 0},
    {"DirectShow Video Export Module", "avi", 64, 48, 48000, true, true, 0},
    {"DirectShow Audio Export Module", "wav", 64, 48, 48000, false, true, 0},
};

class ExportStop : public HostTest {
protected:
  void SetUp() override
  {
    HostTest::SetUp();
    dir = folder("exportstop");
    // The graph module's option fields, as the loaded module declared them.
    klgraph::fVideoCodec = 0;
    klgraph::fAudioCodec = 1;
    klgraph::fAudioOnlyCodec = 0;
  }

  // A gradient over a tone for the whole long range.
  exportjob::Job timeline(const Format& f)
  {
    KLProject* p = newTimeline(2);
    EXPECT_TRUE(e2e::place(toneClass(), e2e::track(p, 0), 0, kLong));
    EXPECT_TRUE(e2e::gradient(e2e::track(p, 1), 0, kLong, 0, 0.25, 255, 0, 0, 0, 0, 255));
    exportjob::Job job;
    job.track = e2e::track(p, 1);
    job.width = f.width, job.height = f.height, job.fps = 25, job.rate = f.rate;
    return job;
  }

  // The file the export wrote (the first piece of a multi-file export).
  std::string written(const Format& f, const std::string& stem)
  {
    if (*f.ext) return stem + "." + f.ext;
    for (const auto& e : fs::directory_iterator(fs::path(stem).parent_path()))
      if (e.path().extension() == ".avi") return e.path().string();
    return {};
  }

  std::string dir;
};

// Seconds of pictures and of sound in a file, as ffmpeg decodes them.
struct Lengths {
  int frames = 0;
  double sound = 0;
};
Lengths lengths(const std::string& file, uint32_t rate, bool pictures, bool sound)
{
  Lengths l;
  if (pictures) {
    const std::string n = probeValue("-count_frames -select_streams v -show_entries stream=nb_read_frames", file);
    l.frames = n.empty() ? -1 : std::stoi(n);
  }
  if (sound) l.sound = double(run("ffmpeg -v error -i " + q(file) + " -map 0:a:0 -ac 2 -f s16le -").size()) / (4.0 * rate);
  return l;
}

TEST_F(ExportStop, EveryFormatEndsWithinTwoFramesOfAStopItsPicturesAndSoundTogether)
{
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.sign);
    KLOutputFormatEntry* format = outputFormat(f.sign);
    ASSERT_TRUE(format);
    exportjob::Job job = timeline(f);
    // Pictures: a Stop after 50 of them; sound alone: after 50 spans.
    if (f.pictures) job.stopAfter = kStopAfter;
    else job.stopAfterSound = kStopAfter;
    const std::string stem = folder("exportstop/" + std::string(f.ext) + std::to_string(&f - kFormats)) + "/out";
    ASSERT_EQ(exportjob::Run(format, stem, 0, kLong, job), "");

    // Within two frames' work: the pulls after the Stop, counted.
    if (f.pictures) {
      EXPECT_EQ(job.pictures, kStopAfter);
      EXPECT_LE(job.frameTimes.size(), size_t(kStopAfter + 2));
    }
    size_t afterStop = 0;
    const double stopAt = f.pictures ? job.picturesEnd : kStopAfter * 0.04;
    for (const auto& span : job.soundSpans) afterStop += span.second > stopAt + 1e-6;
    EXPECT_LE(afterStop, 2u) << "sound pulls past the stop";

    const std::string file = written(f, stem);
    ASSERT_TRUE(fs::exists(file)) << file;
    const Lengths l = lengths(file, f.rate, f.pictures, f.sound);
    if (f.pictures) {
      EXPECT_EQ(l.frames, kStopAfter);
    }
    if (f.sound) {
      const double pictures = f.pictures ? kStopAfter / 25.0 : kStopAfter * 0.04;
      EXPECT_GE(l.sound, pictures - 1e-3) << "the sound ends before the pictures";
      EXPECT_LE(l.sound, pictures + f.soundSlack + 1e-3) << "the sound runs past the pictures";
    }
  }
}

TEST_F(ExportStop, AFrameThatCannotBeMadeEndsEveryFormatAtOnceSayingWhen)
{
  struct Kind {
    const char* what;
    bool withText; // the render leaves its own error text
  };
  for (const Kind& k : {Kind{"with the render's text", true}, Kind{"without a text", false}}) {
    for (const Format& f : kFormats) {
      if (!f.pictures) continue;
      SCOPED_TRACE(std::string(f.sign) + " " + k.what);
      KLOutputFormatEntry* format = outputFormat(f.sign);
      ASSERT_TRUE(format);
      exportjob::Job job = timeline(f);
      job.failAt = 12 / 25.0; // frame 12 cannot be made
      const std::string stem =
          folder("exportstop/fail" + std::to_string(&f - kFormats) + (k.withText ? "t" : "n")) + "/out";
      std::string error;
      if (k.withText) {
        error = exportjob::Run(format, stem, 0, kLong, job);
        EXPECT_NE(error.find("Frame getting error"), std::string::npos) << error;
      } else {
        // The pull answers null and says nothing, as an allocation that
        // failed does.
        struct Silent {
          exportjob::Job* job;
        } silent{&job};
        exportjob::Call call(format, "stop test", stem, 0, kLong, job);
        auto frames = [](KLInstance* i, void* u, double t) -> KLPicture* {
          exportjob::Job* j = static_cast<Silent*>(u)->job;
          if (t >= j->failAt - 1e-9) {
            j->frameTimes.push_back(t);
            return nullptr;
          }
          return exportjob::VideoGetFrame(i, j, t);
        };
        auto sound = [](KLInstance* i, void* u, double t0, double t1) -> KLSound* {
          return exportjob::AudioGetSegment(i, static_cast<Silent*>(u)->job, t0, t1);
        };
        if (format->VASaver) format->VASaver(&call.inst, call.media, frames, sound, &silent);
        else format->VideoSaver(&call.inst, call.media, frames, &silent);
        error = call.error();
        EXPECT_EQ(error, "Frame could not be made at 0.48 s");
      }
      EXPECT_EQ(job.frameTimes.size(), 13u) << "no pull after the failed frame";
      // A failed export leaves nothing under its names.
      for (const auto& e : fs::directory_iterator(fs::path(stem).parent_path()))
        ADD_FAILURE() << "left " << e.path();
    }
  }
}

// The MPEG saver: the shape of the export's picture is the file's, whatever
// aspect the advanced settings held.
TEST_F(ExportStop, MpegFilesHaveTheExportsPictureShape)
{
  struct Case {
    int32_t type;
    int width, height;
    double pixelAspect;
    const char* sar; // as ffprobe reads it
    const char* dar;
  };
  const Case cases[] = {
      {ms::kMpeg2, 1920, 1080, 1.0, "1:1", "16:9"},
      {ms::kMpeg2, 720, 576, 64.0 / 45, "64:45", "16:9"},
      {ms::kMpeg2, 720, 576, 16.0 / 15, "16:15", "4:3"},
  };
  KLOutputFormatEntry* format = outputFormat("MPEG Video Saver (KL2)");
  ASSERT_TRUE(format);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + c.dar);
    Format f{"", "mpg", c.width, c.height, 44100, true, false, 0};
    exportjob::Job job = timeline(f);
    job.pixelAspect = c.pixelAspect;
    // The advanced settings as a fresh MPEG-2 block leaves them: 4:3.
    std::vector<uint8_t> block(ms::kBlockSize);
    ASSERT_EQ(ms::Defaults(block.data(), c.type, ms::kPal), 0);
    ASSERT_EQ(ms::GetInt(block.data(), ms::kAspect), 2);
    exportjob::Call call(format, "aspect test", dir + "/aspect", 0, 0.2, job, false);
    call.inst.PixelAspect = c.pixelAspect;
    for (uint32_t i = 0; i < format->form.fieldCount; ++i) {
      const std::string name = KLDataFieldName(&format->form, int(i));
      KLScriptValue v{};
      const int32_t value = name == "Type" ? c.type : name == "Mode" ? ms::kPal : -1;
      if (value < 0) continue;
      std::memcpy(v.b + 8, &value, sizeof value);
      KLOutputPresetSetOption(call.preset, int(i), &v);
    }
    KLDataSetBuffer(&format->form, call.preset->options, 0, 0, block.data(), int32_t(block.size()));
    format->VideoSaver(&call.inst, call.media, exportjob::VideoGetFrame, &job);
    ASSERT_EQ(call.error(), "");
    EXPECT_EQ(probeValue("-select_streams v -show_entries stream=sample_aspect_ratio,display_aspect_ratio",
                         dir + "/aspect.mpg"),
              std::string(c.sar) + "," + c.dar);
  }
}

} // namespace
