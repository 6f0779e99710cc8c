#include "service/eqiupmentMonitoringV2.h"

#include <unistd.h>

#include <ctime>
#include <functional>
#include <optional>

#include "base/console.h"
#include "base/runCounters.h"
#include "config/config.h"
#include "config/settings.h"
#include "databases/mysql.h"
#include "databases/rows.h"
#include "databases/values.h"
#include "service/dateTime.h"
#include "service/lanes.h"
#include "service/numbers.h"
#include "service/runState.h"
#include "service/shard.h"
#include "service/statements.h"
#include "service/texts.h"
#include "util/natsUtil.h"

namespace service {

double thresholdTemperature = 0;
double thresholdHumidity = 0;
int64_t recordTime = 0;

void InitSettings() {
  thresholdTemperature = config::Config.GetFloat64(config::Key("monitoring.temperature"));
  thresholdHumidity = config::Config.GetFloat64(config::Key("monitoring.humidity"));
  recordTime = config::Config.GetInt64(config::Key("monitoring.equipmentHour"));
}

namespace {

constexpr int64_t kSecondsPerHour = 3600;
// The gap, temperature and humidity rules: the most warnings one pair of readings raises.
constexpr size_t kWarningsPerPair = 3;

// A row value that must be text: NULL makes the row unusable. A NULL name is taken as empty
// text instead, since a nameless device or probe can still be examined.
std::string TextOrEmpty(databases::Value v) {
  std::string out;
  databases::ReadText(v, &out);
  return out;
}

// A result that breaks off part-way (a lost connection, an error sent in place of a row) ends its
// list where the rows stopped, and standard output reads as if the result had ended there; the
// break is counted with the failed statements and told on standard error, naming `what`.
void TellIfCutShort(const databases::Rows& rows, std::string_view what, uint64_t read) {
  std::string err;
  if (!rows.Broken(&err)) return;
  base::Count(base::Counters.queryErrors);
  base::WriteAll(STDERR_FILENO, std::string(what) + " cut short after " +
                                    base::Decimal(static_cast<int64_t>(read)) + " rows: " + err +
                                    "\n");
}

// What one statement of a device gave: its result (open, or buffered when it was run on a lane
// of its own), or its error text.
struct Fetched {
  bool ok = false;
  std::string err;
  databases::Rows rows;
  std::vector<std::optional<std::string>> row;  // the single-row query's row, when ok
};

Fetched FetchProbes(databases::Handle& db, const Device& d) {
  Fetched f;
  f.ok = db.Query(kProbeQuery, {d.Tsn}, &f.rows, &f.err);
  return f;
}

void UseProbes(Device& d, Fetched& f) {
  if (!f.ok) {
    base::Count(base::Counters.queryErrors);
    base::PrintLine({"查询", d.Tsn, "设备探头出错：", f.err});
    return;
  }
  uint64_t read = 0;
  while (f.rows.Next()) {
    ++read;
    std::string id;
    // Without an id there are no readings to select: the row is passed over.
    if (!databases::ReadText(f.rows.Get(0), &id)) continue;
    d.TSensors.emplace_back(std::move(id), TextOrEmpty(f.rows.Get(1)));
  }
  TellIfCutShort(f.rows, "probes of " + d.Tsn, read);
  base::Count(base::Counters.probes, d.TSensors.size());
}

Fetched FetchParameter(databases::Handle& db, const Device& d) {
  Fetched f;
  f.ok = db.QueryRow(kParameterQuery, {d.Tsn}, &f.row, &f.err);
  return f;
}

void UseParameter(Device& d, Fetched& f) {
  std::optional<std::string> name;
  int64_t saveTime = 0;
  // Neither a failed query nor an unreadable value is reported: the starting values stay.
  if (f.ok) {
    if (f.row.size() >= 2) {
      name = f.row[0];
      int64_t v = 0;
      if (f.row[1] && databases::ReadInt64(databases::Value(*f.row[1]), &v)) saveTime = v;
    }
  } else if (!f.err.empty()) {
    base::Count(base::Counters.queryErrors);  // no row leaves err empty
  }
  d.TSaveTime = saveTime;
  d.TDevName = name ? *name : "<nil>";
  if (d.TSaveTime == 0) {
    if (SaveIntervalWarningDue(d.Tsn, d.TSaveTime)) {
      base::CountWarning(base::WarningKind::kSaveInterval);
      Warn(d.Tsn, -1, d.TDevName, "", UnsetSaveTimeMessage());
    }
  } else {
    SaveIntervalWarningDue(d.Tsn, d.TSaveTime);
    base::PrintLine({"设备：", d.Tsn, "保存时间：", base::Decimal(d.TSaveTime)});
  }
}

Fetched FetchTasks(databases::Handle& db, const Device& d, const std::string& windowStart) {
  Fetched f;
  f.ok = db.Query(kTaskQuery, {d.Tsn, windowStart}, &f.rows, &f.err);
  return f;
}

void UseTasks(Device& d, Fetched& f) {
  if (!f.ok) {
    base::Count(base::Counters.queryErrors);
    base::PrintLine({f.err});
    return;
  }
  uint64_t read = 0;
  while (f.rows.Next()) {
    ++read;
    std::string start, end;
    // A task without both ends has no span to examine.
    if (!databases::ReadText(f.rows.Get(0), &start) || !databases::ReadText(f.rows.Get(1), &end))
      continue;
    d.TTasks.emplace_back(std::move(start), std::move(end));
  }
  TellIfCutShort(f.rows, "tasks of " + d.Tsn, read);
}

int64_t TaskLength(const std::pair<std::string, std::string>& task) {
  return SaturatingSub(DateTimeOrYearOne(task.second), DateTimeOrYearOne(task.first));
}

// The length of the default window, the last `recordTime` hours.
int64_t DefaultWindowLength() { return SaturatingMul(recordTime, kSecondsPerHour); }

// One window as it is read: its bounds and length, and for the run state its key and the mark
// before which its pairs were checked by an earlier run.
struct WindowPlan {
  std::string start;
  std::string end;
  int64_t interval = 0;
  int64_t checkAfter = INT64_MIN;
  state::WindowKey key;
  std::string keyText;  // empty without a state
};

// The one place where a window's bounds are chosen: a task's own texts, or the default window;
// with a mark from the run state the read starts at the mark (a task window), or at the later
// of the window start and the mark (the default window), and the length is what remains. The
// marks do not change during the run, so the same window always gets the same plan.
WindowPlan PlanWindow(const Device& d, const std::pair<std::string, std::string>& sensor,
                      const std::pair<std::string, std::string>* task, const std::string& now,
                      const std::string& windowStart) {
  WindowPlan p;
  if (task != nullptr) {
    p.start = task->first;
    p.end = task->second;
    p.interval = TaskLength(*task);
  } else {
    p.start = windowStart;
    p.end = now;
    p.interval = DefaultWindowLength();
  }
  if (!StateOn()) return p;
  p.key = {d.Tsn, sensor.first, task != nullptr, task != nullptr ? task->first : std::string(),
           task != nullptr ? task->second : std::string()};
  p.keyText = state::Encode(p.key);
  const std::string* mark = MarkOf(p.keyText);
  if (mark == nullptr) return p;
  p.checkAfter = DateTimeOrYearOne(*mark);
  if (p.checkAfter > DateTimeOrYearOne(p.start)) {
    p.start = *mark;
    p.interval = SaturatingSub(DateTimeOrYearOne(p.end), p.checkAfter);
  }
  return p;
}

// The readings of one probe over one window.
Fetched FetchWindow(databases::Handle& db, const Device& d,
                    const std::pair<std::string, std::string>& sensor, const WindowPlan& w) {
  Fetched f;
  f.ok = db.Query(DataQuery(d.Tsn), {sensor.first, w.start, w.end}, &f.rows, &f.err);
  return f;
}

// What comes before a window's readings: its statement, printed for a task window, and its
// count. With `resultOpen` (the statement has run on a lane already) the line never waits for
// console room.
void OpenWindow(const Device& d, const std::pair<std::string, std::string>& sensor,
                const WindowPlan& w, bool printStatement, bool resultOpen = false) {
  if (printStatement) {
    const std::string statement = PrintedDataQuery(d.Tsn, sensor.first, w.start, w.end);
    if (resultOpen) {
      base::PrintLineAtOnce({statement});
    } else {
      base::PrintText(statement);
    }
  }
  base::Count(base::Counters.windows);
}

// Analyses the readings of one window. A failed query is printed and analysed as a window
// without readings.
void UseWindow(const Device& d, const std::pair<std::string, std::string>& sensor,
               const WindowPlan& w, Fetched& f) {
  if (!f.ok) {
    base::Count(base::Counters.queryErrors);
    base::PrintLine({"SOL查询错误！\t", f.err});
    f.rows = databases::Rows();
  }
  WindowSeen seen;
  handleDeviceData(d, sensor, w.interval, w.start, w.end, f.rows, w.checkAfter, &seen);
  if (!w.keyText.empty())
    WindowExamined(w.key, w.keyText, seen.newest, f.ok && seen.complete, w.checkAfter);
}

// Fetches the readings of one probe over one window on the one connection and analyses them.
void CheckWindow(const Device& d, const std::pair<std::string, std::string>& sensor,
                 const WindowPlan& w, bool printStatement) {
  OpenWindow(d, sensor, w, printStatement);
  Fetched f = FetchWindow(*databases::Db, d, sensor, w);
  UseWindow(d, sensor, w, f);
}

void CheckDevice(const Device& d, const std::string& now, const std::string& windowStart) {
  if (!d.TTasks.empty()) {
    for (const auto& task : d.TTasks) {
      for (const auto& sensor : d.TSensors)
        CheckWindow(d, sensor, PlanWindow(d, sensor, &task, now, windowStart), true);
    }
    return;
  }
  for (const auto& sensor : d.TSensors)
    CheckWindow(d, sensor, PlanWindow(d, sensor, nullptr, now, windowStart), false);
}

// ---- The run spread over several connections (databases::Lanes).

// How far the lanes may read ahead of the run thread: in statements per lane, and in bytes of
// buffered rows in all (lanes.h). Small results (a steady run's windows of a few readings) cost
// a slot each and next to no bytes: with a few statements per lane, a lane whose answer comes
// late holds the others up within a millisecond or two; 64 lets them run on for tens.
constexpr size_t kAheadPerLane = 64;
constexpr size_t kAheadBytes = 8 * 1024 * 1024;

// Results of the statements read ahead, by their item number modulo the look-ahead (no more
// than that many are held at once).
class Ring {
 public:
  explicit Ring(size_t size) : slots_(size) {}
  Fetched& operator[](size_t i) { return slots_[i % slots_.size()]; }

