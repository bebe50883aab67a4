// The information panel of a bin tab, the media player reached by a
// double-click and the marks it sends back, and the effect chooser that
// turns placed media into clips.
#include "tests/plugins/e2e/e2efixture.h"

#include "shell/klicons.h"
#include "app/klwiring.h"
#include "shell/klstartup.h"
#include "browser/klcbitem_gui.h"
#include "browser/klcbthumbs_gui.h"
#include "browser/klcbviews_gui.h"
#include "browser/klcbwindow_gui.h"
#include "browser/klclipboard_gui.h"
#include "browser/klitemsinfo_gui.h"
#include "core/klcfg.h"
#include "core/kleffect.h"
#include "core/klformats.h"
#include "core/klmedia.h"
#include "core/klproject.h"
#include "core/klshell.h"
#include "player/klmediainfo.h"
#include "player/kltrimctrl_gui.h"
#include "render/klrender.h"
#include "timeline/kvdrop.h"
#include "timeline/kvprojectfiles.h"
#include "widgets/klchoosers_gui.h"
#include "tests/support/stallprobe.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidgetItemIterator>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>

namespace {

QString shotPath(const char* name)
{
  QDir().mkpath(QDir::tempPath() + "/tavrin-browser-shots");
  return QDir::tempPath() + "/tavrin-browser-shots/" + name;
}

KLEffectClass* infoClass(const char* sign, const char* name, const char16_t* wide, const char* narrow, bool declared)
{
  KLEffectClass* cls = KLEffectClassNew(sign);
  cls->Name = strdup(name);
  if (wide) {
    const size_t n = std::char_traits<char16_t>::length(wide) + 1;
    cls->DescriptionW = static_cast<char16_t*>(malloc(n * sizeof(char16_t)));
    std::memcpy(cls->DescriptionW, wide, n * sizeof(char16_t));
  }
  if (narrow) cls->Description = strdup(narrow);
  cls->declared = declared;
  return cls;
}

// The browser and the media player as the program makes them at start-up,
// over a settings tree of the test's own.
class ItemInfoTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    e2e::startHost();
    KLEffectIconSetRenderer(KLRenderClip);
    ASSERT_TRUE(dir.isValid());
    savedSettings = KLSettings();
    static KLCfgNode** tree = KLCfgNew();
    KLCfgClear(tree);
    KLSetSettings(tree);
    const KLStartupSteps saved = KLStartup();
    KLInstallSubsystemSteps();
    const KLStartupSteps installed = KLStartup();
    KLStartup() = saved;
    KLClipBoardWindow::setTimelineSource([] { return QList<KLProject*>(); });
    installed.createMediaPlayer(nullptr);
    player = KLTrimDlg::instance();
    ASSERT_NE(player, nullptr);
    window = static_cast<KLClipBoardWindow*>(installed.createBrowser(nullptr));
    ASSERT_EQ(window, KLClipBoardWindow::instance());
    tab = window->projectTab();
  }
  void TearDown() override
  {
    delete KLClipBoardWindow::instance();
    delete KLTrimDlg::instance();
    KLCBPlayerInstall(nullptr);
    KLClipBoardWindow::setTimelineSource(nullptr);
    KLSetSettings(savedSettings);
  }

  // An item goes into the tree as the bin puts it there: made and filled
  // under the tree's lock, which the icon builder's walk holds.
  KLCBItem* newItem(int kind, const std::function<void(KLCBItem*)>& fill = {})
  {
    std::lock_guard<std::recursive_mutex> lock(*tab->tree()->mutex());
    auto* item = new KLCBItem(tab->tree(), kind);
    if (fill) fill(item);
    return item;
  }
  KLCBItem* media(const QString& folder, const char* name)
  {
    window->addMediaToFolder(folder, dir.filePath(name));
    return tab->itemByPath(folder + "/" + name, CBK_Media, 0);
  }
  // The bin as a project saved now holds it, applied again as the project's
  // load does; `meanwhile` runs between the save and the load.
  static void saveAndLoadBin(const std::function<void()>& meanwhile = {})
  {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(KVProjectFileWrite(f, {}, nullptr), 1);
    if (meanwhile) meanwhile();
    rewind(f);
    KVProjectContent content;
    KVProjectFileParse(f, &content);
    fclose(f);
    ASSERT_EQ(KVBinStateApply(content.binState), 1);
  }

  QTemporaryDir dir;
  KLCfgNode** savedSettings = nullptr;
  KLTrimDlg* player = nullptr;
  KLClipBoardWindow* window = nullptr;
  KLClipBoard* tab = nullptr;
};

