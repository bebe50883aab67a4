#pragma once
// Inside the version-3 import: the reader of one old file, its timecodes, the
// steps of the import and its two name tables.
//
// The reader never reads outside the file nor outside the chunk it found:
// every read is checked against the chunk's remaining bytes (which never
// reach past the end of the file), and a read that does not fit takes
// nothing and leaves remaining at 0, so the loop over the chunk's records
// ends there.

#include "klimportold.h"

#include <cstdint>
#include <string>
#include <vector>

// A chunk tag from its bytes in file order.
constexpr uint32_t KLOldTag(char a, char b, char c = 0, char d = 0)
{
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

// Size of the main chunk's settings block, and the two fields the import uses.
constexpr int KL_OLD_SETTINGS_SIZE = 3738;
constexpr int KL_OLD_SETTINGS_COUNT = 8;       // signed 32-bit: additional tracks
constexpr int KL_OLD_SETTINGS_RATE = 84;       // 64-bit float: frames per second
// The settings count is used within these bounds, so a damaged file cannot
// make the import add groups without end.
constexpr int KL_OLD_MAX_COUNT = 1000;

struct KLOldProjectReader {
  const uint8_t* contents = nullptr;
  uint8_t loaded = 0;
  uint8_t ownsContents = 0;
  int32_t size = 0;
  int32_t position = 0;
  int32_t chunkSize = 0;
  int32_t remaining = 0;
  std::string path;            // as opened, with the default extension when added

  KLOldProjectReader() = default;
  KLOldProjectReader(const KLOldProjectReader&) = delete;
  KLOldProjectReader& operator=(const KLOldProjectReader&) = delete;
  ~KLOldProjectReader() { close(); }

  // Reads the whole file; a path holding no '.' anywhere gets the default
  // extension first. Without a readable regular file only `loaded` is clear.
  void open(const char* path, const char* defaultExtension);
  // Reads from bytes the caller keeps (not owned, not freed).
  void openBytes(const uint8_t* data, size_t n);
  // Finds the first chunk with the tag, searching from the start of the
  // file; on success the position is at its payload and remaining counts the
  // payload bytes the file still holds. 1 when found.
  int findChunk(uint32_t tag);
  // Each read takes its bytes and advances, or, when they do not fit in the
  // chunk, takes nothing, sets remaining to 0 and answers false.
  bool read(void* dest, int32_t n);
  bool skip(int64_t n);
  bool readU32(uint32_t* v);
  bool readI32(int32_t* v);
  // A string of any length, kept whole.
  bool readString(std::string* dest);
  // A counted block; copied when dest is not null, else only read past.
  bool readBlock(std::vector<uint8_t>* dest);
  // A counted block copied only when its length is the expected one; read
  // past in any case.
  bool readBlockOfSize(void* dest, uint32_t expected);
  void close();

private:
  bool fail();
  std::vector<uint8_t> own;
};

struct KLOldTimecode {
  int32_t hours = 0, minutes = 0, seconds = 0, frames = 0;
  double rate = 0;

  void clear() { *this = KLOldTimecode(); }
  // The five bytes, normalised by their own rate.
  bool read(KLOldProjectReader& reader);
  void normalise();
  // Seconds at the project's frame rate (not the timecode's own).
  long double secondsAt(long double frameRate) const;
};

// The project's frame rate of a settings block: the new project's rate when
// the block's is not a positive finite number.
double KLOldFrameRate(const uint8_t* settings, const KLProject* project);
// The settings count, within 0..KL_OLD_MAX_COUNT.
int KLOldTrackCount(const uint8_t* settings);

// Tag of a track chunk; 0 when the index has none. Side 1 video, 0 sound.
uint32_t KLOldTrackTag(int side, int index);

// Imports every object record of one track chunk; 0 when the index has no
// tag or the file no such chunk.
int KLImportOldTrackChunk(KLOldProjectReader& reader, KLProject* project, int index, const uint8_t* settings,
                          int side);
// Reads one object record and makes its clips, transition and filters.
void KLImportOldObject(KLOldProjectReader& reader, KLProject* project, const uint8_t* settings, int side,
                       int group);
// Steps 2 to 7 of the import on an open reader, into a project made by the
// table's newTimelineProject.
void KLImportOldInto(KLOldProjectReader& reader, KLProject* project);

// The native short name for an old transition's or filter's file name; null
// when the first key found in it has no native name, or none is found.
const char* KLOldTransitionName(const char* oldName);
const char* KLOldFilterName(const char* oldName);
