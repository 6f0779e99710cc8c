// The job against clustered servers (scripts/cluster): a three-node NATS cluster, and a three-node
// Galera cluster behind haproxy. One node of either cluster is killed or stalled during a run;
// the job must finish with status 0, lose at most the request or statement in flight, and carry
// on through the other nodes. Each case records its figures (warnings answered / failed, windows
// served / failed, time added to the run) as the property "figures" in the test report.
//
// The cases share the one cluster and run one at a time; each starts by bringing back whatever
// node the case before it took away.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/faults.h"
#include "support/fixtures.h"
#include "support/lines.h"
#include "support/process.h"
#include "support/responder.h"
#include "support/servers.h"

#ifndef EM_CLUSTER_SCRIPT
#define EM_CLUSTER_SCRIPT "scripts/cluster"
#endif

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::Child;
using testing_support::ConfigYaml;
using testing_support::Eventually;
using testing_support::ExpectCleanExit;
using testing_support::JobPath;
using testing_support::kMonitoringSettings;
using testing_support::kRisingWarning;
using testing_support::Lines;
using testing_support::NatsServer;
using testing_support::ReadFile;
using testing_support::RecordFigures;
using testing_support::Responder;
using testing_support::RisingReadings;
using testing_support::RunResult;
using testing_support::SecondsSince;
using testing_support::ServersEnv;
using testing_support::SqlAdmin;
using testing_support::Stalled;
using testing_support::TempDir;
using testing_support::WarningOutcomes;

const auto kRunLimit = seconds(180);

std::string Fixed1(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// True while `pid` runs: a killed server that its parent has not reaped yet counts as gone.
bool Running(int pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(") ");
  return paren != std::string::npos && stat.compare(paren + 2, 1, "Z") != 0;
}

void KillAndWait(int pid) {
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return !Running(pid); }, seconds(30)));
}

// ---------------------------------------------------------------------------------------------
// The cluster, as `scripts/cluster env` describes it.

class Cluster {
 public:
  // Brings back every node that is missing and reads the ports and PIDs. False with `why` when
  // no cluster was started for this run or it cannot be made whole.
  bool Restore(std::string* why) {
    if (testing_support::Env("EM_CLUSTER_DIR").empty()) {
      *why = "cluster not started: run under scripts/test (scripts/cluster)";
      return false;
    }
    RunResult start = testing_support::Run({EM_CLUSTER_SCRIPT, "start"}, ".", seconds(600));
    if (start.status != 0) {
      *why = "scripts/cluster start failed: " + start.err;
      return false;
    }
    RunResult env = testing_support::Run({EM_CLUSTER_SCRIPT, "env"}, ".", seconds(60));
    if (env.status != 0) {
      *why = "scripts/cluster env failed: " + env.err;
      return false;
    }
    vars_.clear();
    for (const auto& line : Lines(env.out)) {
      const std::string prefix = "export ";
      size_t eq = line.find('=');
      if (line.rfind(prefix, 0) != 0 || eq == std::string::npos) continue;
      std::string value = line.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
        value = value.substr(1, value.size() - 2);
      vars_[line.substr(prefix.size(), eq - prefix.size())] = value;
    }
    return true;
  }

  std::string Get(const std::string& name) const {
    auto it = vars_.find(name);
    return it == vars_.end() ? "" : it->second;
  }
  int Number(const std::string& name) const {
    std::string v = Get(name);
    return v.empty() ? 0 : std::stoi(v);
  }

  int NatsPort(int n) const { return Number("EM_CLUSTER_NATS" + std::to_string(n) + "_PORT"); }
  std::string NatsUrl(int n) const { return "127.0.0.1:" + std::to_string(NatsPort(n)); }
  int NatsPid(int n) const { return Number("EM_CLUSTER_NATS" + std::to_string(n) + "_PID"); }
  int GaleraPid(int n) const { return Number("EM_CLUSTER_GALERA" + std::to_string(n) + "_PID"); }

  // True once node n has heard from its routes that somebody subscribes to "AddWarning".
  bool NatsNodeKnowsResponder(int n) const {
    const int http = Number("EM_CLUSTER_NATS" + std::to_string(n) + "_HTTP_PORT");
    return testing_support::HttpGet(http, "/routez?subs=1").find("\"AddWarning\"") !=
           std::string::npos;
  }

