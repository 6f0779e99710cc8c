#pragma once

#include <string_view>

namespace base {

// The start-up stop: writes "panic: " + message and a line break to standard error, then an
// empty line, the line `detail` when it is not empty (what was tried and why it failed), and one
// diagnostic line naming the start-up stage that stopped, and ends the process with status 2.
// Nothing is cleaned up. This is the only place in the program that ends the process early.
[[noreturn]] void Stop(std::string_view message, std::string_view stage,
                       std::string_view detail = {});

// Run by Stop() after its text is written and before the process ends, with the stage's name; a
// later start-up stage sets it to leave a last record of the run. It runs on the stopping thread,
// must not throw and must not end the process itself. Set from the start-up thread only.
using StopHook = void (*)(std::string_view stage) noexcept;
void SetStopHook(StopHook hook);

}  // namespace base
