// What the item list and the icon view show for the same media clips: the
// list's rows carry the small media-type icon beside the caption, the icon
// view the clip's own picture. Both views are grabbed and looked at; the
// pictures go to TAV_SHOT_DIR when it is set.
#include "bintest.h"

#include "browser/klcbpictures.h"
#include "browser/klcbthumbs_gui.h"
#include "browser/klcbviews_gui.h"
#include "tests/widgetsgui/shots.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QImage>
#include <QMenu>
#include <QSignalSpy>
#include <QTimer>

namespace {

// The clip's one colour, far from every built-in icon's.
constexpr QRgb kClipColour = 0xff20a040;

bool near(QRgb a, QRgb b)
{
  return std::abs(qRed(a) - qRed(b)) < 24 && std::abs(qGreen(a) - qGreen(b)) < 24 && std::abs(qBlue(a) - qBlue(b)) < 24;
}

int pixelsOfClipColour(const QImage& shot, const QRect& r)
{
  int n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x)
      if (shot.rect().contains(x, y) && near(shot.pixel(x, y), kClipColour)) ++n;
  return n;
}

QImage iconImage(const QIcon& icon)
{
  return icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// A media record of the given streams that names no file.
KLMedia* typed(uint32_t streams, double length, int sequenceTo = 0)
{
  KLMedia* m = KLMediaCreate(streams);
  m->end = length;
  m->sqto = sequenceTo;
  return m;
}

} // namespace

class ListRows : public BinTest {
protected:
  KLCBItem* addMedia(KLCBItem* folder, KLMedia* media)
  {
    KLCBItem* item = tab->addMediaItem(folder, media);
    KLSafeFree(media);
    return item;
  }
};

TEST_F(ListRows, ListShowsTheMediaTypeIconAndTheIconViewTheClipsPicture)
{
  QImage still(64, 48, QImage::Format_RGB32);
  still.fill(kClipColour);
  ASSERT_TRUE(still.save(path("green.png")));
  KLCBItem* folder = tab->newFolder(nullptr, QStringLiteral("Shots"));
  // Each row: its caption and the 16 x 16 icon of its media type, as the
  // tree beside it shows; never a shrunk thumbnail, nor the generic media icon
  // a row starts with before its type is known.
  struct Case {
    KLCBItem* item;
    KLCBPic type;
  };
  KLCBItem* png = addMedia(folder, probed(path("green.png")));
  const Case cases[] = {
      {png, KLCBPic::Still},
      {addMedia(folder, typed(KL_STREAM_AUDIO, 4.0)), KLCBPic::Sound},
      {addMedia(folder, typed(KL_STREAM_VIDEO | KL_STREAM_AUDIO, 4.0)), KLCBPic::VideoSound},
      {addMedia(folder, typed(KL_STREAM_VIDEO, 4.0)), KLCBPic::Video},
      {addMedia(folder, typed(KL_STREAM_VIDEO, 0.0, 9)), KLCBPic::Sequence},
  };
  for (const Case& c : cases) ASSERT_TRUE(c.item);
  buildIcons();
  // As the browser window does when the folder becomes current.
  tab->itemChanged(folder);
  tab->setViewMode(0);
  tab->resize(640, 320);
  tab->show();
  QCoreApplication::processEvents();
  ASSERT_TRUE(tab->itemsArea()->isVisible());

  const QImage generic = KLCBPicture(KLCBPic::Media, 16, 16);
  for (const Case& c : cases) {
    const int type = int(c.type);
    ASSERT_TRUE(c.item->listEntry) << type;
    EXPECT_FALSE(c.item->listEntry->isHidden()) << type;
    const QImage row = iconImage(c.item->listEntry->icon(0));
    EXPECT_EQ(row, KLCBPicture(c.type, 16, 16)) << type;
    EXPECT_NE(row, generic) << type;
    EXPECT_EQ(row, iconImage(c.item->QTreeWidgetItem::icon(0))) << type;
  }
  EXPECT_EQ(png->listEntry->text(KLCB_COL_TYPE), QStringLiteral("Media Clip"));

  const QImage list = tab->itemsArea()->viewport()->grab().toImage();
  ASSERT_TRUE(list.save(shotPath("bin-list-view.png")));
  const QRect pngRow = tab->itemsArea()->visualItemRect(png->listEntry);
  ASSERT_TRUE(pngRow.isValid());
  EXPECT_EQ(pixelsOfClipColour(list, pngRow), 0) << "the list row shows no thumbnail";

  // The icon view shows the clip's picture: 60 x 45 of its colour.
  tab->setViewMode(1);
  tab->icons()->refresh();
  QCoreApplication::processEvents();
  ASSERT_TRUE(tab->icons()->isVisible());
  EXPECT_EQ(png->icon.size(), QSize(60, 45));
  EXPECT_TRUE(near(png->icon.toImage().pixel(30, 22), kClipColour));
  const QImage icons = tab->icons()->viewport()->grab().toImage();
  ASSERT_TRUE(icons.save(shotPath("bin-icon-view.png")));
  ASSERT_TRUE(png->listEntry->iconItem);
  const QRect entry = tab->icons()->visualItemRect(png->listEntry->iconItem);
  EXPECT_GE(pixelsOfClipColour(icons, entry), 50 * 40);
  ASSERT_TRUE(tab->grab().save(shotPath("bin-tab-icons.png")));
  tab->setViewMode(0);
  QCoreApplication::processEvents();
  ASSERT_TRUE(tab->grab().save(shotPath("bin-tab-list.png")));
}

