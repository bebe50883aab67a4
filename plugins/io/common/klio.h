#pragma once
// The side every format module shares: the declaration of its input and
// output formats, the media descriptor by key, what a Probe writes, frame
// indices from times, frame and sound delivery, the pass-through hand-over
// and the loop every saver runs.

#include "klscriptprintf.h"
#include "klsdk.h"

#include <cstdint>
#include <span>
#include <string>

namespace klio {

// --- declaration -------------------------------------------------------------

struct InputFormatDecl {
  const char* name; // menu path under "Input formats/"
  const char* sign;
  uint32_t version;
  uint32_t flags;
  const char* fileExts;
  KLProbeFunc probe = nullptr;
  KLMediaOpenFunc videoOpen = nullptr;
  KLMediaCloseFunc videoClose = nullptr;
  KLVideoGetFrameFunc videoGetFrame = nullptr;
  KLVideoGetFrameBufFunc videoGetFrameBuf = nullptr;
  KLMediaOpenFunc audioOpen = nullptr;
  KLAudioGetSegmentFunc audioGetSegment = nullptr;
  KLMediaCloseFunc audioClose = nullptr;
};

struct SelItem {
  const char* label;
  uint32_t value;
};

inline constexpr const char* kNoFlags = "KLdfNone";
inline constexpr const char* kLimitFlags = "KLdfMinLimit|KLdfMaxLimit";

enum class OptionType { Selector, Long };

struct OptionDecl {
  OptionType type;
  int* id; // module-wide; receives the field's index while declaring
  const char* name;
  const char* label;
  const char* flags;
  double min = 0; // Long only
  double max = 0;
  std::span<const SelItem> items = {};
};

struct OutputFormatDecl {
  const char* name; // menu path under "Output formats/"
  const char* sign;
  uint32_t version;
  const char* fileExt; // without the dot
  KLInstanceFunc init = nullptr;
  KLVASaverFunc vaSaver = nullptr;
  KLVideoSaverFunc videoSaver = nullptr;
  KLAudioSaverFunc audioSaver = nullptr;
  KLVideoSaveFrameFunc videoSaveFrame = nullptr;
  KLInstanceFunc onDialogOpen = nullptr;
  KLDialogItemEditFunc onDialogItemEdit = nullptr;
  KLInstanceFunc checkoutSettings = nullptr;
  std::span<const OptionDecl> options = {};
};

void DeclareInputFormat(KLInstance* inst, const InputFormatDecl& decl);
void DeclareOutputFormat(KLInstance* inst, const OutputFormatDecl& decl);

// --- media descriptor --------------------------------------------------------

// A text property; empty when the key is unknown or the text is empty.
std::string MediaText(KLInstance* inst, KLMedia* media, int stream, const char* key);
int32_t MediaInt(KLInstance* inst, KLMedia* media, int stream, const char* key);
double MediaDouble(KLInstance* inst, KLMedia* media, int stream, const char* key);
void SetMediaInt(KLInstance* inst, KLMedia* media, int stream, const char* key, int32_t value);
void SetMediaDouble(KLInstance* inst, KLMedia* media, int stream, const char* key, double value);

// What a Probe writes, key by key in the contract's order.
struct VideoStream {
  int32_t depth, width, height;
  double timebase, duration;
};
struct AudioStream {
  int32_t rate, bps, channels;
  double duration;
};
void ProbeWriteVideo(KLInstance* inst, KLMedia* media, const VideoStream& v);
void ProbeWriteAudio(KLInstance* inst, KLMedia* media, const AudioStream& a);

// --- frames and sound --------------------------------------------------------

// The frame that shows at time t: trunc(t x rate + 0.00001), so that a time
// computed as k / rate or k x (1 / rate) lands on frame k.
int64_t FrameIndex(double t, double rate);

// Hands a compressed frame past the renderer when the saver asked for this
// kind and size; true when it was handed over (the caller then returns no
// picture). The frame must stay valid until the next frame call or the close.
bool HandOver(KLInstance* inst, const char tag[4], int width, int height, void* frame);

// A new sound over [t0, t1] at the instance's rate and channels, filled from
// interleaved PCM; null for t1 below t0 or when the host has no buffer.
KLSound* DeliverSound(KLInstance* inst, double t0, double t1, const void* pcm, int32_t bytes,
                      uint32_t pcmRate, uint32_t pcmChannels, int bits);

// --- savers ------------------------------------------------------------------

struct SaverSettings {
  std::string path; // "fpath/fname" and the format's extension
  double start = 0, end = 0;
  int32_t width = 0, height = 0;
  double timebase = 0;
  int32_t fields = 0;
  int32_t channels = 0, rate = 0, bps = 0;
  int bits() const { return bps * 8; }
  // trunc((end - start) x rate + 0.0001)
  int64_t frameCount() const;
};

// What a saver reports when its file could not be written whole (a full
// disk, a file-size limit, a vanished device).
inline constexpr const char* kWriteError = "File write error";
// The write error, with the safe writer's report of files that could not be
// put back as they were (where they are now) on lines of its own.
inline std::string WriteErrorText(const std::string& report)
{
  return report.empty() ? std::string(kWriteError) : std::string(kWriteError) + "\n" + report;
}

// What an export wrote goes under the target's names only when it ended
// without an error in its context: a failed write or render leaves every
// older file of those names as it was. A stop by the user is no error: the
// frames written up to it are kept, as a shorter file.
inline bool KeepExport(KLInstance* inst) { return inst->Services->KLGetLocalError(inst, nullptr, 0) == 0; }

// True when TAV_EXPORT_THREADS=0: the savers that encode and write on
// threads of their own keep every step on the export's thread (the tests
// compare the files of both ways). A setting of the process, so that a test
// reaches the loaded module's code as well as its own copy.
bool ExportOnOneThread();

// Reads the export's settings from the output descriptor; false after
// reporting "Output file name not specified".
bool ReadSaverSettings(KLInstance* inst, KLMedia* media, const char* ext, SaverSettings* s);

// The encoder side of a saver: one frame at a time.
class FrameWriter {
public:
  virtual ~FrameWriter() = default;
  virtual bool open(const std::string& path) = 0;
  virtual void picture(KLPicture* pic) = 0;       // a rendered frame
  virtual void compressed(const void* frame) = 0; // a frame handed over as it was stored
  virtual void sound(const void* pcm, int32_t bytes) = 0;
  virtual void endFrame() = 0;
  virtual void close() = 0;
  // True once writing failed: the loop stops pulling frames.
  virtual bool failed() const { return false; }
  // The frames whose sound comes in one pull. 1: each frame's own sound,
  // from the time of its last field, one frame long. More: the sound of that
  // many frames' times, pulled after the last of them; the last frame's
  // sound never comes alone (it joins the gathering before it), and a run
  // that ends early gets the sound of the frames it wrote.
  virtual int soundFrames() const { return 1; }
};

struct SaverPulls {
  KLFrameSource frames = nullptr; // null for a sound-only saver
  KLSoundSource sound = nullptr;  // null for a video-only saver
  void* job = nullptr;
};

// True once the host says the user stopped the export.
inline bool ExportStopped(KLInstance* inst) { return inst->Context->Stopped != 0; }

// After a pull answered null: false when the user stopped the export (the
// loop ends and keeps what it wrote); true when the frame or sound at t
// could not be made, which ends the export as failed. A render that left no
// text of its own gets one naming the time.
bool PullFailed(KLInstance* inst, bool picture, double t);

// The common loop: opens the output ("Output file open error" when it
// cannot), then pulls, weaves, encodes or copies, adds the frame's sound and
// writes frame after frame until the count is reached, the user stops the
// export, a frame or its sound cannot be made or a write fails, and closes.
// A stopped export still gets the sound of every frame it wrote, so its
// pictures and sound end together; a frame that cannot be made ends the
// export at once, failed. The tag names the compressed kind the saver copies
// (null: none). Without a frame source it writes the sound alone, in spans
// of 1 / timebase seconds, the last one cut at the end. Returns the frames
// (spans) written.
int64_t RunSaver(KLInstance* inst, const SaverSettings& s, const char* tag, FrameWriter& out,
                 const SaverPulls& pulls);

} // namespace klio
