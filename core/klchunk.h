#pragma once
// Chunk files: every file the system writes for itself is a tree of chunks,
// each a 6-byte little-endian header (16-bit id, 32-bit size including the
// header) followed by its data. Writers run twice: once with a null file to
// learn their size, then with the file.

#include <cstdint>
#include <cstdio>

enum : uint16_t { KL_CHUNK_STRING = 0xEF04 };

struct KLChunkHeader {
  uint16_t id = 0;
  uint32_t size = 0;
};

constexpr uint32_t KL_CHUNK_HEADER_SIZE = 6;

// Header I/O. Reading returns 1 when 6 bytes were read; writing with a null
// file does nothing and returns 1.
int KLChunkReadHeader(FILE* f, KLChunkHeader* h);
int KLChunkWriteHeader(FILE* f, uint16_t id, uint32_t size);

// Id of the next chunk without moving; -1 when 6 bytes cannot be read.
int KLChunkPeek(FILE* f);
// The whole next chunk's data (size - 6 bytes) in a block freed with free();
// null when the size is below 7 or above 0x80000005, when the file cannot
// hold that much, or when reading fails.
void* KLChunkReadData(FILE* f, uint32_t* dataSize = nullptr);
// Reads the next chunk's data into buf, at most size - 1 bytes, and ends it
// with 0; the rest of a longer chunk stays unread. Bytes read; 0 when no data
// could be read; -1 when the header cannot be read.
int KLChunkReadString(FILE* f, char* buf, int size);

uint32_t KLStringChunkSize(const char* text);
int KLStringChunkWrite(FILE* f, const char* text);

// Little-endian field writers and readers. Writers return 1 (also for a null
// file, which only counts), 0 on a write error; readers 1 or 0.
int KLWriteU8(FILE* f, uint8_t v);
int KLWriteU16(FILE* f, uint16_t v);
int KLWriteU32(FILE* f, uint32_t v);
int KLWriteI32(FILE* f, int32_t v);
int KLWriteF64(FILE* f, double v);
int KLWriteBytes(FILE* f, const void* p, size_t n);
int KLReadU8(FILE* f, uint8_t* v);
int KLReadU16(FILE* f, uint16_t* v);
int KLReadU32(FILE* f, uint32_t* v);
int KLReadI32(FILE* f, int32_t* v);
int KLReadF64(FILE* f, double* v);
int KLReadBytes(FILE* f, void* p, size_t n);

// Walks the sub-chunks of a chunk whose header starts at the current position.
// For each sub-chunk the handler is called with the file positioned at the
// sub-chunk's header; afterwards the walker seeks past the sub-chunk by its
// declared size. The list ends when no bytes remain, at a declared size below
// 6 (result KL_CHUNK_LIST_ILLEGAL) or at a failed read or seek
// (KL_CHUNK_LIST_READ_ERROR). A handler returning 0 stops the walk
// (KL_CHUNK_LIST_STOPPED). minRemaining is 1 for ordinary lists, 6 for the
// view readers.
enum KLChunkListResult { KL_CHUNK_LIST_OK = 1, KL_CHUNK_LIST_ILLEGAL = -1, KL_CHUNK_LIST_READ_ERROR = -2,
                         KL_CHUNK_LIST_STOPPED = 0 };
template <class Handler>
int KLChunkWalk(FILE* f, Handler&& handler, int64_t minRemaining = 1);

// Bytes from the current position to the end of the file; -1 when unknown.
int64_t KLFileRemaining(FILE* f);

template <class Handler>
int KLChunkWalk(FILE* f, Handler&& handler, int64_t minRemaining)
{
  KLChunkHeader own;
  if (!KLChunkReadHeader(f, &own)) return KL_CHUNK_LIST_READ_ERROR;
  if (own.size < KL_CHUNK_HEADER_SIZE) return KL_CHUNK_LIST_ILLEGAL;
  int64_t remaining = int64_t(own.size) - KL_CHUNK_HEADER_SIZE;
  while (remaining >= minRemaining) {
    long pos = ftell(f);
    KLChunkHeader sub;
    if (pos < 0 || !KLChunkReadHeader(f, &sub)) return KL_CHUNK_LIST_READ_ERROR;
    if (sub.size < KL_CHUNK_HEADER_SIZE) return KL_CHUNK_LIST_ILLEGAL;
    if (fseek(f, pos, SEEK_SET) != 0) return KL_CHUNK_LIST_READ_ERROR;
    if (!handler(sub)) return KL_CHUNK_LIST_STOPPED;
    if (fseek(f, pos + long(sub.size), SEEK_SET) != 0) return KL_CHUNK_LIST_READ_ERROR;
    remaining -= sub.size;
  }
  return KL_CHUNK_LIST_OK;
}
