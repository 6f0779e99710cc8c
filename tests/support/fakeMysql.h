#pragma once

// A MySQL server of the test's own that speaks just enough of the client/server protocol to greet
// a client, take its login and then send one chosen error packet. No packaged server can be made
// to send an error packet without the SQL state marker after its greeting, which is what this
// fake is for; everything else is tested against real servers.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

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

  // Listens on a free port of 127.0.0.1 and serves connections one after another until it goes.
  FakeMysql(FailAt at, Error error);
  ~FakeMysql();
  FakeMysql(const FakeMysql&) = delete;
  FakeMysql& operator=(const FakeMysql&) = delete;

  int port() const { return port_; }
  // Connections served so far.
  int connections() const { return connections_; }

 private:
  void Serve();
  void Converse(int fd);

  FailAt at_;
  Error error_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace testing_support
