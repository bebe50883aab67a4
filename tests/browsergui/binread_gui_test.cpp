// Files an add cannot describe within its cut: the add returns while the
// file is still unknown, the item shows as being read, and a helper thread
// fills it in or refuses it with its reason; the bin is left as it was when
// nothing was added. Files whose name says sound but which hold pictures
// come in as video.
#include "bintest.h"

#include "browser/klcbreading_gui.h"
#include "core/klpicture.h"
#include "tests/support/command.h"

#include <QFile>
#include <QFont>

#include <chrono>
#include <string>

namespace {

class BinRead : public BinTest {
protected:
  void SetUp() override
  {
    BinTest::SetUp();
    KLAskerSet(&told);
    tab->resize(720, 360);
    tab->show();
    QCoreApplication::processEvents();
  }
  void TearDown() override
  {
    KLCBSetReadBound(std::chrono::seconds(60));
    KLAskerSet(nullptr);
    BinTest::TearDown();
  }

  // A file of `size` bytes that starts as a RIFF AVI file does and holds
  // nothing after its first header: sparse, so it costs no disk.
  QString startsLikeAvi(const char* name, qint64 size)
  {
    QFile f(path(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    const char head[] = {'R', 'I', 'F', 'F', '\xf0', '\xff', '\xff', '\xff', 'A', 'V', 'I', ' ',
                         'L', 'I', 'S', 'T', '\x04', 0, 0, 0, 'h', 'd', 'r', 'l'};
    f.write(head, sizeof head);
    EXPECT_TRUE(f.resize(size));
    return path(name);
  }

  int topLevel() const { return tab->tree()->topLevelItemCount(); }

  Told told;
};

TEST_F(BinRead, AFileThatOnlyStartsLikeMediaIsReadOffTheWindowAndRefusedWithItsReason)
{
  // Long enough to outlast the add's cut by far, short enough for a test.
  KLCBSetReadBound(std::chrono::seconds(5));
  const QString file = startsLikeAvi("zeros.avi", qint64(4) << 30);
  const int before = topLevel();

  const std::vector<KLMedia> added = tab->addDroppedFiles(nullptr, {file});
  // The add came back while the file was still unknown: its item shows as
  // being read, and nothing was said yet.
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].flags, 0u);
  KLCBItem* folder = tab->childByCaption(nullptr, QStringLiteral("Media"));
  ASSERT_NE(folder, nullptr);
  ASSERT_EQ(folder->childCount(), 1);
  KLCBItem* item = KLCBItemOf(folder->child(0));
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->reading);
  EXPECT_TRUE(item->font(0).italic());
  ASSERT_NE(item->listEntry, nullptr);
  EXPECT_EQ(item->listEntry->text(KLCB_COL_MARKIN), KLCBReadingText());
  EXPECT_EQ(tab->readingsRunning(), 1);
  EXPECT_EQ(told.texts, QStringList());

  if (qEnvironmentVariableIsSet("TAV_SHOTS")) {
    tab->tree()->setCurrentItem(folder);
    tab->itemChanged(folder);
    QCoreApplication::processEvents();
    tab->grab().save(QString::fromLocal8Bit(qgetenv("TAV_SHOTS")) + QStringLiteral("/bin_being_read.png"));
  }

  ASSERT_TRUE(readsAnswered());
  // Refused, named with its reason, and the folder the add made for it gone.
  EXPECT_EQ(tab->childByCaption(nullptr, QStringLiteral("Media")), nullptr);
  EXPECT_EQ(topLevel(), before);
  ASSERT_EQ(told.texts.size(), 1) << told.texts.join(QLatin1Char('|')).toStdString();
  EXPECT_TRUE(told.texts[0].contains(QStringLiteral("zeros.avi: "))) << told.texts[0].toStdString();
}

