// A take through this system's MPEG video encoder keeps its end. The graph
// stops the writer before the encoder, and the encoder hands on its stream
// in blocks of 64 KiB and holds pictures back for its B frames: what it held
// must reach the file before the writer stops. ffprobe reads every frame the
// board delivered into the take, even from a take too short to fill one
// block.
#include "mpegpages.h"
#include "toolfixture.h"

#include <QTimer>

#include <cstdlib>

using namespace anatest;

TEST_F(Fixture, ATakeThroughTheSystemsMpegVideoEncoderKeepsEveryFrameUpToTheStop)
{
  useEncoderFilters();
  struct Case {
    const char* type; // the type's button on the encoder's general page
    int ms;
    const char* codec;
  };
  // QCIF pictures: 2.5 s of MPEG-2 and 1 s of MPEG-1 fill no block.
  for (const Case& c : {Case{"mpMpeg2", 2500, "mpeg2video"}, Case{"mpMpeg1", 1000, "mpeg1video"},
                        Case{"mpMpeg2", 6000, "mpeg2video"}}) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.ms) + " ms");
    captured().clear();
    asker.boxes.clear();
    KVAnalogCaptureDlg* w = open();
    choose(w, "pVideoDeviceCombo", indexOf(w, "pVideoDeviceCombo", QStringLiteral("Simulated Analog Video")));
    {
      const MpegPagesAnswer answer(c.type);
      choose(w, "pVideoCompressionCombo",
             indexOf(w, "pVideoCompressionCombo", QStringLiteral("Korvessa MPEG Video Encoder")));
      settle();
    }
    const QString name = dir + QStringLiteral("/take%1_%2.avi").arg(QString::fromLatin1(c.type)).arg(c.ms);
    asker.saveAnswers.push_back(name);
    child<QPushButton>(w, "pFileButton")->click();
    child<QPushButton>(w, "pRecordButton")->click();
    ASSERT_TRUE(w->capturing()) << asker.texts().join('|').toStdString();
    const int64_t before = plain->framesDelivered();
    runBoard(c.ms);
    const int64_t delivered = plain->framesDelivered() - before;
    child<QPushButton>(w, "pStopButton")->click();
    EXPECT_FALSE(w->capturing());
    EXPECT_TRUE(asker.boxes.empty()) << asker.texts().join('|').toStdString();
    ASSERT_EQ(captured().size(), 1u);
    EXPECT_EQ(captured()[0], name.toStdString());
    auto probe = [&](const char* entries) {
      return command::run("ffprobe -v error -count_frames -select_streams v:0 -show_entries " + std::string(entries) +
                          " -of csv=p=0 " + command::quoted(captured()[0]));
    };
    const std::string video = probe("stream=codec_name,width,height");
    EXPECT_EQ(video.rfind(std::string(c.codec) + ",176,144", 0), 0u) << video;
    EXPECT_EQ(std::atoll(probe("stream=nb_read_frames").c_str()), delivered);
    EXPECT_GE(delivered, c.ms / 40 - 1);
    delete w;
    settle();
  }
}

// The encoder's pages start from the line system the QMX 80 captures in, so
// that a disc type chosen there is that system's: a VCD of an NTSC take is
// 352 x 240 at 30000/1001, of a PAL take 352 x 288 at 25; and the file holds
// every picture the board delivered.
TEST_F(Fixture, TheSystemsMpegVideoEncoderCodesTheBoardsLineSystem)
{
  useEncoderFilters();
  struct Case {
    const char* standard; // as the setup dialog names it
    bool ntsc;
    const char* read; // size and rate as ffprobe reads them
  };
  for (const Case& c : {Case{"NTSC_M", true, "352,240,30000/1001"}, Case{"PAL_B", false, "352,288,25/1"}}) {
    SCOPED_TRACE(c.standard);
    captured().clear();
    asker.boxes.clear();
    KVAnalogCaptureDlg* w = open();
    choose(w, "pVideoDeviceCombo", indexOf(w, "pVideoDeviceCombo", QStringLiteral("Ferrand QMX 80")));
    KVVideoAudioSetupDlg* setup = openSetup(w);
    chooseStandard(setup, QLatin1String(c.standard));
    setup->okButton()->click();
    settle();

    // The user takes VCD and reads the mode the page shows.
    int shown = 0;
    bool ntscShown = false;
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, [&] {
      auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!d || !d->isVisible()) return;
      ++shown;
      ntscShown = d->findChild<QAbstractButton*>(QStringLiteral("mpNtsc"))->isChecked();
      d->findChild<QAbstractButton*>(QStringLiteral("mpVcd"))->click();
      d->findChild<QPushButton*>(QStringLiteral("mpOk"))->click();
    });
    user.start(5);
    choose(w, "pVideoCompressionCombo",
           indexOf(w, "pVideoCompressionCombo", QStringLiteral("Korvessa MPEG Video Encoder")));
    settle();
    user.stop();
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(ntscShown, c.ntsc);

    asker.saveAnswers.push_back(dir + QStringLiteral("/vcd_%1.avi").arg(QLatin1String(c.standard)));
    child<QPushButton>(w, "pFileButton")->click();
    child<QPushButton>(w, "pRecordButton")->click();
    ASSERT_TRUE(w->capturing()) << asker.texts().join('|').toStdString();
    const int64_t before = board->framesDelivered();
    runBoard(2000);
    const int64_t delivered = board->framesDelivered() - before;
    child<QPushButton>(w, "pStopButton")->click();
    EXPECT_TRUE(asker.boxes.empty()) << asker.texts().join('|').toStdString();
    ASSERT_EQ(captured().size(), 1u);
    auto probe = [&](const char* entries) {
      return command::run("ffprobe -v error -count_frames -select_streams v:0 -show_entries " + std::string(entries) +
                          " -of csv=p=0 " + command::quoted(captured()[0]));
    };
    const std::string read = probe("stream=width,height,r_frame_rate");
    EXPECT_EQ(read.substr(0, read.find('\n')), c.read);
    EXPECT_EQ(std::atoll(probe("stream=nb_read_frames").c_str()), delivered);
    EXPECT_GE(delivered, 49);
    delete w;
    settle();
  }
}
