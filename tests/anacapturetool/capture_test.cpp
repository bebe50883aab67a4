// Capturing through the window: the output file, record and stop, the
// statistics, the captured AVI read back by ffprobe and handed to the
// browser, the engine's notifications and the start failures' texts.
#include "toolfixture.h"

#include "command.h"

#include "kltransinplace.h"

#include <QRegularExpression>
#include <QTest>

#include <unistd.h>

using namespace anatest;

namespace {

// The helpers find the controls by object name, so renaming a widget in the window breaks these
// tests without a compile error.
QPushButton* record(QWidget* w) { return child<QPushButton>(w, "pRecordButton"); }
QPushButton* stop(QWidget* w) { return child<QPushButton>(w, "pStopButton"); }
QString stats(QWidget* w) { return child<QLabel>(w, "pStatisticsLabel")->text(); }

// Runs ffprobe and returns its output as text. The csv option with p=0 leaves only the bare
// values, each line ending in a newline, hence "avi\n" below. The argument what may hold several
// options and goes in as it stands, while the file name is quoted because it may contain blanks.
std::string probe(const std::string& file, const std::string& what)
{
  return command::run("ffprobe -v error " + what + " -of csv=p=0 " + command::quoted(file));
}

} // namespace

class Capture : public Fixture {
protected:
  // A window with the simulated board and sound device chosen and the
  // output file set.
  KVAnalogCaptureDlg* ready(const QString& base = QStringLiteral("take"))
  {
    // The combos are set by position, so they depend on the order in which the fixture's devices
    // are listed.
    KVAnalogCaptureDlg* w = open();
    choose(w, "pVideoDeviceCombo", 2);
    choose(w, "pAudioDeviceCombo", 1);
    // The answer must be queued before the click, because the click asks for the file name at
    // once. The window keeps the name without ".avi", which comes back in actualFileName() once a
    // take runs.
    asker.saveAnswers.push_back(dir + QLatin1Char('/') + base + QStringLiteral(".avi"));
    child<QPushButton>(w, "pFileButton")->click();
    return w;
  }
};

TEST_F(Capture, RecordThenStopWritesTheFileAndHandsItToTheBrowser)
{
  KVAnalogCaptureDlg* w = ready();
  EXPECT_EQ(asker.saveFilter, QStringLiteral("Videos (*.avi *.mpg)"));
  // The stored name is UTF-8 without the extension, while the edit field shows the same path as
  // text.
  EXPECT_EQ(w->fileName(), (dir + QStringLiteral("/take")).toUtf8());
  EXPECT_EQ(child<QLineEdit>(w, "pFileEdit")->text(), dir + QStringLiteral("/take"));
  // The board runs before recording starts, so the picture saved next shows the preview alone.
  runBoard(200);
  dvtest::saveShot(w, "anacapture_preview");

  record(w)->click();
  ASSERT_TRUE(w->capturing()) << asker.texts().join(QLatin1Char('|')).toStdString();
  EXPECT_TRUE(record(w)->isChecked());
  EXPECT_FALSE(combo(w, "pVideoDeviceCombo")->isEnabled());
  EXPECT_FALSE(child<QWidget>(w, "pFileButton")->isEnabled());
  EXPECT_TRUE(w->actualFileName().endsWith(".avi")) << w->actualFileName().constData();
  // Before the first frame: nothing lost, nothing per second.
  w->slotShowStatistics();
  EXPECT_EQ(stats(w), QStringLiteral("Captured Frames: 0.00, Dropped Frames: 0.00, Loss: 0.00 %\n"
                                     "Framerate: 0.00 fps, Datarate: 0.00 MB/sec\nWritten: 0.00 MB"));
  runBoard(1000);
  w->slotShowStatistics();
  EXPECT_TRUE(stats(w).startsWith(QStringLiteral("Captured Frames: "))) << stats(w).toStdString();
  EXPECT_FALSE(stats(w).startsWith(QStringLiteral("Captured Frames: 0.00,"))) << stats(w).toStdString();
  EXPECT_NE(child<QLabel>(w, "pTimerDisplay")->text(), QString());
  dvtest::saveShot(w, "anacapture_capturing");

  // A resize while capturing leaves the preview alone.
  const int width = w->previewParams().width;
  w->resize(w->width() + 200, w->height() + 100);
  settle();
  EXPECT_EQ(w->previewParams().width, width);

  stop(w)->click();
  EXPECT_FALSE(w->capturing());
  EXPECT_TRUE(stop(w)->isChecked());
  EXPECT_TRUE(combo(w, "pVideoDeviceCombo")->isEnabled());
  // Exactly one file is handed over for the take, and it has to be the one the window named while
  // recording.
  ASSERT_EQ(captured().size(), 1u);
  EXPECT_EQ(captured()[0], w->actualFileName().toStdString());
  const std::string file = captured()[0];
  EXPECT_EQ(probe(file, "-show_entries format=format_name"), "avi\n");
  // With count_frames ffprobe reads the stream through and counts its pictures instead of
  // believing the header. If it fails, its empty output becomes 0 and the check below fails.
  const int frames = std::atoi(
      probe(file, "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames").c_str());
  EXPECT_GT(frames, 10);
  // A take that goes well must not show any message box from start to end.
  EXPECT_TRUE(asker.boxes.empty()) << asker.texts().join(QLatin1Char('|')).toStdString();
}

