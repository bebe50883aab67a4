/*
 * Builds, copies, compares, saves and loads forms: ordered arrays of typed fields, each with an
 * element count and the texts, limits and choice items that describe it. Every field gets two
 * positions: a packed offset that goes into the file and an aligned memOffset for blocks in
 * memory, both derived from the size tables per type. A form grows through KLDataFormAddField or
 * is filled at once by KLDataFormRead, which recomputes both positions through layout. Accessors
 * take a field index and go through fieldAt. Adding a field raises memSize, so finish the form
 * before laying out blocks by it.
 */
#include "kldataform.h"

#include "klchunk.h"
#include "klcurve.h"
#include "kldatablock.h"
#include "klmedia.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// A form read from a file may carry any element count; a block laid out by
// it must stay a sane allocation.
constexpr uint64_t kMaxBlockMemory = 16u << 20;
// Checked only while reading a form; KLDataFormAddField tests the resulting memory size instead.
constexpr uint32_t kMaxElements = 0xFFFF;

// Gives null for a null form, a form without fields or an index outside the array, which is what
// lets the accessors below answer 0 or null instead of failing. The sign is tested before the
// cast, since -1 as uint32_t would be a huge number.
const KLDataField* fieldAt(const KLDataForm* form, int i)
{
  if (!form || i < 0 || uint32_t(i) >= form->fieldCount || !form->fields) return nullptr;
  return &form->fields[i];
}

KLDataField* fieldAt(KLDataForm* form, int i)
{
  return const_cast<KLDataField*>(fieldAt(static_cast<const KLDataForm*>(form), i));
}

char* dupText(const char* s)
{
  if (!s) return nullptr;
  size_t n = std::strlen(s) + 1;
  auto* d = static_cast<char*>(std::malloc(n));
  if (d) std::memcpy(d, s, n);
  return d;
}

size_t wlen(const char16_t* s)
{
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

char16_t* dupWText(const char16_t* s)
{
  if (!s) return nullptr;
  size_t n = (wlen(s) + 1) * sizeof(char16_t);
  auto* d = static_cast<char16_t*>(std::malloc(n));
  if (d) std::memcpy(d, s, n);
  return d;
}

// Items own both of their texts. The head is cleared at the end, so the field can take new items
// or be freed again.
void freeItems(KLDataField* f)
{
  KLDataItem* it = f->items;
  while (it) {
    KLDataItem* next = it->next;
    std::free(it->text);
    std::free(it->wtext);
    std::free(it);
    it = next;
  }
  f->items = nullptr;
}

// Frees what the field owns but not the field itself, which is part of the form's array.
void freeField(KLDataField* f)
{
  std::free(f->name);
  std::free(f->label);
  std::free(f->help);
  freeItems(f);
  f->name = nullptr;
  f->label = f->help = nullptr;
}

// Rounds v up to a multiple of a, which must not be 0: 13 with a = 8 gives 20 / 8 * 8 = 16, and 16
// stays 16.
uint32_t alignUp(uint64_t v, uint32_t a) { return uint32_t((v + a - 1) / a * a); }

// Lays the fields out in order by both layouts. 0 when the block would be
// unreasonably large (only a form read from a file can ask for that).
int layout(KLDataForm* form)
{
  // The sums are 64-bit and mem is tested after every field, so a large count is refused before
  // mem could outgrow the 32-bit memOffset. A type 1 field followed by a type 3 field, one element
  // each, gets offsets 0 and 1 in the file layout but 0 and 4 in memory.
  uint64_t size = 0, mem = 0;
  for (uint32_t i = 0; i < form->fieldCount; ++i) {
    KLDataField* f = &form->fields[i];
    f->offset = uint32_t(size);
    mem = alignUp(mem, KLDataFieldMemAlign(f->type));
    f->memOffset = uint32_t(mem);
    size += uint64_t(KLDataFieldSize(f->type)) * f->count;
    mem += uint64_t(KLDataFieldMemSize(f->type)) * f->count;
    if (mem > kMaxBlockMemory) return 0;
  }
  form->blockSize = uint32_t(size);
  form->memSize = alignUp(mem, 8);
  return 1;
}

// Takes over both texts only when it returns 1; on 0 the caller still owns them and must free
// them. Appending at the tail keeps the items in the order they were added, which is the order
// KLDataFieldItem numbers them by.
int appendItem(KLDataField* f, char* text, char16_t* wtext, int32_t value, uint16_t flags)
{
  auto* it = static_cast<KLDataItem*>(std::calloc(1, sizeof(KLDataItem)));
  if (!it) return 0;
  it->text = text;
  it->wtext = wtext;
  it->value = value;
  it->flags = flags;
  KLDataItem** tail = &f->items;
  while (*tail) tail = &(*tail)->next;
  *tail = it;
  return 1;
}

// Reads a string chunk that must lie within `room` bytes; the text becomes
// an owned string, or null when it is empty.
int readName(FILE* f, int64_t* room, char** name)
{
  KLChunkHeader h;
  if (*room < KL_CHUNK_HEADER_SIZE) return -2;
  if (!KLChunkReadHeader(f, &h)) return -1;
  // The lower bound must hold before the header size is subtracted below, or len would wrap to a
  // huge value.
  if (h.size < KL_CHUNK_HEADER_SIZE || h.size > *room) return -2;
  *room -= h.size;
  uint32_t len = h.size - KL_CHUNK_HEADER_SIZE;
  if (len == 0) return 1;
  auto* text = static_cast<char*>(std::malloc(len + 1));
  if (!text) return 0;
  if (!KLReadBytes(f, text, len)) {
    std::free(text);
    return -1;
  }
  // The stored text need not end in a zero, hence the extra byte. A text that starts with one
  // counts as empty and leaves the name null.
  text[len] = 0;
  if (!text[0]) {
    std::free(text);
    return 1;
  }
  *name = text;
  return 1;
}

// An empty or null text leaves the field's text alone.
void setWText(char16_t** slot, const char16_t* text)
{
  if (!text || !text[0]) return;
  // The copy is made before the old text is freed, so running out of memory keeps the old text,
  // and passing the field's own text works too.
  char16_t* copy = dupWText(text);
  if (!copy) return;
  std::free(*slot);
  *slot = copy;
}

} // namespace

