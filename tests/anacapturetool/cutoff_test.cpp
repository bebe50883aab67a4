// The analog capture window's takes that the program's end cut off: a take
// that runs has a record naming its file, which goes when the take ends;
// the tool's next opening finds, through the records of programs that are
// gone, what their writers left, removes only what holds no frame, recovers
// DV frames and says what it recovered or left where.
#include "toolfixture.h"

#include "claimcalls.h"
#include "kldvdevice.h"
#include "lockholder.h"
#include "twomounts.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFileInfo>
#include <QTest>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

using namespace anatest;

namespace {

class CutOffTakes : public Fixture {
protected:
  void SetUp() override
  {
    Fixture::SetUp();
    QDir(records()).removeRecursively();
  }
  QString records() const { return kv::analogSettingsPath(QString::fromStdString(host.home), "kpx.vidgrab.takes"); }
  QStringList recordNames() const { return QDir(records()).entryList(QDir::Files, QDir::Name); }

  static long long deadProcess(int nth = 0)
  {
    for (long long pid = 4190000; pid < 4194304; ++pid)
      if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH && nth-- == 0) return pid;
    return 0;
  }
  static QByteArray bytes(const QString& path)
  {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  static void write(const QString& path, const QByteArray& b)
  {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(b);
  }
  // A DV take as the program's end leaves it: room for the header, then the
  // frames' chunks.
  static QByteArray dvTake(int64_t from, int frames)
  {
    fg::SimulatedCamcorder cam;
    QByteArray take(16900, '\0');
    for (int64_t p = from; p < from + frames; ++p) {
      const std::vector<uint8_t> frame = cam.frameAt(p);
      const uint32_t n = uint32_t(frame.size());
      take += QByteArray("00__") + QByteArray(1, char(n)) + QByteArray(1, char(n >> 8)) + QByteArray(1, char(n >> 16)) +
              QByteArray(1, char(n >> 24));
      take += QByteArray(reinterpret_cast<const char*>(frame.data()), qsizetype(frame.size()));
    }
    return take;
  }
  static int probeFrames(const QString& path)
  {
    int status = -1;
    const std::string frames = command::run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                            "stream=nb_read_frames -of csv=p=0 " + command::quoted(path.toStdString()),
                                            &status);
    return status == 0 ? std::atoi(frames.c_str()) : -1;
  }
  // A take of frames this tool cannot recover: a two-second MJPEG AVI cut
  // to three quarters.
  static QByteArray mjpegTake(const QString& scratch)
  {
    int status = -1;
    command::run("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25:duration=2 -c:v mjpeg -f avi " +
                     command::quoted(scratch.toStdString()),
                 &status);
    EXPECT_EQ(status, 0);
    const QByteArray whole = bytes(scratch);
    QFile::remove(scratch);
    return whole.left(whole.size() * 3 / 4);
  }
  // A take whose record's window is gone, written through `one` by a
  // writer that is still at work (another machine's), in a folder seen
  // here through `two` and held in `shared`, where nothing can tell whether
  // its writer has ended: the opening recovers and removes nothing, names
  // the take, keeps its record, and the take commits whole.
  void namesATakeItCannotJudge(const QString& shared, const QString& one, const QString& two)
  {
    const long long gone = deadProcess();
    ASSERT_NE(gone, 0);
    const QString temp = QStringLiteral("tape.avi.tmp%1.2").arg(gone), record = records() + QStringLiteral("/%1.1").arg(gone);
    const QByteArray take = dvTake(3, 4);
    write(one + "/" + temp, take);
    write(record, (two + "/tape.avi\n").toLocal8Bit());
    tavtest::LockHolder writer((one + "/" + temp).toStdString(), (one + "/tape.avi").toStdString());
    ASSERT_TRUE(writer.holding());

    KVAnalogCaptureDlg* w = open();
    ASSERT_TRUE(until([&] { return !asker.boxes.empty(); }));
    ASSERT_EQ(asker.boxes.size(), 1u);
    const QString text = asker.boxes[0].text;
    EXPECT_TRUE(text.contains(two + "/" + temp)) << text.toStdString();
    EXPECT_TRUE(text.contains("cannot say")) << text.toStdString();
    EXPECT_EQ(bytes(shared + "/" + temp), take);
    EXPECT_FALSE(QFileInfo::exists(shared + "/tape.avi"));
    EXPECT_TRUE(captured().empty());
    EXPECT_EQ(recordNames(), QStringList{QFileInfo(record).fileName()});
    EXPECT_TRUE(writer.finish());
    EXPECT_EQ(bytes(shared + "/tape.avi"), take);
    delete w;
    settle();
  }

  // The take's file as its writer has it while the take runs.
  QString writersFile(const QString& take) const
  {
    const QString name = QFileInfo(take).fileName() + QStringLiteral(".tmp%1.").arg(getpid());
    for (const QFileInfo& fi : QDir(dir).entryInfoList(QDir::Files))
      if (fi.fileName().startsWith(name)) return fi.absoluteFilePath();
    return QString();
  }
};

