// The media sources: Media Source (host "Kelmora"), Video Source and Audio
// Source (host "Tavrin"), of which every media clip is an instance. They read
// media through the input format that the host's registry names for the file
// and share each open file between all clips of that file name.
#include "slowmotion.h"
#include "sources.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

// Ids of the effects' fields. A declaration sends the address of a member inside its script text
// and the script stores the new id there, so the parameter calls further down mean nothing until a
// declaration has run.
SourceFields sourceFields;

namespace {

#include "icons/media.xpm"

const char* const kContext = "TRSource";

struct SourceLabels {
  const char* mediaDescription;
  const char* videoDescription;
  const char* audioDescription;
  const char* resolutionItems[2];
} labels;

// The texts are null pointers until this runs, so both kinds of declaration call it before they
// send or translate a text. A second call stores the same literals again.
void Source_Labels()
{
  labels = {
    "This effect is one of the most frequently used. It imports specified media into your project. ",
    "Imports specified video file into your project. You optionally can turn on interpolation for the file or "
    "change rescale mode to meet the requirements of the current project. ",
    "Imports specified audio file into your project. You optionally can set volume levels for separate channels "
    "(if file is stereo) or master volume. ",
    {"Resize to current resolution", "Resize proportionally to fit"},
  };
}

// --- the list of open media files ----------------------------------------------

std::mutex listMutex;
// Head of a doubly linked list with the newest record in front. The head, the links, the counters
// and the out flags change only under listMutex.
MediaFileRecord* listHead = nullptr;
int listCount = 0;

const char* const kCritical = "*** Critical! user counter is incorrect! ***";

// Names are compared byte for byte, so two spellings of one path make two records. As with the
// other helpers ending in Locked, the caller already holds listMutex.
MediaFileRecord* findLocked(const char* name)
{
  for (MediaFileRecord* r = listHead; r; r = r->next)
    if (std::strcmp(r->name, name) == 0) return r;
  return nullptr;
}

// Compares addresses and reads nothing through rec, so it can be asked about a user value whose
// record has long been deleted.
bool listedLocked(const MediaFileRecord* rec)
{
  for (const MediaFileRecord* r = listHead; r; r = r->next)
    if (r == rec) return true;
  return false;
}

// Takes the record off the list but frees nothing. The record must be listed, since a missing
// previous link is taken to mean that it is the head.
void unlinkLocked(MediaFileRecord* rec)
{
  if (rec->previous) rec->previous->next = rec->next;
  else listHead = rec->next;
  if (rec->next) rec->next->previous = rec->previous;
  rec->next = rec->previous = nullptr;
  --listCount;
}

// Frees what the record holds; outside the list lock, since the format's
// close callbacks are the format's own code.
void destroy(KLInstance* inst, MediaFileRecord* rec)
{
  // Null is accepted so that callers can pass on the result of releaseLocked without a test of
  // their own.
  if (!rec) return;
  if (rec->frame) inst->Services->KLPicFree(rec->frame);
  if (rec->video && rec->VideoClose) rec->VideoClose(inst, rec->video);
  if (rec->audio && rec->AudioClose) rec->AudioClose(inst, rec->audio);
  // Each spare owns a handle and perhaps a picture. The record is destroyed only when its pins are
  // 0, so readers that were lent out are back here by now.
  for (SourceReader& r : rec->spareVideo) {
    if (r.frame) inst->Services->KLPicFree(r.frame);
    if (rec->VideoClose) rec->VideoClose(inst, r.handle);
  }
  for (SourceReader& r : rec->spareAudio)
    if (rec->AudioClose) rec->AudioClose(inst, r.handle);
  delete rec;
}

// Gives up one clip reference; the record to destroy once the lock is left,
// or null. A record that is not listed counts as one whose counter is
// already 0: the host handed back a user value that holds no reference.
MediaFileRecord* releaseLocked(KLInstance* inst, MediaFileRecord* rec)
{
  // The list test has to come first, because the counter of a record that is not listed may lie in
  // freed memory.
  if (!listedLocked(rec) || rec->references == 0) {
    inst->Services->KLSetLocalError(inst, kCritical);
    return nullptr;
  }
  // With two clips on one file the first release takes the counter from 2 to 1 and the record
  // stays; the second takes it to 0 and goes on to unlink it.
  if (--rec->references) return nullptr;
  // Unlinked even while renders still pin it: a later lookup of the name then starts a new record,
  // while the pinned one stays valid for the renders that point to it.
  unlinkLocked(rec);
  return rec->pins ? nullptr : rec; // the last render in flight destroys it
}

// Stays true while the handle is lent out, because lending sets the out flag and leaves the
// pointer in the record.
bool hasHandle(const MediaFileRecord* r, SourceKind kind) { return kind == SourceKind::Video ? r->video : r->audio; }

// Lends the record's own handle along with the format's functions. For video the picture is lent
// too: both sides hold the same pointer until SourceDone writes the render's one back.
void takeHandles(SourceFile* f, MediaFileRecord* r, SourceKind kind)
{
  if (kind == SourceKind::Video) {
    f->handle = r->video;
    f->VideoGetFrame = r->VideoGetFrame;
    f->VideoGetFrameBuf = r->VideoGetFrameBuf;
    f->VideoClose = r->VideoClose;
    f->frame = r->frame;
  } else {
    f->handle = r->audio;
    f->AudioGetSegment = r->AudioGetSegment;
    f->AudioClose = r->AudioClose;
  }
}

bool& outFlag(MediaFileRecord* r, SourceKind kind) { return kind == SourceKind::Video ? r->videoOut : r->audioOut; }

std::vector<SourceReader>& spares(MediaFileRecord* r, SourceKind kind)
{
  return kind == SourceKind::Video ? r->spareVideo : r->spareAudio;
}

// Hands the record's own handle, or a spare, to the render; false when all
// are out.
bool takeReaderLocked(MediaFileRecord* r, SourceKind kind, SourceFile* f)
{
  // A reader serves one render at a time. The record's own handle goes first, then the spares, the
  // last returned one before the others.
  std::vector<SourceReader>& free = spares(r, kind);
  bool& out = outFlag(r, kind);
  if (out && free.empty()) return false;
  // Done for a spare as well, since it uses the same format functions as the record's own handle;
  // only the handle and the picture are then replaced.
  takeHandles(f, r, kind);
  if (!out) {
    out = true;
    return true;
  }
  f->handle = free.back().handle;
  f->frame = free.back().frame;
  // Tells SourceDone to put the reader back among the spares instead of clearing the record's out
  // flag.
  f->spare = true;
  free.pop_back();
  return true;
}

void setUserValue(KLInstance* inst, MediaFileRecord* rec)
{
  inst->Services->KLUserDataSet(inst, reinterpret_cast<intptr_t>(rec));
}

} // namespace

int MediaFileCount()
{
  std::lock_guard<std::mutex> lock(listMutex);
  return listCount;
}

// The returned pointer carries neither a reference nor a pin, so it is good only while some clip
// or render keeps the record.
MediaFileRecord* MediaFileFind(const char* name)
{
  std::lock_guard<std::mutex> lock(listMutex);
  return findLocked(name);
}

