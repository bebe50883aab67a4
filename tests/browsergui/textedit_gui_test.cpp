// The title tool's editing area, its text widget and the Create text dialog,
// driven offscreen with keys and the mouse.
#include "browser/kltarea_gui.h"
#include "browser/kltwidget_gui.h"
#include "browser/klfont.h"
#include "browser/klgeoview.h"
#include "browser/klmarkup.h"
#include "browser/kltext.h"
#include "shell/klstartup.h"
#include "core/klhistory.h"
#include "core/klpicture.h"
#include "tests/browser/fonttest.h"
#include "tests/core/geotest.h"
#include "tests/widgetsgui/shots.h"
#include "widgets/klvaluectrls_gui.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <cstring>
#include <functional>
#include <vector>

namespace {

// The document as text: lines joined by '|'.
QString linesOf(const KLTArea* a)
{
  // A line's runs are joined with no mark between them, so a change of font or size inside a line
  // does not show here; tests that care about runs walk them directly.
  QStringList out;
  for (KLTCharline* l = a->firstLine; l; l = l->next) {
    QString s;
    for (KLTRun* r = l->runs; r; r = r->next) s += r->text();
    out << s;
  }
  return out.join(QLatin1Char('|'));
}

// Matches by address, not by content, since two lines may hold the same text. A line that is not
// in the area's list gives -1, so a stale current line shows up in caretOf() as "-1:n".
int lineIndex(const KLTArea* a, const KLTCharline* line)
{
  int i = 0;
  for (KLTCharline* l = a->firstLine; l; l = l->next, ++i)
    if (l == line) return i;
  return -1;
}

// The index counts the characters before the caret, so "0:0" is the start of the first line and
// "0:5" the end of "Hello".
QString caretOf(const KLTArea* a) { return QStringLiteral("%1:%2").arg(lineIndex(a, a->currentLine)).arg(a->caret); }

// Selected characters as "line:index" items.
QString selectionOf(const KLTArea* a)
{
  // Selection is a flag on each character, so this tells what is selected but not from which end:
  // Shift+Right from 2 to 5 and a drag from 5 back to 2 both give "0:2,0:3,0:4".
  QStringList out;
  int n = 0;
  for (KLTCharline* l = a->firstLine; l; l = l->next, ++n)
    for (uint32_t i = 0; i < l->length(); ++i)
      if (l->isSelected(i)) out << QStringLiteral("%1:%2").arg(n).arg(i);
  return out.join(QLatin1Char(','));
}

// Base fixture for all tests here. It adds a usable sans font and the geometry operations to what
// GeoTest prepares; a failed assertion in SetUp() keeps the test body from running.
class TextEdit : public GeoTest {
protected:
  void SetUp() override
  {
    GeoTest::SetUp();
    ASSERT_NE(sans(), nullptr);
    ASSERT_EQ(geoOperationsInit(), 1);
  }

