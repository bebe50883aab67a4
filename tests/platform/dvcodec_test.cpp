// The DV codec layer against ffmpeg: our encodes decode in ffmpeg close to
// the source, DVCPRO frames say so in their header, and frames made by
// ffmpeg decode through the layer to ffmpeg's own BGRA, bottom-up.
#include "dvavifile.h"
#include "kldvcodec.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace {

using dvavi::quoted;
using dvavi::run;

std::string path(const std::string& name) { return tavTestHome() + "/" + name; }

void save(const std::string& p, const std::vector<uint8_t>& bytes)
{
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// ffmpeg's test pattern as BGRA, top row first, softened so that chroma
// kept for every fourth pixel alone can still follow it.
std::vector<uint8_t> pattern(int height)
{
  const std::string out = run("ffmpeg -v error -f lavfi -i testsrc2=size=720x" + std::to_string(height) +
                              ",gblur=sigma=2 -frames:v 1 -pix_fmt bgra -f rawvideo -");
  return {out.begin(), out.end()};
}

// Rows reversed: top-first bytes to the bottom-up memory of a picture, and back.
std::vector<uint8_t> flipped(const std::vector<uint8_t>& v, int height)
{
  const size_t row = 720 * 4;
  std::vector<uint8_t> out(v.size());
  for (int y = 0; y < height; ++y) std::copy_n(v.data() + y * row, row, out.data() + (height - 1 - y) * row);
  return out;
}

// Encodes a bottom-up picture the way the savers call the codec.
std::vector<uint8_t> encode(const std::vector<uint8_t>& bottomUp, int height, int flags, int bytes)
{
  kldv::Encoder enc;
  std::vector<uint8_t> frame(size_t(std::max(bytes, 144000)) + 1, 0xEE);
  EXPECT_TRUE(enc.encode(bottomUp.data() + size_t(720) * (height - 1) * 4, -4 * 720, frame.data(), bytes, 720,
                         height, 100, flags));
  return frame;
}

double psnr(const std::string& dv, const std::string& rawBgra, int height, std::string* log)
{
  std::string& out = *log;
  out =
      run("ffmpeg -v info -nostats -f dv -i " + quoted(dv) + " -f rawvideo -pix_fmt bgra -s 720x" +
          std::to_string(height) + " -i " + quoted(rawBgra) +
          " -lavfi '[0:v]format=rgb24[x];[1:v]format=rgb24[y];[x][y]psnr' -f null - 2>&1");
  const size_t at = out.find("average:");
  return at == std::string::npos ? -1 : std::stod(out.substr(at + 8));
}

} // namespace

TEST(DvCodec, EncodesDvAndDvcproThatFfmpegDecodesCloseToTheSource)
{
  const struct {
    int height, flags, bytes;
    int apt;
    const char* pixFmt;
  } cases[] = {
      {576, 0, 144000, 0, "yuv420p"},
      {480, 0, 120000, 0, "yuv411p"},
      {576, kldv::kDvcpro, 144000, 1, "yuv411p"},
      // The raw DV saver says its buffer holds a whole picture.
      {576, 0, 720 * 576 * 4, 0, "yuv420p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.height) + " flags " + std::to_string(c.flags) + " bytes " + std::to_string(c.bytes));
    const std::vector<uint8_t> src = pattern(c.height);
    ASSERT_EQ(src.size(), size_t(720) * c.height * 4);
    const std::vector<uint8_t> frame = encode(flipped(src, c.height), c.height, c.flags, c.bytes);
    const size_t size = c.height == 576 ? 144000 : 120000;
    // Exactly one frame, nothing behind it.
    EXPECT_EQ(frame[size], 0xEE);
    EXPECT_EQ(frame[3] >> 7, c.height == 576 ? 1 : 0);
    EXPECT_EQ(frame[4] & 7, c.apt);
    const std::string dv = path("enc.dif"), raw = path("src.bgra");
    save(dv, std::vector<uint8_t>(frame.begin(), frame.begin() + long(size)));
    save(raw, src);
    EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_name,pix_fmt,width,height -of csv=p=0 " + quoted(dv)),
              "dvvideo,720," + std::to_string(c.height) + "," + c.pixFmt + "\n");
    std::string log;
    EXPECT_GE(psnr(dv, raw, c.height, &log), 35.0) << log;
  }
}

