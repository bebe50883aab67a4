// The writer over libavformat and libavcodec: the file's own I/O over the
// caller's descriptor, the encoders of each kind with their settings, the
// conversion of pictures and sound, and the encoding thread.
#include "klavwriter.h"
#include "klnormalprio.h"
#include "klpixelscale.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace klavw {

namespace {

// Indexed by the numeric value of Kind, as the table in candidates() is. A new kind needs its row
// at the same place in both.
constexpr KindInfo kInfo[] = {
    {"MP4 \xE2\x80\x93 H.264 + AAC", "mp4"},
    {"WebM \xE2\x80\x93 VP9 + Opus", "webm"},
    {"WebM \xE2\x80\x93 AV1 + Opus", "webm"},
    {"MOV \xE2\x80\x93 ProRes 422", "mov"},
};

struct Candidates {
  // In order of preference. Unused places are null, which findEncoder answers with null, so the
  // search can walk the whole array.
  const char* video[2];
  const char* videoWhat; // what a user installs when none is there
  const char* audio;
  const char* container;
};
const Candidates& candidates(Kind k)
{
  static const Candidates c[] = {
      {{"libx264", nullptr}, "H.264 encoder (libx264)", "aac", "mp4"},
      {{"libvpx-vp9", nullptr}, "VP9 encoder (libvpx-vp9)", "libopus", "webm"},
      {{"libsvtav1", "libaom-av1"}, "AV1 encoder (libsvtav1 or libaom)", "libopus", "webm"},
      {{"prores_ks", nullptr}, "ProRes encoder (prores_ks)", "pcm_s16le", "mov"},
  };
  return c[int(k)];
}

std::string avText(int err)
{
  // Zeroed first, so the result is a terminated string whatever av_strerror does.
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof text);
  return text;
}

// --- the file's own I/O -------------------------------------------------------------

// Writes and reads go straight to the descriptor at a position of their own:
// the muxer's buffer is the only one, and what it flushed is in the file
// when the MP4 index is moved and the file is read back.
struct FileIo {
  // Borrowed from the caller: nothing here closes it.
  int fd = -1;
  int64_t pos = 0;
  // The furthest end written through this object. A reader made by openBack starts at 0 and relies
  // on fstat instead.
  int64_t size = 0;
  int error = 0; // the errno of the first failed write
};

// Writes the whole block or fails. If pwrite takes 40000 of 65536 bytes, the loop goes on with the
// remaining 25536 at pos + 40000.
int writeIo(void* opaque, uint8_t* buf, int bytes)
{
  auto* io = static_cast<FileIo*>(opaque);
  // An error sticks: later blocks are refused with the same code, so nothing is written after a
  // gap.
  if (io->error) return AVERROR(io->error);
  int done = 0;
  while (done < bytes) {
    const ssize_t n = ::pwrite(io->fd, buf + done, size_t(bytes - done), io->pos + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes no bytes sets no errno, so it is reported as a full disk instead of
      // looping forever.
      io->error = n < 0 ? errno : ENOSPC;
      return AVERROR(io->error);
    }
    done += int(n);
  }
  io->pos += bytes;
  // The muxer also seeks back to patch earlier bytes, and such a write must not shrink the known
  // size.
  io->size = std::max(io->size, io->pos);
  return bytes;
}

