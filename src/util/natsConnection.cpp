#include "util/natsConnection.h"

#include <arpa/inet.h>
#include <nats/nats.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "base/ascii.h"
#include "base/console.h"
#include "util/natsAddress.h"
#include "util/natsHandles.h"

namespace util {
namespace {

using OptionsPtr = NatsOptionsPtr;
using ConnectionPtr = NatsConnectionPtr;
using SubscriptionPtr = NatsSubscriptionPtr;
using MsgPtr = NatsMsgPtr;

constexpr int64_t kConnectTimeoutMs = 2000;
constexpr int kMaxReconnect = 60;
constexpr int64_t kReconnectWaitMs = 2000;
constexpr int64_t kReconnectJitterMs = 100;
constexpr int64_t kReconnectJitterTlsMs = 1000;
constexpr int kReconnectBufSize = 8 * 1024 * 1024;
constexpr int64_t kPingIntervalMs = 2 * 60 * 1000;
constexpr int kMaxPingsOut = 2;
constexpr size_t kInboxIdLength = 22;
constexpr size_t kTokenLength = 8;
constexpr std::string_view kAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The one place that turns a client status into the text the program prints.
std::string StatusText(natsStatus s) {
  switch (s) {
    case NATS_TIMEOUT:
      return "nats: timeout";
    case NATS_CONNECTION_CLOSED:
      return "nats: connection closed";
    case NATS_MAX_PAYLOAD:
      return "nats: maximum payload exceeded";
    case NATS_INSUFFICIENT_BUFFER:
      // The client's only use of this status on publish: the data held while reconnecting
      // would pass the reconnect buffer.
      return "nats: outbound buffer limit exceeded";
    case NATS_NO_RESPONDERS:
      return "nats: no responders available for request";
    case NATS_SLOW_CONSUMER:
      return "nats: slow consumer, messages dropped";
    default:
      return "nats: " + base::AsciiLower(natsStatus_GetText(s));
  }
}

// Errors met outside a call. The client keeps the server's -ERR text as the connection's last
// error; for those we print it as the server wrote it.
std::string AsyncErrorText(natsConnection* nc, natsStatus err) {
  if (err == NATS_NOT_PERMITTED || err == NATS_ERR || err == NATS_CONNECTION_AUTH_FAILED) {
    const char* text = nullptr;
    natsConnection_GetLastError(nc, &text);
    if (text != nullptr && *text != '\0') return std::string("nats: ") + text;
  }
  return StatusText(err);
}

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// What the client's threads share with the caller's: the replies awaited and the closed flag.
struct Shared {
  struct Pending {
    bool done = false;
    bool no_responders = false;
    std::string data;
  };

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  std::unordered_map<std::string, Pending*> waiting;
  bool closed = false;
  std::string prefix;
};

// The client calls back on threads of its own and gives no promise of when the last call comes,
// not even after its destroy calls. So a callback's closure is not a pointer to the state but a
// number looked up here: a call that comes after its connection's owner is gone finds nothing
// and returns, and one that is running keeps the state alive until it returns. The table is never
// destroyed, because the client's threads may still call while the process exits.
class CallbackTable {
 public:
  static CallbackTable& Get() {
    static CallbackTable* table = new CallbackTable;
    return *table;
  }

  void* Add(std::shared_ptr<Shared> state) {
    std::lock_guard<std::mutex> lock(mu_);
    uintptr_t key = next_++;
    entries_.emplace(key, std::move(state));
    return reinterpret_cast<void*>(key);
  }

  void Remove(void* closure) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.erase(reinterpret_cast<uintptr_t>(closure));
  }

  std::shared_ptr<Shared> Find(void* closure) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(reinterpret_cast<uintptr_t>(closure));
    return it == entries_.end() ? nullptr : it->second.lock();
  }

 private:
  std::mutex mu_;
  std::unordered_map<uintptr_t, std::weak_ptr<Shared>> entries_;
  uintptr_t next_ = 1;
};