  // True once the balancer's health check has marked database node n down.
  bool BalancerHasMarkedDown(int n) const {
    const std::string csv =
        testing_support::HttpGet(Number("EM_CLUSTER_HAPROXY_STATS_PORT"), "/stats;csv");
    const std::string row = "\nmariadb,galera" + std::to_string(n) + ",";
    size_t at = csv.find(row);
    if (at == std::string::npos) return false;
    size_t end = csv.find('\n', at + 1);
    return csv.substr(at, end == std::string::npos ? std::string::npos : end - at).find(",DOWN") !=
           std::string::npos;
  }

  // The database through the balancer, or one node directly.
  ServersEnv Balancer() const { return Database(Get("EM_CLUSTER_DB_PORT")); }
  ServersEnv GaleraNode(int n) const {
    return Database(Get("EM_CLUSTER_GALERA" + std::to_string(n) + "_PORT"));
  }

 private:
  ServersEnv Database(const std::string& port) const {
    ServersEnv e;
    e.mysql_host = Get("EM_CLUSTER_DB_HOST");
    e.mysql_port = port;
    e.mysql_user = Get("EM_CLUSTER_DB_USER");
    e.mysql_password = Get("EM_CLUSTER_DB_PASSWORD");
    e.mysql_db = Get("EM_CLUSTER_DB_NAME");
    return e;
  }

  std::map<std::string, std::string> vars_;
};

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!cluster_.Restore(&why)) {
      if (testing_support::Env("EM_CLUSTER_DIR").empty()) GTEST_SKIP() << why;
      FAIL() << why;
    }
  }

  Cluster cluster_;
};

// ---------------------------------------------------------------------------------------------
// Reading the job's output.

// A run of the job watched from start to end.
struct TimedRun {
  RunResult result;
  double seconds = 0;
};

// Runs the job in `dir`; `during` is called while it runs (for instance to wait for a point in
// its output and take a node away).
template <typename F>
TimedRun RunWatched(const std::string& dir, F during) {
  auto t0 = std::chrono::steady_clock::now();
  Child job({JobPath()}, dir);
  during(job);
  TimedRun run;
  run.result = job.Wait(kRunLimit);
  run.seconds = SecondsSince(t0);
  return run;
}

// Runs the job in `dir` undisturbed and expects it to end cleanly.
TimedRun RunPlain(const std::string& dir) {
  TimedRun run = RunWatched(dir, [](Child&) {});
  ExpectCleanExit(run.result);
  return run;
}

// The figures of a disturbed run against an undisturbed one.
std::string AgainstClean(const TimedRun& run, const TimedRun& clean) {
  return "run " + Fixed1(run.seconds) + " s against " + Fixed1(clean.seconds) + " s, added " +
         Fixed1(run.seconds - clean.seconds) + " s";
}

// ---------------------------------------------------------------------------------------------
// The bus cluster. The registry and readings come from the shared single test database.

constexpr int kBusReadings = 21;  // 20 warnings

// What a run did with its warnings.
struct Answers {
  int answered = 0, failed = 0;
  std::vector<std::string> failures;  // the outcome lines of the failed ones
};

Answers CountAnswers(const std::vector<std::pair<std::string, std::string>>& warnings) {
  Answers a;
  for (const auto& [outcome, line] : warnings) {
    if (outcome == "AddWarning : ok") {
      ++a.answered;
    } else {
      ++a.failed;
      a.failures.push_back(outcome);
    }
  }
  return a;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out.empty() ? "-" : out;
}

