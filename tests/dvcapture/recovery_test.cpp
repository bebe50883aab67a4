// What the capture window does with the files that writers cut off when
// their program ended: it looks for them beside the window, not in its way;
// it recovers DV takes, removes only what holds no frame, leaves every
// other file where it is and says where; and it looks where takes were
// made, in a folder chosen during the session the program's end cut short.
#include "camfixture.h"

#include "busyload.h"
#include "claimcalls.h"
#include "command.h"
#include "filesizelimit.h"
#include "lockholder.h"
#include "stallprobe.h"
#include "twomounts.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>

using namespace dvtest;

namespace {

class Recovery : public Capture {
protected:
  // A process number no process has.
  static long long deadProcess(int nth = 0)
  {
    for (long long pid = 4190000; pid < 4194304; ++pid)
      if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH && nth-- == 0) return pid;
    return 0;
  }

  static QByteArray md5(const QString& path)
  {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Md5).toHex();
  }

  static void write(const QString& path, const QByteArray& bytes)
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
  }

  static QByteArray chunkOf(const std::vector<uint8_t>& frame)
  {
    const uint32_t n = uint32_t(frame.size());
    QByteArray c("00__");
    c.append(char(n)).append(char(n >> 8)).append(char(n >> 16)).append(char(n >> 24));
    c.append(reinterpret_cast<const char*>(frame.data()), qsizetype(frame.size()));
    return c;
  }

  // What a crash leaves of a DV take: the room for the header, still
  // zeros, then the frames' chunks.
  static QByteArray cutOffDvTake(fg::SimulatedCamcorder& cam, int64_t from, int frames)
  {
    QByteArray b(16900, '\0');
    for (int64_t p = from; p < from + frames; ++p) b += chunkOf(cam.frameAt(p));
    return b;
  }

  // A file ffmpeg makes from its test sources, cut to the share of its
  // bytes, as the program's end cut it.
  static void made(const QString& path, const std::string& args, double share)
  {
    const QString whole = path + QStringLiteral(".whole");
    int status = -1;
    command::run("ffmpeg -v error -y " + args + " " + command::quoted(whole.toStdString()), &status);
    ASSERT_EQ(status, 0) << args;
    QFile f(whole);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    f.close();
    QFile::remove(whole);
    write(path, bytes.left(qsizetype(double(bytes.size()) * share)));
  }

  // The frames ffprobe reads in the file's first video stream (-1 when it
  // cannot read it).
  static long probeFrames(const QString& path, const char* format = nullptr)
  {
    int status = -1;
    const std::string out = command::run(std::string("ffprobe -v error ") + (format ? std::string("-f ") + format + " " : "") +
                                             "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                                             "-of csv=p=0 " + command::quoted(path.toStdString()),
                                         &status);
    return status == 0 && !out.empty() ? std::atol(out.c_str()) : -1;
  }

  template <class F> static bool waitFor(F done, int ms = 20000) { return spinUntil(done, tavGuardMs(ms)); }

  // Another machine's take at work and a take whose writer is gone, in a
  // folder written through `one`, seen through `two`, held in `shared`: the
  // window opened on `two` cannot tell whether their writers have ended. It
  // recovers and removes nothing, names both, and the take at work commits
  // whole.
  void opensOnAShareThatCannotSay(const QString& shared, const QString& one, const QString& two)
  {
    const long long gone = deadProcess(), gone2 = deadProcess(1);
    ASSERT_NE(gone2, 0);
    fg::SimulatedCamcorder cam;
    const QString live = QStringLiteral("live.avi.tmp%1.1").arg(gone), cut = QStringLiteral("cut.avi.tmp%1.2").arg(gone2);
    const QByteArray liveBytes = cutOffDvTake(cam, 0, 3), cutBytes = cutOffDvTake(cam, 5, 2);
    write(one + "/" + live, liveBytes);
    write(one + "/" + cut, cutBytes);
    tavtest::LockHolder writer((one + "/" + live).toStdString(), (one + "/live.avi").toStdString());
    ASSERT_TRUE(writer.holding());

    writeSettings(QStringLiteral("[Capture]\nDir=%1\nFile=capture0001\n").arg(two));
    KVDSDvGrabDlg* w = open();
    ASSERT_TRUE(waitFor([&] { return !asker.boxes.empty(); }));
    ASSERT_EQ(asker.boxes.size(), 1u);
    const QString text = asker.boxes[0].text;
    EXPECT_EQ(asker.boxes[0].caption, "Cut-off File Kept");
    EXPECT_TRUE(text.contains("cannot say")) << text.toStdString();
    for (const QString& f : {live, cut}) EXPECT_TRUE(text.contains(two + "/" + f)) << text.toStdString();
    EXPECT_EQ(md5(shared + "/" + live), QCryptographicHash::hash(liveBytes, QCryptographicHash::Md5).toHex());
    EXPECT_EQ(md5(shared + "/" + cut), QCryptographicHash::hash(cutBytes, QCryptographicHash::Md5).toHex());
    EXPECT_FALSE(QFileInfo::exists(shared + "/live.avi"));
    EXPECT_FALSE(QFileInfo::exists(shared + "/cut.avi"));
    EXPECT_TRUE(writer.finish());
    EXPECT_EQ(md5(shared + "/live.avi"), QCryptographicHash::hash(liveBytes, QCryptographicHash::Md5).toHex());
    w->close();
    settle();
  }
};

