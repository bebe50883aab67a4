/*
 * Edits, measures and draws styled text held as a doubly linked list of lines, each owning a chain
 * of runs with one font, size and direction. Character indices given to a line are resolved by
 * walking its runs to a run and an offset inside it. Edits split runs where the style changes, and
 * normalize() later joins equal neighbours again. Metrics flow upward: a run measures itself
 * through its font, updateMetrics() places the runs and sums their box, and KLTLayout() then
 * places the lines, so each step needs the one before it to be current.
 */
#include "kltext.h"

#include "klfont.h"

#include "sdk/klsdk.h"

#include <QChar>

#include <algorithm>
#include <cstring>

namespace {

uint32_t roundUp4(uint32_t n) { return (n + 3) & ~3u; }

// Spaces and punctuation count as neutral and take the direction of the run they are typed into,
// so "a, b" need not break into several runs. Symbols such as '+' are not covered and keep their
// own direction.
bool neutral(char16_t c)
{
  switch (QChar(c).category()) {
  case QChar::Punctuation_Connector:
  case QChar::Punctuation_Dash:
  case QChar::Punctuation_Open:
  case QChar::Punctuation_Close:
  case QChar::Punctuation_InitialQuote:
  case QChar::Punctuation_FinalQuote:
  case QChar::Punctuation_Other:
  case QChar::Separator_Space:
  case QChar::Separator_Line:
  case QChar::Separator_Paragraph:
    return true;
  default:
    return false;
  }
}

void linkAfter(KLTRun* run, KLTRun* added)
{
  added->prev = run;
  added->next = run->next;
  if (run->next) run->next->prev = added;
  run->next = added;
}

// The constructor measures at the default size, before the copied size is set, so the new run's
// metrics are stale until the caller measures it.
KLTRun* newLike(const KLTRun* run)
{
  auto* r = new KLTRun(run->m_font, QString(), run->direction);
  r->size = run->size;
  return r;
}

} // namespace

bool KLTIsRightToLeft(int32_t d) { return d == 1 || d == 13 || d == 14 || d == 15; }

KLTRun::KLTRun(KLTFont* font, const QString& text, int32_t dir) : direction(dir)
{
  reserve(16);
  m_font = font;
  if (m_font) m_font->take();
  measure();
  if (!text.isNull()) setText(text);
}

KLTRun::~KLTRun()
{
  delete[] chars;
  delete[] positions;
  delete[] selected;
  if (m_font) m_font->release();
}

// Grows the three parallel arrays together and never shrinks them. Only the first length entries
// are copied; the rest stay uninitialised, so whoever raises length must fill them. Capacity is
// rounded up to a multiple of four: a request for 17 gives 20.
void KLTRun::reserve(uint32_t n)
{
  if (n <= capacity) return;
  n = roundUp4(n);
  auto* c = new char16_t[n];
  auto* p = new float[n];
  auto* s = new uint8_t[n];
  if (length) {
    std::memcpy(c, chars, length * sizeof *c);
    std::memcpy(p, positions, length * sizeof *p);
    std::memcpy(s, selected, length);
  }
  delete[] chars;
  delete[] positions;
  delete[] selected;
  chars = c;
  positions = p;
  selected = s;
  capacity = n;
}

void KLTRun::setText(const QString& text)
{
  reserve(uint32_t(text.size()));
  length = uint32_t(text.size());
  if (length) std::memcpy(chars, text.utf16(), length * sizeof(char16_t));
  std::fill(selected, selected + length, 0);
  std::fill(positions, positions + length, 0.0f);
  measure();
}

