#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace databases {
class Rows;
}

namespace service {

// Monitoring settings, set once by InitSettings() and only read by the run.
extern double thresholdTemperature;
extern double thresholdHumidity;
extern int64_t recordTime;  // hours

// Start-up stage: reads monitoring.temperature, monitoring.humidity and
// monitoring.equipmentHour from the configuration. Cannot fail.
void InitSettings();

// The inventory record of one device.
struct Device {
  std::string Tsn;
  std::string TDevName;
  int64_t TSaveTime = 0;                                      // seconds; 0 means not set
  std::vector<std::pair<std::string, std::string>> TSensors;  // (probe id, probe name)
  std::vector<std::pair<std::string, std::string>> TTasks;    // (start, end) date-time texts
};

// One reading.
struct Data {
  double Tt = 0;
  double Trh = 0;
  int64_t TTime = 0;  // seconds of the zone-less date-time, counted from 0001-01-01 00:00:00
};

// The monitoring run: loads the active devices, prints them, and hands them to HandleTsn.
void EquipmentMonitoring2();

// Probe, parameter and task stages over all devices, then the checking of every device.
void HandleTsn(std::vector<Device>& devices);

// What the analysis of one window saw, for the run state.
struct WindowSeen {
  int64_t newest = INT64_MIN;  // seconds of the newest reading analysed; INT64_MIN: none
  bool complete = true;        // false when the result broke off part-way
};

// Analysis of one probe over one window: header, summary and the gap and rise rules. The rules
// skip the pairs whose later reading lies at or before `checkAfter` (seconds on the date-time
// scale): an earlier run checked them. *seen, when given, tells what was read.
void handleDeviceData(const Device& d, const std::pair<std::string, std::string>& sensor,
                      int64_t interval, std::string_view start, std::string_view end,
                      databases::Rows& rows, int64_t checkAfter = INT64_MIN,
                      WindowSeen* seen = nullptr);

}  // namespace service
