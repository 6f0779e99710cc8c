#include "util/natsConnection.h"

#include <arpa/inet.h>
#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/ascii.h"
#include "base/console.h"
#include "util/natsAddress.h"
#include "util/natsGreeting.h"
#include "util/natsHandles.h"
#include "util/natsSecurity.h"

namespace util {
namespace {

using OptionsPtr = NatsOptionsPtr;
using ConnectionPtr = NatsConnectionPtr;
using SubscriptionPtr = NatsSubscriptionPtr;
using MsgPtr = NatsMsgPtr;

constexpr int64_t kConnectTimeoutMs = 2000;
constexpr auto kGreetingLimit = std::chrono::milliseconds(2000);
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

// The text after "nats: " of StatusText().
std::string StatusReason(natsStatus s) {
  return StatusText(s).substr(std::string_view("nats: ").size());
}

// Why a connection that has been reconnecting is given up.
std::string NoServerLeft(int attempts) {
  return "every server failed " + std::to_string(attempts) + " reconnect attempts in a row";
}

// True when the client closed `nc` because the server's connection limit was reached.
bool ClosedAtLimit(natsConnection* nc) {
  const char* text = nullptr;
  return natsConnection_GetLastError(nc, &text) == NATS_ERR && text != nullptr &&
         base::EqualsIgnoringAsciiCase(text, "maximum connections exceeded");
}

// What the client's threads share with the caller's: the replies awaited, the state of the
// connection, and the requests held while it is replaced.
struct Shared {
  struct Pending {
    bool done = false;
    bool no_responders = false;
    std::string data;
    std::chrono::steady_clock::time_point arrived;  // when done
  };
  // A request made while the connection is being replaced, sent once the new one exists.
  struct Held {
    std::string subject, reply, payload;
  };

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  std::unordered_map<std::string, Pending*> waiting;
  bool closed = false;     // for good, and said so on standard error
  bool closing = false;    // by the owner, which is going away
  bool replacing = false;  // after the server's connection limit (NatsConnection::Impl::Replace)
  bool replace_again = false;
  // The connection in use, owned by `owner`; the only one whose callbacks count.
  natsConnection* live = nullptr;
  // Set once the close of `live` has been acted on (ActOnClose), so that it is acted on once.
  bool live_close_seen = false;
  NatsConnection::Impl* owner = nullptr;  // valid until closing is set
  // The id the server gave the live connection; a closed connection no longer tells it.
  uint64_t client_id = 0;
  // The largest payload that the server of the last connection announced: the limit for the
  // requests held while there is none.
  int64_t max_payload = 0;
  std::vector<Held> held;
  size_t held_bytes = 0;
  // Set before the connection is made, then only read.
  std::string prefix;
  int max_attempts = 1;
};

// Called under sh.mu by whatever closes the connection for good: the one line that says so.
void SayClosedForGood(const Shared& sh, const std::string& reason) {
  base::WriteAll(STDERR_FILENO, "nats: connection closed for good: " + reason + " on connection [" +
                                    std::to_string(sh.client_id) + "]\n");
}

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
  target->arrived = std::chrono::steady_clock::now();
  target->no_responders = natsMsg_IsNoResponders(msg.get());
  const char* data = natsMsg_GetData(msg.get());
  int len = natsMsg_GetDataLength(msg.get());
  if (data != nullptr && len > 0) target->data.assign(data, static_cast<size_t>(len));
  self->cv.notify_all();
}

// On every (re)connection: the server may give the connection a new id and another limit.
void OnConnected(natsConnection* nc, void* closure) {
  std::shared_ptr<Shared> self = CallbackTable::Get().Find(closure);
  if (!self) return;
  uint64_t cid = 0;
  if (natsConnection_GetClientID(nc, &cid) != NATS_OK) return;
  int64_t max_payload = natsConnection_GetMaxPayload(nc);
  std::lock_guard<std::mutex> lock(self->mu);
  if (nc != self->live) return;
  self->client_id = cid;
  if (max_payload > 0) self->max_payload = max_payload;
}

void StartReplacement(Shared& sh);  // below, with NatsConnection::Impl

// The client closes the connection for good on every server error it does not know, the
// server's connection limit among them, and when it has used up its reconnect attempts, and
// reports none of them. The limit is a passing state of the server, like a stale connection, so
// the connection is made again; anything else ends it, said once on standard error with its
// cause: the server's message, or that no server is left. Called by the closed callback of `nc`,
// and by whoever makes `nc` the live connection once it is (a close before that finds it not
// live); the first of them acts.
void ActOnClose(Shared* self, natsConnection* nc) {
  const char* text = nullptr;
  natsStatus last = natsConnection_GetLastError(nc, &text);
  bool at_limit = ClosedAtLimit(nc);
  std::lock_guard<std::mutex> lock(self->mu);
  if (nc != self->live || self->live_close_seen || self->closing || self->closed) return;
  self->live_close_seen = true;
  if (at_limit) {
    StartReplacement(*self);
    return;
  }
  std::string reason;
  if ((last == NATS_ERR || last == NATS_CONNECTION_AUTH_FAILED) && text != nullptr && *text != '\0')
    reason = text;
  // A server error that the client does not know reaches no error handler: it is written here
  // in the form of the errors met outside a call, before the line that says what it did.
  if (last == NATS_ERR && !reason.empty())
    base::WriteAll(STDERR_FILENO, "nats: " + reason + " on connection [" +
                                      std::to_string(self->client_id) + "]\n");
  if (reason.empty())
    reason = last == NATS_NO_SERVER ? NoServerLeft(self->max_attempts) : StatusReason(last);
  self->closed = true;
  SayClosedForGood(*self, reason);
  self->cv.notify_all();
}

void OnClosed(natsConnection* nc, void* closure) {
  std::shared_ptr<Shared> self = CallbackTable::Get().Find(closure);
  if (self) ActOnClose(self.get(), nc);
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
  // The connection in use and its reply subscription, swapped under shared->mu by a
  // replacement; the ones replaced are destroyed by the next Send() (the one thread that uses a
  // connection outside the lock besides the replacement), or at the end. The client keeps a
  // connection whose callbacks are still due until they have run.
  ConnectionPtr conn;
  SubscriptionPtr sub;
  std::vector<ConnectionPtr> retired;
  std::vector<SubscriptionPtr> retired_subs;
  OptionsPtr opts;                              // for a replacement connection
  std::vector<std::string> servers;             // the list, whose greetings are watched
  NatsConnection::Reconnect reconnect;          // set before the connection is made
  int64_t jitter_ms = kReconnectJitterMs;       // the same
  std::mt19937_64 rng{std::random_device{}()};  // caller's thread only

  Impl() { shared->owner = this; }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    {
      // A replacement under way sees `closing` and ends; once it has said so it no longer
      // touches this object.
      std::unique_lock<std::mutex> lock(shared->mu);
      shared->closing = true;
      shared->cv.notify_all();
      shared->cv.wait(lock, [&] { return !shared->replacing; });
    }
    // Closed first, so the reply subscription goes with the connection and no UNSUB is sent.
    if (conn) natsConnection_Close(conn.get());
    sub.reset();
    retired_subs.clear();
    conn.reset();
    retired.clear();
    // From here on a late callback finds nothing; one still running keeps `shared` alive.
    CallbackTable::Get().Remove(closure);
  }

