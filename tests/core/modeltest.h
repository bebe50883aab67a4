#pragma once
// Shared set-up of the model tests: core start-up once per process, hooks
// that record every call, and small effect classes with counting callbacks.
#include "projectcleanup.h"
#include "core/klcore.h"
#include "core/kleffect.h"
#include "core/klproject.h"
#include "host/klinstance.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

inline void ensureCore()
{
  static bool done = false;
  if (done) return;
  done = true;
  const std::string prog = tavTestHome() + "/bin/tavapp";
  ASSERT_EQ(KLCoreInit("Tavrin", "tavapp", "Tavrin 5.0", prog.c_str(), tavTestHome().c_str()), 1);
}

// One recorded hook call.
struct HookCall {
  std::string hook;  // "trackGui", "trackRender", "inputs", "video", "audio", "clipGui"
  int action = -1;
  void* object = nullptr;
  void* other = nullptr;
  double start = 0, end = 0;
  bool operator==(const HookCall&) const = default;
};

inline std::vector<HookCall>& hookLog()
{
  static std::vector<HookCall> log;
  return log;
}

inline std::vector<HookCall> hookCalls(const std::string& hook)
{
  std::vector<HookCall> out;
  for (const HookCall& c : hookLog())
    if (c.hook == hook) out.push_back(c);
  return out;
}

// The hooks in force before the recording ones (a shared test program may
// have started the render engine), put back by restoreHooks.
struct SavedHooks {
  KLObjectHook trackGui, trackRender, clipGui;
  decltype(KLHookTrackInputs) trackInputs;
  decltype(KLHookVideoRange) videoRange, audioRange;
};
inline SavedHooks& savedHooks()
{
  static SavedHooks saved{};
  return saved;
}

inline void installRecordingHooks()
{
  hookLog().clear();
  savedHooks() = {KLHookTrackGui, KLHookTrackRender, KLHookClipGui,
                  KLHookTrackInputs, KLHookVideoRange, KLHookAudioRange};
  KLHookTrackGui = [](KLHookRecord* r) {
    hookLog().push_back({"trackGui", r->action, r->object, r->other});
    return 1;
  };
  KLHookTrackRender = [](KLHookRecord* r) {
    hookLog().push_back({"trackRender", r->action, r->object, r->other});
    return 1;
  };
  KLHookClipGui = [](KLHookRecord* r) {
    hookLog().push_back({"clipGui", r->action, r->object, r->other});
    return 1;
  };
  KLHookTrackInputs = [](KLTrack* t) { hookLog().push_back({"inputs", -1, t}); };
  KLHookVideoRange = [](KLTrack* t, double s, double e) {
    hookLog().push_back({"video", -1, t, nullptr, s, e});
  };
  KLHookAudioRange = [](KLTrack* t, double s, double e) {
    hookLog().push_back({"audio", -1, t, nullptr, s, e});
  };
}

inline void removeHooks()
{
  KLHookTrackGui = KLHookTrackRender = KLHookClipGui = nullptr;
  KLHookTrackInputs = nullptr;
  KLHookVideoRange = KLHookAudioRange = nullptr;
}

inline void restoreHooks()
{
  const SavedHooks& s = savedHooks();
  KLHookTrackGui = s.trackGui;
  KLHookTrackRender = s.trackRender;
  KLHookClipGui = s.clipGui;
  KLHookTrackInputs = s.trackInputs;
  KLHookVideoRange = s.videoRange;
  KLHookAudioRange = s.audioRange;
}

// What the counting callbacks saw.
struct CallbackLog {
  int init = 0, onDelete = 0, deleteUserData = 0;
  std::vector<int> kinds;
  std::vector<void*> clips;
  std::vector<void*> userData;
};
inline CallbackLog& callbacks()
{
  static CallbackLog log;
  return log;
}

inline int countInit(KLInstance* inst)
{
  ++callbacks().init;
  callbacks().kinds.push_back(inst->Context->Kind);
  callbacks().clips.push_back(inst->Context->Clip);
  return 1;
}
inline int countOnDelete(KLInstance* inst)
{
  ++callbacks().onDelete;
  callbacks().kinds.push_back(inst->Context->Kind);
  callbacks().clips.push_back(inst->Context->Clip);
  return 1;
}
inline void countDeleteUserData(KLInstance* inst, void* data)
{
  ++callbacks().deleteUserData;
  callbacks().kinds.push_back(inst->Context->Kind);
  callbacks().clips.push_back(inst->Context->Clip);
  callbacks().userData.push_back(data);
}
inline KLPicture* fakeVideo(KLInstance*) { return nullptr; }
inline KLSound* fakeAudio(KLInstance*) { return nullptr; }

// Renders: 'v' video, 'a' sound, 'b' both, anything else none.
inline KLEffectClass* makeClass(const std::string& sign, char renders = 'v', const std::string& name = "")
{
  KLEffectClass* cls = KLEffectClassNew(sign.c_str());
  if (!name.empty()) cls->Name = strdup(name.c_str());
  if (renders == 'v' || renders == 'b') cls->RenderVideoFunction = fakeVideo;
  if (renders == 'a' || renders == 'b') cls->RenderAudioFunction = fakeAudio;
  return cls;
}

// Registered class with `inputs` Input fields (inputs never drawn on the
// registry's Signs used by other tests).
inline KLEffectClass* registeredClass(const std::string& sign, int inputs = 0, char renders = 'v')
{
  KLEffectClass* cls = makeClass(sign, renders, "Test/" + sign);
  for (int i = 0; i < inputs; ++i)
    KLDataFormAddField(&cls->df, 30, ("in" + std::to_string(i)).c_str(), 1);
  KLEffectRegister(cls);
  return cls;
}

class ModelTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    ensureCore();
    ASSERT_EQ(KLProjectFirst(), nullptr) << "a test before left projects alive";
    installRecordingHooks();
    callbacks() = {};
  }
  void TearDown() override
  {
    removeHooks();
    tavFreeAllProjects();
    restoreHooks();
  }


  // A clip of cls placed on the track over [s, e].
  static KLClip* place(KLEffectClass* cls, KLTrack* track, double s, double e)
  {
    KLClip* c = KLClipNew(cls, track, s, e);
    if (c && !KLTrackPlaceClip(c, track, s, e)) {
      KLClipFree(c);
      return nullptr;
    }
    return c;
  }

  // Input n of the clip's values, read and set through its slot.
  struct InputRef {
    void** slot;
    operator KLTrack*() const { return static_cast<KLTrack*>(*slot); }
    InputRef& operator=(KLTrack* t)
    {
      *slot = t;
      return *this;
    }
  };
  static InputRef input(KLClip* c, int n)
  {
    void** slot = KLDataBlockInputSlot(&c->cls->df, c->values, n);
    EXPECT_NE(slot, nullptr);
    return {slot};
  }

  // A Superclip clip on the track holding a new group project.
  static KLClip* group(KLTrack* track, double s, double e, KLProject** nested = nullptr)
  {
    KLClip* c = place(KLSuperclipClass(), track, s, e);
    c->nested = KLProjectNew();
    c->sourceStart = 0;
    c->sourceEnd = e - s;
    if (nested) *nested = c->nested;
    return c;
  }
};
