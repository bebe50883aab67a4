// The tool's run function and the window's life: the indicator lock that
// keeps the two DV tools apart, the F1 and Escape keys, and what closing the
// window leaves behind.
#include "toolhost.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMainWindow>
#include <QWindow>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace dvtest;

namespace {

// Where these tests need a window they start it with KVDSDvGrabRun and do not construct it
// themselves, so that taking and releasing the indicator lock is part of what they check.
class Lifetime : public Fixture {};

// Writes a pointer the way it appears in the host's recorded lines: 0x and upper-case digits
// without padding, for example 0x7F3A. The longest result, 18 characters and the terminator, fits
// the buffer.
std::string hex(const void* p)
{
  char text[32];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

// Closes the window as its title bar's close button does.
void clickCloseButton(QWidget* w)
{
  // A widget has a window handle only once its native window has been created, so the widget must
  // have been shown first. The event goes to that handle and reaches the widget from there, unlike
  // a direct call of close().
  ASSERT_TRUE(w->windowHandle());
  QCloseEvent e;
  QCoreApplication::sendEvent(w->windowHandle(), &e);
}

TEST_F(Lifetime, RunOpensTheWindowOverTheMainWindow)
{
  QWidget mainWindow;
  mainWindow.show();
  host.mainWindow = &mainWindow;
  // The return value is 0 for a refused run too, so the number of open windows is what proves
  // success.
  EXPECT_EQ(KVDSDvGrabRun(&host.inst), 0);
  ASSERT_EQ(windows().size(), 1u);
  KVDSDvGrabDlg* w = windows()[0];
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->parentWidget(), &mainWindow);
  EXPECT_EQ(w->toolInstance(), &host.inst);
  EXPECT_TRUE(w->isWindow());
  EXPECT_TRUE(asker.boxes.empty());
  // The first window has to go before the next run, which would otherwise be refused. That the
  // next run succeeds also shows that plain deletion, without closing, frees the lock.
  delete w;

  // No main window: a window of its own.
  host.mainWindow = nullptr;
  EXPECT_EQ(KVDSDvGrabRun(&host.inst), 0);
  ASSERT_EQ(windows().size(), 1u);
  EXPECT_EQ(windows()[0]->parentWidget(), nullptr);
}

TEST_F(Lifetime, SecondRunIsRefusedWhileTheWindowIsOpen)
{
  ASSERT_EQ(KVDSDvGrabRun(&host.inst), 0);
  ASSERT_EQ(windows().size(), 1u);
  KVDSDvGrabDlg* first = windows()[0];

  EXPECT_EQ(KVDSDvGrabRun(&host.inst), 0);
  ASSERT_EQ(asker.boxes.size(), 1u);
  const Box& box = asker.boxes[0];
  EXPECT_EQ(box.kind, KVToolAsker::Information);
  EXPECT_EQ(box.parent, nullptr);
  EXPECT_EQ(box.caption, "Tool using DirectShow");
  EXPECT_EQ(box.text, "Sorry. This tool can not open, DirectShow is already in use.");
  EXPECT_EQ(box.buttons, QMessageBox::Ok);
  EXPECT_EQ(windows().size(), 1u);

  // The other DV tool takes the same lock and is refused too.
  EXPECT_EQ(KVIndicatorTake(), KV_INDICATOR_IN_USE);

  // The window deletes itself through the event loop, so settle() has to run before the window
  // list is empty and the tool can be started again.
  first->close();
  settle();
  EXPECT_TRUE(windows().empty());
  EXPECT_EQ(KVDSDvGrabRun(&host.inst), 0);
  EXPECT_EQ(windows().size(), 1u);
  EXPECT_EQ(asker.boxes.size(), 1u);
}

TEST_F(Lifetime, RefusalShowsTheToolkitsBoxWithoutParent)
{
  // The test holds the lock itself, so the run is refused without a first window being open.
  const int held = KVIndicatorTake();
  ASSERT_GE(held, 0);
  // Takes the recording asker away, so that a real message box appears and can be inspected.
  KVToolAskerSet(nullptr);
  QMainWindow mainWindow;
  mainWindow.show();
  host.mainWindow = &mainWindow;
  // Closed by its OK button, then by its close button.
  for (int byButton = 0; byButton < 2; ++byButton) {
    QString caption, text;
    // Starts out non-null, so the check for a box without parent cannot pass when the callback
    // never ran.
    QWidget* parent = &mainWindow;
    // Must be set up before the run, because the modal box blocks inside KVDSDvGrabRun until
    // something closes it.
    whenModal([&](QWidget* w) {
      auto* box = qobject_cast<QMessageBox*>(w);
      ASSERT_TRUE(box);
      caption = box->windowTitle();
      text = box->text();
      parent = box->parentWidget();
      if (byButton) clickCloseButton(box);
      else box->button(QMessageBox::Ok)->click();
    });
    EXPECT_EQ(KVDSDvGrabRun(&host.inst), 0);
    EXPECT_EQ(caption, "Tool using DirectShow");
    EXPECT_EQ(text, "Sorry. This tool can not open, DirectShow is already in use.");
    EXPECT_EQ(parent, nullptr);
    EXPECT_TRUE(windows().empty());
  }
  KVIndicatorRelease(held);
}

TEST_F(Lifetime, AHolderOfTheLockRefusesTheTool)
{
  const int held = KVIndicatorTake();
  ASSERT_GE(held, 0);
  host.lines.clear();
  EXPECT_EQ(KVDSDvGrabRun(&host.inst), 0);
  EXPECT_TRUE(windows().empty());
  EXPECT_EQ(asker.boxes.size(), 1u);
  // The refused run ends at once: the host would keep it for good otherwise.
  EXPECT_EQ(host.texts(), std::vector<std::string>{"KLToolExit( " + hex(&host.inst) + " );"});
  for (const Line& l : host.lines) EXPECT_EQ(l.key, &host.inst);
  KVIndicatorRelease(held);
  EXPECT_EQ(KVDSDvGrabRun(&host.inst), 0);
  EXPECT_EQ(windows().size(), 1u);
}

TEST_F(Lifetime, ALockFileThatCannotBeMadeLetsTheWindowOpen)
{
  // Points at a folder that does not exist, so the lock file cannot be created. The resulting -1
  // does not stop the run, in contrast to KV_INDICATOR_IN_USE.
  setenv("XDG_RUNTIME_DIR", (runtime + QStringLiteral("/missing")).toLocal8Bit().constData(), 1);
  EXPECT_EQ(KVIndicatorTake(), -1);
  EXPECT_EQ(KVDSDvGrabRun(&host.inst), 0);
  EXPECT_EQ(windows().size(), 1u);
  EXPECT_TRUE(asker.boxes.empty());
}

TEST_F(Lifetime, TheLockFileLiesInTheRuntimeFolderElseInTheUsersOwnTemporaryFolder)
{
  EXPECT_EQ(KVIndicatorPath(), runtime.toStdString() + "/DIRECTSHOW_INDICATOR");
  // A null QByteArray means the variable was not set, which differs from set but empty; the end of
  // the test uses this to restore the exact earlier state.
  const QByteArray tmp = qgetenv("TMPDIR");
  setenv("XDG_RUNTIME_DIR", "", 1);
  setenv("TMPDIR", runtime.toLocal8Bit().constData(), 1);
  EXPECT_EQ(KVIndicatorPath(),
            runtime.toStdString() + "/tavrin-" + std::to_string(geteuid()) + "/DIRECTSHOW_INDICATOR");
  if (tmp.isNull()) unsetenv("TMPDIR");
  else setenv("TMPDIR", tmp.constData(), 1);
}

TEST_F(Lifetime, AKilledHolderLeavesNoLockBehind)
{
  // The child reports through this pipe that it has tried the lock. Without it the parent could
  // look before the child got that far.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const char taken = KVIndicatorTake() >= 0 ? 1 : 0;
    if (write(ready[1], &taken, 1) != 1) _exit(2);
    for (;;) pause();
  }
  // With the parent's copy of the write end closed, the read below returns 0 if the child dies
  // early, instead of waiting forever.
  close(ready[1]);
  char taken = 0;
  ASSERT_EQ(read(ready[0], &taken, 1), 1);
  close(ready[0]);
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(KVIndicatorTake(), KV_INDICATOR_IN_USE);
  EXPECT_EQ(KVDSDvGrabRun(&host.inst), 0);
  EXPECT_TRUE(windows().empty());

