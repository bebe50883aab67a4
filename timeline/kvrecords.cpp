// The records on tracks and clips, the notifications that drop their caches,
// the icon-mode setter and the selection statistics.
#include "kvrecords.h"

#include "shell/kldndobject.h"
#include "kviconbuilder.h"

#include "shell/klfacade.h"
#include "core/klclipparam.h"
#include "core/klcore.h"
#include "core/klhistory.h"
#include "core/klpicture.h"
#include "core/klprojectfile.h"
#include "render/klrender.h"
#include "host/klsvc_picsound.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <cmath>
#include <new>

namespace {

// Starts with every entry null; the code below tests an entry before calling it, so the records
// also work with no widgets installed.
KVGuiOps g_ops;

// Nested projects are descended at most this deep; the model refuses
// cycles, this only bounds the stack.
constexpr int kMaxDepth = 64;

// Destroys the pictures but keeps the array and its count, so each entry reads as not yet built.
// The pointers are nulled because the same entries can pass through here again before new pictures
// are made.
void freeIcons(KVIconArray* icons)
{
  if (!icons) return;
  for (uint32_t i = 0; i < icons->count; ++i) {
    KLPicDestroy(icons->entries[i].picture);
    icons->entries[i].picture = nullptr;
    icons->entries[i].wanted = 0;
  }
}

void dropWaveform(KVClipGuiRecord* r)
{
  if (r->waveform) klsvc::KLSoundFree(r->waveform);
  r->waveform = nullptr;
}

// Both tests are strict, so spans that merely touch do not overlap: a clip from 2 to 5 is left
// alone by a change of 5 to 8 or of 0 to 2.
bool overlaps(const KLClip* c, double t0, double t1) { return c->start < t1 && t0 < c->end; }

// --- hooks -------------------------------------------------------------------

int trackCreated(KLTrack* track)
{
  auto* r = new (std::nothrow) KVTrackGuiRecord{};
  if (!r) return 0;
  const int i = int(track->id);
  // The id cascades the windows: track 3 opens at 160,140. From id 27 on, y + 40 passes 640 (80 +
  // 540 + 40 = 660) and the window gets the fixed place 80,40 instead.
  r->windowRect = QRect(100 + 20 * i, 80 + 20 * i, 235, 245);
  if (r->windowRect.y() + 40 > 640) r->windowRect = QRect(80, 40, 235, 245);
  track->gui = r;
  return 1;
}

int trackFreed(KLTrack* track)
{
  KVTrackGuiRecord* r = KVTrackRecord(track);
  if (!r) return 1;
  // The window closes while track->gui still points at the record, so code run by the closing can
  // still look it up.
  if (r->window && g_ops.closeWindow) g_ops.closeWindow(r->window);
  // Pops the list from its head. The next entry's back link is moved to the head before the old
  // entry is deleted, so no link leads into freed memory at any step.
  while (KVTrackSubRecord* s = r->subRecords) {
    r->subRecords = s->next;
    if (s->next) s->next->prevLink = &r->subRecords;
    delete s;
  }
  delete r;
  track->gui = nullptr;
  return 1;
}

int clipCreated(KLClip* clip)
{
  auto* r = new (std::nothrow) KVClipGuiRecord{};
  if (!r) return 0;
  // The class only supplies the starting mode; a view record read later or KVProjectSetIconMode
  // overwrites it. A clip without a class starts with no icons and no waveform.
  r->iconMode = clip->cls ? clip->cls->DefaultIconMode : 0;
  r->value = -1.0f;
  // Without the array the clip shows no icons; it still has its record.
  r->icons = new (std::nothrow) KVIconArray{};
  clip->gui = r;
  return 1;
}

int clipFreed(KLClip* clip)
{
  KVClipGuiRecord* r = KVClipRecord(clip);
  if (!r) return 1;
  // The builder is told first, while the record and its icon array still exist.
  KVClipIconBuilderForget(clip);
  delete r->curveWindow;
  if (r->strip && g_ops.deleteStrip) g_ops.deleteStrip(r->strip);
  KLPicDestroy(r->icon);
  // The entries hold plain pointers, so deleting the array alone would leak the pictures. The
  // array itself may be null when clipCreated could not get the memory for it.
  if (r->icons) {
    freeIcons(r->icons);
    delete[] r->icons->entries;
    delete r->icons;
  }
  dropWaveform(r);
  delete r;
  clip->gui = nullptr;
  // Runs last, with clip->gui already null, so a lookup of the record from inside the callback
  // finds none.
  if (g_ops.removeClipBlock) g_ops.removeClipBlock(clip);
  return 1;
}

// --- view records ------------------------------------------------------------

void getTrack(const KLTrack* track, KLTrackView* v)
{
  const KVTrackGuiRecord* r = KVTrackRecord(track);
  QRect rect = r->windowRect;
  v->visible = r->windowVisible;
  // A live window's own geometry replaces the stored rectangle, which only says where a window
  // opens. Without the windowShown entry a live window is reported as hidden.
  if (r->window) {
    if (g_ops.windowGeometry) rect = g_ops.windowGeometry(r->window);
    v->visible = g_ops.windowShown && g_ops.windowShown(r->window) ? 1 : 0;
  }
  v->x = int16_t(rect.x());
  v->y = int16_t(rect.y());
  v->width = int16_t(rect.width());
  v->height = int16_t(rect.height());
  v->flag = r->windowFlag;
}

// Writes the record only and moves no window that is already open; getTrack goes on reporting such
// a window's own place. The track must already have its record.
void setTrack(KLTrack* track, const KLTrackView* v)
{
  KVTrackGuiRecord* r = KVTrackRecord(track);
  r->windowRect = QRect(v->x, v->y, v->width, v->height);
  r->windowVisible = v->visible;
  r->windowFlag = v->flag;
}

// True for a clip on a mixing track, the one kind whose cut point is stored and read back.
bool onHead(const KLClip* c) { return c->track && c->track->kind == KL_TRACK_MIXING; }

void getClip(const KLClip* clip, KLClipView* v)
{
  const KVClipGuiRecord* r = KVClipRecord(clip);
  v->x = int16_t(r->rect.x());
  v->y = int16_t(r->rect.y());
  v->width = int16_t(r->rect.width());
  v->height = int16_t(r->rect.height());
  v->value = r->value;
  v->iconMode = int16_t(r->iconMode);
  v->open = r->stripShown ? 1 : 0;
  // A transition's cut point goes where the view's time centre is kept; the
  // reader takes it only inside the clip, where a cut point always lies.
  if (onHead(clip) && r->cutTime >= clip->start && r->cutTime <= clip->end) v->centre = r->cutTime;
  v->partner = r->linkNumber;
}

void setClip(KLClip* clip, const KLClipView* v, uint32_t parts)
{
  KVClipGuiRecord* r = KVClipRecord(clip);
  r->rect = QRect(v->x, v->y, v->width, v->height);
  r->value = v->value;
  // Going through uint16_t keeps a negative value from filling the upper half of the 32-bit mode:
  // -1 becomes 0xffff.
  r->iconMode = uint16_t(v->iconMode);
  if (!(r->iconMode & KV_ICONS_WAVEFORM)) dropWaveform(r);
  // Must follow the assignment of iconMode, because KVClipIconCount reads the mode from the clip's
  // record and not from an argument.
  if (r->icons) KVClipIconCount(r->icons, clip);
  r->stripShown = v->open ? 1 : 0;
  // The cut point and the partner number are optional in the file; when the reader did not find
  // one, the record keeps what it had.
  if ((parts & KL_CLIP_VIEW_CENTRE) && onHead(clip)) r->cutTime = v->centre;
  if (parts & KL_CLIP_VIEW_PARTNER) r->linkNumber = v->partner;
}

// --- history -----------------------------------------------------------------

void* trackWindow(KLTrack* track)
{
  const KVTrackGuiRecord* r = KVTrackRecord(track);
  return r ? r->window : nullptr;
}

// Only replaces the pointer. The former window is not closed here, so the caller has to keep it or
// give it to deleteTrackWindow.
void setTrackWindow(KLTrack* track, void* window)
{
  if (KVTrackGuiRecord* r = KVTrackRecord(track)) r->window = static_cast<QWidget*>(window);
}

void deleteTrackWindow(void* window)
{
  if (window && g_ops.closeWindow) g_ops.closeWindow(static_cast<QWidget*>(window));
}

// --- strips ------------------------------------------------------------------

bool clipAlive(const KLClip* clip)
{
  for (KLProject* p = KLProjectFirst(); p; p = p->next)
    for (KLTrack* t = p->tracks; t; t = t->next)
      for (KLClip* c = t->clips; c; c = c->next)
        if (c == clip) return true;
  return false;
}

// --- icon modes and statistics -------------------------------------------------

int setIconMode(KLProject* project, unsigned mode, int flags, int depth)
{
  if (!project || depth > kMaxDepth) return 0;
  int changed = 0;
  for (KLTrack* t = project->tracks; t; t = t->next)
    for (KLClip* c = t->clips; c; c = c->next) {
      KVClipGuiRecord* r = KVClipRecord(c);
      if (r && c->selected && c->marked) {
        uint32_t n = r->iconMode;
        // The two flags merge separate parts of the mode. With an old mode of 0x02 and a new one
        // of 0x84, flag 1 gives 0x04, flag 2 gives 0x82 and both together give 0x84.
        if (flags & 1) n = (n & ~KV_ICONS_MASK) | (mode & KV_ICONS_MASK);
        if (flags & 2) n = (n & ~KV_ICONS_WAVEFORM) | (mode & KV_ICONS_WAVEFORM);
        // An unchanged clip is skipped, so it keeps its built pictures and does not count.
        if (n != r->iconMode) {
          r->iconMode = n;
          if (r->icons) KVClipIconCount(r->icons, c);
          if (!(n & KV_ICONS_WAVEFORM)) dropWaveform(r);
          ++changed;
        }
      }
      // Nested projects are descended whether or not the clip that holds them is selected.
      if (c->nested) changed += setIconMode(c->nested, mode, flags, depth + 1);
    }
  // The new icon entries are empty and a waveform may now be wanted, so the builder has work to
  // look for.
  if (changed) KVClipIconBuilderWake();
  return changed;
}

void widen(struct KVSelectionStats* s, double t0, double t1)
{
  // An end below the start means that no range exists yet, as with the initial 0 and -1. The first
  // span then replaces it: a first clip from 4 to 6 gives 4 to 6, where taking the minimum would
  // have given 0 to 6.
  if (s->rangeEnd < s->rangeStart) {
    s->rangeStart = t0;
    s->rangeEnd = t1;
    return;
  }
  s->rangeStart = std::min(s->rangeStart, t0);
  s->rangeEnd = std::max(s->rangeEnd, t1);
}

// Adds to one shared set of counters through all nested levels. Clips of a nested project widen
// the range with their own start and end, not shifted by the clip that holds them.
void selectionStats(struct KVSelectionStats* s, KLProject* project, int depth)
{
  if (!project || depth > kMaxDepth) return;
  for (KLTrack* t = project->tracks; t; t = t->next) {
    if (t->selected) {
      ++s->markedTracks;
      const KVTrackGuiRecord* tr = KVTrackRecord(t);
      if (tr && tr->window && g_ops.windowShown && g_ops.windowShown(tr->window)) ++s->markedTracksShown;
    }
    for (KLClip* c = t->clips; c; c = c->next) {
      ++s->clips;
      const KVClipGuiRecord* r = KVClipRecord(c);
      if (c->selected && c->marked) {
        ++s->selected;
        // disabled is the same flag that makes KVRenderSegmentChanged leave a clip's pictures
        // alone.
        if (c->disabled) ++s->selectedKeepIcons;
        else ++s->selectedOther;
        if (c->nested) {
          if (r && r->nestedMark) ++s->selectedNestedA;
          else ++s->selectedNestedB;
        }
        widen(s, c->start, c->end);
        if (c->cls && c->cls->RenderAudioFunction) {
          ++s->audioClips;
          if (KLClipFirstMedia(c)) ++s->audioMediaClips;
          if (r && (r->iconMode & KV_ICONS_WAVEFORM)) ++s->waveformClips;
        }
        if (t->kind == KL_TRACK_ORDINARY && (t->content == KL_CONTENT_BOTH || t->content == KL_CONTENT_VIDEO))
          ++s->videoLaneClips;
      } else if (c->selected || c->marked) {
        ++s->halfSelected;
        const double at = c->selected ? c->start : c->end;
        widen(s, at, at);
      }
      if (c->nested) {
        // before is the running total of the whole walk, the holding clip included. The nested
        // project counts when something was selected earlier in the walk and it adds more.
        const int before = s->selected;
        selectionStats(s, c->nested, depth + 1);
        if (before > 0 && s->selected > before) ++s->nestedWithSelection;
      }
    }
  }
}

} // namespace

