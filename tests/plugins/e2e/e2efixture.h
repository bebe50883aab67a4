#pragma once
// The host as the program starts it, without windows: core, log file, script
// host API, service table and render engine, then the plug-in modules from
// the libraries folder beside this test program. Timelines are built with
// the model's functions and their parameters written into the clips' data
// blocks; frames come from the synchronous renderer.
#include "core/klcore.h"
#include "core/klclipparam.h"
#include "core/klcurve.h"
#include "core/kldatablock.h"
#include "core/kleffect.h"
#include "core/kllog.h"
#include "core/klproject.h"
#include "render/klrender.h"
#include "host/kldeclare.h"
#include "core/klinstance.h"
#include "host/klservices.h"
#include "host/klloader.h"
#include "host/klservices.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace e2e {

// The program's log file, as the program names it: "<homedir>/tavapp.log".
inline std::string logPath() { return tavTestHome() + "/tavapp.log"; }

inline std::vector<std::string> logLines()
{
  std::ifstream in(logPath());
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The lines logged while the module at path declared.
inline std::vector<std::string> loggedWhileLoading(const std::string& path)
{
  std::vector<std::string> lines;
  bool inside = false;
  for (const std::string& l : logLines()) {
    if (l == "Loading library '" + path + "'...") inside = true;
    else if (l.rfind("Library loaded: ", 0) == 0 || l.rfind("Loading library '", 0) == 0) inside = false;
    else if (inside) lines.push_back(l);
  }
  return lines;
}

// The names of the lines "Effect loaded: '...'" among them.
inline std::vector<std::string> effectsLoadedBy(const std::string& path)
{
  std::vector<std::string> names;
  const std::string head = "Effect loaded: '";
  for (const std::string& l : loggedWhileLoading(path))
    if (l.rfind(head, 0) == 0 && l.back() == '\'') names.push_back(l.substr(head.size(), l.size() - head.size() - 1));
  return names;
}

// The host name every instance gets from now on; the host's own hook with
// only the name changed, as a host of another name would prepare records.
struct HostName {
  static inline const char* name = KL_HOST_NAME;
  static int hook(KLInstance* inst)
  {
    InstallHostServices(inst);
    inst->HostName = name;
    return 1;
  }
  explicit HostName(const char* host)
  {
    name = host;
    saved = KLInstanceHook;
    KLInstanceHook = &hook;
  }
  ~HostName()
  {
    KLInstanceHook = saved;
    name = KL_HOST_NAME;
  }
  KLInstanceHookFunc saved;
};

// The start-up steps that matter here, in the program's order. Once per
// process; later calls return at once.
inline void startHost()
{
  static const bool started = [] {
    char program[KL_PATH_MAX];
    if (!GetProgramFileName(nullptr, program, sizeof program)) return false;
    KLCoreInit("Tavrin", "tavapp", "Tavrin 5.0", program, tavTestHome().c_str());
    KLLog = loggerInit(0);
    KLLog->setFile(logPath().c_str(), 0);
    if (!DeclareHostApi()) return false;
    KLHostSetLanguage("EN");
    KLHostServicesStart();
    RenderInit();
    LoadPlugins();
    return true;
  }();
  ASSERT_TRUE(started);
}

inline std::string librariesDir() { return std::string(KLHostDir()) + "/libraries"; }

// Loads a copy of the effects module under the host name "Kelmora", once per
// process, beside the program's own load; the path of the copy.
inline std::string kelmoraModule()
{
  static const std::string path = [] {
    namespace fs = std::filesystem;
    const fs::path copy = fs::path(tavTestHome()) / "kelmora" / "kpx.kleffects.so";
    fs::create_directories(copy.parent_path());
    fs::copy_file(librariesDir() + "/kpx.kleffects.so", copy, fs::copy_options::overwrite_existing);
    HostName host("Kelmora");
    EXPECT_EQ(LoadPlugin(copy.c_str()), 1);
    return copy.string();
  }();
  return path;
}

// --- timelines ----------------------------------------------------------------

inline KLEffectClass* effect(const char* sign)
{
  KLEffectClass* cls = KLEffectFind(sign, nullptr);
  EXPECT_TRUE(cls) << sign;
  return cls;
}

// A timeline with n tracks; track(p, 0) is the bottom one.
inline KLProject* timeline(int tracks)
{
  KLLocker lock;
  KLProject* p = KLProjectNew();
  for (int i = 0; i < tracks; ++i) KLProjectAddTrack(p);
  return p;
}
inline KLTrack* track(KLProject* p, int fromBottom) { return KLProjectTrackAt(p, fromBottom); }

// A clip of the class placed on the track; its InitFunction has run.
inline KLClip* place(KLEffectClass* cls, KLTrack* t, double start, double end)
{
  if (!cls) return nullptr;
  KLLocker lock;
  KLClip* c = KLClipNew(cls, t, start, end);
  if (c && !KLTrackPlaceClip(c, t, start, end)) {
    KLClipFree(c);
    return nullptr;
  }
  EXPECT_TRUE(c) << cls->Sign;
  return c;
}

inline int field(const KLClip* c, const char* name)
{
  const int i = KLClipParamIndex(c, name);
  EXPECT_GE(i, 0) << name;
  return i;
}

// An animated value held constant: its curve keeps one key. Values of a
// ranged field are given in the field's own units.
inline void setConst(KLClip* c, const char* name, double v0, double v1 = 0, double v2 = 0)
{
  KLLocker lock;
  const int i = field(c, name);
  if (KLCurve* curve = KLDataCurve(&c->cls->df, c->values, i, 0)) KLCurveClear(curve);
  const double v[3] = {v0, v1, v2};
  EXPECT_EQ(KLDataSetValue(&c->cls->df, c->values, i, 0, 0.5, v), 1) << name;
}

inline void setColor(KLClip* c, const char* name, int red, int green, int blue)
{
  setConst(c, name, red / 255.0, green / 255.0, blue / 255.0);
}

inline void setInt(KLClip* c, const char* name, int32_t v)
{
  KLLocker lock;
  EXPECT_EQ(KLDataSetInt(&c->cls->df, c->values, field(c, name), 0, v), 1) << name;
}

inline void setInput(KLClip* c, const char* name, KLTrack* t)
{
  KLLocker lock;
  EXPECT_EQ(KLDataSetInput(&c->cls->df, c->values, field(c, name), 0, t), 1) << name;
}

// --- frames -------------------------------------------------------------------

// One rendered frame, rows bottom-up as the engine writes them.
struct Frame {
  int result = 0;
  std::string error;
  int w = 0, h = 0, depth = 32;
  std::vector<uint8_t> bytes;

  size_t bpp() const { return depth == 64 ? 8 : 4; }
  // Channel c (0 blue, 1 green, 2 red, 3 alpha) of pixel (x, y).
  int at(int x, int y, int c) const
  {
    const size_t i = (size_t(y) * w + x) * bpp();
    if (depth == 64) {
      uint16_t v;
      std::memcpy(&v, bytes.data() + i + 2 * c, 2);
      return v;
    }
    return bytes[i + c];
  }
  uint32_t px(int x, int y) const
  {
    uint32_t v;
    std::memcpy(&v, bytes.data() + (size_t(y) * w + x) * 4, 4);
    return v;
  }
  bool operator==(const Frame& o) const { return w == o.w && h == o.h && depth == o.depth && bytes == o.bytes; }
};

// Renders the track at t; the buffer starts filled with a sentinel so that
// pixels left unwritten show. `scale` is the preview scale the render
// composes at (w and h already the scaled size).
inline Frame render(KLTrack* t, double time, int w, int h, int depth = 32, double pixelAspect = 1.0,
                    double scale = 1.0)
{
  Frame f;
  f.w = w;
  f.h = h;
  f.depth = depth;
  f.bytes.assign(size_t(w) * h * f.bpp(), 0xA5);
  KLInstance ctx;
  KLInstanceInit(&ctx);
  ctx.Output = f.bytes.data();
  ctx.PreviewScale = scale;
  f.result = RenderVideo(&ctx, t, time, w, h, pixelAspect, depth, 25);
  if (ctx.Context->ErrorText) f.error = ctx.Context->ErrorText;
  KLInstanceRelease(&ctx);
  return f;
}

// --- requests -----------------------------------------------------------------

// What a request delivered: the picture as the effect made it.
struct Delivered {
  std::mutex mutex;
  std::condition_variable cond;
  bool done = false;
  int x = 0, y = 0, w = 0, h = 0;
  std::vector<uint32_t> px;
  std::string error;

  static int callback(void* user, KLPicture* pic, char* error, double)
  {
    auto* d = static_cast<Delivered*>(user);
    std::lock_guard<std::mutex> lock(d->mutex);
    if (pic && pic->Pixels32) {
      d->x = pic->X;
      d->y = pic->Y;
      d->w = pic->Width;
      d->h = pic->Height;
      const auto* p = reinterpret_cast<const uint32_t*>(pic->Pixels32);
      d->px.assign(p, p + size_t(pic->Width) * pic->Height);
    }
    if (error) d->error = error;
    d->done = true;
    d->cond.notify_all();
    return 1;
  }
  // The worker runs at idle priority: on a busy machine it may take a while.
  bool wait()
  {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, std::chrono::seconds(60), [this] { return done; });
  }
};