// Types whose elements hold curves: the plain ones below plus 33 (a curve with a range), 52 (two
// curves) and 56 (three).
bool KLDataTypeAnimated(uint32_t type)
{
  switch (type) {
  case 6: case 32: case 33: case 34: case 41: case 42: case 43: case 44: case 52: case 53:
  case 56:
    return true;
  default:
    return false;
  }
}

bool KLDataTypeHasItems(uint32_t type)
{
  return type == KLDF_SELECTOR || type == KLDF_HGROUP || type == KLDF_VGROUP ||
         type == KLDF_POPUP;
}

// Types whose element in memory is exactly one KLCurve, so it can be used as a curve directly.
// This list must agree with the KLCurve line in KLDataFieldMemSize.
bool KLDataTypePlainCurve(uint32_t type)
{
  switch (type) {
  case 6: case 32: case 34: case 41: case 42: case 43: case 44: case 53:
    return true;
  default:
    return false;
  }
}

// Bytes per element in the packed file layout. These numbers decide the offsets and block size
// written to files, so changing one changes the format. They are independent of memory: a type 10
// reference takes 4 bytes here but a whole pointer in a block.
uint32_t KLDataFieldSize(uint32_t type)
{
  switch (type) {
  case 1: case 36: return 1;
  case 2: return 2;
  case 3: case 10: case 11: case 14: case 35: case 38: case 45: case 46: case 47: case 49:
  case 54: case 55: return 4;
  case 6: case 32: case 34: case 39: case 41: case 42: case 43: case 44: case 53: return 12;
  case 9: case 15: case 16: case 30: case 31: case 48: return 8;
  case 33: return 40;
  case 37: return 1560;
  case 40: case 50: return 0;
  case 51: return 24;
  case 52: return 28;
  case 56: return 36;
  default: return 4;
  }
}

