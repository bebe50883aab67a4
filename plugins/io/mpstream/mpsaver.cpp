// The MPEG saver's run: set-up, the frame loop with its sound segments, and
// the completion that closes every layer in order.
#include "mpsaver.h"

#include "klio.h"
#include "klmpegaudioenc.h"
#include "klmpegmux.h"
#include "klmpegsettings.h"
#include "klmpegvideoenc.h"
#include "klmppacket.h"
#include "klmpwriter.h"
#include "klpcmaudioenc.h"
#include "mpexport.h"
#include "mpstream.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace klmpstream {

namespace ms = klmpegset;

namespace {

Report g_errors;

// --- the real layers -------------------------------------------------------------------

class RealVideo final : public VideoLayer {
public:
  explicit RealVideo(std::unique_ptr<klmpvenc::Encoder> e) : enc(std::move(e)) {}
  int output(Bitstream* out, uint32_t options) override { return enc->setOutput(out, options); }
  int encode(int64_t source, int rendered, const uint8_t* rows, ptrdiff_t pitch, int w, int h, uint32_t fourcc) override
  {
    return enc->encode(source, rendered, rows, pitch, w, h, fourcc);
  }
  bool convert(klmpvenc::Planes& planes, const uint8_t* rows, ptrdiff_t pitch, int w, int h, uint32_t fourcc) override
  {
    enc->convert(planes, rows, pitch, w, h, fourcc);
    return true;
  }
  int encodeConverted(int64_t, int, klmpvenc::Planes& planes) override { return enc->encodeConverted(planes); }
  int smartCheck(const void* reader) override
  {
    const auto* c = static_cast<const klmpstream::Context*>(reader);
    return c ? enc->canUse(c->width, c->height) : 1;
  }
  void finish(int aborted) override { enc->finish(aborted); }

private:
  std::unique_ptr<klmpvenc::Encoder> enc;
};

template <typename E>
class RealAudio final : public AudioLayer {
public:
  explicit RealAudio(std::unique_ptr<E> e) : enc(std::move(e)) {}
  int output(Bitstream* out) override { return enc->setOutput(out); }
  int encode(const void* pcm, size_t bytes) override { return enc->encode(pcm, bytes); }
  void finish(int aborted) override { enc->finish(aborted); }

private:
  std::unique_ptr<E> enc;
};

class RealMux final : public MuxLayer {
public:
  explicit RealMux(std::unique_ptr<klmpmux::Mux> m) : mux(std::move(m)) {}
  int init(Bitstream* file, Bitstream* audio, Bitstream* video) override { return mux->init(file, audio, video); }
  void finish(int aborted) override { mux->finish(aborted); }

private:
  std::unique_ptr<klmpmux::Mux> mux;
};

// --- the run ---------------------------------------------------------------------------

constexpr uint32_t kBGR4 = klmpvenc::kBGR4, kBGR3 = klmpvenc::kBGR3;

struct Run {
  KLInstance* inst;
  KLHostServices* host;
  uint8_t block[ms::kBlockSize] = {};
  std::unique_ptr<VideoLayer> video;
  std::unique_ptr<AudioLayer> audio;
  std::unique_ptr<MuxLayer> mux;
  std::unique_ptr<Fifo> videoFifo, audioFifo;
  std::unique_ptr<FileWriter> file;
  std::vector<uint8_t> pcm;
  int aborted = 1;

  explicit Run(KLInstance* i) : inst(i), host(i->Services) {}

  void say(const char* text) { host->KLSetLocalError(inst, text); }

  // The stored settings block; one that is damaged or foreign reads as the
  // defaults of the chosen type and video mode.
  bool readBlock()
  {
    const ExportFields f = ExportFieldIds();
    uint8_t raw[ms::kBlockSize];
    int32_t count = ms::kBlockSize;
    if (!host->KLParamGetBuffer(inst, f.state, 0, raw, &count)) count = 0;
    const int32_t type = host->KLParamGetLong(inst, f.type, 0);
    const int32_t mode = host->KLParamGetLong(inst, f.mode, 0);
    if (ms::ReadStored(raw, size_t(std::max(count, 0)), type, mode, block) == ms::Read::Failed) {
      g_errors.error("MPEG settings of an unknown type or video mode");
      return false;
    }
    return true;
  }

