// Editing history: step list, snapshot files, undo and redo, recovery of the
// step files a crashed run left behind, and the per-history lock that keeps
// two running programs off each other's files.
#include "klhistory.h"
#include "klhistory_p.h"

#include "klchunk.h"
#include "klcore.h"
#include "kllog.h"
#include "klproject.h"
#include "klprojectfile.h"
#include "klshell.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <new>
#include <utility>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------------------
// Services

KLHistory* noHistory() { return nullptr; }
KLProject* noProject() { return nullptr; }
int noWrite(KLHistoryOwner*, FILE*) { return 0; }
int noRead(KLHistoryOwner*, FILE*) { return 0; }
int noRestore(FILE*, const char*) { return 0; }
void* noTrackWindow(KLTrack*) { return nullptr; }
void noSetTrackWindow(KLTrack*, void*) {}
void noDeleteTrackWindow(void*) {}
void debugWarning(const char* caption, const char* text) { KLDebugMessage("%s: %s", caption, text); }

constexpr KLHistoryServices defaults = {noHistory,     noProject,        noWrite,
                                        noRead,        noRestore,        noTrackWindow,
                                        noSetTrackWindow, noDeleteTrackWindow, debugWarning};
KLHistoryServices services = defaults;

// ---------------------------------------------------------------------------
// Messages

struct Messages {
  const char* caption;
  const char* initCaption;
  const char* unknownAction;
  const char* newProject;
  const char* cannotCreate;
  const char* cannotSave;
  const char* noUndo;
  const char* cannotLoad;
  const char* cleanUp;
};

constexpr Messages builtInMessages = {
  "Editing History",
  "History initialization",
  "Unknown action",
  "New project",
  "Could not create autosave file",
  "Failed to save undo step",
  "No undo",
  "Failed to load undo step",
  "Please, clean up '%s' directory.",
};
Messages messages = builtInMessages;

std::u16string widen(const char* text)
{
  std::u16string out;
  for (const char* p = text; p && *p; ++p) out.push_back(char16_t(static_cast<unsigned char>(*p)));
  return out;
}

void warn(const char* text) { services.warning(messages.caption, text); }

// ---------------------------------------------------------------------------
// Folders, file names and locks

const char* tempFolder() { return KLTempDir(); }

// Names of the regular files of the folder that match the pattern; sorted by
// name (byte order) when asked.
std::vector<std::string> listFiles(const std::string& folder, const std::string& pattern, bool sorted)
{
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return names;
  while (dirent* e = readdir(dir)) {
    if (fnmatch(pattern.c_str(), e->d_name, FNM_PERIOD) != 0) continue;
    struct stat st;
    const std::string path = folder + "/" + e->d_name;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.emplace_back(e->d_name);
  }
  closedir(dir);
  if (sorted) std::sort(names.begin(), names.end());
  return names;
}

std::string lockPath(const std::string& folder, const std::string& letters)
{
  return folder + "/" + letters + ".lock";
}

// Where a snapshot is written before it takes its step's name, so that a step
// file on disk is always complete.
std::string partialPath(const std::string& prefix) { return prefix + ".new"; }

enum { LOCK_HELD = -1, LOCK_UNAVAILABLE = -2 };

// Takes the history's lock: the descriptor, LOCK_HELD when a live process
// holds it, LOCK_UNAVAILABLE when no lock file can be made.
int takeLock(const std::string& folder, const std::string& letters)
{
  const std::string path = lockPath(folder, letters);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return LOCK_UNAVAILABLE;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      close(fd);
      return err == EWOULDBLOCK ? LOCK_HELD : LOCK_UNAVAILABLE;
    }
    // The holder deletes its lock file before it lets go; a lock taken on a
    // file that is no longer the one under the name guards nothing.
    struct stat mine, named;
    if (fstat(fd, &mine) == 0 && stat(path.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
        mine.st_ino == named.st_ino)
      return fd;
    close(fd);
  }
  return LOCK_HELD;
}

