// The media chooser on a temporary folder tree, with input formats of the
// test's own registered in the core's registry, a stand-in preview that
// keeps marks, and a slow stand-in icon maker; each run is answered by a
// timer once the dialog shows.
#include "widgets/klchoosemediadlg_gui.h"
#include "widgets/klrefctrls_gui.h"

#include "shell/klprefs.h"
#include "core/kldatablock.h"
#include "core/klretired.h"
#include "core/klformats.h"
#include "core/klinputwanted.h"
#include "core/klinstance.h"
#include "host/klsvc_context.h"
#include "host/klwidgetfacade.h"
#include "shots.h"
#include "tests/support/command.h"
#include "widgets/klmedialist.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyleOptionViewItem>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QtTest/QTest>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

namespace {

// Runs the media chooser against real folders and checks what it lists, returns and hands to the
// add callback. The chooser blocks while open, so a zero-delay timer set beforehand performs the
// test's step inside its event loop. Most tests share the one instance that KLChooseMediaDlg::run
// keeps, so its folder, type and check boxes carry over between runs, and tests set or restore
// those they depend on. The icon maker runs on the chooser's threads and meets the test through
// atomics and a latch that can hold it inside one icon.
std::atomic<int> g_icons{0};
// Blocks the icon maker reads after the latch, as of a long file read whole,
// each only while its icon is still wanted; and those it read.
std::atomic<int> g_iconBlocks{0}, g_iconBlocksRead{0};

// Holds the icon maker inside one icon, as a format reading a long file
// whole would, until released (or a minute has passed).
struct IconLatch {
  // The lock guards both flags. The one condition serves two waits: the maker waits for closed to
  // clear, the test waits for inside to be set.
  std::mutex lock;
  std::condition_variable changed;
  bool closed = false, inside = false;
  // Called on an icon thread. inside is set before the notify so that waitInside finds it true,
  // and waiting gives up the lock so that set can get in. The time limit lets the thread end even
  // if a failed test leaves the latch shut.
  void pass()
  {
    std::unique_lock<std::mutex> hold(lock);
    if (!closed) return;
    inside = true;
    changed.notify_all();
    changed.wait_for(hold, std::chrono::minutes(1), [this] { return !closed; });
    inside = false;
  }
  // Closing affects makers that arrive later; opening also wakes the one being held.
  void set(bool close)
  {
    std::lock_guard<std::mutex> hold(lock);
    closed = close;
    changed.notify_all();
  }
  // The condition is tested before waiting, so a maker that went in earlier is not missed. False
  // means that none came within a minute.
  bool waitInside()
  {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::minutes(1), [this] { return inside; });
  }
} g_latch;

// Keeps the marks a user would set in the player.
class FakePreview : public KLMediaPreview {
public:
  using KLMediaPreview::KLMediaPreview;
  // Static, because the chooser makes its preview itself: a test can set the mark without reaching
  // the object. Zero leaves the media's own start alone.
  static inline double mark = 0;
  int loads = 0;
  void setMedia(const KLMedia* media) override
  {
    // Lets a test tell whether reopening the chooser loaded the media again.
    ++loads;
    KLMediaPreview::setMedia(media);
  }
  void getMedia(KLMedia* media) override
  {
    KLMediaPreview::getMedia(media);
    // Written after the base class has filled in the media, so that the mark wins.
    if (mark) media->t0 = mark;
  }
};

QWidget* firstParent()
{
  // Never deleted: the shared chooser stays its child for the rest of the program, and a Qt parent
  // deletes its children when it goes.
  static QWidget* w = new QWidget;
  return w;
}

// Everything the chooser reads once, before the first chooser is made.
void setUpOnce()
{
  // The lambda runs on the first call only, so the formats are registered once per process. Had
  // one registration failed, done would stay false and each later call would fail as well.
  static bool done = [] {
    auto add = [](const char* sign, const char* name, const char* exts, uint32_t flags) {
      KLInputFormatEntry* e = KLInputFormatNew(sign);
      e->name = strdup(name);
      KLInputFormatSetExts(e, exts);
      e->flags = flags;
      e->version = 1;
      return KLInputFormatRegister(e) == 1;
    };
    bool ok = add("chooser avi", "plug/Chooser AVI", "avi", 1) && add("chooser mpg", "Chooser MPEG", "mpg", 1) &&
              add("chooser png", "Chooser stills", "png tga", 1 | KL_IFORMAT_STILL);
    KLChooseMediaSetPreview([](QWidget* parent, KLProject* p) -> KLMediaPreview* {
      return new FakePreview(parent, p);
    });
    // Runs off the GUI thread, hence a QImage and not a QPixmap. The latch comes first, then the
    // blocks, each only while the icon is wanted. The 20 ms pause keeps a long listing busy enough
    // to be interrupted, and the red fill lets a test recognise an icon made here.
    KLChooseMediaSetIcon([](KLMedia*) {
      g_latch.pass();
      for (int b = 0; b < g_iconBlocks && KLInputStillWanted(); ++b) ++g_iconBlocksRead;
      ++g_icons;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      QImage image(16, 16, QImage::Format_RGB32);
      image.fill(Qt::red);
      return image;
    });
    return ok;
  }();
  ASSERT_TRUE(done);
}

