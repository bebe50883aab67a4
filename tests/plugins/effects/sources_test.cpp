// The media sources' clip callbacks and video render against the fake host,
// with media of small formats the tests register in the core's registry.
#include "sourcehost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int SourceRenderVideo(KLInstance* inst, uint8_t* pixels, int width, int height);

namespace {

const SourceFields& F = sourceFields;

// A render of clip frame k of n frames at 25 per second into a w x h buffer.
struct Render {
  int result;
  std::vector<uint8_t> px;
  std::string error;
};

Render render(SourceHost& h, int k, int frames, int w = 8, int hgt = 4)
{
  h.inst.ClipTime = double(k) / frames;
  h.inst.Time = h.inst.ClipStart + h.inst.ClipTime * (h.inst.ClipEnd - h.inst.ClipStart);
  Render r;
  r.px.assign(size_t(w) * hgt * 4, 0xA5);
  h.error.reset();
  r.result = SourceRenderVideo(&h.inst, r.px.data(), w, hgt);
  if (h.error) r.error = *h.error;
  return r;
}

std::vector<int> rowBytes(const std::vector<uint8_t>& px, int w, int hgt)
{
  std::vector<int> v;
  for (int y = 0; y < hgt; ++y) v.push_back(px[size_t(y) * w * 4]);
  return v;
}

// Ends the clip as the host does when it goes away.
void drop(SourceHost& h, void* clip)
{
  void* was = h.inst.CallContext.Clip;
  h.inst.CallContext.Clip = clip;
  h.inst.CallContext.Kind = KL_CALL_CLIP_DELETE;
  Source_DeleteUserData(&h.inst, reinterpret_cast<void*>(h.userValue()));
  h.inst.CallContext.Kind = KL_CALL_VIDEO_RENDER;
  h.inst.CallContext.Clip = was;
}

class Sources : public ::testing::Test {
protected:
  void TearDown() override { EXPECT_EQ(MediaFileCount(), 0) << "a test left files open"; }
};

} // namespace

