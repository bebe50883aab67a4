// The DV AVI exports: frames encoded (or copied when handed over) into a
// type-1 writer, one file or a run of pieces with their index.
#include "dvchain.h"

#include "frx.h"
#include "kldvcodec.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace kldvchain {

namespace {

int splitSizeId = -1;

bool checkSettings(KLInstance* inst, const klio::SaverSettings& s)
{
  const char* error = nullptr;
  if (s.width != 720 || (s.height != 576 && s.height != 480))
    error = "Video resolution not supported !";
  else if (s.rate != 32000 && s.rate != 44100 && s.rate != 48000)
    error = "Audio frequency not supported !";
  else if (s.channels != 2)
    error = "Number of audio channels not supported !";
  else if (s.bits() != 16)
    error = "Audio bitrate not supported !";
  if (error) inst->Services->KLSetLocalError(inst, error);
  return !error;
}

// Frames into type-1 writers. A piece is opened before its first frame; a
// failed file operation ends the export with the writer's text.
class Output : public klio::FrameWriter {
public:
  Output(const klio::SaverSettings& s, uint32_t framesPerPiece) : s_(s), perPiece_(framesPerPiece) {}
  std::string error;

  bool open(const std::string& path) override
  {
    if (perPiece_ == 0) return openPiece(path);
    // Multi-file: the path is the index, written in binary with explicit
    // CR LF line ends.
    index_ = std::fopen(path.c_str(), "wb");
    if (!index_) return false;
    if (std::fputs("FRXD\r\n", index_) < 0) indexFailed();
    return true;
  }
  void picture(KLPicture* pic) override
  {
    if (!ready()) return;
    const size_t row = size_t(pic->Width) * 4;
    enc_.encode(pic->Pixels32 + row * size_t(pic->Height - 1), -ptrdiff_t(row), audio_.buffer(),
                kldv::frameBytes(s_.width, s_.height), s_.width, s_.height);
  }
  void compressed(const void* frame) override
  {
    if (ready()) std::memcpy(audio_.buffer(), frame, size_t(kldv::frameBytes(s_.width, s_.height)));
  }
  void sound(const void* pcm, int32_t bytes) override
  {
    if (!writer_) return;
    audio_.frame = audio_.buffer();
    audio_.insertAudio(static_cast<const uint8_t*>(pcm), bytes, s_.rate);
  }
  void endFrame() override
  {
    if (!writer_) return;
    klio::DvWriteTimecode(audio_.buffer(), frame_++);
    guard([&] { writer_->writeFrame(audio_); });
    if (perPiece_ && writer_ && ++inPiece_ == perPiece_) closePiece();
  }
  void close() override
  {
    closePiece();
    if (index_ && std::fclose(index_) != 0) indexFailed();
    index_ = nullptr;
  }
  bool failed() const override { return !error.empty(); }

private:
  template <class F> void guard(F f)
  {
    try {
      f();
    } catch (const std::exception& e) {
      if (error.empty()) error = e.what();
      writer_.reset(); // closes the file
    }
  }
  // A file that cannot be created is "Output file open error", whichever
  // file it is.
  bool openPiece(const std::string& path)
  {
    try {
      writer_ = std::make_unique<DvAviType1Writer>(path);
    } catch (const std::exception&) {
      return false;
    }
    writer_->init(s_.height == 576 ? AVI_PAL : AVI_NTSC, s_.rate);
    piecePath_ = path;
    inPiece_ = 0;
    return true;
  }
  // The multi-file export opens its next piece when a frame arrives.
  bool ready()
  {
    if (!writer_ && perPiece_ && error.empty()) {
      char number[24];
      std::snprintf(number, sizeof number, "%d", piece_++);
      if (!openPiece(s_.path + number + ".avi") && error.empty()) error = "Output file open error";
    }
    return writer_ != nullptr;
  }
  void closePiece()
  {
    if (!writer_) return;
    guard([&] {
      writer_->finish();
      writer_->close();
    });
    writer_.reset();
    if (index_) {
      struct stat st {};
      const long long size = ::stat(piecePath_.c_str(), &st) == 0 ? (long long)st.st_size : 0;
      const size_t slash = piecePath_.rfind('/');
      if (std::fprintf(index_, "%s; %lld\r\n", piecePath_.c_str() + (slash == std::string::npos ? 0 : slash + 1),
                       size) < 0)
        indexFailed();
    }
  }
  // Without its index the pieces do not open as one clip.
  void indexFailed()
  {
    if (error.empty()) error = klio::kWriteError;
  }

