// The MPEG encoder settings block: the defaults of every type and video mode
// read back at their offsets as little-endian bytes, stored blocks that are
// damaged or foreign reading as the defaults, the field-mode words and the
// coupling of the values the advanced dialog edits.
#include "klmpegsettings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

namespace ms = klmpegset;
using Block = std::vector<uint8_t>;

// The block starts as 0xEE in each byte, so a byte that Defaults leaves unwritten can't pass for a
// zero that it wrote.
Block defaults(int32_t type, int32_t mode)
{
  Block b(ms::kBlockSize, 0xEE);
  EXPECT_EQ(ms::Defaults(b.data(), type, mode), 0);
  return b;
}

// Read independently of the library: little-endian bytes at an offset.
int32_t le32(const Block& b, int at)
{
  // Each byte is widened to uint32_t before its shift, because a byte of 0x80 or more moved up by
  // 24 would not fit a signed int. The cast at the end brings negative values back: FF FF FF FF
  // reads as -1.
  return int32_t(uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24);
}
double le64(const Block& b, int at)
{
  // The loop runs from the last byte to the first, so the byte at the offset ends up lowest. The
  // finished bit pattern is then copied into the double with memcpy, since reading it through a
  // cast pointer would break the aliasing rules.
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | b[at + i];
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

} // namespace

TEST(MpegSettings, DefaultsOfEveryTypeAndModeAtTheirOffsets)
{
  struct Case {
    int32_t type, mode;
    int32_t gop, aspect, rateCode, standard, width, height;
    double rate, bitRate, maxRate;
    int32_t constant, muxKind, pack, split;
  };
  // The rate is compared exactly, so the block must hold the double nearest to 30000/1001. A
  // stored 29.97 would fail.
  const double ntsc = 30000.0 / 1001.0;
  // Types are 0 MPEG-1, 1 VCD, 2 MPEG-2, 3 SVCD and 4 DVD; mode 1 is PAL and 0 is NTSC. In these
  // rows the GOP follows the mode, 12 pictures in PAL and 15 in NTSC, which is about half a second
  // in both: 12 / 25 = 0.48 s and 15 / 29.97 = 0.50 s.
  const Case cases[] = {
      {0, 1, 12, 8, 3, 1, 352, 288, 25.0, 1875456, 14000000, 1, 1, 2048, 0},
      {0, 0, 15, 12, 4, 2, 352, 240, ntsc, 1875456, 14000000, 1, 1, 2048, 0},
      {1, 1, 12, 8, 3, 1, 352, 288, 25.0, 1150000, 1151929, 1, 1, 2324, 0},
      {1, 0, 15, 12, 4, 2, 352, 240, ntsc, 1150000, 1151929, 1, 1, 2324, 0},
      {2, 1, 12, 2, 3, 1, 720, 576, 25.0, 6668288, 14000000, 0, 2, 2048, 0},
      {3, 0, 15, 2, 4, 2, 480, 480, ntsc, 2300000, 2600000, 0, 2, 2324, 0},
      {4, 1, 12, 2, 3, 1, 720, 576, 25.0, 6000000, 9800000, 0, 3, 2048, 1024},
      {4, 0, 15, 2, 4, 2, 720, 480, ntsc, 6000000, 9800000, 0, 3, 2048, 1024},
  };
  for (const Case& c : cases) {
    const Block b = defaults(c.type, c.mode);
    const std::string at = "type " + std::to_string(c.type) + " mode " + std::to_string(c.mode);
    EXPECT_EQ(le32(b, 0), c.type) << at;
    // The type is stored twice, at 0 and at 881, and a block where just one of the two is changed
    // is refused by Valid.
    EXPECT_EQ(le32(b, 881), c.type) << at;
    EXPECT_EQ(le32(b, 12), c.gop) << at;
    EXPECT_EQ(le32(b, 16), 3) << at;
    EXPECT_EQ(le32(b, 48), c.aspect) << at;
    EXPECT_EQ(le32(b, 52), c.rateCode) << at;
    EXPECT_EQ(le64(b, 56), c.rate) << at;
    EXPECT_EQ(le64(b, 64), c.bitRate) << at;
    EXPECT_EQ(le64(b, 72), c.maxRate) << at;
    EXPECT_EQ(le32(b, 88), c.constant) << at;
    // The words at 88 and 544 are complements: a constant rate gives 1 and 0, a variable one 0 and
    // 1. Code that changes one has to change the other.
    EXPECT_EQ(le32(b, 544), 1 - c.constant) << at;
    EXPECT_EQ(le32(b, 392), c.standard) << at;
    EXPECT_EQ(le32(b, 408), c.width) << at;
    EXPECT_EQ(le32(b, 412), c.height) << at;
    // Progressive, stereo at 224 kbit/s Layer II without CRC.
    for (int w : {44, 440, 504}) EXPECT_EQ(le32(b, w), 0) << at << " @" << w;
    for (int w : {112, 444, 448, 452, 508}) EXPECT_EQ(le32(b, w), 1) << at << " @" << w;
    EXPECT_EQ(le32(b, 877), 0) << at;
    EXPECT_EQ(le32(b, 889), 11) << at;
    EXPECT_EQ(ms::AudioKbps(le32(b, 889)), 224) << at;
    EXPECT_EQ(le32(b, 901), 0) << at;
    EXPECT_EQ(le32(b, 913), c.muxKind) << at;
    EXPECT_EQ(le32(b, 917), c.pack) << at;
    EXPECT_EQ(le32(b, 921), c.split) << at;
    // The tag is four characters without a terminating zero. The layout number follows at 1033 and
    // takes the last four bytes, which makes the block 1037 bytes long.
    EXPECT_EQ(std::string(b.begin() + 1029, b.begin() + 1033), "TvMx") << at;
    EXPECT_EQ(le32(b, 1033), 1) << at;
    EXPECT_TRUE(ms::Valid(b.data(), c.type, c.mode)) << at;
  }
  // Unknown types and modes have no defaults: the block is left zero.
  for (auto [type, mode] : {std::pair{5, 1}, {-1, 0}, {2, 2}}) {
    // The 0xEE fill makes the comparison below prove that a failing call clears the whole block.
    // {2, 2} is a known type with an unknown mode, so both arguments are checked.
    Block b(ms::kBlockSize, 0xEE);
    EXPECT_EQ(ms::Defaults(b.data(), type, mode), -1);
    EXPECT_EQ(b, Block(ms::kBlockSize, 0));
  }
}

