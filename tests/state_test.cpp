// The run state (monitoring.stateFile) as a black box: the built job run again and again in one
// working directory against a database and a nats-server of its own, with em-responder standing in
// for the warning service. What the service received over a sequence of runs is compared with
// what one run without a state sends over the same data.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "state/sqlite.h"
#include "state/store.h"
#include "support/fixtures.h"
#include "support/lines.h"
#include "support/process.h"
#include "support/responder.h"
#include "support/servers.h"

namespace {

using namespace std::chrono_literals;
using testing_support::GapWarning;
using testing_support::Header;
using testing_support::kUnsetSaveTime;
using testing_support::RunResult;
using testing_support::SqlAdmin;
using testing_support::SqlText;
using testing_support::TempDir;
using testing_support::TemperatureWarning;
using testing_support::WithoutDateTimes;

using Remarks = std::multiset<std::string>;

const std::string kDay = "2023-05-01 ";
const std::string kTaskStart = kDay + "08:00:00", kTaskEnd = kDay + "12:00:00";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class StateTest : public ::testing::Test {
 protected:
  struct Outcome {
    RunResult r;
    Remarks sent;  // the remarks the service received during the run
    std::vector<testing_support::DecodedWarning> warnings;
  };

  void SetUp() override {
    EM_LOAD_SERVERS_OR_SKIP(env_);
    admin_ = std::make_unique<SqlAdmin>(env_);
    db_ = admin_->CreateDatabase("state");
    admin_->Exec(testing_support::kMonitoringSchema);
    nats_ = std::make_unique<testing_support::NatsServer>();
    responder_ = std::make_unique<testing_support::Responder>(nats_->url());
  }

  // Runs the job in `dir` with `extra` after the connection settings, to its end; with `lanes`
  // over four connections with sixteen requests in flight; started through `wrapper` (a command
  // that ends by running its first argument) when one is given.
  Outcome Run(const TempDir& dir, const std::string& extra, bool lanes = false,
              const std::vector<std::string>& wrapper = {}) {
    std::string config = testing_support::ConfigYaml(env_, db_, nats_->url(), extra);
    if (lanes) {
      const size_t at = config.find("\nnats:\n");
      config.replace(at, 7, "\n  connections: 4\nnats:\n  maxInFlight: 16\n");
    }
    dir.Write("config.yaml", config);
    const size_t before = responder_ ? responder_->Payloads().size() : 0;
    Outcome o;
    std::vector<std::string> argv = wrapper;
    argv.push_back(testing_support::JobPath());
    o.r = testing_support::Run(argv, dir.path(), 120s);
    EXPECT_FALSE(o.r.timed_out);
    if (responder_) {
      auto all = responder_->Warnings();
      o.warnings.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
      for (const auto& w : o.warnings) o.sent.insert(w.T_Remark.value_or(""));
    }
    return o;
  }

  // What one run without a state sends over the data as it stands.
  Outcome Stateless(const std::string& monitoring, bool lanes = false) {
    TempDir dir;
    Outcome o = Run(dir, monitoring, lanes);
    EXPECT_EQ(o.r.status, 0) << o.r.err;
    EXPECT_EQ(o.r.err, "");
    return o;
  }

  void Reading(const std::string& sn, int id, const std::string& t, const std::string& time) {
    admin_->Exec("INSERT INTO " + testing_support::DataTableSql(sn) +
                 " (t_id, t_t, t_rh, t_time) VALUES (" + std::to_string(id) + ", " + t + ", 50, " +
                 time + ")");
  }
  void Device(const std::string& sn, const std::string& save) {
    admin_->Exec("INSERT INTO device (t_sn, t_dev_name) VALUES (" + SqlText(sn) + ", 'dev');" +
                 "INSERT INTO device_sensor (t_sn, t_id, t_name) VALUES (" + SqlText(sn) +
                 ", '1', 'p1');");
    SaveInterval(sn, save);
    testing_support::CreateDataTable(*admin_, sn);
  }
  void SaveInterval(const std::string& sn, const std::string& save) {
    admin_->Exec("INSERT INTO device_parameter (t_sn, t_name, t_save_t) VALUES (" + SqlText(sn) +
                 ", " + SqlText("Room-" + sn) + ", " + SqlText(save) + ")");
  }

  testing_support::ServersEnv env_;
  std::unique_ptr<SqlAdmin> admin_;
  std::string db_;
  std::unique_ptr<testing_support::NatsServer> nats_;
  std::unique_ptr<testing_support::Responder> responder_;
};

std::string Settings(const std::string& extra) {
  return "monitoring:\n  temperature: 2\n  humidity: 5\n  equipmentHour: 1000000\n" + extra;
}

// Wrappers that start the job (their first argument) with a real fault of the file system.
// A full disk: no file of the job may grow past 4 KiB, the size of SQLite's journal header, so
// that every write transaction of the state fails while the state file itself stays readable
// (SIGXFSZ ignored: such a write fails with EFBIG instead of killing the job).
const std::vector<std::string> kDiskFull = {"sh", "-c",
                                            "trap '' XFSZ; exec prlimit --fsize=4096 -- \"$0\""};
// A read-only state.db: mounted over itself read-only in a mount namespace of the job's own.
const std::vector<std::string> kReadOnlyState = {
    "unshare", "--mount", "sh", "-c",
    "mount --bind state.db state.db && mount -o remount,bind,ro state.db && exec \"$0\""};

std::string Sorted(const Remarks& r) {
  std::string out;
  for (const auto& s : r) out += s + "\n";
  return out;
}

// One table over a sequence of runs on one state file, with one database connection and one
// request at a time and then with four connections and sixteen requests in flight. Device A has
// a task window (the mark reading is stored twice in one second), B the default window, C no
// save interval at first.
class StateSequenceTest : public StateTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StateSequenceTest, RunAfterRun) {
  const bool lanes = GetParam();
  Device("A", "60");
  admin_->Exec("INSERT INTO device_task (t_sn, t__ut_start, t__ut_end) VALUES ('A', " +
               SqlText(kTaskStart) + ", " + SqlText(kTaskEnd) + ")");
  for (auto [t, time] : std::vector<std::pair<const char*, const char*>>{{"20", "10:00:00"},
                                                                         {"23", "10:01:00"},
                                                                         {"23", "10:02:00"},
                                                                         {"23", "10:03:00"},
                                                                         {"23", "10:04:00"},
                                                                         {"26", "10:05:00"},
                                                                         {"26", "10:05:00"}})
    Reading("A", 1, t, SqlText(kDay + time));
  Device("B", "60");
  for (int i = 10; i >= 1; --i)
    Reading("B", 1, "20", "NOW() - INTERVAL " + std::to_string(i) + " MINUTE");
  Device("C", "0");

