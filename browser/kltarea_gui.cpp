/*
 * Edits styled text held as a linked list of lines, each a list of runs, and shows it through a
 * picture it renders itself. Keys and mouse change the lines, the marks or the caret; after a
 * change of text the usual order is fitToView, renderLines, update and then the caret, whose place
 * depends on the new layout. The caret is an index into currentLine, so the two must be kept in
 * step. currentFont, currentSize, currentAdvance and currentAlignment follow the caret and
 * announce changes by signals. m_mods holds the modifiers of the event being handled and goes back
 * to -1 afterwards.
 */
#include "kltarea_gui.h"

#include "klfont.h"
#include "kltext.h"

#include "shell/klshellutil.h"
#include "core/klpicture.h"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cstring>

namespace {

// Removes characters [from, from + count) of a run and measures it once.
void removeRange(KLTRun* r, uint32_t from, uint32_t count)
{
  // chars, positions and selected run in parallel and must shift together. from + count may not
  // exceed the length, or the unsigned rest wraps. With length 10, from 3 and count 4, rest is 3:
  // characters 7 to 9 move to 3 to 5 and the length becomes 6.
  const uint32_t rest = r->length - from - count;
  std::memmove(r->chars + from, r->chars + from + count, rest * sizeof *r->chars);
  std::memmove(r->positions + from, r->positions + from + count, rest * sizeof *r->positions);
  std::memmove(r->selected + from, r->selected + from + count, rest);
  r->length -= count;
  r->measure();
}

char16_t charAt(const KLTCharline* line, int index)
{
  uint32_t offset = 0;
  KLTRun* r = line->findRun(uint32_t(index), &offset);
  // The 0 past the end is neither letter nor digit, which ends the word scan of a double click.
  return r && offset < r->length ? r->chars[offset] : 0;
}

bool hasSelection(const KLTCharline* line) { return line->countSelected(nullptr, nullptr) > 0; }

} // namespace

KLTArea::KLTArea(QWidget* parent) : QFrame(parent)
{
  setObjectName("KLTArea");
  // The picture covers everything inside the frame.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMinimumSize(120, 60);
  setFocusPolicy(Qt::StrongFocus);
  setFrameStyle(QFrame::Panel | QFrame::Sunken);
  setLineWidth(1);
  setCursor(Qt::IBeamCursor);
  setSizePolicy(QSizePolicy::Minimum, QSizePolicy::MinimumExpanding);
  firstLine = currentLine = makeLine();
  if (KLTRun* r = currentLine->runs) {
    currentFont = r->font();
    currentSize = r->size;
  }
  currentAdvance = currentLine->advance;
  currentAlignment = currentLine->alignment;
  caretTimer = new QTimer(this);
  caretTimer->setObjectName("CursorTimer");
  caretTimer->setInterval(500);
  connect(caretTimer, &QTimer::timeout, this, &KLTArea::blink);
  renderLines();
}

KLTArea::~KLTArea()
{
  KLPicDestroy(picture);
  KLTFreeLines(firstLine);
}

KLTCharline* KLTArea::makeLine()
{
  auto* line = new KLTCharline;
  // Lines that come from splitAt do not pass here, so newLine connects them itself.
  connect(line, &KLTCharline::textChanged, this, &KLTArea::slotTextChanged);
  return line;
}

void KLTArea::renderLines()
{
  const int W = std::max(width() - 2, 1), H = std::max(height() - 2, 1);
  if (!picture || picture->Width != W || picture->Height != H) {
    KLPicDestroy(picture);
    picture = KLPicCreate(W, H, 32);
  }
  if (!picture) return;
  uint8_t* px = picture->Pixels32;
  const size_t count = size_t(W) * size_t(H);
  for (size_t i = 0; i < count; ++i) std::memcpy(px + i * 4, background, 4);
  if (!firstLine) return;
  // Heights count upward from the bottom edge, as in lineAt and caretRectNow. With H 200, ascent
  // 20 and descent -5 the first baseline is at 175, so the line touches the top.
  KLTLayout(firstLine, 0, H - (firstLine->ascent - firstLine->descent));
  for (KLTCharline* l = firstLine; l; l = l->next) {
    const int row = int(l->baseline);
    if (row < 0 || row >= H) continue;
    // A faint guide along the baseline: alpha 16 becomes grey 242 below, while full alpha 255
    // becomes 46.
    for (int x = 0; x < W; ++x) px[(size_t(row) * size_t(W) + size_t(x)) * 4 + 3] = 16;
  }
  for (KLTCharline* l = firstLine; l; l = l->next)
    for (KLTRun* r = l->runs; r; r = r->next) r->draw(picture, l->xShift, l->baseline, 0, 0);
  for (size_t i = 0; i < count; ++i) {
    uint8_t* p = px + i * 4;
    // Any alpha left counts as ink, so the background's own fourth byte has to be 0.
    if (p[3]) {
      p[0] = p[1] = p[2] = uint8_t(255 - (210 * p[3] >> 8));
    } else {
      std::memcpy(p, background, 4);
    }
  }
}

