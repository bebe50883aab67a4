// The shared format side through kpx.iotest, a small module loaded by the
// host's loader: its declaration as the host receives it, the Probe keys,
// frame indices, and the saver loop run by the test export job over clips
// of its own files.
#include "iofixture.h"

#include "exportjob.h"
#include "klio.h"

#include <clocale>
#include <cstdlib>
#include <regex>

using namespace iot;

namespace {

// What the module sent while the loader declared it, through a copy of the
// host's table that records before it forwards.
struct Recorded {
  std::vector<std::string> lines;
  std::vector<int32_t> setLongResults;
};
Recorded g_rec;
KLHostServices g_table;
KLHostServices* g_host = nullptr;

int execIn(KLInstance* inst, void* key, const char* text)
{
  g_rec.lines.push_back(text);
  return g_host->KLExecScriptIn(inst, key, text);
}
int32_t setLong(KLInstance* inst, int fn, int nn, int32_t v)
{
  const int32_t r = g_host->KLParamSetLong(inst, fn, nn, v);
  g_rec.setLongResults.push_back(r);
  return r;
}
int recordingHook(KLInstance* inst)
{
  InstallHostServices(inst);
  g_host = inst->Services;
  g_table = *g_host;
  g_table.KLExecScriptIn = execIn;
  g_table.KLParamSetLong = setLong;
  inst->Services = &g_table;
  return 1;
}

// A numeric locale with a decimal comma, built from the system's sources
// when none is installed; false when that cannot be done.
bool decimalComma()
{
  namespace fs = std::filesystem;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8"})
    if (setlocale(LC_NUMERIC, name)) return true;
  const fs::path cache = fs::temp_directory_path() / "tavtest-locale";
  if (!fs::exists(cache / "de_DE.UTF-8")) {
    std::string work = (fs::temp_directory_path() / "tavtest-locale-XXXXXX").string();
    if (!mkdtemp(work.data())) return false;
    const std::string cmd = "localedef -i de_DE -f UTF-8 '" + work + "/de_DE.UTF-8' >/dev/null 2>&1";
    std::error_code ec;
    if (std::system(cmd.c_str()) == 0) fs::rename(work, cache, ec);
    fs::remove_all(work, ec);
  }
  setenv("LOCPATH", cache.c_str(), 1);
  const bool ok = setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  unsetenv("LOCPATH");
  return ok;
}

struct Loaded {
  int result = 0;
  bool comma = false;
};

// Loads kpx.iotest once per process, recording, under a decimal comma.
const Loaded& loadTestModule()
{
  static const Loaded loaded = [] {
    Loaded l;
    e2e::startHost();
    l.comma = decimalComma();
    const KLInstanceHookFunc saved = KLInstanceHook;
    KLInstanceHook = recordingHook;
    l.result = LoadPlugin(IOTEST_MODULE);
    KLInstanceHook = saved;
    setlocale(LC_NUMERIC, "C");
    return l;
  }();
  return loaded;
}

uintptr_t addressIn(const std::string& line)
{
  std::smatch m;
  return std::regex_search(line, m, std::regex("0x([0-9A-F]{9,})")) ? std::stoull(m[1], nullptr, 16) : 0;
}

// --- .rawt files ------------------------------------------------------------------

struct Rawt {
  int32_t w = 0, h = 0, frames = 0, rate = 0;
  std::vector<std::vector<uint8_t>> pictures; // stored rows, bottom row first
  int32_t level = -1, pcm = -1;
};

// Frame k is one colour: blue 10 k, green 100 + k, red 200, alpha 0x12.
void writeRawt(const std::string& path, int32_t w, int32_t h, int32_t frames, int32_t rate, int32_t stored = -1)
{
  std::ofstream f(path, std::ios::binary);
  const int32_t head[4] = {w, h, frames, rate};
  f.write("RAWT", 4);
  f.write(reinterpret_cast<const char*>(head), 16);
  for (int k = 0; k < (stored < 0 ? frames : stored); ++k)
    for (int i = 0; i < w * h; ++i) {
      const char px[4] = {char(10 * k), char(100 + k), char(200), 0x12};
      f.write(px, 4);
    }
}

Rawt readRawt(const std::string& path)
{
  Rawt r;
  std::ifstream f(path, std::ios::binary);
  char tag[4] = {};
  f.read(tag, 4);
  f.read(reinterpret_cast<char*>(&r.w), 4);
  f.read(reinterpret_cast<char*>(&r.h), 4);
  f.read(reinterpret_cast<char*>(&r.frames), 4);
  f.read(reinterpret_cast<char*>(&r.rate), 4);
  if (!f || std::memcmp(tag, "RAWT", 4) != 0 || r.frames < 0 || r.frames > 1000) return Rawt{};
  for (int k = 0; k < r.frames; ++k) {
    std::vector<uint8_t> px(size_t(r.w) * r.h * 4);
    f.read(reinterpret_cast<char*>(px.data()), std::streamsize(px.size()));
    r.pictures.push_back(std::move(px));
  }
  f.read(reinterpret_cast<char*>(&r.level), 4);
  f.read(reinterpret_cast<char*>(&r.pcm), 4);
  return r;
}

uint32_t pixel(const std::vector<uint8_t>& px, size_t i)
{
  uint32_t v;
  std::memcpy(&v, px.data() + 4 * i, 4);
  return v;
}

// Whether this process holds the file open.
bool heldOpen(const std::string& path)
{
  std::error_code ec;
  const fs::path file = fs::canonical(path, ec);
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec))
    if (fs::read_symlink(fd.path(), ec) == file) return true;
  return false;
}

