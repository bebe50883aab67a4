// Version-3 project files imported into the real timeline model: the import's
// table filled as start-up fills it, media taken by test classes whose Probe
// accepts the files' extensions, every project checked against the rules of
// track groups.
#include "tests/core/oldprojectfile.h"
#include "tests/timeline/groupfixture.h"

#include "app/klwiring.h"
#include "shell/klstartup.h"
#include "core/klimportold.h"
#include "core/klshell.h"
#include "core/klmedia.h"

#include <filesystem>
#include <string>
#include <vector>

using namespace oldfile;
using namespace groups;

namespace {

// "*.mov" holds pictures and sound, "*.avi" pictures, "*.wav" sound; every
// file is 60 s long.
bool endsWith(const char* path, const char* ext) { return std::string(path).ends_with(ext); }
int probeVideo(KLInstance*, KLMedia* m)
{
  m->t0 = 0;
  m->t2 = 60;
  return endsWith(m->path, ".mov") || endsWith(m->path, ".avi");
}
int probeSound(KLInstance*, KLMedia* m)
{
  m->t0 = 0;
  m->t2 = 60;
  return endsWith(m->path, ".mov") || endsWith(m->path, ".wav");
}
int initByMedia(KLInstance* inst, KLMedia*)
{
  auto* c = static_cast<KLClip*>(inst->Context->Clip);
  setLimit(c, kMediaStart, 0);
  setLimit(c, kIn, 0);
  setLimit(c, kOut, 60);
  setLimit(c, kMediaEnd, 60);
  return 1;
}

KLEffectClass* mediaClass(const char* sign, char renders)
{
  KLEffectClass* c = makeClass(sign, renders, std::string("Test/") + sign);
  for (const char* name : {"MediaStart", "In", "Out", "MediaEnd"}) KLDataFormAddField(&c->df, KLDF_FLOAT, name, 1);
  c->Trim = trimByFields;
  c->Probe = renders == 'a' ? probeSound : probeVideo;
  c->InitByMedia = initByMedia;
  KLEffectRegister(c);
  return c;
}

struct ImportClasses {
  KLEffectClass *video, *sound, *bandPush, *zoomOut, *centerZoom, *blur, *soundOnlySharpen;
};
// Native classes by short name; "Corner Zoom" is left out on purpose.
const ImportClasses& importClasses()
{
  static const ImportClasses c = [] {
    ImportClasses k{};
    k.video = mediaClass("imp-video", 'v');
    k.sound = mediaClass("imp-sound", 'a');
    k.bandPush = registeredClass("Band Push", 2);
    k.zoomOut = registeredClass("Zoom Out", 2);
    k.centerZoom = registeredClass("Center Zoom", 2);
    k.blur = registeredClass("Blur", 1);
    k.soundOnlySharpen = registeredClass("Sharpen", 1, 'a');
    return k;
  }();
  return c;
}

KLTrack* headNamed(const KLProject* p, const std::string& name)
{
  for (KLTrack* t = p->tracks; t; t = t->next)
    if (t->kind == KL_TRACK_MIXING && t->name && name == t->name) return t;
  return nullptr;
}

// Clips of a group's two lanes, oldest lane first.
std::vector<KLClip*> laneClips(const KLProject* p, const std::string& head)
{
  std::vector<KLClip*> out;
  KLTrack* h = headNamed(p, head);
  if (!h) return out;
  for (int lane : {2, 1})
    if (KLTrack* t = laneUnder(h, lane))
      for (KLClip* c = t->clips; c; c = c->next) out.push_back(c);
  return out;
}

std::string spans(const std::vector<KLClip*>& clips)
{
  std::string out;
  for (const KLClip* c : clips) out += (out.empty() ? "" : " ") + fmt(c->start) + "-" + fmt(c->end);
  return out;
}

class ImportModel : public TimelineTest {
protected:
  void SetUp() override
  {
    TimelineTest::SetUp();
    importClasses();
    // As start-up: new timelines come with two video groups and one sound
    // group, and the import reaches the timeline through its table.
    KLStartup().addVideoTrack = [](KLProject* p) { KVProjectAddVideoTrack(p); };
    KLStartup().addAudioTrack = [](KLProject* p) { KVProjectAddAudioTrack(p); };
    KLInstallOldProjectImport();
    KLShellServices shell = {};
    shell.debugMessage = [](const char*) {};
    KLShellInstall(&shell);
    dir = tavTestHome() + "/importmodel";
    std::filesystem::create_directories(dir);
  }
  void TearDown() override
  {
    KLShellInstall(nullptr);
    KLImportOldInstall(nullptr);
    KLCommands().importOldProject = nullptr;
    KLStartup().addVideoTrack = nullptr;
    KLStartup().addAudioTrack = nullptr;
    TimelineTest::TearDown();
  }

