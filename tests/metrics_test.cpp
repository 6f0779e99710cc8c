// The metrics file of monitoring.metricsFile: its text for a small known run, after start-up
// stops, its replacement as a whole, and a path it cannot be written to. The job runs as a black
// box against a database and a nats-server of the test's own; the exposition helpers are also
// checked directly.

#include "service/metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/responder.h"
#include "support/servers.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Background;
using testing_support::Child;
using testing_support::Eventually;
using testing_support::FreePort;
using testing_support::HttpGet;
using testing_support::Lines;
using testing_support::NatsServer;
using testing_support::ReadFile;
using testing_support::Responder;
using testing_support::RunResult;
using testing_support::ServersEnv;
using testing_support::SqlAdmin;
using testing_support::TempDir;

// Tasks in 2023 are loaded only with a look-back this long.
const std::string kMonitoring =
    "monitoring:\n  equipmentHour: 1000000\n  temperature: 2\n  humidity: 5\n";

// The file's text with the two clock values written as <TIME> and <DURATION>.
std::string Expected(bool success, const std::string& stage, const std::string& counts) {
  std::string text =
      "# HELP equipment_monitoring_last_run_timestamp_seconds When the last run ended or its "
      "start-up stopped, in seconds since the Unix epoch.\n"
      "# TYPE equipment_monitoring_last_run_timestamp_seconds gauge\n"
      "equipment_monitoring_last_run_timestamp_seconds <TIME>\n"
      "# HELP equipment_monitoring_run_duration_seconds How long the last run took from the start "
      "of the process, in seconds.\n"
      "# TYPE equipment_monitoring_run_duration_seconds gauge\n"
      "equipment_monitoring_run_duration_seconds <DURATION>\n"
      "# HELP equipment_monitoring_run_success 1 when the last run completed, 0 when its start-up "
      "stopped or a signal ended it.\n"
      "# TYPE equipment_monitoring_run_success gauge\n"
      "equipment_monitoring_run_success " +
      std::string(success ? "1" : "0") + "\n";
  if (!success) {
    text +=
        "# HELP equipment_monitoring_startup_failed_stage The start-up stage at which the last "
        "run stopped, or terminated when a signal ended it.\n"
        "# TYPE equipment_monitoring_startup_failed_stage gauge\n"
        "equipment_monitoring_startup_failed_stage{stage=\"" +
        stage + "\"} 1\n";
  }
  return text + counts;
}

