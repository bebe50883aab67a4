/*
 * Holds what start-up shares: the table of optional subsystem steps, the menu command table and
 * the pointer to the settings tree, plus the default history and project-file behaviour of a
 * timeline host. The recent-files adapter and the configuration save look the tree up at each
 * call, so the store may be attached before the tree is set, but the list loads empty until it is.
 * Step entries start null, so they are tested before being called.
 */
#include "klstartup.h"

#include "klrecent.h"
#include "klfacade.h"

#include "core/klcore.h"
#include "core/klhistory.h"
#include "core/kllog.h"
#include "core/klproject.h"
#include "core/klprojectfile.h"
#include "core/klshell.h"

#include <QDir>
#include <QFileInfo>

#include <cstring>
#include <string>
#include <vector>

namespace {

KLStartupSteps g_steps = {};
KLCfgNode** g_settings = nullptr;
int g_timelineCounter = 0;

// The recent-files list kept in the settings tree.
class SettingsStore : public KLRecentStore {
public:
  bool getText(const char* section, const char* key, char* out, size_t room) override
  {
    // A result of 0 or less counts as an absent key, and so does a missing tree.
    return g_settings && KLCfgGet(g_settings, section, key, KL_CFG_TEXT, out, room) > 0;
  }
  void setText(const char* section, const char* key, const char* text) override
  {
    if (g_settings) KLCfgSet(g_settings, section, key, KL_CFG_TEXT, text, strlen(text) + 1);
  }
  void remove(const char* section, const char* key) override
  {
    if (g_settings) KLCfgDelete(g_settings, section, key);
  }
};

} // namespace

void KLTimelineHost::historyInit()
{
  if (KLHistory* h = history()) h->Init();
}

void KLTimelineHost::historyAdd(const QString& title)
{
  if (KLHistory* h = history()) h->record(reinterpret_cast<const char16_t*>(title.utf16()));
}

void KLTimelineHost::historyGo(int step)
{
  if (KLHistory* h = history()) h->go(step);
}

bool KLTimelineHost::historyCanGo(int step)
{
  KLHistory* h = history();
  if (!h) return false;
  // Any step that is not negative asks about redo, 0 included.
  return step < 0 ? h->canUndo() != 0 : h->canRedo();
}

QString KLTimelineHost::historyTitle(int which)
{
  KLHistory* h = history();
  const char16_t* title = h ? h->stepTitle(which) : nullptr;
  return title ? QString::fromUtf16(title) : QString();
}

int KLTimelineHost::writeProject(FILE* file)
{
  std::vector<KLProject*> timelines;
  // A tab without a project is skipped, so fewer timelines may be written than there are tabs.
  for (QWidget* t = nextTimeline(nullptr); t; t = nextTimeline(t))
    if (KLProject* p = timelineProject(t)) timelines.push_back(p);
  return KLProjectFileWrite(file, timelines.data(), int(timelines.size()));
}

int KLTimelineHost::readProject(FILE* file)
{
  std::vector<KLProject*> read;
  std::string error;
  // A file that reads without error but holds no timeline also fails here, so the open timelines
  // are not replaced by nothing. Projects read before a failure are still owned here and must be
  // freed; a null file fails without a message.
  if (!file || !KLProjectFileRead(file, &read, &error) || read.empty()) {
    for (KLProject* p : read) KLProjectFree(p);
    if (!error.empty()) KLStatusMessage("Error loading project: %s", error.c_str());
    return 0;
  }
  removeAllTimelines();
  for (KLProject* p : read) addTimeline(p);
  return 1;
}

KLStartupSteps& KLStartup() { return g_steps; }

KLCfgNode** KLSettings() { return g_settings; }
void KLSetSettings(KLCfgNode** tree) { g_settings = tree; }

int KLSaveUserConfig()
{
  if (!g_settings) return 0;
  return KLCfgWrite(g_settings, KLUserCfgPath());
}

void KLRecentFilesUseSettings()
{
  // Static because the recent-files list keeps only the bare pointer and uses it on every later
  // load and store.
  static SettingsStore store;
  KLRecentFilesSetStore(&store);
}

KLProject* KVNewTimelineProject(bool resetCounter)
{
  if (resetCounter) g_timelineCounter = 0;
  KLProject* project = KLProjectNew();
  if (!project) return nullptr;
  KLTimelineHost* host = g_steps.timelineHost ? g_steps.timelineHost() : nullptr;
  const QStringList names = host ? host->timelineNames() : QStringList();
  QString name;
  do {
    // The counter goes up before use: after a reset, with "Timeline 1" and "Timeline 2" open, the
    // loop stops at "Timeline 3". Without a reset, numbers of deleted timelines are not reused.
    name = QStringLiteral("Timeline %1").arg(++g_timelineCounter);
  } while (names.contains(name, Qt::CaseSensitive));
  const QByteArray text = name.toLocal8Bit();
  snprintf(project->name, sizeof project->name, "%s", text.constData());
  if (g_steps.addVideoTrack) {
    g_steps.addVideoTrack(project);
    g_steps.addVideoTrack(project);
  }
  if (g_steps.addAudioTrack) g_steps.addAudioTrack(project);
  return project;
}

KLCommandSteps& KLCommands()
{
  static KLCommandSteps steps = {};
  return steps;
}
