#pragma once
// The timeline the DV exports are checked over, and the checks they share.
// Two seconds of a moving picture (ffmpeg's test pattern, its colours
// turning from frame to frame) as an image-sequence clip above a 1 kHz tone,
// exported through the test export job; each file written is read back by
// ffprobe and ffmpeg: its streams, frame count and duration, a decode
// without errors, the sound against the tone that went in, and every
// picture against the frame it was made from.
#include "exportjob.h"
#include "iofixture.h"

#include "core/kleffect.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace iot {

// ffprobe's values of the entries asked for, comma-separated, one line per
// stream.
inline std::string probeValue(const std::string& args, const std::string& file)
{
  std::string s = run("ffprobe -v error " + args + " -of csv=p=0 " + q(file));
  while (!s.empty() && (s.back() == '\n' || s.back() == ',')) s.pop_back();
  return s;
}

// The tone at sample n of the timeline: every span rendered starts where
// the one before it ended, so the sound of frame after frame is one
// unbroken tone.
inline float toneAt(int64_t n, uint32_t rate)
{
  return float(0.5 * std::sin(2 * 3.141592653589793 * 1000.0 * double(n) / rate));
}

inline KLSound* toneAudio(KLInstance* inst)
{
  KLSound* s = inst->Services->KLSoundNew(inst->SoundStart, inst->SoundEnd, inst->SampleRate, inst->Channels);
  if (!s) return nullptr;
  const int64_t first = int64_t(std::trunc(double(s->Rate) * inst->SoundStart + 0.0001));
  for (uint32_t i = 0; i < s->Frames; ++i)
    std::fill_n(s->Samples + size_t(i) * s->Channels, s->Channels, toneAt(first + i, s->Rate));
  return s;
}

// The tone as a sound-only effect of the host's registry, once per process.
inline KLEffectClass* toneClass()
{
  static KLEffectClass* cls = [] {
    KLEffectClass* c = KLEffectClassNew("io test tone");
    c->Name = strdup("IO tests/Tone");
    c->RenderAudioFunction = toneAudio;
    KLEffectRegister(c);
    return c;
  }();
  return cls;
}

class DvExport : public HostTest {
protected:
  static constexpr double kLength = 2;

  static int frameCount(double fps) { return int(std::trunc(kLength * fps + 0.0001)); }

  // The timeline at 720 x height and fps, the picture clip on the top track
  // and the tone below it; the job that exports the top track at the rate.
  exportjob::Job toneTimeline(int height, double fps, uint32_t rate)
  {
    const int n = frameCount(fps);
    source = sourceFrames(height, n);
    KLProject* p = newTimeline(2);
    EXPECT_TRUE(e2e::place(toneClass(), e2e::track(p, 0), 0, kLength));
    KLClip* clip = placed(source + "/f_001.png", e2e::track(p, 1), 0, kLength);
    if (clip) sequence(clip, source + "/f_.png", 3, 1, n, fps);
    exportjob::Job job;
    job.track = e2e::track(p, 1);
    job.width = 720, job.height = height, job.fps = fps, job.rate = rate;
    return job;
  }

  // `seconds` of ffmpeg's moving test picture at the size over the tone,
  // and the job exporting it.
  exportjob::Job timeline(int width, int height, double fps, double seconds, uint32_t rate = 44100)
  {
    const int n = int(std::trunc(seconds * fps + 0.0001)) + 2;
    const std::string frames = pictures(width, height, n);
    KLProject* p = newTimeline(2);
    EXPECT_TRUE(e2e::place(toneClass(), e2e::track(p, 0), 0, seconds));
    KLClip* clip = placed(frames + "/f_001.png", e2e::track(p, 1), 0, seconds);
    if (clip) sequence(clip, frames + "/f_.png", 3, 1, n, fps);
    exportjob::Job job;
    job.track = e2e::track(p, 1);
    job.width = width, job.height = height, job.fps = fps, job.rate = rate;
    return job;
  }

  static std::string pictures(int width, int height, int n)
  {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const std::string d = tavTestHome() + "/patternsource" + size;
    char last[32];
    std::snprintf(last, sizeof last, "/f_%03d.png", n);
    if (!fs::exists(d + last)) {
      fs::create_directories(d);
      make(d, "f_%03d.png", "-pix_fmt rgb24 -start_number 1", n, size);
    }
    return d;
  }

