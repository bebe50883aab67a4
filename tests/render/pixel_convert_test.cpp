// The pixel format converter: dispatch of every pair, refused pairs, planar
// pictures, crop-copy, final stages and chain rows longer than the stack row.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/pixel/klpixel.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The generator's output is fixed by the standard for a given seed, so a failing test fails again
// with the same bytes. Tests pass different seeds to keep source, palette and background from
// matching by accident.
Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// Bytes a pixel takes in a row, used for strides and buffer sizes. A 4:2:2 pixel counts as 2
// because two pixels share four bytes, so 4:2:2 rows need an even width. Everything not listed
// falls to 1, which for the planar formats would cover the luma plane alone.
uint32_t Bpp(KLPixelFormat f) {
  if (f == KL_PF_BGRA || f == KL_PF_YUVA) return 4;
  if (f == KL_PF_BGR3) return 3;
  if (f == KL_PF_G555 || f == KL_PF_G565 || f == KL_PF_YUYV || f == KL_PF_UYVY) return 2;
  return 1;
}

// What the scaler hands on at the same size: the source row in its working
// output layout (4-byte pixels except for the 3-byte, 8-bit and 4:2:2 instances).
Bytes ScalerOutput(KLPixelFormat s, KLPixelFormat d, const Bytes& row, uint32_t n, const uint8_t* pal) {
  Bytes out;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* p = row.data() + size_t(i) * Bpp(s);
    // These rows pass through unchanged. Taking 2 bytes per step rebuilds a 4:2:2 row whole,
    // although one step alone holds just half of a pixel pair.
    if (s == KL_PF_YUYV || s == KL_PF_UYVY || (s == KL_PF_GRAY && d == KL_PF_GRAY)) {
      out.insert(out.end(), p, p + Bpp(s));
      continue;
    }
    // Routes() has no "G555" or "G565" source, so one of the cases below fills q for every pair
    // that reaches them.
    uint8_t q[4];
    if (s == KL_PF_BGRA || s == KL_PF_YUVA) std::copy(p, p + 4, q);
    if (s == KL_PF_BGR3) q[0] = p[0], q[1] = p[1], q[2] = p[2], q[3] = 255;
    if (s == KL_PF_GRAY) q[0] = q[1] = q[2] = p[0], q[3] = 255;
    // The four palette bytes are taken as they stand, whether the destination reads them as BGRA
    // or as YUVA. Index 7 takes bytes 28 to 31.
    if (s == KL_PF_LUT8) std::copy(pal + 4 * p[0], pal + 4 * p[0] + 4, q);
    // A "BGR3" destination gets its 3-byte pixels here directly, except from "YUVA": that pair
    // still has YuvaToBgr3Row to run, which needs the fourth byte in place.
    out.insert(out.end(), q, q + (d == KL_PF_BGR3 && s != KL_PF_YUVA ? 3 : 4));
  }
  return out;
}

// The converters stand in the order they run, each reading the output of the one before. An empty
// list means the scaler's output already has the destination's layout.
struct Route {
  KLPixelFormat s, d;
  std::vector<KLRowFunc> conv;
};

