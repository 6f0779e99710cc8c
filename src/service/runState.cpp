#include "service/runState.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/console.h"
#include "base/runCounters.h"
#include "base/stop.h"
#include "config/config.h"
#include "config/settings.h"
#include "config/text.h"
#include "service/dateTime.h"
#include "service/metrics.h"
#include "util/natsUtil.h"

namespace service {

std::string stateFile;

namespace {

constexpr int64_t kOwedLifetime = 7 * 24 * 3600;  // seconds
constexpr auto kCommitEvery = std::chrono::seconds(1);

int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

void Tell(const std::string& what) {
  base::WriteAll(STDERR_FILENO, "state file " + config::Quote(stateFile) + what + "\n");
}

// The settings that change what the rules raise, as one text.
std::string Settings() {
  char number[64];
  std::string out;
  for (std::string_view key :
       {config::Key("monitoring.temperature"), config::Key("monitoring.humidity")}) {
    std::snprintf(number, sizeof number, "%.17g", config::Config.GetFloat64(key));
    out.append(key).append("=").append(number).push_back('\n');
  }
  for (std::string_view key : {config::Key("monitoring.shard"), config::Key("datasource.host"),
                               config::Key("datasource.port"), config::Key("datasource.dbname")})
    out.append(key).append("=").append(config::Config.GetString(key)).push_back('\n');
  return out;
}

// A warning whose request is out: what the state needs once its outcome is known.
struct Sent {
  int64_t owedId = 0;  // the owed row it sends again; 0 for a new warning
  state::Owed record;
};

// A change that waits for the outcomes of the warnings sent before it.
struct Change {
  uint64_t after = 0;  // the number of warnings sent before it
  bool window = false;
  state::WindowKey key;
  std::string mark;
  bool unset = false;  // device flag, when not a window
};

struct Run {
  state::Store store;

  // Guards the fields below it. Taken briefly by the run thread and the dispatch thread; no
  // file I/O under it.
  std::mutex mu;
  std::deque<Sent> out;  // in the order sent, which is the order their outcomes come in
  uint64_t sent = 0;
  uint64_t landed = 0;
  std::deque<Change> waiting;  // in increasing `after`
  state::Batch ready;          // what the next commit writes
  bool stop = false;
  std::condition_variable wake;  // the writer waits for `stop`, or a second

  // Serialises the commits of the writer thread, CloseState() and the termination hook.
  std::mutex commitMu;
  bool broken = false;  // guarded by commitMu: a write failed, nothing more is written

  std::thread writer;

  // The run thread's own.
  std::unordered_set<std::string> seenWindows;
  std::unordered_set<std::string> seenDevices;
};

Run* run = nullptr;  // set by InitState for a usable state; never freed (the lock lasts)
// The same for the thread that waits for SIGTERM and SIGINT, which may wake at any moment.
std::atomic<Run*> forTermination{nullptr};

// Moves the changes whose warnings all have outcomes into the batch. Called with mu held.
void Release(Run& r) {
  while (!r.waiting.empty() && r.waiting.front().after <= r.landed) {
    Change& c = r.waiting.front();
    if (c.window) {
      r.ready.marks.emplace_back(std::move(c.key), std::move(c.mark));
    } else {
      r.ready.devices.emplace_back(std::move(c.key.sn), c.unset);
    }
    r.waiting.pop_front();
  }
}

void Queue(Run& r, Change&& c) {
  std::lock_guard<std::mutex> lock(r.mu);
  r.waiting.push_back(std::move(c));
  Release(r);
}

// The dispatch thread (or the run thread, for a warning sent without a dispatch).
void Outcome(const util::T_Warning&, bool replied) {
  Run& r = *run;
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.out.empty()) return;  // a request made outside Warn()
  Sent s = std::move(r.out.front());
  r.out.pop_front();
  ++r.landed;
  if (replied) {
    if (s.owedId != 0) r.ready.owedDone.push_back(s.owedId);
  } else {
    base::Count(base::Counters.warningsOwed);
    if (s.owedId == 0) r.ready.owedNew.push_back(std::move(s.record));
  }
  Release(r);
}

void Commit(Run& r) {
  std::lock_guard<std::mutex> commit(r.commitMu);
  state::Batch batch;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    std::swap(batch, r.ready);
  }
  if (r.broken || batch.empty()) return;
  std::string err;
  if (!r.store.Commit(batch, &err)) {
    r.broken = true;
    base::Counters.state.store(0, std::memory_order_relaxed);
    Tell(" not written: " + err + "; nothing more is kept this run");
  }
}

void Write(Run& r) {
  std::unique_lock<std::mutex> lock(r.mu);
  while (!r.stop) {
    r.wake.wait_for(lock, kCommitEvery, [&] { return r.stop; });
    lock.unlock();
    Commit(r);
    lock.lock();
  }
}

