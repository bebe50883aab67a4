// The pixel scaler: each source layout to blue, green, red, alpha with
// values worked out by hand, rows walked either way by the sign of the
// pitches, scaling to the destination size, and the calls it refuses.
#include "klpixelscale.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct Px {
  uint8_t b, g, r, a;
  bool operator==(const Px &o) const { return b == o.b && g == o.g && r == o.r && a == o.a; }
};

// The video range's ends within the scaler's fixed-point rounding.
bool near(const Px &p, const Px &want)
{
  auto close = [](int a, int b) { return a - b <= 3 && b - a <= 3; };
  return close(p.b, want.b) && close(p.g, want.g) && close(p.r, want.r) && p.a == want.a;
}

std::vector<Px> convert(uint32_t fourcc, const std::vector<uint8_t> &src, int pitch, int w, int h, int dw, int dh,
                        bool flipSource = false, bool flipDest = false)
{
  std::vector<Px> out(size_t(dw) * dh, Px{1, 2, 3, 4});
  const uint8_t *s = src.data() + (flipSource ? size_t(pitch) * (h - 1) : 0);
  uint8_t *d = reinterpret_cast<uint8_t *>(out.data()) + (flipDest ? size_t(dw) * 4 * (dh - 1) : 0);
  EXPECT_EQ(Tamber_FourCC_BGRA(0, fourcc, s, flipSource ? -pitch : pitch, w, h, d, flipDest ? -4 * dw : 4 * dw, dw,
                               dh, 0, 0),
            1);
  return out;
}

TEST(PixelScale, EachLayoutGivesTheColoursWorkedOutByHand)
{
  // Two rows: black over white in the video range, and in RGB.
  struct Case {
    const char *fourcc;
    std::vector<uint8_t> rows; // top row first
    int pitch;
  };
  const Case cases[] = {
      {"UYVY", {128, 16, 128, 16, 128, 235, 128, 235}, 4},
      {"YUYV", {16, 128, 16, 128, 235, 128, 235, 128}, 4},
      {"BGRA", {0, 0, 0, 9, 0, 0, 0, 9, 255, 255, 255, 9, 255, 255, 255, 9}, 8},
      {"BGR3", {0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255, 0, 0}, 8}, // rows padded to 8 bytes
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fourcc);
    const uint32_t code = TamberFourCC(*reinterpret_cast<const char(*)[5]>(c.fourcc));
    const std::vector<Px> top = convert(code, c.rows, c.pitch, 2, 2, 2, 2);
    const Px black{0, 0, 0, 255}, white{255, 255, 255, 255};
    EXPECT_TRUE(near(top[0], black));
    EXPECT_TRUE(near(top[1], black));
    EXPECT_TRUE(near(top[2], white));
    EXPECT_TRUE(near(top[3], white));
    // Read bottom row first, or written bottom row first: the rows turn.
    const std::vector<Px> flipped = convert(code, c.rows, c.pitch, 2, 2, 2, 2, true);
    EXPECT_TRUE(near(flipped[0], white));
    EXPECT_TRUE(near(flipped[3], black));
    EXPECT_EQ(convert(code, c.rows, c.pitch, 2, 2, 2, 2, true, true), top);
  }
}

TEST(PixelScale, ScalesToTheDestinationSize)
{
  // A 4 x 2 picture, left half red and right half blue, made 8 x 6.
  std::vector<uint8_t> src;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      const bool left = x < 2;
      src.insert(src.end(), {uint8_t(left ? 0 : 255), 0, uint8_t(left ? 255 : 0), 0});
    }
  const std::vector<Px> out = convert(TamberFourCC("BGRA"), src, 16, 4, 2, 8, 6);
  for (int y = 0; y < 6; ++y) {
    SCOPED_TRACE(y);
    EXPECT_EQ(out[size_t(y) * 8 + 0], (Px{0, 0, 255, 255}));
    EXPECT_EQ(out[size_t(y) * 8 + 7], (Px{255, 0, 0, 255}));
  }
}

TEST(PixelScale, RefusesWhatItCannotConvert)
{
  std::vector<uint8_t> src(64, 0), dst(64, 7);
  const uint32_t bgra = TamberFourCC("BGRA");
  struct Case {
    const char *what;
    uint32_t fourcc;
    const void *src;
    int srcPitch, w, h;
    void *dst;
    int dstPitch, dw, dh, flags;
  };
  const Case cases[] = {
      {"unknown layout", TamberFourCC("I420"), src.data(), 8, 2, 2, dst.data(), 8, 2, 2, 0},
      {"no source", bgra, nullptr, 8, 2, 2, dst.data(), 8, 2, 2, 0},
      {"no destination", bgra, src.data(), 8, 2, 2, nullptr, 8, 2, 2, 0},
      {"empty source", bgra, src.data(), 8, 0, 2, dst.data(), 8, 2, 2, 0},
      {"empty destination", bgra, src.data(), 8, 2, 2, dst.data(), 8, 2, 0, 0},
      {"source pitch below its row", bgra, src.data(), 4, 2, 2, dst.data(), 8, 2, 2, 0},
      {"destination pitch below its row", bgra, src.data(), 8, 2, 2, dst.data(), -4, 2, 2, 0},
      {"flags", bgra, src.data(), 8, 2, 2, dst.data(), 8, 2, 2, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Tamber_FourCC_BGRA(c.flags, c.fourcc, c.src, c.srcPitch, c.w, c.h, c.dst, c.dstPitch, c.dw, c.dh, 0, 0),
              0);
  }
  EXPECT_EQ(dst, std::vector<uint8_t>(64, 7));
}

} // namespace
