// One timeline's time geometry, its view chunk and the project file's top
// level, without a display.
#include "timelinetest.h"

#include "timeline/kvprojectfiles.h"
#include "timeline/kvstoryview.h"

#include "core/kloutputpreset.h"
#include "core/klprojectfile.h"
#include "tests/support/chunkcheck.h"

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes viewBytes(const KVViewState& v, const KLOutputPreset* settings)
{
  Bytes out;
  // EXPECT and not ASSERT, since a function that returns a value cannot use the ASSERT macros.
  // After a failure the caller still gets whatever bytes were collected.
  EXPECT_TRUE(ChunkSizePassMatches([&](FILE* f) { return KVViewChunkWrite(f, v, settings); }, &out));
  return out;
}

int readView(const Bytes& b, KVViewState* v)
{
  // The reader answers 0 or 1, so a -1 coming back means that it was not run at all.
  int r = -1;
  WithChunkFile(b, [&](FILE* f) { r = KVViewChunkRead(f, v); });
  return r;
}

// Low byte first, whatever the machine's own order: 0xCF41 becomes 41 CF, and a size of 20 becomes
// 14 00 00 00.
void put16(Bytes& b, uint16_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void put32(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }
void putF(Bytes& b, float f)
{
  // Copies the float's bits instead of converting its value, so 9.0 is stored as 0x41100000 and
  // not as the integer 9.
  uint32_t u;
  std::memcpy(&u, &f, 4);
  put32(b, u);
}

} // namespace

TEST(TimeGeometry, ExtentFollowsTheLastClip)
{
  // The end leaves room after the last clip, a quarter of its time but at least a second, cut down
  // to a whole frame. 2 gives 3, 100 gives 125, and 10 gives 12.5, which is 312.5 frames at 25 a
  // second and so becomes 312 / 25 = 12.48. With practically no clips the extent is 4 seconds.
  struct Case {
    double hi, rate, end;
  } cases[] = {{0.0, 25, 4.0},   {0.000005, 25, 4.0}, {2.0, 25, 3.0},
               {100.0, 25, 125.0}, {10.0, 25, 12.48}, {1.0 / 3, 30, 4.0 / 3}};
  for (const Case& c : cases) {
    KVTimeGeometry g;
    g.frameRate = g.projectRate = c.rate;
    g.segmentEnd = 1.0; // an I/O segment past the clips widens the extent too
    g.updateExtent(c.hi);
    EXPECT_DOUBLE_EQ(g.extentStart, 0.0) << c.hi;
    EXPECT_NEAR(g.extentEnd, c.end, 1e-9) << c.hi;
    // The order that must hold after each update: the view lies inside the extent and is never
    // empty.
    EXPECT_LE(g.extentStart, g.visibleStart);
    EXPECT_LT(g.visibleStart, g.visibleEnd);
    EXPECT_LE(g.visibleEnd, g.extentEnd);
  }
}

TEST(TimeGeometry, ViewFollowsTheEndOnlyWhenItWasThere)
{
  KVTimeGeometry atEnd;
  atEnd.updateExtent(8.0); // [0, 10], view the whole
  // The view's end touches the extent's end at 10, which is what makes it move along to 25. The
  // view 3 to 6 further down does not touch it and stays where it is.
  atEnd.setVisibleRange(6.0, 10.0);
  EXPECT_TRUE(atEnd.updateExtent(20.0));
  EXPECT_DOUBLE_EQ(atEnd.extentEnd, 25.0);
  EXPECT_DOUBLE_EQ(atEnd.visibleEnd, 25.0);

  KVTimeGeometry middle;
  middle.updateExtent(8.0);
  middle.setVisibleRange(3.0, 6.0);
  EXPECT_TRUE(middle.updateExtent(20.0));
  EXPECT_DOUBLE_EQ(middle.visibleStart, 3.0);
  EXPECT_DOUBLE_EQ(middle.visibleEnd, 6.0);
  // The same extent again changes nothing.
  EXPECT_FALSE(middle.updateExtent(20.0));

  // The cursor and the I/O segment widen the extent.
  KVTimeGeometry wide;
  // The clips alone would give 3 seconds. The segment's end is taken as it is, without the extra
  // room that a clip's end gets.
  wide.segmentEnd = 30.0;
  wide.updateExtent(2.0);
  EXPECT_DOUBLE_EQ(wide.extentEnd, 30.0);
}