// Replacing keeps the character's selection flag and does not change length; at the end of the run
// there is nothing to replace, so the character is inserted instead. An index past the end
// appends.
void KLTRun::insertChar(uint32_t index, char16_t c, bool replace, bool measureNow)
{
  if (replace && index < length) {
    chars[index] = c;
    if (measureNow) measure();
    return;
  }
  index = std::min(index, length);
  // Growing by 32 extra places spares a reallocation on each keystroke: a full run of 16 goes to
  // 48.
  if (length == capacity) reserve(length + 32);
  std::memmove(chars + index + 1, chars + index, (length - index) * sizeof *chars);
  std::memmove(positions + index + 1, positions + index, (length - index) * sizeof *positions);
  std::memmove(selected + index + 1, selected + index, length - index);
  chars[index] = c;
  selected[index] = 0;
  positions[index] = 0;
  ++length;
  if (measureNow) measure();
}

void KLTRun::removeChar(uint32_t index)
{
  if (index >= length) return;
  std::memmove(chars + index, chars + index + 1, (length - index - 1) * sizeof *chars);
  std::memmove(positions + index, positions + index + 1, (length - index - 1) * sizeof *positions);
  std::memmove(selected + index, selected + index + 1, length - index - 1);
  --length;
  measure();
}

void KLTRun::setFont(KLTFont* font)
{
  // The new font is taken before the old one is released, so setting the same font again cannot
  // drop its last use in between.
  if (font) font->take();
  if (m_font) m_font->release();
  m_font = font;
  measure();
}

void KLTRun::measure()
{
  if (!m_font) {
    width = ascent = descent = 0;
    std::fill(positions, positions + length, 0.0f);
    return;
  }
  m_font->measure(size, 0, 0, &width, &ascent, &descent, kerning, chars, positions, int(length));
}

// This run keeps the characters before index and the new one gets the rest with their selection
// flags. Positions are not copied, so with measureNow false both runs must be measured before they
// are drawn. Splitting "abcd" at 2 with makeGap gives "ab", an empty run and "cd".
KLTRun* KLTRun::split(uint32_t index, bool makeGap, bool measureNow)
{
  const uint32_t old = length;
  index = std::min(index, length);
  KLTRun* t = newLike(this);
  const uint32_t moved = length - index;
  t->reserve(moved);
  if (moved) {
    std::memcpy(t->chars, chars + index, moved * sizeof *chars);
    std::memcpy(t->selected, selected + index, moved);
  }
  t->length = moved;
  length = index;
  linkAfter(this, t);
  if (measureNow) {
    measure();
    t->measure();
  }
  if (!makeGap) return t;
  // At either end one half is already empty and serves as the gap, so no third run is made. At
  // index 0 that is this run, its text having moved to t.
  if (index == 0) return this;
  if (index >= old) return t;
  KLTRun* g = newLike(this);
  linkAfter(this, g);
  return g;
}

// Only the neighbours' links are patched, not the owning line's head pointer, so this run must not
// be the line's first. The pointer to it is dead on return.
void KLTRun::mergeInto(KLTRun* previous)
{
  previous->reserve(previous->length + length);
  if (length) {
    std::memcpy(previous->chars + previous->length, chars, length * sizeof *chars);
    std::memcpy(previous->selected + previous->length, selected, length);
  }
  previous->length += length;
  previous->measure();
  if (prev) prev->next = next;
  if (next) next->prev = prev;
  delete this;
}

int KLTRun::countSelected(int* first, int* last) const
{
  int n = 0, f = -1, l = -1;
  for (uint32_t i = 0; i < length; ++i) {
    if (!selected[i]) continue;
    if (f < 0) f = int(i);
    l = int(i);
    ++n;
  }
  if (first) *first = f;
  if (last) *last = l;
  return n;
}

// The result tells whether the flag really changed; an index out of range changes nothing and
// gives false.
bool KLTRun::setSelected(uint32_t index, bool flag)
{
  if (index >= length || bool(selected[index]) == flag) return false;
  selected[index] = flag;
  return true;
}

void KLTRun::selectAll(bool flag) { std::fill(selected, selected + length, uint8_t(flag)); }

