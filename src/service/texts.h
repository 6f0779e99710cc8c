#pragma once

// The texts that the monitoring run builds: the inventory listing, the data-query statement and
// its printed form, and the warning messages.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/eqiupmentMonitoringV2.h"

namespace service {

// "[" + devices + "]", each device "{Tsn TDevName TSaveTime [[id name] ...] [[start end] ...]}",
// items separated by single blanks.
std::string RenderDevices(const std::vector<Device>& devices);

// The readings query of one device's data table; parameters: probe id, window start, window end.
std::string DataQuery(std::string_view serial);

// DataQuery(serial) with its three parameters written in place as quoted texts (a quote inside
// a value doubled). For reading only: it is never sent.
std::string PrintedDataQuery(std::string_view serial, std::string_view probeId,
                             std::string_view start, std::string_view end);

// The warning text of a device whose save interval is not set.
std::string UnsetSaveTimeMessage();

// The upload-gap warning text.
std::string GapMessage(std::string_view serial, int64_t sensorId, std::string_view t1,
                       std::string_view t2, int64_t gap, int64_t saveTime, int64_t missing);
// The temperature and humidity rise warning texts.
std::string TemperatureMessage(std::string_view serial, int64_t sensorId, std::string_view t1,
                               std::string_view t2, double difference);
std::string HumidityMessage(std::string_view serial, int64_t sensorId, std::string_view t1,
                            std::string_view t2, double difference);

}  // namespace service