// Bytes per element in a block, taken from the record types so that they follow pointer size and
// padding. A type given its own record in kldatablock.h needs a case here, or its elements would
// overlap.
uint32_t KLDataFieldMemSize(uint32_t type)
{
  switch (type) {
  case 1: case 36: return 1;
  case 2: return 2;
  case 3: case 35: case 46: case 47: case 49: return 4;
  case 9: case 15: case 16: return 8;
  case 10: case 11: case 14: case 38: case 45: case 54: case 55: return sizeof(void*);
  case 6: case 32: case 34: case 41: case 42: case 43: case 44: case 53: return sizeof(KLCurve);
  case 30: return sizeof(KLInputLink);
  case 31: return sizeof(KLInputList);
  case 33: return sizeof(KLFloatA);
  case 37: return sizeof(KLMedia);
  case 48: return sizeof(KLDataset);
  case 51: return sizeof(KLGeoRef);
  case 52: return sizeof(KLUnicolor);
  case 56: return sizeof(KLCurveTriple);
  default: return KLDataFieldSize(type); // nothing interpreted: plain bytes
  }
}

// Derived from the size alone: 12 bytes of type 39 are aligned to 8. Types of size 0 get 1, so
// alignUp never divides by zero.
uint32_t KLDataFieldMemAlign(uint32_t type)
{
  uint32_t s = KLDataFieldMemSize(type);
  if (s >= 8) return 8;
  if (s >= 4) return 4;
  if (s >= 2) return 2;
  return 1;
}

KLDataForm* KLDataFormNew()
{
  return static_cast<KLDataForm*>(std::calloc(1, sizeof(KLDataForm)));
}

// Leaves an empty form that can be filled again; the form itself stays allocated.
void KLDataFormClear(KLDataForm* form)
{
  if (!form) return;
  if (form->fields)
    for (uint32_t i = 0; i < form->fieldCount; ++i) freeField(&form->fields[i]);
  std::free(form->fields);
  form->fields = nullptr;
  form->fieldCount = 0;
  form->blockSize = 0;
  form->memSize = 0;
  form->total = 0;
}

void KLDataFormFree(KLDataForm* form)
{
  if (!form) return;
  KLDataFormClear(form);
  std::free(form);
}

// dst must be an initialised form other than src, because its old contents are freed first. A 0
// caused by a field's own text leaves the fields in place without that text, while a 0 caused by
// an item leaves dst empty.
int KLDataFormCopy(KLDataForm* dst, const KLDataForm* src)
{
  KLDataFormClear(dst);
  if (!src->fieldCount || !src->fields) return 1;
  auto* fields = static_cast<KLDataField*>(std::calloc(src->fieldCount, sizeof(KLDataField)));
  if (!fields) return 0;
  int result = 1;
  dst->fields = fields;
  dst->fieldCount = src->fieldCount;
  dst->blockSize = src->blockSize;
  dst->memSize = src->memSize;
  dst->total = src->total;
  // The plain assignment also copies src's pointers, so each owned one is replaced at once;
  // otherwise clearing dst would free src's texts. Fields not reached yet are zero from calloc,
  // which is why dst can be cleared halfway.
  for (uint32_t i = 0; i < src->fieldCount; ++i) {
    const KLDataField* s = &src->fields[i];
    KLDataField* d = &fields[i];
    *d = *s;
    d->name = dupText(s->name);
    d->label = dupWText(s->label);
    d->help = dupWText(s->help);
    d->items = nullptr;
    if ((s->name && !d->name) || (s->label && !d->label) || (s->help && !d->help)) result = 0;
    for (const KLDataItem* it = s->items; it; it = it->next) {
      char* text = dupText(it->text);
      char16_t* wtext = dupWText(it->wtext);
      if ((it->text && !text) || (it->wtext && !wtext) ||
          !appendItem(d, text, wtext, it->value, it->flags)) {
        std::free(text);
        std::free(wtext);
        KLDataFormClear(dst);
        return 0;
      }
    }
  }
  return result;
}

