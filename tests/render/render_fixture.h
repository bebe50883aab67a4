#pragma once
// Shared set-up of the render tests: core and engine start-up once per
// process, small effect classes of every kind the engine calls, projects
// built with the model's functions, and a client that waits for request
// callbacks.
#include "projectcleanup.h"
#include "core/klcore.h"
#include "core/kllockheld.h"
#include "core/kleffect.h"
#include "core/klpicture.h"
#include "core/klproject.h"
#include "core/klshell.h"
#include "render/klbackground.h"
#include "render/klrender.h"
#include "core/klinstance.h"
#include "host/klservices.h"
#include "host/klsvc_picsound.h"
#include "taskprio.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace rtest {

// --- what the effects saw ---------------------------------------------------

// Called by every test effect with its name, when set (single-threaded tests only).
inline void (*&probe())(KLInstance* inst, const char* effect)
{
  static void (*p)(KLInstance*, const char*) = nullptr;
  return p;
}

// The priority the calling thread runs at, and whether it holds the model
// lock: where a worker's step ran.
struct StepSeen {
  TavTaskPriority at;
  bool locked = false;
  static StepSeen here() { return {tavTaskPriority(gettid()), KLLockHeldHere()}; }
};

struct Calls {
  std::atomic<int> solid{0}, add{0}, wipe{0}, pic{0}, pull{0}, fail{0}, tone{0};
  void reset()
  {
    solid = add = wipe = pic = pull = fail = tone = 0;
  }
};
inline Calls& calls()
{
  static Calls c;
  return c;
}

inline void setError(KLInstance* inst, const char* text)
{
  std::free(inst->Context->ErrorText);
  inst->Context->ErrorText = text ? strdup(text) : nullptr;
}

inline KLClip* clipOf(KLInstance* inst) { return static_cast<KLClip*>(inst->Context->Clip); }

inline int32_t param(KLInstance* inst, int field)
{
  const KLClip* c = clipOf(inst);
  return KLDataGetInt(&c->cls->df, c->values, field, 0);
}

inline KLTrack* inputOf(KLInstance* inst, int n)
{
  KLClip* c = clipOf(inst);
  void** slot = KLDataBlockInputSlot(&c->cls->df, c->values, n);
  return slot ? static_cast<KLTrack*>(*slot) : nullptr;
}

inline size_t pixelCount(const KLInstance* inst) { return size_t(inst->Width) * size_t(inst->Height); }

// Writes one BGRA colour into every pixel of a buffer of the instance's depth.
inline void fill(void* out, size_t n, int32_t depth, uint32_t bgra)
{
  if (depth == 64) {
    auto* p = static_cast<uint16_t*>(out);
    for (size_t i = 0; i < n; ++i)
      for (int c = 0; c < 4; ++c) p[i * 4 + c] = uint16_t(((bgra >> (8 * c)) & 0xFF) * 257);
  } else {
    auto* p = static_cast<uint32_t*>(out);
    std::fill(p, p + n, bgra);
  }
}

// --- effects ----------------------------------------------------------------

// Generator: every pixel takes the colour of field 0.
inline int solidRT(KLInstance* inst)
{
  ++calls().solid;
  if (probe()) probe()(inst, "solid");
  fill(inst->Output, pixelCount(inst), inst->Depth, uint32_t(param(inst, 0)));
  return 1;
}

// Filter: adds field 0 to blue, green and red of its input (wrapping), alpha kept.
inline int addRT(KLInstance* inst)
{
  ++calls().add;
  if (probe()) probe()(inst, "add");
  const int32_t add = param(inst, 0);
  const size_t n = pixelCount(inst);
  if (inst->Depth == 64) {
    const auto* in = static_cast<const uint16_t*>(inst->InputA);
    auto* out = static_cast<uint16_t*>(inst->Output);
    for (size_t i = 0; i < n * 4; ++i) out[i] = uint16_t(i % 4 == 3 ? in[i] : in[i] + add * 257);
  } else {
    const auto* in = static_cast<const uint8_t*>(inst->InputA);
    auto* out = static_cast<uint8_t*>(inst->Output);
    for (size_t i = 0; i < n * 4; ++i) out[i] = uint8_t(i % 4 == 3 ? in[i] : in[i] + add);
  }
  return 1;
}

