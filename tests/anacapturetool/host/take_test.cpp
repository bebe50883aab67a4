// A take as a new user makes it in the program, on the real clock: the
// simulated QMX 80, "Motion JPEG Compressor", a file chosen in the file
// dialog, Record, two seconds, Stop. The file plays: ffmpeg decodes it
// without a word, in Motion JPEG with the board's sound. The window is
// photographed during the take.
#include "app/klwiring.h"
#include "command.h"
#include "klmainwindow.h"

#include "programrun.h"

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdlib>

namespace {

using namespace dvtest;

class AnalogTake : public ProgramRun {
protected:
  void SetUp() override
  {
    setenv("TAV_SIMULATED_DEVICES", "1", 1);
    ProgramRun::SetUp();
  }
};

std::string probe(const std::string& file, const std::string& what)
{
  return command::run("ffprobe -v error " + what + " -of csv=p=0 " + command::quoted(file));
}

TEST_F(AnalogTake, MotionJpegFromTheBoardPlays)
{
  const QString file = home + QStringLiteral("/first take.avi");
  QFile::remove(file);
  QStringList boxes;
  bool recording = false, stopped = false;
  run([&](ApplicationWindow* main) {
    QAction* item = nullptr;
    for (QAction* a : main->toolsMenu()->actions())
      if (a->menu())
        for (QAction* b : a->menu()->actions())
          if (b->text() == QLatin1String("Analog Capture...")) item = b;
    ASSERT_TRUE(item);
    item->trigger();
    settle();
    QWidget* w = nullptr;
    for (QWidget* t : QApplication::topLevelWidgets())
      if (t->objectName() == QLatin1String("KVAnalogCaptureDlg") && t->isVisible()) w = t;
    ASSERT_TRUE(w);
    // Whatever asks: the file dialog gets the file, a message box is noted
    // and closed.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (auto* d = qobject_cast<QFileDialog*>(modal)) {
        d->selectFile(file);
        static_cast<QDialog*>(d)->accept(); // as its Save button does
      } else if (auto* b = qobject_cast<QMessageBox*>(modal)) {
        boxes << b->text();
        b->reject();
      }
    });
    answer.start(20);
    auto choose = [&](const char* name, const QString& text) {
      auto* c = w->findChild<QComboBox*>(QLatin1String(name));
      const int i = c ? c->findText(text) : -1;
      if (i < 0) return false;
      c->setCurrentIndex(i);
      emit c->activated(i);
      return true;
    };
    ASSERT_TRUE(choose("pVideoDeviceCombo", QStringLiteral("Ferrand QMX 80")));
    ASSERT_TRUE(choose("pVideoCompressionCombo", QStringLiteral("Motion JPEG Compressor")));
    w->findChild<QPushButton*>(QStringLiteral("pFileButton"))->click();
    auto* record = w->findChild<QPushButton*>(QStringLiteral("pRecordButton"));
    record->click();
    recording = record->isChecked();
    QTest::qWait(1000);
    w->grab().save(home + QStringLiteral("/analog_take_mjpeg.png"));
    if (const QString dir = qEnvironmentVariable("TAV_SHOT_DIR"); !dir.isEmpty())
      w->grab().save(dir + QStringLiteral("/analog_take_mjpeg.png"));
    QTest::qWait(1000);
    auto* stop = w->findChild<QPushButton*>(QStringLiteral("pStopButton"));
    stop->click();
    stopped = stop->isChecked();
    w->close();
    settle();
  });
  EXPECT_TRUE(boxes.isEmpty()) << boxes.join('|').toStdString();
  EXPECT_TRUE(recording);
  EXPECT_TRUE(stopped);
  const std::string f = file.toStdString();
  int status = -1;
  const std::string err = command::run("ffmpeg -v error -i " + command::quoted(f) + " -f null - 2>&1", &status);
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(probe(f, "-show_entries stream=codec_name"), "mjpeg\npcm_s16le\n");
  const int frames =
      std::atoi(probe(f, "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames").c_str());
  // Two seconds of 25 pictures each, give or take what a loaded machine
  // lets through.
  EXPECT_GT(frames, 10);
  EXPECT_GT(std::atof(probe(f, "-show_entries format=duration").c_str()), 1.5);
}

} // namespace
