// The file source, smart tee, file sink and preview nodes: the writer and
// reader each file name chooses (with and without the outside filters'
// stand-ins), the tees an upstream gets, switching the capture branch while
// the preview runs, real files read back with ffprobe and ffmpeg, and the
// preview drawn into a widget.
#include "dvframes.h"
#include "klexportgraph.h"
#include "klsafefile.h"
#include "klvideorenderer.h"
#include "kvstreamfilters.h"
#include "slowdisk.h"
#include "standins.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QWidget>

#include <dlfcn.h>
#include <thread>

using namespace dvt;
using namespace kvoutside;

namespace {

// Collects the layer's trace while it lives.
class TraceCatcher {
public:
  TraceCatcher()
  {
    // SetTraceSink hands back the sink it replaces, and the destructor puts that one back, so
    // catchers nest as long as they go in reverse order. The callback holds this object's address,
    // so the object must stay where it is while it is installed. The lock is there because lines
    // may come from streaming threads while the test reads.
    m_old = SetTraceSink([this](const std::string& l) {
      std::lock_guard<std::mutex> g(m_lock);
      lines.push_back(l);
    });
  }
  ~TraceCatcher() { SetTraceSink(m_old); }
  // The match is on the whole line, not on a part of it. A test that knows just the beginning of a
  // message walks through lines itself.
  bool has(const std::string& line)
  {
    std::lock_guard<std::mutex> g(m_lock);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Reading this directly bypasses the lock that has() takes, so do it once the graph has stopped
  // and its nodes are torn down.
  std::vector<std::string> lines;

private:
  std::mutex m_lock;
  TraceSink m_old;
};

// A stand-in filter file of bin/filters, switched on for one test.
class StandInFile {
public:
  explicit StandInFile(const char* name)
  {
    m_handle = dlopen((hostDir() + "/filters/" + name + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) return;
    m_enable = reinterpret_cast<void (*)(int)>(dlsym(m_handle, "kvStandinEnable"));
    auto logOf = reinterpret_cast<standin::Log* (*)()>(dlsym(m_handle, "kvStandinLog"));
    m_log = logOf ? logOf() : nullptr;
    // The log is a global of the library, and the library stays in memory while another handle to
    // it is open. Lines from an earlier use could then still be there, so they go before the file
    // is switched on.
    if (m_log) m_log->lines.clear();
    if (m_enable) m_enable(1);
  }
  ~StandInFile()
  {
    // Switching off comes before dlclose because the function lives in the library. It is needed
    // even so: if something else keeps the library loaded, an enabled file would go on offering
    // its class to later tests.
    if (m_enable) m_enable(0);
    if (m_handle) dlclose(m_handle);
  }
  bool ok() const { return m_enable && m_log; }
  // Returns a copy, so the result stays usable after the library is closed.
  std::vector<std::string> calls() const { return m_log ? m_log->lines : std::vector<std::string>{}; }

private:
  void* m_handle = nullptr;
  void (*m_enable)(int) = nullptr;
  standin::Log* m_log = nullptr;
};

// Stand-ins entered into the class table for one test.
class StandInClass {
public:
  // The maker is kept in the class table until the destructor removes it. Makers in these tests
  // capture a local Log by reference, so declare that log before this object: it is then destroyed
  // after the class is unregistered.
  StandInClass(const Guid& clsid, ClassMaker make) : m_clsid(clsid) { RegisterClass(clsid, std::move(make)); }
  ~StandInClass() { UnregisterClass(m_clsid); }

private:
  Guid m_clsid;
};

// A new fixture object is made for each test, so each starts with an empty folder and an empty
// graph. Tests build nodes on the graph and must tear them down before TearDown destroys it.
class StreamNodes : public ::testing::Test {
protected:
  void SetUp() override
  {
    // A fatal failure in SetUp keeps the test body from running, so the bodies may index the
    // frames 0 to kFrames - 1 without checking again.
    ASSERT_EQ(material().frames.size(), size_t(kFrames)) << "ffmpeg made no DV material";
    graph.createGraph();
    ASSERT_TRUE(graph.graph);
  }
  void TearDown() override { graph.destroyGraph(); }

  QString file(const QString& name) const { return dir.path() + "/" + name; }
  // Joins the names with commas in the order the graph lists its filters. The tests compare the
  // whole string, so a changed creation order shows up as well as a missing or an extra filter.
  std::string filterNames()
  {
    std::string s;
    for (const FilterPtr& f : graph.graph->Filters()) s += (s.empty() ? "" : ",") + f->Name();
    return s;
  }
  // State 2 is running and 0 is stopped, the same numbers that graph.state() returns.
  void run() { graph.setGraphState(2); }
  void stop() { graph.setGraphState(0); }

