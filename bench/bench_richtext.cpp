// The text picture service drawing a two-line title into a 720 x 576 frame,
// its tallest line a fifth of the frame's height, beside QPainter::drawText
// of the same text in the same font and size into a QImage of that size.
// Both draw anti-aliased coverage of the same glyphs; the service also parses
// the markup and lays out the lines on every call.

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

} // namespace
