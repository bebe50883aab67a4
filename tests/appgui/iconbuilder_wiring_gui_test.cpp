// The shell's steps for the clip-icon builder, as the program's wiring
// installs them.
#include "tests/timeline/gui/guitest.h"

#include "app/klwiring.h"

#include "timeline/kviconbuilder.h"

namespace {

// The shell's steps start the builder before the modules load and stop it at
// exit; its hook step hangs the records on the model.
TEST(BuilderWiring, ShellStepsStartAndStopTheBuilderAndInstallTheRecords)
{
  e2e::startHost();
  const KLStartupSteps saved = KLStartup();
  KLInstallSubsystemSteps();
  const KLStartupSteps steps = KLStartup();
  KLStartup() = saved;
  EXPECT_EQ(steps.startClipIcons, &KVClipIconBuilderStart);
  EXPECT_EQ(steps.stopClipIcons, &KVClipIconBuilderStop);
  ASSERT_NE(steps.installHooks, nullptr);
  KLHookClipGui = nullptr;
  steps.installHooks();
  EXPECT_EQ(KLHookClipGui, &KVClipGuiHook);
  EXPECT_EQ(KLHookTrackGui, &KVTrackGuiHook);
  KVTimelineModelRemove();
  KVGuiOpsInstall(nullptr);
}

} // namespace
