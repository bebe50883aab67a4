// Bin commands that reach beyond the tab: media through the chooser, clips
// taken from the timeline window, the application clipboard, placing items on
// the timeline, linked bins and undo through the Edit menu.
#include "tests/timeline/gui/windowfixture.h"
#include "stallprobe.h"

#include "shell/klappclipboard.h"
#include "app/klmainwindow.h"
#include "browser/klcbitem_gui.h"
#include "browser/klcbviews_gui.h"
#include "browser/klcbwindow_gui.h"
#include "browser/klclipboard_gui.h"
#include "browser/klkeywords_gui.h"
#include "core/kldatablock.h"
#include "core/kllog.h"
#include "shell/kldndobject.h"
#include "widgets/klchoosemediadlg_gui.h"
#include "widgets/klmedialist.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest/QTest>
#include <QTreeWidgetItemIterator>

#include <cstring>
#include <functional>
#include <string>

namespace {

// Each test gets a bin browser and a timeline window living side by side, joined by the
// process-wide hooks that SetUp installs. Tests drive the project tab by the numeric ids of its
// menu entries through runCommand, then read the results from the tree, from the title of the last
// history step or from the timeline's project. Because hooks, clipboard and shell tables outlive a
// test, TearDown puts each of them back.
class BinCommands : public body::WindowTest {
protected:
  void SetUp() override
  {
    WindowTest::SetUp();
    // LinkedBinLoadsOnItsFirstExpansion reads the kept lines back through statusLines().
    keepStatusLines();
    KLAppClipboardSet(nullptr);
    // The shell's wiring between the two windows.
    KLStartup().browserSetProject = [](KLProject* p) {
      // The browser is looked up at each call instead of captured, so the hook does nothing when
      // no browser exists, for instance after a test has deleted its own.
      if (KLClipBoardWindow* b = KLClipBoardWindow::instance()) b->setProject(p);
    };
    KLClipBoardWindow::setTimelinePlacer([](const KLDNDData* r) {
      if (KVStoryDlg* w = KVStoryDlg::instance()) w->PlaceClipOnCursor(r);
    });
    KLClipBoardWindow::setTimelineSource([] {
      QList<KLProject*> out;
      // Projects come in the window's timeline order, and the list is simply empty when there is
      // no window.
      if (KVStoryDlg* w = KVStoryDlg::instance())
        for (KVStoryboard* t = w->first; t; t = t->next) out << t->project();
      return out;
    });
    browser = KLClipBoardWindow::create(nullptr);
    tab = browser->projectTab();
    openWindow();
    // The connection needs both objects, so it comes after openWindow(). Qt drops it by itself
    // when either one is destroyed.
    QObject::connect(window, &KVStoryDlg::timelinesHaveBeenChanged, browser, &KLClipBoardWindow::timelinesChanged);
  }
  void TearDown() override
  {
    KLAppClipboardSet(nullptr);
    // CopyPasteAndRename deletes the browser itself and leaves a null pointer here, on which
    // delete does nothing.
    delete browser;
    delete window;
    KLStartup().browserSetProject = nullptr;
    KLClipBoardWindow::setTimelinePlacer(nullptr);
    KLClipBoardWindow::setTimelineSource(nullptr);
    KLHistoryInstall(&savedHistory);
    KLShellInstall(&savedShell);
    KLStartup().timelineHost = nullptr;
    WindowTest::TearDown();
  }

  // The text's project in the timeline window's first tab, its history
  // started when asked.
  groups::GroupFixture& open(const char* text = body::kGroups, bool history = true)
  {
    groups::GroupFixture& g = build(text);
    projects.clear(); // the window owns it now
    window->addTimeline(g.project());
    // With history off, Init is not called. Tests that look at lastStep() need it on.
    if (history) {
      EXPECT_EQ(window->historyObject.Init(), 1);
    }
    return g;
  }
  std::u16string lastStep() const
  {
    // Read right after a command, title 0 is that of the step the command recorded. A null title
    // becomes an empty string, because a std::u16string must not be built from null.
    const char16_t* t = window->historyObject.stepTitle(0);
    return t ? std::u16string(t) : std::u16string();
  }
  QStringList captions(KLCBItem* parent = nullptr) const
  {
    // Only direct children are listed, or only the top level for a null parent. Grandchildren
    // never show up in the result, so counts made on it are per level.
    QStringList out;
    const int n = parent ? parent->childCount() : tab->tree()->topLevelItemCount();
    for (int i = 0; i < n; ++i) out << (parent ? parent->child(i) : tab->tree()->topLevelItem(i))->text(0);
    return out;
  }
  // A PNG still in the test's home.
  QString still(const char* name)
  {
    const QString file = home.filePath(QString::fromUtf8(name));
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    EXPECT_TRUE(image.save(file));
    return file;
  }
  static KLMedia mediaOf(const QString& file)
  {
    KLMedia m;
    // Everything but the path is zero, including flags, which the chooser test reads as "not
    // probed yet". qstrncpy cuts a path that is too long and still ends it with a null.
    std::memset(&m, 0, sizeof m);
    qstrncpy(m.path, QFile::encodeName(file).constData(), sizeof m.path);
    return m;
  }

