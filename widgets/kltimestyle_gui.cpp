// Time-style and field-style buttons, and the status bar's time display.
#include "kltimestyle_gui.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>

namespace {

// Both style buttons work alike: the constructor fills a checkable menu from a mask, and a chosen
// action passes its item id to the tb_ slot, which turns it into a style, shows it and emits the
// change signal. The set functions update check marks and icon without a signal, so an owner can
// mirror a style without an echo. The icons are painted in code on a transparent 16 by 16 pixmap.
// The time display formats its text once, at construction.
QPixmap blank()
{
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  return pm;
}

} // namespace

QIcon timeStyleIcon(int item)
{
  QPixmap pm = blank();
  QPainter p(&pm);
  // Smoothing is for the clock's round edge and slanted hand; the other two pictures are
  // whole-pixel rectangles.
  p.setRenderHint(QPainter::Antialiasing, item == 1);
  if (item == 0) {
    // A strip of film: frames between two rows of holes.
    p.fillRect(1, 2, 14, 12, QColor(40, 40, 48));
    for (int x = 2; x < 15; x += 3) {
      p.fillRect(x, 3, 2, 2, Qt::white);
      p.fillRect(x, 11, 2, 2, Qt::white);
    }
    p.fillRect(3, 6, 4, 4, QColor(120, 170, 220));
    p.fillRect(9, 6, 4, 4, QColor(120, 170, 220));
  } else if (item == 1) {
    // A clock face.
    p.setPen(QPen(QColor(40, 40, 48), 1.5));
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
    p.drawLine(QPointF(8, 8), QPointF(8, 4));
    p.drawLine(QPointF(8, 8), QPointF(11, 9.5));
  } else {
    // A timecode readout: two pairs of digits and a colon.
    p.fillRect(0, 3, 16, 10, QColor(40, 40, 48));
    const QColor lit(120, 230, 120);
    for (int x : {1, 4, 10, 13}) {
      p.fillRect(x, 5, 2, 1, lit);
      p.fillRect(x, 7, 2, 1, lit);
      p.fillRect(x, 10, 2, 1, lit);
    }
    p.fillRect(7, 6, 2, 1, lit);
    p.fillRect(7, 9, 2, 1, lit);
  }
  return QIcon(pm);
}

QIcon fieldStyleIcon(int item)
{
  QPixmap pm = blank();
  QPainter p(&pm);
  const QColor dark(40, 40, 48), upper(220, 80, 60), lower(60, 110, 220);
  p.fillRect(1, 1, 14, 14, Qt::white);
  for (int y = 2; y < 14; y += 2) {
    // y / 2 runs 1, 2, 3 and so on, so neighbouring lines differ in parity. Items 1 and 2 use that
    // to alternate two colours, each with the other's order.
    const bool even = ((y / 2) % 2) == 0;
    QColor c;
    switch (item) {
    case 0: c = dark; break;
    case 1: c = even ? upper : lower; break;
    case 2: c = even ? lower : upper; break;
    case 3: c = upper; break;
    case 4: c = lower; break;
    default: c = QColor(140, 95, 140); break;
    }
    // A height of 2 closes the gap to the next line and gives a solid block; items 1 and 2 keep
    // one white row between lines, so the fields stay apart.
    p.fillRect(2, y, 12, item == 0 || item >= 3 ? 2 : 1, c);
  }
  p.setPen(dark);
  p.drawRect(0, 0, 15, 15);
  return QIcon(pm);
}

// --------------------------------------------------------------- time style

