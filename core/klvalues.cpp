// The values chunk: writing a data block field by field, reading it back with
// the form it was written with, and reading it into a changed form by field
// names with the conversions between types.
#include "klvalues.h"

#include "klfileio_p.h"
#include "klgeo.h"
#include "klgeochunk.h"
#include "klproject.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

using klfile::Out;

namespace {

constexpr const char* kIllegal = "Illegal format";
constexpr const char* kNoGeometry = "Can't find geometry used by clip";

// Dataset rows: type, 0, word, minimum, maximum, then a name chunk.
constexpr int64_t kRowFixed = 28;

// Types held as four plain bytes and written as one 32-bit number. 46 and 47 belong here for
// reading and writing, but placeElement does not put a saved byte into them.
bool isInt32(uint32_t t) { return t == 3 || t == 35 || t == 46 || t == 47 || t == 49; }
bool isDouble(uint32_t t) { return t == 9 || t == 15 || t == 16; }
bool isByte(uint32_t t) { return t == 1 || t == 36; }
// Curve types whose element is one KLCurve, without the older slider.
bool isColourCurve(uint32_t t) { return t == 32 || t == 34 || (t >= 41 && t <= 44) || t == 53; }
// Curve types a dataset row may hold. The slider is not among them, so a row of that type carries
// only its fixed part and its name.
bool isRowCurve(uint32_t t) { return isColourCurve(t); }

// The typed address of element k of field i. Nothing checks T against the field's type code, so
// the caller must have tested the type first.
template <class T>
T* elem(const KLDataForm* form, const KLDataBlock* block, int i, int k)
{
  return static_cast<T*>(KLDataElement(form, block, int(i), int(k)));
}

// 0 stands for no geometry; geoFromNumber turns it back into null without an error.
uint32_t geoNumber(const void* geo) { return geo ? static_cast<const KLGeo*>(geo)->number : 0; }

// --- writing ----------------------------------------------------------------

void writeCurve(Out& o, const KLCurve* c)
{
  o.sub([c](FILE* f) { return int64_t(KLCurveWrite(f, c)); });
}

void writeFloatA(Out& o, const KLFloatA* fa)
{
  // The maximum goes before the minimum here, the reverse of a dataset row's order. readFloatA
  // relies on the same sequence.
  o.u32(fa->word);
  o.f64(fa->rangeMax);
  o.f64(fa->rangeMin);
  writeCurve(o, &fa->curve);
}

void writeUnicolor(Out& o, const KLUnicolor* u)
{
  o.chunk(KL_CHUNK_UNICOLOR, [u](Out& c) {
    writeCurve(c, &u->curve[0]);
    writeCurve(c, &u->curve[1]);
    c.u8(u->mode);
  });
}

void writeTriple(Out& o, const KLCurveTriple* t)
{
  o.chunk(KL_CHUNK_CURVES3, [t](Out& c) {
    // readTriple reads this word only to step over it, so it has to stay in place.
    c.u16(0);
    for (const KLCurve& curve : t->curve) writeCurve(c, &curve);
  });
}

void writeInputs(Out& o, const KLInputList* list)
{
  // A null list, missing links or a negative count all become a chunk with count 0, so the field
  // still takes its place in the stream.
  const int32_t n = list && list->links && list->count > 0 ? list->count : 0;
  o.chunk(KL_CHUNK_INPUTS, [list, n](Out& c) {
    c.u32(uint32_t(n));
    for (int32_t k = 0; k < n; ++k)
      c.i32(KLTrackFileIndex(static_cast<const KLTrack*>(list->links[k].track)));
  });
}

void writeDataset(Out& o, const KLDataset* set)
{
  // As with the inputs, anything without usable rows is written as a chunk with count 0, which
  // readDataset turns into an empty dataset.
  const int32_t n = set && set->rows && set->count > 0 ? set->count : 0;
  o.chunk(KL_CHUNK_DATASET, [set, n](Out& c) {
    c.u32(uint32_t(n));
    for (int32_t r = 0; r < n; ++r) {
      const KLDatasetRow* row = &set->rows[r];
      const uint32_t type = uint32_t(row->type);
      c.u32(type);
      c.u32(0);
      c.u32(uint32_t(row->word));
      c.f64(row->min);
      c.f64(row->max);
      c.str(row->name);
      // Only these types add a value after the name. The chain must match the one in readDataset,
      // since nothing else tells the reader how long a row is.
      if (type == KLDF_INPUT)
        c.i32(KLTrackFileIndex(static_cast<const KLTrack*>(row->value.input.track)));
      else if (type == KLDF_FLOATA)
        writeFloatA(c, &row->value.floatA);
      else if (isRowCurve(type))
        writeCurve(c, &row->value.curve);
      else if (type == KLDF_UNICOLOR)
        writeUnicolor(c, &row->value.unicolor);
    }
  });
}

// Writes the length in bytes and then the 16-bit units without the terminator. Null and empty
// strings both give length 0, and both come back as null.
void writeWide(Out& o, const char16_t* s)
{
  size_t n = 0;
  while (s && s[n]) ++n;
  // Keeps the byte count, with its own four bytes added, inside 32 bits: the longest text let
  // through has 2147483645 units, or 4294967290 bytes. A longer one marks the output as failed
  // instead of writing a wrapped length.
  if (n > (UINT32_MAX - 4) / 2) {
    o.ok = false;
    return;
  }
  o.u32(uint32_t(n * 2));
  for (size_t k = 0; k < n; ++k) o.u16(uint16_t(s[k]));
}

// A buffer starts with its total size, which counts those four bytes too. A total of 12 writes the
// number 12 and then 8 bytes of content; a null buffer, or a total below 4, writes just 0.
void writeBuffer(Out& o, const uint8_t* b)
{
  uint32_t total = 0;
  if (b) std::memcpy(&total, b, sizeof total);
  if (total < 4) {
    o.u32(0);
    return;
  }
  o.u32(total);
  o.bytes(b + 4, total - 4);
}

// Writes neither type nor name, so the values can be read back only with a form of the same types
// and counts in the same order. Each branch here needs a partner in readElement or readField that
// takes exactly as many bytes.
void writeField(Out& o, const KLDataForm* form, const KLDataBlock* block, int i)
{
  const KLDataField* fd = &form->fields[i];
  const uint32_t type = fd->type;
  if (!fd->count) return;
  // Inputs and datasets are written once from element 0, however large the field's count is.
  if (type == KLDF_INPUTS) {
    writeInputs(o, elem<KLInputList>(form, block, i, 0));
    return;
  }
  if (type == KLDF_DATASET) {
    writeDataset(o, elem<KLDataset>(form, block, i, 0));
    return;
  }
  for (uint32_t k = 0; k < fd->count; ++k) {
    void* e = KLDataElement(form, block, i, int(k));
    if (isByte(type)) {
      o.u8(*static_cast<uint8_t*>(e));
    } else if (type == KLDF_WORD) {
      uint16_t v;
      std::memcpy(&v, e, sizeof v);
      o.u16(v);
    } else if (isInt32(type)) {
      uint32_t v;
      std::memcpy(&v, e, sizeof v);
      o.u32(v);
    } else if (isDouble(type)) {
      o.f64(*static_cast<double*>(e));
    } else if (type == KLDF_SLIDER || isColourCurve(type)) {
      writeCurve(o, static_cast<KLCurve*>(e));
    } else {
      switch (type) {
      case KLDF_GEOMETRY:
        o.u32(geoNumber(*static_cast<void**>(e)));
        break;
      case KLDF_STRING:
      case KLDF_TEXT:
        o.str(*static_cast<char**>(e));
        break;
      case KLDF_BUFFER:
        writeBuffer(o, *static_cast<uint8_t**>(e));
        break;
      case KLDF_INPUT:
        o.i32(KLTrackFileIndex(static_cast<const KLTrack*>(static_cast<KLInputLink*>(e)->track)));
        break;
      case KLDF_FLOATA:
        writeFloatA(o, static_cast<KLFloatA*>(e));
        break;
      case KLDF_MEDIA: {
        auto* m = static_cast<KLMedia*>(e);
        o.sub([m](FILE* f) { return int64_t(KLMediaWrite(f, m)); });
        break;
      }
      case KLDF_GEOLIST: {
        const KLGeoListNode* head = *static_cast<KLGeoListNode**>(e);
        o.sub([head](FILE* f) { return KLGeoRefListWrite(f, head); });
        break;
      }
      case KLDF_GEOREF: {
        auto* r = static_cast<KLGeoRef*>(e);
        // The number and the carried bytes together are the 24 bytes that fixedSize gives for this
        // type.
        o.u32(geoNumber(r->geo));
        o.bytes(r->carried, sizeof r->carried);
        break;
      }
      case KLDF_UNICOLOR:
        writeUnicolor(o, static_cast<KLUnicolor*>(e));
        break;
      case KLDF_WSTRING:
      case KLDF_RICHTEXT:
        writeWide(o, *static_cast<char16_t**>(e));
        break;
      case KLDF_CURVES3:
        writeTriple(o, static_cast<KLCurveTriple*>(e));
        break;
      default:
        break; // 39, 40, 50 and unknown codes carry nothing
      }
    }
  }
}

// --- reading ----------------------------------------------------------------

// One values chunk being read. In raw mode (the first step of the converting
// reader) geometry numbers and track indices are kept for the placing step:
// numbers in the reference slots, track indices in the link's word.
struct In {
  // The file's current position is part of the state: every reader below takes up where the one
  // before it stopped.
  FILE* f;
  // File offset just behind the chunk, on the same scale as ftell.
  long end;
  // May be null. Geometry numbers then stay in the pointer slots as they were read.
  KLProject* project;
  bool raw;

