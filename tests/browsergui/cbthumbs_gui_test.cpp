// Thumbnails: still icons by kind and media, media-type icons, animated
// icons and their stepping, and the icon builder thread with its completion
// event, also while the GUI adds and deletes items.
#include "bintest.h"

#include "keeptimes.h"

#include "browser/klcbpictures.h"
#include "browser/klcbthumbs_gui.h"
#include "browser/klcbviews_gui.h"
#include "core/kleffect.h"
#include "core/klformats.h"
#include "core/klpicturecache.h"

#include <QDir>
#include <QImage>
#include <QMutexLocker>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

// A 64 x 48 still: red, green over blue, white.
QString quadrants(const QString& file)
{
  QImage still(64, 48, QImage::Format_RGB32);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x)
      still.setPixel(x, y, y < 24 ? (x < 32 ? 0xffff0000 : 0xff00ff00) : (x < 32 ? 0xff0000ff : 0xffffffff));
  EXPECT_TRUE(still.save(file));
  return file;
}

bool near(QRgb a, QRgb b)
{
  return std::abs(qRed(a) - qRed(b)) < 24 && std::abs(qGreen(a) - qGreen(b)) < 24 && std::abs(qBlue(a) - qBlue(b)) < 24;
}

QImage smallIcon(KLCBItem* item) { return item->QTreeWidgetItem::icon(0).pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied); }

bool logged(const std::string& text)
{
  const auto lines = e2e::logLines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

} // namespace

using Thumbs = BinTest;

TEST_F(Thumbs, StillIconsByKindAndMedia)
{
  auto* png = new KLCBItem(tab->tree(), CBK_Media);
  png->media = probed(quadrants(path("quadrants.png")));
  ASSERT_EQ(KLItemIconBuild(png, 60, 45), 1);
  EXPECT_EQ(KLItemIconBuild(png, 60, 45), 2);
  const QImage icon = png->icon.toImage();
  ASSERT_EQ(icon.size(), QSize(60, 45));
  EXPECT_TRUE(near(icon.pixel(10, 8), 0xffff0000));
  EXPECT_TRUE(near(icon.pixel(50, 8), 0xff00ff00));
  EXPECT_TRUE(near(icon.pixel(10, 36), 0xff0000ff));
  EXPECT_TRUE(near(icon.pixel(50, 36), 0xffffffff));
  EXPECT_EQ(mediaIconImage(png->media), KLCBPicture(KLCBPic::Still, 16, 16));

  struct Case {
    const char* why;
    uint32_t streams;
    KLCBPic still, type;
  };
  const Case cases[] = {
      {"sound only", KL_STREAM_AUDIO, KLCBPic::Audio, KLCBPic::Sound},
      {"geometry without a format that loads it", KL_STREAM_GEOMETRY, KLCBPic::Geometry, KLCBPic::Geometry},
  };
  for (const Case& c : cases) {
    auto* item = new KLCBItem(tab->tree(), CBK_Media);
    item->media = KLMediaCreate(c.streams);
    ASSERT_EQ(KLItemIconBuild(item, 60, 45), 1) << c.why;
    EXPECT_EQ(item->icon.toImage(), KLCBPicture(c.still, 60, 45)) << c.why;
    EXPECT_EQ(mediaIconImage(item->media), KLCBPicture(c.type, 16, 16)) << c.why;
  }
  // Kinds without a rule are never built.
  auto* project = new KLCBItem(tab->tree(), CBK_Project);
  auto* classless = new KLCBItem(tab->tree(), CBK_Effect);
  EXPECT_EQ(KLItemIconBuild(project, 60, 45), 0);
  EXPECT_EQ(KLItemIconBuild(classless, 60, 45), 0);
  EXPECT_FALSE(project->iconBuilt);
}

