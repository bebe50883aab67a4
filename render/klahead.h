#pragma once
// Playback frames rendered ahead, in parallel: a pool of workers renders the
// next frames of a range into a bounded queue in display order, and keeps
// what it rendered in a frame cache bounded by a byte budget, so that a loop
// plays its later passes from memory.
//
// A worker renders with the model held shared (KLLockShared), so several
// render at once and an edit waits only for the frames under way. A frame
// renders exactly as a single render of the preview does (RenderPreviewFrame).
// The thread that asks for frames never waits on a render: it takes the
// frame due if it is there, and nothing otherwise.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class KLBackgroundRender;
struct KLPicture;
struct KLTrack;

// What a playback renders: the track, the background render's cache looked
// up first (or null), the range, the frame settings. `previewScale` and
// `previewProxies` are those of the render (1 and 0 for a full render) and
// part of what a kept frame is kept under.
struct KLAheadSettings {
  KLTrack* track = nullptr;
  KLBackgroundRender* cache = nullptr;
  double start = 0, end = 0;
  double fps = 25.0, pixelAspect = 1.0;
  int32_t width = 0, height = 0;
  double previewScale = 1.0;
  int32_t previewProxies = 0;
};

// One rendered playback frame; the picture is 32-bit, rows as the renderer
// writes them. A failed render has no picture and may carry the renderer's
// text.
struct KLAheadFrame {
  KLAheadFrame() = default;
  ~KLAheadFrame();
  KLAheadFrame(const KLAheadFrame&) = delete;
  KLAheadFrame& operator=(const KLAheadFrame&) = delete;
  KLPicture* picture = nullptr;
  double time = 0;  // absolute
  std::string error;
};

// Renders the track's frame at t into the picture, at the picture's size:
// the one frame render of the preview, its single frames and its playback
// alike. Under the model lock, or beside other renders when the thread holds
// the model shared. The renderer's text, when it left one, in `error`.
// `previewScale` is the picture's size over the timeline's (below 1 in a
// scaled preview); with `previewProxies`, the clips' ready proxies are read
// in place of their files (never for the export).
int RenderPreviewFrame(KLPicture* picture, KLTrack* track, double t, double pixelAspect, double fps,
                       std::string* error, double previewScale = 1.0, int32_t previewProxies = 0);

class KLAheadRender {
public:
  // `workers` 0: one per processor (at least 1).
  explicit KLAheadRender(int workers = 0);
  ~KLAheadRender();
  KLAheadRender(const KLAheadRender&) = delete;
  KLAheadRender& operator=(const KLAheadRender&) = delete;

  // Frames of the range, counted from its start: position p shows frame
  // p mod count() (p itself without loop). Set by start(), for the thread
  // that calls it.
  int64_t count() const;

  // Begins a playback: the queue restarts at `position`. Kept frames of
  // other settings are let go. `cacheBytes` bounds the frames kept.
  void start(const KLAheadSettings& settings, int64_t position, bool loop, size_t cacheBytes);
  // Whether positions go on past the range's end, into its next pass.
  void setLoop(bool loop);
  // Cancels the queue and restarts it at the position (a seek).
  void seek(int64_t position);
  // The model changed over [t0, t1): kept frames there go, and the queue
  // restarts where it was. Called from the model's change hooks.
  void invalidate(double t0, double t1);
  // Ends the playback: the queue is dropped, frames under way are let go
  // when they finish. Never waits.
  void stop();
  // Ends the workers for good (the program is closing): what is under way
  // finishes, nothing renders any more. Only for a thread that holds neither
  // the model lock nor the model shared.
  void end();
  // Waits until no frame is under way (the frames' track and cache may then
  // go). Only for a thread that holds neither the model lock nor the model
  // shared.
  void waitIdle();

  // The newest finished frame at or before `position` that is newer than the
  // last one taken, or null; frames before it are skipped. Positions before
  // `position` are not rendered any more.
  std::shared_ptr<const KLAheadFrame> take(int64_t position);
  // Whether the frame at the position is finished (for callers that may
  // wait, as benchmarks do).
  bool ready(int64_t position);

  int workers() const { return int(threads_.size()); }
  // Frames rendered, frames taken from the kept frames, from the background
  // render's cache.
  int64_t renders() const { return renders_.load(); }
  int64_t keptHits() const { return keptHits_.load(); }
  int64_t cacheHits() const { return cacheHits_.load(); }
  size_t keptBytes();
  // The last frame's render time over a frame's time, shared among the
  // workers: below 1 they keep up.
  double renderShare() const { return share_.load(); }

private:
  void run();
  // The absolute time position p shows; under the mutex.
  double timeOf(int64_t position) const;
  std::shared_ptr<KLAheadFrame> produce(double t, uint64_t generation,
                                        const std::shared_ptr<const KLAheadSettings>& settings);
  bool current(uint64_t generation) const { return generation_.load() == generation; }
  int64_t limitLocked() const;
  void keepLocked(const std::shared_ptr<KLAheadFrame>& frame);
  void restartLocked(int64_t position);

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::vector<std::thread> threads_;
  bool quit_ = false, active_ = false, loop_ = false;
  std::shared_ptr<const KLAheadSettings> settings_;
  int64_t count_ = 0;
  // Positions: the one the caller is at, the next to claim, the last taken.
  int64_t want_ = 0, next_ = 0, taken_ = -1;
  int inFlight_ = 0;
  // Absolute times of the frames under way.
  std::set<double> rendering_;
  std::map<int64_t, std::shared_ptr<KLAheadFrame>> ready_;
  // Kept frames by their absolute time, and their bytes.
  std::map<double, std::shared_ptr<KLAheadFrame>> kept_;
  size_t keptBytes_ = 0, keptBudget_ = 0;
  std::atomic<uint64_t> generation_{0};
  std::atomic<int64_t> renders_{0}, keptHits_{0}, cacheHits_{0};
  std::atomic<double> share_{0};
};
