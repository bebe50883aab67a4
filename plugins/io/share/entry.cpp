// Entry points of kpx.io_share: the layout version and the declaration.
#include "share.h"

KL_DEFINE_ABI_VERSION()

KL_EXPORT int KLDeclare(KLInstance* inst) { return klshare::Declare(inst); }
