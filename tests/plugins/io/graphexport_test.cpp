// kpx.io_graph's output side: the compressor lists and their dictionaries,
// the export graph watched through the filter-graph layer, the savers' pulls,
// and the AVI and WAVE files they write, read back by ffprobe, ffmpeg and our own
// import.
#include "dvexport.h"
#include "exportjob.h"
#include "iofixture.h"

#include "exportgraph.h"
#include "graphformats.h"
#include "klregistry.h"
#include "readers.h"

#include "core/kloutputpreset.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

using namespace iot;

namespace {

// Exports short generated timelines to AVI and WAVE files, then checks both the files and the
// pulls that made them. The fixture builds a Job; exportThrough hands its picture and sound pulls
// to the savers linked into this program, while exportjob::Run goes through the loaded module. The
// job notes the times asked for, and the error text comes back, empty on success. Compressors are
// chosen by position in a list, so a filter is registered and the list built before its name or
// position is used. Registrations and the open graph belong to the whole program, so tests undo
// them.
constexpr const char* kVideoOut = "DirectShow Video Export Module";
constexpr const char* kAudioOut = "DirectShow Audio Export Module";

// Sound samples handed on unchanged, their sizes noted: a compressor of the
// test's own in the audio category.
class Watcher : public fg::Filter {
public:
  // Static because the graph gets its Watcher from a factory and the test holds no pointer to it.
  // The list outlives the filter and has to be cleared before a run.
  static inline std::vector<long> sizes;

  class In : public fg::BaseInputPin {
  public:
    explicit In(Watcher* w) : BaseInputPin(w, "In"), m_w(w) {}
    fg::HRESULT CheckMediaType(const fg::MediaType& mt) override
    {
      return mt.majortype == fg::MEDIATYPE_Audio && mt.subtype == fg::MEDIASUBTYPE_PCM ? fg::S_OK
                                                                                         : fg::VFW_E_TYPE_NOT_ACCEPTED;
    }
    fg::HRESULT Receive(const fg::SamplePtr& s) override
    {
      // The base class decides first whether the sample may be taken. Any answer but S_OK goes
      // straight back, and such a sample is neither counted nor passed on.
      const fg::HRESULT hr = BaseInputPin::Receive(s);
      if (hr != fg::S_OK) return hr;
      // Noted before delivery, so the list shows what arrived here even if the next pin refuses
      // it.
      sizes.push_back(s->GetActualDataLength());
      return m_w->m_out.Deliver(s);
    }
    // The end has to be passed on by hand, as this filter stands between the sound source and the
    // file: downstream learns from here that the sound is over.
    fg::HRESULT EndOfStream() override { return m_w->m_out.DeliverEndOfStream(); }
    Watcher* m_w;
  };
  class Out : public fg::BaseOutputPin {
  public:
    explicit Out(Watcher* w) : BaseOutputPin(w, "Out"), m_w(w) {}
    std::vector<fg::MediaType> EnumMediaTypes() override
    {
      fg::MediaType mt;
      // The output offers just the type its input was connected with, and nothing while the input
      // is open. So the input side has to be connected first.
      return m_w->m_in.ConnectionMediaType(&mt) == fg::S_OK ? std::vector<fg::MediaType>{mt}
                                                             : std::vector<fg::MediaType>{};
    }
    fg::HRESULT CheckMediaType(const fg::MediaType& mt) override
    {
      // Wider than the input's check, which already limits the sound to PCM; the type offered here
      // is the input's own.
      return mt.majortype == fg::MEDIATYPE_Audio ? fg::S_OK : fg::S_FALSE;
    }

  protected:
    void DecideBufferSize(fg::AllocatorProperties* p) override
    {
      p->cBuffers = 1;
      // As large as the largest update the test expects. The sample received is itself delivered,
      // so no sound is copied into a buffer of this pin.
      p->cbBuffer = 10240;
    }
    Watcher* m_w;
  };

