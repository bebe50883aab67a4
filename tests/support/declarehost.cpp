/*
 * Plays the host while a module declares its effects. DeclareHost::declare calls the module's
 * entry with a service table that leads back to functions here, and the script lines the module
 * sends reach DeclareHost::exec, which matches them against fixed forms and builds Effect and
 * Field records. A record is opened by one line, filled by the following ones and closed by
 * EffectAdd; lines out of that order are rejected. The services find their host through one global
 * pointer that is set only during the call, so declarations must not overlap.
 */
#include "declarehost.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <regex>

namespace fake {

// Returns the first field of that name, or null. The pointer goes into the vector and is no longer
// valid once fields are added.
const Field* Effect::field(std::string_view name) const
{
  for (const Field& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

// The ids handed out by exec are zero or more, so -1 can only mean that there is no such field.
int32_t Effect::id(std::string_view name) const
{
  const Field* f = field(name);
  return f ? f->id : -1;
}

namespace {

DeclareHost* g_declaring = nullptr;

// Frees the previous text before storing a heap copy of the new one, so repeated errors do not
// leak; null just clears it. The last copy is freed by release.
int setLocalError(KLInstance* inst, const char* text)
{
  std::free(inst->Context->ErrorText);
  inst->Context->ErrorText = text ? strdup(text) : nullptr;
  return 1;
}

// A key other than the instance is only noted for the test to check; the text still runs. Outside
// a declaration nothing runs and the result is 0.
int execScriptIn(KLInstance* inst, void* key, const char* text)
{
  if (!g_declaring) return 0;
  if (key != inst) g_declaring->foreignKey = true;
  return g_declaring->exec(text);
}

// One buffer per thread, overwritten by every call, as the host's is.
const char16_t* translate(KLInstance*, const char* context, const char* text)
{
  thread_local std::u16string buffer;
  buffer.clear();
  // Each byte becomes one 16-bit unit. Going through unsigned char avoids sign extension: byte E9
  // becomes 00E9, not FFE9.
  for (const char* c = text; *c; ++c) buffer.push_back(char16_t(static_cast<unsigned char>(*c)));
  // Records the effect opened last, -1 before the first, and the number of lines run so far, which
  // places the translation between two script lines.
  if (g_declaring)
    g_declaring->translations.push_back(
        {int(g_declaring->effects.size()) - 1, context, text, g_declaring->lines.size()});
  return buffer.c_str();
}

// Reverses the widening in translate: units below 0x100 become one byte again, others a question
// mark.
std::string narrow(const char16_t* text)
{
  std::string s;
  for (; *text; ++text) s.push_back(*text < 0x100 ? char(*text) : '?');
  return s;
}

// Addresses in script text: upper-case hexadecimal without leading zeros.
const std::string kHex = "(0|[1-9A-F][0-9A-F]*)";

// Takes the digits without their 0x prefix, as the patterns capture them.
uintptr_t hex(const std::string& text) { return uintptr_t(std::stoull(text, nullptr, 16)); }
const char16_t* wordText(const std::string& address) { return reinterpret_cast<const char16_t*>(hex(address)); }
std::string wordQuoted(const std::string& text) { return "(word *)u\"" + text + "\""; }

} // namespace

DeclareHost::DeclareHost()
{
  services.KLMalloc = std::malloc;
  services.KLFree = std::free;
  services.KLSetLocalError = setLocalError;
  services.KLExecScriptIn = execScriptIn;
  services.KLTranslate = translate;
}

int DeclareHost::declare(Callback entry)
{
  KLInstance inst;
  prepare(inst, &services, KL_CALL_DECLARE);
  // Must follow prepare, which fills in the default host name.
  inst.HostName = hostName;
  g_declaring = this;
  const int result = entry(&inst);
  g_declaring = nullptr;
  release(inst);
  return result;
}

// Returns 1 for an accepted line and 0 for a rejected one; both are kept in lines. Accepted lines
// are also stored with the record, addresses replaced by the text or a fixed word, so that they
// compare equal from run to run.
int DeclareHost::exec(const char* text)
{
  static const std::regex open("^KLEffect obj; obj\\.Name = \"([^\"]*)\"; obj\\.Sign = \"([^\"]*)\"; obj\\.Version = 0x" +
                               kHex + ";$");
  static const std::regex description("^obj\\.DescriptionW = \\(word \\*\\)0x" + kHex + ";$");
  // Without dialogForms, OnDialogOpen and RenderVideoFunction match here but are refused further
  // down as unknown lines.
  static const std::regex callback(
      "^obj\\.(InitFunction|RenderVideoFunctionRT|RenderVideoFunction|DeleteUserData|OnDialogOpen) = 0x" + kHex +
      ";$");
  static const std::regex icon("^obj\\.Icon = KLPicFromXPM\\( 0x" + kHex + " \\);$");
  // kHex brings its own capture group, so the address is group 1, the type 2, the name 3 and the
  // remaining arguments 4. Those are matched separately because their form depends on the type.
  static const std::regex field("^\\*\\(\\(int \\*\\)0x" + kHex +
                                "\\) = KLDataFieldAdd\\( &obj\\.df, \"([A-Za-z]+)\", \"([^\"]*)\", (.*) \\);$");
  static const std::regex plainLabel("^\"([^\"]*)\", ([A-Za-z|]+)$");
  static const std::regex wordLabel("^\\(word \\*\\)0x" + kHex + ", ([A-Za-z|]+)$");
  // Both limits need exactly six decimals: 0.500000 matches, 0.5 does not.
  static const std::regex rangedLabel("^\\(word \\*\\)0x" + kHex +
                                      ", (-?[0-9]+\\.[0-9]{6}),(-?[0-9]+\\.[0-9]{6}), ([A-Za-z|]+)$");
  static const std::regex help("^KLDataFieldHelpbyId\\( &obj\\.df, (-?[0-9]+), \\(word \\*\\)0x" + kHex + " \\);$");
  static const std::regex item("^DataFieldSelItemAddById\\( &obj\\.df, (-?[0-9]+), \\(word \\*\\)0x" + kHex +
                               ", 0x" + kHex + " \\);$");
  static const std::regex scaling("^obj\\.Scaling = \"noscale\";$");
  static const std::regex group("^DataFieldGroupItemAddById\\( &obj\\.df, (-?[0-9]+), (-?[0-9]+) \\);$");

  const std::string line = text;
  lines.push_back(line);
  auto reject = [&](const char* why) {
    rejected.push_back(std::string(why) + ": " + line);
    return 0;
  };
  // The last effect stays current until EffectAdd succeeds. The pointer goes into the vector, so
  // the branch that appends an effect returns without using it again.
  Effect* current = !effects.empty() && !effects.back().added ? &effects.back() : nullptr;
  // Reads the current record, so it may be called only after the check for an open one.
  auto byId = [&](int32_t id) -> Field* {
    for (Field& f : current->fields)
      if (f.id == id) return &f;
    return nullptr;
  };
  std::smatch m;

  if (std::regex_match(line, m, open)) {
    if (current) return reject("record still open");
    Effect e;
    e.name = m[1];
    e.sign = m[2];
    e.version = unsigned(hex(m[3]));
    e.lines.push_back(line);
    effects.push_back(std::move(e));
    return 1;
  }
  if (!current) return reject("no open record");

  if (std::regex_match(line, m, description)) {
    // The text is copied while the line runs, since the module's buffer may be reused by its next
    // translation.
    current->description = narrow(wordText(m[1]));
    current->lines.push_back("obj.DescriptionW = " + wordQuoted(current->description) + ";");
  } else if (dialogForms && std::regex_match(line, m, icon)) {
    // Only the address is kept, so the picture data must outlive the record.
    current->icon = reinterpret_cast<const char* const*>(hex(m[1]));
    current->lines.push_back("obj.Icon = KLPicFromXPM( &xpm );");
  } else if (std::regex_match(line, m, callback) &&
             (dialogForms || (m[1] != "OnDialogOpen" && m[1] != "RenderVideoFunction"))) {
    const uintptr_t address = hex(m[2]);
    if (m[1] == "InitFunction")
      current->init = reinterpret_cast<Callback>(address);
    else if (m[1] == "RenderVideoFunctionRT")
      current->render = reinterpret_cast<Callback>(address);
    else if (m[1] == "OnDialogOpen")
      current->onDialogOpen = reinterpret_cast<Callback>(address);
    else if (m[1] == "RenderVideoFunction") {
      // The flag tells a callback set to 0x0 from one that was never set.
      current->hasRenderPicture = true;
      current->renderPicture = reinterpret_cast<PictureCallback>(address);
    }
    else {
      current->hasDeleteUserData = true;
      current->deleteUserData = reinterpret_cast<DeleteCallback>(address);
    }
    current->lines.push_back("obj." + m[1].str() + " = &fn;");
  } else if (std::regex_match(line, m, field)) {
    Field f;
    f.type = m[2];
    f.name = m[3];
    const std::string rest = m[4];
    // Sorts the field types by the label form they may use. Long, for instance, needs a range,
    // while Input takes a plain label and, with dialogForms, a word label too.
    const bool plain = f.type == "Input" || (dialogForms && f.type == "RichText");
    const bool ranged = f.type == "Long" || f.type == "FloatA" || (dialogForms && f.type == "Angle");
    // Input takes a word label only among the dialog forms; RichText never.
    const bool worded = !ranged && (dialogForms ? f.type != "RichText" : f.type != "Input");
    std::smatch r;
    std::string labelText;
    if (plain && std::regex_match(rest, r, plainLabel)) {
      f.label = r[1];
      f.flags = r[2];
      labelText = "\"" + f.label + "\", " + f.flags;
    } else if (ranged && std::regex_match(rest, r, rangedLabel)) {
      f.label = narrow(wordText(r[1]));
      f.ranged = true;
      f.min = std::stod(r[2]);
      f.max = std::stod(r[3]);
      f.flags = r[4];
      labelText = wordQuoted(f.label) + ", " + r[2].str() + "," + r[3].str() + ", " + f.flags;
    } else if (worded && std::regex_match(rest, r, wordLabel)) {
      f.label = narrow(wordText(r[1]));
      f.flags = r[2];
      labelText = wordQuoted(f.label) + ", " + f.flags;
    } else {
      return reject("field arguments");
    }
    const int32_t index = int32_t(current->fields.size());
    // With distinctIds the third field of the second effect gets 2002, otherwise 2, so a module
    // that confuses ids with positions shows up. The id is then written to the module's variable
    // at the given address, for use in its later lines.
    f.id = distinctIds ? int32_t(1000 * effects.size()) + index : index;
    *reinterpret_cast<int32_t*>(hex(m[1])) = f.id;
    current->lines.push_back("*((int *)&id) = KLDataFieldAdd( &obj.df, \"" + f.type + "\", \"" + f.name + "\", " +
                             labelText + " );");
    current->fields.push_back(std::move(f));
  } else if (std::regex_match(line, m, help)) {
    Field* f = byId(std::stoi(m[1]));
    if (!f) return reject("help for an unknown field id");
    f->hasHelp = true;
    f->help = narrow(wordText(m[2]));
    current->lines.push_back("KLDataFieldHelpbyId( &obj.df, " + f->name + ", " + wordQuoted(f->help) + " );");
  } else if (std::regex_match(line, m, item)) {
    Field* f = byId(std::stoi(m[1]));
    if (!f) return reject("item for an unknown field id");
    if (f->type != "Selector") return reject("item for a field that is no selector");
    // The value is narrowed to 32 bits, so 0xFFFFFFFF is kept as -1.
    f->items.emplace_back(narrow(wordText(m[2])), int32_t(hex(m[3])));
    current->lines.push_back("DataFieldSelItemAddById( &obj.df, " + f->name + ", " + wordQuoted(f->items.back().first) +
                             ", 0x" + m[3].str() + " );");
  } else if (dialogForms && std::regex_match(line, m, group)) {
    Field* g = byId(std::stoi(m[1]));
    Field* member = byId(std::stoi(m[2]));
    if (!g || !member) return reject("group item for an unknown field id");
    if (g->type != "Vgroup") return reject("group item for a field that is no group");
    g->members.push_back(member->name);
    current->lines.push_back("DataFieldGroupItemAddById( &obj.df, " + g->name + ", " + member->name + " );");
  } else if (std::regex_match(line, m, scaling)) {
    current->noScale = true;
    current->lines.push_back(line);
  } else if (line == "EffectAdd( obj );") {
    // The opening pattern allows an empty sign, so it is caught here. The record then stays open.
    if (current->sign.empty()) return reject("no Sign");
    current->added = true;
    // An effect is inactive if an earlier active one has the same sign and an equal or higher
    // version: version 1 after version 2 is inactive, version 2 after version 1 is active. The
    // range stops before the last element, which is this effect itself.
    current->active = !std::any_of(effects.begin(), effects.end() - 1, [&](const Effect& e) {
      return e.active && e.sign == current->sign && e.version >= current->version;
    });
    current->lines.push_back(line);
  } else {
    return reject("unknown line");
  }
  return 1;
}

void prepare(KLInstance& inst, KLHostServices* services, int kind)
{
  std::memset(&inst, 0, sizeof inst);
  inst.HostName = KL_HOST_NAME;
  inst.HostVersion = KL_HOST_VERSION;
  inst.Services = services;
  // Points into the instance itself, so a prepared instance must not be copied or moved.
  inst.Context = &inst.CallContext;
  std::memcpy(inst.Language, "EN", 3);
  inst.CallContext.Kind = kind;
}

void release(KLInstance& inst)
{
  std::free(inst.CallContext.ErrorText);
  // Clearing the pointer makes a second release harmless.
  inst.CallContext.ErrorText = nullptr;
}

} // namespace fake
