// Entry points of kpx.io-mpstream: the layout version and the declaration,
// the input format first, then the two output formats.
#include "mpexport.h"
#include "mpstream.h"

KL_DEFINE_ABI_VERSION()

KL_EXPORT int KLDeclare(KLInstance* inst)
{
  klmpstream::DeclareInput(inst);
  klmpstream::DeclareOutputs(inst);
  return 1;
}
