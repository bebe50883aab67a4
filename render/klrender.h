#pragma once
// The render engine: synchronous video and sound rendering of a track chain,
// frame requests answered by the video worker, the cache of finished frames,
// sound requests answered by the sound worker, the dependency segments that
// turn an edit into the spans it changed, and the render services that
// plug-ins reach through the service table.
//
// Everything here runs under the model lock (KLLock); entry points take it
// themselves. The video worker releases it only around the plug-in call.
// Lock order: the model lock is taken before the video and sound workers'
// wake mutexes and the frame-buffer pool's mutex, never after them; the
// engine never takes the script lock.

#include <cstdint>

#include "sdk/klsdk.h"

struct KLTrack;
struct KLClip;
struct KLProject;
struct KLHookRecord;

// ---------------------------------------------------------------------------
// Requests and their links.

// Completion callback of a client: (user, picture, null, t) done, (user, null,
// text, t) failed, (user, null, null, t) cancelled. Called with the model lock
// held; the picture stays the engine's.
typedef int (*KLRenderCallback)(void* user, KLPicture* picture, char* error, double t);

enum : uint32_t {
  KL_RQ_WANTED = 0x001,
  KL_RQ_RENDERING = 0x004,
  KL_RQ_FINISHED = 0x008,
  KL_RQ_MARK = 0x010,
  KL_RQ_CANCELLED = 0x020,
  KL_RQ_NOTIFYING = 0x040,
  KL_RQ_FAILED = 0x080,
  KL_RQ_PASS = 0x100,
  KL_RQ_OTHER_TIME = 0x200,
};

struct KLRenderRequest;

// One link: on an input request a requester link naming the requester (or a
// client link with a callback and no request), on the requester the mirror
// input link naming the input.
struct KLRenderBackref {
  KLRenderCallback callback;
  void* user;
  KLRenderBackref* next;
  KLRenderBackref* prev;
  KLRenderRequest* request;  // null for a client link
  int32_t count;             // references handed out through this link
  uint32_t flags;            // KL_RQ_MARK while a walk visits it
};

struct KLRenderRequest {
  KLTrack* track;            // null once detached from a deleted track
  double time;
  int32_t width, height;
  double pixelAspect;
  double frameRate;          // of the track's project when the request was made
  int32_t depth;             // 32 or 64
  uint32_t flags;            // KL_RQ_*
  KLRenderBackref* requesters;
  KLRenderBackref* inputs;
  KLRenderRequest* trackNext;
  KLRenderRequest* trackPrev;
  KLClip* clip;              // the clip at the time when the request was made
  KLPicture* picture;        // the result, owned by the engine
  int32_t keep;              // set by plug-ins; see KLRequestKeepSet
  KLRenderRequest* next;     // global list
  KLRenderRequest* prev;
  uint32_t serial;           // changes whenever the record is taken from the pool
};

// Hung on every track by the track hook: the track's requests (newest first)
// and its dependency segments.
struct KLRenderSegment;
struct KLTrackRenderState {
  KLRenderRequest* requests;
  KLRenderRequest* requestsTail;
  KLRenderSegment* segments;
};

// 0 failed, 1 done now (a client callback without parent has been called),
// 2 queued. With a parent the request becomes an input of it.
int RenderSetRequest(KLTrack* track, double t, int32_t w, int32_t h, double pixelAspect, int32_t depth,
                     KLRenderRequest* parent, KLRenderCallback callback, void* user);
// 1 when RenderSetRequest answered 1 or 2, else 0.
int RenderRequestFrame(KLTrack* track, double t, int32_t w, int32_t h, double pixelAspect, int32_t depth,
                       KLRenderCallback callback, void* user);
// Removes every client link of this callback and user; the requests stay.
void RenderCancelCallbacks(KLRenderCallback callback, void* user);
void RenderRefCountChange(KLRenderRequest* request, KLRenderRequest* parent, KLRenderCallback callback, void* user,
                          int32_t delta);
// The picture of the request, following pass-through requests down.
KLPicture* RenderRequestPicture(KLRenderRequest* request);
int RenderIsCachedPicture(const KLPicture* picture);
int RenderRequestAborted(KLInstance* inst);
void RenderSetMemoryLimit(uint32_t bytes);
uint32_t RenderGetMemoryLimit();
// Pictures held by requests and their bytes (KLPicMemSize).
void RenderCacheState(int32_t* count, uint64_t* bytes);
// Cancels every request of the track, then detaches those still alive.
void RenderTrackCancelAll(KLTrack* track);
// Stops the video and sound workers and joins them. Must be called without
// the model lock. A later request starts a new worker.
void RenderShutdown();

