#include "util/natsConnection.h"

#include <arpa/inet.h>
#include <nats/nats.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/asciiCase.h"
#include "util/console.h"
#include "util/natsAddress.h"
#include "util/natsGreeting.h"
#include "util/natsHandles.h"
#include "util/natsUtil.h"
#include "util/stop.h"

namespace util {
namespace {

using OptionsPtr = NatsOptionsPtr;
using ConnectionPtr = NatsConnectionPtr;
using SubscriptionPtr = NatsSubscriptionPtr;
using MsgPtr = NatsMsgPtr;

constexpr int64_t kConnectTimeoutMs = 2000;
constexpr auto kGreetingLimit = std::chrono::milliseconds(2000);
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
      return "nats: " + AsciiLower(natsStatus_GetText(s));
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

// True when the client closed `nc` because the server's connection limit was reached.
bool ClosedAtLimit(natsConnection* nc) {
  const char* text = nullptr;
  return natsConnection_GetLastError(nc, &text) == NATS_ERR && text != nullptr &&
         EqualsIgnoringAsciiCase(text, "maximum connections exceeded");
}

// The ports of the servers of the list, whose greetings the deadline watches.
std::vector<int> ServerPorts(const NatsAddress& address) {
  std::vector<int> ports;
  for (const std::string& server : address.servers)
    ports.push_back(std::stoi(server.substr(server.rfind(':') + 1)));
  return ports;
}

}  // namespace

struct NatsConnection::Impl {
  struct Pending {
    bool done = false;
    bool no_responders = false;
    std::string data;
  };

  // A request made while the connection is being replaced, sent once the new one exists.
  struct Held {
    std::string subject, reply, payload;
  };

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu: shared with the client's delivery and callback threads.
  std::unordered_map<std::string, Pending*> waiting;
  bool closed = false;     // for good
  bool closing = false;    // by our own destructor
  bool replacing = false;  // after the server's connection limit, see Replace()
  bool replace_again = false;
  int subs_open = 0;  // subscriptions whose completion has not been reported
  // The id the server gave the connection in use; a closed connection no longer tells it.
  uint64_t client_id = 0;
  std::string prefix;  // set before the connection is shared, then only read
  std::vector<Held> held;
  size_t held_bytes = 0;
  // The connection in use and its reply subscription; earlier ones stay until the end.
  ConnectionPtr conn;
  SubscriptionPtr sub;
  std::vector<ConnectionPtr> retired;
  std::vector<SubscriptionPtr> retired_subs;

  OptionsPtr opts;          // kept for a replacement connection
  std::vector<int> ports;   // of the servers of the list
  std::thread replacement;  // started on the client's callback thread, joined at the end
  std::mt19937_64 rng{std::random_device{}()};  // caller's thread only

  std::string RandomText(size_t n) {
    std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
    std::string out(n, '0');
    for (char& c : out) c = kAlphabet[pick(rng)];
    return out;
  }