TEST(MpegSettings, AStoredBlockIsUsedOnlyWhenTaggedAndInRangeForItsTypeAndMode)
{
  // The audio mode of this block differs from the default 0, so reading it back can't be mistaken
  // for a fall back to the defaults.
  const Block good = [] {
    Block b = defaults(ms::kSvcd, ms::kPal);
    ms::Advanced a = ms::Advanced::From(b.data());
    a.bitRate = 2500000;
    a.audioMode = 3;
    a.Store(b.data());
    return b;
  }();
  ASSERT_TRUE(ms::Valid(good.data(), ms::kSvcd, ms::kPal));
  struct Case {
    const char* what;
    int offset;
    std::vector<uint8_t> bytes; // written at offset
  };
  auto i32 = [](int32_t v) {
    Block b(4);
    ms::SetInt(b.data(), 0, v);
    return b;
  };
  auto f64 = [](double v) {
    Block b(8);
    ms::SetDouble(b.data(), 0, v);
    return b;
  };
  // Each row changes one place in a block that is otherwise valid, so a refusal comes from that
  // value. Some are wrong only beside another value: a maximum of 2000000 is below this block's
  // rate of 2500000, and an anchor distance of 13 is past its GOP of 12. Others would suit a
  // different type or mode, such as the pack size 2048 where an SVCD has 2324.
  const Case damaged[] = {
      {"no tag", 1029, {0, 0, 0, 0}},
      {"another layout", 1033, i32(2)},
      {"audio mode 7", 877, i32(7)},
      {"type of another format at 0", 0, i32(4)},
      {"type at 881", 881, i32(4)},
      {"NTSC standard", 392, i32(2)},
      {"frame rate", 56, f64(29.97)},
      {"frame-rate code", 52, i32(4)},
      {"bit rate above the type's", 64, f64(2600001)},
      {"bit rate not a number", 64, f64(std::nan(""))},
      {"maximum below the rate", 72, f64(2000000)},
      {"GOP 0", 12, i32(0)},
      {"anchor distance past the GOP", 16, i32(13)},
      {"MPEG-1 aspect code on MPEG-2", 48, i32(8)},
      {"audio rate index 15", 889, i32(15)},
      {"field word 2", 440, i32(2)},
      {"split size past the limit", 921, i32(ms::kMaxSplitSize + 1)},
      {"multiplexer of DVD", 913, i32(3)},
      {"pack size", 917, i32(2048)},
      {"size", 408, i32(8)},
  };
  Block out(ms::kBlockSize);
  const Block svcd = defaults(ms::kSvcd, ms::kPal);
  for (const Case& c : damaged) {
    Block b = good;
    std::copy(c.bytes.begin(), c.bytes.end(), b.begin() + c.offset);
    EXPECT_FALSE(ms::Valid(b.data(), ms::kSvcd, ms::kPal)) << c.what;
    EXPECT_EQ(ms::ReadStored(b.data(), b.size(), ms::kSvcd, ms::kPal, out.data()), ms::Read::Defaults) << c.what;
    EXPECT_EQ(out, svcd) << c.what;
  }
  EXPECT_EQ(ms::ReadStored(good.data(), good.size(), ms::kSvcd, ms::kPal, out.data()), ms::Read::Stored);
  EXPECT_EQ(out, good);
  // Read for another type or mode than its own, of another size, or nothing.
  EXPECT_EQ(ms::ReadStored(good.data(), good.size(), ms::kSvcd, ms::kNtsc, out.data()), ms::Read::Defaults);
  EXPECT_EQ(out, defaults(ms::kSvcd, ms::kNtsc));
  // One byte short is enough to refuse the block, even though its contents are good.
  EXPECT_EQ(ms::ReadStored(good.data(), good.size() - 1, ms::kSvcd, ms::kPal, out.data()), ms::Read::Defaults);
  EXPECT_EQ(ms::ReadStored(nullptr, 0, ms::kDvd, ms::kPal, out.data()), ms::Read::Defaults);
  EXPECT_EQ(out, defaults(ms::kDvd, ms::kPal));
  // Type 7 has no defaults to fall back on, so the result is Failed and not Defaults, and the
  // output is cleared rather than left with the DVD block of the call before.
  EXPECT_EQ(ms::ReadStored(good.data(), good.size(), 7, ms::kPal, out.data()), ms::Read::Failed);
  EXPECT_EQ(out, Block(ms::kBlockSize, 0));
  // Values at the edges of their ranges are taken.
  Block edge = good;
  // The rate may equal both the type's limit and the block's own maximum, 2600000 here, while
  // 2600001 was refused above. A width word of -1 is accepted although 8 was not.
  ms::SetDouble(edge.data(), 64, 2600000);
  ms::SetDouble(edge.data(), 72, 2600000);
  ms::SetInt(edge.data(), 16, 8);
  ms::SetInt(edge.data(), 408, -1);
  ms::SetInt(edge.data(), 921, ms::kMaxSplitSize);
  ms::SetInt(edge.data(), 901, 5);
  EXPECT_TRUE(ms::Valid(edge.data(), ms::kSvcd, ms::kPal));
}

