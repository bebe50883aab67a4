/*
 * Checks how pictures are created, converted between pixel depths, flipped and copied. The tests
 * hold their pictures in a smart pointer that ends in KLPicDestroy, so a failed ASSERT, which
 * leaves the test at once, still releases them. The creation test depends on this too: its live
 * count must be back at the starting value once the loop has ended.
 */
#include "core/klpicture.h"

#include <gtest/gtest.h>

#include <QImage>

#include <cstring>
#include <memory>

namespace {
struct PicDeleter {
  void operator()(KLPicture* p) const { KLPicDestroy(p); }
};
using Pic = std::unique_ptr<KLPicture, PicDeleter>;

// Rows are counted in memory order and follow one another without padding. In a picture 2 wide, x
// 1 in row 2 starts at byte (2 * 2 + 1) * 4 = 20.
uint8_t* px(KLPicture* p, int x, int row) { return p->Pixels32 + (size_t(row) * p->Width + x) * 4; }
} // namespace

TEST(Picture, CreateByDepth)
{
  EXPECT_EQ(KLPicCreate(4, 4, 24), nullptr);
  EXPECT_EQ(KLPicCreate(-1, 4, 32), nullptr);
  const int live = KLPicLiveCount();
  for (int depth : {32, 64, 16}) {
    Pic p(KLPicCreate(3, 2, depth));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->X, 0);
    EXPECT_EQ(p->Width, 3);
    EXPECT_EQ(p->Height, 2);
    EXPECT_EQ(p->Reserved, 0u);
    EXPECT_EQ(p->Pixels32 != nullptr, depth == 32);
    EXPECT_EQ(p->Pixels64 != nullptr, depth == 64);
    EXPECT_EQ(p->Pixels16 != nullptr, depth == 16);
    EXPECT_EQ(KLPicLiveCount(), live + 1);
  }
  EXPECT_EQ(KLPicLiveCount(), live);
  EXPECT_EQ(KLPicDestroy(nullptr), 0);
}

TEST(Picture, DepthConversions)
{
  Pic p(KLPicCreate(2, 1, 64));
  // Narrowing divides by 257 and drops the fraction: 32768 gives 127, where taking the high byte
  // would give 128, and 65534 gives 254.
  const uint16_t wide[8] = {65535, 32768, 257, 0, 65534, 256, 1, 514};
  std::memcpy(p->Pixels64, wide, sizeof wide);
  ASSERT_EQ(KLPicTo32(p.get()), 1);
  const uint8_t narrow[8] = {255, 127, 1, 0, 254, 0, 0, 2};
  EXPECT_EQ(std::memcmp(p->Pixels32, narrow, 8), 0);

  // 32 -> 64 -> 32 gives every byte value back.
  Pic q(KLPicCreate(256, 1, 32));
  for (int i = 0; i < 256 * 4; ++i) q->Pixels32[i] = uint8_t(i / 4);
  ASSERT_EQ(KLPicTo64(q.get()), 1);
  EXPECT_EQ(q->Pixels64[255 * 4], 65535);
  EXPECT_EQ(q->Pixels64[1 * 4], 257);
  // Spoils the old bytes, so that the check below passes only if the conversion really writes them
  // again.
  std::memset(q->Pixels32, 0xAA, 256 * 4);
  ASSERT_EQ(KLPicTo32(q.get()), 1);
  for (int i = 0; i < 256 * 4; ++i) ASSERT_EQ(q->Pixels32[i], uint8_t(i / 4)) << i;

  Pic only32(KLPicCreate(1, 1, 32));
  EXPECT_EQ(KLPicTo32(only32.get()), 0);
  Pic only64(KLPicCreate(1, 1, 64));
  EXPECT_EQ(KLPicTo64(only64.get()), 0);
}

TEST(Picture, FlipsAndFlippedCopies)
{
  for (int h : {1, 3, 4}) {
    Pic p(KLPicCreate(2, h, 32));
    for (int r = 0; r < h; ++r) std::memset(px(p.get(), 0, r), r + 1, 8);
    KLPicFlip(p.get());
    for (int r = 0; r < h; ++r) EXPECT_EQ(*px(p.get(), 1, r), h - r) << "height " << h << " row " << r;
  }

  // Memory rows run bottom-up; a flipped copy read as a top-down image shows
  // the picture upright: its top line is the last memory row of the original.
  Pic p(KLPicCreate(2, 3, 32));
  p->X = 5;
  p->Reserved = 77;
  for (int r = 0; r < 3; ++r)
    for (int x = 0; x < 2; ++x) {
      uint8_t* c = px(p.get(), x, r);
      c[0] = 0, c[1] = 0, c[2] = uint8_t(r * 100), c[3] = 255; // red grows upward
    }
  // Gives the source a second buffer, to show that the flipped copy carries the 32-bit pixels
  // alone.
  KLPicTo64(p.get());
  Pic f(KLPicCopyFlipped(p.get()));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->X, 5);
  EXPECT_EQ(f->Reserved, 77u);
  EXPECT_EQ(f->Pixels64, nullptr);
  // QImage uses the buffer without copying it, so f must outlive img.
  QImage img(f->Pixels32, 2, 3, 8, QImage::Format_ARGB32);
  EXPECT_EQ(qRed(img.pixel(0, 0)), 200);
  EXPECT_EQ(qRed(img.pixel(1, 2)), 0);
}

TEST(Picture, CopyAndMemSize)
{
  Pic p(KLPicCreate(100, 50, 32));
  ASSERT_EQ(KLPicTo64(p.get()), 1);
  // 5000 pixels take 20000 bytes at 4 each and 40000 at 8 each; the other 24 are counted on top of
  // the pixels.
  EXPECT_EQ(KLPicMemSize(p.get()), 60024u);
  EXPECT_EQ(KLPicMemSize(nullptr), 0u);
  p->Pixels32[123] = 9;
  Pic c(KLPicCopy(p.get()));
  ASSERT_TRUE(c);
  EXPECT_NE(c->Pixels32, p->Pixels32);
  EXPECT_NE(c->Pixels64, p->Pixels64);
  EXPECT_EQ(c->Pixels32[123], 9);
  EXPECT_EQ(KLPicMemSize(c.get()), 60024u);
  EXPECT_EQ(KLPicCopy(nullptr), nullptr);
}
