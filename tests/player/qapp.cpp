// One core application object for the whole test program (no display): the
// sound output of the machine is looked up through it.
#include <gtest/gtest.h>

#include <QCoreApplication>

namespace {

class AppEnvironment : public ::testing::Environment {
public:
  void SetUp() override
  {
    static int argc = 1;
    static char name[] = "test_player";
    static char* argv[] = {name, nullptr};
    m_app = new QCoreApplication(argc, argv);
  }
  void TearDown() override
  {
    delete m_app;
    m_app = nullptr;
  }

private:
  QCoreApplication* m_app = nullptr;
};

[[maybe_unused]] ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new AppEnvironment);

} // namespace
