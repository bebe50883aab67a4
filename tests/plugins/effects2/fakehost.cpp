/*
 * Lets a test run an effect against keyframed parameters held in memory. The service functions
 * find the Clip behind an instance, read it through valueAt, write it through setKey and log each
 * write in its calls list. Host puts these functions into its service table, and run hands that
 * table, the clip and the pixel buffers to the effect's render function. Parameter reads made
 * during a render therefore come back to the clip's keys.
 */
#include "fakehost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace fake {

void Clip::setKey(int32_t id, double time, double v0, double v1, double v2)
{
  auto& k = keys[id];
  // Dropping a key at exactly this time keeps the times distinct, so valueAt cannot divide by a
  // zero interval; the sort gives it the order it searches in.
  k.erase(std::remove_if(k.begin(), k.end(), [&](const Key& key) { return key.time == time; }), k.end());
  k.push_back({time, {v0, v1, v2}});
  std::sort(k.begin(), k.end(), [](const Key& l, const Key& r) { return l.time < r.time; });
}

void Clip::valueAt(int32_t id, double t, double out[3]) const
{
  // A field without keys reads as zero.
  out[0] = out[1] = out[2] = 0;
  auto it = keys.find(id);
  if (it == keys.end() || it->second.empty()) return;
  const auto& k = it->second;
  if (t <= k.front().time) {
    std::copy(k.front().value, k.front().value + 3, out);
    return;
  }
  for (size_t i = 1; i < k.size(); ++i)
    if (t <= k[i].time) {
      // Here t lies after key i - 1 and at or before key i. With 10 at time 0 and 20 at time 1, t
      // = 0.25 gives u = 0.25 and 12.5.
      const double u = (t - k[i - 1].time) / (k[i].time - k[i - 1].time);
      for (int c = 0; c < 3; ++c) out[c] = k[i - 1].value[c] + (k[i].value[c] - k[i - 1].value[c]) * u;
      return;
    }
  std::copy(k.back().value, k.back().value + 3, out);
}

namespace {

double paramGetFloat(KLInstance* inst, int fn, int, double time)
{
  const Clip* clip = Clip::of(inst);
  if (!clip) return 0;
  double v[3];
  clip->valueAt(fn, time, v);
  return v[0];
}

int paramSetFloat(KLInstance* inst, int fn, int, double time, double value)
{
  Clip* clip = Clip::of(inst);
  if (!clip) return 0;
  clip->setKey(fn, time, value);
  char text[96];
  std::snprintf(text, sizeof text, "Float %d %g @%g", fn, value, time);
  clip->calls.push_back(text);
  return 1;
}

int paramGetColor(KLInstance* inst, int fn, int, uint8_t* colour, double time)
{
  const Clip* clip = Clip::of(inst);
  if (!clip) return 0;
  double v[3];
  clip->valueAt(fn, time, v);
  // The cast drops the fraction, so an interpolated 12.5 becomes 12.
  for (int c = 0; c < 3; ++c) colour[c] = uint8_t(v[c]); // the fourth byte is the caller's
  return 1;
}

int paramSetColor(KLInstance* inst, int fn, int, const uint8_t* colour, double time)
{
  Clip* clip = Clip::of(inst);
  if (!clip) return 0;
  clip->setKey(fn, time, colour[0], colour[1], colour[2]);
  char text[96];
  std::snprintf(text, sizeof text, "Color %d %d %d %d @%g", fn, colour[0], colour[1], colour[2], time);
  clip->calls.push_back(text);
  return 1;
}

} // namespace

Host::Host()
{
  distinctIds = true;
  dialogForms = true;
  Clip::install(services);
  services.KLParamGetFloat = paramGetFloat;
  services.KLParamSetFloat = paramSetFloat;
  services.KLParamGetColor = paramGetColor;
  services.KLParamSetColor = paramSetColor;
}

const Effect& Host::effect(std::string_view sign) const
{
  for (const Effect& e : effects)
    if (e.sign == sign) return e;
  ADD_FAILURE() << "no effect " << sign;
  // ADD_FAILURE does not leave the function, so a reference is still due; static storage keeps it
  // valid after the return.
  static const Effect none;
  return none;
}

namespace {

int run(Host& host, const Effect& effect, const Clip& clip, const uint32_t* in, uint32_t* out, int w, int h, double t,
        int depth, std::string* error)
{
  KLInstance inst;
  prepare(inst, &host.services, KL_CALL_VIDEO_RENDER);
  inst.CallContext.Clip = const_cast<Clip*>(&clip);
  inst.Width = w;
  inst.Height = h;
  inst.Depth = depth;
  inst.ClipTime = t;
  inst.InputA = const_cast<uint32_t*>(in);
  inst.Output = out;
  const int result = effect.render(&inst);
  // Copied into the caller's string before release, so the text does not depend on the instance
  // afterwards.
  if (error && inst.CallContext.ErrorText) *error = inst.CallContext.ErrorText;
  release(inst);
  return result;
}

} // namespace

RenderResult render(Host& host, const Effect& effect, const Clip& clip, const std::vector<uint32_t>& in, int w, int h,
                    double t, int depth)
{
  RenderResult r;
  // Depth 64 takes two words a pixel: 4 x 3 pixels need 24. Words the effect leaves unwritten
  // still show the sentinel.
  r.out.assign(size_t(w) * size_t(h) * (depth == 64 ? 2 : 1), kSentinel);
  r.result = run(host, effect, clip, in.data(), r.out.data(), w, h, t, depth, &r.error);
  return r;
}

int renderInPlace(Host& host, const Effect& effect, const Clip& clip, std::vector<uint32_t>& frame, int w, int h,
                  double t)
{
  return run(host, effect, clip, frame.data(), frame.data(), w, h, t, 32, nullptr);
}

} // namespace fake
