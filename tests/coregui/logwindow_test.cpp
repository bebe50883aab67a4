// The log window and the start-up splash, under the offscreen platform.
#include "core/kllog.h"
#include "core/kllog_gui.h"
#include "core/klshell.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTextBlock>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// One application object for the whole program, gone before the leak check.
class AppEnv : public ::testing::Environment {
public:
  // Created here rather than in a constructor, because the environment object is made during
  // static initialisation, before main runs.
  void SetUp() override { app_ = new QApplication(argc_, argv_); }
  void TearDown() override { delete app_; }

private:
  // QApplication keeps referring to argc and argv, so they are members that live longer than it
  // does.
  int argc_ = 1;
  char name_[16] = "test_coregui";
  char* argv_[2] = {name_, nullptr};
  QApplication* app_ = nullptr;
};
// gtest takes ownership of the environment. The variable exists only so that the registration runs
// before main.
[[maybe_unused]] auto* const appEnv = ::testing::AddGlobalTestEnvironment(new AppEnv);

// Fake shell: the splash is a plain label whose text is its status line.
struct FakeShell {
  FakeShell()
  {
    KLShellServices s{};
    s.aboutWindow = [](QWidget* parent) -> QWidget* {
      auto* l = new QLabel(parent);
      l->setObjectName("KLAboutWindow");
      return l;
    };
    // The cast relies on the widget being the label that aboutWindow made.
    s.splashMessage = [](QWidget* w, const char* t) { static_cast<QLabel*>(w)->setText(QString::fromUtf8(t)); };
    KLShellInstall(&s);
  }
  ~FakeShell() { KLShellInstall(nullptr); }
};

class LogWindow : public ::testing::Test {
protected:
  void SetUp() override
  {
    main_ = new QMainWindow;
    main_->resize(640, 480);
    log_ = loggerInit(2048);
  }
  void TearDown() override
  {
    // The main window goes first and, as its parent, deletes the dock. The logger must still exist
    // then, so that its window pointer can be seen to turn null.
    delete main_;  // takes the log window with it
    EXPECT_EQ(log_->window, nullptr);
    delete log_;
  }
  QDockWidget* dock() const { return main_->findChild<QDockWidget*>("KLLogWindow"); }
  QPlainTextEdit* view() const { return log_->window ? log_->window->text() : nullptr; }
  // Needs an existing window, since view() is null without one.
  QString lastParagraph() const { return view()->document()->lastBlock().text(); }

  QMainWindow* main_ = nullptr;
  KLLogger* log_ = nullptr;
  // As a member it is installed before SetUp and removed after TearDown, so the shell is there for
  // the whole test.
  FakeShell shell_;
};

TEST_F(LogWindow, IsMadeOnceDockedAtTheBottomAndHidden)
{
  log_->createWindow(main_);
  QDockWidget* d = dock();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(static_cast<QDockWidget*>(log_->window), d);
  EXPECT_EQ(main_->dockWidgetArea(d), Qt::BottomDockWidgetArea);
  EXPECT_TRUE(d->isHidden());
  EXPECT_EQ(d->windowTitle(), "Log");
  EXPECT_EQ(d->minimumHeight(), 24);
  EXPECT_TRUE(d->features().testFlag(QDockWidget::DockWidgetClosable));
  EXPECT_TRUE(d->features().testFlag(QDockWidget::DockWidgetFloatable));
  QPlainTextEdit* v = view();
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->isReadOnly());
  EXPECT_EQ(v->font().family(), "Courier");
  EXPECT_EQ(v->font().pointSize(), 10);
  EXPECT_EQ(v->font().weight(), QFont::Normal);
  EXPECT_EQ(v->minimumHeight(), 16);

  log_->createWindow(main_);
  log_->showWindow(main_);
  // Neither the second create nor the show may add another dock.
  EXPECT_EQ(main_->findChildren<QDockWidget*>().size(), 1);
}

TEST_F(LogWindow, KeepsTheNewest2048Paragraphs)
{
  log_->createWindow(main_);
  for (int i = 1; i <= 2048; ++i) KLLogPrintf(log_, "line %d", i);
  // An empty document already has one block. The count is 2048 and not 2049 because the first line
  // takes that block over.
  EXPECT_EQ(view()->document()->blockCount(), 2048);
  EXPECT_EQ(view()->document()->firstBlock().text(), "line 1");
  KLLogPrintf(log_, "line %d", 2049);
  EXPECT_EQ(view()->document()->blockCount(), 2048);
  EXPECT_EQ(view()->document()->firstBlock().text(), "line 2");
  EXPECT_EQ(lastParagraph(), "line 2049");
}

