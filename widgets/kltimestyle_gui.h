#pragma once
// The tool buttons that pick a time style or a field style from a popup, and
// the time display of the main window's status bar.

#include "kltimetext.h"
#include "kvhovertoolbutton_gui.h"

#include <QLineEdit>

class QMenu;

class KLTimeStyleButton : public KVHoverToolButton {
  Q_OBJECT
public:
  // mask: 1 Frames, 2 Seconds, 4 Timecode. Starts in the frames style.
  KLTimeStyleButton(QWidget* parent, int mask);
  // Shows a style chosen elsewhere; reports nothing.
  void setTimestyle(KLTimeStyle style);
  QMenu* popup() const { return m_popup; }

signals:
  void timestyleChanged(KLTimeStyle style);

public slots:
  void tb_timestyle(int id);
  void myOpenPopup();

private:
  QMenu* m_popup;
};

class KLFieldStyleButton : public KVHoverToolButton {
  Q_OBJECT
public:
  // Bit 1 << id offers item id (0 .. 5); bit 8 gives items 1 and 2 their short
  // texts.
  KLFieldStyleButton(QWidget* parent, int mask);
  // Shows a style and keeps it as the current one (even one outside 0..5,
  // which shows item 5); reports nothing.
  void setFieldstyle(int style);
  int fieldstyle() const { return current; }
  QMenu* popup() const { return m_popup; }

  int current = 0;

signals:
  void fieldstyleChanged(KLFieldStyle style);

public slots:
  void tb_fieldstyle(int id);
  void myOpenPopup();

private:
  QMenu* m_popup;
};

// The time display: a line edit as wide as the longest timecode, whatever it
// shows.
class KLTimeLineEdit : public QLineEdit {
  Q_OBJECT
public:
  explicit KLTimeLineEdit(QWidget* parent);

  double time = 0;
  double frameRate = 25.0;
  KLTimeStyle timeStyle = KLTimeFrames;
};

// The small pictures of the styles, shown in the menus and on the buttons.
QIcon timeStyleIcon(int item);
QIcon fieldStyleIcon(int item);
