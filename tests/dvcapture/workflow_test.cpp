// The capture window's workflow with simulated camcorders: the device list,
// the overwrite question, recording into the chosen file, the hand-off to the
// browser's folder "Captured", the next name, and what the window keeps
// still while it records.
#include "camfixture.h"

#include "command.h"
#include "klsafefile.h"

#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QRegularExpression>

using namespace dvtest;

namespace {

class Workflow : public Capture {
protected:
  static void touch(const QString& path, const QByteArray& bytes = "x")
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }

  static QComboBox* devices(KVDSDvGrabDlg* w) { return child<QComboBox>(w, "mpCaptureDeviceCombo"); }
  static QComboBox* dirs(KVDSDvGrabDlg* w) { return child<QComboBox>(w, "mpCaptureDirCombo"); }
  static QComboBox* names(KVDSDvGrabDlg* w) { return child<QComboBox>(w, "mpCaptureFileCombo"); }
  static QPushButton* button(KVDSDvGrabDlg* w, const char* name) { return child<QPushButton>(w, name); }

  static QStringList items(QComboBox* c)
  {
    QStringList out;
    for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
    return out;
  }

  // Picks a row the way the user does.
  static void pick(QComboBox* c, int row)
  {
    c->setCurrentIndex(row);
    emit c->activated(row);
  }

  // Records n frame periods; the frames the camcorder delivered meanwhile.
  long record(KVDSDvGrabDlg* w, fg::SimulatedCamcorder& cam, int n)
  {
    const long before = cam.deliveredCount();
    button(w, "mpHDDRecStartBtn")->click();
    EXPECT_EQ(w->recordState(), 2);
    play(cam, n);
    const long delivered = cam.deliveredCount() - before;
    button(w, "mpHDDRecStopBtn")->click();
    EXPECT_EQ(w->recordState(), 0);
    return delivered;
  }
};

TEST_F(Workflow, TheDeviceListFindsTheSavedDeviceAndLosesAVanishedOne)
{
  addCamcorder();
  addCamcorder("@device:sim:dv-camcorder-2");

  // No device chosen: no path, the info line without frame size.
  KVDSDvGrabDlg* w = open();
  EXPECT_EQ(items(devices(w)), (QStringList{"-Select Device-", "DV Cam/VCR - Sony", "DV Cam/VCR - Sony"}));
  EXPECT_EQ(devices(w)->currentIndex(), 0);
  EXPECT_EQ(devices(w)->toolTip(), "-Select Device-");
  EXPECT_EQ(child<QLabel>(w, "mpCaptureInfoDispLbl")->text(), "DV NTSC ");
  EXPECT_FALSE(previewing(w));
  EXPECT_FALSE(button(w, "mpHDDRecStartBtn")->isEnabled());
  EXPECT_FALSE(button(w, "mpHDDRecStopBtn")->isEnabled());
  EXPECT_TRUE(button(w, "mpRCPlayBtn")->isHidden());
  pick(child<QComboBox>(w, "mpCaptureStandardCombo"), 1);
  EXPECT_EQ(child<QLabel>(w, "mpCaptureInfoDispLbl")->text(), "DV PAL ");

  // Choosing the second camcorder previews it.
  pick(devices(w), 2);
  EXPECT_EQ(w->deviceName(), "@device:sim:dv-camcorder-2");
  EXPECT_EQ(w->deviceRow(), 2);
  EXPECT_TRUE(previewing(w));
  EXPECT_EQ(child<QLabel>(w, "mpCaptureInfoDispLbl")->text(), "DV PAL 720x576");
  EXPECT_TRUE(button(w, "mpHDDRecStartBtn")->isEnabled());
  EXPECT_FALSE(button(w, "mpHDDRecStopBtn")->isEnabled());
  EXPECT_FALSE(button(w, "mpRCPlayBtn")->isHidden());
  EXPECT_TRUE(button(w, "mpRCPlayBtn")->isEnabled());
  // Back to no device: no path.
  pick(devices(w), 0);
  EXPECT_TRUE(w->deviceName().isEmpty());
  EXPECT_FALSE(previewing(w));
  EXPECT_TRUE(button(w, "mpRCPlayBtn")->isHidden());
  pick(devices(w), 2);
  ASSERT_TRUE(previewing(w));
  w->close();
  settle();

  // Opened again, the saved device is found in its row.
  w = open();
  EXPECT_EQ(devices(w)->currentIndex(), 2);
  EXPECT_EQ(devices(w)->toolTip(), "DV Cam/VCR - Sony");
  EXPECT_TRUE(previewing(w));

  // Gone at the next refresh: the path goes down and the name empties.
  fg::ClearSimulatedDevices();
  addCamcorder();
  button(w, "mpCaptureDeviceRefreshBtn")->click();
  EXPECT_EQ(items(devices(w)), (QStringList{"-Select Device-", "DV Cam/VCR - Sony"}));
  EXPECT_EQ(devices(w)->currentIndex(), 0);
  EXPECT_EQ(devices(w)->toolTip(), "-Select Device-");
  EXPECT_TRUE(w->deviceName().isEmpty());
  EXPECT_EQ(w->deviceClass(), 0);
  ASSERT_TRUE(w->graphFactory());
  EXPECT_EQ(w->graphFactory()->graph, nullptr);
  EXPECT_TRUE(asker.boxes.empty());
}