  // Asked again at each check, because every read moves the position.
  int64_t left() const { return klfile::bytesLeft(f, end); }
  bool inside() const { return left() > 0; }
  // Records the error and gives 0, so that a reader can return the call's result as its own
  // failure.
  int illegal() const
  {
    KLProjectSetError(project, kIllegal);
    return 0;
  }
};

// Zero and negative numbers mean no geometry and give null quietly. A number that names none also
// gives null but records an error on the project; the reading itself goes on.
void* geoFromNumber(KLProject* project, int64_t number)
{
  if (number <= 0) return nullptr;
  // A number above 32 bits counts as unknown, because the cast would cut it down to the number of
  // some other geometry.
  KLGeo* g = number > UINT32_MAX ? nullptr : KLGeoFindByNumber(project->geometry, uint32_t(number));
  if (!g) KLProjectSetError(project, kNoGeometry);
  return g;
}

// A type-10 number as the project's file version reads it.
void* geoByVersion(const In& in, uint32_t stored)
{
  // The slot then holds a number dressed as a pointer. It must not be followed until resolveRaw or
  // resolveList has turned it into an object.
  if (!in.project || in.raw) return reinterpret_cast<void*>(uintptr_t(stored));
  const int32_t g = int32_t(stored);
  // From version 2000 on the stored number is the geometry's own; before that it counts from zero
  // and a negative one means none. A stored 4 is geometry 4 in the first case and geometry 5 in
  // the second. The sum is done in 64 bits, so the largest stored number does not overflow.
  if (in.project->fileVersion >= 2000) return geoFromNumber(in.project, g);
  if (g < 0) return nullptr;
  return geoFromNumber(in.project, int64_t(g) + 1);
}

// References of the other types always use the current numbering.
void* geoCurrent(const In& in, uint32_t stored)
{
  if (!in.project || in.raw) return reinterpret_cast<void*>(uintptr_t(stored));
  return geoFromNumber(in.project, int32_t(stored));
}

// Numbers of a list into objects; a number that names none leaves the list.
void resolveList(KLProject* project, KLGeoListNode** head)
{
  // Walks by the address of the pointer that leads to each node, so the first node can be removed
  // like the others. With 3, 9, 5 and no geometry 9, the list becomes 3, 5 and the error is
  // recorded.
  for (KLGeoListNode** p = head; *p;) {
    (*p)->geo = geoFromNumber(project, int64_t(reinterpret_cast<uintptr_t>((*p)->geo)));
    if ((*p)->geo) {
      // Moves on only past a node that stays; after a removal *p is already the next node to look
      // at.
      p = &(*p)->next;
    } else {
      KLGeoListNode* dead = *p;
      *p = dead->next;
      std::free(dead);
    }
  }
}

void setLink(const In& in, KLInputLink* link, int32_t index)
{
  // The raw form keeps the index in the link itself, with no track, until resolveLink looks it up.
  if (in.raw) {
    link->track = nullptr;
    link->word = index;
  } else {
    link->track = KLTrackFromFileIndex(in.project, index);
  }
}

// Whether the chunk at the current position lies inside what is left of the
// values; a sub-chunk that claims more is damaged.
bool chunkFits(const In& in)
{
  // The header is read as a trial and the position put back, so after a true result the caller can
  // read the same header again. After a false one the position is not to be relied on.
  const long pos = ftell(in.f);
  KLChunkHeader h;
  if (pos < 0 || !KLChunkReadHeader(in.f, &h) || fseek(in.f, pos, SEEK_SET) != 0) return false;
  // The size counts the header too, and both sides of the comparison are measured from the chunk's
  // first byte. A size smaller than a header is refused as well.
  return h.size >= KL_CHUNK_HEADER_SIZE && int64_t(h.size) <= in.left();
}

// A curve element is emptied and read; its component count survives for the
// older curve chunk, which does not carry one.
int readCurve(const In& in, KLCurve* c)
{
  const uint8_t comps = c->components;
  KLCurveClear(c);
  c->components = comps;
  // The curve is already empty here, so a refused chunk leaves no old keys behind.
  if (!chunkFits(in)) return 0;
  return KLCurveRead(in.f, c) == 1;
}

int readFloatA(const In& in, KLFloatA* fa)
{
  // The && chain fixes the order of the reads and stops at the first that fails; values read until
  // then stay in the element.
  return KLReadU32(in.f, &fa->word) && KLReadF64(in.f, &fa->rangeMax) &&
         KLReadF64(in.f, &fa->rangeMin) && readCurve(in, &fa->curve);
}

int readUnicolor(const In& in, KLUnicolor* u)
{
  // Clearing would lose the component counts, which readCurve needs to find in place when it meets
  // an older curve chunk.
  uint8_t comps[2] = {u->curve[0].components, u->curve[1].components};
  for (int k = 0; k < 2; ++k) {
    KLCurveClear(&u->curve[k]);
    u->curve[k].components = comps[k];
  }
  const long pos = ftell(in.f);
  KLChunkHeader h;
  if (pos < 0 || !chunkFits(in) || !KLChunkReadHeader(in.f, &h)) return 0;
  // The element's own chunk: the header is consumed, and the two curves and the mode follow inside
  // it.
  if (h.id == KL_CHUNK_UNICOLOR)
    return readCurve(in, &u->curve[0]) && readCurve(in, &u->curve[1]) && KLReadU8(in.f, &u->mode);
  // A bare curve chunk is accepted as well. The position goes back to its header, which readCurve
  // reads itself; the curve becomes the first one, the second stays empty and the mode is 0.
  if (h.id == KL_CHUNK_CURVE || h.id == KL_CHUNK_CURVE_OLD) {
    if (fseek(in.f, pos, SEEK_SET) != 0) return 0;
    u->mode = 0;
    return readCurve(in, &u->curve[0]);
  }
  return 0;
}

int readTriple(const In& in, KLCurveTriple* t)
{
  KLChunkHeader h;
  uint16_t word;
  if (!chunkFits(in) || !KLChunkReadHeader(in.f, &h) || !KLReadU16(in.f, &word)) return 0;
  for (KLCurve& c : t->curve)
    if (!readCurve(in, &c)) return 0;
  return 1;
}

int readString(const In& in, char** slot)
{
  char* text;
  if (!klfile::readStringChunk(in.f, &text, in.left())) return 0;
  // The old text goes only after the new one has been read, so a failed read leaves the slot as it
  // was. readWide and readBuffer empty theirs earlier.
  std::free(*slot);
  *slot = text;
  return 1;
}

int readWide(const In& in, char16_t** slot)
{
  uint32_t bytes;
  if (!KLReadU32(in.f, &bytes)) return 0;
  // From here on a failure leaves the slot null, not pointing at freed text.
  std::free(*slot);
  *slot = nullptr;
  if (bytes == 0) return 1;
  // Checked before allocating, so a damaged length cannot ask for more memory than the chunk has
  // bytes left.
  if (int64_t(bytes) > in.left()) return in.illegal();
  auto* raw = static_cast<uint8_t*>(std::malloc(bytes));
  // An odd last byte is read but dropped: 7 bytes give 3 units.
  const size_t chars = bytes / 2;
  // One unit more than the file holds, for the terminator that writeWide leaves out.
  auto* text = static_cast<char16_t*>(std::malloc((chars + 1) * sizeof(char16_t)));
  const bool ok = raw && text && KLReadBytes(in.f, raw, bytes);
  if (ok) {
    // The low byte comes first whatever the machine's own order: 0x41 then 0x01 gives 0x0141.
    for (size_t k = 0; k < chars; ++k) text[k] = char16_t(raw[2 * k] | (raw[2 * k + 1] << 8));
    text[chars] = 0;
    *slot = text;
  } else {
    std::free(text);
  }
  std::free(raw);
  return ok;
}

int readBuffer(const In& in, uint8_t** slot)
{
  uint32_t total;
  if (!KLReadU32(in.f, &total)) return 0;
  std::free(*slot);
  *slot = nullptr;
  // A total of 4 or less has no content behind the size, and the slot stays null.
  if (total < 5) return 1;
  // The total's own four bytes are already read, so only the rest must fit.
  if (int64_t(total) - 4 > in.left()) return in.illegal();
  auto* b = static_cast<uint8_t*>(std::malloc(total));
  if (!b) return 0;
  // The size goes back to the front of the buffer, where writeBuffer looks for it. A total of 12
  // allocates 12 bytes and reads 8 of them from the file.
  std::memcpy(b, &total, sizeof total);
  if (!KLReadBytes(in.f, b + 4, total - 4)) {
    std::free(b);
    return 0;
  }
  *slot = b;
  return 1;
}

int readInputs(const In& in, KLInputList* list)
{
  const long pos = ftell(in.f);
  KLChunkHeader h;
  if (pos < 0 || !KLChunkReadHeader(in.f, &h)) return 0;
  // Another chunk here means that no inputs were saved. The position returns to its header for the
  // next field, the list keeps what it had, and this counts as success.
  if (h.id != KL_CHUNK_INPUTS) return fseek(in.f, pos, SEEK_SET) == 0;
  uint32_t n;
  if (!KLReadU32(in.f, &n)) return 0;
  // The count must fit both the chunk and what is left of the values.
  const int64_t room = int64_t(h.size) - 10;
  // The 10 bytes taken off are the header and the count. A chunk of size 50 leaves room for 40
  // bytes, so at most 10 indices are accepted. Dividing the room, not multiplying in 32 bits,
  // keeps a huge count from wrapping past the check.
  if (h.size < 10 || int64_t(n) > room / 4 || int64_t(n) * 4 > in.left()) return in.illegal();
  KLInputLink* links = nullptr;
  if (n && !(links = static_cast<KLInputLink*>(std::calloc(n, sizeof(KLInputLink))))) return 0;
  for (uint32_t k = 0; k < n; ++k) {
    int32_t index;
    if (!KLReadI32(in.f, &index)) {
      std::free(links);
      return 0;
    }
    setLink(in, &links[k], index);
  }
  // The old links are replaced only when every index has been read; until then a failure leaves
  // the list untouched.
  std::free(list->links);
  list->links = links;
  list->count = int32_t(n);
  return 1;
}

int readDataset(const In& in, KLDataset* set)
{
  KLChunkHeader h;
  uint32_t n;
  if (!chunkFits(in) || !KLChunkReadHeader(in.f, &h) || !KLReadU32(in.f, &n)) return 0;
  // The old rows go before the new count is checked, so after a failure the dataset holds no old
  // rows, only those read so far.
  KLDatasetRowsFree(set);
  if (n == 0) return 1;
  // Every row takes at least its fixed part and a bare name chunk.
  const int64_t room = std::min<int64_t>(int64_t(h.size) - 10, in.left());
  // Bounds the allocation below: n rows cannot need fewer bytes than this, so a larger count is
  // damage.
  if (h.size < 10 || int64_t(n) > room / (kRowFixed + KL_CHUNK_HEADER_SIZE)) return in.illegal();
  set->rows = static_cast<KLDatasetRow*>(std::calloc(n, sizeof(KLDatasetRow)));
  if (!set->rows) return 0;
  // Set before the rows are read, so that a failure part way leaves an array that can be freed
  // whole; calloc has zeroed the rows not reached.
  set->count = int32_t(n);
  for (uint32_t r = 0; r < n; ++r) {
    KLDatasetRow* row = &set->rows[r];
    uint32_t type, zero, word;
    if (!KLReadU32(in.f, &type) || !KLReadU32(in.f, &zero) || !KLReadU32(in.f, &word) ||
        !KLReadF64(in.f, &row->min) || !KLReadF64(in.f, &row->max))
      return 0;
    // Known before anything that needs freeing is read, so that a failure
    // frees this row by its type.
    row->type = int32_t(type);
    row->word = int32_t(word);
    if (!klfile::readStringChunk(in.f, &row->name, in.left())) return 0;
    int ok = 1;
    if (type == KLDF_INPUT) {
      int32_t index;
      ok = KLReadI32(in.f, &index);
      if (ok) setLink(in, &row->value.input, index);
    } else if (type == KLDF_FLOATA) {
      ok = readFloatA(in, &row->value.floatA);
    } else if (isRowCurve(type)) {
      ok = readCurve(in, &row->value.curve);
    } else if (type == KLDF_UNICOLOR) {
      ok = readUnicolor(in, &row->value.unicolor);
    }
    if (!ok) return 0;
  }
  return 1;
}

// Bytes of an element whose size does not depend on its contents; 0 for the
// others.
uint32_t fixedSize(uint32_t type)
{
  // Used by readElement to refuse a value cut off by the chunk's end. Types that give 0 have sizes
  // of their own and are checked by their own readers.
  if (type == KLDF_WORD) return 2;
  if (isInt32(type) || type == KLDF_GEOMETRY || type == KLDF_INPUT) return 4;
  if (isDouble(type)) return 8;
  if (type == KLDF_GEOREF) return 24;
  return 0;
}

// Reads one element into the place e points to: 1 when read, 0 on a short or damaged one. What
// text, buffer and list elements held before is freed by their readers.
int readElement(const In& in, uint32_t type, void* e)
{
  // A value that runs past the end of its chunk is a short read: the bytes
  // after it belong to someone else.
  if (in.left() < int64_t(fixedSize(type))) return 0;
  if (type == KLDF_WORD) {
    uint16_t v;
    if (!KLReadU16(in.f, &v)) return 0;
    std::memcpy(e, &v, sizeof v);
    return 1;
  }
  if (isInt32(type)) {
    uint32_t v;
    if (!KLReadU32(in.f, &v)) return 0;
    std::memcpy(e, &v, sizeof v);
    return 1;
  }
  if (isDouble(type)) return KLReadF64(in.f, static_cast<double*>(e));
  if (type == KLDF_SLIDER || isColourCurve(type)) return readCurve(in, static_cast<KLCurve*>(e));
  switch (type) {
  case KLDF_GEOMETRY: {
    uint32_t g;
    if (!KLReadU32(in.f, &g)) return 0;
    *static_cast<void**>(e) = geoByVersion(in, g);
    return 1;
  }
  case KLDF_STRING:
  case KLDF_TEXT:
    return readString(in, static_cast<char**>(e));
  case KLDF_BUFFER:
    return readBuffer(in, static_cast<uint8_t**>(e));
  case KLDF_INPUT: {
    int32_t index;
    if (!KLReadI32(in.f, &index)) return 0;
    setLink(in, static_cast<KLInputLink*>(e), index);
    return 1;
  }
  case KLDF_FLOATA:
    return readFloatA(in, static_cast<KLFloatA*>(e));
  case KLDF_MEDIA:
    return KLMediaRead(in.f, static_cast<KLMedia*>(e)) != nullptr;
  case KLDF_GEOLIST: {
    auto** head = static_cast<KLGeoListNode**>(e);
    // Emptied first, so a chunk that does not fit leaves an empty list, not the old one.
    KLGeoListFree(head);
    if (!chunkFits(in)) return 0;
    const int ok = KLGeoRefListReadChecked(in.f, head);
    // In raw mode the nodes keep their numbers, and placeElement resolves them after the list has
    // moved.
    if (ok && in.project && !in.raw) resolveList(in.project, head);
    return ok;
  }
  case KLDF_GEOREF: {
    auto* r = static_cast<KLGeoRef*>(e);
    uint32_t g;
    if (!KLReadU32(in.f, &g)) return 0;
    r->geo = geoCurrent(in, g);
    return KLReadBytes(in.f, r->carried, sizeof r->carried);
  }
  case KLDF_UNICOLOR:
    return readUnicolor(in, static_cast<KLUnicolor*>(e));
  case KLDF_WSTRING:
  case KLDF_RICHTEXT:
    return readWide(in, static_cast<char16_t**>(e));
  case KLDF_CURVES3:
    return readTriple(in, static_cast<KLCurveTriple*>(e));
  // Such types are written as nothing, so reading nothing keeps the position in step for the next
  // field.
  default:
    return 1;
  }
}

int readField(const In& in, const KLDataForm* form, KLDataBlock* block, int i)
{
  const KLDataField* fd = &form->fields[i];
  if (!fd->count) return 1;
  if (fd->type == KLDF_INPUTS) return readInputs(in, elem<KLInputList>(form, block, i, 0));
  if (fd->type == KLDF_DATASET) return readDataset(in, elem<KLDataset>(form, block, i, 0));
  if (isByte(fd->type)) {
    // All bytes of the field in one piece.
    if (in.left() < int64_t(fd->count)) return 0;
    // Taken in pieces of up to 256, so the count does not set the stack use: 600 bytes are read as
    // 256, 256 and 88.
    uint8_t bytes[256];
    for (uint32_t k = 0; k < fd->count;) {
      const uint32_t n = std::min<uint32_t>(fd->count - k, sizeof bytes);
      if (!KLReadBytes(in.f, bytes, n)) return 0;
      // Each byte goes to its address through the form, so the elements need not lie next to each
      // other in the block.
      for (uint32_t j = 0; j < n; ++j) *elem<uint8_t>(form, block, i, int(k + j)) = bytes[j];
      k += n;
    }
    return 1;
  }
  // A chunk that ends between elements is no error. If it holds 3 integers and the form now wants
  // 4, the fourth keeps its value and the field counts as read.
  for (uint32_t k = 0; k < fd->count && in.inside(); ++k)
    if (!readElement(in, fd->type, KLDataElement(form, block, i, int(k)))) return 0;
  return 1;
}

// Reads the header and the fields that the chunk holds; the fields past its
// end keep what the block had.
int readBlock(FILE* f, const KLDataForm* form, KLDataBlock* block, KLProject* project, bool raw)
{
  const long pos = ftell(f);
  KLChunkHeader h;
  if (!f || pos < 0 || !KLChunkReadHeader(f, &h)) return 0;
  // A size below the header's would put the end before the first field.
  if (h.size < KL_CHUNK_HEADER_SIZE) {
    KLProjectSetError(project, kIllegal);
    return 0;
  }
  // The size counts from the header's first byte, hence the position taken before the header was
  // read.
  const In in{f, pos + long(h.size), project, raw};
  // Without a block only the header is checked, and the file stays just behind it.
  if (!block) return 1;
  for (uint32_t i = 0; i < form->fieldCount && in.inside(); ++i)
    if (!readField(in, form, block, int(i))) return 0;
  return 1;
}

// --- converting -------------------------------------------------------------

void moveCurve(KLCurve* dst, KLCurve* src)
{
  // Takes the keys over instead of copying them. The target's own are cleared first, and the
  // source loses its pointer so that freeing the saved block leaves the moved keys alone. The
  // owner is set last, as the curve now lives at another address.
  KLCurveClear(dst);
  *dst = *src;
  src->first = nullptr;
  KLCurveSetOwner(dst);
}

template <class T>
void movePointer(T** dst, T** src)
{
  // The source is nulled after the move, so the text or buffer has one owner when the saved block
  // is freed.
  std::free(*dst);
  *dst = *src;
  *src = nullptr;
}

// Saved doubles become integers with a small lift so that 2.9999995 is 3;
// values no 64-bit integer holds become 0.
int64_t liftTruncate(double d)
{
  const double v = std::trunc(d + 0.000001);
  // Written as a negated range test so that a NaN, which fails both comparisons, gives 0 too. The
  // limits lie just inside the 64-bit range, beyond which the cast is undefined.
  if (!(v > -9.2e18 && v < 9.2e18)) return 0;
  return int64_t(v);
}

void setInt32(void* e, uint32_t v) { std::memcpy(e, &v, sizeof v); }

void resolveLink(KLProject* project, KLInputLink* link)
{
  // The raw read left the file index in the word; it is used once and then cleared.
  link->track = KLTrackFromFileIndex(project, link->word);
  link->word = 0;
}

void* resolveRaw(KLProject* project, void* raw)
{
  // Without a project there is nothing to look the number up in, so it stays in the slot as read.
  if (!project) return raw;
  return geoFromNumber(project, int64_t(reinterpret_cast<uintptr_t>(raw)));
}

// Places saved element `s` (of type st) into current element `d` (of type
// dt) where a conversion exists; what moves is taken out of the saved block.
void placeElement(uint32_t st, void* s, uint32_t dt, void* d, KLProject* project)
{
  // The first match on the saved type decides. A pair of types with no conversion leaves the
  // current element with the value it had, and this is not an error.
  if (isByte(st)) {
    const uint8_t b = *static_cast<uint8_t*>(s);
    // A saved byte is not placed into 46 or 47: the tests that follow do not match them either, so
    // the element stays unchanged.
    if (isInt32(dt) && dt != 46 && dt != 47) setInt32(d, b);
    else if (isDouble(dt)) *static_cast<double*>(d) = b;
    else if (isByte(dt)) *static_cast<uint8_t*>(d) = b;
    return;
  }
  if (isInt32(st)) {
    uint32_t v;
    std::memcpy(&v, s, sizeof v);
    if (isInt32(dt)) setInt32(d, v);
    else if (isDouble(dt)) *static_cast<double*>(d) = double(v);
    else if (dt == KLDF_BOOL) *static_cast<uint8_t*>(d) = uint8_t(v);
    return;
  }
  if (isDouble(st)) {
    const double v = *static_cast<double*>(s);
    if (isInt32(dt)) setInt32(d, uint32_t(liftTruncate(v)));
    else if (isDouble(dt)) *static_cast<double*>(d) = v;
    else if (dt == KLDF_BOOL) *static_cast<uint8_t*>(d) = uint8_t(liftTruncate(v));
    return;
  }
  if (isColourCurve(st)) {
    auto* c = static_cast<KLCurve*>(s);
    // Going into a float with a range, only the curve is replaced; the range and the word keep the
    // block's values.
    if (isColourCurve(dt)) {
      moveCurve(static_cast<KLCurve*>(d), c);
    } else if (dt == KLDF_FLOATA) {
      moveCurve(&static_cast<KLFloatA*>(d)->curve, c);
    } else if (dt == KLDF_UNICOLOR) {
      auto* u = static_cast<KLUnicolor*>(d);
      // Both curves are emptied and set to three components first. Only a saved curve with three
      // components is then moved into the first; with another count both stay empty. The mode is
      // not touched.
      for (KLCurve& uc : u->curve) {
        KLCurveClear(&uc);
        uc.components = 3;
      }
      if (KLCurveComponents(c) == 3) moveCurve(&u->curve[0], c);
    }
    return;
  }
  if (st == KLDF_FLOATA) {
    auto* fa = static_cast<KLFloatA*>(s);
    // The range and the word have no place in a plain curve and are dropped.
    if (isColourCurve(dt)) {
      moveCurve(static_cast<KLCurve*>(d), &fa->curve);
    } else if (dt == KLDF_FLOATA) {
      auto* da = static_cast<KLFloatA*>(d);
      moveCurve(&da->curve, &fa->curve);
      da->rangeMax = fa->rangeMax;
      da->rangeMin = fa->rangeMin;
      da->word = fa->word;
    }
    return;
  }
  // The two text types hold the same kind of allocated string, so either can take over the
  // other's.
  if ((st == KLDF_STRING || st == KLDF_TEXT) && (dt == KLDF_STRING || dt == KLDF_TEXT)) {
    movePointer(static_cast<char**>(d), static_cast<char**>(s));
    return;
  }
  // The remaining conversions keep the type.
  if (st != dt) return;
  switch (st) {
  case KLDF_WORD:
    std::memcpy(d, s, 2);
    break;
  case KLDF_SLIDER:
    moveCurve(static_cast<KLCurve*>(d), static_cast<KLCurve*>(s));
    break;
  case KLDF_GEOMETRY:
    *static_cast<void**>(d) = resolveRaw(project, *static_cast<void**>(s));
    break;
  case KLDF_BUFFER:
    movePointer(static_cast<uint8_t**>(d), static_cast<uint8_t**>(s));
    break;
  case KLDF_INPUT: {
    auto* link = static_cast<KLInputLink*>(d);
    // The saved link came from the raw read, so its word is the track's file index and its track
    // is null.
    link->word = static_cast<KLInputLink*>(s)->word;
    resolveLink(project, link);
    break;
  }
  case KLDF_MEDIA:
    // Copied, not moved: the saved element stays with the saved block and goes when that is freed.
    KLMediaCopy(static_cast<KLMedia*>(d), static_cast<KLMedia*>(s));
    break;
  case KLDF_GEOLIST: {
    auto** dh = static_cast<KLGeoListNode**>(d);
    KLGeoListFree(dh);
    *dh = *static_cast<KLGeoListNode**>(s);
    *static_cast<KLGeoListNode**>(s) = nullptr;
    if (project) resolveList(project, dh);
    break;
  }
  case KLDF_GEOREF: {
    auto* sr = static_cast<KLGeoRef*>(s);
    auto* dr = static_cast<KLGeoRef*>(d);
    dr->geo = resolveRaw(project, sr->geo);
    std::memcpy(dr->carried, sr->carried, sizeof dr->carried);
    break;
  }
  case KLDF_UNICOLOR: {
    auto* su = static_cast<KLUnicolor*>(s);
    auto* du = static_cast<KLUnicolor*>(d);
    moveCurve(&du->curve[0], &su->curve[0]);
    moveCurve(&du->curve[1], &su->curve[1]);
    du->mode = su->mode;
    break;
  }
  case KLDF_WSTRING:
  case KLDF_RICHTEXT:
    movePointer(static_cast<char16_t**>(d), static_cast<char16_t**>(s));
    break;
  case KLDF_CURVES3:
    for (int k = 0; k < 3; ++k)
      moveCurve(&static_cast<KLCurveTriple*>(d)->curve[k], &static_cast<KLCurveTriple*>(s)->curve[k]);
    break;
  default:
    break;
  }
}

void placeField(const KLDataForm* saved, KLDataBlock* from, int si, const KLDataForm* form,
                KLDataBlock* to, int di, KLProject* project)
{
  const uint32_t st = saved->fields[si].type, dt = form->fields[di].type;
  if (st == KLDF_INPUTS || st == KLDF_DATASET) {
    // These two go over whole or not at all: the types must be equal and both fields must have an
    // element 0.
    if (st != dt || !saved->fields[si].count || !form->fields[di].count) return;
    if (st == KLDF_INPUTS) {
      auto* s = elem<KLInputList>(saved, from, si, 0);
      auto* d = elem<KLInputList>(form, to, di, 0);
      // The array itself changes hands. The saved list is then reset to empty, so the links are
      // not freed twice.
      std::free(d->links);
      *d = *s;
      *s = {};
      // Only now do the links get tracks; until this loop they hold file indices.
      for (int32_t k = 0; d->links && k < d->count; ++k) resolveLink(project, &d->links[k]);
    } else {
      auto* s = elem<KLDataset>(saved, from, si, 0);
      auto* d = elem<KLDataset>(form, to, di, 0);
      KLDatasetRowsFree(d);
      *d = *s;
      *s = {};
      for (int32_t r = 0; d->rows && r < d->count; ++r) {
        KLDatasetRow* row = &d->rows[r];
        if (row->type == int32_t(KLDF_INPUT)) resolveLink(project, &row->value.input);
        if (isRowCurve(uint32_t(row->type)) || row->type == int32_t(KLDF_FLOATA))
          KLCurveSetOwner(&row->value.curve);
        if (row->type == int32_t(KLDF_UNICOLOR)) {
          KLCurveSetOwner(&row->value.unicolor.curve[0]);
          KLCurveSetOwner(&row->value.unicolor.curve[1]);
        }
      }
    }
    return;
  }
  // Elements pair up by position. With 4 saved and 3 wanted the fourth is dropped; with 2 saved
  // and 3 wanted the third keeps its value.
  const uint32_t n = std::min(saved->fields[si].count, form->fields[di].count);
  for (uint32_t k = 0; k < n; ++k)
    placeElement(st, KLDataElement(saved, from, si, int(k)), dt, KLDataElement(form, to, di, int(k)),
                 project);
}

// Finds the first field with exactly this name, case included, or -1. Nameless fields on either
// side match nothing, so their saved values are not placed.
int findField(const KLDataForm* form, const char* name)
{
  if (!name) return -1;
  for (uint32_t i = 0; i < form->fieldCount; ++i)
    if (form->fields[i].name && std::strcmp(form->fields[i].name, name) == 0) return int(i);
  return -1;
}

} // namespace

