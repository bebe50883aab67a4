#pragma once
// Helpers shared by the writers and readers of the project file, the values
// chunk and the geometry chunk.

#include "klchunk.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace klfile {

// Counts what a writer writes and writes it when it has a file; after the
// first failed write nothing more is written and the result is 0. Without a
// file the result is the byte count, so one body serves both passes.
struct Out {
  FILE* f;
  uint64_t n = 0;
  bool ok = true;

  explicit Out(FILE* file) : f(file) {}

  void u8(uint8_t v)
  {
    n += 1;
    if (f && ok) ok = KLWriteU8(f, v);
  }
  void u16(uint16_t v)
  {
    n += 2;
    if (f && ok) ok = KLWriteU16(f, v);
  }
  void u32(uint32_t v)
  {
    n += 4;
    if (f && ok) ok = KLWriteU32(f, v);
  }
  void i32(int32_t v)
  {
    n += 4;
    if (f && ok) ok = KLWriteI32(f, v);
  }
  void f64(double v)
  {
    n += 8;
    if (f && ok) ok = KLWriteF64(f, v);
  }
  void bytes(const void* p, size_t len)
  {
    n += len;
    if (f && ok) ok = KLWriteBytes(f, p, len);
  }
  void str(const char* s)
  {
    n += KLStringChunkSize(s);
    if (f && ok) ok = KLStringChunkWrite(f, s);
  }
  // A writer of the two-pass convention: size without a file, 1 or 0 with one.
  template <class W>
  void sub(W&& w)
  {
    n += uint64_t(w(nullptr));
    if (f && ok) ok = w(f) != 0;
  }
  // A chunk whose contents `body` writes into the Out it is given. The write
  // pass learns the header's size from a counting run of the body first.
  template <class B>
  void chunk(uint16_t id, B&& body)
  {
    if (f && ok) {
      Out count(nullptr);
      body(count);
      const uint64_t size = KL_CHUNK_HEADER_SIZE + count.n;
      if (size > UINT32_MAX) ok = false;
      else ok = KLChunkWriteHeader(f, id, uint32_t(size));
    }
    n += KL_CHUNK_HEADER_SIZE;
    body(*this);
  }
  int64_t result() const { return f ? (ok ? 1 : 0) : int64_t(n); }
};

// Bytes from the current position to `end`, never more than the file holds.
inline int64_t bytesLeft(FILE* f, long end)
{
  const long pos = ftell(f);
  if (pos < 0 || pos >= end) return 0;
  int64_t left = end - pos;
  const int64_t inFile = KLFileRemaining(f);
  if (inFile >= 0 && inFile < left) left = inFile;
  return left;
}

// Reads a string chunk whole, at most `limit` bytes including its header: a
// bare header gives null, otherwise a new text up to its first zero byte, at
// most maxLen characters. False at a read error or a size that does not fit.
inline bool readStringChunk(FILE* f, char** out, int64_t limit, size_t maxLen = SIZE_MAX)
{
  *out = nullptr;
  KLChunkHeader h;
  if (!KLChunkReadHeader(f, &h) || h.size < KL_CHUNK_HEADER_SIZE || int64_t(h.size) > limit)
    return false;
  const size_t n = h.size - KL_CHUNK_HEADER_SIZE;
  if (n == 0) return true;
  // Never more than the file still holds, whatever the size claims.
  const int64_t inFile = KLFileRemaining(f);
  if (inFile < 0 || int64_t(n) > inFile) return false;
  auto* text = static_cast<char*>(std::malloc(n + 1));
  if (!text) return false;
  if (!KLReadBytes(f, text, n)) {
    std::free(text);
    return false;
  }
  text[n] = 0;
  if (std::strlen(text) > maxLen) text[maxLen] = 0;
  *out = text;
  return true;
}

} // namespace klfile
