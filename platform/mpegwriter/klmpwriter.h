#pragma once
// The buffered file writer that puts the multiplexed MPEG stream on disk. It
// splits the stream into numbered continuation files when the multiplexer
// asks (clip.mpg, clip001.mpg, clip002.mpg, ...), records the DVD
// navigation packs the multiplexer reports, and when it is closed opens
// every piece again to fix those packs up (klmpnav.h).

#include "klmpbitstream.h"
#include "klmpnav.h"

#include "klsafefile.h"

#include <memory>
#include <string>
#include <vector>

namespace klmpstream {

// Control messages of the file writer (code, data, size). Messages that
// bring values are taken only with data of at least their size; those that
// give a number back compare the size by its low byte and leave the data
// alone when it does not match.
enum : uint32_t {
  kCtlVobuEnd = 0xE0000,        // in: sequence end, extra sectors, extra duration (32-bit each)
  kCtlBytesWritten = 0xF0010,   // out: 64-bit bytes of the current piece, size 8
  kCtlFlush = 0xF0020,
  kCtlSplit = 0xF0040,
  kCtlRecordStart = 0xF1000,
  kCtlRecordPack = 0xF2000,     // in: 32-bit sector, 32-bit duration
  kCtlPieceValue = 0xF4000,     // in: 32-bit VOB video end time of the piece
  kCtlNoFixUp = 0xF8000,
  kCtlContinuations = 0xF00001, // out: 32-bit count, size 4
  kCtlFileName = 0xF00002,      // out: the current name with its NUL, size = capacity
};

// Packs recorded at most; later ones are not fixed up.
constexpr size_t kMaxNavPacks = 50400;

// The continuation name after `name`: the counter is the first "000" of the
// file name (not of its folders), put before the last '.' of the file name,
// or at its end, when there is none. `counter` is npos before the first
// split and keeps the counter's place after it. Empty past 999 pieces.
std::string NextContinuationName(const std::string& name, size_t* counter);

class FileWriter final : public Bitstream {
public:
  // Receives the writer's texts when it cannot be created.
  using Report = void (*)(const char* text);

  // Opens a new file that replaces `name` once kept with a buffer of bufferSize bytes (the savers
  // pass 65536); null, after a text to `report`, when that fails.
  static std::unique_ptr<FileWriter> create(const std::string& name, size_t bufferSize, Report report = nullptr);
  // Closes the writer when that was not done.
  ~FileWriter() override;

  size_t space() override;
  // Room for n bytes in the buffer; null when n exceeds the buffer, when
  // writing out its content failed or when there is no file.
  uint8_t* request(size_t n) override;
  // n more bytes in the buffer, at most the room it has.
  size_t commit(size_t n) override;
  // The buffer first, then the data straight to the file: n, or 0 when not
  // all of it was written.
  size_t transfer(void* data, size_t n) override;
  size_t largestRequest() override { return bufferSize; }
  int control(uint32_t code, void* data, uint32_t size) override;
  // Closes the current piece and opens the next. -1 when its file does not
  // open (the writer then writes nothing until a split succeeds) or past
  // 999 pieces (refused: the stream goes on in the current piece).
  int split() override;
  // Writes the buffer out, closes the file and fixes up the recorded pieces.
  void close(int aborted) override;
  // After the close: puts every piece under its name, all or none (the
  // saver asks only when the export ended without an error). Without it the
  // pieces are removed when the writer goes, and older files of their names
  // stay as they were. False when they could not all be kept; the report
  // then names any file that could not be put back as it was.
  bool keep(std::string* report = nullptr);
  bool writable() const override { return true; }
  // True once a write, flush, close or fix-up of any piece failed; from then
  // on request and write take nothing.
  bool failed() const { return writeFailed; }

private:
  struct Piece {
    size_t first = 0; // index of its first recorded pack
    size_t count = 0;
    uint32_t value = 0; // the VOB's video end time
    std::string name; // the new file beside its target
  };

  FileWriter() = default;
  bool flushBuffer();
  bool closeFile();
  void fixUp();

  FILE* file = nullptr; // the current piece's
  std::vector<std::unique_ptr<KLSafeFile>> files;
  std::unique_ptr<uint8_t[]> buffer;
  size_t used = 0;
  size_t bufferSize = 0;
  uint64_t pieceBytes = 0;
  uint32_t continuations = 0;
  std::string name;
  size_t counter = std::string::npos;
  bool recording = false;
  bool noFixUp = false;
  bool writeFailed = false;
  std::vector<NavPack> packs;
  std::vector<Piece> pieces; // the last is the current one
  NavEnd end;
};

} // namespace klmpstream
