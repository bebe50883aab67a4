// One step of a fill-mode clip drag beside the repaint it causes. A video
// group of 1,000 one-second clips with half-second gaps; the clip in the
// middle is asked to move 0.75 s, which would overlap its neighbour, so the
// limit search refuses the place and scans the group for the nearest free
// one (0.5 s) before the move is applied. The repaint is an offscreen grab()
// of the same timeline's clip area, 1000 pixels wide, showing 100 s.
//
// Budget: the drag step costs less than the repaint.
//
// Then the edits that touch a whole group, at 1,000, 3,000 and 10,000 clips
// (see benchclips.h): an insert-mode move of the middle clip five clips to
// the right, and its delete with the gap closed. Each is checked before it
// is timed; the closing lines give each one's growth from 1,000 to 10,000
// clips, which should stay within x12 (linear with some slack).

#include <benchmark/benchmark.h>

#include "benchclips.h"
#include "benchmedian.h"
#include "benchtimelineapp.h"

#include "timeline/kvcommands.h"
#include "timeline/kvgroups.h"
#include "timeline/kvinsert.h"
#include "timeline/kvmoves.h"
#include "timeline/kvrecords.h"
#include "timeline/kvstorytracks_gui.h"

#include "core/klcore.h"
#include "core/kldataform.h"
#include "core/kleffect.h"
#include "core/klproject.h"

#include <QApplication>
#include <QPixmap>

#include <cstdio>
#include <malloc.h>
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

// The middle clip of a fresh timeline of n clips, selected.
KLClip* selectMiddle(KLTrack* head, int n)
{
  const double t = n / 2 + 0.5;
  KLClip* c = KLTrackClipAt(KVGroupLaneA(head), t);
  if (!c) c = KLTrackClipAt(KVGroupLaneB(head), t);
  if (c) c->selected = c->marked = 1;
  return c;
}

// One edit on a fresh timeline per iteration, out of the caches; building and
// freeing it are not timed. `check` says whether the edit did what it should.
template <class Edit, class Check> void timeEdit(benchmark::State& state, Edit edit, Check check)
{
  app();
  const int n = int(state.range(0));
  {
    KLTrack* head;
    KLProject* p = BenchClipTimeline(n, &head);
    KLClip* c = selectMiddle(head, n);
    const uint32_t number = c ? c->number : 0;
    const bool good = c && edit(p) && check(head, n, number);
    KLProjectFree(p);
    if (!good) {
      state.SkipWithError("the edit gave another timeline");
      return;
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    KLTrack* head;
    KLProject* p = BenchClipTimeline(n, &head);
    selectMiddle(head, n);
    BenchColdCaches();
    state.ResumeTiming();
    edit(p);
    state.PauseTiming();
    KLProjectFree(p);
    state.ResumeTiming();
  }
}

void BM_InsertMove(benchmark::State& state)
{
  // The clip goes in at the cut five clips on; those between close up.
  timeEdit(
      state, [](KLProject* p) { return KVProjectMoveInsert(p, 0, 5) == 1; },
      [](KLTrack* head, int n, uint32_t number) {
        double end;
        if (BenchLaneClips(head, &end) != n || end != n) return false;
        const KLClip* c = KVGroupClipAt(head, n / 2 + 4.5);
        return c && c->number == number && c->start == n / 2 + 4;
      });
}
BENCHMARK(BM_InsertMove)->Arg(1000)->Arg(3000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_DeleteCloseGap(benchmark::State& state)
{
  timeEdit(
      state,
      [](KLProject* p) {
        KLLocker lock;
        return KVProjectDeleteClips(p, true) == 1;
      },
      [](KLTrack* head, int n, uint32_t number) {
        double end;
        if (BenchLaneClips(head, &end) != n - 1 || end != n - 1) return false;
        const KLClip* c = KVGroupClipAt(head, n / 2 + 0.5);
        return c && c->number != number && c->start == n / 2;
      });
}
BENCHMARK(BM_DeleteCloseGap)->Arg(1000)->Arg(3000)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
  // Each iteration frees a timeline of up to 10,000 clips and builds the
  // next: the heap keeps what was freed, so that the timed edit does not pay
  // for the pages coming back.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  return BenchMedianMain(argc, argv, [](const BenchMedians& m) {
    std::printf("Growth, median processor time per edit:\n");
    for (const char* b : {"BM_InsertMove", "BM_DeleteCloseGap"}) {
      m.growth(b, 1000, 3000, 3.6);
      m.growth(b, 1000, 10000, 12);
    }
  });
}