KLTimeStyleButton::KLTimeStyleButton(QWidget* parent, int mask) : KVHoverToolButton(parent)
{
  setObjectName(QStringLiteral("KLTimestyleButton"));
  m_popup = new QMenu(this);
  for (const KLStyleItem& item : timeStyleItems(mask)) {
    QAction* a = m_popup->addAction(timeStyleIcon(item.id),
                                    QCoreApplication::translate("KLTimeStyleButton", item.text));
    // The id travels with the action because a mask can leave items out: mask 6 puts Seconds first
    // in the menu, yet its id is 1.
    a->setData(item.id);
    a->setCheckable(true);
  }
  connect(m_popup, &QMenu::triggered, this, [this](QAction* a) { tb_timestyle(a->data().toInt()); });
  setMenu(m_popup);
  setPopupMode(QToolButton::InstantPopup);
  // Going through the slot emits timestyleChanged before an owner can connect to the new button,
  // so the owner must take frames as the start style itself. If the mask leaves out item 0, no
  // entry is checked.
  tb_timestyle(0);
  setToolTip(QCoreApplication::translate("KLTimeStyleButton", "Set view time style: Frames, Seconds or SMPTE timecode"));
  connect(this, &QToolButton::clicked, this, &KLTimeStyleButton::myOpenPopup);
}

void KLTimeStyleButton::tb_timestyle(int id)
{
  const KLTimeStyle style = timeStyleOfItem(id);
  setTimestyle(style);
  emit timestyleChanged(style);
}

void KLTimeStyleButton::setTimestyle(KLTimeStyle style)
{
  const int item = timeStyleItem(style);
  // Qt has already toggled the clicked action when triggered arrives, so choosing the current
  // style again would uncheck it. Setting each action's state puts the check mark back.
  for (QAction* a : m_popup->actions()) a->setChecked(a->data().toInt() == item);
  setIcon(timeStyleIcon(item));
}

void KLTimeStyleButton::myOpenPopup() { showMenu(); }

// -------------------------------------------------------------- field style

KLFieldStyleButton::KLFieldStyleButton(QWidget* parent, int mask) : KVHoverToolButton(parent)
{
  setObjectName(QStringLiteral("KLFieldstyleButton"));
  m_popup = new QMenu(this);
  for (const KLStyleItem& item : fieldStyleItems(mask)) {
    QAction* a = m_popup->addAction(fieldStyleIcon(item.id),
                                    QCoreApplication::translate("KLFieldStyleButton", item.text));
    a->setData(item.id);
    a->setCheckable(true);
  }
  connect(m_popup, &QMenu::triggered, this, [this](QAction* a) { tb_fieldstyle(a->data().toInt()); });
  setMenu(m_popup);
  setPopupMode(QToolButton::InstantPopup);
  current = 0;
  tb_fieldstyle(0);
  setToolTip(QCoreApplication::translate("KLFieldStyleButton",
                                         "Set Fields mode: No Fields, Upper first, Lower first or Deinterlace"));
  connect(this, &QToolButton::clicked, this, &KLFieldStyleButton::myOpenPopup);
}

void KLFieldStyleButton::tb_fieldstyle(int id)
{
  const KLFieldStyle style = fieldStyleOfItem(id);
  current = style;
  setFieldstyle(style);
  emit fieldstyleChanged(style);
}

void KLFieldStyleButton::setFieldstyle(int style)
{
  const int item = fieldStyleItem(style);
  for (QAction* a : m_popup->actions()) a->setChecked(a->data().toInt() == item);
  setIcon(fieldStyleIcon(item));
  // The style itself is kept, not the item shown for it: after style 9 the button shows item 5 and
  // fieldstyle() returns 9.
  current = style;
}

void KLFieldStyleButton::myOpenPopup() { showMenu(); }

// ---------------------------------------------------------------- time text

KLTimeLineEdit::KLTimeLineEdit(QWidget* parent) : QLineEdit(parent)
{
  // The underscores add some room around the sample. The width is measured once, so a font set
  // later does not change it.
  setFixedWidth(QFontMetrics(font()).horizontalAdvance(QStringLiteral("__+00:00:00:00__")));
  // The defaults give "0". The fields are plain members, so assigning them later leaves the text
  // unchanged until someone calls setText.
  setText(formatTime(time, frameRate, timeStyle));
}