// Returns the new field's index, or -1 with the form unchanged. The array is replaced, so field
// pointers obtained earlier become invalid.
int KLDataFormAddField(KLDataForm* form, uint32_t type, const char* name, uint32_t count)
{
  if (count == 0) count = 1;
  // Starts from memSize, which is already rounded up to 8, so two single-byte fields added here
  // land at 0 and 8, whereas layout puts them at 0 and 1. Take memOffset from the very form a
  // block was laid out by, not from one that merely compares equal.
  uint64_t mem = alignUp(form->memSize, KLDataFieldMemAlign(type));
  uint64_t memEnd = mem + uint64_t(KLDataFieldMemSize(type)) * count;
  if (memEnd > kMaxBlockMemory) return -1;
  char* copy = dupText(name);
  if (name && !copy) return -1;
  auto* fields =
      static_cast<KLDataField*>(std::malloc((size_t(form->fieldCount) + 1) * sizeof(KLDataField)));
  if (!fields) {
    std::free(copy);
    return -1;
  }
  // Moves the old fields with their texts and items, so only the old array is freed, not what its
  // fields own.
  if (form->fieldCount) std::memcpy(fields, form->fields, form->fieldCount * sizeof(KLDataField));
  std::free(form->fields);
  form->fields = fields;
  KLDataField* f = &fields[form->fieldCount];
  std::memset(f, 0, sizeof *f);
  f->type = type;
  f->offset = form->blockSize;
  f->memOffset = uint32_t(mem);
  f->name = copy;
  f->count = count;
  f->min = 0.0;
  f->max = 1.0;
  form->blockSize += KLDataFieldSize(type) * count;
  form->memSize = alignUp(memEnd, 8);
  form->total += int32_t(count);
  return int(form->fieldCount++);
}

const KLDataField* KLDataFormField(const KLDataForm* form, int i) { return fieldAt(form, i); }

uint32_t KLDataFieldTypeAt(const KLDataForm* form, int i)
{
  const KLDataField* f = fieldAt(form, i);
  return f ? f->type : 0;
}

const char* KLDataFieldName(const KLDataForm* form, int i)
{
  const KLDataField* f = fieldAt(form, i);
  return f ? f->name : nullptr;
}

// Builds a missing label from the name on first use and keeps it in the form, which is why the
// form is not const. The text stays owned by the form. The cast to unsigned char matters where
// char is signed: byte 0xE9 would otherwise become 0xFFE9.
const char16_t* KLDataFieldLabel(KLDataForm* form, int i)
{
  KLDataField* f = fieldAt(form, i);
  if (!f) return nullptr;
  if (!f->label && f->name) {
    size_t n = std::strlen(f->name);
    auto* label = static_cast<char16_t*>(std::malloc((n + 1) * sizeof(char16_t)));
    if (!label) return nullptr;
    for (size_t k = 0; k < n; ++k)
      label[k] = char16_t(static_cast<unsigned char>(f->name[k])); // Latin-1, as everywhere else
    label[n] = 0;
    f->label = label;
  }
  return f->label;
}

const char16_t* KLDataFieldHelpText(const KLDataForm* form, int i)
{
  const KLDataField* f = fieldAt(form, i);
  return f ? f->help : nullptr;
}

void KLDataFieldSetLabel(KLDataForm* form, int i, const char16_t* text)
{
  if (KLDataField* f = fieldAt(form, i)) setWText(&f->label, text);
}

void KLDataFieldSetHelp(KLDataForm* form, int i, const char16_t* text)
{
  if (KLDataField* f = fieldAt(form, i)) setWText(&f->help, text);
}

void KLDataFieldSetLimits(KLDataForm* form, int i, double min, double max, uint32_t flags)
{
  KLDataField* f = fieldAt(form, i);
  if (!f) return;
  f->min = min;
  f->max = max;
  // Flags are only added; a limit flag once set is not removed by a later call.
  f->flags |= flags;
}

int KLDataFieldHasMin(const KLDataForm* form, int i)
{
  const KLDataField* f = fieldAt(form, i);
  return f ? int(f->flags & KLdfMinLimit) : 0;
}

int KLDataFieldHasMax(const KLDataForm* form, int i)
{
  const KLDataField* f = fieldAt(form, i);
  return f ? int((f->flags & KLdfMaxLimit) >> 1) : 0;
}