TEST_F(Sources, FrameMappingOfATenFrameMediaInAFifteenFrameClip)
{
  TestFormat& fmt = testFormat("src frames", kWithFrame);
  const struct {
    const char* name;
    int alignment, loop;
    std::vector<double> frames;
  } cases[] = {
    {"left", 0, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9, 9, 9}},
    {"left, loop", 0, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4}},
    {"right", 1, 0, {0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
    {"right, loop", 1, 1, {5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
    // The whole clip maps onto the media's range: fractional media frames.
    {"fit", 2, 0, {0, 2 / 3.0, 4 / 3.0, 2, 8 / 3.0, 10 / 3.0, 4, 14 / 3.0, 16 / 3.0, 6, 20 / 3.0, 22 / 3.0, 8,
                   26 / 3.0, 28 / 3.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourceHost h;
    h.media[F.media] = testMedia("/m/ten.tst", "src frames", true, false, 0.0, 0.4);
    h.longs[F.alignment] = c.alignment;
    h.longs[F.loop] = c.loop;
    h.clip(&h, 10.0, 10.6);
    fmt.clearSeen();
    for (int k = 0; k < 15; ++k) {
      const Render r = render(h, k, 15);
      ASSERT_EQ(r.result, 1) << r.error;
      // Row y of frame n holds n * 16 + y * y; fractional frames show the one
      // the format gives for the time.
      const int n = int(std::floor(c.frames[size_t(k)] + 0.001));
      EXPECT_EQ(rowBytes(r.px, 8, 4), (std::vector<int>{frameByte(n, 0), frameByte(n, 1), frameByte(n, 2),
                                                       frameByte(n, 3)}))
        << "clip frame " << k;
    }
    ASSERT_EQ(fmt.frameTimes.size(), 15u);
    for (int k = 0; k < 15; ++k) EXPECT_NEAR(fmt.frameTimes[size_t(k)] * 25, c.frames[size_t(k)], 1e-9) << k;
    EXPECT_EQ(fmt.opens, 1);
    drop(h, &h);
    EXPECT_EQ(fmt.closes, 1);
  }
}

TEST_F(Sources, FieldStyles)
{
  // A 5-row frame 2 of a format that writes into the caller's buffer: rows
  // hold 32 + y * y. Rebuilt fields take their first and last rows from the one
  // neighbour they have.
  TestFormat& fmt = testFormat("src buffer", kWithFrame | kWithBuffer);
  fmt.height = 5;
  const struct {
    const char* name;
    int style, clipFrame;
    std::vector<int> rows;
    int scales, deinterlaces;
  } cases[] = {
    {"1: field 0 rebuilt", 1, 2, {33, 33, 37, 41, 41}, 0, 0},
    {"2: field 1 rebuilt", 2, 2, {32, 34, 36, 42, 48}, 0, 0},
    {"3: odd rows scaled", 3, 2, {33, 33, 33, 41, 41}, 1, 0},
    {"4: even rows scaled", 4, 2, {32, 32, 32, 36, 36}, 1, 0},
    {"5: deinterlaced", 5, 2, {32, 33, 36, 41, 48}, 0, 1},
    // The last frame held past the media's end shows the other field.
    {"1, held", 1, 11, {144, 146, 148, 154, 160}, 0, 0},
    {"1, on the last frame, not yet held", 1, 10, {145, 145, 149, 153, 153}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourceHost h;
    KLMedia* m = testMedia("/m/fields.tst", "src buffer", true, false, 0.0, 0.4, 8, 5);
    int32_t style = c.style;
    KLMediaAttr(m, 0, 1, "fields", nullptr, nullptr, &style);
    h.media[F.media] = m;
    h.clip(&h, 0.0, 0.6);
    const Render r = render(h, c.clipFrame, 15, 8, 5);
    ASSERT_EQ(r.result, 1) << r.error;
    EXPECT_EQ(rowBytes(r.px, 8, 5), c.rows);
    EXPECT_EQ(int(h.pixelScales.size()), c.scales);
    EXPECT_EQ(h.deinterlaces, c.deinterlaces);
    drop(h, &h);
  }
  fmt.height = 4;
}

TEST_F(Sources, FramePaths)
{
  TestFormat& buf = testFormat("src buffer", kWithFrame | kWithBuffer);
  const struct {
    const char* name;
    int w, h;
    bool sequence;
    int direct, fetched, scaled;
  } cases[] = {
    {"same size: straight into the output", 8, 4, false, 1, 0, 0},
    {"other size: into the frame picture, scaled", 16, 8, false, 1, 0, 1},
    {"sequence: whole pictures", 8, 4, true, 0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourceHost h;
    KLMedia* m = testMedia("/m/paths.tst", "src buffer", true, false, 0.0, 0.4);
    if (c.sequence) {
      int32_t digits = 3, from = 1, to = 10;
      KLMediaAttr(m, 0, 1, "digits", nullptr, nullptr, &digits);
      KLMediaAttr(m, 0, 1, "sqfrom", nullptr, nullptr, &from);
      KLMediaAttr(m, 0, 1, "sqto", nullptr, nullptr, &to);
    }
    h.media[F.media] = m;
    h.longs[F.resolution] = 1;
    h.clip(&h, 0.0, 0.6);
    buf.clearSeen();
    const Render r = render(h, 3, 15, c.w, c.h);
    ASSERT_EQ(r.result, 1) << r.error;
    EXPECT_EQ(int(buf.bufTimes.size()), c.direct);
    EXPECT_EQ(int(buf.frameTimes.size()), c.fetched);
    EXPECT_EQ(h.scaleModes, std::vector<int>(size_t(c.scaled), 1));
    EXPECT_EQ(r.px[0], frameByte(3, 0));
    EXPECT_EQ(r.px.back(), frameByte(3, 3));
    // The record keeps its frame picture until the file closes.
    EXPECT_EQ(h.alive.size(), c.sequence ? 0u : 1u);
    drop(h, &h);
    EXPECT_TRUE(h.alive.empty());
  }
}

TEST_F(Sources, FailuresCloseWhatTheRenderOpened)
{
  TestFormat& frames = testFormat("src frames", kWithFrame);
  TestFormat& buf = testFormat("src buffer", kWithFrame | kWithBuffer);
  TestFormat& none = testFormat("src no frames", 0);
  struct Case {
    const char* name;
    KLMedia* media;
    TestFormat* format;
    const char* error;
    int opens;
    int w = 8;
  };
  auto bad = [](int w, int hgt) { return testMedia("/m/bad.tst", "src buffer", true, false, 0.0, 0.4, w, hgt); };
  const Case cases[] = {
    {"no media", nullptr, nullptr, "Media file not specified", 0},
    {"no video", testMedia("/m/a.tst", "src frames", false, true, 0, 1), nullptr, "Media does not contain video data", 0},
    {"unknown format", testMedia("/m/a.what", "src unknown", true, false, 0, 1), nullptr, "Unknown format", 0},
    {"no name", testMedia(nullptr, "src unknown", true, false, 0, 1), nullptr, "Media file name not specified", 0},
    {"no frame callbacks", testMedia("/m/n.tst", "src no frames", true, false, 0, 1), &none,
     "Bad format casting [Open, GetFrame, Close]", 1},
    {"resolution 0", bad(0, 4), &buf, "Bad file resolution", 1, 16},
    {"resolution 8192", bad(8, 8192), &buf, "Bad file resolution", 1, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceHost h;
    if (c.media) h.media[F.media] = c.media;
    h.clip(&h, 0.0, 1.0);
    if (c.format) c.format->clearSeen();
    const Render r = render(h, 0, 25, c.w, 4);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.error, c.error);
    if (c.format) {
      EXPECT_EQ(c.format->opens, c.opens);
      EXPECT_EQ(c.format->closes, c.opens);
    }
    EXPECT_EQ(h.userValue(), 0);
    EXPECT_TRUE(h.alive.empty());
  }
  // An open that fails; a frame the format cannot give.
  for (bool failOpen : {true, false}) {
    SCOPED_TRACE(failOpen ? "open fails" : "frame fails");
    SourceHost h;
    h.media[F.media] = testMedia("/m/f.tst", "src frames", true, false, 0, 1);
    h.clip(&h, 0.0, 1.0);
    frames.clearSeen();
    frames.failOpen = failOpen;
    frames.missing = {0};
    const Render r = render(h, 0, 25);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.error, failOpen ? "Cannot open media file" : "");
    EXPECT_EQ(frames.opens, 1);
    EXPECT_EQ(frames.closes, failOpen ? 0 : 1);
    frames.failOpen = false;
    frames.missing.clear();
  }
}

TEST_F(Sources, AFrameHandedOverKeepsTheFileOpenUntilTheClipGoes)
{
  // The hand-over gives no picture, so the render fails; the frame lives in
  // the handle the render opened, which the saver reads after the render.
  for (bool buffer : {false, true}) {
    SCOPED_TRACE(buffer ? "into the output" : "whole pictures");
    TestFormat& fmt = buffer ? testFormat("src buffer", kWithFrame | kWithBuffer) : testFormat("src frames", kWithFrame);
    SourceHost h;
    h.media[F.media] = testMedia("/m/handed.tst", fmt.sign.c_str(), true, false, 0.0, 0.4);
    h.clip(&h, 0.0, 0.4);
    fmt.clearSeen();
    fmt.handOver = true;
    const Render r = render(h, 1, 10);
    fmt.handOver = false;
    EXPECT_EQ(r.result, 0);
    auto* frame = static_cast<uint8_t*>(h.inst.PassThrough.Frame);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(fmt.closes, 0);
    std::memset(frame, 0x5A, 64); // the saver's copy
    EXPECT_NE(h.userValue(), 0);
    h.inst.PassThrough.Frame = nullptr;
    EXPECT_EQ(render(h, 2, 10).result, 1) << "the next render finds the file open";
    EXPECT_EQ(fmt.opens, 1);
    drop(h, &h);
    EXPECT_EQ(fmt.closes, 1);
    EXPECT_TRUE(h.alive.empty());
  }
  // A render that opens the file and fails without a hand-over closes it,
  // whatever an earlier pull left in the block.
  TestFormat& fmt = testFormat("src frames", kWithFrame);
  SourceHost h;
  h.media[F.media] = testMedia("/m/unhanded.tst", "src frames", true, false, 0.0, 0.4);
  h.clip(&h, 0.0, 0.4);
  fmt.clearSeen();
  fmt.missing = {0};
  uint8_t earlier[4];
  h.inst.PassThrough.Frame = earlier;
  EXPECT_EQ(render(h, 0, 10).result, 0);
  fmt.missing.clear();
  EXPECT_EQ(fmt.closes, 1);
  EXPECT_EQ(h.userValue(), 0);
  EXPECT_EQ(h.inst.PassThrough.Frame, earlier);
  h.inst.PassThrough.Frame = nullptr;
}

TEST_F(Sources, InterpolatedFrames)
{
  TestFormat& fmt = testFormat("src frames", kWithFrame);
  SourceHost h;
  h.media[F.media] = testMedia("/m/slow.tst", "src frames", true, false, 0.0, 0.4);
  h.longs[F.alignment] = 2;
  h.clip(&h, 0.0, 0.8);
  fmt.clearSeen();
  // Interpolation "Mixing": clip frame 1 of 20 is media frame 0.5, halfway
  // between rows y * y and 16 + y * y.
  h.longs[F.interpolation] = 1;
  Render r = render(h, 1, 20);
  ASSERT_EQ(r.result, 1) << r.error;
  EXPECT_EQ(rowBytes(r.px, 8, 4), (std::vector<int>{8, 9, 12, 17}));
  EXPECT_EQ(fmt.frameTimes, (std::vector<double>{0.0, 1 / 25.0}));
  EXPECT_TRUE(h.alive.empty()) << "the engine's pictures are freed with it";
  // No frame on either side: the render fails and leaves the output alone.
  fmt.missing = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  h.longs[F.interpolation] = 3;
  r = render(h, 1, 20);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.error, "Bad pic from SlowMotion engine!");
  EXPECT_EQ(r.px, std::vector<uint8_t>(r.px.size(), 0xA5));
  fmt.missing.clear();
  drop(h, &h);
  EXPECT_EQ(fmt.opens, fmt.closes);
}

TEST_F(Sources, ClipsOfOneFileShareOneRecord)
{
  TestFormat& fmt = testFormat("src buffer", kWithFrame | kWithBuffer);
  fmt.clearSeen();
  SourceHost h;
  h.media[F.media] = testMedia("/m/shared.tst", "src buffer", true, false, 0.0, 0.4);
  int a = 0, b = 0;
  for (void* clip : {static_cast<void*>(&a), static_cast<void*>(&b)}) {
    h.clip(clip, 0.0, 0.4);
    ASSERT_EQ(render(h, 1, 10, 16, 8).result, 1);
  }
  ASSERT_EQ(MediaFileCount(), 1);
  MediaFileRecord* rec = MediaFileFind("/m/shared.tst");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->references, 2u);
  EXPECT_EQ(h.userValues[&a], reinterpret_cast<intptr_t>(rec));
  EXPECT_EQ(h.userValues[&b], reinterpret_cast<intptr_t>(rec));
  EXPECT_EQ(fmt.opens, 1);
  // Deleting one clip keeps the file open for the other.
  drop(h, &a);
  EXPECT_EQ(fmt.closes, 0);
  EXPECT_EQ(h.userValues[&a], 0);
  h.clip(&b, 0.0, 0.4);
  EXPECT_EQ(render(h, 2, 10, 16, 8).result, 1);
  EXPECT_EQ(fmt.opens, 1);
  drop(h, &b);
  EXPECT_EQ(fmt.closes, 1);
  EXPECT_TRUE(h.alive.empty()) << "the record's frame picture goes with it";
}

// The bin's icon builder renders a clip of a file at the lowest priority and
// is held inside its decode; the GUI then renders frames of another clip of
// that file. It gets a reader of its own, kept with the file for its next
// frame, instead of waiting for the held one: the decode is let go only
// after the GUI's renders returned.
TEST_F(Sources, ARenderNeverWaitsForTheDecodeOfAnother)
{
  TestFormat& fmt = testFormat("src held", kWithFrame | kWithBuffer);
  fmt.clearSeen();
  SourceHost h;
  h.media[F.media] = testMedia("/m/held.tst", "src held", true, false, 0.0, 0.4);
  int icon = 0, gui = 0;
  h.clip(&icon, 0.0, 0.4);
  ASSERT_EQ(render(h, 0, 10).result, 1);

  KLInstance builderInst = h.inst;
  builderInst.ClipTime = 0.5;
  std::vector<uint8_t> builderPx(8 * 4 * 4);
  int builderResult = 0;
  Render first, second;
  whileADecodeIsHeld(
      fmt, [&] { builderResult = SourceRenderVideo(&builderInst, builderPx.data(), 8, 4); },
      [&] {
        h.clip(&gui, 0.0, 0.4);
        first = render(h, 2, 10);
        second = render(h, 3, 10);
      });

  ASSERT_EQ(first.result, 1) << first.error;
  ASSERT_EQ(second.result, 1) << second.error;
  EXPECT_EQ(first.px[0], frameByte(2, 0));
  EXPECT_EQ(second.px[0], frameByte(3, 0));
  EXPECT_EQ(builderResult, 1);
  EXPECT_EQ(builderPx[0], frameByte(5, 0));
  EXPECT_EQ(fmt.opens, 2) << "one reader of its own for both of the GUI's frames";
  MediaFileRecord* rec = MediaFileFind("/m/held.tst");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->references, 2u);
  EXPECT_EQ(h.userValues[&gui], reinterpret_cast<intptr_t>(rec));
  drop(h, &icon);
  drop(h, &gui);
  EXPECT_EQ(fmt.closes, 2);
  EXPECT_TRUE(h.alive.empty());
}

TEST_F(Sources, AChangedFileNameGetsANewRecord)
{
  TestFormat& fmt = testFormat("src frames", kWithFrame);
  fmt.clearSeen();
  SourceHost h;
  h.media[F.media] = testMedia("/m/first.tst", "src frames", true, false, 0.0, 0.4);
  h.clip(&h, 0.0, 0.4);
  ASSERT_EQ(render(h, 0, 10).result, 1);
  MediaFileRecord* first = MediaFileFind("/m/first.tst");
  ASSERT_NE(first, nullptr);
  std::free(h.media[F.media]);
  h.media[F.media] = testMedia("/m/second.tst", "src frames", true, false, 0.0, 0.4);
  ASSERT_EQ(render(h, 0, 10).result, 1);
  EXPECT_EQ(MediaFileFind("/m/first.tst"), nullptr);
  EXPECT_EQ(fmt.closes, 1) << "the old record lost its only reference";
  MediaFileRecord* second = MediaFileFind("/m/second.tst");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(h.userValue(), reinterpret_cast<intptr_t>(second));
  EXPECT_EQ(second->references, 1u);
  drop(h, &h);
}

TEST_F(Sources, AUserValueWithoutAReferenceIsReported)
{
  // The host handed a second clip the first one's value without a
  // reference: the second release finds the count already spent.
  TestFormat& fmt = testFormat("src frames", kWithFrame);
  SourceHost h;
  h.media[F.media] = testMedia("/m/counted.tst", "src frames", true, false, 0.0, 0.4);
  int a = 0, b = 0;
  h.clip(&a, 0.0, 0.4);
  ASSERT_EQ(render(h, 0, 10).result, 1);
  h.userValues[&b] = h.userValues[&a];
  fmt.clearSeen();
  drop(h, &a);
  EXPECT_EQ(fmt.closes, 1);
  h.error.reset();
  drop(h, &b);
  EXPECT_EQ(h.error, "*** Critical! user counter is incorrect! ***");
  EXPECT_EQ(h.userValues[&b], 0);
}

TEST_F(Sources, VideoWrappers)
{
  testFormat("src frames", kWithFrame);
  SourceHost h("Kelmora");
  h.media[F.media] = testMedia("/m/wrap.tst", "src frames", true, true, 0.0, 0.4);
  h.clip(&h, 0.0, 0.4);
  h.inst.Width = 8;
  h.inst.Height = 4;
  // Media Source: a new picture of the frame.
  Result pic(MediaSource_RenderVideo(&h.inst));
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->Pixels32[0], frameByte(0, 0));
  // Type "Audio": the picture of the track below, as a copy.
  h.longs[F.type] = 1;
  EXPECT_EQ(Result(MediaSource_RenderVideo(&h.inst)), nullptr);
  EXPECT_EQ(h.error, "No video data");
  Pic below = makePic(8, 4, {1, 2, 3, 4});
  h.addRender(reinterpret_cast<void*>(FakeHost::kPreviousTrack), below.release());
  Result copy(MediaSource_RenderVideo(&h.inst));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->Pixels32[2], 3);
  // Video Source writes into the host's buffer; both need 32-bit frames.
  h.longs[F.type] = 0;
  std::vector<uint8_t> out(8 * 4 * 4, 0);
  h.inst.Output = out.data();
  EXPECT_EQ(VideoSource_RenderVideoRT(&h.inst), 1);
  EXPECT_EQ(out[0], frameByte(0, 0));
  h.inst.Depth = 64;
  EXPECT_EQ(VideoSource_RenderVideoRT(&h.inst), 0);
  EXPECT_EQ(h.error, "Unsupported pixel depth");
  EXPECT_EQ(Result(MediaSource_RenderVideo(&h.inst)), nullptr);
  drop(h, &h);
  EXPECT_TRUE(h.faults.empty()) << h.faults.front();
}

