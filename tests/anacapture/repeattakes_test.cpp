// Takes through the engine on the simulated QMX 80 with a compressor.
// Two takes, one after the other, with the same compressor into two files:
// each starts at time 0 with no gap, and its pictures run as long as its
// sound (the engine keeps its compressor from one take to the next, so
// whatever a run leaves in it shows here). A compressor that takes a second
// of the clock for each picture: the board's counts close (captured and
// dropped make the pictures of the take's length, those it held at the stop
// too), the file holds each picture counted as captured, and its pictures,
// dropped ones in their places, run as long as its sound.
#include "boardtakes.h"
#include "kvcapturesetup.h"
#include "kvcodecset.h"
#include "kvoutsidefilters.h"

#include "klexportgraph.h"
#include "klvolume.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

using namespace kv;
using namespace boardtakes;
using fg::HRESULT;

namespace {

// The board's counts of a take since it began.
struct Counts {
  long captured = 0, dropped = 0;
};

class RepeatTakes : public OnBoard<::testing::TestWithParam<std::string>> {
protected:
  // The engine on the board at PAL's small size with the compressor chosen.
  void open(const std::string& compressor) { openEngine(&countTimeLimits, {0x10, 176, 144, 400000}, compressor); }

  // The board's counts of the take now going, read before the setup goes.
  void readCounts(Counts* c)
  {
    KVCaptureSetup* setup = engine->impl()->capture.get();
    ASSERT_TRUE(setup && setup->droppedFrames);
    ASSERT_EQ(setup->droppedFrames->GetNumDropped(&c->dropped), fg::S_OK);
    ASSERT_EQ(setup->droppedFrames->GetNumNotDropped(&c->captured), fg::S_OK);
    c->dropped -= setup->droppedBase;
    c->captured -= setup->notDroppedBase;
  }

  // Runs the board's clock, 40 ms a step, until `units` (100 ns) have
  // passed since `start`; the time it stopped at.
  int64_t runBoard(int64_t start, int64_t units)
  {
    while (fg::ClockTime() - start < units) {
      fg::AdvanceClock(40);
      board->deliverDue();
    }
    return fg::ClockTime();
  }

  // A take of `ms` milliseconds into <dir>/<name>.avi; false when the
  // engine refuses to start it.
  bool take(const std::string& name, int ms)
  {
    KVCaptureParams p = params(name.c_str());
    if (engine->put_Setting(1300, &p) != fg::S_OK) return false;
    runBoard(fg::ClockTime(), int64_t(ms) * 10000);
    EXPECT_EQ(engine->put_Setting(1301, nullptr), fg::S_OK);
    return true;
  }

  // The times of the take's pictures; its pictures as long as its sound,
  // with no gap between two of them.
  std::vector<double> expectWhole(const std::string& name)
  {
    SCOPED_TRACE(name);
    const std::string file = dir.filePath(QString::fromStdString(name + ".avi")).toStdString();
    int status = -1;
    const std::string err = decodeErrors(file, &status);
    EXPECT_EQ(status, 0) << err;
    const std::vector<double> pictures = pictureTimes(file, "v:0");
    EXPECT_GE(pictures.size(), 48u);
    if (pictures.empty()) return pictures;
    // (ffmpeg's reading of MPEG video in AVI times its first pictures a
    // frame or two late; a take that follows another is compared with it.)
    EXPECT_LE(pictures.front(), 0.081);
    for (size_t i = 1; i < pictures.size(); ++i)
      EXPECT_LE(pictures[i] - pictures[i - 1], 0.081) << "a gap after picture " << i - 1 << " at " << pictures[i - 1];
    const double video = number(probe(file, "-select_streams v:0 -show_entries stream=duration"));
    const double audio = soundSeconds(file);
    EXPECT_NEAR(audio, 2.0, 0.1);
    EXPECT_NEAR(video, audio, 0.05) << "pictures as long as the sound";
    return pictures;
  }
};

TEST_P(RepeatTakes, SecondTakeStartsAtZeroWithoutGap)
{
  open(GetParam());
  if (HasFatalFailure()) return;
  if (!take("first", 2000)) GTEST_SKIP() << "refuses PAL's small pictures";
  ASSERT_TRUE(take("second", 2000));
  const std::vector<double> first = expectWhole("first");
  const std::vector<double> second = expectWhole("second");
  EXPECT_EQ(second, first) << "the second take's pictures come when the first's did";
}

class SlowCompressor : public RepeatTakes {
protected:
  void TearDown() override
  {
    fg::SetCompressorHold(nullptr);
    RepeatTakes::TearDown();
  }
};

TEST_F(SlowCompressor, CountsCloseAndFileHoldsWhatWasCounted)
{
  open("@avcodec:mjpeg");
  if (HasFatalFailure()) return;
  fg::SetCompressorHold([] { fg::AdvanceClock(1000); });
  KVCaptureParams p = params("slow");
  const int64_t start = fg::ClockTime();
  ASSERT_EQ(engine->put_Setting(1300, &p), fg::S_OK);
  const int64_t stopAt = runBoard(start, 10 * 10000000LL);
  // The graph stops as the user's Stop stops it; the counts are read once
  // it has, before the setup goes.
  ASSERT_EQ(engine->impl()->stopCaptureGraph(), fg::S_OK);
  Counts c;
  readCounts(&c);
  if (HasFatalFailure()) return;
  ASSERT_EQ(engine->put_Setting(1301, nullptr), fg::S_OK);

  const int64_t due = (stopAt - start) / 400000;
  EXPECT_GT(c.dropped, 0);
  EXPECT_EQ(c.captured + c.dropped, due) << c.captured << " captured, " << c.dropped << " dropped";
  const std::string file = dir.filePath("slow.avi").toStdString();
  int status = -1;
  const std::string err = decodeErrors(file, &status);
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(pictureCount(file), c.captured) << "the file holds each picture counted as captured";
  const double video = number(probe(file, "-select_streams v:0 -show_entries stream=duration"));
  const double audio = soundSeconds(file);
  EXPECT_NEAR(audio, double(stopAt - start) / 1e7, 0.1);
  EXPECT_NEAR(video, audio, 0.05) << "dropped pictures keep their places";
}

// The take ends at its time limit while the compressor is still behind:
// the pictures it was not given by then count as dropped, so what is
// counted as captured is what the file holds, and the counts, the sound and
// the time end with the limit.
TEST_F(SlowCompressor, TimeLimitEndsCountsWithTheFile)
{
  open("@avcodec:mjpeg");
  if (HasFatalFailure()) return;
  fg::SetCompressorHold([] { fg::AdvanceClock(1000); });
  KVCaptureParams p = params("limit", 5.0);
  timeLimitsTold = 0;
  ASSERT_EQ(engine->put_Setting(1300, &p), fg::S_OK);
  runToTimeLimit();
  if (HasFatalFailure()) return;
  Counts c;
  readCounts(&c);
  if (HasFatalFailure()) return;
  const std::optional<KVCaptureStats> shown = engine->impl()->takeEndStatistics();
  ASSERT_EQ(engine->put_Setting(1301, nullptr), fg::S_OK);
  const std::string file = dir.filePath("limit.avi").toStdString();
  EXPECT_EQ(pictureCount(file), c.captured)
      << "the file holds each picture counted as captured; " << c.dropped << " dropped";
  EXPECT_GT(c.dropped, 0);
  // The take ends at its limit, however far the slow compressor let the
  // clock run past it: the limit's pictures, captured or dropped, its sound
  // and its time.
  EXPECT_NEAR(double(c.captured + c.dropped), 125.0, 1.0) << c.captured << " captured, " << c.dropped << " dropped";
  EXPECT_NEAR(soundSeconds(file), 5.0, 0.05);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->elapsedMs, 5000u);
}

