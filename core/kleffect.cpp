// The effect class registry and the used-class list of project files.
#include "kleffect.h"

#include "klchunk.h"
#include "klcore.h"
#include "klproject.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Head of the registry. Entries are never removed, so a pointer handed out
// stays valid for the life of the process.
KLEffectClass* g_registry = nullptr;

// A null Sign matches nothing, not even another null, so a class without one is never taken for a
// version of an existing entry.
bool sameSign(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// The caller holds the lock. Only cls gets its flag here; clearing the flag of an entry it
// supersedes is left to the caller.
void insertAfter(KLEffectClass* where, KLEffectClass* cls, bool active)
{
  cls->active = active;
  if (where) {
    cls->next = where->next;
    where->next = cls;
  } else {
    cls->next = g_registry;
    g_registry = cls;
  }
}

// Text chunks of a class: the bytes and a terminating 0.
uint32_t textChunkSize(const char* s) { return uint32_t(std::strlen(s)) + 7; }

int writeTextChunk(FILE* f, uint16_t id, const char* s)
{
  return KLChunkWriteHeader(f, id, textChunkSize(s)) && KLWriteBytes(f, s, std::strlen(s) + 1);
}

// Reads a text chunk; the text ends at its first 0 or at the chunk's end.
bool readTextChunk(FILE* f, char** out)
{
  uint32_t n = 0;
  auto* data = static_cast<char*>(KLChunkReadData(f, &n));
  if (!data) return false;
  *out = strndup(data, n);
  std::free(data);
  return *out != nullptr;
}

// Old form chunk: a 32-bit value (skipped), a size (recomputed), a count and
// per field an offset (recomputed) and a 16-bit type. Fields get one element
// and no name.
bool readOldForm(FILE* f, uint32_t chunkSize, KLDataForm* form)
{
  KLChunkHeader h;
  uint32_t skipped, size, count;
  if (!KLChunkReadHeader(f, &h) || !KLReadU32(f, &skipped) || !KLReadU32(f, &size) ||
      !KLReadU32(f, &count))
    return false;
  // The header and three 32-bit values take 18 bytes, each field 6 more. A chunk of 30 bytes
  // leaves room for 12, so a count above 2 is refused before any field is added.
  const uint32_t room = chunkSize >= 18 ? chunkSize - 18 : 0;
  if (count > room / 6) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t offset;
    uint16_t type;
    if (!KLReadU32(f, &offset) || !KLReadU16(f, &type)) return false;
    if (KLDataFormAddField(form, type, nullptr, 1) < 0) return false;
  }
  return true;
}

// Recurses into nested projects and counts only plain clips: two of them beside a nested project
// holding three give 5. The nesting clip's own class is not marked, and a plain clip without a
// class still counts.
void markProject(KLProject* project, int* count)
{
  for (KLEffectClass* c = project->classes; c; c = c->next) c->used = 0;
  for (KLTrack* t = project->tracks; t; t = t->next)
    for (KLClip* c = t->clips; c; c = c->next) {
      if (c->nested) {
        markProject(c->nested, count);
      } else {
        if (c->cls) c->cls->used = 1;
        ++*count;
      }
    }
}

} // namespace

// Zeroed memory gives an empty form, null callbacks and cleared flags. The Sign is copied; a null
// one is accepted.
KLEffectClass* KLEffectClassNew(const char* sign)
{
  auto* cls = static_cast<KLEffectClass*>(std::calloc(1, sizeof(KLEffectClass)));
  if (!cls) return nullptr;
  if (sign && !(cls->Sign = strdup(sign))) {
    std::free(cls);
    return nullptr;
  }
  return cls;
}

// Does not unlink, so it may only be given a class that is in no list.
void KLEffectClassFree(KLEffectClass* cls)
{
  if (!cls) return;
  std::free(cls->Name);
  std::free(cls->Description);
  std::free(cls->DescriptionW);
  std::free(cls->Sign);
  KLDataFormClear(&cls->df);
  std::free(cls);
}

// Places cls before the first entry of its Sign with a lower Version. Registering versions 1, 3
// and 2 of a new Sign leaves 3 (active), 2, 1. The registry owns cls from here on.
int KLEffectRegister(KLEffectClass* cls)
{
  KLLocker lock;
  KLEffectClass* remembered = nullptr;
  for (KLEffectClass* e = g_registry; e; e = e->next) {
    if (!sameSign(e->Sign, cls->Sign)) continue;
    if (cls->Version > e->Version) {
      if (remembered) {
        insertAfter(remembered, cls, false);
      } else {
        insertAfter(nullptr, cls, true);
        e->active = 0;
      }
      return 1;
    }
    remembered = e;
  }
  // No lower version was found: a new Sign goes to the head as active, while an equal or older
  // version goes behind the last match, inactive.
  insertAfter(remembered, cls, remembered == nullptr);
  return 1;
}

