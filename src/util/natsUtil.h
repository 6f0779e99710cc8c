#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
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

// Start-up stage: reads nats.url and the settings that secure the connection (nats.tls.ca,
// .tls.cert, .tls.key, nats.credentials, nats.nkeySeed), then InitNatsWith(them).
void InitNats();

// The setting nats.maxInFlight as read by InitInFlight(): how many warning requests of a
// WarningDispatch may wait for their replies at once. 1: one at a time.
extern size_t maxInFlight;
inline constexpr size_t kMaxInFlightLimit = 1024;

// Start-up stage, right after the configuration file and before any server is contacted: reads
// nats.maxInFlight. Absent, null or empty text (a list or a mapping reads as such): 1. Otherwise it
// must be a decimal number from 1 to kMaxInFlightLimit (no sign, no blanks); else start-up stops
// with a message naming the setting and its value.
void InitInFlight();

// The start-up stage after the setting is read: sets url to `setting`, prints
// "============Nats init============", connects to "nats://" + setting, sets Nats and prints
// "nats OK！", or stops start-up with "nats 连接失败！".
void InitNatsWith(std::string_view setting);

struct NatsSecurity;

// The same with the connection secured by `security` (natsSecurity.h). When security holds
// settings and the connection fails, the stop message "nats 连接失败！" is followed by a second
// line naming the setting or the check that failed.
void InitNatsWith(std::string_view setting, const NatsSecurity& security);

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
// the serial, probe id and text, and sends it: its request carries as T_Ut the time at which it
// is sent, and its console lines (the outcome, then tSn tDevName msg) take the warning's place
// in the console stream. tSensorName is not used. Without a WarningDispatch the request is made
// at once and SendWarning returns when both lines are printed; with one, the warning is queued
// and SendWarning returns at once, or waits while the queue is full.
void SendWarning(std::string_view tSn, int64_t tId, std::string_view tDevName,
                 std::string_view tSensorName, std::string_view msg);

// Called with each warning of SendWarning once its request's outcome is known (true: a reply
// came), in the order the warnings were sent, on the thread that learnt it (the dispatch
// thread, or the caller's without a WarningDispatch), before its console lines are filled in.
// Set once at start-up, before any warning; nullptr: none.
using OutcomeHook = void (*)(const T_Warning& r, bool replied);
void SetOutcomeHook(OutcomeHook hook);

// The number of warnings SendWarning takes now without waiting for the bus: the room left in the
// queue of the WarningDispatch in effect, and 0 without one (SendWarning then waits for each
// reply). Call from the thread that calls SendWarning.
size_t WarningRoom();

// Warnings queued by SendWarning wait here for the dispatch thread; once the queue holds this
// many, SendWarning waits for room.
inline constexpr size_t kWarningQueueLimit = 4096;

// While an object of this class exists, SendWarning queues its warnings for a thread of their
// own, which sends them in the order queued, each waiting for its reply or its 3-second limit,
// and fills in their console lines in that order; the caller goes on meanwhile (a two-stage
// pipeline: the caller reads and analyses, the dispatch thread waits on the bus). With
// `inFlight` 1 the requests go one at a time. With more, up to a window of them wait for their
// replies at once, each with its own limit counted from its own send: the window starts at 1,
// grows only while the replies show that the service answers requests side by side (a reply
// within a tenth of the limit, no later than the service takes over a request alone although
// others were out before it), and falls back to 1 at a slow reply or a failure, so that a
// service answering one request after another never sees a queue it could not answer within
// the limit, whatever came before. The queue holds at most `capacity` warnings
// (back-pressure). The destructor waits until every queued warning
// has been answered or has failed and its lines are printed. One at a time; create and destroy
// it on the thread that calls SendWarning. Nats is used by the dispatch thread only meanwhile.
class WarningDispatch {
 public:
  explicit WarningDispatch(size_t capacity = kWarningQueueLimit, size_t inFlight = maxInFlight);
  ~WarningDispatch();
  WarningDispatch(const WarningDispatch&) = delete;
  WarningDispatch& operator=(const WarningDispatch&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace util
