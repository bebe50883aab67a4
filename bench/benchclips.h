// A timeline of n lane clips for the benchmarks that grow with the clip
// count: one video group, one-second clips butting on the lanes in turn
// (A, B, A, ...), so that every edit has the whole group after it.
#pragma once

#include "timeline/kvgroups.h"

#include "core/klcore.h"
#include "core/kldataform.h"
#include "core/kleffect.h"
#include "core/klproject.h"

#include <cstring>
#include <vector>

inline KLEffectClass* BenchClipClass()
{
  static KLEffectClass* cls = [] {
    KLEffectClass* c = KLEffectClassNew("bench-clip-media");
    c->Name = strdup("Bench/bench-clip-media");
    c->RenderVideoFunction = [](KLInstance*) -> KLPicture* { return nullptr; };
    KLEffectRegister(c);
    return c;
  }();
  return cls;
}

// The project and its group head; clip i spans [i, i + 1).
inline KLProject* BenchClipTimeline(int n, KLTrack** head = nullptr)
{
  KLEffectClass* cls = BenchClipClass();
  KLLocker lock;
  KLProject* p = KLProjectNew();
  KLTrack* h = KVProjectAddVideoTrack(p);
  KLTrack* lanes[2] = {KVGroupLaneA(h), KVGroupLaneB(h)};
  for (int i = 0; i < n; ++i) {
    KLTrack* lane = lanes[i % 2];
    KLClip* c = KLClipNew(cls, lane, i, i + 1.0);
    // Numbered here: the placement would search the project for the next
    // number each time, which only slows the untimed set-up.
    c->number = uint32_t(i + 1);
    KLTrackPlaceClip(c, lane, i, i + 1.0);
  }
  if (head) *head = h;
  return p;
}

// Clips on the group's lanes and where the last one ends.
inline int BenchLaneClips(KLTrack* head, double* lastEnd = nullptr)
{
  int n = 0;
  double end = 0;
  for (KLTrack* lane : {KVGroupLaneA(head), KVGroupLaneB(head)})
    for (KLClip* c = lane ? lane->clips : nullptr; c; c = c->next) {
      ++n;
      if (c->end > end) end = c->end;
    }
  if (lastEnd) *lastEnd = end;
  return n;
}

// Pushes what the set-up just touched out of the processor's caches, so that
// a timed edit finds the timeline as after any other work (a timeline of
// 1,000 clips built a moment ago would be cached whole, one of 10,000 not).
inline void BenchColdCaches()
{
  static std::vector<unsigned char> sweep(size_t(64) << 20);
  static unsigned char round = 0;
  std::memset(sweep.data(), ++round, sweep.size());
}
