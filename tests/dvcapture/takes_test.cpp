// What becomes of a DV take when things go wrong or grow large: a write
// that fails part-way, a camcorder unplugged mid-take, a take cut into files
// by the split size, and a take that the program's end cut off, recovered
// at the next opening. Every file is read back whole with ffprobe and
// ffmpeg, and every message goes through the asker.
#include "camfixture.h"

#include "command.h"
#include "dvnodes.h"
#include "kldvsplitwriter.h"
#include "kvstreamfilters.h"
#include "kvtooltexts.h"
#include "stallprobe.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QCheckBox>
#include <QLabel>
#include <QThread>

#include <atomic>
#include <csignal>
#include <thread>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace dvtest;

namespace {

// The process's files may grow no further than the limit while it lives;
// the write beyond it fails instead of ending the program.
struct FileSizeLimit {
  explicit FileSizeLimit(rlim_t bytes)
  {
    getrlimit(RLIMIT_FSIZE, &old);
    handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit cut = old;
    cut.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &cut), 0);
  }
  ~FileSizeLimit()
  {
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, handler);
  }
  rlimit old {};
  void (*handler)(int) = nullptr;
};

class Takes : public Capture {
protected:
  static QPushButton* button(KVDSDvGrabDlg* w, const char* name) { return child<QPushButton>(w, name); }

  // The window previewing the camcorder, ready to record into the name.
  KVDSDvGrabDlg* openOn(const char* name, const QString& extra = QString())
  {
    choose(kCamName, name, extra);
    KVDSDvGrabDlg* w = open();
    EXPECT_TRUE(previewing(w));
    return w;
  }

  // Lets the window's event poll run until the condition holds (or a
  // generous bound passes: the check that follows then fails).
  template <class F> static void waitFor(F done)
  {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 10000) {
      QCoreApplication::processEvents();
      QThread::msleep(5);
    }
  }

  // The frames ffprobe reads in the file, or -1 when it reads it with an error.
  static long probeFrames(const QString& path)
  {
    int status = -1;
    const std::string out = command::run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                         "stream=codec_name,nb_read_frames -of csv=p=0 " +
                                             command::quoted(path.toStdString()) + " 2>&1",
                                         &status);
    if (status != 0 || out.rfind("dvvideo,", 0) != 0) {
      ADD_FAILURE() << path.toStdString() << ": " << out;
      return -1;
    }
    return std::stol(out.substr(8));
  }

  // The MD5 of each video frame of the file, as ffmpeg's framemd5 gives them.
  static QStringList frameHashes(const QString& path)
  {
    const std::string out = command::run("ffmpeg -v error -i " + command::quoted(path.toStdString()) +
                                         " -map 0:v -c copy -f framemd5 -");
    QStringList hashes;
    for (const QString& line : QString::fromStdString(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
      if (!line.startsWith(QLatin1Char('#'))) hashes << line.section(QLatin1Char(','), -1).trimmed();
    return hashes;
  }

  static QString md5(const std::vector<uint8_t>& bytes)
  {
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArrayView(bytes.data(), qsizetype(bytes.size())), QCryptographicHash::Md5)
            .toHex());
  }

  static std::vector<std::u16string> handed(const Host& host)
  {
    std::vector<std::u16string> files;
    for (const auto& m : host.media) files.push_back(m.file);
    return files;
  }

  // What every failed take leaves: the recording over, the start button
  // released, one message naming the kept file, and that file handed over.
  void expectStopped(KVDSDvGrabDlg* w, const QString& path, const char* why)
  {
    EXPECT_EQ(w->recordState(), 0);
    EXPECT_FALSE(button(w, "mpHDDRecStartBtn")->isChecked());
    EXPECT_FALSE(button(w, "mpHDDRecStopBtn")->isEnabled());
    ASSERT_EQ(asker.boxes.size(), 1u);
    EXPECT_EQ(asker.boxes[0].kind, KVToolAsker::Critical);
    EXPECT_EQ(asker.boxes[0].caption, "Capture Stopped");
    EXPECT_TRUE(asker.boxes[0].text.contains(why)) << asker.boxes[0].text.toStdString();
    EXPECT_TRUE(asker.boxes[0].text.contains(path)) << asker.boxes[0].text.toStdString();
    EXPECT_EQ(handed(host), std::vector<std::u16string>{path.toStdU16String()});
  }
};