TEST_F(Recovery, TheOpeningRemovesNoFileThatHoldsFramesAndSaysWhatItRecoveredOrLeft)
{
  const long long gone = deadProcess();
  ASSERT_NE(gone, 0);
  const auto temp = [&](const char* target, int n, const char* mark = "") {
    return dir + QStringLiteral("/%1.tmp%2.%3%4").arg(QLatin1String(target)).arg(gone).arg(n).arg(QLatin1String(mark));
  };
  // A two-second MJPEG AVI cut to three quarters, as the "File Writer" of
  // an analog take leaves it; an analog take of MPEG-4 with its sound; an
  // analog MPEG take; an export's file; the same export as a writer that
  // marks exports leaves it.
  const QString mjpeg = temp("take.avi", 1), mpeg4 = temp("analog.avi", 2), program = temp("analog.mpg", 3),
                exported = temp("movie.avi", 4), marked = temp("movie.avi", 5, ".export");
  made(mjpeg, "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -c:v mjpeg -f avi", 0.75);
  made(mpeg4, "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi -i sine=duration=2 -c:v mpeg4 -c:a pcm_s16le -f avi",
       0.6);
  made(program, "-f lavfi -i testsrc=size=352x288:rate=25:duration=2 -c:v mpeg2video -f vob", 0.5);
  made(exported, "-f lavfi -i testsrc=size=160x120:rate=25:duration=1 -c:v rawvideo -pix_fmt bgr24 -f avi", 0.5);
  made(marked, "-f lavfi -i testsrc=size=160x120:rate=25:duration=1 -c:v rawvideo -pix_fmt bgr24 -f avi", 0.5);
  ASSERT_GT(probeFrames(mjpeg, "avi"), 0);
  ASSERT_GT(probeFrames(program, "mpeg"), 0);
  // A DV take, and a preview's file that never got a frame.
  fg::SimulatedCamcorder cam;
  const QString dv = temp("dvtake.avi", 6), preview = temp("capture0001.avi", 7);
  write(dv, cutOffDvTake(cam, 10, 3));
  write(preview, QByteArray());
  QMap<QString, QByteArray> kept;
  for (const QString& f : {mjpeg, mpeg4, program, exported, marked}) kept[f] = md5(f);

  writeSettings(QStringLiteral("[Capture]\nDir=%1\nFile=capture0001\n").arg(dir));
  KVDSDvGrabDlg* w = open();
  ASSERT_TRUE(waitFor([&] { return !asker.boxes.empty(); }));
  ASSERT_EQ(asker.boxes.size(), 1u);
  const QString text = asker.boxes[0].text;
  EXPECT_EQ(asker.boxes[0].caption, "Capture Recovered");
  EXPECT_TRUE(text.contains(dir + "/dvtake.avi\n") || text.endsWith(dir + "/dvtake.avi")) << text.toStdString();
  EXPECT_EQ(probeFrames(dir + "/dvtake.avi"), 3);
  EXPECT_FALSE(QFileInfo::exists(dv));
  // Every file with frames stays as it was, and the user learns where; an
  // export's marked file is the exports' own to tidy.
  for (const QString& f : {mjpeg, mpeg4, program, exported}) {
    EXPECT_EQ(md5(f), kept[f]) << f.toStdString();
    EXPECT_TRUE(text.contains(f)) << f.toStdString() << "\n" << text.toStdString();
  }
  EXPECT_EQ(md5(marked), kept[marked]);
  EXPECT_FALSE(text.contains(marked)) << text.toStdString();
  EXPECT_GT(probeFrames(mjpeg, "avi"), 0);
  // Only the file without a frame is gone, without a word.
  EXPECT_FALSE(QFileInfo::exists(preview));
  EXPECT_FALSE(text.contains("capture0001")) << text.toStdString();
  // The name the window proposes is no cut-off file's.
  EXPECT_EQ(child<QComboBox>(w, "mpCaptureFileCombo")->currentText(), "capture0002");
}

