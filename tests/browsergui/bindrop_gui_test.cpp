// Files dragged onto a bin tab from a file manager ("text/uri-list"): they
// come in as the "Add Media Clips" button brings them, each found by what it
// holds, and those no format reads are named to the user with the reason,
// leaving the bin as it was.
#include "bintest.h"

#include "tests/support/command.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QImage>
#include <QMimeData>
#include <QTemporaryDir>
#include <QUrl>

#include <string>

namespace {

class BinDrop : public BinTest {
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
    KLAskerSet(nullptr);
    BinTest::TearDown();
  }

  // Enter, move and drop over a point of the widget; whether the drop was
  // taken.
  static bool dropOn(QWidget* w, const QMimeData* data, QPoint at)
  {
    QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    enter.setAccepted(false);
    QCoreApplication::sendEvent(w, &enter);
    if (!enter.isAccepted()) return false;
    QDragMoveEvent move(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    move.setAccepted(false);
    QCoreApplication::sendEvent(w, &move);
    if (!move.isAccepted()) return false;
    QDropEvent drop(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    drop.setAccepted(false);
    QCoreApplication::sendEvent(w, &drop);
    return drop.isAccepted();
  }

  // The names of a folder's items in order.
  static QStringList names(QTreeWidgetItem* folder)
  {
    QStringList out;
    for (int i = 0; folder && i < folder->childCount(); ++i) out << folder->child(i)->text(0);
    return out;
  }

  KLCBItem* child(QTreeWidgetItem* folder, const QString& name)
  {
    for (int i = 0; folder && i < folder->childCount(); ++i)
      if (folder->child(i)->text(0) == name) return KLCBItemOf(folder->child(i));
    return nullptr;
  }

  Told told;
};

} // namespace

TEST_F(BinDrop, FilesComeInAsTheAddButtonBringsThem)
{
  const QString clip = made("clip.mp4", "-f lavfi -i testsrc2=size=160x90:rate=30000/1001 -f lavfi -i "
                                        "sine=sample_rate=48000 -t 1 -c:v libx264 -preset ultrafast "
                                        "-pix_fmt yuv420p -c:a aac -ac 2");
  const QString tone = made("tone.flac", "-f lavfi -i sine=sample_rate=44100 -t 1 -ac 2");
  // An MP4 under another container's name: what it holds decides.
  const QString inside = made("phone.avi", "-f lavfi -i testsrc2=size=128x72:rate=60 -t 1 -c:v libx264 "
                                           "-preset ultrafast -pix_fmt yuv420p -f mp4");
  QImage image(40, 30, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  ASSERT_TRUE(image.save(path("shot.png")));
  QFile broken(path("broken.mp4"));
  ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
  for (int i = 0; i < 5000; ++i) broken.putChar(char((i * 7919 + i / 13) & 0xFF));
  broken.close();

  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(clip), QUrl::fromLocalFile(tone), QUrl::fromLocalFile(path("broken.mp4")),
                QUrl(QStringLiteral("https://example.com/far.mp4")), QUrl::fromLocalFile(inside),
                QUrl::fromLocalFile(path("shot.png")), QUrl::fromLocalFile(dir.path())});
  ASSERT_EQ(tab->tree()->topLevelItemCount(), 0);
  ASSERT_TRUE(dropOn(tab->tree()->viewport(), &data, QPoint(40, 40)));
  // A file the add could not probe in a moment (a busy machine) is read by
  // the add's helper, which names it once it finds no format reads it.
  ASSERT_TRUE(readsAnswered());
  buildIcons();
  QCoreApplication::processEvents();

  // The add made its "Media" folder, with the files in their order.
  ASSERT_EQ(tab->tree()->topLevelItemCount(), 1);
  QTreeWidgetItem* folder = tab->tree()->topLevelItem(0);
  EXPECT_EQ(folder->text(0), "Media");
  EXPECT_EQ(names(folder), (QStringList{"clip.mp4", "tone.flac", "phone.avi", "shot.png"}));
  // The file left out is named once, with why; no other file is.
  EXPECT_EQ(told.texts.join('\n').count("broken.mp4: no input format can read it"), 1)
      << told.texts.join('\n').toStdString();
  for (const char* good : {"clip.mp4", "tone.flac", "phone.avi", "shot.png"})
    EXPECT_FALSE(told.texts.join('\n').contains(good)) << good;

  struct Expect {
    const char* name;
    uint32_t streams;
    int width, height;
    double rate, duration;
  } expected[] = {
      {"clip.mp4", KL_STREAM_VIDEO | KL_STREAM_AUDIO, 160, 90, 30000.0 / 1001, 30 * 1001 / 30000.0},
      {"tone.flac", KL_STREAM_AUDIO, 0, 0, 0, 1.0},
      {"phone.avi", KL_STREAM_VIDEO, 128, 72, 60, 1.0},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.name);
    KLCBItem* item = child(folder, QString::fromUtf8(e.name));
    ASSERT_TRUE(item && item->media);
    EXPECT_EQ(item->media->flags, e.streams);
    EXPECT_NEAR(item->media->t2 - item->media->t0, e.duration, 0.03);
    const int v = KLMediaFindStream(item->media, KL_STREAM_VIDEO);
    if (!e.width) continue;
    ASSERT_GE(v, 0);
    EXPECT_EQ(item->media->stream[v].width, e.width);
    EXPECT_EQ(item->media->stream[v].height, e.height);
    EXPECT_NEAR(item->media->stream[v].base.timeBase, e.rate, 1e-6);
  }
  QCoreApplication::processEvents();
  QTemporaryDir shots;
  shots.setAutoRemove(false);
  const QString png = shots.filePath("bin_dropped_files.png");
  ASSERT_TRUE(tab->grab().save(png));
  std::printf("screenshot: %s\n", png.toUtf8().constData());

  // Only what no format reads, onto the list: the bin stays as it was.
  const std::vector<uint8_t> before = binBytes(tab.get());
  told.texts.clear();
  QMimeData bad;
  bad.setUrls({QUrl::fromLocalFile(path("broken.mp4"))});
  EXPECT_TRUE(dropOn(tab->itemsArea()->viewport(), &bad, QPoint(20, 20)));
  ASSERT_TRUE(readsAnswered());
  buildIcons();
  QCoreApplication::processEvents();
  EXPECT_EQ(told.texts.join('\n').count("broken.mp4: no input format can read it"), 1)
      << told.texts.join('\n').toStdString();
  EXPECT_EQ(binBytes(tab.get()), before);
  EXPECT_EQ(tab->tree()->topLevelItemCount(), 1);

  // Nothing local: refused at once.
  QMimeData web;
  web.setUrls({QUrl(QStringLiteral("https://example.com/far.mp4"))});
  EXPECT_FALSE(dropOn(tab->tree()->viewport(), &web, QPoint(40, 40)));
}