class Contract : public HostTest {
protected:
  void SetUp() override
  {
    HostTest::SetUp();
    ASSERT_EQ(loadTestModule().result, 1);
    dir = folder("contract");
  }
  // A timeline whose bottom track holds a clip of a .rawt file from 0 to end.
  KLTrack* clipTrack(const std::string& file, double end)
  {
    KLProject* p = newTimeline(1);
    EXPECT_TRUE(placed(file, e2e::track(p, 0), 0.0, end));
    return e2e::track(p, 0);
  }
  KLOutputFormatEntry* saver() { return outputFormat("Raw Test Export"); }
  std::string dir;
};

} // namespace

TEST_F(Contract, DeclaredFormatsReachTheRegistries)
{
  KLInputFormatEntry* in = inputFormat("Raw Test Import");
  ASSERT_TRUE(in);
  EXPECT_STREQ(in->name, "Input formats/Raw test");
  EXPECT_EQ(in->version, 1u);
  EXPECT_EQ(in->flags, 0u);
  EXPECT_STREQ(in->fileExts, "rawt");
  EXPECT_TRUE(in->Probe && in->VideoOpen && in->VideoGetFrame && in->VideoClose && in->AudioOpen &&
              in->AudioGetSegment && in->AudioClose);
  EXPECT_FALSE(in->VideoGetFrameBuf);

  KLOutputFormatEntry* out = saver();
  ASSERT_TRUE(out);
  EXPECT_STREQ(out->name, "Output formats/Raw test");
  EXPECT_EQ(out->version, 1u);
  EXPECT_STREQ(out->fileExt, "rawt");
  EXPECT_TRUE(out->InitFunction && out->VASaver);
  EXPECT_FALSE(out->VideoSaveFrame || out->VideoSaver || out->AudioSaver);
  ASSERT_EQ(out->form.fieldCount, 2);
  EXPECT_EQ(KLDataFieldItemCount(&out->form, 0), 2) << "the items went to the field whose index was stored";

  // The defaults InitFunction sets through the stored ids; the set made while
  // declaring did nothing.
  KLOutputPreset* preset = KLOutputPresetNew("defaults");
  ASSERT_EQ(KLOutputPresetSetFormat(preset, out), 1);
  EXPECT_EQ(KLDataGetInt(&out->form, preset->options, 1, 0), 50);
  EXPECT_EQ(KLDataGetInt(&out->form, preset->options, 0, 0), 0);
  KLOutputPresetFree(preset);
  ASSERT_EQ(g_rec.setLongResults, std::vector<int32_t>{0});

  const auto logged = e2e::loggedWhileLoading(IOTEST_MODULE);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "InputFormat loaded: 'Input formats/Raw test'"), logged.end());
  EXPECT_NE(std::find(logged.begin(), logged.end(), "OutputFormat loaded: 'Output formats/Raw test'"),
            logged.end());
}

