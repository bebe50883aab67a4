/*
 * Sets up, resets and releases the records passed to plug-in calls; release must come before a
 * reset, which zeroes owned pointers without freeing them.
 */
#include "klinstance.h"

#include "core/klpicture.h"

#include <cstdlib>
#include <cstring>

KLInstanceHookFunc KLInstanceHook = nullptr;

namespace {
KLHostServices g_services;
}

KLHostServices* KLHostServiceTable() { return &g_services; }

int KLInstanceInit(KLInstance* inst)
{
  // Covers KL_INSTANCE_INIT_SIZE bytes, whereas a reset clears the whole structure.
  std::memset(static_cast<void*>(inst), 0, KL_INSTANCE_INIT_SIZE);
  inst->Services = &g_services;
  inst->Context = &inst->CallContext;
  if (KLInstanceHook) KLInstanceHook(inst);
  return 1;
}

int KLInstanceReset(KLInstance* inst)
{
  std::memset(static_cast<void*>(inst), 0, sizeof *inst);
  const int r = KLInstanceInit(inst);
  // Repeated because the hook run by KLInstanceInit could have changed it.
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
    // With pointers and count cleared, a second release frees nothing twice.
    ctx->LentPictures = nullptr;
    ctx->LentPictureCount = 0;
  }
  // No script environment is kept under a record's address yet.
  return 0;
}
