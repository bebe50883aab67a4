// The clip side of a fake host: what every fake clip holds (whole-number
// parameters, the setter calls in order, the user value), the services that
// read and write them, and Init and DeleteUserData run the way the host runs
// them. A module's fake derives its clip from ClipBase, naming itself, and
// adds the parameter kinds its effects use.
#ifndef TESTS_SUPPORT_FAKECLIP_H
#define TESTS_SUPPORT_FAKECLIP_H

#include "declarehost.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fake {

// The user value of a clip, shared by the copies of its Clip. When the last
// copy goes, the effect's DeleteUserData frees what the value holds, as the
// host does when it deletes the clip.
template <class Clip>
struct UserValue {
  std::atomic<intptr_t> value{0};
  DeleteCallback remove = nullptr;
  KLHostServices* services = nullptr;
  std::atomic<int> sets{0};    // KLUserDataSet calls so far
  std::atomic<int> deletes{0}; // DeleteUserData calls so far

  ~UserValue()
  {
    if (!remove || !value) return;
    // A clip of this value alone, not owning it.
    Clip clip;
    clip.user = std::shared_ptr<UserValue>(this, [](UserValue*) {});
    clip.deleteUserData();
  }
};

template <class Clip>
struct ClipBase {
  std::map<int32_t, int32_t> longs;
  // The setter calls in order, "Long <id> <value>" and the forms the
  // module's clip adds.
  std::vector<std::string> calls;
  std::shared_ptr<UserValue<Clip>> user = std::make_shared<UserValue<Clip>>();

  // The setter calls with the field ids replaced by the names of the
  // effect's fields ("?" for an id it has no field of).
  std::vector<std::string> namedCalls(const Effect& effect) const
  {
    std::vector<std::string> named;
    for (const std::string& call : calls) {
      const size_t from = call.find(' ') + 1, to = call.find(' ', from);
      const int32_t id = std::stoi(call.substr(from, to - from));
      std::string name = "?";
      for (const Field& f : effect.fields)
        if (f.id == id) name = f.name;
      named.push_back(call.substr(0, from) + name + (to == std::string::npos ? "" : call.substr(to)));
    }
    return named;
  }

  // Runs the effect's DeleteUserData the way the host does (kind 7) and
  // forgets the value.
  void deleteUserData()
  {
    if (!user->remove || !user->value) return;
    KLInstance inst;
    prepare(inst, user->services, KL_CALL_CLIP_DELETE);
    inst.CallContext.Clip = static_cast<Clip*>(this);
    user->remove(&inst, reinterpret_cast<void*>(user->value.load()));
    ++user->deletes;
    release(inst);
    user->value = 0;
  }

  // Runs the effect's Init on a new clip (kind 2) and returns the clip.
  static Clip init(KLHostServices* services, const Effect& effect, int* result)
  {
    Clip clip;
    clip.user->remove = effect.deleteUserData;
    clip.user->services = services;
    KLInstance inst;
    prepare(inst, services, KL_CALL_CLIP);
    inst.CallContext.Clip = &clip;
    const int r = effect.init(&inst);
    if (result) *result = r;
    release(inst);
    return clip;
  }

  // The clip of a call, as the module's services find it.
  static Clip* of(KLInstance* inst) { return static_cast<Clip*>(inst->Context->Clip); }

  // Fills the whole-number parameter and user-value services.
  static void install(KLHostServices& services)
  {
    services.KLParamGetLong = getLong;
    services.KLParamSetLong = setLong;
    services.KLUserDataSet = userDataSet;
    services.KLUserDataGet = userDataGet;
  }

private:
  static int32_t getLong(KLInstance* inst, int fn, int)
  {
    const Clip* clip = of(inst);
    if (!clip) return 0;
    auto it = clip->longs.find(fn);
    return it == clip->longs.end() ? 0 : it->second;
  }

  static int32_t setLong(KLInstance* inst, int fn, int, int32_t value)
  {
    Clip* clip = of(inst);
    if (!clip) return 0;
    clip->longs[fn] = value;
    clip->calls.push_back("Long " + std::to_string(fn) + " " + std::to_string(value));
    return 1;
  }

  static int userDataSet(KLInstance* inst, intptr_t value)
  {
    Clip* clip = of(inst);
    if (!clip) return 0;
    clip->user->value = value;
    ++clip->user->sets;
    return 1;
  }

  static intptr_t userDataGet(KLInstance* inst)
  {
    const Clip* clip = of(inst);
    return clip ? clip->user->value.load() : 0;
  }
};

} // namespace fake

#endif
