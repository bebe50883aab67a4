#include "kvdvgrab.h"

#include "kvdsdvgrabdlg.h"
#include "klscriptprintf.h"
#include "kvtoolhost.h"

namespace kvdvgrab {

int Declare(KLInstance* instance)
{
  ScriptPrintf(instance, "KLTool obj; obj.Name = \"%s\"; obj.Sign = \"%s\"; obj.Version = 0x%X;",
               "Korvessa/DV-Capture", "CaptureTool (KL2 Plug-in)", 1u);
  ScriptPrintf(instance, "obj.RunFunction = " KL_PTR ";", KL_ADDR(&KVDSDvGrabRun));
  ScriptPrintf(instance, "ToolAdd( obj );");
  KVToolInstallTranslator(instance, "pKVDSDvGrabXlate", "kpx.dvgrab");
  return 1;
}

} // namespace kvdvgrab
