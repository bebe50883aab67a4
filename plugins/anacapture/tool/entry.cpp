// Entry points of kpx.vidgrab: the layout version and the declaration.
#include "kvanalogcapturedlg.h"

KL_DEFINE_ABI_VERSION()

KL_EXPORT int KLDeclare(KLInstance* instance) { return kvvidgrab::Declare(instance); }
