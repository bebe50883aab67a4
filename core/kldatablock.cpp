/*
 * Creates, copies, frees and accesses data blocks: flat, zeroed records whose layout is given by a
 * separate form. Access goes through elementAt, which turns a field index and a column into an
 * address from the form's offsets, and typed helpers then check the field type before casting. The
 * block owns its strings, buffers, curve keys, input lists, dataset rows and geometry list nodes,
 * but only refers to tracks and geometry. A block must be used with the form it was made from.
 * Adding or removing inputs or rows can move their arrays, so pointers into them do not outlast
 * such a call.
 */
#include "kldatablock.h"

#include <cstdlib>
#include <cstring>

namespace {

// A null block makes the field missing too, so a caller that tests the returned field needs no
// separate test of the block.
const KLDataField* fieldOf(const KLDataForm* form, const KLDataBlock* block, int i)
{
  return block ? KLDataFormField(form, i) : nullptr;
}

// The address is the field's offset plus col strides: with an offset of 40 and elements of 24
// bytes, column 2 lies at 40 + 2 * 24 = 88. The const is cast away so that getters and setters
// share this one path; a getter must not write through the result.
uint8_t* elementAt(const KLDataForm* form, const KLDataBlock* block, int i, int col)
{
  const KLDataField* f = fieldOf(form, block, i);
  // The sign is tested before the cast, since a negative col would turn into a huge unsigned
  // number. A field with a count of 0 has no valid column at all.
  if (!f || col < 0 || uint32_t(col) >= f->count) return nullptr;
  auto* base = reinterpret_cast<uint8_t*>(const_cast<KLDataBlock*>(block));
  return base + f->memOffset + size_t(col) * KLDataFieldMemSize(f->type);
}

// The cast is unchecked: T has to match the field's type, which callers establish first by looking
// at the type.
template <class T>
T* element(const KLDataForm* form, const KLDataBlock* block, int i, int col)
{
  return reinterpret_cast<T*>(elementAt(form, block, i, col));
}

// The one list of an Inputs or Dataset field lives in its first element.
KLInputList* inputsOf(const KLDataForm* form, const KLDataBlock* block, int i)
{
  if (KLDataFieldTypeAt(form, i) != KLDF_INPUTS) return nullptr;
  return element<KLInputList>(form, block, i, 0);
}

KLDataset* datasetOf(const KLDataForm* form, const KLDataBlock* block, int i)
{
  if (KLDataFieldTypeAt(form, i) != KLDF_DATASET) return nullptr;
  return element<KLDataset>(form, block, i, 0);
}

// Here the column of a dataset field is a row number, bounded by the set's own count and not by
// the element count of the form. The pointer goes stale when a row is added, because the row array
// is then replaced.
KLDatasetRow* rowOf(const KLDataForm* form, const KLDataBlock* block, int i, int r)
{
  KLDataset* ds = datasetOf(form, block, i);
  if (!ds || r < 0 || r >= ds->count || !ds->rows) return nullptr;
  return &ds->rows[r];
}

// A unicolor holds two curves, and any nonzero mode selects the second. The other one keeps its
// keys, so copying and freeing have to handle both.
KLCurve* inForce(KLUnicolor* u) { return &u->curve[u->mode ? 1 : 0]; }

// Decides for copying, freeing and reattaching whether value.curve of a row holds keys. A curve
// type missed here would lose its keys in a copy and leak them when the row is freed.
bool rowHasCurve(uint32_t type)
{
  return KLDataTypePlainCurve(type) || type == KLDF_FLOATA;
}

// The curve a row's values live in: the curve of curve and FloatA rows, the
// curve in force of unicolor rows.
KLCurve* rowCurve(KLDatasetRow* r)
{
  if (rowHasCurve(r->type)) return &r->value.curve;
  if (r->type == KLDF_UNICOLOR) return inForce(&r->value.unicolor);
  return nullptr;
}

// Rows whose curve KLDataCurve and the visible-curve count address.
bool rowCurveListed(uint32_t type)
{
  return type == 6 || type == 32 || type == 33 || type == 34 || type == 53;
}

// The curve that value operations address: curve types, FloatA, the first
// curve of type 56 (with56), the curve in force of unicolor, dataset rows.
KLCurve* valueCurve(const KLDataForm* form, const KLDataBlock* block, int i, int col,
                    bool with56)
{
  // Callers that pass with56 as false either treat type 56 themselves or do not support it. For
  // dataset fields col selects the row, for the other types the element.
  uint32_t type = KLDataFieldTypeAt(form, i);
  if (KLDataTypePlainCurve(type)) return element<KLCurve>(form, block, i, col);
  switch (type) {
  case KLDF_FLOATA:
    if (auto* fa = element<KLFloatA>(form, block, i, col)) return &fa->curve;
    return nullptr;
  case KLDF_UNICOLOR:
    if (auto* u = element<KLUnicolor>(form, block, i, col)) return inForce(u);
    return nullptr;
  case KLDF_CURVES3:
    if (!with56) return nullptr;
    if (auto* c3 = element<KLCurveTriple>(form, block, i, col)) return &c3->curve[0];
    return nullptr;
  case KLDF_DATASET:
    if (KLDatasetRow* r = rowOf(form, block, i, col)) return rowCurve(r);
    return nullptr;
  default:
    return nullptr;
  }
}

// FloatA fields keep their curves normalised by the field's limits.
void normalise(const KLDataField* f, const double in[3], double out[3])
{
  // Limits of -100 and 100 turn 50 into (50 + 100) / 200 = 0.75, and KLDataGetValue reverses this.
  // Equal limits would divide by zero, so everything then becomes 0. Values outside the limits are
  // not clamped and give results below 0 or above 1.
  double span = f->max - f->min;
  for (int c = 0; c < 3; ++c) out[c] = span != 0.0 ? (in[c] - f->min) / span : 0.0;
}

// Frees what the row owns but not the row itself, which is part of an array. The label is left
// alone because rows only borrow it; the name is the row's own copy.
void freeRowContent(KLDatasetRow* r)
{
  std::free(r->name);
  r->name = nullptr;
  if (rowHasCurve(r->type)) KLCurveClear(&r->value.curve);
  if (r->type == KLDF_UNICOLOR) {
    KLCurveClear(&r->value.unicolor.curve[0]);
    KLCurveClear(&r->value.unicolor.curve[1]);
  }
}

// Each key points back at its curve record. When rows are moved bytewise to a new array, those
// pointers still name the old records until this has run.
void reattachRow(KLDatasetRow* r)
{
  if (rowHasCurve(r->type)) KLCurveSetOwner(&r->value.curve);
  if (r->type == KLDF_UNICOLOR) {
    KLCurveSetOwner(&r->value.unicolor.curve[0]);
    KLCurveSetOwner(&r->value.unicolor.curve[1]);
  }
}

// The text must not be null; callers test that first. The copy comes from malloc and is released
// with std::free, as freeElement and freeRowContent do.
char* dupText(const char* s)
{
  size_t n = std::strlen(s) + 1;
  auto* d = static_cast<char*>(std::malloc(n));
  if (d) std::memcpy(d, s, n);
  return d;
}

// Counts 16-bit units up to the terminator, so a character stored as a surrogate pair counts as
// two.
size_t wlen(const char16_t* s)
{
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

char16_t* dupWText(const char16_t* s)
{
  size_t n = (wlen(s) + 1) * sizeof(char16_t);
  auto* d = static_cast<char16_t*>(std::malloc(n));
  if (d) std::memcpy(d, s, n);
  return d;
}

// A buffer starts with a four-byte total that includes these four bytes: 10 bytes of data are
// stored with a total of 14. The pointer must not be null.
uint32_t bufferTotal(const uint8_t* b)
{
  uint32_t total;
  std::memcpy(&total, b, sizeof total);
  return total;
}

// The hidden flag is added with an or, so other flag bits of the curve survive.
void prepareCurve(KLCurve* c, uint8_t components, bool hidden)
{
  c->components = components;
  if (hidden) c->flags |= KL_CURVE_HIDDEN;
}

// Copies one dataset; the destination is zeroed and is freed by the caller on
// failure.
int copyDataset(KLDataset* dst, const KLDataset* src)
{
  // An empty source leaves the zeroed destination as it is, which already is a valid empty
  // dataset.
  if (src->count <= 0 || !src->rows) return 1;
  dst->rows = static_cast<KLDatasetRow*>(std::calloc(size_t(src->count), sizeof(KLDatasetRow)));
  if (!dst->rows) return 0;
  // The count is set before any row is filled, so that after a failure halfway the caller's
  // cleanup visits all rows. Rows not reached yet are zero and hold nothing to free.
  dst->count = src->count;
  for (int k = 0; k < src->count; ++k) {
    const KLDatasetRow* s = &src->rows[k];
    KLDatasetRow* d = &dst->rows[k];
    // The type comes first because freeRowContent uses it to find the curves of a half-copied row.
    d->type = s->type;
    // The label pointer is shared with the source row, while the name below gets its own copy.
    d->label = s->label;
    d->word = s->word;
    d->min = s->min;
    d->max = s->max;
    if (s->name && !(d->name = dupText(s->name))) return 0;
    if (rowHasCurve(s->type)) {
      if (!KLCurveCopy(&d->value.curve, &s->value.curve)) return 0;
      if (s->type == KLDF_FLOATA) {
        d->value.floatA.rangeMax = s->value.floatA.rangeMax;
        d->value.floatA.rangeMin = s->value.floatA.rangeMin;
        d->value.floatA.word = s->value.floatA.word;
      }
    } else if (s->type == KLDF_UNICOLOR) {
      d->value.unicolor.mode = s->value.unicolor.mode;
      if (!KLCurveCopy(&d->value.unicolor.curve[0], &s->value.unicolor.curve[0]) ||
          !KLCurveCopy(&d->value.unicolor.curve[1], &s->value.unicolor.curve[1]))
        return 0;
    } else if (s->type == KLDF_INPUT) {
      // Only the link is copied: both rows then refer to the same track.
      d->value.input = s->value.input;
    }
  }
  return 1;
}

// Expects dst to be zeroed, since pointers already there would be overwritten without being freed.
// On failure it returns 0 and leaves what was copied so far in dst, where KLDataBlockFree finds
// it.
int copyElement(uint32_t type, uint8_t* dst, const uint8_t* src)
{
  if (KLDataTypePlainCurve(type))
    return KLCurveCopy(reinterpret_cast<KLCurve*>(dst), reinterpret_cast<const KLCurve*>(src));
  switch (type) {
  case 1: case 2: case 3: case 9: case 15: case 16: case 35: case 36: case 46: case 47: case 49:
    std::memcpy(dst, src, KLDataFieldMemSize(type));
    return 1;
  // The pointers themselves are copied, so the new element refers to the same geometry or track as
  // the source.
  case KLDF_GEOMETRY:
  case KLDF_INPUT:
  case KLDF_GEOREF:
    std::memcpy(dst, src, KLDataFieldMemSize(type));
    return 1;
  case KLDF_STRING:
  case KLDF_TEXT: {
    auto* s = *reinterpret_cast<char* const*>(src);
    // A null string stays null in the copy and is not a failure; only a failed allocation returns
    // 0.
    if (s && !(*reinterpret_cast<char**>(dst) = dupText(s))) return 0;
    return 1;
  }
  case KLDF_WSTRING:
  case KLDF_RICHTEXT: {
    auto* s = *reinterpret_cast<char16_t* const*>(src);
    if (s && !(*reinterpret_cast<char16_t**>(dst) = dupWText(s))) return 0;
    return 1;
  }
  case KLDF_BUFFER: {
    auto* s = *reinterpret_cast<uint8_t* const*>(src);
    if (!s) return 1;
    uint32_t total = bufferTotal(s);
    // A total below 4 cannot even cover its own prefix, so the copy keeps a null buffer.
    if (total < 4) return 1;
    auto* d = static_cast<uint8_t*>(std::malloc(total));
    if (!d) return 0;
    std::memcpy(d, s, total);
    *reinterpret_cast<uint8_t**>(dst) = d;
    return 1;
  }
  case KLDF_FLOATA: {
    auto* s = reinterpret_cast<const KLFloatA*>(src);
    auto* d = reinterpret_cast<KLFloatA*>(dst);
    d->rangeMax = s->rangeMax;
    d->rangeMin = s->rangeMin;
    d->word = s->word;
    return KLCurveCopy(&d->curve, &s->curve);
  }
  case KLDF_UNICOLOR: {
    auto* s = reinterpret_cast<const KLUnicolor*>(src);
    auto* d = reinterpret_cast<KLUnicolor*>(dst);
    d->mode = s->mode;
    // If the second curve fails, the first stays filled in dst and is released together with the
    // block.
    return KLCurveCopy(&d->curve[0], &s->curve[0]) && KLCurveCopy(&d->curve[1], &s->curve[1]);
  }
  case KLDF_CURVES3: {
    auto* s = reinterpret_cast<const KLCurveTriple*>(src);
    auto* d = reinterpret_cast<KLCurveTriple*>(dst);
    for (int c = 0; c < 3; ++c)
      if (!KLCurveCopy(&d->curve[c], &s->curve[c])) return 0;
    return 1;
  }
  case KLDF_MEDIA:
    KLMediaCopy(reinterpret_cast<KLMedia*>(dst), reinterpret_cast<const KLMedia*>(src));
    return 1;
  case KLDF_GEOLIST: {
    auto** d = reinterpret_cast<KLGeoListNode**>(dst);
    // Each node is appended at the end, so the copy keeps the order. The nodes are new, the
    // geometry they name is shared.
    for (auto* n = *reinterpret_cast<KLGeoListNode* const*>(src); n; n = n->next)
      if (!KLGeoListAdd(d, n->geo)) return 0;
    return 1;
  }
  default:
    return 1; // nothing kept: the bytes stay zero
  }
}

int copyField(const KLDataField* f, uint8_t* dst, const uint8_t* src)
{
  // Inputs and dataset fields are copied once per field and not per element, because their single
  // list sits in the first element.
  if (f->type == KLDF_INPUTS) {
    if (!f->count) return 1;
    auto* s = reinterpret_cast<const KLInputList*>(src);
    auto* d = reinterpret_cast<KLInputList*>(dst);
    if (s->count <= 0 || !s->links) return 1;
    d->links = static_cast<KLInputLink*>(std::malloc(size_t(s->count) * sizeof(KLInputLink)));
    if (!d->links) return 0;
    // The links are copied bytewise, so both blocks refer to the same tracks, but each has its own
    // array that it can grow or shrink.
    std::memcpy(d->links, s->links, size_t(s->count) * sizeof(KLInputLink));
    d->count = s->count;
    return 1;
  }
  if (f->type == KLDF_DATASET) {
    if (!f->count) return 1;
    return copyDataset(reinterpret_cast<KLDataset*>(dst), reinterpret_cast<const KLDataset*>(src));
  }
  uint32_t stride = KLDataFieldMemSize(f->type);
  for (uint32_t k = 0; k < f->count; ++k)
    if (!copyElement(f->type, dst + k * stride, src + k * stride)) return 0;
  return 1;
}

// Releases what one element owns and leaves it empty. Types that end in the default case own
// nothing this code has to release; geometry and tracks in particular stay alive. Inputs and
// dataset fields never get here, as KLDataBlockFree handles them itself.
void freeElement(uint32_t type, uint8_t* e)
{
  if (KLDataTypePlainCurve(type)) {
    KLCurveClear(reinterpret_cast<KLCurve*>(e));
    return;
  }
  switch (type) {
  case KLDF_STRING: case KLDF_TEXT: case KLDF_WSTRING: case KLDF_RICHTEXT: case KLDF_BUFFER: {
    void** p = reinterpret_cast<void**>(e);
    std::free(*p);
    *p = nullptr;
    break;
  }
  case KLDF_FLOATA:
    KLCurveClear(&reinterpret_cast<KLFloatA*>(e)->curve);
    break;
  case KLDF_UNICOLOR:
    KLCurveClear(&reinterpret_cast<KLUnicolor*>(e)->curve[0]);
    KLCurveClear(&reinterpret_cast<KLUnicolor*>(e)->curve[1]);
    break;
  case KLDF_CURVES3:
    for (KLCurve& c : reinterpret_cast<KLCurveTriple*>(e)->curve) KLCurveClear(&c);
    break;
  case KLDF_GEOLIST:
    KLGeoListFree(reinterpret_cast<KLGeoListNode**>(e));
    break;
  default:
    break;
  }
}

} // namespace

// Gives the raw address without looking at the type, so the caller has to cast correctly. For
// Inputs and dataset fields col counts elements of the form, not links or rows.
void* KLDataElement(const KLDataForm* form, const KLDataBlock* block, int i, int col)
{
  return elementAt(form, block, i, col);
}

// --- lifetime ---------------------------------------------------------------

KLDataBlock* KLDataBlockNew(const KLDataForm* form)
{
  // The block starts zeroed, which is already a valid empty state for strings, buffers, lists and
  // curves. The loop therefore only visits types that need something else, such as three
  // components, a value range or a first input link.
  if (!form || !form->memSize) return nullptr;
  auto* block = static_cast<KLDataBlock*>(std::calloc(1, form->memSize));
  if (!block) return nullptr;
  for (uint32_t i = 0; i < form->fieldCount; ++i) {
    const KLDataField* f = &form->fields[i];
    // The field's flag is carried over to its curves here, where KLDataBlockUnflaggedCurves later
    // reads it.
    bool hidden = (f->flags & KLdfHideCurve) != 0;
    for (uint32_t k = 0; k < f->count; ++k) {
      uint8_t* e = elementAt(form, block, int(i), int(k));
      switch (f->type) {
      case KLDF_INPUTS:
        if (k == 0) {
          auto* list = reinterpret_cast<KLInputList*>(e);
          // A new Inputs field starts with one unconnected link. If the allocation fails, the list
          // stays empty with a count of 0 and the block is still returned.
          list->links = static_cast<KLInputLink*>(std::calloc(1, sizeof(KLInputLink)));
          list->count = list->links ? 1 : 0;
        }
        break;
      case KLDF_RGBCOLOR: case KLDF_HLSCOLOR: case KLDF_POSITION: case KLDF_ROTATION:
      case KLDF_SCALE: case KLDF_VECTOR:
        prepareCurve(reinterpret_cast<KLCurve*>(e), 3, hidden);
        break;
      case KLDF_CURVES3:
        // All three curves of the element carry three components, not only
        // the first element-count curves of the field.
        for (KLCurve& c : reinterpret_cast<KLCurveTriple*>(e)->curve) prepareCurve(&c, 3, hidden);
        break;
      case KLDF_UNICOLOR:
        for (KLCurve& c : reinterpret_cast<KLUnicolor*>(e)->curve) prepareCurve(&c, 3, hidden);
        break;
      case KLDF_FLOATA: {
        auto* fa = reinterpret_cast<KLFloatA*>(e);
        prepareCurve(&fa->curve, 1, hidden);
        // Each element gets its own range, preset from the field. KLDataSetCurveRange can change
        // it later without touching the form.
        fa->rangeMin = f->min;
        fa->rangeMax = f->max;
        break;
      }
      case KLDF_ANGLE:
        prepareCurve(reinterpret_cast<KLCurve*>(e), 1, hidden);
        break;
      default:
        break;
      }
    }
  }
  return block;
}

// The form has to be the one the block was made with, because it alone says where the owned
// pointers lie. A null block is accepted, and so is a partly filled one from a failed copy, since
// its untouched elements are zero.
void KLDataBlockFree(const KLDataForm* form, KLDataBlock* block)
{
  if (!block) return;
  for (uint32_t i = 0; i < form->fieldCount; ++i) {
    const KLDataField* f = &form->fields[i];
    if (f->type == KLDF_INPUTS) {
      if (KLInputList* list = inputsOf(form, block, int(i))) {
        std::free(list->links);
        list->links = nullptr;
        list->count = 0;
      }
      continue;
    }
    if (f->type == KLDF_DATASET) {
      if (KLDataset* ds = datasetOf(form, block, int(i))) KLDatasetRowsFree(ds);
      continue;
    }
    for (uint32_t k = 0; k < f->count; ++k)
      freeElement(f->type, elementAt(form, block, int(i), int(k)));
  }
  std::free(block);
}

KLDataBlock* KLDataBlockCopy(const KLDataForm* form, const KLDataBlock* src)
{
  if (!form || !src || !form->memSize) return nullptr;
  auto* block = static_cast<KLDataBlock*>(std::calloc(1, form->memSize));
  if (!block) return nullptr;
  for (uint32_t i = 0; i < form->fieldCount; ++i) {
    const KLDataField* f = &form->fields[i];
    if (!f->count) continue;
    // The source may hold null pointers and empty lists, which simply stay zero in the copy. On a
    // failure the fields copied so far are released with the new block, and the source is left
    // unchanged.
    if (!copyField(f, elementAt(form, block, int(i), 0), elementAt(form, src, int(i), 0))) {
      KLDataBlockFree(form, block);
      return nullptr;
    }
  }
  return block;
}

// --- values at a time -------------------------------------------------------

int KLDataGetValue(const KLDataForm* form, const KLDataBlock* block, int i, int col, double t,
                   double out[3])
{
  const KLDataField* f = fieldOf(form, block, i);
  if (!f) return 0;
  switch (f->type) {
  case KLDF_OLDDOUBLE: case KLDF_FLOAT: case KLDF_TIME:
    if (auto* d = element<double>(form, block, i, col)) {
      // Plain numbers do not depend on the time, and only out[0] is written for them.
      out[0] = *d;
      return 1;
    }
    return 0;
  case KLDF_FLOATA: {
    auto* fa = element<KLFloatA>(form, block, i, col);
    if (!fa) return 0;
    KLCurveEval(&fa->curve, t, out);
    int comps = KLCurveComponents(&fa->curve);
    for (int c = 0; c < comps; ++c) {
      // Turns the stored fraction back into the field's units: 0.75 between -100 and 100 gives
      // -100 + 200 * 0.75 = 50. The cubic can overshoot its keys, so a result can pass a limit
      // even when no key does: 1.05 between 0 and 200 gives 210, which becomes 200 if the maximum
      // limit flag is set.
      double v = f->min + (f->max - f->min) * out[c];
      if ((f->flags & KLdfMinLimit) && v < f->min) v = f->min;
      if ((f->flags & KLdfMaxLimit) && v > f->max) v = f->max;
      out[c] = v;
    }
    return 1;
  }
  default:
    break;
  }
  // FloatA rows of a dataset take this path as well, so their values come back as stored, without
  // scaling. KLDataSetValue matches this by normalising FloatA fields only.
  KLCurve* curve = valueCurve(form, block, i, col, true);
  if (!curve) return 0;
  KLCurveEval(curve, t, out);
  return 1;
}

// Plain numbers are overwritten and the time is ignored; curves get a key at t, or have the key
// already there updated. Three values are read from the array even for one-component curves, so it
// must hold three. Returns 0 if nothing could be set, which includes a key that could not be
// allocated.
int KLDataSetValue(const KLDataForm* form, KLDataBlock* block, int i, int col, double t,
                   const double values[3])
{
  const KLDataField* f = fieldOf(form, block, i);
  if (!f) return 0;
  if (f->type == KLDF_OLDDOUBLE || f->type == KLDF_FLOAT || f->type == KLDF_TIME) {
    auto* d = element<double>(form, block, i, col);
    if (!d) return 0;
    *d = values[0];
    return 1;
  }
  KLCurve* curve = valueCurve(form, block, i, col, true);
  if (!curve) return 0;
  double v[3] = {values[0], values[1], values[2]};
  if (f->type == KLDF_FLOATA) normalise(f, values, v);
  return KLKfSet(curve, t, KLCurveComponents(curve), v[0], v[1], v[2]) ? 1 : 0;
}

int KLDataSetNearestKey(const KLDataForm* form, KLDataBlock* block, int i, int col, double t,
                        const double values[3])
{
  const KLDataField* f = fieldOf(form, block, i);
  if (!f) return 0;
  KLCurve* curve = valueCurve(form, block, i, col, false);
  if (!curve) return 0;
  // Taking over the time of the nearest key makes KLKfSet update that key instead of adding one. A
  // curve without keys has no nearest one, and a first key is then made at t itself.
  if (KLKf* k = KLCurveNearestKey(curve, t)) t = k->time;
  double v[3] = {values[0], values[1], values[2]};
  if (f->type == KLDF_FLOATA) normalise(f, values, v);
  return KLKfSet(curve, t, KLCurveComponents(curve), v[0], v[1], v[2]) ? 1 : 0;
}

int KLDataSetKeyTCB(const KLDataForm* form, KLDataBlock* block, int i, int col, double t,
                    const double tcb[3])
{
  // Changes only the shape of the key nearest to t, however far away it is, and never makes a key.
  // An empty curve reports false.
  auto apply = [&](KLCurve* c) {
    KLKf* k = c ? KLCurveNearestKey(c, t) : nullptr;
    if (!k) return false;
    k->tension = tcb[0];
    k->continuity = tcb[1];
    k->bias = tcb[2];
    return true;
  };
  if (KLDataFieldTypeAt(form, i) == KLDF_CURVES3) {
    auto* c3 = element<KLCurveTriple>(form, block, i, col);
    if (!c3) return 0;
    bool any = false;
    // apply stands before the or, so it runs for all three curves; the other way round, the first
    // success would skip the rest. The call succeeds if at least one curve had a key.
    for (KLCurve& c : c3->curve) any = apply(&c) || any;
    return any ? 1 : 0;
  }
  return apply(valueCurve(form, block, i, col, false)) ? 1 : 0;
}

KLCurve* KLDataCurve(const KLDataForm* form, const KLDataBlock* block, int i, int col)
{
  const KLDataField* f = fieldOf(form, block, i);
  if (!f) return nullptr;
  if (f->type == KLDF_DATASET) {
    KLDatasetRow* r = rowOf(form, block, i, col);
    if (!r) return nullptr;
    // The listed row types are fewer than those valueCurve accepts, so a row can have values that
    // can be read and set while no curve is returned for it here.
    if (rowCurveListed(r->type)) return &r->value.curve;
    if (r->type == KLDF_UNICOLOR) return inForce(&r->value.unicolor);
    return nullptr;
  }
  if (f->type == KLDF_CURVES3) {
    if (col < 0) return nullptr;
    // With a single element, col picks one of its three curves, and everything from 2 up gives the
    // third. With more elements, col picks the element and its first curve is returned.
    if (f->count == 1) {
      auto* c3 = element<KLCurveTriple>(form, block, i, 0);
      return c3 ? &c3->curve[col < 2 ? col : 2] : nullptr;
    }
    auto* c3 = element<KLCurveTriple>(form, block, i, col);
    return c3 ? &c3->curve[0] : nullptr;
  }
  return valueCurve(form, block, i, col, false);
}

// Either output pointer may be null. Sliders report a fixed 0 to 1, while FloatA fields and rows
// report the range stored with the element. When 0 is returned, the outputs are left untouched.
int KLDataCurveRange(const KLDataForm* form, const KLDataBlock* block, int i, int col,
                     double* min, double* max)
{
  const KLDataField* f = fieldOf(form, block, i);
  if (!f) return 0;
  const KLFloatA* fa = nullptr;
  if (f->type == KLDF_FLOATA) {
    fa = element<KLFloatA>(form, block, i, col);
  } else if (f->type == KLDF_DATASET) {
    KLDatasetRow* r = rowOf(form, block, i, col);
    if (r && r->type == KLDF_FLOATA) fa = &r->value.floatA;
  } else if (f->type == KLDF_SLIDER && element<KLCurve>(form, block, i, col)) {
    if (min) *min = 0.0;
    if (max) *max = 1.0;
    return 1;
  }
  if (!fa) return 0;
  if (min) *min = fa->rangeMin;
  if (max) *max = fa->rangeMax;
  return 1;
}

// Changes only the stored range that KLDataCurveRange reports. Keys are not rescaled, and
// KLDataGetValue goes on using the limits of the field.
int KLDataSetCurveRange(const KLDataForm* form, KLDataBlock* block, int i, int col, double min,
                        double max)
{
  KLFloatA* fa = nullptr;
  uint32_t type = KLDataFieldTypeAt(form, i);
  if (type == KLDF_FLOATA) {
    fa = element<KLFloatA>(form, block, i, col);
  } else if (type == KLDF_DATASET) {
    KLDatasetRow* r = rowOf(form, block, i, col);
    if (r && r->type == KLDF_FLOATA) fa = &r->value.floatA;
  }
  if (!fa) return 0;
  fa->rangeMin = min;
  fa->rangeMax = max;
  return 1;
}

// Of a unicolor only the curve in force is looked at, so changing its mode can change the result;
// a type 56 element can add up to three. Curves in position, rotation, scale and vector fields are
// not counted.
int KLDataBlockUnflaggedCurves(const KLDataForm* form, const KLDataBlock* block)
{
  if (!block) return 0;
  int n = 0;
  auto count = [&n](const KLCurve* c) {
    if (!(c->flags & KL_CURVE_HIDDEN)) ++n;
  };
  for (uint32_t i = 0; i < form->fieldCount; ++i) {
    const KLDataField* f = &form->fields[i];
    if (f->type == KLDF_DATASET) {
      KLDataset* ds = datasetOf(form, block, int(i));
      for (int r = 0; ds && ds->rows && r < ds->count; ++r) {
        KLDatasetRow* row = &ds->rows[r];
        if (rowCurveListed(row->type))
          count(&row->value.curve);
        else if (row->type == KLDF_UNICOLOR)
          count(inForce(&row->value.unicolor));
      }
      continue;
    }
    for (uint32_t k = 0; k < f->count; ++k) {
      uint8_t* e = elementAt(form, block, int(i), int(k));
      switch (f->type) {
      case KLDF_SLIDER: case KLDF_RGBCOLOR: case KLDF_ANGLE: case KLDF_HLSCOLOR:
        count(reinterpret_cast<KLCurve*>(e));
        break;
      case KLDF_FLOATA:
        count(&reinterpret_cast<KLFloatA*>(e)->curve);
        break;
      case KLDF_UNICOLOR:
        count(inForce(reinterpret_cast<KLUnicolor*>(e)));
        break;
      case KLDF_CURVES3:
        for (const KLCurve& c : reinterpret_cast<KLCurveTriple*>(e)->curve) count(&c);
        break;
      default:
        break;
      }
    }
  }
  return n;
}

// --- plain values -----------------------------------------------------------

int32_t KLDataGetInt(const KLDataForm* form, const KLDataBlock* block, int i, int col)
{
  uint8_t* e = elementAt(form, block, i, col);
  if (!e) return 0;
  switch (KLDataFieldTypeAt(form, i)) {
  case KLDF_BYTE: case KLDF_BOOL:
    // The byte is read as signed, so a stored 255 comes back as -1. The same holds for words
    // below.
    return int8_t(*e);
  case KLDF_WORD: {
    int16_t v;
    std::memcpy(&v, e, sizeof v);
    return v;
  }
  case KLDF_LONG: case KLDF_SELECTOR: case KLDF_HGROUP: case KLDF_VGROUP: case KLDF_POPUP: {
    int32_t v;
    std::memcpy(&v, e, sizeof v);
    return v;
  }
  default:
    return 0;
  }
}

// Accepts fewer types than KLDataGetInt: byte and word fields can be read there but are refused
// here with 0. A bool keeps only the low eight bits, so 256 is stored as 0.
int KLDataSetInt(const KLDataForm* form, KLDataBlock* block, int i, int col, int32_t v)
{
  uint8_t* e = elementAt(form, block, i, col);
  if (!e) return 0;
  switch (KLDataFieldTypeAt(form, i)) {
  case KLDF_BOOL:
    *e = uint8_t(v);
    return 1;
  case KLDF_LONG: case KLDF_SELECTOR: case KLDF_HGROUP: case KLDF_VGROUP: case KLDF_POPUP:
    std::memcpy(e, &v, sizeof v);
    return 1;
  default:
    return 0;
  }
}

// Returns the block's own string, which stays valid until it is replaced or the block is freed. On
// entry size holds the capacity of dst, on return the length needed with the terminator, 4 for
// "abc". If dst is too small nothing is copied, so a caller can ask with a null dst first and call
// again.
const char* KLDataGetString(const KLDataForm* form, const KLDataBlock* block, int i, int col,
                            char* dst, int32_t* size)
{
  if (!size) return nullptr;
  uint32_t type = KLDataFieldTypeAt(form, i);
  if (type != KLDF_STRING && type != KLDF_TEXT) return nullptr;
  auto* slot = element<char*>(form, block, i, col);
  if (!slot) return nullptr;
  const char* s = *slot;
  if (!s) {
    // An unset string empties dst without consulting the size, so a given dst needs room for at
    // least the terminator.
    if (dst) dst[0] = 0;
    *size = 0;
    return nullptr;
  }
  int32_t need = int32_t(std::strlen(s) + 1);
  if (dst && *size >= need) std::memcpy(dst, s, size_t(need));
  *size = need;
  return s;
}

const char16_t* KLDataGetWString(const KLDataForm* form, const KLDataBlock* block, int i,
                                 int col, char16_t* dst, int32_t* size)
{
  if (!size) return nullptr;
  uint32_t type = KLDataFieldTypeAt(form, i);
  if (type != KLDF_WSTRING && type != KLDF_RICHTEXT) return nullptr;
  auto* slot = element<char16_t*>(form, block, i, col);
  if (!slot) return nullptr;
  const char16_t* s = *slot;
  if (!s) {
    if (dst) dst[0] = 0;
    *size = 0;
    return nullptr;
  }
  int32_t need = int32_t(wlen(s) + 1);
  // Sizes are in 16-bit units, here and in the caller's count; only the copy converts them to
  // bytes.
  if (dst && *size >= need) std::memcpy(dst, s, size_t(need) * sizeof(char16_t));
  *size = need;
  return s;
}

int KLDataSetString(const KLDataForm* form, KLDataBlock* block, int i, int col, const char* text)
{
  uint32_t type = KLDataFieldTypeAt(form, i);
  if (!text || (type != KLDF_STRING && type != KLDF_TEXT)) return 0;
  auto* slot = element<char*>(form, block, i, col);
  if (!slot) return 0;
  // The copy is made before the old string is freed. A failed allocation thus keeps the old value,
  // and text may even point into the string being replaced.
  char* copy = dupText(text);
  if (!copy) return 0;
  std::free(*slot);
  *slot = copy;
  return 1;
}

int KLDataSetWString(const KLDataForm* form, KLDataBlock* block, int i, int col,
                     const char16_t* text)
{
  uint32_t type = KLDataFieldTypeAt(form, i);
  if (!text || (type != KLDF_WSTRING && type != KLDF_RICHTEXT)) return 0;
  auto* slot = element<char16_t*>(form, block, i, col);
  if (!slot) return 0;
  char16_t* copy = dupWText(text);
  if (!copy) return 0;
  std::free(*slot);
  *slot = copy;
  return 1;
}

const void* KLDataGetBuffer(const KLDataForm* form, const KLDataBlock* block, int i, int col,
                            void* dst, int32_t* size)
{
  if (KLDataFieldTypeAt(form, i) != KLDF_BUFFER) return nullptr;
  auto* slot = element<uint8_t*>(form, block, i, col);
  if (!slot) return nullptr;
  uint8_t* b = *slot;
  // A total of 4 is just the prefix with no data, so it is reported like a missing buffer.
  if (!b || bufferTotal(b) < 5) {
    if (size) *size = 0;
    return nullptr;
  }
  uint32_t length = bufferTotal(b) - 4;
  if (size) {
    // The second test guards the first: a negative size would turn into a large unsigned number
    // and pass as enough room. If the data does not fit, dst stays untouched and size still
    // receives the length needed.
    if (dst && uint32_t(*size) >= length && *size >= 0) std::memcpy(dst, b + 4, length);
    *size = int32_t(length);
  }
  return b + 4;
}

int KLDataSetBuffer(const KLDataForm* form, KLDataBlock* block, int i, int col, const void* data,
                    int32_t length)
{
  if (KLDataFieldTypeAt(form, i) != KLDF_BUFFER || length <= 0 || !data ||
      uint32_t(length) > UINT32_MAX - 4)
    return 0;
  auto* slot = element<uint8_t*>(form, block, i, col);
  if (!slot) return 0;
  uint32_t total = uint32_t(length) + 4;
  // The stored total serves as the known capacity. After 100 bytes (total 104), setting 10 reuses
  // the memory and lowers the total to 14; setting 50 then allocates again, since 54 is more than
  // 14.
  if (!*slot || bufferTotal(*slot) < total) {
    auto* b = static_cast<uint8_t*>(std::malloc(total));
    if (!b) return 0;
    std::free(*slot);
    *slot = b;
  }
  std::memcpy(*slot + 4, data, size_t(length));
  // A newly allocated buffer has no valid prefix until this line, and bufferTotal depends on it.
  std::memcpy(*slot, &total, sizeof total);
  return 1;
}

void* KLDataGetGeo(const KLDataForm* form, const KLDataBlock* block, int i, int col)
{
  switch (KLDataFieldTypeAt(form, i)) {
  case KLDF_GEOMETRY:
    if (auto* p = element<void*>(form, block, i, col)) return *p;
    return nullptr;
  case KLDF_GEOREF:
    if (auto* r = element<KLGeoRef>(form, block, i, col)) return r->geo;
    return nullptr;
  default:
    return nullptr;
  }
}

// Stores the reference only: the previous geometry is not freed, and the new one does not become
// the block's property.
int KLDataSetGeo(const KLDataForm* form, KLDataBlock* block, int i, int col, void* geo)
{
  switch (KLDataFieldTypeAt(form, i)) {
  case KLDF_GEOMETRY:
    if (auto* p = element<void*>(form, block, i, col)) {
      *p = geo;
      return 1;
    }
    return 0;
  case KLDF_GEOREF:
    if (auto* r = element<KLGeoRef>(form, block, i, col)) {
      r->geo = geo;
      return 1;
    }
    return 0;
  default:
    return 0;
  }
}

KLGeoListNode* KLDataGetGeoList(const KLDataForm* form, const KLDataBlock* block, int i, int col)
{
  if (KLDataFieldTypeAt(form, i) != KLDF_GEOLIST) return nullptr;
  auto* head = element<KLGeoListNode*>(form, block, i, col);
  return head ? *head : nullptr;
}

// Walks along the addresses of the next pointers, so an empty list needs no special case and the
// new node ends up last. On a failed allocation the list is unchanged.
int KLGeoListAdd(KLGeoListNode** head, void* geo)
{
  auto* node = static_cast<KLGeoListNode*>(std::calloc(1, sizeof(KLGeoListNode)));
  if (!node) return 0;
  node->geo = geo;
  while (*head) head = &(*head)->next;
  *head = node;
  return 1;
}

void KLGeoListFree(KLGeoListNode** head)
{
  KLGeoListNode* n = *head;
  while (n) {
    // The next pointer has to be fetched before the node is freed. The geometry that the nodes
    // refer to is not released.
    KLGeoListNode* next = n->next;
    std::free(n);
    n = next;
  }
  *head = nullptr;
}

KLMedia* KLDataGetMedia(const KLDataForm* form, const KLDataBlock* block, int i, int col)
{
  if (KLDataFieldTypeAt(form, i) != KLDF_MEDIA) return nullptr;
  return element<KLMedia>(form, block, i, col);
}

int KLDataSetMedia(const KLDataForm* form, KLDataBlock* block, int i, int col,
                   const KLMedia* media)
{
  KLMedia* m = KLDataGetMedia(form, block, i, col);
  if (!m || !media) return 0;
  KLMediaCopy(m, media);
  return 1;
}

// For a dataset col names a row and the row's type is returned, 0 if there is none. For other
// fields col is not checked at all.
uint32_t KLDataBlockFieldType(const KLDataForm* form, const KLDataBlock* block, int i, int col)
{
  uint32_t type = KLDataFieldTypeAt(form, i);
  if (type != KLDF_DATASET) return type;
  KLDatasetRow* r = rowOf(form, block, i, col);
  return r ? uint32_t(r->type) : 0;
}

// The number of columns that can be addressed now: links for Inputs, rows for datasets, and the
// fixed element count of the form for the rest.
int KLDataFieldElementCount(const KLDataForm* form, const KLDataBlock* block, int i)
{
  const KLDataField* f = fieldOf(form, block, i);
  if (!f) return 0;
  if (f->type == KLDF_INPUTS) {
    KLInputList* list = inputsOf(form, block, i);
    return list ? list->count : 0;
  }
  if (f->type == KLDF_DATASET) {
    KLDataset* ds = datasetOf(form, block, i);
    return ds ? ds->count : 0;
  }
  return int(f->count);
}

// --- inputs -----------------------------------------------------------------

KLInputLink* KLDataBlockInputEntry(const KLDataForm* form, KLDataBlock* block, int i, int col)
{
  switch (KLDataFieldTypeAt(form, i)) {
  case KLDF_INPUT:
    // An Input field yields its first element whatever col is; linkAt goes by col instead.
    return element<KLInputLink>(form, block, i, 0);
  case KLDF_INPUTS: {
    KLInputList* list = inputsOf(form, block, i);
    if (!list || col < 0 || col >= list->count || !list->links) return nullptr;
    return &list->links[col];
  }
  case KLDF_DATASET: {
    KLDatasetRow* r = rowOf(form, block, i, col);
    return r && r->type == KLDF_INPUT ? &r->value.input : nullptr;
  }
  default:
    return nullptr;
  }
}

// The link a track getter or setter addresses: element col of an Input field,
// link col of an Inputs field, dataset row col of type 30.
static KLInputLink* linkAt(const KLDataForm* form, const KLDataBlock* block, int i, int col)
{
  if (KLDataFieldTypeAt(form, i) == KLDF_INPUT) return element<KLInputLink>(form, block, i, col);
  return KLDataBlockInputEntry(form, const_cast<KLDataBlock*>(block), i, col);
}

void* KLDataGetInput(const KLDataForm* form, const KLDataBlock* block, int i, int col)
{
  KLInputLink* link = linkAt(form, block, i, col);
  return link ? link->track : nullptr;
}

// A null track disconnects the input. The link stays in its place, so the numbering of the other
// inputs does not shift.
int KLDataSetInput(const KLDataForm* form, KLDataBlock* block, int i, int col, void* track)
{
  KLInputLink* link = linkAt(form, block, i, col);
  if (!link) return 0;
  link->track = track;
  return 1;
}

// Counts in the order and by the rules KLDataBlockInputSlot uses, so 0 to count - 1 are the
// numbers valid there. An Input field counts once however many elements it has. The two functions
// have to be changed together.
int KLDataBlockInputCount(const KLDataForm* form, const KLDataBlock* block)
{
  if (!block) return 0;
  int n = 0;
  for (uint32_t i = 0; i < form->fieldCount; ++i) {
    switch (form->fields[i].type) {
    case KLDF_INPUT:
      if (form->fields[i].count) ++n;
      break;
    case KLDF_INPUTS:
      if (KLInputList* list = inputsOf(form, block, int(i))) n += list->count;
      break;
    case KLDF_DATASET:
      if (KLDataset* ds = datasetOf(form, block, int(i)))
        for (int r = 0; ds->rows && r < ds->count; ++r)
          if (ds->rows[r].type == KLDF_INPUT) ++n;
      break;
    default:
      break;
    }
  }
  return n;
}

// Numbers the inputs across all fields. With an Input field, an Inputs field of three links and a
// dataset, 0 is the first, 1 to 3 are the links and 4 is the dataset's first input row. The result
// is the address of the track pointer itself, so the caller can also connect through it.
void** KLDataBlockInputSlot(const KLDataForm* form, KLDataBlock* block, int n)
{
  if (!block || n < 0) return nullptr;
  int k = 0;
  for (uint32_t i = 0; i < form->fieldCount; ++i) {
    switch (form->fields[i].type) {
    case KLDF_INPUT:
      if (auto* link = element<KLInputLink>(form, block, int(i), 0)) {
        if (k == n) return &link->track;
        ++k;
      }
      break;
    case KLDF_INPUTS:
      if (KLInputList* list = inputsOf(form, block, int(i))) {
        // k is the number of inputs passed so far and not above n here, which makes n - k the
        // index within this list.
        if (n < k + list->count && list->links) return &list->links[n - k].track;
        k += list->count;
      }
      break;
    case KLDF_DATASET:
      if (KLDataset* ds = datasetOf(form, block, int(i)))
        for (int r = 0; ds->rows && r < ds->count; ++r) {
          if (ds->rows[r].type != KLDF_INPUT) continue;
          if (k == n) return &ds->rows[r].value.input.track;
          ++k;
        }
      break;
    default:
      break;
    }
  }
  return nullptr;
}

// Returns the index of the new, unconnected link, or -1 with the list unchanged. A new block
// already has one link, so the first call there normally returns 1. The array is replaced, which
// invalidates pointers from KLDataBlockInputEntry and KLDataBlockInputSlot.
int KLDataInputsAdd(const KLDataForm* form, KLDataBlock* block, int i)
{
  KLInputList* list = inputsOf(form, block, i);
  if (!list) return -1;
  int n = list->links ? list->count : 0;
  auto* links = static_cast<KLInputLink*>(std::calloc(size_t(n) + 1, sizeof(KLInputLink)));
  if (!links) return -1;
  if (n) std::memcpy(links, list->links, size_t(n) * sizeof(KLInputLink));
  std::free(list->links);
  list->links = links;
  list->count = n + 1;
  return n;
}

int KLDataInputsRemove(const KLDataForm* form, KLDataBlock* block, int i, int n)
{
  KLInputList* list = inputsOf(form, block, i);
  if (!list || !list->links || n < 0 || n >= list->count) return 0;
  // Removing the last link leaves no array, the same empty state that the other functions expect
  // together with a count of 0.
  if (list->count == 1) {
    std::free(list->links);
    list->links = nullptr;
    list->count = 0;
    return 1;
  }
  int rest = list->count - 1;
  auto* links = static_cast<KLInputLink*>(std::malloc(size_t(rest) * sizeof(KLInputLink)));
  if (links) {
    std::memcpy(links, list->links, size_t(n) * sizeof(KLInputLink));
    // Closes the gap: removing link 1 of 4 leaves 3, so one link is copied from the front and 3 -
    // 1 = 2 from index 2 on.
    std::memcpy(links + n, list->links + n + 1, size_t(rest - n) * sizeof(KLInputLink));
    std::free(list->links);
    list->links = links;
  } else {
    // Without memory for a smaller array the links are shifted within the old one, so removal
    // still succeeds. The ranges overlap, which is why this is a memmove.
    std::memmove(list->links + n, list->links + n + 1, size_t(rest - n) * sizeof(KLInputLink));
  }
  list->count = rest;
  return 1;
}

int KLDataInputsCount(const KLDataForm* form, const KLDataBlock* block, int i)
{
  KLInputList* list = inputsOf(form, block, i);
  return list ? list->count : 0;
}

// --- datasets ---------------------------------------------------------------

int KLDataSetRowCount(const KLDataForm* form, const KLDataBlock* block, int i)
{
  KLDataset* ds = datasetOf(form, block, i);
  return ds ? ds->count : 0;
}

uint32_t KLDataSetRowType(const KLDataForm* form, const KLDataBlock* block, int i, int row)
{
  KLDatasetRow* r = rowOf(form, block, i, row);
  return r ? uint32_t(r->type) : 0;
}

const char* KLDataSetRowName(const KLDataForm* form, const KLDataBlock* block, int i, int row)
{
  KLDatasetRow* r = rowOf(form, block, i, row);
  if (!r) return nullptr;
  // A label takes precedence over the row's own name. The result belongs to the row and can be
  // null when neither is set.
  return r->label ? r->label : r->name;
}

int KLDataSetAddRow(const KLDataForm* form, KLDataBlock* block, int i, uint32_t type,
                    const char* name, int32_t word, const double* min, const double* max)
{
  KLDataset* ds = datasetOf(form, block, i);
  if (!ds) return -1;
  int n = ds->rows ? ds->count : 0;
  char* copy = nullptr;
  // Both allocations are made before the dataset is touched, so a return of -1 leaves it as it
  // was.
  if (name && !(copy = dupText(name))) return -1;
  auto* rows = static_cast<KLDatasetRow*>(std::calloc(size_t(n) + 1, sizeof(KLDatasetRow)));
  if (!rows) {
    std::free(copy);
    return -1;
  }
  if (n) std::memcpy(rows, ds->rows, size_t(n) * sizeof(KLDatasetRow));
  // The bytewise copy moved the curve records, but their keys still point at the old array, which
  // is freed next.
  for (int r = 0; r < n; ++r) reattachRow(&rows[r]);
  // Only the array goes. The names and keys of the old rows now belong to the copies, so freeing
  // the row contents here would destroy them.
  std::free(ds->rows);
  ds->rows = rows;
  ds->count = n + 1;

  KLDatasetRow* row = &rows[n];
  row->type = int32_t(type);
  row->word = word;
  row->name = copy;
  // Other curve rows keep 0 components, which counts as one.
  if (type == KLDF_RGBCOLOR || type == KLDF_HLSCOLOR) row->value.curve.components = 3;
  if (type == KLDF_UNICOLOR) {
    row->value.unicolor.curve[0].components = 3;
    row->value.unicolor.curve[1].components = 3;
  }
  if (type == KLDF_FLOATA) {
    // The limits are used for FloatA rows only; a missing one defaults to 0 or 1. The same numbers
    // go into the row and into the range that KLDataSetCurveRange can change.
    row->min = row->value.floatA.rangeMin = min ? *min : 0.0;
    row->max = row->value.floatA.rangeMax = max ? *max : 1.0;
  }
  return n;
}

// Leaves a valid empty set, so it can be called again or rows can be added afterwards. The set
// itself is part of the block and is not freed.
void KLDatasetRowsFree(KLDataset* set)
{
  if (set->rows)
    for (int r = 0; r < set->count; ++r) freeRowContent(&set->rows[r]);
  std::free(set->rows);
  set->rows = nullptr;
  set->count = 0;
}

void KLDataSetClear(const KLDataForm* form, KLDataBlock* block, int i)
{
  if (KLDataset* ds = datasetOf(form, block, i)) KLDatasetRowsFree(ds);
}

// --- geometry references ----------------------------------------------------

void KLDataBlockGeoToNumbers(const KLDataForm* form, KLDataBlock* block,
                             intptr_t (*numberOf)(void* geo))
{
  if (!block || !numberOf) return;
  // Overwrites each geometry pointer with the number that the callback returns for it. Afterwards
  // the fields must not be followed as pointers, and a second run would hand numbers to the
  // callback. Null references stay null without a call.
  auto number = [numberOf](void*& geo) {
    if (geo) geo = reinterpret_cast<void*>(numberOf(geo));
  };
  for (uint32_t i = 0; i < form->fieldCount; ++i) {
    const KLDataField* f = &form->fields[i];
    for (uint32_t k = 0; k < f->count; ++k) {
      // The result needs no null test, as k stays below the field's count and the block was
      // checked above.
      uint8_t* e = elementAt(form, block, int(i), int(k));
      if (f->type == KLDF_GEOMETRY)
        number(*reinterpret_cast<void**>(e));
      else if (f->type == KLDF_GEOREF)
        number(reinterpret_cast<KLGeoRef*>(e)->geo);
      else if (f->type == KLDF_GEOLIST)
        for (auto* n = *reinterpret_cast<KLGeoListNode**>(e); n; n = n->next) number(n->geo);
    }
  }
}