void KLTRun::draw(KLPicture* picture, double px, double baseline, double shear, double angle)
{
  if (!picture || !picture->Pixels32) return;
  if (m_font) m_font->draw(picture, size, shear, angle, px + x, baseline + y, kerning, chars, int(length));
  const int W = picture->Width, H = picture->Height;
  // Rows count upward from the baseline, so top is the larger number. With baseline 10, ascent 20
  // and descent -5, rows 5 to 29 are inverted, cut to the picture's height.
  const int top = std::min(H, int(ascent + y + baseline));
  const int bottom = std::max(0, int(descent + y + baseline));
  int start = int(px + x);
  for (uint32_t i = 0; i < length; ++i) {
    const int end = int(px + positions[i] + x + 0.5);
    if (selected[i]) {
      const int c0 = std::max(start, 0), c1 = std::min(end, W);
      for (int row = bottom; row < top; ++row) {
        uint8_t* p = picture->Pixels32 + (size_t(row) * size_t(W)) * 4;
        for (int c = c0; c < c1; ++c) p[size_t(c) * 4 + 3] = uint8_t(255 - p[size_t(c) * 4 + 3]);
      }
    }
    if (end >= W) break;
    start = end;
  }
}

QString KLTRun::text() const { return QString::fromUtf16(chars, qsizetype(length)); }

KLTCharline::KLTCharline() : KLTCharline(new KLTRun(KLTFontList(), QString(), 0)) {}

KLTCharline::KLTCharline(KLTRun* first) : runs(first) { updateMetrics(); }

KLTCharline::~KLTCharline()
{
  while (runs) {
    KLTRun* n = runs->next;
    delete runs;
    runs = n;
  }
}

// An index on the border of two runs belongs to the start of the later one. With runs of 3 and 2
// characters, index 3 gives the second run at offset 0, while 5 or more gives its end, offset 2.
// Null comes back only when the line has no runs.
KLTRun* KLTCharline::findRun(uint32_t index, uint32_t* offset) const
{
  for (KLTRun* r = runs; r; r = r->next) {
    if (index < r->length) {
      if (offset) *offset = index;
      return r;
    }
    index -= r->length;
    if (!r->next) {
      if (offset) *offset = r->length;
      return r;
    }
  }
  if (offset) *offset = 0;
  return nullptr;
}

// Gives the same answer as findRun(), but starts from the last run used when index is not before
// it. start never passes index, so the unsigned subtraction cannot wrap. normalize() and
// removeRun() drop the hint because they may delete the run it points to.
KLTRun* KLTCharline::findFromHint(uint32_t index, uint32_t* offset)
{
  KLTRun* r = runs;
  uint32_t start = 0;
  if (m_hint && m_hintStart <= index) {
    r = m_hint;
    start = m_hintStart;
  }
  for (; r; r = r->next) {
    if (index - start < r->length || !r->next) break;
    start += r->length;
  }
  if (!r) return nullptr;
  m_hint = r;
  m_hintStart = start;
  *offset = std::min(index - start, r->length);
  return r;
}

// Takes the line out of the list without deleting it. The caller's pointers are moved on first,
// while next and prev still hold; the current line becomes the following one, or the previous one
// at the end of the document.
void KLTCharline::unlink(KLTCharline** first, KLTCharline** current)
{
  if (first && *first == this) *first = next;
  if (current && *current == this) *current = next ? next : prev;
  if (prev) prev->next = next;
  if (next) next->prev = prev;
  next = prev = nullptr;
}

uint32_t KLTCharline::length() const
{
  uint32_t n = 0;
  for (KLTRun* r = runs; r; r = r->next) n += r->length;
  return n;
}

double KLTCharline::caretX(uint32_t index) const
{
  uint32_t offset = 0;
  KLTRun* r = findRun(index, &offset);
  if (!r) return 0;
  if (offset >= r->length) return r->x + r->width;
  return r->positions[offset] + r->x;
}

bool KLTCharline::isSelected(uint32_t index) const
{
  uint32_t offset = 0;
  KLTRun* r = findRun(index, &offset);
  // findRun() may return an offset equal to the run's length, which has no flag to read.
  return r && offset < r->length && r->selected[offset];
}

