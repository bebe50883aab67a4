// Sample tables and the scaler: the worked table example, exact copies,
// mirroring, the pre-filter, field mode and the palette instances.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/pixel/klpixel.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<std::pair<uint32_t, uint16_t>> Table(uint32_t n, int32_t s, int32_t e, int mode, bool nearest,
                                                 uint32_t last) {
  std::vector<KLSampleEntry> t(n);
  BuildSampleTable(t.data(), n, s, e, mode, nearest, last);
  std::vector<std::pair<uint32_t, uint16_t>> out;
  for (const auto& x : t) out.emplace_back(x.Index, x.Weight);
  return out;
}

TEST(SampleTable, WorkedExampleInEveryAlignmentMode) {
  using T = std::vector<std::pair<uint32_t, uint16_t>>;
  // Four samples from a two-pixel rectangle; "pixel 1 exactly" is (1, 0).
  EXPECT_EQ(Table(4, 0, 256, 0, false, 1), (T{{0, 0}, {0, 16385}, {0, 49153}, {1, 0}}));
  EXPECT_EQ(Table(4, 0, 256, 1, false, 1), (T{{0, 0}, {0, 32768}, {1, 0}, {1, 0}}));
  EXPECT_EQ(Table(4, 0, 256, 2, false, 1), (T{{0, 0}, {0, 1}, {0, 32769}, {1, 0}}));
  EXPECT_EQ(Table(4, 0, 256, 3, false, 1), (T{{0, 0}, {0, 21846}, {0, 43692}, {1, 0}}));
  std::vector<uint32_t> nearest;
  for (auto [i, w] : Table(4, 0, 256, 0, true, 1)) nearest.push_back(i);
  EXPECT_EQ(nearest, (std::vector<uint32_t>{0, 0, 0, 1}));
  // Mirrored: three samples from s = 768 back to e = 0.
  EXPECT_EQ(Table(3, 768, 0, 0, false, 3), (T{{2, 54614}, {1, 32768}, {0, 10922}}));
}

TEST(SampleTable, DegenerateTablesDoNotFault) {
  KLSampleEntry one[1];
  BuildSampleTable(one, 1, 0, 512, 3, false, 2);  // mode 3 with one entry: the first pixel
  EXPECT_EQ(one[0].Index, 0u);
  EXPECT_EQ(one[0].Weight, 0);
  BuildSampleTable(nullptr, 0, 0, 512, 0, false, 2);
  // A rectangle reaching far outside the source clamps to its first and last pixel.
  auto t = Table(3, -10 * 256, 100 * 256, 3, false, 4);
  EXPECT_EQ(t.front(), std::make_pair(0u, uint16_t(0)));
  EXPECT_EQ(t.back(), std::make_pair(4u, uint16_t(0)));
}

struct Pic {
  uint32_t w, h, bpp;
  Bytes px;
  Pic(uint32_t w_, uint32_t h_, uint32_t bpp_, uint8_t fill = 0) : w(w_), h(h_), bpp(bpp_), px(size_t(w_) * h_ * bpp_, fill) {}
  int32_t stride() const { return int32_t(w * bpp); }
  uint8_t* row(uint32_t y) { return px.data() + size_t(y) * w * bpp; }
  uint8_t* at(uint32_t x, uint32_t y) { return row(y) + size_t(x) * bpp; }
};

Pic Random(uint32_t w, uint32_t h, uint32_t bpp, uint32_t seed) {
  Pic p(w, h, bpp);
  std::mt19937 rng(seed);
  for (auto& b : p.px) b = uint8_t(rng());
  return p;
}

int Convert(KLPixelFormat sf, const Pic& s, KLPixelFormat df, Pic& d, uint32_t flags, const KLSourceRect* rect = nullptr,
            const uint8_t* pal = nullptr, uint32_t options = 0, const KLRowStage* stage = nullptr) {
  return PixelConvert(options | (rect ? KL_PC_USE_RECT : 0), sf, s.px.data(), s.stride(), s.w, s.h, df, d.px.data(),
                      d.stride(), d.w, d.h, pal, flags, rect, stage);
}

TEST(Scaler, SameSizeIsAnExactCopyInEveryFilterMode) {
  Pic src = Random(37, 23, 4, 1);
  for (uint32_t filter : {0u, 1u, 2u, 7u}) {
    Pic dst(37, 23, 4);
    ASSERT_EQ(Convert(KL_PF_BGRA, src, KL_PF_BGRA, dst, filter), 1);
    EXPECT_EQ(dst.px, src.px) << "filter " << filter;
  }
}

TEST(Scaler, RectangleOfDestinationSizeCopiesThatPart) {
  Pic src = Random(40, 30, 4, 2);
  Pic dst(10, 8, 4);
  KLSourceRect r{5 * 256, 7 * 256, 14 * 256, 14 * 256};
  ASSERT_EQ(Convert(KL_PF_BGRA, src, KL_PF_BGRA, dst, 1, &r), 1);
  for (uint32_t y = 0; y < 8; ++y)
    EXPECT_EQ(Bytes(dst.row(y), dst.row(y) + 40), Bytes(src.at(5, 7 + y), src.at(5, 7 + y) + 40)) << y;
}