TEST_F(Capture, RecordWithoutFileAsksForOneAndOnlyPreviews)
{
  KVAnalogCaptureDlg* w = open();
  choose(w, "pVideoDeviceCombo", 2);
  // Cancelled: nothing changes.
  record(w)->click();
  // No answer is queued yet, so the save dialog counts as cancelled.
  EXPECT_EQ(asker.saveDialogs, 1);
  EXPECT_FALSE(w->capturing());
  EXPECT_TRUE(w->fileName().isEmpty());
  // Chosen: still only the preview; the next press captures.
  asker.saveAnswers.push_back(dir + QStringLiteral("/first.avi"));
  record(w)->click();
  EXPECT_EQ(asker.saveDialogs, 2);
  EXPECT_FALSE(w->capturing());
  EXPECT_TRUE(stop(w)->isChecked());
  record(w)->click();
  // The count stays at 2: with a name already chosen, the third press starts the take without
  // asking again.
  EXPECT_EQ(asker.saveDialogs, 2);
  EXPECT_TRUE(w->capturing());
  stop(w)->click();
  EXPECT_FALSE(w->capturing());
}

// The name is cut at the first dot of its last part, so "two.parts.mpg" becomes "two", while the
// dot in the folder "my.videos" stays. A name without a dot is kept whole.
TEST_F(Capture, TheOutputNameLosesItsExtensionNotItsFolders)
{
  KVAnalogCaptureDlg* w = open();
  choose(w, "pVideoDeviceCombo", 2);
  const QString dotted = dir + QStringLiteral("/my.videos");
  QDir().mkpath(dotted);
  struct Case {
    QString chosen, stored;
  } cases[] = {
      {dotted + QStringLiteral("/holiday.avi"), dotted + QStringLiteral("/holiday")},
      {dotted + QStringLiteral("/two.parts.mpg"), dotted + QStringLiteral("/two")},
      {dotted + QStringLiteral("/plain"), dotted + QStringLiteral("/plain")},
      {dotted + QStringLiteral("/Straße ü.avi"), dotted + QStringLiteral("/Straße ü")},
  };
  for (const Case& c : cases) {
    asker.saveAnswers.push_back(c.chosen);
    child<QPushButton>(w, "pFileButton")->click();
    EXPECT_EQ(w->fileName(), c.stored.toUtf8()) << c.chosen.toStdString();
    // The engine's own record must hold the same UTF-8 bytes as the window, since both are kept
    // separately and the take uses the record.
    EXPECT_EQ(QByteArray(w->captureParams().fileName), c.stored.toUtf8());
  }
  // The name with a character beyond ASCII is captured in that folder.
  record(w)->click();
  ASSERT_TRUE(w->capturing());
  runBoard(400);
  stop(w)->click();
  ASSERT_EQ(captured().size(), 1u);
  // The last case of the loop is still the chosen name, so the take lands in the dotted folder,
  // with ".avi" added again.
  EXPECT_EQ(QString::fromUtf8(captured()[0]), dotted + QStringLiteral("/Straße ü.avi"));
  EXPECT_TRUE(QFileInfo::exists(dotted + QStringLiteral("/Straße ü.avi")));

  // A path that does not fit the capture record is refused.
  const QString tooLong = dir + QLatin1Char('/') + QString(1100, QLatin1Char('a'));
  asker.saveAnswers.push_back(tooLong);
  child<QPushButton>(w, "pFileButton")->click();
  // value(0) gives an empty string when no box was shown, so a missing message fails the
  // comparison instead of reading past the list.
  EXPECT_EQ(asker.texts().value(0), QStringLiteral("Invalid file name!"));
  // A refused name leaves the earlier choice in place.
  EXPECT_EQ(w->fileName(), (dotted + QStringLiteral("/Straße ü")).toUtf8());
}