  TempDir work;
  const std::string metrics = "  metricsFile: metrics.prom\n";
  const std::string withState = Settings("  stateFile: state.db\n" + metrics);
  const std::string plain = Settings("");
  auto temp = [](const std::string& from, const std::string& to) {
    return TemperatureWarning("A", "1", kDay + from, kDay + to, "3.00");
  };
  Remarks total;  // what the service received over all runs with the state

  struct Step {
    const char* what;
    std::function<void()> change;
    // The remarks sent in this run; "B" stands for the one new rise of device B.
    std::vector<std::string> sent;
    std::function<void(const Outcome&)> check;
    bool diskFull = false;  // run under kDiskFull
  };
  const std::string notWritten =
      "state file \"state.db\" not written: disk I/O error; nothing more is kept this run\n";
  std::string diskFullOut;
  const std::vector<Step> steps = {
      {"first run: as without a state",
       nullptr,
       {temp("10:00:00", "10:01:00"), temp("10:04:00", "10:05:00"), kUnsetSaveTime},
       nullptr},
      {"again: nothing new, nothing sent",
       nullptr,
       {},
       [&](const Outcome& o) {
         // The task window is read from its mark, both readings of that second included.
         EXPECT_NE(o.r.out.find(Header("A", "1", kDay + "10:05:00", kTaskEnd) + "\n" +
                                testing_support::Summary("A", 2, 6900 / 60, 60)),
                   std::string::npos)
             << o.r.out;
       }},
      {"new readings: the new pairs alone",
       [&] {
         Reading("A", 1, "29", SqlText(kDay + "10:06:00"));
         Reading("A", 1, "29", SqlText(kDay + "10:09:00"));
         Reading("B", 1, "200", "NOW()");
       },
       {temp("10:05:00", "10:06:00"),
        GapWarning("A", "1", kDay + "10:06:00", kDay + "10:09:00", 120, 60, 2), "B"},
       nullptr},
      {"service absent: the warning is owed",
       [&] {
         responder_.reset();
         Reading("A", 1, "32", SqlText(kDay + "10:10:00"));
       },
       {},
       [&](const Outcome& o) {
         EXPECT_NE(o.r.out.find("nats: no responders available for request\nA Room-A " +
                                temp("10:09:00", "10:10:00")),
                   std::string::npos)
             << o.r.out;
         EXPECT_NE(ReadFile(work.path() + "/metrics.prom")
                       .find("equipment_monitoring_last_run_warnings_owed 1\n"),
                   std::string::npos);
       }},
      {"service back: the owed warning once",
       [&] { responder_ = std::make_unique<testing_support::Responder>(nats_->url()); },
       {temp("10:09:00", "10:10:00")},
       [&](const Outcome& o) {
         EXPECT_EQ(WithoutDateTimes(ReadFile(work.path() + "/metrics.prom"))
                           .find("equipment_monitoring_last_run_warnings_resent 1\n") !=
                       std::string::npos,
                   true);
         EXPECT_NE(o.r.out.find("AddWarning : ok\nA Room-A " + temp("10:09:00", "10:10:00")),
                   std::string::npos);
       }},
      {"and not again", nullptr, {}, nullptr},
      {"save interval set: no warning", [&] { SaveInterval("C", "60"); }, {}, nullptr},
      {"save interval unset again: one warning",
       [&] { SaveInterval("C", "0"); },
       {kUnsetSaveTime},
       nullptr},
      {"still unset: none", nullptr, {}, nullptr},
      {"disk full: the new pair sent, nothing kept",
       [&] { Reading("A", 1, "35", SqlText(kDay + "10:11:00")); },
       {temp("10:10:00", "10:11:00")},
       [&](const Outcome& o) {
         // Read from the mark loaded at start-up.
         EXPECT_NE(o.r.out.find(Header("A", "1", kDay + "10:10:00", kTaskEnd)), std::string::npos)
             << o.r.out;
         EXPECT_NE(
             ReadFile(work.path() + "/metrics.prom").find("equipment_monitoring_state_ok 0\n"),
             std::string::npos);
         diskFullOut = o.r.out;
       },
       true},
      {"space again: read from the last commit, the pair once more",
       nullptr,
       {temp("10:10:00", "10:11:00")},
       [&](const Outcome& o) {
         // The same bounds read, the same lines printed.
         EXPECT_EQ(WithoutDateTimes(o.r.out), WithoutDateTimes(diskFullOut));
       }},
      {"and kept now", nullptr, {}, nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.change) step.change();
    Outcome o = Run(work, withState, lanes, step.diskFull ? kDiskFull : std::vector<std::string>{});
    EXPECT_EQ(o.r.status, 0) << o.r.err;
    EXPECT_EQ(o.r.err, step.diskFull ? notWritten : "");
    Remarks want, got = o.sent;
    for (const std::string& s : step.sent) {
      if (s != "B") {
        want.insert(s);
        continue;
      }
      auto b = std::find_if(got.begin(), got.end(),
                            [](const std::string& r) { return r.starts_with("设备[B]"); });
      ASSERT_NE(b, got.end());
      want.insert(*b);
    }
    EXPECT_EQ(Sorted(got), Sorted(want));
    if (step.check) step.check(o);
    // What a run with a full disk sent goes out again in the next run, which reads from the last
    // commit: counted there.
    if (!step.diskFull) total.insert(o.sent.begin(), o.sent.end());
    if (&step == &steps.front()) {
      // The same standard output and warnings as without a state.
      Outcome ref = Stateless(plain, lanes);
      EXPECT_EQ(WithoutDateTimes(o.r.out), WithoutDateTimes(ref.r.out));
      EXPECT_EQ(Sorted(o.sent), Sorted(ref.sent));
    }
  }
  // Over all runs, every rule's warning as often as one run without a state sends it over all
  // the data (the save-interval warning aside: that one follows its changes).
  Remarks reference = Stateless(plain, lanes).sent;
  std::erase_if(total, [](const std::string& r) { return r == kUnsetSaveTime; });
  std::erase_if(reference, [](const std::string& r) { return r == kUnsetSaveTime; });
  EXPECT_EQ(Sorted(total), Sorted(reference));

