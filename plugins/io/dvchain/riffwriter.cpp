// The chunk directory, the AVI headers and the type-1 DV layout; every field
// goes into the file little-endian, one by one.
#include "riffwriter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace kldvchain {

namespace {

// Builds an AVI file from a directory of chunks whose positions are fixed when they are added, and
// fills them with positioned writes. init lays out the header chunks and prepares their contents
// in memory, writeFrame appends one DV frame at a time while updating the counts and indexes in
// those buffers, and finish writes the header region once the totals are known. The directory is
// the shared state: lengths grow up the parent links as frames arrive. Failed file operations
// throw RiffError, misuse throws std::logic_error.
void put16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
void put32(uint8_t* p, uint32_t v) { put16(p, v), put16(p + 2, v >> 16); }
void put64(uint8_t* p, uint64_t v) { put32(p, uint32_t(v)), put32(p + 4, uint32_t(v >> 32)); }
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

[[noreturn]] void raise(int line, long result)
{
  char text[128];
  std::snprintf(text, sizeof text, "exception in %s, line %d: function returned %ld", "riffwriter.cpp", line, result);
  throw RiffError(text);
}

} // namespace

RiffWriter::RiffWriter(const std::string& path)
{
  // A new file beside the target: an export that fails leaves the older
  // file of that name as it was, never a file without its sizes. It carries
  // the export mark: a crash's leftover is tidied, never taken for a take.
  file = std::make_unique<KLSafeFile>(path.c_str(), KLSafeRole::Export);
  fd = file->file() ? fileno(file->file()) : -1;
  // The descriptor is borrowed from the stream that KLSafeFile holds, so it must not be closed
  // here. A missing stream gives -1 and raises.
  if (fd < 0) raise(__LINE__, fd);
}

RiffWriter::~RiffWriter() = default;

void RiffWriter::close()
{
  const bool open = fd >= 0;
  // Cleared before the close is tried, so a second call does nothing, even after the first one
  // threw.
  fd = -1;
  if (open && !file->close()) raise(__LINE__, -1);
}

void RiffWriter::checkIndex(int i) const
{
  if (!(i >= 0 && i < int(directory.size()))) throw std::logic_error("i >= 0 && i < (int)directory.size()");
}

void RiffWriter::writeAt(int64_t at, const uint8_t* data, size_t size, int line)
{
  // A short write continues with the rest; an interrupted one is tried again. A result of 0 also
  // raises, or the loop would never end.
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) raise(line, long(n));
    data += n, size -= size_t(n), at += n;
  }
}

int RiffWriter::addEntry(uint32_t type, uint32_t name, int32_t length, int parent)
{
  RiffEntry e{type, name, length, 0, parent, 0};
  if (parent != -1) {
    checkIndex(parent);
    // The new chunk goes to the current end of its parent, so this must be read before the loop
    // below lengthens the parent. Nothing already placed is moved: only a list that ends the file
    // may still grow.
    e.offset = directory[size_t(parent)].offset + directory[size_t(parent)].length + 8;
    // Each ancestor gains the data plus the 8 header bytes. Adding "strl" with length 4 under
    // "hdrl" adds 12 to "hdrl", "RIFF" and "FILE".
    for (int p = parent; p != -1; p = directory[size_t(p)].parent) directory[size_t(p)].length += length + 8;
  }
  directory.push_back(e);
  return int(directory.size()) - 1;
}

void RiffWriter::setEntry(int i, uint32_t type, uint32_t name, int32_t length, int32_t offset, int parent)
{
  checkIndex(i);
  RiffEntry& e = directory[size_t(i)];
  // Replaces the fields as given; the parents' lengths and the other entries' offsets are not
  // recalculated.
  e.type = type, e.name = name, e.length = length, e.offset = offset, e.parent = parent;
}

RiffEntry RiffWriter::getEntry(int i) const
{
  checkIndex(i);
  return directory[size_t(i)];
}

// `data` must hold as many bytes as the entry's length. A chunk may be written again, which
// overwrites the same place.
void RiffWriter::writeChunk(int i, const uint8_t* data)
{
  checkIndex(i);
  RiffEntry& e = directory[size_t(i)];
  uint8_t head[8];
  put32(head, e.type);
  put32(head + 4, uint32_t(e.length));
  writeAt(int64_t(e.offset) - 8, head, 8, __LINE__);
  writeAt(e.offset, data, size_t(e.length), __LINE__);
  e.written = 1;
}

