#pragma once
// The render engine: synchronous video and sound rendering of a track chain,
// frame requests answered by the video worker, the cache of finished frames,
// and the render services that plug-ins reach through the service table.
//
// Everything here runs under the model lock (KLLock); entry points take it
// themselves. The video worker releases it only around the plug-in call.
// Lock order: the model lock is taken before the worker's wake mutex and the
// frame-buffer pool's mutex, never after them; the engine never takes the
// script lock.

#include <cstdint>

#include "plugins/sdk/klsdk.h"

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
// Stops the video worker and joins it. Must be called without the model lock.
// A later request starts a new worker.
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

// Records that track a at time ta reads track b at tb. Dependency segments are
// not kept yet: this is where they will be recorded.
void RenderSegmentRqAdd(KLTrack* a, double ta, KLTrack* b, double tb);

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
// Start-up: the track hook and the picture-ownership test of KLPicFree.
// Returns 1.
int RenderInit();
// The model's track hook: kind 0 attaches a render state, kind 1 cancels the
// track's requests and frees it.
int RenderTrackHook(KLHookRecord* rec);