  // The Xs are replaced to give each test a directory of its own. As a member it is removed only
  // after TearDown, so the windows are gone before the files they may refer to.
  QTemporaryDir home{QString::fromStdString(tavTestHome()) + "/bins-XXXXXX"};
  KLClipBoardWindow* browser = nullptr;
  KLClipBoard* tab = nullptr;
};

TEST_F(BinCommands, SelectedClipsComeDetachedFromTheTimeline)
{
  // A clip whose geometry and inputs name things of the timeline.
  static KLEffectClass* cls = [] {
    // The static initializer registers the class once per process. The order of the AddField calls
    // fixes the field numbers used below: 0 is Shape with two values, 1 is Source, 2 is More,
    // whose entries are added as needed.
    KLEffectClass* c = makeClass("bins detach", 'v', "Bins/Detach");
    KLDataFormAddField(&c->df, KLDF_GEOMETRY, "Shape", 2);
    KLDataFormAddField(&c->df, KLDF_INPUT, "Source", 1);
    KLDataFormAddField(&c->df, KLDF_INPUTS, "More", 1);
    KLEffectRegister(c);
    return c;
  }();
  // Without a history: nothing may write the made-up geometry.
  groups::GroupFixture& g = open(body::kGroups, false);
  EXPECT_EQ(browser->currentProject(), g.project()) << "the timeline window tells its current project";
  KLClip* odd = e2e::place(cls, KVGroupLaneA(g.head("V2")), 10, 12);
  ASSERT_NE(odd, nullptr);
  const KLDataForm* form = &cls->df;
  // Only the address of this int matters: it stands for a geometry, and the checks compare
  // pointers without reading through them.
  int geo = 1;
  {
    KLLocker lock;
    KLDataSetGeo(form, odd->values, 0, 0, &geo);
    KLDataSetGeo(form, odd->values, 0, 1, &geo);
    KLDataSetInput(form, odd->values, 1, 0, g.head("V1"));
    while (KLDataInputsCount(form, odd->values, 2) < 2) ASSERT_GE(KLDataInputsAdd(form, odd->values, 2), 0);
    // The two entries are meant to fare differently in the copy: the marker survives, while the
    // head of V2, a track of this timeline, becomes null. The copy must still count two entries,
    // so the second is emptied and not dropped.
    KLDataSetInput(form, odd->values, 2, 0, KLPrevTrackMarker());
    KLDataSetInput(form, odd->values, 2, 1, g.head("V2"));
    // Clearing the selection first leaves exactly the three clips flagged below as selected, which
    // is the count expected in the folder.
    KLProjectSelectAll(g.project(), 0);
    // Both flags are needed for a clip to be taken. c3, with only one of them set, must not turn
    // up among the copies.
    for (KLClip* c : {g["c1"], g["f1"], odd}) c->selected = c->marked = 1;
    g["c3"]->selected = 1; // one flag alone marks an edge, not a clip
  }

  KLCBItem* folder = tab->itemByPath("Taken", CBK_Folder, 0);
  QStringList texts;
  for (const KLClipBoard::MenuEntry& e : tab->menuEntries(folder)) texts << e.text;
  EXPECT_TRUE(texts.contains("Add selected clips from &Timeline"));
  // Command 7 is the entry "Add selected clips from Timeline". Given a folder, it puts the copies
  // inside and expands it; given null, as further down, it adds them at the top level.
  tab->runCommand(7, folder);
  ASSERT_EQ(folder->childCount(), 3);
  EXPECT_TRUE(folder->isExpanded());
  std::vector<KLClip*> copies;
  for (int i = 0; i < 3; ++i) {
    KLCBItem* item = KLCBItemOf(folder->child(i));
    EXPECT_EQ(item->kind, CBK_Clip);
    ASSERT_NE(item->clip, nullptr);
    EXPECT_EQ(item->caption(), QString::fromUtf8(item->clip->cls->Name)) << "captioned with the full Name";
    EXPECT_EQ(item->clip->track, nullptr);
    copies.push_back(item->clip);
  }
  // Copies are found by class, so the checks don't depend on the order in which the command added
  // them.
  auto copyOf = [&](const KLClip* original) -> KLClip* {
    for (KLClip* c : copies)
      if (c->cls == original->cls) return c;
    return nullptr;
  };
  KLClip* copy = copyOf(odd);
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copyOf(g["f1"]), nullptr);
  EXPECT_NE(copy, odd);
  EXPECT_EQ(KLDataGetGeo(form, copy->values, 0, 0), nullptr);
  EXPECT_EQ(KLDataGetGeo(form, copy->values, 0, 1), nullptr);
  EXPECT_EQ(KLDataGetInput(form, copy->values, 1, 0), nullptr);
  ASSERT_EQ(KLDataInputsCount(form, copy->values, 2), 2);
  EXPECT_EQ(KLDataGetInput(form, copy->values, 2, 0), KLPrevTrackMarker());
  EXPECT_EQ(KLDataGetInput(form, copy->values, 2, 1), nullptr);
  // The timeline's clip is as it was.
  EXPECT_EQ(KLDataGetGeo(form, odd->values, 0, 1), &geo);
  EXPECT_EQ(KLDataGetInput(form, odd->values, 2, 1), g.head("V2"));
  EXPECT_EQ(KLDataGetInput(&g["f1"]->cls->df, copyOf(g["f1"])->values, 0, 0), KLPrevTrackMarker())
      << "the filter keeps its marker";