// --- public --------------------------------------------------------------------

int KVTrackGuiHook(KLHookRecord* rec)
{
  if (!rec || !rec->object) return 0;
  auto* track = static_cast<KLTrack*>(rec->object);
  switch (rec->action) {
  case KL_HOOK_CREATED: return trackCreated(track);
  case KL_HOOK_FREED: return trackFreed(track);
  default: return 0;
  }
}

int KVClipGuiHook(KLHookRecord* rec)
{
  if (!rec || !rec->object) return 0;
  auto* clip = static_cast<KLClip*>(rec->object);
  switch (rec->action) {
  case KL_HOOK_CREATED: return clipCreated(clip);
  case KL_HOOK_FREED:
    // A drag record that named the clip no longer finds it.
    KLDNDClipFreed(clip);
    return clipFreed(clip);
  case KL_HOOK_INPUTS_REDIRECTED:
    if (KVClipGuiRecord* r = KVClipRecord(clip); r && r->curveWindow) {
      r->curveWindow->refreshView();
      r->curveWindow->updateCurves();
    }
    return 0;
  default: return 0;
  }
}

void KVRenderSegmentChanged(KLTrack* track, double t0, double t1)
{
  if (!track) return;
  KLProject* project = track->project;
  // Only a timeline's project is ever shown. The engine also renders
  // projects of nobody's (effect icons, on the browser's builder threads),
  // which must not reach for the windows.
  if (project && project->tracks == track && KVIsTimelineProject(project)) KVPreviewCorrection(project, t0, t1);
  bool dropped = false;
  for (KLClip* c = track->clips; c; c = c->next) {
    KVClipGuiRecord* r = KVClipRecord(c);
    if (!r || !overlaps(c, t0, t1)) continue;
    if (!c->disabled) {
      KLPicDestroy(r->icon);
      r->icon = nullptr;
      // The array keeps its size, so the wake after the loop makes the builder fill the same
      // entries again.
      freeIcons(r->icons);
      dropped = true;
    }
    // A clip that keeps its pictures still follows a new count.
    if (r->icons) KVClipIconCount(r->icons, c);
    if (r->strip) KVQueueStripRebuild(c);
  }
  if (dropped) KVClipIconBuilderWake();
}