  // Closes what exists, in order, with the aborted flag.
  void complete()
  {
    pcm = {};
    if (video) video->finish(aborted);
    video.reset();
    if (audio) audio->finish(aborted);
    audio.reset();
    if (mux) mux->finish(aborted);
    mux.reset();
    if (file) {
      file->close(aborted);
      // A layer that met the failure has said so first.
      if (file->failed()) g_errors.error("%s", klio::kWriteError);
    }
    videoFifo.reset();
    audioFifo.reset();
    if (!g_errors.empty()) say(g_errors.text());
    std::string report;
    if (file && klio::KeepExport(inst) && !file->keep(&report)) say(klio::WriteErrorText(report).c_str());
    file.reset();
  }
};

// The layers' work for the frames the loop pulls: each picture's rows and
// each sound segment's samples go into a job, and the jobs are encoded in the
// order they came, on a thread of their own while the loop renders on (the
// layers and the multiplexer they pump see that thread alone until the run
// completes), or at once on the loop's thread. On their way to the encoding
// thread the pictures are turned into the encoder's planes by turning
// threads, several at once, so that the encoding thread only encodes. The
// first job that fails ends the jobs behind it; the loop stops at the next
// frame.
class Encoding {
public:
  struct Job {
    bool sound = false;
    std::vector<uint8_t> bytes; // picture rows, or PCM samples
    size_t top = 0;             // where the top row starts in `bytes`
    ptrdiff_t pitch = 0;
    int width = 0, height = 0;
    uint32_t fourcc = 0;
    int64_t source = -1;
    int rendered = 1;
    klmpvenc::Planes planes; // the rows turned, when `turned`
    bool turned = false;
    enum Stage { kWaiting, kTurning, kReady } stage = kReady;
  };

  Encoding(Run& run, bool threaded) : run_(run), threaded_(threaded)
  {
    if (!threaded_) return;
    // The multiplexer pumps in the thread that set it up; its FIFOs are now
    // written from the encoding thread, which pumps it in its place.
    Pump* pump = CurrentPump();
    worker_ = std::thread([this, pump] {
      CurrentPump() = pump;
      work();
      CurrentPump() = nullptr;
    });
    for (auto& t : turners_) t = std::thread([this] { turn(); });
  }
  ~Encoding() { finish(); }

  // A free job to fill.
  Job& next()
  {
    if (!filling_) {
      std::unique_lock lock(mutex_);
      free_.wait(lock, [&] { return !spare_.empty() || made_ < kAhead + 1; });
      if (!spare_.empty()) {
        filling_ = std::move(spare_.back());
        spare_.pop_back();
      } else {
        filling_ = std::make_unique<Job>();
        ++made_;
      }
    }
    return *filling_;
  }
  void submit()
  {
    if (!filling_) return;
    filling_->turned = false;
    if (!threaded_) {
      if (!failed_ && !encode(*filling_)) failed_ = true;
      return;
    }
    const bool sound = filling_->sound;
    filling_->stage = sound ? Job::kReady : Job::kWaiting;
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(filling_));
    (sound ? ready_ : toTurn_).notify_one();
  }
  bool failed() const { return failed_; }
  // Encodes what is queued and ends the threads.
  void finish()
  {
    if (!worker_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      toTurn_.notify_all();
      ready_.notify_all();
    }
    worker_.join();
    for (auto& t : turners_) t.join();
  }

private:
  // Turning a picture takes most of the time its encoding takes: two
  // turning threads keep ahead of the encoder.
  static constexpr size_t kTurners = 2;
  // Pictures ahead of the encoder: enough to keep every thread busy.
  static constexpr size_t kAhead = 3 + kTurners;