  // A device that leaves the registry leaves the state too: the serials of the marks and of the
  // device flags.
  auto kept = [&] {
    state::Database db;
    std::string err;
    EXPECT_TRUE(db.Open(work.path() + "/state.db", &err)) << err;
    state::Statement serials;
    EXPECT_TRUE(serials.Prepare(db,
                                "select group_concat(sn) from (select sn from marks union all "
                                "select sn from devices order by sn)",
                                &err))
        << err;
    EXPECT_EQ(serials.Step(), 1) << db.Error();
    return serials.Text(0);
  };
  EXPECT_EQ(kept(), "A,B,C");
  admin_->Exec("UPDATE device SET t__state = 0 WHERE t_sn = 'B'");
  EXPECT_EQ(Run(work, withState, lanes).r.err, "");
  EXPECT_EQ(kept(), "A,C");

  // Changed thresholds: the state starts afresh, and the run is the full run under them.
  const std::string colder =
      "monitoring:\n  temperature: 1\n  humidity: 5\n  equipmentHour: 1000000\n";
  Outcome o = Run(work, colder + "  stateFile: state.db\n", lanes);
  EXPECT_EQ(o.r.err,
            "state file \"state.db\": the settings that change the warnings differ, the "
            "state starts afresh\n");
  EXPECT_EQ(Sorted(o.sent), Sorted(Stateless(colder, lanes).sent));
}