  // The pins are given this filter before it is fully built, which is fine as long as their
  // constructors just keep the pointer.
  Watcher() : m_in(this), m_out(this) {}
  int GetPinCount() override { return 2; }
  // The cast gives both arms of the conditional a common type, since In* and Out* do not convert
  // to each other. An index other than 0 or 1 yields null.
  fg::Pin* GetPin(int n) override { return n == 0 ? static_cast<fg::Pin*>(&m_in) : n == 1 ? &m_out : nullptr; }
  In m_in;
  Out m_out;
};

// Filters registered by a test leave the category with it.
struct Registered {
  fg::DeviceCategory category;
  // The destructor unregisters by these names, so they must be the exact full names given to
  // RegisterCategoryFilter, not the cut ones a list shows.
  std::vector<std::string> names;
  ~Registered()
  {
    for (const std::string& n : names) fg::UnregisterCategoryFilter(category, n);
  }
};

std::vector<std::string> names(bool video)
{
  char list[klgraph::kListBytes];
  // Filling the list has a side effect the tests rely on: it teaches the dictionary the names that
  // openDShow and LookupCompressor are later asked for. Some callers want just that and drop the
  // result.
  video ? klgraph::ListVideoCompressors(list) : klgraph::ListAudioCompressors(list);
  return klgraph::ListNames(list);
}

int position(bool video, const std::string& name)
{
  const std::vector<std::string> v = names(video);
  const auto it = std::find(v.begin(), v.end(), name);
  EXPECT_NE(it, v.end()) << name;
  // This is the number a codec option stores. For a name not listed it is the size of the list, a
  // position past the last entry, and the expectation above has already reported the name.
  return int(it - v.begin());
}

std::string probeValue(const std::string& file, const std::string& select, const std::string& entries)
{
  // Counting frames makes ffprobe decode the selected streams, which is what fills nb_read_frames.
  // Values of one stream are parted by commas and streams by line ends; the ones at the end are
  // stripped so that the text compares directly.
  std::string s = run("ffprobe -v error -count_frames " + select + " -show_entries " + entries + " -of csv=p=0 " +
                      q(file));
  while (!s.empty() && (s.back() == '\n' || s.back() == ',')) s.pop_back();
  return s;
}

class GraphExport : public HostTest {
protected:
  // Sets the codec field indices by hand, because the savers called by exportThrough are this
  // program's own copy and nothing else here declares their form.
  void SetUp() override
  {
    HostTest::SetUp();
    dir = folder("graphexport");
    // The option fields lie where the loaded module declared them.
    klgraph::fVideoCodec = 0;
    // The sound codec is field 1 in the video format, after the picture codec, but field 0 in the
    // sound format, which has no other. Options in the tests are keyed the same way.
    klgraph::fAudioCodec = 1;
    klgraph::fAudioOnlyCodec = 0;
  }

  // The timeline: ffmpeg's moving pattern as an image sequence over a tone.
  exportjob::Job timeline(int w, int h, double fps, uint32_t rate, double length = 1)
  {
    // One picture more than the length holds, so that a time right at the end still has one: 1 s
    // at 25 gives trunc(25.0001) + 1 = 26. The small addend keeps a product just under a whole
    // number from losing a frame.
    const int n = int(std::trunc(length * fps + 0.0001)) + 1;
    const std::string frames = dir + "/src";
    fs::create_directories(frames);
    int status = -1;
    // The source's own rate of 25 just decides how far the pattern moves from picture to picture.
    // The speed it is shown at comes from fps in the sequence call below.
    run("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) +
            ":rate=25 -frames:v " + std::to_string(n) + " " + q(frames + "/f_%03d.png"),
        &status);
    EXPECT_EQ(status, 0);
    KLProject* p = e2e::timeline(2);
    // Sound goes on the first track and pictures on the second; the job is then given the second.
    EXPECT_TRUE(e2e::place(toneClass(), e2e::track(p, 0), 0, length));
    KLClip* clip = placed(frames + "/f_001.png", e2e::track(p, 1), 0, length);
    // The arguments follow the files ffmpeg wrote: f_ with three digits, numbered from 1, n
    // pictures. If the clip could not be placed this is skipped rather than using a null clip.
    if (clip) sequence(clip, frames + "/f_.png", 3, 1, n, fps);
    exportjob::Job job;
    job.track = e2e::track(p, 1);
    // Fields not set here, such as channels and fields, keep the job's defaults until a test
    // changes them.
    job.width = w, job.height = h, job.fps = fps, job.rate = rate;
    return job;
  }

  // The export job's run, calling the savers of the module's core (which see
  // the compressors this program registers), with pulls that fail at the
  // frame indices given.
  std::string exportThrough(const char* sign, const std::string& stem, double start, double end,
                            exportjob::Job& job, std::set<int> failing = {})
  {
    // A missing format returns a text of its own, so a caller that expects an empty string or a
    // saver's message fails instead of crashing.
    KLOutputFormatEntry* format = outputFormat(sign);
    if (!format) return "no format";
    exportjob::Call call(format, "graph export test", stem, start, end, job);
    // The options must be in the preset before a saver runs, because the saver reads its codec
    // positions from there.
    exportjob::SetOptions(call.preset, job.options);
    // The callbacks below capture nothing, so whatever they need travels through the saver's user
    // pointer. The struct lives on this stack frame, which is enough because the savers are done
    // pulling when they return.
    struct Pulls {
      exportjob::Job* job;
      std::set<int> failing;
      double start, fps;
      // Turns a time into the index of the frame it falls in. At 25 a second, 0.12 gives 3 even if
      // the product is a hair below it, and a second field at 0.02 gives 0.5, so it belongs to
      // frame 0.
      bool fails(double t) const { return failing.count(int(std::trunc((t - start) * fps + 0.00001))) > 0; }
    } pulls{&job, std::move(failing), start, job.fps};
    auto frames = [](KLInstance* i, void* u, double t) -> KLPicture* {
      auto* p = static_cast<Pulls*>(u);
      if (p->fails(t)) {
        // A refused pull is noted as well, so the job's lists show what the saver asked for, not
        // just what it received.
        p->job->frameTimes.push_back(t);
        return nullptr;
      }
      return exportjob::VideoGetFrame(i, p->job, t);
    };
    auto sound = [](KLInstance* i, void* u, double t0, double t1) -> KLSound* {
      auto* p = static_cast<Pulls*>(u);
      // A span counts as failing by the frame its start lies in; where it ends does not matter.
      if (p->fails(t0)) {
        p->job->soundSpans.push_back({t0, t1});
        return nullptr;
      }
      return exportjob::AudioGetSegment(i, p->job, t0, t1);
    };
    // Anything but the video sign goes to the sound saver, which takes no picture callback.
    if (std::string(sign) == kVideoOut)
      klgraph::VASaver(&call.inst, call.media, frames, sound, &pulls);
    else
      klgraph::AudioSaver(&call.inst, call.media, sound, &pulls);
    return call.error();
  }

