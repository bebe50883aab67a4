// The timeline tree of the project file and the file of timelines.
#include "klprojectfile.h"

#include "klcfg.h"
#include "klclipparam.h"
#include "klcore.h"
#include "klfileio_p.h"
#include "klgeo.h"
#include "klgeochunk.h"
#include "klproject_p.h"
#include "kllegacy.h"
#include "klvalues.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

using klfile::Out;

// KLClipRead calls this last, on a fully read clip of a project whose fileVersion is below
// KL_PROJECT_FILE_VERSION. A different clip returned takes the place of the one read, which is
// then freed; null or the same clip keeps it. Setting the pointer to null turns conversion off.
KLClip* (*KLLegacyConvertClipHook)(const KLClip* clip, KLProject* project) = KLLegacyConvertClip;

namespace {

constexpr const char* kIllegal = "Illegal format";
constexpr const char* kReadError = "Read error";
constexpr const char* kUnknownEffect = "Unknown effect";
constexpr const char* kNoMemory = "Memory allocation error";
constexpr const char* kStructure = "STR_ErrorInFileStructure";

// Sign of the effect family whose clips name their class by Name.
constexpr char kOldSign[] = "ZENT Standard";

// Groups within groups a file may hold; only a damaged file nests deeper,
// and reading or rendering it would run out of stack.
constexpr int kMaxNesting = 100;
// Projects and their views are read in separate recursions, so each has its own counter. The count
// is raised before it is tested: the outermost read runs at 1, level 100 is still read and level
// 101 is refused.
thread_local int t_projectDepth = 0;
thread_local int t_viewDepth = 0;

// Counts one level for the lifetime of a local object, so that early returns, the refusal of too
// deep a level among them, also bring the counter back.
struct DepthScope {
  int& depth;
  explicit DepthScope(int& d) : depth(d) { ++depth; }
  ~DepthScope() { --depth; }
};

// Clip view: header, start, rectangle, value, icon mode, open, two flags.
constexpr uint32_t kClipViewFixed = 31;
// The header of 6 bytes, four 16-bit rectangle values and two flag bytes: 6 + 8 + 2 = 16.
constexpr uint32_t kTrackViewFixed = 16;

// A copy of the installed callbacks, shared by all threads. It starts zeroed, so a callback has to
// be tested before it is called.
KLViewRecords g_views{};

const KLViewRecords* views() { return &g_views; }

// The used classes of the file being read: for each Sign, the registry entry
// whose form is the one the file stored. Project reads nest (groups inside
// clips), each with its own list.
struct ReadContext {
  // The context of the read this one is nested in; null for the outermost.
  ReadContext* outer;
  // The Sign is copied as a string because the class it came from is freed after the comparison;
  // the class pointer is that of the registry entry, not owned here.
  std::vector<std::pair<std::string, KLEffectClass*>> stored;
};
thread_local ReadContext* t_read = nullptr;

// Pushes a context for one project read and pops it on leaving. The context takes the old t_read
// as its outer before t_read is pointed at it; scopes must end in the reverse order of their
// start, as locals do.
struct ReadScope {
  ReadContext ctx;
  ReadScope() : ctx{t_read, {}} { t_read = &ctx; }
  ~ReadScope() { t_read = ctx.outer; }
};

// Searches the innermost read first and then the ones around it, so a group uses its own stored
// form of a class and falls back on that of the enclosing project. Null when none of them noted
// the Sign.
KLEffectClass* storedClass(const char* sign)
{
  for (ReadContext* c = t_read; c; c = c->outer)
    for (const auto& [s, cls] : c->stored)
      if (s == sign) return cls;
  return nullptr;
}

// After the class list was merged into the registry, reads it again to learn
// which registry entry carries the form the file stored for each Sign.
void noteStoredClasses(FILE* f, long pos)
{
  // The merge has already moved the file position past the list, hence the seek back to its start.
  if (!t_read || fseek(f, pos, SEEK_SET) != 0) return;
  KLChunkWalk(f, [f](const KLChunkHeader& h) {
    if (h.id != KL_CHUNK_CLASS) return true;
    KLEffectClass* read = KLEffectClassRead(f);
    if (!read) return true;
    // The Sign alone is not enough: the form must be equal too, since an entry of the same Sign
    // may carry a different form. Without a match nothing is noted, and the values are later read
    // by the clip's own form.
    for (KLEffectClass* e = KLEffectFirst(); e && read->Sign; e = e->next)
      if (e->Sign && std::strcmp(e->Sign, read->Sign) == 0 && KLDataFormEqual(&e->df, &read->df)) {
        t_read->stored.emplace_back(read->Sign, e);
        break;
      }
    KLEffectClassFree(read);
    return true;
  });
}

// Turns the two failure results of a chunk walk into an error on the project; any other result
// leaves the project's error as it is.
void reportWalk(KLProject* project, int walked)
{
  if (walked == KL_CHUNK_LIST_ILLEGAL) KLProjectSetError(project, kIllegal);
  else if (walked == KL_CHUNK_LIST_READ_ERROR) KLProjectSetError(project, kReadError);
}

// A fixed chunk holding one 32-bit value.
void u32Chunk(Out& o, uint16_t id, uint32_t v)
{
  o.chunk(id, [v](Out& c) { c.u32(v); });
}

// A chunk laid out as the string chunk under another id.
void textChunk(Out& o, uint16_t id, const char* text)
{
  // The terminating null is part of the chunk: a text of 5 characters gives 6 bytes of content.
  o.chunk(id, [text](Out& c) { c.bytes(text, std::strlen(text) + 1); });
}

// The 32-bit value of a chunk of at least 10 bytes at the current position.
bool readU32Chunk(FILE* f, const KLChunkHeader& h, uint32_t* v)
{
  KLChunkHeader own;
  // The walk hands over a chunk with the position at its header, so the header is read again just
  // to step over it. 10 bytes are the 6 of the header and the 4 of the value. On false *v may be
  // unset, so callers must test the result before using it.
  return h.size >= 10 && KLChunkReadHeader(f, &own) && KLReadU32(f, v);
}

KLEffectClass* classBySign(const char* sign, const KLProject* project)
{
  // An active entry with the Sign wins; KLEffectFind, which also gets the project, is asked only
  // when there is none.
  for (KLEffectClass* e = KLEffectFirst(); e; e = e->next)
    if (e->active && e->Sign && std::strcmp(e->Sign, sign) == 0) return e;
  return KLEffectFind(sign, project);
}

KLEffectClass* classByName(const char* name)
{
  // The first match in registry order is taken, whether the entry is active or not.
  for (KLEffectClass* e = KLEffectFirst(); e; e = e->next)
    if (e->Name && std::strcmp(e->Name, name) == 0) return e;
  return nullptr;
}

// Old clip chunk: 32-bit float times, stored input indices, flags.
void readOldClip(FILE* f, const KLChunkHeader& h, KLClip* clip, KLProject* project)
{
  KLChunkHeader own;
  float start, end;
  int32_t n;
  uint32_t bits[2];
  // 18 bytes are the header (6), two float times (8) and the index count (4); the indices follow.
  if (!KLChunkReadHeader(f, &own) || h.size < 18 || !KLReadBytes(f, bits, 8) ||
      !KLReadI32(f, &n)) {
    KLProjectSetError(project, kReadError);
    return;
  }
  // The times were read as 32-bit integers; copying the bytes turns them into floats without
  // breaking the aliasing rules.
  std::memcpy(&start, &bits[0], 4);
  std::memcpy(&end, &bits[1], 4);
  // The indices must lie inside the chunk and inside the file.
  const int64_t inFile = KLFileRemaining(f);
  // Checked before the allocation, so a damaged count cannot ask for a huge block. A chunk of 30
  // bytes has room for (30 - 18) / 4 = 3 indices; dividing the size rather than multiplying n
  // keeps the test free of overflow. A negative remainder means the file's size gives no limit.
  if (n < 0 || int64_t(n) > (int64_t(h.size) - 18) / 4 || (inFile >= 0 && int64_t(n) > inFile / 4)) {
    KLProjectSetError(project, kReadError);
    return;
  }
  int32_t* indices = nullptr;
  if (n && !(indices = static_cast<int32_t*>(std::malloc(size_t(n) * sizeof(int32_t))))) {
    KLProjectSetError(project, kNoMemory);
    return;
  }
  // The clip is touched only after all indices have been read, so a failure here leaves its times
  // and inputs unchanged.
  for (int32_t k = 0; k < n; ++k)
    if (!KLReadI32(f, &indices[k])) {
      std::free(indices);
      KLProjectSetError(project, kReadError);
      return;
    }
  clip->start = start;
  clip->end = end;
  // The clip owns this array and KLClipFree releases it; an earlier chunk of the same clip may
  // have set one already.
  std::free(clip->storedInputs);
  clip->storedInputs = indices;
  clip->storedInputCount = n;
  uint16_t unused;
  uint32_t flags;
  // The flags come after the indices and 2 unused bytes: 18 + 4n + 2 + 4 = 4n + 24, so with 3
  // indices the chunk needs 36 bytes. A shorter chunk leaves the three flags as they were.
  if (int64_t(h.size) >= 4 * int64_t(n) + 24 && KLReadU16(f, &unused) && KLReadU32(f, &flags)) {
    clip->selected = (flags & 0x20) ? 1 : 0;
    clip->marked = (flags & 0x40) ? 1 : 0;
    clip->disabled = (flags & 0x800) ? 1 : 0;
  }
}

// Values into a fresh block, by the form the file stored for the class when
// it differs from the clip's; the clip keeps its values when reading fails.
void readClipValues(FILE* f, KLClip* clip, KLProject* project)
{
  const KLDataForm* form = &clip->cls->df;
  KLDataBlock* fresh = KLDataBlockNew(form);
  // A null block counts as a failure only when the form has memory to allocate.
  if (!fresh && form->memSize) {
    KLProjectSetError(project, kNoMemory);
    return;
  }
  // The bytes in the file follow the form stored with it, which can differ from that of the class
  // the clip was given. Reading them by the wrong form would misplace the fields, so in that case
  // they are converted while being read.
  const KLEffectClass* stored = clip->cls->Sign ? storedClass(clip->cls->Sign) : nullptr;
  int ok;
  if (stored && stored != clip->cls && !KLDataFormEqual(&stored->df, form))
    ok = KLDataBlockReadConverting(f, &stored->df, form, fresh, project);
  else
    ok = KLDataBlockRead(f, form, fresh, project);
  if (!ok) {
    KLProjectSetError(project, kReadError);
    KLDataBlockFree(form, fresh);
    return;
  }
  // The old block is released only once the new one is complete.
  KLDataBlockFree(form, clip->values);
  clip->values = fresh;
}

// Replaces what the clip nests. An unlinked nested project belongs to the clip and is freed here;
// a linked one is borrowed from the list of timelines and must survive.
void setNested(KLClip* clip, KLProject* nested, bool linked)
{
  if (clip->nested && !clip->linked) KLProjectFree(clip->nested);
  clip->nested = nested;
  clip->linked = linked ? 1 : 0;
}

// Stored indices count tracks from the bottom, starting at 0, and `index` is the number of the
// clip's own track. An input may only name a track further down: on track 2 the indices 0 and 1
// are accepted, while 2 or more leaves the input empty. The track must already be in the project's
// chain, because KLTrackByIndex walks from it to the bottom.
void resolveStoredInputs(KLClip* clip, KLTrack* track, int index)
{
  for (int32_t i = 0; i < clip->storedInputCount; ++i) {
    const int32_t stored = clip->storedInputs[i];
    KLTrack* in = nullptr;
    if (stored == KL_TRACK_INDEX_PREVIOUS) in = KLPrevTrackMarker();
    else if (stored >= 0 && stored < index) in = KLTrackByIndex(track, stored);
    KLClipSetInputTrack(clip, i, in);
  }
}

// A track read: null when its record cannot be made; *readError after a
// failed read or seek.
KLTrack* readTrack(KLProject* project, FILE* f, int index, bool* readError)
{
  *readError = false;
  KLTrack* t = KLTrackNew(project);
  if (!t) return nullptr;
  // On top at once, so that the order of the file is restored.
  klmodel::linkTrackOnTop(project, t);

  // Files hold a track's clips in time order: each is placed from the one
  // before, not from the head.
  KLClip* last = nullptr;
  const int walked = KLChunkWalk(f, [&](const KLChunkHeader& h) {
    switch (h.id) {
    case KL_CHUNK_CLIP:
      if (KLClip* clip = KLClipRead(project, f)) {
        // A refused clip is on no track's list, so it has to be freed here, and `last` stays at
        // the clip placed before it. A clip out of time order still finds its place: placeClipFrom
        // ignores `last` when that starts later and searches from the first clip.
        if (!klmodel::placeClipFrom(clip, t, clip->start, clip->end, last)) {
          KLClipFree(clip);
          KLProjectSetError(project, kStructure);
        } else {
          last = clip;
          if (clip->storedInputCount > 0) resolveStoredInputs(clip, t, index);
        }
      }
      break;
    case KL_CHUNK_TRACK_OLD_FLAGS: {
      uint32_t flags;
      if (readU32Chunk(f, h, &flags) && (flags & 8)) t->selected = 1;
      break;
    }
    case KL_CHUNK_TRACK_KIND: {
      KLChunkHeader own;
      uint16_t kind, content;
      // 8 bytes hold the header and the kind; the content is read only from a longer chunk. Values
      // out of range are dropped and the track keeps its defaults.
      if (h.size < 8 || !KLChunkReadHeader(f, &own) || !KLReadU16(f, &kind)) break;
      if (kind == 1 || kind == 2) t->kind = uint8_t(kind);
      if (h.size > 8 && KLReadU16(f, &content) && content <= 2) t->content = uint8_t(content);
      break;
    }
    case KL_CHUNK_STRING: {
      char* name;
      if (klfile::readStringChunk(f, &name, h.size)) {
        std::free(t->name);
        t->name = name;
      }
      break;
    }
    default:
      break;
    }
    return true;
  });
  // Reported separately because the track stays in the project with what was read so far:
  // KLTrackRead turns the flag into null, while KLTrackListRead goes on with the next track.
  if (walked == KL_CHUNK_LIST_READ_ERROR) {
    KLProjectSetError(project, kReadError);
    *readError = true;
  } else {
    reportWalk(project, walked);
  }
  return t;
}

// --- views ------------------------------------------------------------------

bool hasTrackRecord(const KLTrack* t) { return t->gui && views()->getTrack; }
bool hasClipRecord(const KLClip* c) { return c->gui && views()->getClip; }

void writeClipView(Out& o, KLClip* clip)
{
  // These values are written for a clip without a view record: the centre is the middle of the
  // clip, 4 for one from 2 to 6.
  KLClipView v{};
  v.value = -1.0f;
  v.centre = (clip->start + clip->end) / 2;
  if (hasClipRecord(clip)) views()->getClip(clip, &v);
  // clipViewRead depends on this order and these widths. The part up to flag2 is the 31 bytes of
  // kClipViewFixed; what follows is told apart by the bytes left in the chunk, so the centre and
  // the partner must stay last and in this order.
  o.chunk(KL_CHUNK_CLIP_VIEW, [clip, &v](Out& c) {
    c.f64(clip->start);
    c.u16(uint16_t(v.x));
    c.u16(uint16_t(v.y));
    c.u16(uint16_t(v.width));
    c.u16(uint16_t(v.height));
    uint32_t bits;
    std::memcpy(&bits, &v.value, 4);
    c.u32(bits);
    c.u16(uint16_t(v.iconMode));
    c.u8(v.open);
    c.u8(v.flag);
    c.u8(v.flag2);
    // A linked timeline keeps its track views with its own project chunk; a
    // second copy here would be applied twice on reading.
    if (clip->nested && !clip->linked)
      c.sub([nested = clip->nested](FILE* f) { return KLTrackViewsWrite(nested, f); });
    c.f64(v.centre);
    c.u32(v.partner);
  });
}

void writeTrackView(Out& o, KLTrack* track)
{
  KLTrackView v{};
  if (hasTrackRecord(track)) views()->getTrack(track, &v);
  o.chunk(KL_CHUNK_TRACK_VIEW, [track, &v](Out& c) {
    c.u16(uint16_t(v.x));
    c.u16(uint16_t(v.y));
    c.u16(uint16_t(v.width));
    c.u16(uint16_t(v.height));
    c.u8(v.visible);
    c.u8(v.flag);
    // The clip views lie inside the track's chunk in the order of the list, which lets the reader
    // go on from the clip it found last.
    for (KLClip* clip = track->clips; clip; clip = clip->next) writeClipView(c, clip);
  });
}

void writeProjectBody(Out& c, KLProject* project)
{
  // The class list writer gets no project, so the classes in use are marked beforehand. The
  // version and the classes must precede the tracks: the reader takes chunks as they come, and
  // reading a clip already consults both.
  KLProjectMarkUsedClasses(project);
  if (project->name[0]) textChunk(c, KL_CHUNK_PROJECT_NAME, project->name);
  c.sub([](FILE* f) { return KLProjectVersionWrite(f); });
  c.sub([](FILE* f) { return KLEffectListWrite(f); });
  KLGeoNumberAll(project->geometry);
  c.sub([project](FILE* f) { return KLGeometryWrite(f, project->geometry); });
  c.sub([project](FILE* f) { return KLTrackListWrite(f, project); });
  u32Chunk(c, KL_CHUNK_NUMBER, project->number);
}

KLTrack* bottomTrack(const KLProject* p)
{
  // project->tracks is the top of the chain and `next` leads downwards; the result is null for a
  // project without tracks.
  KLTrack* t = p->tracks;
  while (t && t->next) t = t->next;
  return t;
}

// Points linked-timeline clips of the project (and of its groups) at the
// timeline read with their number. A link that would make a timeline show
// itself is refused.
void relink(KLProject* project, const std::vector<KLProject*>& timelines, KLProject* top)
{
  for (KLTrack* t = project->tracks; t; t = t->next)
    for (KLClip* c = t->clips; c; c = c->next) {
      if (!c->linked) {
        // The recursion passes the group as the project, so the test for a timeline showing itself
        // is made against the project that directly holds the clip, while errors still go to the
        // timeline at the top.
        if (c->nested) relink(c->nested, timelines, top);
        continue;
      }
      // Skips clips that already have their timeline and those with number 0, which names none.
      if (c->nested || !c->linkedNumber) continue;
      KLProject* target = nullptr;
      // When several timelines carry the same number, the first in the file is taken.
      for (KLProject* p : timelines)
        if (p->number == c->linkedNumber) target = target ? target : p;
      if (!target) continue;
      // A refused clip keeps its linkedNumber, so KLClipWrite writes the same link again.
      if (KLProjectContains(target, project)) {
        KLProjectSetError(top, kStructure);
        continue;
      }
      // `linked` stays set, which marks the timeline as borrowed: freeing the clip does not free
      // it.
      c->nested = target;
      target->flags |= KL_PROJECT_SHARED;
    }
}

} // namespace

