#pragma once
// The timeline lookups and the editing history routed through the timeline
// window, as the program's wiring routes them.
#include "shell/klfacade.h"
#include "shell/klstartup.h"
#include "core/klhistory.h"
#include "timeline/kvstorydlg_gui.h"

// Installs the routing and answers the history services in force before it,
// for the test to put back.
inline KLHistoryServices InstallTimelineWindowHistory()
{
  KLStartup().timelineHost = []() -> KLTimelineHost* { return KVStoryDlg::instance(); };
  const KLHistoryServices saved = KLHistoryShell();
  KLHistoryServices h = saved;
  h.history = [] { return &KVStoryDlg::instance()->historyObject; };
  h.currentProject = [] { return KVStoryDlg::instance()->currentProject(); };
  h.writeProject = [](KLHistoryOwner* owner, FILE* file) {
    return KVWriteProject(reinterpret_cast<QWidget*>(owner), file);
  };
  h.readProject = [](KLHistoryOwner* owner, FILE* file) {
    return KVReadProject(reinterpret_cast<QWidget*>(owner), file);
  };
  h.restoreProject = KVRestoreProject;
  KLHistoryInstall(&h);
  return saved;
}