  std::string dir;
};

// --- lists -----------------------------------------------------------------------

TEST_F(GraphExport, ListsAndDictionariesAgree)
{
  for (bool video : {true, false}) {
    SCOPED_TRACE(video);
    const std::vector<std::string> listed = names(video);
    // Positions 6 and 10 are the default choices, so the lists need at least 7 and 11 entries for
    // these to name something.
    EXPECT_GE(listed.size(), video ? 7u : 11u) << "the defaults name listed compressors";
    EXPECT_LE(listed.size(), 39u);
    for (const std::string& n : listed) {
      EXPECT_LE(n.size(), 49u);
      fg::FilterPtr f;
      // A listed name is of use only if the dictionary leads from it to a filter that can really
      // be created.
      EXPECT_EQ(fg::BindMoniker(klgraph::LookupCompressor(video, n), &f), fg::S_OK) << n;
      EXPECT_TRUE(f);
    }
  }
  // More compressors than a list holds, with names longer than an entry:
  // 39 names, each cut to 49 characters, each found by its cut name.
  Registered reg{fg::DeviceCategory::VideoCompressor, {}};
  // 45 is more than the 39 a list holds. The names are 60 characters long with the number near the
  // front, so they stay different from each other after the cut to 49.
  for (int i = 0; i < 45; ++i) {
    char name[80];
    std::snprintf(name, sizeof name, "Compressor %02d of a test with a name longer than a list entry", i);
    reg.names.push_back(name);
    fg::RegisterCategoryFilter(reg.category, name, [] { return fg::CreateAvCompressor("mjpeg"); });
  }
  char list[klgraph::kListBytes];
  // Filled with a byte other than zero, so the empty entry that ends the list must have been
  // written and cannot be left over from the buffer.
  std::memset(list, 0x5A, sizeof list);
  klgraph::ListVideoCompressors(list);
  const std::vector<std::string> listed = klgraph::ListNames(list);
  ASSERT_EQ(listed.size(), 39u);
  // Entries 0 to 38 hold names, so the entry at index 39 is the terminator and the buffer needs
  // room for 40.
  EXPECT_EQ(list[39 * klgraph::kEntryBytes], 0) << "the list ends with an empty entry";
  // Registered filters come first and in order of registration, which is why the 39 places are all
  // taken by this test's names and the built-in ones drop out.
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i], reg.names[i].substr(0, 49));
    // The lookup takes the cut name but answers with the full one, since the cut name alone would
    // not find the registered filter.
    EXPECT_EQ(klgraph::LookupCompressor(true, listed[i]), "@registered:video:" + reg.names[i]);
  }
  // A position outside the list names nothing; nothing past its end is read.
  EXPECT_EQ(klgraph::ListEntry(list, 39), "");
  EXPECT_EQ(klgraph::ListEntry(list, -1), "");
  EXPECT_EQ(klgraph::ListEntry(list, 1000), "");
}

// --- the export graph ------------------------------------------------------------

TEST_F(GraphExport, TheGraphHoldsWhatWasChosenAndRefusalsLeaveNoFile)
{
  const std::string file = dir + "/graph.avi";
  auto filters = [] {
    // A set, so the order in which filters joined the graph does not matter. Without an open graph
    // it is empty.
    std::set<std::string> s;
    if (fg::FilterGraph* g = klgraph::ExportFilterGraph())
      for (const fg::FilterPtr& f : g->Filters()) s.insert(f->Name());
    return s;
  };
  names(true), names(false); // the dictionaries learn the names as the lists are built
  // An empty name leaves that side out of the export: here no sound source appears in the graph,
  // and in the second open no video source.
  ASSERT_EQ(klgraph::openDShow("Motion JPEG Compressor", "", file, 64, 48, 25, 48000, 2, 16, 0, -1, -1, -1), 0);
  EXPECT_EQ(filters(), (std::set<std::string>{"Video Source", "AVI Mux", "Motion JPEG Compressor"}));
  // The graph is shared by the program, so one export is closed before the next is opened.
  klgraph::closeDShow(0);
  ASSERT_EQ(klgraph::openDShow("", "PCM 16-bit", file, 64, 48, 25, 48000, 2, 16, 0, -1, -1, -1), 0);
  EXPECT_EQ(filters(), (std::set<std::string>{"Audio Source", "AVI Mux", "PCM 16-bit"}));
  klgraph::closeDShow(0);
  // Cleared away so that the checks below can take a file at this path as the work of a refused
  // open.
  fs::remove(file);

  struct Case {
    const char* video;
    const char* audio;
    int w, h, rate, code;
  };
  // The code tells which side was refused: 48 for the pictures, 32 for the sound. The second case
  // has an acceptable picture side and fails on its sound, as Layer II has no 11025 Hz rate.
  const Case refused[] = {
      {"DV Video Encoder", "PCM 16-bit", 64, 48, 48000, 48}, // DV has fixed sizes
      {"Motion JPEG Compressor", "MPEG Layer-2 Audio", 64, 48, 11025, 32},
      {"No Such Compressor", "", 64, 48, 48000, 48},
      {"", "No Such Compressor", 64, 48, 48000, 32},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.video);
    EXPECT_EQ(klgraph::openDShow(c.video, c.audio, file, c.w, c.h, 25, c.rate, 2, 16, 0, -1, -1, -1), c.code);
    EXPECT_FALSE(fs::exists(file));
    // After a refusal the half-built graph must be gone too, or the next open would meet it.
    EXPECT_EQ(klgraph::ExportFilterGraph(), nullptr);
  }
}