  // SIGKILL cannot be caught, so the child runs no cleanup of its own. waitpid then makes sure it
  // is really gone before the lock is tried again.
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(KVDSDvGrabRun(&host.inst), 0);
  EXPECT_EQ(windows().size(), 1u);
  EXPECT_EQ(asker.boxes.size(), 1u);
}

TEST_F(Lifetime, F1AsksForTheManualAndEscapeLeavesTheWindowOpen)
{
  ASSERT_EQ(KVDSDvGrabRun(&host.inst), 0);
  KVDSDvGrabDlg* w = windows().at(0);
  QCoreApplication::processEvents();
  host.lines.clear();

  QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &f1);
  EXPECT_TRUE(f1.isAccepted());
  ASSERT_EQ(host.lines.size(), 1u);
  EXPECT_EQ(host.lines[0].text, "KLHelp( " + hex(w) + ", \"\", \"dv_capture_window\" );");
  EXPECT_EQ(host.lines[0].inst, &host.inst);
  EXPECT_EQ(host.lines[0].key, &host.inst);

  for (int key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_A}) {
    QKeyEvent e(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
    // A key event starts out accepted, so false means that the window turned the key down. A plain
    // QDialog would close on Escape.
    EXPECT_FALSE(e.isAccepted()) << key;
  }
  // Escape through the whole event path, as a person presses it.
  QWindow* handle = w->windowHandle();
  ASSERT_TRUE(handle);
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(handle, &esc);
  settle();
  ASSERT_EQ(windows().size(), 1u);
  EXPECT_TRUE(w->isVisible());
  // Still only the help line: Escape has produced neither a second help request nor an exit line.
  EXPECT_EQ(host.lines.size(), 1u);
}

