// Entry points of kpx.io_graph: the layout version and the declaration of
// its two input and two output formats.
#include "graphformats.h"

KL_DEFINE_ABI_VERSION()

KL_EXPORT int KLDeclare(KLInstance* inst)
{
  klgraph::Declare(inst);
  return 1;
}
