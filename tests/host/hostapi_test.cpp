// The host functions through which scripts build projects: clips by Sign,
// name and file, their placement in a timeline's groups, their parameters,
// geometry, texts of the toolkit's strings, the browser, the last exported
// file, the manual and tool runs; and the refusal of dead or made-up handles.
#include "hostapifixture.h"
#include "retire.h"

#include "core/klcurve.h"
#include "core/kldatablock.h"
#include "core/klgeo.h"
#include "core/klmedia.h"
#include "host/kltools.h"

#include <QString>

#include <cmath>
#include <cstring>

namespace {

// Classes of these tests, registered once per process.
struct ApiClasses {
  KLEffectClass* both;       // video and sound
  KLEffectClass* videoOnly;
  KLEffectClass* soundOnly;  // with one Input: a sound filter
  KLEffectClass* transition; // video, two Inputs
  KLEffectClass* params;     // a field of each kind the setters tell apart
  KLEffectClass* probing;    // accepts "*.tst" files
};

enum ParamField { P_LONG, P_FLOAT, P_RGB, P_SELECTOR, P_ANGLE };

struct ProbeLog {
  std::vector<std::string> probed;
  KLClip* initClip = nullptr;
  double initStart = -1, initEnd = -1;
  int initKind = -1;
  std::string initPath;
};
ProbeLog g_probe;

int probeTst(KLInstance*, KLMedia* media)
{
  const std::string path = media->path;
  g_probe.probed.push_back(path);
  return path.size() > 4 && path.compare(path.size() - 4, 4, ".tst") == 0;
}

int initByMedia(KLInstance* inst, KLMedia* media)
{
  g_probe.initClip = static_cast<KLClip*>(inst->Context->Clip);
  g_probe.initStart = inst->ClipStart;
  g_probe.initEnd = inst->ClipEnd;
  g_probe.initKind = inst->Context->Kind;
  g_probe.initPath = media->path;
  return 1;
}

const ApiClasses& classes()
{
  static ApiClasses c = [] {
    ApiClasses k{};
    k.both = registeredClass("Api Both", 0, 'b');
    k.videoOnly = registeredClass("Api Video", 0, 'v');
    k.soundOnly = registeredClass("Api Sound Filter", 1, 'a');
    k.transition = registeredClass("Api Wipe", 2, 'v');
    k.params = makeClass("Api Params", 'v', "Test/ApiParams");
    KLDataForm* df = &k.params->df;
    KLDataFormAddField(df, KLDF_LONG, "Count", 1);
    KLDataFormAddField(df, KLDF_FLOAT, "Level", 1);
    KLDataFormAddField(df, KLDF_RGBCOLOR, "Colour", 1);
    KLDataFormAddField(df, KLDF_SELECTOR, "Mode", 1);
    KLDataFormAddField(df, KLDF_ANGLE, "Turn", 1);
    KLDataFieldSetLimits(df, P_FLOAT, -1000, 1000, 0);
    KLDataFieldSetLimits(df, P_RGB, 0, 1, 0);
    KLEffectRegister(k.params);
    k.probing = makeClass("Api Probe", 'v', "Test/ApiProbe");
    k.probing->Probe = probeTst;
    k.probing->InitByMedia = initByMedia;
    KLEffectRegister(k.probing);
    return k;
  }();
  return c;
}

class HostApi : public HostApiTest {
protected:
  void SetUp() override
  {
    HostApiTest::SetUp();
    classes();
    g_probe = ProbeLog{};
  }