TEST_F(GraphExport, SoundReachesTheStreamInUpdatesOfAtMost10240Bytes)
{
  Registered reg{fg::DeviceCategory::AudioCompressor, {"Sound Watcher of a test"}};
  fg::RegisterCategoryFilter(reg.category, reg.names[0], [] { return std::make_shared<Watcher>(); });
  names(false); // the dictionary learns the name as a list is built
  Watcher::sizes.clear();
  const std::string file = dir + "/watched.avi";
  ASSERT_EQ(klgraph::openDShow("", reg.names[0], file, 64, 48, 25, 48000, 2, 16, 0, -1, -1, -1), 0);
  // 25000 bytes do not divide evenly: two full updates of 10240 leave 4520, so the split and the
  // shorter rest are both seen.
  std::vector<uint8_t> pcm(25000, 1);
  // Handed over in a single call, so the cutting into updates is done on the export's side.
  klgraph::genAudioSample(pcm.data(), int(pcm.size()));
  klgraph::closeDShow(0);
  EXPECT_FALSE(fs::exists(file)) << "the name is taken only when the export keeps the file";
  // Closing alone leaves no file under the requested name. This second step puts it there, so it
  // has to come after closeDShow and before the file is probed.
  EXPECT_TRUE(klgraph::KeepExportFile(true));
  EXPECT_EQ(Watcher::sizes, (std::vector<long>{10240, 10240, 4520}));
  // 6250 sample frames of 16-bit stereo reached the file.
  EXPECT_EQ(probeValue(file, "-select_streams a:0", "stream=codec_name,sample_rate,channels"),
            "pcm_s16le,48000,2");
}

// --- savers ----------------------------------------------------------------------

TEST_F(GraphExport, SaversPullTheSpansTheyShould)
{
  {
    // Sound alone: spans of 0.04 s, the last ending at "end" exactly.
    exportjob::Job job = timeline(32, 16, 25, 48000);
    ASSERT_EQ(exportThrough(kAudioOut, dir + "/tone", 0, 1, job), "");
    ASSERT_EQ(job.soundSpans.size(), 25u);
    for (size_t i = 0; i < 25; ++i) {
      EXPECT_NEAR(job.soundSpans[i].first, i * 0.04, 1e-9);
      EXPECT_NEAR(job.soundSpans[i].second - job.soundSpans[i].first, 0.04, 1e-9);
    }
    // Compared exactly, unlike the spans before it: adding up 0.04 could end a hair beside 1.0,
    // and the last span has to use the end itself.
    EXPECT_EQ(job.soundSpans.back().second, 1.0);
  }
  {
    // Interlaced with sound, over a span that ends inside a frame: each
    // frame's sound from its second field's time, one frame long, cut at "end".
    exportjob::Job job = timeline(32, 16, 25, 48000);
    // Two pictures are pulled per frame in this mode, half a frame apart.
    job.fields = 1;
    // 0.97 * 25 = 24.25, so 24 whole frames are exported and 48 pictures pulled. The last second
    // field is at 23 * 0.04 + 0.02 = 0.94, and its sound would run to 0.98 but is cut at 0.97.
    const double end = 0.97;
    ASSERT_EQ(exportThrough(kVideoOut, dir + "/fields", 0, end, job), "");
    const int n = int(std::trunc(end * 25 + 0.0001));
    ASSERT_EQ(job.soundSpans.size(), size_t(n));
    ASSERT_EQ(job.frameTimes.size(), size_t(2 * n));
    for (int i = 0; i < n; ++i) {
      const double second = i * 0.04 + 0.02;
      // The odd entries are the second fields, at 0.02, 0.06 and so on; the sound of the frame
      // starts at the same time.
      EXPECT_NEAR(job.frameTimes[size_t(2 * i + 1)], second, 1e-9);
      EXPECT_NEAR(job.soundSpans[size_t(i)].first, second, 1e-9);
      EXPECT_NEAR(job.soundSpans[size_t(i)].second, std::min(second + 0.04, end), 1e-9);
    }
    EXPECT_EQ(job.soundSpans.back().second, end);
  }
}

