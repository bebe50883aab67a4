/*
 * Builds the browser window with its Project, Effects and Keyword Search tabs and connects it to
 * the rest of the program. The window registers itself in a file-level pointer, through which the
 * facade and the project file hooks installed by create reach it; the destructor takes those hooks
 * out again. The search page is made first and destroyed last of the three, because the items of
 * the other tabs have rows in its list. Code that changes a tree takes that tree's lock and
 * restarts its icon builder when new items need pictures. Layout, view modes and the recent media
 * folder pass through the settings.
 */
#include "klcbwindow_gui.h"

#include "klcbitem_gui.h"
#include "klcbpictures.h"
#include "klcbthumbs_gui.h"
#include "klcbviews_gui.h"
#include "klclipboard_gui.h"
#include "klitemsinfo_gui.h"
#include "klkeywords_gui.h"

#include "shell/klevents.h"
#include "shell/klstartup.h"
#include "core/klcfg.h"
#include "core/klcore.h"
#include "core/kleffect.h"
#include "core/kllog.h"
#include "core/klmedia.h"
#include "core/klproject.h"
#include "core/klshell.h"
#include "host/klbrowserfacade.h"
#include "timeline/kvdrop.h"
#include "timeline/kvprojectfiles.h"

#include <QApplication>
#include <QCoreApplication>
#include <QHash>
#include <QIcon>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QSplitter>
#include <QStyle>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

#include <cstring>
#include <mutex>

namespace {

// The one window, set by its constructor and cleared by its destructor. The hooks ask for it at
// each call, so they must cope with null.
KLClipBoardWindow* g_window = nullptr;
// Both are null until the timeline side sets them; timelinesChanged and placeOnTimeline test for
// that.
QList<KLProject*> (*g_timelines)() = nullptr;
void (*g_placer)(const KLDNDData*) = nullptr;

const char* const kSection = "Browser";
// Per tab (Project, Effects, Keyword Search): its splitter's two sizes and
// its view mode.
const char* const kLayoutKeys[][3] = {{"SplitterMA", "SplitterMB", "ViewModeM"},
                                      {"SplitterEA", "SplitterEB", "ViewModeE"},
                                      {"SplitterSA", "SplitterSB", "ViewModeS"}};

// The media descriptor keeps its path in 384 bytes with the terminator.
constexpr int kMediaPathRoom = 384;

// The path is put together in the file system's own bytes and decoded as a whole, so a home folder
// with special characters survives.
QString homeFile(const char* name)
{
  char home[KL_PATH_MAX];
  KLHomeDir(home);
  KLPathAddSlash(home);
  return QFile::decodeName(QByteArray(home) + name);
}

void* facadeInstance() { return KLClipBoardWindow::instance(); }

void facadeAddMedia(void* browser, const char16_t* folder, const char16_t* file)
{
  // The pointer comes from facadeInstance and is null while there is no window; the request is
  // then dropped.
  if (!browser) return;
  static_cast<KLClipBoardWindow*>(browser)->addMediaToFolder(QString::fromUtf16(folder), QString::fromUtf16(file));
}

} // namespace

KLTabWindow::KLTabWindow(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("KLTabWindow")); }