  bool encode(Job& j)
  {
    if (j.sound) return run_.audio->encode(j.bytes.data(), j.bytes.size()) == 0;
    if (j.turned) return run_.video->encodeConverted(j.source, j.rendered, j.planes) == 0;
    return run_.video->encode(j.source, j.rendered, j.bytes.data() + j.top, j.pitch, j.width, j.height, j.fourcc) ==
           0;
  }
  // The first job waiting to be turned; null when none is.
  Job* waiting()
  {
    for (auto& j : queue_)
      if (j->stage == Job::kWaiting) return j.get();
    return nullptr;
  }
  void turn()
  {
    for (;;) {
      Job* j;
      {
        std::unique_lock lock(mutex_);
        toTurn_.wait(lock, [&] { return waiting() || stopping_; });
        j = waiting();
        if (!j) return;
        j->stage = Job::kTurning;
      }
      // The job stays in the queue, and the encoding thread leaves it
      // there, until it is ready.
      j->turned = !failed_ && run_.video->convert(j->planes, j->bytes.data() + j->top, j->pitch, j->width, j->height,
                                                  j->fourcc);
      std::lock_guard lock(mutex_);
      j->stage = Job::kReady;
      ready_.notify_one();
    }
  }
  void work()
  {
    for (;;) {
      std::unique_ptr<Job> j;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] {
          return (!queue_.empty() && queue_.front()->stage == Job::kReady) || (stopping_ && queue_.empty());
        });
        if (queue_.empty()) return;
        j = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!failed_ && !encode(*j)) failed_ = true;
      std::lock_guard lock(mutex_);
      spare_.push_back(std::move(j));
      free_.notify_one();
    }
  }

  Run& run_;
  const bool threaded_;
  std::atomic<bool> failed_{false};
  std::unique_ptr<Job> filling_;
  std::mutex mutex_;
  // Each waits for its own: the loop for a free job, the turning threads for
  // a picture to turn, the encoding thread for the job in front to be ready.
  std::condition_variable free_, toTurn_, ready_;
  std::deque<std::unique_ptr<Job>> queue_;
  std::vector<std::unique_ptr<Job>> spare_;
  size_t made_ = 0;
  bool stopping_ = false;
  std::thread worker_;
  std::thread turners_[kTurners];
};