  double component(KLClip* clip, int field, int k, double t = 0)
  {
    KLScriptValue rec[KL_PARAM_SLOTS];
    KLParamClear(rec);
    EXPECT_EQ(KLClipParamGet(clip, field, 0, t, rec), 1);
    return KLParamReal(rec, k);
  }
  int32_t longValue(KLClip* clip, int field)
  {
    KLScriptValue rec[KL_PARAM_SLOTS];
    KLParamClear(rec);
    EXPECT_EQ(KLClipParamGet(clip, field, 0, 0, rec), 1);
    return KLParamInt(rec);
  }
};

// --- binding --------------------------------------------------------------------------------------

TEST_F(HostApi, EveryDeclarationIsBound)
{
  const struct {
    const char* name;
    int overloads;
  } cases[] = {
      {"KLGeoGroupCreate", 2},     {"KLGeoContourCreate", 2}, {"KLGeoAttach", 1},
      {"KLGeoLink", 1},            {"KLGeoContourVertexAdd", 2}, {"KLGeoVertexVectorsSet", 1},
      {"KVCreateTimeline", 1},     {"KVAddMediaTrack", 1},    {"KLClipCreateBySign", 2},
      {"KLClipCreateByName", 2},   {"KLClipCreateByFile", 2}, {"KVTimelineInsertClip", 1},
      {"KLParamSet", 5},           {"KLParamSetTCB", 1},      {"KLPicFromXPM", 1},
      {"KLGeoPosition", 2},        {"UnistringFromQString", 1}, {"QStringSet", 1},
      {"KLBrowserAddMedia", 2},    {"KLLastExportedFile", 1}, {"KLHelp", 1},
      {"KLToolExit", 1},
  };
  for (const auto& c : cases) {
    int bound = 0;
    for (KLScriptVariable* v = KLScriptGlobalVars(); v; v = v->next)
      if (!std::strcmp(v->name, c.name) && v->value.p) ++bound;
    EXPECT_EQ(bound, c.overloads) << c.name;
  }
}

// --- creating clips ---------------------------------------------------------------------

TEST_F(HostApi, ClipsBySignAndByName)
{
  const struct {
    const char* call;
    KLEffectClass* cls;
  } cases[] = {
      {"KLClipCreateBySign( \"Api Wipe\" )", classes().transition},
      {"KLClipCreateBySign( \"api wipe\" )", nullptr}, // Signs compare exactly
      {"KLClipCreateBySign( \"Api Wipe \" )", nullptr},
      {"KLClipCreateBySign( s )", nullptr},            // a null text
      {"KLClipCreateByName( \"Api Wipe\" )", classes().transition},
      {"KLClipCreateByName( \"ApiParams\" )", classes().params},
      {"KLClipCreateByName( \"Nothing Like It\" )", nullptr},
      {"KLClipCreateByName( s )", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    ASSERT_EQ(run(std::string("string s; KLClip *c = ") + c.call + ";"), 1) << msgs;
    auto* clip = static_cast<KLClip*>(ptr("c"));
    if (!c.cls) {
      EXPECT_EQ(clip, nullptr);
      continue;
    }
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(clip->cls, c.cls);
    EXPECT_EQ(clip->track, nullptr);
    EXPECT_DOUBLE_EQ(clip->start, 0.0);
    EXPECT_DOUBLE_EQ(clip->end, 1.0);
    EXPECT_TRUE(KLHostClipAlive(clip));
    KLHostClipForget(clip);
    EXPECT_FALSE(KLHostClipAlive(clip));
    KLClipFree(clip);
    KLScriptEnvRelease(key);
  }
}

TEST_F(HostApi, ClipByFileGoesToTheFirstClassWhoseProbeAccepts)
{
  // Classes the declaration tests registered may probe anything.
  tavRetireRegistered("Decl ");
  ASSERT_EQ(run("KLClip *a = KLClipCreateByFile( \"/media/take1.tst\" );"
                "KLClip *b = KLClipCreateByFile( \"/media/take1.avi\" ); string s;"
                "KLClip *c = KLClipCreateByFile( s );"),
            1)
      << msgs;
  auto* clip = static_cast<KLClip*>(ptr("a"));
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(clip->cls, classes().probing);
  EXPECT_EQ(clip->track, nullptr);
  EXPECT_EQ(g_probe.initClip, clip);
  EXPECT_EQ(g_probe.initKind, KL_CALL_CLIP);
  EXPECT_DOUBLE_EQ(g_probe.initStart, 0.0);
  EXPECT_DOUBLE_EQ(g_probe.initEnd, 1.0);
  EXPECT_EQ(g_probe.initPath, "/media/take1.tst");
  // No class of these tests takes the .avi (a class other tests of the
  // program registered may).
  if (auto* other = static_cast<KLClip*>(ptr("b"))) {
    EXPECT_NE(other->cls, classes().probing);
    KLHostClipForget(other);
    KLClipFree(other);
  }
  EXPECT_EQ(ptr("c"), nullptr);
  // The probe saw both names, and nothing for the null one.
  EXPECT_EQ(g_probe.probed, (std::vector<std::string>{"/media/take1.tst", "/media/take1.avi"}));
  KLHostClipForget(clip);
  KLClipFree(clip);
}

// --- placing clips in a timeline --------------------------------------------------------------

TEST_F(HostApi, VideoClipsCountLanesAndMixingTracksFromTheBottom)
{
  // Bottom up the video group holds lane 1, lane 2 and the mixing track over
  // them: lane 1 counts first, then the mixing track above lane 2, then lane 2.
  const struct {
    int trn;
    int track;   // from the bottom of the video group; 0: not placed
    int input;   // track input 0 reads, from the bottom; -1 marker, 0 none
  } cases[] = {
      {0, 1, 0}, {1, 1, 0}, {2, 3, 1}, {3, 2, 0}, {4, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trn);
    KLProject* p = timeline();
    const std::string text = "KLClip *c = KLClipCreateBySign( \"Api Wipe\" ); int r = KVTimelineInsertClip( (KLProject *)" +
                             hexOf(p) + ", " + std::to_string(c.trn) + ", c, 2.0, 4.5 );";
    ASSERT_EQ(run(text), 1) << msgs;
    auto* clip = static_cast<KLClip*>(ptr("c"));
    EXPECT_EQ(integer("r"), c.track ? 1 : 0);
    if (c.track) {
      ASSERT_EQ(clip->track, fromBottom(video, c.track));
      EXPECT_DOUBLE_EQ(clip->start, 2.0);
      EXPECT_DOUBLE_EQ(clip->end, 4.5);
      EXPECT_EQ(KLClipInputTrack(clip, 0), c.input ? fromBottom(video, c.input) : nullptr);
    } else {
      EXPECT_EQ(clip->track, nullptr);
      KLHostClipForget(clip);
      KLClipFree(clip);
    }
    // Video only: nothing went to the sound group.
    for (KLTrack* t = sound->tracks; t; t = t->next) EXPECT_EQ(t->clips, nullptr);
    KLScriptEnvRelease(key);
    tavFreeAllProjects();
  }
}

TEST_F(HostApi, ClipWithVideoAndSoundLeavesACopyOnTheSoundLane)
{
  KLProject* p = timeline();
  ASSERT_EQ(run("KLClip *c = KLClipCreateBySign( \"Api Both\" );"
                "int r = KVTimelineInsertClip( (KLProject *)" + hexOf(p) + ", 1, c, 10.0, 12.5 );"),
            1)
      << msgs;
  auto* clip = static_cast<KLClip*>(ptr("c"));
  EXPECT_EQ(integer("r"), 1);
  EXPECT_EQ(clip->track, fromBottom(video, 1));
  KLClip* copy = fromBottom(sound, 1)->clips;
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, clip);
  EXPECT_EQ(copy->cls, classes().both);
  EXPECT_DOUBLE_EQ(copy->start, 10.0);
  EXPECT_DOUBLE_EQ(copy->end, 12.5);
  EXPECT_EQ(copy->next, nullptr);
  EXPECT_TRUE(KLHostClipAlive(copy));
  // Both edits were reported to the render engine.
  bool videoSeen = false, soundSeen = false;
  for (const HookCall& h : hookCalls("video")) videoSeen |= h.object == fromBottom(video, 1) && h.start == 10.0;
  for (const HookCall& h : hookCalls("audio")) soundSeen |= h.object == fromBottom(sound, 1) && h.start == 10.0;
  EXPECT_TRUE(videoSeen);
  EXPECT_TRUE(soundSeen);
}

TEST_F(HostApi, SoundFilterOnTheMixingTrackReadsTheTrackBelow)
{
  KLProject* p = timeline();
  // Bottom up the sound group holds a1, a2 and the mixing track: the third.
  ASSERT_EQ(run("KLClip *f = KLClipCreateBySign( \"Api Sound Filter\" );"
                "int r = KVTimelineInsertClip( (KLProject *)" + hexOf(p) + ", 3, f, 1.0, 2.0 );"
                "KLClip *g = KLClipCreateBySign( \"Api Sound Filter\" );"
                "int s = KVTimelineInsertClip( (KLProject *)" + hexOf(p) + ", 2, g, 1.0, 2.0 );"),
            1)
      << msgs;
  auto* f = static_cast<KLClip*>(ptr("f"));
  auto* g = static_cast<KLClip*>(ptr("g"));
  EXPECT_EQ(integer("r"), 1);
  EXPECT_EQ(f->track, fromBottom(sound, 3));
  EXPECT_EQ(fromBottom(sound, 3)->kind, KL_TRACK_MIXING);
  EXPECT_EQ(KLClipInputTrack(f, 0), KLPrevTrackMarker());
  EXPECT_EQ(integer("s"), 1);
  EXPECT_EQ(g->track, fromBottom(sound, 2));
  EXPECT_EQ(KLClipInputTrack(g, 0), nullptr);
  for (KLTrack* t = video->tracks; t; t = t->next) EXPECT_EQ(t->clips, nullptr);
}

TEST_F(HostApi, InsertRefusals)
{
  KLProject* hidden = timeline();
  FakeHost::get().timelines.erase(hidden);
  KLProject* p = timeline();
  KLClip* placed = place(classes().videoOnly, fromBottom(video, 2), 0, 1);
  ASSERT_NE(placed, nullptr);
  const int local = 0;
  const struct {
    std::string project, clip;
    const char* why;
  } cases[] = {
      {hexOf(hidden), "KLClipCreateBySign( \"Api Video\" )", "no timeline shows the project"},
      {hexOf(&local), "KLClipCreateBySign( \"Api Video\" )", "not a project"},
      {hexOf(p), "(KLClip *)" + hexOf(&local), "not a clip"},
      {hexOf(p), "(KLClip *)" + hexOf(placed), "a clip already on a track"},
      {hexOf(p), "KLClipCreateBySign( \"Api Params\" )", "lane 1 is taken at 0.5"},
  };
  // Lane 1 of p holds a clip over [0, 1].
  ASSERT_NE(place(classes().videoOnly, fromBottom(video, 1), 0, 1), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(run("KLClip *c = " + c.clip + "; int r = KVTimelineInsertClip( (KLProject *)" + c.project +
                  ", 1, c, 0.5, 2.0 );"),
              1)
        << msgs;
    EXPECT_EQ(integer("r"), 0);
    EXPECT_EQ(placed->track, fromBottom(video, 2));
    EXPECT_EQ(placed->next, nullptr);
    KLScriptEnvRelease(key);
  }
}

TEST_F(HostApi, TimelinesAndMediaTracks)
{
  KLProject* made = KLProjectNew();
  FakeHost::get().nextTimeline = made;
  KLProject* p = timeline();
  ASSERT_EQ(run("KLProject *n = KVCreateTimeline(); int r = KVAddMediaTrack( (KLProject *)" + hexOf(p) +
                "); int s = KVAddMediaTrack( n );"),
            1)
      << msgs;
  EXPECT_EQ(ptr("n"), made);
  // Three tracks in the video group, then a lane and a mixing track more.
  EXPECT_EQ(integer("r"), 5);
  EXPECT_EQ(fromBottom(video, 4)->kind, KL_TRACK_ORDINARY);
  EXPECT_EQ(fromBottom(sound, 4)->content, fromBottom(sound, 1)->content);
  EXPECT_EQ(fromBottom(sound, 5)->kind, KL_TRACK_MIXING);
  EXPECT_EQ(integer("s"), 0); // no timeline shows it
  EXPECT_EQ(FakeHost::get().calls, (std::vector<std::string>{"newTimeline", "refresh"}));
}

// --- parameters ----------------------------------------------------------------------------------

TEST_F(HostApi, ParameterSetters)
{
  KLProject* p = KLProjectNew();
  KLTrack* t = KLProjectAddTrack(p);
  KLClip* clip = place(classes().params, t, 0, 10);
  ASSERT_NE(clip, nullptr);
  const std::string c = "(KLClip *)" + hexOf(clip);
  const struct {
    std::string call;
    int result;
  } cases[] = {
      {"KLParamSet( " + c + ", 0, 0, 42 )", 1},
      {"KLParamSet( " + c + ", 1, 0, 2.5 )", 1},
      {"KLParamSet( " + c + ", 4, 0, 0.0, 1.5 )", 1},  // keys of a curve
      {"KLParamSet( " + c + ", 4, 0, 4.0, 7.5 )", 1},
      {"KLParamSet( " + c + ", 3, 0, 1.0 )", 0}, // a Selector takes no float
      {"KLParamSet( " + c + ", 2, 0, KLColor32( 255, 51, 0 ) )", 1},
      {"KLParamSet( " + c + ", 1, 0, KLColor32( 255, 51, 0 ) )", 0}, // colours only for RGBcolor
      {"KLParamSet( " + c + ", 2, 0, 6.0, KLColor32( 0, 102, 255 ) )", 1},
      {"KLParamSetTCB( " + c + ", 4, 0, 3.0, 0.25, 0.5, -0.75 )", 1}, // the key nearest to 3
      {"KLParamSetTCB( " + c + ", 1, 0, 0.0, 0.25, 0.5, -0.75 )", 0}, // float is no keyed field here
      {"KLParamSet( " + c + ", 9, 0, 1 )", 0},
      {"KLParamSet( (KLClip *)" + hexOf(p) + ", 0, 0, 1 )", 0}, // a project is no clip
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.call);
    ASSERT_EQ(run("int r = " + k.call + ";"), 1) << msgs;
    EXPECT_EQ(integer("r"), k.result);
  }
  EXPECT_EQ(longValue(clip, P_LONG), 42);
  EXPECT_DOUBLE_EQ(component(clip, P_FLOAT, 0, 0), 2.5);
  EXPECT_DOUBLE_EQ(component(clip, P_ANGLE, 0, 0.0), 1.5);
  EXPECT_DOUBLE_EQ(component(clip, P_ANGLE, 0, 4.0), 7.5);
  EXPECT_DOUBLE_EQ(longValue(clip, P_SELECTOR), 0);
  // KLColor32( r, g, b ) as red, green, blue of 0..1.
  EXPECT_DOUBLE_EQ(component(clip, P_RGB, 0, 0), 1.0);
  EXPECT_DOUBLE_EQ(component(clip, P_RGB, 1, 0), 0.2);
  EXPECT_DOUBLE_EQ(component(clip, P_RGB, 2, 0), 0.0);
  EXPECT_DOUBLE_EQ(component(clip, P_RGB, 0, 6.0), 0.0);
  EXPECT_DOUBLE_EQ(component(clip, P_RGB, 1, 6.0), 0.4);
  EXPECT_DOUBLE_EQ(component(clip, P_RGB, 2, 6.0), 1.0);
  // The continuity is kept negated.
  KLCurve* turn = KLDataCurve(&classes().params->df, clip->values, P_ANGLE, 0);
  ASSERT_NE(turn, nullptr);
  ASSERT_NE(turn->first, nullptr);
  const KLKf* key4 = turn->first->next;
  ASSERT_NE(key4, nullptr);
  EXPECT_DOUBLE_EQ(key4->time, 4.0);
  EXPECT_DOUBLE_EQ(key4->tension, 0.25);
  EXPECT_DOUBLE_EQ(key4->continuity, -0.5);
  EXPECT_DOUBLE_EQ(key4->bias, -0.75);
  EXPECT_DOUBLE_EQ(turn->first->tension, 0.0);
  // The untimed set marks the project changed; the render engine heard of every set.
  EXPECT_TRUE(p->flags & KL_PROJECT_MODIFIED);
  EXPECT_FALSE(hookCalls("video").empty());
}

