#pragma once

// The database side of a run spread over several connections (databases::Lanes): every
// statement of one device goes to the same lane, the lanes run their devices' statements side by
// side, and the run thread takes the results one after another in the run's order, so that it
// prints, analyses and warns exactly as a run on one connection would.
//
// Memory: a lane reads ahead of the run thread only into its share of the look-ahead budget
// (`aheadBytes` / the number of lanes, counted as Rows::BufferedBytes). A result larger than
// what is left of the share stays open on its lane, partly buffered, and the rest streams to the
// run thread from the open result once it gets there, as on one connection. So whatever the
// windows and the number of lanes P (1 to 64), the run's peak resident memory stays within
//   48 B × the readings of the largest window + 16 MiB + kLaneFixedBytes × P
// (48 B: a reading held for the analysis, 24 B, with the vector's doubling), with the run's
// look-ahead budget of 8 MiB counted within the 16 MiB.
//
// A lane holding an open result waits for the run thread alone, which is sure to get there: it
// takes the items in order, and nothing it waits on waits on a lane. The run thread never waits
// for console room while it reads a result (console.h), so a result it streams is read at the
// database's pace. It may wait elsewhere as long as a slow warning service makes it (for
// console room between windows, for room in the warning queue): while it does (base::Stalling),
// the lanes holding a result open read the rest of it into memory, and so does a lane whose
// result the run thread has not begun on within a second (it is busy with a large window
// before it), so that no server is kept waiting on its rows for longer than its write timeout.
// The bound above is thus the one of a run whose warning service keeps up and whose large
// windows are each read within a second of the one before; otherwise the stall costs memory,
// never a reading.

#include <cstddef>
#include <functional>
#include <vector>

namespace databases {
class Handle;
}

namespace service {

// The resident memory one more lane costs, at most: its connection's buffers and prepared
// statements, its thread's stack as used, and the client's per-connection state.
inline constexpr size_t kLaneFixedBytes = 2 * 1024 * 1024;

// What fetch() tells of the item it fetched.
struct FetchedSize {
  size_t bytes = 0;   // held in memory (the buffered part of its result)
  bool open = false;  // its result is still open on the lane's connection
};

// Runs fetch(i, lane, budget) for i = 0 .. count - 1 on the lane laneOf(i) (an index into
// `lanes`), each lane in increasing i, and use(i) on the calling thread in increasing i, each
// once fetch(i) has returned. fetch runs on the lanes' own threads and must not print; it stores
// what it fetched where use finds it, buffering at most about `budget` bytes of its result
// (Rows::Buffer): a result that does not fit stays open, and its lane then waits until use(i)
// has returned before it touches its connection again (use reads the rest from the open result
// and must end it). A lane fetches at most `ahead` items beyond the one the caller waits for,
// and only while its items fetched and not yet used hold less than its share of `aheadBytes`.
// While the calling thread waits on the console or the warning queue (base::Stalling), or once
// it has not begun on item i within a second, a lane holding item i open calls drain(i), which
// reads the rest of its result into memory and returns the bytes it then holds; the lane then goes
// on. Returns when every item has been used.
//
// Only the thread that can go on is woken: each lane and the calling thread wait on a condition
// of their own. An exception thrown by fetch or use stops every lane (a lane finishes the fetch
// under way) and is thrown again on the calling thread once the lanes' threads have ended; the
// items fetched and not used are left where fetch stored them.
void RunOnLanes(size_t count, const std::vector<databases::Handle*>& lanes,
                const std::function<size_t(size_t)>& laneOf,
                const std::function<FetchedSize(size_t, databases::Handle&, size_t)>& fetch,
                const std::function<void(size_t)>& use, const std::function<size_t(size_t)>& drain,
                size_t ahead, size_t aheadBytes);

}  // namespace service
