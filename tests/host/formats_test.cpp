// The format registries, probing by extension and fetching frames, against
// small formats registered by the tests themselves. The registries are
// process-wide, so every test uses its own Signs and extensions.
#include "klcore.h"
#include "klformats.h"
#include "klmedia.h"
#include "klpicture.h"
#include "klproject.h"
#include "core/klinstance.h"
#include "host/klservices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Entries the tests made. The registries cannot give an entry back, so an
// earlier run's entries are retired before each test instead: no Sign, name
// or extension of theirs matches again.
std::vector<KLInputFormatEntry*> g_inputs;
std::vector<KLOutputFormatEntry*> g_outputs;

void retire(char*& text)
{
  std::free(text);
  text = strdup("retired");
}

template <class T>
bool made(const std::vector<T*>& list, const T* e)
{
  return std::find(list.begin(), list.end(), e) != list.end();
}

// Only what is still registered: refused and replaced entries are freed.
void retireEarlierEntries()
{
  for (KLInputFormatEntry* e = KLInputFormatFirst(); e; e = e->next) {
    if (!made(g_inputs, e)) continue;
    retire(e->sign);
    retire(e->name);
    KLInputFormatSetExts(e, "");
    // A file of any name is offered to every probe: a retired one takes none.
    e->Probe = nullptr;
  }
  KLOutputFormatEntry* first = nullptr;
  KLOutputFormatAttr(nullptr, "next", nullptr, &first, nullptr);
  for (KLOutputFormatEntry* e = first; e; e = e->next) {
    if (!made(g_outputs, e)) continue;
    retire(e->sign);
    retire(e->name);
  }
  g_inputs.clear();
  g_outputs.clear();
}

KLInputFormatEntry* inputFormat(const char* sign, const char* exts, uint32_t flags = 0,
                                uint32_t version = 1)
{
  KLInputFormatEntry* e = KLInputFormatNew(sign);
  g_inputs.push_back(e);
  EXPECT_NE(e, nullptr);
  KLInputFormatSetExts(e, exts);
  e->flags = flags;
  e->version = version;
  return e;
}

std::vector<std::string> signsInOrder(const char* prefix)
{
  std::vector<std::string> out;
  for (KLInputFormatEntry* e = KLInputFormatFirst(); e; e = e->next)
    if (std::strncmp(e->sign, prefix, std::strlen(prefix)) == 0) out.push_back(e->sign);
  return out;
}

// What the test formats saw of their last call.
struct Seen {
  int probes = 0, opens = 0, frames = 0, closes = 0;
  int kind = 0;
  bool contextOk = false;
  double time = -1, aspect = -1;
  int width = -1, height = -1;
  int sqcurrent = -1;
} seen;

void look(KLInstance* inst)
{
  seen.kind = inst->Context ? inst->Context->Kind : -1;
  seen.contextOk = inst->Context == &inst->CallContext && inst->Services == KLHostServiceTable();
}

// The search offers a file to every format, each probe reading the file
// itself; the test formats stand for that by their path: none reads a file
// under /unread/.
bool unread(const KLMedia* m) { return std::strstr(m->path, "/unread/") != nullptr; }

int probeVideo(KLInstance* inst, KLMedia* m)
{
  ++seen.probes;
  look(inst);
  if (unread(m)) return 0;
  // Streams land in later slots on purpose: the registry gathers them.
  m->stream[2].type = KL_STREAM_VIDEO;
  m->stream[2].base.timeBase = 10;
  m->start = 0;
  m->end = 8;
  return 1;
}

int probeAudio(KLInstance*, KLMedia* m)
{
  ++seen.probes;
  if (unread(m)) return 0;
  m->stream[1].type = KL_STREAM_AUDIO;
  return 1;
}

int probeNothing(KLInstance*, KLMedia*)
{
  ++seen.probes;
  return 1; // accepts but finds no stream
}

int probeRefuse(KLInstance*, KLMedia*)
{
  ++seen.probes;
  return 0;
}