TEST_F(LogWindow, WithoutAMaximumEveryParagraphStays)
{
  // Zero means no limit. It is set before the window is made, and 2100 lines go well past the 2048
  // of the test above.
  log_->maxParagraphs = 0;
  log_->createWindow(main_);
  for (int i = 1; i <= 2100; ++i) KLLogPrintf(log_, "line %d", i);
  EXPECT_EQ(view()->document()->blockCount(), 2100);
}

TEST_F(LogWindow, LinesReachWindowAndSplashAsTheyStand)
{
  log_->createWindow(main_);
  log_->showSplash();
  // A QPointer turns null when the widget is deleted, whoever deletes it.
  QPointer<QWidget> splash = log_->splash;
  ASSERT_FALSE(splash.isNull());
  EXPECT_EQ(splash->objectName(), "KLAboutWindow");
  EXPECT_TRUE(splash->isVisible());

  // The percent signs would be altered if the line were used as a format, and the tags would
  // vanish if it were shown as rich text.
  log_->logString("50% of <b>100%</b> %s %d");
  EXPECT_EQ(lastParagraph(), "50% of <b>100%</b> %s %d");
  EXPECT_EQ(static_cast<QLabel*>(splash.data())->text(), "50% of <b>100%</b> %s %d");
  KLLogPrintf(log_, "%s", "");
  // An empty line adds no paragraph, so the count stays at 1.
  EXPECT_EQ(view()->document()->blockCount(), 1);

  // When the shell deletes the splash, lines stop going there.
  delete splash.data();
  EXPECT_EQ(log_->splash, nullptr);
  log_->logString("after the splash");
  EXPECT_EQ(lastParagraph(), "after the splash");
}

TEST_F(LogWindow, ShowScrollsToTheEndAndClosingOnlyHides)
{
  // A child widget counts as visible only when its parents are shown too.
  main_->show();
  log_->createWindow(main_);
  for (int i = 0; i < 300; ++i) KLLogPrintf(log_, "line %d", i);
  log_->showWindow(main_);
  QDockWidget* d = dock();
  EXPECT_TRUE(d->isVisible());
  QScrollBar* bar = view()->verticalScrollBar();
  // Makes sure there is something to scroll; otherwise the next check would pass with 0 equal to
  // 0.
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());

  QPointer<QDockWidget> alive = d;
  d->close();
  // Closing must not delete the dock, as the same one is shown again below.
  EXPECT_FALSE(alive.isNull());
  EXPECT_FALSE(d->isVisible());
  log_->showWindow(main_);
  EXPECT_TRUE(d->isVisible());
  log_->hideWindow();
  EXPECT_FALSE(d->isVisible());
}

TEST_F(LogWindow, FloatingSizeIsKeptAcrossDocking)
{
  main_->show();
  // Shows without a createWindow first, so showWindow has to make the window itself.
  log_->showWindow(main_);
  QDockWidget* d = dock();
  d->setFloating(true);
  EXPECT_EQ(d->size(), QSize(240, 360));
  d->resize(300, 200);
  d->setFloating(false);
  // While docked, the main window's layout decides the size. The floating size therefore has to be
  // remembered separately to come back below.
  EXPECT_NE(d->size(), QSize(300, 200));
  d->setFloating(true);
  EXPECT_EQ(d->size(), QSize(300, 200));
}

TEST_F(LogWindow, WhenTheWindowGoesTheFileGoesOn)
{
  const std::string path = tavTestHome() + "/window-gone.log";
  // Removes what an earlier run may have left, since the whole content is compared.
  std::remove(path.c_str());
  log_->setFile(path.c_str(), 100000);
  log_->createWindow(main_);
  KLLogPrintf(log_, "one");
  delete log_->window;
  // A pointer left behind here would send the next line to a deleted window.
  EXPECT_EQ(log_->window, nullptr);
  KLLogPrintf(log_, "two");
  std::ifstream in(path, std::ios::binary);
  // The logger still has the file in use, so both lines must have been written out by now and not
  // wait in a buffer.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one\ntwo\n");
}

TEST_F(LogWindow, Screenshot)
{
  main_->setCentralWidget(new QLabel("workspace"));
  main_->show();
  log_->showWindow(main_);
  for (const char* line : {"Tavrin started, 1.01.2025 10:00:00", "Main cfg file loaded: '/opt/tavapp/.tavapp'",
                           "KLScript initialized", "Effect loaded: 'Blur'", "100% of 3 effects loaded"})
    log_->logString(line);
  // grab() renders the widget itself and so needs no real screen. The picture is saved for viewing
  // and its content is not compared.
  const QImage shot = main_->grab().toImage();
  ASSERT_FALSE(shot.isNull());
  EXPECT_TRUE(shot.save(QString::fromStdString(tavTestHome()) + "/tav_logwindow.png"));
  EXPECT_EQ(lastParagraph(), "100% of 3 effects loaded");
}

} // namespace
