#pragma once
// A timeline window with one timeline in a chosen time style and frame rate,
// so that the shell's time texts (KLFormatTime) follow that style.
#include "shell/klstartup.h"
#include "tests/support/inerttimelinehost.h"

class StyleTimelines : public InertTimelineHost {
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

  QWidget* currentTimeline() override { return reinterpret_cast<QWidget*>(1); }
  KLTimeStyle timeStyle(QWidget*) override { return style; }
  double frameRate(QWidget*) override { return rate; }

  QWidget* widget() override { return nullptr; }
  int timelineCount() override { return 1; }
  KLProject* currentProject() override { return nullptr; }
  void addTimeline(KLProject*) override {}
  void removeAllTimelines() override {}

private:
  static inline StyleTimelines* s_current = nullptr;
};
