// The colour space converter and the sound converter: each pair of picture
// layouts over bands of known colours and a grey ramp, compared with
// BT.601 limited-range values worked out by hand, with the rows the right
// way up; every pair at sizes of every kind with each picture laid against
// memory the process may not touch; and the routing putting each converter between a source and a
// filter that refuses the source's type.
#include "../fenced.h"
#include "fakedriver.h"
#include "klanalog.h"
#include "klcapture.h"
#include "klconverters.h"
#include "kllinuxdevices.h"
#include "kltvtuner.h"
#include "layertest.h"
#include "streamends.h"

#include <array>
#include <chrono>
#include <cmath>
#include <thread>

using namespace lt;

namespace {

// A colour as R'G'B' and as Y'CbCr (BT.601, limited range), by hand:
// Y = 16 + (65.481 R + 128.553 G + 24.966 B) / 255, and so on.
struct Colour {
  int r, g, b, y, cb, cr;
};
constexpr Colour kWhite{255, 255, 255, 235, 128, 128};
constexpr Colour kRed{255, 0, 0, 81, 90, 240};
constexpr Colour kGreen{0, 255, 0, 145, 54, 34};
constexpr Colour kBlue{0, 0, 255, 41, 240, 110};
constexpr Colour kBlack{0, 0, 0, 16, 128, 128};

constexpr int kW = 16, kH = 12;
constexpr int64_t kSecond = 10000000; // in the layer's 100 ns units

// The picture as shown, top row first: two rows each of white, red, green,
// blue and black, then two rows of a grey ramp from left to right (a grey
// of v has Y = 16 + 219 v / 255).
Colour truth(int x, int y)
{
  static const Colour bands[] = {kWhite, kRed, kGreen, kBlue, kBlack};
  if (y / 2 < 5) return bands[y / 2];
  const int v = x * 17;
  const int luma = int(std::lround(16 + 219.0 * v / 255));
  return {v, v, v, luma, 128, 128};
}

enum class Kind { Rgb32, Rgb24, Yuy2, Uyvy, I420, Yv12 };
struct Format {
  const char* name;
  Kind kind;
  const Guid* subtype;
  bool topDown = false; // RGB with a negative height
};

MediaType typeOf(const Format& f, int w = kW, int h = kH)
{
  return PictureType(*f.subtype, w, f.topDown ? -h : h, 400000);
}

bool isRgb(Kind k) { return k == Kind::Rgb32 || k == Kind::Rgb24; }

// Where the pieces of pixel (x, y) lie, worked out here from the layouts'
// own definitions rather than from the converter.
struct Places {
  size_t a, b, c; // RGB: blue, green, red; YUV: Y, Cb, Cr
};
Places placesOf(const Format& f, int x, int y, int w = kW, int h = kH)
{
  switch (f.kind) {
  case Kind::Rgb32:
  case Kind::Rgb24: {
    const size_t bpp = f.kind == Kind::Rgb32 ? 4 : 3;
    const size_t stride = (size_t(w) * bpp + 3) / 4 * 4;
    const size_t row = f.topDown ? size_t(y) : size_t(h - 1 - y);
    const size_t at = row * stride + size_t(x) * bpp;
    return {at, at + 1, at + 2};
  }
  case Kind::Yuy2:
  case Kind::Uyvy: {
    const size_t pair = size_t(y) * size_t(w) * 2 + size_t(x / 2) * 4;
    if (f.kind == Kind::Yuy2) return {pair + size_t(x % 2) * 2, pair + 1, pair + 3};
    return {pair + 1 + size_t(x % 2) * 2, pair, pair + 2};
  }
  case Kind::I420:
  case Kind::Yv12: {
    const size_t luma = size_t(w) * size_t(h), chroma = luma / 4;
    const size_t c = size_t(y / 2) * size_t(w / 2) + size_t(x / 2);
    const size_t u = luma + (f.kind == Kind::I420 ? 0 : chroma) + c;
    const size_t v = luma + (f.kind == Kind::I420 ? chroma : 0) + c;
    return {size_t(y) * size_t(w) + size_t(x), u, v};
  }
  }
  return {};
}

// A colour's three pieces in the order placesOf gives their places.
std::array<int, 3> piecesOf(const Format& f, const Colour& c)
{
  if (isRgb(f.kind)) return {c.b, c.g, c.r};
  return {c.y, c.cb, c.cr};
}

template <class ColourAt> std::vector<uint8_t> draw(const Format& f, int w, int h, ColourAt colourAt)
{
  std::vector<uint8_t> out(PictureBytes(typeOf(f, w, h)), 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::array<int, 3> v = piecesOf(f, colourAt(x, y));
      const Places p = placesOf(f, x, y, w, h);
      out[p.a] = uint8_t(v[0]), out[p.b] = uint8_t(v[1]), out[p.c] = uint8_t(v[2]);
      if (f.kind == Kind::Rgb32) out[p.a + 3] = 255;
    }
  return out;
}

std::vector<uint8_t> draw(const Format& f) { return draw(f, kW, kH, truth); }

// The largest difference of any piece of any pixel from the truth.
int worstDifference(const Format& f, const std::vector<uint8_t>& picture)
{
  int worst = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const std::array<int, 3> want = piecesOf(f, truth(x, y));
      const Places p = placesOf(f, x, y);
      const size_t at[3] = {p.a, p.b, p.c};
      for (int i = 0; i < 3; ++i) worst = std::max(worst, std::abs(int(picture[at[i]]) - want[i]));
    }
  return worst;
}

