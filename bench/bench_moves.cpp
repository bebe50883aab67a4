// One step of a fill-mode clip drag beside the repaint it causes. A video
// group of 1,000 one-second clips with half-second gaps; the clip in the
// middle is asked to move 0.75 s, which would overlap its neighbour, so the
// limit search refuses the place and scans the group for the nearest free
// one (0.5 s) before the move is applied. The repaint is an offscreen grab()
// of the same timeline's clip area, 1000 pixels wide, showing 100 s.
//
// Budget: the drag step costs less than the repaint.

#include <benchmark/benchmark.h>

#include "benchtimelineapp.h"

#include "timeline/kvgroups.h"
#include "timeline/kvmoves.h"
#include "timeline/kvrecords.h"
#include "timeline/kvstorytracks_gui.h"

#include "core/klcore.h"
#include "core/kldataform.h"
#include "core/kleffect.h"
#include "core/klproject.h"

#include <QApplication>
#include <QPixmap>

#include <cstring>
#include <string>

namespace {

QApplication* app() { return BenchTimelineApp("bench_moves"); }

KLPicture* noPicture(KLInstance*) { return nullptr; }

struct Timeline {
  KLProject* project;
  KLClip* moved;
};

const Timeline& timeline()
{
  static const Timeline t = [] {
    app();
    KLEffectClass* media = KLEffectClassNew("bench-move-media");
    media->Name = strdup("Bench/bench-move-media");
    media->RenderVideoFunction = noPicture;
    KLEffectRegister(media);
    KLLocker lock;
    KLProject* p = KLProjectNew();
    KLTrack* head = KVProjectAddVideoTrack(p);
    KLClip* moved = nullptr;
    for (int i = 0; i < 1000; ++i) {
      KLTrack* lane = i % 2 ? KVGroupLaneB(head) : KVGroupLaneA(head);
      const double s = i * 1.5, e = s + 1.0;
      KLClip* c = KLClipNew(media, lane, s, e);
      KLTrackPlaceClip(c, lane, s, e);
      if (i == 500) moved = c;
    }
    moved->selected = moved->marked = 1;
    return Timeline{p, moved};
  }();
  return t;
}

void BM_FillDragStepRefused(benchmark::State& state)
{
  const Timeline& t = timeline();
  for (auto _ : state) {
    int step = 0;
    double delta = 0.75;
    {
      KLLocker lock;
      if (!KVLimitMoveFill(t.project, step, delta)) state.SkipWithError("no place found");
      KVMoveClipsFill(t.project, step, delta);
    }
    state.PauseTiming();
    KVMoveClipsFill(t.project, 0, -delta);
    state.ResumeTiming();
    benchmark::DoNotOptimize(delta);
  }
}
BENCHMARK(BM_FillDragStepRefused)->Unit(benchmark::kMicrosecond);

void BM_ClipAreaRepaint(benchmark::State& state)
{
  static KVStoryTracks2* area = [] {
    auto* w = new KVStoryTracks2(nullptr, timeline().project);
    w->resize(1000, 300);
    w->SetTimeSegment(700, 800);
    return w;
  }();
  for (auto _ : state) {
    QPixmap shot = area->grab();
    benchmark::DoNotOptimize(shot);
  }
}
BENCHMARK(BM_ClipAreaRepaint)->Unit(benchmark::kMicrosecond);

} // namespace