TEST_F(Takes, AWriteThatFailsKeepsTheWholeFramesAndSaysWhere)
{
  // Part-way through the take the files may grow no further than the
  // headers, five whole frames and some bytes of the sixth. The indexes go
  // where the cut frame lay; only where they do not fit there (five frames'
  // need 160 bytes) the last whole frame makes room for them.
  struct Case {
    const char* name;
    rlim_t cutBytes;
    long frames;
  } cases[] = {{"fa0001", 72000, 5}, {"fb0001", 160, 5}, {"fc0001", 159, 4}};
  auto cam = addCamcorder();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asker.boxes.clear();
    host.media.clear();
    KVDSDvGrabDlg* w = openOn(c.name);
    const QString path = dir + "/" + c.name + ".avi";
    button(w, "mpHDDRecStartBtn")->click();
    play(*cam, 3);
    {
      const FileSizeLimit limit(16900 + 5 * 144008 + c.cutBytes);
      play(*cam, 6);
      waitFor([&] { return w->recordState() == 0; });
    }
    expectStopped(w, path, "The capture file could not be written.");
    EXPECT_EQ(probeFrames(path), c.frames);
    // Nothing but the kept take beside the next take's file in the making.
    EXPECT_EQ(files(dir).filter(QRegularExpression("^" + QString(c.name).left(2) + "(?!0002\\.avi\\.tmp)")),
              QStringList{QString(c.name) + ".avi"});
    w->close();
    settle();
  }
}

TEST_F(Takes, AWriteThatFillsTheDiskIsToldInOneBox)
{
  // The disk fills part-way through the take: the write fails and the
  // volume has no room left. The record tick and the writer's failure both
  // find it, in either order; the user hears of it once, with the reason
  // the disk gives and the file that keeps the frames.
  struct Case {
    const char* name;
    bool tickFirst;
  } cases[] = {{"ta0001", true}, {"tb0001", false}};
  auto cam = addCamcorder();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asker.boxes.clear();
    host.media.clear();
    freeSpace = int64_t(1) << 40;
    KVDSDvGrabDlg* w = openOn(c.name);
    const QString path = dir + "/" + c.name + ".avi";
    button(w, "mpHDDRecStartBtn")->click();
    play(*cam, 3);
    {
      const FileSizeLimit limit(16900 + 5 * 144008 + 72000);
      play(*cam, 6);
      freeSpace = 0;
      if (c.tickFirst) w->slotHDDRecTimer();
      waitFor([&] { return w->recordState() == 0; });
      w->slotHDDRecTimer();
      settle();
    }
    expectStopped(w, path, "The capture has been stopped because the disk space was exhausted");
    EXPECT_EQ(probeFrames(path), 5);
    // The next take on the full volume ends at its first tick, said once.
    button(w, "mpHDDRecStartBtn")->click();
    ASSERT_EQ(w->recordState(), 2);
    play(*cam, 2);
    w->slotHDDRecTimer();
    EXPECT_EQ(w->recordState(), 0);
    ASSERT_EQ(asker.boxes.size(), 2u);
    EXPECT_EQ(asker.boxes[1].text, "The capture has been stopped because the disk space was exhausted");
    w->close();
    settle();
  }
}

TEST_F(Takes, AnUnpluggedCamcorderEndsTheTakeWithEveryFrameKept)
{
  auto cam = addCamcorder();
  KVDSDvGrabDlg* w = openOn("lost0001");
  const QString path = dir + "/lost0001.avi";
  const long before = cam->deliveredCount();
  button(w, "mpHDDRecStartBtn")->click();
  play(*cam, 7);
  const long delivered = cam->deliveredCount() - before;
  cam->unplug();

  waitFor([&] { return w->recordState() == 0; });
  expectStopped(w, path, "Device lost!");
  EXPECT_EQ(probeFrames(path), delivered);
  // The lost device previews nothing.
  EXPECT_FALSE(previewing(w));
}