// The MPEG side of the export loop: each picture, handed-over frame and
// sound segment becomes a job of the encoding. Sound goes in segments of 15
// frames.
class MpegWriter final : public klio::FrameWriter {
public:
  MpegWriter(Run& run, Encoding& encoding, const klio::SaverSettings& s) : run_(run), enc_(encoding), s_(s) {}
  bool open(const std::string&) override { return true; } // the layers are set up already
  void picture(KLPicture* pic) override
  {
    // The picture is stored bottom-up: its last row first, the pitch negated.
    Encoding::Job& job = enc_.next();
    const size_t row = size_t(pic->Width) * 4;
    job.sound = false;
    job.bytes.assign(pic->Pixels32, pic->Pixels32 + row * size_t(std::max<int>(pic->Height, 0)));
    job.top = row * size_t(std::max(pic->Height - 1, 0));
    job.pitch = -ptrdiff_t(row);
    job.width = pic->Width;
    job.height = pic->Height;
    job.fourcc = kBGR4;
    job.source = -1;
    job.rendered = 1;
    enc_.submit();
  }
  void compressed(const void* frame) override
  {
    const KLPassThrough& pt = run_.inst->PassThrough;
    if (pt.Width <= 0 || pt.Height <= 0) return fail();
    const ptrdiff_t pitch = pt.Pitch;
    const ptrdiff_t bytes = std::abs(pitch) / pt.Width;
    uint32_t fourcc;
    if (bytes == 3) {
      fourcc = kBGR3;
      if (frame_ == 0 && run_.video->smartCheck(pt.Reader) != 0) return fail();
    } else if (bytes == 4) {
      fourcc = kBGR4;
    } else {
      return fail();
    }
    // The reader's frame is copied: it is the reader's again at the next pull.
    Encoding::Job& job = enc_.next();
    const auto* rows = static_cast<const uint8_t*>(frame);
    job.sound = false;
    job.bytes.assign(rows, rows + std::abs(pitch) * pt.Height);
    job.top = size_t(std::abs(pitch) * (pt.Height - 1));
    job.pitch = -pitch;
    job.width = pt.Width;
    job.height = pt.Height;
    job.fourcc = fourcc;
    job.source = int64_t(std::trunc((double(frame_) * (1.0 / s_.timebase) + s_.start) * s_.timebase));
    job.rendered = 0;
    enc_.submit();
  }
  void sound(const void* pcm, int32_t bytes) override
  {
    if (bytes <= 0) {
      run_.say("Sound conversion failed.");
      return fail();
    }
    Encoding::Job& job = enc_.next();
    job.sound = true;
    try {
      job.bytes.assign(static_cast<const uint8_t*>(pcm), static_cast<const uint8_t*>(pcm) + bytes);
    } catch (const std::bad_alloc&) {
      run_.say("No memory");
      return fail();
    }
    enc_.submit();
  }
  void endFrame() override { ++frame_; }
  void close() override {}
  bool failed() const override { return failed_ || enc_.failed(); }
  int soundFrames() const override { return 15; }

private:
  void fail() { failed_ = true; }

  Run& run_;
  Encoding& enc_;
  const klio::SaverSettings& s_;
  int64_t frame_ = 0;
  bool failed_ = false;
};

// The export's pixel aspect: the picture stream's, else the instance's.
double pixelAspect(KLInstance* inst, KLMedia* media)
{
  const double a = klio::MediaDouble(inst, media, 0, "aspect");
  return a > 0 ? a : inst->PixelAspect;
}

std::unique_ptr<FileWriter> openFile(const std::string& path)
{
  return FileWriter::create(path, 65536);
}

