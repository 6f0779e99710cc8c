// Fault injection through the real servers: database connections killed or timed out, a database
// server that dies during the run, a connection killed while a large result streams, a bus server
// restarted or stopped during the run, or closing the job's connection at its connection limit,
// warning services that answer late or never, and values in every column the job reads that it
// cannot use. The job must finish each run with status 0 and never crash or hang; each failure
// is printed where it happens (the server's or the client's text, after the line's own prefix,
// or nothing where a failed query only leaves a value unset), and the run goes on with the next
// statement, device or warning.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/faults.h"
#include "support/fixtures.h"
#include "support/lines.h"
#include "support/process.h"
#include "support/responder.h"
#include "support/servers.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::AfterStartup;
using testing_support::Child;
using testing_support::ConfigYaml;
using testing_support::ConnectionsTo;
using testing_support::DataTableSql;
using testing_support::Eventually;
using testing_support::ExpectCleanExit;
using testing_support::ExpectLines;
using testing_support::Header;
using testing_support::HoldingRelay;
using testing_support::JobPath;
using testing_support::kClientError;
using testing_support::kDateTime;
using testing_support::kMonitoringSettings;
using testing_support::kRisingWarning;
using testing_support::kUnsetSaveTime;
using testing_support::Lines;
using testing_support::NatsServer;
using testing_support::NoDataTable;
using testing_support::PrivateMariaDb;
using testing_support::ReadFile;
using testing_support::RecordFigures;
using testing_support::Responder;
using testing_support::RisingReadings;
using testing_support::RowsBeyondSocketBuffers;
using testing_support::RunJob;
using testing_support::RunResult;
using testing_support::SecondsSince;
using testing_support::ServersEnv;
using testing_support::SqlAdmin;
using testing_support::SqlText;
using testing_support::Stalled;
using testing_support::Statement;
using testing_support::Summary;
using testing_support::TempDir;
using testing_support::WarningOutcomes;

const auto kRunLimit = seconds(90);

// 1e308 as the job prints a difference: every digit of the double, two places. Neither
// 1e308 + 50 nor 1e308 - 50 can be told from 1e308 in a double.
const std::string k1e308 =
    "100000000000000001097906362944045541740492309677311846336810682903157585404911491537"
    "163328978494688899061249669721172515611590283743140088328307009198146046031271664502"
    "933027185697489699588559043338384466165001178426897626212945177628091195786707458122"
    "783970171784415105291802893207873272974885715430223118336.00";

// The registry without keys, so that every query returns its rows in insertion order, and with
// text columns where the job expects numbers or date-times, so that unreadable values can be
// stored.
const char* const kLooseSchema = R"SQL(
CREATE TABLE device (t_sn VARCHAR(64), t_dev_name VARCHAR(128), t__state INT NOT NULL DEFAULT 1);
CREATE TABLE device_sensor (id BIGINT AUTO_INCREMENT PRIMARY KEY, t_sn VARCHAR(64),
  t_id VARCHAR(32), t_name VARCHAR(128), t__state INT NOT NULL DEFAULT 1);
CREATE TABLE device_parameter (ID BIGINT AUTO_INCREMENT PRIMARY KEY, t_sn VARCHAR(64),
  t_name VARCHAR(128), t_save_t VARCHAR(32), update_time DATETIME);
CREATE TABLE device_task (id BIGINT AUTO_INCREMENT PRIMARY KEY, t_sn VARCHAR(64),
  t__ut_start VARCHAR(32), t__ut_end VARCHAR(32));
)SQL";

// ---------------------------------------------------------------------------------------------
// Helpers

// Days from 0001-01-01 on the proleptic Gregorian calendar.
int64_t Days(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = y / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 306;  // 0001-01-01 is day 0
}

int64_t Secs(int64_t y, int64_t m, int64_t d, int64_t hh = 0, int64_t mm = 0, int64_t ss = 0) {
  return Days(y, m, d) * 86400 + hh * 3600 + mm * 60 + ss;
}

// One device D1 "Room-1" with probe 1, save interval 60 and no tasks; its two readings in the
// default window rise by 2.5 degrees, one warning. Returns the lines of a complete run, with the
// header (which holds the run's own clock) matched by its beginning.
std::vector<std::string> SmallFixture(SqlAdmin& admin) {
  admin.Exec(testing_support::kMonitoringSchema);
  admin.Exec(
      "INSERT INTO device (t_sn, t_dev_name) VALUES ('D1', 'Room-1');"
      "INSERT INTO device_sensor (t_sn, t_id, t_name) VALUES ('D1', '1', 'probe-1');"
      "INSERT INTO device_parameter (t_sn, t_name, t_save_t, update_time) "
      "VALUES ('D1', 'Room-1', '60', NOW())");
  testing_support::CreateDataTable(admin, "D1");
  admin.Exec(
      "SET @t = NOW() - INTERVAL 10 MINUTE;"
      "INSERT INTO z_device_data_D1 (t_id, t_t, t_rh, t_time) VALUES "
      "(1, 23.0, 50, @t), (1, 25.5, 50, @t + INTERVAL 1 MINUTE)");
  auto times = admin.Column(
      "SELECT date_format(t_time, '%Y-%m-%d %H:%i:%s') FROM z_device_data_D1 ORDER BY t_time");
  return AfterStartup({
      "查询得到设备： [{D1 Room-1 0 [] []}]",
      "查询得到设备探头： [{D1 Room-1 0 [[1 probe-1]] []}]",
      "设备： D1 保存时间： 60",
      "查询得到设备任务： [{D1 Room-1 60 [[1 probe-1]] []}]",
      Header("D1", "1", kDateTime, kDateTime),
      Summary("D1", 2, 1440, 60),
      "AddWarning : ok",
      "D1 Room-1 设备[D1]探头[1]   [" + *times[0] + "~" + *times[1] +
          "]超出温度变化范围，变化差值[2.50]",
  });
}

// ---------------------------------------------------------------------------------------------
// The database connection closed by the server between start-up and the run.
//
// The job's only connection sits idle from the "show tables" probe until the first query of the
// run; in between comes the bus stage. The job reaches the bus through a relay that accepts the
// connection at once but forwards the server's greeting only after the test has made the server
// close the idle database connection (and seen it gone from the process list). The bus client
// waits up to 2 seconds for that greeting, so the hold leaves the start-up intact.

// `close_connection` null: the server closes it by its own idle timeout. That server is private
// to the test, so the closing is seen in its count of connections: the process list, read while
// the server ends a timed-out connection, can lose the reading connection.
void ExpectRunSurvivesClosedIdleConnection(const ServersEnv& db_env,
                                           void (*close_connection)(SqlAdmin&,
                                                                    const std::string&)) {
  SqlAdmin admin(db_env);
  // The admin connection must outlive a short server-wide idle timeout itself.
  admin.Exec("SET SESSION wait_timeout = 3600, interactive_timeout = 3600");
  const std::string db = admin.CreateDatabase("fault_idle");
  const auto expected = SmallFixture(admin);
  TempDir dir;
  NatsServer nats;
  Responder responder(nats.url());

  const std::string admin_id = admin.Scalar("SELECT CONNECTION_ID()");
  // How the job's start-up connection went, once it has: set on the relay's thread.
  std::mutex mu;
  std::string closed;  // guarded by mu
  auto set_closed = [&](const std::string& how) {
    std::lock_guard<std::mutex> lock(mu);
    closed = how;
  };
  HoldingRelay relay(nats.port(), [&] {
    try {
      // A connection of its own, opened now: the fixture's connection has been idle meanwhile.
      SqlAdmin watcher(db_env);
      watcher.Exec("SET SESSION wait_timeout = 3600, interactive_timeout = 3600");
      if (close_connection == nullptr) {
        // Left: the fixture's connection and the watcher.
        if (Eventually(
                [&] {
                  return watcher.Scalar(
                             "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                             "WHERE VARIABLE_NAME = 'THREADS_CONNECTED'") == "2";
                },
                milliseconds(1800)))
          set_closed("by the idle timeout");
        return;
      }
      auto ids = ConnectionsTo(watcher, db);
      ids.erase(std::remove(ids.begin(), ids.end(), admin_id), ids.end());
      if (ids.size() != 1) return;
      close_connection(watcher, ids[0]);
      if (Eventually(
              [&] {
                auto now = ConnectionsTo(watcher, db);
                return std::find(now.begin(), now.end(), ids[0]) == now.end();
              },
              milliseconds(1800)))
        set_closed(ids[0]);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "watching the job's connection: " << e.what();
    }
  });
  dir.Write("config.yaml", ConfigYaml(db_env, db, "127.0.0.1:" + std::to_string(relay.port()),
                                      kMonitoringSettings));
  auto r = RunJob(dir.path(), kRunLimit);
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_FALSE(closed.empty()) << "the job's idle connection was not closed during the bus stage";
  }
  ExpectCleanExit(r);
  ExpectLines(r.out, expected);
  EXPECT_EQ(r.err, "");
}

