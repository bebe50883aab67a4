// The key/curve editor's rules.
#include "klpolyedit.h"

#include "core/klcore.h"
#include "klctrlrules.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

namespace {

bool selected(const KLKf* k) { return k->flags & POLY_SELECTED; }

// Accepts a null curve, for which f is not called. The next pointer is read after f returns, so f
// must not free the key it is given; deleteSelKeys walks the list itself for that reason.
template <typename F> void forKeys(const KLCurve* c, F f)
{
  for (KLKf* k = c ? c->first : nullptr; k; k = k->next) f(k);
}

// Passes of the move limit; conflicting limits (a key already outside them)
// could otherwise push the move back and forth for good.
constexpr int kClampPasses = 64;
// Labels and ticks of one picture at most; a range far from zero whose steps
// no longer change the value would otherwise never end.
constexpr int kMostMarks = 4096;

} // namespace

// Maps seconds onto the key axis, where the clip runs from 0 to 1. With a clip from 2 to 6, second
// 3 gives 0.25. Times outside the clip are not clamped, and a clip without length returns the
// seconds unchanged.
double PolyCurveEntry::keyTime(double seconds) const
{
  const double span = clipEnd - clipStart;
  return span != 0 ? (seconds - clipStart) / span : seconds;
}

// ---------------------------------------------------------------- entries

PolyEdit::~PolyEdit()
{
  while (head) {
    PolyCurveEntry* next = head->next;
    delete head;
    head = next;
  }
}

// Safe to repeat for the same curve: an entry that exists keeps its name, flags and place in the
// list, and takes over the callback and any recognised kind. A new entry goes in at the head,
// which makes it the front curve.
PolyCurveEntry* PolyEdit::addParameterCurves(KLCurve* curve, const QString& name, const char*, const char* kind,
                                             PolyEditCallback callback, void* callbackOwner)
{
  PolyCurveEntry* e = findEntry(curve);
  if (!e) {
    e = new PolyCurveEntry;
    e->owner = owner;
    e->curve = curve;
    e->name = name;
    e->flags = curve && (curve->flags & KL_CURVE_HIDDEN) ? 6 : 7;
    e->next = head;
    if (head) head->prev = e;
    head = e;
  }
  const QString k = QString::fromLatin1(kind ? kind : "").toLower();
  if (k == QLatin1String("rgbcolor")) {
    e->scaleKind = 2;
  } else if (k == QLatin1String("angle")) {
    e->scaleKind = 4;
    // Without these two bits clampMove and insertKeyAt no longer hold the values between lowLimit
    // and highLimit, so an angle can run past its nominal range.
    e->flags &= ~uint32_t(PolyCurveEntry::LimitBelow | PolyCurveEntry::LimitAbove);
  }
  e->callback = callback;
  e->callbackOwner = callbackOwner;
  return e;
}

// The entry keeps its place, name, colours, ranges and callback; only the curve behind it changes.
// Null means oldCurve had no entry.
PolyCurveEntry* PolyEdit::replaceCurve(KLCurve* oldCurve, KLCurve* newCurve)
{
  PolyCurveEntry* e = findEntry(oldCurve);
  if (e) e->curve = newCurve;
  return e;
}

// A positive mode shows, zero hides and a negative one toggles. The result is the entry only if it
// ends up visible, so null can mean either hidden or unknown.
PolyCurveEntry* PolyEdit::setCurveVisible(KLCurve* curve, int mode)
{
  PolyCurveEntry* e = findEntry(curve);
  if (!e) return nullptr;
  const bool show = mode > 0 || (mode < 0 && !e->visible());
  if (show != e->visible()) {
    if (show) {
      e->flags |= PolyCurveEntry::Visible;
    } else {
      e->flags &= ~uint32_t(PolyCurveEntry::Visible);
    }
    setCurveHidden(curve, !show);
    if (repaint) repaint();
  }
  return e->visible() ? e : nullptr;
}

void PolyEdit::setCurveColors(KLCurve* curve, const QColor& a, const QColor& b, const QColor& c)
{
  if (PolyCurveEntry* e = findEntry(curve)) {
    e->colour[0] = a;
    e->colour[1] = b;
    e->colour[2] = c;
  }
}

void PolyEdit::setCurveColor(KLCurve* curve, const QColor& a) { setCurveColors(curve, a, Qt::black, Qt::black); }

// Resets the limits to the full 0 to 1, so setCurveLimits has to be called after this, not before.
void PolyEdit::setCurveRanges(KLCurve* curve, double clipStart, double clipEnd, double minimum, double maximum)
{
  if (PolyCurveEntry* e = findEntry(curve)) {
    e->clipStart = clipStart;
    e->clipEnd = clipEnd;
    e->minimum = minimum;
    e->maximum = maximum;
    e->lowLimit = 0;
    e->highLimit = 1.0;
  }
}

