// The script side of a fake host while a module declares its effects: a
// service table that runs the declaration's script lines, a reader that
// understands their forms and keeps each declaration with the addresses in
// its lines resolved, and the translations asked for on the way. A test's
// own host adds the parameter and clip services of the module it drives.
#ifndef TESTS_SUPPORT_DECLAREHOST_H
#define TESTS_SUPPORT_DECLAREHOST_H

#include "sdk/klsdk.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fake {

using Callback = int (*)(KLInstance*);
using DeleteCallback = void (*)(KLInstance*, void* userData);
using PictureCallback = KLPicture* (*)(KLInstance*);

struct Field {
  std::string type, name, label, flags;
  bool ranged = false;
  double min = 0, max = 0;
  bool hasHelp = false;
  std::string help;
  std::vector<std::pair<std::string, int32_t>> items;
  std::vector<std::string> members; // names of a group's fields
  int32_t id = -1;
};

struct Effect {
  std::string name, sign, description;
  unsigned version = 0;
  Callback init = nullptr;
  Callback render = nullptr;
  bool hasRenderPicture = false;
  PictureCallback renderPicture = nullptr;
  Callback onDialogOpen = nullptr;
  const char* const* icon = nullptr; // the XPM text of obj.Icon
  bool hasDeleteUserData = false;
  DeleteCallback deleteUserData = nullptr;
  bool noScale = false; // obj.Scaling = "noscale"

  std::vector<Field> fields;
  bool added = false;  // reached EffectAdd
  bool active = false; // the registry's entry for its Sign
  // The declaration's lines with every address replaced by what it names:
  // (word *)u"text" for translated texts, &id for field ids, &fn for
  // callbacks, field names for the ids in help, item and group lines.
  std::vector<std::string> lines;

  const Field* field(std::string_view name) const;
  int32_t id(std::string_view name) const; // -1 when the effect has no such field
};

struct Translation {
  int effect; // index of the declaration that asked
  std::string context, text;
  size_t linesBefore = 0; // lines sent before the translation was asked for
};

class DeclareHost {
public:
  // Fills the services a declaration uses: memory, local errors, script
  // lines and translation.
  DeclareHost();
  DeclareHost(const DeclareHost&) = delete;
  DeclareHost& operator=(const DeclareHost&) = delete;

  KLHostServices services{};
  const char* hostName = KL_HOST_NAME;

  // Give each declaration its own range of field ids (1000 per declaration)
  // instead of form indices, so that a line or a callback using another
  // declaration's ids, or anything but the stored id, shows.
  bool distinctIds = false;
  // Understand the line forms of effects with a dialog: obj.Icon,
  // OnDialogOpen, RenderVideoFunction, RichText fields, ranged Angle fields,
  // word labels on Input fields and group items. Without, they are rejected.
  bool dialogForms = false;

  // Runs a module entry with a declaration instance (kind 102).
  int declare(Callback entry);

  std::vector<std::string> lines;    // every line as sent
  std::vector<std::string> rejected; // lines the script host did not understand, with the reason
  std::vector<Effect> effects;       // every declaration, in order
  std::vector<Translation> translations;
  bool foreignKey = false; // a line ran with a key other than the declaring instance

  // Runs one script line; 1 when understood.
  int exec(const char* line);
};

// An instance as the host prepares it for a call of the given kind.
void prepare(KLInstance& inst, KLHostServices* services, int kind);
// Frees what KLSetLocalError left in the instance's context.
void release(KLInstance& inst);

} // namespace fake

#endif