bool KLTCharline::setSelected(uint32_t index, bool flag)
{
  uint32_t offset = 0;
  KLTRun* r = findRun(index, &offset);
  return r && r->setSelected(offset, flag);
}

int KLTCharline::countSelected(int* first, int* last) const
{
  int n = 0, f = -1, l = -1;
  for (KLTRun* r = runs; r; r = r->next) {
    int rf, rl;
    const int k = r->countSelected(&rf, &rl);
    if (!k) continue;
    if (f < 0) f = rf;
    l = rl;
    n += k;
  }
  if (first) *first = f;
  if (last) *last = l;
  return n;
}

void KLTCharline::selectAll(bool flag)
{
  for (KLTRun* r = runs; r; r = r->next) r->selectAll(flag);
}

void KLTCharline::updateMetrics()
{
  width = ascent = descent = 0;
  for (KLTRun* r = runs; r; r = r->next) {
    r->x = width;
    r->y = 0;
    width += r->width;
    ascent = std::max(ascent, r->ascent);
    descent = std::min(descent, r->descent);
  }
}

// Joins neighbours of equal style and drops empty runs. The last run is kept even when empty, so a
// line that had a run still has one to carry the style for the next character typed.
void KLTCharline::normalize()
{
  m_hint = nullptr;
  KLTRun* a = runs;
  while (a && a->next) {
    KLTRun* b = a->next;
    if (a->m_font == b->m_font && a->size == b->size && a->direction == b->direction) {
      b->mergeInto(a);
      // Stay on the same run, since the one that now follows it may match as well.
      continue;
    }
    if (a->length == 0) removeRun(a);
    a = b;
  }
  updateMetrics();
}

int KLTCharline::insertChar(uint32_t index, char16_t c, bool replace, KLTFont* font, double size)
{
  return insert(index, c, replace, font, size, false);
}

int KLTCharline::insertStyled(uint32_t index, char16_t c, KLTFont* font, double size)
{
  return insert(index, c, false, font, size, true);
}

void KLTCharline::finish()
{
  // Runs filled by insertStyled() have no valid metrics, and normalize() measures only those it
  // merges, so all are measured first.
  for (KLTRun* r = runs; r; r = r->next) r->measure();
  normalize();
}

// Puts the character into the run found if direction, font and size agree, otherwise into a gap
// run split off for it. Typing "1" after "ab" opens a new run, as digits have their own direction
// value. No textChanged() is emitted here, unlike in removeChar() and setStyle().
int KLTCharline::insert(uint32_t index, char16_t c, bool replace, KLTFont* font, double size,
                        bool styled)
{
  uint32_t offset = 0;
  KLTRun* r = styled ? findFromHint(index, &offset) : findRun(index, &offset);
  if (!r) return 0;
  int32_t dir = QChar(c).direction();
  if (neutral(c)) dir = r->direction;
  const int result = KLTIsRightToLeft(dir) ? 0 : 1;
  // A negative size is compared as a real style only for styled insertion; otherwise it counts as
  // "keep the run's size".
  const bool sameSize = styled ? (size == 0 || size == r->size) : (size <= 0 || size == r->size);
  if (dir == r->direction && (!font || font == r->m_font) && sameSize) {
    r->insertChar(offset, c, replace, !styled);
  } else {
    KLTRun* g = r->length == 0 ? r : r->split(offset, true, !styled);
    g->direction = dir;
    if (size != 0) g->size = size;
    if (font && font != g->m_font)
      g->setFont(font); // measures, an empty run
    else if (!styled)
      g->measure();
    g->insertChar(0, c, false, !styled);
  }
  if (!styled) updateMetrics();
  return result;
}

void KLTCharline::removeChar(uint32_t index)
{
  uint32_t offset = 0;
  if (KLTRun* r = findRun(index, &offset)) r->removeChar(offset);
  normalize();
  emit textChanged();
}

