// placeholder, replaced below
#include "klcore.h"
int KLCoreInit(const char*, const char*, const char*, const char*, const char*) { return 1; }
