#pragma once
// kpx.dvtape, the DV playback tool: its declaration to the host.

#include "klsdk.h"

namespace kvdvtape {

// Declares the tool "Korvessa/DV-Playback" and installs the module's
// translator. Returns 1.
int Declare(KLInstance* instance);

} // namespace kvdvtape
