// An export across a long MPEG program stream of the kind ffmpeg makes in one
// go (no B pictures, a key picture every twelve, mono Layer II sound at its
// default rate), while the timeline's thumbnails along it are being built:
// the thumbnails read the same file, its last picture among them, through
// the readers the export reads through. Every export completes, with and
// without reading ahead, quiet and beside a busy process per processor, and
// gives the same file; an export across a file cut short while it runs fails
// and says where.
#include "guitest.h"

#include "boundwindows.h"
#include "dvclips.h"
#include "busyload.h"
#include "command.h"
#include "exportcase.h"
#include "smallframes.h"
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

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace {

using namespace e2e;

constexpr double kDv = 2.0;     // the red clip's length; the MPEG starts there
constexpr double kFrom = 1.5;   // the export: half a second of red,
constexpr double kTo = 6.0;     // then four and a half of the MPEG

// Ten minutes, made as a newcomer makes one; once per test program.
const std::string& plainMpeg()
{
  static const std::string file = [] {
    const std::string f = tavTestHome() + "/plain-long.mpg";
    int status = -1;
    command::run("ffmpeg -v error -y -f lavfi -i testsrc2=s=352x288:r=25 -f lavfi -i "
                 "sine=frequency=440:sample_rate=48000 -t 600 -c:v mpeg2video -b:v 400k -g 12 -c:a mp2 -f vob " +
                     command::quoted(f),
                 &status);
    EXPECT_EQ(status, 0);
    return f;
  }();
  return file;
}

// Every picture and the sound of an exported file, one checksum each, as
// ffmpeg decodes them.
std::string contents(const std::string& file)
{
  return command::run("ffmpeg -v error -i " + command::quoted(file) + " -f framemd5 -");
}

class MpegExport : public TimelineGui {
protected:
  void SetUp() override
  {
    TimelineGui::SetUp();
    KLAskerSet(&asker);
    KLPictureCacheClear();
  }
  void TearDown() override
  {
    load.reset();
    KVClipIconBuilderStop();
    if (dlg) UnbindWindows(preview, dlg);
    KLAskerSet(nullptr);
    KLPictureCacheClear();
    unsetenv("TAV_READ_AHEAD");
    TimelineGui::TearDown();
  }

  // Red DV, the MPEG, blue DV, with thumbnails along every clip, being built.
  void place(const std::string& mpeg)
  {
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
      const double end = kDv + (m->end - m->start);
      ASSERT_EQ(KVPlaceClipOnTrack(p, 1, a, 0, kDv), 1);
      ASSERT_EQ(KVPlaceClipOnTrack(p, 1, m, kDv, end), 1);
      ASSERT_EQ(KVPlaceClipOnTrack(p, 1, b, end, end + kDv), 1);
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
    preview->show();
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg));
    KVClipIconBuilderStart();
    KLLocker lock;
    KVClipIconBuilderWake();
  }

  // The DV file of [kFrom, kTo]; the job's status.
  std::string exportAcross(const std::string& name)
  {
    KLOutputFormatEntry* f = KLOutputFormatFind(nullptr, "DV DIF Export Module");
    EXPECT_NE(f, nullptr);
    if (!f) return "no format";
    const std::string dir = tavTestHome() + "/" + name;
    QDir().mkpath(QString::fromStdString(dir));
    KLOutputPreset* preset = exportcase::NewPreset(f, 3, 720, 576, dir);
    job.prepare(f, tl->project()->tracks, preset, kFrom, kTo);
    job.execute();
    KLOutputPresetFree(preset);
    exported = dir + "/out.dif";
    return job.status.toStdString();
  }

  // What a quiet export with no thumbnails being built, reading no frame
  // ahead, gives: the yardstick.
  static std::string& yardstick()
  {
    static std::string text;
    return text;
  }

  KVStoryboard* tl = nullptr;
  TRPreviewWindow* preview = nullptr;
  KVStoryDlg* dlg = nullptr;
  KLExportJob job;
  Answered asker;
  std::string exported;
  std::optional<BusyLoad> load;
};

