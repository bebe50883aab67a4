#include "kvtooltexts.h"

#include <QCoreApplication>

QString KVToolNoDeviceText()
{
  return QCoreApplication::translate(
      "KVToolTexts", "No DV device was found. Connect a DV camcorder or VCR and press the refresh button. "
                     "Simulated devices are offered when the program runs with TAV_SIMULATED_DEVICES=1.");
}