const Format kRgb32{"RGB32", Kind::Rgb32, &MEDIASUBTYPE_RGB32};
const Format kRgb32TopDown{"RGB32 top-down", Kind::Rgb32, &MEDIASUBTYPE_RGB32, true};
const Format kRgb24{"RGB24", Kind::Rgb24, &MEDIASUBTYPE_RGB24};
const Format kYuy2{"YUY2", Kind::Yuy2, &MEDIASUBTYPE_YUY2};
const Format kUyvy{"UYVY", Kind::Uyvy, &MEDIASUBTYPE_UYVY};
const Format kI420{"I420", Kind::I420, &MEDIASUBTYPE_I420};
const Format kYv12{"YV12", Kind::Yv12, &MEDIASUBTYPE_YV12};
const Format kRgb24TopDown{"RGB24 top-down", Kind::Rgb24, &MEDIASUBTYPE_RGB24, true};

// A picture of any size in four quarters, white, red / green, blue, split
// at even places so that each 2x2 block of shared chroma is one colour.
Colour quarter(int x, int y, int w, int h)
{
  const bool right = x >= (w / 2 & ~1), bottom = y >= (h / 2 & ~1);
  return bottom ? (right ? kBlue : kGreen) : (right ? kRed : kWhite);
}

std::vector<std::string> filterNames(FilterGraph& g)
{
  std::vector<std::string> names;
  for (const FilterPtr& f : g.Filters()) names.push_back(f->Name());
  return names;
}

MediaType soundType(const Guid& subtype, int tag, int bits, int rate, int channels)
{
  MediaType mt;
  mt.majortype = MEDIATYPE_Audio;
  mt.subtype = subtype;
  WaveFormatEx wf;
  wf.wFormatTag = uint16_t(tag);
  wf.nChannels = uint16_t(channels);
  wf.nSamplesPerSec = uint32_t(rate);
  wf.wBitsPerSample = uint16_t(bits);
  wf.nBlockAlign = uint16_t(bits / 8 * channels);
  wf.nAvgBytesPerSec = uint32_t(rate) * wf.nBlockAlign;
  mt.setFormat(FORMAT_WaveFormatEx, wf);
  return mt;
}

} // namespace

TEST(ColourConversion, EachPairOfLayoutsGivesTheHandWorkedValuesTheRightWayUp)
{
  // RGB targets within 3 of the truth, YUV targets within 2: the
  // libraries' fixed-point arithmetic rounds a little either way. A picture
  // upside down, or with Cb and Cr swapped, is off by far more.
  const struct {
    Format from, to;
  } cases[] = {
      {kYuy2, kRgb32},  {kYuy2, kRgb32TopDown}, {kUyvy, kRgb24}, {kI420, kRgb32}, {kYv12, kRgb32},
      {kRgb32, kYuy2},  {kRgb24, kI420},        {kRgb32, kYv12}, {kRgb32, kUyvy}, {kYuy2, kI420},
      {kI420, kUyvy},   {kRgb32, kRgb32TopDown}, {kRgb32TopDown, kYuy2}, {kYv12, kYuy2}, {kRgb24, kRgb32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from.name) + " to " + c.to.name);
    const std::vector<uint8_t> src = draw(c.from);
    ASSERT_EQ(worstDifference(c.from, src), 0);
    std::vector<uint8_t> out(PictureBytes(typeOf(c.to)), 0xEE);
    ASSERT_TRUE(ConvertPicture(typeOf(c.from), src.data(), src.size(), typeOf(c.to), out.data(), out.size()));
    EXPECT_LE(worstDifference(c.to, out), isRgb(c.to.kind) ? 3 : 2);
  }
}