TEST(MpegSettings, FieldModeWordsAtTheirOffsets)
{
  // The order of these offsets is the order of the columns in each row's expected values.
  const int words[] = {44, 112, 440, 504, 508, 444, 448, 452};
  // The marker is put into the eight words before the call. As -7 is none of the values expected
  // to be written, finding it afterwards means the word was left alone.
  constexpr int U = -7; // unchanged
  struct Case {
    int32_t fields;
    int expected[8];
  };
  // Mode 0 leaves the word at 112 alone, and modes 1 and 2 leave the one at 44. Modes 1 and 2
  // differ only at 440, which gets 1 or 0. Modes outside 0 to 2 write nothing.
  const Case cases[] = {
      {0, {0, U, 0, 0, 1, 1, 1, 1}},
      {1, {U, 0, 1, 0, 0, 0, 0, 0}},
      {2, {U, 0, 0, 0, 0, 0, 0, 0}},
      {3, {U, U, U, U, U, U, U, U}},
      {-1, {U, U, U, U, U, U, U, U}},
  };
  for (const Case& c : cases) {
    Block b(ms::kBlockSize, 0);
    for (int w : words) ms::SetInt(b.data(), w, U);
    ms::WriteFieldMode(b.data(), c.fields);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(le32(b, words[i]), c.expected[i]) << c.fields << " @" << words[i];
    // All four bytes of -7 are nonzero, so for the modes that write nothing the count is exactly 8
    // x 4 = 32, and one more nonzero byte anywhere in the block would exceed it.
    int touched = 0;
    for (size_t k = 0; k < b.size(); ++k) touched += b[k] != 0;
    EXPECT_LE(touched, 32) << "only the eight words";
  }
}