// Transition: the left half of every row from input A, the right half from B.
inline int wipeRT(KLInstance* inst)
{
  ++calls().wipe;
  if (probe()) probe()(inst, "wipe");
  const auto* a = static_cast<const uint32_t*>(inst->InputA);
  const auto* b = static_cast<const uint32_t*>(inst->InputB);
  auto* out = static_cast<uint32_t*>(inst->Output);
  for (int y = 0; y < inst->Height; ++y)
    for (int x = 0; x < inst->Width; ++x) {
      const size_t i = size_t(y) * inst->Width + x;
      out[i] = x < inst->Width / 2 ? (a ? a[i] : 0) : (b ? b[i] : 0);
    }
  return 1;
}

// Picture generator: a new 32-bit picture of field 0's colour, one pixel
// wider than asked when field 1 is set.
inline KLPicture* solidPic(KLInstance* inst)
{
  ++calls().pic;
  if (probe()) probe()(inst, "pic");
  KLPicture* p = KLPicCreate(inst->Width + (param(inst, 1) ? 1 : 0), inst->Height, 32);
  if (p) fill(p->Pixels32, size_t(p->Width) * p->Height, 32, uint32_t(param(inst, 0)));
  return p;
}

// Picture filter: pulls its input through KLRenderPic, adds field 0 like addRT
// and gives the input back. Without the input (not rendered yet, or failed)
// it returns no picture and leaves the text as it is.
inline KLPicture* pullPic(KLInstance* inst)
{
  ++calls().pull;
  if (probe()) probe()(inst, "pull");
  KLHostServices* s = inst->Services;
  KLPicture* in = s->KLRenderPic(inst, inputOf(inst, 0), inst->Time);
  if (!in) return nullptr;
  KLPicture* out = KLPicCreate(inst->Width, inst->Height, 32);
  const int32_t add = param(inst, 0);
  if (out && in->Pixels32)
    for (size_t i = 0; i < pixelCount(inst) * 4; ++i)
      out->Pixels32[i] = uint8_t(i % 4 == 3 ? in->Pixels32[i] : in->Pixels32[i] + add);
  s->KLRenderPicFree(inst, in);
  return out;
}

// Fails with a text, or (field 0 set) returns 0 without one.
inline int failRT(KLInstance* inst)
{
  ++calls().fail;
  if (probe()) probe()(inst, "fail");
  if (!param(inst, 0)) setError(inst, "Filter failed on purpose");
  return 0;
}

// Sound: field 0 / 1000 on the first channel, twice that on the second, ...
inline KLSound* toneAudio(KLInstance* inst)
{
  ++calls().tone;
  if (probe()) probe()(inst, "tone");
  KLSound* s = klsvc::KLSoundNew(inst->SoundStart, inst->SoundEnd, inst->SampleRate, inst->Channels);
  if (!s) return nullptr;
  const float v = float(param(inst, 0)) / 1000.0f;
  for (uint32_t f = 0; f < s->Frames; ++f)
    for (uint32_t c = 0; c < s->Channels; ++c) s->Samples[f * s->Channels + c] = v * float(c + 1);
  return s;
}

struct Classes {
  KLEffectClass *solid, *add, *wipe, *pic, *pull, *fail, *tone, *silentVideo;
};

inline KLEffectClass* makeClass(const char* name, std::initializer_list<std::pair<uint32_t, const char*>> fields)
{
  const std::string sign = std::string("render test ") + name;
  KLEffectClass* cls = KLEffectClassNew(sign.c_str());
  cls->Name = strdup((std::string("Render tests/") + name).c_str());
  for (const auto& [type, field] : fields) KLDataFormAddField(&cls->df, type, field, 1);
  return cls;
}

