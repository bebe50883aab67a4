/*
 * Reads and writes a project as a run of chunks: timelines with their views, then the bin, the
 * preview and the export preset. Parsing fills a KVProjectContent and keeps the bin and preview
 * chunks as raw bytes, which the apply functions later feed to the installed readers, so these
 * must be installed by then. A second route, set up by KVViewRecordsInstall, hangs the same chunks
 * into the core library's own reading and writing through a host's callbacks. Both routes share
 * the installed bin and preview functions.
 */
#include "kvprojectfiles.h"

#include "core/klchunk.h"
#include "core/kloutputpreset.h"
#include "core/klproject.h"
#include "core/klprojectfile.h"

#include <cerrno>
#include <cstring>

// The content owns its timelines, their view settings and the export preset. Code that keeps a
// timeline has to clear its project pointer here first.
KVProjectContent::~KVProjectContent()
{
  for (KVTimelineFile& t : timelines) {
    KLOutputPresetFree(t.view.settings);
    if (t.project) KLProjectFree(t.project);
  }
  KLOutputPresetFree(exportPreset);
}

namespace {

// Linked clips of `group` (nested groups descended) find their timeline by
// number among the others read; a link that would make a timeline show
// itself, even through other timelines, is refused.
void relink(KLProject* group, KLProject* own, const std::vector<KVTimelineFile>& all)
{
  for (KLTrack* t = group->tracks; t; t = t->next)
    for (KLClip* c = t->clips; c; c = c->next) {
      // Only groups held by the clip itself are descended. A linked timeline is an entry of the
      // list and gets its own pass.
      if (!c->linked) {
        if (c->nested) relink(c->nested, own, all);
        continue;
      }
      if (c->nested || !c->linkedNumber) continue;
      for (const KVTimelineFile& other : all) {
        KLProject* p = other.project;
        if (p == own || p->number != c->linkedNumber) continue;
        // If A already shows B, then B's link back to A is refused, since A contains B. Links are
        // set as the passes go, so of two such links the one met first holds. The search ends
        // here, even if another timeline has the same number.
        if (KLProjectContains(p, group)) break;
        c->nested = p;
        p->flags |= KL_PROJECT_SHARED;
        break;
      }
    }
}

// With errno at zero the failure lies in the data and not in the system. Callers therefore clear
// errno before the steps they want told apart.
const char* systemError()
{
  return errno ? std::strerror(errno) : "Illegal format";
}

} // namespace

namespace {
// Installed by the owners of the preview and the bin. A null pointer means that the chunk is
// neither written nor applied.
int (*g_previewWrite)(FILE*) = nullptr;
int (*g_previewRead)(FILE*) = nullptr;
int (*g_binWrite)(FILE*) = nullptr;
int (*g_binRead)(FILE*) = nullptr;

int applyChunk(const std::vector<uint8_t>& chunk, int (*read)(FILE*))
{
  if (chunk.empty() || !read) return 0;
  // A real file: readers measure what is left with the file's size, which a
  // memory stream has not.
  FILE* f = std::tmpfile();
  if (!f) return 0;
  // The rewind is needed because the reader expects to begin at the chunk's header, which is part
  // of the stored bytes.
  if (std::fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size() || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    return 0;
  }
  const int ok = read(f);
  std::fclose(f);
  return ok;
}
} // namespace

int KVPreviewStateApply(const std::vector<uint8_t>& chunk) { return applyChunk(chunk, g_previewRead); }

int KVBinStateApply(const std::vector<uint8_t>& chunk) { return applyChunk(chunk, g_binRead); }

void KVBinStateInstall(int (*write)(FILE* f), int (*read)(FILE* f))
{
  g_binWrite = write;
  g_binRead = read;
}

void KVPreviewStateInstall(int (*write)(FILE* f), int (*read)(FILE* f))
{
  g_previewWrite = write;
  g_previewRead = read;
}

