#pragma once
// The formats of kpx.io_graph: two input formats over the import graphs and
// two output formats over the export graph, their callbacks and their
// declaration.
#include "klio.h"

namespace klgraph {

// Input callbacks, shared by "DirectShow Video" and "DirectShow Audio".
int Probe(KLInstance* inst, KLMedia* media);
void* VideoOpen(KLInstance* inst, KLMedia* media);
void VideoClose(KLInstance* inst, void* handle);
KLPicture* VideoGetFrame(KLInstance* inst, void* handle, double t);
int VideoGetFrameBuf(KLInstance* inst, void* handle, double t, uint32_t* pixels, int width, int height, int pitch);
void* AudioOpen(KLInstance* inst, KLMedia* media);
KLSound* AudioGetSegment(KLInstance* inst, void* handle, double t0, double t1);
void AudioClose(KLInstance* inst, void* handle);

// Output callbacks.
int InitFunction(KLInstance* inst);
void VideoSaver(KLInstance* inst, KLMedia* media, KLFrameSource frames, void* job);
void VASaver(KLInstance* inst, KLMedia* media, KLFrameSource frames, KLSoundSource sound, void* job);
void AudioSaver(KLInstance* inst, KLMedia* media, KLSoundSource sound, void* job);

// The four formats, in the module's order.
void Declare(KLInstance* inst);

// The option fields' indices, stored by the declaration.
extern int fVideoCodec, fAudioCodec, fAudioOnlyCodec;
// The compressors InitFunction chooses, by name: the filters of the filter
// registry list before the built-in ones, so their positions move with what
// is registered. Where the name is not listed, the fallback position.
constexpr const char* kDefaultVideoName = "Motion JPEG Compressor";
constexpr const char* kDefaultAudioName = "PCM 16-bit";
constexpr int32_t kDefaultVideoCodec = 6;
constexpr int32_t kDefaultAudioCodec = 10;
int32_t DefaultVideoCodec();
int32_t DefaultAudioCodec();

} // namespace klgraph
