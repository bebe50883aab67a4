// Entry points of kpx.2dtext: the layout version and the declaration.
#include "text2d.h"

KL_DEFINE_ABI_VERSION()

KL_EXPORT int KLDeclare(KLInstance* inst) { return k2d::Declare(inst); }