TEST_F(GraphExport, RefusalsReportTheSaversTextAndWriteNothing)
{
  const int dv = position(true, "DV Video Encoder");
  struct Case {
    const char* sign;
    std::vector<std::pair<int, int32_t>> options;
    const char* stem;
    const char* text;
  };
  // A list holds 39 names at positions 0 to 38, so 39 and -1 both lie outside. The sound case
  // relies on the job's rate of 11025, which Layer II lacks; the last case has an empty stem.
  const Case cases[] = {
      {kVideoOut, {{0, dv}}, "dv", "Video/Audio Codec not accepted !"},
      {kVideoOut, {{0, 39}}, "outside", "Video/Audio Codec not accepted !"},
      {kVideoOut, {{1, -1}}, "negative", "Video/Audio Codec not accepted !"},
      {kAudioOut, {{0, position(false, "MPEG Layer-2 Audio")}}, "mp2", "Audio Codec not accepted !"},
      {kVideoOut, {}, "", "Output file name not specified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    exportjob::Job job = timeline(32, 16, 25, 11025);
    job.options = c.options;
    // The empty stem is passed on as it is. Joined to the folder it would become a path, and the
    // missing name would go unnoticed.
    EXPECT_EQ(exportThrough(c.sign, *c.stem ? dir + "/" + c.stem : "", 0, 0.2, job), c.text);
    // The refusal has to come before the first pull, so that no rendering is done for an export
    // that cannot be written.
    EXPECT_TRUE(job.frameTimes.empty() && job.soundSpans.empty());
  }
  EXPECT_TRUE(fs::is_empty(dir + "/src") == false);
  // The source pictures lie in a subfolder, so a plain file directly in this folder could only
  // come from an export.
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_TRUE(e.is_directory()) << e.path();

  // The loaded module's own saver too.
  exportjob::Job job = timeline(32, 16, 25, 48000);
  job.options = {{0, dv}};
  EXPECT_EQ(exportjob::Run(outputFormat(kVideoOut), dir + "/module", 0, 0.2, job), "Video/Audio Codec not accepted !");
  EXPECT_FALSE(fs::exists(dir + "/module.avi"));
}

// --- files -----------------------------------------------------------------------

TEST_F(GraphExport, FilesReadBackInFfprobeFfmpegAndTheImport)
{
  Registered reg{fg::DeviceCategory::VideoCompressor, {"MPEG-1 Stream Encoder of a test"}};
  // Registering moves the built-in compressors to later positions, so the cases below look their
  // positions up by name instead of using fixed numbers.
  fg::RegisterCategoryFilter(reg.category, reg.names[0], [] { return fg::CreateAvCompressor("mpeg1video", true); });
  struct Case {
    const char* video;
    const char* audio;
    const char* vcodec;
    const char* acodec;
    int w, h;
    double fps;
    uint32_t rate, channels;
    std::set<int> failing;
  };
  const Case cases[] = {
      {"Motion JPEG Compressor", "PCM 16-bit", "mjpeg", "pcm_s16le", 64, 48, 25, 48000, 2, {}},
      {"MPEG-4 Part 2 Video", "MPEG Layer-2 Audio", "mpeg4", "mp2", 96, 64, 30, 44100, 1, {}},
      // Blocks of a byte stream come out one chunk per frame.
      {"MPEG-1 Stream Encoder of a test", "PCM 16-bit", "mpeg1video", "pcm_s16le", 64, 48, 25, 32000, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.video) + " " + std::to_string(c.failing.size()));
    exportjob::Job job = timeline(c.w, c.h, c.fps, c.rate);
    job.channels = c.channels;
    job.options = {{0, position(true, c.video)}, {1, position(false, c.audio)}};
    const std::string stem = dir + "/out", file = stem + ".avi";
    // The cases write to the same name; without this a failed export could be judged by the file
    // of the case before.
    fs::remove(file);
    ASSERT_EQ(exportThrough(kVideoOut, stem, 0, 1, job, c.failing), "");
    // 25 or 30 frames for the one second exported. The timeline holds one picture more, which must
    // not end up in the file.
    const int n = int(std::trunc(c.fps + 0.0001));
    EXPECT_EQ(probeValue(file, "", "format=format_name"), "avi");
    EXPECT_EQ(probeValue(file, "-select_streams v", "stream=codec_name,width,height"),
              std::string(c.vcodec) + "," + std::to_string(c.w) + "," + std::to_string(c.h));
    EXPECT_EQ(probeValue(file, "-select_streams a", "stream=codec_name,sample_rate,channels"),
              std::string(c.acodec) + "," + std::to_string(c.rate) + "," + std::to_string(c.channels));
    const std::string rate = probeValue(file, "-select_streams v", "stream=r_frame_rate");
    EXPECT_EQ(rate, std::to_string(int(c.fps)) + "/1");
    const double videoLength = std::stod(probeValue(file, "-select_streams v", "stream=duration"));
    EXPECT_NEAR(videoLength, n / c.fps, 1e-6);
    if (c.failing.empty()) {
      EXPECT_EQ(probeValue(file, "-select_streams v", "stream=nb_read_frames"), std::to_string(n));
    }
    // The sound's length as ffmpeg decodes it.
    const std::string pcm = run("ffmpeg -v error -i " + q(file) + " -map 0:a:0 -f s16le -");
    // Two bytes a sample: 48000 Hz stereo makes 192000 bytes a second.
    const double soundLength = double(pcm.size()) / (2.0 * c.channels * c.rate);
    // One frame of slack, because Layer II codes sound in blocks of 1152 samples, about 0.026 s at
    // 44100 Hz, and the last block need not end with the pictures.
    EXPECT_NEAR(soundLength, videoLength, 1.0 / c.fps);
    // At this log level ffmpeg prints errors alone, and they are joined to the captured output, so
    // an empty text means the file decoded without complaint.
    EXPECT_EQ(run("ffmpeg -v error -i " + q(file) + " -f null - 2>&1"), "");
    if (!c.failing.empty()) continue;
    // Our own import reads as many frames.
    Media m(file);
    Instance inst;
    void* h = inputFormat("DirectShow Video Import Module")->VideoOpen(inst, m.m);
    ASSERT_TRUE(h);
    // The handle is a void pointer to the node base class, so it is cast back to that first and
    // then down to the video reader. A direct cast could give a wrong address.
    EXPECT_EQ(static_cast<CVideoReader*>(static_cast<CReaderNode*>(h))->m_frameCount, n);
    inputFormat("DirectShow Video Import Module")->VideoClose(inst, h);
  }

  // A frame that cannot be made ends the export there, failed: no gaps
  // filled with later frames, and no file left.
  exportjob::Job job = timeline(64, 48, 25, 48000);
  job.options = {{0, position(true, "Motion JPEG Compressor")}, {1, position(false, "PCM 16-bit")}};
  // Frame 3 at 25 a second is 3 / 25 = 0.12 s. The export stops there, so the failures set for 4
  // and 10 are not reached.
  EXPECT_EQ(exportThrough(kVideoOut, dir + "/gaps", 0, 1, job, {3, 4, 10}), "Frame could not be made at 0.12 s");
  // Frames 0, 1, 2 and the failed 3 were asked for. Sound was pulled for the first three alone, so
  // a frame's picture comes before its sound.
  EXPECT_EQ(job.frameTimes.size(), 4u);
  EXPECT_EQ(job.soundSpans.size(), 3u);
  EXPECT_FALSE(fs::exists(dir + "/gaps.avi"));
}

