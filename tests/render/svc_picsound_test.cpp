// Picture and sound services of the service table.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/klpicture.h"
#include "host/klsvc_picsound.h"

namespace {

using namespace klsvc;
using Bytes = std::vector<uint8_t>;

// Destroys the picture directly, because KLPicFree can decline to free one while an owned hook is
// set. unique_ptr doesn't call its deleter for null, so a refused call can be wrapped as well.
struct PicDeleter {
  void operator()(KLPicture* p) const { KLPicDestroy(p); }
};
using Pic = std::unique_ptr<KLPicture, PicDeleter>;
struct SoundDeleter {
  void operator()(KLSound* s) const { klsvc::KLSoundFree(s); }
};
using Sound = std::unique_ptr<KLSound, SoundDeleter>;

// Rows lie one after another without padding, 4 bytes per pixel. Nothing is range-checked, and the
// picture must have a 32-bit plane. Passing y equal to Height with x 0 gives the end of the plane,
// which may be compared but not read.
uint8_t* Px(KLPicture* p, int x, int y) { return p->Pixels32 + (size_t(y) * p->Width + x) * 4; }
// Returns a copy, so the value stays as it was even if the picture changes later.
Bytes PxBytes(KLPicture* p, int x, int y) { return Bytes(Px(p, x, y), Px(p, x, y) + 4); }

// The colour must hold at least 4 bytes, in memory order.
void Fill(KLPicture* p, Bytes c) {
  for (int y = 0; y < p->Height; ++y)
    for (int x = 0; x < p->Width; ++x) std::memcpy(Px(p, x, y), c.data(), 4);
}

// Each row filled with (row, row, row, 255) plus the column in blue.
void Rows(KLPicture* p) {
  for (int y = 0; y < p->Height; ++y)
    for (int x = 0; x < p->Width; ++x) {
      uint8_t* q = Px(p, x, y);
      // Pixel (3, 2) becomes 23, 20, 20, 255. Values wrap at 256, so in a tall picture row 26
      // starts again at 4.
      q[0] = uint8_t(10 * y + x), q[1] = q[2] = uint8_t(10 * y), q[3] = 255;
    }
}

constexpr uint32_t kFill = 0x11223344;  // bytes 44 33 22 11 in memory
const Bytes kFillBytes = {0x44, 0x33, 0x22, 0x11};

TEST(PicServices, ScaleIntoLimitsNewTargets) {
  Pic src(KLPicNew(4, 4));
  // 8193 is one past the limit, tried once as width and once as height; 8192 below is still
  // accepted.
  EXPECT_EQ(KLPicScaleInto(nullptr, src.get(), 8193, 2, 0, 0), nullptr);
  EXPECT_EQ(KLPicScaleInto(nullptr, src.get(), 2, 8193, 0, 0), nullptr);
  Pic wide(KLPicScaleInto(nullptr, src.get(), 8192, 1, 0, 0));
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(wide->Width, 8192);
  EXPECT_EQ(KLPicScaleInto(nullptr, nullptr, 8, 8, 0, 0), nullptr);
}

TEST(PicServices, ScaleIntoFitsAndFillsAroundIt) {
  struct Case {
    int sw, sh, tw, th;
    int x0, y0, x1, y1;  // the placed rectangle, exclusive ends
  };
  // The smaller of the two ratios sets the scale. For 360 x 240 into 720 x 576 that is min(2, 2.4)
  // = 2, giving 720 x 480 with 96 spare rows, 48 above and 48 below. For 100 x 100 into 101 x 50
  // it is 0.5, giving 50 x 50 with 51 spare columns: 25 go left and the odd one goes right.
  const Case cases[] = {
      {360, 240, 720, 576, 0, 48, 720, 528},
      {100, 100, 101, 50, 25, 0, 75, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " into " + std::to_string(c.tw) + "x" +
                 std::to_string(c.th));
    Pic src(KLPicNew(c.sw, c.sh));
    Fill(src.get(), {10, 20, 30, 40});
    // Values other than zero, so that the checks below can tell copied fields from fresh ones.
    src->X = 3, src->Y = 4, src->Reserved = 77;
    Pic t(KLPicScaleInto(nullptr, src.get(), c.tw, c.th, 1, kFill));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->X, 3);
    EXPECT_EQ(t->Y, 4);
    EXPECT_EQ(t->Reserved, 77u);
    for (int y = 0; y < c.th; ++y)
      for (int x = 0; x < c.tw; ++x) {
        const bool inside = x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1;
        // ASSERT stops at the first wrong pixel; with EXPECT a bad placement could report up to
        // 414720 failures.
        ASSERT_EQ(PxBytes(t.get(), x, y), inside ? (Bytes{10, 20, 30, 40}) : kFillBytes) << x << "," << y;
      }
  }
  // Into a given target: its own size counts, and mode 0 covers all of it.
  Pic src(KLPicNew(2, 2));
  Fill(src.get(), {1, 2, 3, 4});
  Pic t(KLPicNew(5, 3));
  // The 99 x 99 passed here is ignored because a target is given. The call returns that same
  // target, which t already owns, so the result must not be wrapped in a second Pic.
  EXPECT_EQ(KLPicScaleInto(t.get(), src.get(), 99, 99, 0, kFill), t.get());
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(PxBytes(t.get(), x, y), (Bytes{1, 2, 3, 4}));
}

