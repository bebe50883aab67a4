// The analog capture window's takes that the program's end cut off: a take
// that runs has a record naming its file, which goes when the take ends;
// the tool's next opening finds, through the records of programs that are
// gone, what their writers left, removes only what holds no frame, recovers
// DV frames and says what it recovered or left where.
#include "toolfixture.h"

#include "kldvdevice.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFileInfo>
#include <QTest>

#include <cerrno>
#include <csignal>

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

  // Another program's take that never got a frame, and one still running.
  const QString empty = dir + QStringLiteral("/empty.avi.tmp%1.0").arg(gone2);
  write(empty, QByteArray(4000, '\0'));
  write(records() + QStringLiteral("/%1.7").arg(gone2), (dir + "/empty.avi\n").toLocal8Bit());
  const QString live = records() + QStringLiteral("/%1.2").arg(getppid());
  write(live, (dir + "/live.avi\n").toLocal8Bit());
  write(dir + QStringLiteral("/live.avi.tmp%1.0").arg(getppid()), QByteArray(4000, '\0'));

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
  // The records of the programs that are gone have done their work.
  EXPECT_EQ(recordNames(), QStringList{QFileInfo(live).fileName()});
  EXPECT_TRUE(QFileInfo::exists(dir + QStringLiteral("/live.avi.tmp%1.0").arg(getppid())));
}

TEST_F(CutOffTakes, ADvTakeCutOffIsRecoveredAndHandedOver)
{
  const long long gone = deadProcess();
  ASSERT_NE(gone, 0);
  // A DV take as the program's end leaves it: room for the header, then the
  // frames' chunks.
  fg::SimulatedCamcorder cam;
  QByteArray take(16900, '\0');
  for (int64_t p = 3; p < 7; ++p) {
    const std::vector<uint8_t> frame = cam.frameAt(p);
    const uint32_t n = uint32_t(frame.size());
    take += QByteArray("00__") + QByteArray(1, char(n)) + QByteArray(1, char(n >> 8)) + QByteArray(1, char(n >> 16)) +
            QByteArray(1, char(n >> 24));
    take += QByteArray(reinterpret_cast<const char*>(frame.data()), qsizetype(frame.size()));
  }
  write(dir + QStringLiteral("/tape.avi.tmp%1.2").arg(gone), take);
  write(records() + QStringLiteral("/%1.1").arg(gone), (dir + "/tape.avi\n").toLocal8Bit());

  open();
  ASSERT_TRUE(until([&] { return !asker.boxes.empty(); }));
  const QString recovered = dir + "/tape.avi";
  EXPECT_TRUE(asker.boxes[0].text.contains(recovered)) << asker.boxes[0].text.toStdString();
  EXPECT_EQ(captured(), std::vector<std::string>{recovered.toStdString()});
  int status = -1;
  const std::string frames = command::run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                          "stream=nb_read_frames -of csv=p=0 " + command::quoted(recovered.toStdString()),
                                          &status);
  EXPECT_EQ(std::atoi(frames.c_str()), 4);
  EXPECT_EQ(recordNames(), QStringList{});
}

} // namespace
