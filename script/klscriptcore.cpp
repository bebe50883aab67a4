// What both script engines share: the allocator with its hooks, the engine
// lock, message text, types, variables, environments, the value stack and
// the lifetime of values.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "klscriptint.h"
#include "klscriptnames.h"
#include "core/klcore.h"

const char* const KL_MSG_PREFIX = "Script interpretator: ";

KLScriptType* klTypeInteger;
KLScriptType* klTypeFloat;
KLScriptType* klTypeString;
KLScriptType* klTypeChar;
KLScriptType* klTypeCharPtr;
KLScriptType* klTypeWord;
KLScriptType* klTypeWordPtr;
KLScriptType* klTypeUnsigned;
KLScriptType* klTypeDouble;
KLScriptType* klTypeUnistring;
KLScriptType* klTypeAddress;

// Hooks bound by scripts (KLScriptBindHooks); read without the lock by the
// allocator, so they are atomic.
std::atomic<KLScriptMallocFn> klHookMalloc{nullptr};
std::atomic<KLScriptFreeFn> klHookFree{nullptr};

namespace {

// Global lists, guarded by the engine lock.
KLScriptType* gTypes;
KLScriptType* gTypesTail;
KLScriptVariable* gVars;
KLScriptEnvironment* gEnvs;
// Local types of finished runs. A global variable or function may still refer
// to one, so they are kept for the process.
KLScriptType* gRetiredTypes;

std::recursive_mutex& engineLock()
{
  static std::recursive_mutex lock;
  return lock;
}

// Depth of the engine lock on this thread (see KLScriptLockEnter).
thread_local int32_t tLockDepth;
// What waits for this thread's outermost run to let go (KLScriptWhenUnlocked).
thread_local std::vector<std::function<void()>> tWhenUnlocked;

// Inside a run the lock is held already: entering again is a count.
struct Guard {
  Guard()
  {
    if (tLockDepth > 0)
      ++tLockDepth;
    else
      KLScriptLockEnter();
  }
  ~Guard()
  {
    if (tLockDepth > 1)
      --tLockDepth;
    else
      KLScriptLockLeave();
  }
};

// Every block of KLScriptMalloc starts with this header, so that a block is
// always released by the deallocator that belongs to its allocator, even when
// the Malloc and Free hooks change while texts are alive.
// A block an untrusted run allocated under a budget records its size, so
// that freeing it gives the bytes back.
struct BlockHead {
  KLScriptFreeFn freeFn;
  uint64_t tag;
  uint64_t counted;
  uint64_t reserved;
};
static_assert(sizeof(BlockHead) == 32, "block header keeps 16-byte alignment");
constexpr uint64_t kTagHeap = 0x4B4C534D48454150ULL;
constexpr uint64_t kTagHook = 0x4B4C534D484F4F4BULL;


KLScriptType* newType(const char* name, uint32_t kind, KLScriptType* base, uint32_t size)
{
  auto* t = static_cast<KLScriptType*>(calloc(1, sizeof(KLScriptType)));
  if (!t)
    return nullptr;
  if (name && !(t->name = KLScriptDupName(name, -1))) {
    free(t);
    return nullptr;
  }
  t->kind = kind;
  t->base = base;
  t->size = size;
  return t;
}

void freeType(KLScriptType* t)
{
  KLScriptMembersFree(t->members);
  free(t->name);
  free(t);
}

bool isNativeFunction(const KLScriptVariable* v)
{
  return v->type && v->type->kind == KL_TYPE_FUNCTION && !v->scriptDefined &&
         v->value.fn.tag != KL_SCRIPT_BODY_TAG && v->value.p;
}

// The n-th parameter type of a function type.
KLScriptType* paramType(const KLScriptType* fn, uint32_t n)
{
  KLScriptMember* m = fn->members;
  for (uint32_t i = 0; m && i < n; ++i)
    m = m->next;
  return m ? m->type : nullptr;
}

KLScriptVariable** listOf(KLScriptState* st, KLScriptVariable* var)
{
  KLScriptVariable** lists[4] = {st ? &st->funcLocals : nullptr, st ? &st->runLocals : nullptr,
                                 st && st->env ? &st->env->vars : nullptr, &gVars};
  for (KLScriptVariable** l : lists)
    if (l)
      for (KLScriptVariable** p = l; *p; p = &(*p)->next)
        if (*p == var)
          return p;
  for (KLScriptEnvironment* e = gEnvs; e; e = e->next)
    for (KLScriptVariable** p = &e->vars; *p; p = &(*p)->next)
      if (*p == var)
        return p;
  return nullptr;
}

void callDeleteValue(KLScriptState* st, KLScriptVariable* fn, KLScriptValue* slot)
{
  KLScriptFrame dummy{};
  KLScriptFrame* frame = st && st->frame ? st->frame : &dummy;
  reinterpret_cast<KLScriptDeleteFn>(fn->value.p)(frame, slot);
}

}  // namespace

char* KLScriptDupName(const char* name, int length)
{
  size_t n = length < 0 ? strlen(name) : size_t(length);
  char* s = static_cast<char*>(malloc(n + 1));
  if (!s)
    return nullptr;
  memcpy(s, name, n);
  s[n] = 0;
  return s;
}

bool KLScriptNameIs(const char* have, const char* name, int length)
{
  if (!have)
    return false;
  if (length < 0)
    return strcmp(have, name) == 0;
  // Lists of names are walked with this: most differ in the first letter.
  if (length > 0 && have[0] != name[0])
    return false;
  return strncmp(have, name, size_t(length)) == 0 && have[length] == 0;
}


// ---------------------------------------------------------------------------
// Allocator and lock

namespace {

void* allocBlock(size_t size, bool counted)
{
  if (size > UINT32_MAX - sizeof(BlockHead))
    return nullptr;
  counted = counted && klBudget && KLScriptUntrustedActive();
  if (counted && !KLScriptBudgetTake(int64_t(size)))
    return nullptr;
  BlockHead head{};
  head.counted = counted ? size : 0;
  void* block;
  if (KLScriptMallocFn m = klHookMalloc.load()) {
    block = m(uint32_t(size + sizeof(BlockHead)));
    head.freeFn = klHookFree.load();
    head.tag = kTagHook;
  } else {
    block = malloc(size + sizeof(BlockHead));
    head.tag = kTagHeap;
  }
  if (!block) {
    if (head.counted)
      KLScriptBudgetTake(-int64_t(head.counted));
    return nullptr;
  }
  memcpy(block, &head, sizeof head);
  return static_cast<char*>(block) + sizeof(BlockHead);
}

} // namespace

void* KLScriptMalloc(size_t size)
{
  return allocBlock(size, true);
}

void KLScriptFreeMem(void* p)
{
  if (!p)
    return;
  void* block = static_cast<char*>(p) - sizeof(BlockHead);
  BlockHead head;
  memcpy(&head, block, sizeof head);
  if (head.counted && (head.tag == kTagHeap || head.tag == kTagHook))
    KLScriptBudgetTake(-int64_t(head.counted));
  if (head.tag == kTagHeap)
    free(block);
  else if (head.tag == kTagHook && head.freeFn)
    head.freeFn(block);
  // A hook block without a Free hook, or a foreign block, is left alone.
}

