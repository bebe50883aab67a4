// Entry points of kpx.dvtape: the layout version and the declaration.
#include "kvdvtape.h"

KL_DEFINE_ABI_VERSION()

KL_EXPORT int KLDeclare(KLInstance* instance) { return kvdvtape::Declare(instance); }
