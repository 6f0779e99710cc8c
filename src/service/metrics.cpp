#include "service/metrics.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/console.h"
#include "base/reason.h"
#include "base/stop.h"
#include "config/config.h"
#include "config/settings.h"
#include "config/text.h"
#include "service/shard.h"

namespace service {

std::string metricsFile;

namespace {

// Taken while the program is loaded, so that a run's duration covers all of start-up.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

constexpr std::string_view kPrefix = "equipment_monitoring_";
// The stage of a run that SIGTERM or SIGINT ended.
constexpr std::string_view kTerminatedStage = "terminated";
constexpr const char* kWarningKindLabels[base::kWarningKinds] = {"gap", "temperature", "humidity",
                                                                 "save_interval"};
constexpr const char* kRequestErrorLabels[base::kRequestErrors] = {"timeout", "no_responders",
                                                                   "closed", "other"};

std::string Fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

std::string Load(const std::atomic<uint64_t>& counter) {
  return std::to_string(counter.load(std::memory_order_relaxed));
}

// One metric family: its HELP and TYPE lines, then the samples added to it.
class Family {
 public:
  Family(std::string* out, std::string_view name, std::string_view help) : out_(out) {
    name_ = std::string(kPrefix) + std::string(name);
    *out_ += "# HELP " + name_ + " " + std::string(help) + "\n";
    // Every series holds the value of the last run alone, never a sum over runs, so all are
    // gauges, the counts of the run included (named last_run_..., without _total).
    *out_ += "# TYPE " + name_ + " gauge\n";
  }
  Family& Sample(const std::string& value) {
    *out_ += name_;
    if (!shardLabel.empty()) *out_ += "{shard=\"" + EscapeLabelValue(shardLabel) + "\"}";
    *out_ += " " + value + "\n";
    return *this;
  }
  Family& Sample(std::string_view label, std::string_view labelValue, const std::string& value) {
    *out_ += name_ + "{";
    if (!shardLabel.empty()) *out_ += "shard=\"" + EscapeLabelValue(shardLabel) + "\",";
    *out_ += std::string(label) + "=\"" + EscapeLabelValue(labelValue) + "\"} " + value + "\n";
    return *this;
  }

  // The shard label of every sample written while FormatMetrics() runs; empty: none.
  static std::string_view shardLabel;

 private:
  std::string* out_;
  std::string name_;
};

std::string_view Family::shardLabel;

double WallClockSeconds() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The file is written once more at most after the run: by the run's end, a start-up stop or a
// terminating signal, whichever comes first. The lock keeps a later one from starting while the
// first is writing (and so from ending the process with its temporary file still there).
std::mutex lastWriteMu;
bool lastWritten = false;  // guarded by lastWriteMu
bool lastSuccess = false;  // guarded by lastWriteMu: what the file written says

// Writes the file unless it has been written; returns whether the file (now or before) says the
// run succeeded.
bool Write(bool success, std::string_view stage) {
  std::lock_guard<std::mutex> lock(lastWriteMu);
  if (lastWritten) return lastSuccess;
  lastWritten = true;
  lastSuccess = success;
  RunOutcome outcome;
  outcome.endTime = WallClockSeconds();
  outcome.duration =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - kProcessStart).count();
  outcome.success = success;
  outcome.failedStage = std::string(stage);
  if (shard.count > 1)
    outcome.shard = std::to_string(shard.index + 1) + "/" + std::to_string(shard.count);
  std::string err;
  if (!ReplaceFile(metricsFile, FormatMetrics(outcome, base::Counters), &err)) {
    base::WriteAll(STDERR_FILENO,
                   "metrics file " + config::Quote(metricsFile) + " not written: " + err + "\n");
  }
  return success;
}

void WriteStopMetrics(std::string_view stage) noexcept {
  try {
    Write(false, stage);
  } catch (...) {
    // Out of memory while the process is stopping anyway: the stop goes on without the file.
  }
}

// Run first by the thread below (WatchTermination); set before or while it waits.
std::atomic<void (*)() noexcept> terminationHook{nullptr};
bool watching = false;  // start-up thread only

// How long a terminating signal waits for a console write under way to complete: a reader of
// standard output that has stopped reading must not keep the process from ending.
constexpr auto kConsoleHoldLimit = std::chrono::milliseconds(500);

// Waits for SIGTERM or SIGINT (blocked in every thread), runs the termination hook, records the
// run as ended by it, then lets the signal end the process as it would have without this thread:
// the exit status is the usual one for the signal, and standard output ends after a whole line
// unless a write of it has been stuck for kConsoleHoldLimit. A signal that comes once the run has recorded its
// success ends the process as the run does, with status 0: the exit status and the file agree.
void WaitForTermination(sigset_t signals) {
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  if (auto hook = terminationHook.load()) hook();
  bool succeeded = false;
  if (!metricsFile.empty()) {
    try {
      succeeded = Write(false, kTerminatedStage);
    } catch (...) {
      // Out of memory: the signal ends the process without the file.
    }
  }
  if (succeeded) ::_exit(0);
  base::HoldConsole(kConsoleHoldLimit);
  std::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  std::raise(sig);
  ::_exit(128 + sig);  // not reached: the signal's default action ends the process
}

// Blocks SIGTERM and SIGINT for a thread of their own, once.
void Watch() {
  if (watching) return;
  watching = true;
  // Before the clients start threads of their own, so that every later thread has them blocked
  // and the signals reach only the waiting thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread(WaitForTermination, signals).detach();
}

}  // namespace

