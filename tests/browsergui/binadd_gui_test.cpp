// Adding media through the chooser into a bin tab that has no target: the
// new "Media" folder holds the files and is being renamed once the chooser
// closes, with no warning on the way.
#include "bintest.h"

#include "browser/klcbviews_gui.h"
#include "widgets/klchoosemediadlg_gui.h"
#include "widgets/klmedialist.h"

#include <QCoreApplication>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QTimer>

#include <string>
#include <vector>

namespace {

// The message handler is a plain function without a context argument, so what it gathers has to
// live in a static.
std::vector<std::string>& warnings()
{
  static std::vector<std::string> all;
  return all;
}

void keepWarnings(QtMsgType type, const QMessageLogContext&, const QString& text)
{
  if (type != QtDebugMsg && type != QtInfoMsg) warnings().push_back(text.toStdString());
}

} // namespace

using BinAdd = BinTest;

TEST_F(BinAdd, ANewMediaFolderIsRenamedOnceWithoutAWarning)
{
  QImage image(32, 24, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  ASSERT_TRUE(image.save(path("shot.png")));
  tab->resize(640, 320);
  tab->show();
  QCoreApplication::processEvents();
  const QString folder = dir.path();
  // Armed before the chooser exists: the timer fires in the event loop that runs while
  // addMediaFiles waits for the chooser. Without it nobody would close the dialog and the test
  // would hang. The folder is captured by value.
  QTimer::singleShot(0, [folder] {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    KLChooseMediaDlg* dlg = KLChooseMediaDlg::instance();
    ASSERT_NE(dlg, nullptr);
    dlg->changedrive(folder);
    dlg->typechanged(KLMediaAllKnownText());
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    int picked = 0;
    for (int i = 0; i < dlg->listDir->count(); ++i) {
      QListWidgetItem* e = dlg->listDir->item(i);
      if (e->text() != QLatin1String("shot.png")) continue;
      dlg->listDir->setCurrentItem(e);
      ++picked;
    }
    EXPECT_EQ(picked, 1);
    dlg->accept();
  });
  warnings().clear();
  Told told;
  KLAskerSet(&told);
  const QtMessageHandler before = qInstallMessageHandler(keepWarnings);
  tab->addMediaFiles(nullptr);
  QCoreApplication::processEvents();
  // The handler and the asker are put back before the first ASSERT that could leave the test,
  // since told is a local that would otherwise still be set after its end.
  qInstallMessageHandler(before);
  KLAskerSet(nullptr);
  EXPECT_EQ(told.texts, QStringList());

  KLCBItem* made = tab->childByCaption(nullptr, QStringLiteral("Media"));
  ASSERT_NE(made, nullptr);
  ASSERT_EQ(made->childCount(), 1);
  EXPECT_EQ(made->child(0)->text(0), QStringLiteral("shot.png"));
  EXPECT_EQ(tab->tree()->currentItem(), made);
  // An item being renamed has its line edit as a child of the tree's viewport, so exactly one
  // editor means one rename under way.
  const QList<QLineEdit*> editors = tab->tree()->viewport()->findChildren<QLineEdit*>();
  ASSERT_EQ(editors.size(), 1);
  EXPECT_EQ(editors[0]->text(), QStringLiteral("Media"));
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(warnings().empty()) << warnings().front();
}
