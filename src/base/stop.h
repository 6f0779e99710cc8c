#pragma once

#include <string_view>

namespace base {

// The start-up stop: writes "panic: " + message and a line break to standard error, then one
// diagnostic line naming the start-up stage that stopped, and ends the process with status 2.
// Nothing is cleaned up. This is the only place in the program that ends the process early.
[[noreturn]] void Stop(std::string_view message, std::string_view stage);

}  // namespace base
