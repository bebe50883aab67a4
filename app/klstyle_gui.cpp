/*
 * Routes the drawing of a few elements away from Fusion and builds the application palette. Both
 * draw methods test the element and the option first, and whatever they don't handle goes to the
 * base style unchanged. Colours come from the option's palette, except the fixed toggled-on
 * colour. The style object holds no state; only a per-thread flag in drawPrimitive outlives a
 * call.
 */
#include "klstyle.h"

#include <QPainter>
#include <QStyleFactory>
#include <QStyleOption>
#include <qdrawutil.h>

KLStyle::KLStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

void KLStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                            const QWidget* widget) const
{
  // Fusion draws a tool-button panel through the command-button panel of its
  // proxy, which is this style: the guard lets that inner call through.
  static thread_local bool inside = false;
  const bool button = element == PE_PanelButtonCommand || element == PE_FrameDefaultButton ||
                      element == PE_PanelButtonBevel || element == PE_PanelButtonTool;
  // A null option goes to the base style too, as the state is read from it below.
  if (!button || inside || !option) {
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    return;
  }
  inside = true;
  if (option->state & State_On) {
    // QStyleOption has no virtual destructor: copy by its real type.
    const QColor on = QColor::fromRgb(KL_BUTTON_ON_COLOR);
    // The option is const, so the colour goes into a copy; set without a group, it applies to
    // disabled buttons as well.
    if (auto* o = qstyleoption_cast<const QStyleOptionButton*>(option)) {
      QStyleOptionButton copy(*o);
      copy.palette.setColor(QPalette::Button, on);
      QProxyStyle::drawPrimitive(PE_PanelButtonTool, &copy, painter, widget);
    } else if (auto* t = qstyleoption_cast<const QStyleOptionToolButton*>(option)) {
      QStyleOptionToolButton copy(*t);
      copy.palette.setColor(QPalette::Button, on);
      QProxyStyle::drawPrimitive(PE_PanelButtonTool, &copy, painter, widget);
    } else {
      QStyleOption copy(*option);
      copy.palette.setColor(QPalette::Button, on);
      QProxyStyle::drawPrimitive(PE_PanelButtonTool, &copy, painter, widget);
    }
  } else {
    QProxyStyle::drawPrimitive(PE_PanelButtonTool, option, painter, widget);
  }
  // Left set, it would send every later button panel on this thread straight to Fusion.
  inside = false;
}

void KLStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                          const QWidget* widget) const
{
  if (element == CE_Splitter && option) {
    // A raised bar without grip marks.
    qDrawShadePanel(painter, option->rect, option->palette, false, 1, &option->palette.brush(QPalette::Button));
    return;
  }
  if (element == CE_ProgressBarContents && option) {
    // The done part as one solid block, without chunks or gradient.
    if (auto* bar = qstyleoption_cast<const QStyleOptionProgressBar*>(option)) {
      // Widened before subtracting, so extreme limits can't overflow an int. Equal limits give a
      // span of 0 and no block.
      const qint64 span = qint64(bar->maximum) - bar->minimum;
      const qint64 done = qBound<qint64>(0, qint64(bar->progress) - bar->minimum, span);
      if (span > 0 && done > 0) {
        QRect r = bar->rect;
        const bool vertical = !(bar->state & State_Horizontal);
        if (vertical) {
          const int h = int(r.height() * done / span);
          // The block grows upwards from the bottom edge. QRect's bottom is top + height - 1,
          // hence the + 1: top 0, height 80 and 50 of 200 done give h = 20 and a new top of 60.
          r.setTop(r.bottom() + 1 - h);
        } else {
          r.setWidth(int(r.width() * done / span));
        }
        painter->fillRect(r, bar->palette.brush(QPalette::Highlight));
      }
      // Returns even when nothing was filled, so Fusion adds no contents of its own.
      return;
    }
  }
  QProxyStyle::drawControl(element, option, painter, widget);
}

QPalette KLApplicationPalette()
{
  QPalette pal(QColor(174, 174, 178), QColor(144, 144, 148));
  // The disabled group keeps the shades QPalette derived from the two colours.
  for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive}) {
    pal.setColor(g, QPalette::Light, pal.color(g, QPalette::Light).darker(110));
    pal.setColor(g, QPalette::Base, pal.color(g, QPalette::Base).darker(115));
  }
  return pal;
}
