// The capture graph: named nodes and their connections for the simulated
// QMX 80 board and DV camcorder, the output kind, writer and extension, the
// statistics filter's limits, the AVI multiplexer's settings, existing output
// files, and teardown. Written files are read back with ffprobe and ffmpeg.
#include "kvcapturesetup.h"
#include "kvcodecset.h"
#include "kvengineimpl.h"

#include "command.h"

#include "klanalog.h"
#include "internal.h"
#include "klpkr200.h"
#include "klstopnotice.h"
#include "klvolume.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace fg;
using namespace kv;

namespace {

// The engine needs a callback, but the tests read its state directly and have no use for the
// notices.
void ignore(uint32_t, uint32_t, uint32_t) {}

std::string readFile(const std::string& path)
{
  // A file that cannot be opened reads as an empty string, so a comparison with expected content
  // fails without a separate check.
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The name of the filter the pin's connection leads to ("" for none).
std::string peerName(Pin* p)
{
  return p && p->ConnectedTo() && p->ConnectedTo()->GetFilter() ? p->ConnectedTo()->GetFilter()->Name() : "";
}

// The names of the filters the filter's outputs feed, in pin order.
std::vector<std::string> feeds(Filter* f)
{
  // A null filter gives an empty list. A test can thus pass in node(...) directly, and a missing
  // node shows as a failed comparison, not a crash.
  std::vector<std::string> out;
  for (int i = 0; f && i < f->GetPinCount(); ++i)
    if (Pin* p = f->GetPin(i); p && p->QueryDirection() == PinDirection::Output && p->ConnectedTo())
      out.push_back(peerName(p));
  return out;
}

// The engine is built without a window or a device dialog. Tests put the simulated devices into
// its record by hand with useBoard or useCamcorder, fill a parameter record with record(), build
// the graph, and drive it with runFor. Each test has a temporary folder of its own.
class CaptureGraph : public ::testing::Test {
protected:
  void SetUp() override
  {
    SetClockManual(true);
    HRESULT hr = -1;
    engine = std::make_unique<KVCaptureEngine>(0, nullptr, &ignore, &hr);
    ASSERT_EQ(hr, S_OK);
    // This pointer belongs to the engine and is valid only until engine.reset() in TearDown.
    e = engine->impl();
    // mkdtemp writes the final name over the X characters, so it needs an array it may change and
    // not a string literal.
    char tmpl[] = "/tmp/kvgraphXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // A fixed answer with something in both halves: the high word 5 and the low word 1234 come
    // back in the first two limits of a built graph, independent of the disk the tests run on.
    SetVolumeQuery([](const std::string&) { return VolumeInfo{int64_t(5) << 32 | 1234, false}; });
  }
  void TearDown() override
  {
    // The setups hold a pointer to the engine's record and take their filters out of its graph, so
    // they have to go before the engine does.
    e->capture.reset();
    e->preview.reset();
    engine.reset();
    // The volume query and the clock are global, and left as they are they would reach into the
    // next test.
    SetVolumeQuery(nullptr);
    SetClockManual(false);
    command::run("rm -rf " + command::quoted(dir));
  }

  // Adds a capture filter as device selection does: without a name, counted
  // by the engine.
  Filter* select(const FilterPtr& f, bool video)
  {
    // The graph is given no name for the filter, and the reference added next stands for the raw
    // pointer kept in the engine's record.
    EXPECT_TRUE(succeeded(e->graph->AddFilter(f.get(), nullptr)));
    f->AddRef();
    (video ? e->videoFilter : e->audioFilter) = f.get();
    return f.get();
  }
  // The board lists several devices. Every video input is selected, sound only by its exact name.
  // With audio false the audio filter stays unset, which the checks of audio mode 0 rely on.
  void useBoard(SimulatedQmx80::Options o = {}, bool audio = true)
  {
    board = std::make_shared<SimulatedQmx80>(o);
    for (SimulatedDevice& d : board->devices()) {
      FilterPtr f;
      if (d.category == DeviceCategory::VideoInputDevice) {
        ASSERT_EQ(d.bind(&f), S_OK);
        select(f, true);
      } else if (audio && d.friendlyName == std::string("QMX 80 16 Audio Capture")) {
        ASSERT_EQ(d.bind(&f), S_OK);
        select(f, false);
      }
    }
  }
  void useCamcorder()
  {
    cam = std::make_shared<SimulatedCamcorder>();
    cam->loadTape();
    SimulatedDevice dev = SimulatedCamcorderDevice(cam);
    // The camcorder is taken through the system's device enumerator, as an application would do
    // it. The list is cleared first so that nothing from an earlier test is found, and cleared and
    // switched off again at the end.
    OfferSimulatedDevices(true);
    ClearSimulatedDevices();
    AddSimulatedDevice(dev);
    void* p = nullptr;
    ASSERT_EQ(CreateInstance(CLSID_SystemDeviceEnum, IID_ICreateDevEnum, &p), S_OK);
    auto* devEnum = static_cast<ICreateDevEnum*>(p);
    IEnumMoniker* en = nullptr;
    ASSERT_EQ(devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &en, 0), S_OK);
    devEnum->Release();
    IMoniker* m = nullptr;
    ASSERT_EQ(en->Next(1, &m, nullptr), S_OK);
    en->Release();
    ASSERT_EQ(m->BindToObject(IID_IBaseFilter, &p), S_OK);
    m->Release();
    // The shared pointer takes its own share, the reference from BindToObject is returned, and
    // select adds the one that the engine's record holds.
    FilterPtr f = SharedOf(static_cast<Filter*>(p));
    static_cast<Filter*>(p)->Release();
    select(f, true);
    // select does not work out the kind of device, so the DV flag that device selection would set
    // is set here.
    e->deviceDV = true;
    ClearSimulatedDevices();
    OfferSimulatedDevices(false);
  }
  KVCaptureParams record(int kind, const std::string& name = "cap")
  {
    // The name carries no extension, because the setup adds it by output kind: "cap" becomes
    // cap.avi, cap.dif or cap.mpg.
    KVCaptureParams p;
    p.outputKind = kind;
    p.previewWhileCapturing = 0;
    std::snprintf(p.fileName, sizeof p.fileName, "%s/%s", dir.c_str(), name.c_str());
    return p;
  }
  HRESULT build(const KVCaptureParams& p)
  {
    // The new setup is constructed before the assignment destroys the old one, so the old graph is
    // torn down between construction and build. Tests that look at the state after teardown call
    // reset() themselves.
    e->capture = std::make_unique<KVCaptureSetup>(e);
    return e->capture->build(p);
  }
  // Null when there is no such filter. The pointer is not owned and lasts only while the graph
  // holds the filter, so it must not be kept across a reset of the setup.
  Filter* node(const char* name) { return e->graph->FindFilterByName(name).get(); }
  // This system's MPEG video encoder as the chosen compressor (held by the
  // engine's record until the test lets it go); null when it cannot be loaded.
  FilterPtr useSystemEncoder()
  {
    FilterPtr f;
    if (LoadFilterFromFile(makerId(0x2BE4D160), "pictpress.so", &f) != S_OK || !f) return nullptr;
    // This reference is the one the engine's record holds. The test ends by setting
    // videoCompressor to null and then calling Release on the encoder.
    f->AddRef();
    e->codecs->videoCompressor = f.get();
    return f;
  }
  // Runs the graph for that many milliseconds of the manual clock, the
  // devices delivering what fell due, then stops it.
  void runFor(int ms)
  {
    // A failed ASSERT_ returns from this helper only; the test goes on and then fails on the
    // missing or empty file.
    ASSERT_EQ(e->graph->Run(), S_OK);
    if (cam) {
      // The tape is put into play mode only once the graph runs, so its pictures find the filters
      // ready.
      void* p = nullptr;
      ASSERT_EQ(e->videoFilter->QueryInterface(IID_IAMExtTransport, &p), S_OK);
      static_cast<IAMExtTransport*>(p)->put_Mode(ED_MODE_PLAY);
      static_cast<IAMExtTransport*>(p)->Release();
    }
    // One step is one picture at 25 frames a second: 1000 ms make 25 steps, 600 ms make 15. The
    // devices deliver on this thread, so all that fell due has been sent before the next step.
    for (int t = 0; t < ms; t += 40) {
      AdvanceClock(40);
      if (board) board->deliverDue();
      if (cam) cam->deliverDue();
    }
    e->graph->Stop();
  }
  std::string probe(const std::string& file, const std::string& what)
  {
    // The csv form without section names gives one plain line per stream, such as "rawvideo" and
    // then "pcm_s16le", which the tests compare as a whole.
    return command::run("ffprobe -v error " + what + " -of csv=p=0 " + command::quoted(file));
  }
  void decodesCleanly(const std::string& file)
  {
    int status = -1;
    // The error text is read along with the exit status because ffmpeg can report damaged frames
    // and still end with status 0.
    const std::string err = command::run("ffmpeg -v error -i " + command::quoted(file) + " -f null - 2>&1", &status);
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(err, "");
  }
  // The filters in the graph that are not the capture filters.
  std::vector<std::string> others()
  {
    // After a setup is destroyed this list must be empty, whether its build succeeded or stopped
    // halfway; many tests end on that check.
    std::vector<std::string> v;
    for (const FilterPtr& f : e->graph->Filters())
      if (f.get() != e->videoFilter && f.get() != e->audioFilter) v.push_back(f->Name());
    return v;
  }

  std::unique_ptr<KVCaptureEngine> engine;
  KVCaptureEngineImpl* e = nullptr;
  std::shared_ptr<SimulatedQmx80> board;
  std::shared_ptr<SimulatedCamcorder> cam;
  std::string dir;
};

} // namespace