void settle()
{
  // Handling one event can post another, such as a listing that follows a changed box, so a single
  // round may not reach the end.
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

QString cleanPathOf(KLChooseMediaDlg* dlg) { return QDir::cleanPath(dlg->folder.absolutePath()); }

QStringList entries(QListWidget* list)
{
  QStringList out;
  for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
  return out;
}

QListWidgetItem* entry(KLChooseMediaDlg* dlg, const QString& text)
{
  QList<QListWidgetItem*> found = dlg->listDir->findItems(text, Qt::MatchExactly);
  // Gives null when no entry has exactly this text.
  return found.value(0);
}

KLMedia mediaAt(const QString& path)
{
  KLMedia m;
  // Clears the sequence numbers and marks along with the path, so the media counts as a plain file
  // until a test fills them in.
  std::memset(&m, 0, sizeof m);
  qstrncpy(m.path, QFile::encodeName(path).constData(), sizeof m.path);
  return m;
}

struct Added {
  QString name, folder, label;
  bool progress;
};
std::vector<Added> g_added;
std::function<void()> g_onAdd;

void record(void*, KLMedia* media, const QString& folder)
{
  // The progress window is looked up and its label copied during the callback, as it may be gone
  // by the time the test checks them.
  KLChooseMediaDlg* dlg = KLChooseMediaDlg::instance();
  auto* progress = dlg->findChild<QProgressDialog*>(QStringLiteral("progress"));
  g_added.push_back({QFileInfo(QFile::decodeName(media->path)).fileName(), folder,
                     progress ? progress->labelText() : QString(), progress != nullptr});
  // Runs after the entry is stored, so a hook that looks at the size of g_added counts the current
  // media too.
  if (g_onAdd) g_onAdd();
}

struct ChooseMedia : ::testing::Test {
  QTemporaryDir tmp{QDir::homePath() + "/chooser-XXXXXX"};
  QString root;
  QString cwd;
  void SetUp() override
  {
    KLPrefsDefaults();
    setUpOnce();
    ASSERT_TRUE(tmp.isValid());
    root = QDir::cleanPath(tmp.path());
    QDir r(root);
    // Making Clips/Day1 makes Clips as well. The files created below are empty, so the tests can
    // go only by their names, extensions and places.
    for (const char* d : {"Clips/Day1", "seq", "Sub"}) r.mkpath(d);
    for (const char* f : {"x.avi", "y.mpg", "notes.txt", "Clips/a.avi", "Clips/Day1/b.mpg", "Clips/Day1/c.png",
                          "seq/take01.avi", "seq/take02.avi"}) {
      QFile file(r.filePath(f));
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // A link back to the root: a search through subfolders that followed it would come round to
    // the same files again.
    ASSERT_TRUE(QFile::link(root, r.filePath("loop")));
    g_added.clear();
    g_onAdd = nullptr;
    FakePreview::mark = 0;
    cwd = QDir::currentPath();
    // Icon threads a test before left to end on their own are gone, so a
    // test counts only its own.
    g_latch.set(false);
    // Waits about ten seconds at most. The events must be handled while waiting, since finished
    // threads leave the count through them, and the latch has to be open first or a held thread
    // would stay.
    for (int i = 0; i < 2000 && KLRetiredCount(nullptr) > 0; ++i) {
      settle();
      QThread::msleep(5);
    }
    ASSERT_EQ(KLRetiredCount(nullptr), 0);
  }
  void TearDown() override
  {
    // No path through the dialog moves the process's working folder.
    EXPECT_EQ(QDir::currentPath(), cwd);
    g_onAdd = nullptr;
    // Opened here too, in case a failed check left the test before its own release.
    g_latch.set(false);
    KLPrefsDefaults();
  }
  // Runs the chooser; once shown and listed, the step acts on it, and a
  // dialog it leaves open is cancelled.
  int run(KLMedia* media, std::function<void(KLChooseMediaDlg*)> step, KLMediaAddFunc add = nullptr,
          QWidget* parent = nullptr, const QString& caption = QString())
  {
    // Queued before run is entered and fired by the dialog's own event loop. The step is captured
    // by value, so the timer holds its own copy.
    QTimer::singleShot(0, [step] {
      settle();
      KLChooseMediaDlg* dlg = KLChooseMediaDlg::instance();
      step(dlg);
      // Ends the loop when the step left the dialog open; run then returns 0, while an accepted
      // dialog returns 1.
      if (dlg->isVisible()) dlg->reject();
    });
    return KLChooseMediaDlg::run(caption, parent ? parent : firstParent(), nullptr, media, 0, nullptr, nullptr, add,
                                 1);
  }
};

} // namespace

TEST_F(ChooseMedia, ListsFoldersFirstAndNavigatesWithoutTheWorkingFolder)
{
  KLMedia m = mediaAt(root + "/x.avi");
  EXPECT_EQ(run(&m,
                [&](KLChooseMediaDlg* dlg) {
                  dlg->typechanged(KLMediaAllKnownText());
                  if (!dlg->checkSeq->isChecked()) dlg->checkSeq->setChecked(true);
                  settle();
                  // Folders come before files and are sorted without regard to case, so "Sub"
                  // follows "seq". The link is listed as a folder, and notes.txt is missing
                  // because no known format has its extension.
                  EXPECT_EQ(entries(dlg->listDir), QStringList({"..", "Clips", "loop", "seq", "Sub", "x.avi", "y.mpg"}));
                  EXPECT_EQ(dlg->listDir->currentItem()->text(), "x.avi");
                  {
                    // An entry is as high as the taller of its 16-pixel icon
                    // and a line, plus 2, and as wide as its text and icon.
                    QStyleOptionViewItem option;
                    option.initFrom(dlg->listDir);
                    option.decorationSize = QSize(16, 16);
                    const QFontMetrics fm(option.font);
                    // Row 5 is x.avi, the first entry after ".." and the four folders.
                    const QModelIndex index = dlg->listDir->model()->index(5, 0);
                    const QSize size = dlg->listDir->itemDelegate()->sizeHint(option, index);
                    EXPECT_EQ(size.height(), std::max(16, fm.lineSpacing()) + 2);
                    // A glyph may reach past its advance on either side. Such bearings are
                    // negative, so subtracting them widens the entry; the last 12 pixels are fixed
                    // space.
                    EXPECT_EQ(size.width(), fm.horizontalAdvance("x.avi") + 16 - fm.minLeftBearing() -
                                                fm.minRightBearing() + 12);
                    // The icon stands at (2, 1) of the entry's rectangle.
                    QImage canvas(size, QImage::Format_ARGB32);
                    canvas.fill(Qt::transparent);
                    QPainter p(&canvas);
                    option.rect = QRect(QPoint(0, 0), size);
                    // A selected entry would be painted with a background, and the corner checked
                    // below could not stay transparent.
                    option.state &= ~QStyle::State_Selected;
                    dlg->listDir->itemDelegate()->paint(&p, option, index);
                    p.end();
                    const QImage icon = dlg->listDir->item(5)->icon().pixmap(16, 16).toImage().convertToFormat(
                        QImage::Format_ARGB32);
                    EXPECT_EQ(canvas.copy(2, 1, 16, 16), icon);
                    EXPECT_EQ(qAlpha(canvas.pixel(0, 0)), 0);
                  }
                  EXPECT_EQ(dlg->editName->text(), "x.avi");
                  EXPECT_EQ(dlg->comboPath->currentText(), root);
                  EXPECT_EQ(dlg->comboType->itemText(0), "All media files");
                  EXPECT_EQ(dlg->comboType->itemText(1), "All files  (*.*)");
                  EXPECT_EQ(dlg->comboType->itemText(2), "All known formats");
                  // typechanged was called directly above, which changes the filter but not the
                  // box, so the box still shows its first item.
                  EXPECT_EQ(dlg->comboType->currentText(), "All media files");

                  // All files shows the text file too; the type is found by its shown name.
                  dlg->typechanged(KLMediaAllFilesText());
                  settle();
                  EXPECT_TRUE(entries(dlg->listDir).contains("notes.txt"));
                  dlg->typechanged("Chooser MPEG   (*.mpg;)");
                  settle();
                  // The first five entries are ".." and the folders, which stay whatever the type
                  // is.
                  EXPECT_EQ(entries(dlg->listDir).mid(5), QStringList({"y.mpg"}));
                  dlg->typechanged("No such format");
                  settle();
                  // An unknown type changes nothing, so the filter of the type before it remains.
                  EXPECT_EQ(dlg->filter, "*.mpg;");
                  dlg->typechanged(KLMediaAllKnownText());

                  dlg->doubleclicked(entry(dlg, "Clips"));
                  settle();
                  EXPECT_EQ(entries(dlg->listDir), QStringList({"..", "Day1", "a.avi"}));
                  dlg->cdup();
                  settle();
                  EXPECT_EQ(entries(dlg->listDir).size(), 7);

                  // A typed path that is no folder leaves the dialog as it was.
                  dlg->changedrive(root + "/nowhere");
                  settle();
                  EXPECT_EQ(cleanPathOf(dlg), root);

                  // The root shows "Computer" first; with one drive its view is empty.
                  dlg->changedrive("/");
                  settle();
                  EXPECT_EQ(dlg->listDir->item(0)->text(), "Computer");
                  dlg->doubleclicked(dlg->listDir->item(0));
                  settle();
                  EXPECT_EQ(dlg->listDir->count(), 0);
                  EXPECT_FALSE(dlg->buttonOK->isEnabled());
                  EXPECT_FALSE(dlg->buttonUp->isEnabled());
                  EXPECT_EQ(dlg->comboPath->currentText(), "Computer");
                }),
            0);
}

TEST_F(ChooseMedia, FilesMadeByFfmpegListWithTheSequenceAsOneEntry)
{
  QDir dir(root + "/seq");
  // Through the shell, not QProcess: QProcess's vfork-like start runs the
  // race checker's fork handling in the test's own memory, which then takes
  // the whole process for a child and kills it at its next thread.
  auto make = [&](const char* output) {
    // Starts at -1 so that a command that never reports a status counts as failed.
    int status = -1;
    command::run("cd " + command::quoted(dir.path().toStdString()) +
                     " && ffmpeg -v error -y -f lavfi -i testsrc=size=32x24:rate=25 -frames:v 3 " + output,
                 &status);
    return status == 0;
  };
  ASSERT_TRUE(make("frame%04d.png"));
  ASSERT_TRUE(make("clip.avi"));
  ASSERT_TRUE(make("clip.mpg"));
  KLMedia m = mediaAt(dir.filePath("clip.avi"));
  KLMedia chosen;
  std::memset(&chosen, 0, sizeof chosen);
  EXPECT_EQ(run(&m,
                [&](KLChooseMediaDlg* dlg) {
                  if (!dlg->checkSeq->isChecked()) dlg->checkSeq->setChecked(true);
                  settle();
                  // The three numbered stills become one entry showing the first and last number.
                  // take01.avi and take02.avi are numbered too but stay apart, as their format is
                  // not one of stills.
                  EXPECT_EQ(entries(dlg->listDir),
                            QStringList({"..", "clip.avi", "clip.mpg", "frame[0001,0003].png", "take01.avi",
                                         "take02.avi"}));
                  dlg->resize(640, 400);
                  EXPECT_TRUE(saveShot(dlg, "choose_media.png"));
                  dlg->doubleclicked(entry(dlg, "frame[0001,0003].png"));
                }),
            1);
  // A chosen sequence is stored as a path without its number, plus the range and the digit count:
  // frame.png with 1 to 3 and 4 digits stands for frame0001.png to frame0003.png.
  EXPECT_EQ(QFile::decodeName(m.path), dir.filePath("frame.png"));
  EXPECT_EQ(m.sqfrom, 1);
  EXPECT_EQ(m.sqto, 3);
  EXPECT_EQ(m.digits, 4);
}

TEST_F(ChooseMedia, ReopeningOnTheCurrentMediaKeepsListingAndMarks)
{
  KLMedia m = mediaAt(root + "/y.mpg");
  // Leaves the shared chooser on y.mpg, so that the second run opens on the media it already
  // shows.
  ASSERT_EQ(run(&m, [](KLChooseMediaDlg* dlg) { dlg->accept(); }), 1);
  FakePreview::mark = 2.5;
  KLChooseMediaDlg* dlg = KLChooseMediaDlg::instance();
  // Both counters are read between the runs; equal values inside the second one prove that neither
  // the folder nor the preview was loaded again.
  const int listings = dlg->listings;
  const int loads = static_cast<FakePreview*>(dlg->previewCtrl)->loads;
  run(&m, [&](KLChooseMediaDlg* d) {
    EXPECT_EQ(d->listings, listings);
    EXPECT_EQ(static_cast<FakePreview*>(d->previewCtrl)->loads, loads);
    auto* item = static_cast<KLMediaListItem*>(d->listDir->currentItem());
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->text(), "y.mpg");
    // The mark was set only after the first run, so 2.5 in the list's entry must have been fetched
    // from the preview since then.
    EXPECT_EQ(item->media.t0, 2.5);
  });
}

