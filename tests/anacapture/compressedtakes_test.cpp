// Every video compressor the engine lists, with the simulated QMX 80 at
// its small sizes of both standards (and a few at its large ones), at the
// frame durations the setup dialog sets (NTSC's is 333667): a two-second
// take that ffprobe reads whole in the chosen codec at the standard's exact
// rate, with the frames the board delivered, less those counted as dropped,
// and the board's sound; or, where the codec takes no pictures of that
// size, a refusal before the take that says why and names a size it takes,
// and no file.
#include "boardtakes.h"

#include "klexportgraph.h"
#include "klvolume.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <filesystem>

using namespace kv;
using namespace boardtakes;
using fg::HRESULT;

namespace {

void ignore(uint32_t, uint32_t, uint32_t) {}

struct Standard {
  const char* name;
  long tvFormat;
  int width, height, fps;
  int64_t frameDuration; // as the setup dialog sets it (100 ns units)
  const char* rate;      // as ffprobe reads the take's
};
constexpr Standard kPal{"PAL", 0x10, 176, 144, 25, 400000, "25/1"};
constexpr Standard kNtsc{"NTSC", 0x1, 176, 120, 30, 333667, "30000/1001"};
constexpr Standard kPalCif{"PAL_CIF", 0x10, 352, 288, 25, 400000, "25/1"};
constexpr Standard kNtscCif{"NTSC_CIF", 0x1, 352, 240, 30, 333667, "30000/1001"};

struct CompressedTake {
  const char* encoder; // the libavcodec encoder behind the listed compressor
  Standard standard;
  bool refused = false;     // the codec takes no pictures of that size
  const char* takes = "";   // a size the refusal names as one the codec takes
};

void PrintTo(const CompressedTake& c, std::ostream* os) { *os << c.encoder << " " << c.standard.name; }

using EachCompressor = OnBoard<::testing::TestWithParam<CompressedTake>>;

TEST_P(EachCompressor, RecordsTheBoardOrSaysWhyNot)
{
  const CompressedTake& c = GetParam();
  // The compressor as the engine lists it; a codec this machine's libraries
  // lack is not listed, and so not tried.
  std::string display;
  for (const fg::Moniker& m : fg::EnumerateCategory(fg::DeviceCategory::VideoCompressor))
    if (m.displayName == std::string("@avcodec:") + c.encoder) display = m.displayName;
  if (display.empty()) GTEST_SKIP() << c.encoder << " is not listed here";

  openEngine(&ignore, {c.standard.tvFormat, c.standard.width, c.standard.height, c.standard.frameDuration}, display);
  if (HasFatalFailure()) return;

  KVCaptureParams p = params("take");
  const HRESULT hr = engine->put_Setting(1300, &p);
  const std::string file = dir.filePath("take.avi").toStdString();
  if (c.refused) {
    EXPECT_EQ(hr, KVE_VIDEO_TO_COMPRESSOR);
    const std::string why = engine->impl()->videoRefusal;
    const std::string size = std::to_string(c.standard.width) + " x " + std::to_string(c.standard.height);
    EXPECT_NE(why.find(size), std::string::npos) << why;
    EXPECT_NE(why.find(c.takes), std::string::npos) << why;
    EXPECT_FALSE(std::filesystem::exists(file));
    return;
  }
  ASSERT_EQ(hr, fg::S_OK);
  // Two seconds of the board's pictures and sound.
  for (int t = 0; t < 2000; t += 40) {
    fg::AdvanceClock(40);
    board->deliverDue();
  }
  KVCaptureStats stats;
  KVCaptureStats* rec = &stats;
  ASSERT_EQ(engine->get_Setting(2402, &rec), fg::S_OK);
  ASSERT_EQ(engine->put_Setting(1301, nullptr), fg::S_OK);
  const int64_t delivered = board->framesDelivered();
  EXPECT_GE(delivered, 2 * c.standard.fps - 1);

  int status = -1;
  const std::string err = decodeErrors(file, &status);
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(err, "");
  const AVCodec* codec = avcodec_find_encoder_by_name(c.encoder);
  ASSERT_TRUE(codec);
  // (ffprobe adds a line of side data for some codecs.)
  const std::string pictures = probe(file, "-select_streams v:0 -show_entries stream=codec_name,width,height");
  const std::string want = std::string(avcodec_get_name(codec->id)) + "," + std::to_string(c.standard.width) + "," +
                           std::to_string(c.standard.height);
  EXPECT_EQ(pictures.substr(0, pictures.find('\n')).substr(0, want.size()), want) << pictures;
  // (ffprobe adds side data here too.)
  const std::string rate = probe(file, "-select_streams v:0 -show_entries stream=r_frame_rate");
  EXPECT_EQ(rate.substr(0, rate.find_first_of(",\n")), c.standard.rate) << rate;
  EXPECT_EQ(probe(file, "-select_streams a:0 -show_entries stream=codec_name"), "pcm_s16le\n");
  const long frames = pictureCount(file);
  EXPECT_GE(frames, delivered - int64_t(stats.dropped)) << "dropped " << stats.dropped;
  EXPECT_LE(frames, delivered);
  EXPECT_NEAR(soundSeconds(file), 2.0, 0.1);
}

std::vector<CompressedTake> allTakes()
{
  // h263 takes the sizes of video calls only; DV takes the television
  // frame only.
  const char* const encoders[] = {"rawvideo",  "cinepak", "msvideo1", "huffyuv",    "ffv1",       "mpeg4",
                                  "mjpeg",     "msmpeg4v2", "msmpeg4", "wmv1",       "wmv2",       "h263",
                                  "mpeg1video", "mpeg2video", "dvvideo", "utvideo",  "magicyuv",   "zmbv",
                                  "png",       "jpegls"};
  std::vector<CompressedTake> v;
  for (const char* e : encoders)
    for (const Standard& s : {kPal, kNtsc}) {
      const bool dv = std::string(e) == "dvvideo";
      const bool refused = dv || (std::string(e) == "h263" && s.height == 120);
      v.push_back({e, s, refused, dv ? (s.fps == 25 ? "720 x 576" : "720 x 480") : ""});
    }
  // The board's larger sizes, with a codec of each kind of answer.
  v.push_back({"h263", kPalCif, false});
  v.push_back({"h263", kNtscCif, true});
  v.push_back({"mjpeg", kNtscCif, false});
  v.push_back({"mpeg2video", kPalCif, false});
  v.push_back({"mpeg2video", kNtscCif, false});
  v.push_back({"mpeg1video", kNtscCif, false});
  return v;
}

INSTANTIATE_TEST_SUITE_P(CompressedTakes, EachCompressor, ::testing::ValuesIn(allTakes()),
                         [](const ::testing::TestParamInfo<CompressedTake>& i) {
                           return std::string(i.param.encoder) + "_" + i.param.standard.name;
                         });

} // namespace
