#pragma once
// kpx.io_dvraw: raw DV files (".dif", DV frames one after another with no
// container) read as video and sound clips and written by a DV export, the
// compressed frames of one raw DV clip copied into another as they are.

#include "kldvaudio.h"
#include "kldvcodec.h"
#include "klio.h"

#include <QMutex>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace kldvraw {

int Declare(KLInstance* inst);

// What the first frame of a file says of all of them.
struct Layout {
  int frameSize = 0, width = 720, height = 0;
  double rate = 0;
  int64_t frameCount = 0;
  double duration = 0;
};

// True when the 8 bytes begin a raw DV file: a header DIF block, or the
// marks "hxxx" / "xxxx" in bytes 4 to 7.
bool Recognise(const uint8_t head[8]);

struct Handle {
  QMutex lock;
  FILE* f = nullptr;
  Layout layout;
  klio::DvFrameAudio audio; // its own buffer holds the frame read
  kldv::Decoder decoder;
  klio::DvAudioInfo info;
  int audioRate = 32000;
  int64_t audioFrame = 0;
  std::vector<uint8_t> decoded; // one frame's samples; the carried-over bytes
  int carry = 0, carryAt = 0;
  std::vector<uint8_t> pcm;
  ~Handle();
};

// Recognises the open file and reads its layout from the first frame, which
// stays in the handle's buffer; false for a file that is no raw DV.
bool ReadLayout(Handle* h);
// Reads frame n into the handle's buffer; false when the file holds none.
bool ReadFrame(Handle* h, int64_t n);

int Probe(KLInstance* inst, KLMedia* media);
void* VideoOpen(KLInstance* inst, KLMedia* media);
void VideoClose(KLInstance* inst, void* handle);
KLPicture* VideoGetFrame(KLInstance* inst, void* handle, double t);
int VideoGetFrameBuf(KLInstance* inst, void* handle, double t, uint32_t* pixels, int width, int height, int pitch);
void* AudioOpen(KLInstance* inst, KLMedia* media);
KLSound* AudioGetSegment(KLInstance* inst, void* handle, double t0, double t1);
void AudioClose(KLInstance* inst, void* handle);
void VASaver(KLInstance* inst, KLMedia* media, KLFrameSource frames, KLSoundSource sound, void* job);

} // namespace kldvraw
