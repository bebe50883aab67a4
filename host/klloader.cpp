// Loading the plug-in modules at start-up, and the per-module translations.
#include "klloader.h"

#include "klinstance.h"

#include "core/klcore.h"
#include "core/kllog.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QString>
#include <QTranslator>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <unistd.h>

// What one module's translations need: its translator and every text handed
// out so far, kept so that a result stays valid for good.
struct KLModuleTexts {
  QTranslator translator;
  std::map<std::pair<std::string, std::string>, std::u16string> texts;
};

namespace {

PluginLibrary* g_plugins = nullptr;

// Guards the translators and the kept texts; KLTranslate may be called from
// any thread.
std::mutex g_textsLock;

std::map<std::string, std::u16string>& plainTexts()
{
  static auto* texts = new std::map<std::string, std::u16string>;
  return *texts;
}

std::u16string widened(const char* text)
{
  std::u16string w;
  for (const char* p = text; *p; ++p) w += char16_t(uint8_t(*p));
  return w;
}

PluginLibrary* findPlugin(const char* path)
{
  for (PluginLibrary* p = g_plugins; p; p = p->next)
    if (std::strcmp(p->path, path) == 0) return p;
  return nullptr;
}

void unlinkPlugin(PluginLibrary* rec)
{
  for (PluginLibrary** link = &g_plugins; *link; link = &(*link)->next)
    if (*link == rec) {
      *link = rec->next;
      break;
    }
  std::free(rec->path);
  delete rec;
}

bool isModuleName(const QString& name)
{
  const qsizetype dot = name.lastIndexOf(u'.');
  return name.left(4).compare(QLatin1String("kpx."), Qt::CaseInsensitive) == 0 && dot >= 0 &&
         name.mid(dot + 1).compare(QLatin1String("so"), Qt::CaseInsensitive) == 0;
}

// Walks by absolute paths and never changes the working folder: render
// workers and other threads may resolve relative paths meanwhile.
void scanFolder(const QString& folder, std::set<QString>& visited)
{
  const QFileInfo info(folder);
  // A folder reached again (through a link) is scanned once: no loops, and
  // no module declared twice under two paths.
  const QString canonical = info.canonicalFilePath();
  if (canonical.isEmpty() || !info.isDir() || !visited.insert(canonical).second) return;
  const QFileInfoList entries = QDir(info.absoluteFilePath()).entryInfoList(
      QStringList{QStringLiteral("*")}, QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
  for (const QFileInfo& e : entries) {
    if (e.isDir())
      scanFolder(e.absoluteFilePath(), visited);
    else if (isModuleName(e.fileName()))
      LoadPlugin(e.absoluteFilePath().toLocal8Bit().constData());
  }
}

// The reason a module is refused, or null when it may declare.
const char* checkInterface(QLibrary* lib, char* reason, size_t size)
{
  auto version = reinterpret_cast<KLAbiVersionFunc>(lib->resolve("KLAbiVersion"));
  if (!version) return "- Could not find interface version (built for another host?)";
  const int built = version();
  if (built == KL_ABI_VERSION) return nullptr;
  std::snprintf(reason, size, "- Built for interface version %d, host has %d", built, KL_ABI_VERSION);
  return reason;
}

} // namespace

int GetProgramFileName(const char* /*argv0*/, char* buffer, size_t size)
{
  if (!buffer || !size) return 0;
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  if (n <= 0 || size_t(n) >= sizeof path || size_t(n) >= size) return 0;
  for (ssize_t i = 0; i < n; ++i) buffer[i] = path[i] == '\\' ? '/' : path[i];
  buffer[n] = 0;
  return 1;
}

PluginLibrary* KLPluginFirst() { return g_plugins; }

void LoadPluginFolder(const char* folder)
{
  if (!folder) return;
  std::set<QString> visited;
  scanFolder(QString::fromLocal8Bit(folder), visited);
}

void LoadPlugins()
{
  KLLogPrintf(KLLog, "%s", "Loading libraries...");
  char folder[KL_PATH_MAX + 16];
  std::snprintf(folder, sizeof folder, "%s/libraries", KLHostDir());
  LoadPluginFolder(folder);
  KLLogPrintf(KLLog, "%s", "All libraries loaded.");
}

int LoadPlugin(const char* path)
{
  if (!path || findPlugin(path)) return 0;
  auto* rec = new (std::nothrow) PluginLibrary{};
  if (!rec || !(rec->path = strdup(path))) {
    delete rec;
    return 0;
  }
  rec->next = g_plugins;
  g_plugins = rec;

  KLInstance inst;
  KLInstanceInit(&inst);
  inst.CallContext.Kind = KL_CALL_DECLARE;
  inst.CallContext.Module = rec;

  KLLogPrintf(KLLog, "Loading library '%s'...", path);
  char buffer[96];
  const char* reason = nullptr;
  auto* lib = new (std::nothrow) QLibrary(QString::fromLocal8Bit(path));
  if (!lib) {
    reason = "Could not load file";
  } else {
    // Everything the module needs is resolved now, so that a module missing
    // a symbol is refused here rather than failing in a later call.
    lib->setLoadHints(QLibrary::ResolveAllSymbolsHint);
    KLDeclareFunc declare = nullptr;
    if (!lib->load())
      reason = "- Was not loaded";
    else if (!(declare = reinterpret_cast<KLDeclareFunc>(lib->resolve("KLDeclare"))))
      reason = "- Could not find entry point (not a Kelmora library?)";
    else
      reason = checkInterface(lib, buffer, sizeof buffer);
    if (reason) {
      lib->unload();
      delete lib;
    } else {
      rec->library = lib;
      declare(&inst);
      KLInstanceRelease(&inst);
      KLLogPrintf(KLLog, "Library loaded: %s", lib->fileName().toLocal8Bit().constData());
      return 1;
    }
  }
  KLLogPrintf(KLLog, "Library error: %s %s", path, reason);
  unlinkPlugin(rec);
  return 0;
}

const char16_t* KLTranslate(KLInstance* inst, const char* context, const char* text)
{
  if (!text) return u"";
  if (!context) context = "";
  const KLCallContext* ctx = inst ? inst->Context : nullptr;
  auto* module = ctx ? static_cast<PluginLibrary*>(ctx->Module) : nullptr;
  std::lock_guard<std::mutex> lock(g_textsLock);
  if (!module) {
    auto& texts = plainTexts();
    auto it = texts.find(text);
    if (it == texts.end()) it = texts.emplace(text, widened(text)).first;
    return it->second.c_str();
  }
  if (!module->texts) {
    // Looked for once per module, in the language of the first caller; kept
    // even when there is no file.
    module->texts = new KLModuleTexts;
    std::string file = module->path;
    const size_t dot = file.rfind('.');
    if (dot != std::string::npos) file.erase(dot);
    file += '_';
    for (const char* c = inst->Language; *c && c < inst->Language + sizeof inst->Language; ++c)
      file += char(*c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c);
    file += ".qm";
    const QString qm = QString::fromLocal8Bit(file.c_str());
    if (QFileInfo(qm).isFile() && !module->texts->translator.load(qm))
      KLLogPrintf(KLLog, "Translation file '%s' could not be read", file.c_str());
  }
  auto key = std::make_pair(std::string(context), std::string(text));
  auto it = module->texts->texts.find(key);
  if (it == module->texts->texts.end()) {
    const QString t = module->texts->translator.translate(context, text, "");
    std::u16string result =
        t.isEmpty() ? widened(text) : std::u16string(reinterpret_cast<const char16_t*>(t.utf16()), size_t(t.size()));
    it = module->texts->texts.emplace(std::move(key), std::move(result)).first;
  }
  return it->second.c_str();
}
