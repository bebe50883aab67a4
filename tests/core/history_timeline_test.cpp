// The editing history over real timelines: snapshots written and read by the
// project file's writer and reader, as the timeline window does it.
#include "core/klprojectfile.h"
#include "historytest.h"

#include <cstring>

using namespace histtest;

namespace {

KLEffectClass* clipClass()
{
  static KLEffectClass* cls = [] {
    KLEffectClass* c = makeClass("hist-clip", 'v', "Test/HistClip");
    KLDataFormAddField(&c->df, KLDF_LONG, "n", 1);
    KLEffectRegister(c);
    return c;
  }();
  return cls;
}

// The timeline window: its timelines (the first is the current one), its
// history and the windows hung on tracks (int tags on the heap).
struct Timelines {
  std::vector<KLProject*> list;
  KLHistory history;
  std::map<KLTrack*, int*> windows;
};
Timelines* g_tl = nullptr;

int writeTimelines(KLHistoryOwner*, FILE* f)
{
  return KLProjectFileWrite(f, g_tl->list.data(), int(g_tl->list.size()));
}

// Reads into fresh projects and swaps them in only when all of it was read.
int readTimelines(KLHistoryOwner*, FILE* f)
{
  std::vector<KLProject*> fresh;
  std::string error;
  const int ok = KLProjectFileRead(f, &fresh, &error) && !fresh.empty();
  std::vector<KLProject*>& drop = ok ? g_tl->list : fresh;
  for (KLProject* p : drop) KLProjectFree(p);
  if (ok) g_tl->list = fresh;
  return ok;
}

int restoreTimelines(FILE* f, const char* path)
{
  const int ok = readTimelines(nullptr, f);
  if (ok) g_tl->history.InitByRecover(path);
  return ok;
}

int windowHook(KLHookRecord* r)
{
  if (g_tl && r->action == KL_HOOK_FREED) {
    auto it = g_tl->windows.find(static_cast<KLTrack*>(r->object));
    if (it != g_tl->windows.end()) {
      seen().freedWindows.push_back(*it->second);
      delete it->second;
      g_tl->windows.erase(it);
    }
  }
  return 1;
}

class HistoryTimeline : public ModelTest {
protected:
  void SetUp() override
  {
    ModelTest::SetUp();
    removeHooks();
    KLHookTrackGui = windowHook;
    for (const auto& e : fs::directory_iterator(tempDir())) fs::remove_all(e.path());
    seen() = {};
    g_tl = &tl_;
    KLHistoryServices s{};
    s.history = [] { return &g_tl->history; };
    s.currentProject = [] { return g_tl->list.empty() ? nullptr : g_tl->list.front(); };
    s.writeProject = writeTimelines;
    s.readProject = readTimelines;
    s.restoreProject = restoreTimelines;
    s.trackWindow = [](KLTrack* t) -> void* {
      auto it = g_tl->windows.find(t);
      return it == g_tl->windows.end() ? nullptr : it->second;
    };
    s.setTrackWindow = [](KLTrack* t, void* w) {
      if (w)
        g_tl->windows[t] = static_cast<int*>(w);
      else
        g_tl->windows.erase(t);
    };
    s.deleteTrackWindow = [](void* w) {
      seen().deletedWindows.push_back(*static_cast<int*>(w));
      delete static_cast<int*>(w);
    };
    s.warning = [](const char* caption, const char* text) {
      seen().warnings.push_back(std::string(caption) + "|" + text);
    };
    KLHistoryInstall(&s);
    KLShellServices shell{};
    shell.statusMessage = [](const char* t) { seen().status.push_back(t); };
    KLShellInstall(&shell);
  }
  void TearDown() override
  {
    for (auto& [t, w] : tl_.windows) delete w;
    tl_.windows.clear();
    tl_.history.removeFiles();
    g_tl = nullptr;
    KLHistoryInstall(nullptr);
    KLShellInstall(nullptr);
    ModelTest::TearDown();
  }

  // "Timeline 1": a video track with clips over [0, 2] and [3, 4] and a
  // group clip over [5, 6] whose project holds one track with a clip; a
  // sound track above it.
  KLProject* buildTimeline()
  {
    KLProject* p = KLProjectNew();
    std::strcpy(p->name, "Timeline 1");
    KLTrack* video = KLProjectAddTrack(p);
    KLProjectAddTrack(p)->content = KL_CONTENT_SOUND;
    EXPECT_NE(place(clipClass(), video, 0, 2), nullptr);
    EXPECT_NE(place(clipClass(), video, 3, 4), nullptr);
    KLProject* nested = nullptr;
    group(video, 5, 6, &nested);
    EXPECT_NE(place(clipClass(), KLProjectAddTrack(nested), 0, 1), nullptr);
    tl_.list.push_back(p);
    return p;
  }

  KLProject* current() const { return tl_.list.front(); }
  KLTrack* videoTrack() const { return KLProjectTrackAt(current(), 0); }