TEST_F(Sources, ProbeAndInitByMedia)
{
  using Sets = std::vector<std::pair<int, int32_t>>;
  const struct {
    const char* name;
    int (*probe)(KLInstance*, KLMedia*);
    int (*init)(KLInstance*, KLMedia*);
    bool video, audio;
    int result;
    Sets longs;
    size_t floatKeys;
  } cases[] = {
    {"Media Source, both", MediaSource_Probe, MediaSource_InitByMedia, true, true, 1, {{1, 2}}, 0},
    {"Media Source, video", MediaSource_Probe, MediaSource_InitByMedia, true, false, 1, {{1, 0}}, 0},
    {"Media Source, audio", MediaSource_Probe, MediaSource_InitByMedia, false, true, 1, {{1, 1}}, 0},
    {"Media Source, none", MediaSource_Probe, MediaSource_InitByMedia, false, false, 0, {}, 0},
    {"Video Source", VideoSource_Probe, VideoSource_InitByMedia, true, true, 1, {{1, 0}, {5, 1}}, 0},
    {"Video Source, audio only", VideoSource_Probe, VideoSource_InitByMedia, false, true, 0, {}, 0},
    {"Audio Source", AudioSource_Probe, AudioSource_InitByMedia, true, true, 1, {{1, 1}}, 3},
    {"Audio Source, video only", AudioSource_Probe, AudioSource_InitByMedia, true, false, 0, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourceHost h;
    h.inst.CallContext.Kind = KL_CALL_CLIP;
    KLMedia* m = testMedia("/m/p.tst", "src frames", c.video, c.audio, 0, 1);
    EXPECT_EQ(c.probe(&h.inst, m), c.result);
    EXPECT_EQ(c.init(&h.inst, m), c.result);
    EXPECT_EQ(h.longSets, c.longs);
    EXPECT_EQ(h.mediaSets.size(), size_t(c.result));
    if (c.result) {
      EXPECT_EQ(h.mediaSets[0], std::make_pair(0, m));
    }
    ASSERT_EQ(h.floatKeys.size(), c.floatKeys);
    for (size_t i = 0; i < c.floatKeys; ++i)
      EXPECT_EQ(h.floatKeys[i], (FakeHost::FloatKey{int(6 + i), 0.5, 1.0}));
    std::free(m);
  }
  // InitFunction.
  const struct {
    int (*init)(KLInstance*);
    Sets longs;
  } inits[] = {{MediaSource_Init, {{5, 1}}}, {VideoSource_Init, {{1, 0}, {5, 1}}}, {AudioSource_Init, {{1, 1}}}};
  for (const auto& c : inits) {
    SourceHost h;
    EXPECT_EQ(c.init(&h.inst), 1);
    EXPECT_EQ(h.longSets, c.longs);
  }
}

TEST_F(Sources, Trim)
{
  SourceHost h;
  h.inst.CallContext.Kind = KL_CALL_CLIP;
  double start = -1, in = -1, out = -1, end = -1;
  EXPECT_EQ(Source_Trim(&h.inst, 0, &start, &in, &out, &end), 0); // no media
  KLMedia* m = testMedia("/m/trim.tst", "src frames", true, false, 2.0, 6.0);
  h.media[F.media] = m;
  // Query: the whole media and its in and out points (testMedia ends 5 s
  // after the out point).
  EXPECT_EQ(Source_Trim(&h.inst, 0, &start, &in, &out, &end), 1);
  EXPECT_EQ(std::vector<double>({start, in, out, end}), std::vector<double>({0, 2, 6, 11}));
  EXPECT_EQ(Source_Trim(&h.inst, 0, nullptr, nullptr, nullptr, nullptr), 1);
  // Apply: the points given are written, the others kept.
  double newIn = 3.5;
  EXPECT_EQ(Source_Trim(&h.inst, 1, nullptr, &newIn, nullptr, nullptr), 1);
  EXPECT_DOUBLE_EQ(m->t0, 3.5);
  EXPECT_DOUBLE_EQ(m->t2, 6.0);
  // Fitting has no in and out points to trim; nor has a media of no length.
  h.longs[F.alignment] = 2;
  EXPECT_EQ(Source_Trim(&h.inst, 0, &start, &in, &out, &end), 0);
  EXPECT_EQ(Source_Trim(&h.inst, 1, &start, &in, &out, &end), 0);
  h.longs[F.alignment] = 0;
  m->end = m->start;
  EXPECT_EQ(Source_Trim(&h.inst, 0, &start, &in, &out, &end), 0);
}

TEST_F(Sources, DialogCallbacks)
{
  using C = SourceHost::Control;
  SourceHost h;
  h.inst.CallContext.Kind = KL_CALL_PARAM_WINDOW;
  // Media Source: interpolation and resolution only for pictures.
  for (int type : {0, 1, 2}) {
    h.controls.clear();
    h.longs[F.type] = type;
    EXPECT_EQ(MediaSource_DialogOpen(&h.inst), 1);
    EXPECT_EQ(Source_DialogItemEdit(&h.inst, F.type, 0), 1);
    const C on{F.interpolation, "enable", type != 1}, res{F.resolution, "enable", type != 1};
    EXPECT_EQ(h.controls, (std::vector<C>{on, res, on, res}));
  }
  // Audio Source: the channel levels only for two channels.
  const struct {
    KLMedia* media;
    int shown;
  } media[] = {{nullptr, 0},
               {testMedia("/m/v.tst", "src frames", true, false, 0, 1), 0},
               {testMedia("/m/s.tst", "src frames", false, true, 0, 1), 1}};
  for (const auto& c : media) {
    h.controls.clear();
    std::free(h.media[F.media]);
    h.media[F.media] = c.media;
    EXPECT_EQ(AudioSource_DialogOpen(&h.inst), 1);
    EXPECT_EQ(Source_DialogItemEdit(&h.inst, F.media, 0), 1);
    const C l{F.left, "show", c.shown}, r{F.right, "show", c.shown};
    EXPECT_EQ(h.controls, (std::vector<C>{l, r, l, r}));
  }
  // Other fields change nothing.
  h.controls.clear();
  EXPECT_EQ(Source_DialogItemEdit(&h.inst, F.loop, 0), 1);
  EXPECT_TRUE(h.controls.empty());
}
