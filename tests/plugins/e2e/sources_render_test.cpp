// Media clips end to end: a clip made from a file of a format the test
// registers, by the script host API as the timeline makes it (probe, then
// InitByMedia), placed on a track and rendered by the render engine; the
// dialog callbacks against the host's control services; and two clips of one
// file rendered on several threads at once, as the render workers do.
#include "renderfixture.h"
#include "scriptclip.h"

#include "core/klformats.h"
#include "core/klmedia.h"
#include "host/klhostapi.h"
#include "host/klwidgetfacade.h"
#include "script/klscript.h"
#include "script/klscriptint.h"

#include <atomic>
#include <cmath>
#include <map>
#include <thread>

using namespace e2e;

namespace {

// The test's format: ".e2ev" files hold pictures, ".e2ea" files sound; two seconds at 25 frames per second, 16 x 8 pixels. Frame n is
// the colour (blue n, green 100, red 200); every sound sample is its own
// media time.
constexpr int kW = 16, kH = 8;
std::atomic<int> opens{0}, closes{0};

int probe(KLInstance*, KLMedia* m)
{
  char ext[KL_PATH_MAX];
  KLMediaExt(m, ext);
  const bool video = std::strcmp(ext, "e2ev") == 0;
  if (!video && std::strcmp(ext, "e2ea") != 0) return 0;
  const int k = 0;
  if (video) {
    m->stream[k].type = KL_STREAM_VIDEO;
    double tb = 25;
    KLMediaAttr(m, k, 1, "timebase", nullptr, &tb, nullptr);
    int32_t w = kW, h = kH;
    KLMediaAttr(m, k, 1, "width", nullptr, nullptr, &w);
    KLMediaAttr(m, k, 1, "height", nullptr, nullptr, &h);
  } else {
    m->stream[k].type = KL_STREAM_AUDIO;
    int32_t ch = 2;
    KLMediaAttr(m, k, 1, "channels", nullptr, nullptr, &ch);
  }
  m->start = 0;
  m->end = 2;
  return 1;
}

void* open(KLInstance*, KLMedia*)
{
  ++opens;
  return new int(0);
}

void close(KLInstance*, void* h)
{
  ++closes;
  delete static_cast<int*>(h);
}

KLPicture* frame(KLInstance* inst, void*, double t)
{
  const int n = int(std::floor(t * 25 + 0.001));
  KLPicture* p = inst->Services->KLPicNew(kW, kH);
  for (int i = 0; p && i < kW * kH; ++i) {
    uint8_t* px = p->Pixels32 + i * 4;
    px[0] = uint8_t(n);
    px[1] = 100;
    px[2] = 200;
    px[3] = 255;
  }
  return p;
}

KLSound* segment(KLInstance* inst, void*, double from, double to)
{
  KLSound* s = inst->Services->KLSoundNew(from, to, inst->SampleRate, inst->Channels);
  if (!s) return nullptr;
  const double first = std::trunc(from * inst->SampleRate + 0.0001);
  for (uint32_t k = 0; k < s->Frames; ++k)
    for (int c = 0; c < s->Channels; ++c) s->Samples[k * s->Channels + c] = float((first + k) / inst->SampleRate);
  return s;
}

void registerFormat()
{
  static const bool done = [] {
    KLInputFormatEntry* e = KLInputFormatNew("E2E media format");
    KLInputFormatSetExts(e, "e2ev e2ea");
    e->version = 1;
    e->Probe = probe;
    e->VideoOpen = e->AudioOpen = open;
    e->VideoClose = e->AudioClose = close;
    e->VideoGetFrame = frame;
    e->AudioGetSegment = segment;
    return KLInputFormatRegister(e) == 1;
  }();
  ASSERT_TRUE(done);
}

class MediaClips : public EndToEnd {
protected:
  void SetUp() override
  {
    EndToEnd::SetUp();
    registerFormat();
  }
  void TearDown() override
  {
    for (KLClip* c : made) KLHostClipForget(c);
    RenderShutdown();
    EndToEnd::TearDown();
  }
  // KLClipCreateByFile as a script runs it, in an environment of its own.
  // Media Source, which a test of this program may have registered under
  // "Kelmora", sits out: the program's own host has Video and Audio Source.
  KLClip* byFile(const std::string& path)
  {
    struct Aside {
      KLEffectClass* cls;
      uint8_t active = 0;
      Aside() : cls(KLEffectFind("Media Source KL2 native", nullptr))
      {
        KLLocker lock;
        if (cls) std::swap(active, cls->active);
      }
      ~Aside()
      {
        KLLocker lock;
        if (cls) cls->active = active;
      }
    } aside;
    KLClip* clip = clipByFile(path);
    if (clip) made.push_back(clip);
    return clip;
  }
  KLClip* placed(const std::string& file, KLTrack* t, double start, double end)
  {
    KLClip* c = byFile(tavTestHome() + "/" + file);
    if (!c) return nullptr;
    KLLocker lock;
    EXPECT_EQ(KLTrackPlaceClip(c, t, start, end), 1);
    return c;
  }
  std::vector<KLClip*> made;
};

} // namespace

