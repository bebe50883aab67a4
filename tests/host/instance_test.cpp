// The instance record of plug-in calls: how much each preparer clears, the
// host's hook, and what a release frees (texts, lent pictures, the script
// environment kept under the record).
#include "core/klpicture.h"
#include "core/klinstance.h"
#include "host/klservices.h"
#include "script/klscriptint.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

int g_hookCalls = 0;
KLInstance* g_hookRecord = nullptr;

int recordingHook(KLInstance* inst)
{
  ++g_hookCalls;
  g_hookRecord = inst;
  inst->HostVersion = KL_HOST_VERSION;
  return 1;
}

bool allBytes(const void* p, size_t from, size_t to, uint8_t value)
{
  auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = from; i < to; ++i)
    if (b[i] != value) return false;
  return true;
}

} // namespace

TEST(Instance, InitClearsUpToTheModuleFieldAndResetClearsAll)
{
  // What the preparers clear by themselves: a hook other tests of this
  // program leave installed would fill fields in.
  const auto hook = KLInstanceHook;
  KLInstanceHook = nullptr;
  KLInstance inst;
  std::memset(static_cast<void*>(&inst), 0xAB, sizeof inst);
  EXPECT_EQ(KLInstanceInit(&inst), 1);
  EXPECT_EQ(inst.Services, KLHostServiceTable());
  EXPECT_EQ(inst.Context, &inst.CallContext);
  EXPECT_TRUE(allBytes(&inst, offsetof(KLInstance, Language), KL_INSTANCE_INIT_SIZE, 0));
  EXPECT_TRUE(allBytes(&inst, 0, offsetof(KLInstance, Services), 0));
  // The dialog fields lie beyond what a short record holds: left alone.
  EXPECT_TRUE(allBytes(&inst, KL_INSTANCE_INIT_SIZE, offsetof(KLInstance, PreviewScale), 0xAB));
  // A prepared record renders at full size from the original media.
  EXPECT_EQ(inst.PreviewScale, 1.0);
  EXPECT_EQ(inst.PreviewProxies, 0);

  std::memset(static_cast<void*>(&inst), 0xAB, sizeof inst);
  EXPECT_EQ(KLInstanceReset(&inst), 1);
  EXPECT_EQ(inst.Context, &inst.CallContext);
  EXPECT_EQ(inst.Services, KLHostServiceTable());
  EXPECT_EQ(inst.CallContext.DialogWidget, nullptr);
  EXPECT_EQ(inst.CallContext.ParamWindow, nullptr);
  EXPECT_TRUE(allBytes(&inst, offsetof(KLInstance, Language), offsetof(KLInstance, PreviewScale), 0));
  EXPECT_EQ(inst.PreviewScale, 1.0);
  EXPECT_EQ(inst.PreviewProxies, 0);
  KLInstanceHook = hook;
}

TEST(Instance, HookRunsForEveryPreparedRecord)
{
  g_hookCalls = 0;
  KLInstanceHook = recordingHook;
  KLInstance a, b;
  KLInstanceInit(&a);
  KLInstanceReset(&b);
  KLInstanceHook = nullptr;
  EXPECT_EQ(g_hookCalls, 2);
  EXPECT_EQ(g_hookRecord, &b);
  EXPECT_EQ(a.HostVersion, KL_HOST_VERSION);
  EXPECT_EQ(b.HostVersion, KL_HOST_VERSION);
  KLInstanceInit(&a);
  EXPECT_EQ(g_hookCalls, 2);
  EXPECT_EQ(a.HostVersion, 0);
}

TEST(Instance, ReleaseWithoutACallFreesNothing)
{
  KLInstance inst;
  KLInstanceReset(&inst);
  const int pictures = KLPicLiveCount();
  EXPECT_EQ(KLInstanceRelease(&inst), 0);
  EXPECT_EQ(KLPicLiveCount(), pictures);
  EXPECT_EQ(inst.CallContext.ErrorText, nullptr);
  EXPECT_EQ(inst.CallContext.LentPictures, nullptr);
}