// The frame a request of the render engine delivers for the track at t, as
// the effect made it; waits for the video worker.
inline std::unique_ptr<Delivered> request(KLTrack* t, double time, int w, int h, double pixelAspect = 1.0)
{
  auto d = std::make_unique<Delivered>();
  EXPECT_EQ(RenderRequestFrame(t, time, w, h, pixelAspect, 32, Delivered::callback, d.get()), 1);
  EXPECT_TRUE(d->wait());
  RenderCancelCallbacks(Delivered::callback, d.get());
  return d;
}

inline void freeTimeline(KLProject* p)
{
  KLLocker lock;
  KLProjectFree(p);
}

class EndToEnd : public ::testing::Test {
protected:
  void SetUp() override { startHost(); }
  void TearDown() override
  {
    for (KLProject* p : projects) freeTimeline(p);
  }
  KLProject* newTimeline(int tracks)
  {
    projects.push_back(timeline(tracks));
    return projects.back();
  }
  std::vector<KLProject*> projects;
};

// A gradient clip with both colours opaque.
inline KLClip* gradient(KLTrack* t, double start, double end, int type, double angle, int r1, int g1, int b1, int r2,
                        int g2, int b2)
{
  KLClip* c = place(effect("Gradient KL2 native"), t, start, end);
  if (!c) return nullptr;
  setInt(c, "Type", type);
  setConst(c, "Angle", angle);
  setColor(c, "Color1", r1, g1, b1);
  setColor(c, "Color2", r2, g2, b2);
  setConst(c, "Alpha1", 1.0);
  setConst(c, "Alpha2", 1.0);
  return c;
}

// A transition between two clips of a timeline. A: a radial gradient over
// [0, 2 + length]; B: a sideways gradient over [2, 4 + length]; the
// transition over [2, 2 + length].
class TransitionBetween : public EndToEnd {
protected:
  KLClip* between(const char* sign, double length = 2)
  {
    p = newTimeline(3);
    gradient(track(p, 0), 0, 2 + length, 2, 0.0, 255, 255, 0, 0, 0, 255);
    gradient(track(p, 1), 2, 4 + length, 0, 0.25, 255, 0, 0, 0, 255, 64);
    KLClip* c = place(effect(sign), track(p, 2), 2, 2 + length);
    if (!c) return nullptr;
    setInput(c, "InputA", track(p, 0));
    setInput(c, "InputB", track(p, 1));
    return c;
  }
  Frame a(double t, int w, int h) { return render(track(p, 0), t, w, h); }
  Frame b(double t, int w, int h) { return render(track(p, 1), t, w, h); }
  Frame out(double t, int w, int h, int depth = 32) { return render(track(p, 2), t, w, h, depth); }

  KLProject* p = nullptr;
};

} // namespace e2e