struct Case {
  const char* name;
  bool ahead;  // frames read ahead
  bool loaded; // a busy process per processor
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"ReadingAhead", true, false},
    {"ReadingOnRequest", false, false},
    {"ReadingAheadLoaded", true, true},
    {"ReadingOnRequestLoaded", false, true},
};

class MpegExportCase : public MpegExport, public ::testing::WithParamInterface<Case> {};

TEST_P(MpegExportCase, CompletesAndGivesTheQuietFile)
{
  if (yardstick().empty()) {
    setenv("TAV_READ_AHEAD", "0", 1);
    ASSERT_NO_FATAL_FAILURE(place(plainMpeg()));
    KVClipIconBuilderStop();
    ASSERT_EQ(exportAcross("yardstick"), "Export complete") << asker.texts.join(" / ").toStdString();
    yardstick() = contents(exported);
    ASSERT_FALSE(yardstick().empty());
    UnbindWindows(preview, dlg);
    dlg = nullptr;
    KLPictureCacheClear();
  }
  const Case& c = GetParam();
  setenv("TAV_READ_AHEAD", c.ahead ? "1" : "0", 1);
  // Twice, each time with the thumbnails built afresh while it runs.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_NO_FATAL_FAILURE(place(plainMpeg()));
    if (c.loaded) load.emplace();
    EXPECT_EQ(exportAcross(std::string(c.name) + std::to_string(run)), "Export complete")
        << asker.texts.join(" / ").toStdString();
    load.reset();
    KVClipIconBuilderStop();
    EXPECT_TRUE(contents(exported) == yardstick()) << "the file differs from a quiet run's";
    UnbindWindows(preview, dlg);
    dlg = nullptr;
    KLPictureCacheClear();
  }
}

std::string caseName(const ::testing::TestParamInfo<Case>& i) { return i.param.name; }
INSTANTIATE_TEST_SUITE_P(LongMpeg, MpegExportCase, ::testing::ValuesIn(kCases), caseName);

// The file is cut short once the export has read a second of it: the export
// fails there, and its message names the time and the file.
TEST_F(MpegExport, AFileCutShortFailsTheExportAndSaysWhere)
{
  const std::string file = tavTestHome() + "/cut-long.mpg";
  std::filesystem::copy_file(plainMpeg(), file, std::filesystem::copy_options::overwrite_existing);
  ASSERT_NO_FATAL_FAILURE(place(file));
  // One reader, opened before the cut: no thumbnail opens the file afresh.
  KVClipIconBuilderStop();
  const uintmax_t size = std::filesystem::file_size(file);
  // Two seconds of the ten minutes stay.
  QTimer cut;
  QObject::connect(&cut, &QTimer::timeout, [&] {
    if (job.progressWindow && job.progressWindow->text(0).contains(QStringLiteral("(40/"))) {
      std::filesystem::resize_file(file, size * 2 / 600);
      cut.stop();
    }
  });
  cut.start(0);
  EXPECT_EQ(exportAcross("cut"), "Export failed.");
  ASSERT_EQ(asker.texts.size(), 1) << asker.texts.join(" / ").toStdString();
  // The reader says where in the file, the export where on the timeline.
  const QRegularExpression where(QStringLiteral("MPEG file read/decode error\\nat (\\d+\\.\\d\\d) s \\(frame (\\d+)\\) of (.*)"
                                                "\\nat (\\d+\\.\\d\\d) s of the timeline, clip '(.*)'$"));
  const QRegularExpressionMatch m = where.match(asker.texts[0]);
  ASSERT_TRUE(m.hasMatch()) << asker.texts[0].toStdString();
  const int frame = m.captured(2).toInt();
  EXPECT_NEAR(m.captured(1).toDouble(), frame / 25.0, 0.005);
  // Past what the export had read when the file was cut, within the export.
  EXPECT_GE(frame, 40 - 12);
  EXPECT_LT(frame, int((kTo - kDv) * 25));
  EXPECT_EQ(m.captured(3).toStdString(), file);
  EXPECT_EQ(m.captured(5), QStringLiteral("cut-long.mpg"));
}

} // namespace