TEST_F(ChooseMedia, SequenceMediaTurnsSequencesOn)
{
  QDir dir(root + "/seq");
  // Opening for writing creates the empty file, and the temporary QFile closes it at once.
  for (const char* f : {"s001.tga", "s002.tga"}) QFile(dir.filePath(f)).open(QIODevice::WriteOnly);
  KLMedia plain = mediaAt(root + "/x.avi");
  // Turns sequences off in the shared chooser first, so that the checked box in the next run can
  // only come from the media.
  run(&plain, [](KLChooseMediaDlg* dlg) {
    dlg->checkSeq->setChecked(false);
    settle();
  });
  // s.tga with 3 digits and the range 1 to 2 names s001.tga and s002.tga, which the list shows as
  // s[001,002].tga.
  KLMedia seq = mediaAt(dir.filePath("s.tga"));
  seq.sqcurrent = seq.sqfrom = 1;
  seq.sqto = 2;
  seq.digits = 3;
  run(&seq, [](KLChooseMediaDlg* dlg) {
    EXPECT_TRUE(dlg->checkSeq->isChecked());
    ASSERT_NE(dlg->listDir->currentItem(), nullptr);
    EXPECT_EQ(dlg->listDir->currentItem()->text(), "s[001,002].tga");
  });
}