TEST_F(Capture, AnExistingFileAsksBeforeItIsOverwritten)
{
  QFile existing(dir + QStringLiteral("/old.avi"));
  ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
  // Only three bytes, so that the size check after the take can tell a new file from the old
  // content.
  existing.write("old");
  existing.close();
  KVAnalogCaptureDlg* w = open();
  choose(w, "pVideoDeviceCombo", 2);
  // Choosing it asks; No keeps the old choice (none).
  asker.answer = QMessageBox::No;
  // The question is answered from asker.answer, which must be set before the click just like the
  // queued file name.
  asker.saveAnswers.push_back(existing.fileName());
  child<QPushButton>(w, "pFileButton")->click();
  // The wording differs slightly from the question asked at the start of a take, so comparing the
  // whole text also tells which of the two was shown.
  EXPECT_EQ(asker.texts(), QStringList{QStringLiteral("File already exists !\nDo want to overwrite it ?")});
  EXPECT_EQ(asker.boxes[0].buttons, QMessageBox::Yes | QMessageBox::No);
  EXPECT_TRUE(w->fileName().isEmpty());
  asker.answer = QMessageBox::Yes;
  asker.saveAnswers.push_back(existing.fileName());
  child<QPushButton>(w, "pFileButton")->click();
  EXPECT_EQ(w->fileName(), (dir + QStringLiteral("/old")).toUtf8());

  // Starting asks again; Yes overwrites it.
  asker.boxes.clear();
  asker.answer = QMessageBox::Yes;
  record(w)->click();
  EXPECT_TRUE(w->capturing());
  // Yes holds for this start only: the flag stays 0 while the take runs, and the next press of
  // record asks again.
  EXPECT_EQ(w->captureParams().overwrite, 0);
  runBoard(400);
  stop(w)->click();
  EXPECT_GT(QFileInfo(existing.fileName()).size(), 100);
  EXPECT_TRUE(stats(w).startsWith(QStringLiteral("Captured Frames: "))) << stats(w).toStdString();

  // No is the user's own choice: the window returns quietly, with no figures
  // of the take before.
  asker.boxes.clear();
  asker.answer = QMessageBox::No;
  // The size is taken before the refused start, to show that No leaves the previous take
  // untouched.
  const qint64 kept = QFileInfo(existing.fileName()).size();
  record(w)->click();
  EXPECT_FALSE(w->capturing());
  EXPECT_EQ(asker.texts(), QStringList{QStringLiteral("File already exists !\nDo you want to overwrite it ?")});
  EXPECT_TRUE(stop(w)->isChecked());
  EXPECT_TRUE(combo(w, "pVideoDeviceCombo")->isEnabled());
  EXPECT_EQ(stats(w), QString());
  EXPECT_EQ(QFileInfo(existing.fileName()).size(), kept);
}

