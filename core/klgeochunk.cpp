// Geometry objects in files (current and older object chunks), the numbering
// that carries references through files and copies, and the copy of a
// project's geometry.
#include "klgeochunk.h"

#include "klfileio_p.h"
#include "klgeo.h"
#include "klproject.h"
#include "klvalues.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

using klfile::Out;

namespace {

constexpr uint32_t kDisplayBits[3] = {KL_GEO_DISPLAY1, KL_GEO_DISPLAY2, KL_GEO_DISPLAY3};
// Stands for "no object" in a copy's parent and owner. Table lookup rejects it as out of range, so
// it resolves to null, just as 0 does.
constexpr uint32_t kNoneNumber = 0xFFFFFFFF;

// Old object chunks name their class by number.
enum { kOldVertex = 0, kOldContour = 4, kOldGroup = 6 };

uint32_t numberOf(const KLGeo* g) { return g ? g->number : 0; }

// In memory the display bytes decide, so stale display bits are stripped before the current ones
// go in: flags 0x101 with display {0, 1, 0} are saved as 0x102.
uint32_t savedFlags(const KLGeo* g)
{
  uint32_t flags = g->flags & ~(KL_GEO_DISPLAY1 | KL_GEO_DISPLAY2 | KL_GEO_DISPLAY3);
  for (int k = 0; k < 3; ++k)
    if (g->display[k]) flags |= kDisplayBits[k];
  return flags;
}

// The reverse of savedFlags: flags 0x12 give display {0, 1, 1}. The bits stay in flags too, where
// later changes to the bytes don't reach them.
void takeDisplayFlags(KLGeo* g)
{
  for (int k = 0; k < 3; ++k) g->display[k] = (g->flags & kDisplayBits[k]) ? 1 : 0;
}

// Parks a number in a pointer field until the objects it may name exist. Such a pointer must not
// be followed before resolve() has replaced it; number 0 becomes a null pointer.
KLGeo* asNumber(uint32_t n) { return reinterpret_cast<KLGeo*>(uintptr_t(n)); }
uint32_t heldNumber(const void* p)
{
  const uintptr_t v = reinterpret_cast<uintptr_t>(p);
  // A value too wide for 32 bits can't have come from asNumber, so it counts as no reference.
  return v > UINT32_MAX ? 0 : uint32_t(v);
}

KLGeoClass* classByCode(const char* code)
{
  for (KLGeoClass* c = KLGeoClassFirst(); c; c = c->next)
    if (c->code && std::strcmp(c->code, code) == 0) return c;
  return nullptr;
}

KLGeoClass* classByName(const char* name)
{
  for (KLGeoClass* c = KLGeoClassFirst(); c; c = c->next)
    if (c->name && std::strcmp(c->name, name) == 0) return c;
  return nullptr;
}

// Type and name must both match; -1 when the form has no such field.
int fieldNamed(const KLDataForm* form, uint32_t type, const char* name)
{
  for (uint32_t i = 0; i < form->fieldCount; ++i)
    if (form->fields[i].type == type && form->fields[i].name &&
        std::strcmp(form->fields[i].name, name) == 0)
      return int(i);
  return -1;
}

KLCurve* transformCurve(KLGeo* g, uint32_t type, const char* name)
{
  const int i = fieldNamed(&g->cls->form, type, name);
  return i < 0 ? nullptr : KLDataCurve(&g->cls->form, g->values, i, 0);
}

// The three pointers lead into g->values, so this has to run again whenever an object gets a new
// block. A curve the form lacks becomes null.
void findTransform(KLGeo* g)
{
  g->position = transformCurve(g, KLDF_POSITION, "Position");
  g->rotation = transformCurve(g, KLDF_ROTATION, "Rotation");
  g->scale = transformCurve(g, KLDF_SCALE, "Scale");
}

// A zeroed object of the class with an invalid cache; not linked anywhere.
KLGeo* blankObject(KLGeoClass* cls, KLProject* project)
{
  // Zeroing matters: the readers hand half-built objects to KLGeoFree, and fields not reached yet
  // must be null by then.
  auto* g = static_cast<KLGeo*>(std::calloc(1, sizeof(KLGeo)));
  if (!g) return nullptr;
  g->cls = cls;
  g->project = project;
  g->cacheTime = KL_GEO_NO_TIME;
  return g;
}

// Values block, transform curves and the class's own set-up; false refuses
// the object.
bool finishObject(KLGeo* g)
{
  // Comes before the class's init so that init already finds the curve pointers set. References
  // may still be parked numbers at this point, so init must not follow them.
  findTransform(g);
  return !g->cls->init || g->cls->init(g);
}

// Turns the numbers held in the object's references into objects; nodes of
// lists whose number names no object leave their list.
template <class Lookup>
void resolve(KLGeo* g, Lookup&& lookup)
{
  // Meant to run once per object: afterwards the fields hold real addresses, which heldNumber
  // can't turn back into the numbers they came from.
  if (!g) return;
  g->parent = lookup(heldNumber(g->parent));
  g->owner = lookup(heldNumber(g->owner));
  const KLDataForm* form = &g->cls->form;
  // Parent and owner are resolved above even for an object that has no values.
  if (!g->values) return;
  for (uint32_t i = 0; i < form->fieldCount; ++i) {
    const KLDataField* f = &form->fields[i];
    for (uint32_t k = 0; k < f->count; ++k) {
      void* e = KLDataElement(form, g->values, int(i), int(k));
      if (f->type == KLDF_GEOMETRY) {
        auto** p = static_cast<void**>(e);
        *p = lookup(heldNumber(*p));
      } else if (f->type == KLDF_GEOREF) {
        auto* r = static_cast<KLGeoRef*>(e);
        r->geo = lookup(heldNumber(r->geo));
      } else if (f->type == KLDF_GEOLIST) {
        // p points at the link leading to the current node, first the list head and then a next
        // field, so unlinking needs no special case for the first node. With numbers 3, 9, 5 and
        // no object 9, the list ends up as 3, 5.
        for (auto** p = static_cast<KLGeoListNode**>(e); *p;) {
          (*p)->geo = lookup(heldNumber((*p)->geo));
          if ((*p)->geo) {
            p = &(*p)->next;
          } else {
            // p stays put here, because the link it points at now leads to the following node,
            // which still has to be looked at.
            KLGeoListNode* dead = *p;
            *p = dead->next;
            std::free(dead);
          }
        }
      }
    }
  }
}

// A table indexed by number over the objects, or an empty one when the
// numbers are too sparse to index (only damaged files make them so).
std::vector<KLGeo*> numberTable(const std::vector<KLGeo*>& objects)
{
  uint32_t highest = 0;
  for (KLGeo* g : objects) highest = std::max(highest, g->number);
  std::vector<KLGeo*> table;
  // The limit grows with the object count: 10 objects allow numbers up to 4136. Without it, one
  // damaged number near the 32-bit maximum would ask for a table of billions of entries.
  if (highest == 0 || highest > 4 * objects.size() + 4096) return table;
  table.assign(size_t(highest) + 1, nullptr);
  // When two objects share a number, the earlier one keeps the slot. Number 0 means no object and
  // is not entered.
  for (KLGeo* g : objects)
    if (g->number && !table[g->number]) table[g->number] = g;
  return table;
}

void resolveAll(const std::vector<KLGeo*>& objects, KLGeo* first, KLGeo* second)
{
  const std::vector<KLGeo*> table = numberTable(objects);
  for (KLGeo* g : objects) {
    // Both ways replace the parked numbers; the table spares a list search for each reference.
    if (!table.empty())
      KLGeoResolveByTable(g, table.data(), uint32_t(table.size()));
    else
      KLGeoResolveBySearch(g, first, second);
  }
}

// --- old object chunk -------------------------------------------------------

bool readOldName(FILE* f, long end, char name[256])
{
  size_t n = 0;
  for (;;) {
    // Checked before each byte, so a name without its terminating zero stops at the end of the
    // object's chunk.
    if (ftell(f) >= end) return false;
    uint8_t c;
    if (!KLReadU8(f, &c)) return false;
    if (c == 0) break;
    // A longer name is cut to 255 characters, but its remaining bytes are still consumed, or the
    // parent number after it would be read from the wrong place.
    if (n < 255) name[n++] = char(c);
  }
  name[n] = 0;
  return true;
}

// A sub-chunk of numbers counted from 0, each appended to the list as its
// number + 1; a contour's sub-chunk starts with its closed flag.
bool readOldMembers(FILE* f, long end, KLGeo* g, int listField, int closedField)
{
  const long pos = ftell(f);
  KLChunkHeader h;
  if (pos < 0 || !KLChunkReadHeader(f, &h) || h.size < KL_CHUNK_HEADER_SIZE) return false;
  // The size counts from the start of the header. Clamping to the object's end keeps a wrong
  // sub-chunk size from reading into the next object.
  const long subEnd = std::min<long>(pos + long(h.size), end);
  const KLDataForm* form = &g->cls->form;
  if (closedField >= 0) {
    uint32_t closed;
    if (subEnd - ftell(f) < 4 || !KLReadU32(f, &closed)) return false;
    if (closed) KLDataSetInt(form, g->values, closedField, 0, 1);
  }
  auto** head = static_cast<KLGeoListNode**>(KLDataElement(form, g->values, listField, 0));
  if (!head) return false;
  while (subEnd - ftell(f) >= 4) {
    uint32_t n;
    if (!KLReadU32(f, &n)) return false;
    // File number 4 is parked as 5, which leaves 0 free for "none". The largest value is skipped
    // because adding 1 would wrap it to 0.
    if (n < UINT32_MAX && !KLGeoListAdd(head, asNumber(n + 1))) return false;
  }
  return true;
}

bool readOldBody(FILE* f, long end, KLGeo* g, uint16_t kind)
{
  uint32_t flags, number, word, unused, parent;
  // The fourth value is read only to keep the file position right.
  if (!KLReadU32(f, &flags) || !KLReadU32(f, &number) || !KLReadU32(f, &word) ||
      !KLReadU32(f, &unused))
    return false;
  char name[256];
  if (!readOldName(f, end, name) || !KLReadU32(f, &parent)) return false;
  g->flags = flags;
  takeDisplayFlags(g);
  // Old files count objects from 0, so number, parent and members are all shifted by 1 and keep
  // matching each other.
  g->number = number < UINT32_MAX ? number + 1 : 0;
  g->word = word;
  // A negative parent means none; parent 2 is parked as 3.
  g->parent = int32_t(parent) < 0 ? nullptr : asNumber(parent + 1);
  if (!(g->name = strdup(name))) return false;

  const KLDataForm* form = &g->cls->form;
  if (!form->memSize || !(g->values = KLDataBlockNew(form))) return false;
  const char* curves[] = {"Position", "Rotation", "Scale", "V", "W"};
  const uint32_t types[] = {KLDF_POSITION, KLDF_ROTATION, KLDF_SCALE, KLDF_VECTOR, KLDF_VECTOR};
  const int count = kind == kOldVertex ? 5 : 3;
  // The curves follow each other in this fixed order, and only a vertex has V and W. A curve
  // missing from the form or the file refuses the object.
  for (int k = 0; k < count; ++k) {
    const int i = fieldNamed(form, types[k], curves[k]);
    KLCurve* c = i < 0 ? nullptr : KLDataCurve(form, g->values, i, 0);
    if (!c || end - ftell(f) < long(KL_CHUNK_HEADER_SIZE)) return false;
    // Carried across the clear, so the read starts from an empty curve that still has its
    // component count.
    const uint8_t comps = c->components;
    KLCurveClear(c);
    c->components = comps;
    if (KLCurveRead(f, c) != 1) return false;
  }
  if (kind == kOldContour) {
    const int list = fieldNamed(form, KLDF_GEOLIST, "Vertices");
    const int closed = fieldNamed(form, KLDF_BOOL, "Closed");
    if (list < 0 || closed < 0 || !readOldMembers(f, end, g, list, closed)) return false;
  } else if (kind == kOldGroup) {
    const int list = fieldNamed(form, KLDF_GEOLIST, "Components");
    if (list < 0 || !readOldMembers(f, end, g, list, -1)) return false;
  }
  return finishObject(g);
}

} // namespace

