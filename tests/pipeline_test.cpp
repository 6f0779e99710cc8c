// The run with its warnings sent on their own thread while the database side reads on: standard
// output stays in the order of a run that waits for every warning, against a slow warning
// service too; requests go out one at a time in that order, stamped when sent; a run stopped
// part-way has printed a prefix of the whole; failures of either server print in their places;
// and `now` is read only after the parameter stage's warnings are answered.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "support/faults.h"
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
using testing_support::Eventually;
using testing_support::ExpectCleanExit;
using testing_support::GapWarning;
using testing_support::Header;
using testing_support::HumidityWarning;
using testing_support::JobPath;
using testing_support::Lines;
using testing_support::NatsServer;
using testing_support::Responder;
using testing_support::RunResult;
using testing_support::ServersEnv;
using testing_support::SqlAdmin;
using testing_support::Statement;
using testing_support::Summary;
using testing_support::TempDir;
using testing_support::TemperatureWarning;

const char* const kMonitoring =
    "monitoring:\n  temperature: 2\n  humidity: 5\n  equipmentHour: 1000000\n";
const auto kRunLimit = seconds(120);
const std::string kStart = "2023-05-01 08:00:00";
const std::string kEnd = "2023-05-01 09:00:00";

// A time of the task's day.
std::string At(const std::string& time) { return "2023-05-01 " + time; }

// The outcome line of a warning answered. No other line of the fixture's output reads so.
const std::string kAnswered = "AddWarning : ok";

// Device `sn` named `room`, with probe 1 "p1", save interval 60 and one task from `start` to
// `end`, and its data table, empty.
void OneTaskDevice(SqlAdmin& admin, const std::string& sn, const std::string& room,
                   const std::string& start, const std::string& end) {
  admin.Exec("INSERT INTO device (t_sn, t_dev_name) VALUES ('" + sn + "', '" + room + "');" +
             "INSERT INTO device_sensor (t_sn, t_id, t_name) VALUES ('" + sn + "', '1', 'p1');" +
             "INSERT INTO device_parameter (t_sn, t_name, t_save_t, update_time) VALUES ('" + sn +
             "', '" + room + "', '60', NOW());" +
             "INSERT INTO device_task (t_sn, t__ut_start, t__ut_end) VALUES ('" + sn + "', '" +
             start + "', '" + end + "')");
  testing_support::CreateDataTable(admin, sn);
}

// Four devices, probes named p1 and p2, save interval 60, one task each over kStart..kEnd:
// D1 raises three warnings over its two probes, D2 has no data table (a failing statement),
// D3 none (its data table is a view that sleeps half a second per row, so that its query can be
// seen running), D4 one. Returns the expected output of a run whose warnings are all answered,
// and the texts of the warnings in order.
std::vector<std::string> Fixture(SqlAdmin& admin, const std::string& db,
                                 std::vector<std::string>* remarks) {
  admin.Exec(testing_support::kMonitoringSchema);
  admin.Exec(
      "INSERT INTO device (t_sn, t_dev_name) VALUES "
      "('D1', 'Room-1'), ('D2', 'Room-2'), ('D3', 'Room-3'), ('D4', 'Room-4');"
      "INSERT INTO device_sensor (t_sn, t_id, t_name) VALUES "
      "('D1', '1', 'p1'), ('D1', '2', 'p2'), ('D2', '1', 'p1'), ('D3', '1', 'p1'), "
      "('D4', '1', 'p1');"
      "INSERT INTO device_parameter (t_sn, t_name, t_save_t, update_time) VALUES "
      "('D1', 'Room-1', '60', NOW()), ('D2', 'Room-2', '60', NOW()), "
      "('D3', 'Room-3', '60', NOW()), ('D4', 'Room-4', '60', NOW());"
      "INSERT INTO device_task (t_sn, t__ut_start, t__ut_end) VALUES "
      "('D1', '" +
      kStart + "', '" + kEnd + "'), ('D2', '" + kStart + "', '" + kEnd +
      "'), "
      "('D3', '" +
      kStart + "', '" + kEnd + "'), ('D4', '" + kStart + "', '" + kEnd + "')");
  testing_support::CreateDataTable(admin, "D1");
  testing_support::CreateDataTable(admin, "D4");
  admin.Exec(
      "INSERT INTO z_device_data_D1 (t_id, t_t, t_rh, t_time) VALUES "
      "(1, 20.0, 50, '2023-05-01 08:00:00'), (1, 23.0, 50, '2023-05-01 08:01:00'), "
      "(1, 23.5, 50, '2023-05-01 08:04:00'), "
      "(2, 20.0, 50, '2023-05-01 08:00:00'), (2, 20.0, 56, '2023-05-01 08:01:00');"
      "INSERT INTO z_device_data_D4 (t_id, t_t, t_rh, t_time) VALUES "
      "(1, 20.0, 50, '2023-05-01 08:00:00'), (1, 25.0, 50, '2023-05-01 08:01:00');"
      "CREATE TABLE d3_rows (t_id INT, t_t DOUBLE, t_rh DOUBLE, t_time DATETIME);"
      "INSERT INTO d3_rows VALUES "
      "(1, 20.0, 50, '2023-05-01 08:00:00'), (1, 20.5, 50, '2023-05-01 08:01:00');"
      "CREATE VIEW z_device_data_D3 AS SELECT t_id, t_t, t_rh, t_time FROM d3_rows "
      "WHERE SLEEP(0.5) = 0");
  const std::string task = "[[" + kStart + " " + kEnd + "]]";
  *remarks = {
      GapWarning("D1", "1", At("08:01:00"), At("08:04:00"), 120, 60, 2),
      TemperatureWarning("D1", "1", At("08:00:00"), At("08:01:00"), "3.00"),
      HumidityWarning("D1", "2", At("08:00:00"), At("08:01:00"), "6.00"),
      TemperatureWarning("D4", "1", At("08:00:00"), At("08:01:00"), "5.00"),
  };
  const auto& w = *remarks;
  return AfterStartup({
      "查询得到设备： [{D1 Room-1 0 [] []} {D2 Room-2 0 [] []} {D3 Room-3 0 [] []} "
      "{D4 Room-4 0 [] []}]",
      "查询得到设备探头： [{D1 Room-1 0 [[1 p1] [2 p2]] []} {D2 Room-2 0 [[1 p1]] []} "
      "{D3 Room-3 0 [[1 p1]] []} {D4 Room-4 0 [[1 p1]] []}]",
      "设备： D1 保存时间： 60",
      "设备： D2 保存时间： 60",
      "设备： D3 保存时间： 60",
      "设备： D4 保存时间： 60",
      "查询得到设备任务： [{D1 Room-1 60 [[1 p1] [2 p2]] " + task + "} {D2 Room-2 60 [[1 p1]] " +
          task + "} {D3 Room-3 60 [[1 p1]] " + task + "} {D4 Room-4 60 [[1 p1]] " + task + "}]",
      Statement("D1", "1", kStart, kEnd),
      Header("D1", "1", kStart, kEnd),
      Summary("D1", 3, 60, 60),
      kAnswered,
      "D1 Room-1 " + w[0],
      kAnswered,
      "D1 Room-1 " + w[1],
      Statement("D1", "2", kStart, kEnd),
      Header("D1", "2", kStart, kEnd),
      Summary("D1", 2, 60, 60),
      kAnswered,
      "D1 Room-1 " + w[2],
      Statement("D2", "1", kStart, kEnd),
      testing_support::NoDataTable(db, "D2"),
      Header("D2", "1", kStart, kEnd),
      Summary("D2", 0, 60, 60),
      Statement("D3", "1", kStart, kEnd),
      Header("D3", "1", kStart, kEnd),
      Summary("D3", 2, 60, 60),
      Statement("D4", "1", kStart, kEnd),
      Header("D4", "1", kStart, kEnd),
      Summary("D4", 2, 60, 60),
      kAnswered,
      "D4 Room-4 " + w[3],
  });
}