char* KLScriptStrDup(const char* text)
{
  if (!text)
    return nullptr;
  size_t n = strlen(text);
  char* s = static_cast<char*>(KLScriptMalloc(n + 1));
  if (s)
    memcpy(s, text, n + 1);
  return s;
}

// Lock order (see KLLock): the model lock is always taken before the engine
// lock, so taking the engine lock takes the model lock first. A run enters
// both once; the lookups, pushes and copies inside it enter again on the
// same thread, which then costs a count rather than two mutex operations.
void KLScriptLockEnter()
{
  if (tLockDepth++ > 0)
    return;
  KLLock();
  engineLock().lock();
}

void KLScriptLockLeave()
{
  if (--tLockDepth > 0)
    return;
  engineLock().unlock();
  KLUnlock();
  // What runs here may start runs of its own, which queue afresh.
  while (tLockDepth == 0 && !tWhenUnlocked.empty()) {
    std::vector<std::function<void()>> due;
    due.swap(tWhenUnlocked);
    for (auto& fn : due)
      fn();
  }
}

void KLScriptWhenUnlocked(std::function<void()> fn)
{
  if (!fn)
    return;
  if (tLockDepth > 0)
    tWhenUnlocked.push_back(std::move(fn));
  else
    fn();
}

void KLScriptResultGiveText(KLScriptResult* result, char* text)
{
  memcpy(result->Value, &text, sizeof text);
  result->Reserved = KL_SCRIPT_RESULT_GIVEN;
}

// ---------------------------------------------------------------------------
// Messages

namespace {

// Appends one line, growing the text geometrically so that many lines cost
// linear time.
int appendMessage(KLScriptState* st, const char* line, bool always)
{
  const char* sep = st->separator ? st->separator : "\n";
  if (!st->message)
    st->messageLength = st->messageCapacity = 0;
  const size_t old = st->messageLength;
  const size_t sepLen = old ? strlen(sep) : 0;
  const size_t add = strlen(line);
  if (!always && old + sepLen + add > KL_SCRIPT_MESSAGES_MAX)
    return 0;
  const size_t need = old + sepLen + add + 1;
  if (need > st->messageCapacity) {
    const size_t cap = need < 256 ? 256 : need + need / 2;
    // Messages are the run's report, not its work: never counted.
    char* text = static_cast<char*>(allocBlock(cap, false));
    if (!text)
      return 0;
    if (old)
      memcpy(text, st->message, old);
    KLScriptFreeMem(st->message);
    st->message = text;
    st->messageCapacity = cap;
  }
  memcpy(st->message + old, sep, sepLen);
  memcpy(st->message + old + sepLen, line, add + 1);
  st->messageLength = old + sepLen + add;
  return 1;
}

} // namespace

int KLScriptErrorV(KLScriptState* st, const char* format, va_list args)
{
  char buf[300];
  vsnprintf(buf, sizeof buf, format, args);
  return appendMessage(st, buf, false);
}

int KLScriptNote(KLScriptState* st, const char* text)
{
  return appendMessage(st, text, true);
}

int KLScriptError(KLScriptState* st, const char* format, ...)
{
  va_list args;
  va_start(args, format);
  int r = KLScriptErrorV(st, format, args);
  va_end(args);
  return r;
}

void KLScriptMsg(KLScriptState* st, const char* msg)
{
  KLScriptError(st, "%s%s", KL_MSG_PREFIX, msg);
}

void KLScriptMsgDot(KLScriptState* st, const char* msg)
{
  KLScriptError(st, "%s%s.", KL_MSG_PREFIX, msg);
}

void KLScriptMsgLine(KLScriptState* st, const char* msg, int32_t line)
{
  KLScriptError(st, "%s%s (%s %d)", KL_MSG_PREFIX, msg, "line", line);
}

void KLScriptMsgLineDot(KLScriptState* st, const char* msg, int32_t line)
{
  KLScriptError(st, "%s%s (%s %d).", KL_MSG_PREFIX, msg, "line", line);
}

void KLScriptMsgDotLine(KLScriptState* st, const char* msg, int32_t line)
{
  KLScriptError(st, "%s%s. (%s %d)", KL_MSG_PREFIX, msg, "line", line);
}

void KLScriptMsgName(KLScriptState* st, const char* msg, const char* name, int length)
{
  if (length < 0)
    length = int(strlen(name));
  KLScriptError(st, "%s%s '%.*s'", KL_MSG_PREFIX, msg, length, name);
}

void KLScriptMsgNameDot(KLScriptState* st, const char* msg, const char* name, int length)
{
  if (length < 0)
    length = int(strlen(name));
  KLScriptError(st, "%s%s '%.*s'.", KL_MSG_PREFIX, msg, length, name);
}

void KLScriptMsgDots(KLScriptState* st, const char* msg)
{
  KLScriptError(st, "%s%s...", KL_MSG_PREFIX, msg);
}

void KLScriptMsgNameLine(KLScriptState* st, const char* msg, const char* name, int32_t line)
{
  KLScriptError(st, "%s%s '%s' (%s %d)", KL_MSG_PREFIX, msg, name, "line", line);
}

// ---------------------------------------------------------------------------
// Types

int KLScriptTypesInit()
{
  Guard g;
  if (klTypeInteger)
    return 1;
  struct Def {
    const char* name;
    uint32_t size;
    KLScriptType** slot;
  };
  // Pointer-sized values (texts, addresses) take 8 bytes.
  const Def defs[] = {
      {"integer", 4, &klTypeInteger}, {"float", 4, &klTypeFloat},     {"string", 8, &klTypeString},
      {"char", 1, &klTypeChar},       {"char ptr", 8, &klTypeCharPtr}, {"word", 2, &klTypeWord},
      {"word ptr", 8, &klTypeWordPtr}, {"unsigned", 4, &klTypeUnsigned}, {"double", 8, &klTypeDouble},
      {"unistring", 8, &klTypeUnistring}, {"address", 8, &klTypeAddress},
  };
  KLScriptType* made[sizeof defs / sizeof defs[0]] = {};
  size_t i = 0;
  for (const Def& d : defs) {
    bool ptr = d.slot == &klTypeCharPtr || d.slot == &klTypeWordPtr;
    KLScriptType* t = newType(d.name, ptr ? KL_TYPE_POINTER : KL_TYPE_BASE, ptr ? made[i - 1] : nullptr,
                              d.size);
    if (!t) {
      for (size_t k = 0; k < i; ++k)
        freeType(made[k]);
      return 0;
    }
    t->flags = KL_TYPE_GLOBAL;
    made[i++] = t;
  }
  for (size_t k = 0; k < i; ++k) {
    *defs[k].slot = made[k];
    KLScriptTypeAddGlobal(made[k]);
  }
  return 1;
}