void KLTArea::fitToView()
{
  if (!fit || !currentLine || currentLine->length() == 0) return;
  // The widget's size, not the picture's: a resize fits before the picture
  // is made anew.
  const double W = std::max(width() - 2, 1), H = std::max(height() - 2, 1);
  const double lineHeight = currentLine->ascent - currentLine->descent;
  if (currentLine->width <= 0 || lineHeight <= 0) return;
  const double scale = std::min((W - 8) / currentLine->width, (H - 8) / lineHeight);
  if (scale <= 0) return;
  for (KLTRun* r = currentLine->runs; r; r = r->next) {
    r->size *= scale;
    r->measure();
    r->x *= scale;
    r->y *= scale;
  }
  currentLine->advance *= scale;
  currentLine->updateMetrics();
}

void KLTArea::updateCurrentStyle()
{
  if (!currentLine) return;
  uint32_t offset = 0;
  // Takes the run of the character before the caret, or of the first one at the line start, so
  // typing goes on in the style to its left. Fields are stored before their signal goes out, and
  // an unchanged value sends none.
  KLTRun* r = currentLine->findRun(uint32_t(caret > 0 ? caret - 1 : 0), &offset);
  if (r && r->font() != currentFont) {
    currentFont = r->font();
    emit currentFontChanged(currentFont);
  }
  if (r && r->size != currentSize) {
    currentSize = r->size;
    emit currentSizeChanged(currentSize);
  }
  if (currentLine->advance != currentAdvance) {
    currentAdvance = currentLine->advance;
    emit currentAdvanceChanged(currentAdvance);
  }
  if (currentLine->alignment != currentAlignment) {
    currentAlignment = currentLine->alignment;
    emit currentAlignmentChanged(currentAlignment);
  }
}

// While an event is handled its own modifiers count; at -1 there is none in hand and the live key
// state is asked.
bool KLTArea::shiftHeld() const { return ((m_mods >= 0 ? m_mods : KLKeyModifiers()) & 0x100) != 0; }

// Toggling needs no anchor: moving with Shift from 5 to 7 marks 5 and 6, and going back to 6
// clears 6 again.
void KLTArea::invertBetween(int a, int b)
{
  for (int i = std::min(a, b); i < std::max(a, b); ++i)
    currentLine->setSelected(uint32_t(i), !currentLine->isSelected(uint32_t(i)));
}

// Places the caret in the current line, with the index clamped to 0 up to the line's length.
// Without force it acts just when the widget has focus and the index changes. Shift toggles the
// marks passed over if shiftSelect allows it; otherwise a forced move clears the line's marks.
// Returns 1 when the caret was placed, 0 when the style alone was refreshed.
int KLTArea::setCaret(int index, bool force, bool shiftSelect)
{
  index = std::clamp(index, 0, int(currentLine->length()));
  if (!((focused && index != caret) || force)) {
    updateCurrentStyle();
    return 0;
  }
  caretTimer->stop();
  if (shiftHeld() && shiftSelect) {
    invertBetween(index, caret);
    renderLines();
    update();
  } else if (force && hasSelection(currentLine)) {
    currentLine->selectAll(false);
    renderLines();
    update();
  }
  // The old place is repainted before the index changes. With caretShown at 0, the toggle in
  // drawCaret shows the caret right after a move.
  update(caretRect);
  caretShown = 0;
  caret = index;
  drawCaret();
  if (focused) caretTimer->start(500);
  updateCurrentStyle();
  return 1;
}

QRect KLTArea::caretRectNow() const
{
  if (!currentLine) return {};
  const double cx = caret > 0 ? currentLine->caretX(uint32_t(caret - 1)) : 0;
  const int x = int(currentLine->xShift + int(cx));
  const int top = int(height() - (currentLine->ascent + currentLine->baseline));
  const int bottom = int(top + currentLine->ascent - currentLine->descent);
  return QRect(x, top, 2, bottom - top).intersected(rect());
}