void KLViewRecordsInstall(const KLViewRecords* records)
{
  // Null installs an empty set, which turns the view callbacks off.
  g_views = records ? *records : KLViewRecords{};
}

const KLViewRecords& KLViewRecordsInForce() { return g_views; }

// --- writers ----------------------------------------------------------------

int64_t KLProjectWrite(KLProject* project, FILE* f)
{
  if (!project) return 0;
  Out o(f);
  o.chunk(KL_CHUNK_PROJECT, [project](Out& c) { writeProjectBody(c, project); });
  return o.result();
}

int64_t KLProjectVersionWrite(FILE* f)
{
  Out o(f);
  u32Chunk(o, KL_CHUNK_FILE_VERSION, KL_PROJECT_FILE_VERSION);
  u32Chunk(o, KL_CHUNK_SECOND_VERSION, KL_PROJECT_SECOND_VERSION);
  return o.result();
}

int64_t KLTrackListWrite(FILE* f, KLProject* project)
{
  if (!project) return 0;
  Out o(f);
  o.chunk(KL_CHUNK_TRACKS, [project](Out& c) {
    // Tracks are written from the bottom up and the reader puts each on top of the last: a chain
    // A, B, C from the top is written as C, B, A and comes back as A, B, C. It also means that the
    // tracks an input may name have been read before the clip that names them.
    for (KLTrack* t = bottomTrack(project); t; t = t->prev)
      c.sub([t](FILE* file) { return KLTrackWrite(t, file); });
  });
  return o.result();
}