  // A shown, focused area whose typing uses DejaVu Sans at 30 points.
  std::unique_ptr<KLTArea> makeArea()
  {
    auto a = std::make_unique<KLTArea>();
    a->resize(400, 160);
    a->currentFont = sans();
    a->currentSize = 30;
    a->currentLine->setStyle(true, sans(), 30);
    show(a.get());
    return a;
  }
  // Keyboard focus needs an active window, so this waits for activation; focus() is to be called
  // only after it. A window that does not become active in time fails the test but lets it go on.
  static void show(QWidget* w)
  {
    w->show();
    QApplication::setActiveWindow(w->window());
    EXPECT_TRUE(QTest::qWaitForWindowActive(w->window()));
  }
  // The events are processed first so that the area has handled its focus-in before its own flag
  // is read. The assertion leaves only this helper, not the calling test.
  static void focus(KLTArea* a)
  {
    a->setFocus();
    QApplication::processEvents();
    ASSERT_EQ(a->focused, 1);
  }
  // Lines typed in, the caret put at (line, index).
  static void fill(KLTArea* a, const QStringList& lines, int line, int index)
  {
    // The text goes in through the key handlers, so the area must have focus. Return is pressed
    // between lines and not after the last: {"ab", "cd"} makes two lines, with no empty third.
    for (int i = 0; i < lines.size(); ++i) {
      if (i) QTest::keyClick(a, Qt::Key_Return);
      QTest::keyClicks(a, lines[i]);
    }
    KLTCharline* l = a->firstLine;
    // There is no check for the list's end, so the line asked for must be one of those just typed.
    for (int i = 0; i < line; ++i) l = l->next;
    // setCaret() takes an index but no line, so the current line has to be chosen before it.
    a->currentLine = l;
    a->setCaret(index, true, false);
  }
  // Where the mouse goes for caret index i of a line.
  static QPoint pointAt(KLTArea* a, KLTCharline* l, int i)
  {
    // caretX(i - 1) is the caret's place after character i - 1, which is index i; index 0 has no
    // character before it and uses the line's left end. The extra pixel puts the point just right
    // of the boundary.
    const double x = l->xShift + (i ? l->caretX(uint32_t(i - 1)) : 0) + 1;
    // Baselines are measured up from the bottom and mouse positions down from the top, hence the
    // flip. With a height of 160, a baseline of 100 and an ascent of 20, the point is at y = 50,
    // half the ascent above the baseline.
    const double y = a->height() - (l->baseline + l->ascent / 2);
    return QPoint(int(x), int(y));
  }
};

// A table of edits: each case names the starting lines and caret, the steps to take, and the text,
// caret and selection expected afterwards in the forms of linesOf(), caretOf() and selectionOf().
TEST_F(TextEdit, KeysAndMouseEditTheText)
{
  using Steps = std::function<void(KLTArea*)>;
  auto keys = [](std::vector<std::pair<int, Qt::KeyboardModifiers>> seq) {
    // The keys are captured by value because the steps run later, in the loop over the cases, when
    // the argument of the outer call is gone.
    return Steps([seq](KLTArea* a) {
      for (auto [k, m] : seq) QTest::keyClick(a, Qt::Key(k), m);
    });
  };
  auto paste = [](const QString& text) {
    return Steps([text](KLTArea* a) {
      // The clipboard is shared by the whole program, so each pasting case puts its own text there
      // right before it pastes.
      QGuiApplication::clipboard()->setText(text);
      a->paste();
    });
  };
  const auto S = Qt::ShiftModifier, N = Qt::NoModifier;
  struct Case {
    const char* name;
    QStringList lines;
    int line, index;
    Steps steps;
    QString text, caret, selection;
  };
  const std::vector<Case> cases = {
    {"typing over a selection", {"Hello"}, 0, 1,
     [&](KLTArea* a) {
       // From index 1 the two steps select characters 1 and 2, "el"; the X takes their place,
       // giving "HXlo" with the caret after it at 2.
       keys({{Qt::Key_Right, S}, {Qt::Key_Right, S}})(a);
       QTest::keyClicks(a, "X");
     },
     "HXlo", "0:2", ""},
    {"Insert deletes the selection", {"Hello"}, 0, 0,
     keys({{Qt::Key_Right, S}, {Qt::Key_Right, S}, {Qt::Key_Insert, N}}), "llo", "0:0", ""},
    {"Backspace joins lines", {"ab", "cd"}, 1, 0, keys({{Qt::Key_Backspace, N}}), "abcd", "0:2", ""},
    {"Backspace at the very start", {"ab", "cd"}, 0, 0, keys({{Qt::Key_Backspace, N}}), "ab|cd", "0:0", ""},
    {"Backspace in a line", {"abc"}, 0, 2, keys({{Qt::Key_Backspace, N}}), "ac", "0:1", ""},
    {"Delete at the caret", {"abc"}, 0, 1, keys({{Qt::Key_Delete, N}}), "ac", "0:1", ""},
    {"Shift+Right three times", {"Hello"}, 0, 2,
     keys({{Qt::Key_Right, S}, {Qt::Key_Right, S}, {Qt::Key_Right, S}}), "Hello", "0:5", "0:2,0:3,0:4"},
    {"then Shift+Left", {"Hello"}, 0, 2,
     keys({{Qt::Key_Right, S}, {Qt::Key_Right, S}, {Qt::Key_Right, S}, {Qt::Key_Left, S}}), "Hello", "0:4",
     "0:2,0:3"},
    {"Shift+Home", {"Hello"}, 0, 3, keys({{Qt::Key_Home, S}}), "Hello", "0:0", "0:0,0:1,0:2"},
    {"Up to a shorter line", {"ab", "Hello"}, 1, 4, keys({{Qt::Key_Up, N}}), "ab|Hello", "0:2", ""},
    {"Up to a longer line", {"Hello", "ab"}, 1, 2, keys({{Qt::Key_Up, N}}), "Hello|ab", "0:2", ""},
    {"Down", {"Hello", "ab"}, 0, 4, keys({{Qt::Key_Down, N}}), "Hello|ab", "1:2", ""},
    {"Left from a line's start", {"ab", "cd"}, 1, 0, keys({{Qt::Key_Left, N}}), "ab|cd", "0:2", ""},
    {"Right from a line's end", {"ab", "cd"}, 0, 2, keys({{Qt::Key_Right, N}}), "ab|cd", "1:0", ""},
    {"End", {"Hello"}, 0, 1, keys({{Qt::Key_End, N}}), "Hello", "0:5", ""},
    {"Return splits the line", {"Hello"}, 0, 2, keys({{Qt::Key_Return, N}}), "He|llo", "1:0", ""},
    {"a right-to-left key", {"ab"}, 0, 1, [](KLTArea* a) {
       // The letter travels as the event's text, with no key code of its own. The caret is
       // expected to stay at 1, in front of the new letter, while pasting two such letters leaves
       // it behind them at 3.
       QKeyEvent alef(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QStringLiteral("\u05d0"));
       QApplication::sendEvent(a, &alef);
     },
     QStringLiteral("a\u05d0b"), "0:1", ""},
    {"a key without text", {"ab"}, 0, 1, keys({{Qt::Key_F5, N}}), "ab", "0:1", ""},
    {"a key of two characters", {"ab"}, 0, 1,
     [](KLTArea* a) {
       // One key event may carry several characters, as input methods can send; both go in and the
       // caret moves on by two, from 1 to 3.
       QKeyEvent both(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QStringLiteral("xy"));
       QApplication::sendEvent(a, &both);
     },
     "axyb", "0:3", ""},
    {"pasting two lines", {"Hello"}, 0, 2, paste("XY\nZ"), "HeXY|Zllo", "1:1", ""},
    {"pasting right-to-left", {"ab"}, 0, 1, paste(QStringLiteral("\u05d0\u05d1")),
     QStringLiteral("a\u05d0\u05d1b"), "0:3", ""},
    {"a drag from 5 back to 2", {"Hello world"}, 0, 0,
     [](KLTArea* a) {
       KLTCharline* l = a->firstLine;
       const QPoint from = pointAt(a, l, 5), to = pointAt(a, l, 2);
       QTest::mousePress(a, Qt::LeftButton, {}, from);
       // The move is built by hand so that it names the left button as held, which is what makes
       // it a drag. The caret is expected at 5, where the button went down, not at 2, where it
       // came up.
       QMouseEvent move(QEvent::MouseMove, to, a->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, {});
       QApplication::sendEvent(a, &move);
       QTest::mouseRelease(a, Qt::LeftButton, {}, to);
     },
     "Hello world", "0:5", "0:2,0:3,0:4"},
    {"a double click", {"Hello world"}, 0, 0,
     [](KLTArea* a) { QTest::mouseDClick(a, Qt::LeftButton, {}, pointAt(a, a->firstLine, 8)); }, "Hello world",
     "0:8", "0:6,0:7,0:8,0:9,0:10"},
    {"Ctrl+A selects every line", {"ab", "cd"}, 1, 1, keys({{Qt::Key_A, Qt::ControlModifier}}), "ab|cd", "1:1",
     "0:0,0:1,1:0,1:1"},
    {"Ctrl+A and typing replace the text", {"ab", "cd"}, 0, 1,
     [&](KLTArea* a) {
       // Selecting everything leaves the caret where it was, as the case before this one shows;
       // typing then replaces both lines by a single one.
       keys({{Qt::Key_A, Qt::ControlModifier}})(a);
       QTest::keyClicks(a, "X");
     },
     "X", "0:1", ""},
    {"Select All and Delete", {"ab", "cd"}, 1, 1,
     [](KLTArea* a) {
       a->selectAll();
       QTest::keyClick(a, Qt::Key_Delete);
     },
     "", "0:0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new area, so no text, caret or selection carries over from the case before.
    auto a = makeArea();
    focus(a.get());
    fill(a.get(), c.lines, c.line, c.index);
    // If the starting text is already wrong, the results below mean nothing, so this one ends the
    // test. The checks after the steps only record a failure, and the remaining cases still run.
    ASSERT_EQ(linesOf(a.get()), c.lines.join(QLatin1Char('|')));
    c.steps(a.get());
    EXPECT_EQ(linesOf(a.get()), c.text);
    EXPECT_EQ(caretOf(a.get()), c.caret);
    EXPECT_EQ(selectionOf(a.get()), c.selection);
  }
}

// With fit on, the line is rescaled after typing, deleting and resizing, so that it nearly fills
// the picture in whichever direction is tighter.
TEST_F(TextEdit, FitKeepsTheLineWithin8PixelsOfThePicture)
{
  auto a = makeArea();
  focus(a.get());
  a->fit = 1;
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    KLTCharline* l = a->currentLine;
    const double W = a->picture->Width, H = a->picture->Height;
    // The descent is negative below the baseline, so ascent minus descent is the line's full
    // height. The smaller of the free width and the free height counts: 9 pixels free across and
    // 60 free down give a gap of 9.
    const double gap = std::min(W - l->width, H - (l->ascent - l->descent));
    // Glyph advances are whole pixels at every size, so the scaled line
    // does not end exactly 8 pixels short.
    EXPECT_NEAR(gap, 8, 3);
  };
  QTest::keyClicks(a.get(), "Wide");
  check("typed");
  QTest::keyClicks(a.get(), " and wider text");
  check("longer");
  QTest::keyClick(a.get(), Qt::Key_Backspace);
  check("shorter");
  a->resize(300, 200);
  // A resize involves no typing, so the lines are rendered explicitly before the picture's new
  // size is used in the check.
  a->renderLines();
  check("resized");
  QTest::keyClicks(a.get(), "i");
  check("tall picture");
}

// Checks the picture byte by byte: first text without selection, then the same text with one
// character selected, compared against the first rendering.
TEST_F(TextEdit, RenderingColoursCoverageAndInvertsSelection)
{
  auto a = makeArea();
  QTest::keyClicks(a.get(), "Hi");
  a->renderLines();
  const KLPicture* pic = a->picture;
  const int W = pic->Width, H = pic->Height;
  ASSERT_EQ(W, a->width() - 2);
  ASSERT_EQ(H, a->height() - 2);
  // A copy is taken because the second rendering below draws into the picture again, and the first
  // result must survive for the comparison.
  auto bytes = [&] { return std::vector<uint8_t>(pic->Pixels32, pic->Pixels32 + size_t(W) * H * 4); };
  const std::vector<uint8_t> plain = bytes();
  bool full = false;
  for (size_t i = 0; i < plain.size(); i += 4) {
    const uint8_t alpha = plain[i + 3];
    if (alpha == 0) {
      EXPECT_EQ(std::vector<uint8_t>(plain.begin() + long(i), plain.begin() + long(i) + 4),
                (std::vector<uint8_t>{220, 210, 210, 0}));
    } else {
      // The colour darkens with coverage: alpha 128 gives 255 - 105 = 150, and alpha 255 gives 255
      // - 209 = 46, the value looked for below.
      const uint8_t v = uint8_t(255 - (210 * alpha >> 8));
      EXPECT_TRUE(plain[i] == v && plain[i + 1] == v && plain[i + 2] == v) << i;
    }
    // At least one pixel must be fully covered; without this, an empty picture would pass the
    // loop.
    full = full || (alpha == 255 && plain[i] == 46);
  }
  EXPECT_TRUE(full);
  KLTCharline* l = a->firstLine;
  const int row = int(l->baseline);
  ASSERT_GE(row, 0);
  // The row is the baseline itself, with no flip, because the picture's rows count from the bottom
  // as the baseline does. The third column from the right is looked at, well clear of the short
  // text. Its values obey the same rule as the letters: alpha 16 gives 255 - 13 = 242.
  const uint8_t* guide = pic->Pixels32 + (size_t(row) * W + W - 3) * 4;
  EXPECT_EQ(guide[0], 242);
  EXPECT_EQ(guide[3], 16);

  // The second character's cell, every row of the run, has its alpha inverted.
  l->setSelected(1, true);
  a->renderLines();
  const std::vector<uint8_t> marked = bytes();
  KLTRun* r = l->runs;
  // positions[0] is where the first character ends and the second begins, positions[1] where the
  // second ends. Adding 0.5 before the cut to an integer rounds to the nearest column, so 12.6
  // becomes 13.
  const int x0 = int(l->xShift + r->positions[0] + r->x + 0.5), x1 = int(l->xShift + r->positions[1] + r->x + 0.5);
  // The run may reach beyond the picture, so its rows are clamped to those that exist.
  const int y0 = std::max(0, int(r->descent + l->baseline)), y1 = std::min(H, int(r->ascent + l->baseline));
  ASSERT_LT(x0, x1);
  ASSERT_LT(y0, y1);
  int inverted = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const size_t i = (size_t(y) * W + x) * 4 + 3;
      const bool cell = x >= x0 && x < x1 && y >= y0 && y < y1;
      // Only the alpha byte is compared. Inside the cell, empty background goes from 0 to 255 and
      // a solid letter from 255 to 0; outside it nothing may change.
      EXPECT_EQ(marked[i], cell ? 255 - plain[i] : plain[i]) << x << "," << y;
      inverted += cell;
    }
  // Makes sure that the cell covered a real area, so that the comparison above tested the
  // inversion at all.
  EXPECT_GT(inverted, 100);

