// Import of version-3 project files, checked against a table of timeline
// operations that records, in order, what the import asks the timeline to do.
#include "core/klimportold_p.h"
#include "core/klshell.h"
#include "modeltest.h"
#include "oldprojectfile.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <set>

using namespace oldfile;

namespace {

struct Place {
  int group;
  int clip;
  double start, end;
};

// What the recording table saw and how it answers.
struct Recorder {
  std::vector<std::string> calls;
  std::vector<Place> places;
  std::vector<std::pair<double, double>> trims;
  std::map<const KLClip*, int> ids;
  std::map<const KLClip*, std::string> paths;
  std::vector<const KLClip*> refused;
  int clips = 0;
  std::set<std::string> noClip;  // media paths no class accepts
  std::set<std::string> refuse;  // media paths whose clips no group takes
  double projectRate = 30;
  bool noProject = false;
};
Recorder& rec()
{
  static Recorder r;
  return r;
}

std::string num(double v)
{
  char b[32];
  snprintf(b, sizeof b, "%g", v);
  return b;
}
std::string id(const KLClip* c) { return "#" + std::to_string(rec().ids.at(c)); }

KLEffectClass* mediaClass()
{
  static KLEffectClass* cls = makeClass("old import media", 'b');
  return cls;
}

const KLImportOldServices recording = {
    [](int restart) -> KLProject* {
      rec().calls.push_back("new(" + std::to_string(restart) + ")");
      if (rec().noProject) return nullptr;
      KLProject* p = KLProjectNew();
      p->frameRate = rec().projectRate;
      return p;
    },
    [](KLProject*) -> KLTrack* {
      rec().calls.push_back("V");
      return nullptr;
    },
    [](KLProject*) -> KLTrack* {
      rec().calls.push_back("A");
      return nullptr;
    },
    [](const char* path, int selector) -> KLClip* {
      std::string call = std::string("media(") + path + "," + std::to_string(selector) + ")";
      KLClip* c = rec().noClip.count(path) ? nullptr : KLClipNew(mediaClass(), nullptr, 0, 1);
      if (c) {
        rec().ids[c] = ++rec().clips;
        rec().paths[c] = path;
      }
      rec().calls.push_back(call + "=" + (c ? id(c) : "null"));
      return c;
    },
    [](KLClip* c, double in, double out) {
      rec().calls.push_back("trim(" + id(c) + "," + num(in) + "," + num(out) + ")");
      rec().trims.push_back({in, out});
      return 1;
    },
    [](KLProject* p, int n, KLClip* c, double start, double end) {
      const bool ok = !rec().refuse.count(rec().paths.at(c));
      rec().calls.push_back("place(" + std::to_string(n) + "," + id(c) + "," + num(start) + "," + num(end) +
                            ")=" + (ok ? "1" : "0"));
      rec().places.push_back({n, rec().ids.at(c), start, end});
      if (!ok) {
        // As the timeline's operation does: the refused clip goes.
        rec().refused.push_back(c);
        KLClipFree(c);
        return 0;
      }
      // A track of its own, so that the clip is on a track of the project.
      return KLTrackPlaceClip(c, KLProjectAddTrack(p), start, end);
    },
    [](KLProject*, int n, const char* name, double start, double end) -> KLClip* {
      rec().calls.push_back("transition(" + std::to_string(n) + "," + name + "," + num(start) + "," + num(end) +
                            ")");
      return nullptr;
    },
    [](KLClip* c, const char* name) -> KLClip* {
      rec().calls.push_back("filter(" + id(c) + "," + name + ")");
      return nullptr;
    },
};

std::vector<std::string>& debugLog()
{
  static std::vector<std::string> log;
  return log;
}

bool contains(const std::vector<std::string>& v, const std::string& s)
{
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The calls of a video-side media object that made both clips, numbered
// from first, in group n over [s, e] trimmed to [in, out].
std::vector<std::string> videoObject(const std::string& name, int first, int n, const std::string& s,
                                     const std::string& e, const std::string& in, const std::string& out)
{
  const std::string v = "#" + std::to_string(first), a = "#" + std::to_string(first + 1);
  const std::string g = std::to_string(n);
  return {"media(" + name + ",1)=" + v,
          "media(" + name + ",2)=" + a,
          "trim(" + v + "," + in + "," + out + ")",
          "trim(" + a + "," + in + "," + out + ")",
          "place(" + g + "," + v + "," + s + "," + e + ")=1",
          "place(" + g + "," + a + "," + s + "," + e + ")=1"};
}
std::vector<std::string> soundObject(const std::string& name, int first, int n, const std::string& s,
                                     const std::string& e, const std::string& in, const std::string& out)
{
  const std::string a = "#" + std::to_string(first);
  return {"media(" + name + ",2)=" + a, "trim(" + a + "," + in + "," + out + ")",
          "place(" + std::to_string(n) + "," + a + "," + s + "," + e + ")=1"};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The start: a new project with its running number restarted, one more
// sound group, then count + 2 pairs of groups.
std::vector<std::string> groups(int pairs)
{
  std::vector<std::string> out = {"new(1)", "A"};
  for (int i = 0; i < pairs; ++i) out = out + std::vector<std::string>{"V", "A"};
  return out;
}

class ImportOldTest : public ModelTest {
protected:
  void SetUp() override
  {
    ModelTest::SetUp();
    rec() = Recorder();
    debugLog().clear();
    KLImportOldInstall(&recording);
    KLShellServices shell = {};
    shell.debugMessage = [](const char* text) { debugLog().push_back(text); };
    KLShellInstall(&shell);
    dir = tavTestHome() + "/importold";
    std::filesystem::create_directories(dir);
  }
  void TearDown() override
  {
    KLImportOldInstall(nullptr);
    KLShellInstall(nullptr);
    ModelTest::TearDown();
  }

  // Writes the bytes as a file and imports it; the calls it made.
  const std::vector<std::string>& import(const std::string& bytes, const std::string& name = "p.tvpf")
  {
    const std::string path = dir + "/" + name;
    EXPECT_TRUE(writeFile(path, bytes));
    rec().calls.clear();
    rec().places.clear();
    rec().trims.clear();
    rec().clips = 0;
    debugLog().clear();
    project = KLImportOldProject(path.c_str());
    EXPECT_NE(project, nullptr);
    return rec().calls;
  }

  std::string dir;
  KLProject* project = nullptr;
};

TEST_F(ImportOldTest, CountZeroFillsGroupsOneToThreeOfEachSide)
{
  // Chunks in any order; V1 and A2 lie beyond count + 2 and are not read.
  const std::string file =
      track("Ab", {media("ab.wav", 2, 3, 0, 1)}) + track("V1", {media("v1.avi", 0, 1, 0, 1)}) +
      mainChunk(0, 25) + track("Va", {media("va.avi", 0, 4, 1, 4)}) + track("Fx", {media("fx.avi", 1, 3, 0, 2)}) +
      track("Vb", {media("vb.avi", 2, 5, 0, 3)}) + track("Aa", {media("aa.wav", 0, 2, 0, 2)}) +
      track("A1", {media("a1.wav", 4, 6, 0, 2)}) + track("A2", {media("a2.wav", 0, 1, 0, 1)});
  const std::vector<std::string> want =
      groups(2) + videoObject("va.avi", 1, 1, "0", "4", "1", "5") + videoObject("fx.avi", 3, 2, "1", "3", "0", "2") +
      videoObject("vb.avi", 5, 3, "2", "5", "0", "3") + soundObject("aa.wav", 7, 1, "0", "2", "0", "2") +
      soundObject("ab.wav", 8, 2, "2", "3", "0", "1") + soundObject("a1.wav", 9, 3, "4", "6", "0", "2");
  // With the project's own two video groups and one sound group: four of
  // each, the fourth left empty.
  EXPECT_EQ(import(file), want);

  const std::vector<std::string>& log = debugLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "Valid TR v3.x Projectfile found!");
  EXPECT_TRUE(contains(log, "Chunk Found for counter value: 2"));
  EXPECT_TRUE(contains(log, "Video object for va.avi created successfully"));
  EXPECT_TRUE(contains(log, "Audio object for aa.wav created successfully"));
  // The placed clips belong to the project.
  int clips = 0;
  for (KLTrack* t = project->tracks; t; t = t->next)
    for (KLClip* c = t->clips; c; c = c->next) ++clips;
  EXPECT_EQ(clips, 9);
}

TEST_F(ImportOldTest, CountDecidesTheGroupsAndTheChunksRead)
{
  // V1 and A1 have index 3 and 2; V8 and A9 the last index, 10.
  const std::string chunks = track("V1", {media("v1.avi", 0, 1, 0, 1)}) + track("V8", {media("v8.avi", 0, 1, 0, 1)}) +
                             track("A9", {media("a9.wav", 0, 1, 0, 1)});
  struct Case {
    int32_t count;
    int pairs;               // group pairs added after the first sound group
    std::vector<int> groups; // groups the placed clips went to
  } cases[] = {
      {0, 2, {}},
      {1, 3, {4, 4}},
      {8, 10, {4, 4, 11, 11, 11}},
      {9, 11, {4, 4, 11, 11, 11}},
      {20, 22, {4, 4, 11, 11, 11}},
      {-7, 2, {}},
      {1000, 1002, {4, 4, 11, 11, 11}},
      {0x7fffffff, 1002, {4, 4, 11, 11, 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    const std::vector<std::string>& calls = import(mainChunk(c.count, 25) + chunks);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "V"), c.pairs);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "A"), c.pairs + 1);
    std::vector<int> got;
    for (const Place& p : rec().places) got.push_back(p.group);
    EXPECT_EQ(got, c.groups);
    tavFreeAllProjects();
  }
}