void save(KLInstance* inst, KLMedia* media, KLFrameSource frames, KLSoundSource soundSource, void* job)
{
  g_errors.clear();
  Run run(inst);
  klio::SaverSettings s;
  if (!klio::ReadSaverSettings(inst, media, "mpg", &s)) return;
  const double fps = s.timebase;
  if (!(fps >= 23 && fps <= 30.5)) {
    char text[64];
    std::snprintf(text, sizeof text, "Invalid frame rate for MPEG: %.3f fps\n", fps);
    run.say(text);
    return;
  }
  const bool withSound = frames && soundSource;
  SaverLayers& layers = Layers();

  auto setUp = [&]() -> bool {
    if (!run.readBlock()) return false;
    const int32_t type = ms::GetInt(run.block, ms::kMpegType);
    ms::SetInt(run.block, ms::kWidth, s.width);
    ms::SetInt(run.block, ms::kHeight, s.height);
    ms::WriteFieldMode(run.block, s.fields);
    // The file shows the picture with the shape the export gives it.
    ms::WriteAspect(run.block, type, s.width, s.height, pixelAspect(inst, media));
    run.video = layers.video(&g_errors, run.block);
    if (!run.video) return false;
    Bitstream* out = nullptr;
    if (withSound) {
      run.videoFifo = layers.fifo(0x200000, 4097);
      if (!run.videoFifo) return run.say("MPEG fifo init failure"), false;
      out = run.videoFifo->writeSide();
    } else {
      run.file = openFile(s.path);
      if (!run.file) return run.say("Output file open error"), false;
      out = run.file.get();
    }
    if (run.video->output(out, withSound ? uint32_t(klmpvenc::kFramedPackets) : 0u) != 0) return false;
    if (!withSound) return true;

    const int rate = int(inst->SampleRate);
    if (rate != 32000 && rate != 44100 && rate != 48000) return run.say("Audio rate not supported"), false;
    // The audio record's second word carries the MPEG type; the encoder is
    // handed a copy that says Layer II.
    uint8_t record[klmpaenc::kRecordSize];
    std::memcpy(record, run.block + ms::kAudioRecord, sizeof record);
    ms::SetInt(record, klmpaenc::kLayer, 2);
    const bool pcm = type == ms::kDvd;
    run.audio = layers.audio(&g_errors, record, int(inst->Channels), rate, pcm);
    if (!run.audio)
      return run.say(pcm ? "Can't allocate PCM Audio encoder" : "Can't allocate MPEG Audio encoder"), false;
    run.audioFifo = layers.fifo(0x100000, 4097);
    if (!run.audioFifo) return run.say("MPEG fifo init failure"), false;
    if (run.audio->output(run.audioFifo->writeSide()) != 0) return run.say("xxxOutAudioInit() failed"), false;
    run.mux = layers.mux(&g_errors, run.block + ms::kMuxRecord);
    if (!run.mux) return run.say("Memory allocation failure"), false;
    run.file = openFile(s.path);
    if (!run.file) return run.say("Output file open error"), false;
    if (run.mux->init(run.file.get(), run.audioFifo->readSide(), run.videoFifo->readSide()) != 0)
      return run.say("mpegOutMuxInit() failed"), false;
    return true;
  };
  if (!setUp()) {
    run.complete();
    return;
  }

  const int64_t count = s.frameCount();
  Encoding encoding(run, !klio::ExportOnOneThread());
  MpegWriter out(run, encoding, s);
  klio::SaverSettings loop = s;
  loop.rate = int32_t(inst->SampleRate);
  loop.channels = int32_t(inst->Channels);
  loop.bps = 2;
  const int64_t written = klio::RunSaver(inst, loop, "MPEG", out, {frames, withSound ? soundSource : nullptr, job});
  encoding.finish();
  // Complete when the loop sent every frame it counted and each was taken.
  if (written == count && !out.failed()) run.aborted = 0;
  run.complete();
}


} // namespace

const Report& SaverErrors() { return g_errors; }

SaverLayers RealLayers()
{
  SaverLayers l;
  l.video = [](Report* r, const uint8_t* block) -> std::unique_ptr<VideoLayer> {
    auto e = klmpvenc::Encoder::create(r, block);
    return e ? std::make_unique<RealVideo>(std::move(e)) : nullptr;
  };
  l.audio = [](Report* r, const uint8_t* record, int channels, int rate, bool pcm) -> std::unique_ptr<AudioLayer> {
    if (pcm) {
      auto e = klpcmenc::Encoder::create(r, record, channels, rate);
      return e ? std::make_unique<RealAudio<klpcmenc::Encoder>>(std::move(e)) : nullptr;
    }
    auto e = klmpaenc::Encoder::create(r, record, channels, rate);
    return e ? std::make_unique<RealAudio<klmpaenc::Encoder>>(std::move(e)) : nullptr;
  };
  l.mux = [](Report* r, const uint8_t* record) -> std::unique_ptr<MuxLayer> {
    auto m = klmpmux::Mux::create(r, record);
    return m ? std::make_unique<RealMux>(std::move(m)) : nullptr;
  };
  l.fifo = [](size_t capacity, size_t reserve) { return Fifo::create(capacity, reserve); };
  return l;
}

SaverLayers& Layers()
{
  static SaverLayers layers = RealLayers();
  return layers;
}

void SaveVideoAudio(KLInstance* inst, KLMedia* media, KLFrameSource frames, KLSoundSource sound, void* job)
{
  save(inst, media, frames, sound, job);
}

void SaveVideo(KLInstance* inst, KLMedia* media, KLFrameSource frames, void* job)
{
  save(inst, media, frames, nullptr, job);
}

} // namespace klmpstream