// The expected lines as one text.
std::string Text(const std::vector<std::string>& expected) {
  std::string out;
  for (const auto& l : expected) out += l + "\n";
  return out;
}

// Whether the job's query of D3's data is under way.
bool QueryingD3(SqlAdmin& admin, const std::string& db) {
  return admin.Scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + db +
                      "' AND INFO LIKE '%z_device_data_D3%' AND ID <> CONNECTION_ID()") != "0";
}

// A service that answers at once, one that takes its time while the database side runs far
// ahead, and a bus server stopped while warnings wait: the same output, line for line, with
// each warning's outcome in its place.
TEST(PipelineTest, OutputKeepsTheSequentialOrderWhateverTheWarningServiceDoes) {
  EM_REQUIRE_SERVERS(env);
  const struct {
    const char* name;
    int delay_ms;
    bool stop_bus;
  } cases[] = {
      {"prompt service", 0, false},
      {"slow service", 1000, false},
      {"bus stopped while warnings wait", 1000, true},
  };
  SqlAdmin admin(env);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = admin.CreateDatabase("pipe");
    std::vector<std::string> remarks;
    const auto expected = Fixture(admin, db, &remarks);
    TempDir dir;
    NatsServer nats;
    Responder responder(nats.url(), {"--delay-ms", std::to_string(c.delay_ms)});
    dir.Write("config.yaml", ConfigYaml(env, db, nats.url(), kMonitoring));

    Child job({JobPath()}, dir.path());
    if (c.delay_ms > 0) {
      // D3's query comes after D1's three warnings; it runs (for about a second) while they are
      // still unanswered: the third goes out two delays after the first.
      ASSERT_TRUE(Eventually([&] { return QueryingD3(admin, db); }, seconds(60))) << job.Out();
      EXPECT_LT(responder.Payloads().size(), 3u);
      if (c.stop_bus) nats.Stop();
    }
    auto r = job.Wait(kRunLimit);
    ExpectCleanExit(r);

    if (!c.stop_bus) {
      EXPECT_EQ(r.out, Text(expected));
      auto got = responder.Warnings();
      ASSERT_EQ(got.size(), remarks.size());
      int64_t previous = -1;
      for (size_t i = 0; i < got.size(); ++i) {
        const testing_support::DecodedWarning& w = got[i];
        EXPECT_EQ(w.T_Remark, remarks[i]) << "request " << i;
        ASSERT_TRUE(w.T_Ut_is_timestamp);
        // One request at a time, stamped when sent: the next goes out only after the previous
        // one's reply, which the service held back for delay_ms.
        const int64_t sent = int64_t{w.T_Ut.tv_sec} * 1000000000 + w.T_Ut.tv_nsec;
        if (previous >= 0) {
          EXPECT_GE(sent - previous, int64_t{c.delay_ms} * 1000000) << "request " << i;
        }
        previous = sent;
      }
      continue;
    }
    // The outcomes after the stop are failures; every other line is where it always is.
    auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), expected.size()) << r.out;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (expected[i] != kAnswered) {
        EXPECT_EQ(lines[i], expected[i]) << "line " << i;
      } else {
        EXPECT_TRUE(lines[i] == "AddWarning : ok" || lines[i] == "nats: timeout" ||
                    lines[i] == "nats: connection closed")
            << "line " << i << ": " << lines[i];
      }
    }
    EXPECT_NE(lines[lines.size() - 2], "AddWarning : ok");
  }
}