// The count families, filled in from the values in order: devices, probes, windows, readings,
// skipped readings, query errors, warnings (gap, temperature, humidity, save interval), requests,
// failed requests (timeout, no responders, closed, other).
std::string Counts(const std::vector<int>& v) {
  auto n = [&](size_t i) { return std::to_string(v.at(i)); };
  return "# HELP equipment_monitoring_devices Active devices in the last run's inventory.\n"
         "# TYPE equipment_monitoring_devices gauge\n"
         "equipment_monitoring_devices " +
         n(0) +
         "\n"
         "# HELP equipment_monitoring_probes Active probes of those devices.\n"
         "# TYPE equipment_monitoring_probes gauge\n"
         "equipment_monitoring_probes " +
         n(1) +
         "\n"
         "# HELP equipment_monitoring_windows Windows examined in the last run, one per task "
         "window or default window and probe.\n"
         "# TYPE equipment_monitoring_windows gauge\n"
         "equipment_monitoring_windows " +
         n(2) +
         "\n"
         "# HELP equipment_monitoring_last_run_readings Rows read from the data tables in the "
         "last run.\n"
         "# TYPE equipment_monitoring_last_run_readings gauge\n"
         "equipment_monitoring_last_run_readings " +
         n(3) +
         "\n"
         "# HELP equipment_monitoring_last_run_readings_skipped Rows of those left out of the "
         "analysis for want of a temperature or humidity.\n"
         "# TYPE equipment_monitoring_last_run_readings_skipped gauge\n"
         "equipment_monitoring_last_run_readings_skipped " +
         n(4) +
         "\n"
         "# HELP equipment_monitoring_last_run_query_errors Database statements that failed "
         "during the last run.\n"
         "# TYPE equipment_monitoring_last_run_query_errors gauge\n"
         "equipment_monitoring_last_run_query_errors " +
         n(5) +
         "\n"
         "# HELP equipment_monitoring_last_run_warnings Warnings raised in the last run, by rule.\n"
         "# TYPE equipment_monitoring_last_run_warnings gauge\n"
         "equipment_monitoring_last_run_warnings{kind=\"gap\"} " +
         n(6) + "\nequipment_monitoring_last_run_warnings{kind=\"temperature\"} " + n(7) +
         "\nequipment_monitoring_last_run_warnings{kind=\"humidity\"} " + n(8) +
         "\nequipment_monitoring_last_run_warnings{kind=\"save_interval\"} " + n(9) +
         "\n"
         "# HELP equipment_monitoring_last_run_warning_requests Warning requests sent in the last "
         "run.\n"
         "# TYPE equipment_monitoring_last_run_warning_requests gauge\n"
         "equipment_monitoring_last_run_warning_requests " +
         n(10) +
         "\n"
         "# HELP equipment_monitoring_last_run_warning_requests_failed Warning requests of the "
         "last run that got no reply, by error.\n"
         "# TYPE equipment_monitoring_last_run_warning_requests_failed gauge\n"
         "equipment_monitoring_last_run_warning_requests_failed{error=\"timeout\"} " +
         n(11) +
         "\nequipment_monitoring_last_run_warning_requests_failed{error=\"no_responders\"} " +
         n(12) + "\nequipment_monitoring_last_run_warning_requests_failed{error=\"closed\"} " +
         n(13) + "\nequipment_monitoring_last_run_warning_requests_failed{error=\"other\"} " +
         n(14) + "\n";
}

const std::vector<int> kNothingCounted(15, 0);

double WallClock() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A job run together with the wall-clock span around it.
struct Timed {
  RunResult r;
  double before = 0, after = 0;
};

Timed RunTimed(const TempDir& dir) {
  Timed t;
  t.before = WallClock();
  t.r = testing_support::RunJob(dir.path(), 120s);
  t.after = WallClock();
  return t;
}

// promtool's linter, which Prometheus' own tools apply to an exposition, accepts `text`: exit
// status 0 and nothing to say. Checked where the build found promtool (tests/CMakeLists.txt).
void ExpectPromtoolAccepts(const std::string& text) {
#ifdef EM_PROMTOOL_PATH
  TempDir dir;
  const std::string path = dir.Write("check.prom", text);
  RunResult r = testing_support::Run(
      {"/bin/sh", "-c", "exec \"$0\" check metrics <\"$1\"", EM_PROMTOOL_PATH, path}, dir.path(),
      60s);
  EXPECT_EQ(r.status, 0) << r.out << r.err << text;
  EXPECT_EQ(r.out + r.err, "") << text;
#else
  (void)text;
#endif
}

// Checks the file against `expected`: the clock values must be numbers with three and six
// decimals, the time within the run, the duration no longer than the run.
void ExpectFile(const std::string& path, const Timed& t, const std::string& expected) {
  ASSERT_TRUE(std::filesystem::is_regular_file(path)) << path;
  std::string text = ReadFile(path);
  std::string masked;
  for (const std::string& line : Lines(text)) {
    size_t blank = line.rfind(' ');
    std::string name = line.substr(0, blank);
    std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
    auto decimals = [&](const std::string& v) {
      size_t dot = v.find('.');
      return dot == std::string::npos ? -1 : static_cast<int>(v.size() - dot - 1);
    };
    if (name == "equipment_monitoring_last_run_timestamp_seconds") {
      EXPECT_EQ(decimals(value), 3) << line;
      double v = std::strtod(value.c_str(), nullptr);
      // The file keeps milliseconds: allow for the rounding at both ends.
      EXPECT_GE(v, t.before - 0.001) << line;
      EXPECT_LE(v, t.after + 0.001) << line;
      masked += name + " <TIME>\n";
    } else if (name == "equipment_monitoring_run_duration_seconds") {
      EXPECT_EQ(decimals(value), 6) << line;
      double v = std::strtod(value.c_str(), nullptr);
      EXPECT_GE(v, 0) << line;
      EXPECT_LE(v, t.after - t.before + 0.001) << line;
      masked += name + " <DURATION>\n";
    } else {
      masked += line + "\n";
    }
  }
  EXPECT_EQ(masked, expected);
  EXPECT_TRUE(text.ends_with('\n'));
  ExpectPromtoolAccepts(text);
}

