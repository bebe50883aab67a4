// A take through this system's MPEG video encoder keeps its end. The graph
// stops the writer before the encoder, and the encoder hands on its stream
// in blocks of 64 KiB and holds pictures back for its B frames: what it held
// must reach the file before the writer stops. ffprobe reads every frame the
// board delivered into the take, even from a take too short to fill one
// block.
#include "mpegpages.h"
#include "toolfixture.h"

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