// The encoder's threads each code their own DIF segments: any number of them
// writes the bytes of one, for both systems and DVCPRO, frame after frame.
TEST(DvCodec, ThreadsWriteTheBytesOfOneThread)
{
  const struct {
    int height, flags;
  } cases[] = {{576, 0}, {480, 0}, {576, kldv::kDvcpro}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.height) + " flags " + std::to_string(c.flags));
    const std::vector<uint8_t> src = flipped(pattern(c.height), c.height);
    kldv::Encoder one(1), many(4), machine;
    const size_t size = c.height == 576 ? 144000 : 120000;
    const uint8_t* last = src.data() + size_t(720) * (c.height - 1) * 4;
    for (int k = 0; k < 3; ++k) {
      std::vector<uint8_t> a(size, 1), b(size, 2), m(size, 3);
      // Each frame a little different, so that every frame is coded anew.
      std::vector<uint8_t> pic(src);
      for (size_t i = 0; i < pic.size(); i += 4) pic[i] = uint8_t(pic[i] + k * 40);
      const uint8_t* rows = pic.data() + (last - src.data());
      ASSERT_TRUE(one.encode(rows, -720 * 4, a.data(), int(size), 720, c.height, 100, c.flags));
      ASSERT_TRUE(many.encode(rows, -720 * 4, b.data(), int(size), 720, c.height, 100, c.flags));
      ASSERT_TRUE(machine.encode(rows, -720 * 4, m.data(), int(size), 720, c.height, 100, c.flags));
      EXPECT_TRUE(a == b) << "frame " << k;
      EXPECT_TRUE(a == m) << "frame " << k;
    }
  }
}

// The planes follow the conversion worked out by hand for every pixel: luma
// with 16 fraction bits, chroma from the sums of each 2 x 2 block (4:2:0) or
// of each four pixels of a row (4:1:1). Random bytes reach the sums' ends.
TEST(DvCodec, PlanesAreTheHandWorkedConversion)
{
  const struct {
    int height, flags;
    bool quad; // 4:2:0
  } cases[] = {{576, 0, true}, {480, 0, false}, {576, kldv::kDvcpro, false}};
  uint32_t seed = 12345;
  const auto next = [&] { return seed = seed * 1664525u + 1013904223u, uint8_t(seed >> 24); };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.height) + " flags " + std::to_string(c.flags));
    std::vector<uint8_t> top(size_t(720) * c.height * 4); // top row first
    for (auto& b : top) b = next();
    // The first rows all black and all white: the sums' ends.
    std::fill_n(top.begin(), 720 * 4 * 2, 0);
    std::fill_n(top.begin() + 720 * 4 * 2, 720 * 4 * 2, 255);
    const std::vector<uint8_t> bottomUp = flipped(top, c.height);
    kldv::Planes planes;
    ASSERT_TRUE(planes.fill(bottomUp.data() + size_t(720) * 4 * (c.height - 1), -720 * 4, 720, c.height, c.flags));
    int pitch[3];
    const uint8_t* plane[3];
    for (int i = 0; i < 3; ++i) ASSERT_NE(plane[i] = planes.plane(i, &pitch[i]), nullptr);
    const auto px = [&](int x, int y, int k) { return int(top[(size_t(y) * 720 + x) * 4 + k]); };
    int wrong = 0;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < 720; ++x) {
        const int want = (16829 * px(x, y, 2) + 33039 * px(x, y, 1) + 6416 * px(x, y, 0) + (16 << 16) + (1 << 15)) >> 16;
        wrong += plane[0][y * pitch[0] + x] != want;
      }
    const int cw = c.quad ? 360 : 180, ch = c.quad ? c.height / 2 : c.height;
    for (int y = 0; y < ch; ++y)
      for (int x = 0; x < cw; ++x) {
        int sb = 0, sg = 0, sr = 0;
        for (int k = 0; k < 4; ++k) {
          const int sx = c.quad ? 2 * x + k % 2 : 4 * x + k, sy = c.quad ? 2 * y + k / 2 : y;
          sb += px(sx, sy, 0), sg += px(sx, sy, 1), sr += px(sx, sy, 2);
        }
        const int cb = (-9714 * sr - 19070 * sg + 28784 * sb + (128 << 18) + (1 << 17)) >> 18;
        const int cr = (28784 * sr - 24103 * sg - 4681 * sb + (128 << 18) + (1 << 17)) >> 18;
        wrong += plane[1][y * pitch[1] + x] != cb;
        wrong += plane[2][y * pitch[2] + x] != cr;
      }
    EXPECT_EQ(wrong, 0);
  }
}

