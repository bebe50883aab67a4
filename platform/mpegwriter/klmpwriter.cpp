/*
 * Written bytes gather in one buffer, which goes to the current piece when a request finds too
 * little room and on flush, transfer, split and close. Messages from the multiplexer arrive
 * through control(): a split ends one piece and opens the next, while recorded packs go into one
 * list shared by the pieces, each holding its own range of it. close() needs that list to reopen
 * the pieces for the fix-up, and keep() works only after close(). A failed write sets writeFailed,
 * which is never cleared, not even by a split.
 */
#include "klmpwriter.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include <unistd.h>

namespace klmpstream {

namespace {

// Formats twice, first without a buffer to learn the length, then into a string of that size. The
// first pass uses up its va_list, so the second needs the copy.
[[gnu::format(printf, 2, 3)]] void say(FileWriter::Report report, const char* format, ...)
{
  if (!report) return;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n >= 0) {
    std::string text(size_t(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(size_t(n));
    report(text.c_str());
  }
  va_end(again);
}

uint32_t get32(const void* data, size_t k)
{
  // The message data need not be aligned for 32-bit reads, hence the copy. Word k starts at byte 4
  // * k, so k = 2 reads bytes 8 to 11.
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(data) + 4 * k, 4);
  return v;
}

} // namespace

// For "clip.mpg" and a counter of npos, "000" goes in before the dot, is found at 4 and counts up
// to "clip001.mpg". Later calls get 4 back and only count.
std::string NextContinuationName(const std::string& name, size_t* counter)
{
  std::string next = name;
  size_t at = *counter;
  if (at == std::string::npos) {
    const size_t slash = next.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    if (next.find("000", base) == std::string::npos) {
      const size_t dot = next.rfind('.');
      // A dot before base belongs to a folder: "a.b/clip" becomes "a.b/clip000".
      next.insert(dot != std::string::npos && dot >= base ? dot : next.size(), "000");
    }
    at = next.find("000", base);
  }
  // Leaves before *counter is written, so a refusal changes nothing for the caller.
  if (at + 3 > next.size() || next.compare(at, 3, "999") == 0) return {};
  // Counts from the last digit with carry: in "099" both nines pass '9' and turn to '0', then the
  // first digit becomes 1, giving "100".
  for (size_t d = at + 3; d-- > at;) {
    if (++next[d] <= '9') break;
    next[d] = '0';
  }
  *counter = at;
  return next;
}

std::unique_ptr<FileWriter> FileWriter::create(const std::string& name, size_t bufferSize, Report report)
{
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<FileWriter> w(new (std::nothrow) FileWriter);
  if (!w) {
    say(report, "Unable to allocate memory for buffstream file %s.", name.c_str());
    return nullptr;
  }
  w->files.push_back(std::make_unique<KLSafeFile>(name.c_str(), KLSafeRole::Export));
  w->file = w->files.back()->file();
  if (!w->file) {
    say(report, "BUFSTRM:Unable to open file %s for writing.", name.c_str());
    return nullptr;
  }
  w->buffer.reset(new (std::nothrow) uint8_t[std::max<size_t>(bufferSize, 1)]);
  if (!w->buffer) {
    say(report, "Unable to allocate memory for bitstream buffer=%d", int(std::min<size_t>(bufferSize, INT32_MAX)));
    return nullptr;
  }
  w->bufferSize = bufferSize;
  w->name = name;
  return w;
}

FileWriter::~FileWriter() { close(0); }

bool FileWriter::flushBuffer()
{
  const size_t n = used;
  // Emptied before the write: bytes of a failed write are dropped and not tried again.
  used = 0;
  if (!file || n == 0 || std::fwrite(buffer.get(), 1, n, file) == n) return true;
  writeFailed = true;
  return false;
}

// The C library may hold back the last bytes until the file is closed: a
// full disk can show only then.
bool FileWriter::closeFile()
{
  bool ok = flushBuffer();
  if (!files.back()->close()) ok = false;
  file = nullptr;
  if (!ok) writeFailed = true;
  return ok;
}

size_t FileWriter::space() { return file ? bufferSize - used : 0; }

uint8_t* FileWriter::request(size_t n)
{
  // Nothing more is taken once a write failed: the stream has a hole.
  if (!file || writeFailed || n > bufferSize) return nullptr;
  // n fits the whole buffer by now, so one flush always makes enough room. The flush reuses the
  // buffer from its start, so a pointer from an earlier request must not be used after the next
  // one.
  if (bufferSize - used < n && !flushBuffer()) return nullptr;
  return buffer.get() + used;
}

size_t FileWriter::commit(size_t n)
{
  if (!file) return 0;
  n = std::min(n, bufferSize - used);
  used += n;
  // Counted while still in the buffer, so kCtlBytesWritten includes bytes that have not reached
  // the file.
  pieceBytes += n;
  return n;
}

size_t FileWriter::transfer(void* data, size_t n)
{
  // The buffer holds older bytes of the stream and must go out first. With n == 0 the call still
  // empties it.
  if (!file || writeFailed || !flushBuffer() || n == 0) return 0;
  const size_t written = std::fwrite(data, 1, n, file);
  pieceBytes += written;
  if (written != n) writeFailed = true;
  return written == n ? n : 0;
}

int FileWriter::control(uint32_t code, void* data, uint32_t size)
{
  // Out sizes are compared by their low byte, as the libraries pass them.
  const uint32_t low = size & 0xFF;
  switch (code) {
  case kCtlVobuEnd:
    if (recording && data && size >= 12) {
      // One end record serves the whole set; a later message replaces the mode and extra sectors
      // of an earlier one.
      end.mode = get32(data, 0) ? 2 : 1;
      end.extraSectors = get32(data, 1);
      // Before the first pack there is no VOBU to lengthen.
      if (!packs.empty()) packs.back().duration += get32(data, 2);
    }
    return 0;
  case kCtlBytesWritten:
    if (data && low == 8) std::memcpy(data, &pieceBytes, 8);
    return 0;
  case kCtlFlush:
    if (file && (!flushBuffer() || std::fflush(file) != 0)) writeFailed = true;
    return 0;
  case kCtlSplit:
    return split();
  case kCtlRecordStart:
    if (!recording && file) {
      try {
        // Taking room for the full list now means that adding a pack never allocates. When memory
        // is short, recording stays off and the stream is written without a fix-up.
        packs.reserve(kMaxNavPacks);
        pieces.push_back(Piece{0, 0, 0, files.back()->tempName()});
        recording = true;
      } catch (const std::bad_alloc&) {
        packs = {};
        pieces = {};
      }
    }
    return 0;
  case kCtlRecordPack:
    // Packs reported while no piece is open belong to no file.
    if (recording && file && data && size >= 8 && packs.size() < kMaxNavPacks) {
      packs.push_back(NavPack{get32(data, 0), get32(data, 1)});
      ++pieces.back().count;
    }
    return 0;
  case kCtlPieceValue:
    if (recording && file && data && size >= 4) pieces.back().value = get32(data, 0);
    return 0;
  case kCtlNoFixUp:
    noFixUp = true;
    return 0;
  case kCtlContinuations:
    if (data && low == 4) std::memcpy(data, &continuations, 4);
    return 0;
  case kCtlFileName:
    if (!data || name.size() + 1 > size) return -1;
    std::memcpy(data, name.c_str(), name.size() + 1);
    return 0;
  default:
    return 0;
  }
}

int FileWriter::split()
{
  // A null file cannot stand for a closed writer, since a failed split leaves one too; the
  // released buffer can.
  if (!buffer) return -1; // closed
  // Works on a copy, so past the last number the name, the counter and the open piece stay as they
  // were.
  size_t at = counter;
  const std::string next = NextContinuationName(name, &at);
  if (next.empty()) return -1;
  if (file) closeFile();
  used = 0;
  // Name and counter move on before the open is tried: if "clip001.mpg" does not open, the next
  // split tries "clip002.mpg".
  name = next;
  counter = at;
  files.push_back(std::make_unique<KLSafeFile>(name.c_str(), KLSafeRole::Export));
  file = files.back()->file();
  if (!file) {
    files.pop_back();
    return -1;
  }
  ++continuations;
  pieceBytes = 0;
  // The new piece starts where the shared list ends: after 120 packs its first is 120, so the
  // ranges never overlap.
  if (recording) pieces.push_back(Piece{packs.size(), 0, 0, files.back()->tempName()});
  return 0;
}

void FileWriter::close(int)
{
  // The file must be written out and closed before fixUp() opens it again by name. A second
  // close() finds no file and no recording, and does nothing more.
  if (file) closeFile();
  if (recording && !noFixUp) fixUp();
  recording = false;
  pieces = {};
  packs = {};
  buffer.reset();
}

void FileWriter::fixUp()
{
  for (const Piece& p : pieces) {
    FILE* f = std::fopen(p.name.c_str(), "r+b");
    if (!f) continue;
    // A piece whose packs could not be rewritten plays, but a player
    // cannot search it: the export did not end as it should.
    bool fixed = FixUpPiece(f, std::span<const NavPack>(packs).subspan(p.first, p.count), p.value, end);
    // The piece went to the disk before; its packs must follow it there.
    if (std::fflush(f) != 0 || fsync(fileno(f)) != 0) fixed = false;
    // fclose stands first in the test so that the file is closed even when the fix-up failed.
    if (std::fclose(f) != 0 || !fixed) writeFailed = true;
  }
}

bool FileWriter::keep(std::string* report)
{
  if (file || files.empty()) return false;
  std::vector<KLSafeFile*> all;
  for (const auto& f : files) all.push_back(f.get());
  // A set kept beside its names (taken meanwhile) is finished too.
  return KLSafeCommitAll(all.data(), all.size(), report) != 0 || all[0]->placement().finished();
}

} // namespace klmpstream
