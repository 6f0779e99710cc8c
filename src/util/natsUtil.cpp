#include "util/natsUtil.h"

#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <msgpack.hpp>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/boundedQueue.h"
#include "base/console.h"
#include "base/stop.h"
#include "config/config.h"
#include "config/count.h"
#include "config/settings.h"
#include "util/natsAddress.h"
#include "util/natsConnection.h"
#include "util/natsSecurity.h"
#include "util/requestCounts.h"

namespace util {

std::string url;
NatsConnection* Nats = nullptr;
size_t maxInFlight = 1;

void InitNats() {
  std::string setting = config::Config.GetString(config::Key("nats.url"));
  InitNatsWith(setting, ReadNatsSecurity());
}

void InitInFlight() {
  maxInFlight = config::CountSetting(config::Key("nats.maxInFlight"), kMaxInFlightLimit);
}

namespace {

// The line after a failed bus start-up: the servers tried, without user name, password or token,
// and the client's reason for the last failure.
std::string ConnectFailure(const std::string& address) {
  NatsAddress parsed;
  if (!ParseNatsAddress(address, &parsed)) return "nats: no server address in nats.url";
  std::string servers;
  for (const std::string& server : parsed.servers) {
    if (!servers.empty()) servers += ",";
    servers += server;
  }
  natsStatus status = NATS_OK;
  const char* text = nats_GetLastError(&status);
  std::string_view reason = text != nullptr && *text != '\0' ? text : natsStatus_GetText(status);
  // The client puts where in its own source it noticed the failure in front: "(conn.c:2088): ".
  if (reason.starts_with('(')) {
    size_t end = reason.find("): ");
    if (end != std::string_view::npos) reason.remove_prefix(end + 3);
  }
  return "nats: no connection to " + servers + ": " + std::string(reason);
}

}  // namespace

void InitNatsWith(std::string_view setting) { InitNatsWith(setting, NatsSecurity{}); }

void InitNatsWith(std::string_view setting, const NatsSecurity& security) {
  url = std::string(setting);
  base::PrintText("============Nats init============");
  const std::string address = "nats://" + url;
  if (std::string warning = PlainCredentialsWarning(address, security); !warning.empty())
    base::WriteAll(STDERR_FILENO, warning + "\n");
  std::string why;
  std::unique_ptr<NatsConnection> conn = NatsConnection::Connect(address, &security, &why);
  // The line after the message: which secured setting or check failed, else the servers tried
  // and the client's reason.
  if (!conn)
    base::Stop("nats 连接失败！", "message bus", why.empty() ? ConnectFailure(address) : why);
  Nats = conn.release();
  base::PrintText("nats OK！");
}

namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;

constexpr int8_t kTimestampType = -1;
constexpr int64_t kNanosPerSecond = 1000000000;
// In milliseconds, so that a tenth of it is not rounded down to nothing.
constexpr auto kRequestLimit = std::chrono::milliseconds(3000);

void PackText(Packer& pk, std::string_view s) {
  // The str 32 length field is the limit of the format; msgpack would cut the length silently.
  if (s.size() > std::numeric_limits<uint32_t>::max())
    throw std::length_error("msgpack: string too long");
  pk.pack_str(static_cast<uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

void PutBigEndian(char* out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
}

// The timestamp extension in the shortest of its three forms.
void PackTimestamp(Packer& pk, struct timespec t) {
  int64_t sec = t.tv_sec;
  int64_t nsec = t.tv_nsec;
  // A hand-made timespec may carry whole seconds in its nanoseconds; fold them in.
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    int64_t carry = nsec / kNanosPerSecond;
    nsec %= kNanosPerSecond;
    if (nsec < 0) {
      nsec += kNanosPerSecond;
      --carry;
    }
    if (__builtin_add_overflow(sec, carry, &sec))
      throw std::overflow_error("msgpack: timestamp out of range");
  }
  char body[12];
  if (sec >= 0 && (static_cast<uint64_t>(sec) >> 34) == 0) {
    if (nsec == 0 && sec <= std::numeric_limits<uint32_t>::max()) {
      PutBigEndian(body, static_cast<uint64_t>(sec), 4);
      pk.pack_ext(4, kTimestampType);
      pk.pack_ext_body(body, 4);
    } else {
      PutBigEndian(body, (static_cast<uint64_t>(nsec) << 34) | static_cast<uint64_t>(sec), 8);
      pk.pack_ext(8, kTimestampType);
      pk.pack_ext_body(body, 8);
    }
  } else {
    PutBigEndian(body, static_cast<uint64_t>(nsec), 4);
    PutBigEndian(body + 4, static_cast<uint64_t>(sec), 8);
    pk.pack_ext(12, kTimestampType);
    pk.pack_ext_body(body, 12);
  }
}

T_Warning WarningTemplate() {
  T_Warning t;
  t.T_tp = 1012;
  t.T_D_name = "";
  t.T_DS_name = "";
  t.T_ToAdmin = std::nullopt;
  t.T_State = 3;
  return t;
}

}  // namespace

std::string EncodeWarning(const T_Warning& r) {
  msgpack::sbuffer buf;
  Packer pk(buf);
  pk.pack_map(9);
  PackText(pk, "T_tp");
  pk.pack_int64(r.T_tp);
  PackText(pk, "T_sn");
  PackText(pk, r.T_sn);
  PackText(pk, "T_D_name");
  PackText(pk, r.T_D_name);
  PackText(pk, "T_id");
  pk.pack_int64(r.T_id);
  PackText(pk, "T_DS_name");
  PackText(pk, r.T_DS_name);
  PackText(pk, "T_Remark");
  PackText(pk, r.T_Remark);
  PackText(pk, "T_Ut");
  PackTimestamp(pk, r.T_Ut);
  PackText(pk, "T_ToAdmin");
  if (r.T_ToAdmin) {
    if (r.T_ToAdmin->size() > std::numeric_limits<uint32_t>::max())
      throw std::length_error("msgpack: array too long");
    pk.pack_array(static_cast<uint32_t>(r.T_ToAdmin->size()));
    for (int64_t id : *r.T_ToAdmin) pk.pack_int64(id);
  } else {
    pk.pack_nil();
  }
  PackText(pk, "T_State");
  pk.pack_int64(r.T_State);
  return std::string(buf.data(), buf.size());
}

namespace {

// A warning waiting for its request: the record (all but T_Ut), the console line that follows
// its outcome, and its place in the console stream.
struct Outgoing {
  T_Warning record;
  std::string line;
  base::ConsolePlace place = 0;
};

// The payload of `r`. When the encoder fails, its error text is appended to *lines and the
// payload is empty.
std::string Payload(const T_Warning& r, std::string* lines) {
  try {
    return EncodeWarning(r);
  } catch (const std::exception& e) {
    lines->append(e.what()).push_back('\n');
    return std::string();
  }
}

// Appends the console line that reports a request's outcome to *lines: the reply, or the
// client's error text. The one place where a warning request's outcome is known (it is also
// counted for the run's metrics file). True when a reply arrived.
bool Report(const NatsConnection::Reply& reply, std::string* lines) {
  CountRequest(reply.ok, reply.error);
  if (!reply.ok) {
    lines->append(reply.error).push_back('\n');
    return false;
  }
  lines->append("AddWarning : ").append(reply.data).push_back('\n');
  return true;
}

// Encodes and sends `r`, waits for its outcome and appends the console lines that report it to
// *lines: the encoder's error text (only if encoding failed), then the reply or the client's
// error text. True when a reply arrived.
bool RequestWarning(const T_Warning& r, std::string* lines) {
  std::string payload = Payload(r, lines);
  NatsConnection::Reply reply;
  if (Nats == nullptr) {
    reply.error = "nats: connection closed";
  } else {
    reply = Nats->Request("AddWarning", payload, kRequestLimit);
  }
  return Report(reply, lines);
}

// A warning whose request is out and whose console place waits for its outcome.
struct Flight {
  Outgoing w;
  std::string lines;  // the encoder's error text, if any
  NatsConnection::OutstandingPtr request;
  size_t depth = 1;  // the requests out when it was sent, itself included
};

// Stamps the warning with the time of sending and sends it without waiting.
Flight Launch(Outgoing&& w) {
  Flight f;
  f.w = std::move(w);
  clock_gettime(CLOCK_REALTIME, &f.w.record.T_Ut);
  std::string payload = Payload(f.w.record, &f.lines);
  if (Nats != nullptr) f.request = Nats->Send("AddWarning", payload, kRequestLimit);
  return f;
}

OutcomeHook outcomeHook = nullptr;

// Waits for the outcome of `f` and fills its console place. The reply's latency when a reply
// came, else nullopt.
std::optional<std::chrono::steady_clock::duration> Land(Flight& f) {
  NatsConnection::Reply reply;
  std::chrono::steady_clock::duration latency{};
  if (f.request) {
    reply = Nats->Await(std::move(f.request), &latency);
  } else {
    reply.error = "nats: connection closed";
  }
  bool ok = Report(reply, &f.lines);
  if (outcomeHook != nullptr) outcomeHook(f.w.record, ok);
  f.lines.append(f.w.line).push_back('\n');
  base::FillPlace(f.w.place, std::move(f.lines));
  if (!ok) return std::nullopt;
  return latency;
}

// Stamps the warning with the time of sending, requests it and fills its console place.
void Deliver(Outgoing&& w) {
  Flight f = Launch(std::move(w));
  Land(f);
}

// How much a reply's latency may exceed the service's own time (the latency of a request sent
// alone) and still show that the requests before it did not delay it: half of that time, plus
// this much for the scheduling of both sides.
constexpr auto kLatencySlack = std::chrono::milliseconds(1);

// The dispatch thread with up to `most` requests out at once (with 1, one request after another).
// The oldest request is always the one awaited, so the outcomes fill their places in the order
// the warnings were queued, and a later request's reply waits (registered under its own token)
// until its turn.
//
// The window grows only on evidence that the service answers requests side by side: a reply
// that came within a tenth of the limit, and no later than the service takes over a request
// alone (kLatencySlack), although `depth` requests were out, lets depth + 1 out. A reply that
// the requests before it delayed keeps the window below its depth; a slow reply or a failure
// shrinks it to one request. A service that answers one request after another thus never has
// more than two of ours at once, however many the setting allows.
void SendInWindow(base::BoundedQueue<Outgoing>* queue, size_t most) {
  using Duration = std::chrono::steady_clock::duration;
  std::deque<Flight> window;
  size_t room = 1;
  Duration alone = Duration::max();  // the latest latency of a request sent alone
  auto launch = [&](Outgoing&& w) {
    window.push_back(Launch(std::move(w)));
    window.back().depth = window.size();
  };
  for (;;) {
    if (window.empty()) {
      std::optional<Outgoing> w = queue->Pop();
      if (!w) return;
      launch(std::move(*w));
    }
    while (window.size() < room) {
      std::optional<Outgoing> w = queue->TryPop();
      if (!w) break;
      launch(std::move(*w));
    }
    const size_t depth = window.front().depth;
    const std::optional<Duration> latency = Land(window.front());
    window.pop_front();
    if (!latency || *latency > kRequestLimit / 10) {
      // The ones still out are awaited before the next is sent.
      room = 1;
      continue;
    }
    if (depth == 1 || *latency < alone) alone = *latency;
    if (*latency <= alone + alone / 2 + kLatencySlack) {
      room = std::min(most, std::max(room, depth + 1));
    } else {
      room = std::max<size_t>(1, std::min(room, depth - 1));
    }
  }
}

}  // namespace

struct WarningDispatch::Impl {
  explicit Impl(size_t capacity) : queue(capacity) {}
  base::BoundedQueue<Outgoing> queue;
  std::thread thread;
};

namespace {

// The dispatch in effect, or nullptr. Read and written only by the thread that calls
// SendWarning.
WarningDispatch::Impl* active = nullptr;

}  // namespace

bool AddWarning(T_Warning r) {
  std::string lines;
  bool ok = RequestWarning(r, &lines);
  base::PrintLines(lines);
  return ok;
}

void SetOutcomeHook(OutcomeHook hook) { outcomeHook = hook; }

size_t WarningRoom() { return active != nullptr ? active->queue.room() : 0; }

void SendWarning(std::string_view tSn, int64_t tId, std::string_view tDevName, std::string_view,
                 std::string_view msg) {
  // Names travel empty whatever the caller passes.
  Outgoing w;
  w.record = WarningTemplate();
  w.record.T_sn = std::string(tSn);
  w.record.T_id = tId;
  w.record.T_Remark = std::string(msg);
  w.line.reserve(tSn.size() + tDevName.size() + msg.size() + 2);
  w.line.append(tSn).append(" ").append(tDevName).append(" ").append(msg);
  w.place = base::ReservePlace();
  if (active != nullptr) {
    active->queue.Push(std::move(w));
  } else {
    Deliver(std::move(w));
  }
}

WarningDispatch::WarningDispatch(size_t capacity, size_t inFlight)
    : impl_(std::make_unique<Impl>(capacity)) {
  impl_->thread = std::thread(
      [queue = &impl_->queue, inFlight] { SendInWindow(queue, std::max<size_t>(inFlight, 1)); });
  active = impl_.get();
}

WarningDispatch::~WarningDispatch() {
  active = nullptr;
  impl_->queue.Close();
  impl_->thread.join();
}

}  // namespace util
