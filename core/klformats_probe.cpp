// Finding the input format of a media file and fetching frames through it:
// the calls into plug-ins of the input format registry.
#include "klinputwanted.h"
#include "klformats.h"

#include "klcore.h"
#include "klproject.h"
#include "core/klinstance.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A kind-5 record: an input-format call by the host.
void prepare(KLInstance* inst)
{
  KLInstanceInit(inst);
  inst->CallContext.Kind = KL_CALL_INPUT_FORMAT;
}

void dropError(KLInstance* inst)
{
  std::free(inst->CallContext.ErrorText);
  inst->CallContext.ErrorText = nullptr;
}

void setMsg(char* msg, int size, const char* text)
{
  if (msg && size > 0) std::snprintf(msg, size_t(size), "%s", text ? text : "");
}

bool hasExt(const KLInputFormatEntry* e, const char* ext)
{
  if (!e->exts) return false;
  for (char** p = e->exts; *p; ++p)
    if (KLStrCmpNoCase(*p, ext) == 0) return true;
  return false;
}

// Gathers the stream types a probe set into the leading slots.
int collectStreams(KLMedia* m)
{
  int n = 0;
  for (int k = 0; k < KL_MEDIA_STREAMS; ++k) {
    int32_t type = m->stream[k].type;
    if (!type) continue;
    m->flags |= uint32_t(type);
    m->stream[k].type = 0;
    m->stream[n++].type = type;
  }
  return n;
}

bool listed(const std::vector<KLInputFormatEntry*>& list, const KLInputFormatEntry* e)
{
  for (const KLInputFormatEntry* t : list)
    if (t == e) return true;
  return false;
}

// Lets one format probe the file; true when it took it, its streams gathered
// into the descriptor and the format remembered there.
bool takes(KLInputFormatEntry* e, KLMedia* media, KLInstance* inst)
{
  media->flags = 0;
  for (KLMediaStream& s : media->stream) s.type = 0;
  if (!e->Probe) return false;
  prepare(inst);
  int ok = e->Probe(inst, media);
  dropError(inst);
  if (!ok) return false;
  int n = collectStreams(media);
  if (media->t0 == media->t2) {
    media->t0 = media->t1 = media->start;
    media->t2 = media->end;
  }
  if (!n) return false;
  media->streams = n;
  std::snprintf(media->format, sizeof media->format, "%s", e->sign ? e->sign : "");
  media->entry = e;
  return true;
}

// Whether the format reads sound alone where its probe found pictures too: a
// sound format that takes a file of pictures by its name would leave them
// unread.
bool leavesPictures(const KLInputFormatEntry* e, uint32_t flags)
{
  return (flags & KL_STREAM_VIDEO) && !e->VideoOpen && e->AudioOpen;
}

// The formats that declare the file's extension are asked first, in registry
// order; then every other one, each probe reading the file itself, so a file
// whose name says nothing (or says something wrong) is still found by what
// it holds. A sound format that takes a file of pictures passes it on; it
// keeps the file only when no format gives more. Formats in
// `skip` (their open of this file failed) are not asked.
KLInputFormatEntry* search(KLInputFormatEntry* first, KLMedia* media, const std::vector<KLInputFormatEntry*>& skip)
{
  if (!media) return nullptr;
  if (media->format[0] && media->flags) {
    KLInputFormatEntry* e = KLInputFormatFind(media->format);
    if (e && !listed(skip, e)) {
      media->entry = e;
      return e;
    }
  }
  char ext[KL_PATH_MAX];
  KLMediaExt(media, ext);
  KLInstance inst;
  KLInputFormatEntry* head = first ? first : KLInputFormatFirst();
  // A descriptor without a file, or with a path of another system (a
  // legacy project's "C:/..."), has no content to offer.
  char full[KL_PATH_MAX] = {};
  const bool content = media->path[0] && KLMediaAttr(media, 0, 0, "fullfname", full, nullptr, nullptr) &&
                       full[0] == '/';
  const int passes = content ? 2 : 1;
  // What the descriptor held, for a search that finds no format.
  KLMedia before;
  KLMediaCopy(&before, media);
  KLMedia part;
  KLInputFormatEntry* partial = nullptr;
  for (int byContent = 0; byContent < passes && KLInputStillWanted(); ++byContent) {
    for (KLInputFormatEntry* e = head; e; e = e->next) {
      if (hasExt(e, ext) == bool(byContent) || listed(skip, e)) continue;
      if (takes(e, media, &inst)) {
        if (!leavesPictures(e, media->flags)) return e;
        if (!partial) {
          partial = e;
          KLMediaCopy(&part, media);
        }
        KLMediaCopy(media, &before);
        continue;
      }
      // A caller that no longer wants the answer (a probe cut short on a
      // long file) gets none: the format that gave up is not the last word,
      // and another must not describe the file from a glance.
      if (!KLInputStillWanted()) break;
    }
  }
  if (partial && KLInputStillWanted()) {
    KLMediaCopy(media, &part);
    return partial;
  }
  KLMediaCopy(media, &before);
  return nullptr;
}

} // namespace