TEST(PicServices, ScaleIntoOtherModesCropTheCoveringScale) {
  // 100 x 50 into 50 x 50: covering scale 1, so the middle 50 columns unchanged.
  Pic src(KLPicNew(100, 50));
  Rows(src.get());
  Pic t(KLPicNew(50, 50));
  // The covering scale is the larger ratio, max(50/100, 50/50) = 1. That leaves 50 columns too
  // many, cut 25 on each side, so target column 0 shows source column 25.
  EXPECT_EQ(KLPicScaleInto(t.get(), src.get(), 0, 0, 2, kFill), t.get());
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 50; ++x) ASSERT_EQ(PxBytes(t.get(), x, y), PxBytes(src.get(), x + 25, y)) << x << "," << y;
  // A source without pixels leaves nothing to place: mode 1 is all colour.
  Pic empty(KLPicNew(0, 0));
  Pic t2(KLPicNew(3, 2));
  EXPECT_EQ(KLPicScaleInto(t2.get(), empty.get(), 0, 0, 1, kFill), t2.get());
  EXPECT_EQ(PxBytes(t2.get(), 2, 1), kFillBytes);
}

TEST(PicServices, ScaleMakesANewPictureLikeTheSource) {
  Pic src(KLPicNew(6, 4));
  Rows(src.get());
  src->X = -5, src->Reserved = 9;
  Pic same(KLPicScale(src.get(), 6, 4));
  Pic alt(KLPicScaleAlt(src.get(), 6, 4));
  ASSERT_TRUE(same && alt);
  EXPECT_EQ(std::memcmp(same->Pixels32, src->Pixels32, 6 * 4 * 4), 0) << "same size is an exact copy";
  EXPECT_EQ(std::memcmp(alt->Pixels32, src->Pixels32, 6 * 4 * 4), 0);
  EXPECT_EQ(same->X, -5);
  EXPECT_EQ(same->Reserved, 9u);
  // At double size the corner pixels must keep the source's corner values exactly; blending in
  // anything from beyond the edge would change them.
  Pic big(KLPicScale(src.get(), 12, 8));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Width, 12);
  EXPECT_EQ(PxBytes(big.get(), 0, 0), PxBytes(src.get(), 0, 0));
  EXPECT_EQ(PxBytes(big.get(), 11, 7), PxBytes(src.get(), 5, 3));
  // A picture made this way has only a 64-bit plane, so there is nothing for the scaler to read.
  Pic no64(KLPicNew64(4, 4));
  EXPECT_EQ(KLPicScale(no64.get(), 2, 2), nullptr) << "no 32-bit plane";
}