// The job talks to node 1 only; the warning service listens on node 2.
class BusClusterTest : public ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!ServersEnv::Load(&db_))
      GTEST_SKIP() << "servers not started: run under scripts/test (scripts/servers)";
    admin_ = std::make_unique<SqlAdmin>(db_);
    db_name_ = admin_->CreateDatabase("cluster_bus");
    RisingReadings(*admin_, kBusReadings);
  }

  // A responder on node `n` (with `args`), once node `job_node` knows of it.
  std::unique_ptr<Responder> ResponderOn(int n, const std::vector<std::string>& args = {},
                                         int job_node = 1) {
    auto r = std::make_unique<Responder>(cluster_.NatsUrl(n), args);
    EXPECT_TRUE(Eventually([&] { return cluster_.NatsNodeKnowsResponder(job_node); }, seconds(20)))
        << "node " << job_node << " never learnt of the subscription on node " << n;
    return r;
  }

  void WriteConfig(const std::string& nats_url) {
    dir_.Write("config.yaml", ConfigYaml(db_, db_name_, nats_url, kMonitoringSettings));
  }

  ServersEnv db_;
  std::unique_ptr<SqlAdmin> admin_;
  std::string db_name_;
  TempDir dir_;
};

TEST_F(BusClusterTest, OneAddressWithTheServiceOnAnotherNodeAnswersEveryWarning) {
  auto responder = ResponderOn(2);
  WriteConfig(cluster_.NatsUrl(1));
  TimedRun run = RunPlain(dir_.path());
  EXPECT_EQ(run.result.err, "");
  auto warnings = WarningOutcomes(run.result.out, kRisingWarning);
  ASSERT_EQ(warnings.size(), static_cast<size_t>(kBusReadings - 1)) << run.result.out;
  Answers a = CountAnswers(warnings);
  EXPECT_EQ(a.failed, 0) << Join(a.failures);
  EXPECT_EQ(responder->Payloads().size(), warnings.size());
  RecordFigures("bus, service on another node: answered ", a.answered, ", failed ", a.failed,
                ", run ", Fixed1(run.seconds), " s");
}

TEST_F(BusClusterTest, NodeOfTheJobKilledMidRunLosesAtMostTheRequestInFlight) {
  // The late answers keep a request in flight most of the time.
  auto responder = ResponderOn(2, {"--delay-ms", "200"});
  WriteConfig(cluster_.NatsUrl(1));
  const TimedRun baseline = RunPlain(dir_.path());
  const auto expected = WarningOutcomes(baseline.result.out, kRisingWarning);
  ASSERT_EQ(CountAnswers(expected).answered, kBusReadings - 1) << baseline.result.out;

  constexpr int kBefore = 5;
  TimedRun run = RunWatched(dir_.path(), [&](Child& job) {
    ASSERT_TRUE(job.WaitForOutput("AddWarning : ok", kBefore, seconds(60))) << job.Out();
    KillAndWait(cluster_.NatsPid(1));
  });
  ExpectCleanExit(run.result);
  auto warnings = WarningOutcomes(run.result.out, kRisingWarning);
  ASSERT_EQ(warnings.size(), expected.size()) << run.result.out;
  Answers a = CountAnswers(warnings);
  // Only the request in flight around the loss may fail, each failure printed as the client's
  // text; every warning after it is answered through another member.
  EXPECT_LE(a.failed, 1) << run.result.out;
  size_t first_failed = warnings.size();
  for (size_t i = 0; i < warnings.size(); ++i) {
    EXPECT_EQ(warnings[i].second, expected[i].second) << "warning " << i;
    if (warnings[i].first != "AddWarning : ok") {
      EXPECT_EQ(warnings[i].first.rfind("nats: ", 0), 0u) << warnings[i].first;
      EXPECT_GE(i, static_cast<size_t>(kBefore)) << "a warning before the kill failed";
      first_failed = std::min(first_failed, i);
    }
  }
  for (size_t i = first_failed + 1; i < warnings.size(); ++i)
    EXPECT_EQ(warnings[i].first, "AddWarning : ok") << "warning " << i << " after the loss";
  EXPECT_EQ(warnings.back().first, "AddWarning : ok");
  RecordFigures("bus node killed: answered ", a.answered, ", failed ", a.failed, " (",
                Join(a.failures), "), ", AgainstClean(run, baseline));
}

