// Core start-up, the model lock and the path macros.
#include "klcore.h"
#include "kllockheld.h"

#include "kleffect.h"
#include "klgeo.h"
#include "klproject.h"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::recursive_mutex g_modelLock;
// How deep the calling thread holds it.
thread_local int t_modelLockDepth = 0;

// Renders that hold the model shared, and the edit that keeps them out.
// Writers take the model lock as before and then wait for the shared
// holders under way; a shared holder steps back while a writer holds or
// waits. A writer's unlock is the model lock's own, so a writer of low
// priority preempted there holds nobody up longer than it did. Shared
// holders' locked steps take a lock of their own, which no writer holds.
std::atomic<int> g_readers{0};
std::atomic<bool> g_writer{false};
std::atomic<int> g_readersWaiting{0};
std::mutex g_gateMutex;
std::condition_variable g_gateChanged;
std::recursive_mutex g_readerSteps;
// How deep the calling thread holds the model shared, and whether its
// outermost KLLock was a shared holder's step.
thread_local int t_sharedDepth = 0;
thread_local bool t_step = false;

void ReaderLeft()
{
  if (g_readers.fetch_sub(1) == 1 && g_writer.load()) {
    std::lock_guard l(g_gateMutex);
    g_gateChanged.notify_all();
  }
}

// Kept from start-up, and the folders derived from them on first use.
struct Paths {
  std::mutex guard;
  std::string word, program, home;
  std::string hostDir, tempDir, cfgPath;
  bool haveHostDir = false, haveTempDir = false, haveCfgPath = false;
};

Paths& paths()
{
  static Paths p;
  return p;
}

bool isSep(char c) { return c == '/' || c == '\\'; }

void slashes(std::string& s)
{
  for (char& c : s)
    if (c == '\\') c = '/';
}

// Copies text into a caller's buffer of KL_PATH_MAX bytes; null when it does
// not fit (the buffer is then left as it was).
char* copyOut(const std::string& text, char* dest)
{
  if (!dest || text.size() >= KL_PATH_MAX) return nullptr;
  std::memmove(dest, text.c_str(), text.size() + 1);
  return dest;
}

const char* answer(const std::string& cached, char* dest)
{
  return dest ? copyOut(cached, dest) : cached.c_str();
}

std::string withSlash(std::string s)
{
  if (s.empty() || !isSep(s.back())) s += '/';
  return s;
}