  static void OnReply(natsConnection*, natsSubscription*, natsMsg* raw, void* closure) {
    MsgPtr msg(raw);
    auto* self = static_cast<Impl*>(closure);
    std::string_view subject = natsMsg_GetSubject(msg.get());
    std::lock_guard<std::mutex> lock(self->mu);
    Pending* target = nullptr;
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

  // The client closes the connection for good on every server error it does not know, the
  // server's connection limit among them, and reports none of them. The limit is a passing
  // state of the server, like a stale connection, so the connection is replaced; any other
  // such error ends the connection and is written like the errors met outside a call.
  static void OnClosed(natsConnection* nc, void* closure) {
    auto* self = static_cast<Impl*>(closure);
    const char* text = nullptr;
    bool server_error = natsConnection_GetLastError(nc, &text) == NATS_ERR && text != nullptr;
    bool at_limit = ClosedAtLimit(nc);
    std::lock_guard<std::mutex> lock(self->mu);
    if (nc != self->conn.get()) return;
    if (!self->closing && at_limit) {
      if (self->replacing) {
        // Closed again before the replacement under way has finished: it goes round again.
        self->replace_again = true;
      } else {
        // A finished replacement thread has released mu for the last time.
        if (self->replacement.joinable()) self->replacement.join();
        self->replacing = true;
        self->replacement = std::thread([self] { self->Replace(); });
      }
      return;
    }
    if (!self->closing && server_error && *text != '\0') {
      WriteAll(STDERR_FILENO, std::string("nats: ") + text + " on connection [" +
                                  std::to_string(self->client_id) + "]\n");
    }
    self->closed = true;
    self->cv.notify_all();
  }

  static void OnSubscriptionDone(void* closure) {
    auto* self = static_cast<Impl*>(closure);
    std::lock_guard<std::mutex> lock(self->mu);
    --self->subs_open;
    self->cv.notify_all();
  }

  // On every (re)connection: the server may give the connection a new id.
  static void OnConnected(natsConnection* nc, void* closure) {
    auto* self = static_cast<Impl*>(closure);
    uint64_t cid = 0;
    if (natsConnection_GetClientID(nc, &cid) != NATS_OK) return;
    std::lock_guard<std::mutex> lock(self->mu);
    if (nc == self->conn.get()) self->client_id = cid;
  }

  // Subscribes `nc` to the reply subjects under `reply_prefix`. Call without mu.
  SubscriptionPtr Subscribe(natsConnection* nc, const std::string& reply_prefix, natsStatus* s) {
    natsSubscription* raw = nullptr;
    *s = natsConnection_Subscribe(&raw, nc, (reply_prefix + "*").c_str(), &Impl::OnReply, this);
    SubscriptionPtr out(raw);
    if (*s == NATS_OK) *s = natsSubscription_SetOnCompleteCB(raw, &Impl::OnSubscriptionDone, this);
    if (*s == NATS_OK) {
      std::lock_guard<std::mutex> lock(mu);
      ++subs_open;
    } else if (out) {
      natsSubscription_Unsubscribe(out.get());
    }
    return out;
  }

  // A new connection in place of one that the server closed at its connection limit, made the
  // way the client reconnects: after the pause between attempts, then through the client's
  // own retries. Requests made meanwhile are held and sent on the new connection.
  void Replace() {
    std::mt19937_64 gen{std::random_device{}()};
    std::uniform_int_distribution<int64_t> jitter(0, kReconnectJitterMs - 1);
    for (;;) {
      natsStatus s = ReplaceOnce(std::chrono::milliseconds(kReconnectWaitMs + jitter(gen)));
      std::unique_lock<std::mutex> lock(mu);
      if (s != NATS_OK) {
        closed = true;
        held.clear();
        held_bytes = 0;
      }
      // Requests held meanwhile go out on the new connection, outside the lock.
      while (!closed && !held.empty()) {
        std::vector<Held> batch = std::move(held);
        held.clear();
        held_bytes = 0;
        natsConnection* nc = conn.get();
        lock.unlock();
        for (const Held& h : batch)
          natsConnection_PublishRequest(nc, h.subject.c_str(), h.reply.c_str(), h.payload.data(),
                                        static_cast<int>(h.payload.size()));
        lock.lock();
      }
      if (!replace_again || closed) {
        replacing = false;
        replace_again = false;
        cv.notify_all();
        return;
      }
      replace_again = false;
    }
  }

  natsStatus ReplaceOnce(std::chrono::milliseconds pause) {
    {
      std::unique_lock<std::mutex> lock(mu);
      if (cv.wait_for(lock, pause, [this] { return closing; })) return NATS_CONNECTION_CLOSED;
    }
    natsConnection* raw = nullptr;
    natsStatus s = natsOptions_SetRetryOnFailedConnect(opts.get(), true, &Impl::OnConnected, this);
    if (s == NATS_OK) {
      GreetingDeadline deadline(ports, kGreetingLimit);
      s = natsConnection_Connect(&raw, opts.get());
    }
    ConnectionPtr fresh(raw);
    if (s == NATS_NOT_YET_CONNECTED) s = NATS_OK;
    if (s != NATS_OK) return s;
    natsConnection* nc = fresh.get();
    bool subscribed = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      subscribed = sub != nullptr || !held.empty();
      retired.push_back(std::move(conn));
      conn = std::move(fresh);
    }
    OnConnected(nc, this);
    // The reply subscription is renewed under the same prefix.
    if (!subscribed) return NATS_OK;
    SubscriptionPtr fresh_sub = Subscribe(nc, prefix, &s);
    std::lock_guard<std::mutex> lock(mu);
    if (sub) retired_subs.push_back(std::move(sub));
    sub = std::move(fresh_sub);
    return s;
  }

