#pragma once

// The monitoring run's side of the run state (state/store.h), set by monitoring.stateFile.
// Without the setting every function here lets the run do what it does without a state: full
// windows, every warning, nothing written.
//
// With it, a window's data query starts at its mark, the newest reading an earlier run examined
// there (inclusive, so that the pair across the mark is formed), and only the pairs whose later
// reading is newer than the mark are checked; the warning about a missing save interval goes out
// when a device is first seen without one, and again only after it was set and unset again; a
// warning whose request got no reply is kept and sent again at the start of the next run until a
// reply comes.
//
// Durable before suppressed: a window's new mark is handed to the state's one writer only once
// every warning sent before it has an outcome (a reply, or kept as owed), and that writer commits
// what it holds at least once a second, at the end of the run (CloseState) and when SIGTERM or
// SIGINT ends the process. A kill at any other moment loses at most the last second: those
// windows are checked again by the next run, and their warnings sent again.
//
// A state that cannot be used at start-up (cannot be opened, not ours, corrupt, another version,
// read-only) is told in one line on standard error and the run goes on without it; one that
// fails to take a write during the run is told the same way and nothing more is written (the
// marks loaded at start-up still choose the windows: they record what earlier runs checked).
// A second run on a file that one holds stops at start-up.
//
// Threads: MarkOf() may be called from any thread (the marks are loaded once and only read);
// the others from the run's thread, except where noted.

#include <cstdint>
#include <string>
#include <string_view>

#include "state/store.h"

namespace service {

// The setting monitoring.stateFile as read by InitState(); empty: no state.
extern std::string stateFile;

// Start-up stage right after InitMetrics(), before any other thread exists: reads
// monitoring.stateFile and, when it is set, opens the state. A file held by another run stops
// start-up (exit status 2) with a message naming it.
void InitState();

// True while a usable state was opened at start-up.
bool StateOn();

// The mark of the window whose Encode() text is `window`, or nullptr. Any thread.
const std::string* MarkOf(const std::string& window);

// After a window's analysis: the window was examined (its mark is kept); when its result was
// read whole (`complete`) and its newest reading, `newest` (seconds on the date-time scale),
// lies after `mark` (the seconds of its old mark, or INT64_MIN), that reading becomes its new
// mark once the warnings sent so far have their outcomes.
void WindowExamined(const state::WindowKey& key, const std::string& window, int64_t newest,
                    bool complete, int64_t mark);

// The parameter stage of a device whose save interval is `saveTime`: whether the warning about a
// missing save interval is to be sent now. Without a state: whenever saveTime is 0. When it
// returns true, the next Warn() must be that warning.
bool SaveIntervalWarningDue(const std::string& sn, int64_t saveTime);

// util::SendWarning, with the warning's outcome followed by the state.
void Warn(std::string_view tSn, int64_t tId, std::string_view tDevName,
          std::string_view tSensorName, std::string_view msg);

// Sends the warnings owed by earlier runs, before anything else of the run, each printed like
// any warning; waits for all their outcomes.
void ResendOwed();

// At the end of the run, after every warning has its outcome: commits the rest, and drops the
// marks and device flags of windows and devices this run did not see.
void CloseState();

}  // namespace service