TEST_F(Recovery, TheOpeningTouchesOnlyFilesWhoseLockIsFreeAndKeepsEveryFrame)
{
  const long long gone = deadProcess();
  ASSERT_NE(gone, 0);
  fg::SimulatedCamcorder pal;
  fg::SimulatedCamcorder::Options options;
  options.is625 = false;
  fg::SimulatedCamcorder ntsc(options);
  const auto temp = [&](const char* target, long long pid, int n, const char* mark = "") {
    return dir + QStringLiteral("/%1.tmp%2.%3%4").arg(QLatin1String(target)).arg(pid).arg(n).arg(QLatin1String(mark));
  };
  // Writers of another machine or container (their numbers free here) at
  // work: a DV take under way, and one of its header's room only so far.
  const QString liveDv = temp("live.avi", gone, 1), liveRoom = temp("room.avi", gone, 2);
  const QByteArray liveDvBytes = cutOffDvTake(pal, 0, 3), liveRoomBytes(16900, '\0');
  write(liveDv, liveDvBytes);
  write(liveRoom, liveRoomBytes);
  tavtest::LockHolder liveDvWriter(liveDv.toStdString(), (dir + "/live.avi").toStdString());
  tavtest::LockHolder liveRoomWriter(liveRoom.toStdString(), (dir + "/room.avi").toStdString());
  ASSERT_TRUE(liveDvWriter.holding() && liveRoomWriter.holding());
  // An earlier run's take under this program's own number.
  write(temp("mine.avi", getpid(), 3), cutOffDvTake(pal, 10, 2));
  // A header chunk that claims more than the file has, before DV frames.
  QByteArray header("RIFF\0\0\0\0AVI LIST\x44\0\0\0hdrlavih\x38\0\0\0", 32);
  header += QByteArray(56, '\0');
  header += QByteArray("strf\x40\x42\x0f\0", 8) + QByteArray(40, '\7') + QByteArray("LIST\0\0\0\0movi", 12);
  write(temp("header.avi", gone, 4), header + chunkOf(pal.frameAt(20)) + chunkOf(pal.frameAt(21)));
  // A take whose frames change line system part-way.
  QByteArray systems = cutOffDvTake(pal, 30, 2);
  for (int64_t p = 0; p < 3; ++p) systems += chunkOf(ntsc.frameAt(p));
  systems += chunkOf(pal.frameAt(32));
  write(temp("systems.avi", gone, 5), systems);
  // An analog MPEG take in packets of 60,000 bytes, cut at 40,000: its
  // first packet runs past the cut and holds whole pictures.
  const QString program = temp("analog.mpg", gone, 6);
  made(program, "-f lavfi -i testsrc=size=352x288:rate=25:duration=2 -c:v mpeg2video -f vob -packetsize 60000", 1.0);
  QFile::resize(program, 40000);
  ASSERT_GT(probeFrames(program, "mpeg"), 0);
  const QByteArray programBytes = md5(program);

  writeSettings(QStringLiteral("[Capture]\nDir=%1\nFile=capture0001\n").arg(dir));
  KVDSDvGrabDlg* w = open();
  ASSERT_TRUE(waitFor([&] { return !asker.boxes.empty(); }));
  ASSERT_EQ(asker.boxes.size(), 1u);
  const QString text = asker.boxes[0].text;
  EXPECT_EQ(probeFrames(dir + "/mine.avi"), 2);
  EXPECT_EQ(probeFrames(dir + "/header.avi"), 2);
  // Each line system a file of its own, every frame kept.
  EXPECT_EQ(probeFrames(dir + "/systems.avi"), 3);
  EXPECT_EQ(probeFrames(dir + "/systems-recovered.avi"), 3);
  for (const char* f : {"/mine.avi", "/header.avi", "/systems.avi", "/systems-recovered.avi"})
    EXPECT_TRUE(text.contains(dir + f)) << f << "\n" << text.toStdString();
  EXPECT_EQ(md5(program), programBytes);
  EXPECT_TRUE(text.contains(program)) << text.toStdString();
  // The writers at work are not touched, not named, and commit.
  EXPECT_FALSE(text.contains("live.avi")) << text.toStdString();
  EXPECT_FALSE(text.contains("room.avi")) << text.toStdString();
  EXPECT_FALSE(QFileInfo::exists(dir + "/live.avi"));
  EXPECT_TRUE(liveDvWriter.finish());
  EXPECT_TRUE(liveRoomWriter.finish());
  EXPECT_EQ(md5(dir + "/live.avi"), QCryptographicHash::hash(liveDvBytes, QCryptographicHash::Md5).toHex());
  EXPECT_EQ(md5(dir + "/room.avi"), QCryptographicHash::hash(liveRoomBytes, QCryptographicHash::Md5).toHex());
  w->close();
  settle();
}