TEST_F(ItemInfoTest, TextByKind)
{
  static KLEffectClass* wide = infoClass("iteminfo wide", "Tests/Info/Wide", u"Wide <i>text</i>", "not this", true);
  static KLEffectClass* narrow = infoClass("iteminfo narrow", "Tests\\Info\\Narrow", nullptr, "Plain text", true);
  static KLEffectClass* absent = infoClass("iteminfo absent", "Tests/Info/Absent", nullptr, nullptr, false);

  KLCBItem* bin = tab->itemByPath("Tapes & more", CBK_Bin, CBI_External);
  bin->path = "/bins/a<b>.kvcb";
  auto effect = [&](KLEffectClass* cls) {
    return newItem(CBK_Effect, [&](KLCBItem* item) {
      item->effectClass = cls;
      item->setText(0, "effect");
    });
  };
  auto clipItem = [&](KLEffectClass* cls, const char* caption) {
    return newItem(CBK_Clip, [&](KLCBItem* item) {
      item->clip = KLClipNew(cls, nullptr, 0.0, 1.0);
      tab->adoptClip(item->clip);
      item->setText(0, caption);
    });
  };
  KLCBItem* take = media("Tapes", "take.avi");
  KLCBItem* sequence = media("Tapes", "frame0001.png");
  sequence->media->digits = 4;
  auto* timeline = newItem(CBK_Timeline, [](KLCBItem* item) { item->setText(0, "Timeline 1"); });
  const QString takeInfo = KLMediaInfoText(take->media, KL_MEDIAINFO_DURATION);
  const QString sequenceInfo = KLMediaInfoText(sequence->media, KL_MEDIAINFO_DURATION);

  struct Case {
    const char* what;
    KLCBItem* item;
    QString text;
  };
  const Case cases[] = {
      {"bin", bin, "<b>Tapes &amp; more</b><br><br>Clipboard file.<br>Path: /bins/a&lt;b&gt;.kvcb"},
      {"effect with a wide description", effect(wide), "<b>Wide</b><br><br>Wide <i>text</i>"},
      {"effect with an 8-bit description", effect(narrow), "<b>Narrow</b><br><br>Plain text"},
      {"effect without class", effect(nullptr), "Effect code is not loaded"},
      {"media file", take, "<b>take.avi</b><br><br>Media file.<br>" + takeInfo},
      {"file sequence", sequence, "<b>frame0001.png</b><br><br>File sequence.<br>" + sequenceInfo},
      {"clip of a declared class", clipItem(wide, "Soft"), "<b>Soft</b><br><br>'Wide' effect with settings."},
      {"clip of an undeclared class", clipItem(absent, "Kept"),
       "<b>Kept</b><br><br>'Absent' effect with settings.<br>Effect currently has no appropriate plug-in loaded so it "
       "cannot be placed to the timeline."},
      {"timeline", timeline, "<b>Timeline 1</b><br><br>Timeline."},
  };
  KLItemInfo* info = tab->info();
  for (const Case& c : cases) {
    info->showItem(c.item);
    EXPECT_EQ(info->text()->text(), c.text) << c.what;
    EXPECT_EQ(info->item(), c.item) << c.what;
  }

  // A clip item without a clip keeps what was shown.
  auto* bare = newItem(CBK_Clip);
  info->showItem(bare);
  EXPECT_EQ(info->text()->text(), cases[8].text);
  info->showItem(nullptr);
  EXPECT_EQ(info->text()->text(), "");
  EXPECT_EQ(info->item(), nullptr);

  // Selecting in the tree: single items and closed bins show the panel in
  // place of the list, folders their contents.
  struct Shown {
    QTreeWidgetItem* item;
    bool panel;
  };
  for (const Shown& s : {Shown{take, true}, Shown{take->parent(), false}, Shown{bin, true}, Shown{timeline, true}}) {
    tab->tree()->setCurrentItem(s.item);
    EXPECT_EQ(!info->isHidden(), s.panel) << s.item->text(0).toStdString();
    EXPECT_EQ(!tab->itemsArea()->isHidden(), !s.panel) << s.item->text(0).toStdString();
  }

  // Deleting the shown item (here with its folder) leaves nothing of it on
  // the panel, which follows the next current item.
  tab->tree()->setCurrentItem(take);
  ASSERT_EQ(info->item(), take);
  tab->deleteItem(KLCBItemOf(take->parent()));
  EXPECT_EQ(info->item(), KLCBItemOf(tab->tree()->currentItem()));
  EXPECT_FALSE(info->text()->text().contains("take.avi"));
}