TEST(FaultTest, IdleConnectionKilledBeforeTheRunIsReplacedSilently) {
  EM_REQUIRE_SERVERS(env);
  ExpectRunSurvivesClosedIdleConnection(
      env, [](SqlAdmin& admin, const std::string& id) { admin.Exec("KILL CONNECTION " + id); });
}

TEST(FaultTest, IdleConnectionTimedOutBeforeTheRunIsReplacedSilently) {
  // A server of its own: a one-second idle timeout would break the shared server's other users.
  PrivateMariaDb server({"--wait-timeout=1", "--interactive-timeout=1"});
  ExpectRunSurvivesClosedIdleConnection(server.env(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// The database server dies during the run.

// Three devices with probe 1 each. D1 has no parameter row; D2 and D3 have one, which the job
// never gets to read once the server is gone.
void ThreeDevices(SqlAdmin& admin) {
  admin.Exec(kLooseSchema);
  admin.Exec(
      "INSERT INTO device (t_sn, t_dev_name) VALUES ('D1', 'one'), ('D2', 'two'), ('D3', 'three');"
      "INSERT INTO device_sensor (t_sn, t_id, t_name) VALUES "
      "('D1', '1', 'p1'), ('D2', '1', 'p1'), ('D3', '1', 'p1');"
      "INSERT INTO device_parameter (t_sn, t_name, t_save_t) VALUES "
      "('D2', 'two', '60'), ('D3', 'three', '60');"
      "INSERT INTO device_task (t_sn, t__ut_start, t__ut_end) VALUES "
      "('D2', '2023-05-01 00:00:00', '2099-01-01 00:00:00')");
}

// The device listing of ThreeDevices().
const char* const kThreeDevicesListing =
    "查询得到设备： [{D1 one 0 [] []} {D2 two 0 [] []} {D3 three 0 [] []}]";

TEST(FaultTest, DatabaseKilledWhileAWarningWaitsFailsEveryLaterStatement) {
  PrivateMariaDb server;
  SqlAdmin admin(server.env());
  const std::string db = admin.CreateDatabase("fault_dbkill");
  ThreeDevices(admin);
  TempDir dir;
  NatsServer nats;
  // The late answer holds the job inside D1's warning while the server is killed.
  Responder responder(nats.url(), {"--delay-ms", "1000"});
  dir.Write("config.yaml", ConfigYaml(server.env(), db, nats.url(), kMonitoringSettings));

  Child job({JobPath()}, dir.path());
  ASSERT_TRUE(Eventually([&] { return responder.Warnings().size() == 1; }, seconds(60)))
      << job.Out();
  server.Kill();
  auto r = job.Wait(kRunLimit);
  ExpectCleanExit(r);

  // The parameter queries fail without a word (no row: no name, no save interval); the task
  // queries print the client's text alone, the data queries after "SOL查询错误！".
  auto lines = Lines(r.out);
  ASSERT_GT(lines.size(), 10u) << r.out;
  const std::string dead = lines[10];
  std::vector<std::string> expected = AfterStartup({
      kThreeDevicesListing,
      "查询得到设备探头： [{D1 one 0 [[1 p1]] []} {D2 two 0 [[1 p1]] []} {D3 three 0 [[1 p1]] []}]",
      "AddWarning : ok",
      "D1 <nil> 设备保存时间未设置！",
      "AddWarning : ok",
      "D2 <nil> 设备保存时间未设置！",
      "AddWarning : ok",
      "D3 <nil> 设备保存时间未设置！",
      kClientError,
      kClientError,
      kClientError,
      "查询得到设备任务： [{D1 <nil> 0 [[1 p1]] []} {D2 <nil> 0 [[1 p1]] []} "
      "{D3 <nil> 0 [[1 p1]] []}]",
  });
  for (const char* sn : {"D1", "D2", "D3"}) {
    expected.push_back(std::string("SOL查询错误！\t ") + kClientError);
    expected.push_back(Header(sn, "1", kDateTime, kDateTime));
    expected.push_back(Summary(sn, 0, 0, 0));
  }
  ExpectLines(r.out, expected);
  RecordProperty("statements_fail_with", dead);
}

TEST(FaultTest, DatabaseKilledDuringAQueryFailsItAndEveryLaterStatement) {
  PrivateMariaDb server;
  SqlAdmin admin(server.env());
  const std::string db = admin.CreateDatabase("fault_dbkill");
  ThreeDevices(admin);
  // The probe query of D1 sleeps in the server, which is killed meanwhile.
  admin.Exec(
      "RENAME TABLE device_sensor TO device_sensor_rows;"
      "CREATE VIEW device_sensor AS SELECT * FROM device_sensor_rows "
      "WHERE t_sn <> 'D1' OR SLEEP(30) = 0");
  TempDir dir;
  NatsServer nats;
  Responder responder(nats.url());
  dir.Write("config.yaml", ConfigYaml(server.env(), db, nats.url(), kMonitoringSettings));

  Child job({JobPath()}, dir.path());
  ASSERT_TRUE(Eventually(
      [&] {
        return !admin
                    .Column("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + db +
                            "' AND STATE = 'User sleep'")
                    .empty();
      },
      seconds(60)))
      << job.Out();
  server.Kill();
  auto r = job.Wait(kRunLimit);
  ExpectCleanExit(r);

  auto lines = Lines(r.out);
  // The query under way when the connection broke fails with "invalid connection" (it is the
  // result that ends in silence once rows have begun to come).
  const std::string broken = "查询 D1 设备探头出错： invalid connection";
  if (lines.size() > 3 && lines[3] == broken) lines.erase(lines.begin() + 3);
  ASSERT_GT(lines.size(), 4u) << r.out;
  const std::string d2 = "查询 D2 设备探头出错： ";
  ASSERT_EQ(lines[3].rfind(d2, 0), 0u) << r.out;
  std::string rest;
  for (const auto& l : lines) rest += l + "\n";
  ExpectLines(rest,
              AfterStartup({
                  kThreeDevicesListing,
                  d2 + kClientError,
                  std::string("查询 D3 设备探头出错： ") + kClientError,
                  "查询得到设备探头： [{D1 one 0 [] []} {D2 two 0 [] []} {D3 three 0 [] []}]",
                  "AddWarning : ok",
                  "D1 <nil> 设备保存时间未设置！",
                  "AddWarning : ok",
                  "D2 <nil> 设备保存时间未设置！",
                  "AddWarning : ok",
                  "D3 <nil> 设备保存时间未设置！",
                  kClientError,
                  kClientError,
                  kClientError,
                  "查询得到设备任务： [{D1 <nil> 0 [] []} {D2 <nil> 0 [] []} {D3 <nil> 0 [] []}]",
              }));
}

// ---------------------------------------------------------------------------------------------
// The database server restarts during the run, or goes for good.

// `n` devices D01.. "Room-01".. with probe 1, save interval 60 and no tasks, each with two
// readings in the default window that rise by 2.5 degrees: one window and one warning each.
void DevicesWithOneWarningEach(SqlAdmin& admin, int n) {
  admin.Exec(testing_support::kMonitoringSchema);
  for (int i = 1; i <= n; ++i) {
    const std::string s = (i < 10 ? "D0" : "D") + std::to_string(i);
    admin.Exec("INSERT INTO device (t_sn, t_dev_name) VALUES ('" + s + "', 'Room-" + s + "');" +
               "INSERT INTO device_sensor (t_sn, t_id, t_name) VALUES ('" + s + "', '1', 'p');" +
               "INSERT INTO device_parameter (t_sn, t_name, t_save_t) VALUES ('" + s +
               "', 'Room', '60')");
    testing_support::CreateDataTable(admin, s);
    admin.Exec("SET @t = NOW() - INTERVAL 10 MINUTE; INSERT INTO z_device_data_" + s +
               " (t_id, t_t, t_rh, t_time) VALUES (1, 23.0, 50, @t), "
               "(1, 25.5, 50, @t + INTERVAL 1 MINUTE)");
  }
}

// The output lines of a run with the window headers cut after their label: the windows end at
// the run's own clock.
std::vector<std::string> WithoutWindowTimes(const std::string& out) {
  std::vector<std::string> lines = Lines(out);
  const std::string label = "任务时间：";
  for (auto& l : lines) {
    size_t pos = l.find(label);
    if (pos != std::string::npos) l.resize(pos + label.size());
  }
  return lines;
}

// DevicesWithOneWarningEach(`devices`) on a database server of the test's own, and a warning
// service that takes 300 ms over each answer, which holds the job in its warnings, between
// statements, most of the time.
struct DatabaseOutage {
  DatabaseOutage(const std::string& db_prefix, int devices)
      : admin(server.env()), db(admin.CreateDatabase(db_prefix)) {
    DevicesWithOneWarningEach(admin, devices);
    dir.Write("config.yaml", ConfigYaml(server.env(), db, nats.url(), kMonitoringSettings));
  }
  // Waits until the service has received `n` warnings (those of earlier runs included).
  bool WaitForWarnings(size_t n) {
    return Eventually([&] { return responder.Warnings().size() == n; }, seconds(60));
  }

  PrivateMariaDb server;
  SqlAdmin admin;
  const std::string db;
  TempDir dir;
  NatsServer nats;
  Responder responder{nats.url(), {"--delay-ms", "300"}};
};

// Killed (SIGKILL) while a warning waits for its answer and started again on the same port: the
// statement that meets the server gone waits for it to accept again, and nothing is lost.
TEST(FaultTest, DatabaseRestartedDuringTheRunLosesNothing) {
  const int kDevices = 8;
  DatabaseOutage o("fault_dbrestart", kDevices);
  const auto reference = RunJob(o.dir.path(), kRunLimit);
  ExpectCleanExit(reference);
  ASSERT_EQ(o.responder.Warnings().size(), static_cast<size_t>(kDevices)) << reference.out;

  Child job({JobPath()}, o.dir.path());
  ASSERT_TRUE(o.WaitForWarnings(kDevices + 2)) << job.Out();
  const auto killed = std::chrono::steady_clock::now();
  o.server.Kill();
  // Down for longer than the warning's answer takes, so that the job's next statements meet the
  // server gone; the whole restart stays under a second.
  std::this_thread::sleep_for(milliseconds(500));
  o.server.Restart();
  const double down = SecondsSince(killed);
  auto r = job.Wait(kRunLimit);
  ExpectCleanExit(r);
  EXPECT_EQ(WithoutWindowTimes(r.out), WithoutWindowTimes(reference.out));
  EXPECT_EQ(o.responder.Warnings().size(), static_cast<size_t>(2 * kDevices));
  EXPECT_EQ(r.err, "");
  RecordFigures("database down for ", down, " s; run after the kill took ", SecondsSince(killed),
                " s");
}

// Spread over four connections: killed while the lanes' data queries run, and started again.
// Each connection loses at most the statement in flight on it, so at most four windows in all;
// every later statement waits for the server and is served.
TEST(FaultTest, DatabaseKilledWithFourConnectionsCostsAtMostFourWindows) {
  const int kDevices = 12;
  DatabaseOutage o("fault_lanes", kDevices);
  // Each data query takes about half a second (two rows, a quarter of a second each), so that
  // the lanes' queries run side by side when the server is killed.
  for (int i = 1; i <= kDevices; ++i) {
    char sn[8];
    std::snprintf(sn, sizeof sn, "D%02d", i);
    const std::string s = sn;
    o.admin.Exec("RENAME TABLE z_device_data_" + s + " TO rows_" + s +
                 "; CREATE VIEW z_device_data_" + s +
                 " AS SELECT t_id, t_t, t_rh, t_time FROM rows_" + s + " WHERE SLEEP(0.25) = 0");
  }
  const std::string yaml = ReadFile(o.dir.path() + "/config.yaml");
  o.dir.Write("config.yaml", "datasource:\n  connections: 4\n" + yaml.substr(11));
  const auto reference = RunJob(o.dir.path(), kRunLimit);
  ExpectCleanExit(reference);
  ASSERT_EQ(o.responder.Warnings().size(), static_cast<size_t>(kDevices)) << reference.out;

  const std::string running = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" +
                              o.db + "' AND INFO LIKE '%z_device_data_%' AND ID <> CONNECTION_ID()";
  Child job({JobPath()}, o.dir.path());
  // Several lanes' queries at once: the connections work side by side.
  ASSERT_TRUE(Eventually([&] { return std::stoi(o.admin.Scalar(running)) >= 3; }, seconds(60),
                         milliseconds(5)))
      << job.Out();
  o.server.Kill();
  std::this_thread::sleep_for(milliseconds(500));
  o.server.Restart();
  auto r = job.Wait(kRunLimit);
  ExpectCleanExit(r);
  EXPECT_EQ(r.err, "");
  // A window lost shows fewer than its two readings (a result ended short, or a failed query
  // with its error line) and raises no warning; every other line is the reference's, in order.
  const auto want = WithoutWindowTimes(reference.out);
  std::vector<std::string> got;
  size_t lost = 0;
  for (const std::string& line : WithoutWindowTimes(r.out)) {
    if (line.rfind("SOL查询错误！", 0) == 0) continue;
    if (line.rfind("查询得到设备 ", 0) == 0 && line.find(" 数据： 2 ") == std::string::npos) {
      ++lost;
      continue;
    }
    got.push_back(line);
  }
  EXPECT_LE(lost, 4u) << r.out;
  size_t matched = 0;
  for (const std::string& line : want)
    if (matched < got.size() && got[matched] == line) ++matched;
  EXPECT_EQ(matched, got.size()) << r.out;
  // Each lost window's summary and its warning's two lines.
  EXPECT_EQ(want.size(), got.size() + 3 * lost) << r.out;
  EXPECT_EQ(o.responder.Warnings().size(), 2 * static_cast<size_t>(kDevices) - lost);
  RecordFigures(lost, " windows lost");
}

// Killed for good: the first statement after it waits for the server (the outage's budget of
// 5 s), every later one fails at once with the cause named.
TEST(FaultTest, DatabaseGoneForGoodHoldsTheRunUpOnce) {
  const int kDevices = 30;
  DatabaseOutage o("fault_dbgone", kDevices);
  // The reading of the data runs ahead of the warnings, so the moment of the kill is set by the
  // database side: D02's data is a view that sleeps a second per row, and the server is killed
  // while that query runs. D02's query fails with the connection lost; D03 to D30 meet the
  // server gone.
  o.admin.Exec(
      "RENAME TABLE z_device_data_D02 TO d02_rows;"
      "CREATE VIEW z_device_data_D02 AS SELECT t_id, t_t, t_rh, t_time FROM d02_rows "
      "WHERE SLEEP(1) = 0");

  Child job({JobPath()}, o.dir.path());
  ASSERT_TRUE(Eventually(
      [&] {
        return o.admin.Scalar(
                   "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + o.db +
                   "' AND INFO LIKE '%z_device_data_D02%' AND ID <> CONNECTION_ID()") != "0";
      },
      seconds(60), milliseconds(5)))
      << job.Out();
  const auto killed = std::chrono::steady_clock::now();
  const std::string port = o.server.env().mysql_port;
  o.server.Kill();
  auto r = job.Wait(kRunLimit);
  const double took = SecondsSince(killed);
  ExpectCleanExit(r);
  const std::string refused = "SOL查询错误！\t Can't connect to server on '127.0.0.1' port " +
                              port + ": connection refused";
  // The first connection after the kill can still reach the dying server's listener, which
  // resets it before any greeting: that window waits out the outage and fails with the reset;
  // every later one meets the listener gone.
  const std::string reset =
      "SOL查询错误！\t Lost connection to server at 'handshake: reading initial communication "
      "packet'";
  int failed = 0;
  int reset_first = 0;
  for (const auto& l : Lines(r.out)) {
    if (l == refused) {
      ++failed;
    } else if (l.rfind(reset, 0) == 0) {
      EXPECT_EQ(failed, 0) << "a reset after the listener was gone:\n" << r.out;
      ++reset_first;
    }
  }
  EXPECT_LE(reset_first, 1) << r.out;
  EXPECT_EQ(failed + reset_first, kDevices - 2) << r.out;
  // One wait of 5 s for the whole outage, not one per statement; generous for a loaded machine.
  EXPECT_LT(took, 20) << r.out;
  RecordFigures("run after the kill took ", took, " s for ", failed + reset_first,
                " failed windows (", reset_first, " met the dying listener)");
}

// Stopped (SIGSTOP) while a warning waits for its answer and continued (SIGCONT) a few seconds
// later: the statements wait for the server (up to the 300 s read limit) and every window is
// served. EM_DB_STALL_SECONDS sets another length of the stall, for measuring longer ones; past
// the read limit windows are lost and the figures are printed instead of compared.
TEST(FaultTest, DatabaseStalledDuringTheRunServesEveryWindowAfterIt) {
  const std::string configured = testing_support::Env("EM_DB_STALL_SECONDS");
  const int stall_seconds = configured.empty() ? 3 : std::stoi(configured);
  // More windows when measuring, so that the run outlasts a long stall.
  const int kDevices = stall_seconds < 290 ? 8 : 60;
  DatabaseOutage o("fault_dbstall", kDevices);
  const auto reference = RunJob(o.dir.path(), kRunLimit);
  ExpectCleanExit(reference);

  Child job({JobPath()}, o.dir.path());
  ASSERT_TRUE(o.WaitForWarnings(kDevices + 2)) << job.Out();
  const auto stopped = std::chrono::steady_clock::now();
  Stalled stalled(o.server.pid());
  ASSERT_TRUE(stalled.stopped());
  std::this_thread::sleep_for(seconds(stall_seconds));
  ASSERT_TRUE(stalled.Resume());
  auto r = job.Wait(seconds(stall_seconds) + kRunLimit);
  const double took = SecondsSince(stopped);
  ExpectCleanExit(r);
  const size_t served = o.responder.Warnings().size() - kDevices;
  if (stall_seconds < 290) {
    EXPECT_EQ(WithoutWindowTimes(r.out), WithoutWindowTimes(reference.out));
    EXPECT_EQ(served, static_cast<size_t>(kDevices));
  }
  RecordFigures("stall of ", stall_seconds, " s: run after it began took ", took, " s, ", served,
                " of ", kDevices, " warnings sent");
}

// ---------------------------------------------------------------------------------------------
// A connection killed while a large result streams: the result ends where the rows stopped.

TEST(FaultTest, ConnectionKilledWhileReadingsStreamEndsTheResultQuietly) {
  EM_REQUIRE_SERVERS(env);
  SqlAdmin admin(env);
  const std::string db = admin.CreateDatabase("fault_stream");
  admin.Exec(testing_support::kMonitoringSchema);
  admin.Exec(
      "INSERT INTO device (t_sn, t_dev_name) VALUES ('D1', 'Room-1');"
      "INSERT INTO device_sensor (t_sn, t_id, t_name) VALUES ('D1', '1', 'probe-1');"
      "INSERT INTO device_parameter (t_sn, t_name, t_save_t) VALUES ('D1', 'Room-1', '60');"
      "INSERT INTO device_task (t_sn, t__ut_start, t__ut_end) "
      "VALUES ('D1', '2020-01-01 00:00:00', '2099-01-01 00:00:00')");
  testing_support::CreateDataTable(admin, "D1");
  // One reading a minute, all alike but the newest, which is 10 degrees warmer: the rows that
  // come first raise one warning, the rest nothing. The result is larger than the socket buffers
  // on both ends can ever hold, so that the server is still sending when the connection is killed.
  const int64_t kTotal = RowsBeyondSocketBuffers();
  const std::string last = std::to_string(kTotal - 1);
  admin.Exec(
      "INSERT INTO z_device_data_D1 (t_id, t_t, t_rh, t_time) "
      "SELECT 1, IF(seq = " +
      last + ", 30, 20), 50, '2020-01-01 00:00:00' + INTERVAL seq MINUTE FROM seq_0_to_" + last);
  auto newest = admin.Column(
      "SELECT date_format(t_time, '%Y-%m-%d %H:%i:%s') FROM z_device_data_D1 "
      "ORDER BY t_time DESC LIMIT 2");
  ASSERT_EQ(newest.size(), 2u);
  // The data table becomes a view whose newest row, the first one sent, waits for a lock that
  // the test holds: the job's query is then seen before a single row of it has been read.
  const std::string gate = "'" + db + "_gate'";
  admin.Exec("RENAME TABLE z_device_data_D1 TO d1_rows");
  admin.Exec(
      "CREATE VIEW z_device_data_D1 AS SELECT t_id, t_t, t_rh, t_time FROM d1_rows "
      "WHERE t_time < '" +
      *newest[0] + "' OR GET_LOCK(" + gate + ", 120) >= 0");
  ASSERT_EQ(admin.Scalar("SELECT GET_LOCK(" + gate + ", 10)"), "1");
  TempDir dir;
  NatsServer nats;
  Responder responder(nats.url());
  dir.Write("config.yaml", ConfigYaml(env, db, nats.url(), kMonitoringSettings));

  Child job({JobPath()}, dir.path());
  std::string id;
  const bool waiting = Eventually(
      [&] {
        auto v = admin.Column("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + db +
                              "' AND INFO LIKE '%t_t,t_rh%' AND STATE = 'User lock' AND ID <> "
                              "CONNECTION_ID()");
        if (!v.empty() && v[0]) id = *v[0];
        return !id.empty();
      },
      seconds(60), milliseconds(10));
  ASSERT_TRUE(waiting) << job.Out();
  // With the job held still and the lock let go, the server sends until the job's socket is
  // full and then waits on the write: the result is part-way out when the connection is killed.
  kill(job.pid(), SIGSTOP);
  admin.Scalar("SELECT RELEASE_LOCK(" + gate + ")");
  const bool writing = Eventually(
      [&] {
        return admin.Scalar("SELECT STATE FROM information_schema.PROCESSLIST WHERE ID = " + id) ==
               "Writing to net";
      },
      seconds(60), milliseconds(10));
  if (writing) admin.Exec("KILL CONNECTION " + id);
  kill(job.pid(), SIGCONT);
  ASSERT_TRUE(writing) << "the data query never waited on the network";
  auto r = job.Wait(kRunLimit);
  ExpectCleanExit(r);

  int64_t count = -1;
  const std::string prefix = "查询得到设备 D1 数据： ";
  for (const auto& l : Lines(r.out))
    if (l.rfind(prefix, 0) == 0) count = std::stoll(l.substr(prefix.size()));
  EXPECT_GT(count, 0);
  EXPECT_LT(count, kTotal);
  ExpectLines(r.out, AfterStartup({
                         "查询得到设备： [{D1 Room-1 0 [] []}]",
                         "查询得到设备探头： [{D1 Room-1 0 [[1 probe-1]] []}]",
                         "设备： D1 保存时间： 60",
                         "查询得到设备任务： [{D1 Room-1 60 [[1 probe-1]] "
                         "[[2020-01-01 00:00:00 2099-01-01 00:00:00]]}]",
                         Statement("D1", "1", "2020-01-01 00:00:00", "2099-01-01 00:00:00"),
                         Header("D1", "1", "2020-01-01 00:00:00", "2099-01-01 00:00:00"),
                         Summary("D1", count, (Secs(2099, 1, 1) - Secs(2020, 1, 1)) / 60, 60),
                         "AddWarning : ok",
                         "D1 Room-1 设备[D1]探头[1]   [" + *newest[1] + "~" + *newest[0] +
                             "]超出温度变化范围，变化差值[10.00]",
                     }));
  // Standard output reads as if the result had ended; standard error tells the break.
  const std::string told =
      "window D1-1 [2020-01-01 00:00:00~2099-01-01 00:00:00] cut short after " +
      std::to_string(count) + " rows: ";
  EXPECT_EQ(r.err.substr(0, told.size()), told) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  RecordProperty("rows_read_before_the_kill", std::to_string(count));
  RecordProperty("told", r.err);
}

// ---------------------------------------------------------------------------------------------
// The bus server goes away during the run.

// RisingReadings(`readings`) in a database of its own on the shared server, a nats-server of the
// test's own (with `nats_conf` as its configuration file, unless empty) and a warning service
// started with `responder_args`.
struct RisingFixture {
  RisingFixture(const ServersEnv& env, const std::string& db_prefix, int readings,
                const std::vector<std::string>& responder_args = {},
                const std::string& nats_conf = "")
      : admin(env),
        db(admin.CreateDatabase(db_prefix)),
        nats(nats_conf.empty() ? std::vector<std::string>{}
                               : std::vector<std::string>{"-c", dir.Write("nats.conf", nats_conf)}),
        responder(nats.url(), responder_args) {
    RisingReadings(admin, readings);
    dir.Write("config.yaml", ConfigYaml(env, db, nats.url(), kMonitoringSettings));
  }

  SqlAdmin admin;
  const std::string db;
  TempDir dir;
  NatsServer nats;
  Responder responder;
};

TEST(FaultTest, BusServerRestartedDuringTheRunCarriesLaterWarnings) {
  EM_REQUIRE_SERVERS(env);
  // Without header support a request that nobody hears runs into its 3 seconds instead of
  // failing at once, so the job cannot rush through its warnings while the responder is still
  // reconnecting.
  RisingFixture f(env, "fault_busrestart", 25, {"--delay-ms", "300"}, "no_header_support: true\n");

  Child job({JobPath()}, f.dir.path());
  ASSERT_TRUE(job.WaitForOutput("AddWarning : ok", 3, seconds(60))) << job.Out();
  f.nats.Stop();
  // Longer than the request limit: the request under way cannot be answered in time.
  std::this_thread::sleep_for(milliseconds(3500));
  f.nats.Restart();
  auto r = job.Wait(kRunLimit);
  ExpectCleanExit(r);

  auto warnings = WarningOutcomes(r.out, kRisingWarning);
  ASSERT_EQ(warnings.size(), 24u) << r.out;
  size_t timeouts = 0, answered_after = 0;
  std::set<std::string> received;
  for (const auto& w : f.responder.Warnings()) received.insert(w.T_Remark.value_or(""));
  for (size_t i = 0; i < warnings.size(); ++i) {
    const auto& [outcome, line] = warnings[i];
    EXPECT_TRUE(outcome == "AddWarning : ok" || outcome == "nats: timeout") << outcome;
    if (i < 3) {
      EXPECT_EQ(outcome, "AddWarning : ok");
    }
    if (outcome == "nats: timeout") ++timeouts;
    if (outcome == "AddWarning : ok") {
      if (timeouts > 0) ++answered_after;
      EXPECT_EQ(received.count(line.substr(std::string("D1 Room-1 ").size())), 1u) << line;
    }
  }
  EXPECT_GE(timeouts, 1u);
  EXPECT_GE(answered_after, 1u);
  EXPECT_EQ(warnings.back().first, "AddWarning : ok");
  RecordProperty("timeouts", std::to_string(timeouts));
  RecordProperty("answered_after_the_restart", std::to_string(answered_after));
}

TEST(FaultTest, BusServerStoppedForGoodFailsEveryLaterWarning) {
  EM_REQUIRE_SERVERS(env);
  // The server must be gone before the third warning is answered: the delay leaves time to see
  // the second answer and stop it. It is stopped once the third request has reached the
  // service; stopped earlier, the service's connection can close before that request arrives,
  // which then finds nobody subscribed.
  RisingFixture f(env, "fault_busstop", 6, {"--delay-ms", "1500"});

  Child job({JobPath()}, f.dir.path());
  ASSERT_TRUE(job.WaitForOutput("AddWarning : ok", 2, seconds(60))) << job.Out();
  ASSERT_TRUE(Eventually([&] { return f.responder.Payloads().size() >= 3; }, seconds(60)))
      << job.Out();
  f.nats.Stop();
  auto r = job.Wait(kRunLimit);
  ExpectCleanExit(r);

  auto warnings = WarningOutcomes(r.out, kRisingWarning);
  ASSERT_EQ(warnings.size(), 5u) << r.out;
  for (size_t i = 0; i < warnings.size(); ++i) {
    const std::string& outcome = warnings[i].first;
    if (i < 2) {
      EXPECT_EQ(outcome, "AddWarning : ok");
    } else {
      EXPECT_TRUE(outcome == "nats: timeout" || outcome == "nats: connection closed") << outcome;
    }
  }
}

// The bus server stopped (SIGSTOP) for longer than a request waits, then let go on. The
// connection stays open meanwhile: the requests under way time out, and once the server goes on
// every later warning is answered on the same connection.
TEST(FaultTest, BusServerStalledThenResumedServesEveryLaterWarning) {
  EM_REQUIRE_SERVERS(env);
  RisingFixture f(env, "fault_busstall", 25, {"--delay-ms", "300"});

  Child job({JobPath()}, f.dir.path());
  ASSERT_TRUE(job.WaitForOutput("AddWarning : ok", 3, seconds(60))) << job.Out();
  Stalled stalled(f.nats.pid());
  ASSERT_TRUE(stalled.stopped());
  std::this_thread::sleep_for(seconds(7));
  ASSERT_TRUE(stalled.Resume());
  auto r = job.Wait(kRunLimit);
  ExpectCleanExit(r);
  EXPECT_EQ(r.err, "");

  auto warnings = WarningOutcomes(r.out, kRisingWarning);
  ASSERT_EQ(warnings.size(), 24u) << r.out;
  size_t timeouts = 0, first_after = 0;
  for (size_t i = 0; i < warnings.size(); ++i) {
    const std::string& outcome = warnings[i].first;
    if (outcome == "nats: timeout") {
      ++timeouts;
      first_after = i + 1;
    } else {
      EXPECT_EQ(outcome, "AddWarning : ok") << i;
    }
  }
  // About one timeout for every 3 seconds of the stall, all in a row.
  EXPECT_GE(timeouts, 2u) << r.out;
  EXPECT_LE(timeouts, 4u) << r.out;
  for (size_t i = first_after; i < warnings.size(); ++i)
    EXPECT_EQ(warnings[i].first, "AddWarning : ok") << i;
  EXPECT_LT(first_after, warnings.size());
  // Nothing was lost on the way: the requests that timed out reached the service once the
  // server went on.
  EXPECT_TRUE(Eventually([&] { return f.responder.Warnings().size() == 24u; }, seconds(20)))
      << f.responder.Warnings().size();
}

// The bus server closes the job's connection at its connection limit part-way through the run,
// refuses the job's first try to connect again, and then takes it: the requests made meanwhile
// wait on the new connection (or their 3 seconds), every warning gets one outcome, an answer
// goes only to the warning whose request the service received, and the later warnings are
// answered on the new connection. The replaced connection is retired and the thread that made
// the new one joined: the run ends cleanly, under ThreadSanitizer too.
TEST(FaultTest, BusConnectionClosedAtTheServerLimitIsReplacedForLaterWarnings) {
  EM_REQUIRE_SERVERS(env);
  using testing_support::LimitedNatsServer;
  SqlAdmin admin(env);
  const std::string db = admin.CreateDatabase("fault_buslimit");
  constexpr int kReadings = 60;
  RisingReadings(admin, kReadings);
  LimitedNatsServer limited;
  NatsServer routed(testing_support::RoutedTo(limited));
  Responder responder(routed.url(), {"--delay-ms", "300"});
  TempDir dir;
  dir.Write("config.yaml", ConfigYaml(env, db, limited.server.url(), kMonitoringSettings));

  Child job({JobPath()}, dir.path());
  // Answers through the route: the job is connected and the run is under way.
  ASSERT_TRUE(job.WaitForOutput("AddWarning : ok", 3, seconds(60))) << job.Out();
  std::optional<testing_support::HeldNatsConnection> held;
  ASSERT_TRUE(testing_support::CloseAtLimit(limited, held)) << job.Out();
  const size_t closed = limited.ClosedAtLimit();
  // The job's first try to connect again finds the limit still reached; then it is raised.
  const bool refused = Eventually([&] { return limited.ClosedAtLimit() > closed; }, seconds(60));
  const size_t answered_before = responder.Payloads().size();
  ASSERT_TRUE(limited.SetLimit(2));
  auto r = job.Wait(kRunLimit);
  ExpectCleanExit(r);
  EXPECT_TRUE(refused) << "the job never tried to connect again";
  EXPECT_EQ(r.err, "");

  auto warnings = WarningOutcomes(r.out, kRisingWarning);
  ASSERT_EQ(warnings.size(), static_cast<size_t>(kReadings - 1)) << r.out;
  std::multiset<std::string> received;
  const auto got = responder.Warnings();
  for (const auto& w : got) received.insert(w.T_Remark.value_or(""));
  size_t timeouts = 0;
  for (size_t i = 0; i < warnings.size(); ++i) {
    const auto& [outcome, line] = warnings[i];
    if (outcome == "nats: timeout") {
      ++timeouts;
      continue;
    }
    EXPECT_EQ(outcome, "AddWarning : ok") << i;
    EXPECT_EQ(received.count(line.substr(std::string("D1 Room-1 ").size())), 1u) << line;
  }
  // The service heard from the new connection, and the last warnings were answered on it.
  EXPECT_GT(got.size(), answered_before);
  EXPECT_EQ(warnings.back().first, "AddWarning : ok");
  EXPECT_EQ(warnings[warnings.size() - 2].first, "AddWarning : ok");
  testing_support::RecordFigures(timeouts, " timeouts of ", warnings.size(), " warnings");
}

// ---------------------------------------------------------------------------------------------
// A warning service that answers late, one that never answers, and none at all.

TEST(FaultTest, LateSilentAndMissingWarningServices) {
  EM_REQUIRE_SERVERS(env);
  struct Case {
    const char* name;
    bool responder;
    std::vector<std::string> args;
    const char* server_conf;  // nats-server configuration, or "" for none
    const char* outcome;
  };
  const Case cases[] = {
      // Close to the 3-second limit, with room left for a loaded machine.
      {"answers after 2.5 s", true, {"--delay-ms", "2500"}, "", "AddWarning : ok"},
      {"never answers", true, {"--mode", "never"}, "", "nats: timeout"},
      {"nobody listens", false, {}, "", "nats: no responders available for request"},
      // The warning (some 130 bytes) is larger than the server takes.
      {"payload too large", true, {}, "max_payload: 64\n", "nats: maximum payload exceeded"},
  };
  SqlAdmin admin(env);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = admin.CreateDatabase("fault_service");
    admin.Exec(testing_support::kMonitoringSchema);
    admin.Exec("INSERT INTO device (t_sn, t_dev_name) VALUES ('W1', 'Room-1')");
    TempDir dir;
    std::vector<std::string> nats_args;
    if (*c.server_conf) nats_args = {"-c", dir.Write("nats.conf", c.server_conf)};
    NatsServer nats(nats_args);
    std::optional<Responder> responder;
    if (c.responder) responder.emplace(nats.url(), c.args);
    dir.Write("config.yaml", ConfigYaml(env, db, nats.url(), kMonitoringSettings));
    auto r = RunJob(dir.path(), kRunLimit);
    ExpectCleanExit(r);
    ExpectLines(r.out, AfterStartup({
                           "查询得到设备： [{W1 Room-1 0 [] []}]",
                           "查询得到设备探头： [{W1 Room-1 0 [] []}]",
                           c.outcome,
                           "W1 <nil> 设备保存时间未设置！",
                           "查询得到设备任务： [{W1 <nil> 0 [] []}]",
                       }));
    if (responder) {
      auto got = responder->Warnings();
      ASSERT_EQ(got.size(), *c.server_conf ? 0u : 1u);
      if (got.empty()) continue;
      EXPECT_EQ(got[0].T_sn, "W1");
      EXPECT_EQ(got[0].T_id, -1);
      EXPECT_EQ(got[0].T_Remark, kUnsetSaveTime);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// A console that takes nothing: the run still goes through and sends every warning.

TEST(FaultTest, ConsoleThatCannotBeWrittenDoesNotStopTheRun) {
  EM_REQUIRE_SERVERS(env);
  const struct {
    const char* name;
    const char* shell;  // runs the job given as $0, exits with its status
  } cases[] = {
      {"reader gone", "\"$0\" | true; exit ${PIPESTATUS[0]}"},
      {"device full", "exec \"$0\" >/dev/full"},
      {"closed", "exec \"$0\" >&-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RisingFixture f(env, "fault_console", 4);
    auto r = testing_support::Run({"/bin/bash", "-c", c.shell, testing_support::JobPath()},
                                  f.dir.path(), kRunLimit);
    ExpectCleanExit(r);
    EXPECT_EQ(f.responder.Warnings().size(), 3u);
  }
}

// ---------------------------------------------------------------------------------------------
// Values the job cannot use, in every column it reads. None stops the run.

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : " ") + i;
  return out;
}

TEST(FaultTest, UnreadableRegistryValuesAreSkippedOrTakenAsNotSet) {
  EM_REQUIRE_SERVERS(env);
  SqlAdmin admin(env);
  const std::string db = admin.CreateDatabase("fault_registry");
  admin.Exec(kLooseSchema);
  // A device without a serial is skipped; a NULL name reads as empty text.
  admin.Exec(
      "INSERT INTO device (t_sn, t_dev_name) VALUES (NULL, 'no-serial'), ('A1', NULL),"
      "('S1', 's1'), ('S2', 's2'), ('S3', 's3'), ('S4', 's4'), ('S5', 's5'), ('S6', 's6'),"
      "('S7', 's7'), ('T1', 't1')");
  // Probes: a NULL id is skipped, a NULL name is empty; ids that are not numbers read as 0,
  // those beyond the 64-bit range as the nearest limit.
  admin.Exec(
      "INSERT INTO device_sensor (t_sn, t_id, t_name) VALUES (NULL, '1', 'orphan'),"
      "('A1', NULL, 'x'), ('A1', '7', NULL), ('A1', 'abc', 'bad'),"
      "('A1', '99999999999999999999', 'big'), ('A1', '-99999999999999999999', 'small'),"
      "('T1', '1', 'p')");
  // Save intervals: every text that is not a 64-bit integer reads as not set; the name is taken.
  admin.Exec(
      "INSERT INTO device_parameter (t_sn, t_name, t_save_t) VALUES ('A1', NULL, '60'),"
      "('S1', 'N1', NULL), ('S2', 'N2', ''), ('S3', 'N3', '60.5'), ('S4', 'N4', 'abc'),"
      "('S5', 'N5', '99999999999999999999'), ('S6', 'N6', '-60'), ('S7', 'N7', '+60'),"
      "('T1', 't1', '60')");
  // Tasks: a NULL start is skipped (a NULL end never matches the query); a start that is not a
  // date-time counts as year 1 in the length; a start after the end gives a negative length.
  admin.Exec(
      "INSERT INTO device_task (t_sn, t__ut_start, t__ut_end) VALUES "
      "('T1', NULL, '2099-01-01 00:00:00'), ('T1', 'abc', '2099-01-01 00:00:00'),"
      "('T1', '', '9999-12-31 23:59:59'), ('T1', '0001-01-01 00:00:00', '9999-12-31 23:59:59'),"
      "('T1', '2099-06-01 00:00:00', '2099-01-01 00:00:00'), ('T1', '2023-01-01 00:00:00', NULL)");
  testing_support::CreateDataTable(admin, "T1");
  TempDir dir;
  NatsServer nats;
  Responder responder(nats.url());
  dir.Write("config.yaml", ConfigYaml(env, db, nats.url(), kMonitoringSettings));
  auto r = RunJob(dir.path(), kRunLimit);
  ExpectCleanExit(r);

  const std::string a1_probes =
      "[[7 ] [abc bad] [99999999999999999999 big] "
      "[-99999999999999999999 small]]";
  const std::string t1_tasks =
      "[[abc 2099-01-01 00:00:00] [ 9999-12-31 23:59:59] "
      "[0001-01-01 00:00:00 9999-12-31 23:59:59] [2099-06-01 00:00:00 2099-01-01 00:00:00]]";
  std::vector<std::string> expected = AfterStartup({
      "查询得到设备： [{A1  0 [] []} {S1 s1 0 [] []} {S2 s2 0 [] []} {S3 s3 0 [] []} "
      "{S4 s4 0 [] []} {S5 s5 0 [] []} {S6 s6 0 [] []} {S7 s7 0 [] []} {T1 t1 0 [] []}]",
      "查询得到设备探头： [{A1  0 " + a1_probes +
          " []} {S1 s1 0 [] []} {S2 s2 0 [] []} {S3 s3 0 [] []} {S4 s4 0 [] []} {S5 s5 0 [] []} "
          "{S6 s6 0 [] []} {S7 s7 0 [] []} {T1 t1 0 [[1 p]] []}]",
      "设备： A1 保存时间： 60",
  });
  for (const char* sn : {"1", "2", "3", "4", "5"}) {
    expected.push_back("AddWarning : ok");
    expected.push_back(std::string("S") + sn + " N" + sn + " 设备保存时间未设置！");
  }
  expected.insert(expected.end(), {
                                      "设备： S6 保存时间： -60",
                                      "设备： S7 保存时间： 60",
                                      "设备： T1 保存时间： 60",
                                      "查询得到设备任务： [{A1 <nil> 60 " + a1_probes +
                                          " []} {S1 N1 0 [] []} {S2 N2 0 [] []} {S3 N3 0 [] []} "
                                          "{S4 N4 0 [] []} {S5 N5 0 [] []} {S6 N6 -60 [] []} "
                                          "{S7 N7 60 [] []} {T1 t1 60 [[1 p]] " +
                                          t1_tasks + "}]",
                                  });
  for (const char* id : {"7", "0", "9223372036854775807", "-9223372036854775808"}) {
    expected.push_back(NoDataTable(db, "A1"));
    expected.push_back(Header("A1", id, kDateTime, kDateTime));
    expected.push_back(Summary("A1", 0, 1440, 60));
  }
  const int64_t last = Secs(9999, 12, 31, 23, 59, 59);
  const struct {
    const char *start, *end;
    int64_t length;
  } tasks[] = {
      {"abc", "2099-01-01 00:00:00", Secs(2099, 1, 1)},
      {"", "9999-12-31 23:59:59", last},
      {"0001-01-01 00:00:00", "9999-12-31 23:59:59", last},
      {"2099-06-01 00:00:00", "2099-01-01 00:00:00", Secs(2099, 1, 1) - Secs(2099, 6, 1)},
  };
  for (const auto& t : tasks) {
    expected.push_back(Statement("T1", "1", t.start, t.end));
    expected.push_back(Header("T1", "1", t.start, t.end));
    expected.push_back(Summary("T1", 0, t.length / 60, 60));
  }
  ExpectLines(r.out, expected);
  auto got = responder.Warnings();
  ASSERT_EQ(got.size(), 5u);
  for (const auto& w : got) EXPECT_EQ(w.T_id, -1) << w.T_sn.value_or("");
}

TEST(FaultTest, UnreadableAndExtremeReadings) {
  EM_REQUIRE_SERVERS(env);
  SqlAdmin admin(env);
  const std::string db = admin.CreateDatabase("fault_readings");
  admin.Exec(kLooseSchema);
  admin.Exec(
      "INSERT INTO device (t_sn, t_dev_name) VALUES ('R1', 'r1'), ('R2', 'r2');"
      "INSERT INTO device_sensor (t_sn, t_id, t_name) VALUES ('R1', '1', 'p'), ('R2', '1', 'p');"
      "INSERT INTO device_parameter (t_sn, t_name, t_save_t) VALUES ('R1', 'r1', '60'),"
      "('R2', 'r2', '60');"
      "INSERT INTO device_task (t_sn, t__ut_start, t__ut_end) VALUES "
      "('R1', '2023-05-01 00:00:00', '2099-01-01 00:00:00'),"
      "('R2', '0001-01-01 00:00:00', '9999-12-31 23:59:59')");
  // Readings kept as text, so that values which are no numbers can be stored: those rows are
  // skipped, as is a reading without a time (it never falls in a window).
  admin.Exec(
      "CREATE TABLE z_device_data_R1 (t_id VARCHAR(32), t_t VARCHAR(64), t_rh VARCHAR(64),"
      " t_time DATETIME);"
      "INSERT INTO z_device_data_R1 VALUES "
      "('1', '25.0', '50', '2023-05-01 10:10:00'), ('1', NULL, '50', '2023-05-01 10:09:00'),"
      "('1', '', '50', '2023-05-01 10:08:00'), ('1', 'abc', '50', '2023-05-01 10:07:00'),"
      "('1', '1e400', '50', '2023-05-01 10:06:00'), ('1', '22.0', NULL, '2023-05-01 10:05:00'),"
      "('1', '22.0', '50', '2023-05-01 10:04:00'), ('1', '1e308', '-1e308', '2023-05-01 10:03:00'),"
      "('1', '-1e308', '1e308', '2023-05-01 10:02:00'), ('1', '60.5', '50', '2023-05-01 10:01:00'),"
      "('1', '30', '50', NULL), ('2', '99', '99', '2023-05-01 10:00:30')");
  testing_support::CreateDataTable(admin, "R2");
  admin.Exec(
      "INSERT INTO z_device_data_R2 (t_id, t_t, t_rh, t_time) VALUES "
      "(1, 20, 50, '9999-12-31 23:59:59'), (1, 20, 50, '0001-01-01 00:00:00')");
  TempDir dir;
  NatsServer nats;
  Responder responder(nats.url());
  dir.Write("config.yaml", ConfigYaml(env, db, nats.url(), kMonitoringSettings));
  auto r = RunJob(dir.path(), kRunLimit);
  ExpectCleanExit(r);

  const int64_t last = Secs(9999, 12, 31, 23, 59, 59);
  const std::string r1 = "R1 r1 设备[R1]探头[1]   [2023-05-01 ";
  ExpectLines(
      r.out,
      AfterStartup({
          "查询得到设备： [{R1 r1 0 [] []} {R2 r2 0 [] []}]",
          "查询得到设备探头： [{R1 r1 0 [[1 p]] []} {R2 r2 0 [[1 p]] []}]",
          "设备： R1 保存时间： 60",
          "设备： R2 保存时间： 60",
          "查询得到设备任务： [{R1 r1 60 [[1 p]] [[2023-05-01 00:00:00 2099-01-01 00:00:00]]} "
          "{R2 r2 60 [[1 p]] [[0001-01-01 00:00:00 9999-12-31 23:59:59]]}]",
          Statement("R1", "1", "2023-05-01 00:00:00", "2099-01-01 00:00:00"),
          Header("R1", "1", "2023-05-01 00:00:00", "2099-01-01 00:00:00"),
          Summary("R1", 5, (Secs(2099, 1, 1) - Secs(2023, 5, 1)) / 60, 60),
          "AddWarning : ok",
          r1 +
              "10:04:00~2023-05-01 10:10:00]超出保存时间范围 [300] 上传时间间隔[60]，缺少数据[5]条",
          "AddWarning : ok",
          r1 + "10:04:00~2023-05-01 10:10:00]超出温度变化范围，变化差值[3.00]",
          "AddWarning : ok",
          r1 + "10:03:00~2023-05-01 10:04:00]超出湿度变化范围，变化差值[" + k1e308 + "]",
          "AddWarning : ok",
          r1 + "10:02:00~2023-05-01 10:03:00]超出温度变化范围，变化差值[+Inf]",
          "AddWarning : ok",
          r1 + "10:01:00~2023-05-01 10:02:00]超出湿度变化范围，变化差值[" + k1e308 + "]",
          Statement("R2", "1", "0001-01-01 00:00:00", "9999-12-31 23:59:59"),
          Header("R2", "1", "0001-01-01 00:00:00", "9999-12-31 23:59:59"),
          Summary("R2", 2, last / 60, 60),
          "AddWarning : ok",
          "R2 r2 设备[R2]探头[1]   [0001-01-01 00:00:00~9999-12-31 23:59:59]超出保存时间范围 [" +
              std::to_string(last - 60) + "] 上传时间间隔[60]，缺少数据[" +
              std::to_string((last - 60) / 60) + "]条",
      }));
}

TEST(FaultTest, SerialsWithQuotesBackslashesFormatsAndChineseText) {
  EM_REQUIRE_SERVERS(env);
  SqlAdmin admin(env);
  const std::string db = admin.CreateDatabase("fault_serials");
  admin.Exec(kLooseSchema);
  const std::vector<std::string> serials = {"a`b",      "q'uote",   "dq\"uote", "back\\slash",
                                            "%s%d%n%x", "设备一号", "sl/ash",   "semi;colon"};
  std::vector<std::string> listed, with_probes, final_listing;
  for (const auto& sn : serials) {
    admin.Exec("INSERT INTO device (t_sn, t_dev_name) VALUES (" + SqlText(sn) + ", 'Room');" +
               "INSERT INTO device_sensor (t_sn, t_id, t_name) VALUES (" + SqlText(sn) +
               ", '1', 'p');" + "INSERT INTO device_parameter (t_sn, t_name, t_save_t) VALUES (" +
               SqlText(sn) + ", 'Room', '60');" +
               "INSERT INTO device_task (t_sn, t__ut_start, t__ut_end) VALUES (" + SqlText(sn) +
               ", '2023-05-01 00:00:00', '2099-01-01 00:00:00')");
    testing_support::CreateDataTable(admin, sn);
    admin.Exec("INSERT INTO " + DataTableSql(sn) +
               " (t_id, t_t, t_rh, t_time) VALUES (1, 20, 50, '2023-05-01 10:00:00'),"
               "(1, 23, 50, '2023-05-01 10:01:00')");
    listed.push_back("{" + sn + " Room 0 [] []}");
    with_probes.push_back("{" + sn + " Room 0 [[1 p]] []}");
    final_listing.push_back("{" + sn +
                            " Room 60 [[1 p]] [[2023-05-01 00:00:00 2099-01-01 00:00:00]]}");
  }
  TempDir dir;
  NatsServer nats;
  Responder responder(nats.url());
  dir.Write("config.yaml", ConfigYaml(env, db, nats.url(), kMonitoringSettings));
  auto r = RunJob(dir.path(), kRunLimit);
  ExpectCleanExit(r);

  std::vector<std::string> expected = AfterStartup({
      "查询得到设备： [" + Join(listed) + "]",
      "查询得到设备探头： [" + Join(with_probes) + "]",
  });
  for (const auto& sn : serials) expected.push_back("设备： " + sn + " 保存时间： 60");
  expected.push_back("查询得到设备任务： [" + Join(final_listing) + "]");
  for (const auto& sn : serials) {
    expected.push_back(Statement(sn, "1", "2023-05-01 00:00:00", "2099-01-01 00:00:00"));
    expected.push_back(Header(sn, "1", "2023-05-01 00:00:00", "2099-01-01 00:00:00"));
    expected.push_back(Summary(sn, 2, (Secs(2099, 1, 1) - Secs(2023, 5, 1)) / 60, 60));
    expected.push_back("AddWarning : ok");
    expected.push_back(sn + " Room 设备[" + sn +
                       "]探头[1]   [2023-05-01 10:00:00~2023-05-01 10:01:00]超出温度变化范围，"
                       "变化差值[3.00]");
  }
  ExpectLines(r.out, expected);
  auto got = responder.Warnings();
  ASSERT_EQ(got.size(), serials.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].T_sn, serials[i]);
}

// Settings and save intervals at the 64-bit limits: window lengths, expected counts and gaps
// saturate instead of overflowing.
TEST(FaultTest, SixtyFourBitLimitsSaturate) {
  EM_REQUIRE_SERVERS(env);
  const struct {
    const char* hours;
    const char* x1_expected;  // the default window's length in seconds, divided by -1
  } cases[] = {
      {"-9223372036854775808", "9223372036854775807"},
      {"9223372036854775807", "-9223372036854775807"},
  };
  SqlAdmin admin(env);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hours);
    const std::string db = admin.CreateDatabase("fault_limits");
    admin.Exec(kLooseSchema);
    admin.Exec(
        "INSERT INTO device (t_sn, t_dev_name) VALUES ('X1', 'x1'), ('X2', 'x2');"
        "INSERT INTO device_sensor (t_sn, t_id, t_name) VALUES ('X1', '1', 'p'), ('X2', '1', 'p');"
        "INSERT INTO device_parameter (t_sn, t_name, t_save_t) VALUES ('X1', 'x1', '-1'),"
        "('X2', 'x2', '-9223372036854775808');"
        "INSERT INTO device_task (t_sn, t__ut_start, t__ut_end) VALUES "
        "('X2', '2023-05-01 00:00:00', '9999-12-31 23:59:59')");
    testing_support::CreateDataTable(admin, "X2");
    admin.Exec(
        "INSERT INTO z_device_data_X2 (t_id, t_t, t_rh, t_time) VALUES "
        "(1, 20, 50, '2023-05-01 10:00:00'), (1, 20, 50, '2023-05-01 10:01:00')");
    TempDir dir;
    NatsServer nats;
    Responder responder(nats.url());
    dir.Write("config.yaml", ConfigYaml(env, db, nats.url(),
                                        std::string("monitoring:\n  temperature: 2\n  humidity: 5\n"
                                                    "  equipmentHour: ") +
                                            c.hours + "\n"));
    auto r = RunJob(dir.path(), kRunLimit);
    ExpectCleanExit(r);
    auto lines = Lines(r.out);
    auto has = [&](const std::string& l) {
      return std::find(lines.begin(), lines.end(), l) != lines.end();
    };
    EXPECT_TRUE(has("设备： X1 保存时间： -1")) << r.out;
    EXPECT_TRUE(has("查询得到设备 X1 数据： 0 最少条数： " + std::string(c.x1_expected) +
                    " 条\t设备保存时间： -1"))
        << r.out;
    // 60 seconds less a save interval of INT64_MIN: the largest gap there is.
    EXPECT_TRUE(has(Summary("X2", 2, 0, INT64_MIN))) << r.out;
    EXPECT_TRUE(
        has("X2 x2 设备[X2]探头[1]   [2023-05-01 10:00:00~2023-05-01 10:01:00]"
            "超出保存时间范围 [9223372036854775807] 上传时间间隔[-9223372036854775808]，"
            "缺少数据[0]条"))
        << r.out;
    for (const auto& l : lines)
      if (l.rfind("设备sn： X1", 0) == 0) RecordProperty(std::string("x1_header_at_") + c.hours, l);
  }
}

// The server's limit on prepared statements is shared by all its clients: the job must not keep
// one statement per data table for the whole run, or a registry larger than the limit (16,382
// by default) fails its later data queries and starves every other client of the server.
TEST(FaultTest, PreparedStatementLimitOfTheServerIsNotUsedUp) {
  PrivateMariaDb server({"--max-prepared-stmt-count=20"});
  SqlAdmin admin(server.env());
  const std::string db = admin.CreateDatabase("fault_stmts");
  admin.Exec(testing_support::kMonitoringSchema);
  admin.Exec(
      "INSERT INTO device (t_sn, t_dev_name) SELECT CONCAT('D', LPAD(seq, 2, '0')), 'n' "
      "FROM seq_0_to_39;"
      "INSERT INTO device_sensor (t_sn, t_id, t_name) SELECT CONCAT('D', LPAD(seq, 2, '0')), "
      "'1', 'p' FROM seq_0_to_39;"
      "INSERT INTO device_parameter (t_sn, t_name, t_save_t) SELECT CONCAT('D', LPAD(seq, 2, "
      "'0')), 'n', '60' FROM seq_0_to_39");
  for (int i = 0; i < 40; ++i) {
    char sn[8];
    std::snprintf(sn, sizeof sn, "D%02d", i);
    testing_support::CreateDataTable(admin, sn);
  }
  TempDir dir;
  NatsServer nats;
  dir.Write("config.yaml", ConfigYaml(server.env(), db, nats.url(), kMonitoringSettings));
  auto r = RunJob(dir.path(), kRunLimit);
  ExpectCleanExit(r);
  size_t summaries = 0;
  for (const auto& l : Lines(r.out)) {
    EXPECT_EQ(l.rfind("SOL查询错误！", 0), std::string::npos) << l;
    summaries += l.rfind("查询得到设备 D", 0) == 0;
  }
  EXPECT_EQ(summaries, 40u);
}

// Ten thousand devices whose data tables do not exist: each data query fails on its own and the
// run goes through all of them.
TEST(FaultTest, TenThousandDevicesWithoutDataTables) {
  EM_REQUIRE_SERVERS(env);
  SqlAdmin admin(env);
  const std::string db = admin.CreateDatabase("fault_many");
  admin.Exec(testing_support::kMonitoringSchema);
  admin.Exec(
      "INSERT INTO device (t_sn, t_dev_name) SELECT CONCAT('D', LPAD(seq, 5, '0')), 'n' "
      "FROM seq_0_to_9999;"
      "INSERT INTO device_sensor (t_sn, t_id, t_name) SELECT CONCAT('D', LPAD(seq, 5, '0')), "
      "'1', 'p' FROM seq_0_to_9999;"
      "INSERT INTO device_parameter (t_sn, t_name, t_save_t) SELECT CONCAT('D', LPAD(seq, 5, "
      "'0')), 'n', '60' FROM seq_0_to_9999");
  TempDir dir;
  NatsServer nats;
  dir.Write("config.yaml", ConfigYaml(env, db, nats.url(), kMonitoringSettings));
  auto r = RunJob(dir.path(), seconds(240));
  ExpectCleanExit(r);

  auto lines = Lines(r.out);
  size_t at = 0;
  while (at < lines.size() && lines[at].rfind("查询得到设备任务：", 0) != 0) ++at;
  ASSERT_EQ(lines.size() - at - 1, 30000u) << "lines after the task listing";
  std::set<std::string> seen;
  const std::string error = "SOL查询错误！\t Error 1146 (42S02): Table '" + db + ".z_device_data_";
  for (size_t i = at + 1; i + 2 < lines.size(); i += 3) {
    ASSERT_EQ(lines[i].rfind(error, 0), 0u) << lines[i];
    const std::string sn = lines[i].substr(error.size(), 6);
    ASSERT_EQ(lines[i], NoDataTable(db, sn));
    ASSERT_EQ(lines[i + 1].rfind("设备sn： " + sn + " - 1  任务时间： ", 0), 0u) << lines[i + 1];
    ASSERT_EQ(lines[i + 2], Summary(sn, 0, 1440, 60));
    seen.insert(sn);
  }
  EXPECT_EQ(seen.size(), 10000u);
}

}  // namespace