TEST(PicServices, ScaleToRectStretchesAndCoversPartialPixels) {
  Pic src(KLPicNew(22, 3));
  Rows(src.get());
  // Left, top, right, bottom. The picture spans whole pixels from floor(10.25) = 10 to ceil(20.5)
  // = 21, hence 11 columns and X = 10.
  const double rect[4] = {10.25, 0.0, 20.5, 3.0};
  Pic p(KLPicScaleToRect(src.get(), rect));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Width, 11);
  EXPECT_EQ(p->Height, 3);
  EXPECT_EQ(p->X, 10);
  EXPECT_EQ(p->Y, 0);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 11; ++x) {
      // The 22 source columns shrink to 11, so column x takes source column 2x unmixed.
      const uint8_t* s = Px(src.get(), x * 22 / 11, y);
      const uint8_t* d = Px(p.get(), x, y);
      EXPECT_EQ(Bytes(d, d + 3), Bytes(s, s + 3));
      // Partly covered edge columns lose alpha in proportion, while their colour bytes stay whole.
      // Column 0 is covered from 10.25 to 11, or 192/256, so its alpha is 191; column 10 is
      // covered for half its width, so its alpha is 127.
      const int alpha = x == 0 ? 255 * 192 * 256 / 65536 : x == 10 ? 255 * 128 * 256 / 65536 : 255;
      EXPECT_EQ(d[3], alpha) << "column " << x;
    }
  const double bad[4] = {NAN, 0, 3, 3};
  EXPECT_EQ(KLPicScaleToRect(src.get(), bad), nullptr);
  EXPECT_EQ(KLPicScaleToRect(src.get(), nullptr), nullptr);
}

TEST(PicServices, ToRgb24KeepsPlaneOrder) {
  Pic p(KLPicNew(2, 2));
  Rows(p.get());
  uint8_t* rgb = KLPicToRGB24(p.get());
  ASSERT_NE(rgb, nullptr);
  // Each pixel loses its fourth byte and the other three keep their order. Row 1 starts right at
  // byte 6, without padding between rows.
  EXPECT_EQ(Bytes(rgb, rgb + 12), (Bytes{0, 0, 0, 1, 0, 0, 10, 10, 10, 11, 10, 10}));
  // The caller owns the buffer and releases it with free, not with delete or a picture call.
  std::free(rgb);
}

