#pragma once
// Effect preview icons: a few frames of an effect rendered over built-in
// sample pictures, for the Effects window and the browser; and the frame and
// sound format of a timeline's settings as ten keys of a settings section,
// in which timelines keep their defaults ("DefaultTimelineParams").
//
// Icons may be rendered from any thread; renders run one at a time.

#include "core/kleffect.h"
#include "core/klproject.h"

#include <cstdint>

// Renders count frames of a clip at width x height into new 32-bit pictures
// (clip-relative times i / count), the input pictures standing in for the
// tracks below; 1 when all were made. Start-up connects the render engine's
// KLRenderClip; without a renderer effects with a render callback get no icon.
using KLRenderClipFunc = int (*)(KLClip* clip, KLPicture** out, int count, int width, int height,
                                 KLPicture* inputA, KLPicture* inputB);
void KLEffectIconSetRenderer(KLRenderClipFunc render);

// Fills pictures[0 .. count - 1] with new 32-bit pictures of width x height,
// which the caller frees, from a clip or (without one) an effect class. 1 on
// success, 0 otherwise: an effect with a variable input list or more than two
// inputs gets no icon. An effect without video render callbacks gets copies
// of sample D. Every entry is null before anything is made; after a failed
// render the entries the renderer made stay the caller's.
int KLRenderEffectIcon(KLClip* clip, KLEffectClass* cls, int width, int height, KLPicture** pictures, int count);

// The cached sample pictures A to D (0 .. 3) at the size last asked for;
// null while the cache is empty.
const KLPicture* KLEffectIconSample(int which);
// Empties the cache (at exit).
void KLEffectIconFreeSamples();
// The built-in XPM text of a sample, null outside 0 .. 3.
const char* const* KLEffectIconSampleXPM(int which);

// The ten format fields of a timeline's settings record (KLOutputPreset), by
// address, so that the keys are read straight into the record's fields:
// "Width", "Height", "Aspect" (pixel aspect), "ImAspect" (image aspect),
// "Timebase" (frame rate), "Digits", "Step", "Bits", "Channels", "Rate".
struct KLPresetFormatFields {
  uint32_t* width;
  uint32_t* height;
  double* aspect;
  double* imAspect;
  double* timebase;
  uint32_t* digits;
  uint32_t* step;
  uint32_t* bits;
  uint32_t* channels;
  uint32_t* rate;
};

// Reads the ten keys of a section of the preferences' settings tree into the
// fields; a missing key leaves its field. Nonzero only when all ten were
// present (the product of the sizes read).
int KLOutputPresetReadFormat(const KLPresetFormatFields& fields, const char* section);
// Writes the ten keys (ints of 4 bytes, doubles of 8). Nonzero only when all
// ten were written.
int KLOutputPresetWriteFormat(const KLPresetFormatFields& fields, const char* section);
