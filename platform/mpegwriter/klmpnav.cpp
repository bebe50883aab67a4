/*
 * Patches the navigation packs of a finished piece in place, filling in end times and the jumps to
 * neighbouring VOBUs as distances in sectors. SearchTable turns the packs' durations into running
 * sums once, so a search by time is a binary search over them. FixUpPiece builds one table for the
 * piece, then walks the packs in order and overwrites fields at fixed offsets within each pack's
 * sector.
 */
#include "klmpnav.h"

#include <algorithm>

namespace klmpstream {

// Must stay in descending order: at() walks it from the end and takes each result as the next
// shorter search for the following, longer interval.
const std::array<uint32_t, 19> kNavIntervals = {10800000, 5400000, 2700000, 900000, 675000, 630000, 585000,
                                                540000,   495000,  450000,  405000, 360000, 315000, 270000,
                                                225000,   180000,  135000,  90000,  45000};

namespace {

constexpr uint32_t kLongFrom = 900000; // from 10 s on, entries are encoded as long jumps
constexpr uint32_t kNone = 0x3FFFFFFF;
constexpr uint32_t kNoneButMore = 0x7FFFFFFF;
constexpr uint32_t kNoVideo = 0xBFFFFFFF;

uint32_t near(uint32_t distance) { return (distance & 0x3FFFFFFF) | 0x80000000; }

uint32_t jump(uint32_t distance, uint32_t interval)
{
  return interval >= kLongFrom ? distance | 0xC0000000 : near(distance);
}

void putBE(uint8_t* p, uint32_t v)
{
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

bool seek(FILE* f, uint64_t at) { return fseeko(f, off_t(at), SEEK_SET) == 0; }

bool put(FILE* f, uint64_t at, const uint8_t* p, size_t n) { return seek(f, at) && fwrite(p, 1, n, f) == n; }

bool put32(FILE* f, uint64_t at, uint32_t v)
{
  uint8_t b[4];
  putBE(b, v);
  return put(f, at, b, 4);
}

} // namespace

// There is one more sum than packs, so the last one is the length of the whole piece. Only a view
// of the packs is kept, so the caller's array must outlive the table.
SearchTable::SearchTable(std::span<const NavPack> p) : packs(p), before(p.size() + 1, 0)
{
  for (size_t k = 0; k < packs.size(); ++k) before[k + 1] = before[k] + packs[k].duration;
}

// The first j in (i, n] whose VOBUs i .. j-1 last at least the interval: the
// search ends at VOBU j - 1.
int64_t SearchTable::forward(size_t i, uint64_t interval) const
{
  const auto from = before.begin() + i + 1;
  // With VOBUs of 45000 each, i = 0 and an interval of 90000, the first sum to reach 90000 is
  // before[2], so the result is VOBU 1.
  const auto j = std::lower_bound(from, before.end(), before[i] + interval);
  return j == before.end() ? -1 : int64_t(j - before.begin()) - 1;
}

// The last k in [0, i) whose VOBUs k .. i-1 last at least the interval.
int64_t SearchTable::backward(size_t i, uint64_t interval) const
{
  // Without this test the unsigned subtraction below would wrap when less than the interval
  // precedes VOBU i.
  if (before[i] < interval) return -1;
  const auto end = before.begin() + i;
  const auto k = std::upper_bound(before.begin(), end, before[i] - interval);
  return k == before.begin() ? -1 : int64_t(k - before.begin()) - 1;
}

std::array<uint32_t, 42> SearchTable::at(size_t i) const
{
  std::array<uint32_t, 42> e{};
  const size_t n = packs.size();
  const uint32_t s = packs[i].sector;
  const bool hasNext = i + 1 < n, hasPrevious = i > 0;
  const uint32_t next = hasNext ? near(packs[i + 1].sector - s) : 0;
  const uint32_t previous = hasPrevious ? near(s - packs[i - 1].sector) : 0;
  e[0] = hasNext ? next : kNoVideo;
  e[20] = hasNext ? next : kNone;
  e[21] = hasPrevious ? previous : kNone;
  e[41] = hasPrevious ? previous : kNoVideo;

  // Shortest interval first: a long search that runs off the piece tells
  // whether the next shorter one stopped short of the piece's edge.
  int64_t shorter = -1;
  // With 30 VOBUs of 45000 each and i = 0, the 10 s search ends at VOBU 19. The 30 s search fails
  // while VOBUs 20 to 29 lie beyond that hit, so entry 3 becomes kNoneButMore; shorter is then -1,
  // and entries 2 and 1 get kNone.
  for (int t = 18; t >= 0; --t) {
    const uint32_t interval = kNavIntervals[size_t(t)];
    const int64_t j = forward(i, interval);
    if (j >= 0)
      e[size_t(1 + t)] = jump(packs[size_t(j)].sector - s, interval);
    else
      e[size_t(1 + t)] = interval >= kLongFrom && shorter >= 0 && shorter < int64_t(n) - 1 ? kNoneButMore : kNone;
    shorter = j;
  }
  shorter = -1;
  for (int t = 18; t >= 0; --t) {
    const uint32_t interval = kNavIntervals[size_t(t)];
    const int64_t k = backward(i, interval);
    if (k >= 0)
      e[size_t(40 - t)] = jump(s - packs[size_t(k)].sector, interval);
    else
      e[size_t(40 - t)] = interval >= kLongFrom && shorter > 0 ? kNoneButMore : kNone;
    shorter = k;
  }
  return e;
}

bool FixUpPiece(FILE* f, std::span<const NavPack> packs, uint32_t value, const NavEnd& end)
{
  if (fseeko(f, 0, SEEK_END) != 0) return false;
  const off_t size = ftello(f);
  if (size < 0) return false;
  const SearchTable table(packs);
  for (size_t i = 0; i < packs.size(); ++i) {
    // Widened before multiplying, since sector 2097152 already starts at 4 GiB, past 32 bits.
    const uint64_t at = uint64_t(packs[i].sector) * kSectorSize;
    if (at + kSectorSize > uint64_t(size)) return false;
    if (i + 1 == packs.size() && end.mode != 0) {
      if (!put32(f, at + kNavVobuEndPtm, value)) return false;
      if (end.mode == 2 && !put32(f, at + kNavVobuSeEndPtm, value)) return false;
      // The extra sectors are added to the address in the file, so a second run over the same
      // piece would add them again.
      if (end.extraSectors) {
        uint8_t b[4];
        if (!seek(f, at + kNavVobuEndAddress) || fread(b, 1, 4, f) != 4) return false;
        const uint32_t address = (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
        // The seek inside put32 is also what C requires between a read and a write on one stream.
        if (!put32(f, at + kNavVobuEndAddress, address + end.extraSectors)) return false;
      }
    }
    if (!put32(f, at + kNavVobVideoEndPtm, value)) return false;
    const std::array<uint32_t, 42> e = table.at(i);
    uint8_t b[42 * 4];
    for (size_t k = 0; k < e.size(); ++k) putBE(b + 4 * k, e[k]);
    if (!put(f, at + kNavSearchTable, b, sizeof b)) return false;
  }
  // Buffered writes may fail only here, so the flush decides the result.
  return fflush(f) == 0;
}

} // namespace klmpstream
