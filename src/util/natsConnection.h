#pragma once

// The bus connection behind util::Nats: our own owner of the client's connection, with the
// reply multiplexer that requests share. Internal to the warning dispatch and its tests.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace util {

struct NatsSecurity;

class NatsConnection {
 public:
  // Outcome of one request: the reply's payload, or our error text ("nats: timeout", ...).
  struct Reply {
    bool ok = false;
    std::string data;
    std::string error;
  };

  // How a lost connection is made again, by the client and by our own rebuild of a connection
  // that the server closed at its connection limit: passes over the server list with a pause of
  // `wait` plus a random extra (below 100 ms, below 1 s when the address asks for TLS) before
  // each, until each server has failed `max_attempts` times in a row. The job keeps the
  // defaults; tests shorten them.
  struct Reconnect {
    int max_attempts = 60;
    std::chrono::milliseconds wait{2000};
  };

  // Connects to `address` (the full address text, "nats://" + the setting). Each server of the
  // list is tried once, without a pause; nullptr when none could be connected. Prints nothing.
  // With `security` (natsSecurity.h) holding settings, the connection is secured by them, and on
  // failure *why (when given) tells which setting or check failed; without, *why stays as it is.
  //
  // Once connected the connection keeps itself alive. When it is closed for good (a server error
  // that ends it, or no server left to reconnect to) it writes one line on standard error,
  // "nats: connection closed for good: <reason> on connection [<client id>]", and every later
  // request fails with "nats: connection closed".
  static std::unique_ptr<NatsConnection> Connect(std::string_view address,
                                                 const NatsSecurity* security = nullptr,
                                                 std::string* why = nullptr);
  static std::unique_ptr<NatsConnection> Connect(std::string_view address,
                                                 const Reconnect& reconnect);
  static std::unique_ptr<NatsConnection> Connect(std::string_view address,
                                                 const NatsSecurity* security, std::string* why,
                                                 const Reconnect& reconnect);

  // Closes the connection and frees it without waiting for the client's threads: a callback that
  // comes later finds nothing to act on. The process-wide connection is never destroyed; tests
  // are the callers.
  ~NatsConnection();
  NatsConnection(const NatsConnection&) = delete;
  NatsConnection& operator=(const NatsConnection&) = delete;

  // One request on `subject` over the shared reply subscription (made on the first request),
  // waiting at most `limit` for the first reply. While the connection is being made again the
  // request is held and goes out once it is back, even after `limit` has passed ("nats:
  // timeout"); a payload above the largest one the last server announced fails at once. Call
  // from one thread at a time.
  Reply Request(std::string_view subject, std::string_view payload,
                std::chrono::milliseconds limit);

  // A request sent and not yet awaited. Dropping one without Await() drops its registration,
  // so a reply that comes later is ignored. Owned by the caller; it may outlive nothing but the
  // connection that sent it.
  class Outstanding;
  struct OutstandingDeleter {
    void operator()(Outstanding* request) const;
  };
  using OutstandingPtr = std::unique_ptr<Outstanding, OutstandingDeleter>;

  // Sends one request on `subject` like Request(), with a reply subject of its own under the
  // same shared reply subscription, and returns without waiting: several may be outstanding at
  // once, each answered by its own reply. Its `limit` counts from this call. A failure known at
  // once (closed connection, payload too large, buffer full) is kept for Await(). Send and Await
  // are called from one thread at a time, and not beside Request().
  OutstandingPtr Send(std::string_view subject, std::string_view payload,
                      std::chrono::milliseconds limit);

  // The outcome of a request of Send(): waits until its reply has come, the connection has
  // closed for good, or its limit has passed since it was sent ("nats: timeout"; so is a reply
  // that arrived after the limit, however late Await() is called). When a reply
  // came, *latency (if given) is the time from the send to the reply's arrival.
  Reply Await(OutstandingPtr request, std::chrono::steady_clock::duration* latency = nullptr);

  struct Impl;

 private:
  explicit NatsConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace util
