#pragma once

// The statements that the monitoring run sends, with the text parameters each one binds. The
// benchmark's floor program sends the same texts, so this header stands alone: it includes
// nothing of the program's own.

#include <string_view>

namespace service {

// The active devices. No parameters.
inline constexpr std::string_view kDeviceQuery =
    "select t_sn,t_dev_name from device where t__state = 1";
// The active probes of a device. Parameter: serial.
inline constexpr std::string_view kProbeQuery =
    "select t_id,t_name from device_sensor where t__state = 1 and t_sn = ?";
// The newest parameter row of a device. Parameter: serial.
inline constexpr std::string_view kParameterQuery =
    "select t_name,t_save_t from device_parameter where t_sn = ? order by ID desc,update_time "
    "desc limit 1";
// The tasks of a device that end at or after the window start. Parameters: serial, window start.
inline constexpr std::string_view kTaskQuery =
    "select t__ut_start,t__ut_end from device_task where t_sn = ? and t__ut_end >= ?";

// The readings query of one device: kDataQueryHead, the quoted name of its data table,
// kDataQueryFilter and kDataQueryOrder. Parameters: probe id, window start, window end.
inline constexpr std::string_view kDataQueryHead =
    "select t_t,t_rh,date_format(t_time,'%Y-%m-%d %H:%i:%s') as t_time_text from ";
inline constexpr std::string_view kDataQueryFilter = " where t_id = ? and t_time between ? and ?";
// Newest first by the date-time column itself: for the DATETIME column of the data tables this
// is the order of the returned texts (readings of the same second in no fixed order either way),
// and the server reads it backwards from the (t_id, t_time) index instead of sorting the whole
// window before the first row.
inline constexpr std::string_view kDataQueryOrder = " order by t_time desc";

}  // namespace service