int64_t KLTrackWrite(KLTrack* track, FILE* f)
{
  if (!track) return 0;
  Out o(f);
  o.chunk(KL_CHUNK_TRACK, [track](Out& c) {
    // Left out when both are zero, since a new track starts with zeros.
    if (track->kind || track->content)
      c.chunk(KL_CHUNK_TRACK_KIND, [track](Out& k) {
        k.u16(track->kind);
        k.u16(track->content);
      });
    for (KLClip* clip = track->clips; clip; clip = clip->next)
      c.sub([clip](FILE* file) { return KLClipWrite(clip, file); });
    c.str(track->name);
  });
  return o.result();
}

int64_t KLClipWrite(KLClip* clip, FILE* f)
{
  if (!clip || !clip->cls) return 0;
  Out o(f);
  o.chunk(KL_CHUNK_CLIP, [clip](Out& c) {
    // The order matters to KLClipRead: it creates the clip when it meets the Sign, needs the Name
    // before that for classes of kOldSign, and rejects times, values or a group that come earlier.
    if (clip->cls->Name) textChunk(c, KL_CHUNK_CLASS_NAME, clip->cls->Name);
    if (clip->cls->Sign) textChunk(c, KL_CHUNK_CLASS_SIGN, clip->cls->Sign);
    c.chunk(KL_CHUNK_CLIP_TIMES, [clip](Out& t) {
      t.f64(clip->start);
      t.f64(clip->end);
      t.f64(clip->sourceStart);
      t.f64(clip->sourceEnd);
    });
    if (clip->number) u32Chunk(c, KL_CHUNK_NUMBER, clip->number);
    if (clip->values)
      c.sub([clip](FILE* file) { return KLDataBlockWrite(file, &clip->cls->df, clip->values); });
    // A linked timeline is stored by number alone. While the link is unresolved the number read
    // from the file is written back, so saving does not lose it.
    if (clip->linked)
      u32Chunk(c, KL_CHUNK_LINKED_TIMELINE, clip->nested ? clip->nested->number : clip->linkedNumber);
    else if (clip->nested)
      c.sub([clip](FILE* file) { return KLProjectWrite(clip->nested, file); });
  });
  return o.result();
}

