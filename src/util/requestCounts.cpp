/*
 * Sorts a failed request's error text into a metrics kind by exact match, with anything unlisted
 * as `kOther`, and adds each request, and the kind when it failed, to shared counters.
 */
#include "util/requestCounts.h"

namespace util {

base::RequestError RequestErrorOf(std::string_view error) {
  if (error == "nats: timeout") return base::RequestError::kTimeout;
  if (error == "nats: no responders available for request")
    return base::RequestError::kNoResponders;
  if (error == "nats: connection closed") return base::RequestError::kClosed;
  return base::RequestError::kOther;
}

void CountRequest(bool ok, std::string_view error) {
  base::Count(base::Counters.warningRequests);
  if (!ok) base::CountFailedRequest(RequestErrorOf(error));
}

}  // namespace util
