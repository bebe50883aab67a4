// Row converters and compositing stages: worked values, partial groups, and
// byte-equality of every SIMD level with the scalar reference.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/pixel/klpixel.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs body once per kernel level the processor has, restoring the best one.
template <class F>
void ForEachLevel(F body) {
  // The value returned for 99 is taken as the highest level this processor can run, and it bounds
  // the loop below.
  const int best = PixelSetSimdLevel(99);
  for (int level = 0; level <= best; ++level) {
    PixelSetSimdLevel(level);
    // The trace lasts until the end of this iteration, so a failure inside body reports the level
    // it ran at.
    SCOPED_TRACE("simd level " + std::to_string(level));
    body(level);
  }
  // The level outlives this call, so it must be put back. A fatal assertion in a body lambda
  // leaves only that lambda, so this line is still reached.
  PixelSetSimdLevel(best);
}

// Filling with 0xEE first makes bytes the converter never wrote recognisable. Callers may ask for
// more bytes than the row needs and check the surplus; src must hold count whole pixels.
Bytes RunRow(KLRowFunc f, const Bytes& src, uint32_t count, size_t dstBytes) {
  Bytes dst(dstBytes, 0xEE);
  f(nullptr, dst.data(), src.data(), count);
  return dst;
}

// The length of in determines the pixel count and the length of out the bytes compared, so both
// must describe the same whole number of pixels.
struct PixelCase {
  const char* name;
  KLRowFunc func;
  Bytes in;
  Bytes out;
};

TEST(RowConvert, WorkedValues) {
  // 16-bit pixels are listed low byte first: for G565, {8, 4, 8} gives 1 << 11 | 1 << 5 | 1 =
  // 0x0821, hence 0x21, 0x08. When two pixels share chroma the mean is rounded down: U (10 + 13)
  // >> 1 = 11, V (7 + 8) >> 1 = 7.
  const PixelCase cases[] = {
      {"grey to YUVA", BgraToYuvaRow, {128, 128, 128, 255}, {143, 128, 129, 255}},
      {"grey back", YuvaToBgraRow, {143, 128, 129, 255}, {147, 146, 148, 255}},
      {"white to YUVA", BgraToYuvaRow, {255, 255, 255, 255}, {255, 128, 129, 255}},
      {"white back", YuvaToBgraRow, {255, 128, 129, 255}, {255, 255, 255, 255}},
      {"black to YUVA", BgraToYuvaRow, {0, 0, 0, 255}, {16, 128, 128, 255}},
      {"black back", YuvaToBgraRow, {16, 128, 128, 255}, {0, 0, 0, 255}},
      {"red to YUVA", BgraToYuvaRow, {0, 0, 255, 255}, {92, 85, 255, 255}},
      {"red back", YuvaToBgraRow, {92, 85, 255, 255}, {1, 1, 255, 255}},
      {"alpha follows", BgraToYuvaRow, {0, 0, 0, 77}, {16, 128, 128, 77}},
      {"Y below 16 counts as 16", YuvaToBgraRow, {3, 128, 128, 9}, {0, 0, 0, 9}},
      {"YUVA to BGR3", YuvaToBgr3Row, {143, 128, 129, 255}, {147, 146, 148}},
      {"G565 one step", BgraToG565Row, {8, 4, 8, 0}, {0x21, 0x08}},
      {"G565 below a step", BgraToG565Row, {7, 3, 7, 0}, {0, 0}},
      {"G555 one step", BgraToG555Row, {8, 8, 8, 0}, {0x21, 0x04}},
      {"G565 white", BgraToG565Row, {255, 255, 255, 0}, {0xFF, 0xFF}},
      {"G555 white", BgraToG555Row, {255, 255, 255, 0}, {0xFF, 0x7F}},
      {"YUVA white to G565", YuvaToG565Row, {255, 128, 129, 255}, {0xFF, 0xFF}},
      {"YUVA grey to G555", YuvaToG555Row, {143, 128, 129, 255}, {0x52, 0x4A}},
      {"YUYV to BGRA", YuyvToBgraRow, {16, 128, 235, 128}, {0, 0, 0, 255, 254, 254, 254, 255}},
      {"UYVY to BGRA", UyvyToBgraRow, {128, 16, 128, 235}, {0, 0, 0, 255, 254, 254, 254, 255}},
      {"YUYV to YUVA", YuyvToYuvaRow, {10, 20, 30, 40}, {10, 20, 40, 255, 30, 20, 40, 255}},
      {"UYVY to YUVA", UyvyToYuvaRow, {20, 10, 40, 30}, {10, 20, 40, 255, 30, 20, 40, 255}},
      {"U averaged down", YuvaToYuyvRow, {50, 10, 7, 1, 60, 13, 8, 2}, {50, 11, 60, 7}},
      {"UYVY order", YuvaToUyvyRow, {50, 10, 7, 1, 60, 13, 8, 2}, {11, 50, 7, 60}},
  };
  ForEachLevel([&](int) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // 4-byte sources hold in.size() / 4 pixels, 4:2:2 sources in.size() / 2.
      const bool from422 = c.func == YuyvToBgraRow || c.func == UyvyToBgraRow || c.func == YuyvToYuvaRow ||
                           c.func == UyvyToYuvaRow;
      const uint32_t count = uint32_t(c.in.size() / (from422 ? 2 : 4));
      // The four extra bytes lie just behind the row and must still be 0xEE afterwards.
      Bytes out = RunRow(c.func, c.in, count, c.out.size() + 4);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + c.out.size()), c.out);
      EXPECT_EQ(Bytes(out.end() - 4, out.end()), Bytes(4, 0xEE)) << "wrote past the row";
    }
  });
}

