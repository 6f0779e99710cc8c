#pragma once

// Tools for fault-injection tests: a TCP relay that holds a connection back until the test has
// done what it needs to do, a process held still for a while, a bus server that closes a
// connection at its connection limit, a result too large for the socket buffers, and the checks
// that a run survived its faults. (The job watched while it runs is a Child; a server to kill is
// a PrivateMariaDb.)

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/loopbackServer.h"
#include "support/servers.h"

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

// A nats-server whose connection limit the test changes by reloading its configuration (SIGHUP),
// watched through its monitoring port. A warning service sits on a second server routed to this
// one (RoutedTo), so that it never counts against the limit. Without header support, a request
// that finds no route to the service yet waits for its time limit instead of failing at once.
struct LimitedNatsServer {
  TempDir dir;
  const int monitor = FreePort();
  const int cluster = FreePort();
  const std::string conf = dir.Write("nats.conf", Conf(2));
  NatsServer server{{"-c", conf, "-m", std::to_string(monitor)}};

  // The configuration with connection limit `limit`. The cluster settings live in the file too:
  // a reload refuses to drop them.
  std::string Conf(int limit) const;
  // The body of the monitoring endpoint `target`, e.g. "/connz".
  std::string Monitor(const std::string& target) const { return HttpGet(monitor, target); }
  // Reloads the configuration with the new limit and waits until the server has taken it.
  bool SetLimit(int limit);
  // Waits until the server counts `n` open connections.
  bool OpenConnections(int n) const;
  // Connections the server refused or closed at its limit so far.
  size_t ClosedAtLimit() const;
};

// The arguments of a nats-server routed to `limited`, for the warning service's server.
std::vector<std::string> RoutedTo(const LimitedNatsServer& limited);

// One of the server's connections held by the test: a plain socket that has done its greeting.
class HeldNatsConnection {
 public:
  explicit HeldNatsConnection(int port);
  ~HeldNatsConnection();
  HeldNatsConnection(const HeldNatsConnection&) = delete;
  HeldNatsConnection& operator=(const HeldNatsConnection&) = delete;

  bool ok() const { return ok_ && port_ > 0; }
  // How the server's connection list names it.
  std::string Entry() const { return "\"port\": " + std::to_string(port_) + ","; }

 private:
  bool ReadUntil(const std::string& needle);

  int fd_;
  bool ok_ = false;
  int port_ = 0;
  std::string seen_;
};

// Makes the server close the one other connection at its connection limit, while `held` takes
// the one place left: the limit is lowered from 2 to 1 with the two connected, and the server
// closes one of them, chosen at random. When it closed the held one instead, the limit goes back
// and it is tried again. False when that never happens.
bool CloseAtLimit(LimitedNatsServer& limited, std::optional<HeldNatsConnection>& held);

// Enough readings for a data result that outgrows the server's send buffer and the job's receive
// buffer together, by half again, whatever the kernel lets them grow to: a server whose client
// stops reading such a result has to wait on its write. At least 500,000.
int64_t RowsBeyondSocketBuffers();

// Text that a sanitizer writes when it finds a fault, or "" when `err` holds none.
std::string SanitizerReport(const std::string& err);

// Expects that the job ran to its end by itself, with status 0 and no sanitizer report.
void ExpectCleanExit(const RunResult& r);

}  // namespace testing_support