TEST_F(Contract, DeclarationLinesAsTheHostReceivesThem)
{
  if (!loadTestModule().comma) std::printf("note: no decimal-comma locale; lines checked under C only\n");
  std::vector<std::string> lines;
  for (const std::string& l : g_rec.lines) lines.push_back(std::regex_replace(l, std::regex("0x[0-9A-F]{9,}"), "@"));
  const std::vector<std::string> expected = {
    "KLInputFormat obj; obj.Name = \"Input formats/Raw test\"; obj.Sign = \"Raw Test Import\"; obj.Version = 0x1; "
    "obj.Flags = 0x0; obj.FileExts = \"rawt\";",
    "obj.Probe = @;",
    "obj.VideoOpen = @;",
    "obj.VideoClose = @;",
    "obj.VideoGetFrame = @;",
    "obj.AudioOpen = @;",
    "obj.AudioGetSegment = @;",
    "obj.AudioClose = @;",
    "InputFormatAdd( obj );",
    "KLOutputFormat obj; obj.Name = \"Output formats/Raw test\"; obj.Sign = \"Raw Test Export\"; obj.Version = 0x1; "
    "obj.FileExt = \"rawt\";",
    "obj.InitFunction = @;",
    "obj.VASaver = @;",
    "*((int *)@) = KLDataFieldAdd( &obj.df, \"Selector\", \"Mode\", \"Frames\", KLdfNone );",
    "DataFieldSelItemAddById( &obj.df, 0, \"Copy frames\", 0x0 );",
    "DataFieldSelItemAddById( &obj.df, 0, \"Render frames\", 0x1 );",
    "*((int *)@) = KLDataFieldAdd( &obj.df, \"Long\", \"Level\", \"Level\", 0.000000,100.000000, "
    "KLdfMinLimit|KLdfMaxLimit );",
    "OutputFormatAdd( obj );",
  };
  EXPECT_EQ(lines, expected);
  // Every address is the whole 64-bit one the registry holds.
  ASSERT_EQ(g_rec.lines.size(), expected.size());
  KLInputFormatEntry* in = inputFormat("Raw Test Import");
  KLOutputFormatEntry* out = saver();
  EXPECT_EQ(addressIn(g_rec.lines[1]), reinterpret_cast<uintptr_t>(in->Probe));
  EXPECT_EQ(addressIn(g_rec.lines[6]), reinterpret_cast<uintptr_t>(in->AudioGetSegment));
  EXPECT_EQ(addressIn(g_rec.lines[11]), reinterpret_cast<uintptr_t>(out->VASaver));
  EXPECT_NE(addressIn(g_rec.lines[12]), addressIn(g_rec.lines[15]));
}

TEST(ProbeHelper, WritesTheStreamsKeyByKeyInOrder)
{
  static std::vector<std::string> written;
  written.clear();
  KLHostServices host{};
  host.KLMediaProp = [](KLInstance*, KLMedia*, int stream, int set, const char* key, char*, double* real,
                        int32_t* integer) {
    char v[64];
    std::snprintf(v, sizeof v, "%d %d %s=%g", stream, set, key, real ? *real : double(*integer));
    written.push_back(v);
    return 1;
  };
  KLInstance inst{};
  inst.Services = &host;
  klio::ProbeWriteVideo(&inst, nullptr, {32, 720, 576, 25.0, 4.0});
  klio::ProbeWriteAudio(&inst, nullptr, {48000, 2, 2, 4.0});
  const std::vector<std::string> expected = {
    "0 1 depth=32", "0 1 width=720", "0 1 height=576", "0 1 timebase=25", "0 1 start=0", "0 1 t0=0",
    "0 1 t1=0",     "0 1 end=4",     "0 1 t2=4",       "0 1 streamtype=1", "1 1 rate=48000", "1 1 bps=2",
    "1 1 channels=2", "1 1 start=0", "1 1 t0=0",       "1 1 t1=0",        "1 1 end=4",      "1 1 t2=4",
    "1 1 streamtype=2"};
  EXPECT_EQ(written, expected);
}