TEST_F(Workflow, TheInfoLineNamesTheLineSystemTheCamcorderRecords)
{
  // A camcorder records its own system whatever the standard list showed,
  // and the list then names that system too.
  struct Case {
    bool is625;
    int standardRow;
    const char* name;
    const char* info;
    const char* standard;
  } cases[] = {{true, 0, "pal", "DV PAL 720x576", "PAL"}, {false, 1, "ntsc", "DV NTSC 720x480", "NTSC"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    fg::ClearSimulatedDevices();
    fg::SimulatedCamcorder::Options o;
    o.is625 = c.is625;
    auto cam = std::make_shared<fg::SimulatedCamcorder>(o);
    fg::AddSimulatedDevice(fg::SimulatedCamcorderDevice(cam, kCamName));
    choose(kCamName, c.name);
    KVDSDvGrabDlg* w = open();
    ASSERT_TRUE(previewing(w));
    QComboBox* standard = child<QComboBox>(w, "mpCaptureStandardCombo");
    EXPECT_EQ(standard->currentText().toStdString(), c.standard);
    pick(standard, c.standardRow);
    EXPECT_EQ(child<QLabel>(w, "mpCaptureInfoDispLbl")->text().toStdString(), c.info);
    EXPECT_EQ(standard->currentText().toStdString(), c.standard);
    // Recorded and back to the preview of the next name: the same.
    record(w, *cam, 3);
    EXPECT_EQ(child<QLabel>(w, "mpCaptureInfoDispLbl")->text().toStdString(), c.info);
    EXPECT_EQ(standard->currentText().toStdString(), c.standard);
    if (c.is625) saveShot(w, "dvcapture-info-pal");
    w->close();
    settle();
  }
}

TEST_F(Workflow, OverwritingAsksAndDeletesOnlyCaptureFiles)
{
  addCamcorder();
  for (const char* f : {"take.avi", "take01.avi", "take.txt", "take01.doc", "take001.avi", "takeover.dv"})
    touch(dir + "/" + f);
  choose(kCamName, "take");

  // No: the window says how to choose another name and builds nothing.
  asker.answer = QMessageBox::No;
  KVDSDvGrabDlg* w = open();
  ASSERT_EQ(asker.boxes.size(), 2u);
  EXPECT_EQ(asker.boxes[0].parent, w);
  EXPECT_EQ(asker.boxes[0].caption, "Overwriting Media Files");
  EXPECT_EQ(asker.boxes[0].text, "Do you want to overwrite '" + dir + "/take.avi'?");
  EXPECT_EQ(asker.boxes[0].buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Abort);
  EXPECT_EQ(asker.boxes[1].caption, "Reselect Capture Filename");
  EXPECT_EQ(asker.boxes[1].text, "To select another filename, you can use the directory and file browsing buttons");
  EXPECT_FALSE(previewing(w));
  EXPECT_FALSE(button(w, "mpHDDRecStartBtn")->isEnabled());
  EXPECT_EQ(files(dir).size(), 6);
  w->close();
  settle();

  // Yes: the capture files of the name go, everything else stays.
  asker.boxes.clear();
  asker.answer = QMessageBox::Yes;
  w = open();
  ASSERT_EQ(asker.boxes.size(), 1u);
  EXPECT_TRUE(previewing(w));
  // (The preview makes no file: the take's comes when it begins.)
  EXPECT_EQ(files(dir), (QStringList{"take.txt", "take001.avi", "take01.doc", "takeover.dv"}));

  // Closing clears the empty file the window's own path left, and nothing
  // else that is empty.
  touch(dir + "/empty.avi", QByteArray());
  w->close();
  settle();
  EXPECT_EQ(files(dir), (QStringList{"empty.avi", "take.txt", "take001.avi", "take01.doc", "takeover.dv"}));
}

TEST_F(Workflow, ARecordingIsHandedToTheBrowserAndTheNextNameIsProposed)
{
  auto cam = addCamcorder();
  choose(kCamName, "capture0001");
  KVDSDvGrabDlg* w = open();
  ASSERT_TRUE(previewing(w));
  const QString path = dir + "/capture0001.avi";
  EXPECT_EQ(w->capturePath(), path);
  // The tape plays in the preview before the recording starts.
  button(w, "mpRCPlayBtn")->click();
  shoot(w, *cam, "dv_capture_previewing");

  const long frames = record(w, *cam, 12);
  EXPECT_GT(frames, 8);
  int status = -1;
  const std::string probe = command::run(
      "ffprobe -v error -count_frames -show_entries stream=codec_name,width,height,r_frame_rate,nb_read_frames"
      " -of csv=p=0 " + command::quoted(path.toStdString()),
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(probe, "dvvideo,720,576,25/1," + std::to_string(frames) + "\npcm_s16le,0/0," + std::to_string(frames) + "\n")
      << probe;

  ASSERT_EQ(host.media.size(), 1u);
  EXPECT_EQ(host.media[0].folder, u"Captured");
  EXPECT_EQ(host.media[0].file, path.toStdU16String());
  EXPECT_EQ(names(w)->itemText(0), "capture0002");
  EXPECT_EQ(names(w)->currentIndex(), 0);
  EXPECT_EQ(w->capturePath(), dir + "/capture0002.avi");
  EXPECT_EQ(w->captureNameInUse(), "capture0002");
  EXPECT_TRUE(previewing(w));
  EXPECT_EQ(w->graphFactory()->captureFile, dir + "/capture0002.avi");
  EXPECT_TRUE(button(w, "mpHDDRecStartBtn")->isEnabled());
  EXPECT_FALSE(button(w, "mpHDDRecStartBtn")->isChecked());
  EXPECT_FALSE(button(w, "mpHDDRecStopBtn")->isEnabled());
  EXPECT_TRUE(asker.boxes.empty());
}

TEST_F(Workflow, ClosingWhileRecordingHandsTheFileOverAndKeepsTheNextName)
{
  auto cam = addCamcorder();
  choose(kCamName, "shut0001");
  KVDSDvGrabDlg* w = open();
  button(w, "mpHDDRecStartBtn")->click();
  play(*cam, 4);
  w->close();
  settle();
  ASSERT_EQ(host.media.size(), 1u);
  EXPECT_EQ(host.media[0].file, (dir + "/shut0001.avi").toStdU16String());
  EXPECT_TRUE(settingsLines().contains("File=shut0002"));
  // The follow-up path's file goes with the window.
  EXPECT_EQ(files(dir), QStringList{"shut0001.avi"});
}

TEST_F(Workflow, TheNextNameCountsOnPastTakenNames)
{
  struct Case {
    const char* name;
    std::vector<const char*> present;
    const char* next;
    bool previews;
  } cases[] = {
      {"take", {}, "take0001", true},
      {"capture0001", {"capture0002.txt", "capture000301.avi"}, "capture0004", true},
      {"x9999", {}, "x10000", true},
      {"y9998", {"y9999.avi"}, "y10000", true},
      {"z9999", {"z10000.avi"}, "z10000", false},
  };
  auto cam = addCamcorder();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    for (const char* f : c.present) touch(dir + "/" + f);
    choose(kCamName, c.name);
    KVDSDvGrabDlg* w = open();
    ASSERT_TRUE(previewing(w));
    record(w, *cam, 3);
    EXPECT_EQ(names(w)->currentText(), c.next);
    EXPECT_EQ(previewing(w), c.previews);
    w->close();
    settle();
  }
}

TEST_F(Workflow, ACaptureWithoutAFileIsNotHandedOver)
{
  auto cam = addCamcorder();
  choose(kCamName, "gone0001");
  KVDSDvGrabDlg* w = open();
  button(w, "mpHDDRecStartBtn")->click();
  play(*cam, 3);
  // The folder goes away under the recording: the file is never written.
  ASSERT_TRUE(QDir(dir).removeRecursively());
  button(w, "mpHDDRecStopBtn")->click();
  EXPECT_FALSE(QFileInfo::exists(dir + "/gone0001.avi"));
  EXPECT_TRUE(host.media.empty());
  // The user is told, not left to think the take was kept.
  ASSERT_EQ(asker.boxes.size(), 1u);
  EXPECT_EQ(asker.boxes[0].caption, "Capture Stopped");
  EXPECT_EQ(asker.boxes[0].text, "The capture folder " + QDir::toNativeSeparators(dir) +
                                     " is not there (renamed, removed or not mounted). Choose another folder to "
                                     "record. The capture has been stopped.\nNo frame of the recording could be kept.");
  EXPECT_EQ(names(w)->currentText(), "gone0002");
  EXPECT_EQ(w->capturePath(), dir + "/gone0002.avi");
}

TEST_F(Workflow, WhileRecordingTheChoicesSnapBackAndRefreshIsOff)
{
  auto cam = addCamcorder();
  addCamcorder("@device:sim:dv-camcorder-2");
  choose(kCamName, "rec0001");
  KVDSDvGrabDlg* w = open();
  const QString other = QString::fromStdString(tavTestHome()) + "/other";
  QDir().mkpath(other);
  // A second folder in the list, chosen and left again.
  dirs(w)->insertItem(0, other);
  pick(dirs(w), 0);
  EXPECT_EQ(w->captureDirInUse(), other);
  pick(dirs(w), 1);
  ASSERT_EQ(w->captureDirInUse(), dir);
  ASSERT_TRUE(previewing(w));

  button(w, "mpHDDRecStartBtn")->click();
  EXPECT_FALSE(button(w, "mpCaptureDeviceRefreshBtn")->isEnabled());
  EXPECT_TRUE(button(w, "mpHDDRecStartBtn")->isChecked());
  EXPECT_FALSE(button(w, "mpHDDRecStartBtn")->isEnabled());
  EXPECT_TRUE(button(w, "mpHDDRecStopBtn")->isEnabled());
  play(*cam, 5);
  KVGraphFactory* f = w->graphFactory();
  KVGraphBase* graph = f->graph;

  pick(devices(w), 2);
  EXPECT_EQ(devices(w)->currentIndex(), 1);
  EXPECT_EQ(w->deviceName(), kCamName);
  pick(dirs(w), 0);
  EXPECT_EQ(dirs(w)->currentText(), dir);
  names(w)->insertItem(0, "elsewhere");
  pick(names(w), 0);
  EXPECT_EQ(names(w)->currentText(), "rec0001");
  w->slotRefreshCaptureDeviceList();
  EXPECT_EQ(f->graph, graph);
  EXPECT_EQ(w->recordState(), 2);
  play(*cam, 5);

  button(w, "mpHDDRecStopBtn")->click();
  ASSERT_EQ(host.media.size(), 1u);
  EXPECT_EQ(host.media[0].file, (dir + "/rec0001.avi").toStdU16String());
  EXPECT_TRUE(button(w, "mpCaptureDeviceRefreshBtn")->isEnabled());
}

TEST_F(Workflow, EmptyEntriesRestoreAndTheFileDialogSplitsItsAnswer)
{
  addCamcorder();
  choose(kCamName, "take0001");
  KVDSDvGrabDlg* w = open();
  // An empty entry gives back what is in use.
  dirs(w)->insertItem(0, QString());
  pick(dirs(w), 0);
  EXPECT_EQ(dirs(w)->currentText(), dir);
  names(w)->insertItem(0, QString());
  pick(names(w), 0);
  EXPECT_EQ(names(w)->currentText(), "take0001");

  struct Answers : ScriptedAsker {
    QString file, folder, start, filter, dialogName, caption;
    QWidget* parent = nullptr;
    QString saveFileName(QWidget* p, const QString& c, const QString& s, const QString& f, const QString& n) override
    {
      parent = p, caption = c, start = s, filter = f, dialogName = n;
      return file;
    }
    QString existingDirectory(QWidget* p, const QString& c, const QString& s) override
    {
      parent = p, caption = c, start = s;
      return folder;
    }
  } answers;
  KVToolAskerSet(&answers);
  const QString clips = QString::fromStdString(tavTestHome()) + "/clips";
  QDir().mkpath(clips);
  answers.file = clips + "/take.mov";
  button(w, "mpCaptureFileBrowseBtn")->click();
  EXPECT_EQ(answers.parent, w);
  EXPECT_EQ(answers.caption, "Choose a file");
  EXPECT_EQ(answers.start, dir + "/take0001.avi");
  EXPECT_EQ(answers.filter, "DV AVI files (*.avi)");
  EXPECT_EQ(answers.dialogName, "Capture File Dialog");
  EXPECT_EQ(dirs(w)->currentText(), clips);
  EXPECT_EQ(names(w)->currentText(), "take");
  EXPECT_EQ(w->capturePath(), clips + "/take.avi");
  EXPECT_EQ(w->graphFactory()->captureFile, clips + "/take.avi");

  // Cancelled: nothing changes. Chosen: the folder with the name in use.
  button(w, "mpCaptureDirBrowseBtn")->click();
  EXPECT_EQ(answers.parent, nullptr);
  EXPECT_EQ(answers.caption, "Choose Media Files Directory");
  EXPECT_EQ(answers.start, clips);
  EXPECT_EQ(w->capturePath(), clips + "/take.avi");
  answers.folder = dir;
  button(w, "mpCaptureDirBrowseBtn")->click();
  EXPECT_EQ(w->capturePath(), dir + "/take.avi");
  EXPECT_TRUE(previewing(w));
  KVToolAskerSet(&asker);
}

} // namespace

// A name that only another writer's new file holds (another program's take
// under way) is that writer's: choosing a device moves on to the next free
// name rather than asking to overwrite a file that is not there yet.
TEST_F(Workflow, ANameOnlyAnotherWritersNewFileHoldsIsNotOfferedForOverwriting)
{
  addCamcorder();
  addCamcorder("@device:sim:dv-camcorder-2");
  choose(kCamName, "same");
  KVDSDvGrabDlg* w = open();
  ASSERT_TRUE(previewing(w));
  // Its writer holds it as any other process would.
  KLSafeFile other(QFile::encodeName(dir + "/same.avi").constData());
  ASSERT_TRUE(other.file());
  asker.boxes.clear();
  pick(devices(w), 2);
  EXPECT_TRUE(asker.boxes.empty()) << (asker.boxes.empty() ? "" : asker.boxes[0].text.toStdString());
  EXPECT_EQ(names(w)->currentText(), "same0001");
  EXPECT_TRUE(previewing(w));
  EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(other.tempName())));
}