TEST(TimeGeometry, ZoomCursorAndScroll)
{
  KVTimeGeometry g;
  g.updateExtent(100.0); // [0, 125]
  // In from 5 frames: 3 frames; in from 3 frames: nothing.
  g.setVisibleRange(10.0, 10.2);
  // The return value tells whether the view changed. Five frames are 0.2 seconds at 25 a second;
  // three frames are the narrowest view, so the second call has nothing left to do.
  EXPECT_TRUE(g.zoomin(10.1));
  EXPECT_NEAR(g.visibleWidth(), 3.0 / 25, 1e-9);
  EXPECT_FALSE(g.zoomin(10.1));
  // In from 8 s around 50: 4 s on a frame.
  g.setVisibleRange(46.0, 54.0);
  EXPECT_TRUE(g.zoomin(50.0));
  EXPECT_DOUBLE_EQ(g.visibleStart, 48.0);
  EXPECT_DOUBLE_EQ(g.visibleEnd, 52.0);
  // Out near the start is pushed into the extent.
  g.setVisibleRange(1.0, 5.0);
  EXPECT_TRUE(g.zoomout(2.0));
  EXPECT_DOUBLE_EQ(g.visibleStart, 0.0);
  EXPECT_DOUBLE_EQ(g.visibleEnd, 8.0);
  // Out of a view as wide as the extent: nothing.
  g.setVisibleRange(0.0, 125.0);
  EXPECT_FALSE(g.zoomout(60.0));

  // The cursor stops one frame before the extent end and scrolls the view.
  g.setVisibleRange(0.0, 10.0);
  // The extent end itself is not a frame that can be shown, so 125 becomes 124.96. The view keeps
  // its width of 10 seconds and moves until its end is at the cursor. 124.97 then falls on the
  // same frame, hence the false below.
  EXPECT_TRUE(g.setCurrentTime(g.extentEnd));
  EXPECT_NEAR(g.currentTime, 125.0 - 0.04, 1e-9);
  EXPECT_NEAR(g.visibleEnd, 124.96, 1e-9);
  EXPECT_NEAR(g.visibleWidth(), 10.0, 1e-9);
  EXPECT_FALSE(g.setCurrentTime(124.97)); // the same frame
  EXPECT_TRUE(g.setCurrentTime(-3.0));
  EXPECT_DOUBLE_EQ(g.currentTime, 0.0);
  EXPECT_DOUBLE_EQ(g.visibleStart, 0.0);
  // Snapped down to a frame.
  g.setCurrentTime(1.039);
  EXPECT_NEAR(g.currentTime, 1.0, 1e-9);
}

TEST(TimeGeometry, RangeBarOnAHalfFrameGridAndAtLeastHalfASecond)
{
  struct Case {
    double low, high, s, e;
  } cases[] = {
      {1.01, 3.03, 1.0, 3.02},      // down to the 1/50 s grid
      {2.0, 2.1, 2.0, 2.5},         // at least half a second
      {0.0, 4.0, 0.0, 4.0},
  };
  for (const Case& c : cases) {
    KVTimeGeometry g;
    g.updateExtent(100.0);
    // A view away from all the expected results, so that a call that did nothing could not pass.
    g.setVisibleRange(50, 60);
    g.hscroll(c.low, c.high);
    EXPECT_NEAR(g.visibleStart, c.s, 1e-9) << c.low;
    EXPECT_NEAR(g.visibleEnd, c.e, 1e-9) << c.low;
  }
}