TEST_F(ChooseMedia, OneSelectedMediaIsAddedOnceWithoutProgress)
{
  KLMedia m = mediaAt(root + "/x.avi");
  EXPECT_EQ(run(
                &m,
                [&](KLChooseMediaDlg* dlg) {
                  EXPECT_EQ(dlg->listDir->selectionMode(), QAbstractItemView::ExtendedSelection);
                  dlg->listDir->clearSelection();
                  entry(dlg, "Clips")->setSelected(true);
                  entry(dlg, "y.mpg")->setSelected(true);
                  // The Select flag keeps "Clips" selected; without it, making an entry current in
                  // an extended selection would clear the others.
                  dlg->listDir->setCurrentItem(entry(dlg, "y.mpg"), QItemSelectionModel::Select);
                  dlg->accept();
                },
                record),
            1);
  // With a single media selected, the selected folder beside it is not searched: a.avi and the
  // files of Day1 are not added.
  ASSERT_EQ(g_added.size(), 1u);
  EXPECT_EQ(g_added[0].name, "y.mpg");
  EXPECT_EQ(g_added[0].folder, "");
  EXPECT_FALSE(g_added[0].progress);
}

TEST_F(ChooseMedia, SeveralAreCountedThenAddedWithTheirFolders)
{
  KLMedia m = mediaAt(root + "/x.avi");
  EXPECT_EQ(run(
                &m,
                [&](KLChooseMediaDlg* dlg) {
                  if (!dlg->checkSeq->isChecked()) dlg->checkSeq->setChecked(true);
                  dlg->typechanged(KLMediaAllKnownText());
                  settle();
                  dlg->listDir->clearSelection();
                  // ".." and "loop" are selected too but bring in nothing. The five are the two
                  // files of Day1, a.avi, x.avi and y.mpg.
                  for (const char* name : {"..", "Clips", "loop", "x.avi", "y.mpg"}) entry(dlg, name)->setSelected(true);
                  dlg->accept();
                },
                record),
            1);
  ASSERT_EQ(g_added.size(), 5u);
  // The total is already right at the first call, so the files of the folders are counted before
  // any is added.
  EXPECT_EQ(g_added[0].label, "Adding 1 of 5...");
  QStringList got;
  for (const Added& a : g_added) got << a.folder + "/" + a.name;
  // A file found through a folder comes with that folder's path below the listed one, such as
  // "/Clips/Day1"; a file selected directly comes with an empty one. Subfolders come before the
  // files beside them.
  EXPECT_EQ(got, QStringList({"/Clips/Day1/b.mpg", "/Clips/Day1/c.png", "/Clips/a.avi", "/x.avi", "/y.mpg"}));
  EXPECT_EQ(g_added[4].label, "Adding 5 of 5...");
}

