#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// The bus setting nats.url, as read by InitNats().
extern std::string url;

class NatsConnection;

// The process-wide bus connection, set by InitNats() once connected; never closed or replaced.
extern NatsConnection* Nats;

// Start-up stage: reads nats.url, then InitNatsWith(it).
void InitNats();

// The start-up stage after the setting is read: sets url to `setting`, prints
// "============Nats init============", connects to "nats://" + setting, sets Nats and prints
// "nats OK！", or stops start-up with "nats 连接失败！".
void InitNatsWith(std::string_view setting);

// The warning record, fields in wire order.
struct T_Warning {
  int64_t T_tp = 0;
  std::string T_sn;
  std::string T_D_name;
  int64_t T_id = 0;
  std::string T_DS_name;
  std::string T_Remark;
  struct timespec T_Ut {};
  std::optional<std::vector<int64_t>> T_ToAdmin;
  int64_t T_State = 0;
};

// The wire form: a MessagePack map of the nine fields in order, integers in their shortest form,
// T_Ut as the timestamp extension (type -1) in its 4-, 8- or 12-byte form.
std::string EncodeWarning(const T_Warning& r);

// Sends `r` as a request on "AddWarning" over Nats, waits at most 3 seconds and prints the
// outcome ("AddWarning : " + reply, or the client's error text). True when a reply arrived.
bool AddWarning(T_Warning r);

// Builds a warning from the template (type 1012, state 3, empty names, no administrators) with
// the serial, probe id, text and the current time, calls AddWarning, then prints the line
// tSn tDevName msg. tSensorName is not used.
void SendWarning(std::string_view tSn, int64_t tId, std::string_view tDevName,
                 std::string_view tSensorName, std::string_view msg);

}  // namespace util