// A folder a take cannot go to is named with what is wrong with it, in the
// DV window's words; the figures of the take before go.
TEST_F(Capture, AFolderThatTakesNoTakeIsNamedWithWhatIsWrongWithIt)
{
  // This user may write to any folder the permissions shut: a system folder
  // is used.
  const QString missing = dir + QStringLiteral("/renamed"), shut = QStringLiteral("/proc/1");
  // Checks the premise first: if the user running the test could write there, the second case
  // would prove nothing.
  ASSERT_NE(::access(shut.toLocal8Bit().constData(), W_OK), 0);
  const struct {
    QString folder;
    QString says;
  } cases[] = {
      {missing, QStringLiteral("The capture folder %1 is not there (renamed, removed or not mounted). Choose "
                               "another folder to record.")
                    .arg(missing)},
      {shut, QStringLiteral("The capture folder %1 cannot be written to (").arg(shut)},
  };
  // A proper take comes first, so that there are figures in the statistics which the failed starts
  // then have to clear.
  KVAnalogCaptureDlg* w = ready();
  record(w)->click();
  ASSERT_TRUE(w->capturing());
  runBoard(400);
  stop(w)->click();
  ASSERT_FALSE(stats(w).isEmpty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.toStdString());
    asker.boxes.clear();
    asker.saveAnswers.push_back(c.folder + QStringLiteral("/take.avi"));
    child<QPushButton>(w, "pFileButton")->click();
    record(w)->click();
    EXPECT_FALSE(w->capturing());
    // The boxes were cleared before both clicks, so one box is all that choosing the folder and
    // pressing record may bring together. ASSERT protects the access to boxes[0] below.
    ASSERT_EQ(asker.boxes.size(), 1u);
    // Only the beginning is compared, because the second text goes on after its bracket with
    // details this test leaves open.
    EXPECT_TRUE(asker.boxes[0].text.startsWith(c.says)) << asker.boxes[0].text.toStdString();
    EXPECT_EQ(asker.boxes[0].kind, KVToolAsker::Critical);
    EXPECT_TRUE(stop(w)->isChecked());
    EXPECT_EQ(stats(w), QString());
  }
}

TEST_F(Capture, SoundOnlyCannotStart)
{
  KVAnalogCaptureDlg* w = open();
  choose(w, "pAudioDeviceCombo", 1);
  // With a sound device but no video device the record holds audio mode 2, the state in which
  // starting has to fail.
  EXPECT_EQ(w->captureParams().audioMode, 2);
  asker.saveAnswers.push_back(dir + QStringLiteral("/sound.avi"));
  child<QPushButton>(w, "pFileButton")->click();
  record(w)->click();
  EXPECT_FALSE(w->capturing());
  EXPECT_EQ(asker.texts(), QStringList{QStringLiteral("Start capture failed!")});
  EXPECT_EQ(asker.boxes[0].kind, KVToolAsker::Critical);
  // A start that failed must not hand any file to the browser.
  EXPECT_TRUE(captured().empty());
}