// Typed as a user types them: a folder into "Path" or "File name" with
// Return is listed (and Return does not close the dialog); a file into "File
// name" is chosen, even with the list selecting another or nothing.
TEST_F(ChooseMedia, TypedFoldersAreListedAndATypedFileIsChosen)
{
  auto type = [](QLineEdit* field, const QString& text) {
    field->setFocus();
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, text);
    QTest::keyClick(field, Qt::Key_Return);
    settle();
  };
  KLMedia m = mediaAt(root + "/x.avi");
  EXPECT_EQ(run(&m,
                [&](KLChooseMediaDlg* dlg) {
                  dlg->typechanged(KLMediaAllKnownText());
                  settle();
                  // The rows run in order, each starting in the folder the one before left: "Day1"
                  // is found because Clips is listed by then, and ".." leads from Sub back to the
                  // root. An empty list means that the entries are not compared.
                  struct Case {
                    const char* what;
                    bool path; // typed into "Path", else into "File name"
                    QString text, folder;
                    QStringList listed;
                  } cases[] = {
                      {"a whole path", true, root + "/Clips", root + "/Clips", {"..", "Day1", "a.avi"}},
                      {"a folder of the one listed", true, "Day1", root + "/Clips/Day1", {"..", "b.mpg", "c.png"}},
                      {"no folder at all", true, root + "/nowhere", root + "/Clips/Day1", {"..", "b.mpg", "c.png"}},
                      {"a path typed as a name", false, root + "/Sub", root + "/Sub", {".."}},
                      {"the folder above", false, "..", root, {}},
                  };
                  for (const Case& c : cases) {
                    SCOPED_TRACE(c.what);
                    type(c.path ? dlg->comboPath->lineEdit() : dlg->editName, c.text);
                    EXPECT_TRUE(dlg->isVisible());
                    EXPECT_EQ(cleanPathOf(dlg), c.folder);
                    if (!c.listed.isEmpty()) {
                      EXPECT_EQ(entries(dlg->listDir), c.listed);
                    }
                  }
                  // The list shows the root at this point, so the file can only come from the
                  // typed path.
                  type(dlg->editName, root + "/Clips/Day1/b.mpg");
                  EXPECT_FALSE(dlg->isVisible());
                }),
            1);
  EXPECT_EQ(QFile::decodeName(m.path), root + "/Clips/Day1/b.mpg");

  // With the add callback the typed file is the one added, once.
  EXPECT_EQ(run(
                &m,
                [&](KLChooseMediaDlg* dlg) {
                  dlg->listDir->clearSelection();
                  type(dlg->editName, root + "/y.mpg");
                },
                record),
            1);
  // The first run had no callback and recorded nothing, so this one entry belongs to the second
  // run.
  ASSERT_EQ(g_added.size(), 1u);
  EXPECT_EQ(g_added[0].name, "y.mpg");
  EXPECT_FALSE(g_added[0].progress);
}