// Numbers the list 1, 2, 3 ... in order and returns the count. It has to run before writing or
// copying, since both store references as these numbers and neither KLGeoWrite nor KLGeoCopy
// assigns them.
uint32_t KLGeoNumberAll(KLGeo* first)
{
  uint32_t n = 0;
  for (KLGeo* g = first; g; g = g->next) g->number = ++n;
  return n;
}

int64_t KLGeoWrite(FILE* f, KLGeo* object)
{
  Out o(f);
  if (!object || !object->cls) return 0;
  const uint32_t flags = savedFlags(object);
  // Without a file the object is left unchanged.
  if (f) object->flags = flags;
  o.chunk(KL_CHUNK_GEO_OBJECT, [object, flags](Out& c) {
    // KLGeoRead takes the fields back in exactly this order, so the two must change together.
    c.str(object->cls->code);
    c.u32(flags);
    c.u32(object->number);
    c.u32(object->word);
    c.str(object->name);
    c.u32(numberOf(object->parent));
    c.u32(numberOf(object->owner));
    if (object->values)
      c.sub([object](FILE* file) {
        return KLDataBlockWrite(file, &object->cls->form, object->values);
      });
  });
  return o.result();
}

int64_t KLGeometryWrite(FILE* f, KLGeo* first)
{
  Out o(f);
  o.chunk(KL_CHUNK_GEOMETRY, [first](Out& c) {
    for (KLGeo* g = first; g; g = g->next) c.sub([g](FILE* file) { return KLGeoWrite(file, g); });
  });
  return o.result();
}

