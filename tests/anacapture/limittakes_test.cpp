// Every video compressor the engine lists, on the simulated QMX 80 at each
// standard's small size, in a take its time limit ends: the board's clock
// runs on until the engine has ended the take. The
// file holds the limit's pictures from time 0, those an encoder held back
// for later pictures included, its sound runs as long, and the figures the
// window shows at the end are the file's: its pictures counted as captured,
// captured and dropped together what the board sent, the take's time the
// limit's.
#include "boardtakes.h"

#include "klexportgraph.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

using namespace kv;
using namespace boardtakes;
using fg::HRESULT;

namespace {

struct Standard {
  const char* name;
  Format format;
  long limitPictures; // the pictures that fall due within the limit
};
constexpr Standard kPal{"PAL", {0x10, 176, 144, 400000}, 25};
// 1 s / 33.3667 ms.
constexpr Standard kNtsc{"NTSC", {0x1, 176, 120, 333667}, 29};
constexpr int kLimitMs = 1000;

struct LimitCase {
  std::string compressor; // display name
  Standard standard;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.compressor << " " << c.standard.name; }

using LimitTakes = OnBoard<::testing::TestWithParam<LimitCase>>;

TEST_P(LimitTakes, FileHoldsTheLimitsPicturesAndTheWindowSaysSo)
{
  const LimitCase& c = GetParam();
  openEngine(&countTimeLimits, c.standard.format, c.compressor);
  if (HasFatalFailure()) return;
  KVCaptureParams p = params("limit", kLimitMs / 1000.0);
  timeLimitsTold = 0;
  const int64_t sentBefore = board->framesDelivered();
  const HRESULT hr = engine->put_Setting(1300, &p);
  // (DV and H.263 take none of these sizes; the compressor tests show the
  // refusal.)
  if (hr == KVE_VIDEO_TO_COMPRESSOR) GTEST_SKIP() << "takes no " << c.standard.name << " small pictures";
  ASSERT_EQ(hr, fg::S_OK);
  runToTimeLimit(10);
  if (HasFatalFailure()) return;
  const std::optional<KVCaptureStats> shown = engine->impl()->takeEndStatistics();
  ASSERT_EQ(engine->put_Setting(1301, nullptr), fg::S_OK);
  ASSERT_TRUE(shown);
  const int64_t sent = board->framesDelivered() - sentBefore;

  const std::string file = dir.filePath("limit.avi").toStdString();
  int status = -1;
  const std::string err = decodeErrors(file, &status);
  EXPECT_EQ(status, 0) << err;
  const std::vector<double> times = pictureTimes(file, "v:0");
  const long pictures = long(times.size());
  EXPECT_NEAR(double(pictures), double(c.standard.limitPictures), 1.0);
  EXPECT_NEAR(double(sent), double(c.standard.limitPictures), 1.0) << "the board sent nothing past the limit";
  ASSERT_FALSE(times.empty());
  // (ffmpeg's reading of MPEG video in AVI times its first pictures a frame
  // or two late.)
  EXPECT_LE(times.front(), 0.081);
  EXPECT_NEAR(soundSeconds(file), kLimitMs / 1000.0, 0.05) << "the sound runs as long as the take";

  EXPECT_EQ(shown->notDropped, pictures) << "captured as the window shows it";
  EXPECT_EQ(int64_t(shown->notDropped) + shown->dropped, sent) << "captured and dropped: what the board sent";
  EXPECT_EQ(shown->elapsedMs, uint32_t(kLimitMs)) << "the take's time is the limit's";
}

class LimitTakesOnTheMachinesClock : public OnBoard<::testing::Test> {
protected:
  void SetUp() override
  {
    OnBoard::SetUp();
    fg::SetClockManual(false);
  }
};

std::vector<LimitCase> everyCompressor()
{
  std::vector<LimitCase> v;
  for (const fg::Moniker& m : fg::EnumerateCategory(fg::DeviceCategory::VideoCompressor))
    if (m.displayName.rfind("@avcodec:", 0) == 0)
      for (const Standard& s : {kPal, kNtsc}) v.push_back({m.displayName, s});
  return v;
}

INSTANTIATE_TEST_SUITE_P(EveryCompressor, LimitTakes, ::testing::ValuesIn(everyCompressor()),
                         [](const ::testing::TestParamInfo<LimitCase>& i) {
                           std::string s = i.param.compressor.substr(i.param.compressor.find(':') + 1);
                           for (char& ch : s)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return s + "_" + i.param.standard.name;
                         });

// On the machine's own clock: HEVC's encoder takes long to open as the
// graph starts, before the board's first picture; the take's time and its
// limit count from that picture, so the file still holds the limit's
// pictures and sound. (Whatever the machine's speed: pictures the encoder
// could not keep up with count as dropped.)
TEST_F(LimitTakesOnTheMachinesClock, CountFromTheFirstPictureNotFromTheEncodersOpening)
{
  const std::string hevc = "@avcodec:libx265";
  bool listed = false;
  for (const LimitCase& c : everyCompressor()) listed = listed || c.compressor == hevc;
  if (!listed) GTEST_SKIP() << "no HEVC encoder here";
  openEngine(&countTimeLimits, kPal.format, hevc);
  if (HasFatalFailure()) return;
  KVCaptureParams p = params("machine", 2.0);
  timeLimitsTold = 0;
  ASSERT_EQ(engine->put_Setting(1300, &p), fg::S_OK);
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while ((timeLimitsTold == 0 || engine->impl()->captureState == KV_STATE_CAPTURING) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(timeLimitsTold.load(), 1);
  const std::optional<KVCaptureStats> shown = engine->impl()->takeEndStatistics();
  ASSERT_EQ(engine->put_Setting(1301, nullptr), fg::S_OK);
  ASSERT_TRUE(shown);
  const std::string file = dir.filePath("machine.avi").toStdString();
  EXPECT_EQ(pictureCount(file), shown->notDropped);
  EXPECT_NEAR(double(shown->notDropped) + shown->dropped, 50.0, 1.0) << "the limit's pictures, captured or dropped";
  EXPECT_NEAR(soundSeconds(file), 2.0, 0.05);
  EXPECT_EQ(shown->elapsedMs, 2000u);
}

// The four codecs of today's players must be among them here: the libraries
// of this system's platform have their encoders.
TEST(LimitTakesList, OffersHevcVp9AndAv1)
{
  std::vector<std::string> names;
  for (const LimitCase& c : everyCompressor()) names.push_back(c.compressor);
  for (const char* want : {"@avcodec:libx265", "@avcodec:libvpx-vp9", "@avcodec:libaom-av1"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
}

} // namespace
