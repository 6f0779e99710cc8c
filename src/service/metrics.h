#pragma once

// The run's health for operators: a file in the Prometheus text exposition format, as a
// collector of text files (the node exporter's textfile collector) reads it, written when the
// run ends, when start-up stops after the configuration was read, and when SIGTERM or SIGINT
// ends the process. Off unless the setting
// monitoring.metricsFile names a path; then the file is replaced whole each time, and a failure
// to write it is one line on standard error and changes nothing else.

#include <string>
#include <string_view>

#include "base/runCounters.h"

namespace service {

// The setting monitoring.metricsFile as read by InitMetrics(); empty: no file is written.
extern std::string metricsFile;

// Start-up stage, right after the configuration file, before any other thread exists: reads
// monitoring.metricsFile and, when it is set, has a later start-up stop write the file before the
// process ends, and blocks SIGTERM and SIGINT for a thread of its own, which on either writes the
// file for a run that did not succeed (stage "terminated") and then lets the signal end the
// process. Cannot fail and prints nothing.
void InitMetrics();

// Has `hook` run first when SIGTERM or SIGINT ends the process (before the metrics file is
// written, if it is), starting the thread that waits for them if InitMetrics() did not. Call
// from the start-up thread before any other thread exists; one hook at a time.
void WatchTermination(void (*hook)() noexcept);

// At the end of the run, after every warning of the run has been sent: writes the file for a
// completed run. Nothing happens when the setting is empty.
void WriteRunMetrics();

// What one file reports besides the counts.
struct RunOutcome {
  double endTime = 0;   // when the run ended or start-up stopped, Unix seconds
  double duration = 0;  // seconds since the process started
  bool success = false;
  std::string failedStage;  // the stopped stage; empty after a completed run
  // The instance's part of the fleet as "k/n", the first label of every sample, so that the
  // files of several instances on one host hold distinct series; empty: no such label.
  std::string shard;
};

// The file's text: HELP and TYPE lines and one sample per series, from `outcome` and `counts`.
std::string FormatMetrics(const RunOutcome& outcome, const base::RunCounters& counts);

// `value` as it stands between the quotes of a label: backslash, double quote and line break
// escaped.
std::string EscapeLabelValue(std::string_view value);

// Writes `content` to `path` through a new file in the same directory (`path` + ".tmp-" and six
// random characters), synced and then renamed over `path`, so that a reader sees the old file or
// the new one, never a part. The file gets mode 0644. False with the step and the system's
// reason in *err; the temporary file is then removed.
bool ReplaceFile(const std::string& path, std::string_view content, std::string* err);

}  // namespace service