KLSearchBoard::KLSearchBoard(const QString& keywordFile, QWidget* parent)
    : KLTabWindow(parent), m_keywordFile(keywordFile)
{
  setTabKind(Search);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 2);
  buildKeywords(layout);
  m_splitter = new QSplitter(Qt::Horizontal, this);
  m_splitter->setObjectName(QStringLiteral("splitter"));
  layout->addWidget(m_splitter);
  m_splitter->addWidget(m_buttons);
  auto* right = new QWidget(m_splitter);
  auto* rightLayout = new QVBoxLayout(right);
  rightLayout->setContentsMargins(0, 0, 0, 0);
  // The list and the icon view belong to no tab, as their rows come from two of them. A popup is
  // therefore taken from the tab of the clicked item.
  m_results = new KLItemsArea(nullptr, right);
  m_results->setObjectName(QStringLiteral("KLItemsArea"));
  // Two columns more than the lists of the bin tabs have headings for: Ref and Comments.
  m_results->setColumnCount(7);
  m_results->setHeaderLabels(
      {tr("Name"), tr("Type"), tr("Mark-In"), tr("Mark-Out"), tr("Duration"), tr("Ref"), tr("Comments")});
  QPalette pal = m_results->palette();
  pal.setColor(QPalette::Base, QColor(240, 240, 250));
  m_results->setPalette(pal);
  m_results->setAllColumnsShowFocus(true);
  m_results->header()->setSortIndicatorShown(true);
  m_icons = new KLCBIcons(nullptr, right);
  static_cast<KLItemsArea*>(m_results)->setIcons(m_icons);
  rightLayout->addWidget(m_icons);
  rightLayout->addWidget(m_results);
  // When the window grows, the buttons keep their width and the results take the new room.
  m_splitter->setStretchFactor(0, 0);
  m_splitter->setStretchFactor(1, 1);
  setViewMode(0);
}

void KLSearchBoard::setViewMode(int mode)
{
  KLTabWindow::setViewMode(mode);
  m_icons->setVisible(mode == 1);
  // Any mode but 1 means the list, so an odd number from the settings still leaves one of the two
  // views on screen.
  m_results->setVisible(mode != 1);
}

KLClipBoardWindow* KLClipBoardWindow::instance() { return g_window; }

void KLClipBoardWindow::setTimelineSource(QList<KLProject*> (*source)()) { g_timelines = source; }

void KLClipBoardWindow::setTimelinePlacer(void (*place)(const KLDNDData*)) { g_placer = place; }

void KLClipBoardWindow::placeOnTimeline(const KLDNDData* record)
{
  if (g_placer) g_placer(record);
}

KLClipBoardWindow* KLClipBoardWindow::create(QWidget* workspace)
{
  // A second call gives back the existing window and leaves the hooks as they are.
  if (g_window) return g_window;
  auto* area = qobject_cast<QMdiArea*>(workspace);
  // In an MDI area the window starts without a parent, since addSubWindow wraps it in a frame that
  // becomes its parent.
  auto* w = new KLClipBoardWindow(area ? nullptr : workspace);
  if (area) {
    QMdiSubWindow* sub = area->addSubWindow(w, Qt::SubWindow | Qt::WindowTitleHint | Qt::WindowSystemMenuHint);
    sub->setWindowTitle(w->windowTitle());
  } else if (!workspace) {
    // Without a workspace the browser stands on its own as a dialog window.
    w->setWindowFlags(Qt::Dialog);
  }
  KLBrowserFacade facade{facadeInstance, facadeAddMedia};
  KLBrowserFacadeInstall(&facade);
  // The Project tab travels in the project files the timelines write.
  KVBinStateInstall([](FILE* f) { return g_window ? g_window->saveProjectBin(f) : (f ? 1 : 0); },
                    [](FILE* f) { return g_window ? g_window->loadProjectBin(f) : 0; });
  // Media placed on a timeline become clips of the class the user picks.
  KVChooseEffectForMedia = &KLClipBoard::chooseEffectForMedia;
  return w;
}

