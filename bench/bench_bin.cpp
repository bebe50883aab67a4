// A bin tab of 1,000, 3,000 and 10,000 items: closing it (the tab and every
// item's rows in its item list and in the Keyword Search list, which keeps
// the rows of a neighbouring tab), and the bin file's round trip (reading the
// chunk into the tab, then its size pass and write), as the fuzz target runs
// it. The closing lines give each size's time over the 1,000-item time.
//
// Budget: linear, the 10,000-item close within 12x the 1,000-item close and
// at most 0.5 s.

#include <benchmark/benchmark.h>

#include "benchmedian.h"

#include "browser/klcbitem_gui.h"
#include "browser/klcbviews_gui.h"
#include "browser/klcbwindow_gui.h"
#include "browser/klclipboard_gui.h"
#include "core/klproject.h"

#include <QApplication>
#include <QTreeWidget>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kNeighbour = 1000;
const int kSizes[] = {1000, 3000, 10000};

void app()
{
  static QApplication* a = [] {
    static int argc = 1;
    static char name[] = "bench_bin";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  (void)a;
}

// A bin holding n items: folders of nine effect items each.
void fill(KLClipBoard* tab, int n)
{
  auto* bin = new KLCBItem(tab->tree(), CBK_Bin);
  bin->setText(0, QStringLiteral("Bin"));
  KLCBItem* folder = nullptr;
  for (int i = 0; i < n; ++i) {
    KLCBItem* item = (i % 10 == 0) ? (folder = new KLCBItem(bin, CBK_Folder)) : new KLCBItem(folder, CBK_Effect);
    item->setText(0, QStringLiteral("item %1").arg(i));
  }
}

struct Browser {
  std::unique_ptr<KLSearchBoard> board = std::make_unique<KLSearchBoard>();
  KLProject* project = KLProjectNew();
  std::unique_ptr<KLClipBoard> neighbour, tab;

  explicit Browser(int n)
  {
    neighbour = std::make_unique<KLClipBoard>(project, QStringLiteral("/nonexistent/neighbour.kvcb"));
    neighbour->setSearchList(board->results());
    tab = std::make_unique<KLClipBoard>(project, QStringLiteral("/nonexistent/tavapp.kvcb"));
    tab->setSearchList(board->results());
    // Interleaved, as rows of tabs filled at different times may be.
    fill(neighbour.get(), kNeighbour / 2);
    fill(tab.get(), n);
    fill(neighbour.get(), kNeighbour / 2);
  }
  ~Browser()
  {
    tab.reset();
    neighbour.reset();
    board.reset();
    KLProjectFree(project);
  }
};

// The rows left in the search list after the close: the neighbour's, each
// still pointing at its own item.
bool onlyNeighbourRowsLeft(const Browser& b)
{
  QTreeWidget* list = b.board->results();
  const int rows = list->topLevelItemCount();
  const int expected = 2 * (1 + kNeighbour / 2);
  if (rows != expected) {
    std::fprintf(stderr, "%d search rows left, expected %d\n", rows, expected);
    return false;
  }
  for (int i = 0; i < rows; ++i) {
    auto* row = static_cast<KLCBMirror*>(list->topLevelItem(i));
    if (!row->owner || row->owner->searchEntry != row) return false;
  }
  return true;
}

void BM_CloseBinTab(benchmark::State& state)
{
  app();
  const int n = int(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Browser b(n);
    state.ResumeTiming();
    b.tab.reset();
    state.PauseTiming();
    if (!onlyNeighbourRowsLeft(b)) state.SkipWithError("the close left wrong rows");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_CloseBinTab)->Arg(1000)->Arg(3000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bin's chunk, read into a fresh tab and written back.
std::vector<char> binChunk(int n)
{
  Browser b(n);
  FILE* f = tmpfile();
  std::vector<char> bytes;
  if (!f) return bytes;
  if (b.tab->writeBin(f, nullptr)) {
    bytes.resize(size_t(ftell(f)));
    rewind(f);
    if (fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
  }
  fclose(f);
  return bytes;
}

void BM_BinRoundTrip(benchmark::State& state)
{
  app();
  const int n = int(state.range(0));
  const std::vector<char> bytes = binChunk(n);
  if (bytes.empty()) {
    state.SkipWithError("no bin chunk");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    // A real file: the reader bounds each chunk by the file's size, which a
    // memory stream does not give.
    FILE* in = tmpfile();
    if (!in || fwrite(bytes.data(), 1, bytes.size(), in) != bytes.size()) state.SkipWithError("no input file");
    rewind(in);
    FILE* out = tmpfile();
    state.ResumeTiming();
    KLProject* project = KLProjectNew();
    {
      KLClipBoard tab(project, QStringLiteral("/nonexistent/tavapp.kvcb"));
      if (tab.readBin(in, nullptr) != 1) state.SkipWithError("the chunk did not read");
      const int size = tab.writeBin(nullptr, nullptr);
      if (!tab.writeBin(out, nullptr) || ftell(out) != size) state.SkipWithError("the write differs from its size");
    }
    KLProjectFree(project);
    fclose(out);
    fclose(in);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BinRoundTrip)->Arg(1000)->Arg(3000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

// The console report, then each benchmark's growth over its 1,000-item time
// (linear: the item count's ratio); with repetitions, the medians.
int main(int argc, char** argv)
{
  return BenchMedianMain(argc, argv, [](const BenchMedians& m) {
    for (const char* name : {"BM_CloseBinTab", "BM_BinRoundTrip"}) {
      const BenchTime base = m.time(std::string(name) + "/1000");
      if (!base.ran()) continue;
      std::printf("%s, growth over 1,000 items (linear: the item count's ratio):\n", name);
      for (int n : kSizes) {
        const BenchTime t = m.time(std::string(name) + "/" + std::to_string(n));
        if (t.ran()) std::printf("  %6d items (x%2d): %s\n", n, n / 1000, BenchVersus(base, t, true).c_str());
      }
    }
  });
}
