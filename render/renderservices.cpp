// The render services plug-ins call through the service table, the queries
// of a render's call context, the track hook and the engine's start-up.
#include "klrender_p.h"

#include "core/klcore.h"
#include "core/klpicture.h"
#include "script/host/klsvc_picsound.h"

#include <cstdlib>

using namespace klrender;

namespace {

KLRenderRequest* VideoRequest(const KLCallContext* ctx)
{
  return ctx && ctx->Kind == KL_CALL_VIDEO_RENDER ? static_cast<KLRenderRequest*>(ctx->Request) : nullptr;
}

int PictureOwned(const KLPicture* pic) { return RenderIsCachedPicture(pic); }

}  // namespace

int KLRenderAborted(KLInstance* inst) { return RenderRequestAborted(inst); }

KLPicture* KLRenderPic(KLInstance* inst, void* track, double time)
{
  if (!inst) return nullptr;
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
  KLLocker lock;
  if (KLRenderRequest* rq = VideoRequest(cc)) {
    PictureFreeForRequest(rq, pic);
    return;
  }
  for (int32_t i = 0; cc->LentPictures && i < cc->LentPictureCount; ++i)
    if (cc->LentPictures[i] == pic) {
      KLPicDestroy(pic);
      cc->LentPictures[i] = nullptr;
      return;
    }
}

// The keep value of a sound request (a sound render context) comes with the
// sound requests; until then only video requests keep.
int32_t KLRequestKeepGet(KLInstance* inst)
{
  KLRenderRequest* rq = inst ? VideoRequest(inst->Context) : nullptr;
  if (!rq) return 0;
  KLLocker lock;
  return rq->keep;
}

int KLRequestKeepSet(KLInstance* inst, int32_t value)
{
  KLRenderRequest* rq = inst ? VideoRequest(inst->Context) : nullptr;
  if (!rq) return 0;
  KLLocker lock;
  rq->keep = value;
  return 1;
}

// A sound render context (kind 3) answers from its sound request once sound
// requests exist; without one it answers like a synchronous render.
KLProject* RenderContextProject(const KLCallContext* ctx)
{
  KLRenderRequest* rq = VideoRequest(ctx);
  if (!rq) return nullptr;
  KLLocker lock;
  return rq->track ? rq->track->project : nullptr;
}

int32_t RenderContextFrameWidth(const KLCallContext* ctx)
{
  KLRenderRequest* rq = VideoRequest(ctx);
  if (!rq) return 0;
  KLLocker lock;
  return rq->track ? rq->width : 0;
}

double RenderPixelAspect(const KLCallContext* ctx)
{
  KLRenderRequest* rq = VideoRequest(ctx);
  if (!rq) return 1.0;
  KLLocker lock;
  return rq->track ? rq->pixelAspect : 1.0;
}

int RenderTrackHook(KLHookRecord* rec)
{
  auto* track = rec ? static_cast<KLTrack*>(rec->object) : nullptr;
  if (!track) return 0;
  switch (rec->action) {
  case KL_HOOK_CREATED:
    return TrackState(track) != nullptr;
  case KL_HOOK_FREED:
    // The track's sound requests and dependency segments go here as well
    // once the engine keeps them.
    RenderTrackCancelAll(track);
    std::free(track->render);
    track->render = nullptr;
    return 1;
  default:
    return 0;
  }
}

int RenderInit()
{
  KLLocker lock;
  KLHookTrackRender = RenderTrackHook;
  // The range-changed and track-inserted hooks come with the dependency
  // segments that they invalidate.
  klsvc::KLPicSetOwnedHook(PictureOwned);
  // The render services themselves reach plug-ins through the service
  // table's hook set (KLHostServicesStart).
  return 1;
}
