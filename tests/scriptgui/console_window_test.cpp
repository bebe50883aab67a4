// The console window under the offscreen platform: its children, the row of
// buttons under the splitter at every size, a run through the Execute
// button, Clear, "Add to table", and hiding on close.
#include "host/klconsole.h"
#include "host/kldeclare.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>

#include <memory>

namespace {

class AppEnv : public ::testing::Environment {
public:
  void SetUp() override { app_ = new QApplication(argc_, argv_); }
  void TearDown() override { delete app_; }

private:
  int argc_ = 1;
  char name_[16] = "test_scriptgui";
  char* argv_[2] = {name_, nullptr};
  QApplication* app_ = nullptr;
};
[[maybe_unused]] auto* const appEnv = ::testing::AddGlobalTestEnvironment(new AppEnv);

class ConsoleWindow : public ::testing::Test {
protected:
  // The program declares the host API (printf among it) before the console exists.
  static void SetUpTestSuite() { ASSERT_EQ(DeclareHostApi(), 1); }

  void SetUp() override
  {
    window.reset(KLScriptWindowNew(nullptr));
    ASSERT_NE(window, nullptr);
    output = window->findChild<QPlainTextEdit*>("ScriptOutput");
    input = window->findChild<QPlainTextEdit*>("ScriptInput");
    ASSERT_TRUE(output && input);
  }
  void TearDown() override
  {
    if (auto* clear = window->findChild<QPushButton*>("Clear")) clear->click();
  }
  QPushButton* button(const char* name) { return window->findChild<QPushButton*>(name); }
  void execute(const QString& text)
  {
    input->setPlainText(text);
    button("Execute")->click();
  }

  std::unique_ptr<QDialog> window;
  QPlainTextEdit* output = nullptr;
  QPlainTextEdit* input = nullptr;
};

TEST_F(ConsoleWindow, Children)
{
  EXPECT_EQ(window->objectName(), "ScriptWindow");
  EXPECT_FALSE(window->isModal());
  EXPECT_EQ(window->size(), QSize(300, 300));
  auto* splitter = window->findChild<QSplitter*>("splitter");
  ASSERT_NE(splitter, nullptr);
  EXPECT_EQ(splitter->orientation(), Qt::Vertical);
  ASSERT_EQ(splitter->count(), 2);
  EXPECT_EQ(splitter->widget(0), output); // output above input
  EXPECT_EQ(splitter->widget(1), input);
  EXPECT_TRUE(output->isReadOnly());
  EXPECT_FALSE(input->isReadOnly());
  EXPECT_EQ(output->palette().color(QPalette::Base), QColor(200, 200, 200));
  const struct {
    const char* name;
    const char* text;
  } buttons[] = {{"Execute", "Execute"}, {"Clear", "Clear"}, {"Add", "Add to table"}};
  for (const auto& b : buttons) {
    ASSERT_NE(button(b.name), nullptr) << b.name;
    EXPECT_EQ(button(b.name)->text(), b.text);
  }
  // Creation order: splitter, editors, Execute, Clear, Add.
  const QObjectList kids = window->children();
  std::vector<QObject*> order;
  for (QObject* o : kids)
    if (o->isWidgetType()) order.push_back(o);
  EXPECT_EQ(order, (std::vector<QObject*>{splitter, button("Execute"), button("Clear"), button("Add")}));
}

TEST_F(ConsoleWindow, LayoutAtEverySize)
{
  window->show();
  const int h = button("Execute")->height();
  for (QSize size : {QSize(300, 300), QSize(301, 200), QSize(640, 480), QSize(100, 90)}) {
    SCOPED_TRACE(size.width());
    window->resize(size);
    QApplication::processEvents();
    const int W = window->width(), H = window->height();
    EXPECT_EQ(window->findChild<QSplitter*>("splitter")->geometry(), QRect(0, 0, W, H - h));
    EXPECT_EQ(button("Execute")->geometry(), QRect(0, H - h, W / 3, h));
    EXPECT_EQ(button("Add")->geometry(), QRect(W / 3, H - h, W / 3, h));
    EXPECT_EQ(button("Clear")->geometry(), QRect(2 * W / 3, H - h, W / 3, h));
  }
}

TEST_F(ConsoleWindow, RunClearAddAndClose)
{
  window->show();
  execute("integer x; x = 6; printf( \"x is %d\", x );");
  EXPECT_TRUE(input->toPlainText().isEmpty());
  const QString once = output->toPlainText();
  EXPECT_TRUE(once.startsWith("integer x; x = 6; printf( \"x is %d\", x );\n\n----------\n\n000: ")) << once.toStdString();
  EXPECT_TRUE(once.endsWith("-- Run code --\n\n\nx is 6\n\n==========\n")) << once.toStdString();

  // "Add to table" reads the input and changes nothing.
  input->setPlainText("printf( \"kept\" );");
  button("Add")->click();
  EXPECT_EQ(output->toPlainText(), once);
  EXPECT_EQ(input->toPlainText(), "printf( \"kept\" );");

  // Closing hides the window; shown again it still has its output.
  window->close();
  EXPECT_FALSE(window->isVisible());
  window->show();
  EXPECT_EQ(output->toPlainText(), once);

  // The variable lives on until Clear.
  execute("printf( \"%d\", x + 1 );");
  EXPECT_TRUE(output->toPlainText().endsWith("\n7\n\n==========\n"));
  const QImage shot = window->grab().toImage();
  EXPECT_FALSE(shot.isNull());
  shot.save(QString::fromStdString(tavTestHome() + "/console.png"));
  if (const char* dir = std::getenv("TAV_SCREENSHOTS")) shot.save(QString(dir) + "/console.png");

  button("Clear")->click();
  EXPECT_TRUE(output->toPlainText().isEmpty());
  execute("printf( \"%d\", x );");
  EXPECT_TRUE(output->toPlainText().contains("unknown variable 'x'")) << output->toPlainText().toStdString();
}

// Typed text runs on the GUI thread: the window's own bounds end a runaway
// run with a line naming the budget, and the console works on afterwards.
TEST_F(ConsoleWindow, RunawayRunsStopWithTheirBudget)
{
  window->show();
  execute("integer kept; kept = 41;");
  const struct {
    const char* text;
    const char* line;
  } cases[] = {
      {"while (1) ;", "Error: run stopped: step budget exhausted"},
      {"char a[2147483647];", "Error: run stopped: allocation budget exhausted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    execute(c.text);
    EXPECT_TRUE(output->toPlainText().contains(c.line)) << output->toPlainText().toStdString();
    execute("printf( \"%d\", kept + 1 );");
    EXPECT_TRUE(output->toPlainText().endsWith("\n42\n\n==========\n")) << output->toPlainText().toStdString();
  }
}

} // namespace
