// One application object for the whole test program, on the offscreen
// platform unless the caller chose another. Test programs with widgets link
// it through tavtest_guiapp.
#include <gtest/gtest.h>

#include <QApplication>

namespace {

class AppEnvironment : public ::testing::Environment {
public:
  void SetUp() override
  {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "tavrin-test";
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