TEST_F(Lifetime, ClosingWritesTheSettingsReleasesTheLockAndEndsTheRun)
{
  // Closed by the program and by the title bar's close button.
  for (int byButton = 0; byButton < 2; ++byButton) {
    // Removed in each round, so that settings left by the previous round cannot satisfy the line
    // count below.
    QFile::remove(settingsPath());
    ASSERT_EQ(KVDSDvGrabRun(&host.inst), 0);
    // Turns null when the window is destroyed, which tells real deletion apart from mere hiding.
    QPointer<KVDSDvGrabDlg> w = windows().at(0);
    QCoreApplication::processEvents();
    host.lines.clear();
    if (byButton) clickCloseButton(w);
    else w->close();
    settle();
    EXPECT_TRUE(w.isNull()) << byButton;
    EXPECT_GT(settingsLines().size(), 10) << byButton;
    // The lock is free for either tool.
    const int lock = KVIndicatorTake();
    EXPECT_GE(lock, 0) << byButton;
    // The probe took the lock itself and has to give it back, or the next round's run would be
    // refused.
    KVIndicatorRelease(lock);
    // The run ends with the window, once, and nothing follows.
    ASSERT_EQ(host.lines.size(), 1u) << byButton;
    EXPECT_EQ(host.lines[0].text, "KLToolExit( " + hex(&host.inst) + " );");
    EXPECT_EQ(host.lines[0].key, &host.inst);
  }
}

} // namespace