int64_t KLGeoRefListWrite(FILE* f, const KLGeoListNode* first)
{
  Out o(f);
  o.chunk(KL_CHUNK_GEO_LIST, [first](Out& c) {
    // Nodes without an object are left out, so such a list reads back shorter.
    for (const KLGeoListNode* n = first; n; n = n->next)
      if (n->geo) c.u32(numberOf(static_cast<const KLGeo*>(n->geo)));
  });
  return o.result();
}

// Returns 1 only when the whole chunk was read. After a failure the nodes made so far remain in
// *first for the caller to free.
int KLGeoRefListReadChecked(FILE* f, KLGeoListNode** first)
{
  *first = nullptr;
  const long pos = f ? ftell(f) : -1;
  KLChunkHeader h;
  if (pos < 0 || !KLChunkReadHeader(f, &h)) return 0;
  if (h.id != KL_CHUNK_GEO_LIST || h.size < KL_CHUNK_HEADER_SIZE) return 0;
  const int64_t inFile = KLFileRemaining(f);
  const uint32_t n = (h.size - KL_CHUNK_HEADER_SIZE) / 4;
  // Compares the claimed count with what the file still holds, so a damaged size is refused before
  // any node is allocated.
  if (inFile < 0 || int64_t(n) * 4 > inFile) return 0;
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t number;
    if (!KLReadU32(f, &number) || !KLGeoListAdd(first, asNumber(number))) return 0;
  }
  // Goes to the chunk's stated end, past bytes too few for a number: 10 bytes of content give two
  // numbers and 2 skipped bytes.
  return fseek(f, pos + long(h.size), SEEK_SET) == 0;
}

