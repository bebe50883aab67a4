// A long MPEG video elementary stream added to the bin before anything
// probed it (the chooser's describing thread had not finished with it): the
// GUI thread never stops longer than the tests' stall bound, quiet and with a
// busy process per processor, whether the bin's icon builder fills the item
// in or the user places it, drags it or opens its information panel first;
// the item's length and columns come right once the file is probed, and a
// file no format can read by then is told to the user as the add tells it.
//
// An elementary stream has no time stamps: its frames are only counted by
// reading it whole, which takes seconds under the sanitizers for twenty
// minutes of it (about 60 MB). It is coded once and kept beside the tests'
// temporary folders for the next test program; each case reads its own copy,
// since what a probe learns of a file is kept for the whole program.
#include "guitest.h"

#include "busyload.h"
#include "dvclips.h"
#include "command.h"
#include "stallprobe.h"
#include "testhome.h"

#include "browser/klcbitem_gui.h"
#include "browser/klcbthumbs_gui.h"
#include "browser/klcbviews_gui.h"
#include "browser/klcbwindow_gui.h"
#include "browser/klclipboard_gui.h"
#include "browser/klitemsinfo_gui.h"
#include "core/klmedia.h"
#include "core/klpicturecache.h"
#include "core/klproject.h"
#include "shell/klasker.h"
#include "shell/kldndobject.h"
#include "shell/klstartup.h"
#include "timeline/kvgroups.h"
#include "timeline/kvstorydlg_gui.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kSeconds = 1200;
constexpr int kPlace = 9; // the popup's "Place to the timeline"

