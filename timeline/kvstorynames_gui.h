#pragma once
// The track header column at the left of the timeline body: one row per
// track group, at the height and place of the group's block in the clip
// area, with a name box (clicks select groups) and a switch box (a click
// switches the whole group off or on). It also works out the header width
// from the track names.

#include <QFrame>
#include <QImage>

struct KLProject;
struct KLTrack;

class KVStoryNames2 : public QFrame {
  Q_OBJECT
public:
  KVStoryNames2(QWidget* parent, KLProject* project);

  KLProject* project;
  int vOffset = 0;           // 0 or negative: contents moved up
  KLTrack* anchor = nullptr; // head last clicked in a name box; checked against the project before use

  void setProject(KLProject* p) { project = p; }
  void setOffset(int y);
  int preferredWidth() const;
  // The box under the point, or the empty rectangle (0, 0)-(-2, -2).
  QRect rowRect(const QPoint& point) const;
  // The rows from y; the y below the last group.
  int paintRows(QPainter* painter, int y);

  // The two switch pictures.
  static const QImage& switchImage(bool on);

signals:
  void AskTimelinePopupMenu();
  void EndOperationSignal();
  void ProjectChanged();

protected:
  bool event(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

private:
  // The head whose row holds y, with the row's top and height.
  KLTrack* rowAt(int y, int* top, int* height) const;
  void switchGroup(KLTrack* head);
  void selectByName(KLTrack* head, Qt::KeyboardModifiers mods);
};
