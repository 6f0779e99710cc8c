#pragma once

// Tools for fault-injection tests: a TCP relay that holds a connection back until the test has
// done what it needs to do, a process held still for a while, and the checks that a run survived
// its faults. (The job watched while it runs is a Child; a server to kill is a PrivateMariaDb.)

#include <cstdint>
#include <functional>
#include <string>

#include "support/loopbackServer.h"

namespace testing_support {

struct RunResult;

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

// Process `pid` held still by SIGSTOP until Resume() or the end of the scope, so that a failed
// assertion never leaves it stopped for what comes after.
class Stalled {
 public:
  explicit Stalled(int pid);
  ~Stalled() { Resume(); }
  Stalled(const Stalled&) = delete;
  Stalled& operator=(const Stalled&) = delete;

  // Whether SIGSTOP reached the process (and it has not been resumed since).
  bool stopped() const { return stopped_; }
  // Sends SIGCONT; true when the process was stopped and the signal reached it.
  bool Resume();

 private:
  int pid_;
  bool stopped_ = false;
};

// Enough readings for a data result that outgrows the server's send buffer and the job's receive
// buffer together, by half again, whatever the kernel lets them grow to: a server whose client
// stops reading such a result has to wait on its write. At least 500,000.
int64_t RowsBeyondSocketBuffers();

// Text that a sanitizer writes when it finds a fault, or "" when `err` holds none.
std::string SanitizerReport(const std::string& err);

// Expects that the job ran to its end by itself, with status 0 and no sanitizer report.
void ExpectCleanExit(const RunResult& r);

}  // namespace testing_support