// A payload with the bytes of its T_Ut value (the time of sending, which differs from run to run)
// replaced by "<T_Ut>"; every other byte as it came.
std::string WithoutSendTime(const std::string& payload) {
  const std::string key = "\xa4T_Ut";
  const size_t at = payload.find(key);
  if (at == std::string::npos) return payload;
  const size_t value = at + key.size();
  if (value >= payload.size()) return payload;
  size_t length = 0;
  switch (static_cast<unsigned char>(payload[value])) {
    case 0xd6:
      length = 6;
      break;
    case 0xd7:
      length = 10;
      break;
    case 0xc7:
      length = 15;
      break;
    default:
      return payload;
  }
  return payload.substr(0, value) + "<T_Ut>" + payload.substr(value + length);
}

// config.yaml for the test servers with `connections` database connections and up to
// `inFlight` warning requests at once.
std::string LaneConfig(const ServersEnv& env, const std::string& db, const std::string& nats_url,
                       int connections, int inFlight) {
  std::string yaml = ConfigYaml(env, db, nats_url,
                                "  maxInFlight: " + std::to_string(inFlight) + "\n" + kMonitoring);
  const std::string head = "datasource:\n";
  return head + "  connections: " + std::to_string(connections) + "\n" +
         yaml.substr(yaml.find(head) + head.size());
}

// Several database connections (P) and up to K requests waiting at once: the same standard
// output and the same records at the service, byte for byte but the time of sending, as one
// connection and one request at a time. The fixture has a device with 120 warnings besides, so
// that the window of requests grows, and 12 more devices with one window each, so that every
// lane has several devices.
TEST(PipelineTest, LanesAndRequestsInFlightChangeNoOutput) {
  EM_REQUIRE_SERVERS(env);
  SqlAdmin admin(env);
  const std::string db = admin.CreateDatabase("pipe_pk");
  std::vector<std::string> remarks;
  Fixture(admin, db, &remarks);
  OneTaskDevice(admin, "D5", "Room-5", kStart, kEnd);
  admin.Exec(
      "INSERT INTO z_device_data_D5 (t_id, t_t, t_rh, t_time) "
      "SELECT 1, 3 * seq, 50, TIMESTAMP'2023-05-01 08:00:00' + INTERVAL seq SECOND "
      "FROM seq_0_to_120");
  // E01..E12: E03 without a parameter row (a warning in the parameter stage), E07 with a probe
  // without an id (passed over: no window), and every other one with one rise.
  for (int i = 1; i <= 12; ++i) {
    const std::string sn = (i < 10 ? "E0" : "E") + std::to_string(i);
    admin.Exec("INSERT INTO device (t_sn, t_dev_name) VALUES ('" + sn + "', 'Dev');" +
               "INSERT INTO device_sensor (t_sn, t_id, t_name) VALUES ('" + sn + "', " +
               (i == 7 ? "NULL" : "'1'") + ", 'p');" +
               (i == 3 ? std::string()
                       : "INSERT INTO device_parameter (t_sn, t_name, t_save_t) VALUES ('" + sn +
                             "', 'Room', '60');") +
               "INSERT INTO device_task (t_sn, t__ut_start, t__ut_end) VALUES ('" + sn + "', '" +
               kStart + "', '" + kEnd + "')");
    testing_support::CreateDataTable(admin, sn);
    admin.Exec("INSERT INTO " + testing_support::DataTableSql(sn) +
               " (t_id, t_t, t_rh, t_time) VALUES (1, 20, 50, '2023-05-01 08:00:00'), "
               "(1, 24, 50, '2023-05-01 08:00:30')");
  }
  const size_t kWarnings = remarks.size() + 120 + 11 + 1;
  NatsServer nats;
  Responder responder(nats.url());
  std::string first_out;
  std::vector<std::string> first_records;
  const struct { int connections, inFlight; } cases[] = {{1, 1}, {4, 1}, {1, 16}, {4, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE("P=" + std::to_string(c.connections) + " K=" + std::to_string(c.inFlight));
    TempDir dir;
    dir.Write("config.yaml", LaneConfig(env, db, nats.url(), c.connections, c.inFlight));
    const size_t before = responder.Payloads().size();
    auto r = testing_support::RunJob(dir.path(), kRunLimit);
    ExpectCleanExit(r);
    auto payloads = responder.Payloads();
    std::vector<std::string> records;
    for (size_t i = before; i < payloads.size(); ++i)
      records.push_back(WithoutSendTime(payloads[i]));
    ASSERT_EQ(records.size(), kWarnings) << r.out;
    if (first_out.empty()) {
      size_t answered = 0;
      for (const std::string& line : Lines(r.out)) answered += line == kAnswered;
      EXPECT_EQ(answered, records.size());
      first_out = r.out;
      first_records = records;
      continue;
    }
    EXPECT_EQ(r.out, first_out);
    EXPECT_EQ(records, first_records);
  }
}

// A service that answers one request after another, taking 1 s over each, never has more than
// one request of the job waiting with K = 16: the replies are slower than a tenth of the limit,
// so each request goes out after the reply to the one before, and every outcome is the one of
// K = 1 (all answered, none timed out).
TEST(PipelineTest, SequentialServiceGetsOneRequestAtATime) {
  EM_REQUIRE_SERVERS(env);
  SqlAdmin admin(env);
  const std::string db = admin.CreateDatabase("pipe_seq");
  std::vector<std::string> remarks;
  const auto expected = Fixture(admin, db, &remarks);
  NatsServer nats;
  Responder responder(nats.url(), {"--delay-ms", "1000"});
  TempDir dir;
  dir.Write("config.yaml", LaneConfig(env, db, nats.url(), 1, 16));
  auto r = testing_support::RunJob(dir.path(), kRunLimit);
  ExpectCleanExit(r);
  EXPECT_EQ(r.out, Text(expected));
  auto got = responder.Warnings();
  ASSERT_EQ(got.size(), remarks.size());
  int64_t previous = -1;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].T_Remark, remarks[i]) << "request " << i;
    ASSERT_TRUE(got[i].T_Ut_is_timestamp);
    const int64_t sent = int64_t{got[i].T_Ut.tv_sec} * 1000000000 + got[i].T_Ut.tv_nsec;
    if (previous >= 0) {
      EXPECT_GE(sent - previous, int64_t{1000000000}) << "request " << i;
    }
    previous = sent;
  }
}