TEST_F(ImportOldTest, DefaultExtensionOnlyForPathsWithoutAnyDot)
{
  const std::string file = mainChunk(0, 25) + track("Va", {media("x.avi", 0, 1, 0, 1)});
  std::filesystem::create_directories(dir + "/ext/dir.d");
  ASSERT_TRUE(writeFile(dir + "/ext/one.tvpf", file));
  ASSERT_TRUE(writeFile(dir + "/ext/four", file));
  ASSERT_TRUE(writeFile(dir + "/ext/dir.d/two", file));
  ASSERT_TRUE(writeFile(dir + "/ext/dir.d/three.tvpf", file));
  // Relative paths, so that no '.' of the test's own folder counts.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir + "/ext");
  struct Case {
    const char* path;
    const char* opened;
    bool read;
  } cases[] = {
      {"one", "one.tvpf", true},
      {"four", "four.tvpf", false},
      {"dir.d/two", "dir.d/two", true},
      {"dir.d/three", "dir.d/three", false},
      {"one.tvpf", "one.tvpf", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    KLOldProjectReader reader;
    reader.open(c.path, ".tvpf");
    EXPECT_EQ(reader.path, c.opened);
    EXPECT_EQ(reader.loaded, c.read);
    debugLog().clear();
    KLProject* p = KLImportOldProject(c.path);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(contains(debugLog(), "Valid TR v3.x Projectfile found!"), c.read);
    KLProjectFree(p);
  }
  std::filesystem::current_path(before);
}

TEST_F(ImportOldTest, TimecodesInSecondsAtTheProjectsRate)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Tc tc;
    double rate;    // of the settings block; the new project's is 30
    double seconds;
  } cases[] = {
      {{0, 0, 1, 12, 25}, 25, 1.48},
      {{0, 0, 0, 30, 25}, 30, 35.0 / 30}, // normalised to 0:00:01:05 first
      {{0, 0, 0, 30, 0}, 30, 1.0},        // rate byte 0: used as read
      {{0, 0, 0, 255, 0}, 25, 10.2},
      {{0, 59, 59, 30, 25}, 30, 3600 + 5.0 / 30}, // carried into the hour
      {{1, 2, 3, 4, 25}, 25, 3723.16},
      {{0, 0, 0, 15, 25}, 0, 0.5}, // no usable rate: the project's
      {{0, 0, 0, 15, 25}, -25, 0.5},
      {{0, 0, 0, 15, 25}, nan, 0.5},
      {{0, 0, 0, 15, 25}, inf, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    Record r = media("m.avi", 0, 0, 0, 0);
    r.t[0] = c.tc;
    r.t[2] = c.tc;
    import(mainChunk(0, c.rate) + track("Va", {r}));
    ASSERT_EQ(rec().places.size(), 2u);
    // Held as 32-bit floats, handed on widened.
    EXPECT_EQ(rec().places[0].start, double(float(c.seconds)));
    EXPECT_EQ(rec().places[0].end, 0.0);
    EXPECT_EQ(rec().trims[0].first, double(float(c.seconds)));
    EXPECT_EQ(rec().trims[0].second, double(float(c.seconds)));
    tavFreeAllProjects();
  }
}

