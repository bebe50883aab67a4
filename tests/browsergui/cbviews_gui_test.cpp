// The bin tab's views: the keyword filter of the item list, the tree's drop
// rules, copies of items, drag objects from all three views, the icon view's
// order, and a look at an icon view with thumbnails.
#include "bintest.h"

#include "browser/klcbpictures.h"
#include "browser/klcbthumbs_gui.h"
#include "browser/klcbviews_gui.h"
#include "browser/klcbwindow_gui.h"
#include "core/kleffect.h"
#include "shell/kldndobject.h"

#include <QDir>
#include <QImage>
#include <QSignalSpy>

#include <memory>

namespace {

// Builds an audio media item under the given parent with caption and keywords set directly, so a
// test knows exactly what text the filter works on.
KLCBItem* media(KLCBItem* parent, const char* caption, const char* keywords)
{
  auto* item = new KLCBItem(parent, CBK_Media);
  item->media = KLMediaCreate(KL_STREAM_AUDIO);
  item->setText(0, caption);
  item->keywords = keywords;
  return item;
}

// Hidden rows stay in the list, so the filter's result is read from each row's hidden state and
// not from the row count.
QStringList shown(KLClipBoard* tab)
{
  QStringList out;
  QTreeWidget* list = tab->itemsArea();
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    if (!list->topLevelItem(i)->isHidden()) out << list->topLevelItem(i)->text(0);
  return out;
}

} // namespace

using BinViews = BinTest;

// The cases run one after another on the same items, so each also checks that rows hidden by the
// one before come back: "alp  gam" leaves just "both", then "^beta" must bring "beta" back.
TEST_F(BinViews, KeywordFilterShowsItemsMatchingEveryWord)
{
  auto* folder = new KLCBItem(tab->tree(), CBK_Folder);
  folder->setText(0, "folder");
  // The folder's own keywords would match "ALPHA Beta", yet no case expects the folder: the filter
  // lists media here, not the folder holding them.
  folder->keywords = "alpha beta";
  media(folder, "both", "Alpha beta gamma");
  media(folder, "alpha", "alpha only");
  media(folder, "beta", "beta only");
  struct Case {
    const char* text;
    QStringList want;
  };
  // Words are split at spaces, ignore case and may match part of a word: "alp  gam" finds "Alpha
  // beta gamma". "^beta" wants the keywords to begin with the word, so "beta only" passes and
  // "Alpha beta gamma" does not. "[video" rejects these audio items even beside a matching word.
  const Case cases[] = {
      {"", {"both", "alpha", "beta"}},
      {"ALPHA Beta", {"both"}},
      {"alp  gam", {"both"}},
      {"^beta", {"beta"}},
      {"[video", {}},
      {"alpha [video", {}},
  };
  for (const Case& c : cases) {
    tab->itemsArea()->keywordFilter(c.text);
    EXPECT_EQ(shown(tab.get()), c.want) << c.text;
    // The icon view holds entries for shown rows alone, so its count must equal the number of
    // expected captions.
    EXPECT_EQ(tab->icons()->count(), c.want.size()) << c.text;
  }
}

