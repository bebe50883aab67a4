// A large take stopped with the stop button, its data on its way to a slow
// disk: the window answers all along, the stop included, quiet and beside a
// busy process per processor, and the take is on the disk whole before it
// takes its name. A disk that refuses the take's bytes while it runs ends
// the take as a failed write does, and one that refuses the last of them at
// the stop is told as well: the user is told, and the frames written are
// kept and handed over.
//
// The disk is the safe writer's own seam (tests/support/slowdisk.h): left
// to the stop, the whole take waits there at once.
#include "camfixture.h"

#include "busyload.h"
#include "command.h"
#include "slowdisk.h"
#include "stallprobe.h"

#include <optional>

using namespace dvtest;

namespace {

constexpr double kDiskRate = 32.0 * 1024 * 1024; // bytes a second
// About 58 MB of DV: close to two seconds of that disk.
constexpr int kFrames = 400;

// The event loop's turn of a few milliseconds.
void breathe(int ms) { spinUntil([] { return false; }, ms); }

// The frames ffprobe reads in the file, -1 where it reads none.
long probeFrames(const QString& path)
{
  const std::string out = command::run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                       "stream=nb_read_frames -of csv=p=0 " +
                                       command::quoted(path.toStdString()));
  return out.empty() || out[0] < '0' || out[0] > '9' ? -1 : std::stol(out);
}

class DvTakeFlush : public Capture {
protected:
  QPushButton* button(KVDSDvGrabDlg* w, const char* name) { return child<QPushButton>(w, name); }

  // Records kFrames frames, paced by the event loop, and presses stop: the
  // window's longest stall from the stop on is within the bound, and the
  // take is whole, every byte of it on the disk before it took its name.
  void stopALargeTake()
  {
    SlowDisk disk(kDiskRate);
    auto cam = addCamcorder();
    choose(kCamName, "big0001");
    KVDSDvGrabDlg* w = open();
    ASSERT_TRUE(previewing(w));
    std::optional<BusyLoad> load;
    if (loaded) load.emplace();
    const long before = cam->deliveredCount();
    button(w, "mpHDDRecStartBtn")->click();
    ASSERT_EQ(w->recordState(), 2);
    for (int i = 0; i < kFrames; ++i) {
      play(*cam, 1);
      breathe(10);
    }
    const long delivered = cam->deliveredCount() - before;
    StallProbe probe;
    probe.start();
    button(w, "mpHDDRecStopBtn")->click();
    breathe(200);
    probe.stop();
    load.reset();
    RecordProperty("longestStallMs", int(probe.longestMs()));
    EXPECT_LE(probe.longestMs(), StallProbe::boundMs());
    EXPECT_EQ(w->recordState(), 0);
    const QString path = dir + "/big0001.avi";
    const off_t size = off_t(QFileInfo(path).size());
    ASSERT_GT(size, off_t(kFrames) * 144000);
    EXPECT_EQ(disk.sent(path.toStdString()), size) << "every byte on the disk before the take took its name";
    EXPECT_EQ(probeFrames(path), delivered);
  }

  // The window open on the camcorder, a take of that name started.
  struct Take {
    std::shared_ptr<fg::SimulatedCamcorder> cam;
    KVDSDvGrabDlg* w = nullptr; // null when the window did not preview
    QString path;
    long before = 0; // the frames the camcorder delivered before the take
  };
  Take startTake(const QString& name)
  {
    Take t{addCamcorder(), nullptr, dir + "/" + name + ".avi", 0};
    choose(kCamName, name);
    KVDSDvGrabDlg* w = open();
    if (!previewing(w)) return t;
    t.w = w;
    t.before = t.cam->deliveredCount();
    button(w, "mpHDDRecStartBtn")->click();
    return t;
  }

  // One box says the take's file could not be written and names it; the
  // file goes to the browser all the same.
  void expectToldOnceAndHandedOver(const QString& path)
  {
    ASSERT_EQ(asker.boxes.size(), 1u);
    EXPECT_EQ(asker.boxes[0].kind, KVToolAsker::Critical);
    EXPECT_EQ(asker.boxes[0].caption, "Capture Stopped");
    EXPECT_TRUE(asker.boxes[0].text.contains("The capture file could not be written.")) << asker.boxes[0].text.toStdString();
    EXPECT_TRUE(asker.boxes[0].text.contains(path)) << asker.boxes[0].text.toStdString();
    ASSERT_EQ(host.media.size(), 1u);
    EXPECT_EQ(host.media[0].file, path.toStdU16String());
  }

  bool loaded = false;
};

class LoadedDvTakeFlush : public DvTakeFlush {
protected:
  void SetUp() override
  {
    DvTakeFlush::SetUp();
    loaded = true;
  }
};

TEST_F(DvTakeFlush, StoppingALargeTakeNeverHoldsTheWindow) { stopALargeTake(); }
TEST_F(LoadedDvTakeFlush, StoppingALargeTakeNeverHoldsTheWindow) { stopALargeTake(); }

// The disk refuses bytes sent while the take runs: the take stops, one box
// says the file could not be written and names the file, which keeps the
// frames written and goes to the browser.
TEST_F(DvTakeFlush, ADiskThatRefusesTheTakesBytesStopsItAndKeepsTheFrames)
{
  SlowDisk disk(kDiskRate);
  const Take take = startTake("bad0001");
  ASSERT_TRUE(take.w);
  [[maybe_unused]] auto [cam, w, path, before] = take;
  play(*cam, 10);
  disk.refuseRanges(EIO);
  const int ranges = disk.ranges();
  ASSERT_TRUE(spinUntil([&] { return disk.ranges() > ranges; }, 5000));
  for (int i = 0; i < 20 && w->recordState() != 0; ++i) {
    play(*cam, 1);
    breathe(10);
  }
  ASSERT_TRUE(spinUntil([&] { return w->recordState() == 0 && !asker.boxes.empty(); }, 5000));
  expectToldOnceAndHandedOver(path);
  const long frames = probeFrames(path);
  EXPECT_GE(frames, 10);
  EXPECT_LT(frames, 30) << "the take ended where the disk refused";
}

// The disk takes every byte while the take runs but refuses the sync that
// puts it in place when stop is pressed: the user is told once, naming the
// file, which keeps every frame and goes to the browser.
TEST_F(DvTakeFlush, ADiskThatRefusesTheLastBytesAtTheStopIsTold)
{
  SlowDisk disk(kDiskRate);
  const Take take = startTake("last0001");
  ASSERT_TRUE(take.w);
  auto [cam, w, path, before] = take;
  for (int i = 0; i < 10; ++i) {
    play(*cam, 1);
    breathe(10);
  }
  const long delivered = cam->deliveredCount() - before;
  disk.refuseSyncs(EIO);
  button(w, "mpHDDRecStopBtn")->click();
  ASSERT_TRUE(spinUntil([&] { return w->recordState() == 0 && !asker.boxes.empty(); }, 5000));
  breathe(50);
  expectToldOnceAndHandedOver(path);
  EXPECT_EQ(probeFrames(path), delivered);
}

} // namespace