int32_t KLTrackFileIndex(const KLTrack* track)
{
  if (!track) return -1;
  // The marker stands for the previous track and has its own reserved index, so it must be caught
  // before the index of an ordinary track is asked for.
  if (track == KLPrevTrackMarker()) return KL_TRACK_INDEX_PREVIOUS;
  return KLTrackIndex(track);
}

KLTrack* KLTrackFromFileIndex(const KLProject* project, int32_t index)
{
  // Tested first, so the marker is found without a project and whatever sign the reserved index
  // has.
  if (index == KL_TRACK_INDEX_PREVIOUS) return KLPrevTrackMarker();
  if (index < 0 || !project) return nullptr;
  return KLProjectTrackAt(project, index);
}

int64_t KLDataBlockWrite(FILE* f, const KLDataForm* form, const KLDataBlock* block)
{
  Out o(f);
  o.chunk(KL_CHUNK_VALUES, [form, block](Out& c) {
    // Without a form or block the chunk is still written, with nothing in it.
    if (!form || !block) return;
    for (uint32_t i = 0; i < form->fieldCount; ++i) writeField(c, form, block, int(i));
  });
  return o.result();
}

// Reads a chunk written with this same form. A chunk that ends early still gives 1, with the
// remaining fields unchanged. The position is not moved on to the chunk's end afterwards.
int KLDataBlockRead(FILE* f, const KLDataForm* form, KLDataBlock* block, KLProject* project)
{
  if (!form) return 0;
  return readBlock(f, form, block, project, false);
}

