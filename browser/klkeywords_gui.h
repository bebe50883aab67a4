#pragma once
// The keyword buttons of the Keyword Search tab: toggle buttons in a tree,
// each holding a keyword text. Switching buttons on composes the search text;
// a typed search text switches on the buttons it satisfies.

#include "klkeywordfile.h"

#include <QString>
#include <QStyledItemDelegate>
#include <QTreeWidget>

#include <cstdio>
#include <vector>

class QMenu;
class KVNCBTabs;

using KLString = QString;

class KVNCBTab : public QTreeWidgetItem {
public:
  KVNCBTab(KVNCBTabs* list, const QString& caption, const QString& keywords);
  KVNCBTab(KVNCBTab* parent, const QString& caption, const QString& keywords);
  ~KVNCBTab() override;

  QString caption() const { return text(0); }
  bool isOn() const { return m_on; }
  // Switches the button; a change opens or closes it and composes the
  // list's keyword text.
  void setOn(bool on);
  KVNCBTabs* list() const { return m_list; }

  QString keywords;
  int hovered = 0;

private:
  void init();
  KVNCBTabs* m_list;
  bool m_on = false;
};

class KVNCBTabs : public QTreeWidget {
  Q_OBJECT
public:
  enum MenuId { MenuNew = 1, MenuDelete = 2, MenuEdit = 4 };

  explicit KVNCBTabs(QWidget* parent = nullptr);
  ~KVNCBTabs() override;

  // The six buttons a user starts with.
  void makeDefaultButtons();
  // Buttons of the list in tree order, children after their parent.
  std::vector<KVNCBTab*> allButtons() const;
  KVNCBTab* buttonAt(int topLevelIndex) const;
  KVNCBTab* buttonOf(const QModelIndex& index) const;
  KVNCBTab* hoveredButton() const { return m_hovered; }
  const QString& keywordText() const { return m_text; }
  bool busy() const { return m_busy; }
  QMenu* spaceMenu() const { return m_spaceMenu; }
  QMenu* buttonMenu() const { return m_buttonMenu; }

  // What a button's own state change does: opens or closes it, and unless the
  // list is switching its buttons from a search text, composes the text.
  void stateChange(KVNCBTab* button, bool on);

  // The button with its subtree (all top-level buttons when null, each
  // counted): without a file the size, else 1 per button written, 0 on a
  // failed write.
  int save(FILE* f, KVNCBTab* button);
  // One button chunk under the parent (top level when null); the button, or
  // null when the chunk did not read completely (what was read stays).
  KVNCBTab* load(FILE* f, KVNCBTab* parent);
  // A file that could not be read whole is kept at saveTo (which then
  // answers 0) until the user changes the buttons.
  int loadFrom(const char* path);
  int saveTo(const char* path);
  void buttonsEdited() { m_keepFile = false; }

public slots:
  void ontheItem(QTreeWidgetItem* item);
  void ontheViewport();
  void stateChanged(KVNCBTab* button, bool on);
  void menuActivated(int id);
  void popupMenu(const QPoint& pos);
  void setKeywords(const KLString& text);

signals:
  void keywordsChanged(const KLString& text);
  void addKeywordButton();
  void keywordsEdit(KVNCBTab* button, const QString& title);

protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index) const override;

private:
  friend class KVNCBTab;
  void appendWords(const QString& keywords);
  void rebuildText();
  void setHovered(KVNCBTab* button);
  void makeButtons(const std::vector<KLKeywordButton>& records, KVNCBTab* parent);
  static KLKeywordButton recordOf(KVNCBTab* button);

  Qt::MouseButtons m_mouseButtons = Qt::NoButton;
  Qt::KeyboardModifiers m_mouseModifiers = Qt::NoModifier;
  bool m_busy = false;
  bool m_keepFile = false;
  QString m_text;
  KVNCBTab* m_hovered = nullptr;
  QMenu* m_spaceMenu;
  QMenu* m_buttonMenu;
};

// Paints a keyword button: a framed cell, light yellow while on, grey while
// off, the caption centred, a second frame while the mouse is over it.
class KVNCBTabDelegate : public QStyledItemDelegate {
public:
  explicit KVNCBTabDelegate(KVNCBTabs* list) : QStyledItemDelegate(list), m_list(list) {}
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
  KVNCBTabs* m_list;
};