TEST(PicServices, WeaveCopiesOneFieldInFrameRows) {
  Pic src(KLPicNew(3, 6));
  Rows(src.get());
  // Both pictures get a 64-bit plane beside the 32-bit one, so that the copy can be checked in
  // both.
  ASSERT_EQ(KLPicTo64(src.get()), 1);
  Pic t(KLPicNew(3, 4));
  ASSERT_EQ(KLPicTo64(t.get()), 1);
  t->Y = 1;  // plane rows 0..3 are frame rows 1..4
  uint32_t* end = KLPicWeave(t.get(), src.get(), 1);
  // Field 1: even frame rows 2 and 4, that is plane rows 1 and 3 of the target.
  EXPECT_EQ(PxBytes(t.get(), 0, 0), (Bytes{0, 0, 0, 0}));
  // Target plane row 1 is frame row 2 because of Y = 1, so it matches source row 2, not source row
  // 1.
  EXPECT_EQ(PxBytes(t.get(), 1, 1), PxBytes(src.get(), 1, 2));
  EXPECT_EQ(PxBytes(t.get(), 0, 2), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(PxBytes(t.get(), 2, 3), PxBytes(src.get(), 2, 4));
  EXPECT_EQ(t->Pixels64[(1 * 3 + 1) * 4], src->Pixels64[(2 * 3 + 1) * 4]);
  // The result points just past the target's 32-bit plane: row 4 of a picture with rows 0 to 3.
  EXPECT_EQ(end, reinterpret_cast<uint32_t*>(Px(t.get(), 0, 4)));
  EXPECT_EQ(KLPicWeave(nullptr, src.get(), 0), nullptr);

  // A source that does not cover the target: nothing outside it is read.
  Pic small(KLPicNew(2, 1));
  Fill(small.get(), {5, 5, 5, 5});
  Pic t2(KLPicNew(3, 4));
  // Field 1 takes rows 0 and 2 here. Row 0 has only two source columns, so the third stays zero,
  // and row 2 lies below the one-row source.
  KLPicWeave(t2.get(), small.get(), 1);
  EXPECT_EQ(PxBytes(t2.get(), 0, 0), (Bytes{5, 5, 5, 5}));
  EXPECT_EQ(PxBytes(t2.get(), 2, 0), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(PxBytes(t2.get(), 0, 2), (Bytes{0, 0, 0, 0}));
}

TEST(PicServices, LineDoubleRebuildsOneField) {
  Pic p(KLPicNew(1, 4));
  const Bytes rows[4] = {{0, 0, 0, 0}, {9, 9, 9, 9}, {100, 50, 21, 255}, {7, 7, 7, 7}};
  for (int y = 0; y < 4; ++y) std::memcpy(Px(p.get(), 0, y), rows[y].data(), 4);
  // Field 1 keeps the even rows and rebuilds the odd ones. Row 1 becomes the average of rows 0 and
  // 2, rounded down: (0 + 21) / 2 = 10 and (0 + 255) / 2 = 127.
  Pic copy(KLPicLineDoubleCopy(p.get(), 1));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(PxBytes(p.get(), 0, 1), rows[1]) << "the copy, not the original, changes";
  EXPECT_EQ(PxBytes(copy.get(), 0, 0), rows[0]);
  EXPECT_EQ(PxBytes(copy.get(), 0, 1), (Bytes{50, 25, 10, 127}));
  EXPECT_EQ(PxBytes(copy.get(), 0, 2), rows[2]);
  EXPECT_EQ(PxBytes(copy.get(), 0, 3), rows[2]) << "a last row of the field copies the row above";

  // Field 0 keeps the odd rows. Row 2 becomes (9 + 7) / 2 = 8, and row 0, with no row above it,
  // copies row 1.
  ASSERT_EQ(KLPicLineDouble(p.get(), 0), 1);
  EXPECT_EQ(PxBytes(p.get(), 0, 0), rows[1]) << "row 0 copies row 1";
  EXPECT_EQ(PxBytes(p.get(), 0, 1), rows[1]);
  EXPECT_EQ(PxBytes(p.get(), 0, 2), (Bytes{8, 8, 8, 8}));
  EXPECT_EQ(PxBytes(p.get(), 0, 3), rows[3]);

  // A single row has no neighbour to copy or average, so it stays as it is and the call still
  // succeeds.
  Pic one(KLPicNew(2, 1));
  Fill(one.get(), {1, 2, 3, 4});
  EXPECT_EQ(KLPicLineDouble(one.get(), 0), 1);
  EXPECT_EQ(PxBytes(one.get(), 1, 0), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(KLPicLineDouble(nullptr, 0), 0);
}

TEST(PicServices, DeinterlaceInItsThreeCallForms) {
  // Alternating black and white rows comb everywhere; a flat picture nowhere.
  Pic comb(KLPicNew(3, 6));
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 3; ++x) {
      const uint8_t v = y % 2 ? 255 : 0;
      // Alpha differs in each row, so the checks can see that it passes through unblended. The
      // temporary Bytes lives until the end of the statement, so its data is valid for the copy.
      std::memcpy(Px(comb.get(), x, y), Bytes{v, v, v, uint8_t(100 + y)}.data(), 4);
    }
  // A null target asks for a new picture, which the caller owns. The colours meet midway between 0
  // and 255, rounded down to 127, in the first and last rows too.
  Pic made(KLPicDeinterlace(nullptr, comb.get(), 0, 0, 0, 0));
  ASSERT_NE(made, nullptr);
  for (int y = 0; y < 6; ++y) EXPECT_EQ(PxBytes(made.get(), 1, y), (Bytes{127, 127, 127, uint8_t(100 + y)})) << y;
  EXPECT_EQ(PxBytes(comb.get(), 1, 0), (Bytes{0, 0, 0, 100})) << "source untouched";

  Pic into(KLPicNew(3, 6));
  EXPECT_EQ(KLPicDeinterlace(into.get(), comb.get(), 0, 0, 0, 0), into.get());
  EXPECT_EQ(std::memcmp(into->Pixels32, made->Pixels32, 3 * 6 * 4), 0);

  // The copy must be taken before the next call overwrites comb in place, or the last form would
  // start from a picture already blended.
  Pic twin(KLPicCopy(comb.get()));
  EXPECT_EQ(KLPicDeinterlace(comb.get(), nullptr, 0, 0, 0, 0), comb.get());
  EXPECT_EQ(std::memcmp(comb->Pixels32, made->Pixels32, 3 * 6 * 4), 0) << "in place";
  // The same picture as target and source also works through a temporary.
  EXPECT_EQ(KLPicDeinterlace(twin.get(), twin.get(), 0, 0, 0, 0), twin.get());
  EXPECT_EQ(std::memcmp(twin->Pixels32, made->Pixels32, 3 * 6 * 4), 0);

  Pic flat(KLPicNew(4, 5));
  Fill(flat.get(), {30, 60, 90, 120});
  Pic same(KLPicDeinterlace(nullptr, flat.get(), 0, 0, 0, 0));
  EXPECT_EQ(std::memcmp(same->Pixels32, flat->Pixels32, 4 * 5 * 4), 0);

  // A high threshold keeps the comb.
  Pic combAgain(KLPicNew(3, 6));
  Fill(combAgain.get(), {0, 0, 0, 0});
  std::memcpy(Px(combAgain.get(), 0, 1), Bytes{255, 255, 255, 255}.data(), 4);
  // The fourth argument is the threshold. The calls above pass 0 and blend; 100000 leaves even a
  // full step from 0 to 255 alone.
  Pic kept(KLPicDeinterlace(nullptr, combAgain.get(), 0, 100000, 0, 0));
  EXPECT_EQ(PxBytes(kept.get(), 0, 1), (Bytes{255, 255, 255, 255}));

  EXPECT_EQ(KLPicDeinterlace(nullptr, nullptr, 0, 0, 0, 0), nullptr);
  Pic wrong(KLPicNew(2, 2));
  EXPECT_EQ(KLPicDeinterlace(wrong.get(), flat.get(), 0, 0, 0, 0), nullptr) << "sizes differ";
}

TEST(PicServices, PixelsScaleModesPickTheFilter) {
  // Four columns 0 255 0 255 to three: pre-filtered linear, linear, nearest.
  std::vector<uint32_t> src = {0, 0xFFFFFFFF, 0, 0xFFFFFFFF};
  struct Case {
    int mode;
    Bytes want;
  };
  // Nearest gives source values unmixed. Linear samples at pixel centres: column 0 lies at 0.5 *
  // 4/3 - 0.5 = 0.167, and 0.167 * 255 is about 42. Mode 7 must give the same as mode 0.
  for (const Case& c : {Case{2, {21, 128, 234}}, Case{1, {42, 128, 213}}, Case{0, {0, 255, 0}}, Case{7, {0, 255, 0}}}) {
    // The filler byte 5A would show up as 90 in any column the scaler failed to write.
    std::vector<uint32_t> dst(3, 0x5A5A5A5A);
    KLPixelsScale(src.data(), 4, 4, 1, dst.data(), 3, 3, 1, c.mode);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(dst[i] & 0xFF, c.want[i]) << "mode " << c.mode << " column " << i;
  }
  // One field (every other row, pitch of two rows) to a whole frame.
  std::vector<uint32_t> frame(2 * 4);
  for (int y = 0; y < 4; ++y) frame[y * 2] = frame[y * 2 + 1] = uint32_t(y * 10);
  std::vector<uint32_t> out(2 * 4);
  // Pitches count pixels, not bytes: 4 is two rows of width 2, so the source is frame rows 0 and
  // 2, with values 0 and 20. A 10 or 30 in the result would mean that a row of the other field was
  // read.
  KLPixelsScale(frame.data(), 4, 2, 2, out.data(), 2, 2, 4, 0);
  EXPECT_EQ(out, (std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 20, 20}));  // nearest: rows 0, 0, 0, 1 of the field
}

// Marks a picture as owned elsewhere by returning nonzero; the Reserved value serves only as this
// test's tag.
int OwnedHook(const KLPicture* p) { return p->Reserved == 4242; }

TEST(PicServices, FreeLeavesRenderResultsAlone) {
  // Plain pointers instead of Pic, because the test frees them itself through KLPicFree and a
  // deleter would destroy them twice.
  KLPicture* a = KLPicNew(2, 2);
  KLPicture* b = KLPicNew64(2, 2);
  ASSERT_TRUE(a && b && b->Pixels64 && !b->Pixels32);
  const int live = KLPicLiveCount();
  a->Reserved = 4242;
  KLPicSetOwnedHook(OwnedHook);
  // For an owned picture the call returns 1 and frees nothing, so the live count stays. For others
  // it returns the number of pictures still alive.
  EXPECT_EQ(KLPicFree(a), 1);
  EXPECT_EQ(KLPicLiveCount(), live);
  EXPECT_EQ(KLPicFree(b), live - 1);
  // The hook must go before a can be freed; left in place, it would also affect later calls.
  KLPicSetOwnedHook(nullptr);
  EXPECT_EQ(KLPicFree(a), live - 2);
  EXPECT_EQ(KLPicFree(nullptr), 0);
  Pic c(KLPicNew(3, 3));
  Rows(c.get());
  Pic d(KLPicCopy(c.get()));
  EXPECT_EQ(std::memcmp(c->Pixels32, d->Pixels32, 36), 0);
}

// ---------------------------------------------------------------------------

std::vector<float> Samples(const KLSound* s) { return {s->Samples, s->Samples + size_t(s->Frames) * s->Channels}; }

// The list must hold exactly frames times channels values, interleaved. From 0 to 0.5 seconds at
// rate 4 there are 2 frames, so a stereo sound takes 4 values.
Sound Make(double t0, double t1, uint32_t rate, uint32_t ch, std::vector<float> v) {
  Sound s(KLSoundNew(t0, t1, rate, ch));
  EXPECT_EQ(size_t(s->Frames) * ch, v.size());
  std::copy(v.begin(), v.end(), s->Samples);
  return s;
}

TEST(SoundServices, NewCountsFramesAndFreeCountsBuffers) {
  const int live = KLSoundLiveCount();
  Sound a(KLSoundNew(0.0, 1.0, 44100, 2));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Frames, 44100u);
  EXPECT_EQ(a->Channels, 2);
  // 88199 is the last index, 44100 * 2 - 1, so new samples are zeroed to the very end.
  EXPECT_EQ(a->Samples[88199], 0.0f);
  EXPECT_EQ(KLSoundByteSize(a.get()), 32u + 44100u * 2 * 4);
  Sound b(KLSoundNew(0.5, 1.0, 3, 1));
  EXPECT_EQ(b->Frames, 2u) << "trunc(3.0001) - trunc(1.5001)";
  // An end before the start gives a valid sound with no frames, while a NaN time or 70000 channels
  // below gives null.
  Sound backwards(KLSoundNew(1.0, 0.5, 8, 1));
  EXPECT_EQ(backwards->Frames, 0u);
  EXPECT_EQ(KLSoundNew(0, NAN, 8, 1), nullptr);
  EXPECT_EQ(KLSoundNew(0, 1, 8, 70000), nullptr);
  Sound c(KLSoundCopy(b.get()));
  c->Samples[0] = 1;
  EXPECT_EQ(b->Samples[0], 0.0f);
  // Four sounds are alive: a, b, backwards and c. The two refused calls added nothing to the
  // count.
  EXPECT_EQ(KLSoundLiveCount(), live + 4);
  // release() hands the pointer over, so c's deleter doesn't free it again.
  EXPECT_EQ(KLSoundFree(c.release()), live + 3);
  EXPECT_EQ(KLSoundFree(nullptr), 0);
}