TEST_F(Takes, TheSplitSizeCutsTheTakeIntoWholeFilesThatJoinToTheTape)
{
  auto cam = addCamcorder();
  KVDSDvGrabDlg* w = openOn("cut");
  // The smallest sizes the list offers make files of hundreds of
  // megabytes; the sink takes a test's small size the same way.
  KVFileSinkFilter* sink = w->graphFactory()->capturePath->output->sink.get();
  ASSERT_TRUE(sink->dvSplitSettings);
  constexpr long kKilobytes = 1000;
  sink->setSplitSize(kKilobytes);

  button(w, "mpHDDRecStartBtn")->click();
  play(*cam, 20);
  button(w, "mpHDDRecStopBtn")->click();

  const QStringList names = {"cut.avi", "cut01.avi", "cut02.avi", "cut03.avi"};
  std::vector<std::u16string> expected;
  QStringList hashes;
  long frames = 0;
  for (const QString& n : names) {
    const QString path = dir + "/" + n;
    SCOPED_TRACE(n.toStdString());
    expected.push_back(path.toStdU16String());
    EXPECT_LE(QFileInfo(path).size(), kKilobytes * 1024);
    const long inFile = probeFrames(path);
    EXPECT_GT(inFile, 0);
    frames += inFile;
    hashes << frameHashes(path);
  }
  EXPECT_EQ(handed(host), expected);
  EXPECT_EQ(hashes.size(), frames);
  ASSERT_GE(frames, 18);
  // The window names every piece, in the take's order.
  ASSERT_EQ(asker.boxes.size(), 1u);
  EXPECT_EQ(asker.boxes[0].caption, "Capture Split");
  QString listed = "The take is split into 4 files:";
  for (const QString& n : names) listed += "\n" + dir + "/" + n;
  EXPECT_EQ(asker.boxes[0].text, listed);

  // The joined files hold the tape's frames from where the take began, in
  // order, none twice and none missing.
  int64_t start = -1;
  for (int64_t p = 0; p < 100 && start < 0; ++p)
    if (md5(cam->frameAt(p)) == hashes[0]) start = p;
  ASSERT_GE(start, 0);
  for (int i = 0; i < hashes.size(); ++i) EXPECT_EQ(hashes[i], md5(cam->frameAt(start + i))) << i;
  EXPECT_EQ(files(dir).filter(QRegularExpression("^cut0?\\d*\\.avi$")), names);
}

TEST_F(Takes, SceneDetectionStartsANewFileWhereTheTapesRecordingDateJumps)
{
  auto cam = addCamcorder();
  // Two scenes onto the tape from its start: three frames shot at 10:00,
  // then three shot at 14:42, as a recorder stamps them.
  std::vector<std::vector<uint8_t>> shots;
  for (int i = 0; i < 6; ++i) {
    shots.push_back(cam->frameAt(1000 + i));
    if (i < 3) dvt::stampRecording(shots.back(), 2026, 7, 1, 10, 0, i / 2);
    else dvt::stampRecording(shots.back(), 2026, 7, 1, 14, 42, 7);
  }
  {
    std::unique_ptr<KVWDMCaptureDeviceInfoList> list(gGetWDMCaptureDeviceInfoList(-1, -1));
    KVGraphBase graph(list.get());
    graph.createGraph();
    dvt::UpstreamNode up(&graph, {dvt::dvInterleaved()});
    KVWDMCaptureFilter node(&graph, &up, 0);
    node.setDeviceName(kCamName);
    dvt::build({&up, &node});
    graph.setGraphState(2);
    node.setState(0x30C2, fg::avc::RECORD);
    // The camcorder takes a frame a period of its clock: the clock moves on
    // while the frames go in, and until the last is on the tape.
    std::atomic<bool> pushed{false};
    std::thread pusher([&] {
      for (const auto& f : shots) EXPECT_EQ(up.filter()->pin(0)->push(f), fg::S_OK);
      pushed = true;
    });
    while (!pushed) {
      if (cam->inputWaiting()) play(*cam, 1);
      else std::this_thread::yield();
    }
    pusher.join();
    for (int i = 0; i < 8 && !cam->recordedAt(5); ++i) play(*cam, 1);
    node.setState(0x30C4, fg::avc::STOP);
    graph.setGraphState(0);
    dvt::tearDown({&up, &node});
    graph.destroyGraph();
  }
  ASSERT_TRUE(cam->recordedAt(5));
  cam->setPosition(0);

  // The switch turned on with the preview running is that of the take.
  KVDSDvGrabDlg* w = openOn("scene", "Scene=0");
  child<QCheckBox>(w, "mpHDDRecSceneDetectCheck")->setChecked(true);
  button(w, "mpHDDRecStartBtn")->click();
  play(*cam, 6);
  button(w, "mpHDDRecStopBtn")->click();

  const QString first = dir + "/scene.avi", second = dir + "/scene01.avi";
  EXPECT_EQ(handed(host), (std::vector<std::u16string>{first.toStdU16String(), second.toStdU16String()}));
  // The first file ends with the first scene; the second begins with the
  // second scene's first frame, and whatever of the tape follows.
  const QStringList a = frameHashes(first), b = frameHashes(second);
  EXPECT_EQ(probeFrames(first), a.size());
  EXPECT_EQ(probeFrames(second), b.size());
  ASSERT_FALSE(a.isEmpty());
  ASSERT_FALSE(b.isEmpty());
  EXPECT_EQ(a.last(), md5(shots[2]));
  EXPECT_EQ(b.first(), md5(shots[3]));
  ASSERT_EQ(asker.boxes.size(), 1u);
  EXPECT_EQ(asker.boxes[0].text, "The take is split into 2 files:\n" + first + "\n" + second);
}

