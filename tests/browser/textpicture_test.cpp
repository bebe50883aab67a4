// The text picture service: a RichText value laid out and drawn into a
// picture, alone, from several threads and from an effect in a timeline.
#include "browser/klmarkup.h"

#include "fonttest.h"

#include "core/kldatablock.h"
#include "core/kldataform.h"
#include "core/klpicture.h"
#include "render/klrender.h"
#include "host/klservices.h"
#include "host/klwidgetfacade.h"
#include "tests/core/modeltest.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <QImage>

#include <cmath>
#include <set>
#include <thread>
#include <vector>

namespace {

// Both markers are filled in one pass, so text that itself held "%1" would stay as it is. The text
// is not escaped: a "<" in it would reach the parser as markup. The size goes in unquoted, exactly
// as written by the caller.
QString run(const QString& text, const char* size)
{
  return QStringLiteral("<font face=\"DejaVu Sans\" size=%1>%2</font>").arg(QLatin1String(size), text);
}

// The title of a single RichText field (and a plain text field after it).
struct Value {
  // The block is laid out by the form, so the fields must be added before the block is made.
  KLDataForm* form = KLDataFormNew();
  KLDataBlock* block = nullptr;
  explicit Value(const QString& markup)
  {
    KLDataFormAddField(form, KLDF_RICHTEXT, "Title", 1);
    KLDataFormAddField(form, KLDF_WSTRING, "Plain", 1);
    block = KLDataBlockNew(form);
    KLDataSetWString(form, block, 0, 0, reinterpret_cast<const char16_t*>(markup.utf16()));
    // The plain field holds the same markup as the rich one, so a call refused for field 1 is
    // refused for the field's type and not for its content.
    KLDataSetWString(form, block, 1, 0, reinterpret_cast<const char16_t*>(markup.utf16()));
  }
  ~Value()
  {
    // Freeing the block takes the form, so the form has to go last.
    KLDataBlockFree(form, block);
    KLDataFormFree(form);
  }
};

struct Pic {
  KLPicture* p;
  Pic(int w, int h) : p(KLPicCreate(w, h, 32)) {}
  ~Pic() { KLPicDestroy(p); }
  // Pixels are four bytes each and rows follow one another without padding: in a picture 80 wide,
  // pixel (3, 2) starts at byte (2 * 80 + 3) * 4 = 652. Byte 3 is the alpha, which the tests read
  // as coverage.
  uint8_t* px(int x, int y) const { return p->Pixels32 + (size_t(y) * p->Width + x) * 4; }
  std::vector<uint8_t> bytes() const { return {p->Pixels32, p->Pixels32 + size_t(p->Width) * p->Height * 4}; }
  void pattern()
  {
    // Each colour byte depends on the position, so a pixel written by mistake or blended with the
    // wrong neighbour shows up. Alpha starts at 0, which lets a test see who set it.
    for (int y = 0; y < p->Height; ++y)
      for (int x = 0; x < p->Width; ++x) {
        uint8_t* q = px(x, y);
        q[0] = uint8_t(x * 7), q[1] = uint8_t(y * 3), q[2] = uint8_t(x + y), q[3] = 0;
      }
  }
  void save(const char* name) const
  {
    QImage shot(p->Width, p->Height, QImage::Format_ARGB32);
    for (int y = 0; y < p->Height; ++y)
      for (int x = 0; x < p->Width; ++x) {
        const uint8_t* q = px(x, y);
        // Row 0 of the picture is its bottom while a QImage starts at the top, hence the flipped
        // row. Only the coverage is saved, as grey.
        shot.setPixel(x, p->Height - 1 - y, qRgb(q[3], q[3], q[3]));
      }
    shot.save(QString::fromStdString(tavTestHome()) + "/" + name);
  }
};

// Rows and columns covered in the picture between two rows.
struct Ink {
  // -1 stands for "nothing covered". Rows count upwards, so top is the larger number.
  int top = -1, bottom = -1, left = -1, right = -1;
};
// Looks at rows fromRow up to but not including toRow. Rows are visited upwards, so the first
// covered one is the bottom and the last one seen is the top. The left edge needs its own test for
// -1, since a plain minimum would keep -1 for good.
Ink inkOf(const Pic& pic, int fromRow, int toRow)
{
  Ink ink;
  for (int y = fromRow; y < toRow; ++y)
    for (int x = 0; x < pic.p->Width; ++x) {
      if (!pic.px(x, y)[3]) continue;
      if (ink.bottom < 0) ink.bottom = y;
      ink.top = y;
      ink.left = ink.left < 0 ? x : std::min(ink.left, x);
      ink.right = std::max(ink.right, x);
    }
  return ink;
}

} // namespace