// Made once per machine and user: a minute coded, then copied on (each
// minute starts with its own sequence header and a closed group of
// pictures). Test programs run side by side: the first to come makes it
// under a lock beside it while the others wait, and a file made is never
// made again, so no program reads a file another is replacing.
std::string longElementaryStream()
{
  const std::string dir = QDir::tempPath().toStdString() + "/tavrin-fixtures-" + std::to_string(getuid());
  const std::string file = dir + "/long-" + std::to_string(kSeconds) + "s.mpv";
  auto made = [&] { return QFileInfo(QString::fromStdString(file)).size() > kSeconds * 40'000LL; };
  QDir().mkpath(QString::fromStdString(dir));
  const int lock = open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(lock, 0) << file;
  while (lock >= 0 && flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  if (!made()) {
    const std::string own = dir + "/making-" + std::to_string(getpid());
    int status = -1;
    command::run("ffmpeg -v error -y -f lavfi -i testsrc2=s=352x288:r=25 -t 60 -c:v mpeg2video -b:v 400k -g 12 "
                 "-f mpeg2video " + command::quoted(own + ".mpv"),
                 &status);
    EXPECT_EQ(status, 0);
    QFile minute(QString::fromStdString(own + ".mpv"));
    QFile whole(QString::fromStdString(own + "-long.mpv"));
    if (minute.open(QIODevice::ReadOnly) && whole.open(QIODevice::WriteOnly)) {
      const QByteArray bytes = minute.readAll();
      for (int i = 0; i < kSeconds / 60; ++i) EXPECT_EQ(whole.write(bytes), bytes.size());
    }
    whole.close();
    // Whole or not at all, should this program end while it makes it.
    std::rename((own + "-long.mpv").c_str(), file.c_str());
    std::remove((own + ".mpv").c_str());
  }
  if (lock >= 0) close(lock);
  return file;
}

class LongMpegBin : public TimelineGui {
protected:
  void SetUp() override
  {
    TimelineGui::SetUp();
    KLPictureCacheClear();
    KLAskerSet(&told);
    const std::string fixture = longElementaryStream();
    static int copies = 0;
    copy = QString::fromStdString(tavTestHome()) + QStringLiteral("/long%1.mpv").arg(++copies);
    QFile::remove(copy);
    ASSERT_TRUE(QFile::copy(QString::fromStdString(fixture), copy));
    project = KLProjectNew();
    tab = std::make_unique<KLClipBoard>(project, QString::fromStdString(tavTestHome()) + QStringLiteral("/tavapp.kvcb"));
    tab->resize(700, 400);
    tab->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(tab.get()));
    // A timeline window with one video track, where the bin places items.
    {
      KLLocker lock;
      timeline = newTimeline(0);
      ASSERT_TRUE(KVProjectAddVideoTrack(timeline));
    }
    projects.clear(); // the window owns it now
    dlg = KVStoryDlg::create(nullptr);
    KLStartup().timelineHost = []() -> KLTimelineHost* { return KVStoryDlg::instance(); };
    ASSERT_TRUE(dlg->addTimeline(timeline, true));
    KLClipBoardWindow::setTimelinePlacer([](const KLDNDData* r) {
      if (KVStoryDlg* w = KVStoryDlg::instance()) w->PlaceClipOnCursor(r);
    });
  }
  void TearDown() override
  {
    load.reset();
    tab.reset();
    KLClipBoardWindow::setTimelinePlacer(nullptr);
    delete dlg;
    KLStartup().timelineHost = nullptr;
    if (project) KLProjectFree(project);
    KLAskerSet(nullptr);
    KLPictureCacheClear();
    TimelineGui::TearDown();
  }

  // As the chooser hands over a file it has not described yet (its name
  // only), with no icon builder run since: the add's own probe gives up on
  // so long a file, and the item waits for the builder.
  KLCBItem* addUnprobed()
  {
    KLMedia media{};
    KLMediaAttr(&media, 0, 1, "fullfname", QFile::encodeName(copy).data(), nullptr, nullptr);
    EXPECT_EQ(media.flags, 0u);
    KLClipBoard::addChosenMedia(tab.get(), &media, QString());
    if (tab->tree()->topLevelItemCount() != 1 || tab->tree()->topLevelItem(0)->childCount() != 1) return nullptr;
    auto* item = static_cast<KLCBItem*>(tab->tree()->topLevelItem(0)->child(0));
    EXPECT_TRUE(item->media && !item->media->flags) << "the add's probe read the file whole: it is too short here";
    return item;
  }
  // Runs the icon builder until it has no more work.
  // An item the add left unprobed is read by the add's helper first.
  bool buildIcons()
  {
    const bool read = spinUntil([&] { return tab->readingsRunning() == 0; }, 300000);
    QSignalSpy built(tab->tree(), &KLCBTree::iconsBuilt);
    tab->tree()->restartIcons();
    const bool ended = spinUntil([&] { return built.count() > 0; }, 300000);
    QCoreApplication::sendPostedEvents();
    return read && ended;
  }
  // The clips on the timeline: the length each has there, and the length
  // of the footage it can show.
  struct Placed {
    double length, footage;
  };
  std::vector<Placed> placed() const
  {
    std::vector<Placed> out;
    KLLocker lock;
    for (KLTrack* t = timeline->tracks; t; t = t->next)
      for (KLClip* c = t->clips; c; c = c->next) {
        double start = 0, in = 0, out_ = 0, end = 0;
        EXPECT_TRUE(KVClipMediaLimits(c, &start, &in, &out_, &end));
        out.push_back({c->end - c->start, end - start});
      }
    return out;
  }
  // A placing at the cursor lasts a second; its footage is the whole file.
  void expectPlacedWhole() const
  {
    const std::vector<Placed> clips = placed();
    ASSERT_EQ(clips.size(), 1u) << "the item was not placed";
    EXPECT_NEAR(clips[0].length, 1.0, 1e-6);
    EXPECT_NEAR(clips[0].footage, kSeconds, 0.5 / 25);
  }

  // Adding the file and letting the builder fill the item in.
  void fillIn()
  {
    StallProbe probe;
    probe.start();
    KLCBItem* item = addUnprobed();
    ASSERT_TRUE(item);
    ASSERT_TRUE(buildIcons()) << "the icon builder never finished";
    probe.stop();
    RecordProperty("longestStallMs", int(probe.longestMs()));
    EXPECT_LE(probe.longestMs(), StallProbe::boundMs());

    // The item is in the bin, its media as the probe found it.
    ASSERT_TRUE(item->media);
    EXPECT_TRUE(item->media->flags & KL_STREAM_VIDEO);
    EXPECT_NEAR(item->media->t2 - item->media->t0, kSeconds, 0.5 / 25);
    EXPECT_TRUE(item->keywords.contains(QStringLiteral(" video"))) << item->keywords.toStdString();
    // Twenty minutes at 25 frames a second, as timecode.
    ASSERT_TRUE(item->listEntry);
    EXPECT_EQ(item->listEntry->text(KLCB_COL_DURATION).trimmed().toStdString(), "00:20:00:00");
    EXPECT_EQ(item->listEntry->text(KLCB_COL_MARKIN).trimmed().toStdString(), "00:00:00:00");
  }

  // Showing the item's information panel, then placing it on the timeline,
  // before the builder ever ran: the panel shows what is known and the
  // length once the builder answers; the placing waits for a probe of its
  // own while the window answers, and places the whole file.
  void showAndPlace()
  {
    KLCBItem* item = addUnprobed();
    ASSERT_TRUE(item);
    StallProbe probe;
    probe.start();
    tab->itemChanged(item);
    ASSERT_TRUE(tab->info()->isVisible());
    EXPECT_EQ(tab->info()->item(), item);
    tab->runCommand(kPlace, item);
    probe.stop();
    RecordProperty("longestStallMs", int(probe.longestMs()));
    EXPECT_LE(probe.longestMs(), StallProbe::boundMs());
    expectPlacedWhole();
    ASSERT_TRUE(item->media);
    EXPECT_TRUE(item->media->flags & KL_STREAM_VIDEO);

    probe.start();
    ASSERT_TRUE(buildIcons()) << "the icon builder never finished";
    probe.stop();
    EXPECT_LE(probe.longestMs(), StallProbe::boundMs());
    EXPECT_TRUE(tab->info()->text()->text().contains(QStringLiteral("Duration:  00:20:00:00")))
        << tab->info()->text()->text().toStdString();
  }

  KLProject* project = nullptr;
  KLProject* timeline = nullptr;
  KVStoryDlg* dlg = nullptr;
  std::unique_ptr<KLClipBoard> tab;
  QString copy;
  Answered told;
  std::optional<BusyLoad> load;
};

TEST_F(LongMpegBin, AddingItUnprobedNeverStallsAndTheBuilderFillsItIn) { fillIn(); }

TEST_F(LongMpegBin, ShowingAndPlacingItUnprobedNeverStallsAndPlacesItWhole) { showAndPlace(); }

TEST_F(LongMpegBin, DraggingItUnprobedNeverStallsAndCarriesItsStreams)
{
  KLCBItem* item = addUnprobed();
  ASSERT_TRUE(item);
  StallProbe probe;
  probe.start();
  std::unique_ptr<KLDNDObject> drag(KLCBDragObject(item, tab->tree()));
  probe.stop();
  RecordProperty("longestStallMs", int(probe.longestMs()));
  EXPECT_LE(probe.longestMs(), StallProbe::boundMs());
  ASSERT_TRUE(drag);
  KLDNDData record;
  ASSERT_TRUE(KLDNDObject::read(drag.get(), &record));
  EXPECT_TRUE(record.media.flags & KL_STREAM_VIDEO);
  // Dropped where the timeline's cursor is, it places the whole file.
  ASSERT_TRUE(dlg->PlaceClipOnCursor(&record));
  expectPlacedWhole();
}

// A file that no format can read by the time it is read, whether the add
// refuses it at once or its helper does later, is told to the user once, as
// the add tells the files it leaves out, and leaves the bin as it was.
TEST_F(LongMpegBin, AFileNoFormatReadsIsToldOnceAndLeavesTheBinAsItWas)
{
  QFile damaged(copy);
  ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_GT(damaged.write(QByteArray(4096, '\x5a')), 0);
  damaged.close();
  tab->addDroppedFiles(nullptr, {copy});
  ASSERT_TRUE(buildIcons());
  QCoreApplication::processEvents();
  EXPECT_EQ(told.texts.join(QStringLiteral(" / ")).toStdString(),
            "These files were not added:\n\n" + QFileInfo(copy).fileName().toStdString() +
                ": no input format can read it: it is no media file, or a damaged one");
  EXPECT_EQ(tab->tree()->topLevelItemCount(), 0);
  ASSERT_TRUE(buildIcons());
  QCoreApplication::processEvents();
  EXPECT_EQ(told.texts.size(), 1);
}

// The same beside a busy process per processor.
class LoadedLongMpegBin : public LongMpegBin {
protected:
  void SetUp() override
  {
    LongMpegBin::SetUp();
    load.emplace();
  }
};

TEST_F(LoadedLongMpegBin, AddingItUnprobedNeverStallsAndTheBuilderFillsItIn) { fillIn(); }

TEST_F(LoadedLongMpegBin, ShowingAndPlacingItUnprobedNeverStallsAndPlacesItWhole) { showAndPlace(); }

// The placing's wait shows its progress when it takes long (as it does on
// a busy machine), and Cancel ends it: nothing is placed, and the builder
// still fills the item in.
TEST_F(LoadedLongMpegBin, PlacingItUnprobedCanBeCancelled)
{
  KLCBItem* item = addUnprobed();
  ASSERT_TRUE(item);
  bool shown = false;
  QTimer cancel;
  QObject::connect(&cancel, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* progress = qobject_cast<QProgressDialog*>(w); progress && progress->isVisible() && !shown) {
        shown = true;
        if (auto* button = progress->findChild<QPushButton*>()) button->click();
      }
  });
  cancel.start(10);
  StallProbe probe;
  probe.start();
  tab->runCommand(kPlace, item);
  probe.stop();
  cancel.stop();
  EXPECT_LE(probe.longestMs(), StallProbe::boundMs());
  if (!shown && placed().size() == 1) GTEST_SKIP() << "the probe ended before its progress was shown";
  EXPECT_TRUE(shown) << "no progress was shown";
  EXPECT_TRUE(placed().empty());
  ASSERT_TRUE(buildIcons());
  EXPECT_TRUE(item->media->flags & KL_STREAM_VIDEO);
}

} // namespace
