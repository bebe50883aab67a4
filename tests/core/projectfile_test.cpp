// The project file: a whole file of timelines written, read and written again
// byte for byte, the chunk tree's ids, order and sizes, the view chunks
// through a fake of the timeline editor's records, damaged and unknown
// chunks, older clip chunks, changed class forms and the safe save.
#include "chunkcheck.h"
#include "core/klchunk.h"
#include "core/klclipparam.h"
#include "core/klgeo.h"
#include "core/klprojectfile.h"
#include "core/klvalues.h"
#include "modeltest.h"
#include "valuesfixture.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, uint16_t v)
{
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32(Bytes& b, uint32_t v)
{
  for (int k = 0; k < 4; ++k) b.push_back(uint8_t(v >> (8 * k)));
}
void putF64(Bytes& b, double d)
{
  uint64_t v;
  std::memcpy(&v, &d, 8);
  for (int k = 0; k < 8; ++k) b.push_back(uint8_t(v >> (8 * k)));
}
Bytes chunk(uint16_t id, const Bytes& body)
{
  Bytes b;
  put16(b, id);
  put32(b, uint32_t(body.size() + 6));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
Bytes text(uint16_t id, const std::string& s)
{
  Bytes body(s.begin(), s.end());
  body.push_back(0);
  return chunk(id, body);
}
Bytes cat(std::initializer_list<Bytes> parts)
{
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
uint16_t idAt(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t sizeAt(const Bytes& b, size_t at)
{
  return b[at + 2] | b[at + 3] << 8 | b[at + 4] << 16 | uint32_t(b[at + 5]) << 24;
}

// The chunk tree as text: "id:size" for leaves, "id:size[...]" for the
// chunks that hold sub-chunks (a track view after its 10 fixed bytes).
std::string tree(const Bytes& b, size_t from, size_t to)
{
  std::string out;
  while (from + 6 <= to) {
    const uint16_t id = idAt(b, from);
    const uint32_t size = sizeAt(b, from);
    char head[32];
    std::snprintf(head, sizeof head, "%s%04X:%u", out.empty() ? "" : " ", id, size);
    out += head;
    size_t inner = 0;
    switch (id) {
    case 0xBF00: case 0xBF01: case 0xBF02: case 0xCF06: case 0xBF11: case 0xCF3D:
      inner = 6;
      break;
    case 0xCF3E:
      inner = 16;
      break;
    default:
      break;
    }
    if (inner && size > inner) out += "[" + tree(b, from + inner, from + size) + "]";
    if (size < 6) break;
    from += size;
  }
  return out;
}

// Where two byte strings first differ, with the chunk trees, for messages.
std::string firstDifference(const Bytes& a, const Bytes& b)
{
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  if (i == a.size() && i == b.size()) return "same";
  return "first difference at byte " + std::to_string(i) + " of " + std::to_string(a.size()) + "/" +
         std::to_string(b.size()) + "\n" + tree(a, 0, a.size()) + "\n" + tree(b, 0, b.size());
}

Bytes fileBytes(FILE* f)
{
  fflush(f);
  Bytes out;
  std::fseek(f, 0, SEEK_END);
  out.resize(size_t(std::ftell(f)));
  std::rewind(f);
  if (!out.empty()) {
    EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
  }
  return out;
}

// The timeline editor's records, faked: each new track and clip gets a view
// no other has, so that a view read back from a file shows.
struct Records {
  std::deque<KLTrackView> tracks;
  std::deque<KLClipView> clips;
  std::map<const KLProject*, uint32_t> zoom; // what the fake timeline view carries
  std::vector<uint16_t> tailMet;
  int counter = 0;
};
Records* g_records = nullptr;

int trackGuiHook(KLHookRecord* r)
{
  auto* t = static_cast<KLTrack*>(r->object);
  if (r->action == KL_HOOK_CREATED) {
    const int16_t n = int16_t(++g_records->counter);
    g_records->tracks.push_back({n, int16_t(n + 1), int16_t(100 + n), int16_t(50 + n), 1, uint8_t(n)});
    t->gui = &g_records->tracks.back();
  } else if (r->action == KL_HOOK_FREED) {
    t->gui = nullptr;
  }
  return 1;
}

int clipGuiHook(KLHookRecord* r)
{
  auto* c = static_cast<KLClip*>(r->object);
  if (r->action == KL_HOOK_CREATED) {
    const int16_t n = int16_t(++g_records->counter);
    KLClipView v{};
    v.x = n;
    v.y = int16_t(-n);
    v.width = 300;
    v.height = int16_t(200 + n);
    v.value = float(n) / 4;
    v.iconMode = int16_t(0x81);
    v.open = n & 1;
    v.flag = uint8_t(n);
    v.flag2 = uint8_t(n * 3);
    v.partner = uint32_t(n) * 11;
    v.centre = c->start + (c->end - c->start) / 3;
    g_records->clips.push_back(v);
    c->gui = &g_records->clips.back();
  } else if (r->action == KL_HOOK_FREED) {
    c->gui = nullptr;
  }
  return 1;
}

const KLViewRecords kFakeViews = {
    [](const KLTrack* t, KLTrackView* v) { *v = *static_cast<KLTrackView*>(t->gui); },
    [](KLTrack* t, const KLTrackView* v) { *static_cast<KLTrackView*>(t->gui) = *v; },
    [](const KLClip* c, KLClipView* v) { *v = *static_cast<KLClipView*>(c->gui); },
    [](KLClip* c, const KLClipView* v, uint32_t parts) {
      auto* rec = static_cast<KLClipView*>(c->gui);
      const KLClipView keep = *rec;
      *rec = *v;
      if (!(parts & KL_CLIP_VIEW_FLAG2)) rec->flag2 = keep.flag2;
      if (!(parts & KL_CLIP_VIEW_CENTRE)) rec->centre = keep.centre;
      if (!(parts & KL_CLIP_VIEW_PARTNER)) rec->partner = keep.partner;
    },
    [](FILE* f, const KLProject* p) -> int64_t {
      const uint32_t z = g_records->zoom[p];
      if (!f) return 10;
      return KLChunkWriteHeader(f, 0xCF41, 10) && KLWriteU32(f, z);
    },
    [](FILE* f, KLProject* p) {
      KLChunkHeader h;
      uint32_t z;
      if (!KLChunkReadHeader(f, &h) || !KLReadU32(f, &z)) return 0;
      g_records->zoom[p] = z;
      return 1;
    },
    [](FILE* f) -> int64_t {
      if (!f) return 7 + 6;
      return KLChunkWriteHeader(f, 0xCF20, 7) && KLWriteU8(f, 0x42) &&
             KLChunkWriteHeader(f, 0xCF48, 6);
    },
    [](FILE*, uint16_t id) { g_records->tailMet.push_back(id); },
};

KLEffectClass* everyClass()
{
  static KLEffectClass* cls = [] {
    KLEffectClass* c = makeClass("pf-every", 'v', "Test/Every");
    addEveryType(&c->df);
    KLEffectRegister(c);
    return c;
  }();
  return cls;
}

KLEffectClass* smallClass()
{
  static KLEffectClass* cls = [] {
    KLEffectClass* c = makeClass("pf-small", 'v', "Test/Small");
    KLDataFormAddField(&c->df, KLDF_LONG, "n", 1);
    KLEffectRegister(c);
    return c;
  }();
  return cls;
}

class ProjectFileTest : public ModelTest {
protected:
  void SetUp() override
  {
    ModelTest::SetUp();
    g_records = &records;
    KLHookTrackGui = trackGuiHook;
    KLHookClipGui = clipGuiHook;
    KLViewRecordsInstall(&kFakeViews);
  }
  void TearDown() override
  {
    ModelTest::TearDown();
    KLViewRecordsInstall(nullptr);
    g_records = nullptr;
  }

  // Writes the timelines as a whole file; its bytes.
  static Bytes writeFile(std::vector<KLProject*> timelines)
  {
    FILE* f = std::tmpfile();
    EXPECT_EQ(KLProjectFileWrite(f, timelines.data(), int(timelines.size())), 1);
    Bytes out = fileBytes(f);
    std::fclose(f);
    return out;
  }
  static int readFile(const Bytes& bytes, std::vector<KLProject*>* out, std::string* error)
  {
    int r = 0;
    WithChunkFile(bytes, [&](FILE* f) { r = KLProjectFileRead(f, out, error); });
    return r;
  }
  // Reads one project chunk from the bytes.
  static KLProject* readProject(const Bytes& bytes)
  {
    KLProject* p = nullptr;
    WithChunkFile(bytes, [&](FILE* f) { p = KLProjectRead(f); });
    return p;
  }
  static Bytes projectBytes(KLProject* p)
  {
    Bytes out;
    EXPECT_TRUE(ChunkSizePassMatches([p](FILE* f) { return KLProjectWrite(p, f); }, &out));
    return out;
  }

  // A clip of the every-type class with all its values set.
  KLClip* everyClip(KLTrack* track, double s, double e, KLTrack* input, KLGeo* g1, KLGeo* g2)
  {
    KLClip* c = place(everyClass(), track, s, e);
    EXPECT_NE(c, nullptr);
    fillEveryType(&c->cls->df, c->values, input, g1, g2);
    static_cast<KLClipView*>(c->gui)->centre = s + (e - s) / 4;
    return c;
  }

  // Timeline A: a video group with geometry, clips of every field type and a
  // nested group of its own; an audio group. Timeline B: a clip showing A.
  void buildTimelines(KLProject** a, KLProject** b)
  {
    KLProject* A = KLProjectNew();
    std::strcpy(A->name, "Timeline 1");
    // The video group's track lies below the audio group's.
    KLTrack* video = KLProjectAddTrack(A);
    KLTrack* audio = KLProjectAddTrack(A);
    KLProject* vg = nullptr;
    KLProject* ag = nullptr;
    group(video, 0, 10, &vg);
    group(audio, 0, 10, &ag);
    static_cast<KLClipView*>(video->clips->gui)->centre = 2;
    static_cast<KLClipView*>(audio->clips->gui)->centre = 7;

    KLTrack* v0 = KLProjectAddTrack(vg);
    KLTrack* v1 = KLProjectAddTrack(vg);
    KLTrack* mix = KLProjectAddTrack(vg);
    v1->content = KL_CONTENT_VIDEO;
    mix->kind = KL_TRACK_MIXING;
    mix->content = KL_CONTENT_VIDEO;
    KLTrackRename(mix, "V1");
    KLTrackRename(v0, nullptr);

    KLGeo* g = KLGeoGroupNew(vg, "Group", 0);
    const double p0[3] = {1, 2, 0}, p1[3] = {5, -3, 0};
    KLGeo* a0 = KLGeoVertexNew(vg, "Vertex", 0, p0);
    KLGeo* a1 = KLGeoVertexNew(vg, "Vertex", 0, p1);
    KLGeo* contour = KLGeoContourNew(vg, "Contour", 0);
    KLGeoContourAddVertex(contour, a0);
    KLGeoContourAddVertex(contour, a1);
    KLGeoContourClose(contour);
    KLGeoGroupAdd(g, contour);
    KLGeoSetParent(g, contour, 0);
    contour->display[0] = contour->display[2] = 1;
    contour->word = 0x5151;

    everyClip(v0, 0, 4, nullptr, g, contour);
    everyClip(v1, 1, 3, v0, a0, a1);
    everyClip(v1, 3, 8.5, KLPrevTrackMarker(), contour, g);
    KLProject* inner = nullptr;
    group(mix, 2, 6, &inner);
    KLTrack* i0 = KLProjectAddTrack(inner);
    KLClip* small = place(smallClass(), i0, 0.5, 1.5);
    *static_cast<int32_t*>(KLDataElement(&small->cls->df, small->values, 0, 0)) = 99;
    KLTrack* s0 = KLProjectAddTrack(ag);
    s0->content = KL_CONTENT_SOUND;

    KLProject* B = KLProjectNew();
    std::strcpy(B->name, "Timeline 2");
    KLTrack* bt = KLProjectAddTrack(B);
    KLClip* linked = place(KLSuperclipClass(), bt, 1, 5);
    linked->nested = A;
    linked->linked = 1;
    linked->sourceStart = 2;
    linked->sourceEnd = 6;
    A->flags |= KL_PROJECT_SHARED;
    records.zoom[A] = 17;
    records.zoom[B] = 4;
    *a = A;
    *b = B;
  }

  Records records;
};

} // namespace

TEST_F(ProjectFileTest, ChunkTreeOfASmallTimeline)
{
  KLProject* p = KLProjectNew();
  std::strcpy(p->name, "T");
  KLTrack* t = KLProjectAddTrack(p);
  KLClip* c = place(smallClass(), t, 0, 2);
  *static_cast<int32_t*>(KLDataElement(&c->cls->df, c->values, 0, 0)) = 7;
  t->kind = KL_TRACK_MIXING;
  KLTrackRename(t, "Track 1");

  const Bytes bytes = projectBytes(p);
  // The used-class list is another writer's; only its place and size matter.
  const uint32_t classes = uint32_t(KLEffectListWrite(nullptr));
  const std::string expected =
      "BF00:" + std::to_string(bytes.size()) + "[CF23:8 BFDD:10 BFDC:10 CF01:" +
      std::to_string(classes) +
      " BF11:6 BF01:132[BF02:126[CF43:10 CF06:96[CF04:17 CF05:15 CF39:38 CF17:10 BFDA:10] EF04:14]]"
      " CF17:10]";
  EXPECT_EQ(tree(bytes, 0, bytes.size()), expected);
  EXPECT_EQ(sizeAt(bytes, 18), 2000u) << "file version";
  EXPECT_EQ(sizeAt(bytes, 28), 200u) << "second version";

  Bytes views;
  ASSERT_TRUE(ChunkSizePassMatches([p](FILE* f) { return KLTrackViewsWrite(p, f); }, &views));
  EXPECT_EQ(tree(views, 0, views.size()), "CF3D:65[CF3E:59[CF3F:43]]");
  EXPECT_TRUE(ChunkSizePassMatches([c](FILE* f) { return KLClipViewWrite(c, f); }));
  EXPECT_TRUE(ChunkSizePassMatches([t](FILE* f) { return KLTrackWrite(t, f); }));
  EXPECT_TRUE(ChunkSizePassMatches([t](FILE* f) { return KLTrackViewWrite(t, f); }));
  EXPECT_TRUE(ChunkSizePassMatches([p](FILE* f) { return KLTrackListWrite(f, p); }));
  // A timeline is its project chunk, its track views and the editor's view.
  EXPECT_EQ(KLTimelineWrite(nullptr, p), int64_t(bytes.size() + views.size() + 10));
  EXPECT_EQ(KLProjectFileWrite(nullptr, &p, 1), 0);
  Bytes versions;
  ChunkSizePassMatches([](FILE* f) { return KLProjectVersionWrite(f); }, &versions);
  EXPECT_EQ(KLProjectVersionWrite(nullptr), 20);
  EXPECT_EQ(tree(versions, 0, versions.size()), "BFDD:10 BFDC:10");
  KLProjectFree(p);
}

TEST_F(ProjectFileTest, WholeFileReadAndWrittenAgainIsIdentical)
{
  KLProject *A, *B;
  buildTimelines(&A, &B);
  const Bytes first = writeFile({A, B});

  std::vector<KLProject*> read;
  std::string error;
  ASSERT_EQ(readFile(first, &read, &error), 1) << error;
  EXPECT_EQ(error, "");
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(records.tailMet, (std::vector<uint16_t>{0xCF20, 0xCF48}));
  const Bytes second = writeFile(read);
  EXPECT_TRUE(second == first) << firstDifference(second, first);

  // The model behind the bytes.
  KLProject* a = read[0];
  KLProject* b = read[1];
  EXPECT_STREQ(a->name, "Timeline 1");
  EXPECT_EQ(a->number, A->number) << "numbers come from the file";
  EXPECT_EQ(a->fileVersion, 2000u);
  ASSERT_NE(b->tracks->clips, nullptr);
  EXPECT_EQ(b->tracks->clips->nested, a) << "the linked timeline is the one read";
  EXPECT_EQ(b->tracks->clips->linked, 1);
  EXPECT_TRUE(a->flags & KL_PROJECT_SHARED);
  EXPECT_EQ(records.zoom[a], 17u);

  KLProject* vg = KLTimelineVideoGroup(a);
  ASSERT_NE(vg, nullptr);
  EXPECT_TRUE(vg->flags & KL_PROJECT_SHARED);
  KLTrack* v0 = KLProjectTrackAt(vg, 0);
  KLTrack* v1 = KLProjectTrackAt(vg, 1);
  KLTrack* mix = KLProjectTrackAt(vg, 2);
  EXPECT_EQ(KLTrackName(v0), std::string("Unnamed"));
  EXPECT_EQ(mix->kind, KL_TRACK_MIXING);
  EXPECT_EQ(mix->content, KL_CONTENT_VIDEO);
  ASSERT_NE(v1->clips, nullptr);
  KLClip* c = v1->clips;
  EXPECT_EQ(KLClipInputTrack(c, 0), v0);
  EXPECT_EQ(KLClipInputTrack(c->next, 0), KLPrevTrackMarker());
  const KLGeo* contour = KLGeoFindByName(vg, "Contour001");
  ASSERT_NE(contour, nullptr);
  EXPECT_EQ(contour->project, vg);
  EXPECT_EQ(*element<KLGeo*>(&c->cls->df, c->next->values, 10), KLGeoFindByName(vg, "Group001"));
  EXPECT_EQ(contour->parent, KLGeoFindByName(vg, "Group001"));
  EXPECT_EQ(contour->display[2], 1);
  ASSERT_NE(mix->clips, nullptr);
  ASSERT_NE(mix->clips->nested, nullptr);
  EXPECT_EQ(mix->clips->nested->tracks->clips->cls, smallClass());

  // Views went back onto the records of the clips they belong to.
  const auto* view = static_cast<KLClipView*>(c->gui);
  EXPECT_EQ(view->centre, 1.5);
}

// Clip views are matched to clips by start, in the order of the track's
// clips; the matching goes on from the clip matched last. Two clips starting
// together (the first of no length) both leave their views with the first.
TEST_F(ProjectFileTest, ClipViewsOfALongTrackFindTheirClips)
{
  KLProject* A = KLProjectNew();
  KLTrack* t = KLProjectAddTrack(A);
  std::vector<KLClipView> written;
  for (int i = 0; i < 40; ++i) {
    // Clip 20 is [20, 20], clip 21 [20, 21], the others one second long.
    const double s = i <= 20 ? i : i - 1.0;
    const double e = i == 20 ? 20 : s + 1;
    KLClip* c = place(smallClass(), t, s, e);
    ASSERT_NE(c, nullptr) << i;
    written.push_back(*static_cast<KLClipView*>(c->gui));
  }
  std::vector<KLProject*> read;
  std::string error;
  ASSERT_EQ(readFile(writeFile({A}), &read, &error), 1) << error;
  ASSERT_EQ(read.size(), 1u);
  int i = 0;
  for (KLClip* c = read[0]->tracks->clips; c; c = c->next, ++i) {
    SCOPED_TRACE(i);
    const auto* view = static_cast<const KLClipView*>(c->gui);
    // The clip of no length at 20 took the view of the clip after it too;
    // that clip kept the view it was made with.
    const KLClipView& want = i == 20 ? written[21] : written[size_t(i)];
    if (i == 21) {
      EXPECT_NE(view->x, want.x);
      continue;
    }
    EXPECT_EQ(view->x, want.x);
    EXPECT_EQ(view->height, want.height);
    // A centre outside the clip falls back to its middle.
    EXPECT_EQ(view->centre, i == 20 ? 20 : want.centre);
  }
  EXPECT_EQ(i, 40);
}

TEST_F(ProjectFileTest, ProjectCopyKeepsGeometryOfItsOwn)
{
  KLProject *A, *B;
  buildTimelines(&A, &B);
  KLProject* vg = KLTimelineVideoGroup(A);
  KLProject* copy = KLProjectCopy(vg);
  ASSERT_NE(copy, nullptr);
  // The copy's objects refer to one another, not to the source's.
  KLGeo* g = KLGeoFindByName(copy, "Group001");
  KLGeo* contour = KLGeoFindByName(copy, "Contour001");
  ASSERT_NE(g, nullptr);
  ASSERT_NE(contour, nullptr);
  EXPECT_NE(g, KLGeoFindByName(vg, "Group001"));
  EXPECT_EQ(contour->parent, g);
  EXPECT_EQ(contour->project, copy);
  KLGeoListNode* n = KLDataGetGeoList(&contour->cls->form, contour->values, 4, 0);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->geo, KLGeoFindByName(copy, "Vertex001"));
  EXPECT_EQ(contour->position->first->owner, contour->position);
  // So do its clips.
  KLClip* c = KLProjectTrackAt(copy, 0)->clips;
  EXPECT_EQ(*element<KLGeo*>(&c->cls->df, c->values, 10), contour);
  // And the copy writes as the source does.
  const Bytes mine = projectBytes(copy), theirs = projectBytes(vg);
  EXPECT_EQ(tree(mine, 0, mine.size()), tree(theirs, 0, theirs.size()));
  KLProjectFree(copy);
}

// Render threads ask whether a track is still live, walking every listed
// project's tracks under the model lock, while the GUI thread reads, copies
// and edits projects that are listed from their first moment. The
// ThreadSanitizer build reports any change of a chain made outside the lock.
TEST_F(ProjectFileTest, TrackChainsChangeUnderTheModelLock)
{
  KLProject *A, *B;
  buildTimelines(&A, &B);
  const Bytes bytes = projectBytes(A);
  KLTrack* watched = KLProjectTrackAt(B, 0);
  ASSERT_NE(watched, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> lost{0};
  std::thread render([&] {
    while (!stop.load())
      if (!KLTrackIsLive(watched)) ++lost;
  });
  for (int round = 0; round < 20; ++round) {
    KLProject* read = readProject(bytes);
    ASSERT_NE(read, nullptr);
    KLProject* copy = KLProjectCopy(read);
    ASSERT_NE(copy, nullptr);
    KLTrack* top = KLProjectAddTrack(copy);
    KLTrackFree(KLTrackInsertAfter(top));
    KLTrackFree(top);
    KLProjectFree(copy);
    KLProjectFree(read);
  }
  stop = true;
  render.join();
  EXPECT_EQ(lost.load(), 0);
}

TEST_F(ProjectFileTest, UnknownChunksAreSkippedAtEveryLevel)
{
  KLProject* p = KLProjectNew();
  KLTrack* t = KLProjectAddTrack(p);
  KLClip* c = place(smallClass(), t, 0, 2);
  *static_cast<int32_t*>(KLDataElement(&c->cls->df, c->values, 0, 0)) = 5;
  const Bytes plain = projectBytes(p);

  // The same tree with a foreign chunk first in every list.
  const Bytes junk = chunk(0x7777, {1, 2, 3});
  Bytes bytes;
  std::function<void(size_t, size_t)> copy = [&](size_t from, size_t to) {
    while (from + 6 <= to) {
      const uint16_t id = idAt(plain, from);
      const uint32_t size = sizeAt(plain, from);
      if (id == 0xBF00 || id == 0xBF01 || id == 0xBF02 || id == 0xCF06) {
        const size_t at = bytes.size();
        bytes.insert(bytes.end(), plain.begin() + long(from), plain.begin() + long(from) + 6);
        bytes.insert(bytes.end(), junk.begin(), junk.end());
        copy(from + 6, from + size);
        const uint32_t grown = uint32_t(bytes.size() - at);
        for (int k = 0; k < 4; ++k) bytes[at + 2 + k] = uint8_t(grown >> (8 * k));
      } else {
        bytes.insert(bytes.end(), plain.begin() + long(from), plain.begin() + long(from) + size);
      }
      from += size;
    }
  };
  copy(0, plain.size());
  ASSERT_GT(bytes.size(), plain.size() + 4 * junk.size() - 1);

  KLProject* back = readProject(bytes);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back->errorText, "");
  EXPECT_EQ(projectBytes(back), plain);

  // At the top of a file too, handed to whoever owns such chunks.
  std::vector<KLProject*> read;
  ASSERT_EQ(readFile(cat({junk, plain}), &read, nullptr), 1);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(records.tailMet, std::vector<uint16_t>{0x7777});
  KLProjectFree(read[0]);
  KLProjectFree(back);
  KLProjectFree(p);
}

TEST_F(ProjectFileTest, ClipChunkProblems)
{
  smallClass();
  const Bytes sign = text(0xCF05, "pf-small");
  Bytes times;
  putF64(times, 0);
  putF64(times, 2);
  putF64(times, 0);
  putF64(times, 0);
  const Bytes timesChunk = chunk(0xCF39, times);
  Bytes overlapping;
  putF64(overlapping, 1);
  putF64(overlapping, 3);
  putF64(overlapping, 0);
  putF64(overlapping, 0);

  struct Case {
    const char* what;
    Bytes clips;
    const char* error;
    int clipsPlaced;
  };
  const Case cases[] = {
      {"times before the class", chunk(0xCF06, cat({timesChunk, sign})), "Illegal format", 0},
      {"unknown Sign", chunk(0xCF06, cat({text(0xCF05, "pf-nobody"), timesChunk})),
       "Unknown effect", 0},
      {"old family without its class", chunk(0xCF06, cat({text(0xCF04, "Nobody/None"),
                                                          text(0xCF05, "ZENT Standard"), timesChunk})),
       "Illegal format", 0},
      {"old family by Name", chunk(0xCF06, cat({text(0xCF04, "Test/Small"),
                                               text(0xCF05, "ZENT Standard"), timesChunk})),
       "", 1},
      {"overlapping spans",
       cat({chunk(0xCF06, cat({sign, timesChunk})), chunk(0xCF06, cat({sign, chunk(0xCF39, overlapping)}))}),
       "STR_ErrorInFileStructure", 1},
      {"too small to hold anything", chunk(0xCF06, {}), "", 0},
      {"values cut short", chunk(0xCF06, cat({sign, timesChunk, chunk(0xBFDA, {1, 2})})), "Read error", 1},
      {"size below a header", cat({chunk(0xCF06, cat({sign, timesChunk})), Bytes{0x11, 0x11, 3, 0, 0, 0}}),
       "Illegal format", 1},
  };
  for (const Case& c : cases) {
    const Bytes project = chunk(0xBF00, cat({text(0xCF23, "P"), chunk(0xBF01, chunk(0xBF02, c.clips))}));
    KLProject* p = readProject(project);
    ASSERT_NE(p, nullptr) << c.what;
    EXPECT_STREQ(p->errorText, c.error) << c.what;
    ASSERT_NE(p->tracks, nullptr) << c.what;
    int placed = 0;
    for (KLClip* k = p->tracks->clips; k; k = k->next) ++placed;
    EXPECT_EQ(placed, c.clipsPlaced) << c.what;
    KLProjectFree(p);
  }
}

TEST_F(ProjectFileTest, OldClipChunkAndTrackFlags)
{
  const std::string sign = "pf-two-inputs" + tavRunTag();
  // Track 0 plain, track 1 selected by its old flags with a clip whose
  // inputs name the marker, the track below, itself and a track above.
  Bytes old;
  const float s = 1.0f, e = 2.5f;
  uint32_t bits;
  std::memcpy(&bits, &s, 4);
  put32(old, bits);
  std::memcpy(&bits, &e, 4);
  put32(old, bits);
  put32(old, 4);
  for (int32_t i : {-9, 0, 1, 5}) put32(old, uint32_t(i));
  put16(old, 0);
  put32(old, 0x20 | 0x800);
  KLEffectClass* two = registeredClass(sign, 4);
  const Bytes clip = chunk(0xCF06, cat({text(0xCF05, sign), chunk(0xCF24, old)}));
  Bytes flags;
  put32(flags, 8);
  const Bytes project = chunk(
      0xBF00, chunk(0xBF01, cat({chunk(0xBF02, text(0xEF04, "low")),
                                 chunk(0xBF02, cat({chunk(0xCF27, flags), clip}))})));
  KLProject* p = readProject(project);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->errorText, "");
  KLTrack* low = KLProjectTrackAt(p, 0);
  KLTrack* high = KLProjectTrackAt(p, 1);
  ASSERT_NE(high, nullptr);
  EXPECT_EQ(high->selected, 1);
  EXPECT_EQ(low->selected, 0);
  KLClip* c = high->clips;
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->cls, two);
  EXPECT_EQ(c->start, 1.0);
  EXPECT_EQ(c->end, 2.5);
  EXPECT_EQ(c->selected, 1);
  EXPECT_EQ(c->marked, 0);
  EXPECT_EQ(c->disabled, 1u);
  EXPECT_EQ(KLClipInputTrack(c, 0), KLPrevTrackMarker());
  EXPECT_EQ(KLClipInputTrack(c, 1), low);
  EXPECT_EQ(KLClipInputTrack(c, 2), nullptr) << "not below the track being read";
  EXPECT_EQ(KLClipInputTrack(c, 3), nullptr);
  KLProjectFree(p);

  // A count the chunk cannot hold is a read error, not a huge allocation.
  Bytes bad(old.begin(), old.begin() + 8);
  put32(bad, 0x3FFFFFFF);
  const Bytes badProject = chunk(
      0xBF00, chunk(0xBF01, chunk(0xBF02, chunk(0xCF06, cat({text(0xCF05, sign),
                                                             chunk(0xCF24, bad)})))));
  p = readProject(badProject);
  EXPECT_STREQ(p->errorText, "Read error");
  KLProjectFree(p);
}