class TextPicture : public ::testing::Test {
protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on without the
  // font.
  void SetUp() override { ASSERT_NE(sans(), nullptr); }
};

TEST_F(TextPicture, TheTallestLineFillsTheAskedHeightAndLinesAlignWithinTheWidest)
{
  Value title("<line align=\"center\" advance=24.00>" + run("HH", "40.00") +
              "</line><line align=\"center\" advance=30.00>" + run("H", "20.00") + "</line>");
  Pic pic(720, 576);
  // The figures are fractions of the picture, as the checks below use them: left edge at 0.1 * 720
  // = 72, first baseline at 0.6 * 576 = 345.6, tallest line box 0.2 * 576 = 115.2 rows.
  ASSERT_EQ(renderRichTextPicture(title.form, title.block, 0, 0, pic.p, nullptr, 0.1, 0.6, 0.2, 0, 0), 1);
  pic.save("title.png");

  // FreeType's own figures of the font: box, and the "H" in font units.
  FT_Library lib;
  FT_Face face;
  ASSERT_EQ(FT_Init_FreeType(&lib), 0);
  ASSERT_EQ(FT_New_Face(lib, kSansPath, 0, &face), 0);
  // Unscaled loading gives the metrics in font units, so they can be scaled below by ppem / upem
  // without FreeType's rounding to pixels.
  ASSERT_EQ(FT_Load_Char(face, 'H', FT_LOAD_NO_SCALE), 0);
  const double upem = face->units_per_EM, capHeight = face->glyph->metrics.height;
  const double lsb = face->glyph->metrics.horiBearingX;
  const double boxHeight = face->bbox.yMax - face->bbox.yMin;
  FT_Done_Face(face);
  FT_Done_FreeType(lib);

  // The first line's box is a fifth of 576 rows: its pixels per em follow.
  const double ppem = 576 * 0.2 * upem / boxHeight;
  // A size of 40 is 40 * 5 / 3 = 66.67 pixels per em before scaling. The ratio to the real figure
  // also scales the line advance, so the second baseline lies 30 * scale rows below the first.
  const double scale = ppem / (40 * 5.0 / 3);
  const double base1 = 576 * 0.6, base2 = base1 - 30 * scale;
  // The second line has half the size of the first, so its capitals reach half as high. Three rows
  // above them is a row free of ink, which separates the two lines for inkOf.
  const int split = int(base2 + capHeight * ppem / 2 / upem) + 3;
  const Ink first = inkOf(pic, split, 576), second = inkOf(pic, 0, split);
  EXPECT_NEAR(first.bottom, base1, 1.5);
  // The top is the last covered row, so its upper edge is one further up.
  EXPECT_NEAR(first.top + 1, base1 + capHeight * ppem / upem, 1.5);
  EXPECT_NEAR(second.bottom, base2, 1.5);
  EXPECT_NEAR(second.top + 1, base2 + capHeight * ppem / 2 / upem, 1.5);
  EXPECT_NEAR(first.left, 72 + lsb * ppem / upem, 1.5);
  // Both lines are centred, so their ink shares a middle although their widths differ.
  EXPECT_NEAR((first.left + first.right) / 2.0, (second.left + second.right) / 2.0, 1.5);
}