TEST(CaptureGraphRules, OutputKindAndPattern)
{
  struct Case {
    int kind;
    bool ts, compressor, dv, mpeg;
    // A transport stream decides first and gives 6. Without a compressor the kind stays as asked.
    // With one, MPEG-2 gives 6, DV keeps 3 to 5 and turns the rest into 3, and any other output
    // gives 2 unless 5 was asked for.
    int want;
  } cases[] = {
      {2, true, false, false, false, 6},  {5, true, false, false, false, 6},  // transport stream
      {3, false, true, true, false, 3},   {4, false, true, true, false, 4},   // DV output keeps 3, 4, 5
      {5, false, true, true, false, 5},   {2, false, true, true, false, 3},   // ... and turns others into 3
      {6, false, true, true, false, 3},   {2, false, true, false, true, 6},   // MPEG-2 output
      {5, false, true, false, true, 6},   {3, false, true, false, false, 2},  // other outputs 2
      {4, false, true, false, false, 2},  {5, false, true, false, false, 5},  // ... unless 5
      {3, false, false, false, false, 3}, {4, false, false, false, false, 4}, // no compressor: as given
      {7, false, false, false, false, 7},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AdjustedOutputKind(c.kind, c.ts, c.compressor, c.dv, c.mpeg), c.want)
        << c.kind << " ts " << c.ts << " compressor " << c.compressor << " dv " << c.dv << " mpeg " << c.mpeg;
  EXPECT_STREQ(OutputPattern(2), "%s.avi");
  EXPECT_STREQ(OutputPattern(3), "%s.avi");
  EXPECT_STREQ(OutputPattern(4), "%s.avi");
  EXPECT_STREQ(OutputPattern(5), "%s.dif");
  EXPECT_STREQ(OutputPattern(6), "%s.mpg");
  // A kind without a pattern yields null, so a caller must check before it formats a file name
  // with the result.
  for (int kind : {0, 1, 7, -1}) EXPECT_EQ(OutputPattern(kind), nullptr) << kind;
}

TEST(CaptureGraphRules, VolumeQueryReadsTheFileSystemUnlessATestAnswers)
{
  const VolumeInfo tmp = QueryVolume("/tmp");
  EXPECT_GT(tmp.freeBytes, 0);
  EXPECT_FALSE(tmp.fat);
  EXPECT_EQ(QueryVolume("/no/such/folder").freeBytes, -1);
  SetVolumeQuery([](const std::string& folder) { return VolumeInfo{int64_t(folder.size()), true}; });
  EXPECT_EQ(QueryVolume("/abc").freeBytes, 4);
  EXPECT_TRUE(QueryVolume("/abc").fat);
  SetVolumeQuery(nullptr);
  EXPECT_FALSE(QueryVolume("/tmp").fat);
}

TEST_F(CaptureGraph, BoardWithPreviewPinsGoesStraightIntoTheAviMux)
{
  SimulatedQmx80::Options o;
  // With preview pins on the board no tee is needed to split the stream, so the capture pins can
  // lead straight to the multiplexer.
  o.previewPins = true;
  useBoard(o);
  KVCaptureParams p = record(2);
  p.audioMode = 0;
  p.masterStream = 1;
  // Flag 1 turns on the time limit and flag 4 the size limit; a value whose flag is missing is not
  // passed on.
  p.limitFlags = 1 | 4;
  p.timeLimit = 10.0;
  // A size with a different number in each half, 3 and 77, so that swapped halves would be
  // noticed.
  p.sizeLimit = (int64_t(3) << 32) + 77;
  ASSERT_EQ(build(p), S_OK);
  EXPECT_EQ(e->captureState.load(), KV_STATE_BUILT);
  EXPECT_EQ(node("Smart_Tee"), nullptr);
  EXPECT_EQ(node("Audio_Smart_Tee"), nullptr);
  // Both capture pins feed "AVI_Mux", which feeds the statistics filter and the writer.
  EXPECT_EQ(feeds(e->videoFilter), std::vector<std::string>{"AVI_Mux"});
  EXPECT_EQ(feeds(e->audioFilter), std::vector<std::string>{"AVI_Mux"});
  EXPECT_EQ(feeds(node("AVI_Mux")), std::vector<std::string>{"Capture_Statistic"});
  EXPECT_EQ(feeds(node("Capture_Statistic")), std::vector<std::string>{"File_Writer"});
  EXPECT_EQ(e->capture->outputName, dir + "/cap.avi");

  // The multiplexer's settings and the statistics filter's limits.
  void* q = nullptr;
  ASSERT_EQ(node("AVI_Mux")->QueryInterface(IID_IConfigAviMux, &q), S_OK);
  auto* mux = static_cast<IConfigAviMux*>(q);
  bool index = false;
  long master = 0;
  mux->GetOutputCompatibilityIndex(&index);
  mux->GetMasterStream(&master);
  mux->Release();
  EXPECT_TRUE(index);
  EXPECT_EQ(master, 1);
  ASSERT_EQ(node("AVI_Mux")->QueryInterface(IID_IConfigInterleaving, &q), S_OK);
  // Set to another mode beforehand, so the expected INTERLEAVE_NONE can only come from the
  // multiplexer.
  InterleavingMode mode = INTERLEAVE_FULL;
  static_cast<IConfigInterleaving*>(q)->get_Mode(&mode);
  static_cast<IConfigInterleaving*>(q)->Release();
  EXPECT_EQ(mode, INTERLEAVE_NONE);
  // In order: free space low and high, size limit low and high, the 4 GB check, the time limit in
  // ms (10.0 s is 10000), and the use of sample times. That last one is 1 because the multiplexer
  // stamps its samples with file positions.
  const uint32_t want[7] = {1234, 5, 77, 3, 0, 10000, 1};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(e->capture->limits[i], want[i]) << i;

  runFor(1000);
  const std::string file = dir + "/cap.avi";
  // The video stream is expected first and the sound second.
  EXPECT_EQ(probe(file, "-show_entries stream=codec_name"), "rawvideo\npcm_s16le\n");
  decodesCleanly(file);
}

