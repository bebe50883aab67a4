#pragma once
// Tests with the timeline window open from their SetUp to their TearDown,
// which closes it and puts back the history and the timeline lookups.
#include "windowfixture.h"

namespace body {

class OpenWindowTest : public WindowTest {
protected:
  void SetUp() override
  {
    WindowTest::SetUp();
    openWindow();
  }
  void TearDown() override
  {
    delete window;
    KLHistoryInstall(&savedHistory);
    KLStartup().timelineHost = nullptr;
    WindowTest::TearDown();
  }
};

} // namespace body