TEST_F(TextPicture, AColourIsLaidOverByAlphaAndWithoutOneOnlyCoveredAlphasChange)
{
  Value title("<line align=\"left\" advance=24.00>" + run("Ab", "20.00") + "</line>");
  Pic plain(80, 50), coloured(80, 50);
  plain.pattern();
  coloured.pattern();
  const std::vector<uint8_t> before = plain.bytes();
  const uint8_t colour[3] = {10, 200, 250};
  ASSERT_EQ(renderRichTextPicture(title.form, title.block, 0, 0, plain.p, nullptr, 0.1, 0.3, 0.8, 0, 0), 1);
  ASSERT_EQ(renderRichTextPicture(title.form, title.block, 0, 0, coloured.p, colour, 0.1, 0.3, 0.8, 0, 0), 1);
  std::set<int> levels;
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 80; ++x) {
      const size_t at = (size_t(y) * 80 + x) * 4;
      const uint8_t* q = plain.px(x, y);
      const uint8_t* c = coloured.px(x, y);
      const int a = q[3];
      levels.insert(a);
      for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(q[k], before[at + k]);
        // The difference is rounded down, also when negative. With 98 below, colour 10 and alpha
        // 127 it is -88 * 127 / 256 = -43.66, so -44 and a result of 54; cutting towards zero
        // would give 55.
        const int expected = before[at + k] + int(std::floor((colour[k] - before[at + k]) * a / 256.0));
        ASSERT_EQ(c[k], a ? expected : before[at + k]) << x << "," << y << " channel " << k;
      }
      // With a colour the whole picture becomes opaque, even the pixels no glyph touches, whose
      // alpha the pattern had set to 0.
      ASSERT_EQ(c[3], 255);
    }
  // Coverage has five steps: none, then n * 64 - 1 for n quarters. The exact set also demands that
  // the text's edges show each partial step at least once.
  EXPECT_EQ(levels, (std::set<int>{0, 63, 127, 191, 255}));
}

TEST_F(TextPicture, NothingIsDoneForAWrongFieldOrAnEmptyText)
{
  Value title("<line align=\"left\" advance=24.00>" + run("Ab", "20.00") + "</line>");
  Value empty("");
  Pic pic(40, 30);
  pic.pattern();
  const std::vector<uint8_t> before = pic.bytes();
  const uint8_t colour[3] = {1, 2, 3};
  struct {
    const char* what;
    const Value* value;
    int field, element;
  } cases[] = {{"not rich text", &title, 1, 0},   {"past the form", &title, 2, 0},
               {"negative field", &title, -1, 0}, {"past the field", &title, 0, 1},
               {"empty text", &empty, 0, 0}};
  for (const auto& c : cases) {
    // A colour is passed on purpose: a call that did draw would set each alpha to 255, so even a
    // drawing without ink would differ from the pattern.
    EXPECT_EQ(renderRichTextPicture(c.value->form, c.value->block, c.field, c.element, pic.p, colour, 0, 0.5, 0.5, 0, 0), 0)
        << c.what;
    EXPECT_EQ(pic.bytes(), before) << c.what;
  }
}

TEST_F(TextPicture, ThreadsRenderingAtOnceMakeIdenticalPictures)
{
  Value title("<line align=\"center\" advance=24.00>" + run("Title", "40.00") +
              "</line><line align=\"right\" advance=30.00>" + run("second line", "20.00") + "</line>");
  Pic reference(320, 240);
  ASSERT_EQ(renderRichTextPicture(title.form, title.block, 0, 0, reference.p, nullptr, 0.1, 0.6, 0.2, 15, 10), 1);
  // Sized before the threads start, so the vector does not move while they run. Each thread writes
  // only its own slot, and the slots are read after all are joined, so no lock is needed.
  std::vector<std::vector<uint8_t>> results(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 3; ++k) {
        Pic pic(320, 240);
        renderRichTextPicture(title.form, title.block, 0, 0, pic.p, nullptr, 0.1, 0.6, 0.2, 15, 10);
        if (k == 2) results[i] = pic.bytes();
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, reference.bytes());
}

