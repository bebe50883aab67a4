// Program entry of Tavrin.
#include "klmainwindow.h"
#include "klwiring.h"
#include "shell/klstartup.h"
#include "klstyle.h"

#include <QApplication>

#include <clocale>

// The program's application object; it behaves as the toolkit's.
class MyApplication : public QApplication {
public:
  using QApplication::QApplication;
};

int main(int argc, char** argv)
{
  // The style goes in before the application object exists.
  QApplication::setStyle(new KLStyle);
  MyApplication app(argc, argv);
  // Numbers in files and script text are written and read the same way under
  // every locale; texts shown to a person go through QLocale.
  setlocale(LC_NUMERIC, "C");
  KLQuietDebugOutput();
  KLInstallSubsystemSteps();
  KLProgramSetup();
  return KLProgramRun();
}
