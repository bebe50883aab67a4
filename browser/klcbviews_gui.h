#pragma once
// The three views of a bin tab: the bin and folder tree, the flat item list
// and the icon view. The list and icon view show mirror rows of the tree's
// items (KLCBMirror); drags from any of them carry the browser item.

#include <QListWidget>
#include <QMutex>
#include <QPoint>
#include <QTimer>
#include <QTreeWidget>

#include <mutex>

struct KLCBItem;
struct KLDNDData;
class KLCBMirror;
class KLClipBoard;
class KLCBIcons;
class KLIconBuilder;
class KLDNDObject;

// Whether a drag record may be dropped on a tree item (or empty space when
// target is null): the rules of the tree's and the list's drag move.
bool KLCBTreeAccepts(const KLDNDData& record, KLCBItem* target);
// The drag object for an item, its link standing in for it; null for items
// that are not dragged (folders with CBI_External).
KLDNDObject* KLCBDragObject(KLCBItem* item, QObject* source);
// Runs a drag the user started with the mouse on the item, of the object
// `make` makes of it (none: no drag).
void KLCBRunDrag(QWidget* from, KLCBItem* item, KLDNDObject* (*make)(KLCBItem*, QObject*));

class KLCBTree : public QTreeWidget {
  Q_OBJECT
public:
  KLCBTree(KLClipBoard* tab, QWidget* parent = nullptr);
  ~KLCBTree() override;

  KLClipBoard* tab() const { return m_tab; }
  // The tree's lock comes before the model lock: the icon builder renders
  // under it, so no code that holds the model lock (a script run) waits for it.
  std::recursive_mutex* mutex();
  KLIconBuilder* builder() const { return m_builder; }
  // Starts the icon builder afresh; a thread still at work is told to stop
  // and never waited for.
  void restartIcons();
  void stopIcons();
  // At exit: stops the builder for good, before the render engine it draws
  // effect icons with goes away.
  void haltIcons();
  // The drop of a record on an item (folder or bin); false when refused.
  bool dropRecord(const KLDNDData& record, KLCBItem* target);

signals:
  void signalEmptyDoubleClick();
  // The icon builder finished (after its completion event was logged).
  void iconsBuilt();

protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dropEvent(QDropEvent* e) override;
  bool event(QEvent* e) override;

private:
  KLClipBoard* m_tab;
  QPoint m_press;
  bool m_armed = false;
  bool m_halted = false;
  KLIconBuilder* m_builder;
};

class KLItemsArea : public QTreeWidget {
  Q_OBJECT
public:
  KLItemsArea(KLClipBoard* tab, QWidget* parent = nullptr);
  void setIcons(KLCBIcons* icons) { m_icons = icons; }
  KLCBIcons* icons() const { return m_icons; }
  void keywordFilter(const QString& text);

public slots:
  // The clicked row's item popup, only while exactly one row is selected.
  void rightPopupMenu(const QPoint& pos);

protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dropEvent(QDropEvent* e) override;

private:
  KLClipBoard* m_tab;
  KLCBIcons* m_icons = nullptr;
  QPoint m_press;
  bool m_armed = false;
};

// An entry of the icon view.
class KLCBIconItem : public QListWidgetItem {
public:
  KLCBIconItem(QListWidget* view, KLCBMirror* mirror);
  // An entry deleted with its whole view leaves its row without it.
  ~KLCBIconItem() override;
  bool operator<(const QListWidgetItem& other) const override;
  KLCBMirror* mirror;
  bool ready = true;
};

class KLCBIcons : public QListWidget {
  Q_OBJECT
public:
  KLCBIcons(KLClipBoard* tab, QWidget* parent = nullptr);
  QMutex* mutex() { return &m_mutex; }
  QTimer* timer() { return &m_timer; }
  // The entry's picture now: the animated icon's current frame for effects
  // and clips that have one, else the still icon.
  static QPixmap pixmapOf(KLCBIconItem* entry);
  void refresh();

public slots:
  void nextTick();
  // The clicked entry's item popup; none for empty space.
  void contextPopup(const QPoint& pos);

protected:
  void paintEvent(QPaintEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

private:
  KLClipBoard* m_tab;
  QMutex m_mutex;
  QTimer m_timer;
  QPoint m_press;
  bool m_armed = false;
};

void KLMirrorShow(KLCBMirror* mirror, bool on);
void KLItemCopyInto(KLCBItem* source, KLCBItem* item);