void CommitOnTermination() noexcept {
  try {
    if (Run* r = forTermination.load()) Commit(*r);
  } catch (...) {
    // Out of memory while the process ends anyway: the last second is checked again next time.
  }
}

void Send(std::string_view tSn, int64_t tId, std::string_view tDevName,
          std::string_view tSensorName, std::string_view msg, int64_t owedId, int64_t since) {
  if (run != nullptr) {
    Sent s;
    s.owedId = owedId;
    s.record = {0, std::string(tSn), tId, std::string(tDevName), std::string(msg), since};
    std::lock_guard<std::mutex> lock(run->mu);
    run->out.push_back(std::move(s));
    ++run->sent;
  }
  util::SendWarning(tSn, tId, tDevName, tSensorName, msg);
}

}  // namespace

void InitState() {
  stateFile = config::Config.GetString(config::Key("monitoring.stateFile"));
  if (stateFile.empty()) return;
  base::Counters.state.store(0, std::memory_order_relaxed);
  auto r = std::make_unique<Run>();
  std::string why;
  bool changed = false;
  switch (r->store.Open(stateFile, Settings(), &why, &changed)) {
    case state::Store::Opened::kBusy:
      base::Stop("state file " + config::Quote(stateFile) + " is held by another run", "state");
    case state::Store::Opened::kUnusable:
      Tell(" not used: " + why + "; this run keeps no state");
      return;
    case state::Store::Opened::kOk:
      break;
  }
  if (changed) Tell(": the settings that change the warnings differ, the state starts afresh");
  uint64_t dropped = 0;
  if (!r->store.DropOwedBefore(UnixNow() - kOwedLifetime, &dropped, &why)) {
    Tell(" not used: " + why + "; this run keeps no state");
    return;
  }
  if (dropped > 0) {
    base::Count(base::Counters.owedDropped, dropped);
    Tell(": " + std::to_string(dropped) +
         " owed warnings older than 7 days dropped without a reply");
  }
  base::Counters.state.store(1, std::memory_order_relaxed);
  run = r.release();
  util::SetOutcomeHook(&Outcome);
  // Before the clients start threads of their own (see InitMetrics).
  WatchTermination(&CommitOnTermination);
  run->writer = std::thread(Write, std::ref(*run));
  forTermination.store(run);
}

bool StateOn() { return run != nullptr; }

const std::string* MarkOf(const std::string& window) {
  if (run == nullptr) return nullptr;
  const auto& marks = run->store.marks();
  auto it = marks.find(window);
  return it == marks.end() ? nullptr : &it->second;
}

void WindowExamined(const state::WindowKey& key, const std::string& window, int64_t newest,
                    bool complete, int64_t mark) {
  if (run == nullptr) return;
  run->seenWindows.insert(window);
  if (!complete || newest <= mark) return;
  Change c;
  c.window = true;
  c.key = key;
  c.mark = FormatDateTime(newest);
  {
    std::lock_guard<std::mutex> lock(run->mu);
    c.after = run->sent;
  }
  Queue(*run, std::move(c));
}

bool SaveIntervalWarningDue(const std::string& sn, int64_t saveTime) {
  if (run == nullptr) return saveTime == 0;
  run->seenDevices.insert(sn);
  const auto& flags = run->store.devices();
  auto it = flags.find(sn);
  const bool warned = it != flags.end() && it->second;
  if (saveTime == 0 && warned) return false;
  if (saveTime != 0 && !warned) return false;
  Change c;
  c.key.sn = sn;
  c.unset = saveTime == 0;
  {
    std::lock_guard<std::mutex> lock(run->mu);
    // The flag is kept with the outcome of the warning sent next.
    c.after = run->sent + (c.unset ? 1 : 0);
  }
  const bool due = c.unset;
  Queue(*run, std::move(c));
  return due;
}

void Warn(std::string_view tSn, int64_t tId, std::string_view tDevName,
          std::string_view tSensorName, std::string_view msg) {
  Send(tSn, tId, tDevName, tSensorName, msg, 0, UnixNow());
}

void ResendOwed() {
  if (run == nullptr || run->store.owed().empty()) return;
  util::WarningDispatch dispatch;
  for (const state::Owed& o : run->store.owed()) {
    base::Count(base::Counters.warningsResent);
    Send(o.sn, o.probe, o.name, "", o.remark, o.id, o.since);
  }
}

void CloseState() {
  if (run == nullptr) return;
  Run& r = *run;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    r.stop = true;
  }
  r.wake.notify_one();
  r.writer.join();
  Commit(r);
  std::lock_guard<std::mutex> commit(r.commitMu);
  if (r.broken) return;
  std::string err;
  if (!r.store.Prune(r.seenWindows, r.seenDevices, &err)) {
    r.broken = true;
    base::Counters.state.store(0, std::memory_order_relaxed);
    Tell(" not written: " + err + "; nothing more is kept this run");
  }
}

}  // namespace service