TEST_F(BusClusterTest, TwoAddressesWithTheFirstNodeDownStartAndAnswer) {
  auto responder = ResponderOn(3, {}, 2);
  KillAndWait(cluster_.NatsPid(1));
  WriteConfig(cluster_.NatsUrl(1) + "," + cluster_.NatsUrl(2));
  // The client shuffles the addresses: a few runs try both orders.
  for (int i = 0; i < 4; ++i) {
    TimedRun run = RunPlain(dir_.path());
    auto lines = Lines(run.result.out);
    ASSERT_GE(lines.size(), 2u) << run.result.out;
    EXPECT_EQ(lines[0], "============Nats init============");
    EXPECT_EQ(lines[1], "nats OK！");
    Answers a = CountAnswers(WarningOutcomes(run.result.out, kRisingWarning));
    EXPECT_EQ(a.answered, kBusReadings - 1) << Join(a.failures);
    if (i == 0)
      RecordFigures("bus, first of two addresses down: start-up ok, answered ", a.answered,
                    ", failed ", a.failed, ", run ", Fixed1(run.seconds), " s");
  }
}

TEST_F(BusClusterTest, NodeOfTheJobStalledFailsTheRequestsOfTheStallOnly) {
  auto responder = ResponderOn(2);
  WriteConfig(cluster_.NatsUrl(1));
  const TimedRun baseline = RunPlain(dir_.path());

  // The client keeps its connection to a server that stops answering until its keep-alive
  // gives up on it (minutes): each request of the stall runs into its time limit. The node
  // resumes after two of them.
  constexpr int kBefore = 5, kStalledRequests = 2;
  double stall_seconds = 0;
  TimedRun run = RunWatched(dir_.path(), [&](Child& job) {
    ASSERT_TRUE(job.WaitForOutput("AddWarning : ok", kBefore, seconds(60))) << job.Out();
    auto t0 = std::chrono::steady_clock::now();
    Stalled stalled(cluster_.NatsPid(1));
    ASSERT_TRUE(stalled.stopped());
    EXPECT_TRUE(job.WaitForOutput("nats: ", kStalledRequests, seconds(60))) << job.Out();
    stalled.Resume();
    stall_seconds = SecondsSince(t0);
  });
  ExpectCleanExit(run.result);
  auto warnings = WarningOutcomes(run.result.out, kRisingWarning);
  ASSERT_EQ(warnings.size(), static_cast<size_t>(kBusReadings - 1)) << run.result.out;
  Answers a = CountAnswers(warnings);
  for (const auto& f : a.failures) EXPECT_EQ(f, "nats: timeout");
  // The requests made while the node stood still, and at most the one under way when it
  // resumed.
  EXPECT_GE(a.failed, kStalledRequests);
  EXPECT_LE(a.failed, kStalledRequests + 1) << run.result.out;
  EXPECT_EQ(warnings.back().first, "AddWarning : ok");
  RecordFigures("bus node stalled ", Fixed1(stall_seconds), " s: answered ", a.answered,
                ", failed ", a.failed, ", ", AgainstClean(run, baseline));
}

// ---------------------------------------------------------------------------------------------
// The database cluster behind the balancer. The warning service is a single nats-server of the
// test's own.

constexpr int kDevices = 10;
// Each device has one probe and one task (which ends in the future, so that it is loaded) with
// two hours of readings, one a minute; every 30th
// reading is 5 degrees above the one before: 4 warnings a window.
const char* const kTaskStart = "2023-05-01 00:00:00";
const char* const kTaskEnd = "2099-01-01 00:00:00";