// Limits are stored as fractions of the entry's range, the same unit the key values use: with a
// range of 10 to 20, a low limit of 12 becomes 0.2. An empty range is refused because it would
// divide by zero.
void PolyEdit::setCurveLimits(KLCurve* curve, double low, double high)
{
  PolyCurveEntry* e = findEntry(curve);
  if (!e || e->maximum == e->minimum) return;
  e->lowLimit = (low - e->minimum) / (e->maximum - e->minimum);
  e->highLimit = (high - e->minimum) / (e->maximum - e->minimum);
}

PolyCurveEntry* PolyEdit::findEntry(const KLCurve* curve) const
{
  for (PolyCurveEntry* e = head; e; e = e->next)
    if (e->curve == curve) return e;
  return nullptr;
}

PolyCurveEntry* PolyEdit::firstVisibleEntry() const
{
  for (PolyCurveEntry* e = head; e; e = e->next)
    if (e->visible()) return e;
  return nullptr;
}

// The search includes `from` itself, and a null `from` starts at the head. A caller that continues
// with e->next must therefore check it for null first, or the search begins again.
PolyCurveEntry* PolyEdit::firstSelectedEntry(PolyCurveEntry* from, bool visibleOnly) const
{
  for (PolyCurveEntry* e = from ? from : head; e; e = e->next) {
    if (visibleOnly && !e->visible()) continue;
    for (KLKf* k = e->curve ? e->curve->first : nullptr; k; k = k->next)
      if (selected(k)) return e;
  }
  return nullptr;
}

PolyCurveEntry* PolyEdit::tail() const
{
  PolyCurveEntry* e = head;
  while (e && e->next) e = e->next;
  return e;
}

// What is counted depends on `what`: 0 entries, 1 keys, 2 selected keys, 3 entries holding at
// least one selected key. A key counts once however many of its components are selected.
int PolyEdit::countKeys(int what, bool visibleOnly) const
{
  int n = 0;
  for (PolyCurveEntry* e = head; e; e = e->next) {
    if (visibleOnly && !e->visible()) continue;
    if (what == 0) {
      ++n;
      continue;
    }
    bool any = false;
    forKeys(e->curve, [&](KLKf* k) {
      if (what == 1) ++n;
      else if (selected(k)) {
        any = true;
        if (what == 2) ++n;
      }
    });
    if (what == 3 && any) ++n;
  }
  return n;
}

// List order is also search order: the head is the curve hit tests try first and the one whose
// units the value scale shows. After the early return e is not the head, so the list is not empty
// and head can be dereferenced.
void PolyEdit::bringToFront(PolyCurveEntry* e)
{
  if (!e || e == head) return;
  if (e->prev) e->prev->next = e->next;
  if (e->next) e->next->prev = e->prev;
  e->prev = nullptr;
  e->next = head;
  head->prev = e;
  head = e;
}

// ---------------------------------------------------------------- selection

void PolyEdit::clearSelection()
{
  KLLocker lock;
  for (PolyCurveEntry* e = head; e; e = e->next) forKeys(e->curve, [](KLKf* k) { k->flags &= ~POLY_SELECTED; });
}

// Refreshes the extents that move, showsGuides and setValueRange read, so it must run again after
// keys or the selection change. Hidden entries do not count.
void PolyEdit::computeBounds()
{
  // The overall extent starts as 0 to 1 and can only grow from there. The selected extents start
  // inverted, so with nothing selected the maximum stays far below the minimum, which showsGuides
  // uses as its test.
  valueExtent[0] = 0;
  valueExtent[1] = 1.0;
  selectedValueExtent[0] = selectedTimeExtent[0] = 3e37;
  selectedValueExtent[1] = selectedTimeExtent[1] = -1e37;
  for (PolyCurveEntry* e = head; e; e = e->next) {
    if (!e->visible()) continue;
    const int n = e->components();
    forKeys(e->curve, [&](KLKf* k) {
      for (int c = 0; c < n; ++c) {
        valueExtent[0] = std::min(valueExtent[0], k->value[c]);
        valueExtent[1] = std::max(valueExtent[1], k->value[c]);
        if (k->flags & polySelectBit(c)) {
          selectedValueExtent[0] = std::min(selectedValueExtent[0], k->value[c]);
          selectedValueExtent[1] = std::max(selectedValueExtent[1], k->value[c]);
        }
      }
      if (selected(k)) {
        selectedTimeExtent[0] = std::min(selectedTimeExtent[0], k->time);
        selectedTimeExtent[1] = std::max(selectedTimeExtent[1], k->time);
      }
    });
  }
}