// Drops waveform summaries only; icons are untouched. Clips that are disabled or have no waveform
// are passed over, and the builder is woken only if something was dropped.
void KVTrackIconsInvalidate(KLTrack* track, double t0, double t1)
{
  if (!track) return;
  bool dropped = false;
  for (KLClip* c = track->clips; c; c = c->next) {
    KVClipGuiRecord* r = KVClipRecord(c);
    if (!r || c->disabled || !r->waveform || !overlaps(c, t0, t1)) continue;
    dropWaveform(r);
    dropped = true;
  }
  if (dropped) KVClipIconBuilderWake();
}

uint32_t KVClipIconCount(KVIconArray* icons, const KLClip* clip)
{
  if (!icons) return 0;
  const KVClipGuiRecord* r = KVClipRecord(clip);
  const uint32_t mode = r ? (r->iconMode & KV_ICONS_MASK) : 0;
  // A damaged file's times give no icons rather than an absurd count.
  const double d = std::min(clip->end - clip->start, KL_TIME_MAX);
  uint32_t n = 0;
  // The small addition makes up for rounding: 0.6 / 0.2 comes out just below 3 and would otherwise
  // be cut down to 2.
  auto every = [d](double per) { return uint32_t(std::trunc(d / per + KL_TIME_EPS)); };
  // Modes one to three are the count itself. A strip takes coarser steps as the clip grows: 8 s
  // gives 40 icons, 45 s gives 45, 2 minutes 24, 10 minutes 10 and 2 hours 24. A strip clip
  // clearly shorter than 0.2 s gets none.
  if (mode >= KV_ICONS_ONE && mode <= KV_ICONS_THREE) n = mode;
  else if (mode == KV_ICONS_STRIP && d > 0 && d <= KL_TIME_MAX)
    n = d < 10 ? every(0.2) : d < 60 ? every(1) : d < 300 ? every(5) : d < 1800 ? every(60) : d < 18000 ? every(300)
                                                                                                  : every(1800);
  // An equal count keeps the array and its pictures, even if the clip's times changed. A caller
  // that wants new pictures has to call freeIcons itself, as KVRenderSegmentChanged does.
  if (n == icons->count) return n;
  freeIcons(icons);
  delete[] icons->entries;
  // Pointer and count are cleared before the allocation, so a failure leaves a valid empty array.
  icons->entries = nullptr;
  icons->count = 0;
  if (n) {
    icons->entries = new (std::nothrow) KVIconEntry[n]();
    if (!icons->entries) return 0;
  }
  icons->count = n;
  return n;
}