  // A new connection in place of one that the server closed at its connection limit, made the
  // way the client reconnects (Rebuild). Requests made meanwhile are held and sent on the new
  // connection; when no server is left, the connection is closed for good.
  void Replace() {
    Shared& sh = *shared;
    for (;;) {
      natsStatus s = Rebuild();
      std::unique_lock<std::mutex> lock(sh.mu);
      if (s != NATS_OK) {
        if (!sh.closing && !sh.closed) {
          sh.closed = true;
          SayClosedForGood(sh,
                           s == NATS_NO_SERVER ? NoServerLeft(sh.max_attempts) : StatusReason(s));
        }
        sh.held.clear();
        sh.held_bytes = 0;
      }
      // Requests held meanwhile go out on the new connection, outside the lock.
      while (!sh.closed && !sh.held.empty()) {
        std::vector<Shared::Held> batch = std::move(sh.held);
        sh.held.clear();
        sh.held_bytes = 0;
        natsConnection* nc = conn.get();
        lock.unlock();
        for (const Shared::Held& h : batch)
          natsConnection_PublishRequest(nc, h.subject.c_str(), h.reply.c_str(), h.payload.data(),
                                        static_cast<int>(h.payload.size()));
        lock.lock();
      }
      if (!sh.replace_again || sh.closed || sh.closing) {
        sh.replacing = false;
        sh.replace_again = false;
        sh.cv.notify_all();
        return;
      }
      sh.replace_again = false;
    }
  }