// --- geometry -----------------------------------------------------------------------------------

TEST_F(HostApi, GeometryBuiltInTheProjectOfTheCall)
{
  KLProject* p = KLProjectNew();
  p->width = 720;
  p->aspect = 1.0;
  context.Project = p;
  ASSERT_EQ(run("KLGeo *g = KLGeoGroupCreate( \"shape\" ); KLGeo *c = KLGeoContourCreate( \"outline\" );"
                "char *none; KLGeo *v = KLGeoContourVertexAdd( c, none, 0.0, 0.5, 0.25, 1.0, 2.0, 3.0, 4.0 );"
                "KLGeo *w = KLGeoContourVertexAdd( c, none, 0.0, 0.1, 0.2 );"
                "int a = KLGeoAttach( g, c ); int self = KLGeoAttach( g, g ); int l = KLGeoLink( g, c );"
                "int vv = KLGeoVertexVectorsSet( w, 0.0, 5.0, 6.0, 7.0, 8.0 );"
                "int nv = KLGeoVertexVectorsSet( c, 0.0, 5.0, 6.0, 7.0, 8.0 );"
                "Vector at; at = KLGeoPosition( v, 0.0 );"),
            1)
      << msgs;
  auto* g = static_cast<KLGeo*>(ptr("g"));
  auto* c = static_cast<KLGeo*>(ptr("c"));
  auto* v = static_cast<KLGeo*>(ptr("v"));
  auto* w = static_cast<KLGeo*>(ptr("w"));
  ASSERT_TRUE(g && c && v && w);
  for (KLGeo* o : {g, c, v, w}) EXPECT_EQ(o->project, p);
  EXPECT_EQ(g->cls, KLGeoGroupClass());
  EXPECT_EQ(std::string(g->name).rfind("shape", 0), 0u) << g->name;
  EXPECT_EQ(std::string(w->name).rfind("v", 0), 0u) << w->name; // "v" for a null name
  EXPECT_EQ(v->parent, c);
  EXPECT_EQ(c->parent, g);
  EXPECT_EQ(integer("a"), 1);
  EXPECT_EQ(integer("self"), 0);
  EXPECT_EQ(integer("l"), 0);
  EXPECT_EQ(integer("vv"), 1);
  EXPECT_EQ(integer("nv"), 0);
  double V[3], W[3];
  KLGeoVertexVectors(v, 0.0, V, W);
  EXPECT_DOUBLE_EQ(V[0], 1.0);
  EXPECT_DOUBLE_EQ(V[1], 2.0);
  EXPECT_DOUBLE_EQ(W[0], 3.0);
  EXPECT_DOUBLE_EQ(W[1], 4.0);
  KLGeoVertexVectors(w, 0.0, V, W);
  EXPECT_DOUBLE_EQ(V[0], 5.0);
  EXPECT_DOUBLE_EQ(W[1], 8.0);
  // (0.5, 0.25) in a frame 720 wide with square pixels.
  KLScriptVariable* at = var("at");
  ASSERT_NE(at, nullptr);
  float xyz[3];
  std::memcpy(xyz, at->value.b, sizeof xyz);
  EXPECT_FLOAT_EQ(xyz[0], 360.0f);
  EXPECT_FLOAT_EQ(xyz[1], 180.0f);
  EXPECT_FLOAT_EQ(xyz[2], 0.0f);
}