// The small icons a row or the tree shows must tell their kinds and media
// types apart: video with sound once looked exactly like media of no known
// type. (The large sound picture and the small sound icon may be one.)
TEST(BinPictures, EverySmallIconIsItsOwn)
{
  const KLCBPic all[] = {KLCBPic::Bin,      KLCBPic::Folder, KLCBPic::FolderOpen, KLCBPic::FolderUp,
                         KLCBPic::Effect,   KLCBPic::Media,  KLCBPic::Clip,       KLCBPic::Project,
                         KLCBPic::Geometry, KLCBPic::Sequence, KLCBPic::Still,    KLCBPic::Video,
                         KLCBPic::VideoSound, KLCBPic::Sound, KLCBPic::MissingEffect};
  for (size_t i = 0; i < std::size(all); ++i)
    for (size_t j = i + 1; j < std::size(all); ++j)
      EXPECT_NE(KLCBPicture(all[i], 16, 16), KLCBPicture(all[j], 16, 16)) << int(all[i]) << " and " << int(all[j]);
  // The pictures are drawn to any size the views ask for.
  for (KLCBPic which : all) {
    const QImage large = KLCBPicture(which, 100, 75);
    EXPECT_EQ(large.size(), QSize(100, 75)) << int(which);
    EXPECT_NE(large.pixel(50, 37), 0u) << int(which) << ": the middle is drawn";
  }
}


TEST_F(ListRows, RowsAndIconEntriesOpenTheirItemsPopup)
{
  KLCBItem* folder = tab->newFolder(nullptr, QStringLiteral("Takes"));
  KLCBItem* one = addMedia(folder, typed(KL_STREAM_AUDIO, 2.0));
  KLCBItem* two = addMedia(folder, typed(KL_STREAM_AUDIO, 3.0));
  // An item of the Effects tab's kind: no popup of its own.
  auto* fixed = new KLCBItem(folder, CBK_Effect);
  fixed->flags = CBI_External;
  fixed->setText(0, QStringLiteral("Blur"));
  tab->itemChanged(folder);
  tab->resize(640, 320);
  tab->show();
  QCoreApplication::processEvents();
  KLItemsArea* list = tab->itemsArea();
  auto centre = [&](QTreeWidgetItem* row) { return list->visualItemRect(row).center(); };

  list->clearSelection();
  one->listEntry->setSelected(true);
  const QStringList menu = popupAt(list, centre(one->listEntry));
  EXPECT_EQ(menu.value(0), QStringLiteral("Add &Media clip(s)..."));
  EXPECT_TRUE(menu.contains(QStringLiteral("Make Co&py"))) << menu.join('|').toStdString();

  two->listEntry->setSelected(true);
  EXPECT_EQ(popupAt(list, centre(one->listEntry)), QStringList()) << "two rows selected";
  list->clearSelection();
  fixed->listEntry->setSelected(true);
  EXPECT_EQ(popupAt(list, centre(fixed->listEntry)), QStringList());

  tab->setViewMode(1);
  tab->icons()->refresh();
  QCoreApplication::processEvents();
  KLCBIcons* icons = tab->icons();
  ASSERT_TRUE(one->listEntry->iconItem);
  EXPECT_EQ(popupAt(icons, icons->visualItemRect(one->listEntry->iconItem).center()).value(0),
            QStringLiteral("Add &Media clip(s)..."));
  EXPECT_EQ(popupAt(icons, QPoint(icons->viewport()->width() - 3, icons->viewport()->height() - 3)), QStringList())
      << "empty space";
}
