// The media player over files ffmpeg makes: an MPEG program stream with
// picture and sound, a numbered PNG sequence and raw DV, each shown and
// played through the format module that reads it.
#include "tests/plugins/io/iofixture.h"

#include "player/klpreviewctrl_gui.h"
#include "player/kltrimctrl_gui.h"
#include "player/nataudioreplay.h"
#include "tests/support/greedydevice.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstring>

namespace {

struct RealMedia : ::testing::Test {
  QByteArray heard;
  NatAudioReplay replay{[this] { return std::make_unique<GreedyDevice>(KLSteadyClock(), &heard); }, KLSteadyClock()};
  void SetUp() override
  {
    e2e::startHost();
    KLPreviewSetReplay(&replay);
  }
  void TearDown() override { KLPreviewSetReplay(nullptr); }
};

TEST_F(RealMedia, ShowAndPlay)
{
  const std::string dir = iot::folder("player-real");
  struct Case {
    const char* name;
    std::string command;  // ffmpeg's output options and file
    std::string path;     // what the player loads
    int digits, last;     // a numbered sequence 1 .. last
    bool sound;
    int bytesPerSecond;
  };
  const std::string src = " -f lavfi -i testsrc2=size=352x288:rate=25";
  const std::string tone = " -f lavfi -i sine=frequency=440:sample_rate=48000";
  const Case cases[] = {
      {"mpeg", src + tone + " -t 1 -c:v mpeg2video -c:a mp2 -f vob " + iot::q(dir + "/clip.mpg"), dir + "/clip.mpg", 0,
       0, true, 48000 * 2 * 1},
      {"png", src + " -frames:v 10 -start_number 1 " + iot::q(dir + "/seq_%03d.png"), dir + "/seq_.png", 3, 10, false, 0},
      {"dv", " -f lavfi -i testsrc2=size=720x576:rate=25" + tone + " -t 1 -target pal-dv " + iot::q(dir + "/clip.dif"),
       dir + "/clip.dif", 0, 0, true, 48000 * 2 * 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int status = -1;
    iot::run("ffmpeg -v error -y" + c.command, &status);
    ASSERT_EQ(status, 0);

    QWidget window;
    window.resize(480, 440);
    auto* column = new QVBoxLayout(&window);
    KLTrimCtrl* ctrl = new KLTrimCtrl(&window, nullptr);
    column->addWidget(ctrl);
    window.show();
    KLMedia m;
    std::memset(&m, 0, sizeof m);
    std::snprintf(m.path, sizeof m.path, "%s", c.path.c_str());
    if (c.digits) {
      m.digits = c.digits;
      m.sqfrom = m.sqcurrent = 1;
      m.sqto = c.last;
    }
    ctrl->setMedia(&m);
    ASSERT_NE(ctrl->previewHandle, 0u);
    KLPreviewState* s = KLCurrentPreview();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->imageArea->hasImage());
    EXPECT_GE(ctrl->videoStream, 0);
    EXPECT_EQ(ctrl->audioStream >= 0, c.sound);
    EXPECT_NEAR(ctrl->frameRate, 25.0, 1e-6);
    if (c.digits) {
      EXPECT_NEAR(ctrl->media.end, c.last / 25.0, 1e-9);
    }

    // The picture in the middle of the area is ffmpeg's test pattern, not
    // the black of an empty area.
    const QImage shot = s->imageArea->grab().toImage();
    const QColor mid = shot.pixelColor(shot.width() / 2, shot.height() / 3);
    EXPECT_GT(mid.red() + mid.green() + mid.blue(), 60);

    ctrl->mediaSetIO(0.2, 0.8);
    heard.clear();
    ctrl->playInOutButton->setChecked(true);
    ctrl->mediaPlayIO();
    EXPECT_EQ(ctrl->playState, 5);
    if (c.sound) {
      EXPECT_NEAR(double(heard.size()), 0.6 * c.bytesPerSecond, 0.02 * c.bytesPerSecond);
    }
    EXPECT_TRUE(s->imageArea->hasImage());
    ctrl->mediaSetTime(0.4);
    // Kept for a person to look at when TAV_SHOTS names a folder.
    if (const char* shots = std::getenv("TAV_SHOTS"))
      window.grab().save(QString::fromLocal8Bit(shots) + QStringLiteral("/player-%1.png").arg(QLatin1String(c.name)));
  }
}

} // namespace
