// The MPEG input format: Probe, the shared open and close, frames by time
// (or handed through to the MPEG saver as the context's rows) and sound
// segments, read through the media reader layer: frame k is the picture
// that shows k frames after the first, sample s the s-th after the sound's
// first.
#include "mpstream.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace klmpstream {

namespace {

void fail(KLInstance* inst, const char* text) { inst->Services->KLSetLocalError(inst, text); }

// Whether the host no longer wants the answer of a describing call (a
// chooser that closed): it answers through the abort service.
bool unwanted(KLInstance* inst)
{
  return inst->Context && inst->Context->Kind == KL_CALL_INPUT_FORMAT && inst->Services->KLRenderAborted &&
         inst->Services->KLRenderAborted(inst) != 0;
}

// Only MPEG streams: whatever else the libraries could open is no file of
// this format's, and pictures other than MPEG-1 or MPEG-2 are none of its.
bool mpegContainer(const klmedia::Facts& f)
{
  return f.container == "mpeg" || f.container == "mpegvideo" || f.container == "mp3";
}

constexpr int kMaxSide = 16384;

// The counts of what the file holds into c; false when it is no MPEG file.
bool count(KLInstance* inst, const std::string& name, Context* c)
{
  klmedia::Facts f;
  std::string error;
  const klmedia::Deadline stop{[inst] { return unwanted(inst); }};
  if (!klmedia::probeFile(name, &f, &error, stop)) return !error.empty() && error.rfind("it holds no", 0) == 0;
  if (!mpegContainer(f)) return false;
  c->fileName = name;
  if (f.video >= 0 && (f.codec == "mpeg1video" || f.codec == "mpeg2video") && f.width > 0 && f.height > 0 &&
      f.width <= kMaxSide && f.height <= kMaxSide && f.frameRate > 0) {
    c->hasVideo = 1;
    c->width = f.width;
    c->height = f.height;
    c->frameRate = f.frameRate;
    c->frameCount = int32_t(std::max<long>(1, std::lround(f.videoEnd * f.frameRate)));
    c->pitch = (c->width * 3 + 3) & ~3;
  }
  if (f.audio >= 0 && f.sampleRate > 0 && f.channels > 0) {
    c->hasAudio = 1;
    c->sampleRate = f.sampleRate;
    c->channels = std::min(f.channels, 2);
    // Sample 0 is the sound's first, wherever the pictures start.
    const double rate = f.sampleRate;
    c->soundFrom = std::llround((f.soundFirst - f.origin) * rate);
    const double samples = f.audioEnd * rate - double(c->soundFrom);
    // Frames of one size: the count is theirs, whatever the stamps' clock
    // rounded.
    const int each = f.soundFromStart ? 0 : f.soundFrameSamples, first = f.soundFirstSamples;
    const double n = each > 0 && first > 0 && samples >= first
                         ? first + std::round((samples - first) / each) * each
                         : std::round(samples);
    c->sampleCount = int32_t(std::clamp(n, 0.0, double(INT32_MAX)));
  }
  return true;
}

// The context over name, its readers open; null when the file cannot be
// opened.
std::unique_ptr<Context> openContext(KLInstance* inst, const std::string& name)
{
  auto c = std::make_unique<Context>();
  if (!count(inst, name, c.get())) return nullptr;
  const klmedia::Deadline stop{[inst] { return unwanted(inst); }};
  std::string error;
  if (c->hasVideo) {
    c->video = std::make_unique<klmedia::VideoReader>();
    if (!c->video->open(name, &error, stop)) return nullptr;
    c->rows.assign(size_t(c->pitch) * size_t(c->height), 0);
  }
  if (c->hasAudio) {
    c->audio = std::make_unique<klmedia::AudioReader>();
    if (!c->audio->open(name, &error, stop)) return nullptr;
  }
  return c;
}

int64_t sampleAt(double t, int32_t rate)
{
  const double s = std::trunc(double(rate) * t + 0.0001);
  // A damaged time stays a sample index.
  return std::isfinite(s) ? int64_t(std::fmax(std::fmin(s, 9e15), -9e15)) : 0;
}

// A frame that could not be decoded, and where it lies: an export that
// stops on a damaged file tells the user which part of which file to look at.
void failAt(KLInstance* inst, const Context* c, int32_t k)
{
  if (!c->hasVideo) {
    fail(inst, "MPEG file read/decode error");
    return;
  }
  char place[96];
  std::snprintf(place, sizeof place, "\nat %.2f s (frame %d) of ", k / c->frameRate, int(k));
  fail(inst, (std::string("MPEG file read/decode error") + place + c->fileName).c_str());
}

// Holds the frame that shows at t; false after reporting the error.
bool decodeAt(KLInstance* inst, Context* c, double t)
{
  const int32_t k = FrameAt(t, c->frameRate, c->frameCount);
  std::string error;
  if (!c->hasVideo || !c->video->seek(k / c->frameRate, &error)) {
    failAt(inst, c, k);
    return false;
  }
  return true;
}

// The held frame into width x height 32-bit pixels, the bottom row first.
bool convertInto(Context* c, uint8_t* pixels)
{
  const ptrdiff_t pitch = ptrdiff_t(c->width) * 4;
  return c->video->convert({pixels + pitch * (c->height - 1), -pitch, c->width, c->height});
}

// The MPEG saver copies the held frame's rows itself when it asked for this
// size.
bool handOver(KLInstance* inst, Context* c)
{
  const KLPassThrough& b = inst->PassThrough;
  if (std::memcmp(b.Tag, "MPEG", 4) != 0 || b.Width != c->width || b.Height != c->height) return false;
  c->picture.resize(size_t(c->width) * c->height * 4);
  if (!convertInto(c, c->picture.data())) return false;
  for (int y = 0; y < c->height; ++y) {
    const uint8_t* s = c->picture.data() + size_t(y) * c->width * 4;
    uint8_t* d = c->rows.data() + size_t(y) * c->pitch;
    for (int x = 0; x < c->width; ++x, s += 4, d += 3) d[0] = s[0], d[1] = s[1], d[2] = s[2];
  }
  klio::HandOver(inst, "MPEG", c->width, c->height, c->rows.data());
  inst->PassThrough.Pitch = c->pitch;
  inst->PassThrough.Reader = c;
  return true;
}

} // namespace

