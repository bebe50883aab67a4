// The output side of kpx.io_graph: InitFunction, the three savers, and the
// declaration of all four formats.
#include "exportgraph.h"
#include "graphformats.h"


#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace klgraph {

// Turns the compressors known to the export graph into host output formats and runs exports
// through them. Declare fills the selectors from freshly built lists and passes the addresses of
// these three field numbers along with the options. InitFunction stores default positions in the
// fields; a saver rebuilds the lists, turns the stored position back into a name and opens the
// graph with it. klio::RunSaver then drives a GraphWriter, and finish closes the graph before it
// decides whether the written file is kept. The field numbers are -1 until they are set, which
// chosen treats as no choice.
int fVideoCodec = -1, fAudioCodec = -1, fAudioOnlyCodec = -1;

namespace {

// Each sign is used twice: Declare registers the format under it, and InitFunction compares it
// with what the host reports. Both places must keep using the same constant, or the defaults are
// no longer set.
constexpr const char* kVideoSign = "DirectShow Video Export Module";
constexpr const char* kAudioSign = "DirectShow Audio Export Module";

// The Sign of the format the instance's context names; empty when none.
std::string formatSign(KLInstance* inst)
{
  KLHostServices* host = inst->Services;
  KLOutputFormatEntry* self = nullptr;
  // Two queries are needed: "this" yields the entry of the current format, and only with that
  // entry can its "sign" be read. A failure of either one gives an empty string, which matches no
  // format in InitFunction.
  if (!host->KLOutputFormatProp(inst, nullptr, "this", nullptr, &self, nullptr) || !self) return {};
  char sign[KL_MEDIA_TEXT_MAX] = {};
  if (!host->KLOutputFormatProp(inst, self, "sign", sign, nullptr, nullptr)) return {};
  return sign;
}

// Both buffers together take 4000 bytes, and the functions here allocate them on the heap. A
// stored position has meaning only against a list, so every saver builds its own before looking a
// name up.
struct Lists {
  char video[kListBytes];
  char audio[kListBytes];
};

// The sound values stand beside the saver settings because soundSettings may replace them with
// those of the media; loopSettings later merges the two.
struct Export {
  klio::SaverSettings s;
  int32_t rate = 0, channels = 0, bits = 0;
};

// The sound's rate, channels and sample size: from the sound stream, or from
// stream 0 when the export has sound alone.
void soundSettings(KLInstance* inst, KLMedia* media, Export* e)
{
  e->rate = e->s.rate;
  e->channels = e->s.channels;
  e->bits = e->s.bits();
  // One missing value is enough to take all three from stream 0, so rate, channels and size come
  // from the same source. "bps" counts bytes here: 2 becomes 16 bits, and loopSettings divides by
  // 8 to get back to 2.
  if (e->rate <= 0 || e->channels <= 0) {
    e->rate = klio::MediaInt(inst, media, 0, "rate");
    e->channels = klio::MediaInt(inst, media, 0, "channels");
    e->bits = klio::MediaInt(inst, media, 0, "bps") * 8;
  }
}

// The graph's side of the export loop: pictures and sound go to the graph
// as they come. The loop asks for nothing to be handed past the renderer (a
// handed-over frame would be a raw sample in another layout and size).
class GraphWriter final : public klio::FrameWriter {
public:
  bool open(const std::string&) override { return true; } // the graph is open already
  void picture(KLPicture* pic) override
  {
    // genVideoSample wants the image's top row first, while the picture holds it last in memory.
    // So the pointer goes to the last row and the pitch is negative: at 720 x 576 the start is
    // 2880 * 575 = 1656000 bytes in, and each further row lies 2880 bytes earlier.
    genVideoSample(reinterpret_cast<const uint8_t*>(pic->Pixels32) + size_t(pic->Width) * 4 * (pic->Height - 1),
                   -4 * pic->Width, pic->Height, frame_);
  }
  void compressed(const void*) override {}
  void sound(const void* pcm, int32_t bytes) override
  {
    if (bytes > 0) genAudioSample(static_cast<const uint8_t*>(pcm), int(bytes));
  }
  // The frame number moves here and not in picture(), so a frame that brings no picture still
  // takes up its time and later pictures keep their place.
  void endFrame() override { ++frame_; }
  // Nothing is closed here because finish does it after the loop, where the outcome can still be
  // reported to the host.
  void close() override {}
  // Frames after a failed write would only go nowhere.
  bool failed() const override { return ExportFileFailed(); }

private:
  int64_t frame_ = 0;
};

// The loop's settings for the graph: the sound's own rate, channels and size.
klio::SaverSettings loopSettings(const Export& e)
{
  // Works on a copy, so path, size and timebase carry over and the caller's Export stays as it was
  // read.
  klio::SaverSettings s = e.s;
  s.rate = e.rate;
  s.channels = e.channels;
  s.bps = e.bits / 8;
  return s;
}

// Closes the graph; a file that was not written whole is the export's error.
void finish(KLInstance* inst)
{
  // The order matters: closing ends the streams and settles whether the file is whole, and only
  // then is ExportFileFailed final. Code 0 leaves the staged file in place for KeepExportFile.
  closeDShow(0);
  if (ExportFileFailed()) inst->Services->KLSetLocalError(inst, klio::kWriteError);
  const bool keep = klio::KeepExport(inst);
  // Called even when nothing is to be kept, since this call also lets go of the staged file. Not
  // getting the file under its name is an error only if it was wanted.
  if (!KeepExportFile(keep) && keep) inst->Services->KLSetLocalError(inst, klio::kWriteError);
}

// Reads the settings and the chosen names; false after reporting.
bool prepare(KLInstance* inst, KLMedia* media, const char* ext, Export* e, Lists* lists)
{
  if (!klio::ReadSaverSettings(inst, media, ext, &e->s)) return false;
  soundSettings(inst, media, e);
  std::memset(lists, 0, sizeof *lists);
  // Listing has a second effect that the savers depend on: it enters the names into the
  // dictionaries where openDShow looks them up.
  ListVideoCompressors(lists->video);
  ListAudioCompressors(lists->audio);
  return true;
}

// Maps a stored position to a compressor name. An unset field or a position outside the list gives
// an empty string, which the savers report as a codec that was not accepted.
std::string chosen(KLInstance* inst, const char* list, int field)
{
  return field < 0 ? std::string() : ListEntry(list, inst->Services->KLParamGetLong(inst, field, 0));
}

} // namespace