// This system's MPEG video encoder as the take's compressor, ended by the
// user's Stop and by a time limit: it holds pictures back to reorder them,
// and hands the last of them on only at the end of the stream. Every picture
// counted as captured is in the file, captured and dropped make the
// pictures of the take's length, and the pictures run as long as the sound.
class MpegVideoCounts : public RepeatTakes {
protected:
  void useOwnMpegEncoder()
  {
    ASSERT_EQ(fg::LoadFilterFromFile(makerId(0x2BE4D160), "pictpress.so", &compressor), fg::S_OK);
    compressor->AddRef(); // the engine's reference, released with it
    engine->impl()->codecs->videoCompressor = compressor.get();
  }
  fg::FilterPtr compressor;
};

TEST_P(MpegVideoCounts, CapturedIsWhatTheFileHolds)
{
  const bool byLimit = GetParam() == "TimeLimit";
  open("");
  if (HasFatalFailure()) return;
  useOwnMpegEncoder();
  if (HasFatalFailure()) return;
  KVCaptureParams p = params("mpeg", byLimit ? 4.0 : 0);
  timeLimitsTold = 0;
  const int64_t start = fg::ClockTime();
  const int64_t sentBefore = board->framesDelivered();
  ASSERT_EQ(engine->put_Setting(1300, &p), fg::S_OK);
  int64_t seconds = 0;
  if (byLimit) {
    runToTimeLimit();
    if (HasFatalFailure()) return;
    const auto stopped = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (engine->impl()->captureState != KV_STATE_BUILT && std::chrono::steady_clock::now() < stopped)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seconds = 4;
  } else {
    seconds = (runBoard(start, 4 * 10000000LL) - start) / 10000000;
    ASSERT_EQ(engine->impl()->stopCaptureGraph(), fg::S_OK);
  }
  Counts c;
  readCounts(&c);
  if (HasFatalFailure()) return;
  ASSERT_EQ(engine->put_Setting(1301, nullptr), fg::S_OK);
  // What the board sent: the take's length of pictures, a limit's too,
  // however late the graph's stop came.
  const int64_t sent = board->framesDelivered() - sentBefore;
  EXPECT_EQ(sent, seconds * 25);

  const std::string file = dir.filePath("mpeg.avi").toStdString();
  int status = -1;
  const std::string err = decodeErrors(file, &status);
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(probe(file, "-select_streams v:0 -show_entries stream=codec_name").rfind("mpeg1video", 0), 0u);
  EXPECT_EQ(pictureCount(file), c.captured)
      << "the file holds each picture counted as captured; " << c.dropped << " dropped";
  EXPECT_EQ(c.captured + c.dropped, sent) << c.captured << " captured, " << c.dropped << " dropped";
  const double video = number(probe(file, "-select_streams v:0 -show_entries stream=duration"));
  const double audio = soundSeconds(file);
  EXPECT_NEAR(audio, double(sent) / 25, 0.1);
  EXPECT_NEAR(video, audio, 0.05) << "pictures as long as the sound";
}

INSTANTIATE_TEST_SUITE_P(Ends, MpegVideoCounts, ::testing::Values("UserStop", "TimeLimit"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

std::vector<std::string> listedCompressors()
{
  std::vector<std::string> v;
  for (const fg::Moniker& m : fg::EnumerateCategory(fg::DeviceCategory::VideoCompressor))
    if (m.displayName.rfind("@avcodec:", 0) == 0) v.push_back(m.displayName);
  return v;
}

INSTANTIATE_TEST_SUITE_P(Compressors, RepeatTakes, ::testing::ValuesIn(listedCompressors()),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                           std::string s = i.param.substr(i.param.find(':') + 1);
                           for (char& ch : s)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return s;
                         });

} // namespace
