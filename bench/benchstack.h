// The generated timeline the export and playback benchmarks render: a moving
// gradient at the bottom and effects of the benchmark's own over it, each
// reading the track below, in a core started in a temporary home folder.
#pragma once

#include "core/klcore.h"
#include "core/kleffect.h"
#include "core/klproject.h"
#include "render/klrender.h"
#include "host/klinstance.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

inline uint8_t BenchClamp(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// A moving diagonal gradient.
inline int BenchGradient(KLInstance* inst)
{
  const int w = inst->Width, h = inst->Height, shift = int(inst->Time * 50);
  auto* out = static_cast<uint8_t*>(inst->Output);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = out + (size_t(y) * w + x) * 4;
      p[0] = uint8_t((x + shift) & 255);
      p[1] = uint8_t((y + shift) & 255);
      p[2] = uint8_t(((x + y) / 2 + shift) & 255);
      p[3] = 255;
    }
  return 1;
}

// Registers a class under the Sign prefix + name; one with an input reads it.
inline KLEffectClass* BenchClass(const std::string& prefix, const char* name, KLEffectFunc rt, bool input)
{
  KLEffectClass* cls = KLEffectClassNew((prefix + name).c_str());
  cls->Name = strdup(name);
  cls->RenderVideoFunctionRT = rt;
  if (input) KLDataFormAddField(&cls->df, KLDF_INPUT, "Input", 1);
  KLEffectRegister(cls);
  return cls;
}

// Starts the core and the render engine in <temp>/<home>, registers the
// classes `make` gives (bottom first) and puts one long clip of each on a
// track of its own; answers the top track.
inline KLTrack* BenchStack(const char* home, const std::function<std::vector<KLEffectClass*>()>& make)
{
  const std::string dir = (std::filesystem::temp_directory_path() / home).string();
  std::filesystem::create_directories(dir);
  KLCoreInit("Tavrin", "tavapp", "Tavrin 5.0", (dir + "/tavapp").c_str(), dir.c_str());
  RenderInit();
  std::atexit(RenderShutdown);
  const std::vector<KLEffectClass*> classes = make();
  KLLocker lock;
  KLProject* p = KLProjectNew();
  KLTrack* t = nullptr;
  for (KLEffectClass* cls : classes) {
    t = KLProjectAddTrack(p);
    KLClip* clip = KLClipNew(cls, t, 0, 300000);
    KLTrackPlaceClip(clip, t, 0, 300000);
    if (void** slot = KLDataBlockInputSlot(&cls->df, clip->values, 0)) *slot = KLPrevTrackMarker();
  }
  return t;
}