  const klio::SaverSettings& s_;
  uint32_t perPiece_, inPiece_ = 0;
  int piece_ = 0;
  int64_t frame_ = 0;
  FILE* index_ = nullptr;
  std::string piecePath_;
  std::unique_ptr<DvAviType1Writer> writer_;
  kldv::Encoder enc_;
  klio::DvFrameAudio audio_;
};

void save(KLInstance* inst, KLMedia* media, const klio::SaverPulls& pulls, bool multi)
{
  klio::SaverSettings s;
  if (!klio::ReadSaverSettings(inst, media, multi ? nullptr : "avi", &s)) return;
  if (!checkSettings(inst, s)) return;
  const int frameSize = kldv::frameBytes(s.width, s.height);
  uint32_t perPiece = 0;
  std::string path = s.path;
  if (multi) {
    perPiece = FramesPerPiece(inst->Services->KLParamGetLong(inst, splitSizeId, 0), frameSize);
    if (perPiece == 0) perPiece = 1;
    path = IndexName(s.path);
  } else if (s.frameCount() > SingleFileCap(frameSize)) {
    s.end = s.start + double(SingleFileCap(frameSize)) / s.timebase;
  }
  Output out(s, perPiece);
  klio::SaverSettings run = s;
  run.path = path;
  klio::RunSaver(inst, run, "DVAV", out, pulls);
  if (!out.error.empty()) inst->Services->KLSetLocalError(inst, out.error.c_str());
}

} // namespace

int64_t SingleFileCap(int frameSize) { return frameSize > 0 ? 2097152000 / frameSize : 0; }

uint32_t FramesPerPiece(int32_t splitSize, int frameSize)
{
  return frameSize > 0 ? uint32_t(splitSize) * 1048576u / uint32_t(frameSize) : 0;
}

std::string IndexName(const std::string& name)
{
  const bool has = name.size() >= 4 && name.compare(name.size() - 4, 4, ".frx") == 0;
  return has ? name : name + ".frx";
}

int InitMultiFile(KLInstance* inst)
{
  inst->Services->KLParamSetLong(inst, splitSizeId, 0, 2000);
  return 1;
}

void SaveSingleFile(KLInstance* inst, KLMedia* media, KLFrameSource frames, KLSoundSource sound, void* job)
{
  save(inst, media, {frames, sound, job}, false);
}

void SaveMultiFile(KLInstance* inst, KLMedia* media, KLFrameSource frames, KLSoundSource sound, void* job)
{
  save(inst, media, {frames, sound, job}, true);
}

namespace {

const klio::OptionDecl kMultiOptions[] = {
  {klio::OptionType::Long, &splitSizeId, "SplitSize", "Split Size (1..2000 MB)", klio::kLimitFlags, 1, 2000},
};

} // namespace

int Declare(KLInstance* inst)
{
  klio::InputFormatDecl in{"Input formats/DV AVI Multi File", "DV AVI Multi File Import Module", 1, 0, "frx"};
  in.probe = FrxProbe;
  in.videoOpen = FrxVideoOpen;
  in.videoClose = FrxClose;
  in.videoGetFrame = FrxVideoGetFrame;
  in.videoGetFrameBuf = FrxVideoGetFrameBuf;
  in.audioOpen = FrxAudioOpen;
  in.audioGetSegment = FrxAudioGetSegment;
  in.audioClose = FrxClose;
  klio::DeclareInputFormat(inst, in);

  klio::OutputFormatDecl single{"Output formats/DV AVI Type 1 (max. 2 GB)", "DV AVI Type 1 Export Module", 1, "avi"};
  single.vaSaver = SaveSingleFile;
  klio::DeclareOutputFormat(inst, single);

  klio::OutputFormatDecl multi{"Output formats/DV AVI Type 1 Multi File", "DV AVI Type 1 Multi File Export Module", 1,
                               "frx"};
  multi.init = InitMultiFile;
  multi.vaSaver = SaveMultiFile;
  multi.options = kMultiOptions;
  klio::DeclareOutputFormat(inst, multi);
  return 1;
}

} // namespace kldvchain