// The pairs the converter handles and the row converters it must chain.
const std::vector<Route>& Routes() {
  // Built once and shared by the tests. List a pair once: the count in RefusedPairsWriteNothing is
  // taken from the size of this table. A "LUT8" source reaches "YUYV" and "UYVY" without
  // BgraToYuvaRow, because its palette entries then already hold Y, U, V and alpha.
  static const std::vector<Route> r = {
      {KL_PF_BGRA, KL_PF_BGRA, {}}, {KL_PF_BGRA, KL_PF_BGR3, {}}, {KL_PF_BGRA, KL_PF_YUVA, {BgraToYuvaRow}},
      {KL_PF_BGRA, KL_PF_G555, {BgraToG555Row}}, {KL_PF_BGRA, KL_PF_G565, {BgraToG565Row}},
      {KL_PF_BGRA, KL_PF_YUYV, {BgraToYuvaRow, YuvaToYuyvRow}}, {KL_PF_BGRA, KL_PF_UYVY, {BgraToYuvaRow, YuvaToUyvyRow}},
      {KL_PF_YUVA, KL_PF_YUVA, {}}, {KL_PF_YUVA, KL_PF_BGRA, {YuvaToBgraRow}}, {KL_PF_YUVA, KL_PF_BGR3, {YuvaToBgr3Row}},
      {KL_PF_YUVA, KL_PF_G555, {YuvaToG555Row}}, {KL_PF_YUVA, KL_PF_G565, {YuvaToG565Row}},
      {KL_PF_YUVA, KL_PF_YUYV, {YuvaToYuyvRow}}, {KL_PF_YUVA, KL_PF_UYVY, {YuvaToUyvyRow}},
      {KL_PF_BGR3, KL_PF_BGRA, {}}, {KL_PF_BGR3, KL_PF_BGR3, {}}, {KL_PF_BGR3, KL_PF_YUVA, {BgraToYuvaRow}},
      {KL_PF_BGR3, KL_PF_G555, {BgraToG555Row}}, {KL_PF_BGR3, KL_PF_G565, {BgraToG565Row}},
      {KL_PF_BGR3, KL_PF_YUYV, {BgraToYuvaRow, YuvaToYuyvRow}}, {KL_PF_BGR3, KL_PF_UYVY, {BgraToYuvaRow, YuvaToUyvyRow}},
      {KL_PF_LUT8, KL_PF_BGRA, {}}, {KL_PF_LUT8, KL_PF_YUVA, {}}, {KL_PF_LUT8, KL_PF_BGR3, {}},
      {KL_PF_LUT8, KL_PF_G555, {BgraToG555Row}}, {KL_PF_LUT8, KL_PF_G565, {BgraToG565Row}},
      {KL_PF_LUT8, KL_PF_YUYV, {YuvaToYuyvRow}}, {KL_PF_LUT8, KL_PF_UYVY, {YuvaToUyvyRow}},
      {KL_PF_GRAY, KL_PF_BGRA, {}}, {KL_PF_GRAY, KL_PF_BGR3, {}}, {KL_PF_GRAY, KL_PF_GRAY, {}},
      {KL_PF_GRAY, KL_PF_YUVA, {BgraToYuvaRow}}, {KL_PF_GRAY, KL_PF_G555, {BgraToG555Row}},
      {KL_PF_GRAY, KL_PF_G565, {BgraToG565Row}}, {KL_PF_GRAY, KL_PF_YUYV, {BgraToYuvaRow, YuvaToYuyvRow}},
      {KL_PF_GRAY, KL_PF_UYVY, {BgraToYuvaRow, YuvaToUyvyRow}},
      {KL_PF_YUYV, KL_PF_YUYV, {}}, {KL_PF_YUYV, KL_PF_BGRA, {YuyvToBgraRow}}, {KL_PF_YUYV, KL_PF_YUVA, {YuyvToYuvaRow}},
      {KL_PF_YUYV, KL_PF_BGR3, {YuyvToYuvaRow, YuvaToBgr3Row}}, {KL_PF_YUYV, KL_PF_G555, {YuyvToBgraRow, BgraToG555Row}},
      {KL_PF_YUYV, KL_PF_G565, {YuyvToBgraRow, BgraToG565Row}}, {KL_PF_YUYV, KL_PF_UYVY, {YuyvToYuvaRow, YuvaToUyvyRow}},
      {KL_PF_UYVY, KL_PF_UYVY, {}}, {KL_PF_UYVY, KL_PF_BGRA, {UyvyToYuvaRow, YuvaToBgraRow}},
      {KL_PF_UYVY, KL_PF_YUVA, {UyvyToYuvaRow}}, {KL_PF_UYVY, KL_PF_BGR3, {UyvyToYuvaRow, YuvaToBgr3Row}},
      {KL_PF_UYVY, KL_PF_G555, {UyvyToBgraRow, BgraToG555Row}}, {KL_PF_UYVY, KL_PF_G565, {UyvyToBgraRow, BgraToG565Row}},
      {KL_PF_UYVY, KL_PF_YUYV, {UyvyToYuvaRow, YuvaToYuyvRow}},
  };
  return r;
}

