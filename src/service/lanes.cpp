#include "service/lanes.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace service {

void RunOnLanes(size_t count, const std::vector<databases::Handle*>& lanes,
                const std::function<size_t(size_t)>& laneOf,
                const std::function<size_t(size_t, databases::Handle&)>& fetch,
                const std::function<void(size_t)>& use, size_t ahead, size_t aheadBytes) {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. An item is fetched once done[i] is set; next is the item the caller uses next.
  std::vector<char> done(count, 0);
  std::vector<size_t> bytes(count, 0);
  size_t next = 0;
  size_t held = 0;  // bytes of the items fetched and not yet used

  std::vector<std::thread> threads;
  for (size_t lane = 0; lane < lanes.size(); ++lane) {
    threads.emplace_back([&, lane] {
      for (size_t i = 0; i < count; ++i) {
        if (laneOf(i) != lane) continue;
        {
          // The item the caller waits for is always fetched; the others wait for room.
          std::unique_lock<std::mutex> lock(mu);
          cv.wait(lock, [&] { return i == next || (i < next + ahead && held < aheadBytes); });
        }
        const size_t size = fetch(i, *lanes[lane]);
        std::lock_guard<std::mutex> lock(mu);
        done[i] = 1;
        bytes[i] = size;
        held += size;
        cv.notify_all();
      }
    });
  }
  for (size_t i = 0; i < count; ++i) {
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return done[i] != 0; });
    }
    use(i);
    std::lock_guard<std::mutex> lock(mu);
    held -= bytes[i];
    next = i + 1;
    cv.notify_all();
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace service