// A WAVE file read as strictly as the plainest readers do: "RIFF" with the
// file's length, "WAVE", then whole chunks; "fmt " before "data", PCM with
// its derived fields consistent, "data" a whole number of sample frames.
// The format tag, channels, rate and bits, and the data's bytes, or the
// first thing that is wrong.
struct Wave {
  uint16_t tag = 0, channels = 0, bits = 0;
  uint32_t rate = 0, dataBytes = 0;
  // Empty when the file passed; otherwise the fields above hold just what was read before the
  // fault.
  std::string wrong;
};
// Walks the chunks from byte 12 on and returns at the first fault. A file that cannot be opened
// reads as empty and fails the header check.
Wave readWave(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each char goes through uint8_t first, as it may be signed and would smear its sign over the
  // higher bytes. The top byte is widened to 32 bits so the shift by 24 stays unsigned. Neither
  // reader checks bounds; the callers do.
  auto u32 = [&](size_t at) { return uint32_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8 | uint8_t(b[at + 2]) << 16 | uint32_t(uint8_t(b[at + 3])) << 24); };
  auto u16 = [&](size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); };
  Wave w;
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return w.wrong = "no RIFF WAVE header", w;
  // The RIFF length counts what follows its own 8-byte header, hence the file size less 8.
  if (u32(4) != b.size() - 8) return w.wrong = "RIFF length " + std::to_string(u32(4)) + " of " + std::to_string(b.size()), w;
  bool fmt = false;
  for (size_t at = 12; at < b.size();) {
    if (b.size() - at < 8) return w.wrong = "a cut chunk header", w;
    const std::string id = b.substr(at, 4);
    const uint32_t size = u32(at + 4);
    // Written as a subtraction so that a huge size cannot overflow. The check above makes sure at
    // least 8 bytes are left, so the right side does not wrap.
    if (size > b.size() - at - 8) return w.wrong = "chunk " + id + " runs past the file", w;
    if (id == "fmt ") {
      if (size < 16) return w.wrong = "short fmt", w;
      // The chunk's data begins 8 bytes after its id: tag at 0, channels at 2, rate at 4, bytes
      // per second at 8, frame size at 12 and bits at 14.
      w.tag = u16(at + 8), w.channels = u16(at + 10), w.rate = u32(at + 12), w.bits = u16(at + 22);
      const uint16_t align = u16(at + 20);
      // For 16-bit stereo at 44100 Hz the frame is 2 * 16 / 8 = 4 bytes and the rate 176400 bytes
      // a second.
      if (align != w.channels * w.bits / 8 || u32(at + 16) != w.rate * align) return w.wrong = "inconsistent fmt", w;
      fmt = true;
    } else if (id == "data") {
      // The frame size needed to judge the data comes from the format chunk, so that one has to be
      // read first.
      if (!fmt) return w.wrong = "data before fmt", w;
      w.dataBytes = size;
      if (size % (w.channels * w.bits / 8)) return w.wrong = "a cut sample frame", w;
    }
    // Chunks start on even offsets: one of 5 bytes takes 8 + 5 + 1 = 14. The pad byte is not part
    // of the stored size.
    at += 8 + size + (size & 1);
  }
  if (!fmt) w.wrong = "no fmt";
  return w;
}

