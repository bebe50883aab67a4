/*
 * Keeps one tool window that shows the current project's geometry in a tree with a count below it.
 * Opening it goes through refresh, which hands the project to the tree and then recounts. A
 * changed selection in the tree only recounts.
 */
#include "klinspector_gui.h"

#include "klgeotree_gui.h"

#include "shell/klfacade.h"

#include <QLabel>
#include <QVBoxLayout>

QPointer<KLInspector> KLInspector::s_instance;

KLInspector* KLInspector::instance() { return s_instance.data(); }

KLInspector::KLInspector(QWidget* parent) : QWidget(parent, Qt::Tool)
{
  setObjectName(QStringLiteral("KLInspector"));
  setWindowTitle(tr("Geometry inspector"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->setSpacing(2);
  m_tree = new KLGeoTree(this, true, false, true);
  m_status = new QLabel(this);
  m_status->setObjectName(QStringLiteral("status"));
  layout->addWidget(m_tree);
  layout->addWidget(m_status);
  connect(m_tree, &KLGeoTree::selchanged, this, &KLInspector::updateStatus);
  resize(260, 360);
  updateStatus();
}

void KLInspector::toggle()
{
  // Hiding keeps the window for the next toggle. The QPointer turns null when the window is
  // deleted, as with its parent, and a new one is made then.
  if (!s_instance) s_instance = new KLInspector(KLMainWindow());
  if (s_instance->isVisible()) {
    s_instance->hide();
    return;
  }
  s_instance->refresh(3);
  s_instance->show();
}

QString KLInspector::statusText() const { return m_status->text(); }

void KLInspector::refresh(int)
{
  m_tree->setGeometryGroup(KVCurrentProject());
  updateStatus();
}

void KLInspector::updateStatus()
{
  const int total = m_tree->totalCount();
  m_status->setText(QString::asprintf("%d geometr%s, %d selected", total, total == 1 ? "y" : "ies",
                                      m_tree->selectedCount()));
}
