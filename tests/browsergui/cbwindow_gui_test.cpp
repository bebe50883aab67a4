// The browser window: its tabs, the Effects tab's list, the kept layout, the
// captured-media entry and the timeline items.
#include "tests/plugins/e2e/e2efixture.h"

#include "shell/klstartup.h"
#include "browser/klcbitem_gui.h"
#include "browser/klcbviews_gui.h"
#include "browser/klcbwindow_gui.h"
#include "browser/klclipboard_gui.h"
#include "core/klcfg.h"
#include "core/kleffect.h"
#include "core/klmedia.h"
#include "core/klproject.h"
#include "core/klshell.h"
#include "shell/klicons.h"
#include "render/klrender.h"
#include "host/klbrowserfacade.h"
#include "timeline/kvprojectfiles.h"
#include "shell/kldndobject.h"
#include "shell/klappclipboard.h"
#include "shell/klasker.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <QApplication>
#include <QKeyEvent>
#include <QSplitter>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidgetItemIterator>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The shell callbacks capture nothing, so what they record lives in function statics that SetUp
// empties for each test.
std::vector<std::string>& statusLines()
{
  static std::vector<std::string> lines;
  return lines;
}
// Anchors in the order the manual was asked for; a null anchor is kept as an empty string.
std::vector<std::string>& manualAnchors()
{
  static std::vector<std::string> anchors;
  return anchors;
}
// The window reads its timelines from this list. TearDown frees the projects still in it, so a
// test that frees one itself must take it out first.
QList<KLProject*>& timelines()
{
  static QList<KLProject*> list;
  return list;
}

// Runs each test against a new window with its own settings and a shell that records calls. Shell
// services, settings and timeline source are process-wide, so SetUp saves or replaces them and
// TearDown puts them back.
class BrowserWindowTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    e2e::startHost();
    KLEffectIconSetRenderer(KLRenderClip);
    savedShell = KLShell();
    // Starting from the saved services keeps the host's other callbacks working; two are replaced.
    KLShellServices shell = savedShell;
    shell.statusMessage = [](const char* text) { statusLines().push_back(text); };
    shell.openManual = [](QWidget*, const char*, const char* anchor) {
      manualAnchors().push_back(anchor ? anchor : "");
      return 1;
    };
    KLShellInstall(&shell);
    statusLines().clear();
    manualAnchors().clear();
    timelines().clear();
    savedSettings = KLSettings();
    // One settings tree serves all tests of the fixture. It is cleared before and after each test,
    // so no layout leaks from one into the next.
    static KLCfgNode** tree = KLCfgNew();
    settings = tree;
    KLCfgClear(settings);
    KLSetSettings(settings);
    KLClipBoardWindow::setTimelineSource([] { return timelines(); });
    // Created last, so the window starts with the test's shell, settings and timeline source in
    // place.
    window = KLClipBoardWindow::create(nullptr);
  }
  void TearDown() override
  {
    // The window goes first, while the projects its timeline items refer to and the settings it
    // was made with still exist.
    delete KLClipBoardWindow::instance();
    KLClipBoardWindow::setTimelineSource(nullptr);
    for (KLProject* p : timelines()) KLProjectFree(p);
    timelines().clear();
    // The old settings become current again before the test's tree is emptied.
    KLSetSettings(savedSettings);
    KLCfgClear(settings);
    KLShellInstall(&savedShell);
  }

  // A fresh window over the same settings, as after a restart.
  void reopen()
  {
    // The old window must be gone first: create() hands back the living window instead of making a
    // second one.
    delete window;
    window = KLClipBoardWindow::create(nullptr);
  }

  // Lists one level, without descending: the children of parent, or the top level when parent is
  // null.
  static QStringList captions(QTreeWidget* tree, QTreeWidgetItem* parent = nullptr)
  {
    QStringList out;
    const int n = parent ? parent->childCount() : tree->topLevelItemCount();
    for (int i = 0; i < n; ++i) out << (parent ? parent->child(i) : tree->topLevelItem(i))->text(0);
    return out;
  }

  // A full copy and not a pointer, since TearDown installs the services again from it.
  KLShellServices savedShell;
  KLCfgNode** savedSettings = nullptr;
  KLCfgNode** settings = nullptr;
  KLClipBoardWindow* window = nullptr;
};

