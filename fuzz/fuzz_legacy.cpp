// Clip chunks of early project files on arbitrary bytes: the old clip chunk,
// the class found by Name for the generic old Sign, and the conversion of
// every old effect of the conversion table into its native class.
#include "core/kleffect.h"
#include "core/kllegacy_p.h"
#include "core/klprojectfile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <initializer_list>
#include <string>
#include <utility>

namespace {

using Fields = std::initializer_list<std::pair<uint32_t, const char*>>;

// Fields go onto the class in the order of the list, and that order matters: a conversion row may
// name an old field by its position, such as "#0". The class is registered only after its last
// field is added, so whatever walks the registered classes finds it complete.
void declare(const std::string& sign, const char* name, Fields fields)
{
  KLEffectClass* cls = KLEffectClassNew(sign.c_str());
  cls->Name = strdup(name);
  for (const auto& [type, field] : fields) KLDataFormAddField(&cls->df, type, field, type == KLDF_LONG ? 4 : 1);
  KLEffectRegister(cls);
}

// Old classes under Signs of their own (found by Name), and the native
// classes they become.
void declareClasses()
{
  KLPrevTrackMarkerCreate();
  // Classes come in pairs, the old one and then the native one, often with other field names:
  // "radius" on one side, "Blurriness" on the other. Whatever is declared here takes precedence,
  // since declareTableRows makes no class for an old Name or a new Sign that already exists.
  declare("old blur", "Blur 1.0 ZENT Standard", {{KLDF_SLIDER, "radius"}});
  declare("Blur 1.0 (KL2)", "Blur", {{KLDF_SLIDER, "Blurriness"}, {KLDF_INPUT, "Source"}});
  declare("old video", "Video Source v0.9 ZENT Standard",
          {{KLDF_STRING, "Path"}, {KLDF_STRING, "Name"}, {KLDF_STRING, "Ext"}, {KLDF_LONG, "Digits"},
           {KLDF_LONG, "Speed"}, {KLDF_LONG, "srcfr"}, {KLDF_LONG, "srcto"}, {KLDF_LONG, "Fr"}, {KLDF_LONG, "To"},
           {KLDF_LONG, "Fields"}, {KLDF_LONG, "Alighn"}, {KLDF_LONG, "srcFlags"}});
  declare("old sound", "Sound Source ZENT Standard",
          {{KLDF_STRING, "Path"}, {KLDF_STRING, "Name"}, {KLDF_STRING, "Ext"}, {KLDF_LONG, "tb"},
           {KLDF_FLOAT, "srcfr"}, {KLDF_FLOAT, "srcto"}, {KLDF_SLIDER, "Fr"}, {KLDF_SLIDER, "To"},
           {KLDF_LONG, "Align"}, {KLDF_LONG, "srcFlags"}});
  declare("Media Source KL2 native", "Media Source",
          {{KLDF_MEDIA, "Media"}, {KLDF_SELECTOR, "Type"}, {KLDF_SELECTOR, "Alignment"}, {KLDF_BOOL, "Loop"},
           {KLDF_SELECTOR, "Interpolation"}, {KLDF_SELECTOR, "Resolution"}});
  declare("old channels", "Channel Processor 1.0 ZENT Standard",
          {{KLDF_LONG, "Operation"}, {KLDF_LONG, "Operand1"}, {KLDF_LONG, "Operand2"}});
  declare("Multiswitcher KL2 native", "Multiswitcher",
          {{KLDF_LONG, "OpR"}, {KLDF_LONG, "Ch1R"}, {KLDF_LONG, "In1R"}, {KLDF_LONG, "Ch2R"}, {KLDF_LONG, "In2R"},
           {KLDF_INPUTS, "Inputs"}});
  declare("old shadow", "Fill Shape/Drop Shadow 1.0 ZENT Standard",
          {{KLDF_GEOMETRY, "Geo"}, {KLDF_LONG, "flags"}, {KLDF_SLIDER, "sx"}, {KLDF_SLIDER, "sy"}});
  declare("FillGeometry KL2 native", "FillGeometry",
          {{KLDF_GEOMETRY, "Geometry"}, {KLDF_LONG, "Method"}, {KLDF_SLIDER, "ShadowOffset"},
           {KLDF_ANGLE, "ShadowAngle"}});
  declare("old star", "Star Generator 1.0 ZENT Standard",
          {{KLDF_LONG, "rays"}, {KLDF_LONG, "flags"}, {KLDF_GEOMETRY, "geo"}, {KLDF_SLIDER, "halo"},
           {KLDF_RGBCOLOR, "color"}, {KLDF_SLIDER, "opacity"}, {KLDF_LONG, "loops"}, {KLDF_VECTOR, "pos"},
           {KLDF_VECTOR, "size"}});
  declare("StarGen KL2 native", "StarGen",
          {{KLDF_SLIDER, "X"}, {KLDF_SLIDER, "Y"}, {KLDF_SLIDER, "Width"}, {KLDF_SLIDER, "Height"}});
  declare("old bump", "Bump 1.0 ZENT Standard",
          {{KLDF_SLIDER, "a"}, {KLDF_SLIDER, "b"}, {KLDF_SLIDER, "c"}, {KLDF_SLIDER, "shiness"},
           {KLDF_SLIDER, "asimuth"}, {KLDF_SLIDER, "delta"}});
  declare("Bump KL2 native", "Bump", {{KLDF_SLIDER, "Shiness"}, {KLDF_SLIDER, "Asimuth"}, {KLDF_SLIDER, "Delta"}});
  declare("old chained", "ChainedMix 1.0 ZENT Standard", {{KLDF_SLIDER, "inn"}, {KLDF_LONG, "start"}});
  declare("ChainedMix KL1 native", "ChainedMix", {{KLDF_FLOAT, "InputInterval"}, {KLDF_FLOAT, "InputStartOffset"}});
}

// The field type an operation of the table reads or writes.
uint32_t typeOf(kllegacy::OpKind kind)
{
  // Four kinds share the slider type, because each works on a value that can have keys. Kinds
  // without a case of their own count as KLDF_LONG, so a new kind on another type needs a case
  // here.
  switch (kind) {
  case kllegacy::CURVE:
  case kllegacy::AT_ZERO:
  case kllegacy::NEAREST_KEY:
  case kllegacy::PER_FRAME:
    return KLDF_SLIDER;
  case kllegacy::GEO:
    return KLDF_GEOMETRY;
  case kllegacy::STRING:
    return KLDF_STRING;
  default:
    return KLDF_LONG;
  }
}

// Compares the whole Name, case included, against every registered class; classes without a Name
// are passed over.
bool nameDeclared(const char* name)
{
  for (KLEffectClass* e = KLEffectFirst(); e; e = e->next)
    if (e->Name && std::strcmp(e->Name, name) == 0) return true;
  return false;
}

void addField(KLEffectClass* cls, uint32_t type, const char* name)
{
  KLDataFormAddField(&cls->df, type, name, type == KLDF_LONG ? 4 : 1);
}

// Every other old class of the conversion table, with the fields its row
// reads (positions first, then names), and the native class it becomes with
// the fields its row writes and an input.
void declareTableRows()
{
  int n = 0;
  for (const kllegacy::Row& row : kllegacy::tableRows()) {
    // Counts rows that are skipped too, so each "old row N" Sign is used once at most.
    ++n;
    // Several rows may share an old Name: the first one makes the class, and later ones find it
    // here and add no fields to it.
    if (!nameDeclared(row.oldName)) {
      KLEffectClass* cls = KLEffectClassNew(("old row " + std::to_string(n)).c_str());
      cls->Name = strdup(row.oldName);
      // Types by field position, collected first because a row may list its positions in any
      // order. With "#2" alone the vector grows to three entries: 0 and 1 stay KLDF_LONG as
      // fillers, and 2 gets the type of its operation.
      std::vector<uint32_t> positions;
      for (const kllegacy::Op& op : row.ops)
        if (op.from && op.from[0] == '#') {
          const size_t at = size_t(std::atoi(op.from + 1));
          if (positions.size() <= at) positions.resize(at + 1, KLDF_LONG);
          positions[at] = typeOf(op.kind);
        }
      // Positional fields must come before the named ones, so that "f2" really is the field at
      // index 2.
      for (size_t i = 0; i < positions.size(); ++i) addField(cls, positions[i], ("f" + std::to_string(i)).c_str());
      for (const kllegacy::Op& op : row.ops)
        if (op.from && op.from[0] != '#') addField(cls, typeOf(op.kind), op.from);
      KLEffectRegister(cls);
    }
    // Native classes are looked up by Sign, unlike the old ones above, so rows that lead to the
    // same Sign share the class made for the first of them.
    if (!KLEffectFind(row.newSign, nullptr)) {
      KLEffectClass* cls = KLEffectClassNew(row.newSign);
      cls->Name = strdup(row.newSign);
      for (const kllegacy::Op& op : row.ops) addField(cls, typeOf(op.kind), op.to);
      addField(cls, KLDF_INPUT, "Source");
      KLEffectRegister(cls);
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  // Runs once per process, as registered classes outlive a single input. declareClasses has to
  // come first: the table pass only fills in what it left undeclared.
  static const bool declared = (declareClasses(), declareTableRows(), true);
  (void)declared;
  FILE* f = tmpfile();
  if (!f) return 0;
  if (size) fwrite(data, 1, size, f);
  // Writing left the position at the end of the data; the clip reader starts from the current one.
  rewind(f);
  KLProject* project = KLProjectNew();
  // Set before KLClipRead, which is handed the project along with the file.
  project->fileVersion = 1000;
  KLProjectAddTrack(project);
  KLTrack* track = KLProjectAddTrack(project);
  if (KLClip* clip = KLClipRead(project, f)) {
    // A placed clip belongs to its track and goes with the project below; a refused one is still
    // owned here and must be freed.
    if (!KLTrackPlaceClip(clip, track, clip->start, clip->end)) KLClipFree(clip);
  }
  KLProjectFree(project);
  fclose(f);
  return 0;
}