// Null means either an empty list or a failed read; KLGeoRefListReadChecked tells the two apart.
KLGeoListNode* KLGeoRefListRead(FILE* f)
{
  KLGeoListNode* first = nullptr;
  if (!KLGeoRefListReadChecked(f, &first)) KLGeoListFree(&first);
  return first;
}

KLGeo* KLGeoRead(FILE* f, KLProject* project)
{
  const long pos = f ? ftell(f) : -1;
  KLChunkHeader h;
  if (pos < 0 || !KLChunkReadHeader(f, &h) || h.size < KL_CHUNK_HEADER_SIZE) return nullptr;
  const long end = pos + long(h.size);
  char* code = nullptr;
  if (!klfile::readStringChunk(f, &code, klfile::bytesLeft(f, end), 255)) return nullptr;
  KLGeoClass* cls = code ? classByCode(code) : nullptr;
  std::free(code);
  if (!cls) return nullptr;

  KLGeo* g = blankObject(cls, project);
  if (!g) return nullptr;
  uint32_t parent = 0, owner = 0;
  // The && chain reads in file order and stops at the first failure. A missing name refuses the
  // object.
  bool ok = KLReadU32(f, &g->flags) && KLReadU32(f, &g->number) && KLReadU32(f, &g->word) &&
            klfile::readStringChunk(f, &g->name, klfile::bytesLeft(f, end)) && g->name &&
            KLReadU32(f, &parent) && KLReadU32(f, &owner);
  if (ok) {
    takeDisplayFlags(g);
    g->parent = asNumber(parent);
    g->owner = asNumber(owner);
    if (cls->form.memSize) {
      // Without a project the references in the values stay numbers until
      // the whole geometry chunk is resolved.
      ok = (g->values = KLDataBlockNew(&cls->form)) &&
           klfile::bytesLeft(f, end) >= long(KL_CHUNK_HEADER_SIZE) &&
           KLDataBlockRead(f, &cls->form, g->values, nullptr) && finishObject(g);
    }
  }
  if (!ok) {
    KLGeoFree(g);
    return nullptr;
  }
  return g;
}

