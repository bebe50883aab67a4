// Compressor choice through the window: what each choice sends, the audio
// compressor combo following the video choice, the master stream combo
// following the engine's output status, and the property frame a
// compressor with pages opens over the window.
#include "toolfixture.h"

#include "klpropframe.h"

#include <QTimer>

using namespace anatest;

namespace {

// Closes every property frame that opens, with Cancel, and counts them.
struct FrameCloser {
  QTimer timer;
  int closed = 0;
  QPoint at;
  QWidget* owner = nullptr;
  FrameCloser()
  {
    QObject::connect(&timer, &QTimer::timeout, [this] {
      auto* frame = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!frame || !frame->isVisible()) return;
      owner = frame->parentWidget();
      ++closed;
      frame->reject();
    });
    timer.start(5);
  }
};

} // namespace

TEST_F(Fixture, CompressorChoiceSendsItAndFollowsTheEngine)
{
  KVAnalogCaptureDlg* w = open();
  choose(w, "pVideoDeviceCombo", 2);
  choose(w, "pAudioDeviceCombo", 1);
  QComboBox* audio = combo(w, "pAudioCompressionCombo");
  ASSERT_TRUE(audio->isEnabled());
  FrameCloser closer;
  const QStringList names = items(combo(w, "pVideoCompressionCombo"));
  for (const QString& name : {QStringLiteral("Motion JPEG Compressor"), QStringLiteral("MPEG-1 Video Compressor"),
                              QStringLiteral("FFV1 Lossless Video")}) {
    const int index = names.indexOf(name);
    ASSERT_GT(index, 0) << name.toStdString();
    const int framesBefore = closer.closed;
    choose(w, "pVideoCompressionCombo", index);
    settle();
    EXPECT_EQ(combo(w, "pVideoCompressionCombo")->currentIndex(), index) << name.toStdString();
    EXPECT_FALSE(w->mpegEncoderChosen());
    EXPECT_TRUE(audio->isEnabled()) << name.toStdString();
    // A compressor with property pages shows them over the window.
    const bool hasPages = w->engine()->get_Setting(2501, nullptr) == fg::S_OK;
    EXPECT_EQ(closer.closed - framesBefore, hasPages ? 1 : 0) << name.toStdString();
    if (hasPages) {
      EXPECT_EQ(closer.owner, w);
    }
    // The master stream combo follows the engine's output status.
    int32_t* status = nullptr;
    ASSERT_EQ(w->engine()->get_Setting(2403, &status), fg::S_OK);
    const bool masterOn = (*status & 0x18) != 0;
    std::free(status);
    EXPECT_EQ(combo(w, "pMasterStreamCombo")->isEnabled(), masterOn) << name.toStdString();
  }
  // "no compression" sends the empty choice.
  choose(w, "pVideoCompressionCombo", 0);
  EXPECT_EQ(combo(w, "pVideoCompressionCombo")->currentIndex(), 0);

  // An audio compressor is sent, and "no compression" again.
  const int pcm = indexOf(w, "pAudioCompressionCombo", QStringLiteral("PCM 8-bit"));
  ASSERT_GT(pcm, 0);
  choose(w, "pAudioCompressionCombo", pcm);
  EXPECT_EQ(audio->currentIndex(), pcm);
  choose(w, "pAudioCompressionCombo", 0);
  EXPECT_EQ(audio->currentIndex(), 0);
  // The board's YUY2 pictures reach a compressor of RGB through the colour
  // converter: FFV1 records, and the file holds FFV1 video and the sound.
  const int ffv1 = names.indexOf(QStringLiteral("FFV1 Lossless Video"));
  choose(w, "pVideoCompressionCombo", ffv1);
  asker.boxes.clear();
  asker.saveAnswers.push_back(dir + QStringLiteral("/ffv1.avi"));
  child<QPushButton>(w, "pFileButton")->click();
  child<QPushButton>(w, "pRecordButton")->click();
  ASSERT_TRUE(w->capturing()) << asker.texts().join(QLatin1Char('|')).toStdString();
  runBoard(1000);
  child<QPushButton>(w, "pStopButton")->click();
  EXPECT_FALSE(w->capturing());
  EXPECT_TRUE(asker.boxes.empty()) << asker.texts().join(QLatin1Char('|')).toStdString();
  ASSERT_EQ(captured().size(), 1u);
  EXPECT_EQ(command::run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                         command::quoted(captured()[0])),
            "ffv1\npcm_s16le\n");
}

// A compressor whose codec takes no pictures of the board's size: the start
// says so, names the compressor and the sizes it takes, and leaves the
// window ready for another choice.
TEST_F(Fixture, ACompressorThatTakesNoneOfTheBoardsPicturesSaysWhyAtTheStart)
{
  KVAnalogCaptureDlg* w = open();
  choose(w, "pVideoDeviceCombo", 2);
  choose(w, "pAudioDeviceCombo", 1);
  const int dv = indexOf(w, "pVideoCompressionCombo", QStringLiteral("DV Video Encoder"));
  if (dv <= 0) GTEST_SKIP() << "no DV encoder here";
  choose(w, "pVideoCompressionCombo", dv);
  asker.boxes.clear();
  asker.saveAnswers.push_back(dir + QStringLiteral("/dv.avi"));
  child<QPushButton>(w, "pFileButton")->click();
  child<QPushButton>(w, "pRecordButton")->click();
  EXPECT_FALSE(w->capturing());
  EXPECT_EQ(asker.texts(),
            QStringList{QStringLiteral("Failed to connect video compressor! \nPossible input format mismatch!\n\n"
                                       "\"DV Video Encoder\" takes pictures of 720 x 576 only, not 176 x 144")});
  EXPECT_TRUE(child<QPushButton>(w, "pStopButton")->isChecked());
  EXPECT_TRUE(combo(w, "pVideoCompressionCombo")->isEnabled());
  EXPECT_TRUE(captured().empty());
}
