#pragma once
// The DVD navigation fix-up: once a piece of a DVD stream is written, its
// navigation packs learn what the multiplexer could not know while it wrote
// them: the end times of the last VOBU and of the VOB's video, the last
// VOBU's end address, and the VOBU search table (the VOBU_SRI) of 42
// entries, which points from each VOBU to the VOBUs 0.5 s to 120 s ahead and
// behind. All values are 32-bit big-endian.

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

namespace klmpstream {

// A navigation pack as the multiplexer reports it: its sector (2048-byte
// units from the start of its piece) and its VOBU's duration (90 kHz units).
struct NavPack {
  uint32_t sector = 0;
  uint32_t duration = 0;
};

// Offsets in a navigation pack.
constexpr uint32_t kNavVobuEndPtm = 61;     // VOBU_E_PTM
constexpr uint32_t kNavVobuSeEndPtm = 65;   // VOBU_SE_E_PTM
constexpr uint32_t kNavVobuEndAddress = 1039; // VOBU_EA
constexpr uint32_t kNavVobVideoEndPtm = 1079; // VOB_V_E_PTM
constexpr uint32_t kNavSearchTable = 1265;  // VOBU_SRI
constexpr uint32_t kSectorSize = 2048;

// The search intervals at 90 kHz, in the order of the table's forward
// entries 1 to 19; the backward entries 22 to 40 take them in reverse.
extern const std::array<uint32_t, 19> kNavIntervals;

// The search tables of one piece's packs.
class SearchTable {
public:
  explicit SearchTable(std::span<const NavPack> packs);
  // The 42 entries of pack i of the piece.
  std::array<uint32_t, 42> at(size_t i) const;

private:
  // Index of the VOBU a search from i for `interval` ends at, or -1.
  int64_t forward(size_t i, uint64_t interval) const;
  int64_t backward(size_t i, uint64_t interval) const;
  std::span<const NavPack> packs;
  std::vector<uint64_t> before; // before[k]: durations of VOBUs 0 .. k-1
};

// How the last VOBU of the stream ended (the multiplexer's end message).
struct NavEnd {
  int mode = 0; // 0: no end times; 1: VOBU_E_PTM; 2: also VOBU_SE_E_PTM
  uint32_t extraSectors = 0;
};

// Rewrites the recorded navigation packs of one piece open for reading and
// writing. `value` is the piece's VOB video end time. Stops at the first
// pack that does not lie wholly inside the file, so a wrong sector never
// grows or corrupts the file beyond its packs, and at the first failed
// seek, read or write; false then.
bool FixUpPiece(FILE* f, std::span<const NavPack> packs, uint32_t value, const NavEnd& end);

} // namespace klmpstream
