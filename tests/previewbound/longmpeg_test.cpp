// A long MPEG program stream between two short DV clips on the timeline,
// its thumbnails being built, while the user exports across it, plays into
// it and clicks the ruler inside it: the GUI thread never stops longer than
// the tests' stall bound, quiet and with a busy process per processor.
//
// The MPEG lasts half an hour (352 x 288, 400 kbit/s, about 110 MB): long
// enough that anything reading it whole (an index on open, a lock held while
// another thread opens it) takes seconds under the sanitizers, far over the
// bound, while one frame of it takes milliseconds; short enough that its
// probe in the set-up stays quick. It is made once from one minute, copied on
// without coding, and kept beside the tests' temporary folders for the next
// test program.
#include "guitest.h"

#include "boundwindows.h"
#include "dvclips.h"
#include "busyload.h"
#include "command.h"
#include "exportcase.h"
#include "smallframes.h"
#include "stallprobe.h"
#include "testhome.h"

#include "core/klformats.h"
#include "core/klpicturecache.h"
#include "player/trpreviewwindow_gui.h"
#include "shell/klasker.h"
#include "timeline/klexportjob_gui.h"
#include "timeline/kvclips.h"
#include "timeline/kvgroups.h"
#include "timeline/kviconbuilder.h"
#include "timeline/kvrecords.h"
#include "timeline/kvstory_gui.h"
#include "timeline/kvstorydlg_gui.h"
#include "widgets/kltimescale_gui.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