  focus(a.get());
  a->setCaret(1, true, false);
  // The flag is set again after the caret has been placed, so that the picture shows a selection
  // whatever moving the caret did to it.
  l->setSelected(1, true);
  a->renderLines();
  ASSERT_TRUE(saveShot(a.get(), "textarea-selection.png"));
}

TEST_F(TextEdit, CaretBlinksAsStateOnlyWithFocus)
{
  auto a = makeArea();
  EXPECT_EQ(a->caretTimer->objectName(), "CursorTimer");
  // Focus events are sent straight to the area, so the timer's start and stop are tested without
  // depending on which window is active.
  QFocusEvent out(QEvent::FocusOut);
  QApplication::sendEvent(a.get(), &out);
  EXPECT_FALSE(a->caretTimer->isActive());
  QFocusEvent in(QEvent::FocusIn);
  QApplication::sendEvent(a.get(), &in);
  EXPECT_TRUE(a->caretTimer->isActive());
  QTest::keyClicks(a.get(), "ab");
  EXPECT_EQ(a->caretShown, 1);
  const QImage on = a->grab().toImage();
  // Calling blink() directly switches the caret at a known moment, so the two grabs are one with
  // it and one without it, with no waiting for the timer.
  a->blink();
  EXPECT_EQ(a->caretShown, 0);
  const QImage off = a->grab().toImage();
  // The caret's two columns differ; nothing else does.
  int differ = 0;
  for (int y = 0; y < on.height(); ++y)
    for (int x = 0; x < on.width(); ++x)
      if (on.pixel(x, y) != off.pixel(x, y)) {
        ++differ;
        EXPECT_TRUE(a->caretRect.contains(x, y)) << x << "," << y;
      }
  // The loop alone would also pass if the caret were never drawn.
  EXPECT_GT(differ, 0);
  QApplication::sendEvent(a.get(), &out);
  EXPECT_FALSE(a->caretTimer->isActive());
}

