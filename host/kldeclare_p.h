#pragma once
// What the files of the declaration host API share: argument access of
// natively bound functions, the trust of the calling run, and the natives
// each file contributes to the declaration table.

#include "kldeclare.h"

#include "script/klscriptint.h"

#include <cstddef>
#include <cstdint>

struct KLDataForm;

namespace kldecl {

inline KLScriptValue* arg(void* p) { return static_cast<KLScriptValue*>(p); }
inline KLScriptValue* out(KLScriptResult* r) { return static_cast<KLScriptValue*>(r->Value); }
inline int32_t setInt(KLScriptResult* r, int32_t v)
{
  out(r)->i = v;
  return 1;
}

// A run started by a user (the console) rather than by the host or a module.
// Natives called outside any run count as untrusted.
bool untrusted(KLScriptFrame* frame);

// A 16-bit text argument the run may hand over: an untrusted run's text must
// lie in engine storage with its terminator inside; anything else is null.
const char16_t* text16(KLScriptFrame* frame, const char16_t* text);

// Where a KLDataForm pointer argument points, checked for the run: an
// untrusted run may only point into its own storage. Null when refused.
void* formPlace(KLScriptFrame* frame, void* place);
// The form handle stored at a checked place: 1 with the handle (possibly
// null), 0 when the stored value is no form the host API made.
int formAt(void* place, KLDataForm** form);

// Known forms (see KLScriptFormKnown).
void formAdopt(KLDataForm* form);
void formForget(KLDataForm* form);

// A new heap copy of an 8-bit text; null stays null.
char* dupText(const char* text);
// An 8-bit text widened one byte to one character (malloc).
char16_t* widen(const char* text);
char16_t* dupText16(const char16_t* text);

// --- natives (frame, result, one pointer per argument) ---------------------

// Data forms and their fields.
int32_t DeleteValue(KLScriptFrame*, void* slot);
int32_t Conversion(KLScriptFrame*, void* target, const void* source);
int32_t DataFieldAdd3(KLScriptFrame*, KLScriptResult*, void*, void*, void*);
int32_t DataFieldAddClr(KLScriptFrame*, KLScriptResult*, void*, void*, void*, void*);
int32_t DataFieldAddLim(KLScriptFrame*, KLScriptResult*, void*, void*, void*, void*, void*);
int32_t DataFieldAddLimFl(KLScriptFrame*, KLScriptResult*, void*, void*, void*, void*, void*, void*);
int32_t DataFieldAddLimFlClr(KLScriptFrame*, KLScriptResult*, void*, void*, void*, void*, void*, void*,
                             void*);
int32_t DataFieldAddLimFlC3(KLScriptFrame*, KLScriptResult*, void*, void*, void*, void*, void*, void*,
                            void*, void*, void*);
int32_t KLDataFieldAddL(KLScriptFrame*, KLScriptResult*, void*, void*, void*, void*);
int32_t KLDataFieldAddLLim(KLScriptFrame*, KLScriptResult*, void*, void*, void*, void*, void*, void*);
int32_t KLDataFieldAddLLimF(KLScriptFrame*, KLScriptResult*, void*, void*, void*, void*, void*, void*,
                            void*);
int32_t KLDataFieldAddF(KLScriptFrame*, KLScriptResult*, void*, void*, void*, void*);
int32_t KLDataFieldAddLF(KLScriptFrame*, KLScriptResult*, void*, void*, void*, void*, void*);
int32_t KLDataFieldAddLLimFC1(KLScriptFrame*, KLScriptResult*, void*, void*, void*, void*, void*, void*,
                              void*, void*);
int32_t KLDataFieldAddLLimFC3(KLScriptFrame*, KLScriptResult*, void*, void*, void*, void*, void*, void*,
                              void*, void*, void*, void*);
int32_t KLDataFieldAddWLimFC1(KLScriptFrame*, KLScriptResult*, void*, void*, void*, void*, void*, void*,
                              void*, void*);
int32_t KLDataFieldAddWLimF(KLScriptFrame*, KLScriptResult*, void*, void*, void*, void*, void*, void*,
                            void*);
int32_t KLDataFieldAddWF(KLScriptFrame*, KLScriptResult*, void*, void*, void*, void*, void*);
int32_t KLDataFieldHelp(KLScriptFrame*, KLScriptResult*, void*, void*, void*);
int32_t KLDataFieldHelpbyId(KLScriptFrame*, KLScriptResult*, void*, void*, void*);
int32_t KLDataFieldHelpbyIdW(KLScriptFrame*, KLScriptResult*, void*, void*, void*);
int32_t DataFieldSelItemAdd(KLScriptFrame*, KLScriptResult*, void*, void*, void*, void*);
int32_t DataFieldSelItemAddById(KLScriptFrame*, KLScriptResult*, void*, void*, void*, void*);
int32_t DataFieldSelItemAddByIdW(KLScriptFrame*, KLScriptResult*, void*, void*, void*, void*);
int32_t DataFieldGroupItemAdd(KLScriptFrame*, KLScriptResult*, void*, void*, void*);
int32_t DataFieldGroupItemAddById(KLScriptFrame*, KLScriptResult*, void*, void*, void*);

// Registration.
int32_t EffectAdd(KLScriptFrame*, KLScriptResult*, void* eff);
int32_t EffectAddPtr(KLScriptFrame*, KLScriptResult*, void* eff);
int32_t InputFormatAdd(KLScriptFrame*, KLScriptResult*, void* fmt);
int32_t OutputFormatAdd(KLScriptFrame*, KLScriptResult*, void* fmt);
int32_t ToolAdd(KLScriptFrame*, KLScriptResult*, void* tool);

} // namespace kldecl