// Shrinks a proposed move until every selected key on a visible curve stays between its unselected
// neighbours and its value limits. Each correction restarts the scan, because the new dt or dv may
// break the limit of a key already passed. With a key at 0.5, an unselected neighbour at 0.6 and a
// dt of 0.3, dt becomes 0.1.
void PolyEdit::clampMove(double* dt, double* dv) const
{
  for (int pass = 0; pass < kClampPasses; ++pass) {
    bool changed = false;
    for (PolyCurveEntry* e = head; e && !changed; e = e->next) {
      if (!e->visible()) continue;
      const int n = e->components();
      for (KLKf* k = e->curve ? e->curve->first : nullptr; k && !changed; k = k->next) {
        if (!selected(k)) continue;
        // A selected neighbour sets no limit because it moves by the same dt, which preserves
        // their order; the bound is then the end of the 0 to 1 axis.
        const double lower = k->prev && !selected(k->prev) ? k->prev->time : 0;
        const double upper = k->next && !selected(k->next) ? k->next->time : 1.0;
        if (k->time + *dt < lower) {
          *dt = lower - k->time;
          changed = true;
        } else if (k->time + *dt > upper) {
          *dt = upper - k->time;
          changed = true;
        }
        for (int c = 0; c < n && !changed; ++c) {
          if (!(k->flags & polySelectBit(c))) continue;
          if ((e->flags & PolyCurveEntry::LimitBelow) && k->value[c] + *dv < e->lowLimit) {
            *dv = e->lowLimit - k->value[c];
            changed = true;
          } else if ((e->flags & PolyCurveEntry::LimitAbove) && k->value[c] + *dv > e->highLimit) {
            *dv = e->highLimit - k->value[c];
            changed = true;
          }
        }
      }
    }
    // A pass without a correction has checked all the limits against the same dt and dv, so the
    // move is final.
    if (!changed) return;
  }
  // Limits that cannot all hold: the keys stay where they are.
  *dt = 0;
  *dv = 0;
}

// The bits of `what` choose the parts to apply: 1 time, 2 value, 4 tension, 8 continuity, 16 bias.
// Time and value are offsets, the other three replace what was there. Nothing is limited here, so
// the caller runs clampMove first to keep the keys in order.
void PolyEdit::moveSelected(double dt, double dv, double tension, double continuity, double bias, int what)
{
  std::vector<PolyCurveEntry*> touched;
  {
    KLLocker lock;
    for (PolyCurveEntry* e = head; e; e = e->next) {
      if (!e->visible()) continue;
      const int n = e->components();
      bool any = false;
      forKeys(e->curve, [&](KLKf* k) {
        if (!selected(k)) return;
        any = true;
        if (what & 1) k->time += dt;
        if (what & 2)
          for (int c = 0; c < n; ++c)
            if (k->flags & polySelectBit(c)) k->value[c] += dv;
        if (what & 4) k->tension = tension;
        if (what & 8) k->continuity = continuity;
        if (what & 16) k->bias = bias;
      });
      if (any) touched.push_back(e);
    }
  }
  // Listeners run after the lock's scope has ended: once for each touched curve, then once for the
  // whole change.
  for (PolyCurveEntry* e : touched)
    if (itemChanged) itemChanged(e->curve);
  if (!touched.empty() && itemsChanged) itemsChanged();
}

// Adds to the present selection and returns the number of components hit, not keys. The corners
// may come in any order. The upper bounds are exclusive, so a rectangle without width or height
// selects nothing.
int PolyEdit::selectInRect(double ta, double va, double tb, double vb)
{
  const double t0 = std::min(ta, tb), t1 = std::max(ta, tb);
  const double v0 = std::min(va, vb), v1 = std::max(va, vb);
  int n = 0;
  KLLocker lock;
  for (PolyCurveEntry* e = head; e; e = e->next) {
    if (!e->visible()) continue;
    const int comps = e->components();
    forKeys(e->curve, [&](KLKf* k) {
      if (k->time < t0 || k->time >= t1) return;
      for (int c = 0; c < comps; ++c)
        if (k->value[c] >= v0 && k->value[c] < v1) {
          k->flags |= polySelectBit(c);
          ++n;
        }
    });
  }
  return n;
}

// ---------------------------------------------------------------- commands

QString PolyEdit::commandText() { return QCoreApplication::translate("Polydia", "Edit parameter(s)"); }

