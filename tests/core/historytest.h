#pragma once
// Shared set-up of the history tests: a clean temporary folder, a fake shell
// that keeps status lines and warnings, and a stand-in for the timeline
// window whose content is a text plus a project built from it.
#include "core/klchunk.h"
#include "core/klhistory.h"
#include "core/klshell.h"
#include "modeltest.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace histtest {

namespace fs = std::filesystem;

inline std::string tempDir() { return KLTempDir(); }

inline std::vector<uint8_t> fileBytes(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::string u8(const char16_t* s)
{
  if (!s) return "(null)";
  std::string out;
  for (; *s; ++s) out.push_back(char(*s));
  return out;
}

// Names of the files in the temporary folder, sorted.
inline std::vector<std::string> tempFiles()
{
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tempDir())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives a file its last-change time: seconds after a fixed moment.
inline void stamp(const std::string& path, int seconds)
{
  const timespec t{1700000000 + seconds, 0};
  const timespec both[2] = {t, t};
  utimensat(AT_FDCWD, path.c_str(), both, 0);
}
// One time for every file of the temporary folder, so that recovery takes
// histories of the same age in file-name order.
inline void sameTimes()
{
  for (const std::string& name : tempFiles()) stamp(tempDir() + "/" + name, 0);
}

// What the fake shell and the fake timeline window saw.
struct Seen {
  std::vector<std::string> status;
  std::vector<std::string> warnings; // "caption|text"
  std::vector<int> deletedWindows;   // tags of windows deleted by the history
  std::vector<int> freedWindows;     // tags of windows freed with their track
};
inline Seen& seen()
{
  static Seen s;
  return s;
}

// The timeline window as the history sees it. Its content is `state`; the
// snapshot holds it in a chunk 0xB0B0 behind the title chunk, and reading a
// snapshot builds a fresh project through `build` and swaps it in only when
// the whole file was read.
constexpr uint16_t kStateChunk = 0xB0B0;
struct FakeWindow {
  std::string state = "start";
  KLProject* project = nullptr;
  std::function<KLProject*(const std::string&)> build;
  bool failWrites = false;
  int reads = 0;
  KLHistory history;
  std::map<KLTrack*, int*> windows; // the track windows, each an int tag on the heap
};
inline FakeWindow*& window()
{
  static FakeWindow* w = nullptr;
  return w;
}

inline int fakeWrite(KLHistoryOwner*, FILE* f)
{
  FakeWindow* w = window();
  if (w->failWrites) return 0;
  return KLChunkWriteHeader(f, kStateChunk, uint32_t(6 + w->state.size())) &&
         KLWriteBytes(f, w->state.data(), w->state.size());
}

inline int fakeRead(KLHistoryOwner*, FILE* f)
{
  FakeWindow* w = window();
  ++w->reads;
  std::string state;
  bool found = false;
  for (;;) {
    KLChunkHeader h;
    if (!KLChunkReadHeader(f, &h)) break;
    if (h.size < 6) return 0;
    const int64_t left = KLFileRemaining(f);
    if (left < int64_t(h.size - 6)) return 0;
    if (h.id == kStateChunk) {
      state.resize(h.size - 6);
      if (!KLReadBytes(f, state.data(), state.size())) return 0;
      found = true;
    } else if (fseek(f, long(h.size - 6), SEEK_CUR) != 0) {
      return 0;
    }
  }
  if (!found) return 0;
  KLProject* fresh = w->build ? w->build(state) : KLProjectNew();
  if (!fresh) return 0;
  KLProjectFree(w->project);
  w->project = fresh;
  w->state = state;
  return 1;
}

inline int fakeRestore(FILE* f, const char* path)
{
  const int ok = fakeRead(nullptr, f);
  if (ok) window()->history.InitByRecover(path);
  return ok;
}

inline int trackGuiHook(KLHookRecord* r)
{
  FakeWindow* w = window();
  if (w && r->action == KL_HOOK_FREED) {
    auto it = w->windows.find(static_cast<KLTrack*>(r->object));
    if (it != w->windows.end()) {
      seen().freedWindows.push_back(*it->second);
      delete it->second;
      w->windows.erase(it);
    }
  }
  return 1;
}

inline void installFakes()
{
  KLHistoryServices s{};
  s.history = [] { return window() ? &window()->history : nullptr; };
  s.currentProject = [] { return window() ? window()->project : nullptr; };
  s.writeProject = fakeWrite;
  s.readProject = fakeRead;
  s.restoreProject = fakeRestore;
  s.trackWindow = [](KLTrack* t) -> void* {
    auto it = window()->windows.find(t);
    return it == window()->windows.end() ? nullptr : it->second;
  };
  s.setTrackWindow = [](KLTrack* t, void* win) {
    if (win)
      window()->windows[t] = static_cast<int*>(win);
    else
      window()->windows.erase(t);
  };
  s.deleteTrackWindow = [](void* win) {
    seen().deletedWindows.push_back(*static_cast<int*>(win));
    delete static_cast<int*>(win);
  };
  s.warning = [](const char* caption, const char* text) {
    seen().warnings.push_back(std::string(caption) + "|" + text);
  };
  KLHistoryInstall(&s);
  KLShellServices shell{};
  shell.statusMessage = [](const char* t) { seen().status.push_back(t); };
  KLShellInstall(&shell);
}

class HistoryTest : public ModelTest {
protected:
  void SetUp() override
  {
    ModelTest::SetUp();
    removeHooks();
    KLHookTrackGui = trackGuiHook;
    clearTemp();
    seen() = {};
    window() = &win_;
    win_.project = KLProjectNew();
    installFakes();
    KLHistory::initMessages();
  }
  void TearDown() override
  {
    for (auto& [track, w] : win_.windows) delete w;
    win_.windows.clear();
    win_.history.removeFiles();
    window() = nullptr;
    KLHistoryInstall(nullptr);
    KLShellInstall(nullptr);
    ModelTest::TearDown();
    clearTemp();
  }

  static void clearTemp()
  {
    for (const auto& e : fs::directory_iterator(tempDir())) fs::remove_all(e.path());
  }

  // Records a step whose state is the given text.
  int edit(const std::string& state, const char16_t* title = u"Edit", intptr_t key = 0)
  {
    win_.state = state;
    return win_.history.record(title, key);
  }

  std::string path(const char* name) const { return tempDir() + "/" + name; }

  // The state text held by a snapshot file, or "(none)".
  static std::string snapshotState(const std::string& file)
  {
    const std::vector<uint8_t> b = fileBytes(file);
    size_t pos = 0;
    while (pos + 6 <= b.size()) {
      const uint32_t size = b[pos + 2] | b[pos + 3] << 8 | b[pos + 4] << 16 | uint32_t(b[pos + 5]) << 24;
      const uint16_t id = uint16_t(b[pos] | b[pos + 1] << 8);
      if (size < 6 || pos + size > b.size()) break;
      if (id == kStateChunk) return std::string(b.begin() + long(pos + 6), b.begin() + long(pos + size));
      pos += size;
    }
    return "(none)";
  }

  FakeWindow win_;
};

} // namespace histtest