// ---------------------------------------------------------------------------
// Synchronous rendering.

// Writes w x h pixels of the depth into the buffer at ctx->Output; 1 or 0
// with the reason in ctx's error text.
int RenderVideo(KLInstance* ctx, KLTrack* track, double t, int32_t w, int32_t h, double pixelAspect, int32_t depth,
                double fps);
// Adds the sound of [t0, t1] into out, which holds the frames of [t0, t1] as
// KLSoundNew counts them (no more than (t1 - t0) x rate).
int RenderAudio(KLInstance* ctx, KLTrack* track, double t0, double t1, int32_t rate, int32_t channels, float* out);
// The same into a buffer of the given number of sample frames.
int RenderAudioFrames(KLInstance* ctx, KLTrack* track, double t0, double t1, int32_t rate, int32_t channels,
                      float* out, int64_t frames);
KLPicture* RenderInputPicture(KLInstance* ctx, KLTrack* track, double t, int32_t w, int32_t h, double pixelAspect,
                              int32_t depth);
KLSound* RenderSound(KLInstance* ctx, KLTrack* track, double t0, double t1, int32_t rate, int32_t channels);
// Effect icons: count pictures of the clip at t = i / count with the given
// pictures as its inputs (each w x h, 32-bit). 1 when all were made.
int KLRenderClip(KLClip* clip, KLPicture** out, int32_t count, int32_t w, int32_t h, KLPicture* inputA,
                 KLPicture* inputB);
// Whether no clip of a track below (video-only tracks excepted) overlaps [t0, t1].
int RenderRangeClearBelow(const KLTrack* track, double t0, double t1);

// ---------------------------------------------------------------------------
// Dependency segments: which span of a track read which other track at which
// times, so that an edit finds every span whose picture changed with it.

enum : uint16_t {
  KL_SEG_PROPAGATED = 0x1,
  KL_SEG_PENDING = 0x4,
};

// The owning track, within [start, end], read `track` at times from
// sourceStart to sourceEnd - 0.00002. A null track is an empty entry.
struct KLRenderSegmentEntry {
  double sourceStart;
  double sourceEnd;
  KLTrack* track;
};

// One allocation: the header followed by its entries.
struct KLRenderSegment {
  KLRenderSegment* next;  // the track's segments, sorted by start, not overlapping
  KLRenderSegment* prev;
  double start, end;
  int32_t count;
  uint16_t marks;         // KL_SEG_*, only during a propagation
  KLRenderSegmentEntry* entries;
};

// Records that track a at time ta reads track b at tb (model lock held).
void RenderSegmentRqAdd(KLTrack* a, double ta, KLTrack* b, double tb);
// The model's hook for a change of the track's video over [t0, t1): cancels
// the track's requests there and announces every span that changed with it.
void RenderTrackRangeChanged(KLTrack* track, double t0, double t1);
// The model's hook right after a track was added to or inserted into its
// project.
void RenderTrackInserted(KLTrack* track);
// Forgets the segments of P over [t0, t1) and announces the change of P and
// of every span above it (and in the projects that nest this one) that read it.
void RenderChangePropagate(KLProject* project, KLTrack* track, double t0, double t1);
// Frees every segment of the track and forgets the entries of other tracks
// that name it.
void RenderSegmentsFree(KLTrack* track);

// The timeline editor's side of invalidation. Both are called with the model
// lock held, from whatever thread made the change or the render; they must
// not wait for another thread that needs the model lock.
struct KLRenderTimelineHooks {
  // The picture of the track changed over [t0, t1].
  void (*segmentChanged)(KLTrack* track, double t0, double t1);
  // The waveforms of the track's clips over [t0, t1] are stale.
  void (*waveformsInvalidate)(KLTrack* track, double t0, double t1);
};
// Replaces the hooks; a null table or entry means nobody is told.
void RenderSetTimelineHooks(const KLRenderTimelineHooks* hooks);

// Told, with the model lock held, whenever the top track of a project changes
// over [t0, t1]; the background render installs it when its first instance
// is made. It must never wait for anything that waits for the model lock.
typedef void (*KLBackgroundInvalidateFn)(const KLProject* project, double t0, double t1);
void RenderSetBackgroundInvalidate(KLBackgroundInvalidateFn fn);
// Told by RenderShutdown, with the model lock held, before it stops the
// workers: the background renders alive then ask for no more frames, so that
// no worker starts again behind the shut-down. Installed with the first
// background render.
typedef void (*KLBackgroundHaltFn)();
void RenderSetBackgroundHalt(KLBackgroundHaltFn fn);

