/* Compiles the interface header as C: its layout checks run here. */
#include "klsdk.h"
#include "kltime.h"