TEST(TimeGeometry, SegmentSnapsWithinEightPixels)
{
  // Edit points every 10 s; a bar 1000 pixels wide showing [0, 100]: 10 px a second.
  KVEditPoints points;
  // The next point lies strictly after t and the previous one strictly before it: from 20 they are
  // 30 and 10. The 1e-9 makes a time that rounding left a hair off a boundary count as on it.
  points.next = [](double t) { return std::floor(t / 10 + 1e-9) * 10 + 10; };
  points.previous = [](double t) { return std::ceil(t / 10 - 1e-9) * 10 - 10; };
  struct Case {
    double a, b;
    unsigned flags;
    double wantA, wantB;
  } cases[] = {
      {19.3, 40.0, KV_SEG_START, 20.0, 40.0},                 // 7 px before a boundary
      {19.2, 40.0, KV_SEG_START, 19.2, 40.0},                 // 8 px: stays
      {20.7, 40.0, KV_SEG_START, 20.0, 40.0},                 // 7 px after
      {19.3, 40.0, KV_SEG_START | KV_SEG_NOSNAP, 19.3, 40.0}, // bit 2: never
      {5.0, 39.5, KV_SEG_END, 5.0, 40.0},
      {5.0, 39.5, KV_SEG_END | KV_SEG_NOSNAP, 5.0, 39.5},
      {19.6, 35.0, KV_SEG_START | KV_SEG_END, 20.0, 35.4},   // the nearer end leads
      {15.0, 29.7, KV_SEG_START | KV_SEG_END, 15.3, 30.0},
      {15.0, 25.0, KV_SEG_START | KV_SEG_END, 15.0, 25.0},   // both too far
  };
  for (const Case& c : cases) {
    // Worked on as copies because the call changes both in place, while the messages should show
    // the values of the case.
    double a = c.a, b = c.b;
    KVSnapSegment(&a, &b, c.flags, points, 1000, 0.0, 100.0);
    EXPECT_NEAR(a, c.wantA, 1e-9) << c.a << " " << c.b << " " << c.flags;
    EXPECT_NEAR(b, c.wantB, 1e-9) << c.a << " " << c.b << " " << c.flags;
  }
}

class ViewChunk : public TimelineTest {};

TEST_F(ViewChunk, WrittenReadAndWrittenAgainGivesTheSameBytes)
{
  KLOutputPreset* settings = KLOutputPresetNew("timeline");
  settings->Width = 640;
  settings->Height = 480;
  settings->Timebase = 30;
  KVViewState v;
  // These values are all exact as floats, so storing them loses nothing and the second writing can
  // be compared byte for byte.
  v.extentStart = -1;
  v.extentEnd = 12.5;
  v.segmentStart = 1;
  v.segmentEnd = 3.5;
  v.visibleStart = 0.5;
  v.visibleEnd = 8;
  v.currentTime = 2.25;
  v.brender = 0;
  for (const KLOutputPreset* s : {static_cast<const KLOutputPreset*>(nullptr), const_cast<const KLOutputPreset*>(settings)}) {
    const Bytes first = viewBytes(v, s);
    // Keeps the unsigned subtraction below from wrapping when the chunk comes out too short.
    ASSERT_GE(first.size(), 50u);
    // The flag lies after the 0xCF27 header's declared six bytes, inside 0xCF41.
    const size_t tail = first.size() - 10;
    EXPECT_EQ(first[tail] | first[tail + 1] << 8, 0xCF27);
    EXPECT_EQ(first[tail + 2], 6);
    KVViewState back;
    ASSERT_EQ(readView(first, &back), 1);
    EXPECT_EQ(back.parts, KV_VIEW_SEGMENT | KV_VIEW_VISIBLE | KV_VIEW_CURRENT | (s ? KV_VIEW_SETTINGS : 0u));
    EXPECT_EQ(back.brender, 0u);
    EXPECT_FLOAT_EQ(back.currentTime, 2.25f);
    EXPECT_EQ(viewBytes(back, back.settings), first);
    if (s) {
      EXPECT_EQ(back.settings->Width, 640u);
      EXPECT_DOUBLE_EQ(back.settings->Timebase, 30.0);
    }
    // The settings that were read belong to the caller, so each round frees its own.
    KLOutputPresetFree(back.settings);
  }
  KLOutputPresetFree(settings);
}

