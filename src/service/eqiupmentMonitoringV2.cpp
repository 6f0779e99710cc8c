#include "service/eqiupmentMonitoringV2.h"

#include <ctime>
#include <optional>

#include "base/console.h"
#include "base/runCounters.h"
#include "config/config.h"
#include "databases/mysql.h"
#include "databases/rows.h"
#include "databases/values.h"
#include "service/dateTime.h"
#include "service/numbers.h"
#include "service/shard.h"
#include "service/statements.h"
#include "service/texts.h"
#include "util/natsUtil.h"

namespace service {

double thresholdTemperature = 0;
double thresholdHumidity = 0;
int64_t recordTime = 0;

void InitSettings() {
  thresholdTemperature = config::Config.GetFloat64("monitoring.temperature");
  thresholdHumidity = config::Config.GetFloat64("monitoring.humidity");
  recordTime = config::Config.GetInt64("monitoring.equipmentHour");
}

namespace {

constexpr int64_t kSecondsPerHour = 3600;

// A row value that must be text: NULL makes the row unusable. A NULL name is taken as empty
// text instead, since a nameless device or probe can still be examined.
std::string TextOrEmpty(databases::Value v) {
  std::string out;
  databases::ReadText(v, &out);
  return out;
}

void LoadProbes(Device& d) {
  databases::Rows rows;
  std::string err;
  if (!databases::Db->Query(kProbeQuery, {d.Tsn}, &rows, &err)) {
    base::Count(base::Counters.queryErrors);
    base::PrintLine({"查询", d.Tsn, "设备探头出错：", err});
    return;
  }
  while (rows.Next()) {
    std::string id;
    // Without an id there are no readings to select: the row is passed over.
    if (!databases::ReadText(rows.Get(0), &id)) continue;
    d.TSensors.emplace_back(std::move(id), TextOrEmpty(rows.Get(1)));
  }
  base::Count(base::Counters.probes, d.TSensors.size());
}

void LoadParameter(Device& d) {
  std::optional<std::string> name;
  int64_t saveTime = 0;
  std::vector<std::optional<std::string>> row;
  std::string err;
  // Neither a failed query nor an unreadable value is reported: the starting values stay.
  if (databases::Db->QueryRow(kParameterQuery, {d.Tsn}, &row, &err)) {
    if (row.size() >= 2) {
      name = row[0];
      int64_t v = 0;
      if (row[1] && databases::ReadInt64(databases::Value(*row[1]), &v)) saveTime = v;
    }
  } else if (!err.empty()) {
    base::Count(base::Counters.queryErrors);  // no row leaves err empty
  }
  d.TSaveTime = saveTime;
  d.TDevName = name ? *name : "<nil>";
  if (d.TSaveTime == 0) {
    base::CountWarning(base::WarningKind::kSaveInterval);
    util::SendWarning(d.Tsn, -1, d.TDevName, "", "设备保存时间未设置！");
  } else {
    base::PrintLine({"设备：", d.Tsn, "保存时间：", base::Decimal(d.TSaveTime)});
  }
}

void LoadTasks(Device& d, const std::string& windowStart) {
  databases::Rows rows;
  std::string err;
  if (!databases::Db->Query(kTaskQuery, {d.Tsn, windowStart}, &rows, &err)) {
    base::Count(base::Counters.queryErrors);
    base::PrintLine({err});
    return;
  }
  while (rows.Next()) {
    std::string start, end;
    // A task without both ends has no span to examine.
    if (!databases::ReadText(rows.Get(0), &start) || !databases::ReadText(rows.Get(1), &end))
      continue;
    d.TTasks.emplace_back(std::move(start), std::move(end));
  }
}

// Fetches the readings of one probe over one window and analyses them. A failed query is
// printed and analysed as a window without readings.
void CheckWindow(const Device& d, const std::pair<std::string, std::string>& sensor,
                 int64_t interval, const std::string& start, const std::string& end,
                 bool printStatement) {
  if (printStatement) base::PrintText(PrintedDataQuery(d.Tsn, sensor.first, start, end));
  base::Count(base::Counters.windows);
  databases::Rows rows;
  std::string err;
  if (!databases::Db->Query(DataQuery(d.Tsn), {sensor.first, start, end}, &rows, &err)) {
    base::Count(base::Counters.queryErrors);
    base::PrintLine({"SOL查询错误！\t", err});
    rows = databases::Rows();
  }
  handleDeviceData(d, sensor, interval, start, end, rows);
}

void CheckDevice(const Device& d, const std::string& now, const std::string& windowStart) {
  if (!d.TTasks.empty()) {
    for (const auto& [start, end] : d.TTasks) {
      int64_t interval = SaturatingSub(DateTimeOrYearOne(end), DateTimeOrYearOne(start));
      for (const auto& sensor : d.TSensors) CheckWindow(d, sensor, interval, start, end, true);
    }
    return;
  }
  int64_t interval = SaturatingMul(recordTime, kSecondsPerHour);
  for (const auto& sensor : d.TSensors) CheckWindow(d, sensor, interval, windowStart, now, false);
}

}  // namespace

void EquipmentMonitoring2() {
  std::vector<Device> devices;
  databases::Rows rows;
  std::string err;
  // A failed device query is not reported: the run goes on with no devices.
  if (databases::Db->Query(kDeviceQuery, {}, &rows, &err)) {
    while (rows.Next()) {
      Device d;
      // The serial names everything else of the device; without it the row is passed over.
      if (!databases::ReadText(rows.Get(0), &d.Tsn)) continue;
      // Another instance's part of the fleet is neither listed nor examined here.
      if (!InShard(shard, d.Tsn)) continue;
      d.TDevName = TextOrEmpty(rows.Get(1));
      devices.push_back(std::move(d));
    }
  } else {
    base::Count(base::Counters.queryErrors);
  }
  base::Counters.devices.store(devices.size(), std::memory_order_relaxed);
  rows = databases::Rows();
  base::PrintLine({"查询得到设备：", RenderDevices(devices)});
  HandleTsn(devices);
}

void HandleTsn(std::vector<Device>& devices) {
  for (Device& d : devices) LoadProbes(d);
  base::PrintLine({"查询得到设备探头：", RenderDevices(devices)});

  for (Device& d : devices) LoadParameter(d);

  const int64_t nowSeconds = static_cast<int64_t>(std::time(nullptr));
  const std::string now = LocalDateTime(nowSeconds);
  const std::string windowStart =
      LocalDateTime(SaturatingSub(nowSeconds, SaturatingMul(recordTime, kSecondsPerHour)));

  for (Device& d : devices) LoadTasks(d, windowStart);
  base::PrintLine({"查询得到设备任务：", RenderDevices(devices)});

  // The checking sends nearly all warnings: they go out on a thread of their own while the
  // next windows are read, each printed in its place. The parameter stage above waits for each
  // of its few warnings in turn, so `now` is read after all of them are answered and every
  // statement of the inventory follows the warnings before it.
  util::WarningDispatch dispatch;
  for (const Device& d : devices) CheckDevice(d, now, windowStart);
}

void handleDeviceData(const Device& d, const std::pair<std::string, std::string>& sensor,
                      int64_t interval, std::string_view start, std::string_view end,
                      databases::Rows& rows) {
  const int64_t sensorId = ParseSensorId(sensor.first);
  const std::string id = base::Decimal(sensorId);
  base::PrintLine({"设备sn：", d.Tsn, "-", id, " 任务时间：", start, end});
  const int64_t saveTime = d.TSaveTime;

  std::vector<Data> datas;
  // Applies the rules to the pair (datas[i], datas[i + 1]), the later reading first.
  auto checkPair = [&](size_t i) {
    const Data& current = datas[i];
    const Data& next = datas[i + 1];
    // The time texts are only needed for a message; most pairs raise none, so they are written
    // on the first rule that fires.
    std::string t1, t2;
    auto times = [&] {
      if (t1.empty()) {
        t1 = FormatDateTime(next.TTime);
        t2 = FormatDateTime(current.TTime);
      }
    };
    if (saveTime != 0) {
      int64_t gap = SaturatingSub(SaturatingSub(current.TTime, next.TTime), saveTime);
      if (gap >= saveTime) {
        times();
        base::CountWarning(base::WarningKind::kGap);
        util::SendWarning(
            d.Tsn, sensorId, d.TDevName, sensor.second,
            GapMessage(d.Tsn, sensorId, t1, t2, gap, saveTime, SaturatingDiv(gap, saveTime)));
      }
    }
    double temperatureInterval = current.Tt - next.Tt;
    if (temperatureInterval > thresholdTemperature) {
      times();
      base::CountWarning(base::WarningKind::kTemperature);
      util::SendWarning(d.Tsn, sensorId, d.TDevName, sensor.second,
                        TemperatureMessage(d.Tsn, sensorId, t1, t2, temperatureInterval));
    }
    double humidityInterval = current.Trh - next.Trh;
    if (humidityInterval > thresholdHumidity) {
      times();
      base::CountWarning(base::WarningKind::kHumidity);
      util::SendWarning(d.Tsn, sensorId, d.TDevName, sensor.second,
                        HumidityMessage(d.Tsn, sensorId, t1, t2, humidityInterval));
    }
  };

  // The summary line counts the readings, yet its warnings come after it: its place is kept in
  // the console while the rows stream in, and each pair is checked as soon as both readings are
  // there, so that a large window's warnings go out while the rest of it is still being read.
  // Their lines wait behind the summary; when the console holds too much, the checking waits
  // until the last row has come instead.
  const base::ConsolePlace summary = base::ReservePlace();
  size_t nextPair = 0;  // pairs before it are checked
  bool checkWhileReading = true;
  uint64_t read = 0;
  while (rows.Next()) {
    ++read;
    Data r;
    // A reading without a temperature or humidity is left out: a stand-in value would raise
    // false rises against its neighbours.
    if (!rows.GetFloat64(0, &r.Tt) || !rows.GetFloat64(1, &r.Trh)) continue;
    databases::Value t = rows.Get(2);
    r.TTime = t ? DateTimeOrYearOne(*t) : kFirstDateTime;
    datas.push_back(r);
    if (checkWhileReading && datas.size() >= 2) {
      if (base::HeldBytes() >= base::kConsoleHeldLimit) {
        checkWhileReading = false;
      } else {
        checkPair(nextPair++);
      }
    }
  }
  base::Count(base::Counters.readings, read);
  base::Count(base::Counters.readingsSkipped, read - datas.size());

  // Without a save interval there is no expected count: 0 stands in for it.
  const int64_t expected = saveTime != 0 ? SaturatingDiv(interval, saveTime) : 0;
  base::FillPlace(summary, base::ConsoleLine({"查询得到设备", d.Tsn, "数据：",
                                              base::Decimal(static_cast<int64_t>(datas.size())),
                                              "最少条数：", base::Decimal(expected),
                                              "条\t设备保存时间：", base::Decimal(saveTime)}));

  for (; nextPair + 1 < datas.size(); ++nextPair) checkPair(nextPair);
}

}  // namespace service
