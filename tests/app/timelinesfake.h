#pragma once
// A stand-in for the timeline window: its timelines are a list of projects
// and it owns an editing history, as the real window does.
#include "klstartup.h"
#include "tests/support/inerttimelinehost.h"

#include "core/klcore.h"
#include "core/klhistory.h"
#include "core/klproject.h"

#include <QWidget>

#include <cstdio>
#include <string>
#include <vector>

// A timeline window whose timelines are a list of projects; an entry may
// show no project. Timeline handles are the list positions plus one.
class Timelines : public InertTimelineHost {
public:
  QWidget widgetObject;
  std::vector<KLProject*> projects;
  int current = -1;
  KLHistory historyObject;
  std::vector<int> refreshed;
  KLTimeStyle style = KLTimeFrames;
  double rate = 30.0;

  // The history knows its owner as the timeline window, opaquely.
  Timelines() { historyObject.owner = reinterpret_cast<KLHistoryOwner*>(window()); }
  bool crashed = false; // leaves the history's files behind
  ~Timelines() override
  {
    if (!crashed) historyObject.removeFiles();
    removeAllTimelines();
  }

  static QWidget* handle(size_t i) { return reinterpret_cast<QWidget*>(i + 1); }
  static size_t index(QWidget* t) { return reinterpret_cast<size_t>(t) - 1; }

  KLProject* add(const char* name)
  {
    KLProject* p = KLProjectNew();
    std::snprintf(p->name, sizeof p->name, "%s", name);
    addTimeline(p);
    return p;
  }
  std::vector<std::string> names() const
  {
    std::vector<std::string> out;
    for (KLProject* p : projects) out.push_back(p ? p->name : "(none)");
    return out;
  }

  QWidget* widget() override { return &widgetObject; }
  int timelineCount() override { return int(projects.size()); }
  KLProject* currentProject() override { return current < 0 ? nullptr : projects[size_t(current)]; }
  // The list changes under the model lock, as the real window's does: the
  // clip-icon builder walks it from its own thread.
  void addTimeline(KLProject* p) override
  {
    KLLocker lock;
    projects.push_back(p);
    current = int(projects.size()) - 1;
  }
  void removeAllTimelines() override
  {
    KLLocker lock;
    for (KLProject* p : projects) KLProjectFree(p);
    projects.clear();
    current = -1;
  }

  QWidget* window() override { return &widgetObject; }
  KLHistory* history() override { return &historyObject; }
  QWidget* nextTimeline(QWidget* t) override
  {
    const size_t next = t ? index(t) + 1 : 0;
    return next < projects.size() ? handle(next) : nullptr;
  }
  QWidget* currentTimeline() override { return current < 0 ? nullptr : handle(size_t(current)); }
  KLProject* timelineProject(QWidget* t) override { return projects[index(t)]; }
  QWidget* addTimelineTab(KLProject* p) override
  {
    addTimeline(p);
    return handle(projects.size() - 1);
  }
  void refreshTimeline(QWidget* t) override { refreshed.push_back(int(index(t))); }
  KLTimeStyle timeStyle(QWidget*) override { return style; }
  double frameRate(QWidget*) override { return rate; }
};


// The window the factory in KLStartup().timelineHost answers with.
inline Timelines* g_window = nullptr;
