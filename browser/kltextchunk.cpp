/*
 * Stores a text as one chunk of 16-bit units, low byte first, behind a header whose size field
 * counts the header too, and reads it back after checking that size against the bytes left in the
 * file.
 */
#include "kltextchunk.h"

#include "core/klchunk.h"

#include <vector>

namespace {

enum : uint16_t { CHUNK_TEXT = 0xEF09 };

} // namespace

// Two bytes for each unit, plus 8 for the header and the closing zero unit: "abc" gives 3 * 2 + 8
// = 14.
uint32_t KLTextChunkSize(const QString& text) { return uint32_t(text.size()) * 2 + 8; }

int KLWriteTextChunk(FILE* f, const QString& text)
{
  const uint32_t size = KLTextChunkSize(text);
  if (!f) return int(size);
  if (!KLChunkWriteHeader(f, CHUNK_TEXT, size)) return 0;
  std::vector<uint8_t> bytes(size_t(text.size()) * 2 + 2, 0);
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t u = text.at(i).unicode();
    bytes[size_t(i) * 2] = uint8_t(u & 0xFF);
    bytes[size_t(i) * 2 + 1] = uint8_t(u >> 8);
  }
  return KLWriteBytes(f, bytes.data(), bytes.size());
}

bool KLReadTextChunk(FILE* f, QString* text, uint32_t* size)
{
  KLChunkHeader h;
  if (!KLChunkReadHeader(f, &h) || h.id != CHUNK_TEXT || h.size <= KL_CHUNK_HEADER_SIZE) return false;
  const uint32_t payload = h.size - KL_CHUNK_HEADER_SIZE;
  const int64_t left = KLFileRemaining(f);
  if (left < 0 || int64_t(payload) > left) return false;
  std::vector<uint8_t> bytes(payload);
  if (!KLReadBytes(f, bytes.data(), payload)) return false;
  const uint32_t units = payload / 2;
  QString out;
  out.reserve(units ? qsizetype(units) - 1 : 0);
  // The last unit is taken as the terminator and never looked at, so a payload of 8 bytes yields
  // at most 3 units.
  for (uint32_t i = 0; i + 1 < units; ++i) {
    const char16_t u = char16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    if (!u) break;
    out.append(QChar(u));
  }
  *text = out;
  *size = h.size;
  return true;
}
