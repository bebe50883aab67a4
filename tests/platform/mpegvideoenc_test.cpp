// The MPEG video encoder with the caller's pictures laid against memory the
// process may not touch, in every layout it takes and at sizes of every
// kind: libswscale reads whole blocks of pixels past a row's end and past
// the last row, which the sanitizers do not see. A picture red in its top
// half and blue in its bottom half, decoded back by ffmpeg, shows at its
// four corners that the rows and the colours came through the right way.
#include "command.h"
#include "fenced.h"
#include "keptstream.h"
#include "klmpegsettings.h"
#include "klmpegvideoenc.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace ms = klmpegset;
namespace mp = klmpstream;

using keptstream::Collect;

// BT.601 studio-range Y', Cb, Cr of pure red and pure blue:
// Y' = 16 + 219 (0.299 R + 0.587 G + 0.114 B), Cb = 128 + 224 (B - Y) / 1.772,
// Cr = 128 + 224 (R - Y) / 1.402, with R, G, B in 0..1.
using Ycc = std::array<int, 3>;
constexpr Ycc kRed = {81, 90, 240}, kBlue = {41, 240, 110};
bool topHalf(int y, int h) { return y < h / 2; }

struct Layout {
  const char* name;
  uint32_t fourcc;
  bool bottomUp; // rows stored bottom row first, handed over from the top row with the pitch negated
};
const Layout kRgb[] = {{"BGR4", klmpvenc::kBGR4, false},
                       {"BGR4 bottom-up", klmpvenc::kBGR4, true},
                       {"BGR3", klmpvenc::kBGR3, false},
                       {"BGR3 bottom-up", klmpvenc::kBGR3, true}};
const Layout kYuv[] = {{"YUY2", klmpvenc::kYUY2, false},
                       {"UYVY", klmpvenc::kUYVY, false},
                       {"YV12", klmpvenc::kYV12, false},
                       {"I420", klmpvenc::kI420, false}};

bool planar(const Layout& l) { return l.fourcc == klmpvenc::kYV12 || l.fourcc == klmpvenc::kI420; }
bool packedYuv(const Layout& l) { return l.fourcc == klmpvenc::kYUY2 || l.fourcc == klmpvenc::kUYVY; }

// Bytes of one row as tight as the layout allows: whole pixels, whole
// pixel pairs of packed 4:2:2, the Y plane's width.
int pitchOf(const Layout& l, int w)
{
  if (l.fourcc == klmpvenc::kBGR4) return w * 4;
  if (l.fourcc == klmpvenc::kBGR3) return w * 3;
  if (packedYuv(l)) return (w + 1) / 2 * 4;
  return w;
}
size_t bytesOf(const Layout& l, int w, int h)
{
  const size_t luma = size_t(pitchOf(l, w)) * size_t(h);
  return planar(l) ? luma + 2 * size_t(w / 2) * size_t((h + 1) / 2) : luma;
}

// The half red, half blue picture in a layout, as it lies in memory.
std::vector<uint8_t> halves(const Layout& l, int w, int h)
{
  std::vector<uint8_t> p(bytesOf(l, w, h));
  const int pitch = pitchOf(l, w);
  for (int y = 0; y < h; ++y) {
    const bool red = topHalf(y, h);
    uint8_t* row = p.data() + size_t(l.bottomUp ? h - 1 - y : y) * size_t(pitch);
    const Ycc c = red ? kRed : kBlue;
    if (l.fourcc == klmpvenc::kBGR4 || l.fourcc == klmpvenc::kBGR3) {
      const int bytes = l.fourcc == klmpvenc::kBGR4 ? 4 : 3;
      for (int x = 0; x < w; ++x) {
        const uint8_t bgra[4] = {uint8_t(red ? 0 : 255), 0, uint8_t(red ? 255 : 0), 255};
        std::memcpy(row + x * bytes, bgra, size_t(bytes));
      }
    } else if (packedYuv(l)) {
      const bool yuy2 = l.fourcc == klmpvenc::kYUY2;
      for (int x = 0; x < pitch; x += 4) {
        const uint8_t pair[4] = {uint8_t(yuy2 ? c[0] : c[1]), uint8_t(yuy2 ? c[1] : c[0]), uint8_t(yuy2 ? c[0] : c[2]),
                                 uint8_t(yuy2 ? c[2] : c[0])};
        std::memcpy(row + x, pair, 4);
      }
    } else {
      std::memset(row, c[0], size_t(w));
    }
  }
  if (planar(l)) {
    // Cb and Cr planes after the Y plane, Cr first in YV12.
    const int cw = w / 2, ch = (h + 1) / 2;
    uint8_t* first = p.data() + size_t(w) * size_t(h);
    uint8_t* second = first + size_t(cw) * size_t(ch);
    uint8_t* cb = l.fourcc == klmpvenc::kI420 ? first : second;
    uint8_t* cr = l.fourcc == klmpvenc::kI420 ? second : first;
    for (int y = 0; y < ch; ++y) {
      const Ycc c = topHalf(2 * y, h) ? kRed : kBlue;
      std::memset(cb + size_t(y) * size_t(cw), c[1], size_t(cw));
      std::memset(cr + size_t(y) * size_t(cw), c[2], size_t(cw));
    }
  }
  return p;
}

enum class Entry { Encode, EncodeFrame };

struct Case {
  int w, h;   // the caller's pictures
  int ew, eh; // the encoder's size
  int32_t type;
};
const Case kCases[] = {
    {426, 240, 426, 240, ms::kMpeg2}, // a width that is not a multiple of 16, as in the fault seen
    {176, 144, 176, 144, ms::kMpeg1}, {50, 34, 50, 34, ms::kMpeg2},   {720, 576, 720, 576, ms::kMpeg2},
    {17, 9, 32, 16, ms::kMpeg2},      {355, 287, 352, 288, ms::kMpeg1}, {98, 71, 98, 72, ms::kMpeg2},
    {640, 480, 330, 242, ms::kMpeg2},
};