// The fixture in the current database of `admin`. The readings of device D6 are read through a
// view that sleeps `fault_delay.s` seconds on its first reading, so that a case can hold the
// job inside that window's data query.
void WindowFixture(SqlAdmin& admin) {
  admin.Exec(testing_support::kMonitoringSchema);
  admin.Exec(
      "CREATE TABLE fault_delay (id INT PRIMARY KEY, s DOUBLE); "
      "INSERT INTO fault_delay VALUES (1, 0)");
  for (int k = 1; k <= kDevices; ++k) {
    const std::string sn = "D" + std::to_string(k);
    admin.Exec("INSERT INTO device (t_sn, t_dev_name) VALUES ('" + sn + "', 'Room-" +
               std::to_string(k) + "');" +
               "INSERT INTO device_sensor (t_sn, t_id, t_name) VALUES ('" + sn +
               "', '1', 'probe-1');"
               "INSERT INTO device_parameter (t_sn, t_name, t_save_t, update_time) VALUES ('" +
               sn + "', 'Room-" + std::to_string(k) + "', '60', '2023-04-01 00:00:00');" +
               "INSERT INTO device_task (t_sn, t__ut_start, t__ut_end) VALUES ('" + sn + "', '" +
               kTaskStart + "', '" + kTaskEnd + "')");
    const std::string table = k == 6 ? sn + "_rows" : sn;
    testing_support::CreateDataTable(admin, table);
    admin.Exec("INSERT INTO z_device_data_" + table +
               " (t_id, t_t, t_rh, t_time) SELECT 1, IF(seq % 30 = 29, 25, 20) + " +
               std::to_string(k) + " / 10, 50, '" + kTaskStart +
               "' + INTERVAL seq MINUTE FROM seq_0_to_119");
  }
  admin.Exec(
      "CREATE VIEW z_device_data_D6 AS SELECT r.* FROM z_device_data_D6_rows r "
      "WHERE r.t_time <> '2023-05-01 00:00:00' OR SLEEP((SELECT s FROM fault_delay)) = 0");
}

// The console lines of one window: from its printed data query up to the next one.
std::vector<std::vector<std::string>> Windows(const std::string& out) {
  std::vector<std::vector<std::string>> windows(1);
  for (const auto& line : Lines(out)) {
    if (line.rfind("select t_t,t_rh,", 0) == 0) windows.emplace_back();
    windows.back().push_back(line);
  }
  return windows;
}

// The number of readings that a window reported, or -1.
long long Readings(const std::vector<std::string>& window) {
  for (const auto& line : window) {
    size_t at = line.find(" 数据： ");
    if (line.rfind("查询得到设备 ", 0) == 0 && at != std::string::npos)
      return std::stoll(line.substr(at + std::string(" 数据： ").size()));
  }
  return -1;
}

struct Served {
  int served = 0, failed = 0;
  // Of the failed ones: windows whose statement never went out because the new connection
  // opened for it was cut before the server's greeting.
  int unopened = 0;
  std::vector<std::string> how;  // how each failed window failed
};

// The client's text for a connection that the balancer accepted and that ended before the
// server's greeting: it handed the connection to a node that was dying.
const char* const kLostGreeting =
    "SOL查询错误！\t Lost connection to server at 'handshake: reading initial communication "
    "packet'";

// Compares a run that lost a node with a clean run window by window: at most one window, the
// one whose statement was in flight, may fail ("invalid connection") or end short; every other
// window must be printed exactly as in the clean run. A new connection that the balancer hands to
// the dying node and that ends before its greeting (kLostGreeting) must not cost a window: the
// job opens another one for the same statement. Such a window is counted apart (`unopened`).
Served CompareWindows(const std::string& out, const std::string& clean) {
  auto got = Windows(out), want = Windows(clean);
  Served s;
  EXPECT_EQ(got.size(), want.size()) << out;
  EXPECT_EQ(got[0], want[0]) << "the inventory differs";
  for (size_t i = 1; i < std::min(got.size(), want.size()); ++i) {
    if (got[i] == want[i]) {
      ++s.served;
      continue;
    }
    ++s.failed;
    const long long n = Readings(got[i]), expected = Readings(want[i]);
    bool invalid = false, unopened = false;
    for (const auto& line : got[i]) {
      invalid |= line == "SOL查询错误！\t invalid connection";
      unopened |= line.rfind(kLostGreeting, 0) == 0;
    }
    EXPECT_TRUE(((invalid || unopened) && n == 0) || (n >= 0 && n < expected))
        << "window " << i << " neither failed nor ended short:\n"
        << testing::PrintToString(got[i]);
    s.unopened += unopened;
    s.how.push_back(invalid    ? "invalid connection"
                    : unopened ? "new connection cut before the greeting"
                               : "ended short at " + std::to_string(n));
  }
  EXPECT_LE(s.failed - s.unopened, 1) << out;
  EXPECT_EQ(s.unopened, 0) << out;
  return s;
}