int64_t KLTrackViewsWrite(KLProject* project, FILE* f)
{
  if (!project) return 0;
  Out o(f);
  o.chunk(KL_CHUNK_TRACK_VIEWS, [project](Out& c) {
    // A view record does not say which track it belongs to: its position, counted from the bottom,
    // is what KLTrackViewsRead goes by.
    for (KLTrack* t = bottomTrack(project); t; t = t->prev) writeTrackView(c, t);
  });
  return o.result();
}

int64_t KLTrackViewWrite(KLTrack* track, FILE* f)
{
  if (!track) return 0;
  Out o(f);
  writeTrackView(o, track);
  return o.result();
}

int64_t KLClipViewWrite(KLClip* clip, FILE* f)
{
  if (!clip) return 0;
  Out o(f);
  writeClipView(o, clip);
  return o.result();
}

// --- readers ----------------------------------------------------------------

KLProject* KLProjectRead(FILE* f)
{
  // Null is returned only when no project could be created. Other failures are noted in the
  // project's error text and the project is returned with what was read, so callers have to look
  // at that text.
  KLProject* project = KLProjectNew();
  if (!project) return nullptr;
  DepthScope depth(t_projectDepth);
  if (t_projectDepth > kMaxNesting) {
    KLProjectSetError(project, kStructure);
    return project;
  }
  ReadScope scope;
  const int walked = KLChunkWalk(f, [&](const KLChunkHeader& h) {
    // Kept for noteStoredClasses, which reads the class list a second time from here.
    const long pos = ftell(f);
    switch (h.id) {
    case KL_CHUNK_PROJECT_NAME:
      KLChunkReadString(f, project->name, sizeof project->name);
      break;
    case KL_CHUNK_FILE_VERSION: {
      uint32_t v;
      if (readU32Chunk(f, h, &v)) project->fileVersion = v;
      break;
    }
    case KL_CHUNK_NUMBER: {
      uint32_t v;
      // Other threads read every listed project's number under the model
      // lock when they number a new one.
      if (readU32Chunk(f, h, &v)) {
        KLLocker lock;
        project->number = v;
      }
      break;
    }
    case KL_CHUNK_USED_CLASSES:
      if (KLEffectListRead(project, f)) noteStoredClasses(f, pos);
      break;
    case KL_CHUNK_GEOMETRY:
      if (!KLGeometryRead(f, project)) KLProjectSetError(project, kIllegal);
      break;
    case KL_CHUNK_TRACKS:
      KLTrackListRead(project, f);
      break;
    default:
      break;
    }
    return true;
  });
  reportWalk(project, walked);
  return project;
}

