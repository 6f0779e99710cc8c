#pragma once

// Counting the outcomes of warning requests for the run's metrics (base/runCounters.h).
// Thread-safe: the counts are atomics.

#include <string_view>

#include "base/runCounters.h"

namespace util {

// The kind of a failed request, from the error text the request printed: "nats: timeout",
// "nats: no responders available for request", "nats: connection closed", or any other text.
base::RequestError RequestErrorOf(std::string_view error);

// Counts one request sent; when it failed (`ok` false), also its error's kind.
void CountRequest(bool ok, std::string_view error);

}  // namespace util
