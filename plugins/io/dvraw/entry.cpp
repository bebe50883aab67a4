// Entry points of kpx.io_dvraw: the layout version and the declaration.
#include "dvraw.h"

KL_DEFINE_ABI_VERSION()

KL_EXPORT int KLDeclare(KLInstance* inst) { return kldvraw::Declare(inst); }