// The rows vary one thing at a time and build a graph for each. The master stream counts only in
// audio mode 0 and becomes -1 otherwise, and a time limit that is negative or not a number becomes
// 0, which is off.
TEST_F(CaptureGraph, MasterStreamOnlyInAudioModeZeroAndLimitsByFlag)
{
  struct Case {
    int audioMode, limitFlags;
    bool fat;
    long master;
    uint32_t size, fat4GB, timeMs;
    // Seconds, with a default so that most rows can leave it out: 2.5 becomes 2500 ms.
    double seconds = 2.5;
  } cases[] = {
      {1, 2, false, -1, 0, 0, 0},                          // size limit with bit 2 clear is not passed
      {0, 4, true, 1, 4096, 1, 0},                         // FAT volume: check4GB
      {1, 1, false, -1, 0, 0, 2500},                       // time limit only
      {1, 1, false, -1, 0, 0, 1410065408, 1e7},            // 10^10 ms truncated to 32 bits
      {1, 1, false, -1, 0, 0, 0, std::nan("")},            // no number: no limit
      {1, 1, false, -1, 0, 0, 0, -3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limitFlags);
    // Free space of -1 stands for unknown. Split into halves it gives 0xffffffff twice, the
    // largest value, so an unknown volume never ends a recording by its disk limit.
    SetVolumeQuery([fat = c.fat](const std::string&) { return VolumeInfo{-1, fat}; });
    e->capture.reset();
    // The board is selected once. Destroying a setup leaves the capture filters in the graph, so
    // the later rows use them again.
    if (!e->videoFilter) useBoard();
    KVCaptureParams p = record(2);
    p.audioMode = c.audioMode;
    p.masterStream = 1;
    p.limitFlags = c.limitFlags;
    p.sizeLimit = 4096;
    p.timeLimit = c.seconds;
    ASSERT_EQ(build(p), S_OK);
    void* q = nullptr;
    ASSERT_EQ(node("AVI_Mux")->QueryInterface(IID_IConfigAviMux, &q), S_OK);
    long master = 0;
    static_cast<IConfigAviMux*>(q)->GetMasterStream(&master);
    static_cast<IConfigAviMux*>(q)->Release();
    EXPECT_EQ(master, c.master);
    const uint32_t* l = e->capture->limits;
    EXPECT_EQ(l[0], 0xffffffffu);
    EXPECT_EQ(l[1], 0xffffffffu);
    EXPECT_EQ(l[2], c.size);
    EXPECT_EQ(l[3], 0u);
    EXPECT_EQ(l[4], c.fat4GB);
    EXPECT_EQ(l[5], c.timeMs);
  }
}

// With neither preview pin nor special options on the board, video and sound each get a tee. Its
// "Capture" output must be the one that leads on into the file.
TEST_F(CaptureGraph, DeviceWithoutPreviewPinGetsSmartTees)
{
  useBoard();
  ASSERT_EQ(build(record(2)), S_OK);
  Filter* tee = node("Smart_Tee");
  Filter* audioTee = node("Audio_Smart_Tee");
  ASSERT_NE(tee, nullptr);
  ASSERT_NE(audioTee, nullptr);
  EXPECT_EQ(feeds(e->videoFilter), std::vector<std::string>{"Smart_Tee"});
  EXPECT_EQ(feeds(e->audioFilter), std::vector<std::string>{"Audio_Smart_Tee"});
  Pin* capture = nullptr;
  // FindPin hands out a reference, which is why each use ends with Release.
  ASSERT_EQ(tee->FindPin("Capture", &capture), S_OK);
  EXPECT_EQ(peerName(capture), "AVI_Mux");
  capture->Release();
  ASSERT_EQ(audioTee->FindPin("Capture", &capture), S_OK);
  EXPECT_EQ(peerName(capture), "AVI_Mux");
  capture->Release();

  runFor(600);
  const std::string file = dir + "/cap.avi";
  EXPECT_EQ(probe(file, "-show_entries stream=codec_name"), "rawvideo\npcm_s16le\n");
  decodesCleanly(file);
}

TEST_F(CaptureGraph, RawDvGoesThroughTheStatisticsFilterStraightIntoTheWriter)
{
  useCamcorder();
  ASSERT_EQ(build(record(5, "tape")), S_OK);
  EXPECT_EQ(node("AVI_Mux"), nullptr);
  // The camcorder has no preview pin: its capture pin feeds a tee.
  EXPECT_EQ(feeds(e->videoFilter), std::vector<std::string>{"Smart_Tee"});
  EXPECT_EQ(feeds(node("Smart_Tee")), std::vector<std::string>{"Capture_Statistic"});
  EXPECT_EQ(feeds(node("Capture_Statistic")), std::vector<std::string>{"File_Writer"});
  EXPECT_EQ(e->capture->outputName, dir + "/tape.dif");
  // Raw DV carries no file positions in its sample times, so the filter has to add up the bytes
  // itself.
  EXPECT_EQ(e->capture->limits[6], 0u);
  runFor(1000);
  const std::string file = dir + "/tape.dif";
  EXPECT_EQ(probe(file, "-show_entries stream=codec_name"), "dvvideo\npcm_s16le\n");
  // The leading "0" keeps stol from throwing when ffprobe prints nothing: the count is then 0 and
  // the comparison below fails. With an output of 25 it reads "025", still 25.
  const long frames = std::stol("0" + probe(file, "-count_frames -select_streams v -show_entries stream=nb_read_frames"));
  EXPECT_EQ(frames, cam->deliveredCount());
  // A DV frame of the 625-line system has 144000 bytes. The exact product shows that no frame was
  // lost and that nothing was added around the stream.
  EXPECT_EQ(long(readFile(file).size()), cam->deliveredCount() * 144000);
  decodesCleanly(file);
}