// A name typed into "File name" and confirmed with OK instead of Return: a
// file is added, a folder listed, and a name that leads nowhere leaves the
// dialog open on it instead of closing with nothing added.
TEST_F(ChooseMedia, OkTakesTheTypedNameAsReturnWould)
{
  auto typeThenOk = [](KLChooseMediaDlg* dlg, const QString& text) {
    dlg->editName->setFocus();
    dlg->editName->selectAll();
    QTest::keyClick(dlg->editName, Qt::Key_Backspace);
    QTest::keyClicks(dlg->editName, text);
    dlg->buttonOK->click();
    settle();
  };
  KLMedia m = mediaAt(root + "/x.avi");
  EXPECT_EQ(run(
                &m,
                [&](KLChooseMediaDlg* dlg) {
                  dlg->typechanged(KLMediaAllKnownText());
                  settle();
                  // The rows build on each other, and field is the text that must still stand in
                  // "File name" afterwards. In the last row a.avi does exist in Clips, the folder
                  // then listed, so looking up only the last part of the missing path would
                  // wrongly accept it.
                  struct Case {
                    const char* what;
                    QString text, folder, field;
                  } cases[] = {
                      {"no such file", "nothing.avi", root, "nothing.avi"},
                      {"a folder", "Clips", root + "/Clips", "Clips"},
                      {"a missing path", root + "/nowhere/a.avi", root + "/Clips", root + "/nowhere/a.avi"},
                  };
                  for (const Case& c : cases) {
                    SCOPED_TRACE(c.what);
                    typeThenOk(dlg, c.text);
                    EXPECT_TRUE(dlg->isVisible());
                    EXPECT_EQ(cleanPathOf(dlg), c.folder);
                    EXPECT_EQ(dlg->editName->text(), c.field);
                    EXPECT_TRUE(g_added.empty());
                  }
                  // A file of the folder now listed, by its name alone.
                  typeThenOk(dlg, "a.avi");
                  EXPECT_FALSE(dlg->isVisible());
                },
                record),
            1);
  ASSERT_EQ(g_added.size(), 1u);
  EXPECT_EQ(g_added[0].name, "a.avi");
  EXPECT_FALSE(g_added[0].progress);
  // The media given to run receives the choice even when a callback does the adding.
  EXPECT_EQ(QFile::decodeName(m.path), root + "/Clips/a.avi");

  // A folder typed and listed with Return leaves OK to what is then
  // selected in it.
  g_added.clear();
  // m now names Clips/a.avi, so the chooser opens in Clips, where "Day1" can be found as a bare
  // name.
  EXPECT_EQ(run(
                &m,
                [&](KLChooseMediaDlg* dlg) {
                  dlg->editName->setFocus();
                  dlg->editName->selectAll();
                  QTest::keyClicks(dlg->editName, "Day1");
                  QTest::keyClick(dlg->editName, Qt::Key_Return);
                  settle();
                  // A failed ASSERT leaves only this step; run then rejects the dialog, so the
                  // test does not hang.
                  ASSERT_EQ(cleanPathOf(dlg), root + "/Clips/Day1");
                  dlg->listDir->clearSelection();
                  for (const char* name : {"b.mpg", "c.png"}) entry(dlg, name)->setSelected(true);
                  dlg->buttonOK->click();
                  EXPECT_FALSE(dlg->isVisible());
                },
                record),
            1);
  QStringList added;
  for (const Added& a : g_added) added << a.name;
  // The two selected files are added, not the folder name typed earlier.
  EXPECT_EQ(added, QStringList({"b.mpg", "c.png"}));
}

TEST_F(ChooseMedia, CancelInTheProgressKeepsWhatWasAdded)
{
  KLMedia m = mediaAt(root + "/x.avi");
  g_onAdd = [] {
    // The second media is already recorded when the hook runs, so the cancel arrives while it is
    // being added and no third one follows. Clips, x.avi and y.mpg would have made five.
    if (g_added.size() == 2)
      KLChooseMediaDlg::instance()->findChild<QProgressDialog*>(QStringLiteral("progress"))->cancel();
  };
  // The run still counts as accepted, because two media were added before the cancel.
  EXPECT_EQ(run(
                &m,
                [&](KLChooseMediaDlg* dlg) {
                  dlg->listDir->clearSelection();
                  for (const char* name : {"Clips", "x.avi", "y.mpg"}) entry(dlg, name)->setSelected(true);
                  dlg->accept();
                },
                record),
            1);
  EXPECT_EQ(g_added.size(), 2u);
}

