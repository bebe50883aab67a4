// What every effect of the module keeps to: the depth check, every output
// pixel written, Long values clamped to their range, the module's own random
// numbers, and the built module file behaving like its library.
#include "testmodule.h"

#include "effects.h" // the first effects module's generator

#include <dlfcn.h>

#include <thread>

namespace {

TEST(Render, DeepFramesAreRefusedAndNothingIsWritten)
{
  const auto in = Noise(6, 5, 1);
  for (const std::string& sign : RenderSigns()) {
    SCOPED_TRACE(sign);
    const fake::RenderResult r = TestClip(sign).render(in, 6, 5, 0.5, 64);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.error, "Unsupported pixel size");
    EXPECT_EQ(r.out, std::vector<uint32_t>(r.out.size(), fake::kSentinel));
  }
}

TEST(Render, EveryOutputPixelIsWritten)
{
  // Noise as input (never the sentinel), defaults as parameters, frames
  // smaller than any window and not a multiple of any block.
  struct Size {
    int w, h;
  };
  for (const std::string& sign : RenderSigns()) {
    for (Size s : {Size{1, 1}, Size{2, 3}, Size{10, 10}, Size{23, 14}}) {
      for (double t : {0.0, 0.3, 0.5, 0.8, 1.0}) {
        SCOPED_TRACE(::testing::Message() << sign << " " << s.w << "x" << s.h << " t=" << t);
        const auto in = Noise(s.w, s.h, 7);
        const fake::RenderResult r = TestClip(sign).render(in, s.w, s.h, t);
        ASSERT_EQ(r.result, 1) << r.error;
        for (size_t i = 0; i < r.out.size(); ++i) ASSERT_NE(r.out[i], fake::kSentinel) << "pixel " << i;
      }
    }
  }
}

TEST(Render, EmptyFramesAndTimesOutsideTheClipAreHarmless)
{
  const auto in = Noise(9, 9, 3);
  for (const std::string& sign : RenderSigns()) {
    SCOPED_TRACE(sign);
    EXPECT_EQ(TestClip(sign).render({}, 0, 0, 0.5).result, 1);
    for (double t : {-0.5, 1.5}) {
      const fake::RenderResult r = TestClip(sign).render(in, 9, 9, t);
      EXPECT_EQ(r.result, 1);
    }
  }
}

TEST(Render, LongValuesOutsideTheirRangeActAsTheNearestLimit)
{
  struct Case {
    const char* sign;
    const char* field;
    int32_t stored, limit;
  };
  const Case cases[] = {
      {"Sharpen (KL plug-in SDK effect)", "Intensity", 0, 1},
      {"Sharpen (KL plug-in SDK effect)", "Intensity", 99, 5},
      {"Denoise (KL plug-in SDK effect)", "Intensity", -4, 1},
      {"Denoise (KL plug-in SDK effect)", "Intensity", 1000, 11},
      {"Histogram (KL plug-in SDK effect)", "Lowest greyvalue", -20, 0},
      {"Histogram (KL plug-in SDK effect)", "Lowest greyvalue", 200, 128},
      {"Histogram (KL plug-in SDK effect)", "Highest greyvalue", 20, 128},
      {"Histogram (KL plug-in SDK effect)", "Highest greyvalue", 999, 255},
      {"Threshold (KL plug-in SDK effect)", "HighRedEnd", 300, 255},
      {"Threshold (KL plug-in SDK effect)", "LowGreenStart", -1, 0},
  };
  const int w = 17, h = 13;
  const auto in = Noise(w, h, 11);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sign << " " << c.field << " " << c.stored);
    TestClip clip(c.sign);
    const auto atLimit = clip.lng(c.field, c.limit).out(in, w, h, 0.6);
    EXPECT_EQ(clip.lng(c.field, c.stored).out(in, w, h, 0.6), atLimit);
  }
}