// Dataset rows carry their own min and max, so the field itself reports 0..1. An invalid index
// leaves both outputs untouched.
void KLDataFieldLimits(const KLDataForm* form, int i, double* min, double* max)
{
  const KLDataField* f = fieldAt(form, i);
  if (!f) return;
  bool dataset = f->type == KLDF_DATASET;
  if (min) *min = dataset ? 0.0 : f->min;
  if (max) *max = dataset ? 1.0 : f->max;
}

void KLDataFieldSetColors(KLDataForm* form, int i, int32_t c1, int32_t c2, int32_t c3)
{
  KLDataField* f = fieldAt(form, i);
  if (!f) return;
  f->c1 = c1;
  f->c2 = c2;
  f->c3 = c3;
}

// Returns -1 as soon as an Inputs field is found, because its number of links is kept in the block
// and not in the form. Rows of datasets are not counted.
int KLDataFormInputCount(const KLDataForm* form)
{
  int n = 0;
  for (uint32_t i = 0; i < form->fieldCount; ++i) {
    if (form->fields[i].type == KLDF_INPUTS) return -1;
    if (form->fields[i].type == KLDF_INPUT) n += int(form->fields[i].count);
  }
  return n;
}

int KLDataFieldAddItem(KLDataForm* form, int i, const char* text, int32_t value, uint16_t flags)
{
  KLDataField* f = fieldAt(form, i);
  if (!f || !KLDataTypeHasItems(f->type)) return 0;
  char* copy = dupText(text);
  if (text && !copy) return 0;
  if (!appendItem(f, copy, nullptr, value, flags)) {
    std::free(copy);
    return 0;
  }
  return 1;
}

int KLDataFieldAddItemW(KLDataForm* form, int i, const char16_t* wtext, int32_t value,
                        uint16_t flags)
{
  KLDataField* f = fieldAt(form, i);
  if (!f || !KLDataTypeHasItems(f->type)) return 0;
  char16_t* copy = dupWText(wtext);
  if (wtext && !copy) return 0;
  if (!appendItem(f, nullptr, copy, value, flags)) {
    std::free(copy);
    return 0;
  }
  return 1;
}

int KLDataFieldItemCount(const KLDataForm* form, int i)
{
  const KLDataField* f = fieldAt(form, i);
  if (!f || !KLDataTypeHasItems(f->type)) return 0;
  int n = 0;
  for (const KLDataItem* it = f->items; it; it = it->next) ++n;
  return n;
}

int KLDataFieldItem(const KLDataForm* form, int i, int n, const char** text, int32_t* value,
                    uint16_t* flags, const char16_t** wtext)
{
  // The outputs are cleared first, so a bad index or an n past the last item leaves null and 0
  // behind. Texts handed out stay owned by the form and last until its items are freed.
  if (text) *text = nullptr;
  if (value) *value = 0;
  if (flags) *flags = 0;
  if (wtext) *wtext = nullptr;
  const KLDataField* f = fieldAt(form, i);
  if (!f || n < 0) return 0;
  const KLDataItem* it = f->items;
  for (int k = 0; it && k < n; ++k) it = it->next;
  if (!it) return 0;
  if (text) *text = it->text;
  if (value) *value = it->value;
  if (flags) *flags = it->flags;
  if (wtext) *wtext = it->wtext;
  return 1;
}

void KLDataFieldFreeItems(KLDataForm* form, int i)
{
  if (KLDataField* f = fieldAt(form, i)) freeItems(f);
}

// Compares types, counts and names in order; limits, labels, items and offsets do not matter. A
// null name equals an empty one, since readName turns an empty stored name into null.
int KLDataFormEqual(const KLDataForm* a, const KLDataForm* b)
{
  if (a->fieldCount != b->fieldCount) return 0;
  for (uint32_t i = 0; i < a->fieldCount; ++i) {
    const KLDataField& x = a->fields[i];
    const KLDataField& y = b->fields[i];
    if (x.type != y.type || x.count != y.count) return 0;
    if (std::strcmp(x.name ? x.name : "", y.name ? y.name : "") != 0) return 0;
  }
  return 1;
}

uint32_t KLDataFormChunkSize(const KLDataForm* form)
{
  // 14 is the chunk header plus block size and field count; each field adds 10 for offset (4),
  // type (2) and count (4), then its name chunk. One field with a 10-byte name chunk gives 34.
  // Keep this in step with KLDataFormWrite, which puts the result in the header.
  uint32_t size = 14;
  for (uint32_t i = 0; i < form->fieldCount; ++i)
    size += 10 + KLStringChunkSize(form->fields[i].name);
  return size;
}