TEST_F(HostApi, GeometryPositionScalesOnlyWithAContext)
{
  KLProject* p = KLProjectNew();
  p->width = 640;
  p->aspect = 1.5;
  const double at[3] = {0.5, 0.25, 0.0};
  KLGeo* v = KLGeoVertexNew(p, "pt", 0.0, at);
  ASSERT_NE(v, nullptr);
  context.Project = p;
  const int local = 0;
  const struct {
    bool withContext;
    std::string geo;
    float x, y;
  } cases[] = {
      {true, hexOf(v), 320.0f, 240.0f},   // y x 640 x 1.5
      {false, hexOf(v), 0.5f, 0.25f},
      {true, hexOf(&local), 0.0f, 0.0f},  // not an object
      {true, "(address)0", 0.0f, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.geo + (c.withContext ? " in context" : ""));
    withContext = c.withContext;
    ASSERT_EQ(run("KLGeo *g = (KLGeo *)" + c.geo + "; Vector at; at = KLGeoPosition( g, 0.0 );"), 1) << msgs;
    float xyz[3];
    std::memcpy(xyz, var("at")->value.b, sizeof xyz);
    EXPECT_FLOAT_EQ(xyz[0], c.x);
    EXPECT_FLOAT_EQ(xyz[1], c.y);
    KLScriptEnvRelease(key);
  }
}

