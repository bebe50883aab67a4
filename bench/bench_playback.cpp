// Playback of the timelines people edit today through the preview's frame
// path (frames rendered ahead by the preview's workers, one per processor,
// handed to the GUI thread and painted into an offscreen work area at 1:1),
// beside melt playing the same
// clips as fast as it can:
//
// - hd: 1920 x 1080 at 29.97, two H.264 clips with a one-second Traditional
//   Fade between them, Brightness & Contrast on the first and a 2D Text
//   title in a second video group over both; three seconds are played, the
//   fade in the middle.
// - uhd: 3840 x 2160 at 30, one H.264 clip; two seconds are played, from
//   the clip and (BM_PreviewProxies) from its proxy, made before the run.
//
// The program loads its modules from the libraries folder beside it; the
// clips are made with ffmpeg on the first run and kept in the temporary
// folder. Every run plays the range once, idle (load:0) and beside a busy
// process on every processor (load:1). melt plays the same clips with its
// null consumer and one worker per processor (real_time=-N, no frame
// dropped), at full size and at its preview scale of 1/2, timed by the frame
// numbers it reports while it plays.
//
// The closing lines give each run as a multiple of real time (1.00 plays in
// step), melt's beside it, and the goal lines. On a shared machine compare
// medians of interleaved runs:
//   --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>

#include "benchhost.h"
#include "benchmedian.h"
#include "benchpreviewplay.h"

#include "../tests/support/command.h"

#include "browser/klmarkup.h"
#include "core/klclipparam.h"
#include "core/klcore.h"
#include "core/kldatablock.h"
#include "core/kleffect.h"
#include "core/klinstance.h"
#include "core/klpicture.h"
#include "core/klproject.h"
#include "core/klproxy.h"
#include "host/klwidgetfacade.h"
#include "render/klrender.h"
#include "timeline/kvclips.h"
#include "timeline/kvgroups.h"
#include "timeline/kvrecords.h"
#include "timeline/kvtransitions.h"

#include <QApplication>
#include <QDir>
#include <QFile>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Timeline {
  const char* name;
  int width, height;
  double fps;
  double from, seconds; // the range played
};

// Index 0 and 1: the `timeline` argument of the runs.
const Timeline kTimelines[] = {
    {"1080p", 1920, 1080, 30000.0 / 1001, 1.5, 3.0},
    {"4K", 3840, 2160, 30.0, 0.0, 2.0},
};
enum { kHd, kUhd };

// The goals, one row each. `bench` names the run; `divisor` is the preview
// scale's (1 full size).
struct Goal {
  const char* name;
  int timeline;
  bool busy;
  const char* bench = "BM_Preview";
  int divisor = 1;
};
const Goal kGoals[] = {
    {"1080p Full idle", kHd, false},
    {"4K idle", kUhd, false},
    {"1080p busy", kHd, true},
    {"4K busy", kUhd, true},
    {"4K with proxies idle", kUhd, false, "BM_PreviewProxies"},
    {"4K with proxies busy", kUhd, true, "BM_PreviewProxies"},
    {"1080p 1/2 busy", kHd, true, "BM_PreviewScaled", 2},
};

std::string runName(const char* bench, int timeline, bool busy)
{
  return std::string(bench) + "/timeline:" + std::to_string(timeline) + "/load:" + (busy ? "1" : "0");
}

// The run of a goal: the scaled runs carry their divisor.
std::string goalRun(const Goal& g)
{
  if (g.divisor == 1) return runName(g.bench, g.timeline, g.busy);
  return runName(g.bench, g.timeline, g.busy) + "/scale:" + std::to_string(g.divisor);
}

// What Auto chose in each of its runs: frames played at 1, 1/2 and 1/4.
struct AutoChoice {
  int frames[3] = {0, 0, 0};
};
AutoChoice g_auto[2][2];

// --- the host, its media and timelines ----------------------------------------

struct Host {
  std::string dir, a, b, uhd;
  std::string error;
};

std::string makeClip(const std::string& path, const char* source, const char* size, const char* rate, double seconds)
{
  if (QFile::exists(QString::fromStdString(path))) return {};
  int status = 0;
  command::run("ffmpeg -v error -y -f lavfi -i " + std::string(source) + "=size=" + size + ":rate=" + rate + " -t " +
                   std::to_string(seconds) + " -c:v libx264 -preset veryfast -g 30 -pix_fmt yuv420p " +
                   command::quoted(path),
               &status);
  return status == 0 ? std::string() : "ffmpeg could not make " + path;
}

