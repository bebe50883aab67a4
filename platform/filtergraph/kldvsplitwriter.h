#pragma once
// "DV Split Writer": the capture branch of a DV capture written straight
// from its interleaved DV frames as type-1 DV AVI files, one after the other:
// a new file when the next frame would take the file past its size, or, with
// scene detection, where the recording date and time in the frames jump (a
// new scene on the tape). Every file is written beside its place and takes
// its place when it is whole. A write that fails (a full disk, a file-size
// limit) ends the file with the whole frames it holds, puts it in place and
// posts EC_ERRORABORT; so do stopping and the end of the stream, without
// the event. Also here: the recovery of the frames that a writer cut off
// (the program ended) left in its temporary file.
#include "klcom.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fg {

extern const Guid CLSID_DvSplitWriter, IID_IDvSplitWriter;

class IDvSplitWriter : public virtual Unknown {
public:
  // Bytes a file holds at most; 0 or beyond the 4 GB of a FAT file (the
  // limit of the smallest file system a capture folder may be on): just
  // under 4 GB.
  virtual HRESULT SetSplitBytes(int64_t bytes) = 0;
  virtual HRESULT SetSceneSplit(bool on) = 0;
  // The files put in place since the filter was made, in recording order;
  // S_FALSE when since the run began a write failed or a file could not be
  // put in place (the files listed hold the frames kept).
  virtual HRESULT GetFiles(std::vector<std::string>* files) = 0;
};

// The largest file the writer makes: under FAT's 4 GB.
constexpr int64_t kDvSplitMaxBytes = 4000000LL * 1024;

// The name of file n of a split capture: n 0 is the name itself, then the
// base name followed by two digits (three and more beyond 99) and the
// extension ("take.avi", "take01.avi", "take02.avi", ...).
std::string DvPieceName(const std::string& name, int n);

// The recording date and time a DV frame carries (its VAUX packs 0x62 and
// 0x63, else those of its subcode), in seconds on a calendar without time
// zone; none when the frame carries no valid date and time.
std::optional<int64_t> DvRecordingTime(const uint8_t* frame, size_t size);

// Reads up to n bytes at a position of a file; the bytes read (0 at its end
// or on an error).
using ByteReader = std::function<size_t(int64_t at, uint8_t* to, size_t n)>;

// The whole DV frames a cut-off type-1 DV AVI holds: the positions of their
// data, in file order, found by their chunk headers ("00__" or "00dc"
// followed by a DV frame's size) and checked to begin as a DV frame does.
// Reads `size` bytes at most, a chunk header at a time; frames of one line
// system only (that of the first frame found).
std::vector<int64_t> DvScanFrames(const ByteReader& read, int64_t size, uint32_t* frameBytes);

// Writes the frames a cut-off file holds as a new type-1 DV AVI at target,
// which must not exist (it is never replaced). The frames written; 0 (and
// no target) when the file holds none, -1 when it cannot be read or the new
// file cannot be written.
int64_t DvRecoverFile(const std::string& cutOff, const std::string& target);

} // namespace fg