  QTemporaryDir dir;
  // Declared after dir, so it is destroyed first and nothing in the graph still holds a file when
  // the folder is deleted.
  KVGraphBase graph{nullptr};
};

} // namespace

// --- writer choice --------------------------------------------------------------------------

TEST_F(StreamNodes, SinkChoosesWriterByExtension)
{
  struct Row {
    const char* name;
    bool scene, frx, frq; // which stand-ins are there
    bool sceneSplit;
    // Written straight into the sink's field, past the clamping of setSplitSize. The rows with 0,
    // 100 and 5000000 therefore prove that createFilters limits the value itself, to 4000000, 150
    // and 4000000.
    long splitSize;
    const char* filters; // what the graph holds afterwards
    const char* fileName;
    std::vector<std::string> calls; // what the stand-ins received, %s the native file name
  };
  // The rows also fix the precedence. With both writers there, take.frx goes to the scene-split
  // writer; the FRX writer gets it when that one is absent, and the plain file writer is last. For
  // take.avi the FRX writer is not considered. Case does not matter (TAKE.DIF), and the last
  // extension decides, so take.avi.bak gets no writer. With sceneSplit on, parameter 32 is 35,
  // otherwise 34.
  const std::vector<Row> rows = {
      {"take.frx", true, true, false, true, 0, "AVI Mux,KV DV SceneSplit MultiFile Writer", "take.avi",
       {"SetParameter 32 35", "SetParameter 48 4000000", "SetParameter 80 1", "SetFileName %s"}},
      {"take.frx", true, false, false, false, 2000, "AVI Mux,KV DV SceneSplit MultiFile Writer", "take.avi",
       {"SetParameter 32 34", "SetParameter 48 2000", "SetParameter 80 1", "SetFileName %s"}},
      {"take.frx", false, true, false, true, 100, "AVI Mux,Ferrand FRX MultiFile Writer", "take.avi",
       {"SetFileName %s", "SetSplitSize 150"}},
      {"take.frx", false, false, false, true, 0, "AVI Mux,AVI File Writer", "take.avi", {}},
      {"take.avi", true, true, false, true, 0, "AVI Mux,KV DV SceneSplit MultiFile Writer", "take.avi",
       {"SetParameter 32 35", "SetParameter 48 4000000", "SetParameter 80 1", "SetFileName %s"}},
      {"take.avi", false, true, false, true, 0, "AVI Mux,AVI File Writer", "take.avi", {}},
      {"take.frq", false, false, true, true, 5000000, "Ferrand FRQ MultiFile Writer", "take.mpg",
       {"SetFileName %s", "SetSplitSize 4000000"}},
      {"take.frq", false, false, false, true, 0, "Dump", "take.mpg", {}},
      {"take.mpg", true, true, true, true, 0, "Dump", "take.mpg", {}},
      {"take.mpeg", false, false, false, true, 0, "Dump", "take.mpeg", {}},
      {"take.dv", false, false, false, true, 0, "Dump", "take.dv", {}},
      {"TAKE.DIF", false, false, false, true, 0, "Dump", "TAKE.DIF", {}},
      {"take.wav", true, true, true, true, 0, "", "take.wav", {}},
      {"take.avi.bak", false, false, false, true, 0, "", "take.avi.bak", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + (row.scene ? " +scene" : "") + (row.frx ? " +frx" : "") +
                 (row.frq ? " +frq" : ""));
    // Starts the row with an empty graph, because the filter names are compared as a whole.
    graph.destroyGraph();
    graph.createGraph();
    standin::Log log;
    std::unique_ptr<StandInFile> baleen;
    std::unique_ptr<StandInClass> frx, frq;
    if (row.scene) {
      baleen = std::make_unique<StandInFile>("baleen");
      ASSERT_TRUE(baleen->ok());
    }
    if (row.frx)
      frx = std::make_unique<StandInClass>(CLSID_FerrandFrxWriter, [&log] {
        // The last argument limits the input to stream data, which is what the AVI multiplexer
        // puts out. The FRQ writer below gets false because it is used without a multiplexer in
        // front.
        return std::make_shared<standin::Writer>(&log, IID_FrxWriterSettings, true);
      });
    if (row.frq)
      frq = std::make_unique<StandInClass>(CLSID_FerrandFrqWriter, [&log] {
        return std::make_shared<standin::Writer>(&log, IID_FrqWriterSettings, false);
      });
    // A new catcher for each row, so that a message from an earlier row cannot satisfy the check
    // below.
    TraceCatcher trace;
    // No upstream node is given: this test stops after createFilters, which is where the writer is
    // chosen, and connects nothing.
    KVFileSinkFilter sink(&graph, nullptr, -1);
    EXPECT_EQ(sink.objectName(), "dshow file sink filter");
    sink.setSinkFile(file(row.name));
    sink.setSceneSplit(row.sceneSplit);
    sink.splitSize = row.splitSize;
    sink.createFilters();
    EXPECT_EQ(filterNames(), row.filters);
    // createFilters rewrites the name for the index extensions, so take.frx ends as take.avi and
    // take.frq as take.mpg. The sink's name afterwards is the media file, not the name that was
    // set.
    EXPECT_EQ(sink.fileName, file(row.fileName));
    // An empty filters string in the row means that no writer is expected, so the first character
    // decides between the two outcomes.
    EXPECT_EQ(bool(sink.writer), *row.filters != 0);
    EXPECT_EQ(bool(sink.fileSink), *row.filters != 0);
    EXPECT_EQ(trace.has("TERMINAL: connectInternal: no file sink found after several tries"), *row.filters == 0);
    std::vector<std::string> want;
    for (std::string c : row.calls) {
      // The expected call holds %s where the full path belongs, since the temporary folder is
      // known only at run time.
      if (const auto at = c.find("%s"); at != std::string::npos)
        c.replace(at, 2, QDir::toNativeSeparators(file(row.fileName)).toStdString());
      want.push_back(c);
    }
    EXPECT_EQ(row.scene ? baleen->calls() : log.lines, want);
    // The system writers take the name as well.
    if (sink.fileSink && row.calls.empty()) {
      std::string name;
      sink.fileSink->GetCurFile(&name, nullptr);
      EXPECT_EQ(name, file(row.fileName).toStdString());
    }
    sink.destroyFilters();
    EXPECT_EQ(filterNames(), "");
    EXPECT_FALSE(sink.writer || sink.aviMux || sink.fileSink || sink.writerModule || sink.sceneSettings ||
                 sink.frxSettings || sink.frqSettings);
    sink.destroyFilters(); // a second teardown finds nothing to do
  }
}

TEST_F(StreamNodes, SplitSizeIsClampedAndHandedToFrxWriterAtOnce)
{
  standin::Log log;
  StandInClass frx(CLSID_FerrandFrxWriter,
                   [&log] { return std::make_shared<standin::Writer>(&log, IID_FrxWriterSettings, true); });
  KVFileSinkFilter sink(&graph, nullptr, -1);
  // Pairs of the size given and the size stored. Zero counts as no limit chosen and becomes the
  // maximum, 4000000; other values are held between 150 and 4000000, so 100 and -5 both give 150.
  // The limits themselves pass unchanged.
  const std::pair<long, long> sizes[] = {{0, 4000000}, {100, 150}, {5000000, 4000000}, {150, 150}, {2000, 2000},
                                         {4000000, 4000000}, {-5, 150}};
  for (auto [given, stored] : sizes) {
    sink.setSplitSize(given);
    EXPECT_EQ(sink.splitSize, stored) << given;
  }
  EXPECT_TRUE(log.lines.empty()); // no writer yet
  sink.setSinkFile(file("take.frx"));
  sink.createFilters();
  ASSERT_TRUE(sink.frxSettings);
  // createFilters has already sent a file name and a size. Clearing them leaves just the call that
  // setSplitSize makes on a live writer.
  log.lines.clear();
  sink.setSplitSize(100);
  EXPECT_EQ(log.lines, std::vector<std::string>{"SetSplitSize 150"});
  sink.destroyFilters();
}

// --- sources ------------------------------------------------------------------------------------

TEST_F(StreamNodes, FrxSourceTakesReadersInOrderThenTheAviOfTheSameName)
{
  ASSERT_TRUE(QFile::copy(material().type2Avi, file("take.avi")));
  QFile(file("take.frx")).open(QIODevice::WriteOnly);
  // Round 0 offers both outside readers, round 1 the registered class alone, and round 2 neither.
  // Each round so removes the reader that won the round before and shows the next in order.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    graph.destroyGraph();
    graph.createGraph();
    std::unique_ptr<StandInFile> tressel = round == 0 ? std::make_unique<StandInFile>("tressel") : nullptr;
    standin::Log log;
    std::unique_ptr<StandInClass> frxReader =
        round <= 1 ? std::make_unique<StandInClass>(CLSID_FerrandFrxReader,
                                                    [&log] { return std::make_shared<standin::Reader>(&log); })
                   : nullptr;
    KVFileSourceFilter source(&graph);
    EXPECT_EQ(source.objectName(), "dshow file source filter");
    source.setSourceFile(file("take.frx"));
    buildSource(&source);
    const char* readers[] = {"KV MultiFile Reader", "Ferrand FRX MultiFile Reader", "Async File Reader"};
    EXPECT_EQ(filterNames(), std::string(readers[round]) + ",AVI Split");
    // Without an outside reader the node falls back to the AVI of the same base name and keeps
    // that as its file name. With a reader the index name stays.
    EXPECT_EQ(source.fileName, file(round == 2 ? "take.avi" : "take.frx"));
    if (round < 2) {
      const std::vector<std::string> loads = {"Load " + QDir::toNativeSeparators(file("take.frx")).toStdString()};
      EXPECT_EQ(round == 0 ? tressel->calls() : log.lines, loads);
    }
    // Whichever reader it was, the streams of the first part come out.
    EXPECT_TRUE(source.outPin0 && source.outPin1);
    EXPECT_EQ(source.outputType0, MEDIATYPE_Video);
    EXPECT_EQ(source.outputType1, MEDIATYPE_Audio);
    tearSource(&source);
    EXPECT_EQ(filterNames(), "");
    EXPECT_TRUE(source.outputType0.isNull());
    // The second teardown runs on a node whose pins and filters are already gone, and must cope
    // with that.
    tearSource(&source);
  }
}

TEST_F(StreamNodes, SourceKeepsOldNameForMissingFile)
{
  KVFileSourceFilter source(&graph);
  // An existing file comes first, so there is a name to keep; the missing one after it must leave
  // that name alone.
  source.setSourceFile(material().type2Avi);
  source.setSourceFile(file("missing.avi"));
  EXPECT_EQ(source.fileName, material().type2Avi);
}

// A type-1 file of the material, written by the capture path itself.
QString writeType1(KVGraphBase& graph, const QString& name, int frames)
{
  // There is no tee here: the sink takes pin 0 of the push node directly. The sink holds the
  // node's address, so the node is declared first and outlives it.
  PushNode push(&graph);
  KVFileSinkFilter sink(&graph, &push, 0);
  sink.setSinkFile(name);
  // The source is built first because the sink's connectInputs needs the output pin that
  // findOutputPins looks up. The teardown below goes the other way round, for the same reason.
  buildSource(&push);
  buildFed(&sink);
  graph.setGraphState(2);
  // The index wraps, so a caller may ask for more frames than the material holds: frame 10 is
  // frame 0 again.
  for (int i = 0; i < frames; ++i) push.source->push(material().frames[size_t(i % kFrames)]);
  graph.setGraphState(0);
  tearFed(&sink);
  tearSource(&push);
  return name;
}

TEST_F(StreamNodes, SourceGivesVideoAndAudioOfType2AndOneInterleavedOutputOfType1)
{
  // The writing run uses the fixture's own graph and takes its nodes out again, which is why the
  // filter names below list nothing but the reader and the splitter.
  const QString type1 = writeType1(graph, file("type1.avi"), 4);
  struct Row {
    QString file;
    Guid type0, type1;
  } rows[] = {{material().type2Avi, MEDIATYPE_Video, MEDIATYPE_Audio}, {type1, MEDIATYPE_Interleaved, GUID_NULL}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file.toStdString());
    KVFileSourceFilter source(&graph);
    source.setSourceFile(row.file);
    buildSource(&source);
    EXPECT_EQ(filterNames(), "Async File Reader,AVI Split");
    EXPECT_EQ(source.outputType0, row.type0);
    EXPECT_EQ(source.outputType1, row.type1);
    EXPECT_TRUE(source.outPin0);
    // A second pin exists exactly when a second stream type is expected: interleaved DV carries
    // its sound inside the one stream.
    EXPECT_EQ(bool(source.outPin1), !row.type1.isNull());
    tearSource(&source);
  }
}

