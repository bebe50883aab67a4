// Program entry of Tavrin.
#include "core/klcore.h"

#include <QApplication>
#include <QDir>

#include <clocale>

int main(int argc, char** argv)
{
  QApplication app(argc, argv);
  // Numbers in files and script text are written and read the same way under
  // every locale; texts shown to a person go through QLocale.
  setlocale(LC_NUMERIC, "C");
  const QByteArray program = QCoreApplication::applicationFilePath().toLocal8Bit();
  const QByteArray home = QDir::homePath().toLocal8Bit();
  KLCoreInit("Tavrin", "tavapp", "Tavrin 5.0", program.constData(), home.constData());
  return 0;
}