TEST(ColourConversion, NoPairAtAnySizeReachesOutsideItsPictures)
{
  const Format formats[] = {kRgb32, kRgb32TopDown, kRgb24, kRgb24TopDown, kYuy2, kUyvy, kI420, kYv12};
  const struct {
    int w, h;
  } sizes[] = {{2, 2},     {5, 3},     {6, 4},     {17, 9},    {176, 144}, {352, 288},
               {426, 240}, {333, 201}, {720, 576}, {854, 480}, {1018, 576}, {1366, 768}};
  for (const auto& size : sizes) {
    const int w = size.w, h = size.h;
    // Room for the largest layout at that size; each picture is placed
    // flush against one end of it.
    fenced::Block inRoom(size_t(w) * size_t(h) * 4), outRoom(size_t(w) * size_t(h) * 4);
    for (const Format& from : formats) {
      const MediaType fromType = typeOf(from, w, h);
      const size_t fromBytes = PictureBytes(fromType);
      if (!fromBytes) continue; // an odd size of a YUV layout
      const std::vector<uint8_t> picture = draw(from, w, h, [&](int x, int y) { return quarter(x, y, w, h); });
      for (const Format& to : formats) {
        const MediaType toType = typeOf(to, w, h);
        const size_t toBytes = PictureBytes(toType);
        if (&to == &from || !toBytes) continue;
        for (const bool againstEnd : {true, false}) {
          SCOPED_TRACE(std::string(from.name) + " to " + to.name + " at " + std::to_string(w) + "x" +
                       std::to_string(h) + (againstEnd ? ", flush against the page after" : ", flush against the page before"));
          uint8_t* const in = inRoom.place(fromBytes, againstEnd);
          uint8_t* const out = outRoom.place(toBytes, againstEnd);
          ASSERT_TRUE(in && out);
          std::memcpy(in, picture.data(), fromBytes);
          std::memset(out, 0xEE, toBytes);
          bool touched = false;
          const bool converted =
              fenced::run([&] { return ConvertPicture(fromType, in, fromBytes, toType, out, toBytes); }, &touched);
          if (touched) {
            ADD_FAILURE() << "reached outside a picture";
            continue;
          }
          ASSERT_TRUE(converted);
          // The corners, where a picture copied a row or a column off, or
          // upside down, would differ.
          const int corners[][2] = {{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}};
          for (const auto& xy : corners) {
            const std::array<int, 3> want = piecesOf(to, quarter(xy[0], xy[1], w, h));
            const Places p = placesOf(to, xy[0], xy[1], w, h);
            const size_t at[3] = {p.a, p.b, p.c};
            for (int i = 0; i < 3; ++i)
              EXPECT_NEAR(out[at[i]], want[i], isRgb(to.kind) ? 3 : 2) << "at " << xy[0] << "," << xy[1];
          }
        }
      }
    }
  }
}

TEST(ColourConversion, RefusesWhatItCannotLayOut)
{
  const MediaType yuy2 = typeOf(kYuy2), rgb = typeOf(kRgb32);
  const std::vector<uint8_t> src(PictureBytes(yuy2));
  std::vector<uint8_t> out(PictureBytes(rgb));
  // A short source, a short target, another size, an odd width of a YUV
  // layout, a coded type.
  EXPECT_FALSE(ConvertPicture(yuy2, src.data(), src.size() - 1, rgb, out.data(), out.size()));
  EXPECT_FALSE(ConvertPicture(yuy2, src.data(), src.size(), rgb, out.data(), out.size() - 1));
  EXPECT_FALSE(ConvertPicture(yuy2, src.data(), src.size(), PictureType(MEDIASUBTYPE_RGB32, kW, kH + 2, 400000),
                              out.data(), out.size()));
  EXPECT_EQ(PictureBytes(PictureType(MEDIASUBTYPE_YUY2, 15, 12, 400000)), 0u);
  EXPECT_EQ(PictureBytes(PictureType(MEDIASUBTYPE_I420, 16, 11, 400000)), 0u);
  EXPECT_EQ(PictureBytes(PictureType(MEDIASUBTYPE_MJPG, 16, 12, 400000)), 0u);
  // RGB24 rows are whole 32-bit words.
  EXPECT_EQ(PictureBytes(PictureType(MEDIASUBTYPE_RGB24, 5, 2, 400000)), 32u);
}