// A tiny positive rate is used, but a time it makes too large for a float
// would put clips at infinity: that record makes nothing and the next one
// is read as usual.
TEST_F(ImportOldTest, TimesPastFloatRangeMakeNothing)
{
  Record far = media("far.avi", 0, 1, 0, 1);
  far.t[1] = {0, 0, 0, 3, 25};
  Record trans = transition("trnbpush", 0, 0);
  trans.t[0] = {0, 0, 0, 1, 25};
  const std::vector<std::string> want = groups(2) + videoObject("near.avi", 1, 1, "2", "3", "0", "1");
  EXPECT_EQ(import(mainChunk(0, 1e-300) + track("Va", {far, trans, media("near.avi", 2, 3, 0, 1)})), want);
}

TEST_F(ImportOldTest, MediaOutPointIsInPlusLength)
{
  Record r = media("m.avi", 1, 6, 2, 5);
  EXPECT_EQ(import(mainChunk(0, 25) + track("Va", {r})),
            groups(2) + videoObject("m.avi", 1, 1, "1", "6", "2", "7"));
  EXPECT_EQ(rec().trims[0], std::make_pair(2.0, 7.0));
}

TEST_F(ImportOldTest, TransitionsByFileNameAllToGroupOne)
{
  // Names as the old files carry them; rows are tried in order.
  const std::vector<std::pair<std::string, const char*>> rows = {
      {"trnbpush.dll", "Band Push"},
      {"C:\\old\\transitions\\trnczoom.dll", "Corner Zoom"},
      {"trnacid_trnbpush.dll", nullptr},     // the first row found decides
      {"trnzoomo.dll", "Zoom Out"},          // tried before "trnzoom"
      {"trnzoom.dll", "Center Zoom"},
      {"TRNBPUSH.DLL", nullptr},             // case-sensitive
      {"wipe.dll", nullptr},
      {"trntpeel.dll", "Peel"},
      {"trnwater.dll", nullptr},
  };
  std::vector<Record> video, sound;
  std::vector<std::string> want = groups(2);
  for (size_t i = 0; i < rows.size(); ++i) {
    Record r = transition(rows[i].first, int(i), int(i) + 1);
    (i % 2 ? sound : video).push_back(r);
  }
  // Video side first (chunk Vb, group 3), then the sound side (chunk A1).
  for (size_t i = 0; i < rows.size(); i += 2)
    if (rows[i].second)
      want.push_back("transition(1," + std::string(rows[i].second) + "," + num(double(i)) + "," + num(i + 1.0) + ")");
  for (size_t i = 1; i < rows.size(); i += 2)
    if (rows[i].second)
      want.push_back("transition(1," + std::string(rows[i].second) + "," + num(double(i)) + "," + num(i + 1.0) + ")");
  EXPECT_EQ(import(mainChunk(0, 25) + track("Vb", video) + track("A1", sound)), want);
}

