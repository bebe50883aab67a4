// Entry points of kpx.dvgrab: the layout version and the declaration.
#include "kvdvgrab.h"

KL_DEFINE_ABI_VERSION()

KL_EXPORT int KLDeclare(KLInstance* instance) { return kvdvgrab::Declare(instance); }
