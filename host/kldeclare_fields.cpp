// Building a record's parameter form from script: the field-adding calls with
// their overloads, items of selector and group fields, help texts, and the
// special functions that free and copy forms with the values that hold them.
#include "kldeclare_p.h"

#include "core/kldataform.h"
#include "core/klshell.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

using namespace kldecl;

namespace {

// The text goes in as an argument to a fixed "%s." format, so a percent sign in it is printed as
// it stands, and the closing full stop is added here.
void status(const char* text) { KLStatusMessage("%s.", text); }

// One field declaration as gathered by an overload. The initial values are what a field gets when
// the chosen overload has no such argument. The text pointers are borrowed from the script's
// arguments and are never freed through this record.
struct FieldDecl {
  void* dfp = nullptr;
  const char* type = nullptr;
  const char* name = nullptr;
  const char* label8 = nullptr;
  const char16_t* label16 = nullptr;
  // Tells an explicit range from the default one: vmin and vmax count only when this is set, which
  // lets addField pick a range by type otherwise.
  bool limits = false;
  double vmin = 0.0, vmax = 1.0;
  uint32_t flags = 0;
  int32_t c1 = -1, c2 = 0, c3 = 0;
};

// Every field-adding overload ends here. The new field's index, -1 on any
// error (with a status-line message for the caller's mistakes).
int32_t addField(KLScriptFrame* frame, FieldDecl d)
{
  // The place is checked against the run before anything is read from it, and formAt then checks
  // the handle stored there. Both must pass before the form is touched.
  void* place = formPlace(frame, d.dfp);
  KLDataForm* form = nullptr;
  if (!place || !formAt(place, &form)) {
    status("Illegal DataForm pointer");
    return -1;
  }
  // A null handle is valid and means no form exists yet: the first field added creates it. This
  // happens before the name and type are checked, so a rejected first field still leaves an empty
  // form in the script's variable.
  if (!form) {
    form = KLDataFormNew();
    if (!form) {
      status("Memory allocation error");
      return -1;
    }
    // The form is made known before its handle is stored, because later calls, Conversion and
    // DeleteValue accept only known forms. An unregistered handle would be refused and never
    // freed.
    formAdopt(form);
    std::memcpy(place, &form, sizeof form);
  }
  if (!d.name || !*d.name) {
    status("Empty parameter name is illegal");
    return -1;
  }
  // Tested apart from an unknown name because the message below prints the type with %s, and the
  // strcasecmp calls further down need a non-null string.
  if (!d.type) {
    status("Unknown parameter type");
    return -1;
  }
  const uint32_t code = KLDataFieldTypeByName(d.type);
  if (!code) {
    KLStatusMessage("%s '%s'.", "Unknown parameter type", d.type);
    return -1;
  }

  // Without explicit limits the range is 0 to 1, unless the type checks below replace it.
  double vmin = d.limits ? d.vmin : 0.0;
  double vmax = d.limits ? d.vmax : 1.0;
  uint32_t flags = d.flags;
  const bool colour = strcasecmp(d.type, "RGBcolor") == 0 || strcasecmp(d.type, "HLScolor") == 0 ||
                      strcasecmp(d.type, "unicolor") == 0;
  // Colour types default to 0 to 255, but limits given by the script win. An "RGBcolor" added
  // through DataFieldAdd3 gets 0 to 255, while one added through DataFieldAddLim with 0 and 100
  // keeps 0 to 100.
  if (colour && !d.limits) {
    vmin = 0.0;
    vmax = 255.0;
  }
  // Added to the caller's flags rather than replacing them, and applied whether or not limits were
  // given: a plain "Alpha" field ends up with 0 to 1 and both limits set.
  if (colour || strcasecmp(d.type, "Alpha") == 0) flags |= KLdfBothLimits;
  // The 0 to 1 default would be far too narrow for an angle, so the range is opened to plus or
  // minus one billion. No limit flag is added here, unlike for colours.
  if (strcasecmp(d.type, "Angle") == 0 && !d.limits) {
    vmin = -1000000000.0;
    vmax = 1000000000.0;
  }

  // The setters below address the field by this index, so it has to be added first. A failure here
  // returns -1 without a status message of its own.
  const int index = KLDataFormAddField(form, code, d.name, 1);
  if (index < 0) return -1;
  KLDataFieldSetLimits(form, index, vmin, vmax, flags);
  KLDataFieldSetColors(form, index, d.c1, d.c2, d.c3);
  // A 16-bit label takes precedence over an 8-bit one. With neither, no label is set at all.
  if (d.label16) {
    KLDataFieldSetLabel(form, index, d.label16);
  } else if (d.label8) {
    char16_t* label = widen(d.label8);
    // If widening fails, the field stays in the form without this label and its index is still
    // returned. The widened text is temporary and is freed straight after the call.
    if (label) KLDataFieldSetLabel(form, index, label);
    std::free(label);
  }
  return index;
}

// Reads the three arguments common to all field-adding overloads. Nothing is checked here; null or
// unknown values are caught in addField.
FieldDecl base(void* dfp, void* type, void* name)
{
  FieldDecl d;
  d.dfp = arg(dfp)->p;
  d.type = arg(type)->s;
  d.name = arg(name)->s;
  return d;
}

// Sets the range together with the flag that makes addField use it; assigning vmin and vmax alone
// would have no effect.
void limits(FieldDecl& d, void* vmin, void* vmax)
{
  d.limits = true;
  d.vmin = arg(vmin)->f;
  d.vmax = arg(vmax)->f;
}

// The script sees the field index or -1 as the call's value. The native itself returns 1 in both
// cases, since setInt always does, so a bad declaration does not show in the native's return
// value.
int32_t addAndSet(KLScriptFrame* frame, KLScriptResult* r, const FieldDecl& d)
{
  return setInt(r, addField(frame, d));
}

// The form behind a KLDataForm pointer argument of the item and help calls:
// 1 with the form (possibly null), 0 when the argument is null or refused.
int formArg(KLScriptFrame* frame, void* dfp, KLDataForm** form)
{
  *form = nullptr;
  // A refused place is null and stops the test below before formAt could read through it.
  void* place = formPlace(frame, arg(dfp)->p);
  return place && formAt(place, form);
}

// Finds a field by exact, case-sensitive name, unlike type names, which ignore case. With
// duplicate names the lowest index wins. A null form gives -1, which covers the null handle that
// formArg lets through.
int fieldNamed(const KLDataForm* form, const char* name)
{
  if (!form || !name) return -1;
  for (uint32_t i = 0; i < form->fieldCount; ++i) {
    const char* n = KLDataFieldName(form, int(i));
    if (n && std::strcmp(n, name) == 0) return int(i);
  }
  return -1;
}

// The sign is tested before the cast, since -1 would turn into a huge unsigned number. With three
// fields, indexes 0 to 2 pass. A null form has no valid index.
bool inRange(const KLDataForm* form, int32_t index)
{
  return form && index >= 0 && uint32_t(index) < form->fieldCount;
}

} // namespace