  // At the top level each run adds items of its own: a top-level item
  // named like the class is never taken over.
  tab->itemByPath("Detach", CBK_Folder, 0);
  // This child makes the later count of one meaningful: had a run put its clips into the "Detach"
  // folder, the count would be higher.
  tab->itemByPath("Detach/keep", CBK_Folder, 0);
  tab->runCommand(7, nullptr);
  tab->runCommand(7, nullptr);
  // The selection is unchanged, so both runs add the odd clip again: two captions contain
  // "Bins/Detach". The folder "Detach" lacks the prefix and is not matched, and the copy inside
  // "Taken" is not at the top level.
  EXPECT_EQ(captions().filter("Bins/Detach").size(), 2);
  KLCBItem* kept = tab->childByCaption(nullptr, "Detach");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->kind, CBK_Folder);
  EXPECT_EQ(kept->childCount(), 1);
  {
    // The clip still belongs to the project, so its pointers to the local int are cleared before
    // removeAllTimelines() disposes of it.
    KLLocker lock;
    KLDataSetGeo(form, odd->values, 0, 0, nullptr);
    KLDataSetGeo(form, odd->values, 0, 1, nullptr);
  }

  // With its last timeline gone the window leaves the browser no project.
  window->removeAllTimelines();
  EXPECT_EQ(browser->currentProject(), nullptr);
  texts.clear();
  for (const KLClipBoard::MenuEntry& e : tab->menuEntries(folder)) texts << e.text;
  EXPECT_FALSE(texts.contains("Add selected clips from &Timeline"));
  // The menu hides the entry without a project, but the method can be called directly, so it has
  // to cope and report that nothing was added.
  EXPECT_EQ(tab->addFromTimeline(folder), 0);
}

