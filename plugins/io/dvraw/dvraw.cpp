// Raw DV files: recognised by their first DIF block, frames found by their
// position (all as long as the first), pictures through the DV codec, sound
// assembled from the frames with a carry-over between segments, and the
// export that encodes or copies frame after frame.
#include "dvraw.h"
#include "kldvread.h"
#include "klsafefile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

namespace kldvraw {

namespace {

// Reads raw DV files as clips and exports them, with one frame buffer at the centre of both
// directions. For reading, openFile checks the file and derives its layout, then ReadFrame fills
// the handle's buffer, from which pictures are decoded and sound is extracted. For export, VASaver
// validates the settings and lets klio::RunSaver drive a Writer, which composes each frame in its
// own buffer before writing it. Declare registers both directions and ties this id to the "Video
// Type" option that VASaver reads.
int videoTypeId = -1;

// The range check comes before the cast, so a huge position cannot turn into a negative off_t.
bool seek(FILE* f, uint64_t at) { return at <= uint64_t(INT64_MAX) && fseeko(f, off_t(at), SEEK_SET) == 0; }

Handle* openFile(KLInstance* inst, KLMedia* media)
{
  const std::string name = klio::MediaText(inst, media, 0, "fullfname");
  if (name.empty()) return nullptr;
  auto* h = new (std::nothrow) Handle;
  if (!h) return nullptr;
  h->f = std::fopen(name.c_str(), "rb");
  // Deleting the handle also closes the file. On success the first frame's bytes are already in
  // the buffer, and the caller owns the handle.
  if (!h->f || !ReadLayout(h)) {
    delete h;
    return nullptr;
  }
  return h;
}

// The first frame's audio parameters; false when its sound cannot be read.
bool readFirstFrame(Handle* h)
{
  // The result is not needed: in a file shorter than one frame this fails before reading, and the
  // buffer keeps what ReadLayout put there, zeros after the end.
  ReadFrame(h, 0);
  h->audio.readAudioInfo(&h->info);
  // Frames that state no rate are taken as 32000.
  h->audioRate = h->info.rate ? h->info.rate : 32000;
  h->decoded.assign(klio::DvFrameAudio::kOutputBytes, 0);
  h->carry = h->carryAt = 0;
  return h->audio.extractAudio(h->decoded.data()) >= 0;
}

} // namespace

Handle::~Handle()
{
  if (f) std::fclose(f);
}

bool Recognise(const uint8_t head[8])
{
  // The top bit of byte 3 is masked out because it tells PAL from NTSC, as ReadLayout uses it:
  // both 0x3F and 0xBF pass.
  const bool headerBlock = (head[0] & 0xF0) == 0x10 && head[2] == 0 && (head[3] & 0x7F) == 0x3F;
  const bool marked = std::memcmp(head + 4, "hxxx", 4) == 0 || std::memcmp(head + 4, "xxxx", 4) == 0;
  return headerBlock || marked;
}

bool ReadLayout(Handle* h)
{
  FILE* f = h->f;
  if (fseeko(f, 0, SEEK_END) != 0) return false;
  const off_t end = ftello(f);
  uint8_t head[8];
  if (end < 0 || !seek(f, 0) || std::fread(head, 1, 8, f) != 8 || !Recognise(head)) return false;
  uint8_t* frame = h->audio.buffer();
  // A file may end within its first frame; the part that cannot be read must be zeros, not old
  // bytes.
  std::memset(frame, 0, klio::DvFrameAudio::kFrameBytes);
  if (!seek(f, 0)) return false;
  (void)std::fread(frame, 1, klio::DvFrameAudio::kFrameBytes, f);
  std::clearerr(f);
  Layout& l = h->layout;
  const bool pal = frame[3] & 0x80;
  l.frameSize = pal ? 144000 : 120000;
  l.height = pal ? 576 : 480;
  l.rate = pal ? 25 : 30;
  // An incomplete frame at the end is not counted: 300000 bytes of PAL give 2 frames.
  l.frameCount = int64_t(uint64_t(end) / uint64_t(l.frameSize));
  l.duration = double(l.frameCount) / l.rate;
  return true;
}

bool ReadFrame(Handle* h, int64_t n)
{
  if (n < 0 || n >= h->layout.frameCount) return false;
  const int size = h->layout.frameSize;
  if (!seek(h->f, uint64_t(n) * uint64_t(size))) return false;
  const size_t got = std::fread(h->audio.buffer(), 1, size_t(size), h->f);
  // Clears the end-of-file or error state, so one failed read does not linger on the stream. After
  // a short read the buffer may hold a mix of two frames.
  std::clearerr(h->f);
  return got == size_t(size);
}

// --- callbacks ---------------------------------------------------------------

int Probe(KLInstance* inst, KLMedia* media)
{
  Handle* h = openFile(inst, media);
  if (!h) return 0;
  const Layout& l = h->layout;
  klio::ProbeWriteVideo(inst, media, {32, l.width, l.height, l.rate, l.duration});
  // The first frame's sound is not extracted: a file whose first frame has
  // none is still a clip.
  readFirstFrame(h);
  // Written whether or not the first frame's sound could be extracted; audioRate has a usable
  // value in both cases.
  klio::ProbeWriteAudio(inst, media, {h->audioRate, 2, 2, l.duration});
  delete h;
  return 1;
}

void* VideoOpen(KLInstance* inst, KLMedia* media) { return openFile(inst, media); }

void VideoClose(KLInstance*, void* handle) { delete static_cast<Handle*>(handle); }

namespace {

// Reads the frame at t and hands it over when a raw DV export asks for it;
// the frame's bytes stay in the handle's buffer for decoding.
enum class Got { Failed, HandedOver, Frame };
Got frameAt(KLInstance* inst, Handle* h, double t)
{
  // An index outside the file ends here, before anything is offered to an export.
  if (!ReadFrame(h, klio::FrameIndex(t, h->layout.rate))) return Got::Failed;
  if (klio::HandOver(inst, "DVDI", h->layout.width, h->layout.height, h->audio.buffer())) return Got::HandedOver;
  return Got::Frame;
}

} // namespace

KLPicture* VideoGetFrame(KLInstance* inst, void* handle, double t)
{
  auto* h = static_cast<Handle*>(handle);
  // Null also stands for a frame that was handed over: the export already has its bytes and no
  // picture is decoded.
  if (!h || frameAt(inst, h, t) != Got::Frame) return nullptr;
  return klio::DvDecodePicture(inst, h->decoder, h->audio.buffer(), h->layout.frameSize, h->layout.width,
                               h->layout.height);
}

int VideoGetFrameBuf(KLInstance* inst, void* handle, double t, uint32_t* pixels, int width, int height, int pitch)
{
  auto* h = static_cast<Handle*>(handle);
  if (!h || frameAt(inst, h, t) != Got::Frame) return 0;
  return klio::DvDecodeInto(h->decoder, h->audio.buffer(), h->layout.frameSize, h->layout.width, h->layout.height,
                            pixels, width, height, pitch);
}

void* AudioOpen(KLInstance* inst, KLMedia* media)
{
  Handle* h = openFile(inst, media);
  // Sets the audio parameters and empties the carry-over before the first segment is asked for. A
  // first frame without sound does not stop the opening.
  if (h) readFirstFrame(h);
  return h;
}

void AudioClose(KLInstance*, void* handle) { delete static_cast<Handle*>(handle); }

KLSound* AudioGetSegment(KLInstance* inst, void* handle, double t0, double t1)
{
  auto* h = static_cast<Handle*>(handle);
  if (!h) return nullptr;
  // The segment code asks for frames by number through this callback; false tells it that the file
  // holds no such frame.
  return klio::DvSoundSegment(inst, h, h->layout.rate, t0, t1, [h](int64_t n) { return ReadFrame(h, n); });
}

// --- export ------------------------------------------------------------------

namespace {

// Composes one frame at a time in audio_: picture() or compressed() fills it, sound() inserts
// samples, endFrame() stamps and writes it. Sound has to come after compressed(), which overwrites
// the whole frame.
class Writer : public klio::FrameWriter {
public:
  Writer(const klio::SaverSettings& s, int flags) : s_(s), flags_(flags), size_(kldv::frameBytes(s.width, s.height)) {}
  bool open(const std::string& path) override
  {
    file_ = std::make_unique<KLSafeFile>(path.c_str(), KLSafeRole::Export);
    f_ = file_->file();
    return f_ != nullptr;
  }
  void picture(KLPicture* pic) override
  {
    const size_t row = size_t(pic->Width) * 4;
    // Starts at the last row and steps backwards, turning the picture's row order round for the
    // encoder. At 720x576 a row is 2880 and the start lies 575 * 2880 = 1656000 in. The stride
    // comes from the picture and the size from the settings, so the two must agree.
    enc_.encode(pic->Pixels32 + row * size_t(pic->Height - 1), -ptrdiff_t(row), audio_.buffer(),
                s_.width * s_.height * 4, s_.width, s_.height, 100, flags_);
  }
  void compressed(const void* frame) override { std::memcpy(audio_.buffer(), frame, size_t(size_)); }
  void sound(const void* pcm, int32_t bytes) override
  {
    audio_.frame = audio_.buffer();
    audio_.insertAudio(static_cast<const uint8_t*>(pcm), bytes, s_.rate);
  }
  void endFrame() override
  {
    // Copied frames get a new timecode too, counted from 0 for this file.
    klio::DvWriteTimecode(audio_.buffer(), written_++);
    // Flushing after every frame lets a write error show at that frame; failed_ is never reset.
    if (std::fwrite(audio_.buffer(), 1, size_t(size_), f_) != size_t(size_) || std::fflush(f_) != 0) failed_ = true;
  }
  // The close writes out what the C library still holds: a full disk may
  // show only here.
  void close() override
  {
    if (f_ && !file_->close()) failed_ = true;
    // Makes a second close harmless, as does a file that never opened.
    f_ = nullptr;
  }
  bool failed() const override { return failed_; }
  // Puts the new file under the target's name; without it the file goes.
  bool keep() { return file_ && (file_->commit() || file_->placement().finished()); }

private:
  // A reference: the settings must outlive the writer, as they do in VASaver.
  const klio::SaverSettings& s_;
  int flags_, size_;
  int64_t written_ = 0;
  std::unique_ptr<KLSafeFile> file_;
  FILE* f_ = nullptr;
  bool failed_ = false;
  kldv::Encoder enc_;
  klio::DvFrameAudio audio_;
};

} // namespace

void VASaver(KLInstance* inst, KLMedia* media, KLFrameSource frames, KLSoundSource sound, void* job)
{
  klio::SaverSettings s;
  if (!klio::ReadSaverSettings(inst, media, "dif", &s)) return;
  auto fail = [inst](const char* text) { inst->Services->KLSetLocalError(inst, text); };
  // All the checks come before the writer opens anything, so refused settings leave no file
  // behind.
  if (s.width != 720 || (s.height != 576 && s.height != 480)) return fail("Video resolution not supported !");
  if (s.rate != 32000 && s.rate != 44100 && s.rate != 48000) return fail("Audio frequency not supported !");
  if (s.channels != 2) return fail("Number of audio channels not supported !");
  if (s.bits() != 16) return fail("Audio bitrate not supported !");
  // 1 is the "DVCPRO" item of kVideoTypes; any other value encodes as standard DV.
  const int flags = inst->Services->KLParamGetLong(inst, videoTypeId, 0) == 1 ? kldv::kDvcpro : 0;
  Writer out(s, flags);
  klio::RunSaver(inst, s, "DVDI", out, {frames, sound, job});
  if (out.failed()) fail(klio::kWriteError);
  // The file takes the target's name only if the export is to be kept. A file that was never
  // created makes keep() false as well.
  if (klio::KeepExport(inst) && !out.keep()) fail(klio::kWriteError);
}

// --- declaration -------------------------------------------------------------

namespace {

// The numbers are the stored option values; VASaver compares against them, so they must change
// together.
const klio::SelItem kVideoTypes[] = {{"STANDARD", 0}, {"DVCPRO", 1}};
const klio::OptionDecl kOptions[] = {
  {klio::OptionType::Selector, &videoTypeId, "Video Type", "Compression type", klio::kNoFlags, 0, 0, kVideoTypes},
};

} // namespace

int Declare(KLInstance* inst)
{
  klio::InputFormatDecl d{"Input formats/DV DIF", "DV DIF Import Module", 1, 0, "dif"};
  d.probe = Probe;
  d.videoOpen = VideoOpen;
  d.videoClose = VideoClose;
  d.videoGetFrame = VideoGetFrame;
  d.videoGetFrameBuf = VideoGetFrameBuf;
  d.audioOpen = AudioOpen;
  d.audioGetSegment = AudioGetSegment;
  d.audioClose = AudioClose;
  klio::DeclareInputFormat(inst, d);

  klio::OutputFormatDecl out{"Output formats/DV DIF", "DV DIF Export Module", 1, "dif"};
  out.vaSaver = VASaver;
  out.options = kOptions;
  klio::DeclareOutputFormat(inst, out);
  return 1;
}

} // namespace kldvraw
