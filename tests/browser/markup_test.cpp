// Rich-text markup: writing documents and reading them back, with the
// reader's rules for what it does not expect.
#include "browser/klmarkup.h"
#include "browser/kltext.h"

#include "fonttest.h"

#include <memory>
#include <vector>

namespace {

// Owns the chain of lines the reader returns and frees it at the end of the scope. It must not be
// copied, as both copies would free the same lines.
struct Doc {
  KLTCharline* first = nullptr;
  explicit Doc(const QString& markup) : first(markupToRichText(markup)) {}
  ~Doc() { KLTFreeLines(first); }
  // The pointers are borrowed from the chain and die with the Doc.
  std::vector<KLTCharline*> lines() const
  {
    std::vector<KLTCharline*> out;
    for (KLTCharline* l = first; l; l = l->next) out.push_back(l);
    return out;
  }
};

QString lineText(const KLTCharline* line)
{
  QString text;
  for (KLTRun* r = line->runs; r; r = r->next) text += r->text();
  return text;
}

// The text goes in as it stands, so callers write entities themselves. The size is a string
// because the writer prints two decimals and comparisons with its output are exact.
QString sansRun(const QString& text, const char* size = "32.00")
{
  return QStringLiteral("<font face=\"DejaVu Sans\" size=%1>%2</font>").arg(QLatin1String(size), text);
}

} // namespace

class Markup : public ::testing::Test {
protected:
  // A failed assertion here keeps the test body from running, so the tests can use sans() without
  // checking it.
  void SetUp() override { ASSERT_NE(sans(), nullptr); }
};

TEST_F(Markup, AnEmptyDocumentIsOneLeftLineWithOneEmptyRun)
{
  // Braces are needed: with parentheses the line would declare a function.
  Doc doc{QString()};
  ASSERT_EQ(doc.lines().size(), 1u);
  KLTCharline* line = doc.first;
  EXPECT_EQ(line->alignment, 0);
  EXPECT_EQ(line->advance, 24.0);
  ASSERT_NE(line->runs, nullptr);
  EXPECT_EQ(line->runs->next, nullptr);
  EXPECT_EQ(line->runs->length, 0u);
  // The default run takes the head of the font list, whose name depends on the installed fonts. It
  // is read from the list and its quotes are escaped, as they stand inside an attribute.
  const QString face = QString::fromLatin1(KLTFontList()->faceName).replace('"', "&quot;");
  EXPECT_EQ(richTextToMarkup(doc.first),
            "<line align=\"left\" advance=24.00><font face=\"" + face + "\" size=32.00></font></line>");
}

TEST_F(Markup, LineAttributesAndRunStylesAsTheReaderTakesThem)
{
  // Alignment is 0 for left, 1 for right and 2 for center. The words are matched with their case,
  // so "Right" and "middle" fall back to 0, whereas face names ignore case. Attributes come in
  // either order and unknown ones are skipped. A negative advance becomes 0, but a negative size
  // is kept.
  struct {
    QString markup;
    int alignment;
    double advance;
    KLTFont* font; // null: the list's head
    double size;
    QString text;
  } cases[] = {
      {"<line align=\"right\" advance=30.50>" + sansRun("ab") + "</line>", 1, 30.5, sans(), 32, "ab"},
      {"<line advance=12 align=\"center\">" + sansRun("ab", "40.00") + "</line>", 2, 12, sans(), 40, "ab"},
      {"<line align=\"middle\" advance=30.00>" + sansRun("ab") + "</line>", 0, 30, sans(), 32, "ab"},
      {"<line align=\"Right\" advance=-5.00>" + sansRun("ab") + "</line>", 0, 0, sans(), 32, "ab"},
      {"<line  colour=red advance=7.25>" + sansRun("ab", "-20.00") + "</line>", 0, 7.25, sans(), -20, "ab"},
      {"<line align=\"left\" advance=24.00><font face=\"No Such Face\" size=50.00>ab</font></line>", 0, 24,
       nullptr, 50, "ab"},
      {"<line align=\"left\" advance=24.00><font face=\"dejavu SANS\" size=10.00>ab</font></line>", 0, 24,
       sans(), 10, "ab"},
      // Right-to-left letters are stored in the order they would be typed.
      {"<line align=\"left\" advance=24.00>" + sansRun(QString::fromUtf16(u"\u05D0\u05D1\u05D2")) + "</line>", 0,
       24, sans(), 32, QString::fromUtf16(u"\u05D2\u05D1\u05D0")},
      // Text without entities reads as it stands, a bare "&" among it.
      {"<line align=\"left\" advance=24.00>" + sansRun("R&D &amp x &quot;") + "</line>", 0, 24, sans(), 32,
       "R&D &amp x \""},
  };
  for (const auto& c : cases) {
    Doc doc(c.markup);
    ASSERT_EQ(doc.lines().size(), 1u) << c.markup.toStdString();
    KLTCharline* line = doc.first;
    EXPECT_EQ(line->alignment, c.alignment) << c.markup.toStdString();
    EXPECT_EQ(line->advance, c.advance) << c.markup.toStdString();
    // Empty runs in front of the text are passed over; the loop stops at the last run even if that
    // is empty, so run does not become null.
    KLTRun* run = line->runs;
    while (run->next && run->length == 0) run = run->next;
    EXPECT_EQ(run->font(), c.font ? c.font : KLTFontList()) << c.markup.toStdString();
    EXPECT_EQ(run->size, c.size) << c.markup.toStdString();
    EXPECT_EQ(run->text(), c.text) << c.markup.toStdString();
  }
}