bool KLScriptTypesReady()
{
  Guard g;
  return klTypeInteger != nullptr;
}

KLScriptType* KLScriptGlobalTypes()
{
  return gTypes;
}

KLScriptVariable* KLScriptGlobalVars()
{
  return gVars;
}

KLScriptVariable** KLScriptGlobalVarList()
{
  return &gVars;
}

std::atomic<uint32_t> klTypesGen{1};

void KLScriptTypeAddGlobal(KLScriptType* t)
{
  Guard g;
  ++klTypesGen;
  t->flags |= KL_TYPE_GLOBAL;
  t->next = nullptr;
  if (gTypesTail)
    gTypesTail->next = t;
  else
    gTypes = t;
  gTypesTail = t;
}

void KLScriptTypeAddLocal(KLScriptState* st, KLScriptType* t)
{
  ++klTypesGen;
  t->flags &= ~KL_TYPE_GLOBAL;
  t->next = st->localTypes;
  st->localTypes = t;
}

KLScriptType* KLScriptTypeNew(KLScriptState* st, const char* name, uint32_t kind)
{
  KLScriptType* t = newType(name, kind, nullptr, 0);
  if (t)
    KLScriptTypeAddLocal(st, t);
  return t;
}

namespace {

std::string_view nameView(const char* name, int length)
{
  return length < 0 ? std::string_view(name) : std::string_view(name, size_t(length));
}

// The global types by name, the first of each name in list order. Global
// types are only ever appended (and named before anything looks them up), so
// the index is made again whenever the list has grown.
struct TypeIndex {
  std::unordered_map<std::string_view, KLScriptType*> byName;
  // Most names asked for are no type: a first letter and length that no
  // type has answers without hashing.
  uint64_t lengths[256] = {};
  KLScriptType* tail = nullptr;
};

uint64_t lengthBit(size_t n)
{
  return uint64_t(1) << (n < 63 ? n : 63);
}

KLScriptType* findGlobalType(std::string_view name)
{
  static TypeIndex index;
  if (index.tail != gTypesTail) {
    index.byName.clear();
    memset(index.lengths, 0, sizeof index.lengths);
    for (KLScriptType* t = gTypes; t; t = t->next)
      if (t->name) {
        index.byName.emplace(t->name, t);
        index.lengths[uint8_t(t->name[0])] |= lengthBit(strlen(t->name));
      }
    index.tail = gTypesTail;
  }
  if (name.empty() || !(index.lengths[uint8_t(name[0])] & lengthBit(name.size())))
    return nullptr;
  auto it = index.byName.find(name);
  return it == index.byName.end() ? nullptr : it->second;
}

}  // namespace

KLScriptType* KLScriptTypeFind(KLScriptState* st, const char* name, int length)
{
  if (st)
    for (KLScriptType* t = st->localTypes; t; t = t->next)
      if (KLScriptNameIs(t->name, name, length))
        return t;
  {
    Guard g;
    if (KLScriptType* t = findGlobalType(nameView(name, length)))
      return t;
  }
  if (KLScriptNameIs("int", name, length))
    return klTypeInteger;
  return nullptr;
}

static void placeNewType(KLScriptState* st, KLScriptType* t, bool global)
{
  if (global)
    KLScriptTypeAddGlobal(t);
  else
    KLScriptTypeAddLocal(st, t);
}

KLScriptType* KLScriptTypeDerive(KLScriptState* st, KLScriptType* type, uint32_t kind, int fresh)
{
  if (!fresh && kind == KL_TYPE_POINTER) {
    for (KLScriptType* t = st ? st->localTypes : nullptr; t; t = t->next)
      if (t->kind == KL_TYPE_POINTER && t->base == type && !t->name)
        return t;
    Guard g;
    for (KLScriptType* t = gTypes; t; t = t->next)
      if (t->kind == KL_TYPE_POINTER && t->base == type && !t->name)
        return t;
  }
  uint32_t size = kind == KL_TYPE_POINTER ? uint32_t(sizeof(void*)) : type->size;
  KLScriptType* t = newType(nullptr, kind, type, size);
  if (!t)
    return nullptr;
  placeNewType(st, t, KLScriptTypeIsGlobal(type));
  return t;
}

KLScriptType* KLScriptTypeArray(KLScriptState* st, KLScriptType* element, uint32_t count)
{
  for (KLScriptType* t = st ? st->localTypes : nullptr; t; t = t->next)
    if (t->kind == KL_TYPE_ARRAY && t->base == element && t->count == count && !t->name)
      return t;
  {
    Guard g;
    for (KLScriptType* t = gTypes; t; t = t->next)
      if (t->kind == KL_TYPE_ARRAY && t->base == element && t->count == count && !t->name)
        return t;
  }
  uint64_t size = uint64_t(element->size) * count;
  if (size > UINT32_MAX)
    return nullptr;
  KLScriptType* t = newType(nullptr, KL_TYPE_ARRAY, element, uint32_t(size));
  if (!t)
    return nullptr;
  t->count = count;
  placeNewType(st, t, KLScriptTypeIsGlobal(element));
  return t;
}

static bool sameParams(const KLScriptMember* a, const KLScriptMember* b)
{
  for (; a && b; a = a->next, b = b->next)
    if (a->type != b->type || !KLScriptNameIs(a->name, b->name ? b->name : "", -1) ||
        !KLScriptNameIs(b->name, a->name ? a->name : "", -1))
      return false;
  return !a && !b;
}

KLScriptType* KLScriptTypeFunction(KLScriptState* st, KLScriptType* result, KLScriptMember* params,
                                   bool variadic)
{
  uint32_t flags = variadic ? KL_TYPE_VARIADIC : 0;
  {
    Guard g;
    for (KLScriptType* t = gTypes; t; t = t->next)
      if (t->kind == KL_TYPE_FUNCTION && !t->name && t->base == result &&
          (t->flags & KL_TYPE_VARIADIC) == flags && sameParams(t->members, params)) {
        KLScriptMembersFree(params);
        return t;
      }
  }
  KLScriptType* t = newType(nullptr, KL_TYPE_FUNCTION, result, uint32_t(sizeof(void*)));
  if (!t) {
    KLScriptMembersFree(params);
    return nullptr;
  }
  t->flags = flags;
  t->members = params;
  uint32_t n = 0;
  bool global = !result || KLScriptTypeIsGlobal(result);
  for (KLScriptMember* m = params; m; m = m->next, ++n)
    global = global && KLScriptTypeIsGlobal(m->type);
  t->count = n;
  placeNewType(st, t, global);
  return t;
}

