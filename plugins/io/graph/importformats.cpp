// The input side of kpx.io_graph: Probe, the opens and closes, frames and
// sound spans through the readers. Whatever libavformat opens is read,
// whatever the file's name: its content decides.
#include "graphformats.h"
#include "readers.h"

#include <QDebug>

#include <cmath>
#include <cstring>
#include <new>

namespace klgraph {

namespace {

// The descriptor's file name, empty when it has none.
std::string fileName(KLInstance* inst, KLMedia* media)
{
  // Separators are the native ones already.
  return klio::MediaText(inst, media, 0, "fullfname");
}

void fail(KLInstance* inst, const char* text) { inst->Services->KLSetLocalError(inst, text); }

// The reader's own words name the file and the time it stopped at; the
// export shows them, so the user knows where the clip is damaged.
void noPicture(KLInstance* inst, const CVideoReader* r)
{
  const std::string text = r->m_error.empty() ? "Frame getting error" : "Frame getting error: " + r->m_error;
  fail(inst, text.c_str());
}

// How long the host waits for this call: a probe or a frame it reads for a
// window (the bin's add, an icon) gives up once the host's abort service
// says the answer is no longer wanted. A render's reads are left to the
// render. Valid for the call only.
klmedia::Deadline callerDeadline(KLInstance* inst)
{
  if (!inst->Context || inst->Context->Kind != KL_CALL_INPUT_FORMAT || !inst->Services->KLRenderAborted) return {};
  return {[inst] { return inst->Services->KLRenderAborted(inst) != 0; }};
}

// Why a file cannot be read, with its name, for the one who chose it.
void unreadable(KLInstance* inst, const std::string& name, const std::string& why)
{
  const std::string text = "Cannot read \"" + name + "\": " + why;
  inst->Services->KLSetLocalError(inst, text.c_str());
}

template <class Reader>
Reader* openReader(KLInstance* inst, const std::string& name)
{
  if (name.empty()) return nullptr;
  auto* r = new (std::nothrow) Reader;
  if (r && !r->Open(name, callerDeadline(inst))) {
    unreadable(inst, name, r->m_error);
    delete r;
    r = nullptr;
  }
  return r;
}

template <class Reader>
Reader* firstOf(void* handle, int kind)
{
  for (auto* n = static_cast<CReaderNode*>(handle); n; n = n->m_pNext)
    if (n->m_kind == kind) return static_cast<Reader*>(n);
  return nullptr;
}

void closeList(void* handle)
{
  for (auto* n = static_cast<CReaderNode*>(handle); n;) {
    CReaderNode* next = n->m_pNext;
    delete n;
    n = next;
  }
}

// The reader holding the picture for t, or null after reporting.
CVideoReader* pictureAt(KLInstance* inst, void* handle, double t)
{
  auto* r = firstOf<CVideoReader>(handle, 1);
  if (!r) {
    fail(inst, "Frame seek error");
    return nullptr;
  }
  r->m_reader.setDeadline(callerDeadline(inst));
  const bool held = r->Seek(t);
  r->m_reader.setDeadline({});
  if (!held) {
    qWarning("DirectShow Video: no picture at %.6f s: %s", t, r->m_error.c_str());
    noPicture(inst, r);
    return nullptr;
  }
  return r;
}

// Hands the picture past the host when a saver asked for this kind at the
// clip's size: the reader's own 32-bit picture, bottom row first.
bool handedOver(KLInstance* inst, CVideoReader* r)
{
  const KLPassThrough& b = inst->PassThrough;
  if (std::memcmp(b.Tag, "DSHO", 4) != 0 || b.Width != r->m_width || b.Height != r->m_height) return false;
  const uint8_t* data = nullptr;
  if (r->GetNext(&data, 1) != 1) return false;
  return klio::HandOver(inst, "DSHO", r->m_width, r->m_height, const_cast<uint8_t*>(data));
}

} // namespace

int Probe(KLInstance* inst, KLMedia* media)
{
  const std::string name = fileName(inst, media);
  if (name.empty()) return 0;
  klmedia::Facts f;
  std::string why;
  if (!klmedia::probeFile(name, &f, &why, callerDeadline(inst))) {
    unreadable(inst, name, why);
    return 0;
  }
  const bool video = f.video >= 0, audio = f.audio >= 0;
  if (video) {
    klio::ProbeWriteVideo(inst, media, {32, f.width, f.height, f.frameRate, f.videoEnd});
    klio::SetMediaDouble(inst, media, 0, "aspect", double(f.sarNum) / f.sarDen);
    klio::SetMediaInt(inst, media, 0, "variablerate", f.variableRate ? 1 : 0);
  }
  if (audio) {
    const int s = video ? 1 : 0;
    // The clip: as long as its longer stream.
    const double end = video ? f.duration : f.audioEnd;
    klio::SetMediaInt(inst, media, s, "rate", f.sampleRate);
    klio::SetMediaInt(inst, media, s, "bps", f.sampleBytes);
    klio::SetMediaInt(inst, media, s, "channels", f.channels);
    for (const char* key : {"start", "t0", "t1"}) klio::SetMediaDouble(inst, media, s, key, 0);
    klio::SetMediaDouble(inst, media, s, "end", end);
    klio::SetMediaDouble(inst, media, s, "t2", end);
    klio::SetMediaInt(inst, media, s, "streamtype", 2);
  }
  return 1;
}

void* VideoOpen(KLInstance* inst, KLMedia* media) { return openReader<CVideoReader>(inst, fileName(inst, media)); }

void* AudioOpen(KLInstance* inst, KLMedia* media) { return openReader<CAudioReader>(inst, fileName(inst, media)); }

void VideoClose(KLInstance*, void* handle) { closeList(handle); }

void AudioClose(KLInstance*, void* handle) { closeList(handle); }

KLPicture* VideoGetFrame(KLInstance* inst, void* handle, double t)
{
  CVideoReader* r = pictureAt(inst, handle, t);
  if (!r || handedOver(inst, r)) return nullptr;
  const int w = r->m_width, h = r->m_height;
  KLPicture* pic = inst->Services->KLPicNew(w, h);
  if (!pic) return nullptr;
  if (r->Convert(reinterpret_cast<uint32_t*>(pic->Pixels32), w, h, w) != 1) {
    inst->Services->KLPicFree(pic);
    fail(inst, "Frame getting error");
    return nullptr;
  }
  return pic;
}

int VideoGetFrameBuf(KLInstance* inst, void* handle, double t, uint32_t* pixels, int width, int height, int pitch)
{
  CVideoReader* r = pictureAt(inst, handle, t);
  if (!r || handedOver(inst, r)) return 0;
  if (!pixels || width <= 0 || height <= 0 || pitch < width) return 0;
  // The caller's size: the conversion scales the picture to it.
  if (r->Convert(pixels, width, height, pitch) != 1) {
    fail(inst, "Frame getting error");
    return 0;
  }
  return 1;
}

KLSound* AudioGetSegment(KLInstance* inst, void* handle, double t0, double t1)
{
  auto* r = firstOf<CAudioReader>(handle, 2);
  if (!r) {
    fail(inst, "DShow sound error");
    return nullptr;
  }
  // Within the clip, sound the file lacks is silence; past it there is none.
  if (!(t1 >= t0) || !(t0 < r->m_clipEnd + 0.5)) {
    fail(inst, "Sound data getting error");
    return nullptr;
  }
  const uint32_t rate = inst->SampleRate ? inst->SampleRate : uint32_t(r->m_rate);
  const uint32_t channels = inst->Channels ? inst->Channels : uint32_t(r->m_channels);
  KLSound* s = inst->Services->KLSoundNew(t0, t1, rate, channels);
  if (!s) return nullptr;
  // The sample grid every sound buffer shares.
  const int64_t n0 = int64_t(std::trunc(double(rate) * t0 + 0.0001));
  // A span read for a window (the clip viewer's scrub) is held to its
  // caller's deadline as a picture is: a stalled file cannot hold it.
  r->m_reader.setDeadline(callerDeadline(inst));
  const bool read = !s->Frames || r->Read(s->Samples, n0, s->Frames, int(s->Rate), int(s->Channels)) == 1;
  r->m_reader.setDeadline({});
  if (!read) {
    qWarning("DirectShow Audio: no sound at %.6f s: %s", t0, r->m_error.c_str());
    inst->Services->KLSoundFree(s);
    fail(inst, "Sound data getting error");
    return nullptr;
  }
  return s;
}

} // namespace klgraph