TEST(FrameIndex, ExactFrameTimesGiveTheirFrame)
{
  for (int k = 0; k < 1000; ++k) {
    ASSERT_EQ(klio::FrameIndex(k / 25.0, 25.0), k) << k;
    ASSERT_EQ(klio::FrameIndex(k * (1 / 25.0), 25.0), k) << k;
    ASSERT_EQ(klio::FrameIndex(k * 1001 / 30000.0, 30000 / 1001.0), k) << k;
  }
  EXPECT_EQ(klio::FrameIndex(0.0399, 25.0), 0);
}

TEST_F(Contract, SoundSpanBelowItsStartGivesNothing)
{
  Instance inst;
  EXPECT_EQ(klio::DeliverSound(inst, 0.5, 0.4, nullptr, 0, 32000, 2, 16), nullptr);
  KLSound* s = klio::DeliverSound(inst, 0.5, 0.5, nullptr, 0, 32000, 2, 16);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Frames, 0u);
  inst->Services->KLSoundFree(s);
}

TEST_F(Contract, HandedOverFramesAreCopiedAndSoundEndsAtTheEnd)
{
  writeRawt(dir + "/take.rawt", 16, 8, 5, 25);
  exportjob::Job job;
  job.track = clipTrack(dir + "/take.rawt", 0.2);
  const e2e::Frame f = e2e::render(job.track, 0.05, 16, 8);
  ASSERT_EQ(f.result, 1) << f.error;
  ASSERT_EQ(f.px(3, 3), 0xFFC8650Au) << "frame 1, decoded";
  // Three frames, the last one's sound cut at the end.
  const double end = 0.12 - 0.000002;
  ASSERT_EQ(exportjob::Run(saver(), dir + "/out", 0, end, job), "");
  const Rawt r = readRawt(dir + "/out.rawt");
  ASSERT_EQ(r.frames, 3);
  EXPECT_EQ(r.w, 16);
  EXPECT_EQ(r.rate, 25);
  EXPECT_EQ(r.level, 50);
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(pixel(r.pictures[size_t(k)], 5), (0x12u << 24 | 200u << 16 | uint32_t(100 + k) << 8 | uint32_t(10 * k)))
      << "frame " << k << " was copied as stored, alpha included";
  EXPECT_EQ(job.pictures, 0);
  ASSERT_EQ(job.soundSpans.size(), 3u);
  EXPECT_DOUBLE_EQ(job.soundSpans[2].first, 0.08);
  EXPECT_EQ(job.soundSpans[2].second, end);
  EXPECT_GT(r.pcm, 0);
}

TEST_F(Contract, InterlacedFramesTakeTheirFieldsFromTwoTimes)
{
  // Frames at 50 per second: the two fields of an export frame at 25 show
  // two neighbouring frames; "Mode" 1 has them rendered and woven.
  writeRawt(dir + "/fields.rawt", 720, 576, 4, 50);
  for (int fields : {1, 2}) {
    exportjob::Job job;
    job.track = clipTrack(dir + "/fields.rawt", 0.2);
    job.width = 720;
    job.height = 576;
    job.fields = fields;
    job.options = {{0, 1}};
    ASSERT_EQ(exportjob::Run(saver(), dir + "/woven", 0.04, 0.08, job), "");
    EXPECT_EQ(job.frameTimes, (std::vector<double>{0.04, 0.04 + 0.5 / 25}));
    const Rawt r = readRawt(dir + "/woven.rawt");
    ASSERT_EQ(r.frames, 1);
    const uint32_t atT = 0xFFC86614u, later = 0xFFC8671Eu; // frames 2 and 3, decoded
    for (int line = 0; line < 576; ++line) {
      const size_t row = size_t(575 - line) * 720; // memory rows run bottom-up
      const bool first = (line % 2 == 0) == (fields == 1);
      ASSERT_EQ(pixel(r.pictures[0], row + 360), first ? atT : later) << "fields " << fields << " line " << line;
    }
  }
}