TEST_F(ProjectFileTest, NamesAndSmallChunks)
{
  const std::string longName(300, 'n');
  Bytes small;
  put16(small, 7);
  const Bytes project = chunk(
      0xBF00, cat({text(0xCF23, longName), chunk(0xBFDD, {1, 2}), chunk(0xCF17, {}),
                   chunk(0xBF01, chunk(0xBF02, cat({chunk(0xCF43, small), text(0xEF04, "named")})))}));
  KLProject* p = readProject(project);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p->name), longName.substr(0, 255));
  EXPECT_EQ(p->fileVersion, 0u) << "a version chunk below 10 bytes is not taken";
  EXPECT_STREQ(KLTrackName(p->tracks), "named");
  EXPECT_EQ(p->tracks->kind, 0) << "kind 7 is not a kind";
  KLProjectFree(p);
}

TEST_F(ProjectFileTest, PlaceholderClassesAndChangedForms)
{
  const std::string sign = "pf-gone" + tavRunTag();
  // A class whose plug-in is gone comes back from the file's class list.
  KLEffectClass* gone = makeClass(sign, 'v', "Test/Gone");
  KLDataFormAddField(&gone->df, KLDF_LONG, "level", 1);
  KLDataFormAddField(&gone->df, KLDF_STRING, "label", 1);
  gone->used = 1;
  KLProject* p = KLProjectNew();
  KLTrack* t = KLProjectAddTrack(p);
  // Registered only for the write, then taken out again as if never declared.
  KLClip* c = KLClipNew(gone, nullptr, 0, 1);
  KLTrackPlaceClip(c, t, 0, 1);
  *static_cast<int32_t*>(KLDataElement(&gone->df, c->values, 0, 0)) = 3;
  KLDataSetString(&gone->df, c->values, 1, 0, "kept");
  Bytes classList;
  ASSERT_TRUE(ChunkSizePassMatches(
      [gone](FILE* f) -> int64_t {
        const int64_t inner = KLEffectClassWrite(nullptr, gone);
        if (!f) return inner + 6;
        return KLChunkWriteHeader(f, 0xCF01, uint32_t(inner + 6)) && KLEffectClassWrite(f, gone);
      },
      &classList));
  Bytes clipBytes;
  ASSERT_TRUE(ChunkSizePassMatches([c](FILE* f) { return KLClipWrite(c, f); }, &clipBytes));
  KLProjectFree(p);
  KLEffectClassFree(gone);

  const Bytes file = chunk(0xBF00, cat({chunk(0xBFDD, {0xD0, 0x07, 0, 0}), classList,
                                        chunk(0xBF01, chunk(0xBF02, clipBytes))}));
  p = readProject(file);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->errorText, "");
  KLClip* back = p->tracks->clips;
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->cls, KLEffectFind(sign.c_str(), nullptr));
  EXPECT_EQ(back->cls->active, 0);
  EXPECT_EQ(back->cls->declared, 0);
  EXPECT_EQ(*static_cast<int32_t*>(KLDataElement(&back->cls->df, back->values, 0, 0)), 3);
  KLProjectFree(p);

  // Now a plug-in declares the class with another form: the saved values
  // are read by the stored form and placed by name, never laid over the new
  // form.
  KLEffectClass* now = makeClass(sign, 'v', "Test/Gone");
  now->Version = 2;
  KLDataFormAddField(&now->df, KLDF_STRING, "label", 1);
  KLDataFormAddField(&now->df, KLDF_FLOAT, "level", 1);
  KLEffectRegister(now);
  ASSERT_EQ(KLEffectFind(sign.c_str(), nullptr), now);
  p = readProject(file);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->errorText, "");
  back = p->tracks->clips;
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->cls, now);
  EXPECT_STREQ(*static_cast<char**>(KLDataElement(&now->df, back->values, 0, 0)), "kept");
  EXPECT_EQ(*static_cast<double*>(KLDataElement(&now->df, back->values, 1, 0)), 3.0);
  KLProjectFree(p);
}