// Same-size conversion of every handled pair equals the scaler's output run
// through the pair's row converters one by one.
TEST(PixelConvert, EveryHandledPairConverts) {
  // The width is even for the 4:2:2 pairs, but no multiple of 4, 8 or 16, so a converter working
  // in such groups has pixels left over at the end of the row.
  const uint32_t w = 22, h = 3;
  // 256 entries of 4 bytes, so any random source byte is a valid index.
  const Bytes pal = RandomBytes(1024, 1);
  for (const Route& r : Routes()) {
    // The four bytes of each format code are printed as text, so a failure names its pair.
    SCOPED_TRACE(std::string(reinterpret_cast<const char*>(&r.s), 4) + " to " +
                 std::string(reinterpret_cast<const char*>(&r.d), 4));
    const Bytes src = RandomBytes(size_t(w) * h * Bpp(r.s), 2);
    Bytes dst(size_t(w) * h * Bpp(r.d), 0xEE);
    ASSERT_EQ(PixelConvert(0, r.s, src.data(), int32_t(w * Bpp(r.s)), w, h, r.d, dst.data(), int32_t(w * Bpp(r.d)), w,
                           h, pal.data(), 1, nullptr, nullptr),
              1);
    for (uint32_t y = 0; y < h; ++y) {
      Bytes row(src.begin() + y * w * Bpp(r.s), src.begin() + (y + 1) * w * Bpp(r.s));
      Bytes cur = ScalerOutput(r.s, r.d, row, w, pal.data());
      for (KLRowFunc f : r.conv) {
        // Four bytes a pixel is the widest layout a converter writes. A fresh buffer for each step
        // keeps input and output apart.
        Bytes next(size_t(w) * 4);
        f(nullptr, next.data(), cur.data(), w);
        cur = next;
      }
      // Cuts off the unused tail when the last converter wrote narrower pixels: for "G555" the
      // buffer has 22 * 4 = 88 bytes, of which 44 are the row.
      cur.resize(size_t(w) * Bpp(r.d));
      EXPECT_EQ(Bytes(dst.begin() + y * w * Bpp(r.d), dst.begin() + (y + 1) * w * Bpp(r.d)), cur) << "row " << y;
    }
  }
}