// An AVI of small motion JPEG pictures whose pictures from the tenth on hold
// no picture data (the container intact): more than the reader tries before
// it gives up, so a read in that stretch fails mid-clip.
std::string damagedAvi(const std::string& dir)
{
  const std::string path = dir + "/damaged.avi";
  int status = -1;
  run("ffmpeg -v error -y -f lavfi -i testsrc2=size=32x16:rate=25 -frames:v 4300 -c:v mjpeg -q:v 10 " + q(path),
      &status);
  EXPECT_EQ(status, 0);
  // Opened for reading and writing, which keeps the contents; the bytes are changed in memory and
  // written back over the same length, so offsets and index stay right.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  int picture = 0;
  // The search goes on right behind the 8-byte chunk header. The same id also stands in the file's
  // index, and the JPEG start marker tells real picture chunks from those entries.
  for (size_t at = bytes.find("00dc"); at != std::string::npos; at = bytes.find("00dc", at + 8)) {
    if (at + 8 > bytes.size() || bytes.compare(at + 8, 2, "\xff\xd8") != 0) continue;
    uint32_t size = 0;
    // The size is little-endian, so it is built from its highest byte down.
    for (int k = 3; k >= 0; --k) size = size << 8 | uint8_t(bytes[at + 4 + size_t(k)]);
    // Pictures 0 to 9 are left whole; the count goes on for the others so that the total can be
    // checked below.
    if (picture++ < 10) continue;
    std::fill_n(bytes.begin() + std::ptrdiff_t(at + 8), std::min<size_t>(size, bytes.size() - at - 8), '\0');
  }
  EXPECT_EQ(picture, 4300);
  // Reading left the position at the end, so the write has to go back to the start first.
  f.seekp(0);
  f.write(bytes.data(), std::streamsize(bytes.size()));
  EXPECT_TRUE(f.good());
  return path;
}

TEST_F(GraphExport, AnExportOverADamagedClipSaysWhichFileAndWhereItStopped)
{
  const std::string file = damagedAvi(dir);
  KLProject* p = e2e::timeline(1);
  ASSERT_TRUE(placed(file, e2e::track(p, 0), 0, 1));
  exportjob::Job job;
  job.track = e2e::track(p, 0);
  job.width = 32, job.height = 16;
  const std::string error = exportThrough(kVideoOut, dir + "/overdamage", 0, 1, job);
  // The reader looks one picture ahead, so the frame before the damage may
  // already be the one that fails; the text names the time of that frame.
  ASSERT_FALSE(job.frameTimes.empty());
  const double stopped = job.frameTimes.back();
  // Pictures 0 to 9 are whole, so the last good one is at 9 / 25 = 0.36 s and the first blank one
  // at 10 / 25 = 0.4 s.
  EXPECT_GE(stopped, 0.36 - 1e-6);
  EXPECT_LE(stopped, 0.4 + 1e-6);
  char at[32];
  std::snprintf(at, sizeof at, "%.3f", stopped);
  // Tests for a beginning only: searching backwards from position 0 can match nowhere else. The
  // text may go on with further detail.
  EXPECT_EQ(error.rfind("Frame getting error: \"" + file + "\" at " + at + " s: the file's data does not decode", 0),
            0u)
      << error;
}

TEST_F(GraphExport, TheSoundExportIsAWaveFile)
{
  exportjob::Job job = timeline(32, 16, 25, 44100);
  ASSERT_EQ(exportThrough(kAudioOut, dir + "/sound", 0, 1, job), "");
  const std::string file = dir + "/sound.wav";
  EXPECT_EQ(probeValue(file, "", "format=format_name"), "wav");
  EXPECT_EQ(probeValue(file, "", "stream=codec_name,sample_rate,channels"), "pcm_s16le,44100,2");
  const Wave w = readWave(file);
  EXPECT_EQ(w.wrong, "");
  EXPECT_EQ(w.tag, 1);
  EXPECT_EQ(w.channels, 2);
  EXPECT_EQ(w.rate, 44100u);
  EXPECT_EQ(w.bits, 16);
  // 44100 frames of 4 bytes, 176400 in all; a saver that dropped or padded its last update would
  // miss this.
  EXPECT_EQ(w.dataBytes, 44100u * 4) << "one second, every sample";
  EXPECT_EQ(run("ffmpeg -v error -i " + q(file) + " -f s16le -").size(), 44100u * 4);
  EXPECT_EQ(run("ffmpeg -v error -i " + q(file) + " -f null - 2>&1"), "");
  // Our own import reads it as sound.
  Media m(file);
  Instance inst;
  EXPECT_EQ(inputFormat("DirectShow Audio Import Module")->Probe(inst, m.m), 1);
}

