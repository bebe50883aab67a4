#pragma once
// kpx.dvgrab, the DV capture tool: its declaration to the host.

#include "klsdk.h"

namespace kvdvgrab {

// Declares the tool "Korvessa/DV-Capture" and installs the module's
// translator. Returns 1.
int Declare(KLInstance* instance);

} // namespace kvdvgrab