TEST_F(Recovery, AFolderThatTakesNoTakeIsNamedAndARecoveryThatCannotWriteIsNotCalledImpossible)
{
  auto cam = addCamcorder();
  // Not there (renamed, removed), or not to be written to (this user may
  // write to any folder the permissions shut: a system folder is used).
  const QString missing = dir + "/renamed", shut = QStringLiteral("/proc/1");
  ASSERT_NE(::access(shut.toLocal8Bit().constData(), W_OK), 0);
  const struct {
    QString folder;
    const char* says;
  } cases[] = {{missing, "is not there"}, {shut, "cannot be written to"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.toStdString());
    asker.boxes.clear();
    writeSettings(QStringLiteral("[Capture]\nDevice=%1\nDir=%2\nFile=take0001\n").arg(kCamName, c.folder));
    KVDSDvGrabDlg* w = open();
    settle();
    ASSERT_FALSE(asker.boxes.empty());
    EXPECT_EQ(asker.boxes[0].caption, "Capture Folder");
    EXPECT_TRUE(asker.boxes[0].text.contains(c.folder)) << asker.boxes[0].text.toStdString();
    EXPECT_TRUE(asker.boxes[0].text.contains(c.says)) << asker.boxes[0].text.toStdString();
    // Record is off, and says why.
    auto* record = child<QPushButton>(w, "mpHDDRecStartBtn");
    EXPECT_FALSE(record->isEnabled());
    EXPECT_EQ(record->toolTip(), asker.boxes[0].text);
    w->close();
    settle();
  }

  // A DV take the disk has no room to recover now: left, and said to be
  // recovered later, not to hold what this tool cannot recover.
  const long long gone = deadProcess();
  ASSERT_NE(gone, 0);
  const QString left = dir + QStringLiteral("/full.avi.tmp%1.0").arg(gone);
  write(left, cutOffDvTake(*cam, 0, 4));
  asker.boxes.clear();
  writeSettings(QStringLiteral("[Capture]\nDir=%1\nFile=capture0001\n").arg(dir));
  {
    FileSizeLimit full(200000);
    ASSERT_TRUE(full.ok());
    open();
    ASSERT_TRUE(waitFor([&] { return !asker.boxes.empty(); }));
  }
  const QString text = asker.boxes[0].text;
  EXPECT_TRUE(text.contains(left)) << text.toStdString();
  EXPECT_TRUE(text.contains("could not be recovered now")) << text.toStdString();
  EXPECT_FALSE(text.contains("cannot recover")) << text.toStdString();
  EXPECT_TRUE(QFileInfo::exists(left));
  EXPECT_FALSE(QFileInfo::exists(dir + "/full.avi"));
}

