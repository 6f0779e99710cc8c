// Black-box tests of the monitoring run: the built job in a temp directory against a database of
// its own and a nats-server of its own with em-responder answering "AddWarning". Each test
// compares standard output line by line and decodes the warnings the responder received.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/lines.h"
#include "support/process.h"
#include "support/responder.h"
#include "support/servers.h"

namespace {

using namespace std::chrono_literals;
using testing_support::AppendWarning;
using testing_support::DataTableSql;
using testing_support::DecodedWarning;
using testing_support::ExpectLines;
using testing_support::GapWarning;
using testing_support::Header;
using testing_support::HumidityWarning;
using testing_support::kDateTime;
using testing_support::kStartupLines;
using testing_support::kUnsetSaveTime;
using testing_support::LineMatches;
using testing_support::Lines;
using testing_support::NatsServer;
using testing_support::Responder;
using testing_support::RunResult;
using testing_support::ScopedEnv;
using testing_support::ServersEnv;
using testing_support::SqlAdmin;
using testing_support::SqlText;
using testing_support::Statement;
using testing_support::Summary;
using testing_support::TempDir;
using testing_support::TemperatureWarning;

const std::string kMax = "9223372036854775807";
const std::string kMin = "-9223372036854775808";
constexpr int64_t kMaxInt = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinInt = std::numeric_limits<int64_t>::min();
// An hour count that reaches back to the early 20th century, so that the fixed 2023 tasks of
// these tests end after the window start and are loaded.
const std::string kLongLookBack = "monitoring:\n  equipmentHour: 1000000\n";

struct Sent {
  std::string sn;
  int64_t id;
  std::string remark;
};

// The local date-time text of a Unix time in time zone `tz`.
std::string LocalText(time_t t, const char* tz) {
  ScopedEnv zone("TZ", tz);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

class MonitoringTest : public ::testing::Test {
 protected:
  struct Outcome {
    RunResult r;
    std::vector<std::string> lines;
    std::vector<DecodedWarning> warnings;
  };

  void SetUp() override {
    EM_LOAD_SERVERS_OR_SKIP(env_);
    admin_ = std::make_unique<SqlAdmin>(env_);
    db_ = admin_->CreateDatabase("mon");
    admin_->Exec(testing_support::kMonitoringSchema);
    nats_ = std::make_unique<NatsServer>();
    responder_ = std::make_unique<Responder>(nats_->url());
  }

  // Runs the job once with `monitoring` appended to its config.yaml; the warnings are those
  // that reached the responder during this run.
  Outcome Run(const std::string& monitoring, const std::vector<std::string>& env = {}) {
    TempDir dir;
    dir.Write("config.yaml", testing_support::ConfigYaml(env_, db_, nats_->url(), monitoring));
    size_t before = responder_->Payloads().size();
    Outcome o;
    o.r = testing_support::RunJob(dir.path(), 120s, env);
    o.lines = Lines(o.r.out);
    auto warnings = responder_->Warnings();
    o.warnings.assign(warnings.begin() + static_cast<std::ptrdiff_t>(before), warnings.end());
    EXPECT_FALSE(o.r.timed_out);
    EXPECT_EQ(o.r.status, 0) << o.r.err;
    EXPECT_EQ(o.r.err, "");
    return o;
  }

  static void ExpectSent(const std::vector<DecodedWarning>& got, const std::vector<Sent>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const DecodedWarning& w = got[i];
      EXPECT_EQ(w.T_sn, want[i].sn) << "warning " << i;
      EXPECT_EQ(w.T_id, want[i].id) << "warning " << i;
      EXPECT_EQ(w.T_Remark, want[i].remark) << "warning " << i;
      EXPECT_EQ(w.T_tp, 1012) << "warning " << i;
      EXPECT_EQ(w.T_State, 3) << "warning " << i;
      EXPECT_EQ(w.T_D_name, "") << "warning " << i;
      EXPECT_EQ(w.T_DS_name, "") << "warning " << i;
      EXPECT_TRUE(w.T_Ut_is_timestamp) << "warning " << i;
      EXPECT_TRUE(w.T_ToAdmin_is_nil) << "warning " << i;
    }
  }

  void AddDevice(const std::optional<std::string>& sn, const std::optional<std::string>& name,
                 int state = 1) {
    admin_->Exec("INSERT INTO device (t_sn, t_dev_name, t__state) VALUES (" + SqlText(sn) + ", " +
                 SqlText(name) + ", " + std::to_string(state) + ")");
  }
  void AddProbe(const std::string& sn, const std::optional<std::string>& id,
                const std::optional<std::string>& name, int state = 1) {
    admin_->Exec("INSERT INTO device_sensor (t_sn, t_id, t_name, t__state) VALUES (" + SqlText(sn) +
                 ", " + SqlText(id) + ", " + SqlText(name) + ", " + std::to_string(state) + ")");
  }
  void AddParameter(const std::string& sn, const std::optional<std::string>& name,
                    const std::optional<std::string>& save) {
    admin_->Exec("INSERT INTO device_parameter (t_sn, t_name, t_save_t, update_time) VALUES (" +
                 SqlText(sn) + ", " + SqlText(name) + ", " + SqlText(save) +
                 ", '2023-01-01 00:00:00')");
  }
  void AddTask(const std::string& sn, const std::optional<std::string>& start,
               const std::optional<std::string>& end) {
    admin_->Exec("INSERT INTO device_task (t_sn, t__ut_start, t__ut_end) VALUES (" + SqlText(sn) +
                 ", " + SqlText(start) + ", " + SqlText(end) + ")");
  }
  // `t` and `rh` are SQL values (a number or NULL).
  void AddReading(const std::string& sn, int id, const std::string& t, const std::string& rh,
                  const std::string& time) {
    admin_->Exec("INSERT INTO " + DataTableSql(sn) + " (t_id, t_t, t_rh, t_time) VALUES (" +
                 std::to_string(id) + ", " + t + ", " + rh + ", " + SqlText(time) + ")");
  }

  ServersEnv env_;
  std::unique_ptr<SqlAdmin> admin_;
  std::string db_;
  std::unique_ptr<NatsServer> nats_;
  std::unique_ptr<Responder> responder_;
};

// The worked example: header, summary 140 / 150 / 60 and the first pair's gap warning, under a
// time zone with daylight saving, where a task across the spring change still lasts two hours.
TEST_F(MonitoringTest, PrintedFormsOfOneTaskWindow) {
  AddDevice("A01", "dev");
  AddProbe("A01", "3", "probe-3");
  AddParameter("A01", "Room-1", "60");
  AddTask("A01", "2023-05-01 08:00:00", "2023-05-01 10:30:00");
  AddTask("A01", "2023-03-12 01:30:00", "2023-03-12 03:30:00");
  testing_support::CreateDataTable(*admin_, "A01");
  // 10:30:00, then every minute from 10:27:00 back to 08:09:00: 140 readings, and one just
  // outside each end of the window.
  std::string values =
      "(3, 20, 50, '2023-05-01 10:30:00'), (3, 20, 50, '2023-05-01 07:59:59'),"
      " (3, 20, 50, '2023-05-01 10:30:01'), (4, 99, 99, '2023-05-01 10:29:00')";
  for (int m = 0; m < 139; ++m) {
    int minutes = 10 * 60 + 27 - m;
    char t[32];
    std::snprintf(t, sizeof t, "'2023-05-01 %02d:%02d:00'", minutes / 60, minutes % 60);
    values += ", (3, 20, 50, " + std::string(t) + ")";
  }
  admin_->Exec("INSERT INTO " + DataTableSql("A01") + " (t_id, t_t, t_rh, t_time) VALUES " +
               values);

  auto o = Run(kLongLookBack, {"TZ=America/New_York"});
  const std::string gap =
      GapWarning("A01", "3", "2023-05-01 10:27:00", "2023-05-01 10:30:00", 120, 60, 2);
  std::vector<std::string> want = kStartupLines;
  want.insert(
      want.end(),
      {
          "查询得到设备： [{A01 dev 0 [] []}]",
          "查询得到设备探头： [{A01 dev 0 [[3 probe-3]] []}]",
          "设备： A01 保存时间： 60",
          "查询得到设备任务： [{A01 Room-1 60 [[3 probe-3]] [[2023-05-01 08:00:00 2023-05-01 "
          "10:30:00] [2023-03-12 01:30:00 2023-03-12 03:30:00]]}]",
          Statement("A01", "3", "2023-05-01 08:00:00", "2023-05-01 10:30:00"),
          "设备sn： A01 - 3  任务时间： 2023-05-01 08:00:00 2023-05-01 10:30:00",
          "查询得到设备 A01 数据： 140 最少条数： 150 条\t设备保存时间： 60",
      });
  AppendWarning(&want, "A01", "Room-1", gap);
  want.insert(want.end(), {
                              Statement("A01", "3", "2023-03-12 01:30:00", "2023-03-12 03:30:00"),
                              Header("A01", "3", "2023-03-12 01:30:00", "2023-03-12 03:30:00"),
                              Summary("A01", 0, 120, 60),
                          });
  ExpectLines(o.r.out, want);
  EXPECT_EQ(gap,
            "设备[A01]探头[3]   [2023-05-01 10:27:00~2023-05-01 10:30:00]超出保存时间范围 [120] "
            "上传时间间隔[60]，缺少数据[2]条");
  ExpectSent(o.warnings, {{"A01", 3, gap}});
}

// The three rules over neighbouring readings, one probe per case, with both thresholds set.
TEST_F(MonitoringTest, GapAndRiseRules) {
  const std::string sn = "R1", day = "2023-05-01 ";
  AddDevice(sn, "RDev");
  AddParameter(sn, "Room-1", "60");
  AddTask(sn, day + "09:00:00", day + "11:00:00");
  testing_support::CreateDataTable(*admin_, sn);
  struct Reading {
    const char* time;
    const char* t;
    const char* rh;
  };
  const std::vector<std::vector<Reading>> probes = {
      {{"10:00:00", "20", "50"}, {"10:02:00", "20", "50"}},       // 1: gap 60, missing 1
      {{"10:00:00", "20", "50"}, {"10:01:59", "20", "50"}},       // 2: gap 59, nothing
      {{"10:00:00", "20", "50"}, {"10:10:00", "20", "50"}},       // 3: gap 540, missing 9
      {{"10:00:00", "23", "50"}, {"10:01:00", "25.0", "50"}},     // 4: rise of exactly 2
      {{"10:01:00", "25.01", "50"}, {"10:00:00", "23.0", "50"}},  // 5: rise of 2.01
      {{"10:00:00", "25.0", "50"}, {"10:01:00", "23.0", "50"}},   // 6: a fall
      {{"10:00:00", "20", "60"}, {"10:01:00", "20", "65"}, {"10:02:00", "20", "70.5"}},  // 7
      {{"10:00:00", "20", "60"}, {"10:05:00", "30", "80"}},  // 8: all three rules
      {{"08:59:59", "20", "50"},
       {"09:00:00", "20", "50"},
       {"11:00:00", "20", "50"},
       {"11:00:01", "20", "50"}},  // 9: both ends of the window belong to it
  };
  for (size_t p = 0; p < probes.size(); ++p) {
    const std::string id = std::to_string(p + 1);
    AddProbe(sn, id, std::string("p").append(id));
    for (const Reading& r : probes[p])
      AddReading(sn, static_cast<int>(p + 1), r.t, r.rh, day + r.time);
  }

  auto o = Run("monitoring:\n  temperature: 2\n  humidity: 5\n  equipmentHour: 1000000\n");

  std::string sensors;
  for (size_t p = 1; p <= probes.size(); ++p)
    sensors.append(p > 1 ? " [" : "[")
        .append(std::to_string(p))
        .append(" p")
        .append(std::to_string(p))
        .append("]");
  std::vector<std::string> want = kStartupLines;
  want.insert(want.end(), {
                              "查询得到设备： [{R1 RDev 0 [] []}]",
                              "查询得到设备探头： [{R1 RDev 0 [" + sensors + "] []}]",
                              "设备： R1 保存时间： 60",
                              "查询得到设备任务： [{R1 Room-1 60 [" + sensors + "] [[" + day +
                                  "09:00:00 " + day + "11:00:00]]}]",
                          });
  const int counts[] = {2, 2, 2, 2, 2, 2, 3, 2, 2};
  std::vector<std::vector<std::string>> messages(probes.size() + 1);
  auto t = [&](const char* hms) { return day + hms; };
  messages[1] = {GapWarning(sn, "1", t("10:00:00"), t("10:02:00"), 60, 60, 1)};
  messages[3] = {GapWarning(sn, "3", t("10:00:00"), t("10:10:00"), 540, 60, 9)};
  messages[5] = {TemperatureWarning(sn, "5", t("10:00:00"), t("10:01:00"), "2.01")};
  messages[7] = {HumidityWarning(sn, "7", t("10:01:00"), t("10:02:00"), "5.50")};
  messages[8] = {GapWarning(sn, "8", t("10:00:00"), t("10:05:00"), 240, 60, 4),
                 TemperatureWarning(sn, "8", t("10:00:00"), t("10:05:00"), "10.00"),
                 HumidityWarning(sn, "8", t("10:00:00"), t("10:05:00"), "20.00")};
  messages[9] = {GapWarning(sn, "9", t("09:00:00"), t("11:00:00"), 7140, 60, 119)};
  std::vector<Sent> sent;
  for (size_t p = 1; p <= probes.size(); ++p) {
    std::string id = std::to_string(p);
    want.push_back(Statement(sn, id, t("09:00:00"), t("11:00:00")));
    want.push_back(Header(sn, id, t("09:00:00"), t("11:00:00")));
    want.push_back(Summary(sn, counts[p - 1], 120, 60));
    for (const auto& m : messages[p]) {
      AppendWarning(&want, sn, "Room-1", m);
      sent.push_back({sn, static_cast<int64_t>(p), m});
    }
  }
  ExpectLines(o.r.out, want);
  ExpectSent(o.warnings, sent);
}

// Without thresholds every rise fires however small; a save interval of 0 warns about the
// device, turns the gap rule off and shows 0 as the expected count; a probe id that is not a
// number is reported as 0.
TEST_F(MonitoringTest, AbsentThresholdsAndUnsetSaveInterval) {
  const std::string sn = "Z1", day = "2023-05-01 ";
  AddDevice(sn, "Z");
  AddProbe(sn, "abc", "pa");
  AddParameter(sn, "Zero", "0");
  AddTask(sn, day + "10:00:00", day + "11:00:00");
  testing_support::CreateDataTable(*admin_, sn);
  // The id "abc" compares with the numeric t_id column as the number 0.
  AddReading(sn, 0, "20.00", "50", day + "10:00:00");
  AddReading(sn, 0, "20.01", "50", day + "10:01:00");
  AddReading(sn, 0, "20.01", "50.01", day + "10:02:00");
  AddReading(sn, 0, "19", "49", day + "10:03:00");
  AddReading(sn, 0, "19", "49", day + "10:50:00");

  auto o = Run(kLongLookBack);
  std::vector<std::string> want = kStartupLines;
  want.insert(want.end(),
              {"查询得到设备： [{Z1 Z 0 [] []}]", "查询得到设备探头： [{Z1 Z 0 [[abc pa]] []}]"});
  AppendWarning(&want, sn, "Zero", kUnsetSaveTime);
  const std::string hum = HumidityWarning(sn, "0", day + "10:01:00", day + "10:02:00", "0.01");
  const std::string temp = TemperatureWarning(sn, "0", day + "10:00:00", day + "10:01:00", "0.01");
  want.insert(want.end(), {
                              "查询得到设备任务： [{Z1 Zero 0 [[abc pa]] [[" + day + "10:00:00 " +
                                  day + "11:00:00]]}]",
                              Statement(sn, "abc", day + "10:00:00", day + "11:00:00"),
                              Header(sn, "0", day + "10:00:00", day + "11:00:00"),
                              Summary(sn, 5, 0, 0),
                          });
  AppendWarning(&want, sn, "Zero", hum);
  AppendWarning(&want, sn, "Zero", temp);
  ExpectLines(o.r.out, want);
  ExpectSent(o.warnings, {{sn, -1, kUnsetSaveTime}, {sn, 0, hum}, {sn, 0, temp}});
}

// The inventory stages and the windows: a serial with a hyphen, a backquote and a quote, two
// tasks by three probes in order, a device without tasks over the default window, devices
// without a parameter row, a missing data table, inactive devices and probes.
TEST_F(MonitoringTest, InventoryAndWindows) {
  const std::string a = "A-1`'x";
  AddDevice(a, "DevA");
  AddDevice("B", "DevB");
  AddDevice("C", "DevC");
  AddDevice("D", "DevD", 0);
  for (const char* id : {"1", "2", "3"}) AddProbe(a, id, std::string("p") + id);
  AddProbe(a, "4", "off", 0);
  AddProbe("B", "1", "b1");
  AddProbe("B", "2", "b2");
  AddProbe("D", "1", "d1");
  AddParameter(a, "Room-1", "60");
  AddParameter("D", "DevD", "60");
  const std::string s1 = "2023-05-01 08:00:00", e1 = "2023-05-01 09:00:00";
  const std::string s2 = "2023-05-02 08:00:00", e2 = "2023-05-02 09:00:00";
  AddTask(a, s1, e1);
  AddTask(a, s2, e2);
  testing_support::CreateDataTable(*admin_, a);
  AddReading(a, 2, "20", "50", "2023-05-01 08:30:00");
  AddReading(a, 2, "20", "50", "2023-05-01 12:00:00");
  AddReading(a, 3, "20", "50", "2023-05-02 08:30:00");

  auto o = Run(kLongLookBack);
  std::vector<std::string> want = kStartupLines;
  want.insert(want.end(),
              {
                  "查询得到设备： [{A-1`'x DevA 0 [] []} {B DevB 0 [] []} {C DevC 0 [] []}]",
                  "查询得到设备探头： [{A-1`'x DevA 0 [[1 p1] [2 p2] [3 p3]] []} {B DevB 0 [[1 b1] "
                  "[2 b2]] []} "
                  "{C DevC 0 [] []}]",
                  "设备： A-1`'x 保存时间： 60",
              });
  AppendWarning(&want, "B", "<nil>", kUnsetSaveTime);
  AppendWarning(&want, "C", "<nil>", kUnsetSaveTime);
  want.push_back("查询得到设备任务： [{A-1`'x Room-1 60 [[1 p1] [2 p2] [3 p3]] [[" + s1 + " " + e1 +
                 "] [" + s2 + " " + e2 + "]]} {B <nil> 0 [[1 b1] [2 b2]] []} {C <nil> 0 [] []}]");
  const int counts[2][3] = {{0, 1, 0}, {0, 0, 1}};
  for (int task = 0; task < 2; ++task) {
    const std::string& s = task == 0 ? s1 : s2;
    const std::string& e = task == 0 ? e1 : e2;
    for (int p = 1; p <= 3; ++p) {
      want.push_back(Statement(a, std::to_string(p), s, e));
      want.push_back(Header(a, std::to_string(p), s, e));
      want.push_back(Summary(a, counts[task][p - 1], 60, 60));
    }
  }
  const std::string missing = testing_support::NoDataTable(db_, "B");
  for (const char* id : {"1", "2"}) {
    want.push_back(missing);
    want.push_back(Header("B", id, kDateTime, kDateTime));
    want.push_back(Summary("B", 0, 0, 0));
  }
  ExpectLines(o.r.out, want);
  ExpectSent(o.warnings, {{"B", -1, kUnsetSaveTime}, {"C", -1, kUnsetSaveTime}});
  // Both probes of the device without tasks are read over the same default window.
  ASSERT_EQ(o.lines.size(), want.size());
  const std::string& h1 = o.lines[o.lines.size() - 5];
  const std::string& h2 = o.lines[o.lines.size() - 2];
  ASSERT_GT(h1.size(), 39u);
  ASSERT_GT(h2.size(), 39u);
  EXPECT_EQ(h1.substr(h1.size() - 39), h2.substr(h2.size() - 39));
}

TEST_F(MonitoringTest, EmptyRegistry) {
  auto o = Run("monitoring:\n  equipmentHour: 24\n");
  std::vector<std::string> want = kStartupLines;
  want.insert(want.end(), {"查询得到设备： []", "查询得到设备探头： []", "查询得到设备任务： []"});
  ExpectLines(o.r.out, want);
  EXPECT_TRUE(o.warnings.empty());
}

// Failed registry queries: the probe query's error is printed with the serial, the task query's
// error alone, the parameter query's not at all; a failed device query leaves an empty run.
TEST_F(MonitoringTest, FailedRegistryQueries) {
  AddDevice("E1", "e");
  admin_->Exec("DROP TABLE device_sensor, device_parameter, device_task");
  auto o = Run(kLongLookBack);
  std::vector<std::string> want = kStartupLines;
  want.insert(want.end(), {
                              "查询得到设备： [{E1 e 0 [] []}]",
                              "查询 E1 设备探头出错： Error 1146 (42S02): Table '" + db_ +
                                  ".device_sensor' doesn't exist",
                              "查询得到设备探头： [{E1 e 0 [] []}]",
                          });
  AppendWarning(&want, "E1", "<nil>", kUnsetSaveTime);
  want.insert(want.end(), {
                              "Error 1146 (42S02): Table '" + db_ + ".device_task' doesn't exist",
                              "查询得到设备任务： [{E1 <nil> 0 [] []}]",
                          });
  ExpectLines(o.r.out, want);
  ExpectSent(o.warnings, {{"E1", -1, kUnsetSaveTime}});

  admin_->Exec("DROP TABLE device");
  o = Run(kLongLookBack);
  want = kStartupLines;
  want.insert(want.end(), {"查询得到设备： []", "查询得到设备探头： []", "查询得到设备任务： []"});
  ExpectLines(o.r.out, want);
  EXPECT_TRUE(o.warnings.empty());
}

// Rows that cannot be read never stop the run: a device without a serial is passed over, a
// missing name is empty, a probe without an id and a task without a start are passed over, a
// save interval that is not an integer counts as unset while the name is still taken, a
// reading without a temperature or humidity is left out, and a time that is no date counts as
// midnight of 1 January of year 1.
TEST_F(MonitoringTest, UnreadableRows) {
  admin_->Exec("ALTER TABLE device DROP PRIMARY KEY, MODIFY t_sn VARCHAR(64) NULL");
  AddDevice(std::nullopt, "ghost");
  AddDevice("U1", std::nullopt);
  AddDevice("U2", "Dev2");
  AddProbe("U1", std::nullopt, "x");
  AddProbe("U1", "1", std::nullopt);
  AddProbe("U2", "7", "p7");
  AddParameter("U1", "Half", "60.5");
  AddParameter("U2", "Old", "30");
  AddParameter("U2", std::nullopt, "60");
  const std::string s = "2023-02-28 00:00:00", e = "2023-03-01 23:59:59";
  AddTask("U2", std::nullopt, e);
  AddTask("U2", s, e);
  testing_support::CreateDataTable(*admin_, "U1");
  testing_support::CreateDataTable(*admin_, "U2");
  AddReading("U2", 7, "20", "50", "2023-03-01 10:00:00");
  AddReading("U2", 7, "NULL", "50", "2023-03-01 09:59:00");
  AddReading("U2", 7, "25", "NULL", "2023-03-01 09:58:00");
  AddReading("U2", 7, "20", "50", "2023-03-01 09:57:00");
  admin_->Exec("SET SESSION sql_mode = 'ALLOW_INVALID_DATES'; INSERT INTO " + DataTableSql("U2") +
               " (t_id, t_t, t_rh, t_time) VALUES (7, 20, 50, '2023-02-30 10:00:00');"
               " SET SESSION sql_mode = DEFAULT");

  auto o = Run(kLongLookBack);
  std::vector<std::string> want = kStartupLines;
  want.insert(want.end(), {
                              "查询得到设备： [{U1  0 [] []} {U2 Dev2 0 [] []}]",
                              "查询得到设备探头： [{U1  0 [[1 ]] []} {U2 Dev2 0 [[7 p7]] []}]",
                          });
  AppendWarning(&want, "U1", "Half", kUnsetSaveTime);
  // 2023-03-01 09:57:00 is 63813261420 seconds after 0001-01-01 00:00:00.
  const std::string g1 =
      GapWarning("U2", "7", "2023-03-01 09:57:00", "2023-03-01 10:00:00", 120, 60, 2);
  const std::string g2 = GapWarning("U2", "7", "0001-01-01 00:00:00", "2023-03-01 09:57:00",
                                    63813261360, 60, 1063554356);
  want.insert(want.end(), {
                              "设备： U2 保存时间： 60",
                              "查询得到设备任务： [{U1 Half 0 [[1 ]] []} {U2 <nil> 60 [[7 p7]] [[" +
                                  s + " " + e + "]]}]",
                              Header("U1", "1", kDateTime, kDateTime),
                              Summary("U1", 0, 0, 0),
                              Statement("U2", "7", s, e),
                              Header("U2", "7", s, e),
                              Summary("U2", 3, 2879, 60),
                          });
  AppendWarning(&want, "U2", "<nil>", g1);
  AppendWarning(&want, "U2", "<nil>", g2);
  ExpectLines(o.r.out, want);
  ExpectSent(o.warnings, {{"U1", -1, kUnsetSaveTime}, {"U2", 7, g1}, {"U2", 7, g2}});
}

// Hour counts and save intervals at the 64-bit limits or negative: every figure is defined
// (saturated at the limits), the window start is clamped to the calendar, nothing crashes.
TEST_F(MonitoringTest, ExtremeSettingsAndSaveIntervals) {
  const std::string day = "2023-05-01 ";
  const std::vector<std::pair<std::string, std::string>> devices = {
      {"X1", "-1"}, {"X2", kMin}, {"X3", kMax}};
  std::string listing;
  for (const auto& [sn, save] : devices) {
    AddDevice(sn, sn);
    AddProbe(sn, "1", "p");
    AddParameter(sn, sn, save);
    testing_support::CreateDataTable(*admin_, sn);
    AddReading(sn, 1, "20", "50", day + "10:00:00");
    AddReading(sn, 1, "20", "50", day + "10:01:00");
  }
  std::vector<std::string> inventory = kStartupLines;
  inventory.insert(
      inventory.end(),
      {"查询得到设备： [{X1 X1 0 [] []} {X2 X2 0 [] []} {X3 X3 0 [] []}]",
       "查询得到设备探头： [{X1 X1 0 [[1 p]] []} {X2 X2 0 [[1 p]] []} {X3 X3 0 [[1 p]] []}]",
       "设备： X1 保存时间： -1", "设备： X2 保存时间： " + kMin, "设备： X3 保存时间： " + kMax,
       "查询得到设备任务： [{X1 X1 -1 [[1 p]] []} {X2 X2 " + kMin + " [[1 p]] []} {X3 X3 " + kMax +
           " [[1 p]] []}]"});

  struct Case {
    std::string hours;
    std::string start;    // window start as printed
    int count;            // readings in the window
    int64_t expected[3];  // expected counts of X1, X2, X3
  } cases[] = {
      // The window reaches back before year 1: clamped; its length saturates.
      {kMax, "0001-01-01 00:00:00", 2, {-kMaxInt, 0, 1}},
      // The window start lies beyond year 9999: clamped; the window is empty.
      {kMin, "9999-12-31 23:59:59", 0, {kMaxInt, 1, -1}},
      // A window start in the future: nothing lies between it and now.
      {"-5", kDateTime, 0, {18000, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("equipmentHour " + c.hours);
    auto o = Run("monitoring:\n  equipmentHour: " + c.hours + "\n");
    std::vector<std::string> want = inventory;
    std::vector<Sent> sent;
    for (size_t i = 0; i < devices.size(); ++i) {
      const std::string& sn = devices[i].first;
      want.push_back(Header(sn, "1", c.start, kDateTime));
      want.push_back(Summary(sn, c.count, c.expected[i], std::stoll(devices[i].second)));
      if (c.count == 0) continue;
      const std::string t1 = day + "10:00:00", t2 = day + "10:01:00";
      std::string m;
      // S = -1: the gap 60 - (-1) = 61 is at least -1, and -61 readings are "missing".
      if (sn == "X1") m = GapWarning(sn, "1", t1, t2, 61, -1, -61);
      // S = INT64_MIN: the gap saturates at INT64_MAX.
      if (sn == "X2") m = GapWarning(sn, "1", t1, t2, kMaxInt, kMinInt, 0);
      if (m.empty()) continue;
      AppendWarning(&want, sn, sn, m);
      sent.push_back({sn, 1, m});
    }
    ExpectLines(o.r.out, want);
    ExpectSent(o.warnings, sent);
  }
}

// A threshold that is not a number never fires; one of minus infinity fires on every pair, falls
// included; a difference beyond the double range is written +Inf.
TEST_F(MonitoringTest, SpecialThresholds) {
  const std::string sn = "N1", day = "2023-05-01 ";
  AddDevice(sn, "n");
  AddProbe(sn, "1", "p1");
  AddProbe(sn, "2", "p2");
  AddParameter(sn, "n", "60");
  AddTask(sn, day + "10:00:00", day + "10:01:00");
  testing_support::CreateDataTable(*admin_, sn);
  AddReading(sn, 1, "20", "50", day + "10:00:00");
  AddReading(sn, 1, "120", "45", day + "10:01:00");
  AddReading(sn, 2, "20", "-1.7e308", day + "10:00:00");
  AddReading(sn, 2, "20", "1.7e308", day + "10:01:00");

  auto o = Run("monitoring:\n  temperature: .nan\n  humidity: -.inf\n  equipmentHour: 1000000\n");
  const std::string t1 = day + "10:00:00", t2 = day + "10:01:00";
  const std::string fall = HumidityWarning(sn, "1", t1, t2, "-5.00"),
                    huge = HumidityWarning(sn, "2", t1, t2, "+Inf");
  std::vector<std::string> want = kStartupLines;
  want.insert(want.end(),
              {
                  "查询得到设备： [{N1 n 0 [] []}]",
                  "查询得到设备探头： [{N1 n 0 [[1 p1] [2 p2]] []}]",
                  "设备： N1 保存时间： 60",
                  "查询得到设备任务： [{N1 n 60 [[1 p1] [2 p2]] [[" + t1 + " " + t2 + "]]}]",
                  Statement(sn, "1", t1, t2),
                  Header(sn, "1", t1, t2),
                  Summary(sn, 2, 1, 60),
              });
  AppendWarning(&want, sn, "n", fall);
  want.insert(want.end(),
              {Statement(sn, "2", t1, t2), Header(sn, "2", t1, t2), Summary(sn, 2, 1, 60)});
  AppendWarning(&want, sn, "n", huge);
  ExpectLines(o.r.out, want);
  ExpectSent(o.warnings, {{sn, 1, fall}, {sn, 2, huge}});
}

// The window start is now minus equipmentHour hours in the local time zone: a task that ends
// exactly at it is loaded, one that ends a second earlier is not, and the default window holds
// the readings of the last hours of local time. The fixture times are local texts of the zone
// that the job runs in, far from UTC.
TEST_F(MonitoringTest, WindowStartInLocalTime) {
  const char* tz = "Asia/Shanghai";
  const time_t now = std::time(nullptr);
  // Tasks end at every second around the expected window start; the spread covers a slow
  // start of the job on a loaded machine.
  const int kSpread = 60;
  AddDevice("T", "Tasks");
  std::vector<std::string> ends;
  for (int k = -kSpread; k <= kSpread; ++k) {
    ends.push_back(LocalText(now - 24 * 3600 + k, tz));
    AddTask("T", "2020-01-01 00:00:00", ends.back());
  }
  AddDevice("U", "Default");
  AddProbe("U", "1", "p");
  AddParameter("U", "Default", "60");
  testing_support::CreateDataTable(*admin_, "U");
  AddReading("U", 1, "20", "50", LocalText(now - 3 * 3600, tz));
  AddReading("U", 1, "20", "50", LocalText(now - 3 * 3600 + 60, tz));
  AddReading("U", 1, "20", "50", LocalText(now - 30 * 3600, tz));
  AddReading("U", 1, "20", "50", LocalText(now + 2 * 3600, tz));

  auto o = Run("monitoring:\n  equipmentHour: 24\n", {std::string("TZ=") + tz});
  const time_t after = std::time(nullptr);
  ASSERT_GE(o.lines.size(), 10u);
  // The default window as printed: from the window start to now.
  const std::string header = o.lines[o.lines.size() - 2];
  ASSERT_TRUE(LineMatches(header, Header("U", "1", kDateTime, kDateTime))) << header;
  const std::string start = header.substr(header.size() - 39, 19);
  const std::string end = header.substr(header.size() - 19);
  bool found = false;
  for (time_t t = now; t <= after && !found; ++t) {
    if (LocalText(t, tz) == end) {
      found = true;
      EXPECT_EQ(start, LocalText(t - 24 * 3600, tz));
    }
  }
  ASSERT_TRUE(found) << "now as printed: " << end;
  EXPECT_EQ(o.lines.back(), Summary("U", 2, 1440, 60));

  // Exactly the tasks that end at or after the window start are loaded, in order.
  std::string tasks;
  bool atStart = false, secondBefore = false;
  for (size_t i = 0; i < ends.size(); ++i) {
    if (ends[i] >= start)
      tasks += std::string(tasks.empty() ? "[" : " [") + "2020-01-01 00:00:00 " + ends[i] + "]";
    atStart |= ends[i] == start;
    secondBefore |= i + 1 < ends.size() && ends[i + 1] == start;
  }
  ASSERT_TRUE(atStart && secondBefore) << "the run took too long to test the boundary";
  std::vector<std::string> want = kStartupLines;
  want.insert(want.end(), {
                              "查询得到设备： [{T Tasks 0 [] []} {U Default 0 [] []}]",
                              "查询得到设备探头： [{T Tasks 0 [] []} {U Default 0 [[1 p]] []}]",
                          });
  AppendWarning(&want, "T", "<nil>", kUnsetSaveTime);
  want.insert(want.end(),
              {
                  "设备： U 保存时间： 60",
                  "查询得到设备任务： [{T <nil> 0 [] [" + tasks + "]} {U Default 60 [[1 p]] []}]",
                  Header("U", "1", start, end),
                  Summary("U", 2, 1440, 60),
              });
  ExpectLines(o.r.out, want);
  ExpectSent(o.warnings, {{"T", -1, kUnsetSaveTime}});
}

// The FNV-1a 64-bit hash of a serial, written out here independently of the job.
uint64_t SerialHash(const std::string& sn) {
  uint64_t h = 14695981039346656037u;
  for (unsigned char c : sn) h = (h ^ c) * 1099511628211u;
  return h;
}

// Three instances with the shards 1/3, 2/3 and 3/3 each list and examine the devices whose serial
// hash modulo 3 is their part, and together send exactly the whole run's warnings, each once.
TEST_F(MonitoringTest, ShardsSplitTheFleet) {
  const std::string serials[] = {"S0", "S1", "S2", "S3", "S4", "S5", "S6", "S7", "设备-8"};
  for (const std::string& sn : serials) {
    AddDevice(sn, "Dev");
    AddProbe(sn, "1", "p");
    AddParameter(sn, "Room", sn == "S5" ? "0" : "60");
    AddTask(sn, "2023-05-01 08:00:00", "2023-05-01 09:00:00");
    testing_support::CreateDataTable(*admin_, sn);
    AddReading(sn, 1, "20", "50", "2023-05-01 08:00:00");
    AddReading(sn, 1, "25", "50", "2023-05-01 08:01:00");
    AddReading(sn, 1, "30", "60", "2023-05-01 08:05:00");
  }
  const std::string settings = kLongLookBack + "  temperature: 2\n  humidity: 5\n";
  auto whole = Run(settings);
  ASSERT_FALSE(whole.warnings.empty());

  std::multiset<std::string> all, united;
  for (const DecodedWarning& w : whole.warnings) all.insert(*w.T_sn + " " + *w.T_Remark);
  for (uint64_t k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    auto part = Run(settings + "  shard: " + std::to_string(k) + "/3\n");
    std::string listing;
    std::set<std::string> mine;
    for (const std::string& sn : serials) {
      if (SerialHash(sn) % 3 != k - 1) continue;
      mine.insert(sn);
      listing += std::string(listing.empty() ? "" : " ") + "{" + sn + " Dev 0 [] []}";
    }
    ASSERT_FALSE(mine.empty());
    ASSERT_GT(part.lines.size(), kStartupLines.size());
    EXPECT_EQ(part.lines[kStartupLines.size()], "查询得到设备： [" + listing + "]");
    for (const DecodedWarning& w : part.warnings) {
      EXPECT_EQ(mine.count(*w.T_sn), 1u) << *w.T_sn;
      united.insert(*w.T_sn + " " + *w.T_Remark);
    }
    // The part's output is the whole run's lines about its own devices, in the same order.
    std::vector<std::string> own;
    for (const std::string& line : whole.lines) {
      bool other = false;
      for (const std::string& sn : serials)
        if (!mine.count(sn) && line.find("设备sn： " + sn + " ") != std::string::npos) other = true;
      if (!other && line.find("设备sn： ") == 0) own.push_back(line);
    }
    std::vector<std::string> headers;
    for (const std::string& line : part.lines)
      if (line.find("设备sn： ") == 0) headers.push_back(line);
    EXPECT_EQ(headers, own);
  }
  EXPECT_EQ(united, all);
}

}  // namespace