// --- tee -------------------------------------------------------------------------------------------

TEST_F(StreamNodes, TeePerUpstreamStream)
{
  {
    PushNode push(&graph);
    KVSmartTeeFilter tee(&graph, &push, 0);
    EXPECT_EQ(tee.objectName(), "dshow smart tee filter");
    buildSource(&push);
    buildTee(&tee);
    // The tee filter is named after the type of the stream it splits, iavs here and vids or auds
    // further down, so the name shows that the upstream type was read before the filter was made.
    EXPECT_EQ(filterNames(), "Push Source,SmartTee iavs");
    EXPECT_EQ(tee.outputType0, MEDIATYPE_Interleaved);
    EXPECT_TRUE(tee.outputType1.isNull());
    EXPECT_TRUE(tee.captureA && tee.previewA && tee.captureControlA && tee.previewControlA);
    // Numbers 0 and 1 are the capture branches of the first and second stream, 2 and 3 their
    // previews. Number 10 gives the same pin as 2. With one upstream stream the numbers of the
    // second answer null.
    EXPECT_EQ(tee.outputPin(0), tee.captureA);
    EXPECT_EQ(tee.outputPin(2), tee.previewA);
    EXPECT_EQ(tee.outputPin(10), tee.previewA);
    EXPECT_FALSE(tee.captureB || tee.previewB || tee.outputPin(1) || tee.outputPin(3));
    tearTee(&tee);
    tearSource(&push);
  }
  KVFileSourceFilter source(&graph);
  source.setSourceFile(material().type2Avi);
  // The two pairs name the upstream node and its pin for each stream. Here both come from one
  // source, and each stream gets a tee filter of its own.
  KVSmartTeeFilter tee(&graph, &source, 0, &source, 1);
  buildSource(&source);
  buildTee(&tee);
  EXPECT_EQ(filterNames(), "Async File Reader,AVI Split,SmartTee vids,SmartTee auds");
  EXPECT_EQ(tee.outputType0, MEDIATYPE_Video);
  EXPECT_EQ(tee.outputType1, MEDIATYPE_Audio);
  for (int i : {0, 1, 2, 3, 11}) EXPECT_TRUE(tee.outputPin(i)) << i;
  EXPECT_TRUE(tee.captureControlB && tee.previewControlB);
  tearTee(&tee);
  tearSource(&source);
  EXPECT_EQ(filterNames(), "");
}

