#pragma once

// A MySQL server of the test's own that speaks just enough of the client/server protocol to greet
// a client, take its login and then send one chosen error packet. No packaged server can be made
// to send an error packet without the SQL state marker after its greeting, which is what this
// fake is for; everything else is tested against real servers. With a Sha2Login it is a MySQL 8
// peer instead: TLS offered, and the login checked by caching_sha2_password (no package of the
// system has a MySQL 8 server).

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "support/loopbackServer.h"

namespace testing_support {

class FakeMysql {
 public:
  // Where the error packet comes.
  enum class FailAt {
    kLogin,         // in answer to the client's login
    kFirstCommand,  // the login is accepted; the first command (and every later one) fails
  };
  // The error packet: `sqlstate` empty sends it without the "#" state marker, else it must hold
  // five characters.
  struct Error {
    uint16_t number = 0;
    std::string sqlstate;
    std::string message;
  };

  // A MySQL 8 login: TLS with this certificate, and caching_sha2_password for `password`, by
  // its fast path (the server holds the password's hash in its cache) or its full path (the
  // client sends the password itself, which it does over TLS only).
  struct Sha2Login {
    std::string cert, key;
    std::string password;
    bool full = false;
  };

  // Listens on a free port of 127.0.0.1 and serves connections one after another until it goes.
  FakeMysql(FailAt at, Error error);
  FakeMysql(FailAt at, Error error, Sha2Login sha2);

  int port() const { return server_.port(); }
  // Connections served so far.
  int connections() const { return server_.accepted(); }
  // The commands that the client of the latest connection had sent when the fake answered its
  // first one (it waits 200 ms for more before it answers): 1 for a client that waits for each
  // answer, more for one that sends commands ahead.
  int commandsBeforeFirstAnswer() const { return commands_before_first_answer_.load(); }

 private:
  void Converse(int fd);

  FailAt at_;
  Error error_;
  std::optional<Sha2Login> sha2_;
  std::atomic<int> commands_before_first_answer_{0};
  LoopbackServer server_;  // last: it stops before the members that Converse() uses
};

}  // namespace testing_support
