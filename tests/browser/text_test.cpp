// The text document: runs and lines, their normalising, splitting, styling
// and layout.
#include "browser/kltext.h"

#include "fonttest.h"

#include <QSignalSpy>

#include <memory>
#include <vector>

namespace {

// The helpers link runs by hand, bypassing insertChar(), so that tests can start from states such
// as equal neighbours or empty runs in the middle.
class TextDoc : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_NE(sans(), nullptr); }

  // Texts of the line's runs in order.
  static std::vector<QString> runs(const KLTCharline& line)
  {
    std::vector<QString> out;
    for (KLTRun* r = line.runs; r; r = r->next) out.push_back(r->text());
    return out;
  }
  // The line must already have a run, since the search for the last one starts at line.runs. The
  // size is set before measure(), as the width depends on it.
  static void append(KLTCharline& line, const QString& text, double size, int dir = 0)
  {
    auto* r = new KLTRun(sans(), text, dir);
    r->size = size;
    r->measure();
    KLTRun* last = line.runs;
    while (last->next) last = last->next;
    last->next = r;
    r->prev = last;
  }
  // A line of runs (text, size); the constructor's empty run goes.
  static std::unique_ptr<KLTCharline> lineOf(std::initializer_list<std::pair<QString, double>> parts)
  {
    auto line = std::make_unique<KLTCharline>();
    for (const auto& [text, size] : parts) append(*line, text, size);
    // The empty run goes after the parts are added, so the line is not without runs in between and
    // append() always finds one. The metrics come last because removal changes the line.
    line->removeRun(line->runs);
    line->updateMetrics();
    return line;
  }
};

} // namespace

