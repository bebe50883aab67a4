// The share formats' declarations, defaults and options dialog callbacks.
#include "share.h"

#include "klio.h"
#include "klscriptprintf.h"

#include <algorithm>

namespace klshare {

namespace {

// Declares one output format per preset whose encoders are found, by sending the host script lines
// that build an obj and add it. The script writes the id of each option field back into these
// variables, which stay -1 until then, and the dialog callbacks and ReadOptions use them to reach
// the stored values. Declare therefore has to run before the options mean anything. Saving goes
// from a per-kind wrapper into Save.
int fRateMode = -1, fQuality = -1, fBitRate = -1, fSpeed = -1, fNote = -1;

// The numbers are the stored values: Controls compares the mode with 0 and 1, so a changed value
// here must change there too.
constexpr klio::SelItem kRateModes[] = {{"Constant quality", 0}, {"Bit rate", 1}};
constexpr klio::SelItem kQualities[] = {{"Best", 0}, {"High", 1}, {"Good", 2}, {"Small file", 3}};
constexpr klio::SelItem kSpeeds[] = {{"Fastest", 0}, {"Fast", 1}, {"Balanced", 2}, {"Slow", 3}};

const klio::OptionDecl kOptions[] = {
    {klio::OptionType::Selector, &fRateMode, "RateMode", "Quality by", klio::kNoFlags, 0, 0, kRateModes},
    {klio::OptionType::Selector, &fQuality, "Quality", "Quality", klio::kNoFlags, 0, 0, kQualities},
    {klio::OptionType::Long, &fBitRate, "BitRate", "Bit rate (kbit/s)", klio::kLimitFlags,
     double(OptionLogic::kMinBitRate), double(OptionLogic::kMaxBitRate)},
    {klio::OptionType::Selector, &fSpeed, "Speed", "Encoder speed", klio::kNoFlags, 0, 0, kSpeeds},
};

// The saver signature has no room for a kind, so each kind gets its own instantiation with the
// kind fixed at compile time.
template <klavw::Kind K>
void vaSaver(KLInstance* inst, KLMedia* media, KLFrameSource frames, KLSoundSource sound, void* job)
{
  Save(K, inst, media, frames, sound, job);
}
template <klavw::Kind K>
void videoSaver(KLInstance* inst, KLMedia* media, KLFrameSource frames, void* job)
{
  Save(K, inst, media, frames, nullptr, job);
}

struct Saver {
  klavw::Kind kind;
  KLVASaverFunc va;
  KLVideoSaverFunc video;
};
// A kind missing from this table is never declared, even when its encoders are found.
constexpr Saver kSavers[] = {
    {klavw::Kind::Mp4H264, vaSaver<klavw::Kind::Mp4H264>, videoSaver<klavw::Kind::Mp4H264>},
    {klavw::Kind::WebmVp9, vaSaver<klavw::Kind::WebmVp9>, videoSaver<klavw::Kind::WebmVp9>},
    {klavw::Kind::WebmAv1, vaSaver<klavw::Kind::WebmAv1>, videoSaver<klavw::Kind::WebmAv1>},
    {klavw::Kind::MovProRes, vaSaver<klavw::Kind::MovProRes>, videoSaver<klavw::Kind::MovProRes>},
};

// An undeclared field reads as 0, so its id of -1 never reaches the host.
int32_t get(KLInstance* inst, int field) { return field < 0 ? 0 : inst->Services->KLParamGetLong(inst, field, 0); }

// Opens the control the rate mode uses and closes the other.
void showControls(KLInstance* inst)
{
  if (fQuality < 0 || fBitRate < 0) return;
  // Reading through ReadOptions means a damaged mode counts as constant quality: a stored 5
  // becomes 0, which opens the quality control and closes the bit rate.
  const OptionLogic::Open open = OptionLogic::Controls(ReadOptions(inst));
  inst->Services->KLControlEnable(inst, fQuality, 0, open.quality);
  inst->Services->KLControlEnable(inst, fBitRate, 0, open.bitRate);
  inst->Services->KLControlRefresh(inst, fQuality, 0);
  inst->Services->KLControlRefresh(inst, fBitRate, 0);
}

} // namespace

const char* Sign(klavw::Kind kind)
{
  switch (kind) {
  case klavw::Kind::Mp4H264: return "Share MP4 H.264 AAC Saver";
  case klavw::Kind::WebmVp9: return "Share WebM VP9 Opus Saver";
  case klavw::Kind::WebmAv1: return "Share WebM AV1 Opus Saver";
  case klavw::Kind::MovProRes: return "Share MOV ProRes 422 Saver";
  }
  return "";
}

// The selectors fall back to the defaults, while the bit rate moves to the nearer limit: quality
// -1 becomes 2, bit rate 0 becomes 100 and 500000 becomes 200000.
Options OptionLogic::Checked(Options o)
{
  const Options d;
  if (o.rateMode != 0 && o.rateMode != 1) o.rateMode = d.rateMode;
  if (o.quality < 0 || o.quality >= klavw::kQualityLevels) o.quality = d.quality;
  if (o.speed < 0 || o.speed >= klavw::kSpeeds) o.speed = d.speed;
  o.bitRate = std::clamp(o.bitRate, kMinBitRate, kMaxBitRate);
  return o;
}

std::string OptionLogic::MissingNote()
{
  std::string note;
  for (klavw::Kind k : klavw::kKinds) {
    const klavw::Encoders e = EncoderFinder()(k);
    if (e.ok()) continue;
    // The option labels are shown as Latin-1: the preset's dash is written plain.
    std::string label = klavw::Info(k).label;
    // The search string is the three UTF-8 bytes of the dash. The replacement doesn't contain
    // them, so restarting from the front each time still ends.
    for (size_t at; (at = label.find("\xE2\x80\x93")) != std::string::npos;) label.replace(at, 3, "-");
    // The first missing preset brings the heading and later ones a semicolon, giving "Not offered
    // here: A (no x); B (no y)".
    note += std::string(note.empty() ? "Not offered here: " : "; ") + label + " (no " + e.missing + ")";
  }
  return note;
}

FieldIds Fields() { return {fRateMode, fQuality, fBitRate, fSpeed, fNote}; }

Options ReadOptions(KLInstance* inst)
{
  Options o;
  // Before the declaration there is nothing to read, so the defaults stand; reading on would give
  // zeros, which mean "Best" and "Fastest".
  if (fRateMode < 0) return o;
  o.rateMode = get(inst, fRateMode);
  o.quality = get(inst, fQuality);
  o.bitRate = get(inst, fBitRate);
  o.speed = get(inst, fSpeed);
  return OptionLogic::Checked(o);
}

int Init(KLInstance* inst)
{
  const Options d;
  if (fRateMode < 0) return 1;
  KLHostServices* host = inst->Services;
  host->KLParamSetLong(inst, fRateMode, 0, d.rateMode);
  host->KLParamSetLong(inst, fQuality, 0, d.quality);
  host->KLParamSetLong(inst, fBitRate, 0, d.bitRate);
  host->KLParamSetLong(inst, fSpeed, 0, d.speed);
  return 1;
}

int DialogOpen(KLInstance* inst)
{
  showControls(inst);
  return 1;
}

int DialogItemEdit(KLInstance* inst, int field, int)
{
  // Only the rate mode decides which controls are open, so edits of other fields need no refresh.
  if (field == fRateMode) showControls(inst);
  return 1;
}

// Returns a reference to the pointer itself, so assigning to the result replaces the finder for
// later calls of both Declare and MissingNote.
klavw::Encoders (*&EncoderFinder())(klavw::Kind)
{
  static klavw::Encoders (*find)(klavw::Kind) = klavw::FindEncoders;
  return find;
}

namespace {

template <typename F>
void slot(KLInstance* inst, const char* field, F f)
{
  // The function's address goes into the script as a number, so the compiler can't check that its
  // signature fits the slot.
  if (f) ScriptPrintf(inst, "obj.%s = " KL_PTR ";", field, reinterpret_cast<uintptr_t>(f));
}

void option(KLInstance* inst, const klio::OptionDecl& o)
{
  if (o.type == klio::OptionType::Selector) {
    // The script stores the new field's id straight into the variable behind o.id.
    ScriptPrintf(inst, "*((int *)" KL_PTR ") = KLDataFieldAdd( &obj.df, \"Selector\", \"%s\", \"%s\", %s );",
                 KL_ADDR(o.id), o.name, o.label, o.flags);
    for (const klio::SelItem& item : o.items)
      ScriptPrintf(inst, "DataFieldSelItemAddById( &obj.df, %d, \"%s\", 0x%X );", *static_cast<const volatile int*>(o.id),
                   item.label, item.value);
  } else {
    ScriptPrintf(inst, "*((int *)" KL_PTR ") = KLDataFieldAdd( &obj.df, \"Long\", \"%s\", \"%s\", %f,%f, %s );",
                 KL_ADDR(o.id), o.name, o.label, o.min, o.max, o.flags);
  }
}

} // namespace

int Declare(KLInstance* inst)
{
  // Built once before the loop, since the same note goes into each declared format.
  const std::string note = OptionLogic::MissingNote();
  for (const Saver& s : kSavers) {
    if (!EncoderFinder()(s.kind).ok()) continue;
    const klavw::KindInfo& info = klavw::Info(s.kind);
    const std::string name = std::string("Output formats/") + info.label;
    ScriptPrintf(inst, "KLOutputFormat obj; obj.Name = \"%s\"; obj.Sign = \"%s\"; obj.Version = 0x%X; obj.FileExt = \"%s\";",
                 name.c_str(), Sign(s.kind), 1u, info.ext);
    // ProRes has nothing to choose.
    const bool options = s.kind != klavw::Kind::MovProRes;
    if (options) slot(inst, "InitFunction", &Init);
    slot(inst, "VASaver", s.va);
    slot(inst, "VideoSaver", s.video);
    if (options) {
      slot(inst, "OnDialogOpen", &DialogOpen);
      slot(inst, "OnDialogItemEdit", &DialogItemEdit);
      for (const klio::OptionDecl& o : kOptions) option(inst, o);
    }
    if (!note.empty())
      ScriptPrintf(inst, "*((int *)" KL_PTR ") = DataFieldAdd( &obj.df, \"Label\", \"%s\" );", KL_ADDR(&fNote),
                   note.c_str());
    // Has to come last, once the callbacks and fields are in obj.
    ScriptPrintf(inst, "OutputFormatAdd( obj );");
  }
  return 1;
}

} // namespace klshare