std::vector<std::string> components(const char* path)
{
  std::vector<std::string> out;
  std::string cur;
  for (const char* p = path; *p; ++p) {
    if (isSep(*p)) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

} // namespace

int KLCoreSetPaths(const char* word, const char* programPath, const char* homeDir)
{
  if (!word || !programPath || !homeDir) return 0;
  if (std::strlen(programPath) >= KL_PATH_MAX || std::strlen(homeDir) >= KL_PATH_MAX) return 0;
  Paths& p = paths();
  std::lock_guard g(p.guard);
  p.word = word;
  p.program = programPath;
  p.home = homeDir;
  slashes(p.program);
  slashes(p.home);
  p.haveHostDir = p.haveTempDir = p.haveCfgPath = false;
  return 1;
}

int KLCoreInit(const char* /*name*/, const char* word, const char* /*title*/, const char* programPath,
               const char* homeDir)
{
  // The lock needs no set-up of its own. The marker must exist before any
  // project, since input links compare against it.
  if (!KLPrevTrackMarkerCreate()) return 0;
  KLCoreSetPaths(word, programPath, homeDir);
  if (!KLSuperclipClass()) KLSuperclipRegister();
  KLGeoClassesInit();
  return 1;
}

void KLLock()
{
  if (t_modelLockDepth == 0) t_step = t_sharedDepth > 0;
  if (t_step) {
    g_readerSteps.lock();
  } else {
    g_modelLock.lock();
    if (t_modelLockDepth == 0) {
      g_writer.store(true);
      if (g_readers.load() > 0) {
        std::unique_lock l(g_gateMutex);
        g_gateChanged.wait(l, [] { return g_readers.load() == 0; });
      }
    }
  }
  ++t_modelLockDepth;
}

void KLUnlock()
{
  --t_modelLockDepth;
  if (t_step) {
    g_readerSteps.unlock();
    return;
  }
  if (t_modelLockDepth == 0) {
    g_writer.store(false);
    if (g_readersWaiting.load() > 0) {
      std::lock_guard l(g_gateMutex);
      g_gateChanged.notify_all();
    }
  }
  g_modelLock.unlock();
}

bool KLLockHeldHere() { return t_modelLockDepth > 0; }

bool KLTryLockShared()
{
  if (t_sharedDepth > 0 || t_modelLockDepth > 0) {
    // Inside the lock or the shared hold already: nothing can change the
    // model.
    ++t_sharedDepth;
    return true;
  }
  g_readers.fetch_add(1);
  if (g_writer.load()) {
    ReaderLeft();
    return false;
  }
  ++t_sharedDepth;
  return true;
}

void KLLockShared()
{
  while (!KLTryLockShared()) {
    std::unique_lock l(g_gateMutex);
    g_readersWaiting.fetch_add(1);
    g_gateChanged.wait(l, [] { return !g_writer.load(); });
    g_readersWaiting.fetch_sub(1);
  }
}

void KLUnlockShared()
{
  if (--t_sharedDepth > 0 || t_modelLockDepth > 0) return;
  ReaderLeft();
}

bool KLLockSharedHere() { return t_sharedDepth > 0 && t_modelLockDepth == 0; }

const char* KLProgramWord()
{
  Paths& p = paths();
  std::lock_guard g(p.guard);
  return p.word.c_str();
}

const char* KLHostDir(char* dest)
{
  Paths& p = paths();
  std::lock_guard g(p.guard);
  if (!p.haveHostDir) {
    char buf[KL_PATH_MAX];
    std::memcpy(buf, p.program.c_str(), p.program.size() + 1);
    KLPathDir(buf);
    p.hostDir = buf;
    slashes(p.hostDir);
    while (p.hostDir.size() > 1 && p.hostDir.back() == '/') p.hostDir.pop_back();
    p.haveHostDir = true;
  }
  return answer(p.hostDir, dest);
}

const char* KLHomeDir(char* dest)
{
  Paths& p = paths();
  std::lock_guard g(p.guard);
  return answer(p.home, dest);
}

const char* KLTempDir(char* dest)
{
  Paths& p = paths();
  std::lock_guard g(p.guard);
  if (!p.haveTempDir) {
    p.tempDir = withSlash(p.home) + "." + p.word + ".temp";
    struct stat st;
    if (stat(p.tempDir.c_str(), &st) != 0) {
      std::error_code ec;
      std::filesystem::create_directories(p.tempDir, ec);
    }
    p.haveTempDir = true;
  }
  return answer(p.tempDir, dest);
}

const char* KLUserCfgPath(char* dest)
{
  Paths& p = paths();
  std::lock_guard g(p.guard);
  if (!p.haveCfgPath) {
    p.cfgPath = withSlash(p.home) + "." + p.word;
    slashes(p.cfgPath);
    p.haveCfgPath = true;
  }
  return answer(p.cfgPath, dest);
}

char* KLPathExpand(const char* path, char* dest)
{
  if (!path) return nullptr;
  std::string folder;
  if (std::strncmp(path, "<hostdir>", 9) == 0)
    folder = KLHostDir();
  else if (std::strncmp(path, "<homedir>", 9) == 0)
    folder = KLHomeDir();
  else {
    if (!dest) return const_cast<char*>(path);
    if (dest == path) return dest;
    return copyOut(path, dest);
  }
  const char* rest = path + 9;
  while (*rest == '\\') ++rest;
  while (*rest == '/') ++rest;
  return copyOut(withSlash(folder) + rest, dest);
}

int KLPathMakeRelative(char* path, int off)
{
  if (!path || off) return 0;
  // Only absolute paths are rewritten; Linux has no drive, so the comparison
  // starts at the root and is exact, as file names are case-sensitive here.
  if (path[0] != '/') return 0;
  const std::vector<std::string> pc = components(path);
  const std::vector<std::string> hc = components(KLHostDir());
  if (pc.empty() || hc.empty()) return 0;
  size_t i = 0;
  while (i < pc.size() && i < hc.size() && pc[i] == hc[i]) ++i;
  // Sharing only the root: the path stays absolute. The program folder or one
  // of its ancestors: nothing sensible to store, keep it as it is.
  if (i == 0 || i == pc.size()) return 0;
  std::string out = "<hostdir>/";
  for (size_t k = i; k < hc.size(); ++k) out += "../";
  for (size_t k = i; k < pc.size(); ++k) {
    if (k > i) out += '/';
    out += pc[k];
  }
  return copyOut(out, path) ? 1 : 0;
}

int KLUseRelativePaths(const char*) { return 0; }

int KLStrCmpNoCase(const char* a, const char* b)
{
  if (!a || !b) return a != b;
  for (;; ++a, ++b) {
    int ca = std::tolower(static_cast<unsigned char>(*a));
    int cb = std::tolower(static_cast<unsigned char>(*b));
    if (ca != cb) return ca - cb;
    if (!ca) return 0;
  }
}

size_t KLWStrLen(const char16_t* s)
{
  size_t n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}

char16_t* KLWStrCpy(char16_t* dest, const char16_t* src)
{
  if (!dest || !src) return dest;
  size_t n = KLWStrLen(src);
  std::memmove(dest, src, (n + 1) * sizeof(char16_t));
  return dest;
}

void KLStrAppendChar(char* s, char c)
{
  if (!s || !*s) return;
  size_t n = std::strlen(s);
  if (s[n - 1] == c || n + 1 >= KL_PATH_MAX) return;
  s[n] = c;
  s[n + 1] = 0;
}

void KLPathAddSlash(char* path)
{
  if (!path || !*path) return;
  size_t n = std::strlen(path);
  if (isSep(path[n - 1]) || n + 1 >= KL_PATH_MAX) return;
  path[n] = '/';
  path[n + 1] = 0;
}

char* KLPathSlashes(char* path)
{
  if (path)
    for (char* p = path; *p; ++p)
      if (*p == '\\') *p = '/';
  return path;
}

char* KLPathDir(char* path, char* dest)
{
  if (!path) return nullptr;
  char* s = path;
  if (dest) {
    if (!copyOut(path, dest)) return nullptr;
    s = dest;
  }
  char* cut = nullptr;
  for (char* p = s; *p; ++p)
    if (*p == '/' || *p == '\\' || *p == ':') cut = p;
  if (!cut)
    *s = 0;
  else if (*cut == ':')
    cut[1] = 0;
  else
    *cut = 0;
  return s;
}

char* KLPathFile(const char* path, char* dest)
{
  if (!path || !dest) return nullptr;
  const char* start = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\' || *p == ':') start = p + 1;
  return copyOut(start, dest);
}

char* KLPathExt(const char* path, char* dest)
{
  if (!path || !dest) return nullptr;
  const char* dot = std::strrchr(path, '.');
  return copyOut(dot ? dot + 1 : "", dest);
}

void KLPathSplit(const char* path, char* dir, char* name, char* ext)
{
  if (!path || !name) return;
  if (dir) KLPathDir(const_cast<char*>(path), dir);
  if (!KLPathFile(path, name)) return;
  if (ext) KLPathExt(path, ext);
  if (char* dot = std::strrchr(name, '.')) *dot = 0;
}

char* KLPathMake(char* dest, const char* folder, const char* name, const char* ext)
{
  if (!dest) return nullptr;
  std::string out = folder ? folder : "";
  if (name && *name) {
    if (!out.empty() && !isSep(out.back())) out += '/';
    out += name;
    if (ext && *ext) {
      out += '.';
      out += ext;
    }
  }
  return copyOut(out, dest);
}

const char* KLPathFileName(const char* path)
{
  if (!path || !*path) return nullptr;
  const char* start = path;
  for (const char* p = path; *p; ++p)
    if (isSep(*p)) start = p + 1;
  return start;
}

char* KLStrTrimLeft(char* s)
{
  if (!s) return s;
  size_t n = 0;
  while (s[n] == ' ') ++n;
  if (n) std::memmove(s, s + n, std::strlen(s + n) + 1);
  return s;
}
