// Real MPEG video out of the video encoder filter in a graph, read back by
// ffprobe and ffmpeg: every input format, the GOP's I frames, the picture
// against its source, the VCD bit rate, the check at start, the line filter
// and short samples.
#include "command.h"
#include "pictpress.h"
#include "stopstream.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace enctest;

namespace {

// In units of 100 ns: 40 ms a frame, 25 frames a second.
constexpr int64_t kFrame25 = 400000;

// A moving test picture, RGB top row first: red a horizontal wave that moves,
// green a vertical ramp (an upside-down picture fails), blue a moving
// square (swapped channels fail).
std::vector<uint8_t> testPicture(int frame, int w, int h)
{
  // Rows are packed without padding, so the same bytes serve as ffmpeg's rgb24 reference.
  std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
  std::vector<uint8_t> wave(size_t(w), 0);
  // The values stay within 28 to 228, so nothing wraps in the byte; the wave moves 6 pixels to the
  // left with each frame.
  for (int x = 0; x < w; ++x) wave[size_t(x)] = uint8_t(128 + 100 * std::sin((x + 6 * frame) / 40.0));
  // The square goes 6 right and 3 down a frame. At frame 49 it starts at 334, 207, still inside
  // 720 x 576; in a picture 352 wide it has left by frame 52, where sx is 352, and the tests in
  // the loop simply never match.
  const int sx = 40 + frame * 6, sy = 60 + frame * 3;
  for (int y = 0; y < h; ++y) {
    uint8_t* p = &rgb[size_t(y) * size_t(w) * 3];
    // Runs from 16 in the top row to 235 in the bottom one: for h 576, 575 * 220 / 576 is 219.
    const uint8_t g = uint8_t(16 + y * 220 / h);
    const bool rowIn = y >= sy && y < sy + 96;
    for (int x = 0; x < w; ++x, p += 3) {
      p[0] = wave[size_t(x)];
      p[1] = g;
      p[2] = rowIn && x >= sx && x < sx + 96 ? 230 : 30;
    }
  }
  return rgb;
}

enum class Input { YUY2, UYVY, YV12, I420, RGB24, RGB32 };
const char* nameOf(Input in)
{
  // Indexed by the enumerator's value, so the order must follow Input. The names also go into the
  // output file names.
  static const char* names[] = {"YUY2", "UYVY", "YV12", "I420", "RGB24", "RGB32"};
  return names[int(in)];
}

MediaType typeOf(Input in, int w, int h, int64_t timePerFrame)
{
  switch (in) {
  case Input::YUY2: return videoType(fourccGuid(fourcc("YUY2")), w, h, 16, fourcc("YUY2"), timePerFrame, 0);
  case Input::UYVY: return videoType(MEDIASUBTYPE_UYVY, w, h, 16, fourcc("UYVY"), timePerFrame, 0);
  case Input::YV12: return videoType(fourccGuid(fourcc("YV12")), w, h, 12, fourcc("YV12"), timePerFrame, 0);
  // Offered under the FourCC IYUV, which has the same layout as I420: luma, then U, then V.
  case Input::I420: return videoType(fourccGuid(fourcc("IYUV")), w, h, 12, fourcc("IYUV"), timePerFrame, 0);
  // RGB with image size 0, as a format may say.
  case Input::RGB24: return videoType(MEDIASUBTYPE_RGB24, w, h, 24, BI_RGB, timePerFrame, 0);
  case Input::RGB32: return videoType(MEDIASUBTYPE_RGB32, w, h, 32, BI_RGB, timePerFrame, 0);
  }
  return {};
}

// The picture in the input's layout: RGB bottom row first, blue first; YUV
// in the BT.601 studio range.
std::vector<uint8_t> convert(const std::vector<uint8_t>& rgb, Input in, int w, int h)
{
  std::vector<uint8_t> out;
  if (in == Input::RGB24 || in == Input::RGB32) {
    const int n = in == Input::RGB24 ? 3 : 4;
    // RGB rows are padded to a multiple of 4 bytes: 175 pixels of 3 bytes are 525, stored as 528.
    // At 720 wide, 2160 needs no padding.
    const size_t row = (size_t(w) * n + 3) & ~size_t(3);
    // The 255 remains in the row padding and in the fourth byte of RGB32, which the loop does not
    // write.
    out.assign(row * size_t(h), 255);
    for (int y = 0; y < h; ++y) {
      const uint8_t* s = &rgb[size_t(y) * size_t(w) * 3];
      uint8_t* d = &out[size_t(h - 1 - y) * row];
      for (int x = 0; x < w; ++x, s += 3, d += n) d[0] = s[2], d[1] = s[1], d[2] = s[0];
    }
    return out;
  }
  const size_t luma = size_t(w) * size_t(h);
  // Chroma is computed for every pixel first; the layouts below then average it down to their own
  // resolution.
  std::vector<uint8_t> Y(luma), U(luma), V(luma);
  for (size_t i = 0; i < luma; ++i) {
    const int r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
    // Fixed point with 8 fraction bits: 16 * 256 is the offset and 128 rounds. White gives (4096 +
    // 220 * 255 + 128) >> 8 = 235, black 16.
    Y[i] = uint8_t((16 * 256 + 66 * r + 129 * g + 25 * b + 128) >> 8);
    // The offset 128 * 256 keeps the sum positive before the shift; the results lie between 16 and
    // 240.
    U[i] = uint8_t((128 * 256 - 38 * r - 74 * g + 112 * b + 128) >> 8);
    V[i] = uint8_t((128 * 256 + 112 * r - 94 * g - 18 * b + 128) >> 8);
  }
  if (in == Input::YUY2 || in == Input::UYVY) {
    out.resize(luma * 2);
    // Two pixels share one U and one V in 4 bytes. The width must be even, or a pair would join
    // the end of one row to the start of the next.
    for (size_t i = 0; i < luma; i += 2) {
      const uint8_t u = uint8_t((U[i] + U[i + 1] + 1) / 2), v = uint8_t((V[i] + V[i + 1] + 1) / 2);
      uint8_t* d = &out[i * 2];
      if (in == Input::YUY2) d[0] = Y[i], d[1] = u, d[2] = Y[i + 1], d[3] = v;
      else d[0] = u, d[1] = Y[i], d[2] = v, d[3] = Y[i + 1];
    }
    return out;
  }
  // A quarter of the luma size holds only for even width and height.
  const size_t chroma = luma / 4;
  out.resize(luma + 2 * chroma);
  std::memcpy(out.data(), Y.data(), luma);
  // I420 stores U first, YV12 stores V first. At 352 x 288 the chroma planes start at 101376 and
  // 126720, so U is at the first in I420 and at the second in YV12.
  uint8_t* u = &out[luma + (in == Input::I420 ? 0 : chroma)];
  uint8_t* v = &out[luma + (in == Input::I420 ? chroma : 0)];
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) {
      // a is the top left pixel of a 2 x 2 block and b the one below it; the + 2 in the sums
      // rounds the average of four.
      const size_t a = size_t(2 * y) * size_t(w) + size_t(2 * x), b = a + size_t(w);
      u[size_t(y) * size_t(w / 2) + size_t(x)] = uint8_t((U[a] + U[a + 1] + U[b] + U[b + 1] + 2) / 4);
      v[size_t(y) * size_t(w / 2) + size_t(x)] = uint8_t((V[a] + V[a + 1] + V[b] + V[b + 1] + 2) / 4);
    }
  return out;
}