// Names in a directory, sorted.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ServersEnv::Load(&env_)) GTEST_SKIP() << "servers not started: run under scripts/test";
    admin_ = std::make_unique<SqlAdmin>(env_);
    db_ = admin_->CreateDatabase("metrics");
    admin_->Exec(testing_support::kMonitoringSchema);
    nats_ = std::make_unique<NatsServer>();
  }

  // A directory with config.yaml for the test servers, the monitoring settings and `metrics`
  // (a line under monitoring:, or "" for none).
  void Configure(const TempDir& dir, const std::string& metrics,
                 const std::string& nats_url = "") const {
    std::string monitoring = kMonitoring + (metrics.empty() ? "" : "  " + metrics + "\n");
    dir.Write("config.yaml",
              testing_support::ConfigYaml(env_, db_, nats_url.empty() ? nats_->url() : nats_url,
                                          monitoring));
  }

  // Three active devices and an inactive one: A01 raises one warning of each rise and gap rule
  // over five rows (one without a temperature); B02 has no save interval and no data table;
  // D04 has no probes.
  void KnownRegistry() {
    admin_->Exec(
        "INSERT INTO device (t_sn, t_dev_name, t__state) VALUES ('A01', 'dev-a', 1), "
        "('B02', 'dev-b', 1), ('C03', 'dev-c', 0), ('D04', 'dev-d', 1);"
        "INSERT INTO device_sensor (t_sn, t_id, t_name, t__state) VALUES ('A01', '3', 'p3', 1), "
        "('A01', '4', 'p4', 0), ('B02', '1', 'p1', 1), ('C03', '1', 'p1', 1);"
        "INSERT INTO device_parameter (t_sn, t_name, t_save_t, update_time) VALUES "
        "('A01', 'Room-1', '60', '2023-01-01 00:00:00'), "
        "('D04', 'Room-4', '60', '2023-01-01 00:00:00');"
        "INSERT INTO device_task (t_sn, t__ut_start, t__ut_end) VALUES "
        "('A01', '2023-05-01 08:00:00', '2023-05-01 09:00:00'), "
        "('B02', '2023-05-01 08:00:00', '2023-05-01 09:00:00')");
    testing_support::CreateDataTable(*admin_, "A01");
    admin_->Exec(
        "INSERT INTO z_device_data_A01 (t_id, t_t, t_rh, t_time) VALUES "
        "(3, 20, 50, '2023-05-01 08:00:00'), (3, 20, 50, '2023-05-01 08:01:00'), "
        "(3, 23, 50, '2023-05-01 08:05:00'), (3, 23, 60, '2023-05-01 08:06:00'), "
        "(3, NULL, 60, '2023-05-01 08:07:00'), (4, 99, 99, '2023-05-01 08:03:00')");
  }

  // The same job without the setting: what every other output must stay.
  RunResult Reference(const std::string& nats_url = "") const {
    TempDir dir;
    Configure(dir, "", nats_url);
    return testing_support::RunJob(dir.path(), 120s);
  }

  ServersEnv env_;
  std::unique_ptr<SqlAdmin> admin_;
  std::string db_;
  std::unique_ptr<NatsServer> nats_;
};