inline Classes& classes()
{
  static Classes c = [] {
    Classes k{};
    k.solid = makeClass("Solid", {{KLDF_LONG, "Color"}});
    k.solid->RenderVideoFunctionRT = solidRT;
    k.add = makeClass("Add", {{KLDF_LONG, "Add"}, {KLDF_INPUT, "Input"}});
    k.add->RenderVideoFunctionRT = addRT;
    k.wipe = makeClass("Wipe", {{KLDF_INPUT, "A"}, {KLDF_INPUT, "B"}});
    k.wipe->RenderVideoFunctionRT = wipeRT;
    k.pic = makeClass("Picture", {{KLDF_LONG, "Color"}, {KLDF_LONG, "Wider"}});
    k.pic->RenderVideoFunction = solidPic;
    k.pull = makeClass("Pull", {{KLDF_LONG, "Add"}, {KLDF_INPUT, "Input"}});
    k.pull->RenderVideoFunction = pullPic;
    k.fail = makeClass("Fail", {{KLDF_LONG, "Quiet"}, {KLDF_INPUT, "Input"}});
    k.fail->RenderVideoFunctionRT = failRT;
    k.tone = makeClass("Tone", {{KLDF_LONG, "Level"}});
    k.tone->RenderAudioFunction = toneAudio;
    k.silentVideo = makeClass("Silent", {});
    for (KLEffectClass* cls : {k.solid, k.add, k.wipe, k.pic, k.pull, k.fail, k.tone, k.silentVideo})
      KLEffectRegister(cls);
    return k;
  }();
  return c;
}

// --- debug output -----------------------------------------------------------

inline std::mutex& debugMutex()
{
  static std::mutex m;
  return m;
}
inline std::vector<std::string>& debugLines()
{
  static std::vector<std::string> v;
  return v;
}
inline std::vector<std::string> takeDebugLines()
{
  std::lock_guard<std::mutex> lock(debugMutex());
  std::vector<std::string> v;
  v.swap(debugLines());
  return v;
}

inline void ensureEngine()
{
  static bool done = false;
  if (done) return;
  done = true;
  const std::string prog = tavTestHome() + "/bin/tavapp";
  ASSERT_EQ(KLCoreInit("Tavrin", "tavapp", "Tavrin 5.0", prog.c_str(), tavTestHome().c_str()), 1);
  KLShellServices shell{};
  shell.debugMessage = [](const char* text) {
    std::lock_guard<std::mutex> lock(debugMutex());
    debugLines().push_back(text);
  };
  KLShellInstall(&shell);
  ASSERT_EQ(KLHostServicesStart(), 1);
  ASSERT_EQ(RenderInit(), 1);
  classes();
}

// --- model ------------------------------------------------------------------

inline KLClip* place(KLEffectClass* cls, KLTrack* track, double s, double e)
{
  KLLocker lock;
  KLClip* c = KLClipNew(cls, track, s, e);
  if (c && !KLTrackPlaceClip(c, track, s, e)) {
    KLClipFree(c);
    return nullptr;
  }
  return c;
}

inline void setInt(KLClip* c, int field, int32_t v)
{
  KLLocker lock;
  KLDataSetInt(&c->cls->df, c->values, field, 0, v);
}

inline void setInput(KLClip* c, int n, KLTrack* track)
{
  KLLocker lock;
  void** slot = KLDataBlockInputSlot(&c->cls->df, c->values, n);
  ASSERT_NE(slot, nullptr);
  *slot = track;
}

// A project with n tracks; track(p, 0) is the bottom one.
inline KLProject* project(int n)
{
  KLLocker lock;
  KLProject* p = KLProjectNew();
  for (int i = 0; i < n; ++i) KLProjectAddTrack(p);
  return p;
}
inline KLTrack* track(KLProject* p, int fromBottom) { return KLProjectTrackAt(p, fromBottom); }

// A Superclip clip on the track over [s, e] holding a new group of n tracks
// with the given source range.
inline KLClip* group(KLTrack* t, double s, double e, double s0, double s1, int n, KLProject** nested)
{
  KLLocker lock;
  KLClip* c = place(KLSuperclipClass(), t, s, e);
  c->nested = project(n);
  c->sourceStart = s0;
  c->sourceEnd = s1;
  *nested = c->nested;
  return c;
}


// --- rendering --------------------------------------------------------------

struct Frame {
  int result = 0;
  std::vector<uint32_t> px;  // 32-bit pixels
  std::string error;
};

inline Frame renderFrame(KLTrack* t, double time, int w = 4, int h = 2, KLInstance* ctx = nullptr, double fps = 25)
{
  KLInstance own;
  if (!ctx) {
    KLInstanceInit(&own);
    ctx = &own;
  }
  Frame f;
  f.px.assign(size_t(w) * h, 0xDEADBEEF);
  ctx->Output = f.px.data();
  f.result = RenderVideo(ctx, t, time, w, h, 1.0, 32, fps);
  if (ctx->Context->ErrorText) f.error = ctx->Context->ErrorText;
  if (ctx == &own) KLInstanceRelease(&own);
  return f;
}

