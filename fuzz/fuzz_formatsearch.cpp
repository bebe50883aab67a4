// The host's whole search for a file's input format, on arbitrary bytes:
// every input format module's Probe in the search's order (those that
// declare the file's extension first), then a frame through the format
// found (and, where its open fails, through the next one that takes the
// file) and a span of its sound. The first byte picks the file's extension,
// since the name decides which formats are asked first; the rest is the
// file. Each search has a bound, as the bin's add gives it, so a file that
// only starts like media cannot hold a run.
#include "scratch.h"

#include "core/klcore.h"
#include "core/klformats.h"
#include "core/klinputwanted.h"
#include "core/klinstance.h"
#include "core/kllog.h"
#include "core/klmedia.h"
#include "core/klpicture.h"
#include "host/kldeclare.h"
#include "host/klloader.h"
#include "host/klservices.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

const char* const kExts[] = {"avi", "wav", "mp3", "aiff", "au",  "mpg", "mpeg", "m2v", "dat", "dif", "dv",
                             "frx", "mkv", "mp4", "mov",  "ts",  "png", "jpg",  "bmp", "gif", "ogg", "bin"};

// The program's start, without windows or render engine: the host API and
// services, then the input format modules beside the program.
bool startHost()
{
  char program[KL_PATH_MAX];
  if (!GetProgramFileName(nullptr, program, sizeof program)) return false;
  const std::string home = scratch::MakeDir("fuzz_formatsearch_home");
  KLCoreInit("Tavrin", "tavapp", "Tavrin 5.0", program, home.empty() ? "/tmp" : home.c_str());
  KLLog = loggerInit(0);
  if (!DeclareHostApi()) return false;
  KLHostSetLanguage("EN");
  KLHostServicesStart();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(std::string(KLHostDir()) + "/libraries", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("kpx.io", 0) == 0) LoadPlugin(e.path().c_str());
  }
  return KLInputFormatFirst() != nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const std::string dir = [] {
    if (!startHost()) std::abort();
    const std::string d = scratch::MakeDir("fuzz_formatsearch");
    return d.empty() ? std::string("/tmp") : d;
  }();
  if (size < 2 || size > (1 << 20)) return 0;
  const std::string path = dir + "/input." + kExts[data[0] % (sizeof kExts / sizeof kExts[0])];
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);

  const auto start = std::chrono::steady_clock::now();
  const KLInputWanted bound([start] { return std::chrono::steady_clock::now() - start < std::chrono::seconds(10); });
  KLMedia* media = KLMediaCreate(0);
  char name[KL_PATH_MAX];
  std::snprintf(name, sizeof name, "%s", path.c_str());
  KLMediaAttr(media, 0, 1, "fullfname", name, nullptr, nullptr);
  KLInputFormatEntry* format = KLInputFormatFindByMedia(nullptr, media);
  // FUZZ_SHOW=1 names the format each input went to, to see that seeds reach
  // the formats they were made for.
  static const bool show = std::getenv("FUZZ_SHOW") != nullptr;
  if (show) std::fprintf(stderr, "format: %s: %s\n", path.c_str(), format ? format->sign : "none");
  if (format) {
    char msg[256] = {};
    if (KLMediaFindStream(media, KL_STREAM_VIDEO) >= 0)
      KLPicDestroy(KLMediaGetFrame(media, msg, sizeof msg, 0.04, 32, 24, 1.0));
    format = media->entry ? media->entry : format;
    if (KLMediaFindStream(media, KL_STREAM_AUDIO) >= 0 && format->AudioOpen && format->AudioGetSegment) {
      KLInstance inst;
      KLInstanceInit(&inst);
      inst.Context->Kind = KL_CALL_INPUT_FORMAT;
      inst.SampleRate = 48000;
      inst.Channels = 2;
      if (void* a = format->AudioOpen(&inst, media)) {
        if (KLSound* s = format->AudioGetSegment(&inst, a, 0.0, 0.04)) inst.Services->KLSoundFree(s);
        if (format->AudioClose) format->AudioClose(&inst, a);
      }
      KLInstanceRelease(&inst);
    }
  }
  std::free(media);
  std::remove(path.c_str());
  return 0;
}