// The host's user-value services take the model lock, and the host may call
// into this module with that lock held: they are never called with the list
// lock held.
bool SourceAcquire(KLInstance* inst, const char* name, SourceKind kind, SourceFile* file)
{
  auto* held = reinterpret_cast<MediaFileRecord*>(inst->Services->KLUserDataGet(inst));
  // A record that loses its last reference is carried out of the locked block in this variable,
  // because destroy must run without the lock.
  MediaFileRecord* dropped = nullptr;
  MediaFileRecord* found = nullptr;
  bool drop = false, adopt = false;
  file->kind = kind;
  {
    std::lock_guard<std::mutex> lock(listMutex);
    // listedLocked guards the name comparison: the name may be read only once the record is known
    // to be on the list.
    if (held && (!listedLocked(held) || std::strcmp(held->name, name) != 0)) {
      drop = true;
      dropped = releaseLocked(inst, held);
    } else if (held && hasHandle(held, kind)) {
      // The usual case: the clip's own record has what is needed, so neither its reference nor the
      // host's user value changes.
      found = held;
    } else if (held && kind == SourceKind::Audio) {
      // The sound render gives up a record of the right name that has no
      // sound open; the video render keeps it and registers its handle there.
      drop = true;
      dropped = releaseLocked(inst, held);
    }
    if (!found) {
      // Another clip may have the same file open. This also runs after the clip's own record was
      // given up, so it can find that very record again if others still refer to it.
      MediaFileRecord* r = findLocked(name);
      if (r && hasHandle(r, kind)) found = r;
    }
    // When the readers are all out the call fails although the file is open. The caller then opens
    // a handle of its own, which SourceRegister keeps as a further spare.
    if (found && !takeReaderLocked(found, kind, file)) found = nullptr;
    if (found) {
      // The clip needs a new reference unless it still has one on this record. If a clip moves
      // from file A with 1 reference to file B with 2, A falls to 0 and is destroyed, B rises to
      // 3, and the user value is set to B.
      if (found != held || drop) {
        ++found->references;
        adopt = true;
      }
      // A reference belongs to a clip, a pin to a render. The pin keeps the record alive until
      // SourceDone, even if the clip is deleted in the middle of the render.
      ++found->pins;
      file->record = found;
    }
  }
  // Clears the user value before the old record is destroyed, so that the clip does not keep a
  // pointer to it. When a record is adopted, the write below replaces the value instead.
  if (drop && !adopt) setUserValue(inst, nullptr);
  destroy(inst, dropped);
  if (adopt) setUserValue(inst, found);
  return found != nullptr;
}

// Ends a render that wants to keep its reader. A handle this render opened moves into the record
// of that name, which is made if there is none, and the clip gets a reference to it. A borrowed
// reader is simply returned.
void SourceRegister(KLInstance* inst, const char* name, SourceKind kind, SourceFile* file)
{
  if (!file->opened) {
    SourceDone(inst, file);
    return;
  }
  auto* held = reinterpret_cast<MediaFileRecord*>(inst->Services->KLUserDataGet(inst));
  MediaFileRecord* rec = nullptr;
  MediaFileRecord* dropped = nullptr;
  KLPicture* spare = nullptr;
  bool stored = false, adopt = false, drop = false;
  {
    std::lock_guard<std::mutex> lock(listMutex);
    // Looked up anew, since another render may have registered the same file after SourceAcquire
    // let go of the lock.
    rec = findLocked(name);
    if (!rec && (rec = new (std::nothrow) MediaFileRecord{})) {
      std::snprintf(rec->name, sizeof rec->name, "%s", name);
      rec->next = listHead;
      if (listHead) listHead->previous = rec;
      listHead = rec;
      ++listCount;
    }
    if (rec && hasHandle(rec, kind)) {
      stored = true;
      // The record already has a handle of this kind, so this one becomes a spare and takes its
      // picture along. Clearing the file's pointer leaves the picture with one owner.
      spares(rec, kind).push_back({file->handle, file->frame});
      file->frame = nullptr;
    } else if (rec) {
      stored = true;
      if (kind == SourceKind::Video) {
        rec->video = file->handle;
        rec->VideoGetFrame = file->VideoGetFrame;
        rec->VideoGetFrameBuf = file->VideoGetFrameBuf;
        rec->VideoClose = file->VideoClose;
        if (!rec->frame) {
          rec->frame = file->frame;
          file->frame = nullptr;
        } else {
          spare = file->frame; // the record keeps the picture it has
          file->frame = nullptr;
        }
      } else {
        rec->audio = file->handle;
        rec->AudioGetSegment = file->AudioGetSegment;
        rec->AudioClose = file->AudioClose;
      }
    }
    // Moves the clip's reference to the record that now holds its reader. Nothing changes if the
    // clip already refers to it, as when a video handle joins a record made by the sound render.
    if (rec && rec != held) {
      if (held) {
        drop = true;
        dropped = releaseLocked(inst, held);
      }
      ++rec->references;
      adopt = true;
    }
  }
  if (drop && !adopt) setUserValue(inst, nullptr);
  destroy(inst, dropped);
  if (adopt) setUserValue(inst, rec);
  if (spare) inst->Services->KLPicFree(spare);
  // Ownership has passed to the record, so SourceDone must not close the handle. If no record
  // could be allocated the flag stays set and SourceDone closes it.
  if (stored) file->opened = false;
  SourceDone(inst, file);
}

// Ends a render's use of a reader in one of two ways: a handle the render opened and still owns is
// closed, a borrowed one goes back to its record. With neither, it only clears the fields, so a
// second call does no harm.
void SourceDone(KLInstance* inst, SourceFile* file)
{
  if (file->opened) {
    if (file->frame) inst->Services->KLPicFree(file->frame);
    if (file->handle) {
      KLMediaCloseFunc close = file->VideoClose ? file->VideoClose : file->AudioClose;
      if (close) close(inst, file->handle);
    }
    file->opened = false;
  }
  MediaFileRecord* dead = nullptr;
  if (MediaFileRecord* rec = file->record) {
    file->record = nullptr;
    std::lock_guard<std::mutex> lock(listMutex);
    if (file->spare) {
      spares(rec, file->kind).push_back({file->handle, file->frame});
    } else {
      outFlag(rec, file->kind) = false;
      // The render may have freed the lent picture and made one of another size. The record has to
      // take over the current pointer, or it would go on pointing at the freed one.
      if (file->kind == SourceKind::Video) rec->frame = file->frame;
    }
    // The clip gave up the record during the render and this was the last pin, so no one else can
    // reach it. It is destroyed below, after the lock is left.
    if (--rec->pins == 0 && rec->references == 0) dead = rec;
  }
  file->spare = false;
  file->frame = nullptr;
  file->handle = nullptr;
  destroy(inst, dead);
}

// --- properties ------------------------------------------------------------------

int SourceTrunc(double v)
{
  // NaN is the one value that differs from itself. It and values beyond the int range are settled
  // first, because converting them to int is undefined in C++. Otherwise the fraction is cut
  // toward zero: 2.9 gives 2 and -2.9 gives -2.
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return int(v);
}

// The fallback stands in only when the host does not answer. A property stored as 0 comes back as
// 0, so callers that cannot use 0 have to test for it.
int32_t SourcePropInt(KLInstance* inst, KLMedia* media, int stream, const char* key, int32_t fallback)
{
  int32_t v = 0;
  return inst->Services->KLMediaProp(inst, media, stream, 0, key, nullptr, nullptr, &v) ? v : fallback;
}

double SourcePropReal(KLInstance* inst, KLMedia* media, int stream, const char* key, double fallback)
{
  double v = 0;
  return inst->Services->KLMediaProp(inst, media, stream, 0, key, nullptr, &v, nullptr) ? v : fallback;
}