  // Clip spans of a track, "start-end" each.
  static std::string spans(const KLTrack* t)
  {
    std::string out;
    for (const KLClip* c = t ? t->clips : nullptr; c; c = c->next) {
      char s[48];
      std::snprintf(s, sizeof s, "%s%g-%g", out.empty() ? "" : " ", c->start, c->end);
      out += s;
    }
    return out;
  }

  static int liveProjects()
  {
    int n = 0;
    for (KLProject* p = KLProjectFirst(); p; p = p->next) ++n;
    return n;
  }

  static std::vector<uint8_t> timelineBytes(const std::vector<KLProject*>& list)
  {
    FILE* f = std::tmpfile();
    EXPECT_EQ(KLProjectFileWrite(f, list.data(), int(list.size())), 1);
    std::fflush(f);
    std::vector<uint8_t> out(size_t(std::ftell(f)));
    std::rewind(f);
    EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
    std::fclose(f);
    return out;
  }

  std::string path(const char* name) const { return tempDir() + "/" + name; }

  Timelines tl_;
};

} // namespace

TEST_F(HistoryTimeline, SnapshotIsTitleThenTheProjectFile)
{
  buildTimeline();
  ASSERT_EQ(tl_.history.Init(), 1);
  std::vector<uint8_t> expected = {0x4A, 0xCF, 30, 0, 0, 0};
  for (char c : std::string("New project")) expected.insert(expected.end(), {uint8_t(c), 0});
  expected.insert(expected.end(), {0, 0});
  const std::vector<uint8_t> project = timelineBytes(tl_.list);
  expected.insert(expected.end(), project.begin(), project.end());
  EXPECT_EQ(fileBytes(path("aaa00001.sav")), expected);

  // The project reader takes a snapshot as a project file.
  std::vector<KLProject*> read;
  std::string error;
  ASSERT_EQ(KLProjectFileLoad(path("aaa00001.sav").c_str(), &read, &error), 1) << error;
  ASSERT_EQ(read.size(), 1u);
  EXPECT_STREQ(read[0]->name, "Timeline 1");
  EXPECT_EQ(timelineBytes(read), project);
  KLProjectFree(read[0]);
}

TEST_F(HistoryTimeline, UndoAndRedoOfRealEdits)
{
  buildTimeline();
  ASSERT_EQ(tl_.history.Init(), 1);

  KLClip* first = videoTrack()->clips;
  ASSERT_NE(KLClipMoveTo(first, videoTrack(), 8, 10, 0), nullptr);
  KLUndoAddProject(current(), u"Move clips");
  KLTrack* added = KLProjectAddTrack(current());
  KLTrackRename(added, "Extra");
  KLUndoAddf(nullptr, "Add track");
  EXPECT_EQ(tl_.history.stepNumber(), 3);
  const std::vector<uint8_t> after = timelineBytes(tl_.list);

  ASSERT_EQ(tl_.history.go(-1), 1);
  EXPECT_EQ(KLProjectTrackAt(current(), 2), nullptr);
  EXPECT_EQ(spans(videoTrack()), "3-4 5-6 8-10");
  EXPECT_EQ(u8(tl_.history.stepTitle(0)), "Move clips");
  EXPECT_EQ(u8(tl_.history.stepTitle(1)), "Add track");

  ASSERT_EQ(tl_.history.go(-1), 1);
  EXPECT_EQ(spans(videoTrack()), "0-2 3-4 5-6");
  EXPECT_EQ(spans(KLProjectTrackAt(current(), 0)->clips->next->next->nested->tracks), "0-1");
  EXPECT_STREQ(current()->name, "Timeline 1");
  EXPECT_EQ(tl_.history.canUndo(), 0);

  ASSERT_EQ(tl_.history.go(2), 1);
  EXPECT_STREQ(KLTrackName(KLProjectTrackAt(current(), 2)), "Extra");
  EXPECT_EQ(timelineBytes(tl_.list), after);
  // Only the window's timeline and its group are alive: nothing read before
  // was left behind.
  EXPECT_EQ(liveProjects(), 2);
}

