// Frame files of the background render byte by byte, the reader's answers to
// damaged and foreign files, frame indices and the progress strip's columns.
#include "render/klbackground.h"
#include "platform/pixel/klpixel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Pixels = std::vector<uint32_t>;

constexpr uint32_t A = 0x11223344, B = 0x55667788, C = 0x99AABBCC, D = 0xDDEEFF00;

void put(Bytes& b, uint32_t px)
{
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(px >> (8 * i)));
}
// A run-length packet of n copies of px.
void rle(Bytes& b, int n, uint32_t px)
{
  b.push_back(uint8_t(0x80 | (n - 1)));
  put(b, px);
}
// A raw packet of the given pixels.
void raw(Bytes& b, const Pixels& px)
{
  b.push_back(uint8_t(px.size() - 1));
  for (uint32_t p : px) put(b, p);
}

Bytes encode(const Pixels& px)
{
  Bytes out(klbg::EncodedMax(px.size()));
  out.resize(klbg::Encode(reinterpret_cast<const uint8_t*>(px.data()), px.size(), out.data()));
  return out;
}

Pixels distinct(size_t n, uint32_t base = 0x01000000)
{
  Pixels p(n);
  for (size_t i = 0; i < n; ++i) p[i] = base + uint32_t(i);
  return p;
}

Bytes header(uint8_t type, uint16_t w, uint16_t h, uint8_t bpp, uint8_t idLength = 0, uint8_t mapType = 0)
{
  Bytes b(18, 0);
  b[0] = idLength;
  b[1] = mapType;
  b[2] = type;
  b[12] = uint8_t(w), b[13] = uint8_t(w >> 8);
  b[14] = uint8_t(h), b[15] = uint8_t(h >> 8);
  b[16] = bpp;
  return b;
}

TEST(BackgroundFrames, FrameIndexAddsAThousandthOfAFrame)
{
  struct Case {
    double t, fps;
    int64_t index;
  } cases[] = {
      {1.9996, 25, 49},  {1.99997, 25, 50}, {2.0, 25, 50},      {1.99, 25, 49},
      {5.01, 25, 125},   {0.0, 25, 0},      {1.0 / 30, 30, 1},  {0.999, 29.97, 29},
      // Far beyond any timeline: saturated, never an undefined conversion.
      {1e300, 25, int64_t(9e18)}, {-1e300, 25, -int64_t(9e18)},
  };
  for (const Case& c : cases) EXPECT_EQ(klbg::FrameIndex(c.t, c.fps), c.index) << c.t << " at " << c.fps;
}

TEST(BackgroundFrames, HeaderOfAFrameFile)
{
  uint8_t h[18];
  klbg::WriteHeader(h, -2, 3, 720, 576);
  const Bytes expected = {0, 0, 10, 0, 0, 0, 0, 0, 0xFE, 0xFF, 3, 0, 0xD0, 0x02, 0x40, 0x02, 32, 0};
  EXPECT_EQ(Bytes(h, h + 18), expected);
}

TEST(BackgroundFrames, RunLengthPackets)
{
  struct Case {
    const char* name;
    Pixels px;
    Bytes expected;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, Pixels px, auto build) {
    Bytes b;
    build(b);
    cases.push_back({name, std::move(px), std::move(b)});
  };
  add("one pixel", {A}, [](Bytes& b) { raw(b, {A}); });
  add("A B C C", {A, B, C, C}, [](Bytes& b) {
    raw(b, {A, B});
    rle(b, 1 + 1, C);
  });
  add("A A B", {A, A, B}, [](Bytes& b) {
    rle(b, 2, A);
    raw(b, {B});
  });
  add("A B B C D D", {A, B, B, C, D, D}, [](Bytes& b) {
    raw(b, {A});
    rle(b, 2, B);
    raw(b, {C});
    rle(b, 2, D);
  });
  {
    Pixels px(129, A);
    add("129 equal", px, [](Bytes& b) {
      rle(b, 128, A);
      raw(b, {A});
    });
    px.push_back(A);
    add("130 equal", px, [](Bytes& b) {
      rle(b, 128, A);
      rle(b, 2, A);
    });
  }
  {
    // A raw packet full at 128 pixels: the next pixel opens a new run even
    // when it repeats the last one written.
    Pixels px = distinct(128);
    px.push_back(px.back());
    add("128 distinct then a repeat", px, [&](Bytes& b) {
      raw(b, distinct(128));
      raw(b, {px.back()});
    });
    Pixels px2 = distinct(130);
    add("130 distinct", px2, [&](Bytes& b) {
      raw(b, distinct(128));
      raw(b, {px2[128], px2[129]});
    });
  }
  add("empty", {}, [](Bytes&) {});
  for (const Case& c : cases) EXPECT_EQ(encode(c.px), c.expected) << c.name;
}

