#pragma once
// Picture and sound services of the host service table (slots 4-23, 82, 83).
// Each function has exactly the type of its KLHostServices slot, so the table
// can take its address. None needs a KLInstance; all of them work in any
// thread on objects that thread owns.

#include <cstddef>
#include <cstdint>

#include "sdk/klsdk.h"

namespace klsvc {

KLPicture* KLPicNew(int width, int height);
KLPicture* KLPicNew64(int width, int height);
int KLPicFree(KLPicture* pic);
KLPicture* KLPicCopy(KLPicture* pic);
KLPicture* KLPicScale(KLPicture* pic, int width, int height);
KLPicture* KLPicScaleAlt(KLPicture* pic, int width, int height);
KLPicture* KLPicScaleInto(KLPicture* target, KLPicture* source, int width, int height, int mode, uint32_t fill);
KLPicture* KLPicScaleToRect(KLPicture* pic, const double* rect);
uint8_t* KLPicToRGB24(KLPicture* pic);
uint32_t* KLPicWeave(KLPicture* target, KLPicture* source, int field);
int KLPicLineDouble(KLPicture* pic, int field);
KLPicture* KLPicLineDoubleCopy(KLPicture* pic, int field);
KLSound* KLSoundNew(double t0, double t1, uint32_t rate, uint32_t channels);
int KLSoundFree(KLSound* sound);
KLSound* KLSoundCopy(KLSound* sound);
KLSound* KLSoundResample(KLSound* sound, uint32_t rate);
KLSound* KLSoundSetChannels(KLSound* sound, uint32_t channels);
int KLSoundPut(KLSound* target, KLSound* source, double time);
int KLSoundFromPCM(KLSound* target, const void* bytes, int32_t count, uint32_t rate, uint32_t channels, int bits);
int32_t KLSoundToPCM(KLSound* sound, void* buffer, uint32_t rate, uint32_t channels, int bits);
KLPicture* KLPicDeinterlace(KLPicture* target, KLPicture* source, int32_t unused1, int threshold, int edge,
                            int32_t unused2);
void KLPixelsScale(const uint32_t* source, int sourcePitch, int sourceWidth, int sourceHeight, uint32_t* target,
                   int targetPitch, int targetWidth, int targetHeight, int mode);

// Memory a sound buffer stands for: 32 + frames x channels x 4, with the
// frames worked out from T0, T1 and Rate.
uint64_t KLSoundByteSize(const KLSound* sound);
// Sound buffers alive in the process (diagnosis only).
int KLSoundLiveCount();

// The render engine installs a test that answers nonzero for a picture that
// is the result of a live render request; KLPicFree leaves such a picture
// alone. Without a hook no picture is owned.
typedef int (*KLPicOwnedHook)(const KLPicture* pic);
void KLPicSetOwnedHook(KLPicOwnedHook hook);

}  // namespace klsvc