// The split size and the scene switch are those the window shows when
// Record is pressed, whenever they were chosen: after the file, with the
// preview already running. The list's sizes are scaled down so that a
// short take is cut: 650 MB stands for 1000 kilobytes, 4 GB for 5867.
TEST_F(Takes, TheSplitChosenAfterTheFileIsThatOfTheTake)
{
  struct Case {
    const char* name;
    int savedRow, chosenRow;
    QStringList pieces;
  } cases[] = {
      {"late", 0, 4, {"late.avi", "late01.avi", "late02.avi", "late03.avi"}},
      {"whole", 4, 0, {"whole.avi"}},
  };
  KVDSDvGrabDlg::setSplitSizeOf([](int32_t kilobytes) { return kilobytes / 645; });
  auto cam = addCamcorder();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asker.boxes.clear();
    host.media.clear();
    KVDSDvGrabDlg* w = openOn(c.name, QStringLiteral("Split=%1").arg(c.savedRow));
    // The user's choices, the preview running.
    child<QComboBox>(w, "mpHDDRecSplitSizeCombo")->setCurrentIndex(c.chosenRow);
    button(w, "mpHDDRecStartBtn")->click();
    ASSERT_EQ(w->recordState(), 2);
    play(*cam, 20);
    button(w, "mpHDDRecStopBtn")->click();

    std::vector<std::u16string> expected;
    long frames = 0;
    for (const QString& n : c.pieces) {
      const QString path = dir + "/" + n;
      expected.push_back(path.toStdU16String());
      EXPECT_LE(QFileInfo(path).size(), (c.chosenRow == 4 ? 1000 : 5867) * 1024) << n.toStdString();
      frames += probeFrames(path);
    }
    EXPECT_GE(frames, 18);
    EXPECT_EQ(handed(host), expected);
    EXPECT_EQ(files(dir).filter(QRegularExpression("^" + QString(c.name) + "\\d*\\.avi")), c.pieces);
    if (c.pieces.size() > 1) {
      ASSERT_EQ(asker.boxes.size(), 1u);
      EXPECT_EQ(asker.boxes[0].caption, "Capture Split");
      for (const QString& n : c.pieces) EXPECT_TRUE(asker.boxes[0].text.contains(dir + "/" + n + "\n") ||
                                                    asker.boxes[0].text.endsWith(dir + "/" + n));
      // The window ready for the next take, and the box as it shows.
      shoot(w, *cam, "dvcapture_after_split");
      QMessageBox box(QMessageBox::Information, asker.boxes[0].caption, asker.boxes[0].text, QMessageBox::Ok, w);
      box.show();
      QCoreApplication::processEvents();
      saveShot(&box, "dvcapture_split_box");
    } else {
      EXPECT_TRUE(asker.boxes.empty());
    }
    // The next take's preview is back.
    EXPECT_TRUE(previewing(w));
    w->close();
    settle();
  }
  KVDSDvGrabDlg::setSplitSizeOf(nullptr);
}

// Between takes the capture folder holds the takes and nothing else: the
// next take's file is made when that take begins, not while the preview
// waits for Record.
TEST_F(Takes, NoFileOfTheNextTakeWaitsInTheFolderBetweenTakes)
{
  auto cam = addCamcorder();
  KVDSDvGrabDlg* w = openOn("gap0001");
  play(*cam, 3);
  EXPECT_EQ(files(dir), QStringList{});
  for (const char* take : {"gap0001", "gap0002"}) {
    SCOPED_TRACE(take);
    button(w, "mpHDDRecStartBtn")->click();
    play(*cam, 5);
    // The take's own file in the making, beside the takes before it.
    EXPECT_EQ(files(dir).filter(QRegularExpression(QString("^") + take + "\\.avi\\.tmp")).size(), 1);
    button(w, "mpHDDRecStopBtn")->click();
    play(*cam, 3);
    EXPECT_TRUE(previewing(w));
  }
  EXPECT_EQ(files(dir), (QStringList{"gap0001.avi", "gap0002.avi"}));
  EXPECT_GE(probeFrames(dir + "/gap0002.avi"), 5);
  w->close();
  settle();
  EXPECT_EQ(files(dir), (QStringList{"gap0001.avi", "gap0002.avi"}));
}