TEST_F(HostApi, GeometryRefusals)
{
  KLProject* a = KLProjectNew();
  KLProject* b = KLProjectNew();
  KLGeo* ga = KLGeoGroupNew(a, "ga", 0);
  KLGeo* cb = KLGeoContourNew(b, "cb", 0);
  ASSERT_TRUE(ga && cb);
  context.Project = a;
  const std::string A = "(KLGeo *)" + hexOf(ga), B = "(KLGeo *)" + hexOf(cb);
  ASSERT_EQ(run("int x = KLGeoAttach( " + A + ", " + B + " ); int l = KLGeoLink( " + A + ", " + B + " );"
                "char *nm; KLGeo *v = KLGeoContourVertexAdd( " + B + ", nm, 0.0, 0.1, 0.1 );"
                "KLGeo *w = KLGeoContourVertexAdd( " + A + ", nm, 0.0, 0.1, 0.1 );"),
            1)
      << msgs;
  EXPECT_EQ(integer("x"), 0);  // different projects
  EXPECT_EQ(cb->parent, nullptr);
  EXPECT_EQ(ptr("v"), nullptr); // the contour is not of the call's project
  EXPECT_EQ(ptr("w"), nullptr); // a group is no contour
  // Without a project of the call nothing is made.
  context.Project = nullptr;
  ASSERT_EQ(run("KLGeo *n = KLGeoGroupCreate( \"x\" );"), 1) << msgs;
  EXPECT_EQ(ptr("n"), nullptr);
  EXPECT_EQ(b->geometry, cb);
  EXPECT_EQ(cb->next, nullptr);
}