// May return fewer bytes than asked for, which libavformat accepts. The end of the file has to be
// reported as AVERROR_EOF, not as 0.
int readIo(void* opaque, uint8_t* buf, int bytes)
{
  auto* io = static_cast<FileIo*>(opaque);
  for (;;) {
    const ssize_t n = ::pread(io->fd, buf, size_t(bytes), io->pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR_EOF;
    io->pos += n;
    return int(n);
  }
}

// The file's size as the system has it, without moving the descriptor's
// offset, which the caller's stream shares.
int64_t fileSize(const FileIo* io)
{
  struct stat st;
  return ::fstat(io->fd, &st) == 0 ? std::max<int64_t>(st.st_size, io->size) : AVERROR(errno);
}

int64_t seekIo(void* opaque, int64_t offset, int whence)
{
  auto* io = static_cast<FileIo*>(opaque);
  // This is a question about the size, not a move, so pos stays as it is.
  if (whence & AVSEEK_SIZE) return fileSize(io);
  int64_t at;
  // AVSEEK_FORCE is only a hint that may be combined with whence. It is masked off so that the
  // plain values match.
  switch (whence & ~AVSEEK_FORCE) {
  case SEEK_SET: at = offset; break;
  case SEEK_CUR: at = io->pos + offset; break;
  case SEEK_END: {
    const int64_t end = fileSize(io);
    if (end < 0) return end;
    at = end + offset;
    break;
  }
  default: return AVERROR(EINVAL);
  }
  // pos changes only after this check, so a refused seek leaves the position where it was.
  if (at < 0) return AVERROR(EINVAL);
  io->pos = at;
  return at;
}

constexpr int kIoBuffer = 1 << 16;

AVIOContext* newIo(FileIo* io, bool write)
{
  // The buffer must come from av_malloc because libavformat may free it and put another in its
  // place.
  auto* buf = static_cast<uint8_t*>(av_malloc(kIoBuffer));
  if (!buf) return nullptr;
  AVIOContext* pb = avio_alloc_context(buf, kIoBuffer, write ? 1 : 0, io, write ? nullptr : readIo,
                                       write ? writeIo : nullptr, seekIo);
  // Without a context nobody has taken over the buffer, so it is freed here. The FileIo stays the
  // caller's in either case.
  if (!pb) av_free(buf);
  return pb;
}

void freeIo(AVIOContext** pb)
{
  if (!*pb) return;
  // avio_context_free leaves the buffer alone, so it goes first. It is taken from the context, not
  // from a remembered pointer, since libavformat may have replaced it.
  av_freep(&(*pb)->buffer);
  avio_context_free(pb);
}

// The muxer reopens its file to read it back (MP4's index to the front):
// it gets a reader of the same descriptor, never a path.
int openBack(AVFormatContext* s, AVIOContext** pb, const char*, int flags, AVDictionary**)
{
  // Pure reading is the one mode granted; a request to open something for writing is turned down.
  if (!(flags & AVIO_FLAG_READ) || (flags & AVIO_FLAG_WRITE)) return AVERROR(EPERM);
  auto* io = new (std::nothrow) FileIo;
  if (!io) return AVERROR(ENOMEM);
  // A FileIo of its own gives the reader a separate position starting at 0, so reading back does
  // not disturb where the muxer writes. s->opaque is the writer's io_, set in open().
  io->fd = static_cast<FileIo*>(s->opaque)->fd;
  *pb = newIo(io, false);
  if (!*pb) {
    delete io;
    return AVERROR(ENOMEM);
  }
  return 0;
}

int closeBack(AVFormatContext*, AVIOContext* pb)
{
  if (!pb) return 0;
  // Undoes openBack: its FileIo was allocated there. The writer's own context goes through freeIo
  // in release() instead, because its FileIo is a member.
  delete static_cast<FileIo*>(pb->opaque);
  freeIo(&pb);
  return 0;
}

// --- encoders -----------------------------------------------------------------------

const AVCodec* findEncoder(const char* name) { return name ? avcodec_find_encoder_by_name(name) : nullptr; }

// ProRes gets 10-bit 4:2:2, the others 8-bit 4:2:0. The size check in open() depends on this
// choice.
AVPixelFormat pictureFormat(Kind k) { return k == Kind::MovProRes ? AV_PIX_FMT_YUV422P10LE : AV_PIX_FMT_YUV420P; }

// Constant-quality values, best first, and speed settings, fastest first.
constexpr int kX264Crf[kQualityLevels] = {16, 20, 23, 28};
constexpr const char* kX264Preset[kSpeeds] = {"veryfast", "faster", "medium", "slow"};
// Each encoder has its own quality scale, so the numbers of different tables do not compare.
constexpr int kVp9Crf[kQualityLevels] = {18, 24, 31, 40};
constexpr int kVp9CpuUsed[kSpeeds] = {5, 4, 2, 1};
constexpr int kAv1Crf[kQualityLevels] = {20, 28, 35, 45};
constexpr int kSvtPreset[kSpeeds] = {12, 10, 8, 6};
constexpr int kAomCpuUsed[kSpeeds] = {8, 6, 4, 3};

// Brings a setting outside the table to the nearest end: with four entries, 7 becomes 3 and -1
// becomes 0.
int clampIndex(int v, int count) { return std::clamp(v, 0, count - 1); }

// The encoder's own settings for the user's choices.
void videoOptions(const Settings& s, const AVCodec* codec, AVCodecContext* c, AVDictionary** opts)
{
  const int q = clampIndex(s.quality, kQualityLevels), sp = clampIndex(s.speed, kSpeeds);
  const bool byRate = s.rateMode == RateMode::BitRate;
  // The setting is in thousands of bits per second: 8000 becomes 8000000. Zero or less counts as
  // 1. ProRes takes no target, as its profile decides the rate.
  if (byRate && s.kind != Kind::MovProRes) c->bit_rate = int64_t(std::max(s.bitRate, 1)) * 1000;
  const std::string name = codec->name;
  if (name == "libx264") {
    av_dict_set(opts, "profile", "high", 0);
    av_dict_set(opts, "preset", kX264Preset[sp], 0);
    if (!byRate) av_dict_set_int(opts, "crf", kX264Crf[q], 0);
  } else if (name == "libvpx-vp9") {
    av_dict_set(opts, "deadline", "good", 0);
    av_dict_set_int(opts, "cpu-used", kVp9CpuUsed[sp], 0);
    av_dict_set_int(opts, "row-mt", 1, 0);
    if (!byRate) {
      av_dict_set_int(opts, "crf", kVp9Crf[q], 0);
      // With a bit rate left standing, libvpx would treat it as a ceiling on the quality mode.
      // Zero makes it purely constant quality, and the libaom branch does the same.
      c->bit_rate = 0;
    }
  } else if (name == "libsvtav1") {
    av_dict_set_int(opts, "preset", kSvtPreset[sp], 0);
    if (!byRate) av_dict_set_int(opts, "crf", kAv1Crf[q], 0);
  } else if (name == "libaom-av1") {
    av_dict_set_int(opts, "cpu-used", kAomCpuUsed[sp], 0);
    av_dict_set_int(opts, "row-mt", 1, 0);
    if (!byRate) {
      av_dict_set_int(opts, "crf", kAv1Crf[q], 0);
      c->bit_rate = 0;
    }
  } else if (name == "prores_ks") {
    av_dict_set(opts, "profile", "standard", 0);
    av_dict_set(opts, "vendor", "apl0", 0);
  }
}

// The first rate the encoder takes at or above the wanted one (or its
// highest); the wanted one when it takes any.
int soundRate(const AVCodec* codec, int wanted)
{
  // Opus works at 48000 internally, so sound at 44100, for instance, is resampled by swr_ before
  // it reaches the encoder.
  if (std::strcmp(codec->name, "libopus") == 0) return 48000;
  if (!codec->supported_samplerates) return wanted;
  int above = 0, highest = 0;
  // The list ends with 0 and may be in any order. With 96000, 64000 and 48000 listed, a wanted
  // 50000 gives 64000 and a wanted 192000 gives 96000.
  for (const int* r = codec->supported_samplerates; *r; ++r) {
    if (*r == wanted) return wanted;
    if (*r > wanted && (above == 0 || *r < above)) above = *r;
    highest = std::max(highest, *r);
  }
  return above ? above : highest ? highest : wanted;
}

// Takes the first float format listed, planar or not, then the encoder's first format. An encoder
// without a list gets 16-bit samples.
AVSampleFormat soundFormat(const AVCodec* codec)
{
  if (!codec->sample_fmts) return AV_SAMPLE_FMT_S16;
  for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
    if (*f == AV_SAMPLE_FMT_FLTP || *f == AV_SAMPLE_FMT_FLT) return *f;
  return codec->sample_fmts[0];
}

// --- the writer ---------------------------------------------------------------------

struct Job {
  // Tells work() which of the fields below count. Jobs are reused, so the fields of the other kind
  // may still hold old values.
  bool sound = false;
  std::vector<uint8_t> bytes; // picture rows top first, or PCM
  ptrdiff_t pitch = 0;
  // Sample frames, one sample for each channel, not encoder frames.
  size_t frames = 0;
  // In units of 1/stampRate second. Negative means none was given.
  int64_t stamp = -1;
};

// The caller's thread copies each picture or block of sound into a Job and queues it; the encoding
// thread converts it, sends it to its encoder and hands the packets to the muxer, which writes
// through io_. Without a thread, submit() does that work directly. The order is open(), then
// picture() and sound(), then finish(), which joins the thread and writes what the encoders still
// hold. The first failure is kept, and later work is skipped.
class AvWriter final : public Writer {
public:
  ~AvWriter() override
  {
    // The thread has to end first, since it uses the contexts that release() frees. Jobs still
    // queued are encoded before it ends, but no trailer is written unless finish() ran.
    stopThread();
    release();
  }

  bool open(const Settings& s, int fd, std::string* error);

  void picture(const uint8_t* top, ptrdiff_t pitch, int64_t stamp = -1) override
  {
    if (failed()) return;
    Job& j = next();
    j.sound = false;
    j.stamp = stamp;
    const size_t row = size_t(s_.width) * 4;
    j.bytes.resize(row * size_t(s_.height));
    // Copied row by row, so the caller's buffer is free again on return. The pitch may be negative
    // for a picture stored bottom up: top then points at the last row in memory.
    for (int y = 0; y < s_.height; ++y) std::memcpy(j.bytes.data() + row * y, top + pitch * y, row);
    j.pitch = ptrdiff_t(row);
    submit();
  }

  void sound(const int16_t* pcm, size_t frames) override
  {
    if (failed() || !audio_ || frames == 0) return;
    Job& j = next();
    j.sound = true;
    // Two bytes a sample: 1024 stereo frames are 4096 bytes.
    const size_t bytes = frames * size_t(s_.channels) * 2;
    j.bytes.assign(reinterpret_cast<const uint8_t*>(pcm), reinterpret_cast<const uint8_t*>(pcm) + bytes);
    j.frames = frames;
    submit();
  }

  bool finish() override
  {
    stopThread();
    // A second call only reports the outcome, because the trailer must not be written twice.
    if (finished_) return !failed();
    finished_ = true;
    if (!failed()) {
      // The thread is gone by now, so this runs on the caller's. The sound tail must reach its
      // encoder before that is told the stream ended, and both encoders must be empty before the
      // trailer closes the file.
      flushSound(true);
      if (!failed()) drain(video_, vst_, nullptr);
      if (audio_ && !failed()) drain(audio_, ast_, nullptr);
      if (!failed()) {
        const int r = av_write_trailer(fmt_);
        if (r < 0) fail("Writing the file's index failed", r);
      }
      // Buffered bytes may fail to reach the disk without the muxer's result saying so. fail()
      // takes its text from io_.error in this case.
      if (!failed() && io_.error) fail("", AVERROR(io_.error));
    }
    return !failed();
  }

  bool failed() const override { return failed_.load(); }
  std::string error() const override
  {
    std::lock_guard g(errorLock_);
    return error_;
  }
  bool writeFailed() const override { return io_.error != 0; }

private:
  void fail(const std::string& what, int err)
  {
    {
      std::lock_guard g(errorLock_);
      // Keeps the first failure, as later ones tend to be its consequences.
      if (failed_) return;
      // A failed write surfaces as some muxer error, so the system's reason takes precedence over
      // the text passed in.
      if (io_.error) {
        error_ = std::string("File write error: ") + std::strerror(io_.error);
      } else {
        error_ = what;
        if (err < 0) error_ += ": " + avText(err);
      }
    }
    // Set after the text, so whoever sees failed() return true also finds error() filled in.
    failed_ = true;
  }

  // --- the queue ---

  Job& next()
  {
    // In unthreaded mode submit() leaves the job in place, so the same one serves each time.
    if (!filling_) {
      std::unique_lock lock(mutex_);
      // This is what holds the caller back: with four jobs made and none spare, it waits until the
      // thread has finished one. Memory therefore stays at four jobs, however slow the encoder is.
      free_.wait(lock, [&] { return !spare_.empty() || made_ < kAhead; });
      if (!spare_.empty()) {
        // A recycled job keeps its buffer's capacity, so pictures of the same size need no new
        // allocation.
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
    if (!threaded_) {
      if (!failed()) work(*filling_);
      return;
    }
    std::lock_guard lock(mutex_);
    // The move leaves filling_ null, which makes the following next() fetch another job.
    queue_.push_back(std::move(filling_));
    ready_.notify_one();
  }

  void run()
  {
    for (;;) {
      std::unique_ptr<Job> j;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        // Checked after the wait, and only for an empty queue, so jobs queued before the stop are
        // still worked off.
        if (queue_.empty()) return;
        j = std::move(queue_.front());
        queue_.pop_front();
      }
      // After a failure jobs are no longer encoded but still go back to spare_, or a caller
      // waiting in next() would never wake.
      if (!failed()) work(*j);
      std::lock_guard lock(mutex_);
      spare_.push_back(std::move(j));
      free_.notify_one();
    }
  }

  void stopThread()
  {
    // Not joinable when no thread was started or it has already been joined, so finish() followed
    // by the destructor is fine.
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      // Changed under the mutex, so the thread cannot miss it between testing its condition and
      // going to sleep.
      stopping_ = true;
      ready_.notify_all();
    }
    thread_.join();
  }

  // --- the work of one job, on the encoding thread ---

  void work(Job& j)
  {
    if (j.sound) {
      addSound(j);
      return;
    }
    // The rows are exactly as long as their pixels: libswscale reads them
    // through padded rows.
    const uint8_t* src[4] = {j.bytes.data(), nullptr, nullptr, nullptr};
    const int pitch[4] = {int(j.pitch), 0, 0, 0};
    // The encoder may still hold a reference to the previous picture's data. This gives frame_ a
    // fresh buffer in that case, so the old picture is not overwritten.
    if (av_frame_make_writable(frame_) < 0) return fail("No memory for a picture", AVERROR(ENOMEM));
    if (!pad_.run(sws_, AV_PIX_FMT_BGRA, s_.width, s_.height, src, pitch, AVPixelFormat(frame_->format), s_.width,
                  s_.height, frame_->data, frame_->linesize))
      return fail("No memory for a picture", AVERROR(ENOMEM));
    // Counted in the encoder's time base: without stamps at 30000/1001 pictures a second, picture
    // 30 gets 30, which is 1.001 seconds.
    frame_->pts = s_.stampRate > 0 && j.stamp >= 0 ? j.stamp : pictures_;
    ++pictures_;
    if (s_.fields) {
      frame_->interlaced_frame = 1;
      // 1 means the top field comes first, another non-zero value the bottom field. openVideo
      // tells the encoder the same.
      frame_->top_field_first = s_.fields == 1;
    }
    send(video_, vst_, frame_);
  }

  void addSound(const Job& j)
  {
    const uint8_t* in[1] = {j.bytes.data()};
    // An upper bound that includes what the resampler still holds from earlier calls; swr_convert
    // returns the true count.
    const int room = swr_get_out_samples(swr_, int(j.frames));
    if (room < 0) return fail("Sound conversion failed", room);
    uint8_t** out = nullptr;
    // At least one sample is allocated, because a request for none would fail.
    if (av_samples_alloc_array_and_samples(&out, nullptr, audio_->ch_layout.nb_channels, std::max(room, 1),
                                           audio_->sample_fmt, 0) < 0)
      return fail("No memory for sound", AVERROR(ENOMEM));
    const int got = swr_convert(swr_, out, room, in, int(j.frames));
    if (got < 0) fail("Sound conversion failed", got);
    else if (got > 0 && av_audio_fifo_write(fifo_, reinterpret_cast<void**>(out), got) < got)
      fail("No memory for sound", AVERROR(ENOMEM));
    // One allocation holds the samples of every channel and a second one the array of pointers,
    // hence two frees.
    av_freep(&out[0]);
    av_freep(&out);
    if (!failed()) flushSound(false);
  }

  // Sends whole encoder frames from the FIFO; at the end also what the
  // resampler holds and the last, shorter frame.
  void flushSound(bool last)
  {
    if (!audio_) return;
    if (last) {
      // With no new input this is the bound for what remains inside the resampler. The null input
      // below makes it give that out.
      const int room = swr_get_out_samples(swr_, 0);
      if (room > 0) {
        uint8_t** out = nullptr;
        if (av_samples_alloc_array_and_samples(&out, nullptr, audio_->ch_layout.nb_channels, room,
                                               audio_->sample_fmt, 0) >= 0) {
          const int got = swr_convert(swr_, out, room, nullptr, 0);
          if (got > 0) av_audio_fifo_write(fifo_, reinterpret_cast<void**>(out), got);
          av_freep(&out[0]);
          av_freep(&out);
        }
      }
    }
    // PCM encoders report 0 because they take any length, so 1024 is used for them.
    const int size = audio_->frame_size > 0 ? audio_->frame_size : 1024;
    // With frames of 1024 and 2500 samples waiting, two frames go out and 452 samples stay for the
    // next call. At the end those 452 become the short last frame.
    while (!failed() && (av_audio_fifo_size(fifo_) >= size || (last && av_audio_fifo_size(fifo_) > 0))) {
      const int n = std::min(size, av_audio_fifo_size(fifo_));
      AVFrame* f = av_frame_alloc();
      if (!f) return fail("No memory for sound", AVERROR(ENOMEM));
      f->nb_samples = n;
      f->format = audio_->sample_fmt;
      f->sample_rate = audio_->sample_rate;
      av_channel_layout_copy(&f->ch_layout, &audio_->ch_layout);
      // Allocates according to the sample count, format and layout, so they have to be set before
      // it.
      if (av_frame_get_buffer(f, 0) < 0) {
        av_frame_free(&f);
        return fail("No memory for sound", AVERROR(ENOMEM));
      }
      av_audio_fifo_read(fifo_, reinterpret_cast<void**>(f->data), n);
      // Counted in samples, matching the encoder's time base of one over the sample rate.
      f->pts = samples_;
      samples_ += n;
      send(audio_, ast_, f);
      av_frame_free(&f);
    }
  }

  void send(AVCodecContext* c, AVStream* st, AVFrame* f)
  {
    const int r = avcodec_send_frame(c, f);
    if (r < 0) return fail(std::string("Encoding failed (") + c->codec->name + ")", r);
    // Emptying the encoder after each frame keeps it ready for the next one, so avcodec_send_frame
    // does not refuse it with EAGAIN.
    drain(c, st, f);
  }

  // Writes every packet the encoder has ready; with no frame given, first
  // tells it that the stream ended.
  void drain(AVCodecContext* c, AVStream* st, const AVFrame* sent)
  {
    if (!sent) {
      const int r = avcodec_send_frame(c, nullptr);
      // AVERROR_EOF means the encoder had already been told, which does no harm.
      if (r < 0 && r != AVERROR_EOF) return fail(std::string("Encoding failed (") + c->codec->name + ")", r);
    }
    for (;;) {
      const int r = avcodec_receive_packet(c, packet_);
      // EAGAIN means it wants more input, AVERROR_EOF that everything is out. Both end the loop
      // normally.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0) return fail(std::string("Encoding failed (") + c->codec->name + ")", r);
      // A picture lasts one frame, whatever the encoder says: WebM keeps
      // the last one's length only from the packet.
      if (c == video_ && packet_->duration <= 0) packet_->duration = 1;
      // The muxer may have chosen another time base in avformat_write_header. With WebM's
      // milliseconds, 30 in units of 1001/30000 second becomes 1001.
      av_packet_rescale_ts(packet_, c->time_base, st->time_base);
      packet_->stream_index = st->index;
      // The muxer may hold packets back to order sound and pictures by time; av_write_trailer
      // writes the rest. The call takes over the packet's data, so packet_ can be reused.
      const int w = av_interleaved_write_frame(fmt_, packet_);
      av_packet_unref(packet_);
      // io_.error is tested too, because the muxer's buffer can hide a failed write behind a good
      // result.
      if (w < 0 || io_.error) return fail("Writing the file failed", w < 0 ? w : AVERROR(io_.error));
    }
  }

  bool openVideo(const AVCodec* codec, std::string* error);
  bool openAudio(const AVCodec* codec, std::string* error);

  // Also cleans up after an open() that stopped halfway: members not reached are still null, which
  // these calls accept or the tests skip.
  void release()
  {
    avcodec_free_context(&video_);
    avcodec_free_context(&audio_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    sws_freeContext(sws_);
    sws_ = nullptr;
    swr_free(&swr_);
    if (fifo_) av_audio_fifo_free(fifo_);
    fifo_ = nullptr;
    if (fmt_) {
      // avformat_free_context does not free a custom I/O context, so that goes first. The streams
      // go with fmt_, so vst_ and ast_ are not freed separately.
      freeIo(&fmt_->pb);
      avformat_free_context(fmt_);
      fmt_ = nullptr;
    }
  }

  static constexpr size_t kAhead = 4; // jobs made: pictures queued plus the one filled

  Settings s_;
  // fmt_ and its I/O context keep this member's address, so the writer must stay where it was
  // created.
  FileIo io_;
  AVFormatContext* fmt_ = nullptr;
  AVCodecContext* video_ = nullptr;
  AVCodecContext* audio_ = nullptr;
  AVStream* vst_ = nullptr;
  AVStream* ast_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* sws_ = nullptr;
  pixelscale::PaddedScale pad_;
  SwrContext* swr_ = nullptr;
  AVAudioFifo* fifo_ = nullptr;
  int64_t pictures_ = 0, samples_ = 0;
  bool finished_ = false;

  std::atomic<bool> failed_{false};
  mutable std::mutex errorLock_;
  std::string error_;

  bool threaded_ = true;
  // Touched by the calling thread alone, which is why it can be filled without the lock.
  std::unique_ptr<Job> filling_;
  // Guards queue_, spare_, made_ and stopping_.
  std::mutex mutex_;
  std::condition_variable free_, ready_;
  std::deque<std::unique_ptr<Job>> queue_;
  std::vector<std::unique_ptr<Job>> spare_;
  size_t made_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// Whatever was allocated before a failure stays in the members, and release() frees it. The
// returns use the comma operator: they store the text and yield false.
bool AvWriter::openVideo(const AVCodec* codec, std::string* error)
{
  video_ = avcodec_alloc_context3(codec);
  if (!video_) return *error = "No memory for the video encoder", false;
  AVCodecContext* c = video_;
  c->width = s_.width;
  c->height = s_.height;
  // One tick is a stamp unit, or one picture when there are no stamps: 30000/1001 pictures a
  // second give ticks of 1001/30000 second.
  c->time_base = s_.stampRate > 0 ? AVRational{1, s_.stampRate} : AVRational{s_.rateDen, s_.rateNum};
  c->framerate = AVRational{s_.rateNum, s_.rateDen};
  if (s_.allIntra) {
    c->gop_size = 1;
    c->max_b_frames = 0;
  }
  c->pix_fmt = pictureFormat(s_.kind);
  c->color_primaries = AVCOL_PRI_BT709;
  c->color_trc = AVCOL_TRC_BT709;
  c->colorspace = AVCOL_SPC_BT709;
  c->color_range = AVCOL_RANGE_MPEG;
  c->thread_count = s_.callersPriority ? 1 : 0; // the encoder's own threads, as many as it likes
  // Square pixels are said too: a file that leaves them unsaid lets each
  // player guess.
  c->sample_aspect_ratio = s_.pixelAspect > 0 && std::fabs(s_.pixelAspect - 1) > 1e-4
                               ? av_d2q(s_.pixelAspect, 10000)
                               : AVRational{1, 1};
  if (s_.fields) {
    c->field_order = s_.fields == 1 ? AV_FIELD_TT : AV_FIELD_BB;
    c->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
  } else {
    c->field_order = AV_FIELD_PROGRESSIVE;
  }
  // Such containers, MP4 among them, keep the codec's headers once for the stream instead of in
  // the packets. The encoder must know this before it is opened.
  if (fmt_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* opts = nullptr;
  videoOptions(s_, codec, c, &opts);
  // The encoder starts its threads as it opens: at the program's normal
  // priority, whichever thread runs the export.
  int r = 0;
  if (s_.callersPriority) r = avcodec_open2(c, codec, &opts);
  else KLAtNormalPriority([&] { r = avcodec_open2(c, codec, &opts); });
  av_dict_free(&opts);
  if (r < 0) return *error = std::string("The video encoder refused the settings (") + codec->name + "): " + avText(r), false;

  vst_ = avformat_new_stream(fmt_, nullptr);
  if (!vst_ || avcodec_parameters_from_context(vst_->codecpar, c) < 0)
    return *error = "No memory for the video stream", false;
  // Only a wish: avformat_write_header may replace it, which is why drain() rescales from the
  // encoder's time base.
  vst_->time_base = c->time_base;
  vst_->avg_frame_rate = c->framerate;
  vst_->r_frame_rate = c->framerate;
  vst_->sample_aspect_ratio = c->sample_aspect_ratio;

  frame_ = av_frame_alloc();
  if (!frame_) return *error = "No memory for a picture", false;
  frame_->format = c->pix_fmt;
  frame_->width = c->width;
  frame_->height = c->height;
  frame_->color_primaries = c->color_primaries;
  frame_->color_trc = c->color_trc;
  frame_->colorspace = c->colorspace;
  frame_->color_range = c->color_range;
  frame_->sample_aspect_ratio = c->sample_aspect_ratio;
  if (av_frame_get_buffer(frame_, 0) < 0) return *error = "No memory for a picture", false;

  // BGRA with full range in, BT.709 with limited range out.
  sws_ = sws_getContext(s_.width, s_.height, AV_PIX_FMT_BGRA, s_.width, s_.height, c->pix_fmt,
                        SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
  if (!sws_) return *error = "The picture converter refused the size", false;
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  // Needed because libswscale would otherwise use its default matrix, which is BT.601. The 1 and 0
  // after the matrices are full range in and limited range out, then come brightness 0 and
  // contrast and saturation of 1.0 in 16.16 fixed point.
  sws_setColorspaceDetails(sws_, sws_getCoefficients(SWS_CS_DEFAULT), 1, bt709, 0, 0, 1 << 16, 1 << 16);
  return true;
}

bool AvWriter::openAudio(const AVCodec* codec, std::string* error)
{
  audio_ = avcodec_alloc_context3(codec);
  if (!audio_) return *error = "No memory for the sound encoder", false;
  AVCodecContext* c = audio_;
  c->sample_rate = soundRate(codec, s_.sampleRate);
  c->sample_fmt = soundFormat(codec);
  av_channel_layout_default(&c->ch_layout, s_.channels);
  c->time_base = AVRational{1, c->sample_rate};
  // Grows with the channels up to six: stereo gets 192000 bits a second, eight channels 576000.
  // Opus below gets 128000 and 384000.
  if (std::strcmp(codec->name, "aac") == 0) c->bit_rate = 96000LL * std::min(s_.channels, 6);
  if (std::strcmp(codec->name, "libopus") == 0) c->bit_rate = 64000LL * std::min(s_.channels, 6);
  if (fmt_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int r = 0;
  KLAtNormalPriority([&] { r = avcodec_open2(c, codec, nullptr); });
  if (r < 0) return *error = std::string("The sound encoder refused the settings (") + codec->name + "): " + avText(r), false;
  ast_ = avformat_new_stream(fmt_, nullptr);
  if (!ast_ || avcodec_parameters_from_context(ast_->codecpar, c) < 0)
    return *error = "No memory for the sound stream", false;
  ast_->time_base = c->time_base;

  AVChannelLayout in{};
  av_channel_layout_default(&in, s_.channels);
  // Both sides have the same default layout for the channel count, so only the sample format and
  // rate are converted.
  const int sr = swr_alloc_set_opts2(&swr_, &c->ch_layout, c->sample_fmt, c->sample_rate, &in, AV_SAMPLE_FMT_S16,
                                     s_.sampleRate, 0, nullptr);
  av_channel_layout_uninit(&in);
  if (sr < 0 || swr_init(swr_) < 0) return *error = "The sound converter refused the format", false;
  // 4096 is just the starting size; the FIFO grows when more is written.
  fifo_ = av_audio_fifo_alloc(c->sample_fmt, c->ch_layout.nb_channels, 4096);
  if (!fifo_) return *error = "No memory for sound", false;
  return true;
}

// Expects a non-null error, which Writer::Open provides. Encoders, sizes and channels are checked
// before anything is allocated or written.
bool AvWriter::open(const Settings& s, int fd, std::string* error)
{
  s_ = s;
  threaded_ = s.threaded;
  io_.fd = fd;
  const Encoders enc = FindEncoders(s.kind);
  if (!enc.ok()) return *error = "Not installed in this libavcodec: " + enc.missing, false;
  if (s.width <= 0 || s.height <= 0 || s.rateNum <= 0 || s.rateDen <= 0)
    return *error = "Invalid picture size or frame rate", false;
  // 4:2:0 and 4:2:2 pictures need an even width, 4:2:0 an even height too.
  if (s.width % 2 || (s.kind != Kind::MovProRes && s.height % 2))
    return *error = std::string(Info(s.kind).label) + " needs an even picture width and height", false;
  const bool withSound = s.sampleRate > 0 && s.channels > 0;
  if (withSound && s.channels > 8) return *error = "Too many sound channels", false;

  const int r = avformat_alloc_output_context2(&fmt_, nullptr, candidates(s.kind).container, nullptr);
  if (r < 0 || !fmt_) return *error = "The container is not in this libavformat", false;
  fmt_->opaque = &io_;
  fmt_->io_open = openBack;
  fmt_->io_close2 = closeBack;
  fmt_->pb = newIo(&io_, true);
  if (!fmt_->pb) return *error = "No memory for the file", false;
  // Tells libavformat that pb belongs to the caller, so it does not close it by itself.
  fmt_->flags |= AVFMT_FLAG_CUSTOM_IO;

  if (!openVideo(findEncoder(enc.video.c_str()), error)) return false;
  if (withSound && !openAudio(findEncoder(enc.audio.c_str()), error)) return false;
  packet_ = av_packet_alloc();
  if (!packet_) return *error = "No memory for a packet", false;

  AVDictionary* opts = nullptr;
  // The index at the front: a browser plays the file while it loads.
  if (s.kind == Kind::Mp4H264) av_dict_set(&opts, "movflags", "+faststart", 0);
  // Comes after both streams exist, because the header describes them and none can be added in the
  // usual way later.
  const int h = avformat_write_header(fmt_, &opts);
  av_dict_free(&opts);
  if (h < 0 || io_.error) {
    *error = io_.error ? std::string("File write error: ") + std::strerror(io_.error)
                       : "Writing the file's header failed: " + avText(h);
    return false;
  }
  if (threaded_) {
    try {
      // Started last, since run() uses everything set up above.
      KLAtNormalPriority([this] { thread_ = std::thread([this] { run(); }); });
    } catch (const std::system_error&) {
      // When the system grants no thread, submit() encodes on the caller's thread: slower for the
      // caller, but the export still works.
      threaded_ = false;
    }
  }
  return true;
}

} // namespace

const KindInfo& Info(Kind kind) { return kInfo[int(kind)]; }

Encoders FindEncoders(Kind kind)
{
  const Candidates& c = candidates(kind);
  Encoders e;
  // The first encoder this libavcodec has wins: for AV1 with just libaom there, the result is
  // libaom-av1.
  for (const char* v : c.video)
    if (findEncoder(v)) {
      e.video = v;
      break;
    }
  if (e.video.empty()) e.missing = c.videoWhat;
  // Missing parts are gathered into one text, such as "VP9 encoder (libvpx-vp9), sound encoder
  // (libopus)", so the user learns of them together.
  if (findEncoder(c.audio)) e.audio = c.audio;
  else e.missing += std::string(e.missing.empty() ? "" : ", ") + "sound encoder (" + c.audio + ")";
  if (!av_guess_format(c.container, nullptr, nullptr))
    e.missing += std::string(e.missing.empty() ? "" : ", ") + c.container + " muxer";
  return e;
}

void ExactRate(double fps, int* num, int* den)
{
  // A rate typed as 23.976 lies within 0.006 of 24000/1001 and becomes exactly that, while 24.0 is
  // 0.024 away and passes on to give 24/1.
  for (int n : {24, 30, 48, 60, 120})
    if (std::fabs(fps - n * 1000.0 / 1001.0) < 0.006) {
      *num = n * 1000;
      *den = 1001;
      return;
    }
  // The closest fraction with terms up to 100000. Where that yields no positive rate, as for 0 or
  // a negative fps, 25/1 is used.
  const AVRational q = av_d2q(fps, 100000);
  *num = q.num > 0 && q.den > 0 ? q.num : 25;
  *den = q.num > 0 && q.den > 0 ? q.den : 1;
}

std::unique_ptr<Writer> Writer::Open(const Settings& s, int fd, std::string* error)
{
  auto w = std::make_unique<AvWriter>();
  std::string text;
  // On failure w is destroyed here and frees what was set up. The descriptor stays open and
  // remains the caller's.
  if (!w->open(s, fd, &text)) {
    if (error) *error = text;
    return nullptr;
  }
  return w;
}

} // namespace klavw
