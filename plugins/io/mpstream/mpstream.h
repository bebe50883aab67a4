#pragma once
// kpx.io-mpstream: one input format for MPEG program streams, video
// elementary streams and audio-only MPEG files, read through the media
// reader layer. A handle is one reader context; a video and an audio open of
// one file are two contexts with their own file.

#include "klio.h"
#include "klmediareader.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace klmpstream {

// An open MPEG file: its frames counted from its first picture, its sound
// from its first sample. The MPEG saver finds the context in the
// pass-through block's reader field.
struct Context {
  std::string fileName;
  int32_t hasVideo = 0, frameCount = 0, width = 0, height = 0;
  double frameRate = 0;
  // Rows of the frame handed over last, blue, green, red a pixel, the
  // picture's bottom row first; valid until the next call on the context.
  std::vector<uint8_t> rows;
  int32_t pitch = 0;
  int32_t hasAudio = 0, sampleCount = 0, sampleRate = 0, channels = 0;

  std::unique_ptr<klmedia::VideoReader> video;
  std::unique_ptr<klmedia::AudioReader> audio;
  int64_t soundFrom = 0; // clip sample of the sound's first sample
  int64_t nextSample = 0;
  std::vector<uint8_t> picture; // the frame's 32-bit pixels, for the rows
};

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
