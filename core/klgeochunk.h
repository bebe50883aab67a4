#pragma once
// Geometry in files and copies. References between geometry objects (parent,
// owner, "geometry" values, geometry lists) cannot travel as pointers: before
// writing or copying, the objects of a project are numbered 1, 2, 3 ... in
// list order and references travel as numbers; after reading or copying the
// numbers become references again. A number that names no object becomes no
// reference.

#include "kldatablock.h"

#include <cstdint>
#include <cstdio>

struct KLGeo;
struct KLProject;

enum : uint16_t {
  KL_CHUNK_GEOMETRY = 0xBF11,
  KL_CHUNK_GEO_OBJECT = 0xCF3B,
  KL_CHUNK_GEO_LIST = 0xCF3C,
  KL_CHUNK_GEO_OLD = 0xBF13,
};

// Numbers the objects of a list 1 to n in list order; n.
uint32_t KLGeoNumberAll(KLGeo* first);

// Writers: with no file the chunk size, else 1, or 0 at a short write. The
// objects must be numbered.
int64_t KLGeoWrite(FILE* f, KLGeo* object);
int64_t KLGeometryWrite(FILE* f, KLGeo* first);
int64_t KLGeoRefListWrite(FILE* f, const KLGeoListNode* first);

// The nodes of a 0xCF3C chunk, holding numbers; null for an empty list or a
// damaged chunk.
KLGeoListNode* KLGeoRefListRead(FILE* f);
// 1, or 0 when the chunk is short or damaged or memory runs out; *first gets
// the nodes read.
int KLGeoRefListReadChecked(FILE* f, KLGeoListNode** first);

KLGeo* KLGeoRead(FILE* f, KLProject* project);
KLGeo* KLGeoReadOld(FILE* f, KLProject* project);
// Appends the objects of a 0xBF11 chunk to the project's list and resolves
// their numbers; 1, or 0 after a read error or a refused object.
int KLGeometryRead(FILE* f, KLProject* project);

// Numbers into references: table[n] for 0 < n < count, else none.
void KLGeoResolveByTable(KLGeo* object, KLGeo* const* table, uint32_t count);
// The same, looking numbers up among the first list, then the second.
void KLGeoResolveBySearch(KLGeo* object, KLGeo* first, KLGeo* second);

// A copy not linked into any list, its references replaced by numbers; the
// source objects must be numbered. Null when memory runs out.
KLGeo* KLGeoCopy(const KLGeo* object);
// Copies every geometry object of src into dst and rebuilds their references
// among the copies; 1, or 0 when memory ran out (dst keeps what was copied).
int KLProjectCopyGeometry(KLProject* dst, const KLProject* src);
// Points the geometry references in the clip values of the copy's own
// tracks from the source's objects to their copies.
void KLProjectRemapClipGeometry(KLProject* copy, const KLProject* source);