TEST(MpegSettings, AdvancedValuesStayWithinTheTypeAndKeepTheRestOfTheBlock)
{
  Block b = defaults(ms::kVcd, ms::kNtsc);
  const Block before = b;
  ms::Advanced a = ms::Advanced::From(b.data());
  EXPECT_EQ(a.type, ms::kVcd);
  EXPECT_EQ(a.bitRate, 1150000);
  EXPECT_FALSE(a.variable);
  EXPECT_EQ(a.gopLength, 15);
  EXPECT_EQ(a.audioIndex, 11);
  // Store fits values into range instead of refusing them, so the block stays valid after any of
  // these edits. They are read back from the block because the struct still holds what was typed
  // in.
  a.bitRate = 9000000;       // above a VCD's
  a.variable = true;
  a.maxBitRate = 100;        // below the rate
  a.gopLength = 4;
  a.anchorDistance = 6;      // past the GOP
  a.aspect = 20;
  a.audioMode = 3;
  a.audioIndex = 14;         // a VCD takes 224 kbit/s only
  a.crc = true;
  a.splitSize = -5;
  a.Store(b.data());
  EXPECT_TRUE(ms::Valid(b.data(), ms::kVcd, ms::kNtsc));
  const ms::Advanced s = ms::Advanced::From(b.data());
  EXPECT_EQ(s.bitRate, 1151929);
  EXPECT_TRUE(s.variable);
  EXPECT_EQ(le32(b, 88), 0);
  EXPECT_EQ(le32(b, 544), 1);
  // A maximum of 100 can't stay below the rate, so it comes up to 1151929, the value the rate
  // itself was cut to. The double at 821 holds that figure too.
  EXPECT_EQ(s.maxBitRate, 1151929);
  EXPECT_EQ(le64(b, 821), 1151929);
  EXPECT_EQ(s.gopLength, 4);
  EXPECT_EQ(s.anchorDistance, 4);
  EXPECT_EQ(s.aspect, 14);
  EXPECT_EQ(s.audioMode, 3);
  EXPECT_EQ(s.audioIndex, 11);
  EXPECT_TRUE(s.crc);
  EXPECT_EQ(le32(b, 901), 1);
  EXPECT_EQ(s.splitSize, 0);
  // Nothing else moved: the type, the mode's rate, the size, the tag.
  for (int at : {0, 52, 56, 60, 392, 408, 412, 440, 881, 913, 917, 1029, 1033})
    EXPECT_EQ(le32(b, at), le32(before, at)) << at;
  // The ranges are the fields that Store may write: GOP length and anchor distance, aspect, the
  // two rates, the constant and variable words, the double at 821, audio mode, audio index, CRC
  // and split size. A new field in Advanced needs its range here.
  for (size_t k = 0; k < b.size(); ++k) {
    const bool edited = (k >= 12 && k < 20) || (k >= 48 && k < 52) || (k >= 64 && k < 80) || (k >= 88 && k < 92) ||
                        (k >= 544 && k < 548) || (k >= 821 && k < 829) || (k >= 877 && k < 881) ||
                        (k >= 889 && k < 893) || (k >= 901 && k < 905) || (k >= 921 && k < 925);
    if (!edited) {
      ASSERT_EQ(b[k], before[k]) << k;
    }
  }
}
