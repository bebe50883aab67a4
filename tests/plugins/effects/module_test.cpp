// The built module kpx.kleffects.so, loaded the way the host's loader loads
// it: two exports, the same declaration as the module's code gives, and
// callbacks reachable through the addresses its lines carry.
#include "fakehost.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace {

// The module stays loaded for the life of this object. RTLD_NOW resolves every symbol at load, so
// a missing one gives a null handle here and not a crash in a later call; a null handle is not
// closed.
struct Module {
  void* handle = dlopen(KLEFFECTS_MODULE, RTLD_NOW | RTLD_LOCAL);
  ~Module()
  {
    if (handle) dlclose(handle);
  }
};

} // namespace

TEST(EffectsModule, ExportsOnlyItsEntryPoints)
{
  Module m;
  ASSERT_TRUE(m.handle) << dlerror();
  auto version = reinterpret_cast<KLAbiVersionFunc>(dlsym(m.handle, "KLAbiVersion"));
  ASSERT_TRUE(version);
  EXPECT_EQ(version(), KL_ABI_VERSION);
  EXPECT_TRUE(dlsym(m.handle, "KLDeclare"));
  // These are the C++ names of MixPictures and EffectsDeclare, which must stay hidden in the
  // module.
  EXPECT_FALSE(dlsym(m.handle, "_Z11MixPicturesPK9KLPictureS1_fP10KLInstance"));
  EXPECT_FALSE(dlsym(m.handle, "_Z14EffectsDeclareP10KLInstance"));
}

TEST(EffectsModule, DeclaresAndRendersThroughItsLines)
{
  // Declared first and so destroyed last: the code behind render must stay mapped until the result
  // and the host are gone.
  Module m;
  ASSERT_TRUE(m.handle) << dlerror();
  auto declare = reinterpret_cast<KLDeclareFunc>(dlsym(m.handle, "KLDeclare"));
  ASSERT_TRUE(declare);

  // The reference is the EffectsDeclare linked into the test itself, run on a host of its own.
  std::vector<std::string> direct;
  {
    FakeHost h("Kelmora");
    EffectsDeclare(&h.inst);
    direct = h.lines;
  }
  FakeHost h("Kelmora");
  h.inst.CallContext.Kind = KL_CALL_DECLARE;
  EXPECT_EQ(declare(&h.inst), 1);
  EXPECT_EQ(h.lines, direct);
  EXPECT_TRUE(h.faults.empty());

  // Mix's render callback, called at the address its declaration gave.
  KLPicture* (*render)(KLInstance*) = nullptr;
  bool inMix = false;
  for (const std::string& l : h.rawLines) {
    // Every Sign line opens another effect, so the flag drops again after Mix and the render
    // addresses of the other effects are passed over.
    if (l.rfind("eff.Sign = ", 0) == 0) inMix = l == "eff.Sign = \"Mix KL2 native\";";
    const std::string key = "eff.RenderVideoFunction = 0x";
    if (inMix && l.rfind(key, 0) == 0)
      render = reinterpret_cast<KLPicture* (*)(KLInstance*)>(std::strtoull(l.c_str() + key.size(), nullptr, 16));
  }
  ASSERT_TRUE(render);
  void* const a = reinterpret_cast<void*>(0xA0);
  void* const b = reinterpret_cast<void*>(0xB0);
  h.inst.CallContext.Kind = KL_CALL_VIDEO_RENDER;
  h.inputs[0] = a;
  h.inputs[1] = b;
  h.setFloat(2, 0.5);
  h.addRender(a, makePic(4, 1, {0, 0, 0, 0}).release());
  h.addRender(b, makePic(4, 1, {255, 255, 255, 255}).release());
  Result out(render(&h.inst));
  ASSERT_TRUE(out);
  EXPECT_EQ(px(out.get(), 0, 0)[0], 127);
  EXPECT_EQ(px(out.get(), 1, 0)[0], 128);
}