// Stopped by a signal part-way, the job has printed a prefix of its whole output, in whole lines,
// although the database side had already gone further.
TEST(PipelineTest, RunStoppedPartWayHasPrintedAPrefix) {
  EM_REQUIRE_SERVERS(env);
  SqlAdmin admin(env);
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    const std::string db = admin.CreateDatabase("pipe_stop");
    std::vector<std::string> remarks;
    const std::string whole = Text(Fixture(admin, db, &remarks));
    TempDir dir;
    NatsServer nats;
    Responder responder(nats.url(), {"--delay-ms", "500"});
    dir.Write("config.yaml", ConfigYaml(env, db, nats.url(), kMonitoring));

    Child job({JobPath()}, dir.path());
    // The second request goes out once the first one's lines are printed.
    ASSERT_TRUE(Eventually([&] { return responder.Payloads().size() >= 2; }, seconds(60)));
    kill(job.pid(), sig);
    auto r = job.Wait(kRunLimit);
    EXPECT_EQ(r.status, 128 + sig);
    EXPECT_LT(r.out.size(), whole.size());
    EXPECT_EQ(whole.substr(0, r.out.size()), r.out);
    EXPECT_TRUE(r.out.empty() || r.out.back() == '\n') << r.out;
    EXPECT_NE(r.out.find("AddWarning : ok\n"), std::string::npos) << r.out;
  }
}

// `now`, which ends the default window, is read after the parameter stage's warnings have been
// answered: the service takes 1.5 s over the one warning of P1.
TEST(PipelineTest, ReferenceTimeIsReadAfterTheParameterWarnings) {
  EM_REQUIRE_SERVERS(env);
  SqlAdmin admin(env);
  const std::string db = admin.CreateDatabase("pipe_now");
  admin.Exec(testing_support::kMonitoringSchema);
  admin.Exec(
      "INSERT INTO device (t_sn, t_dev_name) VALUES ('P1', 'one'), ('P2', 'two');"
      "INSERT INTO device_sensor (t_sn, t_id, t_name) VALUES ('P2', '1', 'p1');"
      "INSERT INTO device_parameter (t_sn, t_name, t_save_t, update_time) VALUES "
      "('P2', 'two', '60', NOW())");
  testing_support::CreateDataTable(admin, "P2");
  TempDir dir;
  NatsServer nats;
  Responder responder(nats.url(), {"--delay-ms", "1500"});
  dir.Write("config.yaml", ConfigYaml(env, db, nats.url(), "monitoring:\n  equipmentHour: 1\n"));

  const time_t before = std::time(nullptr);
  auto r = testing_support::RunJob(dir.path(), kRunLimit);
  ExpectCleanExit(r);
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 10u) << r.out;
  EXPECT_EQ(lines[4], "AddWarning : ok");
  EXPECT_EQ(lines[5], "P1 <nil> 设备保存时间未设置！");
  const std::string prefix = "设备sn： P2 - 1  任务时间： ";
  ASSERT_EQ(lines[8].rfind(prefix, 0), 0u) << lines[8];
  const std::string now = lines[8].substr(lines[8].size() - 19);
  // The reply came at least 1.5 s after `before`; the clock read after it shows a later second.
  struct tm tm {};
  const time_t earliest = before + 1;
  localtime_r(&earliest, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_GE(now, std::string(buf)) << r.out;
}

}  // namespace

