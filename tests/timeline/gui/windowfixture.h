#pragma once
// The timeline window as the application runs it: the window answers the
// timeline lookups and the editing history runs through its own history
// object, so that each edit is one undo step of that window.
#include "bodyfixture.h"
#include "windowhistory.h"

#include "shell/klfacade.h"
#include "shell/klstartup.h"
#include "core/klhistory.h"
#include "core/klshell.h"
#include "timeline/kvstorydlg_gui.h"

#include <QApplication>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace body {

class WindowTest : public BodyTest {
protected:
  // Makes the window and routes the timeline lookups and the history through
  // it; the test's TearDown deletes the window and puts savedHistory back.
  void openWindow()
  {
    static const bool messages = (KLHistory::initMessages(), true);
    (void)messages;
    window = KVStoryDlg::create(nullptr);
    savedHistory = InstallTimelineWindowHistory();
    window->resize(900, 420);
  }

  // The project of the text in the window's first tab (the window owns it
  // now), shown, its history started afresh.
  groups::GroupFixture& openInWindow(const char* text)
  {
    groups::GroupFixture& g = build(text);
    projects.clear();
    window->addTimeline(g.project());
    window->show();
    EXPECT_EQ(window->historyObject.Init(), 1);
    QApplication::processEvents();
    return g;
  }

  // Keeps the shell's status messages in statusLines(); the test's TearDown
  // puts savedShell back.
  void keepStatusLines()
  {
    savedShell = KLShell();
    KLShellServices shell = savedShell;
    shell.statusMessage = [](const char* text) { statusLines().push_back(text); };
    KLShellInstall(&shell);
    statusLines().clear();
  }
  static std::vector<std::string>& statusLines()
  {
    static std::vector<std::string> lines;
    return lines;
  }

  static std::vector<uint8_t> bytesOf(const std::string& path)
  {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  KVStoryDlg* window = nullptr;
  KLHistoryServices savedHistory{};
  KLShellServices savedShell{};
};

} // namespace body