void KLTArea::drawCaret()
{
  caretRect = caretRectNow();
  caretShown ^= 1;
  update(caretRect);
}

void KLTArea::blink() { drawCaret(); }

void KLTArea::slotTextChanged() { emit textChanged(); }

void KLTArea::setAlignment(int alignment)
{
  for (KLTCharline* l = firstLine; l; l = l->next)
    if (l == currentLine || hasSelection(l)) l->alignment = alignment;
  renderLines();
  update();
  updateCurrentStyle();
  emit textChanged();
}

void KLTArea::newLine()
{
  // The tail becomes a line of its own, linked in behind the current one and made current. The
  // caret index is left as it was: callers set it to 0.
  KLTCharline* line = currentLine->splitAt(uint32_t(caret));
  if (!line) return;
  line->prev = currentLine;
  line->next = currentLine->next;
  if (line->next) line->next->prev = line;
  currentLine->next = line;
  currentLine = line;
  connect(line, &KLTCharline::textChanged, this, &KLTArea::slotTextChanged);
}

int KLTArea::deleteSelection()
{
  int linesLost = 0;
  KLTCharline* firstHit = nullptr;
  int firstIndex = 0;
  for (KLTCharline* l = firstLine; l; l = l->next) {
    bool lost = false;
    uint32_t start = 0;
    for (KLTRun* r = l->runs; r; r = r->next) {
      int f, last;
      if (r->countSelected(&f, &last)) {
        if (!firstHit) {
          firstHit = l;
          firstIndex = int(start) + f;
        }
        removeRange(r, uint32_t(f), uint32_t(last - f + 1));
        lost = true;
      }
      start += r->length;
    }
    if (!lost) continue;
    l->normalize();
    ++linesLost;
    // Reaches slotTextChanged while the list is still being walked, so a slot that hears it must
    // not remove lines.
    emit l->textChanged();
  }
  if (!linesLost) return 0;
  // When a single line lost characters it stays, even if blank now. With more than one, blank
  // lines are dropped; next is read first because l may be deleted.
  if (linesLost > 1) {
    for (KLTCharline* l = firstLine; l;) {
      KLTCharline* next = l->next;
      if (l->runs && !l->runs->next && l->runs->length == 0) {
        if (l == firstHit) firstHit = nullptr;
        l->unlink(&firstLine, &currentLine);
        delete l;
      }
      l = next;
    }
  }
  // The current line may have been unlinked above. If no line is left, a new one takes over the
  // remembered style, so firstLine and currentLine are set again.
  if (!currentLine) {
    if (!firstLine) {
      KLTCharline* line = makeLine();
      line->setStyle(true, currentFont, currentSize);
      line->alignment = currentAlignment;
      line->advance = currentAdvance;
      firstLine = line;
    }
    currentLine = firstLine;
  }
  // The caret goes where the removed text began, on the first line that lost
  // characters when it is still there.
  int index = caret;
  if (firstHit) {
    currentLine = firstHit;
    index = firstIndex;
  }
  fitToView();
  renderLines();
  caretTimer->stop();
  if (hasSelection(currentLine)) currentLine->selectAll(false), renderLines();
  update();
  // This is the end of setCaret without its Shift branch, so a Shift held during the delete marks
  // nothing.
  caret = std::clamp(index, 0, int(currentLine->length()));
  caretShown = 0;
  drawCaret();
  if (focused) caretTimer->start(500);
  updateCurrentStyle();
  return 1;
}