TEST_F(MediaClips, PictureAndSoundThroughTheRenderEngine)
{
  KLProject* p = newTimeline(2);
  KLClip* video = placed("take.e2ev", track(p, 0), 1.0, 3.0);
  KLClip* audio = placed("tune.e2ea", track(p, 1), 1.0, 3.0);
  ASSERT_TRUE(video && audio);
  EXPECT_STREQ(video->cls->Sign, "TR5 VideoSource [qox]");
  EXPECT_STREQ(audio->cls->Sign, "TR5 AudioSource [qox]");
  const int before = opens;

  // Picture: 1.5 s is clip frame 12 of the media's first 50.
  const Frame f = render(track(p, 0), 1.5, kW, kH);
  ASSERT_EQ(f.result, 1) << f.error;
  EXPECT_EQ(f.px(0, 0), 0xFFC8640Cu);
  EXPECT_EQ(f.px(kW - 1, kH - 1), 0xFFC8640Cu);
  const auto d = request(track(p, 0), 2.0, kW, kH);
  ASSERT_EQ(d->px.size(), size_t(kW * kH)) << d->error;
  EXPECT_EQ(d->px[0], 0xFFC86419u); // frame 25
  EXPECT_EQ(opens - before, 1) << "the worker's render used the clip's open file";

  // Sound: 2.0 .. 2.1 s plays media 1.0 .. 1.1 at the levels InitByMedia set.
  std::vector<float> out(2 * 100, 0.0f);
  KLInstance ctx;
  KLInstanceInit(&ctx);
  ASSERT_EQ(RenderAudio(&ctx, track(p, 1), 2.0, 2.1, 1000, 2, out.data()), 1)
    << (ctx.Context->ErrorText ? ctx.Context->ErrorText : "");
  KLInstanceRelease(&ctx);
  EXPECT_NEAR(out[0], 1.0f, 1e-5);
  EXPECT_NEAR(out[1], 1.0f, 1e-5);
  EXPECT_NEAR(out[2 * 99], 1.099f, 1e-5);
  EXPECT_EQ(opens - before, 2);
}

TEST_F(MediaClips, DialogShowsTheChannelLevels)
{
  ShownControls window;
  KLProject* p = newTimeline(1);
  KLClip* audio = placed("levels.e2ea", track(p, 0), 0.0, 2.0);
  ASSERT_TRUE(audio);
  KLInstance inst;
  KLInstanceReset(&inst);
  inst.Context->Kind = KL_CALL_PARAM_WINDOW;
  inst.Context->Clip = audio;
  inst.Context->ParamWindow = window.window();
  EXPECT_EQ(audio->cls->OnDialogOpen(&inst), 1);
  KLInstanceRelease(&inst);
  const int left = field(audio, "LeftVolume"), right = field(audio, "RightVolume");
  EXPECT_EQ(window.shown, (std::map<int, int>{{left, 1}, {right, 1}}));
}

TEST_F(MediaClips, ClipsOfOneFileRenderOnSeveralThreads)
{
  KLProject* p = newTimeline(2);
  KLClip* a = placed("shared.e2ev", track(p, 0), 0.0, 2.0);
  KLClip* b = placed("shared.e2ev", track(p, 1), 0.0, 2.0);
  ASSERT_TRUE(a && b);
  // What a render worker does: a private copy of the clip, made under the
  // model lock, and its real-time callback without that lock, each thread
  // with its own instance and buffer. Each clip takes
  // its reference in a first render of its own: the host's user value has no
  // compare-and-set, so two first renders of one clip at once could both
  // take one.
  std::atomic<int> wrong{0};
  auto renderAll = [&](int t, int count) {
    std::vector<uint32_t> out(size_t(kW * kH));
    for (int i = 0; i < count; ++i) {
      KLClip* c = nullptr;
      {
        KLLocker lock;
        c = KLClipCopy((i + t) % 2 ? a : b, 0);
      }
      const int n = (i * 7 + t) % 50;
      KLInstance inst;
      KLInstanceInit(&inst);
      inst.CallContext.Kind = KL_CALL_VIDEO_RENDER;
      inst.CallContext.Clip = c;
      inst.ClipStart = c->start;
      inst.ClipEnd = c->end;
      inst.ClipTime = (n + 0.5) / 50.0;
      inst.Time = inst.ClipTime * 2;
      inst.Width = kW;
      inst.Height = kH;
      inst.Depth = 32;
      inst.Output = out.data();
      if (c->cls->RenderVideoFunctionRT(&inst) != 1 || out[0] != (0xFFC86400u | uint32_t(n))) ++wrong;
      KLInstanceRelease(&inst);
      KLLocker lock;
      c->track = nullptr;
      KLClipFree(c);
    }
  };
  renderAll(0, 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(renderAll, t, 40);
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(a->userData, b->userData) << "one record for the file";
  // A render that finds the file's reader busy gets one of its own, which
  // the file keeps: no more readers than renders at once.
  const int open = opens - closes;
  EXPECT_GE(open, 1);
  EXPECT_LE(open, 4);
  for (KLClip* c : made) KLHostClipForget(c);
  made.clear();
  freeTimeline(p);
  projects.clear();
  EXPECT_EQ(opens - closes, 0) << "the last clip closed every reader of the file";
}
