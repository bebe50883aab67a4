// A capture's file when writing it fails part-way: the AVI multiplexer as
// the capture code makes it, writing into the "File Writer" under a file
// size limit (a full disk or a FAT volume stands behind it in use), and
// the streams' time when one stream's first sample is older than the first
// that reached the multiplexer.
#include "capturefixture.h"
#include "filesizelimit.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>

using namespace capfile;

namespace {

constexpr long EC_ERRORABORT = 0x03;

// One capture into `target`: DV frames (type-1 DV AVI), or pictures of
// 64 x 48 with mono sound (libavformat's AVI), pushed while the limit holds.
struct Take {
  bool dv;
  int frames;
  CaptureFileResult result;
  std::vector<long> events;
};

void capture(const std::string& target, rlim_t limit, Take* take)
{
  FilterGraph g;
  FilterPtr mux = CreateAviMuxToPin(), writer = make(CLSID_FileWriter);
  ASSERT_TRUE(writer);
  ASSERT_EQ(g.AddFilter(mux, "AVI Mux"), S_OK);
  ASSERT_EQ(g.AddFilter(writer, "File Writer"), S_OK);
  ASSERT_EQ(dynamic_cast<IFileSinkFilter*>(writer.get())->SetFileName(target, nullptr), S_OK);
  ASSERT_EQ(connect(g, mux.get(), writer.get()), S_OK);
  std::vector<dvavi::Frame> dv;
  std::shared_ptr<PushSource> dvSource;
  std::shared_ptr<StagingSource> pictures;
  std::shared_ptr<PcmSource> sound;
  if (take->dv) {
    dv = dvavi::framesOf(dvavi::makeDv(QFileInfo(QString::fromStdString(target)).path().toStdString() + "/src.dif", 3));
    ASSERT_EQ(dv.size(), 3u);
    dvSource = std::make_shared<PushSource>(dvType(), 144000);
    ASSERT_EQ(g.AddFilter(dvSource, "camcorder"), S_OK);
    ASSERT_EQ(connect(g, dvSource.get(), mux.get()), S_OK);
  } else {
    pictures = std::make_shared<StagingSource>(64, 48, 400000);
    sound = std::make_shared<PcmSource>(48000, 1, 16);
    ASSERT_EQ(g.AddFilter(pictures, "pictures"), S_OK);
    ASSERT_EQ(g.AddFilter(sound, "sound"), S_OK);
    ASSERT_EQ(connect(g, pictures.get(), mux.get()), S_OK);
    ASSERT_EQ(connect(g, sound.get(), mux.get()), S_OK);
  }
  ASSERT_EQ(g.Run(), S_OK);
  {
    FileSizeLimit fsize(limit);
    ASSERT_TRUE(fsize.ok());
    const std::vector<uint8_t> tone(3840, 0x10);
    for (int i = 0; i < take->frames; ++i) {
      if (take->dv) {
        dvSource->push(dv[size_t(i) % dv.size()].data(), 144000);
      } else {
        uint8_t* rows = nullptr;
        int pitch = 0;
        ASSERT_EQ(pictures->Lock(&rows, &pitch), S_OK);
        std::memset(rows, i * 7, size_t(pitch) * 48);
        pictures->Unlock();
        pictures->Update(i * 400000LL, (i + 1) * 400000LL);
        sound->Update(tone.data(), long(tone.size()));
      }
    }
  }
  g.Stop();
  take->events = events(g);
  ASSERT_TRUE(GetCaptureFileResult(writer.get(), &take->result));
}

} // namespace