// Example at 25 fps with three icons on a clip from 1.02 to 2.0: the first whole frame is 26
// (1.04) and the last one starting before the end is 49 (1.96). The middle icon falls on 1.5,
// which is cut to frame 37, or 1.48.
double KVClipIconTime(const KLClip* clip, uint32_t i, uint32_t n, double fps)
{
  const double r = fps > 0 ? fps : 25.0;
  const double middle = (clip->start + clip->end) / 2;
  // Returns early because the spread below divides by n - 1. This middle is not rounded to a
  // frame.
  if (n <= 1) return middle;
  double a = std::trunc(r * clip->start + KL_TIME_EPS);
  // A clip that starts inside a frame begins with the next whole one.
  if (a / r + KL_TIME_EPS < clip->start) a += 1;
  double b = std::trunc(r * clip->end + KL_TIME_EPS);
  // The end is exclusive, so a frame that starts exactly there belongs to what follows.
  if (b / r + KL_TIME_EPS >= clip->end) b -= 1;
  double s = a / r, e = b / r;
  // With no more than one whole frame inside the clip there is nothing to spread, and every icon
  // shows the middle.
  if (e - s < KL_TIME_EPS) s = e = middle;
  return std::trunc(r * (s + (e - s) * double(i) / double(n - 1)) + KL_TIME_EPS) / r;
}

