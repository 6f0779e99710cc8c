#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace testing_support {

// The throwaway servers started by scripts/servers, as described by its `env` output.
struct ServersEnv {
  std::string mysql_host, mysql_port, mysql_user, mysql_password, mysql_db, mysql_socket;
  std::string nats_port, nats_url, nats_server;
  // Reads the EM_* variables; false when the servers were not started for this run.
  static bool Load(ServersEnv* out);
};

// Loads the servers' settings into `env`, or skips the current test (GTEST_SKIP) when the
// servers are not there. scripts/test fails a run in which any test was skipped.
#define EM_LOAD_SERVERS_OR_SKIP(env)                \
  if (!::testing_support::ServersEnv::Load(&(env))) \
  GTEST_SKIP() << "servers not started: run under scripts/test (scripts/servers)"

// The same for a new variable `env`.
#define EM_REQUIRE_SERVERS(env)      \
  ::testing_support::ServersEnv env; \
  EM_LOAD_SERVERS_OR_SKIP(env)

// A nats-server of the test's own on a free port of 127.0.0.1, stopped by PID at the end.
// Each test that sends warnings takes its own, so that tests running side by side never see
// each other's "AddWarning" traffic.
class NatsServer {
 public:
  explicit NatsServer(const std::vector<std::string>& extra_args = {});
  int port() const { return port_; }
  int pid() const { return proc_.pid(); }
  std::string url() const { return "127.0.0.1:" + std::to_string(port_); }
  void Stop() { proc_.Stop(); }
  // Starts again on the same port (after Stop()).
  void Restart();

 private:
  // On `port`, or on one that nats-server chooses when it is -1.
  void Start(int port);

  TempDir dir_;  // the ports file and the server's log
  std::vector<std::string> args_;
  int port_ = 0;
  Background proc_;
};

// An administrative connection to the test MariaDB, for building fixtures. Each test takes a
// database of its own, dropped at the end.
class SqlAdmin {
 public:
  explicit SqlAdmin(const ServersEnv& env);
  ~SqlAdmin();
  SqlAdmin(const SqlAdmin&) = delete;
  SqlAdmin& operator=(const SqlAdmin&) = delete;

  // Runs one or more statements (separated by ";" at line ends is not needed: multi-statements
  // are allowed on this connection); throws on failure with the server's text.
  void Exec(const std::string& sql);
  // First column of every row of a query; NULL as nullopt.
  std::vector<std::optional<std::string>> Column(const std::string& sql);
  // The single value of a query ("" when there is no row or it is NULL).
  std::string Scalar(const std::string& sql);
  // Creates a fresh database with a unique name and makes it the connection's default.
  std::string CreateDatabase(const std::string& prefix = "t");

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> created_;
};

// A MariaDB server of the test's own, on a free port of 127.0.0.1, with a fresh data directory
// and a user "em" with all privileges. For tests that stop the server or change its global
// settings (logs, plugins, timeouts, limits), which the shared server must never see.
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
  void Restart() { Start(); }

 private:
  void Start();

  TempDir dir_;
  ServersEnv env_;
  std::vector<std::string> argv_;
  Background proc_;
};

// Ids of the connections to database `db` other than the admin connection itself.
std::vector<std::string> ConnectionsTo(SqlAdmin& admin, const std::string& db);

// A SQL text literal for fixture statements (NULL for nullopt). The admin connection keeps
// backslash escapes, so quotes and backslashes are both doubled.
std::string SqlText(const std::optional<std::string>& value);

// The quoted name of the data table of device `serial`: `z_device_data_<serial>`.
std::string DataTableSql(const std::string& serial);

// The schema of the monitoring tables, as the job expects them.
extern const char* const kMonitoringSchema;

// Creates the data table of device `serial` in the current database of `admin`.
void CreateDataTable(SqlAdmin& admin, const std::string& serial);

// A config.yaml pointing at the test servers, with database `db` and bus `nats_url`, followed
// by `extra` (e.g. a monitoring: mapping).
std::string ConfigYaml(const ServersEnv& env, const std::string& db, const std::string& nats_url,
                       const std::string& extra = "");

}  // namespace testing_support
