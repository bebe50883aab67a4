/*
 * Shows a project's geometry objects as a tree in one of two arrangements and carries renames and
 * selection back to them. A fill clears the tree, walks the project's object list under a KLLocker
 * and makes items that hold plain object pointers. User actions come back through the Qt signals
 * connected in the constructor; m_ready is false while the code itself changes items, so that the
 * rename and selection handlers ignore those changes. Items can outlive their objects, so renames
 * and selection updates first look the pointer up among the objects of a project that still
 * exists.
 */
#include "klgeotree_gui.h"

#include "klgeoview.h"

#include "shell/klfacade.h"
#include "shell/klstartup.h"
#include "core/klcore.h"
#include "core/klproject.h"

#include <QAction>
#include <QActionGroup>
#include <QCoreApplication>
#include <QHash>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QSet>
#include <QTreeWidgetItemIterator>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Bit in an object's flags by which fillLink knows it has taken the object already; cleared on the
// whole list before a link fill.
constexpr uint32_t kListed = 0x200;
// Objects referring to each other in a ring, or a file that nests absurdly
// deep or shares one object under very many owners, must not grow the tree
// without end.
constexpr int kMaxAttachDepth = 64;
// Limit for the attach fill, where one object may get many items. The link fill lists an object
// once and does not test the budget.
constexpr int kMaxItems = 200000;

// The UserType tag is what lets geometryOf tell these items from plain ones before it casts.
class GeoItem : public QTreeWidgetItem {
public:
  GeoItem(KLGeo* object) : QTreeWidgetItem(QTreeWidgetItem::UserType), geo(object) {}
  KLGeo* geo;
};

QPixmap defaultIcon()
{
  QPixmap p(16, 16);
  p.fill(Qt::transparent);
  QPainter painter(&p);
  painter.setPen(QColor(240, 240, 240));
  // A one-pixel pen makes the outline one pixel larger than the size given: it covers pixels 4 to
  // 11 both ways.
  painter.drawRect(4, 4, 7, 7);
  return p;
}

QIcon classIcon(const KLGeoClass* cls)
{
  // Kept by class pointer and not refreshed, so a class whose view is set after its first lookup
  // goes on showing the default icon.
  static QHash<const KLGeoClass*, QIcon> icons;
  auto it = icons.find(cls);
  if (it != icons.end()) return *it;
  const KLGeoClassView* view = KLGeoViewOf(cls);
  const QIcon icon(view && !view->icon.isNull() ? QPixmap::fromImage(view->icon) : defaultIcon());
  icons.insert(cls, icon);
  return icon;
}

QString nameOf(const KLGeo* g) { return QString::fromLocal8Bit(g->name ? g->name : ""); }

// Whether the project still exists: the tree may be left showing one that
// was freed until it is filled again.
bool alive(const KLProject* project)
{
  // Compares addresses only; the argument may point to freed memory and must not be read here.
  for (KLProject* p = KLProjectFirst(); p; p = p->next)
    if (p == project) return true;
  return false;
}

// The objects of the project, when it is still alive; empty otherwise.
QSet<KLGeo*> liveObjects(KLProject* project)
{
  QSet<KLGeo*> out;
  if (alive(project))
    for (KLGeo* g = project->geometry; g; g = g->next) out.insert(g);
  return out;
}

} // namespace

