#pragma once
// The timeline editor's records on the model: one per track and one per clip,
// hung on them by the model hooks. A clip's record holds what the clip area
// shows besides the model data: its icon mode, the cached icons and waveform
// summary (made by the icon builder, dropped when the clip's range changes),
// its parameter strip, a transition's cut point and a linked partner's number.
//
// Unless a function says otherwise its caller holds the model lock.

#include "core/klproject.h"

#include <QRect>

#include <cstdint>

class QWidget;
class KLsbClipParams;
struct KLPicture;
struct KLSound;

// Another subsystem's record attached to a track; unlinked and freed with the
// track's record.
struct KVTrackSubRecord {
  KVTrackSubRecord* next;
  KVTrackSubRecord** prevLink; // the link that points to this one
};

struct KVTrackGuiRecord {
  QWidget* window;             // the track window; closed with delete when the record goes
  QRect windowRect;            // where the track window opens
  KVTrackSubRecord* subRecords;
  // The window's flags as the project file keeps them, for the window to
  // come back as it was.
  uint8_t windowVisible;
  uint8_t windowFlag;
};

// Icon modes: the low 7 bits choose the icons, bit 7 the waveform summary.
enum : uint32_t {
  KV_ICONS_NONE = 0,
  KV_ICONS_ONE = 1,
  KV_ICONS_TWO = 2,
  KV_ICONS_THREE = 3,
  KV_ICONS_STRIP = 4,
  KV_ICONS_MASK = 0x7f,
  KV_ICONS_WAVEFORM = 0x80,
};

// Icon sizes the builder asks for.
constexpr int KV_ICON_WIDTH = 100;
constexpr int KV_ICON_HEIGHT = 75;
// Samples per second of a waveform summary.
constexpr int KV_WAVEFORM_RATE = 1000;

struct KVIconEntry {
  KLPicture* picture;          // null until built
  uint8_t wanted;              // the painter drew an empty box for it
};
struct KVIconArray {
  uint32_t count;
  KVIconEntry* entries;        // count entries; null for none
};

// A per-clip curve window: nothing in the timeline editor opens one, but the
// records refresh, time and delete one that was opened.
class KVClipCurveWindow {
public:
  virtual ~KVClipCurveWindow() = default;
  // The second view: refresh, and show the time t.
  virtual void refreshView() = 0;
  virtual void setViewTime(double t) = 0;
  // The curve editor: repaint, and show the time t.
  virtual void updateCurves() = 0;
  virtual void setCurveTime(double t) = 0;
};

struct KVClipGuiRecord {
  uint32_t iconMode;           // KV_ICONS_*
  KLPicture* icon;             // freed when present; the editor never sets it
  KVIconArray* icons;          // null only when it could not be made
  KLSound* waveform;           // KV_WAVEFORM_RATE samples a second; null until built
  KVClipCurveWindow* curveWindow;
  uint32_t nestedMark;         // read by the selection statistics, never set here
  uint32_t stripShown;         // 1: the clip's parameter strip is to be shown
  QRect rect;                  // empty at first
  KLsbClipParams* strip;       // the clip's parameter strip, null until made
  double cutTime;              // a transition's cut point: where its two clips met
  uint32_t linkNumber;         // clip number of a linked partner clip, 0 for none
  float value;                 // -1.0 until set
};

inline KVTrackGuiRecord* KVTrackRecord(const KLTrack* track)
{
  return track ? static_cast<KVTrackGuiRecord*>(track->gui) : nullptr;
}
inline KVClipGuiRecord* KVClipRecord(const KLClip* clip)
{
  return clip ? static_cast<KVClipGuiRecord*>(clip->gui) : nullptr;
}

// The model hooks (KLHookTrackGui, KLHookClipGui).
int KVTrackGuiHook(KLHookRecord* rec);
int KVClipGuiHook(KLHookRecord* rec);

// The render engine's notifications: the picture (sound) of [t0, t1) of the
// track changed. Clips over that span (ends excluded) drop their icons
// (waveform) unless they keep them; a shown strip is rebuilt on the GUI
// thread. Any thread, model lock held.
void KVRenderSegmentChanged(KLTrack* track, double t0, double t1);
void KVTrackIconsInvalidate(KLTrack* track, double t0, double t1);

// The icon count the clip's mode and length want; a different count replaces
// the array by a zeroed one (pictures freed). The count.
uint32_t KVClipIconCount(KVIconArray* icons, const KLClip* clip);
// Time of icon i of n for a clip at the frame rate fps: whole frames inside
// the clip, spread from the first to the last; one icon at the middle.
double KVClipIconTime(const KLClip* clip, uint32_t i, uint32_t n, double fps);

// Sets the icon mode of every clip with both selection flags (nested projects
// descended): flags bit 0 takes the low 7 bits of mode, bit 1 its bit 7. The
// number of clips changed.
int KVProjectSetIconMode(KLProject* project, unsigned mode, int flags);

struct KVSelectionStats {
  int32_t selected = 0;            // clips with both selection flags
  int32_t markedTracks = 0;        // tracks selected in the header column
  int32_t markedTracksShown = 0;   // of those, with a visible track window
  int32_t halfSelected = 0;        // clips with one selection flag
  int32_t selectedKeepIcons = 0;
  int32_t selectedOther = 0;
  int32_t selectedNestedA = 0;     // selected clips holding a nested project, nestedMark set
  int32_t selectedNestedB = 0;     // ... nestedMark clear
  int32_t clips = 0;
  double rangeStart = 0;
  double rangeEnd = -1.0;          // below rangeStart: no range yet
  int32_t nestedWithSelection = 0;
  int32_t audioClips = 0;          // selected clips whose class renders sound
  int32_t audioMediaClips = 0;     // of those, with a media
  int32_t waveformClips = 0;       // of those, showing a waveform
  int32_t videoLaneClips = 0;      // selected clips on video lanes
};
// Adds the project's counts (nested projects included) to the statistics.
void KVSelectionStats(struct KVSelectionStats* stats, KLProject* project);

// What the records need of the widgets; the GUI part fills it, and model
// code without it acts as if no window or strip existed.
struct KVGuiOps {
  // Closes a track window, which deletes itself.
  void (*closeWindow)(QWidget* window);
  // Whether a track window is visible; its rectangle.
  int (*windowShown)(QWidget* window);
  QRect (*windowGeometry)(QWidget* window);
  // A clip's strip: delete, rebuild, its height, its clip-relative time.
  void (*deleteStrip)(KLsbClipParams* strip);
  void (*rebuildStrip)(KLsbClipParams* strip);
  int (*stripHeight)(KLsbClipParams* strip);
  void (*stripSetTime)(KLsbClipParams* strip, double x);
  // The Effects window drops the clip's block.
  void (*removeClipBlock)(KLClip* clip);
};
void KVGuiOpsInstall(const KVGuiOps* ops);
const KVGuiOps& KVGui();

// Hangs the records on the model (the two hooks), gives the render engine
// the two notifications, the project file the view records and the history
// the track-window entries. Before any project is made.
void KVTimelineModelInstall();
// Takes them all out again.
void KVTimelineModelRemove();

// Queues a rebuild of the clip's strip on the GUI thread, done there only
// when the clip still exists and has a strip.
void KVQueueStripRebuild(KLClip* clip);