void RiffWriter::writeHeaders()
{
  // Entry 0 is the "FILE" root, which only anchors the offsets: its data starts at 0, so a header
  // would lie at -8.
  for (size_t i = 1; i < directory.size(); ++i) {
    RiffEntry& e = directory[i];
    if (e.written) continue;
    uint8_t head[12];
    put32(head, e.type);
    put32(head + 4, uint32_t(e.length));
    put32(head + 8, e.name);
    // A list's type word is the first 4 bytes of its data, hence 12 bytes instead of 8.
    const bool list = e.type == fourcc("RIFF") || e.type == fourcc("LIST");
    writeAt(int64_t(e.offset) - 8, head, list ? 12 : 8, __LINE__);
    e.written = 1;
  }
}

// --- type-1 DV ---------------------------------------------------------------

void DvAviType1Writer::init(AviFormat format, int)
{
  if (format != AVI_PAL && format != AVI_NTSC) throw std::logic_error("(format == AVI_PAL) || (format == AVI_NTSC)");
  const bool pal = format == AVI_PAL;
  const uint32_t buffer = pal ? 144008 : 120008;
  directory.clear();
  // The order of these calls is the order in the file. A list's children must all be added before
  // its next sibling, because that sibling's offset is taken from the length reached so far.
  fileChunk = addEntry(fourcc("FILE"), fourcc("FILE"), 0, -1);
  riffChunk = addEntry(fourcc("RIFF"), fourcc("AVI "), 4, fileChunk);
  hdrlChunk = addEntry(fourcc("LIST"), fourcc("hdrl"), 4, riffChunk);
  avihChunk = addEntry(fourcc("avih"), 0, 56, hdrlChunk);
  strlChunk = addEntry(fourcc("LIST"), fourcc("strl"), 4, hdrlChunk);
  strhChunk = addEntry(fourcc("strh"), 0, 56, strlChunk);
  strfChunk = addEntry(fourcc("strf"), 0, 32, strlChunk);
  indxChunk = addEntry(fourcc("indx"), 0, kIndexBytes, strlChunk);
  odmlChunk = addEntry(fourcc("LIST"), fourcc("odml"), 4, hdrlChunk);
  dmlhChunk = addEntry(fourcc("dmlh"), 0, 248, odmlChunk);
  // These 20 bytes align the data: "movi" gets offset 32764, so after its type word the first
  // chunk inside it starts at 32768, a multiple of 512.
  junkChunk = addEntry(fourcc("JUNK"), 0, 20, riffChunk);
  moviChunk = addEntry(fourcc("LIST"), fourcc("movi"), 4, riffChunk);
  ixChunk = -1;

  std::memset(mainHeader, 0, sizeof mainHeader);
  put32(mainHeader, pal ? 40000 : 33366);
  put32(mainHeader + 4, 3600000);
  put32(mainHeader + 8, 512);
  put32(mainHeader + 12, 0x800);
  put32(mainHeader + 24, 1);
  put32(mainHeader + 28, buffer);

  std::memset(streamHeader, 0, sizeof streamHeader);
  put32(streamHeader, fourcc("iavs"));
  put32(streamHeader + 4, fourcc("dvsd"));
  // Scale, followed by the rate: 10000000 / 400000 gives 25 frames a second, 10000000 / 333666
  // about 29.97.
  put32(streamHeader + 20, pal ? 400000 : 333666);
  put32(streamHeader + 24, 10000000);
  put32(streamHeader + 36, buffer);

  static const uint8_t palFormat[24] = {0xD0, 0x30, 0xE0, 0xD1, 0x3F, 0xCF, 0xA0, 0xFF, 0xD0, 0x3F, 0xE0, 0xD1,
                                        0x3F, 0xCF, 0xA0, 0xFF, 0xFF, 0xFF, 0x20, 0xFF, 0x3F, 0xC8, 0xFD, 0xFF};
  static const uint8_t ntscFormat[24] = {0xC0, 0x00, 0xC0, 0xC0, 0x3F, 0xCF, 0xA0, 0xFF, 0xC0, 0x01, 0xC0, 0xC0,
                                         0x3F, 0xCF, 0xA0, 0xFF, 0xFF, 0xFF, 0x80, 0xFF, 0x3F, 0xC8, 0xFC, 0xFF};
  std::memset(streamFormat, 0, sizeof streamFormat);
  std::memcpy(streamFormat, pal ? palFormat : ntscFormat, 24);

  std::memset(superIndex, 0, sizeof superIndex);
  put16(superIndex, 4);
  put32(superIndex + 8, fourcc("00__"));

  std::memset(odmlHeader, 0, sizeof odmlHeader);
  put32(odmlHeader, 0xFFFFFFFF);
  frames = 0, superCount = 0, ixEntries = 0;
}

