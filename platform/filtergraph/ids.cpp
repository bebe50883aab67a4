// The layer's own ids, each made once from its number in the list.
#include "klids.h"

namespace fg {

#define FG_DEFINE_OWN_ID(name, number) const Guid name = ownId(number);
FG_OWN_IDS(FG_DEFINE_OWN_ID)
#undef FG_DEFINE_OWN_ID

} // namespace fg