  // Installed so that the client prints nothing of its own; the line keeps the usual form.
  static void OnError(natsConnection* nc, natsSubscription* s, natsStatus err, void*) {
    std::string line = AsyncErrorText(nc, err);
    uint64_t cid = 0;
    natsConnection_GetClientID(nc, &cid);
    line += " on connection [" + std::to_string(cid) + "]";
    if (s != nullptr) {
      const char* subject = natsSubscription_GetSubject(s);
      if (subject != nullptr) line += std::string(" for subscription on \"") + subject + "\"";
    }
    line.push_back('\n');
    WriteAll(STDERR_FILENO, line);
  }
};

NatsConnection::NatsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NatsConnection::~NatsConnection() {
  Impl& im = *impl_;
  {
    std::lock_guard<std::mutex> lock(im.mu);
    im.closing = true;
  }
  im.cv.notify_all();
  std::thread replacement;
  {
    std::lock_guard<std::mutex> lock(im.mu);
    replacement = std::move(im.replacement);
  }
  if (replacement.joinable()) replacement.join();
  if (!im.conn) return;
  natsConnection_Close(im.conn.get());
  // The client calls back on threads of its own; Impl must outlive the last call.
  std::unique_lock<std::mutex> lock(im.mu);
  im.cv.wait_for(lock, std::chrono::seconds(5), [&] { return im.closed && im.subs_open == 0; });
  lock.unlock();
  im.sub.reset();
  im.retired_subs.clear();
  im.conn.reset();
  im.retired.clear();
}

std::unique_ptr<NatsConnection> NatsConnection::Connect(std::string_view address) {
  NatsAddress parsed;
  if (!ParseNatsAddress(address, &parsed)) return nullptr;

  natsOptions* raw_opts = nullptr;
  natsStatus s = natsOptions_Create(&raw_opts);
  OptionsPtr opts(raw_opts);
  if (s != NATS_OK) return nullptr;

  auto impl = std::make_unique<Impl>();
  impl->prefix = "_INBOX." + impl->RandomText(kInboxIdLength) + ".";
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
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(o, &Impl::OnError, impl.get());
  if (s == NATS_OK) s = natsOptions_SetClosedCB(o, &Impl::OnClosed, impl.get());
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(o, &Impl::OnConnected, impl.get());
  if (s != NATS_OK) return nullptr;
  impl->ports = ServerPorts(parsed);

  natsConnection* raw_conn = nullptr;
  {
    GreetingDeadline deadline(impl->ports, kGreetingLimit);
    s = natsConnection_Connect(&raw_conn, o);
  }
  impl->conn.reset(raw_conn);
  if (s != NATS_OK) {
    impl->conn.reset();
    return nullptr;
  }
  impl->opts = std::move(opts);
  Impl::OnConnected(raw_conn, impl.get());
  return std::unique_ptr<NatsConnection>(new NatsConnection(std::move(impl)));
}

NatsConnection::Reply NatsConnection::Request(std::string_view subject, std::string_view payload,
                                              std::chrono::milliseconds limit) {
  Reply reply;
  Impl& im = *impl_;
  natsConnection* nc = nullptr;
  bool replacing = false;
  {
    std::lock_guard<std::mutex> lock(im.mu);
    nc = im.conn.get();
    replacing = im.replacing;
  }
  // Closed at the server's connection limit: about to be replaced, even if the replacement
  // has not been started yet.
  bool at_limit = natsConnection_IsClosed(nc) && ClosedAtLimit(nc);
  if (!replacing && !at_limit && natsConnection_IsClosed(nc)) {
    reply.error = StatusText(NATS_CONNECTION_CLOSED);
    return reply;
  }
  if (static_cast<int64_t>(payload.size()) > natsConnection_GetMaxPayload(nc)) {
    reply.error = StatusText(NATS_MAX_PAYLOAD);
    return reply;
  }
  if (!replacing && !at_limit && !im.sub) {
    // The SUB goes into the outgoing stream before the first PUB, so the server knows the
    // reply subscription before the request reaches the service.
    natsStatus s = NATS_OK;
    SubscriptionPtr sub = im.Subscribe(nc, im.prefix, &s);
    if (s != NATS_OK) {
      reply.error = StatusText(s);
      return reply;
    }
    std::lock_guard<std::mutex> lock(im.mu);
    im.sub = std::move(sub);
  }

  Impl::Pending pending;
  std::string reply_subject;
  std::string subj(subject);
  bool held = false;
  {
    std::lock_guard<std::mutex> lock(im.mu);
    std::string token;
    do {
      token = im.RandomText(kTokenLength);
    } while (im.waiting.count(token) != 0);
    reply_subject = im.prefix + token;
    if (im.replacing || at_limit) {
      if (im.held_bytes + payload.size() > static_cast<size_t>(kReconnectBufSize)) {
        reply.error = StatusText(NATS_INSUFFICIENT_BUFFER);
        return reply;
      }
      im.held.push_back({subj, reply_subject, std::string(payload)});
      im.held_bytes += payload.size();
      held = true;
    }
    im.waiting.emplace(token, &pending);
  }
  std::string token = reply_subject.substr(reply_subject.size() - kTokenLength);

  natsStatus s = NATS_OK;
  if (!held)
    s = natsConnection_PublishRequest(nc, subj.c_str(), reply_subject.c_str(), payload.data(),
                                      static_cast<int>(payload.size()));
  std::unique_lock<std::mutex> lock(im.mu);
  if (s != NATS_OK) {
    im.waiting.erase(token);
    reply.error = StatusText(s);
    return reply;
  }
  bool answered = im.cv.wait_for(lock, limit, [&] { return pending.done || im.closed; });
  if (!pending.done) {
    im.waiting.erase(token);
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

void InitNatsWith(std::string_view setting) {
  url = std::string(setting);
  PrintText("============Nats init============");
  std::unique_ptr<NatsConnection> conn = NatsConnection::Connect("nats://" + url);
  if (!conn) Stop("nats 连接失败！", "message bus");
  Nats = conn.release();
  PrintText("nats OK！");
}

}  // namespace util
