// The engine's plain functions into the GUI: answers without their windows,
// the status lines and the debug channel.
#include "klfacade.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QMainWindow>
#include <QPointer>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

TEST(Facade, AnswersWithoutTheWindows)
{
  // The fake project and widget are just non-null addresses of an int. They are good enough
  // because these calls must answer without looking inside them; a call that dereferenced one
  // would read past the int.
  int anything = 0;
  auto* project = reinterpret_cast<KLProject*>(&anything);
  auto* timeline = reinterpret_cast<QWidget*>(&anything);

  EXPECT_EQ(KVIsTimelineProject(project), 0);
  EXPECT_EQ(KVCurrentProject(), nullptr);
  EXPECT_EQ(KVAddTimeline(project), nullptr);
  EXPECT_EQ(KVNextStoryboard(nullptr), nullptr);
  EXPECT_EQ(KVNextStoryboard(timeline), nullptr);
  EXPECT_EQ(KVStoryboardOfProject(project), nullptr);
  EXPECT_EQ(KVNextTimelineProject(nullptr), nullptr);
  EXPECT_EQ(KVNextTimelineProject(project), nullptr);
  EXPECT_EQ(KVTimelineHistory(), nullptr);
  EXPECT_EQ(KVCurrentTimeStyle(), KLTimeTimecode);
  EXPECT_EQ(KVCurrentFrameRate(), 25.0);
  // Shows that the do-nothing function accepts extra arguments and answers 0.
  EXPECT_EQ(noOperation(1, 2, 3), 0);

  // Refresh requests find nothing to refresh.
  KVRefreshProjectTimeline(project);
  KVProjectChanged(project);
  KLRefreshAllWindows();
  KLGeoTreeRefresh(3);
  KVPreviewCorrection(project, 0.0, 1.0);
}

TEST(Facade, ProjectFilesUntouchedWithoutTheWindow)
{
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fputs("project bytes", f);
  std::rewind(f);
  EXPECT_EQ(KVRestoreProject(f, "/tmp/tavapp.1.undo"), 0);
  EXPECT_EQ(KVReadProject(nullptr, f), 0);
  // The position is still 0 after both calls, so not a byte of the file was consumed.
  EXPECT_EQ(std::ftell(f), 0);
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  EXPECT_EQ(KVWriteProject(nullptr, f), 0);
  EXPECT_EQ(KVWriteProject(nullptr, nullptr), 0);
  // Seeking to the end again would reveal added bytes, since the size would then exceed the one
  // taken before the write calls.
  std::fseek(f, 0, SEEK_END);
  EXPECT_EQ(std::ftell(f), size);
  std::fclose(f);
}

// The log hook is a plain function pointer and cannot carry state, so the lines are collected in a
// global that SetUp empties.
std::vector<std::string> g_logged;
void logLine(const char* line) { g_logged.push_back(line); }

// The log hook and the main window are process-wide, so TearDown resets both. A later test then
// neither logs into this list nor writes to a window from here.
class StatusMessage : public ::testing::Test {
protected:
  void SetUp() override
  {
    g_logged.clear();
    KLStatusMessageSetLog(logLine);
  }
  void TearDown() override
  {
    KLStatusMessageSetLog(nullptr);
    KLSetMainWindow(nullptr);
  }
  // A main window with the two status labels in its status bar.
  static QMainWindow* makeMain(QLabel** upper, QLabel** lower)
  {
    // The labels are children of the window and go with it. Their object names tell them apart:
    // "promptdown" receives the newest text and "promptup" the one before it.
    auto* main = new QMainWindow;
    *upper = new QLabel(main);
    (*upper)->setObjectName(QStringLiteral("promptup"));
    *lower = new QLabel(main);
    (*lower)->setObjectName(QStringLiteral("promptdown"));
    return main;
  }
};

TEST_F(StatusMessage, WithoutMainWindowNothingIsShownOrLogged)
{
  KLStatusMessage("Importing file: '%s'...", "/a.tvpf");
  EXPECT_TRUE(g_logged.empty());
}

TEST_F(StatusMessage, NewestBelowPreviousAboveEachLogged)
{
  QLabel *upper, *lower;
  QMainWindow* main = makeMain(&upper, &lower);
  KLSetMainWindow(main);
  EXPECT_EQ(KLMainWindow(), main);

  KLStatusMessage("Importing file: '%s'...", "/a.tvpf");
  // The second message pushes the first one up. Its percent sign comes from an argument and must
  // not be formatted again on the way to the label or the log.
  KLStatusMessage("File importing error: %s", "100% broken");
  EXPECT_EQ(upper->text(), QStringLiteral("Importing file: '/a.tvpf'..."));
  EXPECT_EQ(lower->text(), QStringLiteral("File importing error: 100% broken"));
  EXPECT_EQ(g_logged, (std::vector<std::string>{"Importing file: '/a.tvpf'...",
                                                "File importing error: 100% broken"}));

  // The window's going is noticed: later texts are dropped.
  delete main;
  EXPECT_EQ(KLMainWindow(), nullptr);
  KLStatusMessage("Ready");
  // Still two lines: with the window gone, "Ready" was neither shown nor logged.
  EXPECT_EQ(g_logged.size(), 2u);
}

TEST_F(StatusMessage, LongTextCutTo511)
{
  QLabel *upper, *lower;
  // The window is destroyed at the end of the test body, before TearDown clears the main window
  // pointer, so the program has to notice its going by itself here too.
  std::unique_ptr<QMainWindow> main(makeMain(&upper, &lower));
  KLSetMainWindow(main.get());
  const std::string text(700, 'x');
  KLStatusMessage("%s", text.c_str());
  EXPECT_EQ(lower->text().size(), 511);
  ASSERT_EQ(g_logged.size(), 1u);
  // The log receives the same cut text as the label: 511 of the 700 characters.
  EXPECT_EQ(g_logged[0], std::string(511, 'x'));
}

QtMsgType g_type;
QString g_message;
int g_messages = 0;
// Keeps just the latest message, which is why the test copies the first text before it sends the
// second one.
void captureMessage(QtMsgType type, const QMessageLogContext&, const QString& text)
{
  g_type = type;
  g_message = text;
  ++g_messages;
}

TEST(DebugMessage, FormattedAndCutTo255)
{
  QtMessageHandler old = qInstallMessageHandler(captureMessage);
  g_messages = 0;
  KLDebugMessage("geo %d: %s", 7, "100% ok");
  const QString first = g_message;
  const std::string longText(400, 'y');
  KLDebugMessage("%s", longText.c_str());
  // The earlier handler is put back before the checks, so a failing check cannot leave this one
  // installed.
  qInstallMessageHandler(old);

  EXPECT_EQ(g_messages, 2);
  EXPECT_EQ(g_type, QtDebugMsg);
  EXPECT_EQ(first, QStringLiteral("geo 7: 100% ok"));
  // The limit is shorter than that of the status line: 255 of the 400 characters stay.
  EXPECT_EQ(g_message, QString(255, QLatin1Char('y')));
}

} // namespace