TEST_F(CaptureGraph, ProgramStreamOfAnMpegBoardIsCountedByItsBytes)
{
  // The board's program stream comes without file positions: written as it
  // comes (kind 6), the statistics filter counts its bytes, as for raw DV.
  SimulatedPkr200 mpeg;
  FilterPtr f;
  ASSERT_EQ(mpeg.device().bind(&f), S_OK);
  select(f, true);
  // Kind 6 is kept as asked because no compressor is chosen, and the tee leads to the statistics
  // filter without a multiplexer.
  ASSERT_EQ(build(record(6, "program")), S_OK);
  EXPECT_EQ(node("AVI_Mux"), nullptr);
  EXPECT_EQ(feeds(node("Smart_Tee")), std::vector<std::string>{"Capture_Statistic"});
  EXPECT_EQ(feeds(node("Capture_Statistic")), std::vector<std::string>{"File_Writer"});
  EXPECT_EQ(e->capture->outputName, dir + "/program.mpg");
  EXPECT_EQ(e->capture->limits[6], 0u);
}

TEST_F(CaptureGraph, ExistingOutputFileIsKeptUnlessOverwriting)
{
  useBoard();
  const std::string file = dir + "/cap.avi";
  { std::ofstream(file, std::ios::binary) << "precious bytes"; }
  KVCaptureParams p = record(2);
  EXPECT_EQ(build(p), KVE_FILE_EXISTS);
  // The setup is destroyed before the file is read, because teardown too must leave a file alone
  // that the build refused to replace.
  e->capture.reset();
  EXPECT_EQ(readFile(file), "precious bytes");
  EXPECT_EQ(others(), std::vector<std::string>{});

  p.overwrite = 1;
  // Building alone must not touch the old file, so a recording that is set up but never run costs
  // the user nothing.
  ASSERT_EQ(build(p), S_OK);
  EXPECT_EQ(readFile(file), "precious bytes") << "replaced only once the new file is written";
  runFor(400);
  // The graph is gone before the file is probed, so nothing still holds it open.
  e->capture.reset();
  EXPECT_EQ(probe(file, "-show_entries stream=codec_name"), "rawvideo\npcm_s16le\n");
}

TEST_F(CaptureGraph, BaseNameCheckLeavesAFileOfThatNameAlone)
{
  // The check tries the base name itself, without extension, so a user's file of exactly that name
  // must keep its content.
  const std::string base = dir + "/cap";
  { std::ofstream(base, std::ios::binary) << "same name"; }
  EXPECT_TRUE(BaseNameCreatable(base));
  EXPECT_EQ(readFile(base), "same name");
  EXPECT_TRUE(BaseNameCreatable(dir + "/fresh"));
  EXPECT_NE(access((dir + "/fresh").c_str(), F_OK), 0) << "a file it made is removed again";
  EXPECT_FALSE(BaseNameCreatable(dir + "/no/such/folder/cap"));
  EXPECT_FALSE(BaseNameCreatable(dir)) << "a folder is no file";
  // An empty name and a folder are refused like a path that does not exist, before anything is
  // created.
  EXPECT_FALSE(BaseNameCreatable(""));

  useBoard();
  KVCaptureParams p = record(2, "no/such/folder/cap");
  // Through the whole build a base name that cannot be created gives its own code, unlike the
  // existing file of the test before.
  EXPECT_EQ(build(p), KVE_FILE_CREATE);
}

// Each step changes one field, expects one code and puts the field back, so no later result is
// caused by an earlier change.
TEST_F(CaptureGraph, RecordChecksAndOutsideClassesFailWithTheirCodes)
{
  // Without a device, and with bad record words.
  KVCaptureParams p = record(2);
  EXPECT_EQ(build(p), KVE_BAD_MONIKER);
  useBoard({}, false);
  p.audioMode = 0;
  EXPECT_EQ(build(p), KVE_BAD_MONIKER) << "audio mode 0 without audio device needs DV or a transport stream";
  p.audioMode = 2;
  EXPECT_EQ(build(p), E_NOTIMPL);
  p.audioMode = 1;
  p.reserved1 = 1;
  EXPECT_EQ(build(p), E_NOTIMPL);
  p.reserved1 = 0;
  p.outputKind = 7;
  EXPECT_EQ(build(p), E_NOTIMPL);
  // A transport-stream device needs the outside stream tee, which is missing.
  e->capture.reset();
  // Set by hand to act as a transport-stream device; switched off again below, since it would
  // otherwise change the output kind of the builds that follow.
  e->deviceMpeg = true;
  p.outputKind = 2;
  EXPECT_EQ(build(p), KVE_CAPTURE_BUILD);
  e->deviceMpeg = false;
  // Kind 3 without the outside writer: the file writer, "%s.avi", master -1.
  p.outputKind = 3;
  p.masterStream = 0;
  ASSERT_EQ(build(p), S_OK);
  // Audio mode is still 1 here, so the requested master stream 0 is replaced by -1.
  EXPECT_EQ(e->capture->params.masterStream, -1);
  EXPECT_NE(node("Capture_Statistic"), nullptr);
  EXPECT_EQ(e->capture->outputName, dir + "/cap.avi");
}

TEST_F(CaptureGraph, TeardownLeavesOnlyTheCaptureFilters)
{
  useBoard();
  const std::string file = dir + "/cap.avi";
  { std::ofstream(file) << "x"; }
  // A build that stops at the writer, one that stops at the audio
  // compressor, and one that succeeds.
  KVCaptureParams p = record(2);
  EXPECT_EQ(build(p), KVE_FILE_EXISTS);
  // A build that fails leaves the filters it has added in the graph. They go with the setup, so
  // whoever calls build must destroy the setup after a failure too.
  EXPECT_FALSE(others().empty());
  e->capture.reset();
  EXPECT_EQ(others(), std::vector<std::string>{});
  EXPECT_EQ(e->captureState.load(), KV_STATE_NONE);

  FilterPtr rgbOnly = CreateAvCompressor("mjpeg");
  ASSERT_NE(rgbOnly, nullptr);
  rgbOnly->AddRef();
  e->codecs->audioCompressor = rgbOnly.get();
  // The file from above still exists. Overwriting lets the build get past the writer and on to the
  // audio compressor.
  p.overwrite = 1;
  EXPECT_EQ(build(p), KVE_AUDIO_TO_COMPRESSOR) << "a picture encoder takes no sound";
  e->capture.reset();
  EXPECT_EQ(others(), std::vector<std::string>{});
  // The record is cleared before the reference is given back, so it never points to a filter that
  // may be gone.
  e->codecs->audioCompressor = nullptr;
  rgbOnly->Release();

  ASSERT_EQ(build(p), S_OK);
  e->capture.reset();
  EXPECT_EQ(others(), std::vector<std::string>{});
  // Teardown also has to disconnect the capture filter's own pins, or a second build could not
  // connect them.
  EXPECT_EQ(feeds(e->videoFilter), std::vector<std::string>{});
}

// --- compressors -------------------------------------------------------------------------------