// The packets one pixel at a time, as plainly as the format states them.
Bytes referenceEncode(const Pixels& px)
{
  Bytes b;
  size_t i = 0;
  while (i < px.size()) {
    const size_t limit = std::min(px.size(), i + 128);
    size_t end = i + 1;
    if (end < limit && px[end] == px[i]) {
      while (end < limit && px[end] == px[i]) ++end;
      rle(b, int(end - i), px[i]);
    } else {
      while (end < limit && px[end] != px[end - 1]) ++end;
      if (end < limit) --end;
      raw(b, Pixels(px.begin() + i, px.begin() + end));
    }
    i = end;
  }
  return b;
}

// Every vector width the processor has against the plain coder, on pixels
// whose runs fall anywhere: around the 128-pixel limit of a packet, across
// the compares, at the end of the frame. Each file decodes back, also when
// it sits at the very end of its buffer, and is refused one byte short or
// long.
TEST(BackgroundFrames, VectorCodersMatchThePlainCoder)
{
  const int best = PixelSetSimdLevel(99);
  std::mt19937 rng(11);
  // How likely a pixel repeats the one before, per pattern.
  const unsigned repeatPercent[] = {0, 1, 5, 30, 70, 97, 100};
  for (int level = 0; level <= best; ++level) {
    PixelSetSimdLevel(level);
    for (int round = 0; round < 300; ++round) {
      const size_t n = round < 40 ? size_t(round) * 7 : 1 + rng() % 1400;
      const unsigned repeat = repeatPercent[round % std::size(repeatPercent)];
      Pixels px(n);
      for (size_t i = 0; i < n; ++i) px[i] = i > 0 && rng() % 100 < repeat ? px[i - 1] : uint32_t(rng());
      // Changes that differ in one byte only, against a compare of the wrong width.
      for (size_t i = 0; i + 1 < n; i += 1 + rng() % 200) px[i + 1] = px[i] ^ (0xFFu << 8 * (rng() % 4));
      const Bytes expected = referenceEncode(px);
      Bytes out(klbg::EncodedMax(n) + 64, 0xCD);
      const size_t size = klbg::Encode(reinterpret_cast<const uint8_t*>(px.data()), n, out.data());
      ASSERT_EQ(Bytes(out.begin(), out.begin() + size), expected) << "level " << level << ", round " << round;
      for (size_t k = klbg::EncodedMax(n); k < out.size(); ++k) ASSERT_EQ(out[k], 0xCD) << "written past the room";

      std::vector<uint8_t> file(expected);  // exactly the data: reads past it are caught by the sanitizer
      Pixels back(n, 0xDEADBEEF);
      const klbg::Header h{0, 0, 10, uint16_t(n), 1, 32};
      ASSERT_EQ(klbg::DecodeData(h, file.data(), file.size(), reinterpret_cast<uint8_t*>(back.data())),
                klbg::Read::Ok);
      ASSERT_EQ(back, px) << "level " << level << ", round " << round;
      if (n == 0) continue;
      // One byte short or one too many, again at the end of the buffer.
      file.pop_back();
      EXPECT_EQ(klbg::DecodeData(h, file.data(), file.size(), reinterpret_cast<uint8_t*>(back.data())),
                klbg::Read::Truncated);
      file = expected;
      file.push_back(0);
      EXPECT_EQ(klbg::DecodeData(h, file.data(), file.size(), reinterpret_cast<uint8_t*>(back.data())),
                klbg::Read::Oversized);
    }
  }
  PixelSetSimdLevel(best);
}