// Over weights by the source alpha, under by the destination alpha. The 255 added before the shift
// keeps full weight exact: (200 * 255 + 255) >> 8 = 200, so opaque and clear pixels pass through
// unchanged.
TEST(RowConvert, BlendOverAndUnder) {
  struct Case {
    const char* name;
    KLRowFunc func;
    // dst is the destination before the call and out the same bytes after it, since the stages
    // blend in place.
    Bytes dst, src, out;
  };
  const Case cases[] = {
      {"over, opaque source copies it", BlendOverRow, {10, 20, 30, 40}, {200, 100, 50, 255}, {200, 100, 50, 255}},
      {"over, clear source keeps destination", BlendOverRow, {10, 20, 30, 40}, {200, 100, 50, 0}, {10, 20, 30, 40}},
      // (100 * 127 + 200 * 128 + 255) >> 8 = 150; alpha (0 * 127 + 255 * 128 + 255) >> 8 = 128
      {"over, half", BlendOverRow, {100, 100, 100, 0}, {200, 200, 200, 128}, {150, 150, 150, 128}},
      {"under, opaque destination stays", BlendUnderRow, {10, 20, 30, 255}, {200, 100, 50, 7}, {10, 20, 30, 255}},
      {"under, clear destination takes source", BlendUnderRow, {10, 20, 30, 0}, {200, 100, 50, 7}, {200, 100, 50, 7}},
      {"under, half", BlendUnderRow, {200, 200, 200, 128}, {100, 100, 100, 0}, {150, 150, 150, 128}},
  };
  ForEachLevel([&](int) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Repeat the pixel so that the SIMD loops see whole groups too.
      Bytes dst, src, want;
      // 19 pixels are two groups of 8, or one of 16, plus 3 left over, so the tail is checked
      // along with the groups. The rows are rebuilt for each level because the call overwrites
      // dst.
      for (int i = 0; i < 19; ++i) {
        dst.insert(dst.end(), c.dst.begin(), c.dst.end());
        src.insert(src.end(), c.src.begin(), c.src.end());
        want.insert(want.end(), c.out.begin(), c.out.end());
      }
      c.func(nullptr, dst.data(), src.data(), 19);
      EXPECT_EQ(dst, want);
    }
  });
}

struct Conv {
  const char* name;
  KLRowFunc func;
  // A value of 4 also marks a 4:2:2 source for SimdMatchesScalarOnEveryChannelValue, which then
  // doubles the pixel count.
  int inBpp2;   // source bytes per pixel times 2
  int outBpp2;  // destination bytes per pixel times 2
};

// The pre-filters take no context pointer, so these adapters drop it to fit KLRowFunc.
void Prefilter4(void*, uint8_t* dst, const uint8_t* src, uint32_t n) { PrefilterRow4(dst, src, n); }
void Prefilter1(void*, uint8_t* dst, const uint8_t* src, uint32_t n) { PrefilterRow1(dst, src, n); }

// With the scaler's pre-filters, whose SIMD forms are row kernels too.
const Conv kConverters[] = {
    {"Prefilter4", Prefilter4, 8, 8},      {"Prefilter1", Prefilter1, 2, 2},
    {"BgraToYuva", BgraToYuvaRow, 8, 8},   {"YuvaToBgra", YuvaToBgraRow, 8, 8},
    {"YuvaToBgr3", YuvaToBgr3Row, 8, 6},   {"YuvaToG565", YuvaToG565Row, 8, 4},
    {"YuvaToG555", YuvaToG555Row, 8, 4},   {"BgraToG565", BgraToG565Row, 8, 4},
    {"BgraToG555", BgraToG555Row, 8, 4},   {"YuyvToBgra", YuyvToBgraRow, 4, 8},
    {"UyvyToBgra", UyvyToBgraRow, 4, 8},   {"YuyvToYuva", YuyvToYuvaRow, 4, 8},
    {"UyvyToYuva", UyvyToYuvaRow, 4, 8},   {"YuvaToYuyv", YuvaToYuyvRow, 8, 4},
    {"YuvaToUyvy", YuvaToUyvyRow, 8, 4},   {"BlendOver", BlendOverRow, 8, 8},
    {"BlendUnder", BlendUnderRow, 8, 8},
};