TEST_F(ProjectFileTest, TrackViewsForFewerTracks)
{
  KLProject* p = KLProjectNew();
  KLTrack* t = KLProjectAddTrack(p);
  KLClip* c = place(smallClass(), t, 1, 3);
  auto* tv = static_cast<KLTrackView*>(t->gui);
  auto* cv = static_cast<KLClipView*>(c->gui);
  cv->centre = 2.5;
  Bytes views;
  ASSERT_TRUE(ChunkSizePassMatches([p](FILE* f) { return KLTrackViewsWrite(p, f); }, &views));
  ASSERT_EQ(views.size(), 65u);
  const KLTrackView trackWas = *tv;
  const KLClipView clipWas = *cv;
  *tv = {};
  *cv = {};

  // The track's view with a clip view for a start no clip has and a short
  // one before its own; then a track view with no track left to take it.
  const Bytes fixed(views.begin() + 12, views.begin() + 22);
  const Bytes clipView(views.begin() + 22, views.end());
  Bytes stranger, shortView;
  putF64(stranger, 9.0);
  putF64(shortView, 1.0);
  const Bytes first = chunk(0xCF3E, cat({fixed, chunk(0xCF3F, stranger), chunk(0x7777, {1}),
                                         chunk(0xCF3F, shortView), clipView}));
  const Bytes junk = chunk(0x7777, {1, 2, 3});
  const Bytes three = chunk(0xCF3D, cat({junk, first, chunk(0xCF3E, cat({Bytes(10, 9), junk}))}));
  int r = 0;
  WithChunkFile(three, [&](FILE* f) { r = KLTrackViewsRead(f, p); });
  EXPECT_EQ(r, 1);
  EXPECT_EQ(std::memcmp(tv, &trackWas, sizeof trackWas), 0);
  EXPECT_EQ(cv->centre, 2.5);
  EXPECT_EQ(cv->partner, clipWas.partner);
  EXPECT_EQ(cv->value, clipWas.value);
  EXPECT_EQ(cv->flag2, clipWas.flag2);

  // A stored centre outside the span becomes the middle.
  Bytes outside = clipView;
  const double far = 50;
  std::memcpy(outside.data() + 31, &far, 8);
  WithChunkFile(chunk(0xCF3E, cat({fixed, outside})), [&](FILE* f) { r = KLTrackViewRead(f, t); });
  EXPECT_EQ(r, 1);
  EXPECT_EQ(cv->centre, 2.0);

  // Without the second flag byte, centre and partner the record keeps them.
  cv->flag2 = 0x33;
  cv->partner = 0x4444;
  const Bytes cut(clipView.begin() + 6, clipView.begin() + 30);
  WithChunkFile(chunk(0xCF3E, cat({fixed, chunk(0xCF3F, cut)})), [&](FILE* f) { r = KLTrackViewRead(f, t); });
  EXPECT_EQ(r, 1);
  EXPECT_EQ(cv->flag2, 0x33);
  EXPECT_EQ(cv->partner, 0x4444u);
  EXPECT_EQ(cv->x, clipWas.x);

  // Nothing to read when another chunk comes next.
  WithChunkFile(chunk(0x1234, {}), [&](FILE* f) { r = KLTrackViewsRead(f, p); });
  EXPECT_EQ(r, 1);
  KLProjectFree(p);
}