TEST_F(ImportOldTest, FiltersOfVideoObjectsByFileName)
{
  Record r = media("f.avi", 0, 4, 0, 4);
  // The first row whose key the name holds decides, also a row without a
  // native effect ("vfxgrey" comes before "vfxrgb").
  r.effects = {{3, "vfxblur.dll"}, {6, "vfxsharp.dll"},   {5, "vfxsharp.dll"}, {3, "vfxgrey.dll"},
               {3, "vfxrgb.dll"},  {3, "vfxgrey_vfxrgb"}, {3, "unknown.dll"},  {3, "vfxsharp.dll"}};
  // The same effects on a sound-side object add nothing but are read past:
  // the object after it is imported.
  Record s = r;
  s.name = "f.wav";
  const std::vector<std::string> want =
      groups(2) + videoObject("f.avi", 1, 1, "0", "4", "0", "4") +
      std::vector<std::string>{"filter(#1,Blur)", "filter(#1,Colorize)", "filter(#1,Sharpen)"} +
      soundObject("f.wav", 3, 1, "0", "4", "0", "4") + soundObject("g.wav", 4, 1, "5", "6", "0", "1");
  EXPECT_EQ(import(mainChunk(0, 25) + track("Va", {r}) + track("Aa", {s, media("g.wav", 5, 6, 0, 1)})), want);
  // Kind 3 records' names go to the debug output.
  EXPECT_TRUE(contains(debugLog(), "vfxgrey.dll"));
  EXPECT_EQ(std::count(debugLog().begin(), debugLog().end(), "vfxsharp.dll"), 2);
}