void InitMetrics() {
  metricsFile = config::Config.GetString(config::Key("monitoring.metricsFile"));
  if (metricsFile.empty()) return;
  base::SetStopHook(&WriteStopMetrics);
  Watch();
}

void WatchTermination(void (*hook)() noexcept) {
  terminationHook.store(hook);
  Watch();
}

void WriteRunMetrics() {
  if (metricsFile.empty()) return;
  // A terminating signal came first and has written its record: it is ending the process, which
  // must not end with status 0 meanwhile.
  if (!Write(true, ""))
    for (;;) ::pause();
}

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string FormatMetrics(const RunOutcome& outcome, const base::RunCounters& counts) {
  std::string out;
  Family::shardLabel = outcome.shard;
  Family(&out, "last_run_timestamp_seconds",
         "When the last run ended or its start-up stopped, in seconds since the Unix epoch.")
      .Sample(Fixed(outcome.endTime, 3));
  Family(&out, "run_duration_seconds",
         "How long the last run took from the start of the process, in seconds.")
      .Sample(Fixed(outcome.duration, 6));
  Family(&out, "run_success",
         "1 when the last run completed, 0 when its start-up stopped or a signal ended it.")
      .Sample(outcome.success ? "1" : "0");
  if (!outcome.success) {
    Family(&out, "startup_failed_stage",
           "The start-up stage at which the last run stopped, or terminated when a signal ended "
           "it.")
        .Sample("stage", outcome.failedStage, "1");
  }
  Family(&out, "devices", "Active devices in the last run's inventory.")
      .Sample(Load(counts.devices));
  Family(&out, "probes", "Active probes of those devices.").Sample(Load(counts.probes));
  Family(&out, "windows",
         "Windows examined in the last run, one per task window or default window and probe.")
      .Sample(Load(counts.windows));
  Family(&out, "last_run_readings", "Rows read from the data tables in the last run.")
      .Sample(Load(counts.readings));
  Family(&out, "last_run_readings_skipped",
         "Rows of those left out of the analysis for want of a temperature or humidity.")
      .Sample(Load(counts.readingsSkipped));
  Family(&out, "last_run_query_errors", "Database statements that failed during the last run.")
      .Sample(Load(counts.queryErrors));
  Family warnings(&out, "last_run_warnings", "Warnings raised in the last run, by rule.");
  for (size_t i = 0; i < base::kWarningKinds; ++i)
    warnings.Sample("kind", kWarningKindLabels[i], Load(counts.warnings[i]));
  Family(&out, "last_run_warning_requests", "Warning requests sent in the last run.")
      .Sample(Load(counts.warningRequests));
  Family failed(&out, "last_run_warning_requests_failed",
                "Warning requests of the last run that got no reply, by error.");
  for (size_t i = 0; i < base::kRequestErrors; ++i)
    failed.Sample("error", kRequestErrorLabels[i], Load(counts.failedRequests[i]));
  const int state = counts.state.load(std::memory_order_relaxed);
  if (state >= 0) {
    Family(&out, "state_ok",
           "1 when the last run kept its state file, 0 when it ran without it (unusable, or a "
           "write failed).")
        .Sample(std::to_string(state));
    Family(&out, "last_run_warnings_owed",
           "Warning requests of the last run that got no reply and are kept to be sent again.")
        .Sample(Load(counts.warningsOwed));
    Family(&out, "last_run_warnings_resent",
           "Warnings owed by earlier runs that the last run sent again.")
        .Sample(Load(counts.warningsResent));
    Family(&out, "last_run_owed_dropped",
           "Owed warnings the last run dropped because they were older than 7 days.")
        .Sample(Load(counts.owedDropped));
  }
  Family::shardLabel = {};
  return out;
}

bool ReplaceFile(const std::string& path, std::string_view content, std::string* err) {
  std::string temp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    *err = "create a temporary file: " + base::Reason(errno);
    return false;
  }
  // mkostemp makes the file private; the collector usually runs as another user.
  const char* step = nullptr;
  if (::fchmod(fd, 0644) != 0) {
    step = "chmod";
  } else if (!base::WriteAll(fd, content)) {
    step = "write";
  } else if (::fsync(fd) != 0) {
    step = "sync";
  }
  int saved = errno;
  if (::close(fd) != 0 && step == nullptr) {
    step = "close";
    saved = errno;
  }
  if (step == nullptr && ::rename(temp.c_str(), path.c_str()) != 0) {
    step = "rename";
    saved = errno;
  }
  if (step == nullptr) return true;
  ::unlink(temp.c_str());
  *err = std::string(step) + ": " + base::Reason(saved);
  return false;
}

}  // namespace service
