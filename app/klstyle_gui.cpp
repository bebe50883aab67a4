#include "klstyle.h"

#include <QStyleFactory>
#include <QStyleOption>

KLStyle::KLStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

void KLStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                            const QWidget* widget) const
{
  // Fusion draws a tool-button panel through the command-button panel of its
  // proxy, which is this style: the guard lets that inner call through.
  static thread_local bool inside = false;
  const bool button = element == PE_PanelButtonCommand || element == PE_FrameDefaultButton ||
                      element == PE_PanelButtonBevel || element == PE_PanelButtonTool;
  if (!button || inside || !option) {
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    return;
  }
  inside = true;
  if (option->state & State_On) {
    // QStyleOption has no virtual destructor: copy by its real type.
    const QColor on = QColor::fromRgb(KL_BUTTON_ON_COLOR);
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
  inside = false;
}

QPalette KLApplicationPalette()
{
  QPalette pal(QColor(174, 174, 178), QColor(144, 144, 148));
  for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive}) {
    pal.setColor(g, QPalette::Light, pal.color(g, QPalette::Light).darker(110));
    pal.setColor(g, QPalette::Base, pal.color(g, QPalette::Base).darker(115));
  }
  return pal;
}
