// A test module built for another layout of the interface. If the host ever
// called it, it would declare an effect the tests look for.
#include "klscriptprintf.h"

KL_EXPORT int KLAbiVersion(void) { return KL_ABI_VERSION + 1; }

KL_EXPORT int KLDeclare(KLInstance* inst)
{
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"TBadAbi called\";");
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}