// Devices 3 (C03 is inactive), probes 2, windows 2, rows 5 of which one is skipped, one failed
// data query (B02's table), one warning of each kind, all four answered.
TEST_F(MetricsTest, KnownRun) {
  KnownRegistry();
  Responder responder(nats_->url());
  RunResult reference = Reference();
  ASSERT_EQ(reference.status, 0) << reference.err;

  TempDir dir;
  Configure(dir, "metricsFile: run.prom");
  Timed t = RunTimed(dir);
  EXPECT_EQ(t.r.status, 0);
  EXPECT_EQ(t.r.out, reference.out);
  EXPECT_EQ(t.r.err, "");
  ExpectFile(dir.path() + "/run.prom", t,
             Expected(true, "", Counts({3, 2, 2, 5, 1, 1, 1, 1, 1, 1, 4, 0, 0, 0, 0})));
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"config.yaml", "log.txt", "run.prom"}));
  struct stat st {};
  ASSERT_EQ(stat((dir.path() + "/run.prom").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Absent, null or empty: the same output and no file beside config.yaml and log.txt.
TEST_F(MetricsTest, UnsetWritesNothing) {
  KnownRegistry();
  Responder responder(nats_->url());
  RunResult reference = Reference();
  for (std::string setting : {"", "metricsFile: \"\"", "metricsFile: ~"}) {
    TempDir dir;
    Configure(dir, setting);
    RunResult r = testing_support::RunJob(dir.path(), 120s);
    EXPECT_EQ(r.status, 0) << setting;
    EXPECT_EQ(r.out, reference.out) << setting;
    EXPECT_EQ(r.err, "") << setting;
    EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"config.yaml", "log.txt"})) << setting;
  }
}

// A failed request is counted under its error: nobody listening on a server that reports it,
// a service that never answers (one 3-second wait).
TEST_F(MetricsTest, FailedRequestsByError) {
  // One warning: D04 without a save interval, and no probes.
  admin_->Exec("INSERT INTO device (t_sn, t_dev_name, t__state) VALUES ('D04', 'dev-d', 1)");
  struct Case {
    const char* name;
    std::vector<std::string> responder;  // empty: no responder
    std::vector<int> counts;
  };
  const std::vector<Case> cases = {
      {"no responders", {}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0}},
      {"timeout", {"--mode", "never"}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    NatsServer nats;
    std::unique_ptr<Responder> responder;
    if (!c.responder.empty()) responder = std::make_unique<Responder>(nats.url(), c.responder);
    TempDir dir;
    Configure(dir, "metricsFile: run.prom", nats.url());
    Timed t = RunTimed(dir);
    EXPECT_EQ(t.r.status, 0) << c.name;
    EXPECT_EQ(t.r.err, "") << c.name;
    SCOPED_TRACE(c.name);
    ExpectFile(dir.path() + "/run.prom", t, Expected(true, "", Counts(c.counts)));
  }
}

