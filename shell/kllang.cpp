// The list of interface languages.
#include "kllang.h"

#include "core/klcore.h"

#include <QDir>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

const char g_builtin[] = "EN";

// Entry 0 points at the built-in code; later entries are owned.
const char* g_codes[KL_LANGUAGE_ROOM] = {g_builtin, nullptr};
QString g_files[KL_LANGUAGE_ROOM];
int g_count = 1;

// Entry 0 points at static storage and must not reach free(), so freeing starts at 1. Code
// pointers taken from the list before a rescan dangle afterwards.
void clear()
{
  for (int i = 1; i < g_count; ++i) {
    std::free(const_cast<char*>(g_codes[i]));
    g_codes[i] = nullptr;
    g_files[i].clear();
  }
  g_count = 1;
}

} // namespace

void KLLanguagesScan()
{
  clear();
  const QString folder = QString::fromLocal8Bit(KLHostDir());
  const QDir dir(folder);
  if (folder.isEmpty() || !dir.exists()) return;
  const QString filter = QString::fromLocal8Bit(KLProgramWord()) + QStringLiteral("_*.qm");
  const QStringList names = dir.entryList({filter}, QDir::Files, QDir::Name | QDir::IgnoreCase);
  for (const QString& name : names) {
    // Keeps a place for the ending null: the last code can go to index 126, its null to 127.
    if (g_count >= KL_LANGUAGE_ROOM - 1) break;
    // The code is the two characters before ".qm", as in tavapp_de.qm.
    const QByteArray local = name.toLocal8Bit();
    // Guards the reads at size - 5 and size - 4. For tavapp_de.qm, 12 bytes long, these are bytes
    // 7 and 8, giving "DE".
    if (local.size() < 5) continue;
    auto* code = static_cast<char*>(std::malloc(3));
    if (!code) break;
    code[0] = char(std::toupper(static_cast<unsigned char>(local[local.size() - 5])));
    code[1] = char(std::toupper(static_cast<unsigned char>(local[local.size() - 4])));
    code[2] = 0;
    g_codes[g_count] = code;
    g_files[g_count] = dir.absoluteFilePath(name);
    // The null moves along with each entry, so the list stays ended even when a later allocation
    // fails.
    g_codes[++g_count] = nullptr;
  }
}

const char* const* KLLanguages() { return g_codes; }

int KLLanguageCount() { return g_count; }

const char* KLLanguageCode(int index) { return index >= 0 && index < g_count ? g_codes[index] : nullptr; }

// A null code also gives 0, so callers cannot tell an unknown code from "EN".
int KLLanguageFind(const char* code)
{
  if (!code) return 0;
  for (int i = 0; i < g_count; ++i)
    if (KLStrCmpNoCase(g_codes[i], code) == 0) return i;
  return 0;
}

QString KLLanguageFile(int index) { return index > 0 && index < g_count ? g_files[index] : QString(); }