TEST_F(Capture, StartFailuresHaveTheirTexts)
{
  KVAnalogCaptureDlg* w = open();
  struct Case {
    // The codes are written unsigned because those from 0x80000000 up do not fit a signed 32-bit
    // literal; the cast in the loop below turns them into the signed result type.
    uint32_t code;
    const char* text;
  } cases[] = {
      {0x87FF000C, "Invalid file name!"},
      {0x87FF0018, "Failed to create video compressor! \nPossibly special access rights required!"},
      {0x87FF0019, "Failed to create audio compressor! \nPossibly special access rights required!"},
      {0x87FF001A, "Capture file access denied! \nMay be in use by an other application already!"},
      {0x87FF001C, "Failed to connect video compressor! \nPossible input format mismatch!"},
      {0x87FF001D, "Failed to connect audio compressor! \nPossible input format mismatch!"},
      {0x87FF001E, "Failed to connect video to MPEG compressor! \nPossible input format mismatch! \nfor VCD, SVCD "
                   "and DVD check capture frames size"},
      {0x87FF001F, "Failed to connect audio MPEG compressor! \nPossible input format mismatch! \nOnly 32kHz, "
                   "44,1kHz or 48kHz audio allowed "},
      {0x87FF000D, "Start capture failed!"},
      {0x80004005, "Start capture failed!"},
      {0x00000001, "Start capture failed!"},
  };
  // The texts are asked for directly, without a device or a take. The last three cases share the
  // general text: a code close to the known ones, another failure code, and the small positive
  // value 1.
  for (const Case& c : cases) EXPECT_EQ(w->makeErrorString(fg::HRESULT(c.code)), QString::fromUtf8(c.text)) << c.code;
}

TEST_F(Capture, TheTimeLimitStopsTheCaptureAndStillHandsTheFileOver)
{
  KVAnalogCaptureDlg* w = ready();
  // The limit must be set before recording starts, and the board then has to run past it.
  child<QSpinBox>(w, "pSecondsSpin")->setValue(2);
  record(w)->click();
  ASSERT_TRUE(w->capturing());
  // At most 200 steps of 40 make 8000 ms of board time, four times the limit, so a limit that
  // never takes effect ends in a failed check and not in an endless loop.
  for (int i = 0; i < 200 && w->capturing(); ++i) runBoard(40);
  // The box may arrive later than the stop, so both are waited for together.
  ASSERT_TRUE(until([&] { return !w->capturing() && !asker.boxes.empty(); }));
  EXPECT_EQ(asker.texts(), QStringList{QStringLiteral("Capture time limit elapsed!")});
  EXPECT_EQ(asker.boxes[0].kind, KVToolAsker::Information);
  EXPECT_TRUE(stop(w)->isChecked());
  // The end by the time limit hands over the file just as a press on stop does.
  ASSERT_EQ(captured().size(), 1u);
  EXPECT_TRUE(QFileInfo::exists(QString::fromUtf8(captured()[0])));
}

TEST_F(Capture, UnpluggingTheBoardSaysDeviceLostOnce)
{
  KVAnalogCaptureDlg* w = ready();
  record(w)->click();
  ASSERT_TRUE(w->capturing());
  runBoard(200);
  plain->unplug();
  ASSERT_TRUE(until([&] { return !asker.boxes.empty(); }));
  // After the first box the events are worked off and another 50 ms pass, so that a second message
  // for the same loss would have time to appear and break the comparison below.
  settle();
  QTest::qWait(50);
  // The text names the file, so the window must still know the take's name after the capture has
  // ended.
  EXPECT_EQ(asker.texts(), QStringList{QStringLiteral("Device lost!\nWhat was captured up to then is kept in \"%1\".")
                                           .arg(QString::fromUtf8(w->actualFileName()))});
  EXPECT_EQ(asker.boxes[0].kind, KVToolAsker::Critical);
  EXPECT_FALSE(w->capturing());
  // The part captured before the loss is handed over too, and only once.
  EXPECT_EQ(captured().size(), 1u);
}

