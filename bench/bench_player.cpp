// The media player's playback frame path for an MPEG-2 program stream of
// 720 x 576 at 25 frames per second: the built-in preview controller opens
// the file through the MPEG import, and each frame goes the way a playback
// sends it (asked of the frame thread, decoded by the format into the host's
// buffer, handed to the picture area as a finished image). Beside it, a plain
// libavformat/libavcodec loop decodes the same frames and libswscale turns
// them into 32-bit pixels. items_per_second is frames per second; the file is
// made with ffmpeg when the program starts.

#include <benchmark/benchmark.h>

#include "plaindecode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "core/klformats.h"
#include "mpstream.h"
#include "player/klpreviewctrl_gui.h"
#include "core/klinstance.h"

#include <QApplication>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int W = 720, H = 576, Frames = 250;

const std::string& file()
{
  static char dir[] = "/tmp/bench-player-XXXXXX";
  static const std::string path = [] {
    const bool made = mkdtemp(dir) != nullptr;
    const std::string p = std::string(made ? dir : "/tmp") + "/bench.mpg";
    // Each run leaves nothing behind in the temporary folder.
    if (made)
      std::atexit([] {
        std::remove((std::string(dir) + "/bench.mpg").c_str());
        rmdir(dir);
      });
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 -t 10 -c:v mpeg2video "
                            "-g 15 -bf 2 -b:v 6M -f mpeg '" + p + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "ffmpeg could not make %s\n", p.c_str());
    return p;
  }();
  return path;
}

QApplication& app()
{
  static int argc = 1;
  static char name[] = "bench_player";
  static char* argv[] = {name, nullptr};
  static QApplication* a = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *a;
}

// The MPEG import as the registry holds it after the module declared it.
KLInputFormatEntry* mpegFormat()
{
  static KLInputFormatEntry* e = [] {
    KLInputFormatEntry* f = KLInputFormatNew("bench-mpeg");
    KLInputFormatSetExts(f, "mpg");
    f->Probe = klmpstream::Probe;
    f->VideoOpen = klmpstream::Open;
    f->VideoGetFrame = klmpstream::VideoGetFrame;
    f->VideoGetFrameBuf = klmpstream::VideoGetFrameBuf;
    f->VideoClose = klmpstream::Close;
    KLInputFormatRegister(f);
    return KLInputFormatFind("bench-mpeg");
  }();
  return e;
}

// The preview controller open on the file with its frame thread begun; frame()
// sends one playback frame and waits until the picture area has it.
struct Player {
  QApplication& a = app(); // before the widget
  KLMedia media{};
  QWidget host;
  quintptr cell = 0;
  KLPreviewState* s = nullptr;
  KLFrameThread* thread = nullptr;
  const char* error = nullptr;

  Player()
  {
    std::snprintf(media.path, sizeof media.path, "%s", file().c_str());
    if (!KLInputFormatFindByMedia(mpegFormat(), &media) || media.entry != mpegFormat()) {
      error = "probe failed";
      return;
    }
    host.resize(W + 2, H + 2);
    cell = reinterpret_cast<quintptr>(&host);
    KLMedia* ptr = &media;
    if (!KLDefaultPreviewCtrl(nullptr, 0, KL_PREVIEW_OPEN, &cell, &ptr, nullptr)) {
      cell = 0;
      error = "open failed";
      return;
    }
    s = reinterpret_cast<KLPreviewState*>(cell);
    thread = KLFrameThread::ensure();
    if (!thread->begin(s, W, H)) {
      thread = nullptr;
      error = "no frame buffers";
    }
  }
  ~Player()
  {
    if (thread) thread->settle(s, true);
    if (cell) KLDefaultPreviewCtrl(nullptr, cell, KL_PREVIEW_CLOSE, nullptr, nullptr, nullptr);
  }
  void frame(int k)
  {
    thread->request(k / 25.0);
    thread->drain();
  }
};

void BM_PlayerFramePath(benchmark::State& state)
{
  Player p;
  if (p.error) return state.SkipWithError(p.error);
  int k = 0;
  for (auto _ : state) {
    p.frame(k);
    k = (k + 1) % Frames;
  }
  state.SetItemsProcessed(state.iterations());
}
// The frame thread decodes beside the caller: processor time is the whole
// process's, in every run alike.
BENCHMARK(BM_PlayerFramePath)->UseRealTime()->MeasureProcessCPUTime();

// The format's own part of that path: the same frames asked of the MPEG
// import directly, into one buffer, in this thread.
void BM_FormatFrameBuf(benchmark::State& state)
{
  KLMedia media;
  std::memset(&media, 0, sizeof media);
  std::snprintf(media.path, sizeof media.path, "%s", file().c_str());
  if (!KLInputFormatFindByMedia(mpegFormat(), &media)) return state.SkipWithError("probe failed");
  KLInstance inst;
  KLInstanceInit(&inst);
  void* h = klmpstream::Open(&inst, &media);
  if (!h) return state.SkipWithError("open failed");
  std::vector<uint32_t> pixels(size_t(W) * H);
  int k = 0;
  for (auto _ : state) {
    if (!klmpstream::VideoGetFrameBuf(&inst, h, k / 25.0, pixels.data(), W, H, W))
      return state.SkipWithError("frame failed");
    k = (k + 1) % Frames;
  }
  klmpstream::Close(&inst, h);
  KLInstanceRelease(&inst);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatFrameBuf)->UseRealTime()->MeasureProcessCPUTime();

// --- plain libavformat/libavcodec/libswscale ---------------------------------

struct Plain : PlainDecoder {
  Plain() : PlainDecoder(file(), W, H, AV_PIX_FMT_BGRA, 4) {}
};

void BM_PlainDecodeToPixels(benchmark::State& state)
{
  Plain p;
  if (!p.ok) return state.SkipWithError("open failed");
  for (auto _ : state) {
    if (!p.next()) {
      p.rewind();
      if (!p.next()) return state.SkipWithError("decode failed");
    }
    p.convert();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainDecodeToPixels)->UseRealTime()->MeasureProcessCPUTime();

// The player's bound as one figure: a second of frames through the player,
// then the same second through the plain loop, in turns, so that both see the
// same load on the machine. "ratio" is the player's time over the plain
// loop's (at most 1.3 is the player's bound); the times are per frame.
void BM_PlayerOverPlain(benchmark::State& state)
{
  Player player;
  if (player.error) return state.SkipWithError(player.error);
  Plain plain;
  if (!plain.ok) return state.SkipWithError("open failed");
  using Clock = std::chrono::steady_clock;
  Clock::duration inPlayer{}, inPlain{};
  int64_t frames = 0;
  int k = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < 25; ++i) player.frame((k + i) % Frames);
    const auto t1 = Clock::now();
    for (int i = 0; i < 25; ++i) {
      if (!plain.next() && !(plain.rewind() && plain.next())) return state.SkipWithError("decode failed");
      plain.convert();
    }
    inPlayer += t1 - t0;
    inPlain += Clock::now() - t1;
    frames += 25;
    k = (k + 25) % Frames;
  }
  const auto ms = [&](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count() / frames; };
  state.counters["player_ms"] = ms(inPlayer);
  state.counters["plain_ms"] = ms(inPlain);
  state.counters["ratio"] = ms(inPlayer) / ms(inPlain);
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_PlayerOverPlain)->UseRealTime()->MeasureProcessCPUTime();

} // namespace
