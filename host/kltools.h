#pragma once
// The tool registry: the tools plug-ins declare for the Tools menu, with
// their versions settled and their names made unique, and the runs of those
// tools, each with its own KLInstance (call kind 6) that lives until the tool
// closes it.
//
// Everything here runs in the GUI thread (declaration, the Tools menu, tool
// callbacks); the lists are not locked.

#include <cstddef>
#include <cstdint>

#include "core/kldataform.h"
#include "sdk/klsdk.h"

typedef int (*KLToolFunc)(KLInstance* inst);

// The first unique number; the Tools menu uses them as menu item ids.
constexpr int32_t KL_TOOL_FIRST_NUMBER = 99900;

struct KLToolEntry {
  KLToolEntry* next;
  char* Name;          // menu path, split at "/" by the menu; unique in the registry
  KLPicture* Icon;     // a copy of the declared picture, or null; owned
  char* Sign;          // identity, compared exactly
  uint32_t Version;    // 0 when none or not positive was declared
  int32_t number;      // unique number; 0 in an entry a newer version supersedes
  KLDataForm form;     // the declared parameter form; owned
  KLToolFunc InitFunction; // kept, never called by the host
  KLToolFunc ShowUserDialog;
  KLToolFunc RunFunction;
  KLToolFunc CancelFunction;
};

struct KLToolInstance {
  KLToolInstance* next;
  KLToolInstance* prev;
  KLToolEntry* tool;
  KLInstance inst;     // Context points at inst.CallContext; kind 6
};

// A zeroed entry with a copy of the Sign and the next unique number; null
// for a null Sign or when memory runs out.
KLToolEntry* KLToolNew(const char* sign);
// Frees an entry that was not registered: its texts, icon and form.
void KLToolFree(KLToolEntry* entry);
// Inserts the entry by the version rules and makes its Name unique; an entry
// declared without a Name is named by its Sign. Returns 1.
int KLToolRegister(KLToolEntry* entry);
// Answers a property (name compared without regard to case): "name" and
// "sign" copy the text into text when it fits its size bytes; "next" stores
// the entry after the given one (the first for null) into *next; "ver"
// stores the Version. With a version result, 1 only for "ver"; without, 1
// when the property was served. An entry that is not registered gives 0.
int KLToolProp(KLToolEntry* entry, const char* property, char* text, size_t size,
               KLToolEntry** next, uint32_t* version);
// Runs a tool on a copy of the given record (null: a 320 x 240 frame with
// pixel aspect 1.0): its dialog, then its run or cancel callback. The result
// of the last callback called; 0 when memory runs out or the entry is not
// registered. The run stays until KLToolClose.
int KLToolRun(KLToolEntry* entry, const KLInstance* inst);
// Ends the run whose KLInstance is at this address; any other address does
// nothing.
void KLToolClose(const void* inst);

// The head of the registry and the newest run (for the Tools menu and tests).
KLToolEntry* KLToolFirst();
KLToolInstance* KLToolRuns();