TEST(PixelConvert, RefusedPairsWriteNothing) {
  // Every format as source and as destination, plus a code that names no format.
  const KLPixelFormat all[] = {KL_PF_BGRA, KL_PF_YUVA, KL_PF_BGR3, KL_PF_G555, KL_PF_G565, KL_PF_LUT8,
                               KL_PF_GRAY, KL_PF_YUYV, KL_PF_UYVY, KL_PF_I420, KL_PF_YV12, KLFourCC("XXXX")};
  const Bytes pal = RandomBytes(1024, 3);
  const Bytes src = RandomBytes(4096, 4);
  auto handled = [](KLPixelFormat s, KLPixelFormat d) {
    for (const Route& r : Routes())
      if (r.s == s && r.d == d) return true;
    // Planar pictures are missing from Routes() because they have no row converters. They convert
    // among themselves, 2 * 2 = 4 pairs, and to or from nothing else.
    const bool ps = s == KL_PF_I420 || s == KL_PF_YV12, pd = d == KL_PF_I420 || d == KL_PF_YV12;
    return ps && pd;
  };
  int refused = 0;
  for (KLPixelFormat s : all)
    for (KLPixelFormat d : all) {
      if (handled(s, d)) continue;
      // Filled anew for each pair, so a write is blamed on the pair that made it.
      Bytes dst(4096, 0x5A);
      EXPECT_EQ(PixelConvert(0, s, src.data(), 32, 8, 8, d, dst.data(), 32, 8, 8, pal.data(), 1, nullptr, nullptr), 0);
      EXPECT_EQ(dst, Bytes(4096, 0x5A));
      ++refused;
    }
  // Guards the table itself: 144 pairs less 50 routes less 4 planar ones leaves 90. A pair listed
  // twice in Routes(), or a routed format missing from the list above, upsets the sum.
  EXPECT_EQ(refused, 12 * 12 - int(Routes().size()) - 4);
  Bytes dst(4096, 0x5A);
  EXPECT_EQ(PixelConvert(0, KL_PF_LUT8, src.data(), 8, 8, 8, KL_PF_BGRA, dst.data(), 32, 8, 8, nullptr, 1, nullptr,
                         nullptr),
            0)
      << "a palette source needs its palette";
  EXPECT_EQ(dst, Bytes(4096, 0x5A));
}

TEST(PixelConvert, PlanarPicturesCopyAndExchangeTheirChromaPlanes) {
  const uint32_t w = 10, h = 6;
  // The planes lie one after another: 60 bytes of luma, then two chroma planes of 5 x 3 = 15
  // bytes, 90 in all. The calls pass one pointer and the luma stride, so the chroma positions
  // follow from these sizes.
  const size_t ySize = w * h, cSize = (w / 2) * (h / 2);
  const Bytes src = RandomBytes(ySize + 2 * cSize, 5);
  Bytes same(src.size()), swapped(src.size());
  ASSERT_EQ(PixelConvert(0, KL_PF_I420, src.data(), w, w, h, KL_PF_I420, same.data(), w, w, h, nullptr, 1, nullptr, nullptr), 1);
  ASSERT_EQ(PixelConvert(0, KL_PF_I420, src.data(), w, w, h, KL_PF_YV12, swapped.data(), w, w, h, nullptr, 1, nullptr, nullptr), 1);
  EXPECT_EQ(same, src);
  EXPECT_TRUE(std::equal(src.begin(), src.begin() + ySize, swapped.begin()));
  // The first chroma plane of the source must turn up as the second of the result, and the next
  // check covers the other way round.
  EXPECT_TRUE(std::equal(src.begin() + ySize, src.begin() + ySize + cSize, swapped.begin() + ySize + cSize));
  EXPECT_TRUE(std::equal(src.begin() + ySize + cSize, src.end(), swapped.begin() + ySize));

  // Halving, nearest, aligned to the first pixel: every plane keeps its even rows and columns.
  Bytes half((w / 2) * (h / 2) + 2 * (w / 4) * (h / 4), 0);
  // The result has 5 x 3 = 15 luma bytes, then two chroma planes of 2 x 1, since 10 / 4 and 6 / 4
  // round down. The chroma planes therefore start at bytes 15 and 17.
  ASSERT_EQ(PixelConvert(0, KL_PF_YV12, src.data(), w, w, h, KL_PF_YV12, half.data(), w / 2, w / 2, h / 2, nullptr, 0x5000,
                         nullptr, nullptr),
            1);
  EXPECT_EQ(half[0], src[0]);
  EXPECT_EQ(half[1], src[2]);
  // The start of the second result row comes from source row 2: byte 5 from byte 20.
  EXPECT_EQ(half[w / 2], src[2 * w]);
  EXPECT_EQ(half[15], src[ySize]) << "first chroma plane, first pixel";
  EXPECT_EQ(half[16], src[ySize + 2]);
  EXPECT_EQ(half[15 + 2], src[ySize + cSize]) << "second chroma plane, first pixel";
}

