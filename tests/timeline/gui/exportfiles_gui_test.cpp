// Real files written by the export job through the program's output formats
// from a 3-second timeline (Solid Color pushed out by a Gradient, a Sine tone
// under it), read back by ffprobe and ffmpeg.
#include "bodyfixture.h"
#include "exportcase.h"

#include "tests/support/command.h"

#include "shell/klasker.h"
#include "core/klformats.h"
#include "core/kloutputpreset.h"
#include "timeline/klexportjob_gui.h"
#include "timeline/kvclips.h"
#include "timeline/kvgroups.h"
#include "timeline/kvtransitions.h"

#include <QDir>
#include <QImage>

#include <string>

namespace {

// Gives the values as bare comma-joined text: csv=p=0 drops the section name, and the loop strips
// trailing newlines and commas, so callers can compare with an exact string such as "png,64,48".
// The result is empty when ffprobe prints nothing.
std::string probe(const std::string& args, const std::string& file)
{
  std::string s = command::run("ffprobe -v error " + args + " -of csv=p=0 " + command::quoted(file));
  while (!s.empty() && (s.back() == '\n' || s.back() == ',')) s.pop_back();
  return s;
}

// Answers 0 to every question, so no export waits for a user, and keeps the texts so that exportTo
// can print them when the status is not the expected one.
class Quiet : public KLAsker {
public:
  QStringList texts;
  int ask(Kind, QWidget*, const QString&, const QString& text, const QStringList&, int, int) override
  {
    texts << text;
    return 0;
  }
};

} // namespace

class ExportFiles : public body::BodyTest {
protected:
  void SetUp() override
  {
    BodyTest::SetUp();
    KLAskerSet(&asker);
    dir = tavTestHome() + "/exportfiles";
    // The tests list this folder and compare what they find, so files left by an earlier test
    // would fail them.
    QDir(QString::fromStdString(dir)).removeRecursively();
    QDir().mkpath(QString::fromStdString(dir));
    KLLocker lock;
    p = newTimeline(0);
    KLTrack* head = KVProjectAddVideoTrack(p);
    KLTrack* sound = KVProjectAddAudioTrack(p);
    ASSERT_TRUE(head && sound);
    KLClip* red = KVClipNewOnTrack(e2e::effect("SolidColor KL2 native"), KVGroupLaneA(head), 0, 1.5);
    KLClip* grad = KVClipNewOnTrack(e2e::effect("Gradient KL2 native"), KVGroupLaneB(head), 1.5, 3);
    // A fatal failure here leaves SetUp and gtest skips the test body, so the tests may use the
    // timeline unchecked. TearDown still runs.
    ASSERT_TRUE(red && grad);
    e2e::setColor(red, "Color", 255, 0, 0);
    e2e::setConst(red, "Alpha", 1.0);
    e2e::setInt(grad, "Type", 0);
    e2e::setColor(grad, "Color1", 0, 0, 255);
    e2e::setColor(grad, "Color2", 0, 255, 0);
    e2e::setConst(grad, "Alpha1", 1.0);
    e2e::setConst(grad, "Alpha2", 1.0);
    ASSERT_TRUE(KVAddTransition(p, 1, "Band Push", 1, 2));
    // The tone where this program's modules declare it.
    if (KLEffectClass* sine = KLEffectFind("AudioSineGen (KL2)", nullptr))
      tone = KVClipNewOnTrack(sine, KVGroupLaneA(sound), 0, 3);
  }
  void TearDown() override
  {
    // The asker is a member of the fixture, so it is unregistered before the fixture is destroyed;
    // otherwise a dangling pointer would stay installed.
    KLAskerSet(nullptr);
    BodyTest::TearDown();
  }
  // Exports [start, end] through the format of the Sign.
  void exportTo(const char* sign, uint32_t flags, int w, int h, double start, double end, uint32_t fields = 0)
  {
    KLOutputFormatEntry* f = KLOutputFormatFind(nullptr, sign);
    // Leaves this helper only: the calling test goes on to its own checks.
    ASSERT_NE(f, nullptr) << sign;
    KLOutputPreset* preset = exportcase::NewPreset(f, flags, w, h, dir);
    preset->Fields = fields;
    job.prepare(f, p->tracks, preset, start, end);
    job.execute();
    KLOutputPresetFree(preset);
    EXPECT_EQ(job.status.toStdString(), "Export complete") << asker.texts.join(QStringLiteral(" / ")).toStdString();
  }
  QImage rendered(double t, int w, int h)
  {
    const e2e::Frame f = e2e::render(p->tracks, t, w, h);
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) std::memcpy(img.scanLine(h - 1 - y), f.bytes.data() + size_t(y) * w * 4, size_t(w) * 4);
    return img;
  }

  KLExportJob job;
  // Stays null when the sine effect is not found; the sound track is then empty and the loudness
  // check is skipped.
  KLClip* tone = nullptr;
  Quiet asker;
  KLProject* p = nullptr;
  std::string dir;
};