inline std::vector<uint32_t> same(uint32_t v, size_t n = 8) { return std::vector<uint32_t>(n, v); }

// --- a client of the request interface ---------------------------------------

struct Answer {
  enum Kind { Done, Failed, Cancelled } kind;
  std::vector<uint32_t> px;  // copy of a delivered 32-bit picture
  std::string error;
  double t;
  KLPicture* picture;        // for identity checks only: the engine's
};

struct Client {
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<Answer> answers;
  int keepOnDone = 0;  // nonzero: the callback returns 0 on completion

  static int callback(void* user, KLPicture* pic, char* error, double t)
  {
    auto* c = static_cast<Client*>(user);
    Answer a{pic ? Answer::Done : error ? Answer::Failed : Answer::Cancelled, {}, error ? error : "", t, pic};
    if (pic && pic->Pixels32)
      a.px.assign(reinterpret_cast<uint32_t*>(pic->Pixels32),
                  reinterpret_cast<uint32_t*>(pic->Pixels32) + size_t(pic->Width) * pic->Height);
    std::lock_guard<std::mutex> lock(c->mutex);
    c->answers.push_back(std::move(a));
    c->cond.notify_all();
    return pic && c->keepOnDone ? 0 : 1;
  }

  int ask(KLTrack* t, double time, int w = 4, int h = 2, int depth = 32)
  {
    return RenderSetRequest(t, time, w, h, 1.0, depth, nullptr, callback, this);
  }

  // Waits until n answers arrived; false after the timeout. The worker runs
  // at idle priority: on a busy machine answers may take a while.
  bool wait(size_t n = 1, int ms = 60000)
  {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return answers.size() >= n; });
  }

  size_t count()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return answers.size();
  }

  std::vector<Answer> take()
  {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Answer> v;
    v.swap(answers);
    return v;
  }

  ~Client() { RenderCancelCallbacks(callback, this); }
};

// Holds a worker inside a plug-in call (the first that calls hold) until a
// shut-down of the engine has begun: its halt of the background renders,
// told with the model lock held, lets the worker go, which then goes on
// (to pull its input, say) once the shut-down has let the lock go.
struct HeldTillShutdown {
  static inline std::mutex mutex;
  static inline std::condition_variable cond;
  static inline bool held = false, open = false;
  static void arm()
  {
    {
      std::lock_guard<std::mutex> lock(mutex);
      held = open = false;
    }
    RenderSetBackgroundHalt([] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
      }
      cond.notify_all();
      KLBackgroundRendersHalt();
    });
  }
  static void disarm() { RenderSetBackgroundHalt(KLBackgroundRendersHalt); }
  static void hold()
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (held) return;
    held = true;
    cond.notify_all();
    cond.wait(lock, [] { return open; });
  }
  static bool waitHeld()
  {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, std::chrono::seconds(60), [] { return held; });
  }
};

// Sets a worker to work with `ask` (which answers whether it asked), holds
// it inside its first "pull" plug-in call until the engine's shut-down has
// begun, and shuts the engine down: the threads that run on behind the
// shut-down (none, when it joined every worker and none started since).
inline std::vector<pid_t> threadsAfterAShutdownDuringAPull(const std::function<bool()>& ask)
{
  HeldTillShutdown::arm();
  probe() = [](KLInstance*, const char* effect) {
    if (std::strcmp(effect, "pull") == 0) HeldTillShutdown::hold();
  };
  const std::set<pid_t> before = tavTasks();
  EXPECT_TRUE(ask());
  EXPECT_TRUE(HeldTillShutdown::waitHeld());
  RenderShutdown();
  HeldTillShutdown::disarm();
  probe() = nullptr;
  std::vector<pid_t> added;
  for (pid_t id : tavTasks())
    if (!before.count(id)) added.push_back(id);
  return added;
}

class RenderTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    ensureEngine();
    // Other tests of this program install their own picture-ownership test.
    ASSERT_EQ(RenderInit(), 1);
    calls().reset();
    probe() = nullptr;
    takeDebugLines();
  }
  void TearDown() override
  {
    RenderShutdown();
    probe() = nullptr;
    tavFreeAllProjects();
    RenderSetMemoryLimit(33554432);
    int32_t count;
    RenderCacheState(&count, nullptr);
    EXPECT_EQ(count, 0) << "pictures left in the cache";
  }
};

}  // namespace rtest