class PictpressEncode : public ::testing::Test {
protected:
  // Makes a new encoder, source and sink on the fixture's one graph, so a test that builds again
  // first removes the old filters. The time per frame goes only into the offered type; encode
  // stamps its samples kFrame25 apart whatever it is. A failed ASSERT here leaves build, not the
  // test that called it.
  void build(Input in, int w, int h, int64_t timePerFrame = kFrame25)
  {
    encoder = makePictpress();
    ASSERT_TRUE(encoder);
    source = std::make_shared<PushSource>(typeOf(in, w, h, timePerFrame));
    sink = std::make_shared<MemorySink>();
    graph.AddFilter(source, "source");
    graph.AddFilter(encoder, "encoder");
    graph.AddFilter(sink, "sink");
    ASSERT_EQ(graph.ConnectDirect(source->pin(), encoder->GetPin(0), nullptr), S_OK);
    ASSERT_EQ(graph.ConnectDirect(encoder->GetPin(1), sink->pin(), nullptr), S_OK);
  }
  // Sends the frames, then the end of stream; the stream ends in `file`.
  void encode(const std::vector<std::vector<uint8_t>>& frames, const std::string& file)
  {
    ASSERT_EQ(graph.Run(), S_OK);
    int64_t t = 0;
    for (const auto& f : frames) {
      ASSERT_EQ(source->push(f.data(), f.size(), t, t + kFrame25), S_OK);
      t += kFrame25;
    }
    ASSERT_EQ(source->endOfStream(), S_OK);
    ASSERT_EQ(graph.Stop(), S_OK);
    // The sink is new with each build, so its count starts at 0 and must be exactly 1 after one
    // stream.
    EXPECT_EQ(sink->endOfStreams, 1);
    ASSERT_TRUE(sink->writeFile(file));
  }
  // The temporary lives to the end of the full expression, so a call through settingsOf()-> is
  // made before the interface is released.
  Ref<IMpegVideoEncoderSettings> settingsOf() { return {encoder.get(), IID_IMpegVideoEncoderSettings}; }

