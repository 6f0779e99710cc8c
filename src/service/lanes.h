#pragma once

// The database side of a run spread over several connections (databases::Lanes): every
// statement of one device goes to the same lane, the lanes run their devices' statements side by
// side, and the run thread takes the results one after another in the run's order, so that it
// prints, analyses and warns exactly as a run on one connection would.

#include <cstddef>
#include <functional>
#include <vector>

namespace databases {
class Handle;
}

namespace service {

// Runs fetch(i, lane) for i = 0 .. count - 1 on the lane laneOf(i) (an index into `lanes`), each
// lane in increasing i, and use(i) on the calling thread in increasing i, each once fetch(i) has
// returned. fetch runs on the lanes' own threads and must not print; it stores what it fetched
// where use finds it, and a result it holds must no longer need the connection (a buffered
// Rows). A lane fetches at most `ahead` items beyond the one the caller waits for, and none
// beyond that while the bytes reported by fetch and not yet used exceed `aheadBytes`; so what
// is held stays bounded. Returns when every item has been used.
void RunOnLanes(size_t count, const std::vector<databases::Handle*>& lanes,
                const std::function<size_t(size_t)>& laneOf,
                const std::function<size_t(size_t, databases::Handle&)>& fetch,
                const std::function<void(size_t)>& use, size_t ahead, size_t aheadBytes);

}  // namespace service
