// Entry of the transitions module: the two functions the host looks up.
#include "transitions.h"

KL_DEFINE_ABI_VERSION()

KL_EXPORT int KLDeclare(KLInstance* inst) { return TransitionsDeclare(inst); }