  FilterGraph graph;
  FilterPtr encoder;
  std::shared_ptr<PushSource> source;
  std::shared_ptr<MemorySink> sink;
};

std::string probe(const std::string& what, const std::string& file)
{
  // nw=1 drops the section wrappers, leaving plain key=value lines that the tests can compare as
  // text.
  return command::run("ffprobe -v error -select_streams v:0 " + what + " -of default=nw=1 " + command::quoted(file));
}

double psnrAgainst(const std::string& file, const std::string& reference, int w, int h)
{
  // The raw reference has no header, so its pixel format, size and rate must be given before its
  // -i. ffmpeg reports the PSNR on stderr, hence 2>&1.
  const std::string out = command::run("ffmpeg -hide_banner -i " + command::quoted(file) +
                                       " -f rawvideo -pix_fmt rgb24 -s " + std::to_string(w) + "x" +
                                       std::to_string(h) + " -r 25 -i " + command::quoted(reference) +
                                       " -lavfi '[0:v][1:v]psnr' -f null - 2>&1");
  const auto at = out.find("average:");
  // 8 is the length of "average:". A run that printed no average gives 0, which fails the caller's
  // lower limit.
  return at == std::string::npos ? 0 : std::atof(out.c_str() + at + 8);
}

} // namespace

TEST_F(PictpressEncode, EveryInputFormatGivesTheSourcePicture)
{
  constexpr int w = 720, h = 576, n = 50;
  const std::string dir = tavTestHome() + "/pictpress";
  std::filesystem::create_directories(dir);
  std::vector<std::vector<uint8_t>> rgb;
  {
    std::ofstream ref(dir + "/ref.rgb", std::ios::binary);
    for (int i = 0; i < n; ++i) {
      rgb.push_back(testPicture(i, w, h));
      ref.write(reinterpret_cast<const char*>(rgb.back().data()), std::streamsize(rgb.back().size()));
    }
  }
  for (Input in : {Input::YUY2, Input::UYVY, Input::YV12, Input::I420, Input::RGB24, Input::RGB32}) {
    SCOPED_TRACE(nameOf(in));
    // The graph is shared by all six rounds, so it is stopped and emptied before build adds the
    // next three filters.
    graph.Stop();
    for (const FilterPtr& f : graph.Filters()) graph.RemoveFilter(f.get());
    build(in, w, h);
    std::vector<std::vector<uint8_t>> frames;
    for (const auto& p : rgb) frames.push_back(convert(p, in, w, h));
    const std::string file = dir + "/" + nameOf(in) + ".m2v";
    encode(frames, file);
    // One reading for the stream and its frames, in display order.
    std::istringstream lines(probe("-show_entries stream=codec_name,width,height,r_frame_rate:frame=pict_type", file));
    // Frame lines add their one letter to types (10 is the length of "pict_type="), the rest is
    // kept as the stream's text. types[i] is then the picture type of frame i.
    std::string stream, types;
    for (std::string l; std::getline(lines, l);)
      if (l.rfind("pict_type=", 0) == 0) types += l.substr(10);
      else stream += l + "\n";
    EXPECT_EQ(stream, "codec_name=mpeg2video\nwidth=720\nheight=576\nr_frame_rate=25/1\n");
    ASSERT_EQ(types.size(), size_t(n)) << types;
    for (int i = 0; i < n; ++i) EXPECT_EQ(types[size_t(i)] == 'I', i % 12 == 0) << types;
    const double psnr = psnrAgainst(file, dir + "/ref.rgb", w, h);
    EXPECT_GE(psnr, 30.0);
    std::printf("%s: PSNR %.2f dB\n", nameOf(in), psnr);
  }
}