namespace back_pressure {

// One window of kReadings readings of probe 1 of B1, a minute apart from 2020-01-01 00:00:00:
// all 20 degrees but the newest 2 * kWarnings, which alternate 20 and 30, so that the rows that
// come first (newest first) raise kWarnings temperature warnings, more than the dispatch queue
// holds. The result (about 84 MB on the wire) is larger than any socket buffers: a server whose
// client stops reading has to wait on its write.
constexpr int64_t kReadings = 2000000;
constexpr int64_t kWarnings = 6000;
const std::string kTaskStart = "2020-01-01 00:00:00";
const std::string kTaskEnd = "2099-01-01 00:00:00";
constexpr int64_t kTaskMinutes = 41551200;  // from kTaskStart to kTaskEnd

std::string MinuteText(int64_t seq) {
  time_t t = static_cast<time_t>(1577836800 + seq * 60);  // 2020-01-01 00:00:00 UTC
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void LargeWindow(SqlAdmin& admin) {
  admin.Exec(testing_support::kMonitoringSchema);
  OneTaskDevice(admin, "B1", "Room-1", kTaskStart, kTaskEnd);
  const std::string first = std::to_string(kReadings - 2 * kWarnings);
  admin.Exec(
      "INSERT INTO z_device_data_B1 (t_id, t_t, t_rh, t_time) "
      "SELECT 1, IF(seq >= " +
      first +
      " AND seq % 2 = 1, 30, 20), 50, '2020-01-01 00:00:00' + INTERVAL seq MINUTE "
      "FROM seq_0_to_" +
      std::to_string(kReadings - 1));
}

// Checks the output of a run over LargeWindow(): every line in its place, the summary counting
// every reading, and each warning's outcome one of `outcomes`.
void ExpectWholeWindow(const std::string& out, const std::vector<std::string>& outcomes) {
  // Views, not copies: with 128 KiB replies the output is about 800 MB.
  const auto lines = testing_support::LineViews(out);
  const std::vector<std::string> head = AfterStartup({
      "查询得到设备： [{B1 Room-1 0 [] []}]",
      "查询得到设备探头： [{B1 Room-1 0 [[1 p1]] []}]",
      "设备： B1 保存时间： 60",
      "查询得到设备任务： [{B1 Room-1 60 [[1 p1]] [[" + kTaskStart + " " + kTaskEnd + "]]}]",
      Statement("B1", "1", kTaskStart, kTaskEnd),
      Header("B1", "1", kTaskStart, kTaskEnd),
      Summary("B1", kReadings, kTaskMinutes, 60),
  });
  ASSERT_EQ(lines.size(), head.size() + 2 * kWarnings) << out.substr(0, 2000);
  for (size_t i = 0; i < head.size(); ++i) EXPECT_EQ(lines[i], head[i]) << "line " << i;
  int64_t wrong = 0;
  for (int64_t k = 0; k < kWarnings; ++k) {
    const int64_t later = kReadings - 1 - 2 * k;
    const std::string_view outcome = lines[head.size() + 2 * k];
    const std::string_view line = lines[head.size() + 2 * k + 1];
    const bool known = std::find(outcomes.begin(), outcomes.end(), outcome) != outcomes.end();
    const bool right = line == "B1 Room-1 " + TemperatureWarning("B1", "1", MinuteText(later - 1),
                                                                 MinuteText(later), "10.00");
    if (!known || !right) {
      if (++wrong <= 5) ADD_FAILURE() << "warning " << k << ": " << outcome << " / " << line;
    }
  }
  EXPECT_EQ(wrong, 0);
}

// The environment of the job runs whose peak memory is compared. Under AddressSanitizer freed
// memory waits in a quarantine before it is used again, so replies long written out would still
// count towards the peak: those runs go without one.
std::vector<std::string> MeasuredJobEnv() {
#if defined(__SANITIZE_ADDRESS__)
  const std::string options = testing_support::Env("ASAN_OPTIONS");
  return {"ASAN_OPTIONS=" + options + (options.empty() ? "" : ":") + "quarantine_size_mb=0"};
#else
  return {};
#endif
}

// The reply payload of a responder started with {"--reply-bytes", N}: "x" repeated.
const char* const kLargeReplyBytes = "131072";

}  // namespace back_pressure

// A warning service stalled while a window larger than the warning queue streams: the rows are
// still read at the database's pace (the window is read to its end while the service is
// stopped), so the server, whose write timeout is 2 s here, never gives up on the result. The
// stall costs time, not a reading nor a warning. Then the same window with 128 KiB replies while
// the database is paused part-way through it: the replies that wait behind the open summary
// line are held to the console's limit, so the run's peak memory is that of a run with short
// replies plus at most a few MiB.
TEST(PipelineTest, SlowBusCostsTimeNotReadingsAndHeldTextKeepsItsBound) {
  using namespace back_pressure;
  testing_support::PrivateMariaDb server({"--net-write-timeout=2"});
  SqlAdmin admin(server.env());
  const std::string db = admin.CreateDatabase("pipe_pressure");
  LargeWindow(admin);

  {
    SCOPED_TRACE("service stalled while the window streams");
    TempDir dir;
    NatsServer nats;
    Responder responder(nats.url());
    dir.Write("config.yaml", ConfigYaml(server.env(), db, nats.url(), kMonitoring));
    const int responder_pid = responder.pid();
    kill(responder_pid, SIGSTOP);
    const auto t0 = std::chrono::steady_clock::now();
    Child job({JobPath()}, dir.path());
    // The summary is printed once the last row has been read: it comes while the service is
    // still stopped.
    const bool read_through = job.WaitForOutput("查询得到设备 B1 数据：", 1, seconds(240));
    // The stall outlasts the server's write timeout in any case.
    while (testing_support::SecondsSince(t0) < 5) std::this_thread::sleep_for(milliseconds(50));
    kill(responder_pid, SIGCONT);
    auto r = job.Wait(seconds(600));
    ExpectCleanExit(r);
    EXPECT_TRUE(read_through) << "the window was not read through while the service was stopped";
    EXPECT_EQ(r.err, "");
    ExpectWholeWindow(r.out, {"AddWarning : ok", "nats: timeout"});
    // Every request reached the service, those that timed out too.
    EXPECT_TRUE(Eventually(
        [&] { return responder.Payloads().size() == static_cast<size_t>(kWarnings); }, seconds(60)))
        << responder.Payloads().size();
  }

  long rss_kib[2] = {0, 0};
  for (int large = 0; large < 2; ++large) {
    SCOPED_TRACE(large ? "128 KiB replies, database paused" : "short replies, database paused");
    TempDir dir;
    NatsServer nats;
    std::vector<std::string> args;
    if (large) args = {"--text", "x", "--reply-bytes", kLargeReplyBytes};
    Responder responder(nats.url(), args);
    dir.Write("config.yaml", ConfigYaml(server.env(), db, nats.url(), kMonitoring));
    Child job({JobPath()}, dir.path(), MeasuredJobEnv());
    // The first warnings go out while the first rows are read; the server then stops in the
    // middle of the result, with the summary's place open and the replies coming back.
    ASSERT_TRUE(Eventually([&] { return !responder.Payloads().empty(); }, seconds(240)));
    kill(server.pid(), SIGSTOP);
    std::this_thread::sleep_for(seconds(4));
    kill(server.pid(), SIGCONT);
    auto r = job.Wait(seconds(600));
    ExpectCleanExit(r);
    EXPECT_EQ(r.err, "");
    const std::string reply = large
                                  ? "AddWarning : " + std::string(std::stoul(kLargeReplyBytes), 'x')
                                  : "AddWarning : ok";
    ExpectWholeWindow(r.out, {reply});
    rss_kib[large] = r.max_rss_kib;
  }
  // Held console text stays within its 4 MiB limit plus one reply: the large replies add no
  // more than that (and the client's buffers for a reply) to the peak.
  EXPECT_LT(rss_kib[1] - rss_kib[0], 16 * 1024) << "peak RSS " << rss_kib[0] << " KiB with short "
                                                << "replies, " << rss_kib[1] << " KiB with large";
  testing_support::RecordFigures("peak RSS: ", rss_kib[0], " KiB with short replies, ", rss_kib[1],
                                 " KiB with 128 KiB replies");
}

// One window of 2,000,000 readings with 1, 4 and 16 database connections: the window streams to
// the run thread from its lane's open result, as on one connection, instead of being buffered
// whole, so the peak memory stays within the bound of lanes.h at every number of lanes.
TEST(PipelineTest, LargeWindowKeepsTheMemoryBoundAtEveryNumberOfLanes) {
  using namespace back_pressure;
  EM_REQUIRE_SERVERS(env);
  SqlAdmin admin(env);
  const std::string db = admin.CreateDatabase("pipe_rss");
  LargeWindow(admin);
  NatsServer nats;
  Responder responder(nats.url());
  std::string figures;
  for (int lanes : {1, 4, 16}) {
    SCOPED_TRACE("P=" + std::to_string(lanes));
    TempDir dir;
    dir.Write("config.yaml", LaneConfig(env, db, nats.url(), lanes, 16));
    Child job({JobPath()}, dir.path(), MeasuredJobEnv());
    auto r = job.Wait(seconds(600));
    ExpectCleanExit(r);
    ExpectWholeWindow(r.out, {"AddWarning : ok"});
    const long bound_kib = static_cast<long>(
        (48 * kReadings + 16 * 1024 * 1024 + int64_t{2} * 1024 * 1024 * lanes) / 1024);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's shadow memory is no part of the job's.
    EXPECT_LE(r.max_rss_kib, bound_kib) << "peak RSS " << r.max_rss_kib << " KiB";
#endif
    figures += "P=" + std::to_string(lanes) + " peak RSS: " + std::to_string(r.max_rss_kib) +
               " KiB (bound " + std::to_string(bound_kib) + " KiB); ";
  }
  testing_support::RecordFigures(figures);
}

// A warning service stopped while a lane holds a result open for the run thread: B1's window
// raises more warnings than the queue holds, so once it is read the run thread waits for the
// stopped service, while lane 1 holds B2's large result open, read ahead into its share. The lane
// then reads the rest into memory, so the server, whose write timeout is 2 s here, never gives
// up on it: every reading of both windows is read, the stall costs only time.
TEST(PipelineTest, ServiceStoppedWhileALaneHoldsAResultOpenLosesNoReading) {
  using namespace back_pressure;
  testing_support::PrivateMariaDb server({"--net-write-timeout=2"});
  SqlAdmin admin(server.env());
  const std::string db = admin.CreateDatabase("pipe_hold");
  LargeWindow(admin);
  constexpr int64_t kHeld = 600000;
  OneTaskDevice(admin, "B2", "Room-2", kTaskStart, kTaskEnd);
  admin.Exec(
      "INSERT INTO z_device_data_B2 (t_id, t_t, t_rh, t_time) "
      "SELECT 1, 20, 50, '2020-01-01 00:00:00' + INTERVAL seq MINUTE FROM seq_0_to_" +
      std::to_string(kHeld - 1));
  TempDir dir;
  NatsServer nats;
  Responder responder(nats.url());
  dir.Write("config.yaml", LaneConfig(server.env(), db, nats.url(), 4, 1));
  const int responder_pid = responder.pid();
  kill(responder_pid, SIGSTOP);
  Child job({JobPath()}, dir.path());
  const bool read_through = job.WaitForOutput("查询得到设备 B1 数据：", 1, seconds(240));
  // The run thread now waits on the stopped service for longer than the write timeout.
  std::this_thread::sleep_for(seconds(5));
  kill(responder_pid, SIGCONT);
  auto r = job.Wait(seconds(600));
  ExpectCleanExit(r);
  EXPECT_TRUE(read_through);
  EXPECT_EQ(r.err, "");
  const auto lines = Lines(r.out);
  for (const std::string& summary :
       {Summary("B1", kReadings, kTaskMinutes, 60), Summary("B2", kHeld, kTaskMinutes, 60)})
    EXPECT_NE(std::find(lines.begin(), lines.end(), summary), lines.end()) << summary;
}

// A window whose statement starts while the console holds text just under its limit: the lines
// of the windows before it wait behind the warnings of A1, which the stopped service leaves
// unanswered, and A2's empty windows bring the held text to within one statement of the limit,
// so that B1's statement takes it past. B1's header comes once its result is open; it goes out
// without waiting for room, so the server, whose write timeout is 1 s here, is never kept
// waiting on the large result while the service is stopped: every reading of B1 is read and
// checked, the stall costs only time. The same with four connections and sixteen requests at
// once.
TEST(PipelineTest, WindowStartedAtTheHeldLimitIsReadWhileTheServiceIsStopped) {
  using namespace back_pressure;
  testing_support::PrivateMariaDb server({"--net-write-timeout=1"});
  SqlAdmin admin(server.env());
  const std::string db = admin.CreateDatabase("pipe_limit");
  admin.Exec(testing_support::kMonitoringSchema);
  // A1: kGroup rises of 3 degrees a minute apart, each a warning checked while its rows are read,
  // so that their places in the console come one after the other. The stopped service times
  // each out after 3 s: the held text waits behind them for up to 3 s each.
  constexpr int kGroup = 40;
  OneTaskDevice(admin, "A1", "Room-1", kStart, kEnd);
  admin.Exec(
      "INSERT INTO z_device_data_A1 (t_id, t_t, t_rh, t_time) "
      "SELECT 1, 20 + 3 * seq, 50, TIMESTAMP'2023-05-01 08:00:00' + INTERVAL seq MINUTE "
      "FROM seq_0_to_" +
      std::to_string(kGroup));
  // B1: one large window, all 20 degrees but the newest reading, 10 degrees warmer.
  const int64_t kLarge = testing_support::RowsBeyondSocketBuffers();
  OneTaskDevice(admin, "B1", "Room-2", kTaskStart, kTaskEnd);
  admin.Exec(
      "INSERT INTO z_device_data_B1 (t_id, t_t, t_rh, t_time) "
      "SELECT 1, IF(seq = " +
      std::to_string(kLarge - 1) +
      ", 30, 20), 50, '2020-01-01 00:00:00' + INTERVAL seq MINUTE FROM seq_0_to_" +
      std::to_string(kLarge - 1));
  // A2: empty task windows of 60 minutes, some of 100 (one byte more in their summaries), as
  // many as bring the held text to half a statement below the limit.
  const std::string statementB1 = Statement("B1", "1", kTaskStart, kTaskEnd) + "\n";
  const std::string end100 = At("09:40:00");
  auto windowBytes = [&](const std::string& end, int64_t expected) {
    return Statement("A2", "1", kStart, end).size() + Header("A2", "1", kStart, end).size() +
           Summary("A2", 0, expected, 60).size() + 3;
  };
  const size_t w60 = windowBytes(kEnd, 60);
  ASSERT_EQ(windowBytes(end100, 100), w60 + 1);
  const size_t target = base::kConsoleHeldLimit - statementB1.size() / 2;
  const size_t tasks = target / w60;
  const size_t longer = target - tasks * w60;  // fewer than w60, far fewer than tasks
  ASSERT_LT(longer, tasks);
  admin.Exec(
      "INSERT INTO device (t_sn, t_dev_name) VALUES ('A2', 'Room-3');"
      "INSERT INTO device_sensor (t_sn, t_id, t_name) VALUES ('A2', '1', 'p1');"
      "INSERT INTO device_parameter (t_sn, t_name, t_save_t, update_time) "
      "VALUES ('A2', 'Room-3', '60', NOW());"
      "INSERT INTO device_task (t_sn, t__ut_start, t__ut_end) "
      "SELECT 'A2', '" +
      kStart + "', IF(seq <= " + std::to_string(longer) + ", '" + end100 + "', '" + kEnd +
      "') FROM seq_1_to_" + std::to_string(tasks));
  testing_support::CreateDataTable(admin, "A2");

  // The whole output with every warning answered; the tasks of A2 in the order stored.
  std::vector<std::string> a2Ends;
  for (const auto& e : admin.Column("SELECT date_format(t__ut_end, '%Y-%m-%d %H:%i:%s') FROM "
                                    "device_task WHERE t_sn = 'A2' ORDER BY id"))
    a2Ends.push_back(*e);
  ASSERT_EQ(a2Ends.size(), tasks);
  std::string a2Tasks;
  for (const auto& e : a2Ends)
    a2Tasks += (a2Tasks.empty() ? "" : " ") + ("[" + kStart + " " + e + "]");
  std::vector<std::string> expected = AfterStartup({
      "查询得到设备： [{A1 Room-1 0 [] []} {A2 Room-3 0 [] []} {B1 Room-2 0 [] []}]",
      "查询得到设备探头： [{A1 Room-1 0 [[1 p1]] []} {A2 Room-3 0 [[1 p1]] []} "
      "{B1 Room-2 0 [[1 p1]] []}]",
      "设备： A1 保存时间： 60",
      "设备： A2 保存时间： 60",
      "设备： B1 保存时间： 60",
      "查询得到设备任务： [{A1 Room-1 60 [[1 p1]] [[" + kStart + " " + kEnd +
          "]]} {A2 Room-3 60 [[1 p1]] [" + a2Tasks + "]} {B1 Room-2 60 [[1 p1]] [[" + kTaskStart +
          " " + kTaskEnd + "]]}]",
      Statement("A1", "1", kStart, kEnd),
      Header("A1", "1", kStart, kEnd),
      Summary("A1", kGroup + 1, 60, 60),
  });
  std::vector<std::string> remarks;
  for (int k = 0; k < kGroup; ++k) {
    auto minute = [](int m) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%02d:%02d:00", 8 + m / 60, m % 60);
      return At(buf);
    };
    remarks.push_back(
        TemperatureWarning("A1", "1", minute(kGroup - k - 1), minute(kGroup - k), "3.00"));
    expected.push_back(kAnswered);
    expected.push_back("A1 Room-1 " + remarks.back());
  }
  for (const auto& e : a2Ends) {
    expected.push_back(Statement("A2", "1", kStart, e));
    expected.push_back(Header("A2", "1", kStart, e));
    expected.push_back(Summary("A2", 0, e == kEnd ? 60 : 100, 60));
  }
  remarks.push_back(
      TemperatureWarning("B1", "1", MinuteText(kLarge - 2), MinuteText(kLarge - 1), "10.00"));
  for (const std::string& line :
       {Statement("B1", "1", kTaskStart, kTaskEnd), Header("B1", "1", kTaskStart, kTaskEnd),
        Summary("B1", kLarge, kTaskMinutes, 60), kAnswered, "B1 Room-2 " + remarks.back()})
    expected.push_back(line);

