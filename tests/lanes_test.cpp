// The run spread over lanes, without servers: each item fetched once on its lane and used in
// order, a result held open keeping its lane until it is used (or read into memory while the
// run thread waits on the bus), and an exception on either side thrown again on the run thread.

#include "service/lanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/stall.h"
#include "databases/mysql.h"

namespace {

using service::FetchedSize;
using service::RunOnLanes;

constexpr size_t kNone = static_cast<size_t>(-1);

// Lanes of handles that never connect: the fetches here do not use them.
struct Lanes {
  std::vector<std::unique_ptr<databases::Handle>> owned;
  std::vector<databases::Handle*> lanes;
  explicit Lanes(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      owned.push_back(databases::Handle::Prepare(databases::Params{}));
      lanes.push_back(owned.back().get());
    }
  }
};

TEST(RunOnLanesTest, EachItemOnceInOrderWhateverFailsOrStaysOpen) {
  const struct {
    const char* name;
    size_t lanes;
    size_t fetch_throws = kNone;  // the item whose fetch throws
    size_t use_throws = kNone;    // the item whose use throws
    size_t open = kNone;          // the item whose result stays open
    size_t stall_at = kNone;      // the item whose use waits on the bus (base::Stalling)
  } cases[] = {
      {"one lane", 1},
      {"four lanes", 4},
      {"sixteen lanes", 16},
      {"a fetch throws", 4, 37},
      {"a use throws", 4, kNone, 37},
      {"a result open until used", 4, kNone, kNone, 41},
      {"a result open, read into memory while the run waits", 4, kNone, kNone, 42, 40},
  };
  constexpr size_t kItems = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lanes lanes(c.lanes);
    std::mutex mu;
    std::vector<int> fetched(kItems, 0);
    std::vector<size_t> used;
    std::atomic<bool> open_in_use{false}, open_drained{false}, lane_went_on{false};
    auto laneOf = [&](size_t i) { return (i * 7) % c.lanes; };
    auto fetch = [&](size_t i, databases::Handle&, size_t budget) {
      if (i == c.fetch_throws) throw std::runtime_error("fetch " + std::to_string(i));
      // The lane of an open result fetches nothing more until it is used (or read into memory).
      if (c.open != kNone && c.stall_at == kNone && i > c.open && laneOf(i) == laneOf(c.open) &&
          open_in_use)
        lane_went_on = true;
      std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 5)));
      std::lock_guard<std::mutex> lock(mu);
      ++fetched[i];
      EXPECT_GT(budget, 0u);
      return FetchedSize{100, i == c.open};
    };
    auto use = [&](size_t i) {
      if (i == c.use_throws) throw std::runtime_error("use " + std::to_string(i));
      if (i == c.stall_at) {
        // Waiting on the bus: the lane holding the open result reads it into memory.
        base::Stalling(true);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!open_drained && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        base::Stalling(false);
        EXPECT_TRUE(open_drained.load());
      }
      if (i == c.open) {
        open_in_use = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        open_in_use = false;
      }
      std::lock_guard<std::mutex> lock(mu);
      EXPECT_EQ(fetched[i], 1) << i;
      used.push_back(i);
    };
    auto drain = [&](size_t i) {
      EXPECT_EQ(i, c.open);
      EXPECT_EQ(c.stall_at, c.open - 2);
      open_drained = true;
      return size_t{5000};
    };
    std::string thrown;
    try {
      RunOnLanes(kItems, lanes.lanes, laneOf, fetch, use, drain, 8 * c.lanes, 1 << 20);
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    const size_t fails = std::min(c.fetch_throws, c.use_throws);
    if (fails == kNone) {
      EXPECT_EQ(thrown, "");
      EXPECT_EQ(used.size(), kItems);
    } else {
      EXPECT_EQ(thrown, (c.fetch_throws != kNone ? "fetch " : "use ") + std::to_string(fails));
      EXPECT_LE(used.size(), fails);
    }
    for (size_t k = 0; k < used.size(); ++k) EXPECT_EQ(used[k], k);
    for (size_t i = 0; i < kItems; ++i) EXPECT_LE(fetched[i], 1) << i;
    EXPECT_FALSE(lane_went_on.load());
    EXPECT_EQ(open_drained.load(), c.stall_at != kNone);
  }
}

}  // namespace
