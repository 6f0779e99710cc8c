#pragma once

// A bus server that speaks just enough of the NATS client protocol to misbehave on purpose: late
// or missing greetings, a demand for TLS that it cannot meet, server errors in the middle of a
// session. For what nats-server itself cannot be made to do; everything else runs against the
// real server.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/loopbackServer.h"

namespace testing_support {

// How the server treats one connection.
struct FakeNatsPlan {
  bool send_info = true;
  std::chrono::milliseconds info_delay{0};
  // INFO asks for TLS, which this server cannot speak: it reads the handshake and stays silent.
  bool tls_required = false;
  // INFO asks for a login and carries this nonce (when not empty), as nats-server does for NKey
  // and JWT logins.
  std::string nonce{};
  // Answers the greeting's PING (and every later one) with PONG, after pong_delay.
  bool answer_ping = true;
  std::chrono::milliseconds pong_delay{0};
  // The request with this number (counted from 1) is not answered: the server sends error_line
  // ("-ERR '...'\r\n") instead ...
  int error_at_request = 0;
  std::string error_line{};
  // ... and then closes the connection, as nats-server does after most errors.
  bool close_after_error = true;
  // The answer to the request with this number goes to its reply subject without the last
  // token (the request's own), that is to the client's wildcard prefix.
  int untokened_reply_at_request = 0;
};

class FakeNatsServer {
 public:
  // `plan(n)` gives the treatment of the n-th accepted connection, counted from 0. Each
  // connection is served on a thread of its own; requests (PUB with a reply subject) are
  // answered with the payload "ok" on the reply subscription.
  explicit FakeNatsServer(std::function<FakeNatsPlan(int)> plan);
  // One plan for every connection.
  explicit FakeNatsServer(const FakeNatsPlan& plan)
      : FakeNatsServer([plan](int) { return plan; }) {}

  int port() const { return server_.port(); }
  // host:port, as the setting nats.url holds it.
  std::string url() const { return "127.0.0.1:" + std::to_string(port()); }

  // What happened on one accepted connection.
  struct Session {
    std::vector<std::string> lines;  // protocol lines received (a PUB without its payload)
    int requests = 0;                // requests answered
    // Time from accepting the connection until the client closed it, once it has.
    std::optional<std::chrono::milliseconds> closed_by_client;
  };
  // The sessions so far, in the order of acceptance.
  std::vector<Session> Sessions() const;
  int accepted() const;

 private:
  void Accept(int fd);
  void Serve(int fd, int index);

  std::function<FakeNatsPlan(int)> plan_;
  mutable std::mutex mu_;
  std::vector<Session> sessions_;  // guarded by mu_
  LoopbackServer server_;          // last: it stops before the members that Serve() uses
};

}  // namespace testing_support