int KVProjectSetIconMode(KLProject* project, unsigned mode, int flags) { return setIconMode(project, mode, flags, 0); }

// The struct keyword is required, since this function has the same name as the type and hides it.
void KVSelectionStats(struct KVSelectionStats* stats, KLProject* project)
{
  if (stats) selectionStats(stats, project, 0);
}

// The table is copied, so the caller's need not outlive the call; null goes back to empty entries.
void KVGuiOpsInstall(const KVGuiOps* ops) { g_ops = ops ? *ops : KVGuiOps{}; }

const KVGuiOps& KVGui() { return g_ops; }

void KVQueueStripRebuild(KLClip* clip)
{
  QCoreApplication* app = QCoreApplication::instance();
  if (!clip || !app) return;
  // The strip is a widget: rebuilt on the GUI thread, and only when the clip
  // did not go meanwhile.
  QMetaObject::invokeMethod(
      app,
      [clip] {
        // The lock is held from the check to the end of the rebuild, so the clip cannot be freed
        // in between.
        KLLocker lock;
        if (!clipAlive(clip)) return;
        KVClipGuiRecord* r = KVClipRecord(clip);
        if (r && r->strip && g_ops.rebuildStrip) g_ops.rebuildStrip(r->strip);
      },
      Qt::QueuedConnection);
}

namespace {

// The timeline's records in the model, render and history hooks, or none.
void setModelHooks(bool on)
{
  KLLocker lock;
  KLHookTrackGui = on ? KVTrackGuiHook : nullptr;
  KLHookClipGui = on ? KVClipGuiHook : nullptr;
  const KLRenderTimelineHooks hooks{KVRenderSegmentChanged, KVTrackIconsInvalidate};
  RenderSetTimelineHooks(on ? &hooks : nullptr);
  KLViewRecords views = KLViewRecordsInForce();
  views.getTrack = on ? getTrack : nullptr;
  views.setTrack = on ? setTrack : nullptr;
  views.getClip = on ? getClip : nullptr;
  views.setClip = on ? setClip : nullptr;
  KLViewRecordsInstall(&views);
  // Into the table in force: the shell's own entries stay.
  KLHistoryServices history = KLHistoryShell();
  history.trackWindow = on ? trackWindow : nullptr;
  history.setTrackWindow = on ? setTrackWindow : nullptr;
  history.deleteTrackWindow = on ? deleteTrackWindow : nullptr;
  KLHistoryInstall(&history);
}

} // namespace

void KVTimelineModelInstall() { setModelHooks(true); }

// Only the hooks are taken out; records already hanging on tracks and clips are not freed here.
void KVTimelineModelRemove() { setModelHooks(false); }