// A stop after the configuration was read leaves run_success 0 and the stage, with standard
// output, standard error and the exit status as without the setting.
TEST_F(MetricsTest, StartupStop) {
  ServersEnv closedDb = env_;
  closedDb.mysql_port = std::to_string(FreePort());
  const std::string closedBus = "127.0.0.1:" + std::to_string(FreePort());
  struct Case {
    const char* stage;
    const ServersEnv& env;
    std::string nats_url;
  };
  const std::vector<Case> cases = {
      {"database", closedDb, nats_->url()},
      {"message bus", env_, closedBus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    TempDir with, without;
    const std::string metrics = "monitoring:\n  metricsFile: run.prom\n";
    with.Write("config.yaml", testing_support::ConfigYaml(c.env, db_, c.nats_url, metrics));
    without.Write("config.yaml", testing_support::ConfigYaml(c.env, db_, c.nats_url));
    RunResult reference = testing_support::RunJob(without.path(), 120s);
    Timed t = RunTimed(with);
    EXPECT_EQ(t.r.status, 2);
    EXPECT_EQ(reference.status, 2);
    EXPECT_EQ(t.r.out, reference.out);
    EXPECT_EQ(t.r.err, reference.err);
    ExpectFile(with.path() + "/run.prom", t, Expected(false, c.stage, Counts(kNothingCounted)));
    EXPECT_EQ(Entries(with.path()),
              (std::vector<std::string>{"config.yaml", "log.txt", "run.prom"}));
  }
}

// SIGTERM (a unit's start limit, a shutdown) or SIGINT while a warning waits for its reply: the
// file says the run did not succeed, with the counts so far, and the job still ends by the
// signal, standard output a prefix of the whole run's in whole lines, standard error empty.
TEST_F(MetricsTest, EndedBySignal) {
  // One warning (D04 has no save interval), which the service never answers.
  admin_->Exec("INSERT INTO device (t_sn, t_dev_name, t__state) VALUES ('D04', 'dev-d', 1)");
  Responder responder(nats_->url(), {"--mode", "never"});
  RunResult reference = Reference();
  ASSERT_EQ(reference.status, 0) << reference.err;
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    const size_t received = responder.Payloads().size();
    TempDir dir;
    Configure(dir, "metricsFile: run.prom");
    Timed t;
    t.before = WallClock();
    Child job({testing_support::JobPath()}, dir.path());
    // The request has arrived and waits its 3 s for a reply that never comes.
    ASSERT_TRUE(Eventually([&] { return responder.Payloads().size() > received; }, 60s));
    ASSERT_EQ(kill(job.pid(), sig), 0);
    t.r = job.Wait(60s);
    t.after = WallClock();
    EXPECT_EQ(t.r.status, 128 + sig);
    EXPECT_EQ(t.r.err, "");
    EXPECT_TRUE(t.r.out.ends_with('\n')) << t.r.out;
    EXPECT_TRUE(reference.out.starts_with(t.r.out)) << t.r.out;
    // The warning is raised; its request, still waiting, is counted only once it has ended.
    ExpectFile(
        dir.path() + "/run.prom", t,
        Expected(false, "terminated", Counts({1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0})));
    EXPECT_EQ(Entries(dir.path()),
              (std::vector<std::string>{"config.yaml", "log.txt", "run.prom"}));
  }
}