void KLTArea::keyPressEvent(QKeyEvent* e)
{
  m_mods = KLKeyModifierBits(e->modifiers());
  e->accept();
  // The context menu's "Select All" from the keyboard; as a key without text
  // it would only delete the selection.
  if (e->matches(QKeySequence::SelectAll)) {
    selectAll();
    m_mods = -1;
    return;
  }
  switch (e->key()) {
  // Listed so that they miss the default branch, which deletes the selection before it looks at
  // the key's text.
  case Qt::Key_Escape:
  case Qt::Key_PageUp:
  case Qt::Key_PageDown:
  case Qt::Key_Shift:
  case Qt::Key_Control:
  case Qt::Key_Alt:
    break;
  case Qt::Key_Backspace:
    if (deleteSelection()) break;
    if (caret > 0) {
      currentLine->removeChar(uint32_t(caret - 1));
      fitToView();
      renderLines();
      update();
      setCaret(caret - 1, true, true);
      emit textChanged();
      updateCurrentStyle();
    } else if (KLTCharline* p = currentLine->prev) {
      // Taken before the join: with "abc" above and "de" here, n is 3 and the caret lands between
      // c and d.
      const int n = int(p->length());
      KLTCharline* line = currentLine;
      line->unlink(&firstLine, &currentLine);
      line->appendLine(p);
      delete line;
      currentLine = p;
      fitToView();
      renderLines();
      update();
      setCaret(n, true, true);
      emit textChanged();
      updateCurrentStyle();
    }
    break;
  case Qt::Key_Return:
  case Qt::Key_Enter:
    newLine();
    setCaret(0, true, true);
    renderLines();
    update();
    updateCurrentStyle();
    emit textChanged();
    break;
  case Qt::Key_Delete:
    if (deleteSelection()) {
      fitToView();
      renderLines();
      update();
      updateCurrentStyle();
    } else if (caret < int(currentLine->length())) {
      currentLine->removeChar(uint32_t(caret));
      fitToView();
      renderLines();
      update();
      updateCurrentStyle();
    }
    break;
  case Qt::Key_Home:
    setCaret(0, true, true);
    break;
  case Qt::Key_End:
    setCaret(int(currentLine->length()), true, true);
    break;
  case Qt::Key_Left:
    if (caret > 0) {
      setCaret(caret - 1, true, true);
    } else if (currentLine->prev) {
      currentLine = currentLine->prev;
      setCaret(int(currentLine->length()), true, true);
    }
    break;
  case Qt::Key_Right:
    if (caret < int(currentLine->length())) {
      setCaret(caret + 1, true, true);
    } else if (currentLine->next) {
      currentLine = currentLine->next;
      setCaret(0, true, true);
    }
    break;
  case Qt::Key_Up:
  case Qt::Key_Down: {
    KLTCharline* to = e->key() == Qt::Key_Up ? currentLine->prev : currentLine->next;
    if (to) {
      currentLine = to;
      if (int(to->length()) < caret) setCaret(int(to->length()), true, true);
    }
    update();
    updateCurrentStyle();
    break;
  }
  default: {
    deleteSelection();
    // Control characters have no glyph worth placing in a title.
    QString text;
    for (QChar c : e->text())
      if (c.unicode() >= 32 && c.unicode() != 127) text += c;
    if (text.isEmpty()) {
      e->ignore();
      break;
    }
    // Each character goes after the ones before it; a right-to-left one
    // leaves the caret in front of it.
    int moved = 0;
    for (QChar c : text)
      moved += currentLine->insertChar(uint32_t(caret + moved), c.unicode(), false, currentFont, currentSize);
    fitToView();
    renderLines();
    update();
    // shiftSelect is false because a capital typed with Shift must not mark text.
    setCaret(caret + moved, true, false);
    emit textChanged();
    break;
  }
  }
  m_mods = -1;
}

KLTCharline* KLTArea::lineAt(int y) const
{
  const double Y = height() - y;
  for (KLTCharline* l = firstLine; l; l = l->next)
    if (l->baseline + l->descent < Y && Y < l->baseline + l->ascent) return l;
  return nullptr;
}

int KLTArea::indexAt(const KLTCharline* line, int x) const
{
  const int n = int(line->length());
  double position = n, left = 0;
  for (int i = 0; i < n; ++i) {
    const double right = line->caretX(uint32_t(i)) + line->xShift;
    if (x < right) {
      // The final rounding picks the nearer edge: if character 2 spans 30 to 40, x 36 gives 2.6
      // and so 3, while x 33 gives 2. A character without width counts as its own index, which
      // avoids a division by zero.
      position = right > left ? i + (x - left) / (right - left) : i;
      break;
    }
    left = right;
  }
  return std::clamp(int(position + 0.5), 0, n);
}

void KLTArea::mousePressEvent(QMouseEvent* e)
{
  m_mods = KLKeyModifierBits(e->modifiers());
  const QPoint at = e->position().toPoint();
  pressX = at.x();
  pressY = at.y();
  if (e->button() == Qt::LeftButton) {
    for (KLTCharline* l = firstLine; l; l = l->next) {
      if (!hasSelection(l)) continue;
      l->selectAll(false);
      renderLines();
      update();
    }
  }
  if (KLTCharline* line = lineAt(at.y())) {
    currentLine = line;
    setCaret(indexAt(line, at.x()), false, true);
    dragging = 1;
    update();
  }
  // menu.exec runs its own event loop, so the modifiers of the press are dropped first.
  m_mods = -1;
  if (e->button() != Qt::RightButton) return;
  QMenu menu(this);
  QAction* pasteAction = menu.addAction(tr("&Paste"));
  pasteAction->setEnabled(!QGuiApplication::clipboard()->text().isEmpty());
  menu.addSeparator();
  QAction* allAction = menu.addAction(tr("Select &All"));
  QAction* chosen = menu.exec(QCursor::pos());
  if (chosen == pasteAction)
    paste();
  else if (chosen == allAction)
    selectAll();
}

