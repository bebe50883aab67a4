// Pictures from XPM texts, 16-bit texts of the toolkit's strings, the media
// browser, the last exported file, the manual and the end of a tool run.
#include "klhostapi_p.h"

#include "core/klcfg.h"
#include "core/klshell.h"
#include "klbrowserfacade.h"
#include "kltools.h"
#include "script/klscriptint.h"

#include <QString>
#include <QStringDecoder>

#include <cstring>
#include <mutex>
#include <vector>

using namespace klhostapi;

namespace {

constexpr size_t kExportedChars = 384;
char16_t g_exported[kExportedChars];
std::mutex g_exportedLock;

std::u16string widened(const char* text)
{
  std::u16string w;
  for (const char* p = text; p && *p; ++p) w += char16_t(uint8_t(*p));
  return w;
}

// A file name from an 8-bit string: tools hand over names in the local
// encoding, which is UTF-8; bytes that are not UTF-8 are taken one a character.
std::u16string fileName(const char* text)
{
  QStringDecoder utf8(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
  const QString name = utf8.decode(QByteArrayView(text));
  if (utf8.hasError()) return widened(text);
  return name.toStdU16String();
}

// A 16-bit text the run may hand over, to its terminator; false for a text
// an untrusted run made up.
bool text16(KLScriptFrame* frame, const char16_t* text, std::u16string* copy)
{
  if (!text) return false;
  size_t limit = SIZE_MAX;
  if (klhostapi::untrusted(frame)) {
    bool known = false;
    auto* st = frame ? static_cast<KLScriptState*>(frame->RunState) : nullptr;
    limit = KLScriptRoom(st, text, &known) / sizeof(char16_t);
    if (!known) return false;
  }
  size_t n = 0;
  while (n < limit && text[n]) ++n;
  if (n == limit) return false;
  copy->assign(text, n);
  return true;
}

int32_t addMedia(KLScriptResult* r, const std::u16string* folder, const std::u16string& file)
{
  if (!KLBrowser().instance()) return setInt(r, 0);
  // No folder means the captures' folder.
  const std::u16string path = folder && !folder->empty() ? *folder : u"Captured/";
  // The browser takes its tree's lock, which comes before the model lock
  // that this run holds: the item is added as soon as the run lets go.
  KLScriptWhenUnlocked([path, file] {
    if (void* browser = KLBrowser().instance()) KLBrowser().addMediaToFolder(browser, path.c_str(), file.c_str());
  });
  return setInt(r, 1);
}

} // namespace

namespace klhostapi {

// Native code hands the address of its XPM text; a console run has no such
// text to give.
int32_t KLPicFromXPM(KLScriptFrame* frame, KLScriptResult* r, void* xpm)
{
  auto* lines = static_cast<const char* const*>(arg(xpm)->p);
  if (!lines || untrusted(frame)) return setPtr(r, nullptr);
  return setPtr(r, KLShell().pictureFromXpm(lines));
}

// The string objects are the modules' own: only native code, which holds
// them, may name one.
int32_t UnistringFromQString(KLScriptFrame* frame, KLScriptResult* r, void* ptr)
{
  auto* s = static_cast<const QString*>(arg(ptr)->p);
  if (!s || untrusted(frame)) return setPtr(r, nullptr);
  const qsizetype n = s->size();
  auto* copy = static_cast<char16_t*>(KLScriptMalloc((size_t(n) + 1) * sizeof(char16_t)));
  if (!copy) return setPtr(r, nullptr);
  std::memcpy(copy, s->utf16(), size_t(n) * sizeof(char16_t));
  copy[n] = 0;
  KLScriptResultGiveText(r, reinterpret_cast<char*>(copy));
  return 1;
}

int32_t QStringSet(KLScriptFrame* frame, KLScriptResult* r, void* ptr, void* us)
{
  auto* s = static_cast<QString*>(arg(ptr)->p);
  std::u16string text;
  if (s && !untrusted(frame) && text16(frame, arg(us)->us, &text))
    *s = QString::fromUtf16(text.data(), qsizetype(text.size()));
  return setInt(r, 0);
}

int32_t KLBrowserAddMedia(KLScriptFrame*, KLScriptResult* r, void* folder, void* filename)
{
  const char* file = arg(filename)->s;
  if (!file) return setInt(r, 0);
  const std::u16string path = widened(arg(folder)->s);
  return addMedia(r, &path, fileName(file));
}

int32_t KLBrowserAddMediaW(KLScriptFrame* frame, KLScriptResult* r, void* folder, void* filename)
{
  std::u16string file, path;
  if (!text16(frame, arg(filename)->us, &file)) return setInt(r, 0);
  const bool haveFolder = text16(frame, arg(folder)->us, &path);
  return addMedia(r, haveFolder ? &path : nullptr, file);
}

int32_t KLLastExportedFile(KLScriptFrame*, KLScriptResult* r)
{
  std::lock_guard<std::mutex> lock(g_exportedLock);
  KLCfgNode** tree = KLShell().settings();
  const KLCfgNode* node = tree ? KLCfgFind(tree, "RecentOutput", "FileName") : nullptr;
  if (node && node->type == KL_CFG_TEXT && node->data) {
    // A longer name is cut to what the buffer holds.
    size_t n = 0;
    for (; n + 1 < kExportedChars && node->data[n]; ++n) g_exported[n] = char16_t(node->data[n]);
    g_exported[n] = 0;
  }
  return setPtr(r, g_exported);
}

int32_t KLHelp(KLScriptFrame*, KLScriptResult* r, void* wndptr, void* helpfile, void* anchor)
{
  void* parent = arg(wndptr)->p;
  if (parent && !KLShell().widgetAlive(parent)) return setInt(r, 0);
  return setInt(r, KLShell().openManual(static_cast<QWidget*>(parent), arg(helpfile)->s, arg(anchor)->s));
}

// Only the address of a running tool's record ends anything.
int32_t KLToolExit(KLScriptFrame*, KLScriptResult* r, void* hi)
{
  KLToolClose(arg(hi)->p);
  return setInt(r, 1);
}

} // namespace klhostapi
