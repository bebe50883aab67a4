#pragma once
// The fake host grown by what the media sources use: media descriptors and
// the input-format registry are the core's own (the tests register small
// formats of their own), user values are kept per clip, pictures are scaled
// by nearest pixel and sound buffers are plain sample arrays.

#include "fakehost.h"
#include "sources.h"

#include "core/klcore.h"
#include "core/klformats.h"
#include "core/klmedia.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

// A test format: how it behaves and what it saw. Its pictures hold, in every
// byte of row y of frame n, the value n * 16 + y * y.
struct TestFormat {
  std::string sign;
  KLInputFormatEntry* entry = nullptr;
  double tb = 25;
  int width = 8, height = 4; // size of the pictures it gives
  bool failOpen = false;
  bool handOver = false; // frames go through the pass-through block instead
  std::set<int> missing; // frames it cannot give
  int failSegmentsAfter = -1; // AudioGetSegment fails once this many succeeded
  std::function<void()> inDecode; // called inside every frame fetch
  int opens = 0, closes = 0, audioOpens = 0, audioCloses = 0;
  std::vector<double> frameTimes, bufTimes;
  std::vector<std::pair<double, double>> segments;
  void clearSeen()
  {
    opens = closes = audioOpens = audioCloses = 0;
    frameTimes.clear();
    bufTimes.clear();
    segments.clear();
  }
};

enum FormatKind { kWithFrame = 1, kWithBuffer = 2, kWithSound = 4 };

// Registers a format once per process (the registry keeps it).
TestFormat& testFormat(const char* sign, int kinds);

// A media descriptor of the test format; null path: no name.
KLMedia* testMedia(const char* path, const char* sign, bool video, bool audio, double t0, double t2,
                   int width = 8, int height = 4, double tb = 25);

uint8_t frameByte(int n, int y);

struct SourceHost : FakeHost {
  explicit SourceHost(const char* hostName = "Tavrin");
  ~SourceHost();

  std::map<int, KLMedia*> media;                 // KLParamGetMedia by field
  std::vector<std::pair<int, int32_t>> longSets; // KLParamSetLong
  std::vector<std::pair<int, KLMedia*>> mediaSets;
  std::map<void*, intptr_t> userValues;          // by the context's clip
  struct Control {
    int field;
    std::string what; // "enable" or "show"
    int flag;
    bool operator==(const Control&) const = default;
  };
  std::vector<Control> controls;
  std::vector<int> scaleModes;
  std::vector<int> pixelScales;  // source height of every KLPixelsScale
  int deinterlaces = 0;
  KLSound* below = nullptr; // what KLRenderSound gives
  std::vector<std::pair<double, uint32_t>> puts; // KLSoundPut: time, frames of the piece
  std::set<KLSound*> sounds;                     // alive sound buffers

  // Switches the calls that follow to another clip.
  void clip(void* c, double start, double end)
  {
    inst.CallContext.Clip = c;
    inst.ClipStart = start;
    inst.ClipEnd = end;
  }
  intptr_t userValue() { return userValues[inst.CallContext.Clip]; }
  void resetError()
  {
    error.reset();
  }

  static SourceHost* now;
};

// Runs `held` on a thread lowered to the render workers' priority (the bin's
// icon builder) until it is inside a decode of `fmt`, then `meanwhile` on the
// calling thread (the GUI's), and only then lets the decode go. A `meanwhile`
// that waits for the held decode never returns.
void whileADecodeIsHeld(TestFormat& fmt, const std::function<void()>& held, const std::function<void()>& meanwhile);

KLSound* testSound(double t0, double t1, uint32_t rate, uint32_t channels);
void freeSound(KLSound* s);