int KLDataBlockReadConverting(FILE* f, const KLDataForm* saved, const KLDataForm* form,
                              KLDataBlock* block, KLProject* project)
{
  if (!f || !saved || !form) return 0;
  const long pos = ftell(f);
  KLChunkHeader h;
  if (pos < 0 || !KLChunkReadHeader(f, &h)) return 0;
  if (saved->fieldCount == 0) return 1;
  // Back to the header, since readBlock reads it again and measures the chunk's end from there.
  if (fseek(f, pos, SEEK_SET) != 0) return 0;
  // Every saved value is read whole by the saved form first, so that a field
  // that is not placed never disturbs the ones after it.
  KLDataBlock* from = KLDataBlockNew(saved);
  // No block is a failure only when the saved form needs memory.
  if (!from && saved->memSize) return 0;
  // Raw, because numbers and indices are to be resolved only for values that find a place in the
  // current block.
  const int ok = readBlock(f, saved, from, project, true);
  // Placing also runs after a failed read, so values read before the damage still arrive; the
  // returned result tells of the failure.
  for (uint32_t si = 0; from && block && si < saved->fieldCount; ++si) {
    const int di = findField(form, saved->fields[si].name);
    if (di >= 0) placeField(saved, from, int(si), form, block, di, project);
  }
  // Frees what was not placed, together with what was copied; moved values have left their slots
  // null or empty.
  KLDataBlockFree(saved, from);
  return ok;
}

