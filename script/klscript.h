#pragma once
// The script engine as the rest of the program sees it: running script text,
// the engine's allocator and lock, persistent environments and the lookup of
// record fields by name.
//
// A run is trusted or untrusted. Host-internal text and plug-in declarations
// are trusted: they may bind natives by address, turn numbers into pointers
// and use "#global". Text typed by a user (the console) runs untrusted, and so
// does everything it reaches through "execute", "#include" and any run that a
// native starts while an untrusted run is active on the same thread.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "klsdk.h"

// Runs text as a statement list. 1 when it ran without failure, else 0 (the
// frame's error flag is then set). The frame's message text receives the
// run's messages (or null); the caller frees it with KLScriptFreeMem.
int KLScriptExecute(KLScriptFrame* frame, const char* text);
// The same for text a user typed.
int KLScriptExecuteUntrusted(KLScriptFrame* frame, const char* text);
// Formats into a buffer of KL_SCRIPT_LINE_MAX bytes and runs the result. A
// text that does not fit is not run: 0, error flag and a message.
int KLScriptExecuteF(KLScriptFrame* frame, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
constexpr size_t KL_SCRIPT_LINE_MAX = 65536;

// Address of a field of a struct value held in a value slot, found by the
// struct type's name and the field's name; null when either is unknown.
void* KLScriptFieldAddress(KLScriptFrame* frame, void* slot, const char* typeName,
                           const char* fieldName);

// Frees the environment kept under a key (plug-in record, or 1 for the
// console). 1 when one was freed.
int KLScriptEnvRelease(uintptr_t key);

// The engine's allocator: texts of script values, message texts and include
// buffers. Goes through the Malloc and Free hooks when scripts bound them. A
// block from KLScriptMalloc is released with KLScriptFreeMem only.
void* KLScriptMalloc(size_t size);
void KLScriptFreeMem(void* block);
// A copy of a text made with KLScriptMalloc (null stays null).
char* KLScriptStrDup(const char* text);

// The engine lock (recursive). Every run holds it. It comes after the model
// lock in the lock order (core/klcore.h): entering it takes the model lock
// first, so a run holds both, and a thread that holds the engine lock always
// holds the model lock already.
void KLScriptLockEnter();
void KLScriptLockLeave();

// Runs `fn` once this thread holds neither lock of a run: at once outside a
// run, else right after the outermost run lets go of both. For natives that
// reach code whose own lock comes before the model lock (the browser's item
// trees, which their icon builder holds while it renders under the model
// lock): called from inside the run they would take it in the reverse order.
void KLScriptWhenUnlocked(std::function<void()> fn);

// Hands a text made with KLScriptMalloc to the engine as a native function's
// string result: the engine copies the result and then frees this text. A
// native that does not call it keeps the text (the engine never frees it).
void KLScriptResultGiveText(KLScriptResult* result, char* text);

// Bounds on the untrusted runs of this thread while a scope lives: steps
// (instructions, statements, expressions) and bytes of texts and storage
// allocated. A run past either stops with an error line naming the budget;
// what it declared stays. Trusted runs are never bounded. Scopes nest; the
// innermost one counts.
struct KLScriptBudget {
  int64_t steps;
  int64_t bytes;
};
class KLScriptBudgetScope {
public:
  explicit KLScriptBudgetScope(const KLScriptBudget& budget);
  ~KLScriptBudgetScope();
  KLScriptBudgetScope(const KLScriptBudgetScope&) = delete;
  KLScriptBudgetScope& operator=(const KLScriptBudgetScope&) = delete;

private:
  struct KLScriptBudgetState* outer_;
};
