/*
 * The declaration of one effect, as a module sends it to the host.
 *
 * A module describes each effect in a table (menu path, Sign, description,
 * callbacks, fields) and DeclareEffect turns it into the script lines the
 * host runs, one line per ScriptPrintf: the record's header, its
 * description and callbacks, every field with its help text, selector items
 * and group members, and last "EffectAdd( obj );".
 *
 * Every translated text is printed into its line before the next one is
 * asked for: the host hands all translations out in one buffer.
 */
#ifndef KLEFFECTDECL_H
#define KLEFFECTDECL_H

#include "klscriptprintf.h"
#include "klsdk.h"

#include <cstdint>
#include <cstring>
#include <span>

namespace klfx {

enum class FieldType { Input, Selector, Bool, RGBcolor, Alpha, Long, FloatA, Angle, Vgroup };

struct SelItem {
  const char* text;
  int32_t value;
};

inline constexpr const char* kNoFlags = "KLdfNone";
inline constexpr const char* kLimitFlags = "KLdfMinLimit|KLdfMaxLimit";

struct FieldDecl {
  FieldType type;
  int32_t* id;         // module global that receives the field id
  const char* name;    // script name, never translated
  const char* label;   // translated, except the plain label of an Input
  const char* flags;
  double min = 0;      // Long, FloatA and Angle only
  double max = 0;
  const char* help = nullptr;
  std::span<const SelItem> items = {};
  std::span<int32_t* const> members = {}; // Vgroup: the id variables of its fields, declared before it
};

using KLCallback = int (*)(KLInstance*);
using KLPictureCallback = KLPicture* (*)(KLInstance*);
using KLDeleteCallback = void (*)(KLInstance*);

struct EffectDecl {
  const char* name;    // menu path
  const char* sign;
  const char* description;
  const char* context; // translation context of the labels and help texts
  const char* descriptionContext; // of the description
  KLCallback init;
  KLCallback renderRT = nullptr;          // RenderVideoFunctionRT
  KLPictureCallback render = nullptr;     // RenderVideoFunction
  KLDeleteCallback deleteUserData = nullptr;
  std::span<const FieldDecl> fields = {};
  // Parameters in pixels that do not follow a preview's scale: the host
  // renders the effect at full size and shrinks the result.
  bool noScale = false;
};

namespace detail {

template <typename T>
inline uintptr_t Address(T* pointer)
{
  return reinterpret_cast<uintptr_t>(pointer);
}

// The field id the host stored through the field line that just ran.
inline int32_t StoredId(const int32_t* id) { return *static_cast<const volatile int32_t*>(id); }

inline const char* TypeName(FieldType type)
{
  switch (type) {
  case FieldType::Input: return "Input";
  case FieldType::Selector: return "Selector";
  case FieldType::Bool: return "Bool";
  case FieldType::RGBcolor: return "RGBcolor";
  case FieldType::Alpha: return "Alpha";
  case FieldType::Long: return "Long";
  case FieldType::FloatA: return "FloatA";
  case FieldType::Angle: return "Angle";
  case FieldType::Vgroup: return "Vgroup";
  }
  return "";
}

inline uintptr_t Translated(KLInstance* inst, const char* context, const char* text)
{
  return Address(inst->Services->KLTranslate(inst, context, text));
}

inline void DeclareField(KLInstance* inst, const char* context, const FieldDecl& field)
{
  const char* type = TypeName(field.type);
  const uintptr_t id = Address(field.id);
  switch (field.type) {
  case FieldType::Input:
    ScriptPrintf(inst, "*((int *)" KL_PTR ") = KLDataFieldAdd( &obj.df, \"%s\", \"%s\", \"%s\", %s );", id, type,
                 field.name, field.label, field.flags);
    break;
  case FieldType::Long:
  case FieldType::FloatA:
  case FieldType::Angle:
    ScriptPrintf(inst,
                 "*((int *)" KL_PTR ") = KLDataFieldAdd( &obj.df, \"%s\", \"%s\", (word *)" KL_PTR ", %f,%f, %s );",
                 id, type, field.name, Translated(inst, context, field.label), field.min, field.max, field.flags);
    break;
  default:
    ScriptPrintf(inst, "*((int *)" KL_PTR ") = KLDataFieldAdd( &obj.df, \"%s\", \"%s\", (word *)" KL_PTR ", %s );",
                 id, type, field.name, Translated(inst, context, field.label), field.flags);
    break;
  }
  if (field.help)
    ScriptPrintf(inst, "KLDataFieldHelpbyId( &obj.df, %d, (word *)" KL_PTR " );", StoredId(field.id),
                 Translated(inst, context, field.help));
  for (const SelItem& item : field.items)
    ScriptPrintf(inst, "DataFieldSelItemAddById( &obj.df, %d, (word *)" KL_PTR ", 0x%X );", StoredId(field.id),
                 Translated(inst, context, item.text), unsigned(item.value));
  for (int32_t* member : field.members)
    ScriptPrintf(inst, "DataFieldGroupItemAddById( &obj.df, %d, %d );", StoredId(field.id), StoredId(member));
}

} // namespace detail

// Whether the Sign is one of the list's (a module's table of effects that
// cannot scale, say).
inline bool SignListed(const char* sign, std::span<const char* const> list)
{
  for (const char* s : list)
    if (std::strcmp(s, sign) == 0) return true;
  return false;
}

// Sends the declaration lines of one effect; returns 1.
inline int DeclareEffect(KLInstance* inst, const EffectDecl& decl)
{
  using detail::Address;
  const unsigned version = 1;
  ScriptPrintf(inst, "KLEffect obj; obj.Name = \"%s\"; obj.Sign = \"%s\"; obj.Version = 0x%X;", decl.name, decl.sign,
               version);
  ScriptPrintf(inst, "obj.DescriptionW = (word *)" KL_PTR ";",
               detail::Translated(inst, decl.descriptionContext, decl.description));
  ScriptPrintf(inst, "obj.InitFunction = " KL_PTR ";", Address(decl.init));
  if (decl.renderRT) ScriptPrintf(inst, "obj.RenderVideoFunctionRT = " KL_PTR ";", Address(decl.renderRT));
  if (decl.render) ScriptPrintf(inst, "obj.RenderVideoFunction = " KL_PTR ";", Address(decl.render));
  if (decl.deleteUserData) ScriptPrintf(inst, "obj.DeleteUserData = " KL_PTR ";", Address(decl.deleteUserData));
  for (const FieldDecl& field : decl.fields) detail::DeclareField(inst, decl.context, field);
  if (decl.noScale) ScriptPrintf(inst, "obj.Scaling = \"noscale\";");
  ScriptPrintf(inst, "EffectAdd( obj );");
  return 1;
}

} // namespace klfx

#endif /* KLEFFECTDECL_H */
