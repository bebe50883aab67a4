// Services on the situation of a call: what the call context names (the clip,
// the export settings, the parameter window) is where they read and write.
#include "klsvc_context.h"

#include "klwidgetfacade.h"

#include "core/klclipparam.h"
#include "core/klcore.h"
#include "core/kldatablock.h"
#include "core/klformats.h"
#include "core/klmedia.h"
#include "core/kloutputpreset.h"
#include "core/klproject.h"
#include "render/klrender.h"
#include "script/klscript.h"

#include <climits>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <string>

namespace klsvc {

namespace {

// Takes a null instance as well, so callers need to test just the returned context.
KLCallContext* contextOf(KLInstance* inst) { return inst ? inst->Context : nullptr; }

KLClip* clipOf(KLInstance* inst)
{
  KLCallContext* ctx = contextOf(inst);
  return ctx ? static_cast<KLClip*>(ctx->Clip) : nullptr;
}

// Form and block of the clip's values; false for a clip without a class.
bool clipData(const KLClip* clip, const KLDataForm** form, KLDataBlock** block)
{
  // The block is handed on as it stands, so a true answer does not promise a non-null one; the
  // buffer services test it themselves.
  if (!clip || !clip->cls) return false;
  *form = &clip->cls->df;
  *block = clip->values;
  return true;
}

// Type code of a field of the context's clip; 0 without one.
uint32_t fieldType(KLInstance* inst, int fn) { return KLClipParamType(clipOf(inst), fn); }

// The room a text needs with its terminator: "abc" gives 4 and an empty text 1. Lengths that do
// not fit an int are held at INT_MAX.
int textLength(const char* text)
{
  const size_t n = std::strlen(text);
  return n >= size_t(INT_MAX) ? INT_MAX : int(n + 1);
}

// A value for an input link: no track, the previous-track marker, or a live
// track of the clip's own project. Model lock held.
bool acceptableTrack(const KLClip* clip, const void* value)
{
  // Null and the marker must be let through before the cast, since neither is a track that could
  // be looked up.
  if (!value || value == KLPrevTrackMarker()) return true;
  const auto* track = static_cast<const KLTrack*>(value);
  // The value comes from a module and may point to a track that is gone, so nothing may be read
  // through it before this test.
  if (!KLTrackIsLive(track)) return false;
  // A clip that is not on a live track has no project to compare with, so it accepts a live track
  // of any project.
  return !clip->track || !KLTrackIsLive(clip->track) || track->project == clip->track->project;
}

bool takesTrack(const KLClip* clip, int fn, int nn)
{
  // Decides whether a value must pass acceptableTrack. Input and Inputs fields take tracks in
  // every row; in a Dataset it depends on the type of row nn.
  const uint32_t type = KLClipParamType(clip, fn);
  if (type == KLDF_INPUT || type == KLDF_INPUTS) return true;
  const KLDataForm* form;
  KLDataBlock* block;
  // The order matters: clipData fills form and block, which the row type lookup on the right then
  // reads.
  return type == KLDF_DATASET && clipData(clip, &form, &block) &&
         KLDataSetRowType(form, block, fn, nn) == KLDF_INPUT;
}

// Slots 33 and 37: the value (track, text or integer) at byte 8 of a value
// record, set at time 0.
int setWord(KLInstance* inst, int fn, int nn, const void* value)
{
  KLClip* clip = clipOf(inst);
  if (!clip) return 0;
  // Held from the check to the store, so the track cannot go in between.
  KLLocker lock;
  // Just link fields are checked. For other fields the word is text or an integer and must not be
  // treated as a track.
  if (takesTrack(clip, fn, nn) && !acceptableTrack(clip, value)) {
    KLSetLocalError(inst, "Invalid track");
    return 0;
  }
  KLScriptValue rec[KL_PARAM_SLOTS];
  KLParamClear(rec);
  KLParamSetPtr(rec, value);
  return KLClipParamSetLocked(clip, fn, nn, 0.0, rec);
}

double clamp01(double v) { return v < 0.0 ? 0.0 : v > 1.0 ? 1.0 : v; }

// The export settings of an export-format call without a clip.
KLOutputPreset* exportSettingsOf(KLInstance* inst)
{
  KLCallContext* ctx = contextOf(inst);
  // A clip in the context takes precedence: the export settings count just when there is none.
  return ctx && !ctx->Clip ? static_cast<KLOutputPreset*>(ctx->ExportSettings) : nullptr;
}

// Form and block the buffer services work on: the clip's, or the options of
// the format the export settings name.
bool bufferData(KLInstance* inst, const KLDataForm** form, KLDataBlock** block)
{
  // With a clip in the context its answer is final. A clip without a class gives false here and
  // does not fall through to the export settings.
  if (KLClip* clip = clipOf(inst)) return clipData(clip, form, block);
  KLOutputPreset* preset = exportSettingsOf(inst);
  // The options block can be read just with the form of its own format, so settings that name an
  // unknown format are refused.
  KLOutputFormatEntry* format = preset ? KLOutputFormatFind(nullptr, preset->Format) : nullptr;
  if (!format) return false;
  *form = &format->form;
  *block = preset->options;
  return true;
}

// The reverse of rowTypeByName, except that a row added as "Alpha" reads back as "FloatA", because
// both names share one type.
const char* rowTypeName(uint32_t type)
{
  switch (type) {
  case KLDF_INPUT: return "Input";
  case KLDF_RGBCOLOR: return "RGBcolor";
  case KLDF_FLOATA: return "FloatA";
  case KLDF_ANGLE: return "Angle";
  case KLDF_UNICOLOR: return "unicolor";
  default: return nullptr;
  }
}

// The result is signed so that -1 can stand for a null or unknown name. Case does not matter.
int32_t rowTypeByName(const char* name)
{
  static const struct {
    const char* name;
    int32_t type;
  } table[] = {{"RGBcolor", KLDF_RGBCOLOR}, {"unicolor", KLDF_UNICOLOR}, {"FloatA", KLDF_FLOATA},
               {"Alpha", KLDF_FLOATA},      {"Angle", KLDF_ANGLE},       {"Input", KLDF_INPUT}};
  if (!name) return -1;
  for (const auto& e : table)
    if (KLStrCmpNoCase(name, e.name) == 0) return e.type;
  return -1;
}

// The clip whose user data the services address: on a track, the clip of
// that track at the middle of the context clip's span (a render worker's
// context clip is a private copy); null when none lies there. Model lock held.
KLClip* userDataClip(KLInstance* inst, KLClip* clip, bool* refused)
{
  *refused = false;
  // A clip without a track has no placed counterpart to look for and holds its own data.
  if (!clip->track) return clip;
  if (!KLTrackIsLive(clip->track)) {
    *refused = true;
    // This is the one path that returns null, and it sets refused along with it; in all other
    // cases the caller gets a clip.
    KLSetLocalError(inst, "Invalid track");
    return nullptr;
  }
  // The lookup leads a render's private copy of a clip to the clip on the
  // track. A clip that is not placed yet (its InitFunction runs before the
  // placement) keeps its own value rather than handing it to whatever other
  // clip lies there, or losing it where none does.
  KLClip* placed = KLTrackClipAt(clip->track, (clip->start + clip->end) / 2);
  if (placed == clip) return clip;
  // The clip found must have the same class and the same span to count as the counterpart. For a
  // clip from 2.0 to 6.0 the lookup is at 4.0; a neighbour from 3.0 to 9.0 lies there too, but its
  // start is off by 1.0, so the clip itself is used.
  if (!placed || placed->cls != clip->cls || std::fabs(placed->start - clip->start) > 0.00001 ||
      std::fabs(placed->end - clip->end) > 0.00001)
    return clip;
  return placed;
}

void* paramWindowOf(KLInstance* inst)
{
  KLCallContext* ctx = contextOf(inst);
  // The window pointer is used just for calls of the parameter window kind; in other situations
  // the services that need a window do nothing.
  return ctx && ctx->Kind == KL_CALL_PARAM_WINDOW ? ctx->ParamWindow : nullptr;
}

// Returns the full size of the text with its terminator, even when the copy was cut short, so a
// caller can see that its buffer was too small. Without a context it answers 0 and leaves the
// buffer alone.
int getLocalError(KLInstance* inst, char* buffer, int size, bool cancelAnswer)
{
  KLCallContext* ctx = contextOf(inst);
  if (!ctx) return 0;
  const char* text = ctx->ErrorText;
  if (buffer && size > 0) {
    if (text) {
      const size_t n = std::strlen(text);
      // One byte is kept for the terminator. "Invalid track" has 13 characters; with size 8 the
      // first 7 are copied, giving "Invalid", and the answer is 14.
      const size_t k = n < size_t(size - 1) ? n : size_t(size - 1);
      std::memcpy(buffer, text, k);
      buffer[k] = 0;
      return textLength(text);
    }
    buffer[0] = 0;
  } else if (text) {
    // Without a usable buffer the call is a size query.
    return textLength(text);
  }
  // Reached just when no text is stored, so a stored error text takes precedence over the cancel
  // answer.
  return cancelAnswer && RenderRequestAborted(inst) ? 1 : 0;
}

int runScript(KLInstance* inst, uintptr_t key, const char* text)
{
  KLCallContext* ctx = contextOf(inst);
  if (!ctx || !text) return 0;
  KLScriptFrame frame{};
  frame.GlobalsAllowed = 0;
  frame.HostContext = ctx;
  // The key is 0 for KLExecScript and the caller's pointer, used here purely as a number, for
  // KLExecScriptIn.
  frame.EnvironmentKey = key;
  const int r = KLScriptExecute(&frame, text);
  // The OnFinish hook has logged the messages.
  KLScriptFreeMem(frame.MessageText);
  return r;
}

} // namespace

// Blocks from here must go back through KLFree: a module linked to another C runtime has its own
// heap and cannot release them itself.
void* KLMalloc(size_t bytes) { return std::malloc(bytes); }
void KLFree(void* block) { std::free(block); }

// ---------------------------------------------------------------------------
// Errors and script.

int KLSetLocalError(KLInstance* inst, const char* text)
{
  KLCallContext* ctx = contextOf(inst);
  if (!ctx) return 0;
  char* copy = nullptr;
  // The copy is made before the old text is freed. A failed allocation thus keeps the old text,
  // and a caller may pass the stored text itself. Null text clears the error.
  if (text && !(copy = strdup(text))) return 0;
  std::free(ctx->ErrorText);
  ctx->ErrorText = copy;
  return 1;
}

int KLGetLocalError(KLInstance* inst, char* buffer, int size)
{
  return getLocalError(inst, buffer, size, true);
}

int KLGetLocalErrorBase(KLInstance* inst, char* buffer, int size)
{
  return getLocalError(inst, buffer, size, false);
}

int KLNotImplemented(KLInstance* inst)
{
  // Leaves a text behind, so that the caller can tell this 0 from an ordinary one through
  // KLGetLocalError.
  KLSetLocalError(inst, "Not implemented");
  return 0;
}

int KLExecScript(KLInstance* inst, const char* text) { return runScript(inst, 0, text); }

int KLExecScriptIn(KLInstance* inst, void* key, const char* text)
{
  return runScript(inst, reinterpret_cast<uintptr_t>(key), text);
}

// ---------------------------------------------------------------------------
// Parameters.

void* KLParamGetGeo(KLInstance* inst, int fn, int nn)
{
  KLClip* clip = clipOf(inst);
  if (!clip) return nullptr;
  KLScriptValue rec[KL_PARAM_SLOTS];
  // The record is input as well as output, since KLParamGetText passes its buffer in through it,
  // so it must not hold leftovers when KLClipParamGet reads it.
  KLParamClear(rec);
  return KLClipParamGet(clip, fn, nn, 0.0, rec) ? KLParamPtr(rec) : nullptr;
}

double KLParamGetFloat(KLInstance* inst, int fn, int nn, double time)
{
  KLClip* clip = clipOf(inst);
  if (!clip) return 0.0;
  KLScriptValue rec[KL_PARAM_SLOTS];
  KLParamClear(rec);
  // A failed read and a stored 0.0 give the same answer.
  return KLClipParamGet(clip, fn, nn, time, rec) ? KLParamReal(rec, 0) : 0.0;
}

int KLParamSetFloat(KLInstance* inst, int fn, int nn, double time, double value)
{
  KLClip* clip = clipOf(inst);
  if (!clip) return 0;
  KLScriptValue rec[KL_PARAM_SLOTS];
  KLParamClear(rec);
  // The value goes into the first three reals, so a field that reads more than one component finds
  // the same number in each.
  for (int k = 0; k < 3; ++k) KLParamSetReal(rec, k, value);
  return KLClipParamSetLocked(clip, fn, nn, time, rec);
}

int KLParamSetKeyTCB(KLInstance* inst, int fn, int nn, double time, double tension,
                     double continuity, double bias)
{
  KLClip* clip = clipOf(inst);
  if (!clip) return 0;
  KLScriptValue rec[KL_PARAM_SLOTS];
  KLParamClear(rec);
  // Keys keep the continuity negated.
  KLParamSetReal(rec, 0, tension);
  KLParamSetReal(rec, 1, -continuity);
  KLParamSetReal(rec, 2, bias);
  return KLClipParamSetKey(clip, fn, nn, time, rec);
}

// Writes three bytes in the order blue, green, red. A failed read returns 0 and leaves them
// unchanged.
int KLParamGetColor(KLInstance* inst, int fn, int nn, uint8_t* colour, double time)
{
  KLClip* clip = clipOf(inst);
  if (!clip || !colour) return 0;
  KLScriptValue rec[KL_PARAM_SLOTS];
  KLParamClear(rec);
  const int r = KLClipParamGet(clip, fn, nn, time, rec);
  if (!r) return 0;
  // Holding the components to 0 to 1 keeps the products below within 0 to 255, so the casts to a
  // byte cannot wrap.
  const double c1 = clamp01(KLParamReal(rec, 0));
  const double c2 = clamp01(KLParamReal(rec, 1));
  const double c3 = clamp01(KLParamReal(rec, 2));
  const uint32_t type = KLClipParamType(clip, fn);
  int red, green, blue;
  if (type == KLDF_RGBCOLOR || type == KLDF_UNICOLOR) {
    // The conversion cuts off and does not round: 0.5 gives 127.
    red = int(c1 * 255);
    green = int(c2 * 255);
    blue = int(c3 * 255);
  } else if (type == KLDF_HLSCOLOR) {
    // The pure colour of the hue on the six sides of the colour circle, then
    // moved toward white by the saturation and darkened by the brightness.
    const double h = c1, v = c2, s = c3, l = h * 1530;
    int px[3];
    // A hue of 0.25 gives l = 382.5, which is on the second side: red is int(510 - 382.5) = 127,
    // green 255 and blue 0.
    if (h < 1.0 / 6) px[0] = 255, px[1] = int(l), px[2] = 0;
    else if (h < 1.0 / 3) px[0] = int(510 - l), px[1] = 255, px[2] = 0;
    else if (h < 1.0 / 2) px[0] = 0, px[1] = 255, px[2] = int(l - 510);
    else if (h < 2.0 / 3) px[0] = 0, px[1] = int(1020 - l), px[2] = 255;
    else if (h < 5.0 / 6) px[0] = int(l - 1020), px[1] = 0, px[2] = 255;
    else px[0] = 255, px[1] = 0, px[2] = int(1530 - l);
    // Saturation 1 keeps the pure component, and 0 makes all three 255 before the brightness
    // scales them. A component of 0 at saturation 0.5 and brightness 1 becomes 127.
    for (int& x : px) x = int(((x - 255) * s + 255) * v);
    red = px[0];
    green = px[1];
    blue = px[2];
  } else {
    // A field that is not a colour returns the result of the read but leaves the colour bytes
    // unwritten.
    return r;
  }
  colour[0] = uint8_t(blue);
  colour[1] = uint8_t(green);
  colour[2] = uint8_t(red);
  return r;
}

// Takes bytes in the blue, green, red order that KLParamGetColor writes. For an HLS field it finds
// the hue from the largest component, and the record is filled as hue, brightness, saturation.
int KLParamSetColor(KLInstance* inst, int fn, int nn, const uint8_t* colour, double time)
{
  KLClip* clip = clipOf(inst);
  if (!clip || !colour) return 0;
  const int b = colour[0], g = colour[1], r = colour[2];
  double c[3];
  if (KLClipParamType(clip, fn) == KLDF_HLSCOLOR) {
    double hue;
    // Three cases, by the largest component: green here, blue next, red last. The hue is the mean
    // of the positions given by the two smaller components, each weighted by its own size. For red
    // 127, green 255, blue 0 it is (510 - 127) / 1530, about 0.25. When both smaller ones are 0
    // the weights would divide by zero, so the pure hue is used.
    if (r < g && b < g)
      hue = b + r == 0 ? 1.0 / 3 : ((510.0 - r) * r + (510.0 + b) * b) / (1530.0 * (b + r));
    else if (r < g || b >= r)
      hue = g + r == 0 ? 2.0 / 3 : ((1020.0 - g) * g + (1020.0 + r) * r) / (1530.0 * (g + r));
    else {
      // Red sits at the seam of the circle, so a colour leaning to blue comes out negative and is
      // moved up by one turn: red 255, green 0, blue 51 gives -51 / 1530, about -0.033, stored as
      // about 0.967.
      hue = g + b == 0 ? 0.0 : (double(g) * g - double(b) * b) / (1530.0 * (g + b));
      if (hue < 0) hue += 1;
    }
    // The largest component alone gives the brightness.
    const int top = r > g ? (r > b ? r : b) : (g > b ? g : b);
    c[0] = hue;
    c[1] = top / 255.0;
    // A grey has no hue to saturate: with saturation 1 it would read back as
    // the pure colour of whatever hue the formula gave it.
    c[2] = r == g && g == b ? 0.0 : 1.0;
  } else {
    c[0] = r / 255.0;
    c[1] = g / 255.0;
    c[2] = b / 255.0;
  }
  KLScriptValue rec[KL_PARAM_SLOTS];
  KLParamClear(rec);
  for (int k = 0; k < 3; ++k) KLParamSetReal(rec, k, c[k]);
  return KLClipParamSetLocked(clip, fn, nn, time, rec);
}

int KLParamSetInput(KLInstance* inst, int fn, int nn, intptr_t value)
{
  // The integer travels as a pointer-sized word, so a track handle, the previous-track marker and
  // a plain number all take the same path through setWord.
  return setWord(inst, fn, nn, reinterpret_cast<const void*>(value));
}

int KLParamSetText(KLInstance* inst, int fn, int nn, const char* text)
{
  return setWord(inst, fn, nn, text);
}

int32_t KLParamGetLong(KLInstance* inst, int fn, int nn)
{
  KLScriptValue rec[KL_PARAM_SLOTS];
  KLParamClear(rec);
  // The clip is asked first. Without one the export option fn is read, and nn plays no part.
  if (KLClip* clip = clipOf(inst))
    return KLClipParamGet(clip, fn, nn, 0.0, rec) ? KLParamInt(rec) : 0;
  if (KLOutputPreset* preset = exportSettingsOf(inst))
    return KLOutputPresetGetOption(preset, fn, rec) ? KLParamInt(rec) : 0;
  return 0;
}

// The answer depends on the target: for a clip it is the result of the store, for export settings
// it is the value itself. There a 0 can simply mean that 0 was set.
int32_t KLParamSetLong(KLInstance* inst, int fn, int nn, int32_t value)
{
  KLScriptValue rec[KL_PARAM_SLOTS];
  KLParamClear(rec);
  KLParamSetInt(rec, value);
  if (KLClip* clip = clipOf(inst)) return KLClipParamSetLocked(clip, fn, nn, 0.0, rec);
  if (KLOutputPreset* preset = exportSettingsOf(inst)) {
    KLOutputPresetSetOption(preset, fn, rec);
    return value;
  }
  return 0;
}

char* KLParamGetText(KLInstance* inst, int fn, int nn, char* buffer, int32_t* size, char** text)
{
  KLClip* clip = clipOf(inst);
  const uint32_t type = KLClipParamType(clip, fn);
  // The type is 0 without a clip, so this test turns that case away too.
  if (type != KLDF_STRING && type != KLDF_TEXT) return nullptr;
  KLScriptValue rec[KL_PARAM_SLOTS];
  KLParamClear(rec);
  // The size is read as the room in the buffer and later overwritten with the text size. If
  // buffer, size or a positive room is missing, the field is asked without a buffer.
  const int32_t room = buffer && size && *size > 0 ? *size : 0;
  KLParamSetPtr(rec, room ? buffer : nullptr);
  KLParamSetTextSize(rec, room);
  if (!KLClipParamGet(clip, fn, nn, 0.0, rec)) return nullptr;
  char* own = static_cast<char*>(KLParamPtr(rec));
  // The outputs are written just after a successful read; on a null answer size and text keep
  // their old values.
  if (size) *size = KLParamTextSize(rec);
  if (text) *text = own;
  return own;
}

KLMedia* KLParamGetMedia(KLInstance* inst, int fn, int nn)
{
  KLClip* clip = clipOf(inst);
  return clip ? KLClipMedia(clip, fn, nn) : nullptr;
}

int KLParamSetMedia(KLInstance* inst, int fn, int nn, KLMedia* media)
{
  KLClip* clip = clipOf(inst);
  if (!clip) return 0;
  // Held across the change, so that other holders of the model lock do not see the descriptor half
  // replaced.
  KLLocker lock;
  return KLClipSetMedia(clip, fn, nn, media);
}

int KLParamGetBuffer(KLInstance* inst, int fn, int nn, void* buffer, int32_t* count)
{
  const KLDataForm* form;
  KLDataBlock* block;
  if (!count || !bufferData(inst, &form, &block) || !block) return 0;
  // The count carries the room in and the data size out. For 100 bytes of data a null buffer is a
  // size query that answers 1 with count 100, while a buffer with count 64 answers 0, also with
  // count 100, so the caller can retry with enough room.
  const int32_t room = buffer && *count > 0 ? *count : 0;
  int32_t size = room;
  const void* data = KLDataGetBuffer(form, block, fn, nn, room ? buffer : nullptr, &size);
  *count = size;
  // A buffer too small for the data was left untouched: not a success.
  return data && !(buffer && size > room) ? 1 : 0;
}

int KLParamSetBuffer(KLInstance* inst, int fn, int nn, const void* bytes, int32_t count)
{
  const KLDataForm* form;
  KLDataBlock* block;
  if (!bufferData(inst, &form, &block) || !block) return 0;
  KLLocker lock;
  const int r = KLDataSetBuffer(form, block, fn, nn, bytes, count);
  // Sent with the lock still held and whatever r is. Export settings have no clip, so nothing is
  // notified for them.
  if (KLClip* clip = clipOf(inst)) KLClipNotifyChanged(clip);
  return r;
}

// ---------------------------------------------------------------------------
// Dataset and Inputs fields.

int KLDatasetItemAdd(KLInstance* inst, int fn, const char* type, const char* name,
                     const int32_t* value, const double* minimum, const double* maximum)
{
  KLClip* clip = clipOf(inst);
  const KLDataForm* form;
  KLDataBlock* block;
  // A negative answer means that nothing was added: no clip, a field that is not a Dataset, or,
  // below, an unknown row type.
  if (KLClipParamType(clip, fn) != KLDF_DATASET || !clipData(clip, &form, &block)) return -1;
  const int32_t rowType = rowTypeByName(type);
  if (rowType < 0) return -1;
  KLLocker lock;
  return KLDataSetAddRow(form, block, fn, uint32_t(rowType), name, value ? *value : 0, minimum,
                         maximum);
}

void KLDatasetClear(KLInstance* inst, int fn)
{
  void* window = paramWindowOf(inst);
  KLClip* clip = clipOf(inst);
  const KLDataForm* form;
  KLDataBlock* block;
  if (!window || KLClipParamType(clip, fn) != KLDF_DATASET || !clipData(clip, &form, &block))
    return;
  {
    // The inner block ends the lock before the control is rebuilt, so the widget code is not
    // entered with the model lock held by this function.
    KLLocker lock;
    KLDataSetClear(form, block, fn);
  }
  // Without a control for the field just the redraw is skipped; the rows are already gone.
  if (void* control = KLWidgets().findControl(window, fn, -1)) KLWidgets().controlRebuild(control);
}

int KLDatasetCount(KLInstance* inst, int fn)
{
  KLClip* clip = clipOf(inst);
  const KLDataForm* form;
  KLDataBlock* block;
  if (!clipData(clip, &form, &block)) return -1;
  // A field that has no rows by nature answers -1, which keeps it apart from an empty one, which
  // counts 0.
  switch (KLClipParamType(clip, fn)) {
  case KLDF_DATASET: return KLDataSetRowCount(form, block, fn);
  case KLDF_INPUTS: return KLDataInputsCount(form, block, fn);
  default: return -1;
  }
}

int KLDatasetItemType(KLInstance* inst, int fn, int item, char* type, int size)
{
  KLClip* clip = clipOf(inst);
  const KLDataForm* form;
  KLDataBlock* block;
  if (KLClipParamType(clip, fn) != KLDF_DATASET || !clipData(clip, &form, &block)) return 0;
  // The item is checked against the row count before its type is looked up. An item out of range
  // and a type without a name are then handled alike, as an empty text and the answer 0.
  const char* name = item >= 0 && item < KLDataSetRowCount(form, block, fn)
                         ? rowTypeName(KLDataSetRowType(form, block, fn, item))
                         : nullptr;
  const char* written = name ? name : "";
  const int need = textLength(written);
  // Nothing is written when the room is too small, and the needed size is returned: "Angle" with
  // size 5 answers 6, with size 6 it is copied and answers 1. The shortest names need 6 bytes, so
  // a size is never mistaken for the 1 of success.
  if (!type || size < need) return name ? need : 0;
  std::memcpy(type, written, size_t(need));
  return name ? 1 : 0;
}

int KLParamInputAddBase(KLInstance* inst, int fn)
{
  KLClip* clip = clipOf(inst);
  const KLDataForm* form;
  KLDataBlock* block;
  if (!clipData(clip, &form, &block)) return -1;
  const uint32_t type = KLClipParamType(clip, fn);
  KLLocker lock;
  if (type == KLDF_DATASET) {
    // A Dataset row added this way is an Input row with an empty name, value 0 and the range 0 to
    // 1.
    const double lo = 0.0, hi = 1.0;
    return KLDataSetAddRow(form, block, fn, KLDF_INPUT, "", 0, &lo, &hi);
  }
  if (type == KLDF_INPUTS) return KLDataInputsAdd(form, block, fn);
  return -1;
}

int KLParamInputAdd(KLInstance* inst, int fn)
{
  // The row goes in first, so the timeline refreshed below already includes it. The result is not
  // looked at, so the refresh also runs when nothing was added.
  const int r = KLParamInputAddBase(inst, fn);
  KLClip* clip = clipOf(inst);
  KLProject* project = nullptr;
  if (clip && clip->track) {
    // The track is checked and its project read under one lock, which is released before the
    // widget call.
    KLLocker lock;
    if (KLTrackIsLive(clip->track)) project = clip->track->project;
  }
  if (project) KLWidgets().refreshProjectTimeline(project);
  return r;
}

int KLInputsRemoveSelected(KLInstance* inst, int fn)
{
  void* window = paramWindowOf(inst);
  // Needs the parameter window, because the selection to remove lives in the control and not in
  // the model.
  if (!window || fieldType(inst, fn) != KLDF_INPUTS) return 0;
  void* control = KLWidgets().findControl(window, fn, 0);
  return control ? KLWidgets().inputsRemoveSelected(control) : 0;
}

// ---------------------------------------------------------------------------
// Media, formats, dialogs, folders, user data.

void* KLPreviousTrack() { return KLPrevTrackMarker(); }

KLMedia* KLMediaNew(KLInstance*) { return KLMediaCreate(0); }

// Plain free, so null is accepted.
void KLMediaFree(KLInstance*, KLMedia* media) { std::free(media); }

int KLMediaChoose(KLInstance* inst, KLMedia* media, int kind)
{
  KLCallContext* ctx = contextOf(inst);
  if (!ctx || !media) return 0;
  // The dialog's parent follows from the kind of call: the effect's own dialog, or the main window
  // for the parameter window. Other kinds are refused, so no dialog opens during them.
  void* parent;
  if (ctx->Kind == KL_CALL_EFFECT_DIALOG)
    parent = ctx->DialogWidget;
  else if (ctx->Kind == KL_CALL_PARAM_WINDOW)
    parent = KLWidgets().mainWindow();
  else
    return 0;
  return KLWidgets().chooseMediaForField(parent, static_cast<KLProject*>(ctx->Project), media,
                                         kind)
             ? 1
             : 0;
}

int KLMediaChooseEx(KLInstance* inst, KLMedia* media, const char* filter)
{
  KLCallContext* ctx = contextOf(inst);
  if (!media) return 0;
  // Unlike KLMediaChoose, this also works without a context, then with no project, and its parent
  // is always the main window.
  KLProject* project = ctx ? static_cast<KLProject*>(ctx->Project) : nullptr;
  return KLWidgets().chooseMediaForService(KLWidgets().mainWindow(), project, media, filter) ? 1
                                                                                            : 0;
}

int KLMediaProp(KLInstance*, KLMedia* media, int stream, int set, const char* key, char* text,
                double* real, int32_t* integer)
{
  return media ? KLMediaAttr(media, stream, set, key, text, real, integer) : 0;
}

void KLFilterExtension(const char* selectedFilter, char* ext, size_t size)
{
  if (!ext || !size) return;
  // Set first, so that every early return below leaves an empty text.
  ext[0] = 0;
  const char* dot = selectedFilter ? std::strchr(selectedFilter, '.') : nullptr;
  if (!dot) return;
  const size_t n = std::strcspn(dot, " ),;");
  // An extension that does not fit is dropped whole, not cut: ".mpg" needs a size of 5.
  if (n >= size) return;
  std::memcpy(ext, dot, n);
  ext[n] = 0;
}

int KLSaveFileDialog(KLInstance* inst, const char* caption, char* path, int size,
                     const char* filter, const char* selectedFilter)
{
  KLCallContext* ctx = contextOf(inst);
  if (!ctx || !caption || !path || !filter || !selectedFilter) return 0;
  if (ctx->Kind != KL_CALL_EFFECT_DIALOG && ctx->Kind != KL_CALL_PARAM_WINDOW) return 0;
  void* parent = ctx->DialogWidget ? ctx->DialogWidget : KLWidgets().mainWindow();
  std::string chosen = KLWidgets().saveFileName(parent, caption, path, filter, selectedFilter);
  // An empty name means no file was chosen; path keeps what the caller passed in.
  if (chosen.empty()) return 0;
  if (chosen.find('.') == std::string::npos) {
    char ext[KL_PATH_MAX];
    KLFilterExtension(selectedFilter, ext, sizeof ext);
    chosen += ext;
  }
  const size_t need = chosen.size() + 1;
  // If the name does not fit, path is left alone and the needed size returned. A chosen name needs
  // at least 2 bytes, so this cannot be confused with the 1 of success.
  if (size < 0 || need > size_t(size)) return need >= size_t(INT_MAX) ? INT_MAX : int(need);
  std::memcpy(path, chosen.c_str(), need);
  return 1;
}

int KLInputFormatProp(KLInstance*, KLInputFormatEntry* entry, const char* key, char* text,
                      KLInputFormatEntry** found, intptr_t* value)
{
  return KLInputFormatAttr(entry, key, text, found, value);
}

int KLOutputFormatProp(KLInstance* inst, KLOutputFormatEntry* entry, const char* key,
                       char* text, KLOutputFormatEntry** found, intptr_t* value)
{
  KLCallContext* ctx = contextOf(inst);
  // "this" stands for the format of the current call and is answered from the context, without
  // looking at entry. Without a context or a place for the result the key goes on to the general
  // lookup.
  if (key && found && ctx && KLStrCmpNoCase(key, "this") == 0) {
    *found = ctx->OutputFormat;
    return ctx->OutputFormat ? 1 : 0;
  }
  return KLOutputFormatAttr(entry, key, text, found, value);
}

int KLUserDataSet(KLInstance* inst, intptr_t value)
{
  KLClip* clip = clipOf(inst);
  if (!clip) return 0;
  KLLocker lock;
  bool refused;
  KLClip* target = userDataClip(inst, clip, &refused);
  // Null comes just with a refusal, and the error text is already set.
  if (!target) return 0;
  target->userData = reinterpret_cast<void*>(value);
  return 1;
}

intptr_t KLUserDataGet(KLInstance* inst)
{
  KLClip* clip = clipOf(inst);
  if (!clip) return 0;
  KLLocker lock;
  bool refused;
  KLClip* target = userDataClip(inst, clip, &refused);
  // A dead track answers 0, the same as user data that was never set to anything else; the error
  // text in the context tells them apart.
  if (refused) return 0;
  return reinterpret_cast<intptr_t>((target ? target : clip)->userData);
}

int KLGetFolder(KLInstance*, int which, char* buffer, int size)
{
  // The buffer must hold KL_PATH_MAX bytes however short the folder is. The answer is then
  // KL_PATH_MAX itself, while a successful call returns the length without the terminator, which
  // is smaller.
  if (!buffer || size < int(KL_PATH_MAX)) return int(KL_PATH_MAX);
  char path[KL_PATH_MAX];
  // Values other than 1 and 2 give the home folder. The returned pointer serves just as the sign
  // of success; the text is taken from path.
  const char* p = which == 1 ? KLHostDir(path) : which == 2 ? KLTempDir(path) : KLHomeDir(path);
  if (!p) return 0;
  const size_t n = std::strlen(path);
  std::memcpy(buffer, path, n + 1);
  return int(n);
}

} // namespace klsvc