int flip = 0;
// A format that takes every file its extension names, whatever it holds.
int probeByName(KLInstance* inst, KLMedia* m)
{
  ++seen.probes;
  char ext[KL_PATH_MAX];
  KLMediaExt(m, ext);
  bool named = false;
  for (KLInputFormatEntry* e = KLInputFormatFirst(); e && !named; e = e->next)
    for (char** x = e->exts; e->Probe == probeByName && x && *x && !named; ++x) named = KLStrCmpNoCase(*x, ext) == 0;
  if (!named) return 0;
  m->stream[0].type = KL_STREAM_VIDEO;
  m->stream[0].base.timeBase = 10;
  (void)inst;
  return 1;
}

int probeSometimes(KLInstance* inst, KLMedia* m)
{
  return (flip++ & 1) ? probeVideo(inst, m) : 0;
}

void* openOk(KLInstance* inst, KLMedia* m)
{
  ++seen.opens;
  look(inst);
  seen.time = inst->ClipTime;
  seen.width = inst->Width;
  seen.height = inst->Height;
  seen.aspect = inst->PixelAspect;
  seen.sqcurrent = m->sqcurrent;
  return m;
}

void* openFail(KLInstance*, KLMedia*)
{
  ++seen.opens;
  return nullptr;
}

KLPicture* frameOk(KLInstance*, void*, double)
{
  ++seen.frames;
  return KLPicCreate(4, 3, 32);
}

KLPicture* frameFail(KLInstance* inst, void*, double)
{
  ++seen.frames;
  const char text[] = "Frame 7 is damaged";
  inst->Context->ErrorText = static_cast<char*>(std::malloc(sizeof text));
  std::memcpy(inst->Context->ErrorText, text, sizeof text);
  return nullptr;
}

void closeOk(KLInstance*, void*) { ++seen.closes; }

int lineDoubledField = -1;
int lineDouble(KLPicture*, int field)
{
  lineDoubledField = field;
  return 1;
}

struct Formats : ::testing::Test {
  void SetUp() override
  {
    seen = Seen{};
    retireEarlierEntries();
  }
};

struct Frame {
  KLPicture* pic = nullptr;
  char msg[256] = "untouched";
  Frame(KLMedia* m, double t = 0.5, int w = 320, int h = 240, double aspect = 1.0)
  {
    pic = KLMediaGetFrame(m, msg, sizeof msg, t, w, h, aspect);
  }
  ~Frame() { KLPicDestroy(pic); }
};

KLMedia* mediaFor(const char* path)
{
  KLMedia* m = KLMediaCreate(0);
  std::strcpy(m->path, path);
  return m;
}

} // namespace

TEST_F(Formats, InputPlacementByFlags)
{
  ASSERT_EQ(KLInputFormatRegister(inputFormat("place a", "pl")), 1);
  ASSERT_EQ(KLInputFormatRegister(inputFormat("place b", "pl", KL_IFORMAT_FIRST)), 1);
  ASSERT_EQ(KLInputFormatRegister(inputFormat("place c", "pl", KL_IFORMAT_EARLY)), 1);
  ASSERT_EQ(KLInputFormatRegister(inputFormat("place d", "pl", KL_IFORMAT_FIRST)), 1);
  ASSERT_EQ(KLInputFormatRegister(inputFormat("place e", "pl", KL_IFORMAT_EARLY)), 1);
  ASSERT_EQ(KLInputFormatRegister(inputFormat("place f", "pl")), 1);
  EXPECT_EQ(signsInOrder("place"),
            (std::vector<std::string>{"place d", "place b", "place e", "place c", "place a",
                                      "place f"}));
  EXPECT_EQ(std::string(KLInputFormatFirst()->sign), "place d");
  EXPECT_EQ(KLInputFormatFirst()->active, 1);

  // Probing follows the same order: the 0x200 entry is tried first.
  for (const char* s : {"place a", "place b", "place c", "place d", "place e", "place f"})
    KLInputFormatFind(s)->Probe = probeRefuse;
  KLInputFormatFind("place e")->Probe = probeVideo;
  KLInputFormatFind("place d")->Probe = probeVideo;
  KLMedia* m = mediaFor("/x/clip.pl");
  EXPECT_EQ(std::string(KLInputFormatFindByMedia(nullptr, m)->sign), "place d");
  m->flags = 0;
  KLInputFormatFind("place d")->Probe = probeRefuse;
  seen.probes = 0;
  EXPECT_EQ(std::string(KLInputFormatFindByMedia(nullptr, m)->sign), "place e");
  EXPECT_EQ(seen.probes, 3); // d, b, then e
  KLSafeFree(m);
}