// Adds the whole text widget, with its font, size, spacing and alignment controls around the
// editing area, to what TextEdit provides.
class TextWidget : public TextEdit {
protected:
  std::unique_ptr<KLTWidget> makeWidget()
  {
    auto w = std::make_unique<KLTWidget>();
    w->resize(520, 200);
    w->area->currentLine->setStyle(true, sans(), 20);
    // Reported afresh, as a caret move would.
    w->area->currentFont = nullptr;
    w->area->currentSize = 0;
    // Must follow setStyle() on the line: this call passes the line's font and size on to the
    // controls, which the first test below expects to read "DejaVu Sans" and "20".
    w->area->updateCurrentStyle();
    show(w.get());
    focus(w->area);
    return w;
  }
};

TEST_F(TextWidget, ControlsFollowTheStyleAtTheCaret)
{
  auto w = makeWidget();
  KLTArea* a = w->area;
  QTest::keyClicks(a, "abcd");
  EXPECT_EQ(w->sizeBox->currentText(), "20");
  EXPECT_EQ(w->fontBox->currentText(), "DejaVu Sans");
  QTest::keyClick(a, Qt::Key_Left, Qt::ShiftModifier);
  QTest::keyClick(a, Qt::Key_Left, Qt::ShiftModifier);
  // With "cd" selected, the new size applies to those two characters only and splits the line into
  // two runs, "ab" at 20 and "cd" at 12.35.
  w->sizeBox->setEditText("12.35");
  ASSERT_EQ(a->currentLine->runs->next != nullptr, true);
  EXPECT_DOUBLE_EQ(a->currentLine->runs->next->size, 12.35);
  QTest::keyClick(a, Qt::Key_End);
  // The box shows one decimal while the run keeps its exact size. Showing "12.3" must not write
  // 12.3 back into the text; the list of sizes further down still has 12.35.
  EXPECT_EQ(w->sizeBox->currentText(), "12.3");
  QTest::keyClick(a, Qt::Key_Home);
  EXPECT_EQ(w->sizeBox->currentText(), "20");
  QTest::keyClick(a, Qt::Key_End);

  // Letters in the size box with a selection: nothing changes size.
  QTest::keyClick(a, Qt::Key_Left, Qt::ShiftModifier);
  // Text that is no number must neither resize the selected "d" nor replace it, and the selection
  // itself must stay.
  w->sizeBox->setEditText("xy");
  EXPECT_EQ(linesOf(a), "abcd");
  EXPECT_EQ(selectionOf(a), "0:3");
  std::vector<double> sizes;
  for (KLTRun* r = a->currentLine->runs; r; r = r->next) sizes.push_back(r->size);
  EXPECT_EQ(sizes, (std::vector<double>{20, 12.35}));

  // Spacing applies to the current line.
  w->spacingBox->setEditText("48");
  EXPECT_DOUBLE_EQ(a->currentLine->advance, 48);
}