int KLTrackListRead(KLProject* project, FILE* f)
{
  if (!project || !f) return 0;
  int met = 0;
  const int walked = KLChunkWalk(f, [&](const KLChunkHeader& h) {
    if (h.id != KL_CHUNK_TRACK) return true;
    bool readError;
    if (!readTrack(project, f, met, &readError)) KLProjectSetError(project, kNoMemory);
    // Counts the track chunks met; the count before a track is the index against which its clips'
    // inputs are checked.
    ++met;
    return true;
  });
  reportWalk(project, walked);
  return met;
}

KLTrack* KLTrackRead(KLProject* project, FILE* f, int index)
{
  if (!project || !f) return nullptr;
  bool readError;
  KLTrack* t = readTrack(project, f, index, &readError);
  // After a read error the track is still linked into the project, which goes on owning it
  // although the caller gets null.
  return readError ? nullptr : t;
}

KLClip* KLClipRead(KLProject* project, FILE* f)
{
  if (!f) return nullptr;
  const long start = ftell(f);
  KLChunkHeader own;
  // Fewer than 7 bytes would be a header without content. The header is read only for this test,
  // and the walk needs the position back at its start.
  if (start < 0 || !KLChunkReadHeader(f, &own) || own.size < 7 || fseek(f, start, SEEK_SET) != 0)
    return nullptr;
  char name[256] = "";
  KLClip* clip = nullptr;
  bool failed = false;
  const int walked = KLChunkWalk(f, [&](const KLChunkHeader& h) {
    const bool needsClip = h.id == KL_CHUNK_CLIP_TIMES || h.id == KL_CHUNK_NUMBER ||
                           h.id == KL_CHUNK_LINKED_TIMELINE || h.id == KL_CHUNK_CLIP_OLD ||
                           h.id == KL_CHUNK_VALUES || h.id == KL_CHUNK_PROJECT;
    // These chunks fill in a clip that exists only once its Sign has been read; returning false
    // ends the walk.
    if (needsClip && !clip) {
      KLProjectSetError(project, kIllegal);
      failed = true;
      return false;
    }
    switch (h.id) {
    case KL_CHUNK_CLASS_NAME:
      KLChunkReadString(f, name, sizeof name);
      break;
    case KL_CHUNK_CLASS_SIGN: {
      char sign[256] = "";
      // A second Sign is ignored: the clip already has its class and a block of values laid out
      // for it.
      if (clip || KLChunkReadString(f, sign, sizeof sign) <= 0 || !sign[0]) break;
      KLEffectClass* cls;
      if (std::strcmp(sign, kOldSign) == 0) {
        if (!(cls = classByName(name))) {
          KLProjectSetError(project, kIllegal);
          failed = true;
          return false;
        }
      } else if (!(cls = classBySign(sign, project))) {
        KLProjectSetError(project, kUnknownEffect);
        failed = true;
        return false;
      }
      // The times are placeholders until the times chunk is read, and without a track the clip is
      // on no list; readTrack places it later.
      if (!(clip = KLClipNew(cls, nullptr, 0.0, 1.0))) {
        KLProjectSetError(project, kNoMemory);
        failed = true;
        return false;
      }
      break;
    }
    case KL_CHUNK_CLIP_TIMES: {
      KLChunkHeader t;
      if (h.size < 22) {
        KLProjectSetError(project, kIllegal);
        break;
      }
      // 22 bytes hold the header and two doubles, 38 hold four. Sizes from 23 to 37 give the start
      // and end only, and the source times stay as they are.
      if (!KLChunkReadHeader(f, &t) || !KLReadF64(f, &clip->start) || !KLReadF64(f, &clip->end) ||
          (h.size > 22 && h.size >= 38 &&
           (!KLReadF64(f, &clip->sourceStart) || !KLReadF64(f, &clip->sourceEnd))))
        KLProjectSetError(project, kReadError);
      break;
    }
    case KL_CHUNK_NUMBER: {
      uint32_t v;
      if (readU32Chunk(f, h, &v)) clip->number = v;
      break;
    }
    case KL_CHUNK_LINKED_TIMELINE: {
      uint32_t v;
      if (!readU32Chunk(f, h, &v)) break;
      // A group read earlier for this clip is freed. The number is turned into a timeline by
      // relink after the whole file has been read, since the timeline may come later in it.
      setNested(clip, nullptr, true);
      clip->linkedNumber = v;
      break;
    }
    case KL_CHUNK_CLIP_OLD:
      readOldClip(f, h, clip, project);
      break;
    case KL_CHUNK_VALUES:
      readClipValues(f, clip, project);
      break;
    case KL_CHUNK_PROJECT: {
      KLProject* nested = KLProjectRead(f);
      if (!nested) {
        KLProjectSetError(project, kNoMemory);
        break;
      }
      nested->flags |= KL_PROJECT_SHARED;
      // The error is carried up one level at a time until it reaches the timeline, the only level
      // KLProjectFileRead looks at.
      if (nested->errorText[0]) KLProjectSetError(project, nested->errorText);
      setNested(clip, nested, false);
      break;
    }
    default:
      break;
    }
    return true;
  });
  // After a failure the precise error has been set already.
  if (!failed) reportWalk(project, walked);
  if (failed && clip) {
    KLClipFree(clip);
    clip = nullptr;
  }
  if (clip && project && project->fileVersion < KL_PROJECT_FILE_VERSION && KLLegacyConvertClipHook)
    if (KLClip* converted = KLLegacyConvertClipHook(clip, project); converted && converted != clip) {
      KLClipFree(clip);
      clip = converted;
    }
  return clip;
}

