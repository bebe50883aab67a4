#include "klproxy.h"

#include "klcore.h"
#include "klthreadprio.h"

#include "klavwriter.h"
#include "klmediareader.h"
#include "klsafefile.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Proxies are read back by our reader only; the stamps' clock divides every
// common frame duration (1001/30000 s is 3003 ticks).
constexpr int kStampRate = 90000;
constexpr const char* kExt = ".mp4";

// FNV-1a over raw bytes. The running hash is passed in as h, so a caller starts from the offset
// basis.
uint64_t fnv(uint64_t h, const void* data, size_t n)
{
  const auto* b = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ULL;
  return h;
}

std::string hex(uint64_t v)
{
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

// "<16 hex digits of the path>-<16 of the identity>.mp4": what our files are
// called, and all that Clear and the removal of stale proxies touch.
bool ours(const std::string& name)
{
  // 33 is 16 digits, the dash and 16 digits, so a full name has 37 characters. The length test
  // comes first because it makes the index 16 valid.
  if (name.size() != 33 + std::strlen(kExt) || name[16] != '-' || name.compare(33, std::string::npos, kExt) != 0)
    return false;
  for (size_t i = 0; i < 33; ++i)
    if (i != 16 && !std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// Hashes the path as spelled, so two spellings of one file get separate proxies.
std::string pathPart(const std::string& source) { return hex(fnv(0xcbf29ce484222325ULL, source.data(), source.size())); }

// --- the per-clip choice ---

struct Choices {
  std::mutex m;
  // A source is in at most one of the sets; in neither, no choice has been made and the rule
  // decides.
  std::set<std::string> on, off;
};
Choices& choices()
{
  static Choices c;
  return c;
}

// --- the builder ---

struct Builder {
  // Guards the queue, the status maps, current and stopping. cancelCurrent is atomic because a
  // running build polls it without the lock.
  std::mutex m;
  std::condition_variable cv;
  struct Job {
    std::string source;
    bool byRule;
  };
  std::deque<Job> queue;
  std::map<std::string, KLProxyStatus> status;
  std::map<std::string, std::string> failedAs; // the proxy name a failed build was for
  // Empty while no job is in hand, so a cancel can tell whether its source is the one being worked
  // on.
  std::string current;
  std::atomic<bool> cancelCurrent{false};
  bool stopping = false;
  std::thread thread;

  // The choices outlive the builder, whose thread reads them until it is
  // joined at the program's end.
  Builder() { choices(); }
  ~Builder() { stop(); }

  // The join is outside the lock because the worker needs the mutex to get to its exit. stopping
  // is never reset, so later requests are dropped; a second call finds nothing to join.
  void stop()
  {
    {
      std::lock_guard g(m);
      stopping = true;
      queue.clear();
      cancelCurrent = true;
      cv.notify_all();
    }
    if (thread.joinable()) thread.join();
  }

  // Whether the rule picks the file, by what its headers say; a file that
  // cannot be read is left to the build, which says why.
  bool picked(const std::string& source)
  {
    klmedia::Facts f;
    std::string why;
    if (!klmedia::probeFile(source, &f, &why, {[this] { return cancelCurrent.load(); }})) return true;
    return f.video >= 0 && KLProxyPicks(f.width, f.height, f.codec);
  }

  // The lock is held at the top of each round and released for the slow work. Every continue must
  // therefore come with the lock held again, as the wait expects.
  void run()
  {
    KLThreadLowPriority();
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [this] { return stopping || !queue.empty(); });
      if (stopping) return;
      const Job job = queue.front();
      queue.pop_front();
      current = job.source;
      // Reset under the same lock that sets current, so a cancel meant for the previous job cannot
      // end this one.
      cancelCurrent = false;
      const std::string source = current;
      status[source].state = KLProxyState::Building;
      status[source].percent = 0;
      lock.unlock();
      std::string error;
      if (job.byRule) {
        const bool yes = picked(source);
        lock.lock();
        auto it = status.find(source);
        if (!yes) {
          current.clear();
          if (it != status.end()) it->second = {KLProxyState::NotPicked, 0, {}};
          continue;
        }
        if (it != status.end()) it->second.undecided = false;
        lock.unlock();
      }
      // A proxy already on disk, perhaps from an earlier run, is accepted without a build.
      bool made = !KLProxyReady(source).empty();
      if (!made)
        made = KLProxyMake(
            source, cancelCurrent,
            [this, &source](int percent) {
              // The build runs without the lock, so the entry may have been erased by a cancel; it
              // is looked up each time and not created anew.
              std::lock_guard g(m);
              auto it = status.find(source);
              if (it != status.end()) it->second.percent = percent;
            },
            &error);
      lock.lock();
      current.clear();
      auto it = status.find(source);
      if (it == status.end()) continue; // cleared meanwhile
      if (made) {
        it->second = {KLProxyState::Ready, 100, {}};
      } else if (cancelCurrent || error.empty()) {
        // Erasing the entry, unlike marking it failed, lets the source be requested again at once.
        status.erase(it);
      } else {
        it->second = {KLProxyState::Failed, 0, error};
        // The name stands for the file's identity at the failure. A later request compares it with
        // the present name and tries again only if they differ.
        failedAs[source] = KLProxyPath(source);
      }
    }
  }
};

Builder& builder()
{
  static Builder b;
  return b;
}

} // namespace

