/*
 * Keeps a clip's colour and float parameters as keyframes, offers them to effects through service
 * callbacks, and runs one effect render into a buffer in memory. The setters hold each key list
 * sorted by time with one key per time, and the readers depend on that to interpolate. Host puts
 * the callbacks into its service table; render hands that table and the job's clip to an instance,
 * so an effect's parameter calls end up in the key lists.
 */
#include "fakehost.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace fake {

void Clip::setColor(int32_t id, uint8_t blue, uint8_t green, uint8_t red, double time)
{
  auto& keys = colors[id];
  // Dropping a key at exactly this time first makes a second set replace the old one. Two keys at
  // one time would make colorAt divide by zero.
  keys.erase(std::remove_if(keys.begin(), keys.end(), [&](const ColorKey& k) { return k.time == time; }), keys.end());
  keys.push_back({time, {blue, green, red}});
  std::sort(keys.begin(), keys.end(), [](const ColorKey& l, const ColorKey& r) { return l.time < r.time; });
}

void Clip::colorAt(int32_t id, double t, uint8_t bgr[3]) const
{
  auto it = colors.find(id);
  if (it == colors.end() || it->second.empty()) {
    bgr[0] = bgr[1] = bgr[2] = 0;
    return;
  }
  const auto& keys = it->second;
  if (t <= keys.front().time) {
    std::memcpy(bgr, keys.front().bgr, 3);
    return;
  }
  // t now lies after the first key, so the first key at or after t closes the interval. Each byte
  // is truncated: from 0 at time 0 to 255 at time 1, t 0.5 gives 127.
  for (size_t i = 1; i < keys.size(); ++i) {
    if (t <= keys[i].time) {
      const double u = (t - keys[i - 1].time) / (keys[i].time - keys[i - 1].time);
      for (int c = 0; c < 3; ++c) bgr[c] = uint8_t(keys[i - 1].bgr[c] + (keys[i].bgr[c] - keys[i - 1].bgr[c]) * u);
      return;
    }
  }
  std::memcpy(bgr, keys.back().bgr, 3);
}

void Clip::setFloat(int32_t id, double time, double value)
{
  auto& keys = floats[id];
  keys.erase(std::remove_if(keys.begin(), keys.end(), [&](const FloatKey& k) { return k.time == time; }), keys.end());
  keys.push_back({time, value});
  std::sort(keys.begin(), keys.end(), [](const FloatKey& l, const FloatKey& r) { return l.time < r.time; });
}

// Holds the first and last values outside the keys and gives 0 without keys. Values are not
// clamped: keys 0 at 0.0 and 1 at 0.4 give 0.5 at 0.2.
double Clip::floatAt(int32_t id, double t) const
{
  auto it = floats.find(id);
  if (it == floats.end() || it->second.empty()) return 0;
  const auto& keys = it->second;
  if (t <= keys.front().time) return keys.front().value;
  for (size_t i = 1; i < keys.size(); ++i)
    if (t <= keys[i].time)
      return keys[i - 1].value +
             (keys[i].value - keys[i - 1].value) * (t - keys[i - 1].time) / (keys[i].time - keys[i - 1].time);
  return keys.back().value;
}

namespace {

int paramGetColor(KLInstance* inst, int fn, int, uint8_t* colour, double time)
{
  const Clip* clip = Clip::of(inst);
  if (!clip) return 0;
  clip->colorAt(fn, time, colour); // three bytes; the fourth is the caller's
  return 1;
}

int paramSetColor(KLInstance* inst, int fn, int, const uint8_t* colour, double time)
{
  Clip* clip = Clip::of(inst);
  if (!clip) return 0;
  // The fourth byte goes into the call log only; the key stores three.
  clip->setColor(fn, colour[0], colour[1], colour[2], time);
  char text[96];
  std::snprintf(text, sizeof text, "Color %d %d %d %d %d @%g", fn, colour[0], colour[1], colour[2], colour[3], time);
  clip->calls.push_back(text);
  return 1;
}

double paramGetFloat(KLInstance* inst, int fn, int, double time)
{
  const Clip* clip = Clip::of(inst);
  return clip ? clip->floatAt(fn, time) : 0;
}

int paramSetFloat(KLInstance* inst, int fn, int, double time, double value)
{
  Clip* clip = Clip::of(inst);
  if (!clip) return 0;
  clip->setFloat(fn, time, value);
  char text[96];
  std::snprintf(text, sizeof text, "Float %d %g @%g", fn, value, time);
  clip->calls.push_back(text);
  return 1;
}

} // namespace

Host::Host()
{
  Clip::install(services);
  services.KLParamGetColor = paramGetColor;
  services.KLParamSetColor = paramSetColor;
  services.KLParamGetFloat = paramGetFloat;
  services.KLParamSetFloat = paramSetFloat;
}

const Effect* Host::active(std::string_view sign) const
{
  for (const Effect& e : effects)
    if (e.active && e.sign == sign) return &e;
  return nullptr;
}

const Effect* Host::lastDeclared(std::string_view sign) const
{
  // Searches backwards so that the latest declaration of a sign wins, active or not.
  for (auto it = effects.rbegin(); it != effects.rend(); ++it)
    if (it->sign == sign) return &*it;
  return nullptr;
}

std::vector<uint32_t> taggedPicture(uint32_t tag, int w, int h)
{
  std::vector<uint32_t> pixels(size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) pixels[size_t(y) * w + x] = tagged(tag, x, y);
  return pixels;
}

RenderResult render(Host& host, const RenderJob& job)
{
  RenderResult r;
  // Prefilled so that pixels the effect leaves unwritten can be told. Depth 64 takes two words a
  // pixel: 3 x 1 needs 6.
  r.out.assign(size_t(std::max(job.w, 0)) * size_t(std::max(job.h, 0)) * (job.depth == 64 ? 2 : 1), kSentinel);
  KLInstance inst;
  prepare(inst, &host.services, KL_CALL_VIDEO_RENDER);
  inst.CallContext.Clip = const_cast<Clip*>(job.clip);
  inst.Width = job.w;
  inst.Height = job.h;
  inst.Depth = job.depth;
  inst.ClipTime = job.p;
  inst.InputA = const_cast<uint32_t*>(job.a);
  inst.InputB = const_cast<uint32_t*>(job.b);
  inst.Output = r.out.data();
  r.result = job.effect->render(&inst);
  if (inst.CallContext.ErrorText) r.error = inst.CallContext.ErrorText;
  // Read after the call, so the result shows any change the effect made to its input pointers.
  r.inputA = inst.InputA;
  r.inputB = inst.InputB;
  release(inst);
  return r;
}

} // namespace fake
