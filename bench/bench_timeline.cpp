// The clip area's full repaint into a 1280 x 720 image beside a plain
// QPainter fill of the same image. Ten video groups of 100 clips each, with
// labels, icon strips, a filter under every tenth clip and a transition
// between every two neighbours: all 1,000 in view, then a view zoomed to
// 50 of them (clips outside the window should cost next to nothing). And
// the waveform band of a ten-minute stereo summary drawn into a 1280-pixel
// box beside a plain scan of the same samples for their maxima.
//
// Budgets: 1,000 clips at most 40 fills, 50 clips at most 5 fills, the
// waveform at most 3 scans.
//
// Then a project file's load at 1,000, 3,000 and 10,000 clips (see
// benchclips.h), checked first by writing what was read again; the closing
// lines give the growth from 1,000 to 10,000 clips, which should stay
// within x12.

#include <benchmark/benchmark.h>

#include "benchclips.h"
#include "benchmedian.h"
#include "benchtimelineapp.h"

#include "timeline/kvgroups.h"
#include "timeline/kvrecords.h"
#include "timeline/kvstorytracks_gui.h"

#include "core/klclipparam.h"
#include "core/klcore.h"
#include "core/kldataform.h"
#include "core/kleffect.h"
#include "core/klpicture.h"
#include "core/klproject.h"
#include "core/klprojectfile.h"
#include "host/klsvc_picsound.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <cmath>
#include <cstdio>
#include <malloc.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int W = 1280, H = 720;

QApplication* app() { return BenchTimelineApp("bench_timeline"); }

KLPicture* noPicture(KLInstance*) { return nullptr; }

KLEffectClass* videoClass(const char* sign, int inputs)
{
  KLEffectClass* c = KLEffectClassNew(sign);
  c->Name = strdup((std::string("Bench/") + sign).c_str());
  c->RenderVideoFunction = noPicture;
  for (int i = 0; i < inputs; ++i) KLDataFormAddField(&c->df, 30, ("in" + std::to_string(i)).c_str(), 1);
  KLEffectRegister(c);
  return c;
}

// One picture shared by every icon entry would be freed once per entry: each
// entry gets its own small picture.
KLPicture* iconPicture(int shade)
{
  KLPicture* p = KLPicCreate(100, 75, 32);
  for (int i = 0; i < 100 * 75; ++i) {
    uint8_t* px = p->Pixels32 + i * 4;
    px[0] = uint8_t(shade);
    px[1] = uint8_t(i / 100 * 3);
    px[2] = uint8_t(255 - shade);
    px[3] = 255;
  }
  return p;
}

KLProject* timeline()
{
  static KLProject* p = [] {
    app();
    KLEffectClass* media = videoClass("bench-media", 0);
    KLEffectClass* filter = videoClass("bench-filter", 1);
    KLEffectClass* trans = videoClass("bench-trans", 2);
    KLLocker lock;
    KLProject* proj = KLProjectNew();
    for (int g = 0; g < 10; ++g) {
      KLTrack* head = KVProjectAddVideoTrack(proj);
      KLTrack* a = KVGroupLaneA(head);
      KLTrack* b = KVGroupLaneB(head);
      KLTrack* f = KLTrackInsertAfter(b);  // filter track over lane A
      f->kind = KL_TRACK_FILTER;
      f->content = KL_CONTENT_VIDEO;
      for (int i = 0; i < 100; ++i) {
        KLTrack* lane = i % 2 ? b : a;
        const double s = i * 1.0, e = s + 1.2;
        KLClip* c = KLClipNew(media, lane, s, e);
        KLTrackPlaceClip(c, lane, s, e);
        KVClipGuiRecord* r = KVClipRecord(c);
        r->iconMode = KV_ICONS_STRIP;
        KVClipIconCount(r->icons, c);
        if (i % 10 == 0) {
          KLClip* fc = KLClipNew(filter, f, s, e);
          KLTrackPlaceClip(fc, f, s, e);
        }
      }
      for (int i = 0; i < 99; ++i) {
        const double s = i + 1.0, e = s + 0.2;
        KLClip* t = KLClipNew(trans, head, s, e);
        KLTrackPlaceClip(t, head, s, e);
        KVClipRecord(t)->cutTime = s + 0.1;
        KLClipSetInputTrack(t, 0, i % 2 ? KVGroupOutputB(head) : KVGroupOutputA(head));
        KLClipSetInputTrack(t, 1, i % 2 ? KVGroupOutputA(head) : KVGroupOutputB(head));
      }
    }
    // The icons come afterwards, as the icon builder makes them.
    for (KLTrack* t = proj->tracks; t; t = t->next)
      for (KLClip* c = t->clips; c; c = c->next)
        if (KVClipGuiRecord* r = KVClipRecord(c); r && r->iconMode == KV_ICONS_STRIP)
          for (uint32_t k = 0; k < r->icons->count; ++k) r->icons->entries[k].picture = iconPicture(int(k * 40));
    return proj;
  }();
  return p;
}

KVStoryTracks2* area(double t0, double t1)
{
  static KVStoryTracks2* a = [] {
    auto* w = new KVStoryTracks2(nullptr, timeline());
    w->resize(W, H);
    return w;
  }();
  a->SetTimeSegment(t0, t1);
  return a;
}

void BM_PlainFill(benchmark::State& state)
{
  app();
  QImage img(W, H, QImage::Format_RGB32);
  int n = 0;
  for (auto _ : state) {
    QPainter p(&img);
    p.fillRect(0, 0, W, H, QColor(n & 255, 128, 128));
    ++n;
    benchmark::DoNotOptimize(img.constBits());
  }
}
BENCHMARK(BM_PlainFill)->Unit(benchmark::kMicrosecond);