KLGeo* KLGeoReadOld(FILE* f, KLProject* project)
{
  const long pos = f ? ftell(f) : -1;
  KLChunkHeader h;
  uint16_t kind;
  if (pos < 0 || !KLChunkReadHeader(f, &h) || h.size < KL_CHUNK_HEADER_SIZE ||
      !KLReadU16(f, &kind))
    return nullptr;
  const char* name = kind == kOldVertex ? "Vertex" : kind == kOldContour ? "Contour"
                   : kind == kOldGroup  ? "Group"  : nullptr;
  KLGeoClass* cls = name ? classByName(name) : nullptr;
  KLGeo* g = cls ? blankObject(cls, project) : nullptr;
  if (!g) return nullptr;
  if (!readOldBody(f, pos + long(h.size), g, kind)) {
    KLGeoFree(g);
    return nullptr;
  }
  return g;
}

int KLGeometryRead(FILE* f, KLProject* project)
{
  if (!f || !project) return 0;
  std::vector<KLGeo*> read;
  int result = 1;
  const int walk = KLChunkWalk(f, [&](const KLChunkHeader& sub) {
    KLGeo* g = nullptr;
    if (sub.id == KL_CHUNK_GEO_OBJECT)
      g = KLGeoRead(f, project);
    else if (sub.id == KL_CHUNK_GEO_OLD)
      g = KLGeoReadOld(f, project);
    else
      return true;
    // An object that can't be read makes the result 0, but the walk goes on so that the remaining
    // objects still load.
    if (!g) {
      result = 0;
      return true;
    }
    KLGeoAppend(g, project);
    read.push_back(g);
    return true;
  });
  if (walk != KL_CHUNK_LIST_OK) result = 0;
  // Waits until all objects are read because a reference may point forward, as when object 1 has
  // parent 3. It runs after a failed walk too, since the objects already appended still hold
  // numbers in their pointer fields.
  resolveAll(read, project->geometry, nullptr);
  return result;
}

void KLGeoResolveByTable(KLGeo* object, KLGeo* const* table, uint32_t count)
{
  resolve(object, [table, count](uint32_t n) -> KLGeo* {
    return n > 0 && n < count ? table[n] : nullptr;
  });
}

void KLGeoResolveBySearch(KLGeo* object, KLGeo* first, KLGeo* second)
{
  resolve(object, [first, second](uint32_t n) -> KLGeo* {
    // Answered before searching, as an object that was never numbered could otherwise match 0.
    if (n == 0) return nullptr;
    KLGeo* g = KLGeoFindByNumber(first, n);
    return g ? g : KLGeoFindByNumber(second, n);
  });
}