TEST_F(BinCommands, MediaFromTheChooserFillTheTargetOrANewMediaFolder)
{
  ASSERT_TRUE(home.isValid());
  open();
  browser->resize(700, 400);
  browser->show();
  still("a.png");
  still("b.png");
  browser->setRecentMediaDir(home.path() + "/");
  // An empty "Media" folder already takes the default name, so the command has to name its own
  // folder "Media1". The old one must stay empty.
  tab->itemByPath("Media", CBK_Folder, 0);

  // The chooser starts in the recent folder; the user picks both stills.
  auto pickAll = [&] {
    // The chooser runs its own event loop inside the add command, which returns only when it
    // closes. The picking is therefore queued beforehand and runs once that loop is turning.
    QTimer::singleShot(0, [] {
      for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
      KLChooseMediaDlg* dlg = KLChooseMediaDlg::instance();
      // By now the dialog must exist. The event rounds before and after the type change let it
      // build and then refill its list.
      ASSERT_NE(dlg, nullptr);
      dlg->typechanged(KLMediaAllKnownText());
      for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
      int picked = 0;
      for (int i = 0; i < dlg->listDir->count(); ++i) {
        QListWidgetItem* e = dlg->listDir->item(i);
        const bool take = e->text().endsWith(".png");
        e->setSelected(take);
        picked += take;
      }
      EXPECT_EQ(picked, 2);
      dlg->accept();
    });
  };
  // With "Favorites" current, the empty check further down shows that adding on empty space
  // ignores the current item.
  tab->tree()->setCurrentItem(tab->childByCaption(nullptr, "Favorites"));
  // The search text is set before the files arrive, so the new items can only match if the add
  // itself brings the search up to date.
  browser->searchTab()->keywordsTextChanged("png");
  pickAll();
  tab->addMediaOnEmptySpace();
  KLCBItem* made = tab->childByCaption(nullptr, "Media1");
  ASSERT_NE(made, nullptr) << captions().join(", ").toStdString();
  EXPECT_EQ(captions(made), (QStringList{"a.png", "b.png"}));
  KLCBItem* a = KLCBItemOf(made->child(0));
  EXPECT_EQ(a->kind, CBK_Media);
  ASSERT_NE(a->media, nullptr);
  EXPECT_FALSE(a->searchEntry->isHidden()) << "the search runs over the new items";
  EXPECT_EQ(tab->childByCaption(nullptr, "Media")->childCount(), 0);
  EXPECT_EQ(tab->childByCaption(nullptr, "Favorites")->childCount(), 0);
  // The new folder is being renamed.
  EXPECT_EQ(tab->tree()->currentItem(), made);
  // Qt's item views parent an open caption editor to the viewport, so finding a QLineEdit there
  // means that a rename is under way.
  auto* editor = tab->tree()->viewport()->findChild<QLineEdit*>();
  ASSERT_NE(editor, nullptr);
  EXPECT_TRUE(editor->isVisible());
  EXPECT_EQ(editor->text(), "Media1");
  EXPECT_EQ(lastStep(), u"2 MediaClips added");
  // QDir compares the directories whatever their trailing slash; the next check asks for the slash
  // itself.
  EXPECT_EQ(QDir(browser->recentMediaDir()), QDir(home.path()));
  EXPECT_TRUE(browser->recentMediaDir().endsWith('/'));
  // Probed as it was added, or by the bin's icon builder just after when the
  // probe took longer than a moment.
  EXPECT_TRUE(spinUntil([&] { return a->media->flags != 0; }, 60000)) << "probed";

  // The button adds beside a selected media clip; a cancelled chooser adds
  // nothing.
  tab->tree()->setCurrentItem(a);
  pickAll();
  tab->addMedia();
  // Both stills are picked a second time and go into the folder of the selected clip: 2 + 2 = 4.
  // Files already present are added again, not merged.
  EXPECT_EQ(made->childCount(), 4);
  QTimer::singleShot(0, [] { KLChooseMediaDlg::instance()->reject(); });
  tab->addMedia();
  EXPECT_EQ(made->childCount(), 4);
  EXPECT_EQ(tab->target(), a) << "the target is restored";
}

