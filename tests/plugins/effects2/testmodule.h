// The second effects module as the tests drive it: declared once through the
// fake host, its effects found by Sign, parameters set by field name.
#ifndef TESTS_EFFECTS2_TESTMODULE_H
#define TESTS_EFFECTS2_TESTMODULE_H

#include "fakehost.h"
#include "kveffects.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

// Runs effects of one shared module on frames that the tests make up. A TestClip finds its effect
// by Sign, starts from the parameters that the host's init gives, has them overwritten by field
// name, and then renders a frame at a given time. The setters change the clip in place and return
// it, so calls chain and a value set for one render still holds for the next.
inline fake::Host& Module()
{
  // Initialised on the first call, even when several threads get here together, and never deleted,
  // so nothing running at exit finds the host gone.
  static fake::Host* host = [] {
    auto* h = new fake::Host;
    h->declare(kve::Declare);
    return h;
  }();
  return *host;
}

inline const fake::Effect& Fx(std::string_view sign) { return Module().effect(sign); }

inline int32_t IdOf(const fake::Effect& e, std::string_view name)
{
  const int32_t id = e.id(name);
  // EXPECT does not stop the test: an unknown name marks it failed, but the negative id is still
  // returned and used by the caller.
  EXPECT_GE(id, 0) << name;
  return id;
}

// A clip after Init with the given changes.
struct TestClip {
  const fake::Effect& e;
  fake::Clip clip;
  // Initialisation follows declaration order, so e must stay declared before clip, whose init
  // reads it.
  explicit TestClip(std::string_view sign) : e(Fx(sign)), clip(Module().init(e)) {}

  // A number held constant over the clip.
  TestClip& num(std::string_view name, double v)
  {
    const int32_t id = IdOf(e, name);
    // A parameter may start with several keys, as Frame's animated Appearance does. With them
    // gone, the single key is the only value left.
    clip.keys[id].clear();
    clip.setKey(id, 1.0, v);
    return *this;
  }
  TestClip& lng(std::string_view name, int32_t v)
  {
    // Stored without a range check, so tests can hand an effect values such as -3 or 1000.
    clip.longs[IdOf(e, name)] = v;
    return *this;
  }
  TestClip& color(std::string_view name, uint8_t red, uint8_t green, uint8_t blue)
  {
    const int32_t id = IdOf(e, name);
    clip.keys[id].clear();
    // setKey takes blue first, the reverse of this method's arguments.
    clip.setKey(id, 1.0, blue, green, red);
    return *this;
  }

  // Const covers the parameters only: an effect can still keep state behind clip.user between
  // renders, as Plasma does with its grid.
  fake::RenderResult render(const std::vector<uint32_t>& in, int w, int h, double t, int depth = 32) const
  {
    return fake::render(Module(), e, clip, in, w, h, t, depth);
  }
  // The output of a render that must succeed.
  std::vector<uint32_t> out(const std::vector<uint32_t>& in, int w, int h, double t = 0.5) const
  {
    fake::RenderResult r = render(in, w, h, t);
    // A failed render reports the host's error text, and the frame is returned all the same.
    EXPECT_EQ(r.result, 1) << r.error;
    return r.out;
  }
};

inline uint32_t Px(int blue, int green, int red, int alpha)
{
  // Blue is the lowest byte: Px(144, 192, 224, 255) is 0xFFE0C090. Arguments must lie in 0 to 255,
  // since larger ones spill into the next channel.
  return uint32_t(blue) | uint32_t(green) << 8 | uint32_t(red) << 16 | uint32_t(alpha) << 24;
}
// Channel c counts from 0 for blue to 3 for alpha.
inline int Ch(uint32_t p, int c) { return int(p >> (8 * c) & 0xFF); }

inline std::vector<uint32_t> Noise(int w, int h, unsigned seed)
{
  // The standard fixes this generator's sequence, so a seed gives the same pixels everywhere, with
  // random alpha too.
  std::mt19937 gen(seed);
  std::vector<uint32_t> v(size_t(w) * h);
  for (uint32_t& p : v) p = gen();
  return v;
}

inline std::vector<uint32_t> Uniform(int w, int h, uint32_t p) { return std::vector<uint32_t>(size_t(w) * h, p); }

// The Signs of the built effects, in the module's order.
inline const std::vector<std::string>& Signs()
{
  static const std::vector<std::string> signs = {
      "Aged Film (KL plug-in SDK effect)",
      "Brightness & Contrast (KL plug-in SDK effect)",
      "Chaotic Fade (KL plug-in SDK effect)",
      "Colorize (KL plug-in SDK effect)",
      "Deflate (KL plug-in SDK effect)",
      "Dither (KL plug-in SDK effect)",
      "Edge Detection (KL plug-in SDK effect)",
      "Emboss (KL plug-in SDK effect)",
      "Fade (KL plug-in SDK effect)",
      "Fire (KV-Effect converted to SDK)",
      "Fireworks (KV-Effect converted to SDK)",
      "Flame (KL plug-in SDK effect)",
      "Flip (KL plug-in SDK effect)",
      "Flying Object (KL plug-in SDK effect)",
      "Frame (KL plug-in SDK effect)",
      "Glue (KL plug-in SDK effect)",
      "Histogram (KL plug-in SDK effect)",
      "Incognito (KL plug-in SDK effect)",
      "Inflate (KL plug-in SDK effect)",
      "It looks like lightning",
      "Maximize (KL plug-in SDK effect)",
      "Denoise (KL plug-in SDK effect)",
      "Minimize (KL plug-in SDK effect)",
      "NewsPrint (KL plug-in SDK effect)",
      "Noise (KL plug-in SDK effect)",
      "Oil Paint (KL plug-in SDK effect)",
      "Plasma (KL plug-in SDK effect)",
      "Rain (KV-Effect converted to SDK)",
      "Random Fade (KL plug-in SDK effect)",
      "Rewind (KL plug-in SDK effect)",
      "Ripple (KL plug-in SDK effect)",
      "Roman Mosaic (KL plug-in SDK effect)",
      "Rotate (KL plug-in SDK effect)",
      "Rustle (KL plug-in SDK effect)",
      "Sharpen (KL plug-in SDK effect)",
      "Snow (KL plug-in SDK effect)",
      "Stars (KL plug-in SDK effect)",
      "Swirl (KL plug-in SDK effect)",
      "Threshold (KL plug-in SDK effect)",
      "Wind (KL plug-in SDK effect)",
      "XOR Color (KL plug-in SDK effect)",
  };
  return signs;
}

// The effects that render in real time: all but Rewind, which pulls its input
// itself and hands back a picture.
inline const std::vector<std::string>& RenderSigns()
{
  static const std::vector<std::string> signs = [] {
    std::vector<std::string> v;
    // Compared by the whole text, so this literal must match the entry in Signs exactly or Rewind
    // slips in.
    for (const std::string& s : Signs())
      if (s != "Rewind (KL plug-in SDK effect)") v.push_back(s);
    return v;
  }();
  return signs;
}

#endif
