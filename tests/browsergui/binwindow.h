#pragma once
// The bin beside the real timeline window, as the program shows them: a bin
// item placed on the timeline goes to the window's cursor, and the window
// shows the body fixtures' groups project.
#include "tests/timeline/gui/windowfixture.h"

#include "browser/klcbwindow_gui.h"
#include "browser/klclipboard_gui.h"
#include "shell/kldndobject.h"
#include "timeline/kvstorydlg_gui.h"

namespace binwindow {

class BinBesideWindow : public body::WindowTest {
protected:
  // Opens the bin and the window on the groups project; the window's
  // history is the test's to start.
  void openBinAndWindow()
  {
    KLClipBoardWindow::setTimelinePlacer([](const KLDNDData* r) {
      if (KVStoryDlg* w = KVStoryDlg::instance()) w->PlaceClipOnCursor(r);
    });
    browser = KLClipBoardWindow::create(nullptr);
    tab = browser->projectTab();
    openWindow();
    groups::GroupFixture& g = build(body::kGroups);
    projects.clear(); // the window owns it now
    window->addTimeline(g.project());
  }
  // Closes both and puts back the history and the timeline lookups.
  void closeBinAndWindow()
  {
    delete browser;
    delete window;
    KLClipBoardWindow::setTimelinePlacer(nullptr);
    KLHistoryInstall(&savedHistory);
    KLStartup().timelineHost = nullptr;
  }

  KLClipBoardWindow* browser = nullptr;
  KLClipBoard* tab = nullptr;
};

} // namespace binwindow
