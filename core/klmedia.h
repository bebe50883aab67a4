#pragma once
// Media descriptors: a media file as the system uses it (path, the input
// format that reads it, its streams and their properties, the numbered range
// of an image sequence, a few times). Descriptors are plain values, copied
// whole; callers read and write their properties by key.
//
// In files a descriptor is 1560 bytes (old chunk 0xCF45) or the field list of
// chunk 0xCF47. In memory the input format reference is pointer-sized, so the
// record is a little larger; it is never written or read as raw memory, and no
// pointer is ever taken from a file.

#include "sdk/klsdk.h"

#include <cstdint>
#include <cstdio>

enum : int32_t {
  KL_STREAM_VIDEO = 1,
  KL_STREAM_AUDIO = 2,
  KL_STREAM_GEOMETRY = 4,
  KL_STREAM_KIND8 = 8,
  KL_STREAM_KIND16 = 16,
};

enum : uint16_t { KL_CHUNK_MEDIA = 0xCF47, KL_CHUNK_MEDIA_OLD = 0xCF45 };

constexpr int KL_MEDIA_STREAMS = 4;
constexpr uint32_t KL_MEDIA_FILE_SIZE = 1560; // a descriptor in the old chunk
constexpr uint32_t KL_STREAM_FILE_SIZE = 176;

// One stream slot; its layout matches the 176 bytes of a slot in files.
struct KLMediaStream {
  int32_t type; // 0 for a free slot
  char text[132];
  union {
    double timeBase; // video: frames per second
    struct {
      int32_t bits;     // audio: bits per sample
      int32_t channels; // audio
    } audio;
  } base;
  int32_t width; // video width; audio sample rate
  int32_t height;
  int32_t depth;
  int32_t unused156;
  double aspect; // video pixel aspect
  int32_t fields; // 0 progressive, 1 and 2 the two field orders
  int32_t variableRate; // video: 1 when the frames' stamps vary, any other value a constant rate
};
static_assert(sizeof(KLMediaStream) == KL_STREAM_FILE_SIZE, "stream slot size");

struct KLMedia {
  char path[384]; // may begin with "<hostdir>" or "<homedir>"
  uint32_t value; // kept in files, no property key
  char text[128]; // kept in files, no property key
  char format[256]; // Sign of the input format that reads the file
  KLInputFormatEntry* entry; // run-time reference, valid in this process only
  uint8_t kept[16]; // kept in files, no property key
  uint32_t flags;   // OR of the stream types present
  int32_t streams;  // stream slots in use
  double start, end, t0, t1, t2;
  int32_t sqcurrent, sqfrom, sqto;
  int32_t digits; // width of the number in a sequence's file names; 0: no sequence
  KLMediaStream stream[KL_MEDIA_STREAMS];
};

KLMedia* KLMediaCreate(uint32_t streamFlags);
void KLMediaClear(KLMedia* media);
KLMedia* KLMediaCopy(KLMedia* dst, const KLMedia* src);
int KLMediaAddStream(KLMedia* media, int32_t type);
int KLMediaFindStream(const KLMedia* media, int32_t type);
int KLMediaDiffers(const KLMedia* a, const KLMedia* b);
char* KLMediaExt(const KLMedia* media, char* buffer);

// Gets or sets a property by key (without regard to case); text buffers hold
// KL_PATH_MAX bytes. Stream indices outside 0..3 are refused. The input
// format reference ("iformat") cannot travel in 32 bits: it is served through
// `format` only. 1 when the key was recognised.
int KLMediaAttr(KLMedia* media, int stream, int set, const char* key, char* text, double* real,
                int32_t* integer, KLInputFormatEntry** format = nullptr);

// Chunk 0xCF47. Without a file: the chunk's real size (its header declares
// 6); with one: 1, or 0 on a short write. Copies the Sign of the media's input
// format into its format text first (write pass only).
uint32_t KLMediaWrite(FILE* f, KLMedia* media);
// Reads 0xCF47 or 0xCF45 into the given descriptor (cleared first) or a new
// one. Null when the next chunk is neither or is short or damaged; a new
// descriptor is then freed, a given one stays cleared.
KLMedia* KLMediaRead(FILE* f, KLMedia* media);

void* KLSafeFree(void* block);