// --- texts, browser, help, tools --------------------------------------------------------------

TEST_F(HostApi, ToolkitStringsOnlyForNativeCallers)
{
  QString from = QString::fromUtf8("Bänd 7");
  QString to = QStringLiteral("old");
  const std::string text = "unistring u = UnistringFromQString( " + hexOf(&from) + " ); int r = QStringSet( " +
                           hexOf(&to) + ", u ); unistring n = UnistringFromQString( (address)0 );";
  ASSERT_EQ(run(text), 1) << msgs;
  EXPECT_EQ(to, from);
  EXPECT_EQ(integer("r"), 0);
  EXPECT_EQ(std::u16string(var("u")->value.us), u"Bänd 7");
  EXPECT_EQ(ptr("n"), nullptr);
  KLScriptEnvRelease(key);

  // Typed text cannot name a string object.
  to = QStringLiteral("old");
  ASSERT_EQ(run(text, false), 1) << msgs;
  EXPECT_EQ(to, QStringLiteral("old"));
  EXPECT_EQ(ptr("u"), nullptr);
}

TEST_F(HostApi, BrowserAddMedia)
{
  const struct {
    const char* call;
    int result;
    std::u16string folder;
  } cases[] = {
      {"KLBrowserAddMedia( none, \"tape1.dv\" )", 1, u"Captured/"},
      {"KLBrowserAddMedia( \"\", \"tape1.dv\" )", 1, u"Captured/"},
      {"KLBrowserAddMedia( \"Tapes/Day 1\", \"tape1.dv\" )", 1, u"Tapes/Day 1"},
      {"KLBrowserAddMedia( \"Tapes\", none )", 0, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    FakeHost::get().media.clear();
    ASSERT_EQ(run(std::string("string none; int r = ") + c.call + ";"), 1) << msgs;
    EXPECT_EQ(integer("r"), c.result);
    if (!c.result) {
      EXPECT_TRUE(FakeHost::get().media.empty());
      continue;
    }
    ASSERT_EQ(FakeHost::get().media.size(), 1u);
    EXPECT_EQ(FakeHost::get().media[0].folder, c.folder);
    EXPECT_EQ(FakeHost::get().media[0].file, u"tape1.dv");
    // The browser takes its tree's lock, which comes before the model lock:
    // it is reached once the run has let go of its locks, never inside it.
    EXPECT_TRUE(FakeHost::get().media[0].outsideRun);
  }

  // The file name is UTF-8 where it is valid UTF-8, one byte a character otherwise.
  const struct {
    const char* name;
    std::u16string file;
  } names[] = {
      {"/v/take.avi", u"/v/take.avi"},
      {"/v/t\xC3\xA9t\xC3\xA9.avi", u"/v/t\u00E9t\u00E9.avi"},
      {"/v/t\xE9t\xE9.avi", u"/v/t\u00E9t\u00E9.avi"},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.name);
    FakeHost::get().media.clear();
    ASSERT_EQ(run(std::string("int r = KLBrowserAddMedia( \"Captured\", \"") + n.name + "\" );"), 1) << msgs;
    ASSERT_EQ(FakeHost::get().media.size(), 1u);
    EXPECT_EQ(FakeHost::get().media[0].file, n.file);
  }

  FakeHost::get().browser = false;
  FakeHost::get().media.clear();
  ASSERT_EQ(run("int r = KLBrowserAddMedia( \"Tapes\", \"tape1.dv\" );"), 1) << msgs;
  EXPECT_EQ(integer("r"), 0);
  EXPECT_TRUE(FakeHost::get().media.empty());
}