// With endEdit set, the repaint, itemsChanged and endOfEditing follow even for an empty list.
// Callers invoke this outside their lock scope.
void PolyEdit::changed(const std::vector<PolyCurveEntry*>& entries, bool endEdit)
{
  for (PolyCurveEntry* e : entries)
    if (itemChanged) itemChanged(e->curve);
  if (!endEdit) return;
  if (repaint) repaint();
  if (itemsChanged) itemsChanged();
  if (endOfEditing) endOfEditing(commandText());
}

void PolyEdit::deleteSelKeys()
{
  std::vector<PolyCurveEntry*> touched;
  {
    KLLocker lock;
    for (PolyCurveEntry* e = head; e; e = e->next) {
      if (!e->visible() || !e->curve) continue;
      bool lost = false;
      // Freeing a key changes the list, so the search starts again from the first key each time. A
      // key without neighbours is no victim, which means a curve keeps at least one key: of three
      // selected keys, the first two go and the third stays.
      for (;;) {
        KLKf* victim = nullptr;
        for (KLKf* k = e->curve->first; k && !victim; k = k->next)
          if (selected(k) && (k->prev || k->next)) victim = k;
        if (!victim) break;
        KLKfFree(victim);
        lost = true;
      }
      if (lost) touched.push_back(e);
    }
  }
  changed(touched, !touched.empty());
}

// Edits one entry, the first in the list with a selected key, whether visible or not. The callback
// receives that key's values and may change them in place; if it returns false, nothing is
// written. Otherwise all three values go to every selected key of the curve.
void PolyEdit::editSelKeys()
{
  PolyCurveEntry* e = firstSelectedEntry(nullptr, false);
  if (!e || !e->callback) return;
  KLKf* first = e->curve->first;
  while (first && !selected(first)) first = first->next;
  double triple[3] = {first->value[0], first->value[1], first->value[2]};
  if (!e->callback(e->callbackOwner, triple)) return;
  {
    KLLocker lock;
    forKeys(e->curve, [&](KLKf* k) {
      if (selected(k)) std::copy(triple, triple + 3, k->value);
    });
  }
  changed({}, true);
}

// Each table row holds tension, continuity and bias. Shape 0 sets continuity to 1, shape 1 clears
// all three, and shapes 2 and 3 set bias to -1 and 1. Numbers outside 0 to 3 are clamped, so 7
// acts as 3.
void PolyEdit::keyShape(int shape, double* tension, double* continuity, double* bias)
{
  static const double table[4][3] = {{0, 1, 0}, {0, 0, 0}, {0, 0, -1}, {0, 0, 1}};
  const double* s = table[std::clamp(shape, 0, 3)];
  *tension = s[0];
  *continuity = s[1];
  *bias = s[2];
}

void PolyEdit::setKeyShape(int shape)
{
  double t, c, b;
  keyShape(shape, &t, &c, &b);
  std::vector<PolyCurveEntry*> touched;
  {
    KLLocker lock;
    for (PolyCurveEntry* e = head; e; e = e->next) {
      if (!e->visible()) continue;
      bool any = false;
      forKeys(e->curve, [&](KLKf* k) {
        if (!selected(k)) return;
        k->tension = t;
        k->continuity = c;
        k->bias = b;
        any = true;
      });
      if (any) touched.push_back(e);
    }
  }
  changed(touched, !touched.empty());
}

// Gives the curve's name when one visible curve has selected keys and a general word when several
// do. With none it returns a null string, which release takes as nothing to report.
QString PolyEdit::dragText() const
{
  PolyCurveEntry* first = firstSelectedEntry(nullptr, true);
  if (!first) return {};
  if (first->next && firstSelectedEntry(first->next, true)) return QCoreApplication::translate("PolyCurves", "Parameters");
  return first->name;
}

// ---------------------------------------------------------------- view

int PolyView::X(double t) const
{
  // The drawing area leaves two pixels free on either side, hence w - 4 and the offset of 2. With
  // w = 104 and a view of 0 to 1, time 0.5 lands on column 52.
  if (!usable()) return 2;
  return int((w - 4) * (t - t0) / (t1 - t0) + 2);
}

int PolyView::Y(double v) const
{
  // Rows grow downwards while values grow upwards: with h = 104 and a view of 0 to 1, value 0.25
  // lands on row 77, and V(77) gives 0.25 back.
  if (!usable()) return h - 2;
  return int(h - 2 - (h - 4) * (v - lo) / (hi - lo));
}

// Inverse of X apart from the fraction X cuts off. Columns outside the area give times outside t0
// to t1, so callers have to limit the result themselves.
double PolyView::T(int x) const
{
  if (!usable()) return t0;
  return t0 + (t1 - t0) * (x - 2) / (w - 4);
}