TEST_F(Formats, InputVersionRule)
{
  KLInputFormatEntry* v2 = inputFormat("versioned", "vv", 0, 2);
  ASSERT_EQ(KLInputFormatRegister(v2), 1);
  KLInputFormatEntry* same = inputFormat("versioned", "vv", 0, 2);
  EXPECT_EQ(KLInputFormatRegister(same), 0); // an equal version is refused
  KLInputFormatFree(same);
  KLInputFormatEntry* lower = inputFormat("versioned", "vv", 0, 1);
  EXPECT_EQ(KLInputFormatRegister(lower), 0);
  KLInputFormatFree(lower);
  EXPECT_EQ(KLInputFormatFind("versioned"), v2);
  v2->icon = KLPicCreate(16, 16, 32); // freed with its entry (the leak checker sees it otherwise)
  KLInputFormatEntry* v3 = inputFormat("versioned", "vv", 0, 3);
  ASSERT_EQ(KLInputFormatRegister(v3), 1); // the lower one is removed and freed
  EXPECT_EQ(KLInputFormatFind("versioned"), v3);
  EXPECT_EQ(signsInOrder("versioned"), std::vector<std::string>{"versioned"});
  EXPECT_EQ(KLInputFormatFind("Versioned"), nullptr); // Signs compare exactly
}

TEST_F(Formats, InputAttributes)
{
  KLInputFormatEntry* e = inputFormat("attr fmt", " avi, MOV;;mpg ");
  e->name = strdup("Attribute format");
  e->Probe = probeVideo;
  e->VideoOpen = openOk;
  e->version = 7;
  ASSERT_EQ(KLInputFormatRegister(e), 1);
  EXPECT_EQ(e->extCount, 4);
  char text[KL_PATH_MAX];
  intptr_t v = 0;
  ASSERT_EQ(KLInputFormatAttr(e, "NAME", text, nullptr, nullptr), 1);
  EXPECT_STREQ(text, "Attribute format");
  ASSERT_EQ(KLInputFormatAttr(e, "exts", text, nullptr, nullptr), 1);
  EXPECT_STREQ(text, " avi, MOV;;mpg ");
  ASSERT_EQ(KLInputFormatAttr(e, "ext", text, nullptr, nullptr), 1);
  EXPECT_STREQ(text, "avi");
  v = 2;
  ASSERT_EQ(KLInputFormatAttr(e, "ext", text, nullptr, &v), 1);
  EXPECT_STREQ(text, "mpg");
  v = 3;
  EXPECT_EQ(KLInputFormatAttr(e, "ext", text, nullptr, &v), 0);
  v = -1;
  EXPECT_EQ(KLInputFormatAttr(e, "ext", text, nullptr, &v), 0);
  ASSERT_EQ(KLInputFormatAttr(e, "ver", nullptr, nullptr, &v), 1);
  EXPECT_EQ(v, 7);
  ASSERT_EQ(KLInputFormatAttr(e, "videoopen", nullptr, nullptr, &v), 1);
  EXPECT_EQ(v, reinterpret_cast<intptr_t>(&openOk));
  ASSERT_EQ(KLInputFormatAttr(e, "videoclose", nullptr, nullptr, &v), 1);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(KLInputFormatAttr(e, "nokey", text, nullptr, &v), 0);

  KLInputFormatEntry* found = nullptr;
  ASSERT_EQ(KLInputFormatAttr(nullptr, "next", nullptr, &found, nullptr), 1);
  EXPECT_EQ(found, KLInputFormatFirst());
  KLMedia* m = mediaFor("/a/b.MOV");
  v = reinterpret_cast<intptr_t>(m);
  ASSERT_EQ(KLInputFormatAttr(e, "findbymedia", nullptr, &found, &v), 1);
  EXPECT_EQ(found, e);
  KLSafeFree(m);
  EXPECT_EQ(KLInputFormatNextActive(nullptr), KLInputFormatFirst());
}