TEST_F(TextWidget, AlignmentButtonsStayOnAndFollowTheCaret)
{
  auto w = makeWidget();
  KLTArea* a = w->area;
  QTest::keyClicks(a, "ab");
  QTest::keyClick(a, Qt::Key_Return);
  QTest::keyClicks(a, "cdef");
  EXPECT_TRUE(w->leftButton->isChecked());
  // A plain checkable button would switch off when clicked again; here one alignment always has to
  // be on, so the second click changes nothing.
  QTest::mouseClick(w->leftButton, Qt::LeftButton);
  EXPECT_TRUE(w->leftButton->isChecked());
  QTest::keyClick(a, Qt::Key_Up);
  // The caret is on the first line now, and only that line changes: alignment 1 is right and 0 is
  // left.
  QTest::mouseClick(w->rightButton, Qt::LeftButton);
  EXPECT_EQ(a->firstLine->alignment, 1);
  EXPECT_EQ(a->firstLine->next->alignment, 0);
  EXPECT_TRUE(w->rightButton->isChecked());
  EXPECT_FALSE(w->leftButton->isChecked());
  QTest::mouseClick(w->rightButton, Qt::LeftButton);
  EXPECT_TRUE(w->rightButton->isChecked());
  QTest::keyClick(a, Qt::Key_Down);
  EXPECT_TRUE(w->leftButton->isChecked());
  EXPECT_FALSE(w->rightButton->isChecked());
  QTest::keyClick(a, Qt::Key_Up);
  EXPECT_TRUE(w->rightButton->isChecked());
  EXPECT_FALSE(w->leftButton->isChecked());
  // The shifts are read after rendering. If the long line is 60 wide and the short one 25, the
  // short one must be shifted by 35 to end at the same place.
  a->renderLines();
  // The right-aligned short line ends where the long one does.
  EXPECT_NEAR(a->firstLine->xShift + a->firstLine->width, a->firstLine->next->width, 1e-9);
  ASSERT_TRUE(saveShot(w.get(), "textwidget.png"));
}