double PolyView::V(int y) const
{
  if (!usable()) return lo;
  return lo + (h - 2 - y) * (hi - lo) / (h - 4);
}

// ---------------------------------------------------------------- area

KLKf* PolyArea::hitKeyAt(double t, double v)
{
  // A hit stores the key and component in hitKey and hitComponent, which a later drag uses; a miss
  // leaves both as they were. The front curve is tried first, so it wins where keys overlap.
  if (!view.usable()) return nullptr;
  // The reach of 3.5 pixels is converted to time and value units, so it stays the same on screen
  // at any zoom. With w = 104 and a time span of 1 it is 0.035.
  const double dt = (view.t1 - view.t0) * 3.5 / (view.w - 4);
  const double dv = (view.hi - view.lo) * 3.5 / (view.h - 4);
  for (PolyCurveEntry* e = edit->head; e; e = e->next) {
    if (!e->visible()) continue;
    const int n = e->components();
    for (KLKf* k = e->curve ? e->curve->first : nullptr; k; k = k->next) {
      if (std::fabs(k->time - t) > std::fabs(dt)) continue;
      for (int c = 0; c < n; ++c)
        if (std::fabs(k->value[c] - v) <= std::fabs(dv)) {
          hitKey = k;
          hitComponent = c;
          return k;
        }
    }
  }
  return nullptr;
}

// Samples the curve in the five columns around x and accepts a point closer than 3 pixels. With
// `rear` set the search starts at the tail and finds the backmost curve there. On a miss
// *component is left alone.
PolyCurveEntry* PolyArea::curveAt(int x, int y, int* component, bool rear) const
{
  if (!view.usable()) return nullptr;
  for (PolyCurveEntry* e = rear ? edit->tail() : edit->head; e; e = rear ? e->prev : e->next) {
    if (!e->visible() || !e->curve) continue;
    const int n = e->components();
    for (int i = -2; i <= 2; ++i) {
      double v[3];
      KLCurveEval(e->curve, view.T(x + i), v);
      for (int c = 0; c < n; ++c) {
        const double d = view.Y(v[c]) - y;
        if (std::sqrt(double(i * i) + d * d) < 3.0) {
          if (component) *component = c;
          return e;
        }
      }
    }
  }
  return nullptr;
}

// A y of -1 skips the hit test and uses the front curve with component 0. The new key takes the
// curve's own values at that time, held to the entry's limits, and becomes the whole selection.
bool PolyArea::insertKeyAt(int x, int y)
{
  if (!view.usable()) return false;
  const double t = view.T(x);
  int c = 0;
  PolyCurveEntry* e = y == -1 ? edit->head : curveAt(x, y, &c);
  if (!e || !e->curve) return false;
  KLKf* k;
  {
    KLLocker lock;
    // clearSelection takes the lock again while it is held here, so KLLocker has to allow nesting
    // in one thread.
    edit->clearSelection();
    double v[3];
    KLCurveEval(e->curve, t, v);
    for (double& value : v) {
      if (e->flags & PolyCurveEntry::LimitBelow) value = std::max(value, e->lowLimit);
      if (e->flags & PolyCurveEntry::LimitAbove) value = std::min(value, e->highLimit);
    }
    k = KLKfSet(e->curve, t, e->components(), v[0], v[1], v[2]);
    if (!k) return false;
    k->flags |= polySelectBit(c);
  }
  hitKey = k;
  hitComponent = c;
  edit->computeBounds();
  if (edit->itemChanged) edit->itemChanged(e->curve);
  return true;
}

// The view is kept in fractions; the scale shows them in the front curve's own units. It must
// therefore be told again whenever the view's value range or the front curve changes.
void PolyArea::tellScale()
{
  PolyCurveEntry* e = edit->head;
  if (e && scaleRange) scaleRange(e->scaleKind, e->real(view.lo), e->real(view.hi));
}

// Takes a and b in the front curve's units; b below a asks for a fit to all visible values
// instead. For a curve ranging from 0 to 255, 51 and 102 give a view of 0.2 to 0.4. Returns true
// only if the view changed.
bool PolyArea::setValueRange(double a, double b)
{
  PolyCurveEntry* e = edit->head;
  if (b < a) {
    edit->computeBounds();
    const double* x = edit->valueExtent;
    if (std::fabs(view.lo - x[0]) <= 0.00001 && std::fabs(view.hi - x[1]) <= 0.00001) return false;
    view.lo = x[0];
    view.hi = x[1];
    tellScale();
    return true;
  }
  if (!e || e->maximum == e->minimum) return false;
  const double d = (a - e->minimum) / (e->maximum - e->minimum);
  double g = (b - e->minimum) / (e->maximum - e->minimum);
  // Keeps a minimum height, since Y divides by hi - lo.
  if (g - d < 1e-6) g = d + 1e-6;
  if (std::fabs(d - view.lo) < 1e-6 && std::fabs(g - view.hi) < 1e-6) return false;
  view.lo = d;
  view.hi = g;
  tellScale();
  return true;
}

