// The hover tool button.
#include "kvhovertoolbutton_gui.h"

// Shows hovering by swapping one palette role: entering sets the Button colour to the hover shade,
// leaving puts back the normal one, both taken once at construction.
KVHoverToolButton::KVHoverToolButton(QWidget* parent, const char* name) : QToolButton(parent)
{
  if (name) setObjectName(QLatin1String(name));
  normal = palette().color(QPalette::Active, QPalette::Button);
  hover = normal.lighter(120);
  setFocusPolicy(Qt::NoFocus);
  setMinimumHeight(20);
  setAutoRaise(true);
}

void KVHoverToolButton::useButtonColor(const QColor& color)
{
  // Changing a copy leaves the other palette roles as they are.
  QPalette p = palette();
  p.setColor(QPalette::Button, color);
  setPalette(p);
}

void KVHoverToolButton::enterEvent(QEnterEvent* event)
{
  QToolButton::enterEvent(event);
  useButtonColor(hover);
}

void KVHoverToolButton::leaveEvent(QEvent* event)
{
  QToolButton::leaveEvent(event);
  useButtonColor(normal);
}
