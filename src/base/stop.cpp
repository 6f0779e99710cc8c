#include "base/stop.h"

#include <unistd.h>

#include <string>

#include "base/console.h"

namespace base {
namespace {

StopHook stopHook = nullptr;

}  // namespace

void SetStopHook(StopHook hook) { stopHook = hook; }

[[noreturn]] void Stop(std::string_view message, std::string_view stage, std::string_view detail) {
  std::string text = "panic: ";
  text.append(message);
  text.append("\n\n");
  if (!detail.empty()) {
    text.append(detail);
    text.push_back('\n');
  }
  text.append("start-up stopped at stage: ");
  text.append(stage);
  text.push_back('\n');
  WriteAll(STDERR_FILENO, text);
  // After the stop text, so that what a reader of standard error sees first is unchanged.
  if (stopHook != nullptr) stopHook(stage);
  // No destructors, no atexit handlers: the client libraries may hold threads of their own.
  ::_exit(2);
}

}  // namespace base