TEST_F(ViewChunk, ShortAndDamagedChunks)
{
  // 0xCF25 of 14 bytes restores nothing, and with no 0xCF27 the render stops.
  Bytes shortTimes;
  put16(shortTimes, 0xCF41);
  // Sizes include the six-byte header of their chunk. The 14 is that header and two floats, so the
  // segment's values are absent; the read still answers 1.
  put32(shortTimes, 6 + 14);
  put16(shortTimes, 0xCF25);
  put32(shortTimes, 14);
  putF(shortTimes, 0);
  putF(shortTimes, 9);
  KVViewState v;
  EXPECT_EQ(readView(shortTimes, &v), 1);
  EXPECT_EQ(v.parts, 0u);
  EXPECT_EQ(v.brender, 0u);

  // The segment is kept inside [0, 356400]; an unknown sub-chunk is skipped.
  Bytes seg;
  put16(seg, 0xCF41);
  // The outer header, the times with four floats, the unknown chunk with two bytes of content, and
  // ten bytes for the flag chunk. Those ten include the flag itself, although its own header
  // declares only 6.
  put32(seg, 6 + 22 + 8 + 10);
  put16(seg, 0xCF25);
  put32(seg, 22);
  for (float f : {0.f, 9.f, -5.f, 1e9f}) putF(seg, f);
  put16(seg, 0x1234);
  put32(seg, 8);
  put16(seg, 0);
  put16(seg, 0xCF27);
  put32(seg, 6);
  put32(seg, 1);
  v = {};
  EXPECT_EQ(readView(seg, &v), 1);
  EXPECT_EQ(v.parts, KV_VIEW_SEGMENT);
  EXPECT_FLOAT_EQ(v.segmentStart, 0.f);
  EXPECT_FLOAT_EQ(v.segmentEnd, 356400.f);
  EXPECT_EQ(v.brender, 1u);

  // A sub-chunk below 6 bytes fails, keeping what came before it; so does a
  // chunk cut short.
  Bytes bad = seg;
  // The unknown chunk starts at byte 28, after the outer header and the times. Two bytes on is the
  // low byte of its size, which changes from 8 to 3.
  bad[6 + 22 + 2] = 3;
  v = {};
  EXPECT_EQ(readView(bad, &v), 0);
  EXPECT_EQ(v.parts, KV_VIEW_SEGMENT);
  const Bytes whole = viewBytes(KVViewState{}, nullptr);
  // Cut inside the outer header, further in, and inside the closing flag. The reader must report
  // each of them and not take the bytes it got for a whole chunk.
  for (size_t cut : {size_t(3), size_t(20), whole.size() - 2}) {
    v = {};
    EXPECT_EQ(readView(Bytes(whole.begin(), whole.begin() + long(cut)), &v), 0) << cut;
  }
}

class ProjectFiles : public TimelineTest {
protected:
  static Bytes write(const std::vector<KLProject*>& projects, const KLOutputPreset* preset = nullptr)
  {
    std::vector<KVTimelineOut> out;
    for (KLProject* p : projects) out.push_back({p, KVViewState{}, nullptr});
    FILE* f = std::tmpfile();
    EXPECT_EQ(KVProjectFileWrite(f, out, preset), 1);
    fflush(f);
    // The position after writing is taken as the file's size, so the writer has to leave the file
    // at its end.
    Bytes b(size_t(ftell(f)));
    rewind(f);
    EXPECT_EQ(fread(b.data(), 1, b.size(), f), b.size());
    fclose(f);
    return b;
  }
  static int parse(const Bytes& b, KVProjectContent* c)
  {
    int r = -1;
    WithChunkFile(b, [&](FILE* f) { r = KVProjectFileParse(f, c); });
    return r;
  }
  static KLProject* named(const char* name)
  {
    KLProject* p = KLProjectNew();
    std::snprintf(p->name, sizeof p->name, "%s", name);
    return p;
  }
};