TEST_F(Markup, WrittenDocumentsReadBackUnchanged)
{
  const QString markup =
      "<line align=\"center\" advance=24.00>" + sansRun("a&lt;bc &amp; d") + sansRun("big", "48.00") +
      "</line><line align=\"right\" advance=36.00>" + sansRun("x", "20.00") + "</line>";
  Doc doc(markup);
  ASSERT_EQ(doc.lines().size(), 2u);
  EXPECT_EQ(lineText(doc.first), "a<bc & dbig");
  EXPECT_EQ(doc.first->next->alignment, 1);
  EXPECT_EQ(doc.first->next->runs->size, 20);
  // Directions are not stored: "<" is a run of its own direction, written as
  // a run element of its own, and then the text reads back the same.
  const QString written = richTextToMarkup(doc.first);
  // The expected text closes the element after "a", gives "<" an element of its own and opens a
  // third for "bc", each with the same face and size. replace() changes its string, hence the copy
  // of markup.
  EXPECT_EQ(written, QString(markup).replace("a&lt;bc", "a" + sansRun("&lt;").prepend("</font>") +
                                                              "<font face=\"DejaVu Sans\" size=32.00>bc"));
  Doc again(written);
  // From here on the form is stable: reading what was written and writing it again gives the same
  // string.
  EXPECT_EQ(richTextToMarkup(again.first), written);

  // Typed text holding every character the markup uses.
  KLTCharline line;
  // The text contains "&amp;" and "&lt;" as plain characters. Unless the writer escapes their
  // ampersands, they would come back as "&" and "<".
  const QString typed = "x<line>&amp;\"</font>&lt;<ab";
  for (int i = 0; i < typed.size(); ++i) line.insertChar(uint32_t(i), typed[i].unicode(), false, sans(), 30);
  Doc back(richTextToMarkup(&line));
  ASSERT_EQ(back.lines().size(), 1u);
  EXPECT_EQ(lineText(back.first), typed);
}

TEST_F(Markup, ReadingStopsAtTheFirstTagOutOfPlaceAndKeepsWhatItBuilt)
{
  // A foreign tag between lines ends the reading and the first line stays. A line tag inside an
  // open line starts no new one, so "cd" joins "ab". Text in a font element that is never closed
  // is lost, and input without a complete line still gives one empty line.
  struct {
    QString markup;
    size_t lines;
    QString firstText;
  } cases[] = {
      {"<line advance=10>" + sansRun("ab") + "</line><foo><line advance=10>" + sansRun("cd") + "</line>", 1, "ab"},
      {"<line advance=10>" + sansRun("ab") + "<line advance=10>" + sansRun("cd") + "</line>", 1, "abcd"},
      {"<line advance=10><font face=\"DejaVu Sans\" size=32>ab", 1, ""},
      {"<line advance=10", 1, ""},
      {"text only", 1, ""},
  };
  for (const auto& c : cases) {
    Doc doc(c.markup);
    EXPECT_EQ(doc.lines().size(), c.lines) << c.markup.toStdString();
    // Reads doc.first without a check, relying on the reader to return at least one line for any
    // of these inputs.
    EXPECT_EQ(lineText(doc.first), c.firstText) << c.markup.toStdString();
  }
}
