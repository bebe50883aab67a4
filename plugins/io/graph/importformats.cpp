// The input side of kpx.io_graph: Probe, the opens and closes, frames and
// sound spans through the readers of the import graphs.
#include "graphformats.h"
#include "klpixelscale.h"
#include "readers.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace klgraph {

namespace {

// The descriptor's file name, empty when it has none.
std::string fileName(KLInstance* inst, KLMedia* media)
{
  // Separators are the native ones already.
  return klio::MediaText(inst, media, 0, "fullfname");
}

template <class Reader>
Reader* openReader(const std::string& name)
{
  if (name.empty()) return nullptr;
  auto* r = new (std::nothrow) Reader;
  if (r && !r->Open(name)) {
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

void fail(KLInstance* inst, const char* text) { inst->Services->KLSetLocalError(inst, text); }

// Seeks and fetches the frame for t; the reader and its data, or null after
// reporting. *handed is set when the frame went past the renderer.
CVideoReader* frameAt(KLInstance* inst, void* handle, double t, const uint8_t** data, bool* handed)
{
  auto* r = firstOf<CVideoReader>(handle, 1);
  if (!r || !r->Seek(t)) {
    fail(inst, "Frame seek error");
    return nullptr;
  }
  if (r->GetNext(data, 1) != 1) {
    fail(inst, "Frame getting error");
    return nullptr;
  }
  *handed = klio::HandOver(inst, "DSHO", r->m_width, r->m_height, const_cast<uint8_t*>(*data));
  return r;
}

// The frame's first row as the scaler walks it: the top row, which a
// bottom-up frame keeps last.
const uint8_t* topRow(const CVideoReader* r, const uint8_t* data)
{
  return r->m_stride < 0 ? data + size_t(std::abs(r->m_stride)) * (r->m_height - 1) : data;
}

} // namespace

int Probe(KLInstance* inst, KLMedia* media)
{
  const std::string name = fileName(inst, media);
  if (name.empty()) return 0;
  CVideoReader* video = openReader<CVideoReader>(name);
  if (video)
    klio::ProbeWriteVideo(inst, media, {32, video->m_width, video->m_height, video->m_frameRate, video->m_duration});
  CAudioReader* audio = openReader<CAudioReader>(name);
  if (audio) {
    const int s = video ? 1 : 0;
    const double end = std::max(video ? video->m_duration : 0.0, audio->m_duration);
    klio::SetMediaInt(inst, media, s, "rate", audio->m_rate);
    klio::SetMediaInt(inst, media, s, "bps", audio->m_bitsPerSample / 8);
    klio::SetMediaInt(inst, media, s, "channels", audio->m_channels);
    for (const char* key : {"start", "t0", "t1"}) klio::SetMediaDouble(inst, media, s, key, 0);
    klio::SetMediaDouble(inst, media, s, "end", end);
    klio::SetMediaDouble(inst, media, s, "t2", end);
    klio::SetMediaInt(inst, media, s, "streamtype", 2);
  }
  const int found = video || audio ? 1 : 0;
  delete video;
  delete audio;
  return found;
}

void* VideoOpen(KLInstance* inst, KLMedia* media) { return openReader<CVideoReader>(fileName(inst, media)); }

void* AudioOpen(KLInstance* inst, KLMedia* media) { return openReader<CAudioReader>(fileName(inst, media)); }

void VideoClose(KLInstance*, void* handle) { closeList(handle); }

void AudioClose(KLInstance*, void* handle) { closeList(handle); }

KLPicture* VideoGetFrame(KLInstance* inst, void* handle, double t)
{
  const uint8_t* data = nullptr;
  bool handed = false;
  CVideoReader* r = frameAt(inst, handle, t, &data, &handed);
  if (!r || handed) return nullptr;
  const int w = r->m_width, h = r->m_height;
  KLPicture* pic = inst->Services->KLPicNew(w, h);
  if (!pic) return nullptr;
  Tamber_FourCC_BGRA(0, r->m_fourcc, topRow(r, data), r->m_stride, w, h, pic->Pixels32 + size_t(w) * (h - 1) * 4,
                     -4 * w, w, h, 0, 0);
  return pic;
}

int VideoGetFrameBuf(KLInstance* inst, void* handle, double t, uint32_t* pixels, int width, int height, int pitch)
{
  const uint8_t* data = nullptr;
  bool handed = false;
  CVideoReader* r = frameAt(inst, handle, t, &data, &handed);
  if (!r || handed) return 0;
  if (!pixels || width <= 0 || height <= 0 || pitch < width) return 0;
  // The caller's size: the scaler fits the frame to it.
  Tamber_FourCC_BGRA(0, r->m_fourcc, topRow(r, data), r->m_stride, r->m_width, r->m_height,
                     pixels + size_t(pitch) * (height - 1), -4 * pitch, width, height, 0, 0);
  return 1;
}

KLSound* AudioGetSegment(KLInstance* inst, void* handle, double t0, double t1)
{
  auto* r = firstOf<CAudioReader>(handle, 2);
  if (!r) {
    fail(inst, "DShow sound error");
    return nullptr;
  }
  if (r->IsDiscontinuous(t0, t1)) r->Seek(t0);
  const double frames = std::trunc((t1 - t0) * r->m_rate + 0.5);
  // A span is a few seconds at most; a damaged time reads nothing.
  if (!(frames >= 0 && frames <= double(1 << 24))) {
    fail(inst, "Sound data getting error");
    return nullptr;
  }
  const int n = int(frames);
  std::vector<uint8_t> pcm;
  try {
    pcm.resize(size_t(n) * size_t(r->m_blockSize));
  } catch (const std::bad_alloc&) {
    fail(inst, "Sound data getting error");
    return nullptr;
  }
  int32_t bytes = int32_t(pcm.size());
  const int got = n > 0 ? r->Read(pcm.data(), n) : 0;
  if (got < n) {
    if (got <= 0) {
      fail(inst, "Sound data getting error");
      return nullptr;
    }
    bytes = got * r->m_blockSize;
  }
  return klio::DeliverSound(inst, t0, t1, pcm.data(), bytes, uint32_t(r->m_rate), uint32_t(r->m_channels),
                            r->m_bitsPerSample);
}

} // namespace klgraph