TEST_F(HostApi, LastExportedFile)
{
  auto last = [&] {
    EXPECT_EQ(run("word *w = KLLastExportedFile();"), 1) << msgs;
    auto* w = static_cast<const char16_t*>(ptr("w"));
    return w ? std::u16string(w) : u"(null)";
  };
  // Nothing known yet: empty. The buffer keeps its text for the life of the
  // process, so only a first run sees it empty.
  const bool fresh = tavRunTag().empty();
  EXPECT_TRUE(!fresh || last().empty());
  KLCfgNode** tree = KLCfgNew();
  ASSERT_NE(tree, nullptr);
  FakeHost::get().settings = tree;
  EXPECT_TRUE(!fresh || last().empty());
  const char name[] = "/home/u/Export \xE9t\xE9.mpg";
  ASSERT_EQ(KLCfgSet(tree, "RecentOutput", "FileName", KL_CFG_TEXT, name, sizeof name), 1);
  EXPECT_EQ(last(), u"/home/u/Export \u00E9t\u00E9.mpg"); // one byte, one character
  // The key gone: the buffer keeps what it had.
  ASSERT_EQ(KLCfgDelete(tree, "RecentOutput", "FileName"), 1);
  EXPECT_EQ(last(), u"/home/u/Export \u00E9t\u00E9.mpg");
  // A name longer than the buffer is cut to 383 characters.
  const std::string longName(500, 'n');
  ASSERT_EQ(KLCfgSet(tree, "RecentOutput", "FileName", KL_CFG_TEXT, longName.c_str(), longName.size() + 1), 1);
  EXPECT_EQ(last(), std::u16string(383, u'n'));

  // The browser's 16-bit overload, with texts a native function made.
  ASSERT_EQ(KLCfgSet(tree, "RecentOutput", "FileName", KL_CFG_TEXT, "tape2.dv", 9), 1);
  FakeHost::get().media.clear();
  const std::string wide = "word *w = KLLastExportedFile(); int r = KLBrowserAddMedia( w, w );";
  ASSERT_EQ(run(wide), 1) << msgs;
  EXPECT_EQ(integer("r"), 1);
  ASSERT_EQ(FakeHost::get().media.size(), 1u);
  EXPECT_EQ(FakeHost::get().media[0].folder, u"tape2.dv");
  EXPECT_EQ(FakeHost::get().media[0].file, u"tape2.dv");
  // Typed text may hand over only 16-bit texts of its own.
  KLScriptEnvRelease(key);
  ASSERT_EQ(run(wide, false), 1) << msgs;
  EXPECT_EQ(msgs, "");
  EXPECT_EQ(integer("r"), 0);
  EXPECT_EQ(FakeHost::get().media.size(), 1u);
  KLCfgClear(tree);
}