  // The first sample of frame k of an export of the timeline at the job's
  // rate, on the timeline's sample grid as the sound of the frame's span is
  // rendered; no frame's sound reaches past the timeline's end.
  static int64_t sampleOf(const exportjob::Job& job, int k)
  {
    const double t = std::min(double(k) * (1.0 / job.fps), kLength);
    return int64_t(std::trunc(job.rate * t + 0.0001));
  }

  // The tone from sample a up to b as the saver puts it in: 16-bit stereo,
  // each value as the host converts it.
  static std::string tonePcm(int64_t a, int64_t b, uint32_t rate)
  {
    std::string pcm;
    for (int64_t n = a; n < b; ++n) {
      const auto v = uint16_t(int16_t(std::trunc(double(toneAt(n, rate)) * 32767 + 0.001)));
      const char bytes[4] = {char(v & 0xFF), char(v >> 8), char(v & 0xFF), char(v >> 8)};
      pcm.append(bytes, 4);
    }
    return pcm;
  }

  // A file holding frames [first, first + count) of the export: dvvideo at
  // 720 x height and one 16-bit stereo stream at the job's rate; count
  // frames lasting count over the file's frame rate; a decode without a
  // message; the tone of those frames unbroken, sample for sample; and
  // pictures within 35 dB of their source frames.
  void expectFile(const std::string& file, const exportjob::Job& job, int first, int count)
  {
    SCOPED_TRACE(file);
    const double fileFps = job.height == 576 ? 25 : 30000 / 1001.0;
    EXPECT_EQ(probeValue("-select_streams v -show_entries stream=codec_name,width,height", file),
              "dvvideo,720," + std::to_string(job.height));
    EXPECT_EQ(probeValue("-select_streams a -show_entries stream=codec_name,sample_rate,channels", file),
              "pcm_s16le," + std::to_string(job.rate) + ",2");
    EXPECT_EQ(probeValue("-count_frames -select_streams v -show_entries stream=nb_read_frames", file),
              std::to_string(count));
    EXPECT_NEAR(std::stod("0" + probeValue("-show_entries format=duration", file)), count / fileFps, 1e-3);
    EXPECT_EQ(run("ffmpeg -v error -i " + q(file) + " -f null - 2>&1"), "");

    const std::string want = tonePcm(sampleOf(job, first), sampleOf(job, first + count), job.rate);
    const std::string got = run("ffmpeg -v error -i " + q(file) + " -f s16le -");
    EXPECT_EQ(got.size() / 4, want.size() / 4) << "samples";
    size_t same = 0;
    while (same < std::min(got.size(), want.size()) && got[same] == want[same]) ++same;
    EXPECT_EQ(same, want.size()) << "the sound differs from sample " << same / 4 << " on";

    // Frames paired by number, whatever rate either side has.
    const std::string out = run("ffmpeg -v info -nostats -start_number " + std::to_string(first + 1) + " -i " +
                                q(source + "/f_%03d.png") + " -i " + q(file) +
                                " -lavfi '[0:v]setpts=N/(25*TB),format=rgb24[x];[1:v]setpts=N/(25*TB),format=rgb24[y];"
                                "[x][y]psnr=shortest=1' -f null - 2>&1");
    const size_t at = out.find(" min:");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string min = out.substr(at + 5, out.find(' ', at + 5) - at - 5);
    EXPECT_GE(min == "inf" ? 1e9 : std::stod(min), 35.0) << "the worst frame";
  }

  // The duration a Probe of our import gives the file.
  static double importedDuration(const char* sign, const std::string& file)
  {
    KLInputFormatEntry* e = inputFormat(sign);
    if (!e) return -1;
    Media m(file);
    Instance inst;
    if (e->Probe(inst, m.m) != 1) return -1;
    double d = -1;
    KLMediaAttr(m.m, 0, 0, "end", nullptr, &d, nullptr);
    return d;
  }

  std::string source; // the folder of the picture's frames

private:
  // ffmpeg's test pattern softened as a camera's picture is (DV keeps a
  // quarter of the colour resolution across), made once per process.
  static std::string sourceFrames(int height, int n)
  {
    const std::string dir = tavTestHome() + "/dvsource" + std::to_string(height);
    char last[32];
    std::snprintf(last, sizeof last, "/f_%03d.png", n);
    if (!fs::exists(dir + last)) {
      fs::create_directories(dir);
      make(dir, "f_%03d.png", "-vf gblur=sigma=2 -pix_fmt rgb24 -start_number 1", n, "720x" + std::to_string(height));
    }
    return dir;
  }
};

} // namespace iot
