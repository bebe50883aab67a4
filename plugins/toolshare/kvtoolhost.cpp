/*
 * Links the tools to the host: it asks for folders, prepares settings values, loads translators
 * and sends the script lines that declare or end a tool. Declaring a tool sends its script first
 * and then installs its translator, which needs the host's program folder to find the file. No
 * state is kept here, as the application's child objects record which translators are installed.
 */
#include "kvtoolhost.h"

#include "klscriptprintf.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTranslator>
#include <QtDebug>

#include <cstring>

namespace {

// Room a tool gives the host's folder answers.
constexpr int kFolderBytes = 530;

} // namespace

QString KVToolHostFolder(KLInstance* instance, int which)
{
  if (!instance || !instance->Services || !instance->Services->KLGetFolder) return QString();
  char buffer[kFolderBytes];
  const int n = instance->Services->KLGetFolder(instance, which, buffer, kFolderBytes);
  if (n <= 0) return QString();
  // The terminator goes at n, or into the last byte when n is 530 or more: n = 600 ends the text
  // at index 529.
  buffer[n < kFolderBytes ? n : kFolderBytes - 1] = 0;
  return QString::fromLocal8Bit(buffer);
}

QString KVToolSettingsLiteral(const QString& value)
{
  QString out = value;
  // The replacement is not scanned again, so "A$B" becomes "A$$B" and no more.
  out.replace(QLatin1Char('$'), QLatin1String("$$"));
  return out;
}

void KVToolInstallTranslator(KLInstance* instance, const char* objectName, const char* module)
{
  QCoreApplication* app = QCoreApplication::instance();
  const QString name = QLatin1String(objectName);
  // The named child marks an installed translator. A failed load leaves no such child, so a later
  // call tries again.
  if (!app || !instance || app->findChild<QObject*>(name, Qt::FindDirectChildrenOnly)) return;
  const QString folder = KVToolHostFolder(instance, 1);
  if (folder.isEmpty()) return;
  // The host names every module's translation "<module>_<language>.qm" with
  // the language letters in lower case.
  QString language;
  for (size_t i = 0; i < sizeof instance->Language && instance->Language[i]; ++i)
    language += QChar(instance->Language[i]).toLower();
  const QString file = folder + QStringLiteral("/libraries/") + QLatin1String(module) + QLatin1Char('_') + language +
                       QStringLiteral(".qm");
  // A child of the application, so that it goes with it.
  auto* translator = new QTranslator(app);
  translator->setObjectName(name);
  // QTranslator::load falls back to shortened file names, so the isFile test holds it to this
  // exact file.
  if (QFileInfo(file).isFile() && translator->load(file)) app->installTranslator(translator);
  else delete translator;
}

void KVToolExit(KLInstance* instance)
{
  if (instance) ScriptPrintf(instance, "KLToolExit( " KL_PTR " );", KL_ADDR(instance));
}

void KVToolTraceFailure(const char* sourceFile, long line)
{
  const char* slash = std::strrchr(sourceFile, '/');
  qDebug("%s(%li): DSF failure", slash ? slash + 1 : sourceFile, line);
}

int KVToolDeclare(KLInstance* instance, const char* name, const char* sign, int (*run)(KLInstance*),
                  const char* translatorName, const char* module)
{
  // These lines share the script variable obj, so ToolAdd must come last, once the run address is
  // set.
  ScriptPrintf(instance, "KLTool obj; obj.Name = \"%s\"; obj.Sign = \"%s\"; obj.Version = 0x%X;", name, sign, 1u);
  ScriptPrintf(instance, "obj.RunFunction = " KL_PTR ";", KL_ADDR(run));
  ScriptPrintf(instance, "ToolAdd( obj );");
  KVToolInstallTranslator(instance, translatorName, module);
  return 1;
}
