// The DVD navigation fix-up of the MPEG stream writer over arbitrary piece
// bytes and an arbitrary list of (sector, duration) pairs. Beyond staying
// clean under the sanitizers, the fix-up must leave the piece's length alone
// and change bytes only inside the navigation fields of packs that lie
// wholly in the piece.
//
// Input: end mode, extra sectors (32-bit), the piece's value (32-bit), the
// pack count (16-bit), then per pack its sector and duration (32-bit each,
// little-endian), then the piece's bytes. A sector with its top bit clear is
// taken modulo the piece's sectors + 1, so most packs land in the piece.
#include "klmpnav.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// A file in memory that behaves as one on disk: reads stop at its end,
// seeks may go past it and writes there make it longer.
struct Memory {
  std::vector<uint8_t> bytes;
  off64_t pos;
};

ssize_t memRead(void* c, char* buf, size_t n)
{
  auto* m = static_cast<Memory*>(c);
  if (m->pos >= off64_t(m->bytes.size())) return 0;
  n = std::min(n, m->bytes.size() - size_t(m->pos));
  std::memcpy(buf, m->bytes.data() + m->pos, n);
  m->pos += off64_t(n);
  return ssize_t(n);
}

ssize_t memWrite(void* c, const char* buf, size_t n)
{
  auto* m = static_cast<Memory*>(c);
  if (size_t(m->pos) + n > m->bytes.size()) m->bytes.resize(size_t(m->pos) + n);
  std::memcpy(m->bytes.data() + m->pos, buf, n);
  m->pos += off64_t(n);
  return ssize_t(n);
}

int memSeek(void* c, off64_t* offset, int whence)
{
  auto* m = static_cast<Memory*>(c);
  const off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : off64_t(m->bytes.size());
  // Far beyond any piece here; keeps a stray write from allocating gigabytes.
  if (base + *offset < 0 || base + *offset > (off64_t(1) << 26)) return -1;
  m->pos = *offset = base + *offset;
  return 0;
}

int memClose(void*) { return 0; }

const cookie_io_functions_t kMemoryFile = {memRead, memWrite, memSeek, memClose};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  using namespace klmpstream;
  if (size < 11) return 0;
  NavEnd end;
  end.mode = data[0] % 3;
  end.extraSectors = le32(data + 1);
  const uint32_t value = le32(data + 5);
  size_t count = size_t(data[9]) | size_t(data[10]) << 8;
  data += 11, size -= 11;
  // A couple of thousand packs show every search; more only slow the run.
  count = std::min({count, size / 8, size_t(2000)});
  const uint8_t* list = data;
  const uint8_t* piece = data + count * 8;
  const size_t pieceSize = size - count * 8;
  const uint32_t sectors = uint32_t(pieceSize / kSectorSize);

  std::vector<NavPack> packs(count);
  for (size_t k = 0; k < count; ++k) {
    const uint32_t raw = le32(list + 8 * k);
    packs[k].sector = raw & 0x80000000u ? raw : raw % (sectors + 1);
    packs[k].duration = le32(list + 8 * k + 4);
  }

  Memory m{std::vector<uint8_t>(piece, piece + pieceSize), 0};
  if (FILE* f = fopencookie(&m, "r+", kMemoryFile)) {
    FixUpPiece(f, packs, value, end);
    std::fclose(f);
  }
  if (m.bytes.size() != pieceSize) std::abort(); // the piece grew
  const std::vector<uint8_t>& after = m.bytes;

  std::vector<uint8_t> field(pieceSize, 0);
  const auto allow = [&](uint64_t from, uint64_t n) { std::fill_n(field.begin() + long(from), n, 1); };
  for (const NavPack& p : packs) {
    const uint64_t at = uint64_t(p.sector) * kSectorSize;
    if (at + kSectorSize > pieceSize) continue;
    allow(at + kNavVobuEndPtm, 8);
    allow(at + kNavVobuEndAddress, 4);
    allow(at + kNavVobVideoEndPtm, 4);
    allow(at + kNavSearchTable, 42 * 4);
  }
  for (size_t k = 0; k < pieceSize; ++k)
    if (after[k] != piece[k] && !field[k]) std::abort();
  return 0;
}