TEST(BackgroundFrames, FlatFrameIsOneRunPacketPer128Pixels)
{
  const Pixels px(720 * 576, 0x80402010);
  const Bytes out = encode(px);
  ASSERT_EQ(out.size(), 3240u * 5);
  for (size_t i = 0; i < out.size(); i += 5) {
    ASSERT_EQ(out[i], 0xFF) << i;
    ASSERT_EQ(out[i + 1], 0x10);
    ASSERT_EQ(out[i + 4], 0x80);
  }
}

TEST(BackgroundFrames, EncodedFramesDecodeToTheSamePixels)
{
  std::mt19937 rng(7);
  const int w = 97, h = 13;  // rows do not line up with packets
  struct Case {
    const char* name;
    Pixels px;
  };
  Pixels noise(w * h), runs(w * h), pairs(w * h), flat(w * h, 0xFF000000);
  for (uint32_t& p : noise) p = rng();
  for (size_t i = 0; i < runs.size(); ++i) runs[i] = uint32_t(i / (1 + rng() % 300)) * 0x01010101u;
  for (size_t i = 0; i < pairs.size(); ++i) pairs[i] = uint32_t(i / 2 + (rng() % 3 == 0 ? 0 : i));
  // One pixel, then a pair, over and over: the most packets per pixel.
  Pixels singlePairs(w * h);
  for (size_t i = 0; i < singlePairs.size(); ++i) singlePairs[i] = uint32_t(i / 3 * 2 + (i % 3 != 0));
  const Case cases[] = {
      {"noise", noise}, {"runs", runs}, {"pairs", pairs}, {"flat", flat}, {"single then pair", singlePairs},
  };
  for (const Case& c : cases) {
    Bytes file(18);
    klbg::WriteHeader(file.data(), 0, 0, w, h);
    const Bytes data = encode(c.px);
    EXPECT_LE(data.size(), klbg::EncodedMax(c.px.size())) << c.name;
    file.insert(file.end(), data.begin(), data.end());
    Pixels back(w * h, 0xDEADBEEF);
    ASSERT_EQ(klbg::Decode(file.data(), file.size(), w, h, reinterpret_cast<uint8_t*>(back.data())),
              klbg::Read::Ok)
        << c.name;
    EXPECT_EQ(back, c.px) << c.name;
  }
}