void OnReply(natsConnection*, natsSubscription*, natsMsg* raw, void* closure) {
  MsgPtr msg(raw);
  std::shared_ptr<Shared> self = CallbackTable::Get().Find(closure);
  if (!self) return;
  std::string_view subject = natsMsg_GetSubject(msg.get());
  std::lock_guard<std::mutex> lock(self->mu);
  Shared::Pending* target = nullptr;
  std::string_view token;
  if (subject.size() > self->prefix.size() && subject.starts_with(self->prefix))
    token = subject.substr(self->prefix.size());
  if (!token.empty()) {
    auto it = self->waiting.find(std::string(token));
    if (it == self->waiting.end()) return;  // late or repeated reply
    target = it->second;
    self->waiting.erase(it);
  } else {
    if (self->waiting.size() != 1) return;
    target = self->waiting.begin()->second;
    self->waiting.clear();
  }
  target->done = true;
  target->no_responders = natsMsg_IsNoResponders(msg.get());
  const char* data = natsMsg_GetData(msg.get());
  int len = natsMsg_GetDataLength(msg.get());
  if (data != nullptr && len > 0) target->data.assign(data, static_cast<size_t>(len));
  self->cv.notify_all();
}

void OnClosed(natsConnection*, void* closure) {
  std::shared_ptr<Shared> self = CallbackTable::Get().Find(closure);
  if (!self) return;
  std::lock_guard<std::mutex> lock(self->mu);
  self->closed = true;
  self->cv.notify_all();
}

// Installed so that the client prints nothing of its own; the line keeps the usual form. It
// needs no state, so it is safe whenever the client calls it.
void OnError(natsConnection* nc, natsSubscription* s, natsStatus err, void*) {
  std::string line = AsyncErrorText(nc, err);
  uint64_t cid = 0;
  natsConnection_GetClientID(nc, &cid);
  line += " on connection [" + std::to_string(cid) + "]";
  if (s != nullptr) {
    const char* subject = natsSubscription_GetSubject(s);
    if (subject != nullptr) line += std::string(" for subscription on \"") + subject + "\"";
  }
  line.push_back('\n');
  base::WriteAll(STDERR_FILENO, line);
}

}  // namespace

struct NatsConnection::Impl {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  void* closure = CallbackTable::Get().Add(shared);
  ConnectionPtr conn;
  SubscriptionPtr sub;
  std::mt19937_64 rng{std::random_device{}()};  // caller's thread only

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    // Closed first, so the reply subscription goes with the connection and no UNSUB is sent.
    if (conn) natsConnection_Close(conn.get());
    sub.reset();
    conn.reset();
    // From here on a late callback finds nothing; one still running keeps `shared` alive.
    CallbackTable::Get().Remove(closure);
  }

  std::string RandomText(size_t n) {
    std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
    std::string out(n, '0');
    for (char& c : out) c = kAlphabet[pick(rng)];
    return out;
  }
};

NatsConnection::NatsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NatsConnection::~NatsConnection() = default;