TEST_F(Capture, EngineNotificationsShowTheirBoxes)
{
  struct Case {
    uint32_t code;
    // The text may contain %1, which stands for the file name of the take.
    const char* text;
    KVToolAsker::Kind kind;
  } cases[] = {
      {kv::KV_NOTIFY_CAPTURE_ERROR, "Error during capturing!\nWhat was captured up to then is kept in \"%1\".",
       KVToolAsker::Critical},
      {kv::KV_NOTIFY_DEVICE_LOST, "Device lost!\nWhat was captured up to then is kept in \"%1\".",
       KVToolAsker::Critical},
      {kv::KV_NOTIFY_TIME_LIMIT, "Capture time limit elapsed!", KVToolAsker::Information},
      {kv::KV_NOTIFY_SIZE_LIMIT, "File size limit reached!", KVToolAsker::Information},
      {kv::KV_NOTIFY_4GB_LIMIT, "4GB limit reached!", KVToolAsker::Warning},
      {kv::KV_NOTIFY_DISK_FULL, "Out of disk space!\nWhat was captured up to then is kept in \"%1\".",
       KVToolAsker::Warning},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each pass gets its own window and its own file, note1 to note6. A repeated name would bring
    // up the overwrite question and stop the start from going through unasked.
    KVAnalogCaptureDlg* w = ready(QStringLiteral("note%1").arg(++n));
    // Files handed over in earlier passes would otherwise be counted again in the check for one
    // file below.
    captured().clear();
    record(w)->click();
    ASSERT_TRUE(w->capturing()) << c.text;
    runBoard(120);
    asker.boxes.clear();
    w->engineCallback()(c.code, 0, 0);
    ASSERT_TRUE(until([&] { return !asker.boxes.empty(); })) << c.text;
    EXPECT_FALSE(w->capturing()) << c.text;
    EXPECT_TRUE(stop(w)->isChecked()) << c.text;
    // The unexpected ends say where the take is.
    EXPECT_EQ(asker.texts(), QStringList{QString::fromUtf8(c.text).replace(QStringLiteral("%1"),
                                                                          QString::fromUtf8(w->actualFileName()))});
    EXPECT_EQ(asker.boxes[0].kind, c.kind) << c.text;
    EXPECT_EQ(captured().size(), 1u) << c.text;
    // The window is deleted before the next pass opens another, so only one at a time uses the
    // board.
    delete w;
    settle();
  }
  KVAnalogCaptureDlg* w = open();
  // Without a capture a notification only shows its box.
  asker.boxes.clear();
  captured().clear();
  w->engineCallback()(kv::KV_NOTIFY_SIZE_LIMIT, 0, 0);
  ASSERT_TRUE(until([&] { return !asker.boxes.empty(); }));
  EXPECT_TRUE(captured().empty());
  // An unknown code shows nothing.
  asker.boxes.clear();
  // Showing nothing can only be checked after the pending events have run, hence settle() before
  // looking at the boxes.
  w->engineCallback()(0x1402, 0, 0);
  settle();
  EXPECT_TRUE(asker.boxes.empty());
}

TEST_F(Capture, StatisticsCountTheBoardsDroppedAndCapturedFrames)
{
  // Five picture numbers are given, which is where the 5 dropped frames checked below come from.
  plain->dropFrames({3, 4, 5, 6, 7});
  KVAnalogCaptureDlg* w = ready();
  record(w)->click();
  ASSERT_TRUE(w->capturing());
  runBoard(1000);
  w->slotShowStatistics();
  kv::KVCaptureStats s;
  // get_Setting is given the address of this pointer, not of the structure, and the figures are
  // read from s afterwards. The board does not run between the window's update and this call, so
  // both see the same counts.
  kv::KVCaptureStats* p = &s;
  ASSERT_EQ(w->engine()->get_Setting(2402, &p), fg::S_OK);
  EXPECT_EQ(s.dropped, 5);
  // Some pictures must have arrived, otherwise the loss would be 100 % and the expected text would
  // say little.
  ASSERT_GT(s.notDropped, 0);
  // The loss is 100 * 5 / (5 + captured), written as 500 / (5 + captured): with 20 pictures
  // captured it is 500 / 25 = 20.00 %.
  const QString want = QStringLiteral("Captured Frames: %1, Dropped Frames: 5.00, Loss: %2 %")
                           .arg(QString::number(s.notDropped, 'f', 2),
                                QString::number(500 / (5 + s.notDropped), 'f', 2));
  EXPECT_TRUE(stats(w).startsWith(want)) << stats(w).toStdString() << " / " << want.toStdString();
  stop(w)->click();
}

