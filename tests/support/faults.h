#pragma once

// Tools for fault-injection tests: a TCP relay that holds a connection back until the test has
// done what it needs to do, and the search for a sanitizer's report in a run's standard error.
// (The job watched while it runs is a Child; a server to kill is a PrivateMariaDb.)

#include <functional>
#include <string>

#include "support/loopbackServer.h"

namespace testing_support {

// Relays TCP connections from a port of its own to 127.0.0.1:`upstream_port`. Before it relays
// an accepted connection it runs `on_accept`, so the client waits (for instance in its greeting)
// until the test is ready.
class HoldingRelay {
 public:
  HoldingRelay(int upstream_port, std::function<void()> on_accept);

  int port() const { return server_.port(); }
  int accepted() const { return server_.accepted(); }

 private:
  void Relay(int client);

  int upstream_port_;
  std::function<void()> on_accept_;
  LoopbackServer server_;  // last: it stops before the members that Relay() uses
};

// Text that a sanitizer writes when it finds a fault, or "" when `err` holds none.
std::string SanitizerReport(const std::string& err);

}  // namespace testing_support
