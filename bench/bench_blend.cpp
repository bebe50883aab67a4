// BlendCompose at PAL frame size in three blending modes, beside QPainter
// composing the same two pictures with its composition modes. After the
// runs, each mode's median time is reported as a ratio to QPainter's. Before
// any timing the vector form is checked against the plain per-pixel form
// (byte for byte) and against QPainter (within rounding).
#include "benchmedian.h"
#include "effects.h"

#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  const int was = BlendComposeForm(state.range(1) ? kComposePlain : kComposeVector);
  for (auto _ : state)
    benchmark::DoNotOptimize(
      BlendCompose(&p.bg, &p.fg, &p.fg, 1.0f, kSourceAlpha, kMethodNormal, mode, &inst, &p.out));
  BlendComposeForm(was);
  state.SetLabel(std::string(kModeNames[state.range(0)]) + (state.range(1) ? " plain" : ""));
  state.SetItemsProcessed(state.iterations() * int64_t(kW) * kH);
}
// range(0): mode; range(1): 1 for the plain per-pixel form.
BENCHMARK(BM_BlendCompose)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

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
// QPainter may hand rows to its own threads: processor time is the whole
// process's.
BENCHMARK(BM_QPainter)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// BlendCompose's output in every mode, by the form that the benchmark times
// and by the plain form, must agree byte for byte; QPainter's picture must
// agree with it within the rounding of premultiplied pixels. False (with a
// message) otherwise.
bool checkResults()
{
  Pictures& p = pictures();
  KLHostServices services{};
  services.KLRenderAborted = notAborted;
  services.KLSetLocalError = setError;
  KLInstance inst{};
  inst.Services = &services;
  std::vector<uint8_t> plain(p.outPixels.size());
  for (int i = 0; i < 3; ++i) {
    KLPicture ref = p.out;
    ref.Pixels32 = plain.data();
    BlendComposeForm(kComposePlain);
    BlendCompose(&p.bg, &p.fg, &p.fg, 1.0f, kSourceAlpha, kMethodNormal, kModes[i], &inst, &ref);
    BlendComposeForm(kComposeVector);
    BlendCompose(&p.bg, &p.fg, &p.fg, 1.0f, kSourceAlpha, kMethodNormal, kModes[i], &inst, &p.out);
    if (std::memcmp(plain.data(), p.outPixels.data(), size_t(kW) * kH * 4) != 0) {
      std::fprintf(stderr, "%s: the vector form differs from the plain form\n", kModeNames[i]);
      return false;
    }
    std::memcpy(p.target.bits(), p.bgImage.constBits(), size_t(p.bgImage.sizeInBytes()));
    QPainter painter(&p.target);
    painter.setCompositionMode(kPainterModes[i]);
    painter.drawImage(0, 0, p.fgImage);
    painter.end();
    int worst = 0;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const QRgb theirs = p.target.pixel(x, kH - 1 - y);
        const uint8_t* ours = &p.outPixels[(size_t(y) * kW + x) * 4];
        worst = std::max({worst, std::abs(ours[0] - qBlue(theirs)), std::abs(ours[1] - qGreen(theirs)),
                          std::abs(ours[2] - qRed(theirs))});
      }
    // QPainter rounds a premultiplied foreground; BlendCompose weighs on a
    // 4096 scale: a few steps apart at most.
    if (worst > 4) {
      std::fprintf(stderr, "%s: BlendCompose and QPainter differ by %d\n", kModeNames[i], worst);
      return false;
    }
  }
  return true;
}

// The console report, then BlendCompose's median time per frame over
// QPainter's for each mode.
class RatioReporter : public MedianReporter {
public:
  void Finalize() override
  {
    MedianReporter::Finalize();
    std::printf("\nBlendCompose / QPainter, median time per %dx%d frame:\n", kW, kH);
    for (int i = 0; i < 3; ++i) {
      const BenchTime ours = MedianTime("BM_BlendCompose/" + std::to_string(i) + "/0"),
                      plain = MedianTime("BM_BlendCompose/" + std::to_string(i) + "/1"),
                      theirs = MedianTime("BM_QPainter/" + std::to_string(i));
      if (!ours.ran() || !theirs.ran()) continue;
      std::printf("  %-9s %s\n", kModeNames[i], BenchVersus(ours, theirs).c_str());
      if (plain.ran()) std::printf("  %-9s %s\n", "  plain", BenchVersus(plain, theirs).c_str());
    }
  }
};

} // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!checkResults()) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
