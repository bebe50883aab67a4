// The media description, one descriptor per row.
#include "player/klmediainfo.h"

#include "core/klcore.h"
#include "core/klmedia.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// An all-zero row still adds a video stream, just one without size, depth or rate; the expected
// text for it stops after the word Video.
struct Video {
  int width, height, depth;
  double rate;
};
struct Audio {
  int channels, bits, rate;
};

// A descriptor of `path` with the streams given (0 for a missing one).
KLMedia media(const std::string& path, const Video* v, const Audio* a, double length)
{
  // Video is added before audio, so a descriptor with a picture has it in stream 0, which the
  // variable rate rows below rely on. A length of 0 yields no Duration line even when flags is 1.
  KLMedia m;
  KLMediaClear(&m);
  // At most size - 1 bytes are copied, so for an overlong path the terminator has to come from the
  // clear above.
  std::strncpy(m.path, path.c_str(), sizeof m.path - 1);
  if (v) {
    const int s = KLMediaAddStream(&m, KL_STREAM_VIDEO);
    m.stream[s].width = v->width;
    m.stream[s].height = v->height;
    m.stream[s].depth = v->depth;
    m.stream[s].base.timeBase = v->rate;
  }
  if (a) {
    const int s = KLMediaAddStream(&m, KL_STREAM_AUDIO);
    m.stream[s].base.audio.channels = a->channels;
    m.stream[s].base.audio.bits = a->bits;
    // An audio stream keeps its sample rate in the width field: 48000 here reads as "48000 Hz" in
    // the text.
    m.stream[s].width = a->rate;
  }
  m.end = length;
  return m;
}

// Puts small real files on disk, since the description depends on whether the path exists and can
// be read. Their content is never media; the stream facts come from the descriptors alone.
struct MediaInfo : ::testing::Test {
  std::string dir;
  void SetUp() override
  {
    // The folder lies under the home given to KLCoreSetPaths, so the <homedir> row must resolve to
    // the same place as the plain paths.
    dir = tavTestHome() + "/media info";
    QDir().mkpath(QString::fromStdString(dir + "/a<b&c"));
    for (const char* name : {"clip.avi", "tone.wav", "img007.png", "a<b&c/x.avi", "locked.avi"}) {
      QFile f(QString::fromStdString(dir + "/" + name));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write("data");
    }
    const QByteArray program = QByteArray::fromStdString(tavTestHome() + "/bin/tavapp");
    ASSERT_EQ(KLCoreSetPaths("tavapp", program.constData(), tavTestHome().c_str()), 1);
  }
};

TEST_F(MediaInfo, DescribesFolderStreamsAndLength)
{
  const Video pal{720, 576, 24, 25}, still{64, 48, 32, 25}, bare{0, 0, 0, 0};
  const Audio stereo{2, 16, 48000}, mono{1, 8, 22050};
  // The path has no number in it: with 3 digits and first frame 7 it stands for img007.png, the
  // one frame on disk. Frames 7 to 16, both counted, make the 10 frames expected.
  KLMedia sequence = media(dir + "/img.png", &still, nullptr, 0.4);
  sequence.digits = 3;
  sequence.sqfrom = 7;
  sequence.sqto = 16;
  sequence.sqcurrent = 7;
  KLMedia geometry = media(dir + "/clip.avi", &bare, nullptr, 1);
  // Geometry is added first, yet the expected text lists Meta file ahead of Geometry file.
  KLMediaAddStream(&geometry, KL_STREAM_GEOMETRY);
  KLMediaAddStream(&geometry, KL_STREAM_KIND8);
  // A rate the stamps say varies; any other stored word reads as constant.
  const Video ntsc{640, 480, 24, 30000 / 1001.0};
  const auto varying = [&](int32_t word) {
    KLMedia m = media(dir + "/clip.avi", &ntsc, nullptr, 0);
    m.stream[0].variableRate = word;
    return m;
  };

  const std::string folder = dir + "/";
  // With flags 1 the length is appended, with 0 it is left out. Its form varies: 10 s at 25 fps
  // gives 00:00:10:00, while sound alone, or a video without a rate, gives seconds such as 2.50s.
  struct Case {
    const char* what;
    KLMedia m;
    int flags;
    std::string text;
  } const cases[] = {
      {"numbered sequence", sequence, 1, folder + "<br>Video 64 x 48, 32 bits<br><br>Duration: 10 frames"},
      {"video file", media(dir + "/clip.avi", &pal, &stereo, 10), 1,
       folder + "<br>Video 720 x 576, 24 bits, 25.00 fps<br>Audio 2 channels, 16 bits, 48000 Hz"
                "<br><br>Duration:  00:00:10:00"},
      {"without the length", media(dir + "/clip.avi", &pal, &stereo, 10), 0,
       folder + "<br>Video 720 x 576, 24 bits, 25.00 fps<br>Audio 2 channels, 16 bits, 48000 Hz"},
      {"sound only", media(dir + "/tone.wav", nullptr, &mono, 2.5), 1,
       folder + "<br>Audio 1 channel, 8 bits, 22050 Hz<br><br>Duration: 2.50s"},
      {"home macro", media("<homedir>/media info/tone.wav", nullptr, &mono, 0), 1,
       folder + "<br>Audio 1 channel, 8 bits, 22050 Hz"},
      {"other streams", geometry, 1, folder + "<br>Video <br>Meta file <br>Geometry file <br><br>Duration: 1.00s"},
      {"no file name", media("", &pal, &stereo, 10), 1, "Media file not specified"},
      {"missing file", media(dir + "/gone.avi", &pal, nullptr, 10), 1,
       folder + "<br>Media is offline (file doesn't exist)"},
      {"folder of markup characters", media(dir + "/a<b&c/x.avi", &pal, nullptr, 0), 1,
       folder + "a&lt;b&amp;c/<br>Video 720 x 576, 24 bits, 25.00 fps"},
      {"variable rate", varying(1), 0, folder + "<br>Video 640 x 480, 24 bits, 29.97 fps (variable)"},
      {"constant rate", varying(0), 0, folder + "<br>Video 640 x 480, 24 bits, 29.97 fps"},
      {"stray word of an old chunk", varying(7), 0, folder + "<br>Video 640 x 480, 24 bits, 29.97 fps"},
  };
  for (const Case& c : cases) EXPECT_EQ(KLMediaInfoText(&c.m, c.flags).toStdString(), c.text) << c.what;
  EXPECT_EQ(KLMediaInfoText(nullptr, 1), "Media file not specified");
}

TEST_F(MediaInfo, UnreadableFile)
{
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string path = dir + "/locked.avi";
  ASSERT_TRUE(QFile::setPermissions(QString::fromStdString(path), QFileDevice::WriteOwner));
  const Video pal{720, 576, 24, 25};
  const KLMedia m = media(path, &pal, nullptr, 10);
  // The descriptor has a video stream and a length, but the denial replaces both.
  EXPECT_EQ(KLMediaInfoText(&m, 1).toStdString(), dir + "/<br>Media read access denied");
  // A failed EXPECT does not end the test, so the read permission is restored after a mismatch
  // too.
  QFile::setPermissions(QString::fromStdString(path), QFileDevice::WriteOwner | QFileDevice::ReadOwner);
}

} // namespace
