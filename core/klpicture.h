#pragma once
// Pictures: frame buffers of one or more pixel planes (32-bit BGRA, 64-bit
// with four 16-bit channels, 16-bit), rows stored from the bottom row up.

#include "sdk/klsdk.h"

KLPicture* KLPicCreate(int width, int height, int depth);
KLPicture* KLPicCopy(const KLPicture* pic);
KLPicture* KLPicCopyFlipped(const KLPicture* pic);
void KLPicFlip(KLPicture* pic);
int KLPicDestroy(KLPicture* pic);
size_t KLPicMemSize(const KLPicture* pic);
int KLPicTo32(KLPicture* pic);
int KLPicTo64(KLPicture* pic);
// Pictures alive in the process (diagnosis only).
int KLPicLiveCount();
