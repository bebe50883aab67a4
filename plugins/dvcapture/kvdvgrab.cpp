#include "kvdvgrab.h"

#include "kvdsdvgrabdlg.h"
#include "klscriptprintf.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTranslator>

namespace {

// Once per application: a module declared again keeps the translator it has.
void installTranslator(KLInstance* instance)
{
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || app->findChild<QObject*>(QStringLiteral("pKVDSDvGrabXlate"), Qt::FindDirectChildrenOnly)) return;
  if (!instance->Services || !instance->Services->KLGetFolder) return;
  char folder[530];
  const int n = instance->Services->KLGetFolder(instance, 1, folder, sizeof folder);
  if (n <= 0) return;
  folder[n < int(sizeof folder) ? n : int(sizeof folder) - 1] = 0;
  // The host names every module's translation "<module>_<language>.qm" with
  // the language letters in lower case.
  QString language;
  for (size_t i = 0; i < sizeof instance->Language && instance->Language[i]; ++i)
    language += QChar(instance->Language[i]).toLower();
  const QString file =
      QString::fromLocal8Bit(folder) + QStringLiteral("/libraries/kpx.dvgrab_") + language + QStringLiteral(".qm");
  // A child of the application, so that it goes with it.
  auto* translator = new QTranslator(app);
  translator->setObjectName(QStringLiteral("pKVDSDvGrabXlate"));
  if (QFileInfo(file).isFile() && translator->load(file)) app->installTranslator(translator);
  else delete translator;
}

} // namespace

namespace kvdvgrab {

int Declare(KLInstance* instance)
{
  ScriptPrintf(instance, "KLTool obj; obj.Name = \"%s\"; obj.Sign = \"%s\"; obj.Version = 0x%X;",
               "Korvessa/DV-Capture", "CaptureTool (KL2 Plug-in)", 1u);
  ScriptPrintf(instance, "obj.RunFunction = " KL_PTR ";", KL_ADDR(&KVDSDvGrabRun));
  ScriptPrintf(instance, "ToolAdd( obj );");
  installTranslator(instance);
  return 1;
}

} // namespace kvdvgrab