// The buffer must hold kSourceText bytes, since the last of them is always written to end the
// text. A property the host does not answer gives an empty text.
void SourcePropText(KLInstance* inst, KLMedia* media, int stream, const char* key, char* text)
{
  text[0] = 0;
  if (!inst->Services->KLMediaProp(inst, media, stream, 0, key, text, nullptr, nullptr)) text[0] = 0;
  text[kSourceText - 1] = 0;
}

SourceStreams SourceFindStreams(KLInstance* inst, KLMedia* media)
{
  SourceStreams s;
  // Looks at the first four streams. The loop does not stop at a match, so the last stream of a
  // type wins: audio, video, audio gives video 1 and audio 2.
  for (int k = 0; k < 4; ++k) {
    int32_t type = 0;
    if (!inst->Services->KLMediaProp(inst, media, k, 0, "streamtype", nullptr, nullptr, &type)) continue;
    if (type == 1) s.video = k;
    else if (type == 2) s.audio = k;
  }
  return s;
}

void SourceNoFormat(KLInstance* inst, KLMedia* media)
{
  char name[kSourceText];
  SourcePropText(inst, media, 0, "p/n.e", name);
  inst->Services->KLSetLocalError(inst, name[0] ? "Unknown format" : "Media file name not specified");
}

namespace {

// --- declarations ----------------------------------------------------------------

const auto addr = [](auto p) { return KL_ADDR(p); };

// The script assigns through the address, and callers pass the id by value to plainItem in the
// very next statement. The declarations therefore count on the script having run when ScriptPrintf
// returns.
void mediaSourceField(KLInstance* inst, int* id, const char* type, const char* name, const char* label,
                      const char* flags)
{
  ScriptPrintf(inst, "*((int *)" KL_PTR ") = KLDataFieldAdd( &obj.df, \"%s\", \"%s\", \"%s\", %s );", addr(id), type,
               name, label, flags);
}

// The text is placed between quotes in the script as it is, so it must not contain a quote itself.
// The id is the value the parameter takes when the item is picked.
void plainItem(KLInstance* inst, int field, const char* text, unsigned id)
{
  ScriptPrintf(inst, "DataFieldSelItemAddById( &obj.df, %d, \"%s\", 0x%X );", field, text, id);
}

} // namespace

int MediaSource_Declare(KLInstance* inst)
{
  if (!HostIs(inst, "Kelmora")) return 0;
  Source_Labels();
  SourceFields& f = sourceFields;
  // The script builds obj over many separate sends: this statement that declares it must come
  // first and EffectAdd last, after the fields have been added.
  ScriptPrintf(inst, "KLEffect obj; obj.Name = \"%s\"; obj.Sign = \"%s\"; obj.Version = 0x%X;", "Sources/Media Source",
               "Media Source KL2 native", 10u);
  ScriptPrintf(inst, "obj.Description = " KL_PTR ";", addr(labels.mediaDescription));
  ScriptPrintf(inst, "obj.Icon = KLPicFromXPM( " KL_PTR " );", addr(media_xpm));
  ScriptPrintf(inst, "obj.DefaultIconMode = \"One+Saw\";");
  ScriptPrintf(inst, "obj.InitFunction = " KL_PTR ";", addr(&MediaSource_Init));
  ScriptPrintf(inst, "obj.RenderVideoFunction = " KL_PTR ";", addr(&MediaSource_RenderVideo));
  ScriptPrintf(inst, "obj.RenderAudioFunction = " KL_PTR ";", addr(&MediaSource_RenderAudio));
  ScriptPrintf(inst, "obj.Probe = " KL_PTR ";", addr(&MediaSource_Probe));
  ScriptPrintf(inst, "obj.InitByMedia = " KL_PTR ";", addr(&MediaSource_InitByMedia));
  ScriptPrintf(inst, "obj.OnDialogOpen = " KL_PTR ";", addr(&MediaSource_DialogOpen));
  ScriptPrintf(inst, "obj.OnDialogItemEdit = " KL_PTR ";", addr(&Source_DialogItemEdit));
  ScriptPrintf(inst, "obj.DeleteUserData = " KL_PTR ";", addr(&Source_DeleteUserData));
  mediaSourceField(inst, &f.media, "Media", "Media", "Media file", "KLdfMediaVideo|KLdfMediaAudio");
  mediaSourceField(inst, &f.type, "Selector", "Type", "Type", "KLdfNone");
  // These ids are the values the render tests: 1 is the sound-only type that makes
  // SourceRenderVideo return -1, and 0 and 2 both show video.
  plainItem(inst, f.type, "Video", 0);
  plainItem(inst, f.type, "Audio", 1);
  plainItem(inst, f.type, "Video+Audio", 2);
  mediaSourceField(inst, &f.alignment, "Selector", "Alignment", "Alignment", "KLdfNone");
  plainItem(inst, f.alignment, "Left", 0);
  plainItem(inst, f.alignment, "Right", 1);
  plainItem(inst, f.alignment, "Fit", 2);
  mediaSourceField(inst, &f.loop, "Bool", "Loop", "Loop", "KLdfNone");
  mediaSourceField(inst, &f.interpolation, "Selector", "Interpolation", "Video frames interpolation", "KLdfNone");
  plainItem(inst, f.interpolation, "None (nearest frame)", 0);
  plainItem(inst, f.interpolation, "Mixing neighbour frames", 1);
  mediaSourceField(inst, &f.resolution, "Selector", "Resolution", "Resolution", "KLdfNone");
  plainItem(inst, f.resolution, labels.resolutionItems[0], 0);
  plainItem(inst, f.resolution, labels.resolutionItems[1], 1);
  ScriptPrintf(inst, "EffectAdd( obj );");
  return 1;
}

