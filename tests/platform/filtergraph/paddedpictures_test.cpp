// The picture decoders' writer and the video renderer's scaler, each at
// sizes of every kind with its pictures laid against memory the process may
// not touch: libswscale reads and writes whole blocks of pixels, which the
// sanitizers do not see. A picture white in its top half and black in its
// bottom half shows the rows the right way up at the four corners.
#include "../fenced.h"
#include "klcapture.h"
#include "kldecodedpicture.h"
#include "klvideorenderer.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace fg;

namespace {

struct Size {
  int w, h;
};
const Size kSizes[] = {{2, 2},     {5, 3},     {6, 4},     {17, 9},    {176, 144}, {352, 288},
                       {426, 240}, {720, 576}, {854, 480}, {1018, 576}, {1366, 768}};

struct Layout {
  const char* name;
  const Guid* subtype;
  int bits;    // per pixel
  int lumaAt;  // the byte of a packed pixel pair's first Y' (-1: RGB)
  int pairBytes;
};
const Layout kLayouts[] = {{"UYVY", &MEDIASUBTYPE_UYVY, 16, 1, 4},   {"YUYV", &MEDIASUBTYPE_YUYV, 16, 0, 4},
                           {"RGB32", &MEDIASUBTYPE_RGB32, 32, -1, 0}, {"RGB24", &MEDIASUBTYPE_RGB24, 24, -1, 0},
                           {"I420", &MEDIASUBTYPE_I420, 12, 0, 0}};

bool planar(const Layout& l) { return l.bits == 12; }
bool rgb(const Layout& l) { return l.lumaAt < 0 && !planar(l); }
// Rows of whole 32-bit words; I420's luma rows are the width.
int pitchOf(const Layout& l, int w) { return planar(l) ? w : int(((int64_t(w) * l.bits + 31) / 32) * 4); }
size_t bytesOf(const Layout& l, int w, int h)
{
  return planar(l) ? size_t(w) * size_t(h) * 3 / 2 : size_t(pitchOf(l, w)) * size_t(h);
}
bool fits(const Layout& l, int w, int h) { return !planar(l) || (w % 2 == 0 && h % 2 == 0); }
bool white(int y, int h) { return y < h / 2; }

// The byte of pixel (x, y) that says its brightness: Y', or green. RGB rows
// lie bottom row first unless topDown.
size_t brightnessAt(const Layout& l, int x, int y, int w, int h, bool topDown)
{
  const int pitch = pitchOf(l, w);
  if (rgb(l)) return size_t(topDown ? y : h - 1 - y) * size_t(pitch) + size_t(x) * size_t(l.bits / 8) + 1;
  if (planar(l)) return size_t(y) * size_t(pitch) + size_t(x);
  return size_t(y) * size_t(pitch) + size_t(x / 2) * size_t(l.pairBytes) + size_t(l.lumaAt) + size_t(x % 2) * 2;
}

// The half-white picture in a layout.
std::vector<uint8_t> halves(const Layout& l, int w, int h, bool topDown)
{
  std::vector<uint8_t> p(bytesOf(l, w, h), 128);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t at = brightnessAt(l, x, y, w, h, topDown);
      if (rgb(l))
        std::memset(&p[at - 1], white(y, h) ? 255 : 0, 3);
      else
        p[at] = white(y, h) ? 235 : 16;
    }
  return p;
}

// Checks the four corners of a picture of that layout.
void expectHalves(const uint8_t* p, const Layout& l, int w, int h, bool topDown)
{
  const int corners[][2] = {{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}};
  for (const auto& xy : corners) {
    const int want = white(xy[1], h) ? (rgb(l) ? 255 : 235) : (rgb(l) ? 0 : 16);
    EXPECT_NEAR(p[brightnessAt(l, xy[0], xy[1], w, h, topDown)], want, 3) << "at " << xy[0] << "," << xy[1];
  }
}

std::string where(const char* what, int w, int h, bool againstEnd)
{
  return std::string(what) + " at " + std::to_string(w) + "x" + std::to_string(h) +
         (againstEnd ? ", flush against the page after" : ", flush against the page before");
}

} // namespace