namespace {

const uint8_t kTitleColour[3] = {40, 80, 160};

// An effect that draws its clip's title over its frame through the host.
int titleEffect(KLInstance* inst)
{
  KLPicture pic{};
  pic.Width = int16_t(inst->Width);
  pic.Height = int16_t(inst->Height);
  pic.Pixels32 = static_cast<uint8_t*>(inst->Output);
  // The output is cleared first, so that what is compared later is the title over black and
  // nothing left from before. The picture only borrows the instance's buffer.
  std::fill(pic.Pixels32, pic.Pixels32 + size_t(inst->Width) * inst->Height * 4, 0);
  inst->Services->KLRichTextRender(inst, 0, 0, &pic, kTitleColour, 0.05, 0.5, 0.3, 0, 0);
  return 1;
}

class TitleEffect : public ModelTest {};

} // namespace

TEST_F(TitleEffect, RendersItsClipsTitleInATimelineThroughTheHost)
{
  KLHostServicesStart();
  KLWidgetFacade widgets = KLWidgets();
  widgets.renderRichTextPicture = renderRichTextPicture;
  // The facade is a local of this test, so null is installed at the end, before it goes out of
  // scope.
  KLWidgetFacadeInstall(&widgets);
  ASSERT_NE(sans(), nullptr);

  // The class is static and registered a single time, so a repeated run of the test in one process
  // does not register it again. Its title must be field 0, the one titleEffect asks for.
  static KLEffectClass* cls = [] {
    KLEffectClass* c = makeClass("title test effect", 'v', "Test/Title");
    c->RenderVideoFunction = nullptr;
    c->RenderVideoFunctionRT = titleEffect;
    KLDataFormAddField(&c->df, KLDF_RICHTEXT, "Title", 1);
    KLEffectRegister(c);
    return c;
  }();
  const QString markup = "<line align=\"left\" advance=24.00>" + run("Tavrin", "30.00") + "</line>";
  KLProject* p = KLProjectNew();
  KLClip* clip = place(cls, KLProjectAddTrack(p), 0, 2);
  ASSERT_NE(clip, nullptr);
  KLDataSetWString(&cls->df, clip->values, 0, 0, reinterpret_cast<const char16_t*>(markup.utf16()));

  const int w = 160, h = 90;
  std::vector<uint32_t> frame(size_t(w) * h, 0);
  KLInstance inst;
  KLInstanceInit(&inst);
  inst.Output = frame.data();
  ASSERT_EQ(RenderVideo(&inst, KLProjectTrackAt(p, 0), 1.0, w, h, 1.0, 32, 25), 1);
  KLInstanceRelease(&inst);

  // The same title drawn directly.
  Value direct(markup);
  Pic expected(w, h);
  ASSERT_EQ(renderRichTextPicture(direct.form, direct.block, 0, 0, expected.p, kTitleColour, 0.05, 0.5, 0.3, 0, 0), 1);
  std::vector<uint32_t> want(size_t(w) * h);
  // Copied into words so that the two frames compare pixel by pixel in the same form.
  std::memcpy(want.data(), expected.p->Pixels32, want.size() * 4);
  EXPECT_EQ(frame, want);
  // Counts fully covered pixels, so two equally blank frames cannot pass. For the title's colour
  // 40, 80, 160 the bytes come to 39, 79 and 159, that is 0x27, 0x4F and 0x9F, under an alpha of
  // 0xFF.
  int inked = 0;
  // Full coverage over black: each colour byte times 255 / 256, rounded down.
  for (uint32_t px : frame) inked += px == 0xFF9F4F27u;
  EXPECT_GT(inked, 50);
  KLWidgetFacadeInstall(nullptr);
}
