#pragma once
// Multi-file DV: an FRX index ("FRXD", then one "name; size" line per piece)
// whose type-1 DV AVI pieces play as one clip.

#include "dvwrap.h"

#include <string>
#include <vector>

namespace kldvchain {

// The piece names an index lists, in order; false when the magic is wrong.
// Names are of any length; the rest of a line after ";" is not read. Null
// names checks the magic alone.
bool ParseFrx(const std::string& text, std::vector<std::string>* names);

struct Piece {
  FILE* f = nullptr;
  kldvwrap::Layout layout;
};

struct FrxHandle {
  QMutex lock;
  std::vector<Piece> pieces; // the readable ones, each file open
  int64_t frameCount = 0;
  double rate = 0, duration = 0;
  int frameSize = 0, width = 720, height = 0;
  klio::DvFrameAudio audio; // its own buffer holds the frame read
  kldv::Decoder decoder;
  klio::DvAudioInfo info;
  int audioRate = 32000;
  int64_t audioFrame = 0;
  std::vector<uint8_t> decoded;
  int carry = 0, carryAt = 0;
  std::vector<uint8_t> pcm;
  ~FrxHandle();
};

// Reads the index at `path` and its pieces; null when no piece holds a frame.
FrxHandle* OpenFrx(const std::string& path);
// Reads frame n of the clip into the handle's buffer; false without one.
bool ReadFrxFrame(FrxHandle* h, int64_t n);

int FrxProbe(KLInstance* inst, KLMedia* media);
void* FrxVideoOpen(KLInstance* inst, KLMedia* media);
void FrxClose(KLInstance* inst, void* handle);
KLPicture* FrxVideoGetFrame(KLInstance* inst, void* handle, double t);
int FrxVideoGetFrameBuf(KLInstance* inst, void* handle, double t, uint32_t* pixels, int width, int height, int pitch);
void* FrxAudioOpen(KLInstance* inst, KLMedia* media);
KLSound* FrxAudioGetSegment(KLInstance* inst, void* handle, double t0, double t1);

} // namespace kldvchain