  // Passes over the server list, each after the pause between passes, each server tried once in
  // a pass and its greeting held to its limit, until one connects (NATS_OK), the owner goes
  // away (NATS_CONNECTION_CLOSED) or every server has failed its attempts (NATS_NO_SERVER). A
  // failed pass is a failed attempt of every server of the list, so they all use up their
  // attempts together and leave the list at once.
  natsStatus Rebuild() {
    Shared& sh = *shared;
    std::mt19937_64 gen{std::random_device{}()};
    std::uniform_int_distribution<int64_t> extra(0, jitter_ms - 1);
    for (int failed = 0; failed < sh.max_attempts; ++failed) {
      auto pause = reconnect.wait + std::chrono::milliseconds(extra(gen));
      {
        std::unique_lock<std::mutex> lock(sh.mu);
        if (sh.cv.wait_for(lock, pause, [&] { return sh.closing; })) return NATS_CONNECTION_CLOSED;
      }
      natsConnection* raw = nullptr;
      natsStatus s = NATS_OK;
      {
        GreetingDeadline deadline(servers, kGreetingLimit);
        s = static_cast<natsStatus>(ConnectSigned(&raw, opts.get()));
      }
      ConnectionPtr fresh(raw);
      if (s == NATS_OK) return Install(std::move(fresh));
    }
    return NATS_NO_SERVER;
  }

  // Makes `fresh` the connection in use and renews the reply subscription on it, under the same
  // prefix, when there is one or a request is held for it.
  natsStatus Install(ConnectionPtr fresh) {
    Shared& sh = *shared;
    natsConnection* nc = fresh.get();
    bool subscribe = false;
    {
      std::lock_guard<std::mutex> lock(sh.mu);
      subscribe = sub != nullptr || !sh.held.empty();
      retired.push_back(std::move(conn));
      conn = std::move(fresh);
      sh.live = nc;
      sh.live_close_seen = false;
    }
    OnConnected(nc, closure);
    natsStatus s = NATS_OK;
    if (subscribe) {
      natsSubscription* raw_sub = nullptr;
      s = natsConnection_Subscribe(&raw_sub, nc, (sh.prefix + "*").c_str(), &OnReply, closure);
      SubscriptionPtr fresh_sub(raw_sub);
      std::lock_guard<std::mutex> lock(sh.mu);
      if (sub) retired_subs.push_back(std::move(sub));
      sub = std::move(fresh_sub);
    }
    // Closed before it was live: its closed callback found it not live and let it be.
    if (natsConnection_IsClosed(nc)) ActOnClose(&sh, nc);
    return s;
  }

  std::string RandomText(size_t n) {
    std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
    std::string out(n, '0');
    for (char& c : out) c = kAlphabet[pick(rng)];
    return out;
  }
};

namespace {

// Called under sh.mu, by the closed callback of the live connection.
void StartReplacement(Shared& sh) {
  if (sh.replacing) {
    // Closed again before the replacement under way has finished: it goes round again.
    sh.replace_again = true;
    return;
  }
  NatsConnection::Impl* owner = sh.owner;
  sh.replacing = true;
  // Not joined: the owner's destructor waits until `replacing` is clear again, after which the
  // thread only releases the lock (kept alive by its own reference to the state) and ends.
  std::thread([owner, keep = owner->shared] { owner->Replace(); }).detach();
}

}  // namespace

NatsConnection::NatsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NatsConnection::~NatsConnection() = default;

std::unique_ptr<NatsConnection> NatsConnection::Connect(std::string_view address,
                                                        const Reconnect& reconnect) {
  return Connect(address, nullptr, nullptr, reconnect);
}

std::unique_ptr<NatsConnection> NatsConnection::Connect(std::string_view address,
                                                        const NatsSecurity* security,
                                                        std::string* why) {
  return Connect(address, security, why, Reconnect());
}

