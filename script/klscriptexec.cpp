// Entry points of the immediate executor: running text for a frame, the
// one-time set-up, the hooks that scripts bind, and field lookup for the host.

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "klscriptint.h"

namespace {

std::atomic<KLScriptOnStartFn> hookOnStart{nullptr};
std::atomic<KLScriptOnFinishFn> hookOnFinish{nullptr};

// Runs in progress in the process (under the engine lock): the hooks belong
// to the outermost one.
int gRuns;
bool gInitialised;

// Untrusted runs active on this thread: a run a native starts meanwhile is
// untrusted as well.
thread_local int tUntrusted;

enum class Trust { Untrusted, Inherit, Trusted };

struct EngineGuard {
  EngineGuard() { KLScriptLockEnter(); }
  ~EngineGuard() { KLScriptLockLeave(); }
};

int execute(KLScriptFrame* frame, const char* text, Trust trust)
{
  if (!frame)
    return 0;
  KLScriptLockEnter();
  ++gRuns;
  KLScriptEngineInit();
  if (gRuns == 1)
    if (KLScriptOnStartFn f = hookOnStart.load())
      f(frame);
  KLScriptState st;
  KLScriptStateInit(&st, frame);
  st.trusted = trust == Trust::Trusted || (trust == Trust::Inherit && tUntrusted == 0);
  if (!st.trusted)
    ++tUntrusted;
  if (frame->EnvironmentKey) {
    st.env = KLScriptEnvFind(frame->EnvironmentKey);
    if (!st.env)
      st.env = KLScriptEnvCreate(nullptr, frame->EnvironmentKey);
  }
  void* previous = frame->RunState;
  frame->RunState = &st;
  int32_t line = 1;
  const char* r;
  {
    // The caller's text stays as it is for the whole run.
    KLScriptLexScope lexed(text);
    st.planBase = text;
    st.planLimit = text ? text + strlen(text) : nullptr;
    r = text ? KLScriptStatements(text, &st, &line, 1, 1, 0) : nullptr;
  }
  KLScriptStateFree(&st);
  if (!st.trusted)
    --tUntrusted;
  if (gRuns == 1)
    if (KLScriptOnFinishFn f = hookOnFinish.load())
      f(frame, r ? 0 : 1, st.message);
  --gRuns;
  KLScriptLockLeave();
  frame->MessageText = st.message;
  if (!r && !frame->ErrorFlag)
    frame->ErrorFlag = 1;
  frame->RunState = previous;
  return r ? 1 : 0;
}

int executeV(KLScriptFrame* frame, Trust trust, const char* format, va_list args)
{
  char buf[KL_SCRIPT_LINE_MAX];
  int n = vsnprintf(buf, sizeof buf, format, args);
  if (n < 0 || size_t(n) >= sizeof buf) {
    // Refused rather than cut: a cut declaration could bind the wrong thing.
    if (frame) {
      char msg[128];
      snprintf(msg, sizeof msg, "%s%s", KL_MSG_PREFIX, "script text is too long");
      frame->MessageText = KLScriptStrDup(msg);
      if (!frame->ErrorFlag)
        frame->ErrorFlag = 1;
    }
    return 0;
  }
  return execute(frame, buf, trust);
}

}  // namespace

int KLScriptEngineInit()
{
  EngineGuard g;
  if (gInitialised)
    return 1;
  gInitialised = true;
  if (!KLScriptTypesInit()) {
    gInitialised = false;
    return 0;
  }
  DeclareScriptLibrary();
  return 1;
}

// The bytecode engine's untrusted runs and compilations count here too, so
// that what their natives run inherits the distrust.
void KLScriptUntrustedEnter()
{
  ++tUntrusted;
}

void KLScriptUntrustedLeave()
{
  --tUntrusted;
}

bool KLScriptUntrustedActive()
{
  return tUntrusted > 0;
}

// --- Budgets of untrusted runs -------------------------------------------------

thread_local KLScriptBudgetState* klBudget;

KLScriptBudgetScope::KLScriptBudgetScope(const KLScriptBudget& budget) : outer_(klBudget)
{
  klBudget = new KLScriptBudgetState{budget.steps, budget.bytes, KL_BUDGET_LEFT, 0};
}

KLScriptBudgetScope::~KLScriptBudgetScope()
{
  delete klBudget;
  klBudget = outer_;
}

bool KLScriptBudgetSpent(KLScriptState* st)
{
  KLScriptBudgetState* b = klBudget;
  if (!b || b->spent == KL_BUDGET_LEFT)
    return false;
  if (!b->reported && st) {
    b->reported = 1;
    KLScriptNote(st, b->spent == KL_BUDGET_STEPS ? "Error: run stopped: step budget exhausted"
                                                 : "Error: run stopped: allocation budget exhausted");
  }
  return true;
}