TEST_F(ChooseMedia, LaterRunsKeepTheFirstParentAndCaption)
{
  KLMedia m = mediaAt(root + "/x.avi");
  // Lives only as long as this test. If the shared chooser became its child, it would be deleted
  // along with it and later tests would lose the instance.
  QWidget other;
  run(&m, [](KLChooseMediaDlg*) {});
  run(&m, [](KLChooseMediaDlg*) {}, nullptr, &other, "Add Media file(s)");
  KLChooseMediaDlg* dlg = KLChooseMediaDlg::instance();
  EXPECT_EQ(dlg->parentWidget(), firstParent());
  EXPECT_EQ(dlg->windowTitle(), "Add Media file(s)");
  // An empty caption keeps the title of the run before; only a caption with text replaces it.
  run(&m, [](KLChooseMediaDlg*) {});
  EXPECT_EQ(dlg->windowTitle(), "Add Media file(s)");
  run(&m, [](KLChooseMediaDlg*) {}, nullptr, nullptr, "Select Media");
  EXPECT_EQ(dlg->windowTitle(), "Select Media");

  // A changed flag filter refills the types with "All media files" in force.
  QTimer::singleShot(0, [] { KLChooseMediaDlg::instance()->reject(); });
  EXPECT_EQ(KLChooseMediaDlg::run(QString(), nullptr, nullptr, &m, 0x8000, nullptr, nullptr, nullptr, 0), 0);
  // Only the three general types are left and the filter equals that of an empty format list, so
  // no registered format passed the flags.
  EXPECT_EQ(dlg->comboType->count(), 3);
  EXPECT_EQ(dlg->typeMode, 3);
  EXPECT_EQ(dlg->filter, KLMediaAllMediaFilter({}));
  // The chooser is shared: without this reset, later tests would find their formats filtered out.
  dlg->setFormatFlags(0);
}

TEST_F(ChooseMedia, ClearingIconsStopsTheThreadBeforeTheNextListing)
{
  QDir dir(root + "/seq");
  // At 20 ms or more an icon, thirty files keep the thread busy for at least 0.6 s, so it is still
  // at work when the box is cleared after two icons.
  for (int i = 0; i < 30; ++i) QFile(dir.filePath(QString("m%1.avi").arg(i))).open(QIODevice::WriteOnly);
  KLMedia m = mediaAt(dir.filePath("take01.avi"));
  run(&m, [&](KLChooseMediaDlg* dlg) {
    g_icons = 0;
    dlg->checkIconsbuilding->setChecked(true);
    settle();
    EXPECT_TRUE(dlg->iconThread->isRunning());
    while (g_icons < 2) QThread::msleep(5);
    dlg->checkIconsbuilding->setChecked(false);
    settle();
    EXPECT_FALSE(dlg->iconThread->isRunning());
    EXPECT_LT(g_icons.load(), 30);
    // Longer than one icon takes, so that an icon still on its way would have reached the new
    // listing before the colours are checked.
    QThread::msleep(50);
    settle();
    // The new listing's entries keep the generic icon.
    for (int i = 0; i < dlg->listDir->count(); ++i) {
      QImage icon = dlg->listDir->item(i)->icon().pixmap(16, 16).toImage();
      EXPECT_NE(icon.pixelColor(8, 8), QColor(Qt::red)) << dlg->listDir->item(i)->text().toStdString();
    }
  });
}

TEST_F(ChooseMedia, AListingAndOkNeverWaitForTheIconBeingMade)
{
  KLMedia m = mediaAt(root + "/x.avi");
  // Declared outside the step, because the thread that sets it through destroyed ends only after
  // run has returned.
  bool heldGone = false;
  EXPECT_EQ(run(&m,
                [&](KLChooseMediaDlg* dlg) {
                  // Shut before the box is checked, so that the very first icon is caught.
                  g_latch.set(true);
                  dlg->checkIconsbuilding->setChecked(true);
                  settle();
                  ASSERT_TRUE(g_latch.waitInside());
                  // The next listing puts a new thread into iconThread, so the held one must be
                  // remembered here.
                  KLMediaIconThread* held = dlg->iconThread;
                  QObject::connect(held, &QObject::destroyed, [&] { heldGone = true; });
                  // Listed again while the icon is still being made.
                  const int listings = dlg->listings;
                  dlg->sequenceschecked(true);
                  settle();
                  EXPECT_EQ(dlg->listings, listings + 1);
                  // The listing went ahead with a thread of its own while the old one was still
                  // inside its icon, which shows that it was left behind and not waited for.
                  EXPECT_NE(dlg->iconThread, held);
                  EXPECT_TRUE(held->isRunning());
                  dlg->clicked(entry(dlg, "y.mpg"));
                  dlg->accept();
                  EXPECT_FALSE(dlg->isVisible());
                }),
            1);
  EXPECT_EQ(QFileInfo(QFile::decodeName(m.path)).fileName(), "y.mpg");
  // run has returned, yet the held thread still exists, so OK did not wait for it either.
  EXPECT_FALSE(heldGone);
  g_latch.set(false);
  // Released, the held thread ends on its own and is deleted.
  for (int i = 0; i < 2000 && !heldGone; ++i) {
    settle();
    QThread::msleep(5);
  }
  EXPECT_TRUE(heldGone);
  // Left checked, the shared chooser would start icon threads in the tests that follow.
  KLChooseMediaDlg::instance()->checkIconsbuilding->setChecked(false);
  settle();
}