TEST_F(Formats, ProbeGathersStreamsAndRemembersTheFormat)
{
  KLInputFormatEntry* refuse = inputFormat("probe refuse", "prb");
  refuse->Probe = probeRefuse;
  KLInputFormatEntry* none = inputFormat("probe none", "prb");
  none->Probe = probeNothing;
  KLInputFormatEntry* noProbe = inputFormat("probe without", "prb");
  KLInputFormatEntry* good = inputFormat("probe good", "x prb");
  good->Probe = probeVideo;
  for (auto* e : {refuse, none, noProbe, good}) ASSERT_EQ(KLInputFormatRegister(e), 1);

  KLMedia* m = mediaFor("/media/Clip.PRB");
  m->stream[3].type = KL_STREAM_AUDIO; // cleared before each probe
  m->t0 = m->t2 = 5;
  ASSERT_EQ(KLInputFormatFindByMedia(nullptr, m), good);
  EXPECT_EQ(seen.probes, 3);
  EXPECT_EQ(seen.kind, KL_CALL_INPUT_FORMAT);
  EXPECT_TRUE(seen.contextOk);
  EXPECT_EQ(m->entry, good);
  EXPECT_STREQ(m->format, "probe good");
  EXPECT_EQ(m->streams, 1);
  EXPECT_EQ(m->stream[0].type, KL_STREAM_VIDEO);
  EXPECT_EQ(m->stream[2].type, 0);
  EXPECT_EQ(m->stream[3].type, 0);
  EXPECT_EQ(m->flags, uint32_t(KL_STREAM_VIDEO));
  // Only the type word moved; the properties stay where the probe put them.
  EXPECT_EQ(m->stream[2].base.timeBase, 10);
  // t0 equal to t2: the times are taken from start and end.
  EXPECT_EQ(m->t0, 0);
  EXPECT_EQ(m->t1, 0);
  EXPECT_EQ(m->t2, 8);

  // A known format text with flags set finds the format without probing.
  seen.probes = 0;
  m->entry = nullptr;
  EXPECT_EQ(KLInputFormatFindByMedia(nullptr, m), good);
  EXPECT_EQ(seen.probes, 0);
  EXPECT_EQ(m->entry, good);

  // Starting from a given entry skips the ones before it.
  m->flags = 0;
  EXPECT_EQ(KLInputFormatFindByMedia(good, m), good);
  KLSafeFree(m);
  // A file no format reads, of a type none declares: every probe was asked.
  m = mediaFor("/unread/none.zzz");
  seen.probes = 0;
  EXPECT_EQ(KLInputFormatFindByMedia(nullptr, m), nullptr);
  EXPECT_EQ(seen.probes, 3);
  EXPECT_EQ(m->flags, 0u);
  KLSafeFree(m);
}