// Returns the cache folder without a trailing slash, creating it if needed, or empty when there is
// none. A relative XDG_CACHE_HOME is ignored in favour of .cache under the home directory.
std::string KLProxyFolder()
{
  std::string base;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    base = KLHomeDir();
    if (base.empty()) {
      const char* home = std::getenv("HOME");
      base = home ? home : "";
    }
    if (base.empty()) return {};
    if (base.back() != '/') base += '/';
    base += ".cache";
  }
  if (base.back() != '/') base += '/';
  const char* word = KLProgramWord();
  base += word && *word ? word : "tavrin";
  base += "/proxies";
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  // The result of the creation is not looked at; what counts is that a directory is there now.
  struct stat st;
  if (stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return base;
}

bool KLProxyPicks(int width, int height, const std::string& codec)
{
  // One side is enough: 1920x800 is picked, and so is an upright 1080x1920; 1280x720 is left to
  // the codec test.
  if (width >= 1920 || height >= 1080) return true;
  static const char* const slow[] = {"hevc", "prores", "vp9", "av1", "dnxhd"};
  for (const char* c : slow)
    if (codec == c) return true;
  return false;
}

void KLProxySize(int width, int height, int* pw, int* ph)
{
  // Quarter size from 3840 or 2160 up, else half, each side rounded down to an even number and at
  // least 2. Both 3840x2160 and 1920x1080 give 960x540; 1366x768 gives 682x384.
  const int d = width >= 3840 || height >= 2160 ? 4 : 2;
  *pw = std::max(2, (width / d) & ~1);
  *ph = std::max(2, (height / d) & ~1);
}