// Hands the whole chain over to the target, leaving this line without runs, so its destructor has
// nothing to free.
void KLTCharline::appendLine(KLTCharline* target)
{
  if (!target || !runs) return;
  KLTRun* tail = target->runs;
  while (tail && tail->next) tail = tail->next;
  if (tail) {
    tail->next = runs;
    runs->prev = tail;
  } else {
    target->runs = runs;
  }
  runs = nullptr;
  target->normalize();
}

KLTCharline* KLTCharline::splitAt(uint32_t index)
{
  uint32_t offset = 0;
  KLTRun* r = findRun(index, &offset);
  if (!r) return nullptr;
  KLTRun* moved;
  if (r->length) {
    moved = r->split(offset, false);
  } else {
    moved = newLike(r);
    linkAfter(r, moved);
  }
  // The moved run still leads all later runs, so cutting this one link passes the rest of the
  // chain to the new line, which then owns it.
  r->next = nullptr;
  moved->prev = nullptr;
  auto* line = new KLTCharline(moved);
  line->advance = advance;
  line->alignment = alignment;
  normalize();
  line->normalize();
  return line;
}

void KLTCharline::setStyle(bool all, KLTFont* font, double size)
{
  auto restyle = [&](KLTRun* r) {
    // The size goes in first because setFont() measures with it.
    if (size != 0) r->size = size;
    if (font && font != r->m_font)
      r->setFont(font);
    else
      r->measure();
  };
  if (all) {
    for (KLTRun* r = runs; r; r = r->next) restyle(r);
  } else {
    for (KLTRun* r = runs; r;) {
      int f, l;
      if (!r->countSelected(&f, &l)) {
        r = r->next;
        continue;
      }
      const uint32_t uf = uint32_t(f), ul = uint32_t(l);
      KLTRun* styled = r;
      KLTRun* after = r;
      if (uf == 0 && ul + 1 == r->length) {
        // the whole run
      } else if (uf == 0) {
        after = r->split(ul + 1, false);
      } else if (ul + 1 == r->length) {
        styled = after = r->split(uf, false);
      } else {
        // With "cd" selected in "abcdef", first is 2 and last is 3: the first split leaves "cdef",
        // the second cuts it after 3 - 2 + 1 = 2 characters, and only "cd" is restyled.
        styled = r->split(uf, false);
        after = styled->split(ul - uf + 1, false);
      }
      restyle(styled);
      // Whatever lies in after beyond the styled part holds no selected character, so the walk can
      // skip it.
      r = after->next;
    }
  }
  normalize();
  emit textChanged();
}

// Leaves the line's metrics as they were; the caller updates them.
void KLTCharline::removeRun(KLTRun* run)
{
  if (!run) return;
  m_hint = nullptr;
  if (runs == run) runs = run->next;
  if (run->prev) run->prev->next = run->next;
  if (run->next) run->next->prev = run->prev;
  delete run;
}

// Line widths must be current. The first baseline is y itself, and each later line drops by its
// own advance: from 100, an advance of 24 gives 76. With a widest line of 100, a line of 60 shifts
// by 40 when right-aligned and by 20 when centred.
double KLTLayout(KLTCharline* first, double x, double y)
{
  double maxWidth = 0;
  for (KLTCharline* l = first; l; l = l->next) maxWidth = std::max(maxWidth, l->width);
  double baseline = y;
  for (KLTCharline* l = first; l; l = l->next) {
    if (l != first) baseline -= l->advance;
    l->baseline = baseline;
    double shift = 0;
    if (l->alignment == 1)
      shift = maxWidth - l->width;
    else if (l->alignment == 2)
      shift = (maxWidth - l->width) / 2;
    l->xShift = shift + x;
  }
  return maxWidth;
}

void KLTFreeLines(KLTCharline* first)
{
  while (first) {
    KLTCharline* n = first->next;
    delete first;
    first = n;
  }
}
