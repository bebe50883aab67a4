// The loop every saver runs over the export's frames.
#include "klio.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cmath>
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

bool addSound(KLInstance* inst, const SaverSettings& s, FrameWriter& out, const SaverPulls& p, double t)
{
  const double t1 = std::min(t + 1.0 / s.timebase, s.end);
  KLSound* sound = p.sound(inst, p.job, onGrid(t, s.rate), t1);
  if (!sound) return false;
  KLHostServices* host = inst->Services;
  const int32_t bytes = host->KLSoundToPCM(sound, nullptr, uint32_t(s.rate), uint32_t(s.channels), s.bits());
  std::vector<uint8_t> pcm;
  bool ok = true;
  try {
    pcm.resize(size_t(std::max(bytes, 0)));
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (ok) {
    if (bytes > 0) host->KLSoundToPCM(sound, pcm.data(), uint32_t(s.rate), uint32_t(s.channels), s.bits());
    out.sound(pcm.data(), int32_t(pcm.size()));
  }
  host->KLSoundFree(sound);
  return ok;
}

} // namespace

int64_t RunSaver(KLInstance* inst, const SaverSettings& s, const char* tag, FrameWriter& out, const SaverPulls& p)
{
  KLHostServices* host = inst->Services;
  if (!out.open(s.path)) {
    host->KLSetLocalError(inst, "Output file open error");
    return 0;
  }
  const int64_t count = s.frameCount();
  int64_t written = 0;
  for (int64_t i = 0; i < count; ++i) {
    KLPassThrough& block = inst->PassThrough;
    for (int k = 0; k < 4; ++k) block.Tag[k] = tag ? tag[k] : 0;
    block.Width = s.width;
    block.Height = s.height;
    double t = s.start + double(i) * (1.0 / s.timebase);
    KLPicture* pic = pull(inst, p, t);
    if (s.fields && pic) {
      t += 0.5 / s.timebase;
      KLPicture* second = pull(inst, p, t);
      if (!second) {
        host->KLPicFree(pic);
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
      break;
    }
    if (p.sound && !addSound(inst, s, out, p, t)) break;
    out.endFrame();
    if (out.failed()) break;
    ++written;
    if (QCoreApplication::instance()) QCoreApplication::processEvents();
  }
  out.close();
  return written;
}

} // namespace klio