TEST_F(PictpressEncode, VcdKeepsItsBitRate)
{
  constexpr int w = 352, h = 288, n = 75;
  build(Input::I420, w, h);
  // Nothing was set, so this is the type the encoder took from the 352 x 288 input by itself.
  int32_t type = -1;
  settingsOf()->GetMpegType(&type);
  ASSERT_EQ(type, 1);
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < n; ++i) frames.push_back(convert(testPicture(i, w, h), Input::I420, w, h));
  const std::string file = tavTestHome() + "/vcd.m1v";
  encode(frames, file);
  EXPECT_EQ(probe("-show_entries stream=codec_name,width,height", file),
            "codec_name=mpeg1video\nwidth=352\nheight=288\n");
  // 75 frames are 3 seconds, so 1150 kbit/s is 431250 bytes; the 5 % allowed covers 1092.5 to
  // 1207.5 kbit/s.
  const double seconds = n / 25.0, kbps = double(sink->bytes.size()) * 8 / seconds / 1000;
  EXPECT_NEAR(kbps, 1150, 1150 * 0.05);
}

TEST_F(PictpressEncode, AVcdTypeOnADvdSizedInputFailsTheStartAfterTheChecksMessages)
{
  build(Input::YUY2, 720, 576);
  TraceCatcher trace;
  // Changes the type but leaves the other settings made for the 720 x 576 input, so their 6000000
  // bit/s now breaks the VCD range.
  ASSERT_EQ(settingsOf()->SetMpegType(1), S_OK);
  EXPECT_EQ(graph.Run(), E_INVALIDARG);
  EXPECT_TRUE(trace.has("VCD: bit rate 6000000 bit/s outside 1140000..1151929"));
  EXPECT_TRUE(trace.has("VCD: the bit rate must be constant"));
  graph.Stop();
  // Its own defaults start.
  ASSERT_EQ(settingsOf()->ResetSettings(1, 1), S_OK);
  EXPECT_EQ(graph.Run(), S_OK);
  graph.Stop();
}

TEST_F(PictpressEncode, ShortSamplesAreRefusedAndAbortTheStream)
{
  build(Input::YUY2, 352, 288);
  ASSERT_EQ(graph.Run(), S_OK);
  // Empties the queue, so the single event expected below can come only from the push.
  drainEvents(graph);
  // One row short: 202048 bytes where 288 rows of 704 need 202752.
  const std::vector<uint8_t> shortFrame(352 * 2 * 287, 0);
  EXPECT_EQ(source->push(shortFrame.data(), shortFrame.size(), 0, 1), E_FAIL);
  const auto events = drainEvents(graph);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, EC_ERRORABORT);
  graph.Stop();
}