// The program's start-up with the title service and the timeline's records;
// the clips made.
Host& host()
{
  static Host h = [] {
    Host r;
    r.dir = BenchModuleHost("bench_playback");
    // Titles draw through the host's rich-text service.
    KLWidgetFacade widgets = KLWidgets();
    widgets.renderRichTextPicture = renderRichTextPicture;
    KLWidgetFacadeInstall(&widgets);
    KVTimelineModelInstall();
    r.a = r.dir + "/a.mp4";
    r.b = r.dir + "/b.mp4";
    r.uhd = r.dir + "/uhd.mp4";
    for (const std::string& e : {makeClip(r.a, "testsrc2", "1920x1080", "30000/1001", 4),
                                 makeClip(r.b, "testsrc", "1920x1080", "30000/1001", 4),
                                 makeClip(r.uhd, "testsrc2", "3840x2160", "30", 3)})
      if (r.error.empty()) r.error = e;
    return r;
  }();
  return h;
}

void setConst(KLClip* c, const char* field, double v)
{
  const int i = KLClipParamIndex(c, field);
  if (i >= 0) KLDataSetValue(&c->cls->df, c->values, i, 0, 0.5, &v);
}

// The timeline's top track, or null with the reason in `error`.
KLTrack* build(int timeline, std::string* error)
{
  const Host& h = host();
  if (!h.error.empty()) {
    *error = h.error;
    return nullptr;
  }
  KLLocker lock;
  KLProject* p = KLProjectNew();
  if (!KVProjectAddVideoTrack(p)) {
    *error = "no video group";
    return nullptr;
  }
  if (timeline == kUhd) {
    KLClip* c = KVClipFromMedia(h.uhd.c_str(), 1);
    if (!c || KVPlaceClipOnTrack(p, 1, c, 0, 3) != 1) *error = "the 4K clip could not be placed";
    return error->empty() ? p->tracks : nullptr;
  }
  // A: media [0, 3] at [0, 3]; B: media [1, 4] at [3, 6], so that the fade
  // over [2, 3] finds a second of B before its cut.
  KLClip* a = KVClipFromMedia(h.a.c_str(), 1);
  KLClip* b = KVClipFromMedia(h.b.c_str(), 1);
  if (!a || !b || !KVClipTrim(b, 1, 4) || KVPlaceClipOnTrack(p, 1, a, 0, 3) != 1 ||
      KVPlaceClipOnTrack(p, 1, b, 3, 6) != 1) {
    *error = "the 1080p clips could not be placed";
    return nullptr;
  }
  if (!KVAddTransition(p, 1, "Traditional Fade", 2, 3)) *error = "no Traditional Fade";
  KLClip* colour = KVClipAddFilter(a, "Brightness & Contrast");
  if (!colour) *error = "no Brightness & Contrast";
  else {
    setConst(colour, "Brightness", 0.1);
    setConst(colour, "Contrast", 0.2);
  }
  KLEffectClass* text = KLEffectFindByName("2D Text");
  KLClip* title = text ? KLClipNew(text, nullptr, 0, 6) : nullptr;
  if (!KVProjectAddVideoTrack(p) || !title || KVPlaceClipOnTrack(p, 2, title, 0, 6) != 1) *error = "no 2D Text title";
  return error->empty() ? p->tracks : nullptr;
}

KLTrack* track(int timeline, std::string* error)
{
  static std::string errors[2];
  static KLTrack* tracks[2] = {build(kHd, &errors[kHd]), build(kUhd, &errors[kUhd])};
  *error = errors[timeline];
  return tracks[timeline];
}

// --- the preview ------------------------------------------------------------