int KVProjectFileParse(FILE* f, KVProjectContent* out)
{
  if (!f || !out) return 0;
  errno = 0;
  bool anyChunk = false;
  for (;;) {
    // Start of the chunk. All positions below are counted from it, so a reader that stops early or
    // runs too far does not disturb the next chunk.
    const long pos = ftell(f);
    if (pos < 0) {
      out->error = systemError();
      return 0;
    }
    KLChunkHeader h;
    if (!KLChunkReadHeader(f, &h)) {
      // A header cut short by the end of the file ends the project, but a
      // file without one whole chunk is none: our writer never leaves such a
      // file, and taking it would empty the window.
      if (feof(f) && !ferror(f) && anyChunk) break;
      if (!ferror(f)) errno = 0;
      out->error = systemError();
      return 0;
    }
    anyChunk = true;
    // A size below the header's own would keep the loop from getting past this chunk. The seek
    // puts the header back in front of the readers.
    if (h.size < KL_CHUNK_HEADER_SIZE || fseek(f, pos, SEEK_SET) != 0) {
      out->error = systemError();
      return 0;
    }
    // A chunk reaching past the end of the file was cut short.
    const int64_t left = KLFileRemaining(f);
    // A chunk that claims 500 bytes with 300 left is refused. A negative remainder means the
    // length is unknown, and the test is skipped.
    if (left >= 0 && int64_t(h.size) > left) {
      out->error = systemError();
      return 0;
    }
    switch (h.id) {
    case KL_CHUNK_PROJECT: {
      KLProject* p = KLProjectRead(f);
      if (!p) break;
      if (p->errorText[0]) out->projectErrors = true;
      KVTimelineFile t;
      t.project = p;
      if (fseek(f, pos + long(h.size), SEEK_SET) == 0) {
        if (KLChunkPeek(f) == KL_CHUNK_TRACK_VIEWS) {
          // The track views are skipped by the size in their header, whatever their reader
          // consumed, so that the view chunk behind them is found.
          const long at = ftell(f);
          KLTrackViewsRead(f, p);
          KLChunkHeader v;
          if (at >= 0 && fseek(f, at, SEEK_SET) == 0 && KLChunkReadHeader(f, &v) && v.size >= 6)
            fseek(f, at + long(v.size), SEEK_SET);
        }
        if (KLChunkPeek(f) == KV_CHUNK_VIEW) {
          // A damaged view keeps what it read; the top level goes on.
          t.hasView = true;
          KVViewChunkRead(f, &t.view);
        }
      }
      out->timelines.push_back(t);
      break;
    }
    case KL_CHUNK_PREVIEW:
      out->previewState.resize(h.size);
      // A short read leaves the state empty, and applying an empty state returns 0 without calling
      // the reader.
      if (std::fread(out->previewState.data(), 1, h.size, f) != h.size) out->previewState.clear();
      break;
    case KL_CHUNK_BROWSER:
      out->binState.resize(h.size);
      if (std::fread(out->binState.data(), 1, h.size, f) != h.size) out->binState.clear();
      break;
    case KL_CHUNK_OUTPUT_PRESET:
      // A later preset replaces an earlier one, which is freed first.
      KLOutputPresetFree(out->exportPreset);
      out->exportPreset = KLOutputPresetRead(f, nullptr);
      out->hasPreset = true;
      break;
    default:
      break;
    }
    // After a project this goes back to the end of the project chunk itself. Its track views and
    // view, already read, then come round again as chunks of their own and are passed over.
    if (fseek(f, pos + long(h.size), SEEK_SET) != 0) {
      out->error = systemError();
      return 0;
    }
  }
  // Links wait until the whole file is read, as a clip may point to a timeline that comes later in
  // it.
  for (const KVTimelineFile& t : out->timelines) relink(t.project, t.project, out->timelines);
  // The content counts as complete even when a project reported errors. The result is then 0 with
  // complete set, which tells this case from a broken file.
  out->complete = true;
  return out->projectErrors ? 0 : 1;
}

// Stops at the first part that fails and returns 0; what was written until then stays in the file.
// A part that is not installed or not given is no failure.
int KVProjectFileWrite(FILE* f, const std::vector<KVTimelineOut>& timelines, const KLOutputPreset* exportPreset)
{
  if (!f) return 0;
  int result = 1;
  for (const KVTimelineOut& t : timelines) {
    const bool project = KLProjectWrite(t.project, f) == 1;
    if (project && t.project->tracks) KLTrackViewsWrite(t.project, f);
    const bool view = project && KVViewChunkWrite(f, t.view, t.settings) == 1;
    if (!view) {
      result = 0;
      break;
    }
  }
  if (result && g_binWrite && !g_binWrite(f)) result = 0;
  if (result && g_previewWrite && !g_previewWrite(f)) result = 0;
  if (result && exportPreset && !KLOutputPresetWrite(f, exportPreset)) result = 0;
  return result;
}

namespace {

KVViewHost g_host{};

int64_t writeTimelineView(FILE* f, const KLProject* timeline)
{
  KVViewState view;
  const KLOutputPreset* settings = nullptr;
  // A timeline the host knows no view of still gets a view chunk, filled with the defaults.
  if (!g_host.viewOf || !g_host.viewOf(timeline, &view, &settings)) view = KVViewState{};
  return KVViewChunkWrite(f, view, settings);
}

int readTimelineView(FILE* f, KLProject* timeline)
{
  KVViewState view;
  const int ok = KVViewChunkRead(f, &view);
  // The settings are freed right after this call, so a host that wants to keep them must copy them
  // or take them out of the view.
  if (g_host.applyView) g_host.applyView(timeline, &view);
  KLOutputPresetFree(view.settings);
  return ok;
}

// With a null file nothing is written and the sizes are added up: parts of 200, 300 and 100 bytes
// give 600. With a file the result is 1, or 0 at the first part that fails.
int64_t writeFileTail(FILE* f)
{
  int64_t size = 0;
  if (g_binWrite) {
    const int r = g_binWrite(f);
    if (f && !r) return 0;
    size += f ? 0 : r;
  }
  if (g_previewWrite) {
    const int r = g_previewWrite(f);
    if (f && !r) return 0;
    size += f ? 0 : r;
  }
  const KLOutputPreset* preset = g_host.exportPreset ? g_host.exportPreset() : nullptr;
  if (preset) {
    const uint32_t r = KLOutputPresetWrite(f, preset);
    if (f && !r) return 0;
    size += f ? 0 : r;
  }
  return f ? 1 : size;
}

void readChunk(FILE* f, uint16_t id)
{
  if (id == KL_CHUNK_PREVIEW) {
    if (g_previewRead) g_previewRead(f);
    return;
  }
  if (id == KL_CHUNK_BROWSER) {
    if (g_binRead) g_binRead(f);
    return;
  }
  if (id != KL_CHUNK_OUTPUT_PRESET || !g_host.setExportPreset) return;
  // The preset is not freed here; the host receives it as read.
  g_host.setExportPreset(KLOutputPresetRead(f, nullptr));
}

} // namespace

void KVViewRecordsInstall(const KVViewHost* host)
{
  g_host = host ? *host : KVViewHost{};
  // Starts from the records in force and replaces four of them, so the others stay installed. A
  // null host takes these four out again.
  KLViewRecords views = KLViewRecordsInForce();
  views.writeTimelineView = host ? writeTimelineView : nullptr;
  views.readTimelineView = host ? readTimelineView : nullptr;
  views.writeFileTail = host ? writeFileTail : nullptr;
  views.readChunk = host ? readChunk : nullptr;
  KLViewRecordsInstall(&views);
}