TEST_F(CutOffTakes, ATakeCutOffIsNamedAtTheNextOpeningAndNothingWithFramesGoes)
{
  const long long gone = deadProcess(), gone2 = deadProcess(1);
  ASSERT_NE(gone2, 0);
  // A take of the board's pictures, through the AVI multiplexer and the
  // "File Writer", as it stands part-way.
  KVAnalogCaptureDlg* w = open();
  choose(w, "pVideoDeviceCombo", indexOf(w, "pVideoDeviceCombo", QStringLiteral("Simulated Analog Video")));
  asker.saveAnswers.push_back(dir + QStringLiteral("/cut.avi"));
  child<QPushButton>(w, "pFileButton")->click();
  child<QPushButton>(w, "pRecordButton")->click();
  ASSERT_TRUE(w->capturing()) << asker.texts().join('|').toStdString();
  runBoard(2000);
  const QString take = QString::fromLocal8Bit(w->actualFileName());
  ASSERT_EQ(recordNames().size(), 1u);
  const QString record = records() + QLatin1Char('/') + recordNames()[0];
  EXPECT_TRUE(recordNames()[0].startsWith(QString::number(getpid()) + QLatin1Char('.'))) << recordNames()[0].toStdString();
  EXPECT_EQ(bytes(record), QFileInfo(take).absoluteFilePath().toLocal8Bit() + "\n");
  const QString running = writersFile(take);
  ASSERT_FALSE(running.isEmpty());
  // What the program's end would leave, had it come now: the record and
  // the writer's file, of a process that is gone.
  const QByteArray cutOff = bytes(running);
  ASSERT_GT(cutOff.size(), 100000);
  const QString left = take + QStringLiteral(".tmp%1.4").arg(gone);
  write(left, cutOff);
  write(records() + QStringLiteral("/%1.1").arg(gone), bytes(record));
  child<QPushButton>(w, "pStopButton")->click();
  EXPECT_FALSE(w->capturing());
  // The take ended: its record goes.
  EXPECT_EQ(recordNames(), QStringList{QStringLiteral("%1.1").arg(gone)});
  delete w;
  settle();

  // Another program's take that never got a frame, and one still running
  // on another machine sharing the folders (its number free here): its
  // window holds the record's lock, its writer the take's.
  const QString empty = dir + QStringLiteral("/empty.avi.tmp%1.0").arg(gone2);
  write(empty, QByteArray(4000, '\0'));
  write(records() + QStringLiteral("/%1.7").arg(gone2), (dir + "/empty.avi\n").toLocal8Bit());
  const QString live = records() + QStringLiteral("/%1.2").arg(gone2);
  const QString liveTake = dir + QStringLiteral("/live.avi.tmp%1.0").arg(gone2);
  write(live, (dir + "/live.avi\n").toLocal8Bit());
  write(liveTake, QByteArray(4000, '\0'));
  tavtest::LockHolder liveWindow(live.toStdString()), liveWriter(liveTake.toStdString(), (dir + "/live.avi").toStdString());
  ASSERT_TRUE(liveWindow.holding() && liveWriter.holding());

  captured().clear();
  asker.boxes.clear();
  w = open();
  ASSERT_TRUE(until([&] { return !asker.boxes.empty(); }));
  ASSERT_EQ(asker.boxes.size(), 1u);
  EXPECT_EQ(asker.boxes[0].caption, w->windowTitle());
  EXPECT_TRUE(asker.boxes[0].text.contains(left)) << asker.boxes[0].text.toStdString();
  EXPECT_EQ(bytes(left), cutOff);
  EXPECT_FALSE(QFileInfo::exists(empty));
  EXPECT_TRUE(captured().empty());
  // The record of the take with nothing in it has done its work; the left
  // take's stays, to name it again.
  EXPECT_EQ(recordNames(), (QStringList{QStringLiteral("%1.1").arg(gone), QFileInfo(live).fileName()}));
  EXPECT_TRUE(liveWriter.finish());
  EXPECT_EQ(bytes(dir + "/live.avi"), QByteArray(4000, '\0'));
}

