// The project geometries tree and the geometry inspector, offscreen.
#include "browser/klgeotree_gui.h"
#include "browser/klgeoview.h"
#include "browser/klinspector_gui.h"
#include "browser/kltarea_gui.h"
#include "browser/kltwidget_gui.h"
#include "browser/kltext.h"
#include "shell/klasker.h"
#include "shell/klfacade.h"
#include "app/klmainwindow.h"
#include "app/klwiring.h"
#include "shell/klstartup.h"
#include "core/kllog.h"
#include "tests/app/timelinesfake.h"
#include "tests/appgui/keeplog.h"
#include "tests/core/geotest.h"
#include "tests/widgetsgui/shots.h"
#include "widgets/klvaluectrls_gui.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidgetItemIterator>

#include <cstdlib>
#include <cstring>

namespace {

// Counts the keys it gets; Z zooms in, as the timeline's shortcut does.
class KeyCounter : public QWidget {
public:
  // Holds each key in the order it arrives, Z included, so a test can compare the whole sequence
  // and notice a key that came twice or not at all.
  QList<int> keys;
  int zoom = 0;

protected:
  void keyPressEvent(QKeyEvent* e) override
  {
    // The base handler is not called, so the event stays accepted and Qt does not offer the key to
    // this widget's parent as well.
    keys << e->key();
    if (e->key() == Qt::Key_Z) ++zoom;
  }
};

// A timeline window that shows the projects it is given and owns none.
class Window : public Timelines {
public:
  KeyCounter timelineWidget;
  QWidget* widget() override { return &timelineWidget; }
  // Runs before the destructor of Timelines, which then finds an empty list; the projects stay
  // with the test that added them.
  ~Window() override { projects.clear(); }
};
// host() takes no arguments, so the window reaches it through this global. The tests point it at a
// Window on their own stack.
Window* g_host = nullptr;
KLTimelineHost* host() { return g_host; }

class GeoTree : public GeoTest {
protected:
  void SetUp() override
  {
    GeoTest::SetUp();
    // A fatal failure here makes googletest skip the test body, so no tree is built without the
    // geometry operations.
    ASSERT_EQ(geoOperationsInit(), 1);
  }
  void TearDown() override
  {
    // Runs even when an ASSERT ended the test early. The Window is gone by now, so both the hook
    // and the pointer behind it must be dropped before another test asks for the host.
    KLStartup().timelineHost = nullptr;
    g_host = nullptr;
    GeoTest::TearDown();
  }

  static KLGeo* named(KLGeo* g, const char* name)
  {
    // The name is heap memory owned by the object: the old one is freed and the new one comes from
    // strdup, so that a later free() matches. Passing g through lets the call wrap a constructor.
    std::free(g->name);
    g->name = strdup(name);
    return g;
  }
  KLGeo* vertexNamed(const char* name) { return named(vertex(0, 0), name); }