// One frame handed to the encoder: its layout and where it lay.
struct Sent {
  const Layout* layout;
  bool againstEnd;
  std::string what() const
  {
    return std::string(layout->name) + (againstEnd ? ", flush against the page after" : ", flush against the page before");
  }
};

// Encodes the picture in each layout twice, flush against the page after
// its room and then against the page before, into one stream, and decodes
// it back as 4:2:0 planes of the encoder's size. A frame that reached
// outside its picture fails the test and is left out of `sent`.
std::string encodeFenced(const Case& c, const std::vector<Layout>& layouts, Entry entry, std::vector<Sent>* sent)
{
  std::vector<uint8_t> block(ms::kBlockSize);
  EXPECT_EQ(ms::Defaults(block.data(), c.type, ms::kPal), 0);
  ms::SetInt(block.data(), ms::kWidth, c.ew);
  ms::SetInt(block.data(), ms::kHeight, c.eh);
  mp::Report report;
  auto encoder = klmpvenc::Encoder::create(&report, block.data());
  EXPECT_TRUE(encoder) << report.text();
  Collect out;
  if (!encoder || encoder->setOutput(&out, 0) != 0) return {};
  for (const Layout& l : layouts) {
    const std::vector<uint8_t> picture = halves(l, c.w, c.h);
    const int pitch = pitchOf(l, c.w);
    fenced::Block room(picture.size());
    for (const bool againstEnd : {true, false}) {
      const Sent frame{&l, againstEnd};
      SCOPED_TRACE(frame.what());
      uint8_t* const at = room.place(picture.size(), againstEnd);
      EXPECT_TRUE(at);
      if (!at) return {};
      std::memcpy(at, picture.data(), picture.size());
      const uint8_t* top = l.bottomUp ? at + size_t(pitch) * size_t(c.h - 1) : at;
      const ptrdiff_t stride = l.bottomUp ? -pitch : pitch;
      bool touched = false;
      const bool taken = fenced::run(
          [&] {
            return (entry == Entry::Encode ? encoder->encode(-1, 1, top, stride, c.w, c.h, l.fourcc)
                                           : encoder->encodeFrame(top, stride, c.w, c.h, l.fourcc, 0,
                                                                  klmpvenc::kBothFields)) == 0;
          },
          &touched);
      if (touched) {
        ADD_FAILURE() << "reached outside the caller's picture";
        continue;
      }
      EXPECT_TRUE(taken) << report.text();
      if (!taken) return {};
      sent->push_back(frame);
    }
  }
  encoder->finish(0);
  EXPECT_TRUE(report.empty()) << report.text();
  const std::string file = tavTestHome() + "/fenced.mpv";
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(out.bytes.data()), std::streamsize(out.bytes.size()));
    EXPECT_TRUE(f.good());
  }
  int status = -1;
  const std::string planes = command::run("ffmpeg -v error -f mpegvideo -i " + command::quoted(file) +
                                              " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -",
                                          &status);
  EXPECT_EQ(status, 0);
  return planes;
}

// Checks the four corners of each decoded frame, in Y', Cb and Cr.
void expectHalves(const std::string& planes, const std::vector<Sent>& sent, int w, int h)
{
  const size_t lumaBytes = size_t(w) * size_t(h), chromaBytes = size_t(w / 2) * size_t(h / 2);
  const size_t frameBytes = lumaBytes + 2 * chromaBytes;
  ASSERT_EQ(planes.size(), sent.size() * frameBytes) << sent.size() << " frames of " << w << "x" << h;
  for (size_t n = 0; n < sent.size(); ++n) {
    SCOPED_TRACE(sent[n].what());
    const auto* f = reinterpret_cast<const uint8_t*>(planes.data()) + n * frameBytes;
    const int corners[][2] = {{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}};
    for (const auto& xy : corners) {
      const Ycc want = topHalf(xy[1], h) ? kRed : kBlue;
      const size_t chroma = size_t(xy[1] / 2) * size_t(w / 2) + size_t(xy[0] / 2);
      const Ycc got = {f[size_t(xy[1]) * size_t(w) + size_t(xy[0])], f[lumaBytes + chroma],
                       f[lumaBytes + chromaBytes + chroma]};
      // The encoder's rounding and the scaling change a flat colour by a
      // few steps; a picture upside down, with Cb and Cr swapped or an edge
      // mixed with black by far more.
      for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(got[i], want[i], 8) << "at " << xy[0] << "," << xy[1] << ", component " << "YCbCr"[i];
    }
  }
}

} // namespace

TEST(MpegVideoEncoder, NoLayoutAtAnySizeIsReadOutsideTheCallersPicture)
{
  for (const Case& c : kCases) {
    for (const Entry entry : {Entry::Encode, Entry::EncodeFrame}) {
      SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " into " + std::to_string(c.ew) + "x" +
                   std::to_string(c.eh) + (entry == Entry::Encode ? " through encode" : " through encodeFrame"));
      std::vector<Layout> layouts(std::begin(kRgb), std::end(kRgb));
      // The YUV layouts are encodeFrame's only; planar ones need whole
      // chroma columns.
      if (entry == Entry::EncodeFrame)
        for (const Layout& l : kYuv)
          if (!planar(l) || c.w % 2 == 0) layouts.push_back(l);
      std::vector<Sent> sent;
      const std::string planes = encodeFenced(c, layouts, entry, &sent);
      expectHalves(planes, sent, c.ew, c.eh);
    }
  }
}
