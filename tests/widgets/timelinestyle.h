#pragma once
// A timeline window with one timeline in a chosen time style and frame rate,
// so that the shell's time texts (KLFormatTime) follow that style.
#include "app/klstartup.h"

class StyleTimelines : public KLTimelineHost {
public:
  KLTimeStyle style = KLTimeFrames;
  double rate = 25.0;

  // Installs itself as the program's timeline window until destroyed.
  StyleTimelines()
  {
    s_current = this;
    KLStartup().timelineHost = [] { return static_cast<KLTimelineHost*>(s_current); };
  }
  ~StyleTimelines() override
  {
    KLStartup().timelineHost = nullptr;
    s_current = nullptr;
  }

  KVStoryboard* currentTimeline() override { return reinterpret_cast<KVStoryboard*>(1); }
  KLTimeStyle timeStyle(KVStoryboard*) override { return style; }
  double frameRate(KVStoryboard*) override { return rate; }

  QWidget* widget() override { return nullptr; }
  bool ensureProjectIsSaved() override { return true; }
  int timelineCount() override { return 1; }
  KLProject* currentProject() override { return nullptr; }
  QStringList timelineNames() override { return {}; }
  void addTimeline(KLProject*) override {}
  void removeAllTimelines() override {}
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

private:
  static inline StyleTimelines* s_current = nullptr;
};