KLInputFormatEntry* KLInputFormatFindByMedia(KLInputFormatEntry* first, KLMedia* media)
{
  return search(first, media, {});
}

int KLInputFormatAttr(KLInputFormatEntry* entry, const char* key, char* text,
                      KLInputFormatEntry** found, intptr_t* value)
{
  if (!key) return 0;
  auto is = [key](const char* name) { return KLStrCmpNoCase(key, name) == 0; };
  int result = 0;
  if (text && entry) {
    const char* src = nullptr;
    bool served = true;
    if (is("name"))
      src = entry->name;
    else if (is("sign"))
      src = entry->sign;
    else if (is("exts"))
      src = entry->fileExts;
    else if (is("ext")) {
      intptr_t index = value ? *value : 0;
      if (index < 0 || index >= entry->extCount - 1) return 0;
      src = entry->exts[index];
    } else
      served = false;
    if (served) {
      std::snprintf(text, KL_PATH_MAX, "%s", src ? src : "");
      result = 1;
    }
  }
  if (found) {
    if (is("next")) {
      *found = entry ? entry->next : KLInputFormatFirst();
      result = 1;
    } else if (is("findbymedia")) {
      KLMedia* media = value ? reinterpret_cast<KLMedia*>(*value) : nullptr;
      *found = KLInputFormatFindByMedia(entry, media);
      result = 1;
    }
  }
  if (value && entry) {
    auto fn = [](auto f) { return reinterpret_cast<intptr_t>(f); };
    bool served = true;
    if (is("ver"))
      *value = intptr_t(entry->version);
    else if (is("flags"))
      *value = intptr_t(entry->flags);
    else if (is("icon"))
      *value = reinterpret_cast<intptr_t>(entry->icon);
    else if (is("probe"))
      *value = fn(entry->Probe);
    else if (is("videoopen"))
      *value = fn(entry->VideoOpen);
    else if (is("videogetframe"))
      *value = fn(entry->VideoGetFrame);
    else if (is("videogetframebuf"))
      *value = fn(entry->VideoGetFrameBuf);
    else if (is("videoclose"))
      *value = fn(entry->VideoClose);
    else if (is("audioopen"))
      *value = fn(entry->AudioOpen);
    else if (is("audiogetsegment"))
      *value = fn(entry->AudioGetSegment);
    else if (is("audioclose"))
      *value = fn(entry->AudioClose);
    else if (is("previewctrl"))
      *value = fn(entry->PreviewCtrl);
    else
      served = false;
    if (served) result = 1;
  }
  return result;
}

