// Whole exports of one file clip through the program's export job (the
// import module's frames and sound, the render, the saver's conversion,
// encoding and writing), beside ffmpeg making the same kind of file from the
// same source as a child process with its default threads. Each iteration
// runs both, wall-clock time, and reports vs_ffmpeg: our time as a multiple of
// ffmpeg's; with --benchmark_repetitions the median row is the one to read.
//
// - MpegToDv: 60 s of PAL MPEG-2 with MPEG audio (ffmpeg's test pattern and a
//   tone, made by ffmpeg on the first run and kept in the temporary folder)
//   to a type-1 DV AVI file;
// - DvToDvd: 60 s of PAL type-1 DV AVI with 48 kHz sound to a DVD MPEG-2
//   program stream with PCM sound;
// - H264ToMp4: 60 s of 1920x1080 H.264 with AAC sound to the share formats'
//   MP4 (libx264 medium, rate factor 23, AAC), the export's own thread
//   rendering and encoding while the GUI thread's event loop runs.
// The clips are a Video Source clip over an Audio Source clip of the file,
// as a file dropped on the timeline gives.
//
// Before the first timing each export is checked: the job says "Export
// complete", ffprobe counts every frame in the file, the sound is not
// silence and the pictures are within 30 dB of ffmpeg's.

#include <benchmark/benchmark.h>

#include "benchhost.h"

#include "shell/klasker.h"
#include "core/klcore.h"
#include "core/kldatablock.h"
#include "core/klformats.h"
#include "core/kllog.h"
#include "core/kloutputpreset.h"
#include "core/klproject.h"
#include "klmpegsettings.h"
#include "render/klrender.h"
#include "host/kldeclare.h"
#include "core/klinstance.h"
#include "host/klloader.h"
#include "host/klservices.h"
#include "script/klscriptint.h"
#include "tests/support/dvavifile.h"
#include "timeline/klexportjob_gui.h"

#include <QApplication>
#include <QDir>
#include <QFile>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

constexpr double kSeconds = 60;
constexpr int kFrames = 1500;

class Quiet : public KLAsker {
public:
  int ask(Kind, QWidget*, const QString&, const QString& text, const QStringList&, int, int) override
  {
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
    return 0;
  }
};

std::string sh(const std::string& cmd)
{
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
  return out;
}

struct Host {
  std::string dir;
  std::string mpg, avi, mp4;
};

Host& host()
{
  static Host h = [] {
    Host r;
    r.dir = BenchModuleHost("bench_transcode");
    static Quiet quiet;
    KLAskerSet(&quiet);
    // The sources are made once and kept for the next run.
    r.mpg = r.dir + "/src.mpg";
    if (!QFile::exists(QString::fromStdString(r.mpg)))
      std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i "
                   "sine=frequency=440:sample_rate=48000 -t 60 -c:v mpeg2video -b:v 8M -g 12 -bf 2 -c:a mp2 -ac 2 "
                   "-f dvd '" + r.mpg + "'")
                      .c_str());
    // Tagged BT.709, as a camera's or a phone's 1080p is: the reader
    // converts by the tags.
    r.mp4 = r.dir + "/src-bt709.mp4";
    if (!QFile::exists(QString::fromStdString(r.mp4)))
      std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i "
                   "sine=frequency=440:sample_rate=48000 -t 60 -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p "
                   "-colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv "
                   "-c:a aac -ac 2 '" + r.mp4 + "'")
                      .c_str());
    r.avi = r.dir + "/src.avi";
    if (!QFile::exists(QString::fromStdString(r.avi))) {
      dvavi::write(r.avi, dvavi::framesOf(dvavi::makeDv(r.dir + "/src.dif", kFrames)));
      std::remove((r.dir + "/src.dif").c_str());
    }
    return r;
  }();
  return h;
}