int64_t KLDataInputsWrite(FILE* f, const KLInputList* list)
{
  Out o(f);
  writeInputs(o, list);
  return o.result();
}

int64_t KLDatasetWrite(FILE* f, const KLDataset* set)
{
  Out o(f);
  writeDataset(o, set);
  return o.result();
}

int64_t KLUnicolorWrite(FILE* f, const KLUnicolor* value)
{
  Out o(f);
  writeUnicolor(o, value);
  return o.result();
}

int KLUnicolorRead(FILE* f, KLUnicolor* value)
{
  // No values chunk encloses this one, so the end is put as far out as a long allows and sets no
  // limit of its own. A colour holds no geometry or track, so the null project is not needed for
  // lookups.
  const In in{f, LONG_MAX, nullptr, false};
  return f && value ? readUnicolor(in, value) : 0;
}

int64_t KLCurveTripleWrite(FILE* f, const KLCurveTriple* value)
{
  Out o(f);
  writeTriple(o, value);
  return o.result();
}

int KLCurveTripleRead(FILE* f, KLCurveTriple* value)
{
  // Read on its own in the same way as the single colour above: no outer end, and no references
  // that would need a project.
  const In in{f, LONG_MAX, nullptr, false};
  return f && value ? readTriple(in, value) : 0;
}