TEST(PixelConvert, CropCopyWritesOnlyTheCommonBlock) {
  const Bytes src = RandomBytes(100 * 50 * 4, 6);
  Bytes dst(160 * 80 * 4, 0x33);
  // This rectangle lies wholly outside the 100 x 50 source. The copy still has to start at the
  // first pixel, although the options ask for the rectangle.
  KLSourceRect ignored{1000, 1000, 2000, 2000};
  ASSERT_EQ(PixelConvert(KL_PC_USE_RECT, KL_PF_BGRA, src.data(), 400, 100, 50, KL_PF_BGRA, dst.data(), 640, 160, 80,
                         nullptr, KL_PC_CROP_COPY | 2, &ignored, nullptr),
            1);
  for (uint32_t y = 0; y < 80; ++y)
    for (uint32_t x = 0; x < 160; ++x)
      for (int c = 0; c < 4; ++c) {
        uint8_t got = dst[(y * 160 + x) * 4 + c];
        // Each side is indexed by its own row length: pixel (5, 1) is at byte 660 of the
        // destination and byte 420 of the source. Outside the common block the fill value must
        // survive.
        uint8_t want = (x < 100 && y < 50) ? src[(y * 100 + x) * 4 + c] : 0x33;
        ASSERT_EQ(got, want) << x << "," << y;
      }
}

TEST(PixelConvert, FinalStagesComposite) {
  // Source: opaque red, clear blue, alternating; one row doubled by nearest sampling.
  const Bytes src = {0, 0, 255, 255, 255, 0, 0, 0, 0, 0, 255, 255, 255, 0, 0, 0};
  Bytes dst(4 * 2 * 4, 9);
  ASSERT_EQ(PixelConvert(KL_PC_BLEND_OVER, KL_PF_BGRA, src.data(), 16, 4, 1, KL_PF_BGRA, dst.data(), 16, 4, 2, nullptr, 0,
                         nullptr, nullptr),
            1);
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 4; ++x) {
      const uint8_t* p = &dst[(y * 4 + x) * 4];
      const bool opaque = x % 2 == 0;
      // An opaque pixel replaces the background, alpha included. A clear one leaves all four 9s,
      // although its blue byte is 255.
      EXPECT_EQ(Bytes(p, p + 4), opaque ? (Bytes{0, 0, 255, 255}) : (Bytes{9, 9, 9, 9}));
    }
  // The same option with a "BGR3" destination: no blending, plain copies.
  Bytes d3(4 * 3, 9);
  ASSERT_EQ(PixelConvert(KL_PC_BLEND_OVER, KL_PF_BGRA, src.data(), 16, 4, 1, KL_PF_BGR3, d3.data(), 12, 4, 1, nullptr, 0,
                         nullptr, nullptr),
            1);
  // With blending off, the clear pixels land as full blue and no 9 remains.
  EXPECT_EQ(d3, (Bytes{0, 0, 255, 255, 0, 0, 0, 0, 255, 255, 0, 0}));
}

// A caller's stage that keeps a copy of each row it is given and hands on the inverted bytes. The
// test can thus check both what went in and that the stage's output is what reaches the
// destination.
struct Recorder {
  std::vector<Bytes> rows;
  // Static so that it fits the plain function pointer in KLRowStage; the recorder itself arrives
  // through ctx. It reads and writes 4 bytes a pixel, so it suits 4-byte destinations.
  static void Stage(void* ctx, uint8_t* dst, const uint8_t* src, uint32_t n) {
    auto* r = static_cast<Recorder*>(ctx);
    // The row is copied, not kept by pointer, so the record holds even if the converter reuses
    // that memory for the next row.
    r->rows.emplace_back(src, src + size_t(n) * 4);
    // Inverting changes every byte, 0x12 to 0xED for example, so a row that bypassed the stage
    // cannot pass.
    for (uint32_t i = 0; i < n * 4; ++i) dst[i] = uint8_t(src[i] ^ 0xFF);
  }
};