// Planes made ahead (on another thread) code to the bytes of encoding the
// pixels directly, frame after frame, whatever the frame before was.
TEST(DvCodec, PlanesMadeAheadCodeToTheBytesOfThePixels)
{
  const struct {
    int height, flags;
  } cases[] = {{576, 0}, {480, 0}, {576, kldv::kDvcpro}, {576, 0}};
  kldv::Encoder direct, ahead;
  kldv::Planes planes;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.height) + " flags " + std::to_string(c.flags));
    const std::vector<uint8_t> src = flipped(pattern(c.height), c.height);
    const int size = c.height == 576 ? 144000 : 120000;
    const uint8_t* last = src.data() + size_t(720) * (c.height - 1) * 4;
    std::vector<uint8_t> a(size_t(size), 1), b(size_t(size), 2);
    ASSERT_TRUE(direct.encode(last, -720 * 4, a.data(), size, 720, c.height, 100, c.flags));
    std::thread([&] { ASSERT_TRUE(planes.fill(last, -720 * 4, 720, c.height, c.flags)); }).join();
    ASSERT_TRUE(ahead.encode(planes, b.data(), size));
    EXPECT_TRUE(a == b);
  }
}

TEST(DvCodec, RefusesOtherSizesAndShortBuffers)
{
  kldv::Encoder enc;
  std::vector<uint8_t> pic(size_t(720) * 576 * 4, 0x80), frame(144000, 0xEE);
  EXPECT_FALSE(enc.encode(pic.data(), 720 * 4, frame.data(), 144000, 704, 576));
  EXPECT_FALSE(enc.encode(pic.data(), 720 * 4, frame.data(), 143999, 720, 576));
  kldv::Planes planes;
  EXPECT_FALSE(enc.encode(planes, frame.data(), 144000)); // nothing in them yet
  EXPECT_FALSE(planes.fill(pic.data(), 720 * 4, 704, 576));
  EXPECT_EQ(planes.plane(0, nullptr), nullptr);
  ASSERT_TRUE(planes.fill(pic.data(), 720 * 4, 720, 576));
  EXPECT_FALSE(enc.encode(planes, frame.data(), 143999));
  EXPECT_EQ(frame[0], 0xEE);
  EXPECT_EQ(frame[143999], 0xEE);
}

TEST(DvCodec, DecodesFfmpegFramesToFfmpegsOwnBgraBottomUp)
{
  for (const auto sys : {dvavi::Pal, dvavi::Ntsc}) {
    const int height = sys == dvavi::Pal ? 576 : 480;
    SCOPED_TRACE(height);
    const std::string dif = dvavi::makeDv(path("ff.dif"), 2, sys);
    ASSERT_FALSE(dif.empty());
    const std::vector<dvavi::Frame> frames = dvavi::framesOf(dif);
    ASSERT_EQ(frames.size(), 2u);
    const std::string flags = "bicubic";
    const std::string out = run("ffmpeg -v error -i " + quoted(dif) + " -sws_flags " + flags +
                                " -pix_fmt bgra -f rawvideo -");
    const size_t size = size_t(720) * height * 4;
    ASSERT_EQ(out.size(), 2 * size);
    // The segments decode on any number of threads to the same pictures.
    for (const int threads : {1, 4, 0}) {
      kldv::Decoder dec(threads);
      for (size_t k = 0; k < 2; ++k) {
        std::vector<uint8_t> pic(size, 0x55);
        dec.decode(frames[k].data(), int(frames[k].size()), pic.data() + size - 720 * 4, -720 * 4, 720, height);
        const std::vector<uint8_t> want(out.begin() + long(k * size), out.begin() + long((k + 1) * size));
        EXPECT_TRUE(flipped(pic, height) == want) << "frame " << k << ", " << threads << " threads";
      }
    }
  }
}

TEST(DvCodec, FramesItCannotDecodeComeOutBlack)
{
  kldv::Decoder dec;
  const std::string dif = dvavi::makeDv(path("one.dif"), 1);
  const std::vector<dvavi::Frame> frames = dvavi::framesOf(dif);
  ASSERT_EQ(frames.size(), 1u);
  std::vector<uint8_t> garbage(144000, 0x3C), pic(size_t(720) * 576 * 4);
  const struct {
    const uint8_t* src;
    int size, height;
  } cases[] = {
      {garbage.data(), 144000, 576},
      {frames[0].data(), 100000, 576}, // cut short
      {frames[0].data(), 144000, 480}, // not the size asked for
      {nullptr, 144000, 576},
  };
  for (const auto& c : cases) {
    std::fill(pic.begin(), pic.end(), 0x77);
    dec.decode(c.src, c.size, pic.data(), 720 * 4, 720, c.height);
    for (size_t i = 0; i < size_t(720) * c.height * 4; i += 4)
      if (pic[i] != 0 || pic[i + 1] != 0 || pic[i + 2] != 0 || pic[i + 3] != 255) {
        ADD_FAILURE() << "pixel " << i / 4 << " of case " << (&c - cases);
        break;
      }
  }
}