TEST_F(CutOffTakes, ALeftTakeIsNamedAtEveryOpeningUntilItIsMovedOrRemoved)
{
  const long long gone = deadProcess();
  ASSERT_NE(gone, 0);
  const QString folder = dir + "/takes", elsewhere = dir + "/renamed";
  const QString left = folder + QStringLiteral("/cut.avi.tmp%1.3").arg(gone);
  write(left, mjpegTake(dir + "/whole.avi"));
  const QByteArray kept = bytes(left);
  write(records() + QStringLiteral("/%1.1").arg(gone), (folder + "/cut.avi\n").toLocal8Bit());
  // Opens the tool and closes it again: whether it named the take.
  const auto named = [&] {
    asker.boxes.clear();
    KVAnalogCaptureDlg* w = open();
    const bool said = until([&] { return !asker.boxes.empty(); }) && asker.boxes[0].text.contains(left);
    delete w;
    settle();
    return said;
  };
  for (int opening = 1; opening <= 3; ++opening) EXPECT_TRUE(named()) << "opening " << opening;
  EXPECT_EQ(bytes(left), kept);
  // Its folder renamed before the restart: nothing to name then, and
  // named again once the folder is back.
  ASSERT_TRUE(QDir().rename(folder, elsewhere));
  EXPECT_FALSE(named());
  ASSERT_TRUE(QDir().rename(elsewhere, folder));
  EXPECT_TRUE(named());
  // Moved away by the user: its record has done its work.
  ASSERT_TRUE(QFile::rename(left, dir + "/kept.avi"));
  EXPECT_FALSE(named());
  EXPECT_EQ(recordNames(), QStringList{});
}

TEST_F(CutOffTakes, AWindowClosedWhileItRecoversAsksNothingAndTheNextOpeningTellsAll)
{
  const long long gone = deadProcess();
  ASSERT_NE(gone, 0);
  // A short take, recovered first, then a long one.
  const QString shortTemp = dir + QStringLiteral("/a.avi.tmp%1.1").arg(gone);
  write(shortTemp, dvTake(0, 2));
  write(records() + QStringLiteral("/%1.1").arg(gone), (dir + "/a.avi\n").toLocal8Bit());
  write(dir + QStringLiteral("/b.avi.tmp%1.2").arg(gone), dvTake(0, 200));
  write(records() + QStringLiteral("/%1.2").arg(gone), (dir + "/b.avi\n").toLocal8Bit());

  KVAnalogCaptureDlg* w = open();
  // The short take's search is over (its report waits for the window's
  // turn, or was taken): the window goes before it says anything.
  const auto start = std::chrono::steady_clock::now();
  while (QFileInfo::exists(shortTemp) && std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(QFileInfo::exists(shortTemp));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const size_t before = asker.boxes.size();
  delete w;
  EXPECT_EQ(asker.boxes.size(), before) << "a box from a window that goes";
  settle();
  if (before > 0) GTEST_SKIP() << "the long take was recovered before the window went";

  // The next opening tells of both takes, the one recovered while the
  // window went among them.
  w = open();
  ASSERT_TRUE(until([&] { return !asker.boxes.empty(); }));
  for (const char* take : {"/a.avi", "/b.avi"}) {
    EXPECT_TRUE(asker.boxes.back().text.contains(dir + take)) << take << "\n" << asker.boxes.back().text.toStdString();
    EXPECT_EQ(std::count(captured().begin(), captured().end(), (dir + take).toStdString()), 1) << take;
  }
  EXPECT_EQ(probeFrames(dir + "/a.avi"), 2);
  EXPECT_EQ(probeFrames(dir + "/b.avi"), 200);
  EXPECT_EQ(recordNames(), QStringList{});
}

// Two FUSE mounts of one folder, as two machines see a share whose locks
// stay on each machine.
TEST_F(CutOffTakes, ATakeOnAShareWhoseLocksStayOnEachMachineIsNamedAndLeft)
{
  const tavtest::TwoMounts share(dir.toStdString() + "/share");
  if (!share.ready()) GTEST_SKIP() << share.why();
  namesATakeItCannotJudge(QString::fromStdString(share.shared()), QString::fromStdString(share.one()),
                          QString::fromStdString(share.two()));
}

// Where the file system keeps no locks, the record's and the take's alike:
// such a take was never named.
TEST_F(CutOffTakes, ATakeWhereTheFileSystemKeepsNoLocksIsNamedAndLeft)
{
  const tavtest::ClaimCallsKept kept;
  KLSafeSystem().lock = tavtest::noLocks;
  namesATakeItCannotJudge(dir, dir, dir);
}

TEST_F(CutOffTakes, ADvTakeCutOffIsRecoveredAndHandedOver)
{
  const long long gone = deadProcess();
  ASSERT_NE(gone, 0);
  write(dir + QStringLiteral("/tape.avi.tmp%1.2").arg(gone), dvTake(3, 4));
  write(records() + QStringLiteral("/%1.1").arg(gone), (dir + "/tape.avi\n").toLocal8Bit());

  open();
  ASSERT_TRUE(until([&] { return !asker.boxes.empty(); }));
  const QString recovered = dir + "/tape.avi";
  EXPECT_TRUE(asker.boxes[0].text.contains(recovered)) << asker.boxes[0].text.toStdString();
  EXPECT_EQ(captured(), std::vector<std::string>{recovered.toStdString()});
  EXPECT_EQ(probeFrames(recovered), 4);
  EXPECT_EQ(recordNames(), QStringList{});
}

} // namespace