TEST_F(Thumbs, AnimatedIconsPlayForwardAndBackOrLoop)
{
  struct Case {
    const char* name;
    bool pingPong;
  };
  for (const Case& c : {Case{"Band Push", true}, Case{"Blur", false}}) {
    auto* item = new KLCBItem(tab->tree(), CBK_Effect);
    item->effectClass = KLEffectFindByName(c.name);
    ASSERT_EQ(KLItemMovieBuild(item, 60, 45), 1) << c.name;
    KLSmallMovie* m = item->movie;
    ASSERT_EQ(m->frameCount(), 15) << c.name;
    EXPECT_TRUE(m->full);
    EXPECT_EQ(m->pingPong, c.pingPong) << c.name;
    EXPECT_EQ(m->frames[0].size(), QSize(60, 45));
    if (c.pingPong) {
      EXPECT_NE(m->frames[0], m->frames[14]) << c.name << ": the bands move";
    }
    QList<int> seen;
    for (int i = 0; i < 30; ++i) {
      m->step();
      seen << m->index;
    }
    // The ends show twice when the direction turns.
    QList<int> want;
    for (int i = 1; i < 15; ++i) want << i;
    if (c.pingPong) {
      for (int i = 14; i >= 0; --i) want << i;
      want << 0;
    } else {
      want << 0;
      for (int i = 1; i < 15; ++i) want << i;
      want << 0;
    }
    EXPECT_EQ(seen, want) << c.name;
    // One pixmap per index.
    const qint64 key = m->currentPixmap().cacheKey();
    EXPECT_EQ(m->currentPixmap().cacheKey(), key);
  }
}

TEST_F(Thumbs, BuilderMakesEveryIconAndEndsWithOnlyRulelessItemsLeft)
{
  auto* png = new KLCBItem(tab->tree(), CBK_Media);
  png->media = probed(quadrants(path("q.png")));
  auto* sound = new KLCBItem(tab->tree(), CBK_Media);
  sound->media = KLMediaCreate(KL_STREAM_AUDIO);
  auto* blur = new KLCBItem(tab->tree(), CBK_Effect);
  blur->effectClass = KLEffectFindByName("Blur");
  // A clip whose class no module declared.
  KLEffectClass* lost = KLEffectClassNew("Lost effect (test)");
  lost->Name = strdup("Lost/Lost effect");
  KLClip* orphan = KLClipNew(lost, nullptr, 0.0, 1.0);
  ASSERT_TRUE(orphan);
  tab->adoptClip(orphan);
  auto* clip = new KLCBItem(tab->tree(), CBK_Clip);
  clip->clip = orphan;
  new KLCBItem(tab->tree(), CBK_Project);
  new KLCBItem(tab->tree(), CBK_Effect);

  buildIcons();
  EXPECT_TRUE(logged("Building icons..."));
  EXPECT_TRUE(logged("Icons building complete."));
  EXPECT_EQ(png->icon.size(), QSize(60, 45));
  EXPECT_TRUE(near(png->icon.toImage().pixel(50, 36), 0xffffffff));
  EXPECT_EQ(smallIcon(png), KLCBPicture(KLCBPic::Still, 16, 16));
  EXPECT_EQ(smallIcon(sound), KLCBPicture(KLCBPic::Sound, 16, 16));
  EXPECT_EQ(sound->icon.toImage(), KLCBPicture(KLCBPic::Audio, 60, 45));
  ASSERT_TRUE(blur->movie);
  EXPECT_EQ(blur->movie->frameCount(), 15);
  EXPECT_EQ(smallIcon(clip), KLCBPicture(KLCBPic::MissingEffect, 16, 16));

  // Nothing left but items without a rule: the next run ends at once.
  buildIcons();
  tab.reset();
  KLEffectClassFree(lost);
}

// Opens of the stills' format, counted around the real one.
std::atomic<int> g_opens{0};
KLMediaOpenFunc g_realOpen = nullptr;
void* countedOpen(KLInstance* inst, KLMedia* media)
{
  ++g_opens;
  return g_realOpen(inst, media);
}

// A picture of one colour put in the file's place with its size and times.
void replaceKeepingSizeAndTimes(const QString& file, QRgb colour, bool renamed)
{
  QImage picture(64, 48, QImage::Format_RGB32);
  picture.fill(colour);
  replaceKeepingSizeAndTimes(
      QFile::encodeName(file).toStdString(),
      [&](const std::string& target) { ASSERT_TRUE(picture.save(QFile::decodeName(target.c_str()), "BMP")); }, renamed);
}