std::unique_ptr<NatsConnection> NatsConnection::Connect(std::string_view address) {
  NatsAddress parsed;
  if (!ParseNatsAddress(address, &parsed)) return nullptr;

  natsOptions* raw_opts = nullptr;
  natsStatus s = natsOptions_Create(&raw_opts);
  OptionsPtr opts(raw_opts);
  if (s != NATS_OK) return nullptr;

  auto impl = std::make_unique<Impl>();
  std::vector<const char*> servers;
  for (const auto& server : parsed.servers) servers.push_back(server.c_str());
  natsOptions* o = opts.get();
  // Set explicitly even where they are the client's defaults: the job depends on them.
  s = natsOptions_SetServers(o, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetNoRandomize(o, false);
  if (s == NATS_OK) s = natsOptions_SetTimeout(o, kConnectTimeoutMs);
  if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(o, false, nullptr, nullptr);
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(o, true);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(o, kMaxReconnect);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(o, kReconnectWaitMs);
  if (s == NATS_OK)
    s = natsOptions_SetReconnectJitter(o, kReconnectJitterMs, kReconnectJitterTlsMs);
  if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(o, kReconnectBufSize);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(o, kPingIntervalMs);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(o, kMaxPingsOut);
  if (s == NATS_OK) s = natsOptions_SetIgnoreDiscoveredServers(o, false);
  if (s == NATS_OK) s = natsOptions_SetVerbose(o, false);
  if (s == NATS_OK) s = natsOptions_SetPedantic(o, false);
  if (s == NATS_OK) s = natsOptions_SetNoEcho(o, false);
  if (s == NATS_OK) s = natsOptions_SetSendAsap(o, true);
  if (s == NATS_OK && parsed.has_user)
    s = natsOptions_SetUserInfo(o, parsed.user.c_str(), parsed.password.c_str());
  if (s == NATS_OK && !parsed.token.empty()) s = natsOptions_SetToken(o, parsed.token.c_str());
  if (s == NATS_OK && parsed.tls) s = natsOptions_SetSecure(o, true);
  // The client checks the certificate chain against the system's default roots, but the host
  // name only when it is named here; it also applies when the server's INFO asks for TLS. The
  // client can only check DNS names, so an address given as an IP literal is checked by chain.
  if (s == NATS_OK && !IsIpLiteral(parsed.tls_host))
    s = natsOptions_SetExpectedHostname(o, parsed.tls_host.c_str());
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(o, &OnError, nullptr);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(o, &OnClosed, impl->closure);
  if (s != NATS_OK) return nullptr;

  natsConnection* raw_conn = nullptr;
  s = natsConnection_Connect(&raw_conn, o);
  impl->conn.reset(raw_conn);
  if (s != NATS_OK) {
    impl->conn.reset();
    return nullptr;
  }
  return std::unique_ptr<NatsConnection>(new NatsConnection(std::move(impl)));
}

NatsConnection::Reply NatsConnection::Request(std::string_view subject, std::string_view payload,
                                              std::chrono::milliseconds limit) {
  Reply reply;
  Impl& im = *impl_;
  Shared& sh = *im.shared;
  natsConnection* nc = im.conn.get();
  if (natsConnection_IsClosed(nc)) {
    reply.error = StatusText(NATS_CONNECTION_CLOSED);
    return reply;
  }
  if (static_cast<int64_t>(payload.size()) > natsConnection_GetMaxPayload(nc)) {
    reply.error = StatusText(NATS_MAX_PAYLOAD);
    return reply;
  }
  if (!im.sub) {
    std::string prefix = "_INBOX." + im.RandomText(kInboxIdLength) + ".";
    {
      std::lock_guard<std::mutex> lock(sh.mu);
      sh.prefix = prefix;
    }
    // The SUB goes into the outgoing stream before the first PUB, so the server knows the
    // reply subscription before the request reaches the service.
    natsSubscription* raw_sub = nullptr;
    natsStatus s =
        natsConnection_Subscribe(&raw_sub, nc, (prefix + "*").c_str(), &OnReply, im.closure);
    im.sub.reset(raw_sub);
    if (s != NATS_OK) {
      reply.error = StatusText(s);
      if (im.sub) {
        natsSubscription_Unsubscribe(im.sub.get());
        im.sub.reset();
      }
      return reply;
    }
  }

  Shared::Pending pending;
  std::string reply_subject;
  {
    std::lock_guard<std::mutex> lock(sh.mu);
    std::string token;
    do {
      token = im.RandomText(kTokenLength);
    } while (sh.waiting.count(token) != 0);
    reply_subject = sh.prefix + token;
    sh.waiting.emplace(token, &pending);
  }
  std::string token = reply_subject.substr(reply_subject.size() - kTokenLength);

  std::string subj(subject);
  natsStatus s = natsConnection_PublishRequest(nc, subj.c_str(), reply_subject.c_str(),
                                               payload.data(), static_cast<int>(payload.size()));
  std::unique_lock<std::mutex> lock(sh.mu);
  if (s != NATS_OK) {
    sh.waiting.erase(token);
    reply.error = StatusText(s);
    return reply;
  }
  bool answered = sh.cv.wait_for(lock, limit, [&] { return pending.done || sh.closed; });
  if (!pending.done) {
    sh.waiting.erase(token);
    reply.error = StatusText(answered ? NATS_CONNECTION_CLOSED : NATS_TIMEOUT);
    return reply;
  }
  if (pending.no_responders) {
    reply.error = StatusText(NATS_NO_RESPONDERS);
    return reply;
  }
  reply.ok = true;
  reply.data = std::move(pending.data);
  return reply;
}

}  // namespace util
