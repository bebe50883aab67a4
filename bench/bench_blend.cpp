// BlendCompose at PAL frame size in three blending modes, beside QPainter
// composing the same two pictures with its composition modes. After the
// runs, each mode's time is reported as a ratio to QPainter's.
#include "effects.h"

#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kW = 720, kH = 576;

int notAborted(KLInstance*) { return 0; }
int setError(KLInstance*, const char*) { return 1; }

// Background: opaque colour ramps; foreground: other ramps with an alpha
// that runs across the frame, so every pixel takes the blending path.
struct Pictures {
  std::vector<uint8_t> bgPixels, fgPixels, outPixels;
  KLPicture bg{}, fg{}, out{};
  QImage bgImage, fgImage, target;

  Pictures()
      : bgPixels(size_t(kW) * kH * 4 + 16), fgPixels(bgPixels.size()), outPixels(bgPixels.size()),
        bgImage(kW, kH, QImage::Format_ARGB32_Premultiplied), fgImage(kW, kH, QImage::Format_ARGB32_Premultiplied),
        target(kW, kH, QImage::Format_ARGB32_Premultiplied)
  {
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        uint8_t* b = &bgPixels[(size_t(y) * kW + x) * 4];
        uint8_t* f = &fgPixels[(size_t(y) * kW + x) * 4];
        b[0] = uint8_t(x * 255 / kW);
        b[1] = uint8_t(y * 255 / kH);
        b[2] = uint8_t((x + y) & 255);
        b[3] = 255;
        f[0] = uint8_t((x * 7 + y) & 255);
        f[1] = uint8_t(255 - y * 255 / kH);
        f[2] = uint8_t(x * 3 & 255);
        f[3] = uint8_t(x * 255 / (kW - 1));
        bgImage.setPixel(x, kH - 1 - y, qRgba(b[2], b[1], b[0], b[3]));
        // QPainter works on premultiplied pixels: the same foreground,
        // premultiplied once here.
        fgImage.setPixel(x, kH - 1 - y, qPremultiply(qRgba(f[2], f[1], f[0], f[3])));
      }
    const auto header = [](KLPicture& p, std::vector<uint8_t>& pixels) {
      p.Width = kW;
      p.Height = kH;
      p.Pixels32 = pixels.data();
    };
    header(bg, bgPixels);
    header(fg, fgPixels);
    header(out, outPixels);
  }
};

Pictures& pictures()
{
  static Pictures p;
  return p;
}

const int kModes[] = {kModeNormal, kModeMultiply, kModeScreen};
const QPainter::CompositionMode kPainterModes[] = {QPainter::CompositionMode_SourceOver,
                                                   QPainter::CompositionMode_Multiply,
                                                   QPainter::CompositionMode_Screen};
const char* const kModeNames[] = {"Normal", "Multiply", "Screen"};

void BM_BlendCompose(benchmark::State& state)
{
  Pictures& p = pictures();
  KLHostServices services{};
  services.KLRenderAborted = notAborted;
  services.KLSetLocalError = setError;
  KLInstance inst{};
  inst.Services = &services;
  const int mode = kModes[state.range(0)];
  for (auto _ : state)
    benchmark::DoNotOptimize(
      BlendCompose(&p.bg, &p.fg, &p.fg, 1.0f, kSourceAlpha, kMethodNormal, mode, &inst, &p.out));
  state.SetLabel(kModeNames[state.range(0)]);
  state.SetItemsProcessed(state.iterations() * int64_t(kW) * kH);
}
BENCHMARK(BM_BlendCompose)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The background copied into the target (as BlendCompose copies it into its
// output), then the foreground drawn over it.
void BM_QPainter(benchmark::State& state)
{
  Pictures& p = pictures();
  const QPainter::CompositionMode mode = kPainterModes[state.range(0)];
  const size_t bytes = size_t(p.bgImage.sizeInBytes());
  for (auto _ : state) {
    std::memcpy(p.target.bits(), p.bgImage.constBits(), bytes);
    QPainter painter(&p.target);
    painter.setCompositionMode(mode);
    painter.drawImage(0, 0, p.fgImage);
    painter.end();
    benchmark::DoNotOptimize(p.target.constBits());
  }
  state.SetLabel(kModeNames[state.range(0)]);
  state.SetItemsProcessed(state.iterations() * int64_t(kW) * kH);
}
BENCHMARK(BM_QPainter)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The console report, then BlendCompose's time per frame over QPainter's for
// each mode.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override
  {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void Finalize() override
  {
    ConsoleReporter::Finalize();
    std::printf("\nBlendCompose / QPainter, time per %dx%d frame:\n", kW, kH);
    for (int i = 0; i < 3; ++i) {
      char ourName[40], theirName[40];
      std::snprintf(ourName, sizeof ourName, "BM_BlendCompose/%d", i);
      std::snprintf(theirName, sizeof theirName, "BM_QPainter/%d", i);
      const auto ours = times_.find(ourName), theirs = times_.find(theirName);
      if (ours == times_.end() || theirs == times_.end() || theirs->second <= 0) continue;
      std::printf("  %-9s %8.3f ms / %8.3f ms = %.2f\n", kModeNames[i], ours->second, theirs->second,
                  ours->second / theirs->second);
    }
  }

private:
  std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
