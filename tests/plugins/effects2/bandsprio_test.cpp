// The module's band workers take bands of the GUI's renders as well as the
// render workers': they run at the program's normal priority even when a
// render worker, at the lowest priority, is the first to cut a frame (a
// thread keeps the priority of the thread that starts it, for good).
#include "core/klthreadprio.h"
#include "fakehost.h"
#include "taskprio.h"
#include "testmodule.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <set>
#include <thread>
#include <vector>

namespace {

TEST(BandsPriority, WorkersRunAtNormalPriorityWhenARenderWorkerCutsTheFirstFrame)
{
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "no band workers on one processor";
  const TavTaskPriority normal = tavTaskPriority(getpid());
  const std::set<pid_t> before = tavTasks();
  // A copy of the module of its own, loaded as the host loads modules (on
  // its first thread), so that no earlier test has cut a frame with it.
  void* lib = dlopen(KVE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto declare = reinterpret_cast<KLDeclareFunc>(dlsym(lib, "KLDeclare"));
  ASSERT_NE(declare, nullptr);
  std::vector<TavTaskPriority> started;
  TavTaskPriority renderer;
  {
    fake::Host host;
    host.declare(declare);
    const fake::Effect& e = host.effect("Brightness & Contrast (KL plug-in SDK effect)");
    const fake::Clip clip = host.init(e);
    // Large enough to be cut into bands.
    const int w = 640, h = 480;
    const std::vector<uint32_t> in = Noise(w, h, 3);
    std::thread([&] {
      KLThreadLowPriority();
      renderer = tavTaskPriority(gettid());
      EXPECT_EQ(fake::render(host, e, clip, in, w, h, 0.5).result, 1);
      for (pid_t id : tavTasks())
        if (id != gettid() && !before.count(id))
          if (const TavTaskPriority p = tavTaskPriority(id); p.policy >= 0) started.push_back(p);
    }).join();
  }
  dlclose(lib);
  ASSERT_EQ(renderer.policy, SCHED_BATCH) << "the render thread was not lowered";
  EXPECT_FALSE(started.empty()) << "no band worker";
  for (const TavTaskPriority& p : started) EXPECT_EQ(p, normal);
}

} // namespace