KLGeoTree::KLGeoTree(QWidget* parent, bool multiSelection, bool attachMode, bool selectionSync)
    : QTreeWidget(parent), m_attach(attachMode), m_sync(selectionSync)
{
  // The signals carry objects, also across queued connections.
  qRegisterMetaType<KLGeo*>("KLGeo*");
  setObjectName(QStringLiteral("GeoTree"));
  setColumnCount(1);
  setHeaderLabels({tr("Project geometries")});
  setRootIsDecorated(true);
  setAllColumnsShowFocus(false);
  setSortingEnabled(true);
  sortByColumn(0, Qt::AscendingOrder);
  header()->setSortIndicatorShown(true);
  header()->setStretchLastSection(true);
  // Selection sync needs multiple selection too, because several objects can have their selected
  // flag set at once.
  setSelectionMode(multiSelection || selectionSync ? ExtendedSelection : SingleSelection);
  setEditTriggers(SelectedClicked | EditKeyPressed);
  setContextMenuPolicy(Qt::CustomContextMenu);

  m_linkAction = new QAction(tr("&Links tree"), this);
  m_linkAction->setObjectName(QStringLiteral("actLinkTree"));
  m_linkAction->setToolTip(tr("Show linkage tree"));
  m_linkAction->setStatusTip(m_linkAction->toolTip());
  m_linkAction->setShortcut(QKeySequence(Qt::ALT | Qt::Key_L));
  m_linkAction->setCheckable(true);
  m_attachAction = new QAction(tr("&Attach tree"), this);
  m_attachAction->setObjectName(QStringLiteral("actAttachTree"));
  m_attachAction->setToolTip(tr("Show link tree"));
  m_attachAction->setStatusTip(m_attachAction->toolTip());
  m_attachAction->setShortcut(QKeySequence(Qt::ALT | Qt::Key_A));
  m_attachAction->setCheckable(true);
  auto* modes = new QActionGroup(this);
  modes->setExclusive(true);
  modes->addAction(m_linkAction);
  modes->addAction(m_attachAction);
  // Being actions of the widget as well, they answer their shortcuts without the popup being open.
  addAction(m_linkAction);
  addAction(m_attachAction);
  menuAboutToShow();

  connect(this, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* i) { itemClicked(i); });
  connect(this, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* i) { itemDoubleClicked(i); });
  // Qt sends itemChanged for changes made by code as well as for finished edits; itemRenamed sorts
  // them out through m_ready.
  connect(this, &QTreeWidget::itemChanged, this,
          [this](QTreeWidgetItem* i, int column) { itemRenamed(i, column, i->text(column)); });
  connect(this, &QTreeWidget::itemSelectionChanged, this, &KLGeoTree::syncSelection);
  connect(this, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& pos) { menu(itemAt(pos), viewport()->mapToGlobal(pos), 0); });
  // Connected to triggered, not toggled: the setChecked calls in menuAboutToShow then cannot start
  // a refill.
  connect(m_linkAction, &QAction::triggered, this, &KLGeoTree::setLinkMode);
  connect(m_attachAction, &QAction::triggered, this, &KLGeoTree::setAttachMode);
}

KLGeo* KLGeoTree::geometryOf(QTreeWidgetItem* item)
{
  auto* g = item && item->type() == QTreeWidgetItem::UserType ? static_cast<GeoItem*>(item) : nullptr;
  return g ? g->geo : nullptr;
}

QTreeWidgetItem* KLGeoTree::itemOf(KLGeo* object) const
{
  if (!object) return nullptr;
  KLLocker lock;
  for (QTreeWidgetItemIterator it(const_cast<KLGeoTree*>(this)); *it; ++it)
    if (geometryOf(*it) == object) return *it;
  return nullptr;
}

// --- filling -----------------------------------------------------------------

QTreeWidgetItem* KLGeoTree::addItem(QTreeWidgetItem* parent, KLGeo* object)
{
  --m_budget;
  // Text, icon and flags are set before the item joins the tree, so they raise no itemChanged.
  auto* item = new GeoItem(object);
  item->setText(0, nameOf(object));
  item->setIcon(0, classIcon(object->cls));
  item->setFlags(item->flags() | Qt::ItemIsEditable);
  if (parent) parent->addChild(item);
  else addTopLevelItem(item);
  return item;
}

void KLGeoTree::setGeometryGroup(KLProject* project)
{
  KLLocker lock;
  // Clearing and selecting below raise selection signals; were m_ready true, syncSelection would
  // write the half-filled tree's selection into the objects.
  m_ready = false;
  clear();
  m_project = project;
  m_selected = m_total = 0;
  if (!project) {
    m_ready = true;
    return;
  }
  // With sorting on, items would be sorted in as they are added; switching it on again sorts the
  // tree once.
  setSortingEnabled(false);
  m_budget = kMaxItems;
  if (m_attach) fillAttach();
  else fillLink();
  setSortingEnabled(true);
  if (m_sync) {
    for (QTreeWidgetItemIterator it(this); *it; ++it)
      if (KLGeo* g = geometryOf(*it)) (*it)->setSelected(g->display[2] != 0);
    count();
  }
  m_ready = true;
}

