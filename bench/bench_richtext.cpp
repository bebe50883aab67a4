// The text picture service drawing a two-line title into a 720 x 576 frame,
// its tallest line a fifth of the frame's height, beside QPainter::drawText
// of the same text in the same font and size into a QImage of that size.
// Both draw anti-aliased coverage of the same glyphs; the service also parses
// the markup and lays out the lines on every call.
//
// Kerning: BM_KernLookup finds pairs in synthetic tables of 1,000, 10,000 and
// 60,000 pairs through the font's kerning index, BM_KernTableWalk through the
// walk of the table the index replaced; the time per pair should not grow
// with the table. BM_MeasureKernedLine measures a line of 100,000 characters
// in DejaVu Sans (2,727 pairs) with and without kerning; vs_unkerned is the
// kerned time as a multiple of the other.

#include <benchmark/benchmark.h>

#include "browser/klfont.h"
#include "browser/klmarkup.h"
#include "core/kldatablock.h"
#include "core/kldataform.h"
#include "core/klpicture.h"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

namespace {

constexpr int W = 720, H = 576;
const char* const kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* const kLine1 = "Tavrin Title";
const char* const kLine2 = "the second line";

QGuiApplication* app()
{
  static int argc = 1;
  static char name[] = "bench_richtext";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* a = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QGuiApplication(argc, argv);
  }();
  return a;
}

// Pixels per em that make the font's box a fifth of the frame's height.
double pixelsPerEm()
{
  FT_Library lib;
  FT_Face face;
  FT_Init_FreeType(&lib);
  FT_New_Face(lib, kFont, 0, &face);
  const double ppem = H * 0.2 * face->units_per_EM / double(face->bbox.yMax - face->bbox.yMin);
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
  return ppem;
}

void BM_RenderRichTextPicture(benchmark::State& state)
{
  KLLoadFonts("/usr/share/fonts/truetype/dejavu");
  const QString markup = QStringLiteral("<line align=\"center\" advance=24.00><font face=\"DejaVu Sans\" "
                                        "size=32.00>%1</font></line><line align=\"center\" advance=40.00>"
                                        "<font face=\"DejaVu Sans\" size=32.00>%2</font></line>")
                             .arg(QLatin1String(kLine1), QLatin1String(kLine2));
  KLDataForm* form = KLDataFormNew();
  KLDataFormAddField(form, KLDF_RICHTEXT, "Title", 1);
  KLDataBlock* block = KLDataBlockNew(form);
  KLDataSetWString(form, block, 0, 0, reinterpret_cast<const char16_t*>(markup.utf16()));
  KLPicture* pic = KLPicCreate(W, H, 32);
  for (auto _ : state) {
    if (!renderRichTextPicture(form, block, 0, 0, pic, nullptr, 0.1, 0.6, 0.2, 0, 0)) {
      state.SkipWithError("nothing drawn");
      break;
    }
    benchmark::DoNotOptimize(pic->Pixels32);
  }
  KLPicDestroy(pic);
  KLDataBlockFree(form, block);
  KLDataFormFree(form);
}
BENCHMARK(BM_RenderRichTextPicture)->Unit(benchmark::kMicrosecond);

void BM_QPainterDrawText(benchmark::State& state)
{
  app();
  const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(kFont));
  QFont font(QFontDatabase::applicationFontFamilies(id).value(0));
  font.setPixelSize(int(pixelsPerEm() + 0.5));
  QImage image(W, H, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  const QString line1 = QLatin1String(kLine1), line2 = QLatin1String(kLine2);
  for (auto _ : state) {
    QPainter p(&image);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRect(0, 0, W, int(H * 0.4)), Qt::AlignHCenter | Qt::AlignBottom, line1);
    p.drawText(QRect(0, int(H * 0.4), W, int(H * 0.2)), Qt::AlignHCenter | Qt::AlignTop, line2);
    p.end();
    benchmark::DoNotOptimize(image.bits());
  }
}
BENCHMARK(BM_QPainterDrawText)->Unit(benchmark::kMicrosecond);

std::vector<KLTKernPair> kernTable(int64_t count)
{
  std::mt19937 rng(5);
  std::vector<KLTKernPair> pairs(static_cast<size_t>(count));
  for (KLTKernPair& p : pairs) p = {uint16_t(rng() % 3000), uint16_t(rng() % 3000), int16_t(rng() % 200 - 100)};
  return pairs;
}

// Pairs asked for: half of them in the table.
std::vector<std::pair<uint32_t, uint32_t>> asked(const std::vector<KLTKernPair>& pairs)
{
  std::mt19937 rng(9);
  std::vector<std::pair<uint32_t, uint32_t>> q(4096);
  for (size_t i = 0; i < q.size(); ++i) {
    const KLTKernPair& p = pairs[rng() % pairs.size()];
    q[i] = i % 2 ? std::pair<uint32_t, uint32_t>{p.left, p.right} : std::pair<uint32_t, uint32_t>{rng() % 3000, rng() % 3000};
  }
  return q;
}

void BM_KernLookup(benchmark::State& state)
{
  const std::vector<KLTKernPair> pairs = kernTable(state.range(0));
  const auto q = asked(pairs);
  KLTKernIndex index;
  index.build(pairs.data(), pairs.size());
  for (const auto& [l, r] : q)
    if (index.value(l, r) != KLTKernValue(pairs.data(), int(pairs.size()), l, r))
      return state.SkipWithError("the index and the table differ");
  size_t i = 0;
  for (auto _ : state) {
    const auto& [l, r] = q[i++ & 4095];
    benchmark::DoNotOptimize(index.value(l, r));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KernLookup)->Arg(1000)->Arg(10000)->Arg(60000);

void BM_KernTableWalk(benchmark::State& state)
{
  const std::vector<KLTKernPair> pairs = kernTable(state.range(0));
  const auto q = asked(pairs);
  size_t i = 0;
  for (auto _ : state) {
    const auto& [l, r] = q[i++ & 4095];
    benchmark::DoNotOptimize(KLTKernValue(pairs.data(), int(pairs.size()), l, r));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KernTableWalk)->Arg(1000)->Arg(10000)->Arg(60000);

void BM_MeasureKernedLine(benchmark::State& state)
{
  KLTFont font(kFont);
  if (!font.open() || font.kern.empty()) return state.SkipWithError("no kerned font");
  std::u16string line;
  const char16_t* words = u"AVATAR To Yo Wa Ty LT Pa ";
  while (line.size() < 100000) line += words;
  double kerned = 0, plain = 0, a = 0, b = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    font.measure(24, 0, 0, &a, nullptr, nullptr, 1, line.data(), nullptr, int(line.size()));
    auto t1 = std::chrono::steady_clock::now();
    font.measure(24, 0, 0, &b, nullptr, nullptr, 0, line.data(), nullptr, int(line.size()));
    auto t2 = std::chrono::steady_clock::now();
    kerned += std::chrono::duration<double>(t1 - t0).count();
    plain += std::chrono::duration<double>(t2 - t1).count();
  }
  if (a == b) state.SkipWithError("kerning changed nothing");
  state.counters["vs_unkerned"] = plain > 0 ? kerned / plain : 0;
}
BENCHMARK(BM_MeasureKernedLine)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