// Every count from 0 to 70 (all partial groups of 8 and 16), the counts
// around three and four 32-byte registers of bytes, and long rows;
// the bytes right after the row must stay as they were, and every SIMD level
// must give the scalar bytes.
TEST(RowConvert, SimdMatchesScalarAndStaysInsideTheRow) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(15);
  std::vector<uint32_t> counts;
  for (uint32_t n = 0; n <= 70; ++n) counts.push_back(n);
  for (uint32_t n = 90; n <= 135; ++n) counts.push_back(n);
  counts.push_back(720);
  // An odd length leaves one pixel over after any even-sized group, and half a pair in 4:2:2 rows.
  counts.push_back(1921);
  for (const Conv& c : kConverters) {
    SCOPED_TRACE(c.name);
    for (uint32_t n : counts) {
      // Three 4:2:2 pixels give 3 * 4 / 2 = 6 bytes, one full pair and half of the next, so a
      // converter may not read the missing half.
      const size_t inBytes = size_t(n) * c.inBpp2 / 2;
      const size_t outBytes = size_t(n) * c.outBpp2 / 2;
      Bytes in(inBytes), base(outBytes + 32);  // exact input: ASan sees any overread
      for (auto& b : in) b = uint8_t(rng());
      for (auto& b : base) b = uint8_t(rng());
      // ForEachLevel leaves the best level set, so the scalar one must be chosen again before each
      // reference row.
      PixelSetSimdLevel(0);
      // Starting from base matters twice: the blend stages read their destination, and the 32
      // bytes behind the row take part in the comparison with got.
      Bytes want = base;
      c.func(nullptr, want.data(), in.data(), n);
      EXPECT_TRUE(std::equal(want.begin() + outBytes, want.end(), base.begin() + outBytes))
          << "scalar wrote past the row at count " << n;
      ForEachLevel([&](int level) {
        // Level 0 produced want, so comparing it again would prove nothing.
        if (level == 0) return;
        Bytes got = base;
        c.func(nullptr, got.data(), in.data(), n);
        ASSERT_EQ(got, want) << "count " << n;
      });
    }
  }
}

// Every combination of the values that matter for the fixed-point equations
// (all 256 values of each channel against a spread of the others).
TEST(RowConvert, SimdMatchesScalarOnEveryChannelValue) {
  Bytes in;
  for (int a = 0; a < 256; ++a)
    for (int b : {0, 1, 15, 16, 17, 127, 128, 129, 200, 235, 240, 254, 255})
      for (int c : {0, 16, 128, 255}) {
        // The swept value a visits each of the first three channels, and a ^ 0x5A and 255 - a each
        // run through all 256 alpha values as well.
        const uint8_t px[4][4] = {{uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(a ^ 0x5A)},
                                  {uint8_t(b), uint8_t(a), uint8_t(c), uint8_t(b)},
                                  {uint8_t(c), uint8_t(b), uint8_t(a), uint8_t(c)},
                                  {uint8_t(b), uint8_t(c), uint8_t(a), uint8_t(255 - a)}};
        for (const auto& p : px) in.insert(in.end(), p, p + 4);
      }
  const uint32_t n = uint32_t(in.size() / 4);
  for (const Conv& c : kConverters) {
    SCOPED_TRACE(c.name);
    PixelSetSimdLevel(0);
    // Eight bytes per entry fit the largest output: 2 * n pixels from a 4:2:2 source at 4 bytes
    // each. Shorter outputs leave zeros behind them, which are compared too.
    Bytes want(size_t(n) * 8, 0), base = want;
    // The buffer holds 4 * n bytes, which is n four-byte pixels but 2 * n pixels of 4:2:2.
    c.func(nullptr, want.data(), in.data(), c.inBpp2 == 4 ? 2 * n : n);
    ForEachLevel([&](int level) {
      if (level == 0) return;
      Bytes got = base;
      c.func(nullptr, got.data(), in.data(), c.inBpp2 == 4 ? 2 * n : n);
      EXPECT_EQ(got, want);
    });
  }
}

}  // namespace
