// The DV AVI exports: frames encoded (or copied when handed over) into a
// type-1 writer, one file or a run of pieces with their index.
#include "dvchain.h"

#include "frx.h"
#include "kldvcodec.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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
//
// Encoding and writing run on a thread of their own while the export renders
// the next frames: each frame's picture (or handed-over bytes) and sound are
// copied into a slot and the slots are taken in order, so the files get the
// bytes a run on one thread writes. The first failure ends the frames behind
// it; the export learns of it a frame or two later and stops there.
class Output : public klio::FrameWriter {
public:
  Output(const klio::SaverSettings& s, uint32_t framesPerPiece, bool threaded)
      : s_(s), perPiece_(framesPerPiece), threaded_(threaded), enc_(threaded ? 0 : 1)
  {
  }
  ~Output() override { stop(); }
  std::string error; // read once the frames are closed

  bool open(const std::string& path) override
  {
    bool ok;
    if (perPiece_ == 0) {
      ok = openPiece(path);
    } else {
      // Multi-file: the path is the index, written in binary with explicit
      // CR LF line ends.
      indexFile_ = std::make_unique<KLSafeFile>(path.c_str(), KLSafeRole::Export);
      index_ = indexFile_->file();
      ok = index_ != nullptr;
      if (ok && std::fputs("FRXD\r\n", index_) < 0) indexFailed();
    }
    if (ok && threaded_) worker_ = std::thread([this] { work(); });
    return ok;
  }
  void picture(KLPicture* pic) override
  {
    Frame& f = filling();
    f.kind = Frame::Picture;
    // Turned into the encoder's planes here, while the writing thread codes
    // the frames before: the same bytes, less of the frame's time on that
    // thread. A picture of another size than the export's is not coded.
    const size_t row = size_t(pic->Width) * 4;
    f.coded = pic->Pixels32 && pic->Width == s_.width && pic->Height == s_.height &&
              f.planes.fill(pic->Pixels32 + row * size_t(pic->Height - 1), -ptrdiff_t(row), s_.width, s_.height);
  }
  void compressed(const void* frame) override
  {
    Frame& f = filling();
    f.kind = Frame::Compressed;
    const auto* bytes = static_cast<const uint8_t*>(frame);
    f.bytes.assign(bytes, bytes + kldv::frameBytes(s_.width, s_.height));
  }
  void sound(const void* pcm, int32_t bytes) override
  {
    Frame& f = filling();
    f.sound = true;
    const auto* p = static_cast<const uint8_t*>(pcm);
    f.pcm.assign(p, p + std::max(bytes, 0));
  }
  void endFrame() override
  {
    if (!filling_) return;
    if (!threaded_) {
      write(*filling_);
      filling_->clear();
      return;
    }
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(filling_));
    changed_.notify_all();
  }
  void close() override
  {
    stop();
    closePiece();
    if (index_ && !indexFile_->close()) indexFailed();
    index_ = nullptr;
  }
  bool failed() const override { return failed_; }
  // Puts the pieces and the index under their names, all or none; false
  // when they did not all reach the disk, with what could not be put back
  // in the report.
  bool keep(std::string* report)
  {
    std::vector<KLSafeFile*> files;
    for (const auto& f : done_) files.push_back(f.get());
    if (indexFile_) files.push_back(indexFile_.get());
    return !files.empty() &&
           (KLSafeCommitAll(files.data(), files.size(), report) || files[0]->placement().finished());
  }

private:
  struct Frame {
    enum Kind { None, Picture, Compressed } kind = None;
    kldv::Planes planes;        // the picture
    bool coded = false;         // planes holds it
    std::vector<uint8_t> bytes; // a DV frame handed over
    bool sound = false;
    std::vector<uint8_t> pcm;
    void clear()
    {
      kind = None;
      sound = false;
    }
  };
  // Frames rendered ahead of the one being written: enough to keep both
  // threads busy, few enough that a failure stops the export soon.
  static constexpr size_t kAhead = 3;

  // The slot the export fills next: one written before, once the writer is
  // done with it.
  Frame& filling()
  {
    if (filling_) return *filling_;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !spare_.empty() || made_ < kAhead + 1 || !threaded_; });
    if (!spare_.empty()) {
      filling_ = std::move(spare_.back());
      spare_.pop_back();
    } else {
      filling_ = std::make_unique<Frame>();
      ++made_;
    }
    return *filling_;
  }
  void work()
  {
    for (;;) {
      std::unique_ptr<Frame> f;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) return;
        f = std::move(queue_.front());
        queue_.pop_front();
      }
      write(*f);
      f->clear();
      std::lock_guard lock(mutex_);
      spare_.push_back(std::move(f));
      changed_.notify_all();
    }
  }
  // Writes what is queued and ends the writing thread.
  void stop()
  {
    if (!worker_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    worker_.join();
  }
  // One frame into the file: what the one-thread run does per frame.
  void write(Frame& f)
  {
    if (failed_) return;
    guard([&] {
      if (f.kind == Frame::Picture) {
        if (ready() && f.coded) enc_.encode(f.planes, audio_.buffer(), kldv::frameBytes(s_.width, s_.height));
      } else if (f.kind == Frame::Compressed) {
        if (ready()) std::memcpy(audio_.buffer(), f.bytes.data(), f.bytes.size());
      }
      if (f.sound && writer_) {
        audio_.frame = audio_.buffer();
        audio_.insertAudio(f.pcm.data(), int32_t(f.pcm.size()), s_.rate);
      }
      if (!writer_) return;
      klio::DvWriteTimecode(audio_.buffer(), frame_++);
      writer_->writeFrame(audio_);
      if (perPiece_ && writer_ && ++inPiece_ == perPiece_) closePiece();
    });
    if (!error.empty()) failed_ = true;
  }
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
    bool whole = false;
    guard([&] {
      writer_->finish();
      writer_->close();
      done_.push_back(writer_->release());
      whole = true;
    });
    writer_.reset();
    if (index_ && whole) {
      struct stat st {};
      const long long size = ::stat(done_.back()->tempName().c_str(), &st) == 0 ? (long long)st.st_size : 0;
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
  const bool threaded_;
  int piece_ = 0;
  int64_t frame_ = 0;
  FILE* index_ = nullptr;
  std::unique_ptr<KLSafeFile> indexFile_;
  // The pieces written whole, beside their names until the export keeps them.
  std::vector<std::unique_ptr<KLSafeFile>> done_;
  std::string piecePath_;
  std::unique_ptr<DvAviType1Writer> writer_;
  kldv::Encoder enc_;
  klio::DvFrameAudio audio_;

  std::atomic<bool> failed_{false};
  std::unique_ptr<Frame> filling_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Frame>> queue_;
  std::vector<std::unique_ptr<Frame>> spare_;
  size_t made_ = 0;
  bool stopping_ = false;
  std::thread worker_;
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
  Output out(s, perPiece, !klio::ExportOnOneThread());
  klio::SaverSettings run = s;
  run.path = path;
  klio::RunSaver(inst, run, "DVAV", out, pulls);
  if (!out.error.empty()) inst->Services->KLSetLocalError(inst, out.error.c_str());
  std::string report;
  if (klio::KeepExport(inst) && !out.keep(&report))
    inst->Services->KLSetLocalError(inst, klio::WriteErrorText(report).c_str());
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
