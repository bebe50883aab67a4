// One application object for the whole test program, on the offscreen
// platform unless the caller chose another.
#include <gtest/gtest.h>

#include <QApplication>

namespace {

class AppEnvironment : public ::testing::Environment {
public:
  void SetUp() override
  {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "test_browsergui";
    static char* argv[] = {name, nullptr};
    m_app = new QApplication(argc, argv);
  }
  void TearDown() override
  {
    delete m_app;
    m_app = nullptr;
  }

private:
  QApplication* m_app = nullptr;
};

[[maybe_unused]] ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new AppEnvironment);

} // namespace
