// Fills the start-up steps with the subsystems that exist in the program.
#include "klstartup.h"

#include "core/klhistory.h"
#include "klicons.h"
#include "kllang.h"
#include "render/klrender.h"
#include "klprefs.h"
#include "script/host/kldeclare.h"
#include "script/host/klloader.h"
#include "script/host/klservices.h"
#include "script/host/kltools.h"

#include <QStringList>

namespace {

QStringList recoverable()
{
  QStringList out;
  for (const std::string& name : KLRecoverableList()) out << QString::fromLocal8Bit(name.c_str());
  return out;
}

int countModules()
{
  int n = 0;
  for (PluginLibrary* p = KLPluginFirst(); p; p = p->next) ++n;
  return n;
}

bool toolAt(int index, int* id, QString* name)
{
  KLToolEntry* e = KLToolFirst();
  for (int i = 0; e && i < index; ++i) e = e->next;
  if (!e) return false;
  *id = e->number;
  *name = QString::fromUtf8(e->Name ? e->Name : "");
  return true;
}

} // namespace

void KLInstallSubsystemSteps()
{
  KLStartupSteps& steps = KLStartup();
  // The host API is declared, then the service table completed, before any
  // module is loaded.
  steps.declareHostApi = [] {
    DeclareHostApi();
    KLHostSetLanguage(KLLanguageCode(KLPreferences().language));
    KLHostServicesStart();
  };
  steps.loadPluginFolder = [](const char* folder) {
    const int before = countModules();
    LoadPluginFolder(folder);
    return countModules() - before;
  };
  steps.toolAt = toolAt;
  steps.renderInit = [] {
    RenderInit();
    KLEffectIconSetRenderer(KLRenderClip);
  };
  // Called without the model lock held: it joins the video worker.
  steps.renderShutdown = [] { RenderShutdown(); };
  steps.historyInitMessages = [] { KLHistory::initMessages(); };
  steps.recoverableList = recoverable;
  steps.removeAutosaves = [] { KLRemoveAutosaves(); };
  steps.recoverProjects = [] { return KLRecoverProjects() != 0; };
}
