/*
 * Registers the capture tool with the host, handing over KVDSDvGrabRun as its run callback.
 */
#include "kvdvgrab.h"

#include "kvdsdvgrabdlg.h"
#include "kvtoolhost.h"

namespace kvdvgrab {

int Declare(KLInstance* instance)
{
  return KVToolDeclare(instance, "Korvessa/DV-Capture", "CaptureTool (KL2 Plug-in)", &KVDSDvGrabRun, "pKVDSDvGrabXlate", "kpx.dvgrab");
}

} // namespace kvdvgrab
