#pragma once
// Small builders of the DV tool windows' widgets: each makes one widget or
// layout with its object name (and its text, items or frame style), so that
// a window builds its widgets in one pass as a list of calls.

#include <QComboBox>
#include <QFrame>
#include <QBoxLayout>
#include <QGridLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QStringList>

namespace kvtool {

inline QPushButton* iconButton(QWidget* parent, const char* name, const char* const* xpm)
{
  auto* b = new QPushButton(parent);
  b->setObjectName(QLatin1String(name));
  b->setIcon(QPixmap(xpm));
  return b;
}

inline QLabel* label(QWidget* parent, const char* name, const QString& text)
{
  auto* l = new QLabel(text, parent);
  l->setObjectName(QLatin1String(name));
  return l;
}

inline QComboBox* combo(QWidget* parent, const char* name, const QStringList& items = {})
{
  auto* c = new QComboBox(parent);
  c->setObjectName(QLatin1String(name));
  c->setEditable(false);
  c->addItems(items);
  return c;
}

inline QSpinBox* spin(QWidget* parent, const char* name, int maximum)
{
  auto* s = new QSpinBox(parent);
  s->setObjectName(QLatin1String(name));
  s->setRange(0, maximum);
  s->setSingleStep(1);
  return s;
}

inline QSlider* slider(QWidget* parent, const char* name)
{
  auto* s = new QSlider(Qt::Horizontal, parent);
  s->setObjectName(QLatin1String(name));
  return s;
}

inline QFrame* frame(QWidget* parent, const char* name, int style)
{
  auto* f = new QFrame(parent);
  f->setObjectName(QLatin1String(name));
  f->setFrameStyle(style);
  return f;
}

inline QGridLayout* grid(QWidget* on, const char* name, int margin, int spacing)
{
  auto* g = new QGridLayout(on);
  g->setObjectName(QLatin1String(name));
  g->setContentsMargins(margin, margin, margin, margin);
  g->setSpacing(spacing);
  return g;
}

// The window's two columns: pMainLayout on the window holding pLeftLayout
// (the preview and its controls) and pRightLayout (the settings).
inline void columns(QWidget* window, QHBoxLayout*& main, QVBoxLayout*& left, QVBoxLayout*& right)
{
  main = new QHBoxLayout(window);
  main->setObjectName(QStringLiteral("pMainLayout"));
  main->setContentsMargins(5, 5, 5, 5);
  main->setSpacing(10);
  left = new QVBoxLayout;
  left->setObjectName(QStringLiteral("pLeftLayout"));
  left->setSpacing(1);
  right = new QVBoxLayout;
  right->setObjectName(QStringLiteral("pRightLayout"));
  right->setSpacing(5);
  main->addLayout(left);
  main->addLayout(right);
}

// A frame of the left column, no wider than the preview, with its grid.
inline void previewPanel(QWidget* window, const char* frameName, int style, const char* gridName, QFrame*& panel,
                         QGridLayout*& layout)
{
  panel = frame(window, frameName, style);
  panel->setMaximumWidth(400);
  layout = grid(panel, gridName, 5, 5);
}

// A widget that goes into a frame becomes the frame's child first, at the
// frame's origin.
template <class W>
W* into(QWidget* f, W* w)
{
  w->setParent(f);
  w->move(0, 0);
  return w;
}

} // namespace kvtool