TEST(Instance, ReleaseFreesErrorTextAndLentPictures)
{
  KLInstance inst;
  KLInstanceInit(&inst);
  const int before = KLPicLiveCount();
  KLCallContext* ctx = inst.Context;
  ctx->ErrorText = strdup("Render failed");
  ctx->LentPictureCount = 3;
  ctx->LentPictures = static_cast<KLPicture**>(std::calloc(3, sizeof(KLPicture*)));
  ctx->LentPictures[0] = KLPicCreate(4, 4, 32);
  ctx->LentPictures[2] = KLPicCreate(2, 2, 64);  // slot 1 released by the module
  ASSERT_EQ(KLPicLiveCount(), before + 2);
  EXPECT_EQ(KLInstanceRelease(&inst), 0);
  EXPECT_EQ(KLPicLiveCount(), before);
  EXPECT_EQ(ctx->ErrorText, nullptr);
  EXPECT_EQ(ctx->LentPictures, nullptr);
  // A second release finds nothing left.
  EXPECT_EQ(KLInstanceRelease(&inst), 0);
}

TEST(Instance, HostHookGivesNameVersionAndLanguage)
{
  struct Case {
    const char* set;
    const char* letters;
  } cases[] = {{"de", "DE"}, {"FR", "FR"}, {nullptr, "EN"}, {"d", "EN"}, {"deu", "EN"}, {"d1", "EN"}};
  KLHostServicesStart();
  for (const Case& c : cases) {
    KLHostSetLanguage(c.set);
    KLInstance inst;
    std::memset(static_cast<void*>(&inst), 0xAB, sizeof inst);
    KLInstanceReset(&inst);
    EXPECT_STREQ(inst.HostName, "Tavrin");
    EXPECT_EQ(inst.HostVersion, 5000);
    EXPECT_EQ(std::memcmp(inst.Language, c.letters, 2), 0) << (c.set ? c.set : "null");
    EXPECT_TRUE(allBytes(inst.Language, 2, sizeof inst.Language, 0));
  }
  KLHostSetLanguage("EN");
  // A record prepared by hand with the hook alone gets the same.
  KLInstance inst{};
  EXPECT_EQ(InstallHostServices(&inst), 1);
  EXPECT_EQ(inst.HostVersion, 5000);
  EXPECT_EQ(std::memcmp(inst.Language, "EN", 3), 0);
  KLInstanceHook = nullptr;
}

TEST(Instance, ReleaseFreesTheScriptEnvironmentKeyedByTheRecord)
{
  KLHostServicesStart();
  KLInstance inst;
  KLInstanceReset(&inst);
  const KLHostServices* s = inst.Services;
  // A declaring module keeps variables under its own record from line to line.
  ASSERT_EQ(s->KLExecScriptIn(&inst, &inst, "int kept = 41;"), 1);
  ASSERT_EQ(s->KLExecScriptIn(&inst, &inst, "kept = kept + 1;"), 1);
  ASSERT_NE(KLScriptEnvFind(reinterpret_cast<uintptr_t>(&inst)), nullptr);
  s->KLSetLocalError(&inst, "left by the call");
  EXPECT_EQ(KLInstanceRelease(&inst), 1);
  EXPECT_EQ(KLScriptEnvFind(reinterpret_cast<uintptr_t>(&inst)), nullptr);
  EXPECT_EQ(inst.CallContext.ErrorText, nullptr);
  // Released once: the next release finds nothing, and a new run starts over.
  EXPECT_EQ(KLInstanceRelease(&inst), 0);
  EXPECT_EQ(s->KLExecScriptIn(&inst, &inst, "int c = kept;"), 0);
  EXPECT_EQ(KLInstanceRelease(&inst), 1);
  KLInstanceHook = nullptr;
}