// The still of a file read once comes to any item of the same file, in this
// bin or a bin read anew, without a read; a file written anew is read again,
// also when it kept its size and times. A sequence's still follows its first
// member, not a file named as its stem beside it.
TEST_F(Thumbs, AStillReadOnceIsNotReadAgainUnlessItsFileChanged)
{
  KLPictureCacheClear();
  // The format every item of the file reads it with, its opens counted
  // until the test ends.
  struct Counted {
    KLInputFormatEntry* format = nullptr;
    ~Counted()
    {
      if (format) format->VideoOpen = g_realOpen;
    }
  } counted;
  struct Subject {
    const char* name;
    QString shown; // the file the still shows
    std::function<KLMedia*()> media;
  };
  quadrants(path("seq.bmp"));
  quadrants(path("seq002.bmp"));
  const Subject subjects[] = {
      {"a file", quadrants(path("kept.bmp")), [&] { return probed(path("kept.bmp")); }},
      {"a sequence", quadrants(path("seq001.bmp")),
       [&] {
         KLMedia* m = KLMediaCreate(0);
         char name[KL_PATH_MAX];
         std::snprintf(name, sizeof name, "%s", QFile::encodeName(path("seq.bmp")).constData());
         KLMediaAttr(m, 0, 1, "fullfname", name, nullptr, nullptr);
         m->digits = 3;
         m->sqcurrent = m->sqfrom = 1;
         m->sqto = 2;
         EXPECT_TRUE(KLInputFormatFindByMedia(nullptr, m));
         return m;
       }},
  };
  for (const Subject& s : subjects) {
    SCOPED_TRACE(s.name);
    const QString& file = s.shown;
    struct Case {
      const char* name;
      std::function<void()> change;
      int reads;
      QRgb topLeft;
    };
    const Case cases[] = {
        {"first", [] {}, 1, 0xffff0000},
        {"again", [] {}, 0, 0xffff0000},
        {"written anew", [&] {
           QImage green(64, 48, QImage::Format_RGB32);
           green.fill(0xff00ff00);
           ASSERT_TRUE(green.save(file));
           stampFile(QFile::encodeName(file).toStdString(), 2000000);
         }, 1, 0xff00ff00},
        {"again after", [] {}, 0, 0xff00ff00},
        {"rewritten keeping its size and times", [&] { replaceKeepingSizeAndTimes(file, 0xff0000ff, false); }, 1,
         0xff0000ff},
        {"again after the rewrite", [] {}, 0, 0xff0000ff},
        {"a copy renamed over it keeping its size and times", [&] { replaceKeepingSizeAndTimes(file, 0xffffff00, true); },
         1, 0xffffff00},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      c.change();
      auto* item = new KLCBItem(tab->tree(), CBK_Media);
      item->media = s.media();
      if (!counted.format) {
        ASSERT_TRUE(item->media->entry && item->media->entry->VideoOpen);
        counted.format = item->media->entry;
        g_realOpen = counted.format->VideoOpen;
        counted.format->VideoOpen = countedOpen;
      }
      g_opens = 0;
      buildIcons();
      EXPECT_EQ(g_opens.load(), c.reads);
      ASSERT_EQ(item->icon.size(), QSize(60, 45));
      EXPECT_TRUE(near(item->icon.toImage().pixel(10, 8), c.topLeft));
    }
  }
  KLPictureCacheClear();
}

