// The loop every saver runs over the export's frames.
#include "klio.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <new>
#include <vector>

namespace klio {

bool ExportOnOneThread()
{
  const char* v = std::getenv("TAV_EXPORT_THREADS");
  return v && std::strcmp(v, "0") == 0;
}

int64_t SaverSettings::frameCount() const
{
  if (!(timebase > 0)) return 0;
  return std::max<int64_t>(0, int64_t(std::trunc((end - start) * timebase + 0.0001)));
}

bool ReadSaverSettings(KLInstance* inst, KLMedia* media, const char* ext, SaverSettings* s)
{
  s->path = MediaText(inst, media, 0, "fpath/fname");
  if (s->path.empty()) {
    inst->Services->KLSetLocalError(inst, "Output file name not specified");
    return false;
  }
  if (ext && *ext) s->path += std::string(".") + ext;
  s->start = MediaDouble(inst, media, 0, "start");
  s->end = MediaDouble(inst, media, 0, "end");
  s->width = MediaInt(inst, media, 0, "width");
  s->height = MediaInt(inst, media, 0, "height");
  s->timebase = MediaDouble(inst, media, 0, "timebase");
  s->fields = MediaInt(inst, media, 0, "fields");
  s->channels = MediaInt(inst, media, 1, "channels");
  s->rate = MediaInt(inst, media, 1, "rate");
  s->bps = MediaInt(inst, media, 1, "bps");
  return true;
}

namespace {

// Clears the frame field first: a render that fails after an earlier
// hand-over must end the export, not copy from a handle that may be closed.
KLPicture* pull(KLInstance* inst, const SaverPulls& p, double t)
{
  inst->PassThrough.Frame = nullptr;
  return p.frames(inst, p.job, t);
}

// A frame's span seldom holds a whole number of samples (1601.6 at 48000 Hz
// and 29.97 frames a second). Its sound holds the frame's share of the
// timeline's sample grid, but the conversion to PCM counts the whole samples
// of the span's length, one fewer in most frames: a sample lost each time, a
// click, and sound running ever further ahead of the pictures. Asked for
// from the grid sample at or below the frame's time, the span's length
// counts exactly its share, and the frames' sound joins up unbroken.
double onGrid(double t, int32_t rate)
{
  return rate > 0 ? std::trunc(t * rate + 0.0001) / rate : t;
}

// The sound of [t0, t1] converted and handed to the writer; false when it
// could not be made (the loop then ends: stopped or failed).
bool addSound(KLInstance* inst, const SaverSettings& s, FrameWriter& out, const SaverPulls& p, double t0, double t1)
{
  KLSound* sound = p.sound(inst, p.job, t0, t1);
  if (!sound) return false;
  KLHostServices* host = inst->Services;
  const int32_t bytes = host->KLSoundToPCM(sound, nullptr, uint32_t(s.rate), uint32_t(s.channels), s.bits());
  std::vector<uint8_t> pcm;
  bool ok = true;
  try {
    pcm.resize(size_t(std::max(bytes, 0)));
  } catch (const std::bad_alloc&) {
    host->KLSetLocalError(inst, "No memory");
    ok = false;
  }
  if (ok) {
    if (bytes > 0) host->KLSoundToPCM(sound, pcm.data(), uint32_t(s.rate), uint32_t(s.channels), s.bits());
    out.sound(pcm.data(), int32_t(pcm.size()));
  }
  host->KLSoundFree(sound);
  return ok;
}

bool hasError(KLInstance* inst) { return inst->Services->KLGetLocalError(inst, nullptr, 0) != 0; }

void letEventsRun()
{
  if (QCoreApplication::instance()) QCoreApplication::processEvents();
}

// A sound-only export: spans of 1 / timebase seconds from the start, the
// last cut at the end.
int64_t soundOnly(KLInstance* inst, const SaverSettings& s, FrameWriter& out, const SaverPulls& p)
{
  const double span = s.timebase > 0 ? 1.0 / s.timebase : 0.04;
  int64_t written = 0;
  for (int64_t k = 0;; ++k) {
    const double t = s.start + double(k) * span;
    if (!(t < s.end - 1e-9)) break;
    if (!addSound(inst, s, out, p, t, std::min(t + span, s.end))) {
      PullFailed(inst, false, t);
      break;
    }
    out.endFrame();
    if (out.failed() || hasError(inst)) break;
    ++written;
    letEventsRun();
  }
  return written;
}

} // namespace

bool PullFailed(KLInstance* inst, bool picture, double t)
{
  if (ExportStopped(inst)) return false;
  if (!hasError(inst)) {
    char text[96];
    std::snprintf(text, sizeof text, "%s could not be made at %.2f s", picture ? "Frame" : "Sound", t);
    inst->Services->KLSetLocalError(inst, text);
  }
  return true;
}

int64_t RunSaver(KLInstance* inst, const SaverSettings& s, const char* tag, FrameWriter& out, const SaverPulls& p)
{
  KLHostServices* host = inst->Services;
  if (!out.open(s.path)) {
    host->KLSetLocalError(inst, "Output file open error");
    return 0;
  }
  if (!p.frames) {
    const int64_t spans = p.sound ? soundOnly(inst, s, out, p) : 0;
    out.close();
    return spans;
  }
  const int64_t count = s.frameCount();
  const double D = 1.0 / s.timebase;
  const int every = std::max(1, out.soundFrames());
  double soundFrom = s.start; // where the next gathered sound starts
  int64_t written = 0;
  for (int64_t i = 0; i < count; ++i) {
    KLPassThrough& block = inst->PassThrough;
    for (int k = 0; k < 4; ++k) block.Tag[k] = tag ? tag[k] : 0;
    block.Width = s.width;
    block.Height = s.height;
    const double frameTime = s.start + double(i) * D;
    double t = frameTime;
    KLPicture* pic = pull(inst, p, t);
    if (s.fields && pic) {
      t += 0.5 * D;
      KLPicture* second = pull(inst, p, t);
      if (!second) {
        host->KLPicFree(pic);
        PullFailed(inst, true, t);
        break;
      }
      host->KLPicWeave(second, pic, s.fields == 2);
      host->KLPicFree(pic);
      pic = second;
    }
    if (pic) {
      out.picture(pic);
      host->KLPicFree(pic);
    } else if (block.Frame) {
      out.compressed(block.Frame);
    } else {
      PullFailed(inst, true, t);
      break;
    }
    if (out.failed()) break;
    if (p.sound) {
      bool ok = true;
      if (every == 1) {
        ok = addSound(inst, s, out, p, onGrid(t, s.rate), std::min(t + D, s.end));
      } else if (((i + 1) % every == 0 && i + 1 < count - 1) || i == count - 1) {
        // The last frame's sound joins the gathering before it when that
        // would end just before it.
        const double t1 = std::min(frameTime + D, s.end);
        ok = addSound(inst, s, out, p, onGrid(soundFrom, s.rate), t1);
        soundFrom = t1;
      }
      if (!ok) {
        PullFailed(inst, false, t);
        break;
      }
    }
    out.endFrame();
    if (out.failed()) break;
    ++written;
    // A frame that came with an error text is the last.
    if (hasError(inst)) break;
    letEventsRun();
  }
  // A stop between gathered sounds: the frames written still get theirs.
  if (p.sound && every > 1 && written > 0 && !hasError(inst) && !out.failed()) {
    const double t1 = std::min(s.start + double(written) * D, s.end);
    if (t1 > soundFrom + 1e-9 && !addSound(inst, s, out, p, onGrid(soundFrom, s.rate), t1))
      PullFailed(inst, false, soundFrom);
  }
  out.close();
  return written;
}

} // namespace klio