TEST_F(Recovery, ATakeCutOffInAFolderChosenThatSessionIsRecoveredAtTheNextOpening)
{
  const long long gone = deadProcess();
  ASSERT_NE(gone, 0);
  auto cam = addCamcorder();
  const QString chosen = dir + "/chosen", later = dir + "/later";
  QDir().mkpath(chosen);
  QDir().mkpath(later);
  choose(kCamName, "take0001");
  KVDSDvGrabDlg* w = open();
  ASSERT_TRUE(previewing(w));
  asker.folderAnswer = chosen;
  child<QPushButton>(w, "mpCaptureDirBrowseBtn")->click();
  ASSERT_EQ(w->captureDirInUse(), chosen);
  // The program ends here without closing the window (its settings stay
  // as they are now) while it records into the folder just chosen.
  QFile settings(settingsPath());
  ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
  const QByteArray atTheEnd = settings.readAll();
  settings.close();
  w->close();
  settle();
  writeSettings(QString::fromUtf8(atTheEnd));
  write(chosen + QStringLiteral("/take0001.avi.tmp%1.0").arg(gone), cutOffDvTake(*cam, 20, 4));

  w = open();
  EXPECT_EQ(w->captureDirInUse(), chosen);
  ASSERT_TRUE(waitFor([&] { return !asker.boxes.empty(); }));
  EXPECT_EQ(asker.boxes[0].caption, "Capture Recovered");
  EXPECT_TRUE(asker.boxes[0].text.contains(chosen + "/take0001.avi")) << asker.boxes[0].text.toStdString();
  EXPECT_EQ(probeFrames(chosen + "/take0001.avi"), 4);
  // Not asked to overwrite it: the next take has a name of its own.
  EXPECT_EQ(child<QComboBox>(w, "mpCaptureFileCombo")->currentText(), "take0002");
  EXPECT_TRUE(previewing(w));

  // A folder chosen with Browse is looked at too.
  write(later + QStringLiteral("/other.avi.tmp%1.3").arg(gone), cutOffDvTake(*cam, 30, 2));
  asker.boxes.clear();
  asker.folderAnswer = later;
  child<QPushButton>(w, "mpCaptureDirBrowseBtn")->click();
  ASSERT_TRUE(waitFor([&] { return !asker.boxes.empty(); }));
  EXPECT_TRUE(asker.boxes[0].text.contains(later + "/other.avi")) << asker.boxes[0].text.toStdString();
  EXPECT_EQ(probeFrames(later + "/other.avi"), 2);
}

