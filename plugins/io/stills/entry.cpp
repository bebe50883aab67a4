// Entry points of kpx.io-stills: the layout version and the declaration.
#include "stills.h"

KL_DEFINE_ABI_VERSION()

KL_EXPORT int KLDeclare(KLInstance* inst) { return klstills::Declare(inst); }
