/* A module in C that draws rich text through slot 54 with an angle and a
 * shear, the way an effect does from its render call. */
#include "klsdk.h"

KL_DEFINE_ABI_VERSION()

KL_EXPORT int KLDeclare(KLInstance* inst)
{
  (void)inst;
  return 1;
}

KL_EXPORT void TRichTextDraw(KLInstance* inst, int fn, KLPicture* target)
{
  static const uint8_t colour[3] = {10, 20, 30};
  inst->Services->KLRichTextRender(inst, fn, 1, target, colour, 0.25, 0.5, 0.125, 37.5, -12.75);
}