// One iteration plays the timeline's range once, frame by frame: with
// `proxies`, from the clips' proxies; at the preview scale's divisor (0:
// Auto, fed each frame's wall time as playback would be: a frame that took
// longer than its time came late).
void playPreview(benchmark::State& state, int divisor, bool proxies)
{
  const int which = int(state.range(0));
  const Timeline& tl = kTimelines[which];
  std::string error;
  KLTrack* top = track(which, &error);
  if (!top) return state.SkipWithError(error.c_str());
  // A frame the renderer could not make shows the preview message, which
  // would be measured in place of the timeline.
  {
    KLPicture* pic = KLPicCreate(tl.width, tl.height, 32);
    KLInstance inst;
    KLInstanceInit(&inst);
    inst.Output = pic->Pixels32;
    int ok;
    {
      KLLocker lock;
      ok = RenderVideo(&inst, top, tl.from + tl.seconds / 2, tl.width, tl.height, 1.0, 32, tl.fps);
    }
    const std::string text = inst.Context->ErrorText ? inst.Context->ErrorText : "";
    KLInstanceRelease(&inst);
    KLPicDestroy(pic);
    if (!ok) return state.SkipWithError(("the timeline does not render: " + text).c_str());
  }
  const int frames = int(tl.seconds * tl.fps + 0.5);
  BenchPreviewPlay play(top, uint32_t(tl.width), uint32_t(tl.height), double(tl.height) / tl.width, tl.fps, tl.from,
                        tl.seconds);
  if (proxies) {
    // The clips' proxies, made before the run (and kept with the clips).
    setenv("XDG_CACHE_HOME", (host().dir + "/cache").c_str(), 1);
    for (const std::string& clip : {host().a, host().b, host().uhd}) {
      std::atomic<bool> cancel{false};
      std::string why;
      if (KLProxyReady(clip).empty() && !KLProxyMake(clip, cancel, {}, &why))
        return state.SkipWithError(("no proxy: " + why).c_str());
    }
    play.win.setUseProxies(true);
  }
  play.win.setPreviewScale(divisor);
  AutoChoice& chose = g_auto[which][state.range(1) != 0];
  std::unique_ptr<BusyLoad> load = BenchBusyLoad(state.range(1) != 0);
  for (auto _ : state) {
    play.begin();
    for (int k = 0; k < frames; ++k) {
      const auto begun = std::chrono::steady_clock::now();
      play.frame(k);
      if (divisor) continue;
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begun;
      const int used = play.win.playDivisor;
      chose.frames[used == 4 ? 2 : used == 2 ? 1 : 0]++;
      play.win.renderDivisor =
          play.win.autoScale.frame(took.count() * tl.fps > 1, play.win.ahead->renderShare(), 1 / tl.fps);
      if (play.win.renderDivisor != play.win.playDivisor) play.win.beginPlayView(k + 1);
    }
  }
  load.reset();
  state.SetItemsProcessed(state.iterations() * frames);
}

void BM_Preview(benchmark::State& state) { playPreview(state, 1, false); }
void BM_PreviewProxies(benchmark::State& state) { playPreview(state, 1, true); }
// range(2): the preview scale's divisor, 0 for Auto.
void BM_PreviewScaled(benchmark::State& state) { playPreview(state, int(state.range(2)), false); }

// --- melt ---------------------------------------------------------------------

// The same clips and range as melt's producers: for hd, 45 frames of A up to
// its cut, a 30-frame luma mix into B and B on to the end of the range. No
// title: melt's text filters draw through its Qt module, which wants an X
// display.
std::string meltArgs(int timeline)
{
  const Host& h = host();
  if (timeline == kUhd) return command::quoted(h.uhd) + " in=0 out=59";
  return command::quoted(h.a) + " in=45 out=89 -attach brightness level=1.1 " + command::quoted(h.b) +
         " in=0 out=74 -mix 30 -mixer luma";
}

// melt's playing rate in frames a wall second, from the frame numbers it
// reports as it plays: its start (its modules loaded, many seconds on a busy
// machine) and its end are not counted. 0 when it reported fewer than two.
double meltRate(const std::string& cmd, std::string* out)
{
  using Clock = std::chrono::steady_clock;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return 0;
  const std::string mark = "Current Frame:";
  std::string line;
  long firstFrame = -1, lastFrame = -1;
  Clock::time_point firstAt, lastAt;
  for (int c; (c = std::fgetc(p)) != EOF;) {
    if (c != '\r' && c != '\n') {
      line += char(c);
      continue;
    }
    const size_t at = line.find(mark);
    if (at != std::string::npos) {
      const long frame = std::strtol(line.c_str() + at + mark.size(), nullptr, 10);
      if (firstFrame < 0) {
        firstFrame = frame;
        firstAt = Clock::now();
      }
      lastFrame = frame;
      lastAt = Clock::now();
    } else if (!line.empty()) {
      *out += line + "\n";
    }
    line.clear();
  }
  const int status = pclose(p);
  const double seconds = std::chrono::duration<double>(lastAt - firstAt).count();
  if (status != 0 || lastFrame <= firstFrame || seconds <= 0) return 0;
  return double(lastFrame - firstFrame) / seconds;
}