TEST(SoundServices, ResampleUpAndDown) {
  Sound s(Make(0, 1, 2, 1, {0, 1}));
  // At an unchanged rate the result is the source itself, not a copy, so it must not get a second
  // owner.
  EXPECT_EQ(KLSoundResample(s.get(), 2), s.get());
  Sound up(KLSoundResample(s.get(), 4));
  // The new frames lie at source positions 0, 0.5, 1 and 1.5. The last has no frame after it to
  // blend with, so it repeats the final sample.
  EXPECT_EQ(Samples(up.get()), (std::vector<float>{0, 0.5f, 1, 1}));
  Sound d(Make(0, 1, 4, 2, {0, 10, 1, 11, 2, 12, 3, 13}));
  Sound down(KLSoundResample(d.get(), 2));
  // Each output frame averages two input frames, channel by channel: (0 + 1) / 2 and (10 + 11) /
  // 2.
  EXPECT_EQ(Samples(down.get()), (std::vector<float>{0.5f, 10.5f, 2.5f, 12.5f}));
  Sound odd(Make(0, 1, 3, 1, {0, 3, 6}));
  Sound two(KLSoundResample(odd.get(), 2));
  // With 1.5 input frames per output frame, the ranges are cut to whole frames: the first takes
  // frame 0 alone, the second averages frames 1 and 2, (3 + 6) / 2 = 4.5.
  EXPECT_EQ(Samples(two.get()), (std::vector<float>{0, 4.5f}));
  EXPECT_EQ(KLSoundResample(odd.get(), 0), nullptr);
}