void PolyArea::bringToFront(PolyCurveEntry* e)
{
  if (!e || e == edit->head) return;
  edit->bringToFront(e);
  tellScale();
}

// Each lock switches the other off when it goes on, since both together would block every drag.
// Both may be off.
void PolyArea::toggleHLock()
{
  hLock = !hLock;
  if (hLock) vLock = false;
}

void PolyArea::toggleVLock()
{
  vLock = !vLock;
  if (vLock) hLock = false;
}

// Decides what the following moves mean: mode 1 drags the selected keys, 2 stretches a selection
// band, 0 does neither. Keys are tried before curves and curves before empty space, because a key
// also lies on its curve.
void PolyArea::pressLeft(int x, int y, int mods)
{
  press[0] = view.T(x);
  press[1] = view.V(y);
  last[0] = x;
  last[1] = y;
  mode = 0;
  auto status = [&](PolyCurveEntry* e) {
    if (e && statusText) statusText(e->name);
  };
  if (KLKf* k = hitKeyAt(press[0], press[1])) {
    // Pressing a component that is already selected keeps the selection, so a group can be dragged
    // by any of its members. Otherwise the press replaces the selection, or adds to it with
    // Control.
    if (!(k->flags & polySelectBit(hitComponent))) {
      KLLocker lock;
      if (!(mods & Control)) edit->clearSelection();
      k->flags |= polySelectBit(hitComponent);
    }
    mode = 1;
    PolyCurveEntry* e = edit->findEntry(k->owner);
    bringToFront(e);
    edit->computeBounds();
    status(e);
    return;
  }
  int c = 0;
  if (PolyCurveEntry* e = curveAt(x, y, &c)) {
    // On a curve Shift inserts a key that can be dragged at once, and Control selects the hit
    // component in all the curve's keys. A plain press raises the rearmost curve under the
    // pointer, so repeated presses cycle through overlapping ones.
    if (mods & Shift) {
      if (insertKeyAt(x, y)) mode = 1;
      status(e);
    } else if (mods & Control) {
      KLLocker lock;
      for (KLKf* k = e->curve->first; k; k = k->next) k->flags |= polySelectBit(c);
      bringToFront(e);
      status(e);
    } else if (PolyCurveEntry* r = curveAt(x, y, nullptr, true)) {
      edit->clearSelection();
      bringToFront(r);
      status(r);
    }
    return;
  }
  if (!(mods & Alt)) {
    mode = 2;
    band[0] = press[0];
    band[1] = press[1];
  } else if (timeSignal) {
    timeSignal(press[0]);
  }
}

void PolyArea::move(int x, int y, int mods)
{
  if (mode == 1) {
    double dt, dv;
    // Measuring from the key rather than from the last event means that distance lost to a limit
    // does not build up: the key rejoins the pointer once it comes back. Without a hit key the
    // step since the last event has to do.
    if (hitKey) {
      dt = view.T(x) - hitKey->time;
      dv = view.V(y) - hitKey->value[hitComponent];
    } else {
      dt = view.T(x) - view.T(last[0]);
      dv = view.V(y) - view.V(last[1]);
    }
    last[0] = x;
    last[1] = y;
    if (hLock) dt = 0;
    if (vLock) dv = 0;
    if (!view.usable()) return;
    edit->clampMove(&dt, &dv);
    if (dt == 0 && dv == 0) return;
    edit->moveSelected(dt, dv, 0, 0, 0, 3);
    moved = true;
    edit->computeBounds();
    PolyCurveEntry* front = edit->head;
    bool onFront = false;
    // Listeners have just run and may have changed the curve, so hitKey is looked up by address
    // before it is read again. If it is not on the front curve it is dropped, and later moves use
    // pointer steps.
    for (KLKf* k = front && hitKey && front->curve ? front->curve->first : nullptr; k && !onFront; k = k->next)
      onFront = k == hitKey;
    if (onFront) {
      const double value = hitKey->value[hitComponent];
      bool followed = false;
      double u = 0;
      if (dv > 0) {
        u = std::max(edit->selectedValueExtent[0], value);
        if (u > view.hi) {
          // The view scrolls unless its lower edge sits at the lowest value, in which case it
          // grows instead. Dragging to 0.9 turns a view of 0.2 to 0.8 into 0.3 to 0.9, or into 0.2
          // to 0.9 when 0.2 is the lowest value.
          if (view.lo != edit->valueExtent[0]) view.lo += u - view.hi;
          view.hi = u;
          followed = true;
        }
      } else if (dv < 0) {
        u = std::min(edit->selectedValueExtent[1], value);
        if (u < view.lo) {
          if (view.hi != edit->valueExtent[1]) view.hi -= view.lo - u;
          view.lo = u;
          followed = true;
        }
      }
      if (followed) {
        tellScale();
        const int px = view.X(hitKey->time), py = view.Y(u);
        // After the view has shifted, the same pixel stands for another value. Placing the pointer
        // back on the key stops the next event from reading that shift as a further drag.
        if ((px != x || py != y) && movePointer) movePointer(px, py);
        last[0] = px;
        last[1] = py;
      }
    } else {
      hitKey = nullptr;
    }
    press[0] += dt;
    press[1] += dv;
    if (dt != 0 && (mods & Alt) && timeSignal) timeSignal(view.T(x));
  } else if (mode == 2) {
    band[0] = view.T(x);
    band[1] = view.V(y);
    if ((mods & Alt) && timeSignal) timeSignal(band[0]);
  } else if ((mods & Alt) && timeSignal) {
    timeSignal(view.T(x));
  }
}