TEST_F(BrowserWindowTest, TabsComeInFixedOrderAndFeedTheSearchList)
{
  ASSERT_EQ(KLClipBoardWindow::instance(), window);
  EXPECT_EQ(KLClipBoardWindow::create(nullptr), window) << "one window per process";
  QTabWidget* tabs = window->tabs();
  ASSERT_EQ(tabs->count(), 3);
  EXPECT_EQ(tabs->tabText(0), "Project");
  EXPECT_EQ(tabs->tabText(1), "Effects");
  EXPECT_EQ(tabs->tabText(2), "Keyword Search");
  EXPECT_EQ(tabs->widget(0), window->projectTab());
  EXPECT_EQ(tabs->widget(2), window->searchTab());
  EXPECT_EQ(window->searchTab()->results()->columnCount(), 7);
  EXPECT_EQ(window->searchTab()->results()->objectName(), "KLItemsArea");
  // A new window's Project tab holds the default bin and nothing else.
  EXPECT_EQ(captions(window->projectTab()->tree()), QStringList{"Favorites"});

  // Every item of both bin tabs has its search row.
  int items = 0;
  for (KLClipBoard* tab : {window->projectTab(), window->effectsTab()})
    for (QTreeWidgetItemIterator it(tab->tree()); *it; ++it) {
      ++items;
      EXPECT_NE(KLCBItemOf(*it)->searchEntry, nullptr) << (*it)->text(0).toStdString();
    }
  // Together with the check in the loop, equal counts mean that no item lacks a search row and no
  // row is left without an item.
  EXPECT_EQ(window->searchTab()->results()->topLevelItemCount(), items);

  // The add button serves the Project tab only.
  auto* add = window->findChild<QToolButton*>("buttonAddMedia");
  ASSERT_NE(add, nullptr);
  EXPECT_TRUE(add->isEnabled());
  tabs->setCurrentIndex(1);
  EXPECT_FALSE(add->isEnabled());

  // F1 opens the current tab's anchor.
  for (int i : {0, 1, 2}) {
    tabs->setCurrentIndex(i);
    QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
    // sendEvent delivers at once, so the accepted state can be read on the next line.
    QApplication::sendEvent(window, &f1);
    EXPECT_TRUE(f1.isAccepted());
  }
  EXPECT_EQ(manualAnchors(),
            (std::vector<std::string>{"browser_project_pane", "browser_effects_pane", "keyword_search_pane"}));
  QKeyEvent other(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier);
  QApplication::sendEvent(window, &other);
  // A key event starts out accepted, so false here shows that the window deliberately passed the
  // key on.
  EXPECT_FALSE(other.isAccepted());
}

// Walks the active effect classes and looks each one up by its menu path, then walks the tree the
// other way to make sure that no source slipped in under another path.
TEST_F(BrowserWindowTest, EffectsTabListsEveryDeclaredClassButTheMediaSources)
{
  KLClipBoard* effects = window->effectsTab();
  int expected = 0;
  for (KLEffectClass* cls = KLEffectNextActive(nullptr); cls; cls = KLEffectNextActive(cls)) {
    const bool source = !strcmp(cls->Sign, "TR5 VideoSource [qox]") || !strcmp(cls->Sign, "TR5 AudioSource [qox]");
    // Walk the menu path without making anything.
    KLCBItem* at = nullptr;
    // Each part of the name between slashes is a caption one level deeper, and empty parts are
    // skipped. The walk stops at the first missing caption, leaving at null.
    for (const QString& part : QString::fromLocal8Bit(cls->Name).split('/', Qt::SkipEmptyParts)) {
      at = effects->childByCaption(at, part);
      if (!at) break;
    }
    if (source) {
      // An item may exist at a source's path, provided it stands for another class.
      EXPECT_TRUE(!at || at->effectClass != cls) << cls->Sign;
      continue;
    }
    ++expected;
    // Has to be an ASSERT, because the lines below read through at.
    ASSERT_NE(at, nullptr) << cls->Name;
    EXPECT_EQ(at->kind, CBK_Effect) << cls->Name;
    EXPECT_TRUE(at->flags & CBI_External);
    if (at->effectClass != cls) {
      // Two classes with one menu path: the later one holds the item.
      bool later = false;
      // The search begins after cls, so an item held by an earlier class of the same name would
      // fail.
      for (KLEffectClass* c = KLEffectNextActive(cls); c; c = KLEffectNextActive(c))
        later |= at->effectClass == c && !strcmp(c->Name, cls->Name);
      EXPECT_TRUE(later) << cls->Name;
    }
  }
  // With no effects loaded the loop above would pass without checking anything.
  EXPECT_GT(expected, 10) << "the test host loads the program's effects";
  int sources = 0;
  for (QTreeWidgetItemIterator it(effects->tree()); *it; ++it) {
    KLCBItem* item = KLCBItemOf(*it);
    if (item->effectClass && strstr(item->effectClass->Sign, "Source [qox]")) ++sources;
  }
  EXPECT_EQ(sources, 0);
}