TEST_F(TextDoc, FindRunAtTheLinesEndAndOnAnEmptyLine)
{
  KLTCharline empty;
  // 99 is no valid answer here, so a findRun() that leaves the offset unwritten is noticed.
  uint32_t offset = 99;
  EXPECT_EQ(empty.findRun(0, &offset), empty.runs);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(empty.findRun(5, &offset), empty.runs);
  EXPECT_EQ(offset, 0u);

  auto line = lineOf({{"ab", 32}, {"cde", 40}});
  KLTRun* second = line->runs->next;
  // An index on the border belongs to the run that follows: 2 is offset 0 of "cde". At the line's
  // end there is none, so 5 stays in the last run at offset 3, its length, and 9 is held to the
  // same place.
  struct {
    uint32_t index;
    KLTRun* run;
    uint32_t offset;
  } cases[] = {{0, line->runs, 0}, {1, line->runs, 1}, {2, second, 0}, {4, second, 2}, {5, second, 3}, {9, second, 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(line->findRun(c.index, &offset), c.run) << c.index;
    EXPECT_EQ(offset, c.offset) << c.index;
  }
}

TEST_F(TextDoc, NeutralCharactersJoinTheRunAndRightToLeftTypingReverses)
{
  KLTCharline line;
  // The result is how far the caret moves: 1 in left-to-right text, 0 in right-to-left. A null
  // font and size 0 ask for no style of their own.
  EXPECT_EQ(line.insertChar(0, u'a', false, nullptr, 0), 1);
  EXPECT_EQ(line.insertChar(1, u'b', false, nullptr, 0), 1);
  // Three Hebrew letters typed at one index: the caret does not move.
  const char16_t hebrew[] = {u'\u05D0', u'\u05D1', u'\u05D2'};
  for (char16_t c : hebrew) EXPECT_EQ(line.insertChar(2, c, false, nullptr, 0), 0);
  // Each letter goes in at index 2 and pushes the earlier ones right, so the run holds them in the
  // reverse of typing order.
  ASSERT_EQ(runs(line), (std::vector<QString>{"ab", QString::fromUtf16(u"\u05D2\u05D1\u05D0")}));
  EXPECT_EQ(line.runs->next->direction, 1);

  // A space between the two runs goes into the run found at its index.
  EXPECT_EQ(line.insertChar(2, u' ', false, nullptr, 0), 0);
  EXPECT_EQ(runs(line), (std::vector<QString>{"ab", QString::fromUtf16(u" \u05D2\u05D1\u05D0")}));
  EXPECT_EQ(line.insertChar(1, u'!', false, nullptr, 0), 1);
  EXPECT_EQ(runs(line), (std::vector<QString>{"a!b", QString::fromUtf16(u" \u05D2\u05D1\u05D0")}));

  // A different size at an inner index splits the run around the new one.
  EXPECT_EQ(line.insertChar(1, u'x', false, nullptr, 50), 1);
  // Size 50 differs from that of "a!b", which is cut at offset 1 into "a" and "!b" with the new
  // run between them.
  EXPECT_EQ(runs(line), (std::vector<QString>{"a", "x", "!b", QString::fromUtf16(u" \u05D2\u05D1\u05D0")}));
  EXPECT_EQ(line.runs->next->size, 50);
  // Replacing keeps the run.
  line.insertChar(0, u'z', true, nullptr, 0);
  EXPECT_EQ(line.runs->text(), "z");
}

TEST_F(TextDoc, NormalisingMergesEqualRunsAndDropsEmptyOnesButTheLast)
{
  // Neighbours merge when their style is equal, so 32 and 50 stay apart. An empty run is dropped
  // at the front or in the middle, whatever its size, but one at the end is kept.
  struct {
    std::vector<std::pair<QString, double>> parts;
    std::vector<QString> after;
  } cases[] = {
      {{{"a", 32}, {"b", 32}, {"c", 32}}, {"abc"}},
      {{{"a", 32}, {"", 40}, {"c", 50}}, {"a", "c"}},
      {{{"a", 32}, {"", 32}, {"c", 50}}, {"a", "c"}},
      {{{"a", 32}, {"", 40}}, {"a", ""}},
      {{{"", 40}, {"b", 32}}, {"b"}},
  };
  for (const auto& c : cases) {
    auto line = std::make_unique<KLTCharline>();
    for (const auto& [text, size] : c.parts) append(*line, text, size);
    line->removeRun(line->runs);
    // updateMetrics() is not called here, so the positions and the width checked below have to
    // come from normalize() itself.
    line->normalize();
    EXPECT_EQ(runs(*line), c.after);
    // The line's box is the sum of the runs.
    double x = 0;
    for (KLTRun* r = line->runs; r; r = r->next) {
      EXPECT_EQ(r->x, x);
      x += r->width;
    }
    EXPECT_EQ(line->width, x);
  }
}

TEST_F(TextDoc, SplittingALineAtItsStartAndItsEnd)
{
  auto line = lineOf({{"abc", 32}, {"de", 40}});
  line->advance = 30;
  line->alignment = 2;
  // splitAt() returns what follows the index as a new line, which the caller owns. At 0 that is
  // everything, and the old line is left with one empty run instead of none. The new line takes
  // over advance and alignment.
  std::unique_ptr<KLTCharline> front(line->splitAt(0));
  EXPECT_EQ(runs(*line), std::vector<QString>{""});
  EXPECT_EQ(runs(*front), (std::vector<QString>{"abc", "de"}));
  EXPECT_EQ(front->advance, 30);
  EXPECT_EQ(front->alignment, 2);

  // 5 is the full length, 3 + 2. The new line's empty run has the size of the last run, 40, so the
  // style is not lost at the break.
  std::unique_ptr<KLTCharline> end(front->splitAt(5));
  EXPECT_EQ(runs(*front), (std::vector<QString>{"abc", "de"}));
  EXPECT_EQ(runs(*end), std::vector<QString>{""});
  EXPECT_EQ(end->runs->size, 40);

  // Index 1 lies inside "abc", so the run itself is cut, unlike in the two splits before.
  std::unique_ptr<KLTCharline> middle(front->splitAt(1));
  EXPECT_EQ(runs(*front), std::vector<QString>{"a"});
  EXPECT_EQ(runs(*middle), (std::vector<QString>{"bc", "de"}));
}

TEST_F(TextDoc, StylingASelectionInsideARunMakesThreeRuns)
{
  auto line = lineOf({{"abcdef", 32}});
  // The spy is connected before the selection is made, so the single signal counted below also
  // shows that selecting emits none.
  QSignalSpy changed(line.get(), &KLTCharline::textChanged);
  line->setSelected(2, true);
  line->setSelected(3, true);
  // False limits the style to the selected characters, 2 and 3; the call with true further down
  // restyles the line without regard to the selection. The null font leaves the font alone.
  line->setStyle(false, nullptr, 48);
  EXPECT_EQ(runs(*line), (std::vector<QString>{"ab", "cd", "ef"}));
  EXPECT_EQ(line->runs->next->size, 48);
  EXPECT_EQ(line->runs->next->next->size, 32);
  EXPECT_EQ(changed.count(), 1);
  // The same size again joins them back.
  line->setStyle(false, nullptr, 32);
  // The selection has survived the split, so the second call reaches "cd" again; with equal sizes
  // the three runs merge.
  EXPECT_EQ(runs(*line), std::vector<QString>{"abcdef"});
  line->setStyle(true, nullptr, 20);
  EXPECT_EQ(line->runs->size, 20);
}

TEST_F(TextDoc, LayoutAlignsWithinTheWidestLine)
{
  KLTCharline a, b, c;
  a.next = &b, b.prev = &a, b.next = &c, c.prev = &b;
  // The lines have no text, and the layout works from the widths set here.
  a.width = 10, b.width = 30, c.width = 20;
  a.alignment = 0, b.alignment = 1, c.alignment = 2;
  b.advance = 40, c.advance = 25;
  EXPECT_EQ(KLTLayout(&a, 100, 200), 30);
  // The widest line has 30. The right-aligned one is that line, so it shifts by 0; the centred one
  // gets (30 - 20) / 2 = 5 on top of 100.
  EXPECT_EQ(std::vector<double>({a.xShift, b.xShift, c.xShift}), std::vector<double>({100, 100, 105}));
  // A line lies below the one before by its own advance: 200 - 40 = 160, then 160 - 25 = 135. The
  // first line's advance plays no part.
  EXPECT_EQ(std::vector<double>({a.baseline, b.baseline, c.baseline}), std::vector<double>({200, 160, 135}));
  a.next = b.next = nullptr; // each line is destroyed on its own
}

TEST_F(TextDoc, RunArraysGrowByTheRule)
{
  KLTRun run(sans(), QString(), 0);
  EXPECT_EQ(run.capacity, 16u);
  // Sixteen characters fill the array exactly without growing it; the seventeenth takes it to 48.
  for (int i = 0; i < 16; ++i) run.insertChar(0, u'a', false);
  EXPECT_EQ(run.capacity, 16u);
  // Marked before the growth, to show that the selection moves to the new array along with the
  // text.
  run.selected[3] = 1;
  run.insertChar(16, u'b', false);
  EXPECT_EQ(run.capacity, 48u);
  EXPECT_EQ(run.selected[3], 1);
  EXPECT_EQ(run.text(), QString(16, u'a') + "b");
  // Asking for less than the present capacity does not shrink the arrays.
  run.reserve(20);
  EXPECT_EQ(run.capacity, 48u);
  run.setText(QString(50, u'c'));
  EXPECT_EQ(run.capacity, 52u);
  // setText() has cleared the mark at index 3, so a selection does not carry over to replaced
  // text.
  EXPECT_EQ(run.countSelected(nullptr, nullptr), 0);
  // An index beyond the 50 characters is ignored.
  run.removeChar(99);
  EXPECT_EQ(run.length, 50u);
}
