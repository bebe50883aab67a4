#pragma once
// A small export job for saver tests, in place of the program's own: it
// calls one output format's saver the way the export job chooses it (VASaver,
// VideoSaver, AudioSaver, or its own image-sequence loop for a format with a
// VideoSaveFrame), with frame and sound sources that render a timeline track
// through RenderVideo and RenderAudio with the export instance, so a
// compressed frame is handed past the renderer as in the program.
//
// Header only: the test programs that include it link the render engine,
// script host and core.
#include "core/klcore.h"
#include "core/klformats.h"
#include "core/klmedia.h"
#include "core/kloutputpreset.h"
#include "render/klrender.h"
#include "core/klinstance.h"
#include "script/klscriptint.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace exportjob {

struct Job {
  KLTrack* track = nullptr;
  int width = 16, height = 8;
  double fps = 25;
  double pixelAspect = 1;
  int fields = 0; // 0 progressive, 1 upper field first, 2 lower field first
  uint32_t rate = 32000, channels = 2, bps = 2;
  std::vector<std::pair<int, int32_t>> options; // (field, value) over the format's defaults
  int digits = 0;      // image sequences: digits of the number (4 when 0 or above 16)
  int stopAfter = -1;  // pictures delivered before the job is cancelled; -1 never
  int stopAfterSound = -1; // sound pulls answered before the job is cancelled; -1 never
  bool cancelled = false;
  double failAt = -1;  // a time from which no frame can be made; -1 never
  double picturesEnd = 0; // the end of the last frame a picture was given for

  // What the saver pulled.
  int pictures = 0;
  std::vector<double> frameTimes;
  std::vector<std::pair<double, double>> soundSpans;
  std::vector<std::string> files; // image sequences: the files named, in order
};

// ExportVideoGetFrame: a new picture of the output size, or null when
// cancelled, when the render failed, or when the frame was handed over.
inline KLPicture* VideoGetFrame(KLInstance* inst, void* user, double t)
{
  auto* job = static_cast<Job*>(user);
  job->frameTimes.push_back(t);
  if (job->stopAfter >= 0 && job->pictures >= job->stopAfter) job->cancelled = true;
  if (job->cancelled) {
    inst->Context->Stopped = 1;
    return nullptr;
  }
  if (job->failAt >= 0 && t >= job->failAt - 1e-9) {
    inst->Services->KLSetLocalError(inst, "Frame getting error");
    return nullptr;
  }
  KLPicture* pic = inst->Services->KLPicNew(job->width, job->height);
  if (!pic) return nullptr;
  void* saved = inst->Output;
  inst->Output = pic->Pixels32;
  const int ok = RenderVideo(inst, job->track, t, job->width, job->height, job->pixelAspect, 32, job->fps);
  inst->Output = saved;
  if (!ok) {
    inst->Services->KLPicFree(pic);
    return nullptr;
  }
  ++job->pictures;
  const double n = std::trunc(t * job->fps + 0.0001);
  job->picturesEnd = std::max(job->picturesEnd, (n + 1) / job->fps);
  return pic;
}

// ExportAudioGetSegment: the sound of [t0, t1] at the instance's rate and
// channels.
inline KLSound* AudioGetSegment(KLInstance* inst, void* user, double t0, double t1)
{
  auto* job = static_cast<Job*>(user);
  job->soundSpans.push_back({t0, t1});
  if (job->stopAfterSound >= 0 && int(job->soundSpans.size()) > job->stopAfterSound) job->cancelled = true;
  // After a stop, as in the program: the sound of the frames given still
  // comes, nothing later does.
  if (job->cancelled) {
    inst->Context->Stopped = 1;
    if (job->pictures == 0 || t1 > job->picturesEnd + 1e-6) return nullptr;
  }
  KLSound* s = inst->Services->KLSoundNew(t0, t1, inst->SampleRate, inst->Channels);
  if (!s) return nullptr;
  if (!RenderAudio(inst, job->track, t0, t1, int32_t(inst->SampleRate), int32_t(inst->Channels), s->Samples)) {
    inst->Services->KLSoundFree(s);
    return nullptr;
  }
  return s;
}

