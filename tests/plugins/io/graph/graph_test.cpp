// The import graphs built for files ffmpeg made: which filters, by name and
// in order; files no graph opens; the filter files of the maker, which are
// never looked for outside the filter folder.
#include "graphfiles.h"
#include "importgraph.h"

#include <dirent.h>
#include <fstream>
#include <unistd.h>

using namespace fg;

namespace {

// Lists the filters in the order the graph holds them. A graph whose m_pGraph is null gives an
// empty list, so a failed Build compares equal to an empty expectation instead of crashing here.
std::vector<std::string> names(const CImportGraph& g)
{
  std::vector<std::string> v;
  if (g.m_pGraph)
    for (auto& f : g.m_pGraph->Filters()) v.push_back(f->Name());
  return v;
}

// Counts the entries of /proc/self/fd. The count includes ".", ".." and the descriptor opendir
// itself holds, so it is too high by the same amount on each call: compare two counts, don't read
// one alone.
int openFds()
{
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Searches the process's memory map, where each line for a mapped file ends in its path. The match
// is by substring: a bare file name finds the library in whatever folder it was loaded from, a
// full path only that copy.
bool mapped(const std::string& what)
{
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(what) != std::string::npos) return true;
  return false;
}

using Names = std::vector<std::string>;

} // namespace