std::unique_ptr<NatsConnection> NatsConnection::Connect(std::string_view address,
                                                        const NatsSecurity* security,
                                                        std::string* why,
                                                        const Reconnect& reconnect) {
  std::string ignored;
  if (why == nullptr) why = &ignored;
  const bool secured = security != nullptr && security->Any();
  NatsAddress parsed;
  if (!ParseNatsAddress(address, &parsed)) return nullptr;

  natsOptions* raw_opts = nullptr;
  natsStatus s = natsOptions_Create(&raw_opts);
  OptionsPtr opts(raw_opts);
  if (s != NATS_OK) return nullptr;

  auto impl = std::make_unique<Impl>();
  impl->shared->prefix = "_INBOX." + impl->RandomText(kInboxIdLength) + ".";
  impl->servers = parsed.servers;
  impl->reconnect = reconnect;
  impl->shared->max_attempts = std::max(reconnect.max_attempts, 1);
  impl->jitter_ms =
      parsed.tls || (secured && security->Tls()) ? kReconnectJitterTlsMs : kReconnectJitterMs;
  std::vector<const char*> servers;
  for (const auto& server : parsed.servers) servers.push_back(server.c_str());
  natsOptions* o = opts.get();
  // Set explicitly even where they are the client's defaults: the job depends on them.
  s = natsOptions_SetServers(o, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetNoRandomize(o, false);
  if (s == NATS_OK) s = natsOptions_SetTimeout(o, kConnectTimeoutMs);
  if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(o, false, nullptr, nullptr);
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(o, true);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(o, impl->shared->max_attempts);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(o, reconnect.wait.count());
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
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(o, &OnConnected, impl->closure);
  if (s != NATS_OK) return nullptr;
  if (secured && !ApplyNatsSecurity(o, *security, why)) return nullptr;

  natsConnection* raw_conn = nullptr;
  {
    GreetingDeadline deadline(impl->servers, kGreetingLimit);
    s = static_cast<natsStatus>(ConnectSigned(&raw_conn, o));
  }
  {
    std::lock_guard<std::mutex> lock(impl->shared->mu);
    impl->conn.reset(raw_conn);
    impl->shared->live = raw_conn;
  }
  if (s != NATS_OK) {
    if (secured) *why = NatsSecuredFailureText(s, *security);
    impl->conn.reset();
    return nullptr;
  }
  OnConnected(raw_conn, impl->closure);
  impl->opts = std::move(opts);
  if (natsConnection_IsClosed(raw_conn)) ActOnClose(impl->shared.get(), raw_conn);
  return std::unique_ptr<NatsConnection>(new NatsConnection(std::move(impl)));
}

// One request of Send(): its registration under `token` in shared->waiting points at `pending`,
// so it stays where it is until the registration is removed (by the reply, by Await() or by the
// deleter).
class NatsConnection::Outstanding {
 public:
  std::shared_ptr<Shared> shared;
  Shared::Pending pending;
  std::string token;
  bool registered = false;  // `token` may still be in shared->waiting
  std::chrono::steady_clock::time_point sent, deadline;
  Reply early;  // the outcome when it was known at the send (registered is then false)
};

void NatsConnection::OutstandingDeleter::operator()(Outstanding* request) const {
  if (request->registered) {
    std::lock_guard<std::mutex> lock(request->shared->mu);
    auto it = request->shared->waiting.find(request->token);
    if (it != request->shared->waiting.end() && it->second == &request->pending)
      request->shared->waiting.erase(it);
  }
  delete request;
}

NatsConnection::OutstandingPtr NatsConnection::Send(std::string_view subject,
                                                    std::string_view payload,
                                                    std::chrono::milliseconds limit) {
  Impl& im = *impl_;
  Shared& sh = *im.shared;
  {
    // The connections replaced meanwhile, with their subscriptions first.
    std::vector<SubscriptionPtr> subs;
    std::vector<ConnectionPtr> conns;
    {
      std::lock_guard<std::mutex> lock(sh.mu);
      subs = std::move(im.retired_subs);
      conns = std::move(im.retired);
      im.retired_subs.clear();
      im.retired.clear();
    }
  }
  OutstandingPtr out(new Outstanding);
  out->shared = im.shared;
  out->sent = std::chrono::steady_clock::now();
  out->deadline = out->sent + limit;
  const std::string subj(subject);
  // Goes round again when the connection changed under the request: closed at the limit,
  // replaced, or both, between the look at it and the registration.
  for (;;) {
    natsConnection* nc = nullptr;
    bool replacing = false;
    bool subscribed = false;
    int64_t held_limit = 0;
    {
      // A replacement swaps the connection and its subscription under the lock.
      std::lock_guard<std::mutex> lock(sh.mu);
      if (sh.closed) {
        out->early.error = StatusText(NATS_CONNECTION_CLOSED);
        return out;
      }
      nc = im.conn.get();
      replacing = sh.replacing;
      subscribed = im.sub != nullptr;
      held_limit = sh.max_payload;
    }
    // Closed at the server's connection limit: about to be made again, even if the closed
    // callback has not come yet.
    bool closed = natsConnection_IsClosed(nc);
    bool at_limit = closed && ClosedAtLimit(nc);
    if (closed && !replacing && !at_limit) {
      // The closed callback, which says so on standard error, may still be on its way.
      out->early.error = StatusText(NATS_CONNECTION_CLOSED);
      return out;
    }
    const bool hold = replacing || at_limit;
    // A held request has no connection to ask: the last server's limit holds.
    int64_t max_payload = hold ? held_limit : natsConnection_GetMaxPayload(nc);
    if (static_cast<int64_t>(payload.size()) > max_payload) {
      out->early.error = StatusText(NATS_MAX_PAYLOAD);
      return out;
    }
    if (!hold && !subscribed) {
      // The SUB goes into the outgoing stream before the first PUB, so the server knows the
      // reply subscription before the request reaches the service.
      natsSubscription* raw_sub = nullptr;
      natsStatus s =
          natsConnection_Subscribe(&raw_sub, nc, (sh.prefix + "*").c_str(), &OnReply, im.closure);
      SubscriptionPtr sub(raw_sub);
      if (s == NATS_CONNECTION_CLOSED && ClosedAtLimit(nc)) continue;
      if (s != NATS_OK) {
        out->early.error = StatusText(s);
        if (sub) natsSubscription_Unsubscribe(sub.get());
        return out;
      }
      std::lock_guard<std::mutex> lock(sh.mu);
      im.sub = std::move(sub);
    }

    std::string reply_subject;
    {
      std::lock_guard<std::mutex> lock(sh.mu);
      if (sh.closed) {
        out->early.error = StatusText(NATS_CONNECTION_CLOSED);
        return out;
      }
      if (im.conn.get() != nc || sh.replacing != replacing) continue;
      do {
        out->token = im.RandomText(kTokenLength);
      } while (sh.waiting.count(out->token) != 0);
      reply_subject = sh.prefix + out->token;
      if (hold) {
        // Held like the data the client keeps while it reconnects, within the same limit.
        if (sh.held_bytes + payload.size() > static_cast<size_t>(kReconnectBufSize)) {
          out->early.error = StatusText(NATS_INSUFFICIENT_BUFFER);
          return out;
        }
        sh.held.push_back({subj, reply_subject, std::string(payload)});
        sh.held_bytes += payload.size();
      }
      sh.waiting.emplace(out->token, &out->pending);
      out->registered = true;
    }

    natsStatus s = NATS_OK;
    if (!hold)
      s = natsConnection_PublishRequest(nc, subj.c_str(), reply_subject.c_str(), payload.data(),
                                        static_cast<int>(payload.size()));
    if (s != NATS_OK) {
      std::lock_guard<std::mutex> lock(sh.mu);
      sh.waiting.erase(out->token);
      out->registered = false;
      // Closed at the limit just now: held for the new connection instead.
      if (s == NATS_CONNECTION_CLOSED && ClosedAtLimit(nc)) continue;
      out->early.error = StatusText(s);
    }
    return out;
  }
}

NatsConnection::Reply NatsConnection::Request(std::string_view subject, std::string_view payload,
                                              std::chrono::milliseconds limit) {
  return Await(Send(subject, payload, limit), nullptr);
}

NatsConnection::Reply NatsConnection::Await(OutstandingPtr request,
                                            std::chrono::steady_clock::duration* latency) {
  Outstanding& out = *request;
  if (!out.registered) return std::move(out.early);
  Shared& sh = *out.shared;
  Reply reply;
  std::unique_lock<std::mutex> lock(sh.mu);
  bool answered =
      sh.cv.wait_until(lock, out.deadline, [&] { return out.pending.done || sh.closed; });
  if (!out.pending.done) {
    sh.waiting.erase(out.token);
    out.registered = false;
    reply.error = StatusText(answered ? NATS_CONNECTION_CLOSED : NATS_TIMEOUT);
    return reply;
  }
  // The reply removed the registration.
  out.registered = false;
  // Awaited late (the caller was held up): a reply that came after the limit does not count.
  if (out.pending.arrived > out.deadline) {
    reply.error = StatusText(NATS_TIMEOUT);
    return reply;
  }
  if (latency != nullptr) *latency = out.pending.arrived - out.sent;
  if (out.pending.no_responders) {
    reply.error = StatusText(NATS_NO_RESPONDERS);
    return reply;
  }
  reply.ok = true;
  reply.data = std::move(out.pending.data);
  return reply;
}

}  // namespace util