KLScriptType* KLScriptTypeIntern(KLScriptState* st, KLScriptType* t)
{
  // t is a node of no list; the equal known node replaces it.
  switch (t->kind) {
  case KL_TYPE_POINTER: {
    KLScriptType* r = KLScriptTypeDerive(st, t->base, KL_TYPE_POINTER, 0);
    freeType(t);
    return r;
  }
  case KL_TYPE_ARRAY: {
    KLScriptType* r = KLScriptTypeArray(st, t->base, t->count);
    freeType(t);
    return r;
  }
  case KL_TYPE_FUNCTION: {
    KLScriptType* r = KLScriptTypeFunction(st, t->base, t->members, t->flags & KL_TYPE_VARIADIC);
    t->members = nullptr;
    freeType(t);
    return r;
  }
  default:
    placeNewType(st, t, KLScriptTypeAllGlobal(t));
    return t;
  }
}

bool KLScriptTypeIsGlobal(const KLScriptType* t)
{
  return t && (t->flags & KL_TYPE_GLOBAL);
}

bool KLScriptTypeIsKnown(KLScriptState* st, const KLScriptType* t)
{
  if (KLScriptTypeIsGlobal(t))
    return true;
  for (KLScriptType* l = st->localTypes; l; l = l->next)
    if (l == t)
      return true;
  return false;
}

bool KLScriptTypeAllGlobal(const KLScriptType* t)
{
  if (t->base && !KLScriptTypeIsGlobal(t->base))
    return false;
  for (KLScriptMember* m = t->members; m; m = m->next)
    if (m->type && !KLScriptTypeIsGlobal(m->type))
      return false;
  return true;
}

KLScriptType* KLScriptTypeResolve(KLScriptType* t)
{
  for (int guard = 0; t && t->kind == KL_TYPE_ALIAS && guard < 64; ++guard)
    t = t->base;
  return t;
}

bool KLScriptTypeIsPointer(const KLScriptType* t)
{
  const KLScriptType* r = KLScriptTypeResolve(const_cast<KLScriptType*>(t));
  return r && r->kind == KL_TYPE_POINTER;
}

KLScriptType* KLScriptTypePointee(const KLScriptType* t)
{
  KLScriptType* r = KLScriptTypeResolve(const_cast<KLScriptType*>(t));
  return r && r->kind == KL_TYPE_POINTER ? r->base : nullptr;
}

bool KLScriptTypeIndirect(const KLScriptType* t)
{
  const KLScriptType* r = KLScriptTypeResolve(const_cast<KLScriptType*>(t));
  if (!r)
    return false;
  return r->kind == KL_TYPE_ARRAY || (r->kind == KL_TYPE_STRUCT && r->size > 16);
}

bool KLScriptTypeWide(const KLScriptType* t)
{
  return t && (t == klTypeString || t == klTypeUnistring || t == klTypeAddress ||
               t->kind == KL_TYPE_POINTER || t->kind == KL_TYPE_FUNCTION);
}

const char* KLScriptTypeName(const KLScriptType* t)
{
  if (!t)
    return "anytype";
  if (t->name)
    return t->name;
  // Anonymous types are spelled from their parts.
  thread_local char ring[4][128];
  thread_local int next;
  char* buf = ring[next++ & 3];
  switch (t->kind) {
  case KL_TYPE_POINTER:
    snprintf(buf, 128, "%s *", KLScriptTypeName(t->base));
    break;
  case KL_TYPE_ARRAY:
    snprintf(buf, 128, "%s [%u]", KLScriptTypeName(t->base), t->count);
    break;
  case KL_TYPE_FUNCTION:
    snprintf(buf, 128, "%s ()", KLScriptTypeName(t->base));
    break;
  case KL_TYPE_STRUCT:
    snprintf(buf, 128, "struct");
    break;
  default:
    snprintf(buf, 128, "???");
    break;
  }
  return buf;
}

// ---------------------------------------------------------------------------
// Special functions: natively bound global functions found by name and by the
// exact types of their parameters.

template <typename Match>
static KLScriptVariable* findGlobalNative(Match match)
{
  Guard g;
  for (KLScriptVariable* v = gVars; v; v = v->next)
    if (isNativeFunction(v) && match(v))
      return v;
  return nullptr;
}

std::atomic<uint32_t> klSpecialsGen{1};

void KLScriptSpecialsChanged()
{
  ++klSpecialsGen;
}

static KLScriptVariable* scanDeleteValue(KLScriptType* type)
{
  return findGlobalNative([&](KLScriptVariable* v) {
    return !strcmp(v->name, "DeleteValue") && v->type->count == 1 && paramType(v->type, 0) == type;
  });
}

static KLScriptVariable* scanConversion(KLScriptType* target, KLScriptType* source)
{
  return findGlobalNative([&](KLScriptVariable* v) {
    return !strcmp(v->name, "Conversion") && v->type->base == target && v->type->count == 1 &&
           paramType(v->type, 0) == source;
  });
}

// Values are destroyed and copied all the time, so a type remembers its
// DeleteValue and its own Conversion until the global functions change.
static void refreshSpecials(KLScriptType* type)
{
  uint32_t gen = klSpecialsGen.load();
  bool stale = type->specialsGen != gen ||
               (type->specialDelete && !isNativeFunction(type->specialDelete)) ||
               (type->specialCopy && !isNativeFunction(type->specialCopy));
  if (stale) {
    type->specialDelete = scanDeleteValue(type);
    type->specialCopy = scanConversion(type, type);
    type->specialsGen = gen;
  }
}

KLScriptVariable* KLScriptFindDeleteValue(KLScriptType* type)
{
  Guard g;
  refreshSpecials(type);
  return type->specialDelete;
}

KLScriptVariable* KLScriptFindConversion(KLScriptType* target, KLScriptType* source)
{
  if (target == source) {
    Guard g;
    refreshSpecials(target);
    return target->specialCopy;
  }
  return scanConversion(target, source);
}

KLScriptVariable* KLScriptFindIndexAccess(KLScriptType* type)
{
  return findGlobalNative([&](KLScriptVariable* v) {
    return !strcmp(v->name, "IndexAccess") && v->type->count == 2 && paramType(v->type, 0) == type &&
           paramType(v->type, 1) == klTypeUnsigned;
  });
}

KLScriptVariable* KLScriptFindFieldAccess(KLScriptType* type)
{
  return findGlobalNative([&](KLScriptVariable* v) {
    return !strcmp(v->name, "FieldAccess") && v->type->count == 2 && paramType(v->type, 0) == type &&
           paramType(v->type, 1) == klTypeString;
  });
}

KLScriptVariable* KLScriptFindMember(const char* name, int length, KLScriptType* type)
{
  if (KLScriptNameIs("DeleteValue", name, length) || KLScriptNameIs("Conversion", name, length))
    return nullptr;
  return findGlobalNative([&](KLScriptVariable* v) {
    return KLScriptNameIs(v->name, name, length) && v->type->count == 1 && paramType(v->type, 0) == type;
  });
}