TEST_F(PictpressEncode, LineFilterAndOneFieldChangeLineToLineDetail)
{
  constexpr int w = 352, h = 288;
  // One-line stripes: white on the top field's lines, black on the other's.
  std::vector<uint8_t> stripes(size_t(w) * h * 3);
  // Equal values in all three channels make the stripes gray. After convert their luma is 218 and
  // 30, so neighbouring lines differ by 188.
  for (int y = 0; y < h; ++y) std::memset(&stripes[size_t(y) * w * 3], y % 2 ? 16 : 235, size_t(w) * 3);
  struct Result {
    double contrast, mean;
  };
  auto encodeWith = [&](int32_t flags, int32_t deinterlace) {
    // No Stop is needed before this, as encode has stopped the graph in the round before.
    for (const FilterPtr& f : graph.Filters()) graph.RemoveFilter(f.get());
    build(Input::I420, w, h);
    Ref<IMpegVideoEncoderParams> params(encoder.get(), IID_IMpegVideoEncoderParams);
    params->SetParam(kParamFrameFlags, flags);
    // The whole record is read, the one integer at offset 32 changed and the record written back,
    // so the other settings stay as the encoder chose them.
    std::vector<uint8_t> r(kVideoSettingsSize);
    settingsOf()->GetSettings(r.data());
    std::memcpy(&r[32], &deinterlace, 4);
    settingsOf()->SetSettings(r.data());
    const std::string file = tavTestHome() + "/lines" + std::to_string(flags) + "_" + std::to_string(deinterlace) + ".m1v";
    encode({convert(stripes, Input::I420, w, h)}, file);
    const std::string gray = command::run("ffmpeg -v error -i " + command::quoted(file) +
                                          " -frames:v 1 -f rawvideo -pix_fmt gray -");
    EXPECT_EQ(gray.size(), size_t(w) * h);
    double contrast = 0, sum = 0;
    // Takes 80 rows from the middle, away from the picture's edges, and compares each with the one
    // below it, so row 180 is read too. Half of the rows are even and half odd, which puts the
    // mean of intact stripes midway between the two grays.
    for (int y = 100; y < 180; ++y)
      for (int x = 0; x < w; ++x) {
        const int a = uint8_t(gray[size_t(y) * w + x]), b = uint8_t(gray[size_t(y + 1) * w + x]);
        contrast += std::abs(a - b);
        sum += a;
      }
    return Result{contrast / (80.0 * w), sum / (80.0 * w)};
  };
  const Result plain = encodeWith(0, 0), filtered = encodeWith(0x200, 0);
  EXPECT_GT(plain.contrast, 100.0);
  EXPECT_LT(filtered.contrast, 20.0);
  // With one field kept, neighbouring lines become alike, so contrast alone cannot tell which
  // field it was; the mean can, being near white for the top field and near black for the bottom.
  const Result top = encodeWith(0, 1), bottom = encodeWith(0, 2);
  EXPECT_LT(top.contrast, 20.0);
  EXPECT_GT(top.mean, 200.0) << "the top field's white lines";
  EXPECT_LT(bottom.mean, 50.0) << "the bottom field's black lines";
}

TEST_F(PictpressEncode, DiscTypesKeepTheirPictureSize)
{
  // 640 x 360 is taken for SVCD by its pixel count: the stream is 480 x 576.
  constexpr int w = 640, h = 360;
  build(Input::YUY2, w, h);
  int32_t type = -1;
  settingsOf()->GetMpegType(&type);
  ASSERT_EQ(type, 3);
  std::vector<std::vector<uint8_t>> frames;
  // Three frames are enough, since only the stream's codec and size are read.
  for (int i = 0; i < 3; ++i) frames.push_back(convert(testPicture(i, w, h), Input::YUY2, w, h));
  const std::string file = tavTestHome() + "/svcd.m2v";
  encode(frames, file);
  EXPECT_EQ(probe("-show_entries stream=codec_name,width,height", file),
            "codec_name=mpeg2video\nwidth=480\nheight=576\n");
}

