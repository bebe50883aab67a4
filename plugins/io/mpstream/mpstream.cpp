// The MPEG input format: Probe, the shared open and close, frames by time
// (or handed through to the MPEG saver as the reader's rows) and sound
// segments.
#include "mpstream.h"

#include <algorithm>
#include <tmmintrin.h>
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

// The reader and its own copy of the file name, as one handle.
struct Handle {
  klmpeg::Reader reader;
  ~Handle()
  {
    klmpeg::close(&reader);
    std::free(reader.fileName);
  }
};

// Whether the host no longer wants the answer of a describing call (a
// chooser that closed): it answers through the abort service.
bool unwanted(void* data)
{
  auto* inst = static_cast<KLInstance*>(data);
  return inst->Context && inst->Context->Kind == KL_CALL_INPUT_FORMAT && inst->Services->KLRenderAborted &&
         inst->Services->KLRenderAborted(inst) != 0;
}

// Prepares the reader over name; its reading for inst stops once the host
// no longer wants it.
void prepareReader(KLInstance* inst, klmpeg::Reader* r, char* name)
{
  klmpeg::prepare(r);
  r->fileName = name;
  r->settings[0] = 15;
  r->settings[1] = 15;
  r->settings[2] = 0;
  r->stop = unwanted;
  r->stopData = inst;
}

// Prepares and opens the reader over name; false when the file cannot be
// opened.
bool openReader(KLInstance* inst, klmpeg::Reader* r, char* name)
{
  prepareReader(inst, r, name);
  const bool opened = klmpeg::open(r) == 0;
  r->stop = nullptr; // the call's instance is gone once it returns
  r->stopData = nullptr;
  return opened;
}

int64_t sampleAt(double t, int32_t rate)
{
  const double s = std::trunc(double(rate) * t + 0.0001);
  // A damaged time stays a sample index.
  return std::isfinite(s) ? int64_t(std::fmax(std::fmin(s, 9e15), -9e15)) : 0;
}

// A frame that could not be decoded, and where it lies: an export that
// stops on a damaged file tells the user which part of which file to look at.
void failAt(KLInstance* inst, const klmpeg::Reader* r, int32_t k)
{
  if (!r->hasVideo) {
    fail(inst, "MPEG file read/decode error");
    return;
  }
  char place[96];
  std::snprintf(place, sizeof place, "\nat %.2f s (frame %d) of ", k / r->frameRate, int(k));
  fail(inst, (std::string("MPEG file read/decode error") + place + r->fileName).c_str());
}

// Decodes the frame that shows at t; false after reporting the error.
bool decodeAt(KLInstance* inst, klmpeg::Reader* r, double t)
{
  const int32_t k = FrameAt(t, r->frameRate, r->frameCount);
  if (klmpeg::decodeFrame(r, k) != 0) {
    failAt(inst, r, k);
    return false;
  }
  return true;
}

// The MPEG saver copies the decoded rows itself when it asked for this size.
bool handOver(KLInstance* inst, klmpeg::Reader* r)
{
  if (!klio::HandOver(inst, "MPEG", r->width, r->height, r->rows)) return false;
  inst->PassThrough.Pitch = r->pitch;
  inst->PassThrough.Reader = r;
  return true;
}

void widenRow(const uint8_t* s, uint8_t* d, int n)
{
  for (int x = 0; x < n; ++x, s += 3, d += 4) d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255;
}

// Sixteen pixels a step: each group of twelve bytes is spread to four
// pixels by one byte shuffle. Only the row's own bytes are read.
__attribute__((target("ssse3"))) void widenRowSsse3(const uint8_t* s, uint8_t* d, int n)
{
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i opaque = _mm_set1_epi32(int(0xFF000000u));
  int x = 0;
  for (; x + 16 <= n; x += 16, s += 48, d += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
    const __m128i p0 = a;
    const __m128i p1 = _mm_alignr_epi8(b, a, 12);
    const __m128i p2 = _mm_alignr_epi8(c, b, 8);
    const __m128i p3 = _mm_srli_si128(c, 4);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_or_si128(_mm_shuffle_epi8(p0, spread), opaque));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm_or_si128(_mm_shuffle_epi8(p1, spread), opaque));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), _mm_or_si128(_mm_shuffle_epi8(p2, spread), opaque));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 48), _mm_or_si128(_mm_shuffle_epi8(p3, spread), opaque));
  }
  widenRow(s, d, n - x);
}

