#pragma once
// Writing type-1 DV AVI files: a RIFF chunk directory whose positions are
// all known in advance, the AVI main header with an OpenDML super index, and
// the DV layer that appends whole frames, each padded to 512 bytes, under
// standard indexes of 4028 frames. The header region is written by finish().

#include "kldvaudio.h"
#include "klsafefile.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kldvchain {

// A failed file operation: "exception in %s, line %d: function returned %d".
class RiffError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct RiffEntry {
  uint32_t type = 0, name = 0; // name: the list type of "RIFF" and "LIST", else 0
  int32_t length = 0;          // data bytes so far, a list's type word included
  int32_t offset = 0;          // position of the data; the header lies 8 before
  int32_t parent = -1;
  int32_t written = 0;
};

constexpr uint32_t fourcc(const char (&s)[5]) { return s[0] | s[1] << 8 | s[2] << 16 | uint32_t(s[3]) << 24; }

class RiffWriter {
public:
  // Opens a new file that replaces `path` once it is committed; RiffError
  // when it cannot.
  explicit RiffWriter(const std::string& path);
  virtual ~RiffWriter();
  RiffWriter(const RiffWriter&) = delete;
  RiffWriter& operator=(const RiffWriter&) = delete;

  virtual int addEntry(uint32_t type, uint32_t name, int32_t length, int parent);
  virtual void setEntry(int i, uint32_t type, uint32_t name, int32_t length, int32_t offset, int parent);
  virtual RiffEntry getEntry(int i) const;
  virtual void writeChunk(int i, const uint8_t* data);
  virtual void writeHeaders();

  // Closes the file, flushed to the disk; RiffError when the close reports
  // a failed write.
  void close();
  // The closed file, for its commit; the writer keeps nothing.
  std::unique_ptr<KLSafeFile> release() { return std::move(file); }

protected:
  void writeAt(int64_t at, const uint8_t* data, size_t size, int line);
  void checkIndex(int i) const;
  std::vector<RiffEntry> directory;
  std::unique_ptr<KLSafeFile> file;
  int fd = -1;
};

enum AviFormat { AVI_PAL = 0, AVI_NTSC = 1 };

class AviFile : public RiffWriter {
public:
  using RiffWriter::RiffWriter;

protected:
  static constexpr int kSuperEntries = 2014;
  static constexpr int kIndexBytes = 24 + 16 * kSuperEntries; // 32248
  uint8_t mainHeader[56] = {};
  uint8_t superIndex[kIndexBytes] = {};
  int fileChunk = -1, riffChunk = -1, hdrlChunk = -1, avihChunk = -1, moviChunk = -1, indxChunk = -1,
      ixChunk = -1, junkChunk = -1;
};

class DvAviType1Writer : public AviFile {
public:
  using AviFile::AviFile;
  static constexpr int kFramesPerIndex = 4028;

  void init(AviFormat format, int audioRate);
  // Appends the frame in the object's own buffer, as long as its DSF flag says.
  void writeFrame(klio::DvFrameAudio& frame);
  void finish();
  int64_t framesWritten() const { return frames; }

private:
  void setFrameCount(uint32_t n);
  uint8_t stdIndex[24 + 8 * kFramesPerIndex] = {}; // 32248
  uint8_t streamHeader[56] = {};
  uint8_t streamFormat[32] = {};
  uint8_t odmlHeader[248] = {};
  int strlChunk = -1, strhChunk = -1, strfChunk = -1, odmlChunk = -1, dmlhChunk = -1;
  int64_t frames = 0;
  int superCount = 0;
  uint32_t ixEntries = 0;
};

} // namespace kldvchain