TEST(ImportGraphs, FiltersByNameAndOrder)
{
  // Stands for "no picture": with an empty video list the test expects CVideoGraph::Build to fail
  // and leave no filters.
  const Names none;
  struct Case {
    const char* what;
    std::string file;
    Names video, audio;
  } cases[] = {
      {"AVI, MJPEG and PCM",
       gf::aviMjpeg(),
       {"File Reader", "AVI Splitter", "mjpeg decoder", "Video Output Renderer"},
       {"File Reader", "AVI Splitter", "Audio Output Renderer"}},
      {"ASF",
       gf::asf(),
       {"File Reader", "MS MPEG1 Splitter", "wmv2 decoder", "Video Output Renderer"},
       {"File Reader", "MS MPEG1 Splitter", "Audio Output Renderer", "wmav2 decoder"}},
      {"MPEG-1 program stream",
       gf::mpegPs(),
       {"File Reader", "MS MPEG1 Splitter", "mpeg1video decoder", "Video Output Renderer"},
       {"File Reader", "MS MPEG1 Splitter", "Audio Output Renderer", "mp2 decoder"}},
      {"WAVE", gf::wave(), none, {"File Reader", "WAVE Parser", "Audio Output Renderer"}},
      {"AIFF", gf::aiff(), none, {"File Reader", "MS MPEG1 Splitter", "Audio Output Renderer", "pcm_s16be decoder"}},
      {"AU", gf::au(), none, {"File Reader", "MS MPEG1 Splitter", "Audio Output Renderer", "pcm_s16be decoder"}},
      {"MP3", gf::mp3(), none, {"File Reader", "MS MPEG1 Splitter", "Audio Output Renderer", "mp3float decoder"}},
      {"type-2 DV AVI",
       gf::dvType2(),
       {"File Reader", "AVI Splitter", "DVDecoder", "Video Output Renderer"},
       {"File Reader", "AVI Splitter", "Audio Output Renderer"}},
      {"type-1 DV AVI",
       gf::dvType1(),
       {"File Reader", "AVI Splitter", "DV Splitter", "DVDecoder", "Video Output Renderer"},
       {"File Reader", "AVI Splitter", "DV Splitter", "Audio Output Renderer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CVideoGraph v;
    EXPECT_EQ(v.Build(c.file), !c.video.empty());
    EXPECT_EQ(names(v), c.video);
    CAudioGraph a;
    // Each case has sound, so the audio graph must build even where the video graph is refused.
    EXPECT_TRUE(a.Build(c.file));
    EXPECT_EQ(names(a), c.audio);
    if (!c.video.empty()) {
      // The renderer takes the pictures as UYVY, the first of its four types.
      EXPECT_EQ(v.m_connectedType.subtype, MEDIASUBTYPE_UYVY);
      EXPECT_GT(v.m_frameRate, 0);
      EXPECT_GT(v.m_streamLength, 0);
    }
    // Whatever the file's coding, the sound reaches the renderer as 16-bit stereo. wf is filled by
    // getFormat, hence the ASSERT before its fields are read.
    WaveFormatEx wf;
    ASSERT_TRUE(a.m_connectedType.getFormat(&wf));
    EXPECT_EQ(wf.wBitsPerSample, 16);
    EXPECT_EQ(wf.nChannels, 2);
    EXPECT_GT(a.m_duration, 0);
  }
}

TEST(ImportGraphs, AFileNoGraphOpensFailsCleanly)
{
  const std::string junk = gf::dir() + "/junk.avi";
  {
    std::ofstream f(junk, std::ios::binary);
    // A fixed byte pattern, the same on every run. It starts with 0 and then 0xDD (7919 >> 3 is
    // 989, low byte 221), so there is no RIFF signature despite the .avi name.
    for (int i = 0; i < 5000; ++i) f.put(char((i * 7919) >> 3));
  }
  // An AVI header cut short, and a file that is not there.
  const std::string cut = gf::dir() + "/cut.avi";
  {
    std::ifstream in(gf::aviMjpeg(), std::ios::binary);
    std::vector<char> head(200);
    in.read(head.data(), 200);
    // The temporary stream closes at the end of this statement, so the 200 bytes are on disk
    // before a graph opens the file.
    std::ofstream(cut, std::ios::binary).write(head.data(), 200);
  }
  // Taken once the input files are written and closed, so that only the graphs can change the
  // count.
  const int fds = openFds();
  for (const std::string& file : {junk, cut, gf::dir() + "/missing.avi", std::string()}) {
    SCOPED_TRACE(file);
    CVideoGraph v;
    EXPECT_FALSE(v.Build(file));
    CAudioGraph a;
    EXPECT_FALSE(a.Build(file));
    // Both pointers are cast to the base because a braced list in a range-for needs a single
    // element type.
    for (CImportGraph* g : {static_cast<CImportGraph*>(&v), static_cast<CImportGraph*>(&a)}) {
      // The members must be null while the graph object still lives: Build itself has to undo a
      // partial graph, not leave that to the destructor.
      EXPECT_EQ(g->m_pGraph, nullptr);
      EXPECT_EQ(g->m_pSource, nullptr);
      EXPECT_EQ(g->m_pSplitter, nullptr);
      EXPECT_EQ(g->m_pDecoder, nullptr);
      EXPECT_EQ(g->m_pRenderer, nullptr);
    }
  }
  EXPECT_EQ(openFds(), fds) << "a failed graph left a file open";
}

TEST(ImportGraphs, TheMakersFilterFilesAreNeverTakenFromTheCurrentFolder)
{
  // A real shared library under the splitter's file name in the current
  // folder: a search-path load would map it.
  const std::string here = gf::dir() + "/cwd";
  std::filesystem::create_directories(here);
  std::filesystem::copy_file("/lib/x86_64-linux-gnu/libz.so.1", here + "/gantry.ax",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file("/lib/x86_64-linux-gnu/libz.so.1", here + "/ferrule.ax",
                             std::filesystem::copy_options::overwrite_existing);
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(here.c_str()), 0);
  // Both graphs live to the end of the test, so a library their filters were using would still be
  // in the map when mapped() looks.
  CVideoGraph mpeg, dv;
  const bool builtMpeg = mpeg.Build(gf::mpegPs());
  const bool builtDv = dv.Build(gf::dvType2());
  // The current folder belongs to the whole process. It is put back before the results are
  // checked, so that a failed check can't leave later tests running in the wrong folder.
  ASSERT_EQ(chdir(old), 0);
  EXPECT_TRUE(builtMpeg);
  EXPECT_TRUE(builtDv);
  EXPECT_FALSE(mapped("gantry.ax"));
  EXPECT_FALSE(mapped("ferrule.ax"));
  EXPECT_TRUE(mpeg.m_pGraph->FindFilterByName("MS MPEG1 Splitter"));
  EXPECT_FALSE(mpeg.m_pGraph->FindFilterByName("KV MPEG Splitter"));
  EXPECT_TRUE(dv.m_pGraph->FindFilterByName("DVDecoder"));

  // Shared by the four refused loads below; the last check shows that none of them put a filter in
  // it.
  FilterPtr f;
  EXPECT_EQ(LoadFilterFromFile(CLSID_KVMpegSplitter, "gantry.ax", &f), REGDB_E_CLASSNOTREG);
  // From a folder: only a bare name under an absolute folder, and only with
  // the entry that makes the filter; a file without it is let go again.
  EXPECT_EQ(LoadFilterFromFolder(here, CLSID_KVMpegSplitter, "gantry.ax", &f), REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(mapped(here + "/gantry.ax"));
  EXPECT_EQ(LoadFilterFromFolder("cwd", CLSID_KVMpegSplitter, "gantry.ax", &f), REGDB_E_CLASSNOTREG);
  // The joined path does name the copy made above, so the refusal isn't for want of a file.
  EXPECT_EQ(LoadFilterFromFolder(gf::dir(), CLSID_KVMpegSplitter, "cwd/gantry.ax", &f), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(f, nullptr);
}
