#pragma once
// kpx.io_share: output formats for sharing and for other editors, one per
// preset a user picks ("MP4 – H.264 + AAC", "WebM – VP9 + Opus", "WebM –
// AV1 + Opus", "MOV – ProRes 422"), each declared only where this
// libavcodec has its encoders. Their options choose constant quality or a
// bit rate, and the encoder's speed; ProRes has none. The saver runs the
// common saver loop into the writer layer over the one safe writer.

#include "klavwriter.h"
#include "klsdk.h"

#include <cstdint>
#include <string>

namespace klshare {

int Declare(KLInstance* inst);

// The option values of a format, as its data form holds them.
struct Options {
  int32_t rateMode = 0; // 0 constant quality, 1 bit rate
  int32_t quality = 2;  // "Best", "High", "Good", "Small file"
  int32_t bitRate = 8000;
  int32_t speed = 2; // "Fastest", "Fast", "Balanced", "Slow"
};

// The options dialog's logic: which controls a choice leaves open, the
// values a damaged or foreign block reads as, and the note that names the
// presets this libavcodec cannot write.
class OptionLogic {
public:
  static constexpr int32_t kMinBitRate = 100, kMaxBitRate = 200000;
  struct Open {
    bool quality, bitRate;
  };
  static Open Controls(const Options& o) { return {o.rateMode == 0, o.rateMode == 1}; }
  // Values out of range go back to their defaults (a bit rate to its limits).
  static Options Checked(Options o);
  // Empty when every preset is available here.
  static std::string MissingNote();
};

// The field ids the declaration stored; -1 before it ran.
struct FieldIds {
  int rateMode, quality, bitRate, speed, note;
};
FieldIds Fields();

// The export's options, read from its instance.
Options ReadOptions(KLInstance* inst);

int Init(KLInstance* inst);
int DialogOpen(KLInstance* inst);
int DialogItemEdit(KLInstance* inst, int field, int item);

// The saver of a kind: the VASaver, and without a sound source the VideoSaver.
void Save(klavw::Kind kind, KLInstance* inst, KLMedia* media, KLFrameSource frames, KLSoundSource sound, void* job);

// Where the module asks which encoders a kind has; tests put their own in
// place to see a libavcodec that lacks some.
klavw::Encoders (*&EncoderFinder())(klavw::Kind);

// The Sign of each kind's format.
const char* Sign(klavw::Kind kind);

} // namespace klshare
