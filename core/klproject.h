#pragma once
// The project model: a project is one timeline or one nested group of tracks;
// it holds a stack of tracks (the head is the top track), each track a
// time-ordered list of clips. Views and render caches follow every change
// through the hook slots below, which other subsystems fill at start-up.
//
// Unless an operation says it takes the model lock, its caller holds the lock
// whenever other threads may use the same project.

#include "kldatablock.h"
#include "kleffect.h"

#include <cstdint>

struct KLGeo;
struct KLTrack;
struct KLClip;

// Times are seconds; spans compare with this tolerance where the model says so.
constexpr double KL_TIME_EPS = 0.00001;
// The longest timeline; also stands for an open end.
constexpr double KL_TIME_MAX = 356400.0;

enum KLTrackKind : uint8_t { KL_TRACK_ORDINARY = 0, KL_TRACK_MIXING = 1, KL_TRACK_FILTER = 2 };
enum KLTrackContent : uint8_t { KL_CONTENT_BOTH = 0, KL_CONTENT_VIDEO = 1, KL_CONTENT_SOUND = 2 };

enum : uint32_t {
  KL_PROJECT_MODIFIED = 0x01,
  // A nested project that clips of other projects may refer to.
  KL_PROJECT_SHARED = 0x10,
};

// A base name of geometry objects and the next number to try after it.
struct KLGeoNameCache {
  char base[256];
  int32_t next;             // 0: slot not used yet
};

struct KLProject {
  KLTrack* tracks;          // top track; each track's next is the one below
  KLGeo* geometry;
  uint32_t fileVersion;     // 0 for a project made in memory
  KLEffectClass* classes;   // private classes, searched after the registry; owned
  int32_t nextTrackId;
  uint32_t width;
  uint32_t height;
  double aspect;
  double frameRate;
  uint32_t depth;
  uint32_t flags;           // KL_PROJECT_*
  char name[256];
  char errorText[512];      // messages collected while reading
  KLProject* next;          // global project list, newest first
  KLProject* prev;
  uint32_t number;          // unique among live projects
  KLGeoNameCache geoNames[10]; // often used bases first
};

struct KLTrack {
  KLTrack* next;            // the track below
  KLTrack* prev;            // the track above
  KLProject* project;       // null for the previous-track marker
  KLClip* clips;            // sorted by start, not overlapping
  char* name;
  void* gui;                // attached by the GUI track hook
  void* render;             // attached by the render track hook
  uint32_t id;              // unique within the project and the projects nested in it
  uint8_t selected;
  uint8_t off;              // rendering shows the track below instead
  uint8_t kind;             // KLTrackKind
  uint8_t content;          // KLTrackContent
};

struct KLClip {
  double start, end;
  uint32_t disabled;
  int32_t storedInputCount; // track indices of old files, resolved after loading
  int32_t* storedInputs;
  KLClip* next;
  KLClip* prev;
  KLTrack* track;
  KLEffectClass* cls;
  KLProject* nested;        // group or linked timeline of a Superclip clip
  uint8_t linked;           // nested is another timeline, only referred to
  double sourceStart, sourceEnd;
  uint32_t linkedNumber;    // number of the linked timeline as read from a file
  KLDataBlock* values;      // laid out by cls->df; null only when the form has no data
  uint8_t selected, marked;
  void* gui;                // attached by the GUI clip hook
  uint32_t number;          // 0 until the clip is placed
  void* userData;           // the plug-in's; freed by the class's DeleteUserData
};

// Hooks. A track or clip hook gets the action, the object and a second object
// or null. Slots stay null until their owner installs them.
enum KLHookAction : int32_t {
  KL_HOOK_CREATED = 0,
  KL_HOOK_FREED = 1,
  KL_HOOK_COPIED = 2,       // tracks: object = source, other = copy
  KL_HOOK_INPUTS_REDIRECTED = 3,
};
struct KLHookRecord {
  int32_t action;
  void* object;
  void* other;
};
typedef int (*KLObjectHook)(KLHookRecord* rec);
typedef void (*KLTrackInputsHook)(KLTrack* track);
typedef void (*KLRangeHook)(KLTrack* track, double start, double end);

extern KLObjectHook KLHookTrackGui;
extern KLObjectHook KLHookTrackRender;
extern KLTrackInputsHook KLHookTrackInputs;
extern KLRangeHook KLHookVideoRange;
extern KLRangeHook KLHookAudioRange;
extern KLObjectHook KLHookClipGui;

// The previous-track marker: as an input link it means the track below the
// clip's own track. Made once at start-up.
KLTrack* KLPrevTrackMarker();
int KLPrevTrackMarkerCreate();

// Projects.
KLProject* KLProjectNew();
void KLProjectFree(KLProject* project);
KLProject* KLProjectCopy(const KLProject* project);
KLProject* KLProjectFirst();
void KLProjectSetError(KLProject* project, const char* text);
KLTrack* KLProjectAddTrack(KLProject* project);
KLTrack* KLTrackInsertAfter(KLTrack* track);
int KLProjectAddMediaTrack(KLProject* project, int sound);
KLProject* KLTimelineVideoGroup(const KLProject* timeline);
KLProject* KLTimelineAudioGroup(const KLProject* timeline);
int KLProjectContains(const KLProject* project, const KLProject* other);
int KLProjectHasTrack(const KLProject* project, const KLTrack* track);
int KLTrackIsLive(const KLTrack* track);
KLClip* KLProjectFindClip(const KLProject* project, uint32_t number);
uint32_t KLProjectNextClipNumber(const KLProject* project);
int KLProjectTimeFlags(const KLProject* project, double t);
int KLProjectProbe(const KLProject* project, double t, double* nextChange);
int KLProjectSelectionRange(const KLProject* project, double* start, double* end, int mode);
int KLProjectSelectAll(KLProject* project, int action);
KLClip* KLProjectFirstSelected(const KLProject* project);
KLClip* KLProjectNextSelected(const KLProject* project, const KLClip* clip);

// Tracks.
KLTrack* KLTrackNew(KLProject* project);
void KLTrackFree(KLTrack* track);
KLTrack* KLTrackCopy(const KLTrack* track, KLProject* project);
const char* KLTrackName(const KLTrack* track);
int KLTrackRename(KLTrack* track, const char* text);
KLTrack* KLTrackNext(const KLTrack* track);
KLTrack* KLTrackPrev(const KLTrack* track);
int KLTrackIndex(const KLTrack* track);
KLTrack* KLProjectTrackAt(const KLProject* project, int index);
KLTrack* KLTrackByIndex(const KLTrack* track, int index);
KLTrack* KLTrackFindId(uint32_t id, KLTrack* first);
KLClip* KLTrackClipAt(const KLTrack* track, double t);
int KLTrackGapAt(const KLTrack* track, double t, double* gapStart, double* gapEnd);
KLTrack* KLTrackPrevMix(const KLTrack* track);
KLTrack* KLTrackSecondNext(const KLTrack* track);

// Clips.
KLClip* KLClipNew(KLEffectClass* cls, KLTrack* track, double start, double end);
void KLClipFree(KLClip* clip);
KLClip* KLClipCopy(const KLClip* clip, int hooks);
int KLTrackPlaceClip(KLClip* clip, KLTrack* track, double start, double end);
KLClip* KLClipMoveTo(KLClip* clip, KLTrack* track, double start, double end, int copy);
void KLClipNotifyChanged(const KLClip* clip);