// Every identifier the executor meets is asked for, so the natives without
// parameters are indexed by name (the first of each name in list order),
// made again whenever the global functions change.
KLScriptVariable* KLScriptFindParameterless(const char* name, int length)
{
  static std::unordered_map<std::string_view, KLScriptVariable*> index;
  static uint32_t indexGen;
  Guard g;
  const uint32_t gen = klSpecialsGen.load();
  if (indexGen != gen) {
    index.clear();
    for (KLScriptVariable* v = gVars; v; v = v->next)
      if (isNativeFunction(v) && v->name && v->type->count == 0 && !(v->type->flags & KL_TYPE_VARIADIC) &&
          strcmp(v->name, "Conversion") != 0)
        index.emplace(v->name, v);
    indexGen = gen;
  }
  auto it = index.find(nameView(name, length));
  if (it == index.end())
    return nullptr;
  if (isNativeFunction(it->second))
    return it->second;
  // A value changed behind the index's back: the list has the last word.
  return findGlobalNative([&](KLScriptVariable* v) {
    return KLScriptNameIs(v->name, name, length) && v->type->count == 0 &&
           !(v->type->flags & KL_TYPE_VARIADIC) && strcmp(v->name, "Conversion") != 0;
  });
}

// ---------------------------------------------------------------------------
// Values

// Answers only on a thread inside a run (which holds the engine lock, so the
// remembered specials cannot change under it).
static inline bool plainValue(const KLScriptType* type)
{
  return tLockDepth > 0 && KLScriptPlainValue(type);
}

void KLScriptLoad(KLScriptType* type, const void* place, KLScriptValue* slot)
{
  *slot = KLScriptValue{};
  if (KLScriptTypeIndirect(type))
    slot->p = const_cast<void*>(place);
  else
    memcpy(slot, place, type->size > 16 ? 16 : type->size);
}

void* KLScriptSlotData(KLScriptType* type, KLScriptValue* slot)
{
  return KLScriptTypeIndirect(type) ? slot->p : slot;
}

static void destroyMembers(KLScriptState* st, KLScriptType* t, char* data);

void KLScriptPlaceDestroy(KLScriptState* st, KLScriptType* type, void* place)
{
  if (!place || !type)
    return;
  if (type == klTypeString || type == klTypeUnistring) {
    void* text;
    memcpy(&text, place, sizeof text);
    KLScriptFreeMem(text);
    memset(place, 0, sizeof text);
    return;
  }
  if (KLScriptVariable* del = KLScriptFindDeleteValue(type)) {
    KLScriptValue tmp;
    KLScriptLoad(type, place, &tmp);
    callDeleteValue(st, del, &tmp);
    return;
  }
  switch (type->kind) {
  case KL_TYPE_ALIAS:
    KLScriptPlaceDestroy(st, type->base, place);
    break;
  case KL_TYPE_ARRAY:
    for (uint32_t i = 0; i < type->count && type->base->size; ++i)
      KLScriptPlaceDestroy(st, type->base, static_cast<char*>(place) + size_t(i) * type->base->size);
    break;
  case KL_TYPE_STRUCT:
    destroyMembers(st, type, static_cast<char*>(place));
    break;
  default:
    break;
  }
}

static void destroyMembers(KLScriptState* st, KLScriptType* t, char* data)
{
  size_t off = 0;
  for (KLScriptMember* m = t->members; m; m = m->next) {
    KLScriptPlaceDestroy(st, m->type, data + off);
    off += m->type ? m->type->size : 0;
  }
}

void KLScriptValueDestroy(KLScriptState* st, KLScriptType* type, KLScriptValue* slot)
{
  if (!type || plainValue(type))
    return;
  if (type == klTypeString || type == klTypeUnistring) {
    KLScriptFreeMem(slot->p);
    slot->p = nullptr;
    return;
  }
  if (KLScriptVariable* del = KLScriptFindDeleteValue(type)) {
    callDeleteValue(st, del, slot);
    return;
  }
  KLScriptType* r = KLScriptTypeResolve(type);
  if (r && r != type && (r == klTypeString || r == klTypeUnistring || KLScriptFindDeleteValue(r))) {
    KLScriptValueDestroy(st, r, slot);
    return;
  }
  if (KLScriptTypeIndirect(type)) {
    KLScriptPlaceDestroy(st, r, slot->p);
    free(slot->p);
    *slot = KLScriptValue{};
    return;
  }
  if (r && r->kind == KL_TYPE_STRUCT)
    destroyMembers(st, r, reinterpret_cast<char*>(slot));
}

// A zero value of a type: indirect types get zeroed storage.
static int zeroValue(KLScriptType* type, KLScriptValue* slot)
{
  *slot = KLScriptValue{};
  if (KLScriptTypeIndirect(type)) {
    slot->p = KLScriptStorageNew(nullptr, type->size);
    return slot->p != nullptr;
  }
  return 1;
}

static char16_t* dup16(const char16_t* s)
{
  if (!s)
    return nullptr;
  size_t n = 0;
  while (s[n])
    ++n;
  auto* d = static_cast<char16_t*>(KLScriptMalloc((n + 1) * sizeof(char16_t)));
  if (d)
    memcpy(d, s, (n + 1) * sizeof(char16_t));
  return d;
}

int KLScriptCopy(KLScriptState* st, KLScriptType* type, KLScriptValue* dest, const KLScriptValue* src)
{
  if (plainValue(type)) {
    *dest = *src;
    return 1;
  }
  *dest = KLScriptValue{};
  // A type that releases its values (DeleteValue) is copied only by its own
  // Conversion, so that every copy that dies owns what it releases.
  if (KLScriptFindConversion(type, type))
    return KLScriptConvert(st, dest, type, src, type);
  if (KLScriptFindDeleteValue(type))
    return 0;
  if (type == klTypeString) {
    dest->s = KLScriptStrDup(src->s);
    return !src->s || dest->s;
  }
  if (type == klTypeUnistring) {
    dest->us = dup16(src->us);
    return !src->us || dest->us;
  }
  if (type->kind == KL_TYPE_BASE || type->kind == KL_TYPE_POINTER || type->kind == KL_TYPE_FUNCTION) {
    *dest = *src;
    return 1;
  }
  return KLScriptConvert(st, dest, type, src, type);
}

// ---------------------------------------------------------------------------
// The value stack

static KLScriptStackEntry* pushEntry(KLScriptState* st)
{
  if (st->count >= st->capacity) {
    // Grown geometrically: a run that leaves values behind on every pass
    // costs linear time, and its growth counts against its budget.
    if (st->capacity > INT32_MAX / 2)
      return nullptr;
    int32_t cap = st->capacity < 256 ? 256 : st->capacity * 2;
    const size_t grow = sizeof(KLScriptStackEntry) * size_t(cap - st->capacity);
    if (!st->trusted && !KLScriptBudgetTake(int64_t(grow)))
      return nullptr;
    auto* s = static_cast<KLScriptStackEntry*>(malloc(sizeof(KLScriptStackEntry) * size_t(cap)));
    if (!s) {
      KLScriptError(st, "%s", "Memory allocation error");
      return nullptr;
    }
    if (st->count)
      memcpy(s, st->stack, sizeof(KLScriptStackEntry) * size_t(st->count));
    free(st->stack);
    st->stack = s;
    st->capacity = cap;
  }
  KLScriptStackEntry* e = &st->stack[st->count++];
  KLScriptEntryZero(e);
  return e;
}