// Lets go of a lock; with removeFile the lock file goes first, while it is
// still held.
void dropLock(int fd, const std::string& folder, const std::string& letters, bool removeFile)
{
  if (fd < 0) return;
  if (removeFile) unlink(lockPath(folder, letters).c_str());
  close(fd);
}

// A lock that recovery takes before it restores a history and hands over to
// the history that continues it.
struct PendingLock {
  std::string letters;
  int fd = -1;
} pending;

int32_t digitsValue(const char* p)
{
  int32_t v = 0;
  for (int i = 0; i < 5; ++i) v = v * 10 + (p[i] - '0');
  return v;
}

// ---------------------------------------------------------------------------
// Track windows across a move

constexpr size_t kMaxHeldWindows = 100;

// A timeline and each of its groups number their tracks on their own, so a
// track id can repeat within one walk; a window is noted with the id and how
// many tracks of that id came before its own in walk order (tracks in list
// order, after each track the projects nested in its clips, depth first).
struct HeldWindow {
  uint32_t trackId;
  uint32_t occurrence;
  void* window;
};

using IdCounts = std::vector<std::pair<uint32_t, uint32_t>>;

uint32_t countId(IdCounts& counts, uint32_t id)
{
  for (auto& [known, n] : counts)
    if (known == id) return n++;
  counts.emplace_back(id, 1);
  return 0;
}

void detachWindows(KLProject* project, std::vector<HeldWindow>& held, IdCounts& counts)
{
  for (KLTrack* t = project ? project->tracks : nullptr; t && held.size() < kMaxHeldWindows; t = t->next) {
    const uint32_t occurrence = countId(counts, t->id);
    if (void* w = services.trackWindow(t)) {
      held.push_back({t->id, occurrence, w});
      services.setTrackWindow(t, nullptr);
    }
    for (KLClip* c = t->clips; c && held.size() < kMaxHeldWindows; c = c->next)
      if (c->nested && !c->linked) detachWindows(c->nested, held, counts);
  }
}

// The track with the id that comes after `skip` others of the same id.
KLTrack* findTrack(KLProject* project, uint32_t id, uint32_t& skip)
{
  for (KLTrack* t = project ? project->tracks : nullptr; t; t = t->next) {
    if (t->id == id && skip-- == 0) return t;
    for (KLClip* c = t->clips; c; c = c->next)
      if (c->nested && !c->linked)
        if (KLTrack* found = findTrack(c->nested, id, skip)) return found;
  }
  return nullptr;
}

// Gives each window back to its track; a window whose track is gone, or
// whose track has a window already, is deleted.
void reattachWindows(KLProject* project, const std::vector<HeldWindow>& held)
{
  for (const HeldWindow& h : held) {
    uint32_t skip = h.occurrence;
    KLTrack* t = findTrack(project, h.trackId, skip);
    if (t && !services.trackWindow(t))
      services.setTrackWindow(t, h.window);
    else
      services.deleteTrackWindow(h.window);
  }
}

} // namespace

// ---------------------------------------------------------------------------

void KLHistoryInstall(const KLHistoryServices* s)
{
  KLHistoryServices n = s ? *s : defaults;
  if (!n.history) n.history = defaults.history;
  if (!n.currentProject) n.currentProject = defaults.currentProject;
  if (!n.writeProject) n.writeProject = defaults.writeProject;
  if (!n.readProject) n.readProject = defaults.readProject;
  if (!n.restoreProject) n.restoreProject = defaults.restoreProject;
  if (!n.trackWindow) n.trackWindow = defaults.trackWindow;
  if (!n.setTrackWindow) n.setTrackWindow = defaults.setTrackWindow;
  if (!n.deleteTrackWindow) n.deleteTrackWindow = defaults.deleteTrackWindow;
  if (!n.warning) n.warning = defaults.warning;
  services = n;
}

const KLHistoryServices& KLHistoryShell() { return services; }

