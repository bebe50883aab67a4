// Conversion of an old clip by its table row: the field operations the table
// is written in and the steps every conversion shares.
#include "kllegacy_p.h"

#include "klclipparam.h"
#include "klcore.h"
#include "klvalues.h"

#include <cstdlib>
#include <cstring>

namespace kllegacy {

// A ref is either "#n", a field number, or a field name. "#3" gives 3 only when the old clip has
// at least four fields; a number outside the form gives -1.
int Conv::from(const char* ref) const
{
  if (ref[0] == '#') {
    const int n = std::atoi(ref + 1);
    return n >= 0 && n < KLClipParamCount(old) ? n : -1;
  }
  return KLClipParamIndex(old, ref);
}

int Conv::to(const char* name) const { return KLClipParamIndex(clip, name); }

// A field the old clip lacks reads as 0, the same as a stored 0; hasOld tells the two apart.
int32_t oldInt(const Conv& cv, const char* ref, int element)
{
  const int i = cv.from(ref);
  return i < 0 ? 0 : KLDataGetInt(cv.oldForm(), cv.oldValues(), i, element);
}

bool hasOld(const Conv& cv, const char* ref) { return cv.from(ref) >= 0; }

// Integer-like fields take only c[0], cut toward zero (2.9 becomes 2); other types receive the
// whole triple at time 0.
void setConst(const Conv& cv, int field, const double c[3])
{
  switch (KLDataFieldTypeAt(cv.form(), field)) {
  case KLDF_LONG: case KLDF_SELECTOR: case KLDF_BOOL: case KLDF_HGROUP: case KLDF_VGROUP:
  case KLDF_POPUP:
    KLDataSetInt(cv.form(), cv.values(), field, 0, int32_t(c[0]));
    break;
  default:
    KLDataSetValue(cv.form(), cv.values(), field, 0, 0.0, c);
  }
}

void apply(const Conv& cv, const Op& op)
{
  const int to = cv.to(op.to);
  // An op without a source name gets 0 here merely to pass the next check. One that names a source
  // does nothing when the old clip lacks it, even if it would only set a constant.
  const int from = op.from ? cv.from(op.from) : 0;
  if (to < 0 || from < 0) return;
  const KLDataForm* of = cv.oldForm();
  const KLDataBlock* ov = cv.oldValues();
  const KLDataForm* nf = cv.form();
  KLDataBlock* nv = cv.values();
  // Shifts unsigned so a negative value brings in no sign bits: 180 with shift 4 and width 3 gives
  // 11, then 3. Widths from 32 up skip the mask, since shifting a 32-bit one that far is
  // undefined.
  auto bits = [&](int32_t v) {
    const uint32_t u = uint32_t(v) >> op.shift;
    return int32_t(op.width >= 32 ? u : u & ((1u << op.width) - 1));
  };
  const double frameRate = cv.project ? cv.project->frameRate : 0.0;
  double v[3] = {0, 0, 0};
  switch (op.kind) {
  case CURVE: {
    KLCurve* dst = KLDataCurve(nf, nv, to, 0);
    const KLCurve* src = KLDataCurve(of, ov, from, 0);
    if (!dst || !src) return;
    KLCurveClear(dst);
    KLCurveCopy(dst, src);
    break;
  }
  case VALUE:
    KLDataSetInt(nf, nv, to, 0, bits(KLDataGetInt(of, ov, from, op.element)));
    break;
  case GEO:
    KLDataSetGeo(nf, nv, to, 0, KLDataGetGeo(of, ov, from, 0));
    break;
  case SET:
    setConst(cv, to, op.c);
    break;
  case SET_IF_BIT:
    if ((uint32_t(KLDataGetInt(of, ov, from, 0)) >> op.shift) & 1) setConst(cv, to, op.c);
    break;
  // The bit is just the condition; the whole old value is copied. With shift 2, an old 5 is stored
  // as 5, while 3 leaves the field as it was.
  case VALUE_IF_BIT: {
    const int32_t old = KLDataGetInt(of, ov, from, 0);
    if ((uint32_t(old) >> op.shift) & 1) KLDataSetInt(nf, nv, to, 0, old);
    break;
  }
  case AT_ZERO:
    if (KLDataGetValue(of, ov, from, 0, 0.0, v)) KLDataSetValue(nf, nv, to, 0, 0.0, v);
    break;
  case STRING: {
    int32_t size = 0;
    if (const char* text = KLDataGetString(of, ov, from, 0, nullptr, &size))
      KLDataSetString(nf, nv, to, 0, text);
    break;
  }
  case NEAREST_KEY:
    KLDataSetNearestKey(nf, nv, to, 0, op.t, op.c);
    break;
  case PER_FRAME:
  case INT_PER_FRAME:
    // Frame counts become seconds; without a frame rate they stay unset.
    if (!(frameRate > 0)) return;
    if (op.kind == PER_FRAME) {
      if (!KLDataGetValue(of, ov, from, 0, 0.0, v)) return;
    } else {
      v[0] = KLDataGetInt(of, ov, from, 0);
    }
    // Just the first component is converted: 50 frames at 25 per second become 2 seconds.
    v[0] /= frameRate;
    KLDataSetValue(nf, nv, to, 0, 0.0, v);
    break;
  }
}

// Ops run in table order, so a later op on the same field overrides an earlier one, as when a
// conditional constant follows a plain one.
void apply(const Conv& cv, const std::vector<Op>& ops)
{
  for (const Op& op : ops) apply(cv, op);
}

} // namespace kllegacy