TEST(SoundServices, SetChannels) {
  Sound six(Make(0, 1, 1, 6, {1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(KLSoundSetChannels(six.get(), 0), nullptr);
  EXPECT_EQ(KLSoundSetChannels(six.get(), 6), six.get());
  struct Case {
    uint32_t n;
    std::vector<float> want;
  };
  // Fewer channels average neighbouring groups of ceil(old / new). Six to four makes pairs, which
  // run out after three, so the fourth channel is silent. Six to two averages 1, 2, 3 and 4, 5, 6.
  // With more channels, the last one is repeated.
  for (const Case& c : {Case{4, {1.5f, 3.5f, 5.5f, 0}}, Case{1, {3.5f}}, Case{2, {2, 5}}, Case{8, {1, 2, 3, 4, 5, 6, 6, 6}}}) {
    Sound t(KLSoundSetChannels(six.get(), c.n));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Channels, c.n);
    EXPECT_EQ(Samples(t.get()), c.want) << "to " << c.n;
  }
  Sound five(Make(0, 1, 1, 5, {1, 2, 3, 4, 5}));
  Sound two(KLSoundSetChannels(five.get(), 2));
  // Groups of three leave only 4 and 5 for the second, which is divided by its real size: 9 / 2 =
  // 4.5.
  EXPECT_EQ(Samples(two.get()), (std::vector<float>{2, 4.5f}));
}

TEST(SoundServices, PutReplacesWholeSampleFrames) {
  struct Case {
    const char* name;
    double t;
    std::vector<float> want;
  };
  // The target has 4 stereo frames at rate 4, so a time t starts at frame t * 4, cut to a whole
  // frame: 0.3 gives 1.2, hence frame 1. At -0.25 the first source frame falls before the target
  // and only 3, 4 arrives. At 0.75 only the first frame still fits.
  const Case cases[] = {
      {"inside", 0.25, {0, 0, 1, 2, 3, 4, 0, 0}},
      {"between two frames", 0.3, {0, 0, 1, 2, 3, 4, 0, 0}},
      {"starting before", -0.25, {3, 4, 0, 0, 0, 0, 0, 0}},
      {"running past the end", 0.75, {0, 0, 0, 0, 0, 0, 1, 2}},
      {"after the end", 1.0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"ending before", -0.5, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sound d(KLSoundNew(0, 1, 4, 2));
    Sound s(Make(0, 0.5, 4, 2, {1, 2, 3, 4}));
    // The call reports success even when no frame overlaps the target, as in the last two cases.
    EXPECT_EQ(KLSoundPut(d.get(), s.get(), c.t), 1);
    EXPECT_EQ(Samples(d.get()), c.want);
  }
  // A mono source at half the rate is converted to the target's form first.
  Sound d(KLSoundNew(0, 1, 4, 2));
  Sound mono(Make(0, 1, 2, 1, {2, 4}));
  EXPECT_EQ(KLSoundPut(d.get(), mono.get(), 0), 1);
  // Mono 2, 4 becomes 2, 3, 4, 4 at rate 4, and each value then goes to both channels.
  EXPECT_EQ(Samples(d.get()), (std::vector<float>{2, 2, 3, 3, 4, 4, 4, 4}));
}

TEST(SoundServices, FromPcm) {
  Sound d(KLSoundNew(0, 1, 4, 3));
  // A value that this input can't produce, so that frames left alone stand out.
  std::fill(d->Samples, d->Samples + 12, 9.0f);
  // Three stereo 8-bit frames at the target's rate: frame 3 keeps its contents.
  const uint8_t b8[] = {128, 0, 255, 192, 64, 128};
  EXPECT_EQ(KLSoundFromPCM(d.get(), b8, 6, 4, 2, 8), 1);
  // 8-bit samples are unsigned around 128 and divided by 128: 255 gives 127/128 = 0.9921875 and 0
  // gives -1. The target's third channel repeats the second.
  EXPECT_EQ(Samples(d.get()), (std::vector<float>{0, -1, -1, 0.9921875f, 0.5f, 0.5f, -0.5f, 0, 0, 9, 9, 9}));
  // 16-bit little-endian at twice the rate: every second frame.
  Sound m(KLSoundNew(0, 1, 2, 1));
  const uint8_t b16[] = {0xFF, 0x7F, 0, 0, 0x00, 0x80, 0, 0};
  // Frames 0 and 2 are picked, not averaged as KLSoundResample would do. Dividing by 32767 makes
  // the largest value exactly 1 and the smallest slightly below -1.
  EXPECT_EQ(KLSoundFromPCM(m.get(), b16, 8, 4, 1, 16), 1);
  EXPECT_FLOAT_EQ(m->Samples[0], 1.0f);
  EXPECT_FLOAT_EQ(m->Samples[1], -32768.0f / 32767.0f);
  EXPECT_EQ(KLSoundFromPCM(m.get(), b16, 8, 4, 1, 24), 0);
  EXPECT_EQ(KLSoundFromPCM(m.get(), b16, -8, 4, 1, 16), 0);
  EXPECT_EQ(KLSoundFromPCM(m.get(), b16, 8, 4, 0, 16), 0);
}

TEST(SoundServices, ToPcm) {
  Sound s(Make(0, 1, 4, 1, {-1, 1, 0.5f, 2}));
  EXPECT_EQ(KLSoundToPCM(s.get(), nullptr, 4, 2, 24), 0);
  // Without a buffer the call only returns the size needed: 4 frames * 2 channels * 2 bytes = 16.
  EXPECT_EQ(KLSoundToPCM(s.get(), nullptr, 4, 2, 16), 16);
  uint8_t b16[16];
  EXPECT_EQ(KLSoundToPCM(s.get(), b16, 4, 2, 16), 16);
  // Each mono sample appears twice, once per output channel. The 2 is out of range and is clamped
  // to 32767 instead of wrapping.
  const int16_t want16[] = {-32766, -32766, 32767, 32767, 16383, 16383, 32767, 32767};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(int16_t(b16[2 * i] | b16[2 * i + 1] << 8), want16[i]) << i;
  uint8_t b8[4];
  EXPECT_EQ(KLSoundToPCM(s.get(), b8, 4, 1, 8), 4);
  // For 8 bits, -1 to 1 maps onto 0 to 255: 0.5 gives 1.5 * 127.5 = 191.25, cut to 191. The 2 is
  // clamped to 255.
  EXPECT_EQ(Bytes(b8, b8 + 4), (Bytes{0, 255, 191, 255}));
  // At half the rate every second frame; more output than the result can hold is refused.
  uint8_t half[2];
  EXPECT_EQ(KLSoundToPCM(s.get(), half, 2, 1, 8), 2);
  EXPECT_EQ(Bytes(half, half + 2), (Bytes{0, 191}));
  Sound longer(KLSoundNew(0, 1, 4, 1));
  // The output length comes from the times, not from Frames. A million seconds at 48000 stereo
  // 16-bit frames would need 192 billion bytes, and the size query answers 0.
  longer->T1 = 1e6;
  EXPECT_EQ(KLSoundToPCM(longer.get(), nullptr, 48000, 2, 16), 0);
  // Output frames past the source's last frame are silence.
  Sound shortS(Make(0, 1, 4, 1, {1, 1, 1, 1}));
  // Fewer frames than the times promise: the output still has 4 frames, and the missing two become
  // 127, the 8-bit value for 0.
  shortS->Frames = 2;
  uint8_t out[4];
  // Filling the buffer with AA first shows that the silent frames are really written, not skipped.
  std::memset(out, 0xAA, 4);
  EXPECT_EQ(KLSoundToPCM(shortS.get(), out, 4, 1, 8), 4);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{255, 255, 127, 127}));
}

}  // namespace
