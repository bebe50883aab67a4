#pragma once
// A base for the timeline windows tests stand in with: the window's project
// file, focus, selection and clipboard are left inert, so that each fake
// writes only the parts its tests look at.
#include "shell/klstartup.h"

#include <QString>
#include <QStringList>

class InertTimelineHost : public KLTimelineHost {
public:
  bool ensureProjectIsSaved() override { return true; }
  QStringList timelineNames() override { return {}; }
  void deleteCurrentTimeline() override {}
  void renameTimeline() override {}
  QString projectPath() override { return {}; }
  void setProjectPath(const QString&) override {}
  bool loadProject(const QString&) override { return false; }
  bool saveProject(const QString&) override { return false; }
  void markSaved() override {}
  void setTimecodeStyle() override {}
  bool hasFocus() override { return false; }
  bool hasSelectedClips() override { return false; }
  bool canPaste() override { return false; }
  void copySelectedClips() override {}
  void paste() override {}
  double zoomCenterTime() override { return 0; }
  void outputSize(int*, int*, double*) override {}
};
