// The tool registry and tool runs.
#include "kltools.h"

#include "klinstance.h"

#include "core/klcore.h"
#include "core/klpicture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

KLToolEntry* g_tools;
KLToolInstance* g_runs;
int32_t g_nextNumber = KL_TOOL_FIRST_NUMBER;

bool registered(const KLToolEntry* entry)
{
  for (const KLToolEntry* e = g_tools; e; e = e->next)
    if (e == entry) return true;
  return false;
}

bool running(const KLToolInstance* run)
{
  for (const KLToolInstance* r = g_runs; r; r = r->next)
    if (r == run) return true;
  return false;
}

bool sameSign(const KLToolEntry* a, const KLToolEntry* b)
{
  return a->Sign && b->Sign && std::strcmp(a->Sign, b->Sign) == 0;
}

bool nameTaken(const KLToolEntry* self, const char* name)
{
  for (const KLToolEntry* e = g_tools; e; e = e->next)
    if (e != self && e->Name && std::strcmp(e->Name, name) == 0) return true;
  return false;
}

void insertAfter(KLToolEntry* before, KLToolEntry* entry)
{
  entry->next = before->next;
  before->next = entry;
}

void insertHead(KLToolEntry* entry)
{
  entry->next = g_tools;
  g_tools = entry;
}

// Copies a text into a caller's buffer of `size` bytes; false when it does not
// fit (nothing written).
bool copyText(const char* s, char* text, size_t size)
{
  if (!s) s = "";
  const size_t n = std::strlen(s) + 1;
  if (!text || n > size) return false;
  std::memcpy(text, s, n);
  return true;
}

void unlink(KLToolInstance* run)
{
  if (run->prev)
    run->prev->next = run->next;
  else
    g_runs = run->next;
  if (run->next) run->next->prev = run->prev;
}

} // namespace

KLToolEntry* KLToolNew(const char* sign)
{
  if (!sign) return nullptr;
  auto* e = static_cast<KLToolEntry*>(std::calloc(1, sizeof(KLToolEntry)));
  if (!e) return nullptr;
  e->Sign = strdup(sign);
  if (!e->Sign) {
    std::free(e);
    return nullptr;
  }
  e->number = g_nextNumber++;
  return e;
}

void KLToolFree(KLToolEntry* entry)
{
  if (!entry) return;
  std::free(entry->Name);
  std::free(entry->Sign);
  if (entry->Icon) KLPicDestroy(entry->Icon);
  KLDataFormClear(&entry->form);
  std::free(entry);
}

int KLToolRegister(KLToolEntry* entry)
{
  if (!entry || registered(entry)) return 1;
  if (!g_tools) {
    entry->next = nullptr;
    g_tools = entry;
  } else {
    // The newest version of a Sign stands first and keeps its number; every
    // other version of it follows with number 0.
    KLToolEntry* higher = nullptr; // last entry met with the same Sign and a version >= entry's
    KLToolEntry* lower = nullptr;  // first entry with the same Sign and a lower version
    for (KLToolEntry* e = g_tools; e; e = e->next) {
      if (!sameSign(e, entry)) continue;
      if (e->Version < entry->Version) {
        lower = e;
        break;
      }
      higher = e;
    }
    if (higher) {
      insertAfter(higher, entry);
      entry->number = 0;
    } else {
      insertHead(entry);
      if (lower) lower->number = 0;
    }
  }

  // A tool without a Name takes its Sign for one: the menu needs a label.
  const std::string declared = entry->Name ? entry->Name : entry->Sign ? entry->Sign : "";
  std::string name = declared;
  for (int k = 2; nameTaken(entry, name.c_str()); ++k) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, " [%d]", k);
    name = declared + suffix;
  }
  if (!entry->Name || name != entry->Name) {
    if (char* copy = strdup(name.c_str())) {
      std::free(entry->Name);
      entry->Name = copy;
    }
  }
  return 1;
}

int KLToolProp(KLToolEntry* entry, const char* property, char* text, size_t size,
               KLToolEntry** next, uint32_t* version)
{
  if (!property || (entry && !registered(entry))) return 0;
  bool served = false;
  bool isVer = false;
  if (KLStrCmpNoCase(property, "name") == 0) {
    served = entry && copyText(entry->Name, text, size);
  } else if (KLStrCmpNoCase(property, "sign") == 0) {
    served = entry && copyText(entry->Sign, text, size);
  } else if (KLStrCmpNoCase(property, "next") == 0) {
    if (next) {
      *next = entry ? entry->next : g_tools;
      served = true;
    }
  } else if (KLStrCmpNoCase(property, "ver") == 0) {
    isVer = true;
    if (entry && version) {
      *version = entry->Version;
      served = true;
    }
  }
  if (version) return isVer && served ? 1 : 0;
  return served ? 1 : 0;
}

int KLToolRun(KLToolEntry* entry, const KLInstance* inst)
{
  if (!entry || !registered(entry)) return 0;
  auto* run = static_cast<KLToolInstance*>(std::calloc(1, sizeof(KLToolInstance)));
  if (!run) return 0;
  KLInstanceInit(&run->inst);
  run->tool = entry;
  run->next = g_runs;
  if (g_runs) g_runs->prev = run;
  g_runs = run;

  KLInstance* ti = &run->inst;
  if (inst) {
    std::memcpy(static_cast<void*>(ti), inst, KL_INSTANCE_INIT_SIZE);
    // What the caller's record owns stays the caller's: the run frees only
    // what its own callbacks leave.
    ti->CallContext.ErrorText = nullptr;
    ti->CallContext.LentPictures = nullptr;
    ti->CallContext.LentPictureCount = 0;
  } else {
    ti->ClipTime = 0.0;
    ti->Width = 320;
    ti->Height = 240;
    ti->PixelAspect = 1.0;
  }
  ti->Context = &ti->CallContext;
  ti->CallContext.Kind = KL_CALL_TOOL;

  const KLToolFunc dialog = entry->ShowUserDialog;
  const KLToolFunc runFunction = entry->RunFunction;
  const KLToolFunc cancel = entry->CancelFunction;
  int result = 1;
  KLToolFunc then = runFunction;
  if (dialog) {
    result = dialog(ti);
    then = result ? runFunction : cancel;
    // A dialog that closed its run (KLToolExit) leaves no record to call on.
    if (!running(run)) return result;
  }
  if (then) result = then(ti);
  return result;
}

void KLToolClose(const void* inst)
{
  for (KLToolInstance* r = g_runs; r; r = r->next) {
    if (&r->inst != inst) continue;
    KLInstanceRelease(&r->inst);
    unlink(r);
    std::free(r);
    return;
  }
}

KLToolEntry* KLToolFirst() { return g_tools; }
KLToolInstance* KLToolRuns() { return g_runs; }
