#pragma once
// The preview bound to the timeline window as the program binds them, with
// a project shown in a new timeline of the window; and both gone again.
#include "app/trpreviewbinding_gui.h"
#include "player/trpreviewwindow_gui.h"
#include "shell/klstartup.h"
#include "timeline/kvstorydlg_gui.h"

// The timeline showing the project; null when it could not be made.
inline KVStoryboard* BindWindows(KLProject* p, TRPreviewWindow** preview, KVStoryDlg** dlg)
{
  *preview = new TRPreviewWindow(nullptr);
  *dlg = KVStoryDlg::create(nullptr);
  KLStartup().timelineHost = []() -> KLTimelineHost* { return KVStoryDlg::instance(); };
  TRPreviewBind(*preview, *dlg);
  return (*dlg)->addTimeline(p, true);
}

inline void UnbindWindows(TRPreviewWindow* preview, KVStoryDlg* dlg)
{
  delete preview;
  delete dlg;
  KLStartup().timelineHost = nullptr;
}