  const struct { int connections, inFlight; } cases[] = {{1, 1}, {4, 16}};
  std::string figures;
  for (const auto& c : cases) {
    SCOPED_TRACE("P=" + std::to_string(c.connections) + " K=" + std::to_string(c.inFlight));
    TempDir dir;
    NatsServer nats;
    Responder responder(nats.url());
    dir.Write("config.yaml",
              c.connections == 1 && c.inFlight == 1
                  ? ConfigYaml(server.env(), db, nats.url(), kMonitoring)
                  : LaneConfig(server.env(), db, nats.url(), c.connections, c.inFlight));
    testing_support::Stalled stalled(responder.pid());
    ASSERT_TRUE(stalled.stopped());
    const auto t0 = std::chrono::steady_clock::now();
    Child job({JobPath()}, dir.path());
    // The service goes on once the server is done with B1's result: sent whole, or given up.
    auto queryingB1 = [&] {
      return admin.Scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + db +
                          "' AND INFO LIKE '%z_device_data_B1%' AND ID <> CONNECTION_ID()") != "0";
    };
    const bool started = Eventually(queryingB1, seconds(240), milliseconds(5));
    const bool done = started && Eventually([&] { return !queryingB1(); }, seconds(240));
    const double stall = testing_support::SecondsSince(t0);
    ASSERT_TRUE(stalled.Resume());
    auto r = job.Wait(kRunLimit);
    ExpectCleanExit(r);
    EXPECT_TRUE(started && done);
    EXPECT_EQ(r.err, "");