TEST_F(Takes, ATakeTheProgramsEndCutOffIsRecoveredAtTheNextOpening)
{
  auto cam = addCamcorder();
  // What a crash leaves: the writer's temporary file with the headers not
  // yet written, its frames behind them, the last one cut short; the
  // process that wrote it is gone.
  const QString stray = dir + "/crash.avi.tmp4194000.0";
  {
    QFile f(stray);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(16900, '\0'));
    for (int64_t p = 40; p < 46; ++p) {
      const std::vector<uint8_t> frame = cam->frameAt(p);
      f.write("00__");
      const uint32_t n = uint32_t(frame.size());
      const char size[4] = {char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
      f.write(size, 4);
      f.write(reinterpret_cast<const char*>(frame.data()), p == 45 ? 5000 : qint64(frame.size()));
    }
  }
  choose(kCamName, "crash");
  KVDSDvGrabDlg* w = open();
  // The recovery works beside the window, which says what it found.
  waitFor([&] { return !asker.boxes.empty(); });

  const QString recovered = dir + "/crash.avi";
  ASSERT_EQ(asker.boxes.size(), 1u);
  EXPECT_EQ(asker.boxes[0].caption, "Capture Recovered");
  EXPECT_TRUE(asker.boxes[0].text.contains(recovered)) << asker.boxes[0].text.toStdString();
  EXPECT_EQ(handed(host), std::vector<std::u16string>{recovered.toStdU16String()});
  EXPECT_FALSE(QFileInfo::exists(stray));
  ASSERT_EQ(probeFrames(recovered), 5);
  const QStringList hashes = frameHashes(recovered);
  ASSERT_EQ(hashes.size(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(hashes[i], md5(cam->frameAt(40 + i))) << i;
  // The next take goes to a name of its own, without a question.
  EXPECT_EQ(child<QComboBox>(w, "mpCaptureFileCombo")->currentText(), "crash0001");
  EXPECT_TRUE(previewing(w));
}

TEST_F(Takes, ARecoveryNeverTakesTheNameOfAFileThatIsThere)
{
  auto cam = addCamcorder();
  const QString mine = dir + "/keep.avi";
  {
    QFile f(mine);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("the user's own");
  }
  const QString stray = dir + "/keep.avi.tmp4194001.3";
  {
    QFile f(stray);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(16900, '\0'));
    const std::vector<uint8_t> frame = cam->frameAt(7);
    const uint32_t n = uint32_t(frame.size());
    const char head[8] = {'0', '0', '_', '_', char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
    f.write(head, 8);
    f.write(reinterpret_cast<const char*>(frame.data()), qint64(frame.size()));
  }
  // A preview's temporary file holds no frame: it goes without a word.
  const QString empty = dir + "/other.avi.tmp4194002.0";
  {
    QFile f(empty);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(16900, '\0'));
  }
  choose(kCamName, "next");
  open();
  waitFor([&] { return !asker.boxes.empty(); });
  ASSERT_EQ(asker.boxes.size(), 1u);
  EXPECT_EQ(asker.boxes[0].caption, "Capture Recovered");
  QFile f(mine);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), "the user's own");
  EXPECT_EQ(probeFrames(dir + "/keep-recovered.avi"), 1);
  // No stray is left; only the preview's own file is in the making.
  EXPECT_EQ(files(dir).filter(QRegularExpression("^(?!next\\.avi)[^.]*\\.avi\\.tmp")), QStringList{});
}

TEST_F(Takes, WithoutADeviceTheWindowSaysHowToGetOne)
{
  KVDSDvGrabDlg* w = open();
  auto* text = child<QLabel>(w, "mpNoDeviceLbl");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->isVisible());
  EXPECT_EQ(text->text(), KVToolNoDeviceText());
  EXPECT_TRUE(text->text().contains("TAV_SIMULATED_DEVICES=1"));
  EXPECT_EQ(child<QComboBox>(w, "mpCaptureDeviceCombo")->itemData(0, Qt::ToolTipRole).toString(), KVToolNoDeviceText());

  // A camcorder plugged in and found by the refresh: the text goes.
  addCamcorder();
  button(w, "mpCaptureDeviceRefreshBtn")->click();
  EXPECT_FALSE(text->isVisible());
  EXPECT_TRUE(child<QComboBox>(w, "mpCaptureDeviceCombo")->itemData(0, Qt::ToolTipRole).isNull());
}

} // namespace

