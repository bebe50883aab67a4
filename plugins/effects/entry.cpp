// Entry points of kpx.kleffects: the layout version and the declaration.
#include "effects.h"

KL_DEFINE_ABI_VERSION()

KL_EXPORT int KLDeclare(KLInstance* inst) { return EffectsDeclare(inst); }