// While fit is on, the size follows from the picture, so the size box and its label are disabled;
// clearing the box gives them back.
TEST_F(TextWidget, FitDisablesTheSizeControlsAndRescalesEveryEdit)
{
  auto w = makeWidget();
  KLTArea* a = w->area;
  QTest::keyClicks(a, "Fit");
  w->fitBox->setChecked(true);
  EXPECT_FALSE(w->sizeBox->isEnabled());
  EXPECT_FALSE(w->sizeLabel->isEnabled());
  // The gap is checked after each piece of typing, not just at the end, since every edit has to
  // rescale the line.
  for (const char* more : {"ted", " text", "!"}) {
    QTest::keyClicks(a, more);
    const double gap = std::min(a->picture->Width - a->currentLine->width,
                                a->picture->Height - (a->currentLine->ascent - a->currentLine->descent));
    EXPECT_NEAR(gap, 8, 3) << more;
  }
  w->fitBox->setChecked(false);
  EXPECT_TRUE(w->sizeBox->isEnabled());
}

TEST_F(TextWidget, FontBoxIsSortedAndLeavesOutFontsThatDoNotOpen)
{
  // The font list is shared by the whole program and the widget fills its box from it when made,
  // so the font that cannot be opened has to be added first.
  KLTFontListAdd(new KLTFont("/nonexistent/Broken.ttf"));
  auto w = std::make_unique<KLTWidget>();
  // Runs of later tests take the head of the list: a font that opens.
  KLTFontListAdd(new KLTFont(kSansPath));
  QStringList names;
  for (int i = 0; i < w->fontBox->count(); ++i) names << w->fontBox->itemText(i);
  ASSERT_FALSE(names.isEmpty());
  // A font that did not open has no face name to show, so a blank entry would mean that it got in.
  EXPECT_FALSE(names.contains(QString()));
  QStringList sorted = names;
  std::sort(sorted.begin(), sorted.end());
  // Both sides use QString's own order, which goes by character code: capitals come before small
  // letters.
  EXPECT_EQ(names, sorted);
  EXPECT_TRUE(names.contains("DejaVu Sans"));
  for (int i = 0; i < w->fontBox->count(); ++i) EXPECT_NE(w->fontAt(i), nullptr);
}

// Adds what the Create text dialog needs around it: an undo history, a current project, and a
// record of the refreshes it asks for.
class CreateText : public TextEdit {
protected:
  void SetUp() override
  {
    TextEdit::SetUp();
    g_project = p;
    KLHistoryServices s{};
    // The services are lambdas without captures, so they can reach only static members. They read
    // g_history when called, which is why they can be installed before the history exists.
    s.history = [] { return g_history; };
    s.currentProject = [] { return g_project; };
    s.writeProject = [](KLHistoryOwner*, FILE*) { return 1; };
    KLHistoryInstall(&s);
    g_history = new KLHistory;
    ASSERT_EQ(g_history->Init(), 1);
    // Stands in for the geometry tree and notes the mode of each refresh, so that a test can count
    // them.
    KLStartup().geoTreeRefresh = [](int mode) { g_refreshes.push_back(mode); };
    g_refreshes.clear();
    // The last text outlives a dialog and would otherwise carry over from one test to the next,
    // hiding the sample string.
    KLTLastText().clear();
  }
  void TearDown() override
  {
    KLStartup().geoTreeRefresh = nullptr;
    // The history removes its files while it still exists; the services go only after that, and
    // the base fixture is torn down last.
    g_history->removeFiles();
    delete g_history;
    g_history = nullptr;
    KLHistoryInstall(nullptr);
    TextEdit::TearDown();
  }
  static inline KLHistory* g_history = nullptr;
  static inline KLProject* g_project = nullptr;
  static inline std::vector<int> g_refreshes;

  std::vector<KLGeo*> groupsNamed(const char* prefix)
  {
    std::vector<KLGeo*> out;
    // The project's list is flat: it holds nested objects as well as top-level ones, so groups
    // inside other groups are found too.
    for (KLGeo* g = p->geometry; g; g = g->next)
      if (g->cls == KLGeoGroupClass() && std::strncmp(g->name, prefix, std::strlen(prefix)) == 0) out.push_back(g);
    return out;
  }
  int contoursUnder(KLGeo* g)
  {
    int n = 0;
    for (KLGeo* o = p->geometry; o; o = o->next) {
      if (o->cls != KLGeoContourClass()) continue;
      // Climbs the whole chain of parents, so a contour counts for its letter's group and also for
      // the text group around that.
      for (KLGeo* up = o->parent; up; up = up->parent)
        if (up == g) {
          ++n;
          break;
        }
    }
    return n;
  }
};

TEST_F(CreateText, NewDialogShowsTheSampleOrTheLastText)
{
  {
    KLCreateTextDlg d(nullptr, QString(), p);
    EXPECT_EQ(d.windowTitle(), "Create text");
    EXPECT_EQ(d.objectName(), "KLCreateTextDlg");
    EXPECT_EQ(linesOf(d.text->area), "Sample string");
    EXPECT_EQ(d.text->sizeBox->currentText(), "32");
    EXPECT_DOUBLE_EQ(d.text->area->currentLine->runs->size, 32);
    EXPECT_FALSE(d.hullBox->isChecked());
    d.show();
    ASSERT_TRUE(saveShot(&d, "createtext.png"));
  }
  KLTLastText() = "Earlier";
  KLCreateTextDlg d(nullptr, "Title", p);
  EXPECT_EQ(d.windowTitle(), "Title");
  EXPECT_EQ(linesOf(d.text->area), "Earlier");
}