int32_t FrameAt(double t, double rate, int32_t count)
{
  const double k = std::trunc(t * rate + 0.0001);
  if (!(k > 0)) return 0; // before the start, or no number at all
  return k >= double(count) ? std::max(count - 1, 0) : int32_t(k);
}

int Probe(KLInstance* inst, KLMedia* media)
{
  const std::string name = klio::MediaText(inst, media, 0, "fullfname");
  if (name.empty()) {
    fail(inst, "File name not specified");
    return 0;
  }
  // Only the counts: a long file is not read whole.
  Context c;
  if (!count(inst, name, &c)) {
    fail(inst, "MPEG file open error");
    return 0;
  }
  int stream = 0;
  if (c.hasVideo) {
    const double duration = c.frameCount / c.frameRate;
    klio::SetMediaInt(inst, media, 0, "streamtype", 1);
    klio::SetMediaInt(inst, media, 0, "width", c.width);
    klio::SetMediaInt(inst, media, 0, "height", c.height);
    klio::SetMediaInt(inst, media, 0, "depth", 24);
    klio::SetMediaDouble(inst, media, 0, "timebase", c.frameRate);
    klio::SetMediaDouble(inst, media, 0, "start", 0);
    klio::SetMediaDouble(inst, media, 0, "t0", 0);
    klio::SetMediaDouble(inst, media, 0, "t1", 0);
    klio::SetMediaDouble(inst, media, 0, "end", duration);
    klio::SetMediaDouble(inst, media, 0, "t2", duration);
    stream = 1;
  }
  if (c.hasAudio) {
    klio::SetMediaInt(inst, media, stream, "rate", c.sampleRate);
    klio::SetMediaInt(inst, media, stream, "channels", c.channels);
    klio::SetMediaInt(inst, media, stream, "bps", 2);
    klio::SetMediaDouble(inst, media, stream, "start", 0);
    klio::SetMediaDouble(inst, media, stream, "end", double(c.sampleCount) / c.sampleRate);
    klio::SetMediaInt(inst, media, stream, "streamtype", 2);
  }
  if (!c.hasVideo && !c.hasAudio) {
    fail(inst, "MPEG file has no data");
    return 0;
  }
  return 1;
}

void* Open(KLInstance* inst, KLMedia* media)
{
  const std::string name = klio::MediaText(inst, media, 0, "fullfname");
  if (name.empty()) {
    fail(inst, "File name not specified");
    return nullptr;
  }
  std::unique_ptr<Context> c;
  try {
    c = openContext(inst, name);
  } catch (const std::bad_alloc&) {
    fail(inst, "No memory");
    return nullptr;
  }
  if (!c) {
    fail(inst, "MPEG file open error");
    return nullptr;
  }
  return c.release();
}

