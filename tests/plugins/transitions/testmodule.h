// The transitions module as the tests drive it: declared once through the
// fake host, its transitions found by Sign, rendered over tagged pictures.
#ifndef TESTS_TRANSITIONS_TESTMODULE_H
#define TESTS_TRANSITIONS_TESTMODULE_H

#include "fakehost.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The Signs of the transitions the module declares.
extern const std::vector<std::string> kSigns;

fake::Host& Module();
const fake::Effect& Transition(std::string_view sign);

// A clip after Init, with the given Long/Selector values set by field name.
// The module's generator is reset first, as before every render, so that the
// transitions that draw unseeded give the same pictures.
fake::Clip MakeClip(const fake::Effect& effect, const std::vector<std::pair<std::string, int32_t>>& longs = {});
void Set(fake::Clip& clip, const fake::Effect& effect, std::string_view field, int32_t value);

// Input pictures whose pixels name their source and position.
struct Frames {
  int w, h;
  std::vector<uint32_t> a, b;
  Frames(int width, int height);
};

fake::RenderResult Render(const fake::Effect& effect, const fake::Clip& clip, const Frames& frames, double p,
                          int depth = 32);

// Readable pixel: "A(3,4)", "B(0,0)", "sentinel", or the value in hex.
std::string Describe(uint32_t pixel);

// The first pixel where two frames differ, as text; empty when equal.
std::string FirstDifference(const std::vector<uint32_t>& got, const std::vector<uint32_t>& want, int w);

#endif