// 704 and 352 wide inputs are MPEG-2 by their pixel count, with its rates.
// Set to DVD on its own they encode at the DVD's rates, 704 widened to 720,
// and the stored settings keep what they held.
TEST_F(PictpressEncode, TheDvdTypeTakesEachDvdWidth)
{
  constexpr int h = 576;
  // Each pair is the input width and the width the stream must have.
  for (const auto& [w, want] : {std::pair{704, 720}, std::pair{352, 352}}) {
    SCOPED_TRACE(w);
    graph.Stop();
    for (const FilterPtr& f : graph.Filters()) graph.RemoveFilter(f.get());
    build(Input::YUY2, w, h);
    int32_t type = -1;
    settingsOf()->GetMpegType(&type);
    ASSERT_EQ(type, 2);
    ASSERT_EQ(settingsOf()->SetMpegType(4), S_OK);
    std::vector<uint8_t> before(kVideoSettingsSize), after(kVideoSettingsSize);
    // Read after SetMpegType, so the change of type is in both records and does not count as a
    // difference.
    settingsOf()->GetSettings(before.data());
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 3; ++i) frames.push_back(convert(testPicture(i, w, h), Input::YUY2, w, h));
    const std::string file = tavTestHome() + "/dvd" + std::to_string(w) + ".m2v";
    encode(frames, file);
    EXPECT_EQ(probe("-show_entries stream=codec_name,width,height", file),
              "codec_name=mpeg2video\nwidth=" + std::to_string(want) + "\nheight=576\n");
    settingsOf()->GetSettings(after.data());
    double maximum = 0;
    // Copied out because the record is plain bytes with no promise of alignment for a double.
    std::memcpy(&maximum, &after[72], 8);
    EXPECT_EQ(maximum, 14000000.0);
    // Only the encoded size, written at creation, is new.
    std::memcpy(&before[408], &after[408], 8);
    // Compares the record byte by byte once the 8 bytes at 408 are made equal, so a DVD rate
    // written back during encoding would fail here.
    EXPECT_EQ(after, before);
  }
}

// A graph's stop with no end of stream from upstream: the sink, which the
// graph stops first, still gets every frame, those the encoder held for its
// B frames too; the stream is the one an end of stream gives.
TEST_F(PictpressEncode, AGraphStopKeepsEveryFrameTheEncoderHeld)
{
  constexpr int w = 176, h = 144, n = 10;
  const std::string dir = tavTestHome() + "/pictstop";
  std::filesystem::create_directories(dir);
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < n; ++i) frames.push_back(convert(testPicture(i, w, h), Input::I420, w, h));
  for (const auto& [type, codec] : {std::pair{0, "mpeg1video"}, std::pair{2, "mpeg2video"}}) {
    SCOPED_TRACE(codec);
    // An ASSERT that fails inside the lambda only returns from the lambda; this macro makes the
    // test stop as well. The lambda calls build, so source and sink are replaced while it runs.
    ASSERT_NO_FATAL_FAILURE(ExpectAStopHandsOnTheWholeStream(graph, source, sink, [&] {
      build(Input::I420, w, h);
      ASSERT_EQ(settingsOf()->ResetSettings(type, 1), S_OK);
      ASSERT_EQ(graph.Run(), S_OK);
      int64_t t = 0;
      for (const auto& f : frames) {
        ASSERT_EQ(source->push(f.data(), f.size(), t, t + kFrame25), S_OK);
        t += kFrame25;
      }
    }));
    const std::string file = dir + "/stop" + std::to_string(type) + ".mpv";
    ASSERT_TRUE(sink->writeFile(file));
    // With -count_frames ffprobe decodes the stream and counts what it reads, so a frame lost at
    // the stop shows as fewer than 10.
    EXPECT_EQ(probe("-count_frames -show_entries stream=codec_name,nb_read_frames", file),
              std::string("codec_name=") + codec + "\nnb_read_frames=" + std::to_string(n) + "\n");
  }
}
