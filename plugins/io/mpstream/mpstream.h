#pragma once
// kpx.io-mpstream: one input format for MPEG program streams, video
// elementary streams and audio-only MPEG files. A handle is one MPEG reader;
// a video and an audio open of one file are two readers with their own file.

#include "klio.h"
#include "klmpegreader.h"

namespace klmpstream {

void DeclareInput(KLInstance* inst);

// trunc(t x rate + 0.0001), kept within the frames.
int32_t FrameAt(double t, double rate, int32_t count);

int Probe(KLInstance* inst, KLMedia* media);
void* Open(KLInstance* inst, KLMedia* media);
KLPicture* VideoGetFrame(KLInstance* inst, void* handle, double t);
int VideoGetFrameBuf(KLInstance* inst, void* handle, double t, uint32_t* pixels, int width, int height, int pitch);
KLSound* AudioGetSegment(KLInstance* inst, void* handle, double t0, double t1);
void Close(KLInstance* inst, void* handle);

} // namespace klmpstream