TEST(ColourConversion, TheRoutingPutsTheConverterBeforeAFilterThatTakesOnlyRgb32)
{
  FilterGraph g;
  auto src = std::make_shared<PushSource>(typeOf(kYuy2));
  auto sink = std::make_shared<SampleSink>([](const MediaType& mt) { return mt.subtype == MEDIASUBTYPE_RGB32; });
  g.AddFilter(src, "src");
  g.AddFilter(sink, "sink");
  EXPECT_TRUE(failed(g.ConnectDirect(&src->out, &sink->in, nullptr)));
  ASSERT_EQ(g.Connect(&src->out, &sink->in), S_OK);
  EXPECT_EQ(filterNames(g), (std::vector<std::string>{"src", "sink", "Color Space Converter"}));
  MediaType mt;
  ASSERT_EQ(sink->in.ConnectionMediaType(&mt), S_OK);
  VideoInfoHeader vih;
  ASSERT_TRUE(mt.getFormat(&vih));
  EXPECT_EQ(vih.bmiHeader.biWidth, kW);
  EXPECT_EQ(vih.bmiHeader.biHeight, kH); // bottom-up, as bitmaps are
  EXPECT_EQ(vih.AvgTimePerFrame, 400000);

  ASSERT_TRUE(succeeded(g.Run()));
  EXPECT_EQ(src->push(draw(kYuy2), 800000, 1200000), S_OK);
  g.Stop();
  ASSERT_EQ(sink->samples.size(), 1u);
  EXPECT_EQ(sink->times, std::vector<int64_t>{800000});
  EXPECT_LE(worstDifference(kRgb32, sink->samples[0]), 3);
}

