// Entry points of kpx.io-mpstream: the layout version and the declaration.
#include "mpstream.h"

KL_DEFINE_ABI_VERSION()

KL_EXPORT int KLDeclare(KLInstance* inst) { return klmpstream::Declare(inst); }
