// Still icons of browser media items: 100 PNG stills of 640 x 480 made into
// 60 x 45 icons through the icon builder's path (the stills module's frame
// at 60 x 45, then scaled so the longer side fits), beside QImageReader with
// setScaledSize on the same files.
//
// Budget: the builder's path at most 1.5 times the reader's time.

#include <benchmark/benchmark.h>

#include "browser/klcbitem_gui.h"
#include "browser/klcbthumbs_gui.h"
#include "browser/klcbviews_gui.h"
#include "browser/klclipboard_gui.h"
#include "core/klcore.h"
#include "core/klformats.h"
#include "core/kllog.h"
#include "core/klmedia.h"
#include "core/klproject.h"
#include "render/klrender.h"
#include "host/kldeclare.h"
#include "host/klloader.h"
#include "host/klservices.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QImageReader>
#include <QPainter>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kStills = 100;

// State shared by both benchmarks: the paths of the PNG files, and the project and tab that the
// builder's items hang from.
struct Setup {
  QString dir;
  std::vector<QString> files;
  KLProject* project = nullptr;
  std::unique_ptr<KLClipBoard> tab;
};

// Built on the first call and then reused, so the start-up and the writing of the files happen
// once per process and before a timing loop begins.
Setup& setup()
{
  static Setup s = [] {
    // QApplication keeps references to argc and argv, so they are static and outlive this lambda.
    static int argc = 1;
    static char name[] = "bench_binicons";
    static char* argv[] = {name, nullptr};
    // Must come before the QApplication, which picks its platform plugin when constructed;
    // offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    new QApplication(argc, argv);
    Setup r;
    r.dir = QDir::tempPath() + QStringLiteral("/bench_binicons_home");
    QDir().mkpath(r.dir);
    char program[KL_PATH_MAX];
    GetProgramFileName(nullptr, program, sizeof program);
    KLCoreInit("Tavrin", "tavapp", "Tavrin 5.0", program, r.dir.toLocal8Bit().constData());
    KLLog = loggerInit(0);
    DeclareHostApi();
    KLHostServicesStart();
    RenderInit();
    LoadPlugins();
    // Photographs stand in as smooth gradients with a little detail.
    QImage still(640, 480, QImage::Format_RGB32);
    // The index i shifts every channel, so the files differ: pixel (0, 0) of still 5 is (5, 5,
    // 15).
    for (int i = 0; i < kStills; ++i) {
      for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
          still.setPixel(x, y, qRgb((x + i) & 255, (y * 2 + i) & 255, ((x ^ y) + i * 3) & 255));
      const QString file = r.dir + QStringLiteral("/still%1.png").arg(i);
      still.save(file);
      r.files.push_back(file);
    }
    r.project = KLProjectNew();
    r.tab = std::make_unique<KLClipBoard>(r.project, r.dir + QStringLiteral("/tavapp.kvcb"));
    return r;
  }();
  return s;
}

void BM_BuilderStillIcons(benchmark::State& state)
{
  Setup& s = setup();
  std::vector<KLCBItem*> items;
  for (const QString& file : s.files) {
    auto* item = new KLCBItem(s.tab->tree(), CBK_Media);
    item->media = KLMediaCreate(0);
    std::snprintf(item->media->path, sizeof item->media->path, "%s", file.toLocal8Bit().constData());
    // Done here, after the path is filled in and ahead of the loop, so the lookup stays out of the
    // measured time.
    KLInputFormatFindByMedia(nullptr, item->media);
    items.push_back(item);
  }
  for (auto _ : state) {
    for (KLCBItem* item : items) {
      QImage icon;
      KLItemIconImage(item, 60, 45, &icon);
      // Keeps the result observable so the work is not optimised away; constBits, unlike bits,
      // never detaches the image.
      benchmark::DoNotOptimize(icon.constBits());
    }
  }
  // Deletes the items, leaving the pointers in the vector dangling, so it follows the loop; the
  // next call starts with an empty tree.
  s.tab->tree()->clear();
  // One iteration makes 100 icons, so 10 iterations count as 1,000 items.
  state.SetItemsProcessed(state.iterations() * kStills);
}
BENCHMARK(BM_BuilderStillIcons)->Unit(benchmark::kMillisecond);

void BM_ImageReaderScaled(benchmark::State& state)
{
  Setup& s = setup();
  for (auto _ : state) {
    for (const QString& file : s.files) {
      // A new reader per file makes each pass open and decode the PNG again.
      QImageReader reader(file);
      // Set before read() to take effect. 640 x 480 and 60 x 45 are both 4:3, so nothing is
      // distorted.
      reader.setScaledSize(QSize(60, 45));
      const QImage icon = reader.read();
      benchmark::DoNotOptimize(icon.constBits());
    }
  }
  state.SetItemsProcessed(state.iterations() * kStills);
}
BENCHMARK(BM_ImageReaderScaled)->Unit(benchmark::kMillisecond);

} // namespace
