// The share formats' saver: the common saver loop into the writer layer,
// over a new file of the one safe writer that takes the export's name only
// when the export ended without an error.
#include "share.h"

#include "klio.h"
#include "klsafefile.h"

#include <cstdio>
#include <memory>

namespace klshare {

namespace {

class ShareWriter final : public klio::FrameWriter {
public:
  explicit ShareWriter(const klavw::Settings& s) : settings_(s) {}

  bool open(const std::string& path) override
  {
    file_ = std::make_unique<KLSafeFile>(path.c_str(), KLSafeRole::Export);
    if (!file_->file()) {
      file_.reset();
      return false;
    }
    writer_ = klavw::Writer::Open(settings_, fileno(file_->file()), &openError_);
    if (!writer_) file_.reset();
    return writer_ != nullptr;
  }
  void picture(KLPicture* pic) override
  {
    if (pic->Width != settings_.width || pic->Height != settings_.height || !pic->Pixels32) {
      wrongSize_ = true;
      return;
    }
    // Rows lie bottom-up: the image's top row is the last in memory.
    const ptrdiff_t row = ptrdiff_t(pic->Width) * 4;
    writer_->picture(reinterpret_cast<const uint8_t*>(pic->Pixels32) + row * (pic->Height - 1), -row);
  }
  void compressed(const void*) override {}
  void sound(const void* pcm, int32_t bytes) override
  {
    const int32_t frame = settings_.channels * 2;
    if (frame > 0 && bytes >= frame)
      writer_->sound(static_cast<const int16_t*>(pcm), size_t(bytes / frame));
  }
  void endFrame() override {}
  void close() override
  {
    if (writer_) closedWhole_ = writer_->finish();
  }
  bool failed() const override { return wrongSize_ || (writer_ && writer_->failed()); }

  // After the loop: the export's error, when it has one, and the file under
  // its name only without one.
  void end(KLInstance* inst)
  {
    KLHostServices* host = inst->Services;
    if (!openError_.empty()) {
      host->KLSetLocalError(inst, openError_.c_str());
      return;
    }
    if (!writer_) return;
    if (wrongSize_) host->KLSetLocalError(inst, "Picture of another size than the export's");
    else if (writer_->writeFailed()) host->KLSetLocalError(inst, klio::kWriteError);
    else if (!closedWhole_) host->KLSetLocalError(inst, writer_->error().c_str());
    writer_.reset();
    // Kept beside its name is finished too; the export's window says where.
    if (klio::KeepExport(inst) && (file_->commit(), !file_->placement().finished()))
      host->KLSetLocalError(inst, klio::kWriteError);
    file_.reset();
  }

private:
  klavw::Settings settings_;
  std::unique_ptr<KLSafeFile> file_;
  std::unique_ptr<klavw::Writer> writer_;
  std::string openError_;
  bool wrongSize_ = false;
  bool closedWhole_ = false;
};

} // namespace

void Save(klavw::Kind kind, KLInstance* inst, KLMedia* media, KLFrameSource frames, KLSoundSource sound, void* job)
{
  klio::SaverSettings s;
  if (!klio::ReadSaverSettings(inst, media, klavw::Info(kind).ext, &s)) return;
  KLHostServices* host = inst->Services;
  const klavw::Encoders enc = EncoderFinder()(kind);
  if (!enc.ok()) {
    const std::string text = "Not installed in this libavcodec: " + enc.missing;
    host->KLSetLocalError(inst, text.c_str());
    return;
  }
  if (!(s.timebase > 0) || s.width <= 0 || s.height <= 0) {
    host->KLSetLocalError(inst, "Invalid frame size or frame rate");
    return;
  }
  // The sound goes to the writer as 16-bit samples, whatever the export's
  // sample size says.
  s.bps = 2;
  if (!sound) {
    s.rate = s.channels = 0;
  } else if (s.rate <= 0 || s.channels <= 0) {
    s.rate = int32_t(inst->SampleRate);
    s.channels = int32_t(inst->Channels);
  }
  const Options o = ReadOptions(inst);
  klavw::Settings w;
  w.kind = kind;
  w.width = s.width;
  w.height = s.height;
  klavw::ExactRate(s.timebase, &w.rateNum, &w.rateDen);
  w.fields = s.fields == 1 || s.fields == 2 ? s.fields : 0;
  w.pixelAspect = inst->PixelAspect > 0 ? inst->PixelAspect : 1;
  w.sampleRate = s.rate;
  w.channels = s.channels;
  w.rateMode = o.rateMode == 1 ? klavw::RateMode::BitRate : klavw::RateMode::Quality;
  w.quality = o.quality;
  w.bitRate = o.bitRate;
  w.speed = o.speed;
  w.threaded = !klio::ExportOnOneThread();
  if (!sound || s.rate <= 0 || s.channels <= 0) {
    w.sampleRate = w.channels = 0;
    sound = nullptr;
  }
  ShareWriter out(w);
  klio::RunSaver(inst, s, nullptr, out, klio::SaverPulls{frames, sound, job});
  out.end(inst);
}

} // namespace klshare