// SIGTERM whatever standard output does and whenever it comes: with standard output a pipe
// whose reader has stopped reading (the job is stuck writing a line), the job still ends at once
// by the signal with the file saying so; and a signal that comes as the run ends leaves an exit
// status and a file that agree (0 and success, or the signal and terminated), never a mix.
TEST_F(MetricsTest, SignalEndsTheRunPromptlyAndAgreesWithTheFile) {
  // 3,000 devices with a save interval: well over a pipe's 64 KiB of output.
  std::string devices, parameters;
  for (int i = 0; i < 3000; ++i) {
    std::string sn(1, 'S');
    sn += std::to_string(10000 + i);
    if (i > 0) {
      devices.append(", ");
      parameters.append(", ");
    }
    devices.append("('").append(sn).append("', 'dev', 1)");
    parameters.append("('").append(sn).append("', 'r', '60', NOW())");
  }
  admin_->Exec("INSERT INTO device (t_sn, t_dev_name, t__state) VALUES " + devices + ";" +
               "INSERT INTO device_parameter (t_sn, t_name, t_save_t, update_time) VALUES " +
               parameters);
  {
    SCOPED_TRACE("standard output a pipe whose reader has stopped");
    TempDir dir;
    Configure(dir, "metricsFile: run.prom");
    const std::string fifo = dir.path() + "/out.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened for reading and never read: the job's writes stop once the pipe is full.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Child job({"/bin/sh", "-c", "exec \"$0\" >\"$1\"", testing_support::JobPath(), fifo},
              dir.path());
    auto pipe_full = [&] {
      int queued = 0;
      return ::ioctl(reader, FIONREAD, &queued) == 0 && queued >= 60 * 1024;
    };
    ASSERT_TRUE(Eventually(pipe_full, 60s));
    std::this_thread::sleep_for(200ms);  // the next write is stuck
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(job.pid(), SIGTERM), 0);
    RunResult r = job.Wait(60s);
    const double took = testing_support::SecondsSince(t0);
    ::close(reader);
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_LT(took, 5.0) << "the job took " << took << " s to end";
    const std::string file = ReadFile(dir.path() + "/run.prom");
    EXPECT_NE(file.find("equipment_monitoring_run_success 0\n"), std::string::npos) << file;
    EXPECT_NE(file.find("stage=\"terminated\"} 1\n"), std::string::npos) << file;
  }
  // The job's last line is printed just before the file is written and the run ends: a signal
  // sent when it is seen lands about then, a little earlier or later from one run to the next.
  for (int run = 0; run < 12; ++run) {
    SCOPED_TRACE("signal as the run ends, run " + std::to_string(run));
    TempDir dir;
    Configure(dir, "metricsFile: run.prom");
    Child job({testing_support::JobPath()}, dir.path());
    ASSERT_TRUE(job.WaitForOutput("查询得到设备任务：", 1, 60s)) << job.Out();
    if (run % 3 == 1) std::this_thread::sleep_for(std::chrono::microseconds(200 * run));
    kill(job.pid(), SIGTERM);
    RunResult r = job.Wait(60s);
    const std::string file = ReadFile(dir.path() + "/run.prom");
    if (r.status == 0) {
      EXPECT_NE(file.find("equipment_monitoring_run_success 1\n"), std::string::npos) << file;
    } else {
      EXPECT_EQ(r.status, 128 + SIGTERM);
      EXPECT_NE(file.find("equipment_monitoring_run_success 0\n"), std::string::npos) << file;
      EXPECT_NE(file.find("stage=\"terminated\"} 1\n"), std::string::npos) << file;
    }
  }
}

// A configuration file that cannot be used gives no path to write to.
TEST(MetricsStopTest, StopAtTheConfigurationFileLeavesNoFile) {
  TempDir dir;
  dir.Write("config.yaml", "monitoring:\n  metricsFile: run.prom\n  metricsFile: again.prom\n");
  RunResult r = testing_support::RunJob(dir.path(), 60s);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("panic: While parsing config: ")) << r.err;
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"config.yaml", "log.txt"}));
}

// The old file is replaced, not rewritten: a reader that opened it before the run still reads
// it whole, the path holds the new file, and no temporary file is left.
TEST_F(MetricsTest, ReplacesTheOldFileWhole) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() + "/textfile");
  const std::string path = dir.path() + "/textfile/em.prom";
  Configure(dir, "metricsFile: textfile/em.prom");
  const std::string old = "equipment_monitoring_run_success 1\n";
  {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(old.c_str(), f);
    std::fclose(f);
  }
  FILE* reader = std::fopen(path.c_str(), "r");
  ASSERT_NE(reader, nullptr);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  // No responder: the run completes with nothing to warn about.
  Timed t = RunTimed(dir);
  EXPECT_EQ(t.r.status, 0) << t.r.err;

  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, reader);
  std::fclose(reader);
  EXPECT_EQ(std::string(buf, n), old);
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  ExpectFile(path, t, Expected(true, "", Counts(kNothingCounted)));
  EXPECT_EQ(Entries(dir.path() + "/textfile"), (std::vector<std::string>{"em.prom"}));

  // A second run replaces the first run's file the same way.
  Timed again = RunTimed(dir);
  EXPECT_EQ(again.r.status, 0) << again.r.err;
  ExpectFile(path, again, Expected(true, "", Counts(kNothingCounted)));
  EXPECT_EQ(Entries(dir.path() + "/textfile"), (std::vector<std::string>{"em.prom"}));
}

