// The render services plug-ins call through the service table, the queries
// of a render's call context, the track hook and the engine's start-up.
#include "klrender_p.h"

#include "core/klcore.h"
#include "core/klinputwanted.h"
#include "core/klpicture.h"
#include "host/klrenderentries.h"
#include "host/klsvc_picsound.h"

#include <cstdlib>

using namespace klrender;

namespace {

// Request is untyped and what it points to depends on Kind, so the kind is tested before the cast.
// A null context, or one of another kind, gives null.
KLRenderRequest* VideoRequest(const KLCallContext* ctx)
{
  return ctx && ctx->Kind == KL_CALL_VIDEO_RENDER ? static_cast<KLRenderRequest*>(ctx->Request) : nullptr;
}

KLSoundRequest* SoundRequest(const KLCallContext* ctx)
{
  return ctx && ctx->Kind == KL_CALL_SOUND_RENDER ? static_cast<KLSoundRequest*>(ctx->Request) : nullptr;
}

// The keep value of the request the instance renders, video or sound.
int32_t* KeepOf(KLInstance* inst)
{
  if (!inst) return nullptr;
  // At most one of the two lookups can match, since a context has a single Kind. The pointer leads
  // into the request itself, so a write through it changes the request.
  if (KLRenderRequest* rq = VideoRequest(inst->Context)) return &rq->keep;
  if (KLSoundRequest* rq = SoundRequest(inst->Context)) return &rq->keep;
  return nullptr;
}

int PictureOwned(const KLPicture* pic) { return RenderIsCachedPicture(pic); }

}  // namespace

// A call of an input format (a chooser's describing read) asks whether its
// answer is still wanted; a render's, whether its request was given up.
int KLRenderAborted(KLInstance* inst)
{
  // The answer is inverted: an input that is still wanted gives 0, meaning not aborted.
  if (inst && inst->Context && inst->Context->Kind == KL_CALL_INPUT_FORMAT) return KLInputStillWanted() ? 0 : 1;
  return RenderRequestAborted(inst);
}

KLPicture* KLRenderPic(KLInstance* inst, void* track, double time)
{
  if (!inst) return nullptr;
  // Only the instance is tested for null; its Context must be set by the time a plug-in calls
  // this.
  if (inst->Context->Kind != KL_CALL_VIDEO_RENDER) {
    SetError(inst->Context, "KLRenderPic: for using in RenderVideoFunction only.");
    return nullptr;
  }
  return RenderInputPicture(inst, static_cast<KLTrack*>(track), time, inst->Width, inst->Height, inst->PixelAspect,
                            inst->Depth);
}

KLPicture* KLRenderPicDepth(KLInstance* inst, void* track, double time, int depth)
{
  if (!inst) return nullptr;
  if (inst->Context->Kind != KL_CALL_VIDEO_RENDER) {
    SetError(inst->Context, "KLRenderPic: for using in RenderVideoFunction only.");
    return nullptr;
  }
  // Only 32 and 64 are accepted; a depth of 24, say, sets the error text and yields null before
  // any input is requested.
  if (depth != 32 && depth != 64) {
    SetError(inst->Context, "KLRenderPic: illegal pixel rate specified.");
    return nullptr;
  }
  return RenderInputPicture(inst, static_cast<KLTrack*>(track), time, inst->Width, inst->Height, inst->PixelAspect,
                            depth);
}

KLSound* KLRenderSound(KLInstance* inst, void* track, double t0, double t1)
{
  if (!inst) return nullptr;
  // Unlike the picture services, this one serves both render kinds, since a video render may pull
  // sound as well.
  const int kind = inst->Context->Kind;
  if (kind != KL_CALL_VIDEO_RENDER && kind != KL_CALL_SOUND_RENDER) {
    SetError(inst->Context, "KLRenderSound: for using in Render functions only.");
    return nullptr;
  }
  return RenderSound(inst, static_cast<KLTrack*>(track), t0, t1, int32_t(inst->SampleRate),
                     int32_t(inst->Channels));
}

void KLRenderPicFree(KLInstance* inst, KLPicture* pic)
{
  if (!inst) return;
  KLCallContext* cc = inst->Context;
  if (cc->Kind != KL_CALL_VIDEO_RENDER) {
    SetError(cc, "KLRenderPicFree: for using in RenderVideoFunction only.");
    return;
  }
  if (!pic) return;
  AtNormalPriorityLocked([&] {
    // The kind was checked above, so this is null only when the context carries no request. The
    // pictures lent to the call are then searched instead.
    if (KLRenderRequest* rq = VideoRequest(cc)) {
      PictureFreeForRequest(rq, pic);
      return;
    }
    for (int32_t i = 0; cc->LentPictures && i < cc->LentPictureCount; ++i)
      if (cc->LentPictures[i] == pic) {
        KLPicDestroy(pic);
        // Clearing the slot keeps a second free of the same pointer from matching. A picture that
        // is not in the list is left alone.
        cc->LentPictures[i] = nullptr;
        return;
      }
  });
}