// The formats that declare a file's extension are asked first, in registry
// order, then every other format in registry order: what the file holds
// decides, whatever its name says.
TEST_F(Formats, ContentDecidesAfterTheDeclaredFormats)
{
  // Placed at the registry's head, so earlier tests' formats come later.
  KLInputFormatEntry* named = inputFormat("content named", "cnn", KL_IFORMAT_FIRST);
  named->Probe = probeRefuse;
  KLInputFormatEntry* reader = inputFormat("content reader", "", KL_IFORMAT_FIRST);
  reader->Probe = probeVideo;
  KLInputFormatEntry* second = inputFormat("content second", "", KL_IFORMAT_FIRST);
  second->Probe = probeAudio;
  KLInputFormatEntry* late = inputFormat("content late", "cnl");
  late->Probe = probeAudio;
  for (auto* e : {late, second, reader, named}) ASSERT_EQ(KLInputFormatRegister(e), 1);
  ASSERT_EQ(KLInputFormatFirst(), named);

  struct Case {
    const char* path;
    KLInputFormatEntry* found;
    int probes; // how many formats were asked before one took it
  } cases[] = {
      {"/m/clip.mp4", reader, 2},    // no format declares the type: the content pass, in order
      {"/m/clip.cnn", reader, 2},    // the declared one cannot read it: it does not stop the others
      {"/m/clip.CNL", late, 1},      // a declared format is asked before the earlier ones
      {"/m/no-extension", reader, 2},
  };
  for (const Case& c : cases) {
    KLMedia* m = mediaFor(c.path);
    seen.probes = 0;
    EXPECT_EQ(KLInputFormatFindByMedia(nullptr, m), c.found) << c.path;
    EXPECT_EQ(seen.probes, c.probes) << c.path;
    EXPECT_EQ(m->entry, c.found) << c.path;
    EXPECT_STREQ(m->format, c.found->sign) << c.path;
    KLSafeFree(m);
  }
}

// A format that claims a file by its extension but cannot open it hands the
// file on to one that reads its content; one that opens nothing anywhere
// still ends the retries.
TEST_F(Formats, AFailedOpenHandsTheFileOn)
{
  KLInputFormatEntry* claims = inputFormat("handon claims", "hnd", KL_IFORMAT_FIRST);
  claims->Probe = probeByName;
  claims->VideoOpen = openFail;
  claims->VideoGetFrame = frameOk;
  KLInputFormatEntry* reads = inputFormat("handon reads", "", KL_IFORMAT_FIRST);
  reads->Probe = probeVideo;
  reads->VideoOpen = openOk;
  reads->VideoGetFrame = frameOk;
  reads->VideoClose = closeOk;
  for (auto* e : {reads, claims}) ASSERT_EQ(KLInputFormatRegister(e), 1);
  ASSERT_EQ(KLInputFormatFirst(), claims);

  KLMedia* m = mediaFor("/m/clip.hnd");
  {
    Frame f(m);
    EXPECT_NE(f.pic, nullptr) << f.msg;
    EXPECT_STREQ(f.msg, "");
  }
  EXPECT_EQ(m->entry, reads);
  EXPECT_EQ(seen.opens, 2);
  KLSafeFree(m);

  // Nothing else reads it: the open's failure is the answer.
  m = mediaFor("/unread/clip.hnd");
  seen.opens = 0;
  {
    Frame f(m);
    EXPECT_EQ(f.pic, nullptr);
    EXPECT_STREQ(f.msg, "Media Open() failed");
  }
  EXPECT_EQ(seen.opens, 1);
  KLSafeFree(m);
}