// The image-sequence loop: one VideoSaveFrame per frame, named from the
// output stem, the number and the format's extension.
inline void SequenceLoop(KLInstance* inst, KLOutputFormatEntry* format, const std::string& stem, double start,
                         double end, Job& job)
{
  const int digits = job.digits <= 0 || job.digits > 16 ? 4 : job.digits;
  char pattern[32];
  std::snprintf(pattern, sizeof pattern, "%%s%%.%dd.%s", digits, "%s");
  const int first = int(std::trunc(start * job.fps + 0.0001));
  const int64_t count = int64_t(std::trunc((end - start) * job.fps + 0.0001));
  for (int64_t i = 0; i < count; ++i) {
    const double t = start + double(i) / job.fps;
    KLPicture* pic = VideoGetFrame(inst, &job, t);
    if (pic && job.fields) {
      KLPicture* second = VideoGetFrame(inst, &job, t + 0.5 / job.fps);
      if (second) inst->Services->KLPicWeave(second, pic, job.fields == 2);
      inst->Services->KLPicFree(pic);
      pic = second;
    }
    if (!pic) break;
    char name[KL_PATH_MAX * 2];
    std::snprintf(name, sizeof name, pattern, stem.c_str(), int(first + i), format->fileExt);
    job.files.push_back(name);
    const int ok = format->VideoSaveFrame(inst, name, pic);
    inst->Services->KLPicFree(pic);
    if (!ok) break;
  }
}

// The job's options (field, value) set in a preset, over the format's defaults.
inline void SetOptions(KLOutputPreset* preset, const std::vector<std::pair<int, int32_t>>& options)
{
  for (const auto& [field, value] : options) {
    KLScriptValue v{};
    std::memcpy(v.b + 8, &value, sizeof value);
    KLOutputPresetSetOption(preset, field, &v);
  }
}

// What one export call holds, as the export job sets it up: a preset of the
// format, the output media (the stem, the span and the job's picture and,
// with `sound`, its sound) and the export's instance. All freed with it.
struct Call {
  KLOutputPreset* preset;
  KLMedia* media = KLMediaCreate(KL_STREAM_VIDEO | KL_STREAM_AUDIO);
  KLInstance inst;

  Call(KLOutputFormatEntry* format, const char* presetName, const std::string& stem, double start, double end,
       const Job& job, bool sound = true)
      : preset(KLOutputPresetNew(presetName))
  {
    KLOutputPresetSetFormat(preset, format);
    char path[KL_PATH_MAX];
    std::snprintf(path, sizeof path, "%s", stem.c_str());
    KLMediaAttr(media, 0, 1, "fpath/fname", path, nullptr, nullptr);
    int32_t w = job.width, h = job.height, fields = job.fields, rate = int32_t(job.rate),
            channels = int32_t(job.channels), bps = int32_t(job.bps);
    double fps = job.fps;
    KLMediaAttr(media, 0, 1, "start", nullptr, &start, nullptr);
    KLMediaAttr(media, 0, 1, "end", nullptr, &end, nullptr);
    KLMediaAttr(media, 0, 1, "width", nullptr, nullptr, &w);
    KLMediaAttr(media, 0, 1, "height", nullptr, nullptr, &h);
    KLMediaAttr(media, 0, 1, "timebase", nullptr, &fps, nullptr);
    KLMediaAttr(media, 0, 1, "fields", nullptr, nullptr, &fields);
    if (sound) {
      KLMediaAttr(media, 1, 1, "rate", nullptr, nullptr, &rate);
      KLMediaAttr(media, 1, 1, "channels", nullptr, nullptr, &channels);
      KLMediaAttr(media, 1, 1, "bps", nullptr, nullptr, &bps);
    }
    KLInstanceInit(&inst);
    inst.Context->Kind = KL_CALL_EXPORT;
    inst.Context->OutputFormat = format;
    inst.Context->ExportSettings = preset;
    inst.FrameRate = job.fps;
    inst.Width = job.width;
    inst.Height = job.height;
    inst.SampleRate = job.rate;
    inst.Channels = job.channels;
    inst.Fields = job.fields;
  }
  ~Call()
  {
    KLInstanceRelease(&inst);
    std::free(media);
    KLOutputPresetFree(preset);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // The error text the export ended with, empty when none.
  std::string error() const { return inst.Context->ErrorText ? inst.Context->ErrorText : ""; }
};

// Runs one export of the job's track from start to end into the output stem
// (path and name without extension) with the format's default options; the
// error text the export ends with, empty when none.
inline std::string Run(KLOutputFormatEntry* format, const std::string& stem, double start, double end, Job& job)
{
  Call call(format, "export test", stem, start, end, job);
  SetOptions(call.preset, job.options);
  KLInstance& inst = call.inst;
  inst.PixelAspect = job.pixelAspect;
  if (format->VASaver)
    format->VASaver(&inst, call.media, VideoGetFrame, AudioGetSegment, &job);
  else if (format->VideoSaveFrame)
    SequenceLoop(&inst, format, stem, start, end, job);
  else if (format->VideoSaver)
    format->VideoSaver(&inst, call.media, VideoGetFrame, &job);
  else if (format->AudioSaver)
    format->AudioSaver(&inst, call.media, AudioGetSegment, &job);
  return call.error();
}

} // namespace exportjob