namespace {

// The maker's settings interfaces as a stand-in answers them, each
// recording what it gets.
struct VideoSettingsRecorder : IMpegVideoEncoderSettings {
  HRESULT GetMpegType(int32_t*) override { return E_NOTIMPL; }
  HRESULT SetMpegType(int32_t) override { return E_NOTIMPL; }
  HRESULT GetPalMode(int32_t*) override { return E_NOTIMPL; }
  HRESULT SetPalMode(int32_t) override { return E_NOTIMPL; }
  HRESULT GetPerformance(uint32_t*, uint32_t*, uint32_t*) override { return E_NOTIMPL; }
  // The three values are kept in the order given; the encoder test compares them with what the
  // setup is expected to send, 1, 5 and 0.
  HRESULT SetPerformance(uint32_t a, uint32_t b, uint32_t c) override
  {
    performance = {a, b, c};
    return S_OK;
  }
  HRESULT GetBitrate(uint32_t*) override { return E_NOTIMPL; }
  HRESULT SetBitrate(uint32_t) override { return E_NOTIMPL; }
  HRESULT GetBitrateLimits(int32_t, uint32_t*, uint32_t*, uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetSettings(uint8_t*) override { return E_NOTIMPL; }
  // The interface passes no length. Both sides rely on the fixed block size, so r must point to at
  // least kVideoEncoderSettingsBytes bytes; the audio and extra recorders work the same way with
  // their own sizes.
  HRESULT SetSettings(const uint8_t* r) override
  {
    video.assign(r, r + kVideoEncoderSettingsBytes);
    return S_OK;
  }
  HRESULT GetDefaultSettings(int32_t, int32_t, uint8_t*) override { return E_NOTIMPL; }
  HRESULT ResetSettings(int32_t, int32_t) override { return E_NOTIMPL; }
  std::vector<uint32_t> performance;
  std::vector<uint8_t> video;
};
struct AudioSettingsRecorder : IMpegAudioEncoderSettings {
  HRESULT GetMode(int32_t*) override { return E_NOTIMPL; }
  HRESULT SetMode(int32_t) override { return E_NOTIMPL; }
  HRESULT GetLayer(int32_t*) override { return E_NOTIMPL; }
  HRESULT SetLayer(int32_t) override { return E_NOTIMPL; }
  HRESULT GetBitrateIndex(int32_t*) override { return E_NOTIMPL; }
  HRESULT SetBitrateIndex(int32_t) override { return E_NOTIMPL; }
  HRESULT GetOption(int32_t*) override { return E_NOTIMPL; }
  HRESULT SetOption(int32_t) override { return E_NOTIMPL; }
  HRESULT GetSettings(uint8_t*) override { return E_NOTIMPL; }
  HRESULT SetSettings(const uint8_t* r) override
  {
    audio.assign(r, r + kAudioEncoderSettingsBytes);
    return S_OK;
  }
  HRESULT GetDefaultSettings(int32_t, uint8_t*) override { return E_NOTIMPL; }
  HRESULT ResetSettings(int32_t) override { return E_NOTIMPL; }
  std::vector<uint8_t> audio;
};
struct ExtraSettingsRecorder : IMpegEncoderExtraSettings {
  HRESULT Reserved1() override { return E_NOTIMPL; }
  HRESULT Reserved2() override { return E_NOTIMPL; }
  HRESULT GetExtraSettings(uint8_t*) override { return E_NOTIMPL; }
  // Copied at once, since the block belongs to the caller.
  HRESULT SetExtraSettings(const uint8_t* r) override
  {
    extra.assign(r, r + kExtraSettingsBytes);
    return S_OK;
  }
  std::vector<uint8_t> extra;
};

// The maker's multiplexing MPEG encoder as a stand-in: a video and an audio
// input, a program-stream output, and its settings interfaces (each one can
// be left out).
class StandInEncoder : public Filter, public VideoSettingsRecorder, public AudioSettingsRecorder,
                       public ExtraSettingsRecorder {
public:
  // All on by default. The failing cases below switch off one at a time, filled in by position:
  // video, audio and extra settings, then whether video and sound are accepted.
  struct Options {
    bool videoSettings = true, audioSettings = true, extraSettings = true;
    bool takesVideo = true, takesAudio = true;
  };
  explicit StandInEncoder(Options o) : m_o(o), m_video(this, "Video", true), m_audio(this, "Audio", false), m_out(this) {}
  int GetPinCount() override { return 3; }
  Pin* GetPin(int n) override
  {
    // The inputs and the output are unrelated pin types, so the first branches are cast to Pin* to
    // give the expression one type.
    return n == 0 ? static_cast<Pin*>(&m_video) : n == 1 ? static_cast<Pin*>(&m_audio) : n == 2 ? &m_out : nullptr;
  }

protected:
  void* GetInterface(const Guid& iid) override
  {
    // An interface that is left out falls through to the base class, so the query ends as it would
    // on an encoder that lacks it.
    if (iid == IID_IMpegVideoEncoderSettings && m_o.videoSettings) return static_cast<IMpegVideoEncoderSettings*>(this);
    if (iid == IID_IMpegAudioEncoderSettings && m_o.audioSettings) return static_cast<IMpegAudioEncoderSettings*>(this);
    if (iid == IID_IMpegEncoderExtraSettings && m_o.extraSettings) return static_cast<IMpegEncoderExtraSettings*>(this);
    return Filter::GetInterface(iid);
  }

private:
  struct In : BaseInputPin {
    In(StandInEncoder* f, const char* name, bool video) : BaseInputPin(f, name), m_owner(f), m_videoPin(video) {}
    HRESULT CheckMediaType(const MediaType& mt) override
    {
      // Each input takes its own kind of stream and only while the matching option is on, so a
      // test can have one refused and the other accepted.
      const bool ok = m_videoPin ? mt.majortype == MEDIATYPE_Video && m_owner->m_o.takesVideo
                                 : mt.majortype == MEDIATYPE_Audio && m_owner->m_o.takesAudio;
      return ok ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    StandInEncoder* m_owner;
    bool m_videoPin;
  };
  struct Out : BaseOutputPin {
    explicit Out(Filter* f) : BaseOutputPin(f, "Output") {}
    std::vector<MediaType> EnumMediaTypes() override
    {
      MediaType mt;
      mt.majortype = MEDIATYPE_Stream;
      // A program stream, the one type this output offers; it goes to a file as it is, without the
      // AVI multiplexer.
      mt.subtype = MEDIASUBTYPE_MPEG2_PROGRAM;
      return {mt};
    }
    HRESULT CheckMediaType(const MediaType& mt) override
    {
      return mt.majortype == MEDIATYPE_Stream ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
  };
  Options m_o;
  In m_video, m_audio;
  Out m_out;
};

} // namespace

TEST_F(CaptureGraph, SystemVideoEncoderWritesMpeg2VideoIntoTheAvi)
{
  // Full-size pictures, which the encoder makes MPEG-2 of: the camcorder's,
  // split and decoded.
  useCamcorder();
  const FilterPtr encoder = useSystemEncoder();
  ASSERT_NE(encoder, nullptr);
  ASSERT_EQ(build(record(4, "pictpress")), S_OK);
  // Kind 4 was asked for, but this compressor's output is neither DV nor a program stream, so the
  // kind falls back to 2, an ordinary AVI file.
  EXPECT_EQ(e->capture->params.outputKind, 2);
  EXPECT_EQ(feeds(node("Capture DV_Decoder")), std::vector<std::string>{"Video_Compressor"});
  EXPECT_EQ(feeds(node("Video_Compressor")), std::vector<std::string>{"AVI_Mux"});
  runFor(2000);
  e->capture.reset();
  const std::string file = dir + "/pictpress.avi";
  // (ffprobe adds a line of the stream's side data.)
  const std::string streams = probe(file, "-show_entries stream=codec_name");
  // rfind with position 0 finds the text only at the very start, so this tests that the video
  // stream is listed first.
  EXPECT_EQ(streams.rfind("mpeg2video", 0), 0u) << streams;
  EXPECT_NE(streams.find("\npcm_s16le\n"), std::string::npos) << streams;
  decodesCleanly(file);
  e->codecs->videoCompressor = nullptr;
  encoder->Release();
}

namespace {

// A filter of no pins that runs something when the graph is about to stop,
// after the filters upstream of the writer heard of it.
class AtStop : public Filter, public StopNotice {
public:
  // The function runs inside the graph's Stop, so it must not stop the graph itself.
  explicit AtStop(std::function<void()> f) : m_f(std::move(f)) {}
  int GetPinCount() override { return 0; }
  Pin* GetPin(int) override { return nullptr; }
  void BeforeStop() override { m_f(); }

private:
  std::function<void()> m_f;
};

} // namespace

// The board's pictures end as the graph starts to stop: none reaches the
// encoder after it has ended its stream, and every picture the board sent
// is in the file, however long the encoder takes over its last pictures.
TEST_F(CaptureGraph, EveryPictureTheBoardSentIsInTheFileOfTheSystemsEncoder)
{
  useBoard();
  const FilterPtr encoder = useSystemEncoder();
  ASSERT_NE(encoder, nullptr);
  ASSERT_EQ(build(record(2, "late")), S_OK);
  // The board's own thread goes on while the stop reaches the encoder.
  auto late = std::make_shared<AtStop>([this] {
    // 400 ms pass after the stop has begun, in which ten more pictures would fall due on the
    // board. Any that are sent here must reach the file, and the others must not be counted as
    // sent.
    AdvanceClock(400);
    board->deliverDue();
  });
  ASSERT_EQ(e->graph->AddFilter(late, "Late"), S_OK);
  // The board's counter is not assumed to start at zero; the difference gives the pictures of this
  // run.
  const int64_t before = board->framesDelivered();
  runFor(2000);
  const int64_t sent = board->framesDelivered() - before;
  // The test added this filter, so the setup does not know of it and the test has to remove it.
  e->graph->RemoveFilter(late.get());
  e->capture.reset();
  const std::string file = dir + "/late.avi";
  // 2000 ms at 25 pictures a second are 50, with one allowed for the start. Without this check an
  // empty recording would satisfy the comparison below.
  EXPECT_GE(sent, 49);
  EXPECT_EQ(std::atoll(probe(file, "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames").c_str()),
            sent);
  decodesCleanly(file);
  e->codecs->videoCompressor = nullptr;
  encoder->Release();
}

TEST_F(CaptureGraph, MakersEncoderGetsBothStreamsAndItsStoredSettings)
{
  useBoard();
  // Each block has its own fill byte, so a block sent to the wrong interface would show.
  e->codecs->videoSettings.assign(kVideoEncoderSettingsBytes, 0x11);
  e->codecs->audioSettings.assign(kAudioEncoderSettingsBytes, 0x22);
  e->codecs->extraSettings.assign(kExtraSettingsBytes, 0x33);
  FilterPtr audioCompressor = CreateAvCompressor("mp2");
  ASSERT_NE(audioCompressor, nullptr);
  audioCompressor->AddRef();
  // A sound compressor is chosen on purpose: with an encoder that takes both streams it must be
  // left out of the graph.
  e->codecs->audioCompressor = audioCompressor.get();
  auto encoder = std::make_shared<StandInEncoder>(StandInEncoder::Options{});
  encoder->AddRef();
  e->codecs->videoCompressor = encoder.get();
  e->codecs->mpegEncoder = true;
  ASSERT_EQ(build(record(2, "mpeg")), S_OK);
  EXPECT_EQ(node("Audio_Compressor"), nullptr) << "the encoder takes the sound itself";
  EXPECT_EQ(peerName(encoder->GetPin(0)), "Smart_Tee");
  EXPECT_EQ(peerName(encoder->GetPin(1)), "Audio_Smart_Tee");
  EXPECT_EQ(encoder->performance, (std::vector<uint32_t>{1, 5, 0}));
  EXPECT_EQ(encoder->video, e->codecs->videoSettings);
  EXPECT_EQ(encoder->audio, e->codecs->audioSettings);
  EXPECT_EQ(encoder->extra, e->codecs->extraSettings);
  // A program stream out: kind 6, ".mpg", the statistics filter straight
  // into the writer.
  EXPECT_EQ(e->capture->params.outputKind, 6);
  EXPECT_EQ(e->capture->outputName, dir + "/mpeg.mpg");
  EXPECT_EQ(feeds(node("Video_Compressor")), std::vector<std::string>{"Capture_Statistic"});
  // The encoder's program stream is limited by its sample times, whereas the MPEG board's stream
  // of the same kind above is counted by its bytes.
  EXPECT_EQ(e->capture->limits[6], 1u);
  e->capture.reset();
  EXPECT_EQ(others(), std::vector<std::string>{});

  // A stored block whose interface is missing, a missing video interface,
  // and an encoder refusing either stream.
  struct Case {
    StandInEncoder::Options o;
    // A missing settings interface for a stored block is a plain E_FAIL; a refused stream has a
    // code of its own for picture and sound.
    HRESULT want;
  } cases[] = {
      {{true, false, true, true, true}, E_FAIL}, {{false, true, true, true, true}, E_FAIL},
      {{true, true, false, true, true}, E_FAIL}, {{true, true, true, false, true}, KVE_VIDEO_TO_ENCODER},
      {{true, true, true, true, false}, KVE_AUDIO_TO_ENCODER},
  };
  for (const Case& c : cases) {
    auto failing = std::make_shared<StandInEncoder>(c.o);
    failing->AddRef();
    e->codecs->videoCompressor = failing.get();
    EXPECT_EQ(build(record(2, "mpeg")), c.want);
    // The setup lets go of the encoder before the test gives up its reference, and a failed build
    // must leave the graph as empty as a successful one.
    e->capture.reset();
    EXPECT_EQ(others(), std::vector<std::string>{});
    failing->Release();
  }
  e->codecs->videoCompressor = nullptr;
  e->codecs->audioCompressor = nullptr;
  e->codecs->mpegEncoder = false;
  encoder->Release();
  audioCompressor->Release();
}

TEST_F(CaptureGraph, ChosenFormatOfTheMp2CompressorIsTheFilesSound)
{
  useBoard();
  // As the tool does: the compressor by its listed moniker, then a format
  // of its list, which binds a fresh instance.
  auto* codecList = static_cast<KVCodecList*>(std::calloc(1, sizeof(KVCodecList)));
  ASSERT_EQ(engine->get_Setting(2600, &codecList), S_OK);
  std::string display;
  for (int i = 0; i < codecList->count; ++i)
    if (std::string(codecList->entries[i].friendlyName) == "MPEG Layer-2 Audio") display = codecList->entries[i].displayName;
  std::free(codecList);
  ASSERT_FALSE(display.empty());
  ASSERT_EQ(engine->put_Setting(1410, display.data()), S_OK);
  KVAudioFormatList* formats = nullptr;
  ASSERT_EQ(engine->get_Setting(2601, &formats), S_OK);
  ASSERT_TRUE(formats);
  // Neither the board's rate nor its channel count: the compressor must
  // convert, and the file must say what was chosen.
  int index = -1;
  for (int i = 0; i < formats->count; ++i) {
    WaveFormatEx wf;
    // The format block is raw bytes, so its header is copied into a proper structure before the
    // fields are read.
    std::memcpy(&wf, formats->entries[i].mediaType.format, sizeof wf);
    if (wf.nSamplesPerSec == 32000 && wf.nChannels == 1) index = i;
  }
  // Freed before the assertion, which would otherwise leave the test with the list still
  // allocated. Only the index is needed from here on.
  KVFreeAudioFormatList(formats);
  ASSERT_GE(index, 0);
  ASSERT_EQ(engine->put_Setting(1412, &index), S_OK);

  ASSERT_EQ(build(record(2, "mp2")), S_OK);
  EXPECT_EQ(feeds(node("Audio_Compressor")), std::vector<std::string>{"AVI_Mux"});
  runFor(2000);
  e->capture.reset();
  const std::string file = dir + "/mp2.avi";
  EXPECT_EQ(probe(file, "-select_streams a:0 -show_entries stream=codec_name,sample_rate,channels"),
            "mp2,32000,1\n");
  const std::string duration = probe(file, "-select_streams a:0 -show_entries stream=duration");
  ASSERT_FALSE(duration.empty());
  // The encoder works in whole frames and the stop can cut the last one, so the length is allowed
  // to differ by 0.2 seconds. Wrongly converted sound would be off by far more.
  EXPECT_NEAR(std::atof(duration.c_str()), 2.0, 0.2) << duration;
  decodesCleanly(file);
  // Null clears the choice, and with it the instance the engine bound.
  EXPECT_EQ(engine->put_Setting(1410, nullptr), S_OK);
}

TEST_F(CaptureGraph, CompressorsThatCannotTakeTheStreamFailWithTheirCodes)
{
  useBoard();
  // A sound encoder as video compressor; this system's MPEG audio encoder,
  // whose output is a byte stream with no Audio pin.
  FilterPtr mp2 = CreateAvCompressor("mp2");
  ASSERT_NE(mp2, nullptr);
  mp2->AddRef();
  e->codecs->videoCompressor = mp2.get();
  // The refusal comes at the compressor's input: a sound encoder accepts no pictures.
  EXPECT_EQ(build(record(2)), KVE_VIDEO_TO_COMPRESSOR);
  e->capture.reset();
  e->codecs->videoCompressor = nullptr;
  mp2->Release();
  EXPECT_EQ(others(), std::vector<std::string>{});

  FilterPtr tonepress;
  ASSERT_EQ(LoadFilterFromFile(makerId(0x2BE4D170), "tonepress.so", &tonepress), S_OK);
  tonepress->AddRef();
  e->codecs->audioCompressor = tonepress.get();
  EXPECT_EQ(build(record(2)), KVE_AUDIO_TO_COMPRESSOR);
  // Here the input was connected and the failure came after it, on the way out, although the code
  // is the same as for a refused input.
  EXPECT_EQ(peerName(FindInputPin(tonepress.get())), "Audio_Smart_Tee") << "the sound reached it";
  e->capture.reset();
  e->codecs->audioCompressor = nullptr;
  tonepress->Release();
  EXPECT_EQ(others(), std::vector<std::string>{});
}

TEST_F(CaptureGraph, DvCamcorderWithCompressorIsSplitAndDecodedFirst)
{
  useCamcorder();
  FilterPtr mjpeg = CreateAvCompressor("mjpeg");
  ASSERT_NE(mjpeg, nullptr);
  mjpeg->AddRef();
  e->codecs->videoCompressor = mjpeg.get();
  ASSERT_EQ(build(record(2, "dvmjpeg")), S_OK);
  EXPECT_EQ(feeds(node("Smart_Tee")), std::vector<std::string>{"Capture DV_Splitter"});
  const std::vector<std::string> split = feeds(node("Capture DV_Splitter"));
  // Compared as a set, since the order of the splitter's outputs does not matter. The picture goes
  // on to the decoder, while the sound goes straight to the multiplexer.
  EXPECT_EQ(std::set<std::string>(split.begin(), split.end()), (std::set<std::string>{"Capture DV_Decoder", "AVI_Mux"}));
  EXPECT_EQ(feeds(node("Video_Compressor")), std::vector<std::string>{"AVI_Mux"});
  runFor(400);
  e->capture.reset();
  const std::string file = dir + "/dvmjpeg.avi";
  // No audio filter was selected; the sound in the file is the tape's own, taken out by the
  // splitter.
  EXPECT_EQ(probe(file, "-show_entries stream=codec_name"), "mjpeg\npcm_s16le\n");
  decodesCleanly(file);
  e->codecs->videoCompressor = nullptr;
  mjpeg->Release();
}

namespace {

// A source of 32-bit RGB pictures of one size and frame duration.
class PictureSource : public Filter {
public:
  explicit PictureSource(MediaType mt) : m_pin(this, std::move(mt)) {}
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }

private:
  class Out : public BaseOutputPin {
  public:
    Out(Filter* f, MediaType mt) : BaseOutputPin(f, "Output"), m_mt(std::move(mt)) {}
    std::vector<MediaType> EnumMediaTypes() override { return {m_mt}; }
    // Size and frame duration are not compared, as the test connects with the very type this
    // source offers.
    HRESULT CheckMediaType(const MediaType& mt) override { return mt.subtype == m_mt.subtype ? S_OK : S_FALSE; }

  protected:
    // Only the size is set, to one whole picture; the other properties stay as the base class has
    // them.
    void DecideBufferSize(AllocatorProperties* p) override { p->cbBuffer = long(m_mt.lSampleSize); }

  private:
    MediaType m_mt;
  } m_pin;
};

} // namespace

// The television standards' own compressors take the standard frame
// durations (NTSC's as the setup dialog and a DV camcorder make it) at
// their standard sizes, code at the line system's exact rate, and DV in
// each system's own picture format.
TEST(StandardCompressors, CodeEachLineSystemAtItsExactRateAndFormat)
{
  struct Case {
    const char* encoder;
    int width, height;
    // In units of 100 ns: 10,000,000 / 333667 is about 29.97 frames a second, and 400000 is
    // exactly 25.
    int64_t frameDuration;
    AVRational rate;
    AVPixelFormat format;
  };
  // 333667 and 333666 are two roundings of the same NTSC duration and must both become 30000/1001,
  // while 333333 is a true 30. DV has 4:1:1 colour at 480 lines and 4:2:0 at 576.
  const Case cases[] = {
      {"dvvideo", 720, 480, 333667, {30000, 1001}, AV_PIX_FMT_YUV411P},
      {"dvvideo", 720, 480, 333666, {30000, 1001}, AV_PIX_FMT_YUV411P},
      {"dvvideo", 720, 576, 400000, {25, 1}, AV_PIX_FMT_YUV420P},
      {"mpeg1video", 352, 240, 333667, {30000, 1001}, AV_PIX_FMT_YUV420P},
      {"mpeg1video", 352, 240, 333333, {30, 1}, AV_PIX_FMT_YUV420P},
      {"mpeg1video", 352, 288, 400000, {25, 1}, AV_PIX_FMT_YUV420P},
      {"mpeg2video", 720, 480, 333667, {30000, 1001}, AV_PIX_FMT_YUV420P},
      {"mpeg2video", 480, 480, 333667, {30000, 1001}, AV_PIX_FMT_YUV420P},
      {"mpeg2video", 720, 480, 417083, {24000, 1001}, AV_PIX_FMT_YUV420P},
      {"mpeg2video", 720, 576, 400000, {25, 1}, AV_PIX_FMT_YUV420P},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.encoder) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) + " " +
                 std::to_string(c.frameDuration));
    FilterPtr compressor = CreateAvCompressor(c.encoder);
    ASSERT_NE(compressor, nullptr);
    // An empty string means the compressor accepts the size and duration; otherwise it holds the
    // reason.
    EXPECT_EQ(VideoCompressorRefusal(compressor.get(), c.width, c.height, c.frameDuration), "");
    const MediaType in = rgb32Type(c.width, c.height, c.frameDuration);
    auto source = std::make_shared<PictureSource>(in);
    auto graph = std::make_shared<FilterGraph>();
    ASSERT_EQ(graph->AddFilter(source, "Source"), S_OK);
    ASSERT_EQ(graph->AddFilter(compressor, "Compressor"), S_OK);
    ASSERT_EQ(graph->ConnectDirect(source->GetPin(0), compressor->GetPin(0), &in), S_OK);
    const std::vector<MediaType> out = compressor->GetPin(1)->EnumMediaTypes();
    // The type is asked for only after the input is connected, because the output's stream
    // parameters follow from it. Both assertions guard the accesses below.
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].stream);
    EXPECT_EQ(out[0].stream->par->format, c.format);
    EXPECT_EQ(out[0].stream->frameRate.num, c.rate.num);
    EXPECT_EQ(out[0].stream->frameRate.den, c.rate.den);
    graph->RemoveFilter(source.get());
    graph->RemoveFilter(compressor.get());
  }
}

