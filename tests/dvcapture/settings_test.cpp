// The window's settings file "kv_capture.ini": what a file the test writes
// gives the window, and what the window writes back when it hides.
#include "toolhost.h"

#include <QDir>
#include <QFileInfo>
#include <QCheckBox>
#include <QComboBox>
#include <QSpinBox>

using namespace dvtest;

namespace {

// Each test runs one part of the same round: it puts text in the settings file, makes a window
// that takes its values from it, reads the widgets by object name, and where saving matters hides
// or closes the window and reads the lines back. The host, the asker and the file helpers come
// from the fixture. A test that needs a saved file must show the window first, because the writing
// happens when it hides.
class Settings : public Fixture {
protected:
  // The caller ends the window, either with delete or with close() followed by settle(), not with
  // both: after a close and a settle the window is gone.
  KVDSDvGrabDlg* make(KLInstance* inst) { return new KVDSDvGrabDlg(-1, inst, nullptr); }
  KVDSDvGrabDlg* make() { return make(&host.inst); }

  static QStringList listItems(QWidget* w, const char* name)
  {
    QStringList out;
    auto* c = child<QComboBox>(w, name);
    for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
    return out;
  }
  static int spin(QWidget* w, const char* name) { return child<QSpinBox>(w, name)->value(); }
  static bool checked(QWidget* w, const char* name) { return child<QCheckBox>(w, name)->isChecked(); }
  // The row in the list, not a size; the file's Split key holds this same row number.
  static int splitRow(QWidget* w) { return child<QComboBox>(w, "mpHDDRecSplitSizeCombo")->currentIndex(); }

