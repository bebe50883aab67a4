// A board that delivers an MPEG-2 program stream of its own (the simulated
// PKR200), listed among the window's video devices: a take as a user makes
// it, with the sound device still chosen, is the board's stream in an .mpg
// file that ffprobe reads whole.
#include "toolfixture.h"

#include "klpkr200.h"

#include <thread>

using namespace anatest;

TEST_F(Fixture, AProgramStreamBoardRecordsItsOwnStream)
{
  fg::SimulatedPkr200 pkr;
  auto block = pkr.encoderBlock();
  block[6] = block[7] = 600000; // a small picture at a low rate
  block[9] = 176, block[10] = 112;
  pkr.setEncoderBlock(block);
  fg::AddSimulatedDevice(pkr.device());
  KVAnalogCaptureDlg* w = open();
  const int board = indexOf(w, "pVideoDeviceCombo", QStringLiteral("Pavo Kinetic Recorder 200"));
  ASSERT_GT(board, 0) << items(combo(w, "pVideoDeviceCombo")).join(QLatin1Char('|')).toStdString();
  choose(w, "pAudioDeviceCombo", 1);
  choose(w, "pVideoDeviceCombo", board);
  asker.saveAnswers.push_back(dir + QStringLiteral("/pkr.avi"));
  child<QPushButton>(w, "pFileButton")->click();
  child<QPushButton>(w, "pRecordButton")->click();
  ASSERT_TRUE(w->capturing()) << asker.texts().join(QLatin1Char('|')).toStdString();
  // The board's encoder works on a thread of its own, which looks at the
  // clock every few milliseconds.
  for (int i = 0; i < 400 && pkr.delivered() < 200000; ++i) {
    fg::AdvanceClock(33);
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
    QCoreApplication::processEvents();
  }
  child<QPushButton>(w, "pStopButton")->click();
  EXPECT_FALSE(w->capturing());
  EXPECT_TRUE(asker.boxes.empty()) << asker.texts().join(QLatin1Char('|')).toStdString();
  ASSERT_EQ(captured().size(), 1u);
  const std::string file = captured()[0];
  EXPECT_EQ(file, (dir + QStringLiteral("/pkr.mpg")).toStdString());
  int status = -1;
  const std::string err =
      command::run("ffmpeg -v error -i " + command::quoted(file) + " -map 0 -c copy -f null - 2>&1", &status);
  EXPECT_EQ(status, 0) << err;
  const std::string streams =
      command::run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + command::quoted(file));
  EXPECT_EQ(streams.rfind("mpeg2video", 0), 0u) << streams;
  EXPECT_NE(streams.find("\nmp2\n"), std::string::npos) << streams;
}
