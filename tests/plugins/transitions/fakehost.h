// A small stand-in for the host, enough to declare, initialise and render the
// transitions module: a service table of fakes, a script "host" that
// understands the declaration line forms, an effect registry, and clips whose
// parameters a test sets by field name.
#ifndef TESTS_TRANSITIONS_FAKEHOST_H
#define TESTS_TRANSITIONS_FAKEHOST_H

#include "declarehost.h"
#include "fakeclip.h"
#include "klsdk.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fake {

// Parameter values of one clip, keyed by field id.
// Besides "Long <id> <value>", its setter calls are "Color <id> <b> <g> <r>
// <a> @<time>" and "Float <id> <value> @<time>".
struct Clip : ClipBase<Clip> {
  struct ColorKey {
    double time;
    uint8_t bgr[3];
  };
  struct FloatKey {
    double time, value;
  };
  std::map<int32_t, std::vector<ColorKey>> colors;
  std::map<int32_t, std::vector<FloatKey>> floats;

  void setColor(int32_t id, uint8_t blue, uint8_t green, uint8_t red, double time = 1.0);
  void setFloat(int32_t id, double time, double value);
  // Keys interpolated linearly, held before the first and after the last; 0
  // without keys.
  double floatAt(int32_t id, double t) const;
  // The colour at time t as KLParamGetColor reports it: keys interpolated
  // linearly, held before the first and after the last.
  void colorAt(int32_t id, double t, uint8_t bgr[3]) const;
};

using UserData = UserValue<Clip>;

// The declaration host with the parameter and user-value services of a
// clip, and the effect registry's view of the declarations.
class Host : public DeclareHost {
public:
  Host();

  const Effect* active(std::string_view sign) const;
  const Effect* lastDeclared(std::string_view sign) const;

  // Runs the effect's Init on a new clip (kind 2) and returns the clip.
  Clip init(const Effect& effect, int* result = nullptr) { return Clip::init(&services, effect, result); }
};

// Pixels whose value tells where they came from: tag in the alpha byte, the
// row in bits 12..23, the column in bits 0..11.
inline constexpr uint32_t kTagA = 0xA1, kTagB = 0xB2, kSentinel = 0x5E5E5E5Eu;
inline uint32_t tagged(uint32_t tag, int x, int y) { return tag << 24 | uint32_t(y) << 12 | uint32_t(x); }
std::vector<uint32_t> taggedPicture(uint32_t tag, int w, int h);

struct RenderJob {
  const Effect* effect = nullptr;
  const Clip* clip = nullptr;
  int w = 0, h = 0;
  double p = 0;
  int depth = 32;
  const uint32_t* a = nullptr;
  const uint32_t* b = nullptr;
};

struct RenderResult {
  int result = 0;
  std::vector<uint32_t> out; // w x h pixels (twice that for depth 64), pre-filled with kSentinel
  std::string error;
  const void* inputA = nullptr; // the instance's input pointers after the call
  const void* inputB = nullptr;
};

RenderResult render(Host& host, const RenderJob& job);

} // namespace fake

#endif