  KLProject* import(const std::string& bytes)
  {
    const std::string path = dir + "/p.tvpf";
    EXPECT_TRUE(writeFile(path, bytes));
    // The command step of File > Import.
    KLProject* p = KLCommands().importOldProject(path.c_str());
    EXPECT_NE(p, nullptr);
    return p;
  }

  std::string dir;
};

TEST_F(ImportModel, CountZeroGivesFourGroupsOfEachSide)
{
  const std::string file =
      mainChunk(0, 25) + track("Va", {media("a.mov", 0, 4, 1, 4)}) + track("Fx", {media("b.avi", 1, 3, 0, 2)}) +
      track("Vb", {media("c.avi", 2, 5, 0, 3)}) + track("V1", {media("x.avi", 0, 1, 0, 1)}) +
      track("Aa", {media("s.wav", 10, 12, 0, 2)}) + track("Ab", {media("t.wav", 10, 12, 0, 2)}) +
      track("A1", {media("u.wav", 10, 12, 0, 2)});
  KLProject* p = import(file);
  EXPECT_STREQ(p->name, "Timeline 1");
  for (const char* h : {"V1", "V2", "V3", "V4", "A1", "A2", "A3", "A4"}) EXPECT_NE(headNamed(p, h), nullptr) << h;
  EXPECT_EQ(headNamed(p, "V5"), nullptr);
  EXPECT_EQ(headNamed(p, "A5"), nullptr);
  EXPECT_EQ(spans(laneClips(p, "V1")), "0-4");
  EXPECT_EQ(spans(laneClips(p, "V2")), "1-3");
  EXPECT_EQ(spans(laneClips(p, "V3")), "2-5");
  EXPECT_EQ(spans(laneClips(p, "V4")), "");
  // The media object of a video-side chunk gave its sound clip to sound
  // group 1 as well.
  EXPECT_EQ(spans(laneClips(p, "A1")), "0-4 10-12");
  EXPECT_EQ(spans(laneClips(p, "A2")), "10-12");
  EXPECT_EQ(spans(laneClips(p, "A3")), "10-12");
  EXPECT_EQ(spans(laneClips(p, "A4")), "");
  // Both clips of a.mov trimmed to [in, in + length].
  for (const char* h : {"V1", "A1"}) {
    const KLClip* c = laneClips(p, h).front();
    EXPECT_EQ(limit(c, kIn), 1.0) << h;
    EXPECT_EQ(limit(c, kOut), 5.0) << h;
  }
  EXPECT_GROUPS_SOUND(p);
}

TEST_F(ImportModel, CountNineAddsEmptyGroupsAboveEleven)
{
  KLProject* p = import(mainChunk(9, 25) + track("V8", {media("v8.avi", 0, 2, 0, 2)}) +
                        track("A9", {media("a9.wav", 0, 2, 0, 2)}));
  for (int n = 1; n <= 13; ++n) {
    const std::string v = "V" + std::to_string(n), a = "A" + std::to_string(n);
    ASSERT_NE(headNamed(p, v), nullptr) << v;
    ASSERT_NE(headNamed(p, a), nullptr) << a;
    EXPECT_EQ(spans(laneClips(p, v)), n == 11 ? "0-2" : "") << v;
    EXPECT_EQ(spans(laneClips(p, a)), n == 11 ? "0-2" : "") << a;
  }
  EXPECT_EQ(headNamed(p, "V14"), nullptr);
  EXPECT_GROUPS_SOUND(p);
}

TEST_F(ImportModel, TimecodesBecomeClipTimes)
{
  struct Case {
    Tc start;
    double rate, seconds;
  } cases[] = {
      {{0, 0, 1, 12, 25}, 25, 1.48},
      {{0, 0, 0, 30, 25}, 30, 35.0 / 30},
      {{0, 0, 0, 30, 0}, 30, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    Record r = media("m.avi", 0, 9, 2, 5);
    r.t[0] = c.start;
    KLProject* p = import(mainChunk(0, c.rate) + track("Va", {r}));
    const std::vector<KLClip*> clips = laneClips(p, "V1");
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0]->start, double(float(c.seconds)));
    EXPECT_EQ(clips[0]->end, 9.0);
    EXPECT_EQ(limit(clips[0], kIn), 2.0);
    EXPECT_EQ(limit(clips[0], kOut), 7.0);
    EXPECT_GROUPS_SOUND(p);
    KLProjectFree(p);
  }
}

