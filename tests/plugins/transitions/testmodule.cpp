/*
 * Creates one fake host on first use and takes a test from a sign to a rendered frame. Transition
 * looks the effect up, MakeClip initialises a clip and fills in fields through Set, and Render
 * runs that clip over a pair of tagged frames. Describe and FirstDifference turn a mismatch into
 * text that an assertion can print. The host and the module's generator are shared by the tests of
 * a process, so seeding comes before both initialising and rendering.
 */
#include "testmodule.h"

#include "transitions.h"
#include "trcommon.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

// The spellings are uneven and lookups have to repeat them: "Corner Zoom(TR" has no space, Peel
// ends in "transition", and the smouldering paper has no suffix. The vector is built at run time,
// so static initialisers in other files can't rely on it being filled.
const std::vector<std::string> kSigns = {
    "Band Push (TR plug-in SDK effect)",   "Band Slide (TR plug-in SDK effect)",
    "Band Wipe (TR plug-in SDK effect)",   "Builder (TR plug-in SDK effect)",
    "Center Zoom (TR plug-in SDK effect)", "Chess Wipe (TR plug-in SDK effect)",
    "Clock (TR plug-in SDK effect)",       "Corner Zoom(TR plug-in SDK effect)",
    "Cross Split (TR plug-in SDK effect)", "Cross Stretch (TR plug-in SDK effect)",
    "Cube Stretch (TR plug-in SDK effect)", "Flying Carpet (TR plug-in SDK effect)",
    "Brightness Plasma (TR plug-in SDK effect)", "Chaotic Dissolve (TR plug-in SDK effect)",
    "Dither Dissolve (TR plug-in SDK effect)", "Doors (TR plug-in SDK effect)",
    "Vertical Doors (TR plug-in SDK effect)", "Traditional Fade (TR plug-in SDK effect)",
    "Flash Over (TR plug-in SDK effect)", "Fractal (KL plug-in SDK effect)",
    "Hilbert Mosaic (TR plug-in SDK effect)", "Mosaic (TR plug-in SDK effect)",
    "Origami Unfold (TR plug-in SDK effect)",
    "Random Dissolve (TR plug-in SDK effect)", "Shredder (TR plug-in SDK effect)",
    "It looks like smouldering paper",
    "Inset (TR plug-in SDK effect)",       "Iris Cross (TR plug-in SDK effect)",
    "Iris Diamond (TR plug-in SDK effect)", "Iris Round (TR plug-in SDK effect)",
    "Iris Squared (TR plug-in SDK effect)", "Iris Star (TR plug-in SDK effect)",
    "Pin Wheel (TR plug-in SDK effect)",
    "Push (TR plug-in SDK effect)",        "Rotation (TR plug-in SDK effect)",
    "Slide (TR plug-in SDK effect)",       "Sliding Boxes (TR plug-in SDK effect)",
    "Sliding Doors (TR plug-in SDK effect)", "Sliding Quarters (TR plug-in SDK effect)",
    "Spiral (TR plug-in SDK effect)",      "Swap (TR plug-in SDK effect)",
    "Swinging Door (TR plug-in SDK effect)", "Vertical Swinging Door (TR plug-in SDK effect)",
    "Venetian Blinds (TR plug-in SDK effect)",
    "Windscreen Wiper (TR plug-in SDK effect)", "Wipe (TR plug-in SDK effect)",
    "Zoom Out (TR plug-in SDK effect)",
    "Peel (KL plug-in SDK transition)",    "Roll (KL plug-in SDK effect)",
    "Sphere (KL plug-in SDK effect)",      "Spin Away (TR plug-in SDK effect)",
};

// The host is created and declared on the first call, and nothing here deletes it, so references
// handed out by Transition don't dangle at exit.
fake::Host& Module()
{
  static fake::Host* host = [] {
    auto* h = new fake::Host;
    h->declare(TransitionsDeclare);
    return h;
  }();
  return *host;
}

// Aborts on an unknown sign because there is no effect to return a reference to, and gtest's
// ASSERT macros work only in functions returning void.
const fake::Effect& Transition(std::string_view sign)
{
  const fake::Effect* e = Module().active(sign);
  if (!e) {
    std::fprintf(stderr, "transition not declared: %.*s\n", int(sign.size()), sign.data());
    std::abort();
  }
  return *e;
}

// A failed ASSERT_GE returns from Set alone: the failure is recorded, the clip stays unchanged and
// the caller carries on.
void Set(fake::Clip& clip, const fake::Effect& effect, std::string_view field, int32_t value)
{
  const int32_t id = effect.id(field);
  ASSERT_GE(id, 0) << effect.sign << " has no field " << field;
  clip.longs[id] = value;
}

fake::Clip MakeClip(const fake::Effect& effect, const std::vector<std::pair<std::string, int32_t>>& longs)
{
  kvt::Srand(1);
  fake::Clip clip = Module().init(effect);
  for (const auto& [name, value] : longs) Set(clip, effect, name, value);
  return clip;
}

Frames::Frames(int width, int height)
    : w(width), h(height), a(fake::taggedPicture(fake::kTagA, width, height)),
      b(fake::taggedPicture(fake::kTagB, width, height))
{
}

// The job holds plain pointers, so effect, clip and frames must live until the call returns; a
// temporary Frames in the argument list does.
fake::RenderResult Render(const fake::Effect& effect, const fake::Clip& clip, const Frames& frames, double p, int depth)
{
  fake::RenderJob job;
  job.effect = &effect;
  job.clip = &clip;
  job.w = frames.w;
  job.h = frames.h;
  job.p = p;
  job.depth = depth;
  job.a = frames.a.data();
  job.b = frames.b.data();
  kvt::Srand(1);
  return fake::render(Module(), job);
}

// x sits in the low 12 bits, y in the next 12 and the tag in the top byte, so low bits 0x004003
// read as (3,4).
std::string Describe(uint32_t pixel)
{
  char text[48];
  const uint32_t tag = pixel >> 24;
  if (pixel == fake::kSentinel)
    return "sentinel";
  else if (tag == fake::kTagA || tag == fake::kTagB)
    std::snprintf(text, sizeof text, "%c(%u,%u)", tag == fake::kTagA ? 'A' : 'B', pixel & 0xFFF, (pixel >> 12) & 0xFFF);
  else
    std::snprintf(text, sizeof text, "0x%08X", pixel);
  return text;
}

std::string FirstDifference(const std::vector<uint32_t>& got, const std::vector<uint32_t>& want, int w)
{
  // Checked first because the loop indexes both vectors by the size of got.
  if (got.size() != want.size()) return "sizes differ";
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      char text[128];
      std::snprintf(text, sizeof text, "at (%d,%d): got %s, want %s", int(i % w), int(i / w), Describe(got[i]).c_str(),
                    Describe(want[i]).c_str());
      return text;
    }
  }
  return {};
}