namespace {

// The Tavrin declarations: Video Source and Audio Source send the same fields
// with different flags and help texts.
void tavrinSource(KLInstance* inst, bool video)
{
  Source_Labels();
  SourceFields& f = sourceFields;
  // Translated texts travel as addresses that the script reads as word strings, unlike the field
  // names, which are written into the script itself.
  const auto tr = [inst](const char* text) { return addr(inst->Services->KLTranslate(inst, kContext, text)); };
  const auto field = [&](int* id, const char* type, const char* name, const char* label, const char* flags) {
    ScriptPrintf(inst, "*((int *)" KL_PTR ") = KLDataFieldAdd( &obj.df, \"%s\", \"%s\", (word *)" KL_PTR ", %s );",
                 addr(id), type, name, tr(label), flags);
  };
  const auto plainField = [&](int* id, const char* type, const char* name, const char* flags) {
    ScriptPrintf(inst, "*((int *)" KL_PTR ") = KLDataFieldAdd( &obj.df, \"%s\", \"%s\", \"%s\", %s );", addr(id), type,
                 name, name, flags);
  };
  const auto item = [&](int id, const char* text, unsigned value) {
    ScriptPrintf(inst, "DataFieldSelItemAddById( &obj.df, %d, (word *)" KL_PTR ", 0x%X );", id, tr(text), value);
  };
  const auto help = [&](int id, const char* text) {
    ScriptPrintf(inst, "KLDataFieldHelpbyId( &obj.df, %d, (word *)" KL_PTR " );", id, tr(text));
  };
  const char* hide = "KLdfHide";
  if (video)
    ScriptPrintf(inst, "KLEffect obj; obj.Name = \"%s\"; obj.Sign = \"%s\"; obj.Version = 0x%X;",
                 "Sources/Video Source", "TR5 VideoSource [qox]", 1u);
  else
    ScriptPrintf(inst, "KLEffect obj; obj.Name = \"%s\"; obj.Sign = \"%s\"; obj.Version = 0x%X;",
                 "Sources/Audio Source", "TR5 AudioSource [qox]", 1u);
  ScriptPrintf(inst, "obj.DescriptionW = (word *)" KL_PTR ";",
               tr(video ? labels.videoDescription : labels.audioDescription));
  ScriptPrintf(inst, "obj.Icon = KLPicFromXPM( " KL_PTR " );", addr(media_xpm));
  if (video) {
    ScriptPrintf(inst, "obj.InitFunction = " KL_PTR ";", addr(&VideoSource_Init));
    ScriptPrintf(inst, "obj.RenderVideoFunctionRT = " KL_PTR ";", addr(&VideoSource_RenderVideoRT));
    ScriptPrintf(inst, "obj.Probe = " KL_PTR ";", addr(&VideoSource_Probe));
    ScriptPrintf(inst, "obj.InitByMedia = " KL_PTR ";", addr(&VideoSource_InitByMedia));
  } else {
    ScriptPrintf(inst, "obj.InitFunction = " KL_PTR ";", addr(&AudioSource_Init));
    ScriptPrintf(inst, "obj.RenderAudioFunction = " KL_PTR ";", addr(&AudioSource_RenderAudio));
    ScriptPrintf(inst, "obj.Probe = " KL_PTR ";", addr(&AudioSource_Probe));
    ScriptPrintf(inst, "obj.InitByMedia = " KL_PTR ";", addr(&AudioSource_InitByMedia));
    ScriptPrintf(inst, "obj.OnDialogOpen = " KL_PTR ";", addr(&AudioSource_DialogOpen));
  }
  ScriptPrintf(inst, "obj.OnDialogItemEdit = " KL_PTR ";", addr(&Source_DialogItemEdit));
  ScriptPrintf(inst, "obj.Trim = " KL_PTR ";", addr(&Source_Trim));
  ScriptPrintf(inst, "obj.DeleteUserData = " KL_PTR ";", addr(&Source_DeleteUserData));

  // Video Source and Audio Source store their ids in the one sourceFields, and the shared
  // callbacks read them for both. The six fields from media to resolution are declared for both in
  // the same order, hidden where they have no use; keep that order when changing either.
  field(&f.media, "Media", "Media", "Media file", video ? "KLdfMediaVideo" : "KLdfMediaAudio");
  help(f.media, video ? "Defines the media file on the disk from which the video comes from.\nYou can also set I/O "
                        "points and fields mode for the file, or replace the file with another one."
                      : "Defines the media file on the disk from which the audio comes from.\nYou can also set I/O "
                        "points for the file, or replace the file with another one.");
  // Hidden for both effects, as the Init and InitByMedia functions set it: 0 for Video Source and
  // 1 for Audio Source.
  plainField(&f.type, "Selector", "Type", hide);
  plainItem(inst, f.type, "Video", 0);
  plainItem(inst, f.type, "Audio", 1);
  plainItem(inst, f.type, "Video+Audio", 2);
  field(&f.alignment, "Selector", "Alignment", "Length control", video ? "KLdfNone" : hide);
  if (video)
    help(f.alignment, "Defines how the media clip's length will be treated on the timeline.\nI/O points Trimming fixes "
                      "the length of the clip, while Fitting gives you ability\nto resize media clip and thus change "
                      "its internal framerate (SlowMo).");
  item(f.alignment, "Trimming (I/O points)", 0);
  item(f.alignment, "Fitting (freely resizable)", 2);
  plainField(&f.loop, "Bool", "Loop", hide);
  if (video) {
    field(&f.interpolation, "Selector", "Interpolation", "Interpolation", "KLdfNone");
    help(f.interpolation, "Defines how video frames are interpolated when timeline needs aliquant frame number.");
    item(f.interpolation, "None (nearest frame)", 0);
    item(f.interpolation, "Mixing neighbour frames", 1);
    // The id is 3, not 2, and the render tests for it; there it is turned into mode 1 of the
    // engine.
    item(f.interpolation, "SlowMotion Vector method", 3);
  } else {
    plainField(&f.interpolation, "Bool", "Interpolation", hide);
  }
  field(&f.resolution, "Selector", "Resolution", "Resolution", video ? "KLdfNone" : hide);
  if (video) help(f.resolution, "Defines how video frame will be resized to fit project's resolution.");
  item(f.resolution, labels.resolutionItems[0], 0);
  item(f.resolution, labels.resolutionItems[1], 1);
  if (!video) {
    field(&f.master, "Alpha", "MasterVolume", "Master volume", "KLdfHideCurve");
    help(f.master, "Defines master volume (all channels volume).");
    field(&f.left, "Alpha", "LeftVolume", "Left volume", "KLdfHideCurve");
    help(f.left, "Defines left channel volume.");
    field(&f.right, "Alpha", "RightVolume", "Right volume", "KLdfHideCurve");
    help(f.right, "Defines right channel volume.");
  }
  ScriptPrintf(inst, "EffectAdd( obj );");
}

} // namespace

int VideoSource_Declare(KLInstance* inst)
{
  if (!HostIs(inst, "Tavrin")) return 0;
  tavrinSource(inst, true);
  return 1;
}

int AudioSource_Declare(KLInstance* inst)
{
  if (!HostIs(inst, "Tavrin")) return 0;
  tavrinSource(inst, false);
  return 1;
}

// --- clip callbacks ----------------------------------------------------------------

int MediaSource_Probe(KLInstance* inst, KLMedia* media)
{
  const SourceStreams s = SourceFindStreams(inst, media);
  return s.video >= 0 || s.audio >= 0;
}

int VideoSource_Probe(KLInstance* inst, KLMedia* media) { return SourceFindStreams(inst, media).video >= 0; }

int AudioSource_Probe(KLInstance* inst, KLMedia* media) { return SourceFindStreams(inst, media).audio >= 0; }

int MediaSource_InitByMedia(KLInstance* inst, KLMedia* media)
{
  const KLHostServices* s = inst->Services;
  const SourceStreams st = SourceFindStreams(inst, media);
  if (st.video < 0 && st.audio < 0) return 0;
  // Both streams give 2, video alone 0 and audio alone 1, matching the ids of the Type items.
  s->KLParamSetLong(inst, sourceFields.type, 0, st.video >= 0 && st.audio >= 0 ? 2 : st.video >= 0 ? 0 : 1);
  s->KLParamSetMedia(inst, sourceFields.media, 0, media);
  return 1;
}

int VideoSource_InitByMedia(KLInstance* inst, KLMedia* media)
{
  const KLHostServices* s = inst->Services;
  if (SourceFindStreams(inst, media).video < 0) return 0;
  s->KLParamSetLong(inst, sourceFields.type, 0, 0);
  s->KLParamSetMedia(inst, sourceFields.media, 0, media);
  // Item 1 of Resolution is the proportional fit, also set by the Init functions of the effects
  // that show video.
  s->KLParamSetLong(inst, sourceFields.resolution, 0, 1);
  return 1;
}

