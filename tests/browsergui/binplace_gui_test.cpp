// Placing bin items on the timeline beside the real timeline window: each
// placing is an undo step of that window, so that undoing a later edit brings
// the placed clips back rather than going past them.
#include "binwindow.h"

#include "browser/klcbitem_gui.h"
#include "browser/klcbviews_gui.h"
#include "browser/klcbwindow_gui.h"
#include "browser/klclipboard_gui.h"
#include "core/klmedia.h"
#include "shell/kldndobject.h"

#include <QImage>
#include <QTemporaryDir>

#include <cmath>
#include <cstring>

namespace {

class BinPlace : public binwindow::BinBesideWindow {
protected:
  void SetUp() override
  {
    WindowTest::SetUp();
    openBinAndWindow();
    ASSERT_EQ(window->historyObject.Init(), 1);
  }
  void TearDown() override
  {
    closeBinAndWindow();
    WindowTest::TearDown();
  }

  std::u16string lastStep() const
  {
    const char16_t* t = window->historyObject.stepTitle(0);
    return t ? std::u16string(t) : std::u16string();
  }
  // Clips of the window's current timeline that start at t.
  int clipsAt(double t) const
  {
    KLProject* p = window->currentProject();
    int n = 0;
    KLLocker lock;
    for (KLTrack* tr = p ? p->tracks : nullptr; tr; tr = tr->next)
      for (KLClip* c = tr->clips; c; c = c->next) n += std::abs(c->start - t) < 1e-4;
    return n;
  }
  KLCBItem* stillItem(const char* name)
  {
    const QString file = home.filePath(QString::fromUtf8(name));
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    EXPECT_TRUE(image.save(file));
    KLMedia m;
    std::memset(&m, 0, sizeof m);
    qstrncpy(m.path, QFile::encodeName(file).constData(), sizeof m.path);
    return tab->addMediaItem(tab->itemByPath("Stills", CBK_Folder, 0), &m);
  }

  QTemporaryDir home{QString::fromStdString(tavTestHome()) + "/place-XXXXXX"};
};

TEST_F(BinPlace, EachPlacingIsAnUndoStepThatALaterUndoKeeps)
{
  ASSERT_TRUE(home.isValid());
  KLCBItem* first = stillItem("first.png");
  KLCBItem* second = stillItem("second.png");
  ASSERT_TRUE(first && second);
  window->previewSetTime(20);
  const int before = window->historyObject.stepNumber();
  tab->runCommand(9, first);
  ASSERT_EQ(clipsAt(20), 1);
  EXPECT_EQ(window->historyObject.stepNumber() - before, 1) << "one placing, one step";
  EXPECT_EQ(lastStep(), u"Drop first.png");

  window->previewSetTime(40);
  tab->runCommand(9, second);
  ASSERT_EQ(clipsAt(40), 1);
  EXPECT_EQ(lastStep(), u"Drop second.png");

  // Undoing the second placing keeps the first.
  ASSERT_EQ(window->historyObject.go(-1), 1);
  EXPECT_EQ(clipsAt(40), 0);
  EXPECT_EQ(clipsAt(20), 1) << "the first placing survives the undo of the second";
  EXPECT_EQ(lastStep(), u"Drop first.png");
  ASSERT_EQ(window->historyObject.go(1), 1);
  EXPECT_EQ(clipsAt(40), 1);
}

// An undo reads the Project tab back from the step; the item that was
// current stays current, rather than the default bin that outlives the read.
TEST_F(BinPlace, UndoKeepsTheCurrentBinItem)
{
  ASSERT_TRUE(home.isValid());
  KLCBItem* still = stillItem("keep.png");
  ASSERT_TRUE(still);
  tab->tree()->setCurrentItem(still->parent());
  ASSERT_EQ(tab->tree()->currentItem()->text(0), QStringLiteral("Stills"));
  window->previewSetTime(20);
  tab->runCommand(9, still);
  window->previewSetTime(40);
  tab->runCommand(9, still);
  ASSERT_EQ(window->historyObject.go(-1), 1);
  ASSERT_TRUE(tab->tree()->currentItem());
  EXPECT_EQ(tab->tree()->currentItem()->text(0), QStringLiteral("Stills"));
}

} // namespace
