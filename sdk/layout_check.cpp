// Compiles the interface header as C++: its layout checks run here.
#include "klsdk.h"
#include "kltime.h"

#include <type_traits>

// Slot 54 carries angle and shear as two doubles after the size: on x86-64
// they travel in floating-point registers, so no other type may stand there.
static_assert(std::is_same_v<decltype(KLHostServices::KLRichTextRender),
                             void (*)(KLInstance*, int, int, KLPicture*, const uint8_t*, double, double,
                                      double, double, double)>,
              "slot 54 changed its type");
