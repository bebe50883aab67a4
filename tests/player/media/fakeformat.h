#pragma once
// Input formats of the tests: they count their calls and make pictures and
// sound whose every pixel and sample is known.
//
// Two formats read files ending in ".cnta": A is registered first, B only
// takes a file when A does not. Pixel (x, y) of frame n (rows from the
// bottom) is 0xFF000000 | (n & 255) << 16 | (y & 255) << 8 | (x & 255);
// sample i of channel c is fakeSample(i + c).

#include "core/klformats.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

struct FakeConfig {
  bool video = true, audio = true;
  int width = 64, height = 48;
  double fps = 25.0;
  int rate = 11025, channels = 1, bits = 16;
  double end = 2.0;
  bool probe = true;                   // Probe takes the file
  bool failVideoOpen = false, failAudioOpen = false;
  bool failFrame = false;              // VideoGetFrame answers null
  bool frameBuf = false;               // offers VideoGetFrameBuf
  int sequence = 0;                    // frames of a numbered sequence (3 digits, from 1)
  // Blocks Probe reads after its gate, as in a long file indexed whole, each
  // only while its answer is still wanted; it refuses the file once not.
  int probeBlocks = 0;
  // AudioGetSegment reads on only while its answer is still wanted, as over
  // a file that stalls, for a minute at most; null once it is not.
  bool stallSound = false;
};

struct FakeFormat {
  KLInputFormatEntry* entry = nullptr;
  FakeConfig cfg;
  std::atomic<int> probes{0}, videoOpens{0}, audioOpens{0}, videoCloses{0}, audioCloses{0}, frames{0};
  std::atomic<int> blocksRead{0}, probesEnded{0};
  std::atomic<int> soundsCut{0}; // stalled AudioGetSegment calls cut short
  std::mutex lock;
  std::vector<std::pair<double, double>> segments;  // AudioGetSegment calls
  std::vector<double> frameTimes;

  void reset();
  // Forgets the segments and frame times seen, keeps the counts.
  void clearLog();
  // Handles open now.
  int openHandles() const { return videoOpens + audioOpens - videoCloses - audioCloses; }
  std::vector<std::pair<double, double>> segmentsSeen();

  // A read that cannot be cut short: while the gate is closed, Probe (at
  // kHoldProbe) or VideoGetFrame (at kHoldFrame) waits for it to open.
  enum Hold { kHoldNone, kHoldProbe, kHoldFrame };
  void closeGate(Hold at);
  void openGate();
  // Calls waiting at the gate now.
  int heldAtGate();
  // Waits up to `ms` for a call to reach the gate.
  bool waitHeld(int ms);

  std::mutex gateLock;
  std::condition_variable gateCond;
  Hold holdAt = kHoldNone;
  int held = 0;
  void gate(Hold at);
};

FakeFormat& fakeA();
FakeFormat& fakeB();
// Both formats reset and registered, once the threads earlier tests retired
// have ended.
void fakeFormatsReady();

float fakeSample(int64_t index);
uint32_t fakePixel(int frame, int x, int y);

// A descriptor of the formats' streams for `path` as Probe would fill it,
// remembering format A.
KLMedia fakeMedia(const FakeConfig& cfg, const char* path = "/nonexistent/clip.cnta");
// Makes format A offer (or not) to write frames into host memory.
void fakeOfferFrameBuf(bool on);