void PolyArea::release(int mods)
{
  // However many moves a drag made, the end of editing is reported once, and not at all if no key
  // moved.
  if (mode == 1) {
    mode = 0;
    if (moved) {
      const QString text = edit->dragText();
      if (!text.isNull() && endOfEditing) endOfEditing(text);
      moved = false;
    }
  } else if (mode == 2) {
    mode = 0;
    // A click on empty space leaves the band without size, which selects nothing, so it simply
    // clears the selection unless Control is held.
    if (!(mods & Control)) edit->clearSelection();
    edit->selectInRect(press[0], press[1], band[0], band[1]);
  }
}

// Clip ranges belong to entries, so the first visible one decides where the current time falls.
// Without one, or without a usable view, the result is -1.
int PolyArea::cursorColumn() const
{
  PolyCurveEntry* e = edit->firstVisibleEntry();
  if (!e || !view.usable()) return -1;
  return view.X(e->keyTime(currentTime));
}

bool PolyArea::showsGuides() const
{
  // A single selected key has extents of zero size and passes the small negative tolerance; the
  // inverted extents of an empty selection do not.
  return mode == 1 && edit->selectedTimeExtent[1] - edit->selectedTimeExtent[0] > -0.00001 &&
         edit->selectedValueExtent[1] - edit->selectedValueExtent[0] > -0.00001;
}

// ---------------------------------------------------------------- labels

namespace {

// The first step whose spacing exceeds `least` pixels, or 0.
double firstStep(std::initializer_list<double> steps, double c, double range, double least)
{
  // A step s covers c * s / range pixels. For 100 pixels, a range of 100 and a least of 5, step 5
  // gives exactly 5 and is passed over, so 10 is chosen.
  for (double s : steps)
    if (c * s / range > least) return s;
  return 0;
}

// y of a value v (scaled by k) over the range.
int rowOf(double v, double k, double minimum, double c, double r, int h)
{
  // The small addition keeps a value such as 24.999999 from being cut down to 24 and drawn a whole
  // unit too low.
  return int((h - 2) - (std::trunc(v + 0.00001) / k - minimum) * c / r);
}

} // namespace

