#include "klinstance.h"

#include "kleffect.h"
#include "klpicture.h"
#include "klproject.h"

#include <cstdlib>
#include <cstring>

KLInstanceHookFunc KLInstanceHook = nullptr;

namespace {

// Constant-initialised, so a host registering itself while the program's
// statics are set up finds it ready.
KLInstanceHost g_host = {nullptr, nullptr};

} // namespace

void KLInstanceSetHost(const KLInstanceHost& host) { g_host = host; }

int KLInstanceInit(KLInstance* inst)
{
  std::memset(static_cast<void*>(inst), 0, KL_INSTANCE_INIT_SIZE);
  // The table is built once; preparing a record only points at it.
  inst->Services = g_host.serviceTable ? g_host.serviceTable() : nullptr;
  inst->Context = &inst->CallContext;
  inst->PreviewScale = 1.0;
  if (KLInstanceHook) KLInstanceHook(inst);
  return 1;
}

int KLInstanceReset(KLInstance* inst)
{
  std::memset(static_cast<void*>(inst), 0, sizeof *inst);
  const int r = KLInstanceInit(inst);
  inst->Context = &inst->CallContext;
  return r;
}

int KLInstanceRelease(KLInstance* inst)
{
  KLCallContext* ctx = &inst->CallContext;
  std::free(ctx->ErrorText);
  ctx->ErrorText = nullptr;
  if (ctx->LentPictures) {
    for (int32_t i = 0; i < ctx->LentPictureCount; ++i)
      if (ctx->LentPictures[i]) KLPicDestroy(ctx->LentPictures[i]);
    std::free(ctx->LentPictures);
    ctx->LentPictures = nullptr;
    ctx->LentPictureCount = 0;
  }
  // Script variables a module declared under its record (KLExecScriptIn with
  // the record as key).
  return g_host.releaseScriptEnv ? g_host.releaseScriptEnv(reinterpret_cast<uintptr_t>(inst)) : 0;
}

KLClip* KLClipNewForMedia(KLEffectClass* cls, KLMedia* media, double length)
{
  KLClip* clip = cls ? KLClipNew(cls, nullptr, 0.0, length) : nullptr;
  if (clip && cls->InitByMedia) {
    KLInstance inst;
    KLInstanceReset(&inst);
    inst.Context->Kind = KL_CALL_CLIP;
    inst.Context->Clip = clip;
    inst.ClipStart = clip->start;
    inst.ClipEnd = clip->end;
    cls->InitByMedia(&inst, media);
    KLInstanceRelease(&inst);
  }
  return clip;
}
