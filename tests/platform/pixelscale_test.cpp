// The pixel scaler with each frame laid against memory the process may not
// touch: libswscale reads and writes whole blocks of pixels, past a row's
// end and past the last row, where the sanitizers do not see it.
#include "fenced.h"
#include "klpixelscale.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(PixelScale, NoLayoutAtAnySizeReachesOutsideItsFrames)
{
  // One red frame: BT.601 limited range Y 81, Cb 90, Cr 240 by hand.
  const struct {
    const char* fourcc;
    int bytes;                // of one pixel; 4:2:2 a pair in four
    std::vector<uint8_t> two; // two pixels of red
  } layouts[] = {
      {"UYVY", 2, {90, 81, 240, 81}},
      {"YUYV", 2, {81, 90, 81, 240}},
      {"BGRA", 4, {0, 0, 255, 0, 0, 0, 255, 0}},
      {"BGR3", 3, {0, 0, 255, 0, 0, 255}},
  };
  const struct {
    int w, h, dw, dh;
  } sizes[] = {{2, 2, 2, 2},         {5, 3, 5, 3},         {7, 5, 13, 3},         {176, 144, 176, 144},
               {426, 240, 426, 240}, {352, 288, 333, 201}, {720, 576, 1018, 576}, {1366, 768, 854, 480}};
  for (const auto& l : layouts) {
    const uint32_t code = TamberFourCC(*reinterpret_cast<const char(*)[5]>(l.fourcc));
    for (const auto& s : sizes) {
      if (l.bytes == 2 && s.w % 2) continue; // a pair of 4:2:2 cut in two
      const int pitch = s.w * l.bytes, dstPitch = s.dw * 4; // rows exactly as long as their pixels
      const fenced::Block inRoom(size_t(pitch) * size_t(s.h)), outRoom(size_t(dstPitch) * size_t(s.dh));
      for (const bool bottomUp : {false, true})
        for (const bool againstEnd : {true, false}) {
          SCOPED_TRACE(std::string(l.fourcc) + " " + std::to_string(s.w) + "x" + std::to_string(s.h) + " to " +
                       std::to_string(s.dw) + "x" + std::to_string(s.dh) + (bottomUp ? ", rows bottom-up" : "") +
                       (againstEnd ? ", flush against the page after" : ", flush against the page before"));
          uint8_t* const in = inRoom.place(size_t(pitch) * size_t(s.h), againstEnd);
          uint8_t* const out = outRoom.place(size_t(dstPitch) * size_t(s.dh), againstEnd);
          ASSERT_TRUE(in && out);
          for (int at = 0; at < pitch * s.h; at += l.bytes)
            std::memcpy(in + at, l.two.data() + at % pitch % int(l.two.size()), size_t(l.bytes));
          std::memset(out, 0xEE, size_t(dstPitch) * size_t(s.dh));
          const uint8_t* src = in + (bottomUp ? size_t(pitch) * size_t(s.h - 1) : 0);
          uint8_t* dst = out + (bottomUp ? size_t(dstPitch) * size_t(s.dh - 1) : 0);
          bool touched = false;
          const bool done = fenced::run(
              [&] {
                return Tamber_FourCC_BGRA(0, code, src, bottomUp ? -pitch : pitch, s.w, s.h, dst,
                                          bottomUp ? -dstPitch : dstPitch, s.dw, s.dh, 0, 0) == 1;
              },
              &touched);
          if (touched) {
            ADD_FAILURE() << "reached outside a frame";
            continue;
          }
          ASSERT_TRUE(done);
          // The corners: blue, green, red, alpha of red.
          const size_t corners[] = {0, size_t(s.dw - 1) * 4, size_t(s.dh - 1) * size_t(dstPitch),
                                    size_t(s.dh) * size_t(dstPitch) - 4};
          for (const size_t at : corners) {
            EXPECT_NEAR(out[at], 0, 3) << "at byte " << at;
            EXPECT_NEAR(out[at + 1], 0, 3) << "at byte " << at;
            EXPECT_NEAR(out[at + 2], 255, 3) << "at byte " << at;
            EXPECT_EQ(out[at + 3], 255) << "at byte " << at;
          }
        }
    }
  }
}

} // namespace