void DvAviType1Writer::setFrameCount(uint32_t n)
{
  // Three headers carry the same count. Only the buffers change here; finish() puts them in the
  // file.
  put32(mainHeader + 16, n);
  put32(streamHeader + 32, n);
  put32(odmlHeader, n);
}

void DvAviType1Writer::writeFrame(klio::DvFrameAudio& frame)
{
  frame.frame = frame.buffer();
  const int32_t size = frame.frameSize();
  if (frames % kFramesPerIndex == 0) {
    // The index that is now full goes to its reserved place before its buffer is cleared for the
    // next one, first at frame 4028.
    if (ixChunk != -1) writeChunk(ixChunk, stdIndex);
    ixChunk = addEntry(fourcc("ix00"), 0, int32_t(sizeof stdIndex), moviChunk);
    const RiffEntry ix = getEntry(ixChunk);
    std::memset(stdIndex, 0, sizeof stdIndex);
    put16(stdIndex, 2);
    stdIndex[3] = 1;
    put32(stdIndex + 8, fourcc("00__"));
    // Frame positions are stored relative to the end of this index, where its first frame chunk
    // begins.
    put64(stdIndex + 12, uint64_t(ix.offset) + sizeof stdIndex);
    ixEntries = 0;
    if (superCount >= kSuperEntries) throw std::logic_error("super index full");
    uint8_t* e = superIndex + 24 + 16 * superCount;
    put64(e, uint64_t(ix.offset) - 8);
    put32(e + 8, 32256);
    put32(e + 12, 0);
    put32(superIndex + 4, uint32_t(++superCount));
  }
  const int chunk = addEntry(fourcc("00__"), 0, size, moviChunk);
  writeChunk(chunk, frame.buffer());
  // Frame, filler and their two 8-byte headers together fill whole 512-byte blocks. For 144000
  // bytes: 282 * 512 - 144000 - 16 = 368.
  const int32_t filler = (size / 512 + 1) * 512 - size - 16;
  const std::vector<uint8_t> zeros(size_t(filler), 0);
  writeChunk(addEntry(fourcc("JUNK"), 0, filler, moviChunk), zeros.data());
  setFrameCount(uint32_t(++frames));

  const uint32_t dataAt = uint32_t(getEntry(chunk).offset);
  const uint64_t base = uint64_t(get32(stdIndex + 12)) | uint64_t(get32(stdIndex + 16)) << 32;
  uint8_t* entry = stdIndex + 24 + 8 * ixEntries;
  // The first frame under an index gets 8, the header of its own chunk; in PAL the second gets
  // 144384 + 8 = 144392.
  put32(entry, uint32_t(dataAt - base));
  put32(entry + 4, uint32_t(size));
  put32(stdIndex + 4, ++ixEntries);
  // superCount already includes the current index, so its entry is the one before; its last field
  // counts the frames under it.
  uint8_t* duration = superIndex + 24 + 16 * (superCount - 1) + 12;
  put32(duration, get32(duration) + 1);
}

void DvAviType1Writer::finish()
{
  // Call once, after the last frame: writeHeaders() marks the lists as written and would skip them
  // later, leaving old lengths in the file.
  writeChunk(avihChunk, mainHeader);
  writeChunk(strhChunk, streamHeader);
  writeChunk(strfChunk, streamFormat);
  writeChunk(indxChunk, superIndex);
  writeChunk(dmlhChunk, odmlHeader);
  if (ixChunk != -1) writeChunk(ixChunk, stdIndex);
  writeHeaders();
}

} // namespace kldvchain
