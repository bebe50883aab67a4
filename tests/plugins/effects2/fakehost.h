// A small stand-in for the host, enough to declare, initialise and render the
// second effects module: a service table of fakes, a script "host" that
// understands the declaration line forms, and clips whose parameters a test
// sets by field name.
#ifndef TESTS_EFFECTS2_FAKEHOST_H
#define TESTS_EFFECTS2_FAKEHOST_H

#include "declarehost.h"
#include "fakeclip.h"
#include "klsdk.h"

#include <cstdint>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fake {

// Parameter values of one clip, keyed by field id.
// Besides "Long <id> <value>", its setter calls are "Float <id> <value>
// @<time>" and "Color <id> <b> <g> <r> @<time>".
struct Clip : ClipBase<Clip> {
  struct Key {
    double time;
    double value[3];
  };
  std::map<int32_t, std::vector<Key>> keys; // numbers, and colours as bytes

  void setKey(int32_t id, double time, double v0, double v1 = 0, double v2 = 0);
  // Keys interpolated linearly, held before the first and after the last.
  void valueAt(int32_t id, double t, double out[3]) const;
};

using UserData = UserValue<Clip>;

// The declaration host with the parameter and user-value services of a
// clip; field ids are distinct per declaration and the dialog forms are
// understood.
class Host : public DeclareHost {
public:
  Host();

  const Effect& effect(std::string_view sign) const; // fails the test when missing

  // Runs the effect's Init on a new clip (kind 2) and returns the clip.
  Clip init(const Effect& effect, int* result = nullptr) { return Clip::init(&services, effect, result); }
};

// KLPicNew and KLPicFree over the heap, counted; failNew makes KLPicNew
// fail. A test's picture services derive from it.
struct HeapPictures {
  static inline int made = 0, freed = 0;
  static inline bool failNew = false;

  static KLPicture* New(int w, int h)
  {
    if (failNew) return nullptr;
    ++made;
    auto* p = new KLPicture{};
    p->Width = int16_t(w);
    p->Height = int16_t(h);
    p->Pixels32 = new uint8_t[size_t(w) * h * 4 + 16]();
    return p;
  }
  static int Free(KLPicture* p)
  {
    ++freed;
    delete[] p->Pixels32;
    delete p;
    return 1;
  }
};

inline constexpr uint32_t kSentinel = 0x5E5E5E5Eu;

struct RenderResult {
  int result = 0;
  std::vector<uint32_t> out; // w x h pixels (twice that for depth 64), pre-filled with kSentinel
  std::string error;
};

// Renders the effect over the input (w x h pixels) at clip time t.
RenderResult render(Host& host, const Effect& effect, const Clip& clip, const std::vector<uint32_t>& in, int w, int h,
                    double t, int depth = 32);
// The same with one buffer as input and output, as a host may pass it.
int renderInPlace(Host& host, const Effect& effect, const Clip& clip, std::vector<uint32_t>& frame, int w, int h,
                  double t);

} // namespace fake

#endif