void repaint(benchmark::State& state, double t0, double t1)
{
  KVStoryTracks2* a = area(t0, t1);
  QImage img(W, H, QImage::Format_RGB32);
  for (auto _ : state) {
    QPainter p(&img);
    a->paintArea(p, QRect(0, 0, W, H));
    benchmark::DoNotOptimize(img.constBits());
  }
}

void BM_RepaintThousandClips(benchmark::State& state) { repaint(state, 0, 101); }
BENCHMARK(BM_RepaintThousandClips)->Unit(benchmark::kMicrosecond);

// Five clips a group in view.
void BM_RepaintFiftyClips(benchmark::State& state) { repaint(state, 40, 45); }
BENCHMARK(BM_RepaintFiftyClips)->Unit(benchmark::kMicrosecond);

// Ten minutes of stereo at the summary's 1000 samples a second.
KLSound* summary()
{
  static KLSound* s = [] {
    KLSound* snd = klsvc::KLSoundNew(0, 600, 1000, 2);
    for (uint32_t i = 0; i < snd->Frames * 2; ++i) snd->Samples[i] = float(std::sin(i * 0.0137) * ((i % 7) / 7.0));
    return snd;
  }();
  return s;
}

void BM_WaveformBand(benchmark::State& state)
{
  app();
  KLSound* s = summary();
  static KLProject* p = [s] {
    KLEffectClass* sound = KLEffectClassNew("bench-sound");
    sound->Name = strdup("Bench/Sound");
    KLLocker lock;
    KLProject* proj = KLProjectNew();
    KLTrack* head = KVProjectAddAudioTrack(proj);
    KLTrack* a = KVGroupLaneA(head);
    KLClip* c = KLClipNew(sound, a, 0, 600);
    KLTrackPlaceClip(c, a, 0, 600);
    KVClipRecord(c)->waveform = klsvc::KLSoundCopy(s);
    return proj;
  }();
  static KVStoryTracks2* w = [] {
    auto* v = new KVStoryTracks2(nullptr, p);
    v->resize(W, 200);
    v->SetClipBoundsMode(0);
    v->SetTimeSegment(0, 600);
    return v;
  }();
  QImage img(W, 200, QImage::Format_RGB32);
  for (auto _ : state) {
    QPainter painter(&img);
    KLLocker lock;
    w->paintAll(&painter);
    benchmark::DoNotOptimize(img.constBits());
  }
}
BENCHMARK(BM_WaveformBand)->Unit(benchmark::kMicrosecond);

// The largest |sample| of each channel over each of 1280 columns.
void BM_PlainMaximaScan(benchmark::State& state)
{
  KLSound* s = summary();
  std::vector<float> peaks(W * 2);
  for (auto _ : state) {
    const int64_t n = s->Frames;
    for (int x = 0; x < W; ++x) {
      const int64_t i0 = x * n / W, i1 = (x + 1) * n / W;
      for (int ch = 0; ch < 2; ++ch) {
        float m = 0;
        for (int64_t i = i0; i < i1; ++i) m = std::max(m, std::fabs(s->Samples[i * 2 + ch]));
        peaks[size_t(x) * 2 + size_t(ch)] = m;
      }
    }
    benchmark::DoNotOptimize(peaks.data());
  }
}
BENCHMARK(BM_PlainMaximaScan)->Unit(benchmark::kMicrosecond);

// The bytes of a project file holding the one timeline.
std::string fileOf(KLProject* p)
{
  FILE* f = std::tmpfile();
  std::string bytes;
  if (!f) return bytes;
  if (KLProjectFileWrite(f, &p, 1)) {
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;) bytes += char(c);
  }
  std::fclose(f);
  return bytes;
}

void BM_ProjectLoad(benchmark::State& state)
{
  app();
  const int n = int(state.range(0));
  KLProject* source = BenchClipTimeline(n);
  const std::string bytes = fileOf(source);
  KLProjectFree(source);
  FILE* f = std::tmpfile();
  if (!f || bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    state.SkipWithError("the file could not be made");
    if (f) std::fclose(f);
    return;
  }
  auto load = [f](std::vector<KLProject*>* out) {
    std::rewind(f);
    return KLProjectFileRead(f, out);
  };
  {
    std::vector<KLProject*> read;
    const bool good = load(&read) == 1 && read.size() == 1 && fileOf(read[0]) == bytes;
    for (KLProject* p : read) KLProjectFree(p);
    if (!good) {
      state.SkipWithError("the file read back differs");
      std::fclose(f);
      return;
    }
  }
  for (auto _ : state) {
    std::vector<KLProject*> read;
    load(&read);
    state.PauseTiming();
    for (KLProject* p : read) KLProjectFree(p);
    BenchColdCaches();
    state.ResumeTiming();
  }
  std::fclose(f);
}
BENCHMARK(BM_ProjectLoad)->Arg(1000)->Arg(3000)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
  // Each iteration frees a timeline of up to 10,000 clips and builds the
  // next: the heap keeps what was freed, so that the timed edit does not pay
  // for the pages coming back.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  return BenchMedianMain(argc, argv, [](const BenchMedians& m) {
    std::printf("Growth, median processor time per load:\n");
    m.growth("BM_ProjectLoad", 1000, 3000, 3.6);
    m.growth("BM_ProjectLoad", 1000, 10000, 12);
  });
}
