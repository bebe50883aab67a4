// Entry points of kpx.io_dvchain: the layout version and the declaration.
#include "dvchain.h"

KL_DEFINE_ABI_VERSION()

KL_EXPORT int KLDeclare(KLInstance* inst) { return kldvchain::Declare(inst); }
