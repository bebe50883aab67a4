// Entry points of kpx.io_dvwrap: the layout version and the declaration.
#include "dvwrap.h"

KL_DEFINE_ABI_VERSION()

KL_EXPORT int KLDeclare(KLInstance* inst) { return kldvwrap::Declare(inst); }