int KLTrackViewsRead(FILE* f, KLProject* project)
{
  if (!f || !project) return 0;
  // Views are optional: with no such chunk at the position there is nothing to do, and that is a
  // success.
  if (KLChunkPeek(f) != KL_CHUNK_TRACK_VIEWS) return 1;
  DepthScope depth(t_viewDepth);
  if (t_viewDepth > kMaxNesting) {
    KLProjectSetError(project, kStructure);
    return 0;
  }
  int i = 0;
  bool ok = true;
  const int walked = KLChunkWalk(
      f,
      [&](const KLChunkHeader& h) {
        if (h.id != KL_CHUNK_TRACK_VIEW) return true;
        // Records are matched to tracks by position from the bottom; the walk ends when there are
        // more records than tracks.
        KLTrack* t = KLProjectTrackAt(project, i++);
        if (!t) return false;
        // One bad record makes the result 0, but the records after it are still read.
        if (!KLTrackViewRead(f, t)) ok = false;
        return true;
      },
      KL_CHUNK_HEADER_SIZE);
  return ok && walked != KL_CHUNK_LIST_ILLEGAL && walked != KL_CHUNK_LIST_READ_ERROR;
}

namespace {
// Declared ahead because the reads are mutually recursive: a track view reads its clip views, and
// the clip view of a group reads the track views inside it. A null cursor makes the search start
// at the track's first clip.
int clipViewRead(FILE* f, KLTrack* track, KLClip** cursor);
} // namespace