std::string KLProxyPath(const std::string& source)
{
  struct stat st;
  // The file a link leads to is the source.
  if (source.empty() || stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const KLSafeFileId id = KLSafeFileId::of(st);
  // All fields have one type, so the array has no padding bytes to disturb the hash.
  const unsigned long long fields[] = {id.dev, id.ino, id.size, id.modified, id.changed};
  const std::string folder = KLProxyFolder();
  if (folder.empty()) return {};
  return folder + "/" + pathPart(source) + "-" + hex(fnv(0xcbf29ce484222325ULL, fields, sizeof fields)) + kExt;
}

std::string KLProxyReady(const std::string& source)
{
  // A source turned off reports no proxy even when its file is still in the cache.
  if (!KLProxyUsed(source)) return {};
  const std::string path = KLProxyPath(source);
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return {};
  return path;
}

void KLProxySetUse(const std::string& source, bool use)
{
  {
    Choices& c = choices();
    std::lock_guard g(c.m);
    (use ? c.on : c.off).insert(source);
    (use ? c.off : c.on).erase(source);
  }
  // Called after the choices lock is released: a request holds the builder's lock while it takes
  // this one, so cancelling inside the block could deadlock.
  if (!use) KLProxyCancel(source);
}

bool KLProxyUsed(const std::string& source)
{
  Choices& c = choices();
  std::lock_guard g(c.m);
  return !c.off.count(source);
}

// An explicit choice outranks the rule in both directions.
bool KLProxyWanted(const std::string& source, int width, int height, const std::string& codec)
{
  {
    Choices& c = choices();
    std::lock_guard g(c.m);
    if (c.on.count(source)) return true;
    if (c.off.count(source)) return false;
  }
  return KLProxyPicks(width, height, codec);
}

int KLProxyChoice(const std::string& source)
{
  Choices& c = choices();
  std::lock_guard g(c.m);
  return c.on.count(source) ? 1 : c.off.count(source) ? 0 : -1;
}

// Runs on the caller's thread. False with an empty error means cancelled, which the worker relies
// on to tell a cancel from a failure. error must not be null; progress may be empty.
bool KLProxyMake(const std::string& source, const std::atomic<bool>& cancel, const std::function<void(int)>& progress,
                 std::string* error)
{
  error->clear();
  const std::string target = KLProxyPath(source);
  if (target.empty()) {
    *error = "the file is not there, or the cache folder cannot be made";
    return false;
  }
  const klmedia::Deadline stop{[&cancel] { return cancel.load(); }};
  klmedia::VideoReader reader;
  std::string why;
  if (!reader.open(source, &why, stop)) {
    if (!cancel) *error = why;
    return false;
  }
  reader.setDeadline(stop);
  const klmedia::Facts& f = reader.facts();
  int pw = 0, ph = 0;
  KLProxySize(f.width, f.height, &pw, &ph);
  const double fps = f.frameRate > 0 && f.frameRate < 1000 ? f.frameRate : 25.0;
  // If neither time is known, end is not positive, the loop never runs and the file is reported as
  // holding no pictures.
  const double end = f.videoEnd > 0 ? f.videoEnd : f.duration;

  KLSafeFile out(target.c_str());
  if (!out.file()) {
    *error = std::string("the proxy cannot be written: ") + std::strerror(errno);
    return false;
  }
  klavw::Settings s;
  s.kind = klavw::Kind::Mp4H264;
  s.width = pw;
  s.height = ph;
  klavw::ExactRate(fps, &s.rateNum, &s.rateDen);
  s.pixelAspect = f.sarDen > 0 && f.sarNum > 0 ? double(f.sarNum) / f.sarDen : 1.0;
  s.quality = 1;
  s.speed = 0;
  s.threaded = false;
  s.allIntra = true;
  s.stampRate = kStampRate;
  s.callersPriority = true;
  std::unique_ptr<klavw::Writer> writer = klavw::Writer::Open(s, fileno(out.file()), error);
  if (!writer) return false;

  std::vector<uint8_t> rows(size_t(pw) * size_t(ph) * 4);
  const klmedia::Target to{rows.data(), ptrdiff_t(pw) * 4, pw, ph};
  // Each picture once, by its own stamp: half a frame on from the last one
  // held never passes over the next, however the rate varies.
  const double step = 0.5 / fps;
  // At 25 frames a second step is 0.02. Time 0 writes the first picture, 0.02 still holds it and
  // is skipped, 0.04 writes the next with stamp 3600. last starts at -1 so that a picture at time
  // 0 counts as new.
  double t = 0, last = -1;
  int lastPercent = -1;
  while (t < end && !cancel) {
    if (!reader.seek(t, &why)) {
      if (!cancel) *error = why;
      return false;
    }
    const double held = reader.heldTime();
    if (held > last) {
      if (!reader.convert(to)) {
        *error = "a picture could not be converted";
        return false;
      }
      writer->picture(rows.data(), ptrdiff_t(pw) * 4, std::llround(held * kStampRate));
      if (writer->failed()) {
        *error = writer->error();
        return false;
      }
      last = held;
      t = held + step;
      // Held at 99 while encoding; 100 is reported only after the commit.
      const int percent = end > 0 ? std::clamp(int(held * 100 / end), 0, 99) : 0;
      if (percent != lastPercent && progress) progress(lastPercent = percent);
    } else {
      t += step;
    }
  }
  // Tested before the empty-file check, so a cancel ahead of the first picture leaves no error.
  if (cancel) return false;
  if (last < 0) {
    *error = "the file holds no pictures";
    return false;
  }
  if (!writer->finish()) {
    *error = writer->error();
    return false;
  }
  writer.reset();
  // A source written over while it was read gets a proxy of what it is now,
  // next time: this one holds pictures of neither.
  if (KLProxyPath(source) != target) {
    *error = "the file changed while its proxy was made";
    return false;
  }
  if (!out.commit()) {
    *error = std::string("the proxy could not be kept: ") + std::strerror(errno);
    return false;
  }
  // The proxies of what the source was before.
  const std::string folder = target.substr(0, target.rfind('/'));
  const std::string prefix = pathPart(source) + "-";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (ours(name) && name.compare(0, prefix.size(), prefix) == 0 && e.path().string() != target)
      ::unlink(e.path().c_str());
  }
  if (progress) progress(100);
  return true;
}