TEST(PixelConvert, CallerStageGetsFinishedRowsInTheDestinationLayout) {
  // "UYVY" to "BGRA" takes two converters, so the caller's stage is the third.
  const uint32_t w = 12, h = 3;
  const Bytes src = RandomBytes(w * h * 2, 7);
  Bytes plain(w * h * 4), staged(w * h * 4, 0);
  ASSERT_EQ(PixelConvert(0, KL_PF_UYVY, src.data(), w * 2, w, h, KL_PF_BGRA, plain.data(), w * 4, w, h, nullptr, 0,
                         nullptr, nullptr),
            1);
  Recorder rec;
  // The stage holds a bare pointer to rec, which must outlive the conversion.
  KLRowStage stage{Recorder::Stage, &rec};
  ASSERT_EQ(PixelConvert(KL_PC_CALLER_STAGE, KL_PF_UYVY, src.data(), w * 2, w, h, KL_PF_BGRA, staged.data(), w * 4, w, h,
                         nullptr, 0, nullptr, &stage),
            1);
  // One call per row. This has to stop the test on a mismatch, because the loop below indexes rows
  // by y.
  ASSERT_EQ(rec.rows.size(), h);
  for (uint32_t y = 0; y < h; ++y) {
    EXPECT_EQ(rec.rows[y], Bytes(plain.begin() + y * w * 4, plain.begin() + (y + 1) * w * 4));
    for (uint32_t i = 0; i < w * 4; ++i) EXPECT_EQ(staged[y * w * 4 + i], uint8_t(plain[y * w * 4 + i] ^ 0xFF));
  }
}

TEST(PixelConvert, LongRowsTakeTheirChainRowFromTheHeap) {
  // One converter and a final stage: two stages through a chain row.
  for (uint32_t w : {1920u, 1921u, 4000u}) {
    const Bytes src = RandomBytes(size_t(w) * 2 * 4, w);
    const Bytes under = RandomBytes(size_t(w) * 2 * 4, w + 1);
    // Blending reads the destination, so it starts as a copy of the background, and the expected
    // picture starts from the same bytes.
    Bytes dst = under;
    ASSERT_EQ(PixelConvert(KL_PC_BLEND_OVER, KL_PF_YUVA, src.data(), int32_t(w * 4), w, 2, KL_PF_BGRA, dst.data(),
                           int32_t(w * 4), w, 2, nullptr, 0, nullptr, nullptr),
              1);
    Bytes want = under, bgra(size_t(w) * 4);
    for (uint32_t y = 0; y < 2; ++y) {
      // The expected row is built by hand in the order of the chain: convert into a separate row,
      // then blend that row into the background in place.
      YuvaToBgraRow(nullptr, bgra.data(), src.data() + y * w * 4, w);
      BlendOverRow(nullptr, want.data() + y * w * 4, bgra.data(), w);
    }
    EXPECT_EQ(dst, want) << "width " << w;
  }
  // Two converters and a final stage: three stages. The middle stage writes
  // 4-byte pixels although the incoming 4:2:2 row holds only 2 bytes a pixel.
  for (uint32_t w : {1920u, 4000u}) {
    const Bytes src = RandomBytes(size_t(w) * 2 * 2, w);
    const Bytes under = RandomBytes(size_t(w) * 2 * 4, w + 1);
    Bytes dst = under;
    ASSERT_EQ(PixelConvert(KL_PC_BLEND_UNDER, KL_PF_UYVY, src.data(), int32_t(w * 2), w, 2, KL_PF_BGRA, dst.data(),
                           int32_t(w * 4), w, 2, nullptr, 0, nullptr, nullptr),
              1);
    // At 1920 pixels the source row has 3840 bytes, while each of these two intermediate rows
    // needs 7680.
    Bytes want = under, yuva(size_t(w) * 4), bgra(size_t(w) * 4);
    for (uint32_t y = 0; y < 2; ++y) {
      UyvyToYuvaRow(nullptr, yuva.data(), src.data() + y * w * 2, w);
      YuvaToBgraRow(nullptr, bgra.data(), yuva.data(), w);
      BlendUnderRow(nullptr, want.data() + y * w * 4, bgra.data(), w);
    }
    EXPECT_EQ(dst, want) << "width " << w;
  }
}