int KLTrackViewRead(FILE* f, KLTrack* track)
{
  const long pos = f ? ftell(f) : -1;
  KLChunkHeader h;
  if (pos < 0 || !track || !KLChunkReadHeader(f, &h) || h.size < KL_CHUNK_HEADER_SIZE) return 0;
  const long end = pos + long(h.size);
  long at = pos + long(KL_CHUNK_HEADER_SIZE);
  if (h.size >= kTrackViewFixed) {
    KLTrackView v{};
    uint16_t r[4];
    for (uint16_t& x : r)
      if (!KLReadU16(f, &x)) return 0;
    if (!KLReadU8(f, &v.visible) || !KLReadU8(f, &v.flag)) return 0;
    // The coordinates are signed but travel as unsigned 16-bit values: 65535 comes back as -1.
    v.x = int16_t(r[0]);
    v.y = int16_t(r[1]);
    v.width = int16_t(r[2]);
    v.height = int16_t(r[3]);
    if (hasTrackRecord(track) && views()->setTrack) views()->setTrack(track, &v);
    at = pos + long(kTrackViewFixed);
  }
  KLClip* cursor = nullptr;
  while (end - at >= long(KL_CHUNK_HEADER_SIZE)) {
    KLChunkHeader sub;
    if (fseek(f, at, SEEK_SET) != 0 || !KLChunkReadHeader(f, &sub)) return 0;
    // A size below the header's would keep `at` from moving past the chunk. Each step is computed
    // from the stored size, so it does not matter how far clipViewRead got.
    if (sub.size < KL_CHUNK_HEADER_SIZE || fseek(f, at, SEEK_SET) != 0) return 0;
    if (sub.id == KL_CHUNK_CLIP_VIEW && !clipViewRead(f, track, &cursor)) return 0;
    at += long(sub.size);
  }
  return 1;
}

int KLClipViewRead(FILE* f, KLTrack* track) { return clipViewRead(f, track, nullptr); }

namespace {

int clipViewRead(FILE* f, KLTrack* track, KLClip** cursor)
{
  const long pos = f ? ftell(f) : -1;
  KLChunkHeader h;
  double start;
  if (pos < 0 || !track || !KLChunkReadHeader(f, &h) || h.size < KL_CHUNK_HEADER_SIZE) return 0;
  // Header and start time take 6 + 8 = 14 bytes. A shorter chunk names no clip and is passed over
  // without an error, like one whose start matches no clip.
  if (h.size < 14) return 1;
  if (!KLReadF64(f, &start)) return 0;
  // The first clip starting at `start`. Views come in the order of the
  // track's clips: the search goes on from the clip found last when every
  // clip up to it starts too early to be the one.
  KLClip* clip = track->clips;
  // With the last clip found at 2, a view for 5 goes on from there, while one for 1 or 2 starts
  // again at the head.
  if (cursor && *cursor && (*cursor)->start < start - KL_TIME_EPS) clip = *cursor;
  while (clip && !(std::fabs(clip->start - start) <= KL_TIME_EPS)) clip = clip->next;
  if (!clip) return 1;
  if (cursor) *cursor = clip;

  // Even when nothing can be applied to this clip the rest is read, because a group's inner track
  // views hang on it.
  const bool apply = h.size >= 30 && hasClipRecord(clip) && views()->setClip;
  KLClipView v{};
  uint32_t parts = 0;
  // 30 bytes are the fixed part without its last flag. `parts` records which of the later values
  // the chunk held, so that setClip can tell a stored zero from a missing value.
  if (h.size >= 30) {
    uint16_t r[4], icon;
    uint32_t bits;
    for (uint16_t& x : r)
      if (!KLReadU16(f, &x)) return 0;
    if (!KLReadU32(f, &bits) || !KLReadU16(f, &icon) || !KLReadU8(f, &v.open) ||
        !KLReadU8(f, &v.flag))
      return 0;
    v.x = int16_t(r[0]);
    v.y = int16_t(r[1]);
    v.width = int16_t(r[2]);
    v.height = int16_t(r[3]);
    std::memcpy(&v.value, &bits, 4);
    v.iconMode = int16_t(icon);
  }
  if (h.size >= kClipViewFixed) {
    if (!KLReadU8(f, &v.flag2)) return 0;
    parts |= KL_CLIP_VIEW_FLAG2;
  }
  // After the fixed part: the group's track views, then the time centre and
  // the partner's number, each only when the chunk still holds it.
  int64_t left = int64_t(h.size) - kClipViewFixed;
  KLProject* nested = clip->nested && !clip->linked ? clip->nested : nullptr;
  // `left` is negative for chunks shorter than the fixed part, and then none of the tests below
  // holds. The centre and partner take 12 bytes, so for a clip without a group of its own only a
  // larger rest can include track views; those are stepped over, not applied.
  if (left > int64_t(KL_CHUNK_HEADER_SIZE) && (nested || left > 12)) {
    const long at = ftell(f);
    KLChunkHeader sub;
    if (at < 0 || !KLChunkReadHeader(f, &sub) || fseek(f, at, SEEK_SET) != 0) return 0;
    if (sub.id == KL_CHUNK_TRACK_VIEWS && sub.size >= KL_CHUNK_HEADER_SIZE && sub.size <= left) {
      if (nested && !KLTrackViewsRead(f, nested)) return 0;
      if (fseek(f, at + long(sub.size), SEEK_SET) != 0) return 0;
      left -= sub.size;
    }
  }
  if (left >= 8) {
    if (!KLReadF64(f, &v.centre)) return 0;
    // A centre outside the clip is replaced by its middle: 9 becomes 4 for a clip from 2 to 6.
    // Written as a negation, the test catches NaN as well.
    if (!(v.centre >= clip->start && v.centre <= clip->end)) v.centre = (clip->start + clip->end) / 2;
    parts |= KL_CLIP_VIEW_CENTRE;
  }
  if (left >= 12) {
    if (!KLReadU32(f, &v.partner)) return 0;
    parts |= KL_CLIP_VIEW_PARTNER;
  }
  // Called last, so a read that fails midway changes nothing in this clip's own view.
  if (apply) views()->setClip(clip, &v, parts);
  return 1;
}

} // namespace