using namespace kllegacy;

// Builds a separate clip and leaves the old one unchanged. Null means no table row, no class for
// the new sign, no clip made, or a refusal by the row's special step.
KLClip* KLLegacyConvertClip(const KLClip* old, KLProject* project)
{
  if (!old || !old->cls || !old->cls->Name) return nullptr;
  const Row* row = findRow(old->cls->Name);
  if (!row) return nullptr;
  KLEffectClass* cls = KLEffectFind(row->newSign, project);
  if (!cls) return nullptr;
  KLClip* clip = KLClipNew(cls, old->track, old->start, old->end);
  if (!clip) return nullptr;
  // What the old clip chunk said about the clip's state stays with it.
  clip->selected = old->selected;
  clip->marked = old->marked;
  clip->disabled = old->disabled;

  const Conv cv{old, clip, project};
  apply(cv, row->ops);
  // The special step runs after the table's ops, so it sees their results and can replace them;
  // when it refuses, the half-converted clip is freed.
  if (row->special && !row->special(cv)) {
    KLClipFree(clip);
    return nullptr;
  }
  // Grows the inputs until they match the stored count; a negative answer from the add ends the
  // loop, which could otherwise spin forever.
  if (row->widenInputs && old->storedInputCount > 1) {
    const int inputs = cv.to("Inputs");
    if (inputs >= 0)
      while (KLDataInputsCount(cv.form(), cv.values(), inputs) < old->storedInputCount &&
             KLDataInputsAdd(cv.form(), cv.values(), inputs) >= 0) {
      }
  }
  // Only tracks below the clip's own can be its inputs, as the project reader
  // has it: a clip read from a file lies on the top track read so far.
  const KLTrack* own = old->track ? old->track : project ? project->tracks : nullptr;
  const int below = KLTrackIndex(own);
  for (int32_t i = 0; old->storedInputs && i < old->storedInputCount; ++i) {
    const int32_t index = old->storedInputs[i];
    KLTrack* in = nullptr;
    // With the clip's track at index 3, stored indices 0 to 2 are accepted; 3 and above, and
    // negatives other than the previous-track marker, give null.
    if (index == KL_TRACK_INDEX_PREVIOUS) in = KLPrevTrackMarker();
    else if (index >= 0 && index < below) in = KLProjectTrackAt(project, index);
    // A rejected index still sets its slot, to null, so the inputs after it keep their positions.
    KLClipSetInputTrack(clip, i, in);
  }
  return clip;
}