int AudioSource_InitByMedia(KLInstance* inst, KLMedia* media)
{
  const KLHostServices* s = inst->Services;
  if (SourceFindStreams(inst, media).audio < 0) return 0;
  s->KLParamSetLong(inst, sourceFields.type, 0, 1);
  s->KLParamSetMedia(inst, sourceFields.media, 0, media);
  for (int field : {sourceFields.master, sourceFields.left, sourceFields.right})
    s->KLParamSetFloat(inst, field, 0, 0.5, 1.0);
  return 1;
}

int MediaSource_Init(KLInstance* inst)
{
  inst->Services->KLParamSetLong(inst, sourceFields.resolution, 0, 1);
  return 1;
}

int VideoSource_Init(KLInstance* inst)
{
  inst->Services->KLParamSetLong(inst, sourceFields.type, 0, 0);
  inst->Services->KLParamSetLong(inst, sourceFields.resolution, 0, 1);
  return 1;
}

int AudioSource_Init(KLInstance* inst)
{
  inst->Services->KLParamSetLong(inst, sourceFields.type, 0, 1);
  return 1;
}

// Works both ways: with apply it stores the given in and out points in the media as t0 and t2,
// without it it reads the media's limits and points. Any of the pointers may be null. It returns 0
// when there is nothing to trim: no media, or the Fit alignment, where the clip's length does not
// follow the points.
int Source_Trim(KLInstance* inst, int apply, double* start, double* in, double* out, double* end)
{
  const KLHostServices* s = inst->Services;
  KLMedia* media = s->KLParamGetMedia(inst, sourceFields.media, 0);
  if (!media) return 0;
  if (s->KLParamGetLong(inst, sourceFields.alignment, 0) == 2) return 0;
  if (apply) {
    if (in) s->KLMediaProp(inst, media, 0, 1, "t0", nullptr, in, nullptr);
    if (out) s->KLMediaProp(inst, media, 0, 1, "t2", nullptr, out, nullptr);
    return 1;
  }
  const double a = SourcePropReal(inst, media, 0, "start"), b = SourcePropReal(inst, media, 0, "end");
  // A media whose start and end are equal has no range to trim within.
  if (a == b) return 0;
  if (start) *start = a;
  if (end) *end = b;
  if (in) *in = SourcePropReal(inst, media, 0, "t0");
  if (out) *out = SourcePropReal(inst, media, 0, "t2");
  return 1;
}

namespace {

// The controls are off only for type 1, sound alone; type 2 plays video as well and keeps them.
void enableVideoControls(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const int on = s->KLParamGetLong(inst, sourceFields.type, 0) != 1;
  s->KLControlEnable(inst, sourceFields.interpolation, 0, on);
  s->KLControlEnable(inst, sourceFields.resolution, 0, on);
}

// Left and right volume are shown for exactly two channels. No media, or one without sound, leaves
// the count at 0 and hides them.
void showChannelControls(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  int channels = 0;
  if (KLMedia* media = s->KLParamGetMedia(inst, sourceFields.media, 0)) {
    const int a = SourceFindStreams(inst, media).audio;
    if (a >= 0) channels = SourcePropInt(inst, media, a, "channels");
  }
  s->KLControlShow(inst, sourceFields.left, 0, channels == 2);
  s->KLControlShow(inst, sourceFields.right, 0, channels == 2);
}

} // namespace

int MediaSource_DialogOpen(KLInstance* inst)
{
  enableVideoControls(inst);
  return 1;
}

int AudioSource_DialogOpen(KLInstance* inst)
{
  showChannelControls(inst);
  return 1;
}

// The ids are handed out at run time, so they are compared here and cannot be case labels.
int Source_DialogItemEdit(KLInstance* inst, int field, int)
{
  if (field == sourceFields.media) showChannelControls(inst);
  else if (field == sourceFields.type) enableVideoControls(inst);
  return 1;
}

namespace {
// Declared ahead because the clip callback below needs it, while the readers it closes are defined
// with the video render.
void dropProxyReaders(KLInstance* inst);
} // namespace

// The host hands the clip's user value along: while a whole timeline goes
// away the clip's track may no longer answer KLUserDataGet.
void Source_DeleteUserData(KLInstance* inst, void* userData)
{
  // Open proxies are kept for every clip alike; a clip that goes closes them
  // all, so that none outlives the clips (the next render opens its own).
  dropProxyReaders(inst);
  auto* rec = static_cast<MediaFileRecord*>(userData);
  // Asked only when the host passed no value along.
  if (!rec) rec = reinterpret_cast<MediaFileRecord*>(inst->Services->KLUserDataGet(inst));
  if (!rec) return;
  // Cleared before the reference is given up, so the clip no longer points at a record that may be
  // destroyed a moment later.
  inst->Services->KLUserDataSet(inst, 0);
  MediaFileRecord* dead = nullptr;
  {
    std::lock_guard<std::mutex> lock(listMutex);
    dead = releaseLocked(inst, rec);
  }
  destroy(inst, dead);
}

// --- the video render ----------------------------------------------------------------

