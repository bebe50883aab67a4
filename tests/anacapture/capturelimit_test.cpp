// Captures that one of the statistics filter's limits ends, in the graphs
// the capture engine builds: an AVI through "AVI_Mux", "Capture_Statistic"
// and "File_Writer" (pictures and sound, or DV as a type-1 file), and raw
// DV (".dif") and an MPEG transport stream (".mpg") through the statistics
// filter straight into the writer. Each take is a whole file once the limit
// is reached, before the engine stops the graph.
#include "kvcapstatfilter.h"

#include "tests/platform/filtergraph/capturefixture.h"

#include <QTemporaryDir>

#include <algorithm>

using namespace capfile;
using kv::KV_CapStatFilter;

namespace {

enum Output { AviPictures, AviDv, RawDv, Mpeg };

struct Limits {
  uint64_t freeSpace = uint64_t(1) << 40;
  uint64_t sizeLimit = 0;
  uint32_t timeLimitMs = 0;
};

struct LimitTake {
  std::string file;
  std::vector<long> events;
  CaptureFileResult result; // as the limit left it, before the graph stops
  int64_t pushed = 0;       // samples the capture branch handed on, the last one reaching the limit
};

// The output's graph, fed until the limit's event comes; 40 ms a frame on
// the layer's clock.
void captureToLimit(Output out, const Limits& l, const std::string& dir, LimitTake* take)
{
  const bool avi = out == AviPictures || out == AviDv;
  take->file = dir + (avi ? "/take.avi" : out == RawDv ? "/take.dif" : "/take.mpg");
  FilterGraph g;
  FilterPtr writer = make(CLSID_FileWriter);
  HRESULT made = E_FAIL;
  std::shared_ptr<KV_CapStatFilter> stat = KV_CapStatFilter::CreateInstance(nullptr, &made);
  ASSERT_TRUE(writer && stat);
  ASSERT_EQ(stat->setLimits(uint32_t(l.freeSpace), uint32_t(l.freeSpace >> 32), uint32_t(l.sizeLimit),
                            uint32_t(l.sizeLimit >> 32), 0, l.timeLimitMs, avi ? 1 : 0),
            S_OK);
  ASSERT_EQ(g.AddFilter(writer, "File_Writer"), S_OK);
  ASSERT_EQ(g.AddFilter(stat, "Capture_Statistic"), S_OK);
  ASSERT_EQ(dynamic_cast<IFileSinkFilter*>(writer.get())->SetFileName(take->file, nullptr), S_OK);
  ASSERT_EQ(connect(g, stat.get(), writer.get()), S_OK);
  FilterPtr entry = stat;
  if (avi) {
    entry = make(CLSID_AviDest);
    ASSERT_EQ(g.AddFilter(entry, "AVI_Mux"), S_OK);
    ASSERT_EQ(connect(g, entry.get(), stat.get()), S_OK);
  } else {
    dynamic_cast<IFileSinkFilter2*>(writer.get())->SetMode(KL_FILE_KEEP_ON_STOP);
  }

  std::vector<dvavi::Frame> dv;
  std::string ts;
  std::shared_ptr<PushSource> source;
  std::shared_ptr<StagingSource> pictures;
  std::shared_ptr<PcmSource> sound;
  if (out == AviPictures) {
    pictures = std::make_shared<StagingSource>(64, 48, 400000);
    sound = std::make_shared<PcmSource>(48000, 1, 16);
    ASSERT_EQ(g.AddFilter(pictures, "video"), S_OK);
    ASSERT_EQ(g.AddFilter(sound, "audio"), S_OK);
    ASSERT_EQ(connect(g, pictures.get(), entry.get()), S_OK);
    ASSERT_EQ(connect(g, sound.get(), entry.get()), S_OK);
  } else if (out == Mpeg) {
    int status = -1;
    command::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=352x288:rate=25 -f lavfi -i sine=sample_rate=48000 "
                 "-t 10 -c:v mpeg2video -b:v 2M -g 12 -c:a mp2 -f mpegts " + command::quoted(dir + "/src.ts"),
                 &status);
    ASSERT_EQ(status, 0);
    ts = bytesOf(dir + "/src.ts");
    source = std::make_shared<PushSource>(streamType(), 188 * 64);
  } else {
    dv = dvavi::framesOf(dvavi::makeDv(dir + "/src.dif", 3));
    ASSERT_EQ(dv.size(), 3u);
    source = std::make_shared<PushSource>(dvType(), 144000);
  }
  if (source) {
    ASSERT_EQ(g.AddFilter(source, "capture"), S_OK);
    ASSERT_EQ(connect(g, source.get(), entry.get()), S_OK);
  }

