// Script runs through the service table: environments by key, the frame a
// run gets, and the lock order between the model lock and the script engine
// lock when render threads and the GUI thread run scripts at once.
#include "core/klcore.h"
#include "core/klinstance.h"
#include "host/klservices.h"
#include "script/klscriptint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the native below saw of its frame.
KLCallContext* g_seenContext;
uint32_t g_seenGlobals = 99;

int recordFrame(KLScriptFrame* frame, KLScriptResult*)
{
  g_seenContext = frame->HostContext;
  g_seenGlobals = frame->GlobalsAllowed;
  return 1;
}

std::atomic<int> g_touches{0};

// A native that works on the model, as the script host API's functions do.
int touchModel(KLScriptFrame*, KLScriptResult*)
{
  KLLocker lock;
  ++g_touches;
  return 1;
}

void declareNatives()
{
  static bool done = false;
  if (done) return;
  done = true;
  char line[256];
  KLScriptFrame f{};
  f.GlobalsAllowed = 1;
  std::snprintf(line, sizeof line,
                "#global int recordFrame() = 0x%" PRIXPTR "; #global int touchModel() = 0x%" PRIXPTR
                ";",
                reinterpret_cast<uintptr_t>(recordFrame), reinterpret_cast<uintptr_t>(touchModel));
  ASSERT_EQ(KLScriptExecute(&f, line), 1);
  KLScriptFreeMem(f.MessageText);
}

class ScriptServices : public ::testing::Test {
protected:
  void SetUp() override
  {
    declareNatives();
    KLHostServicesStart();
    KLInstanceReset(&inst);
    inst.Context->Kind = KL_CALL_DECLARE;
  }
  void TearDown() override { KLInstanceRelease(&inst); }

  int32_t envInt(uintptr_t key, const char* name)
  {
    KLScriptEnvironment* e = KLScriptEnvFind(key);
    for (KLScriptVariable* v = e ? e->vars : nullptr; v; v = v->next)
      if (std::string(v->name) == name) return v->value.i;
    return -1;
  }

  KLInstance inst;
};

} // namespace

TEST_F(ScriptServices, RunsGetTheContextAndNoGlobals)
{
  g_seenContext = nullptr;
  EXPECT_EQ(inst.Services->KLExecScript(&inst, "recordFrame();"), 1);
  EXPECT_EQ(g_seenContext, inst.Context);
  EXPECT_EQ(g_seenGlobals, 0u);

  // "#global" is refused: the run goes on, the name stays unknown.
  EXPECT_EQ(inst.Services->KLExecScript(&inst, "#global int svcNoGlobal = 3;"), 1);
  EXPECT_EQ(inst.Services->KLExecScript(&inst, "int c = svcNoGlobal;"), 0);
  // A failing run answers 0; a missing text or context does not run.
  EXPECT_EQ(inst.Services->KLExecScript(&inst, "x = ;"), 0);
  EXPECT_EQ(inst.Services->KLExecScript(&inst, nullptr), 0);
  EXPECT_EQ(inst.Services->KLExecScript(nullptr, "recordFrame();"), 0);
}

TEST_F(ScriptServices, KeyedRunsKeepTheirVariablesUnkeyedRunsDoNot)
{
  const KLHostServices* s = inst.Services;
  int keyA = 0, keyB = 0;
  ASSERT_EQ(s->KLExecScriptIn(&inst, &keyA, "int n = 1;"), 1);
  ASSERT_EQ(s->KLExecScriptIn(&inst, &keyA, "n = n + 10;"), 1);
  ASSERT_EQ(s->KLExecScriptIn(&inst, &keyB, "int n = 5;"), 1);
  EXPECT_EQ(envInt(reinterpret_cast<uintptr_t>(&keyA), "n"), 11);
  EXPECT_EQ(envInt(reinterpret_cast<uintptr_t>(&keyB), "n"), 5);

  // Key 0 (KLExecScript, or a null key) keeps nothing between runs.
  ASSERT_EQ(s->KLExecScript(&inst, "int m = 1;"), 1);
  EXPECT_EQ(s->KLExecScript(&inst, "int c = m;"), 0);
  ASSERT_EQ(s->KLExecScriptIn(&inst, nullptr, "int m = 1;"), 1);
  EXPECT_EQ(s->KLExecScriptIn(&inst, nullptr, "int c = m;"), 0);

  EXPECT_EQ(KLScriptEnvRelease(reinterpret_cast<uintptr_t>(&keyA)), 1);
  EXPECT_EQ(KLScriptEnvRelease(reinterpret_cast<uintptr_t>(&keyB)), 1);
}

// Render threads run scripts while holding the model lock (synchronous
// renders hold it through the plug-in call), a worker runs them without it,
// the GUI thread runs console-style text straight into the engine, and the
// natives of all of them take the model lock. With one lock order for all,
// nothing deadlocks; run under ThreadSanitizer, no inversion is reported.
TEST_F(ScriptServices, RenderAndGuiThreadsRunScriptsInOneLockOrder)
{
  g_touches = 0;
  constexpr int rounds = 60;
  std::vector<std::thread> threads;
  threads.emplace_back([] { // synchronous render on a render thread
    KLInstance ri;
    KLInstanceReset(&ri);
    ri.Context->Kind = KL_CALL_VIDEO_RENDER;
    for (int n = 0; n < rounds; ++n) {
      KLLocker held;
      EXPECT_EQ(ri.Services->KLExecScriptIn(&ri, &ri, "touchModel();"), 1);
      // Releasing a keyed environment also enters the engine.
      KLInstanceRelease(&ri);
    }
  });
  threads.emplace_back([] { // a worker's plug-in call, model lock released
    KLInstance wi;
    KLInstanceReset(&wi);
    wi.Context->Kind = KL_CALL_VIDEO_RENDER;
    for (int n = 0; n < rounds; ++n) EXPECT_EQ(wi.Services->KLExecScript(&wi, "touchModel();"), 1);
  });
  threads.emplace_back([] { // console text typed on the GUI thread
    for (int n = 0; n < rounds; ++n) {
      KLScriptFrame f{};
      EXPECT_EQ(KLScriptExecute(&f, "touchModel(); touchModel();"), 1);
      KLScriptFreeMem(f.MessageText);
    }
  });
  threads.emplace_back([] { // the GUI editing the model meanwhile
    for (int n = 0; n < rounds * 4; ++n) {
      KLLocker lock;
      ++g_touches;
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(g_touches.load(), rounds * (1 + 1 + 2 + 4));
}