// Files no input format reads are not added, and the user is told which and
// why (in one message when each was probed in time); the media among them
// are added.
TEST_F(BinCommands, FilesThatAreNoMediaAreLeftOutAndNamedOnce)
{
  ASSERT_TRUE(home.isValid());
  open();
  still("a.png");
  for (const char* name : {"noise.avi", "noise.mpg", "empty.png", "notes.xyz"}) {
    QFile f(home.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // empty.png stays at zero bytes and is refused for that reason. The other three get 4096 bytes
    // from fixed arithmetic, so each run offers the input formats the same data.
    if (std::strcmp(name, "empty.png") != 0)
      for (int i = 0; i < 4096; ++i) f.putChar(char((i * 7919 + 13) * 2654435761u >> 24));
  }
  browser->setRecentMediaDir(home.path() + "/");
  body::Answers asker(0);
  KLAskerSet(&asker);
  QTimer::singleShot(0, [] {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    KLChooseMediaDlg* dlg = KLChooseMediaDlg::instance();
    ASSERT_NE(dlg, nullptr);
    dlg->typechanged(KLMediaAllFilesText());
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    for (int i = 0; i < dlg->listDir->count(); ++i) {
      QListWidgetItem* e = dlg->listDir->item(i);
      // A dot in the name picks the still and all four bad files, five in total, the number the
      // step title is worked out from below.
      e->setSelected(e->text().contains('.'));
    }
    dlg->accept();
  });
  tab->addMediaOnEmptySpace();
  KLCBItem* made = tab->childByCaption(nullptr, "Media");
  ASSERT_NE(made, nullptr) << captions().join(", ").toStdString();
  // A file the add could not probe in a moment (a busy machine) is added as
  // it is; the bin's icon builder then finds no format reads it, removes it
  // and names it in a later message. Either way each file that is no media
  // is named once, and only the still stays.
  const qsizetype toldAtAdd = asker.texts.size();
  ASSERT_LE(toldAtAdd, 1);
  const QString head = "These files were not added:\n\n";
  QStringList named;
  ASSERT_TRUE(spinUntil(
      [&] {
        // The predicate runs again and again over all messages so far, so the list starts afresh
        // each time; otherwise one file would be counted once per poll.
        named.clear();
        for (const QString& text : asker.texts) named += text.mid(head.size()).split('\n');
        return named.size() >= 4;
      },
      120000))
      << asker.texts.join("\n").toStdString();
  // The asker is a local object, so it is taken out once the messages are in. The checks below
  // only read what it recorded.
  KLAskerSet(nullptr);
  for (qsizetype i = 0; i < asker.texts.size(); ++i) {
    EXPECT_TRUE(asker.texts[i].startsWith(head)) << asker.texts[i].toStdString();
    EXPECT_EQ(asker.captions[i], "Tavrin");
  }
  const QString damaged = ": no input format can read it: it is no media file, or a damaged one";
  // The order depends on which files were refused at once and which later by the icon builder, so
  // the names are sorted before comparing. The exact comparison also catches a file named twice.
  named.sort();
  // Every format was asked about each, whatever its name: none read it.
  EXPECT_EQ(named, (QStringList{"empty.png: the file is empty", "noise.avi" + damaged, "noise.mpg" + damaged,
                                "notes.xyz" + damaged}));
  EXPECT_EQ(captions(made), (QStringList{"a.png"}));
  const qsizetype refusedAtAdd = toldAtAdd ? asker.texts[0].mid(head.size()).split('\n').size() : 0;
  // The title counts what the add let in at that moment. With all four refused at once it reads "1
  // MediaClips added"; with none probed in time it reads "5 MediaClips added", and later removals
  // don't alter it.
  EXPECT_EQ(lastStep(), QString("%1 MediaClips added").arg(5 - refusedAtAdd).toStdU16String());
}

TEST_F(BinCommands, CopyPasteAndRename)
{
  ASSERT_TRUE(home.isValid());
  groups::GroupFixture& g = open();
  browser->resize(700, 400);
  browser->show();
  KLCBItem* from = tab->itemByPath("From", CBK_Folder, 0);
  KLCBItem* to = tab->itemByPath("To", CBK_Folder, 0);
  const KLMedia m = mediaOf(still("take.png"));
  KLCBItem* take = tab->addMediaItem(from, &m);
  ASSERT_NE(take, nullptr);
  EXPECT_EQ(take->caption(), "take.png");

  // Command 11 copies the item to the application clipboard and 12 pastes it into the item given.
  tab->runCommand(11, take);
  tab->runCommand(12, to);
  EXPECT_TRUE(to->isExpanded());
  ASSERT_EQ(captions(to), QStringList{"take.png"});
  KLCBItem* pasted = KLCBItemOf(to->child(0));
  EXPECT_EQ(pasted->kind, CBK_Media);
  EXPECT_STREQ(pasted->media->path, take->media->path);
  // Same path but another record: the pasted item has media data of its own and doesn't share that
  // of its source.
  EXPECT_NE(pasted->media, take->media);
  // Onto a media clip: beside it.
  tab->runCommand(12, pasted);
  // A media clip can't hold children, so the paste goes to its parent folder, which grows from one
  // item to two.
  EXPECT_EQ(to->childCount(), 2);

  // A clip copied on the timeline: a clip item with a copy of its own.
  KLAppClipboardSet(KLDNDObject::fromClip(g["c1"], nullptr));
  tab->runCommand(12, to);
  ASSERT_EQ(to->childCount(), 3);
  KLCBItem* clip = KLCBItemOf(to->child(2));
  EXPECT_EQ(clip->kind, CBK_Clip);
  EXPECT_EQ(clip->caption(), "grp-media");
  ASSERT_NE(clip->clip, nullptr);
  EXPECT_NE(clip->clip, g["c1"]);
  EXPECT_EQ(clip->clip->cls, g["c1"]->cls);
  EXPECT_EQ(clip->clip->track, nullptr) << "the bin's clip outlives the timeline's track";

  // An effect record pastes nothing.
  KLCBItem* effect = KLCBItemOf(browser->effectsTab()->tree()->topLevelItem(0));
  while (effect && effect->kind != CBK_Effect) effect = KLCBItemOf(effect->child(0));
  ASSERT_NE(effect, nullptr);
  KLAppClipboardSet(KLDNDObject::fromItem(effect, nullptr));
  // The refusal is checked twice, since runCommand goes past the menu: the entry must be disabled,
  // and the command itself must leave the folder at three items.
  for (const KLClipBoard::MenuEntry& e : tab->menuEntries(to))
    if (e.id == 12) {
      EXPECT_FALSE(e.enabled);
    }
  tab->runCommand(12, to);
  EXPECT_EQ(to->childCount(), 3);

  // Rename opens the caption's editor; what the user types is kept.
  tab->runCommand(5, clip);
  // The step is recorded as the editor opens, before any new name has been typed.
  EXPECT_EQ(lastStep(), u"Item renamed");
  auto* editor = tab->tree()->viewport()->findChild<QLineEdit*>();
  ASSERT_NE(editor, nullptr);
  editor->setText("Opening");
  // Return makes the view take over the text. The events are processed afterwards because Qt may
  // finish committing and closing the editor from its event queue.
  QTest::keyClick(editor, Qt::Key_Return);
  QApplication::processEvents();
  EXPECT_EQ(clip->caption(), "Opening");
  // The item's listEntry carries the caption too and has to follow the rename.
  EXPECT_EQ(clip->listEntry->text(0), "Opening");

  KLAppClipboardSet(KLDNDObject::fromMedia(take->media, nullptr));
  // With no target item, pasted media go into a top-level "Media" folder, which is made here
  // because none exists yet.
  tab->runCommand(12, nullptr);
  KLCBItem* media = tab->childByCaption(nullptr, "Media");
  ASSERT_NE(media, nullptr);
  EXPECT_EQ(captions(media), QStringList{"take.png"});
  tab->tree()->setCurrentItem(to);
  QApplication::processEvents();
  EXPECT_TRUE(browser->grab().save(body::shotPath("bin-copy-paste")));

  // The timelines go before the browser: its clips never reach back.
  window->removeAllTimelines();
  delete browser;
  // TearDown deletes this pointer again, so it must be null by then.
  browser = nullptr;
}

TEST_F(BinCommands, PlaceToTheTimelineAtTheCurrentTime)
{
  ASSERT_TRUE(home.isValid());
  groups::GroupFixture& g = open(body::kGroups, false);
  KLCBItem* folder = tab->itemByPath("Stills", CBK_Folder, 0);
  const KLMedia m = mediaOf(still("place.png"));
  KLCBItem* item = tab->addMediaItem(folder, &m);
  ASSERT_NE(item, nullptr);
  KLProject* p = g.project();
  // Counts clips on all tracks of the project that start at t, within 1e-4 to allow for rounding
  // of the times.
  auto clipsAt = [&](double t) {
    int n = 0;
    KLLocker lock;
    for (KLTrack* tr = p->tracks; tr; tr = tr->next)
      for (KLClip* c = tr->clips; c; c = c->next) n += std::abs(c->start - t) < 1e-4;
    return n;
  };
  // Called directly so that the tab has its timeline item before the search below, which finds it
  // by kind because its caption is not fixed here.
  browser->timelinesChanged();
  KLCBItem* timeline = nullptr;
  for (int i = 0; i < tab->tree()->topLevelItemCount(); ++i)
    if (KLCBItemOf(tab->tree()->topLevelItem(i))->kind == CBK_Timeline) timeline = KLCBItemOf(tab->tree()->topLevelItem(i));
  ASSERT_NE(timeline, nullptr);
  ASSERT_EQ(tab->menuEntries(timeline).size(), 1);
  EXPECT_EQ(tab->menuEntries(timeline)[0].text, "&Place to the timeline");

  window->previewSetTime(20);
  EXPECT_EQ(clipsAt(20), 0);
  // Command 9 hands the item to the placer set in SetUp, which calls PlaceClipOnCursor on the
  // window. The zero count just before shows that the clip found at 20 comes from this command.
  tab->runCommand(9, item);
  EXPECT_GE(clipsAt(20), 1) << "the still goes in at the current time";

  // A clip item taken from the timeline goes back in at another time.
  {
    KLLocker lock;
    KLProjectSelectAll(p, 0);
    g["c3"]->selected = g["c3"]->marked = 1;
  }
  ASSERT_EQ(tab->addFromTimeline(folder), 1);
  // Child 0 is the still added at the start, so the clip just taken from the timeline is child 1.
  KLCBItem* clip = KLCBItemOf(folder->child(1));
  window->previewSetTime(40);
  tab->runCommand(9, clip);
  EXPECT_EQ(clipsAt(40), 1);
}

TEST_F(BinCommands, TheTreesMenuRunsTheChosenCommand)
{
  open();
  browser->resize(700, 400);
  browser->show();
  KLCBItem* folder = tab->itemByPath("Work", CBK_Folder, 0);
  QStringList shown;
  // leftPopupMenu blocks while the menu is open, so the keystroke is queued first. That also keeps
  // the captured locals alive while the lambda runs.
  QTimer::singleShot(0, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    for (QAction* a : menu->actions())
      if (!a->isSeparator()) shown << a->text();
    for (QAction* a : menu->actions())
      if (a->text() == "Create &Folder") menu->setActiveAction(a);
    // Return triggers the active action, here "Create Folder", just as a user at the keyboard
    // would.
    QTest::keyClick(menu, Qt::Key_Return);
  });
  tab->leftPopupMenu(folder, QPoint());
  // value(0) gives an empty string if nothing was shown, so the check fails cleanly instead of
  // reading past the end.
  EXPECT_EQ(shown.value(0), "Add &Media clip(s)...");
  EXPECT_EQ(captions(folder), QStringList{"New Folder"});
  EXPECT_EQ(lastStep(), u"Folder created");
}

