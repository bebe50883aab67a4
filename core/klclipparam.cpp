// Clip parameters and inputs over the clip's data block.
#include "klclipparam.h"

#include "klcore.h"
#include "klproject_p.h"

#include <strings.h>

#include <cstdlib>
#include <string>

namespace {

// Moves values between script records and the fields of a clip's data block, addressed by field
// index, element and, for curves, time. The getter and the parameter setters first resolve form,
// block and field type, then pick the data-block call by type. For keyed curves KLClipParamSet
// goes through KLDataSetNearestKey, while the locked setter goes through KLDataSetValue and
// KLClipParamSetKey changes a key's shape. Given a clip, these setters end with a change
// notification even when nothing was written. The media, stream and input-track queries work on
// the same form and block.
const KLDataForm* formOf(const KLClip* c) { return c && c->cls ? &c->cls->df : nullptr; }

// Form and block of a clip whose field index is in range; false otherwise.
bool fieldOf(const KLClip* c, int field, const KLDataForm** form, KLDataBlock** block,
             uint32_t* type)
{
  // The outputs are set only on true; callers pass uninitialised variables and must not read them
  // after false.
  const KLDataForm* df = formOf(c);
  if (!df || !c->values || field < 0 || uint32_t(field) >= df->fieldCount) return false;
  *form = df;
  *block = c->values;
  *type = df->fields[field].type;
  return true;
}

void reals(const KLScriptValue* rec, double v[3])
{
  // Both value setters call this before they look at the type, so components 0 to 2 are asked for
  // even when the record carries text or a pointer.
  for (int k = 0; k < 3; ++k) v[k] = KLParamReal(rec, k);
}

bool isIntKind(uint32_t type)
{
  // These hold one integer without keys: the time argument is ignored when they are read or set.
  return type == KLDF_LONG || type == KLDF_SELECTOR || type == KLDF_BOOL || type == KLDF_POPUP;
}
bool isRealKind(uint32_t type)
{
  // Only the setters ask for this group; the getter reaches readNumeric for it through its default
  // case.
  return type == KLDF_OLDDOUBLE || type == KLDF_FLOAT || type == KLDF_TIME;
}
// Curve fields whose keys the locked setter inserts and the key setter shapes.
bool isKeyedCurve(uint32_t type)
{
  return type == KLDF_SLIDER || type == KLDF_RGBCOLOR || type == KLDF_FLOATA ||
         type == KLDF_ANGLE || type == KLDF_HLSCOLOR;
}
// Dataset rows that read and write like numeric fields.
bool isNumericRow(uint32_t type)
{
  // The keyed curve types without KLDF_SLIDER. A dataset row of any type but these and KLDF_INPUT
  // is neither read by KLClipParamGet nor written by KLClipParamSetLocked.
  return type == KLDF_RGBCOLOR || type == KLDF_FLOATA || type == KLDF_ANGLE ||
         type == KLDF_HLSCOLOR;
}

int readNumeric(const KLDataForm* form, const KLDataBlock* block, int field, int element, double t,
                KLScriptValue* rec)
{
  // All three components are written on success, with 0 for those KLDataGetValue leaves alone; on
  // failure the record keeps its contents.
  double v[3] = {0, 0, 0};
  if (!KLDataGetValue(form, block, field, element, t, v)) return 0;
  for (int k = 0; k < 3; ++k) KLParamSetReal(rec, k, v[k]);
  return 1;
}

int setText(const KLDataForm* form, KLDataBlock* block, int field, int element,
            const KLScriptValue* rec)
{
  return KLDataSetString(form, block, field, element, static_cast<const char*>(KLParamPtr(rec)));
}

int setMedia(const KLDataForm* form, KLDataBlock* block, int field, int element,
             const KLScriptValue* rec)
{
  return KLDataSetMedia(form, block, field, element, static_cast<const KLMedia*>(KLParamPtr(rec)));
}

void changed(const KLClip* clip, int result, bool mark)
{
  // A clip outside any track has no project to mark, but is still notified. The clip itself must
  // not be null.
  if (result && mark && clip->track) klmodel::markModified(clip->track->project);
  KLClipNotifyChanged(clip);
}

// The first Media field of the clip's form; -1 when it has none.
int firstMediaField(const KLDataForm* form)
{
  for (uint32_t i = 0; form && i < form->fieldCount; ++i)
    if (form->fields[i].type == KLDF_MEDIA && form->fields[i].count) return int(i);
  return -1;
}

int yields(const KLClip* clip, bool video)
{
  if (!clip || !(video ? klmodel::yieldsVideo(clip) : klmodel::yieldsSound(clip))) return 0;
  // Without a Media field the clip's kind alone decides. Otherwise element 0 of the first such
  // field must carry the stream: with only KL_STREAM_AUDIO set, KLClipHasVideo gives 0 and
  // KLClipHasAudio can give 1.
  const int m = firstMediaField(formOf(clip));
  if (m < 0) return 1;
  const KLMedia* media = KLDataGetMedia(&clip->cls->df, clip->values, m, 0);
  if (!media) return 0;
  return (media->flags & (video ? KL_STREAM_VIDEO : KL_STREAM_AUDIO)) ? 1 : 0;
}

} // namespace