KLClipBoardWindow::KLClipBoardWindow(QWidget* parent) : QMainWindow(parent)
{
  // Set before the tabs are built, so instance() already answers while they are.
  g_window = this;
  setObjectName(QStringLiteral("KLClipBoardWindow"));
  // The browser's own project, handed to both bin tabs. Their items refer to it, so it is freed
  // after them.
  m_own = KLProjectNew();
  setWindowTitle(tr("Browser"));
  // The icon is fitted to the title bar: a height of 24 gives a side of 21. The lower bound of 1
  // keeps the scaling valid for styles that report next to nothing.
  const int side = qMax(1, style()->pixelMetric(QStyle::PM_TitleBarHeight) - 3);
  setWindowIcon(QIcon(QPixmap::fromImage(KLCBPicture(KLCBPic::Bin, 32, 32)
                                             .scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation))));
  setMinimumSize(240, 240);
  m_defaultBin = homeFile("tavapp.kvcb");
  m_keywordFile = homeFile("tavapp.kvkw");

  auto* central = new QWidget(this);
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  m_tabs = new QTabWidget(central);
  m_tabs->setObjectName(QStringLiteral("KLTabbingWidget"));
  m_tabs->tabBar()->setObjectName(QStringLiteral("KLTabBar"));
  m_tabs->tabBar()->setFocusPolicy(Qt::NoFocus);
  column->addWidget(m_tabs, 1);

  // The search page comes first: the other tabs give every item a row in its
  // result list as they make it.
  m_search = new KLSearchBoard(m_keywordFile);
  // The tab bar is still empty, so Qt appends the page whatever index is given. The inserts at 0
  // and 1 below then push it to the last place, which gives the order Project, Effects, Keyword
  // Search.
  insertTab(m_search, 2, tr("Keyword Search"));
  m_project = new KLClipBoard(m_own, m_defaultBin);
  m_project->setTabKind(KLTabWindow::Project);
  // Must come before makeFavorites and fillEffects, whose items get their search rows as they are
  // made.
  m_project->setSearchList(m_search->results());
  insertTab(m_project, 0, tr("Project"));
  m_effects = new KLClipBoard(m_own, m_defaultBin);
  m_effects->setTabKind(KLTabWindow::Effects);
  m_effects->setSearchList(m_search->results());
  insertTab(m_effects, 1, tr("Effects"));
  for (KLClipBoard* tab : {m_project, m_effects}) {
    tab->setViewMode(0);
    tab->layoutSplitter()->setStretchFactor(0, 0);
    tab->layoutSplitter()->setStretchFactor(1, 1);
    // The search page shows items of both trees, so the end of either builder's work refreshes its
    // icons.
    connect(tab->tree(), &KLCBTree::iconsBuilt, m_search->icons(), &KLCBIcons::refresh);
    connect(tab->tree(), &QTreeWidget::currentItemChanged, tab, [tab](QTreeWidgetItem* now) { tab->itemChanged(now); });
  }
  m_project->makeFavorites();
  fillEffects();
  KLCBTree* projectTree = m_project->tree();
  projectTree->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(projectTree, &QWidget::customContextMenuRequested, m_project,
          [this, projectTree](const QPoint& pos) { m_project->leftPopupMenu(projectTree->itemAt(pos), pos); });
  // The tree sends this signal from its own double-click handler, after expanding or collapsing
  // the item.
  connect(projectTree, &QTreeWidget::itemDoubleClicked, m_project,
          [this](QTreeWidgetItem* item) { m_project->itemDoubleClicked(item); });

  auto* strip = new QFrame(central);
  strip->setFixedHeight(22);
  strip->setAutoFillBackground(true);
  auto* row = new QHBoxLayout(strip);
  row->setContentsMargins(2, 2, 2, 2);
  row->setSpacing(2);
  // Captures by reference, which is fine because it is used only within this constructor.
  auto button = [&](const char* name, const QString& tip, KLCBPic pic, int w, bool toggle) {
    auto* b = new QToolButton(strip);
    b->setObjectName(QLatin1String(name));
    b->setToolTip(tip);
    b->setIcon(QIcon(QPixmap::fromImage(KLCBPicture(pic, w, 16))));
    b->setIconSize(QSize(w, 16));
    b->setAutoRaise(true);
    b->setCheckable(toggle);
    return b;
  };
  m_add = button("buttonAddMedia", tr("Add Media Clips"), KLCBPic::Media, 22, false);
  m_list = button("buttonLV", tr("List view mode"), KLCBPic::Folder, 16, true);
  m_iconsButton = button("buttonIV", tr("Icons view mode"), KLCBPic::Still, 16, true);
  row->addWidget(m_add);
  row->addStretch(1);
  row->addWidget(m_list);
  row->addWidget(m_iconsButton);
  column->addWidget(strip);
  setCentralWidget(central);
  connect(m_add, &QToolButton::clicked, m_project, &KLClipBoard::addMedia);
  connect(projectTree, &KLCBTree::signalEmptyDoubleClick, m_project, &KLClipBoard::addMediaOnEmptySpace);
  connect(m_list, &QToolButton::clicked, this, &KLClipBoardWindow::setListViewMode);
  connect(m_iconsButton, &QToolButton::clicked, this, &KLClipBoardWindow::setIconsViewMode);

  // Connected after the pages are in, so the inserts above do not call the slot.
  connect(m_tabs, &QTabWidget::currentChanged, this, &KLClipBoardWindow::currentTabChanged);
  // The search page, inserted first, was still the current one.
  m_tabs->setCurrentIndex(0);
  restoreSettings();
  m_search->keywordsTextChanged(m_search->searchText());
  // Called once more because restoreSettings may have changed the page's view mode, and the two
  // mode buttons have to follow it.
  currentTabChanged(0);
  // Posted rather than called: the effect icons start once the event loop runs and the constructor
  // is done. customEvent receives it.
  QCoreApplication::postEvent(this, new QEvent(KLEventType(KL_EVENT_EFFECT_ICONS)));
}

