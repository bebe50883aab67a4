#pragma once
// The geometry objects of one timeline as a tree: each object under its
// transform parent (link tree) or under every object whose values refer to it
// (attach tree). Items rename their objects; with selection sync the objects'
// selected flags follow the tree's selection.

#include <QTreeWidget>

class QAction;
class QMenu;
struct KLGeo;
struct KLProject;

class KLGeoTree : public QTreeWidget {
  Q_OBJECT
public:
  KLGeoTree(QWidget* parent, bool multiSelection, bool attachMode, bool selectionSync);

  // Fills the tree with the project's objects; null empties it.
  void setGeometryGroup(KLProject* project);
  KLProject* project() const { return m_project; }
  bool attachMode() const { return m_attach; }
  int selectedCount() const { return m_selected; }
  int totalCount() const { return m_total; }

  void selectGeometry(KLGeo* object);
  void showGeometry(KLGeo* object);
  // The object an item stands for; null for none.
  static KLGeo* geometryOf(QTreeWidgetItem* item);
  // The first item of the object, depth first; null when it has none.
  QTreeWidgetItem* itemOf(KLGeo* object) const;

  // The popup of the tree, made but not run.
  QMenu* makeMenu(QWidget* parent);

  QAction* linkAction() const { return m_linkAction; }
  QAction* attachAction() const { return m_attachAction; }

public slots:
  void setLinkMode();
  void setAttachMode();
  void menuAboutToShow();
  void menu(QTreeWidgetItem* item, const QPoint& point, int column);
  void itemRenamed(QTreeWidgetItem* item, int column, const QString& text);
  void syncSelection();
  void itemClicked(QTreeWidgetItem* item);
  void itemDoubleClicked(QTreeWidgetItem* item);
  void itemReturnPressed(QTreeWidgetItem* item);

signals:
  void clicked(KLGeo* object);
  void doubleClicked(KLGeo* object);
  void returnPressed(KLGeo* object);
  void selchanged();

protected:
  void keyPressEvent(QKeyEvent* event) override;

private:
  void fillAttach();
  void fillLink();
  QTreeWidgetItem* addItem(QTreeWidgetItem* parent, KLGeo* object);
  void addAttached(QTreeWidgetItem* item, KLGeo* object, int depth);
  void count();
  void takeSelection();

  KLProject* m_project = nullptr;
  bool m_attach;
  bool m_sync;
  bool m_ready = true;
  int m_selected = 0;
  int m_total = 0;
  int m_budget = 0;
  QAction* m_linkAction;
  QAction* m_attachAction;
};