// ---------------------------------------------------------------------------
// Title chunk

uint32_t KLHistoryTitleWrite(FILE* f, uint16_t id, const char16_t* title)
{
  const size_t n = title ? KLWStrLen(title) : 0;
  if (n > (0x7FFFFFF0u - 8) / 2) return 0;
  const uint32_t size = uint32_t(8 + 2 * n);
  if (!f) return size;
  // Characters and terminator, little-endian; short titles need no heap.
  unsigned char fixed[512];
  std::vector<unsigned char> heap;
  unsigned char* bytes = fixed;
  if (2 * n + 2 > sizeof fixed) {
    try {
      heap.resize(2 * n + 2);
    } catch (const std::bad_alloc&) {
      return 0;
    }
    bytes = heap.data();
  }
  for (size_t i = 0; i < n; ++i) {
    bytes[2 * i] = static_cast<unsigned char>(title[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<unsigned char>(title[i] >> 8);
  }
  bytes[2 * n] = bytes[2 * n + 1] = 0;
  return KLChunkWriteHeader(f, id, size) && KLWriteBytes(f, bytes, 2 * n + 2);
}

std::optional<std::u16string> KLHistoryTitleRead(FILE* f)
{
  std::optional<std::u16string> title;
  if (!f) return title;
  if (fseek(f, 0, SEEK_SET) != 0) return title;
  for (;;) {
    const long pos = ftell(f);
    KLChunkHeader h;
    if (pos < 0 || !KLChunkReadHeader(f, &h) || h.size < KL_CHUNK_HEADER_SIZE) break;
    const uint32_t data = h.size - KL_CHUNK_HEADER_SIZE;
    const int64_t left = KLFileRemaining(f);
    if (h.id == KL_CHUNK_HISTORY_TITLE) {
      if (data <= 1) break;
      const uint32_t chars = data / 2 - 1;
      if (left < 0 || int64_t(chars) * 2 > left) break;
      std::u16string text(chars, u'\0');
      bool ok = true;
      for (uint32_t i = 0; i < chars && ok; ++i) {
        uint16_t c;
        ok = KLReadU16(f, &c);
        text[i] = char16_t(c);
      }
      if (ok) title = std::move(text);
      break;
    }
    if (h.id == KL_CHUNK_HISTORY_TITLE_OLD) {
      if (left < 0 || int64_t(data) > left) break;
      std::string text(data, '\0');
      if (!KLReadBytes(f, text.data(), data)) break;
      text.resize(strnlen(text.c_str(), data));
      title = widen(text.c_str());
      break;
    }
    if (fseek(f, pos + long(h.size), SEEK_SET) != 0) break;
  }
  fseek(f, 0, SEEK_SET);
  return title;
}

int KLHistoryStepNumberPos(const char* path)
{
  if (!path) return 0;
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (*p == '\\' || *p == ':' || *p == '/') base = p + 1;
  const char* dot = std::strrchr(base, '.');
  const size_t len = dot ? size_t(dot - base) : std::strlen(base);
  if (len != 8) return 0;
  for (int i = 3; i < 8; ++i)
    if (base[i] < '0' || base[i] > '9') return 0;
  const ptrdiff_t pos = base - path + 3;
  return pos > 0x7FFFFFFF ? 0 : int(pos);
}

// ---------------------------------------------------------------------------
// Helpers shared with tests

std::vector<klhistory::Found> klhistory::groupHistories(const std::vector<std::string>& names)
{
  std::vector<Found> found;
  std::vector<char> done(names.size(), 0);
  for (size_t i = 0; i < names.size(); ++i) {
    if (done[i]) continue;
    done[i] = 1;
    const int pos = KLHistoryStepNumberPos(names[i].c_str());
    if (!pos) continue;
    Found h{names[i].substr(size_t(pos) - 3, 3), digitsValue(names[i].c_str() + pos)};
    for (size_t j = i + 1; j < names.size(); ++j) {
      if (done[j]) continue;
      const int p = KLHistoryStepNumberPos(names[j].c_str());
      if (!p) {
        done[j] = 1;
        continue;
      }
      if (names[j].compare(size_t(p) - 3, 3, h.letters) != 0) break;
      done[j] = 1;
      h.newest = std::max(h.newest, digitsValue(names[j].c_str() + p));
    }
    found.push_back(std::move(h));
  }
  return found;
}

bool klhistory::historyHeld(const std::string& folder, const std::string& letters)
{
  const int fd = open(lockPath(folder, letters).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0)
    held = errno == EWOULDBLOCK;
  else
    flock(fd, LOCK_UN);
  close(fd);
  return held;
}

// ---------------------------------------------------------------------------
// The history

KLHistory::~KLHistory()
{
  freeSteps();
  if (lockFd >= 0) close(lockFd);
}

void KLHistory::initMessages() { messages = builtInMessages; }

std::string KLHistory::stepPath(int32_t n) const
{
  char digits[16];
  std::snprintf(digits, sizeof digits, "%.5d", int(n));
  return prefix + digits + ".sav";
}

int KLHistory::Init(const char16_t* title)
{
  KLLogPrintf(KLLog, "KLHistory::Init start");
  if (!prefix.empty() || current) removeFiles();
  const std::string folder = tempFolder();

  // Letters that step files already use, whether of a crashed run waiting
  // for recovery or of another running program.
  std::vector<std::string> used;
  for (const std::string& name : listFiles(folder, "????????.sav", false)) used.push_back(name.substr(0, 3));
  std::sort(used.begin(), used.end());

  char letters[4] = {'a', 'a', 'a', 0};
  int fd = LOCK_UNAVAILABLE;
  for (;;) {
    if (letters[0] > 'z') {
      char text[KL_PATH_MAX + 64];
      std::snprintf(text, sizeof text, messages.cleanUp, folder.c_str());
      services.warning(messages.initCaption, text);
      fd = takeLock(folder, letters);
      if (fd < 0) fd = -1;
      break;
    }
    if (!std::binary_search(used.begin(), used.end(), std::string(letters))) {
      fd = takeLock(folder, letters);
      if (fd != LOCK_HELD) {
        // The listing may be old by now: look again under the lock.
        if (listFiles(folder, std::string(letters) + "?????.sav", false).empty()) {
          if (fd < 0) fd = -1;
          break;
        }
        dropLock(fd, folder, letters, false);
      }
    }
    for (int i = 2; i >= 0; --i) {
      if (++letters[i] <= 'z' || i == 0) break;
      letters[i] = 'a';
    }
  }

  prefix = folder + "/" + letters;
  lockFd = fd;
  number = 0;
  lastKey = 0;
  record(title ? title : widen(messages.newProject).c_str(), 0);
  KLLogPrintf(KLLog, "KLHistory::Init complete");
  return 1;
}

int KLHistory::InitByRecover(const char* path)
{
  KLLogPrintf(KLLog, "KLHistory::InitByRecover start");
  const int pos = KLHistoryStepNumberPos(path);
  if (!pos) return 0;
  if (!prefix.empty() || current) removeFiles();
  const std::string folder = tempFolder();
  const std::string letters(path + pos - 3, 3);
  prefix = folder + "/" + letters;
  number = digitsValue(path + pos);
  lastKey = 0;
  if (pending.fd >= 0 && pending.letters == letters) {
    lockFd = pending.fd;
    pending.fd = -1;
  } else {
    const int fd = takeLock(folder, letters);
    lockFd = fd >= 0 ? fd : -1;
  }
  if (FILE* f = std::fopen(path, "rb")) {
    const std::optional<std::u16string> title = KLHistoryTitleRead(f);
    if (title && !title->empty()) pushStep(*title, uint32_t(number));
    std::fclose(f);
  }
  updateUndo();
  KLLogPrintf(KLLog, "KLHistory::InitByRecover complete");
  return 1;
}

void KLHistory::removeFiles()
{
  if (!prefix.empty()) {
    const size_t slash = prefix.rfind('/');
    const std::string folder = prefix.substr(0, slash);
    const std::string letters = prefix.substr(slash + 1);
    for (const std::string& name : listFiles(folder, letters + "?????.sav", false))
      std::remove((folder + "/" + name).c_str());
    std::remove(partialPath(prefix).c_str());
    dropLock(lockFd, folder, letters, true);
    lockFd = -1;
    prefix.clear();
  }
  freeSteps();
  number = 0;
  lastKey = 0;
  undoable = 0;
}

void KLHistory::freeSteps()
{
  KLHistoryStep* s = current;
  while (s && s->newer) s = s->newer;
  while (s) {
    KLHistoryStep* older = s->older;
    delete s;
    s = older;
  }
  current = nullptr;
}

void KLHistory::pushStep(const std::u16string& title, uint32_t n)
{
  KLHistoryStep* node = nullptr;
  if (current && current->newer) {
    // Recording after undo: the steps that could be redone are gone.
    node = current->newer;
    for (KLHistoryStep* s = node->newer; s;) {
      KLHistoryStep* newer = s->newer;
      delete s;
      s = newer;
    }
  } else {
    node = new (std::nothrow) KLHistoryStep;
  }
  if (node) {
    try {
      node->title = title;
    } catch (const std::bad_alloc&) {
      node->title.clear();
    }
    node->number = n;
    node->older = current;
    node->newer = nullptr;
    if (current) current->newer = node;
    current = node;
  }
  KLHistoryStep* s = current;
  for (int i = 0; s && i < kKeptOlder; ++i) s = s->older;
  if (s && s->older) {
    KLHistoryStep* drop = s->older;
    s->older = nullptr;
    while (drop) {
      KLHistoryStep* older = drop->older;
      delete drop;
      drop = older;
    }
  }
}

void KLHistory::updateUndo() { undoable = current && current->older ? 1 : 0; }

// A failed snapshot is told on the status line, not in a message box: the
// edit it followed has already been made, and a box would interrupt every one.
int KLHistory::writeSnapshot(const std::string& path, const std::u16string& title)
{
  const std::string partial = partialPath(prefix);
  FILE* f = std::fopen(partial.c_str(), "wb");
  if (!f) {
    KLStatusMessage("%s%s", messages.cannotCreate, path.c_str());
    return 0;
  }
  errno = 0;
  bool ok = KLHistoryTitleWrite(f, KL_CHUNK_HISTORY_TITLE, title.c_str()) == 1 &&
            services.writeProject(owner, f) == 1;
  ok = std::fflush(f) == 0 && ok && !std::ferror(f);
  int err = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && std::rename(partial.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    std::remove(partial.c_str());
    KLStatusMessage("%s\n%s\n%s", messages.cannotSave, path.c_str(), std::strerror(err));
    return 0;
  }
  return 1;
}

int KLHistory::record(const char16_t* title, intptr_t key)
{
  if (prefix.empty()) return 0;
  const bool fresh = key == 0 || key != lastKey || !current;
  const int32_t n = fresh ? (number + 1 >= kNumbers ? 0 : number + 1) : number;
  std::u16string stepTitle;
  try {
    stepTitle = fresh ? (title ? std::u16string(title) : widen(messages.unknownAction)) : current->title;
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (!writeSnapshot(stepPath(n), stepTitle)) return 0;
  if (fresh) {
    number = n;
    pushStep(stepTitle, uint32_t(n));
  }
  lastKey = key;
  // Keep the files of the current step and the 50 before it.
  std::remove(stepPath((n + kNumbers - (kKeptOlder + 1)) % kNumbers).c_str());
  updateUndo();
  return 1;
}

int KLHistory::go(int count)
{
  KLHistoryStep* target = current;
  for (int c = count; target && c < 0; ++c) target = target->older;
  for (int c = count; target && c > 0; --c) target = target->newer;
  if (!target) {
    warn(messages.noUndo);
    return 0;
  }
  const std::string path = stepPath(int32_t(target->number));
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    warn(messages.noUndo);
    return 0;
  }
  std::vector<HeldWindow> held;
  IdCounts counts;
  detachWindows(services.currentProject(), held, counts);
  errno = 0;
  const int ok = services.readProject(owner, f);
  const int err = errno;
  std::fclose(f);
  // The reader either put the snapshot's projects in place or left the
  // timeline as it was; the windows go back to whichever is current.
  reattachWindows(services.currentProject(), held);
  if (ok) {
    current = target;
    number = int32_t(target->number);
    lastKey = 0; // a move ends a run of merged recordings
  } else {
    std::string text = std::string(messages.cannotLoad) + "\n" + path + "\n" + std::strerror(err);
    warn(text.c_str());
  }
  updateUndo();
  return 1;
}

const char16_t* KLHistory::stepTitle(int count) const
{
  const KLHistoryStep* s = current;
  for (int c = count; s && c < 0; ++c) s = s->older;
  for (int c = count; s && c > 0; --c) s = s->newer;
  return s ? s->title.c_str() : nullptr;
}

// ---------------------------------------------------------------------------
// Recording from editors

namespace {
void recordFormatted(intptr_t key, const char* format, va_list ap)
{
  KLHistory* history = services.history();
  if (!history) return;
  char text[512];
  text[0] = 0;
  if (format) std::vsnprintf(text, sizeof text, format, ap);
  history->record(widen(text).c_str(), key);
}
} // namespace

void KLUndoAddf(void*, const char* format, ...)
{
  if (!services.currentProject()) return;
  va_list ap;
  va_start(ap, format);
  recordFormatted(0, format, ap);
  va_end(ap);
}

void KLUndoAddProjectf(KLProject*, intptr_t key, const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  recordFormatted(key, format, ap);
  va_end(ap);
}

void KLUndoAddProject(KLProject*, const char16_t* title)
{
  if (KLHistory* history = services.history()) history->record(title, 0);
}

// ---------------------------------------------------------------------------
// Recovery

namespace {

// The histories of the temporary folder that no live process holds, the one
// whose last snapshot was written most recently first (the run just lost),
// then the others likewise; histories of the same time in file-name order.
// False when memory ran out.
bool leftoverHistories(std::vector<klhistory::Found>& out)
{
  const std::string folder = tempFolder();
  try {
    const std::vector<std::string> names = listFiles(folder, "*.sav", true);
    std::vector<std::pair<klhistory::Found, timespec>> found;
    for (klhistory::Found& h : klhistory::groupHistories(names))
      if (!klhistory::historyHeld(folder, h.letters)) found.push_back({std::move(h), timespec{}});
    for (const std::string& name : names) {
      const int pos = KLHistoryStepNumberPos(name.c_str());
      struct stat st;
      if (!pos || stat((folder + "/" + name).c_str(), &st) != 0) continue;
      for (auto& [h, last] : found)
        if (name.compare(size_t(pos) - 3, 3, h.letters) == 0 &&
            (st.st_mtim.tv_sec > last.tv_sec ||
             (st.st_mtim.tv_sec == last.tv_sec && st.st_mtim.tv_nsec > last.tv_nsec)))
          last = st.st_mtim;
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
      return a.second.tv_sec != b.second.tv_sec ? a.second.tv_sec > b.second.tv_sec
                                                : a.second.tv_nsec > b.second.tv_nsec;
    });
    for (auto& h : found) out.push_back(std::move(h.first));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

std::string stepFilePath(const std::string& letters, int32_t n)
{
  char name[32];
  std::snprintf(name, sizeof name, "%s%05d.sav", letters.c_str(), int(n));
  return std::string(tempFolder()) + "/" + name;
}

// Opens and restores one step file; false with the status message when it
// cannot be opened or read.
bool restoreStep(const std::string& path)
{
  KLStatusMessage("Recovering project from '%s'...", path.c_str());
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    KLStatusMessage("Can't open file...");
    return false;
  }
  const int ok = services.restoreProject(f, path.c_str());
  std::fclose(f);
  if (!ok) KLStatusMessage("Recovering failed...");
  return ok != 0;
}

} // namespace

std::vector<std::string> KLRecoverableList()
{
  std::vector<std::string> paths;
  std::vector<klhistory::Found> found;
  if (!leftoverHistories(found)) {
    KLStatusMessage("Memory allocation error");
    return paths;
  }
  for (const klhistory::Found& h : found) paths.push_back(stepFilePath(h.letters, h.newest));
  return paths;
}

int KLRecoverProjects()
{
  std::vector<klhistory::Found> found;
  if (!leftoverHistories(found)) {
    KLStatusMessage("Could not recover lost projects: Memory allocation error.");
    return 0;
  }
  const std::string folder = tempFolder();
  for (const klhistory::Found& h : found) {
    // Hold the history while it is restored; the history that continues it
    // takes the lock over.
    const int fd = takeLock(folder, h.letters);
    if (fd == LOCK_HELD) continue;
    pending = {h.letters, fd};
    bool restored = restoreStep(stepFilePath(h.letters, h.newest));
    if (!restored && h.newest >= 1) restored = restoreStep(stepFilePath(h.letters, h.newest - 1));
    if (pending.fd >= 0) dropLock(pending.fd, folder, h.letters, false);
    pending = {};
    if (restored) return 1;
  }
  return 0;
}

std::vector<std::string> KLSnapshotTimelineNames(const char* path)
{
  std::vector<std::string> names;
  FILE* f = path ? std::fopen(path, "rb") : nullptr;
  if (!f) return names;
  // Each project chunk at the top level is one timeline; every chunk read
  // moves on by at least its header, so the walk is bounded by the file.
  for (;;) {
    const long pos = std::ftell(f);
    KLChunkHeader h;
    if (pos < 0 || !KLChunkReadHeader(f, &h) || h.size < KL_CHUNK_HEADER_SIZE) break;
    const int64_t left = KLFileRemaining(f);
    if (left < 0 || int64_t(h.size) - int64_t(KL_CHUNK_HEADER_SIZE) > left) break;
    if (h.id == KL_CHUNK_PROJECT && std::fseek(f, pos, SEEK_SET) == 0) {
      std::string name;
      KLChunkWalk(f, [&](const KLChunkHeader& sub) {
        if (sub.id != KL_CHUNK_PROJECT_NAME) return 1;
        char text[256];
        if (KLChunkReadString(f, text, sizeof text) > 0) name = text;
        return 0;
      });
      names.push_back(std::move(name));
    }
    if (std::fseek(f, pos + long(h.size), SEEK_SET) != 0) break;
  }
  std::fclose(f);
  return names;
}

int KLRemoveAutosaves()
{
  const std::string folder = tempFolder();
  struct Taken {
    std::string letters;
    int fd;
  };
  std::vector<Taken> locks;
  int removed = 0;
  for (const std::string& name : listFiles(folder, "*.sav", true)) {
    const int pos = KLHistoryStepNumberPos(name.c_str());
    if (!pos) continue;
    const std::string letters = name.substr(size_t(pos) - 3, 3);
    auto it = std::find_if(locks.begin(), locks.end(), [&](const Taken& t) { return t.letters == letters; });
    if (it == locks.end()) it = locks.insert(locks.end(), Taken{letters, takeLock(folder, letters)});
    if (it->fd == LOCK_HELD) continue;
    if (std::remove((folder + "/" + name).c_str()) == 0) ++removed;
  }
  for (const Taken& t : locks)
    if (t.fd >= 0) {
      std::remove(partialPath(folder + "/" + t.letters).c_str());
      dropLock(t.fd, folder, t.letters, true);
    }
  return removed;
}
