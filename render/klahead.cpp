// Playback frames rendered ahead by a pool of workers, and the frames kept
// for loops.
#include "klahead.h"

#include "klbackground.h"
#include "klrender.h"
#include "klrender_p.h"

#include "core/klcore.h"
#include "core/klinstance.h"
#include "core/kllockheld.h"
#include "core/klpicture.h"
#include "core/klproject.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <pthread.h>

// Frames go back to the engine's pictures for the next ones: a frame of
// fresh memory costs its page faults, which the workers would take in turn.
KLAheadFrame::~KLAheadFrame() { klrender::PictureGive(picture); }

int RenderPreviewFrame(KLPicture* pic, KLTrack* track, double t, double pixelAspect, double fps, std::string* error,
                       double previewScale, int32_t previewProxies)
{
  KLInstance inst;
  KLInstanceInit(&inst);
  inst.PreviewScale = previewScale;
  inst.PreviewProxies = previewProxies;
  inst.CallContext.Kind = KL_CALL_VIDEO_RENDER;
  inst.Output = pic->Pixels32;
  inst.Width = pic->Width;
  inst.Height = pic->Height;
  inst.PixelAspect = pixelAspect;
  inst.FrameRate = fps;
  inst.Depth = 32;
  int ok;
  {
    // Held shared, the model cannot change: the track's liveness and the
    // whole render read it as one state.
    const bool shared = KLLockSharedHere();
    if (!shared) KLLock();
    ok = track && KLTrackIsLive(track) && RenderVideo(&inst, track, t, pic->Width, pic->Height, pixelAspect, 32, fps);
    if (!shared) KLUnlock();
  }
  if (inst.CallContext.ErrorText && inst.CallContext.ErrorText[0]) *error = inst.CallContext.ErrorText;
  KLInstanceRelease(&inst);
  return ok;
}

KLAheadRender::KLAheadRender(int workers)
{
  if (workers <= 0) workers = int(std::max(1u, std::thread::hardware_concurrency()));
  threads_.reserve(size_t(workers));
  for (int i = 0; i < workers; ++i) {
    // At the priority of the thread that made the pool (the GUI thread's),
    // unlike the background workers: playback shows what they render, and
    // an edit waits for the frames under way. A lower priority would stall
    // both whenever the machine is busy.
    threads_.emplace_back([this] { run(); });
    pthread_setname_np(threads_.back().native_handle(), "tavpreview");
  }
}

KLAheadRender::~KLAheadRender() { end(); }

