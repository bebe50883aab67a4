// An MP4 export of 1080p pictures read from an H.264 file runs beside the
// window: the window answers all through it and through its end (the
// encoder's flush, the file taking its name), quiet and beside a busy
// process per processor; Stop ends the file at the frame the export had
// reached, as ffprobe reads it back; and what the export ends with reaches
// the user from the GUI thread.
#include "bodyfixture.h"
#include "busyload.h"
#include "exportcase.h"
#include "stallprobe.h"

#include "tests/support/command.h"

#include "shell/klasker.h"
#include "core/klformats.h"
#include "core/kloutputpreset.h"
#include "core/klshell.h"
#include "timeline/klexportjob_gui.h"
#include "timeline/kvclips.h"
#include "timeline/kvgroups.h"

#include <QDir>
#include <QPushButton>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr const char* kMp4 = "Share MP4 H.264 AAC Saver";
constexpr double kSeconds = 3; // 75 frames of 1080p

std::vector<std::string>& statusLines()
{
  static std::vector<std::string> lines;
  return lines;
}

// Answers every question with its first button, and notes the threads it
// was asked on.
class Asked : public KLAsker {
public:
  QStringList texts;
  bool offGui = false;
  int ask(Kind, QWidget*, const QString&, const QString& text, const QStringList&, int, int) override
  {
    texts << text;
    offGui = offGui || QThread::currentThread() != qApp->thread();
    return 0;
  }
};

// Three seconds of 1920x1080 H.264 at 25 frames a second, made by ffmpeg
// once per test program.
const std::string& source()
{
  static const std::string file = [] {
    const std::string f = tavTestHome() + "/beside-1080p.mp4";
    int status = -1;
    command::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t " + std::to_string(int(kSeconds)) +
                     " -c:v libx264 -preset ultrafast -pix_fmt yuv420p " + command::quoted(f),
                 &status);
    EXPECT_EQ(status, 0);
    return f;
  }();
  return file;
}

std::string probe(const std::string& args, const std::string& file)
{
  std::string s = command::run("ffprobe -v error " + args + " -of csv=p=0 " + command::quoted(file));
  while (!s.empty() && (s.back() == '\n' || s.back() == ',')) s.pop_back();
  return s;
}

class ExportBeside : public body::BodyTest {
protected:
  void SetUp() override
  {
    BodyTest::SetUp();
    statusLines().clear();
    savedShell = KLShell();
    KLShellServices shell = savedShell;
    shell.statusMessage = [](const char* text) { statusLines().push_back(text); };
    KLShellInstall(&shell);
    KLAskerSet(&asker);
    dir = tavTestHome() + "/exportbeside";
    QDir(QString::fromStdString(dir)).removeRecursively();
    QDir().mkpath(QString::fromStdString(dir));
    ASSERT_FALSE(source().empty());
    KLLocker lock;
    p = newTimeline(0);
    ASSERT_TRUE(KVProjectAddVideoTrack(p));
    KLClip* clip = KVClipFromMedia(source().c_str(), 1);
    ASSERT_TRUE(clip);
    ASSERT_EQ(KVPlaceClipOnTrack(p, 1, clip, 0, kSeconds), 1);
  }
  void TearDown() override
  {
    KLAskerSet(nullptr);
    KLShellInstall(&savedShell);
    BodyTest::TearDown();
  }
  // The 1080p MP4 of the timeline into the folder (or another); the job's
  // status.
  std::string exportMp4(const std::string& into)
  {
    KLOutputFormatEntry* f = KLOutputFormatFind(nullptr, kMp4);
    EXPECT_NE(f, nullptr);
    if (!f) return "no format";
    KLOutputPreset* preset = exportcase::NewPreset(f, 3, 1920, 1080, into);
    job.prepare(f, p->tracks, preset, 0, kSeconds);
    job.execute();
    KLOutputPresetFree(preset);
    return job.status.toStdString();
  }
  std::string file() const { return dir + "/out.mp4"; }

  KLExportJob job;
  KLProject* p = nullptr;
  Asked asker;
  std::string dir;
  KLShellServices savedShell{};
};