    const auto lines = testing_support::LineViews(r.out);
    ASSERT_EQ(lines.size(), expected.size()) << r.out.substr(0, 3000);
    size_t timeouts = 0, wrong = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (expected[i] == kAnswered && lines[i] == "nats: timeout") {
        ++timeouts;
      } else if (lines[i] != expected[i] && ++wrong <= 5) {
        ADD_FAILURE() << "line " << i << ": " << lines[i] << "\nexpected: " << expected[i];
      }
    }
    EXPECT_EQ(wrong, 0u);
    // The service was let go while a warning of A1 still waited: the held text was behind it
    // when B1's statement came. B1's warning, after the stall, is answered.
    EXPECT_LT(timeouts, static_cast<size_t>(kGroup));
    EXPECT_EQ(lines[lines.size() - 2], kAnswered);
    // Every request reached the service once, those that timed out too.
    std::vector<std::string> got;
    EXPECT_TRUE(Eventually(
        [&] {
          got.clear();
          for (const auto& w : responder.Warnings()) got.push_back(w.T_Remark.value_or(""));
          return got.size() >= remarks.size();
        },
        seconds(60)));
    EXPECT_EQ(got, remarks);
    figures += "P=" + std::to_string(c.connections) + " K=" + std::to_string(c.inFlight) +
               ": service stopped " + std::to_string(stall) + " s, " + std::to_string(timeouts) +
               " timeouts; ";
  }
  testing_support::RecordFigures(figures);
}
