#pragma once
// The effects module kpx.kleffects: what its files share. The host reaches the
// module only through KLDeclare (entry.cpp) and the callback addresses that
// the declaration lines hand it.

#include "klscriptprintf.h"
#include "klsdk.h"

#include <cstdint>

// ---------------------------------------------------------------------------
// Declaration

// Texts the module's code shares (field label "Background", allocation error).
extern const char* const kTextBackground;
extern const char* const kTextMemory;

// Runs every declare routine in table order; what KLDeclare does.
int EffectsDeclare(KLInstance* inst);

// Host-name gate: the instance's host name equals the word, ignoring case.
bool HostIs(const KLInstance* inst, const char* word);

int Copy_Declare(KLInstance* inst);
int SolidColor_Declare(KLInstance* inst);
int Blur_Declare(KLInstance* inst);
int Gradient_Declare(KLInstance* inst);
int Mix_Declare(KLInstance* inst);
int MediaSource_Declare(KLInstance* inst);
int VideoSource_Declare(KLInstance* inst);
int AudioSource_Declare(KLInstance* inst);

// ---------------------------------------------------------------------------
// Callbacks (their addresses go into the declaration lines)

int Copy_Init(KLInstance* inst);
KLPicture* Copy_RenderVideo(KLInstance* inst);
int SolidColor_Init(KLInstance* inst);
KLPicture* SolidColor_RenderVideo(KLInstance* inst);
int Blur_Init(KLInstance* inst);
KLPicture* Blur_RenderVideo(KLInstance* inst);
int Gradient_Init(KLInstance* inst);
KLPicture* Gradient_RenderVideo(KLInstance* inst);
int Mix_Init(KLInstance* inst);
KLPicture* Mix_RenderVideo(KLInstance* inst);

// The media sources (Media Source, Video Source, Audio Source).
int MediaSource_Init(KLInstance* inst);
int VideoSource_Init(KLInstance* inst);
int AudioSource_Init(KLInstance* inst);
int MediaSource_Probe(KLInstance* inst, KLMedia* media);
int VideoSource_Probe(KLInstance* inst, KLMedia* media);
int AudioSource_Probe(KLInstance* inst, KLMedia* media);
int MediaSource_InitByMedia(KLInstance* inst, KLMedia* media);
int VideoSource_InitByMedia(KLInstance* inst, KLMedia* media);
int AudioSource_InitByMedia(KLInstance* inst, KLMedia* media);
int Source_Trim(KLInstance* inst, int apply, double* start, double* in, double* out, double* end);
int MediaSource_DialogOpen(KLInstance* inst);
int AudioSource_DialogOpen(KLInstance* inst);
int Source_DialogItemEdit(KLInstance* inst, int field, int item);
void Source_DeleteUserData(KLInstance* inst, void* userData);
KLPicture* MediaSource_RenderVideo(KLInstance* inst);
int VideoSource_RenderVideoRT(KLInstance* inst);
KLSound* MediaSource_RenderAudio(KLInstance* inst);
KLSound* AudioSource_RenderAudio(KLInstance* inst);

// Blends two pictures of any size and place into the union of their
// rectangles; weight is the second picture's share.
KLPicture* MixPictures(const KLPicture* a, const KLPicture* b, float weight, KLInstance* inst);

// ---------------------------------------------------------------------------
// Raster helpers (32-bit plane only)

// Outline of a geometry as the polygon filler collects it.
struct FillSegment;
struct FillLine;
struct OutlineLists {
  FillSegment* rowSegments;
  FillSegment* columnSegments;
  FillLine* rows;
  FillLine* columns;
  double offsetX;
  double offsetY;
};

// Polygon filler pieces: edge collector (the GeoGetCurves callback), crossing
// lines, and their release.
int FillerEdgeCollect(void* lists, const double* p0, const double* p1, const double* h0,
                      const double* h1);
int FillerBuildCrossings(OutlineLists* lists, KLPicture* pic, uint32_t colour, KLInstance* inst);
int FillerIntersectRow(FillLine* line, double t0, double t1, const FillSegment* seg);
int FillerIntersectColumn(FillLine* line, double t0, double t1, const FillSegment* seg);
void FillerRelease(OutlineLists* lists);

// Smallest error buffer GeoFillPicture writes into.
constexpr int kGeoErrorSize = 28;

int GeoFillPicture(KLInstance* inst, char* error, KLPicture* pic, void* geo, double time,
                   uint32_t colour);
int GeoPointInside(KLInstance* inst, void* geo, double x, double y, double time);
int FillText(OutlineLists* lists, KLPicture* pic, uint32_t colour, KLInstance* inst);
KLPicture* BlurFiller(KLInstance* inst, const KLPicture* pic, double radius);
int AlphaShrink(KLInstance* inst, KLPicture* pic, float rx, float ry);

// ---------------------------------------------------------------------------
// Random numbers with the old C library contract: 0 .. 32767, one state per
// thread, seeded with 1 until KLSrand is called.

void KLSrand(unsigned seed);
int KLRand();
constexpr int KL_RAND_MAX = 32767;
