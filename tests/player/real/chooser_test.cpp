// The media chooser over a long MPEG,
// previewing through the media player control as the program does: the
// GUI thread goes on painting while the file is read, a later click wins
// over a file still being read, and a chooser closed and destroyed while a
// file is read leaves no thread and no open file behind.
#include "tests/plugins/io/iofixture.h"
#include "stallprobe.h"

#include "player/klpreviewctrl_gui.h"
#include "player/kltrimbar_gui.h"
#include "player/kltrimctrl_gui.h"
#include "widgets/klchoosemediadlg_gui.h"
#include "widgets/klnumber_gui.h"
#include "widgets/kltimebars_gui.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cstring>

namespace {

KLMedia mediaAt(const std::string& path)
{
  KLMedia m;
  std::memset(&m, 0, sizeof m);
  std::snprintf(m.path, sizeof m.path, "%s", path.c_str());
  return m;
}

struct ChooserLongFile : ::testing::Test {
  static inline std::string dir, longFile, shortFile;
  QWidget parent;
  KLMedia target{};  // what OK writes into
  QPointer<KLChooseMediaDlg> dlg;

  static void SetUpTestSuite()
  {
    e2e::startHost();
    dir = iot::folder("chooser-long");
    longFile = dir + "/long.mpg";
    shortFile = dir + "/short.mpg";
    // Twenty minutes of tiny pictures and sound: cheap to make, and read
    // whole (pictures and sound apart) when the preview opens it.
    int status = -1;
    iot::run("ffmpeg -v error -y -f lavfi -i testsrc=size=32x32:rate=25 -f lavfi -i sine=sample_rate=32000 -t 1200"
             " -c:v mpeg1video -g 250 -c:a mp2 -b:a 32k -f mpeg " + iot::q(longFile),
             &status);
    ASSERT_EQ(status, 0);
    iot::run("ffmpeg -v error -y -f lavfi -i testsrc=size=32x32:rate=25 -t 1 -c:v mpeg1video -f mpeg " +
                 iot::q(shortFile),
             &status);
    ASSERT_EQ(status, 0);
  }
  void SetUp() override
  {
    ASSERT_FALSE(longFile.empty());
    KLChooseMediaSetPreview(
        [](QWidget* p, KLProject* project) -> KLMediaPreview* { return new KLTrimCtrl(p, project); });
    open();
  }
  // A chooser on the files' folder, shown and listed.
  void open()
  {
    target = mediaAt(dir + "/");
    dlg = new KLChooseMediaDlg(&parent, nullptr, &target, 0, nullptr, nullptr, nullptr, 1);
    dlg->show();
    ASSERT_TRUE(spinUntil([&] { return entry("long.mpg") != nullptr; }, 30000));
  }
  void TearDown() override
  {
    delete dlg;
    KLChooseMediaSetPreview(nullptr);
    // Every file the previews opened is closed again.
    EXPECT_EQ(KLCurrentPreview(), nullptr);
  }
  KLTrimCtrl* preview() const { return static_cast<KLTrimCtrl*>(dlg->previewCtrl); }
  QListWidgetItem* entry(const char* name) const
  {
    return dlg->listDir->findItems(QLatin1String(name), Qt::MatchExactly).value(0);
  }
};

TEST_F(ChooserLongFile, ReadingALongFileNeverStopsTheWindowAndALaterClickWins)
{
  ASSERT_TRUE(entry("long.mpg") && entry("short.mpg"));
  // The window's bound for a loaded machine, as every stall test holds it.
  StallProbe probe;
  QElapsedTimer clickTime;
  clickTime.start();
  dlg->listDir->setCurrentItem(entry("long.mpg"));
  EXPECT_LT(clickTime.elapsed(), StallProbe::boundMs());
  EXPECT_EQ(dlg->editName->text(), "long.mpg");
  ASSERT_TRUE(preview()->describing());
  EXPECT_EQ(preview()->cursor().shape(), Qt::BusyCursor);

  // Served while the long file is read; the short one clicked meanwhile is
  // the one shown, and the long one's late result does not replace it. The
  // one reader finds a program stream's length from its tail, so the click
  // comes at once, while the long file is surely still being read.
  QCoreApplication::processEvents();
  ASSERT_TRUE(preview()->describing()) << "the long file was read too fast to show anything";
  dlg->listDir->setCurrentItem(entry("short.mpg"));
  EXPECT_EQ(dlg->editName->text(), "short.mpg");
  ASSERT_TRUE(spinUntil([&] { return !preview()->describing(); }, 120000));
  EXPECT_NE(preview()->previewHandle, 0u);
  EXPECT_STREQ(QFileInfo(QString::fromLocal8Bit(preview()->media.path)).fileName().toLocal8Bit().constData(),
               "short.mpg");
  EXPECT_NEAR(preview()->media.end, 1.0, 0.05);
  ASSERT_NE(KLCurrentPreview(), nullptr);
  EXPECT_EQ(KLCurrentPreview()->media, &preview()->media);
  EXPECT_TRUE(KLCurrentPreview()->imageArea->hasImage());
  EXPECT_EQ(preview()->cursor().shape(), Qt::ArrowCursor);

  // Then the long one alone, read to its end while the window is served.
  probe.start();
  QElapsedTimer reading;
  reading.start();
  dlg->listDir->setCurrentItem(entry("long.mpg"));
  ASSERT_TRUE(spinUntil([&] { return !preview()->describing(); }, 300000));
  const qint64 read = reading.elapsed();
  spinUntil([] { return false; }, 50);
  probe.stop();
  RecordProperty("longestStallMs", int(probe.longestMs()));
  EXPECT_LE(probe.longestMs(), StallProbe::boundMs()) << "reading took " << read << " ms";
  EXPECT_NEAR(preview()->media.end, 1200.0, 1.0);
  EXPECT_NE(preview()->previewHandle, 0u);
  EXPECT_TRUE(KLCurrentPreview()->imageArea->hasImage());

  // OK hands over the described media.
  dlg->accept();
  EXPECT_FALSE(dlg->isVisible());
  EXPECT_NEAR(target.end, 1200.0, 1.0);
}

TEST_F(ChooserLongFile, ClosedAndDestroyedWhileAFileIsRead)
{
  struct Way {
    const char* name;
    void (*close)(KLChooseMediaDlg*);
  };
  const Way ways[] = {
      {"OK", [](KLChooseMediaDlg* d) { d->buttonOK->click(); }},
      {"Cancel", [](KLChooseMediaDlg* d) { d->buttonCancel->click(); }},
      {"close button", [](KLChooseMediaDlg* d) { d->close(); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    if (!dlg) open();
    dlg->listDir->setCurrentItem(entry("long.mpg"));
    ASSERT_TRUE(preview()->describing());
    way.close(dlg);
    EXPECT_FALSE(dlg->isVisible());
    // Destroying it waits for the reading thread, which opens nothing that
    // stays open.
    delete dlg;
    EXPECT_EQ(KLCurrentPreview(), nullptr);
    QCoreApplication::processEvents();
  }
}

// A file no format reads shows no times: not those of the file shown before.
TEST_F(ChooserLongFile, AFileThatCannotBeReadShowsNoTimesOfTheOneBefore)
{
  const std::string bad = dir + "/bad.mpg";
  FILE* f = std::fopen(bad.c_str(), "wb");
  ASSERT_TRUE(f);
  std::fputs("no MPEG at all, a few words", f);
  std::fclose(f);
  dlg->postRefresh();
  ASSERT_TRUE(spinUntil([&] { return entry("bad.mpg") != nullptr; }, 30000));
  auto outText = [&] { return preview()->trimBar->findChild<QAbstractButton*>("tbb_txtout")->text().trimmed(); };
  dlg->listDir->setCurrentItem(entry("short.mpg"));
  ASSERT_TRUE(spinUntil([&] { return !preview()->describing(); }, 120000));
  ASSERT_EQ(outText(), "00:00:01:00");
  dlg->listDir->setCurrentItem(entry("bad.mpg"));
  ASSERT_TRUE(spinUntil([&] { return !preview()->describing(); }, 120000));
  EXPECT_EQ(preview()->trimBar->seekBar->end, 0.0);
  EXPECT_EQ(outText(), "00:00:00:00");
  EXPECT_FALSE(preview()->trimBar->isEnabled());
  dlg->accept();
  EXPECT_STREQ(QFileInfo(QString::fromLocal8Bit(target.path)).fileName().toLocal8Bit().constData(), "bad.mpg");
  EXPECT_EQ(target.end, 0.0);
  std::remove(bad.c_str());
}

TEST_F(ChooserLongFile, OpensWithNoLabelCut)
{
  // The size the dialog starts at, but no label, check box or button cut.
  EXPECT_GE(dlg->width(), 426);
  EXPECT_GE(dlg->height(), 410);
  const QList<QWidget*> shown = dlg->findChildren<QWidget*>();
  int checked = 0;
  for (QWidget* w : shown) {
    if (!w->isVisible() || !(qobject_cast<QLabel*>(w) || qobject_cast<QCheckBox*>(w) || qobject_cast<QPushButton*>(w)))
      continue;
    ++checked;
    EXPECT_GE(w->width(), w->minimumSizeHint().width()) << w->objectName().toStdString();
    if (qobject_cast<QCheckBox*>(w)) {
      EXPECT_GE(w->width(), w->sizeHint().width()) << w->objectName().toStdString();
    }
  }
  EXPECT_GE(checked, 8);
  // The player's time texts side by side, none over another.
  auto* bar = preview()->trimBar;
  for (const char* name : {"tbb_txtin", "tbb_txtcur", "tbb_txtout"}) {
    auto* time = bar->findChild<QWidget*>(QLatin1String(name));
    ASSERT_TRUE(time) << name;
    EXPECT_GE(time->width(), time->sizeHint().width()) << name;
  }
  // Nor can it be made so small that one is cut.
  EXPECT_GE(dlg->minimumWidth(), dlg->minimumSizeHint().width());
  EXPECT_GE(dlg->minimumHeight(), dlg->minimumSizeHint().height());
  dlg->grab().save(QStringLiteral("/tmp/chooser.png"));
}

} // namespace