// A file that cannot be written is one line on standard error; output and exit status stay, in a
// completed run and after a start-up stop, and nothing is left behind.
TEST_F(MetricsTest, UnwritablePath) {
  RunResult reference = Reference();
  ASSERT_EQ(reference.status, 0) << reference.err;
  ServersEnv closedDb = env_;
  closedDb.mysql_port = std::to_string(FreePort());
  struct Case {
    const char* name;
    std::string setting;  // relative to the run's directory
    std::string reason;
  };
  const std::vector<Case> cases = {
      // Root may write anywhere; a path through a regular file fails for everyone.
      {"parent is a file", "plain/run.prom", "create a temporary file: not a directory"},
      {"parent is missing", "missing/run.prom",
       "create a temporary file: no such file or directory"},
      {"path is a directory", "dir", "rename: is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool stop : {false, true}) {
      TempDir dir;
      dir.Write("plain", "");
      std::filesystem::create_directory(dir.path() + "/dir");
      std::string monitoring = kMonitoring + "  metricsFile: " + c.setting + "\n";
      dir.Write("config.yaml",
                testing_support::ConfigYaml(stop ? closedDb : env_, db_, nats_->url(), monitoring));
      RunResult r = testing_support::RunJob(dir.path(), 120s);
      const std::string line = "metrics file \"" + c.setting + "\" not written: " + c.reason + "\n";
      if (stop) {
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        ASSERT_TRUE(r.err.ends_with(line)) << r.err;
        EXPECT_EQ(r.err.substr(0, 7), "panic: ");
        EXPECT_EQ(Lines(r.err.substr(0, r.err.size() - line.size())).back(),
                  "start-up stopped at stage: database");
      } else {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, reference.out);
        EXPECT_EQ(r.err, line);
      }
      EXPECT_EQ(Entries(dir.path()),
                (std::vector<std::string>{"config.yaml", "dir", "log.txt", "plain"}));
      EXPECT_TRUE(std::filesystem::is_empty(dir.path() + "/dir"));
    }
  }
}

#ifdef EM_NODE_EXPORTER_PATH
// The node exporter's textfile collector reads the file without an error. Built only where the
// build found a node exporter (tests/CMakeLists.txt).
TEST_F(MetricsTest, NodeExporterReadsTheFile) {
  const std::string exporter = EM_NODE_EXPORTER_PATH;
  KnownRegistry();
  Responder responder(nats_->url());
  TempDir dir;
  std::filesystem::create_directory(dir.path() + "/textfile");
  Configure(dir, "metricsFile: textfile/em.prom");
  RunResult r = testing_support::RunJob(dir.path(), 120s);
  ASSERT_EQ(r.status, 0) << r.err;

  int port = FreePort();
  Background node({exporter, "--web.listen-address=127.0.0.1:" + std::to_string(port),
                   "--collector.disable-defaults", "--collector.textfile",
                   "--collector.textfile.directory=" + dir.path() + "/textfile"},
                  dir.path() + "/exporter.log");
  ASSERT_TRUE(testing_support::WaitForPort(port, 60s)) << ReadFile(dir.path() + "/exporter.log");
  std::vector<std::string> lines = Lines(HttpGet(port, "/metrics"));
  auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has("node_textfile_scrape_error 0")) << ReadFile(dir.path() + "/exporter.log");
  for (const char* sample : {
           "equipment_monitoring_run_success 1",
           "equipment_monitoring_devices 3",
           "equipment_monitoring_windows 2",
           "equipment_monitoring_last_run_readings 5",
           "equipment_monitoring_last_run_query_errors 1",
           "equipment_monitoring_last_run_warnings{kind=\"save_interval\"} 1",
           "equipment_monitoring_last_run_warning_requests_failed{error=\"timeout\"} 0",
       })
    EXPECT_TRUE(has(sample)) << sample;
  size_t ours = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("equipment_monitoring_");
  });
  EXPECT_EQ(ours, 18u);  // every sample of a completed run
}
#endif