// A file that takes the take's name while it is recorded (an export that
// ends, another program's take) stays: the take is kept beside it, handed
// over under that name, and the user is told where.
TEST_F(Takes, ATakeNeverReplacesAFileThatTookItsNameWhileItRan)
{
  auto cam = addCamcorder();
  KVDSDvGrabDlg* w = openOn("same");
  button(w, "mpHDDRecStartBtn")->click();
  play(*cam, 10);
  const QString name = dir + "/same.avi", beside = dir + "/same (2).avi";
  {
    QFile other(name + ".another");
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write("another writer's file");
  }
  ASSERT_EQ(::rename(QFile::encodeName(name + ".another").constData(), QFile::encodeName(name).constData()), 0);
  play(*cam, 5);
  button(w, "mpHDDRecStopBtn")->click();

  QFile other(name);
  ASSERT_TRUE(other.open(QIODevice::ReadOnly));
  EXPECT_EQ(other.readAll(), "another writer's file");
  EXPECT_GE(probeFrames(beside), 10);
  EXPECT_EQ(handed(host), std::vector<std::u16string>{beside.toStdU16String()});
  ASSERT_EQ(asker.boxes.size(), 1u);
  EXPECT_EQ(asker.boxes[0].caption, "Capture File Name Taken");
  EXPECT_TRUE(asker.boxes[0].text.contains(beside)) << asker.boxes[0].text.toStdString();
}

// A take stopped while another program holds its folder (a flock on it, for
// ten seconds, longer than any commit waits): the stop never waits for the
// folder on the window's thread, the window answers all along, and the take
// is under its own name, handed over, with nothing more to say.
TEST_F(Takes, AStopWhileAnotherProgramHoldsTheFolderKeepsTheWindowAnswering)
{
  auto cam = addCamcorder();
  KVDSDvGrabDlg* w = openOn("held");
  button(w, "mpHDDRecStartBtn")->click();
  play(*cam, 9);
  const int holder = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  QElapsedTimer held;
  held.start();
  StallProbe probe;
  probe.start();
  button(w, "mpHDDRecStopBtn")->click();
  spinUntil([] { return false; }, 200);
  probe.stop();
  const qint64 heldFor = held.elapsed();
  ::close(holder);
  EXPECT_LT(heldFor, 10000) << "the stop was judged after the hold would have ended";
  EXPECT_LE(probe.longestMs(), StallProbe::boundMs());
  const QString take = dir + "/held.avi";
  EXPECT_GE(probeFrames(take), 9);
  EXPECT_EQ(handed(host), std::vector<std::u16string>{take.toStdU16String()});
  EXPECT_TRUE(asker.boxes.empty());
}

// The capture folder renamed while a take runs: the take is kept in the
// renamed folder and handed over from there, and one box says so, naming
// the folder and where the take is once each.
TEST_F(Takes, AFolderRenamedDuringATakeIsToldOnce)
{
  auto cam = addCamcorder();
  const QString takes = dir + "/takes", renamed = dir + "/renamed";
  ASSERT_TRUE(QDir().mkpath(takes));
  writeSettings(QStringLiteral("[Capture]\nDevice=%1\nDir=%2\nFile=moved\n").arg(kCamName, takes));
  KVDSDvGrabDlg* w = open();
  ASSERT_TRUE(previewing(w));
  button(w, "mpHDDRecStartBtn")->click();
  play(*cam, 6);
  ASSERT_TRUE(QDir().rename(takes, renamed));
  play(*cam, 2);
  button(w, "mpHDDRecStopBtn")->click();
  const QStringList kept = files(renamed);
  ASSERT_EQ(kept.size(), 1);
  const QString take = renamed + "/" + kept[0];
  EXPECT_GE(probeFrames(take), 6);
  EXPECT_EQ(handed(host), std::vector<std::u16string>{take.toStdU16String()});
  ASSERT_EQ(asker.boxes.size(), 1u);
  const QString text = asker.boxes[0].text;
  EXPECT_EQ(asker.boxes[0].caption, "Capture Stopped");
  EXPECT_EQ(text.count(takes), 1) << text.toStdString();
  EXPECT_EQ(text.count(take), 1) << text.toStdString();
  EXPECT_TRUE(text.startsWith("The capture folder " + takes + " is not there (renamed, removed or not mounted)."))
      << text.toStdString();
}
