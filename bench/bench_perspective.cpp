// Perspective_Rasterize at PAL frame size with each filtering, beside QPainter
// drawing the same picture through the same perspective as a QTransform with
// smooth transformation. After the runs, each filtering's time is reported as
// a ratio to QPainter's, from the medians of the repetitions.
#include "benchmedian.h"
#include "effects.h"

#include <QImage>
#include <QPainter>
#include <QPolygonF>
#include <QTransform>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kW = 720, kH = 576;

int notAborted(KLInstance*) { return 0; }

// The picture turned about two axes and pushed back a little, as a user
// would animate it: part of the frame stays uncovered.
PerspectiveParams params(int filtering)
{
  PerspectiveParams p{};
  const double turn = 2 * M_PI;
  p.posX = float(0.5 * (kW + kW) - kW / 2);
  p.posY = float(0.5 * (kH + kH) - kH / 2);
  p.posZ = float(0.7 * std::sqrt(double(kW) * kW + double(kH) * kH));
  p.angleY = float(0.08 * turn);
  p.angleZ = float(0.04 * turn);
  p.scaleX = p.scaleY = 2;
  p.pivotX = kW / 2.0f;
  p.pivotY = kH / 2.0f;
  p.fov = float(45 * M_PI / 180);
  p.filtering = filtering;
  p.composing = 1;
  p.opacity = 4096;
  return p;
}

// Where the rasteriser's camera puts source point (u, v) on the output.
QPointF project(const PerspectiveParams& p, double u, double v);

// The source rectangle onto the quadrangle the camera makes of it.
QTransform perspectiveTransform(const PerspectiveParams& p)
{
  QTransform t;
  const QPolygonF from({QPointF(0, 0), QPointF(kW, 0), QPointF(kW, kH), QPointF(0, kH)});
  const QPolygonF to({project(p, 0, 0), project(p, kW, 0), project(p, kW, kH), project(p, 0, kH)});
  if (!QTransform::quadToQuad(from, to, t)) std::fprintf(stderr, "no perspective transform\n");
  return t;
}

QPointF project(const PerspectiveParams& p, double u, double v)
{
  const double cx = std::cos(p.angleX), sx = std::sin(p.angleX), cy = std::cos(p.angleY), sy = std::sin(p.angleY);
  const double cz = std::cos(p.angleZ), sz = std::sin(p.angleZ);
  const double U[3] = {cz * cy, sz * cx - cz * sy * sx, sz * sx + cz * sy * cx};
  const double V[3] = {-sz * cy, cz * cx + sz * sy * sx, cz * sx - sz * sy * cx};
  const double du = (u - p.pivotX) * p.scaleX, dv = (v - p.pivotY) * p.scaleY;
  const double P[3] = {p.posX + du * U[0] + dv * V[0], p.posY + du * U[1] + dv * V[1], p.posZ + du * U[2] + dv * V[2]};
  const double cx0 = kW * 0.5, cy0 = kH * 0.5;
  const double D = std::sqrt(double(kW) * kW + double(kH) * kH) / (2 * std::tan(double(p.fov)));
  const double k = D / (P[2] + D);
  return {cx0 + (P[0] - cx0) * k, cy0 + (P[1] - cy0) * k};
}

struct Pictures {
  std::vector<uint8_t> srcPixels, bgPixels, outPixels;
  KLPicture src{}, out{};
  QImage srcImage, bgImage, target;

  Pictures()
      : srcPixels(size_t(kW) * kH * 4 + 16), bgPixels(srcPixels.size()), outPixels(srcPixels.size()),
        srcImage(kW, kH, QImage::Format_ARGB32_Premultiplied), bgImage(kW, kH, QImage::Format_ARGB32_Premultiplied),
        target(kW, kH, QImage::Format_ARGB32_Premultiplied)
  {
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        uint8_t* s = &srcPixels[(size_t(y) * kW + x) * 4];
        uint8_t* b = &bgPixels[(size_t(y) * kW + x) * 4];
        s[0] = uint8_t(x * 255 / kW);
        s[1] = uint8_t(y * 255 / kH);
        s[2] = uint8_t((x ^ y) & 255);
        s[3] = 255;
        b[0] = 40;
        b[1] = uint8_t(x & 255);
        b[2] = 90;
        b[3] = 255;
        // Memory rows as the image's rows: both draw the same picture.
        srcImage.setPixel(x, y, qRgba(s[2], s[1], s[0], s[3]));
        bgImage.setPixel(x, y, qRgba(b[2], b[1], b[0], b[3]));
      }
    src.Width = out.Width = kW;
    src.Height = out.Height = kH;
    src.Pixels32 = srcPixels.data();
    out.Pixels32 = outPixels.data();
  }
};

Pictures& pictures()
{
  static Pictures p;
  return p;
}

const char* const kFilterNames[] = {"none", "2x2", "maximal"};