namespace kldecl {

// The engine calls the two special functions with the value slots
// themselves: DeleteValue (frame, slot), Conversion (frame, target, source).
// A script calling DeleteValue by name passes its result record instead of
// a slot, which holds no known form and so frees nothing.
int32_t DeleteValue(KLScriptFrame*, void* slot)
{
  auto* form = static_cast<KLDataForm*>(arg(slot)->p);
  // Only forms made here are freed: a value that never held one (or a
  // forged handle) frees nothing.
  if (form && KLScriptFormKnown(form)) {
    // Dropped from the known forms before it is freed, so the known set never holds a freed
    // address and a second delete of the same handle finds nothing to free.
    formForget(form);
    KLDataFormFree(form);
  }
  return 1;
}

// Gives the target a form of its own instead of sharing the handle. Each value can then be deleted
// separately without freeing a form another value still holds.
int32_t Conversion(KLScriptFrame*, void* target, const void* source)
{
  const auto* src = static_cast<const KLDataForm*>(static_cast<const KLScriptValue*>(source)->p);
  // Cleared first so that every failure below leaves the target null, a value DeleteValue ignores.
  arg(target)->p = nullptr;
  if (!src) return 1;
  if (!KLScriptFormKnown(src)) return 0;
  KLDataForm* copy = KLDataFormNew();
  if (!copy || !KLDataFormCopy(copy, src)) {
    // Reached both when no form could be made, with copy null, and when copying failed. The copy
    // is not yet adopted at this point, so there is nothing to forget.
    KLDataFormFree(copy);
    return 0;
  }
  formAdopt(copy);
  arg(target)->p = copy;
  return 1;
}

int32_t DataFieldAdd3(KLScriptFrame* f, KLScriptResult* r, void* dfp, void* type, void* name)
{
  return addAndSet(f, r, base(dfp, type, name));
}

// The colour value fills only the first of the three c values; the range still comes from the
// type's defaults.
int32_t DataFieldAddClr(KLScriptFrame* f, KLScriptResult* r, void* dfp, void* type, void* name, void* clr)
{
  FieldDecl d = base(dfp, type, name);
  d.c1 = arg(clr)->i;
  return addAndSet(f, r, d);
}

int32_t DataFieldAddLim(KLScriptFrame* f, KLScriptResult* r, void* dfp, void* type, void* name, void* vmin,
                        void* vmax)
{
  FieldDecl d = base(dfp, type, name);
  limits(d, vmin, vmax);
  return addAndSet(f, r, d);
}

// Here the flags arrive as a word list such as "bottom,top" and are turned into bits, whereas the
// KLDataFieldAdd overloads take the bits as a number.
int32_t DataFieldAddLimFl(KLScriptFrame* f, KLScriptResult* r, void* dfp, void* type, void* name, void* vmin,
                          void* vmax, void* limfl)
{
  FieldDecl d = base(dfp, type, name);
  limits(d, vmin, vmax);
  d.flags = KLDataFieldFlagWords(arg(limfl)->s);
  return addAndSet(f, r, d);
}

int32_t DataFieldAddLimFlClr(KLScriptFrame* f, KLScriptResult* r, void* dfp, void* type, void* name,
                             void* vmin, void* vmax, void* limfl, void* clr)
{
  FieldDecl d = base(dfp, type, name);
  limits(d, vmin, vmax);
  d.flags = KLDataFieldFlagWords(arg(limfl)->s);
  d.c1 = arg(clr)->i;
  return addAndSet(f, r, d);
}

int32_t DataFieldAddLimFlC3(KLScriptFrame* f, KLScriptResult* r, void* dfp, void* type, void* name,
                            void* vmin, void* vmax, void* limfl, void* c1, void* c2, void* c3)
{
  FieldDecl d = base(dfp, type, name);
  limits(d, vmin, vmax);
  d.flags = KLDataFieldFlagWords(arg(limfl)->s);
  d.c1 = arg(c1)->i;
  d.c2 = arg(c2)->i;
  d.c3 = arg(c3)->i;
  return addAndSet(f, r, d);
}

int32_t KLDataFieldAddL(KLScriptFrame* f, KLScriptResult* r, void* dfp, void* type, void* name, void* lname)
{
  FieldDecl d = base(dfp, type, name);
  d.label8 = arg(lname)->s;
  return addAndSet(f, r, d);
}

int32_t KLDataFieldAddLLim(KLScriptFrame* f, KLScriptResult* r, void* dfp, void* type, void* name,
                           void* lname, void* vmin, void* vmax)
{
  FieldDecl d = base(dfp, type, name);
  d.label8 = arg(lname)->s;
  limits(d, vmin, vmax);
  return addAndSet(f, r, d);
}

int32_t KLDataFieldAddLLimF(KLScriptFrame* f, KLScriptResult* r, void* dfp, void* type, void* name,
                            void* lname, void* vmin, void* vmax, void* flags)
{
  FieldDecl d = base(dfp, type, name);
  d.label8 = arg(lname)->s;
  limits(d, vmin, vmax);
  d.flags = arg(flags)->u;
  return addAndSet(f, r, d);
}

// Flags without limits: they apply to the default range of the type, not to one chosen by the
// script.
int32_t KLDataFieldAddF(KLScriptFrame* f, KLScriptResult* r, void* dfp, void* type, void* name, void* flags)
{
  FieldDecl d = base(dfp, type, name);
  d.flags = arg(flags)->u;
  return addAndSet(f, r, d);
}

int32_t KLDataFieldAddLF(KLScriptFrame* f, KLScriptResult* r, void* dfp, void* type, void* name, void* lname,
                         void* flags)
{
  FieldDecl d = base(dfp, type, name);
  d.label8 = arg(lname)->s;
  d.flags = arg(flags)->u;
  return addAndSet(f, r, d);
}

int32_t KLDataFieldAddLLimFC1(KLScriptFrame* f, KLScriptResult* r, void* dfp, void* type, void* name,
                              void* lname, void* vmin, void* vmax, void* flags, void* c1)
{
  FieldDecl d = base(dfp, type, name);
  d.label8 = arg(lname)->s;
  limits(d, vmin, vmax);
  d.flags = arg(flags)->u;
  d.c1 = arg(c1)->i;
  return addAndSet(f, r, d);
}

int32_t KLDataFieldAddLLimFC3(KLScriptFrame* f, KLScriptResult* r, void* dfp, void* type, void* name,
                              void* lname, void* vmin, void* vmax, void* flags, void* c1, void* c2,
                              void* c3)
{
  FieldDecl d = base(dfp, type, name);
  d.label8 = arg(lname)->s;
  limits(d, vmin, vmax);
  d.flags = arg(flags)->u;
  d.c1 = arg(c1)->i;
  d.c2 = arg(c2)->i;
  d.c3 = arg(c3)->i;
  return addAndSet(f, r, d);
}

int32_t KLDataFieldAddWLimFC1(KLScriptFrame* f, KLScriptResult* r, void* dfp, void* type, void* name,
                              void* lname, void* vmin, void* vmax, void* flags, void* c1)
{
  FieldDecl d = base(dfp, type, name);
  // A text the run may not hand over comes back null. As label8 is unset too, the field is then
  // added without a label rather than rejected.
  d.label16 = text16(f, arg(lname)->us);
  limits(d, vmin, vmax);
  d.flags = arg(flags)->u;
  d.c1 = arg(c1)->i;
  return addAndSet(f, r, d);
}

int32_t KLDataFieldAddWLimF(KLScriptFrame* f, KLScriptResult* r, void* dfp, void* type, void* name,
                            void* lname, void* vmin, void* vmax, void* flags)
{
  FieldDecl d = base(dfp, type, name);
  d.label16 = text16(f, arg(lname)->us);
  limits(d, vmin, vmax);
  d.flags = arg(flags)->u;
  return addAndSet(f, r, d);
}

int32_t KLDataFieldAddWF(KLScriptFrame* f, KLScriptResult* r, void* dfp, void* type, void* name, void* lname,
                         void* flags)
{
  FieldDecl d = base(dfp, type, name);
  d.label16 = text16(f, arg(lname)->us);
  d.flags = arg(flags)->u;
  return addAndSet(f, r, d);
}

// Gives 0 when the form is refused or null, or no field has that name, and 1 once the text has
// been handed to the form.
int32_t KLDataFieldHelp(KLScriptFrame* f, KLScriptResult* r, void* dfp, void* name, void* help)
{
  KLDataForm* form;
  if (!formArg(f, dfp, &form)) return setInt(r, 0);
  const int i = fieldNamed(form, arg(name)->s);
  if (i < 0) return setInt(r, 0);
  char16_t* text = widen(arg(help)->s);
  KLDataFieldSetHelp(form, i, text);
  std::free(text);
  return setInt(r, 1);
}

int32_t KLDataFieldHelpbyId(KLScriptFrame* f, KLScriptResult* r, void* dfp, void* pid, void* help)
{
  KLDataForm* form;
  // The range check also covers a null form. A bad index gives 0 here, while the item calls by
  // index report it as -1.
  if (!formArg(f, dfp, &form) || !inRange(form, arg(pid)->i)) return setInt(r, 0);
  char16_t* text = widen(arg(help)->s);
  KLDataFieldSetHelp(form, arg(pid)->i, text);
  std::free(text);
  return setInt(r, 1);
}

int32_t KLDataFieldHelpbyIdW(KLScriptFrame* f, KLScriptResult* r, void* dfp, void* pid, void* help)
{
  KLDataForm* form;
  if (!formArg(f, dfp, &form) || !inRange(form, arg(pid)->i)) return setInt(r, 0);
  KLDataFieldSetHelp(form, arg(pid)->i, text16(f, arg(help)->us));
  return setInt(r, 1);
}

int32_t DataFieldSelItemAdd(KLScriptFrame* f, KLScriptResult* r, void* dfp, void* pname, void* s, void* id)
{
  KLDataForm* form;
  if (!formArg(f, dfp, &form) || !arg(pname)->s) return setInt(r, 0);
  const int i = fieldNamed(form, arg(pname)->s);
  if (i < 0) return setInt(r, 0);
  // A null item text is replaced by a visible placeholder, so the item and its id are still added.
  const char* text = arg(s)->s ? arg(s)->s : "- ??? -";
  return setInt(r, KLDataFieldAddItem(form, i, text, arg(id)->i, 0));
}

int32_t DataFieldSelItemAddById(KLScriptFrame* f, KLScriptResult* r, void* dfp, void* pid, void* s, void* id)
{
  KLDataForm* form;
  if (!formArg(f, dfp, &form)) return setInt(r, 0);
  // Two failures are kept apart: 0 for a refused form pointer, -1 for an index outside the form or
  // a form that is still null.
  if (!inRange(form, arg(pid)->i)) return setInt(r, -1);
  const char* text = arg(s)->s ? arg(s)->s : "- ??? -";
  return setInt(r, KLDataFieldAddItem(form, arg(pid)->i, text, arg(id)->i, 0));
}

int32_t DataFieldSelItemAddByIdW(KLScriptFrame* f, KLScriptResult* r, void* dfp, void* pid, void* s,
                                 void* id)
{
  KLDataForm* form;
  if (!formArg(f, dfp, &form)) return setInt(r, 0);
  if (!inRange(form, arg(pid)->i)) return setInt(r, -1);
  const char16_t* text = text16(f, arg(s)->us);
  // Unlike the 8-bit calls, there is no placeholder: a null or refused text adds no item and gives
  // 0.
  if (!text) return setInt(r, 0);
  return setInt(r, KLDataFieldAddItemW(form, arg(pid)->i, text, arg(id)->i, 0));
}

int32_t DataFieldGroupItemAdd(KLScriptFrame* f, KLScriptResult* r, void* dfp, void* type, void* id)
{
  KLDataForm* form;
  if (!formArg(f, dfp, &form) || !arg(type)->s) return setInt(r, 0);
  // Despite its name, the type argument is matched against field names, not type names.
  const int i = fieldNamed(form, arg(type)->s);
  if (i < 0) return setInt(r, 0);
  return setInt(r, KLDataFieldAddItem(form, i, "Group item", arg(id)->i, 0));
}

int32_t DataFieldGroupItemAddById(KLScriptFrame* f, KLScriptResult* r, void* dfp, void* pid, void* id)
{
  KLDataForm* form;
  if (!formArg(f, dfp, &form)) return setInt(r, 0);
  if (!inRange(form, arg(pid)->i)) return setInt(r, -1);
  // Group items all carry the same fixed text, so only the id tells them apart.
  return setInt(r, KLDataFieldAddItem(form, arg(pid)->i, "Group item", arg(id)->i, 0));
}

} // namespace kldecl
