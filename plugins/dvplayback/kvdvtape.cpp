#include "kvdvtape.h"

#include "kvdsdvtapedlg.h"
#include "klscriptprintf.h"
#include "kvtoolhost.h"

namespace kvdvtape {

int Declare(KLInstance* instance)
{
  ScriptPrintf(instance, "KLTool obj; obj.Name = \"%s\"; obj.Sign = \"%s\"; obj.Version = 0x%X;",
               "Korvessa/DV-Playback", "PlaybackTool (KL2 Plug-in)", 1u);
  ScriptPrintf(instance, "obj.RunFunction = " KL_PTR ";", KL_ADDR(&KVDSDvTapeRun));
  ScriptPrintf(instance, "ToolAdd( obj );");
  KVToolInstallTranslator(instance, "pKVDSDvTapeXlate", "kpx.dvtape");
  return 1;
}

} // namespace kvdvtape
