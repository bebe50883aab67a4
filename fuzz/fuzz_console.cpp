// Runs arbitrary text as typed into the script console, with the host API
// declared, a class to make clips of and timelines to put them in, so that
// typed handles (kept, forged or of freed objects) reach the host functions,
// and typed pointers meet the places they may not reach. Every run has the
// console's budgets (smaller here); "#include" is left out unless it takes
// its text from "execute" (files could be anything).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/klproject.h"
#include "core/klshell.h"
#include "host/klconsole.h"
#include "host/kldeclare.h"

namespace {

KLPicture* noPicture(KLInstance*) { return nullptr; }
KLSound* noSound(KLInstance*) { return nullptr; }

KLEffectClass* fuzzClass()
{
  static KLEffectClass* cls = [] {
    KLEffectClass* c = KLEffectClassNew("Fuzz Clip");
    c->Name = strdup("Fuzz/Fuzz Clip");
    c->RenderVideoFunction = noPicture;
    c->RenderAudioFunction = noSound;
    KLDataFormAddField(&c->df, KLDF_LONG, "Count", 1);
    KLDataFormAddField(&c->df, KLDF_RGBCOLOR, "Colour", 1);
    KLDataFormAddField(&c->df, KLDF_INPUT, "Source", 1);
    KLEffectRegister(c);
    return c;
  }();
  return cls;
}

std::vector<KLProject*>& timelines()
{
  static std::vector<KLProject*> list;
  return list;
}

// A timeline as the shell makes one: a sound group over a video group, each
// with two lanes and a mixing track.
KLProject* newTimeline()
{
  KLProject* p = KLProjectNew();
  if (!p) return nullptr;
  KLTrack* video = KLProjectAddTrack(p);
  KLTrack* sound = KLProjectAddTrack(p);
  for (KLTrack* t : {video, sound}) {
    KLClip* c = KLClipNew(fuzzClass(), t, 0, KL_TIME_MAX);
    if (!c || !KLTrackPlaceClip(c, t, 0, KL_TIME_MAX)) continue;
    c->nested = KLProjectNew();
    KLProjectAddMediaTrack(c->nested, t == sound);
    KLProjectAddMediaTrack(c->nested, t == sound);
  }
  timelines().push_back(p);
  return p;
}

int isTimeline(KLProject* p)
{
  for (KLProject* t : timelines())
    if (t == p) return 1;
  return 0;
}

bool acceptable(const std::string& text)
{
  for (size_t at = text.find("#include"); at != std::string::npos; at = text.find("#include", at + 1)) {
    size_t p = at + 8;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t'))
      ++p;
    if (text.compare(p, 7, "execute") != 0) return false;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const bool ready = [] {
    DeclareHostApi();
    fuzzClass();
    KLShellServices s = KLShell();
    s.newTimeline = newTimeline;
    s.isTimelineProject = isTimeline;
    KLShellInstall(&s);
    return true;
  }();
  (void)ready;
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str(); // up to the first NUL
  if (!acceptable(text)) return 0;

  KLConsole console(20000, nullptr, 16 << 20);
  console.run(text.c_str());
  // A second run sees the handles the first one kept, after the timelines
  // they point into are gone.
  for (KLProject* p : timelines()) KLProjectFree(p);
  timelines().clear();
  console.run(text.c_str());
  for (KLProject* p : timelines()) KLProjectFree(p);
  timelines().clear();
  console.clear();
  return 0;
}