// ---------------------------------------------------------------------------
// Sound requests, answered by the sound worker.

// Completion callback of a sound client: (user, sound, null) done, (user,
// null, text) failed, (user, null, null) cancelled; model lock held.
typedef int (*KLSoundCallback)(void* user, KLSound* sound, char* error);

struct KLSoundRequest;

// A link between sound requests or to a client, as KLRenderBackref.
struct KLSoundBackref {
  KLSoundCallback callback;
  void* user;
  KLSoundBackref* next;
  KLSoundBackref* prev;
  KLSoundRequest* request;  // null for a client link
  int32_t count;
  uint32_t flags;
};

// One segment of a track's sound; flags are the KL_RQ_* bits.
struct KLSoundRequest {
  KLTrack* track;           // null once detached from a deleted track
  double start, end;
  int32_t rate, channels;
  uint32_t flags;
  KLSoundBackref* requesters;
  KLSoundBackref* inputs;
  KLClip* clip;             // the clip at the middle of the segment when it was made
  KLSound* sound;           // the result, owned by the engine
  int32_t keep;
  KLSoundRequest* next;     // global sound list, newest first
  KLSoundRequest* prev;
};

// 0 failed, 1 done now (a client callback without parent has been called),
// 2 queued.
int RenderSoundSetRequest(KLTrack* track, double t0, double t1, int32_t rate, int32_t channels,
                          KLSoundRequest* parent, KLSoundCallback callback, void* user);
// Asks for the sound of [t0, t1]: the client hears once, with the whole range
// when every segment of it is rendered. 1 all segments there at once (the
// client has been called), 2 queued, 0 failed.
int KLRenderSoundRequest(KLTrack* track, double t0, double t1, int32_t rate, int32_t channels,
                         KLSoundCallback callback, void* user);
// Fills a cut list with the clip boundaries of the track and every track
// below it (nested groups included), then splits long segments by a step
// that grows with t1 - t0. 0 when an addition failed.
struct KLCutList;
int RenderSoundCutList(KLCutList* list, KLTrack* track, double t0, double t1);
// Holds the sound worker before each request while set (preview playback).
void RenderSoundPause(int32_t on);
// The model's hook for a change of the track's sound over [t0, t1).
void RenderSoundRangeChanged(KLTrack* track, double t0, double t1);
// Cancels every sound request of the track and detaches those still alive.
void RenderSoundTrackCancelAll(KLTrack* track);
// Installs the sound range hook. Returns 1.
int RenderSoundInit();
// Stops the sound worker and joins it; call without the model lock. A later
// request starts a new one.
void RenderSoundShutdown();
// Live sound requests, links and jobs; cached segments and their bytes.
struct KLSoundEngineState {
  int32_t requests, links, jobs, segments;
  uint64_t bytes;
};
KLSoundEngineState RenderSoundState();

// ---------------------------------------------------------------------------
// Render-context queries of a call context: for a video render the project,
// frame width and pixel aspect of its request; no project, 0 and 1.0 without
// a request, for a request without a track and for any other kind.
KLProject* RenderContextProject(const KLCallContext* ctx);
int32_t RenderContextFrameWidth(const KLCallContext* ctx);
double RenderPixelAspect(const KLCallContext* ctx);

// ---------------------------------------------------------------------------
// Render services of the host service table (slots 70-74, 76, 77).
int KLRenderAborted(KLInstance* inst);
KLPicture* KLRenderPic(KLInstance* inst, void* track, double time);
KLPicture* KLRenderPicDepth(KLInstance* inst, void* track, double time, int depth);
KLSound* KLRenderSound(KLInstance* inst, void* track, double t0, double t1);
void KLRenderPicFree(KLInstance* inst, KLPicture* pic);
int32_t KLRequestKeepGet(KLInstance* inst);
int KLRequestKeepSet(KLInstance* inst, int32_t value);

// ---------------------------------------------------------------------------
// Start-up: the model's track, range and track-inserted hooks and the
// picture-ownership test of KLPicFree. Returns 1.
int RenderInit();
// The model's track hook: kind 0 attaches a render state, kind 1 cancels the
// track's video and sound requests and frees its segments and render state.
int RenderTrackHook(KLHookRecord* rec);