TEST_F(ImportOldTest, RefusedOrMissingVideoClipGetsNoFilters)
{
  Record refused = media("refused.avi", 0, 2, 0, 2);
  refused.effects = {{3, "vfxblur.dll"}};
  Record missing = media("missing.avi", 3, 4, 0, 1);
  missing.effects = {{3, "vfxblur.dll"}};
  rec().refuse.insert("refused.avi");
  rec().noClip.insert("missing.avi");
  const std::vector<std::string> want =
      groups(2) +
      std::vector<std::string>{"media(refused.avi,1)=#1", "media(refused.avi,2)=#2", "trim(#1,0,2)", "trim(#2,0,2)",
                               "place(1,#1,0,2)=0", "place(1,#2,0,2)=0", "media(missing.avi,1)=null",
                               "media(missing.avi,2)=null"};
  EXPECT_EQ(import(mainChunk(0, 25) + track("Va", {refused, missing})), want);
  // Both went with the refusal, and the import used neither afterwards.
  EXPECT_EQ(rec().refused.size(), 2u);
}

TEST_F(ImportOldTest, OptionalFieldsFollowVersionAndKind)
{
  struct Case {
    int32_t version, kind;
    bool flag;
    int32_t pairs;
  } cases[] = {
      {2, 0, false, 0}, {3, 0, false, 0}, {4, 0, true, 3}, {2, 0, true, 1}, {4, 2, false, 0},
      {5, 2, false, 0}, {3, 2, false, 0}, {4, 8, false, 0}, {5, 8, true, 0}, {3, 8, false, 0},
      {2, 1, false, 0}, {7, 5, true, 0},  {-1, 9, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << c.version << " kind " << c.kind);
    Record r = media("first.avi", 0, 1, 0, 1);
    r.version = c.version;
    r.kind = c.kind;
    r.flag = c.flag;
    r.pairs = c.pairs;
    r.effects = {{3, "vfxblur"}, {7, "other"}, {6, "vfxwind"}};
    // Read out of step, the record after it would not come through whole.
    Record after = media("after.avi", 5, 7, 1, 2);
    after.version = c.version;
    after.effects = {{3, "vfxblur"}};
    const std::vector<std::string>& calls = import(mainChunk(0, 25) + track("Va", {r, after}));
    const int first = c.kind == 0 ? 3 : 1;
    std::vector<std::string> want = videoObject("after.avi", first, 1, "5", "7", "1", "3");
    want.push_back("filter(#" + std::to_string(first) + ",Blur)");
    ASSERT_GE(calls.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(calls.end() - long(want.size()), calls.end()), want);
    tavFreeAllProjects();
  }
}