int KLClipParamCount(const KLClip* clip)
{
  const KLDataForm* form = formOf(clip);
  return form ? int(form->fieldCount) : 0;
}

int KLClipParamElements(const KLClip* clip, int field)
{
  const KLDataForm* form = formOf(clip);
  if (!form || field < 0 || uint32_t(field) >= form->fieldCount) return 0;
  // Without a block only the count declared in the form is known; with one, the block's own count
  // is used.
  if (!clip->values) return int(form->fields[field].count);
  return KLDataFieldElementCount(form, clip->values, field);
}

uint32_t KLClipParamType(const KLClip* clip, int field)
{
  const KLDataForm* form = formOf(clip);
  if (!form || field < 0 || uint32_t(field) >= form->fieldCount) return 0;
  return form->fields[field].type;
}

int KLClipParamIndex(const KLClip* clip, const char* name)
{
  const KLDataForm* form = formOf(clip);
  if (!form || !name) return -1;
  // Unnamed fields are passed over, and the first match wins when names differ only in case.
  for (uint32_t i = 0; i < form->fieldCount; ++i)
    if (form->fields[i].name && strcasecmp(form->fields[i].name, name) == 0) return int(i);
  return -1;
}

int KLClipParamGet(const KLClip* clip, int field, int element, double t, KLScriptValue* rec)
{
  const KLDataForm* form;
  KLDataBlock* block;
  uint32_t type;
  if (!rec || !fieldOf(clip, field, &form, &block, &type)) return 0;
  if (isIntKind(type)) {
    // The element is checked first because KLDataGetInt hands back a bare number, which could not
    // tell a missing element from a value.
    if (!KLDataElement(form, block, field, element)) return 0;
    KLParamSetInt(rec, KLDataGetInt(form, block, field, element));
    return 1;
  }
  switch (type) {
  case KLDF_GEOMETRY:
    if (!KLDataElement(form, block, field, element)) return 0;
    KLParamSetPtr(rec, KLDataGetGeo(form, block, field, element));
    return 1;
  case KLDF_STRING:
  case KLDF_TEXT: {
    // The caller's buffer gets the text only when its capacity holds it.
    auto* dst = static_cast<char*>(KLParamPtr(rec));
    int32_t size = dst ? KLParamTextSize(rec) : 0;
    if (size < 0) size = 0;
    const char* own = KLDataGetString(form, block, field, element, dst, &size);
    if (!own) return 0;
    // The pointer slot serves both ways: the caller's buffer going in, the address KLDataGetString
    // returned coming out. A caller that reuses the record must set its buffer and capacity again.
    KLParamSetPtr(rec, own);
    KLParamSetTextSize(rec, size);
    return 1;
  }
  case KLDF_INPUT:
  case KLDF_INPUTS:
    // The result is 1 even when the pointer is null, so callers test the record, not the result.
    KLParamSetPtr(rec, KLDataGetInput(form, block, field, element));
    return 1;
  case KLDF_MEDIA: {
    // The record must already point to a KLMedia of the caller's; the media is copied there and
    // the record stays as it is.
    auto* dst = static_cast<KLMedia*>(KLParamPtr(rec));
    const KLMedia* src = KLDataGetMedia(form, block, field, element);
    if (!dst || !src) return 0;
    KLMediaCopy(dst, src);
    return 1;
  }
  case KLDF_DATASET: {
    // In a dataset the type belongs to the row, so the field type alone cannot choose the reader.
    const uint32_t row = KLDataSetRowType(form, block, field, element);
    if (row == KLDF_INPUT) {
      KLParamSetPtr(rec, KLDataGetInput(form, block, field, element));
      return 1;
    }
    if (isNumericRow(row)) return readNumeric(form, block, field, element, t, rec);
    return 0;
  }
  // These need their own case, since the default would read them as numbers.
  case KLDF_WSTRING:
  case KLDF_RICHTEXT:
    return 0;
  default:
    return readNumeric(form, block, field, element, t, rec);
  }
}