// Saves a layout, damages the keys of one tab, then reopens the window. The Effects and Project
// tabs must come back as saved, and the search tab must ignore its incomplete set.
TEST_F(BrowserWindowTest, LayoutIsKeptOnlyWithAllThreeKeys)
{
  window->resize(800, 500);
  // The splitter shares out its real width once the window is laid out, so it is shown before
  // sizes are set.
  window->show();
  window->projectTab()->layoutSplitter()->setSizes({150, 600});
  window->effectsTab()->setViewMode(1);
  window->saveSettings();
  int32_t v = 0;
  ASSERT_TRUE(KLCfgGet(settings, "Browser", "ViewModeE", KL_CFG_INT, &v, sizeof v));
  EXPECT_EQ(v, 1);
  ASSERT_TRUE(KLCfgGet(settings, "Browser", "SplitterMA", KL_CFG_INT, &v, sizeof v));
  // The saved size is taken as the reference, as the splitter may adjust the 150 asked for.
  const int32_t projectA = v;
  ASSERT_TRUE(KLCfgFind(settings, "Browser", "RecentMediaDir"));
  ASSERT_TRUE(KLCfgGet(settings, "Browser", "SplitterSA", KL_CFG_INT, &v, sizeof v));

  // The Keyword Search tab loses one key: it keeps the layout it is made with.
  ASSERT_TRUE(KLCfgDelete(settings, "Browser", "ViewModeS"));
  // 70 is a marker: if the remaining two splitter keys were used without the view mode, the first
  // pane would show it.
  const int32_t seventy = 70;
  KLCfgSet(settings, "Browser", "SplitterSA", KL_CFG_INT, &seventy, sizeof seventy);
  KLCfgSet(settings, "Browser", "SplitterSB", KL_CFG_INT, &seventy, sizeof seventy);
  reopen();
  // The same window size as at saving time, so that the splitter sizes can be compared.
  window->resize(800, 500);
  window->show();
  EXPECT_EQ(window->effectsTab()->viewMode(), 1);
  // Effects need not be the current page, and isVisible() is false on a page that is not showing.
  // isVisibleTo() asks just about the state inside the tab.
  EXPECT_TRUE(window->effectsTab()->icons()->isVisibleTo(window->effectsTab()));
  EXPECT_FALSE(window->effectsTab()->itemsArea()->isVisibleTo(window->effectsTab()));
  EXPECT_EQ(window->projectTab()->layoutSplitter()->sizes().value(0), projectA);
  EXPECT_EQ(window->searchTab()->viewMode(), 0);
  EXPECT_NE(window->searchTab()->layoutSplitter()->sizes().value(0), 70);

  // The view buttons follow the page and switch its mode.
  auto* lv = window->findChild<QToolButton*>("buttonLV");
  auto* iv = window->findChild<QToolButton*>("buttonIV");
  window->tabs()->setCurrentIndex(1);
  EXPECT_FALSE(lv->isChecked());
  EXPECT_TRUE(iv->isChecked());
  // The click has to reach the current page's mode and also release the other button.
  lv->click();
  EXPECT_EQ(window->effectsTab()->viewMode(), 0);
  EXPECT_FALSE(iv->isChecked());
  lv->click(); // a button that is on goes off and changes nothing
  EXPECT_EQ(window->effectsTab()->viewMode(), 0);
}

