#include "base/runCounters.h"

namespace base {

RunCounters Counters;

}  // namespace base