namespace {

// The result is a selector value, because Items numbers the names in the same order. With equal
// names the first one wins; without a match the caller's fallback is returned unchecked.
int32_t positionOf(const char* list, const char* name, int32_t fallback)
{
  const std::vector<std::string> names = ListNames(list);
  for (size_t k = 0; k < names.size(); ++k)
    if (names[k] == name) return int32_t(k);
  return fallback;
}

} // namespace

int32_t DefaultVideoCodec()
{
  // The list is built anew on each call, as the position of the default name depends on which
  // compressors are found at that moment.
  auto list = std::make_unique<char[]>(kListBytes);
  ListVideoCompressors(list.get());
  return positionOf(list.get(), kDefaultVideoName, kDefaultVideoCodec);
}

int32_t DefaultAudioCodec()
{
  auto list = std::make_unique<char[]>(kListBytes);
  ListAudioCompressors(list.get());
  return positionOf(list.get(), kDefaultAudioName, kDefaultAudioCodec);
}

int InitFunction(KLInstance* inst)
{
  KLHostServices* host = inst->Services;
  const std::string sign = formatSign(inst);
  // One init function serves both output formats, so the sign decides which fields get defaults.
  // With any other sign the fields stay untouched and the call still returns 1.
  if (sign == kVideoSign) {
    host->KLParamSetLong(inst, fVideoCodec, 0, DefaultVideoCodec());
    host->KLParamSetLong(inst, fAudioCodec, 0, DefaultAudioCodec());
  } else if (sign == kAudioSign) {
    host->KLParamSetLong(inst, fAudioOnlyCodec, 0, DefaultAudioCodec());
  }
  return 1;
}

void VideoSaver(KLInstance* inst, KLMedia* media, KLFrameSource frames, void* job)
{
  Export e;
  auto lists = std::make_unique<Lists>();
  if (!prepare(inst, media, "avi", &e, lists.get())) return;
  const std::string video = chosen(inst, lists->video, fVideoCodec);
  // The empty audio name makes openDShow build no sound branch, so the sample rate, 2 and 16
  // passed after it go unused. The 0 for noConfig matters, because openDShow starts the graph only
  // then.
  if (video.empty() || openDShow(video, std::string(), e.s.path, e.s.width, e.s.height, e.s.timebase,
                                 int(inst->SampleRate), 2, 16, 0, -1, -1, -1)) {
    inst->Services->KLSetLocalError(inst, "Video Codec not accepted !");
    // No finish is needed on this path: openDShow has already torn down what it built and dropped
    // the staged file.
    return;
  }
  GraphWriter out;
  klio::RunSaver(inst, loopSettings(e), nullptr, out, {frames, nullptr, job});
  finish(inst);
}

void VASaver(KLInstance* inst, KLMedia* media, KLFrameSource frames, KLSoundSource sound, void* job)
{
  Export e;
  auto lists = std::make_unique<Lists>();
  if (!prepare(inst, media, "avi", &e, lists.get())) return;
  const std::string video = chosen(inst, lists->video, fVideoCodec);
  const std::string audio = chosen(inst, lists->audio, fAudioCodec);
  // Both names are required; a missing one refuses the export instead of writing a file with one
  // stream. The same rate, channels and bits go to the graph and, through loopSettings, to the
  // loop, so the PCM delivered matches the declared type.
  if (video.empty() || audio.empty() ||
      openDShow(video, audio, e.s.path, e.s.width, e.s.height, e.s.timebase, e.rate, e.channels, e.bits, 0, -1, -1,
                -1)) {
    inst->Services->KLSetLocalError(inst, "Video/Audio Codec not accepted !");
    return;
  }
  GraphWriter out;
  klio::RunSaver(inst, loopSettings(e), nullptr, out, {frames, sound, job});
  finish(inst);
}