// Deleted while its file is read (alone, or in its folder): the read stops at
// its next look, well before its bound, the window never waiting for it, and
// its answer brings nothing back and says nothing.
TEST_F(BinRead, DeletingAnItemBeingReadStopsItsRead)
{
  KLCBSetReadBound(std::chrono::minutes(30));
  for (const bool folderToo : {false, true}) {
    SCOPED_TRACE(folderToo ? "its folder deleted" : "the item deleted");
    const QString file = startsLikeAvi(folderToo ? "zeros-folder.avi" : "zeros-item.avi", qint64(4) << 30);
    const int before = topLevel();
    ASSERT_EQ(tab->addDroppedFiles(nullptr, {file}).size(), 1u);
    KLCBItem* folder = tab->childByCaption(nullptr, QStringLiteral("Media"));
    ASSERT_NE(folder, nullptr);
    ASSERT_EQ(folder->childCount(), 1);
    KLCBItem* item = KLCBItemOf(folder->child(0));
    ASSERT_TRUE(item && item->reading);
    ASSERT_EQ(tab->readingsRunning(), 1);
    tab->deleteItem(folderToo ? folder : item);
    ASSERT_TRUE(readsAnswered()) << "the read goes on for nobody";
    KLCBItem* left = tab->childByCaption(nullptr, QStringLiteral("Media"));
    EXPECT_EQ(left != nullptr, !folderToo);
    if (left) {
      EXPECT_EQ(left->childCount(), 0) << "the item came back";
    }
    EXPECT_EQ(topLevel(), before + (folderToo ? 0 : 1));
    EXPECT_EQ(told.texts, QStringList());
    if (left) tab->deleteItem(left);
  }
}

TEST_F(BinRead, TheIconBuilderGivesUpAFileThatOnlyStartsLikeMedia)
{
  KLCBSetReadBound(std::chrono::seconds(3));
  const QString file = startsLikeAvi("zeros-icon.avi", qint64(4) << 30);
  // A media item whose file nothing has read (a paste, a bin read from a
  // file): the builder reads it for its pictures, and gives it up.
  KLMedia media{};
  std::snprintf(media.path, sizeof media.path, "%s", QFile::encodeName(file).constData());
  KLCBItem* folder = tab->newFolder(nullptr, QStringLiteral("Work"));
  KLCBItem* item = tab->addMediaItem(folder, &media);
  ASSERT_NE(item, nullptr);
  EXPECT_FALSE(item->reading);
  buildIcons();
  ASSERT_TRUE(KLCBItemAlive(item));
  EXPECT_EQ(item->media->flags, 0u);
  EXPECT_TRUE(item->iconBuilt);
}

TEST_F(BinRead, AnAddOfOnlyUnreadableFilesLeavesTheBinAsItWas)
{
  QFile junk(path("notes.mov"));
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  for (int i = 0; i < 5000; ++i) junk.putChar(char((i * 7919 + i / 13) & 0xFF));
  junk.close();
  const int before = topLevel();
  const std::vector<KLMedia> added = tab->addDroppedFiles(nullptr, {path("notes.mov"), path("missing.mp4")});
  ASSERT_TRUE(readsAnswered());
  EXPECT_TRUE(added.empty() || added[0].flags == 0);
  EXPECT_EQ(tab->childByCaption(nullptr, QStringLiteral("Media")), nullptr);
  EXPECT_EQ(topLevel(), before);
  const QString all = told.texts.join(QLatin1Char('\n'));
  EXPECT_TRUE(all.contains(QStringLiteral("notes.mov: "))) << all.toStdString();
  EXPECT_TRUE(all.contains(QStringLiteral("missing.mp4: the file cannot be read"))) << all.toStdString();
}

TEST_F(BinRead, AFileOfPicturesNamedAsSoundIsReadAsVideo)
{
  for (const char* name : {"pictures.wav", "pictures.mp3", "pictures.aiff", "pictures.au"}) {
    SCOPED_TRACE(name);
    const QString file = made(name, "-f lavfi -i testsrc=size=64x48:rate=25 -t 1 -c:v mpeg4 -f avi");
    const std::vector<KLMedia> added = tab->addDroppedFiles(nullptr, {file});
    ASSERT_TRUE(readsAnswered());
    ASSERT_EQ(added.size(), 1u);
    KLMedia media = added[0];
    if (!media.flags) KLInputFormatFindByMedia(nullptr, &media); // the add's cut came first
    EXPECT_TRUE(media.flags & KL_STREAM_VIDEO);
    // Found by a format that gives the pictures, not only by one that takes
    // the name.
    KLInputFormatEntry* format = KLInputFormatFind(media.format);
    ASSERT_NE(format, nullptr) << media.format;
    EXPECT_NE(format->VideoGetFrame, nullptr) << media.format;
    char msg[256] = {};
    KLPicture* pic = KLMediaGetFrame(&media, msg, sizeof msg, 0.5, 64, 48, 1.0);
    ASSERT_NE(pic, nullptr) << msg;
    EXPECT_EQ(pic->Width, 64);
    EXPECT_EQ(pic->Height, 48);
    KLPicDestroy(pic);
  }
  EXPECT_EQ(told.texts, QStringList());
}

} // namespace