// Row y of the decoded frame as 32-bit pixels, alpha opaque.
void copyRow(const klmpeg::Reader* r, int y, uint8_t* d)
{
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  const uint8_t* s = r->rows + size_t(y) * r->pitch;
  if (ssse3)
    widenRowSsse3(s, d, r->width);
  else
    widenRow(s, d, r->width);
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
  klmpeg::Reader r;
  prepareReader(inst, &r, const_cast<char*>(name.c_str()));
  if (klmpeg::probe(&r) != 0) {
    klmpeg::close(&r);
    fail(inst, "MPEG file open error");
    return 0;
  }
  int stream = 0;
  if (r.hasVideo) {
    const double duration = r.frameCount / r.frameRate;
    klio::SetMediaInt(inst, media, 0, "streamtype", 1);
    klio::SetMediaInt(inst, media, 0, "width", r.width);
    klio::SetMediaInt(inst, media, 0, "height", r.height);
    klio::SetMediaInt(inst, media, 0, "depth", 24);
    klio::SetMediaDouble(inst, media, 0, "timebase", r.frameRate);
    klio::SetMediaDouble(inst, media, 0, "start", 0);
    klio::SetMediaDouble(inst, media, 0, "t0", 0);
    klio::SetMediaDouble(inst, media, 0, "t1", 0);
    klio::SetMediaDouble(inst, media, 0, "end", duration);
    klio::SetMediaDouble(inst, media, 0, "t2", duration);
    stream = 1;
  }
  if (r.hasAudio) {
    const int channels = r.stereo ? 2 : 1;
    klio::SetMediaInt(inst, media, stream, "rate", r.sampleRate);
    klio::SetMediaInt(inst, media, stream, "channels", channels);
    klio::SetMediaInt(inst, media, stream, "bps", r.bytesPerFrame / channels);
    klio::SetMediaDouble(inst, media, stream, "start", 0);
    klio::SetMediaDouble(inst, media, stream, "end", double(r.sampleCount) / r.sampleRate);
    klio::SetMediaInt(inst, media, stream, "streamtype", 2);
  }
  const bool any = r.hasVideo || r.hasAudio;
  klmpeg::close(&r);
  if (!any) {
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
  std::unique_ptr<Handle> h(new (std::nothrow) Handle);
  char* copy = static_cast<char*>(std::malloc(name.size() + 4));
  if (!h || !copy) {
    std::free(copy);
    fail(inst, "No memory");
    return nullptr;
  }
  std::memcpy(copy, name.c_str(), name.size() + 1);
  if (!openReader(inst, &h->reader, copy)) {
    fail(inst, "MPEG file open error");
    return nullptr;
  }
  return h.release();
}

KLPicture* VideoGetFrame(KLInstance* inst, void* handle, double t)
{
  if (!handle) return nullptr;
  klmpeg::Reader* r = &static_cast<Handle*>(handle)->reader;
  if (!decodeAt(inst, r, t) || handOver(inst, r)) return nullptr;
  KLPicture* pic = inst->Services->KLPicNew(r->width, r->height);
  if (!pic || !pic->Pixels32 || pic->Width != r->width || pic->Height != r->height) {
    if (pic) inst->Services->KLPicFree(pic);
    fail(inst, "Memory allocation error");
    return nullptr;
  }
  for (int y = 0; y < r->height; ++y) copyRow(r, y, pic->Pixels32 + size_t(y) * r->width * 4);
  return pic;
}

int VideoGetFrameBuf(KLInstance* inst, void* handle, double t, uint32_t* pixels, int width, int height, int)
{
  if (!handle) return 0;
  klmpeg::Reader* r = &static_cast<Handle*>(handle)->reader;
  const KLPassThrough& b = inst->PassThrough;
  const bool handing = std::memcmp(b.Tag, "MPEG", 4) == 0 && b.Width == r->width && b.Height == r->height;
  if (!handing && pixels && r->hasVideo && width == r->width && height == r->height) {
    // Converted straight into the caller's buffer: the bytes the rows give
    // widened, with one pass over the picture fewer.
    const int32_t k = FrameAt(t, r->frameRate, r->frameCount);
    if (klmpeg::decodeFrame32(r, k, reinterpret_cast<uint8_t*>(pixels)) != 0) {
      failAt(inst, r, k);
      return 0;
    }
    return height;
  }
  if (!decodeAt(inst, r, t) || handOver(inst, r)) return 0;
  // Only a buffer of the frame's own size: nothing outside the frame is
  // read, and nothing outside the caller's buffer written.
  if (!pixels || width != r->width || height != r->height) return 0;
  for (int y = 0; y < height; ++y) copyRow(r, y, reinterpret_cast<uint8_t*>(pixels + size_t(y) * width));
  return height;
}

KLSound* AudioGetSegment(KLInstance* inst, void* handle, double t0, double t1)
{
  if (!handle) return nullptr;
  klmpeg::Reader* r = &static_cast<Handle*>(handle)->reader;
  const int64_t first = sampleAt(t0, r->sampleRate);
  if (klmpeg::seekAudio(r, first) != 0) {
    fail(inst, "MPEG file seek error");
    return nullptr;
  }
  const int channels = r->stereo ? 2 : 1;
  const int64_t n = sampleAt(t1, r->sampleRate) - first;
  const int64_t bytes = int64_t(channels) * n * 2;
  // Checked before the sound is made, so that a refused segment leaves
  // nothing behind.
  if (bytes <= 0 || bytes > INT32_MAX) {
    fail(inst, "Invalid segment requested");
    return nullptr;
  }
  KLSound* sound = inst->Services->KLSoundNew(t0, t1, inst->SampleRate, inst->Channels);
  if (!sound) return nullptr;
  void* pcm = std::malloc(size_t(bytes));
  if (!pcm || klmpeg::readAudio(r, pcm, int32_t(n)) <= 0) {
    std::free(pcm);
    inst->Services->KLSoundFree(sound);
    fail(inst, "MPEG file audio read/decode error");
    return nullptr;
  }
  const int converted =
      inst->Services->KLSoundFromPCM(sound, pcm, int32_t(bytes), uint32_t(r->sampleRate), uint32_t(channels), 16);
  std::free(pcm);
  if (!converted) {
    inst->Services->KLSoundFree(sound);
    fail(inst, "Sound conversion error (unsupported sps, bps or channels number?)");
    return nullptr;
  }
  return sound;
}

void Close(KLInstance*, void* handle) { delete static_cast<Handle*>(handle); }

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