TEST_F(ImportOldTest, NoReadableProjectGivesTheEmptyTimeline)
{
  std::filesystem::create_directories(dir + "/folder.tvpf");
  const std::vector<std::string> want = {"new(1)", "A"};
  for (const char* path : {"absent.tvpf", "folder.tvpf"}) {
    SCOPED_TRACE(path);
    debugLog().clear();
    rec().calls.clear();
    KLProject* p = KLImportOldProject((dir + "/" + path).c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(rec().calls, want);
    EXPECT_TRUE(debugLog().empty());
    KLProjectFree(p);
  }
  // An empty file, and one of chunks without "MAIN".
  EXPECT_EQ(import(""), want);
  EXPECT_EQ(import(track("Va", {media("v.avi", 0, 1, 0, 1)})), want);
  // Without a project nothing is read.
  rec().noProject = true;
  rec().calls.clear();
  EXPECT_EQ(KLImportOldProject((dir + "/p.tvpf").c_str()), nullptr);
  EXPECT_EQ(rec().calls, std::vector<std::string>{"new(1)"});
}

// Cut anywhere, the file is read as far as it is whole: what the import
// asks for is always a part, in order, of what the whole file gives.
TEST_F(ImportOldTest, TruncatedFileReadsAsFarAsItIsWhole)
{
  Record one = media("one.avi", 0, 2, 0, 2);
  one.effects = {{3, "vfxblur"}, {3, "vfxwind"}};
  Record two = transition("trnbpush", 1, 2);
  two.effects = {{3, "vfxblur"}};
  const std::string head = mainChunk(0, 25) + chunk("Va", "", 8 + record(one).size() + record(two).size());
  const std::string file = head + record(one) + record(two) + track("Aa", {media("s.wav", 0, 1, 0, 1)});
  const std::vector<std::string> whole = import(file);
  const std::vector<std::string> want =
      groups(2) + videoObject("one.avi", 1, 1, "0", "2", "0", "2") +
      std::vector<std::string>{"filter(#1,Blur)", "filter(#1,Wind)", "transition(1,Band Push,1,2)"} +
      soundObject("s.wav", 3, 1, "0", "1", "0", "1");
  ASSERT_EQ(whole, want);
  // Every cut in the records and chunk headers; inside the settings block
  // only its edges.
  const size_t mainEnd = mainChunk(0, 25).size();
  for (size_t n = 0; n < file.size(); n = n == 40 ? mainEnd - 40 : n + 1) {
    SCOPED_TRACE(n);
    const std::vector<std::string>& calls = import(file.substr(0, n));
    // A subsequence of the whole file's calls.
    size_t at = 0;
    for (const std::string& c : calls) {
      while (at < whole.size() && whole[at] != c) ++at;
      ASSERT_LT(at, whole.size()) << c;
      ++at;
    }
    if (n == head.size() + record(one).size()) {
      // Cut just after the first record: it all comes through.
      EXPECT_EQ(calls, std::vector<std::string>(whole.begin(), whole.begin() + 14));
    }
    tavFreeAllProjects();
  }
}

TEST_F(ImportOldTest, DamagedSizesAndCountsEndTheirChunk)
{
  const Record one = media("one.avi", 0, 2, 0, 2);
  const Record two = media("two.avi", 2, 3, 0, 1);
  const std::vector<std::string> first = videoObject("one.avi", 1, 1, "0", "2", "0", "2");
  const std::vector<std::string> both = first + videoObject("two.avi", 3, 1, "2", "3", "0", "1");
  const std::string main = mainChunk(0, 25);
  Record manyEffects = one;
  manyEffects.effects = {{3, "vfxblur"}};
  manyEffects.effectCount = 0x7fffffff;
  Record negativeEffects = one;
  negativeEffects.effectCount = -5; // written as the count: no records
  Record manyPairs = one;
  manyPairs.pairs = 2;
  std::string hugePairs = record(manyPairs);
  // The pair count sits before its 20 bytes of timecodes and the effect count.
  const size_t pairsAt = hugePairs.size() - 4 - 20 - 4;
  hugePairs.replace(pairsAt, 4, std::string("\xff\xff\xff\x3f", 4));
  std::string longName = record(two);
  longName.replace(8, 4, std::string("\xf0\xff\xff\xff", 4));

  struct Case {
    const char* what;
    std::string file;
    std::vector<std::string> calls;
  } cases[] = {
      {"size past the end of the file", main + chunk("Va", records({one, two}), 0xfffffff0), groups(2) + both},
      {"size below the header", main + chunk("Va", records({one}), 5), groups(2)},
      {"size 0 ends the search", chunk("Xx", "", 0) + main + track("Va", {one}), {"new(1)", "A"}},
      {"first tag byte not a letter or digit", chunk("#x", "") + main + track("Va", {one}), {"new(1)", "A"}},
      {"size cutting the second record", main + chunk("Va", records({one, two}), 8 + record(one).size() + 20),
       groups(2) + first},
      {"string longer than the chunk", main + chunk("Va", record(one) + longName + record(one)), groups(2) + first},
      {"effect count past the chunk", main + track("Va", {manyEffects}) + track("Aa", {two}),
       groups(2) + first + std::vector<std::string>{"filter(#1,Blur)"} +
           soundObject("two.avi", 3, 1, "2", "3", "0", "1")},
      {"negative effect count", main + track("Va", {negativeEffects, two}), groups(2) + both},
      {"pair count past the chunk", main + chunk("Va", hugePairs + record(two)), groups(2) + first},
      {"settings block of another length", mainChunk(9, 50, 100) + track("Va", {one}) + track("V1", {two}),
       groups(2) + videoObject("one.avi", 1, 1, "0", "2", "0", "2")},
      {"main chunk cut inside the settings", main.substr(0, 1000), {"new(1)", "A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(import(c.file), c.calls);
    tavFreeAllProjects();
  }
}

} // namespace