TEST(DecodedPictures, NoLayoutAtAnySizeIsWrittenPastItsSample)
{
  for (const Size& size : kSizes) {
    const int w = size.w, h = size.h;
    AVFrame* frame = av_frame_alloc();
    ASSERT_TRUE(frame);
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = w;
    frame->height = h;
    ASSERT_GE(av_frame_get_buffer(frame, 0), 0);
    for (int y = 0; y < h; ++y) std::memset(frame->data[0] + y * frame->linesize[0], white(y, h) ? 235 : 16, size_t(w));
    for (int i = 1; i < 3; ++i)
      for (int y = 0; y < (h + 1) / 2; ++y) std::memset(frame->data[i] + y * frame->linesize[i], 128, size_t(w + 1) / 2);
    fenced::Block room(size_t(w) * size_t(h) * 4);
    DecodedPictureWriter writer;
    for (const Layout& l : kLayouts) {
      if (!fits(l, w, h)) continue;
      const size_t bytes = bytesOf(l, w, h);
      for (const bool againstEnd : {true, false}) {
        SCOPED_TRACE(where(l.name, w, h, againstEnd));
        uint8_t* const out = room.place(bytes, againstEnd);
        ASSERT_TRUE(out);
        std::memset(out, 0xEE, bytes);
        bool touched = false;
        const bool written = fenced::run([&] { return writer.write(frame, *l.subtype, w, h, out, bytes); }, &touched);
        if (touched) {
          ADD_FAILURE() << "written outside the sample";
          continue;
        }
        ASSERT_TRUE(written);
        expectHalves(out, l, w, h, false);
      }
    }
    av_frame_free(&frame);
  }
}

TEST(RendererScaling, NoLayoutAtAnySizeReachesOutsideItsPictures)
{
  // The same size, and scaled to the window's size.
  std::vector<std::pair<Size, Size>> cases;
  for (const Size& s : kSizes) cases.push_back({s, s});
  cases.push_back({{176, 144}, {426, 240}});
  cases.push_back({{720, 576}, {333, 201}});
  for (const auto& [from, to] : cases) {
    const int w = from.w, h = from.h;
    fenced::Block inRoom(size_t(w) * size_t(h) * 4), outRoom(size_t(to.w) * size_t(to.h) * 4);
    const Layout bgra = {"BGRx", &MEDIASUBTYPE_RGB32, 32, -1, 0};
    ScreenScaler scaler;
    for (const Layout& l : kLayouts) {
      if (!fits(l, w, h)) continue;
      for (const bool topDown : {false, true}) {
        if (topDown && !rgb(l)) continue;
        const std::vector<uint8_t> picture = halves(l, w, h, topDown);
        for (const bool againstEnd : {true, false}) {
          SCOPED_TRACE(where(l.name, w, h, againstEnd) + (topDown ? ", top row first" : "") + " to " +
                       std::to_string(to.w) + "x" + std::to_string(to.h));
          uint8_t* const in = inRoom.place(picture.size(), againstEnd);
          const size_t outBytes = size_t(to.w) * size_t(to.h) * 4;
          uint8_t* const out = outRoom.place(outBytes, againstEnd);
          ASSERT_TRUE(in && out);
          std::memcpy(in, picture.data(), picture.size());
          std::memset(out, 0xEE, outBytes);
          bool touched = false;
          const bool scaled = fenced::run(
              [&] {
                return scaler.scale(*l.subtype, in, picture.size(), w, topDown ? -h : h, out, to.w * 4, to.w, to.h);
              },
              &touched);
          if (touched) {
            ADD_FAILURE() << "reached outside a picture";
            continue;
          }
          ASSERT_TRUE(scaled);
          // The screen's rows go top row first.
          expectHalves(out, bgra, to.w, to.h, true);
        }
      }
    }
  }
}

TEST(RendererScaling, RefusesAPictureLargerThanItsSample)
{
  ScreenScaler scaler;
  const Layout& rgb24 = kLayouts[3];
  const std::vector<uint8_t> picture = halves(rgb24, 5, 3, false);
  std::vector<uint8_t> out(5 * 3 * 4);
  EXPECT_FALSE(scaler.scale(MEDIASUBTYPE_RGB24, picture.data(), picture.size() - 1, 5, 3, out.data(), 20, 5, 3));
  EXPECT_FALSE(scaler.scale(MEDIASUBTYPE_I420, picture.data(), picture.size(), 5, 3, out.data(), 20, 5, 3));
  EXPECT_FALSE(scaler.scale(MEDIASUBTYPE_RGB24, picture.data(), picture.size(), 5, 3, out.data(), 19, 5, 3));
  EXPECT_TRUE(scaler.scale(MEDIASUBTYPE_RGB24, picture.data(), picture.size(), 5, 3, out.data(), 20, 5, 3));
}