// The capture branch stops (the file stops growing) while the preview keeps
// receiving frames, and starts again without a rebuild.
TEST_F(StreamNodes, StreamControlSwitchesCaptureWhilePreviewRuns)
{
  QWidget window;
  window.resize(400, 300);
  PushNode push(&graph);
  KVSmartTeeFilter tee(&graph, &push, 0);
  KVFileSinkFilter sink(&graph, &tee, 0, &tee, 1);
  KVPreviewFilter preview(&graph, &tee, 2);
  sink.setSinkFile(file("switch.avi"));
  preview.setPreviewWidget(&window);
  buildSource(&push);
  buildTee(&tee);
  buildFed(&sink);
  buildFed(&preview);
  ASSERT_EQ(filterNames(),
            "Push Source,SmartTee iavs,DV Split Writer,DV Split,DV Video Dec,Video Renderer");
  run();
  ASSERT_EQ(graph.state(), 2);
  // An ASSERT inside a lambda leaves the lambda and not the test. Each call starts again at frame
  // 0, so n may be at most kFrames.
  auto pushFrames = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(push.source->push(material().frames[size_t(i)]), S_OK);
  };
  // Starts at a value that neither state uses, so a GetInfo that wrote nothing would be noticed.
  long flowing = -1;
  pushFrames(3);
  // The first argument switches the capture branch and the second the preview. The four frames
  // pushed after this must reach the preview but not the file.
  EXPECT_EQ(tee.setStreamControl(0, 1), S_OK);
  tee.captureControlA->GetInfo(&flowing);
  EXPECT_EQ(flowing, 0);
  pushFrames(4);
  EXPECT_EQ(tee.setStreamControl(-2, 7), S_OK); // neither switch changes
  tee.captureControlA->GetInfo(&flowing);
  EXPECT_EQ(flowing, 0);
  EXPECT_EQ(tee.setStreamControl(1, 1), S_OK);
  pushFrames(2);
  EXPECT_EQ(graph.state(), 2);
  stop();
  // All frames reach the renderer: 3 + 4 + 2 = 9. The file checked at the end holds the 3 before
  // the switch and the 2 after it, so 5. The count is read before the teardown, while the renderer
  // still exists.
  EXPECT_EQ(VideoRendererCounts(static_cast<Filter*>(preview.renderer)).handed, 9);
  tearFed(&preview);
  tearFed(&sink);
  tearTee(&tee);
  tearSource(&push);
  EXPECT_EQ(probe(file("switch.avi"), "v:0", "nb_read_packets", "-count_packets"), "5");
}

// --- real files ------------------------------------------------------------------------------------

TEST_F(StreamNodes, CaptureThroughTeeMuxAndFileWriterIsType1DvThatFfmpegReads)
{
  constexpr int n = 7;
  PushNode push(&graph);
  KVSmartTeeFilter tee(&graph, &push, 0);
  KVFileSinkFilter sink(&graph, &tee, 0, &tee, 1);
  sink.setSinkFile(file("capture.avi"));
  buildSource(&push);
  buildTee(&tee);
  buildFed(&sink);
  run();
  // Each push delivers in this thread and returns its result, so no waiting is needed before the
  // graph is stopped.
  for (int i = 0; i < n; ++i) ASSERT_EQ(push.source->push(material().frames[size_t(i)]), S_OK);
  // Nothing reaches the target before the capture ends.
  EXPECT_FALSE(QFile::exists(file("capture.avi")));
  // No end of stream was sent. On this path stopping the graph is enough to finish the file and
  // put it in place, unlike with the AVI file writer further down.
  stop();
  tearFed(&sink);
  tearTee(&tee);
  tearSource(&push);
  const QString out = file("capture.avi");
  EXPECT_EQ(probe(out, "v:0", "codec_name,width,height,r_frame_rate"), "dvvideo\n720\n576\n25/1");
  // ffprobe prints the fields in its own order and not in the order asked for, so the sample rate
  // comes before the channels.
  EXPECT_EQ(probe(out, "a:0", "codec_name,channels,sample_rate"), "pcm_s16le\n48000\n2");
  EXPECT_EQ(probe(out, "v:0", "nb_read_packets", "-count_packets"), std::to_string(n));
  // Decodes the whole file and throws the result away. Errors go to standard output through 2>&1,
  // so an empty answer means that ffmpeg found nothing to complain about.
  EXPECT_EQ(command::run("ffmpeg -v error -i " + command::quoted(out.toStdString()) + " -f null - 2>&1"), "");
  // The frames are the source's, byte for byte.
  auto md5s = [](const QString& f, const std::string& limit) {
    // Copying the stream hashes the stored DV frames and not decoded pictures, so a difference of
    // one byte changes a hash.
    const std::string s = command::run("ffmpeg -v error -i " + command::quoted(f.toStdString()) + " -map 0:v " +
                                       limit + " -c copy -f framemd5 -");
    std::string hashes;
    size_t at = 0;
    while (at < s.size()) {
      size_t eol = s.find('\n', at);
      // The last line may lack its newline; taking the end of the text instead lets the loop
      // finish.
      if (eol == std::string::npos) eol = s.size();
      const std::string line = s.substr(at, eol - at);
      // Lines starting with # are the header of framemd5. In the others the hash is the last
      // column, after the last space; the time stamps before it are left out, as they may differ
      // between containers.
      if (!line.empty() && line[0] != '#') hashes += line.substr(line.rfind(' ') + 1) + "\n";
      at = eol + 1;
    }
    return hashes;
  };
  const std::string got = md5s(out, "");
  // If ffmpeg failed on both files the two lists would be equal and empty, so this comes before
  // the comparison.
  EXPECT_FALSE(got.empty());
  // The raw material has 10 frames and the capture 7, so the reference is cut to the same number.
  EXPECT_EQ(got, md5s(material().rawDif, "-frames:v " + std::to_string(n)));
}