TEST_F(ItemInfoTest, AnimatedIconPlaysOnThePanel)
{
  auto* blur = newItem(CBK_Effect, [](KLCBItem* item) { item->effectClass = KLEffectFindByName("Blur"); });
  ASSERT_NE(blur->effectClass, nullptr);
  blur->setText(0, "Blur");
  window->resize(720, 420);
  window->show();
  tab->tree()->setCurrentItem(blur);
  KLItemInfo* info = tab->info();
  ASSERT_FALSE(info->isHidden());
  KLSmallMovie* movie = blur->movie;
  ASSERT_NE(movie, nullptr);
  EXPECT_EQ(info->picture()->movie, movie);
  EXPECT_TRUE(movie->timer.isActive());
  EXPECT_EQ(movie->timer.interval(), 1000 / movie->fps);
  EXPECT_EQ(info->picture()->size(), QSize(62, 47));

  // It runs, and the picture shows the frame it stands at.
  const int start = movie->index;
  // A loaded machine may hold the timer back: only that it moves counts.
  EXPECT_TRUE(QTest::qWaitFor([&] { return movie->index != start; }, 5000));
  const QImage shown = info->picture()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QImage frame = movie->frames[movie->index].convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(shown.copy(1, 1, 60, 45), frame);
  EXPECT_TRUE(window->grab().save(shotPath("iteminfo_effect.png")));

  // Another item stops it at its first frame.
  QImage still(160, 120, QImage::Format_RGB32);
  still.fill(QColor(40, 120, 200));
  ASSERT_TRUE(still.save(dir.filePath("still.png")));
  KLCBItem* png = media("Stills", "still.png");
  ASSERT_TRUE(KLInputFormatFindByMedia(nullptr, png->media));
  tab->tree()->setCurrentItem(png);
  EXPECT_FALSE(movie->timer.isActive());
  EXPECT_EQ(movie->index, 0);
  EXPECT_EQ(info->picture()->movie, nullptr);
  EXPECT_EQ(info->picture()->size(), png->icon.size() + QSize(2, 2));
  EXPECT_LT(info->picture()->geometry().bottom(), info->text()->geometry().top()) << "the picture sits above the text";
  EXPECT_TRUE(window->grab().save(shotPath("iteminfo_media.png")));
}

