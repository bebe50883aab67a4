// The media descriptor by key, what a Probe writes, frame indices, and the
// hand-over of frames and sound to the host.
#include "klio.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace klio {

namespace {
// The other accessors all come through here: set is 0 to read and 1 to write, and whichever of
// text, real and integer is not null tells the host the value's type.
int prop(KLInstance* inst, KLMedia* media, int stream, int set, const char* key, char* text, double* real,
         int32_t* integer)
{
  return inst->Services->KLMediaProp(inst, media, stream, set, key, text, real, integer);
}
} // namespace

// A failed lookup gives the same empty string as an empty value, so callers such as
// ReadSaverSettings test only for empty.
std::string MediaText(KLInstance* inst, KLMedia* media, int stream, const char* key)
{
  char text[KL_MEDIA_TEXT_MAX] = {};
  if (!prop(inst, media, stream, 0, key, text, nullptr, nullptr)) return {};
  // Ends the text inside the buffer even if the host filled it to the last byte.
  text[KL_MEDIA_TEXT_MAX - 1] = 0;
  return text;
}

// The host's answer is not looked at: v starts at 0, so a key that is not filled in reads as 0,
// just like a stored 0.
int32_t MediaInt(KLInstance* inst, KLMedia* media, int stream, const char* key)
{
  int32_t v = 0;
  prop(inst, media, stream, 0, key, nullptr, nullptr, &v);
  return v;
}

double MediaDouble(KLInstance* inst, KLMedia* media, int stream, const char* key)
{
  double v = 0;
  prop(inst, media, stream, 0, key, nullptr, &v, nullptr);
  return v;
}

void SetMediaInt(KLInstance* inst, KLMedia* media, int stream, const char* key, int32_t value)
{
  prop(inst, media, stream, 1, key, nullptr, nullptr, &value);
}

void SetMediaDouble(KLInstance* inst, KLMedia* media, int stream, const char* key, double value)
{
  prop(inst, media, stream, 1, key, nullptr, &value, nullptr);
}

// Picture values go to stream 0 and sound values to stream 1, the same split ReadSaverSettings
// reads back. With start, t0 and t1 at 0 and end and t2 at the duration, the whole clip is
// selected.
void ProbeWriteVideo(KLInstance* inst, KLMedia* media, const VideoStream& v)
{
  SetMediaInt(inst, media, 0, "depth", v.depth);
  SetMediaInt(inst, media, 0, "width", v.width);
  SetMediaInt(inst, media, 0, "height", v.height);
  SetMediaDouble(inst, media, 0, "timebase", v.timebase);
  SetMediaDouble(inst, media, 0, "start", 0);
  SetMediaDouble(inst, media, 0, "t0", 0);
  SetMediaDouble(inst, media, 0, "t1", 0);
  SetMediaDouble(inst, media, 0, "end", v.duration);
  SetMediaDouble(inst, media, 0, "t2", v.duration);
  SetMediaInt(inst, media, 0, "streamtype", 1);
}

void ProbeWriteAudio(KLInstance* inst, KLMedia* media, const AudioStream& a)
{
  SetMediaInt(inst, media, 1, "rate", a.rate);
  SetMediaInt(inst, media, 1, "bps", a.bps);
  SetMediaInt(inst, media, 1, "channels", a.channels);
  SetMediaDouble(inst, media, 1, "start", 0);
  SetMediaDouble(inst, media, 1, "t0", 0);
  SetMediaDouble(inst, media, 1, "t1", 0);
  SetMediaDouble(inst, media, 1, "end", a.duration);
  SetMediaDouble(inst, media, 1, "t2", a.duration);
  SetMediaInt(inst, media, 1, "streamtype", 2);
}

// The small addition rescues products that rounding leaves just under a whole number: 0.29 * 100
// comes out as 28.999999999999996 and still gives 29, while 2.5 gives 2.
int64_t FrameIndex(double t, double rate) { return int64_t(std::trunc(t * rate + 0.00001)); }

// Only the pointer is passed on, so the frame's buffer must stay unchanged until the saver has
// copied it. RunSaver sets tag and size before it asks for a frame; on a mismatch Frame is left as
// it was.
bool HandOver(KLInstance* inst, const char tag[4], int width, int height, void* frame)
{
  KLPassThrough& b = inst->PassThrough;
  if (std::memcmp(b.Tag, tag, 4) != 0 || b.Width != width || b.Height != height) return false;
  b.Frame = frame;
  return true;
}

KLSound* DeliverSound(KLInstance* inst, double t0, double t1, const void* pcm, int32_t bytes, uint32_t pcmRate,
                      uint32_t pcmChannels, int bits)
{
  // Written as a negation so that a NaN time is refused along with a reversed span; an empty span
  // goes on.
  if (!(t1 >= t0)) return nullptr;
  KLSound* s = inst->Services->KLSoundNew(t0, t1, inst->SampleRate, inst->Channels);
  if (!s) return nullptr;
  if (pcm && bytes > 0) inst->Services->KLSoundFromPCM(s, pcm, bytes, pcmRate, pcmChannels, bits);
  return s;
}

} // namespace klio