TEST_F(CreateText, NewDialogWritesInArialWhenTheListHasIt)
{
  // Runs once in the program, because the font list is global and the face should not be added
  // again if the test is repeated.
  static const bool loaded = [] {
    // DejaVu Sans under the face name "Arial".
    std::string font = readFile(kSansPath);
    const size_t name = tableOffset(font, "name");
    // In a TrueType name table a 6-byte header is followed by records of 12 bytes, so this is the
    // fifth record, 54 bytes in.
    const size_t rec4 = name + 6 + 12 * 4;
    // The text lies at the table's string area, whose offset is at byte 4 of the header, plus the
    // record's own offset at byte 10.
    const size_t text = name + be(font, name + 4, 2) + be(font, rec4 + 10, 2);
    // Five bytes are overwritten in place, so the file keeps its length and every other offset
    // stays right. The record's length, at byte 8, is then set to 5 to cut off the rest of the old
    // name.
    font.replace(text, 5, "Arial");
    putBe(font, rec4 + 8, 2, 5);
    const std::string dir = tavTestHome() + "/arial";
    QDir().mkpath(QString::fromStdString(dir));
    writeFile(dir + "/arial.ttf", font);
    const bool added = KLLoadFonts(dir.c_str()) == 1;
    // New lines of other tests start in a font of their own.
    KLTFontListAdd(new KLTFont(kSansPath));
    return added;
  }();
  ASSERT_TRUE(loaded);
  ASSERT_NE(KLTFontFind("Arial"), nullptr);
  KLCreateTextDlg d(nullptr, QString(), p);
  EXPECT_EQ(d.text->fontBox->currentText(), "Arial");
  for (KLTRun* r = d.text->area->currentLine->runs; r; r = r->next) {
    EXPECT_EQ(r->font(), KLTFontFind("Arial"));
    EXPECT_DOUBLE_EQ(r->size, 32);
  }
}

TEST_F(CreateText, AcceptMakesAGroupOfTheLettersEachTime)
{
  KLCreateTextDlg d(nullptr, QString(), p);
  show(&d);
  KLTArea* a = d.text->area;
  focus(a);
  // The dialog opens with the sample string, so it is selected first and the typed letters replace
  // it.
  a->selectAll();
  QTest::keyClicks(a, "io");
  ASSERT_EQ(linesOf(a), "io");
  d.okButton->click();
  EXPECT_EQ(d.result(), 1);
  EXPECT_EQ(KLTLastText(), "io");
  // Accepting the same dialog again must add a second group under a new name, not replace the
  // first.
  d.accept();
  const std::vector<KLGeo*> texts = groupsNamed("text_");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_STRNE(texts[0]->name, texts[1]->name);
  for (KLGeo* t : texts) {
    // "i" has two contours, "o" two.
    EXPECT_EQ(contoursUnder(t), 4) << t->name;
    EXPECT_EQ(t->parent, nullptr);
    double box[4], x, y;
    // The group's own position has to be the middle of its bounds: a box of 10, 20, 50, 60 puts it
    // at 30, 40.
    KLGeoBoundsAt(t, 0, box);
    KLGeoEval(t, 0, &x, &y, nullptr);
    EXPECT_NEAR(x, (box[0] + box[2]) / 2, 1e-6);
    EXPECT_NEAR(y, (box[1] + box[3]) / 2, 1e-6);
  }
  EXPECT_TRUE(groupsNamed("g_").empty());
  for (KLGeo* g = p->geometry; g; g = g->next) {
    if (g->cls == KLGeoVertexClass()) {
      EXPECT_EQ(g->display[0], 1);
    }
    EXPECT_NE(g->cls, KLGeoVectorClass());
  }
  EXPECT_EQ(g_history->stepTitle(0), std::u16string(u"Create text"));
  EXPECT_TRUE(g_history->canUndo());
  // One refresh per accept, both with mode 3.
  EXPECT_EQ(g_refreshes, (std::vector<int>{3, 3}));

  const QPixmap preview = makeGeoPreviewPixmap(p, 0, 320, 240);
  ASSERT_TRUE(preview.save(shotPath("createtext-geometry.png")));
}

// With the hull box checked the contours no longer belong to the text group directly: each letter
// gets a group of its own, whose parent is the text group.
TEST_F(CreateText, HullMakesAGroupPerLetterInsideTheText)
{
  KLCreateTextDlg d(nullptr, QString(), p);
  show(&d);
  KLTArea* a = d.text->area;
  focus(a);
  a->selectAll();
  QTest::keyClicks(a, "io");
  d.hullBox->setChecked(true);
  d.accept();
  const std::vector<KLGeo*> texts = groupsNamed("text_");
  ASSERT_EQ(texts.size(), 1u);
  const std::vector<KLGeo*> letters = groupsNamed("g_");
  ASSERT_EQ(letters.size(), 2u);
  for (KLGeo* g : letters) {
    EXPECT_EQ(g->parent, texts[0]);
    EXPECT_EQ(contoursUnder(g), 2);
  }
}