TEST_F(Contract, SaverLoopEndsAndFailsCleanly)
{
  writeRawt(dir + "/take.rawt", 16, 8, 10, 25);
  KLTrack* t = clipTrack(dir + "/take.rawt", 0.4);
  {
    exportjob::Job job;
    job.track = t;
    EXPECT_EQ(exportjob::Run(saver(), dir + "/empty", 0.2, 0.2, job), "");
    EXPECT_EQ(readRawt(dir + "/empty.rawt").frames, 0) << "end equal to start";
    EXPECT_TRUE(job.frameTimes.empty());
  }
  {
    exportjob::Job job;
    job.track = t;
    job.stopAfter = 3;
    job.width = 8; // rendered, not handed over
    job.height = 4;
    exportjob::Run(saver(), dir + "/stopped", 0, 0.4, job);
    EXPECT_EQ(readRawt(dir + "/stopped.rawt").frames, 3);
  }
  {
    exportjob::Job job;
    job.track = t;
    std::ofstream(dir + "/plain").put('x');
    EXPECT_EQ(exportjob::Run(saver(), dir + "/plain/out", 0, 0.4, job), "Output file open error");
    EXPECT_TRUE(job.frameTimes.empty());
    EXPECT_EQ(exportjob::Run(saver(), "", 0, 0.4, job), "Output file name not specified");
  }
}

TEST_F(Contract, FailedRenderAfterAHandOverEndsTheExport)
{
  // The header promises five frames, the file holds two: the third pull fails
  // after two hand-overs and must not copy the second frame again.
  writeRawt(dir + "/short.rawt", 16, 8, 5, 25, 2);
  exportjob::Job job;
  job.track = clipTrack(dir + "/short.rawt", 0.2);
  // Once a render succeeded the clip keeps its file open, so the frames it
  // hands over stay valid while the saver copies them.
  ASSERT_EQ(e2e::render(job.track, 0, 16, 8).result, 1);
  exportjob::Run(saver(), dir + "/short-out", 0, 0.2, job);
  EXPECT_EQ(readRawt(dir + "/short-out.rawt").frames, 2);
  EXPECT_EQ(job.frameTimes.size(), 3u);
}

TEST_F(Contract, HandOverInTheClipsFirstRenderKeepsItsFileOpenUntilTheClipGoes)
{
  // No render before the export: the first render of the clip hands a frame
  // over and counts as failed, and that frame lives in the handle the render
  // opened. The third pull fails as above.
  writeRawt(dir + "/first.rawt", 16, 8, 5, 25, 2);
  KLProject* p = e2e::timeline(1); // freed here, not by the fixture
  ASSERT_TRUE(placed(dir + "/first.rawt", e2e::track(p, 0), 0.0, 0.2));
  exportjob::Job job;
  job.track = e2e::track(p, 0);
  exportjob::Run(saver(), dir + "/first-out", 0, 0.2, job);
  const Rawt r = readRawt(dir + "/first-out.rawt");
  ASSERT_EQ(r.frames, 2);
  for (int k = 0; k < 2; ++k)
    EXPECT_EQ(pixel(r.pictures[size_t(k)], 5), (0x12u << 24 | 200u << 16 | uint32_t(100 + k) << 8 | uint32_t(10 * k)))
      << "frame " << k;
  EXPECT_EQ(job.pictures, 0);
  EXPECT_EQ(job.frameTimes.size(), 3u);
  EXPECT_TRUE(heldOpen(dir + "/first.rawt"));
  e2e::freeTimeline(p);
  EXPECT_FALSE(heldOpen(dir + "/first.rawt")) << "deleting the clip closes its file";
}