void AudioSaver(KLInstance* inst, KLMedia* media, KLSoundSource sound, void* job)
{
  Export e;
  auto lists = std::make_unique<Lists>();
  if (!prepare(inst, media, "wav", &e, lists.get())) return;
  const std::string audio = chosen(inst, lists->audio, fAudioOnlyCodec);
  // Without a video name, the width, height and frame rate have no effect. The path decides the
  // container: one ending in ".wav" becomes a WAVE file.
  if (audio.empty() || openDShow(std::string(), audio, e.s.path, int(inst->Width), int(inst->Height),
                                 inst->FrameRate, e.rate, e.channels, e.bits, 0, -1, -1, -1)) {
    inst->Services->KLSetLocalError(inst, "Audio Codec not accepted !");
    return;
  }
  // The sound in spans of 0.04 s.
  klio::SaverSettings s = loopSettings(e);
  // At 48000 Hz a span is 48000 / 25 = 1920 sample frames, or 7680 bytes in 16-bit stereo, which
  // genAudioSample passes on in one update.
  s.timebase = 25;
  GraphWriter out;
  klio::RunSaver(inst, s, nullptr, out, {nullptr, sound, job});
  finish(inst);
}

// --- declaration ------------------------------------------------------------------

namespace {

// Pairs every name with its position, the value ListEntry later turns back into the name. All
// names are in place before the first c_str() is taken, so the vector no longer grows and moves
// their text.
struct Items {
  std::vector<klio::SelItem> items;
  std::vector<std::string> names;
  explicit Items(const char* list) : names(ListNames(list))
  {
    for (size_t i = 0; i < names.size(); ++i) items.push_back({names[i].c_str(), uint32_t(i)});
  }
};

} // namespace

void Declare(KLInstance* inst)
{
  klio::InputFormatDecl video{"Input formats/DirectShow Video", "DirectShow Video Import Module", 1, 3,
                              "asf,avi,wmv,divx"};
  video.probe = Probe;
  video.videoOpen = VideoOpen;
  video.videoClose = VideoClose;
  video.videoGetFrame = VideoGetFrame;
  video.videoGetFrameBuf = VideoGetFrameBuf;
  video.audioOpen = AudioOpen;
  video.audioGetSegment = AudioGetSegment;
  video.audioClose = AudioClose;
  klio::DeclareInputFormat(inst, video);

  klio::InputFormatDecl audio{"Input formats/DirectShow Audio", "DirectShow Audio Import Module", 1, 2,
                              "wav,ai,aiff,au,wma,mp3,mpa"};
  // Shares the probe and sound callbacks with the video format but sets no picture callbacks.
  audio.probe = Probe;
  audio.audioOpen = AudioOpen;
  audio.audioGetSegment = AudioGetSegment;
  audio.audioClose = AudioClose;
  klio::DeclareInputFormat(inst, audio);

  // Each selector lists a freshly built list, item value = position.
  auto lists = std::make_unique<Lists>();
  std::memset(lists.get(), 0, sizeof *lists);
  ListVideoCompressors(lists->video);
  ListAudioCompressors(lists->audio);
  const Items videoItems(lists->video), audioItems(lists->audio);

  // The video format and the audio format have separate audio codec fields, so a choice in one
  // leaves the other alone. Both selectors draw on audioItems and therefore number the compressors
  // alike.
  const klio::OptionDecl videoOptions[] = {
      {klio::OptionType::Selector, &fVideoCodec, "Video Codec", "Video Codec", klio::kNoFlags, 0, 0,
       videoItems.items},
      {klio::OptionType::Selector, &fAudioCodec, "Audio Codec", "Audio Codec", klio::kNoFlags, 0, 0,
       audioItems.items},
  };
  klio::OutputFormatDecl videoOut{"Output formats/DirectShow Video", kVideoSign, 1, "avi"};
  videoOut.init = InitFunction;
  // Two savers are registered: this one takes frames only, the next one frames and sound.
  videoOut.videoSaver = VideoSaver;
  videoOut.vaSaver = VASaver;
  videoOut.options = videoOptions;
  klio::DeclareOutputFormat(inst, videoOut);

  const klio::OptionDecl audioOptions[] = {
      {klio::OptionType::Selector, &fAudioOnlyCodec, "Audio Codec", "Audio Codec", klio::kNoFlags, 0, 0,
       audioItems.items},
  };
  klio::OutputFormatDecl audioOut{"Output formats/DirectShow Audio", kAudioSign, 1, "wav"};
  audioOut.init = InitFunction;
  audioOut.audioSaver = AudioSaver;
  audioOut.options = audioOptions;
  klio::DeclareOutputFormat(inst, audioOut);
}

} // namespace klgraph