TEST_F(ItemInfoTest, PicturesHandedOverLaterReachTheShownItem)
{
  KLCBTree* tree = tab->tree();
  KLItemInfo* info = tab->info();
  // Made by the builder but not yet handed over when the item is selected.
  auto builtNotDelivered = [&] {
    tree->restartIcons();
    tree->builder()->finish();
  };
  QImage still(160, 120, QImage::Format_RGB32);
  still.fill(QColor(200, 60, 30));
  ASSERT_TRUE(still.save(dir.filePath("red.png")));
  KLCBItem* png = media("Stills", "red.png");
  ASSERT_TRUE(KLInputFormatFindByMedia(nullptr, png->media));
  builtNotDelivered();
  ASSERT_TRUE(png->iconBuilt);
  tree->setCurrentItem(png);
  QCoreApplication::sendPostedEvents(tree);
  EXPECT_EQ(info->picture()->pixmap().toImage(), png->icon.toImage());
  EXPECT_EQ(png->icon.toImage().pixel(30, 30), QColor(200, 60, 30).rgb()) << "the thumbnail, not the kind's picture";

  auto* blur = newItem(CBK_Effect, [](KLCBItem* item) {
    item->effectClass = KLEffectFindByName("Blur");
    item->setText(0, "Blur");
  });
  builtNotDelivered();
  ASSERT_EQ(blur->movie, nullptr);
  tree->setCurrentItem(blur);
  KLSmallMovie* playing = blur->movie;
  ASSERT_NE(playing, nullptr);
  QCoreApplication::sendPostedEvents(tree);
  EXPECT_EQ(blur->movie, playing) << "the movie the panel plays stays";
  EXPECT_EQ(info->picture()->movie, playing);
  EXPECT_TRUE(playing->timer.isActive());
}

TEST_F(ItemInfoTest, DoubleClickOpensMediaInThePlayerAndProjectsReopenIt)
{
  KLCBItem* a = media("Tapes", "a.avi");
  KLCBItem* b = media("Tapes", "b.avi");
  KLCBTree* tree = tab->tree();
  window->resize(720, 420);
  window->show();
  tree->expandAll();
  auto doubleClick = [&](KLCBItem* item) {
    tree->scrollToItem(item);
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(item).center());
  };
  doubleClick(a);
  EXPECT_EQ(player->item, quintptr(a));
  EXPECT_TRUE(a->flags & CBI_InPlayer);
  doubleClick(b);
  EXPECT_EQ(player->item, quintptr(b));
  EXPECT_FALSE(a->flags & CBI_InPlayer);
  EXPECT_TRUE(b->flags & CBI_InPlayer);
  EXPECT_EQ(player->windowTitle(), "Media Player: 'b.avi'");
  EXPECT_TRUE(player->isVisible());
  EXPECT_STREQ(player->control->media.path, b->media->path);

  // The item list's rows open their items too.
  tree->setCurrentItem(a->parent());
  emit tab->itemsArea()->itemDoubleClicked(a->listEntry, 0);
  EXPECT_EQ(player->item, quintptr(a));
  EXPECT_FALSE(b->flags & CBI_InPlayer);
  emit tab->itemsArea()->itemDoubleClicked(b->listEntry, 0);

  // Only media open; folders become current.
  tree->setCurrentItem(b);
  emit tree->itemDoubleClicked(a->parent(), 0);
  EXPECT_EQ(tree->currentItem(), a->parent());
  EXPECT_EQ(player->item, quintptr(b));

  // A project saved with b in the player opens it there again.
  ASSERT_NO_FATAL_FAILURE(saveAndLoadBin([this] {
    window->clearProjectBin();
    player->item = 0;
    KLMediaClear(&player->control->media);
  }));
  KLCBItem* reopened = tab->itemByPath("Tapes/b.avi", CBK_Media, 0);
  EXPECT_EQ(player->item, quintptr(reopened));
  EXPECT_TRUE(reopened->flags & CBI_InPlayer);
  EXPECT_FALSE(tab->itemByPath("Tapes/a.avi", CBK_Media, 0)->flags & CBI_InPlayer);
  EXPECT_STREQ(player->control->media.path, reopened->media->path);
}