  ASSERT_EQ(g.Run(), S_OK);
  const std::vector<uint8_t> tone(3840, 0x10);
  const size_t tsChunk = 188 * 64;
  for (int i = 0; i < 2000 && take->events.empty(); ++i) {
    AdvanceClock(40);
    if (pictures) {
      uint8_t* rows = nullptr;
      int pitch = 0;
      ASSERT_EQ(pictures->Lock(&rows, &pitch), S_OK);
      std::memset(rows, i * 7, size_t(pitch) * 48);
      pictures->Unlock();
      pictures->Update(i * 400000LL, (i + 1) * 400000LL);
      sound->Update(tone.data(), long(tone.size()));
    } else if (out == Mpeg) {
      ASSERT_LT((size_t(i) + 1) * tsChunk, ts.size()) << "the limit was not reached";
      source->push(reinterpret_cast<const uint8_t*>(ts.data()) + size_t(i) * tsChunk, long(tsChunk));
    } else {
      source->push(dv[size_t(i) % dv.size()].data(), 144000);
    }
    ++take->pushed;
    take->events = events(g);
  }
  // The engine stops the graph on the event (a time limit leaves the end
  // of the take to that stop).
  g.Stop();
  ASSERT_TRUE(GetCaptureFileResult(writer.get(), &take->result));
}

// The video's length as the media player's import reads it (the layer's
// media detector), in seconds; -1 without video.
double playerLength(const std::string& file)
{
  MediaDet det;
  long streams = 0;
  if (failed(det.put_Filename(file)) || failed(det.get_OutputStreams(&streams))) return -1;
  for (long i = 0; i < streams; ++i) {
    Guid major;
    double length = -1;
    if (succeeded(det.put_CurrentStream(i)) && succeeded(det.get_StreamType(&major)) && major == MEDIATYPE_Video &&
        succeeded(det.get_StreamLength(&length)))
      return length;
  }
  return -1;
}

} // namespace

// A take a limit ended opens in the media player with its length.
TEST(CaptureLimit, EveryLimitEndsTheTakeWithAWholeFile)
{
  SetClockManual(true);
  struct Case {
    const char* what;
    Output out;
    Limits limits;
    long event;
  } cases[] = {
      {"AVI, size", AviPictures, {uint64_t(1) << 40, 600000, 0}, kv::EC_CAPSTAT_SIZE_LIMIT},
      {"AVI, free space", AviPictures, {0x500000 + 600000, 0, 0}, kv::EC_CAPSTAT_DISK_FULL},
      {"AVI, time", AviPictures, {uint64_t(1) << 40, 0, 2000}, kv::EC_CAPSTAT_TIME_LIMIT},
      {"DV AVI, size", AviDv, {uint64_t(1) << 40, 1500000, 0}, kv::EC_CAPSTAT_SIZE_LIMIT},
      {"DV AVI, time", AviDv, {uint64_t(1) << 40, 0, 400}, kv::EC_CAPSTAT_TIME_LIMIT},
      {"raw DV, size", RawDv, {uint64_t(1) << 40, 1500000, 0}, kv::EC_CAPSTAT_SIZE_LIMIT},
      {"raw DV, free space", RawDv, {0x500000 + 1000000, 0, 0}, kv::EC_CAPSTAT_DISK_FULL},
      {"MPEG, size", Mpeg, {uint64_t(1) << 40, 400000, 0}, kv::EC_CAPSTAT_SIZE_LIMIT},
      {"MPEG, time", Mpeg, {uint64_t(1) << 40, 0, 1000}, kv::EC_CAPSTAT_TIME_LIMIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    LimitTake t;
    captureToLimit(c.out, c.limits, dir.path().toStdString(), &t);
    EXPECT_EQ(t.events, std::vector<long>{c.event});
    ASSERT_TRUE(t.result.kept);
    EXPECT_FALSE(t.result.writeFailed);
    const std::string bytes = bytesOf(t.file);
    EXPECT_EQ(int64_t(bytes.size()), t.result.bytes);
    switch (c.out) {
    case AviPictures:
    case AviDv:
      expectClosedAvi(t.file);
      EXPECT_EQ(decodeErrors(t.file), "");
      EXPECT_GT(t.result.frames, 3);
      EXPECT_EQ(framesRead(t.file), t.result.frames);
      // The length the media player's import finds: the frames at 25 a second.
      EXPECT_NEAR(playerLength(t.file), double(t.result.frames) * 0.04, 0.002);
      // Every frame that reached the multiplexer is in the file.
      if (c.out == AviDv) {
        EXPECT_EQ(t.result.frames, t.pushed);
      }
      break;
    case RawDv:
      // The frames before the one that reached the limit.
      EXPECT_EQ(int64_t(bytes.size()), (t.pushed - 1) * 144000);
      EXPECT_EQ(framesRead(t.file), t.pushed - 1);
      break;
    case Mpeg:
      EXPECT_EQ(bytes, bytesOf(dir.path().toStdString() + "/src.ts").substr(0, bytes.size()));
      EXPECT_EQ(int64_t(bytes.size()) % (188 * 64), 0);
      EXPECT_GT(framesRead(t.file), 5);
      break;
    }
  }
  SetClockManual(false);
}