// A chooser that goes while a thread is inside an icon (a long file read
// whole) does not wait for it: the thread stops reading within a block, ends
// on its own and is deleted then.
TEST_F(ChooseMedia, DestroyingTheChooserNeverWaitsForTheIconBeingMade)
{
  KLMedia m = mediaAt(root + "/x.avi");
  // A chooser of its own, because this test deletes it; the shared instance must stay for the
  // others.
  auto* dlg = new KLChooseMediaDlg(nullptr, nullptr, &m, 0, nullptr, nullptr, nullptr, 1);
  // Gives the maker a thousand blocks to read after the latch, enough to show whether it stops
  // once nobody wants the icon.
  g_iconBlocks = 1000;
  g_iconBlocksRead = 0;
  g_latch.set(true);
  dlg->show();
  dlg->checkIconsbuilding->setChecked(true);
  settle();
  ASSERT_TRUE(g_latch.waitInside());
  const int before = KLRetiredCount(nullptr);
  delete dlg;
  {
    // The latch is still shut, so the maker can leave only when its minute runs out. Had the
    // destructor waited for the thread, inside would be false by now.
    std::lock_guard<std::mutex> hold(g_latch.lock);
    EXPECT_TRUE(g_latch.inside) << "the chooser waited for the icon";
  }
  // The deleted chooser handed its running thread to the retired ones, where it stays counted
  // until it ends.
  EXPECT_EQ(KLRetiredCount(nullptr), before + 1);
  g_latch.set(false);
  for (int i = 0; i < 2000 && KLRetiredCount(nullptr) > before; ++i) {
    settle();
    QThread::msleep(5);
  }
  EXPECT_EQ(KLRetiredCount(nullptr), before);
  // The maker asks whether the icon is wanted before each block, the first included, so once
  // released it reads none of the thousand.
  EXPECT_EQ(g_iconBlocksRead, 0) << "read on for nobody";
  g_iconBlocks = 0;
}

TEST_F(ChooseMedia, HostServicesRunTheChooser)
{
  KLRefCtrlsInstallFacade();
  KLMedia m = mediaAt(root + "/x.avi");
  run(&m, [](KLChooseMediaDlg*) {}); // the chooser exists and lists the root
  KLInstance inst;
  KLInstanceInit(&inst);
  inst.Context->Kind = KL_CALL_PARAM_WINDOW;
  KLMedia plugin = mediaAt(root + "/x.avi");
  // The service call below blocks in the chooser as run does, so the answer has to be queued
  // first.
  QTimer::singleShot(0, [] {
    settle();
    KLChooseMediaDlg* dlg = KLChooseMediaDlg::instance();
    dlg->doubleclicked(entry(dlg, "y.mpg"));
  });
  EXPECT_EQ(klsvc::KLMediaChoose(&inst, &plugin, 3), 1);
  EXPECT_EQ(QFile::decodeName(plugin.path), root + "/y.mpg");

  QTimer::singleShot(0, [] {
    settle();
    KLChooseMediaDlg::instance()->reject();
  });
  // A rejected chooser gives 0 and leaves the media as it was, still y.mpg from the call before.
  EXPECT_EQ(klsvc::KLMediaChooseEx(&inst, &plugin, "sign"), 0);
  EXPECT_EQ(QFile::decodeName(plugin.path), root + "/y.mpg");
  KLInstanceRelease(&inst);
}

TEST_F(ChooseMedia, MediaControlStoresTheChoiceAndSendsSeven)
{
  KLDataForm* form = KLDataFormNew();
  KLDataFormAddField(form, KLDF_MEDIA, "Clip", 1);
  KLDataBlock* block = KLDataBlockNew(form);
  // Stored in the block before the control is made, since its label shows the stored media from
  // the start.
  KLMedia start = mediaAt(root + "/x.avi");
  KLDataSetMedia(form, block, 0, 0, &start);
  {
    // The inner scope ends the control before the block and the form it works on are freed.
    KVParamCtrl_Media c(nullptr, form, block, 0, 0);
    EXPECT_EQ(c.valueLabel->text(), "x.avi");
    QSignalSpy spy(&c, &KVParamCtrl::dataChanged);
    // valuePressed returns only after the chooser has closed, so the double click is queued ahead
    // of it.
    QTimer::singleShot(0, [] {
      settle();
      KLChooseMediaDlg* dlg = KLChooseMediaDlg::instance();
      dlg->doubleclicked(entry(dlg, "y.mpg"));
    });
    c.valuePressed(nullptr);
    // One choice sends one signal, and by then both the data block and the label hold the new
    // file.
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy[0][0].toInt(), 7);
    EXPECT_EQ(QFile::decodeName(KLDataGetMedia(form, block, 0, 0)->path), root + "/y.mpg");
    EXPECT_EQ(c.valueLabel->text(), "y.mpg");
  }
  // Freeing the block takes the form as an argument, so the form must go last.
  KLDataBlockFree(form, block);
  KLDataFormFree(form);
}
