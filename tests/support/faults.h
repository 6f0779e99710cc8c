#pragma once

// Tools for fault-injection tests: a TCP relay that holds a connection back until the test has
// done what it needs to do, and the search for a sanitizer's report in a run's standard error.
// (The job watched while it runs is a Child; a server to kill is a PrivateMariaDb.)

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace testing_support {

// Relays TCP connections from a port of its own to 127.0.0.1:`upstream_port`. Before it relays
// an accepted connection it runs `on_accept`, so the client waits (for instance in its greeting)
// until the test is ready.
class HoldingRelay {
 public:
  HoldingRelay(int upstream_port, std::function<void()> on_accept);
  ~HoldingRelay();
  HoldingRelay(const HoldingRelay&) = delete;
  HoldingRelay& operator=(const HoldingRelay&) = delete;

  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void Serve();

  int upstream_port_;
  std::function<void()> on_accept_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Text that a sanitizer writes when it finds a fault, or "" when `err` holds none.
std::string SanitizerReport(const std::string& err);

}  // namespace testing_support
