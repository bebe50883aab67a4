// Whole takes through the engine, driven as the capture window drives it:
// the simulated QMX 80 board into an AVI, the simulated DV camcorder as raw
// DV, an MPEG board's program stream as MPEG. Each take is ended part-way:
// by a file-size limit of the process, by each of the engine's limits, by
// the device going away, or by its sound stopping. Each must leave a file
// that ffprobe reads whole, with the frames it holds; one notification that
// the window turns into its message; and memory that stayed flat while the
// frames kept coming.
#include "kvcaptureengine.h"
#include "kvcapturedevice.h"
#include "kvcapstatfilter.h"
#include "kvcodecset.h"
#include "kvdvtransport.h"
#include "kvengineimpl.h"
#include "kvoutsidefilters.h"

#include "command.h"

#include "klanalog.h"
#include "kldvdevice.h"
#include "klfiltergraph.h"
#include "klpkr200.h"
#include "klsimanalog.h"
#include "klvolume.h"
#include "slowbuild.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <malloc.h>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace kv;
using fg::HRESULT;

namespace {

// What the engine's callback was called with, from any thread.
std::mutex notesLock;
std::vector<uint32_t> noted;
void note(uint32_t code, uint32_t, uint32_t)
{
  std::lock_guard<std::mutex> g(notesLock);
  noted.push_back(code);
}
std::vector<uint32_t> notes()
{
  std::lock_guard<std::mutex> g(notesLock);
  return noted;
}

// The heap in use now, as the allocator counts it.
int64_t heapInUse()
{
#if defined(__SANITIZE_ADDRESS__)
  return int64_t(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 m = mallinfo2();
  return int64_t(m.uordblks + m.hblkhd);
#endif
}

// Polls a condition for at most five seconds of real time.
// Waits for f at most five seconds of a plain build, longer under the
// sanitizers, whose writers fall behind on a loaded machine.
template <class F> bool eventually(F f)
{
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(tavGuardMs(5000));
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

std::string probe(const std::string& file, const std::string& what)
{
  return command::run("ffprobe -v error " + what + " -of csv=p=0 " + command::quoted(file));
}

int64_t fileSize(const std::string& file)
{
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

// The process may write files up to that size; a write beyond fails
// instead of raising a signal. Both are restored when it goes.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes)
  {
    getrlimit(RLIMIT_FSIZE, &m_old);
    m_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit r = m_old;
    r.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &r);
  }
  ~FileSizeLimit()
  {
    setrlimit(RLIMIT_FSIZE, &m_old);
    std::signal(SIGXFSZ, m_handler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
  rlimit m_old{};
  void (*m_handler)(int) = nullptr;
};

enum class Output { Avi, RawDv, Mpeg };
const char* nameOf(Output o) { return o == Output::Avi ? "AVI" : o == Output::RawDv ? "raw DV" : "MPEG"; }

// How a take ends.
enum class End { FileSizeOfProcess, SizeLimit, TimeLimit, DiskFull, Fat4GB, DeviceLost, SoundLost, SoundStops };

class Takes : public ::testing::Test {
public:
  void SetUp() override
  {
    {
      std::lock_guard<std::mutex> g(notesLock);
      noted.clear();
    }
    ASSERT_TRUE(dir.isValid());
    fg::SetClockManual(true);
    fg::SetVolumeQuery([this](const std::string&) { return volume; });
    fg::OfferSimulatedDevices(true);
    fg::ClearSimulatedDevices();
  }
  void TearDown() override
  {
    engine.reset();
    fg::ClearSimulatedDevices();
    fg::OfferSimulatedDevices(false);
    fg::SetVolumeQuery(nullptr);
    kv::SetFatFileLimitForTests(0);
    fg::SetClockManual(false);
  }

  // The devices of an output kind offered, an engine made, and the devices
  // selected with the ids the window sends.
  void prepare(Output o, bool ownSound = false)
  {
    output = o;
    std::string video;
    if (o == Output::Avi) {
      board = std::make_shared<fg::SimulatedQmx80>();
      for (const fg::SimulatedDevice& d : board->devices()) fg::AddSimulatedDevice(d);
      video = "@device:sim:qmx80-video";
      if (ownSound) {
        sound = std::make_shared<fg::SimulatedAnalogAudio>();
        fg::AddSimulatedDevice(sound->device());
      }
    } else if (o == Output::RawDv) {
      cam = std::make_shared<fg::SimulatedCamcorder>();
      cam->loadTape();
      fg::AddSimulatedDevice(fg::SimulatedCamcorderDevice(cam));
      video = "@device:sim:dv-camcorder-1";
    } else {
      mpeg = std::make_shared<fg::SimulatedPkr200>();
      auto block = mpeg->encoderBlock();
      block[6] = block[7] = 600000; // a small picture at a low rate
      block[9] = 176, block[10] = 112;
      mpeg->setEncoderBlock(block);
      fg::AddSimulatedDevice(mpeg->device());
      video = "@device:sim:pkr200-1";
    }
    HRESULT hr = -1;
    engine = std::make_unique<KVCaptureEngine>(0, nullptr, &note, &hr);
    ASSERT_EQ(hr, fg::S_OK);
    e = engine->impl();
    int zero = 0;
    ASSERT_EQ(engine->put_Setting(1000, &zero), fg::S_OK);
    ASSERT_EQ(engine->put_Setting(1011, video.data()), fg::S_OK);
    if (sound) {
      std::string text = "@device:sim:analog-audio";
      ASSERT_EQ(engine->put_Setting(1012, text.data()), fg::S_OK);
    } else {
      ASSERT_EQ(engine->put_Setting(1012, nullptr), fg::S_OK);
    }
  }

  // This system's MPEG video encoder as the video compressor, chosen the
  // way put 1400 leaves it: no stored settings yet.
  void useOwnMpegEncoder()
  {
    ASSERT_EQ(fg::LoadFilterFromFile(makerId(0x2BE4D160), "pictpress.so", &compressor), fg::S_OK);
    compressor->AddRef(); // the engine's reference, released with it
    e->codecs->videoCompressor = compressor.get();
    videoCodec = "mpeg1video";
  }
  // A compressor of the list over libavcodec, chosen as the window chooses it.
  void useListedCompressor(const char* encoder)
  {
    std::string display = std::string("@avcodec:") + encoder;
    ASSERT_EQ(engine->put_Setting(1400, display.data()), fg::S_OK);
    videoCodec = encoder;
  }

  KVCaptureParams params()
  {
    KVCaptureParams p;
    p.outputKind = output == Output::Avi ? 2 : output == Output::RawDv ? 5 : 6;
    p.audioMode = 1;
    p.previewWhileCapturing = 0;
    p.limitFlags = 0;
    std::snprintf(p.fileName, sizeof p.fileName, "%s", dir.filePath("take").toStdString().c_str());
    return p;
  }
  HRESULT start(const KVCaptureParams& p)
  {
    KVCaptureParams copy = p;
    const HRESULT hr = engine->put_Setting(1300, &copy);
    if (hr == fg::S_OK && cam) {
      KVTransportCommand play;
      play.command = 9;
      EXPECT_EQ(engine->put_Setting(1601, &play), fg::S_OK);
    }
    return hr;
  }
  // One frame period on the layer's clock, the devices delivering what fell due.
  void frame()
  {
    if (mpeg) {
      fg::AdvanceClock(33); // the board's 29.97 pictures a second, near enough
      // Its encoder works on a thread of its own, which looks at the clock
      // every few milliseconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
      return;
    }
    fg::AdvanceClock(40);
    if (board) board->deliverDue();
    if (cam) cam->deliverDue();
    if (sound && soundOn) sound->deliverDue();
  }
  void frames(int n)
  {
    for (int i = 0; i < n; ++i) frame();
  }
  int32_t state()
  {
    int32_t* s = nullptr;
    EXPECT_EQ(engine->get_Setting(2400, &s), fg::S_OK);
    const int32_t v = s ? *s : -1;
    std::free(s);
    return v;
  }
  bool running() { return state() == KV_STATE_CAPTURING; }
  uint64_t bytesWritten()
  {
    KVCaptureStats stats;
    KVCaptureStats* rec = &stats;
    if (engine->get_Setting(2402, &rec) != fg::S_OK) return 0;
    return uint64_t(stats.bytesHigh) << 32 | stats.bytesLow;
  }
  std::string outputName()
  {
    char* name = nullptr;
    if (engine->get_Setting(2404, &name) != fg::S_OK || !name) return {};
    std::string s = name;
    std::free(name);
    return s;
  }
  // Frames until the engine noted something (the take ended), at most n.
  // The clock keeps moving while the test waits: a writer that fell behind
  // on a loaded machine may fail only after the last frame, and the engine
  // tells of a write error after a wait on that clock.
  bool framesUntilNoted(int n)
  {
    for (int i = 0; i < n && notes().empty(); ++i) frame();
    return eventually([] {
      if (!notes().empty()) return true;
      fg::AdvanceClock(40);
      return false;
    });
  }

  // Runs a take of that output to that end; the file it left.
  std::string take(End end, uint32_t* noteOut)
  {
    KVCaptureParams p = params();
    const int frameBytes = output == Output::RawDv ? 144000 : output == Output::Avi ? 50688 : 0;
    if (end == End::SizeLimit) {
      p.limitFlags = 4;
      p.sizeLimit = output == Output::Mpeg ? 150000 : 40 * frameBytes;
    } else if (end == End::TimeLimit || end == End::SoundStops) {
      p.limitFlags = 1;
      p.timeLimit = 4.0;
    } else if (end == End::DiskFull) {
      // What the statistics filter keeps in hand, and a little more.
      volume.freeBytes = 0x500000 + (output == Output::Mpeg ? 150000 : 40 * frameBytes);
    } else if (end == End::Fat4GB) {
      // A FAT volume, its file limit scaled down as the free space above.
      volume.fat = true;
      kv::SetFatFileLimitForTests(0x500000 + (output == Output::Mpeg ? 150000 : 40 * frameBytes));
    }
    EXPECT_EQ(start(p), fg::S_OK);
    EXPECT_EQ(state(), KV_STATE_CAPTURING);
    const std::string name = outputName();
    frames(10);
    const int64_t heapEarly = heapInUse();

    // Something in the file before the take is cut: the MPEG board's
    // multiplexer hands its stream on in blocks of 32 KiB.
    if (end == End::FileSizeOfProcess || end == End::DeviceLost || end == End::SoundLost)
      for (int i = 0; i < 400 && bytesWritten() < (mpeg ? 65536u : 1u); ++i) frame();

    std::unique_ptr<FileSizeLimit> limit;
    switch (end) {
    case End::FileSizeOfProcess:
      frames(10);
      // The file may grow by a few frames more from here, then no further.
      limit = std::make_unique<FileSizeLimit>(rlim_t(bytesWritten()) + 3 * std::max(frameBytes, 100000));
      break;
    case End::DeviceLost:
      frames(10);
      if (board) board->unplug();
      if (cam) cam->unplug();
      if (mpeg) mpeg->unplug();
      break;
    case End::SoundLost:
      frames(10);
      sound->unplug();
      break;
    case End::SoundStops:
      frames(5);
      soundOn = false;
      break;
    default:
      break;
    }
    EXPECT_TRUE(framesUntilNoted(400)) << "the take did not end";
    // Nothing was kept back for a file that stopped growing: the heap is
    // what it was early in the take, give or take a frame or two.
    EXPECT_LT(heapInUse() - heapEarly, int64_t(2) << 20);
    EXPECT_TRUE(eventually([this] { return state() == KV_STATE_BUILT; }));
    // The window stops the capture on every notification.
    EXPECT_EQ(engine->put_Setting(1301, nullptr), fg::S_OK);
    EXPECT_EQ(state(), KV_STATE_NONE);
    limit.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    const std::vector<uint32_t> got = notes();
    EXPECT_EQ(got.size(), 1u) << "one notification";
    *noteOut = got.empty() ? 0 : got.front();
    return name;
  }

  // The file is whole: ffprobe reads every frame it says it holds, and the
  // decoder finds nothing wrong.
  void expectWhole(const std::string& file, bool withSound)
  {
    ASSERT_GT(fileSize(file), 0) << file;
    int status = -1;
    // A program stream is written as the board's multiplexer hands it on:
    // its packs are whole, though a limit may cut the last picture short.
    const std::string copy = output == Output::Mpeg ? " -map 0 -c copy" : "";
    const std::string err =
        command::run("ffmpeg -v error -i " + command::quoted(file) + copy + " -f null - 2>&1", &status);
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(err, "");
    const std::string counted =
        probe(file, "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames");
    const long read = std::atol(counted.c_str());
    EXPECT_GT(read, 0) << counted;
    if (output == Output::Avi) {
      // The index holds what is there, and keeps the places of the pictures
      // the take lost at its end, up to where its sound ends.
      const long indexed = std::atol(probe(file, "-select_streams v:0 -show_entries stream=nb_frames").c_str());
      EXPECT_GE(indexed, read);
      EXPECT_LE(indexed - read, 13) << "places kept for lost pictures";
      const std::string video = videoCodec;
      EXPECT_EQ(probe(file, "-show_entries stream=codec_name"),
                video + (withSound ? "\npcm_s16le\n" : "\n"));
    } else if (output == Output::RawDv) {
      EXPECT_EQ(fileSize(file) % 144000, 0) << "whole DV frames only";
      EXPECT_EQ(read, fileSize(file) / 144000);
    } else {
      // (ffprobe adds a line of the video stream's side data.)
      const std::string streams = probe(file, "-show_entries stream=codec_name");
      EXPECT_EQ(streams.rfind("mpeg2video", 0), 0u) << streams;
      EXPECT_NE(streams.find("\nmp2\n"), std::string::npos) << streams;
    }
  }

  QTemporaryDir dir;
  fg::VolumeInfo volume{int64_t(1) << 40, false};
  Output output = Output::Avi;
  std::unique_ptr<KVCaptureEngine> engine;
  KVCaptureEngineImpl* e = nullptr;
  std::shared_ptr<fg::SimulatedQmx80> board;
  std::shared_ptr<fg::SimulatedAnalogAudio> sound;
  bool soundOn = true;
  std::shared_ptr<fg::SimulatedCamcorder> cam;
  std::shared_ptr<fg::SimulatedPkr200> mpeg;
  fg::FilterPtr compressor;
  std::string videoCodec = "rawvideo"; // what the take's file holds
};

struct TakeCase {
  Output output;
  End end;
  uint32_t note;
  bool ownSound = false;
  bool mpegVideo = false; // through this system's MPEG video encoder
  const char* encoder = nullptr; // through the listed compressor over that libavcodec encoder
};

void PrintTo(const TakeCase& c, std::ostream* os)
{
  *os << nameOf(c.output) << (c.mpegVideo ? " of MPEG video" : "") << (c.encoder ? " of " : "")
      << (c.encoder ? c.encoder : "") << " end " << int(c.end);
}

class EachEnd : public Takes, public ::testing::WithParamInterface<TakeCase> {};

} // namespace

// The board as the window finds it: listed as the maker's board, with no
// sound device of its own in the list, and its sound taken with it.
TEST_F(Takes, TheBoardsSoundComesWithTheBoard)
{
  prepare(Output::Avi);
  auto* lists = static_cast<KVDeviceLists*>(std::calloc(1, sizeof(KVDeviceLists)));
  lists->videoFlags = KV_VIDEO_NO_DV;
  ASSERT_EQ(engine->get_Setting(2000, &lists), fg::S_OK);
  ASSERT_EQ(lists->videoCount, 1);
  EXPECT_STREQ(lists->video[0].friendlyName, "Ferrand QMX 80");
  EXPECT_EQ(lists->video[0].special, 1);
  EXPECT_EQ(lists->audioCount, 0);
  std::free(lists);
  EXPECT_EQ(engine->get_Setting(2200, nullptr), fg::S_OK) << "a sound device is selected";

  ASSERT_EQ(start(params()), fg::S_OK);
  const std::string file = outputName();
  EXPECT_EQ(file, dir.filePath("take.avi").toStdString());
  frames(50);
  EXPECT_EQ(engine->put_Setting(1301, nullptr), fg::S_OK);
  EXPECT_EQ(notes(), std::vector<uint32_t>{});
  expectWhole(file, true);
  // The tone, two seconds of it: 44100 samples a second, mono, 16 bits.
  const std::string pcm = command::run("ffmpeg -v error -i " + command::quoted(file) + " -map 0:a -f s16le -");
  EXPECT_NEAR(double(pcm.size()) / (44100 * 2), 2.0, 0.1) << pcm.size();
}

// This system's MPEG video encoder is an ordinary compressor: its stream
// goes into an AVI, and the time limit that ends the take is the one thing
// the window hears, though the encoder still delivers into a stopping graph.
TEST_F(Takes, MpegVideoCaptureEndedByTheTimeLimitIsNoError)
{
  prepare(Output::Avi);
  useOwnMpegEncoder();
  KVCaptureParams p = params();
  p.limitFlags = 1;
  p.timeLimit = 2.0;
  ASSERT_EQ(start(p), fg::S_OK);
  const std::string file = outputName();
  EXPECT_EQ(file, dir.filePath("take.avi").toStdString());
  ASSERT_TRUE(framesUntilNoted(100));
  fg::AdvanceClock(1000); // past the wait after an error, had there been one
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(engine->put_Setting(1301, nullptr), fg::S_OK);
  EXPECT_EQ(notes(), std::vector<uint32_t>{KV_NOTIFY_TIME_LIMIT});
  const std::string streams = probe(file, "-show_entries stream=codec_name");
  EXPECT_EQ(streams.rfind("mpeg1video", 0), 0u) << streams;
}

// The encoder starts from the defaults of its input's size when the capture
// connects it; what the window stored with put 1500 must reach it after
// that, all but what the connection alone knows: the picture size and the
// frame rate of the source.
TEST_F(Takes, MpegVideoCaptureIsEncodedWithTheStoredSettings)
{
  prepare(Output::Avi);
  useOwnMpegEncoder();
  // MPEG-2 as the encoder's pages would set it up: that type's defaults.
  void* p = nullptr;
  ASSERT_EQ(compressor->QueryInterface(IID_IMpegVideoEncoderSettings, &p), fg::S_OK);
  auto* settings = static_cast<IMpegVideoEncoderSettings*>(p);
  std::vector<uint8_t> block(877);
  EXPECT_EQ(settings->GetDefaultSettings(2, 1, block.data()), fg::S_OK);
  settings->Release();
  auto put = [&block](size_t at, int32_t v) { std::memcpy(block.data() + at, &v, 4); };
  // What the window could not know: a size and a rate other than the board's.
  put(52, 8); // 60 frames a second
  put(869, 720), put(873, 576);
  ASSERT_EQ(engine->put_Setting(1500, block.data()), fg::S_OK);

  KVCaptureParams take = params();
  take.limitFlags = 1;
  take.timeLimit = 2.0;
  ASSERT_EQ(start(take), fg::S_OK);
  const std::string file = outputName();
  ASSERT_TRUE(framesUntilNoted(100));
  EXPECT_EQ(engine->put_Setting(1301, nullptr), fg::S_OK);
  EXPECT_EQ(notes(), std::vector<uint32_t>{KV_NOTIFY_TIME_LIMIT});
  // The board's first format: 176 x 144 at 25 frames a second. (ffprobe
  // adds a line of the stream's side data.)
  const std::string video =
      probe(file, "-select_streams v:0 -show_entries stream=codec_name,width,height,r_frame_rate");
  EXPECT_EQ(video.rfind("mpeg2video,176,144,25/1", 0), 0u) << video;
}

TEST_P(EachEnd, LeavesAWholeFileAndOneNotification)
{
  const TakeCase& c = GetParam();
  prepare(c.output, c.ownSound);
  if (c.mpegVideo) useOwnMpegEncoder();
  if (c.encoder) useListedCompressor(c.encoder);
  uint32_t got = 0;
  const std::string file = take(c.end, &got);
  EXPECT_EQ(got, c.note);
  const std::string ext = c.output == Output::Avi ? ".avi" : c.output == Output::RawDv ? ".dif" : ".mpg";
  EXPECT_EQ(file, dir.filePath(QString::fromStdString("take" + ext)).toStdString());
  expectWhole(file, c.output == Output::Avi);
}

INSTANTIATE_TEST_SUITE_P(
    Takes, EachEnd,
    ::testing::Values(TakeCase{Output::Avi, End::DeviceLost, KV_NOTIFY_DEVICE_LOST},
                      TakeCase{Output::Avi, End::FileSizeOfProcess, KV_NOTIFY_CAPTURE_ERROR},
                      TakeCase{Output::Avi, End::SizeLimit, KV_NOTIFY_SIZE_LIMIT},
                      TakeCase{Output::Avi, End::TimeLimit, KV_NOTIFY_TIME_LIMIT},
                      TakeCase{Output::Avi, End::DiskFull, KV_NOTIFY_DISK_FULL},
                      TakeCase{Output::Avi, End::Fat4GB, KV_NOTIFY_4GB_LIMIT},
                      TakeCase{Output::Avi, End::SoundStops, KV_NOTIFY_TIME_LIMIT, true},
                      TakeCase{Output::RawDv, End::FileSizeOfProcess, KV_NOTIFY_CAPTURE_ERROR},
                      TakeCase{Output::Mpeg, End::FileSizeOfProcess, KV_NOTIFY_CAPTURE_ERROR},
                      TakeCase{Output::Avi, End::SoundLost, KV_NOTIFY_DEVICE_LOST, true},
                      TakeCase{Output::RawDv, End::SizeLimit, KV_NOTIFY_SIZE_LIMIT},
                      TakeCase{Output::RawDv, End::TimeLimit, KV_NOTIFY_TIME_LIMIT},
                      TakeCase{Output::RawDv, End::DiskFull, KV_NOTIFY_DISK_FULL},
                      TakeCase{Output::RawDv, End::Fat4GB, KV_NOTIFY_4GB_LIMIT},
                      TakeCase{Output::RawDv, End::DeviceLost, KV_NOTIFY_DEVICE_LOST},
                      TakeCase{Output::Mpeg, End::SizeLimit, KV_NOTIFY_SIZE_LIMIT},
                      TakeCase{Output::Mpeg, End::TimeLimit, KV_NOTIFY_TIME_LIMIT},
                      TakeCase{Output::Mpeg, End::DiskFull, KV_NOTIFY_DISK_FULL},
                      TakeCase{Output::Mpeg, End::Fat4GB, KV_NOTIFY_4GB_LIMIT},
                      TakeCase{Output::Mpeg, End::DeviceLost, KV_NOTIFY_DEVICE_LOST},
                      TakeCase{Output::Avi, End::FileSizeOfProcess, KV_NOTIFY_CAPTURE_ERROR, false, true},
                      TakeCase{Output::Avi, End::DiskFull, KV_NOTIFY_DISK_FULL, false, true},
                      TakeCase{Output::Avi, End::SizeLimit, KV_NOTIFY_SIZE_LIMIT, false, false, "mjpeg"},
                      TakeCase{Output::Avi, End::DiskFull, KV_NOTIFY_DISK_FULL, false, false, "mjpeg"},
                      TakeCase{Output::Avi, End::FileSizeOfProcess, KV_NOTIFY_CAPTURE_ERROR, false, false, "mpeg4"},
                      TakeCase{Output::Avi, End::DeviceLost, KV_NOTIFY_DEVICE_LOST, false, false, "wmv2"}));