void KLGeoTree::count()
{
  // Counted from the objects and not the items, so an object the attach tree lists three times
  // counts once. A project that is gone leaves both at 0.
  m_selected = m_total = 0;
  KLLocker lock;
  if (!alive(m_project)) return;
  for (KLGeo* g = m_project->geometry; g; g = g->next) {
    ++m_total;
    if (g->display[2]) ++m_selected;
  }
}

void KLGeoTree::fillAttach()
{
  KLGeoMarkUnused(m_project);
  // Objects flagged by KLGeoMarkUnused become the roots, at depth 1; the others appear only below
  // an object that refers to them.
  for (KLGeo* g = m_project->geometry; g; g = g->next)
    if ((g->flags & KL_GEO_UNUSED) && m_budget > 0) addAttached(addItem(nullptr, g), g, 1);
  count();
  setHeaderLabels({tr("Geometries (Attach tree)")});
}

void KLGeoTree::addAttached(QTreeWidgetItem* item, KLGeo* object, int depth)
{
  // The item is in the tree already; only its children are left out. An object at depth 64 still
  // lists its children, those at depth 65 list none, so a branch has at most 65 levels.
  if (!object->cls || !object->values || depth > kMaxAttachDepth) return;
  const KLDataForm* form = &object->cls->form;
  auto add = [&](void* ref) {
    auto* child = static_cast<KLGeo*>(ref);
    if (!child || m_budget <= 0) return;
    // An object among its own owners would list itself without end.
    for (QTreeWidgetItem* up = item; up; up = up->parent())
      if (geometryOf(up) == child) return;
    addAttached(addItem(item, child), child, depth + 1);
  };
  for (uint32_t i = 0; i < form->fieldCount; ++i) {
    const KLDataField& f = form->fields[i];
    if (f.type == KLDF_GEOLIST) {
      for (KLGeoListNode* n = KLDataGetGeoList(form, object->values, int(i), 0); n; n = n->next) add(n->geo);
    } else if (f.type == KLDF_GEOMETRY) {
      for (uint32_t k = 0; k < f.count; ++k) add(KLDataGetGeo(form, object->values, int(i), int(k)));
    }
  }
}

void KLGeoTree::fillLink()
{
  for (KLGeo* g = m_project->geometry; g; g = g->next) g->flags &= ~kListed;
  QHash<KLGeo*, QTreeWidgetItem*> items;
  for (KLGeo* g = m_project->geometry; g; g = g->next) {
    if (g->flags & kListed) continue;
    // The object and those of its parents not listed yet, nearest first; a
    // parent chain that runs in a ring stops where it comes round.
    std::vector<KLGeo*> chain;
    KLGeo* o = g;
    while (o && o->project == m_project && !(o->flags & kListed)) {
      // Set at once, not when the item is made: this is what ends the walk when the parents form a
      // ring.
      o->flags |= kListed;
      chain.push_back(o);
      o = o->parent;
    }
    // The walk stopped at no parent, at another project's object or at a listed one, and only a
    // listed one has an item to go under. In a ring it stopped at a member of this chain, which
    // has no item yet, so the chain starts at the top level. For A under B under C the chain is A,
    // B, C; going backwards makes C first, so parents exist before their children.
    QTreeWidgetItem* parent = o ? items.value(o) : nullptr;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      parent = addItem(parent, *it);
      items.insert(*it, parent);
    }
  }
  count();
  setHeaderLabels({tr("Geometries (Link tree)")});
}

// --- modes and popup -------------------------------------------------------------

void KLGeoTree::setLinkMode()
{
  // Choosing the mode already shown must not refill the tree, which would lose what the user has
  // expanded.
  if (!m_attach) return;
  m_attach = false;
  setGeometryGroup(m_project);
}

void KLGeoTree::setAttachMode()
{
  if (m_attach) return;
  m_attach = true;
  setGeometryGroup(m_project);
}

void KLGeoTree::menuAboutToShow()
{
  m_linkAction->setChecked(!m_attach);
  m_attachAction->setChecked(m_attach);
}

QMenu* KLGeoTree::makeMenu(QWidget* parent)
{
  auto* m = new QMenu(parent);
  if (m_sync) {
    connect(m->addAction(tr("Select &All")), &QAction::triggered, this, &QTreeWidget::selectAll);
    m->addSeparator();
  }
  // Both actions belong to the tree, so they survive when menu() deletes the popup.
  m->addAction(m_linkAction);
  m->addAction(m_attachAction);
  connect(m, &QMenu::aboutToShow, this, &KLGeoTree::menuAboutToShow);
  return m;
}