// Ranges up to about 1 are counted in hundredths, wider ones in units. For 0 to 1 with h = 104 and
// lineHeight 12, ticks fall every 10 hundredths and labels every 25.
PolyLabels polyNumberLabels(double minimum, double maximum, int h, int lineHeight, int ascent, bool onScale)
{
  PolyLabels out;
  const double r = maximum - minimum;
  const int c = h - 4;
  const int fh = 4 * lineHeight / 3;
  // Written as !(r > 0) so that a NaN range is turned away along with empty and reversed ones.
  if (!(r > 0) || c <= 0 || fh <= 0 || !std::isfinite(r)) return out;
  const double k = r < 1.00001 ? 100 : 1;
  const double R = r * k;
  double tick = firstStep({1, 5, 10, 25, 50, 100}, c, R, 5);
  if (tick == 0) tick = std::trunc(R / std::max(1, c / 5) + 1);
  double step = firstStep({1, 5, 10, 25, 50, 100, 1000, 10000}, c, R, fh);
  if (step == 0) step = R / std::max(1, c / fh) + 1;

  const double top = maximum * k + 1;
  double F = tick * std::trunc(minimum * k / tick);
  for (int n = 0; F <= top && n < kMostMarks; ++n, F += tick) {
    const long long I = (long long)(F + 0.1);
    int length, height = I % 100 == 0 ? 2 : 1;
    if (onScale) length = I % 50 == 0 ? 5 : I % 10 == 0 ? 4 : I % 5 == 0 ? 3 : 2;
    else length = I % 50 == 0 ? 3 : I % 5 == 0 ? 2 : 1;
    out.ticks.push_back({rowOf(F, k, minimum, c, r, h), length, height});
  }

  const double D = minimum * k;
  double J;
  // A negative start rounds down to a step. Otherwise the scale begins strictly above the minimum,
  // while the curve area may label the minimum itself: from 50 in steps of 25, the first label is
  // 75 or 50.
  if (D < 0) J = std::floor(D / step) * step;
  else if (onScale) J = (std::floor(D / step) + 1) * step;
  else J = std::ceil(D / step) * step;
  for (int n = 0; J <= top && n < kMostMarks; ++n, J += step) {
    QString text;
    // The cast cuts towards zero, so subtracting nearly 1 makes negative values round down: -7.5
    // prints as -8, while -10 stays -10 and 0 stays 0.
    if (r >= 10) text = QString::asprintf("%d", int(J > 0 ? J / k + 0.00001 : J / k - 1 + 0.00001));
    else text = QString::asprintf("%1.2f", J / k);
    out.labels.push_back({rowOf(J, k, minimum, c, r, h) + ascent / 2, text});
  }
  return out;
}

PolyLabels polyAngleLabels(double minimum, double maximum, int h, int lineHeight, int ascent)
{
  PolyLabels out;
  const double r = maximum - minimum;
  const int c = h - 4;
  const int fh = 4 * lineHeight / 3;
  if (!(r > 0) || c <= 0 || fh <= 0 || !std::isfinite(r)) return out;
  auto row = [&](double v) { return int((h - 2) - c * (v - minimum) / r); };
  double tick = firstStep({1, 5, 10, 30, 90, 180, 360}, c, r, 5);
  if (tick == 0) tick = std::trunc(r / std::max(1, c / 5) + 1);
  const double firstTick = tick * std::trunc(minimum / tick);
  double v = firstTick;
  for (int n = 0; v <= maximum && n < kMostMarks; ++n, v += tick) {
    const long long J = (long long)(v + 0.1);
    const int length = J % 360 == 0 ? 5 : J % 90 == 0 ? 4 : J % 15 == 0 ? 3 : 2;
    out.ticks.push_back({row(v), length, J % 360 == 0 ? 2 : 1});
  }
  double step = firstStep({1, 10, 30, 90, 180, 360}, c, r, fh);
  // When the area is lower than one label, c / fh would be zero, so a step longer than the rest of
  // the range is used instead. Otherwise the range is split by the labels that fit: 3600 over 100
  // pixels with fh = 16 gives 601.
  if (step == 0) step = c < fh ? maximum - firstTick + 1 : r / (c / fh) + 1;
  if (!(step > 0)) return out;
  v = step * std::trunc(minimum / step + 0.0001);
  for (int n = 0; v <= maximum && n < kMostMarks; ++n, v += step)
    out.labels.push_back({row(v) + ascent / 2, QString::asprintf("%d", int(v < 0 ? v - 0.1 : v + 0.1))});
  return out;
}

bool polyScaleDrag(double minimum, double maximum, int h, int lastX, int lastY, int x, int y, double* newMinimum,
                   double* newMaximum)
{
  const int c = h - 4;
  if (c <= 0 || (x == lastX && y == lastY)) return false;
  const double R = maximum - minimum;
  // A purely vertical drag scrolls, so the value under the pointer follows it: 10 pixels down with
  // h = 104 turns 0 to 1 into 0.1 to 1.1.
  if (x == lastX) {
    const double S = -double(y - lastY) * R / c;
    *newMinimum = minimum - S;
    *newMaximum = maximum - S;
  } else {
    // Any sideways movement zooms around P, the value at the pointer's row, which stays in place.
    // With h = 104, y = 52 and 10 pixels to the right, P is 0.5, f is 0.9, and 0 to 1 becomes 0.05
    // to 0.95.
    const double P = minimum + R * (h - 2 - y) / c;
    const double f = 1 - double(x - lastX) / c;
    *newMinimum = P - f * (P - minimum);
    *newMaximum = P + f * (maximum - P);
  }
  return true;
}