 private:
  std::vector<Fetched> slots_;
};

// One stage of the inventory over every device: each device's statement is fetched, then used,
// in list order. With several connections the statements run on the devices' lanes, read ahead.
void Inventory(std::vector<Device>& devices,
               const std::function<Fetched(databases::Handle&, const Device&)>& fetch,
               const std::function<void(Device&, Fetched&)>& use) {
  const auto& lanes = databases::Lanes;
  if (lanes.size() <= 1) {
    for (Device& d : devices) {
      Fetched f = fetch(*databases::Db, d);
      use(d, f);
    }
    return;
  }
  const size_t ahead = kAheadPerLane * lanes.size();
  Ring results(ahead);
  RunOnLanes(
      devices.size(), lanes, [&](size_t i) { return i % lanes.size(); },
      [&](size_t i, databases::Handle& db, size_t budget) {
        Fetched& f = results[i];
        f = fetch(db, devices[i]);
        const bool whole = f.rows.Buffer(budget);
        return FetchedSize{f.rows.BufferedBytes(), !whole};
      },
      [&](size_t i) {
        use(devices[i], results[i]);
        results[i] = Fetched();
      },
      [&](size_t i) {
        results[i].rows.Buffer();
        return results[i].rows.BufferedBytes();
      },
      ahead, kAheadBytes);
}

// One window of the checking: a probe of a device over one of its tasks, or over the default
// window when the device has none.
struct WindowItem {
  uint32_t device = 0;
  uint32_t sensor = 0;
  int64_t task = -1;  // index into TTasks; -1: the default window
};

void CheckOnLanes(const std::vector<Device>& devices, const std::string& now,
                  const std::string& windowStart) {
  std::vector<WindowItem> items;
  for (size_t i = 0; i < devices.size(); ++i) {
    const Device& d = devices[i];
    const int64_t tasks = d.TTasks.empty() ? 1 : static_cast<int64_t>(d.TTasks.size());
    for (int64_t t = 0; t < tasks; ++t)
      for (size_t p = 0; p < d.TSensors.size(); ++p)
        items.push_back(
            {static_cast<uint32_t>(i), static_cast<uint32_t>(p), d.TTasks.empty() ? -1 : t});
  }
  auto plan = [&](const WindowItem& w) {
    const Device& d = devices[w.device];
    return PlanWindow(d, d.TSensors[w.sensor],
                      w.task < 0 ? nullptr : &d.TTasks[static_cast<size_t>(w.task)], now,
                      windowStart);
  };
  const auto& lanes = databases::Lanes;
  const size_t ahead = kAheadPerLane * lanes.size();
  Ring results(ahead);
  RunOnLanes(
      items.size(), lanes, [&](size_t i) { return items[i].device % lanes.size(); },
      [&](size_t i, databases::Handle& db, size_t budget) {
        const WindowItem& w = items[i];
        const Device& d = devices[w.device];
        Fetched& f = results[i];
        f = FetchWindow(db, d, d.TSensors[w.sensor], plan(w));
        const bool whole = f.rows.Buffer(budget);
        return FetchedSize{f.rows.BufferedBytes(), !whole};
      },
      [&](size_t i) {
        const WindowItem& w = items[i];
        const Device& d = devices[w.device];
        const auto& sensor = d.TSensors[w.sensor];
        const WindowPlan p = plan(w);
        OpenWindow(d, sensor, p, w.task >= 0, true);
        UseWindow(d, sensor, p, results[i]);
        results[i] = Fetched();
      },
      [&](size_t i) {
        results[i].rows.Buffer();
        return results[i].rows.BufferedBytes();
      },
      ahead, kAheadBytes);
}

}  // namespace

void EquipmentMonitoring2() {
  // What earlier runs still owe goes out before anything new.
  ResendOwed();
  std::vector<Device> devices;
  databases::Rows rows;
  std::string err;
  // A failed device query is not reported: the run goes on with no devices.
  if (databases::Db->Query(kDeviceQuery, {}, &rows, &err)) {
    uint64_t read = 0;
    while (rows.Next()) {
      ++read;
      Device d;
      // The serial names everything else of the device; without it the row is passed over.
      if (!databases::ReadText(rows.Get(0), &d.Tsn)) continue;
      // Another instance's part of the fleet is neither listed nor examined here.
      if (!InShard(shard, d.Tsn)) continue;
      d.TDevName = TextOrEmpty(rows.Get(1));
      devices.push_back(std::move(d));
    }
    TellIfCutShort(rows, "device list", read);
  } else {
    base::Count(base::Counters.queryErrors);
  }
  base::Counters.devices.store(devices.size(), std::memory_order_relaxed);
  rows = databases::Rows();
  base::PrintLine({"查询得到设备：", RenderDevices(devices)});
  HandleTsn(devices);
}

void HandleTsn(std::vector<Device>& devices) {
  // With several connections each device's statements go to its own lane and are read ahead
  // side by side; everything else happens here, in list order, as on one connection.
  Inventory(devices, FetchProbes, UseProbes);
  base::PrintLine({"查询得到设备探头：", RenderDevices(devices)});

  Inventory(devices, FetchParameter, UseParameter);

  const int64_t nowSeconds = static_cast<int64_t>(std::time(nullptr));
  const std::string now = LocalDateTime(nowSeconds);
  const std::string windowStart =
      LocalDateTime(SaturatingSub(nowSeconds, SaturatingMul(recordTime, kSecondsPerHour)));

  Inventory(
      devices,
      [&](databases::Handle& db, const Device& d) { return FetchTasks(db, d, windowStart); },
      UseTasks);
  base::PrintLine({"查询得到设备任务：", RenderDevices(devices)});

  // The checking sends nearly all warnings: they go out on a thread of their own while the
  // next windows are read, each printed in its place. The parameter stage above waits for each
  // of its few warnings in turn, so `now` is read after all of them are answered and every
  // statement of the inventory follows the warnings before it.
  util::WarningDispatch dispatch;
  if (databases::Lanes.size() > 1) {
    CheckOnLanes(devices, now, windowStart);
  } else {
    for (const Device& d : devices) CheckDevice(d, now, windowStart);
  }
}

void handleDeviceData(const Device& d, const std::pair<std::string, std::string>& sensor,
                      int64_t interval, std::string_view start, std::string_view end,
                      databases::Rows& rows, int64_t checkAfter, WindowSeen* seen) {
  const int64_t sensorId = ParseSensorId(sensor.first);
  const std::string id = base::Decimal(sensorId);
  // The result is open: the server must not wait on the console for the rows it sends.
  base::PrintLineAtOnce({"设备sn：", d.Tsn, "-", id, " 任务时间：", start, end});
  const int64_t saveTime = d.TSaveTime;

  std::vector<Data> datas;
  // Applies the rules to the pair (datas[i], datas[i + 1]), the later reading first.
  auto checkPair = [&](size_t i) {
    const Data& current = datas[i];
    const Data& next = datas[i + 1];
    if (current.TTime <= checkAfter) return;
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
        Warn(d.Tsn, sensorId, d.TDevName, sensor.second,
             GapMessage(d.Tsn, sensorId, t1, t2, gap, saveTime, SaturatingDiv(gap, saveTime)));
      }
    }
    double temperatureInterval = current.Tt - next.Tt;
    if (temperatureInterval > thresholdTemperature) {
      times();
      base::CountWarning(base::WarningKind::kTemperature);
      Warn(d.Tsn, sensorId, d.TDevName, sensor.second,
           TemperatureMessage(d.Tsn, sensorId, t1, t2, temperatureInterval));
    }
    double humidityInterval = current.Trh - next.Trh;
    if (humidityInterval > thresholdHumidity) {
      times();
      base::CountWarning(base::WarningKind::kHumidity);
      Warn(d.Tsn, sensorId, d.TDevName, sensor.second,
           HumidityMessage(d.Tsn, sensorId, t1, t2, humidityInterval));
    }
  };

  // The summary line counts the readings, yet its warnings come after it: its place is kept in
  // the console while the rows stream in, and each pair is checked as soon as both readings are
  // there, so that a large window's warnings go out while the rest of it is still being read.
  // Their lines wait behind the summary. The rows are read at the database's pace whatever the
  // bus does: a pair is checked while reading only when its warnings (three at most) go into the
  // dispatch queue without waiting and the console has room for their lines. Once either is
  // full the checking of this window waits until its last row has come (the readings are held
  // anyway): a server that cannot send its rows drops the connection after its write timeout.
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
      if (util::WarningRoom() < kWarningsPerPair || base::HeldBytes() >= base::kConsoleHeldLimit) {
        checkWhileReading = false;
      } else {
        checkPair(nextPair++);
      }
    }
  }
  base::Count(base::Counters.readings, read);
  base::Count(base::Counters.readingsSkipped, read - datas.size());
  if (seen != nullptr) {
    if (!datas.empty()) seen->newest = datas.front().TTime;
    std::string err;
    seen->complete = !rows.Broken(&err);
  }
  TellIfCutShort(
      rows, "window " + d.Tsn + "-" + id + " [" + std::string(start) + "~" + std::string(end) + "]",
      read);

  // Without a save interval there is no expected count: 0 stands in for it.
  const int64_t expected = saveTime != 0 ? SaturatingDiv(interval, saveTime) : 0;
  base::FillPlace(summary, base::ConsoleLine({"查询得到设备", d.Tsn, "数据：",
                                              base::Decimal(static_cast<int64_t>(datas.size())),
                                              "最少条数：", base::Decimal(expected),
                                              "条\t设备保存时间：", base::Decimal(saveTime)}));

  for (; nextPair + 1 < datas.size(); ++nextPair) checkPair(nextPair);
}

}  // namespace service