int KLClipParamSet(KLClip* clip, int field, int element, double t, const KLScriptValue* rec)
{
  const KLDataForm* form;
  KLDataBlock* block;
  uint32_t type;
  if (!clip) return 0;
  int r = 0;
  // A null record or a bad field index skips the write, leaving r at 0, but still reaches the
  // notification below.
  if (rec && fieldOf(clip, field, &form, &block, &type)) {
    double v[3];
    reals(rec, v);
    if (isRealKind(type))
      r = KLDataSetValue(form, block, field, element, t, v);
    else if (isKeyedCurve(type) || type == KLDF_DATASET)
      r = KLDataSetNearestKey(form, block, field, element, t, v);
    else if (type == KLDF_INPUT || type == KLDF_INPUTS)
      r = KLDataSetInput(form, block, field, element, KLParamPtr(rec));
    else if (isIntKind(type))
      r = KLDataSetInt(form, block, field, element, KLParamInt(rec));
    else if (type == KLDF_MEDIA)
      r = setMedia(form, block, field, element, rec);
    else if (type == KLDF_GEOMETRY)
      r = KLDataSetGeo(form, block, field, element, KLParamPtr(rec));
    else if (type == KLDF_STRING || type == KLDF_TEXT)
      r = setText(form, block, field, element, rec);
    else if (type == KLDF_WSTRING || type == KLDF_RICHTEXT)
      r = KLDataSetWString(form, block, field, element,
                           static_cast<const char16_t*>(KLParamPtr(rec)));
  }
  changed(clip, r, true);
  return r;
}

int KLClipParamSetLocked(KLClip* clip, int field, int element, double t,
                         const KLScriptValue* rec)
{
  if (!clip) return 0;
  // Held until return, so the notification runs under the lock too.
  KLLocker lock;
  const KLDataForm* form;
  KLDataBlock* block;
  uint32_t type;
  int r = 0;
  if (rec && fieldOf(clip, field, &form, &block, &type)) {
    double v[3];
    reals(rec, v);
    if (isKeyedCurve(type)) {
      r = KLDataSetValue(form, block, field, element, t, v);
    } else if (isRealKind(type)) {
      // The result is not kept here, nor for inputs below: r stays 0, so a 0 from this function
      // does not prove that nothing was written.
      KLDataSetValue(form, block, field, element, t, v);
    } else if (type == KLDF_DATASET) {
      const uint32_t row = KLDataSetRowType(form, block, field, element);
      if (isNumericRow(row))
        r = KLDataSetValue(form, block, field, element, t, v);
      else if (row == KLDF_INPUT)
        KLDataSetInput(form, block, field, element, KLParamPtr(rec));
    } else if (type == KLDF_INPUT || type == KLDF_INPUTS) {
      KLDataSetInput(form, block, field, element, KLParamPtr(rec));
    } else if (isIntKind(type)) {
      r = KLDataSetInt(form, block, field, element, KLParamInt(rec));
    } else if (type == KLDF_MEDIA) {
      r = setMedia(form, block, field, element, rec);
    } else if (type == KLDF_GEOMETRY) {
      r = KLDataSetGeo(form, block, field, element, KLParamPtr(rec));
    } else if (type == KLDF_STRING || type == KLDF_TEXT) {
      r = setText(form, block, field, element, rec);
    } else if (type == KLDF_WSTRING || type == KLDF_RICHTEXT) {
      r = KLDataSetWString(form, block, field, element,
                           static_cast<const char16_t*>(KLParamPtr(rec)));
    }
  }
  // Unlike KLClipParamSet, this path does not mark the project modified.
  changed(clip, r, false);
  return r;
}

