#include "service/lanes.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/stall.h"

namespace service {

namespace {

constexpr size_t kNone = std::numeric_limits<size_t>::max();

// How long a lane holds a result open for the run thread before it reads the rest into memory:
// well within any server's write timeout once the socket's buffers are full.
constexpr auto kHoldLimit = std::chrono::seconds(1);

// What the lanes and the calling thread share, guarded by `mu`. Each waiter records what it
// waits for, so that whoever changes the state wakes only the waiters it lets go on.
struct LaneState {
  struct Lane {
    std::condition_variable cv;
    size_t held = 0;       // bytes of its items fetched and not yet used
    size_t start = kNone;  // waiting to fetch this item
    size_t open = kNone;   // holding this item's result open until it is used
  };

  std::mutex mu;
  std::vector<char> done;     // fetch(i) has returned
  std::vector<size_t> bytes;  // what fetch(i) holds
  std::unique_ptr<Lane[]> lanes;
  size_t next = 0;  // the item the caller uses next
  std::condition_variable caller;
  size_t caller_waits = kNone;  // the item the caller waits for
  bool stop = false;            // after an exception
  // The caller waits on the console or the warning queue now; `stalls` counts its waits.
  bool stalled = false;
  uint64_t stalls = 0;
  std::exception_ptr error;  // the first one

  size_t ahead = 0;
  size_t share = 0;  // of the look-ahead budget, per lane

  // Whether lane `l` may fetch item i now.
  bool MayStart(const Lane& l, size_t i) const {
    return stop || i == next || (i < next + ahead && l.held < share);
  }

  // The stall hook, on the caller's thread: wakes the lanes holding a result open.
  static void OnStall(void* context, bool waiting) {
    auto* self = static_cast<LaneState*>(context);
    std::lock_guard<std::mutex> lock(self->mu);
    self->stalled = waiting;
    if (!waiting) return;
    ++self->stalls;
    for (size_t l = 0; l < self->lane_count; ++l)
      if (self->lanes[l].open != kNone) self->lanes[l].cv.notify_one();
  }

  size_t lane_count = 0;

  // Records the current exception and stops everyone; called with mu held.
  void Fail() {
    if (!error) error = std::current_exception();
    stop = true;
    caller.notify_one();
    for (size_t l = 0; l < lane_count; ++l) lanes[l].cv.notify_one();
  }
};

}  // namespace

void RunOnLanes(size_t count, const std::vector<databases::Handle*>& lanes,
                const std::function<size_t(size_t)>& laneOf,
                const std::function<FetchedSize(size_t, databases::Handle&, size_t)>& fetch,
                const std::function<void(size_t)>& use, const std::function<size_t(size_t)>& drain,
                size_t ahead, size_t aheadBytes) {
  const size_t n = lanes.size();
  if (n == 0) return;
  LaneState st;
  st.done.assign(count, 0);
  st.bytes.assign(count, 0);
  st.lanes.reset(new LaneState::Lane[n]);
  st.ahead = ahead;
  st.share = aheadBytes / n;
  st.lane_count = n;
  std::vector<size_t> laneOfItem(count);
  for (size_t i = 0; i < count; ++i) laneOfItem[i] = laneOf(i);

  auto laneLoop = [&](size_t lane) {
    LaneState::Lane& me = st.lanes[lane];
    for (size_t i = 0; i < count; ++i) {
      if (laneOfItem[i] != lane) continue;
      size_t budget = 0;
      {
        std::unique_lock<std::mutex> lock(st.mu);
        if (!st.MayStart(me, i)) {
          me.start = i;
          me.cv.wait(lock, [&] { return st.MayStart(me, i); });
          me.start = kNone;
        }
        if (st.stop) return;
        budget = st.share > me.held ? st.share - me.held : 0;
      }
      FetchedSize got;
      try {
        got = fetch(i, *lanes[lane], budget);
      } catch (...) {
        std::lock_guard<std::mutex> lock(st.mu);
        st.Fail();
        return;
      }
      std::unique_lock<std::mutex> lock(st.mu);
      st.done[i] = 1;
      st.bytes[i] = got.bytes;
      me.held += got.bytes;
      if (st.caller_waits == i) st.caller.notify_one();
      if (!got.open) continue;
      // The connection is the caller's until it has used the item, unless the caller waits on
      // the bus before it gets there or has not got there within kHoldLimit: the rest is then
      // read into memory.
      me.open = i;
      const uint64_t seen = st.stalls;
      // A stall while the caller reads item i itself (next == i) is no reason: it is the
      // caller's to read then. Nor is the time once it has begun.
      auto ready = [&] {
        return st.stop || st.next > i || ((st.stalled || st.stalls != seen) && st.next < i);
      };
      const auto until = std::chrono::steady_clock::now() + kHoldLimit;
      // Held long enough before the caller began on it: read into memory (next < i below).
      if (!me.cv.wait_until(lock, until, ready) && st.next == i) me.cv.wait(lock, ready);
      me.open = kNone;
      if (st.stop) return;
      if (st.next > i) continue;
      // The caller has not begun on item i (it is within use(next), next < i), and takes it
      // only once it is done again.
      st.done[i] = 0;
      lock.unlock();
      size_t now = 0;
      try {
        now = drain(i);
      } catch (...) {
        lock.lock();
        st.Fail();
        return;
      }
      lock.lock();
      me.held += now - st.bytes[i];
      st.bytes[i] = now;
      st.done[i] = 1;
      if (st.caller_waits == i) st.caller.notify_one();
    }
  };

  std::vector<std::thread> threads;
  threads.reserve(n);
  for (size_t lane = 0; lane < n; ++lane) threads.emplace_back(laneLoop, lane);
  base::SetStallHook(&LaneState::OnStall, &st);

  for (size_t i = 0; i < count; ++i) {
    {
      std::unique_lock<std::mutex> lock(st.mu);
      if (!st.done[i] && !st.stop) {
        st.caller_waits = i;
        st.caller.wait(lock, [&] { return st.done[i] != 0 || st.stop; });
        st.caller_waits = kNone;
      }
      if (st.stop) break;
    }
    try {
      use(i);
    } catch (...) {
      std::lock_guard<std::mutex> lock(st.mu);
      st.Fail();
      break;
    }
    std::lock_guard<std::mutex> lock(st.mu);
    st.lanes[laneOfItem[i]].held -= st.bytes[i];
    st.next = i + 1;
    for (size_t l = 0; l < n; ++l) {
      LaneState::Lane& lane = st.lanes[l];
      if ((lane.open != kNone && st.next > lane.open) ||
          (lane.start != kNone && st.MayStart(lane, lane.start)))
        lane.cv.notify_one();
    }
  }
  base::SetStallHook(nullptr, nullptr);
  for (std::thread& t : threads) t.join();
  if (st.error) std::rethrow_exception(st.error);
}

}  // namespace service
