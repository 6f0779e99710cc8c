#pragma once

// A TCP relay in front of a MySQL server that logs what the client sends, and can hide the
// server's TLS from the client: it clears the SSL capability in the server's greeting, as a man
// in the middle who wants the login in clear would.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopbackServer.h"

namespace testing_support {

class GreetingRelay {
 public:
  // Relays to 127.0.0.1:`upstream_port`, one connection at a time. Capability bits in `hide`
  // (e.g. CLIENT_SSL, 0x800) are cleared in the greeting; 0 relays every byte unchanged.
  GreetingRelay(int upstream_port, uint32_t hide);

  int port() const { return server_.port(); }

  // One relayed connection, once either side has closed it.
  struct Session {
    std::string from_client;     // every byte the client sent
    bool client_closed = false;  // the client closed (rather than the server)
  };
  // The first `n` sessions, waiting up to `limit` for them to end; fewer when they do not.
  std::vector<Session> Sessions(size_t n, std::chrono::milliseconds limit) const;

 private:
  void Relay(int client);

  int upstream_port_;
  uint32_t hide_;
  mutable std::mutex mu_;
  mutable std::condition_variable ended_;
  std::vector<Session> sessions_;  // guarded by mu_
  LoopbackServer server_;          // last: it stops before the members that Relay() uses
};

}  // namespace testing_support
