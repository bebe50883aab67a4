// The shell's steps for the clip-icon builder, as the program's wiring
// installs them.
#include "tests/timeline/gui/guitest.h"

#include "app/klwiring.h"

#include "browser/klcbthumbs_gui.h"
#include "timeline/kviconbuilder.h"
#include "widgets/klchoosemediadlg_gui.h"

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

// The media chooser's "Different Icons" draws each listed file's icon with the
// browser's media-type icon; without it the box changes nothing.
TEST(BuilderWiring, TheChoosersFormatIconsAreTheBrowsersMediaIcons)
{
  KLChooseMediaSetIcon(nullptr);
  const KLStartupSteps saved = KLStartup();
  KLInstallSubsystemSteps();
  KLStartup() = saved;
  EXPECT_EQ(KLChooseMediaIcon(), &mediaIconImage);
  KLChooseMediaSetIcon(nullptr);
}

} // namespace