TEST_F(HostApi, HelpToolExitAndPictures)
{
  int widget = 0, forged = 0;
  FakeHost::get().widgets.insert(&widget);
  ASSERT_EQ(run("int a = KLHelp( " + hexOf(&widget) + ", \"tools.pdf\", \"capture\" );"
                "string none; int b = KLHelp( (address)0, none, none );"
                "int c = KLHelp( " + hexOf(&forged) + ", none, none );"),
            1)
      << msgs;
  EXPECT_EQ(integer("a"), 1);
  EXPECT_EQ(integer("b"), 1);
  EXPECT_EQ(integer("c"), 0);
  char first[128];
  std::snprintf(first, sizeof first, "manual %p tools.pdf capture", static_cast<void*>(&widget));
  EXPECT_EQ(FakeHost::get().calls, (std::vector<std::string>{first, "manual (nil) (null) (null)"}));

  // A tool run ends through the address of its record; others change nothing.
  static KLToolEntry* tool = [] {
    KLToolEntry* e = KLToolNew("Api Tool");
    e->Name = strdup("Test/Api Tool");
    KLToolRegister(e);
    return e;
  }();
  ASSERT_EQ(KLToolRun(tool, nullptr), 1);
  KLToolInstance* runRec = KLToolRuns();
  ASSERT_NE(runRec, nullptr);
  ASSERT_EQ(run("int f = KLToolExit( " + hexOf(&forged) + " );"), 1) << msgs;
  EXPECT_EQ(integer("f"), 1);
  EXPECT_EQ(KLToolRuns(), runRec);
  ASSERT_EQ(run("int e = KLToolExit( " + hexOf(&runRec->inst) + " );"), 1) << msgs;
  EXPECT_EQ(integer("e"), 1);
  EXPECT_NE(KLToolRuns(), runRec);

  // Pictures from XPM texts come from native callers only.
  static const char* const xpm[] = {"1 1 1 1", "a c #FF0000", "a"};
  KLPicture pic{};
  FakeHost::get().picture = &pic;
  FakeHost::get().calls.clear();
  ASSERT_EQ(run("unsigned *p = KLPicFromXPM( " + hexOf(xpm) + " );"), 1) << msgs;
  EXPECT_EQ(ptr("p"), &pic);
  ASSERT_EQ(run("unsigned *q = KLPicFromXPM( " + hexOf(xpm) + " );", false), 1) << msgs;
  EXPECT_EQ(ptr("q"), nullptr);
  EXPECT_EQ(FakeHost::get().calls, std::vector<std::string>{"xpm"});
}

// --- dead and made-up handles ------------------------------------------------------------------

TEST_F(HostApi, HandlesOfFreedObjectsAreRefused)
{
  KLProject* p = timeline();
  ASSERT_EQ(run("KLClip *c = KLClipCreateBySign( \"Api Params\" );"
                "int r = KVTimelineInsertClip( (KLProject *)" + hexOf(p) + ", 1, c, 0.0, 1.0 );"),
            1)
      << msgs;
  ASSERT_EQ(integer("r"), 1);
  auto* clip = static_cast<KLClip*>(ptr("c"));
  EXPECT_TRUE(KLHostClipAlive(clip));
  ASSERT_EQ(run("int a = KLParamSet( c, 0, 0, 5 );"), 1) << msgs;
  EXPECT_EQ(integer("a"), 1);
  tavFreeAllProjects();
  // The variable still holds the address of the freed clip and project.
  EXPECT_FALSE(KLHostClipAlive(clip));
  EXPECT_FALSE(KLHostProjectAlive(p));
  ASSERT_EQ(run("int b = KLParamSet( c, 0, 0, 5 ); int d = KVAddMediaTrack( (KLProject *)" + hexOf(p) + " );"),
            1)
      << msgs;
  EXPECT_EQ(integer("b"), 0);
  EXPECT_EQ(integer("d"), 0);
}

} // namespace
