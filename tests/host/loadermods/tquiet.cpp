// A test module that declares nothing: folder scans load copies of it.
#include "klsdk.h"

KL_DEFINE_ABI_VERSION()

KL_EXPORT int KLDeclare(KLInstance*) { return 1; }