struct Load {
  const char* name;
  bool busy; // a busy process per processor
};
void PrintTo(const Load& c, std::ostream* os) { *os << c.name; }

class ExportBesideLoad : public ExportBeside, public ::testing::WithParamInterface<Load> {};

// The GUI thread only shows the progress: no gap of its event loop longer
// than a tenth of a second (scaled by the build's slowdown) from the
// window's opening to its closing, and the file is whole.
TEST_P(ExportBesideLoad, TheWindowAnswersThroughoutAndTheFileIsWhole)
{
  std::optional<BusyLoad> load;
  if (GetParam().busy) load.emplace();
  StallProbe stall;
  stall.start();
  const std::string status = exportMp4(dir);
  stall.stop();
  load.reset();
  RecordProperty("longestStallMs", int(stall.longestMs()));
  EXPECT_EQ(status, "Export complete") << asker.texts.join(QStringLiteral(" / ")).toStdString();
  EXPECT_LE(stall.longestMs(), tavGuardMs(100));
  EXPECT_GT(stall.ticks(), 10) << "the event loop ran during the export";
  EXPECT_EQ(probe("-select_streams v -show_entries stream=codec_name,width,height", file()), "h264,1920,1080");
  EXPECT_EQ(probe("-count_frames -select_streams v -show_entries stream=nb_read_frames", file()), "75");
  EXPECT_TRUE(asker.texts.isEmpty()) << asker.texts.join(QStringLiteral(" / ")).toStdString();
  EXPECT_FALSE(job.progressWindow->isVisible());
}

const Load kLoads[] = {{"Quiet", false}, {"Busy", true}};
std::string loadName(const ::testing::TestParamInfo<Load>& i) { return i.param.name; }
INSTANTIATE_TEST_SUITE_P(Mp4, ExportBesideLoad, ::testing::ValuesIn(kLoads), loadName);

// Stop pressed on the GUI thread once the twentieth frame shows: the export
// ends at the frame it had reached, the status line says how many frames the
// file holds, and the file holds exactly those.
TEST_F(ExportBeside, StopEndsTheFileAtTheFrameReached)
{
  QTimer press;
  QObject::connect(&press, &QTimer::timeout, [&] {
    if (job.progressWindow && job.progressWindow->isVisible() &&
        job.progressWindow->text(0).contains(QStringLiteral("(20/"))) {
      job.progressWindow->grab().save(body::shotPath("export_beside_progress"));
      job.progressWindow->stopButton->click();
      press.stop();
    }
  });
  press.start(2);
  EXPECT_EQ(exportMp4(dir), "Export cancelled");
  EXPECT_TRUE(asker.texts.isEmpty()) << asker.texts.join(QStringLiteral(" / ")).toStdString();
  ASSERT_FALSE(statusLines().empty());
  const QRegularExpression held(QStringLiteral("^Export cancelled: the file holds (\\d+\\.\\d\\d) s \\((\\d+) frames\\)$"));
  const QRegularExpressionMatch m = held.match(QString::fromStdString(statusLines().back()));
  ASSERT_TRUE(m.hasMatch()) << statusLines().back();
  const int frames = m.captured(2).toInt();
  EXPECT_GE(frames, 20);
  EXPECT_LT(frames, 75);
  EXPECT_EQ(probe("-count_frames -select_streams v -show_entries stream=nb_read_frames", file()),
            std::to_string(frames));
  EXPECT_EQ(job.progressWindow->stopRequested, 0) << "the next export is not stopped";
}

// A saver that cannot write its file ends the export with its text, shown
// over the window by the GUI thread, and the status line says so.
TEST_F(ExportBeside, ASaversFailureReachesTheUserFromTheGuiThread)
{
  EXPECT_EQ(exportMp4(dir + "/no such folder"), "Export failed.");
  ASSERT_EQ(asker.texts.size(), 1);
  EXPECT_TRUE(asker.texts[0].startsWith(QStringLiteral("Export failed.\nRender error occured:\n\n")))
      << asker.texts[0].toStdString();
  EXPECT_FALSE(asker.offGui);
  EXPECT_EQ(statusLines().back(), "Export failed.");
}

} // namespace
