// The pixel scaler with each frame laid against memory the process may not
// touch: libswscale reads and writes whole blocks of pixels, past a row's
// end and past the last row, where the sanitizers do not see it.
#include "fenced.h"
#include "klmediadecoder.h"
#include "klpixelscale.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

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

// A decoded picture white in its top half and black in its bottom half, in
// a layout the media reader gets from its decoders.
AVFrame* halves(AVPixelFormat fmt, int w, int h)
{
  AVFrame* f = av_frame_alloc();
  if (!f) return nullptr;
  f->format = fmt, f->width = w, f->height = h;
  f->color_range = AVCOL_RANGE_MPEG;
  if (av_frame_get_buffer(f, 0) < 0) {
    av_frame_free(&f);
    return nullptr;
  }
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
  const bool rgb = d->flags & AV_PIX_FMT_FLAG_RGB, deep = d->comp[0].depth > 8;
  for (int p = 0; p < 4 && f->data[p]; ++p) {
    const bool chroma = p > 0 && !rgb;
    const int rows = chroma ? AV_CEIL_RSHIFT(h, d->log2_chroma_h) : h;
    for (int y = 0; y < rows; ++y) {
      const bool top = (chroma ? y << d->log2_chroma_h : y) < h / 2;
      const int value = chroma ? 128 : rgb ? (top ? 255 : 0) : top ? 235 : 16;
      uint8_t* row = f->data[p] + ptrdiff_t(y) * f->linesize[p];
      if (deep)
        for (int x = 0; x < f->linesize[p] / 2; ++x) reinterpret_cast<uint16_t*>(row)[x] = uint16_t(value << 2);
      else
        std::memset(row, value, size_t(f->linesize[p]));
    }
  }
  return f;
}

TEST(PixelScale, NoPictureTheMediaReaderConvertsReachesOutsideItsTarget)
{
  // Sizes whose rows libswscale writes in blocks past their end, scaled and
  // not, turned, and the layouts decoders give.
  const struct {
    AVPixelFormat fmt;
    int w, h, dw, dh, rotation;
  } cases[] = {
      {AV_PIX_FMT_YUV420P, 1918, 1080, 1918, 1080, 0}, {AV_PIX_FMT_YUV420P, 1278, 720, 1278, 720, 0},
      {AV_PIX_FMT_YUV420P, 426, 240, 426, 240, 0},     {AV_PIX_FMT_YUV420P, 1918, 1080, 959, 541, 0},
      {AV_PIX_FMT_YUV420P, 426, 240, 427, 241, 0},     {AV_PIX_FMT_YUV420P, 1278, 720, 719, 1277, 90},
      {AV_PIX_FMT_YUV420P, 426, 240, 426, 240, 180},   {AV_PIX_FMT_NV12, 854, 480, 854, 480, 0},
      {AV_PIX_FMT_YUV420P10LE, 1278, 720, 1278, 720, 0}, {AV_PIX_FMT_YUV422P, 718, 576, 718, 576, 0},
      {AV_PIX_FMT_YUV444P, 17, 9, 17, 9, 0},           {AV_PIX_FMT_RGB24, 333, 201, 333, 201, 270},
      {AV_PIX_FMT_YUVJ420P, 5, 3, 5, 3, 0},            {AV_PIX_FMT_YUV420P, 1278, 719, 1278, 719, 0},
      {AV_PIX_FMT_YUVJ422P, 426, 240, 426, 240, 0},
  };
  klmedia::Converter conv;
  for (const auto& c : cases) {
    AVFrame* f = halves(c.fmt, c.w, c.h);
    ASSERT_TRUE(f);
    const int pitch = c.dw * 4;
    const size_t bytes = size_t(pitch) * size_t(c.dh);
    const fenced::Block room(bytes);
    // The same conversion into rows with room to spare, top row first: every
    // row of the fenced targets is the same, whichever way they are stored.
    std::vector<uint8_t> spare(bytes + 4096);
    ASSERT_TRUE(klmedia::Converter().convert(f, c.rotation, {spare.data(), pitch, c.dw, c.dh}));
    for (const bool bottomUp : {false, true})
      for (const bool againstEnd : {true, false}) {
        SCOPED_TRACE(std::string(av_get_pix_fmt_name(c.fmt)) + " " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                     " to " + std::to_string(c.dw) + "x" + std::to_string(c.dh) + " turned " +
                     std::to_string(c.rotation) + (bottomUp ? ", rows bottom-up" : "") +
                     (againstEnd ? ", flush against the page after" : ", flush against the page before"));
        uint8_t* const out = room.place(bytes, againstEnd);
        ASSERT_TRUE(out);
        std::memset(out, 0xEE, bytes);
        klmedia::Target to;
        to.rows = out + (bottomUp ? bytes - size_t(pitch) : 0);
        to.pitch = bottomUp ? -pitch : pitch;
        to.width = c.dw, to.height = c.dh;
        bool touched = false;
        const bool done = fenced::run([&] { return conv.convert(f, c.rotation, to); }, &touched);
        if (touched) {
          ADD_FAILURE() << "reached outside the target";
          continue;
        }
        ASSERT_TRUE(done);
        int differ = 0, worst = 0, firstX = -1;
        for (int y = 0; y < c.dh; ++y)
          for (int x = 0; x < pitch; ++x) {
            const int d = std::abs(int(to.rows[to.pitch * y + x]) - int(spare[size_t(y) * size_t(pitch) + size_t(x)]));
            if (d) {
              ++differ;
              worst = std::max(worst, d);
              if (firstX < 0) firstX = x / 4;
            }
          }
        EXPECT_EQ(differ, 0) << "bytes differ from the conversion with room to spare, by up to " << worst
                             << ", first at pixel " << firstX;
        // The image's corners, whichever way its rows are stored: upright the
        // top is white; turned a quarter the white half is on one side.
        const int corners[][2] = {{0, 0}, {c.dw - 1, 0}, {0, c.dh - 1}, {c.dw - 1, c.dh - 1}};
        for (const auto& xy : corners) {
          const int x = xy[0], y = xy[1];
          const bool white = c.rotation == 0     ? y < c.dh / 2
                             : c.rotation == 180 ? y >= c.dh / 2
                             : c.rotation == 90  ? x >= c.dw / 2
                                                 : x < c.dw / 2;
          const uint8_t* px = to.rows + to.pitch * y + ptrdiff_t(x) * 4;
          for (int i = 0; i < 3; ++i) EXPECT_NEAR(px[i], white ? 255 : 0, 3) << "at " << x << "," << y;
          EXPECT_EQ(px[3], 255) << "at " << x << "," << y;
        }
      }
    av_frame_free(&f);
  }
}

