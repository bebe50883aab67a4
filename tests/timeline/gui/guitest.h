#pragma once
// The host with its modules, the timeline editor's records and a timeline
// window of its own: its timelines are a list of projects, and it writes down
// on which thread each refresh ran.
#include "tests/plugins/e2e/e2efixture.h"

#include "shell/klstartup.h"
#include "tests/support/inerttimelinehost.h"
#include "timeline/klsbclipparams_gui.h"
#include "timeline/kvrecords.h"

#include <QApplication>
#include <QThread>

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

// Timeline handles are list positions plus one. The list changes only under
// the model lock: the icon builder reads it from its thread.
class TestTimelines : public InertTimelineHost {
public:
  std::vector<KLProject*> projects;
  int current = -1;
  std::vector<std::pair<KLProject*, QThread*>> refreshed;

  TestTimelines()
  {
    s_current = this;
    KLStartup().timelineHost = [] { return static_cast<KLTimelineHost*>(s_current); };
  }
  ~TestTimelines() override
  {
    KLStartup().timelineHost = nullptr;
    s_current = nullptr;
  }
  void show(KLProject* p)
  {
    KLLocker lock;
    projects.push_back(p);
    current = int(projects.size()) - 1;
  }
  void clear()
  {
    KLLocker lock;
    projects.clear();
    current = -1;
  }

  static QWidget* handle(size_t i) { return reinterpret_cast<QWidget*>(i + 1); }
  static size_t index(QWidget* t) { return reinterpret_cast<size_t>(t) - 1; }

  QWidget* nextTimeline(QWidget* t) override
  {
    const size_t next = t ? index(t) + 1 : 0;
    return next < projects.size() ? handle(next) : nullptr;
  }
  QWidget* currentTimeline() override { return current < 0 ? nullptr : handle(size_t(current)); }
  KLProject* timelineProject(QWidget* t) override { return projects[index(t)]; }
  void refreshTimeline(QWidget* t) override { refreshed.push_back({projects[index(t)], QThread::currentThread()}); }

  QWidget* widget() override { return nullptr; }
  int timelineCount() override { return int(projects.size()); }
  KLProject* currentProject() override { return current < 0 ? nullptr : projects[size_t(current)]; }
  void addTimeline(KLProject* p) override { show(p); }
  void removeAllTimelines() override { clear(); }

private:
  static inline TestTimelines* s_current = nullptr;
};

// Runs the GUI thread's events until the condition holds (checked under the
// model lock) or a minute has passed; the render workers run at idle
// priority, so a busy machine may take a while.
inline bool processUntil(const std::function<bool()>& done)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    {
      KLLocker lock;
      if (done()) return true;
    }
    if (std::chrono::steady_clock::now() > end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
}

class TimelineGui : public e2e::EndToEnd {
protected:
  void SetUp() override
  {
    EndToEnd::SetUp();
    KVTimelineGuiInstall();
  }
  void TearDown() override
  {
    timelines.clear();
    EndToEnd::TearDown(); // frees the projects while the records' hooks are in
    QApplication::processEvents();
    KVTimelineModelRemove();
    KVGuiOpsInstall(nullptr);
  }
  static KVClipGuiRecord* rec(const KLClip* c) { return KVClipRecord(c); }

  TestTimelines timelines;
};