TEST_F(ExportFiles, PngSequenceFromTwoSeconds)
{
  // At 25 frames a second, 0.2 s is five frames. Files are numbered by timeline position, 2.0 * 25
  // = 50, not from zero, and the end is exclusive: frame 55 is not written.
  exportTo("003 KL_GFL [png] Saver", 1, 64, 48, 2.0, 2.2);
  const QStringList files = QDir(QString::fromStdString(dir)).entryList({QStringLiteral("*.png")}, QDir::Files);
  EXPECT_EQ(files, (QStringList{"out0050.png", "out0051.png", "out0052.png", "out0053.png", "out0054.png"}));
  EXPECT_EQ(probe("-show_entries stream=codec_name,width,height", dir + "/out0050.png"), "png,64,48");
  for (int i = 0; i < 5; ++i) {
    // ffmpeg decodes the file; its pixels are those the renderer gives.
    const std::string raw = dir + "/frame.rgb";
    command::run("ffmpeg -v error -y -i " + command::quoted(dir + "/out00" + std::to_string(50 + i) + ".png") +
                 " -f rawvideo -pix_fmt bgra " + command::quoted(raw));
    QFile f(QString::fromStdString(raw));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    const QImage want = rendered(2.0 + i * 0.04, 64, 48);
    // Raw bgra has no header or row padding, so the size proves the frame size before the loop
    // indexes into the bytes.
    ASSERT_EQ(bytes.size(), 64 * 48 * 4);
    // Counted rather than checked per pixel, so a wrong picture gives one failure per frame. Alpha
    // is not compared.
    int differ = 0;
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) {
        const QRgb a = want.pixel(x, y);
        const auto* b = reinterpret_cast<const uint8_t*>(bytes.constData()) + (y * 64 + x) * 4;
        if (qBlue(a) != b[0] || qGreen(a) != b[1] || qRed(a) != b[2]) ++differ;
      }
    EXPECT_EQ(differ, 0) << i;
  }
}

TEST_F(ExportFiles, InterlacedSequencePullsTwicePerFile)
{
  // Two frames, 30 and 31, each pulled as two fields 0.02 s apart: 1.20, 1.22, 1.24 and 1.26.
  // Whole-frame pulls would end at 1.24.
  exportTo("003 KL_GFL [png] Saver", 1, 64, 48, 1.2, 1.28, 1);
  const QStringList files = QDir(QString::fromStdString(dir)).entryList({QStringLiteral("*.png")}, QDir::Files);
  EXPECT_EQ(files, (QStringList{"out0030.png", "out0031.png"}));
  // The last pull was the second field of the second file.
  EXPECT_TRUE(job.progressWindow->texts[0].contains(QStringLiteral("at <b>1.26</b> sec")))
      << job.progressWindow->texts[0].toStdString();
}

TEST_F(ExportFiles, DvAviWithSound)
{
  exportTo("DV AVI Type 1 Export Module", 3, 720, 576, 0, 3);
  const std::string file = dir + "/out.avi";
  EXPECT_EQ(probe("-select_streams v -show_entries stream=codec_name,width,height,r_frame_rate", file),
            "dvvideo,720,576,25/1");
  EXPECT_EQ(probe("-select_streams a -show_entries stream=codec_name,sample_rate,channels", file),
            "pcm_s16le,48000,2");
  const double seconds = std::stod(probe("-show_entries format=duration", file));
  // The tolerance is a little over one frame (0.04 s).
  EXPECT_NEAR(seconds, 3.0, 0.05);
  if (!tone) return;
  // The sound is the tone, not silence.
  const std::string volume =
      command::run("ffmpeg -v info -i " + command::quoted(file) + " -map 0:a -af volumedetect -f null - 2>&1");
  // volumedetect reports 16-bit silence as -91 dB. It writes to the log at info level, hence -v
  // info and 2>&1 above.
  EXPECT_EQ(volume.find("max_volume: -91"), std::string::npos) << volume;
}

TEST_F(ExportFiles, MpegWithSound)
{
  exportTo("MPEG Video+Audio Saver (KL2)", 3, 720, 576, 0, 3);
  QStringList files = QDir(QString::fromStdString(dir)).entryList(QDir::Files);
  // The file is found by listing, so its extension is not assumed; files[0] below needs this
  // check.
  ASSERT_EQ(files.size(), 1) << files.join(QStringLiteral(",")).toStdString();
  const std::string file = dir + "/" + files[0].toStdString();
  const std::string video = probe("-select_streams v -show_entries stream=codec_name,width,height,r_frame_rate", file);
  EXPECT_NE(video.find("720,576,25/1"), std::string::npos) << video;
  // Matches at position 0 only, so both mpeg1video and mpeg2video pass.
  EXPECT_EQ(video.rfind("mpeg", 0), 0u) << video;
  const std::string audio = probe("-select_streams a -show_entries stream=sample_rate,channels", file);
  EXPECT_EQ(audio, "48000,2");
  // -count_frames decodes the stream, so 75 (3 s * 25) counts frames that can be read, not a
  // header's figure.
  const std::string frames =
      probe("-count_frames -select_streams v -show_entries stream=nb_read_frames", file);
  EXPECT_EQ(frames, "75");
}