TEST_F(BrowserWindowTest, CapturedMediaLandsInItsFolder)
{
  struct Case {
    const char16_t* folder;
    const char16_t* file;
    QStringList path; // captions from the top level to the media item
  };
  // An empty folder name means "Captured". With several parts the last one becomes the item's
  // caption, so raw0001.dv appears as clip07 in Tapes/Day 1. A single part is the folder, and the
  // item is named after the file.
  const Case cases[] = {
      {u"", u"C:/video/take1.avi", {"Captured", "take1.avi"}},
      {u"Tapes/Day 1/clip07", u"/cap/raw0001.dv", {"Tapes", "Day 1", "clip07"}},
      {u"Tapes", u"clip.avi", {"Tapes", "clip.avi"}},
  };
  // The script host reaches the window through its facade.
  ASSERT_EQ(KLBrowser().instance(), window);
  KLClipBoard* tab = window->projectTab();
  for (const Case& c : cases) {
    // The facade takes UTF-16 text while the media keeps its path in UTF-8; the comparison below
    // converts both.
    KLBrowser().addMediaToFolder(KLBrowser().instance(), c.folder, c.file);
    KLCBItem* at = nullptr;
    for (const QString& part : c.path) {
      at = tab->childByCaption(at, part);
      ASSERT_NE(at, nullptr) << part.toStdString();
    }
    EXPECT_EQ(at->kind, CBK_Media);
    ASSERT_NE(at->media, nullptr);
    EXPECT_EQ(QString::fromUtf8(at->media->path), QString::fromUtf16(c.file));
    // The -1 makes an item at the top level fail the check instead of reading a null parent.
    EXPECT_EQ(at->parent() ? KLCBItemOf(at->parent())->kind : -1, CBK_Folder);
  }
  // Both Tapes cases must share one folder, which then holds "Day 1" and "clip.avi".
  EXPECT_EQ(tab->childByCaption(nullptr, "Tapes")->childCount(), 2);

  // A name the descriptor cannot hold whole adds nothing.
  const int before = tab->tree()->topLevelItemCount();
  // 603 characters in all. The refusal has to come before the folder is made, so the top-level
  // count stays as it was.
  const QString longName = "/m/" + QString(600, 'x');
  window->addMediaToFolder("Long", longName);
  EXPECT_EQ(tab->tree()->topLevelItemCount(), before);
  // Exactly one message is expected; the ASSERT also guards the access to the first line.
  ASSERT_EQ(statusLines().size(), 1u);
  // The status line keeps a bounded text of its own: the name's start tells it.
  EXPECT_EQ(statusLines()[0].rfind("Media file name is too long: '/m/xxxx", 0), 0u) << statusLines()[0];

  // An empty name does nothing.
  window->addMediaToFolder("Empty", "");
  // The folder must not appear either, so the name is checked before any item is made.
  EXPECT_EQ(tab->childByCaption(nullptr, "Empty"), nullptr);
}

TEST_F(BrowserWindowTest, TimelineItemsFollowTheTimelines)
{
  for (const char* name : {"Timeline 1", "Timeline 2"}) {
    KLProject* p = KLProjectNew();
    qstrncpy(p->name, name, sizeof p->name);
    timelines() << p;
  }
  KLClipBoard* tab = window->projectTab();
  window->timelinesChanged();
  // The repeated call must find the existing items and add no second set.
  window->timelinesChanged();
  EXPECT_EQ(captions(tab->tree()), (QStringList{"Favorites", "Timeline 1", "Timeline 2"}));
  // Favorites takes row 0, so row 2 stands for the timeline at index 1.
  EXPECT_EQ(KLCBItemOf(tab->tree()->topLevelItem(2))->project, timelines()[1]);
  EXPECT_EQ(KLCBItemOf(tab->tree()->topLevelItem(1))->kind, CBK_Timeline);

  // takeFirst removes the project from the list before it is freed, so neither the window's next
  // update nor TearDown meets it again.
  KLProjectFree(timelines().takeFirst());
  window->timelinesChanged();
  EXPECT_EQ(captions(tab->tree()), (QStringList{"Favorites", "Timeline 2"}));

  // A new project empties the tab but for the default bin.
  window->addMediaToFolder("Tapes", "clip.avi");
  // Timeline 2 loses its item here too, although its project is still in the list.
  window->clearProjectBin();
  EXPECT_EQ(captions(tab->tree()), QStringList{"Favorites"});
}