TEST(Scaler, MirroredRectanglesFlipTheAxes) {
  Pic src = Random(9, 6, 4, 3);
  Pic lr(9, 6, 4), tb(9, 6, 4);
  KLSourceRect leftRight{8 * 256, 0, 0, 5 * 256};
  KLSourceRect topBottom{0, 5 * 256, 8 * 256, 0};
  ASSERT_EQ(Convert(KL_PF_BGRA, src, KL_PF_BGRA, lr, 1, &leftRight), 1);
  ASSERT_EQ(Convert(KL_PF_BGRA, src, KL_PF_BGRA, tb, 1, &topBottom), 1);
  for (uint32_t y = 0; y < 6; ++y)
    for (uint32_t x = 0; x < 9; ++x) {
      EXPECT_EQ(Bytes(lr.at(x, y), lr.at(x, y) + 4), Bytes(src.at(8 - x, y), src.at(8 - x, y) + 4));
      EXPECT_EQ(Bytes(tb.at(x, y), tb.at(x, y) + 4), Bytes(src.at(x, 5 - y), src.at(x, 5 - y) + 4));
    }
}

TEST(Scaler, SameWidthTakesEachColumnFromItself) {
  // Columns hold distinct constant values; rows differ only by an offset.
  Pic src(7, 5, 1);
  for (uint32_t y = 0; y < 5; ++y)
    for (uint32_t x = 0; x < 7; ++x) *src.at(x, y) = uint8_t(30 * x + 2 * y);
  Pic dst(7, 11, 1);
  ASSERT_EQ(Convert(KL_PF_GRAY, src, KL_PF_GRAY, dst, 2), 1);
  for (uint32_t y = 0; y < 11; ++y)
    for (uint32_t x = 0; x < 7; ++x) {
      int v = *dst.at(x, y) - 30 * int(x);
      EXPECT_GE(v, 0);
      EXPECT_LE(v, 8);  // between the column's own values
    }
  // The last destination row of an enlargement is the last source row alone.
  EXPECT_EQ(Bytes(dst.row(10), dst.row(10) + 7), Bytes(src.row(4), src.row(4) + 7));
}

TEST(Scaler, PrefilterRunsOnlyForStrongHorizontalShrinking) {
  struct Case {
    const char* name;
    Bytes row;
    uint32_t dstW;
    Bytes filter1, filter2;
  };
  const Case cases[] = {
      // 4 to 3: the row is first smoothed to 0 128 128 255.
      {"4 to 3", {0, 255, 0, 255}, 3, {21, 128, 234}, {42, 128, 213}},
      // 5 to 4: 4 * 4 > 5 * 3, no pre-filter.
      {"5 to 4", {0, 255, 0, 255, 0}, 4, {}, {}},
      // 2 to 1: the pre-filter copies rows of fewer than three samples.
      {"2 to 1", {0, 200}, 1, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pic src(uint32_t(c.row.size()), 1, 1);
    src.px = c.row;
    Pic d1(c.dstW, 1, 1), d2(c.dstW, 1, 1);
    ASSERT_EQ(Convert(KL_PF_GRAY, src, KL_PF_GRAY, d1, 1), 1);
    ASSERT_EQ(Convert(KL_PF_GRAY, src, KL_PF_GRAY, d2, 2), 1);
    if (!c.filter1.empty()) {
      EXPECT_EQ(d1.px, c.filter1);
      EXPECT_EQ(d2.px, c.filter2);
    } else {
      EXPECT_EQ(d1.px, d2.px);
    }
  }
  uint8_t in[6] = {0, 4, 8, 100, 0, 9}, out[6];
  PrefilterRow1(out, in, 6);
  EXPECT_EQ(Bytes(out, out + 6), (Bytes{0, 4, 30, 52, 27, 9}));
}

TEST(Scaler, FieldsAreScaledSeparatelyAndAnOddLastRowIsLeft) {
  Pic src(3, 11, 1);
  for (uint32_t y = 0; y < 11; ++y) std::fill(src.row(y), src.row(y) + 3, uint8_t(10 * y));
  Pic dst(3, 9, 1, 0xEE);
  ASSERT_EQ(Convert(KL_PF_GRAY, src, KL_PF_GRAY, dst, KL_PC_FIELDS), 1);
  // Each field: 5 source rows to 4 destination rows, nearest: field rows 0, 1, 3, 4.
  const int want[9] = {0, 10, 20, 30, 60, 70, 80, 90, 0xEE};
  for (uint32_t y = 0; y < 9; ++y) EXPECT_EQ(*dst.at(1, y), want[y]) << "row " << y;
}

TEST(Scaler, PaletteColoursAreBlendedNotIndices) {
  uint8_t pal[1024];
  for (int i = 0; i < 256; ++i) pal[4 * i] = 1, pal[4 * i + 1] = 2, pal[4 * i + 2] = 3, pal[4 * i + 3] = 4;
  std::fill(pal, pal + 4, 0);
  std::fill(pal + 4, pal + 8, 255);
  Pic src(2, 1, 1);
  src.px = {0, 1};
  Pic dst(8, 1, 4);
  ASSERT_EQ(Convert(KL_PF_LUT8, src, KL_PF_BGRA, dst, 2, nullptr, pal), 1);
  int prev = -1;
  for (uint32_t x = 0; x < 8; ++x) {
    const uint8_t* p = dst.at(x, 0);
    EXPECT_TRUE(p[0] == p[1] && p[1] == p[2] && p[2] == p[3]) << "pixel " << x << " is not a grey";
    EXPECT_GE(int(p[0]), prev);
    prev = p[0];
  }
  EXPECT_EQ(*dst.at(0, 0), 0);
  EXPECT_EQ(*dst.at(7, 0), 255);
  EXPECT_GT(*dst.at(3, 0), 0);
  EXPECT_LT(*dst.at(3, 0), 255);
}

TEST(Scaler, GreyBecomesOpaqueGreyPixels) {
  Pic src = Random(5, 4, 1, 4);
  Pic dst(11, 3, 4);
  ASSERT_EQ(Convert(KL_PF_GRAY, src, KL_PF_BGRA, dst, 2), 1);
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 11; ++x) {
      const uint8_t* p = dst.at(x, y);
      EXPECT_TRUE(p[0] == p[1] && p[1] == p[2] && p[3] == 255);
    }
}