int KLScriptPush(KLScriptState* st, KLScriptType* type, const KLScriptValue* from, uint32_t kind)
{
  // The value may live in the stack array, which can move when it grows.
  KLScriptValue local{};
  if (from)
    local = *from;
  const KLScriptValue* value = &local;
  KLScriptStackEntry* e = pushEntry(st);
  if (!e)
    return 0;
  e->type = type;
  e->kind = kind;
  switch (kind) {
  case KL_ENTRY_VALUE:
  case KL_ENTRY_REFERENCE: {
    if (type && type->kind == KL_TYPE_ARRAY) {
      // Arrays are pushed as a pointer to their first element.
      KLScriptType* p = KLScriptTypeDerive(st, type->base, KL_TYPE_POINTER, 0);
      if (!p) {
        --st->count;
        KLScriptMsg(st, "Memory allocation error");
        return 0;
      }
      e->type = p;
      e->kind = KL_ENTRY_VALUE;
      e->value.p = value->p;
      return 1;
    }
    if (!type)
      return 1;
    if (!KLScriptCopy(st, type, &e->value, value)) {
      KLScriptError(st, "%s Don't know how to copy %d type value.", KL_MSG_PREFIX, int(type->kind));
      if (!zeroValue(type, &e->value)) {
        --st->count;
        return 0;
      }
    }
    return 1;
  }
  case KL_ENTRY_TYPE:
    e->value.u = KL_OP_CAST;
    return 1;
  default:
    e->value = *value;
    return 1;
  }
}

int KLScriptPushAt(KLScriptState* st, KLScriptType* type, const KLScriptValue* value, uint32_t kind,
                   int32_t position)
{
  if (!KLScriptPush(st, type, value, kind))
    return 0;
  if (position < 0 || position >= st->count - 1)
    return 1;
  KLScriptStackEntry e = st->stack[st->count - 1];
  memmove(&st->stack[position + 1], &st->stack[position],
          sizeof(KLScriptStackEntry) * size_t(st->count - 1 - position));
  st->stack[position] = e;
  return 1;
}

// Operators and names own nothing: their entries are written in place.
int KLScriptPushOp(KLScriptState* st, uint32_t op)
{
  KLScriptStackEntry* e = pushEntry(st);
  if (!e)
    return 0;
  e->kind = KL_ENTRY_OPERATOR;
  e->value.u = op;
  return 1;
}

int KLScriptPushName(KLScriptState* st, const char* name, uint32_t length)
{
  KLScriptStackEntry* e = pushEntry(st);
  if (!e)
    return 0;
  e->kind = KL_ENTRY_NAME;
  e->value.p = const_cast<char*>(name);
  e->nameLength = length;
  return 1;
}

int KLScriptPushReference(KLScriptState* st, KLScriptType* type, void* place, uintptr_t slotAddress,
                          bool owned, KLScriptVariable* var)
{
  KLScriptValue view;
  KLScriptLoad(type, place, &view);
  if (type->kind == KL_TYPE_ARRAY)
    return KLScriptPush(st, type, &view, KL_ENTRY_VALUE);
  if (!KLScriptPush(st, type, &view, KL_ENTRY_REFERENCE))
    return 0;
  KLScriptStackEntry* e = &st->stack[st->count - 1];
  e->address = reinterpret_cast<uintptr_t>(place);
  e->slotAddress = slotAddress;
  e->owned = owned;
  e->var = var;
  return 1;
}

void KLScriptEntryClear(KLScriptState* st, KLScriptStackEntry* e)
{
  switch (e->kind) {
  case KL_ENTRY_VALUE:
  case KL_ENTRY_REFERENCE:
    if (e->type && !plainValue(e->type))
      KLScriptValueDestroy(st, e->type, &e->value);
    break;
  case KL_ENTRY_DECLARATOR:
    KLScriptDeclaratorFree(static_cast<KLScriptDeclRecord*>(e->value.p));
    break;
  case KL_ENTRY_PARAMS:
    KLScriptMembersFree(static_cast<KLScriptMember*>(e->value.p));
    break;
  default:
    break;
  }
  KLScriptEntryZero(e);
}

void KLScriptPop(KLScriptState* st, int32_t position)
{
  if (position < 0 || position >= st->count)
    return;
  KLScriptEntryClear(st, &st->stack[position]);
  if (position == st->count - 1) {
    --st->count;
    return;
  }
  memmove(&st->stack[position], &st->stack[position + 1],
          sizeof(KLScriptStackEntry) * size_t(st->count - 1 - position));
  --st->count;
}

void KLScriptPopTo(KLScriptState* st, int32_t count)
{
  while (st->count > count && st->count > 0)
    KLScriptPop(st, st->count - 1);
}

// ---------------------------------------------------------------------------
// Variables

KLScriptVariable* KLScriptVarNew(const char* name, int length, KLScriptType* type)
{
  auto* v = static_cast<KLScriptVariable*>(calloc(1, sizeof(KLScriptVariable)));
  if (!v)
    return nullptr;
  v->name = KLScriptDupName(name, length);
  v->type = type;
  if (!v->name || !zeroValue(type, &v->value)) {
    free(v->name);
    free(v);
    return nullptr;
  }
  return v;
}

KLScriptVariable* KLScriptVarCreate(KLScriptState* st, const char* name, KLScriptType* type, int length)
{
  KLScriptVariable* v = KLScriptVarNew(name, length, type);
  if (!v)
    return nullptr;
  Guard g;
  KLScriptVariable** list;
  if (st->globalMode)
    list = &gVars;
  else if (st->callDepth > 0)
    list = &st->funcLocals;
  else if (st->env && (KLScriptTypeIsGlobal(type) || [&] {
             for (KLScriptType* t = st->env->types; t; t = t->next)
               if (t == type)
                 return true;
             return false;
           }()))
    list = &st->env->vars;
  else
    list = &st->runLocals;
  v->next = *list;
  *list = v;
  if (list == &gVars)
    KLScriptSpecialsChanged();
  return v;
}