KLPicture* VideoGetFrame(KLInstance* inst, void* handle, double t)
{
  if (!handle) return nullptr;
  auto* c = static_cast<Context*>(handle);
  if (!decodeAt(inst, c, t) || handOver(inst, c)) return nullptr;
  KLPicture* pic = inst->Services->KLPicNew(c->width, c->height);
  if (!pic || !pic->Pixels32 || pic->Width != c->width || pic->Height != c->height) {
    if (pic) inst->Services->KLPicFree(pic);
    fail(inst, "Memory allocation error");
    return nullptr;
  }
  if (!convertInto(c, pic->Pixels32)) {
    inst->Services->KLPicFree(pic);
    failAt(inst, c, FrameAt(t, c->frameRate, c->frameCount));
    return nullptr;
  }
  return pic;
}

int VideoGetFrameBuf(KLInstance* inst, void* handle, double t, uint32_t* pixels, int width, int height, int)
{
  if (!handle) return 0;
  auto* c = static_cast<Context*>(handle);
  if (!decodeAt(inst, c, t) || handOver(inst, c)) return 0;
  // Only a buffer of the frame's own size: nothing outside the frame is
  // read, and nothing outside the caller's buffer written.
  if (!pixels || width != c->width || height != c->height) return 0;
  if (!convertInto(c, reinterpret_cast<uint8_t*>(pixels))) {
    failAt(inst, c, FrameAt(t, c->frameRate, c->frameCount));
    return 0;
  }
  return height;
}

KLSound* AudioGetSegment(KLInstance* inst, void* handle, double t0, double t1)
{
  if (!handle) return nullptr;
  auto* c = static_cast<Context*>(handle);
  const int64_t first = sampleAt(t0, c->sampleRate);
  if (!c->hasAudio) {
    fail(inst, "MPEG file seek error");
    return nullptr;
  }
  const int channels = c->channels;
  const int64_t n = sampleAt(t1, c->sampleRate) - first;
  const int64_t bytes = int64_t(channels) * n * 2;
  // Checked before the sound is made, so that a refused segment leaves
  // nothing behind.
  if (bytes <= 0 || bytes > INT32_MAX) {
    fail(inst, "Invalid segment requested");
    return nullptr;
  }
  KLSound* sound = inst->Services->KLSoundNew(t0, t1, inst->SampleRate, inst->Channels);
  if (!sound) return nullptr;
  // The file's samples as 16-bit PCM (the floats the reader gives are
  // 16-bit samples over 32768 for a 16-bit decoder: exact both ways).
  std::vector<float> floats;
  std::vector<int16_t> pcm;
  std::string error;
  bool read = false;
  try {
    floats.resize(size_t(n) * channels);
    pcm.resize(floats.size());
    read = c->audio->read(c->soundFrom + first, n, c->sampleRate, channels, floats.data(), &error);
  } catch (const std::bad_alloc&) {
    read = false;
  }
  if (!read) {
    inst->Services->KLSoundFree(sound);
    fail(inst, "MPEG file audio read/decode error");
    return nullptr;
  }
  for (size_t i = 0; i < floats.size(); ++i)
    pcm[i] = int16_t(std::clamp(std::lrint(double(floats[i]) * 32768.0), -32768L, 32767L));
  const int converted =
      inst->Services->KLSoundFromPCM(sound, pcm.data(), int32_t(bytes), uint32_t(c->sampleRate), uint32_t(channels), 16);
  if (!converted) {
    inst->Services->KLSoundFree(sound);
    fail(inst, "Sound conversion error (unsupported sps, bps or channels number?)");
    return nullptr;
  }
  return sound;
}

void Close(KLInstance*, void* handle) { delete static_cast<Context*>(handle); }

void DeclareInput(KLInstance* inst)
{
  klio::InputFormatDecl d{"Input formats/MPEG", "MPEG Video Loader (KL2)", 1, 1, "mpg,mpeg,mpv,dat"};
  d.probe = Probe;
  d.videoOpen = Open;
  d.videoGetFrame = VideoGetFrame;
  d.videoGetFrameBuf = VideoGetFrameBuf;
  d.videoClose = Close;
  d.audioOpen = Open;
  d.audioGetSegment = AudioGetSegment;
  d.audioClose = Close;
  klio::DeclareInputFormat(inst, d);
}

} // namespace klmpstream
