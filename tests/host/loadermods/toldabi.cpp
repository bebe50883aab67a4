// A test module built against the interface before slot 54 took angle and
// shear as doubles. If the host ever called it, it would declare an effect.
#include "klscriptprintf.h"

KL_EXPORT int KLAbiVersion(void) { return 1; }

KL_EXPORT int KLDeclare(KLInstance* inst)
{
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"TOldAbi called\";");
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}
