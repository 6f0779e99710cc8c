#pragma once

// The counts of one run, kept by the layers that see the events (the monitoring run, the warning
// dispatch) and read once by the metrics file writer when the run ends or start-up stops.
//
// Every count is an atomic, so a warning sent from a thread other than the run's own may count
// without a lock. Increments are relaxed: the writer reads the counts only after the threads that
// count have finished their work for the run (joined or otherwise synchronised with it).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace base {

// The rule or stage that raised a warning.
enum class WarningKind : size_t { kGap, kTemperature, kHumidity, kSaveInterval };
inline constexpr size_t kWarningKinds = 4;

// Why a warning request failed.
enum class RequestError : size_t { kTimeout, kNoResponders, kClosed, kOther };
inline constexpr size_t kRequestErrors = 4;

struct RunCounters {
  std::atomic<uint64_t> devices{0};          // active devices in the inventory
  std::atomic<uint64_t> probes{0};           // active probes of those devices
  std::atomic<uint64_t> windows{0};          // (window, probe) pairs examined
  std::atomic<uint64_t> readings{0};         // rows read from the data tables
  std::atomic<uint64_t> readingsSkipped{0};  // of those, rows left out (no temperature/humidity)
  std::atomic<uint64_t> queryErrors{0};      // failed statements during the run
  std::atomic<uint64_t> warningRequests{0};  // warning requests sent
  std::array<std::atomic<uint64_t>, kWarningKinds> warnings{};
  std::array<std::atomic<uint64_t>, kRequestErrors> failedRequests{};
  // The run state (monitoring.stateFile): -1 without one, 1 in use, 0 set but not usable.
  std::atomic<int> state{-1};
  std::atomic<uint64_t> warningsOwed{0};    // requests without a reply, kept to be sent again
  std::atomic<uint64_t> warningsResent{0};  // owed warnings of earlier runs sent again
  std::atomic<uint64_t> owedDropped{0};     // owed warnings dropped for their age
};

// The process-wide counts; all zero at start.
extern RunCounters Counters;

inline void Count(std::atomic<uint64_t>& counter, uint64_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}
inline void CountWarning(WarningKind kind) { Count(Counters.warnings[static_cast<size_t>(kind)]); }
inline void CountFailedRequest(RequestError error) {
  Count(Counters.failedRequests[static_cast<size_t>(error)]);
}

}  // namespace base