void KLTArea::mouseMoveEvent(QMouseEvent* e)
{
  if (!dragging) return;
  m_mods = KLKeyModifierBits(e->modifiers());
  const QPoint at = e->position().toPoint();
  KLTCharline* line = lineAt(at.y());
  if (line) {
    const KLTCharline* pressed = lineAt(pressY);
    const int n = int(line->length());
    // The pressed line may be longer than the one under the pointer, hence the cut to n. With u 6
    // and v 2, characters 2 to 5 are marked.
    const int u = std::min(indexAt(pressed ? pressed : line, pressX), n);
    const int v = std::min(indexAt(line, at.x()), n);
    const int lo = std::min(u, v), hi = std::max(u, v);
    bool changed = false;
    for (int i = 0; i < n; ++i) changed |= line->setSelected(uint32_t(i), i >= lo && i < hi);
    currentLine = line;
    setCaret(hi, false, true);
    if (changed) renderLines();
    update();
  }
  m_mods = -1;
}

void KLTArea::mouseReleaseEvent(QMouseEvent* e)
{
  if (e->button() == Qt::LeftButton) dragging = 0;
}

void KLTArea::mouseDoubleClickEvent(QMouseEvent* e)
{
  m_mods = KLKeyModifierBits(e->modifiers());
  const QPoint at = e->position().toPoint();
  if (KLTCharline* line = lineAt(at.y())) {
    const int index = indexAt(line, at.x());
    const int n = int(line->length());
    bool changed = false;
    // In "one two" a hit at index 5 marks 5 and 6 here and 4 in the second loop, which stops at
    // the space.
    for (int i = index; i < n && QChar(charAt(line, i)).isLetterOrNumber(); ++i)
      changed |= line->setSelected(uint32_t(i), true);
    for (int i = index - 1; i >= 0 && QChar(charAt(line, i)).isLetterOrNumber(); --i)
      changed |= line->setSelected(uint32_t(i), true);
    currentLine = line;
    setCaret(index, false, true);
    if (changed) renderLines();
    update();
  }
  m_mods = -1;
}

void KLTArea::paste()
{
  const QString text = QGuiApplication::clipboard()->text();
  for (QChar c : text) {
    // Control characters other than the line feed are dropped, so a carriage return in front of
    // one adds no second line.
    if (c.unicode() >= 32) {
      currentLine->insertChar(uint32_t(caret), c.unicode(), false, currentFont, currentSize);
      ++caret;
    } else if (c.unicode() == 10) {
      newLine();
      caret = 0;
    }
  }
  if (text.isEmpty()) return;
  fitToView();
  renderLines();
  update();
  emit textChanged();
}

void KLTArea::selectAll()
{
  for (KLTCharline* l = firstLine; l; l = l->next) l->selectAll(true);
  renderLines();
  update();
}

void KLTArea::focusInEvent(QFocusEvent* e)
{
  QFrame::focusInEvent(e);
  focused = 1;
  caretTimer->start(500);
}

void KLTArea::focusOutEvent(QFocusEvent* e)
{
  QFrame::focusOutEvent(e);
  caretTimer->stop();
  focused = 0;
}

void KLTArea::resizeEvent(QResizeEvent* e)
{
  QFrame::resizeEvent(e);
  // The picture is not rebuilt here; paintEvent sees that its size no longer fits and renders
  // then.
  fitToView();
}

void KLTArea::paintEvent(QPaintEvent* e)
{
  QFrame::paintEvent(e);
  if (!picture || picture->Width != std::max(width() - 2, 1) || picture->Height != std::max(height() - 2, 1))
    renderLines();
  if (!picture) return;
  QPainter painter(this);
  // The image borrows the picture's memory, so the picture must not be destroyed before the
  // drawing is done.
  const QImage image(picture->Pixels32, picture->Width, picture->Height, picture->Width * 4,
                     QImage::Format_RGB32);
  KLDrawPicture(&painter, 1, 1, picture->Width, picture->Height, &image);
  if (caretShown) {
    // White with XOR inverts the pixels below, so the caret shows on glyphs and on empty ground
    // alike.
    painter.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
    painter.fillRect(caretRectNow(), Qt::white);
  }
}
