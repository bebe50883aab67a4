#pragma once
// The geometry inspector: a tool window with the link tree of the current
// timeline's geometry, whose selection is the objects' selected flags, and a
// status line counting the objects and the selected ones.

#include <QPointer>
#include <QWidget>

class QLabel;
class KLGeoTree;

class KLInspector : public QWidget {
  Q_OBJECT
public:
  // The inspector, or null before the first toggle and after it is gone.
  static KLInspector* instance();
  // Shows the inspector (made on first use as a tool window of the main
  // window) filled anew, or hides it when it is visible.
  static void toggle();

  KLGeoTree* tree() const { return m_tree; }
  QString statusText() const;

public slots:
  // Fills the tree with the current timeline's geometry and counts again.
  // Every mode does all of it: there is no properties pane to spare.
  void refresh(int mode);
  void updateStatus();

private:
  explicit KLInspector(QWidget* parent);

  KLGeoTree* m_tree;
  QLabel* m_status;
  static QPointer<KLInspector> s_instance;
};
