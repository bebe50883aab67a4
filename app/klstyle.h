#pragma once
// The program's look: a proxy over Fusion that draws every button panel the
// same flat way and marks a toggled-on button with its own colour, splitter
// handles as plain raised bars and progress as one solid block, and the
// application palette.

#include <QPalette>
#include <QProxyStyle>

class KLStyle : public QProxyStyle {
public:
  KLStyle();
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget = nullptr) const override;
};

// The button colour of a toggled-on button.
constexpr QRgb KL_BUTTON_ON_COLOR = 0xffc0c0dc; // rgb(192,192,220)

// The application palette: built from button rgb(174,174,178) and background
// rgb(144,144,148), Light and Base darkened in the active and inactive groups.
QPalette KLApplicationPalette();