int KLClipParamSetText(KLClip* clip, int field, int element, const char* text)
{
  KLScriptValue rec[KL_PARAM_SLOTS];
  KLParamClear(rec);
  const uint32_t type = KLClipParamType(clip, field);
  // Declared outside the branch because the record only points into it; it must live until
  // KLClipParamSetLocked returns.
  std::u16string wide;
  // The unsigned cast turns byte 0xE9 into 0x00E9; a signed char would give 0xFFE9. A two-byte
  // UTF-8 character becomes two characters. Null text takes the other branch and is passed on as a
  // null pointer.
  if (text && (type == KLDF_WSTRING || type == KLDF_RICHTEXT)) {
    // One byte to one character, as everywhere the host widens 8-bit text.
    for (const char* p = text; *p; ++p) wide.push_back(char16_t(static_cast<unsigned char>(*p)));
    KLParamSetPtr(rec, wide.c_str());
  } else {
    KLParamSetPtr(rec, text);
  }
  return KLClipParamSetLocked(clip, field, element, 0.0, rec);
}

int KLClipParamSetKey(KLClip* clip, int field, int element, double t, const KLScriptValue* rec)
{
  if (!clip) return 0;
  KLLocker lock;
  const KLDataForm* form;
  KLDataBlock* block;
  uint32_t type;
  int r = 0;
  if (rec && fieldOf(clip, field, &form, &block, &type) && isKeyedCurve(type)) {
    // Here the record's three reals are the key's shape parameters, not its value; t says which
    // key is meant.
    double tcb[3];
    reals(rec, tcb);
    r = KLDataSetKeyTCB(form, block, field, element, t, tcb);
  }
  KLClipNotifyChanged(clip);
  return r;
}

KLMedia* KLClipMedia(const KLClip* clip, int field, int element)
{
  const KLDataForm* form = formOf(clip);
  return form ? KLDataGetMedia(form, clip->values, field, element) : nullptr;
}

int KLClipSetMedia(KLClip* clip, int field, int element, const KLMedia* media)
{
  const KLDataForm* form = formOf(clip);
  // A clip without a class returns before the notification. Neither the lock nor the project's
  // modified mark is touched here.
  if (!form) return 0;
  const int r = KLDataSetMedia(form, clip->values, field, element, media);
  KLClipNotifyChanged(clip);
  return r;
}

KLMedia* KLClipFirstMedia(const KLClip* clip)
{
  const KLDataForm* form = formOf(clip);
  if (!form || !clip->values) return nullptr;
  for (uint32_t i = 0; i < form->fieldCount; ++i) {
    if (form->fields[i].type != KLDF_MEDIA) continue;
    for (uint32_t k = 0; k < form->fields[i].count; ++k) {
      KLMedia* m = KLDataGetMedia(form, clip->values, int(i), int(k));
      // An entry without a path counts as unset and the search goes on: if element 0 has none and
      // element 1 has one, element 1 is returned.
      if (m && m->path[0]) return m;
    }
  }
  return nullptr;
}

int KLClipHasVideo(const KLClip* clip) { return yields(clip, true); }
int KLClipHasAudio(const KLClip* clip) { return yields(clip, false); }

int KLClipInputCount(const KLClip* clip)
{
  const KLDataForm* form = formOf(clip);
  return form ? KLDataBlockInputCount(form, clip->values) : 0;
}

KLTrack* KLClipInputTrack(const KLClip* clip, int i)
{
  const KLDataForm* form = formOf(clip);
  if (!form || i < 0) return nullptr;
  // i counts the block's inputs, not its fields; an index past the last is left to the slot
  // lookup. The slot can hold the previous-track marker that KLClipDetach keeps, so callers must
  // check for it before following the pointer.
  void** slot = KLDataBlockInputSlot(form, clip->values, i);
  return slot ? static_cast<KLTrack*>(*slot) : nullptr;
}

int KLClipSetInputTrack(KLClip* clip, int i, KLTrack* track)
{
  const KLDataForm* form = formOf(clip);
  if (!form || i < 0) return 0;
  void** slot = KLDataBlockInputSlot(form, clip->values, i);
  // Only a missing slot gives 0; a null track is stored and empties the input. The write goes
  // straight to the slot, with no notification or modified mark, so a caller that needs them adds
  // them.
  if (!slot) return 0;
  *slot = track;
  return 1;
}
