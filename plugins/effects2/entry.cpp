// Entry points of kpx.kveffects: the layout version and the declaration.
#include "kveffects.h"

KL_DEFINE_ABI_VERSION()

KL_EXPORT int KLDeclare(KLInstance* inst) { return kve::Declare(inst); }
