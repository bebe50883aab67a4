// A long MPEG video elementary stream added to the bin before anything
// probed it (the chooser's describing thread had not finished with it): the
// GUI thread never stops longer than the tests' stall bound, quiet and with a
// busy process per processor, and the item's length and columns come right
// once the bin's icon builder has probed the file.
//
// An elementary stream has no time stamps: its frames are only counted by
// reading it whole, which takes seconds under the sanitizers for twenty
// minutes of it (about 60 MB). It is coded once and kept beside the tests'
// temporary folders for the next test program; each case reads its own copy,
// since what a probe learns of a file is kept for the whole program.
#include "guitest.h"

#include "busyload.h"
#include "command.h"
#include "stallprobe.h"
#include "testhome.h"

#include "browser/klcbitem_gui.h"
#include "browser/klcbviews_gui.h"
#include "browser/klclipboard_gui.h"
#include "core/klmedia.h"
#include "core/klpicturecache.h"
#include "core/klproject.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace {

constexpr int kSeconds = 1200;

// Made once per machine and user: a minute coded, then copied on (each
// minute starts with its own sequence header and a closed group of pictures).
std::string longElementaryStream()
{
  const std::string dir = QDir::tempPath().toStdString() + "/tavrin-fixtures-" + std::to_string(getuid());
  const std::string file = dir + "/long-" + std::to_string(kSeconds) + "s.mpv";
  if (QFileInfo(QString::fromStdString(file)).size() > kSeconds * 40'000LL) return file;
  QDir().mkpath(QString::fromStdString(dir));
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
  // Whole or not at all, whichever test program makes it first.
  std::rename((own + "-long.mpv").c_str(), file.c_str());
  std::remove((own + ".mpv").c_str());
  return file;
}

class LongMpegBin : public TimelineGui {
protected:
  void SetUp() override
  {
    TimelineGui::SetUp();
    KLPictureCacheClear();
    const std::string fixture = longElementaryStream();
    copy = QString::fromStdString(tavTestHome()) + QStringLiteral("/long.mpv");
    QFile::remove(copy);
    ASSERT_TRUE(QFile::copy(QString::fromStdString(fixture), copy));
    project = KLProjectNew();
    tab = std::make_unique<KLClipBoard>(project, QString::fromStdString(tavTestHome()) + QStringLiteral("/tavapp.kvcb"));
    tab->resize(700, 400);
    tab->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(tab.get()));
  }
  void TearDown() override
  {
    load.reset();
    tab.reset();
    if (project) KLProjectFree(project);
    KLPictureCacheClear();
    TimelineGui::TearDown();
  }

  void run()
  {
    // As the chooser hands over a file it has not described yet: its name only.
    KLMedia media{};
    KLMediaAttr(&media, 0, 1, "fullfname", QFile::encodeName(copy).data(), nullptr, nullptr);
    ASSERT_EQ(media.flags, 0u);

    QSignalSpy built(tab->tree(), &KLCBTree::iconsBuilt);
    StallProbe probe;
    probe.start();
    KLClipBoard::addChosenMedia(tab.get(), &media, QString());
    // As the add does once the chooser closes.
    tab->tree()->restartIcons();
    ASSERT_TRUE(spinUntil([&] { return built.count() > 0; }, 300000)) << "the icon builder never finished";
    probe.stop();
    RecordProperty("longestStallMs", int(probe.longestMs()));
    EXPECT_LE(probe.longestMs(), StallProbe::boundMs());
    QCoreApplication::sendPostedEvents();

    // The item is in the bin, its media as the probe found it.
    ASSERT_EQ(tab->tree()->topLevelItemCount(), 1);
    QTreeWidgetItem* folder = tab->tree()->topLevelItem(0);
    ASSERT_EQ(folder->childCount(), 1);
    auto* item = static_cast<KLCBItem*>(folder->child(0));
    ASSERT_TRUE(item->media);
    EXPECT_TRUE(item->media->flags & KL_STREAM_VIDEO);
    EXPECT_NEAR(item->media->t2 - item->media->t0, kSeconds, 0.5 / 25);
    EXPECT_TRUE(item->keywords.contains(QStringLiteral(" video"))) << item->keywords.toStdString();
    // Twenty minutes at 25 frames a second, as timecode.
    ASSERT_TRUE(item->listEntry);
    EXPECT_EQ(item->listEntry->text(KLCB_COL_DURATION).trimmed().toStdString(), "00:20:00:00");
    EXPECT_EQ(item->listEntry->text(KLCB_COL_MARKIN).trimmed().toStdString(), "00:00:00:00");
  }

  KLProject* project = nullptr;
  std::unique_ptr<KLClipBoard> tab;
  QString copy;
  std::optional<BusyLoad> load;
};

TEST_F(LongMpegBin, AddingItUnprobedNeverStallsAndTheBuilderFillsItIn) { run(); }

// The same beside a busy process per processor.
class LoadedLongMpegBin : public LongMpegBin {
protected:
  void SetUp() override
  {
    LongMpegBin::SetUp();
    load.emplace();
  }
};

TEST_F(LoadedLongMpegBin, AddingItUnprobedNeverStallsAndTheBuilderFillsItIn) { run(); }

} // namespace