void KLGeoTree::menu(QTreeWidgetItem*, const QPoint& point, int)
{
  QMenu* m = makeMenu(this);
  m->exec(point);
  delete m;
}

// --- items -------------------------------------------------------------------

void KLGeoTree::itemRenamed(QTreeWidgetItem* item, int column, const QString& text)
{
  if (!m_ready || column != 0) return;
  KLLocker lock;
  KLGeo* g = geometryOf(item);
  // The object may have been freed since the fill, so its name is touched only after this lookup
  // by address.
  if (!g || !liveObjects(m_project).contains(g)) return;
  const QByteArray name = text.toLocal8Bit();
  if (g->name && name == g->name) return;
  // Copied before the old name is freed, so running out of memory keeps the old name. It must come
  // from malloc because std::free releases it at the next rename.
  char* copy = strdup(name.constData());
  if (!copy) return;
  std::free(g->name);
  g->name = copy;
  // The object's other items (the attach tree may list it more than once).
  m_ready = false;
  for (QTreeWidgetItemIterator it(this); *it; ++it)
    if (*it != item && geometryOf(*it) == g) (*it)->setText(0, text);
  m_ready = true;
  emit selchanged();
}

void KLGeoTree::takeSelection()
{
  KLLocker lock;
  const QSet<KLGeo*> live = liveObjects(m_project);
  QHash<KLGeo*, bool> selected;
  // An object counts as selected when at least one of its items is: with three items and one
  // selected, its flag becomes 1.
  for (QTreeWidgetItemIterator it(this); *it; ++it)
    if (KLGeo* g = geometryOf(*it)) selected[g] = selected.value(g) || (*it)->isSelected();
  for (auto it = selected.cbegin(); it != selected.cend(); ++it)
    if (live.contains(it.key())) it.key()->display[2] = it.value() ? 1 : 0;
  count();
}

void KLGeoTree::syncSelection()
{
  if (!m_ready || !m_sync) return;
  takeSelection();
  emit selchanged();
}

void KLGeoTree::itemClicked(QTreeWidgetItem* item)
{
  if (!item) return;
  KLLocker lock;
  // Flags are brought up to date before the signal goes out, so receivers can read them. The lock
  // is still held then, and directly connected slots run under it.
  if (m_ready && m_sync) takeSelection();
  emit clicked(geometryOf(item));
}

void KLGeoTree::itemDoubleClicked(QTreeWidgetItem* item)
{
  if (!item) return;
  KLLocker lock;
  if (m_ready && m_sync) takeSelection();
  emit doubleClicked(geometryOf(item));
}

void KLGeoTree::itemReturnPressed(QTreeWidgetItem* item)
{
  if (item) emit returnPressed(geometryOf(item));
}

void KLGeoTree::selectGeometry(KLGeo* object) { setCurrentItem(itemOf(object)); }

void KLGeoTree::showGeometry(KLGeo* object)
{
  if (QTreeWidgetItem* item = itemOf(object)) scrollToItem(item);
}

// --- keys --------------------------------------------------------------------

void KLGeoTree::keyPressEvent(QKeyEvent* event)
{
  // Only these four keys reach the tree view's own handling. Return and Enter go to the current
  // item, and without one they are passed on like the remaining keys.
  switch (event->key()) {
  case Qt::Key_Up:
  case Qt::Key_Down:
  case Qt::Key_Plus:
  case Qt::Key_Minus:
    QTreeWidget::keyPressEvent(event);
    return;
  case Qt::Key_Return:
  case Qt::Key_Enter:
    if (QTreeWidgetItem* item = currentItem()) {
      itemReturnPressed(item);
      return;
    }
    break;
  default:
    break;
  }
  // The timeline's shortcuts keep working while the tree has the focus.
  QWidget* target = nullptr;
  // A project with a storyboard sends its keys to the timeline host's widget; without a project,
  // storyboard or host they go to the parent widget.
  if (m_project && KVStoryboardOfProject(m_project))
    if (auto host = KLStartup().timelineHost)
      if (KLTimelineHost* h = host()) target = h->widget();
  if (!target) target = parentWidget();
  if (target) QCoreApplication::sendEvent(target, event);
  else event->ignore();
}