namespace {

// A compressor slower than real time: each picture it takes costs a tenth
// of a second of the layer's clock, four of the board's picture times.
class SlowCompressor : public fg::TransInPlaceFilter {
public:
  // Takes any video type, whatever its subtype, and refuses sound.
  fg::HRESULT CheckInputType(const fg::MediaType& mt) override
  {
    return mt.majortype == fg::MEDIATYPE_Video ? fg::S_OK : fg::VFW_E_TYPE_NOT_ACCEPTED;
  }
  // The picture passes through unchanged. Only the layer's clock moves on, nothing sleeps, so the
  // delay does not depend on how fast the machine is.
  fg::HRESULT Transform(fg::MediaSample*) override
  {
    fg::AdvanceClock(100);
    return fg::S_OK;
  }
};

} // namespace

// The board cannot wait for a compressor slower than real time: what it
// could not hand over is counted as dropped and shown, every picture it
// handed over is in the file, together they are the take's pictures, and
// the file's pictures keep their times beside the sound.
TEST_F(Capture, PicturesASlowCompressorCouldNotTakeAreCountedAndShown)
{
  const char* kName = "Slow Test Compressor";
  // Registered before the window opens, so that the window finds it when it lists the compressors.
  fg::RegisterCategoryFilter(fg::DeviceCategory::VideoCompressor, kName,
                             [] { return std::make_shared<SlowCompressor>(); });
  // The destructor also runs when an ASSERT leaves the test early, so the compressor does not
  // remain registered for later tests.
  struct Unregister {
    const char* name;
    ~Unregister() { fg::UnregisterCategoryFilter(fg::DeviceCategory::VideoCompressor, name); }
  } unregister{kName};
  KVAnalogCaptureDlg* w = open();
  // (The board's own sound comes with it.)
  choose(w, "pVideoDeviceCombo", indexOf(w, "pVideoDeviceCombo", QStringLiteral("Ferrand QMX 80")));
  const int slow = indexOf(w, "pVideoCompressionCombo", QLatin1String(kName));
  ASSERT_GT(slow, 0);
  choose(w, "pVideoCompressionCombo", slow);
  asker.saveAnswers.push_back(dir + QStringLiteral("/slow.avi"));
  child<QPushButton>(w, "pFileButton")->click();

  // The count already includes pictures sent before this take, so only the difference from here on
  // belongs to it.
  const int64_t sentBefore = board->framesDelivered();
  const int64_t start = fg::ClockTime();
  record(w)->click();
  ASSERT_TRUE(w->capturing()) << asker.texts().join(QLatin1Char('|')).toStdString();
  runBoard(1000);
  // The clock counts units of 100 ns, and 400000 of them are 40 ms, one picture at 25 a second.
  // The compressor moves the clock as well, so the take's length is measured instead of assumed to
  // be the 1000 asked for.
  const int64_t takePictures = (fg::ClockTime() - start) / 400000;
  // Read before the stop, as the lower bound for what the window can have shown while the take
  // ran.
  const int64_t sentRunning = board->framesDelivered() - sentBefore;
  stop(w)->click();
  // The pictures the board held at the stop are sent then too.
  const int64_t sent = board->framesDelivered() - sentBefore;
  ASSERT_EQ(captured().size(), 1u);
  const std::string file = captured()[0];

  // Matching ".00" after each number lets the figures be read as integers, and a loss with
  // decimals would not match.
  const QRegularExpression figures(
      QStringLiteral("^Captured Frames: (\\d+)\\.00, Dropped Frames: (\\d+)\\.00, Loss: (\\d+)\\.00 %"));
  const QRegularExpressionMatch shown = figures.match(stats(w));
  ASSERT_TRUE(shown.hasMatch()) << stats(w).toStdString();
  const int64_t keptShown = shown.captured(1).toLongLong(), dropped = shown.captured(2).toLongLong();
  const int64_t frames =
      std::atoll(probe(file, "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames").c_str());
  // What the board handed over and what the file holds must agree exactly, so nothing is lost
  // between the two without being counted.
  EXPECT_EQ(frames, sent);
  // (What the window shows is its last look while the take ran.)
  EXPECT_GE(keptShown, sentRunning - 1);
  EXPECT_LE(keptShown, sent);
  // At 100 ms a picture the compressor manages at most two of the five the board makes in 200 ms.
  // Of 25 pictures about 15 are therefore dropped, more than the half required.
  EXPECT_GT(dropped, takePictures / 2);
  // Integer division cuts the fraction off: 15 dropped and 10 kept give 1500 / 25 = 60.
  EXPECT_EQ(shown.captured(3).toLongLong(), dropped * 100 / (dropped + keptShown));
  // Every picture of the take is in the file or counted as dropped.
  EXPECT_LE(frames + dropped, takePictures);
  // One picture of tolerance, because the take may begin or end within a picture's time.
  EXPECT_GE(frames + dropped, takePictures - 1);
  const double pictureTime = std::atof(probe(file, "-select_streams v:0 -show_entries stream=duration").c_str());
  // ffmpeg decodes the sound to one channel of 8000 samples a second with 2 bytes each, so the
  // number of bytes divided by 16000 is its length in seconds.
  const double soundTime =
      double(command::run("ffmpeg -v error -i " + command::quoted(file) + " -map 0:a -ac 1 -ar 8000 -f s16le -")
                 .size()) /
      16000;
  // The tolerance is little more than one picture time of 0.04 s. Dropped pictures that shortened
  // the video stream would make it end well before the sound.
  EXPECT_NEAR(pictureTime, soundTime, 0.05);
  // Compares the sound with the length of the take itself, at 25 pictures a second, so that two
  // streams which are both too short do not pass.
  EXPECT_NEAR(soundTime, double(takePictures) / 25, 0.2);
}