// Expects that `run` ended cleanly and lost exactly one window (the one whose statement met the
// node's loss) against `clean`, besides the windows counted apart in CompareWindows().
Served ExpectOneWindowLost(const TimedRun& run, const TimedRun& clean) {
  ExpectCleanExit(run.result);
  Served s = CompareWindows(run.result.out, clean.result.out);
  EXPECT_EQ(s.served, kDevices - s.failed);
  EXPECT_EQ(s.failed - s.unopened, 1);
  return s;
}

class DatabaseClusterTest : public ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = std::make_unique<SqlAdmin>(cluster_.Balancer());
    db_name_ = admin_->CreateDatabase("cluster_db");
    WindowFixture(*admin_);
    // Away from the test's database, so that the job's connection is the only one there.
    admin_->Exec("USE mysql");
    // Every node has applied the fixture before the job reads from whichever it reaches.
    for (int n = 1; n <= 3; ++n) {
      SqlAdmin node(cluster_.GaleraNode(n));
      node.Exec("SET SESSION wsrep_sync_wait = 1");
      ASSERT_EQ(node.Scalar("SELECT COUNT(*) FROM `" + db_name_ + "`.device"),
                std::to_string(kDevices));
    }
    responder_ = std::make_unique<Responder>(nats_.url());
    WriteConfig(cluster_.Balancer());
  }

  void WriteConfig(const ServersEnv& db) {
    dir_.Write("config.yaml", ConfigYaml(db, db_name_, nats_.url(), kMonitoringSettings));
  }

  // The node that holds the job's connection (one where it waits in a statement whose text
  // holds `running`, when that is not empty), or 0.
  int JobNode(const std::string& running = "") {
    for (int n = 1; n <= 3; ++n) {
      try {
        SqlAdmin node(cluster_.GaleraNode(n));
        std::string sql = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" +
                          db_name_ + "' AND ID <> CONNECTION_ID()";
        if (!running.empty()) sql += " AND INFO LIKE '%" + running + "%' AND STATE = 'User sleep'";
        if (node.Scalar(sql) != "0") return n;
      } catch (const std::exception&) {
        // A node that is gone holds nothing.
      }
    }
    return 0;
  }

  // Waits until the job's data query of D6 sleeps in the server (after SetDelay()) and stores the
  // node that runs it in *node.
  bool WaitForD6Query(int* node) {
    return Eventually([&] { return (*node = JobNode("z_device_data_D6")) != 0; }, seconds(60),
                      milliseconds(20));
  }

  // Ends the statements still running in the test's database on node n.
  void EndStatementsOn(int n) {
    SqlAdmin node(cluster_.GaleraNode(n));
    for (const auto& id : node.Column("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" +
                                      db_name_ + "' AND ID <> CONNECTION_ID()"))
      if (id) node.Exec("KILL CONNECTION " + *id);
  }

  void SetDelay(double s) {
    admin_->Exec("UPDATE `" + db_name_ + "`.fault_delay SET s = " + std::to_string(s));
    for (int n = 1; n <= 3; ++n) {
      SqlAdmin node(cluster_.GaleraNode(n));
      node.Exec("SET SESSION wsrep_sync_wait = 1");
      ASSERT_NE(node.Scalar("SELECT s FROM `" + db_name_ + "`.fault_delay"), "");
    }
  }

  std::unique_ptr<SqlAdmin> admin_;
  std::string db_name_;
  NatsServer nats_;
  std::unique_ptr<Responder> responder_;
  TempDir dir_;
};

const char* const kSummary = "查询得到设备 ";

TEST_F(DatabaseClusterTest, RunThroughTheBalancerPrintsWhatASingleServerPrints) {
  ServersEnv single;
  if (!ServersEnv::Load(&single))
    GTEST_SKIP() << "servers not started: run under scripts/test (scripts/servers)";
  TimedRun clustered = RunPlain(dir_.path());

  SqlAdmin single_admin(single);
  const std::string single_db = single_admin.CreateDatabase("cluster_single");
  WindowFixture(single_admin);
  TempDir single_dir;
  single_dir.Write("config.yaml", ConfigYaml(single, single_db, nats_.url(), kMonitoringSettings));
  TimedRun alone = RunPlain(single_dir.path());

  EXPECT_EQ(clustered.result.out, alone.result.out);
  EXPECT_EQ(clustered.result.err, alone.result.err);
  auto windows = Windows(clustered.result.out);
  EXPECT_EQ(windows.size(), static_cast<size_t>(kDevices + 1));
  RecordFigures("database behind the balancer: ", windows.size() - 1, " windows, run ",
                Fixed1(clustered.seconds), " s against ", Fixed1(alone.seconds),
                " s on a single server");
}

