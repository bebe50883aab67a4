#pragma once
// Files for sharing and for other editors: MP4 (H.264 + AAC), WebM (VP9 or
// AV1 + Opus) and MOV (ProRes 422 + PCM), written through libavformat and
// libavcodec into a file the caller opened. Pictures come as 32-bit BGRA
// rows, sound as 16-bit interleaved PCM; the writer turns them into what
// each encoder takes, tags the pictures BT.709 with limited range, and
// encodes and writes on a thread of its own behind a small queue, so the
// caller renders the next frames meanwhile.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace klavw {

enum class Kind { Mp4H264, WebmVp9, WebmAv1, MovProRes };
inline constexpr Kind kKinds[] = {Kind::Mp4H264, Kind::WebmVp9, Kind::WebmAv1, Kind::MovProRes};

// What a user picks: the preset's name and its file's extension.
struct KindInfo {
  const char* label;
  const char* ext; // without the dot
};
const KindInfo& Info(Kind kind);

// The encoders a kind writes with, each the first of its candidates that
// this libavcodec has; `missing` names what it lacks, empty when nothing.
struct Encoders {
  std::string video, audio;
  std::string missing;
  bool ok() const { return missing.empty(); }
};
Encoders FindEncoders(Kind kind);

enum class RateMode { Quality = 0, BitRate = 1 };

// Quality levels, best first, and encoder speeds, fastest first.
inline constexpr int kQualityLevels = 4;
inline constexpr int kSpeeds = 4;

struct Settings {
  Kind kind = Kind::Mp4H264;
  int width = 0, height = 0;
  int rateNum = 25, rateDen = 1; // frames per second, exactly
  int fields = 0;                // 0 progressive, 1 upper field first, 2 lower field first
  double pixelAspect = 1;
  int sampleRate = 0, channels = 0; // no sound when either is 0
  RateMode rateMode = RateMode::Quality;
  int quality = 2;      // 0 best .. kQualityLevels - 1 smallest
  int bitRate = 8000;   // kbit/s, RateMode::BitRate
  int speed = 2;        // 0 fastest .. kSpeeds - 1 slowest
  bool threaded = true; // false: every step on the caller's thread
  // Every picture a key picture, so that any one decodes alone (proxies).
  bool allIntra = false;
  // Non-zero: each picture carries its own stamp in 1/stampRate seconds, so
  // a file whose rate varies keeps its pictures' times.
  int stampRate = 0;
  // The encoder's threads keep the caller's priority instead of the
  // program's normal one: work nobody waits for must not crowd the playback.
  bool callersPriority = false;
};

// A frame rate as an exact fraction: the rates of the 1000/1001 family
// (23.976, 29.97, 59.94, ...) as N000/1001 however they were rounded.
void ExactRate(double fps, int* num, int* den);

class Writer {
public:
  // Starts a file of the kind in `fd`, a new empty file open for reading
  // and writing (MP4's index is moved to the front at the end, which reads
  // the file back). The descriptor stays the caller's. Null with the reason
  // in `error`.
  static std::unique_ptr<Writer> Open(const Settings& s, int fd, std::string* error);
  virtual ~Writer() = default;

  // One picture of the settings' size: rows of BGRA, the image's top row at
  // `top`, each next one `pitch` bytes on (negative for bottom-up memory).
  // With a stamp rate, `stamp` is the picture's time; else pictures follow
  // each other at the settings' rate.
  virtual void picture(const uint8_t* top, ptrdiff_t pitch, int64_t stamp = -1) = 0;
  // Sound following the sound before: `frames` samples of each channel.
  virtual void sound(const int16_t* pcm, size_t frames) = 0;
  // Encodes what is queued, ends the streams and writes the index: true when
  // the file is whole. Once only.
  virtual bool finish() = 0;
  // True once a step failed: the file will not be whole.
  virtual bool failed() const = 0;
  // Why it failed; whether it was the file's write.
  virtual std::string error() const = 0;
  virtual bool writeFailed() const = 0;
};

} // namespace klavw
