/*
 * Builds the run's texts from the values its callers pass in and keeps no state of its own. The
 * warnings about readings share one head and differ in what follows it. The sent and the printed
 * data query are put together from the same constants and the same table name, so a change to one
 * of those reaches both; they differ in the filter alone, which keeps its markers in one and
 * carries values in the other.
 */
#include "service/texts.h"

#include <initializer_list>

#include "base/console.h"
#include "databases/dataTable.h"
#include "service/numbers.h"
#include "service/statements.h"

namespace service {
namespace {

// An empty list gives "[]"; two pairs give "[[1 a] [2 b]]", with the blank before every pair but
// the first.
void AppendPairs(std::string* out, const std::vector<std::pair<std::string, std::string>>& pairs) {
  out->push_back('[');
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out->push_back(' ');
    *out += '[' + pairs[i].first + ' ' + pairs[i].second + ']';
  }
  out->push_back(']');
}

// O'Neil becomes 'O''Neil', so the quote inside does not end the literal.
std::string Quoted(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// The start of every message: 设备[serial]探头[id]   [t1~t2]
std::string MessageHead(std::string_view serial, int64_t sensorId, std::string_view t1,
                        std::string_view t2) {
  std::string out = "设备[";
  out += serial;
  out += "]探头[" + base::Decimal(sensorId) + "]   [";
  out += t1;
  out += '~';
  out += t2;
  out += ']';
  return out;
}

// kDataQueryFilter with each parameter marker replaced by the next value, quoted.
std::string FilterWithValues(std::initializer_list<std::string_view> values) {
  std::string out;
  // Values are used up from left to right, so they must come in the order of the markers: probe
  // id, start, end. The loop runs over the filter and not over the result, so a "?" inside an
  // inserted value stays as it is; a marker with no value left stays too.
  auto value = values.begin();
  for (char c : kDataQueryFilter) {
    if (c == '?' && value != values.end())
      out += Quoted(*value++);
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace

std::string RenderDevices(const std::vector<Device>& devices) {
  std::string out = "[";
  for (size_t i = 0; i < devices.size(); ++i) {
    const Device& d = devices[i];
    if (i > 0) out.push_back(' ');
    out += '{' + d.Tsn + ' ' + d.TDevName + ' ' + base::Decimal(d.TSaveTime) + ' ';
    AppendPairs(&out, d.TSensors);
    out.push_back(' ');
    AppendPairs(&out, d.TTasks);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

// The table name is written into the text because a marker can stand for a value but not for a
// name.
std::string DataQuery(std::string_view serial) {
  return std::string(kDataQueryHead) + databases::DataTableName(serial) +
         std::string(kDataQueryFilter) + std::string(kDataQueryOrder);
}

std::string PrintedDataQuery(std::string_view serial, std::string_view probeId,
                             std::string_view start, std::string_view end) {
  return std::string(kDataQueryHead) + databases::DataTableName(serial) +
         FilterWithValues({probeId, start, end}) + std::string(kDataQueryOrder);
}

std::string UnsetSaveTimeMessage() { return "设备保存时间未设置！"; }

std::string GapMessage(std::string_view serial, int64_t sensorId, std::string_view t1,
                       std::string_view t2, int64_t gap, int64_t saveTime, int64_t missing) {
  return MessageHead(serial, sensorId, t1, t2) + "超出保存时间范围 [" + base::Decimal(gap) +
         "] 上传时间间隔[" + base::Decimal(saveTime) + "]，缺少数据[" + base::Decimal(missing) +
         "]条";
}

std::string TemperatureMessage(std::string_view serial, int64_t sensorId, std::string_view t1,
                               std::string_view t2, double difference) {
  return MessageHead(serial, sensorId, t1, t2) + "超出温度变化范围，变化差值[" +
         FormatFixed2(difference) + "]";
}

std::string HumidityMessage(std::string_view serial, int64_t sensorId, std::string_view t1,
                            std::string_view t2, double difference) {
  return MessageHead(serial, sensorId, t1, t2) + "超出湿度变化范围，变化差值[" +
         FormatFixed2(difference) + "]";
}

}  // namespace service