  static QString home() { return QString::fromStdString(tavTestHome()); }
};

TEST_F(Settings, NoFileGivesTheDefaults)
{
  KVDSDvGrabDlg* w = make();
  // Whole lists are compared, so a second entry in the folder or name list would fail the test as
  // well.
  EXPECT_EQ(listItems(w, "mpCaptureDirCombo"), QStringList{home()});
  EXPECT_EQ(listItems(w, "mpCaptureFileCombo"), QStringList{"capture0001"});
  EXPECT_FALSE(checked(w, "mpHDDRecTimerCheck"));
  EXPECT_FALSE(checked(w, "mpHDDRecSceneDetectCheck"));
  EXPECT_EQ(spin(w, "mpHDDRecTimerHrsSpin"), 2);
  EXPECT_EQ(spin(w, "mpHDDRecTimerMinSpin"), 0);
  EXPECT_EQ(spin(w, "mpHDDRecTimerSecSpin"), 0);
  // Two hours, no minutes and no seconds: 2 * 3600 = 7200 seconds.
  EXPECT_EQ(w->timerDuration(), 7200);
  EXPECT_EQ(splitRow(w), 0);
  EXPECT_TRUE(w->deviceName().isEmpty());
  // The file is made, empty, when the window starts.
  EXPECT_TRUE(QFile::exists(settingsPath()));
  // Taking the defaults must not write them: the keys first appear when a window hides.
  EXPECT_TRUE(settingsLines().isEmpty());
}

TEST_F(Settings, WithoutAnInstanceTheWindowKeepsItsConstructionStateAndWritesNothing)
{
  KVDSDvGrabDlg* w = make(nullptr);
  EXPECT_TRUE(listItems(w, "mpCaptureDirCombo").isEmpty());
  EXPECT_TRUE(listItems(w, "mpCaptureFileCombo").isEmpty());
  // Zero here against two hours with an instance: the default timer comes with the loading of the
  // settings, not from building the widgets.
  EXPECT_EQ(spin(w, "mpHDDRecTimerHrsSpin"), 0);
  EXPECT_EQ(w->timerDuration(), 0);
  // Showing and closing takes the path that would normally save, so the missing file below proves
  // that the save is skipped without an instance.
  w->show();
  w->close();
  settle();
  EXPECT_TRUE(windows().empty());
  EXPECT_FALSE(QFile::exists(settingsPath()));
  EXPECT_TRUE(host.lines.empty());
}

TEST_F(Settings, PositionAndSizeOnlyWhenPosXIsNotMinusOne)
{
  // The toolkit's own placement of a window without settings.
  KVDSDvGrabDlg* plain = make();
  plain->show();
  QCoreApplication::processEvents();
  // Read after the events have run, so that it is the placement of a window really shown; the case
  // with PosX=-1 must land on the same rectangle.
  const QRect toolkit = plain->geometry();
  delete plain;

  // The second case leaves out the size and gets 400 by 300. In the third, PosX=-1 discards the
  // whole placement, the valid PosY and the 900 by 700 size included, so its rectangle stays empty
  // and is not compared.
  struct Case {
    const char* file;
    bool placed;
    QRect geometry;
  } cases[] = {
      {"[Capture]\nPosX=100\nPosY=120\nSizeX=700\nSizeY=500\n", true, QRect(100, 120, 700, 500)},
      {"[Capture]\nPosX=30\nPosY=40\n", true, QRect(30, 40, 400, 300)},
      {"[Capture]\nPosX=-1\nPosY=120\nSizeX=900\nSizeY=700\n", false, {}},
  };
  for (const Case& c : cases) {
    writeSettings(QString::fromLatin1(c.file));
    KVDSDvGrabDlg* w = make();
    w->show();
    QCoreApplication::processEvents();
    if (c.placed) {
      // The window never gets smaller than its minimum size.
      const QRect expected(c.geometry.topLeft(), c.geometry.size().expandedTo(QSize(320, 240)));
      EXPECT_EQ(w->geometry(), expected) << c.file;
    } else {
      EXPECT_EQ(w->geometry(), toolkit) << c.file;
    }
    delete w;
  }
}

TEST_F(Settings, ValuesAreRestoredAsTheyWereWritten)
{
  // Only "true" in lower case and "1" switch a box on; "TRUE", "yes", "2" and an empty value leave
  // it off. Blanks around the key and the value do not count, as the last case shows.
  struct Case {
    const char* line;
    bool timer, scene;
    int split;
  } cases[] = {
      {"Timer=true\nScene=true\nSplit=3", true, true, 3},
      {"Timer=1\nScene=1\nSplit=4", true, true, 4},
      {"Timer=false\nScene=0\nSplit=0", false, false, 0},
      {"Timer=TRUE\nScene=yes\nSplit=7", false, false, 0}, // no such row: the first stays
      {"Timer=2\nScene=\nSplit=x", false, false, 0},       // not a number: row 0
      {"Timer = true \nScene= 1\nSplit= 2 ", true, true, 2},
  };
  for (const Case& c : cases) {
    writeSettings(QStringLiteral("[Capture]\n") + QString::fromLatin1(c.line) + QStringLiteral("\n"));
    KVDSDvGrabDlg* w = make();
    EXPECT_EQ(checked(w, "mpHDDRecTimerCheck"), c.timer) << c.line;
    EXPECT_EQ(checked(w, "mpHDDRecSceneDetectCheck"), c.scene) << c.line;
    EXPECT_EQ(splitRow(w), c.split) << c.line;
    delete w;
  }

  // The texts are taken as they stand: the test neither adds such a device nor makes the folder,
  // and the number at the end of the file name is not moved on.
  writeSettings(QStringLiteral("[Capture]\nDevice=DV Cam/VCR - Sony\nDir=/media/clips\nFile=wedding0007\n"));
  KVDSDvGrabDlg* w = make();
  EXPECT_EQ(w->deviceName(), "DV Cam/VCR - Sony");
  EXPECT_EQ(listItems(w, "mpCaptureDirCombo"), QStringList{"/media/clips"});
  EXPECT_EQ(listItems(w, "mpCaptureFileCombo"), QStringList{"wedding0007"});
  delete w;
}

TEST_F(Settings, RestoredTimerSetsTheDurationWithoutTouchingTheSpins)
{
  // The duration is hours * 3600 + minutes * 60 + seconds, so 1:30:00 gives 5400. Text that is no
  // number counts as 0, which leaves 0:01:01, or 61. In the last case 150, 75 and -3 become 99, 59
  // and 0, giving 359940 and not a sum of the raw values.
  struct Case {
    const char* file;
    int hours, minutes, seconds, duration;
  } cases[] = {
      {"TmrHrs=1\nTmrMin=30\nTmrSec=0", 1, 30, 0, 5400},
      {"TmrHrs=0\nTmrMin=0\nTmrSec=5", 0, 0, 5, 5},
      {"TmrHrs=abc\nTmrMin=1\nTmrSec=1", 0, 1, 1, 61},
      // Beyond the spins' ranges: the timer is what the spins can show.
      {"TmrHrs=150\nTmrMin=75\nTmrSec=-3", 99, 59, 0, 99 * 3600 + 59 * 60},
  };
  for (const Case& c : cases) {
    writeSettings(QStringLiteral("[Capture]\n") + QString::fromLatin1(c.file) + QStringLiteral("\n"));
    KVDSDvGrabDlg* w = make();
    EXPECT_EQ(spin(w, "mpHDDRecTimerHrsSpin"), c.hours) << c.file;
    EXPECT_EQ(spin(w, "mpHDDRecTimerMinSpin"), c.minutes) << c.file;
    EXPECT_EQ(spin(w, "mpHDDRecTimerSecSpin"), c.seconds) << c.file;
    // The window's own numbers are checked beside the spins, since a clamped value has to reach
    // both.
    EXPECT_EQ(w->timerHours(), c.hours) << c.file;
    EXPECT_EQ(w->timerMinutes(), c.minutes) << c.file;
    EXPECT_EQ(w->timerSeconds(), c.seconds) << c.file;
    EXPECT_EQ(w->timerDuration(), c.duration) << c.file;
    delete w;
  }
}

TEST_F(Settings, HidingWritesEveryKeyInOrder)
{
  // Device, Dir and File are left out on purpose, to show where missing keys are added, and the
  // switches are written as 1 to show that they come back as "true".
  writeSettings(QStringLiteral("[Capture]\nPosX=40\nPosY=50\nSizeX=800\nSizeY=600\nTimer=1\nScene=1\n"
                               "TmrHrs=0\nTmrMin=45\nTmrSec=30\nSplit=2\n"));
  KVDSDvGrabDlg* w = make();
  w->show();
  QCoreApplication::processEvents();
  // Taken while the window is still up; the check against 40, 50, 800, 600 further down ties it to
  // the file's values.
  const QRect g = w->geometry();
  // Hiding alone must save; no close is involved.
  w->hide();
  // The keys the file held keep their places; the others follow in the
  // window's order.
  const QStringList expected = {
      "# Config File",
      "[Capture]",
      QStringLiteral("PosX=%1").arg(g.x()),
      QStringLiteral("PosY=%1").arg(g.y()),
      QStringLiteral("SizeX=%1").arg(g.width()),
      QStringLiteral("SizeY=%1").arg(g.height()),
      "Timer=true",
      "Scene=true",
      "TmrHrs=0",
      "TmrMin=45",
      "TmrSec=30",
      "Split=2",
      "Device=",
      "Dir=" + home(),
      "File=capture0001",
  };
  EXPECT_EQ(settingsLines(), expected);
  EXPECT_EQ(g, QRect(40, 50, 800, 600));
  delete w;

  // A fresh file: every key in the window's order, booleans as words.
  QFile::remove(settingsPath());
  w = make();
  w->show();
  child<QCheckBox>(w, "mpHDDRecSceneDetectCheck")->setChecked(true);
  child<QSpinBox>(w, "mpHDDRecTimerSecSpin")->setValue(9);
  QCoreApplication::processEvents();
  w->close();
  settle();
  QStringList keys;
  // The first two lines are the heading comment and the group name. From the rest only the text
  // before the equals sign is kept, so the order is judged apart from the values.
  for (const QString& l : settingsLines().mid(2)) keys << l.section(QLatin1Char('='), 0, 0);
  EXPECT_EQ(keys, (QStringList{"PosX", "PosY", "SizeX", "SizeY", "Device", "Dir", "File", "Timer", "TmrHrs",
                               "TmrMin", "TmrSec", "Split", "Scene"}));
  const QStringList lines = settingsLines();
  EXPECT_TRUE(lines.contains("Timer=false"));
  EXPECT_TRUE(lines.contains("Scene=true"));
  // The hours were not touched, so the default of 2 is saved beside the changed seconds.
  EXPECT_TRUE(lines.contains("TmrHrs=2"));
  EXPECT_TRUE(lines.contains("TmrSec=9"));
  EXPECT_TRUE(lines.contains("Split=0"));
}

TEST_F(Settings, ASettingsFileThatCannotBeWrittenIsReportedAndLeftAsItWas)
{
  // A folder where the file should be: nothing can replace it.
  ASSERT_TRUE(QDir().mkpath(settingsPath()));
  KVDSDvGrabDlg* w = make();
  w->show();
  QCoreApplication::processEvents();
  // Opening the window says nothing; the failure is told only when the close tries to save.
  EXPECT_TRUE(asker.boxes.empty());
  w->close();
  settle();
  // An assertion that ends the test, because the next lines read the first box.
  ASSERT_EQ(asker.boxes.size(), 1u);
  EXPECT_EQ(asker.boxes[0].kind, KVToolAsker::Warning);
  EXPECT_EQ(asker.boxes[0].text, QStringLiteral("The settings could not be saved to \"%1\".").arg(settingsPath()));
  EXPECT_TRUE(QFileInfo(settingsPath()).isDir());
  // Frees the path again, as a folder left there would block the settings file.
  QDir(settingsPath()).removeRecursively();
}

TEST_F(Settings, DollarSignsSurviveACloseAndANewStart)
{
  // Variables the settings file would otherwise expand.
  qputenv("CAPTURE", "/elsewhere");
  // Three kinds of dollar: one before the name of a variable that is set, a pair that must stay a
  // pair, and one at the very end.
  const QString dir = home() + QStringLiteral("/$CAPTURE/a$$b$");
  const QString name = QStringLiteral("take$1");
  const QString device = QStringLiteral("DV $HOME Cam");
  // In the file each dollar is doubled, so "take$1" is written "take$$1" and "a$$b$" becomes
  // "a$$$$b$$". The replacing works on copies, which keeps the plain texts for the comparisons.
  writeSettings(QStringLiteral("[Capture]\nDir=%1\nFile=%2\nDevice=%3\n")
                    .arg(QString(dir).replace("$", "$$"), QString(name).replace("$", "$$"),
                         QString(device).replace("$", "$$")));
  // The first start reads what the test wrote, the second what the first window saved. A save that
  // forgot the doubling would show only in the second.
  for (int start = 0; start < 2; ++start) {
    KVDSDvGrabDlg* w = make();
    EXPECT_EQ(listItems(w, "mpCaptureDirCombo"), QStringList{dir}) << start;
    EXPECT_EQ(listItems(w, "mpCaptureFileCombo"), QStringList{name}) << start;
    EXPECT_EQ(w->deviceName(), device) << start;
    w->show();
    w->close();
    settle();
  }
  EXPECT_TRUE(settingsLines().contains("File=take$$1"));
  // The variable belongs to the whole process and would otherwise reach the tests that run after
  // this one.
  qunsetenv("CAPTURE");
}

} // namespace
