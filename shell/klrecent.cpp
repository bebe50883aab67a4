// Recently used project files.
#include "klrecent.h"

#include "core/klcore.h"

#include <QString>

#include <cstdio>
#include <cstring>

namespace {

const char* const kSection = "RecentFiles";

char g_recent[KL_RECENT_COUNT][KL_RECENT_ROOM];
KLRecentStore* g_store = nullptr;

void keyName(char* key, size_t room, int i) { std::snprintf(key, room, "File%d", i); }

// Writes the entries in use as File0, File1, ... and removes the keys above
// them, so an entry dropped from the list does not come back at the next start.
void store()
{
  if (!g_store) return;
  char key[16];
  int n = 0;
  for (int i = 0; i < KL_RECENT_COUNT; ++i) {
    if (!g_recent[i][0]) continue;
    keyName(key, sizeof key, n++);
    g_store->setText(kSection, key, g_recent[i]);
  }
  for (; n < KL_RECENT_COUNT; ++n) {
    keyName(key, sizeof key, n);
    g_store->remove(kSection, key);
  }
}

} // namespace

void KLRecentFilesSetStore(KLRecentStore* store) { g_store = store; }

void KLRecentFilesLoad()
{
  std::memset(g_recent, 0, sizeof g_recent);
  if (!g_store) return;
  char key[16];
  int n = 0;
  for (int i = 0; i < KL_RECENT_COUNT; ++i) {
    keyName(key, sizeof key, i);
    char text[KL_RECENT_ROOM] = {};
    if (g_store->getText(kSection, key, text, sizeof text - 1) && text[0])
      std::memcpy(g_recent[n++], text, sizeof text);
  }
}

const char* KLRecentFile(int i)
{
  if (i < 0 || i >= KL_RECENT_COUNT) return "";
  return g_recent[i];
}

void KLRecentFilesAdd(const QString& path)
{
  const QByteArray local = path.toLocal8Bit();
  if (local.isEmpty() || size_t(local.size()) >= KL_RECENT_ROOM) return;

  // A listed path moves up as it is listed; a new one pushes the oldest out.
  char first[KL_RECENT_ROOM] = {};
  std::memcpy(first, local.constData(), size_t(local.size()));
  int from = KL_RECENT_COUNT - 1;
  for (int i = 0; i < KL_RECENT_COUNT; ++i) {
    if (g_recent[i][0] && KLStrCmpNoCase(g_recent[i], first) == 0) {
      std::memcpy(first, g_recent[i], KL_RECENT_ROOM);
      from = i;
      break;
    }
  }
  std::memmove(g_recent[1], g_recent[0], size_t(from) * KL_RECENT_ROOM);
  std::memcpy(g_recent[0], first, KL_RECENT_ROOM);
  store();
}
