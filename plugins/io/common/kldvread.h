#pragma once
// What the DV import modules do alike once a frame's bytes are in hand:
// decode the picture bottom row first into a new picture or the caller's
// buffer, and cut a sound segment from consecutive frames, carrying the
// samples one frame gave beyond the segment over to the next call.

#include "kldvaudio.h"
#include "kldvcodec.h"
#include "klio.h"

#include <QMutexLocker>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace klio {

// A new w x ht picture for a frame; null when none can be had.
inline KLPicture* DvNewPicture(KLInstance* inst, int w, int ht)
{
  KLPicture* pic = inst->Services->KLPicNew(w, ht);
  if (pic && (!pic->Pixels32 || pic->Width != w || pic->Height != ht)) {
    inst->Services->KLPicFree(pic);
    return nullptr;
  }
  return pic;
}

// A new w x ht picture holding the decoded frame; null when none can be had.
inline KLPicture* DvDecodePicture(KLInstance* inst, kldv::Decoder& decoder, const uint8_t* frame, int frameSize,
                                  int w, int ht)
{
  KLPicture* pic = DvNewPicture(inst, w, ht);
  if (pic) decoder.decode(frame, frameSize, pic->Pixels32 + size_t(w) * (ht - 1) * 4, -4 * ptrdiff_t(w), w, ht);
  return pic;
}

// Whether the caller's pixels (pitch in pixels) take a frame of that size:
// they must be its own size.
inline bool DvFitsFrame(const uint32_t* pixels, int width, int height, int pitch, int frameWidth, int frameHeight)
{
  return pixels && width == frameWidth && height == frameHeight && pitch >= width;
}

// Decodes the frame into the caller's pixels, which must be the frame's own
// size; 0 when they are not.
inline int DvDecodeInto(kldv::Decoder& decoder, const uint8_t* frame, int frameSize, int frameWidth, int frameHeight,
                        uint32_t* pixels, int width, int height, int pitch)
{
  if (!DvFitsFrame(pixels, width, height, pitch, frameWidth, frameHeight)) return 0;
  auto* last = reinterpret_cast<uint8_t*>(pixels + size_t(pitch) * (height - 1));
  decoder.decode(frame, frameSize, last, -4 * ptrdiff_t(pitch), width, height);
  return 1;
}

// The sound from t0 to t1 as 16-bit stereo. H holds the frame reader's
// state (lock, audio, audioRate, audioFrame, decoded, carry, carryAt, pcm);
// read(n) loads frame n into h->audio's buffer, false when there is none.
template <class H, class Read>
KLSound* DvSoundSegment(KLInstance* inst, H* h, double rate, double t0, double t1, Read read)
{
  QMutexLocker locker(&h->lock);
  const double span = std::trunc((t1 - t0) * h->audioRate);
  // A segment is a few seconds at most; a damaged time gives no sound.
  if (!(span >= 0 && span <= 1 << 24)) return nullptr;
  const int bytes = int(span) * 4;
  if (size_t(bytes) != h->pcm.size()) h->pcm.assign(size_t(bytes), 0);
  // Carried-over samples come from the frame before h->audioFrame: the
  // frames after it continue the sound. Starting again from the frame of t0
  // would repeat the carried samples.
  if (h->carry == 0) h->audioFrame = FrameIndex(t0, rate);

  int filled = 0;
  if (h->carry > 0) {
    const int take = std::min(bytes, h->carry);
    std::memcpy(h->pcm.data(), h->decoded.data() + h->carryAt, size_t(take));
    filled = take;
    h->carry -= take;
    h->carryAt = h->carry ? h->carryAt + take : 0;
  }
  while (filled < bytes && h->carry == 0 && read(h->audioFrame)) {
    const int k = h->audio.extractAudio(h->decoded.data());
    if (k <= 0) break;
    const int need = bytes - filled;
    const int take = std::min(k, need);
    std::memcpy(h->pcm.data() + filled, h->decoded.data(), size_t(take));
    filled += take;
    if (k > need) h->carry = k - need, h->carryAt = need;
    ++h->audioFrame;
  }
  // What no frame filled is silence, never an earlier call's sound.
  if (filled < bytes) std::memset(h->pcm.data() + filled, 0, size_t(bytes - filled));
  return DeliverSound(inst, t0, t1, h->pcm.data(), bytes, uint32_t(h->audioRate), 2, 16);
}

} // namespace klio
