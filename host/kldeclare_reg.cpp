// The registration calls: EffectAdd, InputFormatAdd, OutputFormatAdd and
// ToolAdd read a declared record field by field and hand deep copies to the
// registries; and the built-in icons used when a record brings none.
#include "kldeclare_p.h"
#include "klservices.h"
#include "kltools.h"

#include "core/klcore.h"
#include "core/kldataform.h"
#include "core/kleffect.h"
#include "core/klformats.h"
#include "core/kllog.h"
#include "core/klpicture.h"
#include "core/klshell.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <strings.h>

using namespace kldecl;

namespace {

// Classes registered here get records prepared with the host's table.
[[maybe_unused]] const int g_hostRegistered = KLHostRegister();

// --- built-in icons -----------------------------------------------------------------

const char* const kEffectIcon[] = {
    "16 16 4 1",        ". c None",         "# c #202060",      "o c #F0C020",
    "+ c #FFFFFF",      "................", ".......o........", ".......o........",
    "......ooo.......", "..oooooo+oooo...", "...ooo+++ooo....", ".....o+++o......",
    "....oo+o+oo.....", "....oo...oo.....", "...oo.....oo....", "...o.......o....",
    "............##..", "...........##...", "..........##....", ".........##.....",
    "........##......",
};

const char* const kVideoIcon[] = {
    "16 16 3 1",        ". c None",         "# c #303030",      "+ c #80C0FF",
    "................", "################", "#.#.#.#.#.#.#.##", "################",
    "##++++++++++++##", "##++++++++++++##", "##++++++++++++##", "##++++++++++++##",
    "##++++++++++++##", "##++++++++++++##", "##++++++++++++##", "################",
    "#.#.#.#.#.#.#.##", "################", "................", "................",
};

const char* const kSoundIcon[] = {
    "16 16 2 1",        ". c None",         "# c #206020",      "................",
    "..........##....", "..........###...", "..........#.##..", "..........#..#..",
    "..........#.....", "..........#.....", "..........#.....", "..........#.....",
    "......#####.....", ".....######.....", "....#######.....", "....######......",
    ".....####.......", "................", "................",
};

// Accepts either letter case, so 'c' and 'C' both give 12. Any other character gives -1 rather
// than a digit.
int hexDigit(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The icons above: one character per pixel, colours "#RRGGBB" or "None".
KLPicture* pictureOf(const char* const* xpm, size_t lines)
{
  // The header gives width, height, colour count and characters per pixel. The line count has to
  // match it exactly, because the loops below index xpm without further bounds checks. The effect
  // icon, for example, says 16 rows and 4 colours, so it must have 1 + 4 + 16 = 21 strings.
  int w = 0, h = 0, colours = 0, cpp = 0;
  if (std::sscanf(xpm[0], "%d %d %d %d", &w, &h, &colours, &cpp) != 4 || cpp != 1 || colours < 1 ||
      size_t(1 + colours + h) != lines)
    return nullptr;
  // Zero-filled, so a key whose line names no colour keeps alpha 0 and its pixels are written
  // fully transparent. The defined table separates such a key from a character the header never
  // listed, whose pixels are left as KLPicCreate made them.
  uint8_t palette[256][4] = {};
  bool defined[256] = {};
  for (int i = 1; i <= colours; ++i) {
    const char* l = xpm[i];
    const auto key = uint8_t(l[0]);
    defined[key] = true;
    const char* hash = std::strchr(l, '#');
    if (!hash || std::strlen(hash) < 7) continue; // "None": transparent
    int rgb[3];
    for (int k = 0; k < 3; ++k) rgb[k] = hexDigit(hash[1 + 2 * k]) * 16 + hexDigit(hash[2 + 2 * k]);
    // Pixels are stored blue, green, red, alpha, the reverse of the text order. The entry "o c
    // #F0C020" is read as 240, 192, 32 and stored as 32, 192, 240, 255.
    palette[key][0] = uint8_t(rgb[2]);
    palette[key][1] = uint8_t(rgb[1]);
    palette[key][2] = uint8_t(rgb[0]);
    palette[key][3] = 255;
  }
  KLPicture* pic = KLPicCreate(w, h, 32);
  if (!pic) return nullptr;
  for (int y = 0; y < h; ++y) {
    // Pixel rows follow the header and colour lines. In a 16 by 16 icon, text row 0 is written to
    // picture row 15, which starts 15 * 16 * 4 = 960 bytes into the pixels.
    const char* row = xpm[1 + colours + y];
    // The first text row is the top one; picture rows run from the bottom.
    uint8_t* dst = pic->Pixels32 + size_t(h - 1 - y) * size_t(w) * 4;
    // Stops at the end of the string as well as at the width, so a row shorter than the header
    // promises is not read past its terminator.
    for (int x = 0; x < w && row[x]; ++x) {
      const auto key = uint8_t(row[x]);
      if (defined[key]) std::memcpy(dst + x * 4, palette[key], 4);
    }
  }
  return pic;
}

// --- reading a record ---------------------------------------------------------------

// One of the struct types the host API declared in the global environment.
KLScriptType* recordType(const char* typeName)
{
  // The search ends at the first type with this name. If that one does not resolve to a struct the
  // result is null, even if a later entry has the same name. The script lock covers the walk and
  // the resolving.
  KLScriptType* found = nullptr;
  KLScriptLockEnter();
  for (KLScriptType* t = KLScriptGlobalTypes(); t; t = t->next)
    if (t->name && std::strcmp(t->name, typeName) == 0) {
      found = KLScriptTypeResolve(t);
      break;
    }
  KLScriptLockLeave();
  return found && found->kind == KL_TYPE_STRUCT ? found : nullptr;
}

// A record value of one of the declared struct types, read member by member
// by name.
class Record {
public:
  // The type is looked up once, here, and each later read walks its member list. The data is only
  // borrowed: texts and pointers handed out still belong to whoever made the record, which is why
  // the callers duplicate what they keep.
  Record(const char* typeName, void* data) : type_(recordType(typeName)), data_(static_cast<char*>(data)) {}

  // False when the struct type is not declared or the slot led to no data. The getters check it
  // themselves and return null or 0, so callers may read a field first and test validity
  // afterwards.
  bool valid() const { return type_ && data_; }

  const char* text(const char* field) const { return get<const char*>(field); }
  const char16_t* text16(const char* field) const { return get<const char16_t*>(field); }
  void* pointer(const char* field) const { return get<void*>(field); }
  KLDataForm* form(const char* field) const { return get<KLDataForm*>(field); }
  uint32_t number(const char* field) const { return get<uint32_t>(field); }

  // Turns the stored address into the function type the caller names. Nothing checks that the
  // declared member has that signature, so the type given here has to agree with the one the
  // record's declaration uses. A missing field comes back as a null function pointer.
  template <class F>
  F callback(const char* field) const
  {
    return reinterpret_cast<F>(pointer(field));
  }

private:
  // Finds a member by name and copies its bytes out. A missing member, or one whose size differs
  // from T, yields the zero value, so callers cannot tell those cases from a field that was left
  // empty.
  template <class T>
  T get(const char* field) const
  {
    T v{};
    if (!valid()) return v;
    size_t offset = 0;
    // The offset is the sum of the sizes of the members passed so far. With members of 8, 4 and 8
    // bytes the third is read at offset 12, where a C++ struct would usually have it at 16.
    for (KLScriptMember* m = type_->members; m; m = m->next) {
      const size_t size = m->type ? m->type->size : 0;
      if (m->name && std::strcmp(m->name, field) == 0) {
        // Members are packed without gaps, so they are copied, never cast.
        if (size == sizeof v) std::memcpy(&v, data_ + offset, sizeof v);
        return v;
      }
      offset += size;
    }
    return v;
  }

  KLScriptType* type_;
  char* data_;
};

// The record data behind a value slot of a record type: the slot itself, or
// the storage its first word points to. Struct arguments arrive as their
// slot; a script pointer to a record points at the record's slot too.
void* recordData(const char* typeName, void* slot)
{
  // May return null, either for a null slot or for an indirect type whose first word is null.
  // Record then reports itself invalid and the registration returns 0.
  if (!slot) return nullptr;
  KLScriptType* t = recordType(typeName);
  return t && KLScriptTypeIndirect(t) ? arg(slot)->p : slot;
}

// Addresses a record carries are called or read as the host's own: a run a
// user started may declare records, but none that carries one.
bool addressesAllowed(KLScriptFrame* frame, const Record& rec, std::initializer_list<const char*> fields)
{
  // The listed fields matter only for an untrusted run, where one non-null address refuses the
  // whole record. A field the declared type lacks reads as null here and again when the callback
  // is fetched, so both places agree. A field added to a registration below that holds a callback
  // belongs in its list as well.
  if (!untrusted(frame)) return true;
  for (const char* f : fields)
    if (rec.pointer(f)) return false;
  return true;
}

int32_t versionOf(const Record& rec)
{
  // The field is read unsigned and then taken as signed, so 0xFFFFFFFF becomes -1 and is reported
  // as 0. Callers therefore get a value that is zero or positive and can convert it to unsigned
  // without a surprise.
  const auto v = int32_t(rec.number("Version"));
  return v > 0 ? v : 0;
}

// A copy of the form a record holds; true with null when it holds none, false
// when the copy fails or the handle is no form.
bool copyForm(const Record& rec, KLDataForm* into)
{
  // The handle comes from script data, so it is looked up among the known forms before anything is
  // copied from it. Only the copy goes into the class or entry, and the record's own form is left
  // as it was.
  const KLDataForm* form = rec.form("df");
  if (!form) return true;
  if (!KLScriptFormKnown(form)) return false;
  return KLDataFormCopy(into, form) != 0;
}

// Null means either that the record has no icon or that the copy failed. Registration goes on in
// both cases, so a class or entry can end up without a picture.
KLPicture* iconOf(const Record& rec)
{
  const auto* icon = static_cast<const KLPicture*>(rec.pointer("Icon"));
  return icon ? KLPicCopy(icon) : nullptr;
}

void memoryError() { KLStatusMessage("%s", "Memory allocation error."); }

// Gives the log's "%s" a real string when the record had no name, since passing null for it is
// undefined.
const char* logged(const char* name) { return name ? name : ""; }

// Compares without regard to case. A missing or unknown word gives 0, which effectAdd stores
// without refusing the record.
uint32_t effectType(const char* type)
{
  if (!type) return 0;
  if (strcasecmp(type, "Generator") == 0) return KL_EFFECT_GENERATOR;
  if (strcasecmp(type, "Filter") == 0) return KL_EFFECT_FILTER;
  if (strcasecmp(type, "Transition") == 0) return KL_EFFECT_TRANSITION;
  return 0;
}

// As with effectType, case is ignored and a missing or unknown word gives 0. The whole word must
// match, so "One+Saw" is a mode of its own and not a list that gets split.
uint32_t iconMode(const char* mode)
{
  if (!mode) return 0;
  if (strcasecmp(mode, "One") == 0) return KL_ICON_ONE;
  if (strcasecmp(mode, "Saw") == 0) return KL_ICON_SAW;
  if (strcasecmp(mode, "One+Saw") == 0) return KL_ICON_ONE_SAW;
  return 0;
}

// Shared by EffectAdd and EffectAddPtr, which differ only in how they reach the record. Returns 1
// once the class is registered and 0 on any refusal. Checks that need no memory come first, so
// those exits have nothing to release.
int32_t effectAdd(KLScriptFrame* frame, const Record& rec)
{
  const char* sign = rec.text("Sign");
  if (!rec.valid() || !sign) return 0;
  if (!addressesAllowed(frame, rec,
                        {"InitFunction", "RenderVideoFunction", "Icon", "RenderAudioFunction", "OnDialogOpen",
                         "OnDialogItemEdit", "Probe", "InitByMedia", "CustomDlgCtrl", "Description",
                         "RenderVideoFunctionRT", "Trim", "ShowUserDialog", "OnDelete", "OnDataChanged",
                         "DeleteUserData"}))
    return 0;
  // From here until KLEffectRegister accepts it, the class belongs to this function, and each
  // failing exit has to free it.
  KLEffectClass* cls = KLEffectClassNew(sign);
  if (!cls) {
    memoryError();
    return 0;
  }
  const char* name = rec.text("Name");
  const char* description = rec.text("Description");
  const char16_t* descriptionW = rec.text16("DescriptionW");
  cls->Name = dupText(name);
  // The class frees its description with itself, so it keeps a copy of the
  // module's text.
  cls->Description = dupText(description);
  cls->DescriptionW = dupText16(descriptionW);
  // A null copy counts as a failure only when the record did have that text. A record without a
  // name or description is still registered.
  if ((name && !cls->Name) || (description && !cls->Description) || (descriptionW && !cls->DescriptionW)) {
    memoryError();
    KLEffectClassFree(cls);
    return 0;
  }
  cls->InitFunction = rec.callback<KLEffectFunc>("InitFunction");
  cls->RenderVideoFunction = rec.callback<KLEffectVideoFunc>("RenderVideoFunction");
  cls->RenderVideoFunctionRT = rec.callback<KLEffectFunc>("RenderVideoFunctionRT");
  cls->RenderAudioFunction = rec.callback<KLEffectAudioFunc>("RenderAudioFunction");
  cls->Probe = rec.callback<KLEffectMediaFunc>("Probe");
  cls->InitByMedia = rec.callback<KLEffectMediaFunc>("InitByMedia");
  cls->OnDialogOpen = rec.callback<KLEffectFunc>("OnDialogOpen");
  cls->OnDialogItemEdit = rec.callback<KLEffectItemEditFunc>("OnDialogItemEdit");
  cls->CustomDlgCtrl = rec.callback<KLEffectFunc>("CustomDlgCtrl");
  cls->ShowUserDialog = rec.callback<KLEffectFunc>("ShowUserDialog");
  cls->OnDelete = rec.callback<KLEffectFunc>("OnDelete");
  cls->DeleteUserData = rec.callback<KLEffectUserDataFunc>("DeleteUserData");
  cls->OnDataChanged = rec.callback<KLEffectFunc>("OnDataChanged");
  cls->Trim = rec.callback<KLEffectTrimFunc>("Trim");
  cls->Type = effectType(rec.text("Type"));
  cls->DefaultIconMode = iconMode(rec.text("DefaultIconMode"));
  // "noscale": the clip's pixel-sized parameters do not follow a preview's
  // scale, so the host renders it at full size and shrinks the result.
  const char* scaling = rec.text("Scaling");
  // Only the word "noscale", in any case, sets the flag. A missing field or another word leaves
  // scaling on.
  cls->noScale = scaling && strcasecmp(scaling, "noscale") == 0;
  cls->declared = 1;
  cls->Version = versionOf(rec);
  if (!copyForm(rec, &cls->df)) {
    KLEffectClassFree(cls);
    return 0;
  }
  // The built-in icon stands in only when the record names none, not when copying the record's own
  // icon fails. The icon is set after the last check that can fail before registration, so the
  // exits above have no picture to release.
  cls->Icon = rec.pointer("Icon") ? iconOf(rec) : KLDeclareBuiltinIcon(0);
  if (!KLEffectRegister(cls)) {
    KLPicDestroy(cls->Icon);
    KLEffectClassFree(cls);
    return 0;
  }
  KLLogPrintf(KLLog, "Effect loaded: '%s'", logged(cls->Name));
  return 1;
}

} // namespace

// Builds a new picture on each call, so every class or entry gets its own and none is shared. An
// index outside 0 to 2 gives null.
KLPicture* KLDeclareBuiltinIcon(int which)
{
  switch (which) {
  case 0: return pictureOf(kEffectIcon, std::size(kEffectIcon));
  case 1: return pictureOf(kVideoIcon, std::size(kVideoIcon));
  case 2: return pictureOf(kSoundIcon, std::size(kSoundIcon));
  default: return nullptr;
  }
}

namespace kldecl {

int32_t EffectAdd(KLScriptFrame* frame, KLScriptResult* r, void* eff)
{
  return setInt(r, effectAdd(frame, Record("KLEffect", recordData("KLEffect", eff))));
}

// Here the slot holds a pointer to the record's slot, so one more step is taken than in EffectAdd:
// the pointer is read first, and recordData then resolves what it points to. A null pointer
// returns 0 before a Record is built.
int32_t EffectAddPtr(KLScriptFrame* frame, KLScriptResult* r, void* eff)
{
  // A pointer from a user's run could lead anywhere a pointer conversion
  // allows; such runs pass records by value.
  if (untrusted(frame)) return setInt(r, 0);
  void* data = recordData("KLEffect", arg(eff)->p);
  return setInt(r, data ? effectAdd(frame, Record("KLEffect", data)) : 0);
}

// Works in the order used by all the registrations: check the record, refuse addresses from
// untrusted runs, allocate, copy the texts, take the callbacks, then register. The entry belongs
// to this function until KLInputFormatRegister accepts it.
int32_t InputFormatAdd(KLScriptFrame* frame, KLScriptResult* r, void* fmt)
{
  const Record rec("KLInputFormat", recordData("KLInputFormat", fmt));
  const char* sign = rec.text("Sign");
  if (!rec.valid() || !sign) return setInt(r, 0);
  if (!addressesAllowed(frame, rec,
                        {"Icon", "Probe", "VideoOpen", "VideoGetFrame", "VideoClose", "AudioOpen",
                         "AudioGetSegment", "AudioClose", "GeoLoad", "PreviewCtrl", "VideoGetFrameBuf",
                         "AudioGetSegmentBuf"}))
    return setInt(r, 0);
  // Checked before the entry is allocated, so a refusal has nothing to free. A record without
  // FileExts is accepted and gets no extensions.
  const char* exts = rec.text("FileExts");
  // An extension of 256 characters or more is no extension a file has.
  if (exts && KLFileExtsCount(exts) < 0) return setInt(r, 0);
  KLInputFormatEntry* e = KLInputFormatNew(sign);
  if (!e) {
    memoryError();
    return setInt(r, 0);
  }
  const char* name = rec.text("Name");
  e->name = dupText(name);
  if ((name && !e->name) || (exts && !KLInputFormatSetExts(e, exts))) {
    memoryError();
    KLInputFormatFree(e);
    return setInt(r, 0);
  }
  e->flags = rec.number("Flags");
  e->Probe = rec.callback<KLProbeFunc>("Probe");
  e->VideoOpen = rec.callback<KLMediaOpenFunc>("VideoOpen");
  e->VideoGetFrame = rec.callback<KLVideoGetFrameFunc>("VideoGetFrame");
  e->VideoGetFrameBuf = rec.callback<KLVideoGetFrameBufFunc>("VideoGetFrameBuf");
  e->VideoClose = rec.callback<KLMediaCloseFunc>("VideoClose");
  e->AudioOpen = rec.callback<KLMediaOpenFunc>("AudioOpen");
  e->AudioGetSegment = rec.callback<KLAudioGetSegmentFunc>("AudioGetSegment");
  e->AudioGetSegmentBuf = rec.callback<KLFormatFunc>("AudioGetSegmentBuf");
  e->AudioClose = rec.callback<KLMediaCloseFunc>("AudioClose");
  e->GeoLoad = rec.callback<KLGeoLoadFunc>("GeoLoad");
  e->PreviewCtrl = rec.callback<KLFormatFunc>("PreviewCtrl");
  e->version = uint32_t(versionOf(rec));
  if (rec.pointer("Icon")) {
    e->icon = iconOf(rec);
  } else {
    // Only the low five bits choose the icon, and they must equal 4 or 2 exactly. Flags 0x24 give
    // 4 and the video icon, while flags 0x06 give 6 and no icon at all.
    const uint32_t kind = e->flags & 0x1F;
    e->icon = kind == 4 ? KLDeclareBuiltinIcon(1) : kind == 2 ? KLDeclareBuiltinIcon(2) : nullptr;
  }
  // Declared outside the block so that the lock covers only the registration. Freeing a refused
  // entry and writing the log happen after it is released.
  int registered;
  {
    KLLocker lock;
    registered = KLInputFormatRegister(e);
  }
  if (!registered) {
    KLInputFormatFree(e);
    return setInt(r, 0);
  }
  KLLogPrintf(KLLog, "InputFormat loaded: '%s'", logged(e->name));
  return setInt(r, 1);
}

// Unlike an effect or an input format, an output format without an icon of its own gets no
// built-in one.
int32_t OutputFormatAdd(KLScriptFrame* frame, KLScriptResult* r, void* fmt)
{
  const Record rec("KLOutputFormat", recordData("KLOutputFormat", fmt));
  const char* sign = rec.text("Sign");
  if (!rec.valid() || !sign) return setInt(r, 0);
  if (!addressesAllowed(frame, rec,
                        {"Icon", "InitFunction", "VideoSaver", "VideoSaveFrame", "AudioSaver",
                         "AudioSaveSegment", "VASaver", "OnDialogOpen", "OnDialogItemEdit", "ShowUserDialog",
                         "CheckoutSettings"}))
    return setInt(r, 0);
  const char* ext = rec.text("FileExt");
  // Declared early so that sizeof can name its fileExt field. The operand of sizeof is not
  // evaluated, so the null pointer is not followed. An extension of 63 characters passes and one
  // of 64 is refused.
  KLOutputFormatEntry* e = nullptr;
  // The entry holds at most 63 characters; a longer extension is refused
  // rather than cut into another one.
  if (ext && std::strlen(ext) >= sizeof e->fileExt) return setInt(r, 0);
  e = KLOutputFormatNew(sign);
  if (!e) {
    memoryError();
    return setInt(r, 0);
  }
  const char* name = rec.text("Name");
  e->name = dupText(name);
  if (name && !e->name) {
    memoryError();
    KLOutputFormatFree(e);
    return setInt(r, 0);
  }
  e->InitFunction = rec.callback<KLInstanceFunc>("InitFunction");
  e->VideoSaver = rec.callback<KLVideoSaverFunc>("VideoSaver");
  e->VideoSaveFrame = rec.callback<KLVideoSaveFrameFunc>("VideoSaveFrame");
  e->AudioSaver = rec.callback<KLAudioSaverFunc>("AudioSaver");
  e->AudioSaveSegment = rec.callback<KLFormatFunc>("AudioSaveSegment");
  e->VASaver = rec.callback<KLVASaverFunc>("VASaver");
  e->OnDialogOpen = rec.callback<KLInstanceFunc>("OnDialogOpen");
  e->OnDialogItemEdit = rec.callback<KLDialogItemEditFunc>("OnDialogItemEdit");
  e->ShowUserDialog = rec.callback<KLFormatFunc>("ShowUserDialog");
  e->CheckoutSettings = rec.callback<KLInstanceFunc>("CheckoutSettings");
  // The length was checked above, so nothing is cut here. Without a FileExt the field becomes an
  // empty string.
  std::snprintf(e->fileExt, sizeof e->fileExt, "%s", ext ? ext : "");
  e->version = uint32_t(versionOf(rec));
  // The entry is not registered yet, so when the form cannot be copied it is freed here and no
  // registry holds a pointer to it.
  if (!copyForm(rec, &e->form)) {
    KLOutputFormatFree(e);
    return setInt(r, 0);
  }
  e->icon = iconOf(rec);
  int registered;
  {
    KLLocker lock;
    registered = KLOutputFormatRegister(e);
  }
  if (!registered) {
    KLOutputFormatFree(e);
    return setInt(r, 0);
  }
  KLLogPrintf(KLLog, "OutputFormat loaded: '%s'", logged(e->name));
  return setInt(r, 1);
}

// Follows the same steps as the format registrations. The name and form are copied, so the entry
// does not depend on the script's record for them after the call.
int32_t ToolAdd(KLScriptFrame* frame, KLScriptResult* r, void* tool)
{
  const Record rec("KLTool", recordData("KLTool", tool));
  const char* sign = rec.text("Sign");
  if (!rec.valid() || !sign) return setInt(r, 0);
  if (!addressesAllowed(frame, rec, {"Icon", "InitFunction", "ShowUserDialog", "RunFunction", "CancelFunction"}))
    return setInt(r, 0);
  KLToolEntry* e = KLToolNew(sign);
  if (!e) {
    memoryError();
    return setInt(r, 0);
  }
  const char* name = rec.text("Name");
  e->Name = dupText(name);
  if (name && !e->Name) {
    memoryError();
    KLToolFree(e);
    return setInt(r, 0);
  }
  e->InitFunction = rec.callback<KLToolFunc>("InitFunction");
  e->ShowUserDialog = rec.callback<KLToolFunc>("ShowUserDialog");
  e->RunFunction = rec.callback<KLToolFunc>("RunFunction");
  e->CancelFunction = rec.callback<KLToolFunc>("CancelFunction");
  e->Version = uint32_t(versionOf(rec));
  if (!copyForm(rec, &e->form)) {
    KLToolFree(e);
    return setInt(r, 0);
  }
  // Null when the record brings no icon. Tools have no built-in picture to fall back on.
  e->Icon = iconOf(rec);
  if (!KLToolRegister(e)) {
    KLToolFree(e);
    return setInt(r, 0);
  }
  KLLogPrintf(KLLog, "Tool registered: '%s'", logged(e->Name));
  return setInt(r, 1);
}

} // namespace kldecl