KLPicture* KLMediaGetFrame(KLMedia* media, char* msg, int msgSize, double t, int width,
                           int height, double pixelAspect)
{
  setMsg(msg, msgSize, "");
  KLInputFormatEntry* format = media->entry ? media->entry : KLInputFormatFindByMedia(nullptr, media);
  if (!format) {
    setMsg(msg, msgSize,
           media->path[0] ? "Unknown media format" : "Media file name not specified");
    return nullptr;
  }
  // Formats whose open of this file failed: the next search leaves them out,
  // so a format that claimed the file but cannot read it hands it on.
  std::vector<KLInputFormatEntry*> failed;
  while (true) {
    int vs = KLMediaFindStream(media, KL_STREAM_VIDEO);
    if (vs < 0) {
      setMsg(msg, msgSize, "Media doesn't contain video");
      return nullptr;
    }
    // A sound format remembered from before hands a file of pictures on, as
    // one whose open fails.
    const bool casts = format->VideoOpen && format->VideoGetFrame;
    if (leavesPictures(format, media->flags) && failed.empty()) {
      KLMedia kept;
      KLMediaCopy(&kept, media);
      failed.push_back(format);
      media->entry = nullptr;
      media->format[0] = 0;
      if (KLInputFormatEntry* next = search(nullptr, media, failed)) {
        format = next;
        continue;
      }
      KLMediaCopy(media, &kept);
    }
    if (!casts) {
      setMsg(msg, msgSize, "Bad format casting [Open, GetFrame, Close]");
      return nullptr;
    }
    const KLMediaStream& stream = media->stream[vs];
    if (media->digits > 0) {
      double n = media->sqfrom + std::trunc(t * stream.base.timeBase + 0.001);
      if (!(n <= media->sqto)) n = media->sqto; // also catches a NaN
      if (n < media->sqfrom) n = media->sqfrom;
      media->sqcurrent = int32_t(n);
    }
    KLInstance inst;
    prepare(&inst);
    inst.ClipTime = t;
    inst.Width = width;
    inst.Height = height;
    inst.PixelAspect = pixelAspect;
    void* handle = format->VideoOpen(&inst, media);
    if (handle) {
      KLPicture* pic = format->VideoGetFrame(&inst, handle, t);
      if (format->VideoClose) format->VideoClose(&inst, handle);
      if (pic && stream.fields && inst.Services->KLPicLineDouble)
        inst.Services->KLPicLineDouble(pic, stream.fields == 2 ? 1 : 0);
      if (!pic) setMsg(msg, msgSize, inst.CallContext.ErrorText);
      dropError(&inst);
      return pic;
    }
    dropError(&inst);
    failed.push_back(format);
    media->entry = nullptr;
    media->format[0] = 0;
    KLInputFormatEntry* next = search(nullptr, media, failed);
    if (!next) {
      setMsg(msg, msgSize, "Media Open() failed");
      return nullptr;
    }
    format = next;
  }
}

KLProject* KLMediaLoadGeometry(KLMedia* media, char* msg, int msgSize)
{
  setMsg(msg, msgSize, "");
  if (!media || KLMediaFindStream(media, KL_STREAM_GEOMETRY) < 0) return nullptr;
  KLInputFormatEntry* format = media->entry;
  if (!format && media->format[0]) format = KLInputFormatFind(media->format);
  if (!format || !format->Probe || !format->GeoLoad) {
    // Any format that accepts the file and can load geometry. The probes see
    // a copy, so the caller's descriptor keeps what it had.
    format = nullptr;
    for (KLInputFormatEntry* e = KLInputFormatNextActive(nullptr); e && !format; e = KLInputFormatNextActive(e)) {
      if (!e->Probe || !e->GeoLoad) continue;
      KLMedia probe;
      KLMediaCopy(&probe, media);
      KLInstance inst;
      prepare(&inst);
      if (e->Probe(&inst, &probe)) format = e;
      dropError(&inst);
    }
  }
  if (!format) {
    setMsg(msg, msgSize, "Unknown media format");
    return nullptr;
  }
  KLProject* project = KLProjectNew();
  if (!project) return nullptr;
  KLInstance inst;
  prepare(&inst);
  inst.Width = 320;
  inst.Height = 240;
  inst.PixelAspect = 1.0;
  inst.CallContext.Project = project;
  if (!format->GeoLoad(&inst, media)) {
    setMsg(msg, msgSize, inst.CallContext.ErrorText);
    dropError(&inst);
    KLProjectFree(project);
    return nullptr;
  }
  dropError(&inst);
  return project;
}
