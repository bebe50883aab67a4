#pragma once
// kpx.io_dvwrap: type-1 DV AVI files (one interleaved DV stream, handler
// 'dvsd', with an OpenDML super index over standard indexes) read as video
// and sound clips, their compressed frames handed to DV exports as they are.

#include "kldvaudio.h"
#include "kldvcodec.h"
#include "klio.h"
#include "klreadahead.h"

#include <QMutex>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace kldvwrap {

int Declare(KLInstance* inst);

struct IndexEntry {
  uint32_t offset, size;
};
struct StdIndex {
  uint64_t base = 0;
  std::vector<IndexEntry> entries; // as many as the index announces and holds
};

// What the chunk walk finds in a file.
struct Layout {
  uint8_t strh[48] = {};
  double rate = 0;
  std::vector<StdIndex> tables; // one per super-index entry
  int64_t frameCount = 0;
  int frameSize = 0, width = 0, height = 0;
  double duration = 0;
};

// Walks the chunks of an open file and reads its indexes; false for a file
// that is no type-1 DV AVI.
bool ReadLayout(FILE* f, Layout* out);
// The index entry of frame n; false when no table holds it or its offset is 0.
bool FindFrame(const Layout& l, int64_t n, IndexEntry* e, uint64_t* base);

// The frame after the one just decoded, read and decoded ahead while the
// caller renders the current one; every other call on the handle pauses the
// read-ahead first, so the pictures are those the call would decode itself.
struct AheadFrame {
  bool ok = false;             // its bytes and picture are here
  uint32_t size = 0;           // the frame's bytes read
  std::vector<uint8_t> bytes;  // the frame as read
  std::vector<uint8_t> pixels; // its picture, bottom row first
};

struct Handle {
  QMutex lock;
  FILE* f = nullptr;
  Layout layout;
  int64_t lastFrame = -1;
  klio::DvFrameAudio audio; // its own buffer holds the frame read
  kldv::Decoder decoder;
  klio::DvAudioInfo info;
  int audioRate = 32000;
  int64_t audioFrame = 0;
  std::vector<uint8_t> decoded; // one frame's samples; the carried-over bytes
  int carry = 0, carryAt = 0;
  std::vector<uint8_t> pcm;
  int64_t lastDecoded = -2; // none yet: a first frame alone starts no read-ahead
  std::unique_ptr<KLReadAhead<AheadFrame>> ahead; // made by the first picture decoded in order
  const AheadFrame* taken = nullptr;                // the frame taken from it last
  ~Handle();
};

// Reads frame n into the handle's buffer: 1 read, 0 nothing to read (no
// such frame, offset 0), -1 unreadable.
int ReadFrame(Handle* h, int64_t n);

int Probe(KLInstance* inst, KLMedia* media);
void* VideoOpen(KLInstance* inst, KLMedia* media);
void VideoClose(KLInstance* inst, void* handle);
KLPicture* VideoGetFrame(KLInstance* inst, void* handle, double t);
int VideoGetFrameBuf(KLInstance* inst, void* handle, double t, uint32_t* pixels, int width, int height, int pitch);
void* AudioOpen(KLInstance* inst, KLMedia* media);
KLSound* AudioGetSegment(KLInstance* inst, void* handle, double t0, double t1);
void AudioClose(KLInstance* inst, void* handle);

} // namespace kldvwrap