// A clip of the file of the named source class, made as the host makes a
// clip of a file.
KLClip* clipOf(const char* source, const std::string& path)
{
  KLEffectClass* cls = KLEffectFindByName(source);
  KLMedia* media = KLMediaCreate(0);
  if (!cls || !cls->Probe || !media) {
    std::free(media);
    return nullptr;
  }
  char name[KL_PATH_MAX];
  std::snprintf(name, sizeof name, "%s", path.c_str());
  KLMediaAttr(media, 0, 1, "fullfname", name, nullptr, nullptr);
  KLInputFormatFindByMedia(nullptr, media);
  KLLocker lock;
  KLInstance probe;
  KLInstanceReset(&probe);
  probe.Context->Kind = KL_CALL_CLIP;
  const int found = cls->Probe(&probe, media);
  KLInstanceRelease(&probe);
  KLClip* clip = found ? KLClipNewForMedia(cls, media, 1.0) : nullptr;
  std::free(media);
  return clip;
}

// The file's pictures on the top track of a new project and its sound on
// the track below, which the top track's sound passes through; the top track.
KLTrack* trackOf(const std::string& path)
{
  KLClip* sound = clipOf("Audio Source", path);
  KLClip* picture = clipOf("Video Source", path);
  if (!sound || !picture) return nullptr;
  KLLocker lock;
  KLProject* p = KLProjectNew();
  KLTrack* below = KLProjectAddTrack(p);
  KLTrackPlaceClip(sound, below, 0, kSeconds);
  KLTrack* top = KLProjectAddTrack(p);
  KLTrackPlaceClip(picture, top, 0, kSeconds);
  return top;
}

int fieldOf(const KLOutputFormatEntry* f, const char* name)
{
  for (uint32_t i = 0; i < f->form.fieldCount; ++i)
    if (std::strcmp(KLDataFieldName(&f->form, int(i)), name) == 0) return int(i);
  return -1;
}

void setOption(KLOutputPreset* preset, int field, int32_t value)
{
  if (field < 0) return;
  KLScriptValue v{};
  std::memcpy(v.b + 8, &value, sizeof value);
  KLOutputPresetSetOption(preset, field, &v);
}

// One export of the track into stem + the format's extension; the job's status.
std::string exportTrack(KLTrack* track, const char* sign, const std::string& stem, bool dvd, int width, int height)
{
  KLOutputFormatEntry* f = KLOutputFormatFind(nullptr, sign);
  if (!f) return std::string("no format ") + sign;
  KLOutputPreset* preset = KLOutputPresetNew("bench");
  KLOutputPresetSetFormat(preset, f);
  preset->Flags = 3;
  preset->Width = uint32_t(width);
  preset->Height = uint32_t(height);
  preset->Aspect = 1.0;
  preset->Timebase = 25;
  preset->Rate = 48000;
  preset->Channels = 2;
  preset->Bits = 16;
  if (dvd) {
    setOption(preset, fieldOf(f, "Type"), klmpegset::kDvd);
    setOption(preset, fieldOf(f, "Mode"), klmpegset::kPal);
    setOption(preset, fieldOf(f, "AuFrequency"), 48000);
    uint8_t block[klmpegset::kBlockSize] = {};
    klmpegset::Defaults(block, klmpegset::kDvd, klmpegset::kPal);
    KLDataSetBuffer(&f->form, preset->options, 0, 0, block, int32_t(sizeof block));
  }
  std::snprintf(preset->FileName, sizeof preset->FileName, "%s", stem.c_str());
  static KLExportJob job;
  job.prepare(f, track, preset, 0, kSeconds);
  job.execute();
  KLOutputPresetFree(preset);
  return job.status.toStdString();
}