TEST(SoundConversion, TheRoutingPutsTheConverterBeforeAFilterThatTakesOnly16BitAt48kHz)
{
  const struct {
    const char* name;
    MediaType from;
    std::vector<uint8_t> second; // one second of a constant level
    double level;                // that level as a fraction of full scale
  } cases[] = {
      {"8-bit 16 kHz mono", soundType(MEDIASUBTYPE_PCM, 1, 8, 16000, 1), std::vector<uint8_t>(16000, 192), 0.5},
      {"16-bit 44.1 kHz stereo", soundType(MEDIASUBTYPE_PCM, 1, 16, 44100, 2), {}, -0.25},
      {"float 48 kHz stereo", soundType(MEDIASUBTYPE_IEEE_FLOAT, 3, 32, 48000, 2), {}, 0.75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaveFormatEx in;
    c.from.getFormat(&in);
    std::vector<uint8_t> second = c.second;
    if (second.empty()) {
      second.resize(size_t(in.nSamplesPerSec) * in.nBlockAlign);
      for (size_t at = 0; at < second.size(); at += in.wBitsPerSample / 8) {
        if (in.wBitsPerSample == 16) {
          const auto v = int16_t(c.level * 32768);
          std::memcpy(&second[at], &v, 2);
        } else {
          const auto v = float(c.level);
          std::memcpy(&second[at], &v, 4);
        }
      }
    }
    FilterGraph g;
    auto src = std::make_shared<PushSource>(c.from);
    auto sink = std::make_shared<SampleSink>([](const MediaType& mt) {
      WaveFormatEx wf;
      return mt.subtype == MEDIASUBTYPE_PCM && mt.getFormat(&wf) && wf.wBitsPerSample == 16 &&
             wf.nSamplesPerSec == 48000;
    });
    g.AddFilter(src, "src");
    g.AddFilter(sink, "sink");
    ASSERT_EQ(g.Connect(&src->out, &sink->in), S_OK);
    EXPECT_EQ(filterNames(g), (std::vector<std::string>{"src", "sink", "Audio Converter"}));
    MediaType mt;
    sink->in.ConnectionMediaType(&mt);
    WaveFormatEx out;
    ASSERT_TRUE(mt.getFormat(&out));
    EXPECT_EQ(out.nChannels, in.nChannels);
    ASSERT_TRUE(succeeded(g.Run()));
    // One second in ten pieces, then the end: a second at 48 kHz out.
    const size_t piece = second.size() / 10;
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(src->push(std::vector<uint8_t>(second.begin() + long(piece) * i, second.begin() + long(piece) * (i + 1)),
                          kSecond / 10 * i, kSecond / 10 * (i + 1)),
                S_OK);
    src->out.DeliverEndOfStream();
    g.Stop();
    size_t frames = 0;
    std::vector<int16_t> all;
    for (const auto& s : sink->samples) {
      frames += s.size() / out.nBlockAlign;
      const size_t n = s.size() / 2;
      const size_t at = all.size();
      all.resize(at + n);
      std::memcpy(all.data() + at, s.data(), n * 2);
    }
    EXPECT_NEAR(double(frames), 48000.0, 48.0);
    ASSERT_FALSE(sink->times.empty());
    EXPECT_LE(std::abs(sink->times.front()), 20000); // within 2 ms of the start
    // The level in the middle, away from the resampler's edges.
    ASSERT_GT(all.size(), 24000u);
    EXPECT_NEAR(all[all.size() / 2] / 32768.0, c.level, 0.01);
  }
}

// A V4L2 camera delivering UYVY or planar 4:2:0, as real ones do, into the
// compressor of uncompressed RGB: the routing converts, and the coded
// picture (RGB32, top row first) holds the camera's colours the right way up.
TEST(ColourConversion, AV4l2CamerasPicturesReachAnRgbCompressor)
{
  const struct {
    uint32_t pixelformat;
    Format layout;
    uint32_t stride;
  } cases[] = {{V4L2_PIX_FMT_UYVY, kUyvy, 2 * kW}, {V4L2_PIX_FMT_YUV420, kI420, kW}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout.name);
    ClearSimulatedDevices();
    OfferSimulatedDevices(false);
    auto driver = std::make_shared<fake::Driver>();
    fake::FakeDevice& cam = driver->add("/dev/video0", "USB Camera", "usb-0000:00:14.0-1");
    cam.inputs = {fake::Input("Camera 1", V4L2_INPUT_TYPE_CAMERA, 0)};
    cam.formats = {{c.pixelformat, {fake::Discrete(kW, kH)}, {fake::Interval(1, 25)}}};
    cam.pix.width = kW;
    cam.pix.height = kH;
    cam.pix.pixelformat = c.pixelformat;
    cam.pix.bytesperline = c.stride;
    cam.pix.sizeimage = uint32_t(PictureBytes(typeOf(c.layout)));
    SetV4l2Ops(driver);
    {
      FilterPtr camera;
      ASSERT_EQ(BindMoniker("@device:v4l2:usb-0000:00:14.0-1", &camera), S_OK);
      FilterPtr compressor = CreateAvCompressor("rawvideo");
      auto sink = std::make_shared<SampleSink>();
      FilterGraph g;
      g.AddFilter(camera, "camera");
      g.AddFilter(compressor, "compressor");
      g.AddFilter(sink, "sink");
      Pin* capture = nullptr;
      for (int i = 0; i < camera->GetPinCount(); ++i)
        if (camera->GetPin(i)->QueryDirection() == PinDirection::Output && !capture) capture = camera->GetPin(i);
      ASSERT_TRUE(capture);
      ASSERT_EQ(g.Connect(capture, compressor->GetPin(0)), S_OK);
      EXPECT_EQ(filterNames(g), (std::vector<std::string>{"camera", "compressor", "sink", "Color Space Converter"}));
      ASSERT_EQ(g.ConnectDirect(compressor->GetPin(1), &sink->in, nullptr), S_OK);
      ASSERT_TRUE(succeeded(g.Run()));
      driver->push(0, {0, draw(c.layout)});
      for (int i = 0; i < 5000; ++i) {
        {
          std::lock_guard<std::mutex> l(sink->lock);
          if (!sink->samples.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      g.Stop();
      std::lock_guard<std::mutex> l(sink->lock);
      ASSERT_FALSE(sink->samples.empty());
      ASSERT_EQ(sink->samples[0].size(), size_t(kW) * kH * 4);
      EXPECT_LE(worstDifference(kRgb32TopDown, sink->samples[0]), 3);
    }
    SetV4l2Ops(nullptr);
  }
}