TEST_F(ProjectFileTest, LinkThatWouldShowItselfIsRefused)
{
  KLProject* p = KLProjectNew();
  KLTrack* t = KLProjectAddTrack(p);
  KLClip* c = place(KLSuperclipClass(), t, 0, 1);
  c->linked = 1;
  c->linkedNumber = p->number;
  std::vector<KLProject*> one{p};
  const Bytes bytes = writeFile(one);
  KLProjectFree(p);

  std::vector<KLProject*> read;
  std::string error;
  EXPECT_EQ(readFile(bytes, &read, &error), 0);
  EXPECT_EQ(error, "STR_ErrorInFileStructure");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0]->tracks->clips->nested, nullptr);
  KLProjectFree(read[0]);
}

// A timeline whose one clip holds a group holding a clip holding a group, and
// so on, `levels` projects in all, then its track views nested alike. Every
// level is headers and fixed bytes before the level inside it, so the file is
// written outside in, in one pass.
Bytes nestedTimeline(int levels)
{
  Bytes times;
  for (double v : {0.0, 1.0, 0.0, 1.0}) putF64(times, v);
  const Bytes clipHead = cat({text(0xCF04, "Superclip"), text(0xCF05, "Superclip, KL2 native"), chunk(0xCF39, times)});
  const uint32_t perProject = 4 * 6 + uint32_t(clipHead.size()), perView = 3 * 6 + 10 + 25;
  Bytes out;
  auto header = [&out](uint16_t id, uint32_t size) {
    put16(out, id);
    put32(out, size);
  };
  for (int k = levels - 1; k >= 1; --k) {
    const uint32_t size = 6 + uint32_t(k) * perProject;
    header(0xBF00, size);
    header(0xBF01, size - 6);
    header(0xBF02, size - 12);
    header(0xCF06, size - 18);
    out.insert(out.end(), clipHead.begin(), clipHead.end());
  }
  header(0xBF00, 6);
  for (int k = levels - 1; k >= 1; --k) {
    const uint32_t size = 6 + uint32_t(k) * perView;
    header(0xCF3D, size);
    header(0xCF3E, size - 6);
    out.insert(out.end(), 10, 0);
    header(0xCF3F, size - 22);
    out.insert(out.end(), 25, 0);  // start 0, then the fixed part of a clip view
  }
  header(0xCF3D, 6);
  return out;
}

