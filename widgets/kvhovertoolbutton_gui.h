#pragma once
// The tool button of every tool bar: raised only under the mouse, where its
// button colour lightens; it takes no keyboard focus.

#include <QColor>
#include <QToolButton>

class KVHoverToolButton : public QToolButton {
public:
  explicit KVHoverToolButton(QWidget* parent, const char* name = nullptr);

  QColor normal;  // the palette's active Button colour at construction
  QColor hover;   // that colour lightened by 120

protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

private:
  void useButtonColor(const QColor& color);
};