TEST_F(CreateText, OpenKeepsOneDialog)
{
  KLCreateTextDlg* d = KLCreateTextDlg::open(nullptr, QString(), p);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->isVisible());
  d->reject();
  EXPECT_FALSE(d->isVisible());
  // Opening without a project returns the same dialog and leaves it with the project it had.
  EXPECT_EQ(KLCreateTextDlg::open(nullptr, "Other", nullptr), d);
  EXPECT_EQ(d->project, p);
  d->reject();
  // A later timeline's text goes into that timeline, not the first one,
  // which may be gone.
  KLProject* other = KLProjectNew();
  EXPECT_EQ(KLCreateTextDlg::open(nullptr, QString(), other), d);
  EXPECT_EQ(d->project, other);
  d->accept();
  EXPECT_NE(other->geometry, nullptr);
  EXPECT_EQ(p->geometry, nullptr);
  // The dialog is kept after this test, so it has to let go of the project before that is freed,
  // or it would hold a dangling pointer.
  d->project = nullptr;
  KLProjectFree(other);
}

TEST_F(CreateText, ADialogThatWentWithItsWindowIsMadeAgain)
{
  // Whatever an earlier opening kept goes first.
  KLCreateTextDlg* kept = KLCreateTextDlg::open(nullptr, QString(), p);
  kept->reject();
  // With the kept dialog deleted, the next opening has to make a new one, this time with the
  // window as its parent.
  delete kept;
  {
    QWidget window;
    KLCreateTextDlg* d = KLCreateTextDlg::open(&window, QString(), p);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->parentWidget(), &window);
    d->reject();
  } // the window takes its dialog with it
  // The window's destructor deleted the dialog as its child, so open() must have noticed that and
  // must not hand out the old pointer.
  KLCreateTextDlg* again = KLCreateTextDlg::open(nullptr, "Again", p);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->isVisible());
  EXPECT_EQ(again->windowTitle(), "Again");
  again->reject();
}

// The RichText parameter control with the real text widget.
TEST_F(TextEdit, RichTextControlStoresTypedMarkupThatThePictureServiceDraws)
{
  // The editor is installed before the control is made, so that the control builds a KLTWidget;
  // the cast below gives null for any other widget.
  KLTInstallRichTextEditor();
  KLDataForm* form = KLDataFormNew();
  KLDataFormAddField(form, KLDF_RICHTEXT, "Title", 1);
  KLDataBlock* block = KLDataBlockNew(form);
  KLTCharline hi;
  hi.insertChar(0, u'H', false, sans(), 30);
  hi.insertChar(1, u'i', false, sans(), 30);
  // Kept in a variable because utf16() points into the string, which has to live until the call
  // that stores it returns.
  const QString start = richTextToMarkup(&hi);
  KLDataSetWString(form, block, 0, 0, reinterpret_cast<const char16_t*>(start.utf16()));
  {
    KVParamCtrl_RichText c(nullptr, form, block, 0, 0);
    auto* tool = qobject_cast<KLTWidget*>(c.text->widget());
    ASSERT_NE(tool, nullptr);
    show(&c);
    EXPECT_EQ(linesOf(tool->area), "Hi");
    focus(tool->area);
    QTest::keyClick(tool->area, Qt::Key_End);
    QTest::keyClicks(tool->area, "!");
    int32_t size = 0;
    // Read while the control is still open: each key typed has to reach the data block without any
    // closing or accepting step.
    const char16_t* stored = KLDataGetWString(form, block, 0, 0, nullptr, &size);
    ASSERT_NE(stored, nullptr);
    KLTCharline* back = markupToRichText(QString::fromUtf16(stored));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->runs->text(), "Hi!");
    // The lines made from the markup belong to the test, which frees them.
    KLTFreeLines(back);
  }
  KLPicture* pic = KLPicCreate(160, 80, 32);
  // The picture starts fully transparent, so each pixel with alpha above 0 afterwards was put
  // there by the rendering.
  std::memset(pic->Pixels32, 0, size_t(160) * 80 * 4);
  EXPECT_EQ(renderRichTextPicture(form, block, 0, 0, pic, nullptr, 0.1, 0.5, 0.5, 0, 0), 1);
  int covered = 0;
  for (int i = 0; i < 160 * 80; ++i) covered += pic->Pixels32[i * 4 + 3] != 0;
  EXPECT_GT(covered, 50);
  KLPicDestroy(pic);
  // The control was destroyed at the end of its block above, so nothing uses the data any more;
  // the block goes before the form that describes it.
  KLDataBlockFree(form, block);
  KLDataFormFree(form);
  // The installed editor is a global setting, so it is cleared for the tests that run later.
  KLRichTextSetMaker(nullptr);
}

} // namespace
