// The track header column.
#include "kvstorynames_gui.h"

#include "kvgroups.h"
#include "kvmetrics.h"
#include "kvstorytracks_gui.h"

#include "shell/klprefs.h"
#include "core/klcore.h"
#include "core/klproject.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QToolTip>

#include <algorithm>
#include <vector>

namespace {

// Oldest track first.
std::vector<KLTrack*> oldestFirst(const KLProject* p)
{
  std::vector<KLTrack*> out;
  for (KLTrack* t = p ? p->tracks : nullptr; t; t = t->next) out.insert(out.begin(), t);
  return out;
}

// Draws a grey one-pixel frame. When on, it adds a black ring two pixels thick (2-3 and 12-13)
// around a square from 5 to 10, leaving 4 and 11 clear between them.
QImage makeSwitch(bool on)
{
  QImage img(16, 16, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  const QRgb grey = qRgb(0x80, 0x80, 0x80), black = qRgb(0, 0, 0);
  for (int i = 0; i < 16; ++i) {
    img.setPixel(i, 0, grey);
    img.setPixel(i, 15, grey);
    img.setPixel(0, i, grey);
    img.setPixel(15, i, grey);
  }
  if (on)
    for (int y = 2; y <= 13; ++y)
      for (int x = 2; x <= 13; ++x) {
        const bool ring = x <= 3 || x >= 12 || y <= 3 || y >= 12;
        const bool square = x >= 5 && x <= 10 && y >= 5 && y <= 10;
        if (ring || square) img.setPixel(x, y, black);
      }
  return img;
}

} // namespace

KVStoryNames2::KVStoryNames2(QWidget* parent, KLProject* p) : QFrame(parent), project(p)
{
  setObjectName(QStringLiteral("StoryNames"));
  // close() also deletes the widget, so it has to be created with new.
  setAttribute(Qt::WA_DeleteOnClose);
  // Every pixel is painted here.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

const QImage& KVStoryNames2::switchImage(bool on)
{
  // Both pictures are built on the first call and kept, so the returned reference stays valid.
  static const QImage images[2] = {makeSwitch(false), makeSwitch(true)};
  return images[on ? 1 : 0];
}

void KVStoryNames2::setOffset(int y)
{
  if (y == vOffset) return;
  // Moves the pixels already shown, so only the uncovered strip needs painting. The difference
  // needs the old offset: from -40 to -60 the contents go up by 20.
  scroll(0, y - vOffset);
  vOffset = y;
}

// Adds up gaps and heights from vOffset just as paintRows does; the two must agree or clicks land
// on the wrong row. top and height may be null and are written only when a row is found.
KLTrack* KVStoryNames2::rowAt(int py, int* top, int* height) const
{
  if (!project) return nullptr;
  KLLocker lock;
  int y = vOffset;
  for (KLTrack* t : oldestFirst(project)) {
    if (t->kind != KL_TRACK_MIXING) continue;
    y += KVGroupGap(t);
    // The point lies in the gap above this group, or above the first one, and belongs to no row.
    if (py < y) return nullptr;
    const int h = KVGroupHeight(t);
    if (h > 0 && py < y + h) {
      if (top) *top = y;
      if (height) *height = h;
      return t;
    }
    y += h;
  }
  return nullptr;
}

QRect KVStoryNames2::rowRect(const QPoint& point) const
{
  int top = 0, h = 0;
  // The right edge is left of the left edge, so isValid() is false, which event() tests.
  if (!rowAt(point.y(), &top, &h)) return QRect(QPoint(0, 0), QPoint(-2, -2));
  const int W = width();
  // mousePressEvent splits the row at the same column. At width 120, x from 101 up gives the box
  // 100 to 119, and smaller x gives 0 to 99.
  if (point.x() >= W - 19) return QRect(QPoint(W - 20, top), QPoint(W - 1, top + h - 1));
  return QRect(QPoint(0, top), QPoint(W - 21, top + h - 1));
}

// Takes the widest name plus 8 pixels, at least 32, and adds 20 for the switch column, so a
// project gives 52 or more. Without a project it is 32.
int KVStoryNames2::preferredWidth() const
{
  if (!project) return 32;
  const QFontMetrics fm(font());
  int m = 32;
  auto take = [&](const KLTrack* t) {
    m = std::max(m, fm.horizontalAdvance(QString::fromLatin1(t->name ? t->name : "")) + 8);
  };
  // A track and the run of filter tracks right over it.
  auto takeRun = [&](const KLTrack* t) {
    take(t);
    for (const KLTrack* f = t->prev; f && f->kind == KL_TRACK_FILTER; f = f->prev) take(f);
  };
  KLLocker lock;
  const std::vector<KLTrack*> tracks = oldestFirst(project);
  for (size_t i = 0; i < tracks.size(); ++i) {
    KLTrack* t = tracks[i];
    if (t->kind != KL_TRACK_MIXING) {
      takeRun(t);
      // A mixing track's name is measured only from here, through the tracks that belong to it.
      if (KLTrack* h = KLTrackPrevMix(t)) takeRun(h);
    }
    while (i + 1 < tracks.size() && tracks[i + 1]->kind == KL_TRACK_FILTER) ++i;
  }
  return m + 20;
}

// Fills gaps, boxes and the rest below the last group, because the widget is marked opaque and Qt
// clears nothing beforehand. The painter must already carry the widget's font, since the text is
// placed with its metrics.
int KVStoryNames2::paintRows(QPainter* painter, int y)
{
  const int W = width();
  const QFontMetrics fm(font());
  KLLocker lock;
  for (KLTrack* head : oldestFirst(project)) {
    if (head->kind != KL_TRACK_MIXING) continue;
    const int g = KVGroupGap(head);
    painter->fillRect(0, y, W, g, KLPrefsColor(KL_COLOR_TRACK));
    y += g;
    const int h = KVGroupHeight(head);
    if (h > 0) {
      const int y0 = y, y1 = y + h - 1;
      const QColor row = KLPrefsColor(head->selected ? KL_COLOR_HEADER_SELECTED : KL_COLOR_HEADER);
      const QColor light = KLPrefsColor(KL_COLOR_HEADER_BORDER), dark = KLPrefsColor(KL_COLOR_HEADER_SHADOW);
      auto box = [&](int x0, int x1) {
        painter->setPen(light);
        painter->drawLine(x0, y1, x0, y0);
        painter->drawLine(x0, y0, x1, y0);
        // Dark is drawn second and so takes the top right and bottom left corners shared with the
        // light lines.
        painter->setPen(dark);
        painter->drawLine(x1, y0, x1, y1);
        painter->drawLine(x1, y1, x0, y1);
      };
      box(0, W - 21);
      box(W - 20, W - 1);
      painter->fillRect(1, y0 + 1, W - 22, h - 2, row);
      painter->fillRect(W - 19, y0 + 1, 18, h - 2, row);
      painter->setPen(KLPrefsColor(head->selected ? KL_COLOR_HEADER_SELECTED_TEXT : KL_COLOR_HEADER_TEXT));
      // drawText takes the baseline: a row 40 high with an ascent of 12 puts it 26 below the top,
      // which centres the letters.
      painter->drawText(4, y0 + (h + fm.ascent()) / 2, QString::fromLatin1(head->name ? head->name : ""));
      painter->drawImage(W - 19, y0 + (h - 16) / 2, switchImage(!head->off));
    }
    y += h;
  }
  if (y < height()) painter->fillRect(0, y, W, height() - y, KLPrefsColor(KL_COLOR_TIMELINE_BACKGROUND));
  return y;
}

void KVStoryNames2::paintEvent(QPaintEvent* event)
{
  QPainter painter(this);
  if (!project) {
    painter.fillRect(event->rect(), KLPrefsColor(KL_COLOR_TRACK));
    return;
  }
  painter.setFont(font());
  paintRows(&painter, vOffset);
}

bool KVStoryNames2::event(QEvent* e)
{
  if (e->type() != QEvent::ToolTip) return QFrame::event(e);
  auto* help = static_cast<QHelpEvent*>(e);
  const QRect r = rowRect(help->pos());
  if (!r.isValid()) {
    QToolTip::hideText();
    e->ignore();
    return true;
  }
  // Only the name box starts at x 0, so the left edge tells the two boxes apart.
  const QString text = r.x() == 0 ? tr("Track name") : tr("Enable/disable track");
  // Passing the box makes the tip disappear once the pointer leaves it.
  QToolTip::showText(help->globalPos(), text, this, r);
  return true;
}

void KVStoryNames2::mousePressEvent(QMouseEvent* e)
{
  if (e->button() == Qt::RightButton) {
    emit AskTimelinePopupMenu();
    return;
  }
  if (e->button() != Qt::LeftButton || !project) return;
  const QPoint pos = e->position().toPoint();
  KLTrack* head = rowAt(pos.y(), nullptr, nullptr);
  if (!head) return;
  if (pos.x() >= width() - 19)
    switchGroup(head);
  else
    selectByName(head, e->modifiers());
}

// The head, the filter tracks over it, and its lanes with their filters down
// to the next older head; each change is reported to the render caches.
void KVStoryNames2::switchGroup(KLTrack* head)
{
  {
    KLLocker lock;
    // The new state comes from the head alone and is given to each track, so a group with mixed
    // states ends up uniform.
    const uint8_t v = head->off ? 0 : 1;
    auto set = [&](KLTrack* t) {
      t->off = v;
      KVTrackNotifyRange(t, 0, KL_TIME_MAX);
    };
    set(head);
    for (KLTrack* f = head->prev; f && f->kind == KL_TRACK_FILTER; f = f->prev) set(f);
    for (KLTrack* t = head->next; t && t->kind != KL_TRACK_MIXING; t = t->next) set(t);
  }
  update();
  emit ProjectChanged();
  emit EndOperationSignal();
}

// Ctrl toggles one head, Shift selects from the anchor to the head, and a plain click selects the
// head alone, unless it is already selected, when the other selections stay.
void KVStoryNames2::selectByName(KLTrack* head, Qt::KeyboardModifiers mods)
{
  {
    KLLocker lock;
    if (mods & Qt::ControlModifier) {
      head->selected = head->selected ? 0 : 1;
    } else if (mods & Qt::ShiftModifier) {
      bool headFirst = false, found = false;
      for (KLTrack* t = project->tracks; t && !found; t = t->next) {
        // The anchor may point to a track that is gone, so it is only compared with live tracks
        // until found. If it is null or absent, Shift changes no flags.
        if (t == anchor) found = true;
        else if (t == head) headFirst = true;
      }
      if (found) {
        // Read before the flags are cleared: the range takes the anchor's own state, so an anchor
        // that Ctrl has just deselected leaves nothing selected.
        const uint8_t v = anchor->selected;
        for (KLTrack* t = project->tracks; t; t = t->next) t->selected = 0;
        // The walk follows next, so it must begin at whichever of the two comes first in the list.
        // It includes both ends and the tracks between them.
        KLTrack* from = headFirst ? head : anchor;
        KLTrack* to = headFirst ? anchor : head;
        for (KLTrack* t = from; t; t = t->next) {
          t->selected = v;
          if (t == to) break;
        }
      }
    } else if (!head->selected) {
      for (KLTrack* t = project->tracks; t; t = t->next) t->selected = 0;
      head->selected = 1;
    }
    // Moves after each kind of click, so the next Shift range starts from the head clicked last.
    anchor = head;
  }
  update();
}