// Random pictures through every scaler instance, filter and alignment mode,
// plain, mirrored, cropped and by fields: every SIMD level gives the scalar
// bytes. The sizes near half width shrink by a little more than two at
// places, so that the 4:2:2 passes meet both entries they blend from one
// window of the packed row and entries they must blend one by one; a third of
// the width is too sparse for those windows.
TEST(Scaler, SimdMatchesScalar) {
  struct Pair {
    KLPixelFormat s, d;
    uint32_t sb, db;
  };
  const Pair pairs[] = {
      {KL_PF_BGRA, KL_PF_BGRA, 4, 4}, {KL_PF_BGRA, KL_PF_YUYV, 4, 2}, {KL_PF_BGRA, KL_PF_BGR3, 4, 3},
      {KL_PF_YUVA, KL_PF_BGRA, 4, 4}, {KL_PF_BGR3, KL_PF_BGRA, 3, 4}, {KL_PF_GRAY, KL_PF_GRAY, 1, 1},
      {KL_PF_YUYV, KL_PF_BGRA, 2, 4}, {KL_PF_UYVY, KL_PF_YUYV, 2, 2}, {KL_PF_LUT8, KL_PF_G565, 1, 2},
      {KL_PF_UYVY, KL_PF_UYVY, 2, 2}, {KL_PF_YUYV, KL_PF_YUYV, 2, 2},
  };
  struct Size {
    uint32_t sw, sh, dw, dh;
  };
  const Size sizes[] = {{720, 8, 360, 4}, {33, 9, 70, 17}, {64, 13, 48, 13}, {17, 5, 17, 11},
                        {1, 3, 9, 2},     {50, 7, 3, 5},   {15, 3, 7, 2},    {9, 2, 5, 2},
                        {720, 4, 358, 3}, {719, 3, 359, 2}, {720, 3, 240, 2}};
  uint8_t pal[1024];
  std::mt19937 rng(8);
  for (auto& b : pal) b = uint8_t(rng());
  const int best = PixelSetSimdLevel(99);
  uint32_t seed = 100;
  for (const Pair& p : pairs)
    for (const Size& z : sizes)
      for (uint32_t flags : {0x0u, 0x1u, 0x2u, 0x1001u, 0x6002u, 0xB001u, 0x101u}) {
        for (const char* rect : {"whole", "mirrored", "cropped"}) {
          Pic src = Random(z.sw, z.sh, p.sb, ++seed);
          KLSourceRect r{0, 0, int32_t(z.sw - 1) * 256 + 77, int32_t(z.sh - 1) * 256};
          if (rect[0] == 'm') std::swap(r.FirstX, r.LastX), std::swap(r.FirstY, r.LastY);
          if (rect[0] == 'c')
            r = {int32_t(z.sw / 7) * 256 + 50, 0, int32_t(z.sw - 1 - z.sw / 5) * 256 + 13, int32_t(z.sh - 1) * 192};
          Pic want = Random(z.dw, z.dh, p.db, seed + 7);
          const Bytes base = want.px;
          PixelSetSimdLevel(0);
          ASSERT_EQ(Convert(p.s, src, p.d, want, flags, &r, pal), 1);
          for (int level = 1; level <= best; ++level) {
            PixelSetSimdLevel(level);
            Pic got(z.dw, z.dh, p.db);
            got.px = base;
            Convert(p.s, src, p.d, got, flags, &r, pal);
            ASSERT_EQ(got.px, want.px) << "level " << level << " pair " << p.sb << "->" << p.db << " size " << z.sw
                                       << "x" << z.sh << "->" << z.dw << "x" << z.dh << " flags " << flags << " " << rect;
          }
        }
      }
  PixelSetSimdLevel(best);
}

}  // namespace