namespace {

// Lists up to this long are only walked: a short walk costs less than a
// hash, and most scripts have few variables.
constexpr int kIndexFrom = 32;

// Counts the variables that left a run's or an environment's list; an index
// made before the last one starts again.
std::atomic<uint32_t> gVarRemovals{0};

// The index over the global list, made again whenever the list changed (every
// change counts in the specials' generation).
void* gVarsIndex = nullptr;

// The first variable of a list with each name. The list grows only at its
// head, so bringing the index up to date adds what stands before the head
// it last saw.
struct VarIndex {
  KLScriptVariable* seen = nullptr;
  uint32_t removals = 0;    // the generation it was made in
  klscript::NameTable<KLScriptVariable*> byName;
};

void dropIndex(void** slot)
{
  delete static_cast<VarIndex*>(*slot);
  *slot = nullptr;
}

// The first variable of the list with the name: the first entries walked,
// the rest through the index in *slot. A caller that has walked the first
// entries already (walked) goes to the index at once.
KLScriptVariable* findIn(KLScriptVariable* list, void** slot, const char* name, int length,
                         uint32_t generation = gVarRemovals.load(), bool walked = false)
{
  if (!walked) {
    KLScriptVariable* v = list;
    for (int n = 0; v && n < kIndexFrom; v = v->next, ++n)
      if (KLScriptNameIs(v->name, name, length))
        return v;
    if (!v)
      return nullptr;
  }
  auto* ix = static_cast<VarIndex*>(*slot);
  if (!ix)
    *slot = ix = new VarIndex;
  if (ix->removals != generation) {
    ix->byName.clear();
    ix->seen = nullptr;
    ix->removals = generation;
  }
  if (ix->seen != list) {
    // Mostly one variable was declared since: no list is made for it.
    if (list->next == ix->seen) {
      if (list->name)
        ix->byName.put(list->name, nullptr, list, true);
    } else {
      std::vector<KLScriptVariable*> fresh;
      for (KLScriptVariable* u = list; u && u != ix->seen; u = u->next)
        fresh.push_back(u);
      // The oldest of the new ones first: the newest of a name stays.
      for (auto it = fresh.rbegin(); it != fresh.rend(); ++it)
        if ((*it)->name)
          ix->byName.put((*it)->name, nullptr, *it, true);
    }
    ix->seen = list;
  }
  KLScriptVariable* const* found =
      ix->byName.find(length < 0 ? std::string_view(name) : std::string_view(name, size_t(length)));
  return found ? *found : nullptr;
}

}  // namespace

KLScriptVariable* KLScriptVarFind(KLScriptState* st, const char* name, int length)
{
  for (KLScriptVariable* v = st->funcLocals; v; v = v->next)
    if (KLScriptNameIs(v->name, name, length))
      return v;
  if (KLScriptVariable* v = findIn(st->runLocals, &st->runIndex, name, length))
    return v;
  if (st->env) {
    KLScriptVariable* v = st->env->vars;
    for (int n = 0; v && n < kIndexFrom; v = v->next, ++n)
      if (KLScriptNameIs(v->name, name, length))
        return v;
    if (v) {
      // An environment is shared between runs: its index changes under the
      // lock.
      Guard g;
      if (KLScriptVariable* found =
              findIn(st->env->vars, &st->env->varIndex, name, length, gVarRemovals.load(), true))
        return found;
    }
  }
  Guard g;
  return findIn(gVars, &gVarsIndex, name, length, uint32_t(klSpecialsGen));
}

void KLScriptVarFree(KLScriptState* st, KLScriptVariable* v)
{
  if (v->scriptDefined == 1)
    KLScriptFreeMem(v->value.fn.ptr);
  else if (v->type && v->type->kind != KL_TYPE_FUNCTION)
    KLScriptValueDestroy(st, v->type, &v->value);
  free(v->name);
  free(v);
}

void KLScriptVarDelete(KLScriptState* st, KLScriptVariable* v)
{
  {
    Guard g;
    if (KLScriptVariable** p = listOf(st, v))
      *p = v->next;
    ++gVarRemovals;
    KLScriptSpecialsChanged();
  }
  KLScriptVarFree(st, v);
}

size_t KLScriptRoom(KLScriptState* st, const void* address, bool* known)
{
  auto p = reinterpret_cast<uintptr_t>(address);
  auto within = [&](const void* start, size_t size, size_t* room) {
    auto s = reinterpret_cast<uintptr_t>(start);
    if (start && p >= s && p < s + size) {
      *room = s + size - p;
      return true;
    }
    return false;
  };
  auto search = [&](KLScriptVariable* list, size_t* room) {
    for (KLScriptVariable* v = list; v; v = v->next) {
      if (within(&v->value, sizeof v->value, room))
        return true;
      if (v->type && KLScriptTypeIndirect(v->type) && within(v->value.p, v->type->size, room))
        return true;
    }
    return false;
  };
  size_t room = 0;
  Guard g;
  *known = (st && (search(st->funcLocals, &room) || search(st->runLocals, &room) ||
                   (st->env && search(st->env->vars, &room)))) ||
           search(gVars, &room);
  return *known ? room : 0;
}

size_t KLScriptReadRoom(KLScriptState* st, const void* address)
{
  if (!st || st->trusted)
    return SIZE_MAX;
  bool known = false;
  const size_t room = KLScriptRoom(st, address, &known);
  return known ? room : SIZE_MAX;
}

namespace {

bool holdsPointer(KLScriptType* t, int depth)
{
  t = KLScriptTypeResolve(t);
  if (!t || depth > 32)
    return depth > 32;
  if (KLScriptTypeWide(t))
    return true;
  if (t->kind == KL_TYPE_ARRAY)
    return holdsPointer(t->base, depth + 1);
  if (t->kind == KL_TYPE_STRUCT)
    for (KLScriptMember* m = t->members; m; m = m->next)
      if (holdsPointer(m->type, depth + 1))
        return true;
  return false;
}

bool sameType(KLScriptType* a, KLScriptType* b)
{
  return a && b && (a == b || KLScriptTypeResolve(a) == KLScriptTypeResolve(b));
}

// Whether bytes [lo, hi) of a value of type t placed at `at` overlap a
// member holding a pointer, other than a member of type `as` at exactly lo.
bool clash(KLScriptType* t, size_t at, size_t lo, size_t hi, KLScriptType* as, int depth)
{
  if (!t || hi <= at || lo >= at + t->size)
    return false;
  if (at == lo && sameType(t, as))
    return false;
  KLScriptType* r = KLScriptTypeResolve(t);
  if (!r || depth > 32)
    return true;
  if (r->kind == KL_TYPE_ARRAY) {
    KLScriptType* e = r->base;
    if (!e || !e->size || !holdsPointer(e, depth + 1))
      return false;
    const size_t first = lo > at ? (lo - at) / e->size : 0;
    const size_t last = (hi - 1 - at) / e->size;
    for (size_t i = first; i <= last && i < r->count; ++i)
      if (clash(e, at + i * e->size, lo, hi, as, depth + 1))
        return true;
    return false;
  }
  if (r->kind == KL_TYPE_STRUCT) {
    size_t off = at;
    for (KLScriptMember* m = r->members; m && m->type; off += m->type->size, m = m->next)
      if (clash(m->type, off, lo, hi, as, depth + 1))
        return true;
    return false;
  }
  return KLScriptTypeWide(r);
}

} // namespace

bool KLScriptTypeHoldsPointer(KLScriptType* type)
{
  return holdsPointer(type, 0);
}

