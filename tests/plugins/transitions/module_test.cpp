// The built module file, loaded the way the host loads it: only the two
// entry points are exported, the layout version matches, and what it declares
// and renders through its own callbacks equals what the tests see of the
// library it is made from.
#include "testmodule.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

struct Library {
  void* handle = dlopen(KVT_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ~Library()
  {
    if (handle) dlclose(handle);
  }
};

TEST(Module, ExportsTheEntryAndTheLayoutVersion)
{
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  auto version = reinterpret_cast<KLAbiVersionFunc>(dlsym(lib.handle, "KLAbiVersion"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), KL_ABI_VERSION);
  EXPECT_NE(dlsym(lib.handle, "KLDeclare"), nullptr);
  // The module's inner routines stay inside it.
  EXPECT_EQ(dlsym(lib.handle, "TransitionsDeclare"), nullptr);
  EXPECT_EQ(dlsym(lib.handle, "_Z18TransitionsDeclareP10KLInstance"), nullptr);
}

TEST(Module, DeclaresAndRendersLikeItsLibrary)
{
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  auto declare = reinterpret_cast<KLDeclareFunc>(dlsym(lib.handle, "KLDeclare"));
  ASSERT_NE(declare, nullptr);

  fake::Host host;
  EXPECT_EQ(host.declare(declare), 52);
  EXPECT_TRUE(host.rejected.empty());
  ASSERT_EQ(host.effects.size(), Module().effects.size());
  for (size_t i = 0; i < host.effects.size(); ++i) {
    const fake::Effect& loaded = host.effects[i];
    EXPECT_EQ(loaded.lines, Module().effects[i].lines);
    EXPECT_NE(loaded.render, Module().effects[i].render) << "the module's own callbacks";
  }

  const Frames frames(45, 31);
  for (const std::string& sign : kSigns) {
    SCOPED_TRACE(sign);
    const fake::Effect& loaded = *host.active(sign);
    const fake::Effect& linked = Transition(sign);
    fake::Clip loadedClip = host.init(loaded);
    fake::Clip linkedClip = MakeClip(linked);
    EXPECT_EQ(loadedClip.calls, linkedClip.calls);
    Set(loadedClip, loaded, "TransType", 1);
    Set(linkedClip, linked, "TransType", 1);
    // The module file keeps its own random generator, which the test cannot
    // reset: the transitions that draw from it unseeded are compared at their
    // ends, where the draws do not show.
    const bool unseeded = sign == "Random Dissolve (TR plug-in SDK effect)" ||
                          sign == "Shredder (TR plug-in SDK effect)" || sign == "Fractal (KL plug-in SDK effect)";
    for (double p : unseeded ? std::vector<double>{0.0, 1.0} : std::vector<double>{0.0, 0.3, 0.7, 1.0}) {
      fake::RenderJob job{&loaded, &loadedClip, frames.w, frames.h, p, 32, frames.a.data(), frames.b.data()};
      const fake::RenderResult r = fake::render(host, job);
      EXPECT_EQ(r.result, 1);
      EXPECT_EQ(r.out, Render(linked, linkedClip, frames, p).out) << "p=" << p;
    }
  }
}

} // namespace
