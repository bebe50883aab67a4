/*
 * Registers the DV playback tool by handing its run function and translator to KVToolDeclare.
 */
#include "kvdvtape.h"

#include "kvdsdvtapedlg.h"
#include "kvtoolhost.h"

namespace kvdvtape {

int Declare(KLInstance* instance)
{
  return KVToolDeclare(instance, "Korvessa/DV-Playback", "PlaybackTool (KL2 Plug-in)", &KVDSDvTapeRun, "pKVDSDvTapeXlate", "kpx.dvtape");
}

} // namespace kvdvtape