TEST_F(BinCommands, LinkedBinLoadsOnItsFirstExpansion)
{
  ASSERT_TRUE(home.isValid());
  // A bin file written by another bin.
  const QString file = home.filePath("shared.kvcb");
  // The last argument tells the two uses apart: false makes a new, usable bin for that file, while
  // true, used in the loop below, makes a link whose contents are read later.
  KLCBItem* source = tab->addBin(nullptr, file, false);
  ASSERT_NE(source, nullptr);
  tab->itemByPath("Shared/Inside", CBK_Folder, 0)->setText(0, "Inside");
  KLCBItem* inside = tab->childByCaption(nullptr, "Shared");
  {
    QString error;
    // The folder goes into the bin, then the bin to its file.
    auto* moved = tab->tree()->takeTopLevelItem(tab->tree()->indexOfTopLevelItem(inside));
    // takeTopLevelItem() has detached the folder, as Qt requires: an item that still sits in a
    // tree can't be added under another parent.
    source->addChild(moved);
    ASSERT_TRUE(tab->saveBinFile(source, &error)) << error.toStdString();
  }
  QFile damaged(home.filePath("damaged.kvcb"));
  ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
  damaged.write("not a bin at all, only text");
  damaged.close();

  struct Case {
    const char* file;
    QStringList children;
    const char* status; // start of the status line, or none
  };
  const Case cases[] = {
      {"shared.kvcb", {"Shared"}, nullptr},
      {"missing.kvcb", {}, "load error: No such file or directory"},
      {"damaged.kvcb", {}, "load error: Invalid argument"},
  };
  for (const Case& c : cases) {
    // Lines from the previous case would spoil both the count of one and the check for none.
    statusLines().clear();
    const QString path = home.filePath(c.file);
    KLCBItem* link = tab->addBin(nullptr, path, true);
    ASSERT_NE(link, nullptr) << c.file;
    EXPECT_FALSE(link->flags & CBI_Open);
    EXPECT_EQ(link->childCount(), 0);
    link->setExpanded(true);
    // The flag is set even when loading failed, so it means that a load was tried, not that the
    // bin has contents.
    EXPECT_TRUE(link->flags & CBI_Open) << c.file;
    EXPECT_EQ(captions(link), c.children) << c.file;
    if (c.status) {
      ASSERT_EQ(statusLines().size(), 1u) << c.file;
      const std::string expected = "Bin '" + QFile::encodeName(path).toStdString() + "' " + c.status;
      // rfind with position 0 can only match at the start, so this tests a prefix and leaves
      // whatever follows the reason free.
      EXPECT_EQ(statusLines()[0].rfind(expected, 0), 0u) << statusLines()[0];
    } else {
      EXPECT_TRUE(statusLines().empty()) << statusLines()[0];
    }
    // Expanding again reads nothing twice.
    link->setExpanded(false);
    link->setExpanded(true);
    // A second read would list "Shared" twice in the good case.
    EXPECT_EQ(captions(link), c.children) << c.file;
  }
  // The damaged file is never overwritten by the empty bin.
  tab->saveOpenBins();
  QFile again(home.filePath("damaged.kvcb"));
  ASSERT_TRUE(again.open(QIODevice::ReadOnly));
  EXPECT_EQ(again.readAll(), QByteArray("not a bin at all, only text"));
}

