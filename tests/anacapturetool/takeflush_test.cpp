// A large take of the board's pictures stopped with the stop button, its data
// on its way to a slow disk: the window answers all along, the stop
// included, quiet and beside a busy process per processor, and the take is
// on the disk whole before it takes its name. A disk that refuses the
// take's bytes while it runs ends the take as a failed write does: the user
// is told where the frames written are kept; so is a disk that refuses only
// the last bytes, sent when the user stops the take.
//
// The disk is the safe writer's own seam (tests/support/slowdisk.h): left
// to the stop, the whole take waits there at once.
#include "toolfixture.h"

#include "busyload.h"
#include "slowdisk.h"
#include "stallprobe.h"

#include <optional>

using namespace anatest;

namespace {

// Half of what the take writes a second, paced below: the take's bytes wait
// for the stop two and a half seconds where nothing sends them before.
constexpr double kDiskRate = 4.0 * 1024 * 1024; // bytes a second
constexpr int kFrames = 200;

// The event loop's turn of a few milliseconds.
void breathe(int ms) { spinUntil([] { return false; }, ms); }

class AnalogTakeFlush : public Fixture {
protected:
  // A window capturing the plain board's pictures, with sound, into an AVI
  // file named `base`.
  KVAnalogCaptureDlg* capturing(const QString& base)
  {
    KVAnalogCaptureDlg* w = open();
    choose(w, "pVideoDeviceCombo", indexOf(w, "pVideoDeviceCombo", QStringLiteral("Simulated Analog Video")));
    choose(w, "pAudioDeviceCombo", 1);
    asker.saveAnswers.push_back(dir + QLatin1Char('/') + base + QStringLiteral(".avi"));
    child<QPushButton>(w, "pFileButton")->click();
    child<QPushButton>(w, "pRecordButton")->click();
    if (!w->capturing()) throw Missing("the capture did not start: " + asker.texts().join('|').toStdString());
    return w;
  }
  // A frame period of the board, then a pause that keeps the take's rate
  // at about half the disk's.
  void frame()
  {
    runBoard(40);
    breathe(25);
  }

  // Captures kFrames frames and presses stop: the window's longest stall
  // from the stop on is within the bound, and the take is whole, every
  // byte of it on the disk before it took its name.
  void stopALargeTake()
  {
    SlowDisk disk(kDiskRate);
    KVAnalogCaptureDlg* w = capturing(QStringLiteral("big"));
    std::optional<BusyLoad> load;
    if (loaded) load.emplace();
    for (int i = 0; i < kFrames; ++i) frame();
    StallProbe probe;
    probe.start();
    child<QPushButton>(w, "pStopButton")->click();
    breathe(200);
    probe.stop();
    load.reset();
    RecordProperty("longestStallMs", int(probe.longestMs()));
    EXPECT_LE(probe.longestMs(), StallProbe::boundMs());
    EXPECT_FALSE(w->capturing());
    EXPECT_TRUE(asker.boxes.empty()) << asker.texts().join('|').toStdString();
    const std::string file = w->actualFileName().toStdString();
    ASSERT_EQ(captured(), std::vector<std::string>{file});
    const off_t size = off_t(QFileInfo(QString::fromStdString(file)).size());
    EXPECT_GT(size, off_t(kFrames) * 176 * 144 * 2);
    EXPECT_EQ(disk.sent(file), size) << "every byte on the disk before the take took its name";
    EXPECT_EQ(command::run("ffmpeg -nostdin -v error -i " + command::quoted(file) + " -f null - 2>&1"), "");
  }

  // One box told the failed write and where the take is, which holds what
  // was captured and went to the browser.
  void toldAFailedWriteAndKeptTheTake(KVAnalogCaptureDlg* w)
  {
    const QString file = QString::fromUtf8(w->actualFileName());
    ASSERT_EQ(asker.boxes.size(), 1u) << asker.texts().join('|').toStdString();
    EXPECT_EQ(asker.boxes[0].kind, KVToolAsker::Critical);
    EXPECT_EQ(asker.texts()[0],
              QStringLiteral("Error during capturing!\nWhat was captured up to then is kept in \"%1\".").arg(file));
    ASSERT_EQ(captured(), std::vector<std::string>{file.toStdString()});
    EXPECT_EQ(command::run("ffmpeg -nostdin -v error -i " + command::quoted(file.toStdString()) + " -f null - 2>&1"),
              "");
  }

  bool loaded = false;
};

class LoadedAnalogTakeFlush : public AnalogTakeFlush {
protected:
  void SetUp() override
  {
    AnalogTakeFlush::SetUp();
    loaded = true;
  }
};

TEST_F(AnalogTakeFlush, StoppingALargeTakeNeverHoldsTheWindow) { stopALargeTake(); }
TEST_F(LoadedAnalogTakeFlush, StoppingALargeTakeNeverHoldsTheWindow) { stopALargeTake(); }

// The disk refuses bytes sent while the take runs: the take ends, and one
// box says so and where what was captured up to then is kept.
TEST_F(AnalogTakeFlush, ADiskThatRefusesTheTakesBytesEndsItAndSaysWhereTheFramesAre)
{
  SlowDisk disk(kDiskRate);
  KVAnalogCaptureDlg* w = capturing(QStringLiteral("bad"));
  for (int i = 0; i < 10; ++i) frame();
  disk.refuseRanges(EIO);
  const int ranges = disk.ranges();
  ASSERT_TRUE(until([&] { return disk.ranges() > ranges; }));
  for (int i = 0; i < 50 && w->capturing(); ++i) frame();
  ASSERT_TRUE(until([&] { return !w->capturing() && !asker.boxes.empty(); }));
  toldAFailedWriteAndKeptTheTake(w);
}

// The disk takes the take's bytes while it runs but refuses the last of
// them, sent at the user's stop: the take is kept, and one box tells it as
// any failed write, with where what was captured is.
TEST_F(AnalogTakeFlush, ADiskThatRefusesTheLastBytesAtTheStopIsTold)
{
  SlowDisk disk(kDiskRate);
  KVAnalogCaptureDlg* w = capturing(QStringLiteral("last"));
  for (int i = 0; i < 10; ++i) frame();
  disk.refuseSyncs(EIO);
  child<QPushButton>(w, "pStopButton")->click();
  ASSERT_FALSE(w->capturing());
  ASSERT_TRUE(until([&] { return !asker.boxes.empty(); })) << "the failure at the stop was never told";
  breathe(200);
  toldAFailedWriteAndKeptTheTake(w);
}

} // namespace