namespace {

// The outside AVI writer as a stand-in: a stream input, the file name and
// the parameters it gets.
class StandInAviWriter : public Filter, public IFileSinkFilter, public IAviWriterParams {
public:
  StandInAviWriter() : m_in(this) {}
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override { return n == 0 ? &m_in : nullptr; }
  HRESULT SetFileName(const std::string& name, const MediaType*) override
  {
    fileName = name;
    return S_OK;
  }
  HRESULT GetCurFile(std::string* name, MediaType*) override
  {
    *name = fileName;
    return S_OK;
  }
  HRESULT SetParam(long id, long value) override
  {
    // Kept in call order, repeats included, so the test can compare the whole sequence.
    params.emplace_back(id, value);
    return S_OK;
  }
  HRESULT GetParam(long, long*) override { return E_NOTIMPL; }
  HRESULT Reserved1() override { return E_NOTIMPL; }
  HRESULT Reserved2() override { return E_NOTIMPL; }
  HRESULT GetStatistics(uint64_t*, uint32_t*, uint32_t*, uint32_t*) override { return E_NOTIMPL; }
  std::string fileName;
  std::vector<std::pair<long, long>> params;
  // Set by the class factory each time the engine creates a writer, which is the only way the test
  // gets hold of it. It does not own the writer, so it may be read only while the built graph
  // still holds it.
  static inline StandInAviWriter* last = nullptr;

protected:
  void* GetInterface(const Guid& iid) override
  {
    if (iid == IID_IFileSinkFilter) return static_cast<IFileSinkFilter*>(this);
    if (iid == IID_IAviWriterParams) return static_cast<IAviWriterParams*>(this);
    return Filter::GetInterface(iid);
  }

private:
  struct In : BaseInputPin {
    explicit In(Filter* f) : BaseInputPin(f, "Input") {}
    HRESULT CheckMediaType(const MediaType& mt) override
    {
      return mt.majortype == MEDIATYPE_Stream ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
  } m_in;
};

} // namespace

TEST_F(CaptureGraph, OutsideAviWriterTakesTheLimitsAsItsParameters)
{
  RegisterClass(CLSID_KVOutsideAviWriter, [] {
    auto w = std::make_shared<StandInAviWriter>();
    StandInAviWriter::last = w.get();
    return w;
  });
  // Registering the class is not enough: the engine goes by this flag when it chooses the writer
  // for kind 3.
  e->aviWriterAvailable = true;
  useBoard();
  using Params = std::vector<std::pair<long, long>>;
  // The expected calls in order: 96 carries the time limit in ms, 48 the size in units of 1024
  // bytes, 32 a mode that is always sent, and 80 follows with 1 for flags 8 and 16. With both
  // flags set, 8 decides and the mode is 34.
  struct Case {
    int flags;
    Params want;
  } cases[] = {
      {0, {{32, 33}}},
      {1, {{96, 2500}, {32, 33}}},
      {4, {{48, 3}, {32, 33}}},
      {8, {{48, 3}, {32, 34}, {80, 1}}},
      {16, {{32, 35}, {80, 1}}},
      {1 | 8 | 16, {{96, 2500}, {48, 3}, {32, 34}, {80, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    KVCaptureParams p = record(3);
    p.limitFlags = c.flags;
    p.timeLimit = 2.5;
    // 4072 bytes divided by 1024 is 3 with the rest dropped, so the size is rounded down.
    p.sizeLimit = 3 * 1024 + 1000;
    p.masterStream = 0;
    ASSERT_EQ(build(p), S_OK);
    ASSERT_NE(StandInAviWriter::last, nullptr);
    EXPECT_EQ(StandInAviWriter::last->params, c.want);
    EXPECT_EQ(StandInAviWriter::last->fileName, dir + "/cap.avi");
    // This writer is given the limits itself, so no statistics filter stands between the
    // multiplexer and it.
    EXPECT_EQ(node("Capture_Statistic"), nullptr);
    EXPECT_EQ(feeds(node("AVI_Mux")), std::vector<std::string>{"File_Writer"});
    EXPECT_EQ(e->capture->params.masterStream, -1);
    EXPECT_NE(e->capture->aviWriter, nullptr);
    e->capture.reset();
    EXPECT_EQ(others(), std::vector<std::string>{});
  }
  UnregisterClass(CLSID_KVOutsideAviWriter);
  // Gone again: kind 3 falls back to the system's writer.
  e->aviWriterAvailable = false;
  ASSERT_EQ(build(record(3)), S_OK);
  EXPECT_NE(node("Capture_Statistic"), nullptr);
}