TEST_F(Formats, FrameErrors)
{
  KLInputFormatEntry* audio = inputFormat("frame audio", "fra");
  audio->Probe = probeAudio;
  audio->VideoOpen = openOk;
  audio->VideoGetFrame = frameOk;
  KLInputFormatEntry* noFrame = inputFormat("frame noframe", "frn");
  noFrame->Probe = probeVideo;
  noFrame->VideoOpen = openOk;
  KLInputFormatEntry* failing = inputFormat("frame failing", "frf");
  failing->Probe = probeVideo;
  failing->VideoOpen = openOk;
  failing->VideoGetFrame = frameFail;
  failing->VideoClose = closeOk;
  KLInputFormatEntry* noOpen = inputFormat("frame noopen", "fro");
  noOpen->Probe = probeByName;
  noOpen->VideoOpen = openFail;
  noOpen->VideoGetFrame = frameOk;
  for (auto* e : {audio, noFrame, failing, noOpen}) ASSERT_EQ(KLInputFormatRegister(e), 1);

  struct Case {
    const char* path;
    const char* message;
  } cases[] = {
      {"/unread/file.unknownext", "Unknown media format"},
      {"", "Media file name not specified"},
      {"/m/a.fra", "Media doesn't contain video"},
      {"/m/a.frn", "Bad format casting [Open, GetFrame, Close]"},
      {"/m/a.frf", "Frame 7 is damaged"},
      {"/unread/a.fro", "Media Open() failed"},
  };
  for (const Case& c : cases) {
    KLMedia* m = mediaFor(c.path);
    Frame f(m);
    EXPECT_EQ(f.pic, nullptr) << c.path;
    EXPECT_STREQ(f.msg, c.message) << c.path;
    KLSafeFree(m);
  }
  EXPECT_EQ(seen.closes, 1); // the failing frame's handle was closed

  // A message buffer too small for the text gets what fits.
  KLMedia* m = mediaFor("");
  char tiny[6];
  EXPECT_EQ(KLMediaGetFrame(m, tiny, sizeof tiny, 0, 1, 1, 1), nullptr);
  EXPECT_STREQ(tiny, "Media");
  KLSafeFree(m);
}

TEST_F(Formats, FrameIsFetchedWithTheCallsValues)
{
  KLInputFormatEntry* e = inputFormat("frame good", "frg");
  e->Probe = probeVideo;
  e->VideoOpen = openOk;
  e->VideoGetFrame = frameOk;
  e->VideoClose = closeOk;
  ASSERT_EQ(KLInputFormatRegister(e), 1);
  KLMedia* m = mediaFor("/m/pic.frg");
  {
    Frame f(m, 1.25, 720, 576, 1.0925);
    ASSERT_NE(f.pic, nullptr);
    EXPECT_STREQ(f.msg, "");
    EXPECT_EQ(f.pic->Width, 4);
  }
  EXPECT_EQ(seen.opens, 1);
  EXPECT_EQ(seen.frames, 1);
  EXPECT_EQ(seen.closes, 1);
  EXPECT_EQ(seen.kind, KL_CALL_INPUT_FORMAT);
  EXPECT_TRUE(seen.contextOk);
  EXPECT_EQ(seen.time, 1.25);
  EXPECT_EQ(seen.width, 720);
  EXPECT_EQ(seen.height, 576);
  EXPECT_EQ(seen.aspect, 1.0925);

  // A sequence: the image number follows the time and the video time base
  // (10 from the probe; the video stream is slot 0 after probing).
  m->digits = 3;
  m->sqfrom = 5;
  m->sqto = 20;
  m->stream[0].base.timeBase = 10;
  struct Case {
    double t;
    int current;
  } cases[] = {{0.0, 5}, {0.35, 8}, {0.29995, 8}, {1.5, 20}, {-3, 5}};
  for (const Case& c : cases) {
    Frame f(m, c.t);
    ASSERT_NE(f.pic, nullptr);
    EXPECT_EQ(m->sqcurrent, c.current) << c.t;
    EXPECT_EQ(seen.sqcurrent, c.current) << c.t;
  }

  // An interlaced stream is line-doubled through the service table.
  KLHostServices* services = KLHostServiceTable();
  auto saved = services->KLPicLineDouble;
  services->KLPicLineDouble = lineDouble;
  for (int fields : {1, 2}) {
    m->stream[0].fields = fields;
    Frame f(m);
    EXPECT_EQ(lineDoubledField, fields - 1);
  }
  services->KLPicLineDouble = saved;
  KLSafeFree(m);
}