INSTANTIATE_TEST_SUITE_P(Lanes, StateSequenceTest, ::testing::Bool());

// State files the job must not use: one line on standard error naming the file and the reason,
// then the run without a state (every warning, and again on the next run); the file is left as
// it was. A file held by another run stops start-up instead.
TEST_F(StateTest, FilesNotUsed) {
  db_ = admin_->CreateDatabase("rising");
  testing_support::RisingReadings(*admin_, 4);  // three warnings
  const std::string settings = testing_support::kMonitoringSettings;
  struct Case {
    const char* what;
    std::string path;                                 // monitoring.stateFile
    std::function<void(const std::string&)> prepare;  // given the full path
    std::string reason;
    std::vector<std::string> wrapper = {};  // the job started through it
  };
  auto ours = [](const std::string& p) {
    state::Store s;
    std::string why;
    bool changed = false;
    ASSERT_EQ(s.Open(p, "x", &why, &changed), state::Store::Opened::kOk) << why;
  };
  const std::vector<Case> cases = {
      {"not a database", "state.db",
       [](const std::string& p) { std::ofstream(p) << "operator notes, not a state\n"; },
       "file is not a database"},
      {"another program's database", "state.db",
       [](const std::string& p) {
         state::Database db;
         std::string err;
         ASSERT_TRUE(db.Open(p, &err)) << err;
         ASSERT_TRUE(db.Exec("create table readings(x)", &err)) << err;
       },
       "not an equipment-monitoring state (no such table: meta)"},
      {"another version", "state.db",
       [](const std::string& p) {
         state::Database db;
         std::string err;
         ASSERT_TRUE(db.Open(p, &err)) << err;
         ASSERT_TRUE(
             db.Exec("create table meta(key text primary key, value text);"
                     "insert into meta values ('app', 'equipment-monitoring state'),"
                     " ('version', '2')",
                     &err))
             << err;
       },
       "state version 2, this program keeps version 1"},
      {"corrupt", "state.db",
       [&](const std::string& p) {
         ours(p);
         // A valid header over a damaged schema page.
         std::string bytes = ReadFile(p);
         ASSERT_GT(bytes.size(), 200u);
         for (size_t i = 100; i < 200; ++i) bytes[i] = '\xff';
         std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
       },
       ""},
      {"a directory", "state.db", [](const std::string& p) { ::mkdir(p.c_str(), 0755); },
       "is a directory"},
      {"an empty path component", "var//state.db",
       [](const std::string& p) { ::mkdir(p.substr(0, p.find("//")).c_str(), 0755); },
       "the path has an empty component"},
      {"a directory that does not exist", "missing/state.db", nullptr, "no such file or directory"},
      // Permissions do not stop root: the file is then mounted read-only as well.
      {"read-only", "state.db",
       [&](const std::string& p) {
         ours(p);
         ::chmod(p.c_str(), 0444);
       },
       "read-only", ::geteuid() == 0 ? kReadOnlyState : std::vector<std::string>{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir work;
    const std::string full = work.path() + "/" + c.path;
    if (c.prepare) c.prepare(full);
    const std::string before = ReadFile(full);
    for (int run = 0; run < 2; ++run) {
      Outcome o = Run(work, settings + "  stateFile: " + c.path + "\n  metricsFile: m.prom\n",
                      false, c.wrapper);
      EXPECT_EQ(o.r.status, 0);
      const std::string head = "state file \"" + c.path + "\" not used: ";
      EXPECT_TRUE(o.r.err.starts_with(head) && o.r.err.ends_with("; this run keeps no state\n") &&
                  std::count(o.r.err.begin(), o.r.err.end(), '\n') == 1)
          << o.r.err;
      if (!c.reason.empty()) {
        EXPECT_EQ(o.r.err, head + c.reason + "; this run keeps no state\n");
      }
      EXPECT_EQ(o.sent.size(), 3u);
      EXPECT_NE(ReadFile(work.path() + "/m.prom").find("equipment_monitoring_state_ok 0\n"),
                std::string::npos);
    }
    EXPECT_EQ(ReadFile(full), before) << "the file was changed";
  }

  // Held by another run: start-up stops, naming the file.
  TempDir work;
  state::Store holder;
  std::string why;
  bool changed = false;
  ASSERT_EQ(holder.Open(work.path() + "/state.db", "x", &why, &changed), state::Store::Opened::kOk);
  Outcome o = Run(work, settings + "  stateFile: state.db\n");
  EXPECT_EQ(o.r.status, 2);
  EXPECT_TRUE(o.r.err.starts_with("panic: state file \"state.db\" is held by another run\n"))
      << o.r.err;
  EXPECT_TRUE(o.sent.empty());
}

// A run killed at any moment loses nothing: the next run sends again at least every warning
// whose window's mark was not committed, so that over both every warning reaches the service.
TEST_F(StateTest, KillMidRunLosesNothing) {
  // Forty probes of ten rising readings each: 360 warnings, answered 5 ms apart.
  admin_->Exec(
      "INSERT INTO device (t_sn, t_dev_name) VALUES ('K', 'dev');"
      "INSERT INTO device_parameter (t_sn, t_name, t_save_t) VALUES ('K', 'Room-K', "
      "'60');"
      "INSERT INTO device_task (t_sn, t__ut_start, t__ut_end) VALUES ('K', " +
      SqlText(kTaskStart) + ", " + SqlText(kTaskEnd) + ")");
  testing_support::CreateDataTable(*admin_, "K");
  admin_->Exec(
      "INSERT INTO device_sensor (t_sn, t_id, t_name) SELECT 'K', seq, 'p' FROM "
      "seq_1_to_40;"
      "INSERT INTO z_device_data_K (t_id, t_t, t_rh, t_time) SELECT p.seq, 3 * m.seq, "
      "50, TIMESTAMP('2023-05-01 10:00:00') + INTERVAL m.seq MINUTE FROM seq_1_to_40 p, "
      "seq_1_to_10 m");
  const std::string settings = Settings("");
  const Remarks all = Stateless(settings).sent;
  ASSERT_EQ(all.size(), 360u);

  responder_ = std::make_unique<testing_support::Responder>(
      nats_->url(), std::vector<std::string>{"--delay-ms", "10"});
  struct Case {
    int signal;
    int after;  // warnings answered before the signal
  };
  std::string figures;
  for (const Case& c : {Case{SIGKILL, 200}, Case{SIGTERM, 100}}) {
    SCOPED_TRACE(c.signal);
    TempDir work;
    work.Write("config.yaml", testing_support::ConfigYaml(env_, db_, nats_->url(),
                                                          settings + "  stateFile: state.db\n"));
    const size_t before = responder_->Payloads().size();
    {
      testing_support::Child job({testing_support::JobPath()}, work.path());
      ASSERT_TRUE(job.WaitForOutput("AddWarning : ok", c.after, 60s));
      ::kill(job.pid(), c.signal);
      EXPECT_EQ(job.Wait(60s).status, 128 + c.signal);
    }
    Outcome next = Run(work, settings + "  stateFile: state.db\n");
    EXPECT_EQ(next.r.status, 0) << next.r.err;
    auto warnings = responder_->Warnings();
    Remarks got;
    for (size_t i = before; i < warnings.size(); ++i) got.insert(warnings[i].T_Remark.value_or(""));
    for (const std::string& r : all) EXPECT_TRUE(got.contains(r)) << r;
    // SIGTERM commits every window whose warnings were all answered: at least the first
    // after / 9 windows are not checked again.
    if (c.signal == SIGTERM) {
      EXPECT_LE(next.sent.size(), all.size() - 9 * (c.after / 9));
    }
    figures += "signal " + std::to_string(c.signal) + ": both runs sent " +
               std::to_string(got.size()) + " of " + std::to_string(all.size()) +
               ", the next run alone " + std::to_string(next.sent.size()) + "; ";
  }
  testing_support::RecordFigures(figures);
}

// Owed warnings are given up after 7 days without a reply: one line on standard error, a count in
// the metrics file, and not sent; a younger one is sent once and leaves the state.
TEST_F(StateTest, OwedWarningsOlderThanSevenDaysDropped) {
  Device("D", "60");
  TempDir work;
  const std::string settings = Settings("  stateFile: state.db\n  metricsFile: m.prom\n");
  Outcome first = Run(work, settings);
  ASSERT_EQ(first.r.status, 0) << first.r.err;
  {
    state::Database db;
    std::string err;
    ASSERT_TRUE(db.Open(work.path() + "/state.db", &err)) << err;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    ASSERT_TRUE(
        db.Exec("insert into owed (sn, probe, name, remark, since) values"
                " ('D', 1, 'Room-D', 'old', " +
                    std::to_string(now - 8 * 86400) +
                    "),"
                    " ('D', 1, 'Room-D', 'young', " +
                    std::to_string(now - 6 * 86400) + ")",
                &err))
        << err;
  }
  Outcome o = Run(work, settings);
  EXPECT_EQ(o.r.err,
            "state file \"state.db\": 1 owed warnings older than 7 days dropped without "
            "a reply\n");
  EXPECT_EQ(Sorted(o.sent), "young\n");
  EXPECT_NE(o.r.out.find("AddWarning : ok\nD Room-D young\n"), std::string::npos) << o.r.out;
  const std::string metrics = ReadFile(work.path() + "/m.prom");
  EXPECT_NE(metrics.find("equipment_monitoring_last_run_owed_dropped 1\n"), std::string::npos);
  EXPECT_NE(metrics.find("equipment_monitoring_last_run_warnings_resent 1\n"), std::string::npos);
  EXPECT_TRUE(Run(work, settings).sent.empty());
}

}  // namespace
