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

  // Connects to `address` (the full address text, "nats://" + the setting). Each server of the
  // list is tried once, without a pause; nullptr when none could be connected. Prints nothing.
  // With `security` (natsSecurity.h) holding settings, the connection is secured by them, and on
  // failure *why (when given) tells which setting or check failed; without, *why stays as it is.
  static std::unique_ptr<NatsConnection> Connect(std::string_view address,
                                                 const NatsSecurity* security = nullptr,
                                                 std::string* why = nullptr);

  // Closes the connection and frees it without waiting for the client's threads: a callback that
  // comes later finds nothing to act on. The process-wide connection is never destroyed; tests
  // are the callers.
  ~NatsConnection();
  NatsConnection(const NatsConnection&) = delete;
  NatsConnection& operator=(const NatsConnection&) = delete;

  // One request on `subject` over the shared reply subscription (made on the first request),
  // waiting at most `limit` for the first reply. Call from one thread at a time.
  Reply Request(std::string_view subject, std::string_view payload,
                std::chrono::milliseconds limit);

  struct Impl;

 private:
  explicit NatsConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace util