// Limits, flags, colours, labels, help and items are not saved, so a form read back has the
// default limits 0..1 and no items.
int KLDataFormWrite(FILE* f, const KLDataForm* form)
{
  if (!KLChunkWriteHeader(f, KL_CHUNK_FORM, KLDataFormChunkSize(form)) ||
      !KLWriteU32(f, form->blockSize) || !KLWriteU32(f, form->fieldCount))
    return 0;
  for (uint32_t i = 0; i < form->fieldCount; ++i) {
    const KLDataField& fd = form->fields[i];
    if (!KLWriteU32(f, fd.offset) || !KLWriteU16(f, uint16_t(fd.type)) ||
        !KLWriteU32(f, fd.count) || !KLStringChunkWrite(f, fd.name))
      return 0;
  }
  return 1;
}

// Expects an empty form, because the field array is replaced without freeing the old one. Returns
// the same codes as readName. After a failure the form may hold the fields read so far, and the
// caller still has to clear or free it.
int KLDataFormRead(FILE* f, KLDataForm* form)
{
  KLChunkHeader h;
  if (!KLChunkReadHeader(f, &h)) return -1;
  if (h.size < KL_CHUNK_HEADER_SIZE || h.size - KL_CHUNK_HEADER_SIZE < 8) return -2;
  int64_t room = int64_t(h.size) - KL_CHUNK_HEADER_SIZE - 8;
  uint32_t blockSize, count;
  if (!KLReadU32(f, &blockSize) || !KLReadU32(f, &count)) return -1;
  if (h.id != KL_CHUNK_FORM && h.id != KL_CHUNK_FORM_OLD) return -2;
  // A negative answer skips this check; otherwise the chunk may not claim more bytes than the file
  // still has.
  int64_t inFile = KLFileRemaining(f);
  if (inFile >= 0 && room > inFile) return -2;

  // Each field record takes at least 6 bytes (old) or 16 bytes (with its
  // name chunk): a count the chunk cannot hold is damage.
  const int64_t minRecord = h.id == KL_CHUNK_FORM ? 16 : 6;
  // Tested before the array is allocated, so a short chunk cannot demand a huge one. With room =
  // 40 in the newer layout, 2 fields need 32 bytes and pass, 3 need 48 and are refused.
  if (int64_t(count) * minRecord > room) return -2;

  form->total = 0;
  int64_t total = 0;
  if (count) {
    form->fields = static_cast<KLDataField*>(std::calloc(count, sizeof(KLDataField)));
    if (!form->fields) return 0;
  }
  // Set before the loop so that clearing the form after a failed read reaches every field; those
  // not read are still zero.
  form->fieldCount = count;
  for (uint32_t i = 0; i < count; ++i) {
    KLDataField* fd = &form->fields[i];
    uint16_t type;
    if (!KLReadU32(f, &fd->offset) || !KLReadU16(f, &type)) return -1;
    fd->type = type;
    fd->min = 0.0;
    fd->max = 1.0;
    // The old layout stores only offset and type, 6 bytes: every field has one element and no
    // name.
    if (h.id == KL_CHUNK_FORM_OLD) {
      fd->count = 1;
      room -= 6;
      continue;
    }
    if (!KLReadU32(f, &fd->count)) return -1;
    if (fd->count > kMaxElements) return -2;
    room -= 10;
    int r = readName(f, &room, &fd->name);
    if (r != 1) return r;
    // Summed in 64 bits, so the test against INT32_MAX comes before the value is narrowed.
    total += fd->count;
    if (total > INT32_MAX) return -2;
    form->total = int32_t(total);
  }
  if (h.id == KL_CHUNK_FORM_OLD) form->total = int32_t(count);
  // The stored offsets and block size are not trusted: the layout is always
  // the one this system builds for those types and counts.
  (void)blockSize;
  // Overwrites the offsets read above and sets both block sizes.
  if (!layout(form)) return -2;
  return 1;
}