// A file without end, opened a block at a time by a reader that asks the
// host between blocks whether its answer is still wanted, as the MPEG
// format does. One that is never told ends after a minute of blocks, so that
// the test fails rather than hangs.
std::atomic<bool> g_reading{false}, g_readCut{false};
void* endlessOpen(KLInstance* inst, KLMedia*)
{
  g_reading = true;
  for (int block = 0; block < 60000; ++block) {
    if (inst->Context && inst->Context->Kind == KL_CALL_INPUT_FORMAT && inst->Services->KLRenderAborted &&
        inst->Services->KLRenderAborted(inst)) {
      g_readCut = true;
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return nullptr;
}

// File > Exit halts the bin's icon builder, which joins its threads: one
// inside the read of a long file gives the read up at its next block, so the
// wait does not grow with the file.
TEST_F(Thumbs, HaltingEndsTheReadUnderWayAtItsNextBlock)
{
  auto* item = new KLCBItem(tab->tree(), CBK_Media);
  item->media = probed(quadrants(path("long.png")));
  ASSERT_TRUE(item->media->entry && item->media->entry->VideoOpen);
  struct Endless {
    KLInputFormatEntry* format;
    KLMediaOpenFunc real;
    ~Endless() { format->VideoOpen = real; }
  } endless{item->media->entry, item->media->entry->VideoOpen};
  endless.format->VideoOpen = endlessOpen;
  g_reading = g_readCut = false;
  tab->tree()->restartIcons();
  ASSERT_TRUE(QTest::qWaitFor([] { return g_reading.load(); }, 60000));
  tab->tree()->haltIcons(); // the builder's part of File > Exit
  EXPECT_TRUE(g_readCut) << "the read went on to its end";
}

TEST_F(Thumbs, BuilderRunsWhileTheGuiAddsAndDeletesItems)
{
  for (int i = 0; i < 20; ++i) {
    auto* fx = new KLCBItem(tab->tree(), CBK_Effect);
    fx->effectClass = KLEffectFindByName(i % 2 ? "Blur" : "Band Push");
  }
  tab->tree()->restartIcons();
  for (int round = 0; round < 50; ++round) {
    {
      std::lock_guard<std::recursive_mutex> lock(*tab->tree()->mutex());
      auto* folder = new KLCBItem(tab->tree(), CBK_Folder);
      auto* sound = new KLCBItem(folder, CBK_Media);
      sound->media = KLMediaCreate(KL_STREAM_AUDIO);
      if (round % 3 == 0) delete tab->tree()->topLevelItem(0);
    }
    // As the GUI does after it adds items.
    if (round % 10 == 0) tab->tree()->restartIcons();
    QCoreApplication::processEvents();
  }
  tab->tree()->restartIcons();
  ASSERT_TRUE(QTest::qWaitFor([&] { return tab->tree()->builder()->isFinished(); }, 60000));
  QCoreApplication::sendPostedEvents();
  // The builder's flags are read as the GUI reads them, under the tree's mutex.
  std::lock_guard<std::recursive_mutex> lock(*tab->tree()->mutex());
  for (int i = 0; i < tab->tree()->topLevelItemCount(); ++i) {
    KLCBItem* item = KLCBItemOf(tab->tree()->topLevelItem(i));
    EXPECT_TRUE(item->iconBuilt);
    if (item->kind == CBK_Effect) {
      EXPECT_TRUE(item->movie);
    }
  }
}

TEST_F(Thumbs, IconViewWithThumbnailsFoldersAndAnimatedEffects)
{
  auto* root = new KLCBItem(tab->tree(), CBK_Folder);
  root->setText(0, "Shots");
  auto* up = new KLCBItem(root, CBK_Folder);
  up->setText(0, "..");
  up->path = "..";
  (new KLCBItem(root, CBK_Folder))->setText(0, "Takes");
  auto* png = new KLCBItem(root, CBK_Media);
  png->media = probed(quadrants(path("shot.png")));
  png->setText(0, "shot.png");
  auto* sound = new KLCBItem(root, CBK_Media);
  sound->media = KLMediaCreate(KL_STREAM_AUDIO);
  sound->setText(0, "voice.wav");
  for (const char* name : {"Band Push", "Blur"}) {
    auto* fx = new KLCBItem(root, CBK_Effect);
    fx->effectClass = KLEffectFindByName(name);
    fx->setText(0, name);
  }
  buildIcons();
  for (int i = 0; i < root->childCount(); ++i) KLMirrorShow(KLCBItemOf(root->child(i))->listEntry, true);
  tab->resize(700, 420);
  tab->show();
  tab->icons()->refresh();
  // Animation ticks move the effects' frames on.
  for (int i = 0; i < 4; ++i) tab->icons()->nextTick();
  KLCBItem* push = KLCBItemOf(root->child(4));
  EXPECT_EQ(push->movie->index, 4);
  QCoreApplication::processEvents();
  const QImage shot = tab->icons()->grab().toImage();
  QDir().mkpath(QDir::tempPath() + "/tavrin-browser-shots");
  shot.save(QDir::tempPath() + "/tavrin-browser-shots/iconview.png");
  ASSERT_FALSE(shot.isNull());
  // The still's red corner shows in its entry.
  const QRect r = tab->icons()->visualItemRect(png->listEntry->iconItem);
  bool red = false;
  for (int y = r.top(); y < r.bottom() && !red; ++y)
    for (int x = r.left(); x < r.right() && !red; ++x) red = near(shot.pixel(x, y), 0xffff0000);
  EXPECT_TRUE(red);
}