TEST_F(GraphExport, TheLoadedModuleExportsWithItsDefaults)
{
  exportjob::Job job = timeline(64, 48, 25, 48000);
  // No options are set, so the codecs are those the format's own InitFunction chose.
  ASSERT_EQ(exportjob::Run(outputFormat(kVideoOut), dir + "/defaults", 0, 0.4, job), "");
  EXPECT_EQ(probeValue(dir + "/defaults.avi", "", "stream=codec_name"), "mjpeg\npcm_s16le");
  // 0.4 s at 25 frames a second.
  EXPECT_EQ(probeValue(dir + "/defaults.avi", "-select_streams v", "stream=nb_read_frames"), "10");
}

} // namespace

// The MPEG encoder modules registered in the filter registry beside them:
// listed by the DirectShow formats and written into AVI and WAVE files.
TEST_F(GraphExport, TheRegisteredMpegEncodersExport)
{
  fg::SetFilterRegistryFile(dir + "/filters.reg");
  // Resets the registry file however the test ends, also when an ASSERT returns early. Left in
  // place, it would shift the compressor positions for later tests in this program.
  struct Restore {
    ~Restore() { fg::SetFilterRegistryFile(std::string()); }
  } restore;
  for (const char* module : {"pictpress", "tonepress"}) {
    int status = -1;
    run(q(fg::hostDir() + "/tavregfilter") + " --registry " + q(dir + "/filters.reg") + " " +
            q(fg::hostDir() + "/filters/" + module + ".so"),
        &status);
    ASSERT_EQ(status, 0) << module;
  }
  const std::string video = "Korvessa MPEG Video Encoder", audio = "Korvessa MPEG Audio Encoder";
  ASSERT_FALSE(names(true).empty());
  // Filters from the registry file are listed ahead of the built-in ones.
  EXPECT_EQ(names(true)[0], video);
  // Called for its check alone: it reports a failure if the sound encoder is not listed.
  position(false, audio);

  struct Case {
    int w, h;
    uint32_t rate;
    const char* vcodec;
  };
  // The same encoder is expected to write MPEG-2 at the larger size and MPEG-1 at the smaller.
  for (const Case& c : {Case{720, 576, 48000, "mpeg2video"}, Case{352, 288, 44100, "mpeg1video"}}) {
    SCOPED_TRACE(c.vcodec);
    exportjob::Job job = timeline(c.w, c.h, 25, c.rate, 2);
    job.channels = 2;
    job.options = {{0, position(true, video)}, {1, position(false, audio)}};
    const std::string stem = dir + "/mpeg", file = stem + ".avi";
    fs::remove(file);
    ASSERT_EQ(exportThrough(kVideoOut, stem, 0, 2, job), "");
    EXPECT_EQ(probeValue(file, "-select_streams v", "stream=codec_name,width,height,r_frame_rate,nb_read_frames"),
              std::string(c.vcodec) + "," + std::to_string(c.w) + "," + std::to_string(c.h) + ",25/1,50");
    // Packets are counted apart from decoded frames: 50 of each means that every frame has a chunk
    // of its own in the AVI.
    EXPECT_EQ(probeValue(file, "-count_packets -select_streams v", "stream=nb_read_packets"), "50");
    EXPECT_EQ(probeValue(file, "-select_streams a", "stream=codec_name,sample_rate,channels"),
              "mp2," + std::to_string(c.rate) + ",2");
    EXPECT_EQ(run("ffmpeg -v error -i " + q(file) + " -f null - 2>&1"), "");
    const std::string pcm = run("ffmpeg -v error -i " + q(file) + " -map 0:a:0 -f s16le -");
    EXPECT_NEAR(double(pcm.size()) / (4.0 * c.rate), 2.0, 1.0 / 25);
    // The decoded pictures against the timeline's own frames, paired in
    // order (the file holds decode times only, as AVI does).
    const std::string psnr =
        run("ffmpeg -v info -i " + q(file) + " -i " + q(dir + "/src/f_%03d.png") +
            " -lavfi '[0:v]setpts=N,format=rgb24[a];[1:v]setpts=N,format=rgb24[b];[a][b]psnr' -f null - 2>&1 | grep -o "
            "'average:[0-9.]*'");
    // The text found starts with "average:", 8 characters. A longer text is needed before the
    // number behind them is read, as std::stod throws when there is none.
    ASSERT_GT(psnr.size(), 8u) << psnr;
    EXPECT_GE(std::stod(psnr.substr(8)), 30.0) << psnr;
  }

  // The sound export: a WAVE file of one mp2 stream at the export's rate.
  exportjob::Job job = timeline(32, 16, 25, 44100, 2);
  job.channels = 2;
  // Field 0 here, not 1 as in the video export: the sound format's form has just the one codec.
  job.options = {{0, position(false, audio)}};
  ASSERT_EQ(exportThrough(kAudioOut, dir + "/sound", 0, 2, job), "");
  const std::string file = dir + "/sound.wav";
  EXPECT_EQ(probeValue(file, "", "format=format_name"), "wav");
  EXPECT_EQ(probeValue(file, "-select_streams a", "stream=codec_name,sample_rate,channels"), "mp2,44100,2");
  const std::string pcm = run("ffmpeg -v error -i " + q(file) + " -f s16le -");
  // The slack is just under two Layer II blocks of 1152 samples, as coded sound ends on a block
  // and not on the exact sample.
  EXPECT_NEAR(double(pcm.size()) / (4.0 * 44100), 2.0, 0.05);
}
