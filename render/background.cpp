// The background render of a timeline: its thread, the frame states, the
// frame files and the prefix that keeps them apart from other timelines'.
#include "klbackground.h"

#include "core/klcore.h"
#include "core/klpicture.h"
#include "core/klproject.h"
#include "klrender.h"
#include "core/klinstance.h"
#include "host/klsvc_picsound.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>

namespace {

// More frames than any timeline has (over 18 hours at 1000 frames a second):
// a state array is never grown beyond it.
constexpr int64_t kMaxFrames = int64_t(1) << 26;

// The index whose file name the render thread writes a frame under before
// the frame is known to be still wanted: past every real index, and a name
// the clean-ups of the prefix take along.
constexpr int64_t kScratchIndex = kMaxFrames;

// Prefixes are "bg" and six characters; frame files add at least six digits
// and ".tmp", the owner's lock file ".lock".
constexpr size_t kKeyLength = 8;

std::mutex g_registryMutex;
std::vector<KLBackgroundRender*> g_registry;

std::vector<std::string> ListFiles(const std::string& folder, const char* pattern)
{
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return names;
  while (dirent* e = readdir(dir)) {
    if (fnmatch(pattern, e->d_name, FNM_PERIOD) != 0) continue;
    struct stat st;
    if (stat((folder + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.emplace_back(e->d_name);
  }
  closedir(dir);
  return names;
}

// The prefix a frame file's name was made with; empty for any other name.
std::string OwnerKey(const std::string& name)
{
  if (name.size() < kKeyLength + 6 + 4 || name.compare(0, 2, "bg") != 0) return {};
  const size_t digits = name.size() - kKeyLength - 4;
  for (size_t i = kKeyLength; i < kKeyLength + digits; ++i)
    if (name[i] < '0' || name[i] > '9') return {};
  return name.substr(0, kKeyLength);
}

// Whether fd is still the file under path (a cleaner may have deleted the
// name between our making it and locking it).
bool StillNamed(int fd, const std::string& path)
{
  struct stat mine, named;
  return fstat(fd, &mine) == 0 && stat(path.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
         mine.st_ino == named.st_ino;
}

// A run-length TGA file of the picture at path; false (and no file) when it
// could not be written whole. `buffer` grows as the picture needs.
bool WriteFrameTo(const std::string& path, const KLPicture* picture, std::unique_ptr<uint8_t[]>& buffer,
                  size_t& bufferSize)
{
  const size_t pixels = size_t(picture->Width) * size_t(picture->Height);
  const size_t need = klbg::EncodedMax(pixels);
  if (bufferSize < need) {
    uint8_t* grown = new (std::nothrow) uint8_t[need];
    if (!grown) return false;
    buffer.reset(grown);
    bufferSize = need;
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  uint8_t header[klbg::kHeaderBytes];
  klbg::WriteHeader(header, picture->X, picture->Y, uint16_t(picture->Width), uint16_t(picture->Height));
  const size_t bytes = klbg::Encode(picture->Pixels32, pixels, buffer.get());
  bool ok = std::fwrite(header, 1, sizeof header, f) == sizeof header;
  ok = ok && std::fwrite(buffer.get(), 1, bytes, f) == bytes;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) std::remove(path.c_str());
  return ok;
}

// Whether the track composes more than one layer at t (model lock taken).
bool MultiLayer(KLTrack* track, double t)
{
  KLLocker lock;
  return track && KLTrackIsLive(track) && KLProjectProbe(track->project, t, nullptr) > 1;
}

// Where the render engine's answer for one frame of the render thread goes.
// The engine calls it under the model lock, so the thread never takes the
// model lock while it holds `mutex`.
struct Delivery {
  enum State { Waiting, Done, Failed, Closed };
  std::mutex mutex;
  std::condition_variable cond;
  State state = Closed;
  KLPicture* into = nullptr;
};

int Delivered(void* user, KLPicture* picture, char*, double)
{
  auto* d = static_cast<Delivery*>(user);
  std::lock_guard<std::mutex> lock(d->mutex);
  if (d->state != Delivery::Waiting) return 1;
  KLPicture* into = d->into;
  if (picture && picture->Pixels32 && picture->Width == into->Width && picture->Height == into->Height) {
    std::memcpy(into->Pixels32, picture->Pixels32, size_t(into->Width) * size_t(into->Height) * 4);
    d->state = Delivery::Done;
  } else {
    d->state = Delivery::Failed;
  }
  d->cond.notify_all();
  return 1;
}

}  // namespace

struct KLBackgroundRender::Answer : Delivery {};

// Holds the mutex; marks what invalidations arrived meanwhile on taking it
// and again before letting it go.
class KLBackgroundRender::Hold {
public:
  explicit Hold(KLBackgroundRender& b) : b_(b)
  {
    b_.mutex_.lock();
    enter();
  }
  Hold(KLBackgroundRender& b, std::adopt_lock_t) : b_(b) { enter(); }
  ~Hold()
  {
    b_.applyPending();
    b_.holder_.store(std::thread::id());
    b_.mutex_.unlock();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

private:
  void enter()
  {
    b_.holder_.store(std::this_thread::get_id());
    b_.applyPending();
  }
  KLBackgroundRender& b_;
};

KLBackgroundRender::KLBackgroundRender()
{
  RenderSetBackgroundInvalidate(KLBackgroundRendersInvalidate);
  RenderSetBackgroundHalt(KLBackgroundRendersHalt);
  claimPrefix();
  {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    g_registry.push_back(this);
  }
  thread_ = std::thread([this] { run(); });
}

KLBackgroundRender::~KLBackgroundRender()
{
  {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    g_registry.erase(std::remove(g_registry.begin(), g_registry.end(), this), g_registry.end());
  }
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  {
    Hold hold(*this);
    removeFrames(true);
    dropStrip();
    KLPicture* pic = current_;
    current_ = nullptr;
    replaceImage();
    KLPicDestroy(pic);
    buffer_.reset();
    bufferSize_ = 0;
    states_.clear();
  }
  releasePrefix();
}

// ---------------------------------------------------------------------------
// Prefix and leftovers

void KLBackgroundRender::claimPrefix()
{
  const std::string folder = KLTempDir();
  std::string key;
  for (int attempt = 0; attempt < 16 && lockFd_ < 0; ++attempt) {
    std::string path = folder + "/bgXXXXXX.lock";
    const int fd = mkostemps(path.data(), 5, O_CLOEXEC);
    if (fd < 0) break;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && StillNamed(fd, path)) {
      lockFd_ = fd;
      key = KLPathFileName(path.c_str());
      key.resize(kKeyLength);
    } else {
      close(fd);
    }
  }
  // Without a lock of our own no frame is ever written: a name nobody holds
  // could be taken for a dead timeline's and cleaned away.
  if (lockFd_ >= 0) prefix_ = folder + "/" + key;

  // Frame files whose owner is no longer alive, whether of this process or
  // another one; a live owner holds the lock on its prefix.
  std::map<std::string, std::vector<std::string>> byOwner;
  for (std::string& name : ListFiles(folder, "*.tmp")) {
    std::string owner = OwnerKey(name);
    if (owner != key) byOwner[owner].push_back(std::move(name));
  }
  for (const std::string& name : ListFiles(folder, "bg??????.lock")) {
    const std::string owner = name.substr(0, kKeyLength);
    if (owner != key) byOwner[owner];
  }
  for (const auto& [owner, files] : byOwner) {
    int fd = -1;
    const std::string lockPath = folder + "/" + owner + ".lock";
    if (!owner.empty() && (fd = open(lockPath.c_str(), O_RDWR | O_CLOEXEC)) >= 0) {
      if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        continue;
      }
    }
    for (const std::string& name : files) unlink((folder + "/" + name).c_str());
    if (fd >= 0) {
      if (StillNamed(fd, lockPath)) unlink(lockPath.c_str());
      close(fd);
    }
  }
}

void KLBackgroundRender::releasePrefix()
{
  if (lockFd_ < 0) return;
  const size_t slash = prefix_.rfind('/');
  const std::string folder = prefix_.substr(0, slash), key = prefix_.substr(slash + 1);
  // Files whose deletion failed before, or that no state remembers.
  for (const std::string& name : ListFiles(folder, (key + "*.tmp").c_str()))
    if (OwnerKey(name) == key) unlink((folder + "/" + name).c_str());
  unlink((prefix_ + ".lock").c_str());
  close(lockFd_);
  lockFd_ = -1;
}

std::string KLBackgroundRender::framePath(int64_t i) const
{
  char digits[32];
  std::snprintf(digits, sizeof digits, "%.6lld.tmp", static_cast<long long>(i));
  return prefix_ + digits;
}

// ---------------------------------------------------------------------------
// Control

void KLBackgroundRender::pause()
{
  std::lock_guard<std::mutex> lock(wakeMutex_);
  if (paused_) return;
  paused_ = true;
  if (enabled_ && !interrupt_) interrupt_ = true;
}

void KLBackgroundRender::resume()
{
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    if (!enabled_) return;
    interrupt_ = true;
    paused_ = false;
  }
  wake_.notify_all();
}

void KLBackgroundRender::setEnabled(bool on)
{
  enabled_ = on;
  if (on) resume();
}

void KLBackgroundRender::setTrack(KLTrack* track)
{
  pause();
  {
    Hold hold(*this);
    if (track != track_) {
      if (track_) markStale(0, int64_t(states_.size()));
      track_ = track;
      KLLocker lock;
      project_ = track ? track->project : nullptr;
    }
  }
  resume();
}

// ---------------------------------------------------------------------------
// States

bool KLBackgroundRender::growStates(int64_t length)
{
  if (length <= int64_t(states_.size())) return true;
  if (length > kMaxFrames) return false;
  try {
    states_.resize(size_t(length), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void KLBackgroundRender::forget(int64_t i)
{
  if (i == currentIndex_) currentIndex_ = -1;
}

void KLBackgroundRender::markStale(int64_t from, int64_t to)
{
  from = std::max<int64_t>(0, from);
  to = std::min<int64_t>(int64_t(states_.size()), to);
  for (int64_t i = from; i < to; ++i)
    if (states_[size_t(i)] == 1) {
      states_[size_t(i)] = 2;
      notifyFrame(i);
    }
  if (currentIndex_ >= from && currentIndex_ < to) currentIndex_ = -1;
}

void KLBackgroundRender::countRemoved(int32_t n)
{
  storedFrames_ -= n;
  storedBytes_ = int64_t(storedFrames_) * width_ * height_ * 4;
}

bool KLBackgroundRender::deleteFrame(int64_t i)
{
  // A file that is gone already is as good as deleted.
  return unlink(framePath(i).c_str()) == 0 || errno == ENOENT;
}

void KLBackgroundRender::queueInvalidation(double t0, double t1, bool all)
{
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    pending_.push_back({t0, t1, all});
    hasPending_ = true;
  }
  // Marked now when the mutex is free; otherwise by its holder when it lets
  // go, and before anyone reads a state again.
  if (holder_.load() != std::this_thread::get_id() && mutex_.try_lock()) Hold hold(*this, std::adopt_lock);
}

void KLBackgroundRender::applyPending()
{
  if (!hasPending_.load()) return;
  std::vector<Pending> todo;
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    todo.swap(pending_);
    hasPending_ = false;
  }
  for (const Pending& p : todo) {
    if (p.all)
      markStale(0, int64_t(states_.size()));
    else
      markStale(index(p.t0), index(p.t1));
  }
}

void KLBackgroundRender::invalidateRange(double t0, double t1)
{
  pause();
  queueInvalidation(t0, t1, false);
  resume();
}

void KLBackgroundRender::invalidateAll()
{
  pause();
  queueInvalidation(0, 0, true);
  resume();
}

void KLBackgroundRender::setRange(double in, double out)
{
  pause();
  {
    Hold hold(*this);
    if (in != rangeIn_ || out != rangeOut_) {
      rangeIn_ = in;
      rangeOut_ = out;
      growStates(index(out));
      markStale(0, index(in - 0.01));
      markStale(index(out + 0.01), index(double(states_.size()) / fps_ + 0.01));
    }
  }
  resume();
}

void KLBackgroundRender::setFrameRate(double fps)
{
  pause();
  {
    Hold hold(*this);
    // A rate that is no number of frames a second would make every index 0
    // or every time infinite.
    if (fps != fps_ && fps > 0 && fps < 1e6) {
      fps_ = fps;
      growStates(klbg::FrameIndex(rangeOut_, fps));
      markStale(0, int64_t(states_.size()));
    }
  }
  resume();
}

void KLBackgroundRender::setFrameSize(int32_t w, int32_t h, double pixelAspect)
{
  pause();
  {
    Hold hold(*this);
    const bool valid = w > 0 && h > 0 && w <= 0x7FFF && h <= 0x7FFF;
    if (valid && (!current_ || current_->Width != w || current_->Height != h)) {
      markStale(0, int64_t(states_.size()));
      if (KLPicture* pic = KLPicCreate(w, h, 32)) {
        KLPicture* old = current_;
        current_ = pic;
        replaceImage();
        KLPicDestroy(old);
        width_ = w;
        height_ = h;
        currentIndex_ = -1;
        storedBytes_ = int64_t(storedFrames_) * width_ * height_ * 4;
      }
    }
    pixelAspect_ = pixelAspect;
  }
  resume();
}

void KLBackgroundRender::setViewRange(double t0, double t1)
{
  pause();
  {
    Hold hold(*this);
    viewStart_ = t0;
    viewEnd_ = t1;
    growStates(index(t1));
    notifyAll();
  }
  resume();
}

KLBackgroundRender::State KLBackgroundRender::state()
{
  Hold hold(*this);
  return {storedFrames_, storedBytes_, currentIndex_, states_};
}

std::vector<klbg::StripRun> KLBackgroundRender::stripRuns(int32_t width)
{
  Hold hold(*this);
  return klbg::StripRuns(states_.data(), int64_t(states_.size()), viewStart_, viewEnd_, fps_, width);
}

bool KLBackgroundRender::stripFrameColumns(int64_t i, int32_t width, int32_t* x0, int32_t* x1)
{
  Hold hold(*this);
  return klbg::StripFrameColumns(i, int64_t(states_.size()), viewStart_, viewEnd_, fps_, width, x0, x1);
}

KLRenderProgressStrip* KLBackgroundRender::swapStrip(KLRenderProgressStrip* strip)
{
  Hold hold(*this);
  std::swap(strip, strip_);
  return strip;
}

void KLBackgroundRender::stripGone()
{
  Hold hold(*this);
  strip_ = nullptr;
}

// ---------------------------------------------------------------------------
// Frames

int32_t KLBackgroundRender::removeFrames(bool all)
{
  if (holder_.load() == std::this_thread::get_id()) return removeFramesHeld(all);
  Hold hold(*this);
  return removeFramesHeld(all);
}

int32_t KLBackgroundRender::removeFramesHeld(bool all)
{
  int32_t n = 0;
  const int64_t length = int64_t(states_.size());
  auto remove = [&](int64_t from, int64_t to) {
    for (int64_t i = std::max<int64_t>(0, from); i < std::min(to, length); ++i)
      if (states_[size_t(i)] != 0 && deleteFrame(i)) {
        states_[size_t(i)] = 0;
        ++n;
      }
  };
  if (all) {
    remove(0, length);
    currentIndex_ = -1;
  } else {
    const int64_t lo = std::max<int64_t>(0, index(rangeIn_));
    const int64_t hi = std::min(index(rangeOut_), length - 1);
    remove(0, lo);
    remove(hi, length);
    if (currentIndex_ >= 0 && (currentIndex_ < lo || currentIndex_ >= hi)) currentIndex_ = -1;
  }
  countRemoved(n);
  return n;
}

int32_t KLBackgroundRender::removeSingleLayerFrames()
{
  if (!track_ || states_.empty()) return 0;
  int32_t n = 0;
  const int64_t length = int64_t(states_.size());
  KLLocker lock;
  if (!KLTrackIsLive(track_)) return 0;
  for (double t = rangeIn_; t < rangeOut_;) {
    double next = t;
    const int probe = KLProjectProbe(track_->project, t, &next);
    if (!(next > t)) next = t + 1.0 / fps_;
    if (probe <= 1) {
      const int64_t from = std::max<int64_t>(0, index(t)), to = std::min(index(std::min(next, rangeOut_)), length);
      for (int64_t i = from; i < to; ++i)
        if (states_[size_t(i)] != 0 && deleteFrame(i)) {
          states_[size_t(i)] = 0;
          ++n;
        }
      if (currentIndex_ >= from && currentIndex_ < to) currentIndex_ = -1;
    }
    t = next;
  }
  countRemoved(n);
  return n;
}

bool KLBackgroundRender::needsStore(double t)
{
  if (!track_) return false;
  KLLocker lock;
  return KLTrackIsLive(track_) && KLProjectProbe(track_->project, t, nullptr) > 1;
}

int KLBackgroundRender::writeFrameFile(int64_t i, const KLPicture* picture)
{
  return !prefix_.empty() && WriteFrameTo(framePath(i), picture, buffer_, bufferSize_) ? 1 : 0;
}

bool KLBackgroundRender::writeScratch(const std::string& path, const KLPicture* picture)
{
  return !prefix_.empty() && WriteFrameTo(path, picture, scratch_, scratchSize_);
}

bool KLBackgroundRender::readFrameFile(int64_t i, KLPicture* into)
{
  FILE* f = std::fopen(framePath(i).c_str(), "rb");
  if (!f) return false;
  auto stale = [&] {
    std::fclose(f);
    states_[size_t(i)] = 2;
    notifyFrame(i);
    return false;
  };
  uint8_t head[klbg::kHeaderBytes];
  const size_t got = std::fread(head, 1, sizeof head, f);
  if (got != sizeof head && std::ferror(f)) {
    std::fclose(f);
    return false;
  }
  klbg::Header h;
  if (got != sizeof head || klbg::ParseHeader(head, &h) != klbg::Read::Ok || h.width != into->Width ||
      h.height != into->Height)
    return stale();
  // Never more than the header allows: one byte beyond it tells an
  // oversized file.
  const uint64_t max = klbg::DataMax(h) + 1;
  if (bufferSize_ < max) {
    uint8_t* grown = new (std::nothrow) uint8_t[max];
    if (!grown) {
      std::fclose(f);
      return false;
    }
    buffer_.reset(grown);
    bufferSize_ = max;
  }
  const size_t size = std::fread(buffer_.get(), 1, max, f);
  if (std::ferror(f)) {
    std::fclose(f);
    return false;
  }
  // The current picture is about to be overwritten.
  if (into == current_) currentIndex_ = -1;
  if (size == max || klbg::DecodeData(h, buffer_.get(), size, into->Pixels32) != klbg::Read::Ok) return stale();
  std::fclose(f);
  return true;
}

int KLBackgroundRender::storeFrame(KLPicture* picture, double t)
{
  const int64_t i = index(t);
  if (i < 0 || !current_ || !picture) return 0;
  if (i >= int64_t(states_.size()) && !growStates(i + 25)) return 0;
  KLPicture* own = nullptr;
  if (picture->Width != width_ || picture->Height != height_) {
    if (!(own = klsvc::KLPicScale(picture, width_, height_))) return 0;
  } else if (!picture->Pixels32) {
    if (!(own = KLPicCopy(picture))) return 0;
  }
  if (own && !own->Pixels32 && !KLPicTo32(own)) {
    KLPicDestroy(own);
    return 0;
  }
  const KLPicture* src = own ? own : picture;
  if (enabled_ && needsStore(t)) {
    uint8_t& s = states_[size_t(i)];
    if (writeFrameFile(i, src)) {
      if (s == 0) {
        ++storedFrames_;
        storedBytes_ = int64_t(storedFrames_) * width_ * height_ * 4;
      }
      s = 1;
      notifyFrame(i);
    } else if (s != 0 && access(framePath(i).c_str(), F_OK) != 0) {
      // The failed write took the frame's earlier file with it.
      s = 0;
      countRemoved(1);
      notifyFrame(i);
    }
  } else {
    std::memcpy(current_->Pixels32, src->Pixels32, size_t(width_) * size_t(height_) * 4);
    currentTime_ = t;
    currentIndex_ = i;
  }
  KLPicDestroy(own);
  return 1;
}

bool KLBackgroundRender::lookup(double t)
{
  Hold hold(*this);
  const int64_t i = index(t);
  if (i < 0) return false;
  if (i == currentIndex_) return true;
  if (!enabled_ || !current_ || i >= int64_t(states_.size()) || states_[size_t(i)] != 1 || !readFrameFile(i, current_))
    return false;
  currentTime_ = t;
  currentIndex_ = i;
  return true;
}

bool KLBackgroundRender::readFrame(double t, KLPicture* out)
{
  if (!out || !out->Pixels32) return false;
  Hold hold(*this);
  const int64_t i = index(t);
  if (i < 0 || !current_ || out->Width != current_->Width || out->Height != current_->Height) return false;
  if (i == currentIndex_) {
    std::memcpy(out->Pixels32, current_->Pixels32, size_t(width_) * size_t(height_) * 4);
    return true;
  }
  return enabled_ && i < int64_t(states_.size()) && states_[size_t(i)] == 1 && readFrameFile(i, out);
}

bool KLBackgroundRender::isRangeComplete(double, double)
{
  pause();
  bool complete = false;
  {
    Hold hold(*this);
    const int64_t length = int64_t(states_.size());
    if (enabled_ && length > 1) {
      const int64_t lo = std::max<int64_t>(0, index(rangeIn_)), hi = std::min(index(rangeOut_), length - 1);
      complete = true;
      for (int64_t i = lo; i < hi && complete; ++i) complete = states_[size_t(i)] == 1;
    }
  }
  resume();
  return complete;
}

int KLBackgroundRender::store(KLPicture* picture, double t, bool discardAll)
{
  pause();
  int r;
  {
    Hold hold(*this);
    const int32_t removed = !enabled_ || discardAll ? removeFrames(true) : removeFrames(false) + removeSingleLayerFrames();
    if (removed) notifyAll();
    r = storeFrame(picture, t);
  }
  resume();
  return r;
}

// ---------------------------------------------------------------------------
// The thread

void KLBackgroundRender::run()
{
  // This thread keeps the normal priority: the frames' renders, the long
  // work, run on the render engine's worker at a low one, while what is left
  // here (probes, states, file names) takes the locks the preview takes too.
  // Held by a thread that barely runs, even a short hold of the mutex or of
  // the model lock would keep the preview waiting.
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(wakeMutex_);
      if (paused_) {
        interrupt_ = false;
        wake_.wait_for(lock, std::chrono::milliseconds(1000), [this] { return stop_ || !paused_; });
      } else if (!interrupt_) {
        wake_.wait_for(lock, std::chrono::milliseconds(1000), [this] { return stop_ || interrupt_; });
      }
      if (stop_) return;
      interrupt_ = false;
      if (!enabled_ || paused_ || halted_) continue;
    }

    deleteStaleFrames();
    KLTrack* track;
    double in, out, fps;
    {
      Hold hold(*this);
      track = track_;
      in = rangeIn_;
      out = rangeOut_;
      fps = fps_;
      if (interrupted() || !track || !current_) continue;
    }

    for (double t = in; t < out && !interrupted();) {
      double next = t;
      int probe;
      {
        KLLocker lock;
        if (!KLTrackIsLive(track)) break;
        probe = KLProjectProbe(track->project, t, &next);
      }
      if (!(next > t)) next = t + 1.0 / fps;
      if (probe > 1) prerender(klbg::FrameIndex(t, fps), klbg::FrameIndex(std::min(next, out), fps));
      t = next;
    }
  }
}

void KLBackgroundRender::deleteStaleFrames()
{
  // One file under each hold of the mutex, so that a lookup never waits
  // for a long run of deletions.
  for (int64_t i = 0;; ++i) {
    Hold hold(*this);
    if (storedFrames_ <= 0 || interrupted()) return;
    const int64_t length = int64_t(states_.size());
    while (i < length && states_[size_t(i)] != 2) ++i;
    if (i >= length) return;
    if (deleteFrame(i)) {
      states_[size_t(i)] = 0;
      forget(i);
      notifyFrame(i);
      countRemoved(1);
    }
  }
}

void KLBackgroundRender::prerender(int64_t first, int64_t end)
{
  int32_t w, h;
  double pa, fps;
  {
    Hold hold(*this);
    w = width_, h = height_, pa = pixelAspect_, fps = fps_;
  }
  KLPicture* pic = KLPicCreate(w, h, 32);
  if (!pic) return;
  Answer answer;
  const std::string scratch = framePath(kScratchIndex);
  for (int64_t i = first; i < end && !interrupted(); ++i) {
    KLTrack* track;
    {
      Hold hold(*this);
      // The frame size or rate changed since the pass began.
      if (w != width_ || h != height_ || fps != fps_ || !track_) break;
      if (i < int64_t(states_.size()) && states_[size_t(i)] != 0) continue;
      track = track_;
    }
    // A failed render leaves the frame absent and goes on.
    if (!renderFrame(answer, track, i, pa, fps, pic)) continue;
    // Give the other threads room.
    if (writeScratch(scratch, pic) && keepRendered(i, w, h, fps, track))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::remove(scratch.c_str());
  KLPicDestroy(pic);
}

bool KLBackgroundRender::renderFrame(Answer& answer, KLTrack* track, int64_t i, double pa, double fps,
                                     KLPicture* into)
{
  {
    std::lock_guard<std::mutex> lock(answer.mutex);
    answer.state = Delivery::Waiting;
    answer.into = into;
  }
  int asked;
  {
    KLLocker lock;
    asked = !halted_.load() && KLTrackIsLive(track) &&
            RenderRequestFrame(track, double(i) / fps, into->Width, into->Height, pa, 32, Delivered, &answer);
  }
  if (asked) {
    std::unique_lock<std::mutex> lock(answer.mutex);
    while (answer.state == Delivery::Waiting && !interrupted())
      answer.cond.wait_for(lock, std::chrono::milliseconds(20));
  }
  // The engine answers under the model lock: once this has taken our links
  // away, no answer is under way or still to come.
  RenderCancelCallbacks(Delivered, &answer);
  std::lock_guard<std::mutex> lock(answer.mutex);
  const bool done = answer.state == Delivery::Done;
  answer.state = Delivery::Closed;
  return done && !interrupted();
}

bool KLBackgroundRender::keepRendered(int64_t i, int32_t w, int32_t h, double fps, KLTrack* track)
{
  const std::string scratch = framePath(kScratchIndex);
  const bool multi = MultiLayer(track, double(i) / fps);
  bool kept = false;
  {
    Hold hold(*this);
    // Whatever may have made the frame wrong while it was rendered (an
    // edit, another range, track or frame size) interrupted the pass; the
    // invalidations that came meanwhile were marked on taking the mutex. A
    // frame the preview stored meanwhile is as new as ours.
    const bool wanted = multi && !interrupted() && track == track_ && w == width_ && h == height_ && fps == fps_ &&
                        (i < int64_t(states_.size()) || growStates(i + 25)) && states_[size_t(i)] == 0;
    if (wanted && std::rename(scratch.c_str(), framePath(i).c_str()) == 0) {
      states_[size_t(i)] = 1;
      ++storedFrames_;
      storedBytes_ = int64_t(storedFrames_) * width_ * height_ * 4;
      notifyFrame(i);
      kept = true;
    }
  }
  return kept;
}

// ---------------------------------------------------------------------------

void KLBackgroundRendersInvalidate(const KLProject* project, double t0, double t1)
{
  if (!project) return;
  std::lock_guard<std::mutex> lock(g_registryMutex);
  for (KLBackgroundRender* r : g_registry)
    if (r->project_.load() == project) r->invalidateRange(t0, t1);
}

void KLBackgroundRendersHalt()
{
  std::lock_guard<std::mutex> lock(g_registryMutex);
  for (KLBackgroundRender* r : g_registry) r->halted_ = true;
}