// Writes the tab into a project file, empties it, applies the parsed state and compares the tree
// before and after.
TEST_F(BrowserWindowTest, ProjectTabTravelsInProjectFiles)
{
  KLClipBoard* tab = window->projectTab();
  window->addMediaToFolder("Tapes", "/cap/take.avi");
  window->addMediaToFolder("Tapes/Day 1/clip07", "/cap/raw.dv");
  // itemByPath makes the item when the path has none; for take.avi below it returns the one
  // already there.
  KLCBItem* bin = tab->itemByPath("Linked", CBK_Bin, CBI_External);
  bin->path = "/bins/other.kvcb";
  KLCBItem* take = tab->itemByPath("Tapes/take.avi", CBK_Media, 0);
  // These flags have to survive the file, and the current mark must also select the item in the
  // tree again.
  take->flags |= CBI_Current | CBI_InPlayer;
  // One string for each item in tree order, with caption, kind, three flags, path and media file.
  // The flags are masked, so others such as CBI_Open play no part in the comparison.
  auto shape = [&] {
    QStringList out;
    for (QTreeWidgetItemIterator it(tab->tree()); *it; ++it) {
      KLCBItem* item = KLCBItemOf(*it);
      out << QString("%1 %2 %3 %4 %5")
                 .arg(item->caption())
                 .arg(item->kind)
                 .arg(item->flags & (CBI_External | CBI_Current | CBI_InPlayer))
                 .arg(item->path)
                 .arg(item->media ? QString::fromUtf8(item->media->path) : QString());
    }
    return out;
  };
  const QStringList before = shape();

  FILE* f = tmpfile();
  ASSERT_EQ(KVProjectFileWrite(f, {}, nullptr), 1);
  window->clearProjectBin();
  EXPECT_EQ(captions(tab->tree()), QStringList{"Favorites"}) << "File > New keeps only the default bin";
  // Writing leaves the position at the end, and C requires a reposition before reading from the
  // same stream.
  rewind(f);
  KVProjectContent content;
  KVProjectFileParse(f, &content);
  // The parsed content stands by itself, so the file can be closed before the state is applied.
  fclose(f);
  ASSERT_FALSE(content.binState.empty());
  EXPECT_EQ(KVBinStateApply(content.binState), 1);
  EXPECT_EQ(shape(), before);
  ASSERT_NE(tab->tree()->currentItem(), nullptr);
  EXPECT_EQ(tab->tree()->currentItem()->text(0), "take.avi");
}

} // namespace