namespace {

// A picture header over pixels the render does not own (never freed).
KLPicture header(uint8_t* pixels, int width, int height)
{
  KLPicture p{};
  p.Width = int16_t(width);
  p.Height = int16_t(height);
  p.Pixels32 = pixels;
  return p;
}

// Rebuilds field f (rows f, f + 2, ...) of a frame from the rows of the other
// field around it.
void rebuildField(uint8_t* px, int width, int height, int f)
{
  const size_t pitch = size_t(width) * 4;
  if (height < 2) return;
  auto row = [&](int y) { return px + size_t(y) * pitch; };
  // Row 0 has no row above it, so it is copied from row 1. With height 4, field 0 becomes a copy
  // of row 1 and, for row 2, the mean of rows 1 and 3.
  if (f == 0) std::memcpy(row(0), row(1), pitch);
  for (int y = f == 0 ? 2 : 1; y < height; y += 2) {
    if (y + 1 < height) {
      const uint8_t* a = row(y - 1);
      const uint8_t* b = row(y + 1);
      uint8_t* o = row(y);
      for (size_t i = 0; i < pitch; ++i) o[i] = uint8_t((a[i] + b[i]) / 2);
    } else {
      // The last row has no row below. With height 4, field 1 gets the mean of rows 0 and 2 in row
      // 1 and a copy of row 2 in row 3.
      std::memcpy(row(y), row(y - 1), pitch);
    }
  }
}

// How the fields of one frame are treated. Despite their names, keepA and keepB are the fields
// that get rebuilt, for the first and second half of the frame's time; the other field is the one
// that stays.
struct FieldChoice {
  int style = 0;
  int keepA = 0, keepB = 1;
  double tb = 25.0;
  double time = 0;
  bool held = false;
};

// Changes the picture in place according to the media's "fields" value. Styles it does not know, 0
// among them, leave the picture alone. It fails only when the copy for styles 3 and 4 cannot be
// allocated.
bool applyFieldStyle(KLInstance* inst, uint8_t* px, int width, int height, const FieldChoice& c)
{
  const KLHostServices* s = inst->Services;
  switch (c.style) {
  case 1:
  case 2: {
    const double x = c.time * c.tb;
    // The small addend absorbs rounding. A frame of 10.9995 gives n = 11 and a difference just
    // below 0, so the first half of frame 11; without it n would be 10 and the second half would
    // be chosen.
    const int n = SourceTrunc(x + 0.001);
    const bool second = (x - n > 0.5) || c.held;
    rebuildField(px, width, height, second ? c.keepB : c.keepA);
    return true;
  }
  case 3:
  case 4: {
    // The scaler does not work in place: the field's rows go to a copy first.
    const int rows = height / 2;
    if (rows < 1) return true;
    const size_t pitch = size_t(width) * 4;
    std::vector<uint8_t> field;
    try {
      field.resize(pitch * size_t(rows));
    } catch (...) {
      s->KLSetLocalError(inst, kTextMemory);
      return false;
    }
    // Style 3 takes rows 1, 3, 5 and so on, style 4 rows 0, 2, 4. With height 5 there are two
    // rows, 1 and 3 or 0 and 2, so an odd height never reads past the end. They are then stretched
    // to the full height.
    const int first = c.style == 3 ? 1 : 0;
    for (int k = 0; k < rows; ++k) std::memcpy(field.data() + k * pitch, px + (first + 2 * size_t(k)) * pitch, pitch);
    s->KLPixelsScale(reinterpret_cast<const uint32_t*>(field.data()), width, width, rows,
                     reinterpret_cast<uint32_t*>(px), width, width, height, 2);
    return true;
  }
  case 5: {
    KLPicture p = header(px, width, height);
    s->KLPicDeinterlace(&p, nullptr, 0, 0, 0, 0);
    return true;
  }
  default: return true;
  }
}

bool scaleInto(KLInstance* inst, KLPicture* dst, KLPicture* src, int resolution)
{
  if (!inst->Services->KLPicScaleInto(dst, src, dst->Width, dst->Height, resolution, 0)) {
    inst->Services->KLSetLocalError(inst, kTextMemory);
    return false;
  }
  return true;
}

// The engine's frame source: media frame n through the format, each picture
// kept until the render ends. A picture of another size than the media's is
// refused, since the engine reads whole frames of that size.
class SourceFrames : public SlowMotion {
public:
  // Keeps a reference to the file, which must therefore outlive the engine.
  SourceFrames(KLInstance* inst, const SourceFile& file, int width, int height, double tb)
      : inst_(inst), file_(file), width_(width), height_(height), tb_(tb)
  {
  }
  ~SourceFrames() override
  {
    for (auto& [n, pic] : cache_)
      if (pic) inst_->Services->KLPicFree(pic);
  }
  const uint8_t* GetFrame(void*, int n) override
  {
    // A frame that could not be read is kept as null, so it is not asked for again however often
    // the engine wants it.
    for (auto& [k, pic] : cache_)
      if (k == n) return pic ? pic->Pixels32 : nullptr;
    KLPicture* pic = file_.VideoGetFrame(inst_, file_.handle, n / tb_);
    if (pic && (!pic->Pixels32 || pic->Width != width_ || pic->Height != height_)) {
      inst_->Services->KLPicFree(pic);
      pic = nullptr;
    }
    cache_.push_back({n, pic});
    return pic ? pic->Pixels32 : nullptr;
  }

private:
  KLInstance* inst_;
  const SourceFile& file_;
  int width_, height_;
  double tb_;
  std::vector<std::pair<int, KLPicture*>> cache_;
};

// The limit keeps sizes within the 16-bit fields of a picture header, and the largest picture,
// 8191 x 8191 x 4 = 268369924 bytes, within a 32-bit int.
bool goodSize(int w, int h) { return w >= 1 && w <= 8191 && h >= 1 && h <= 8191; }

// Opens the media's video through its format.
bool openVideo(KLInstance* inst, KLMedia* media, SourceFile* file)
{
  const KLHostServices* s = inst->Services;
  // The registry names the media's format. A remembered format entry cannot
  // travel through the media's 32-bit "iformat" value on this platform, so
  // the module never turns that number into a pointer.
  intptr_t value = reinterpret_cast<intptr_t>(media);
  KLInputFormatEntry* format = nullptr;
  s->KLInputFormatProp(inst, nullptr, "findbymedia", nullptr, &format, &value);
  // The same variable carried the media in and now takes the function out. It is reset so that an
  // unanswered query reads as no function and not as the media's address.
  value = 0;
  if (format) s->KLInputFormatProp(inst, format, "videoopen", nullptr, nullptr, &value);
  if (!format) {
    SourceNoFormat(inst, media);
    return false;
  }
  auto open = reinterpret_cast<KLMediaOpenFunc>(value);
  void* handle = open ? open(inst, media) : nullptr;
  if (!handle) {
    // The format's own message says more, so the general one is set only if the format left none.
    if (!s->KLGetLocalError(inst, nullptr, 0)) s->KLSetLocalError(inst, "Cannot open media file");
    return false;
  }
  auto fn = [&](const char* key) {
    intptr_t v = 0;
    s->KLInputFormatProp(inst, format, key, nullptr, nullptr, &v);
    return v;
  };
  // Marks the handle as owned by this render. From here on SourceDone closes it, which the failure
  // below relies on.
  file->opened = true;
  file->handle = handle;
  file->VideoGetFrame = reinterpret_cast<KLVideoGetFrameFunc>(fn("videogetframe"));
  file->VideoGetFrameBuf = reinterpret_cast<KLVideoGetFrameBufFunc>(fn("videogetframebuf"));
  file->VideoClose = reinterpret_cast<KLMediaCloseFunc>(fn("videoclose"));
  // Either way of getting a frame is enough; the render picks its path by which ones the format
  // has.
  if (!file->VideoGetFrame && !file->VideoGetFrameBuf) {
    s->KLSetLocalError(inst, "Bad format casting [Open, GetFrame, Close]");
    SourceDone(inst, file);
    return false;
  }
  return true;
}

// Open readers of proxies, apart from the clips' records: a clip's preview
// renders read its proxy while its sound and the export read the file, and
// a clip's record follows one file. Each reader serves one render at a time.
struct ProxyReader {
  std::string path;
  void* handle;
  KLVideoGetFrameBufFunc getFrameBuf;
  KLMediaCloseFunc close;
};
// Guards only the free readers and is never held together with listMutex. Opening and closing run
// outside it.
std::mutex proxyMutex;
std::vector<ProxyReader> proxyReaders; // free ones, oldest first
constexpr size_t kProxyReadersKept = 16;

bool takeProxyReader(KLInstance* inst, const char* path, ProxyReader* out)
{
  {
    std::lock_guard<std::mutex> lock(proxyMutex);
    // Searches from the most recently returned reader, leaving the oldest at the front, where
    // giveProxyReader drops them.
    for (auto it = proxyReaders.rbegin(); it != proxyReaders.rend(); ++it)
      if (it->path == path) {
        *out = *it;
        // The base of a reverse iterator lies one place behind its element, so it is stepped once
        // before the conversion to erase the reader just copied.
        proxyReaders.erase(std::next(it).base());
        return true;
      }
  }
  const KLHostServices* s = inst->Services;
  KLMedia* media = s->KLMediaNew(inst);
  if (!media) return false;
  char name[kSourceText];
  std::snprintf(name, sizeof name, "%s", path);
  SourceFile file;
  // The file name must be stored before openVideo looks for the format. Only formats that can
  // write into a given buffer serve as proxy readers, since proxyPicture reads in no other way.
  const bool opened = s->KLMediaProp(inst, media, 0, 1, "p/n.e", name, nullptr, nullptr) &&
                      openVideo(inst, media, &file) && file.VideoGetFrameBuf;
  // The media was needed just for opening; the reader goes on with its handle alone.
  s->KLMediaFree(inst, media);
  if (!opened) {
    SourceDone(inst, &file);
    return false;
  }
  *out = {path, file.handle, file.VideoGetFrameBuf, file.VideoClose};
  return true;
}

// Returns a reader after use. One that failed is closed and not offered again. A good one joins
// the free list, and when it is the 17th, the oldest is closed, outside the lock.
void giveProxyReader(KLInstance* inst, ProxyReader reader, bool good)
{
  ProxyReader dropped{{}, nullptr, nullptr, nullptr};
  if (good) {
    std::lock_guard<std::mutex> lock(proxyMutex);
    proxyReaders.push_back(std::move(reader));
    if (proxyReaders.size() <= kProxyReadersKept) return;
    dropped = std::move(proxyReaders.front());
    proxyReaders.erase(proxyReaders.begin());
  } else {
    dropped = std::move(reader);
  }
  if (dropped.handle && dropped.close) dropped.close(inst, dropped.handle);
}

void dropProxyReaders(KLInstance* inst)
{
  std::vector<ProxyReader> readers;
  {
    std::lock_guard<std::mutex> lock(proxyMutex);
    // Empties the list in one step so that the closing runs without the lock. A reader in use by a
    // render is not in the list and comes back through giveProxyReader.
    readers.swap(proxyReaders);
  }
  for (ProxyReader& r : readers)
    if (r.handle && r.close) r.close(inst, r.handle);
}

// A preview render's picture from the clip's proxy, which holds the file's
// pictures at the same times, smaller: straight at the output's size where
// the clip fills it the same way at any size, else at the clip's own size
// and then placed as the file's picture is. False, with no error left, to
// read the file itself: there is no proxy, or it cannot give the picture.
bool proxyPicture(KLInstance* inst, KLMedia* media, double time, uint8_t* pixels, int width, int height, int mw,
                  int mh, int resolution, const FieldChoice& fc)
{
  const KLHostServices* s = inst->Services;
  char path[kSourceText] = {};
  if (!s->KLMediaProp(inst, media, 0, 0, "proxy", path, nullptr, nullptr) || !path[0]) return false;
  // Equal proportions are tested without division, in 64 bits so that the products cannot
  // overflow. 1920x1080 on 960x540 gives 1036800 on both sides and is read directly; 1440x1080
  // gives 777600 against 1036800 and has to be placed by the scaler.
  const bool direct = resolution == 0 || (resolution == 1 && int64_t(mw) * height == int64_t(mh) * width);
  if (!direct && !goodSize(mw, mh)) return false;
  ProxyReader reader;
  if (!takeProxyReader(inst, path, &reader)) {
    s->KLSetLocalError(inst, nullptr);
    return false;
  }
  bool ok = false;
  if (direct) {
    ok = reader.getFrameBuf(inst, reader.handle, time, reinterpret_cast<uint32_t*>(pixels), width, height, width) ==
             1 &&
         applyFieldStyle(inst, pixels, width, height, fc);
  } else if (KLPicture* full = s->KLPicNew(mw, mh)) {
    KLPicture dst = header(pixels, width, height);
    ok = reader.getFrameBuf(inst, reader.handle, time, reinterpret_cast<uint32_t*>(full->Pixels32), mw, mh, mw) ==
             1 &&
         applyFieldStyle(inst, full->Pixels32, mw, mh, fc) && scaleInto(inst, &dst, full, resolution);
    s->KLPicFree(full);
  }
  giveProxyReader(inst, std::move(reader), ok);
  // The caller goes on to read the file itself, so an error left here would be reported for a
  // render that may well succeed.
  if (!ok) s->KLSetLocalError(inst, nullptr);
  return ok;
}

// The media's size at a preview scale, rounded as the preview rounds the
// timeline's size.
int SourceScaledSize(int size, double scale)
{
  // Written as a negation so that NaN, too, returns the size unchanged, as do 0, negative scales
  // and scales of 1 or more.
  if (!(scale > 0 && scale < 1)) return size;
  // 135 at a scale of 0.25 is 33.75 and gives 34. The lower bound of 1 keeps a tiny size from
  // rounding to 0.
  return std::max(1, int(std::lround(size * scale)));
}

} // namespace