TEST(PixelScale, NoPictureTheExportsConvertReachesOutsideItsSource)
{
  // The exports' samples, exactly as many bytes as their pixels, into the
  // encoders' frames: a compressor's (32-bit, its bottom row first), the
  // MP4, WebM and MOV writer's (32-bit, top row first; 4:2:0 and ProRes's
  // 10-bit 4:2:2).
  const struct {
    AVPixelFormat from, to;
    bool bottomUp;
    int w, h;
  } cases[] = {
      {AV_PIX_FMT_BGR0, AV_PIX_FMT_YUV420P, true, 1918, 1080},  {AV_PIX_FMT_BGR0, AV_PIX_FMT_YUV420P, true, 426, 240},
      {AV_PIX_FMT_BGR0, AV_PIX_FMT_YUV420P, true, 17, 9},       {AV_PIX_FMT_BGRA, AV_PIX_FMT_YUV420P, false, 1278, 720},
      {AV_PIX_FMT_BGRA, AV_PIX_FMT_YUV420P, false, 333, 201},   {AV_PIX_FMT_BGRA, AV_PIX_FMT_YUV422P10LE, false, 718, 576},
      {AV_PIX_FMT_BGRA, AV_PIX_FMT_YUV422P10LE, false, 5, 3},
  };
  for (const auto& c : cases) {
    const int pitch = c.w * 4;
    const size_t bytes = size_t(pitch) * size_t(c.h);
    // The picture in padded rows, top row first: what libswscale makes of it
    // there is what the exports must get.
    AVFrame* padded = av_frame_alloc();
    ASSERT_TRUE(padded);
    padded->format = c.from, padded->width = c.w, padded->height = c.h;
    ASSERT_GE(av_frame_get_buffer(padded, 0), 0);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < pitch; ++x) padded->data[0][y * padded->linesize[0] + x] = uint8_t(x * 7 + y * 13 + x * y);
    SwsContext* sws =
        sws_getContext(c.w, c.h, c.from, c.w, c.h, c.to, pixelscale::kScaleFlags, nullptr, nullptr, nullptr);
    ASSERT_TRUE(sws);
    auto frame = [&] {
      AVFrame* f = av_frame_alloc();
      f->format = c.to, f->width = c.w, f->height = c.h;
      EXPECT_GE(av_frame_get_buffer(f, 0), 0);
      return f;
    };
    AVFrame* want = frame();
    ASSERT_EQ(sws_scale(sws, padded->data, padded->linesize, 0, c.h, want->data, want->linesize), c.h);
    const fenced::Block room(bytes);
    pixelscale::PaddedScale pad;
    for (const bool againstEnd : {true, false}) {
      SCOPED_TRACE(std::string(av_get_pix_fmt_name(c.from)) + " to " + av_get_pix_fmt_name(c.to) + " " +
                   std::to_string(c.w) + "x" + std::to_string(c.h) + (c.bottomUp ? ", rows bottom-up" : "") +
                   (againstEnd ? ", flush against the page after" : ", flush against the page before"));
      uint8_t* const in = room.place(bytes, againstEnd);
      ASSERT_TRUE(in);
      for (int y = 0; y < c.h; ++y)
        std::memcpy(in + size_t(c.bottomUp ? c.h - 1 - y : y) * size_t(pitch),
                    padded->data[0] + y * padded->linesize[0], size_t(pitch));
      const uint8_t* src[4] = {c.bottomUp ? in + bytes - size_t(pitch) : in, nullptr, nullptr, nullptr};
      const int srcPitch[4] = {c.bottomUp ? -pitch : pitch, 0, 0, 0};
      AVFrame* got = frame();
      bool touched = false;
      const bool done = fenced::run(
          [&] { return pad.run(sws, c.from, c.w, c.h, src, srcPitch, c.to, c.w, c.h, got->data, got->linesize); },
          &touched);
      EXPECT_FALSE(touched) << "reached outside the sample";
      EXPECT_TRUE(done);
      if (done && !touched) {
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(c.to);
        for (int p = 0; p < 3; ++p) {
          const int rows = p ? AV_CEIL_RSHIFT(c.h, d->log2_chroma_h) : c.h;
          const int row = av_image_get_linesize(c.to, c.w, p);
          for (int y = 0; y < rows; ++y)
            ASSERT_EQ(std::memcmp(got->data[p] + y * got->linesize[p], want->data[p] + y * want->linesize[p],
                                  size_t(row)),
                      0)
                << "plane " << p << " row " << y << " differs from the conversion of padded rows";
        }
      }
      av_frame_free(&got);
    }
    av_frame_free(&want);
    av_frame_free(&padded);
    sws_freeContext(sws);
  }
}

} // namespace