TEST(Random, TheOldLibrarySequencePerThreadApartFromTheFirstModule)
{
  kve::Srand(2002);
  const int first = kve::Rand();
  EXPECT_EQ(first, 6576);
  EXPECT_NEAR(first / 32767.0, 0.200690, 5e-7);
  // Draws of the first effects module leave this module's sequence alone.
  KLSrand(2002);
  for (int i = 0; i < 100; ++i) KLRand();
  EXPECT_EQ(kve::Rand(), 30221);
  EXPECT_EQ(kve::Rand(), 2653);
  EXPECT_EQ(kve::Rand(), 8231);

  // A new thread starts from seed 1 whatever this one did.
  std::vector<int> other;
  std::thread([&] {
    for (int i = 0; i < 4; ++i) other.push_back(kve::Rand());
  }).join();
  EXPECT_EQ(other, (std::vector<int>{41, 18467, 6334, 26500}));
  EXPECT_EQ(kve::Rand(), 14793);
}

TEST(Render, TheSameBytesOnEveryThread)
{
  // Renders share nothing but their own generator state per thread: Random
  // Fade on a fresh thread always starts the sequence at seed 1.
  const int w = 33, h = 21;
  const auto in = Noise(w, h, 17);
  auto renderAll = [&] {
    std::vector<std::vector<uint32_t>> out;
    for (const std::string& sign : RenderSigns())
      if (sign != "Aged Film (KL plug-in SDK effect)") // its dust carries over from render to render
        out.push_back(TestClip(sign).out(in, w, h, 0.45));
    return out;
  };
  std::vector<std::vector<std::vector<uint32_t>>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = renderAll(); });
  for (std::thread& t : threads) t.join();
  for (size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[i], results[0]);

  std::vector<std::vector<uint32_t>> fresh;
  std::thread([&] { fresh = renderAll(); }).join();
  EXPECT_EQ(fresh, results[0]);
}

struct Library {
  void* handle = dlopen(KVE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ~Library()
  {
    if (handle) dlclose(handle);
  }
};

TEST(Module, ExportsTheEntryAndDeclaresAndRendersLikeItsLibrary)
{
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  auto version = reinterpret_cast<KLAbiVersionFunc>(dlsym(lib.handle, "KLAbiVersion"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), KL_ABI_VERSION);
  auto declare = reinterpret_cast<KLDeclareFunc>(dlsym(lib.handle, "KLDeclare"));
  ASSERT_NE(declare, nullptr);
  EXPECT_EQ(dlsym(lib.handle, "_ZN3kve7DeclareEP10KLInstance"), nullptr) << "inner routines stay inside";

  fake::Host host;
  EXPECT_EQ(host.declare(declare), int(Signs().size()));
  EXPECT_TRUE(host.rejected.empty());
  ASSERT_EQ(host.effects.size(), Module().effects.size());
  const int w = 31, h = 19;
  const auto in = Noise(w, h, 5);
  for (size_t i = 0; i < host.effects.size(); ++i) {
    const fake::Effect& loaded = host.effects[i];
    const fake::Effect& linked = Module().effects[i];
    SCOPED_TRACE(linked.sign);
    EXPECT_EQ(loaded.lines, linked.lines);
    if (linked.hasRenderPicture) {
      EXPECT_NE(loaded.renderPicture, linked.renderPicture) << "the module's own callbacks";
      continue; // Rewind pulls its input through the host
    }
    EXPECT_NE(loaded.render, linked.render) << "the module's own callbacks";
    if (linked.sign == "Random Fade (KL plug-in SDK effect)") continue; // unseeded noise
    if (linked.sign == "Aged Film (KL plug-in SDK effect)") continue; // dust carried over from earlier renders
    const fake::Clip clip = host.init(loaded);
    const fake::RenderResult r = fake::render(host, loaded, clip, in, w, h, 0.4);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.out, TestClip(linked.sign).out(in, w, h, 0.4));
  }
}

} // namespace
