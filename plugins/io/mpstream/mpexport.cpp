// The MPEG output formats: declarations, defaults, the dialog callbacks and
// CheckoutSettings; the savers are the MPEG saver's (mpsaver.h).
#include "mpexport.h"
#include "mpsaver.h"

#include "klmpegsettings.h"
#include "klscriptprintf.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>

namespace klmpstream {

// The index is the "ResFixed" code that projects store and sizesOffered lists, so the order must
// not change. Even codes are the PAL heights (288, 576), odd ones the NTSC heights (240, 480).
const FrameSize kFrameSizes[8] = {
    {352, 288, "352 x 288"}, {352, 240, "352 x 240"}, {480, 576, "480 x 576"}, {480, 480, "480 x 480"},
    {704, 576, "704 x 576"}, {704, 480, "704 x 480"}, {720, 576, "720 x 576"}, {720, 480, "720 x 480"},
};

namespace {

using namespace klmpegset;

// The field ids, written by the script while the formats are declared.
constexpr int fState = 0;
// Both formats write the same variables, so the callbacks work for either only while the shared
// fields are declared in the same order. "AuFrequency" is added last, so leaving it out of one
// format moves no other field.
int fType, fMode, fWidth, fLabel, fHeight, fResFixed, fResolution, fFields, fButton, fAuFrequency;

constexpr int32_t kAudioFrequencies[] = {44100, 32000, 48000};

// --- declaration -------------------------------------------------------------------

// The index the line that just ran stored into the module's variable.
int stored(const int* id) { return *static_cast<const volatile int*>(id); }

struct Item {
  const char* label;
  uint32_t value;
};

// The script line stores the new field's id through the address printed into its text. It has to
// run before the item lines, which name the field by that id. An empty item list declares a
// selector that is filled when the dialog opens.
void selector(KLInstance* inst, int* id, const char* name, const char* label, const char* flags,
              std::initializer_list<Item> items)
{
  ScriptPrintf(inst, "*((int *)" KL_PTR ") = KLDataFieldAdd( &obj.df, \"Selector\", \"%s\", \"%s\", %s );",
               KL_ADDR(id), name, label, flags);
  for (const Item& i : items)
    ScriptPrintf(inst, "DataFieldSelItemAddById( &obj.df, %d, \"%s\", 0x%X );", stored(id), i.label, i.value);
}

void size(KLInstance* inst, int* id, const char* name)
{
  ScriptPrintf(inst, "*((int *)" KL_PTR ") = KLDataFieldAdd( &obj.df, \"Long\", \"%s\", \"%s\", %f,%f, %s );",
               KL_ADDR(id), name, name, 16.0, 3200.0, "KLdfHideName|KLdfMinLimit|KLdfMaxLimit");
}

// A null pointer writes no line, so that slot of the format keeps whatever it had.
template <typename F>
void callback(KLInstance* inst, const char* slot, F f)
{
  if (f) ScriptPrintf(inst, "obj.%s = " KL_PTR ";", slot, reinterpret_cast<uintptr_t>(f));
}

// The host's callback carries no dialog mode, so each format gets a wrapper that supplies its own.
int itemEditVideo(KLInstance* inst, int field, int item) { return DialogItemEdit(inst, field, item, kDialogVideo); }
int itemEditVideoAudio(KLInstance* inst, int field, int item)
{
  return DialogItemEdit(inst, field, item, kDialogVideoAudio);
}

struct Format {
  const char* name;
  const char* sign;
  KLInstanceFunc init;
  KLDialogItemEditFunc itemEdit;
  // The member of the script object that takes the saver. The two savers have different
  // signatures, which is why the pointer beside it is untyped.
  const char* saverSlot;
  const void* saver;
  bool audio;
};

// Runs one script line after another on the same script variable obj: first the callbacks, then
// the fields, and OutputFormatAdd last, when obj is complete.
void declare(KLInstance* inst, const Format& f)
{
  ScriptPrintf(inst, "KLOutputFormat obj; obj.Name = \"%s\"; obj.Sign = \"%s\"; obj.Version = 0x%X; obj.FileExt = \"%s\";",
               f.name, f.sign, 1u, "mpg");
  callback(inst, "InitFunction", f.init);
  callback(inst, "OnDialogOpen", &DialogOpen);
  callback(inst, "OnDialogItemEdit", f.itemEdit);
  callback(inst, f.saverSlot, f.saver);
  callback(inst, "CheckoutSettings", &CheckoutSettings);
  // Must stay the first field added: fState is a constant 0, not an id read back from the script.
  ScriptPrintf(inst, "DataFieldAdd( &obj.df, \"Buffer\", \"State\" );");
  selector(inst, &fType, "Type", "MPEG Type", "KLdfNone",
           {{"MPEG-1", 0}, {"VCD", 1}, {"SVCD", 3}, {"MPEG-2", 2}, {"DVD", 4}});
  if (f.audio)
    selector(inst, &fMode, "Mode", "Video mode", "KLdfNone", {{"PAL (25.0 fps)", 1}, {"NTSC (29.97 fps)", 0}});
  else
    selector(inst, &fMode, "Mode", "Video mode", "KLdfNone", {{"PAL", 1}, {"NTSC", 0}});
  size(inst, &fWidth, "Width");
  ScriptPrintf(inst, "*((int *)" KL_PTR ") = DataFieldAdd( &obj.df, \"Label\", \" x \" );", KL_ADDR(&fLabel));
  size(inst, &fHeight, "Height");
  selector(inst, &fResFixed, "ResFixed", "ResFixed", "KLdfHideName", {});
  ScriptPrintf(inst, "*((int *)" KL_PTR ") = KLDataFieldAdd( &obj.df, \"Hgroup\", \"%s\", \"%s\", %s );",
               KL_ADDR(&fResolution), "Resolution", "Frame size", "KLdfNone");
  // The group and its members are joined by id, so this can only run after the script has stored
  // all five ids.
  for (int* member : {&fWidth, &fLabel, &fHeight, &fResFixed})
    ScriptPrintf(inst, "DataFieldGroupItemAddById( &obj.df, %d, %d );", stored(&fResolution), stored(member));
  selector(inst, &fFields, "Fields", "Fields", "KLdfNone", {{"No fields", 0}, {"Upper first", 1}, {"Lower first", 2}});
  ScriptPrintf(inst, "*(int *)" KL_PTR " = DataFieldAdd( &obj.df, \"Button\", \"Advanced settings...\" );",
               KL_ADDR(&fButton));
  if (f.audio) selector(inst, &fAuFrequency, "AuFrequency", "Audio sampling rate", "KLdfNone", {});
  ScriptPrintf(inst, "OutputFormatAdd( obj );");
}

// --- options and the block -------------------------------------------------------------

int32_t get(KLInstance* inst, int field) { return inst->Services->KLParamGetLong(inst, field, 0); }
void set(KLInstance* inst, int field, int32_t v) { inst->Services->KLParamSetLong(inst, field, 0, v); }

// These types pick their size from the "ResFixed" list; MPEG-1 and MPEG-2 use "Width" and "Height"
// instead.
bool fixedSize(int32_t type) { return type == kVcd || type == kSvcd || type == kDvd; }

// The "ResFixed" codes a type offers in a video mode.
struct Offered {
  // Points into static tables, so it stays valid after sizesOffered returns. It is null with count
  // 0 for types without a list, and a loop over that runs zero times.
  const int32_t* codes;
  int count;
  const int32_t* begin() const { return codes; }
  const int32_t* end() const { return codes + count; }
};
Offered sizesOffered(int32_t type, int32_t mode)
{
  // Row 0 is NTSC and row 1 PAL; a mode other than kPal counts as NTSC. DVD in PAL offers 0, 4 and
  // 6: 352 x 288, 704 x 576 and 720 x 576.
  static constexpr int32_t vcd[2][1] = {{1}, {0}}, svcd[2][1] = {{3}, {2}}, dvd[2][3] = {{1, 5, 7}, {0, 4, 6}};
  const int pal = mode == kPal ? 1 : 0;
  switch (type) {
  case kVcd: return {vcd[pal], 1};
  case kSvcd: return {svcd[pal], 1};
  case kDvd: return {dvd[pal], 3};
  default: return {nullptr, 0};
  }
}

// Refills the list for the type and mode, then makes sure the selected code is one of those
// offered.
void fillFrameSizes(KLInstance* inst, int32_t type, int32_t mode)
{
  const KLHostServices& s = *inst->Services;
  s.KLControlRebuild(inst, fResFixed, 0);
  const auto offered = sizesOffered(type, mode);
  for (int32_t code : offered) s.KLControlAddItem(inst, fResFixed, 0, kFrameSizes[code].label, code);
  const int32_t current = get(inst, fResFixed);
  if (type == kDvd) {
    bool known = false;
    for (int32_t code : offered) known |= code == current;
    // A DVD size still on offer is kept, otherwise the 720-wide one is taken. Code 4 (704 x 576)
    // after a switch to NTSC is not among 1, 5 and 7, so it becomes 7 (720 x 480).
    if (!known) set(inst, fResFixed, mode == kPal ? 6 : 7);
  } else if (offered.count == 1 && current != offered.codes[0]) {
    set(inst, fResFixed, offered.codes[0]);
  }
  s.KLControlRefresh(inst, fResFixed, 0);
}

void fillAudioAndFields(KLInstance* inst, int32_t type)
{
  const KLHostServices& s = *inst->Services;
  s.KLControlRebuild(inst, fAuFrequency, 0);
  for (int32_t rate : kAudioFrequencies) {
    // DVD offers 48000 only, VCD and SVCD 44100 only, and other types all three rates.
    const bool offered = type == kDvd ? rate == 48000 : type == kVcd || type == kSvcd ? rate == 44100 : true;
    char label[16];
    std::snprintf(label, sizeof label, "%d Hz", rate);
    if (offered) s.KLControlAddItem(inst, fAuFrequency, 0, label, rate);
  }
  // Zero means that the type imposes no rate, and the user's choice stands.
  const int32_t forced = type == kDvd ? 48000 : type == kVcd || type == kSvcd ? 44100 : 0;
  if (forced && get(inst, fAuFrequency) != forced) set(inst, fAuFrequency, forced);
  s.KLControlRefresh(inst, fAuFrequency, 0);
  // MPEG-1 and VCD have their field mode set to none and the control disabled. DialogItemEdit
  // relies on this when it reads the field mode again after a type change.
  if (type == kMpeg2 || type == kSvcd || type == kDvd) {
    s.KLControlEnable(inst, fFields, 0, 1);
  } else if (type == kMpeg1 || type == kVcd) {
    set(inst, fFields, 0);
    s.KLControlEnable(inst, fFields, 0, 0);
  }
  s.KLControlRefresh(inst, fFields, 0);
}

// Shows either the free size controls or the fixed list, matching the place CheckoutSettings takes
// the size from.
void showSizeFields(KLInstance* inst, int32_t type)
{
  const KLHostServices& s = *inst->Services;
  const int free = type == kMpeg1 || type == kMpeg2;
  for (int field : {fWidth, fLabel, fHeight}) s.KLControlShow(inst, field, 0, free);
  s.KLControlShow(inst, fResFixed, 0, !free);
}

void storeBlock(KLInstance* inst, const uint8_t* block)
{
  inst->Services->KLParamSetBuffer(inst, fState, 0, block, kBlockSize);
}

// The defaults of the type and mode with the field mode, stored: what the
// advanced settings held is gone.
void resetBlock(KLInstance* inst, int32_t type, int32_t mode, int32_t fields)
{
  uint8_t block[kBlockSize] = {};
  Defaults(block, type, mode);
  WriteFieldMode(block, fields);
  storeBlock(inst, block);
}

// The stored block as the encoders may use it: a damaged or foreign one reads
// as the defaults of the type and mode. False when nothing is stored or the
// type or mode is unknown.
bool readBlock(KLInstance* inst, int32_t type, int32_t mode, uint8_t* block)
{
  uint8_t raw[kBlockSize];
  // Goes in as the room in raw; on a failed call, a larger value coming back tells an oversized
  // block from a missing one.
  int32_t count = kBlockSize;
  if (!inst->Services->KLParamGetBuffer(inst, fState, 0, raw, &count)) {
    // Larger than a block can be: damaged, not missing.
    if (count <= kBlockSize) return false;
    // Nothing usable is in raw, so ReadStored is given zero bytes and falls back to the defaults.
    count = 0;
  }
  return ReadStored(raw, size_t(count), type, mode, block) != Read::Failed;
}

} // namespace

// Meaningful only once DeclareOutputs has run, because the script fills in the ids then. The saver
// uses it to find the state, type and mode.
ExportFields ExportFieldIds()
{
  // Filled by position: the order must match the members of ExportFields.
  return {fState, fType, fMode, fWidth, fLabel, fHeight, fResFixed, fResolution, fFields, fButton, fAuFrequency};
}

void DeclareOutputs(KLInstance* inst)
{
  declare(inst, {"Output formats/MPEG Video", "MPEG Video Saver (KL2)", &InitVideo, &itemEditVideo, "VideoSaver",
                 reinterpret_cast<const void*>(&SaveVideo), false});
  declare(inst, {"Output formats/MPEG", "MPEG Video+Audio Saver (KL2)", &InitVideoAudio, &itemEditVideoAudio,
                 "VASaver", reinterpret_cast<const void*>(&SaveVideoAudio), true});
}

// Starts as VCD in PAL. The block, the 352 x 288 size, size code 0 and the 44100 Hz rate all have
// to agree with that choice.
int InitVideo(KLInstance* inst)
{
  uint8_t block[kBlockSize] = {};
  Defaults(block, kVcd, kPal);
  storeBlock(inst, block);
  set(inst, fType, kVcd);
  set(inst, fMode, kPal);
  set(inst, fWidth, 352);
  set(inst, fHeight, 288);
  set(inst, fResFixed, 0);
  set(inst, fFields, 0);
  set(inst, fAuFrequency, 44100);
  return 1;
}

int InitVideoAudio(KLInstance* inst)
{
  InitVideo(inst);
  set(inst, fAuFrequency, 44100);
  return 1;
}

// Brings the controls in line with the stored type and mode. It may correct the size code,
// sampling rate or field mode, but leaves the settings block alone.
int DialogOpen(KLInstance* inst)
{
  const int32_t mode = get(inst, fMode);
  const int32_t type = get(inst, fType);
  if (fixedSize(type)) fillFrameSizes(inst, type, mode);
  fillAudioAndFields(inst, type);
  showSizeFields(inst, type);
  return 1;
}

// Runs after the host has stored the edited value, so the options read here are the new ones. A
// new type or mode rebuilds the block from defaults, while a new field mode is only patched into
// it.
int DialogItemEdit(KLInstance* inst, int field, int, int32_t dialogMode)
{
  const int32_t type = get(inst, fType);
  const int32_t mode = get(inst, fMode);
  const int32_t fields = get(inst, fFields);
  if (field == fType || field == fMode) {
    if (fixedSize(type)) fillFrameSizes(inst, type, mode);
    if (field == fType) {
      showSizeFields(inst, type);
      fillAudioAndFields(inst, type);
    }
    // The field mode as it stands now: a type without fields has just set
    // them to none.
    resetBlock(inst, type, mode, get(inst, fFields));
  } else if (field == fWidth) {
    resetBlock(inst, type, mode, fields);
  } else if (field == fFields) {
    // Only the field mode is rewritten, so the advanced settings survive this edit.
    uint8_t block[kBlockSize];
    if (readBlock(inst, type, mode, block)) {
      WriteFieldMode(block, fields);
      storeBlock(inst, block);
    }
  } else if (field == fButton) {
    uint8_t block[kBlockSize];
    if (readBlock(inst, type, mode, block)) {
      // The dialog works on a local copy. Results other than 0 and 3 drop it, and the stored block
      // stays as it was.
      const int r = AdvancedDialog(block, nullptr, dialogMode);
      if (r == 0 || r == 3) {
        storeBlock(inst, block);
        // The advanced settings can change the frame rate and the channel count, so the export is
        // updated at once, and the caller learns whether it changed.
        return CheckoutSettings(inst);
      }
    }
  }
  return 1;
}

// Copies the options into the instance and returns 1 only if a value there changed. It returns 0
// with the instance untouched when the block cannot be read.
int CheckoutSettings(KLInstance* inst)
{
  const int32_t type = get(inst, fType);
  const int32_t mode = get(inst, fMode);
  uint8_t block[kBlockSize];
  if (!readBlock(inst, type, mode, block)) return 0;
  int32_t width = get(inst, fWidth), height = get(inst, fHeight);
  const int32_t code = get(inst, fResFixed);
  const int32_t fields = get(inst, fFields);
  const int32_t frequency = get(inst, fAuFrequency);
  if (fixedSize(type)) {
    // An unknown size code leaves the export's size as it is.
    const bool known = code >= 0 && code < 8;
    width = known ? kFrameSizes[code].width : inst->Width;
    height = known ? kFrameSizes[code].height : inst->Height;
  }
  bool changed = false;
  // Both arguments must have the same type T, hence the casts in the calls below. Equal values are
  // not written and do not count as a change.
  auto update = [&changed]<typename T>(T& value, T wanted) {
    if (value != wanted) {
      value = wanted;
      changed = true;
    }
  };
  update(inst->Width, width);
  update(inst->Height, height);
  const double rate = GetDouble(block, kFrameRate);
  // Compares the rates to two decimals; the added 0.001 keeps a product such as 2996.9999 from
  // being cut to 2996. 29.97 and 30000/1001 both give 2997 and count as equal, while 30 gives 3000
  // and replaces them.
  if (std::trunc((rate + 0.001) * 100) != std::trunc((inst->FrameRate + 0.001) * 100)) {
    inst->FrameRate = rate;
    changed = true;
  }
  // "MPEG Video" has no sampling rate: its export keeps the rate it has.
  if (frequency > 0) update(inst->SampleRate, uint32_t(frequency));
  // Audio mode 3 is exported as one channel, the other modes as two.
  update(inst->Channels, uint32_t(GetInt(block, kAudioMode) == 3 ? 1 : 2));
  update(inst->Fields, int32_t(fields));
  return changed ? 1 : 0;
}

} // namespace klmpstream
