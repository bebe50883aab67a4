#pragma once
// The script-visible host API: the record types through which plug-in
// modules declare effects, formats and tools, the data-form building calls,
// the registration calls that copy a record into its registry, the field
// flags and the run hooks. DeclareHostApi binds all of it in the global
// environment once at start-up, before any module is loaded.

#include "sdk/klsdk.h"

#include <cstdint>

struct KLDataForm;

// Executes the host API's declarations (types, natives, constants) in the
// global environment. 1 when every line ran, else 0 (a failed line is
// skipped; its message goes to the debug output).
int DeclareHostApi();

// Binds the host's run hooks again (OnStart, and OnFinish sending a run's
// messages to the log), in place of any others bound since; DeclareHostApi
// binds them once with the rest.
void DeclareRunHooks();

// The field type code of a type name as the field-adding calls accept it
// (compared without regard to case); 0 for an unknown or null name.
uint32_t KLDataFieldTypeByName(const char* name);

// The flag bits of a comma-separated word list ("bottom", "top", "both",
// "mdvideo"...); 0 for null.
uint32_t KLDataFieldFlagWords(const char* words);

// Splits a declared extension list at blanks, commas and semicolons. Returns
// the number of extensions, or -1 when one is 256 characters or longer.
int KLFileExtsCount(const char* exts);

// Data forms that scripts hold: every form a script value refers to was made
// by the host API and is known here until its value dies. A handle that is
// not known (forged, or already freed) is refused by every call that takes
// one.
bool KLScriptFormKnown(const KLDataForm* form);

// The picture of a built-in 16 x 16 icon: 0 the default effect icon, 1 and 2
// the two input-format icons. A new picture each call; null for other
// numbers or when memory runs out.
KLPicture* KLDeclareBuiltinIcon(int which);
