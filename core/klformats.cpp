// The two format registries: declared once at start-up, read afterwards.
#include "klformats.h"

#include "klcore.h"
#include "klpicture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Singly linked in the order formats are tried; KLInputFormatRegister leaves at most one entry per
// sign in it.
KLInputFormatEntry* g_inputs = nullptr;
KLOutputFormatEntry* g_outputs = nullptr;

char* dupText(const char* s)
{
  if (!s) return nullptr;
  size_t n = std::strlen(s) + 1;
  auto* d = static_cast<char*>(std::malloc(n));
  if (d) std::memcpy(d, s, n);
  return d;
}

// A missing sign counts as an empty one, so two entries without a sign compete by version like any
// other pair.
bool sameSign(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : "") == 0; }

bool isSeparator(char c) { return c == ' ' || c == ',' || c == ';'; }

bool nameTaken(const KLOutputFormatEntry* self, const char* name)
{
  for (const KLOutputFormatEntry* e = g_outputs; e; e = e->next)
    if (e != self && e->name && std::strcmp(e->name, name) == 0) return true;
  return false;
}

// Gives the entry's Name the first free " [n]" ending, n = 2, 3, ...
void makeNameUnique(KLOutputFormatEntry* entry)
{
  // With "Movie" and "Movie [2]" taken, a third "Movie" becomes "Movie [3]". The 16 extra bytes
  // hold the blank, the brackets, up to ten digits and the closing zero.
  if (!entry->name || !nameTaken(entry, entry->name)) return;
  char* declared = entry->name;
  size_t room = std::strlen(declared) + 16;
  char* name = nullptr;
  for (unsigned n = 2;; ++n) {
    char* next = static_cast<char*>(std::realloc(name, room));
    if (!next) {
      std::free(name);
      return; // keeps the declared Name
    }
    name = next;
    std::snprintf(name, room, "%s [%u]", declared, n);
    if (!nameTaken(entry, name)) break;
  }
  std::free(declared);
  entry->name = name;
}

} // namespace

KLInputFormatEntry* KLInputFormatFirst() { return g_inputs; }

KLInputFormatEntry* KLInputFormatNew(const char* sign)
{
  auto* e = static_cast<KLInputFormatEntry*>(std::calloc(1, sizeof(KLInputFormatEntry)));
  if (!e) return nullptr;
  e->sign = dupText(sign);
  if (sign && !e->sign) {
    std::free(e);
    return nullptr;
  }
  return e;
}

void KLInputFormatFree(KLInputFormatEntry* entry)
{
  // Does not unlink, so an entry still in the registry must be taken out first. `exts` points into
  // extStorage, which is why the array is freed but not its elements.
  if (!entry) return;
  std::free(entry->name);
  std::free(entry->sign);
  std::free(entry->fileExts);
  std::free(entry->extStorage);
  std::free(entry->exts);
  KLPicDestroy(entry->icon); // the entry owns its icon
  std::free(entry);
}

int KLInputFormatSetExts(KLInputFormatEntry* entry, const char* exts)
{
  if (!exts) exts = "";
  char* declared = dupText(exts);
  char* storage = dupText(exts);
  size_t len = std::strlen(exts);
  // Extensions need a separator between them, so "a,b,c" of length 5 holds at most 3; 5 / 2 + 2 =
  // 4 slots leave room for the ending null.
  auto** list = static_cast<char**>(std::calloc(len / 2 + 2, sizeof(char*)));
  if (!declared || !storage || !list) {
    std::free(declared);
    std::free(storage);
    std::free(list);
    return 0;
  }
  int n = 0;
  // Separators become zero bytes that end the extension before them. For "avi, mov" the list
  // points at offsets 0 and 5 and extCount becomes 3; separators at the end add no empty
  // extension.
  for (size_t k = 0; k < len;) {
    while (k < len && isSeparator(storage[k])) storage[k++] = 0;
    if (k >= len) break;
    list[n++] = storage + k;
    while (k < len && !isSeparator(storage[k])) ++k;
  }
  list[n] = nullptr;
  std::free(entry->fileExts);
  std::free(entry->extStorage);
  std::free(entry->exts);
  entry->fileExts = declared;
  entry->extStorage = storage;
  entry->exts = list;
  entry->extCount = n + 1;
  return 1;
}

