// A test module with the interface version but no declaration entry.
#include "klsdk.h"

KL_DEFINE_ABI_VERSION()