// The background copied into the output (as the real-time effect copies
// it), then the picture drawn over it. range(0): filtering; range(1): 1 for
// the reference form that casts each pixel's rays on their own, checked
// against the row form first, 2 for the row form with its plain sampling
// loop (no vector instructions; "none" and "2x2" have vector forms).
void BM_PerspectiveRasterize(benchmark::State& state)
{
  Pictures& p = pictures();
  KLHostServices services{};
  services.KLRenderAborted = notAborted;
  KLInstance inst{};
  inst.Services = &services;
  std::vector<uint8_t> forms[2];
  for (int reference = 0; reference < 2; ++reference) {
    std::memcpy(p.outPixels.data(), p.bgPixels.data(), p.bgPixels.size());
    PerspectiveParams params = ::params(int(state.range(0)));
    PerspectiveRowCasts(reference == 0);
    Perspective_Rasterize(&inst, &p.out, &p.src, &params);
    forms[reference] = p.outPixels;
  }
  if (forms[0] != forms[1]) {
    state.SkipWithError("the row form differs from the reference form");
    return;
  }
  PerspectiveRowCasts(true);
  const bool was = PerspectiveRowCasts(state.range(1) != 1);
  const int level = PerspectiveVectorLevel(state.range(1) == 2 ? 0 : 2);
  for (auto _ : state) {
    std::memcpy(p.outPixels.data(), p.bgPixels.data(), p.bgPixels.size());
    PerspectiveParams params = ::params(int(state.range(0)));
    benchmark::DoNotOptimize(Perspective_Rasterize(&inst, &p.out, &p.src, &params));
  }
  PerspectiveRowCasts(was);
  PerspectiveVectorLevel(level);
  const char* const labels[] = {"", " reference", " plain rows"};
  state.SetLabel(std::string(kFilterNames[state.range(0)]) + labels[state.range(1)]);
  state.SetItemsProcessed(state.iterations() * int64_t(kW) * kH);
}
BENCHMARK(BM_PerspectiveRasterize)
  ->ArgsProduct({{0, 1, 2}, {0, 1}})
  ->Args({0, 2})
  ->Args({1, 2})
  ->Unit(benchmark::kMillisecond)
  ->MeasureProcessCPUTime();

void BM_QPainterPerspective(benchmark::State& state)
{
  Pictures& p = pictures();
  const QTransform transform = perspectiveTransform(::params(0));
  const size_t bytes = size_t(p.bgImage.sizeInBytes());
  for (auto _ : state) {
    std::memcpy(p.target.bits(), p.bgImage.constBits(), bytes);
    QPainter painter(&p.target);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setTransform(transform);
    painter.drawImage(0, 0, p.srcImage);
    painter.end();
    benchmark::DoNotOptimize(p.target.constBits());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kW) * kH);
}
// QPainter may hand rows to its own threads: processor time is the whole
// process's.
BENCHMARK(BM_QPainterPerspective)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The console report, then each filtering's median time per frame over
// QPainter's.
class RatioReporter : public MedianReporter {
public:
  void Finalize() override
  {
    MedianReporter::Finalize();
    const BenchTime theirs = MedianTime("BM_QPainterPerspective");
    if (!theirs.ran()) return;
    std::printf("\nPerspective_Rasterize / QPainter (smooth perspective transform), median time per %dx%d frame:\n",
                kW, kH);
    for (int i = 0; i < 3; ++i) {
      const BenchTime ours = MedianTime("BM_PerspectiveRasterize/" + std::to_string(i) + "/0"),
                      reference = MedianTime("BM_PerspectiveRasterize/" + std::to_string(i) + "/1"),
                      plainRows = MedianTime("BM_PerspectiveRasterize/" + std::to_string(i) + "/2");
      if (!ours.ran()) continue;
      std::printf("  %-18s %s\n", kFilterNames[i], BenchVersus(ours, theirs).c_str());
      if (reference.ran()) std::printf("  %-18s %s\n", "  reference form", BenchVersus(reference, theirs).c_str());
      if (plainRows.ran()) std::printf("  %-18s %s\n", "  plain rows", BenchVersus(plainRows, theirs).c_str());
    }
  }
};

// Both pictures once, for a person to compare, into the folder that
// TAV_SCREENSHOTS names.
void saveShots(const char* dir)
{
  Pictures& p = pictures();
  KLHostServices services{};
  services.KLRenderAborted = notAborted;
  KLInstance inst{};
  inst.Services = &services;
  for (int filtering = 0; filtering < 3; ++filtering) {
    std::memcpy(p.outPixels.data(), p.bgPixels.data(), p.bgPixels.size());
    PerspectiveParams params = ::params(filtering);
    Perspective_Rasterize(&inst, &p.out, &p.src, &params);
    QImage img(p.outPixels.data(), kW, kH, QImage::Format_ARGB32);
    img.save(QString("%1/rasterize-%2.png").arg(dir).arg(filtering));
  }
  const QTransform transform = perspectiveTransform(::params(0));
  std::memcpy(p.target.bits(), p.bgImage.constBits(), size_t(p.bgImage.sizeInBytes()));
  QPainter painter(&p.target);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.setTransform(transform);
  painter.drawImage(0, 0, p.srcImage);
  painter.end();
  p.target.save(QString("%1/qpainter.png").arg(dir));
}

} // namespace

int main(int argc, char** argv)
{
  if (const char* dir = std::getenv("TAV_SCREENSHOTS")) saveShots(dir);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