// The player reads a file the bin opens on its own thread, so a long file is
// never indexed on the GUI thread: neither when it is opened, nor when an
// undo, a redo or a project load opens it again.
TEST_F(ItemInfoTest, TheBinOpensMediaInThePlayerWithoutReadingIt)
{
  QFile file(dir.filePath("long.avi"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("not a movie");
  file.close();
  KLCBItem* item = media("Tapes", "long.avi");
  ASSERT_NE(item, nullptr);
  tab->itemDoubleClicked(item);
  EXPECT_EQ(player->item, quintptr(item));
  EXPECT_STREQ(player->control->media.path, item->media->path);
  EXPECT_TRUE(player->control->describing());
  EXPECT_TRUE(spinUntil([this] { return !player->control->describing(); }, 20000));

  ASSERT_NO_FATAL_FAILURE(saveAndLoadBin());
  KLCBItem* reopened = tab->itemByPath("Tapes/long.avi", CBK_Media, 0);
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(player->item, quintptr(reopened));
  EXPECT_STREQ(player->control->media.path, reopened->media->path);
  EXPECT_TRUE(player->control->describing());
  EXPECT_TRUE(spinUntil([this] { return !player->control->describing(); }, 20000));
}

TEST_F(ItemInfoTest, MarksFromThePlayerChangeOnlyTheItemItCameFrom)
{
  KLCBItem* a = media("Tapes", "a.avi");
  KLCBItem* b = media("Tapes", "b.avi");
  {
    // Under the tree's lock, as the bin changes its items: the icon builder
    // reads them meanwhile.
    std::lock_guard<std::recursive_mutex> lock(*tab->tree()->mutex());
    // Kept in the form a project stores it in.
    std::snprintf(a->media->path, sizeof a->media->path, "<homedir>/a.avi");
    for (KLCBItem* item : {a, b}) {
      item->media->start = 0;
      item->media->end = 10;
      item->media->t0 = item->media->t1 = 0;
      item->media->t2 = 10;
    }
  }
  tab->itemDoubleClicked(a);
  ASSERT_EQ(player->item, quintptr(a));
  KLMedia& m = player->control->media;
  m.t0 = 1.5;
  m.t1 = 2.0;
  m.t2 = 3.0;
  emit player->control->mediaChanged();
  EXPECT_EQ(a->media->t0, 1.5);
  EXPECT_EQ(a->media->t1, 2.0);
  EXPECT_EQ(a->media->t2, 3.0);
  EXPECT_STREQ(a->media->path, "<homedir>/a.avi");
  EXPECT_EQ(b->media->t0, 0);
  EXPECT_EQ(b->media->t2, 10);

  // Marks for an item that went away change nothing.
  const quintptr gone = quintptr(a);
  tab->deleteItem(a);
  m.t0 = 4.0;
  tab->setOrgMarks(gone, &m, false);
  EXPECT_EQ(b->media->t0, 0);
}

// Effect classes of the chooser test: Alpha and Beta render video, Gamma only
// sound; each takes the media while its bit of `accept` is set.
struct ChooserClasses {
  KLEffectClass *alpha, *beta, *gamma;
};
int g_accept = 0;
int g_probeKinds = 0;
struct InitCall {
  KLEffectClass* cls = nullptr;
  KLClip* clip = nullptr;
  int kind = 0;
  std::string path;
} g_init;

template <int Bit>
int probe(KLInstance* inst, KLMedia* media)
{
  if (inst->Context->Kind != KL_CALL_CLIP) ++g_probeKinds;
  return (g_accept & Bit) && std::strncmp(media->path, "/chooser/", 9) == 0;
}
int initByMedia(KLInstance* inst, KLMedia* media)
{
  auto* clip = static_cast<KLClip*>(inst->Context->Clip);
  g_init = {clip ? clip->cls : nullptr, clip, int(inst->Context->Kind), media->path};
  return 1;
}
KLPicture* noPicture(KLInstance*) { return nullptr; }
KLSound* noSound(KLInstance*) { return nullptr; }

const ChooserClasses& chooserClasses()
{
  static const ChooserClasses c = [] {
    auto make = [](const char* sign, const char* name, KLEffectMediaFunc p, bool video) {
      KLEffectClass* cls = KLEffectClassNew(sign);
      cls->Name = strdup(name);
      cls->Probe = p;
      cls->InitByMedia = initByMedia;
      if (video) cls->RenderVideoFunction = noPicture;
      else cls->RenderAudioFunction = noSound;
      KLEffectRegister(cls);
      return cls;
    };
    return ChooserClasses{make("chooser alpha", "Tests/Chooser/Alpha", probe<1>, true),
                          make("chooser beta", "Tests/Chooser/Beta", probe<2>, true),
                          make("chooser gamma", "Tests/Chooser/Gamma", probe<4>, false)};
  }();
  return c;
}

// Active only while the chooser test runs, so that no other test meets them.
void activate(bool on)
{
  KLLocker lock;
  const ChooserClasses& c = chooserClasses();
  for (KLEffectClass* cls : {c.alpha, c.beta, c.gamma}) cls->active = on;
}

TEST_F(ItemInfoTest, EffectChooserAsksOnlyBetweenSeveralClasses)
{
  EXPECT_EQ(KVChooseEffectForMedia, &KLClipBoard::chooseEffectForMedia) << "installed with the browser";
  const ChooserClasses& c = chooserClasses();
  activate(true);

  enum Answer { None, Second, Cancel };
  struct Case {
    const char* what;
    int accept;
    uint32_t streams;
    unsigned flags;
    Answer answer;
    QStringList rows; // the rows the dialog offered; empty: no dialog
    KLEffectClass* made;
  };
  const Case cases[] = {
      {"one class takes it", 2, KL_STREAM_VIDEO, 1, None, {}, c.beta},
      {"two classes: the second row", 7, KL_STREAM_VIDEO, 1, Second, {"Alpha", "Beta"}, c.beta},
      {"two classes: cancel places nothing", 7, KL_STREAM_VIDEO, 1, Cancel, {"Alpha", "Beta"}, nullptr},
      {"sound asked: the sound class alone", 7, KL_STREAM_AUDIO, 2, None, {}, c.gamma},
      {"the only taker renders no video", 4, KL_STREAM_VIDEO, 1, None, {}, nullptr},
      {"nobody takes it", 0, KL_STREAM_VIDEO, 1, None, {}, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    g_accept = k.accept;
    g_probeKinds = 0;
    g_init = {};
    QStringList rows;
    // Answers the dialog as a user would, once the event loop runs it.
    QTimer answer;
    answer.setInterval(10);
    QObject::connect(&answer, &QTimer::timeout, [&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dlg = qobject_cast<KLChooseListDlg*>(w);
        if (!dlg || !dlg->isVisible()) continue;
        EXPECT_EQ(dlg->windowTitle(), "Effect to create");
        for (int i = 0; i < dlg->list->topLevelItemCount(); ++i) rows << dlg->list->topLevelItem(i)->text(0);
        if (k.answer == Second) {
          dlg->list->setCurrentItem(dlg->list->topLevelItem(1));
          dlg->buttonOk->click();
        } else {
          dlg->buttonCancel->click();
        }
      }
    });
    answer.start();
    KLDNDData record;
    std::memset(&record, 0, sizeof record);
    record.kind = KL_DND_MEDIA;
    std::snprintf(record.media.path, sizeof record.media.path, "/chooser/take.avi");
    record.media.flags = k.streams;
    KLClip* clip = KVClipFromDragRecord(&record, window, k.flags);
    answer.stop();
    EXPECT_EQ(rows, k.rows);
    EXPECT_EQ(clip ? clip->cls : nullptr, k.made);
    EXPECT_EQ(g_probeKinds, 0) << "probes run in a clip context";
    if (!clip) {
      EXPECT_EQ(g_init.clip, nullptr);
      continue;
    }
    EXPECT_EQ(clip->track, nullptr);
    EXPECT_DOUBLE_EQ(clip->start, 0.0);
    EXPECT_DOUBLE_EQ(clip->end, 1.0);
    EXPECT_EQ(g_init.clip, clip);
    EXPECT_EQ(g_init.kind, KL_CALL_CLIP);
    EXPECT_EQ(g_init.path, "/chooser/take.avi");
    KLClipFree(clip);
  }
  activate(false);

  delete window;
  window = nullptr;
  EXPECT_EQ(KVChooseEffectForMedia, &KVFirstEffectForMedia);
}

} // namespace