KLEffectClass* KLEffectFirst()
{
  KLLocker lock;
  return g_registry;
}

// The first match wins whether or not it is active, and the project's own list is consulted only
// when the registry has none.
KLEffectClass* KLEffectFind(const char* sign, const KLProject* project)
{
  if (!sign) return nullptr;
  KLLocker lock;
  for (KLEffectClass* e = g_registry; e; e = e->next)
    if (sameSign(e->Sign, sign)) return e;
  if (project)
    for (KLEffectClass* e = project->classes; e; e = e->next)
      if (sameSign(e->Sign, sign)) return e;
  return nullptr;
}

// Points into Name, so the result lives as long as the class and must not be freed. "Video/Blur"
// gives "Blur".
const char* KLEffectShortName(const KLEffectClass* cls)
{
  if (!cls || !cls->Name || !*cls->Name) return nullptr;
  const char* slash = std::strrchr(cls->Name, '/');
  return slash ? slash + 1 : cls->Name;
}

KLEffectClass* KLEffectFindByName(const char* shortName)
{
  if (!shortName) return nullptr;
  KLLocker lock;
  for (KLEffectClass* e = g_registry; e; e = e->next) {
    const char* s = KLEffectShortName(e);
    if (s && std::strcmp(s, shortName) == 0) return e;
  }
  return nullptr;
}

// Null starts at the head; passing each result back in visits the active entries in registry
// order.
KLEffectClass* KLEffectNextActive(const KLEffectClass* cls)
{
  KLLocker lock;
  for (KLEffectClass* e = cls ? cls->next : g_registry; e; e = e->next)
    if (e->active) return e;
  return nullptr;
}

KLEffectClass* KLSuperclipClass() { return KLEffectFind(KL_SUPERCLIP_SIGN, nullptr); }

KLEffectClass* KLSuperclipRegister()
{
  KLEffectClass* cls = KLEffectClassNew(KL_SUPERCLIP_SIGN);
  if (!cls) return nullptr;
  if (!(cls->Name = strdup(KL_SUPERCLIP_NAME))) {
    KLEffectClassFree(cls);
    return nullptr;
  }
  // Held across both steps so that no other holder of the lock sees the class active.
  // KLEffectRegister takes the lock again, so it has to be recursive.
  KLLocker lock;
  KLEffectRegister(cls);
  // Groups are never offered in lists of classes.
  cls->active = 0;
  return cls;
}

// Name and Sign must precede the form, because KLEffectClassRead ignores a form that comes before
// them.
int64_t KLEffectClassWrite(FILE* f, const KLEffectClass* cls)
{
  const uint32_t formSize = KLDataFormChunkSize(&cls->df);
  uint32_t size = KL_CHUNK_HEADER_SIZE + formSize + 10;
  if (cls->Name) size += textChunkSize(cls->Name);
  if (cls->Sign) size += textChunkSize(cls->Sign);
  if (!f) return size;
  if (!KLChunkWriteHeader(f, KL_CHUNK_CLASS, size)) return 0;
  if (cls->Name && !writeTextChunk(f, KL_CHUNK_CLASS_NAME, cls->Name)) return 0;
  if (cls->Sign && !writeTextChunk(f, KL_CHUNK_CLASS_SIGN, cls->Sign)) return 0;
  // The form chunk is wrapped in a 6-byte header and a 32-bit value that the reader skips, hence
  // the 10.
  if (!KLChunkWriteHeader(f, KL_CHUNK_CLASS_FORM, formSize + 10) || !KLWriteU32(f, 0)) return 0;
  return KLDataFormWrite(f, &cls->df) ? 1 : 0;
}