TEST_F(ProjectFileTest, NestingPastTheLimitIsADamagedFile)
{
  // At the limit the file reads; past it, and far past it (a few hundred
  // kilobytes that once ran out of stack), it is refused with its text.
  const struct {
    int levels;
    const char* error;
  } cases[] = {{100, ""}, {101, "STR_ErrorInFileStructure"}, {4000, "STR_ErrorInFileStructure"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels);
    std::vector<KLProject*> read;
    std::string error;
    readFile(nestedTimeline(c.levels), &read, &error);
    EXPECT_EQ(error, c.error);
    ASSERT_EQ(read.size(), 1u);
    int depth = 1;
    for (KLProject* p = read[0]; p->tracks && p->tracks->clips && p->tracks->clips->nested;
         p = p->tracks->clips->nested)
      ++depth;
    EXPECT_EQ(depth, std::min(c.levels, 101));
    for (KLProject* p : read) KLProjectFree(p);
  }
}

TEST_F(ProjectFileTest, SavingReplacesTheFileOnlyWhenComplete)
{
  KLProject* p = KLProjectNew();
  std::strcpy(p->name, "Saved");
  KLProjectAddTrack(p);
  const std::string path = tavTestHome() + "/project.tvp";
  {
    std::ofstream old(path, std::ios::binary);
    old << "previous contents";
  }
  auto contents = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto filesInHome = [] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tavTestHome()))
      if (e.path().filename().string().rfind("project.tvp", 0) == 0) ++n;
    return n;
  };

  // A tail writer that fails leaves the old file and no temporary one.
  KLViewRecords failing = kFakeViews;
  failing.writeFileTail = [](FILE* f) -> int64_t { return f ? 0 : 6; };
  KLViewRecordsInstall(&failing);
  EXPECT_EQ(KLProjectFileSave(path.c_str(), &p, 1), 0);
  EXPECT_EQ(contents(), "previous contents");
  EXPECT_EQ(filesInHome(), 1);

  KLViewRecordsInstall(&kFakeViews);
  ASSERT_EQ(KLProjectFileSave(path.c_str(), &p, 1), 1);
  EXPECT_EQ(filesInHome(), 1);
  std::vector<KLProject*> read;
  ASSERT_EQ(KLProjectFileLoad(path.c_str(), &read), 1);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_STREQ(read[0]->name, "Saved");
  KLProjectFree(read[0]);
  KLProjectFree(p);

  std::string error;
  EXPECT_EQ(KLProjectFileLoad((path + ".missing").c_str(), &read, &error), 0);
  EXPECT_EQ(error, "Read error");
  // An empty file holds no project; it is damaged, not an empty project.
  error.clear();
  read.clear();
  std::ofstream(path, std::ios::binary | std::ios::trunc).flush();
  EXPECT_EQ(KLProjectFileLoad(path.c_str(), &read, &error), 0);
  EXPECT_EQ(error, "Illegal format");
  EXPECT_TRUE(read.empty());
}