// --- whole files ------------------------------------------------------------

int64_t KLTimelineWrite(FILE* f, KLProject* timeline)
{
  if (!timeline) return 0;
  Out o(f);
  // KLProjectFileRead expects this sequence: the project, its track views directly after it, then
  // the timeline view.
  o.sub([timeline](FILE* file) { return KLProjectWrite(timeline, file); });
  if (timeline->tracks) o.sub([timeline](FILE* file) { return KLTrackViewsWrite(timeline, file); });
  if (views()->writeTimelineView)
    o.sub([timeline](FILE* file) { return views()->writeTimelineView(file, timeline); });
  return o.result();
}

int KLProjectFileWrite(FILE* f, KLProject* const* timelines, int count)
{
  if (!f) return 0;
  // A result of 0 ends the writing, and a null entry in the list gives 0 too.
  for (int i = 0; i < count; ++i)
    if (!KLTimelineWrite(f, timelines[i])) return 0;
  if (views()->writeFileTail && !views()->writeFileTail(f)) return 0;
  return 1;
}

int KLProjectFileRead(FILE* f, std::vector<KLProject*>* timelines, std::string* error)
{
  if (!f || !timelines) return 0;
  int result = 1;
  auto fail = [&](const char* text) {
    result = 0;
    if (error) {
      if (!error->empty()) *error += "; ";
      *error += text;
    }
  };
  // Collected apart from *timelines, so links are resolved among the timelines of this file and
  // not with ones the caller already had there.
  std::vector<KLProject*> read;
  for (bool first = true;; first = false) {
    const long pos = ftell(f);
    KLChunkHeader h;
    if (pos < 0) {
      fail(kReadError);
      break;
    }
    if (KLFileRemaining(f) == 0) {
      // An empty file is no project: our writer never leaves one.
      if (first) fail(kIllegal);
      break;
    }
    if (!KLChunkReadHeader(f, &h)) {
      fail(kReadError);
      break;
    }
    // A size of 0, for one, would have the loop read the same chunk for ever.
    if (h.size < KL_CHUNK_HEADER_SIZE) {
      fail(kIllegal);
      break;
    }
    if (fseek(f, pos, SEEK_SET) != 0) {
      fail(kReadError);
      break;
    }
    if (h.id == KL_CHUNK_PROJECT) {
      KLProject* p = KLProjectRead(f);
      if (!p) {
        fail(kNoMemory);
        break;
      }
      read.push_back(p);
      // The view chunks that follow belong to this timeline.
      const long after = pos + long(h.size);
      if (fseek(f, after, SEEK_SET) == 0 && KLChunkPeek(f) == KL_CHUNK_TRACK_VIEWS) {
        KLChunkHeader v;
        const long at = ftell(f);
        KLTrackViewsRead(f, p);
        // The position is set from the chunk's size, wherever the view reader stopped, so that a
        // timeline view after it is found.
        if (fseek(f, at, SEEK_SET) == 0 && KLChunkReadHeader(f, &v) && v.size >= 6)
          fseek(f, at + long(v.size), SEEK_SET);
      }
      if (KLChunkPeek(f) == KL_CHUNK_TIMELINE_VIEW && views()->readTimelineView)
        views()->readTimelineView(f, p);
    } else if (h.id != KL_CHUNK_TRACK_VIEWS && h.id != KL_CHUNK_TIMELINE_VIEW &&
               views()->readChunk) {
      // View chunks met here were applied with their timeline already.
      views()->readChunk(f, h.id);
    }
    // Goes on from the end of this chunk by its own size, whatever the readers consumed. After a
    // project this comes back to its view chunks, which the branch above then skips.
    if (fseek(f, pos + long(h.size), SEEK_SET) != 0) {
      fail(kReadError);
      break;
    }
  }
  // Links wait until all timelines are read, since one may point at a later one. This must precede
  // the error check below, because relink can itself set an error on the timeline.
  for (KLProject* p : read) relink(p, read, p);
  for (KLProject* p : read)
    if (p->errorText[0]) fail(p->errorText);
  // The timelines are handed over even when the result is 0, so the caller must take care of them
  // in that case too.
  timelines->insert(timelines->end(), read.begin(), read.end());
  return result;
}

int KLProjectFileSave(const char* path, KLProject* const* timelines, int count)
{
  KLSafeFile out(path);
  // commit is reached only after the whole file has been written without a failure.
  if (!out.file() || !KLProjectFileWrite(out.file(), timelines, count)) return 0;
  return out.commit();
}

int KLProjectFileLoad(const char* path, std::vector<KLProject*>* timelines, std::string* error)
{
  FILE* f = path ? std::fopen(path, "rb") : nullptr;
  if (!f) {
    if (error) *error = kReadError;
    return 0;
  }
  const int r = KLProjectFileRead(f, timelines, error);
  std::fclose(f);
  return r;
}