// The take: 2 MB allowed, 40 DV frames recorded. Every frame whole
// on the disk is kept but those that must make room for the indexes, the
// graph hears of the failure, and the file is a closed AVI. Where nothing
// whole was written, an older file of the name stays as it was.
TEST(CaptureFile, AFailedWriteKeepsTheFramesWrittenBeforeIt)
{
  struct Case {
    const char* what;
    bool dv;
    rlim_t limit;
    int frames;
    int64_t kept; // -1: some, as libavformat's buffers fell
  } cases[] = {
      // 13 frames are whole under 2 MB; the last one makes room for the indexes.
      {"type-1 DV", true, 2000000, 40, 12},
      // The muxer's first 256 KB go out whole, the next fail.
      {"AVI of pictures and sound", false, 400000, 60, -1},
      {"type-1 DV, not one frame whole", true, 100000, 5, 0},
      {"AVI, not even its header whole", false, 4000, 30, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string target = dir.filePath("take.avi").toStdString();
    {
      std::ofstream older(target, std::ios::binary);
      older << "an older take";
    }
    Take t{c.dv, c.frames, {}, {}};
    capture(target, c.limit, &t);
    EXPECT_EQ(std::count(t.events.begin(), t.events.end(), EC_ERRORABORT), 1);
    EXPECT_TRUE(t.result.writeFailed);
    if (c.kept == 0) {
      EXPECT_FALSE(t.result.kept);
      EXPECT_TRUE(bytesOf(target) == "an older take");
    } else {
      ASSERT_TRUE(t.result.kept);
      if (c.kept > 0) {
        EXPECT_EQ(t.result.frames, c.kept);
      }
      EXPECT_GT(t.result.frames, 3);
      EXPECT_EQ(framesRead(target), t.result.frames);
      EXPECT_EQ(decodeErrors(target), "");
      expectClosedAvi(target);
      EXPECT_EQ(int64_t(bytesOf(target).size()), t.result.bytes);
    }
    // Nothing of the take is left beside the target.
    const QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    EXPECT_EQ(left, c.dv ? QStringList({"src.dif", "take.avi"}) : QStringList({"take.avi"}));
  }
}

// A stream whose first sample is older than the first sample that reached
// the multiplexer keeps its own pace: pictures from 0.4 s before the sound's
// first, with one missing, stay 80 ms apart, and the later ones follow at
// their times, not packed onto the file's start.
TEST(CaptureFile, AStreamOlderThanTheFirstSampleKeepsItsTimes)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string target = dir.filePath("take.avi").toStdString();
  FilterGraph g;
  FilterPtr mux = CreateAviMuxToPin(), writer = make(CLSID_FileWriter);
  auto pictures = std::make_shared<StagingSource>(64, 48, 400000);
  auto sound = std::make_shared<PcmSource>(48000, 1, 16);
  ASSERT_EQ(g.AddFilter(mux, "AVI Mux"), S_OK);
  ASSERT_EQ(g.AddFilter(writer, "File Writer"), S_OK);
  ASSERT_EQ(g.AddFilter(pictures, "pictures"), S_OK);
  ASSERT_EQ(g.AddFilter(sound, "sound"), S_OK);
  ASSERT_EQ(dynamic_cast<IFileSinkFilter*>(writer.get())->SetFileName(target, nullptr), S_OK);
  ASSERT_EQ(connect(g, mux.get(), writer.get()), S_OK);
  ASSERT_EQ(connect(g, pictures.get(), mux.get()), S_OK);
  ASSERT_EQ(connect(g, sound.get(), mux.get()), S_OK);
  ASSERT_EQ(g.Run(), S_OK);
  const std::vector<uint8_t> tone(3840, 0x10);
  ASSERT_EQ(sound->Update(tone.data(), long(tone.size())), S_OK); // 0 to 40 ms: the file's start
  for (int64_t ms : {-400, -320, -280, 0, 40}) ASSERT_EQ(pictures->Update(ms * 10000, (ms + 40) * 10000), S_OK);
  ASSERT_EQ(sound->Update(tone.data(), long(tone.size())), S_OK);
  g.Stop();
  CaptureFileResult r;
  ASSERT_TRUE(GetCaptureFileResult(writer.get(), &r));
  ASSERT_TRUE(r.kept);
  const std::string times = command::run("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,size "
                                         "-of csv=p=0 " + command::quoted(target));
  std::vector<std::string> kept;
  for (size_t at = 0; at < times.size();) {
    const size_t nl = times.find('\n', at);
    const std::string line = times.substr(at, nl - at);
    at = nl == std::string::npos ? times.size() : nl + 1;
    if (line.empty() || line.substr(line.find(',') + 1) == "0") continue; // a frame left empty
    kept.push_back(line.substr(0, line.find(',')));
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"0.000000", "0.080000", "0.120000", "0.400000", "0.440000"})) << times;
}
