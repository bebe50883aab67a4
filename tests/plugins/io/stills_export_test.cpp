// Sequences exported through kpx.io-stills by the test export job, read back
// by ffprobe, ffmpeg and Qt.
#include "iofixture.h"

#include "exportjob.h"

#include <QImageReader>

using namespace iot;

namespace {

constexpr int kW = 192, kH = 144;

class StillsExport : public HostTest {
protected:
  void SetUp() override
  {
    HostTest::SetUp();
    dir = folder("stills-export");
  }
  // A timeline whose track plays a three-frame PNG run. Large enough that a
  // JPEG's halved colour planes keep up with the pattern's detail.
  KLTrack* source()
  {
    make(dir, "src_%03d.png", "-pix_fmt rgb24 -start_number 1", 3, "192x144");
    KLProject* p = newTimeline(1);
    KLClip* c = placed(dir + "/src_001.png", e2e::track(p, 0), 0, 3 / 25.0);
    if (c) sequence(c, dir + "/src_.png", 3, 1, 3);
    return e2e::track(p, 0);
  }
  std::string dir;
};

// The rendered frame at t as a PNG file Qt writes, for ffmpeg to compare with.
std::string renderedPng(KLTrack* t, double time, const std::string& path)
{
  const e2e::Frame f = e2e::render(t, time, kW, kH);
  EXPECT_EQ(f.result, 1) << f.error;
  QImage img(kW, kH, QImage::Format_ARGB32);
  for (int y = 0; y < kH; ++y) std::memcpy(img.scanLine(kH - 1 - y), f.bytes.data() + y * kW * 4, kW * 4);
  img.save(QString::fromStdString(path));
  return path;
}

} // namespace

TEST_F(StillsExport, SequencesReadBackAsTheirFormat)
{
  struct Case {
    const char* sign;
    const char* ext;
    const char* codec;
  };
  const Case cases[] = {
    {"003 KL_GFL [png] Saver", "png", "png"},
    {"000 KL_GFL [bmp] Saver", "bmp", "bmp"},
    {"004 KL_GFL [tiff] Saver", "tif", "tiff"},
    {"002 KL_GFL [jpeg] Saver", "jpg", "mjpeg"},
  };
  KLTrack* track = source();
  for (const Case& c : cases) {
    KLOutputFormatEntry* format = outputFormat(c.sign);
    ASSERT_TRUE(format);
    exportjob::Job job;
    job.track = track;
    job.width = kW;
    job.height = kH;
    const std::string stem = dir + "/out_" + c.ext;
    ASSERT_EQ(exportjob::Run(format, stem, 0, 3 / 25.0, job), "") << c.sign;
    ASSERT_EQ(job.files.size(), 3u);
    for (int k = 0; k < 3; ++k) {
      const std::string& file = job.files[size_t(k)];
      EXPECT_EQ(file, stem + "000" + std::to_string(k) + "." + c.ext);
      EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " + q(file)),
                std::string(c.codec) + ",192,144\n")
          << file;
      EXPECT_EQ(QImageReader(QString::fromStdString(file)).size(), QSize(kW, kH)) << file;
      const std::string rendered = renderedPng(track, k / 25.0, dir + "/rendered.png");
      if (std::strcmp(c.ext, "jpg") == 0) {
        EXPECT_GE(psnr(file, rendered), 40.0) << file;
      } else {
        EXPECT_TRUE(ffmpegBGRA(file) == ffmpegBGRA(rendered)) << file;
      }
    }
    // ffmpeg's image2 reader takes the run as a clip of three frames at the
    // export's rate, and nothing else.
    EXPECT_EQ(run("ffprobe -v error -framerate 25 -i " + q(stem + "%04d." + c.ext) +
                  " -count_frames -show_entries stream=codec_type,nb_read_frames -show_entries format=duration"
                  " -of default=nw=1"),
              "codec_type=video\nnb_read_frames=3\nduration=0.120000\n")
        << c.sign;
  }
}

TEST_F(StillsExport, SaveFrameFailuresGiveTheirTexts)
{
  KLOutputFormatEntry* png = outputFormat("003 KL_GFL [png] Saver");
  ASSERT_TRUE(png);
  Instance inst(KL_CALL_EXPORT);
  KLPicture* pic = inst->Services->KLPicNew(8, 4);
  ASSERT_TRUE(pic);
  // Without an output format of its own the call has nothing to go by.
  EXPECT_EQ(png->VideoSaveFrame(inst, (dir + "/a.png").c_str(), pic), 0);

  inst->Context->OutputFormat = png;
  std::ofstream(dir + "/plain").put('x');
  EXPECT_EQ(png->VideoSaveFrame(inst, (dir + "/plain/a.png").c_str(), pic), 0);
  EXPECT_EQ(inst.error(), "File create error");
  EXPECT_EQ(png->VideoSaveFrame(inst, (dir + "/a.png").c_str(), pic), 1);
  EXPECT_EQ(QImageReader(QString::fromStdString(dir + "/a.png")).size(), QSize(8, 4));

  KLOutputFormatEntry* stranger = KLOutputFormatNew("099 KL_GFL [none] Saver");
  inst->Context->OutputFormat = stranger;
  EXPECT_EQ(png->VideoSaveFrame(inst, (dir + "/b.png").c_str(), pic), 0);
  EXPECT_EQ(inst.error(), "Bad format index");
  KLOutputFormatFree(stranger);
  inst->Services->KLPicFree(pic);
}