TEST_F(ImportModel, TransitionsByNameOnTheFirstGroup)
{
  // Pictures only, so that the overlaps stay in the video groups.
  const std::string file =
      mainChunk(0, 25) +
      track("Va", {media("a.avi", 0, 5, 0, 5), media("b.avi", 4, 9, 0, 5), media("c.avi", 10, 15, 0, 5),
                   media("d.avi", 14, 20, 0, 6), media("e.avi", 19, 25, 0, 6)}) +
      track("Vb", {transition("trnczoom.dll", 4, 5), transition("trnacid_trnbpush.dll", 4, 5)}) +
      track("A1", {transition("trnbpush.dll", 4, 5), transition("trnzoomo.dll", 14, 15)}) +
      track("Ab", {transition("trnzoom.dll", 19, 20)});
  KLProject* p = import(file);
  KLTrack* v1 = headNamed(p, "V1");
  ASSERT_NE(v1, nullptr);
  std::vector<std::pair<std::string, KLEffectClass*>> got;
  for (KLClip* c = v1->clips; c; c = c->next) got.push_back({fmt(c->start) + "-" + fmt(c->end), c->cls});
  const std::vector<std::pair<std::string, KLEffectClass*>> want = {
      {"4-5", importClasses().bandPush}, {"14-15", importClasses().zoomOut}, {"19-20", importClasses().centerZoom}};
  EXPECT_EQ(got, want);
  for (const char* h : {"V2", "V3", "V4", "A1", "A2", "A3", "A4"}) {
    KLTrack* t = headNamed(p, h);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->clips, nullptr) << h;
  }
  EXPECT_GROUPS_SOUND(p);
}

TEST_F(ImportModel, FiltersOverTheVideoClip)
{
  Record f = media("f.mov", 0, 4, 0, 4);
  // Sharpen renders no pictures: no filter and no filter track for it.
  f.effects = {{3, "vfxblur.dll"}, {3, "vfxsharp.dll"}, {6, "vfxblur.dll"}, {3, "vfxgrey.dll"}};
  Record g = media("g.wav", 5, 6, 0, 1);
  g.effects = {{3, "vfxblur.dll"}};
  KLProject* p = import(mainChunk(0, 25) + track("Va", {f}) + track("Aa", {g, media("h.wav", 7, 8, 0, 1)}));
  std::vector<KLClip*> filters;
  for (KLTrack* t = p->tracks; t; t = t->next)
    if (t->kind == KL_TRACK_FILTER)
      for (KLClip* c = t->clips; c; c = c->next) filters.push_back(c);
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0]->cls, importClasses().blur);
  EXPECT_EQ(spans(filters), "0-4");
  EXPECT_EQ(filters[0]->track->next, laneUnder(headNamed(p, "V1"), 2));
  // The sound-side object's filter record was read past.
  EXPECT_EQ(spans(laneClips(p, "A1")), "0-4 7-8 5-6");
  EXPECT_GROUPS_SOUND(p);
}

// Cut anywhere past the settings, the file gives a sound project. The two
// clips meet, so that they overlap only once the transition has stretched
// them.
TEST_F(ImportModel, TruncatedFilesGiveSoundProjects)
{
  Record a = media("a.mov", 0, 5, 0, 5);
  a.effects = {{3, "vfxblur"}};
  const std::string main = mainChunk(0, 25);
  const std::string file = main + track("Va", {a, media("b.avi", 5, 9, 2, 4)}) +
                           track("Aa", {transition("trnbpush", 4, 6), media("s.wav", 10, 11, 0, 1)});
  {
    KLProject* p = import(file);
    EXPECT_EQ(spans(laneClips(p, "V1")), "0-6 4-9");
    ASSERT_NE(headNamed(p, "V1")->clips, nullptr);
    EXPECT_EQ(headNamed(p, "V1")->clips->cls, importClasses().bandPush);
    KLProjectFree(p);
  }
  for (size_t n = main.size() - 8; n <= file.size(); ++n) {
    SCOPED_TRACE(n);
    KLProject* p = import(file.substr(0, n));
    EXPECT_GROUPS_SOUND(p);
    KLProjectFree(p);
  }
}

} // namespace