namespace {

using namespace e2e;

constexpr int kMpegMinutes = 30;
constexpr double kDv = 2.0;                 // each DV clip's length
constexpr double kMpegStart = kDv;

// A minute coded, then copied on into `file`.
void makeLongMpeg(const std::string& dir, const std::string& file)
{
  const std::string own = dir + "/making-" + std::to_string(getpid());
  int status = -1;
  command::run("ffmpeg -v error -y -f lavfi -i testsrc=size=352x288:rate=25 -f lavfi -i sine=f=440:r=48000 -t 60 "
               "-c:v mpeg2video -b:v 400k -maxrate 400k -bufsize 224k -g 12 -c:a mp2 -b:a 64k -ar 48000 -f vob " +
                   command::quoted(own + ".mpg"),
               &status);
  EXPECT_EQ(status, 0);
  {
    FILE* list = std::fopen((own + ".txt").c_str(), "w");
    for (int i = 0; list && i < kMpegMinutes; ++i) std::fprintf(list, "file '%s.mpg'\n", own.c_str());
    if (list) std::fclose(list);
  }
  command::run("ffmpeg -v error -y -f concat -safe 0 -i " + command::quoted(own + ".txt") + " -c copy -f vob " +
                   command::quoted(own + "-long.mpg"),
               &status);
  EXPECT_EQ(status, 0);
  // Whole or not at all, should this program end while it makes it.
  std::rename((own + "-long.mpg").c_str(), file.c_str());
  std::remove((own + ".mpg").c_str());
  std::remove((own + ".txt").c_str());
}

// Made once per machine and user: a minute coded, then copied on. Test
// programs run side by side: the first to come makes it under a lock beside
// it while the others wait for the lock, and a file made is never made
// again, so that no program reads a file another is replacing, nor codes a
// copy of its own beside it.
std::string longMpeg()
{
  const std::string dir = QDir::tempPath().toStdString() + "/tavrin-fixtures-" + std::to_string(getuid());
  const std::string file = dir + "/long-" + std::to_string(kMpegMinutes) + "min.mpg";
  auto made = [&] { return QFileInfo(QString::fromStdString(file)).size() > kMpegMinutes * 2'000'000LL; };
  QDir().mkpath(QString::fromStdString(dir));
  const int lock = open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(lock, 0) << file;
  while (lock >= 0 && flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  if (!made()) makeLongMpeg(dir, file);
  if (lock >= 0) close(lock);
  return file;
}

enum class Step { exporting, playing, clicking };

struct Case {
  const char* name;
  Step step;
};
// Named in test lists by its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"ExportAcrossIt", Step::exporting},
    {"PlaybackIntoIt", Step::playing},
    {"FiveRulerClicksInsideIt", Step::clicking},
};

class LongMpeg : public TimelineGui, public ::testing::WithParamInterface<Case> {
protected:
  void SetUp() override
  {
    setUpClock.start();
    TimelineGui::SetUp();
    KLAskerSet(&asker);
    KLPictureCacheClear();
    const std::string mpeg = longMpeg();
    const std::string red = dvClip("red.dif", "red");
    const std::string blue = dvClip("blue.dif", "blue");
    KLProject* p;
    {
      KLLocker lock;
      p = newTimeline(0);
      ASSERT_TRUE(KVProjectAddVideoTrack(p));
      KLClip* a = KVClipFromMedia(red.c_str(), 1);
      KLClip* m = KVClipFromMedia(mpeg.c_str(), 1);
      KLClip* b = KVClipFromMedia(blue.c_str(), 1);
      ASSERT_TRUE(a && m && b);
      mpegEnd = kMpegStart + (m->end - m->start);
      ASSERT_GT(mpegEnd - kMpegStart, kMpegMinutes * 60 - 10);
      ASSERT_EQ(KVPlaceClipOnTrack(p, 1, a, 0, kDv), 1);
      ASSERT_EQ(KVPlaceClipOnTrack(p, 1, m, kMpegStart, mpegEnd), 1);
      ASSERT_EQ(KVPlaceClipOnTrack(p, 1, b, mpegEnd, mpegEnd + kDv), 1);
      // Thumbnails along every clip.
      for (KLTrack* t = p->tracks; t; t = t->next)
        for (KLClip* c = t->clips; c; c = c->next)
          if (KVClipGuiRecord* r = KVClipRecord(c); r && r->icons) {
            r->iconMode = KV_ICONS_STRIP;
            KVClipIconCount(r->icons, c);
          }
    }
    projects.erase(std::remove(projects.begin(), projects.end(), p), projects.end());
    tl = BindWindows(p, &preview, &dlg);
    ASSERT_TRUE(tl);
    UseSmallFrames(tl, preview);
    preview->resize(400, 380);
    preview->show();
    dlg->resize(900, 400);
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(preview));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg));
    KVClipIconBuilderStart();
    {
      KLLocker lock;
      KVClipIconBuilderWake();
    }
  }
  void TearDown() override
  {
    load.reset();
    KVClipIconBuilderStop();
    UnbindWindows(preview, dlg);
    KLAskerSet(nullptr);
    KLPictureCacheClear();
    TimelineGui::TearDown();
  }
  bool press(int key)
  {
    QKeyEvent e(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(dlg, &e);
    return e.isAccepted();
  }

  // A DV file of [1.5, 3.5] s: half a second of the red clip, then the MPEG.
  void exportAcross()
  {
    KLOutputFormatEntry* f = KLOutputFormatFind(nullptr, "DV DIF Export Module");
    ASSERT_NE(f, nullptr);
    const std::string dir = tavTestHome() + "/export";
    QDir().mkpath(QString::fromStdString(dir));
    KLOutputPreset* preset = exportcase::NewPreset(f, 3, 720, 576, dir);
    job.prepare(f, tl->project()->tracks, preset, 1.5, kMpegStart + 1.5);
    job.execute();
    KLOutputPresetFree(preset);
    EXPECT_EQ(job.status.toStdString(), "Export complete") << asker.texts.join(QStringLiteral(" / ")).toStdString();
    EXPECT_TRUE(job.progressWindow && job.progressWindow->texts[0].contains(QStringLiteral("(50/50)")))
        << (job.progressWindow ? job.progressWindow->texts[0].toStdString() : std::string("no progress window"));
    exported = dir + "/out.dif";
  }
  // Read back by another tool once the probe has stopped: the wait for that
  // tool is the test's own, not the window's.
  void checkExported()
  {
    const std::string frames =
        command::run("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 " +
                     command::quoted(exported));
    EXPECT_EQ(std::atoi(frames.c_str()), 50) << frames;
  }
  // Three seconds of playback from a second before the MPEG. The playback
  // runs its own loop inside the GUI thread: Escape comes from a timer.
  void playInto()
  {
    tl->setCurrentTime(kMpegStart - 1.0);
    bool stopped = false;
    QTimer::singleShot(3000, dlg, [&] {
      press(Qt::Key_Escape);
      stopped = true;
    });
    ASSERT_TRUE(press(Qt::Key_Space));
    ASSERT_TRUE(spinUntil([&] { return stopped; }, 60000));
    spinUntil([&] { return !preview->isPlaying(); }, 5000);
    EXPECT_FALSE(preview->isPlaying());
    EXPECT_GT(preview->currentTime, kMpegStart) << "played into the MPEG";
  }
  // Five clicks of the ruler at times inside the MPEG that it shows.
  void clickInside()
  {
    tl->setCurrentTime(kMpegStart + 60);
    QCoreApplication::processEvents();
    KLTimeScale* ruler = tl->ruler;
    ASSERT_TRUE(ruler);
    const double from = std::max(ruler->rangeStart, kMpegStart + 1);
    const double to = std::min(ruler->rangeEnd, mpegEnd - 1);
    ASSERT_LT(from, to) << "the ruler shows the MPEG";
    for (int i = 0; i < 5; ++i) {
      const double want = from + (to - from) * (i + 0.5) / 5;
      const int x = int((want - ruler->rangeStart) / (ruler->rangeEnd - ruler->rangeStart) * ruler->width());
      QTest::mouseClick(ruler, Qt::LeftButton, {}, QPoint(x, ruler->height() / 2));
      spinUntil([] { return false; }, 200);
      EXPECT_GT(tl->currentTime(), kMpegStart) << i;
      EXPECT_LT(tl->currentTime(), mpegEnd) << i;
      EXPECT_NEAR(preview->currentTime, tl->currentTime(), 1e-6) << i;
    }
  }

  void run()
  {
    RecordProperty("setUpMs", int(setUpClock.elapsed()));
    QElapsedTimer clock;
    clock.start();
    StallProbe probe;
    probe.start();
    switch (GetParam().step) {
    case Step::exporting: exportAcross(); break;
    case Step::playing: playInto(); break;
    case Step::clicking: clickInside(); break;
    }
    probe.stop();
    RecordProperty("stepMs", int(clock.elapsed()));
    RecordProperty("longestStallMs", int(probe.longestMs()));
    EXPECT_LE(probe.longestMs(), StallProbe::boundMs());
    if (!exported.empty()) checkExported();
  }

  QElapsedTimer setUpClock;
  double mpegEnd = 0;
  std::string exported;
  TRPreviewWindow* preview = nullptr;
  KVStoryDlg* dlg = nullptr;
  KVStoryboard* tl = nullptr;
  KLExportJob job;
  Answered asker;
  std::optional<BusyLoad> load;
};

TEST_P(LongMpeg, TheWindowNeverStalls) { run(); }

// The same beside a busy process per processor, which starts once the
// thumbnails are being built.
class LoadedLongMpeg : public LongMpeg {
protected:
  void SetUp() override
  {
    LongMpeg::SetUp();
    load.emplace();
  }
};

TEST_P(LoadedLongMpeg, TheWindowNeverStalls) { run(); }

std::string caseName(const ::testing::TestParamInfo<Case>& i) { return i.param.name; }
INSTANTIATE_TEST_SUITE_P(Quiet, LongMpeg, ::testing::ValuesIn(kCases), caseName);
INSTANTIATE_TEST_SUITE_P(Loaded, LoadedLongMpeg, ::testing::ValuesIn(kCases), caseName);

} // namespace
