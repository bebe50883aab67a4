#include "kvdvstill.h"

#include "kldvcodec.h"

#include <cstring>

namespace {

constexpr long kNtscFrame = 120000;
constexpr long kPalFrame = 144000;
// Chunk headers looked at before the search gives up: a DV AVI's first frame
// follows a handful of headers.
constexpr int kMaxChunks = 4096;

bool readHeader(std::FILE* f, char id[4], uint32_t* size)
{
  uint8_t h[8];
  if (std::fread(h, 1, 8, f) != 8) return false;
  std::memcpy(id, h, 4);
  *size = uint32_t(h[4]) | uint32_t(h[5]) << 8 | uint32_t(h[6]) << 16 | uint32_t(h[7]) << 24;
  return true;
}

bool readTag(std::FILE* f, char tag[4]) { return std::fread(tag, 1, 4, f) == 4; }

bool is(const char a[4], const char* b) { return std::memcmp(a, b, 4) == 0; }

// Skips a chunk's data and its pad byte.
bool skip(std::FILE* f, uint32_t size)
{
  return std::fseek(f, long(size) + long(size & 1), SEEK_CUR) == 0;
}

} // namespace

bool KVFirstDvFrame(std::FILE* f, std::vector<uint8_t>* frame)
{
  if (!f || !frame) return false;
  if (std::fseek(f, 0, SEEK_SET) != 0) return false;
  char id[4], tag[4];
  uint32_t size = 0;
  if (!readHeader(f, id, &size) || !is(id, "RIFF") || !readTag(f, tag) || !is(tag, "AVI ")) return false;
  // Walk the top level to 'movi', then its chunks; 'rec ' lists inside it
  // are entered.
  bool inMovi = false;
  for (int n = 0; n < kMaxChunks; ++n) {
    if (!readHeader(f, id, &size)) return false;
    if (is(id, "LIST")) {
      if (size < 4 || !readTag(f, tag)) return false;
      if (is(tag, "movi")) inMovi = true;
      if (inMovi && (is(tag, "movi") || is(tag, "rec "))) continue;
      if (!skip(f, size - 4)) return false;
      continue;
    }
    if (is(id, "RIFF")) {
      // An OpenDML continuation: its 'movi' follows its tag.
      if (size < 4 || !readTag(f, tag)) return false;
      continue;
    }
    if (inMovi && (size == kNtscFrame || size == kPalFrame)) {
      frame->resize(size);
      return std::fread(frame->data(), 1, size, f) == size;
    }
    if (!skip(f, size)) return false;
  }
  return false;
}

QImage KVFirstDvPicture(const QString& fileName)
{
  std::FILE* f = std::fopen(fileName.toLocal8Bit().constData(), "rb");
  if (!f) return QImage();
  std::vector<uint8_t> frame;
  const bool found = KVFirstDvFrame(f, &frame);
  std::fclose(f);
  if (!found) return QImage();
  const int height = frame.size() == size_t(kPalFrame) ? 576 : 480;
  QImage picture(720, height, QImage::Format_ARGB32);
  if (picture.isNull()) return QImage();
  kldv::Decoder decoder;
  decoder.decode(frame.data(), int(frame.size()), picture.bits(), picture.bytesPerLine(), 720, height);
  // The decoder's alpha is not a picture's: shown opaque.
  return picture.convertToFormat(QImage::Format_RGB32);
}