TEST_F(Formats, FrameFallsBackToAnotherFormat)
{
  KLInputFormatEntry* broken = inputFormat("fallback broken", "fbz");
  broken->Probe = probeVideo;
  broken->VideoOpen = openFail;
  broken->VideoGetFrame = frameOk;
  KLInputFormatEntry* good = inputFormat("fallback good", "fbk");
  good->Probe = probeVideo;
  good->VideoOpen = openOk;
  good->VideoGetFrame = frameOk;
  ASSERT_EQ(KLInputFormatRegister(broken), 1);
  ASSERT_EQ(KLInputFormatRegister(good), 1);

  // The media remembers the broken format (read from a project, say).
  KLMedia* m = mediaFor("/m/movie.fbk");
  KLMediaAddStream(m, KL_STREAM_VIDEO);
  m->entry = broken;
  std::strcpy(m->format, "fallback broken");
  Frame f(m);
  ASSERT_NE(f.pic, nullptr) << f.msg;
  EXPECT_EQ(seen.opens, 2);
  EXPECT_EQ(m->entry, good);
  EXPECT_STREQ(m->format, "fallback good");
  KLSafeFree(m);
}

TEST_F(Formats, RetriesEndWhenAFormatComesBackAgain)
{
  // x accepts every other probe, y always; both fail to open. Without a
  // memory of tried formats the lookups would alternate x, y, x, ... forever.
  KLInputFormatEntry* x = inputFormat("alternate x", "alt");
  x->Probe = probeSometimes;
  x->VideoOpen = openFail;
  x->VideoGetFrame = frameOk;
  KLInputFormatEntry* y = inputFormat("alternate y", "alt");
  y->Probe = probeVideo;
  y->VideoOpen = openFail;
  y->VideoGetFrame = frameOk;
  ASSERT_EQ(KLInputFormatRegister(x), 1);
  ASSERT_EQ(KLInputFormatRegister(y), 1);
  KLMedia* m = mediaFor("/m/a.alt");
  KLMediaAddStream(m, KL_STREAM_VIDEO);
  m->entry = x;
  flip = 0;
  Frame f(m);
  EXPECT_EQ(f.pic, nullptr);
  EXPECT_STREQ(f.msg, "Media Open() failed");
  EXPECT_EQ(seen.opens, 2);
  KLSafeFree(m);
}

TEST_F(Formats, OutputRegistryVersionsAndUniqueNames)
{
  auto make = [](const char* sign, const char* name, uint32_t version) {
    KLOutputFormatEntry* e = KLOutputFormatNew(sign);
    g_outputs.push_back(e);
    e->name = strdup(name);
    e->version = version;
    return e;
  };
  KLOutputFormatEntry* a = make("out a", "Movie file", 1);
  KLOutputFormatEntry* b = make("out b", "Movie file", 1);
  KLOutputFormatEntry* c = make("out c", "Movie file", 1);
  for (auto* e : {a, b, c}) EXPECT_EQ(KLOutputFormatRegister(e), 1);
  EXPECT_STREQ(a->name, "Movie file");
  EXPECT_STREQ(b->name, "Movie file [2]");
  EXPECT_STREQ(c->name, "Movie file [3]");

  // Versions of one Sign, compared as unsigned numbers.
  KLOutputFormatEntry* v3 = make("out v", "Versioned", 3);
  KLOutputFormatEntry* v1 = make("out v", "Versioned one", 1);
  KLOutputFormatEntry* v2 = make("out v", "Versioned two", 2);
  KLOutputFormatEntry* big = make("out v", "Versioned big", 0x80000000u);
  for (auto* e : {v3, v1, v2}) KLOutputFormatRegister(e);
  EXPECT_EQ(KLOutputFormatFind(nullptr, "out v"), v3);
  EXPECT_EQ(v3->next, v2);
  EXPECT_EQ(v2->next, v1);
  EXPECT_EQ(v3->active, 1);
  EXPECT_EQ(v2->active, 0);
  KLOutputFormatRegister(big);
  EXPECT_EQ(KLOutputFormatFind(nullptr, "out v"), big);
  EXPECT_EQ(big->active, 1);
  EXPECT_EQ(v3->active, 0);
  EXPECT_EQ(KLOutputFormatFind(v3, "out v"), v3);
  EXPECT_EQ(KLOutputFormatFind(nullptr, "OUT V"), nullptr);

  char text[KL_PATH_MAX];
  intptr_t v = 0;
  KLOutputFormatEntry* found = nullptr;
  EXPECT_EQ(KLOutputFormatAttr(b, "name", text, nullptr, nullptr), 1);
  EXPECT_STREQ(text, "Movie file [2]");
  EXPECT_EQ(KLOutputFormatAttr(b, "ext", text, nullptr, nullptr), 0); // no FileExt
  std::strcpy(b->fileExt, "mov");
  EXPECT_EQ(KLOutputFormatAttr(b, "ext", text, nullptr, nullptr), 1);
  EXPECT_STREQ(text, "mov");
  EXPECT_EQ(KLOutputFormatAttr(b, "ver", nullptr, nullptr, &v), 1);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(KLOutputFormatAttr(b, "sign", text, nullptr, &v), 0); // served, but a 32-bit pointer
  EXPECT_STREQ(text, "out b");
  EXPECT_EQ(KLOutputFormatAttr(nullptr, "next", nullptr, &found, nullptr), 1);
  EXPECT_EQ(found, big); // the newest Sign's entry heads the registry
  EXPECT_EQ(KLOutputFormatAttr(b, "next", nullptr, &found, nullptr), 1);
  EXPECT_EQ(found, b->next);
}

