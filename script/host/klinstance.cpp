#include "klinstance.h"

#include <cstring>

namespace {
KLHostServices g_services;
}

KLHostServices* KLHostServiceTable() { return &g_services; }

int KLInstanceInit(KLInstance* inst)
{
  std::memset(static_cast<void*>(inst), 0, KL_INSTANCE_INIT_SIZE);
  inst->Services = &g_services;
  inst->Context = &inst->CallContext;
  return 1;
}
