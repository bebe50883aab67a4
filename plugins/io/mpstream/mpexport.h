#pragma once
// The two MPEG output formats of kpx.io-mpstream, "MPEG Video" and "MPEG":
// their declarations, the option fields they share, the dialog callbacks that
// keep the options and the encoder settings block ("State") consistent, and
// CheckoutSettings, which turns them into the export's frame size, frame
// rate and sound format.

#include "klsdk.h"

#include <cstdint>

namespace klmpstream {

// Declares both output formats, "MPEG Video" first.
void DeclareOutputs(KLInstance* inst);

// The module-wide field ids both formats share ("AuFrequency" exists in
// "MPEG" only); "State" is always field 0.
struct ExportFields {
  int state, type, mode, width, label, height, resFixed, resolution, fields, button, auFrequency;
};
ExportFields ExportFieldIds();

// The fixed frame sizes, by "ResFixed" code.
struct FrameSize {
  int32_t width, height;
  const char* label;
};
extern const FrameSize kFrameSizes[8];

int InitVideo(KLInstance* inst);
int InitVideoAudio(KLInstance* inst);
int DialogOpen(KLInstance* inst);
// The dialog mode tells the advanced settings which streams there are.
int DialogItemEdit(KLInstance* inst, int field, int item, int32_t dialogMode);
int CheckoutSettings(KLInstance* inst);

} // namespace klmpstream