namespace {
int geoSeenWidth = 0;
int geoLoadOk(KLInstance* inst, KLMedia*)
{
  geoSeenWidth = inst->Width;
  return inst->CallContext.Project != nullptr && inst->CallContext.Kind == KL_CALL_INPUT_FORMAT;
}
int geoLoadFail(KLInstance* inst, KLMedia*)
{
  inst->CallContext.ErrorText = strdup("no shapes in file");
  return 0;
}
} // namespace

TEST_F(Formats, GeometryLoadsIntoANewProject)
{
  KLInputFormatEntry* plain = inputFormat("geo plain", "gxa");
  plain->Probe = probeVideo; // accepts, but cannot load geometry
  KLInputFormatEntry* loader = inputFormat("geo loader", "gxa");
  loader->Probe = probeNothing;
  loader->GeoLoad = geoLoadOk;
  KLInputFormatEntry* failing = inputFormat("geo failing", "gxf");
  failing->Probe = probeNothing;
  failing->GeoLoad = geoLoadFail;
  for (auto* e : {plain, loader, failing}) ASSERT_EQ(KLInputFormatRegister(e), 1);

  char msg[64];
  KLMedia* none = mediaFor("/m/shapes.gxa");
  EXPECT_EQ(KLMediaLoadGeometry(none, msg, sizeof msg), nullptr); // no geometry stream
  EXPECT_STREQ(msg, "");
  KLSafeFree(none);

  // The remembered format cannot load geometry: the first one that accepts
  // the file and can does, with a kind-5 call of 320 x 240.
  KLMedia* m = mediaFor("/m/shapes.gxa");
  KLMediaAddStream(m, KL_STREAM_GEOMETRY);
  m->entry = plain;
  KLProject* p = KLMediaLoadGeometry(m, msg, sizeof msg);
  ASSERT_NE(p, nullptr) << msg;
  EXPECT_EQ(geoSeenWidth, 320);
  EXPECT_EQ(m->entry, plain); // probing did not change the caller's descriptor
  KLProjectFree(p);

  m->entry = failing;
  EXPECT_EQ(KLMediaLoadGeometry(m, msg, sizeof msg), nullptr);
  EXPECT_STREQ(msg, "no shapes in file");
  KLSafeFree(m);
}