TEST_F(DatabaseClusterTest, NodeKilledBetweenStatementsLosesNoWindow) {
  // The late answers hold the job in its warnings, between statements, most of the time.
  responder_.reset();
  responder_ =
      std::make_unique<Responder>(nats_.url(), std::vector<std::string>{"--delay-ms", "150"});
  const TimedRun clean = RunPlain(dir_.path());

  constexpr int kBefore = 3;
  int killed = 0;
  TimedRun run = RunWatched(dir_.path(), [&](Child& job) {
    ASSERT_TRUE(job.WaitForOutput(kSummary, kBefore, seconds(60))) << job.Out();
    killed = JobNode();
    ASSERT_NE(killed, 0) << "the job's connection was found on no node";
    KillAndWait(cluster_.GaleraPid(killed));
  });
  ExpectCleanExit(run.result);
  Served s = CompareWindows(run.result.out, clean.result.out);
  EXPECT_EQ(s.served + s.failed, kDevices);
  RecordFigures("database node ", killed, " killed between statements: served ", s.served,
                ", failed ", s.failed, " (", Join(s.how), "), ", AgainstClean(run, clean));
}

TEST_F(DatabaseClusterTest, NodeKilledDuringAStatementFailsThatStatementOnly) {
  const TimedRun clean = RunPlain(dir_.path());
  SetDelay(600);

  int killed = 0;
  TimedRun run = RunWatched(dir_.path(), [&](Child& job) {
    ASSERT_TRUE(WaitForD6Query(&killed)) << job.Out();
    KillAndWait(cluster_.GaleraPid(killed));
  });
  Served s = ExpectOneWindowLost(run, clean);
  RecordFigures("database node ", killed, " killed during a statement: served ", s.served,
                ", failed ", s.failed, " (", Join(s.how), "), ", AgainstClean(run, clean));
}

TEST_F(DatabaseClusterTest, NodeStalledDuringAStatementIsLeftThroughTheBalancer) {
  const TimedRun clean = RunPlain(dir_.path());
  SetDelay(600);

  // The balancer marks the stalled node down and shuts its sessions: the statement in flight
  // fails, the next one goes to another node. The stall is held until the balancer has marked
  // the node down, and until D6's window and the one after it (D7's) have printed their summary
  // lines: the console may print a window's lines well after its statement ran, so the lines
  // are named, not counted. The node resumes once the job has gone on.
  int stalled_node = 0;
  double stall_seconds = 0;
  TimedRun run = RunWatched(dir_.path(), [&](Child& job) {
    ASSERT_TRUE(WaitForD6Query(&stalled_node)) << job.Out();
    auto t0 = std::chrono::steady_clock::now();
    Stalled stalled(cluster_.GaleraPid(stalled_node));
    ASSERT_TRUE(stalled.stopped());
    EXPECT_TRUE(Eventually([&] { return cluster_.BalancerHasMarkedDown(stalled_node); },
                           seconds(60), milliseconds(20)))
        << "the balancer did not mark node " << stalled_node << " down";
    EXPECT_TRUE(job.WaitForOutput(std::string(kSummary) + "D6 ", 1, seconds(60))) << job.Out();
    EXPECT_TRUE(job.WaitForOutput(std::string(kSummary) + "D7 ", 1, seconds(60))) << job.Out();
    stalled.Resume();
    stall_seconds = SecondsSince(t0);
  });
  // The resumed node still sleeps in the statement of the session that the balancer shut.
  if (stalled_node != 0) EndStatementsOn(stalled_node);
  Served s = ExpectOneWindowLost(run, clean);
  RecordFigures("database node ", stalled_node, " stalled during a statement for ",
                Fixed1(stall_seconds), " s: served ", s.served, ", failed ", s.failed, " (",
                Join(s.how), "), ", AgainstClean(run, clean));
}

}  // namespace