// The copy is unlinked and its references are numbers, so the caller must append and resolve it,
// with the source objects numbered beforehand. The class's init isn't run, and the clip stays
// null.
KLGeo* KLGeoCopy(const KLGeo* src)
{
  if (!src || !src->cls) return nullptr;
  KLGeo* g = blankObject(src->cls, src->project);
  if (!g) return nullptr;
  g->flags = src->flags;
  g->number = src->number;
  g->word = src->word;
  std::memcpy(g->display, src->display, sizeof g->display);
  g->retimeMark = src->retimeMark;
  g->parent = asNumber(src->parent ? src->parent->number : kNoneNumber);
  g->owner = asNumber(src->owner ? src->owner->number : kNoneNumber);
  bool ok = !src->name || (g->name = strdup(src->name));
  if (ok && src->values) {
    ok = (g->values = KLDataBlockCopy(&src->cls->form, src->values)) != nullptr;
    if (ok) {
      KLDataBlockGeoToNumbers(&src->cls->form, g->values, [](void* geo) {
        return intptr_t(static_cast<KLGeo*>(geo)->number);
      });
      // Points the curves into the copy's own block rather than the source's.
      findTransform(g);
    }
  }
  if (!ok) {
    KLGeoFree(g);
    return nullptr;
  }
  return g;
}

int KLProjectCopyGeometry(KLProject* dst, const KLProject* src)
{
  if (!dst || !src) return 0;
  // Writes fresh numbers into the source's objects. If B has parent A, numbered 1, B's copy parks
  // 1 and later resolves it to the copy of A.
  KLGeoNumberAll(src->geometry);
  std::vector<KLGeo*> copies;
  int ok = 1;
  for (const KLGeo* s = src->geometry; s; s = s->next) {
    KLGeo* g = KLGeoCopy(s);
    if (!g) {
      ok = 0;
      break;
    }
    KLGeoAppend(g, dst);
    copies.push_back(g);
  }
  // Also done after a failed copy, because the copies made so far are already in dst and must not
  // keep numbers as pointers.
  resolveAll(copies, dst->geometry, nullptr);
  return ok;
}

// Redirects the geometry references in the copy's clips from source objects to their copies. It
// pairs them by number, so it belongs after KLProjectCopyGeometry and before either project is
// renumbered.
void KLProjectRemapClipGeometry(KLProject* copy, const KLProject* source)
{
  if (!copy || !source) return;
  std::vector<KLGeo*> copies;
  for (KLGeo* g = copy->geometry; g; g = g->next) copies.push_back(g);
  const std::vector<KLGeo*> table = numberTable(copies);
  auto remap = [&](void* geo) -> void* {
    auto* g = static_cast<KLGeo*>(geo);
    // References already leading outside the source project, such as into the copy, stay as they
    // are, so a repeated run changes nothing more for them.
    if (!g || g->project != source) return geo;
    if (g->number < table.size() && table[g->number]) return table[g->number];
    // Reached when the numbers were too sparse for a table or the table has no entry for this one.
    KLGeo* found = KLGeoFindByNumber(copy->geometry, g->number);
    return found ? found : geo;
  };
  for (KLTrack* t = copy->tracks; t; t = t->next)
    for (KLClip* c = t->clips; c; c = c->next) {
      if (!c->cls || !c->values) continue;
      const KLDataForm* form = &c->cls->df;
      for (uint32_t i = 0; i < form->fieldCount; ++i) {
        const KLDataField* f = &form->fields[i];
        for (uint32_t k = 0; k < f->count; ++k) {
          void* e = KLDataElement(form, c->values, int(i), int(k));
          if (f->type == KLDF_GEOMETRY)
            *static_cast<void**>(e) = remap(*static_cast<void**>(e));
          else if (f->type == KLDF_GEOREF)
            static_cast<KLGeoRef*>(e)->geo = remap(static_cast<KLGeoRef*>(e)->geo);
          else if (f->type == KLDF_GEOLIST)
            for (auto* n = *static_cast<KLGeoListNode**>(e); n; n = n->next) n->geo = remap(n->geo);
        }
      }
    }
}
