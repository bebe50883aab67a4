// Start-up wiring of the value-editing widgets into the host and the shell.
#include "klwidgetsinstall_gui.h"

#include "shell/klprefsdlg.h"
#include "klchoosefloatdlg_gui.h"
#include "klparamctrl_gui.h"
#include "klrefctrls_gui.h"

namespace {

// A number row of the preferences: whole numbers within the row's limits.
bool prefsNumber(QWidget* parent, const QString& caption, double& value, double min, double max)
{
  double v = value;
  KLChooseFloatDlg dlg(parent, caption, &v, &min, &max, 0);
  if (dlg.exec() != QDialog::Accepted) return false;
  value = v;
  return true;
}

} // namespace

void KLWidgetsInstall()
{
  KVParamCtrlInstallFacade();
  KLRefCtrlsInstallFacade();
  KLPrefsSetNumberDialog(prefsNumber);
}
