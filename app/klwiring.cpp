// Fills the start-up steps with the subsystems that exist in the program.
#include "klstartup.h"

#include "core/klhistory.h"

#include <QStringList>

namespace {

QStringList recoverable()
{
  QStringList out;
  for (const std::string& name : KLRecoverableList()) out << QString::fromLocal8Bit(name.c_str());
  return out;
}

} // namespace

void KLInstallSubsystemSteps()
{
  KLStartupSteps& steps = KLStartup();
  steps.historyInitMessages = [] { KLHistory::initMessages(); };
  steps.recoverableList = recoverable;
  steps.removeAutosaves = [] { KLRemoveAutosaves(); };
  steps.recoverProjects = [] { return KLRecoverProjects() != 0; };
}