double seconds(const std::chrono::steady_clock::time_point& since)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void run(benchmark::State& state, const std::string& source, const char* sign, const char* ext, bool dvd,
         const std::string& ffmpegArgs, int width = 720, int height = 576)
{
  Host& h = host();
  static std::map<std::string, KLTrack*> tracks;
  KLTrack*& track = tracks[source];
  if (!track) track = trackOf(source);
  if (!track) return state.SkipWithError("no clip of the source");
  const std::string ours = h.dir + "/ours", theirs = h.dir + "/theirs." + ext;
  const std::string ffmpeg = "ffmpeg -v error -y -i '" + source + "' " + ffmpegArgs + " '" + theirs + "'";
  // Checked once, before any timing.
  static std::map<std::string, bool> checked;
  if (!checked[sign]) {
    const std::string status = exportTrack(track, sign, ours, dvd, width, height);
    if (status != "Export complete") return state.SkipWithError(("our export: " + status).c_str());
    const std::string frames = sh("ffprobe -v error -count_frames -select_streams v -show_entries "
                                  "stream=nb_read_frames -of csv=p=0 '" + ours + "." + ext + "'");
    if (frames != std::to_string(kFrames)) return state.SkipWithError(("our file holds " + frames + " frames").c_str());
    const std::string loud = sh("ffmpeg -v info -nostats -i '" + ours + "." + ext +
                                "' -vn -af volumedetect -f null - 2>&1 | grep -o 'mean_volume: [-0-9.]*'");
    std::fprintf(stderr, "%s: %s\n", sign, loud.c_str());
    if (loud.empty() || loud.find("-91") != std::string::npos) return state.SkipWithError("our file has no sound");
    if (std::system(ffmpeg.c_str()) != 0) return state.SkipWithError("ffmpeg failed");
    // Our pictures are ffmpeg's from the same source, give or take the
    // codecs' losses.
    const std::string psnr = sh("ffmpeg -v info -nostats -i '" + ours + "." + ext + "' -i '" + theirs +
                                "' -lavfi '[0:v][1:v]psnr' -f null - 2>&1 | grep -o 'average:[0-9.inf]*'");
    std::fprintf(stderr, "%s: %s\n", sign, psnr.c_str());
    if (psnr.size() < 9 || (psnr.substr(8) != "inf" && std::atof(psnr.c_str() + 8) < 30))
      return state.SkipWithError(("our pictures are not ffmpeg's: " + psnr).c_str());
    checked[sign] = true;
  }
  double oursSeconds = 0, ffmpegSeconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (exportTrack(track, sign, ours, dvd, width, height) != "Export complete") return state.SkipWithError("export failed");
    oursSeconds += seconds(t0);
    t0 = std::chrono::steady_clock::now();
    if (std::system(ffmpeg.c_str()) != 0) return state.SkipWithError("ffmpeg failed");
    ffmpegSeconds += seconds(t0);
  }
  const double n = double(state.iterations());
  state.counters["ours_s"] = oursSeconds / n;
  state.counters["ffmpeg_s"] = ffmpegSeconds / n;
  state.counters["vs_ffmpeg"] = ffmpegSeconds > 0 ? oursSeconds / ffmpegSeconds : 0;
}

void BM_MpegToDv(benchmark::State& state)
{
  run(state, host().mpg, "DV AVI Type 1 Export Module", "avi", false,
      "-c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -ar 48000 -ac 2 -f avi");
}
BENCHMARK(BM_MpegToDv)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_DvToDvd(benchmark::State& state)
{
  run(state, host().avi, "MPEG Video+Audio Saver (KL2)", "mpg", true,
      "-target pal-dvd -c:a pcm_s16be -ar 48000 -ac 2");
}
BENCHMARK(BM_DvToDvd)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_H264ToMp4(benchmark::State& state)
{
  run(state, host().mp4, "Share MP4 H.264 AAC Saver", "mp4", false,
      "-c:v libx264 -preset medium -crf 23 -pix_fmt yuv420p -colorspace bt709 -color_primaries bt709 "
      "-color_trc bt709 -color_range tv -c:a aac -ar 48000 -ac 2 -movflags +faststart",
      1920, 1080);
}
BENCHMARK(BM_H264ToMp4)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

} // namespace