TEST(PixelConvert, PaletteAndFourTwoTwoCases) {
  Bytes pal(1024, 0);
  const uint8_t entry[4] = {81, 90, 240, 200};  // read as Y, U, V, alpha by 4:2:2 destinations
  // Just entry 7 is set. Any other index would give zeros and fail the checks.
  std::copy(entry, entry + 4, pal.begin() + 4 * 7);
  const Bytes src = {7, 7};
  Bytes yuva(8), yuyv(4);
  ASSERT_EQ(PixelConvert(0, KL_PF_LUT8, src.data(), 2, 2, 1, KL_PF_YUVA, yuva.data(), 8, 2, 1, pal.data(), 0, nullptr, nullptr), 1);
  EXPECT_EQ(yuva, (Bytes{81, 90, 240, 200, 81, 90, 240, 200}));
  ASSERT_EQ(PixelConvert(0, KL_PF_LUT8, src.data(), 2, 2, 1, KL_PF_YUYV, yuyv.data(), 4, 2, 1, pal.data(), 0, nullptr, nullptr), 1);
  // Two equal pixels pack as Y, U, Y, V; the alpha of 200 has no place in 4:2:2 and drops out.
  EXPECT_EQ(yuyv, (Bytes{81, 90, 81, 240}));

  // The same picture as "YUYV" and as "UYVY" gives the same "G555" words.
  const Bytes y422 = RandomBytes(16 * 4 * 2, 9);
  Bytes u422(y422.size());
  // Swaps the bytes of each pair, turning Y0 U Y1 V into U Y0 V Y1: the same picture in the other
  // byte order.
  for (size_t i = 0; i < y422.size(); i += 4) u422[i] = y422[i + 1], u422[i + 1] = y422[i], u422[i + 2] = y422[i + 3], u422[i + 3] = y422[i + 2];
  Bytes a(16 * 4 * 2), b(16 * 4 * 2);
  ASSERT_EQ(PixelConvert(0, KL_PF_YUYV, y422.data(), 32, 16, 4, KL_PF_G555, a.data(), 32, 16, 4, nullptr, 0, nullptr, nullptr), 1);
  ASSERT_EQ(PixelConvert(0, KL_PF_UYVY, u422.data(), 32, 16, 4, KL_PF_G555, b.data(), 32, 16, 4, nullptr, 0, nullptr, nullptr), 1);
  EXPECT_EQ(a, b);
}

TEST(PixelConvert, NegativeStridesWalkBottomUpPictures) {
  const uint32_t w = 5, h = 4;
  const Bytes src = RandomBytes(w * h * 4, 10);
  Bytes dst(w * h * 4);
  // Source given by its last memory row with a negative stride: a vertical flip.
  ASSERT_EQ(PixelConvert(0, KL_PF_BGRA, src.data() + (h - 1) * w * 4, -int32_t(w * 4), w, h, KL_PF_BGRA, dst.data(),
                         int32_t(w * 4), w, h, nullptr, 1, nullptr, nullptr),
            1);
  // Destination row 0 must equal source row 3, the row the source pointer names. Each later row
  // lies 20 bytes earlier in memory.
  for (uint32_t y = 0; y < h; ++y)
    EXPECT_TRUE(std::equal(dst.begin() + y * w * 4, dst.begin() + (y + 1) * w * 4, src.begin() + (h - 1 - y) * w * 4));
}

}  // namespace