// The core of both video renders: 1 (or the format's result on the direct
// path), 0 on failure, -1 when the clip plays sound only.
int SourceRenderVideo(KLInstance* inst, uint8_t* pixels, int width, int height)
{
  const KLHostServices* s = inst->Services;
  const SourceFields& f = sourceFields;
  KLMedia* media = s->KLParamGetMedia(inst, f.media, 0);
  if (!media) {
    s->KLSetLocalError(inst, "Media file not specified");
    return 0;
  }
  const SourceStreams st = SourceFindStreams(inst, media);
  const int type = s->KLParamGetLong(inst, f.type, 0);
  const int resolution = s->KLParamGetLong(inst, f.resolution, 0);
  const int alignment = s->KLParamGetLong(inst, f.alignment, 0);
  const int loop = s->KLParamGetLong(inst, f.loop, 0);
  const int interpolation = s->KLParamGetLong(inst, f.interpolation, 0);
  // Tested before the stream check, so that a clip set to sound only is not reported as lacking
  // video.
  if (type == 1) return -1;
  if (st.video < 0) {
    s->KLSetLocalError(inst, "Media does not contain video data");
    return 0;
  }
  const int v = st.video;
  const int digits = SourcePropInt(inst, media, v, "digits");
  FieldChoice fc;
  fc.style = SourcePropInt(inst, media, v, "fields");
  double tb = SourcePropReal(inst, media, v, "timebase", 25.0);
  // A rate that is not a positive number would divide by zero below.
  if (!(tb > 0 && tb < 1e6)) tb = 25.0;
  fc.tb = tb;
  int sqfrom = 0, sqto = 0;
  if (digits) {
    sqfrom = SourcePropInt(inst, media, v, "sqfrom");
    sqto = SourcePropInt(inst, media, v, "sqto");
  }
  char name[kSourceText];
  SourcePropText(inst, media, 0, "p/n.e", name);

  // Frame time.
  const double D = inst->ClipEnd - inst->ClipStart, r = inst->ClipTime;
  // Whole frames since the clip's start: halfway through a 4 second clip at 25 it is 50. The
  // addend keeps a product such as 49.99999 from being cut to 49.
  const int offset = SourceTrunc(r * D * tb + 0.0001);
  const int length = SourceTrunc(D * tb + 0.0001);
  const double t0 = SourcePropReal(inst, media, v, "t0"), t2 = SourcePropReal(inst, media, v, "t2");
  // At least 1, because the count is a divisor below and because media with equal points still has
  // one frame to show.
  const int count = std::max(1, SourceTrunc(tb * (t2 - t0) + 0.0001));
  const int first = SourceTrunc(tb * t0 + 0.0001);
  const int last = first + count - 1;
  bool held = false;
  double frame;
  if (alignment == 1) {
    // Right alignment lets the media end with the clip, so it counts the frames left. Until the
    // media's own length is reached, a clip without loop holds the first frame.
    const int rem = length - offset;
    if (!loop && rem >= count) {
      frame = first;
    } else {
      const int k = ((rem % count) + count) % count;
      // With 40 frames from 0 to 39, 39 frames left give frame 1 and 1 frame left gives 39. A
      // remainder of 0 is the start of a pass and would otherwise give 40, one past the end.
      frame = k == 0 ? first : last + 1 - k;
    }
  } else if (alignment == 2) {
    // Fit spreads the media over the whole clip. The result keeps its fraction, which later picks
    // the field and the mix of neighbouring frames.
    frame = first + count * r;
  } else if (!loop && offset >= count) {
    frame = last;
    // Makes field styles 1 and 2 stay on the second field while the last frame is held.
    held = digits != 0 || offset > count;
  } else {
    // Loops within the points: from frame 10 with 40 frames, offset 95 leaves 15 and shows frame
    // 25. Adding count before the second remainder keeps a negative offset in range.
    frame = first + ((offset % count) + count) % count;
  }
  const double time = frame / tb;
  fc.time = time;
  fc.held = held;
  // Style 2 is style 1 with the order of the two fields exchanged.
  if (fc.style == 2) {
    fc.keepA = 1;
    fc.keepB = 0;
  }
  const int mw = SourcePropInt(inst, media, v, "width"), mh = SourcePropInt(inst, media, v, "height");
  // Only a preview render may read a proxy; the export reads the file.
  if (inst->PreviewProxies && !digits && interpolation == 0 &&
      proxyPicture(inst, media, time, pixels, width, height, mw, mh, resolution, fc))
    return 1;

  SourceFile file;
  // Opens the file only if no free reader was found, whether it is not open yet or its readers are
  // out.
  if (!SourceAcquire(inst, name, SourceKind::Video, &file) && !openVideo(inst, media, &file)) return 0;
  KLPicture dst = header(pixels, width, height);

  // A format that hands its frame over through the pass-through block gives
  // no picture, so the render fails, yet the frame lives in the format's
  // handle until the saver has copied it. The field starts empty so that
  // only a frame of this render counts, and gets its earlier value back
  // when none was handed over.
  KLPassThrough& block = inst->PassThrough;
  void* const earlier = block.Frame;
  block.Frame = nullptr;

  int result = 0;
  if (interpolation != 0 && file.VideoGetFrame) {
    if (!goodSize(mw, mh)) {
      s->KLSetLocalError(inst, "Bad file resolution");
    } else {
      // The frame returned by the engine may belong to it or to its cache, so the field treatment
      // and the scaling are finished inside this block, before the engine goes away.
      SourceFrames engine(inst, file, mw, mh, tb);
      const int frames = digits ? sqto - sqfrom + 1 : count;
      // Turns the item ids into the engine's modes: mixing, 1, becomes 0 and the vector method, 3,
      // becomes 1.
      const int mode = interpolation == 1 ? 0 : interpolation == 3 ? 1 : interpolation;
      const uint8_t* px = nullptr;
      if (engine.Init(&file, mw, mh, tb, frames, fc.style != 0, fc.style == 2, 0) == 0) px = engine.FrameAt(time, mode);
      if (!px) {
        s->KLSetLocalError(inst, "Bad pic from SlowMotion engine!");
      } else {
        // The engine's frame may be a source picture of its own: work on it in place.
        KLPicture src = header(const_cast<uint8_t*>(px), mw, mh);
        if (applyFieldStyle(inst, src.Pixels32, mw, mh, fc) && scaleInto(inst, &dst, &src, resolution)) result = 1;
      }
    }
  } else if (digits || !file.VideoGetFrameBuf) {
    KLPicture* pic = file.VideoGetFrame ? file.VideoGetFrame(inst, file.handle, time) : nullptr;
    if (pic && pic->Pixels32) {
      FieldChoice plain = fc;
      // On this path a held last frame does not force the second field; only the fraction of the
      // frame time chooses.
      plain.held = false;
      if (applyFieldStyle(inst, pic->Pixels32, pic->Width, pic->Height, plain) && scaleInto(inst, &dst, pic, resolution))
        result = 1;
    }
    if (pic) s->KLPicFree(pic);
  } else {
    // A scaled preview asks the reader for the media at its scale: the
    // decoded picture is converted once, straight to the smaller size, and
    // placed by the clip's resolution mode as the full-size one would be.
    const int sw = SourceScaledSize(mw, inst->PreviewScale), sh = SourceScaledSize(mh, inst->PreviewScale);
    // The lent picture may stem from a render at another preview scale. Freeing it here is allowed
    // because the reader belongs to this render alone, and SourceDone gives the record the new
    // pointer.
    if (file.frame && (file.frame->Width != sw || file.frame->Height != sh)) {
      s->KLPicFree(file.frame);
      file.frame = nullptr;
    }
    if (!file.frame) {
      if (!goodSize(mw, mh)) {
        s->KLSetLocalError(inst, "Bad file resolution");
      } else if (!(file.frame = s->KLPicNew(sw, sh))) {
        s->KLSetLocalError(inst, kTextMemory);
      }
    }
    if (file.frame) {
      // The output has the decoded size already, so the format writes straight into it and its own
      // result is returned.
      if (width == sw && height == sh) {
        result = file.VideoGetFrameBuf(inst, file.handle, time, reinterpret_cast<uint32_t*>(pixels), width, height,
                                       width);
        if (!applyFieldStyle(inst, pixels, width, height, fc)) result = 0;
      } else if (file.VideoGetFrameBuf(inst, file.handle, time, reinterpret_cast<uint32_t*>(file.frame->Pixels32), sw,
                                       sh, sw)) {
        if (applyFieldStyle(inst, file.frame->Pixels32, sw, sh, fc) && scaleInto(inst, &dst, file.frame, resolution))
          result = 1;
      }
    }
  }
  const bool handedOver = block.Frame != nullptr;
  // Otherwise the block would lose what an earlier render put there.
  if (!handedOver) block.Frame = earlier;
  // A handle that holds a handed-over frame joins the clip's record like
  // that of a good render, and closes with the clip.
  if (result || handedOver) SourceRegister(inst, name, SourceKind::Video, &file);
  else SourceDone(inst, &file);
  return result;
}

