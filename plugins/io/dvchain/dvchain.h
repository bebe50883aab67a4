#pragma once
// kpx.io_dvchain: multi-file DV (an FRX index of type-1 pieces) read as
// clips, and DV exports as one type-1 DV AVI file of at most 2000 MB of
// frames, or as numbered pieces listed in an FRX index.

#include "klio.h"
#include "riffwriter.h"

namespace kldvchain {

int Declare(KLInstance* inst);

// Frames of a single-file export: at most 2000 MB of them.
int64_t SingleFileCap(int frameSize);
// Frames in each piece of a multi-file export of "SplitSize" megabytes.
uint32_t FramesPerPiece(int32_t splitSize, int frameSize);
// The index's name: ".frx" added unless the name already ends in it.
std::string IndexName(const std::string& name);

int InitMultiFile(KLInstance* inst);
void SaveSingleFile(KLInstance* inst, KLMedia* media, KLFrameSource frames, KLSoundSource sound, void* job);
void SaveMultiFile(KLInstance* inst, KLMedia* media, KLFrameSource frames, KLSoundSource sound, void* job);

} // namespace kldvchain