// Returns 0 when no request is being rendered, which a caller cannot tell from a stored 0.
int32_t KLRequestKeepGet(KLInstance* inst)
{
  int32_t* keep = KeepOf(inst);
  if (!keep) return 0;
  KLLocker lock;
  return *keep;
}

// Returns 1 once stored and 0 without a request. For sound, a nonzero value makes Cancel leave the
// request in the list, and lets SoundNextReady pick it until it is finished.
int KLRequestKeepSet(KLInstance* inst, int32_t value)
{
  int32_t* keep = KeepOf(inst);
  if (!keep) return 0;
  KLLocker lock;
  *keep = value;
  return 1;
}

// A sound render context answers from the project of its sound request's
// track: the project's frame width and pixel aspect.
KLProject* RenderContextProject(const KLCallContext* ctx)
{
  KLLocker lock;
  // The track can be null here: RenderSoundTrackCancelAll detaches a request that is still
  // rendering when its track is deleted.
  if (KLSoundRequest* rq = SoundRequest(ctx)) return rq->track ? rq->track->project : nullptr;
  KLRenderRequest* rq = VideoRequest(ctx);
  return rq && rq->track ? rq->track->project : nullptr;
}

int32_t RenderContextFrameWidth(const KLCallContext* ctx)
{
  KLLocker lock;
  if (KLSoundRequest* rq = SoundRequest(ctx))
    return rq->track && rq->track->project ? int32_t(rq->track->project->width) : 0;
  KLRenderRequest* rq = VideoRequest(ctx);
  // A video context reports the width of its own request, which need not be the project's; 0 means
  // there is nothing to ask.
  return rq && rq->track ? rq->width : 0;
}

double RenderPixelAspect(const KLCallContext* ctx)
{
  KLLocker lock;
  if (KLSoundRequest* rq = SoundRequest(ctx))
    return rq->track && rq->track->project ? rq->track->project->aspect : 1.0;
  KLRenderRequest* rq = VideoRequest(ctx);
  return rq && rq->track ? rq->pixelAspect : 1.0;
}

int RenderTrackHook(KLHookRecord* rec)
{
  auto* track = rec ? static_cast<KLTrack*>(rec->object) : nullptr;
  if (!track) return 0;
  switch (rec->action) {
  case KL_HOOK_CREATED:
    // The render state is made along with the track; 0 reports that none could be had.
    return TrackState(track) != nullptr;
  case KL_HOOK_FREED:
    // The state must outlive these three calls: RenderSegmentsFree, for one, walks the segment
    // list through track->render and also clears entries in other tracks that name this one.
    RenderTrackCancelAll(track);
    RenderSoundTrackCancelAll(track);
    RenderSegmentsFree(track);
    std::free(track->render);
    // With the pointer null, StateOf treats the track as having no state.
    track->render = nullptr;
    return 1;
  default:
    return 0;
  }
}

int klrender::RegisterHostEntries()
{
  // The initializers are positional, so their order has to follow the fields of KLRenderEntries.
  static const KLRenderEntries entries = {
      RenderContextProject, RenderContextFrameWidth, RenderPixelAspect, RenderRequestAborted,
      KLRenderAborted,      KLRenderPic,             KLRenderPicDepth,  KLRenderSound,
      KLRenderPicFree,      KLRequestKeepGet,        KLRequestKeepSet};
  KLHostSetRenderEntries(entries);
  return 1;
}

namespace {

// Initializing this constant performs the registration during static initialization, without
// waiting for RenderInit; its value is not read.
[[maybe_unused]] const int g_hostEntries = RegisterHostEntries();

} // namespace

int RenderInit()
{
  // RenderSoundInit takes the same lock again below, so the lock has to be re-entrant.
  KLLocker lock;
  KLHookTrackRender = RenderTrackHook;
  // This covers picture changes only; RenderSoundInit installs the matching hook for sound ranges.
  KLHookVideoRange = RenderTrackRangeChanged;
  KLHookTrackInputs = RenderTrackInserted;
  RenderSoundInit();
  klsvc::KLPicSetOwnedHook(PictureOwned);
  // The render services themselves reach plug-ins through the service
  // table's hook set (KLHostServicesStart), from the entries registered
  // with the host.
  return 1;
}