bool KLScriptOwnedClash(KLScriptState* st, const void* place, size_t size, KLScriptType* as)
{
  if (!st || st->trusted || !place)
    return false;
  const auto p = reinterpret_cast<uintptr_t>(place);
  const size_t n = size ? size : 1;
  auto inVar = [&](KLScriptVariable* v, bool* hit) {
    const auto slot = reinterpret_cast<uintptr_t>(&v->value);
    if (p + n > slot && p < slot + sizeof v->value) {
      *hit = true;
      if (!v->type)
        return false;
      const size_t lo = p > slot ? p - slot : 0, hi = p + n - slot;
      KLScriptType* r = KLScriptTypeResolve(v->type);
      // The slot of a function holds its address and the marks beside it;
      // the slot of an array or a large struct holds its storage's address.
      if (r && r->kind == KL_TYPE_FUNCTION)
        return !(lo == 0 && sameType(v->type, as));
      if (KLScriptTypeIndirect(v->type))
        return lo < sizeof(void*) && !(lo == 0 && sameType(v->type, as));
      return clash(v->type, 0, lo, hi, as, 0);
    }
    if (v->type && KLScriptTypeIndirect(v->type) && v->value.p) {
      const auto data = reinterpret_cast<uintptr_t>(v->value.p);
      if (p + n > data && p < data + v->type->size) {
        *hit = true;
        const size_t lo = p > data ? p - data : 0, hi = p + n - data;
        return clash(v->type, 0, lo, hi, as, 0);
      }
    }
    return false;
  };
  // A range may reach over several variables: every one it touches counts.
  auto search = [&](KLScriptVariable* list) {
    for (KLScriptVariable* v = list; v; v = v->next) {
      bool hit = false;
      if (inVar(v, &hit))
        return true;
    }
    return false;
  };
  Guard g;
  return search(st->funcLocals) || search(st->runLocals) || (st->env && search(st->env->vars)) ||
         search(gVars);
}

// ---------------------------------------------------------------------------
// Environments

KLScriptEnvironment* KLScriptEnvFind(uintptr_t key)
{
  Guard g;
  for (KLScriptEnvironment* e = gEnvs; e; e = e->next)
    if (e->key == key)
      return e;
  return nullptr;
}

KLScriptEnvironment* KLScriptEnvCreate(const char* name, uintptr_t key)
{
  auto* e = static_cast<KLScriptEnvironment*>(calloc(1, sizeof(KLScriptEnvironment)));
  if (!e)
    return nullptr;
  if (name && !(e->name = KLScriptDupName(name, -1))) {
    free(e);
    return nullptr;
  }
  e->key = key;
  Guard g;
  e->next = gEnvs;
  gEnvs = e;
  return e;
}

void KLScriptEnvFree(KLScriptEnvironment* env)
{
  Guard g;
  for (KLScriptEnvironment** p = &gEnvs; *p; p = &(*p)->next)
    if (*p == env) {
      *p = env->next;
      break;
    }
  // The values die in a state of this environment, so that DeleteValue
  // functions see it.
  KLScriptFrame frame{};
  KLScriptState st;
  KLScriptStateInit(&st, &frame);
  st.env = env;
  dropIndex(&env->varIndex);
  ++gVarRemovals;
  while (KLScriptVariable* v = env->vars) {
    env->vars = v->next;
    KLScriptVarFree(&st, v);
  }
  KLScriptStateFree(&st);
  while (KLScriptType* t = env->types) {
    env->types = t->next;
    freeType(t);
  }
  free(env->name);
  free(env);
}

int KLScriptEnvRelease(uintptr_t key)
{
  Guard g;
  KLScriptEnvironment* e = KLScriptEnvFind(key);
  if (!e)
    return 0;
  KLScriptEnvFree(e);
  return 1;
}

// ---------------------------------------------------------------------------
// Run state

void KLScriptStateInit(KLScriptState* st, KLScriptFrame* frame)
{
  memset(st, 0, sizeof *st);
  st->frame = frame;
  st->trusted = 1;
  if (frame) {
    st->separator = frame->Separator;
    st->globalsAllowed = frame->GlobalsAllowed;
  }
}

namespace {
void releaseTemp(KLScriptState* st, KLScriptTemp* t)
{
  switch (t->release) {
  case KL_TEMP_FREE:
    free(t->value.p);
    break;
  case KL_TEMP_FREEMEM:
    KLScriptFreeMem(t->value.p);
    break;
  default:
    KLScriptValueDestroy(st, t->type, &t->value);
    break;
  }
}
} // namespace

bool KLScriptTrustedNative(void* fn)
{
  if (!fn)
    return true;
  KLScriptLockEnter();
  bool found = false;
  for (KLScriptVariable* v = KLScriptGlobalVars(); v && !found; v = v->next)
    found = v->type && v->type->kind == KL_TYPE_FUNCTION && v->scriptDefined == 0 &&
            v->value.fn.tag != KL_SCRIPT_BODY_TAG && v->value.p == fn;
  KLScriptLockLeave();
  return found;
}

int KLScriptKeepTemp(KLScriptState* st, KLScriptType* type, const KLScriptValue* value, uint8_t release)
{
  auto* t = static_cast<KLScriptTemp*>(calloc(1, sizeof(KLScriptTemp)));
  KLScriptTemp local{nullptr, type, *value, release};
  if (!t) {
    releaseTemp(st, &local);
    KLScriptMsg(st, "Memory allocation error");
    return 0;
  }
  *t = local;
  t->next = st->temps;
  st->temps = t;
  return 1;
}

int KLScriptResultRelease(KLScriptState* st, KLScriptType* type, KLScriptValue* result, bool given)
{
  if (!given)
    return 1;
  if (type && type->kind == KL_TYPE_ARRAY)
    return KLScriptKeepTemp(st, type, result, KL_TEMP_FREEMEM);
  KLScriptFreeMem(result->p);
  return 1;
}

void KLScriptStateFree(KLScriptState* st)
{
  KLScriptPopTo(st, 0);
  KLScriptPlansFree(st);
  // Before the local types go: a temporary may be of one of them.
  while (KLScriptTemp* t = st->temps) {
    st->temps = t->next;
    releaseTemp(st, t);
    free(t);
  }
  free(st->stack);
  st->stack = nullptr;
  st->capacity = 0;
  while (KLScriptVariable* v = st->funcLocals) {
    st->funcLocals = v->next;
    KLScriptVarFree(st, v);
  }
  dropIndex(&st->runIndex);
  if (st->runLocals)
    ++gVarRemovals;
  while (KLScriptVariable* v = st->runLocals) {
    st->runLocals = v->next;
    KLScriptVarFree(st, v);
  }
  if (st->localTypes) {
    Guard g;
    KLScriptType* last = st->localTypes;
    while (last->next)
      last = last->next;
    last->next = gRetiredTypes;
    gRetiredTypes = st->localTypes;
    st->localTypes = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Members and declarators

void KLScriptMembersFree(KLScriptMember* m)
{
  while (m) {
    KLScriptMember* n = m->next;
    free(m->name);
    free(m);
    m = n;
  }
}

void KLScriptDeclaratorFree(KLScriptDeclRecord* d)
{
  if (!d)
    return;
  while (KLScriptDeclStep* s = d->steps) {
    d->steps = s->next;
    KLScriptMembersFree(s->params);
    free(s);
  }
  free(d->name);
  free(d);
}