int KLInputFormatRegister(KLInputFormatEntry* entry)
{
  // An entry of the same sign with an equal or newer version refuses the new one, which then stays
  // the caller's. An older one is unlinked and freed, so pointers still held to it are dead.
  for (KLInputFormatEntry** link = &g_inputs; *link;) {
    KLInputFormatEntry* e = *link;
    if (!sameSign(e->sign, entry->sign)) {
      link = &e->next;
      continue;
    }
    if (e->version >= entry->version) return 0;
    *link = e->next;
    KLInputFormatFree(e);
  }
  entry->active = 1;
  // Registering plain A, early B, first C and early D gives the order C, D, B, A: flagged entries
  // go ahead of earlier ones of their kind, plain ones queue at the end.
  KLInputFormatEntry** at = &g_inputs;
  if (entry->flags & KL_IFORMAT_FIRST) {
    // at the head
  } else if (entry->flags & KL_IFORMAT_EARLY) {
    while (*at && ((*at)->flags & KL_IFORMAT_FIRST)) at = &(*at)->next;
  } else {
    while (*at) at = &(*at)->next;
  }
  entry->next = *at;
  *at = entry;
  return 1;
}

KLInputFormatEntry* KLInputFormatFind(const char* sign)
{
  // Unlike registration, a lookup does not treat a missing sign as an empty one.
  if (!sign) return nullptr;
  for (KLInputFormatEntry* e = g_inputs; e; e = e->next)
    if (e->sign && std::strcmp(e->sign, sign) == 0) return e;
  return nullptr;
}

KLInputFormatEntry* KLInputFormatNextActive(const KLInputFormatEntry* entry)
{
  KLInputFormatEntry* e = entry ? entry->next : g_inputs;
  while (e && !e->active) e = e->next;
  return e;
}

KLOutputFormatEntry* KLOutputFormatNew(const char* sign)
{
  auto* e = static_cast<KLOutputFormatEntry*>(std::calloc(1, sizeof(KLOutputFormatEntry)));
  if (!e) return nullptr;
  e->sign = dupText(sign);
  if (sign && !e->sign) {
    std::free(e);
    return nullptr;
  }
  return e;
}

void KLOutputFormatFree(KLOutputFormatEntry* entry)
{
  if (!entry) return;
  std::free(entry->name);
  std::free(entry->text);
  std::free(entry->sign);
  KLDataFormClear(&entry->form);
  KLPicDestroy(entry->icon);
  std::free(entry);
}

int KLOutputFormatRegister(KLOutputFormatEntry* entry)
{
  // Entries of one sign are met in falling version order, and `remembered` is the last one not
  // older than the new entry. With 3 and 1 registered, 2 goes in behind 3, inactive; 5 goes to the
  // head, active, and 3 is switched off. An equal version lands behind the present one.
  KLOutputFormatEntry* remembered = nullptr;
  bool placed = false;
  for (KLOutputFormatEntry* e = g_outputs; e; e = e->next) {
    if (!sameSign(e->sign, entry->sign)) continue;
    if (entry->version > e->version) {
      if (remembered) {
        entry->active = 0;
        entry->next = remembered->next;
        remembered->next = entry;
      } else {
        entry->active = 1;
        entry->next = g_outputs;
        g_outputs = entry;
        e->active = 0;
      }
      placed = true;
      break;
    }
    remembered = e;
  }
  if (!placed) {
    if (remembered) {
      entry->active = 0;
      entry->next = remembered->next;
      remembered->next = entry;
    } else {
      entry->active = 1;
      entry->next = g_outputs;
      g_outputs = entry;
    }
  }
  makeNameUnique(entry);
  return 1;
}

KLOutputFormatEntry* KLOutputFormatFind(KLOutputFormatEntry* first, const char* sign)
{
  // The search includes `first` itself; from the head, the active version of a sign is met before
  // its older ones.
  if (!sign) return nullptr;
  for (KLOutputFormatEntry* e = first ? first : g_outputs; e; e = e->next)
    if (e->sign && std::strcmp(e->sign, sign) == 0) return e;
  return nullptr;
}

int KLOutputFormatAttr(KLOutputFormatEntry* entry, const char* key, char* text,
                       KLOutputFormatEntry** found, intptr_t* value)
{
  if (!key) return 0;
  if (value && entry && KLStrCmpNoCase(key, "ver") == 0) {
    *value = intptr_t(entry->version);
    return 1;
  }
  bool served = false;
  // A missing name or sign is served as an empty text, but an empty extension is not served at
  // all. `text` needs KL_PATH_MAX bytes.
  if (text && entry) {
    const char* src = nullptr;
    if (KLStrCmpNoCase(key, "name") == 0) {
      src = entry->name;
      served = true;
    } else if (KLStrCmpNoCase(key, "sign") == 0) {
      src = entry->sign;
      served = true;
    } else if (KLStrCmpNoCase(key, "ext") == 0 && entry->fileExt[0]) {
      src = entry->fileExt;
      served = true;
    }
    if (served) std::snprintf(text, KL_PATH_MAX, "%s", src ? src : "");
  }
  if (found && KLStrCmpNoCase(key, "next") == 0) {
    *found = entry ? entry->next : g_outputs;
    served = true;
  }
  return served && !value ? 1 : 0;
}