TEST_F(ProjectFiles, LinksResolveByNumberButNeverToTheirOwnTimeline)
{
  KLProject* a = named("A");
  KLProject* b = named("B");
  KLTrack* bt = KLProjectAddTrack(b);
  KLClip* toA = place(KLSuperclipClass(), bt, 0, 2);
  toA->linked = 1;
  toA->linkedNumber = a->number;
  KLClip* toNone = place(KLSuperclipClass(), bt, 3, 4);
  toNone->linked = 1;
  toNone->linkedNumber = 0x7777;
  KLClip* toSelf = place(KLSuperclipClass(), bt, 5, 6);
  toSelf->linked = 1;
  toSelf->linkedNumber = b->number;
  KLOutputPreset* preset = KLOutputPresetNew("export");
  preset->Width = 352;
  const Bytes bytes = write({a, b}, preset);
  KLOutputPresetFree(preset);
  // The number is copied and both originals are freed before the parse. The links can then be
  // resolved only to projects that came from the file.
  const uint32_t aNumber = a->number;
  KLProjectFree(a);
  KLProjectFree(b);

  KVProjectContent c;
  ASSERT_EQ(parse(bytes, &c), 1);
  ASSERT_TRUE(c.complete);
  ASSERT_EQ(c.timelines.size(), 2u);
  EXPECT_STREQ(c.timelines[0].project->name, "A");
  EXPECT_TRUE(c.timelines[0].hasView);
  ASSERT_NE(c.exportPreset, nullptr);
  EXPECT_EQ(c.exportPreset->Width, 352u);
  KLProject* ra = c.timelines[0].project;
  const KLClip* clip = c.timelines[1].project->tracks->clips;
  EXPECT_EQ(ra->number, aNumber);
  EXPECT_EQ(clip->nested, ra);
  EXPECT_TRUE(ra->flags & KL_PROJECT_SHARED);
  // A link that finds no project, or its own, leaves nested null, but the clip itself stays in the
  // track.
  EXPECT_EQ(clip->next->nested, nullptr);
  EXPECT_EQ(clip->next->next->nested, nullptr);
}

TEST_F(ProjectFiles, EndInsideAHeaderLoadsAndDamageFails)
{
  KLProject* a = named("A");
  const Bytes good = write({a});
  KLProjectFree(a);
  struct Case {
    Bytes bytes;
    int result;
    bool complete;
  } cases[] = {
      {good, 1, true},
      {[&] { Bytes b = good; b.insert(b.end(), {0x01, 0x02, 0x03}); return b; }(), 1, true},
      {[&] { Bytes b = good; b.insert(b.end(), {0x01, 0x02, 0x03, 0x00, 0x00, 0x00}); return b; }(), 0, false},
      // No whole chunk at all is no project: loading it would empty the window.
      {Bytes(), 0, false},
      {Bytes{0x00, 0xBF, 0x10}, 0, false},
  };
  for (const Case& k : cases) {
    KVProjectContent c;
    EXPECT_EQ(parse(k.bytes, &c), k.result) << k.bytes.size();
    EXPECT_EQ(c.complete, k.complete) << k.bytes.size();
    // The error text is filled exactly when the content is not complete.
    EXPECT_EQ(c.error.empty(), k.complete);
  }
}

TEST_F(ProjectFiles, CoreFilesCarryTheSameViewsThroughTheTable)
{
  struct Seen {
    KVViewState view;
    KLProject* project = nullptr;
  };
  // Static so that the callbacks, which capture nothing, can reach it; cleared next because it
  // keeps its content from one run to the next.
  static Seen seen;
  seen = {};
  KVViewHost host{};
  host.viewOf = [](const KLProject*, KVViewState* v, const KLOutputPreset**) {
    v->currentTime = 1.5f;
    v->brender = 0;
    return true;
  };
  host.applyView = [](KLProject* p, KVViewState* v) {
    seen.project = p;
    seen.view = *v;
  };
  KVViewRecordsInstall(&host);
  KLProject* a = named("A");
  FILE* f = std::tmpfile();
  // Written and read by the core's own functions, which reach the view only through the installed
  // table. The view set in viewOf must come out in applyView, together with the very project that
  // the reader returns.
  ASSERT_EQ(KLProjectFileWrite(f, &a, 1), 1);
  rewind(f);
  std::vector<KLProject*> read;
  EXPECT_EQ(KLProjectFileRead(f, &read), 1);
  fclose(f);
  KVViewRecordsInstall(nullptr);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(seen.project, read[0]);
  EXPECT_FLOAT_EQ(seen.view.currentTime, 1.5f);
  EXPECT_EQ(seen.view.brender, 0u);
  // Removing the host takes out the timeline view's entry but leaves the clip records that SetUp
  // installed.
  EXPECT_EQ(KLViewRecordsInForce().writeTimelineView, nullptr);
  EXPECT_NE(KLViewRecordsInForce().getClip, nullptr);
  KLProjectFree(read[0]);
  KLProjectFree(a);
}