// range(2): melt's consumer scale in percent (100: none set). The time of an
// iteration is the range's frames at melt's playing rate.
void BM_Melt(benchmark::State& state)
{
  const int which = int(state.range(0));
  const Timeline& tl = kTimelines[which];
  if (!host().error.empty()) return state.SkipWithError(host().error.c_str());
  const int frames = int(tl.seconds * tl.fps + 0.5);
  std::string cmd = "melt -profile " + std::string(which == kUhd ? "uhd_2160p_30" : "atsc_1080p_2997") + " " +
                    meltArgs(which) + " -consumer null terminate_on_pause=1 real_time=-" +
                    std::to_string(BusyLoad::processors());
  if (state.range(2) != 100) cmd += " scale=" + std::to_string(state.range(2) / 100.0);
  std::unique_ptr<BusyLoad> load = BenchBusyLoad(state.range(1) != 0);
  for (auto _ : state) {
    std::string out;
    const double rate = meltRate(cmd, &out);
    if (rate <= 0) return state.SkipWithError(("melt failed: " + out).c_str());
    state.SetIterationTime(frames / rate);
  }
  load.reset();
  state.SetItemsProcessed(state.iterations() * frames);
}

void registerRuns()
{
  for (int which : {kHd, kUhd})
    for (int busy : {0, 1}) {
      auto preview = [&](const char* name, void (*fn)(benchmark::State&)) {
        benchmark::RegisterBenchmark(name, fn)
            ->ArgNames({"timeline", "load"})
            ->Args({which, busy})
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MeasureProcessCPUTime();
      };
      preview("BM_Preview", BM_Preview);
      if (which == kUhd) preview("BM_PreviewProxies", BM_PreviewProxies);
      for (int divisor : {2, 4, 0})
        benchmark::RegisterBenchmark("BM_PreviewScaled", BM_PreviewScaled)
            ->ArgNames({"timeline", "load", "scale"})
            ->Args({which, busy, divisor})
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MeasureProcessCPUTime();
      for (int scale : {100, 50})
        benchmark::RegisterBenchmark("BM_Melt", BM_Melt)
            ->ArgNames({"timeline", "load", "scale"})
            ->Args({which, busy, scale})
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime();
    }
}

// Played seconds over wall seconds; 0 when the run did not run.
double ofRealTime(const BenchMedians& m, const std::string& run, int timeline)
{
  const BenchTime t = m.time(run);
  return t.ran() ? kTimelines[timeline].seconds / t.wall : 0;
}

} // namespace

int main(int argc, char** argv)
{
  registerRuns();
  return BenchMedianMain(argc, argv, [](const BenchMedians& m) {
    std::printf("Playback as a multiple of real time (1.00 plays in step); melt with %u workers:\n",
                BusyLoad::processors());
    for (int which : {kHd, kUhd})
      for (int busy : {0, 1}) {
        const std::string tail = "/timeline:" + std::to_string(which) + "/load:" + std::to_string(busy);
        const double ours = ofRealTime(m, "BM_Preview" + tail, which);
        const double melt = ofRealTime(m, "BM_Melt" + tail + "/scale:100", which);
        const double half = ofRealTime(m, "BM_Melt" + tail + "/scale:50", which);
        std::printf("  %-6s %-5s preview %5.2f   melt %5.2f (scale 1/2: %5.2f)   preview / melt %5.2f\n",
                    kTimelines[which].name, busy ? "busy" : "idle", ours, melt, half, melt > 0 ? ours / melt : 0.0);
      }
    std::printf("At a preview scale (Auto: frames it played at Full, 1/2, 1/4):\n");
    for (int which : {kHd, kUhd})
      for (int busy : {0, 1}) {
        const std::string tail = "/timeline:" + std::to_string(which) + "/load:" + std::to_string(busy);
        const AutoChoice& a = g_auto[which][busy];
        std::printf("  %-6s %-5s 1/2 %5.2f   1/4 %5.2f   Auto %5.2f (%d, %d, %d)\n", kTimelines[which].name,
                    busy ? "busy" : "idle", ofRealTime(m, "BM_PreviewScaled" + tail + "/scale:2", which),
                    ofRealTime(m, "BM_PreviewScaled" + tail + "/scale:4", which),
                    ofRealTime(m, "BM_PreviewScaled" + tail + "/scale:0", which), a.frames[0], a.frames[1], a.frames[2]);
      }
    for (const Goal& g : kGoals)
      std::printf("goal %s: %.2f of real time\n", g.name, ofRealTime(m, goalRun(g), g.timeline));
  });
}