KLClipBoardWindow::~KLClipBoardWindow()
{
  // The hooks are taken out before anything is torn down, so a project saved or loaded from here
  // on no longer reaches this window.
  if (g_window == this) {
    g_window = nullptr;
    KLBrowserFacadeInstall(nullptr);
    KVBinStateInstall(nullptr, nullptr);
    // Without a browser, media placed on a timeline go back to the default choice of class.
    KVChooseEffectForMedia = KVFirstEffectForMedia;
  }
  // Written while the items still exist; the deletes below take them away.
  m_project->saveOpenBins();
  // The tabs' items refer to the search list and the own project: they go first.
  delete m_project;
  // A page deleted by hand leaves the tab widget, which therefore does not delete it again.
  delete m_effects;
  m_project = m_effects = nullptr;
  delete m_search;
  KLProjectFree(m_own);
}

void KLClipBoardWindow::insertTab(KLTabWindow* page, int index, const QString& caption)
{
  KLCBPic pic = page->tabKind() == KLTabWindow::Effects ? KLCBPic::Effect
                : page->tabKind() == KLTabWindow::Project ? KLCBPic::Bin
                                                          : KLCBPic::Folder;
  m_tabs->insertTab(index, page, QIcon(QPixmap::fromImage(KLCBPicture(pic, 16, 16))), caption);
}

// The cast holds because pages enter through insertTab, which takes this type. An index without a
// page gives null, which currentTabChanged relies on.
KLTabWindow* KLClipBoardWindow::page(int index) const { return static_cast<KLTabWindow*>(m_tabs->widget(index)); }