TEST_F(BinCommands, EveryStepUndoneThroughTheEditMenu)
{
  ASSERT_TRUE(home.isValid());
  open();
  // The main window is given the timeline window that is already open, so its Edit menu works on
  // the same history the bin commands record into.
  KLStartup().createTimeline = [](QWidget*) -> QWidget* { return KVStoryDlg::instance(); };
  auto* main = new ApplicationWindow;
  KLCBItem* work = tab->itemByPath("Work", CBK_Folder, 0);
  const KLMedia m = mediaOf(still("take.png"));
  ASSERT_NE(tab->addMediaItem(work, &m), nullptr);
  // Recording the starting tree gives the first command a state to be undone to, with "Work" and
  // its still in place.
  ASSERT_EQ(window->historyObject.record(u"Set up"), 1);

  auto shape = [&] {
    QStringList out;
    // The tree is flattened in display order, parents before children. Timeline items are left out
    // because they mirror the window and are not bin contents.
    for (QTreeWidgetItemIterator it(tab->tree()); *it; ++it) {
      KLCBItem* item = KLCBItemOf(*it);
      if (item->kind != CBK_Timeline) out << item->caption();
    }
    return out.join(", ").toStdString();
  };
  struct Step {
    std::function<void()> run;
    const char16_t* title;
  };
  // Items are looked up by caption when a step runs, so no pointer is held across commands that
  // may delete or rebuild them.
  auto child = [&](const char* caption) { return tab->childByCaption(tab->childByCaption(nullptr, "Work"), caption); };
  const Step steps[] = {
      {[&] { tab->runCommand(0, tab->childByCaption(nullptr, "Work")); }, u"Folder created"},
      {[&] { tab->runCommand(6, child("take.png")); }, u"Item copied"},
      {[&] { tab->addBin(tab->childByCaption(nullptr, "Work"), home.filePath("new"), false); }, u"Bin created"},
      {[&] { tab->runCommand(4, child("take.png")); }, u"Item deleted"},
      {[&] { tab->runCommand(4, tab->childByCaption(nullptr, "Work")); }, u"Item deleted with subtree"},
  };
  std::vector<std::string> before;
  for (const Step& s : steps) {
    // before[i] is the tree just ahead of step i, hence also what undoing step i must bring back.
    before.push_back(shape());
    s.run();
    EXPECT_EQ(lastStep(), s.title);
  }
  const std::string done = shape();
  // The last step removed "Work" with everything under it, the new bin included, so only the
  // built-in folder is left.
  EXPECT_EQ(done, "Favorites");
  for (int i = int(std::size(steps)) - 1; i >= 0; --i) {
    // The undo action's text and enabled state are refreshed when the menu is about to show, so
    // this comes before each look at them.
    main->editMenuAboutToShow();
    ASSERT_TRUE(main->actUndo->isEnabled()) << i;
    EXPECT_EQ(main->actUndo->text(), "&Undo " + QString::fromStdU16String(steps[i].title));
    main->actUndo->trigger();
    EXPECT_EQ(shape(), before[size_t(i)]) << "after undoing " << i;
  }
  main->editMenuAboutToShow();
  main->actRedo->trigger();
  // All five steps are undone by now, so one redo runs step 0 again and gives the tree that stood
  // ahead of step 1.
  EXPECT_EQ(shape(), before[1]);

  delete main;
  if (KLLog && KLLog->splash) {
    delete KLLog->splash;
    // The log keeps its pointer after the splash is deleted, so it is cleared to stop later code
    // from following it.
    KLLog->splash = nullptr;
  }
  KLStartup().createTimeline = nullptr;
}

} // namespace