TEST_F(BinViews, DropRulesAndDrops)
{
  auto* top = new KLCBItem(tab->tree(), CBK_Folder);
  top->setText(0, "top");
  auto* sub = new KLCBItem(top, CBK_Folder);
  sub->setText(0, "sub");
  auto* other = new KLCBItem(tab->tree(), CBK_Folder);
  auto* bin = new KLCBItem(tab->tree(), CBK_Bin);
  bin->path = path("drop.kvcb");
  // The bin is marked open, so its refusal of a folder cannot be put down to a bin that is not
  // loaded.
  bin->flags = CBI_External | CBI_Open;
  auto* timeline = new KLCBItem(tab->tree(), CBK_Timeline);

  KLDNDData fromTop;
  KLDNDDataFromItem(&fromTop, top);
  KLDNDData fromTimeline;
  KLDNDDataFromItem(&fromTimeline, timeline);
  // The clip lies on a timeline that goes before the bin's copy does.
  KLProject* source = KLProjectNew();
  KLTrack* track = KLProjectAddTrack(source);
  KLClip* clip = KLClipNew(KLEffectFindByName("Band Push"), track, 0.0, 1.0);
  // The clip must really lie on a track, or the later check that the copy's track is null would
  // prove nothing.
  ASSERT_TRUE(clip && KLTrackPlaceClip(clip, track, 0.0, 1.0));
  KLDNDData fromClip;
  KLDNDDataFromClip(&fromClip, clip);
  struct Case {
    const char* why;
    const KLDNDData* record;
    KLCBItem* target;
    bool accepted;
  };
  // A null target means empty space. Since sub is a child of top, taking top into sub would make a
  // folder its own descendant. A clip needs a folder or bin to land in, while a folder may go to
  // the top level.
  const Case cases[] = {
      {"a folder into its own subfolder", &fromTop, sub, false},
      {"a folder onto itself", &fromTop, top, false},
      {"a folder into another folder", &fromTop, other, true},
      {"a folder onto a bin", &fromTop, bin, false},
      {"a folder onto empty space", &fromTop, nullptr, true},
      {"a timeline item", &fromTimeline, other, false},
      {"a timeline clip onto a folder", &fromClip, sub, true},
      {"a timeline clip onto a bin", &fromClip, bin, true},
      {"a timeline clip onto empty space", &fromClip, nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(KLCBTreeAccepts(*c.record, c.target), c.accepted) << c.why;

  // A refused drop must leave sub empty; the childCount of 1 after the next drop relies on that.
  EXPECT_FALSE(tab->tree()->dropRecord(fromTop, sub));
  EXPECT_EQ(sub->childCount(), 0);
  ASSERT_TRUE(tab->tree()->dropRecord(fromClip, sub));
  ASSERT_EQ(sub->childCount(), 1);
  KLCBItem* made = KLCBItemOf(sub->child(0));
  EXPECT_EQ(made->kind, CBK_Clip);
  EXPECT_EQ(made->text(0), "Band Push");
  ASSERT_TRUE(made->clip);
  EXPECT_NE(made->clip, clip) << "the browser keeps a copy";
  EXPECT_EQ(made->clip->cls, clip->cls);
  EXPECT_EQ(made->clip->track, nullptr) << "the copy refers to nothing of the timeline";
  EXPECT_TRUE(sub->isExpanded());
  // The order matters: the tree's icons are stopped, the drag code is told about the clip, and
  // then the project holding the clip is freed. fromClip still names that clip and must not be
  // used afterwards.
  tab->tree()->stopIcons();
  KLDNDClipFreed(clip);
  KLProjectFree(source);
}

// Rows of the list and entries of its icon view, each checked against the
// item it stands for.
QStringList rowsOf(QTreeWidget* list)
{
  QStringList out;
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    auto* row = static_cast<KLCBMirror*>(list->topLevelItem(i));
    // A row belongs either to its tab's list or to the search list, so one of the owner's two
    // pointers must lead back to it.
    EXPECT_TRUE(row->owner && (row->owner->listEntry == row || row->owner->searchEntry == row)) << i;
    // A hidden row gets a trailing "-". A hidden folder without a caption therefore reads as a
    // bare "-".
    out << row->text(0) + (row->isHidden() ? "-" : "");
  }
  // The cast requires every list passed in to be a KLItemsArea. Without an icon view just the rows
  // are checked.
  if (KLCBIcons* icons = static_cast<KLItemsArea*>(list)->icons())
    for (int i = 0; i < icons->count(); ++i) {
      auto* entry = static_cast<KLCBIconItem*>(icons->item(i));
      EXPECT_TRUE(entry->mirror && entry->mirror->iconItem == entry) << i;
    }
  return out;
}

TEST_F(BinViews, CollapseAndCloseTakeOnlyTheirRowsFromSharedViews)
{
  KLSearchBoard board;
  // Both tabs get the search list before the test makes its items, so each new item gains a row
  // there in order of creation.
  tab->setSearchList(board.results());
  KLClipBoard* neighbour = another();
  neighbour->setSearchList(board.results());
  // Rows of both tabs interleave in the search list.
  auto* theirs = new KLCBItem(neighbour->tree(), CBK_Folder);
  media(theirs, "n1", "");
  auto* bin = new KLCBItem(tab->tree(), CBK_Bin);
  bin->setText(0, "Box");
  bin->path = path("box.kvcb");
  bin->flags = CBI_External | CBI_Open;
  auto* inside = new KLCBItem(bin, CBK_Folder);
  inside->setText(0, "inside");
  media(inside, "t1", "");
  KLCBItem* t2 = media(inside, "t2", "");
  media(theirs, "n2", "");
  media(inside, "t3", "");
  media(new KLCBItem(tab->tree(), CBK_Folder), "t4", "");
  KLCBItem* n3 = media(theirs, "n3", "");
  // Qt reports a collapse just for an item that was expanded, so the bin is opened first.
  tab->tree()->expandItem(bin);
  // Shown rows have entries in the icon views.
  static_cast<KLItemsArea*>(board.results())->keywordFilter("");
  // One row of each tab is hidden in the search list. Of seven media rows five keep an icon entry,
  // while t2 still counts in the tab's own view, which has four.
  KLMirrorShow(t2->searchEntry, false);
  KLMirrorShow(n3->searchEntry, false);
  tab->itemsArea()->keywordFilter("");
  ASSERT_EQ(rowsOf(board.results()),
            QStringList({"-", "n1", "Box-", "inside-", "t1", "t2-", "n2", "t3", "-", "t4", "n3-"}));
  ASSERT_EQ(board.icons()->count(), 5);
  ASSERT_EQ(tab->icons()->count(), 4);
  const QStringList neighbourRows = rowsOf(neighbour->itemsArea());

  // Collapsing an open bin drops its children with their rows. The shared icon view goes from 5 to
  // 3, as t1 and t3 had entries and the hidden t2 had none.
  tab->tree()->collapseItem(bin);
  EXPECT_EQ(bin->childCount(), 0);
  EXPECT_EQ(rowsOf(board.results()), QStringList({"-", "n1", "Box-", "n2", "-", "t4", "n3-"}));
  EXPECT_EQ(rowsOf(tab->itemsArea()), QStringList({"Box-", "-", "t4"}));
  EXPECT_EQ(board.icons()->count(), 3);
  EXPECT_EQ(tab->icons()->count(), 1);

  // Closing the tab must remove its remaining rows from the shared list, which outlives it, and
  // leave the neighbour's rows in their old order.
  tab.reset();
  EXPECT_EQ(rowsOf(board.results()), QStringList({"-", "n1", "n2", "n3-"}));
  EXPECT_EQ(board.icons()->count(), 2);
  EXPECT_EQ(rowsOf(neighbour->itemsArea()), neighbourRows);
}

TEST_F(BinViews, CopyIntoKeepsTheAnimatedIcon)
{
  auto* effect = new KLCBItem(tab->tree(), CBK_Effect);
  effect->effectClass = KLEffectFindByName("Band Push");
  effect->setText(0, "Band Push");
  effect->addDefaultKeywords();
  ASSERT_EQ(KLItemMovieBuild(effect, 60, 45), 1);
  // A distinct index shows that the copy takes over the playing position along with the frames.
  effect->movie->index = 3;
  auto* folder = new KLCBItem(tab->tree(), CBK_Folder);
  // The target starts as a folder, so the copy has to change its kind as well.
  auto* copy = new KLCBItem(folder, CBK_Folder);
  KLItemCopyInto(effect, copy);
  EXPECT_EQ(copy->kind, CBK_Effect);
  EXPECT_EQ(copy->text(0), "Band Push");
  EXPECT_EQ(copy->effectClass, effect->effectClass);
  EXPECT_EQ(copy->keywords, effect->keywords);
  ASSERT_TRUE(copy->movie);
  EXPECT_NE(copy->movie, effect->movie);
  EXPECT_EQ(copy->movie->frameCount(), 15);
  EXPECT_EQ(copy->movie->index, 3);
  EXPECT_EQ(copy->movie->stepBy, 1);
  EXPECT_EQ(copy->movie->frames[7], effect->movie->frames[7]);
}

TEST_F(BinViews, DragObjectsCarryTheItemAndItsPicture)
{
  auto* folder = new KLCBItem(tab->tree(), CBK_Folder);
  auto* external = new KLCBItem(tab->tree(), CBK_Folder);
  external->flags = CBI_External;
  auto* sound = media(folder, "sound", "");
  auto* link = new KLCBItem(folder, CBK_Media);
  link->link = sound;
  tab->itemsArea()->keywordFilter("");

  EXPECT_EQ(KLCBDragObject(external, nullptr), nullptr);
  // The icon is built on demand; this is the state before the first drag.
  EXPECT_FALSE(sound->iconBuilt);
  struct Case {
    const char* why;
    KLCBItem* dragged;
    KLCBItem* carried;
  };
  // A link item must put its target into the record, so dragging link carries sound.
  for (const Case& c : {Case{"an item", sound, sound}, Case{"a link item", link, sound}, Case{"a folder", folder, folder}}) {
    // No drag is started, so the test itself owns the object and frees it.
    std::unique_ptr<KLDNDObject> o(KLCBDragObject(c.dragged, tab->tree()));
    ASSERT_TRUE(o) << c.why;
    KLDNDData record;
    ASSERT_TRUE(KLDNDObject::read(o.get(), &record)) << c.why;
    EXPECT_EQ(record.item, c.carried) << c.why;
    EXPECT_EQ(int(record.kind), c.carried->kind) << c.why;
    // Built at 100 x 75 first, then sized by the drag rule.
    EXPECT_TRUE(c.carried->iconBuilt) << c.why;
    EXPECT_EQ(c.carried->icon.size(), QSize(100, 75)) << c.why;
    EXPECT_EQ(o->pixmap().size(), KLDNDPixmapSize(c.carried->icon.width(), c.carried->icon.height())) << c.why;
  }
  // A record naming a deleted item no longer decodes.
  std::unique_ptr<KLDNDObject> o(KLCBDragObject(sound, nullptr));
  {
    // Items are deleted under the tree's mutex, link before sound because link points at it. The
    // lock ends before the record is read.
    std::lock_guard<std::recursive_mutex> lock(*tab->tree()->mutex());
    delete link;
    delete sound;
  }
  KLDNDData record;
  EXPECT_FALSE(KLDNDObject::read(o.get(), &record));
}

TEST_F(BinViews, IconViewSortsFoldersFirstAndUpFolderFirstOfAll)
{
  auto* root = new KLCBItem(tab->tree(), CBK_Folder);
  media(root, "Alpha", "");
  auto* up = new KLCBItem(root, CBK_Folder);
  up->setText(0, "zz up");
  up->path = "..";
  (new KLCBItem(root, CBK_Folder))->setText(0, "Beta folder");
  auto* fx = new KLCBItem(root, CBK_Effect);
  fx->setText(0, "Aardvark");
  // Showing a row is what gives it an entry in the icon view.
  for (int i = 0; i < root->childCount(); ++i) KLMirrorShow(KLCBItemOf(root->child(i))->listEntry, true);
  QStringList order;
  for (int i = 0; i < tab->icons()->count(); ++i) order << tab->icons()->item(i)->text();
  // Added as Alpha, zz up, Beta folder, Aardvark. The ".." folder leads despite its caption, then
  // the plain folder, then the effect and the media item together by caption.
  EXPECT_EQ(order, QStringList({"zz up", "Beta folder", "Aardvark", "Alpha"}));
  // The up folder takes no drops; the plain folder does but cannot be dragged from here, while the
  // effect can.
  EXPECT_FALSE(tab->icons()->item(0)->flags() & Qt::ItemIsDropEnabled);
  EXPECT_TRUE(tab->icons()->item(1)->flags() & Qt::ItemIsDropEnabled);
  EXPECT_FALSE(tab->icons()->item(1)->flags() & Qt::ItemIsDragEnabled);
  EXPECT_TRUE(tab->icons()->item(2)->flags() & Qt::ItemIsDragEnabled);
  KLMirrorShow(fx->listEntry, false);
  EXPECT_EQ(tab->icons()->count(), 3);
}
