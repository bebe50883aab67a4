// Chunk headers, little-endian fields and the string chunk.
#include "klchunk.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

// Reads and writes integers, doubles, raw bytes and string chunks low byte first, whatever the
// host's own order. The field functions go through two templates; signed integers and doubles
// travel as the unsigned integer with the same bits. Chunk functions build on them, header first,
// then data, and leave the position after what they consumed, while the peek and the
// remaining-size query go back to where they began. A null file lets writers succeed but makes
// readers fail, unless zero bytes are asked for.
template <class T>
int writeLE(FILE* f, T v)
{
  if (!f) return 1;
  unsigned char b[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  return fwrite(b, 1, sizeof b, f) == sizeof b;
}

template <class T>
int readLE(FILE* f, T* v)
{
  unsigned char b[sizeof(T)];
  if (!f || fread(b, 1, sizeof b, f) != sizeof b) return 0;
  // *v is stored only after a full read, so a short one leaves it untouched. Bytes 04 EF give 0x04
  // | 0xEF << 8 = 0xEF04.
  T r = 0;
  for (size_t i = 0; i < sizeof(T); ++i) r |= T(b[i]) << (8 * i);
  *v = r;
  return 1;
}

} // namespace

int KLWriteU8(FILE* f, uint8_t v) { return writeLE(f, v); }
int KLWriteU16(FILE* f, uint16_t v) { return writeLE(f, v); }
int KLWriteU32(FILE* f, uint32_t v) { return writeLE(f, v); }
int KLWriteI32(FILE* f, int32_t v) { return writeLE(f, uint32_t(v)); }
int KLWriteF64(FILE* f, double v)
{
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return writeLE(f, bits);
}
int KLWriteBytes(FILE* f, const void* p, size_t n)
{
  if (!f || n == 0) return 1;
  return fwrite(p, 1, n, f) == n;
}

int KLReadU8(FILE* f, uint8_t* v) { return readLE(f, v); }
int KLReadU16(FILE* f, uint16_t* v) { return readLE(f, v); }
int KLReadU32(FILE* f, uint32_t* v) { return readLE(f, v); }
int KLReadI32(FILE* f, int32_t* v)
{
  uint32_t u;
  if (!readLE(f, &u)) return 0;
  *v = int32_t(u);
  return 1;
}
int KLReadF64(FILE* f, double* v)
{
  uint64_t bits;
  if (!readLE(f, &bits)) return 0;
  std::memcpy(v, &bits, sizeof bits);
  return 1;
}
int KLReadBytes(FILE* f, void* p, size_t n)
{
  if (n == 0) return 1;
  return f && fread(p, 1, n, f) == n;
}

int KLChunkReadHeader(FILE* f, KLChunkHeader* h)
{
  return KLReadU16(f, &h->id) && KLReadU32(f, &h->size);
}

int KLChunkWriteHeader(FILE* f, uint16_t id, uint32_t size)
{
  return KLWriteU16(f, id) && KLWriteU32(f, size);
}

int64_t KLFileRemaining(FILE* f)
{
  if (!f) return -1;
  struct stat st;
  long pos = ftell(f);
  if (pos < 0 || fstat(fileno(f), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    // Memory streams and pipes have no size on disk: measure by seeking.
    if (fseek(f, 0, SEEK_END) != 0) return -1;
    long end = ftell(f);
    // The position is restored before end is judged, so a failed ftell still leaves the stream
    // where it was.
    if (fseek(f, pos, SEEK_SET) != 0 || end < 0) return -1;
    return end - pos;
  }
  return int64_t(st.st_size) - pos;
}

int KLChunkPeek(FILE* f)
{
  long pos = f ? ftell(f) : -1;
  if (pos < 0) return -1;
  KLChunkHeader h;
  int ok = KLChunkReadHeader(f, &h);
  // A successful seek also clears the end-of-file mark that a short header read sets.
  fseek(f, pos, SEEK_SET);
  return ok ? h.id : -1;
}

void* KLChunkReadData(FILE* f, uint32_t* dataSize)
{
  KLChunkHeader h;
  if (!f || !KLChunkReadHeader(f, &h)) return nullptr;
  // The size counts the header: 7 leaves one data byte, 0x80000005 leaves 0x7FFFFFFF, the largest
  // signed 32-bit length.
  if (h.size < 7 || h.size > 0x80000005u) return nullptr;
  const uint32_t n = h.size - KL_CHUNK_HEADER_SIZE;
  // Never allocate more than the file can still hold: a damaged size must not
  // turn into a huge allocation.
  const int64_t left = KLFileRemaining(f);
  if (left < 0 || int64_t(n) > left) return nullptr;
  void* data = std::malloc(n);
  if (!data) return nullptr;
  if (fread(data, 1, n, f) != n) {
    std::free(data);
    return nullptr;
  }
  if (dataSize) *dataSize = n;
  return data;
}

int KLChunkReadString(FILE* f, char* buf, int size)
{
  KLChunkHeader h;
  if (!f || !KLChunkReadHeader(f, &h)) return -1;
  if (!buf || size <= 0) return 0;
  buf[0] = 0;
  if (h.size <= KL_CHUNK_HEADER_SIZE) return 0;
  size_t n = h.size - KL_CHUNK_HEADER_SIZE;
  // With size 16 and a chunk of 30, the 24 data bytes are cut to 15; the other 9 stay ahead of the
  // position, so the caller must seek to reach the next chunk.
  if (n > size_t(size - 1)) n = size_t(size - 1);
  size_t got = fread(buf, 1, n, f);
  buf[got] = 0;
  return got == n ? int(n) : 0;
}

uint32_t KLStringChunkSize(const char* text)
{
  // Header, text and terminating 0: "abc" takes 6 + 3 + 1 = 10. Null text is a bare header.
  return text ? uint32_t(std::strlen(text)) + 7 : KL_CHUNK_HEADER_SIZE;
}

int KLStringChunkWrite(FILE* f, const char* text)
{
  if (!KLChunkWriteHeader(f, KL_CHUNK_STRING, KLStringChunkSize(text))) return 0;
  return text ? KLWriteBytes(f, text, std::strlen(text) + 1) : 1;
}