bool KLScriptBudgetStep(KLScriptState* st)
{
  KLScriptBudgetState* b = klBudget;
  if (!b || (st && st->trusted))
    return true;
  if (b->spent == KL_BUDGET_LEFT && --b->stepsLeft < 0)
    b->spent = KL_BUDGET_STEPS;
  return !KLScriptBudgetSpent(st);
}

bool KLScriptBudgetTake(int64_t bytes)
{
  KLScriptBudgetState* b = klBudget;
  if (!b)
    return true;
  if (b->spent != KL_BUDGET_LEFT && bytes > 0)
    return false;
  if (bytes > b->bytesLeft) {
    b->spent = KL_BUDGET_BYTES;
    return false;
  }
  b->bytesLeft -= bytes;
  return true;
}

void* KLScriptStorageNew(KLScriptState* st, size_t size)
{
  if (!size)
    size = 1;
  const bool untrusted = st ? !st->trusted : KLScriptUntrustedActive();
  if (untrusted && !KLScriptBudgetTake(int64_t(size > INT64_MAX ? INT64_MAX : size)))
    return nullptr;
  return calloc(1, size);
}

int KLScriptExecute(KLScriptFrame* frame, const char* text)
{
  return execute(frame, text, Trust::Inherit);
}

int KLScriptExecuteUntrusted(KLScriptFrame* frame, const char* text)
{
  return execute(frame, text, Trust::Untrusted);
}

int KLScriptExecuteF(KLScriptFrame* frame, const char* format, ...)
{
  va_list args;
  va_start(args, format);
  int r = executeV(frame, Trust::Inherit, format, args);
  va_end(args);
  return r;
}

// The library's declarations run trusted whoever triggered the set-up.
int KLScriptExecuteTrustedF(KLScriptFrame* frame, const char* format, ...)
{
  va_list args;
  va_start(args, format);
  int r = executeV(frame, Trust::Trusted, format, args);
  va_end(args);
  return r;
}

void KLScriptBindHooks()
{
  EngineGuard g;
  // Hooks are declared only into the global list, and every change to it
  // counts in the specials' generation: a list unchanged since the last walk
  // holds none to bind.
  static uint32_t walked = 0;
  if (walked == klSpecialsGen.load())
    return;
  for (KLScriptVariable** p = KLScriptGlobalVarList(); *p;) {
    KLScriptVariable* v = *p;
    bool native = v->type && v->type->kind == KL_TYPE_FUNCTION && !v->scriptDefined &&
                  v->value.fn.tag != KL_SCRIPT_BODY_TAG && v->value.p;
    int which = !native                          ? 0
                : !strcmp(v->name, "OnStart")    ? 1
                : !strcmp(v->name, "OnFinish")   ? 2
                : !strcmp(v->name, "Malloc")     ? 3
                : !strcmp(v->name, "Free")       ? 4
                                                 : 0;
    if (!which) {
      p = &v->next;
      continue;
    }
    void* fn = v->value.p;
    switch (which) {
    case 1: hookOnStart = reinterpret_cast<KLScriptOnStartFn>(fn); break;
    case 2: hookOnFinish = reinterpret_cast<KLScriptOnFinishFn>(fn); break;
    case 3: klHookMalloc = reinterpret_cast<KLScriptMallocFn>(fn); break;
    default: klHookFree = reinterpret_cast<KLScriptFreeFn>(fn); break;
    }
    *p = v->next;
    KLScriptVarFree(nullptr, v);
    KLScriptSpecialsChanged();
  }
  walked = klSpecialsGen.load();
}

void* KLScriptFieldAddress(KLScriptFrame* frame, void* slot, const char* typeName, const char* fieldName)
{
  if (!slot || !typeName || !fieldName)
    return nullptr;
  EngineGuard g;
  KLScriptState temp;
  KLScriptState* st = frame ? static_cast<KLScriptState*>(frame->RunState) : nullptr;
  if (!st) {
    KLScriptStateInit(&temp, frame);
    if (frame && frame->EnvironmentKey)
      temp.env = KLScriptEnvFind(frame->EnvironmentKey);
    st = &temp;
  }
  KLScriptType* t = KLScriptTypeResolve(KLScriptTypeFind(st, typeName));
  void* result = nullptr;
  if (t && t->kind == KL_TYPE_STRUCT) {
    size_t off = 0;
    for (KLScriptMember* m = t->members; m; m = m->next) {
      if (m->name && !strcmp(m->name, fieldName)) {
        char* data = KLScriptTypeIndirect(t) ? *static_cast<char**>(slot) : static_cast<char*>(slot);
        result = data ? data + off : nullptr;
        break;
      }
      off += m->type ? m->type->size : 0;
    }
  }
  if (st == &temp)
    KLScriptStateFree(&temp);
  return result;
}