TEST_F(HistoryTimeline, DamagedSnapshotLeavesTheTimelineUnchanged)
{
  buildTimeline();
  ASSERT_EQ(tl_.history.Init(), 1);
  ASSERT_NE(KLClipMoveTo(videoTrack()->clips, videoTrack(), 8, 10, 0), nullptr);
  KLUndoAddProject(current(), u"Move clips");
  const std::vector<uint8_t> good = fileBytes(path("aaa00001.sav"));
  const std::vector<uint8_t> now = timelineBytes(tl_.list);

  // Cut inside the project chunk; a class Sign nobody knows; a chunk size
  // beyond the end of the file.
  // The Sign stays as it is in the class list at the head of the project
  // chunk and changes in every clip after it.
  std::vector<uint8_t> unknown = good;
  const std::string signText = "hist-clip";
  auto sign = std::search(unknown.begin(), unknown.end(), signText.begin(), signText.end());
  ASSERT_NE(sign, unknown.end());
  int changed = 0;
  // A Sign of its own in every run: a placeholder of an earlier run is known.
  const std::string run = tavRunTag();
  const char mark = run.empty() ? 'X' : char('A' + std::stoi(run.substr(1)) % 20);
  while ((sign = std::search(sign + 1, unknown.end(), signText.begin(), signText.end())) != unknown.end()) {
    sign[5] = mark;
    ++changed;
  }
  ASSERT_GE(changed, 2);
  std::vector<uint8_t> oversized = good;
  oversized[35] = 0x7F; // top byte of the project chunk's size, after the 30-byte title
  const std::vector<std::vector<uint8_t>> damaged = {
    std::vector<uint8_t>(good.begin(), good.begin() + long(good.size() / 2)), unknown, oversized};

  int n = 0;
  for (const std::vector<uint8_t>& bytes : damaged) {
    SCOPED_TRACE(++n);
    writeBytes(path("aaa00001.sav"), bytes);
    KLProject* before = current();
    tl_.windows[videoTrack()] = new int(n);
    seen().warnings.clear();

    EXPECT_EQ(tl_.history.go(-1), 1);
    ASSERT_EQ(seen().warnings.size(), 1u);
    EXPECT_EQ(seen().warnings[0].rfind("Editing History|Failed to load undo step\n" + path("aaa00001.sav"), 0), 0u);
    EXPECT_EQ(current(), before);
    EXPECT_EQ(tl_.list.size(), 1u);
    EXPECT_EQ(timelineBytes(tl_.list), now);
    EXPECT_EQ(tl_.history.stepNumber(), 2);
    EXPECT_EQ(u8(tl_.history.stepTitle(0)), "Move clips");
    EXPECT_EQ(liveProjects(), 2);
    // The track window went back to its track.
    ASSERT_EQ(tl_.windows.count(videoTrack()), 1u);
    EXPECT_EQ(*tl_.windows[videoTrack()], n);
    EXPECT_TRUE(seen().deletedWindows.empty());
    delete tl_.windows[videoTrack()];
    tl_.windows.clear();
  }

  // With the snapshot whole again the undo goes through.
  writeBytes(path("aaa00001.sav"), good);
  ASSERT_EQ(tl_.history.go(-1), 1);
  EXPECT_EQ(spans(videoTrack()), "0-2 3-4 5-6");
  EXPECT_EQ(tl_.history.stepNumber(), 1);
}

TEST_F(HistoryTimeline, TrackWindowsFollowTheirTracksThroughUndo)
{
  buildTimeline();
  ASSERT_EQ(tl_.history.Init(), 1);
  KLProjectAddTrack(current());
  KLUndoAddf(nullptr, "Add track");

  // The group numbers its tracks on its own: its track has the id of the
  // timeline's bottom track, and each keeps its own window.
  auto nestedTrack = [&] { return videoTrack()->clips->next->next->nested->tracks; };
  ASSERT_EQ(nestedTrack()->id, videoTrack()->id);
  tl_.windows[videoTrack()] = new int(1);
  tl_.windows[KLProjectTrackAt(current(), 2)] = new int(3);
  tl_.windows[nestedTrack()] = new int(9);

  ASSERT_EQ(tl_.history.go(-1), 1);
  EXPECT_EQ(*tl_.windows.at(videoTrack()), 1);
  EXPECT_EQ(*tl_.windows.at(nestedTrack()), 9);
  // The added track is gone; so is its window.
  EXPECT_EQ(seen().deletedWindows, std::vector<int>{3});
  EXPECT_TRUE(seen().freedWindows.empty());
  EXPECT_EQ(tl_.windows.size(), 2u);
}

TEST_F(HistoryTimeline, RecoversTheTimelineOfACrashedRun)
{
  buildTimeline();
  {
    KLHistory crashed;
    ASSERT_EQ(crashed.Init(), 1);
    ASSERT_NE(KLClipMoveTo(videoTrack()->clips, videoTrack(), 8, 10, 0), nullptr);
    ASSERT_EQ(crashed.record(u"Move clips"), 1);
  }
  const std::vector<uint8_t> saved = timelineBytes(tl_.list);
  for (KLProject* p : tl_.list) KLProjectFree(p);
  tl_.list.clear();
  tl_.list.push_back(KLProjectNew());

  EXPECT_EQ(KLRecoverableList(), std::vector<std::string>{path("aaa00002.sav")});
  ASSERT_EQ(KLRecoverProjects(), 1);
  EXPECT_EQ(timelineBytes(tl_.list), saved);
  EXPECT_EQ(u8(tl_.history.stepTitle(0)), "Move clips");
  EXPECT_EQ(tl_.history.stepNumber(), 2);

  // Undo is not offered, the next edit goes on with step 3.
  EXPECT_EQ(tl_.history.canUndo(), 0);
  KLUndoAddf(nullptr, "Rename");
  EXPECT_EQ(tl_.history.stepNumber(), 3);
  ASSERT_EQ(tl_.history.go(-1), 1);
  EXPECT_EQ(timelineBytes(tl_.list), saved);
}
