// The synchronous renderer: track chains, real-time and picture callbacks,
// nested groups, sound mixing, input pictures and the effect-icon renderer.
#include "render_fixture.h"

#include "core/klinputwanted.h"
#include "core/klthreadstop.h"

#include <cmath>

using namespace rtest;

namespace {

class RenderSync : public RenderTest {};

// Pixels as 32-bit words: blue in the low byte, alpha in the high one.
constexpr uint32_t kRed = 0xFFFF0000, kBlue = 0xFF0000FF, kGreen = 0xFF00FF00;

// The colour with n added to blue, green and red, each wrapping on its own.
uint32_t plus(uint32_t c, int n)
{
  uint32_t r = c & 0xFF000000;
  for (int k = 0; k < 3; ++k) r |= uint32_t(uint8_t(((c >> (8 * k)) & 0xFF) + n)) << (8 * k);
  return r;
}

TEST_F(RenderSync, EmptyChainGivesATransparentFrame)
{
  KLProject* p = project(3);
  Frame f = renderFrame(track(p, 2), 1.0);
  EXPECT_EQ(f.result, 1);
  EXPECT_EQ(f.px, same(0));

  // At depth 64 eight bytes a pixel are cleared.
  std::vector<uint16_t> deep(4 * 2 * 4 + 4, 0x5A5A);
  KLInstance ctx;
  KLInstanceInit(&ctx);
  ctx.Output = deep.data();
  EXPECT_EQ(RenderVideo(&ctx, track(p, 2), 1.0, 4, 2, 1.0, 64, 25), 1);
  EXPECT_EQ(std::vector<uint16_t>(deep.begin(), deep.end() - 4), std::vector<uint16_t>(32, 0));
  EXPECT_EQ(deep.back(), 0x5A5A) << "nothing past the frame";
  KLInstanceRelease(&ctx);
}

TEST_F(RenderSync, ClipsThatShowNothingFallThroughToTheTrackBelow)
{
  KLProject* p = project(2);
  KLClip* bottom = place(classes().solid, track(p, 0), 0, 10);
  setInt(bottom, 0, int32_t(kBlue));
  struct Case {
    const char* name;
    KLEffectClass* cls;
    bool off, disabled;
    uint32_t want;
  };
  const Case cases[] = {
      {"shown", classes().solid, false, false, kRed},
      {"track switched off", classes().solid, true, false, kBlue},
      {"clip disabled", classes().solid, false, true, kBlue},
      {"class without video", classes().tone, false, false, kBlue},
      {"picture callback", classes().pic, false, false, kRed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KLClip* top = place(c.cls, track(p, 1), 2, 4);
    setInt(top, 0, int32_t(kRed));
    top->disabled = c.disabled;
    track(p, 1)->off = c.off;
    Frame f = renderFrame(track(p, 1), 3.0);
    EXPECT_EQ(f.result, 1);
    EXPECT_EQ(f.px, same(c.want));
    EXPECT_EQ(renderFrame(track(p, 1), 5.0).px, same(kBlue)) << "an empty place";
    track(p, 1)->off = 0;
    KLLocker lock;
    KLClipFree(top);
  }
}

TEST_F(RenderSync, InstanceOfAClipCall)
{
  KLProject* p = project(1);
  KLClip* c = place(classes().solid, track(p, 0), 2, 6);
  struct Seen {
    KLInstance inst;
    int n = 0;
  };
  static Seen seen;
  seen = {};
  probe() = [](KLInstance* inst, const char*) {
    seen.inst = *inst;
    ++seen.n;
  };
  KLInstance ctx;
  KLInstanceInit(&ctx);
  std::vector<uint32_t> out(6 * 4);
  ctx.Output = out.data();
  ASSERT_EQ(RenderVideo(&ctx, track(p, 0), 3.0, 6, 4, 2.0, 32, 30), 1);
  ASSERT_EQ(seen.n, 1);
  const KLInstance& i = seen.inst;
  EXPECT_EQ(i.Time, 3.0);
  EXPECT_EQ(i.ClipTime, 0.25);
  EXPECT_EQ(i.FrameRate, 30);
  EXPECT_EQ(i.Width, 6);
  EXPECT_EQ(i.Height, 4);
  EXPECT_DOUBLE_EQ(i.FrameAspect, 4.0 / 12.0);
  EXPECT_EQ(i.PixelAspect, 2.0);
  EXPECT_EQ(i.Depth, 32);
  EXPECT_EQ(i.InputA, nullptr);
  EXPECT_EQ(i.Output, out.data()) << "the topmost clip writes straight into the caller's buffer";
  EXPECT_EQ(i.ClipStart, 2.0);
  EXPECT_EQ(i.ClipEnd, 6.0);
  EXPECT_EQ(i.CallContext.Kind, KL_CALL_VIDEO_RENDER);
  EXPECT_EQ(i.CallContext.Clip, c);
  EXPECT_EQ(i.CallContext.Request, nullptr);
  EXPECT_EQ(i.Services, KLHostServiceTable());
  KLInstanceRelease(&ctx);
}

TEST_F(RenderSync, FiltersAndTransitionsGetTheirInputs)
{
  // Bottom: blue; middle: a transition of blue (below) and red (its own
  // generator track); top: a filter adding 1 over the middle track.
  KLProject* p = project(4);
  setInt(place(classes().solid, track(p, 0), 0, 10), 0, int32_t(kBlue));
  setInt(place(classes().solid, track(p, 1), 0, 10), 0, int32_t(kRed));
  KLClip* wipe = place(classes().wipe, track(p, 2), 0, 10);
  setInput(wipe, 0, track(p, 0));
  setInput(wipe, 1, track(p, 1));
  KLClip* add = place(classes().add, track(p, 3), 0, 10);
  setInt(add, 0, 1);
  setInput(add, 0, KLPrevTrackMarker());
  Frame f = renderFrame(track(p, 3), 1.0);
  ASSERT_EQ(f.result, 1);
  const uint32_t a = plus(kBlue, 1), b = plus(kRed, 1);
  EXPECT_EQ(f.px, (std::vector<uint32_t>{a, a, b, b, a, a, b, b}));

  // An input connected to no track is a zeroed buffer.
  setInput(wipe, 1, nullptr);
  EXPECT_EQ(renderFrame(track(p, 3), 1.0).px, (std::vector<uint32_t>{a, a, 0x010101, 0x010101, a, a, 0x010101, 0x010101}));
}

TEST_F(RenderSync, PreviousTrackInputOnTheBottomTrackIsZeroed)
{
  KLProject* p = project(1);
  KLClip* add = place(classes().add, track(p, 0), 0, 10);
  setInt(add, 0, 7);
  setInput(add, 0, KLPrevTrackMarker());
  static std::vector<uint32_t> input;
  probe() = [](KLInstance* inst, const char*) {
    const auto* a = static_cast<const uint32_t*>(inst->InputA);
    input.assign(a, a + pixelCount(inst));
  };
  Frame f = renderFrame(track(p, 0), 1.0);
  EXPECT_EQ(f.result, 1);
  EXPECT_EQ(input, same(0));
  EXPECT_EQ(f.px, same(0x070707));
  EXPECT_EQ(calls().add, 1);
}

TEST_F(RenderSync, NestedGroupMapsTimeLinearly)
{
  KLProject* outer = project(2);
  setInt(place(classes().solid, track(outer, 0), 0, 30), 0, int32_t(kBlue));
  KLProject* inner;
  group(track(outer, 1), 10, 20, 0, 5, 2, &inner);
  KLClip* gen = place(classes().solid, track(inner, 0), 2, 3);
  setInt(gen, 0, int32_t(kGreen));
  static double seenTime;
  seenTime = -1;
  probe() = [](KLInstance* inst, const char*) { seenTime = inst->Time; };
  Frame f = renderFrame(track(outer, 1), 15.0);
  EXPECT_EQ(f.result, 1);
  EXPECT_EQ(seenTime, 2.5);
  EXPECT_EQ(f.px, same(kGreen));
  // Where the group shows nothing, its bottom is transparent: the outer
  // track below is not reached through the group.
  EXPECT_EQ(renderFrame(track(outer, 1), 11.0).px, same(0));
  // A group on a sound-only track shows the track below.
  track(outer, 1)->content = KL_CONTENT_SOUND;
  EXPECT_EQ(renderFrame(track(outer, 1), 15.0).px, same(kBlue));
}

TEST_F(RenderSync, InnermostErrorTextReachesTheCaller)
{
  // top: add (RT) over pull (picture callback pulling its input) over a
  // failing filter.
  KLProject* p = project(3);
  KLClip* fail = place(classes().fail, track(p, 0), 0, 10);
  KLClip* pull = place(classes().pull, track(p, 1), 0, 10);
  setInput(pull, 0, track(p, 0));
  KLClip* add = place(classes().add, track(p, 2), 0, 10);
  setInput(add, 0, track(p, 1));
  const int live = KLPicLiveCount();
  KLInstance ctx;
  KLInstanceInit(&ctx);
  ctx.CallContext.ErrorText = strdup("old text");
  Frame f = renderFrame(track(p, 2), 1.0, 4, 2, &ctx);
  EXPECT_EQ(f.result, 0);
  EXPECT_EQ(f.error, "Filter failed on purpose");
  EXPECT_EQ(calls().add, 0) << "a callback whose input failed is not called";

  // A failure without a text leaves the caller's text alone.
  setInt(fail, 0, 1);
  setError(&ctx, "caller's text");
  f = renderFrame(track(p, 2), 1.0, 4, 2, &ctx);
  EXPECT_EQ(f.result, 0);
  EXPECT_EQ(f.error, "caller's text");
  KLInstanceRelease(&ctx);
  EXPECT_EQ(KLPicLiveCount(), live) << "input pictures of the failed calls were freed";
}

TEST_F(RenderSync, PictureCallbackResults)
{
  KLProject* p = project(1);
  KLClip* c = place(classes().pic, track(p, 0), 0, 10);
  setInt(c, 0, int32_t(kRed));
  // 32-bit picture into a 64-bit frame: converted on the way.
  std::vector<uint16_t> deep(4 * 2 * 4);
  KLInstance ctx;
  KLInstanceInit(&ctx);
  ctx.Output = deep.data();
  ASSERT_EQ(RenderVideo(&ctx, track(p, 0), 1.0, 4, 2, 1.0, 64, 25), 1);
  for (size_t i = 0; i < deep.size(); i += 4)
    EXPECT_EQ(std::vector<uint16_t>(deep.begin() + long(i), deep.begin() + long(i) + 4),
              (std::vector<uint16_t>{0, 0, 0xFFFF, 0xFFFF}));
  // A picture of another size is dropped: success, output unchanged.
  setInt(c, 1, 1);
  Frame f = renderFrame(track(p, 0), 1.0);
  EXPECT_EQ(f.result, 1);
  EXPECT_EQ(f.px, same(0xDEADBEEF));
  // ... and inside the engine's own input buffer it reads as transparent.
  KLProject* q = project(2);
  KLClip* top = place(classes().add, track(q, 1), 0, 10);
  setInput(top, 0, KLPrevTrackMarker());
  KLClip* low = place(classes().pic, track(q, 0), 0, 10);
  setInt(low, 0, int32_t(kRed));
  setInt(low, 1, 1);
  EXPECT_EQ(renderFrame(track(q, 1), 1.0).px, same(0));
  KLInstanceRelease(&ctx);
}

TEST_F(RenderSync, PassThroughBlockTravelsInAndBack)
{
  // An importer whose tag and size match hands its frame through the block.
  static int frame;
  static std::vector<std::string> tags;
  tags.clear();
  probe() = [](KLInstance* inst, const char* effect) {
    tags.push_back(std::string(effect) + ":" + std::string(inst->PassThrough.Tag, 4));
    if (std::string(effect) == "pic" && inst->PassThrough.Width == 720) inst->PassThrough.Frame = &frame;
  };
  KLProject* p = project(2);
  place(classes().pic, track(p, 0), 0, 10);
  KLInstance ctx;
  KLInstanceInit(&ctx);
  std::memcpy(ctx.PassThrough.Tag, "DVAV", 4);
  ctx.PassThrough.Width = 720;
  renderFrame(track(p, 1), 1.0, 4, 2, &ctx);
  EXPECT_EQ(tags, (std::vector<std::string>{"pic:DVAV"}));
  EXPECT_EQ(ctx.PassThrough.Frame, &frame);

  // A real-time filter renders its input before the block is copied into its
  // own call: the input sees an empty block.
  tags.clear();
  ctx.PassThrough.Frame = nullptr;
  KLClip* add = place(classes().add, track(p, 1), 0, 10);
  setInput(add, 0, KLPrevTrackMarker());
  renderFrame(track(p, 1), 1.0, 4, 2, &ctx);
  EXPECT_EQ(tags, (std::vector<std::string>{std::string("pic:\0\0\0\0", 8), "add:DVAV"}));
  EXPECT_EQ(ctx.PassThrough.Frame, nullptr);
  EXPECT_EQ(std::string(ctx.PassThrough.Tag, 4), "DVAV");
  KLInstanceRelease(&ctx);
}

TEST_F(RenderSync, InputsThatLeadBackUpEndWithAnError)
{
  // A damaged project: a filter reading its own track.
  KLProject* p = project(1);
  KLClip* add = place(classes().add, track(p, 0), 0, 10);
  setInput(add, 0, track(p, 0));
  Frame f = renderFrame(track(p, 0), 1.0);
  EXPECT_EQ(f.result, 0);
  EXPECT_EQ(f.error.rfind("Render: track chain too deep", 0), 0u) << f.error;
  EXPECT_EQ(calls().add, 0);
}

// ---------------------------------------------------------------------------
// Input pictures of a synchronous render.

// Pulls `count` inputs of input 0, gives back the one numbered `release`
// (-1: none), pulls `after` more and records the list of lent pictures as the
// call leaves it.
struct PullMany {
  static inline int count = 0, release = -1, after = 0;
  static inline std::vector<KLPicture*> got, lent;
  static inline std::vector<uint32_t> firstPixels;
  static inline int32_t capacity = 0;
  static inline std::string error;
  static KLPicture* run(KLInstance* inst)
  {
    got.clear();
    for (int i = 0; i < count; ++i) got.push_back(inst->Services->KLRenderPic(inst, inputOf(inst, 0), inst->Time));
    if (release >= 0) inst->Services->KLRenderPicFree(inst, got[size_t(release)]);
    for (int i = 0; i < after; ++i) got.push_back(inst->Services->KLRenderPic(inst, inputOf(inst, 0), inst->Time));
    const KLPicture* first = got.empty() ? nullptr : got.back();
    firstPixels.clear();
    if (first) firstPixels.assign(reinterpret_cast<uint32_t*>(first->Pixels32),
                                  reinterpret_cast<uint32_t*>(first->Pixels32) + size_t(first->Width) * first->Height);
    capacity = inst->Context->LentPictureCount;
    lent.assign(inst->Context->LentPictures, inst->Context->LentPictures + capacity);
    error = inst->Context->ErrorText ? inst->Context->ErrorText : "";
    return nullptr;
  }
};

TEST_F(RenderSync, LentPicturesAreRecordedAndFreedWithTheCall)
{
  KLEffectClass* cls = makeClass("PullMany", {{KLDF_INPUT, "Input"}});
  cls->RenderVideoFunction = PullMany::run;
  KLEffectRegister(cls);
  KLProject* p = project(2);
  setInt(place(classes().solid, track(p, 0), 0, 10), 0, int32_t(kRed));
  KLClip* c = place(cls, track(p, 1), 0, 10);
  setInput(c, 0, KLPrevTrackMarker());
  const int live = KLPicLiveCount();

  PullMany::count = 6;
  PullMany::release = 2;
  PullMany::after = 0;
  renderFrame(track(p, 1), 1.0);
  ASSERT_EQ(PullMany::got.size(), 6u);
  EXPECT_EQ(PullMany::firstPixels, same(kRed));
  EXPECT_EQ(PullMany::capacity, 10) << "a sixth picture doubles the list";
  std::vector<KLPicture*> want(PullMany::got);
  want[2] = nullptr;  // given back early
  want.resize(10, nullptr);
  EXPECT_EQ(PullMany::lent, want);
  EXPECT_EQ(KLPicLiveCount(), live) << "released with the call";

  // A slot given back is used again before the list grows.
  PullMany::count = 5;
  PullMany::release = 0;
  PullMany::after = 1;
  renderFrame(track(p, 1), 1.0);
  EXPECT_EQ(PullMany::capacity, 5);
  EXPECT_EQ(PullMany::lent[0], PullMany::got[5]);
  EXPECT_EQ(KLPicLiveCount(), live);
}

TEST_F(RenderSync, InputPictureEdges)
{
  KLEffectClass* cls = makeClass("PullEdges", {{KLDF_INPUT, "Input"}});
  cls->RenderVideoFunction = PullMany::run;
  KLEffectRegister(cls);
  KLProject* p = project(1);
  KLClip* c = place(cls, track(p, 0), 0, 10);
  PullMany::count = 1;
  PullMany::release = -1;

  // Unassigned input: a transparent picture, no text.
  renderFrame(track(p, 0), 2.0, 4, 2, nullptr, 10);
  ASSERT_NE(PullMany::got[0], nullptr);
  EXPECT_EQ(PullMany::error, "");

  // Previous track on the bottom track: a transparent picture and the text.
  setInput(c, 0, KLPrevTrackMarker());
  KLLocker lock;
  KLTrackRename(track(p, 0), "V1");
  renderFrame(track(p, 0), 2.0, 4, 2, nullptr, 10);
  ASSERT_NE(PullMany::got[0], nullptr);
  EXPECT_EQ(PullMany::error, "No previous track for 'V1' (clip 'PullEdges', frame 20)");
}

// An input format's call (a chooser's describing read) is told to stop once
// the thread that reads no longer wants its answer, or was told to stop at
// once; without a question set on the thread, or for another kind of call,
// nothing is given up.
TEST_F(RenderSync, AnInputFormatsCallStopsOnceItsAnswerIsUnwanted)
{
  KLInstance inst;
  KLInstanceInit(&inst);
  KLHostServices* s = inst.Services;
  inst.CallContext.Kind = KL_CALL_INPUT_FORMAT;
  EXPECT_EQ(s->KLRenderAborted(&inst), 0);
  bool wanted = true;
  {
    const KLInputWanted scope([&] { return wanted; });
    EXPECT_EQ(s->KLRenderAborted(&inst), 0);
    wanted = false;
    EXPECT_EQ(s->KLRenderAborted(&inst), 1);
    inst.CallContext.Kind = KL_CALL_TOOL;
    EXPECT_EQ(s->KLRenderAborted(&inst), 0);
    inst.CallContext.Kind = KL_CALL_INPUT_FORMAT;
  }
  EXPECT_EQ(s->KLRenderAborted(&inst), 0);
  // Nor when the thread was told to stop at once (the program ends).
  std::atomic<bool> halting{true};
  KLThreadStopFlag(&halting);
  EXPECT_EQ(s->KLRenderAborted(&inst), 1);
  KLThreadStopFlag(nullptr);
  KLInstanceRelease(&inst);
}

TEST_F(RenderSync, ServicesRefuseTheWrongSituation)
{
  KLInstance inst;
  KLInstanceInit(&inst);
  KLHostServices* s = inst.Services;
  inst.CallContext.Kind = KL_CALL_TOOL;
  EXPECT_EQ(s->KLRenderPic(&inst, nullptr, 0), nullptr);
  EXPECT_STREQ(inst.CallContext.ErrorText, "KLRenderPic: for using in RenderVideoFunction only.");
  EXPECT_EQ(s->KLRenderSound(&inst, nullptr, 0, 1), nullptr);
  EXPECT_STREQ(inst.CallContext.ErrorText, "KLRenderSound: for using in Render functions only.");
  s->KLRenderPicFree(&inst, nullptr);
  EXPECT_STREQ(inst.CallContext.ErrorText, "KLRenderPicFree: for using in RenderVideoFunction only.");
  EXPECT_EQ(s->KLRequestKeepGet(&inst), 0);
  EXPECT_EQ(s->KLRequestKeepSet(&inst, 3), 0);
  EXPECT_EQ(s->KLRenderAborted(&inst), 0);

  inst.CallContext.Kind = KL_CALL_VIDEO_RENDER;
  EXPECT_EQ(s->KLRenderPicDepth(&inst, nullptr, 0, 48), nullptr);
  EXPECT_STREQ(inst.CallContext.ErrorText, "KLRenderPic: illegal pixel rate specified.");
  setError(&inst, "kept");
  EXPECT_EQ(s->KLRenderSound(&inst, nullptr, 0, 1), nullptr) << "sound from a video render";
  EXPECT_STREQ(inst.CallContext.ErrorText, "kept");
  // A synchronous render has no request: its context answers no project.
  EXPECT_EQ(RenderContextProject(&inst.CallContext), nullptr);
  EXPECT_EQ(RenderContextFrameWidth(&inst.CallContext), 0);
  EXPECT_EQ(RenderPixelAspect(&inst.CallContext), 1.0);
  KLInstanceRelease(&inst);
}

// ---------------------------------------------------------------------------
// Sound.

std::vector<float> renderSound(KLTrack* t, double t0, double t1, int rate, int ch, int* result = nullptr,
                               KLInstance* ctx = nullptr)
{
  KLSound* buf = klsvc::KLSoundNew(t0, t1, uint32_t(rate), uint32_t(ch));
  KLInstance own;
  KLInstanceInit(&own);
  const int r = RenderAudio(ctx ? ctx : &own, t, t0, t1, rate, ch, buf->Samples);
  if (result) *result = r;
  std::vector<float> v(buf->Samples, buf->Samples + size_t(buf->Frames) * ch);
  klsvc::KLSoundFree(buf);
  KLInstanceRelease(&own);
  return v;
}

KLClip* tone(KLTrack* t, double s, double e, int level)
{
  KLClip* c = place(classes().tone, t, s, e);
  setInt(c, 0, level);
  return c;
}

TEST_F(RenderSync, SoundMixesWithTheFirstMixingTrackBelow)
{
  // From the top: media track (clip [1, 2]), mixing track, media track (clip [0, 3]).
  KLProject* p = project(3);
  track(p, 1)->kind = KL_TRACK_MIXING;
  tone(track(p, 0), 0, 3, 500);
  tone(track(p, 2), 1, 2, 250);
  int r = 0;
  const auto v = renderSound(track(p, 2), 0, 3, 2, 1, &r);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(v, (std::vector<float>{0.5f, 0.5f, 0.75f, 0.75f, 0.5f, 0.5f}));

  // A switched-off track plays the track below; so does a disabled clip.
  track(p, 2)->off = 1;
  EXPECT_EQ(renderSound(track(p, 2), 0, 3, 2, 1), (std::vector<float>(6, 0.5f)));
  track(p, 2)->off = 0;
  track(p, 2)->clips->disabled = 1;
  EXPECT_EQ(renderSound(track(p, 2), 0, 3, 2, 1), (std::vector<float>(6, 0.5f)));
  track(p, 2)->clips->disabled = 0;

  // A media track right below another is covered where the upper one has clips.
  track(p, 1)->kind = KL_TRACK_ORDINARY;
  EXPECT_EQ(renderSound(track(p, 2), 0, 3, 2, 1), (std::vector<float>{0.5f, 0.5f, 0.25f, 0.25f, 0.5f, 0.5f}));
  // A mixing track of video only does not mix.
  track(p, 1)->kind = KL_TRACK_MIXING;
  track(p, 1)->content = KL_CONTENT_VIDEO;
  EXPECT_EQ(renderSound(track(p, 2), 0, 3, 2, 1), (std::vector<float>{0, 0, 0.25f, 0.25f, 0, 0}));
}

TEST_F(RenderSync, FilterTracksCopyOver)
{
  // From the top: filter track with a clip over the middle of the media
  // clip, media track, mixing track, media track.
  KLProject* p = project(4);
  track(p, 1)->kind = KL_TRACK_MIXING;
  track(p, 3)->kind = KL_TRACK_FILTER;
  tone(track(p, 0), 0, 3, 500);
  tone(track(p, 2), 1, 2, 250);
  place(classes().solid, track(p, 3), 1.4, 1.6);
  std::vector<float> v = renderSound(track(p, 2), 0, 3, 2, 1);
  EXPECT_EQ(v, (std::vector<float>{0.5f, 0.5f, 0.25f, 0.25f, 0.5f, 0.5f}));
  // The filter clip must cover the media clip's middle.
  KLLocker lock;
  KLClipMoveTo(track(p, 3)->clips, track(p, 3), 1.0, 1.2, 0);
  EXPECT_EQ(renderSound(track(p, 2), 0, 3, 2, 1), (std::vector<float>{0.5f, 0.5f, 0.75f, 0.75f, 0.5f, 0.5f}));
}

TEST_F(RenderSync, SoundSegmentsStartOnWholeSampleFrames)
{
  KLProject* p = project(1);
  tone(track(p, 0), 0.5, 10, 1000);
  // 48000 Hz stereo: the clip starting 0.5 s in is written from float 48000.
  std::vector<float> v = renderSound(track(p, 0), 0, 1, 48000, 2);
  ASSERT_EQ(v.size(), 96000u);
  EXPECT_EQ(v[47999], 0.0f);
  EXPECT_EQ(v[48000], 1.0f);
  EXPECT_EQ(v[48001], 2.0f);
  // At 3 Hz stereo 0.5 s lies between two sample frames: the segment starts
  // at frame 1 (float 2), so the channels keep their places.
  v = renderSound(track(p, 0), 0, 2, 3, 2);
  EXPECT_EQ(v, (std::vector<float>{0, 0, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2}));
}

TEST_F(RenderSync, SoundOfNestedGroups)
{
  KLProject* outer = project(1);
  KLProject* inner;
  group(track(outer, 0), 2, 4, 10, 11, 1, &inner);
  tone(track(inner, 0), 10.5, 11, 250);
  // The group's span starts at the mapped time and runs as long as the
  // outer segment: [2, 4] plays group time [10, 12].
  std::vector<float> v = renderSound(track(outer, 0), 2, 4, 2, 2);
  EXPECT_EQ(v, (std::vector<float>{0, 0, 0.25f, 0.5f, 0, 0, 0, 0}));
  // A group without tracks is silence.
  KLProject* empty;
  group(track(outer, 0), 5, 6, 0, 1, 0, &empty);
  int r = 0;
  EXPECT_EQ(renderSound(track(outer, 0), 5, 6, 2, 1, &r), std::vector<float>(2, 0.0f));
  EXPECT_EQ(r, 1);
}

TEST_F(RenderSync, RangeClearBelowCountsEveryClip)
{
  KLProject* p = project(3);
  KLClip* low = tone(track(p, 0), 1, 2, 100);
  struct Case {
    double t0, t1;
    bool disabled;
    uint8_t content;
    int want;
  };
  const Case cases[] = {
      {0, 0.999, false, KL_CONTENT_BOTH, 1}, {0, 1.0001, false, KL_CONTENT_BOTH, 0},
      {0, 1.5, true, KL_CONTENT_BOTH, 0},     {0, 1.5, false, KL_CONTENT_VIDEO, 1},
      {2.0, 3, false, KL_CONTENT_BOTH, 1},    {1.9999, 3, false, KL_CONTENT_BOTH, 0},
  };
  for (const Case& c : cases) {
    low->disabled = c.disabled;
    track(p, 0)->content = c.content;
    EXPECT_EQ(RenderRangeClearBelow(track(p, 2), c.t0, c.t1), c.want) << c.t0 << ".." << c.t1;
  }
}

TEST_F(RenderSync, SoundErrorsAndInputSound)
{
  KLProject* p = project(2);
  tone(track(p, 0), 0, 1, 500);
  // A clip without sound fails the span with its text.
  KLEffectClass* mute = makeClass("Mute", {});
  mute->RenderAudioFunction = [](KLInstance* inst) -> KLSound* {
    setError(inst, "no sound here");
    return nullptr;
  };
  KLEffectRegister(mute);
  place(mute, track(p, 1), 0.5, 1);
  KLInstance ctx;
  KLInstanceInit(&ctx);
  int r = -1;
  renderSound(track(p, 1), 0, 1, 4, 1, &r, &ctx);
  EXPECT_EQ(r, 0);
  EXPECT_STREQ(ctx.CallContext.ErrorText, "no sound here");
  KLInstanceRelease(&ctx);

  // KLRenderSound in a sound render: the previous track plays the track below.
  static std::vector<float> pulled;
  static std::string pullError;
  KLEffectClass* echo = makeClass("Echo", {{KLDF_INPUT, "Input"}});
  echo->RenderAudioFunction = [](KLInstance* inst) -> KLSound* {
    KLSound* in = inst->Services->KLRenderSound(inst, inputOf(inst, 0), inst->SoundStart, inst->SoundEnd);
    pulled = in ? std::vector<float>(in->Samples, in->Samples + in->Frames * in->Channels) : std::vector<float>{};
    pullError = inst->Context->ErrorText ? inst->Context->ErrorText : "";
    return in;
  };
  KLEffectRegister(echo);
  KLProject* q = project(2);
  tone(track(q, 0), 0, 1, 500);
  KLClip* e = place(echo, track(q, 1), 0, 1);
  setInput(e, 0, KLPrevTrackMarker());
  EXPECT_EQ(renderSound(track(q, 1), 0, 1, 4, 1), std::vector<float>(4, 0.5f));
  EXPECT_EQ(pulled, std::vector<float>(4, 0.5f));
  // Unassigned: silence, no text.
  setInput(e, 0, nullptr);
  EXPECT_EQ(renderSound(track(q, 1), 0, 1, 4, 1), std::vector<float>(4, 0.0f));
  EXPECT_EQ(pulled, std::vector<float>(4, 0.0f));
  EXPECT_EQ(pullError, "");
}

// ---------------------------------------------------------------------------
// Effect icons.

TEST_F(RenderSync, RenderClipMakesOnePicturePerStep)
{
  KLProject* p = project(3);
  KLClip* wipe = place(classes().wipe, track(p, 2), 0, 10);
  static std::vector<double> times, rates;
  times.clear();
  rates.clear();
  probe() = [](KLInstance* inst, const char* effect) {
    if (std::string(effect) == "wipe") {
      times.push_back(inst->Time);
      rates.push_back(inst->FrameRate);
    }
  };
  KLPicture* a = KLPicCreate(4, 2, 32);
  KLPicture* b = KLPicCreate(4, 2, 32);
  fill(a->Pixels32, 8, 32, kRed);
  fill(b->Pixels32, 8, 32, kBlue);
  const int projects = [] {
    int n = 0;
    for (KLProject* q = KLProjectFirst(); q; q = q->next) ++n;
    return n;
  }();
  KLPicture* out[4] = {};
  ASSERT_EQ(KLRenderClip(wipe, out, 4, 4, 2, a, b), 1);
  EXPECT_EQ(times, (std::vector<double>{0, 0.25, 0.5, 0.75}));
  EXPECT_EQ(rates, std::vector<double>(4, 4.0));
  for (KLPicture* pic : out) {
    ASSERT_NE(pic, nullptr);
    EXPECT_EQ(std::vector<uint32_t>(reinterpret_cast<uint32_t*>(pic->Pixels32),
                                    reinterpret_cast<uint32_t*>(pic->Pixels32) + 8),
              (std::vector<uint32_t>{kRed, kRed, kBlue, kBlue, kRed, kRed, kBlue, kBlue}));
    KLPicDestroy(pic);
  }
  int after = 0;
  for (KLProject* q = KLProjectFirst(); q; q = q->next) ++after;
  EXPECT_EQ(after, projects) << "the temporary project is gone";
  // Without inputs the clip sees empty tracks.
  KLPicture* one[1] = {};
  ASSERT_EQ(KLRenderClip(wipe, one, 1, 4, 2, nullptr, nullptr), 1);
  EXPECT_EQ(std::vector<uint32_t>(reinterpret_cast<uint32_t*>(one[0]->Pixels32),
                                  reinterpret_cast<uint32_t*>(one[0]->Pixels32) + 8),
            same(0));
  KLPicDestroy(one[0]);
  KLPicDestroy(a);
  KLPicDestroy(b);
  EXPECT_EQ(KLRenderClip(wipe, one, 0, 4, 2, nullptr, nullptr), 0);
}

}  // namespace