TEST_F(StreamNodes, CaptureThroughDumpIsTheRawFrames)
{
  PushNode push(&graph);
  KVSmartTeeFilter tee(&graph, &push, 0);
  KVFileSinkFilter sink(&graph, &tee, 0, &tee, 1);
  sink.setSinkFile(file("capture.dif"));
  buildSource(&push);
  buildTee(&tee);
  buildFed(&sink);
  EXPECT_EQ(filterNames(), "Push Source,SmartTee iavs,Dump");
  ASSERT_TRUE(sink.inPin0);
  EXPECT_FALSE(sink.inPin1); // the writer has one input
  run();
  for (int i = 0; i < 5; ++i) push.source->push(material().frames[size_t(i)]);
  stop();
  tearFed(&sink);
  tearTee(&tee);
  tearSource(&push);
  std::vector<uint8_t> want;
  // Dump adds no container, so the expected file is simply the five frames one after the other, 5
  // x 144000 = 720000 bytes.
  for (int i = 0; i < 5; ++i) want.insert(want.end(), material().frames[size_t(i)].begin(), material().frames[size_t(i)].end());
  EXPECT_TRUE(readAll(file("capture.dif")) == want);
}

// A separate video and audio capture goes through libavformat's AVI muxer
// writing into the output pin: the bytes are those of the export's
// multiplexer writing its own file from the same streams.
TEST_F(StreamNodes, Type2CaptureThroughPinEqualsExportFile)
{
  KVFileSourceFilter source(&graph);
  source.setSourceFile(material().type2Avi);
  KVSmartTeeFilter tee(&graph, &source, 0, &source, 1);
  KVFileSinkFilter sink(&graph, &tee, 0, &tee, 1);
  sink.setSinkFile(file("pin.avi"));
  buildSource(&source);
  buildTee(&tee);
  buildFed(&sink);
  // Separate video and audio need the multiplexer: two inputs into it and one connection from its
  // output to the writer. This makes sure the run really takes that path.
  ASSERT_TRUE(sink.inPin0 && sink.inPin1 && sink.muxOut && sink.writerIn);
  run();
  QElapsedTimer t;
  t.start();
  // A file source delivers on its own after the run starts, so the test has to wait for the
  // multiplexer to reach state 2 before stopping. The time limit turns a stalled graph into a
  // failed comparison instead of a hang.
  while (AviMuxState(static_cast<Filter*>(sink.aviMux)) != 2 && t.elapsed() < 20000)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop();
  tearFed(&sink);
  tearTee(&tee);
  tearSource(&source);

  // The export's way: the multiplexer writes its file itself.
  FilterGraph g;
  auto src = std::make_shared<FileSource>(material().type2Avi.toStdString());
  FilterPtr split = CreateFilter(SystemFilter::AviSplitter);
  // Given a file name, the multiplexer writes that file itself and needs no writer filter behind
  // it.
  FilterPtr mux = CreateAviMux(file("export.avi").toStdString());
  g.AddFilter(src, "src");
  g.AddFilter(split, "split");
  g.AddFilter(mux, "mux");
  ASSERT_EQ(g.ConnectDirect(src->GetPin(0), split->GetPin(0), nullptr), S_OK);
  // Pin 0 of the splitter is its input, so its streams start at pin 1. Video goes to the
  // multiplexer's first input and audio to the second, the same order as in the capture above.
  ASSERT_EQ(g.ConnectDirect(split->GetPin(1), mux->GetPin(0), nullptr), S_OK);
  ASSERT_EQ(g.ConnectDirect(split->GetPin(2), mux->GetPin(1), nullptr), S_OK);
  g.Run();
  t.restart();
  while (AviMuxState(mux.get()) != 2 && t.elapsed() < 20000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  g.Stop();
  const std::vector<uint8_t> a = readAll(file("pin.avi")), b = readAll(file("export.avi"));
  // Two empty or broken files would also be equal. The ten frames alone are 1440000 bytes, so half
  // of that, 720000, is a lower limit that a real file passes easily.
  EXPECT_GT(a.size(), size_t(kFrames) * kPalFrame / 2);
  EXPECT_TRUE(a == b) << a.size() << " " << b.size();
}

TEST_F(StreamNodes, WriterThatCannotCreateItsFileFailsTheRun)
{
  TraceCatcher trace;
  PushNode push(&graph);
  KVFileSinkFilter sink(&graph, &push, 0);
  // The folders in this path are not created, so the writer cannot open a file there. Setting the
  // name is not where that shows; the run is.
  sink.setSinkFile(file("no/such/folder/take.avi"));
  buildSource(&push);
  buildFed(&sink);
  graph.setGraphState(2);
  EXPECT_TRUE(failed(graph.lastResult()));
  EXPECT_NE(graph.state(), 2);
  stop();
  tearFed(&sink);
  tearSource(&push);
  EXPECT_FALSE(QFile::exists(file("no/such/folder/take.avi")));
  // The message goes on after this text, so the lines are compared by their beginning and not with
  // has().
  bool told = false;
  // (Interleaved DV goes to the DV split writer.)
  for (const std::string& l : trace.lines) told |= l.rfind("DV Split Writer: cannot create", 0) == 0;
  EXPECT_TRUE(told);
}

// What became of a take of the Dump filter or the AVI file writer reaches
// the capture code as the DV split writer's does: a disk that refuses the
// last bytes (the sync that puts the take in place) makes the take
// incomplete, and the file kept is listed under the name it really took,
// beside the target when another file took that meanwhile; the same once
// the writer is gone.
TEST_F(StreamNodes, SinkTellsWhatBecameOfADumpOrFileWriterTake)
{
  struct Row {
    const char* name;
    bool refuseLastSync, nameTakenMeanwhile;
    const char* writer;
  } rows[] = {
      {"refused.dif", true, false, "Dump"},
      {"refused.avi", true, false, "AVI File Writer"},
      {"taken.dif", false, true, "Dump"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QString target = file(row.name);
    // The kind of source decides the writer for an .avi name: interleaved DV would go to the DV
    // split writer. The AVI file writer is reached with separate video and audio, so that row
    // reads the type-2 file, while Dump gets pushed frames.
    const bool dump = QString(row.writer) == "Dump";
    SlowDisk disk(1e12);
    if (row.refuseLastSync) disk.refuseSyncs(EIO);
    PushNode push(&graph);
    KVFileSourceFilter source(&graph);
    source.setSourceFile(material().type2Avi);
    KVFilterBase* up = dump ? static_cast<KVFilterBase*>(&push) : &source;
    // Dump takes one stream, and a null node with pin -1 stands for no second input. The AVI row
    // adds the source's audio on pin 1.
    KVFileSinkFilter sink(&graph, up, 0, dump ? nullptr : up, dump ? -1 : 1);
    sink.setSinkFile(target);
    // Taken before the run, so that the later query returns the placements of this take and not
    // those of earlier rows.
    const unsigned long long placementsBefore = KLSafePlacementsMade();
    buildSource(up);
    buildFed(&sink);
    ASSERT_TRUE(filterNames().find(row.writer) != std::string::npos) << filterNames();
    run();
    constexpr int pushed = 5;
    if (dump) {
      for (int i = 0; i < pushed; ++i) ASSERT_EQ(push.source->push(material().frames[size_t(i)]), S_OK);
    } else {
      QElapsedTimer t;
      t.start();
      while (AviMuxState(static_cast<Filter*>(sink.aviMux)) != 2 && t.elapsed() < 20000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The name is taken while the take is still being written and before stop() puts it in place.
    // That makes the placement find the target occupied.
    if (row.nameTakenMeanwhile) {
      QFile other(target);
      ASSERT_TRUE(other.open(QIODevice::WriteOnly));
      other.write("another file");
    }
    stop();
    std::string want = target.toStdString();
    if (row.nameTakenMeanwhile) {
      const std::vector<KLSafePlacement> placed = KLSafePlacementsSince(placementsBefore, want);
      ASSERT_EQ(placed.size(), 1u);
      ASSERT_EQ(placed[0].where, KLSafeWhere::BesideTaken);
      // From here on the file is expected under the name the placement reports, since the target
      // itself belongs to the other file.
      want = placed[0].path;
    }
    auto listed = [&](bool* incomplete) { return sink.writtenFiles(incomplete).join('\n').toStdString(); };
    // Set to the opposite of what is expected, so that a writtenFiles which left the flag alone
    // would fail the check.
    bool incomplete = !row.refuseLastSync;
    EXPECT_EQ(listed(&incomplete), want);
    EXPECT_EQ(incomplete, row.refuseLastSync);
    tearFed(&sink);
    tearSource(up);
    // Turned round again, because the first call has already left the right value in it.
    incomplete = !row.refuseLastSync;
    EXPECT_EQ(listed(&incomplete), want) << "once the writer is gone";
    EXPECT_EQ(incomplete, row.refuseLastSync);
    // The take holds every frame it was given.
    EXPECT_EQ(probe(QString::fromStdString(want), "v:0", "nb_read_frames", "-count_frames"),
              std::to_string(dump ? pushed : kFrames));
    if (row.nameTakenMeanwhile) {
      QFile other(target);
      ASSERT_TRUE(other.open(QIODevice::ReadOnly));
      EXPECT_EQ(other.readAll(), "another file") << "the file that took the name stays";
    }
  }
}

// --- preview -----------------------------------------------------------------------------------------

TEST_F(StreamNodes, PreviewDrawsTheDecodedPictureIntoTheWidget)
{
  QWidget window;
  window.setObjectName("capture window");
  window.resize(400, 300);
  window.setAutoFillBackground(true);
  QPalette pal = window.palette();
  // A background that none of the colour bars should be mistaken for, so the last check can tell a
  // cleared window from leftover video.
  pal.setColor(QPalette::Window, QColor(0, 0, 0x40));
  window.setPalette(pal);
  window.show();
  PushNode push(&graph);
  KVSmartTeeFilter tee(&graph, &push, 0);
  KVPreviewFilter preview(&graph, &tee, 2);
  EXPECT_EQ(preview.objectName(), "dshow preview filter");
  preview.setPreviewWidget(&window);
  buildSource(&push);
  buildTee(&tee);
  buildFed(&preview);
  ASSERT_TRUE(preview.videoWindow && preview.basicVideo && preview.inPin);
  intptr_t owner = 0;
  preview.videoWindow->get_Owner(&owner);
  EXPECT_EQ(owner, intptr_t(window.winId()));
  long style = 0, w = 0, h = 0;
  preview.videoWindow->get_WindowStyle(&style);
  EXPECT_EQ(style, WS_CHILD);
  preview.basicVideo->get_DestinationWidth(&w);
  preview.basicVideo->get_DestinationHeight(&h);
  // The destination follows the widget's size, 400 x 300, while the video size stays that of the
  // stream, 720 x 576. The two must not be mixed up, as the scaling lies between them.
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(400L, 300L));
  preview.basicVideo->GetVideoSize(&w, &h);
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(720L, 576L));
  // The renderer scales the decoder's planar pictures straight.
  MediaType shown;
  ASSERT_TRUE(preview.rendererIn);
  preview.rendererIn->ConnectionMediaType(&shown);
  EXPECT_EQ(shown.subtype, MEDIASUBTYPE_I420);
  run();
  push.source->push(material().frames[0]);
  QElapsedTimer t;
  t.start();
  // The widget is painted by this thread's event loop, so the loop has to keep running until the
  // renderer has shown a picture. Sleeping here would hold up the painting being waited for.
  while (VideoRendererCounts(static_cast<Filter*>(preview.renderer)).shown < 1 && t.elapsed() < 5000)
    QApplication::processEvents();
  QApplication::processEvents();
  const QImage shot = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
  // With this variable set, the pictures are also saved there for looking at; the checks do not
  // depend on it.
  const QString png = QString::fromLocal8Bit(qgetenv("TAV_SHOT_DIR"));
  if (!png.isEmpty()) shot.save(png + "/preview.png");
  // The picture as ffmpeg decodes and scales it.
  const std::string ref = command::run("ffmpeg -v error -i " + command::quoted(material().rawDif.toStdString()) +
                                       " -frames:v 1 -vf scale=400:300 -f rawvideo -pix_fmt bgra -");
  ASSERT_EQ(ref.size(), size_t(400 * 300 * 4));
  // The reference has four bytes a pixel in the order blue, green, red, alpha, in rows of 400.
  // Point (200, 150) is thus at (150 x 400 + 200) x 4 = 240800. The tolerance of 8 leaves room for
  // two scalers and colour conversions that round differently.
  for (QPoint p : {QPoint(200, 150), QPoint(190, 140), QPoint(210, 160), QPoint(30, 100), QPoint(370, 100)}) {
    const QRgb got = shot.pixel(p);
    const uint8_t* want = reinterpret_cast<const uint8_t*>(ref.data()) + (p.y() * 400 + p.x()) * 4;
    EXPECT_NEAR(qBlue(got), want[0], 8) << p.x() << "," << p.y();
    EXPECT_NEAR(qGreen(got), want[1], 8) << p.x() << "," << p.y();
    EXPECT_NEAR(qRed(got), want[2], 8) << p.x() << "," << p.y();
  }
  stop();
  tearFed(&preview);
  tearTee(&tee);
  tearSource(&push);
  QApplication::processEvents();
  // No video is left in the window: only its own background.
  EXPECT_TRUE(window.findChildren<QWidget*>().isEmpty());
  const QImage after = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
  if (!png.isEmpty()) after.save(png + "/preview-after.png");
  EXPECT_EQ(after.pixel(200, 150), qRgb(0, 0, 0x40));
}

// --- buffer negotiation --------------------------------------------------------------------------

namespace {

// An allocator that grants half the size asked for when told to.
class HalvingAllocator : public Allocator {
public:
  explicit HalvingAllocator(bool halve) : m_halve(halve) {}
  HRESULT SetProperties(const AllocatorProperties& request, AllocatorProperties* actual) override
  {
    // Keeps the request as it came, before any halving, so the tests can check what the output pin
    // asked for even when the grant was smaller.
    asked = request;
    AllocatorProperties p = request;
    // Cuts the granted size and not the count: a request of 144000 bytes is granted as 72000.
    if (m_halve) p.cbBuffer /= 2;
    return Allocator::SetProperties(p, actual);
  }
  AllocatorProperties asked;

private:
  bool m_halve;
};

// An input that takes any type, asks for eight buffers and hands out its own allocator.
class AskingInput : public BaseInputPin {
public:
  AskingInput(Filter* f, bool halve) : BaseInputPin(f, "In"), alloc(std::make_shared<HalvingAllocator>(halve)) {}
  HRESULT CheckMediaType(const MediaType& mt) override { return mt.majortype.isNull() ? S_FALSE : S_OK; }
  HRESULT GetAllocator(std::shared_ptr<Allocator>* out) override
  {
    *out = alloc;
    return S_OK;
  }
  // Asks for eight buffers and gives zero as the size, so the size that reaches the allocator
  // comes from the output pin.
  HRESULT GetAllocatorRequirements(AllocatorProperties* p) override
  {
    *p = AllocatorProperties{8, 0, 1, 0};
    return S_OK;
  }
  std::shared_ptr<HalvingAllocator> alloc;
};

class AskingSink : public Filter {
public:
  explicit AskingSink(bool halve) : in(this, halve) {}
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override { return n == 0 ? &in : nullptr; }
  AskingInput in;
};

} // namespace

// The multiplexer's output and the tee's outputs see what the allocator
// granted and refuse less than they need, which undoes the connection;
// pins that ask only for counts and sizes keep theirs and take any grant.
TEST_F(StreamNodes, OutputPinsRefuseAllocatorsThatGrantLess)
{
  for (bool halve : {false, true}) {
    SCOPED_TRACE(halve);
    FilterGraph g;
    IBaseFilter* muxRaw = nullptr;
    ASSERT_EQ(CreateInstance(CLSID_AviDest, IID_IBaseFilter, reinterpret_cast<void**>(&muxRaw)), S_OK);
    // CreateInstance returns a counted raw pointer. The shared one is taken first and the raw
    // reference released after it, so the filter is held throughout.
    FilterPtr mux = SharedOf(muxRaw);
    muxRaw->Release();
    IBaseFilter* teeRaw = nullptr;
    ASSERT_EQ(CreateInstance(CLSID_SmartTee, IID_IBaseFilter, reinterpret_cast<void**>(&teeRaw)), S_OK);
    FilterPtr tee = SharedOf(teeRaw);
    teeRaw->Release();
    auto push = std::make_shared<DvPushSource>();
    auto muxSink = std::make_shared<AskingSink>(halve), teeSink = std::make_shared<AskingSink>(halve),
         pushSink = std::make_shared<AskingSink>(halve);
    for (auto [f, name] : {std::pair<FilterPtr, const char*>{mux, "mux"}, {tee, "tee"}, {push, "push"},
                           {muxSink, "a"}, {teeSink, "b"}, {pushSink, "c"}})
      g.AddFilter(f, name);
    const HRESULT muxed = g.ConnectDirect(mux->GetPin(0), &muxSink->in, nullptr);
    // When the grant is too small, the connection must fail and also leave no half-made link,
    // which the next line checks on the input's side.
    EXPECT_EQ(failed(muxed), halve);
    EXPECT_EQ(bool(muxSink->in.ConnectedTo()), !halve);
    EXPECT_EQ(muxSink->in.alloc->asked.cBuffers, 8); // the input's request
    EXPECT_EQ(muxSink->in.alloc->asked.cbBuffer, 256 * 1024);

    // The tee's input is connected first, since its outputs pass on that stream and ask for
    // buffers of its frame size, 144000 bytes.
    Pin* teeIn = FindInputPin(tee.get());
    ASSERT_EQ(g.ConnectDirect(push->GetPin(0), teeIn, nullptr), S_OK);
    EXPECT_EQ(failed(g.ConnectDirect(tee->GetPin(1), &teeSink->in, nullptr)), halve);
    EXPECT_EQ(bool(tee->GetPin(1)->ConnectedTo()), !halve);
    EXPECT_EQ(teeSink->in.alloc->asked.cbBuffer, kPalFrame);

    // The landed form: its four frames, any grant.
    g.Disconnect(push->GetPin(0));
    EXPECT_EQ(g.ConnectDirect(push->GetPin(0), &pushSink->in, nullptr), S_OK);
    // The push source asks for 4 buffers and the input for 8, and 8 is what reaches the allocator.
    // This connection succeeds with the halved grant too.
    EXPECT_EQ(pushSink->in.alloc->asked.cBuffers, 8);
    EXPECT_EQ(pushSink->in.alloc->asked.cbBuffer, kPalFrame);
  }
}

// --- the file writer ------------------------------------------------------------------------------

namespace {

// Bytes pushed at the positions a test gives, as a multiplexer's output.
class BytePush : public Filter {
public:
  BytePush() : m_pin(this) {}
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  HRESULT push(int64_t at, const std::string& bytes)
  {
    SamplePtr s;
    HRESULT hr = m_pin.GetDeliveryBuffer(&s, long(bytes.size()));
    if (failed(hr)) return hr;
    std::memcpy(s->data(), bytes.data(), bytes.size());
    s->SetActualDataLength(long(bytes.size()));
    // A stream sample carries its place in the file as its time: start is the first byte and end
    // the one after the last. Four bytes at 4 give 4 and 8.
    const int64_t end = at + int64_t(bytes.size());
    s->SetTime(&at, &end);
    return m_pin.Deliver(s);
  }
  HRESULT end() { return m_pin.DeliverEndOfStream(); }

private:
  class Out : public BaseOutputPin {
  public:
    explicit Out(Filter* f) : BaseOutputPin(f, "Out") {}
    std::vector<MediaType> EnumMediaTypes() override
    {
      MediaType mt;
      mt.majortype = MEDIATYPE_Stream;
      mt.subtype = MEDIASUBTYPE_Avi;
      return {mt};
    }
    HRESULT CheckMediaType(const MediaType& mt) override { return mt.majortype == MEDIATYPE_Stream ? S_OK : S_FALSE; }

  protected:
    void DecideBufferSize(AllocatorProperties* p) override
    {
      p->cBuffers = 1;
      // Samples are pushed with a few bytes each, so a small buffer is enough; one buffer means
      // that each sample must be returned before the next can be had.
      p->cbBuffer = 64;
    }
  };
  Out m_pin;
};

} // namespace

// Each sample lands at the position its times give; the target takes the
// file only at the end of the stream, and keeps its old bytes when the end
// never comes.
TEST_F(StreamNodes, FileWriterPlacesSamplesAndReplacesTheTargetOnlyAtTheEnd)
{
  for (bool ends : {false, true}) {
    SCOPED_TRACE(ends);
    const QString target = file(ends ? "ended.avi" : "cut.avi");
    {
      QFile old(target);
      ASSERT_TRUE(old.open(QIODevice::WriteOnly));
      // These bytes show later whether the target was replaced or left alone.
      old.write("old");
    }
    TraceCatcher trace;
    FilterGraph g;
    auto src = std::make_shared<BytePush>();
    IBaseFilter* raw = nullptr;
    ASSERT_EQ(CreateInstance(CLSID_FileWriter, IID_IBaseFilter, reinterpret_cast<void**>(&raw)), S_OK);
    FilterPtr writer = SharedOf(raw);
    raw->Release();
    IFileSinkFilter* sink = nullptr;
    ASSERT_EQ(writer->QueryInterface(IID_IFileSinkFilter2, reinterpret_cast<void**>(&sink)), S_OK);
    sink->SetFileName(target.toStdString(), nullptr);
    sink->Release();
    g.AddFilter(src, "push");
    g.AddFilter(writer, "AVI File Writer");
    ASSERT_EQ(g.ConnectDirect(src->GetPin(0), writer->GetPin(0), nullptr), S_OK);
    void* stream = nullptr;
    // A multiplexer uses the input's stream interface to go back and fill in headers. The query
    // adds a reference, which is released at once.
    EXPECT_EQ(writer->GetPin(0)->QueryInterface(IID_IStream, &stream), S_OK);
    static_cast<IStream*>(stream)->Release();
    ASSERT_EQ(g.Run(), S_OK);
    // The samples come out of order and overlap. WXYZ fills bytes 4 to 7, abcd fills 0 to 3, and
    // the dashes then replace bytes 2 and 3, which gives ab--WXYZ.
    EXPECT_EQ(src->push(4, "WXYZ"), S_OK);
    EXPECT_EQ(src->push(0, "abcd"), S_OK);
    EXPECT_EQ(src->push(2, "--"), S_OK); // a header filled in later
    if (ends) src->end();
    g.Stop();
    // The test's own reference goes first, so that taking the filter out of the graph releases the
    // last one and the writer is gone before the target is read.
    writer.reset();
    g.RemoveFilter(g.FindFilterByName("AVI File Writer").get());
    const std::vector<uint8_t> got = readAll(target);
    EXPECT_EQ(std::string(got.begin(), got.end()), ends ? "ab--WXYZ" : "old");
    EXPECT_EQ(trace.has("File Writer: " + target.toStdString() + " left as it was: the stream did not end"), !ends);
    // No new file is left beside the targets.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), ends ? 2 : 1);
  }
}