TEST(MetricsFormatTest, LabelValueEscaping) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"database", "database"},
      {"message bus", "message bus"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines"},
      {"tab\tstays", "tab\tstays"},
      {"数据库", "数据库"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(service::EscapeLabelValue(in), want) << in;
}

// The linter accepts the text of every outcome, with counts in every series.
TEST(MetricsFormatTest, PromtoolAcceptsEveryOutcome) {
#ifndef EM_PROMTOOL_PATH
  GTEST_SKIP() << "no promtool found by the build (Debian package prometheus)";
#else
  base::RunCounters counts;
  counts.devices = 3;
  counts.readings = 12;
  counts.queryErrors = 1;
  counts.warnings[0] = 2;
  counts.failedRequests[1] = 1;
  const std::vector<std::pair<bool, std::string>> outcomes = {
      {true, ""}, {false, "database"}, {false, "message bus"}, {false, "terminated"}};
  for (const auto& [success, stage] : outcomes) {
    SCOPED_TRACE(stage);
    service::RunOutcome o;
    o.endTime = 1682928000.5;
    o.duration = 12.25;
    o.success = success;
    o.failedStage = stage;
    ExpectPromtoolAccepts(service::FormatMetrics(o, counts));
  }
  // With a run state, used or not.
  counts.warningsOwed = 2;
  counts.warningsResent = 1;
  for (int state : {1, 0}) {
    counts.state = state;
    service::RunOutcome o;
    o.success = true;
    const std::string text = service::FormatMetrics(o, counts);
    EXPECT_NE(text.find("equipment_monitoring_state_ok " + std::to_string(state) + "\n"),
              std::string::npos);
    ExpectPromtoolAccepts(text);
  }
#endif
}

TEST(MetricsFormatTest, StopStageIsEscapedInItsSample) {
  service::RunOutcome o;
  o.endTime = 1682928000.5;
  o.duration = 0.25;
  o.failedStage = "say \"hi\"\\";
  base::RunCounters counts;
  std::string text = service::FormatMetrics(o, counts);
  EXPECT_NE(text.find("equipment_monitoring_last_run_timestamp_seconds 1682928000.500\n"),
            std::string::npos);
  EXPECT_NE(text.find("equipment_monitoring_run_duration_seconds 0.250000\n"), std::string::npos);
  EXPECT_NE(
      text.find("equipment_monitoring_startup_failed_stage{stage=\"say \\\"hi\\\"\\\\\"} 1\n"),
      std::string::npos)
      << text;
}

// An instance's part of the fleet is the first label of every sample, so that several files on
// one host hold distinct series.
TEST(MetricsFormatTest, ShardLabelsEverySample) {
  service::RunOutcome o;
  o.endTime = 1682928000.5;
  o.duration = 0.25;
  o.success = false;
  o.failedStage = "database";
  o.shard = "2/4";
  base::RunCounters counts;
  counts.devices = 7;
  std::string text = service::FormatMetrics(o, counts);
  for (const char* sample : {
           "equipment_monitoring_last_run_timestamp_seconds{shard=\"2/4\"} 1682928000.500\n",
           "equipment_monitoring_startup_failed_stage{shard=\"2/4\",stage=\"database\"} 1\n",
           "equipment_monitoring_devices{shard=\"2/4\"} 7\n",
           "equipment_monitoring_last_run_warnings{shard=\"2/4\",kind=\"gap\"} 0\n",
       })
    EXPECT_NE(text.find(sample), std::string::npos) << sample << text;
  size_t samples = 0, labelled = 0;
  for (const std::string& line : Lines(text)) {
    if (line.empty() || line[0] == '#') continue;
    ++samples;
    if (line.find("{shard=\"2/4\"") != std::string::npos) ++labelled;
  }
  EXPECT_EQ(labelled, samples);
  // Without a part, the text is the one of a whole-fleet instance.
  o.shard.clear();
  EXPECT_EQ(service::FormatMetrics(o, counts).find("shard="), std::string::npos);
}

}  // namespace