namespace {

// Answers every box with a fixed button and keeps what was asked.
struct RecordingAsker : KLAsker {
  // Index of the button to press: the bin test uses 1 to refuse overwriting and 0 to agree.
  int answer = 0;
  QStringList texts;
  int ask(Kind, QWidget*, const QString&, const QString& text, const QStringList&, int, int) override
  {
    texts << text;
    return answer;
  }
};

// Turns a menu into plain text for comparing: a negative id marks a separator and becomes "-", and
// a disabled entry gets " (off)".
QStringList menuTexts(KLClipBoard* tab, KLCBItem* item)
{
  QStringList out;
  for (const KLClipBoard::MenuEntry& e : tab->menuEntries(item))
    out << (e.id < 0 ? QStringLiteral("-") : e.text + (e.enabled ? "" : " (off)"));
  return out;
}

TEST_F(BrowserWindowTest, PopupMenuFollowsTheItemKind)
{
  KLClipBoard* tab = window->projectTab();
  KLCBItem* favorites = tab->childByCaption(nullptr, "Favorites");
  // Loaded through its menu when an earlier window left its file behind.
  if (!(favorites->flags & CBI_Open)) {
    EXPECT_EQ(menuTexts(tab, favorites), QStringList{"&Open"});
    // Command 8 loads the bin; the table below expects the menu of an open one.
    tab->runCommand(8, favorites);
  }
  ASSERT_TRUE(favorites->flags & CBI_Open);
  KLCBItem* folder = tab->itemByPath("Clips", CBK_Folder, 0);
  window->addMediaToFolder("Clips", "/m/take.avi");
  KLCBItem* media = tab->childByCaption(folder, "take.avi");
  KLCBItem* closed = tab->itemByPath("Other", CBK_Bin, CBI_External);
  closed->path = "/bins/other.kvcb";
  auto* timeline = new KLCBItem(tab->tree(), CBK_Timeline);
  // Follows first children down to the first real effect. The loop also ends on null, which the
  // ASSERT below catches.
  KLCBItem* effect = KLCBItemOf(window->effectsTab()->tree()->topLevelItem(0));
  while (effect && effect->kind != CBK_Effect) effect = KLCBItemOf(effect->child(0));
  ASSERT_NE(effect, nullptr);

  struct Case {
    const char* what;
    KLCBItem* item;
    QStringList texts;
  };
  // The default bin can be closed but not renamed or deleted. A media clip can be copied but
  // offers no creation of folders or bins, and a bin that is not loaded offers just Open.
  const Case cases[] = {
      {"empty space", nullptr,
       {"Add &Media clip(s)...", "Add &link to another Bin", "-", "Create &Folder", "Create &Bin", "-",
        "&Copy (off)", "&Paste (off)", "-", "Clear pro&xies"}},
      {"default bin", favorites,
       {"Add &Media clip(s)...", "Add &link to another Bin", "-", "Create &Folder", "Create &Bin", "-",
        "&Copy (off)", "&Paste (off)", "-", "Cl&ose (save)", "-", "Clear pro&xies"}},
      {"folder", folder,
       {"Add &Media clip(s)...", "Add &link to another Bin", "-", "Create &Folder", "Create &Bin", "-",
        "&Copy (off)", "&Paste (off)", "&Rename", "&Delete", "-", "Clear pro&xies"}},
      {"media clip", media,
       {"Add &Media clip(s)...", "-", "&Copy", "&Paste (off)", "-", "Make Co&py", "&Rename", "&Delete", "-",
        "Clear pro&xies"}},
      {"bin not loaded", closed, {"&Open"}},
      {"timeline without the timeline window", timeline, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(menuTexts(tab, c.item), c.texts) << c.what;
  EXPECT_TRUE(window->effectsTab()->menuEntries(effect).isEmpty()) << "Effects tab items have no menu";

  // Paste is offered for a copied media record, never for an effect record.
  tab->runCommand(11, media);
  // Entry 7 of the folder's menu is Paste, counting from 0 with separators. value() yields an
  // empty string if the menu is shorter, so the check fails without reading past the end.
  EXPECT_EQ(menuTexts(tab, folder).value(7), "&Paste");
  KLAppClipboardSet(KLDNDObject::fromItem(effect, nullptr));
  EXPECT_EQ(menuTexts(tab, folder).value(7), "&Paste (off)");
  // The clipboard belongs to the application, so it is emptied to keep Paste off for later tests.
  KLAppClipboardSet(nullptr);
}

TEST_F(BrowserWindowTest, FolderBinCopyAndDeleteCommands)
{
  KLClipBoard* tab = window->projectTab();
  KLCBItem* parent = tab->itemByPath("Work", CBK_Folder, 0);
  // Command 0 makes a folder inside parent. A taken name gets a number, so three runs give "New
  // Folder", "New Folder1" and "New Folder2".
  for (int i = 0; i < 3; ++i) tab->runCommand(0, parent);
  EXPECT_EQ(captions(tab->tree(), parent), (QStringList{"New Folder", "New Folder1", "New Folder2"}));

  struct Name {
    const char* chosen;
    const char* file;
  };
  // The ending is added when the file name itself has none. The dot in "/b.d/" belongs to the
  // directory, so "/b.d/myclips" still gets ".kvcb", while ".bak" is left alone.
  for (const Name& n : {Name{"/b/clips.kvcb.bak", "/b/clips.kvcb.bak"}, Name{"/b/myclips", "/b/myclips.kvcb"},
                        Name{"/b.d/myclips", "/b.d/myclips.kvcb"}, Name{"C:myclips", "C:myclips.kvcb"},
                        Name{"/b/x.kvcb", "/b/x.kvcb"}})
    EXPECT_EQ(KLClipBoard::binFileName(n.chosen), n.file) << n.chosen;

  RecordingAsker asker;
  // The asker lives on the stack and is installed by pointer, so it is taken out again below
  // before the test ends.
  KLAskerSet(&asker);
  EXPECT_EQ(tab->addBin(parent, tab->defaultBinFile(), false), nullptr);
  EXPECT_EQ(tab->addBin(parent, tab->defaultBinFile(), true), nullptr);
  KLCBItem* outer = tab->addBin(parent, "/b/outer", false);
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer->caption(), "outer");
  EXPECT_EQ(outer->path, "/b/outer.kvcb");
  EXPECT_EQ(outer->flags & (CBI_External | CBI_Open), CBI_External | CBI_Open);
  // outer would contain a link to its own file, so following the links would have no end.
  EXPECT_EQ(tab->addBin(outer, "/b/outer.kvcb", true), nullptr) << "a link to an ancestor's file";
  KLCBItem* link = tab->addBin(outer, "/b/other.kvcb", true);
  ASSERT_NE(link, nullptr);
  // A linked bin starts unloaded: external but not open, unlike the newly created outer.
  EXPECT_EQ(link->flags & (CBI_External | CBI_Open), CBI_External);
  // An existing file: overwritten only when the user says so.
  asker.answer = 1;
  QTemporaryDir dir;
  const QString file = dir.filePath("taken.kvcb");
  // Opening for writing creates the empty file, and the temporary QFile closes it at the end of
  // the statement.
  QFile(file).open(QIODevice::WriteOnly);
  const int before = tab->tree()->topLevelItemCount();
  EXPECT_EQ(tab->addBin(nullptr, file, false), nullptr);
  // Declining must also leave no half-made item in the tree.
  EXPECT_EQ(tab->tree()->topLevelItemCount(), before);
  asker.answer = 0;
  EXPECT_NE(tab->addBin(nullptr, file, false), nullptr);
  KLAskerSet(nullptr);
  const QStringList expected{"Cannot overwrite user default Bin.", "Cannot link to user default Bin.",
                             "Loop links are not allowed."};
  // Three refusals and the overwrite question come to at least four texts; the ASSERT guards
  // last() and the comparison by position.
  ASSERT_GE(asker.texts.size(), 4);
  EXPECT_EQ(asker.texts.mid(0, 3), expected);
  EXPECT_EQ(asker.texts.last(), "Specified file already exists.\nAre you sure you want to overwrite this file ?");

  // Make Copy puts the copy beside the item.
  window->addMediaToFolder("Work", "/m/take.avi");
  KLCBItem* take = tab->childByCaption(parent, "take.avi");
  KLCBItem* copy = tab->makeCopy(take);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->parent(), parent);
  EXPECT_EQ(copy->caption(), "take.avi Copy");
  EXPECT_STREQ(copy->media->path, "/m/take.avi");

  // Selecting the folder lists exactly its children.
  tab->tree()->setCurrentItem(parent);
  QStringList shown;
  for (int i = 0; i < tab->itemsArea()->topLevelItemCount(); ++i)
    if (!tab->itemsArea()->topLevelItem(i)->isHidden()) shown << tab->itemsArea()->topLevelItem(i)->text(0);
  // Sorted because the test is about which items are listed and not about their order.
  shown.sort();
  EXPECT_EQ(shown, (QStringList{"New Folder", "New Folder1", "New Folder2", "outer", "take.avi", "take.avi Copy"}));

  // Delete takes the whole subtree.
  tab->deleteItem(parent);
  EXPECT_EQ(tab->childByCaption(nullptr, "Work"), nullptr);
}

} // namespace