  // The tree as text: names in display order, children in brackets.
  static QString outline(QTreeWidgetItem* item)
  {
    // Recurses depth first: a leaf gives its bare name, while an item g with the one child a gives
    // "g(a)". Siblings are parted by a space.
    QString s = item->text(0);
    if (item->childCount()) {
      QStringList kids;
      for (int i = 0; i < item->childCount(); ++i) kids << outline(item->child(i));
      s += QLatin1Char('(') + kids.join(QLatin1Char(' ')) + QLatin1Char(')');
    }
    return s;
  }
  static QString outline(QTreeWidget& tree)
  {
    QStringList top;
    for (int i = 0; i < tree.topLevelItemCount(); ++i) top << outline(tree.topLevelItem(i));
    return top.join(QLatin1Char(' '));
  }
  // Searches every level, collapsed branches included. One object may have several items in the
  // attach tree, hence a list; it is empty when the object is not shown, so callers use first()
  // only for objects they know are listed.
  static QList<QTreeWidgetItem*> itemsOf(QTreeWidget& tree, KLGeo* g)
  {
    QList<QTreeWidgetItem*> out;
    for (QTreeWidgetItemIterator it(&tree); *it; ++it)
      if (KLGeoTree::geometryOf(*it) == g) out << *it;
    return out;
  }
};

TEST_F(GeoTree, LinkTreeListsEachObjectOnceUnderItsParent)
{
  KLGeo* a = vertexNamed("a");
  vertexNamed("b");
  KLGeo* g = named(KLGeoGroupNew(p, "", 0), "g");
  KLGeo* h = named(KLGeoGroupNew(p, "", 0), "h");
  // The parent is the first argument: a goes under g and g under h, which gives h(g(a)) in the
  // outline below.
  KLGeoSetParent(g, a, 0);
  KLGeoSetParent(h, g, 0);
  // Parents in a ring, as only a damaged file makes them.
  KLGeo* x = vertexNamed("x");
  KLGeo* y = vertexNamed("y");
  // Written straight into the fields to close the ring. Neither object has a topmost ancestor, yet
  // both must be listed, once each, and the fill must end.
  x->parent = y;
  y->parent = x;

  // The three flags after the parent widget choose the link tree, the attach tree and the
  // selection sync, in that order.
  KLGeoTree tree(nullptr, true, false, true);
  EXPECT_EQ(tree.headerItem()->text(0), "Project geometries");
  tree.setGeometryGroup(p);
  EXPECT_EQ(tree.headerItem()->text(0), "Geometries (Link tree)");
  EXPECT_EQ(outline(tree), "b h(g(a)) y(x)");
  EXPECT_EQ(tree.totalCount(), 6);
  for (KLGeo* o = p->geometry; o; o = o->next) EXPECT_EQ(itemsOf(tree, o).size(), 1) << o->name;
  // The ring is opened again so that freeing the project meets ordinary objects.
  x->parent = y->parent = nullptr;

  // Left showing a project that is gone, the tree touches none of it.
  KLProjectFree(p);
  p = nullptr;
  tree.selectAll();
  // The items are still in the widget, but their geometries are freed. Calling the handler
  // directly checks that it notices this before it writes a name through such an item.
  tree.itemRenamed(tree.topLevelItem(0), 0, QStringLiteral("late"));
  EXPECT_EQ(tree.totalCount(), 0);

  tree.setGeometryGroup(nullptr);
  EXPECT_EQ(tree.topLevelItemCount(), 0);
}

TEST_F(GeoTree, AttachTreeListsSharedObjectsUnderEveryOwner)
{
  KLGeo* s = vertexNamed("s");
  vertexNamed("u");
  KLGeo* g1 = named(KLGeoGroupNew(p, "", 0), "g1");
  KLGeo* g2 = named(KLGeoGroupNew(p, "", 0), "g2");
  KLGeoGroupAdd(g1, s);
  KLGeoGroupAdd(g2, s);
  // A group that holds itself is listed once under its owner.
  KLGeo* t = named(KLGeoGroupNew(p, "", 0), "t");
  KLGeo* l = named(KLGeoGroupNew(p, "", 0), "l");
  KLGeoGroupAdd(t, l);
  KLGeoGroupAdd(l, l);

  KLGeoTree tree(nullptr, false, true, false);
  tree.setGeometryGroup(p);
  EXPECT_EQ(tree.headerItem()->text(0), "Geometries (Attach tree)");
  EXPECT_EQ(outline(tree), "g1(s) g2(s) t(l) u");
  // Counts objects, not rows: the outline has seven items, but s appears twice, which leaves s, u,
  // g1, g2, t and l.
  EXPECT_EQ(tree.totalCount(), 6);

  // Renaming one of the shared object's items renames the object at once,
  // and its other item follows.
  QSignalSpy changed(&tree, &KLGeoTree::selchanged);
  itemsOf(tree, s).first()->setText(0, QStringLiteral("shared"));
  EXPECT_STREQ(s->name, "shared");
  // One report for one rename, although two items change their text: bringing the second item in
  // line must not count as another edit.
  EXPECT_EQ(changed.count(), 1);
  for (QTreeWidgetItem* item : itemsOf(tree, s)) EXPECT_EQ(item->text(0), "shared");
}

TEST_F(GeoTree, SyncedSelectionSetsExactlyTheSelectedObjectsFlags)
{
  KLGeo* a = vertexNamed("a");
  KLGeo* b = vertexNamed("b");
  KLGeo* c = vertexNamed("c");
  KLGeo* d = vertexNamed("d");
  // display[2] is the selection flag the synced tree reads and writes. It is set before the fill,
  // so d must come up selected.
  d->display[2] = 1;

  KLGeoTree synced(nullptr, false, false, true);
  EXPECT_EQ(synced.selectionMode(), QAbstractItemView::ExtendedSelection) << "sync allows several";
  synced.setGeometryGroup(p);
  EXPECT_TRUE(itemsOf(synced, d).first()->isSelected()) << "the fill shows the flags";
  EXPECT_FALSE(itemsOf(synced, a).first()->isSelected());
  EXPECT_EQ(synced.selectedCount(), 1);

  QSignalSpy changed(&synced, &KLGeoTree::selchanged);
  // Clearing must also reset the flag of d, which was set before the tree existed; that is why the
  // last value expected below is 0.
  synced.clearSelection();
  itemsOf(synced, a).first()->setSelected(true);
  itemsOf(synced, c).first()->setSelected(true);
  EXPECT_EQ((std::vector<int>{a->display[2], b->display[2], c->display[2], d->display[2]}),
            (std::vector<int>{1, 0, 1, 0}));
  EXPECT_EQ(synced.selectedCount(), 2);
  EXPECT_EQ(synced.totalCount(), 4);
  EXPECT_GE(changed.count(), 1);

  // The chooser's tree picks one object and leaves the flags alone.
  KLGeoTree chooser(nullptr, false, true, false);
  EXPECT_EQ(chooser.selectionMode(), QAbstractItemView::SingleSelection);
  chooser.setGeometryGroup(p);
  QSignalSpy clicked(&chooser, &KLGeoTree::clicked);
  // Makes b the current item as well as the selected one, which the next line relies on when it
  // passes currentItem().
  chooser.selectGeometry(b);
  chooser.itemClicked(chooser.currentItem());
  EXPECT_TRUE(itemsOf(chooser, b).first()->isSelected());
  EXPECT_EQ((std::vector<int>{a->display[2], b->display[2], c->display[2], d->display[2]}),
            (std::vector<int>{1, 0, 1, 0}));
  ASSERT_EQ(clicked.count(), 1);
  EXPECT_EQ(clicked.first().first().value<KLGeo*>(), b);
}

TEST_F(GeoTree, KeysOtherThanListKeysReachTheTimelineShowingTheProject)
{
  vertexNamed("a");
  vertexNamed("b");
  Window window;
  g_host = &window;
  KLStartup().timelineHost = host;
  // Declared after window, so it is destroyed first and takes its child, the tree, with it while
  // the window still exists.
  KeyCounter parent;
  auto* tree = new KLGeoTree(&parent, false, false, false);
  tree->setGeometryGroup(p);
  tree->setCurrentItem(tree->topLevelItem(0));

  // sendEvent delivers at once and straight to the tree, so the tree needs neither focus nor an
  // event loop, and the result can be checked on the next line.
  auto press = [&](int key, const QString& text = {}) {
    QKeyEvent e(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(tree, &e);
  };
  // Shown by no timeline: the keys go to the tree's parent.
  press(Qt::Key_Z, "z");
  EXPECT_EQ(parent.zoom, 1);
  EXPECT_EQ(window.timelineWidget.zoom, 0);

  window.addTimeline(p);
  for (int key : {int(Qt::Key_Z), int(Qt::Key_Delete), int(Qt::Key_Space)}) press(key);
  EXPECT_EQ(window.timelineWidget.keys, (QList<int>{Qt::Key_Z, Qt::Key_Delete, Qt::Key_Space}));
  EXPECT_EQ(window.timelineWidget.zoom, 1) << "Z zooms the timeline";
  EXPECT_EQ(parent.keys, (QList<int>{Qt::Key_Z}));

  // The list's own keys move through the list and go nowhere else.
  press(Qt::Key_Down);
  EXPECT_EQ(tree->currentItem(), tree->topLevelItem(1));
  press(Qt::Key_Up);
  EXPECT_EQ(tree->currentItem(), tree->topLevelItem(0));
  press(Qt::Key_Plus, "+");
  press(Qt::Key_Minus, "-");
  // Still the three keys from the loop above, and one at the parent: Down, Up, plus and minus were
  // all used up by the list.
  EXPECT_EQ(window.timelineWidget.keys.size(), 3);
  EXPECT_EQ(parent.keys.size(), 1);

  // Return reports the current object.
  QSignalSpy returned(tree, &KLGeoTree::returnPressed);
  press(Qt::Key_Return);
  ASSERT_EQ(returned.count(), 1);
  EXPECT_EQ(returned.first().first().value<KLGeo*>(), KLGeoTree::geometryOf(tree->topLevelItem(0)));
}

TEST_F(GeoTree, PopupOffersSelectAllAndTheTwoModes)
{
  KLGeo* a = vertexNamed("a");
  KLGeo* g = named(KLGeoGroupNew(p, "", 0), "g");
  // Attached but not linked, so the two modes differ: the attach tree gives "g(a)", the link tree
  // "a g". The outline thus proves which mode filled the tree.
  KLGeoGroupAdd(g, a);
  KLGeoTree tree(nullptr, true, false, true);
  tree.setGeometryGroup(p);

  EXPECT_EQ(tree.linkAction()->objectName(), "actLinkTree");
  EXPECT_EQ(tree.linkAction()->toolTip(), "Show linkage tree");
  EXPECT_EQ(tree.linkAction()->shortcut(), QKeySequence(Qt::ALT | Qt::Key_L));
  EXPECT_EQ(tree.attachAction()->objectName(), "actAttachTree");
  EXPECT_EQ(tree.attachAction()->toolTip(), "Show link tree");
  EXPECT_EQ(tree.attachAction()->shortcut(), QKeySequence(Qt::ALT | Qt::Key_A));

  auto texts = [](QMenu* m) {
    QStringList out;
    for (QAction* act : m->actions()) out << act->text();
    return out;
  };
  QMenu* menu = tree.makeMenu(&tree);
  // The empty text is the separator between Select All and the modes.
  EXPECT_EQ(texts(menu), (QStringList{"Select &All", "", "&Links tree", "&Attach tree"}));
  // The check marks are brought up to date here, not when the mode changes, so it is called by
  // hand before each look at isChecked().
  tree.menuAboutToShow();
  EXPECT_TRUE(tree.linkAction()->isChecked());
  EXPECT_FALSE(tree.attachAction()->isChecked());
  menu->actions().first()->trigger();
  EXPECT_EQ(tree.selectedItems().size(), 2);
  EXPECT_EQ(a->display[2] + g->display[2], 2);
  // The mode actions must survive the menu: they are triggered below after it is gone.
  delete menu;

  // The modes switch through their actions and refill.
  tree.attachAction()->trigger();
  EXPECT_EQ(tree.headerItem()->text(0), "Geometries (Attach tree)");
  EXPECT_EQ(outline(tree), "g(a)");
  tree.menuAboutToShow();
  EXPECT_TRUE(tree.attachAction()->isChecked());
  tree.linkAction()->trigger();
  EXPECT_EQ(tree.headerItem()->text(0), "Geometries (Link tree)");
  EXPECT_EQ(outline(tree), "a g");

  // Without sync only one object can be selected, so the menu has no Select All.
  KLGeoTree chooser(nullptr, false, false, false);
  menu = chooser.makeMenu(&chooser);
  EXPECT_EQ(texts(menu), (QStringList{"&Links tree", "&Attach tree"}));
  delete menu;
}

// Answers each question with -1 at once and shows nothing, so that no dialog can hold up an
// offscreen run.
class SilentAsker : public KLAsker {
public:
  int ask(Kind, QWidget*, const QString&, const QString&, const QStringList&, int, int) override { return -1; }
};

TEST_F(GeoTree, InspectorTogglesThroughTheMainWindowAndRefreshes)
{
  KeepLog keepLog;
  SilentAsker asker;
  KLAskerSet(&asker);
  KLProgramSetup();
  KLInstallSubsystemSteps();
  // A copy, because the table itself is emptied below and two of its steps are put back from here.
  // The commands are in a table of their own and stay installed.
  const KLStartupSteps installed = KLStartup();
  ASSERT_NE(installed.geoTreeRefresh, nullptr);
  ASSERT_NE(KLCommands().toggleInspector, nullptr);
  // Only the geometry: the rest of the program stays out of this test.
  KLStartup() = {};
  KLStartup().geoOperationsInit = installed.geoOperationsInit;
  KLStartup().geoTreeRefresh = installed.geoTreeRefresh;
  Window window;
  g_host = &window;
  KLStartup().timelineHost = host;

  // A closed curved contour, an open one and a selected keyed one.
  KLGeo* closed = named(contour({{0, 0}, {4, 0}, {4, 3}, {0, 3}}, true), "closed");
  KLGeo* corner = static_cast<KLGeo*>(KLDataGetGeoList(&closed->cls->form, closed->values, 4, 0)->geo);
  const double V[3] = {1.5, -1.5, 0}, W[3] = {-1.5, -1.5, 0};
  KLGeoVertexSetVectors(corner, 0, V, W);
  named(contour({{5, 0}, {7, 2}, {9, 0}}, false), "open");
  KLGeo* chosen = named(contour({{5, 3}, {9, 3}, {7, 5}}, true), "chosen");
  chosen->display[2] = 1;
  // Each contour's vertices linked to it, so the link tree nests them.
  for (KLGeo* g = p->geometry; g; g = g->next)
    if (g->cls == KLGeoContourClass())
      for (KLGeoListNode* n = KLDataGetGeoList(&g->cls->form, g->values, 4, 0); n; n = n->next)
        KLGeoSetParent(g, static_cast<KLGeo*>(n->geo), 0);
  window.addTimeline(p);

  auto* w = new ApplicationWindow;
  EXPECT_EQ(KLInspector::instance(), nullptr);
  KLGeoTreeRefresh(3);
  EXPECT_EQ(KLInspector::instance(), nullptr) << "nothing to refresh before it exists";

  // The slot is called by name; invokeMethod returns false if there is none, so a renamed slot
  // fails here.
  ASSERT_TRUE(QMetaObject::invokeMethod(w, "showhideInspector"));
  KLInspector* inspector = KLInspector::instance();
  ASSERT_NE(inspector, nullptr);
  EXPECT_TRUE(inspector->isVisible());
  EXPECT_EQ(inspector->tree()->topLevelItemCount(), 3);
  // Three contours plus their 4 + 3 + 3 vertices make 13. Only the contours are at the top level,
  // as the vertices were linked under them.
  EXPECT_EQ(inspector->statusText(), "13 geometries, 1 selected");
  EXPECT_TRUE(itemsOf(*inspector->tree(), chosen).first()->isSelected());
  for (QTreeWidgetItem* item : itemsOf(*inspector->tree(), closed)) item->setExpanded(true);
  EXPECT_TRUE(saveShot(inspector, "geo_inspector.png"));
  EXPECT_TRUE(KLGeoPreviewImage(p, 0, 240, 120).save(shotPath("geo_preview.png")));

  // Selecting in the inspector sets the flags and counts again.
  itemsOf(*inspector->tree(), closed).first()->setSelected(true);
  EXPECT_EQ(closed->display[2], 1);
  EXPECT_EQ(inspector->statusText(), "13 geometries, 2 selected");

  // A timeline with one object: refreshed through the shell's function.
  KLProject* single = KLProjectNew();
  const double origin[3] = {0, 0, 0};
  KLGeoVertexNew(single, "Vertex", 0, origin);
  window.addTimeline(single);
  KLGeoTreeRefresh(3);
  EXPECT_EQ(inspector->tree()->project(), single);
  EXPECT_EQ(inspector->tree()->topLevelItemCount(), 1);
  EXPECT_EQ(inspector->statusText(), "1 geometry, 0 selected");

  // Hiding keeps the inspector alive, so the same pointer is good for the next toggle; it goes
  // only with the main window.
  ASSERT_TRUE(QMetaObject::invokeMethod(w, "showhideInspector"));
  EXPECT_FALSE(inspector->isVisible());
  ASSERT_TRUE(QMetaObject::invokeMethod(w, "showhideInspector"));
  EXPECT_TRUE(inspector->isVisible());

  delete w;
  EXPECT_EQ(KLInspector::instance(), nullptr);
  if (KLLog && KLLog->splash) {
    delete KLLog->splash;
    KLLog->splash = nullptr;
  }
  KLStartup() = {};
  KLCommands() = {};
  // The asker is on this test's stack, so it must be unset before the test returns.
  KLAskerSet(nullptr);
}

// The shell's "createText" command opens the title tool's dialog for the
// current timeline; what it creates shows in the inspector.
TEST_F(GeoTree, CreateTextCommandBuildsIntoTheCurrentTimeline)
{
  KeepLog keepLog;
  SilentAsker asker;
  KLAskerSet(&asker);
  KLProgramSetup();
  KLInstallSubsystemSteps();
  const KLStartupSteps installed = KLStartup();
  ASSERT_NE(KLCommands().createText, nullptr);
  KLStartup() = {};
  KLStartup().geoOperationsInit = installed.geoOperationsInit;
  KLStartup().geoTreeRefresh = installed.geoTreeRefresh;
  Window window;
  g_host = &window;
  KLStartup().timelineHost = host;
  window.addTimeline(p);

  auto* w = new ApplicationWindow;
  w->timeline = &window.timelineWidget;
  ASSERT_TRUE(QMetaObject::invokeMethod(w, "showhideInspector"));
  KLInspector* inspector = KLInspector::instance();
  ASSERT_NE(inspector, nullptr);
  EXPECT_EQ(inspector->tree()->topLevelItemCount(), 0);

  // Shut, so that only the command can show it.
  KLCreateTextDlg* dialog = KLCreateTextDlg::open(nullptr, QString(), nullptr);
  dialog->reject();
  ASSERT_TRUE(QMetaObject::invokeMethod(w, "showCreateText"));
  ASSERT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->project, p);
  KLTArea* area = dialog->text->area;
  // With everything selected, the typed letters replace whatever text the dialog started with.
  area->selectAll();
  area->setFocus();
  QTest::keyClicks(area, "Ti");
  EXPECT_TRUE(saveShot(dialog, "createtext_shell.png"));
  dialog->okButton->click();
  EXPECT_FALSE(dialog->isVisible());

  ASSERT_EQ(inspector->tree()->topLevelItemCount(), 1);
  EXPECT_TRUE(inspector->tree()->topLevelItem(0)->text(0).startsWith("text_"));
  int count = 0;
  // The number of objects depends on the letters' outlines, so the expected status is built from
  // the project's own list.
  for (KLGeo* g = p->geometry; g; g = g->next) ++count;
  EXPECT_EQ(inspector->statusText(), QStringLiteral("%1 geometries, 0 selected").arg(count));
  EXPECT_TRUE(saveShot(inspector, "createtext_inspector.png"));
  EXPECT_TRUE(KLGeoPreviewImage(p, 0, 240, 120).save(shotPath("createtext_preview.png")));

  // The dialog was opened without a parent and is not deleted here, so it must not keep pointing
  // at this test's project.
  dialog->project = nullptr;
  // The widget is a member of the local window and not the main window's to keep, so the pointer
  // is dropped before w is deleted.
  w->timeline = nullptr;
  delete w;
  if (KLLog && KLLog->splash) {
    delete KLLog->splash;
    KLLog->splash = nullptr;
  }
  KLStartup() = {};
  KLCommands() = {};
  KLRichTextSetMaker(nullptr);
  KLAskerSet(nullptr);
}

} // namespace