void KLAheadRender::end()
{
  {
    std::lock_guard l(mutex_);
    quit_ = true;
    active_ = false;
    ++generation_;
    ready_.clear();
  }
  wake_.notify_all();
  idle_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

int64_t KLAheadRender::count() const { return count_; }

double KLAheadRender::timeOf(int64_t position) const
{
  const KLAheadSettings* s = settings_.get();
  if (!s || count_ <= 0) return 0;
  const int64_t n = position % count_;
  return s->start + double(n) / s->fps;
}

namespace {

// Frames of [start, end) at the rate: the frame numbers n with n / fps
// before the end, as the playback loop counts them.
int64_t FramesIn(double start, double end, double fps)
{
  const double d = end - start;
  if (!(d > 0) || !(fps > 0) || !std::isfinite(d * fps)) return 0;
  auto n = int64_t(d * fps);
  while (double(n) / fps < d) ++n;
  while (n > 0 && double(n - 1) / fps >= d) --n;
  return n;
}

bool SameKept(const KLAheadSettings& a, const KLAheadSettings& b)
{
  return a.track == b.track && a.fps == b.fps && a.pixelAspect == b.pixelAspect && a.width == b.width &&
         a.height == b.height && a.previewScale == b.previewScale && a.previewProxies == b.previewProxies;
}

}  // namespace

void KLAheadRender::start(const KLAheadSettings& settings, int64_t position, bool loop, size_t cacheBytes)
{
  {
    std::lock_guard l(mutex_);
    if (!settings_ || !SameKept(*settings_, settings)) {
      kept_.clear();
      keptBytes_ = 0;
    }
    settings_ = std::make_shared<const KLAheadSettings>(settings);
    count_ = FramesIn(settings.start, settings.end, settings.fps);
    keptBudget_ = cacheBytes;
    loop_ = loop;
    active_ = count_ > 0 && settings.width > 0 && settings.height > 0;
    taken_ = -1;
    restartLocked(position);
  }
  wake_.notify_all();
}

void KLAheadRender::setLoop(bool loop)
{
  bool changed;
  {
    std::lock_guard l(mutex_);
    changed = loop_ != loop;
    loop_ = loop;
  }
  if (changed) wake_.notify_all();
}

void KLAheadRender::restartLocked(int64_t position)
{
  ++generation_;
  ready_.clear();
  want_ = next_ = std::max<int64_t>(position, 0);
  taken_ = std::min(taken_, want_ - 1);
}

void KLAheadRender::seek(int64_t position)
{
  {
    std::lock_guard l(mutex_);
    restartLocked(position);
  }
  wake_.notify_all();
}

void KLAheadRender::invalidate(double t0, double t1)
{
  {
    std::lock_guard l(mutex_);
    for (auto it = kept_.lower_bound(t0 - 0.00001); it != kept_.end() && it->first < t1;) {
      keptBytes_ -= klrender::FrameBytes(it->second->picture->Width, it->second->picture->Height, 32);
      it = kept_.erase(it);
    }
    restartLocked(want_);
  }
  wake_.notify_all();
}

void KLAheadRender::stop()
{
  std::lock_guard l(mutex_);
  active_ = false;
  ++generation_;
  ready_.clear();
}

void KLAheadRender::waitIdle()
{
  std::unique_lock l(mutex_);
  idle_.wait(l, [this] { return inFlight_ == 0; });
}

size_t KLAheadRender::keptBytes()
{
  std::lock_guard l(mutex_);
  return keptBytes_;
}

int64_t KLAheadRender::limitLocked() const
{
  // A few frames a worker: enough that a slow frame does not leave the
  // others idle, few enough that a seek or an edit throws little away.
  int64_t limit = want_ + 2 * int64_t(threads_.size());
  if (!loop_) limit = std::min(limit, count_);
  return limit;
}

std::shared_ptr<const KLAheadFrame> KLAheadRender::take(int64_t position)
{
  std::lock_guard l(mutex_);
  if (position > want_) {
    want_ = position;
    if (next_ < want_) next_ = want_;
    // Frames due before are late: skipped.
    ready_.erase(ready_.begin(), ready_.lower_bound(taken_ + 1));
    wake_.notify_all();
  }
  std::shared_ptr<KLAheadFrame> found;
  int64_t at = -1;
  for (auto it = ready_.begin(); it != ready_.end() && it->first <= position; ++it)
    if (it->first > taken_) {
      found = it->second;
      at = it->first;
    }
  if (!found) return nullptr;
  taken_ = at;
  ready_.erase(ready_.begin(), ready_.upper_bound(at));
  return found;
}

bool KLAheadRender::ready(int64_t position)
{
  std::lock_guard l(mutex_);
  return ready_.count(position) > 0;
}

void KLAheadRender::keepLocked(const std::shared_ptr<KLAheadFrame>& frame)
{
  if (!frame->picture || kept_.count(frame->time)) return;
  const size_t bytes = klrender::FrameBytes(frame->picture->Width, frame->picture->Height, 32);
  // The first frames of a range stay: a loop longer than the budget still
  // plays its start from memory, and nothing is pushed out just before it
  // is wanted again.
  if (keptBytes_ + bytes > keptBudget_) return;
  kept_.emplace(frame->time, frame);
  keptBytes_ += bytes;
}

void KLAheadRender::run()
{
  std::unique_lock l(mutex_);
  for (;;) {
    wake_.wait(l, [this] { return quit_ || (active_ && next_ < limitLocked()); });
    if (quit_) return;
    const int64_t position = next_++;
    const uint64_t generation = generation_.load();
    const std::shared_ptr<const KLAheadSettings> settings = settings_;
    const double t = timeOf(position);
    std::shared_ptr<KLAheadFrame> frame;
    for (;;) {
      if (auto it = kept_.find(t); it != kept_.end()) {
        frame = it->second;
        ++keptHits_;
        break;
      }
      if (!rendering_.count(t)) {
        rendering_.insert(t);
        ++inFlight_;
        l.unlock();
        frame = produce(t, generation, settings);
        l.lock();
        rendering_.erase(t);
        --inFlight_;
        idle_.notify_all();
        if (frame && current(generation)) keepLocked(frame);
        break;
      }
      // Another worker renders this very frame (a loop shorter than the
      // queue, or a late frame of the pass before): its picture serves both
      // once it is kept.
      idle_.wait(l, [&] { return quit_ || !rendering_.count(t); });
      if (quit_) return;
    }
    if (frame && current(generation) && position >= want_ && position > taken_) ready_[position] = frame;
  }
}

std::shared_ptr<KLAheadFrame> KLAheadRender::produce(double t, uint64_t generation,
                                                     const std::shared_ptr<const KLAheadSettings>& s)
{
  auto frame = std::make_shared<KLAheadFrame>();
  frame->time = t;
  if (!(frame->picture = klrender::PictureTake(s->width, s->height, 32))) {
    frame->error = "Playback error: No memory";
    return frame;
  }
  // Cleared as a new picture is: where the renderer writes nothing (a
  // picture of another size from an effect) the frame is the single render's.
  std::memset(frame->picture->Pixels32, 0, klrender::FrameBytes(s->width, s->height, 32));
  // The background render's frames first, before the model is held: its
  // lock comes before the model's.
  if (s->cache && s->previewScale == 1.0 && !s->previewProxies && s->cache->readFrame(frame->time, frame->picture)) {
    ++cacheHits_;
    return frame;
  }
  // An edit waiting for the model goes first; a stop or an edit meanwhile
  // makes this frame needless.
  while (!KLTryLockShared()) {
    if (!current(generation)) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::shared_ptr<KLAheadFrame> result;
  if (current(generation)) {
    ++renders_;
    const auto begun = std::chrono::steady_clock::now();
    const int rendered = RenderPreviewFrame(frame->picture, s->track, frame->time, s->pixelAspect, s->fps,
                                            &frame->error, s->previewScale, s->previewProxies);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begun;
    share_ = took.count() * s->fps / double(threads_.size());
    if (rendered) {
      frame->error.clear();
    } else {
      klrender::PictureGive(frame->picture);
      frame->picture = nullptr;
    }
    result = frame;
  }
  KLUnlockShared();
  return result;
}
