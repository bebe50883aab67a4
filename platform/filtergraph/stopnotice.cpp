// The stop notice's one home in the layer, so that a filter module's filters
// are found by the graph's stop as the layer's own are.
#include "klstopnotice.h"

namespace fg {

StopNotice::~StopNotice() = default;

} // namespace fg