TEST(BackgroundFrames, ReaderDecodesOtherTrueColourAndGreyFiles)
{
  struct Case {
    const char* name;
    Bytes file;
    Pixels expected;  // 2 x 1
  };
  auto file = [](Bytes head, Bytes data) {
    head.insert(head.end(), data.begin(), data.end());
    return head;
  };
  const Case cases[] = {
      {"24-bit raw", file(header(2, 2, 1, 24), {1, 2, 3, 4, 5, 6}), {0xFF030201, 0xFF060504}},
      {"24-bit run", file(header(10, 2, 1, 24), {0x81, 1, 2, 3}), {0xFF030201, 0xFF030201}},
      // 5-5-5: blue 31, green 0, red 1 (alpha bit set); then all 0, no alpha.
      {"16-bit raw", file(header(2, 2, 1, 16), {0x1F, 0x84, 0x00, 0x00}), {0xFF0800FF, 0x00000000}},
      {"64-bit raw", file(header(2, 2, 1, 64), {0xFF, 0xFF, 0x00, 0x80, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}),
       {0x00017FFF, 0xFF000000}},
      {"grey raw", file(header(3, 2, 1, 8), {0x40, 0xC0}), {0xFF404040, 0xFFC0C0C0}},
      {"grey run", file(header(11, 2, 1, 8), {0x81, 0x7F}), {0xFF7F7F7F, 0xFF7F7F7F}},
      {"ID field skipped", file(header(2, 2, 1, 32, 3), {9, 9, 9, 1, 2, 3, 4, 5, 6, 7, 8}), {0x04030201, 0x08070605}},
  };
  for (const Case& c : cases) {
    Pixels out(2, 0xDEADBEEF);
    ASSERT_EQ(klbg::Decode(c.file.data(), c.file.size(), 2, 1, reinterpret_cast<uint8_t*>(out.data())),
              klbg::Read::Ok)
        << c.name;
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(BackgroundFrames, ReaderRefusesWhatItCannotFillExactly)
{
  auto file = [](Bytes head, Bytes data) {
    head.insert(head.end(), data.begin(), data.end());
    return head;
  };
  Bytes good = file(header(10, 2, 1, 32), {0x81, 1, 2, 3, 4});
  struct Case {
    const char* name;
    Bytes file;
    klbg::Read expected;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes cut = good;
  cut.pop_back();
  const Case cases[] = {
      {"good", good, klbg::Read::Ok},
      {"other width", file(header(10, 3, 1, 32), {0x82, 1, 2, 3, 4}), klbg::Read::WrongSize},
      {"other height", file(header(10, 2, 2, 32), {0x83, 1, 2, 3, 4}), klbg::Read::WrongSize},
      {"byte after the last pixel", trailing, klbg::Read::Oversized},
      {"pixel cut", cut, klbg::Read::Truncated},
      {"header only", header(10, 2, 1, 32), klbg::Read::Truncated},
      {"short header", Bytes(17, 0), klbg::Read::Truncated},
      {"run past the frame", file(header(10, 2, 1, 32), {0x00, 1, 2, 3, 4, 0x81, 1, 2, 3, 4}),
       klbg::Read::Oversized},
      {"raw packet past the frame", file(header(10, 2, 1, 32), {0x00, 1, 2, 3, 4, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}),
       klbg::Read::Oversized},
      {"raw too long", file(header(2, 2, 1, 32), Bytes(9, 1)), klbg::Read::Oversized},
      {"raw too short", file(header(2, 2, 1, 32), Bytes(7, 1)), klbg::Read::Truncated},
      {"ID field beyond the end", file(header(10, 2, 1, 32, 200), {0x81, 1, 2, 3, 4}), klbg::Read::Truncated},
      {"colour-mapped", file(header(1, 2, 1, 8), {0, 0}), klbg::Read::Unsupported},
      {"colour-mapped run", file(header(9, 2, 1, 8), {0x81, 0}), klbg::Read::Unsupported},
      {"colour map present", file(header(2, 2, 1, 32, 0, 1), Bytes(8, 0)), klbg::Read::Unsupported},
      {"12 bits", file(header(2, 2, 1, 12), Bytes(3, 0)), klbg::Read::Unsupported},
      {"grey of 16 bits", file(header(3, 2, 1, 16), Bytes(4, 0)), klbg::Read::Unsupported},
      {"true colour of 8 bits", file(header(2, 2, 1, 8), Bytes(2, 0)), klbg::Read::Unsupported},
      {"type 0", file(header(0, 2, 1, 32), Bytes(8, 0)), klbg::Read::Unsupported},
  };
  for (const Case& c : cases) {
    Pixels out(2);
    EXPECT_EQ(klbg::Decode(c.file.data(), c.file.size(), 2, 1, reinterpret_cast<uint8_t*>(out.data())), c.expected)
        << c.name;
  }
}

// A frame of no pixels has no pixel memory: the reader answers from the
// header and the data size alone and never touches the (null) frame.
TEST(BackgroundFrames, EmptyFramesDecodeWithoutPixelMemory)
{
  struct Case {
    const char* name;
    Bytes file;
    uint16_t w, h;
    klbg::Read expected;
  };
  Bytes withId = header(2, 0, 0, 32, 3);
  withId.insert(withId.end(), {'a', 'b', 'c'});
  Bytes trailing = header(10, 0, 5, 32);
  trailing.push_back(0x80);
  const Case cases[] = {
      {"run-length, 0 x 0", header(10, 0, 0, 32), 0, 0, klbg::Read::Ok},
      {"raw, 0 x 0", header(2, 0, 0, 32), 0, 0, klbg::Read::Ok},
      {"raw grey, 7 x 0", header(3, 7, 0, 8), 7, 0, klbg::Read::Ok},
      {"raw of 24 bits, 0 x 3", header(2, 0, 3, 24), 0, 3, klbg::Read::Ok},
      {"ID field only", withId, 0, 0, klbg::Read::Ok},
      {"a packet after no pixels", trailing, 0, 5, klbg::Read::Oversized},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(klbg::Decode(c.file.data(), c.file.size(), c.w, c.h, nullptr), c.expected) << c.name;
    // The frame cache's reader passes the data after the header.
    klbg::Header h;
    ASSERT_EQ(klbg::ParseHeader(c.file.data(), &h), klbg::Read::Ok) << c.name;
    EXPECT_EQ(klbg::DecodeData(h, c.file.data() + klbg::kHeaderBytes, c.file.size() - klbg::kHeaderBytes, nullptr),
              c.expected)
        << c.name;
  }
  // And our own coder writes an empty frame as the header alone.
  EXPECT_EQ(klbg::Encode(nullptr, 0, nullptr), 0u);
}

TEST(BackgroundFrames, StripRunsCoverTheStoredFramesOfTheView)
{
  // 25 frames a second; states by index.
  auto states = [](const char* s) {
    std::vector<uint8_t> v;
    for (; *s; ++s) v.push_back(uint8_t(*s - '0'));
    return v;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> states;
    double viewStart, viewEnd;
    int32_t width;
    std::vector<std::pair<int32_t, int32_t>> runs;
  };
  const Case cases[] = {
      // Ten frames over 100 columns: ten columns each.
      {"two runs", states("0110021110"), 0, 0.4, 100, {{10, 29}, {60, 89}}},
      {"stale and absent are not green", states("2020200000"), 0, 0.4, 100, {}},
      {"run to the end", states("0000000111"), 0, 0.4, 100, {{70, 99}}},
      // View from frame 4 (0.16 s) to frame 8: four frames over 8 columns.
      {"view inside", states("1111111111"), 0.16, 0.32, 8, {{0, 7}}},
      {"view past the states", states("0001"), 0, 0.4, 100, {{75, 99}}},
      {"frames narrower than a column", states("1010101010"), 0, 0.4, 5, {}},
      {"empty view", states("1111"), 0.2, 0.2, 100, {}},
      {"no states", {}, 0, 1, 100, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<int32_t, int32_t>> got;
    for (const klbg::StripRun& r :
         klbg::StripRuns(c.states.data(), int64_t(c.states.size()), c.viewStart, c.viewEnd, 25, c.width))
      got.emplace_back(r.x0, r.x1);
    EXPECT_EQ(got, c.runs) << c.name;
  }
  int32_t x0 = -1, x1 = -1;
  ASSERT_TRUE(klbg::StripFrameColumns(3, 10, 0, 0.4, 25, 100, &x0, &x1));
  EXPECT_EQ(std::make_pair(x0, x1), std::make_pair(30, 40));
  EXPECT_FALSE(klbg::StripFrameColumns(10, 10, 0, 0.4, 25, 100, &x0, &x1));
  EXPECT_FALSE(klbg::StripFrameColumns(3, 10, 0.2, 0.4, 25, 100, &x0, &x1));
}

}  // namespace