KLEffectClass* KLEffectClassRead(FILE* f)
{
  char* name = nullptr;
  char* sign = nullptr;
  KLEffectClass* cls = nullptr;
  bool failed = false;
  int64_t left = 0;
  // The class header is only peeked at to check its size against the file; the walk reads it
  // again, so the position is put back.
  const long start = ftell(f);
  KLChunkHeader own;
  if (start < 0 || !KLChunkReadHeader(f, &own) || own.size < 7 ||
      KLFileRemaining(f) < int64_t(own.size) - KL_CHUNK_HEADER_SIZE || fseek(f, start, SEEK_SET) != 0)
    return nullptr;
  left = int64_t(own.size) - KL_CHUNK_HEADER_SIZE;

  const int walked = KLChunkWalk(f, [&](const KLChunkHeader& h) {
    // A part that reaches past its class is damage, not a larger class.
    if (int64_t(h.size) > left) return failed = true, 0;
    // A class of 71 bytes starts with 65 left; a name of 13 and a Sign of 12 leave 40 for the
    // form.
    left -= h.size;
    switch (h.id) {
    case KL_CHUNK_CLASS_NAME:
      if (!name && !readTextChunk(f, &name)) failed = true;
      break;
    case KL_CHUNK_CLASS_SIGN:
      if (!sign && !readTextChunk(f, &sign)) failed = true;
      break;
    case KL_CHUNK_CLASS_FORM:
    case KL_CHUNK_CLASS_OLD_FORM: {
      if (cls || !name || !sign) break;
      // Name and Sign stay in the locals until everything has succeeded, so the failure path frees
      // each exactly once.
      if (!(cls = KLEffectClassNew(nullptr))) return failed = true, 0;
      if (h.id == KL_CHUNK_CLASS_FORM) {
        KLChunkHeader wrap, inner;
        uint32_t skipped;
        const long at = ftell(f);
        // The size test comes first so that h.size - 10 cannot wrap. The inner header is checked
        // against the wrapper, then the position returns to it because KLDataFormRead reads it
        // itself.
        failed = h.size < 16 || at < 0 || !KLChunkReadHeader(f, &wrap) || !KLReadU32(f, &skipped) ||
                 !KLChunkReadHeader(f, &inner) || inner.size > h.size - 10 ||
                 fseek(f, at + 10, SEEK_SET) != 0 || KLDataFormRead(f, &cls->df) != 1;
      } else {
        failed = !readOldForm(f, h.size, &cls->df);
      }
      break;
    }
    default:
      break;
    }
    return failed ? 0 : 1;
  });

  if (failed || walked != KL_CHUNK_LIST_OK || !cls) {
    std::free(name);
    std::free(sign);
    KLEffectClassFree(cls);
    return nullptr;
  }
  cls->Name = name;
  cls->Sign = sign;
  return cls;
}

int64_t KLEffectListWrite(FILE* f)
{
  // One lock spans the sizing and the writing pass, since the header's size holds only while the
  // entries and their used marks stay the same.
  KLLocker lock;
  int64_t size = KL_CHUNK_HEADER_SIZE;
  for (KLEffectClass* e = g_registry; e; e = e->next)
    if (e->used) size += KLEffectClassWrite(nullptr, e);
  if (!f) return size;
  if (!KLChunkWriteHeader(f, KL_CHUNK_USED_CLASSES, uint32_t(size))) return 0;
  for (KLEffectClass* e = g_registry; e; e = e->next)
    if (e->used) {
      const int64_t r = KLEffectClassWrite(f, e);
      if (r != 1) return r;
    }
  return 1;
}

int KLEffectListRead(KLProject* project, FILE* f)
{
  const int walked = KLChunkWalk(f, [&](const KLChunkHeader& h) {
    if (h.id != KL_CHUNK_CLASS) return 1;
    KLEffectClass* cls = KLEffectClassRead(f);
    // A damaged class is reported but does not end the walk, so the result can still be 1 with an
    // error text set.
    if (!cls) {
      KLProjectSetError(project, "Read error");
      return 1;
    }
    KLLocker lock;
    for (KLEffectClass* e = g_registry; e; e = e->next)
      if (sameSign(e->Sign, cls->Sign) && KLDataFormEqual(&e->df, &cls->df)) {
        KLEffectClassFree(cls);
        return 1;
      }
    // Unknown here, or its form changed: keep it as a placeholder so the
    // project's clips load and save with their values.
    cls->Version = 0;
    cls->declared = 0;
    // KLEffectRegister would make a class with a new Sign active. At the head, the placeholder is
    // also what KLEffectFind meets first, ahead of an entry with the same Sign but another form.
    insertAfter(nullptr, cls, false);
    return 1;
  });
  if (walked != KL_CHUNK_LIST_OK) {
    KLProjectSetError(project, "Read error");
    return 0;
  }
  return 1;
}

int KLProjectMarkUsedClasses(KLProject* project)
{
  if (!project) return 0;
  KLLocker lock;
  // Cleared here and not in markProject, whose recursion would wipe marks already set.
  // KLEffectListWrite relies on these marks, so this has to run before it.
  for (KLEffectClass* e = g_registry; e; e = e->next) e->used = 0;
  int count = 0;
  markProject(project, &count);
  return count;
}