// Makes an item in the Effects tab for each active effect class that has a name and a sign, media
// sources excepted. The class name serves as the item's path.
void KLClipBoardWindow::fillEffects()
{
  std::lock_guard<std::recursive_mutex> lock(*m_effects->tree()->mutex());
  for (KLEffectClass* cls = KLEffectNextActive(nullptr); cls; cls = KLEffectNextActive(cls)) {
    if (!cls->Name || !cls->Sign) continue;
    // The media sources stand for media clips, which the Project tab holds.
    if (!strcmp(cls->Sign, "TR5 VideoSource [qox]") || !strcmp(cls->Sign, "TR5 AudioSource [qox]")) continue;
    const QString name = QString::fromLocal8Bit(cls->Name);
    KLCBItem* item = m_effects->itemByPath(name, CBK_Effect, CBI_External);
    if (!item) continue;
    item->effectClass = cls;
    // Either kind of slash may separate the parts. For "Video/Blur" the cut is 5 and the text
    // "Blur"; without a slash it is -1 and the whole name is kept.
    const qsizetype cut = qMax(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    item->setText(0, name.mid(cut + 1));
    item->flags |= CBI_External;
    // Comes after the class and the text are set, so the keywords can draw on both.
    item->addDefaultKeywords();
  }
  if (m_effects->tree()->topLevelItemCount()) {
    // A current item is kept; otherwise the first one is chosen, so the tab opens with something
    // selected.
    QTreeWidgetItem* first = m_effects->tree()->currentItem();
    if (!first) first = m_effects->tree()->topLevelItem(0);
    m_effects->tree()->setCurrentItem(first);
  }
}

void KLClipBoardWindow::restoreSettings()
{
  KLCfgNode** tree = KLSettings();
  if (!tree) return;
  // The order must match the rows of kLayoutKeys, here and in saveSettings, or the tabs would swap
  // layouts.
  KLTabWindow* pages[] = {m_project, m_effects, m_search};
  for (int i = 0; i < 3; ++i) {
    int32_t a = 0, b = 0, mode = 0;
    // A layout needs all three of its keys; part of one would be a guess.
    if (!KLCfgGet(tree, kSection, kLayoutKeys[i][0], KL_CFG_INT, &a, sizeof a) ||
        !KLCfgGet(tree, kSection, kLayoutKeys[i][1], KL_CFG_INT, &b, sizeof b) ||
        !KLCfgGet(tree, kSection, kLayoutKeys[i][2], KL_CFG_INT, &mode, sizeof mode))
      continue;
    pages[i]->layoutSplitter()->setSizes({a, b});
    pages[i]->setViewMode(mode);
  }
  char dir[kMediaPathRoom] = {};
  if (KLCfgGet(tree, kSection, "RecentMediaDir", KL_CFG_TEXT, dir, sizeof dir)) {
    // A stored text that fills the buffer could arrive without its terminator, so the last byte is
    // set to zero before decoding.
    dir[sizeof dir - 1] = 0;
    m_recentDir = QFile::decodeName(dir);
  }
}

// Writes the three keys of each tab together, as restoreSettings accepts a layout only when it
// finds them all.
void KLClipBoardWindow::saveSettings()
{
  KLCfgNode** tree = KLSettings();
  if (!tree) return;
  KLTabWindow* pages[] = {m_project, m_effects, m_search};
  for (int i = 0; i < 3; ++i) {
    const QList<int> sizes = pages[i]->layoutSplitter()->sizes();
    // value() gives 0 for a pane that is not there, where plain indexing would run past the list.
    const int32_t a = sizes.value(0), b = sizes.value(1), mode = pages[i]->viewMode();
    KLCfgSet(tree, kSection, kLayoutKeys[i][0], KL_CFG_INT, &a, sizeof a);
    KLCfgSet(tree, kSection, kLayoutKeys[i][1], KL_CFG_INT, &b, sizeof b);
    KLCfgSet(tree, kSection, kLayoutKeys[i][2], KL_CFG_INT, &mode, sizeof mode);
  }
  const QByteArray dir = QFile::encodeName(m_recentDir);
  // The extra byte stores the terminator, so an empty folder name still writes one byte.
  KLCfgSet(tree, kSection, "RecentMediaDir", KL_CFG_TEXT, dir.constData(), size_t(dir.size()) + 1);
}

void KLClipBoardWindow::setProject(KLProject* project) { m_current = project; }

void KLClipBoardWindow::setListViewMode()
{
  // clicked arrives after the button has toggled, so this lets through only a click that pressed
  // it down.
  if (!m_list->isChecked()) return;
  page(m_tabs->currentIndex())->setViewMode(0);
  // Setting the state from code sends no clicked signal, so the two slots do not set each other
  // off.
  m_iconsButton->setChecked(false);
}

void KLClipBoardWindow::setIconsViewMode()
{
  if (!m_iconsButton->isChecked()) return;
  page(m_tabs->currentIndex())->setViewMode(1);
  m_list->setChecked(false);
}

void KLClipBoardWindow::currentTabChanged(int index)
{
  KLTabWindow* p = page(index);
  if (!p) return;
  // Media clips live in the Project tab, so the button is off elsewhere.
  m_add->setEnabled(p == m_project);
  // Each page remembers its own mode; the shared buttons are set to match the page now in front.
  m_list->setChecked(p->viewMode() == 0);
  m_iconsButton->setChecked(p->viewMode() == 1);
}

// Throws away the timeline items at the top of the Project tree and makes new ones from the
// current list. The items hold bare project pointers, so this has to run whenever that list
// changes.
void KLClipBoardWindow::timelinesChanged()
{
  KLCBTree* tree = m_project->tree();
  std::lock_guard<std::recursive_mutex> lock(*tree->mutex());
  // Counts down because each delete moves the later items up by one, which would make an upward
  // loop skip some.
  for (int i = tree->topLevelItemCount() - 1; i >= 0; --i) {
    KLCBItem* item = KLCBItemOf(tree->topLevelItem(i));
    if (item && item->kind == CBK_Timeline) {
      // The info panel lets go of the item before it is deleted, so it does not go on showing
      // freed memory.
      m_project->info()->forget(item);
      delete item;
    }
  }
  // Without a source the old timeline items are gone and none replace them.
  if (!g_timelines) return;
  for (KLProject* p : g_timelines()) {
    auto* item = new KLCBItem(tree, CBK_Timeline);
    item->project = p;
    item->setText(0, QString::fromLocal8Bit(p->name));
  }
}

void KLClipBoardWindow::addMediaToFolder(const QString& folder, const QString& file)
{
  if (file.isEmpty()) return;
  // The limit applies to encoded bytes, not characters: 383 bytes still fit with the terminator,
  // and a name with accented letters may reach that earlier than it looks.
  const QByteArray path = QFile::encodeName(file);
  // A cut name would point at another file.
  if (path.size() >= kMediaPathRoom) {
    KLStatusMessage("Media file name is too long: '%s'", path.constData());
    return;
  }
  const QStringList parts = folder.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  QString caption, itemPath;
  // With two or more parts the folder is already the item's full path. "Captured/Tape 1" gives the
  // caption "Tape 1", whatever the file is called.
  if (parts.size() >= 2) {
    caption = parts.last();
    itemPath = folder;
  } else {
    // Otherwise the file names the item. For "/video/a.avi" an empty folder gives
    // "Captured/a.avi", and the folder "Trips" gives "Trips/a.avi".
    caption = file.mid(file.lastIndexOf(QLatin1Char('/')) + 1);
    itemPath = (folder.isEmpty() ? QStringLiteral("Captured") : folder) + QLatin1Char('/') + caption;
  }
  std::lock_guard<std::recursive_mutex> lock(*m_project->tree()->mutex());
  KLCBItem* item = m_project->itemByPath(itemPath, CBK_Media, 0);
  if (!item) return;
  // If the path leads to a container instead of a clip, the clip is made inside it under the
  // caption.
  if (item->kind == CBK_Folder || item->kind == CBK_Bin) {
    auto* made = new KLCBItem(item, CBK_Media);
    made->setText(0, caption);
    item = made;
  }
  // An item of another kind already has this path; it is left alone.
  if (item->kind != CBK_Media) return;
  KLMedia* media = KLMediaCreate(0);
  if (!media) return;
  // The length was checked above, so nothing is cut, and qstrncpy writes the terminator.
  qstrncpy(media->path, path.constData(), sizeof media->path);
  // The path may belong to a clip from an earlier call; its old descriptor makes way for the new
  // one.
  KLSafeFree(item->media);
  item->media = media;
  item->setPixmap(0, mediaIconPixmap(media));
  item->addDefaultKeywords();
  // A capture may be long: its builder probes it and fills the item in.
  m_project->tree()->restartIcons();
}

int KLClipBoardWindow::saveProjectBin(FILE* f)
{
  // Keeps the icon builder from changing items while they are written.
  std::lock_guard<std::recursive_mutex> lock(*m_project->tree()->mutex());
  const int r = m_project->writeBin(f, nullptr);
  // With a file the result is reduced to 1 or 0. Without one, the number from writeBin is passed
  // on as it is.
  return f ? (r ? 1 : 0) : r;
}

namespace {

// The pictures an item shows, kept across a read of its bin.
struct KeptPictures {
  QPixmap still;
  QIcon small;
  bool hasStill = false, hasSmall = false;
  // Borrowed from an item and valid only until that item is deleted, so loadProjectBin copies the
  // movie before it clears the bin.
  const KLSmallMovie* movie = nullptr;
};

// What the items of the tree show, by what they show it of; tree lock held.
QHash<QByteArray, KeptPictures> keepPictures(KLCBTree* tree)
{
  QHash<QByteArray, KeptPictures> kept;
  for (QTreeWidgetItemIterator it(tree); *it; ++it) {
    KLCBItem* item = KLCBItemOf(*it);
    // An item that has not shown a picture yet has nothing to hand on.
    if (!item || (!item->stillShown && !item->smallShown && !item->movie)) continue;
    const QByteArray key = KLIconBuilder::pictureKey(item);
    if (key.isEmpty()) continue;
    // Items with the same key share one entry, and the first to have a picture of some sort
    // supplies it. The still may come from one item and the movie from another.
    KeptPictures& k = kept[key];
    if (item->stillShown && !k.hasStill) {
      k.still = item->icon;
      k.hasStill = true;
    }
    if (item->smallShown && !k.hasSmall) {
      k.small = item->QTreeWidgetItem::icon(0);
      k.hasSmall = true;
    }
    if (item->movie && !k.movie) k.movie = item->movie;
  }
  return kept;
}

// Gives items read anew the pictures their like showed before. The movies
// are copied while their items still exist.
void givePictures(KLCBTree* tree, const QHash<QByteArray, KeptPictures>& kept, QHash<QByteArray, KLSmallMovie*>* movies)
{
  if (kept.isEmpty()) return;
  for (QTreeWidgetItemIterator it(tree); *it; ++it) {
    KLCBItem* item = KLCBItemOf(*it);
    // Items that came with their pictures are passed over before a key is worked out for them.
    if (!item || (item->iconBuilt && item->smallIconFinal && item->movie)) continue;
    const QByteArray key = KLIconBuilder::pictureKey(item);
    const auto found = kept.constFind(key);
    if (key.isEmpty() || found == kept.constEnd()) continue;
    const KeptPictures& k = *found;
    // A picture the item already has is not replaced. The flags are set along with the picture, so
    // the item counts as finished and as showing it.
    if (k.hasStill && !item->iconBuilt) {
      item->icon = k.still;
      item->iconBuilt = item->stillShown = 1;
    }
    if (k.hasSmall && !item->smallIconFinal) {
      item->setPixmap(0, k.small.pixmap(16, 16));
      item->smallIconFinal = item->smallShown = 1;
    }
    // Each item deletes its own movie, so each gets a copy of its own.
    if (!item->movie)
      if (KLSmallMovie* m = movies->value(key)) item->movie = m->copy();
    item->refreshViews();
  }
}

} // namespace

// Replaces the Project tab's contents with the bin read from f, carrying pictures over and
// restoring the current and the player item. The order matters: pictures are collected before the
// old items go, and handed out after the new ones are read.
int KLClipBoardWindow::loadProjectBin(FILE* f)
{
  KLCBTree* tree = m_project->tree();
  // Told to stop before the lock is asked for, so the builder can give it up sooner.
  tree->stopIcons();
  int r;
  {
    std::lock_guard<std::recursive_mutex> lock(*tree->mutex());
    // An undo, a redo or a project load reads the bin anew: its items keep
    // the pictures they showed rather than wait for the builder to read
    // every file once more.
    const QHash<QByteArray, KeptPictures> kept = keepPictures(tree);
    // The kept movies belong to items about to be deleted; these copies outlive them.
    QHash<QByteArray, KLSmallMovie*> movies;
    for (auto it = kept.constBegin(); it != kept.constEnd(); ++it)
      if (it->movie) movies.insert(it.key(), it->movie->copy());
    clearProjectBin();
    // The default bin stays and may have become current while the others
    // went; the file's own marks say which item was current and in the
    // player (the default bin is never in the file).
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
      if (KLCBItem* kept = KLCBItemOf(tree->topLevelItem(i))) kept->flags &= ~(CBI_Current | CBI_InPlayer);
    r = m_project->readBin(f, nullptr);
    givePictures(tree, kept, &movies);
    // givePictures handed out copies of these, so the set made above is freed here.
    qDeleteAll(movies);
    // The first item with each flag wins, and the search ends as soon as both are found.
    KLCBItem *inPlayer = nullptr, *current = nullptr;
    for (QTreeWidgetItemIterator it(tree); *it && !(inPlayer && current); ++it) {
      KLCBItem* item = KLCBItemOf(*it);
      if (!item) continue;
      if (!inPlayer && (item->flags & CBI_InPlayer)) inPlayer = item;
      if (!current && (item->flags & CBI_Current)) current = item;
    }
    // The player item is opened first and the current item set after it, so the selection ends on
    // the current one.
    if (inPlayer) m_project->itemDoubleClicked(inPlayer);
    if (current) {
      tree->setCurrentItem(current);
      tree->scrollToItem(current);
    }
  }
  // Outside the lock, so the builder can start at once on the pictures still wanting. It runs even
  // if the read failed, as the icons were stopped above.
  tree->restartIcons();
  return r != 0 ? 1 : 0;
}

void KLClipBoardWindow::clearProjectBin()
{
  KLCBTree* tree = m_project->tree();
  // loadProjectBin already holds this lock on the same thread; being recursive, it lets that
  // through.
  std::lock_guard<std::recursive_mutex> lock(*tree->mutex());
  for (int i = tree->topLevelItemCount() - 1; i >= 0; --i) {
    KLCBItem* item = KLCBItemOf(tree->topLevelItem(i));
    // The default bin is kept in a file of its own, not in the project, so it outlives the change
    // of project. It is known by its path.
    if (item && item->kind == CBK_Bin && item->path == m_defaultBin) continue;
    m_project->info()->forget(item);
    delete tree->topLevelItem(i);
  }
}

void KLClipBoardWindow::haltIcons()
{
  // Goes by type through the window's children, so a further tab with a tree would be halted too.
  for (KLCBTree* tree : findChildren<KLCBTree*>()) tree->haltIcons();
}

void KLClipBoardWindow::keyPressEvent(QKeyEvent* e)
{
  if (e->key() != Qt::Key_F1) {
    // Left to the parent widgets, since F1 is the one key handled here.
    e->ignore();
    return;
  }
  // In the order of the tabs, as the current index picks the manual page. With no current tab the
  // index is -1, and no page opens.
  static const char* const anchors[] = {"browser_project_pane", "browser_effects_pane", "keyword_search_pane"};
  const int i = m_tabs->currentIndex();
  if (i >= 0 && i < 3) KLShell().openManual(this, nullptr, anchors[i]);
  e->accept();
}

void KLClipBoardWindow::customEvent(QEvent* e)
{
  if (e->type() == KLEventType(KL_EVENT_EFFECT_ICONS)) {
    // The event posted by the constructor arrives here and starts the first run over the effect
    // icons.
    m_effects->tree()->restartIcons();
    return;
  }
  QMainWindow::customEvent(e);
}