TEST_F(Recovery, ClosingTheWindowWhileItRecoversLosesNoTake)
{
  const long long gone = deadProcess();
  ASSERT_NE(gone, 0);
  fg::SimulatedCamcorder cam;
  const QStringList names = {"one", "two", "three"};
  for (const QString& n : names) write(dir + QStringLiteral("/%1.avi.tmp%2.0").arg(n).arg(gone), cutOffDvTake(cam, 0, 60));
  writeSettings(QStringLiteral("[Capture]\nDir=%1\nFile=capture0001\n").arg(dir));
  KVDSDvGrabDlg* w = open();
  // Closed as soon as the first take is back: what the recovery finished is
  // told and handed over, what it had not is left for the next opening.
  ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(dir + "/one.avi"); }));
  w->close();
  settle();
  QStringList told;
  for (const auto& b : asker.boxes) told << b.text;
  for (const QString& n : names) {
    SCOPED_TRACE(n.toStdString());
    const QString take = dir + "/" + n + ".avi";
    if (QFileInfo::exists(take)) {
      EXPECT_TRUE(told.join("\n").contains(take)) << told.join("|").toStdString();
      EXPECT_EQ(probeFrames(take), 60);
    } else {
      EXPECT_TRUE(QFileInfo::exists(dir + QStringLiteral("/%1.avi.tmp%2.0").arg(n).arg(gone)));
    }
  }
  EXPECT_EQ(host.media.size(), size_t(QDir(dir).entryList({"*.avi"}, QDir::Files).size()));

  // The next opening takes what is left.
  asker.boxes.clear();
  open();
  waitFor([&] { return QDir(dir).entryList({"*.tmp*"}, QDir::Files).isEmpty(); });
  for (const QString& n : names) EXPECT_EQ(probeFrames(dir + "/" + n + ".avi"), 60) << n.toStdString();
}

// Two FUSE mounts of one folder, as two machines see a share whose locks
// stay on each machine.
TEST_F(Recovery, TheOpeningNamesAndLeavesTakesOnAShareWhoseLocksStayOnEachMachine)
{
  const tavtest::TwoMounts share(dir.toStdString() + "/share");
  if (!share.ready()) GTEST_SKIP() << share.why();
  opensOnAShareThatCannotSay(QString::fromStdString(share.shared()), QString::fromStdString(share.one()),
                             QString::fromStdString(share.two()));
}

// A file system that keeps no locks: a take cut off there was never named.
TEST_F(Recovery, TheOpeningNamesAndLeavesTakesWhereTheFileSystemKeepsNoLocks)
{
  const tavtest::ClaimCallsKept kept;
  KLSafeSystem().lock = tavtest::noLocks;
  opensOnAShareThatCannotSay(dir, dir, dir);
}

class LoadedDvRecovery : public Recovery {};

TEST_F(LoadedDvRecovery, TheWindowOpensOnALargeDamagedTakeWithoutWaitingForItsRecovery)
{
  const long long gone = deadProcess();
  ASSERT_NE(gone, 0);
  // A take whose bytes are dense with chunk tags that begin no frame, a
  // megabyte at a time, around two whole frames.
  fg::SimulatedCamcorder cam;
  QByteArray dense;
  for (int i = 0; i < (1 << 17); ++i) dense += QByteArray("00dc\x10\0\0\0", 8);
  QByteArray take(16900, '\0');
  take += dense + chunkOf(cam.frameAt(5)) + dense + chunkOf(cam.frameAt(6)) + dense;
  const QString temp = dir + QStringLiteral("/damaged.avi.tmp%1.0").arg(gone);
  write(temp, take);
  writeSettings(QStringLiteral("[Capture]\nDir=%1\nFile=capture0001\n").arg(dir));

  BusyLoad load;
  StallProbe probe;
  probe.start();
  KVDSDvGrabDlg* w = open();
  const bool told = spinUntil([&] { return !asker.boxes.empty(); }, tavGuardMs(60000));
  probe.stop();
  EXPECT_LE(probe.longestMs(), StallProbe::boundMs());
  ASSERT_TRUE(told);
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(asker.boxes[0].caption, "Capture Recovered");
  EXPECT_TRUE(asker.boxes[0].text.contains(dir + "/damaged.avi")) << asker.boxes[0].text.toStdString();
  EXPECT_EQ(probeFrames(dir + "/damaged.avi"), 2);
  EXPECT_FALSE(QFileInfo::exists(temp));
}

} // namespace