// The window opens with every panel whole, and a take's figures fit the
// statistics panel as they arrive, without the window growing under them.
TEST_F(Capture, TheWindowOpensWithEveryPanelWholeAndTheStatisticsFit)
{
  KVAnalogCaptureDlg* w = ready();
  settle();
  // The opening size is taken after the layout has settled and is compared again once the figures
  // have arrived.
  const QSize opened = w->size();
  for (QWidget* c : w->findChildren<QWidget*>()) {
    // Separate windows have coordinates of their own and hidden widgets need not fit, so both are
    // left out.
    if (c->isWindow() || !c->isVisible()) continue;
    // mapTo converts the corner into the window's coordinates, so widgets nested at any depth can
    // be compared with the window's rectangle.
    const QRect r(c->mapTo(w, QPoint(0, 0)), c->size());
    EXPECT_TRUE(w->rect().contains(r)) << c->objectName().toStdString() << " lies outside the window";
  }
  QLabel* title = child<QLabel>(w, "pStatisticsTitle");
  QLabel* label = child<QLabel>(w, "pStatisticsLabel");
  EXPECT_TRUE(title->isVisible() && label->isVisible());

  record(w)->click();
  ASSERT_TRUE(w->capturing());
  runBoard(1000);
  w->slotShowStatistics();
  settle();
  ASSERT_TRUE(stats(w).startsWith(QStringLiteral("Captured Frames: "))) << stats(w).toStdString();
  // Two line breaks make the three lines of a full set of figures, so the size below is measured
  // with the complete text.
  EXPECT_EQ(stats(w).count(QLatin1Char('\n')), 2);
  // The size hint follows the text now shown, so it must be read after the statistics have been
  // updated.
  const QSize needed = label->sizeHint();
  EXPECT_GE(label->width(), needed.width());
  EXPECT_GE(label->height(), needed.height());
  EXPECT_EQ(w->width(), opened.width());
  EXPECT_EQ(w->height(), opened.height());
  stop(w)->click();
}