// Puts a source in the queue unless it is turned off, already pending or settled for the file as
// it stands. A request without byRule also overrides an earlier refusal by the rule.
void KLProxyRequest(const std::string& source, bool byRule)
{
  if (source.empty() || !KLProxyUsed(source)) return;
  Builder& b = builder();
  std::lock_guard g(b.m);
  if (b.stopping) return;
  auto it = b.status.find(source);
  if (it != b.status.end()) {
    const KLProxyState st = it->second.state;
    if (st == KLProxyState::Waiting || st == KLProxyState::Building) return;
    if (st == KLProxyState::NotPicked && byRule) return;
    // Asked again: a proxy made or failed for the file as it was is looked
    // at anew once the file changed or the proxy went.
    if (st == KLProxyState::Ready && !KLProxyReady(source).empty()) return;
    if (st == KLProxyState::Failed && b.failedAs[source] == KLProxyPath(source)) return;
  }
  b.status[source] = {KLProxyState::Waiting, 0, {}, byRule};
  b.queue.push_back({source, byRule});
  // The thread starts with the first request and then serves all later ones.
  if (!b.thread.joinable()) b.thread = std::thread([&b] { b.run(); });
  b.cv.notify_all();
}

void KLProxyCancel(const std::string& source)
{
  Builder& b = builder();
  std::lock_guard g(b.m);
  b.queue.erase(std::remove_if(b.queue.begin(), b.queue.end(), [&](const Builder::Job& j) { return j.source == source; }),
                b.queue.end());
  if (b.current == source) b.cancelCurrent = true;
  // With the entry gone, a build still winding down finds nothing to update. A finished proxy
  // stays on disk.
  b.status.erase(source);
}

KLProxyStatus KLProxyStatusOf(const std::string& source)
{
  Builder& b = builder();
  std::lock_guard g(b.m);
  auto it = b.status.find(source);
  return it == b.status.end() ? KLProxyStatus{} : it->second;
}

// Drops all jobs and statuses, then deletes the cached files and returns how many went. The
// per-clip choices are kept.
int KLProxyClear()
{
  {
    Builder& b = builder();
    std::lock_guard g(b.m);
    b.queue.clear();
    b.cancelCurrent = true;
    b.status.clear();
    b.failedAs.clear();
  }
  const std::string folder = KLProxyFolder();
  if (folder.empty()) return 0;
  int removed = 0;
  std::error_code ec;
  // Names are gathered first so that nothing is deleted while the directory is being walked.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    KLSafeTempName temp;
    if (ours(name)) {
      if (::unlink(path.c_str()) == 0) ++removed;
    } else if (KLSafeTempName::read(name, &temp) && ours(KLPathFileName(temp.target.c_str()))) {
      // A build cut off with its process: gone only once nobody writes it.
      KLSafeClaim claim(path);
      if (claim.claimed() && ::unlink(path.c_str()) == 0) ++removed;
    }
  }
  return removed;
}

// Blocks until the worker has left its current job.
void KLProxyShutdown() { builder().stop(); }