KLPicture* MediaSource_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  if (inst->Depth != 32) {
    s->KLSetLocalError(inst, "Unsupported pixel depth");
    return nullptr;
  }
  KLPicture* pic = s->KLPicNew(inst->Width, inst->Height);
  if (!pic) {
    s->KLSetLocalError(inst, "No memory");
    return nullptr;
  }
  const int r = SourceRenderVideo(inst, pic->Pixels32, inst->Width, inst->Height);
  // Only a positive result keeps the picture. A 0 is a failure with its error already set; the
  // negative one means sound only, and the clip lets the tracks below show through.
  if (r > 0) return pic;
  s->KLPicFree(pic);
  if (r == 0) return nullptr;
  KLPicture* below = s->KLRenderPic(inst, s->KLPreviousTrack(), inst->Time);
  if (!below) {
    s->KLSetLocalError(inst, "No video data");
    return nullptr;
  }
  // The caller receives a copy, while the picture from KLRenderPic is left as it is and not freed
  // here.
  KLPicture* copy = s->KLPicCopy(below);
  if (!copy) s->KLSetLocalError(inst, "No memory");
  return copy;
}

int VideoSource_RenderVideoRT(KLInstance* inst)
{
  if (inst->Depth != 32) {
    inst->Services->KLSetLocalError(inst, "Unsupported pixel depth");
    return 0;
  }
  // Draws straight into the host's buffer, so without one there is nothing to do and no error is
  // set.
  if (!inst->Output) return 0;
  return SourceRenderVideo(inst, static_cast<uint8_t*>(inst->Output), inst->Width, inst->Height);
}
