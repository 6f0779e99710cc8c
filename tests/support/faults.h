#pragma once

// Tools for fault-injection tests: the job watched while it runs, a MariaDB instance of the test's
// own that can be stopped or killed, and a TCP relay that holds a connection back until the test
// has done what it needs to do.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/servers.h"

namespace testing_support {

// The built job started in `dir`, its output collected as it comes so that a test can act at a
// chosen point of the run. Killed (SIGKILL, by PID) when the object goes away still running.
class LiveJob {
 public:
  explicit LiveJob(const std::string& dir, const std::vector<std::string>& env = {});
  ~LiveJob();
  LiveJob(const LiveJob&) = delete;
  LiveJob& operator=(const LiveJob&) = delete;

  int pid() const { return pid_; }
  // Waits until standard output holds `needle` at least `count` times. False when the timeout
  // passes or the job closes its output first.
  bool WaitForOutput(const std::string& needle, int count, std::chrono::milliseconds timeout);
  // Standard output so far.
  std::string Out();
  // Waits for the end; the job is killed when it runs past `timeout` (timed_out is then set).
  RunResult Wait(std::chrono::milliseconds timeout);

 private:
  void Collect(int out_fd, int err_fd);

  int pid_ = -1;
  bool reaped_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool closed_ = false;
  std::thread reader_;
};

// A MariaDB server of the test's own, on a free port of 127.0.0.1, with a fresh data directory
// and the user of the shared test servers. For tests that stop the server or change its global
// settings, which the shared server must never see.
class PrivateMariaDb {
 public:
  // `extra_args` go to mariadbd, e.g. "--wait-timeout=1".
  explicit PrivateMariaDb(const std::vector<std::string>& extra_args = {});
  ~PrivateMariaDb();
  PrivateMariaDb(const PrivateMariaDb&) = delete;
  PrivateMariaDb& operator=(const PrivateMariaDb&) = delete;

  // Host, port and credentials of this instance (the NATS fields are left empty).
  const ServersEnv& env() const { return env_; }
  int pid() const { return proc_.pid(); }
  // Kills the server (SIGKILL) and waits until it has gone: from then on nothing listens.
  void Kill();
  // Starts the server again on the same port and data directory (after Kill()) and waits until
  // it serves logins.
  void Restart();

 private:
  void Start();

  TempDir dir_;
  ServersEnv env_;
  std::vector<std::string> argv_;
  Background proc_;
};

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

// The path of the built job.
std::string JobPath();

// Ids of the connections to database `db` other than the admin connection itself.
std::vector<std::string> ConnectionsTo(SqlAdmin& admin, const std::string& db);

// Text that a sanitizer writes when it finds a fault, or "" when `err` holds none.
std::string SanitizerReport(const std::string& err);

}  // namespace testing_support
